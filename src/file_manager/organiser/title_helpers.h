#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

// Titles, years, seasons and episode markers read out of file and folder names for the organiser. Pure
// text functions; keys agree with the media catalogue's (storage/media/media_name_parser.h).
namespace qv::file_manager::organiser {

/// Comparison key of a series name; bracketed years kept when `strip_year` is false.
[[nodiscard]] std::string series_merge_name_key(std::string_view value, bool strip_year = true);
/// The catalogue key: the name key without the year.
[[nodiscard]] std::string catalog_normalize_key(std::string_view value);
/// Trimmed, slashes off both ends, blanks collapsed, " -_" off both ends.
[[nodiscard]] std::string series_merge_clean_folder_name(std::string_view value);

/// Trimmed, a final known media extension dropped, dots and underscores as blanks, blanks collapsed, " -_"
/// off both ends. A dot followed by other text ('Mr. Robot') is no extension.
[[nodiscard]] std::string clean_catalog_title(std::string_view value);
/// (title, four-digit year) when the cleaned text is "Title (YYYY)" or "Title (YYYY) - ...", else
/// (cleaned text, none).
[[nodiscard]] std::pair<std::string, std::optional<std::string>>
split_title_year_strict(std::string_view value);
/// "Title (2010)", or the cleaned title alone when the year is blank.
[[nodiscard]] std::string format_title_year(std::string_view title, std::string_view year);

/// (title, two-digit season) from "Title 1x02..." or "Title S01E02...", else none.
[[nodiscard]] std::optional<std::pair<std::string, std::string>>
extract_show_info(std::string_view file_name);

struct EpisodePrefix
{
    std::string prefix;
    std::string suffix;
    std::string extension;
};

/// The name split around its first episode marker: ('Show (2010)', 'S01E02 - Pilot', '.mkv'); none
/// without a marker or when either side is empty.
[[nodiscard]] std::optional<EpisodePrefix> split_episode_file_prefix(std::string_view logical_name);

/// The logical name behind a (possibly renamed) physical part name: the part parser's base name when the
/// fallback is set and differs from the physical name, else the fallback (or the physical name).
[[nodiscard]] std::string logical_name_from_physical_part(std::string_view physical_name,
                                                          std::string_view fallback_logical_name);

struct SeriesRenamePlan
{
    std::string old_logical_name;
    std::string new_logical_name;
    std::string new_physical_name;
    std::string source_prefix;
};

/// How a file of the series `source_series_name` is renamed when it joins `target_series_name`: its
/// episode prefix replaced by the target name. None when the file carries no episode marker, already
/// carries the target name, or names another series.
[[nodiscard]] std::optional<SeriesRenamePlan>
series_merge_file_rename_plan(std::string_view file_name,
                              std::string_view caption,
                              std::string_view ext,
                              std::string_view source_series_name,
                              std::string_view target_series_name);

/// The organiser's media extensions: the settings constant MULTIMEDIA_EXTENSIONS, each entry trimmed,
/// lower-cased and given a leading dot, empty entries dropped.
[[nodiscard]] std::set<std::string, std::less<>> media_exts_for_sort();
/// Whether a normalised extension (lower case, leading dot) is a media file: membership in `configured`,
/// or in the fixed ten video extensions when that set is empty.
[[nodiscard]] bool allowed_media_ext(std::string_view ext, const std::set<std::string, std::less<>>& configured);

} // namespace qv::file_manager::organiser
