#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// The library layer of the media database: scraper profiles, media libraries (a named catalogue of type
// movie, series, music or photos over one folder subtree of the index), scan jobs, and the three
// destructive operations on a library's catalogue. Each operation initialises the database, opens its own
// connection, commits and closes it; database failures (a constraint, a lock held past the busy timeout)
// reach the caller unchanged. Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

/// A row of scraper_profiles.
struct ScraperProfile
{
    std::int64_t id = 0;
    std::string name;
    std::string language;
    std::string country;
    std::string movie_provider;
    std::string series_provider;
    std::string music_provider;
    std::string image_provider;
    bool prefer_local_nfo = true;
    std::string created_at;
};

/// Every profile, by name.
[[nodiscard]] Result<std::vector<ScraperProfile>> list_scraper_profiles(const MediaDb& media);
/// The profile of that id; none for 0 or an unknown id.
[[nodiscard]] Result<std::optional<ScraperProfile>> get_scraper_profile(const MediaDb& media,
                                                                        std::int64_t profile_id);

/// What a library is made of: the columns add_library and update_library write.
struct LibraryFields
{
    std::string name;
    std::string type; // movie, series, music or photos; the schema refuses anything else
    std::string root_folder_id;
    std::string root_path;
    std::optional<std::int64_t> scraper_profile_id;
    bool download_posters = true;
    bool download_backdrops = true;
    bool download_season_images = true;
    bool download_episode_images = true;
    bool live_scraper_images = true;
};

/// A media_libraries row, with the computed columns list_libraries fills.
struct MediaLibrary
{
    std::int64_t id = 0;
    std::string name;
    std::string type;
    std::string root_folder_id;
    std::string root_path;
    std::optional<std::string> responsible_bot_key;
    std::optional<std::string> responsible_bot_username;
    std::optional<std::int64_t> scraper_profile_id;
    bool enabled = true;
    bool download_posters = true;
    bool download_backdrops = true;
    bool download_season_images = true;
    bool download_episode_images = true;
    bool live_scraper_images = true;
    std::string created_at;
    std::string updated_at;
    // list_libraries only
    std::string bot_label;
    std::string bot_channel_status = "unknown";
    std::string bot_channel_error;
    std::int64_t item_count = 0;
};

/// The visible libraries (a NULL `enabled` counts as visible), most recently updated first, then by name,
/// with the responsible bot's label and channel state and the number of catalogued titles.
[[nodiscard]] Result<std::vector<MediaLibrary>> list_libraries(const MediaDb& media);
/// The library, visible or not; none for an unknown id.
[[nodiscard]] Result<std::optional<MediaLibrary>> get_library(const MediaDb& media, std::int64_t library_id);

/// Inserts a visible library (name trimmed); its new id.
[[nodiscard]] Result<std::int64_t> add_library(const MediaDb& media, const LibraryFields& fields);
/// Rewrites every column of `fields` and `updated_at`; an unknown id changes nothing.
[[nodiscard]] Result<void>
update_library(const MediaDb& media, std::int64_t library_id, const LibraryFields& fields);
/// Brings the library's `tmdb` image rows in line with where its images come from: live, every row with an
/// original address is a remote, uploaded image; else every row with a local file is local. The rows
/// changed.
[[nodiscard]] Result<int>
set_library_image_source_mode(const MediaDb& media, std::int64_t library_id, bool live_scraper_images);
[[nodiscard]] Result<void>
set_library_download_episode_images(const MediaDb& media, std::int64_t library_id, bool enabled);
/// The library's own switches of its season images and of its live TMDB images, with updated_at.
[[nodiscard]] Result<void>
set_library_download_season_images(const MediaDb& media, std::int64_t library_id, bool enabled);
[[nodiscard]] Result<void>
set_library_live_scraper_images(const MediaDb& media, std::int64_t library_id, bool live);
/// Shows or hides the library (its catalogue stays); true when a row changed.
[[nodiscard]] Result<bool> set_library_visible(const MediaDb& media, std::int64_t library_id, bool visible);

/// The removals begun and not yet finished, as begin_library_removal records them (the media settings key
/// `pending_library_removals`, ids joined by ","), in the order they were begun.
inline constexpr std::string_view kPendingRemovalsKey = "pending_library_removals";

/// Records the library's removal as pending and hides it, in one write transaction, so that a crash or a
/// closed window before the deletion leaves a record the next start finishes from. False (nothing
/// recorded) when no library has that id.
[[nodiscard]] Result<bool> begin_library_removal(const MediaDb& media, std::int64_t library_id);
/// Forgets the pending removal (after remove_library succeeded, or found nothing).
[[nodiscard]] Result<void> finish_library_removal(const MediaDb& media, std::int64_t library_id);
/// Shows the library again and forgets its pending removal, in one write transaction (a failed deletion).
[[nodiscard]] Result<void> abandon_library_removal(const MediaDb& media, std::int64_t library_id);
[[nodiscard]] Result<std::vector<std::int64_t>> pending_library_removals(const MediaDb& media);

/// Deletes the library and everything catalogued for it in one write transaction; the counts, in order:
/// `library_id`, what was collected (`media_items`, `music_artists`, ...), `deleted_rows` and each
/// `deleted_<table>`. An unknown id gives `{"library_id": N, "not_found": 1}` and changes nothing.
[[nodiscard]] Result<nlohmann::ordered_json> remove_library(const MediaDb& media, std::int64_t library_id);
/// Deletes every catalogue row of the library (items and what hangs on them, the music catalogue, tasks)
/// in one write transaction, keeping the library, its scan jobs and collections; the counts.
[[nodiscard]] Result<nlohmann::ordered_json> clear_library_catalog(const MediaDb& media,
                                                                   std::int64_t library_id);
/// Deletes the library's music catalogue and its album items, keeping track items (detached).
[[nodiscard]] Result<void> clear_music_catalog(const MediaDb& media, std::int64_t library_id);

/// A new "running" job at progress 0, "Avvio scansione"; its id.
[[nodiscard]] Result<std::int64_t> create_scan_job(const MediaDb& media, std::int64_t library_id);
/// Sets status, progress and message; "failed", "canceled" and "completed" stamp `finished_at`. A
/// non-empty object `extra` replaces `extra_json`, anything else keeps it.
[[nodiscard]] Result<void> update_scan_job(const MediaDb& media,
                                           std::int64_t job_id,
                                           std::string_view status,
                                           int progress,
                                           std::string_view message,
                                           const nlohmann::json& extra);
/// The same on an open connection, inside the caller's transaction; SQL failures throw.
void update_scan_job(sqlite::Database& conn,
                     std::int64_t job_id,
                     std::string_view status,
                     int progress,
                     std::string_view message,
                     const nlohmann::json& extra);

} // namespace qv::storage::media
