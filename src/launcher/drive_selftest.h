#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "launcher/directories.h"

namespace qv::launcher {

/// What a Google OAuth client file is good for (usable, kind, message); never fails.
struct CredentialsInspection
{
    bool usable = false;
    std::string kind; // desktop, web-localhost, web, invalid
    std::string message;
};

[[nodiscard]] CredentialsInspection inspect_credentials(const std::filesystem::path& file);

/// The pieces of the Drive backup path the self-test loads; each an error when it is not built in.
struct DriveSelftestHooks
{
    std::function<Result<void>()> load_backend;
    /// The authorisation URL of a loopback OAuth flow for the credentials file.
    std::function<Result<std::string>(const std::filesystem::path& credentials)> capture_auth_url;
    /// The settings page's DRIVE_IMPORT_ERROR text (empty when the backend loaded).
    std::function<Result<std::string>()> settings_drive_import_error;
};

/// The hooks of this build: no Drive backend is built in yet, so loading it reports so.
[[nodiscard]] DriveSelftestHooks default_drive_selftest_hooks();

/// Runs the self-test and returns the line "QUIVERLY_DRIVE_SELFTEST=<json>" and the exit code (0 or 2).
struct DriveSelftestResult
{
    std::string line;
    int exit_code = 2;
};

[[nodiscard]] DriveSelftestResult run_drive_selftest(const LauncherDirs& dirs,
                                                     const DriveSelftestHooks& hooks);

} // namespace qv::launcher
