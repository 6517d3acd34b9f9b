/*
 * Reads and edits a media library in SQLite and returns its items as JSON records ready for
 * display. A catalogue request becomes an id query; the ids then go through one loader that joins
 * metadata, image flags and failed tasks and adds derived display keys, and the detail, series,
 * season and episode calls reuse that loader. Series and season views also group several files of
 * one episode into a single logical episode. Catalogue pages and statistics are cached under one
 * mutex until clear_cache, while the other reads go to the database. SQL and JSON exceptions
 * inside the guarded blocks come back as error results.
 */
#include "media/inspector/inspector_repository.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/text/unicode.h"
#include "media/inspector/detail/record_fields.h"
#include "storage/media/items.h"
#include "storage/media/libraries.h"
#include "storage/media/media_rows.h"
#include "storage/sqlite/like_pattern.h"

namespace qv::media::inspector {

namespace {

namespace sm = storage::media;
using detail::field;
using storage::media::all_rows;

std::string text_at(const Record& row, std::string_view key)
{
    return detail::field_text(row, key);
}

bool set_value(const Record& value)
{
    return detail::is_set(value);
}

// Writes the ids as a JSON array, so {3, 7} gives "[3,7]" and an empty list gives "[]". The text
// is bound to json_each(?), which lets one fixed statement with a single placeholder serve a list
// of any length.
std::string ids_json(const std::vector<std::int64_t>& ids)
{
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]";
}

// Turns exceptions into error results at the edge of the database code. SQLiteCpp and the JSON
// library both throw types derived from std::exception, so a failed statement or a wrong value
// type ends up in to_error. An object that is not a std::exception still passes through.
template <class Fn> auto guarded(Fn&& fn) -> Result<std::invoke_result_t<Fn&>>
{
    try {
        // A function without a value needs its own branch, because there is nothing to return into
        // the Result; success is then stated by ok_result().
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
            fn();
            return ok_result();
        } else {
            return fn();
        }
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

// ---- SQL pieces shared by the queries (media_items as `item`)

constexpr const char* kHasMetadata = "EXISTS (SELECT 1 FROM media_metadata AS m WHERE m.item_id = item.id)";
// An item has a file through its own file_message_id or through at least one row in
// media_item_parts, so a multipart item with an empty id still passes. The outer parentheses keep
// the OR together when callers put AND or NOT in front. The fragment relies on media_items being
// aliased as item.
constexpr const char* kHasFile = "(COALESCE(item.file_message_id, '') <> '' OR EXISTS (SELECT 1 FROM "
                                 "media_item_parts AS p WHERE p.item_id = item.id))";
// COALESCE moves on to the next column for NULL, not for an empty string. NOCASE folds the ASCII
// letters, so accented capitals and small letters still sort apart.
constexpr const char* kTitleKey = "COALESCE(item.sort_title, item.title, item.file_name, '') COLLATE NOCASE";
// A template for tmdb_provider, which puts a table alias in place of %s. It accepts two exact
// provider names in any case, whereas other queries here use LIKE 'tmdb%' and so match a wider
// set.
constexpr const char* kTmdbProvider = "lower(%s.provider) IN ('tmdb', 'tmdb-series')";

/// A selected episode image of type backdrop, thumb or still with a local path, original or remote URL.
constexpr const char* kHasThumb = "EXISTS (SELECT 1 FROM media_images AS img WHERE img.item_id = item.id AND "
                                  "img.selected = 1 AND img.type IN "
                                  "('backdrop', 'thumb', 'still') AND (COALESCE(img.local_path, '') <> '' OR "
                                  "COALESCE(img.url_original, '') <> "
                                  "'' OR COALESCE(img.remote_url, '') <> ''))";

/// The text key of a logical episode inside one season.
constexpr const char* kEpisodeKey =
    "CASE WHEN COALESCE(item.episode_number, 0) > 0 THEN CAST(item.episode_number AS TEXT) ELSE "
    "'unnumbered:' || "
    "COALESCE(NULLIF(item.hash, ''), NULLIF(item.file_name, ''), CAST(item.id AS TEXT)) END";

// Replaces the two characters of "%s" with the alias: "te" gives "lower(te.provider) IN (...)".
// The alias becomes SQL text and is not bound, so it has to be a fixed name from the code, as it
// is at the present calls.
std::string tmdb_provider(const char* alias)
{
    std::string out = kTmdbProvider;
    out.replace(out.find("%s"), 2, alias);
    return out;
}

/// The items with their library, preferred metadata row, TMDB id, has_metadata and file_status.
const std::string& items_sql()
{
    // Built on the first call and shared afterwards. The joined metadata row is chosen by
    // provider: 'tmdb', then other names starting with tmdb, then 'manual', then the rest, with
    // the highest id breaking ties. tmdb_id looks at the newest matching external id first and
    // falls back to a metadata row when that one is blank. An item needs a library row to appear,
    // while the LEFT JOIN keeps items without metadata.
    static const std::string sql =
        std::string(
            "SELECT item.*, lib.name AS library_name, lib.type AS library_type, meta.id AS metadata_id, "
            "meta.provider AS metadata_provider, meta.provider_id AS metadata_provider_id, "
            "meta.overview AS metadata_overview, meta.tagline AS tagline, meta.genres_json AS genres_json, "
            "meta.people_json AS people_json, meta.studios_json AS studios_json, meta.rating AS rating, "
            "meta.release_date AS release_date, meta.runtime AS runtime, "
            "meta.extra_json AS metadata_extra_json, COALESCE((SELECT CASE WHEN TRIM(COALESCE(e.provider_id, "
            "'')) <> '' THEN e.provider_id END FROM media_external_ids AS e WHERE e.item_id = item.id AND ") +
        tmdb_provider("e") +
        " ORDER BY e.id DESC LIMIT 1), (SELECT t.provider_id FROM media_metadata AS t WHERE t.item_id = "
        "item.id "
        "AND " +
        tmdb_provider("t") +
        " AND TRIM(COALESCE(t.provider_id, '')) <> '' ORDER BY CASE WHEN t.provider = 'tmdb' THEN 0 ELSE 1 "
        "END, "
        "t.id DESC LIMIT 1)) AS tmdb_id, CASE WHEN meta.id IS NULL THEN 0 ELSE 1 END AS has_metadata, "
        "CASE WHEN item.type IN ('series', 'season', 'album', 'artist', 'music', 'audio') OR " +
        kHasFile +
        " THEN 'ok' ELSE 'warning' END AS file_status FROM json_each(?) AS wanted "
        "JOIN media_items AS item ON item.id = wanted.value "
        "JOIN media_libraries AS lib ON lib.id = item.library_id "
        "LEFT JOIN media_metadata AS meta ON meta.id = (SELECT pm.id FROM media_metadata AS pm WHERE "
        "pm.item_id = "
        "item.id ORDER BY CASE WHEN pm.provider = 'tmdb' THEN 0 WHEN lower(pm.provider) LIKE 'tmdb%' THEN 1 "
        "WHEN "
        "pm.provider = 'manual' THEN 2 ELSE 3 END, pm.id DESC LIMIT 1)";
    return sql;
}

// One row per item that has images, so an item without them is absent from the result. The flags
// also accept a filemanager_message_id, but the source columns hold just a path or URL; has_poster
// can therefore be 1 while poster_source is empty. A source is NULL when no selected image has a
// fitting type.
constexpr const char* kImageFlagsSql =
    "SELECT item_id, "
    "MAX(CASE WHEN type IN ('poster', 'cover', 'thumb') AND selected = 1 AND (COALESCE(local_path, '') <> '' "
    "OR "
    "COALESCE(url_original, '') <> '' OR COALESCE(remote_url, '') <> '' OR COALESCE(filemanager_message_id, "
    "'') <> "
    "'') THEN 1 ELSE 0 END) AS has_poster, "
    "MAX(CASE WHEN type = 'backdrop' AND selected = 1 AND (COALESCE(local_path, '') <> '' OR "
    "COALESCE(url_original, "
    "'') <> '' OR COALESCE(remote_url, '') <> '' OR COALESCE(filemanager_message_id, '') <> '') THEN 1 ELSE "
    "0 END) "
    "AS has_backdrop, "
    "MIN(CASE WHEN selected = 1 AND type IN ('poster', 'cover') THEN COALESCE(NULLIF(local_path, ''), "
    "NULLIF(url_original, ''), NULLIF(remote_url, ''), '') END) AS poster_source, "
    "MIN(CASE WHEN selected = 1 AND type = 'backdrop' THEN COALESCE(NULLIF(local_path, ''), "
    "NULLIF(url_original, "
    "''), NULLIF(remote_url, ''), '') END) AS backdrop_source, "
    "MIN(CASE WHEN selected = 1 AND type IN ('thumb', 'still', 'backdrop') THEN COALESCE(NULLIF(local_path, "
    "''), "
    "NULLIF(url_original, ''), NULLIF(remote_url, ''), '') END) AS thumb_source "
    "FROM media_images WHERE item_id IN (SELECT value FROM json_each(?)) GROUP BY item_id";

// Items without failed tasks give no row here, so the reader has to supply the zero itself.
constexpr const char* kFailedTasksSql = "SELECT item_id, COUNT(*) FROM media_pending_tasks WHERE status = "
                                        "'failed' AND item_id IN (SELECT value FROM "
                                        "json_each(?)) GROUP BY item_id";

/// The statement's rows as records, their columns appended in order without a look-up each: a page's item
/// rows have some eighty columns. `more` appends the row's further keys the same way.
template <class More> Records item_rows(SQLite::Statement& q, More&& more)
{
    using Members = std::vector<std::pair<const std::string, Record>>;
    // Column names are fetched once for the statement and reused for each row, instead of being
    // asked for again per cell.
    std::vector<std::string> names;
    for (int i = 0; i < q.getColumnCount(); ++i)
        names.emplace_back(q.getColumnName(i));
    Records rows;
    while (q.executeStep()) {
        Record row = Record::object();
        // Record's object type is an ordered map built on a vector of pairs, and the cast reaches
        // that vector. emplace_back then skips the search for an existing key, so the names
        // appended here and by `more` must differ from one another; a duplicate would sit in the
        // row twice.
        auto& members = static_cast<Members&>(row.get_ref<Record::object_t&>());
        // The 40 spare places leave room for the keys that items_by_ids, decorate_media_row and
        // the child counts add later, so the vector need not grow again for them.
        members.reserve(names.size() + 40);
        for (int i = 0; i < q.getColumnCount(); ++i) {
            const SQLite::Column column = q.getColumn(i);
            const auto& name = names[static_cast<std::size_t>(i)];
            // NULL is stored as a JSON null and not left out, so the key exists in each row and
            // positions in the vector match the column indexes. The callback in items_by_ids
            // depends on that when it reads the id by position.
            if (column.isNull())
                members.emplace_back(name, nullptr);
            else if (column.isInteger())
                members.emplace_back(name, column.getInt64());
            else if (column.isFloat())
                members.emplace_back(name, column.getDouble());
            else
                members.emplace_back(name, column.getString());
        }
        // Runs after the row's columns are in place, so the callback can read them as well as
        // append.
        more(members);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Nulls and blank strings are dropped, and a value that is not a string is kept as its JSON text,
// so ["Drama", null, "  ", 5] gives "Drama" and "5". Trimming serves the test alone: an accepted
// entry keeps its outer spaces.
std::vector<std::string> text_entries(const Record& list)
{
    std::vector<std::string> out;
    for (const auto& entry : list) {
        if (entry.is_null())
            continue;
        std::string text = entry.is_string() ? entry.get<std::string>() : entry.dump();
        if (!std::string(text::trim_unicode(text)).empty())
            out.push_back(text);
    }
    return out;
}

/// The keys of the decorated item row that no query gives.
void decorate_media_row(Record& row)
{
    // Stored JSON may be valid and still be an array or a number. Such a value is replaced by an
    // empty object so that the look-up of original_title below works on an object.
    auto extra = safe_json(field(row, "metadata_extra_json"), Record::object());
    if (!extra.is_object())
        extra = Record::object();
    Record genres = Record::array(), studios = Record::array(), people = Record::array();
    for (auto& text : text_entries(list_from_json(field(row, "genres_json"))))
        genres.push_back(std::move(text));
    for (auto& text : text_entries(list_from_json(field(row, "studios_json"))))
        studios.push_back(std::move(text));
    // Entries of people_json that are not objects are left out, so readers of "people" can look up
    // keys in each entry.
    for (const auto& entry : list_from_json(field(row, "people_json")))
        if (entry.is_object())
            people.push_back(entry);
    // The item's own original title wins, and the one in the metadata's extra JSON is used when
    // the first is blank. This has to happen before the table below, which moves extra away.
    std::string original = std::string(text::trim_unicode(text_at(row, "original_title")));
    if (original.empty())
        original = std::string(text::trim_unicode(text_at(extra, "original_title")));
    const auto& year = field(row, "year");
    // The values are worked out in full before the row is changed. `year` refers to a value inside
    // the row, and appending keys can move the row's storage, which would leave such references
    // dangling.
    std::pair<const char*, Record> derived[] = {
        {"metadata_extra", std::move(extra)},
        {"genres", std::move(genres)},
        {"studios", std::move(studios)},
        {"people", std::move(people)},
        {"display_title", title(row)},
        {"display_original_title", std::move(original)},
        {"display_year", set_value(year) ? text_at(row, "year") : year_from_date(field(row, "release_date"))},
        {"display_quality", InspectorRepository::quality_for_item(row)},
        {"display_codec", InspectorRepository::codec_for_item(row)},
        {"display_runtime",
         fmt_duration(set_value(field(row, "duration")) ? field(row, "duration") : field(row, "runtime"))},
        {"metadata_ok", int_or_none(field(row, "has_metadata")).value_or(0) == 1},
        {"tmdb_ok", !std::string(text::trim_unicode(text_at(row, "tmdb_id"))).empty()},
        {"file_ok", text_at(row, "file_status") == "ok"},
    };
    // display_title marks a row that has been decorated before. Such a row has its keys
    // overwritten, since appending would store them twice. This happens when an id is listed twice
    // in items_by_ids, and when seasons_for_series decorates a season row again after adding its
    // counts.
    if (row.contains("display_title")) {
        for (auto& [key, value] : derived)
            row[key] = std::move(value);
        return;
    }
    // A first decoration only adds keys: append them without a look-up each.
    auto& members =
        static_cast<std::vector<std::pair<const std::string, Record>>&>(row.get_ref<Record::object_t&>());
    for (auto& [key, value] : derived)
        members.emplace_back(key, std::move(value));
}

// Runs a query with exactly one placeholder, which receives the id, and returns its rows. It
// throws on an SQL error, so callers wrap it in guarded.
Records rows_of(storage::sqlite::Database& db, const std::string& sql, std::int64_t item_id)
{
    SQLite::Statement q(db, sql);
    q.bind(1, item_id);
    return all_rows(q);
}

// Season 0 holds the specials; other numbers are padded to at least two digits, so 3 gives "Season
// 03" and 12 gives "Season 12".
std::string season_title(std::int64_t season)
{
    if (season == 0)
        return "Specials";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "Season %02lld", static_cast<long long>(season));
    return buffer;
}

/// The catalogue's id query with its bound values.
std::pair<std::string, std::vector<std::string>> catalog_ids_sql(const CatalogQuery& query)
{
    // The values are kept in the order of their question marks. A new condition must add its SQL
    // and its values at the same point, or later values will be bound to the wrong placeholders. A
    // filter word that none of the branches knows adds no condition.
    std::vector<std::string> values;
    std::string sql = "SELECT item.id FROM media_items AS item WHERE " +
                      std::string(HIDE_MULTIPART_PART_SQL) +
                      " AND item.type NOT IN ('season', 'episode', 'track')";
    // Library 0 means every library, the same as no library at all.
    if (query.library_id && *query.library_id != 0) {
        sql += " AND item.library_id = ?";
        values.push_back(std::to_string(*query.library_id));
    }
    if (query.type_filter == "series")
        sql += " AND item.type = 'series'";
    else if (query.type_filter == "movie")
        sql += " AND item.type IN ('movie', 'video')";
    else if (query.type_filter == "music")
        sql += " AND item.type IN ('album', 'artist', 'music', 'audio')";
    const std::string text(text::trim_unicode(query.query));
    if (!text.empty()) {
        // The user's text is taken literally: "50%" is fifty per cent, not fifty followed by anything.
        const std::string pattern = "%" + storage::sqlite::escape_like(text) + "%";
        sql +=
            " AND (item.title LIKE ? ESCAPE '\\' OR item.original_title LIKE ? ESCAPE '\\' OR item.file_name "
            "LIKE ? ESCAPE '\\' OR item.path LIKE ? ESCAPE '\\' OR EXISTS (SELECT 1 FROM media_metadata AS "
            "qm "
            "WHERE qm.item_id = item.id AND (qm.provider_id LIKE ? ESCAPE '\\' OR qm.overview LIKE ? ESCAPE "
            "'\\')))";
        // One copy of the pattern for each of the six LIKE placeholders above; adding a searched
        // column means raising this count too.
        for (int i = 0; i < 6; ++i)
            values.push_back(pattern);
    }
    // Accepts plain ASCII digits after trimming and gives an empty string for anything else, which
    // switches that year bound off. At 18 digits or fewer the number still fits a signed 64-bit
    // integer.
    const auto digits = [](const std::string& raw) {
        const std::string t(text::trim_unicode(raw));
        const bool ok = !t.empty() && t.size() <= 18 &&
                        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        return ok ? t : std::string();
    };
    // The value is bound as text, hence the CAST to compare numbers. An item without a year counts
    // as 0 here and as 9999 for the upper bound, so an ordinary range such as 1990 to 2000 leaves
    // it out from either side.
    if (const auto from = digits(query.year_from); !from.empty()) {
        sql += " AND COALESCE(item.year, 0) >= CAST(? AS INTEGER)";
        values.push_back(from);
    }
    if (const auto to = digits(query.year_to); !to.empty()) {
        sql += " AND COALESCE(item.year, 9999) <= CAST(? AS INTEGER)";
        values.push_back(to);
    }
    if (query.metadata_filter == "missing")
        sql += std::string(" AND NOT ") + kHasMetadata;
    else if (query.metadata_filter == "ok")
        sql += std::string(" AND ") + kHasMetadata;
    // Container and music types count as having a file by their type alone. The list has no
    // 'season', unlike the one in items_sql, because this query has already excluded seasons. The
    // parentheses let NOT apply to the whole test.
    const std::string file_ok =
        std::string("(item.type IN ('series', 'album', 'artist', 'music', 'audio') OR ") + kHasFile + ")";
    if (query.file_filter == "ok")
        sql += " AND " + file_ok;
    else if (query.file_filter == "missing")
        sql += " AND NOT " + file_ok;
    // Both places that can hold the id must be without one: an item passes if neither its external
    // ids nor its metadata rows have a TMDB entry with a non-blank provider_id.
    if (query.missing_tmdb) {
        sql += " AND NOT EXISTS (SELECT 1 FROM media_external_ids AS te WHERE te.item_id = item.id AND " +
               tmdb_provider("te") +
               " AND TRIM(COALESCE(te.provider_id, '')) <> '') AND NOT EXISTS (SELECT 1 FROM media_metadata "
               "AS tm "
               "WHERE tm.item_id = item.id AND " +
               tmdb_provider("tm") + " AND TRIM(COALESCE(tm.provider_id, '')) <> '')";
    }
    // Ties fall back to the title key. "missing" puts items without metadata first, since 0 sorts
    // before 1, and an unknown order word sorts by title alone.
    if (query.order == "recent")
        sql += std::string(" ORDER BY item.updated_at DESC, ") + kTitleKey;
    else if (query.order == "year")
        sql += std::string(" ORDER BY COALESCE(item.year, 0) DESC, ") + kTitleKey;
    else if (query.order == "missing")
        sql += std::string(" ORDER BY CASE WHEN ") + kHasMetadata + " THEN 1 ELSE 0 END, " + kTitleKey;
    else
        sql += std::string(" ORDER BY ") + kTitleKey;
    // Limit and offset must stay the last two values, because catalog_item_ids recognises them by
    // position. A limit below 1 becomes 1; SQLite would read a negative limit as no limit.
    sql += " LIMIT ? OFFSET ?";
    values.push_back(std::to_string(std::max<std::int64_t>(1, query.limit)));
    values.push_back(std::to_string(std::max<std::int64_t>(0, query.offset)));
    return {sql, values};
}

std::vector<std::int64_t> catalog_item_ids(storage::sqlite::Database& db, const CatalogQuery& query)
{
    const auto [sql, values] = catalog_ids_sql(query);
    SQLite::Statement q(db, sql);
    // Subtracting 2 cannot wrap, as the limit and offset are added for every query. With a library
    // and a search text there are 1 + 6 + 2 = 9 values, so paging is 7 and indexes 7 and 8 are
    // bound as integers.
    const std::size_t paging = values.size() - 2;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i >= paging)
            q.bind(static_cast<int>(i + 1), static_cast<std::int64_t>(std::stoll(values[i])));
        else
            q.bind(static_cast<int>(i + 1), values[i]);
    }
    std::vector<std::int64_t> ids;
    while (q.executeStep())
        ids.push_back(q.getColumn(0).getInt64());
    return ids;
}

/// season_count, episode_count and avg_episode_duration of the page's series, one query per library.
void attach_catalog_child_counts(storage::sqlite::Database& db, Records& rows)
{
    // Rows are grouped by library because a series key is matched within its library; two
    // libraries holding the same key keep separate counts. Rows that are not series, or have no
    // key, do not get the three count keys.
    std::map<std::int64_t, std::vector<std::size_t>> by_library;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (text_at(rows[i], "type") == "series" && !text_at(rows[i], "series_key").empty())
            by_library[int_or_none(field(rows[i], "library_id")).value_or(0)].push_back(i);
    }
    for (const auto& [library_id, indexes] : by_library) {
        Record keys = Record::array();
        for (const auto i : indexes)
            keys.push_back(text_at(rows[i], "series_key"));
        // Episodes are counted by a logical key, so two files of season 1 episode 3 both give
        // "1:3" and count once. Files without a number are told apart by hash, then file name,
        // then id. COUNT(DISTINCT) ignores the NULL that season rows give. The average runs over
        // the episode files that have a duration, so two copies of an episode both weigh in.
        SQLite::Statement q(
            db,
            "SELECT item.series_key, SUM(CASE WHEN item.type = 'season' THEN 1 ELSE 0 END), COUNT(DISTINCT "
            "CASE "
            "WHEN item.type = 'episode' THEN CASE WHEN COALESCE(item.episode_number, 0) > 0 THEN "
            "COALESCE(item.season_number, 0) || ':' || item.episode_number ELSE 'unnumbered:' || "
            "COALESCE(NULLIF(item.hash, ''), NULLIF(item.file_name, ''), CAST(item.id AS TEXT)) END END), "
            "COALESCE(AVG(CASE WHEN item.type = 'episode' THEN item.duration END), 0) FROM media_items AS "
            "item "
            "WHERE item.library_id = ? AND item.type IN ('season', 'episode') AND item.series_key IN (SELECT "
            "value "
            "FROM json_each(?)) GROUP BY item.series_key");
        q.bind(1, library_id);
        q.bind(2, keys.dump());
        std::map<std::string, std::tuple<std::int64_t, std::int64_t, double>> counts;
        while (q.executeStep())
            counts[q.getColumn(0).getString()] = {
                q.getColumn(1).getInt64(), q.getColumn(2).getInt64(), q.getColumn(3).getDouble()};
        // A series whose key returned no group has neither season nor episode items and gets
        // zeros, so these keys are present on each series handled here.
        for (const auto i : indexes) {
            const auto found = counts.find(text_at(rows[i], "series_key"));
            const auto [seasons, episodes, avg] =
                found == counts.end() ? std::tuple<std::int64_t, std::int64_t, double>{0, 0, 0.0}
                                      : found->second;
            rows[i]["season_count"] = seasons;
            rows[i]["episode_count"] = episodes;
            rows[i]["avg_episode_duration"] = avg;
        }
    }
}

