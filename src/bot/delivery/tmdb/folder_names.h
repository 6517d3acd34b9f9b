#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Title, year and season number as the bot reads them from a folder's name, for its TMDB cards and its
// season buttons. Pure text rules (PCRE2 with Unicode properties); no disk, no network.
namespace qv::bot::tmdb {

struct FolderTitleYear
{
    std::string title;
    std::optional<int> year;

    friend bool operator==(const FolderTitleYear&, const FolderTitleYear&) = default;
};

/// "{tmdb-N}" markers dropped and blanks collapsed; the first year 19xx/20xx in round or square brackets
/// is the year, the text before it (else after it) the title. Without such a year: the cleaned name and
/// none.
[[nodiscard]] FolderTitleYear parse_folder_title_year(std::string_view name);

/// The season a folder name gives (0 or more): the media library's folder rule first, then "season",
/// "stagione", "stag", "st" or "s" before one to three digits that end a word, or a bare number of up to
/// three digits. None otherwise ("S01E05" names an episode, not a season).
[[nodiscard]] std::optional<std::int64_t> parse_season_number(std::string_view name);

} // namespace qv::bot::tmdb
