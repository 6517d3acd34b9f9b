/*
 * Turns media file names into titles, seasons, episodes and years, corrects them with the user's
 * overrides, and collects what is still missing into review items. Names go through the catalog
 * parser first, and local regexes cover series names it does not place. The parsed result feeds
 * the group hint, the hint feeds the review key, and an override found under a key can be laid
 * over either the parsed name or the JSON template values. Throughout, 0 and the empty string mean
 * "unknown", so a season 0 is never a real value here. The functions keep no state between calls;
 * the review list belongs to the caller.
 */
#include "file_manager/organiser/media_rename_parse.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/env.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "file_manager/organiser/title_helpers.h"
#include "storage/media/media_name_parser.h"

namespace qv::file_manager::organiser {

namespace {

using nlohmann::json;

// One or more separators, so "Dark - S01E05" and "Dark.S01E05" split alike. The group hint's
// patterns use the same character class with `*`, where the separator is optional.
constexpr std::string_view kSep = R"([\s._-]+)";

// Every pattern here is caseless, so the patterns spell markers such as s, e, x and ep in lower
// case only.
const text::Regex& rx(std::string_view pattern)
{
    return text::cached_regex(pattern, text::kRegexCaseless);
}

// Cuts at the last dot, whatever follows it: "Dark.S01E05.mkv" gives "Dark.S01E05". A name whose
// only dot comes first, such as ".mkv", stays whole, so the stem is empty only for an empty name.
std::string_view stem_of(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// The first `digits` characters of the SHA-1 in hex, which has 40. It only tells names apart
// inside a key, and the same text gives the same key on every run.
std::string short_hash(std::string_view text, std::size_t digits)
{
    return crypto::to_hex(crypto::sha1(text)).substr(0, digits);
}

bool blank(std::string_view value)
{
    return text::trim_ascii(value).empty();
}

/// Whether the override may change `field`: an empty `override_fields` list allows every field.
bool allowed(const json& override_record, std::string_view field)
{
    const auto found = override_record.find("override_fields");
    // A missing or non-array list also allows everything. A list that holds only non-string
    // entries is not empty, so it allows nothing.
    if (found == override_record.end() || !found->is_array() || found->empty())
        return true;
    return std::any_of(found->begin(), found->end(), [&](const json& entry) {
        return entry.is_string() && entry.get<std::string>() == field;
    });
}

// The first title that is not just whitespace wins, in the order below, and it is returned
// untrimmed. A blank series_title therefore does not hide a filled title.
std::string override_title(const json& override_record)
{
    for (const char* key : {"series_title", "movie_title", "title"}) {
        auto value = media_rename_value_text(override_record, key);
        if (!blank(value))
            return value;
    }
    return {};
}

// Episode 5 gives "Episodio 05"; an unknown episode gives no text, so no "Episodio 00" appears.
std::string episode_fallback(std::int64_t episode)
{
    return episode > 0 ? fmt::format("Episodio {:02d}", episode) : std::string();
}

MediaParsedName from_catalog(const storage::media::ParsedMediaName& parsed)
{
    MediaParsedName out;
    out.type = parsed.type;
    out.title = parsed.title;
    out.original_title = parsed.original_title.value_or(std::string());
    out.sort_title = parsed.sort_title;
    out.season_number = parsed.season_number.value_or(0);
    out.episode_number = parsed.episode_number.value_or(0);
    out.series_title = parsed.series_title.value_or(std::string());
    out.year = parsed.year ? std::to_string(*parsed.year) : std::string();
    return out;
}

// "Dark", season 1, episode 5 gives "Dark S01E005". The zero padding makes text order follow
// episode order up to season 99 and episode 999. With any of the three parts unknown the result is
// empty, so callers that already hold a sort title check first.
std::string episode_sort_title(const MediaParsedName& parsed)
{
    if (parsed.series_title.empty() || parsed.season_number <= 0 || parsed.episode_number <= 0)
        return {};
    return fmt::format("{} S{:02d}E{:03d}", parsed.series_title, parsed.season_number, parsed.episode_number);
}

// `values` must already be sorted, since lower_bound relies on it; inserting at the found position
// keeps it so. Unknown numbers (0 or less) are dropped.
void add_sorted_distinct(std::vector<std::int64_t>& values, std::int64_t value)
{
    if (value <= 0)
        return;
    const auto at = std::lower_bound(values.begin(), values.end(), value);
    if (at == values.end() || *at != value)
        values.insert(at, value);
}

} // namespace

nlohmann::ordered_json to_json(const MediaReviewItem& item)
{
    return nlohmann::ordered_json{{"key", item.key},
                                  {"media_type", item.media_type},
                                  {"original_name", item.original_name},
                                  {"source_path", item.source_path},
                                  {"title", item.title},
                                  {"year", item.year},
                                  {"season", item.season},
                                  {"episode", item.episode},
                                  {"season_values", item.season_values},
                                  {"episode_values", item.episode_values},
                                  {"missing_fields", item.missing_fields},
                                  {"count", item.count}};
}

// The first 19xx or 20xx found anywhere in the text, so "2021-05-01" gives "2021"; empty when
// there is none.
std::string media_rename_year(std::string_view value)
{
    const auto m = rx(R"((?:19|20)\d{2})").search(text::trim_ascii(value));
    return m ? std::string(m->group(0)) : std::string();
}

// Splits a year from a title even when it stands in the middle. If the strict split finds no year
// in "Dune 2021 Extended", the result is "Dune Extended" and "2021". Without any year, the cleaned
// title comes back with an empty year.
std::pair<std::string, std::string> media_rename_split_title_year_loose(std::string_view value)
{
    const auto cleaned = clean_catalog_title(value);
    if (auto [title, year] = split_title_year_strict(cleaned); year)
        return {title, *year};
    // The lookarounds keep the year from being cut out of a longer number: "120215" has none. The
    // first match counts.
    const auto m = rx(R"((?<!\d)((?:19|20)\d{2})(?!\d))").search(cleaned);
    if (!m)
        return {cleaned, ""};
    const auto before =
        std::string(text::strip_chars(std::string_view(cleaned).substr(0, m->start(0)), " \t-_."));
    const auto after = std::string(text::strip_chars(std::string_view(cleaned).substr(m->end(0)), " \t-_."));
    // The outer strip removes the joining space when the year stood at one end.
    auto title = std::string(text::strip_chars(before + " " + after, " "));
    // A title that is nothing but a year, such as "1917", would end up empty; it stays the title
    // and is also returned as the year.
    if (title.empty())
        title = cleaned;
    return {title, std::string(m->group(1))};
}

// Reads a number that may be stored as an integer, a float or text. 2.9 becomes 2, " 07 " becomes
// 7, and "7a", booleans, null, arrays and objects give the fallback.
std::int64_t media_rename_int_value(const json& value, std::int64_t fallback)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return static_cast<std::int64_t>(value.get<double>());
    if (value.is_string()) {
        const auto& stored = value.get_ref<const std::string&>();
        const auto text = text::trim_ascii(stored);
        // The whole text must be digits with an optional sign; a number that matches but cannot be
        // parsed still ends in the fallback.
        if (!text.empty() && rx(R"([+-]?\d+)").full_match(text))
            return parse_int_text(text).value_or(fallback);
    }
    return fallback;
}

// Non-string values come back as their JSON text, so a year stored as 2021 reads the same as
// "2021". A missing key, a null and a record that is not an object all read as empty.
std::string media_rename_value_text(const json& record, std::string_view key)
{
    if (!record.is_object())
        return {};
    const auto found = record.find(key);
    if (found == record.end() || found->is_null())
        return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

std::int64_t media_rename_value_int(const json& record, std::string_view key)
{
    if (!record.is_object())
        return 0;
    const auto found = record.find(key);
    return found == record.end() ? 0 : media_rename_int_value(*found);
}

// Group hints and review keys are both built from this form, so a change in the normalisation
// changes which files share a review item.
std::string media_rename_title_key(std::string_view value)
{
    return catalog_normalize_key(value);
}

std::optional<MediaParsedName> media_rename_parse_episode_from_filename(std::string_view logical_name)
{
    const auto stem = std::string(stem_of(text::trim_ascii(logical_name)));
    const std::string sep(kSep);
    // The episode title is optional but needs a separator before it. With the closing `$`, a
    // number of more than three digits fails the pattern instead of being cut: "S01E0512" does not
    // match.
    const std::string title_tail = "(?:" + sep + "(.*))?";

    // Capture groups come in a fixed order: series, season, episode, episode title. The two flags
    // say which of the first two the pattern has.
    struct Pattern
    {
        std::string regex;
        bool has_series;
        bool has_season;
    };

    // Tried in order, and the first match wins. "Dark.S01E05.Truths" fits the first with series
    // "Dark", 1, 5 and "Truths"; "Dark Ep 5" fits the third and leaves the season at 0. A
    // resolution such as "Film 1920x1080" does not fit the second, because at most three digits
    // may stand between the separator and the x.
    const std::vector<Pattern> patterns = {
        {"^(.+?)" + sep + R"(s(\d{1,3})[\s._-]*e(\d{1,3}))" + title_tail + "$", true, true},
        {"^(.+?)" + sep + R"((\d{1,3})x(\d{1,3}))" + title_tail + "$", true, true},
        {"^(.+?)" + sep + R"((?:ep|episodio|episode)\.?\s*(\d{1,3}))" + title_tail + "$", true, false},
        {R"(^s(\d{1,3})[\s._-]*e(\d{1,3}))" + title_tail + "$", false, true},
    };
    for (const auto& pattern : patterns) {
        const auto m = rx(pattern.regex).match(stem);
        if (!m)
            continue;
        // Moves on only past groups the pattern has, so after the episode it points at the title
        // group. The reads below must keep the order series, season, episode.
        std::size_t group = 1;
        const std::string series_part = pattern.has_series ? std::string(m->group(group++)) : std::string();
        const std::int64_t season =
            pattern.has_season ? media_rename_int_value(json(std::string(m->group(group++)))) : 0;
        const std::int64_t episode = media_rename_int_value(json(std::string(m->group(group++))));
        const std::string episode_title(m->group(group));
        MediaParsedName out;
        out.type = "episode";
        out.season_number = season;
        out.episode_number = episode;
        const auto fallback = episode_fallback(episode);
        out.title = media_rename_clean_title(blank(episode_title) ? fallback : episode_title, fallback);
        out.original_title = out.title;
        if (!series_part.empty()) {
            // A year inside the series part belongs to the series: "Dark 2017" gives "Dark" and
            // "2017".
            auto [series, year] = media_rename_split_title_year_loose(series_part);
            out.series_title = media_rename_clean_title(series, "");
            out.year = year;
        }
        // Has to come after the series title is set, because the sort title is built from it.
        out.sort_title = episode_sort_title(out);
        return out;
    }
    return std::nullopt;
}

// The catalog's answer is kept only if it is an episode with a series title. Otherwise the local
// patterns decide, and a name that fits none becomes a "video" with no series, season or episode.
MediaParsedName media_rename_parse_series(std::string_view logical_name)
{
    auto parsed = from_catalog(storage::media::parse_media_name(logical_name, "series"));
    if (parsed.type == "episode" && !parsed.series_title.empty()) {
        // The series title is searched for a year only when the catalog gave no usable one, so a
        // known year is not replaced.
        if (media_rename_year(parsed.year).empty()) {
            auto [title, year] = media_rename_split_title_year_loose(parsed.series_title);
            if (!year.empty()) {
                parsed.series_title = title;
                parsed.year = year;
            }
        }
        // The series title may just have lost its year, so the sort title is rebuilt. The check
        // keeps the catalog's sort title when a part is unknown, since episode_sort_title would
        // return an empty one.
        if (!parsed.series_title.empty() && parsed.season_number > 0 && parsed.episode_number > 0)
            parsed.sort_title = episode_sort_title(parsed);
        return parsed;
    }
    if (auto own = media_rename_parse_episode_from_filename(logical_name))
        return *own;
    MediaParsedName video;
    video.type = "video";
    video.title = media_rename_clean_title(logical_name, "");
    video.original_title = video.title;
    return video;
}

// The type is "movie" whatever the catalog found, and title, original title and sort title all
// become the same text.
MediaParsedName media_rename_parse_movie(std::string_view logical_name)
{
    auto parsed = from_catalog(storage::media::parse_media_name(logical_name, "movie"));
    auto [title, year] =
        media_rename_split_title_year_loose(parsed.title.empty() ? logical_name : parsed.title);
    const auto chosen = title.empty() ? parsed.title : title;
    parsed.type = "movie";
    parsed.title = parsed.original_title = parsed.sort_title = chosen;
    // A year split from the title replaces the catalog's; without one, the catalog's stays.
    if (!year.empty())
        parsed.year = year;
    parsed.metadata_source = "filename";
    return parsed;
}

// A text that files of the same series have in common: "title|" and the series key if either
// parser finds a series, else "shape|" and the name with its numbers masked. "Lezione 12 parte 3"
// and "Lezione 13 parte 1" both take the shape "Lezione # parte #" before normalising.
std::string media_rename_series_group_hint(std::string_view logical_name, const MediaParsedName& parsed)
{
    if (auto key = media_rename_title_key(parsed.series_title); !key.empty())
        return "title|" + key;
    if (const auto own = media_rename_parse_episode_from_filename(logical_name)) {
        if (auto key = media_rename_title_key(own->series_title); !key.empty())
            return "title|" + key;
    }
    auto shape = std::string(stem_of(text::trim_ascii(logical_name)));
    // The order of the replacements matters. Bracketed years go before bare ones, or empty
    // brackets would stay behind, and the bare digits come last, or they would destroy the years
    // and episode markers the earlier patterns look for.
    shape = text::replace_all_literal(rx(R"([\(\[]\s*(?:19|20)\d{2}\s*[\)\]])"), shape, " ");
    shape = text::replace_all_literal(rx(R"((?<!\d)(?:19|20)\d{2}(?!\d))"), shape, " ");
    shape = text::replace_all_literal(rx(R"(s\d{1,3}[\s._-]*e\d{1,3}|\d{1,3}x\d{1,3})"), shape, " SxxExx ");
    shape = text::replace_all_literal(rx(R"((?:ep|episodio|episode)\.?\s*\d{1,3})"), shape, " EPxx ");
    shape = text::replace_all_literal(rx(R"(\d+)"), shape, "#");
    const auto key = media_rename_title_key(shape);
    // A shape of only a placeholder says nothing about the series: "01.mkv" and "02.mkv" both
    // reduce to "#" and would put unrelated files in one group.
    if (key.empty() || key == "#" || key == "epxx" || key == "sxxexx")
        return {};
    return "shape|" + key;
}

// Files with equal keys are merged into one item by media_rename_add_review, so the key decides
// what the user reviews together. Episode 5 with the hint "title|dark" gives
// "series_group|title|dark"; a film "Dune" gives "movie|" and its title key.
std::string media_rename_review_key(std::string_view kind,
                                    std::string_view logical_name,
                                    std::string_view title,
                                    std::int64_t episode,
                                    std::string_view group_hint)
{
    const auto key = media_rename_title_key(blank(title) ? logical_name : title);
    if (kind == "series") {
        const auto file_form = [&] {
            // Hashes the file name when there is one, which keeps files with the same title apart;
            // the key and then a fixed word stand in for an empty name.
            const std::string_view hashed = !logical_name.empty() ? logical_name
                                            : !key.empty()        ? std::string_view(key)
                                                                  : std::string_view("series");
            return "series_file|" + (key.empty() ? std::string("unknown") : key) + "|" +
                   short_hash(hashed, 12);
        };
        // An unknown episode differs from file to file, so such a file gets its own key even when
        // its group is known.
        if (episode <= 0)
            return file_form();
        if (!group_hint.empty())
            return "series_group|" + std::string(group_hint);
        if (!key.empty())
            return "series|" + key;
        return file_form();
    }
    if (!key.empty())
        return "movie|" + key;
    return "movie_file|" + short_hash(logical_name.empty() ? std::string_view("movie") : logical_name, 12);
}

// A setting that is missing or has the wrong type yields an empty object, which both apply
// functions take as "no override".
json media_rename_override_for_key(const json& settings, std::string_view key)
{
    if (!settings.is_object())
        return json::object();
    const auto overrides = settings.find("metadata_overrides");
    if (overrides == settings.end() || !overrides->is_object())
        return json::object();
    const auto found = overrides->find(key);
    return found != overrides->end() && found->is_object() ? *found : json::object();
}

// An empty override leaves even the type alone, while any other sets it from `kind`: a "video"
// becomes an "episode". For a series the title goes to `series_title` and the episode title to
// `title`. Blank texts and numbers of 0 or less change nothing.
MediaParsedName media_rename_apply_override_to_parsed(const MediaParsedName& parsed,
                                                      const json& override_record,
                                                      std::string_view kind)
{
    if (!override_record.is_object() || override_record.empty())
        return parsed;
    MediaParsedName out = parsed;
    const auto title = override_title(override_record);
    if (kind == "series") {
        out.type = "episode";
        if (allowed(override_record, "title") && !blank(title))
            out.series_title = media_rename_clean_title(title, "Serie");
        const auto episode_title = media_rename_value_text(override_record, "episode_title");
        if (allowed(override_record, "episode_title") && !blank(episode_title))
            out.title = media_rename_clean_title(episode_title, "");
        if (const auto season = media_rename_value_int(override_record, "season");
            allowed(override_record, "season") && season > 0)
            out.season_number = season;
        if (const auto episode = media_rename_value_int(override_record, "episode");
            allowed(override_record, "episode") && episode > 0)
            out.episode_number = episode;
    } else {
        // Every kind other than "series" counts as a film here, unlike in
        // media_rename_apply_override_to_values, which asks for "movie" by name.
        out.type = "movie";
        if (allowed(override_record, "title") && !blank(title))
            out.title = out.original_title = out.sort_title = media_rename_clean_title(title, "Film");
    }
    if (const auto year = media_rename_year(media_rename_value_text(override_record, "year"));
        allowed(override_record, "year") && !year.empty())
        out.year = year;
    return out;
}

// Does for the template values what the function above does for a parsed name. Several keys carry
// the same fact (`series_title` and `title`, `year` and `year_suffix`), so they are written
// together; setting just one would let templates render different values.
json media_rename_apply_override_to_values(const json& values, const json& override_record)
{
    if (!override_record.is_object() || override_record.empty())
        return values;
    json out = values.is_object() ? values : json::object();
    // The kind in the values goes before the one in the override. If neither names a known kind,
    // only the year and the TMDB id are applied.
    auto kind = media_rename_value_text(out, "media_type");
    if (kind.empty())
        kind = media_rename_value_text(override_record, "media_type");
    const auto title = override_title(override_record);
    if (kind == "series") {
        if (allowed(override_record, "title") && !blank(title))
            out["series_title"] = out["title"] = media_rename_clean_title(title, "Serie");
        const auto episode_title = media_rename_value_text(override_record, "episode_title");
        if (allowed(override_record, "episode_title") && !blank(episode_title))
            out["episode_title"] =
                media_rename_clean_title(episode_title, media_rename_value_text(out, "episode_title"));
        if (const auto season = media_rename_value_int(override_record, "season");
            allowed(override_record, "season") && season > 0)
            out["season"] = season;
        if (const auto episode = media_rename_value_int(override_record, "episode");
            allowed(override_record, "episode") && episode > 0)
            out["episode"] = episode;
    } else if (kind == "movie") {
        if (allowed(override_record, "title") && !blank(title))
            out["movie_title"] = out["title"] = media_rename_clean_title(title, "Film");
    }
    if (const auto year = media_rename_year(media_rename_value_text(override_record, "year"));
        allowed(override_record, "year") && !year.empty()) {
        out["year"] = year;
        // Holds its own space and brackets, so 2021 gives " (2021)" to be appended straight after
        // a title.
        out["year_suffix"] = " (" + year + ")";
    }
    // `override_fields` is not consulted for the id: any non-blank one is taken. An id stored as
    // the number 123 reads as "123" and gives the tag "{tmdb-123}".
    if (const auto tmdb = std::string(text::trim_ascii(media_rename_value_text(override_record, "tmdb_id")));
        !tmdb.empty()) {
        out["tmdb_id"] = out["tmdb"] = tmdb;
        out["tmdb_tag"] = out["tmdbTag"] = "{tmdb-" + tmdb + "}";
    }
    return out;
}

// The labels are Italian display text, and media_rename_add_review compares them as plain strings,
// so a field needs the same spelling everywhere. For a film either `movie_title` or `title` is
// enough.
std::vector<std::string>
media_rename_missing_fields(const json& values, std::string_view kind, bool require_year)
{
    std::vector<std::string> out;
    if (kind == "series") {
        if (blank(media_rename_value_text(values, "series_title")))
            out.emplace_back("titolo serie");
        if (media_rename_value_int(values, "season") <= 0)
            out.emplace_back("stagione");
        if (media_rename_value_int(values, "episode") <= 0)
            out.emplace_back("episodio");
    } else if (blank(media_rename_value_text(values, "movie_title")) &&
               blank(media_rename_value_text(values, "title"))) {
        out.emplace_back("titolo film");
    }
    if (require_year && blank(media_rename_value_text(values, "year")))
        out.emplace_back("anno");
    return out;
}

// Adds a file to the review list, or merges it into the item with the same key; with no missing
// field it does nothing. On a merge the name, path, title and year of the first file stay, the
// missing fields are united and `count` grows by one.
void media_rename_add_review(std::vector<MediaReviewItem>& items,
                             std::string_view key,
                             std::string_view kind,
                             std::string_view logical_name,
                             std::string_view source_path,
                             std::string_view title,
                             std::string_view year,
                             std::int64_t season,
                             std::int64_t episode,
                             const std::vector<std::string>& missing_fields)
{
    std::vector<std::string> missing;
    for (const auto& field : missing_fields)
        if (!field.empty())
            missing.push_back(field);
    if (missing.empty())
        return;
    const auto found = std::find_if(
        items.begin(), items.end(), [&](const MediaReviewItem& item) { return item.key == key; });
    if (found != items.end()) {
        for (const auto& field : missing)
            if (std::find(found->missing_fields.begin(), found->missing_fields.end(), field) ==
                found->missing_fields.end())
                found->missing_fields.push_back(field);
        ++found->count;
        add_sorted_distinct(found->season_values, season);
        add_sorted_distinct(found->episode_values, episode);
        // The single value is given only while the files agree. Episodes 1 and 2 of season 1 give
        // season 1 and episode 0, with [1, 2] in `episode_values`. An unknown season is not in the
        // list, so it does not undo a known one.
        found->season = found->season_values.size() == 1 ? found->season_values.front() : 0;
        found->episode = found->episode_values.size() == 1 ? found->episode_values.front() : 0;
        return;
    }
    MediaReviewItem item;
    item.key = std::string(key);
    item.media_type = std::string(kind);
    item.original_name = std::string(logical_name);
    item.source_path = std::string(source_path);
    // Without a title, the cleaned file name is shown, so the item still tells the user which file
    // is meant.
    item.title = media_rename_clean_title(blank(title) ? logical_name : title, "");
    item.year = media_rename_year(year);
    item.season = season;
    item.episode = episode;
    add_sorted_distinct(item.season_values, season);
    add_sorted_distinct(item.episode_values, episode);
    item.missing_fields = missing;
    item.count = 1;
    items.push_back(std::move(item));
}

} // namespace qv::file_manager::organiser