// Adds up the per-season counts of seasons_for_series, which already count logical episodes, so
// nothing needs to be deduplicated here. With seasons of 10 and 8 episodes and 15 episodes with
// metadata, episode_total is 18 and missing_metadata is 3.
Record series_summary_from_seasons(const Record& series, const Records& seasons)
{
    std::int64_t episodes = 0, metadata = 0, errors = 0, thumbs = 0;
    for (const auto& season : seasons) {
        episodes += int_or_none(field(season, "episode_count")).value_or(0);
        metadata += int_or_none(field(season, "metadata_count")).value_or(0);
        errors += int_or_none(field(season, "file_errors")).value_or(0);
        thumbs += int_or_none(field(season, "thumb_count")).value_or(0);
    }
    Record out = Record::object();
    out["series_ok"] = set_value(field(series, "metadata_ok")) && errors == 0;
    out["season_total"] = static_cast<std::int64_t>(seasons.size());
    out["episode_total"] = episodes;
    out["metadata_count"] = metadata;
    out["missing_metadata"] = std::max<std::int64_t>(0, episodes - metadata);
    out["file_total"] = episodes;
    out["file_errors"] = errors;
    out["poster_ok"] = set_value(field(series, "has_poster"));
    out["backdrop_ok"] = set_value(field(series, "has_backdrop"));
    out["thumb_percent"] = percent_of(thumbs, episodes);
    out["metadata_percent"] = percent_of(metadata, episodes);
    return out;
}

