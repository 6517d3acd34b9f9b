/*
 * Names a process by its pid plus a token of boot id and start time, so that a reused pid is not
 * taken for the old process. A stamp from current_process_stamp() can be checked later with
 * process_still_running(), which builds the token anew from /proc and compares.
 */
#include "base/process_identity.h"

#include <fstream>
#include <mutex>

#include <unistd.h>

#include "base/process_table.h"

namespace qv {

namespace {

std::string read_first_line(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

const std::string& boot_id()
{
    static const std::string id = read_first_line("/proc/sys/kernel/random/boot_id");
    return id;
}

} // namespace

std::optional<std::string> process_start_token(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    const auto stat = process::read_stat(pid);
    // A zombie holds nothing, whether its parent has reaped it yet or not.
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x')
        return std::nullopt;
    return boot_id() + ":" + std::to_string(stat->start_ticks);
}

ProcessStamp current_process_stamp()
{
    static std::mutex mutex;
    static ProcessStamp cached;
    const long pid = static_cast<long>(::getpid());
    std::lock_guard lock(mutex);
    // After a fork the child inherits the cached stamp, and the differing pid forces a new read;
    // an empty token is tried again on the next call.
    if (cached.pid != pid || cached.start_token.empty())
        cached = ProcessStamp{pid, process_start_token(pid).value_or("")};
    return cached;
}

bool process_still_running(const ProcessStamp& stamp)
{
    if (stamp.pid <= 0 || stamp.start_token.empty())
        return false;
    const auto token = process_start_token(stamp.pid);
    return token && *token == stamp.start_token;
}

} // namespace qv
