/*
 * Turns a missing-episodes report into grouped views, reports cut down to some libraries, and one
 * JSON export file per library. Rows are grouped by series and season, and both the open and the
 * counted number of missing episodes are kept, since a season's open rows may count as zero. The
 * export writer checks the report and the chosen ids, then builds each library's payload from its
 * decorated and grouped rows and writes it. Marks, notes, stamp and time are gathered beforehand
 * in one inputs object, so the files of one export share them. The readers at the top let absent
 * or oddly typed fields pass as empty values.
 */
#include "media/health/missing_episode_export.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/text/unicode.h"
#include "media/health/health_report_file.h"
#include "media/inspector/inspector_format.h"
#include "storage/media/media_db.h"

namespace qv::media::health {

namespace {

namespace fs = std::filesystem;
namespace mi = media::inspector;

// Gives numbers as text too, so an id stored as 100 or as "100" yields the same key. Null,
// booleans, lists and objects give an empty text.
std::string text_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return {};
    const auto& v = row[key];
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number_integer())
        return std::to_string(v.get<std::int64_t>());
    if (v.is_number())
        return mi::compact(v, "");
    return {};
}

std::string trimmed_text(const Record& row, const char* key)
{
    return text::trimmed_unicode(text_of(row, key));
}

// A missing or unreadable number becomes 0. The code below therefore treats id 0 as no id and
// drops it from lists of libraries.
std::int64_t int_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return 0;
    return mi::int_or_none(row[key]).value_or(0);
}

// Booleans count as they are and numbers when not zero. A text gives false, even "true".
bool flag_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return false;
    const auto& v = row[key];
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    return false;
}

std::string lower(std::string_view text)
{
    return text::to_lower(text);
}

// Numbers and booleans count as filled even when they are 0 or false; null and empty texts, lists
// and objects do not.
bool non_empty(const Record& v)
{
    if (v.is_null())
        return false;
    if (v.is_string())
        return !v.get<std::string>().empty();
    if (v.is_object() || v.is_array())
        return !v.empty();
    return true;
}

std::string two_digits(std::int64_t n)
{
    return fmt::format("{:02d}", n);
}

std::string note_text(const NotesMap& notes, const std::string& key)
{
    const auto it = notes.find(key);
    if (it == notes.end())
        return {};
    return text::trimmed_unicode(text_of(it->second, "note"));
}

// Returns a reference into the report, or to a shared empty list when there are no usable rows.
// The report must outlive that reference, so do not pass a temporary and keep the result.
const Record& rows_list(const Record& report)
{
    static const Record empty = Record::array();
    if (report.is_object() && report.contains("rows") && report["rows"].is_array())
        return report["rows"];
    return empty;
}

// Stable, so rows with the same number keep their report order. A row without a number reads as 0
// and comes before episode 1.
void sort_by_episode(Records& rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const Record& a, const Record& b) {
        return int_of(a, "episode_number") < int_of(b, "episode_number");
    });
}

std::vector<std::int64_t> nonzero_sorted(std::vector<std::int64_t> ids)
{
    std::erase(ids, 0);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Skips zero and unreadable entries and keeps order and duplicates; anything but a list gives no
// ids.
std::vector<std::int64_t> ids_of(const Record& list)
{
    std::vector<std::int64_t> ids;
    if (list.is_array())
        for (const auto& v : list)
            if (const auto id = mi::int_or_none(v); id && *id != 0)
                ids.push_back(*id);
    return ids;
}

} // namespace

// Takes the first identity that is filled: series key, then TMDB id, then the title in lower case.
// In library 3 that gives "3:series:abc", "3:tmdb:100" or "3:title:lost". The library number keeps
// the same series in two libraries apart, and the middle word keeps a title "100" from meeting the
// TMDB id 100.
std::string missing_episode_group_key(const Record& row)
{
    const std::string library = std::to_string(int_of(row, "library_id"));
    if (const auto key = trimmed_text(row, "series_key"); !key.empty())
        return library + ":series:" + key;
    if (const auto tmdb = trimmed_text(row, "tmdb_id"); !tmdb.empty())
        return library + ":tmdb:" + tmdb;
    return library + ":title:" + lower(text_of(row, "series_title"));
}

