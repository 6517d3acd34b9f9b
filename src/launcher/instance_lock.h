#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "storage/data_root.h"

namespace qv::launcher {

using storage::kInstanceLockFileName;
using storage::read_lock_pid;

/// The exclusive, non-blocking advisory lock on quiverly.instance.lock; the file holds the holder's PID.
/// The file is never deleted. Released on destruction (and by the kernel when the process ends).
class InstanceLock final
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    /// true: held (our PID written); false: another process holds it; error: the file cannot be opened.
    [[nodiscard]] Result<bool> try_acquire(const std::filesystem::path& file);
    /// Unlocks and closes; idempotent.
    void release();

    [[nodiscard]] bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

/// The outside world of the lock step, replaceable in tests.
struct LockHooks
{
    std::function<bool(long pid)> process_exists;
    std::function<bool()> request_activation;
    std::function<bool(long pid)> focus_existing_window;
    std::function<void(const std::string& title, const std::string& message)> message_box;
};

/// The real hooks for `root_dir`.
[[nodiscard]] LockHooks default_lock_hooks(const std::filesystem::path& root_dir);

struct LockOutcome
{
    bool proceed = false; // the lock is held (or skipped): the start goes on
    int exit_code = 0;    // otherwise the process ends with this code
};

/// Step 3 of the start: the lock, or bringing the running instance forward (exit 0), or the box (exit 2).
[[nodiscard]] LockOutcome take_instance_lock(const std::filesystem::path& root_dir,
                                             bool skip,
                                             InstanceLock& lock,
                                             const LockHooks& hooks);

} // namespace qv::launcher
