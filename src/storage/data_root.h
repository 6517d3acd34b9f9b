#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The one home of the data root: the rules that choose it (each where a caller's contract gives it) and the
// pieces they share: the per-user folder, `~` expansion, the explicit choice through the environment.
namespace qv::storage {

enum class Platform
{
    linux_like, // Linux and every other Unix but macOS
    windows,
    macos,
};

[[nodiscard]] Platform current_platform();

/// The user's home folder: $HOME (or %USERPROFILE% on Windows), else the password database entry.
[[nodiscard]] std::filesystem::path home_dir();

/// `~` or `~/...` at the start of the text is replaced by the home folder (`home`, else home_dir());
/// anything else is kept.
[[nodiscard]] std::filesystem::path expand_user(std::string_view text);
[[nodiscard]] std::filesystem::path expand_user(std::string_view text, const std::filesystem::path& home);

/// The absolute, lexically normal form of a path (the file system is not consulted).
[[nodiscard]] std::filesystem::path absolute_path(const std::filesystem::path& path);
/// absolute_path with symbolic links resolved as far as the path exists.
[[nodiscard]] std::filesystem::path resolved_path(const std::filesystem::path& path);

/// A stored media path as an outside decoder may open it: trimmed, `~` expanded and absolute, and only
/// when it names a regular file (never a FIFO, a device or a folder); none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> local_media_file(std::string_view source);

/// From `start` upwards, the first folder holding both `backend` and `plugin`; `start` when none does.
[[nodiscard]] std::filesystem::path find_project_root(const std::filesystem::path& start);

/// The folder of the running executable (empty when it cannot be read).
[[nodiscard]] std::filesystem::path executable_dir();

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// Everything the rules look at, so that each platform's rule can be checked anywhere.
struct DataRootInputs
{
    bool installed_build = false;
    std::filesystem::path code_dir; // where a development run starts looking for the project root
    Platform platform = current_platform();
    std::filesystem::path res_dir; // the resource folder: the launcher's development-run data root
    EnvLookup env;                 // empty: the process environment
    std::filesystem::path home;    // empty: home_dir()
};

/// The per-user data directory: %APPDATA%\Quiverly, ~/Library/Application Support/Quiverly or
/// $XDG_DATA_HOME/quiverly (else ~/.local/share/quiverly).
[[nodiscard]] std::filesystem::path user_data_dir(const DataRootInputs& inputs);
[[nodiscard]] std::filesystem::path user_data_dir(Platform platform);

/// The data root named by the environment: QUIVERLY_DATA_DIR when it is not empty, else QUIVERLY_ROOT;
/// trimmed, `~` expanded, absolute. None when the chosen text is blank (a blank QUIVERLY_DATA_DIR still
/// wins the choice, so QUIVERLY_ROOT is then not consulted).
[[nodiscard]] std::optional<std::filesystem::path> named_data_root(const DataRootInputs& inputs);

/// The launcher's choice, made once per run and exported to every later module: QUIVERLY_DATA_DIR (links
/// resolved); else the per-user directory in the installed build on Linux and Windows, or in a development
/// run there once it holds data (the instance lock, an index or media database, the legacy settings file);
/// else the resource directory.
[[nodiscard]] std::filesystem::path launcher_data_root(const DataRootInputs& inputs);

/// The settings store's rule: named_data_root; the per-user directory in an installed build, when
/// QUIVERLY_RES_DIR is set, or when it already holds an index database; else the project root.
[[nodiscard]] std::filesystem::path resolve_data_root(const DataRootInputs& inputs);

/// The rule without a development run (import-time settings constants, the command-line tool):
/// named_data_root (links resolved), else the per-user directory (links resolved).
[[nodiscard]] std::filesystem::path runtime_data_root(const DataRootInputs& inputs);

/// The file in a data root that its running instance holds locked, holding that instance's PID.
inline constexpr const char* kInstanceLockFileName = "quiverly.instance.lock";

/// The PID in an instance lock file: its ASCII text trimmed; 0 when not all digits or unreadable.
[[nodiscard]] long read_lock_pid(const std::filesystem::path& file);

/// The launcher calls this before anything resolves the data root.
void set_installed_build(bool installed);
[[nodiscard]] bool installed_build();

/// The process's data root, resolved once on first use by resolve_data_root (thread-safe) and then kept.
/// Under the launcher it is the exported choice.
[[nodiscard]] const std::filesystem::path& data_root();

} // namespace qv::storage
