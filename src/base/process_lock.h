#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace qv {

/// One exclusive holder of a lock file across the threads of this process and across local processes:
/// a mutex per absolute path within the process, then flock(LOCK_EX) on a descriptor of the file (created
/// 0600 when missing, with its folder). flock belongs to the open file, so the lock dies with a holder
/// that is killed; fcntl record locks are never used, because closing any other descriptor of the same
/// file in the process would silently drop them. A thread must not take a path it already holds (its
/// second descriptor would wait for the first): debug builds stop on it, and on a breach of the lock
/// order generation -> account -> API, generation -> legacy -> cache (the lock files' suffixes).
/// Failures to open or lock the file throw std::system_error. Thread: the lock is released by the thread
/// that took it.
class ProcessLock final
{
public:
    explicit ProcessLock(const std::filesystem::path& path);
    /// Takes the lock only when nobody holds it; owns() tells.
    ProcessLock(const std::filesystem::path& path, std::try_to_lock_t);
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    ProcessLock(ProcessLock&&) = delete;
    ProcessLock& operator=(ProcessLock&&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    [[nodiscard]] bool owns() const { return m_fd >= 0; }

private:
    void take(bool wait);

    std::filesystem::path m_path;
    std::shared_ptr<void> m_thread_lock; // the registry's mutex of the path, held
    int m_fd = -1;
    int m_rank = -1;
};

/// A scoped ProcessLock of `path`: `const auto lock = process_lock(path);`.
[[nodiscard]] std::unique_ptr<ProcessLock> process_lock(const std::filesystem::path& path);
/// The lock when it is free at once in this process and every other, else null.
[[nodiscard]] std::unique_ptr<ProcessLock> try_process_lock(const std::filesystem::path& path);

namespace testing {
/// The rank the lock-order check gives a lock file (-1: unordered), for the tests of the order.
[[nodiscard]] int process_lock_rank(const std::filesystem::path& path);
} // namespace testing

} // namespace qv
