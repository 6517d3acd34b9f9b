/*
 * Keeps held leases alive from one background thread. hold and let_go edit a map under the mutex,
 * and run sleeps until the next beat is due, copies the map and hands the copy to the renew
 * callback with the mutex released. A generation counter tells the sleeping thread that a new hold
 * may call for an earlier beat.
 */
#include "identities/scheduler/lease_heartbeat.h"

#include <algorithm>
#include <chrono>

namespace qv::identities::scheduler {

namespace {

constexpr std::chrono::seconds kShortestBeat{1};
constexpr std::chrono::seconds kLongestBeat{60};

} // namespace

LeaseHeartbeat::LeaseHeartbeat(Renew renew)
    : m_renew(std::move(renew))
{}

LeaseHeartbeat::~LeaseHeartbeat()
{
    {
        // Set under the mutex so the thread cannot miss the stop between testing its condition and
        // going to sleep. The join then waits for a renewal in progress.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void LeaseHeartbeat::hold(const std::string& lease_id, std::int64_t ttl_seconds)
{
    {
        std::lock_guard lock(m_mutex);
        // Holding the same id again replaces its time to live; zero or a negative value counts as
        // 1 second.
        m_held[lease_id] = std::max<std::int64_t>(1, ttl_seconds);
        ++m_generation;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_changed.notify_all();
}

void LeaseHeartbeat::let_go(const std::string& lease_id)
{
    std::lock_guard lock(m_mutex);
    m_held.erase(lease_id);
}

std::vector<HeldLease> LeaseHeartbeat::held() const
{
    std::lock_guard lock(m_mutex);
    std::vector<HeldLease> out;
    out.reserve(m_held.size());
    for (const auto& [id, ttl] : m_held)
        out.push_back(HeldLease{id, ttl});
    return out;
}

void LeaseHeartbeat::run()
{
    std::unique_lock lock(m_mutex);
    // Beats keep their own rhythm: a lease taken meanwhile may shorten the next one, never push it back, so
    // a holder that keeps taking new leases still renews its old ones.
    auto last_beat = std::chrono::steady_clock::now();
    while (!m_stop) {
        if (m_held.empty()) {
            m_changed.wait(lock, [&] { return m_stop || !m_held.empty(); });
            // Idle time does not count towards a beat: the first lease after a pause waits its
            // full interval.
            last_beat = std::chrono::steady_clock::now();
            continue;
        }
        std::int64_t shortest = m_held.begin()->second;
        for (const auto& [id, ttl] : m_held)
            shortest = std::min(shortest, ttl);
        // A third of the shortest time to live leaves room for a late beat: 90 s gives 30 s, 2 s
        // divides to 0 and becomes 1 s, 600 s is cut from 200 s to 60 s.
        const auto beat =
            std::clamp<std::chrono::seconds>(std::chrono::seconds(shortest / 3), kShortestBeat, kLongestBeat);
        const std::uint64_t generation = m_generation;
        // True means stop or a new hold, so the interval is worked out again from the unchanged
        // last_beat; false means the beat is due.
        if (m_changed.wait_until(lock, last_beat + beat, [&] { return m_stop || m_generation != generation; }))
            continue;
        last_beat = std::chrono::steady_clock::now();
        std::vector<HeldLease> due;
        for (const auto& [id, ttl] : m_held)
            due.push_back(HeldLease{id, ttl});
        // The callback may be slow, and hold and let_go must not wait for it. A lease let go
        // meanwhile can therefore still be in `due`.
        lock.unlock();
        m_renew(due);
        lock.lock();
    }
}

} // namespace qv::identities::scheduler
