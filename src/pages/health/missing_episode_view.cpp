/*
 * Turns JSON records of series groups, seasons, episode rows and duplicate folders into filtered
 * lists, display texts, counts and merge tasks. Fields are read mainly through small readers that
 * replace an absent or mistyped value with an empty text, 0, false or an empty list, so incomplete
 * records still give a result. The season texts take their open and counted numbers from one
 * shared calculation, which keeps the card, tooltip and panel title consistent. For duplicate
 * folders, a group key links a card's choice to its group, and the group's own defaults fill in
 * when the choice is incomplete. The render signature and the up-to-date check both compare the
 * report's libraries in the same sorted form. Nothing is kept between calls except one constant
 * empty list.
 */
#include "pages/health/missing_episode_view.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/text/unicode.h"
#include "media/inspector/inspector_format.h"

namespace qv::pages::health {

namespace {

namespace mi = media::inspector;

// Booleans, null, arrays and objects give an empty text, the same as an absent key. Integers are
// written in plain decimal, so an id stored as 1399 or as "1399" reads the same.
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

// Blank fields come back empty, which lets callers choose a fallback with a simple empty() test.
std::string trimmed_text(const Record& row, const char* key)
{
    return text::trimmed_unicode(text_of(row, key));
}

// An absent key, an unconvertible value and a real 0 all read as 0. Where the difference matters,
// the caller has to test for the key first, as season_counts does.
std::int64_t int_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return 0;
    return mi::int_or_none(row[key]).value_or(0);
}

// Only booleans and numbers can set a flag; a text such as "true" reads as false.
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

// Returns a reference into row, or to the shared empty array, so row must outlive the use of the
// result. The static array is what makes the fallback safe to return by reference.
const Record& list_of(const Record& row, const char* key)
{
    static const Record empty = Record::array();
    if (row.is_object() && row.contains(key) && row[key].is_array())
        return row[key];
    return empty;
}

// Two digits is a minimum width, not a limit: 7 gives "S07" and 120 gives "S120".
std::string code(std::int64_t season)
{
    return fmt::format("S{:02d}", season);
}

std::string fmt_int(std::int64_t n)
{
    return mi::fmt_int(Record(n));
}

// Splits on ASCII white space only. Runs of blanks, and blanks at either end, produce no empty
// words.
std::vector<std::string> split_blank(std::string_view text)
{
    std::vector<std::string> out;
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!word.empty())
                out.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty())
        out.push_back(std::move(word));
    return out;
}

// Slides a four-character window over the text and returns the first one that is all digits and in
// range. A window may lie inside a longer run: in "12019", 1201 is out of range and the next
// window gives 2019. With parenthesised set, the characters directly around the window must be "("
// and ")", so "(1999)" matches and "(1999-2003)" does not.
std::optional<int> year_in(std::string_view text, bool parenthesised)
{
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        // The bounds tests come before the indexing: i == 0 has no character before it, and i + 4
        // >= size has none after it.
        if (parenthesised && (i == 0 || text[i - 1] != '(' || i + 4 >= text.size() || text[i + 4] != ')'))
            continue;
        bool digits = true;
        for (std::size_t k = 0; k < 4; ++k)
            digits = digits && text[i + k] >= '0' && text[i + k] <= '9';
        if (!digits)
            continue;
        const int value = std::stoi(std::string(text.substr(i, 4)));
        if (value >= 1800 && value <= 2199)
            return value;
    }
    return std::nullopt;
}

// Builds the single text that a query is matched against. Each season adds both its code and its
// Italian name, such as "s02" and "stagione 2", along with its raw missing and resolved counts, so
// those numbers can be searched too.
std::string search_text(const Record& group)
{
    std::vector<std::string> parts{text_of(group, "series_title"),
                                   text_of(group, "series_year"),
                                   text_of(group, "library_name"),
                                   text_of(group, "tmdb_id"),
                                   text_of(group, "series_key")};
    for (const auto& s : list_of(group, "seasons")) {
        const auto n = int_of(s, "season_number");
        parts.push_back(fmt::format("s{:02d}", n));
        parts.push_back("stagione " + std::to_string(n));
        parts.push_back(std::to_string(int_of(s, "raw_missing_count")));
        parts.push_back(std::to_string(int_of(s, "resolved_count")));
    }
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : " ") + p;
    return out;
}

} // namespace

