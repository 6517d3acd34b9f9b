#include "base/process_runner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include <pthread.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/env.h"

extern char** environ;

namespace qv {

namespace fs = std::filesystem;

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

/// The children start_program started that nobody has collected yet. A pid leaves the set when it is
/// reaped or handed to a reaper thread, so a number read back later (a record, a reused pid) never makes
/// us collect a child another part of the process waits for.
struct OwnedChildren
{
    std::mutex mutex;
    std::unordered_set<pid_t> pids;
};

OwnedChildren& owned_children()
{
    static OwnedChildren owned;
    return owned;
}

void wait_in_thread(pid_t child)
{
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::vector<char*> c_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

/// What start_program's input may hold: a pipe's own buffer (Linux's default 64 KiB takes it whole).
constexpr std::size_t kStartInputLimit = 4096;

/// Both ends of a pipe, closed on destruction.
struct Pipe
{
    int fd[2] = {-1, -1};

    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    ~Pipe()
    {
        close_read();
        close_write();
    }

    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }

    void close_read()
    {
        if (fd[0] >= 0)
            ::close(fd[0]);
        fd[0] = -1;
    }

    void close_write()
    {
        if (fd[1] >= 0)
            ::close(fd[1]);
        fd[1] = -1;
    }
};

/// `environ` with `additions` in place of the variables of the same names.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& additions)
{
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(
            additions.begin(), additions.end(), [&](const auto& added) { return added.first == name; });
        if (!replaced)
            out.emplace_back(text);
    }
    for (const auto& [name, value] : additions)
        out.push_back(name + "=" + value);
    return out;
}

/// The child's end of spawn_tied: only async-signal-safe calls between fork and exec. An exec failure
/// writes its errno to `report` (close-on-exec, so a successful exec closes it empty).
[[noreturn]] void exec_tied_child(char* const* args,
                                  char* const* envp,
                                  int stdout_fd,
                                  int stderr_fd,
                                  int stdin_fd,
                                  pid_t parent,
                                  int report)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) // the parent ended before the line above took effect
        ::_exit(127);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, nullptr);
    const int null_in = stdin_fd >= 0 ? -1 : ::open("/dev/null", O_RDONLY);
    const int null_out = (stdout_fd >= 0 && stderr_fd >= 0) ? -1 : ::open("/dev/null", O_WRONLY);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null_in, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null_out, 1);
    ::dup2(stderr_fd >= 0 ? stderr_fd : null_out, 2);
    // Descriptors 0-2 only, as posix_spawn's children get them (the report pipe closes at the exec).
    if (report > 3)
        ::close_range(3, static_cast<unsigned>(report - 1), 0);
    ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
    ::execvpe(args[0], args, envp);
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

/// spawn for a child bound to the calling thread's life (PR_SET_PDEATHSIG): posix_spawn cannot set it.
Result<pid_t> spawn_tied(const std::vector<std::string>& argv,
                         int stdout_fd,
                         int stderr_fd,
                         int stdin_fd,
                         const std::vector<std::pair<std::string, std::string>>& additions)
{
    auto args = c_argv(argv);
    const auto env_texts = environment_with(additions);
    auto environment = c_argv(env_texts);
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
        return Error(ErrorCode::io, std::string("pipe: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_tied_child(args.data(), environment.data(), stdout_fd, stderr_fd, stdin_fd, parent, report[1]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return Error(ErrorCode::unavailable, argv[0] + ": " + std::strerror(errno));
    }
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Error(ErrorCode::unavailable, argv[0] + ": " + std::strerror(error));
    }
    return pid;
}

