/*
 * Works out the folders of a run from facts about the process. current_directory_inputs gathers
 * those facts and counts the build as installed when installed_resource_dir finds its folder;
 * resolve_directories then turns them into paths, taking the environment and home from its
 * argument instead of reading them itself.
 */
#include "launcher/directories.h"

#include <system_error>

#include "base/env.h"

namespace qv::launcher {

namespace fs = std::filesystem;

LauncherDirs resolve_directories(const DirectoryInputs& inputs)
{
    LauncherDirs dirs;
    dirs.installed = inputs.installed;
    dirs.app_dir = storage::resolved_path(inputs.app_dir);
    // A development run has no separate resource folder, so inputs.res_dir is ignored and app_dir
    // serves for both.
    dirs.res_dir = inputs.installed ? storage::resolved_path(inputs.res_dir) : dirs.app_dir;
    storage::DataRootInputs rule;
    rule.installed_build = inputs.installed;
    rule.platform = inputs.platform;
    rule.res_dir = dirs.res_dir;
    rule.env = inputs.env;
    rule.home = inputs.home;
    dirs.root_dir = storage::launcher_data_root(rule);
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
    // With the error code overload an absent or unreadable folder gives false, so the build then
    // counts as not installed.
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
