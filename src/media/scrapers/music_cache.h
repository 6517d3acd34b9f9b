#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::storage::media {
class MediaDb;
}

namespace qv::media::scrapers {

/// The persistent answers of the music providers, by namespace and key. `get` gives an empty object for a
/// miss; either operation may throw, which a provider logs or ignores as a miss. Unset operations cache
/// nothing.
struct MusicCache
{
    std::function<nlohmann::json(std::string_view space, std::string_view key)> get;
    std::function<void(std::string_view space, std::string_view key, const nlohmann::json& value, std::int64_t ttl)>
        set;
};

/// The media database's `music_scrape_cache` (music_cache_get, music_cache_set); a failed write throws.
[[nodiscard]] MusicCache media_db_music_cache(const storage::media::MediaDb& media);

} // namespace qv::media::scrapers