// A blank query returns the groups unchanged. Otherwise each word is looked up on its own, so word
// order in the query does not matter, and the result keeps the order of the input.
Records filter_missing_episode_groups(const Records& groups, std::string_view query)
{
    const std::string q = text::trimmed_unicode(query);
    if (q.empty())
        return groups;

    struct Term
    {
        std::string plain, normal;
    };

    std::vector<Term> terms;
    // split_blank returns strings that own their characters, so the words stay valid after the
    // temporary case-folded query is gone.
    for (auto& word : split_blank(text::casefold(q))) {
        std::string normal = mi::normalize_series_name(word);
        // A word may normalise to nothing. An empty needle is found in every text and would make
        // the term match all groups, so the word itself is used instead.
        terms.push_back({word, normal.empty() ? word : normal});
    }
    Records out;
    for (const auto& g : groups) {
        const std::string text = search_text(g);
        const std::string folded = text::casefold(text);
        const std::string normal = mi::normalize_series_name(text);
        // Each term may match in either form, so one word can hit the case-folded text and the
        // next one the normalised text.
        const bool all = std::all_of(terms.begin(), terms.end(), [&](const Term& t) {
            return folded.find(t.plain) != std::string::npos || normal.find(t.normal) != std::string::npos;
        });
        if (all)
            out.push_back(g);
    }
    return out;
}

std::optional<int> missing_episode_group_year(const Record& group)
{
    if (auto year = year_in(text_of(group, "series_year"), false))
        return year;
    return year_in(text_of(group, "series_title"), true);
}

// Sorts small keys instead of records. For descending order, 2020 becomes (0, -2020, i) and 1999
// becomes (0, -1999, i), while a group without a year becomes (1, 0, i) and lands last in both
// directions. The index breaks ties, which std::sort alone would not keep in input order.
Records sort_missing_episode_groups_by_year(const Records& groups, bool descending)
{
    std::vector<std::tuple<int, int, std::size_t>> keys;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto year = missing_episode_group_year(groups[i]);
        keys.emplace_back(year ? 0 : 1, year ? (descending ? -*year : *year) : 0, i);
    }
    std::sort(keys.begin(), keys.end());
    Records out;
    for (const auto& k : keys)
        out.push_back(groups[std::get<2>(k)]);
    return out;
}

