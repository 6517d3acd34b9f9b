/*
 * Brings a library's media catalogue in line with the file index. take_snapshot reads both sides
 * once; align_snapshot then removes stale items in one transaction and, in a second, lets Aligner
 * add or update an item per logical row, build the series and season items above episodes, queue
 * metadata lookups and remove orphans. preview_library_filesystem_changes makes a lighter form of
 * the same comparison without writing items, and repair_multipart_items rewrites the items of
 * split files. Each of the three returns its counts as JSON.
 */
#include "media/catalog/alignment.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "media/catalog/logical_rows.h"
#include "storage/formats/multipart_group.h"
#include "storage/media/items.h"
#include "storage/media/libraries.h"
#include "storage/media/media_call.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/tasks.h"

namespace qv::media::catalog {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace sm = storage::media;
namespace idx = storage::index;

auto logger()
{
    return log::get("media_db");
}

constexpr const char* kScrapeTask = "scrape_metadata";
constexpr const char* kNewFileReason = "nuovo file da allineamento filesystem";
constexpr const char* kRecheckReason = "verifica metadata dopo allineamento filesystem";
constexpr std::int64_t kNewFilePriority = 30;
constexpr std::int64_t kRecheckPriority = 40;

// The columns an update compares as text and rewrites when they differ.
constexpr std::array<const char*, 15> kComparedColumns = {"type",
                                                          "folder_id",
                                                          "file_channel_id",
                                                          "file_message_id",
                                                          "file_id",
                                                          "file_name",
                                                          "original_filename",
                                                          "path",
                                                          "ext",
                                                          "mime_type",
                                                          "size",
                                                          "hash",
                                                          "season_number",
                                                          "episode_number",
                                                          "series_key"};

// Filled by align_snapshot and, through a shared reference, by Aligner. The figures count actions
// rather than distinct items: an episode whose file name changed and which also gets a new parent
// adds 2 to updated_items.
struct Counters
{
    std::int64_t library_id = 0;
    std::int64_t filesystem_files = 0;
    std::int64_t logical_filesystem_files = 0;
    std::int64_t added_items = 0;
    std::int64_t updated_items = 0;
    std::int64_t moved_items = 0;
    std::int64_t renamed_items = 0;
    std::int64_t removed_items = 0;
    std::int64_t removed_multipart_items = 0;
    std::int64_t removed_orphan_seasons = 0;
    std::int64_t removed_orphan_series = 0;
    std::int64_t missing_metadata = 0;
    std::int64_t queued_scrape = 0;
    std::int64_t checked_items = 0;
    std::int64_t added_series = 0;
    std::int64_t added_seasons = 0;
    std::int64_t unique_ref_conflicts = 0;
    bool add_error = false;

    [[nodiscard]] ordered_json to_json() const
    {
        ordered_json out{{"library_id", library_id},
                         {"filesystem_files", filesystem_files},
                         {"logical_filesystem_files", logical_filesystem_files},
                         {"added_items", added_items},
                         {"updated_items", updated_items},
                         {"moved_items", moved_items},
                         {"renamed_items", renamed_items},
                         {"removed_items", removed_items},
                         {"removed_multipart_items", removed_multipart_items},
                         {"removed_orphan_seasons", removed_orphan_seasons},
                         {"removed_orphan_series", removed_orphan_series},
                         {"missing_metadata", missing_metadata},
                         {"queued_scrape", queued_scrape},
                         {"checked_items", checked_items},
                         {"added_series", added_series},
                         {"added_seasons", added_seasons}};
        // These two keys appear only when there is something to report, so a reader must treat
        // their absence as zero.
        if (unique_ref_conflicts)
            out["unique_ref_conflicts"] = unique_ref_conflicts;
        if (add_error)
            out["add_error"] = 1;
        return out;
    }
};

/// A stored or new value as the update compares it: null and empty text alike.
std::string value_text(const json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer() || value.is_number_unsigned())
        return std::to_string(value.get<std::int64_t>());
    return qv::json::plain_text(value);
}

// Cuts the last extension only: "Film.2020.mkv" gives "Film.2020". A name without a dot, or whose
// only dot comes first, such as ".nomedia", is kept whole, so the stem is empty only for an empty
// name.
std::string stem_of(std::string_view name)
{
    const auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

json optional_int(const std::optional<int>& value)
{
    return value ? json(*value) : json(nullptr);
}

// A file of unknown size counts as 0. A stored NULL reads as empty text and differs from "0", so
// such an item is rewritten once and then matches.
std::int64_t size_of(const idx::LibraryFile& file)
{
    return file.peso ? static_cast<std::int64_t>(*file.peso) : 0;
}

/// The sorted, joined names of the changed columns.
std::string joined_keys(const std::vector<std::pair<std::string, json>>& changes)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : changes)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (const auto& key : keys)
        out += (out.empty() ? "" : ",") + key;
    return out;
}

