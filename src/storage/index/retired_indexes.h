#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/connection.h"

// Indexes of `files` that older builds made and the index no longer keeps, because each repeats another:
// the same columns in the same order, or the leading columns of a longer index (a unique one included),
// which serves every lookup and order the shorter one did. Each costs one more b-tree write for every
// change of its columns (a trash changes `status` on every row), and no listing, search or trash plan
// needs it (EXPLAIN QUERY PLAN, tests/unit/file_manager/index_plans_test.cpp).
namespace qv::storage::index {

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

/// Creates them as an older build did (tests and benchmarks measure against that). Throws.
void create_retired_indexes(sqlite::Database& db);

} // namespace qv::storage::index