bool sort_year_setting_enabled(std::string_view stored)
{
    const std::string v = text::to_lower(text::trimmed_unicode(stored));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Descending is the default: an empty or unknown value also returns true.
bool sort_year_setting_descending(std::string_view stored)
{
    const std::string v = text::to_lower(text::trimmed_unicode(stored));
    return !(v == "asc" || v == "crescente");
}

// The order of the tests decides mixed cases. With nothing missing, an ignored single wins even if
// future episodes exist; with only future episodes the state is "missing", not "resolved".
std::string season_summary_state(const Record& group)
{
    const auto missing = int_of(group, "missing_count");
    if (missing == 0 && int_of(group, "ignored_single_count") > 0)
        return "ignored";
    if (missing == 0 && int_of(group, "future_count") == 0)
        return "resolved";
    return "missing";
}

// Lists at most four seasons and sums up the rest: six seasons give four entries and "+2". A
// season with nothing open and nothing future is struck through with 0; the others show their
// counted number, with resolved and future counts in parentheses.
std::string season_summary_text(const Record& group, bool dark)
{
    const auto& seasons = list_of(group, "seasons");
    if (seasons.empty())
        return "Nessun buco";
    std::vector<std::string> chunks;
    std::size_t shown = 0;
    for (const auto& s : seasons) {
        if (shown == 4)
            break;
        ++shown;
        const auto c = season_counts(s);
        const auto resolved = int_of(s, "resolved_count");
        const auto future = int_of(s, "future_count");
        if (c.open == 0 && future == 0) {
            std::string t = code(int_of(s, "season_number")) + ": 0";
            if (resolved > 0)
                t += " (" + fmt_int(resolved) + " ok)";
            chunks.push_back(mi::green_strike(t, dark));
            continue;
        }
        std::string t = code(int_of(s, "season_number")) + ": ";
        // A single open episode that is not counted is shown as ignored rather than as a red 0.
        t += c.open == 1 && c.counted == 0 ? mi::muted_inline("1 ign.")
                                           : mi::red_count(Record(c.counted), dark);
        std::vector<std::string> extra;
        if (resolved > 0)
            extra.push_back(fmt_int(resolved) + " ok");
        if (future > 0)
            extra.push_back(fmt_int(future) + " fut.");
        if (!extra.empty()) {
            t += " (" + extra[0];
            for (std::size_t i = 1; i < extra.size(); ++i)
                t += ", " + extra[i];
            t += ")";
        }
        chunks.push_back(t);
    }
    if (seasons.size() > shown)
        chunks.push_back("+" + std::to_string(seasons.size() - shown));
    std::string out;
    for (const auto& c : chunks)
        out += (out.empty() ? "" : " · ") + c;
    return out;
}

// Unlike the card summary, this covers all the seasons, one per line in plain text. An open but
// uncounted season gets its own wording, so it is not taken for a finished one.
std::string season_tooltip(const Record& group)
{
    std::vector<std::string> lines;
    for (const auto& s : list_of(group, "seasons")) {
        const auto c = season_counts(s);
        const auto resolved = int_of(s, "resolved_count");
        const auto future = int_of(s, "future_count");
        std::vector<std::string> parts;
        if (c.counted > 0)
            parts.push_back(fmt_int(c.counted) + " mancanti conteggiati");
        if (c.open > 0 && c.counted == 0)
            parts.push_back(fmt_int(c.open) + " aperto non conteggiato");
        if (c.open == 0 && future == 0)
            parts.push_back("conclusa");
        if (resolved > 0)
            parts.push_back(fmt_int(resolved) + " aggiunti manualmente");
        if (future > 0)
            parts.push_back(fmt_int(future) + " futuri");
        // Guards parts[0] below. With counts of zero or more at least one part is present, so only
        // negative numbers in the record lead here.
        if (parts.empty())
            continue;
        std::string line = code(int_of(s, "season_number")) + ": " + parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i)
            line += ", " + parts[i];
        lines.push_back(line);
    }
    std::string out;
    for (const auto& l : lines)
        out += (out.empty() ? "" : "\n") + l;
    return out;
}

std::vector<CardBadge> card_badges(const Record& group)
{
    std::vector<CardBadge> out;
    // Zero counts add no badge; the order of the calls below is the order of the badges.
    const auto add = [&](std::int64_t n, const char* suffix, const char* state) {
        if (n != 0)
            out.push_back({fmt_int(n) + suffix, state});
    };
    add(int_of(group, "missing_count"), " manc.", "error");
    add(int_of(group, "ignored_single_count"), " ign.", "info");
    add(int_of(group, "resolved_count"), " ok", "ok");
    add(int_of(group, "future_count"), " futuri", "info");
    // value() returns a temporary and list_of a reference into it, so the size must be taken
    // within this same expression. One folder alone is nothing to merge, hence the test for more
    // than one.
    const auto folders = static_cast<std::int64_t>(
        list_of(group.value("merge_suggestion", Record::object()), "folders").size());
    if (folders > 1)
        add(folders, " cartelle", "warning");
    return out;
}