std::int64_t count_one(sqlite::Database& db, const std::string& sql, std::int64_t library_id)
{
    // COUNT(*) yields exactly one row, also for an empty library, so the step needs no check.
    SQLite::Statement q(db, sql);
    q.bind(1, library_id);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

std::vector<std::int64_t> ids_of(sqlite::Database& db, const std::string& sql, std::int64_t library_id)
{
    // The ids are collected in full before the caller deletes anything, so no row is removed under
    // an open query. A query may use ?1 several times; the single bind fills each place.
    SQLite::Statement q(db, sql);
    q.bind(1, library_id);
    std::vector<std::int64_t> out;
    while (q.executeStep())
        out.push_back(q.getColumn(0).getInt64());
    return out;
}

/// What the catalogue reads of a logical row.
struct RowReading
{
    std::string folder;
    // The path of the folder, without the file name.
    std::string path;
    sm::ParsedMediaName parsed;
    // Empty unless the library is a series library and the row reads as an episode;
    // ensure_hierarchy stops on an empty key.
    std::string series_key;
    std::string file_name;
    std::string stem;
};

// Positions in kComparedColumns and in the compared arrays. The order must match the column list
// entry by entry: with a column inserted in one of the two only, values would be compared with and
// written to the wrong column.
enum Compared : std::size_t
{
    kType,
    kFolder,
    kChannel,
    kMessage,
    kFileId,
    kFileName,
    kOriginalName,
    kPath,
    kExt,
    kMime,
    kSize,
    kHash,
    kSeason,
    kEpisode,
    kSeriesKey,
};

// None becomes empty text, the same as a stored NULL, so an absent season equals an absent season.
std::string int_text(const std::optional<int>& value)
{
    return value ? std::to_string(*value) : std::string();
}

/// A new file's item: the compared columns as text, in kComparedColumns order, and the titles. Kept apart
/// from JSON, which only a new item or a change needs.
struct NewItem
{
    std::array<std::string, kComparedColumns.size()> compared;
    std::string title;
    std::string original_title;
    std::string sort_title;
    std::optional<int> year;
    std::optional<int> season;
    std::optional<int> episode;
    std::int64_t size = 0;

    /// A column's value as it is written: numbers as numbers, an empty number as null.
    [[nodiscard]] json value(std::size_t column) const
    {
        // compared holds text, so the three numeric columns are taken from their typed fields.
        // Otherwise a missing season would be written as an empty string and not as NULL.
        switch (column) {
        case kSize:
            return size;
        case kSeason:
            return optional_int(season);
        case kEpisode:
            return optional_int(episode);
        default:
            return compared[column];
        }
    }

    [[nodiscard]] json to_json() const
    {
        json out{{"title", title},
                 {"original_title", original_title},
                 {"sort_title", sort_title},
                 {"year", optional_int(year)}};
        for (std::size_t i = 0; i < kComparedColumns.size(); ++i)
            out[kComparedColumns[i]] = value(i);
        return out;
    }
};

/// The item of a new file; the type, titles and series key as the catalogue reads them.
NewItem new_item_of(const LogicalRow& row, const RowReading& r, std::string_view library_type)
{
    const auto& p = r.parsed;
    NewItem item;
    item.title = !p.title.empty() ? p.title : r.stem;
    item.original_title = p.original_title && !p.original_title->empty() ? *p.original_title : item.title;
    item.sort_title = !p.sort_title.empty() ? p.sort_title : item.title;
    item.year = p.year;
    item.season = p.season_number;
    item.episode = p.episode_number;
    item.size = size_of(row.file);
    auto& c = item.compared;
    c[kType] = !p.type.empty() ? p.type : (library_type == "movie" ? "movie" : "video");
    c[kFolder] = r.folder;
    c[kChannel] = row.file.channel_id;
    c[kMessage] = row.file.message_id;
    c[kFileId] = row.file.file_id;
    c[kFileName] = row.file_name;
    c[kOriginalName] = !row.file.original_filename.empty() ? row.file.original_filename : row.file_name;
    c[kPath] = r.path;
    c[kExt] = row.ext;
    c[kMime] = storage::mime_type_for_name(row.file_name);
    c[kSize] = std::to_string(item.size);
    // Built from the reference and size, not from the contents: channel 12, message 34 and 5000
    // bytes give "12:34:5000". A rename leaves it alone, a new reference or size changes it.
    c[kHash] = fmt::format("{}:{}:{}", row.file.channel_id, row.file.message_id, item.size);
    c[kSeason] = int_text(item.season);
    c[kEpisode] = int_text(item.episode);
    c[kSeriesKey] = r.series_key;
    return item;
}

/// The stored columns an update compares, as text (NULL empty).
struct StoredItem
{
    std::array<std::string, kComparedColumns.size()> compared;
    // title, original_title and sort_title, in the order of the SELECT.
    std::array<std::string, 3> titles;
    std::string year;
};

using Changes = std::vector<std::pair<std::string, json>>;

bool changes_has(const Changes& changes, std::string_view column)
{
    return std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == column; });
}

/// The adding and summary phases on the alignment's connection, inside its one transaction.
class Aligner final
{
public:
    // The referenced objects must outlive the aligner. The statements are prepared once and reused
    // for each row, which is why the methods reset them before binding and again after a read.
    Aligner(sqlite::Database& db, FolderInfo& folders, const sm::MediaLibrary& library, Counters& counters)
        : m_db(db)
        , m_folders(folders)
        , m_library(library)
        , m_c(counters)
        , m_read_item(db, stored_item_sql())
        , m_virtual(db,
                    "SELECT id FROM media_items WHERE library_id = ? AND file_channel_id = ? AND "
                    "file_message_id = ?")
        , m_parent(db, "SELECT parent_id FROM media_items WHERE id = ?")
        , m_enqueue(db, false)
    {
    }