// Works in two passes. The first collects the rows under their group key and takes the descriptive
// fields from the first row of each group; the second splits each group into seasons, counts them
// and adds the note. The groups are sorted at the end. The rows must be objects, because value()
// throws on other JSON types.
Records group_missing_episode_rows(const Records& rows, const NotesMap& notes)
{
    // The map sorts by key, so the order in which groups first appear is kept here. It decides
    // between groups that the final sort ranks equal.
    std::vector<std::string> order;
    std::map<std::string, Record> groups;
    for (const auto& row : rows) {
        const std::string key = missing_episode_group_key(row);
        auto it = groups.find(key);
        if (it == groups.end()) {
            Record g = Record::object();
            g["key"] = key;
            g["library_id"] = int_of(row, "library_id");
            g["library_name"] = text_of(row, "library_name");
            g["series_key"] = text_of(row, "series_key");
            const std::string title = text_of(row, "series_title");
            g["series_title"] = title.empty() ? std::string("Senza titolo") : title;
            g["series_year"] = text_of(row, "series_year");
            g["series_item_id"] = row.value("series_item_id", Record());
            g["tmdb_id"] = text_of(row, "tmdb_id");
            g["poster_source"] = "";
            g["merge_suggestion"] = Record::object();
            g["missing_count"] = 0;
            g["raw_missing_count"] = 0;
            g["ignored_single_count"] = 0;
            g["resolved_count"] = 0;
            g["future_count"] = 0;
            g["rows"] = Record::array();
            g["seasons"] = Record::array();
            g["series_note"] = "";
            it = groups.emplace(key, std::move(g)).first;
            order.push_back(key);
        }
        Record& g = it->second;
        // Later rows may fill in a poster or a merge suggestion that the first row lacked, but do
        // not replace one already found.
        if (!non_empty(g["poster_source"]) && non_empty(row.value("poster_source", Record())))
            g["poster_source"] = row["poster_source"];
        if (!non_empty(g["merge_suggestion"]) && non_empty(row.value("merge_suggestion", Record())))
            g["merge_suggestion"] = row["merge_suggestion"];
        // Future is tested before the manual mark, so a marked future episode counts as future.
        // The season split below uses the same order and must keep doing so: the group's future
        // and resolved counts come from here, the season lists from there.
        if (text_of(row, "status") == "future")
            g["future_count"] = int_of(g, "future_count") + 1;
        else if (flag_of(row, "manual_added"))
            g["resolved_count"] = int_of(g, "resolved_count") + 1;
        else
            g["raw_missing_count"] = int_of(g, "raw_missing_count") + 1;
        g["rows"].push_back(row);
    }

    Records out;
    out.reserve(order.size());
    for (const auto& key : order) {
        Record& g = groups[key];

        struct Season
        {
            Records missing, resolved, future;
        };

        // An ordered map, so the seasons come out by ascending number. Rows without a season
        // number fall under season 0.
        std::map<std::int64_t, Season> seasons;
        for (const auto& row : g["rows"]) {
            Season& s = seasons[int_of(row, "season_number")];
            if (text_of(row, "status") == "future")
                s.future.push_back(row);
            else if (flag_of(row, "manual_added"))
                s.resolved.push_back(row);
            else
                s.missing.push_back(row);
        }
        std::int64_t counted_total = 0;
        std::int64_t open_total = 0;
        std::int64_t ignored = 0;
        for (auto& [number, s] : seasons) {
            sort_by_episode(s.missing);
            sort_by_episode(s.resolved);
            sort_by_episode(s.future);
            // The open number is the plain count of missing rows. The counted number is what the
            // shared counting rule makes of it, and it can be 0 although rows are open.
            const auto open = static_cast<std::int64_t>(s.missing.size());
            const std::int64_t counted = mi::counted_open_missing_count(open);
            Record e = Record::object();
            e["season_number"] = number;
            e["missing_count"] = open;
            e["raw_missing_count"] = open;
            e["counted_missing_count"] = counted;
            // These rows stay listed but add nothing to missing_count. The flag is set on the
            // season's own copies of the rows; the group's flat "rows" list does not receive it.
            if (open > 0 && counted == 0) {
                e["ignored_single_open"] = true;
                for (auto& r : s.missing)
                    r["ignored_single_open"] = true;
                ignored += open;
            }
            e["resolved_count"] = static_cast<std::int64_t>(s.resolved.size());
            e["future_count"] = static_cast<std::int64_t>(s.future.size());
            // The parentheses matter: with braces the JSON library would wrap the list in another
            // list.
            e["missing_rows"] = Record(s.missing);
            e["resolved_rows"] = Record(s.resolved);
            e["future_rows"] = Record(s.future);
            g["seasons"].push_back(std::move(e));
            counted_total += counted;
            open_total += open;
        }
        // Replaces the count of the first pass by the sum over the seasons. With two seasons of
        // open 4, counted 4 and open 1, counted 0, missing_count is 4, raw_missing_count 5 and
        // ignored_single_count 1.
        g["missing_count"] = counted_total;
        g["raw_missing_count"] = open_total;
        g["ignored_single_count"] = ignored;
        // The note key is derived from the group record, so this has to come after its identity
        // fields are set and before the record is moved out.
        g["series_note"] = note_text(notes, missing_episode_series_note_key(g));
        out.push_back(std::move(g));
    }
    std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
        const auto rank = [](const Record& g) {
            const auto missing = int_of(g, "missing_count");
            // Larger missing counts come first, hence the minus sign. Among groups with nothing
            // missing, those with resolved episodes go after those without, then more future
            // episodes go first, then library and series names decide. For example, a group
            // missing 3 comes before one with no missing and no resolved episodes, and that one
            // before a group missing 0 with 2 resolved.
            return std::make_tuple(-missing,
                                   int_of(g, "resolved_count") > 0 && missing == 0 ? 1 : 0,
                                   -int_of(g, "future_count"),
                                   lower(text_of(g, "library_name")),
                                   lower(text_of(g, "series_title")));
        };
        return rank(a) < rank(b);
    });
    return out;
}