/// The value met most often (empty and "-" ignored; a tie keeps the first met); "-" when none.
std::string dominant(const Records& rows, std::string_view key)
{
    // A vector keeps the values in the order they were met, and together with the strict
    // comparison below this gives a tie to the earlier one. A sorted map would decide ties by text
    // instead.
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& row : rows) {
        const std::string value = text_at(row, key);
        if (value.empty() || value == "-")
            continue;
        auto found =
            std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == value; });
        if (found == counts.end())
            counts.emplace_back(value, 1);
        else
            ++found->second;
    }
    std::string best = "-";
    int best_count = 0;
    for (const auto& [value, count] : counts) {
        if (count > best_count) {
            best = value;
            best_count = count;
        }
    }
    return best;
}

Record season_summary(const Records& episodes_in)
{
    // Duplicates are removed before counting, so a second copy of an episode adds neither to the
    // totals nor to the duration.
    const Records episodes = dedupe_logical_episodes(episodes_in);
    const auto total = static_cast<std::int64_t>(episodes.size());
    std::int64_t present = 0, metadata = 0;
    double duration = 0;
    for (const auto& row : episodes) {
        present += set_value(field(row, "file_ok")) ? 1 : 0;
        metadata += set_value(field(row, "metadata_ok")) ? 1 : 0;
        // An episode without a duration of its own contributes the runtime from its metadata, and
        // nothing when both are absent.
        const auto own = float_or_none(field(row, "duration"));
        duration += own ? *own : float_or_none(field(row, "runtime")).value_or(0.0);
    }
    Record out = Record::object();
    out["episode_total"] = total;
    out["episode_present"] = present;
    out["metadata_count"] = metadata;
    out["file_total"] = total;
    // With 10 logical episodes of which 8 have file_ok set, file_errors is 2.
    out["file_errors"] = std::max<std::int64_t>(0, total - present);
    out["duration_total"] = duration;
    out["metadata_percent"] = percent_of(metadata, total);
    out["quality"] = dominant(episodes, "display_quality");
    return out;
}

} // namespace

