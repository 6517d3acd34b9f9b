/*
 * Compares the episodes TMDB metadata says a series should have with those in the catalogue, and
 * reports the difference as missing or future rows. A scan first aligns the chosen libraries with
 * the file system, then computes the report from four SQL reads, saves it as a file and finally
 * stores a snapshot in the database. That order matters, since the comparison trusts the catalogue
 * as it stands. Duplicate series items are collapsed before counting, while the merge suggestions
 * use the uncollapsed list. Running totals are kept twice, overall and per library, and are raised
 * together.
 */
#include "media/health/missing_episodes.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "media/catalog/alignment.h"
#include "media/health/health_report_file.h"
#include "media/inspector/inspector_format.h"
#include "storage/media/libraries.h"
#include "storage/media/media_call.h"
#include "storage/media/missing_episodes_store.h"
#include "storage/media/sync_events.h"

namespace qv::media::health {

namespace fs = std::filesystem;
namespace sm = storage::media;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// Keys read from the alignment statistics, zeroed in the aggregate and then summed over the
// libraries. The size is written out, so removing a name without lowering it would leave a null
// pointer at the end of the array, and raising it without adding a name would do the same.
constexpr std::array<const char*, 15> kAlignCounters = {"filesystem_files",
                                                        "logical_filesystem_files",
                                                        "checked_items",
                                                        "added_items",
                                                        "updated_items",
                                                        "moved_items",
                                                        "renamed_items",
                                                        "added_series",
                                                        "added_seasons",
                                                        "missing_metadata",
                                                        "queued_scrape",
                                                        "removed_items",
                                                        "removed_multipart_items",
                                                        "removed_orphan_seasons",
                                                        "removed_orphan_series"};

// The per-library counters, all started at 0 because `add` reads the old value before writing. A
// new counter passed to `add` has to be listed here and also zeroed in the report's summary.
constexpr std::array<const char*, 7> kLibraryCounters = {"series",
                                                         "series_with_tmdb",
                                                         "expected_episodes",
                                                         "present_episodes",
                                                         "missing_episodes",
                                                         "future_episodes",
                                                         "unknown_series"};

// The TMDB metadata row of an item: provider tmdb first, then the given alternative, then the newest.
#define QV_TMDB_META(item, alt)                                                                              \
    "(SELECT mm.id FROM media_metadata mm WHERE mm.item_id = " item                                          \
    " AND lower(mm.provider) IN ('tmdb', '" alt                                                              \
    "') ORDER BY CASE WHEN lower(mm.provider) = 'tmdb' THEN 0 ELSE 1 END, mm.id DESC LIMIT 1)"

// Four statements, in the order libraries, series, present episodes, season details; their columns
// are read by position, so a changed select list needs the same change in the reading loop. Lists
// of ids travel as one JSON text opened by `json_each`, which keeps the SQL constant for any
// number of libraries. The present episodes are grouped, so two catalogue items for the same
// episode count once. Season 0 can appear among the present episodes, but the details take seasons
// above 0.
const MissingEpisodeStatements kStatements{
    "SELECT id, COALESCE(name, '') FROM media_libraries WHERE type = 'series' AND (enabled = 1 OR enabled IS "
    "NULL) "
    "AND (?1 IS NULL OR id IN (SELECT value FROM json_each(?1))) ORDER BY lower(COALESCE(name, '')), id",
    "SELECT i.id, i.library_id, COALESCE(l.name, ''), COALESCE(i.title, ''), COALESCE(i.sort_title, ''), "
    "i.year, "
    "COALESCE(i.series_key, ''), COALESCE(i.path, ''), COALESCE(i.folder_id, ''), "
    "(SELECT COALESCE(NULLIF(img.local_path, ''), NULLIF(img.url_original, ''), NULLIF(img.remote_url, ''), "
    "'') "
    "FROM media_images img WHERE img.item_id = i.id AND img.selected = 1 "
    "AND lower(img.type) IN ('poster', 'cover', 'thumb', 'backdrop') ORDER BY CASE lower(img.type) "
    "WHEN 'poster' THEN 0 WHEN 'cover' THEN 0 WHEN 'thumb' THEN 1 ELSE 2 END, img.id DESC LIMIT 1), "
    "(SELECT e.provider_id FROM media_external_ids e WHERE e.item_id = i.id "
    "AND lower(e.provider) IN ('tmdb', 'tmdb-series') AND COALESCE(e.provider_id, '') <> '' "
    "ORDER BY e.id DESC LIMIT 1), "
    "m.provider_id, m.extra_json "
    "FROM media_items i JOIN media_libraries l ON l.id = i.library_id "
    "LEFT JOIN media_metadata m ON m.id = " QV_TMDB_META(
        "i.id",
        "tmdb-series") " "
                       "WHERE i.type = 'series' AND i.library_id IN (SELECT value FROM json_each(?1)) "
                       "ORDER BY lower(COALESCE(l.name, '')), lower(COALESCE(i.sort_title, '')), i.id",
    "SELECT library_id, series_key, COALESCE(season_number, 0), episode_number FROM media_items "
    "WHERE type = 'episode' AND library_id IN (SELECT value FROM json_each(?1)) AND COALESCE(series_key, '') "
    "<> '' "
    "AND episode_number > 0 GROUP BY library_id, series_key, COALESCE(season_number, 0), episode_number",
    "SELECT s.library_id, s.series_key, s.season_number, m.extra_json FROM media_items s "
    "JOIN media_metadata m ON m.id = " QV_TMDB_META(
        "s.id",
        "tmdb-season") " "
                       "WHERE s.type = 'season' AND s.library_id IN (SELECT value FROM json_each(?1)) "
                       "AND COALESCE(s.series_key, '') <> '' AND s.season_number > 0 ORDER BY s.id"};

#undef QV_TMDB_META

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

std::string lower(std::string_view text)
{
    return text::to_lower(text);
}

std::optional<std::int64_t> number_of(const Record& value)
{
    return inspector::int_or_none(value);
}

// The statistics are converted from ordered to plain JSON because the shared reader of sync event
// numbers is called with that type.
std::int64_t counter(const Record& stats, const char* key)
{
    return sm::sync_event_int(nlohmann::json(stats), key);
}

std::string ids_json(const std::vector<std::int64_t>& ids)
{
    Record list = Record::array();
    for (const auto id : ids)
        list.push_back(id);
    return qv::json::write(list, qv::json::compact());
}

// Zero stands for no library. A list holding nothing but zeros therefore becomes empty, which the
// report computation takes as a request for all enabled series libraries.
std::vector<std::int64_t> non_zero(const std::vector<std::int64_t>& ids)
{
    std::vector<std::int64_t> out;
    for (const auto id : ids)
        if (id != 0)
            out.push_back(id);
    return out;
}

// NULL reads as an empty text. The series query can yield NULL for the poster, the external id and
// the joined metadata columns, when no matching row exists.
std::string column_text(SQLite::Statement& q, int i)
{
    const auto c = q.getColumn(i);
    return c.isNull() ? std::string() : c.getString();
}

/// One series item as the finder reads it.
struct SeriesItem
{
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::string library_name;
    std::string title;
    std::string sort_title;
    Record year; // integer, or "" when unknown
    std::string series_key;
    std::string path;
    std::string folder_id;
    std::string poster_source;
    std::string tmdb_id;
    Record seasons; // the metadata's `seasons` list, or null
};

bool has_season_list(const SeriesItem& s)
{
    return s.seasons.is_array() && !s.seasons.empty();
}

// Decides which items are the same series: equal series key, else equal TMDB id, else equal
// lower-cased title, within one library. The tag in the text keeps a key of "1399" apart from a
// TMDB id of 1399. Two items with one TMDB id but different series keys stay separate, and that is
// the case the merge suggestions describe.
std::string identity_of(const SeriesItem& s)
{
    const std::string key = trimmed(s.series_key);
    if (!key.empty())
        return std::to_string(s.library_id) + "|series_key:" + key;
    if (!s.tmdb_id.empty())
        return std::to_string(s.library_id) + "|tmdb:" + s.tmdb_id;
    return std::to_string(s.library_id) +
           "|title:" + lower(trimmed(s.sort_title.empty() ? s.title : s.sort_title));
}

// The smaller tuple wins: having a TMDB id matters most, then a season list, then a series key,
// then the lowest item id. For example, item 40 with a TMDB id and seasons ranks (0, 0, 0, 40)
// when it has a key, and beats item 7 without a TMDB id at (1, 0, 0, 7).
std::tuple<int, int, int, std::int64_t> rank_of(const SeriesItem& s)
{
    return {
        s.tmdb_id.empty() ? 1 : 0, has_season_list(s) ? 0 : 1, trimmed(s.series_key).empty() ? 1 : 0, s.id};
}

// Keeps the best ranked item of each identity and returns them by library name, sort title (or
// title) and id. `at` maps an identity to its place in `kept`, so a better item replaces the
// earlier one in place and the indexes already handed out stay valid.
std::vector<SeriesItem> collapse(const std::vector<SeriesItem>& items)
{
    std::vector<SeriesItem> kept;
    std::unordered_map<std::string, std::size_t> at;
    for (const auto& item : items) {
        const auto identity = identity_of(item);
        const auto found = at.find(identity);
        if (found == at.end()) {
            at.emplace(identity, kept.size());
            kept.push_back(item);
        } else if (rank_of(item) < rank_of(kept[found->second])) {
            kept[found->second] = item;
        }
    }
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::size_t>> order;
    order.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        order.emplace_back(lower(kept[i].library_name),
                           lower(kept[i].sort_title.empty() ? kept[i].title : kept[i].sort_title),
                           kept[i].id,
                           i);
    std::sort(order.begin(), order.end());
    std::vector<SeriesItem> out;
    out.reserve(kept.size());
    // Each index occurs once in `order`, so moving the items out of `kept` never touches one
    // twice.
    for (const auto& o : order)
        out.push_back(std::move(kept[std::get<3>(o)]));
    return out;
}

Record record_of(const SeriesItem& s)
{
    Record r = Record::object();
    r["item_id"] = s.id;
    r["library_id"] = s.library_id;
    r["library_name"] = s.library_name;
    r["title"] = s.title;
    r["sort_title"] = s.sort_title;
    r["year"] = s.year;
    r["series_key"] = s.series_key;
    r["path"] = s.path;
    r["folder_id"] = s.folder_id;
    r["poster_source"] = s.poster_source;
    r["tmdb_id"] = s.tmdb_id;
    r["seasons"] = s.seasons;
    return r;
}

std::string text_field(const Record& r, const char* key)
{
    if (!r.is_object() || !r.contains(key) || r[key].is_null())
        return {};
    if (r[key].is_string())
        return r[key].get<std::string>();
    if (r[key].is_number_integer())
        return std::to_string(r[key].get<std::int64_t>());
    return {};
}

// The inverse of `record_of`, with more forms accepted: the id may be under `item_id` or `id`, and
// the seasons may sit inside `extra_json`. The record must be a JSON object, because `value`
// throws on other kinds.
SeriesItem item_of(const Record& r)
{
    SeriesItem s;
    s.id = number_of(r.value("item_id", r.value("id", Record()))).value_or(0);
    s.library_id = number_of(r.value("library_id", Record())).value_or(0);
    s.library_name = text_field(r, "library_name");
    s.title = text_field(r, "title");
    s.sort_title = text_field(r, "sort_title");
    s.year = r.contains("year") && !r["year"].is_null() ? r["year"] : Record("");
    s.series_key = text_field(r, "series_key");
    s.path = text_field(r, "path");
    s.folder_id = text_field(r, "folder_id");
    s.poster_source = text_field(r, "poster_source");
    s.tmdb_id = trimmed(text_field(r, "tmdb_id"));
    s.seasons = r.contains("seasons") ? r["seasons"] : Record();
    // A `seasons` field that is a list takes precedence; `extra_json` is consulted when it is
    // absent or has another type.
    if (!s.seasons.is_array() && r.contains("extra_json"))
        s.seasons = inspector::safe_json(r["extra_json"]).value("seasons", Record());
    return s;
}

std::string series_slot(std::int64_t library, const std::string& series_key)
{
    // The library part is a plain number, so the control character after it marks the boundary
    // clearly: library 1 with key "23" cannot meet library 12 with key "3". All maps keyed by
    // library and series must use this function to find one another's entries.
    return std::to_string(library) + '\x1f' + series_key;
}

// Absent, empty or malformed text and JSON that is not an object all become null, so one bad
// metadata row costs its own seasons and does not stop the report.
Record parse_extra(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return Record();
    auto parsed = qv::json::parse_ordered(*text);
    return parsed && parsed->is_object() ? std::move(*parsed) : Record();
}

std::string year_text(const Record& year)
{
    if (year.is_number_integer())
        return std::to_string(year.get<std::int64_t>());
    if (year.is_string())
        return trimmed(year.get<std::string>());
    return {};
}

Record zero_library_summary(std::int64_t id, const std::string& name)
{
    Record s = Record::object();
    s["library_id"] = id;
    s["library_name"] = name;
    for (const auto* key : kLibraryCounters)
        s[key] = 0;
    return s;
}

// Has the same keys as a full report, all counters 0 and lists empty, so a reader needs no special
// case. It echoes the requested ids, since no library was selected, and leaves `alignment` empty.
Record empty_report(const std::vector<std::int64_t>& requested)
{
    Record report = Record::object();
    report["created_at"] = sm::now_iso();
    report["library_ids"] = Record::array();
    for (const auto id : requested)
        report["library_ids"].push_back(id);
    report["alignment"] = Record::object();
    Record summary = Record::object();
    for (const auto* key : {"libraries",
                            "catalog_series",
                            "series",
                            "series_with_tmdb",
                            "expected_episodes",
                            "present_episodes",
                            "missing_episodes",
                            "future_episodes",
                            "unknown_series"})
        summary[key] = 0;
    summary["library_summaries"] = Record::array();
    report["summary"] = std::move(summary);
    report["rows"] = Record::array();
    return report;
}

// Raises the overall and the library counter together, which keeps the library figures adding up
// to the total. Both keys must already hold a number; reading an absent one as an integer would
// throw.
void add(Record& summary, Record& library, const char* key, std::int64_t n = 1)
{
    summary[key] = summary[key].get<std::int64_t>() + n;
    library[key] = library[key].get<std::int64_t>() + n;
}

/// A date "YYYY-MM-DD" that exists.
bool is_calendar_date(std::string_view s)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    // The digit check comes before the conversions, so `std::stoi` sees digits alone and cannot
    // throw here.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9')
            return false;
    const int y = std::stoi(std::string(s.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
    // The shape is not enough: "2023-02-30" passes the checks above and is refused by the calendar
    // test. Year 0 is refused separately, because `std::chrono` accepts it.
    return y >= 1 &&
           std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

/// One expected episode of a season.
struct Expected
{
    std::int64_t number = 0;
    std::string name;
    std::string air_date;
    const char* source = "";
};

/// The detail list's numbered entries, by number (stable); the Part's rule of the detail list.
template <class List> std::vector<Expected> detail_expected(const List& episodes)
{
    std::vector<Expected> out;
    out.reserve(episodes.size());
    for (const auto& ep : episodes) {
        if (!ep.is_object())
            continue;
        const auto found = ep.find("episode_number");
        const auto n = found == ep.end() ? std::nullopt : number_of(*found);
        // An entry without a positive number cannot be matched to a catalogue episode, so it is
        // left out and is not counted as expected either.
        if (!n || *n <= 0)
            continue;
        const std::string name = text_field(ep, "name");
        out.push_back({*n,
                       trimmed(name).empty() ? "Episodio " + std::to_string(*n) : name,
                       text_field(ep, "air_date"),
                       "tmdb-season-detail"});
    }
    // Stable, so entries with the same number keep the order they had in the metadata.
    std::stable_sort(
        out.begin(), out.end(), [](const Expected& a, const Expected& b) { return a.number < b.number; });
    return out;
}

/// The detail's list when it has entries, else the count's episodes, made in `out`.
const std::vector<Expected>&
expected_for(const Record& season, const std::vector<Expected>* detail, std::vector<Expected>& out)
{
    if (detail && !detail->empty())
        return *detail;
    // The result may refer to `out`, which the next call clears; the caller must finish with one
    // season before asking for the next when it reuses the same buffer.
    out.clear();
    const auto count = season.is_object() && season.contains("episode_count")
                           ? number_of(season["episode_count"]).value_or(0)
                           : 0;
    // A count of 3 gives "Episodio 1" to "Episodio 3" without air dates, and a count of 0 or below
    // gives none. Lacking a date, such episodes cannot be classed as future and are reported
    // missing when absent from the catalogue.
    for (std::int64_t n = 1; n <= count; ++n)
        out.push_back({n, "Episodio " + std::to_string(n), "", "tmdb-season-count"});
    return out;
}

} // namespace

const MissingEpisodeStatements& missing_episode_statements()
{
    return kStatements;
}

std::string local_today()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // `localtime_r` fills the caller's own structure, so concurrent calls do not overwrite each
    // other as they could with `localtime`. The fields are offset: a year of 124 and a month of 2
    // print as "2024-03".
    localtime_r(&now, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool episode_air_date_is_future(std::string_view air_date, std::string_view today)
{
    const std::string text = trimmed(air_date);
    if (text.empty())
        return false;
    // Only the date part counts: "2024-05-10T21:00:00Z" is compared as "2024-05-10". Any time or
    // zone after it is ignored.
    const std::string date = text.substr(0, std::min<std::size_t>(10, text.size()));
    if (!is_calendar_date(date))
        return false;
    // Comparing text gives date order because both sides are zero-padded from year to day, so
    // `today` must have the same "YYYY-MM-DD" form. The test is strict: with today "2024-05-10",
    // an episode dated that day is not future, and one dated "2024-05-11" is.
    return date > today;
}

// Goes through the same two helpers as the report, so the rows shown for one season follow the
// same choice between detail list and bare count.
Records expected_episode_rows_for_season(const Record& season, const Records& detail_episodes)
{
    const auto detail = detail_expected(detail_episodes);
    std::vector<Expected> scratch;
    Records out;
    for (const auto& e : expected_for(season, &detail, scratch)) {
        Record row = Record::object();
        row["episode_number"] = e.number;
        row["name"] = e.name;
        row["air_date"] = e.air_date;
        row["source"] = e.source;
        out.push_back(std::move(row));
    }
    return out;
}

// Converts the records to items and back around the shared collapse. The output therefore holds
// just the fields `record_of` writes; other fields of the input are dropped.
Records collapse_missing_episode_series(const Records& series_rows)
{
    std::vector<SeriesItem> items;
    items.reserve(series_rows.size());
    for (const auto& r : series_rows)
        items.push_back(item_of(r));
    Records out;
    for (const auto& s : collapse(items))
        out.push_back(record_of(s));
    return out;
}

// Loads libraries, series, present episodes and season details into memory first, then walks the
// collapsed series once, sorting each expected episode into present, missing or future. `today` is
// passed in, so the same database and date give the same rows; the creation time is the part taken
// from the clock.
Record compute_missing_episode_report(storage::sqlite::Database& db,
                                      const std::vector<std::int64_t>& library_ids,
                                      const Record& alignment,
                                      std::string_view today)
{
    const auto requested = non_zero(library_ids);
    std::vector<std::pair<std::int64_t, std::string>> libraries;
    {
        SQLite::Statement q(db, kStatements.libraries);
        // Binding no value leaves the parameter NULL, which the statement reads as no restriction
        // on the libraries.
        if (requested.empty())
            q.bind(1);
        else
            q.bind(1, ids_json(requested));
        while (q.executeStep())
            libraries.emplace_back(q.getColumn(0).getInt64(), column_text(q, 1));
    }
    if (libraries.empty())
        return empty_report(requested);
    std::vector<std::int64_t> selected;
    for (const auto& [id, name] : libraries)
        selected.push_back(id);
    // The later queries use the ids the database returned, not those requested, so disabled
    // libraries and libraries of another type drop out here.
    const std::string selected_json = ids_json(selected);

    std::vector<SeriesItem> items;
    {
        SQLite::Statement q(db, kStatements.series);
        q.bind(1, selected_json);
        while (q.executeStep()) {
            SeriesItem s;
            s.id = q.getColumn(0).getInt64();
            s.library_id = q.getColumn(1).getInt64();
            s.library_name = column_text(q, 2);
            s.title = column_text(q, 3);
            s.sort_title = column_text(q, 4);
            const auto year = q.getColumn(5);
            // The column may hold a number or text; the type is kept so the report shows the year
            // as stored, and NULL becomes "".
            s.year = year.isNull()      ? Record("")
                     : year.isInteger() ? Record(year.getInt64())
                                        : Record(year.getString());
            s.series_key = column_text(q, 6);
            s.path = column_text(q, 7);
            s.folder_id = column_text(q, 8);
            s.poster_source = column_text(q, 9);
            s.tmdb_id = trimmed(column_text(q, 10));
            // The id from the external ids is preferred; the provider id of the chosen metadata
            // row fills in when there is none.
            if (s.tmdb_id.empty())
                s.tmdb_id = trimmed(column_text(q, 11));
            const auto extra = q.getColumn(12);
            const Record meta =
                parse_extra(extra.isNull() ? std::nullopt : std::optional<std::string>(extra.getString()));
            if (meta.is_object() && meta.contains("seasons"))
                s.seasons = meta["seasons"];
            items.push_back(std::move(s));
        }
    }

    // (library, series key) -> its present (season, episode) slots, as season * 2^32 + episode.
    std::unordered_map<std::string, std::unordered_set<std::int64_t>> present;
    // Per series, the number of distinct episodes present and the set of their seasons. These
    // figures feed the merge suggestions and play no part in the missing count.
    std::unordered_map<std::string, std::pair<std::int64_t, std::set<std::int64_t>>> per_series;
    {
        SQLite::Statement q(db, kStatements.present);
        q.bind(1, selected_json);
        while (q.executeStep()) {
            const std::int64_t library = q.getColumn(0).getInt64();
            const std::string key = column_text(q, 1);
            const std::int64_t season = q.getColumn(2).getInt64();
            const std::int64_t episode = q.getColumn(3).getInt64();
            const std::string slot = series_slot(library, key);
            // Season 1, episode 5 is stored as 4294967301. The lookup further down must use the
            // same formula, and the pairing stays unique while episode numbers are below 2^32.
            present[slot].insert(season * (std::int64_t{1} << 32) + episode);
            auto& stats = per_series[slot];
            ++stats.first;
            stats.second.insert(season);
        }
    }

    // (library, series key) -> season number -> the detail's episode objects.
    std::unordered_map<std::string, std::map<std::int64_t, std::vector<Expected>>> details;
    {
        SQLite::Statement q(db, kStatements.seasons);
        q.bind(1, selected_json);
        while (q.executeStep()) {
            const auto extra = q.getColumn(3);
            const Record meta =
                parse_extra(extra.isNull() ? std::nullopt : std::optional<std::string>(extra.getString()));
            if (!meta.is_object() || !meta.contains("episodes") || !meta["episodes"].is_array())
                continue;
            // Assignment replaces an earlier list for the same season. The query is ordered by
            // item id, so with duplicate season items the one with the highest id decides.
            details[series_slot(q.getColumn(0).getInt64(), column_text(q, 1))][q.getColumn(2).getInt64()] =
                detail_expected(meta["episodes"]);
        }
    }

    // Merge suggestions: series keys of one library sharing a TMDB id.
    std::unordered_map<std::string, std::shared_ptr<Record>> suggestion_of_key;
    {
        // The pointers refer into `items`, which must not grow or be reordered while this block
        // runs.
        std::map<std::pair<std::int64_t, std::string>, std::vector<const SeriesItem*>> by_tmdb;
        for (const auto& s : items)
            if (s.library_id != 0 && !s.series_key.empty() && !s.tmdb_id.empty())
                by_tmdb[{s.library_id, s.tmdb_id}].push_back(&s);
        for (const auto& [group, members] : by_tmdb) {
            std::set<std::string> keys;
            for (const auto* m : members)
                keys.insert(m->series_key);
            // Several items under one series key are duplicates, which `collapse` handles; a
            // suggestion needs at least two different keys.
            if (keys.size() < 2)
                continue;
            std::vector<std::pair<std::int64_t, Record>> folders;
            for (const auto* m : members) {
                const auto stats = per_series.find(series_slot(m->library_id, m->series_key));
                Record f = Record::object();
                f["item_id"] = m->id;
                f["library_id"] = m->library_id;
                f["library_name"] = m->library_name;
                f["series_key"] = m->series_key;
                f["title"] = trimmed(m->title).empty() ? std::string("Senza titolo") : m->title;
                f["year"] = m->year;
                f["folder_id"] = m->folder_id;
                f["path"] = m->path;
                f["episodes"] = stats == per_series.end() ? 0 : stats->second.first;
                f["seasons"] =
                    stats == per_series.end() ? 0 : static_cast<std::int64_t>(stats->second.second.size());
                folders.emplace_back(f["episodes"].get<std::int64_t>(), std::move(f));
            }
            // The folder with the most episodes comes first, and equal counts are ordered by
            // lower-cased title. The first one names the merged folder, such as "Title (2019)", or
            // just "Title" when its year is unknown.
            std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
                if (a.first != b.first)
                    return a.first > b.first;
                return lower(a.second["title"].template get<std::string>()) <
                       lower(b.second["title"].template get<std::string>());
            });
            auto suggestion = std::make_shared<Record>(Record::object());
            (*suggestion)["kind"] = "same_tmdb_split";
            (*suggestion)["tmdb_id"] = group.second;
            // A reference into `folders`: title and year have to be read before the loop below
            // moves the objects out.
            const Record& first = folders.front().second;
            const std::string first_year = year_text(first["year"]);
            (*suggestion)["default_folder_name"] =
                first["title"].get<std::string>() + (first_year.empty() ? "" : " (" + first_year + ")");
            (*suggestion)["folders"] = Record::array();
            for (auto& [n, f] : folders)
                (*suggestion)["folders"].push_back(std::move(f));
            (*suggestion)["message"] =
                "TMDB indica che queste cartelle potrebbero appartenere alla stessa serie.";
            // All the keys of the group share one suggestion object; each report row later
            // receives its own copy of it.
            for (const auto& key : keys)
                suggestion_of_key[series_slot(group.first, key)] = suggestion;
        }
    }

    // `catalog_series` counts the items before this step and `series` those after it, so the
    // difference is the number of duplicates folded away.
    const auto canonical = collapse(items);
    Record summary = Record::object();
    summary["libraries"] = static_cast<std::int64_t>(libraries.size());
    summary["catalog_series"] = static_cast<std::int64_t>(items.size());
    summary["series"] = static_cast<std::int64_t>(canonical.size());
    for (const auto* key : {"series_with_tmdb",
                            "expected_episodes",
                            "present_episodes",
                            "missing_episodes",
                            "future_episodes",
                            "unknown_series"})
        summary[key] = 0;
    std::map<std::int64_t, Record> library_summaries;
    for (const auto& [id, name] : libraries)
        library_summaries.emplace(id, zero_library_summary(id, name));

    // Sorting these light keys and moving the rows afterwards avoids shuffling large JSON objects.
    // The index comes last, so rows equal in all other fields keep the order in which they were
    // created.
    struct RowOrder
    {
        std::string library;
        std::string title;
        std::int64_t season;
        std::int64_t episode;
        std::size_t index;

        bool operator<(const RowOrder& o) const
        {
            return std::tie(library, title, season, episode, index) <
                   std::tie(o.library, o.title, o.season, o.episode, o.index);
        }
    };

    Records rows;
    std::vector<RowOrder> order;
    std::vector<Expected> scratch;
    for (const auto& s : canonical) {
        auto lib = library_summaries.find(s.library_id);
        if (lib == library_summaries.end())
            lib = library_summaries.emplace(s.library_id, zero_library_summary(s.library_id, s.library_name))
                      .first;
        Record& ls = lib->second;
        ls["series"] = ls["series"].get<std::int64_t>() + 1;
        static const Record kNoSeason;
        std::map<std::int64_t, const Record*> season_map;
        if (s.seasons.is_array())
            for (const auto& entry : s.seasons) {
                if (!entry.is_object())
                    continue;
                const auto found = entry.find("season_number");
                const auto n = found == entry.end() ? std::nullopt : number_of(*found);
                // Seasons numbered 0 are left out of the comparison, and a season listed twice
                // takes its last entry. The stored pointers refer into `canonical`, which outlives
                // the map.
                if (n && *n > 0)
                    season_map[*n] = &entry;
            }
        const std::string slot = series_slot(s.library_id, s.series_key);
        const auto detail = s.series_key.empty() ? details.end() : details.find(slot);
        // Adds the seasons the series metadata does not list. `try_emplace` leaves a listed season
        // alone, so its episode count remains available should the detail list be empty.
        if (detail != details.end())
            for (const auto& [n, eps] : detail->second)
                season_map.try_emplace(n, &kNoSeason);
        if (!s.tmdb_id.empty())
            add(summary, ls, "series_with_tmdb");
        // With no season known there is nothing to compare, so the series is counted as unknown
        // and yields no rows. The TMDB count above has already been raised, so one series can
        // appear in both figures.
        if (season_map.empty()) {
            add(summary, ls, "unknown_series");
            continue;
        }
        const auto suggestion = s.series_key.empty() ? suggestion_of_key.end() : suggestion_of_key.find(slot);
        const std::string title = trimmed(s.title).empty() ? std::string("Senza titolo") : s.title;
        // The present episodes are indexed by series key, so for a series without one nothing can
        // be matched and its expected episodes all go on to the missing or future count.
        const auto slots = s.series_key.empty() ? present.end() : present.find(slot);
        for (const auto& [season, entry] : season_map) {
            const std::vector<Expected>* eps = nullptr;
            if (detail != details.end())
                if (const auto d = detail->second.find(season); d != detail->second.end())
                    eps = &d->second;
            const auto& expected = expected_for(*entry, eps, scratch);
            // Each expected episode then falls into exactly one of present, missing and future, so
            // those three counters add up to this one.
            add(summary, ls, "expected_episodes", static_cast<std::int64_t>(expected.size()));
            for (const auto& ep : expected) {
                const std::int64_t number = ep.number;
                if (slots != present.end() &&
                    slots->second.count(season * (std::int64_t{1} << 32) + number)) {
                    add(summary, ls, "present_episodes");
                    continue;
                }
                const std::string& air = ep.air_date;
                const bool future = episode_air_date_is_future(air, today);
                add(summary, ls, future ? "future_episodes" : "missing_episodes");
                Record row = Record::object();
                row["library_id"] = s.library_id;
                row["library_name"] = s.library_name;
                row["series_item_id"] = s.id;
                row["series_key"] = s.series_key;
                row["series_title"] = title;
                row["series_year"] = s.year;
                row["tmdb_id"] = s.tmdb_id;
                row["poster_source"] = s.poster_source;
                row["season_number"] = season;
                row["episode_number"] = number;
                row["episode_title"] = ep.name;
                row["air_date"] = air;
                row["status"] = future ? "future" : "missing";
                row["source"] = ep.source;
                // Rows without a suggestion carry an empty object, so the field exists in all of
                // them.
                row["merge_suggestion"] =
                    suggestion == suggestion_of_key.end() ? Record::object() : *suggestion->second;
                order.push_back({lower(s.library_name), lower(title), season, number, rows.size()});
                rows.push_back(std::move(row));
            }
        }
    }
    // Sorted by library name, series title, season and episode, with both names lower-cased.
    std::sort(order.begin(), order.end());
    Record sorted_rows = Record::array();
    for (const auto& o : order)
        sorted_rows.push_back(std::move(rows[o.index]));

    std::vector<std::pair<std::string, std::int64_t>> library_order;
    for (const auto& [id, s] : library_summaries)
        library_order.emplace_back(lower(s["library_name"].get<std::string>()), id);
    // The map above was walked by id, and the sort is stable, so libraries with the same name stay
    // in id order.
    std::stable_sort(library_order.begin(), library_order.end(), [](const auto& a, const auto& b) {
        return a.first < b.first;
    });
    summary["library_summaries"] = Record::array();
    for (const auto& [name, id] : library_order)
        summary["library_summaries"].push_back(std::move(library_summaries[id]));

    Record report = Record::object();
    report["created_at"] = sm::now_iso();
    report["library_ids"] = Record::array();
    for (const auto id : selected)
        report["library_ids"].push_back(id);
    // An alignment that is not an object, such as null when none was run, is written as an empty
    // object.
    report["alignment"] = alignment.is_object() ? alignment : Record::object();
    report["summary"] = std::move(summary);
    report["rows"] = std::move(sorted_rows);
    return report;
}

Result<fs::path> save_missing_episodes_report(const sm::MediaDb& media, const Record& report)
{
    QV_TRY(const auto dir, missing_episodes_report_dir(media));
    return write_health_report(
        dir, "quiverly_missing_episodes_", "latest_missing_episodes.json", report, report_stamp());
}

// Computes and saves in one go; a failed save is returned as an error even though the report
// itself was complete. An empty `today` is replaced by the local date.
Result<Record> find_missing_episodes(const sm::MediaDb& media,
                                     const std::vector<std::int64_t>& library_ids,
                                     const Record& alignment,
                                     std::string_view today)
{
    const std::string day = today.empty() ? local_today() : std::string(today);
    QV_TRY(Record report, sm::on_media_db(media, [&](storage::sqlite::Database& db) {
               return compute_missing_episode_report(db, library_ids, alignment, day);
           }));
    QV_TRY(const auto path, save_missing_episodes_report(media, report));
    // Added after the save, so the path is in the returned report but not in the file.
    report["report_path"] = path.string();
    return report;
}

// Read errors are not reported: the snapshot then keeps its defaults, with the id as the name and
// 0 items. It is taken before and after an alignment, and a problem here should not stop that
// work.
Record library_snapshot(const sm::MediaDb& media, std::int64_t library_id)
{
    Record out = Record::object();
    out["id"] = library_id;
    out["name"] = std::to_string(library_id);
    out["type"] = "";
    out["root_path"] = "";
    if (auto row = sm::get_library(media, library_id); row.ok() && row->has_value()) {
        out["name"] = (*row)->name;
        out["type"] = (*row)->type;
        out["root_path"] = (*row)->root_path;
    }
    std::int64_t items = 0;
    // The item count is taken from the library list, which needs a second read besides the
    // library's own row.
    if (auto listed = sm::list_libraries(media); listed.ok())
        for (const auto& l : *listed)
            if (l.id == library_id)
                items = l.item_count;
    out["items"] = items;
    return out;
}

std::string alignment_summary_line(const Record& before, const Record& after, const Record& counters)
{
    std::int64_t files = counter(counters, "logical_filesystem_files");
    // The logical file count is preferred, and a value of 0 falls back to the raw number of files.
    if (files == 0)
        files = counter(counters, "filesystem_files");
    // Items, orphan seasons and orphan series are added up: 4, 1 and 0 show as 5 removed. The
    // multipart removals are not part of this sum.
    const std::int64_t removed = counter(counters, "removed_items") +
                                 counter(counters, "removed_orphan_seasons") +
                                 counter(counters, "removed_orphan_series");
    return fmt::format(
        "{} - prima {} elementi, filesystem logico {}, dopo {}. Aggiunti {}, aggiornati {}, rimossi "
        "{}, metadata in coda {}.",
        text_field(before, "name"),
        counter(before, "items"),
        files,
        counter(after, "items"),
        counter(counters, "added_items"),
        counter(counters, "updated_items"),
        removed,
        counter(counters, "queued_scrape"));
}

// Aligns the libraries one after another and gathers their counters. The first failure ends the
// run and drops the gathered results, while sync events recorded for earlier libraries have
// already been handed to the store.
Result<Record> align_libraries_for_missing_episodes(const sm::MediaDb& media,
                                                    const fs::path& index,
                                                    const std::vector<std::int64_t>& library_ids,
                                                    std::string_view instance_tag)
{
    QV_TRY_VOID(media.init_media_db());
    const auto ids = non_zero(library_ids);
    Record aggregate = Record::object();
    aggregate["operation"] = "missing_episodes_align";
    aggregate["libraries"] = static_cast<std::int64_t>(ids.size());
    for (const auto* key : kAlignCounters)
        aggregate[key] = 0;
    aggregate["results"] = Record::array();
    // With nothing to align the zeroed aggregate is returned as a success, without `removed_total`
    // and `summary`.
    if (ids.empty())
        return aggregate;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Built once before the loop, so the sync events of all libraries in this run share one id;
    // the tag separates runs begun in the same second.
    const std::string run_id = fmt::format("missing-episodes-align-{}-{}", seconds, instance_tag);
    for (const auto id : ids) {
        const Record before = library_snapshot(media, id);
        QV_TRY(const auto stats, catalog::align_library_with_filesystem(media, index, id));
        // The alignment can succeed as a call and still signal an empty index through this key. It
        // is turned into an error here, before an event is recorded or a report is computed from
        // it.
        if (stats.contains("index_empty"))
            return Error(ErrorCode::invalid_argument, text_field(stats, "message"));
        const Record after = library_snapshot(media, id);
        const std::string line = alignment_summary_line(before, after, stats);
        sm::SyncEventInput event;
        event.operation = "missing_episodes_align";
        event.library_id = id;
        event.stats = nlohmann::json(stats);
        event.summary = line;
        event.status = "completed";
        event.run_id = run_id;
        // Recording the event is secondary: a failure is logged and the alignment goes on.
        if (auto recorded = sm::add_sync_event(media, event); !recorded.ok())
            logger()->warn("Sync Log: impossibile registrare allineamento episodi mancanti per libreria {}",
                           id);
        Record result = Record::object();
        result["before"] = before;
        result["after"] = after;
        result["stats"] = stats;
        result["summary"] = line;
        aggregate["results"].push_back(std::move(result));
        for (const auto* key : kAlignCounters)
            aggregate[key] = aggregate[key].get<std::int64_t>() + counter(stats, key);
    }
    const std::int64_t removed = aggregate["removed_items"].get<std::int64_t>() +
                                 aggregate["removed_orphan_seasons"].get<std::int64_t>() +
                                 aggregate["removed_orphan_series"].get<std::int64_t>();
    // The same three counters as in the per-library line, so the total agrees with the sum of the
    // lines.
    aggregate["removed_total"] = removed;
    aggregate["summary"] =
        fmt::format("Allineamento completato su {} librerie Serie TV: {} file aggiunti, {} "
                    "aggiornati, {} elementi rimossi, {} metadata in coda.",
                    ids.size(),
                    aggregate["added_items"].get<std::int64_t>(),
                    aggregate["updated_items"].get<std::int64_t>(),
                    removed,
                    aggregate["queued_scrape"].get<std::int64_t>());
    return aggregate;
}

// Runs alignment, report and database snapshot in that order, with progress from 5 to 100. Each
// failure is logged once and returned, and progress then stops at the last step announced.
Result<Record> run_missing_episode_scan(const sm::MediaDb& media,
                                        const fs::path& index,
                                        const std::vector<std::int64_t>& library_ids,
                                        const std::function<void(int, const std::string&)>& progress,
                                        std::string_view instance_tag)
{
    // The callback is optional; an empty function is skipped, since calling it would throw.
    const auto step = [&](int percent, const char* text) {
        if (progress)
            progress(percent, text);
    };
    const auto failed = [](const Error& error) {
        logger()->error("Scansione episodi mancanti fallita: {}", error.message);
        return error;
    };
    const auto ids = non_zero(library_ids);
    step(5, "Preparazione librerie selezionate...");
    step(12, "Allineamento primario con il file system...");
    auto alignment = align_libraries_for_missing_episodes(media, index, ids, instance_tag);
    if (!alignment.ok())
        return failed(alignment.error());
    step(58, "File system allineato. Calcolo episodi mancanti da TMDB...");
    // Must follow the alignment, so that files added or removed on disk are already reflected in
    // the catalogue being compared.
    auto report = find_missing_episodes(media, ids, *alignment);
    if (!report.ok())
        return failed(report.error());
    step(86, "Salvataggio snapshot nel database...");
    // By now the report file has been written, so a failure here returns an error but leaves that
    // file in place.
    auto run_id = sm::save_missing_episode_snapshot(media, *report);
    if (!run_id.ok())
        return failed(run_id.error());
    // Moved out after the snapshot has read it; the report must not be used through the old result
    // from here on.
    Record out = std::move(report).value();
    // An id of 0 is not passed on, so `db_run_id` is present just when there is a run to refer to.
    if (*run_id != 0)
        out["db_run_id"] = *run_id;
    step(100, "Conteggio aggiornato.");
    return out;
}

} // namespace qv::media::health
