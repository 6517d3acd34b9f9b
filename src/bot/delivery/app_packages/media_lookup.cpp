#include "bot/delivery/app_packages/media_lookup.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "bot/delivery/app_packages/package_format.h"
#include "bot/delivery/app_packages/package_tree.h"
#include "storage/bot/content_refs.h"
#include "storage/media/media_db.h"

namespace qv::bot::app_packages {

/// A statement read straight off the connection's raw handle: a build reads some hundred thousand
/// columns, and SQLite::Column shares the statement's handle on every read.
class MediaQuery final
{
public:
    MediaQuery(SQLite::Database& db, const std::string& sql)
        : m_db(db.getHandle())
    {
        const int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            throw SQLite::Exception(m_db, rc);
        }
    }

    ~MediaQuery() { sqlite3_finalize(m_stmt); }

    MediaQuery(const MediaQuery&) = delete;
    MediaQuery& operator=(const MediaQuery&) = delete;

    void bind(int at, std::string_view text)
    {
        check(sqlite3_bind_text(
            m_stmt, at, text.empty() ? "" : text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }

    void bind(int at, std::int64_t value) { check(sqlite3_bind_int64(m_stmt, at, value)); }

    /// True on a row, false when done; throws on an error.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw SQLite::Exception(m_db, rc);
    }

    void reset() noexcept
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    [[nodiscard]] sqlite3_stmt* raw() const { return m_stmt; }

private:
    void check(int rc) const
    {
        if (rc != SQLITE_OK)
            throw SQLite::Exception(m_db, rc);
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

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

json column_value(sqlite3_stmt* query, int at)
{
    switch (sqlite3_column_type(query, at)) {
    case SQLITE_NULL:
        return nullptr;
    case SQLITE_INTEGER:
        return sqlite3_column_int64(query, at);
    case SQLITE_FLOAT:
        return sqlite3_column_double(query, at);
    default: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(query, at));
        return data == nullptr ? std::string() : std::string(data, sqlite3_column_bytes(query, at));
    }
    }
}

std::string text_of(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

/// text_of(column_value(...)) without the intermediate value for the usual text column.
std::string column_text(sqlite3_stmt* query, int at)
{
    switch (sqlite3_column_type(query, at)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return column_value(query, at).dump();
    default: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(query, at));
        return data == nullptr ? std::string() : std::string(data, sqlite3_column_bytes(query, at));
    }
    }
}

/// The column's text compared in place (no copy): for the ranks chosen in code.
std::string_view column_view(sqlite3_stmt* query, int at)
{
    if (sqlite3_column_type(query, at) != SQLITE_TEXT)
        return {};
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(query, at));
    return data == nullptr
               ? std::string_view()
               : std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(query, at)));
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
/// The image filter on the table named t.
constexpr const char* kImageFilterTyped = "type IN ('poster', 'backdrop', 'logo', 'clearlogo', 'clear_logo') "
                                          "AND (t.selected = 1 OR t.selected IS NULL)";
constexpr const char* kImageRank = "CASE type WHEN 'poster' THEN 1 WHEN 'backdrop' THEN 2 ELSE 3 END, id";

// The same ranks in code, where a preload picks or orders rows itself instead of sorting them in SQL.
int file_rank(std::string_view type)
{
    return type == "episode" ? 1 : type == "movie" ? 2 : 9;
}

int metadata_rank(std::string_view provider)
{
    return provider == "tmdb" ? 1 : 9;
}

int image_rank(std::string_view type)
{
    return type == "poster" ? 1 : type == "backdrop" ? 2 : 3;
}

/// The row read from the kItemColumns of a statement, `offset` columns in.
MediaRow row_of(sqlite3_stmt* query, int offset = 0)
{
    MediaRow row;
    const auto id = column_value(query, offset);
    row.id = id.is_number_integer() ? id.get<std::int64_t>() : 0;
    row.type = column_text(query, offset + 1);
    row.title = column_text(query, offset + 2);
    row.original_title = column_text(query, offset + 3);
    row.sort_title = column_text(query, offset + 4);
    row.year = column_value(query, offset + 5);
    row.file_name = column_text(query, offset + 6);
    row.path = column_text(query, offset + 7);
    row.size = column_value(query, offset + 8);
    row.duration = column_value(query, offset + 9);
    row.season_number = column_value(query, offset + 10);
    row.episode_number = column_value(query, offset + 11);
    row.series_key = column_text(query, offset + 12);
    return row;
}