// Hands out the SQL that catalog_items uses, built by the same functions and constants, so what a
// caller sees here is what runs. Nothing is executed.
CatalogStatements catalog_statements(const CatalogQuery& query)
{
    auto [sql, values] = catalog_ids_sql(query);
    return CatalogStatements{std::move(sql), std::move(values), items_sql(), kImageFlagsSql, kFailedTasksSql};
}

// Builds the item statement and the failed-task statement. With one_library set, both hold a
// single placeholder for the library id; otherwise they hold none. catalog_stats binds them on
// that understanding.
std::pair<std::string, std::string> catalog_stats_statements(bool one_library)
{
    const std::string where = std::string(" WHERE ") + std::string(HIDE_MULTIPART_PART_SQL) +
                              (one_library ? " AND item.library_id = ?" : "");
    // An image counts here only with a file of its own or a drive copy: a remote URL alone is still
    // missing.
    const std::string usable =
        "img.selected = 1 AND (COALESCE(img.local_path, '') <> '' OR COALESCE(img.url_original, '') <> '' OR "
        "COALESCE(img.filemanager_message_id, '') <> '')";
    // The six columns are read by position in catalog_stats, so their order must match the names
    // listed there. Numbered episodes are told apart by library, series, season and number, which
    // counts two files of one episode once. An item lacking both poster and backdrop adds 1 to the
    // last column, not 2, and the audio types are not expected to have a backdrop.
    std::string items =
        "SELECT COUNT(*), SUM(item.type = 'series'), SUM(item.type = 'season'), COUNT(DISTINCT CASE WHEN "
        "item.type = 'episode' THEN CASE WHEN COALESCE(item.episode_number, 0) > 0 THEN item.library_id || "
        "':' || "
        "COALESCE(item.series_key, '') || ':' || COALESCE(item.season_number, 0) || ':' || "
        "item.episode_number "
        "ELSE 'unnumbered:' || item.library_id || ':' || COALESCE(NULLIF(item.hash, ''), "
        "NULLIF(item.file_name, "
        "''), CAST(item.id AS TEXT)) END END), SUM(NOT " +
        std::string(kHasMetadata) +
        "), SUM(CASE WHEN NOT EXISTS (SELECT 1 FROM media_images AS img WHERE img.item_id = item.id AND "
        "img.type "
        "IN ('poster', 'cover', 'thumb') AND " +
        usable +
        ") OR (item.type NOT IN ('album', 'artist', 'track', 'music', 'audio') AND NOT EXISTS (SELECT 1 FROM "
        "media_images AS img WHERE img.item_id = item.id AND img.type = 'backdrop' AND " +
        usable + ")) THEN 1 ELSE 0 END) FROM media_items AS item" + where;
    // Counts tasks and not items: three failed tasks of one item add 3.
    std::string failed = std::string("SELECT COUNT(*) FROM media_pending_tasks WHERE status = 'failed'") +
                         (one_library ? " AND library_id = ?" : "");
    return {std::move(items), std::move(failed)};
}

