#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::streaming {

/// A settings value read as a number: a JSON number, or a text that holds one. `empty` when the key is
/// missing, null or blank text (callers use their fallback, as for 0).
struct SettingsNumber
{
    std::optional<double> number;
    bool empty = true;
};

[[nodiscard]] SettingsNumber settings_number(const nlohmann::json& settings, std::string_view key);

/// A tunable: 0, empty or unreadable gives `fallback`; the result is clamped to [min, max] (so only a
/// negative value can switch a feature off, by clamping to 0).
[[nodiscard]] double
tunable_value(const nlohmann::json& settings, std::string_view key, double fallback, double min, double max);

/// The range streamer's tunables, read once when it is built (STREAM_* settings keys).
struct StreamTunables
{
    double client_affinity_ttl = 90; // seconds, 0..600 (0: affinity off)
    std::int64_t client_affinity_max = 2048;
    double slow_first_chunk_seconds = 1.8;
    double slow_client_cooldown_seconds = 120;
    std::int64_t small_range_cache_max_bytes = 2 * 1048576; // 0: cache off
    std::int64_t small_range_cache_max_entries = 512;
    double stream_session_ttl = 45;        // 0: sessions off
    double stream_session_lease_idle = 12; // seconds
    std::int64_t stream_session_max = 512;
    /// Requests one bot has on the wire at once, shared in turns by every session reading with it
    /// (STREAM_BOT_INFLIGHT_REQUESTS, 1..8; 0 or unreadable: 2, which keeps a bot's connection busy
    /// across the round trip of each answer without queueing deep on Telegram's side).
    int bot_inflight_requests = 2;

    [[nodiscard]] static StreamTunables from_settings(const nlohmann::json& settings);
};

/// STREAM_BOT_CAPACITY: 1..8; 0 or unreadable gives 2.
[[nodiscard]] int stream_bot_capacity(const nlohmann::json& settings);
/// STREAM_BOT_CANDIDATE_CACHE_SECONDS: 0..30; 0 or unreadable gives 3, a negative value 0 (off).
[[nodiscard]] double candidate_cache_seconds(const nlohmann::json& settings);
/// The lifetime of a "stream_session" lease: session + idle + 30 s, within 30..600 (session 45 and idle 12
/// when 0, missing or unreadable).
[[nodiscard]] std::int64_t stream_session_lease_seconds(const nlohmann::json& settings);

} // namespace qv::streaming
