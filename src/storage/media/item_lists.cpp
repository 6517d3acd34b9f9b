/*
 * Answers the media item queries by building SQL, binding ids and paging values, and turning the
 * result rows into JSON objects inside a callback given to on_media_db. The inspector listing and
 * its counts share one subquery, inspected_items(), which joins the items with a grouped summary
 * of their images, metadata and manual tasks; the filter tables and count tables hold conditions
 * written against that subquery's column names, so renaming a column there means changing them
 * too. The single-item reads first look up the item and return nothing when it is absent, then
 * gather its related rows over the same connection. The skip-intro lookup is shared by the detail
 * and the standalone call, so both give the same result.
 */
#include "storage/media/item_lists.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "storage/media/media_call.h"
#include "storage/media/media_rows.h"
#include "storage/sqlite/reader_cache.h"
#include "storage/sqlite/row_json.h"

namespace qv::storage::media {

namespace {

using nlohmann::ordered_json;

// Runs a query whose only parameter is the item id in position 1 and collects its rows. q refers
// into q_use, so q_use has to stay in scope until the rows have been read.
Rows rows_of_item(sqlite::Database& db, const char* sql, std::int64_t item_id)
{
    auto q_use = qv::storage::sqlite::kept_statement(db, sql);
    auto& q = *q_use;
    q.bind(1, item_id);
    return all_rows(q);
}

// Takes the rows by value so that each object can be moved into the array instead of copied.
ordered_json array_of(Rows rows)
{
    // Starting from an explicit array makes an item without rows give [] here; a
    // default-constructed value would stay null.
    ordered_json list = ordered_json::array();
    for (auto& row : rows)
        list.push_back(std::move(row));
    return list;
}

// An image that shows something: a local file, an original address or a copy in the file manager.
constexpr const char* kShown =
    "(COALESCE(local_path, '') <> '' OR COALESCE(url_original, '') <> '' "
    "OR COALESCE(filemanager_message_id, '') <> '')";

/// Per item: whether it has image rows at all, its own poster and backdrop, and the paths the inspector
/// shows. One pass over the images, grouped.
const std::string& image_summary()
{
    // The text is built once, on first use. MAX over a 1/0 CASE answers "does any row qualify",
    // and a null `selected` counts as selected. MIN skips nulls and takes the smallest text, not
    // the oldest row: posters at /b.jpg and /a.jpg give /a.jpg. poster_local_path also accepts
    // unselected images, while poster_source and backdrop_source demand a selected one and fall
    // back to the URL for a row without a local path.
    static const std::string sql =
        std::string("SELECT item_id, COUNT(*) AS image_rows, "
                    "MAX(CASE WHEN type IN ('poster', 'cover', 'thumb') AND COALESCE(selected, 1) = 1 AND ") +
        kShown +
        " THEN 1 ELSE 0 END) AS own_poster, "
        "MAX(CASE WHEN type = 'backdrop' AND COALESCE(selected, 1) = 1 AND " +
        kShown +
        " THEN 1 ELSE 0 END) AS own_backdrop, "
        "MIN(CASE WHEN type IN ('poster', 'cover', 'thumb') AND COALESCE(local_path, '') <> '' "
        "THEN local_path END) AS poster_local_path, "
        "MIN(CASE WHEN type IN ('poster', 'cover', 'thumb') AND COALESCE(selected, 1) = 1 "
        "THEN COALESCE(NULLIF(local_path, ''), NULLIF(url_original, '')) END) AS poster_source, "
        "MIN(CASE WHEN type = 'backdrop' AND COALESCE(selected, 1) = 1 "
        "THEN COALESCE(NULLIF(local_path, ''), NULLIF(url_original, '')) END) AS backdrop_source "
        "FROM media_images WHERE item_id IS NOT NULL GROUP BY item_id";
    return sql;
}

/// The inspected items of :lib (0: all) with their computed columns; `own_*` say what the item has
/// itself, without the track and music rules.
const std::string& inspected_items()
{
    // meta, img and task are each grouped by item, so the left joins never multiply an item's row
    // and sums over this query count items. A track takes has_poster from its parent as soon as
    // the parent has any image row: with a parent that has just a backdrop, has_poster is 0 even
    // if the track has its own poster. The path columns are looser and fall back to the track's
    // own image when the parent gives none. Music types get has_backdrop 1, so they are not
    // reported as lacking one.
    static const std::string sql =
        "WITH img AS (" + image_summary() +
        "), "
        "meta AS (SELECT item_id, COUNT(*) AS n FROM media_metadata GROUP BY item_id), "
        "task AS (SELECT item_id, 1 AS manual FROM media_pending_tasks WHERE task_type = 'manual_identify' "
        "AND status IN ('queued', 'failed', 'running', 'paused') AND item_id IS NOT NULL GROUP BY item_id) "
        "SELECT i.*, "
        "CASE WHEN COALESCE(meta.n, 0) > 0 THEN 1 ELSE 0 END AS has_metadata, "
        "CASE WHEN i.type = 'track' AND COALESCE(pimg.image_rows, 0) > 0 THEN COALESCE(pimg.own_poster, 0) "
        "ELSE COALESCE(img.own_poster, 0) END AS has_poster, "
        "CASE WHEN i.type IN ('album', 'artist', 'track', 'music', 'audio') THEN 1 "
        "ELSE COALESCE(img.own_backdrop, 0) END AS has_backdrop, "
        "COALESCE(task.manual, 0) AS manual_task, "
        "COALESCE(NULLIF(i.sort_title, ''), NULLIF(i.title, ''), NULLIF(i.file_name, ''), '') AS inspect_sort, "
        "COALESCE(CASE WHEN i.type = 'track' THEN pimg.poster_local_path END, img.poster_local_path, '') "
        "AS poster_local_path, "
        "COALESCE(CASE WHEN i.type = 'track' THEN pimg.poster_source END, img.poster_source, '') "
        "AS poster_source, "
        "COALESCE(img.backdrop_source, '') AS backdrop_source, "
        "COALESCE(img.own_poster, 0) AS own_poster, COALESCE(img.own_backdrop, 0) AS own_backdrop "
        "FROM media_items i "
        "LEFT JOIN meta ON meta.item_id = i.id "
        "LEFT JOIN img ON img.item_id = i.id "
        "LEFT JOIN img pimg ON pimg.item_id = i.parent_id "
        "LEFT JOIN task ON task.item_id = i.id "
        "WHERE (:lib = 0 OR i.library_id = :lib)";
    return sql;
}

// Pairs a filter word with the SQL text it stands for. The text is joined to others with AND, so a
// condition with a top-level OR must carry its own parentheses; otherwise the OR would let rows
// past the other filter.
struct Filter
{
    std::string_view word;
    const char* condition;
};

// The words may overlap: "titles" covers what "movies" and "series" select together.
constexpr Filter kMediaFilters[] = {
    {"movies", "type IN ('movie', 'video')"},
    {"series", "type = 'series'"},
    {"seasons", "type = 'season'"},
    {"episodes", "type = 'episode'"},
    {"titles", "type IN ('movie', 'video', 'series')"},
    {"music", "type IN ('music', 'audio', 'artist', 'album', 'track')"},
};

// These test the computed has_* columns, so the track and music rules apply: an album can appear
// under missing_poster but not under missing_backdrop. An episode's thumbnail is judged by its
// backdrop image.
constexpr Filter kStatusFilters[] = {
    {"not_scraped", "has_metadata = 0"},
    {"missing_poster", "has_poster = 0"},
    {"missing_backdrop", "has_backdrop = 0"},
    {"missing_art", "(has_poster = 0 OR has_backdrop = 0)"},
    {"missing_title_poster", "type IN ('movie', 'video', 'series') AND has_poster = 0"},
    {"missing_title_backdrop", "type IN ('movie', 'video', 'series') AND has_backdrop = 0"},
    {"missing_title_art", "type IN ('movie', 'video', 'series') AND (has_poster = 0 OR has_backdrop = 0)"},
    {"missing_season_poster", "type = 'season' AND has_poster = 0"},
    {"missing_episode_thumb", "type = 'episode' AND has_backdrop = 0"},
    {"incomplete", "(has_metadata = 0 OR has_poster = 0 OR has_backdrop = 0)"},
    {"manual_queue", "manual_task = 1"},
};

/// The condition of a filter word; "1" (every row) for a word not in the table.
template <std::size_t N> const char* condition_of(const Filter (&table)[N], std::string_view word)
{
    for (const auto& filter : table)
        if (filter.word == word)
            return filter.condition;
    // A true condition rather than empty text keeps "WHERE x AND y" valid SQL. The default word
    // "all" ends up here too.
    return "1";
}

// The columns of one inspection row: the item's own followed by the computed ones, without own_*.
std::string inspection_columns(sqlite::Database& db)
{
    // Selecting * from the subquery would also return own_poster and own_backdrop, so the columns
    // are named one by one. The table's columns are read on each call, which lets a column added
    // to media_items show up without a change here. With columns id and type the list starts "id",
    // "type", has_metadata.
    std::string columns;
    SQLite::Statement q(db, "SELECT name FROM pragma_table_info('media_items') ORDER BY cid");
    while (q.executeStep())
        columns += (columns.empty() ? "\"" : ", \"") + q.getColumn(0).getString() + "\"";
    for (const char* computed : {"has_metadata",
                                 "has_poster",
                                 "has_backdrop",
                                 "manual_task",
                                 "inspect_sort",
                                 "poster_local_path",
                                 "poster_source",
                                 "backdrop_source"})
        columns += std::string(", ") + computed;
    return columns;
}

// An entry's position ties its condition to its result column, and its first text becomes the key
// in the JSON. The declared size must match the entries: a larger one would leave null pointers
// that inspection_stats would append to its SQL. The own_* tests give the same answer as has_*
// here, because their conditions name only types outside the track and music rules.
constexpr std::array<std::pair<const char*, const char*>, 14> kStatCounts = {{
    {"total", "1"},
    {"movies_unmatched", "type IN ('movie', 'video') AND has_metadata = 0"},
    {"series_unmatched", "type = 'series' AND has_metadata = 0"},
    {"missing_poster", "has_poster = 0"},
    {"missing_backdrop", "has_backdrop = 0"},
    {"title_items", "type IN ('movie', 'video', 'series')"},
    {"titles_missing_poster", "type IN ('movie', 'video', 'series') AND own_poster = 0"},
    {"titles_missing_backdrop", "type IN ('movie', 'video', 'series') AND own_backdrop = 0"},
    {"series_missing_poster", "type = 'series' AND own_poster = 0"},
    {"series_missing_backdrop", "type = 'series' AND own_backdrop = 0"},
    {"seasons_missing_poster", "type = 'season' AND own_poster = 0"},
    {"episodes_missing_thumbnail", "type = 'episode' AND own_backdrop = 0"},
    {"metadata_missing", "has_metadata = 0"},
    {"images_missing", "(has_poster = 0 OR has_backdrop = 0)"},
}};

/// Only a range a person approved or the radar measured reaches a player: a rejected, failed or
/// unreadable episode and a mock estimate give none.
std::optional<ordered_json> skip_intro_on(sqlite::Database& db, std::int64_t item_id)
{
    // Status outranks recency, so an older approved range wins over a detected one updated today.
    // COALESCE on method keeps rows with a null method, since NULL <> 'mock' is not true in SQL
    // and would drop them. ?1 is bound once and serves both id columns.
    auto q_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT * FROM skip_intro_results WHERE is_primary = 1 AND (episode_id = ?1 OR "
        "media_id = ?1) AND status IN ('approved', 'detected', 'low_confidence') "
        "AND COALESCE(method, '') <> 'mock' ORDER BY CASE status WHEN 'approved' THEN 0 "
        "WHEN 'detected' THEN 1 WHEN 'low_confidence' THEN 2 ELSE 3 END, updated_at DESC, id DESC LIMIT 1");
    auto& q = *q_use;
    q.bind(1, item_id);
    if (!q.executeStep())
        return std::nullopt;
    return sqlite::row_ordered_json(q);
}

} // namespace

Result<Rows> list_items(const MediaDb& media, std::int64_t library_id, std::int64_t limit, std::int64_t offset)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        // Both texts take three parameters in the same order, so the binds below serve either one.
        // Without a library the first becomes "0 = 0", which is true for each row. Ending the
        // order with id keeps ties in a fixed place, so pages do not shuffle between calls.
        SQLite::Statement q(db,
                            library_id != 0 ? "SELECT * FROM media_items WHERE library_id = ? "
                                              "ORDER BY sort_title, title, id LIMIT ? OFFSET ?"
                                            : "SELECT * FROM media_items WHERE ? = 0 "
                                              "ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?");
        q.bind(1, library_id);
        q.bind(2, page_limit(limit));
        q.bind(3, page_offset(offset));
        return all_rows(q);
    });
}