// Keeps the rows of the checked libraries and brings the summary in line with them. Other fields
// of the report are copied unchanged, and the ids used are recorded in filtered_library_ids.
Record filter_missing_episode_report(const Record& source,
                                     const std::vector<std::int64_t>& checked_ids,
                                     const Records& libraries)
{
    const std::vector<std::int64_t> checked = nonzero_sorted(checked_ids);
    const std::set<std::int64_t> chosen(checked.begin(), checked.end());
    Record rows = Record::array();
    for (const auto& row : rows_list(source))
        if (chosen.contains(int_of(row, "library_id")))
            rows.push_back(row);

    Record summary = source.is_object() && source.contains("summary") && source["summary"].is_object()
                         ? source["summary"]
                         : Record::object();
    // With a summary for each library, the totals are the sums over those kept: two kept libraries
    // with 5 and 7 missing episodes give 12. A field that a library summary lacks adds 0.
    if (summary.contains("library_summaries") && summary["library_summaries"].is_array()) {
        Record kept = Record::array();
        for (const auto& s : summary["library_summaries"])
            if (chosen.contains(int_of(s, "library_id")))
                kept.push_back(s);
        for (const char* key : {"series",
                                "series_with_tmdb",
                                "expected_episodes",
                                "present_episodes",
                                "missing_episodes",
                                "future_episodes",
                                "unknown_series"}) {
            std::int64_t sum = 0;
            for (const auto& s : kept)
                sum += int_of(s, key);
            summary[key] = sum;
        }
        summary["libraries"] = static_cast<std::int64_t>(kept.size());
        summary["library_summaries"] = std::move(kept);
    } else {
        summary["libraries"] = static_cast<std::int64_t>(checked.size());
        // Without summaries per library, totals can be kept when the checked libraries are the
        // ones the report covers. Both lists are sorted so that their order does not matter. If
        // the lists differ or one is empty, the figures are worked out again from the remaining
        // rows.
        const auto own = nonzero_sorted(ids_of(source.value("library_ids", Record::array())));
        if (checked.empty() || own.empty() || checked != own) {
            std::int64_t items = 0;
            for (const auto& lib : libraries)
                if (chosen.contains(int_of(lib, "id")) && text_of(lib, "type") == "series")
                    items += int_of(lib, "item_count");
            std::set<std::string> identities;
            std::set<std::string> with_tmdb;
            std::int64_t missing = 0;
            std::int64_t future = 0;
            for (const auto& row : rows) {
                const std::string lib = std::to_string(int_of(row, "library_id"));
                std::string identity = trimmed_text(row, "series_key");
                if (identity.empty())
                    identity = trimmed_text(row, "tmdb_id");
                if (identity.empty())
                    identity = text_of(row, "series_title");
                // The library number is part of the identity, so a series found in two libraries
                // counts twice. The line break separates the parts: library 1 with "23" stays
                // distinct from library 12 with "3".
                identities.insert(lib + "\n" + identity);
                if (const auto tmdb = trimmed_text(row, "tmdb_id"); !tmdb.empty())
                    with_tmdb.insert(lib + "\n" + tmdb);
                (text_of(row, "status") == "future" ? future : missing) += 1;
            }
            // Rows name only series with something to report, so the catalogue's item count is
            // preferred. The number of distinct identities stands in when that count is 0.
            summary["series"] = items != 0 ? items : static_cast<std::int64_t>(identities.size());
            summary["series_with_tmdb"] = static_cast<std::int64_t>(with_tmdb.size());
            summary["missing_episodes"] = missing;
            summary["future_episodes"] = future;
            // The rows cannot yield these three figures; with no library checked they are set to
            // 0.
            if (checked.empty())
                for (const char* key : {"expected_episodes", "present_episodes", "unknown_series"})
                    summary[key] = 0;
        }
    }
    Record out = source.is_object() ? source : Record::object();
    out["rows"] = std::move(rows);
    out["summary"] = std::move(summary);
    out["filtered_library_ids"] = checked;
    return out;
}

