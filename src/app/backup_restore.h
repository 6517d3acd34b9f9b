#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qv::shell {
class BackupRestorePort;
} // namespace qv::shell

// The backups of this build: the local restore (Google Drive is not in it yet).
namespace qv::app {

/// `restart` replaces the process after a complete restore.
[[nodiscard]] std::shared_ptr<shell::BackupRestorePort> make_backup_restore(std::function<void()> restart);

/// Ends a restore journal left in the data root (the caller holds the instance lock): the text for the
/// start's boot message, empty when there is nothing to say.
[[nodiscard]] std::string recover_restore_at_start(const std::filesystem::path& root);

} // namespace qv::app
