#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// Checks the folder counters of database.db against the rows and rebuilds them when wrong: the whole
// database, or one folder's subtree. Opens its own connections, retries a busy database, never throws.
namespace qv::storage::index {

inline constexpr int kCounterRepairBusyTimeoutMs = 60000;
inline constexpr int kBusyRetryAttempts = 5;
inline constexpr std::chrono::milliseconds kBusyRetryBaseDelay{350};
inline constexpr std::chrono::milliseconds kBusyRetryMaxDelay{6000};

/// The wait after failed attempt `attempt` (0-based): 0.35 s * 2^attempt, at most 6 s (0.35, 0.7, 1.4, 2.8).
[[nodiscard]] std::chrono::milliseconds busy_retry_delay(int attempt);

using Sleeper = std::function<void(std::chrono::milliseconds)>;

/// Runs `action` up to kBusyRetryAttempts times while it fails with a busy Error (sqlite::classify), sleeping
/// through `sleep` (real sleep when empty) and logging each retry. Any other error, or the last busy one, is
/// returned.
[[nodiscard]] Result<bool> run_with_busy_retry(std::string_view label,
                                               const std::function<Result<bool>()>& action,
                                               const Sleeper& sleep = {});

/// Whole-database recount on the caller's connection: migration first (best effort), orphan files moved to
/// `fix_orphans_root_id` when given, then every counter from the rows in one write scope.
[[nodiscard]] Result<void> rebuild_all_counters(sqlite::Database& db,
                                                const std::optional<std::string>& fix_orphans_root_id);

/// True when a whole-database recount ran (forced, or the quick test found the counters wrong).
[[nodiscard]] bool
repair_whole_db_if_needed(const std::filesystem::path& db_path,
                          bool force = false,
                          const std::optional<std::string>& fix_orphans_root_id = std::nullopt,
                          const Sleeper& sleep = {});

/// True when the folder's subtree was recounted (forced, or its stored subtree totals were wrong).
[[nodiscard]] bool repair_if_needed(const std::filesystem::path& db_path,
                                    std::string_view root_folder_id,
                                    bool force = false,
                                    const Sleeper& sleep = {});

} // namespace qv::storage::index
