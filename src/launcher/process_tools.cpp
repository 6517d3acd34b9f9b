/*
 * Answers questions about a process by its PID, through kill with signal 0 and the exe link under
 * /proc; is_own_program compares that link with this process's own.
 */
#include "launcher/process_tools.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <signal.h>
#include <unistd.h>

namespace qv::launcher {

namespace fs = std::filesystem;

bool process_exists(long pid)
{
    // kill reads 0 and negative numbers as process groups, so they are turned away first.
    if (pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM;
}

std::optional<fs::path> executable_of(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::error_code ec;
    fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec)
        return std::nullopt;
    return exe;
}

bool is_own_program(long pid)
{
    if (pid <= 0 || pid == static_cast<long>(::getpid()))
        return false;
    const auto theirs = executable_of(pid);
    const auto ours = executable_of(static_cast<long>(::getpid()));
    return theirs && ours && *theirs == *ours;
}

} // namespace qv::launcher