    void add_rows(const std::vector<LogicalRow>& rows, const CatalogRefs& refs)
    {
        // Must come first: without it stored_item would query row by row, and has_metadata would
        // report false for each item and queue needless lookups.
        preload();
        for (const auto& row : rows) {
            const RowReading reading = read_row(row);
            const NewItem item = new_item_of(row, reading, m_library.type);
            // refs was read before the transaction; an id of 0 means no item stands for this row
            // yet.
            if (const auto existing = refs.existing_item(row)) {
                update_existing(existing, item, row, reading);
                ensure_hierarchy(existing, reading);
                continue;
            }
            const auto id = sm::upsert_media_item(m_db, m_library.id, item.to_json());
            // The parts need the item's id, so those of a split file are written after its item.
            if (row.is_group())
                sm::upsert_media_item_parts(m_db, id, part_records(row));
            ++m_c.added_items;
            queue_lookup(id, reading, row.file_name, kNewFileReason, kNewFilePriority);
            ensure_hierarchy(id, reading);
        }
    }

    // Runs last, once the new rows are in, since an added episode can save a season or series from
    // removal. It also runs when add_rows failed part way, and then judges by what was written.
    void summarise()
    {
        const auto library_id = m_library.id;
        // Series, seasons, albums and artists are containers and not counted; an item with a NULL
        // type is counted, because of the COALESCE.
        m_c.missing_metadata = count_one(m_db,
                                         "SELECT COUNT(*) FROM media_items i WHERE i.library_id = ? AND "
                                         "COALESCE(i.type, '') NOT IN ('series', 'season', 'album', 'artist') "
                                         "AND NOT EXISTS (SELECT 1 FROM media_metadata m WHERE m.item_id = i.id)",
                                         library_id);
        // A missing number never matches: -9999 on the episode side, -9998 on the season side.
        m_c.removed_orphan_seasons = delete_media_items_by_ids(
            m_db,
            ids_of(m_db,
                   "SELECT s.id FROM media_items s WHERE s.library_id = ?1 AND s.type = 'season' AND NOT EXISTS "
                   "(SELECT 1 FROM media_items e WHERE e.library_id = ?1 AND e.type = 'episode' AND "
                   "(e.parent_id = s.id OR (COALESCE(e.series_key, '') <> '' AND e.series_key = s.series_key "
                   "AND COALESCE(e.season_number, -9999) = COALESCE(s.season_number, -9998))))",
                   library_id));
        // Seasons go first because a series with a child is kept. A series 10 whose only child is
        // season 11, with no episodes left, loses 11 above and then qualifies for removal itself;
        // in the reverse order it would stay until the next run.
        m_c.removed_orphan_series = delete_media_items_by_ids(
            m_db,
            ids_of(m_db,
                   "SELECT s.id FROM media_items s WHERE s.library_id = ?1 AND s.type = 'series' AND NOT EXISTS "
                   "(SELECT 1 FROM media_items e WHERE e.library_id = ?1 AND e.type = 'episode' AND "
                   "COALESCE(e.series_key, '') <> '' AND e.series_key = s.series_key) AND NOT EXISTS "
                   "(SELECT 1 FROM media_items c WHERE c.library_id = ?1 AND c.parent_id = s.id)",
                   library_id));
        SQLite::Statement touch(m_db, "UPDATE media_libraries SET updated_at = ? WHERE id = ?");
        touch.bind(1, sm::now_iso());
        touch.bind(2, library_id);
        touch.exec();
    }

private:
    [[nodiscard]] bool catalogued_type() const { return m_library.type == "movie" || m_library.type == "series"; }

    // Gathers what the item, the lookup and the hierarchy need, so that the three work from one
    // reading. A file without a parent folder is taken to lie in the library's root.
    RowReading read_row(const LogicalRow& row)
    {
        RowReading r;
        r.folder = !row.file.parent_id.empty() ? row.file.parent_id : m_library.root_folder_id;
        r.path = m_folders.path(r.folder);
        r.parsed = sm::parse_media_from_folder_tree(
            row.file_name, m_library.type, m_folders.name_parts(r.folder, m_library.type, m_library.root_folder_id));
        r.file_name = row.file_name;
        r.stem = stem_of(row.file_name);
        if (m_library.type == "series" && r.parsed.type == "episode") {
            const auto title = sm::media_series_title(r.parsed.series_title, r.parsed.title, row.file_name);
            // The title is normalised by the same call again in ensure_hierarchy, where it names
            // the series; the two calls must stay alike or key and title part ways.
            r.series_key = sm::media_series_key(title, r.parsed.year);
            logger()->trace("Allineamento catalogo serie: originale={} normalizzato={} path={} stagione={} "
                            "episodio={} key={}",
                            row.file_name,
                            title,
                            r.path,
                            value_text(optional_int(r.parsed.season_number)),
                            value_text(optional_int(r.parsed.episode_number)),
                            r.series_key);
        }
        return r;
    }

    // stored_of reads by position, so this order is binding: the fifteen compared columns, the
    // three titles, then year. After a leading id the compared ones begin at 1 and year sits at
    // 19; without it they begin at 0 and year sits at 18.
    static std::string stored_columns()
    {
        std::string columns;
        for (const char* column : kComparedColumns)
            columns += std::string(column) + ", ";
        return columns + "title, original_title, sort_title, year";
    }

    static std::string stored_item_sql() { return "SELECT " + stored_columns() + " FROM media_items WHERE id = ?"; }