Result<Rows>
list_items_with_posters(const MediaDb& media, std::int64_t library_id, std::int64_t limit, std::int64_t offset)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        // The subquery picks one image per item, and being selected ranks above the type: a
        // selected thumb is preferred to an unselected poster. Titles are compared with NOCASE, so
        // "alpha" comes before "Beta", whereas the binary order of list_items puts "Beta" first;
        // positions in the two listings need not match. ORDER BY gets its updated_at part only
        // when no library is given.
        const std::string sql =
            std::string("SELECT i.*, (SELECT m.local_path FROM media_images m WHERE m.item_id = i.id "
                        "AND m.type IN ('poster', 'cover', 'thumb') AND COALESCE(m.local_path, '') <> '' "
                        "ORDER BY CASE WHEN COALESCE(m.selected, 1) = 1 THEN 0 ELSE 1 END, "
                        "CASE m.type WHEN 'poster' THEN 0 WHEN 'cover' THEN 1 ELSE 2 END, m.id LIMIT 1) "
                        "AS poster_local_path FROM media_items i WHERE (?1 = 0 OR i.library_id = ?1) ORDER BY ") +
            (library_id != 0 ? "" : "i.updated_at DESC, ") +
            "i.sort_title COLLATE NOCASE, i.title COLLATE NOCASE, i.id LIMIT ?2 OFFSET ?3";
        SQLite::Statement q(db, sql);
        q.bind(1, library_id);
        q.bind(2, page_limit(limit));
        q.bind(3, page_offset(offset));
        return all_rows(q);
    });
}

