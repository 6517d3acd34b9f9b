#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

// The desktop's counters of the bot's users for one scope (every bot, or one registered bot), read in one
// read transaction. Thread: any thread that may block.
namespace qv::bot::admin {

struct UserStats
{
    std::int64_t banned = 0;
    std::int64_t waiting = 0;
    std::int64_t accepted = 0;
    std::int64_t today = 0;
    std::int64_t premium_timed_active = 0;
    std::int64_t expiring_24h = 0;
    std::int64_t lifetime = 0;
    std::int64_t expiring_7d = 0;
    std::int64_t streams = 0;
    std::int64_t stream_users = 0;
    /// The stream summary could not be read (its two figures are 0).
    bool streams_failed = false;

    /// A removed request (status -1, not banned) counts nowhere.
    [[nodiscard]] std::int64_t total() const { return banned + waiting + accepted; }

    [[nodiscard]] std::int64_t premium_active() const { return premium_timed_active + lifetime; }
};

/// `today` is the local calendar date as YYYY-MM-DD; `now` the UTC time the expiries compare with.
[[nodiscard]] Result<UserStats> read_user_stats(const std::string& scope_bot_key,
                                                std::chrono::system_clock::time_point now,
                                                const std::string& today);

/// Today's local date as YYYY-MM-DD.
[[nodiscard]] std::string local_date_text(std::chrono::system_clock::time_point now);

} // namespace qv::bot::admin
