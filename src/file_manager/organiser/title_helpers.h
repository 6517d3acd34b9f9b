#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "storage/sqlite/connection.h"

// Titles, years, seasons and episode markers read out of file and folder names for the organiser, and the
// media-server folders one file belongs in. Text functions (keys agree with the media catalogue's,
// storage/media/media_name_parser.h), except get_or_create_subfolder.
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

/// The id of the oldest active folder named exactly `folder_name` (case and blanks count) directly below
/// `parent_folder_id` (empty: the root), or of a new one. Inside the caller's transaction; counters are the
/// triggers' and the caller's recount. Throws SQLite::Exception.
[[nodiscard]] std::string get_or_create_subfolder(storage::sqlite::Database& db,
                                                  std::string_view parent_folder_id,
                                                  std::string_view folder_name,
                                                  const Clock& clock);

/// Where one file goes in the media-server layout: a movie folder "Title (2010)", or a series folder with
/// an optional "Season 01" below it.
struct LayoutTarget
{
    std::string media_type; // "movie" or "show"
    std::string title;
    std::string year;   // four digits or ""
    std::string season; // two digits or more ("01", "123"), "" for none and for movies
    std::string title_key;
    std::string merge_key; // "<media_type>|<title_key>|<year>"
    std::string folder_name;
    std::string season_folder; // "Season <season>", "" without a season
    std::vector<std::string> path;
    std::string source; // "caption" or "filename"
    std::string original_name;
};

/// The layout target of one file (its stored name, caption and ext) for "movie"; any other media type,
/// empty included, is "show". None without a usable title.
[[nodiscard]] std::optional<LayoutTarget> parse_emby_unit_target(std::string_view file_name,
                                                                 std::string_view caption,
                                                                 std::string_view ext,
                                                                 std::string_view media_type);

/// MULTIMEDIA_EXTENSIONS of the settings constants, normalised (trimmed, lower case, leading dot, no
/// empty entries).
[[nodiscard]] std::set<std::string> media_exts_for_sort();
/// The same from a given list.
[[nodiscard]] std::set<std::string> normalize_media_exts(const std::vector<std::string>& configured);
/// Whether a normalised extension (".mkv") is a media file: in `configured` when it is not empty, else in
/// the fixed ten (.avi .flv .m4v .mkv .mov .mp4 .mpg .wmv .mpeg .webm).
[[nodiscard]] bool allowed_media_ext(std::string_view ext, const std::set<std::string>& configured);

} // namespace qv::file_manager::organiser
