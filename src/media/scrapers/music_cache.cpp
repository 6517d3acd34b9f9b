/*
 * Binds the two cache operations to a media database through lambdas that each hold their own
 * MediaDb copy, not a reference to the argument.
 */
#include "media/scrapers/music_cache.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "storage/media/music.h"

namespace qv::media::scrapers {

MusicCache media_db_music_cache(const storage::media::MediaDb& media)
{
    MusicCache cache;
    cache.get = [media](std::string_view space, std::string_view key) {
        return storage::media::music_cache_get(media, space, key);
    };
    cache.set = [media](std::string_view space, std::string_view key, const nlohmann::json& value, std::int64_t ttl) {
        const auto done = storage::media::music_cache_set(media, space, key, value, ttl);
        // `set` returns nothing, so an exception is the one way to report the error.
        if (!done.ok())
            throw std::runtime_error(done.error().message);
    };
    return cache;
}

} // namespace qv::media::scrapers
