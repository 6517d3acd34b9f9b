/*
 * Runs real programs on a private X server and drives their windows from a test. A display is
 * started first, OnDisplay then exports its name, and the window manager and the programs spawned
 * afterwards inherit it. Windows are found and fed with keys through xdotool. Each wait polls
 * against a steady-clock deadline and reports failure by its return value, and a Child that goes
 * out of scope ends its process.
 */
#include "support/x_display.h"

#include <random>
#include <sstream>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/process_tools.h"
#include "support/test_data.h"

extern char** environ;

namespace qv::test {

using namespace std::chrono_literals;

// Polls with WNOHANG every 20 ms. Once the child is reaped its id is forgotten, because the system
// may give the number to another process; later calls then return nullopt and stop() does nothing.
// A bound of zero returns without polling at all.
std::optional<int> Child::wait_exit(std::chrono::milliseconds bound)
{
    if (m_pid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return status;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

void Child::stop()
{
    // This guard matters: kill() with -1 would signal every process the user may signal, and with
    // 0 the whole process group.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // A child that ended in time was already reaped by wait_exit. After SIGKILL the blocking
    // waitpid collects it, so no zombie stays behind.
    if (!wait_exit(20s)) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

pid_t spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* actions)
{
    // The pointers refer to the by-value `args`, whose strings stay alive and unmoved until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument must be a path to the program.
    if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

namespace {

// One Xvfb on display `number`, its readiness read from -displayfd; nullopt when that number is taken.
std::optional<XDisplay> start_display_number(const std::filesystem::path& xvfb, const std::string& screen, int number)
{
    // The server writes its display number to fds[1] and this process reads it from fds[0]. Each
    // side closes the end it does not use; with our copy of the write end closed, a server that
    // dies early shows up as end of file instead of a full timeout.
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclose(&actions, fds[0]);
    auto child = std::make_unique<Child>(spawn({xvfb.string(),
                                                ":" + std::to_string(number),
                                                "-displayfd",
                                                std::to_string(fds[1]),
                                                "-screen",
                                                "0",
                                                screen,
                                                "-nolisten",
                                                "tcp",
                                                // The application restarting in place leaves the server
                                                // without clients for a moment; a reset then would refuse
                                                // the new process's connection.
                                                "-noreset"},
                                               &actions));
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string ready;
    pollfd p{fds[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on until the newline. The 30 s limit
    // applies to each poll, not to the whole loop.
    while (ready.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        ready.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Returning here destroys `child`, which stops a server that started but never reported ready.
    if (child->pid() <= 0 || ready.find('\n') == std::string::npos)
        return std::nullopt;
    // For example, "12345\n" gives the name ":12345".
    return XDisplay{std::move(child), ":" + ready.substr(0, ready.find('\n'))};
}

} // namespace

std::optional<XDisplay> start_display(const std::filesystem::path& xvfb, const std::string& screen)
{
    // A number of our own, far from the low ones the server would pick itself: an Xvfb that is ending
    // removes its socket after its lock, so a server that has just taken a freed low number can lose its
    // socket to the old one and its clients "could not connect to display". A taken number is retried.
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> numbers(1000, 29999);
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Any failed start, not only a taken number, uses up one of the 20 attempts and draws a
        // new number.
        if (auto display = start_display_number(xvfb, screen, numbers(pick)))
            return display;
    }
    return std::nullopt;
}

// Both variables are restored when this object ends, and spawn() passes the environment as it is
// at the call, so programs must be started while it lives.
OnDisplay::OnDisplay(const XDisplay& display)
    : m_display("DISPLAY", display.name.c_str())
    , m_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus")
{}

std::unique_ptr<Child> start_window_manager(const std::filesystem::path& openbox,
                                            const std::filesystem::path& scratch)
{
    // openbox runs its --startup command once it manages the screen: the marker says it is ready.
    const std::filesystem::path ready = scratch / "window-manager.ready";
    // A marker left by an earlier run in the same folder would report readiness at once.
    std::error_code ec;
    std::filesystem::remove(ready, ec);
    auto child = std::make_unique<Child>(
        spawn({openbox.string(), "--sm-disable", "--startup", "/usr/bin/touch " + ready.string()}));
    if (child->pid() <= 0)
        return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(ready, ec)) {
        // wait_exit serves as the pause between checks and also notices a window manager that has
        // died.
        if (std::chrono::steady_clock::now() > deadline || child->wait_exit(100ms))
            return nullptr;
    }
    return child;
}

std::vector<std::pair<std::string, std::string>> visible_windows(pid_t pid)
{
    std::vector<std::pair<std::string, std::string>> windows;
    const auto ids = launcher::run_program_output(
        {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, 10s);
    // A failed search looks the same to the caller as a process with no visible windows.
    if (!ids)
        return windows;
    std::istringstream lines(ids.value());
    for (std::string id; std::getline(lines, id);) {
        if (id.empty())
            continue;
        const auto title = launcher::run_program_output({"xdotool", "getwindowname", id}, 10s);
        // A window whose title cannot be read, for instance because it has just closed, is still
        // listed, with an empty title.
        std::string text = title ? title.value() : std::string();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        windows.emplace_back(id, text);
    }
    return windows;
}

std::optional<std::string>
wait_for_window(pid_t pid, const std::string& title_prefix, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Zeroed because si_pid tells the outcomes apart: it stays 0 while the process runs.
        // waitid fails for a process that is not our child or was already reaped, and that also
        // ends the wait.
        siginfo_t info{};
        // WNOWAIT: the caller still reaps the child and reads its status.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            return std::nullopt;
        for (const auto& [id, title] : visible_windows(pid))
            if (title.rfind(title_prefix, 0) == 0)
                return id;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

bool press_key(const std::string& window, const std::string& key)
{
    // The key is sent only if focusing succeeded, so it does not land in another window.
    return launcher::run_program({"xdotool", "windowfocus", "--sync", window}, 20s).ok() &&
           launcher::run_program({"xdotool", "key", key}, 20s).ok();
}

bool type_into(const std::string& window, const std::string& text)
{
    // The 15 ms delay applies to each keystroke, so about 4000 characters would use up the 60 s
    // limit.
    return launcher::run_program({"xdotool", "windowfocus", "--sync", window}, 20s).ok() &&
           launcher::run_program({"xdotool", "type", "--delay", "15", text}, 60s).ok();
}

bool wait_for_file_text(const std::filesystem::path& file,
                        const std::string& text,
                        std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // A file that does not exist yet reads as empty, so the wait simply continues until it
        // appears with the text.
        if (read_text_file(file).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

} // namespace qv::test