/// Spawns with stdin on `stdin_fd` (/dev/null for -1) and stdout / stderr on the given descriptors
/// (/dev/null for -1); the environment is `env` exactly when given, else ours with `additions`.
Result<pid_t> spawn(const std::vector<std::string>& argv,
                    int stdout_fd,
                    int stderr_fd,
                    int stdin_fd = -1,
                    const std::vector<std::pair<std::string, std::string>>& additions = {},
                    bool new_session = false,
                    const std::vector<std::string>* env = nullptr,
                    bool die_with_parent = false)
{
    if (argv.empty())
        return Error(ErrorCode::invalid_argument, "empty command");
    if (die_with_parent)
        return spawn_tied(argv, stdout_fd, stderr_fd, stdin_fd, additions);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A child keeps descriptors 0-2 only: a listening socket or a database of ours that it inherited would
    // outlive us in it (a crashed server's port held by its mount process).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A server of this process ignores SIGPIPE; a child must not inherit that and write on into a closed pipe.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | (new_session ? POSIX_SPAWN_SETSID : 0)));
    pid_t pid = 0;
    auto args = c_argv(argv);
    std::vector<std::string> env_texts;
    if (env != nullptr)
        env_texts = *env;
    else if (!additions.empty())
        env_texts = environment_with(additions);
    std::vector<char*> environment;
    if (env != nullptr || !additions.empty())
        environment = c_argv(env_texts);
    const int rc = ::posix_spawnp(
        &pid, args[0], &actions, &attributes, args.data(), environment.empty() ? environ : environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return Error(ErrorCode::unavailable, argv[0] + ": " + std::strerror(rc));
    return pid;
}

void kill_child(pid_t pid)
{
    int status = 0;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

/// Waits for our own child until the deadline; kills it (by its pid) when it overruns.
Result<int> wait_child(pid_t pid, SteadyPoint deadline)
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
            kill_child(pid);
            return Error(ErrorCode::timeout, "time limit exceeded");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// Reads both pipes until they close or the deadline passes; false on the deadline.
bool drain(std::array<int, 2> fds, std::array<std::string*, 2> sinks, std::size_t limit, SteadyPoint deadline)
{
    char buffer[8192];
    for (;;) {
        std::array<pollfd, 2> polls{};
        nfds_t count = 0;
        std::array<std::size_t, 2> which{};
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i] < 0)
                continue;
            polls[count] = pollfd{fds[i], POLLIN, 0};
            which[count++] = i;
        }
        if (count == 0)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const int ready =
            ::poll(polls.data(), count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            return true;
        for (nfds_t k = 0; ready > 0 && k < count; ++k) {
            if (polls[k].revents == 0)
                continue;
            const std::size_t i = which[k];
            const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                auto& sink = *sinks[i];
                sink.append(
                    buffer,
                    std::min<std::size_t>(static_cast<std::size_t>(n), limit - std::min(limit, sink.size())));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                fds[i] = -1;
            }
        }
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
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

Result<ProgramRun> run_program_capture(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout,
                                       std::size_t limit)
{
    return run_program_capture(argv, ChildSetup{}, timeout, limit);
}

Result<ProgramRun> run_program_capture(const std::vector<std::string>& argv,
                                       const ChildSetup& setup,
                                       std::chrono::milliseconds timeout,
                                       std::size_t limit)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Pipe out_pipe;
    Pipe err_pipe;
    Pipe in_pipe;
    if (!out_pipe.open() || !err_pipe.open() || (setup.input && !in_pipe.open()))
        return Error(ErrorCode::io, std::string("pipe: ") + std::strerror(errno));
    auto spawned = spawn(argv,
                         out_pipe.fd[1],
                         err_pipe.fd[1],
                         in_pipe.fd[0],
                         setup.environment,
                         false,
                         nullptr,
                         setup.die_with_parent);
    out_pipe.close_write();
    err_pipe.close_write();
    in_pipe.close_read();
    if (!spawned)
        return spawned.error();
    const pid_t pid = spawned.value();
    // The input goes from a thread of its own, so a child that reads only after writing never blocks us.
    std::thread feeder;
    if (setup.input) {
        feeder = std::thread([fd = std::exchange(in_pipe.fd[1], -1), &text = *setup.input] {
            // A child that closes its input early must give EPIPE here, not end this process.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            std::size_t written = 0;
            while (written < text.size()) {
                const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                written += static_cast<std::size_t>(n);
            }
            ::close(fd);
            const timespec none{0, 0};
            sigtimedwait(&pipe_signal, nullptr, &none); // a SIGPIPE left pending on this thread
        });
    }
    ProgramRun run;
    const bool drained = drain({out_pipe.fd[0], err_pipe.fd[0]}, {&run.out, &run.err}, limit, deadline);
    if (!drained)
        kill_child(pid);
    if (feeder.joinable())
        feeder.join();
    if (!drained)
        return Error(ErrorCode::timeout, "time limit exceeded");
    QV_TRY(run.exit_code, wait_child(pid, deadline));
    return run;
}

