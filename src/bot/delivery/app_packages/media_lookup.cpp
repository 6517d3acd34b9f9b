#include "bot/delivery/app_packages/media_lookup.h"

#include <algorithm>
#include <set>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "bot/delivery/app_packages/package_format.h"
#include "bot/delivery/app_packages/package_tree.h"
#include "storage/bot/content_refs.h"
#include "storage/media/media_db.h"

namespace qv::bot::app_packages {

namespace {

using nlohmann::json;

auto logger()
{
    return log::get("bot");
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_ascii(text));
}

std::string lower(std::string text)
{
    for (auto& ch : text)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

json column_value(const SQLite::Column& column)
{
    if (column.isNull())
        return nullptr;
    if (column.isInteger())
        return column.getInt64();
    if (column.isFloat())
        return column.getDouble();
    return column.getString();
}

std::string text_of(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

/// text_of(column_value(column)) without the intermediate value for the usual text column.
std::string column_text(const SQLite::Column& column)
{
    if (column.isNull())
        return {};
    if (column.isInteger() || column.isFloat())
        return column_value(column).dump();
    return column.getString();
}

json zero_if_null(json value)
{
    return value.is_null() ? json(0) : value;
}

constexpr const char* kItemColumns =
    "mi.id, mi.type, mi.title, mi.original_title, mi.sort_title, mi.year, mi.file_name, mi.path, mi.size, "
    "mi.duration, mi.season_number, mi.episode_number, mi.series_key";

constexpr const char* kFolderKinds = "('series', 'season', 'movie', 'video', 'album', 'folder')";
constexpr const char* kFolderRank =
    "CASE mi.type WHEN 'series' THEN 1 WHEN 'season' THEN 2 WHEN 'movie' THEN 3 ELSE 9 END, mi.id";
constexpr const char* kFileRank = "CASE mi.type WHEN 'episode' THEN 1 WHEN 'movie' THEN 2 ELSE 9 END, mi.id";
constexpr const char* kTitleRank = "CASE lower(trim(mi.type)) WHEN 'series' THEN 1 WHEN 'movie' THEN 2 WHEN "
                                   "'season' THEN 3 ELSE 9 END, mi.id";
constexpr const char* kMetadataRank = "CASE provider WHEN 'tmdb' THEN 1 ELSE 9 END, id";
constexpr const char* kImageFilter = "type IN ('poster', 'backdrop', 'logo', 'clearlogo', 'clear_logo') AND "
                                     "(selected = 1 OR selected IS NULL)";
constexpr const char* kImageRank = "CASE type WHEN 'poster' THEN 1 WHEN 'backdrop' THEN 2 ELSE 3 END, id";

/// The row read from the kItemColumns of a statement, `offset` columns in.
MediaRow row_of(SQLite::Statement& query, int offset = 0)
{
    MediaRow row;
    const auto id = column_value(query.getColumn(offset));
    row.id = id.is_number_integer() ? id.get<std::int64_t>() : 0;
    row.type = column_text(query.getColumn(offset + 1));
    row.title = column_text(query.getColumn(offset + 2));
    row.original_title = column_text(query.getColumn(offset + 3));
    row.sort_title = column_text(query.getColumn(offset + 4));
    row.year = column_value(query.getColumn(offset + 5));
    row.file_name = column_text(query.getColumn(offset + 6));
    row.path = column_text(query.getColumn(offset + 7));
    row.size = column_value(query.getColumn(offset + 8));
    row.duration = column_value(query.getColumn(offset + 9));
    row.season_number = column_value(query.getColumn(offset + 10));
    row.episode_number = column_value(query.getColumn(offset + 11));
    row.series_key = column_text(query.getColumn(offset + 12));
    return row;
}

/// A metadata row (provider, provider_id, overview, tagline, genres_json, people_json, studios_json,
/// rating, release_date, runtime, extra_json) read `offset` columns in.
constexpr const char* kMetadataColumns =
    "provider, provider_id, overview, tagline, genres_json, people_json, studios_json, rating, release_date, "
    "runtime, extra_json";

MediaMetadataRow metadata_row_of(SQLite::Statement& query, int offset)
{
    MediaMetadataRow row;
    row.provider = column_text(query.getColumn(offset));
    row.provider_id = column_text(query.getColumn(offset + 1));
    row.overview = column_text(query.getColumn(offset + 2));
    row.tagline = column_text(query.getColumn(offset + 3));
    row.genres_json = column_text(query.getColumn(offset + 4));
    row.people_json = column_text(query.getColumn(offset + 5));
    row.studios_json = column_text(query.getColumn(offset + 6));
    row.rating = column_value(query.getColumn(offset + 7));
    row.release_date = column_text(query.getColumn(offset + 8));
    row.runtime = column_value(query.getColumn(offset + 9));
    row.extra_json = column_text(query.getColumn(offset + 10));
    return row;
}

constexpr const char* kImageColumns = "type, provider, url_original, remote_url, cache_key";

/// An image known only by a local path is no address: such a row gives nothing.
std::optional<MediaImageRow> image_row_of(SQLite::Statement& query, int offset)
{
    std::string address;
    for (const int column : {offset + 2, offset + 3}) {
        address = trimmed(column_text(query.getColumn(column)));
        if (!address.empty())
            break;
    }
    address = tmdb_image_url(address);
    if (address.empty())
        return std::nullopt;
    MediaImageRow row;
    row.type = trimmed(column_text(query.getColumn(offset)));
    if (row.type.empty())
        row.type = "poster";
    if (row.type == "clearlogo" || row.type == "clear_logo")
        row.type = "logo";
    row.provider = column_text(query.getColumn(offset + 1));
    row.address = std::move(address);
    row.cache_key = column_text(query.getColumn(offset + 4));
    return row;
}

constexpr const char* kExternalColumns = "provider, provider_id, url";

std::optional<MediaExternalRow> external_row_of(SQLite::Statement& query, int offset)
{
    MediaExternalRow row;
    row.provider = trimmed(column_text(query.getColumn(offset)));
    row.provider_id = trimmed(column_text(query.getColumn(offset + 1)));
    if (row.provider.empty() || row.provider_id.empty())
        return std::nullopt;
    row.url = column_text(query.getColumn(offset + 2));
    return row;
}

/// Empty values never enter a block, so it needs no pass that removes them.
void put(json& block, const char* key, const std::string& text)
{
    if (!text.empty())
        block[key] = text;
}

void put(json& block, const char* key, const json& value)
{
    if (!is_empty_value(value))
        block[key] = value;
}

/// The block of one item (the same whether its rows were preloaded or read one by one).
json block_of(const MediaItemRows& item)
{
    const auto& r = item.row;
    json block = json::object();
    put(block, "type", r.type);
    put(block, "title", r.title.empty() ? r.file_name : r.title);
    put(block, "original_title", r.original_title);
    put(block, "sort_title", r.sort_title);
    put(block, "series_key", r.series_key);
    put(block, "file_name", r.file_name);
    put(block, "path", r.path);
    put(block, "year", zero_if_null(r.year));
    put(block, "size", zero_if_null(r.size));
    put(block, "season_number", zero_if_null(r.season_number));
    put(block, "episode_number", zero_if_null(r.episode_number));
    put(block, "duration", zero_if_null(r.duration));
    put(block, "runtime", zero_if_null(r.duration));
    block["media_db_item_id"] = r.id;
    if (const auto& m = item.metadata) {
        put(block, "provider", m->provider);
        put(block, "provider_id", m->provider_id);
        if (m->provider == "tmdb")
            put(block, "tmdb_id", m->provider_id);
        put(block, "overview", m->overview);
        put(block, "tagline", m->tagline);
        put(block, "genres_json", m->genres_json);
        put(block, "people_json", m->people_json);
        put(block, "studios_json", m->studios_json);
        put(block, "rating", zero_if_null(m->rating));
        put(block, "release_date", m->release_date);
        if (!m->runtime.is_null() && !(m->runtime.is_number() && m->runtime.get<double>() == 0)) {
            if (is_empty_value(m->runtime))
                block.erase("runtime");
            else
                block["runtime"] = m->runtime;
        }
        put(block, "extra_json", m->extra_json);
    }
    if (!item.images.empty()) {
        json images = json::array();
        bool poster = false;
        bool backdrop = false;
        bool logo = false;
        for (const auto& image : item.images) {
            images.push_back(json{{"type", image.type},
                                  {"provider", image.provider},
                                  {"remote_url", image.address},
                                  {"url_original", image.address},
                                  {"cache_key", image.cache_key}});
            bool* seen = image.type == "poster"     ? &poster
                         : image.type == "backdrop" ? &backdrop
                         : image.type == "logo"     ? &logo
                                                    : nullptr;
            if (seen != nullptr && !*seen) {
                *seen = true;
                block[image.type + "_url"] = image.address;
            }
        }
        block["images"] = std::move(images);
    }
    if (!item.external_ids.empty()) {
        json external = json::array();
        for (const auto& id : item.external_ids)
            external.push_back(
                json{{"provider", id.provider}, {"provider_id", id.provider_id}, {"url", id.url}});
        block["external_ids"] = std::move(external);
    }
    return block;
}

std::string placeholders(std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i == 0 ? "?" : ", ?";
    return out;
}

bool has_positive(const json& block, const char* key)
{
    const auto it = block.find(key);
    return it != block.end() && positive_int(*it) > 0;
}

template <class T> void sort_unique(std::vector<T>& values)
{
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

} // namespace

MediaLookup::MediaLookup()
{
    storage::media::MediaDb media;
    auto ready = media.init_media_db();
    if (ready.ok()) {
        auto opened = media.connect_media_db();
        if (opened.ok())
            m_db = std::move(opened).value();
    }
    // The temporary tables hold one tree's references for one build: memory, not a temporary file.
    if (m_db) {
        try {
            m_db->exec("PRAGMA temp_store = MEMORY");
        } catch (const std::exception&) {
        }
    }
    if (!m_db)
        logger()->debug("app package: media DB metadata non disponibile");
}

MediaLookup::~MediaLookup() = default;

void MediaLookup::close()
{
    m_db.reset();
}

std::int64_t MediaLookup::keep_row(MediaRow row)
{
    const auto id = row.id;
    if (id > 0)
        m_items.try_emplace(id, Item{MediaItemRows{std::move(row), std::nullopt, {}, {}}, false});
    return id;
}

json MediaLookup::payload(const MediaRow& row)
{
    return payload_of(keep_row(row));
}

json MediaLookup::payload_of(std::int64_t id)
{
    if (id <= 0)
        return json::object();
    const auto it = m_items.find(id);
    if (it == m_items.end())
        return json::object();
    auto& item = it->second;
    if (!item.loaded && m_db) {
        item.loaded = true;
        const auto text_id = std::to_string(id);
        try {
            SQLite::Statement query(*m_db,
                                    std::string("SELECT ") + kMetadataColumns +
                                        " FROM media_metadata WHERE item_id = ? ORDER BY " + kMetadataRank +
                                        " LIMIT 1");
            query.bind(1, id);
            if (query.executeStep())
                item.rows.metadata = metadata_row_of(query, 0);
        } catch (const std::exception&) {
            logger()->debug("app package: metadata row non letta item={}", text_id);
        }
        try {
            SQLite::Statement query(*m_db,
                                    std::string("SELECT ") + kImageColumns +
                                        " FROM media_images WHERE item_id = ? AND " + kImageFilter +
                                        " ORDER BY " + kImageRank);
            query.bind(1, id);
            while (query.executeStep())
                if (auto image = image_row_of(query, 0))
                    item.rows.images.push_back(std::move(*image));
        } catch (const std::exception&) {
            logger()->debug("app package: immagini non lette item={}", text_id);
        }
        try {
            SQLite::Statement query(*m_db,
                                    std::string("SELECT ") + kExternalColumns +
                                        " FROM media_external_ids WHERE item_id = ? ORDER BY id");
            query.bind(1, id);
            while (query.executeStep())
                if (auto external = external_row_of(query, 0))
                    item.rows.external_ids.push_back(std::move(*external));
        } catch (const std::exception&) {
            logger()->debug("app package: external ids non letti item={}", text_id);
        }
    }
    return block_of(item.rows);
}

void MediaLookup::preload_blocks(const std::vector<std::int64_t>& found)
{
    std::vector<std::int64_t> ids;
    for (const auto id : found) {
        if (id <= 0)
            continue;
        const auto it = m_items.find(id);
        if (it == m_items.end() || it->second.loaded)
            continue;
        it->second.loaded = true;
        ids.push_back(id);
    }
    if (ids.empty())
        return;
    sort_unique(ids);
    auto item_at = [this](std::int64_t id) -> MediaItemRows* {
        const auto it = m_items.find(id);
        return it == m_items.end() ? nullptr : &it->second.rows;
    };
    for (const auto& slice : chunked_list(ids)) {
        const auto in = " WHERE item_id IN (" + placeholders(slice.size()) + ")";
        auto bind_all = [&](SQLite::Statement& query) {
            for (std::size_t i = 0; i < slice.size(); ++i)
                query.bind(static_cast<int>(i + 1), slice[i]);
        };
        try {
            SQLite::Statement query(*m_db,
                                    std::string("SELECT item_id, ") + kMetadataColumns +
                                        " FROM media_metadata" + in + " ORDER BY item_id, " + kMetadataRank);
            bind_all(query);
            std::int64_t last = 0;
            bool first = true;
            while (query.executeStep()) {
                const auto id = query.getColumn(0).getInt64();
                if (!first && id == last)
                    continue;
                first = false;
                last = id;
                if (auto* item = item_at(id))
                    item->metadata = metadata_row_of(query, 1);
            }
        } catch (const std::exception&) {
            logger()->debug("app package: preload metadata fallito");
        }
        try {
            SQLite::Statement query(*m_db,
                                    std::string("SELECT item_id, ") + kImageColumns + " FROM media_images" +
                                        in + " AND " + kImageFilter + " ORDER BY item_id, " + kImageRank);
            bind_all(query);
            while (query.executeStep())
                if (auto* item = item_at(query.getColumn(0).getInt64()))
                    if (auto image = image_row_of(query, 1))
                        item->images.push_back(std::move(*image));
        } catch (const std::exception&) {
            logger()->debug("app package: preload immagini fallito");
        }
        try {
            SQLite::Statement query(*m_db,
                                    std::string("SELECT item_id, ") + kExternalColumns +
                                        " FROM media_external_ids" + in + " ORDER BY item_id, id");
            bind_all(query);
            while (query.executeStep())
                if (auto* item = item_at(query.getColumn(0).getInt64()))
                    if (auto external = external_row_of(query, 1))
                        item->external_ids.push_back(std::move(*external));
        } catch (const std::exception&) {
            logger()->debug("app package: preload external ids fallito");
        }
    }
}

void MediaLookup::preload(const std::vector<std::string>& folder_ids,
                          const nlohmann::ordered_json& file_records)
{
    if (!m_db)
        return;
    std::vector<std::string> folders;
    for (const auto& id : folder_ids) {
        auto clean = trimmed(id);
        if (!clean.empty() && !m_folder_cache.contains(clean))
            folders.push_back(std::move(clean));
    }
    sort_unique(folders);
    for (const auto& id : folders)
        m_folder_cache[id] = {};
    std::vector<std::int64_t> found;
    for (const auto& slice : chunked_list(folders)) {
        try {
            SQLite::Statement query(*m_db,
                                    std::string("SELECT mi.folder_id, ") + kItemColumns +
                                        " FROM media_items mi WHERE mi.folder_id IN (" +
                                        placeholders(slice.size()) + ") AND mi.type IN " + kFolderKinds +
                                        " ORDER BY mi.folder_id, " + kFolderRank);
            for (std::size_t i = 0; i < slice.size(); ++i)
                query.bind(static_cast<int>(i + 1), slice[i]);
            std::vector<std::pair<std::string, MediaRow>> rows;
            while (query.executeStep())
                rows.emplace_back(query.getColumn(0).getString(), row_of(query, 1));
            for (auto& [folder, row] : rows) {
                found.push_back(keep_row(row));
                m_folder_cache[folder].push_back(std::move(row));
            }
        } catch (const std::exception&) {
            logger()->debug("app package: preload folder metadata fallito");
        }
    }

    auto otext = [](const nlohmann::ordered_json& object, const char* key) -> std::string {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return {};
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    // Names are looked up only for files whose parts find no row: a file found by its parts never asks
    // for its name.
    std::vector<Ref> refs;
    std::vector<std::pair<Ref, std::vector<Ref>>> named;
    for (const auto& record : file_records) {
        if (!record.is_object())
            continue;
        std::vector<Ref> own;
        const auto parts = record.find("refs");
        if (parts != record.end() && parts->is_array())
            for (const auto& part : *parts) {
                if (!part.is_object())
                    continue;
                Ref ref{otext(part, "channel_id"), otext(part, "message_id")};
                if (ref.first.empty() || ref.second.empty())
                    continue;
                if (!m_file_ref_cache.contains(ref))
                    refs.push_back(ref);
                own.push_back(std::move(ref));
            }
        auto folder = otext(record, "folder_id");
        auto name = otext(record, "name");
        if (!folder.empty() && !name.empty())
            named.emplace_back(Ref{std::move(folder), std::move(name)}, std::move(own));
    }
    sort_unique(refs);
    for (const auto& ref : refs)
        m_file_ref_cache[ref] = std::nullopt;
    // A failed preload proves no miss: those lookups query again.
    auto forget_unfound = [](RowCache& cache, const std::vector<Ref>& keys) {
        for (const auto& key : keys)
            if (const auto it = cache.find(key); it != cache.end() && !it->second)
                cache.erase(it);
    };
    auto fill_temp =
        [&](const char* table, const char* first, const char* second, const std::vector<Ref>& pairs) {
            m_db->exec(std::string("CREATE TEMP TABLE IF NOT EXISTS ") + table + " (" + first +
                       " TEXT NOT NULL, " + second + " TEXT NOT NULL, PRIMARY KEY (" + first + ", " + second +
                       ")) WITHOUT ROWID");
            // One transaction for the fill: it writes only this connection's temporary table.
            SQLite::Transaction transaction(*m_db);
            m_db->exec(std::string("DELETE FROM ") + table);
            SQLite::Statement insert(*m_db,
                                     std::string("INSERT OR IGNORE INTO ") + table + " (" + first + ", " +
                                         second + ") VALUES (?, ?)");
            for (const auto& [a, b] : pairs) {
                insert.bindNoCopy(1, a);
                insert.bindNoCopy(2, b);
                insert.exec();
                insert.reset();
            }
            transaction.commit();
        };
    // Takes the first row of each key (the query's order is the rank).
    auto take_first = [&](RowCache& cache, SQLite::Statement& query) {
        while (query.executeStep()) {
            auto& slot = cache[{query.getColumn(0).getString(), query.getColumn(1).getString()}];
            if (!slot) {
                slot = keep_row(row_of(query, 2));
                found.push_back(*slot);
            }
        }
    };
    if (!refs.empty()) {
        try {
            fill_temp("temp_app_package_refs", "channel_id", "message_id", refs);
            SQLite::Statement direct(
                *m_db,
                std::string("SELECT r.channel_id, r.message_id, ") + kItemColumns +
                    " FROM temp_app_package_refs r JOIN media_items mi ON mi.file_channel_id = "
                    "r.channel_id AND mi.file_message_id = r.message_id ORDER BY " +
                    kFileRank);
            take_first(m_file_ref_cache, direct);
            SQLite::Statement through(
                *m_db,
                std::string("SELECT r.channel_id, r.message_id, ") + kItemColumns +
                    " FROM temp_app_package_refs r JOIN media_item_parts p ON p.channel_id = "
                    "r.channel_id AND p.message_id = r.message_id JOIN media_items mi ON "
                    "mi.id = p.item_id ORDER BY " +
                    kFileRank);
            take_first(m_file_ref_cache, through);
        } catch (const std::exception&) {
            logger()->debug("app package: preload file ref fallito");
            forget_unfound(m_file_ref_cache, refs);
        }
    }
    std::vector<Ref> names;
    for (auto& [key, own] : named) {
        const bool found_by_parts = std::any_of(own.begin(), own.end(), [&](const Ref& ref) {
            const auto it = m_file_ref_cache.find(ref);
            return it != m_file_ref_cache.end() && it->second;
        });
        if (!found_by_parts && !m_file_name_cache.contains(key))
            names.push_back(std::move(key));
    }
    sort_unique(names);
    for (const auto& name : names)
        m_file_name_cache[name] = std::nullopt;
    if (!names.empty()) {
        try {
            fill_temp("temp_app_package_names", "folder_id", "file_name", names);
            SQLite::Statement query(
                *m_db,
                std::string("SELECT n.folder_id, n.file_name, ") + kItemColumns +
                    " FROM temp_app_package_names n JOIN media_items mi ON mi.folder_id = "
                    "n.folder_id AND mi.file_name = n.file_name ORDER BY " +
                    kFileRank);
            take_first(m_file_name_cache, query);
        } catch (const std::exception&) {
            logger()->debug("app package: preload file name fallito");
            forget_unfound(m_file_name_cache, names);
        }
    }
    preload_blocks(found);
}

const std::vector<MediaRow>& MediaLookup::folder_rows(const std::string& folder_id)
{
    if (const auto it = m_folder_cache.find(folder_id); it != m_folder_cache.end())
        return it->second;
    std::vector<MediaRow> rows;
    try {
        SQLite::Statement query(*m_db,
                                std::string("SELECT ") + kItemColumns +
                                    " FROM media_items mi WHERE mi.folder_id = ? AND mi.type IN " +
                                    kFolderKinds + " ORDER BY " + kFolderRank);
        query.bind(1, folder_id);
        while (query.executeStep())
            rows.push_back(row_of(query));
    } catch (const std::exception&) {
        logger()->debug("app package: lookup folder metadata fallito folder={}", folder_id);
        rows.clear();
    }
    return m_folder_cache[folder_id] = std::move(rows);
}

json MediaLookup::folder_metadata(const std::string& folder_id, const std::vector<std::string>& preferred)
{
    const auto id = trimmed(folder_id);
    if (!m_db || id.empty())
        return json::object();
    const auto& rows = folder_rows(id);
    if (rows.empty())
        return json::object();
    std::set<std::string> wanted;
    for (const auto& type : preferred)
        if (auto clean = lower(trimmed(type)); !clean.empty())
            wanted.insert(std::move(clean));
    for (const auto& row : rows)
        if (wanted.contains(lower(row.type)))
            return payload(row);
    return payload(rows.front());
}

json MediaLookup::title_metadata(const std::string& folder_name, const std::vector<std::string>& preferred)
{
    if (!m_db || trimmed(folder_name).empty())
        return json::object();
    const auto [title, year] = folder_title_year(folder_name);
    if (title.empty())
        return json::object();
    std::vector<std::string> types;
    for (const auto& type :
         preferred.empty() ? std::vector<std::string>{"series", "movie", "season"} : preferred)
        if (auto clean = lower(trimmed(type)); !clean.empty())
            types.push_back(std::move(clean));
    if (types.empty())
        return json::object();
    try {
        SQLite::Statement query(
            *m_db,
            std::string("SELECT ") + kItemColumns + " FROM media_items mi WHERE lower(trim(mi.type)) IN (" +
                placeholders(types.size()) + ") AND mi.title = ? COLLATE NOCASE" +
                (year > 0 ? " AND mi.year = ?" : "") + " ORDER BY " + kTitleRank + " LIMIT 1");
        int at = 1;
        for (const auto& type : types)
            query.bind(at++, type);
        query.bind(at++, title);
        if (year > 0)
            query.bind(at, year);
        if (query.executeStep())
            return payload(row_of(query));
    } catch (const std::exception&) {
        logger()->debug("app package: lookup title metadata fallito folder={}", folder_name);
    }
    return json::object();
}

namespace {

template <class Json> std::vector<std::pair<std::string, std::string>> refs_of(const Json& parts)
{
    auto text = [](const Json& object, const char* key) -> std::string {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return {};
        return it->is_string() ? it->template get<std::string>() : it->dump();
    };
    std::vector<std::pair<std::string, std::string>> refs;
    if (parts.is_array())
        for (const auto& part : parts)
            if (part.is_object()) {
                std::pair<std::string, std::string> ref{text(part, "channel_id"), text(part, "message_id")};
                if (!ref.first.empty() && !ref.second.empty())
                    refs.push_back(std::move(ref));
            }
    return refs;
}

} // namespace

json MediaLookup::file_metadata(const std::string& folder_id, const std::string& file_name, const json& parts)
{
    return file_metadata_of(folder_id, file_name, refs_of(parts));
}

json MediaLookup::file_metadata(const std::string& folder_id,
                                const std::string& file_name,
                                const nlohmann::ordered_json& parts)
{
    return file_metadata_of(folder_id, file_name, refs_of(parts));
}

json MediaLookup::file_metadata_of(const std::string& folder_id,
                                   const std::string& file_name,
                                   const std::vector<Ref>& refs)
{
    if (!m_db)
        return json::object();
    for (const auto& ref : refs)
        if (const auto it = m_file_ref_cache.find(ref); it != m_file_ref_cache.end() && it->second)
            return payload_of(*it->second);
    // A preloaded miss is known: querying it again, once per file of a large folder, finds nothing.
    for (const auto& [channel, message] : refs) {
        if (m_file_ref_cache.contains({channel, message}))
            continue;
        try {
            SQLite::Statement direct(
                *m_db,
                std::string("SELECT ") + kItemColumns +
                    " FROM media_items mi WHERE mi.file_channel_id = ? AND mi.file_message_id = ? "
                    "ORDER BY " +
                    kFileRank + " LIMIT 1");
            direct.bind(1, channel);
            direct.bind(2, message);
            if (direct.executeStep())
                return payload(row_of(direct));
            SQLite::Statement through(
                *m_db,
                std::string("SELECT ") + kItemColumns +
                    " FROM media_item_parts p JOIN media_items mi ON mi.id = p.item_id WHERE "
                    "p.channel_id = ? AND p.message_id = ? ORDER BY " +
                    kFileRank + " LIMIT 1");
            through.bind(1, channel);
            through.bind(2, message);
            if (through.executeStep())
                return payload(row_of(through));
        } catch (const std::exception&) {
            logger()->debug("app package: lookup file metadata fallito ref={}:{}", channel, message);
        }
    }
    if (folder_id.empty() || file_name.empty())
        return json::object();
    if (const auto it = m_file_name_cache.find({folder_id, file_name}); it != m_file_name_cache.end())
        return it->second ? payload_of(*it->second) : json::object();
    try {
        SQLite::Statement query(
            *m_db,
            std::string("SELECT ") + kItemColumns +
                " FROM media_items mi WHERE mi.folder_id = ? AND mi.file_name = ? ORDER BY " + kFileRank +
                " LIMIT 1");
        query.bind(1, folder_id);
        query.bind(2, file_name);
        if (query.executeStep())
            return payload(row_of(query));
    } catch (const std::exception&) {
        logger()->debug("app package: lookup file name fallito");
    }
    return json::object();
}

bool has_folder_metadata(const std::string& folder_id)
{
    const auto id = trimmed(folder_id);
    if (id.empty())
        return false;
    std::string root_name;
    {
        MainLookup main;
        const auto record = main.folder_record(id);
        root_name = main.public_name(id, record.name.empty() ? id : record.name);
    }
    MediaLookup media;
    auto block = media.folder_metadata(id, {"series", "movie", "season"});
    if (block.empty())
        block = media.title_metadata(root_name, {"series", "movie"});
    media.close();
    return metadata_block_complete(block);
}

namespace {

const json& field(const json& object, const char* key)
{
    static const json kNull;
    if (!object.is_object())
        return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

const char* const kCompactKeys[] = {
    "name",          "size",         "type",         "year",          "score",         "title",
    "rating",        "runtime",      "tagline",      "tmdb_id",       "logo_url",      "overview",
    "provider",      "tmdb_url",     "file_size",    "logo_path",     "extra_json",    "media_type",
    "poster_url",    "series_key",   "genres_json",  "people_json",   "poster_path",   "provider_id",
    "backdrop_url",  "release_date", "studios_json", "backdrop_path", "match_percent", "season_number",
    "episode_number"};

const char* const kIdentityFields[] = {"hash",
                                       "path",
                                       "size",
                                       "duration",
                                       "file_name",
                                       "file_size",
                                       "series_key",
                                       "file_duration",
                                       "season_number",
                                       "episode_number",
                                       "media_db_item_id",
                                       "source_media_item_id"};

const char* const kSeriesInherited[] = {"overview",
                                        "tagline",
                                        "genres_json",
                                        "people_json",
                                        "studios_json",
                                        "rating",
                                        "release_date",
                                        "poster_url",
                                        "backdrop_url",
                                        "logo_url",
                                        "images",
                                        "year"};

const char* const kMovieFileFields[] = {"media_db_item_id",
                                        "source_media_item_id",
                                        "file_name",
                                        "path",
                                        "size",
                                        "file_size",
                                        "duration",
                                        "file_duration",
                                        "hash"};

bool non_empty(const json& block, const char* key)
{
    return !is_empty_value(field(block, key));
}

std::string without_extension(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool is_digits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

} // namespace

json compact_metadata(const json& record)
{
    json out = json::object();
    if (!record.is_object())
        return out;
    for (const char* key : kCompactKeys) {
        const auto& value = field(record, key);
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
            continue;
        out[key] = value;
    }
    return out;
}

json metadata_from_enrichment(const json& record)
{
    if (!record.is_object())
        return json::object();
    const auto& detail_field = field(record, "detail");
    const json detail = detail_field.is_object() ? detail_field : json::object();
    const auto& extra_field = field(detail, "extra");
    const json extra = extra_field.is_object() ? extra_field : json::object();
    json block = compact_metadata(record);
    auto first_text = [](std::initializer_list<const json*> values) {
        for (const auto* value : values)
            if (!is_empty_value(*value))
                return text_of(*value);
        return std::string();
    };
    if (!detail.empty()) {
        block["provider"] = "tmdb";
        block["provider_id"] = first_text({&field(detail, "provider_id"), &field(record, "provider_id")});
        block["title"] =
            first_text({&field(extra, "title"), &field(record, "title"), &field(block, "title")});
        block["overview"] = first_text({&field(detail, "overview"), &field(block, "overview")});
        block["tagline"] = text_of(field(detail, "tagline"));
        block["release_date"] = text_of(field(detail, "release_date"));
        for (const auto& [key, source] : {std::pair{"genres_json", "genres"},
                                          std::pair{"people_json", "people"},
                                          std::pair{"studios_json", "studios"}}) {
            const auto& list = field(detail, source);
            block[key] = list.is_null() ? std::string("[]") : json_text(list);
        }
        block["rating"] = field(detail, "rating").is_null() ? json(0) : field(detail, "rating");
        block["runtime"] = field(detail, "runtime").is_null() ? json(0) : field(detail, "runtime");
        block["extra_json"] = extra_field.is_null() ? std::string("{}") : json_text(extra_field);
    }
    auto provider_id = trimmed(text_of(field(block, "provider_id")));
    if (provider_id.empty())
        provider_id = trimmed(text_of(field(block, "tmdb_id")));
    if (is_digits(provider_id) && is_empty_value(field(block, "tmdb_id")))
        block["tmdb_id"] = provider_id;
    json images = json::array();
    for (const char* kind : {"poster", "backdrop", "logo"}) {
        const std::string url_key = std::string(kind) + "_url";
        const std::string path_key = std::string(kind) + "_path";
        std::string address;
        for (const json* value : {&field(block, url_key.c_str()),
                                  &field(block, path_key.c_str()),
                                  &field(extra, path_key.c_str())}) {
            address = tmdb_image_url(text_of(*value));
            if (!address.empty())
                break;
        }
        if (address.empty())
            continue;
        block[url_key] = address;
        images.push_back(
            json{{"type", kind}, {"provider", "tmdb"}, {"remote_url", address}, {"url_original", address}});
    }
    if (!images.empty())
        block["images"] = std::move(images);
    if (!provider_id.empty())
        block["external_ids"] = json::array({json{{"provider", "tmdb"}, {"provider_id", provider_id}}});
    return without_empty(block);
}

json merge_media_metadata(const json& indexed, const json& enriched)
{
    json out = indexed.is_object() ? indexed : json::object();
    if (enriched.is_object())
        for (const auto& [key, value] : enriched.items())
            if (!is_empty_value(value))
                out[key] = value;
    for (const char* key : kIdentityFields)
        if (non_empty(indexed, key))
            out[key] = indexed[key];
    return without_empty(out);
}

json series_item_metadata(const json& series_meta, const json& item_meta, const std::string& file_name)
{
    json out = json::object();
    for (const char* key : kSeriesInherited)
        if (non_empty(series_meta, key))
            out[key] = series_meta[key];
    if (item_meta.is_object())
        for (const auto& [key, value] : item_meta.items())
            if (!is_empty_value(value))
                out[key] = value;
    if (is_empty_value(field(out, "title")))
        out["title"] = file_name.empty() ? std::string("Episodio") : without_extension(file_name);
    const auto type = text_of(field(item_meta, "type"));
    out["type"] = type.empty() ? std::string("episode") : type;
    const auto media_type = text_of(field(item_meta, "media_type"));
    out["media_type"] = media_type.empty() ? std::string("episode") : media_type;
    return out;
}

json movie_item_metadata(const json& root_meta, const json& item_meta, const std::string& file_name)
{
    json root = root_meta.is_object() ? root_meta : json::object();
    for (const char* key : kMovieFileFields)
        root.erase(key);
    json out = !root.empty() ? root : (item_meta.is_object() ? item_meta : json::object());
    for (const char* key : kMovieFileFields)
        if (non_empty(item_meta, key))
            out[key] = item_meta[key];
    if (!has_positive(item_meta, "media_db_item_id") && !has_positive(item_meta, "source_media_item_id")) {
        out.erase("media_db_item_id");
        out.erase("source_media_item_id");
    }
    const auto root_title_text =
        non_empty(root_meta, "title") ? text_of(root_meta["title"]) : text_of(field(root_meta, "name"));
    const auto [root_title, root_year] = folder_title_year(root_title_text);
    const auto [fallback_title, fallback_year] = folder_title_year(file_name);
    if (is_empty_value(field(out, "title"))) {
        std::string title = root_title;
        if (title.empty())
            title = text_of(field(item_meta, "title"));
        if (title.empty())
            title = fallback_title;
        if (title.empty())
            title = clean_name(std::string_view(file_name));
        out["title"] = title;
    }
    if (positive_int(field(out, "year")) == 0) {
        if (root_year > 0)
            out["year"] = root_year;
        else if (positive_int(field(item_meta, "year")) > 0)
            out["year"] = item_meta["year"];
        else if (fallback_year > 0)
            out["year"] = fallback_year;
    }
    out["type"] = "movie";
    out["media_type"] = "movie";
    return without_empty(out);
}

Result<json> with_legacy_delivery_alias(const json& block, const json& refs)
{
    json out = block.is_object() ? block : json::object();
    if (has_positive(out, "media_db_item_id") || has_positive(out, "source_media_item_id"))
        return out;
    auto alias = storage::bot::remember_app_source_alias(refs);
    if (!alias.ok())
        return alias.error();
    if (alias.value() > 0)
        out["source_media_item_id"] = alias.value();
    return out;
}

Result<void> with_legacy_delivery_aliases(std::vector<json>& blocks, const std::vector<json>& refs)
{
    std::vector<std::size_t> wanted;
    std::vector<json> lists;
    for (std::size_t i = 0; i < blocks.size() && i < refs.size(); ++i) {
        if (!blocks[i].is_object())
            blocks[i] = json::object();
        if (has_positive(blocks[i], "media_db_item_id") || has_positive(blocks[i], "source_media_item_id"))
            continue;
        wanted.push_back(i);
        lists.push_back(refs[i]);
    }
    QV_TRY(auto aliases, storage::bot::remember_app_source_aliases(lists));
    for (std::size_t k = 0; k < wanted.size(); ++k)
        if (aliases[k] > 0)
            blocks[wanted[k]]["source_media_item_id"] = aliases[k];
    return {};
}

std::pair<std::string, int> folder_title_year(const std::string& text)
{
    const auto clean = clean_name(std::string_view(text));
    for (std::size_t at = 1; at + 6 <= clean.size(); ++at) {
        if (clean[at] != '(' || clean[at + 5] != ')')
            continue;
        const auto digits = clean.substr(at + 1, 4);
        if (!is_digits(digits))
            continue;
        const int year = std::stoi(digits);
        if (year < 1900 || year > 2099)
            continue;
        return {clean_name(std::string_view(clean.substr(0, at))), year};
    }
    return {clean, 0};
}

std::int64_t metadata_int(const json& block, const std::vector<std::string>& keys)
{
    for (const auto& key : keys)
        if (const auto value = positive_int(field(block, key.c_str())); value > 0)
            return value;
    return 0;
}

std::string json_text(const json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    try {
        auto style = qv::json::compact();
        style.ensure_ascii = false;
        return qv::json::write(value, style);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace qv::bot::app_packages
