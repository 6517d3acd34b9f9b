#pragma once

#include <optional>
#include <string>
#include <string_view>

// Titles, matching keys and the episode / movie / track reading of media file names. Pure functions: the
// media catalogue and the file manager's organiser share them, so keys made on either side compare equal.
namespace qv::storage::media {

/// A display title from a file or folder name: a known media extension dropped, dots and underscores as
/// blanks, release tags and bracketed release notes removed, blanks collapsed and the ends trimmed.
[[nodiscard]] std::string clean_title(std::string_view value);

/// The matching key of a title: compatibility-decomposed without marks, case-folded, bracketed years
/// (1900-2099) and apostrophes removed, every other run outside a-z/0-9 one blank, trimmed.
[[nodiscard]] std::string normalize_catalog_key(std::string_view value);
/// The same key, keeping the bracketed years when `strip_year` is false.
[[nodiscard]] std::string normalize_title_key(std::string_view value, bool strip_year);

/// Whether a lower-case extension without its dot is a known video, audio or image extension.
[[nodiscard]] bool is_known_media_extension(std::string_view ext);

struct ParsedMediaName
{
    std::string type; // "episode", "movie", "track" or "video"
    std::string title;
    std::string original_title;
    std::string sort_title;
    std::optional<int> season_number;
    std::optional<int> episode_number;
    std::string series_title;
    std::optional<int> year;
};

/// Reads a file name for a library of `library_type` ("series", "movie", ...). Never fails.
[[nodiscard]] ParsedMediaName parse_media_name(std::string_view file_name,
                                               std::string_view library_type,
                                               std::optional<std::string_view> folder_name = std::nullopt);

} // namespace qv::storage::media
