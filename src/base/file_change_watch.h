#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/fd.h"

namespace qv {

/// Tells, without reading them, whether some files may have changed since an earlier moment: a counter
/// that moves on whenever the kernel reports a change to a watched file (written, created, removed,
/// renamed over or away, its attributes changed), and whenever the watch may have missed one (the
/// kernel's queue overflowed, a watched folder went away). The kernel reports a change before the call
/// that made it returns, so a change made before `generation` is called is always counted. Changes the
/// kernel does not see (another machine's writes on a network file system) are not.
/// Thread-safe; no call waits (the kernel's queue is read without blocking).
class FileChangeWatch final
{
public:
    FileChangeWatch();

    /// False when the kernel gave no watch instance (a process or user limit): nothing is ever watched.
    [[nodiscard]] bool usable() const { return static_cast<bool>(m_fd); }

    /// Watches `file` from now on, through its folder, so a file replaced by a rename stays watched (and
    /// a symbolic link's target through the target's folder too); false when it cannot be watched (no
    /// usable instance, no such folder, the kernel's limit).
    [[nodiscard]] bool watch(const std::filesystem::path& file);

    /// The counter, once every change reported so far is taken in.
    [[nodiscard]] std::uint64_t generation();

private:
    void take_reported_locked();
    [[nodiscard]] bool watch_locked(const std::filesystem::path& file);

    std::mutex m_mutex;
    Fd m_fd;
    std::map<int, std::set<std::string, std::less<>>> m_folders; // watched names, by folder watch descriptor
    std::uint64_t m_generation = 0;
};

} // namespace qv
