#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "storage/sqlite/connection.h"

namespace qv::file_manager {

/// insert_folder_row with more text columns of the new row, written where the table has them, in the same
/// insert (a scan folder's `path` and `type`): set by a later update they would read as a folder renamed
/// or moved, to be re-captioned.
void insert_folder_row_with(storage::sqlite::Database& db,
                            std::string_view folder_id,
                            std::string_view name,
                            std::string_view parent_id,
                            const Clock& clock,
                            const std::vector<std::pair<std::string, std::string>>& extra);

} // namespace qv::file_manager
