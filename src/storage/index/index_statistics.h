#pragma once

#include <set>
#include <string>
#include <vector>

#include "storage/sqlite/connection.h"

// Planner statistics for indexes a schema step adds. SQLite weighs an index without a sqlite_stat1 row by
// fixed guesses; beside indexes of the same table that have measured rows (an earlier ANALYZE) the new one
// is then judged on other terms than its neighbours. A table without any statistics keeps none: there every
// index is judged by the same guesses.
namespace qv::storage::index {

/// Rows ANALYZE reads of each index at most (PRAGMA analysis_limit), so the step stays short on a very
/// large index: a whole index of a million rows takes about 0.2 s, less than its creation, while a prefix
/// of it misjudges the rows per folder (a fifth of the index read five times the true average on the
/// benchmark's index, whose first folders are its largest).
inline constexpr int kAddedIndexAnalysisRows = 2000000;

/// The names of the database's indexes (sqlite_master). Throws SQLite::Exception.
[[nodiscard]] std::set<std::string> index_names(sqlite::Database& db);

/// ANALYZEs each index not in `before` whose table has sqlite_stat1 rows, at most kAddedIndexAnalysisRows
/// rows each, in one write transaction of its own (the caller holds none). Never throws: a failure is
/// logged and leaves the statistics as they were. The indexes analysed.
std::vector<std::string> analyze_added_indexes(sqlite::Database& db, const std::set<std::string>& before);

} // namespace qv::storage::index