// Makes a library name fit for a file name. "Città & Co." first decomposes so that the accent
// becomes a separate mark, which is dropped; the run " & " becomes one underscore, and the final
// dot is stripped, leaving "Citta_Co".
std::string safe_report_slug(std::string_view name)
{
    const std::string decomposed = text::nfkd(name);
    std::string out;
    bool in_run = false;
    for (const unsigned char c : decomposed) {
        if (c >= 0x80)
            continue; // not ASCII: dropped, without starting a run
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        if (keep) {
            out.push_back(static_cast<char>(c));
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    const auto strip = [](char c) {
        return c == '.' || c == '_' || c == '-';
    };
    while (!out.empty() && strip(out.front()))
        out.erase(out.begin());
    while (!out.empty() && strip(out.back()))
        out.pop_back();
    // By now the text is plain ASCII, so cutting at 80 bytes cannot split a character.
    if (out.size() > 80)
        out.resize(80);
    return out.empty() ? std::string("libreria") : out;
}

// The report's own list wins, because it can name a library that has no rows. The rows are
// searched only when that list yields no id. Either way each id appears once, in order of first
// appearance.
std::vector<std::int64_t> report_library_ids(const Record& report)
{
    std::vector<std::int64_t> ids;
    for (const auto id : ids_of(report.is_object() ? report.value("library_ids", Record::array()) : Record()))
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    if (!ids.empty())
        return ids;
    for (const auto& row : rows_list(report))
        if (const auto id = int_of(row, "library_id");
            id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    return ids;
}

// An empty object means that no summary was found; the readers above then give 0 or an empty text
// for its fields.
Record library_summary_from_report(const Record& report, std::int64_t library_id)
{
    if (!report.is_object() || !report.contains("summary") || !report["summary"].is_object())
        return Record::object();
    const auto& summary = report["summary"];
    if (!summary.contains("library_summaries") || !summary["library_summaries"].is_array())
        return Record::object();
    for (const auto& s : summary["library_summaries"])
        if (int_of(s, "library_id") == library_id)
            return s;
    return Record::object();
}

// The name comes from the library list, then from the report's summary, then from the number, as
// in "Libreria 7". A library that is no longer in the list can therefore still be exported, as
// type "series" and with empty root fields.
Record library_export_context(const Records& libraries, const Record& report, std::int64_t library_id)
{
    const std::string fallback = "Libreria " + std::to_string(library_id);
    for (const auto& lib : libraries)
        if (int_of(lib, "id") == library_id) {
            const Record summary = library_summary_from_report(report, library_id);
            std::string name = text_of(lib, "name");
            if (name.empty())
                name = text_of(summary, "library_name");
            std::string type = text_of(lib, "type");
            return Record{{"id", library_id},
                          {"name", name.empty() ? fallback : name},
                          {"type", type.empty() ? std::string("series") : type},
                          {"root_path", text_of(lib, "root_path")},
                          {"root_folder_id", text_of(lib, "root_folder_id")}};
        }
    const Record summary = library_summary_from_report(report, library_id);
    std::string name = summary.empty() ? std::string() : text_of(summary, "library_name");
    return Record{{"id", library_id},
                  {"name", name.empty() ? fallback : name},
                  {"type", "series"},
                  {"root_path", ""},
                  {"root_folder_id", ""}};
}

Record missing_episode_row_export(const Record& row, const NotesMap& notes)
{
    const auto season = int_of(row, "season_number");
    const auto episode = int_of(row, "episode_number");
    // The stored key is preferred and is computed only when absent. The note lookup below depends
    // on it, since episode notes are filed under "episode|" plus this key.
    std::string key = text_of(row, "accounting_key");
    if (key.empty())
        key = missing_episode_accounting_key(row);
    std::string status = text_of(row, "status");
    return Record{
        {"season_number", season},
        {"episode_number", episode},
        {"code", episode > 0 ? "S" + two_digits(season) + "E" + two_digits(episode) : std::string()},
        {"title", text_of(row, "episode_title")},
        {"air_date", text_of(row, "air_date")},
        {"status", status.empty() ? std::string("missing") : status},
        {"source", text_of(row, "source")},
        {"manual_added", flag_of(row, "manual_added")},
        {"ignored_single_open", flag_of(row, "ignored_single_open")},
        {"accounting_key", key},
        {"note", note_text(notes, "episode|" + key)}};
}

// Selects one library's rows, decorates them with the marks, groups them with the notes and
// reshapes the groups for the file. The report must be an object, because value() below throws on
// other types; write_missing_episode_library_exports checks this first.
Record build_missing_episode_library_export_payload(const Record& report,
                                                    std::int64_t library_id,
                                                    const Records& libraries,
                                                    const MarksMap& marks,
                                                    const NotesMap& notes,
                                                    std::string_view generated_at)
{
    Records own;
    for (const auto& row : rows_list(report))
        if (int_of(row, "library_id") == library_id)
            own.push_back(row);
    // Decorating comes first, since grouping sorts rows by their status and manual_added fields.
    const Records groups = group_missing_episode_rows(decorate_missing_episode_rows(own, marks), notes);
    const Record summary = library_summary_from_report(report, library_id);

    Records series;
    std::int64_t with_missing = 0;
    std::int64_t missing_open = 0;
    std::int64_t manual_added = 0;
    std::int64_t future = 0;
    for (const auto& g : groups) {
        Record seasons = Record::array();
        for (const auto& s : g["seasons"]) {
            const auto season = int_of(s, "season_number");
            Record lists = Record{{"missing_open", Record::array()},
                                  {"ignored_open", Record::array()},
                                  {"manual_added", Record::array()},
                                  {"future", Record::array()}};
            // Open rows are gathered apart because their place depends on the season's counts,
            // which are compared below.
            Record open_rows = Record::array();
            for (const auto& r : s.value("missing_rows", Record::array()))
                open_rows.push_back(missing_episode_row_export(r, notes));
            for (const auto& r : s.value("resolved_rows", Record::array()))
                lists["manual_added"].push_back(missing_episode_row_export(r, notes));
            for (const auto& r : s.value("future_rows", Record::array()))
                lists["future"].push_back(missing_episode_row_export(r, notes));
            const std::int64_t open = s.contains("raw_missing_count")
                                          ? int_of(s, "raw_missing_count")
                                          : static_cast<std::int64_t>(open_rows.size());
            const std::int64_t counted = s.contains("counted_missing_count")
                                             ? int_of(s, "counted_missing_count")
                                             : mi::counted_open_missing_count(open);
            std::int64_t ignored_open = 0;
            // The same test as in the grouping: an open season counted as 0 lists its rows under
            // ignored_open, otherwise they go under missing_open. With open 4 and counted 4, four
            // rows land in missing_open and ignored_open stays 0.
            if (open > 0 && counted == 0) {
                lists["ignored_open"] = std::move(open_rows);
                ignored_open = open;
            } else {
                lists["missing_open"] = std::move(open_rows);
            }
            // The entries are evaluated from left to right, so "episodes" has to stay last: it
            // moves the lists away, and the sizes before it are read from them.
            seasons.push_back(
                Record{{"season_number", season},
                       {"season_label", "S" + two_digits(season)},
                       {"missing_open", counted},
                       {"ignored_open", ignored_open},
                       {"manual_added", static_cast<std::int64_t>(lists["manual_added"].size())},
                       {"future", static_cast<std::int64_t>(lists["future"].size())},
                       {"episodes", std::move(lists)}});
        }
        const auto g_missing = int_of(g, "missing_count");
        with_missing += g_missing > 0 ? 1 : 0;
        missing_open += g_missing;
        manual_added += int_of(g, "resolved_count");
        future += int_of(g, "future_count");
        series.push_back(Record{{"title", text_of(g, "series_title")},
                                {"year", text_of(g, "series_year")},
                                {"tmdb_id", text_of(g, "tmdb_id")},
                                {"series_key", text_of(g, "series_key")},
                                {"series_item_id", int_of(g, "series_item_id")},
                                {"poster_source", text_of(g, "poster_source")},
                                {"note", text_of(g, "series_note")},
                                {"missing_open", g_missing},
                                {"manual_added", int_of(g, "resolved_count")},
                                {"future", int_of(g, "future_count")},
                                {"seasons", std::move(seasons)}});
    }
    // Replaces the grouping's order, which puts the most missing first, by an alphabetical one.
    // Year and TMDB id separate series of the same title.
    std::stable_sort(series.begin(), series.end(), [](const Record& a, const Record& b) {
        return std::make_tuple(lower(text_of(a, "title")), text_of(a, "year"), text_of(a, "tmdb_id")) <
               std::make_tuple(lower(text_of(b, "title")), text_of(b, "year"), text_of(b, "tmdb_id"));
    });

    Record totals = Record{{"series_exported", static_cast<std::int64_t>(series.size())},
                           {"series_with_missing_open", with_missing},
                           {"missing_open", missing_open},
                           {"manual_added", manual_added},
                           {"future", future},
                           {"report_rows", static_cast<std::int64_t>(own.size())}};
    // These figures cannot be counted from the rows and are taken from the library's summary, as 0
    // where it lacks them.
    for (const char* key : {"expected_episodes", "present_episodes", "series_with_tmdb", "unknown_series"})
        totals[key] = int_of(summary, key);
    totals["catalog_series"] = int_of(summary, "series");

    // Turns an absent field into null, so the keys of source_report are present in every payload.
    const auto value_or_null = [&](const char* key) {
        return report.is_object() && report.contains(key) && !report[key].is_null() ? report[key] : Record();
    };
    Record source = Record{{"db_run_id", value_or_null("db_run_id")},
                           {"created_at", value_or_null("created_at")},
                           {"report_path", value_or_null("report_path")},
                           {"library_ids", Record(ids_of(report.value("library_ids", Record::array())))}};
    return Record{{"type", "quiverly_missing_episodes_library_export"},
                  {"schema_version", 1},
                  {"generated_at", std::string(generated_at)},
                  {"source_report", std::move(source)},
                  {"library", library_export_context(libraries, report, library_id)},
                  {"totals", std::move(totals)},
                  {"series", Record(std::move(series))}};
}

// An empty row list is enough, since it can be the result of a count that found nothing missing.
// Without a row list, a summary with some content is needed.
bool missing_episode_report_exportable(const Record& report)
{
    if (!report.is_object() || report.empty())
        return false;
    if (report.contains("rows") && report["rows"].is_array())
        return true;
    return report.contains("summary") && report["summary"].is_object() && !report["summary"].empty();
}

// Reads the marks, the notes and the clock once for the whole export, so that files written one
// after the other agree. Only a failure to get the report folder is returned as an error here.
Result<MissingEpisodeExportInputs> missing_episode_export_inputs(const storage::media::MediaDb& media)
{
    auto dir = missing_episodes_report_dir(media);
    if (!dir.ok())
        return dir.error();
    MissingEpisodeExportInputs inputs;
    inputs.marks = load_missing_episode_marks(media);
    inputs.notes = load_missing_episode_notes(*dir / std::string(kNotesFileName));
    inputs.folder = *dir / "exports";
    inputs.stamp = report_stamp();
    inputs.generated_at = storage::media::now_iso();
    return inputs;
}

// All checks come before the first write, so a rejected request leaves no files. A failed write
// ends the export with its error, and files written before it stay in place.
Result<std::vector<fs::path>>
write_missing_episode_library_exports(const Record& report,
                                      const std::vector<std::int64_t>& library_ids,
                                      const Records& libraries,
                                      const MissingEpisodeExportInputs& inputs)
{
    if (!missing_episode_report_exportable(report))
        return Error(ErrorCode::invalid_argument,
                     "Nessun conteggio episodi mancanti disponibile. Premi prima Aggiorna conteggio.");
    // Zero ids and repeats are dropped while the caller's order is kept. A repeated id would lead
    // to the same path, since name, id and stamp are all equal.
    std::vector<std::int64_t> ids;
    for (const auto id : library_ids)
        if (id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    if (ids.empty())
        return Error(ErrorCode::invalid_argument, "Nessuna libreria selezionata per l'export.");
    // A library missing from the report has to be refused: its export would show no missing
    // episodes although it was not counted. All such names are gathered, so one message covers
    // them.
    const auto present = report_library_ids(report);
    std::string absent;
    for (const auto id : ids)
        if (std::find(present.begin(), present.end(), id) == present.end())
            absent +=
                (absent.empty() ? "" : ", ") + text_of(library_export_context(libraries, report, id), "name");
    if (!absent.empty())
        return Error(ErrorCode::invalid_argument,
                     "Queste librerie non sono presenti nell'ultimo conteggio salvato: " + absent +
                         ". Premi Aggiorna conteggio prima di esportarle.");

    AtomicWriteOptions options;
    std::vector<fs::path> paths;
    Record manifest_entries = Record::array();
    for (const auto id : ids) {
        const Record payload = build_missing_episode_library_export_payload(
            report, id, libraries, inputs.marks, inputs.notes, inputs.generated_at);
        const std::string name = text_of(payload["library"], "name");
        const fs::path path =
            inputs.folder /
            fmt::format("missing_episodes_{}_{}_{}.json", safe_report_slug(name), id, inputs.stamp);
        if (auto written = write_file_atomic(path, report_json_text(payload), options); !written.ok())
            return written.error();
        paths.push_back(path);
        const auto& totals = payload["totals"];
        manifest_entries.push_back(Record{{"library_id", id},
                                          {"library_name", name},
                                          {"path", path.string()},
                                          {"missing_open", totals["missing_open"]},
                                          {"manual_added", totals["manual_added"]},
                                          {"future", totals["future"]}});
    }
    // Paths holds only library files at this point, so a manifest is written for two or more of
    // them. Its own path is appended last.
    if (paths.size() > 1) {
        const Record manifest = Record{{"type", "quiverly_missing_episodes_export_manifest"},
                                       {"schema_version", 1},
                                       {"generated_at", inputs.generated_at},
                                       {"libraries", std::move(manifest_entries)}};
        const fs::path path = inputs.folder / fmt::format("missing_episodes_manifest_{}.json", inputs.stamp);
        if (auto written = write_file_atomic(path, report_json_text(manifest), options); !written.ok())
            return written.error();
        paths.push_back(path);
    }
    return paths;
}

} // namespace qv::media::health
