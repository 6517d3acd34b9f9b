#include "launcher/process_tools.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/env.h"

extern char** environ;

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

/// Spawns with stdin and stderr on /dev/null and stdout on `stdout_fd` (or /dev/null when -1).
Result<pid_t> spawn(const std::vector<std::string>& argv, int stdout_fd)
{
    if (argv.empty())
        return Error(ErrorCode::invalid_argument, "empty command");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return Error(ErrorCode::unavailable, argv[0] + ": " + std::strerror(rc));
    return pid;
}

/// Waits for our own child until the deadline; kills it (by its pid) when it overruns.
Result<int> wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status)
                                     : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (done < 0 && errno != EINTR)
            return Error(ErrorCode::io, std::string("waitpid: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return Error(ErrorCode::timeout, "time limit exceeded");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::optional<fs::path> find_on_path(const std::string& program)
{
    const auto path = env_text("PATH");
    if (!path || program.empty() || program.find('/') != std::string::npos)
        return std::nullopt;
    std::size_t start = 0;
    while (start <= path->size()) {
        const std::size_t end = std::min(path->find(':', start), path->size());
        const std::string dir = path->substr(start, end - start);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    QV_TRY(pid_t pid, spawn(argv, -1));
    return wait_child(pid, deadline);
}

Result<std::string>
run_program_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::size_t limit)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error(ErrorCode::io, std::string("pipe: ") + std::strerror(errno));
    auto spawned = spawn(argv, fds[1]);
    ::close(fds[1]);
    if (!spawned) {
        ::close(fds[0]);
        return spawned.error();
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer,
                       static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n),
                                                                      limit - std::min(limit, out.size()))));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fds[0]);
    QV_TRY(int code, wait_child(spawned.value(), deadline));
    if (code != 0)
        return Error(ErrorCode::unavailable, argv[0] + " exited with " + std::to_string(code));
    return out;
}

bool spawn_detached(const std::vector<std::string>& argv)
{
    return spawn(argv, -1).ok();
}

bool process_exists(long pid)
{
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