InspectorRepository::InspectorRepository()
    : InspectorRepository(sm::MediaDb())
{}

InspectorRepository::InspectorRepository(sm::MediaDb media,
                                         std::filesystem::path index_db,
                                         std::optional<storage::index::IdentifierKeys> keys)
    : m_media(std::move(media))
    , m_index_db(std::move(index_db))
    , m_keys(std::move(keys))
{}

InspectorRepository::~InspectorRepository() = default;

void InspectorRepository::clear_cache()
{
    // The three containers are emptied under one lock because m_catalog_cache holds iterators into
    // m_pages; clearing one without the other would leave entries that point at destroyed pages.
    // Cached data is not refreshed after a change in the database, so a caller that wants to see
    // the change calls this first.
    const std::lock_guard lock(m_mutex);
    m_catalog_cache.clear();
    m_pages.clear();
    m_stats_cache.clear();
}

Result<std::unique_ptr<storage::sqlite::Database>> InspectorRepository::open_media() const
{
    // Initialisation comes before the connection, and its failure is returned without trying to
    // connect.
    QV_TRY_VOID(m_media.init_media_db());
    return m_media.connect_media_db();
}

Result<Records> InspectorRepository::libraries() const
{
    QV_TRY(const auto listed, sm::list_libraries(m_media));
    Records out;
    for (const auto& library : listed) {
        Record row = Record::object();
        row["id"] = library.id;
        row["name"] = library.name;
        row["type"] = library.type;
        row["root_folder_id"] = library.root_folder_id;
        row["root_path"] = library.root_path;
        // Flags are written as 1 and 0, the form they have in rows read straight from SQLite, so
        // readers can treat both sources alike.
        row["enabled"] = library.enabled ? 1 : 0;
        row["live_scraper_images"] = library.live_scraper_images ? 1 : 0;
        row["item_count"] = library.item_count;
        row["created_at"] = library.created_at;
        row["updated_at"] = library.updated_at;
        out.push_back(std::move(row));
    }
    return out;
}

Result<Record> InspectorRepository::library(std::int64_t library_id) const
{
    QV_TRY(auto db, open_media());
    return guarded([&] {
        auto rows = rows_of(*db, "SELECT * FROM media_libraries WHERE id = ?", library_id);
        // An unknown id is not an error: the result is an empty object, which callers test with
        // empty().
        return rows.empty() ? Record::object() : std::move(rows.front());
    });
}

Result<Record> InspectorRepository::catalog_stats(std::optional<std::int64_t> library_id)
{
    // Library 0 and no library ask for the same counts, so they are made one key before the cache
    // is searched.
    if (library_id && *library_id == 0)
        library_id.reset();
    {
        // The lock covers the look-up and later the store, but not the queries between them. Two
        // threads may therefore miss together and both count; the second store replaces the first.
        const std::lock_guard lock(m_mutex);
        if (const auto found = m_stats_cache.find(library_id); found != m_stats_cache.end())
            return found->second;
    }
    // Called with the mutex free, after a miss and before the database is opened.
    if (m_miss_hook)
        m_miss_hook("stats");
    QV_TRY(auto db, open_media());
    QV_TRY(Record stats, guarded([&] {
               const auto [items, failed_sql] = catalog_stats_statements(library_id.has_value());
               SQLite::Statement q(*db, items);
               if (library_id)
                   q.bind(1, *library_id);
               Record out = Record::object();
               // An aggregate without GROUP BY gives exactly one row even for an empty table, so
               // the result of the step needs no check.
               q.executeStep();
               const char* names[] = {
                   "total", "series", "seasons", "episodes", "missing_metadata", "missing_images"};
               // SUM over no rows is NULL, unlike COUNT, which gives 0. The NULLs are turned into
               // 0 so that an empty library reports numbers throughout.
               for (int i = 0; i < 6; ++i)
                   out[names[i]] = q.getColumn(i).isNull() ? 0 : q.getColumn(i).getInt64();
               SQLite::Statement failed(*db, failed_sql);
               if (library_id)
                   failed.bind(1, *library_id);
               failed.executeStep();
               out["file_errors"] = failed.getColumn(0).getInt64();
               return out;
           }));
    const std::lock_guard lock(m_mutex);
    m_stats_cache[library_id] = stats;
    return stats;
}

Result<Records> InspectorRepository::catalog_items(const CatalogQuery& query_in)
{
    // Runs before the cache is searched, so a failed initialisation is reported even when the page
    // is cached.
    QV_TRY_VOID(m_media.init_media_db());
    CatalogQuery query = query_in;
    if (query.library_id && *query.library_id == 0)
        query.library_id.reset();
    // The key holds every field that catalog_ids_sql reads. A new query field has to be added here
    // too, or two different queries would share one cached page.
    const CatalogKey key{query.library_id,
                         query.query,
                         query.type_filter,
                         query.metadata_filter,
                         query.file_filter,
                         query.missing_tmdb,
                         query.year_from,
                         query.year_to,
                         query.order,
                         query.limit,
                         query.offset};
    {
        const std::lock_guard lock(m_mutex);
        if (const auto found = m_catalog_cache.find(key); found != m_catalog_cache.end()) {
            // m_pages is ordered from most to least recently used. splice moves the node to the
            // front without copying it, and the iterators kept in m_catalog_cache stay valid.
            m_pages.splice(m_pages.begin(), m_pages, found->second);
            return found->second->second;
        }
    }
    if (m_miss_hook)
        m_miss_hook("catalog");
    QV_TRY(auto db, m_media.connect_media_db());
    // The child counts are attached after loading because they need the type, library and series
    // key of the finished rows.
    QV_TRY(Records rows, guarded([&] {
               auto found = items_by_ids(*db, catalog_item_ids(*db, query));
               attach_catalog_child_counts(*db, found);
               return found;
           }));
    const std::lock_guard lock(m_mutex);
    // The key is searched again because another thread may have stored the same page while the
    // mutex was free. Adding a second node would leave the older one in the list with no map entry
    // pointing at it.
    if (const auto found = m_catalog_cache.find(key); found != m_catalog_cache.end()) {
        found->second->second = rows; // the later store wins
        m_pages.splice(m_pages.begin(), m_pages, found->second);
    } else {
        m_pages.emplace_front(key, rows);
        m_catalog_cache.emplace(key, m_pages.begin());
        // One page at most is over the limit at this point, so one removal is enough. The map
        // entry goes first, since its key is read from the list node that pop_back destroys.
        if (m_pages.size() > kCatalogCachePages) {
            m_catalog_cache.erase(m_pages.back().first);
            m_pages.pop_back();
        }
    }
    return rows;
}

