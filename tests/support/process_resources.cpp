#include "support/process_resources.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qv::test {

std::pair<std::size_t, std::size_t> threads_and_sockets()
{
    std::size_t threads = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        // The process's resident threads (the log writer, the session files' thread) start on first use
        // and stay: they are nobody's leak.
        std::string name;
        std::getline(std::ifstream(entry.path() / "comm"), name);
        if (name != "qv-log" && name != "qv-sessions")
            ++threads;
    }
    std::size_t sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        sockets += std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return {threads, sockets};
}

bool threads_and_sockets_return_to(const std::pair<std::size_t, std::size_t>& expected,
                                   std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto now = threads_and_sockets();
        if (now.first <= expected.first && now.second <= expected.second)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace qv::test
