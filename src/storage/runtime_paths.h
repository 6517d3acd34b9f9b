#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace qv::storage {

/// Files that ship with the program but are written at run time; each lives in the data root.
/// The first is the legacy settings file (settings::kLegacySettingsExtension).
inline constexpr std::array<std::string_view, 6> MUTABLE_REL_PATHS = {
    "backend/config.conf",
    "plugin/upload/config.conf",
    "plugin/server/config.conf",
    "plugin/bot/config.json",
    "plugin/bot/commands.json",
    "plugin/bot/languages.json",
};

enum class PathIntent
{
    read,
    write,
    directory,
};

/// The two folders the rule moves paths between.
struct RuntimePathRule
{
    std::filesystem::path root_dir; // data root: every write lands here
    std::filesystem::path res_dir;  // resources: read-only in the installed build
};

/// True when `rel` (generic form, relative) is one of MUTABLE_REL_PATHS.
[[nodiscard]] bool is_mutable_rel_path(const std::filesystem::path& rel);

/// Makes sure the data-root copy of a mutable file exists: copied from the resources with its times,
/// or created empty when the resources have none. Never overwrites an existing copy.
[[nodiscard]] Result<std::filesystem::path> mirror_mutable_file(const RuntimePathRule& rule,
                                                                const std::filesystem::path& rel);

/// The redirection rule: writes land in the data root, reads prefer it and fall back to the resources,
/// mutable files are served from their data-root copies. Never fails: on any problem `path` comes back
/// unchanged.
[[nodiscard]] std::filesystem::path
redirect_path(const RuntimePathRule& rule, const std::filesystem::path& path, PathIntent intent);

/// Installs the rule for the whole process (installed build only, once, before other threads start).
void install_runtime_paths(const RuntimePathRule& rule);
[[nodiscard]] bool runtime_paths_installed();

/// The one file-access entry for data-root paths: the installed rule, or `path` unchanged when none is
/// installed.
[[nodiscard]] std::filesystem::path resolve_data_path(const std::filesystem::path& path,
                                                      PathIntent intent = PathIntent::read);

/// An SQLite database name: a `file:` URI passes unchanged, anything else with write intent.
[[nodiscard]] std::string resolve_sqlite_path(std::string_view name);

namespace testing {
/// Removes the installed rule (tests only).
void uninstall_runtime_paths();
} // namespace testing

} // namespace qv::storage