Records InspectorRepository::items_by_ids(storage::sqlite::Database& db,
                                          const std::vector<std::int64_t>& ids_in) const
{
    // Zero ids stand for no item and are dropped. If nothing is left, the function returns without
    // running a query.
    std::vector<std::int64_t> ids;
    for (const auto id : ids_in)
        if (id != 0)
            ids.push_back(id);
    if (ids.empty())
        return {};
    const std::string list = ids_json(ids);

    // The image flags and failed tasks first, so each item row takes them as it is read: a look-up in a
    // row of some ninety keys costs as much as reading it.
    struct Extras
    {
        std::int64_t has_poster = 0;
        std::int64_t has_backdrop = 0;
        std::string sources[3];
        std::int64_t failed_tasks = 0;
    };

    // Holds entries just for items with images or failed tasks. operator[] creates the entry on
    // first use, so an item with failed tasks and no images gets zero flags and empty sources.
    std::map<std::int64_t, Extras> extras;
    {
        SQLite::Statement q(db, kImageFlagsSql);
        q.bind(1, list);
        while (q.executeStep()) {
            auto& e = extras[q.getColumn(0).getInt64()];
            e.has_poster = q.getColumn(1).getInt64();
            e.has_backdrop = q.getColumn(2).getInt64();
            for (int i = 0; i < 3; ++i)
                e.sources[i] = q.getColumn(3 + i).isNull() ? std::string() : q.getColumn(3 + i).getString();
        }
    }
    {
        SQLite::Statement q(db, kFailedTasksSql);
        q.bind(1, list);
        while (q.executeStep())
            extras[q.getColumn(0).getInt64()].failed_tasks = q.getColumn(1).getInt64();
    }
    std::map<std::int64_t, Record> by_id;
    {
        SQLite::Statement q(db, items_sql());
        q.bind(1, list);
        // The position of "id" in the select list is also its position in the row's vector, since
        // item_rows appends the columns in order. The callback uses it to find the id without a
        // search by name.
        const auto id_column = static_cast<std::size_t>(q.getColumnIndex("id"));
        const Extras none;
        for (auto& row : item_rows(q, [&](auto& members) {
                 const auto found = extras.find(members[id_column].second.template get<std::int64_t>());
                 const Extras& e = found != extras.end() ? found->second : none;
                 members.emplace_back("has_poster", e.has_poster);
                 members.emplace_back("has_backdrop", e.has_backdrop);
                 members.emplace_back("poster_source", e.sources[0]);
                 members.emplace_back("backdrop_source", e.sources[1]);
                 members.emplace_back("thumb_source", e.sources[2]);
                 // These keys are appended without a look-up, so none of them may also be the name
                 // of a column in items_sql.
                 members.emplace_back("failed_tasks", e.failed_tasks);
             }))
            by_id.emplace(row["id"].get<std::int64_t>(), std::move(row));
    }
    Records out;
    out.reserve(ids.size());
    // json_each and the joins promise no order, so the result is rebuilt by walking the requested
    // ids; this keeps the catalogue's sorting. Ids without a row are skipped, which can make the
    // result shorter than the list.
    for (auto id = ids.begin(); id != ids.end(); ++id) {
        const auto found = by_id.find(*id);
        if (found == by_id.end())
            continue;
        decorate_media_row(found->second);
        // The row moves out unless the list names it again.
        if (std::find(std::next(id), ids.end(), *id) != ids.end())
            out.push_back(found->second);
        else
            out.push_back(std::move(found->second));
    }
    return out;
}

Result<Records> InspectorRepository::images_for_item(std::int64_t item_id) const
{
    QV_TRY(auto db, open_media());
    // Selected images come first, then poster, backdrop, thumb, still and other types, with the id
    // settling ties so that the order is stable.
    return guarded([&] {
        return rows_of(
            *db,
            "SELECT * FROM media_images WHERE item_id = ? ORDER BY selected DESC, CASE type WHEN 'poster' "
            "THEN 0 WHEN 'backdrop' THEN 1 WHEN 'thumb' THEN 2 WHEN 'still' THEN 3 ELSE 4 END, id",
            item_id);
    });
}

Result<Records> InspectorRepository::parts_for_item(std::int64_t item_id) const
{
    QV_TRY(auto db, open_media());
    return guarded([&] {
        return rows_of(*db, "SELECT * FROM media_item_parts WHERE item_id = ? ORDER BY part_index", item_id);
    });
}

Result<Records> InspectorRepository::tasks_for_item(std::int64_t item_id) const
{
    QV_TRY(auto db, open_media());
    return guarded([&] {
        // Limited to the 30 most recently updated tasks, so the size of this list is not a count
        // of the item's tasks.
        return rows_of(
            *db,
            "SELECT * FROM media_pending_tasks WHERE item_id = ? ORDER BY updated_at DESC, id DESC "
            "LIMIT 30",
            item_id);
    });
}

Result<Record> InspectorRepository::item_detail(std::int64_t item_id) const
{
    QV_TRY(auto db, open_media());
    QV_TRY(auto rows, guarded([&] { return items_by_ids(*db, {item_id}); }));
    // An unknown id gives an empty object, which series_overview and episode_context use to tell
    // that the item does not exist.
    if (rows.empty())
        return Record::object();
    Record row = std::move(rows.front());
    // The three calls open connections of their own. They share no transaction with the item row,
    // so a write in between can show in one part and not in another.
    QV_TRY(auto images, images_for_item(item_id));
    QV_TRY(auto parts, parts_for_item(item_id));
    QV_TRY(auto tasks, tasks_for_item(item_id));
    row["images"] = Record(images);
    row["parts"] = Record(parts);
    row["tasks"] = Record(tasks);
    return row;
}

