#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The upload engine's tunables (environment variables read once) and Telegram's fixed upload limits.
namespace qv::transfers::upload {

inline constexpr std::int64_t PART_BYTES = 524288;
inline constexpr std::int64_t MAX_PARTS_FREE = 4000;
inline constexpr std::int64_t MAX_PARTS_PREMIUM = 8000;
inline constexpr std::int64_t INMEM_THRESHOLD = 1048576;
inline constexpr std::int64_t READ_CHUNK = 8388608;
inline constexpr double PING_INTERVAL = 10.0;
inline constexpr std::size_t LOG_TRUNCATE = 800;
inline constexpr bool FORWARD_ASYNC = true;
inline constexpr const char* MULTIPART_PROGRESS_MARKER = "\x1FQVMP\x1F";
inline constexpr const char* MULTIPART_PROGRESS_SEP = "\x1F";

inline constexpr std::int64_t kMiB = 1048576;
/// 4000 parts of 512 KiB: the file limit of an account without Premium, and the bot lane's ceiling.
inline constexpr std::int64_t kFreeFileLimit = MAX_PARTS_FREE * PART_BYTES;

/// One tunable as read: a switch (value 0 or 1) or an integer.
struct TunableValue
{
    std::string name;
    bool is_switch = false;
    std::int64_t value = 0;
};

/// Every upload tunable, as read. Integers are clamped to their ranges; switches are booleans.
struct UploadTunables
{
    bool debug = false;
    std::int64_t progress_fps = 5;
    bool sha256_background = true;
    std::int64_t sha256_log_slow_sec = 8;
    std::int64_t workers = 4;
    std::int64_t scanner_queue_limit = 64;
    std::int64_t client_part_blocks = 3;
    bool prefetch = false;
    bool dc_racing = false;
    bool bot_lane = true;
    std::int64_t bot_max_parallel = 10;
    std::int64_t bot_start_parallel = 3;
    std::int64_t bot_success_step = 6;
    std::int64_t bot_failure_step = 2;
    std::int64_t bot_cooldown = 45;
    bool bot_discovery = true;
    std::int64_t bot_pool_limit = 0;
    std::int64_t bot_setup_wait = 20;
    std::int64_t bot_start_timeout = 25;
    std::int64_t bot_start_concurrency = 4;
    std::int64_t bot_records_refresh_sec = 60;
    std::int64_t bot_lane_retry_sec = 45;
    std::int64_t bot_lease_ttl = 7200;
    std::int64_t bot_speed_window = 8;
    std::int64_t bot_part_blocks = 4;
    bool adaptive = true;
    std::int64_t bench_bytes_mib = 32;
    std::int64_t remote_read_slow_mibs = 90;
    std::int64_t io_pressure_high = 20;
    std::int64_t bot_min_speed_mibs = 1;
    std::int64_t bot_fast_speed_mibs = 4;
    std::int64_t bot_flood_extra_cooldown = 5;
    std::int64_t bot_file_safe_margin_mib = 16;
    std::int64_t bot_file_max_mib = 1984;
    std::int64_t bot_default_parallel = 3;
    std::int64_t channel_messages_per_minute = 29;
    std::int64_t global_rate_limit = 29;
    std::int64_t channel_rate_window = 60;
    std::int64_t file_retries = 5;
    std::int64_t queue_file_retries = 4;
    std::int64_t retry_sleep = 5;
    std::int64_t retry_flood_sleep = 60;
    std::int64_t clock_skew_warn_seconds = 120;
    std::int64_t split_margin_mib = 256;
    std::int64_t stall_timeout = 180;
    std::int64_t finalize_timeout = 120;

    /// The largest file for the bot lane: BOT_FILE_MAX_MIB MiB, at most one byte under the 4000-part limit.
    [[nodiscard]] std::int64_t bot_file_max() const;
    /// UPLOAD_BENCH_BYTES.
    [[nodiscard]] std::int64_t bench_bytes() const { return bench_bytes_mib * kMiB; }
    /// The request time-out of a lane's client, at least `base`: one ordinary time-out (30 s) past the stall
    /// watchdog's, so a part that is slow but moving is never cut short by the client, and a request that
    /// hangs is the watchdog's to see (it drops the connection and the lane tries again) before the client's.
    [[nodiscard]] std::chrono::milliseconds lane_request_timeout(std::chrono::milliseconds base) const;

    /// The tunables from variable texts (missing names take their defaults).
    [[nodiscard]] static UploadTunables from_env(const std::map<std::string, std::string>& env);
    /// The process's values, read from its environment on first use and never again.
    [[nodiscard]] static const UploadTunables& current();

    /// Every variable as read, in the table's order.
    [[nodiscard]] std::vector<TunableValue> values() const;
};

/// The variable names read, in the table's order.
[[nodiscard]] const std::vector<std::string>& upload_tunable_names();

/// `_env_int`'s parse: a decimal integer with surrounding blanks and an optional sign, no fraction.
[[nodiscard]] std::optional<std::int64_t> parse_tunable_int(std::string_view text);

} // namespace qv::transfers::upload
