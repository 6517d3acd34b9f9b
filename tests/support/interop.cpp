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

namespace {

/// Starts `argv` (found on PATH) with standard input from /dev/null and its two outputs in files (the
/// same file when `err` is empty); 0 when it did not start.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

/// Waits for `pid` at most `bound`, then kills it; its exit code, -1 when it was killed or signalled.
int wait_bounded(pid_t pid, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const fs::path& log, std::chrono::seconds bound)
{
    ProgramRun result;
    const pid_t pid = spawn(argv, log, {});
    if (pid == 0)
        return result;
    result.exit_code = wait_bounded(pid, bound);
    result.output = read_text_file(log);
    return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const fs::path& log)
    : m_out(log.string() + ".out")
    , m_err(log.string() + ".err")
{
    m_pid = spawn(argv, m_out, m_err);
}

BackgroundProgram::~BackgroundProgram()
{
    (void)stop();
}

std::string BackgroundProgram::first_line(std::chrono::seconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (m_pid != 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_text_file(m_out);
        if (const auto end = text.find('\n'); end != std::string::npos)
            return text.substr(0, end);
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0; // it ended without a line
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

int BackgroundProgram::stop()
{
    if (m_pid == 0)
        return -1;
    kill(m_pid, SIGTERM);
    const int code = wait_bounded(m_pid, std::chrono::seconds(10));
    m_pid = 0;
    return code;
}

std::string BackgroundProgram::errors() const
{
    return read_text_file(m_err);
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
