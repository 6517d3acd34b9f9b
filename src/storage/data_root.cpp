#include "storage/data_root.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "base/env.h"
#include "base/text/ascii.h"
#include "storage/runtime_paths.h"

namespace qv::storage {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_installed_build{false};

std::optional<std::string> env_of(const DataRootInputs& inputs, const char* name)
{
    return inputs.env ? inputs.env(name) : env_text(name);
}

std::string trimmed_env(const DataRootInputs& inputs, const char* name)
{
    const auto value = env_of(inputs, name);
    return value ? std::string(text::trim_ascii(*value)) : std::string();
}

fs::path home_of(const DataRootInputs& inputs)
{
    return inputs.home.empty() ? home_dir() : inputs.home;
}

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_file(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

/// Files whose presence makes a development run use the per-user data directory (the launcher's rule).
bool holds_data(const fs::path& dir)
{
    for (const char* marker : {kInstanceLockFileName, "database.db", "quiverly_media.db"}) {
        if (path_exists(dir / marker))
            return true;
    }
    return path_exists(dir / std::string(MUTABLE_REL_PATHS[0])); // the legacy settings file
}

} // namespace

long read_lock_pid(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer)
        return 0;
    const std::string_view text = text::trim_ascii(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (text.empty() || text.size() > 18)
        return 0;
    long pid = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

Platform current_platform()
{
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::linux_like;
#endif
}

fs::path home_dir()
{
    const char* name = current_platform() == Platform::windows ? "USERPROFILE" : "HOME";
    if (auto home = env_text(name); home && !home->empty())
        return fs::path(*home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return fs::path(entry->pw_dir);
    return fs::path("/");
}

fs::path expand_user(std::string_view text, const fs::path& home)
{
    if (text.empty() || text.front() != '~')
        return fs::path(std::string(text));
    if (text.size() == 1)
        return home;
    if (text[1] == '/' || text[1] == '\\')
        return home / std::string(text.substr(2));
    // ~other_user is not expanded; nothing in the program writes it.
    return fs::path(std::string(text));
}

fs::path expand_user(std::string_view text)
{
    if (text.empty() || text.front() != '~')
        return fs::path(std::string(text));
    return expand_user(text, home_dir());
}

fs::path absolute_path(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    if (ec)
        out = path;
    out = out.lexically_normal();
    // "/a/b/" normalises to "/a/b/"; stored paths carry no trailing separator.
    if (out.has_relative_path() && out.filename().empty())
        out = out.parent_path();
    return out;
}

std::optional<fs::path> local_media_file(std::string_view source)
{
    const auto trimmed = text::trim_ascii(source);
    if (trimmed.empty())
        return std::nullopt;
    const fs::path path = absolute_path(expand_user(trimmed));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    return path;
}

fs::path resolved_path(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(absolute_path(path), ec);
    return ec ? absolute_path(path) : out;
}

fs::path user_data_dir(const DataRootInputs& inputs)
{
    switch (inputs.platform) {
    case Platform::windows: {
        std::string appdata = trimmed_env(inputs, "APPDATA");
        if (!appdata.empty())
            return fs::path(appdata) / "Quiverly";
        return home_of(inputs) / "AppData" / "Roaming" / "Quiverly";
    }
    case Platform::macos:
        return home_of(inputs) / "Library" / "Application Support" / "Quiverly";
    case Platform::linux_like:
        break;
    }
    std::string xdg = trimmed_env(inputs, "XDG_DATA_HOME");
    if (!xdg.empty())
        return fs::path(xdg) / "quiverly";
    return home_of(inputs) / ".local" / "share" / "quiverly";
}

fs::path user_data_dir(Platform platform)
{
    DataRootInputs inputs;
    inputs.platform = platform;
    return user_data_dir(inputs);
}

fs::path find_project_root(const fs::path& start)
{
    fs::path dir = absolute_path(start);
    for (fs::path probe = dir;; probe = probe.parent_path()) {
        if (is_dir(probe / "backend") && is_dir(probe / "plugin"))
            return probe;
        if (probe == probe.parent_path() || probe.empty())
            break;
    }
    return dir;
}

fs::path executable_dir()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

std::optional<fs::path> named_data_root(const DataRootInputs& inputs)
{
    const auto data_dir = env_of(inputs, "QUIVERLY_DATA_DIR");
    const std::string chosen = (data_dir && !data_dir->empty())
                                   ? *data_dir
                                   : env_of(inputs, "QUIVERLY_ROOT").value_or("");
    const std::string text(text::trim_ascii(chosen));
    if (text.empty())
        return std::nullopt;
    return absolute_path(expand_user(text, home_of(inputs)));
}

fs::path launcher_data_root(const DataRootInputs& inputs)
{
    if (const std::string explicit_dir = trimmed_env(inputs, "QUIVERLY_DATA_DIR"); !explicit_dir.empty())
        return resolved_path(expand_user(explicit_dir, home_of(inputs)));
    const fs::path user_dir = resolved_path(user_data_dir(inputs));
    const bool linux_or_windows = inputs.platform != Platform::macos;
    if (linux_or_windows && (inputs.installed_build || holds_data(user_dir)))
        return user_dir;
    return resolved_path(inputs.res_dir);
}

fs::path resolve_data_root(const DataRootInputs& inputs)
{
    if (auto named = named_data_root(inputs))
        return *named;
    fs::path user_dir = absolute_path(user_data_dir(inputs));
    if (inputs.installed_build || !trimmed_env(inputs, "QUIVERLY_RES_DIR").empty())
        return user_dir;
    if (is_file(user_dir / "quiverly_media.db") || is_file(user_dir / "database.db"))
        return user_dir;
    fs::path start = inputs.code_dir.empty() ? executable_dir() : inputs.code_dir;
    if (start.empty())
        return user_dir;
    return find_project_root(start);
}

fs::path runtime_data_root(const DataRootInputs& inputs)
{
    if (auto named = named_data_root(inputs))
        return resolved_path(*named);
    return resolved_path(user_data_dir(inputs));
}

void set_installed_build(bool installed)
{
    g_installed_build.store(installed);
}

bool installed_build()
{
    return g_installed_build.load();
}

const fs::path& data_root()
{
    static const fs::path root = [] {
        DataRootInputs inputs;
        inputs.installed_build = installed_build();
        return resolve_data_root(inputs);
    }();
    return root;
}

} // namespace qv::storage