    /// The stored columns from `first` on. Whole numbers are read as such: SQLite's own text conversion
    /// allocates on every call.
    static StoredItem stored_of(SQLite::Statement& q, int first)
    {
        const auto text_of = [&](int column) {
            const auto value = q.getColumn(column);
            return value.isInteger() ? std::to_string(value.getInt64()) : sqlite::column_text(value);
        };
        StoredItem out;
        int i = first;
        for (auto& text : out.compared)
            text = text_of(i++);
        for (auto& text : out.titles)
            text = sqlite::column_text(q.getColumn(i++));
        out.year = text_of(i);
        return out;
    }

    /// The library's items and which of them have metadata, each read in one pass rather than one query per
    /// file.
    void preload()
    {
        // Column 0 is the id, hence the offset 1 passed to stored_of.
        SQLite::Statement items(m_db, "SELECT id, " + stored_columns() + " FROM media_items WHERE library_id = ?");
        items.bind(1, m_library.id);
        while (items.executeStep())
            m_stored.emplace(items.getColumn(0).getInt64(), stored_of(items, 1));
        SQLite::Statement described(m_db,
                                    "SELECT DISTINCT m.item_id FROM media_metadata m JOIN media_items i ON i.id = "
                                    "m.item_id WHERE i.library_id = ?");
        described.bind(1, m_library.id);
        while (described.executeStep())
            m_with_metadata.insert(described.getColumn(0).getInt64());
    }

    /// The stored item; the preloaded copy serves once, since an update makes it stale.
    std::optional<StoredItem> stored_item(std::int64_t id)
    {
        if (const auto found = m_stored.find(id); found != m_stored.end()) {
            StoredItem out = std::move(found->second);
            // A second row that resolves to the same item finds no entry and goes to the database,
            // where it sees what the first row wrote.
            m_stored.erase(found);
            return out;
        }
        m_read_item.reset();
        m_read_item.bind(1, id);
        if (!m_read_item.executeStep())
            return std::nullopt;
        auto out = stored_of(m_read_item, 0);
        m_read_item.reset();
        return out;
    }

    /// The alignment writes no metadata, so the preloaded set stays true for its whole run.
    bool has_metadata(std::int64_t id) const { return m_with_metadata.contains(id); }

    // Series and season items have no file; they are found by the virtual channel and a message id
    // derived from their key. ensure_hierarchy asks before its upsert, only to count real
    // additions.
    std::optional<std::int64_t> virtual_item(const std::string& message_id)
    {
        m_virtual.reset();
        m_virtual.bind(1, m_library.id);
        m_virtual.bind(2, std::string(storage::VIRTUAL_CHANNEL_ID));
        m_virtual.bind(3, message_id);
        std::optional<std::int64_t> out;
        if (m_virtual.executeStep())
            out = m_virtual.getColumn(0).getInt64();
        m_virtual.reset();
        return out;
    }

    /// Another item of the library that already holds the reference.
    std::optional<std::int64_t> ref_holder(std::int64_t item_id, const std::string& channel, const std::string& message)
    {
        // The item itself is excluded, since holding its own reference is no conflict.
        SQLite::Statement q(m_db,
                            "SELECT id FROM media_items WHERE library_id = ? AND file_channel_id = ? AND "
                            "file_message_id = ? AND id <> ? LIMIT 1");
        q.bind(1, m_library.id);
        q.bind(2, channel);
        q.bind(3, message);
        q.bind(4, item_id);
        if (q.executeStep())
            return q.getColumn(0).getInt64();
        return std::nullopt;
    }

    // Three rules apply. Compared columns follow the file whenever the text differs; titles are
    // only filled in when the stored one is blank, so an identified title survives; the year is
    // only set when it is missing.
    static Changes changes_of(const StoredItem& stored, const NewItem& item)
    {
        Changes changes;
        for (std::size_t i = 0; i < kComparedColumns.size(); ++i)
            if (stored.compared[i] != item.compared[i])
                changes.emplace_back(kComparedColumns[i], item.value(i));
        const std::array<const std::string*, 3> titles = {&item.title, &item.original_title, &item.sort_title};
        const std::array<const char*, 3> names = {"title", "original_title", "sort_title"};
        for (std::size_t i = 0; i < titles.size(); ++i)
            if (text::trim_unicode(stored.titles[i]).empty() && !titles[i]->empty())
                changes.emplace_back(names[i], *titles[i]);
        // A stored "0" counts as missing: with a parsed 1999 it becomes 1999, without a parsed
        // year it becomes NULL. A stored 2001 stays, whatever the name says, and an empty year
        // with nothing parsed gives no change.
        const bool year_missing = stored.year.empty() || stored.year == "0";
        if (year_missing && stored.year != int_text(item.year))
            changes.emplace_back("year", optional_int(item.year));
        return changes;
    }

    // Keeps two items of a library from sharing one channel and message pair. It tests the pair as
    // it would stand after the update and, if another item holds it, withdraws the reference from
    // the changes; the other columns are still written.
    void drop_conflicting_ref(std::int64_t id, const StoredItem& stored, const NewItem& item, Changes& changes)
    {
        const bool channel_changed = changes_has(changes, "file_channel_id");
        const bool message_changed = changes_has(changes, "file_message_id");
        if (!channel_changed && !message_changed)
            return;
        const std::string& channel = channel_changed ? item.compared[kChannel] : stored.compared[kChannel];
        const std::string& message = message_changed ? item.compared[kMessage] : stored.compared[kMessage];
        if (channel.empty() || message.empty())
            return;
        const auto other = ref_holder(id, channel, message);
        if (!other)
            return;
        // Both halves go together; writing one alone could leave a pair that belongs to no file.
        std::erase_if(changes, [](const auto& c) { return c.first == "file_channel_id" || c.first == "file_message_id"; });
        ++m_c.unique_ref_conflicts;
        logger()->warn("Allineamento filesystem: conflitto ref su item {} -> {}:{} gia' usata da item {}; ref "
                       "non aggiornata.",
                       id,
                       channel,
                       message,
                       *other);
    }

