#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include <nlohmann/json_fwd.hpp>

#include "base/awaitable_fwd.h"
#include "base/result.h"
#include "storage/index/identifier_keys.h"

namespace qv {
class Clock;
} // namespace qv

// What the bulk message operations (caption rewrite, delete for good) share: their limits read once from
// the environment, the user account's rolling write window per channel, the memory pressure probe and
// the sorting of Telegram errors.
namespace qv::channels::bulk {

inline constexpr double DELETE_RATE_DELAY_SEC = 0.35;
inline constexpr int MAIN_ACCOUNT_WRITE_LIMIT_PER_WINDOW = 29;
inline constexpr double MAIN_ACCOUNT_WRITE_WINDOW_SEC = 60.0;
inline constexpr int DELETE_MTPROTO_BATCH_SIZE = 20;
inline constexpr int CAPTION_MAX_BOT_ACTORS_IDLE = 8;
inline constexpr int CAPTION_MAX_BOT_ACTORS_STREAMING = 3;
inline constexpr double CAPTION_MIN_MEM_AVAILABLE_RATIO = 0.10;
inline constexpr double CAPTION_RESUME_MEM_AVAILABLE_RATIO = 0.16;
inline constexpr double CAPTION_SWAP_SOFT_USED_RATIO = 0.25;
inline constexpr double CAPTION_SWAP_HARD_USED_RATIO = 0.85;
inline constexpr double CAPTION_SWAP_ACTIVE_PAGES_PER_SEC = 2048.0;
inline constexpr double CAPTION_SWAP_RECOVERY_CHANNEL_DELAY_SEC = 2.0;
inline constexpr double CAPTION_RATE_DELAY_SEC = 1.15;
inline constexpr double CAPTION_CHANNEL_RATE_DELAY_SEC = 1.0;
inline constexpr double CAPTION_CHANNEL_DEGRADED_RATE_DELAY_SEC = 2.0;
inline constexpr double CAPTION_CHANNEL_LIMIT_COOLDOWN_SEC = 10.0;
inline constexpr int CAPTION_CHANNEL_LIMIT_MAX_ROUNDS = 72;
inline constexpr double CAPTION_PRESSURE_SLEEP_SEC = 2.0;
inline constexpr double CAPTION_PRESSURE_LOG_INTERVAL_SEC = 30.0;
inline constexpr std::int64_t CAPTION_RUNTIME_LEASE_TTL_SEC = 180;
inline constexpr std::int64_t BULK_RUNTIME_LEASE_TTL_SEC = 7200;

/// A trimmed whole number above 0, else nothing.
[[nodiscard]] std::optional<int> positive_int(std::string_view text);

struct BulkSettings
{
    int write_limit = MAIN_ACCOUNT_WRITE_LIMIT_PER_WINDOW;      // QUIVERLY_MAIN_ACCOUNT_WRITE_LIMIT_PER_MIN
    double write_window_seconds = MAIN_ACCOUNT_WRITE_WINDOW_SEC; // QUIVERLY_MAIN_ACCOUNT_WRITE_WINDOW_SEC
    int delete_batch_size = DELETE_MTPROTO_BATCH_SIZE;          // QUIVERLY_DELETE_MTPROTO_BATCH_SIZE
    std::optional<int> caption_bot_actor_limit;                 // QUIVERLY_CAPTION_BOT_ACTOR_LIMIT
    std::optional<int> delete_bot_actor_limit;                  // QUIVERLY_DELETE_BOT_ACTOR_LIMIT

    [[nodiscard]] static BulkSettings from_env(const std::map<std::string, std::string>& env);
    /// The process environment, read once.
    [[nodiscard]] static const BulkSettings& current();
};

/// Bot actors a permission may use: `delete` and `edit` their settings (nothing: no limit), any other the
/// load rule (3 while a stream runs, else 8).
[[nodiscard]] std::optional<int>
actor_limit_for_permission(std::string_view permission, const BulkSettings& settings, int active_streams);

/// The identifier keys of the settings; with encryption on and an unusable key, the error that names it.
[[nodiscard]] Result<storage::index::IdentifierKeys> checked_identifier_keys();
[[nodiscard]] Result<storage::index::IdentifierKeys> checked_identifier_keys(bool enabled, std::string_view key);

/// The pause and stop a long bulk run obeys, and where its waits report.
struct WaitHooks
{
    std::function<bool()> stopped;
    std::function<bool()> paused;
    std::function<void(const std::string&)> log;
    std::function<void(int percent, const std::string&)> pause_progress;
};

/// Holds while paused (reporting "Operazione in pausa."), in slices of 0.2 s; false once stopped.
Awaitable<bool> wait_while_paused(Clock& clock, const WaitHooks& hooks);
/// Waits `seconds` (at least 0.1) with pause progress under `label`; false when a stop came first.
Awaitable<bool> wait_with_pause_progress(Clock& clock, double seconds, std::string label, const WaitHooks& hooks);

/// At most `limit` writes in any `window_seconds` of the clock: one granted slot per message written.
class RollingWindowWriteLimiter
{
public:
    RollingWindowWriteLimiter(int limit, double window_seconds, std::string label, Clock& clock);