std::string card_meta_text(const Record& group)
{
    std::string year = trimmed_text(group, "series_year");
    std::string library = text_of(group, "library_name");
    return (year.empty() ? std::string("-") : year) + " · " +
           (library.empty() ? std::string("Libreria") : library);
}

bool card_resolved(const Record& group)
{
    return int_of(group, "missing_count") == 0 && int_of(group, "ignored_single_count") == 0 &&
           int_of(group, "future_count") == 0;
}

// Fits as many columns as the minimum card width allows, then widens the cards to share the rest.
// With viewport 1000, spacing 10, minimum 200 and margin 20, 980 is available, 990 / 210 gives 4
// columns, and (980 - 30) / 4 gives cards of 237. A narrower space still gives one column of the
// minimum width. The sum of minimum_card and spacing must be above 0.
GridMetrics
missing_episode_grid_metrics(int viewport, int fallback, int spacing, int minimum_card, int margin)
{
    const int width = viewport <= 80 ? fallback : viewport;
    const int available = std::max(minimum_card, width - margin);
    // n cards have only n - 1 gaps, so one extra spacing is added to the space before dividing by
    // card plus gap.
    const int columns = std::max(1, (available + spacing) / (minimum_card + spacing));
    const int card = std::max(minimum_card, (available - spacing * (columns - 1)) / columns);
    return {columns, card};
}

// The stored raw count wins over the number of missing rows, even when it is 0. A counted value of
// 0, or none, is worked out again from the open count, so callers should use this result rather
// than the stored field.
SeasonCounts season_counts(const Record& season)
{
    SeasonCounts c;
    c.open = season.contains("raw_missing_count")
                 ? int_of(season, "raw_missing_count")
                 : static_cast<std::int64_t>(list_of(season, "missing_rows").size());
    c.counted = int_of(season, "counted_missing_count");
    if (c.counted == 0)
        c.counted = mi::counted_open_missing_count(Record(c.open));
    // Needs the flag, an open episode and nothing counted; once the season counts, the flag has no
    // effect here.
    c.single = flag_of(season, "ignored_single_open") && c.open > 0 && c.counted == 0;
    // Judged by the row lists and not by the counts, so a season without missing or future rows is
    // concluded whatever its raw_missing_count says.
    c.concluded = list_of(season, "missing_rows").empty() && list_of(season, "future_rows").empty();
    return c;
}

// Takes the resolved and future numbers from the row lists, whereas the card texts read the stored
// resolved_count and future_count. The uncounted remark appears only for a single open episode,
// never on a concluded season.
std::string season_panel_title(const Record& season, bool dark)
{
    const auto c = season_counts(season);
    const std::string s = fmt::format("{:02d}", int_of(season, "season_number"));
    const std::string resolved = fmt_int(static_cast<std::int64_t>(list_of(season, "resolved_rows").size()));
    const std::string future = fmt_int(static_cast<std::int64_t>(list_of(season, "future_rows").size()));
    if (c.concluded)
        return mi::green_strike(
            "S" + s + "  |  0 aperti  |  " + resolved + " aggiunti  |  " + future + " futuri", dark);
    const std::string missing = c.counted > 0 ? mi::red_count(Record(c.counted), dark) : std::string("0");
    std::string ignored;
    if (c.single)
        ignored = "  |  " + mi::muted_inline(fmt_int(c.open) + " non conteggiato");
    return "S" + s + "  |  " + missing + " aperti  |  " + resolved + " aggiunti  |  " + future + " futuri" +
           ignored;
}

