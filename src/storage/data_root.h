#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::storage {

enum class Platform
{
    linux_like, // Linux and every other Unix but macOS
    windows,
    macos,
};

[[nodiscard]] Platform current_platform();

/// `~` or `~/...` at the start of the text is replaced by the home folder; anything else is kept.
[[nodiscard]] std::filesystem::path expand_user(std::string_view text);

/// The absolute, lexically normal form of a path (the file system is not consulted).
[[nodiscard]] std::filesystem::path absolute_path(const std::filesystem::path& path);

/// The user's home folder: $HOME (or %USERPROFILE% on Windows), else the password database entry.
[[nodiscard]] std::filesystem::path home_dir();

/// The per-user data directory: %APPDATA%\Quiverly, ~/Library/Application Support/Quiverly or
/// $XDG_DATA_HOME/quiverly (else ~/.local/share/quiverly).
[[nodiscard]] std::filesystem::path user_data_dir(Platform platform);

/// From `start` upwards, the first folder holding both `backend` and `plugin`; `start` when none does.
[[nodiscard]] std::filesystem::path find_project_root(const std::filesystem::path& start);

/// The folder of the running executable (empty when it cannot be read).
[[nodiscard]] std::filesystem::path executable_dir();

struct DataRootInputs
{
    bool installed_build = false;
    std::filesystem::path code_dir; // where a development run starts looking for the project root
    Platform platform = current_platform();
};

/// The data root as the settings store resolves it, from the environment as it is now:
/// QUIVERLY_DATA_DIR (else QUIVERLY_ROOT); the per-user directory in an installed build, when
/// QUIVERLY_RES_DIR is set, or when it already holds an index database; else the project root.
[[nodiscard]] std::filesystem::path resolve_data_root(const DataRootInputs& inputs);

/// The launcher calls this before anything resolves the data root.
void set_installed_build(bool installed);
[[nodiscard]] bool installed_build();

/// The process's data root, resolved once on first use (thread-safe) and then kept.
[[nodiscard]] const std::filesystem::path& data_root();

} // namespace qv::storage