// Wrapping the item query as a subquery lets the filters and the order use the computed columns by
// name. A limit of 0 or less gives one row, and 80000 is cut to 50000.
Result<Rows> list_items_for_inspection(const MediaDb& media, const InspectionQuery& query)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        // Filter words choose among the program's own conditions; no text of the caller reaches the SQL.
        const std::string sql = "SELECT " + inspection_columns(db) + " FROM (" + inspected_items() +
                                ") WHERE " + condition_of(kMediaFilters, query.media_filter) + " AND " +
                                condition_of(kStatusFilters, query.status_filter) +
                                " ORDER BY has_metadata, CASE WHEN has_poster = 0 OR has_backdrop = 0 THEN 0 "
                                "ELSE 1 END, inspect_sort COLLATE NOCASE, title COLLATE NOCASE, id "
                                "LIMIT :limit OFFSET :offset";
        SQLite::Statement q(db, sql);
        // The name occurs twice in the subquery, and this one bind fills both places.
        q.bind(":lib", query.library_id);
        // The flat inspector loads up to kMaxInspectionRows in one go; the page limit of the lists is lower.
        q.bind(":limit", std::clamp<std::int64_t>(query.limit, 1, kMaxInspectionRows));
        q.bind(":offset", page_offset(query.offset));
        return all_rows(q);
    });
}

