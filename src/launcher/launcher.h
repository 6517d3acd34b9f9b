#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "launcher/drive_selftest.h"
#include "launcher/start_main.h"

class QCoreApplication;

namespace qv::launcher {

inline constexpr const char* kElevatedRetrySwitch = "--quiverly-elevated-retry";
inline constexpr const char* kSkipDbGuardSwitch = "--quiverly-skip-db-guard";

/// The arguments without the launcher's own two switches; everything else in order.
[[nodiscard]] std::vector<std::string> strip_launcher_switches(const std::vector<std::string>& args);

/// What the executable gives the launcher: how to make the Qt application (it must not quit when the last
/// window closes) and the application entry to run in it.
struct LauncherEntry
{
    std::function<std::unique_ptr<QCoreApplication>(int& argc, char** argv)> create_application;
    ApplicationEntry entry;
    /// Ends a restore left unfinished in the data root, once the instance lock is held and before the
    /// database guard; returns the text the start then shows (empty: nothing to say).
    std::function<std::string(const std::filesystem::path& root)> recover_restore;
    /// Applies a pending account switch right after that, before anything opens a database; returns the
    /// boot log's line (empty: nothing was pending). An error stops the start: the databases of a switch
    /// left half moved must not be opened, nor made again beside their own logs.
    std::function<Result<std::string>(const std::filesystem::path& root)> recover_account_switch;
    /// The Drive backend's pieces for QUIVERLY_SELFTEST_DRIVE; unset: default_drive_selftest_hooks().
    std::function<DriveSelftestHooks()> drive_selftest_hooks;
};

/// The whole start-up sequence; returns the process exit code (an installed build terminates here).
[[nodiscard]] int run_launcher(int argc, char** argv, const LauncherEntry& entry);

} // namespace qv::launcher
