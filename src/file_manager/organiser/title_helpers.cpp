#include "file_manager/organiser/title_helpers.h"

#include <deque>

#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "file_manager/folder_ops.h"
#include "file_manager/logical_names.h"
#include "storage/formats/multipart_group.h"
#include "storage/formats/text_scan.h"
#include "storage/media/media_name_parser.h"
#include "storage/settings/settings_constants.h"

namespace qv::file_manager::organiser {

namespace {

const text::Regex& compiled(std::string_view pattern)
{
    // Patterns are literals of this file, all matched ignoring case; a failure to compile is a fault here.
    struct Entry
    {
        std::string pattern;
        text::Regex regex;
    };

    thread_local std::deque<Entry> cache;
    for (const auto& entry : cache) {
        if (entry.pattern == pattern)
            return entry.regex;
    }
    cache.push_back(Entry{std::string(pattern), text::Regex::compile(pattern, text::kRegexCaseless).value()});
    return cache.back().regex;
}

std::string replace_all(std::string_view value, std::string_view pattern, std::string_view with)
{
    return compiled(pattern).replace_with(value, [&](const text::Match&) { return std::string(with); });
}

std::string strip(std::string_view value, std::string_view chars)
{
    const auto first = value.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    return std::string(value.substr(first, value.find_last_not_of(chars) - first + 1));
}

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
    if (dot == std::string_view::npos || dot <= start)
        return std::string_view::npos;
    return dot;
}

} // namespace

std::string series_merge_name_key(std::string_view value, bool strip_year)
{
    return storage::media::normalize_title_key(value, strip_year);
}

std::string catalog_normalize_key(std::string_view value)
{
    return storage::media::normalize_catalog_key(value);
}

std::string series_merge_clean_folder_name(std::string_view value)
{
    const std::string ends = strip(text::trim_unicode(value), "/\\");
    return strip(replace_all(ends, R"(\s+)", " "), " -_");
}

std::string clean_catalog_title(std::string_view value)
{
    std::string text(text::trim_unicode(value));
    if (const auto dot = extension_dot(text);
        dot != std::string::npos &&
        storage::media::is_known_media_extension(lower_ascii(text.substr(dot + 1))))
        text = std::string(text::trim_unicode(text.substr(0, dot)));
    text = replace_all(text, R"([._]+)", " ");
    return strip(replace_all(text, R"(\s+)", " "), " -_");
}

std::pair<std::string, std::optional<std::string>> split_title_year_strict(std::string_view value)
{
    const std::string cleaned = clean_catalog_title(value);
    if (const auto found = compiled(R"(^(?P<t>.+?)\s*\((?P<y>(?:19|20)\d\d)\)(?:\s-\s.*)?$)").match(cleaned))
        return {strip(found->group("t"), " -_"), std::string(found->group("y"))};
    return {cleaned, std::nullopt};
}

std::string format_title_year(std::string_view title, std::string_view year)
{
    const std::string clean = clean_catalog_title(title);
    const std::string_view trimmed = text::trim_unicode(year);
    return trimmed.empty() ? clean : clean + " (" + std::string(trimmed) + ")";
}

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

std::optional<EpisodePrefix> split_episode_file_prefix(std::string_view logical_name)
{
    const std::string name(text::trim_unicode(logical_name));
    if (name.empty())
        return std::nullopt;
    const auto dot = extension_dot(name);
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    const auto token = compiled(R"(\b(?:S\d{1,3}\s*[._ -]*E\d{1,3}(?:\s*[._ -]*E\d{1,3})?)"
                                R"(|\d{1,3}\s*x\s*\d{1,3}(?:\s*x\s*\d{1,3})?)\b)")
                           .search(stem);
    if (!token)
        return std::nullopt;
    EpisodePrefix out{strip(std::string_view(stem).substr(0, token->start()), " ._-"),
                      strip(std::string_view(stem).substr(token->start()), " ._-"),
                      extension};
    if (out.prefix.empty() || out.suffix.empty())
        return std::nullopt;
    return out;
}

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
    const std::string prefix_with_year = series_merge_name_key(split->prefix, false);
    if (!prefix_with_year.empty() && prefix_with_year == series_merge_name_key(target, false))
        return std::nullopt; // already carries the target name
    const std::string prefix_key = series_merge_name_key(split->prefix);
    const bool names_source =
        (!prefix_key.empty() && prefix_key == series_merge_name_key(source)) ||
        (!prefix_with_year.empty() && prefix_with_year == series_merge_name_key(source, false));
    if (!names_source)
        return std::nullopt;
    std::string new_logical = target + " - " + split->suffix + split->extension;
    if (new_logical == logical)
        return std::nullopt;
    std::string physical = new_logical;
    if (logical != file_name) {
        const auto part = storage::parse_part_name(file_name, caption, ext);
        physical = multipart_renamed_part(file_name, new_logical, part ? part->index : 0, caption, ext);
    }
    return SeriesRenamePlan{logical, std::move(new_logical), std::move(physical), split->prefix};
}

std::set<std::string, std::less<>> media_exts_for_sort()
{
    std::set<std::string, std::less<>> out;
    try {
        for (const auto& entry : storage::settings::settings_constants().text_list("MULTIMEDIA_EXTENSIONS")) {
            auto ext = lower_ascii(strip(entry, " \t\r\n"));
            if (ext.empty())
                continue;
            if (ext.front() != '.')
                ext.insert(ext.begin(), '.');
            out.insert(std::move(ext));
        }
    } catch (const std::exception&) {
        out.clear(); // an unreadable list counts as none: the fixed set serves
    }
    return out;
}

bool allowed_media_ext(std::string_view ext, const std::set<std::string, std::less<>>& configured)
{
    static const std::set<std::string, std::less<>> kFixed = {
        ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mpg", ".wmv", ".mpeg", ".webm"};
    return configured.empty() ? kFixed.contains(ext) : configured.contains(ext);
}

} // namespace qv::file_manager::organiser
