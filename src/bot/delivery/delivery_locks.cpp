/*
 * Hands out one shared lock per user from a map, and sweeps idle entries before adding a new one
 * once the map has grown large.
 */
#include "bot/delivery/delivery_locks.h"

namespace qv::bot {

std::shared_ptr<AsyncMutex> DeliveryLocks::lock_for(std::int64_t user_id, double monotonic_now)
{
    if (m_locks.size() > kDeliveryLockPruneAbove)
        drop_idle(monotonic_now, user_id);
    // A missing user gets an entry with a null lock, filled at once, because drop_idle
    // dereferences the lock of every entry.
    auto& entry = m_locks[user_id];
    if (!entry.lock)
        entry.lock = std::make_shared<AsyncMutex>();
    entry.last_use = monotonic_now;
    return entry.lock;
}

void DeliveryLocks::prune(double monotonic_now)
{
    drop_idle(monotonic_now, 0);
}

void DeliveryLocks::drop_idle(double monotonic_now, std::int64_t keep)
{
    for (auto it = m_locks.begin(); it != m_locks.end();) {
        const auto& [user, entry] = *it;
        // A lock someone still holds or waits on (a waiter keeps its own reference) stays.
        const bool busy = entry.lock->locked() || entry.lock.use_count() > 1;
        if (user != keep && !busy && monotonic_now - entry.last_use > kDeliveryLockIdleSec)
            it = m_locks.erase(it);
        else
            ++it;
    }
}

} // namespace qv::bot
