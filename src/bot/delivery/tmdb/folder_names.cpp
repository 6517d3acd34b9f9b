/*
 * Reads a title with its year, or a season number, out of a folder name by regular expressions.
 * The title path cleans the name first and then splits it around the bracketed year; the season
 * path asks the media library's rule before its own patterns.
 */
#include "bot/delivery/tmdb/folder_names.h"

#include <algorithm>

#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "storage/media/media_name_parser.h"

namespace qv::bot::tmdb {

namespace {

using text::cached_regex;
using text::kRegexCaseless;

/// Python's int() of ASCII digits (the patterns take only those); at most three or four of them.
std::int64_t digits_value(std::string_view digits)
{
    std::int64_t value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

/// Blanks (Unicode white space, the no-break space included) collapsed into one space, then trimmed.
std::string collapse_blanks(std::string_view value)
{
    return text::trimmed_unicode(text::replace_all_literal(cached_regex(R"(\s+)"), value, " "));
}

/// str.strip(chars) for ASCII `chars`.
std::string_view strip_ascii_set(std::string_view value, std::string_view chars)
{
    const auto first = value.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    return value.substr(first, value.find_last_not_of(chars) - first + 1);
}

} // namespace

FolderTitleYear parse_folder_title_year(std::string_view name)
{
    // The marker becomes a blank instead of vanishing, so the words on either side of it do not
    // run together.
    auto cleaned = text::replace_all_literal(
        cached_regex(R"(\{tmdb-[0-9]+\})", kRegexCaseless), text::trim_unicode(name), " ");
    cleaned = collapse_blanks(cleaned);
    const auto found = cached_regex(R"([\(\[]((?:19|20)[0-9]{2})[\)\]])").search(cleaned);
    if (!found)
        return {cleaned, std::nullopt};
    // The views below point into `cleaned`, which must not change until the title has been copied
    // out.
    const std::string_view whole = cleaned;
    const auto before = strip_ascii_set(whole.substr(0, found->start()), " ._-");
    const auto after = strip_ascii_set(whole.substr(found->end()), " ._-");
    // "The Matrix (1999)" takes the text before the year; "(1999) The Matrix" has nothing before
    // it and takes the text after. A bare "(1999)" has neither, so the cleaned name itself becomes
    // the title.
    auto title = std::string(strip_ascii_set(collapse_blanks(before.empty() ? after : before), " -"));
    if (title.empty())
        title = cleaned;
    return {std::move(title), static_cast<int>(digits_value(found->group(1)))};
}

std::optional<std::int64_t> parse_season_number(std::string_view name)
{
    const auto trimmed = text::trim_unicode(name);
    try {
        // A negative number from the library rule is raised to 0.
        if (const auto number = storage::media::season_number_from_folder(trimmed))
            return std::max<std::int64_t>(0, *number);
    } catch (const std::exception&) {
        // the media library's rule failing leaves the bot's own patterns
    }
    // Tried in order, first match wins. The closing word boundary rejects "S01E05", where a letter
    // follows the digits, and "Stagione 1999", which has a fourth digit. The last pattern needs
    // the whole name to be a number: "007" gives 7.
    static constexpr const char* kPatterns[] = {
        R"(\b(?:season|stagione|stag|st)[\s._-]*([0-9]{1,3})\b)",
        R"(\bs[\s._-]*([0-9]{1,3})\b)",
        R"(^0*([0-9]{1,3})$)",
    };
    for (const char* pattern : kPatterns)
        if (const auto found = cached_regex(pattern, kRegexCaseless).search(trimmed))
            return digits_value(found->group(1));
    return std::nullopt;
}

} // namespace qv::bot::tmdb