// Gets its item counts from a single pass, one conditional sum per kStatCounts entry. SUM over no
// rows is null, so COALESCE turns the counts of an empty library into 0.
Result<ordered_json> inspection_stats(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < kStatCounts.size(); ++i)
            sql += std::string(i == 0 ? "" : ", ") + "COALESCE(SUM(CASE WHEN " + kStatCounts[i].second +
                   " THEN 1 ELSE 0 END), 0)";
        sql += " FROM (" + inspected_items() + ")";
        SQLite::Statement q(db, sql);
        q.bind(":lib", library_id);
        ordered_json stats = ordered_json::object();
        // An aggregate without GROUP BY yields exactly one row, even over no items, so the result
        // of the step needs no check.
        q.executeStep();
        // Column i holds the count of entry i because the SELECT list was built in the same order.
        for (std::size_t i = 0; i < kStatCounts.size(); ++i)
            stats[kStatCounts[i].first] = q.getColumn(static_cast<int>(i)).getInt64();
        // Counts tasks, not items: an item with two failed tasks of these types adds 2. This is
        // why it is a separate query and not another conditional sum over the items.
        SQLite::Statement errors(db,
                                 "SELECT COUNT(*) FROM media_pending_tasks WHERE status = 'failed' AND task_type "
                                 "IN ('manual_identify', 'sync_image', 'scrape_metadata') "
                                 "AND (?1 = 0 OR library_id = ?1)");
        errors.bind(1, library_id);
        errors.executeStep();
        stats["scraping_errors"] = errors.getColumn(0).getInt64();
        return stats;
    });
}

