#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "storage/index/counter_layout.h"
#include "storage/index/counter_recount.h"
#include "storage/index/index_names.h"
#include "storage/sqlite/connection.h"

// Keeping the folder counters right around a change without scanning the whole database: deltas an
// operation applies inside its own transaction, exact recounts of chosen folders (inside the caller's
// transaction, or after it committed), and the write retry on a busy database. The triggers move the
// direct counters; this moves the subtree ones. Activeness and sizes follow the triggers' rules
// (CounterLayout), and every recount goes through the one walk of counter_recount.h.
namespace qv::storage::index {

inline constexpr std::int64_t kDefaultCounterRepairBatchSize = 5000;
inline constexpr std::int64_t kMinCounterRepairBatchSize = 500;
inline constexpr int kDefaultWriteRetryAttempts = 8;
inline constexpr std::size_t kAncestorChainLimit = kMaxFolderDepth + 1; // the folder and every level above
inline constexpr std::size_t kCounterIdsPerQuery = 450;
inline constexpr std::size_t kSubtreeStatsIdsPerQuery = 900;

/// QUIVERLY_SQLITE_COUNTER_REPAIR_BATCH_SIZE (default 5000, at least 500), read once.
[[nodiscard]] std::int64_t counter_repair_batch_size();
/// QUIVERLY_SQLITE_WRITE_RETRY_ATTEMPTS (default 8, at least 1), read once.
[[nodiscard]] int sqlite_write_retry_attempts();
/// QUIVERLY_FILE_MANAGER_VERIFY_COUNTERS_AFTER_DELETE ("1", "on", "yes", "true"), read once.
[[nodiscard]] bool verify_counters_after_delete();
// The same rules for a given text (nullopt: unset).
[[nodiscard]] std::int64_t counter_repair_batch_size_from(const std::optional<std::string>& text);
[[nodiscard]] int write_retry_attempts_from(const std::optional<std::string>& text);
[[nodiscard]] bool verify_switch_from(const std::optional<std::string>& text);

/// The waits between `attempts` runs of a busy write: 0.25 s, then 1.7 times the previous, at most 5 s.
[[nodiscard]] std::vector<std::chrono::milliseconds> write_retry_delays(int attempts);
/// Runs `body` as one whole, repeatable write transaction, again on a busy database after the waits
/// above, logging "<label>: SQLite busy/locked, retry n/N tra x.xxs"; any other error ends it.
[[nodiscard]] Result<void> sqlite_write_retry(sqlite::Database& db,
                                              std::string_view label,
                                              const std::function<void(sqlite::Database&)>& body,
                                              int attempts);
[[nodiscard]] Result<void> sqlite_write_retry(sqlite::Database& db,
                                              std::string_view label,
                                              const std::function<void(sqlite::Database&)>& body);

// ---- deltas, on the caller's connection inside its transaction (throw SQLite::Exception) ----
// Each updates only the columns that exist and never goes below 0.

void bump_direct_files(sqlite::Database& db,
                       const CounterLayout& layout,
                       const FolderId& folder,
                       std::int64_t delta_count,
                       std::int64_t delta_bytes);
void bump_child_folders(sqlite::Database& db,
                        const CounterLayout& layout,
                        const FolderId& parent,
                        std::int64_t delta_child);
/// The folder and each folder above it reached through active folders.
void bump_subtree_files(sqlite::Database& db,
                        const CounterLayout& layout,
                        const FolderId& folder,
                        std::int64_t delta_count,
                        std::int64_t delta_bytes);
/// Called on the parent of the folders added or removed, with their number.
void bump_subtree_folders(sqlite::Database& db,
                          const CounterLayout& layout,
                          const FolderId& folder,
                          std::int64_t delta_folders);

// ---- tree helpers (read only; throw SQLite::Exception) ----

/// The folder, its parent, the parent's parent ... up to the top (the root included); at most
/// kAncestorChainLimit, a
/// folder met before or without a row ends it; an empty id gives nothing.
[[nodiscard]] std::vector<FolderId>
get_ancestors(sqlite::Database& db, const CounterLayout& layout, const FolderId& folder);
/// The union of the chains (an empty id counts as the root).
[[nodiscard]] std::set<FolderId> folder_ids_with_ancestors(sqlite::Database& db,
                                                           const CounterLayout& layout,
                                                           const std::vector<FolderId>& folders);
/// The roots and their descendants, each once (a parent cycle ends); with `active_only` an inactive root is
/// left out with its subtree and descendants are followed through active folders only.
[[nodiscard]] std::set<FolderId> collect_subtree_ids_in_conn(sqlite::Database& db,
                                                             const CounterLayout& layout,
                                                             const std::vector<FolderId>& roots,
                                                             bool active_only = true);
/// The active files of the folder and of its active descendants (reached through active folders), and
/// their summed sizes.
[[nodiscard]] DirectTotals
compute_subtree_stats(sqlite::Database& db, const CounterLayout& layout, const FolderId& folder);
/// True when the counters look never filled; false without subtree columns, active files, or on an error.
[[nodiscard]] bool counters_need_backfill(sqlite::Database& db);

// ---- exact recounts ----

struct FolderUpdate
{
    FolderId id;
    FolderCounters counters;
};

/// The counter columns present (in their fixed order) and the exact values of the requested folders that
/// exist and are active, deepest first. Requested folders are computed from their rows and from the fresh
/// values of requested descendants; other active children add their stored values.
struct CounterPlan
{
    std::vector<std::string_view> assignments;
    std::vector<FolderUpdate> updates;
};

[[nodiscard]] CounterPlan counter_update_plan_in_conn(sqlite::Database& db,
                                                      const CounterLayout& layout,
                                                      const std::vector<FolderId>& folders);
/// One update per folder; nothing without assignments. Throws.
void apply_counter_update_plan_in_conn(sqlite::Database& db,
                                       const CounterLayout& layout,
                                       const CounterPlan& plan);
/// Plan and apply on the caller's connection and transaction, no batching, no retry. Throw.
void recompute_counters_for_folders_in_conn(sqlite::Database& db, const std::vector<FolderId>& folders);
/// The same over the folders' active subtrees and their ancestors.
void repair_counters_around_in_conn(sqlite::Database& db, const std::vector<FolderId>& folders);

/// Exact recount of the folders and their ancestors: the order is read outside the write lock, then each
/// batch of counter_repair_batch_size() folders is recomputed and written inside its own write
/// transaction (deepest first, so a batch reads the committed values of the batches below it). True on
/// success and when there is nothing to do; false after a failure (logged).
[[nodiscard]] bool repair_counter_paths(const std::filesystem::path& db_path,
                                        const std::vector<FolderId>& folders);
/// The same over the folders' whole active subtrees and their ancestors.
[[nodiscard]] bool repair_counters_around(const std::filesystem::path& db_path,
                                          const std::vector<FolderId>& folders);

// ---- checking ----

/// One stored counter that differs from a whole recount.
struct CounterMismatch
{
    std::string folder_id;
    std::string_view column;
    std::int64_t stored = 0;
    std::int64_t recount = 0;
};

/// Compares the stored counters with a whole recount made in memory (nothing is written): all six of
/// every active folder, and the direct ones of every folder (a trashed folder's subtree values are no
/// one's). Throws SQLite::Exception.
[[nodiscard]] std::vector<CounterMismatch> counter_mismatches(sqlite::Database& db);

/// The whole-database repair with orphan files moved to the root; true when a recount ran.
[[nodiscard]] bool repair_folder_counters(const std::filesystem::path& db_path, bool force = true);

} // namespace qv::storage::index
