#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/stop_token.h"
#include "media/scrapers/base_scraper.h"
#include "media/scrapers/music_cache.h"
#include "media/scrapers/pace_clock.h"

namespace qv::http {
class HttpClient;
}

namespace qv::media::scrapers {

/// The TIDAL token endpoint (path /v1/oauth2/token), the OpenAPI (/v2/albums/<id>), the image resources
/// (/images/<id>/1280x1280.jpg) and the web site (/browse/album/<id>), without a trailing "/".
struct TidalEndpoints
{
    std::string auth;
    std::string api;
    std::string image;
    std::string web;
};

/// QUIVERLY_TIDAL_AUTH_URL, QUIVERLY_TIDAL_API_URL, QUIVERLY_TIDAL_IMAGE_URL and QUIVERLY_TIDAL_WEB_URL,
/// else the service's public addresses.
[[nodiscard]] TidalEndpoints tidal_endpoints_from_env();

/// The one pace of every TIDAL album look-up: slots leave one at a time, at least the asker's interval
/// apart and never before the cooldown a rate limit set. The lock stays held while a slot is waited for.
/// Thread-safe; the product has one for the process (shared()).
class TidalPacer final
{
public:
    explicit TidalPacer(PaceClock& clock);
    TidalPacer(const TidalPacer&) = delete;
    TidalPacer& operator=(const TidalPacer&) = delete;

    [[nodiscard]] static TidalPacer& shared();

    /// Waits for the next slot (the lock too) and records it as the last request: the slot's time, or none
    /// when `stop` was asked first, and then nothing may be sent.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point>
    take_slot(std::chrono::steady_clock::duration interval, const StopToken& stop);
    /// Moves the cooldown end to now + `delay` unless it already lies later.
    void cool_down(std::chrono::steady_clock::duration delay, const StopToken& stop = {});
    [[nodiscard]] PaceClock& clock() const { return m_clock; }

private:
    [[nodiscard]] bool lock(std::unique_lock<std::timed_mutex>& held, const StopToken& stop);

    PaceClock& m_clock;
    std::timed_mutex m_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_last_request;
    std::optional<std::chrono::steady_clock::time_point> m_cooldown_end;
};

struct TidalSettings
{
    std::string client_id;
    std::string client_secret; // a credential: it reaches only the Basic header or the form body
    std::string country_code = "IT";
    double min_request_interval = 0.85; // seconds between album look-ups
};

/// Where a scraper waits and paces; unset: the real clock and the process-wide pacer.
struct TidalRuntime
{
    std::optional<TidalEndpoints> endpoints;
    PaceClock* clock = nullptr;
    TidalPacer* pacer = nullptr;
};

/// A token that could not be had: unreachable, refused (401/403 of the last answer) or failed. The text
/// names neither the client id nor the secret.
class TidalTokenError final : public std::runtime_error
{
public:
    TidalTokenError(ScrapeOutcome outcome, std::string message, long status = 0);
    [[nodiscard]] ScrapeOutcome outcome() const { return m_outcome; }
    [[nodiscard]] long status() const { return m_status; }

private:
    ScrapeOutcome m_outcome;
    long m_status;
};

struct TidalConnection
{
    bool ok = false;
    std::string country;
    std::int64_t expires_at = 0; // seconds since the epoch; 0 without a token
};

/// Music albums from the TIDAL OpenAPI v2 by album id, over OAuth2 client credentials. Album answers and
/// misses are cached for the whole process through the caller's cache. Blocking; one instance serves one
/// thread (its token is not locked), the pace is shared by all.
class TidalMusicScraper final : public BaseScraper
{
public:
    TidalMusicScraper(ScraperContext context, TidalSettings settings, MusicCache cache = {}, TidalRuntime runtime = {});
    ~TidalMusicScraper() override;

    [[nodiscard]] std::string_view provider_name() const override;
    /// Both the client id and the secret are set.
    [[nodiscard]] bool enabled() const;
    [[nodiscard]] const std::string& country_code() const { return m_country; }
    [[nodiscard]] std::chrono::steady_clock::duration min_request_interval() const { return m_interval; }

    /// Asks for a new token; throws TidalTokenError when none can be had. Not enabled: ok false, no request.
    [[nodiscard]] TidalConnection test_connection();
    /// The album record, or an empty one with the outcome that says why. Throws TidalTokenError when a
    /// token is needed and cannot be had. After `stop` nothing more is sent, and nothing is cached.
    [[nodiscard]] ScrapeResult album(const std::string& album_id, const StopToken& stop = {});

private:
    struct Fetched;
    [[nodiscard]] std::string access_token(bool force);
    [[nodiscard]] Fetched fetch_album(const std::string& album_id, const StopToken& stop);
    void remember(const std::string& key, const nlohmann::json& value, std::int64_t ttl) const;
    [[nodiscard]] nlohmann::json recall(const std::string& key) const;
    [[nodiscard]] std::string scrub(std::string text) const;

    std::string m_client_id;
    std::string m_client_secret;
    std::string m_country;
    std::chrono::steady_clock::duration m_interval;
    MusicCache m_cache;
    TidalEndpoints m_endpoints;
    PaceClock& m_clock;
    TidalPacer& m_pacer;
    std::unique_ptr<http::HttpClient> m_http;
    std::string m_token;
    std::int64_t m_token_expires_at = 0;
};

/// The cache key of an album: "album:v5:<id>:<country>" (namespace "tidal").
[[nodiscard]] std::string tidal_album_cache_key(const std::string& album_id, const std::string& country);

/// The album record of an OpenAPI v2 (JSON:API) answer.
[[nodiscard]] nlohmann::json
normalize_tidal_album(const nlohmann::json& answer, const std::string& album_id, const TidalEndpoints& endpoints);

/// Seconds of a TIDAL duration: a number, a text of one, or ISO 8601 (P1DT2H3M4.5S); else none.
[[nodiscard]] std::optional<double> tidal_duration_seconds(const nlohmann::json& value);

/// The image address a value gives: an address, a TIDAL image id, a map or a list of sized files; else "".
[[nodiscard]] std::string tidal_image_url(const nlohmann::json& value, const std::string& image_base);

/// The JSON text of a value with non-ASCII written as it is; null, or a value that cannot be written, "{}".
[[nodiscard]] std::string safe_json(const nlohmann::json& value);

} // namespace qv::media::scrapers