    // Column names come from the fixed lists in changes_of and can be joined into the SQL; values
    // are bound. Two changes take parameters 1 and 2, updated_at is 3 and the id 4, so the binding
    // order must follow the SET list.
    void write_changes(std::int64_t id, const Changes& changes)
    {
        std::string sets;
        for (const auto& [column, value] : changes)
            sets += column + " = ?, ";
        SQLite::Statement update(m_db, "UPDATE media_items SET " + sets + "updated_at = ? WHERE id = ?");
        int i = 1;
        for (const auto& [column, value] : changes) {
            // NULL is bound explicitly, since value_text would turn it into an empty string.
            if (value.is_null())
                update.bind(i++);
            else if (value.is_number_integer() || value.is_number_unsigned())
                update.bind(i++, value.get<std::int64_t>());
            else
                update.bind(i++, value_text(value));
        }
        update.bind(i++, sm::now_iso());
        update.bind(i, id);
        update.exec();
    }

    void update_existing(std::int64_t id, const NewItem& item, const LogicalRow& row, const RowReading& reading)
    {
        const auto stored = stored_item(id);
        if (!stored)
            return;
        Changes changes = changes_of(*stored, item);
        const bool moved = changes_has(changes, "folder_id") || changes_has(changes, "path");
        const bool renamed = changes_has(changes, "file_name") || changes_has(changes, "original_filename");
        // This can empty the list: an item whose only difference was a reference held elsewhere is
        // not written and not counted as updated.
        drop_conflicting_ref(id, *stored, item, changes);
        if (!changes.empty()) {
            write_changes(id, changes);
            ++m_c.updated_items;
            m_c.moved_items += moved ? 1 : 0;
            m_c.renamed_items += renamed ? 1 : 0;
            logger()->trace("Allineamento filesystem: item {} aggiornato path={} file={} campi={}",
                            id,
                            reading.path,
                            row.file_name,
                            joined_keys(changes));
        }
        if (row.is_group())
            sm::upsert_media_item_parts(m_db, id, part_records(row));
        // A renamed file may now read as another title, and an item without metadata gets a
        // further request on each run until some is stored.
        if (catalogued_type() && (renamed || !has_metadata(id)))
            queue_lookup(id, reading, row.file_name, kRecheckReason, kRecheckPriority);
    }

    void queue_lookup(std::int64_t id,
                      const RowReading& r,
                      const std::string& file_name,
                      const char* reason,
                      std::int64_t priority)
    {
        if (!catalogued_type())
            return;
        // The lookup searches by the series title when there is one, then by the item's title,
        // then by the stem, so an episode asks for its show rather than for itself.
        std::string query = r.parsed.series_title && !r.parsed.series_title->empty() ? *r.parsed.series_title
                                                                                     : r.parsed.title;
        if (query.empty())
            query = r.stem;
        const json payload{
            {"query", query}, {"year", optional_int(r.parsed.year)}, {"file_name", file_name}, {"reason", reason}};
        (void)m_enqueue(kScrapeTask, m_library.id, id, payload, priority);
        // Counts the requests made, whatever the enqueuer answers.
        ++m_c.queued_scrape;
    }

    // Makes sure that an episode hangs below its season and the season below its series. The
    // series is written first because the season needs its id, and the season's id is in turn the
    // episode's parent. Anything but an episode in a series library, with a key, is left alone.
    void ensure_hierarchy(std::int64_t item_id, const RowReading& r)
    {
        if (m_library.type != "series" || r.parsed.type != "episode" || r.series_key.empty())
            return;
        const auto& anchors = m_folders.anchors(r.folder);
        // Without an anchor folder for the series or season, the episode's own folder and path
        // serve; each half falls back on its own.
        const auto or_episode = [&](const std::string& id, const std::string& path) {
            return sm::FolderAnchor{id.empty() ? r.folder : id, path.empty() ? r.path : path};
        };
        const std::string title = sm::media_series_title(r.parsed.series_title, r.parsed.title, r.file_name);
        // Asked before the upsert, after which the item would be found whether it is new or not.
        const bool had_series = virtual_item(sm::virtual_series_message_id(r.series_key)).has_value();
        const auto series_id = sm::upsert_media_item(
            m_db,
            m_library.id,
            sm::virtual_series_item(
                r.series_key, title, r.parsed.year, or_episode(anchors.series_folder_id, anchors.series_path)));
        m_c.added_series += had_series ? 0 : 1;
        const int season = r.parsed.season_number.value_or(0);
        // An unknown season becomes 0, and 0 or less gets no season item: the series exists, but
        // the episode's parent is not touched.
        if (season <= 0)
            return;
        const bool had_season =
            virtual_item(sm::virtual_season_message_id(sm::media_season_key(r.series_key, season))).has_value();
        const auto season_id = sm::upsert_media_item(
            m_db,
            m_library.id,
            sm::virtual_season_item(r.series_key,
                                    title,
                                    season,
                                    r.parsed.year,
                                    series_id,
                                    or_episode(anchors.season_folder_id, anchors.season_path)));
        m_c.added_seasons += had_season ? 0 : 1;
        m_parent.reset();
        m_parent.bind(1, item_id);
        const bool found = m_parent.executeStep();
        // The parent is written only when it differs, so a run over an unchanged library adds
        // nothing to updated_items.
        const bool parented = found && !m_parent.getColumn(0).isNull() && m_parent.getColumn(0).getInt64() == season_id;
        m_parent.reset();
        if (!parented) {
            sm::set_media_item_parent(m_db, item_id, season_id);
            ++m_c.updated_items;
        }
    }