// The result is HTML, so the library name and the TMDB id are escaped before they are joined in.
// The uncounted part and the note are left out when they are 0 or blank.
std::string detail_meta_text(const Record& group, bool dark)
{
    std::string library = text_of(group, "library_name");
    std::string tmdb = trimmed_text(group, "tmdb_id");
    std::string text = (library.empty() ? std::string("Libreria") : mi::html_escape(library)) + " · TMDB " +
                       (tmdb.empty() ? std::string("-") : mi::html_escape(tmdb)) + " · " +
                       mi::red_count(Record(int_of(group, "missing_count")), dark) + " aperti · " +
                       fmt_int(int_of(group, "resolved_count")) + " aggiunti · " +
                       fmt_int(int_of(group, "future_count")) + " futuri";
    if (const auto ignored = int_of(group, "ignored_single_count"); ignored != 0)
        text += " · " + fmt_int(ignored) + " non conteggiati";
    if (const std::string note = trimmed_text(group, "series_note"); !note.empty())
        text += "<br>" + mi::note_inline(mi::short_note(Record(note), 180), dark);
    return text;
}

// The first match wins: a future row stays "future" even when it is also marked as added manually.
std::string episode_row_state(const Record& row)
{
    if (text_of(row, "status") == "future")
        return "future";
    if (flag_of(row, "manual_added"))
        return "resolved";
    if (flag_of(row, "ignored_single_open"))
        return "ignored";
    return "missing";
}

// Keeps the rows that episode_row_state calls "missing". It reads the stored counted_missing_count
// without the fallback in season_counts, so a season lacking that field adds no rows.
Records counted_missing_episode_rows(const Record& group)
{
    Records out;
    for (const auto& s : list_of(group, "seasons")) {
        if (int_of(s, "counted_missing_count") <= 0)
            continue;
        for (const auto& r : list_of(s, "missing_rows"))
            if (text_of(r, "status") != "future" && !flag_of(r, "manual_added") &&
                !flag_of(r, "ignored_single_open"))
                out.push_back(r);
    }
    return out;
}

// Marking needs at least one counted missing row. Restoring looks at the group's flat "rows" list
// instead of its seasons and needs a manually added row that is not future. An empty or non-object
// group enables nothing.
SeriesButtons series_buttons(const Record& group)
{
    SeriesButtons b;
    if (!group.is_object() || group.empty())
        return b;
    b.note = true;
    b.mark = !counted_missing_episode_rows(group).empty();
    for (const auto& r : list_of(group, "rows"))
        b.restore = b.restore || (text_of(r, "status") != "future" && flag_of(r, "manual_added"));
    return b;
}

// An empty list also gives 0, so callers must check for folders before indexing.
std::size_t merge_destination_index(const Records& folders)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < folders.size(); ++i) {
        const auto key = [&](const Record& f) {
            return std::make_tuple(
                int_of(f, "episodes"), int_of(f, "seasons"), text::to_lower(text_of(f, "title")));
        };
        // Tuples compare field by field: with equal episodes and seasons, "b" beats "a". The
        // strict comparison keeps the earlier folder on a full tie.
        if (key(folders[best]) < key(folders[i]))
            best = i;
    }
    return best;
}

// Digits are collected from anywhere in the id, so "tv-1399" gives 1399. A type other than "movie"
// leads to the "/tv/" path, but the season is added only for "tv" and a number above 0: 1399 with
// season 2 gives "/tv/1399/season/2".
std::optional<std::string>
tmdb_page_path(std::string_view tmdb_id, std::string_view media_type, std::int64_t season)
{
    std::string digits;
    for (const char c : tmdb_id)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    if (digits.empty())
        return std::nullopt;
    const std::string type = text::to_lower(media_type);
    if (type == "movie")
        return "/movie/" + digits;
    std::string path = "/tv/" + digits;
    if (type == "tv" && season > 0)
        path += "/season/" + std::to_string(season);
    return path;
}

std::string series_folder_item_folder(const Record& item)
{
    std::string id = trimmed_text(item, "effective_folder_id");
    return id.empty() ? trimmed_text(item, "folder_id") : id;
}