    /// True when a slot was granted; false when a stop came first (no slot taken).
    Awaitable<bool> wait_for_slot(const WaitHooks& hooks);

    [[nodiscard]] int limit() const { return m_limit; }
    [[nodiscard]] double window_seconds() const { return m_window; }
    [[nodiscard]] const std::string& label() const { return m_label; }

private:
    /// 0 when a slot was taken, else the seconds to wait.
    double try_take();

    int m_limit;
    double m_window;
    std::string m_label;
    Clock& m_clock;
    std::recursive_mutex m_mutex;
    std::deque<std::chrono::steady_clock::time_point> m_granted;
    std::optional<std::chrono::steady_clock::time_point> m_last_log;
};

struct PressureSnapshot
{
    double mem_available_ratio = 0;
    double swap_used_ratio = 0;
    double swap_io_pages_per_sec = 0;
};

/// Memory and swap pressure from the kernel's tables, cached for 2 s.
class PressureProbe
{
public:
    PressureProbe(std::filesystem::path meminfo, std::filesystem::path vmstat, Clock& clock);
    /// /proc/meminfo and /proc/vmstat on the system clock, shared by the process.
    [[nodiscard]] static PressureProbe& system();

    /// Nothing when the tables cannot be read.
    [[nodiscard]] std::optional<PressureSnapshot> snapshot();
    /// Why to pause, empty when there is no reason.
    [[nodiscard]] std::string reason();
    /// 2.0 s while memory or swap is tight, else 0.
    [[nodiscard]] double resource_delay();

private:
    std::filesystem::path m_meminfo, m_vmstat;
    Clock& m_clock;
    std::recursive_mutex m_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_snapshot_at, m_counters_at;
    std::optional<PressureSnapshot> m_last;
    std::int64_t m_pswpin = 0, m_pswpout = 0;
};

/// The reason text of a snapshot (empty: none).
[[nodiscard]] std::string pressure_reason(const std::optional<PressureSnapshot>& snapshot);

/// Seconds of a flood wait (0: none): the typed error's seconds, else the number after "flood".
[[nodiscard]] int flood_wait_seconds(const std::exception& error);
/// One line for logs: "<kind>: <text>", or the text alone when it already names the kind.
[[nodiscard]] std::string exc_label(const std::exception* error);
/// The same for a caught error of any kind.
[[nodiscard]] std::string exc_label(const std::exception_ptr& error);
[[nodiscard]] bool delete_message_forbidden_error(const std::exception& error);
[[nodiscard]] bool delete_already_missing_error(const std::exception& error);
[[nodiscard]] bool caption_edit_permission_error(const std::exception& error);
/// A scheduler refusal that passes with time (a limit, a cooldown, the dynamic allocation).
[[nodiscard]] bool bot_runtime_unavailable_is_transient(const std::exception& error);
/// A scheduler refusal for a permission the bot lacks (or an identity it cannot check).
[[nodiscard]] bool bot_runtime_unavailable_is_permission(const std::exception& error);

/// Whether a stored bot/channel row grants `permission`: only edit, send and delete can be granted; an
/// `active` that reads as 0 or less refuses; then `can_<permission>` must read above 0.
[[nodiscard]] bool stored_record_allows_permission(const nlohmann::json& record, std::string_view permission);

/// The wait for the bot scheduler's resources: `seconds` (at least 0.05) in slices of at most 0.25 s,
/// holding while paused; returns at the deadline or on a stop, never earlier.
Awaitable<void> wait_for_bot_resource_change(Clock& clock, double seconds, const WaitHooks& hooks);

/// Consecutive slices of at most `size` (below 1 counts as 1).
template <class T> std::vector<std::vector<T>> chunks(const std::vector<T>& items, int size)
{
    const std::size_t step = static_cast<std::size_t>(size < 1 ? 1 : size);
    std::vector<std::vector<T>> out;
    for (std::size_t i = 0; i < items.size(); i += step)
        out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                         items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + step)));
    return out;
}

} // namespace qv::channels::bulk
