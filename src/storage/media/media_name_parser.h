#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Titles, matching keys and the reading of media file and folder names: movies, episodes, seasons, albums
// and tracks. Pure functions over text, with no state and no input or output: the catalogue, the scanner,
// the file manager's organiser and the bot all call them, so their results agree everywhere. No function
// fails on any text (empty, blank, ill-formed UTF-8).
namespace qv::storage::media {

/// A display title from a file or folder name: a known media extension dropped, dots and underscores as
/// blanks, bracket groups and parenthesised release notes removed, then quality tags dropped as whole
/// tokens and the tokens joined by single blanks, blanks, dashes and underscores trimmed.
[[nodiscard]] std::string clean_title(std::string_view value);

/// The matching key of a title: compatibility-decomposed without marks, case-folded, bracketed years
/// (1900-2099) and apostrophes removed, every other run outside a-z/0-9 one blank, trimmed.
[[nodiscard]] std::string normalize_catalog_key(std::string_view value);
/// The same key, keeping the bracketed years when `strip_year` is false.
[[nodiscard]] std::string normalize_title_key(std::string_view value, bool strip_year);

/// Whether a lower-case extension without its dot is a known video, audio or image extension.
[[nodiscard]] bool is_known_media_extension(std::string_view ext);

/// The cleaned title and, when the cleaned text is "<title> (<year>)" (optionally " - <rest>"), the year.
[[nodiscard]] std::pair<std::string, std::optional<int>> split_strict_title_year(std::string_view value);

/// The season number a folder name gives ("Season 01", "Stagione 2", "S03"), else none.
[[nodiscard]] std::optional<int> season_number_from_folder(std::string_view value);

/// A parsed name. Text keys the rules did not set are none, and so are the numbers; `year_set` tells a
/// year the rules set to null (an episode without one) from a year they did not set at all.
struct ParsedMediaName
{
    std::string type; // "movie", "episode", "video", "track" or "photo"
    std::string title;
    std::optional<std::string> original_title;
    std::string sort_title;
    std::optional<int> season_number;
    std::optional<int> episode_number;
    std::optional<std::string> series_title;
    std::optional<int> year;
    bool year_set = false;
    std::optional<std::string> folder_series_title;
    std::optional<std::string> folder_season_title;
    std::optional<std::string> folder_movie_title;
};

/// Reads a file name for a library of `library_type` ("series", "movie", "music", "photos"; any other
/// reads as "movie"), with the parent folder's name as a fallback title.
[[nodiscard]] ParsedMediaName parse_media_name(std::string_view file_name,
                                               std::string_view library_type,
                                               std::optional<std::string_view> folder_name = std::nullopt);

/// The scanner's reading: parse_media_name, then the folder names from the top of the drive down to the
/// file's folder decide series, season and movie titles in series and movie libraries.
[[nodiscard]] ParsedMediaName parse_media_from_folder_tree(std::string_view file_name,
                                                           std::string_view library_type,
                                                           const std::vector<std::string>& folder_parts);

/// A music album folder name.
struct AlbumFolder
{
    std::string title;
    std::optional<std::string> tidal_album_id;
    std::optional<int> year;
    std::vector<std::string> quality_flags;
    std::string raw;
};

[[nodiscard]] AlbumFolder parse_music_album_folder(std::string_view value);

/// A music track file name.
struct TrackFile
{
    std::string title;
    std::string artist;
    std::optional<int> track_number;
    int disc_number = 1;
};

[[nodiscard]] TrackFile parse_music_track_file(std::string_view file_name);

/// "<clean title>-<poster|backdrop|logo|thumb|banner|cover|image><suffix>": where an item's image is kept.
[[nodiscard]] std::string media_sidecar_file_name(std::string_view file_name,
                                                  std::string_view image_type,
                                                  std::string_view suffix = ".jpg");

} // namespace qv::storage::media
