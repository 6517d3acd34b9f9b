#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/awaitable_fwd.h"

namespace qv {
class Clock;
class StopToken;
} // namespace qv

// How many messages the upload runs of this process may post to one channel per window: every run that
// uploads to a channel (by bare id) reserves its files' message units in one shared list, so two watched
// folders of the same channel together stay within the limit Telegram enforces.
namespace qv::transfers::upload {

class ChannelRateWindow
{
public:
    /// `limit` units per `window` per channel.
    ChannelRateWindow(std::int64_t limit, std::chrono::seconds window);

    /// Reserves `units` (at least 1) for the channel, in chunks of at most the limit, each waiting for a
    /// free window; sleeps at most 1 s at a time on `clock` so a stop is seen within a second. False
    /// (nothing more reserved) when `stop` was requested during a wait. `log` gets the waiting notices
    /// (at most one per 1 to 5 s per channel) and the resume line.
    Awaitable<bool> reserve(Clock& clock,
                            const std::string& channel_id,
                            std::int64_t units,
                            const std::string& context,
                            const StopToken& stop,
                            const std::function<void(const std::string&)>& log);

    /// Units reserved for the channel within the window as of `now`.
    [[nodiscard]] std::int64_t reserved(const std::string& channel_id, std::chrono::steady_clock::time_point now);

    [[nodiscard]] std::int64_t limit() const { return m_limit; }
    [[nodiscard]] std::chrono::seconds window() const { return m_window; }

private:
    const std::int64_t m_limit;
    const std::chrono::seconds m_window;
    std::mutex m_mutex; // held for the bookkeeping only, never while sleeping
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> m_reservations;
    std::map<std::string, std::chrono::steady_clock::time_point> m_next_notice;
};

/// The process's window: GLOBAL_RATE_LIMIT units per GLOBAL_WINDOW, read once.
[[nodiscard]] ChannelRateWindow& process_channel_rate_window();

} // namespace qv::transfers::upload
