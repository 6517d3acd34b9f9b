/*
 * Turns the text settings of the library into typed values for the music providers. Each public
 * function reads through value_of, which trims, and the intervals also pass through interval_of,
 * which parses, converts and applies a floor.
 */
#include "media/scrapers/music_provider_settings.h"

#include <algorithm>
#include <charconv>

#include "base/text/ascii.h"

namespace qv::media::scrapers {

namespace {

// A missing key and a blank value both come back as an empty string, so callers treat them alike.
std::string value_of(const MediaSettings& settings, const char* key)
{
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : std::string(text::trim_ascii(it->second));
}

/// Milliseconds as seconds; missing or not a whole number: the default.
double interval_of(const MediaSettings& settings, const char* key, long fallback_ms, double minimum)
{
    const auto text = value_of(settings, key);
    long ms = fallback_ms;
    if (!text.empty()) {
        // The whole text must parse: "1200ms" stops at the "m" and gives the default.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec != std::errc() || end != text.data() + text.size())
            ms = fallback_ms;
    }
    // The floor comes last: with a minimum of 0.15, "100" becomes 0.1 and is raised to 0.15, as is
    // a negative number.
    return std::max(static_cast<double>(ms) / 1000.0, minimum);
}

} // namespace

std::string music_country(const MediaSettings& settings)
{
    for (const char* key : {"tidal_country_code", "metadata_country"})
        if (auto value = text::to_upper_ascii(value_of(settings, key)); !value.empty())
            return value;
    return "IT";
}

TidalSettings tidal_settings_from(const MediaSettings& settings)
{
    return {value_of(settings, "tidal_client_id"), value_of(settings, "tidal_client_secret"), music_country(settings),
            interval_of(settings, "music_tidal_request_interval_ms", 1200, 0.15)};
}

double genre_request_interval(const MediaSettings& settings)
{
    // MusicBrainz asks for at most one request a second.
    return interval_of(settings, "music_genre_request_interval_ms", 1000, 0.35);
}

} // namespace qv::media::scrapers
