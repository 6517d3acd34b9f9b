#include "launcher/directories.h"

#include <system_error>

#include "base/env.h"
#include "base/text/bool_text.h"
#include "storage/runtime_paths.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::optional<std::string>& value)
{
    return value ? std::string(text::trim_ascii(*value)) : std::string();
}

std::string env_of(const DirectoryInputs& inputs, const char* name)
{
    return inputs.env ? trimmed(inputs.env(name)) : std::string();
}

fs::path expand_tilde(const std::string& text, const fs::path& home)
{
    if (text == "~")
        return home;
    if (text.size() > 1 && text[0] == '~' && (text[1] == '/' || text[1] == '\\'))
        return home / text.substr(2);
    return fs::path(text);
}

fs::path resolved(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(storage::absolute_path(path), ec);
    return ec ? storage::absolute_path(path) : out;
}

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// Files whose presence makes a development run use the per-user data directory.
bool holds_data(const fs::path& dir)
{
    for (const char* marker : {"quiverly.instance.lock", "database.db", "quiverly_media.db"}) {
        if (path_exists(dir / marker))
            return true;
    }
    return path_exists(dir / std::string(storage::MUTABLE_REL_PATHS[0])); // the legacy settings file
}

} // namespace

fs::path per_user_data_dir(const DirectoryInputs& inputs)
{
    if (std::string explicit_dir = env_of(inputs, "QUIVERLY_DATA_DIR"); !explicit_dir.empty())
        return resolved(expand_tilde(explicit_dir, inputs.home));
    if (inputs.platform == Platform::windows) {
        if (std::string appdata = env_of(inputs, "APPDATA"); !appdata.empty())
            return resolved(fs::path(appdata) / "Quiverly");
        return resolved(inputs.home / "AppData" / "Roaming" / "Quiverly");
    }
    if (std::string xdg = env_of(inputs, "XDG_DATA_HOME"); !xdg.empty())
        return resolved(fs::path(xdg) / "quiverly");
    return resolved(inputs.home / ".local" / "share" / "quiverly");
}

LauncherDirs resolve_directories(const DirectoryInputs& inputs)
{
    LauncherDirs dirs;
    dirs.installed = inputs.installed;
    dirs.app_dir = resolved(inputs.app_dir);
    dirs.res_dir = inputs.installed ? resolved(inputs.res_dir) : dirs.app_dir;
    const fs::path user_dir = per_user_data_dir(inputs);
    const bool explicit_dir = !env_of(inputs, "QUIVERLY_DATA_DIR").empty();
    const bool linux_or_windows = inputs.platform != Platform::macos;
    const bool use_user_dir =
        explicit_dir || (linux_or_windows && (inputs.installed || holds_data(user_dir)));
    dirs.root_dir = use_user_dir ? user_dir : dirs.res_dir;
    return dirs;
}

std::optional<fs::path> installed_resource_dir(const fs::path& exe_dir, Platform platform)
{
    fs::path candidate;
    switch (platform) {
    case Platform::linux_like:
        candidate = exe_dir.parent_path() / "share" / "quiverly";
        break;
    case Platform::macos:
        candidate = exe_dir.parent_path() / "Resources";
        break;
    case Platform::windows:
        candidate = exe_dir / "resources";
        break;
    }
    std::error_code ec;
    if (fs::is_directory(candidate, ec))
        return candidate;
    return std::nullopt;
}

DirectoryInputs current_directory_inputs()
{
    DirectoryInputs inputs;
    inputs.platform = storage::current_platform();
    inputs.app_dir = storage::executable_dir();
    if (inputs.app_dir.empty())
        inputs.app_dir = fs::current_path();
    const auto res = installed_resource_dir(inputs.app_dir, inputs.platform);
    inputs.installed = res.has_value();
    inputs.res_dir = res.value_or(inputs.app_dir);
    inputs.home = storage::home_dir();
    inputs.env = [](const char* name) {
        return env_text(name);
    };
    return inputs;
}

} // namespace qv::launcher
