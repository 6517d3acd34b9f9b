/*
 * Finds earlier instances of this program through the two PID files in the data root and ends
 * them. old_instance_pids gathers the candidates and keeps those that is_own_program confirms;
 * close_old_instances ends them one after another through end_process and lists those that went. A
 * stale PID that now belongs to some other program is thus left alone.
 */
#include "launcher/old_instances.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>

#include "launcher/activation_protocol.h"
#include "launcher/instance_lock.h"
#include "launcher/platform_windows.h"
#include "launcher/process_tools.h"
#include "storage/data_root.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

constexpr auto kExitWait = std::chrono::seconds(3);

std::string process_name(long pid)
{
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? std::string("?") : name;
}

long activation_file_pid(const fs::path& root_dir)
{
    std::ifstream in(root_dir / kActivationFileName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto info = parse_activation_info(text.str());
    return info ? info->pid : 0;
}

bool end_process(long pid)
{
    if (storage::current_platform() == storage::Platform::windows)
        return windows::terminate_process(pid).ok();
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // An exited process that nobody has reaped yet still answers kill with signal 0, but its
        // exe link can no longer be read, so the second test catches it, as well as a PID taken
        // over by another program.
        if (!process_exists(pid) || !is_own_program(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

std::vector<long> old_instance_pids(const fs::path& root_dir)
{
    std::vector<long> pids;
    for (long pid : {read_lock_pid(root_dir / kInstanceLockFileName), activation_file_pid(root_dir)}) {
        if (is_own_program(pid) && std::find(pids.begin(), pids.end(), pid) == pids.end())
            pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> close_old_instances(const fs::path& root_dir)
{
    std::vector<std::string> closed;
    for (long pid : old_instance_pids(root_dir)) {
        // The name is read before the process is ended, since its /proc entry goes with it.
        const std::string name = process_name(pid);
        if (end_process(pid))
            closed.push_back(std::to_string(pid) + ":" + name);
    }
    if (!closed.empty())
        std::this_thread::sleep_for(std::chrono::seconds(1));
    return closed;
}

} // namespace qv::launcher
