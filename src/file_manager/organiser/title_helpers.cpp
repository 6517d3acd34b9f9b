/*
 * Works out titles, years, seasons and episode tokens from file names and captions, and builds
 * names and folder layouts from them. Small text helpers and a per-thread pattern cache carry the
 * parsing; title cleaning and the title-year split sit on top and serve both larger paths. One
 * path plans the rename of an episode file from one series name to another. The other turns a file
 * into a layout target, trusting the caption first, then an episode pattern in the name, then the
 * whole name. A last group normalises media extensions and tests against them.
 */
#include "file_manager/organiser/title_helpers.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "file_manager/folder_ops.h"
#include "file_manager/logical_names.h"
#include "file_manager/sort_units.h"
#include "storage/formats/multipart_group.h"
#include "storage/formats/text_scan.h"
#include "storage/media/media_name_parser.h"
#include "storage/settings/settings_constants.h"

namespace qv::file_manager::organiser {

namespace {

// Returns the compiled form of a pattern, compiling it on first use in each thread. Entries are
// not evicted, so patterns built from input would make the cache grow without bound; the linear
// search also relies on there being few.
const text::Regex& compiled(std::string_view pattern)
{
    // Patterns are literals of this file, all matched ignoring case; a failure to compile is a fault here.
    struct Entry
    {
        std::string pattern;
        text::Regex regex;
    };

    // A deque keeps references to existing elements valid when one is appended, so a returned
    // regex survives later compilations. Being thread-local, the cache needs no lock.
    thread_local std::deque<Entry> cache;
    for (const auto& entry : cache) {
        if (entry.pattern == pattern)
            return entry.regex;
    }
    cache.push_back(Entry{std::string(pattern), text::Regex::compile(pattern, text::kRegexCaseless).value()});
    return cache.back().regex;
}

// The callback hands back the replacement as it stands, so no group references in it are expanded.
std::string replace_all(std::string_view value, std::string_view pattern, std::string_view with)
{
    return compiled(pattern).replace_with(value, [&](const text::Match&) { return std::string(with); });
}

// Trims the given single-byte characters from both ends; text made up of nothing else becomes
// empty. For "- Show_" with " -_" the first kept index is 2 and the last is 5, so four characters
// remain: "Show".
std::string strip(std::string_view value, std::string_view chars)
{
    const auto first = value.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    return std::string(value.substr(first, value.find_last_not_of(chars) - first + 1));
}

// Changes A to Z alone, independent of the locale, which leaves the bytes of multi-byte UTF-8
// characters intact.
std::string lower_ascii(std::string_view value)
{
    std::string out(value);
    for (auto& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The dot that opens the extension of the last path component, or npos (none, or it opens the component).
std::size_t extension_dot(std::string_view name)
{
    const auto slash = name.find_last_of("/\\");
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = name.rfind('.');
    // A dot at or before the start of the last component opens no extension: in "a.b/c" it lies in
    // an earlier component, and in ".mkv" it begins the name.
    if (dot == std::string_view::npos || dot <= start)
        return std::string_view::npos;
    return dot;
}

// Accepts exactly four digits from 1900 to 2099; a caption year of any other shape is treated as
// not given.
bool caption_year(std::string_view value)
{
    return value.size() == 4 && (value.substr(0, 2) == "19" || value.substr(0, 2) == "20") &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "1".."999" as the layout writes seasons: the number, at least two digits ("007" is "07").
std::optional<std::string> padded_season(std::string_view value)
{
    // The limit of three digits keeps the conversion below from overflowing, and the digit test
    // keeps it from throwing. Zero passes as well, giving "00".
    if (value.empty() || value.size() > 3 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Going through a number drops leading zeros, so differently padded spellings of one season
    // end up in the same season folder.
    std::string number = std::to_string(std::stoi(std::string(value)));
    if (number.size() < 2)
        number.insert(0, 1, '0');
    return number;
}

// The caption's "title:", "year:" and "season:" lines (any case, blanks around the colon); a later line of
// the same key wins.
std::map<std::string, std::string> caption_fields(std::string_view caption)
{
    // The blank class excludes the newline, so a key with nothing after its colon yields an empty
    // value instead of swallowing the next line.
    static const text::Regex line =
        text::Regex::compile(R"(^[^\S\n]*(title|year|season)[^\S\n]*:[^\S\n]*(.*?)[^\S\n]*$)",
                             text::kRegexCaseless | text::kRegexMultiline)
            .value();
    std::map<std::string, std::string> fields;
    for (const auto& found : line.find_all(caption))
        fields[lower_ascii(found.group(1))] = std::string(text::trim_unicode(found.group(2)));
    return fields;
}

// What one source tells about a file. An empty title means nothing usable was found, and callers
// test that before trying the next source.
struct TitleGuess
{
    std::string title;
    std::string year;
    std::string season;
    std::string source = "filename";
};

// Fills title and year and leaves the season alone. A preferred year wins over one in the text,
// but the bracketed year still leaves the title: "Show (2010)" with preferred 2012 gives "Show"
// and "2012".
void take_strict(TitleGuess& guess, std::string_view value, std::string_view preferred_year = {})
{
    auto [title, year] = split_title_year_strict(value);
    guess.title = std::move(title);
    guess.year = !preferred_year.empty() ? std::string(preferred_year) : year.value_or("");
}

// Reads a guess from the caption's key lines, with a looser inline search as second choice. A
// movie needs a title; a show needs title and season together, since a title alone would hide the
// season that the file name may tell.
TitleGuess guess_from_caption(std::string_view caption, bool movie)
{
    TitleGuess guess;
    if (text::trim_unicode(caption).empty())
        return guess;
    const auto fields = caption_fields(caption);
    const auto field = [&](const char* key) {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    const std::string title = field("title");
    const std::string year = caption_year(field("year")) ? field("year") : "";
    if (movie) {
        if (!title.empty()) {
            take_strict(guess, title, year);
        } else {
            // Reached without a title line, for instance when "Title:" stands in mid-line. The
            // bracketed year is required here because it marks where the title ends.
            static const text::Regex inline_title =
                text::Regex::compile(R"(Title:\s*(.+?)\s*\(((?:19|20)\d\d)\))", text::kRegexCaseless).value();
            if (const auto found = inline_title.search(caption)) {
                guess.title = clean_catalog_title(found->group(1));
                guess.year = std::string(found->group(2));
            }
        }
    } else {
        const auto season = padded_season(field("season"));
        if (!title.empty() && season) {
            take_strict(guess, title, year);
            guess.season = *season;
        } else {
            // Covers both keys on one line. "Title: Show Season: 2" reads above as a single title
            // line without a season, and is split here into "Show" and "02".
            static const text::Regex title_season =
                text::Regex::compile(R"(Title:[^\S\n]*([^\n]+?)\s+Season:\s*(\d{1,3}))", text::kRegexCaseless)
                    .value();
            if (const auto found = title_season.search(caption)) {
                take_strict(guess, found->group(1));
                guess.season = padded_season(found->group(2)).value_or("");
            }
        }
    }
    // Cleaning can leave the title empty after a season was stored, so the whole guess is reset
    // and no stray season is passed on.
    if (!guess.title.empty())
        guess.source = "caption";
    else
        guess = TitleGuess{};
    return guess;
}

// Lower case with the leading dot, the same form that normalize_media_exts produces, because
// membership is tested by exact comparison.
constexpr std::array<std::string_view, 10> kFallbackMediaExts = {
    ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mpg", ".wmv", ".mpeg", ".webm"};

} // namespace

std::string series_merge_name_key(std::string_view value, bool strip_year)
{
    return storage::media::normalize_title_key(value, strip_year);
}

std::string catalog_normalize_key(std::string_view value)
{
    return storage::media::normalize_catalog_key(value);
}

// Tidies a folder name for use as a series name, keeping dots and underscores inside it, unlike
// clean_catalog_title. "/Show   Name - /" loses its slashes, then the run of blanks, then the
// trailing dash, giving "Show Name".
std::string series_merge_clean_folder_name(std::string_view value)
{
    const std::string ends = strip(text::trim_unicode(value), "/\\");
    return strip(replace_all(ends, R"(\s+)", " "), " -_");
}

std::string clean_catalog_title(std::string_view value)
{
    std::string text(text::trim_unicode(value));
    // The extension has to go before dots become blanks, or it would end up as a word of the
    // title. Just known media extensions are cut, so the text after the dot in "Mr. Robot"
    // survives.
    if (const auto dot = extension_dot(text);
        dot != std::string::npos &&
        storage::media::is_known_media_extension(lower_ascii(text.substr(dot + 1))))
        text = std::string(text::trim_unicode(text.substr(0, dot)));
    text = replace_all(text, R"([._]+)", " ");
    return strip(replace_all(text, R"(\s+)", " "), " -_");
}

// Separates a bracketed year from the cleaned title when it ends the text or is followed by " - "
// and more. "Show (2010) - Extra" gives "Show" and "2010"; "Show 2010" and "Show (2010) Extra"
// stay whole, without a year.
std::pair<std::string, std::optional<std::string>> split_title_year_strict(std::string_view value)
{
    const std::string cleaned = clean_catalog_title(value);
    if (const auto found = compiled(R"(^(?P<t>.+?)\s*\((?P<y>(?:19|20)\d\d)\)(?:\s-\s.*)?$)").match(cleaned))
        return {strip(found->group("t"), " -_"), std::string(found->group("y"))};
    return {cleaned, std::nullopt};
}

// Appends the year without checking whether the title already has one, so pass a title that has
// been split from its year.
std::string format_title_year(std::string_view title, std::string_view year)
{
    const std::string clean = clean_catalog_title(title);
    const std::string_view trimmed = text::trim_unicode(year);
    return trimmed.empty() ? clean : clean + " (" + std::string(trimmed) + ")";
}

// Takes title and season from a name with an episode token, trying the 1x02 form before S01E02.
// "The.Show.S1E02.mkv" fails the first form; the second gives "The.Show" and "1", returned as "The
// Show" and "01". Text before the token is required.
std::optional<std::pair<std::string, std::string>> extract_show_info(std::string_view file_name)
{
    static constexpr std::string_view kForms[] = {
        R"(^(?P<t>.+?)\s*[-.\s_]+(?P<s>\d{1,2})x(?P<e>\d{1,2})(?:x\d{1,2})?)",
        R"(^(?P<t>.+?)\s*[-.\s_]+S(?P<s>\d{1,2})[.\s_-]*E(?P<e>\d{1,2})(?:E\d{1,2})?)",
    };
    for (const auto form : kForms) {
        const auto found = compiled(form).match(file_name);
        if (!found)
            continue;
        std::string title(text::trim_unicode(found->group("t")));
        for (auto& c : title)
            c = c == '.' ? ' ' : c;
        std::string season(found->group("s"));
        if (season.size() < 2)
            season.insert(0, 2 - season.size(), '0');
        return std::pair{title, season};
    }
    return std::nullopt;
}

// Cuts a name at its first episode token, which stays at the head of the suffix: "Show - S01E02 -
// Pilot.mkv" becomes "Show", "S01E02 - Pilot" and ".mkv". Joining the parts again needs a
// separator, since those around the cut are stripped.
std::optional<EpisodePrefix> split_episode_file_prefix(std::string_view logical_name)
{
    const std::string name(text::trim_unicode(logical_name));
    if (name.empty())
        return std::nullopt;
    const auto dot = extension_dot(name);
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    // Word boundaries and the three-digit limit keep a picture size such as 1920x1080 from passing
    // as season and episode.
    const auto token = compiled(R"(\b(?:S\d{1,3}\s*[._ -]*E\d{1,3}(?:\s*[._ -]*E\d{1,3})?)"
                                R"(|\d{1,3}\s*x\s*\d{1,3}(?:\s*x\s*\d{1,3})?)\b)")
                           .search(stem);
    if (!token)
        return std::nullopt;
    EpisodePrefix out{strip(std::string_view(stem).substr(0, token->start()), " ._-"),
                      strip(std::string_view(stem).substr(token->start()), " ._-"),
                      extension};
    // A name that starts with its token, like "S01E02.mkv", has no series prefix to compare or
    // replace, so it yields no split.
    if (out.prefix.empty() || out.suffix.empty())
        return std::nullopt;
    return out;
}

// Chooses the logical name for a stored name. Equal names are returned without parsing; a
// differing one is parsed as a part, and its base name wins over the fallback. An empty fallback
// gives the physical name.
std::string logical_name_from_physical_part(std::string_view physical_name,
                                            std::string_view fallback_logical_name)
{
    if (!fallback_logical_name.empty() && fallback_logical_name != physical_name) {
        if (const auto part = storage::parse_part_name(physical_name); part && !part->base_name.empty())
            return part->base_name;
    }
    return std::string(fallback_logical_name.empty() ? physical_name : fallback_logical_name);
}

std::optional<SeriesRenamePlan> series_merge_file_rename_plan(std::string_view file_name,
                                                              std::string_view caption,
                                                              std::string_view ext,
                                                              std::string_view source_series_name,
                                                              std::string_view target_series_name)
{
    const std::string source = series_merge_clean_folder_name(source_series_name);
    const std::string target = series_merge_clean_folder_name(target_series_name);
    if (source.empty() || target.empty())
        return std::nullopt;
    const std::string logical = logical_name_for_sort(file_name, caption, ext);
    const auto split = split_episode_file_prefix(logical);
    if (!split)
        return std::nullopt;
    // The year has to count in this test: "Show" and "Show (2010)" must differ here, or a file
    // could not move from the first name to the second. It also makes a repeated run over renamed
    // files yield no plan.
    const std::string prefix_with_year = series_merge_name_key(split->prefix, false);
    if (!prefix_with_year.empty() && prefix_with_year == series_merge_name_key(target, false))
        return std::nullopt; // already carries the target name
    const std::string prefix_key = series_merge_name_key(split->prefix);
    // Empty keys are excluded because two names that both normalise to nothing would compare equal
    // and let an unrelated file be renamed.
    const bool names_source =
        (!prefix_key.empty() && prefix_key == series_merge_name_key(source)) ||
        (!prefix_with_year.empty() && prefix_with_year == series_merge_name_key(source, false));
    if (!names_source)
        return std::nullopt;
    // The separator is rewritten along with the prefix: for target "Show (2010)",
    // "Show.S01E02.mkv" becomes "Show (2010) - S01E02.mkv". Episode token, episode title and
    // extension are carried over.
    std::string new_logical = target + " - " + split->suffix + split->extension;
    if (new_logical == logical)
        return std::nullopt;
    std::string physical = new_logical;
    // When the logical name differs from the stored one, the physical name is rebuilt from the new
    // logical name with the part index, or 0 if the stored name does not parse as a part.
    if (logical != file_name) {
        const auto part = storage::parse_part_name(file_name, caption, ext);
        physical = multipart_renamed_part(file_name, new_logical, part ? part->index : 0, caption, ext);
    }
    return SeriesRenamePlan{logical, std::move(new_logical), std::move(physical), split->prefix};
}

std::string get_or_create_subfolder(storage::sqlite::Database& db,
                                    std::string_view parent_folder_id,
                                    std::string_view folder_name,
                                    const Clock& clock)
{
    return find_or_create_folder_in_conn(db, parent_folder_id, folder_name, clock);
}

// Builds the target folders for one file. Without a usable caption, "The.Show.S1E02.mkv" as a show
// gives the path "The Show", "Season 01". A media type other than "movie" is handled as a show.
std::optional<LayoutTarget> parse_emby_unit_target(std::string_view file_name,
                                                   std::string_view caption,
                                                   std::string_view ext,
                                                   std::string_view media_type)
{
    const std::string logical = logical_name_for_sort(file_name, caption, ext);
    const bool movie = lower_ascii(text::trim_unicode(media_type)) == "movie";
    TitleGuess guess = guess_from_caption(caption, movie);
    if (guess.title.empty()) {
        if (movie) {
            take_strict(guess, logical);
        } else if (const auto show = extract_show_info(logical); show && !show->first.empty()) {
            take_strict(guess, show->first);
            guess.season = padded_season(show->second).value_or("");
        }
    }
    // Last resort, the whole logical name as title. The season is cleared because it would belong
    // to a title that was rejected.
    if (guess.title.empty()) {
        take_strict(guess, logical);
        guess.season.clear();
    }
    if (movie)
        guess.season.clear();
    // A title can hold text and still normalise to an empty key; such files get no target, as
    // their merge keys would coincide.
    const std::string key = catalog_normalize_key(guess.title);
    if (guess.title.empty() || key.empty())
        return std::nullopt;
    LayoutTarget target;
    target.media_type = movie ? "movie" : "show";
    target.title = guess.title;
    target.year = guess.year;
    target.season = guess.season;
    target.title_key = key;
    // Type, title key and year together identify the work. A missing year leaves the last field
    // empty, so the same title with and without a year gives two different keys.
    target.merge_key = target.media_type + "|" + key + "|" + target.year;
    target.folder_name = format_title_year(target.title, target.year);
    target.path.push_back(target.folder_name);
    if (!target.season.empty()) {
        target.season_folder = "Season " + target.season;
        target.path.push_back(target.season_folder);
    }
    target.source = guess.source;
    target.original_name = logical;
    return target;
}

// Brings entries to lower case with one leading dot added where missing, so "MKV" and ".mkv" fall
// together in the set. Blank entries are dropped.
std::set<std::string> normalize_media_exts(const std::vector<std::string>& configured)
{
    std::set<std::string> out;
    for (const auto& entry : configured) {
        std::string ext = lower_ascii(text::trim_unicode(entry));
        if (ext.empty())
            continue;
        if (ext.front() != '.')
            ext.insert(0, 1, '.');
        out.insert(std::move(ext));
    }
    return out;
}

// An empty result is a signal, not a ban on all files: allowed_media_ext then falls back to its
// fixed list.
std::set<std::string> media_exts_for_sort()
{
    try {
        return normalize_media_exts(
            storage::settings::settings_constants().text_list("MULTIMEDIA_EXTENSIONS"));
    } catch (const std::exception&) {
        return {}; // unreadable settings: the fixed set serves
    }
}

// Expects a lower-case extension with its dot, as the comparison is exact. A configured set
// replaces the fixed list rather than adding to it.
bool allowed_media_ext(std::string_view ext, const std::set<std::string>& configured)
{
    if (!configured.empty())
        return configured.contains(std::string(ext));
    return std::find(kFallbackMediaExts.begin(), kFallbackMediaExts.end(), ext) != kFallbackMediaExts.end();
}

} // namespace qv::file_manager::organiser
