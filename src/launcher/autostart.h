#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The program's place in the desktop session: the entry that starts it when the user logs in. Linux: an
// XDG autostart desktop file under the home folder; Windows: the user's Run value and a Startup shortcut.
// Standard C++ only, so qvctl shares it. Thread: any; it blocks on the file system.
namespace qv::launcher {

inline constexpr std::string_view kAutostartAppName = "Quiverly";

struct AutostartOutcome
{
    bool ok = false;
    std::string message; // for the user, in Italian
};

enum class AutostartSystem
{
    linux_desktop,
    windows,
    other,
};

/// The system this build runs on.
[[nodiscard]] AutostartSystem current_autostart_system();

/// What set_autostart acts on; empty fields are taken from the running process.
struct AutostartEnvironment
{
    AutostartSystem system = current_autostart_system();
    std::filesystem::path home;       // empty: HOME
    std::filesystem::path executable; // empty: launch_executable_for_autostart()
};

/// The program to start: the running executable with its links resolved; inside an AppImage the APPIMAGE
/// file itself, since the image's mount point changes at every start. Empty when neither is known.
[[nodiscard]] std::filesystem::path launch_executable_for_autostart();

/// One path as the single argument of a desktop entry's Exec value: in double quotes with `"`, `` ` ``,
/// `$` and `\` escaped by a backslash and `%` doubled, then the string-value escapes (`\\`, `\n`, `\t`,
/// `\r`) applied on top, so no shell and no field code ever sees it.
[[nodiscard]] std::string desktop_exec_argument(std::string_view path);

/// `<home>/.config/autostart/<app_name>.desktop`.
[[nodiscard]] std::filesystem::path autostart_desktop_path(const std::filesystem::path& home,
                                                           std::string_view app_name);

/// The desktop file's text: six lines, each ended by a line feed.
[[nodiscard]] std::string autostart_desktop_file(std::string_view app_name,
                                                 const std::filesystem::path& executable);

/// Creates or removes the entries, whatever is there now. Never throws: a failure is a false outcome with
/// its message.
[[nodiscard]] AutostartOutcome set_autostart(bool enabled, std::string_view app_name = kAutostartAppName);
[[nodiscard]] AutostartOutcome
set_autostart(bool enabled, std::string_view app_name, const AutostartEnvironment& environment);

} // namespace qv::launcher