// The folder ids are sorted so that the key does not depend on item order: items b and a give
// "folders:a|b".
std::string series_folder_duplicate_group_key(const Record& group)
{
    if (std::string key = trimmed_text(group, "key"); !key.empty())
        return key;
    const auto& items = list_of(group, "items");
    // Without items the whole record is hashed. std::hash promises equal results only within one
    // run of the program, so this form of the key must not be stored.
    if (items.empty())
        return "group:" + std::to_string(std::hash<std::string>{}(group.dump()));
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back(series_folder_item_folder(item));
    std::sort(ids.begin(), ids.end());
    std::string out = "folders:";
    for (std::size_t i = 0; i < ids.size(); ++i)
        out += (i == 0 ? "" : "|") + ids[i];
    return out;
}

// The group's target folder wins if it is among the items; otherwise the item with the most
// episodes does, the earlier one on a tie. 0 is also returned for no items, so check the list
// before indexing.
std::size_t series_folder_duplicate_default_index(const Record& group)
{
    const auto& items = list_of(group, "items");
    if (items.empty())
        return 0;
    if (const std::string target = trimmed_text(group, "target_folder_id"); !target.empty())
        for (std::size_t i = 0; i < items.size(); ++i)
            if (series_folder_item_folder(items[i]) == target)
                return i;
    std::size_t best = 0;
    for (std::size_t i = 1; i < items.size(); ++i)
        if (int_of(items[i], "episode_count") > int_of(items[best], "episode_count"))
            best = i;
    return best;
}

// An unknown folder falls back to the first item, and a group without items gives an empty object.
Record series_folder_duplicate_item_for_folder(const Record& group, std::string_view folder_id)
{
    const auto& items = list_of(group, "items");
    for (const auto& item : items)
        if (series_folder_item_folder(item) == folder_id)
            return item;
    return items.empty() ? Record::object() : items[0];
}

// Prefers the last non-blank part of the folder path, with both kinds of slash accepted:
// "D:\Series\Dark (2017)\" gives "Dark (2017)". Without a path it takes the item's title, then the
// group's, then "Serie", and adds the year if known.
std::string suggest_series_folder_duplicate_target_name(const Record& item, const Record& group)
{
    std::string path = text_of(item, "effective_path");
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string last;
    std::size_t start = 0;
    while (start <= path.size()) {
        // find returns npos after the last slash; min turns that into the end of the path, and the
        // next start then lies past it and ends the loop.
        const std::size_t end = std::min(path.find('/', start), path.size());
        std::string part = text::trimmed_unicode(std::string_view(path).substr(start, end - start));
        if (!part.empty())
            last = part;
        start = end + 1;
    }
    if (!last.empty())
        return last;
    std::string title = trimmed_text(item, "display_title");
    if (title.empty())
        title = trimmed_text(group, "title");
    if (title.empty())
        title = "Serie";
    if (const std::string year = trimmed_text(item, "display_year"); !year.empty())
        title += " (" + year + ")";
    return title;
}

// A group without a status counts as open.
Records open_series_folder_groups(const Records& groups)
{
    Records out;
    for (const auto& g : groups) {
        const std::string status = text_of(g, "status");
        if (status != "ignored" && status != "resolved")
            out.push_back(g);
    }
    return out;
}

// Tasks follow the order of keys, and a key given twice gives two tasks. The keys must come from
// series_folder_duplicate_group_key, since groups are found by computing it again. A key with
// neither a complete choice nor a matching group with items is skipped.
std::vector<FolderMergeTaskText>
series_folder_duplicate_tasks_for_keys(const std::vector<std::string>& keys,
                                       const std::vector<std::pair<std::string, FolderChoice>>& choices,
                                       const Records& groups)
{
    std::vector<FolderMergeTaskText> tasks;
    for (const auto& key : keys) {
        if (key.empty())
            continue;
        FolderChoice choice;
        for (const auto& [k, c] : choices)
            if (k == key) {
                choice = c;
                break;
            }
        // Trimmed before the test, so a name of blanks counts as missing.
        choice.name = text::trimmed_unicode(choice.name);
        if (choice.folder_id.empty() || choice.name.empty()) {
            Record group = Record::object();
            for (const auto& g : groups)
                if (series_folder_duplicate_group_key(g) == key) {
                    group = g;
                    break;
                }
            const auto& items = list_of(group, "items");
            // An incomplete choice is dropped whole, so a folder picked on the card is never
            // paired with a name derived from another folder.
            choice = {};
            if (!items.empty()) {
                const Record& item = items[series_folder_duplicate_default_index(group)];
                choice.folder_id = series_folder_item_folder(item);
                choice.name = trimmed_text(group, "target_name");
                if (choice.name.empty())
                    choice.name = suggest_series_folder_duplicate_target_name(item, group);
            }
        }
        if (!choice.folder_id.empty() && !choice.name.empty())
            tasks.push_back({key, choice.folder_id, choice.name});
    }
    return tasks;
}

