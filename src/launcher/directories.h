#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "storage/data_root.h"

namespace qv::launcher {

using storage::Platform;

/// The three folders of a run, absolute and resolved once at start.
struct LauncherDirs
{
    std::filesystem::path app_dir;
    std::filesystem::path res_dir;
    std::filesystem::path root_dir;
    bool installed = false;
};

/// Everything the directory rule looks at, so that every platform's rule can be checked anywhere.
struct DirectoryInputs
{
    Platform platform = storage::current_platform();
    bool installed = false;
    std::filesystem::path app_dir;
    std::filesystem::path res_dir;
    std::filesystem::path home;
    std::function<std::optional<std::string>(const char*)> env; // QUIVERLY_DATA_DIR, APPDATA, XDG_DATA_HOME
};

/// The run's folders; the data root by storage::launcher_data_root.
[[nodiscard]] LauncherDirs resolve_directories(const DirectoryInputs& inputs);

/// The installed resource folder beside the executable, when this is an installed build:
/// `<exe>/../share/quiverly` (Unix prefix), `<exe>/../Resources` (macOS bundle), `<exe>/resources` (Windows).
[[nodiscard]] std::optional<std::filesystem::path>
installed_resource_dir(const std::filesystem::path& exe_dir, Platform platform);

/// The inputs of this process: its executable, the real environment and home folder.
[[nodiscard]] DirectoryInputs current_directory_inputs();

} // namespace qv::launcher
