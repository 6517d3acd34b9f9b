#include "storage/media/media_name_parser.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>

#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "storage/formats/media_extensions.h"

namespace qv::storage::media {
namespace {

using formats::kAudioExtensions;
using formats::kImageExtensions;
using formats::kVideoExtensions;

const text::Regex& regex(std::string_view pattern, unsigned flags = text::kRegexNone)
{
    // Patterns are literals of this file; a failure to compile is a programming fault.
    struct Entry
    {
        std::string pattern;
        unsigned flags;
        text::Regex compiled;
    };

    thread_local std::deque<Entry> cache; // a deque keeps earlier references valid
    for (const auto& entry : cache) {
        if (entry.pattern == pattern && entry.flags == flags) {
            return entry.compiled;
        }
    }
    cache.push_back(Entry{std::string(pattern), flags, text::Regex::compile(pattern, flags).value()});
    return cache.back().compiled;
}

std::string lower_ascii(std::string_view value)
{
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::string_view strip(std::string_view value, std::string_view chars)
{
    const auto first = value.find_first_not_of(chars);
    if (first == std::string_view::npos) {
        return {};
    }
    return value.substr(first, value.find_last_not_of(chars) - first + 1);
}

template <std::size_t N> bool listed(const std::array<std::string_view, N>& list, std::string_view ext)
{
    return std::find(list.begin(), list.end(), ext) != list.end();
}

// The text after the last dot, lower-cased; "" when there is none or the dot opens the name.
std::string extension_of(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return lower_ascii(name.substr(dot + 1));
}

std::string_view stem_of(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string
replace_all(std::string_view text, std::string_view pattern, std::string_view with, unsigned flags)
{
    return regex(pattern, flags).replace_with(text, [&](const text::Match&) { return std::string(with); });
}

std::optional<int> number(std::string_view digits)
{
    if (digits.empty()) {
        return std::nullopt;
    }
    return std::atoi(std::string(digits).c_str());
}

std::string two_digits(int value)
{
    return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

void set_titles(ParsedMediaName& out, std::string title)
{
    out.title = std::move(title);
    out.original_title = out.title;
    out.sort_title = out.title;
}

} // namespace

std::string clean_title(std::string_view value)
{
    std::string text(value);
    if (is_known_media_extension(extension_of(text))) {
        text = std::string(stem_of(text));
    }
    text = replace_all(text, R"([._]+)", " ", text::kRegexNone);
    text = replace_all(text, R"(\[[^\]]*\])", " ", text::kRegexNone);
    text = replace_all(
        text, R"(\([^)]*(?:rip|x26|h26|hevc|web|bluray|aac|dts)[^)]*\))", " ", text::kRegexCaseless);
    text = replace_all(
        text,
        R"(\b(?:2160p|1080p|720p|480p|uhd|hdr10|hdr|dv|web-dl|webrip|bluray|bdrip|x264|x265|h264|)"
        R"(h265|hevc|avc|aac|eac3|ac3|dts|truehd|atmos|multi|ita|eng|proper|repack|remux)\b)",
        " ",
        text::kRegexCaseless);
    text = replace_all(text, R"(\s+)", " ", text::kRegexNone);
    return std::string(strip(text, " -_"));
}

bool is_known_media_extension(std::string_view ext)
{
    return listed(kVideoExtensions, ext) || listed(kAudioExtensions, ext) || listed(kImageExtensions, ext);
}

std::string normalize_catalog_key(std::string_view value)
{
    return normalize_title_key(value, true);
}

std::string normalize_title_key(std::string_view value, bool strip_year)
{
    std::string text = text::casefold(text::nfkd_without_marks(value));
    if (strip_year)
        text = replace_all(text, R"(\((?:19|20)\d\d\))", " ", text::kRegexNone);
    text = replace_all(text, "['`\u00b4\u2019]", "", text::kRegexNone);
    text = replace_all(text, "[^a-z0-9]+", " ", text::kRegexNone);
    return std::string(strip(text, " "));
}

ParsedMediaName parse_media_name(std::string_view file_name,
                                 std::string_view library_type,
                                 std::optional<std::string_view> folder_name)
{
    ParsedMediaName out;
    const std::string type = lower_ascii(strip(library_type, " \t\r\n"));
    const std::string_view stem = stem_of(file_name);

    if (type == "series") {
        static constexpr std::array<std::string_view, 3> kEpisodeForms = {
            R"(^(?P<series>.+?)[\s._-]+S(?P<season>\d{1,2})E(?P<episode>\d{1,3})(?:[\s._-]+(?P<title>.*))?$)",
            R"(^(?P<series>.+?)[\s._-]+S(?P<season>\d{1,2})[\s._-]+E(?P<episode>\d{1,3})(?:[\s._-]+(?P<title>.*))?$)",
            R"(^(?P<series>.+?)[\s._-]+(?P<season>\d{1,2})x(?P<episode>\d{1,3})(?:[\s._-]+(?P<title>.*))?$)",
        };
        for (const auto pattern : kEpisodeForms) {
            const auto found = regex(pattern, text::kRegexCaseless).match(stem);
            if (!found) {
                continue;
            }
            out.type = "episode";
            out.season_number = number(found->group("season"));
            out.episode_number = number(found->group("episode"));
            std::string title = clean_title(found->group("title"));
            set_titles(out, title.empty() ? "Episodio " + two_digits(*out.episode_number) : std::move(title));
            const std::string_view series = found->group("series");
            if (const auto split = regex(R"(^(?P<t>.*?)\s*\((?P<y>\d{4})\)\s*$)").match(series)) {
                out.series_title = clean_title(split->group("t"));
                out.year = number(split->group("y"));
            } else {
                out.series_title = clean_title(series);
            }
            return out;
        }
        out.type = "video";
        set_titles(out, clean_title(stem));
        return out;
    }

    if (listed(kAudioExtensions, extension_of(file_name))) {
        out.type = "track";
        set_titles(out, clean_title(replace_all(stem, R"(^\s*\d{1,3}\s*[-._ ]+\s*)", "", text::kRegexNone)));
        return out;
    }

    if (type == "movie") {
        out.type = "movie";
        if (const auto found = regex(R"(^(?P<t>.+?)\s*\((?P<y>\d{4})\)(?:\s+-\s+.*)?$)").match(stem)) {
            set_titles(out, clean_title(found->group("t")));
            out.year = number(found->group("y"));
        } else {
            std::string title = clean_title(stem);
            set_titles(out, title.empty() && folder_name ? clean_title(*folder_name) : std::move(title));
        }
        return out;
    }

    out.type = "video";
    set_titles(out, clean_title(stem));
    return out;
}

} // namespace qv::storage::media