// Zero and unconvertible ids are dropped but duplicates stay, so [3, 0, 1, 3] gives 1, 3, 3.
std::vector<std::int64_t> report_scope(const Record& report)
{
    std::vector<std::int64_t> ids;
    for (const auto& v : list_of(report, "library_ids"))
        if (const auto id = mi::int_or_none(v); id && *id != 0)
            ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Two equal signatures mean that the scope, the report's libraries and path, and the listed fields
// of the open groups are the same. Order counts for groups, items and scope; only the report's ids
// are sorted. A field that should trigger a new rendering when it changes has to be added here.
std::string series_folder_duplicate_render_signature(const std::vector<std::int64_t>& scope,
                                                     const Record& report,
                                                     const Records& groups)
{
    Record sig = Record::array();
    sig.push_back(scope);
    sig.push_back(report_scope(report));
    sig.push_back(text_of(report, "report_path"));
    for (const auto& g : open_series_folder_groups(groups)) {
        Record items = Record::array();
        for (const auto& item : list_of(g, "items"))
            items.push_back(Record::array({series_folder_item_folder(item),
                                           int_of(item, "season_count"),
                                           int_of(item, "episode_count")}));
        sig.push_back(Record::array({text_of(g, "key"),
                                     text_of(g, "status"),
                                     text_of(g, "target_folder_id"),
                                     text_of(g, "target_name"),
                                     std::move(items)}));
    }
    return sig.dump();
}

// Builds a report record from stored groups instead of a new scan. The date covers all the groups,
// while the group and folder counts cover only the open ones.
Record series_folder_duplicate_cached_report(const std::vector<std::int64_t>& library_ids,
                                             const Records& groups,
                                             const Records& libraries)
{
    std::vector<std::int64_t> ids;
    for (const auto id : library_ids)
        if (id != 0)
            ids.push_back(id);
    std::string created;
    for (const auto& g : groups)
        created = std::max(created, text_of(g, "last_seen_at"));
    std::int64_t series = 0;
    for (const auto& lib : libraries)
        if (std::find(ids.begin(), ids.end(), int_of(lib, "id")) != ids.end() &&
            text_of(lib, "type") == "series")
            series += int_of(lib, "item_count");
    const Records open = open_series_folder_groups(groups);
    std::int64_t folders = 0;
    for (const auto& g : open)
        folders += static_cast<std::int64_t>(list_of(g, "items").size());
    return Record{{"created_at", created},
                  {"library_ids", ids},
                  {"series_checked", series},
                  {"group_count", static_cast<std::int64_t>(open.size())},
                  {"folder_count", folders},
                  {"report_path", "database: media_series_folder_duplicate_groups"},
                  {"cached", true}};
}

// The vectors are compared element by element and report_scope sorts its ids, so scope must be
// sorted and free of zeros too: {2, 1} does not equal {1, 2}.
bool series_folder_panel_up_to_date(const std::vector<std::int64_t>& scope,
                                    const Record& report,
                                    bool rendered)
{
    return !scope.empty() && report_scope(report) == scope && rendered;
}

} // namespace qv::pages::health