Result<Records> InspectorRepository::seasons_for_series(std::int64_t library_id,
                                                        std::string_view series_key) const
{
    if (series_key.empty())
        return Records{};
    QV_TRY(auto db, open_media());
    return guarded([&] {
        std::vector<std::int64_t> ids;
        {
            SQLite::Statement q(
                *db,
                "SELECT id FROM media_items WHERE library_id = ? AND COALESCE(series_key, '') = ? "
                "AND type = 'season' ORDER BY COALESCE(season_number, 0), sort_title COLLATE NOCASE");
            q.bind(1, library_id);
            q.bind(2, std::string(series_key));
            while (q.executeStep())
                ids.push_back(q.getColumn(0).getInt64());
        }
        // Keyed by season number, which also puts the output in number order. A season without a
        // number counts as 0, and if two season items have the same number the later one replaces
        // the earlier.
        std::map<std::int64_t, Record> seasons;
        for (auto& row : items_by_ids(*db, ids)) {
            const auto number = int_or_none(field(row, "season_number")).value_or(0);
            seasons[number] = std::move(row);
        }
        // Works in three steps: ep has a row per file, le joins the files of one logical episode,
        // and the last SELECT adds these up per season. MAX lets any copy supply a quality: if one
        // file of an episode has metadata and another has the stored file, the episode has both
        // and adds no file error. The longest copy gives the duration, so copies are not added
        // together.
        SQLite::Statement q(
            *db,
            std::string("WITH ep AS (SELECT COALESCE(item.season_number, 0) AS s, ") + kEpisodeKey +
                " AS ek, " + kHasMetadata + " AS has_meta, " + kHasThumb + " AS has_thumb, " + kHasFile +
                " AS has_file, COALESCE(chosen.release_date, '') AS rd, COALESCE(item.duration, "
                "chosen.runtime, 0) "
                "AS dur FROM media_items AS item LEFT JOIN media_metadata AS chosen ON chosen.id = "
                "COALESCE((SELECT "
                "cm.id FROM media_metadata AS cm WHERE cm.item_id = item.id AND lower(cm.provider) LIKE "
                "'tmdb%' "
                "ORDER BY cm.id DESC LIMIT 1), (SELECT cm.id FROM media_metadata AS cm WHERE cm.item_id = "
                "item.id "
                "ORDER BY cm.id DESC LIMIT 1)) WHERE item.library_id = ? AND COALESCE(item.series_key, '') = "
                "? AND "
                "item.type = 'episode'), le AS (SELECT s, ek, MAX(has_meta) AS m, MAX(has_thumb) AS t, "
                "MAX(has_file) AS f, MIN(rd) AS first_d, MAX(rd) AS last_d, MAX(dur) AS dur FROM ep GROUP BY "
                "s, "
                "ek) SELECT s, COUNT(*), SUM(m), SUM(t), SUM(1 - f), MIN(first_d), MAX(last_d), SUM(dur) "
                "FROM le "
                "GROUP BY s ORDER BY s");
        q.bind(1, library_id);
        q.bind(2, std::string(series_key));
        std::set<std::int64_t> aggregated;
        while (q.executeStep()) {
            const auto number = q.getColumn(0).getInt64();
            auto found = seasons.find(number);
            if (found == seasons.end()) {
                Record synthetic = Record::object();
                synthetic["id"] = nullptr;
                synthetic["library_id"] = library_id;
                synthetic["type"] = "season";
                synthetic["title"] = season_title(number);
                synthetic["season_number"] = number;
                synthetic["series_key"] = std::string(series_key);
                synthetic["has_metadata"] = 0;
                synthetic["has_poster"] = 0;
                synthetic["has_backdrop"] = 1;
                synthetic["poster_source"] = "";
                synthetic["backdrop_source"] = "";
                found = seasons.emplace(number, std::move(synthetic)).first;
            }
            auto& row = found->second;
            const auto count = q.getColumn(1).getInt64();
            // Written with operator[], which replaces or adds as needed, because the row may come
            // from the database or have been built just above.
            row["episode_count"] = count;
            row["metadata_count"] = q.getColumn(2).getInt64();
            row["thumb_count"] = q.getColumn(3).getInt64();
            row["file_errors"] = q.getColumn(4).getInt64();
            row["first_air_date"] = q.getColumn(5).isNull() ? std::string() : q.getColumn(5).getString();
            row["last_air_date"] = q.getColumn(6).isNull() ? std::string() : q.getColumn(6).getString();
            row["total_duration"] = q.getColumn(7).isNull() ? 0.0 : q.getColumn(7).getDouble();
            row["metadata_percent"] = percent_of(q.getColumn(2).getInt64(), count);
            row["artwork_percent"] = percent_of(q.getColumn(3).getInt64(), count);
            aggregated.insert(number);
        }
        Records out;
        for (auto& [number, row] : seasons) {
            // A season item without episodes has no row in the query above. Its counts are set to
            // 0, and the two percentages reflect the season itself: 100 when it has metadata or a
            // poster, else 0.
            if (!aggregated.contains(number)) {
                row["episode_count"] = 0;
                row["metadata_count"] = 0;
                row["thumb_count"] = 0;
                row["file_errors"] = 0;
                row["metadata_percent"] = set_value(field(row, "has_metadata")) ? 100 : 0;
                row["artwork_percent"] = set_value(field(row, "has_poster")) ? 100 : 0;
            }
            // A built row gets its display keys here for the first time, while a loaded one was
            // decorated in items_by_ids and has them refreshed.
            decorate_media_row(row);
            out.push_back(std::move(row));
        }
        return out;
    });
}

Result<Records> InspectorRepository::episodes_for_series(std::int64_t library_id,
                                                         std::string_view series_key,
                                                         std::int64_t season_number) const
{
    if (series_key.empty())
        return Records{};
    QV_TRY(auto db, open_media());
    return guarded([&] {
        // Picks one file per logical episode: metadata decides first, then a stored file, then a
        // thumb image, then the larger size, then the lower id. A 1 GB copy with metadata is thus
        // chosen over a 4 GB copy without. NULL season numbers count as season 0, so they are
        // found when the specials are asked for.
        SQLite::Statement q(
            *db,
            std::string("SELECT id FROM (SELECT item.id AS id, ROW_NUMBER() OVER (PARTITION BY "
                        "COALESCE(item.season_number, 0), ") +
                kEpisodeKey + " ORDER BY " + kHasMetadata + " DESC, " + kHasFile + " DESC, " + kHasThumb +
                " DESC, COALESCE(item.size, 0) DESC, item.id ASC) AS rank FROM media_items AS item WHERE "
                "item.library_id = ? AND COALESCE(item.series_key, '') = ? AND item.type = 'episode' AND "
                "COALESCE(item.season_number, 0) = ?) WHERE rank = 1 ORDER BY id");
        q.bind(1, library_id);
        q.bind(2, std::string(series_key));
        q.bind(3, season_number);
        std::vector<std::int64_t> ids;
        while (q.executeStep())
            ids.push_back(q.getColumn(0).getInt64());
        return dedupe_logical_episodes(items_by_ids(*db, ids));
    });
}

Result<Record> InspectorRepository::series_overview(std::int64_t library_id,
                                                    std::string_view series_key,
                                                    std::optional<std::int64_t> item_id,
                                                    bool include_episodes) const
{
    QV_TRY(auto db, open_media());
    if (!item_id) {
        // Without an id the series item is looked up by key, taking the lowest id when several
        // match. MIN gives one row holding NULL when there is no match, which becomes an empty
        // optional.
        QV_TRY(const auto found, guarded([&] {
                   SQLite::Statement q(
                       *db,
                       "SELECT MIN(id) FROM media_items WHERE library_id = ? AND type = 'series' AND "
                       "COALESCE(series_key, '') = ?");
                   q.bind(1, library_id);
                   q.bind(2, std::string(series_key));
                   q.executeStep();
                   return q.getColumn(0).isNull() ? std::optional<std::int64_t>() : q.getColumn(0).getInt64();
               }));
        item_id = found;
    }
    // The connection is closed here because the calls below open their own.
    db.reset();
    Record series = Record::object();
    if (item_id) {
        QV_TRY(series, item_detail(*item_id));
    }
    // Reached when there is no series item, or when the given id does not exist. The series is
    // then described by its key and library, with a null id, so that its seasons can still be
    // shown.
    if (series.empty() && !series_key.empty()) {
        QV_TRY(const auto lib, library(library_id));
        series["id"] = nullptr;
        series["library_id"] = library_id;
        series["type"] = "series";
        series["title"] = std::string(series_key);
        series["series_key"] = std::string(series_key);
        series["library_name"] = text_at(lib, "name");
    }
    QV_TRY(auto seasons, seasons_for_series(library_id, series_key));
    Record episodes = Record::array();
    if (include_episodes) {
        // Walks the seasons just loaded, including those built for episodes without a season item,
        // and runs one episode query for each.
        for (const auto& season : seasons) {
            QV_TRY(auto rows,
                   episodes_for_series(
                       library_id, series_key, int_or_none(field(season, "season_number")).value_or(0)));
            for (auto& row : rows)
                episodes.push_back(std::move(row));
        }
    }
    Record out = Record::object();
    // The summary is computed first because the next statement moves the series record away.
    out["summary"] = series_summary_from_seasons(series, seasons);
    out["series"] = std::move(series);
    out["seasons"] = Record(seasons);
    out["episodes"] = std::move(episodes);
    return out;
}