    sqlite::Database& m_db;
    FolderInfo& m_folders;
    const sm::MediaLibrary& m_library;
    Counters& m_c;
    SQLite::Statement m_read_item;
    std::unordered_map<std::int64_t, StoredItem> m_stored;
    std::unordered_set<std::int64_t> m_with_metadata;
    SQLite::Statement m_virtual;
    SQLite::Statement m_parent;
    sm::TaskEnqueuer m_enqueue;
};

/// What both the alignment and the quick check read first.
struct Snapshot
{
    sm::MediaLibrary library;
    std::vector<idx::LibraryFile> rows;
    std::unordered_set<std::string> index_refs;
    std::unique_ptr<sqlite::Database> media_db;
    CatalogRefs refs;

    [[nodiscard]] bool index_reads_empty() const
    {
        // A library with no files on either side is not suspicious; there must be at least one
        // file-backed item that the empty index would have removed.
        return rows.empty() && std::any_of(refs.items.begin(), refs.items.end(), [](const CatalogItem& item) {
                   return item.file_backed();
               });
    }
};

/// The snapshot, none for an unknown library.
Result<std::optional<Snapshot>>
take_snapshot(const sm::MediaDb& media, const std::filesystem::path& index, std::int64_t library_id)
{
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto library, sm::get_library(media, library_id));
    // An unknown library is no error: the empty optional lets each caller build its own result for
    // it.
    if (!library)
        return std::optional<Snapshot>();
    Snapshot s;
    s.library = std::move(*library);
    QV_TRY(s.rows, read_index_rows(index, s.library.root_folder_id));
    s.index_refs = index_ref_keys(s.rows);
    QV_TRY(s.media_db, media.connect_media_db());
    // The catalogue read reports failure by exception, while this function's callers expect a
    // Result.
    try {
        s.refs = read_catalog_refs(*s.media_db, library_id);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return std::optional<Snapshot>(std::move(s));
}

ordered_json index_empty_result(ordered_json out, const sm::MediaLibrary& library)
{
    out["index_empty"] = 1;
    out["message"] = index_empty_message(library.name);
    logger()->warn("{}", out["message"].get<std::string>());
    return out;
}

