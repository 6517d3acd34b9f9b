/*
 * Brings a running instance's window to the front by whatever the platform offers: a call on
 * Windows, osascript on macOS, wmctrl and then xdotool elsewhere. Each outside tool runs with a
 * time limit, and an exit code of 0 counts as success. The result says that a tool accepted the
 * request, not that the window is really in front.
 */
#include "launcher/window_focus.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "launcher/platform_windows.h"
#include "launcher/process_tools.h"
#include "storage/data_root.h"

namespace qv::launcher {

namespace {

constexpr std::chrono::milliseconds kToolTimeout{2000};

bool succeeds(const std::vector<std::string>& argv)
{
    auto code = run_program(argv, kToolTimeout);
    return code && code.value() == 0;
}

bool has_display()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (auto value = env_text(name); value && !value->empty())
            return true;
    }
    return false;
}

bool focus_with_wmctrl(long pid)
{
    if (pid > 0) {
        auto listing = run_program_output({"wmctrl", "-lp"}, kToolTimeout);
        if (listing) {
            std::istringstream lines(listing.value());
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::string id, desktop, owner;
                fields >> id >> desktop >> owner;
                // wmctrl -lp prints window id, desktop and PID first; with the line "0x03 0 4242
                // ..." and pid 4242 the window 0x03 is activated. The result for the first match
                // is final, with no fallback to the title.
                if (owner == std::to_string(pid))
                    return succeeds({"wmctrl", "-ia", id});
            }
        }
    }
    return succeeds({"wmctrl", "-a", "Quiverly"}) || succeeds({"wmctrl", "-a", "quiverly"});
}

bool focus_with_xdotool(long pid)
{
    const std::vector<std::string> search =
        pid > 0 ? std::vector<std::string>{"xdotool", "search", "--pid", std::to_string(pid)}
                : std::vector<std::string>{"xdotool", "search", "--name", "Quiverly"};
    auto ids = run_program_output(search, kToolTimeout);
    if (!ids)
        return false;
    std::istringstream lines(ids.value());
    for (std::string id; lines >> id;) {
        // One process can own several windows, some of which cannot be activated, so each id is
        // tried until one works.
        if (succeeds({"xdotool", "windowactivate", id}))
            return true;
    }
    return false;
}

bool focus_on_macos()
{
    for (const char* name : {"Quiverly", "quiverly"}) {
        const std::string script =
            std::string("tell application \"System Events\" to set frontmost of first process "
                        "whose name contains \"") +
            name + "\" to true";
        if (succeeds({"osascript", "-e", script}))
            return true;
    }
    return false;
}

} // namespace

bool focus_existing_window(long pid)
{
    switch (storage::current_platform()) {
    case storage::Platform::windows:
        return pid > 0 && windows::focus_process_window(pid).ok();
    case storage::Platform::macos:
        return focus_on_macos();
    case storage::Platform::linux_like:
        break;
    }
    // Without a display neither tool can reach a window, so none is started.
    if (!has_display())
        return false;
    if (find_on_path("wmctrl") && focus_with_wmctrl(pid))
        return true;
    return find_on_path("xdotool") && focus_with_xdotool(pid);
}

} // namespace qv::launcher
