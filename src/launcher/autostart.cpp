/*
 * Turns starting at login on or off: on Linux by writing or deleting one desktop file, on Windows
 * by handing over to windows::set_autostart. set_autostart picks the branch from the environment's
 * system, and the Linux branch fills empty fields from HOME and the running program. The Exec
 * value passes through two layers of escaping before the text is written. Nothing is remembered
 * between calls, and failures come back as an outcome with a message for the user.
 */
#include "launcher/autostart.h"

#include <exception>
#include <system_error>

#include "base/atomic_file.h"
#include "base/env.h"

#ifdef _WIN32
#include "launcher/autostart_windows.h"
#endif

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

constexpr char kUnsupported[] = "Autostart non supportato su questo sistema.";

/// The desktop entry's string-value escapes: what a reader undoes before it splits the Exec arguments.
std::string string_value_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

/// A Name value on one line.
std::string single_line(std::string_view text)
{
    std::string out;
    // A line break here would end the Name value and start a new key: "A\nExec=x" becomes "A
    // Exec=x".
    for (const char c : text)
        out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

AutostartOutcome
set_linux_autostart(bool enabled, std::string_view app_name, const AutostartEnvironment& environment)
{
    fs::path home = environment.home;
    if (home.empty())
        home = env_text("HOME").value_or("");
    // Without this stop the path below would be relative and land in the current folder.
    if (home.empty())
        return {false, "Errore autostart Linux: cartella home sconosciuta (HOME non impostata)"};
    const fs::path file = autostart_desktop_path(home, app_name);
    if (const auto made = ensure_directory(file.parent_path()); !made.ok())
        return {false, "Errore autostart Linux: " + made.error().message};
    // Handled before the executable is looked up, so disabling works even when the program's own
    // path is unknown.
    if (!enabled) {
        std::error_code ignored;
        // An entry that is already absent is no error: disabling twice gives the same outcome.
        fs::remove(file, ignored);
        return {true, "Avvio automatico disabilitato (Linux)."};
    }
    fs::path executable = environment.executable;
    if (executable.empty())
        executable = launch_executable_for_autostart();
    if (executable.empty())
        return {false, "Errore autostart Linux: eseguibile del programma non trovato"};
    if (const auto written = write_file_atomic(file, autostart_desktop_file(app_name, executable));
        !written.ok())
        return {false, "Errore autostart Linux: " + written.error().message};
    return {true, "Avvio automatico abilitato (Linux)."};
}

} // namespace

AutostartSystem current_autostart_system()
{
#if defined(_WIN32)
    return AutostartSystem::windows;
#elif defined(__linux__)
    return AutostartSystem::linux_desktop;
#else
    return AutostartSystem::other;
#endif
}

fs::path launch_executable_for_autostart()
{
    // The AppImage runtime names the image it mounted; the mount itself is gone after this run.
    if (const auto image = env_text("APPIMAGE"); image && !image->empty()) {
        // A relative value is resolved now, against this process's current folder, because the
        // login session may start in another one. If that fails the value is used as it stands.
        std::error_code ec;
        const fs::path absolute = fs::absolute(*image, ec);
        return ec ? fs::path(*image) : absolute;
    }
    std::error_code ec;
#if defined(_WIN32)
    return windows::running_executable();
#elif defined(__linux__)
    // The kernel's link to the running binary; canonical follows it to the real file.
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    if (!ec)
        return self;
#endif
    // An empty path tells the caller that nothing is known; the Linux branch turns it into an
    // error message.
    return {};
}

std::string desktop_exec_argument(std::string_view path)
{
    std::string quoted = "\"";
    for (const char c : path) {
        // These four keep a special meaning inside double quotes, so each gets a backslash. A
        // percent sign would start a field code and is doubled instead.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Must come last, since a reader undoes this layer first. One backslash in the path becomes
    // two by the quoting and four here; "$" ends up behind two backslashes.
    return string_value_escaped(quoted);
}

// The name selects the file, so an entry can be removed only under the name it was created with.
fs::path autostart_desktop_path(const fs::path& home, std::string_view app_name)
{
    return home / ".config" / "autostart" / (std::string(app_name) + ".desktop");
}

std::string autostart_desktop_file(std::string_view app_name, const fs::path& executable)
{
    // Both variable values go through a function that leaves no raw line feed, which keeps the
    // text at six lines for any name or path.
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + single_line(app_name) + "\n";
    text += "Exec=" + desktop_exec_argument(executable.string()) + "\n";
    text += "X-GNOME-Autostart-enabled=true\nNoDisplay=false\n";
    return text;
}

AutostartOutcome set_autostart(bool enabled, std::string_view app_name)
{
    return set_autostart(enabled, app_name, AutostartEnvironment{});
}

// The system comes from the environment and not from the build, so a caller can choose the Linux
// branch anywhere; the Windows branch exists only in Windows builds and otherwise reports an
// unsupported system.
AutostartOutcome
set_autostart(bool enabled, std::string_view app_name, const AutostartEnvironment& environment)
{
    try {
        switch (environment.system) {
        case AutostartSystem::linux_desktop:
            return set_linux_autostart(enabled, app_name, environment);
        case AutostartSystem::windows:
#ifdef _WIN32
        {
            fs::path executable = environment.executable;
            if (executable.empty())
                executable = launch_executable_for_autostart();
            return windows::set_autostart(enabled, app_name, executable);
        }
#else
            return {false, kUnsupported};
#endif
        case AutostartSystem::other:
            break;
        }
        return {false, kUnsupported};
    } catch (const std::exception& e) {
        // Exceptions from path or string work become a failed outcome too, so callers need to look
        // in one place only.
        return {false, std::string("Errore autostart: ") + e.what()};
    }
}

} // namespace qv::launcher
