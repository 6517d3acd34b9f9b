/*
 * Lets threads sleep until a shared counter moves: notify bumps it under the mutex and then wakes
 * all waiters, while wait sleeps on the condition variable until the counter differs from its
 * starting value or the time runs out.
 */
#include "identities/scheduler/resource_signal.h"

#include <algorithm>

namespace qv::identities::scheduler {

namespace {
// Beyond any wait a caller means; keeps the conversion to clock ticks in range.
constexpr std::chrono::duration<double> kLongestWait = std::chrono::hours(24);
} // namespace

void ResourceSignal::notify()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_version;
    }
    m_changed.notify_all();
}

std::uint64_t ResourceSignal::version() const
{
    std::lock_guard lock(m_mutex);
    return m_version;
}

std::uint64_t ResourceSignal::wait(std::optional<std::uint64_t> previous,
                                   std::chrono::duration<double> timeout)
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t seen = previous.value_or(m_version);
    const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::clamp(timeout, std::chrono::duration<double>::zero(), kLongestWait));
    // The condition is tested before sleeping and again after a wake-up, so a bump made between
    // the caller's version() and this call returns at once.
    m_changed.wait_for(lock, bound, [&] { return m_version != seen; });
    return m_version;
}

} // namespace qv::identities::scheduler
