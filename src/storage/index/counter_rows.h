#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "storage/index/counter_layout.h"
#include "storage/index/counter_recount.h"
#include "storage/sqlite/connection.h"

// Reading the rows the counters come from and writing the counters back. Reads throw SQLite::Exception.
namespace qv::storage::index {

/// Every folder with a non-empty id: id, parent ("" for null), activeness by the layout's rule.
[[nodiscard]] std::vector<FolderNode> read_folder_nodes(sqlite::Database& db, const CounterLayout& layout);

/// Active files with a folder, grouped by folder value: count and summed whole sizes.
[[nodiscard]] std::unordered_map<std::string, DirectTotals> read_direct_totals(sqlite::Database& db,
                                                                               const CounterLayout& layout);

/// The same for a few folders only, one indexed query per folder.
[[nodiscard]] std::unordered_map<std::string, DirectTotals> read_direct_totals_for(
    sqlite::Database& db, const CounterLayout& layout, const std::vector<std::string>& folder_ids);

/// Which counter columns a write sets.
struct CounterColumns
{
    bool direct = true;          // files_active_count, files_active_bytes
    bool children = true;        // child_folders_active_count
    bool subtree_files = true;   // subtree_files_active_count, subtree_files_active_bytes
    bool subtree_folders = true; // subtree_folders_active_count
};

struct CounterWrite
{
    std::string_view folder_id;
    const FolderCounters* counters;
    CounterColumns columns;
};

/// Writes the counters (only columns that exist) in one write scope labelled `label`.
[[nodiscard]] Result<void> write_folder_counters(sqlite::Database& db,
                                                 const CounterLayout& layout,
                                                 std::string_view label,
                                                 const std::vector<CounterWrite>& writes);

} // namespace qv::storage::index
