/*
 * Turns raw JSON settings into bounded numbers for the range streamer. Each lookup goes through
 * settings_number, which reduces a value of whatever JSON type to an optional double; the callers
 * then put a fallback in place of 0 or an absent number and limit the result to a range.
 * Whole-number keys are truncated before the test for 0, so 0.5 counts as 0 there but stands as a
 * value for the double keys. No state is kept between calls.
 */
#include "streaming/streamer/stream_tunables.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/text/ascii.h"

namespace qv::streaming {

SettingsNumber settings_number(const nlohmann::json& settings, std::string_view key)
{
    SettingsNumber out;
    if (!settings.is_object())
        return out;
    const auto it = settings.find(std::string(key));
    if (it == settings.end() || it->is_null())
        return out;
    // A boolean counts as present but not numeric, so true does not read as 1 and callers use
    // their fallback.
    if (it->is_boolean())
        return SettingsNumber{std::nullopt, false};
    if (it->is_number()) {
        const double value = it->get<double>();
        // NaN and infinity are dropped here, since comparisons with NaN are false and a later
        // clamp would let it through.
        return SettingsNumber{std::isfinite(value) ? std::optional<double>(value) : std::nullopt, false};
    }
    if (it->is_string()) {
        const auto text = text::trim_ascii(it->get_ref<const std::string&>());
        if (text.empty())
            return out;
        return SettingsNumber{parse_double_text(text), false};
    }
    return SettingsNumber{std::nullopt, false};
}

double
tunable_value(const nlohmann::json& settings, std::string_view key, double fallback, double min, double max)
{
    const auto read = settings_number(settings, key);
    // Absent, unreadable and literal 0 all meet in one case. For the session TTL, 0 gives 45 while
    // -1 passes the test and is clamped to 0.
    double value = read.number.value_or(0.0);
    if (value == 0.0)
        value = fallback;
    return std::clamp(value, min, max);
}

namespace {

std::int64_t whole(double value)
{
    return static_cast<std::int64_t>(std::trunc(value));
}

/// An integer key: the number truncated before the 0 test, as an integer conversion reads it.
std::int64_t int_or_fallback(const nlohmann::json& settings, std::string_view key, std::int64_t fallback)
{
    const auto read = settings_number(settings, key);
    // Casting a double outside the int64 range is undefined, so the value is bounded first; whole
    // numbers up to 9.0e15 are still exact in a double.
    const std::int64_t value = read.number ? whole(std::clamp(*read.number, -9.0e15, 9.0e15)) : 0;
    return value == 0 ? fallback : value;
}

std::int64_t tunable_int(const nlohmann::json& settings,
                         std::string_view key,
                         std::int64_t fallback,
                         std::int64_t min,
                         std::int64_t max)
{
    return std::clamp(int_or_fallback(settings, key, fallback), min, max);
}

} // namespace

StreamTunables StreamTunables::from_settings(const nlohmann::json& settings)
{
    StreamTunables t;
    t.client_affinity_ttl = tunable_value(settings, "STREAM_CLIENT_AFFINITY_SECONDS", 90, 0, 600);
    t.client_affinity_max = tunable_int(settings, "STREAM_CLIENT_AFFINITY_MAX", 2048, 64, 20000);
    // The key is in milliseconds and the bounds in seconds: 1800 becomes 1.8, and 100 becomes 0.1
    // and is raised to 0.5.
    t.slow_first_chunk_seconds = std::clamp(
        static_cast<double>(int_or_fallback(settings, "STREAM_SLOW_FIRST_CHUNK_MS", 1800)) / 1000.0,
        0.5,
        30.0);
    t.slow_client_cooldown_seconds =
        tunable_value(settings, "STREAM_SLOW_CLIENT_COOLDOWN_SECONDS", 120, 10, 3600);
    // The lower bound of -1 keeps a negative setting apart from 0, which has already become 2. The
    // byte clamp below then turns -1 MiB into 0, the cache's off value.
    const auto mib =
        std::clamp<std::int64_t>(int_or_fallback(settings, "STREAM_SMALL_RANGE_CACHE_MAX_MB", 2), -1, 64);
    t.small_range_cache_max_bytes = std::clamp<std::int64_t>(mib * 1048576, 0, 67108864);
    t.small_range_cache_max_entries =
        tunable_int(settings, "STREAM_SMALL_RANGE_CACHE_MAX_ENTRIES", 512, 16, 10000);
    t.stream_session_ttl = tunable_value(settings, "STREAM_FILE_SESSION_TTL_SECONDS", 45, 0, 300);
    t.stream_session_lease_idle =
        tunable_value(settings, "STREAM_FILE_SESSION_LEASE_IDLE_SECONDS", 12, 1, 120);
    t.stream_session_max = tunable_int(settings, "STREAM_FILE_SESSION_MAX", 512, 32, 10000);
    t.bot_inflight_requests = static_cast<int>(tunable_int(settings, "STREAM_BOT_INFLIGHT_REQUESTS", 2, 1, 8));
    return t;
}

int stream_bot_capacity(const nlohmann::json& settings)
{
    return static_cast<int>(tunable_int(settings, "STREAM_BOT_CAPACITY", 2, 1, 8));
}

double candidate_cache_seconds(const nlohmann::json& settings)
{
    const auto read = settings_number(settings, "STREAM_BOT_CANDIDATE_CACHE_SECONDS");
    const double value = read.number.value_or(0.0);
    if (value == 0.0)
        return 3.0;
    return std::clamp(value, 0.0, 30.0);
}

std::int64_t stream_session_lease_seconds(const nlohmann::json& settings)
{
    const auto part = [&settings](std::string_view key, double fallback) {
        const auto read = settings_number(settings, key);
        const double value = read.number.value_or(0.0);
        return value == 0.0 ? fallback : value;
    };
    // With both defaults the sum is 45 + 12 + 30 = 87. The two parts are not clamped singly, only
    // their total is.
    const double total =
        part("STREAM_FILE_SESSION_TTL_SECONDS", 45) + part("STREAM_FILE_SESSION_LEASE_IDLE_SECONDS", 12) + 30;
    return std::max<std::int64_t>(30, std::min<std::int64_t>(whole(total), 600));
}

} // namespace qv::streaming
