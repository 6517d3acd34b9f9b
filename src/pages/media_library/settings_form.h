#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"
#include "storage/media/media_settings.h"

// The media settings as the page's four settings tabs edit them: the values of the fields, read from the
// stored settings by the loading rules and written back as the 31 keys in one transaction. Pure rules
// apart from load_media_settings and save_media_settings, which touch the media database (a worker
// thread, never the GUI thread).
namespace qv::pages::media_library {

/// The fields' values; list fields hold the item shown, number fields the number the field shows.
struct MediaSettingsValues
{
    std::vector<std::string> backup_channels; // ids without "-100"
    std::string remote_name = "quiverly_media_index.enc";
    int keep_versions = 5;
    bool encrypt = true;
    bool publish_full = true;
    bool publish_no_music = true;
    bool publish_music_only = true;
    bool auto_backup = false;
    std::string language = "it";
    std::string country = "IT";
    std::string movie_scraper = "nfo+tmdb";
    std::string series_scraper = "nfo+tmdb";
    std::string music_scraper = "tidal+tags";
    std::string tmdb_key; // masked in the page: never logged or shown
    bool tmdb_manual_queue = true;
    std::string tidal_client_id;
    std::string tidal_client_secret; // masked in the page: never logged or shown
    std::string tidal_country = "IT";
    int tidal_interval_ms = 1200;
    int tidal_batch = 1;
    bool use_tidal_album_id = true;
    bool use_local_tags = true;
    bool use_local_cover = true;
    bool only_new_or_incomplete = true;
    bool skip_complete_albums = true;
    std::string image_cache_dir;
    int match_threshold = 72;
    bool save_images_to_telegram = false;
    bool download_posters = true;
    bool download_backdrops = true;
    bool download_season_images = true;
    bool download_episode_images = true;
    bool live_scraper_images = true;
};

/// The choices of the list fields, in order.
[[nodiscard]] const std::vector<std::string>& language_choices();
[[nodiscard]] const std::vector<std::string>& video_scraper_choices();
[[nodiscard]] const std::vector<std::string>& music_scraper_choices();

struct IntRange
{
    int min;
    int max;
};

inline constexpr IntRange kKeepVersionsRange{1, 100};
inline constexpr IntRange kTidalIntervalRange{250, 10000};
inline constexpr IntRange kTidalBatchRange{1, 100};
inline constexpr IntRange kMatchThresholdRange{40, 100};

/// The stored settings applied to `shown` (what the fields show now) by the loading rules: a check is ticked
/// exactly for "1"; a number takes the stored whole number (the page default for a missing, empty or
/// unreadable one) clamped to its range; a list takes a stored value only when it is one of its items.
[[nodiscard]] MediaSettingsValues values_from_settings(const std::map<std::string, std::string>& stored,
                                                       const MediaSettingsValues& shown = {});

/// "a, -100b, ,c" -> {a, b, c}.
[[nodiscard]] std::vector<std::string> parse_backup_channels(const std::string& text);

/// The three publication boxes from the stored list ("No-Music , music" ticks the last two).
struct PublishBoxes
{
    bool full = false;
    bool no_music = false;
    bool music_only = false;
};

[[nodiscard]] PublishBoxes parse_publish_variants(const std::string& text);
/// The ticked variants in the order full, no_music, music_only; [full] (and the box ticked again) when none.
[[nodiscard]] std::vector<std::string> selected_publish_variants(MediaSettingsValues& values);

/// Whether the TIDAL rule applies: the album-id box ticked and both credentials non-empty when trimmed.
[[nodiscard]] bool use_tidal_settings_present(const MediaSettingsValues& values);
/// Chooses "tidal+tags" for music when the rule applies; true when that changed the choice.
bool ensure_tidal_music_profile(MediaSettingsValues& values);

/// The 31 keys and their written values, in the order they are written (the variants resolved first).
[[nodiscard]] std::vector<storage::media::SettingRow> settings_rows(MediaSettingsValues& values);

/// "<count> canali: <first three names>[ +<rest>]", empty without ids; a name is the available channel's
/// title, else the id.
[[nodiscard]] std::string channels_summary(const std::vector<std::string>& ids,
                                           const std::vector<std::pair<std::string, std::string>>& available);

/// Reads every setting and applies the loading rules.
[[nodiscard]] Result<MediaSettingsValues> load_media_settings(const storage::media::MediaDb& media,
                                                              const MediaSettingsValues& shown = {});
/// Writes the 31 keys in one transaction; a failure leaves every key as it was.
[[nodiscard]] Result<void> save_media_settings(const storage::media::MediaDb& media,
                                               MediaSettingsValues values);

} // namespace qv::pages::media_library
