#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/stop_token.h"
#include "media/scrapers/musicbrainz_scraper.h"
#include "media/scrapers/tidal_music_scraper.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "storage/media/media_name_parser.h"
#include "storage/sqlite/connection.h"

namespace qv {
class Clock;
}

// The library scan: a film, series or photo library's files read once from the index, multi-part groups
// collapsed, each name parsed with its folders into one catalogue item, the series, season and episode
// tree built, titles identified from NFO files and TMDB (what matches nothing waits for a person),
// artwork, images beside the media and theme songs attached, and identified series completed with their
// seasons and episode titles. A scan is a domain job: a stop token, a pause flag and a progress sink; it
// records itself as a scan job of the media database. Thread: a worker thread, never the GUI thread.
namespace qv::media::catalog {

/// Where the music scan reaches its services; unset: the environment's addresses, the real clock and the
/// process-wide TIDAL pace.
struct MusicServices
{
    std::optional<scrapers::TidalEndpoints> tidal;
    std::optional<scrapers::GenreEndpoints> genres;
    scrapers::PaceClock* clock = nullptr;
    scrapers::TidalPacer* pacer = nullptr;
};

struct ScanOptions
{
    std::int64_t library_id = 0;
    std::string scan_mode = "deep"; // classic: names alone; deep, metadata: names with their folders
    bool refresh_metadata = false;  // identify also what is complete already
    /// TMDB's endpoints; none: from the environment.
    std::optional<std::pair<std::string, std::string>> tmdb_endpoints; // (api, image)
    MusicServices music;
};

struct ScanControl
{
    StopToken stop;
    /// The pause flag, polled every kPausePoll while it holds.
    std::function<bool()> paused;
    Progress* progress = nullptr;
    /// Where the pause waits run; none: the system clock.
    Clock* clock = nullptr;
    /// Called at the check point before media row `index` (from 1); true stops the scan there.
    std::function<bool(std::size_t index)> stop_before_row;
};

inline constexpr std::chrono::milliseconds kPausePoll{200};

struct ScanResult
{
    bool ok = false;
    std::string message;
    nlohmann::json stats = nlohmann::json::object();
};

/// "deep" for an empty mode, else the mode trimmed and lower-cased.
[[nodiscard]] std::string normalised_scan_mode(std::string_view mode);

/// Runs one scan of the library over the index `index`. Ends with "Scansione completata.",
/// "Scansione annullata.", "Libreria non trovata." (no job) or the error's text; a music library runs the
/// music scan (music_scan.h). An index without an active file for a library whose catalogue holds
/// file-backed items writes nothing and fails with index_empty_message and `index_empty` 1; an index that
/// is missing or unreadable fails with its error, never reads as empty.
[[nodiscard]] ScanResult run_library_scan(const storage::media::MediaDb& media,
                                          const std::filesystem::path& index,
                                          const ScanOptions& options,
                                          const ScanControl& control);

// ---- helpers the music scan shares

using SettingsMap = std::map<std::string, std::string>;

/// The name without its last extension ("a.flac" -> "a"; ".hidden" stays).
[[nodiscard]] std::string file_stem(std::string_view name);
/// The title as TMDB is asked for it without its years: "(1999)", "[ 2004 ]" and a bare 19xx/20xx
/// standing alone go, blanks collapse.
[[nodiscard]] std::string cleaned_query(const std::string& title);
/// A blocking wait on the clock, for a pause poll on the scan's thread.
void wait_on_clock(Clock& clock, std::chrono::milliseconds duration);

/// The trimmed value as an integer / a decimal number (a comma for the point); the default on a missing
/// key or a parse failure.
[[nodiscard]] std::int64_t int_setting(const SettingsMap& settings, const std::string& key, std::int64_t fallback);
[[nodiscard]] double float_setting(const SettingsMap& settings, const std::string& key, double fallback);
/// True when the value is one of the true words of text::parse_bool; a missing key reads as the default.
[[nodiscard]] bool bool_setting(const SettingsMap& settings, const std::string& key, bool fallback = false);
/// The row's column as text; the default for a missing key or a value that is not text or a number.
[[nodiscard]] std::string row_get(const nlohmann::json& row, std::string_view key, std::string_view fallback = {});
/// normalize_catalog_key, else the value trimmed, lower-cased, blanks collapsed.
[[nodiscard]] std::string norm_key(std::string_view value);
/// A text split at , ; / |, or a list flattened; pieces trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> split_genres(const nlohmann::json& value);
/// Every genre once (case ignored, first form wins), unknown ones dropped; "Senza genere" when none is left.
[[nodiscard]] std::vector<std::string> merge_genres(const std::vector<nlohmann::json>& values);
[[nodiscard]] bool has_real_genres(const nlohmann::json& value);
/// (series key, series title) of a parsed episode.
[[nodiscard]] std::pair<std::string, std::string> series_image_key(const storage::media::ParsedMediaName& parsed,
                                                                   std::string_view file_name);

/// Folder names and parent links read once per scan.
struct FolderMemo
{
    std::unordered_map<std::string, std::vector<std::string>> parts;
    std::unordered_map<std::string, std::string> parents; // folder id -> parent id
    std::optional<std::vector<std::vector<std::string>>> root_prefixes; // the music scan's, made once
};

/// The folder's names below the library's root folder.
[[nodiscard]] std::vector<std::string> relative_folder_parts(storage::sqlite::Database& index,
                                                             const storage::media::MediaLibrary& library,
                                                             const std::string& folder_id,
                                                             FolderMemo& memo);
/// The folder's parent id; empty for an empty id, a missing row or an error.
[[nodiscard]] std::string folder_parent_id(storage::sqlite::Database& index, const std::string& folder_id, FolderMemo& memo);
/// The path when it names something on this machine, else empty.
[[nodiscard]] std::string folder_real_path(std::string_view path);

} // namespace qv::media::catalog
