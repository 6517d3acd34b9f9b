#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// How a TMDB hit is scored against the title and year the library holds.
namespace qv::media::scrapers {

/// Lower case; every run of characters other than a-z and 0-9 (accented letters too) one blank; trimmed.
[[nodiscard]] std::string normalize_title(std::string_view title);

/// Runs of ASCII white space as one blank, none at either end.
[[nodiscard]] std::string collapse_blanks(std::string_view text);

struct TitleYear
{
    std::string title;
    std::optional<int> year;
};

/// A bracketed year (1900-2099 between "(" or "[" and ")" or "]") taken out of the title when no year is
/// given: the title without every bracketed year, and the first one as the year.
[[nodiscard]] TitleYear extract_bracketed_year(std::string_view title, std::optional<int> year);

/// 0..100: the best ratio against the hit's title and original title, then the year, poster and vote count.
/// `tmdb_type` is "movie" or "tv".
[[nodiscard]] int match_score(const nlohmann::json& hit,
                              std::string_view query_title,
                              std::optional<int> query_year,
                              std::string_view tmdb_type);

} // namespace qv::media::scrapers
