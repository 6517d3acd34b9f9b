#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// Notices changes of the index while the mount runs.
namespace qv::exports::fuse {

/// Reads the index revision every interval on a thread of its own and calls `on_change` when it moved
/// since the last read (never for the first read). A failed read changes nothing.
class RevisionWatcher final
{
public:
    RevisionWatcher(std::filesystem::path db_path,
                    std::chrono::milliseconds interval,
                    std::function<void()> on_change);
    ~RevisionWatcher(); // stop()
    RevisionWatcher(const RevisionWatcher&) = delete;
    RevisionWatcher& operator=(const RevisionWatcher&) = delete;

    void start();
    void stop();
    /// One read now (on the caller's thread); true when it saw a change.
    bool check();

private:
    const std::filesystem::path m_db_path;
    const std::chrono::milliseconds m_interval;
    const std::function<void()> m_on_change;
    std::optional<std::int64_t> m_seen;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace qv::exports::fuse