/// The item id of the kItemColumns `offset` columns in, as row_of reads it.
std::int64_t row_id_of(sqlite3_stmt* query, int offset)
{
    return sqlite3_column_type(query, offset) == SQLITE_INTEGER ? sqlite3_column_int64(query, offset) : 0;
}

/// A metadata row (provider, provider_id, overview, tagline, genres_json, people_json, studios_json,
/// rating, release_date, runtime, extra_json) read `offset` columns in.
constexpr const char* kMetadataColumns =
    "provider, provider_id, overview, tagline, genres_json, people_json, studios_json, rating, release_date, "
    "runtime, extra_json";

MediaMetadataRow metadata_row_of(sqlite3_stmt* query, int offset)
{
    MediaMetadataRow row;
    row.provider = column_text(query, offset);
    row.provider_id = column_text(query, offset + 1);
    row.overview = column_text(query, offset + 2);
    row.tagline = column_text(query, offset + 3);
    row.genres_json = column_text(query, offset + 4);
    row.people_json = column_text(query, offset + 5);
    row.studios_json = column_text(query, offset + 6);
    row.rating = column_value(query, offset + 7);
    row.release_date = column_text(query, offset + 8);
    row.runtime = column_value(query, offset + 9);
    row.extra_json = column_text(query, offset + 10);
    return row;
}

constexpr const char* kImageColumns = "type, provider, url_original, remote_url, cache_key";

/// An image known only by a local path is no address: such a row gives nothing.
std::optional<MediaImageRow> image_row_of(sqlite3_stmt* query, int offset)
{
    std::string address;
    for (const int column : {offset + 2, offset + 3}) {
        address = trimmed(column_text(query, column));
        if (!address.empty())
            break;
    }
    address = tmdb_image_url(address);
    if (address.empty())
        return std::nullopt;
    MediaImageRow row;
    row.type = trimmed(column_text(query, offset));
    if (row.type.empty())
        row.type = "poster";
    if (row.type == "clearlogo" || row.type == "clear_logo")
        row.type = "logo";
    row.provider = column_text(query, offset + 1);
    row.address = std::move(address);
    row.cache_key = column_text(query, offset + 4);
    return row;
}

constexpr const char* kExternalColumns = "provider, provider_id, url";

