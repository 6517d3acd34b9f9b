/*
 * Lets one instance run per data folder and calls the running one forward otherwise. InstanceLock
 * holds an flock on an open descriptor, so the lock lasts as long as that descriptor.
 * take_instance_lock first tries to wake a live holder, then takes the lock, and if it is busy
 * tries activation, window focus and finally a message box, all through the hooks.
 */
#include "launcher/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/text/bool_text.h"
#include "launcher/activation_protocol.h"
#include "launcher/boot_log.h"
#include "launcher/boot_message_box.h"
#include "launcher/process_tools.h"
#include "launcher/window_focus.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

std::string pid_text(long pid)
{
    return pid > 0 ? std::to_string(pid) : std::string("-");
}

} // namespace

InstanceLock::~InstanceLock()
{
    release();
}

Result<bool> InstanceLock::try_acquire(const fs::path& file)
{
    // An flock belongs to the open file description, so without this a second call would be
    // refused by the lock this object already holds.
    release();
    // CLOEXEC: programs we start must not inherit (and so keep) the lock.
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error(ErrorCode::io, "cannot open " + file.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return false;
        return Error(ErrorCode::io, "cannot lock " + file.string() + ": " + std::strerror(error));
    }
    // From here the lock counts as held; failing to write the PID below does not undo it.
    m_fd = fd;
    const std::string pid = std::to_string(::getpid());
    // The file is emptied only after the lock is won. Truncating at open would let a losing
    // instance wipe the holder's PID.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, pid.data(), pid.size());
        ::fsync(fd);
    }
    return true;
}

void InstanceLock::release()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

LockHooks default_lock_hooks(const fs::path& root_dir)
{
    LockHooks hooks;
    hooks.process_exists = [](long pid) {
        return process_exists(pid);
    };
    // The root is captured by value because the hooks outlive this call.
    hooks.request_activation = [root_dir] {
        return request_activation(root_dir);
    };
    hooks.focus_existing_window = [](long pid) {
        return focus_existing_window(pid);
    };
    hooks.message_box = [](const std::string& title, const std::string& message) {
        show_boot_message_box(title, message);
    };
    return hooks;
}

LockOutcome
take_instance_lock(const fs::path& root_dir, bool skip, InstanceLock& lock, const LockHooks& hooks)
{
    // Proceeds without touching the lock, so lock.held() stays as it was.
    if (skip)
        return {true, 0};
    (void)make_directories(root_dir, kPrivateDirMode);
    const fs::path file = root_dir / kInstanceLockFileName;
    const long early_pid = read_lock_pid(file);
    // The file outlives its writer, so the recorded PID may be stale: it counts only when that
    // process exists and the activation request succeeds. Otherwise the lock itself decides.
    if (hooks.process_exists(early_pid) && hooks.request_activation()) {
        boot_line("istanza esistente richiamata prima del lock pid=" + std::to_string(early_pid));
        return {false, 0};
    }
    auto acquired = lock.try_acquire(file);
    if (acquired && acquired.value())
        return {true, 0};
    if (!acquired) {
        // Without the lock two instances could write the same databases: stop rather than share.
        boot_line("instance lock non disponibile: " + acquired.error().message);
        hooks.message_box("Quiverly",
                          "Quiverly non riesce a creare il file di lock:\n" + acquired.error().message);
        return {false, 2};
    }
    // Read again, since the holder may have written its PID after the first read.
    const long pid = read_lock_pid(file);
    if (hooks.request_activation()) {
        boot_line("instance lock occupato: activation request inviata pid=" + pid_text(pid));
        return {false, 0};
    }
    if (hooks.focus_existing_window(pid)) {
        boot_line("instance lock occupato: finestra esistente richiamata pid=" + pid_text(pid));
        return {false, 0};
    }
    hooks.message_box(
        "Quiverly gia aperto",
        "Quiverly e' gia aperto. Ho provato a riportare in primo piano la finestra esistente.\n\n"
        "Se non la vedi, controlla la tray o la barra delle applicazioni.");
    return {false, 2};
}

} // namespace qv::launcher
