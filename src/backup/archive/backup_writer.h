#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/inventory.h"
#include "base/stop_token.h"

namespace qv {
class Clock;
} // namespace qv

// One backup run: discovery, snapshots of the live databases, the archive written under a temporary name
// (and encrypted as it is written) and renamed when whole.
namespace qv::backup {

inline constexpr const char* kPlainNotice =
    "Backup creato senza credenziali e sessioni: attiva la cifratura per includerle.";

struct DiscoveryArgs
{
    std::filesystem::path data_root;
    std::optional<std::filesystem::path> app_root;
    nlohmann::json config;
    std::vector<std::string> selected_categories;
};

struct BackupRequest
{
    /// `<backup folder>/quiverly-backup-<stamp>.zip`; a taken name gets "-2", "-3" ... before ".zip".
    std::filesystem::path target;
    std::vector<BackupItem> items; // used when there are no discovery arguments
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    bool encrypt = false;
    std::string key;
    std::optional<DiscoveryArgs> discovery;
    /// The settings document for config_snapshot.json; empty: the process's get_config().
    std::function<nlohmann::json()> read_config;
    const Clock* clock = nullptr; // empty: the system clock
    int snapshot_step_pages = 1024;
};

/// done items, total items, label, smoothed speed (bytes/s).
using BackupProgressFn = std::function<void(int, int, const std::string&, double)>;

struct BackupOutcome
{
    std::string status;            // "ok" or "err"
    std::filesystem::path archive; // the zip name (for an encrypted one, without ".enc")
    std::string extra;             // the ".enc" path, or the error text
    std::filesystem::path written; // the file this run left (empty after a failure)
    std::string notice;            // kPlainNotice after a plain backup
    std::int64_t items = 0;
    std::int64_t bytes = 0;
    std::vector<std::string> excluded_categories;
};

/// The overall and the stall limit of one database snapshot, from the environment
/// (QUIVERLY_BACKUP_SQLITE_TIMEOUT, at least 300 s; QUIVERLY_BACKUP_SQLITE_STALL_TIMEOUT, at least 60 s).
struct SnapshotLimits
{
    std::chrono::seconds overall{1800};
    std::chrono::seconds stall{180};
    [[nodiscard]] static SnapshotLimits from_environment();
    /// The overall limit for a source of `bytes`: max(overall, min(3600, bytes / 8 MiB)).
    [[nodiscard]] std::chrono::seconds overall_for(std::uint64_t bytes) const;
};

[[nodiscard]] BackupOutcome
write_backup(const BackupRequest& request, const StopToken& stop, const BackupProgressFn& progress);

/// "12.3 MB": one decimal, steps of 1024.
[[nodiscard]] std::string format_size(double bytes);

/// Removes quiverly-backup-snap-* folders and quiverly-backup-*.partial files in `folder` older than 12 h.
void remove_stale_artefacts(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

} // namespace qv::backup
