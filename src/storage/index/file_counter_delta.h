#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/index/counter_layout.h"
#include "storage/sqlite/connection.h"

// The subtree half of the counters for single-row writes: the triggers move the direct counters, these
// move subtree_files_active_count/bytes of the folder holding the row and of all its ancestors.
namespace qv::storage::index {

/// What of one files row the subtree counters depend on.
struct FileCountState
{
    bool active = false;
    std::string folder; // "" when none
    std::int64_t bytes = 0;

    bool operator==(const FileCountState&) const = default;
};

/// The row's state; nullopt when no row has this rowid. Throws SQLite::Exception.
[[nodiscard]] std::optional<FileCountState>
read_file_count_state(sqlite::Database& db, const CounterLayout& layout, std::int64_t rowid);

/// Moves the subtree file counters for one row changing from `before` to `after` (nullopt: no row).
/// A layout without subtree columns is left alone. Throws SQLite::Exception; call inside the write.
void apply_file_count_change(sqlite::Database& db,
                             const CounterLayout& layout,
                             const std::optional<FileCountState>& before,
                             const std::optional<FileCountState>& after);

} // namespace qv::storage::index
