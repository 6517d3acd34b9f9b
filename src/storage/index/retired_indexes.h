#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/connection.h"

// Indexes of `files` that older builds made and the index no longer keeps. Some repeat another (the same
// columns in the same order, or the leading columns of a longer or unique one). The others carry `status`
// in their key, which a trash or a restore rewrites for every row it moves: each such index cost a b-tree
// delete and insert per row. Their places are taken by the same keys without `status` (a listing reads
// each row it shows anyway; one keeps `status` last so a folder's recount reads the index alone) and by one
// partial index of the trashed rows. No listing, search, trash or counter plan loses its index
// (EXPLAIN QUERY PLAN, tests/unit/file_manager/index_plans_test.cpp).
namespace qv::storage::index {

/// The trashed rows alone, by folder: the trash's counts, lists, restores and emptying find them here; a
/// trash adds one entry per row, a restore removes it, nothing else writes it.
inline constexpr std::string_view kTrashIndex = "idx_files_trash";
inline constexpr const char* kTrashIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_files_trash ON files(status, parent_id) WHERE status = 'deleted'";

struct RetiredIndex
{
    std::string_view name;
    std::string_view repeats;            // the index that serves in its place ("": the primary key)
    std::string_view repeats_definition; // how its owner creates that one
    std::string_view definition;         // as an older build created the retired one
};

[[nodiscard]] const std::vector<RetiredIndex>& retired_indexes();

/// The versioned upgrade's step: drops those present, creating first the one that serves in each one's place
/// where it is missing (a layout without its columns keeps the old index), inside the caller's transaction
/// or write scope; returns their names. Throws SQLite::Exception.
std::vector<std::string> drop_retired_indexes(sqlite::Database& db);

/// Creates them as an older build did (tests and benchmarks measure against that), skipping those whose
/// columns the table lacks.
void create_retired_indexes(sqlite::Database& db);

} // namespace qv::storage::index