Result<std::optional<DeliveryPackage>> read_media_item_delivery_package(const MediaDb& media,
                                                                        std::int64_t item_id)
{
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<DeliveryPackage> {
        // NULLIF turns '' into null so that COALESCE moves on to the next source: an item key of
        // '' with a library key of k1 gives k1. The username is tried on the item, then the
        // library, then the bot row of the effective key. The inner join means an item whose
        // library row is gone gives no package.
        auto q_use = qv::storage::sqlite::kept_statement(
            db,
            "SELECT i.*, l.name AS library_name, l.type AS library_type, COALESCE(l.enabled, 1) AS "
            "library_enabled, l.responsible_bot_key AS library_bot_key, "
            "COALESCE(NULLIF(i.responsible_bot_key, ''), l.responsible_bot_key, '') AS effective_bot_key, "
            "COALESCE(NULLIF(i.responsible_bot_username, ''), NULLIF(l.responsible_bot_username, ''), "
            "NULLIF((SELECT b.username FROM media_library_bots b WHERE b.bot_key = "
            "COALESCE(NULLIF(i.responsible_bot_key, ''), l.responsible_bot_key)), ''), '') "
            "AS effective_bot_username "
            "FROM media_items i JOIN media_libraries l ON l.id = i.library_id WHERE i.id = ?");
        auto& q = *q_use;
        q.bind(1, item_id);
        if (!q.executeStep())
            return std::nullopt;
        DeliveryPackage package;
        package.item = sqlite::row_ordered_json(q);
        package.parts =
            rows_of_item(db, "SELECT * FROM media_item_parts WHERE item_id = ? ORDER BY part_index, id", item_id);
        // The string check comes first because get_ref throws when the value has another type. An
        // empty key means no bot is looked up.
        const auto& key = package.item["effective_bot_key"];
        if (key.is_string() && !key.get_ref<const std::string&>().empty()) {
            auto bot_use =
                qv::storage::sqlite::kept_statement(db, "SELECT * FROM media_library_bots WHERE bot_key = ?");
            auto& bot = *bot_use;
            bot.bind(1, key.get<std::string>());
            // A key without a matching bot row leaves package.bot unset while the item still
            // carries the key, so a caller has to handle that combination.
            if (bot.executeStep())
                package.bot = sqlite::row_ordered_json(bot);
        }
        return package;
    });
}

Result<std::optional<ordered_json>> get_skip_intro_for_item(const MediaDb& media, std::int64_t item_id)
{
    return on_media_db(media, [&](sqlite::Database& db) { return skip_intro_on(db, item_id); });
}

Result<std::optional<ordered_json>> get_media_item_detail(const MediaDb& media, std::int64_t item_id)
{
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<ordered_json> {
        // The item is looked up before anything else, so an unknown id returns nothing instead of
        // a detail made of empty lists.
        auto item_use = qv::storage::sqlite::kept_statement(db, "SELECT * FROM media_items WHERE id = ?");
        auto& item = *item_use;
        item.bind(1, item_id);
        if (!item.executeStep())
            return std::nullopt;
        ordered_json detail;
        detail["item"] = sqlite::row_ordered_json(item);
        detail["metadata"] =
            array_of(rows_of_item(db, "SELECT * FROM media_metadata WHERE item_id = ? ORDER BY id", item_id));
        detail["images"] =
            array_of(rows_of_item(db, "SELECT * FROM media_images WHERE item_id = ? ORDER BY id", item_id));
        // A person linked in two roles appears twice, once per link row. A missing sort_order is
        // treated as 999999, which places those people after the ones with ordinary numbers, and
        // name and id settle ties.
        detail["people"] = array_of(rows_of_item(
            db,
            "SELECT p.*, ip.role_type, ip.role_name, ip.sort_order FROM media_item_people ip "
            "JOIN media_people p ON p.id = ip.person_id WHERE ip.item_id = ? "
            "ORDER BY COALESCE(ip.sort_order, 999999), p.name, p.id",
            item_id));
        detail["external_ids"] =
            array_of(rows_of_item(db, "SELECT * FROM media_external_ids WHERE item_id = ? ORDER BY id", item_id));
        detail["watch_state"] =
            array_of(rows_of_item(db, "SELECT * FROM media_watch_state WHERE item_id = ? ORDER BY id", item_id));
        detail["playback"] = array_of(
            rows_of_item(db, "SELECT * FROM media_playback_progress WHERE item_id = ? ORDER BY id", item_id));
        const auto skip = skip_intro_on(db, item_id);
        // A default-constructed value is JSON null, so the key is present even when the item has
        // no usable range.
        detail["skip_intro"] = skip ? *skip : ordered_json();
        return detail;
    });
}

} // namespace qv::storage::media
