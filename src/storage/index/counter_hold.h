#pragma once

#include <cstdint>
#include <string_view>

#include "storage/index/counter_layout.h"
#include "storage/sqlite/connection.h"

// The update trigger of `files` keeps the folders' direct counters by one folders write per changed row. A
// bulk status change (a folder tree's trash) holds it and settles each touched folder in one write of its
// own: the trigger skips every row while `qv_counter_hold` has a row, and the hold lives only inside the
// caller's write transaction, so no other connection ever sees it.
namespace qv::storage::index {

inline constexpr std::string_view kCounterHoldTable = "qv_counter_hold";

/// True when this database's update trigger honours the hold (a file not yet upgraded counts per row).
[[nodiscard]] bool counter_hold_supported(sqlite::Database& db);

/// Inside the caller's write transaction: sets status 'deleted' on the files with status 'active' whose
/// parent is an id of the temporary table `folder_table` (column `id`), their folders' direct counters
/// lowered exactly as the trigger would have, by one statement per table. The number of files changed.
/// Throws SQLite::Exception.
std::int64_t
trash_active_files_in(sqlite::Database& db, const CounterLayout& layout, std::string_view folder_table);

} // namespace qv::storage::index