Result<Record> InspectorRepository::season_overview(std::int64_t library_id,
                                                    std::string_view series_key,
                                                    std::int64_t season_number,
                                                    std::optional<std::int64_t> season_id) const
{
    QV_TRY(auto series, series_overview(library_id, series_key));
    Record season = Record::object();
    for (const auto& row : series["seasons"]) {
        // A null id, as in a season row built from its episodes, is not matched by season_id and
        // can be found by number alone.
        const auto id = int_or_none(field(row, "id"));
        const bool by_id = season_id && id && *id == *season_id;
        // The first season that fits by id or by number is taken. The episodes below are read by
        // season_number, so a caller that passes season_id must pass the number of that same
        // season. If nothing fits, "season" stays an empty object.
        if (by_id || int_or_none(field(row, "season_number")).value_or(0) == season_number) {
            season = row;
            break;
        }
    }
    QV_TRY(auto episodes, episodes_for_series(library_id, series_key, season_number));
    Record out = Record::object();
    out["series"] = std::move(series["series"]);
    out["season"] = std::move(season);
    out["summary"] = season_summary(episodes);
    out["episodes"] = Record(episodes);
    return out;
}

Result<Record> InspectorRepository::episode_context(std::int64_t item_id) const
{
    QV_TRY(auto episode, item_detail(item_id));
    if (episode.empty())
        return Record::object();
    const auto library_id = int_or_none(field(episode, "library_id")).value_or(0);
    const std::string series_key = text_at(episode, "series_key");
    const auto season_number = int_or_none(field(episode, "season_number")).value_or(0);
    QV_TRY(auto season, season_overview(library_id, series_key, season_number));
    // Both start as JSON null and stay so at the ends of the season; the search does not cross
    // into the neighbouring one. They also stay null when the item is not in the list, for example
    // because another copy of the same episode was chosen to represent it.
    Record previous, next;
    // This reference stays valid while "series" and "season" are moved out below, because those
    // keys already exist and no key is added to the season record.
    const auto& episodes = season["episodes"];
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        if (int_or_none(field(episodes[i], "id")).value_or(0) != item_id)
            continue;
        if (i > 0)
            previous = episodes[i - 1]["id"];
        if (i + 1 < episodes.size())
            next = episodes[i + 1]["id"];
        break;
    }
    Record out = Record::object();
    out["audio_tracks"] = Record(audio_tracks_for_item(episode));
    out["subtitles"] = Record(subtitle_tracks_for_item(episode));
    out["technical"] = technical_for_item(episode);
    out["activity"] = Record(activity_for_item(episode));
    out["matches"] = Record(match_suggestions_for_item(episode));
    out["series"] = std::move(season["series"]);
    out["season"] = std::move(season["season"]);
    out["episodes"] = episodes;
    out["previous_id"] = previous;
    out["next_id"] = next;
    // Moved last, since the track, technical, activity and match functions above still read the
    // episode.
    out["episode"] = std::move(episode);
    return out;
}

Result<void> InspectorRepository::save_episode_metadata(std::int64_t item_id, const Record& values) const
{
    sm::ManualCorrection correction;
    correction.title = text_at(values, "title");
    const std::string year(text::trim_unicode(text_at(values, "year")));
    // Up to nine ASCII digits are accepted, so stoll cannot overflow or throw. Other text, such as
    // "199x", leaves the correction without a year.
    if (!year.empty() && year.size() <= 9 &&
        std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; }))
        correction.year = std::stoll(year);
    correction.overview = text_at(values, "overview");
    // Iterating over a JSON null visits nothing, and entries that are not strings are skipped.
    for (const auto& genre : field(values, "genres"))
        if (genre.is_string())
            correction.genres.push_back(genre.get<std::string>());
    correction.rating = float_or_none(field(values, "rating"));
    correction.provider_id = text_at(values, "provider_id");
    const auto& extra = field(values, "extra");
    // The correction takes the library's default JSON type, while Record keeps its keys in order.
    // Writing the value out and parsing it again converts between the two; anything but an object
    // becomes an empty one.
    correction.extra = extra.is_object() ? nlohmann::json::parse(extra.dump()) : nlohmann::json::object();
    // Completes before the transaction below begins, so rolling that one back does not undo this
    // step.
    QV_TRY_VOID(sm::update_media_item_manual(m_media, item_id, correction));

    const auto season = int_or_none(field(values, "season_number"));
    const auto episode = int_or_none(field(values, "episode_number"));
    const auto minutes = float_or_none(field(values, "duration"));
    // The metadata runtime takes the "duration" value when no runtime was given.
    auto runtime = int_or_none(field(values, "runtime"));
    if (!runtime)
        runtime = int_or_none(field(values, "duration"));
    const std::string release(text::trim_unicode(text_at(values, "release_date")));
    QV_TRY(auto db, open_media());
    return guarded([&] {
        const std::string now = sm::now_iso();
        SQLite::Transaction transaction(*db);
        SQLite::Statement item(
            *db,
            "UPDATE media_items SET season_number = COALESCE(?, season_number), episode_number = "
            "COALESCE(?, episode_number), duration = COALESCE(?, duration), updated_at = ? WHERE "
            "id = ?");
        // An absent value is bound as NULL, and COALESCE in the statement then keeps the stored
        // one. Leaving a field out therefore means no change; it cannot be used to clear a column.
        season ? item.bind(1, *season) : item.bind(1);
        episode ? item.bind(2, *episode) : item.bind(2);
        // The form gives minutes and the item stores seconds: 45 becomes 2700. The metadata
        // runtime further down is written without this conversion.
        minutes ? item.bind(3, *minutes * 60.0) : item.bind(3);
        item.bind(4, now);
        item.bind(5, item_id);
        item.exec();
        // Touches the item's 'manual' metadata and leaves rows from other providers as they are.
        // An empty release date becomes NULL through NULLIF and so keeps the stored date.
        SQLite::Statement meta(
            *db,
            "UPDATE media_metadata SET release_date = COALESCE(NULLIF(?, ''), release_date), "
            "runtime = COALESCE(?, runtime), updated_at = ? WHERE item_id = ? AND provider = "
            "'manual'");
        meta.bind(1, release);
        runtime ? meta.bind(2, *runtime) : meta.bind(2);
        meta.bind(3, now);
        meta.bind(4, item_id);
        meta.exec();
        // Both updates take effect together. If either throws before this point, the transaction's
        // destructor rolls back and guarded returns the error.
        transaction.commit();
    });
}

} // namespace qv::media::inspector
