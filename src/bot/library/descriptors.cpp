/*
 * Turns stored files, folders and media items into JSON descriptors. A description starts from the
 * index (or from the bot's own record for a virtual folder), gains the monitored root's fields,
 * may be enriched from the media database, and is normalized last. describe_media_item goes the
 * other way, from a media item to its file, and episode_navigation builds on it to place an
 * episode among its season's. Failures are logged or absorbed here: an empty object stands for
 * something that could not be described, while a file whose index cannot be read still gets a
 * plain descriptor from the caller's arguments. Folder batches share one index connection and one
 * set of monitored contexts through FolderBatch.
 */
#include "bot/library/descriptors.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "bot/library/browse.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_tree.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/media_extensions.h"
#include "storage/index/bot_index_reads.h"
#include "storage/index/multipart_lookup.h"
#include "storage/media/item_lists.h"
#include "storage/media/media_db.h"
#include "storage/sqlite/row_json.h"

namespace qv::bot {

namespace {

using storage::bot::descriptor_text;
using Json = nlohmann::ordered_json;
namespace sqlite = storage::sqlite;

auto logger()
{
    return log::kept<"bot.library">();
}

// Ids and names pass through here before they are tested for emptiness, so a value made only of
// blanks counts as missing.
std::string trimmed(std::string_view text)
{
    return text::trimmed_unicode(text);
}

bool is_video_name(std::string_view name)
{
    // Only the text after the last dot counts, in lower case: "a.b.MKV" is looked up as "mkv". A
    // name without a dot is not a video.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string ext = text::to_lower_ascii(name.substr(dot + 1));
    const auto& videos = storage::formats::kVideoExtensions;
    return std::find(videos.begin(), videos.end(), ext) != videos.end();
}

std::string json_text(const Json& row, const char* key)
{
    return descriptor_text(row, key);
}

std::int64_t json_int(const Json& row, const char* key)
{
    // Strings and fractions also give 0, even "12", so callers can read 0 only as "no usable
    // number".
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number_integer())
        return 0;
    return it->get<std::int64_t>();
}

/// The monitored root of a folder: root_folder_id, root_name and the preset's media_type. `contexts`, when
/// given, answers for a whole batch.
void add_monitored_context(Descriptor& d,
                           const std::string& folder_id,
                           storage::bot::MonitoredContexts* contexts = nullptr,
                           const std::optional<std::string>& parent_id = std::nullopt)
{
    if (folder_id.empty())
        return;
    // Without shared contexts the root is read for this folder alone. With them, a known parent id
    // is handed over too, sparing the caller's knowledge from being lost.
    auto context = contexts == nullptr ? storage::bot::get_monitored_folder_context(folder_id)
                   : parent_id         ? contexts->of(folder_id, *parent_id)
                                       : contexts->of(folder_id);
    // A failed read costs only the root fields; the rest of the descriptor is kept.
    if (!context.ok()) {
        logger()->warn(
            "Contesto cartella monitorata non letto per {}: {}", folder_id, context.error().message);
        return;
    }
    const auto& root = context.value();
    if (root.empty())
        return;
    // The root keys are written together and only when a root was found, so their absence means
    // the folder has none or it could not be read. The name is the first non-blank of display
    // name, alias and name, and may still end up empty.
    d["root_folder_id"] = root.id;
    std::string name = trimmed(root.display_name);
    if (name.empty())
        name = trimmed(root.alias);
    if (name.empty())
        name = trimmed(root.name);
    d["root_name"] = name;
    if (!root.media_type.empty())
        d["media_type"] = root.media_type;
}

/// The first row of `rows` whose `key` is `value`, else {}.
Json first_where(const Json& rows, const char* key, std::string_view value)
{
    // Only the row's side is lowered, so `value` must be passed in lower case. Anything but an
    // array gives the empty object, which callers test with empty().
    if (rows.is_array())
        for (const auto& row : rows)
            if (text::to_lower_ascii(json_text(row, key)) == value)
                return row;
    return Json::object();
}

/// Merges a media item's detail into the descriptor: type, titles, numbers, images and the records.
void merge_item_detail(Descriptor& d, const Json& detail, const storage::media::MediaDb& media)
{
    // `detail` is const, and operator[] on a const JSON object requires the key to exist: it must
    // carry "item", "metadata", "images" and "external_ids".
    const Json& item = detail["item"];
    const std::string type = json_text(item, "type");
    // Another type leaves the content_type the descriptor already had, such as "file" or "folder".
    if (type == "movie" || type == "episode" || type == "series" || type == "season")
        d["content_type"] = type;
    const std::string title = json_text(item, "title");
    // An empty title does not overwrite, so a file keeps the name that file_from_index put there
    // as its title.
    if (!title.empty())
        d["title"] = title;
    if (type == "episode" && !title.empty())
        d["episode_title"] = title;
    // Written even when it is 0, unlike the text fields below, which are left out when empty.
    d["library_id"] = json_int(item, "library_id");
    if (type == "episode" || type == "season") {
        d["season_number"] = json_int(item, "season_number");
        d["episode_number"] = json_int(item, "episode_number");
    }
    if (const std::string key = json_text(item, "series_key"); !key.empty())
        d["series_key"] = key;
    // The series' name is the title of the topmost parent item.
    std::int64_t parent = json_int(item, "parent_id");
    // An episode under a season under a series needs two reads: the season, then the series. The
    // limit of three also ends the climb if parent ids form a loop.
    for (int level = 0; parent > 0 && level < 3; ++level) {
        // A parent that cannot be read ends the climb without a log line and leaves series_name
        // unset, which add_series_folders can later fill from a folder name.
        auto above = storage::media::get_media_item_detail(media, parent);
        if (!above.ok() || !above.value())
            break;
        const Json& row = (*above.value())["item"];
        if (json_text(row, "type") == "series") {
            d["series_name"] = json_text(row, "title");
            break;
        }
        // A row without a parent gives 0 here, which ends the loop.
        parent = json_int(row, "parent_id");
    }
    // A series names itself, whatever the climb above found.
    if (type == "series" && !title.empty())
        d["series_name"] = title;
    // Only the first metadata row is used, both for the overview and for the copy stored below.
    const Json metadata =
        detail["metadata"].is_array() && !detail["metadata"].empty() ? detail["metadata"][0] : Json::object();
    if (const std::string overview = json_text(metadata, "overview"); !overview.empty())
        d["overview"] = overview;
    const Json& images = detail["images"];
    // The poster keeps its local path and its remote address under separate keys. Backdrop and
    // still have one key each, which holds the local path or, without one, the remote address.
    if (const Json poster = first_where(images, "type", "poster"); !poster.empty()) {
        if (const auto path = json_text(poster, "local_path"); !path.empty())
            d["poster_local_path"] = path;
        if (const auto url = json_text(poster, "remote_url"); !url.empty())
            d["poster_url"] = url;
    }
    if (const Json backdrop = first_where(images, "type", "backdrop"); !backdrop.empty()) {
        const auto path = json_text(backdrop, "local_path");
        // May be an empty string when the image row has neither location, so the key's presence
        // does not prove that there is an image.
        d["backdrop_path"] = path.empty() ? json_text(backdrop, "remote_url") : path;
    }
    if (const Json still = first_where(images, "type", "still"); !still.empty()) {
        const auto path = json_text(still, "local_path");
        d["still_path"] = path.empty() ? json_text(still, "remote_url") : path;
    }
    if (!metadata.empty())
        d["metadata"] = metadata;
    if (const Json tmdb = first_where(detail["external_ids"], "provider", "tmdb"); !tmdb.empty())
        d["tmdb"] = tmdb;
    // The whole item row goes in beside the fields picked out of it, so the descriptor holds both.
    d["media"] = item;
}

/// The id of the film or episode item of a stored file, 0 when none.
std::int64_t item_of_file(sqlite::Database& db, const std::string& message_id, const std::string& channel_id)
{
    // One channel id can be written in several forms, and the media row may hold any of them. With
    // no known variant the id itself is used, so the IN list has at least one entry.
    auto forms = storage::channel_id_variants(channel_id);
    if (forms.empty())
        forms.push_back(channel_id);
    // Both columns are compared as text because the ids are bound as strings. When several items
    // point to the same file, the highest id wins.
    SQLite::Statement query(db,
                            "SELECT id FROM media_items WHERE CAST(file_message_id AS TEXT) = ? AND "
                            "CAST(file_channel_id AS TEXT) IN (" +
                                sqlite::placeholders(forms.size()) +
                                ") AND type IN ('movie', 'episode') ORDER BY id DESC LIMIT 1");
    query.bind(1, message_id);
    // Parameter 1 is the message id, so the first form is bound at 2.
    for (std::size_t i = 0; i < forms.size(); ++i)
        query.bind(static_cast<int>(i + 2), forms[i]);
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

std::int64_t item_of_folder(sqlite::Database& db, const std::string& folder_id)
{
    // A folder can belong to several items: a series goes before a season and a season before a
    // film, then the lowest id. With season 5 and series 9 on the same folder, 9 is returned.
    SQLite::Statement query(
        db,
        "SELECT id FROM media_items WHERE folder_id = ? AND type IN ('series', 'season', "
        "'movie') ORDER BY CASE type WHEN 'series' THEN 0 WHEN 'season' THEN 1 ELSE 2 END, id "
        "LIMIT 1");
    query.bind(1, folder_id);
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

/// Opens the media database when it exists; none (logged) when it cannot be read.
std::unique_ptr<sqlite::Database> media_connection(const storage::media::MediaDb& media)
{
    // With an error code the existence test does not throw. A missing file is an ordinary case and
    // returns null without a log line; one that exists but fails to open is logged.
    std::error_code ec;
    if (!std::filesystem::exists(media.file(), ec))
        return nullptr;
    auto opened = media.connect_media_db();
    if (!opened.ok()) {
        logger()->warn("Database media non leggibile: {}", opened.error().message);
        return nullptr;
    }
    return std::move(opened).value();
}

/// Adds the media item of a file or folder, found by `find`; a failure is logged and leaves `d` plain.
template <class Find> void enrich(Descriptor& d, Find&& find)
{
    try {
        storage::media::MediaDb media;
        std::int64_t item = 0;
        {
            // The connection lives only in this block and is released before the detail is read,
            // since that call takes the MediaDb and not this handle.
            auto db = media_connection(media);
            if (!db)
                return;
            item = find(*db);
        }
        // The finders return 0 when no item matches, which leaves the descriptor as it was.
        if (item <= 0)
            return;
        auto detail = storage::media::get_media_item_detail(media, item);
        if (!detail.ok()) {
            logger()->warn("Dettaglio media {} non letto: {}", item, detail.error().message);
            return;
        }
        if (detail.value())
            merge_item_detail(d, *detail.value(), media);
    } catch (const std::exception& e) {
        logger()->warn("Arricchimento media non riuscito: {}", e.what());
    }
}

/// Series and season folders of an episode: a parent that passes the season test is the season, and its
/// parent the series; otherwise the parent is the series.
void add_series_folders(Descriptor& d, sqlite::Database& index, const std::string& parent_id)
{
    // A parent that is not an active folder adds nothing, not even the folder ids.
    const auto parent = storage::index::active_folder(index, parent_id);
    if (!parent)
        return;
    // A season-like folder without a parent of its own falls to the other branch and is taken as
    // the series, since there is no folder above it to name.
    if (library::bot_season_number(parent->name) > 0 && !parent->parent_id.empty()) {
        d["season_folder_id"] = parent->id;
        d["season_name"] = parent->name;
        d["series_folder_id"] = parent->parent_id;
        // A name already set from the media item has priority over the folder's name, so this must
        // run after merge_item_detail.
        if (!d.contains("series_name"))
            if (const auto series = storage::index::active_folder(index, parent->parent_id))
                d["series_name"] = series->name;
    } else {
        // Here the episode lies directly in the series folder, so no season_folder_id or
        // season_name is set.
        d["series_folder_id"] = parent->id;
        if (!d.contains("series_name"))
            d["series_name"] = parent->name;
    }
}

// Built from the caller's arguments alone, with no database read, so it has no title, size or root
// fields. It normalizes its own result because callers return it without going through finish.
Descriptor plain_file(const std::string& message_id,
                      const std::string& channel_id,
                      const std::string& parent,
                      const std::string& name)
{
    Descriptor d = Descriptor::object();
    d["content_type"] = "file";
    d["message_id"] = message_id;
    d["channel_id"] = channel_id;
    d["file_name"] = name;
    // The folder keys are left out when the parent is unknown rather than written empty.
    if (!parent.empty()) {
        d["folder_id"] = parent;
        d["parent_folder_id"] = parent;
    }
    d["is_video"] = is_video_name(name);
    return storage::bot::normalize_descriptor_identity(d);
}

/// The file's descriptor from the index row (or its multi-part group); none when the index lacks it.
std::optional<Descriptor> file_from_index(sqlite::Database& index,
                                          const std::string& message_id,
                                          const std::string& channel_id,
                                          const std::string& parent_hint,
                                          const std::string& name_hint)
{
    Descriptor d = Descriptor::object();
    d["content_type"] = "file";
    d["message_id"] = message_id;
    std::string parent;
    std::string name;
    std::int64_t size = 0;
    // This channel value, in any letter case, marks a multi-part file: the message id then names
    // the group and not a single message.
    if (text::casefold(channel_id) == "qvmulti") {
        auto group = storage::index::fetch_group_from_db(index, message_id);
        // A group that cannot be read counts the same as a file the index lacks.
        if (!group.ok())
            return std::nullopt;
        d["channel_id"] = "qvmulti";
        parent = group.value().parent_id;
        name = group.value().base_name;
        // The size is that of all the parts together, not of one part.
        size = group.value().total_size();
    } else {
        const auto row = storage::index::any_file_record(index, message_id, channel_id);
        if (!row)
            return std::nullopt;
        // The channel id as stored in the row replaces the caller's spelling, and the media lookup
        // in describe_file then uses it.
        d["channel_id"] = row->channel_id;
        parent = row->parent_id;
        name = row->file_name;
        size = row->size;
    }
    // The caller's folder and name only fill gaps; what the index holds comes first.
    if (parent.empty())
        parent = parent_hint;
    if (name.empty())
        name = name_hint;
    d["file_name"] = name;
    // The file name serves as title until merge_item_detail finds a real one.
    d["title"] = name;
    if (!parent.empty()) {
        d["folder_id"] = parent;
        d["parent_folder_id"] = parent;
    }
    // The same byte count goes under three keys, which must be kept equal.
    d["size"] = size;
    d["file_size"] = size;
    d["size_bytes"] = size;
    d["is_video"] = is_video_name(name);
    add_monitored_context(d, parent);
    // Returned before normalization, because enrichment can still change the content type;
    // describe_file calls finish afterwards.
    return d;
}

// Runs after enrichment, when "file" or "folder" may have become "movie", "episode" or another
// type.
Descriptor finish(Descriptor d)
{
    return storage::bot::normalize_descriptor_identity(d);
}

} // namespace

// A string is read without the quotes that dump() would add, an integer becomes its decimal text,
// so -100123 and "-100123" reach canonicalization alike. Null gives an empty id, and other kinds
// go through as their JSON text.
std::string normalize_channel_id(const nlohmann::json& value)
{
    if (value.is_string())
        return storage::bot::canonical_channel_id(value.get<std::string>());
    if (value.is_number_integer())
        return storage::bot::canonical_channel_id(value.dump());
    if (value.is_null())
        return {};
    return storage::bot::canonical_channel_id(value.dump());
}

// Three outcomes: an empty object when the message id is blank or a readable index lacks the file,
// a plain descriptor when the index cannot be read or something throws, and the full one
// otherwise.
Descriptor describe_file(const std::string& message_id_raw,
                         const std::string& channel_id_raw,
                         const std::string& parent_folder_id,
                         const std::string& file_name,
                         bool enrich_media)
{
    const std::string message_id = trimmed(message_id_raw);
    const std::string channel_id = trimmed(channel_id_raw);
    if (message_id.empty())
        return Descriptor::object();
    std::optional<Descriptor> found;
    try {
        // The thread's kept connection: a file is described after each delivery.
        auto index = storage::bot::kept_main_db();
        // An unreadable index says nothing about whether the file exists, so the caller's own data
        // is returned instead of an empty object.
        if (!index.ok()) {
            logger()->warn("Indice non leggibile per il file {}: {}", message_id, index.error().message);
            return plain_file(message_id, channel_id, trimmed(parent_folder_id), trimmed(file_name));
        }
        found = file_from_index(
            *index.value(), message_id, channel_id, trimmed(parent_folder_id), trimmed(file_name));
        if (!found)
            return Descriptor::object();
        if (enrich_media) {
            // The lookup uses the channel id already stored in the descriptor, not the argument.
            // It runs before the merge, so it still sees the index's values.
            enrich(*found, [&](sqlite::Database& db) {
                return item_of_file(db, message_id, descriptor_text(*found, "channel_id"));
            });
            // Only enrichment can turn "file" into "episode", so this test must follow it.
            if (descriptor_text(*found, "content_type") == "episode")
                add_series_folders(*found, *index.value(), descriptor_text(*found, "parent_folder_id"));
        }
    } catch (const std::exception& e) {
        logger()->warn("Descrizione del file {} non riuscita: {}", message_id, e.what());
        // What was gathered before the exception is dropped, and the description starts over from
        // the arguments.
        return plain_file(message_id, channel_id, trimmed(parent_folder_id), trimmed(file_name));
    }
    return finish(*found);
}

std::vector<Descriptor>
describe_files(const std::string& parent_folder_id, const std::vector<FileRef>& files, bool enrich_media)
{
    std::vector<Descriptor> out;
    for (const auto& f : files) {
        Descriptor d = describe_file(f.message_id, f.channel_id, parent_folder_id, f.file_name, enrich_media);
        // Each reference yields one descriptor, in the given order, even when the index lacks the
        // file, so results can be matched to `files` by position.
        if (d.empty())
            d = plain_file(trimmed(f.message_id),
                           trimmed(f.channel_id),
                           trimmed(parent_folder_id),
                           trimmed(f.file_name));
        out.push_back(std::move(d));
    }
    return out;
}

namespace {

/// What a batch of folders shares: the monitored contexts and the index connection of this thread.
struct FolderBatch
{
    // Loaded when the first index folder of the batch needs it. A failed load leaves it unset, so
    // the next folder tries again.
    std::optional<storage::bot::MonitoredContexts> contexts;
    // Set by describe_folders or by the first folder that opens a connection, then reused by the
    // following ones.
    std::shared_ptr<sqlite::Database> index;
    /// The batch's active index folders, read at once; unset: each folder is read on its own.
    std::optional<std::map<std::string, storage::index::MainFolder>> active;
};

// Declared ahead because describe_folder calls it before its body. A null `batch` means a
// connection of its own and a root read for this folder alone.
Descriptor describe_folder_in(const std::string& folder_id_raw,
                              const std::string& fallback_name,
                              bool enrich_media,
                              FolderBatch* batch);

} // namespace

Descriptor
describe_folder(const std::string& folder_id_raw, const std::string& fallback_name, bool enrich_media)
{
    // A batch of one: the thread's kept index connection spares the open and the schema parse of a new one.
    FolderBatch batch;
    // `active` stays unset here, so the folder is looked up by itself, and the contexts loaded
    // last only for this call.
    return describe_folder_in(folder_id_raw, fallback_name, enrich_media, &batch);
}

namespace {

Descriptor describe_folder_in(const std::string& folder_id_raw,
                              const std::string& fallback_name,
                              bool enrich_media,
                              FolderBatch* batch)
{
    const std::string folder_id = trimmed(folder_id_raw);
    if (folder_id.empty())
        return Descriptor::object();
    Descriptor d = Descriptor::object();
    d["content_type"] = "folder";
    d["folder_id"] = folder_id;
    try {
        // Virtual folders come from the bot's own records and return before the index is opened:
        // they get no monitored root and no media enrichment, and `fallback_name` is not used for
        // them.
        if (storage::bot::is_bot_virtual_folder_id(folder_id)) {
            auto record = storage::bot::get_bot_folder_record(folder_id);
            if (!record.ok()) {
                logger()->warn("Cartella bot {} non letta: {}", folder_id, record.error().message);
                return Descriptor::object();
            }
            if (record.value().empty())
                return Descriptor::object();
            std::string name = trimmed(record.value().display_name);
            if (name.empty())
                name = trimmed(record.value().name);
            d["title"] = name;
            d["name"] = name;
            d["parent_folder_id"] = record.value().bot_parent_id;
            return finish(d);
        }
        std::shared_ptr<sqlite::Database> index;
        if (batch != nullptr && batch->index) {
            index = batch->index;
        } else {
            // The result needs a value from the start; this error is replaced by one of the three
            // branches below.
            Result<std::shared_ptr<sqlite::Database>> opened =
                Error(ErrorCode::unavailable, "indice non aperto");
            if (batch != nullptr) {
                opened = storage::bot::kept_main_db();
            } else if (auto own = storage::bot::connect_main_db(); own.ok()) {
                // Ownership passes to a shared pointer, so the kept connection and a private one
                // continue as the same type.
                opened = std::shared_ptr<sqlite::Database>(std::move(own).value());
            } else {
                opened = own.error();
            }
            if (!opened.ok()) {
                logger()->warn(
                    "Indice non leggibile per la cartella {}: {}", folder_id, opened.error().message);
                return Descriptor::object();
            }
            index = std::move(opened).value();
            // Stored for the rest of the batch, so that the following folders skip the opening.
            if (batch != nullptr)
                batch->index = index;
        }
        std::optional<storage::index::MainFolder> folder;
        // Once the group has been read, an id not found in it is final: the folder is not active,
        // and no second query is made.
        if (batch != nullptr && batch->active) {
            if (const auto it = batch->active->find(folder_id); it != batch->active->end())
                folder = it->second;
        } else {
            folder = storage::index::active_folder(*index, folder_id);
        }
        if (!folder)
            return Descriptor::object();
        // The index's name wins; the caller's is used only when that one is blank.
        std::string name = trimmed(folder->name);
        if (name.empty())
            name = trimmed(fallback_name);
        d["title"] = name;
        d["name"] = name;
        d["parent_folder_id"] = folder->parent_id;
        storage::bot::MonitoredContexts* contexts = nullptr;
        if (batch != nullptr) {
            // The contexts are loaded once and answer for the whole batch instead of being read
            // for each folder.
            if (!batch->contexts) {
                if (auto loaded = storage::bot::MonitoredContexts::load(); loaded.ok())
                    batch->contexts = std::move(loaded).value();
                else
                    logger()->warn("Contesto cartella monitorata non letto per {}: {}",
                                   folder_id,
                                   loaded.error().message);
            }
            if (batch->contexts)
                contexts = &*batch->contexts;
        }
        // When the shared load failed, the root fields are left out; no separate read for this
        // folder is tried.
        if (batch == nullptr || contexts != nullptr)
            add_monitored_context(d, folder_id, contexts, folder->parent_id);
        // Can change content_type from "folder" to "series", "season" or "movie", while folder_id
        // stays.
        if (enrich_media)
            enrich(d, [&](sqlite::Database& db) { return item_of_folder(db, folder_id); });
    } catch (const std::exception& e) {
        logger()->warn("Descrizione della cartella {} non riuscita: {}", folder_id, e.what());
        // Unlike a file, a folder has no plain form to fall back on: a failure gives an empty
        // object.
        return Descriptor::object();
    }
    return finish(d);
}

} // namespace

std::vector<Descriptor> describe_folders(const nlohmann::json& folders, bool enrich_media)
{
    FolderBatch batch;
    std::vector<Descriptor> out;
    if (!folders.is_array())
        return out;
    // Integers become decimal text; null and other kinds give an empty string, which drops the
    // entry when it is the id.
    auto text_of = [](const nlohmann::json& v) {
        return v.is_string()           ? trimmed(v.get<std::string>())
               : v.is_number_integer() ? v.dump()
                                       : std::string();
    };
    std::vector<std::pair<std::string, std::string>> wanted;
    // Entries may be pairs or objects: [["7","Film"],{"folder_id":9,"title":"X"}] becomes
    // ("7","Film") and ("9","X"). An "id" key wins over "folder_id" even when its value is
    // unusable. Entries without an id are left out, so positions can shift from the input;
    // duplicates are kept.
    for (const auto& entry : folders) {
        std::string id;
        std::string name;
        if (entry.is_array() && !entry.empty()) {
            id = text_of(entry[0]);
            name = entry.size() > 1 ? text_of(entry[1]) : std::string();
        } else if (entry.is_object()) {
            id = text_of(entry.contains("id") ? entry["id"] : entry.value("folder_id", nlohmann::json()));
            name = text_of(entry.contains("name") ? entry["name"] : entry.value("title", nlohmann::json()));
        }
        if (!id.empty())
            wanted.emplace_back(std::move(id), std::move(name));
    }
    // The index folders of the batch in one read rather than one each.
    std::vector<std::string> index_ids;
    // Virtual folders are described from the bot's records, so the index is not asked for them.
    for (const auto& [id, _] : wanted)
        if (!storage::bot::is_bot_virtual_folder_id(id))
            index_ids.push_back(id);
    // A single folder gains nothing from a group read and is looked up in describe_folder_in.
    if (index_ids.size() > 1) {
        try {
            if (auto index = storage::bot::kept_main_db(); index.ok()) {
                // The connection is stored before the group read: if that read throws, `active`
                // stays unset and the folders are still read one by one over this connection.
                batch.index = index.value();
                batch.active = storage::index::active_folders(*batch.index, index_ids);
            }
        } catch (const std::exception& e) {
            // Each folder is then read on its own, and a failure is logged there.
            logger()->debug("Cartelle del gruppo non lette insieme: {}", e.what());
        }
    }
    // A folder that cannot be described still adds its empty object, so the result has one entry
    // for each accepted id, in order.
    for (const auto& [id, name] : wanted)
        out.push_back(describe_folder_in(id, name, enrich_media, &batch));
    return out;
}

Descriptor describe_media_item(std::int64_t item_id)
{
    if (item_id <= 0)
        return Descriptor::object();
    // The MediaDb is constructed before the other overload enters its own try block, so an
    // exception from that constructor is caught here.
    try {
        return describe_media_item(storage::media::MediaDb(), item_id);
    } catch (const std::exception& e) {
        logger()->warn("Descrizione dell'elemento media {} non riuscita: {}", item_id, e.what());
        return Descriptor::object();
    }
}

Descriptor describe_media_item(const storage::media::MediaDb& media, std::int64_t item_id)
{
    if (item_id <= 0)
        return Descriptor::object();
    try {
        std::error_code ec;
        // A missing media database means there is no item to describe and is not logged.
        if (!std::filesystem::exists(media.file(), ec))
            return Descriptor::object();
        auto detail = storage::media::get_media_item_detail(media, item_id);
        if (!detail.ok()) {
            logger()->warn("Dettaglio media {} non letto: {}", item_id, detail.error().message);
            return Descriptor::object();
        }
        if (!detail.value())
            return Descriptor::object();
        const Json& item = (*detail.value())["item"];
        const std::string type = json_text(item, "type");
        // Series and season items carry a virtual message id ("series:…", "season:…"), not a stored file.
        const bool virtual_item = type == "series" || type == "season";
        // For series and seasons the stored id is ignored, which sends them to the branch that
        // describes the item without a file.
        const std::string message_id = virtual_item ? std::string() : json_text(item, "file_message_id");
        Descriptor d = Descriptor::object();
        if (!message_id.empty()) {
            // Media enrichment is off because the detail is already at hand and is merged below;
            // turning it on would look up and read the item again.
            d = describe_file(message_id,
                              json_text(item, "file_channel_id"),
                              json_text(item, "folder_id"),
                              json_text(item, "file_name"),
                              false);
            // A media item whose file the index no longer holds yields nothing, even though its
            // own row is still readable.
            if (d.empty())
                return Descriptor::object();
        } else {
            // Without a stored file, the type and folder come from the item itself, and the root
            // is found from that folder.
            d["content_type"] = type;
            if (const auto folder = json_text(item, "folder_id"); !folder.empty()) {
                d["folder_id"] = folder;
                add_monitored_context(d, folder);
            }
        }
        merge_item_detail(d, *detail.value(), media);
        // Runs after the merge, which sets the episode type and any series name that has priority
        // over the folder's.
        if (descriptor_text(d, "content_type") == "episode") {
            if (auto index = storage::bot::kept_main_db(); index.ok())
                add_series_folders(d, *index.value(), descriptor_text(d, "parent_folder_id"));
        }
        // A descriptor from describe_file was already normalized as it stood before the merge; it
        // goes through again because the merge changed its type and fields.
        return finish(d);
    } catch (const std::exception& e) {
        logger()->warn("Descrizione dell'elemento media {} non riuscita: {}", item_id, e.what());
        return Descriptor::object();
    }
}

nlohmann::ordered_json episode_navigation(const Descriptor& descriptor)
{
    Json out = Json::object();
    // These defaults are the full answer when the descriptor is not an episode, has no series key,
    // or the media database cannot be read: the given descriptor, no neighbours and an empty list.
    out["current"] = descriptor;
    out["previous"] = nullptr;
    out["next"] = nullptr;
    out["items"] = Json::array();
    out["index"] = 0;
    out["total"] = 0;
    if (descriptor_text(descriptor, "content_type") != "episode")
        return out;
    const std::string series_key = descriptor_text(descriptor, "series_key");
    const std::int64_t library = json_int(descriptor, "library_id");
    const std::int64_t season = json_int(descriptor, "season_number");
    if (series_key.empty())
        return out;
    std::vector<std::int64_t> ids;
    // The ids are collected first, so the query and its connection are closed before
    // describe_media_item makes its own reads.
    try {
        storage::media::MediaDb media;
        auto db = media_connection(media);
        if (!db)
            return out;
        // Missing season numbers count as 0, matching what json_int returns for the descriptor, so
        // such episodes form a season of their own. Equal episode numbers are ordered by id, which
        // keeps the sequence stable.
        SQLite::Statement query(*db,
                                "SELECT id FROM media_items WHERE type = 'episode' AND library_id = ? AND "
                                "series_key = ? AND COALESCE(season_number, 0) = ? ORDER BY "
                                "COALESCE(episode_number, 0), id");
        query.bind(1, library);
        query.bind(2, series_key);
        query.bind(3, season);
        while (query.executeStep())
            ids.push_back(query.getColumn(0).getInt64());
    } catch (const std::exception& e) {
        logger()->warn("Episodi della stagione non letti: {}", e.what());
        return out;
    }
    const std::string current_key = descriptor_text(descriptor, "target_key");
    std::optional<std::size_t> at;
    for (const auto id : ids) {
        Descriptor item = describe_media_item(id);
        // Episodes that cannot be described are left out, so the neighbours step over them and the
        // total counts only those listed.
        if (item.empty())
            continue;
        // Taken before the push, the current size is the position this item is about to get. If
        // several items share the key, the last one wins.
        if (descriptor_text(item, "target_key") == current_key)
            at = out["items"].size();
        out["items"].push_back(std::move(item));
    }
    const std::size_t total = out["items"].size();
    out["total"] = total;
    // The list and total are filled even when the current episode is not in it; index then stays 0
    // and both neighbours null, so 0 alone does not prove a match.
    if (!at)
        return out;
    // The index counts from zero. With three items and position 1, previous is item 0 and next is
    // item 2; at position 2 the test 3 < 3 fails and next stays null.
    out["index"] = *at;
    // The caller's descriptor is replaced by the one just read, so current and the list agree.
    out["current"] = out["items"][*at];
    if (*at > 0)
        out["previous"] = out["items"][*at - 1];
    if (*at + 1 < total)
        out["next"] = out["items"][*at + 1];
    return out;
}

// A library is its own monitored context: nothing but the index is read, over this thread's kept connection.
// The result equals describe_folder(id, name, false) for each root (the catalogue-list tests pin it).
std::vector<Descriptor> describe_monitored_roots(const std::vector<storage::bot::BotFolderRecord>& roots)
{
    std::vector<Descriptor> out;
    if (roots.empty())
        return out;
    auto index = storage::bot::kept_main_db();
    // Without the index no root can be described, and the list comes back empty rather than partly
    // filled.
    if (!index.ok()) {
        logger()->warn("Indice non leggibile per le librerie: {}", index.error().message);
        return out;
    }
    for (const auto& root : roots) {
        const std::string folder_id = trimmed(root.id);
        // Virtual, blank and inactive roots are skipped without an empty object in their place, so
        // the result may be shorter than `roots` and must not be matched to it by position.
        if (folder_id.empty() || root.is_virtual())
            continue;
        try {
            const auto folder = storage::index::active_folder(*index.value(), folder_id);
            if (!folder)
                continue;
            Descriptor d = Descriptor::object();
            d["content_type"] = "folder";
            d["folder_id"] = folder_id;
            std::string name = trimmed(folder->name);
            // The root's display name plays the part that `fallback_name` has in describe_folder.
            if (name.empty())
                name = trimmed(root.display_name);
            d["title"] = name;
            d["name"] = name;
            d["parent_folder_id"] = folder->parent_id;
            d["root_folder_id"] = root.id;
            // The same order as in add_monitored_context: display name, alias, name. Changing one
            // without the other would make the two descriptions differ.
            std::string root_name = trimmed(root.display_name);
            if (root_name.empty())
                root_name = trimmed(root.alias);
            if (root_name.empty())
                root_name = trimmed(root.name);
            d["root_name"] = root_name;
            if (!root.media_type.empty())
                d["media_type"] = root.media_type;
            out.push_back(storage::bot::normalize_descriptor_identity(d));
        } catch (const std::exception& e) {
            // The try block is inside the loop, so an exception drops this root only and the
            // others are still described.
            logger()->warn("Descrizione della cartella {} non riuscita: {}", folder_id, e.what());
        }
    }
    return out;
}

} // namespace qv::bot
