#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "base/async_primitives.h"

// One asynchronous lock per bot user: the quota test, the copy and the synchronous counting of one user's
// delivery never interleave with another of the same user, while different users run in parallel.
namespace qv::bot {

/// Locks idle this long may go (seconds).
inline constexpr double kDeliveryLockIdleSec = 3600.0;
/// Above this many locks, a request prunes the idle ones of other users.
inline constexpr std::size_t kDeliveryLockPruneAbove = 2048;

/// Thread: the bot loop only.
class DeliveryLocks final
{
public:
    /// The user's lock (made when missing), stamped `monotonic_now`; above 2048 locks, every other user's
    /// lock that is not held and idle for more than an hour goes first.
    [[nodiscard]] std::shared_ptr<AsyncMutex> lock_for(std::int64_t user_id, double monotonic_now);
    /// The housekeeping's pass: every lock not held and idle for more than an hour goes.
    void prune(double monotonic_now);

    [[nodiscard]] std::size_t size() const { return m_locks.size(); }

private:
    void drop_idle(double monotonic_now, std::int64_t keep);

    struct Entry
    {
        std::shared_ptr<AsyncMutex> lock;
        double last_use = 0;
    };

    std::map<std::int64_t, Entry> m_locks;
};

} // namespace qv::bot