// Works in two transactions, removal first, so a failure in the second does not bring back removed
// items. An exception while rows are added is logged and marked by add_error; one from the removal
// or the summary ends in an error result.
Result<ordered_json> align_snapshot(Snapshot& s, const std::filesystem::path& index, const AlignOptions& options)
{
    Counters c;
    c.library_id = s.library.id;
    c.filesystem_files = static_cast<std::int64_t>(s.index_refs.size());
    c.checked_items = static_cast<std::int64_t>(s.refs.items.size());
    // An index that suddenly reads empty must not wipe manual identifications, metadata and images.
    if (s.index_reads_empty() && !options.allow_empty_index) {
        auto out = c.to_json();
        // No logical rows were built at this point, so the zero would mislead.
        out.erase("logical_filesystem_files");
        return index_empty_result(std::move(out), s.library);
    }
    // FolderInfo reads folder paths through this connection. It is opened before the first
    // removal, so an unreachable index fails the run with nothing removed.
    QV_TRY(auto index_db, sm::connect_main_db(index));
    auto& db = *s.media_db;
    try {
        const auto stale = s.refs.stale_items(s.index_refs, &c.removed_multipart_items);
        sm::immediate_transaction(db, [&](sqlite::Database& tx) { c.removed_items = delete_media_items_by_ids(tx, stale); });
        FolderInfo folders(*index_db);
        sm::immediate_transaction(db, [&](sqlite::Database& tx) {
            Aligner aligner(tx, folders, s.library, c);
            try {
                const auto rows = build_logical_rows(s.rows, s.library.root_folder_id, MediaExtensions::current());
                // Set before the rows are added, so the figure holds even if adding breaks off.
                c.logical_filesystem_files = static_cast<std::int64_t>(rows.size());
                aligner.add_rows(rows, s.refs);
            } catch (const std::exception& e) {
                // What the phase wrote stays and is committed with the summary.
                logger()->warn("Allineamento incrementale nuovi file non completato: {}", e.what());
                c.add_error = true;
            }
            aligner.summarise();
        });
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    auto out = c.to_json();
    logger()->info("Allineamento libreria {} col filesystem completato: {}",
                   s.library.id,
                   qv::json::write(out, qv::json::compact()));
    return out;
}

ordered_json missing_library_result(std::int64_t library_id)
{
    // Zero counters give the same keys as the result for an empty index, so a reader needs no
    // second format; missing_library marks the case.
    Counters c;
    c.library_id = library_id;
    auto out = c.to_json();
    out.erase("logical_filesystem_files");
    out["missing_library"] = 1;
    return out;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

std::string index_empty_message(std::string_view library_name)
{
    return fmt::format("Indice senza file per la libreria {}: nessun elemento rimosso.", library_name);
}

// Removes items with their dependent rows; the caller supplies the transaction. Zeros and
// duplicates drop out first, so 5, 5, 0, 7 deletes 5 and 7. The return value counts rows of
// media_items alone, and an id that is not there adds nothing.
std::int64_t delete_media_items_by_ids(sqlite::Database& conn, const std::vector<std::int64_t>& item_ids)
{
    std::set<std::int64_t> distinct;
    for (const auto id : item_ids)
        if (id != 0)
            distinct.insert(id);
    if (distinct.empty())
        return 0;
    const std::vector<std::int64_t> ids(distinct.begin(), distinct.end());
    std::vector<const char*> tables;
    // Tables the database lacks are passed over, as a DELETE on one would throw.
    for (const char* table :
         {"media_metadata", "media_images", "media_item_parts", "media_pending_tasks", "media_external_ids"})
        if (sqlite::has_table(conn, table))
            tables.push_back(table);
    std::int64_t deleted = 0;
    // Batches bound the number of parameters in a statement; with a batch of 2, five ids go as 2,
    // 2 and 1. The dependent rows of a batch go before its items.
    for (std::size_t from = 0; from < ids.size(); from += kItemIdDeleteBatch) {
        const std::size_t n = std::min(kItemIdDeleteBatch, ids.size() - from);
        const auto run = [&](const std::string& sql) {
            SQLite::Statement del(conn, sql + " IN (" + sqlite::placeholders(n) + ")");
            for (std::size_t i = 0; i < n; ++i)
                del.bind(static_cast<int>(i + 1), ids[from + i]);
            return del.exec();
        };
        for (const char* table : tables)
            run(std::string("DELETE FROM ") + table + " WHERE item_id");
        deleted += run("DELETE FROM media_items WHERE id");
    }
    return deleted;
}

Result<std::int64_t> delete_media_items_by_ids(const sm::MediaDb& media, const std::vector<std::int64_t>& item_ids)
{
    // True for an empty list as well, so nothing is opened or locked when there is nothing to
    // delete.
    if (std::all_of(item_ids.begin(), item_ids.end(), [](auto id) { return id == 0; }))
        return std::int64_t{0};
    return sm::on_media_db(media, [&](sqlite::Database& db) {
        std::int64_t deleted = 0;
        sm::immediate_transaction(db, [&](sqlite::Database& tx) { deleted = delete_media_items_by_ids(tx, item_ids); });
        return deleted;
    });
}

Result<ordered_json> align_library_with_filesystem(const sm::MediaDb& media,
                                                   const std::filesystem::path& index,
                                                   std::int64_t library_id,
                                                   const AlignOptions& options)
{
    QV_TRY(auto snapshot, take_snapshot(media, index, library_id));
    if (!snapshot)
        return missing_library_result(library_id);
    return align_snapshot(*snapshot, index, options);
}

// Counts what an alignment would do without writing items. An existing item is compared by folder,
// path and name only, so a changed size or season number does not show here although the alignment
// would write it.
Result<ordered_json> preview_library_filesystem_changes(const sm::MediaDb& media,
                                                        const std::filesystem::path& index,
                                                        std::int64_t library_id)
{
    const auto started = std::chrono::steady_clock::now();
    ordered_json out{{"library_id", library_id},
                     {"filesystem_files", 0},
                     {"logical_files", 0},
                     {"media_items", 0},
                     {"new_files", 0},
                     {"removed_items", 0},
                     {"updated_items", 0},
                     {"multipart_changed", 0},
                     {"has_changes", false},
                     {"elapsed_ms", 0}};
    QV_TRY(auto snapshot, take_snapshot(media, index, library_id));
    if (!snapshot) {
        out["missing_library"] = 1;
        out["elapsed_ms"] = elapsed_ms(started);
        return out;
    }
    auto& s = *snapshot;
    QV_TRY(auto index_db, sm::connect_main_db(index));
    std::int64_t multipart = 0;
    std::int64_t fresh = 0;
    std::int64_t updated = 0;
    std::int64_t logical = 0;
    // Only the number of stale items is used; nothing is deleted.
    const auto removed = static_cast<std::int64_t>(s.refs.stale_items(s.index_refs, &multipart).size());
    try {
        const auto rows = build_logical_rows(s.rows, s.library.root_folder_id, MediaExtensions::current());
        logical = static_cast<std::int64_t>(rows.size());
        // The pointers refer into s.refs.items, which must not change while the map is in use.
        std::unordered_map<std::int64_t, const CatalogItem*> by_id;
        for (const auto& item : s.refs.items)
            by_id.emplace(item.id, &item);
        std::unordered_set<std::int64_t> compared;
        FolderInfo folders(*index_db);
        for (const auto& row : rows) {
            const auto id = s.refs.existing_item(row);
            if (id == 0) {
                ++fresh;
                continue;
            }
            // Several rows can lead to one item; it is compared and counted once, by the first of
            // them.
            if (!compared.insert(id).second)
                continue;
            // An id without an entry throws here, and the handler below makes it an error result.
            const auto& item = *by_id.at(id);
            const std::string folder = !row.file.parent_id.empty() ? row.file.parent_id : s.library.root_folder_id;
            if (item.folder_id != folder || item.path != folders.path(folder) || item.file_name != row.file_name)
                ++updated;
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    out["filesystem_files"] = static_cast<std::int64_t>(s.index_refs.size());
    out["logical_files"] = logical;
    out["media_items"] = static_cast<std::int64_t>(s.refs.items.size());
    out["new_files"] = fresh;
    out["removed_items"] = removed;
    out["updated_items"] = updated;
    out["multipart_changed"] = multipart;
    // multipart_changed is reported but does not set the flag by itself.
    out["has_changes"] = fresh != 0 || removed != 0 || updated != 0;
    // The counts stay as computed, so removed_items tells what the empty-index check in
    // align_snapshot holds back.
    if (s.index_reads_empty()) {
        out["index_empty"] = 1;
        out["message"] = index_empty_message(s.library.name);
    }
    out["elapsed_ms"] = elapsed_ms(started);
    logger()->info("Controllo rapido libreria {}: {}", library_id, qv::json::write(out, qv::json::compact()));
    return out;
}

namespace {

/// The catalogue item of a whole group, as the repair writes it.
json group_item(const storage::MultipartGroup& group, const sm::MediaLibrary& library, FolderInfo& folders)
{
    // Reads the group's base name alone, without the folder names that read_row adds. The item
    // carries the virtual channel and the group's own message id in place of a real reference, and
    // an empty file_id, since no single file stands for the whole.
    const auto parsed = sm::parse_media_name(group.base_name, library.type);
    const std::string stem = stem_of(group.base_name);
    const std::string title = !parsed.title.empty() ? parsed.title : stem;
    const std::string folder = !group.parent_id.empty() ? group.parent_id : library.root_folder_id;
    const std::string type = !parsed.type.empty() ? parsed.type : (library.type == "movie" ? "movie" : "video");
    const std::string virtual_id = group.virtual_message_id();
    return json{{"type", type},
                {"title", title},
                {"original_title", parsed.original_title && !parsed.original_title->empty() ? *parsed.original_title : title},
                {"sort_title", !parsed.sort_title.empty() ? parsed.sort_title : title},
                {"year", optional_int(parsed.year)},
                {"season_number", optional_int(parsed.season_number)},
                {"episode_number", optional_int(parsed.episode_number)},
                {"folder_id", folder},
                {"file_channel_id", storage::VIRTUAL_CHANNEL_ID},
                {"file_message_id", virtual_id},
                {"file_id", ""},
                {"file_name", group.base_name},
                {"original_filename", group.base_name},
                {"path", folders.path(folder)},
                {"ext", group.ext()},
                {"mime_type", group.mime_type()},
                {"size", group.total_size()},
                {"hash", fmt::format("{}:{}:{}", storage::VIRTUAL_CHANNEL_ID, virtual_id, group.total_size())}};
}

std::vector<json> group_parts(const storage::MultipartGroup& group)
{
    std::vector<json> out;
    for (const auto& p : group.parts) {
        std::string mime = storage::mime_type_for_name(p.file_name);
        // A part's name can end in a number that says nothing of its type; when it gives only the
        // generic type, the group's type is used.
        if (mime == "application/octet-stream")
            mime = group.mime_type();
        out.push_back(json{{"part_index", p.index},
                           {"channel_id", p.channel_id},
                           {"message_id", p.message_id},
                           {"file_id", ""},
                           {"file_name", p.file_name},
                           {"mime_type", mime},
                           {"size", p.size}});
    }
    return out;
}

} // namespace

// Rewrites the catalogue items of split files for one library, or for all when no id is given; an
// unknown id gives zeros and no error. Libraries without groups are neither written to nor
// counted.
Result<ordered_json> repair_multipart_items(const sm::MediaDb& media,
                                            const std::filesystem::path& index,
                                            std::optional<std::int64_t> library_id)
{
    QV_TRY_VOID(media.init_media_db());
    std::vector<sm::MediaLibrary> libraries;
    if (library_id) {
        QV_TRY(auto one, sm::get_library(media, *library_id));
        if (one)
            libraries.push_back(std::move(*one));
    } else {
        QV_TRY(libraries, sm::list_libraries(media));
    }
    ordered_json out{{"libraries", 0}, {"groups", 0}, {"parts", 0}, {"removed_physical_items", 0}};
    std::int64_t counted_libraries = 0;
    std::int64_t groups = 0;
    std::int64_t parts = 0;
    std::int64_t removed = 0;
    for (const auto& library : libraries) {
        QV_TRY(const auto rows, read_index_rows(index, library.root_folder_id));
        const auto grouped = storage::group_rows(multipart_rows(rows), library.root_folder_id);
        if (grouped.groups.empty())
            continue;
        QV_TRY(auto index_db, sm::connect_main_db(index));
        QV_TRY(auto db, media.connect_media_db());
        try {
            FolderInfo folders(*index_db);
            // One transaction per library: an error ends the whole repair, but libraries handled
            // before it keep their changes.
            sm::immediate_transaction(*db, [&](sqlite::Database& tx) {
                // The items of the references hidden behind groups go first, so that each group's
                // own item takes their place within the same transaction.
                const std::vector<sm::FileRef> refs(grouped.hidden.begin(), grouped.hidden.end());
                removed += sm::delete_media_items_by_file_refs(tx, library.id, refs);
                for (const auto& group : grouped.groups) {
                    const auto id = sm::upsert_media_item(tx, library.id, group_item(group, library, folders));
                    sm::upsert_media_item_parts(tx, id, group_parts(group));
                    ++groups;
                    parts += static_cast<std::int64_t>(group.parts.size());
                }
            });
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
        ++counted_libraries;
    }
    out["libraries"] = counted_libraries;
    out["groups"] = groups;
    out["parts"] = parts;
    out["removed_physical_items"] = removed;
    logger()->info("Riparazione multipart media DB completata: {}", qv::json::write(out, qv::json::compact()));
    return out;
}

} // namespace qv::media::catalog
