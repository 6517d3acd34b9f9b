/*
 * Turns file and folder names into titles, matching keys, years, seasons and episode numbers by
 * cleaning text and trying regular expressions in a fixed order. clean_title is the base that
 * nearly every reading ends in, and split_strict_title_year adds the bracketed year on top of it.
 * parse_media_name chooses its rules by library type and extension; parse_media_from_folder_tree
 * calls it first and then lets the folders override parts of the result. Album folders and
 * numbered track files have their own readers with their own result types.
 */
#include "storage/media/media_name_parser.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/formats/media_extensions.h"

namespace qv::storage::media {
namespace {

using formats::kAudioExtensions;
using formats::kImageExtensions;
using formats::kVideoExtensions;
using text::cached_regex;
using text::kRegexCaseless;
using text::kRegexDotall;

// Dotall lets the dot match a line break too, so a name containing one still matches up to its
// end.
constexpr unsigned kNoCase = kRegexCaseless | kRegexDotall;

// clean_title compares these with whole lower-cased tokens, so an entry must be lower case and
// free of blanks, dots and underscores, or it could never match. A hyphen is fine, as in "web-dl".
constexpr std::array<std::string_view, 30> QUALITY_TAGS = {
    "2160p",  "1080p", "720p",   "480p",  "uhd",   "hdr",  "hdr10", "dv",     "web-dl", "webrip",
    "bluray", "bdrip", "x264",   "x265",  "h264",  "h265", "hevc",  "avc",    "aac",    "ac3",
    "eac3",   "dts",   "truehd", "atmos", "multi", "ita",  "eng",   "proper", "repack", "remux"};

// Stripped from the ends of tokens and titles only: "Spider-Man" keeps its dash, while a dash
// standing alone disappears.
constexpr std::string_view kTrimmed = " -_";

// The title part is as short as possible; the year ends it unless " - <rest>" follows.
constexpr std::string_view kMoviePattern =
    R"(^(?P<title>.+?)\s*\((?P<year>(?:19|20)[0-9]{2})\)(?:\s+-\s+.*)?$)";

// Searched anywhere in the stem: the series part is as short as possible, and whatever follows the
// episode digits other than a separator run and a title is ignored ("S01E02E03" is episode 2).
constexpr std::array<std::string_view, 3> EP_PATTERNS = {
    R"((?P<series>.+?)[\s._-]+S(?P<season>[0-9]{1,2})E(?P<episode>[0-9]{1,3})(?:[\s._-]+(?P<title>.*))?)",
    R"((?P<series>.+?)[\s._-]+S(?P<season>[0-9]{1,2})[\s._-]+E(?P<episode>[0-9]{1,3})(?:[\s._-]+(?P<title>.*))?)",
    R"((?P<series>.+?)[\s._-]+(?P<season>[0-9]{1,2})x(?P<episode>[0-9]{1,3})(?:[\s._-]+(?P<title>.*))?)",
};
// The episode code without the lazy series part before it: a stem without it (a long run of dots, say)
// is given up at once instead of being retried from every position.
constexpr std::string_view kEpisodeCode = R"([\s._-](?:S[0-9]{1,2}[\s._-]*E[0-9]|[0-9]{1,2}x[0-9]))";

// These must match the whole cleaned name. Searched anywhere, the second would read a folder
// called "Heroes2" as season 2.
constexpr std::array<std::string_view, 2> SEASON_FOLDER_PATTERNS = {
    R"((?:season|stagione)\s*(?P<n>[0-9]{1,3}))",
    R"(s(?P<n>[0-9]{1,3}))",
};

// Accepts one or more leading groups of one to three different letters out of A, E and M, so "[M]
// [EA] Title" is a prefix of two groups while "[Live] Title" has none.
constexpr std::string_view MUSIC_QUALITY_PREFIX_PATTERN =
    R"(^\s*(?:\[\s*(?:AEM|AME|EAM|EMA|MAE|MEA|AE|EA|AM|MA|EM|ME|A|E|M)\s*\]\s*)+)";
// An empty "[]" does not match and stays in the text.
constexpr std::string_view kBracketGroup = R"(\[([^\]]+)\])";

template <std::size_t N> bool listed(const std::array<std::string_view, N>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The text after the last dot, lower-cased; "" when there is none or the dot opens the name.
std::string extension_of(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return text::to_lower_ascii(name.substr(dot + 1));
}

// Cuts at the last dot whether or not a known extension follows, so "Mr. Robot" becomes "Mr";
// clean_title therefore checks the extension first. The result is a view into the argument, which
// has to outlive it.
std::string_view stem_of(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string replaced(std::string_view text, std::string_view pattern, std::string_view with, unsigned flags)
{
    return text::replace_all_literal(cached_regex(pattern, flags), text, with);
}

// Digits of our own patterns ([0-9] only), so the value always fits.
int number(std::string_view digits)
{
    int value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// The fallback is chosen on the raw value, before cleaning: a folder name that is not empty but
// cleans to nothing still gives an empty title.
std::string clean_or(std::string_view value, std::string_view fallback)
{
    return clean_title(value.empty() ? fallback : value);
}

// The padding makes text order equal number order up to season 99 and episode 999: "Show S01E009"
// sorts before "Show S01E010". A missing number is written as zero.
std::string episode_sort_title(std::string_view series, std::optional<int> season, std::optional<int> episode)
{
    return fmt::format("{} S{:02d}E{:03d}", series, season.value_or(0), episode.value_or(0));
}

void set_titles(ParsedMediaName& out, const std::string& title)
{
    out.title = title;
    out.original_title = title;
    out.sort_title = title;
}

std::optional<ParsedMediaName> parse_episode(std::string_view stem)
{
    // A new form in EP_PATTERNS also has to be accepted by kEpisodeCode, or this test turns it
    // away before its pattern is tried.
    if (!cached_regex(kEpisodeCode, kNoCase).search(stem))
        return std::nullopt;
    // The first pattern that matches wins, not the earliest code in the name: "Show 1x02 S03E04"
    // gives series "Show 1x02", season 3, episode 4.
    for (const auto pattern : EP_PATTERNS) {
        const auto found = cached_regex(pattern, kNoCase).search(stem);
        if (!found)
            continue;
        ParsedMediaName out;
        out.type = "episode";
        out.season_number = number(found->group("season"));
        out.episode_number = number(found->group("episode"));
        const std::string_view title_part = found->group("title");
        // A title part that cleans to nothing ("1080p") is no title: the episode's number stands in.
        std::string title = title_part.empty() ? std::string() : clean_title(title_part);
        if (title.empty())
            title = clean_title(fmt::format("Episodio {:02d}", *out.episode_number));
        out.title = title;
        out.original_title = title;
        // A year in the series part is split off here: "Show (2010) S01E02" gives series "Show"
        // and year 2010.
        auto [series, year] = split_strict_title_year(found->group("series"));
        out.series_title = series;
        out.year = year;
        out.year_set = true;
        out.sort_title = episode_sort_title(series, out.season_number, out.episode_number);
        return out;
    }
    return std::nullopt;
}

// "Artist - Title" at the first dash between blanks, else at the first dash; else the whole body.
std::pair<std::string, std::string> split_artist_title(std::string_view body)
{
    // The dash between blanks goes first so that a dash inside a name survives: "Jay-Z - Encore"
    // gives "Jay-Z" and "Encore". At most one split is made, so further dashes stay in the title.
    const auto parts = cached_regex(R"(\s+-\s+)").split(body, 1);
    if (parts.size() == 2)
        return {std::string(text::trim_unicode(parts[0])), std::string(text::trim_unicode(parts[1]))};
    if (const auto dash = body.find('-'); dash != std::string_view::npos)
        return {std::string(text::trim_unicode(body.substr(0, dash))),
                std::string(text::trim_unicode(body.substr(dash + 1)))};
    return {std::string(), std::string(body)};
}

// Blank names are dropped so that the front and back of the list are real folders.
std::vector<std::string> clean_folder_names(const std::vector<std::string>& folder_parts)
{
    std::vector<std::string> out;
    for (const auto& part : folder_parts)
        if (const auto trimmed = text::trim_unicode(part); !trimmed.empty())
            out.emplace_back(trimmed);
    return out;
}

void add_flag(std::vector<std::string>& flags, std::string flag)
{
    if (std::find(flags.begin(), flags.end(), flag) == flags.end())
        flags.push_back(std::move(flag));
}

} // namespace

bool is_known_media_extension(std::string_view ext)
{
    return listed(kVideoExtensions, ext) || listed(kAudioExtensions, ext) || listed(kImageExtensions, ext);
}

std::string clean_title(std::string_view value)
{
    // The patterns never match inside ill-formed UTF-8: such bytes read as U+FFFD instead.
    std::string text = text::valid_utf8(value);
    // Has to run before dots become blanks. Only a known extension is dropped, so "Mr. Robot"
    // keeps its second word.
    if (is_known_media_extension(extension_of(text)))
        text = std::string(stem_of(text));
    text = replaced(text, R"([._]+)", " ", 0);
    text = replaced(text, R"(\[[^\]]+\])", " ", 0);
    // One release word anywhere inside drops the whole group: "(BDRip 1080p)" goes, while "(2010)"
    // stays for kMoviePattern to read.
    text = replaced(text, R"(\([^)]*(?:rip|x26|h26|hevc|web|bluray|aac|dts)[^)]*\))", " ", kNoCase);
    std::vector<std::string> tokens;
    // "The.Movie_(2010).1080p.mkv" reaches this loop as "The Movie (2010) 1080p" and leaves it as
    // "The Movie (2010)".
    for (const auto& match : cached_regex(R"(\S+)").find_all(text)) {
        const std::string_view token = text::strip_chars(match.group(), kTrimmed);
        if (!token.empty() && !listed(QUALITY_TAGS, text::to_lower_ascii(token)))
            tokens.emplace_back(token);
    }
    return std::string(text::strip_chars(text::join(tokens, " "), kTrimmed));
}

std::string normalize_catalog_key(std::string_view value)
{
    return normalize_title_key(value, true);
}

std::string normalize_title_key(std::string_view value, bool strip_year)
{
    std::string text = text::casefold(text::nfkd_without_marks(value));
    // Must come before punctuation is blanked, since without its brackets the year could not be
    // told from other digits: "Alien (1979)" gives "alien" here, or "alien 1979" when the year is
    // kept.
    if (strip_year)
        text = replaced(text, R"(\((?:19|20)[0-9]{2}\))", " ", 0);
    // Apostrophes vanish without leaving a blank, so "Don't" and "Dont" share the key "dont".
    text = replaced(text, "['`\u00b4\u2019]", "", 0);
    text = replaced(text, "[^a-z0-9]+", " ", 0);
    return std::string(text::strip_chars(text, " "));
}

std::pair<std::string, std::optional<int>> split_strict_title_year(std::string_view value)
{
    std::string cleaned = clean_title(value);
    // Cleaning first lets a year match even with quality tags after it. The brackets are required:
    // "Blade Runner 2049" has no year.
    if (const auto found = cached_regex(kMoviePattern, kNoCase).match(cleaned))
        return {std::string(found->group("title")), number(found->group("year"))};
    return {std::move(cleaned), std::nullopt};
}

std::optional<int> season_number_from_folder(std::string_view value)
{
    const std::string cleaned = clean_title(value);
    for (const auto pattern : SEASON_FOLDER_PATTERNS)
        if (const auto found = cached_regex(pattern, kNoCase).full_match(cleaned))
            return number(found->group("n"));
    return std::nullopt;
}

ParsedMediaName parse_media_name(std::string_view file_name,
                                 std::string_view library_type,
                                 std::optional<std::string_view> folder_name)
{
    const std::string type = text::to_lower_ascii(text::trim_unicode(library_type));
    const std::string name = text::valid_utf8(file_name);
    // A view into name, which must stay alive and unchanged while stem is used.
    const std::string_view stem = stem_of(name);
    const std::string ext = extension_of(name);
    const std::string_view folder = folder_name.value_or(std::string_view());
    ParsedMediaName out;

    if (type == "series") {
        // Without an episode code the file is a plain video titled by its own name and sorted
        // under its folder's name.
        if (auto episode = parse_episode(stem))
            return std::move(*episode);
        out.type = "video";
        out.title = clean_title(stem);
        out.sort_title = clean_or(folder, stem);
        return out;
    }
    // An audio extension makes a track in every library type except series, which has already
    // returned above.
    if (type == "music" || listed(kAudioExtensions, ext)) {
        // Takes a leading number of up to three digits only if a separator and more text follow:
        // "01 - Song" gives "Song", while a stem of just "1979" is kept.
        const auto numbered = cached_regex(R"(^[0-9]{1,3}[\s._-]+(?P<rest>.+)$)", kNoCase).match(stem);
        out.type = "track";
        out.title = clean_title(numbered ? numbered->group("rest") : stem);
        out.sort_title = out.title;
        return out;
    }
    if (type == "photos") {
        out.type = listed(kImageExtensions, ext) ? "photo" : "video";
        out.title = clean_title(stem);
        out.sort_title = out.title;
        return out;
    }
    out.type = "movie";
    // This tests the raw stem, so the bracketed year has to end it or be followed by " - ".
    if (const auto found = cached_regex(kMoviePattern, kNoCase).match(stem)) {
        set_titles(out, clean_title(found->group("title")));
        out.year = number(found->group("year"));
        out.year_set = true;
    } else {
        // With no year in the file name, the folder's name is preferred: "disc1.mkv" in
        // "Inception" is titled "Inception".
        set_titles(out, clean_or(folder, stem));
    }
    return out;
}

ParsedMediaName parse_media_from_folder_tree(std::string_view file_name,
                                             std::string_view library_type,
                                             const std::vector<std::string>& folder_parts)
{
    const auto folders = clean_folder_names(folder_parts);
    const std::string type = text::to_lower_ascii(text::trim_unicode(library_type));
    auto out = folders.empty() ? parse_media_name(file_name, library_type)
                               : parse_media_name(file_name, library_type, folders.back());
    if (folders.empty())
        return out;

    if (type == "series") {
        std::optional<std::size_t> season_at;
        std::optional<int> season;
        // Walks from the file's own folder upwards, so the nearest season folder wins. The
        // decrement inside the condition keeps the unsigned index from wrapping at zero.
        for (std::size_t i = folders.size(); i-- > 0;) {
            // Tests whether a number was found, not its value, so a "Season 0" folder counts.
            if ((season = season_number_from_folder(folders[i]))) {
                season_at = i;
                break;
            }
        }
        if (season_at) {
            // The series is the folder right above the season; a season folder at the top stands
            // in for it.
            const std::string& series_folder = folders[*season_at == 0 ? 0 : *season_at - 1];
            auto [series, year] = split_strict_title_year(series_folder);
            // The season folder alone makes this an episode, even if the file name had no code;
            // episode_number then stays unset.
            out.type = "episode";
            out.series_title = series;
            // The folder overrides the file name: "Show/Season 2/Show S01E05.mkv" becomes season
            // 2, episode 5.
            out.season_number = season;
            // A folder without a year leaves the one read from the file name in place.
            if (year) {
                out.year = year;
                out.year_set = true;
            }
            out.folder_series_title = series_folder;
            out.folder_season_title = folders[*season_at];
        } else if (out.type == "episode") {
            auto [series, year] = split_strict_title_year(folders.back());
            out.series_title = series;
            if (year) {
                out.year = year;
                out.year_set = true;
            }
            out.folder_series_title = folders.back();
        }
        // Rebuilt because the series and season may have changed since parse_media_name set it.
        if (out.type == "episode") {
            const std::string series = out.series_title && !out.series_title->empty()
                                           ? *out.series_title
                                           : clean_title(folders.front());
            out.sort_title = episode_sort_title(series, out.season_number, out.episode_number);
        }
        return out;
    }
    if (type == "movie") {
        auto [title, year] = split_strict_title_year(folders.back());
        // The folder's title replaces the file's, even one that had a year, unless the folder name
        // cleans to nothing.
        if (!title.empty()) {
            out.type = "movie";
            set_titles(out, title);
            if (year) {
                out.year = year;
                out.year_set = true;
            }
            out.folder_movie_title = folders.back();
        }
    }
    return out;
}

// For example, "[M] Blue Train (1957) FLAC [24680]" gives flag "M", album id "24680", year 1957
// and title "Blue Train".
AlbumFolder parse_music_album_folder(std::string_view value)
{
    AlbumFolder out;
    out.raw = std::string(text::trim_unicode(text::valid_utf8(value)));
    std::string rest = out.raw;
    if (const auto prefix = cached_regex(MUSIC_QUALITY_PREFIX_PATTERN, kNoCase).match(out.raw)) {
        // A leading group is kept as one flag, so "[EM]" gives "EM"; groups later in the name are
        // split into single letters below.
        for (const auto& group : cached_regex(kBracketGroup).find_all(prefix->group()))
            out.quality_flags.push_back(text::to_upper_ascii(text::trim_unicode(group.group(1))));
        rest = std::string(text::trim_unicode(std::string_view(out.raw).substr(prefix->end())));
    }
    // Four digits can only be a year and five or more only an id, so the tests do not overlap. If
    // several groups qualify, the last one wins. Groups that fit no test set nothing but still
    // leave the title.
    for (const auto& group : cached_regex(kBracketGroup).find_all(rest)) {
        const std::string content(text::trim_unicode(group.group(1)));
        if (cached_regex(R"([AME]{1,3})", kNoCase).full_match(content)) {
            for (const char letter : text::to_upper_ascii(content))
                add_flag(out.quality_flags, std::string(1, letter));
        } else if (cached_regex(R"((?:19|20)[0-9]{2})").full_match(content)) {
            out.year = number(content);
        } else if (cached_regex(R"([0-9]{5,})").full_match(content)) {
            out.tidal_album_id = content;
        }
    }
    std::string title = replaced(rest, kBracketGroup, " ", 0);
    // A year in square brackets takes precedence, and a parenthesised one then remains part of the
    // title.
    if (!out.year) {
        if (const auto found = cached_regex(R"(\(((?:19|20)[0-9]{2})\))").search(title)) {
            out.year = number(found->group(1));
            title = title.substr(0, found->start()) + title.substr(found->end());
        }
    }
    title = replaced(
        title, R"(\b(?:MP3|FLAC|M4A|AAC|ALAC|WAV|OGG)\b(?:\s*[-_ ]?\s*[0-9]{2,4}\s*kbps)?)", " ", kNoCase);
    title = replaced(title, R"(\b[0-9]{2,4}\s*kbps\b)", " ", kNoCase);
    title = replaced(title, R"(\b[0-9]{1,3}\s*bit\s*[-_ ]?\s*[0-9]{2,4}\s*khz\b)", " ", kNoCase);
    title = replaced(title, R"(\s+)", " ", 0);
    out.title = std::string(text::strip_chars(title, kTrimmed));
    // Covers a folder named by nothing but a format, such as "MP3", which keeps that word as its
    // title.
    if (out.title.empty())
        out.title = clean_title(value);
    return out;
}

TrackFile parse_music_track_file(std::string_view file_name)
{
    TrackFile out;
    const std::string name = text::valid_utf8(file_name);
    const std::string_view stem = text::trim_unicode(stem_of(name));
    std::string title(stem);
    std::string artist;
    const auto found =
        cached_regex(R"(^(?:(?P<disc>[0-9]{1,2})[-_.])?(?P<track>[0-9]{1,3})\s*[-._ ]+\s*(?P<body>.+)$)",
                     kRegexDotall)
            .match(stem);
    // Only a numbered name is split into artist and title; "Artist - Title.mp3" keeps all of it as
    // the title. "1-05 Artist - Title" gives disc 1, track 5.
    if (found) {
        out.track_number = number(found->group("track"));
        if (found->matched("disc"))
            out.disc_number = number(found->group("disc"));
        std::tie(artist, title) = split_artist_title(found->group("body"));
    }
    out.title = clean_title(title);
    // A title that is all brackets, as in "01 - [Live]", cleans to nothing and is kept as it
    // stands.
    if (out.title.empty())
        out.title = title;
    out.artist = artist.empty() ? std::string() : clean_title(artist);
    return out;
}

std::string
media_sidecar_file_name(std::string_view file_name, std::string_view image_type, std::string_view suffix)
{
    static constexpr std::array<std::string_view, 6> kTypes = {
        "poster", "backdrop", "logo", "thumb", "banner", "cover"};
    static constexpr std::array<std::string_view, 4> kSuffixes = {".jpg", ".jpeg", ".png", ".webp"};
    const std::string type = text::to_lower_ascii(image_type);
    std::string ending = text::to_lower_ascii(suffix);
    // The suffix needs its dot: "png" is not listed and becomes ".jpg".
    if (!listed(kSuffixes, ending))
        ending = ".jpg";
    // Names that clean to the same title share one image name: "Film.1080p.mkv" and
    // "Film.720p.mkv" both give "Film-poster.jpg".
    return clean_title(file_name) + "-" + (listed(kTypes, type) ? type : std::string("image")) + ending;
}

} // namespace qv::storage::media
