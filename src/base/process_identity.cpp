#include "base/process_identity.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <signal.h>
#include <unistd.h>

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

bool exists(long pid)
{
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

std::optional<std::string> process_start_token(long pid)
{
    if (!exists(pid))
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold blanks and parentheses: the fields after it follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X" || state == "x")
        return std::nullopt; // a dead process holds nothing, whether reaped or not
    // Field 22, start time: the 19th field after the state (field 3).
    std::string value;
    for (int field = 4; field <= 22 && fields >> value; ++field) {
    }
    if (value.empty() || !fields)
        return std::nullopt;
    return boot_id() + ":" + value;
}

ProcessStamp current_process_stamp()
{
    static std::mutex mutex;
    static ProcessStamp cached;
    const long pid = static_cast<long>(::getpid());
    std::lock_guard lock(mutex);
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
