#pragma once

#include <string_view>

#include "base/ids.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "storage/sqlite/connection.h"

// The counter layout of database.db: counter columns, listing indexes, the direct counter triggers, the
// layout signature in app_state, and the exact recounts of all counters.
namespace qv::storage::index {

/// Idempotent; cheap when nothing changed (the triggers are re-created in one write transaction, the indexes
/// found present). Recounts every counter when a column was added or the stored signature differs. A database
/// without files/folders, or without the id/parent/folder columns, is left untouched.
[[nodiscard]] Result<void> apply_performance_migrations(sqlite::Database& db);

/// True when the counter columns, the six counter triggers or the current layout signature are missing:
/// the migration has to run (again) before the schema counts as current.
[[nodiscard]] bool counters_layout_behind(sqlite::Database& db);

/// Exact recount of all six counters of every folder, from the rows: one grouped read of each table, then
/// one prepared update per folder inside a single write scope. `stop` is checked between the steps (canceled,
/// nothing written); `progress` hears of each step.
[[nodiscard]] Result<void> rebuild_all_counters(sqlite::Database& db);
[[nodiscard]] Result<void>
rebuild_all_counters(sqlite::Database& db, const StopToken& stop, Progress& progress);

/// Exact recount of the direct counters of the folder's subtree and of the subtree counters of that subtree
/// and of the folder's ancestors. An empty id does nothing.
[[nodiscard]] Result<void> rebuild_counters_for_subtree(sqlite::Database& db, const FolderId& root_folder);

} // namespace qv::storage::index