std::optional<MediaExternalRow> external_row_of(sqlite3_stmt* query, int offset)
{
    MediaExternalRow row;
    row.provider = trimmed(column_text(query, offset));
    row.provider_id = trimmed(column_text(query, offset + 1));
    if (row.provider.empty() || row.provider_id.empty())
        return std::nullopt;
    row.url = column_text(query, offset + 2);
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

/// "a, b" as "t.a, t.b".
std::string prefixed(const char* prefix, std::string_view columns)
{
    std::string out;
    std::size_t start = 0;
    while (start < columns.size()) {
        const auto end = std::min(columns.find(',', start), columns.size());
        const auto column = text::trim_ascii(columns.substr(start, end - start));
        if (!out.empty())
            out += ", ";
        out += prefix;
        out += column;
        start = end + 1;
    }
    return out;
}

/// A JSON array of the values, for `json_each(?)`: one bound list per slice, so a
/// kept statement serves every slice.
std::string json_list(const std::vector<std::int64_t>& values)
{
    std::string out = "[";
    for (const auto value : values) {
        if (out.size() > 1)
            out += ',';
        out += std::to_string(value);
    }
    out += ']';
    return out;
}

std::string json_list(const std::vector<std::string_view>& values)
{
    json list = json::array();
    for (const auto value : values)
        list.push_back(std::string(value));
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

enum Slot : std::size_t
{
    kMetadataOne,
    kImagesOne,
    kExternalOne,
    kMetadataSlice,
    kImagesSlice,
    kExternalSlice,
    kFoldersSlice,
    kFolderOne,
    kRefsDirect,
    kRefsThrough,
    kNamesIn,
    kDirectOne,
    kThroughOne,
    kNameOne,
    kSlotCount
};

const std::string& slot_sql(std::size_t slot)
{
    static const auto table = [] {
        const std::string items = std::string("SELECT ") + kItemColumns;
        std::array<std::string, kSlotCount> sql;
        sql[kMetadataOne] = std::string("SELECT ") + kMetadataColumns +
                            " FROM media_metadata WHERE item_id = ? ORDER BY " + kMetadataRank + " LIMIT 1";
        sql[kImagesOne] = std::string("SELECT ") + kImageColumns +
                          " FROM media_images WHERE item_id = ? AND " + kImageFilter + " ORDER BY " +
                          kImageRank;
        sql[kExternalOne] = std::string("SELECT ") + kExternalColumns +
                            " FROM media_external_ids WHERE item_id = ? ORDER BY id";
        // A bound list is the outer loop of a join (CROSS JOIN keeps that order) with one index search per
        // value, not an IN list copied into an ephemeral index first; every list holds distinct values.
        // The slices pick and order their rows in code by the same ranks: no sorter over wide rows.
        const std::string each = " FROM json_each(?) j CROSS JOIN ";
        sql[kMetadataSlice] = std::string("SELECT t.item_id, t.id, ") + prefixed("t.", kMetadataColumns) +
                              each + "media_metadata t ON t.item_id = j.value";
        sql[kImagesSlice] = std::string("SELECT t.item_id, t.id, ") + prefixed("t.", kImageColumns) + each +
                            "media_images t ON t.item_id = j.value AND t." + kImageFilterTyped;
        sql[kExternalSlice] = std::string("SELECT t.item_id, t.id, ") + prefixed("t.", kExternalColumns) +
                              each + "media_external_ids t ON t.item_id = j.value";
        sql[kFoldersSlice] = std::string("SELECT mi.folder_id, ") + kItemColumns + each +
                             "media_items mi ON mi.folder_id = j.value AND mi.type IN " + kFolderKinds +
                             " ORDER BY mi.folder_id, " + kFolderRank;
        sql[kFolderOne] = items + " FROM media_items mi WHERE mi.folder_id = ? AND mi.type IN " +
                          kFolderKinds + " ORDER BY " + kFolderRank;
        sql[kRefsDirect] = "SELECT mi.file_message_id, " + std::string(kItemColumns) +
                           " FROM json_each(?2) j CROSS JOIN media_items mi ON mi.file_channel_id = ?1 AND "
                           "mi.file_message_id = j.value";
        sql[kRefsThrough] = "SELECT p.message_id, " + std::string(kItemColumns) +
                            " FROM json_each(?2) j CROSS JOIN media_item_parts p ON p.channel_id = ?1 AND "
                            "p.message_id = j.value JOIN media_items mi ON mi.id = p.item_id";
        sql[kNamesIn] = "SELECT mi.file_name, " + std::string(kItemColumns) +
                        " FROM json_each(?2) j CROSS JOIN media_items mi ON mi.folder_id = ?1 AND "
                        "mi.file_name = j.value";
        sql[kDirectOne] = items +
                          " FROM media_items mi WHERE mi.file_channel_id = ? AND mi.file_message_id = ? "
                          "ORDER BY " +
                          kFileRank + " LIMIT 1";
        sql[kThroughOne] = items +
                           " FROM media_item_parts p JOIN media_items mi ON mi.id = p.item_id WHERE "
                           "p.channel_id = ? AND p.message_id = ? ORDER BY " +
                           kFileRank + " LIMIT 1";
        sql[kNameOne] = items + " FROM media_items mi WHERE mi.folder_id = ? AND mi.file_name = ? ORDER BY " +
                        kFileRank + " LIMIT 1";
        return sql;
    }();
    return table[slot];
}

/// A kept statement in use: reset and unbound when the use ends, so it holds no read open between uses.
class InUse final
{
public:
    explicit InUse(MediaQuery& query)
        : m_query(query)
    {}

    ~InUse() { m_query.reset(); }

    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

    MediaQuery* operator->() const { return &m_query; }

    [[nodiscard]] sqlite3_stmt* raw() const { return m_query.raw(); }

private:
    MediaQuery& m_query;
};

} // namespace

MediaLookup::MediaLookup()
{
    static_assert(std::tuple_size_v<decltype(m_statements)> == kSlotCount);
    storage::media::MediaDb media;
    auto ready = media.init_media_db();
    if (ready.ok()) {
        auto opened = media.connect_media_db();
        if (opened.ok())
            m_db = std::move(opened).value();
    }
    // The bound lists of a preload become small ephemeral tables: memory, not a temporary file.
    if (m_db) {
        try {
            m_db->exec("PRAGMA temp_store = MEMORY");
        } catch (const std::exception&) {
        }
    }
    if (!m_db)
        logger()->debug("app package: media DB metadata non disponibile");
}

MediaLookup::~MediaLookup()
{
    close();
}

void MediaLookup::close()
{
    for (auto& statement : m_statements)
        statement.reset();
    m_db.reset();
}

MediaQuery& MediaLookup::kept(std::size_t slot)
{
    auto& statement = m_statements.at(slot);
    if (!statement)
        statement = std::make_unique<MediaQuery>(*m_db, slot_sql(slot));
    return *statement;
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
            InUse query(kept(kMetadataOne));
            query->bind(1, id);
            if (query->step())
                item.rows.metadata = metadata_row_of(query.raw(), 0);
        } catch (const std::exception&) {
            logger()->debug("app package: metadata row non letta item={}", text_id);
        }
        try {
            InUse query(kept(kImagesOne));
            query->bind(1, id);
            while (query->step())
                if (auto image = image_row_of(query.raw(), 0))
                    item.rows.images.push_back(std::move(*image));
        } catch (const std::exception&) {
            logger()->debug("app package: immagini non lette item={}", text_id);
        }
        try {
            InUse query(kept(kExternalOne));
            query->bind(1, id);
            while (query->step())
                if (auto external = external_row_of(query.raw(), 0))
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

    // The rows of a slice in the single-row queries' order: by item, then the rank, then the row id.
    struct Ordered
    {
        std::int64_t item = 0;
        int rank = 0;
        std::int64_t id = 0;
        std::size_t at = 0;

        bool operator<(const Ordered& other) const
        {
            return std::tie(item, rank, id) < std::tie(other.item, other.rank, other.id);
        }
    };

    std::vector<Ordered> order;
    std::vector<MediaImageRow> images;
    std::vector<MediaExternalRow> externals;
    for (const auto& slice : chunked_list(ids)) {
        const auto list = json_list(slice);
        try {
            InUse query(kept(kMetadataSlice));
            auto* raw = query.raw();
            query->bind(1, list);
            // The first row of each item by provider rank and row id; only that one is read whole.
            std::unordered_map<std::int64_t, std::pair<int, std::int64_t>> best;
            while (query->step()) {
                const auto item = sqlite3_column_int64(raw, 0);
                const std::pair<int, std::int64_t> rank{metadata_rank(column_view(raw, 2)),
                                                        sqlite3_column_int64(raw, 1)};
                auto [slot, fresh] = best.try_emplace(item, rank);
                if (!fresh && !(rank < slot->second))
                    continue;
                slot->second = rank;
                if (auto* rows = item_at(item))
                    rows->metadata = metadata_row_of(query.raw(), 2);
            }
        } catch (const std::exception&) {
            logger()->debug("app package: preload metadata fallito");
        }
        try {
            InUse query(kept(kImagesSlice));
            auto* raw = query.raw();
            query->bind(1, list);
            order.clear();
            images.clear();
            while (query->step())
                if (auto image = image_row_of(query.raw(), 2)) {
                    order.push_back(Ordered{sqlite3_column_int64(raw, 0),
                                            image_rank(column_view(raw, 2)),
                                            sqlite3_column_int64(raw, 1),
                                            images.size()});
                    images.push_back(std::move(*image));
                }
            std::sort(order.begin(), order.end());
            for (const auto& row : order)
                if (auto* item = item_at(row.item))
                    item->images.push_back(std::move(images[row.at]));
        } catch (const std::exception&) {
            logger()->debug("app package: preload immagini fallito");
        }
        try {
            InUse query(kept(kExternalSlice));
            auto* raw = query.raw();
            query->bind(1, list);
            order.clear();
            externals.clear();
            while (query->step())
                if (auto external = external_row_of(query.raw(), 2)) {
                    order.push_back(Ordered{
                        sqlite3_column_int64(raw, 0), 0, sqlite3_column_int64(raw, 1), externals.size()});
                    externals.push_back(std::move(*external));
                }
            std::sort(order.begin(), order.end());
            for (const auto& row : order)
                if (auto* item = item_at(row.item))
                    item->external_ids.push_back(std::move(externals[row.at]));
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
            InUse query(kept(kFoldersSlice));
            query->bind(1, json_list(std::vector<std::string_view>(slice.begin(), slice.end())));
            std::vector<std::pair<std::string, MediaRow>> rows;
            while (query->step())
                rows.emplace_back(column_text(query.raw(), 0), row_of(query.raw(), 1));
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
    // The keys (sorted) go by their first part, each group's second parts as one bound list. Of the rows a
    // key finds, the first by file rank and item id is taken, unless the key already has one; only that
    // row is read whole.
    auto take_first = [&](RowCache& cache, std::size_t slot, const std::vector<Ref>& keys) {
        std::unordered_map<Ref, std::pair<std::pair<int, std::int64_t>, MediaRow>, RefHash> chosen;
        InUse query(kept(slot));
        auto* raw = query.raw();
        for (std::size_t from = 0; from < keys.size();) {
            std::size_t to = from;
            std::vector<std::string_view> seconds;
            for (; to < keys.size() && keys[to].first == keys[from].first; ++to)
                if (const auto it = cache.find(keys[to]); it == cache.end() || !it->second)
                    seconds.push_back(keys[to].second);
            if (!seconds.empty()) {
                query->bind(1, keys[from].first);
                query->bind(2, json_list(seconds));
                while (query->step()) {
                    const std::pair<int, std::int64_t> rank{file_rank(column_view(raw, 2)),
                                                            row_id_of(query.raw(), 1)};
                    Ref key{keys[from].first, column_text(raw, 0)};
                    const auto it = chosen.find(key);
                    if (it != chosen.end() && !(rank < it->second.first))
                        continue;
                    auto row = row_of(query.raw(), 1);
                    if (it != chosen.end())
                        it->second = {rank, std::move(row)};
                    else
                        chosen.emplace(std::move(key), std::pair{rank, std::move(row)});
                }
                sqlite3_reset(raw);
            }
            from = to;
        }
        for (auto& [key, pick] : chosen) {
            auto& slot_row = cache[key];
            if (!slot_row) {
                slot_row = keep_row(std::move(pick.second));
                found.push_back(*slot_row);
            }
        }
    };
    if (!refs.empty()) {
        try {
            take_first(m_file_ref_cache, kRefsDirect, refs);
            take_first(m_file_ref_cache, kRefsThrough, refs);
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
            take_first(m_file_name_cache, kNamesIn, names);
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
        InUse query(kept(kFolderOne));
        query->bind(1, folder_id);
        while (query->step())
            rows.push_back(row_of(query.raw()));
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
        MediaQuery query(*m_db,
                         std::string("SELECT ") + kItemColumns +
                             " FROM media_items mi WHERE lower(trim(mi.type)) IN (" +
                             placeholders(types.size()) + ") AND mi.title = ? COLLATE NOCASE" +
                             (year > 0 ? " AND mi.year = ?" : "") + " ORDER BY " + kTitleRank + " LIMIT 1");
        int at = 1;
        for (const auto& type : types)
            query.bind(at++, std::string_view(type));
        query.bind(at++, std::string_view(title));
        if (year > 0)
            query.bind(at, std::int64_t{year});
        if (query.step())
            return payload(row_of(query.raw()));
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
            {
                InUse direct(kept(kDirectOne));
                direct->bind(1, channel);
                direct->bind(2, message);
                if (direct->step())
                    return payload(row_of(direct.raw()));
            }
            InUse through(kept(kThroughOne));
            through->bind(1, channel);
            through->bind(2, message);
            if (through->step())
                return payload(row_of(through.raw()));
        } catch (const std::exception&) {
            logger()->debug("app package: lookup file metadata fallito ref={}:{}", channel, message);
        }
    }
    if (folder_id.empty() || file_name.empty())
        return json::object();
    if (const auto it = m_file_name_cache.find({folder_id, file_name}); it != m_file_name_cache.end())
        return it->second ? payload_of(*it->second) : json::object();
    try {
        InUse query(kept(kNameOne));
        query->bind(1, folder_id);
        query->bind(2, file_name);
        if (query->step())
            return payload(row_of(query.raw()));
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