Result<long> start_program(const std::vector<std::string>& argv,
                           const fs::path& output,
                           const ChildSetup& setup)
{
    int out_fd = -1;
    if (!output.empty()) {
        out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out_fd < 0)
            return Error(ErrorCode::io, output.string() + ": " + std::strerror(errno));
    }
    // The input is in the pipe before the child starts: it reads it whenever it likes and we never wait.
    Pipe in_pipe;
    if (setup.input) {
        if (setup.input->size() > kStartInputLimit || !in_pipe.open()) {
            if (out_fd >= 0)
                ::close(out_fd);
            return Error(ErrorCode::invalid_argument,
                         "standard input too large or no pipe for " + argv.at(0));
        }
        std::size_t written = 0;
        while (written < setup.input->size()) {
            const ssize_t n =
                ::write(in_pipe.fd[1], setup.input->data() + written, setup.input->size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (out_fd >= 0)
                    ::close(out_fd);
                return Error(ErrorCode::io, std::string("pipe: ") + std::strerror(errno));
            }
            written += static_cast<std::size_t>(n);
        }
        in_pipe.close_write();
    }
    auto spawned = spawn(argv, out_fd, out_fd, in_pipe.fd[0], setup.environment, setup.new_session);
    if (out_fd >= 0)
        ::close(out_fd);
    if (!spawned)
        return spawned.error();
    {
        auto& owned = owned_children();
        const std::lock_guard lock(owned.mutex);
        owned.pids.insert(spawned.value());
    }
    return static_cast<long>(spawned.value());
}

std::optional<int> reap_child(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    auto& owned = owned_children();
    const std::lock_guard lock(owned.mutex); // held across the wait: no reaper thread takes it meanwhile
    const auto it = owned.pids.find(static_cast<pid_t>(pid));
    if (it == owned.pids.end())
        return std::nullopt;
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0 && errno == ECHILD)
        owned.pids.erase(it); // collected elsewhere after all: the number is no longer ours
    if (done != pid)
        return std::nullopt;
    owned.pids.erase(it);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    QV_TRY(pid_t pid, spawn(argv, -1, -1));
    return wait_child(pid, deadline);
}

Result<std::string>
run_program_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::size_t limit)
{
    QV_TRY(auto run, run_program_capture(argv, timeout, limit));
    if (run.exit_code != 0)
        return Error(ErrorCode::unavailable, argv[0] + " exited with " + std::to_string(run.exit_code));
    return std::move(run.out);
}

namespace {

// Nobody waits for a detached program; a small thread reaps it so no zombie stays behind.
bool reap_in_background(const Result<pid_t>& pid)
{
    if (!pid.ok())
        return false;
    wait_in_thread(pid.value());
    return true;
}

} // namespace

void reap_when_it_ends(long pid)
{
    if (pid <= 0)
        return;
    {
        auto& owned = owned_children();
        const std::lock_guard lock(owned.mutex);
        if (owned.pids.erase(static_cast<pid_t>(pid)) == 0)
            return; // not a child we still own
    }
    wait_in_thread(static_cast<pid_t>(pid));
}

bool spawn_detached(const std::vector<std::string>& argv)
{
    return reap_in_background(spawn(argv, -1, -1));
}

bool spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    return reap_in_background(spawn(argv, -1, -1, -1, {}, true, &env));
}

} // namespace qv
