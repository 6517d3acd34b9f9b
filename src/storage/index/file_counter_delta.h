#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/index/counter_layout.h"
#include "storage/sqlite/connection.h"

// The subtree half of the counters for single-row writes: the triggers move the direct counters, these
// move the subtree counters of the folders above the row, so each stays equal to a recount from the rows.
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

/// What of one folders row its ancestors' subtree counters depend on.
struct FolderCountState
{
    bool active = false;
    std::string parent; // "" when none

    bool operator==(const FolderCountState&) const = default;
};

/// The folder's state; nullopt when there is no such folder. Throws SQLite::Exception.
[[nodiscard]] std::optional<FolderCountState>
read_folder_count_state(sqlite::Database& db, const CounterLayout& layout, std::string_view folder_id);

/// Moves the counters for one folder row changing from `before` to `after` (nullopt: no row): its whole
/// subtree (active files at any depth, active descendant folders, itself when active) leaves the old
/// parent's chain and joins the new one, the subtree counted from the rows. A folder that is new gets its
/// own six counters from the rows (files may already name it). Throws SQLite::Exception.
void apply_folder_count_change(sqlite::Database& db,
                               const CounterLayout& layout,
                               std::string_view folder_id,
                               const std::optional<FolderCountState>& before,
                               const std::optional<FolderCountState>& after);

} // namespace qv::storage::index
