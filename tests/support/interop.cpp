#include "support/interop.h"

#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_data.h"

extern char** environ;

namespace qv::test {

namespace fs = std::filesystem;

ProgramRun run_program(const std::vector<std::string>& argv, const fs::path& log, std::chrono::seconds bound)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun result;
    if (rc != 0)
        return result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = read_text_file(log);
    return result;
}

fs::path source_dir()
{
    return test_data_path("").parent_path().parent_path().parent_path();
}

fs::path interop_modules()
{
    fs::path dir;
    if (const char* d = std::getenv("QV_INTEROP_DIR"); d && *d)
        dir = d;
    else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        dir = fs::path(cache) / "quiverly" / "interop";
    else
        dir =
            fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ".cache" / "quiverly" / "interop";
    return dir / "node_modules";
}

std::string reference_client_missing(std::string_view version)
{
    const fs::path modules = interop_modules();
    const std::string package = read_text_file(modules / "telegram" / "package.json");
    if (package.empty())
        return "the reference client is not installed in " + modules.string() +
               " (scripts/install-deps installs it)";
    const auto found = nlohmann::json::parse(package, nullptr, false);
    if (!found.is_object() || found.value("version", "") != version)
        return "the reference client in " + modules.string() + " is not version " + std::string(version);
    return {};
}

} // namespace qv::test
