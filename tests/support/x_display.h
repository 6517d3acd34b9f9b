#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

#include "support/temp_data_root.h"

namespace qv::test {

/// A child process ended by its id: SIGTERM, a bounded wait, then SIGKILL. Never by name.
class Child final
{
public:
    explicit Child(pid_t pid)
        : m_pid(pid)
    {}

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() { stop(); }

    [[nodiscard]] pid_t pid() const { return m_pid; }

    /// The wait status once the child ended within `bound`, else nullopt (it keeps running).
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds bound);
    /// SIGTERM, up to 20 s, then SIGKILL; reaps the child.
    void stop();

private:
    pid_t m_pid;
};

/// Starts an argument vector with the current environment; -1 when it could not start.
[[nodiscard]] pid_t spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* actions = nullptr);

/// An Xvfb server on a display number picked at random from a high range (a taken one is retried), its
/// readiness read from -displayfd, so parallel runs never collide.
struct XDisplay
{
    std::unique_ptr<Child> server;
    std::string name; // ":<n>"
};

/// Points the processes started from here at the display. The session bus is set to one that cannot
/// exist: with a display and no bus, libdbus autolaunches one by forking, and under the sanitizers that
/// child can spin forever on an allocator lock another thread held at the fork, leaving the application
/// waiting on it and the child orphaned.
class OnDisplay final
{
public:
    explicit OnDisplay(const XDisplay& display);

private:
    ScopedEnv m_display;
    ScopedEnv m_bus;
};

[[nodiscard]] std::optional<XDisplay> start_display(const std::filesystem::path& xvfb,
                                                    const std::string& screen = "1280x800x24");

/// A window manager (openbox) on the display of DISPLAY, once it has taken the screen; null when it could
/// not start. Windows then get frames, focus and placement as on a desktop.
[[nodiscard]] std::unique_ptr<Child> start_window_manager(const std::filesystem::path& openbox,
                                                          const std::filesystem::path& scratch);

/// The visible top-level windows of a process: (window id, title).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> visible_windows(pid_t pid);

/// The id of the first visible window of `pid` whose title starts with `title_prefix`, waiting up to
/// `bound`; nullopt when none appeared or the process ended.
[[nodiscard]] std::optional<std::string>
wait_for_window(pid_t pid, const std::string& title_prefix, std::chrono::milliseconds bound);

/// Focuses the window and presses one key by its X name ("Return", "Tab").
[[nodiscard]] bool press_key(const std::string& window, const std::string& key);
/// Focuses the window and types `text` into the widget that has the focus.
[[nodiscard]] bool type_into(const std::string& window, const std::string& text);

/// Waits until the file holds `text`; false after `bound`.
[[nodiscard]] bool wait_for_file_text(const std::filesystem::path& file,
                                      const std::string& text,
                                      std::chrono::milliseconds bound);

} // namespace qv::test
