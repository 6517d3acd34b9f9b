/*
 * Fills the launcher's Drive self-test hooks with lambdas that call the Drive backup code and the
 * settings page's import check directly.
 */
#include "app/drive_selftest_hooks.h"

#include "backup/gdrive/drive_backup.h"
#include "pages/settings/backup/drive_workers.h"

namespace qv::app {

launcher::DriveSelftestHooks drive_selftest_hooks()
{
    launcher::DriveSelftestHooks hooks;
    // The transport is built in, so there is nothing to load and this step succeeds
    // unconditionally.
    hooks.load_backend = [] {
        return Result<void>();
    };
    hooks.capture_auth_url = [](const std::filesystem::path& credentials) -> Result<std::string> {
        std::string url;
        try {
            const auto flow = backup::gdrive::load_flow(credentials, backup::gdrive::SCOPES());
            // Only the URL is wanted: the wait of 0.01 s fails at once, which is expected.
            (void)backup::gdrive::DriveBackupManager::run_local_server_with_callback(
                flow, 0, [&](const std::string& u) { url = u; }, 0.01);
        } catch (const std::exception& e) {
            // An exception thrown after the callback delivered the URL still counts as success;
            // only an empty URL turns it into an error.
            if (url.empty())
                return Error(ErrorCode::unavailable, e.what());
        }
        return url;
    };
    hooks.settings_drive_import_error = [] {
        return Result<std::string>(pages::settings::drive_import_error());
    };
    return hooks;
}

} // namespace qv::app
