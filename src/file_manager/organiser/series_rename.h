#pragma once

#include <string_view>

#include "base/clock.h"
#include "file_manager/folder_ops.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"

namespace qv::file_manager {
struct MergeStats;
}

// Episode files that change series when their folder joins another series folder: the name's series
// prefix is replaced by the target series name ("Show - S01E02.mkv" -> "Show (2010) - S01E02.mkv"), the
// caption's file-name line following. Inside the caller's transaction; throw SQLite::Exception.
namespace qv::file_manager::organiser {

/// Renames one active file (plain ids) when series_merge_file_rename_plan has a plan for it. The new name
/// is made free among the active files of `parent_id` other than this one (" (2)" before the extension).
/// Counts `renamed_files` and, for a numbered name, `renamed_name_collisions` in `stats` when given.
/// True when it renamed.
bool rename_series_file_prefix_in_parent(storage::sqlite::Database& db,
                                         const ColumnSet& files_columns,
                                         const storage::index::IdentifierKeys& keys,
                                         std::string_view parent_id,
                                         std::string_view channel_id,
                                         std::string_view message_id,
                                         std::string_view file_name,
                                         std::string_view caption,
                                         std::string_view ext,
                                         std::string_view source_series_name,
                                         std::string_view target_series_name,
                                         MergeStats* stats,
                                         const Clock& clock);

/// The same for every active file of the folder and of its active subfolders, depth first, each file with
/// its own folder as the parent. Returns the files renamed.
std::int64_t rename_series_file_prefixes_in_subtree_in_conn(storage::sqlite::Database& db,
                                                            const storage::index::IdentifierKeys& keys,
                                                            std::string_view folder_id,
                                                            std::string_view source_series_name,
                                                            std::string_view target_series_name,
                                                            MergeStats* stats,
                                                            const Clock& clock);

} // namespace qv::file_manager::organiser
