#include "storage/data_root.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "base/env.h"
#include "base/text/bool_text.h"

namespace qv::storage {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_installed_build{false};

std::string trimmed_env(const char* name)
{
    auto value = env_text(name);
    return value ? std::string(text::trim_ascii(*value)) : std::string();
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

} // namespace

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

fs::path expand_user(std::string_view text)
{
    if (text.empty() || text.front() != '~')
        return fs::path(std::string(text));
    if (text.size() == 1)
        return home_dir();
    if (text[1] == '/' || text[1] == '\\')
        return home_dir() / std::string(text.substr(2));
    // ~other_user is not expanded; nothing in the program writes it.
    return fs::path(std::string(text));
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

fs::path user_data_dir(Platform platform)
{
    switch (platform) {
    case Platform::windows: {
        std::string appdata = trimmed_env("APPDATA");
        if (!appdata.empty())
            return fs::path(appdata) / "Quiverly";
        return home_dir() / "AppData" / "Roaming" / "Quiverly";
    }
    case Platform::macos:
        return home_dir() / "Library" / "Application Support" / "Quiverly";
    case Platform::linux_like:
        break;
    }
    std::string xdg = trimmed_env("XDG_DATA_HOME");
    if (!xdg.empty())
        return fs::path(xdg) / "quiverly";
    return home_dir() / ".local" / "share" / "quiverly";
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

fs::path resolve_data_root(const DataRootInputs& inputs)
{
    // A blank QUIVERLY_DATA_DIR still wins the choice, so QUIVERLY_ROOT is then not consulted.
    auto data_dir = env_text("QUIVERLY_DATA_DIR");
    std::string chosen =
        (data_dir && !data_dir->empty()) ? *data_dir : env_text("QUIVERLY_ROOT").value_or("");
    chosen = std::string(text::trim_ascii(chosen));
    if (!chosen.empty())
        return absolute_path(expand_user(chosen));

    fs::path user_dir = absolute_path(user_data_dir(inputs.platform));
    if (inputs.installed_build || !trimmed_env("QUIVERLY_RES_DIR").empty())
        return user_dir;
    if (is_file(user_dir / "quiverly_media.db") || is_file(user_dir / "database.db"))
        return user_dir;
    fs::path start = inputs.code_dir.empty() ? executable_dir() : inputs.code_dir;
    if (start.empty())
        return user_dir;
    return find_project_root(start);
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
    static const fs::path root = resolve_data_root(DataRootInputs{installed_build(), {}, current_platform()});
    return root;
}

} // namespace qv::storage
