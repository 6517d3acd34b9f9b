#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite/connection.h"

// Names of active folders among their siblings. A parent may hold several active folders of one name (older
// indexes, concurrent writers); every lookup by name takes the oldest of them (lowest rowid), so repeated
// lookups agree, and nothing merges namesakes unasked.
namespace qv::storage::index {

/// The oldest active folder named exactly `name` (binary comparison) directly below `parent` (empty: the
/// root, which also holds the folders whose parent is empty). Throws SQLite::Exception.
[[nodiscard]] std::optional<std::string>
find_active_folder_by_name(sqlite::Database& db, std::string_view parent, std::string_view name);

/// `name` when no active folder below `parent` other than `except_id` has it, else "name (n)" with the
/// smallest free n from 2. Throws SQLite::Exception.
[[nodiscard]] std::string next_available_folder_name(sqlite::Database& db,
                                                     std::string_view parent,
                                                     std::string_view name,
                                                     std::string_view except_id = {});

} // namespace qv::storage::index
