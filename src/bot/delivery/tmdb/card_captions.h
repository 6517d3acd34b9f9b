#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The Italian HTML captions of the bot's TMDB folder and season cards, and the text rules they share.
// Every value TMDB gives is shortened first and escaped after, and a caption always stays within the
// limit Telegram counts (text without markup, UTF-16 units), with every tag it opens closed.
namespace qv::bot::tmdb {

inline constexpr std::size_t kCaptionLimit = 950;
inline constexpr std::size_t kFolderPlotLimit = 420;
inline constexpr std::size_t kSeasonPlotLimit = 430;
inline constexpr std::size_t kShortPlotMin = 120;

/// The first four characters of a date when they are digits, else empty.
[[nodiscard]] std::string year_of_date(std::string_view date);
/// "8.2/10" (one decimal); "-" for a value that is not a number.
[[nodiscard]] std::string rating_text(const nlohmann::json& value);
/// Blanks collapsed and trimmed; past `limit` characters the first limit - 1 (at least one), trailing spaces
/// dropped, then "…".
[[nodiscard]] std::string shorten(std::string_view text, std::size_t limit);
/// How long Telegram finds an HTML text: tags removed, character references as one character, in UTF-16
/// code units.
[[nodiscard]] std::size_t visible_length(std::string_view html);
/// `html` within `limit` visible units: cut between lines where one fits, else after a tag or between
/// characters (never inside a tag or a reference), then "…" and every open tag closed.
[[nodiscard]] std::string cut_html(std::string_view html, std::size_t limit = kCaptionLimit);

/// The folder card of an enrichment (its `detail`, `title`, `year`, `media_type`, `score`).
[[nodiscard]] std::string folder_caption(const nlohmann::json& enrichment);
/// The season card from the series enrichment, the season's details and its number.
[[nodiscard]] std::string
season_caption(const nlohmann::json& series, const nlohmann::json& season_detail, std::int64_t season_number);

} // namespace qv::bot::tmdb
