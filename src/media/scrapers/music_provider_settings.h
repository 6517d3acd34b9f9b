#pragma once

#include <map>
#include <string>

#include "media/scrapers/tidal_music_scraper.h"

// How the media library settings make the music providers, in one place for every caller.
namespace qv::media::scrapers {

using MediaSettings = std::map<std::string, std::string>;

/// The music country: `tidal_country_code`, else `metadata_country`, else "IT" (upper case).
[[nodiscard]] std::string music_country(const MediaSettings& settings);

/// `tidal_client_id`, `tidal_client_secret`, the music country and `music_tidal_request_interval_ms`
/// (default 1200) as seconds, at least 0.15.
[[nodiscard]] TidalSettings tidal_settings_from(const MediaSettings& settings);

/// `music_genre_request_interval_ms` (default 1000, MusicBrainz's one request a second) as seconds, at least
/// 0.35.
[[nodiscard]] double genre_request_interval(const MediaSettings& settings);

} // namespace qv::media::scrapers
