#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qv::identities::scheduler {

/// The in-process wake-up signal of the scheduler: a version counter that every committed change bumps.
/// It decides nothing; waiters re-check the store after waking. Changes made by other processes are seen
/// when a waiter's time-out runs out.
/// Thread: any. One per process, shared by every copy of the BotRuntimeManager built from it.
class ResourceSignal final
{
public:
    /// Bumps the version and wakes every waiter.
    void notify();
    [[nodiscard]] std::uint64_t version() const;
    /// Returns at once when the version already differs from `previous` (the current one when absent),
    /// else after a change or `timeout` (at least 0), with the version as it then stands.
    std::uint64_t wait(std::optional<std::uint64_t> previous, std::chrono::duration<double> timeout);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_version = 0;
};

} // namespace qv::identities::scheduler
