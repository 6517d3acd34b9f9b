#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/sqlite/connection.h"

// Merging one folder's active content into another: same-named subfolders merge level by level, other
// subfolders move over whole, a file the target already holds as an identical copy (same name, same
// SHA-256, same part identity for parts) leaves the index, and the emptied source goes to the trash.
namespace qv::file_manager {

inline constexpr double kFolderMergeTimeoutSeconds = 120.0;

struct MergeStats
{
    std::int64_t hard_deleted_duplicate_files = 0;
    std::int64_t renamed_files = 0;
    std::int64_t renamed_name_collisions = 0;
};

/// Episode files named after `source_series_name` take `target_series_name` on the way in.
struct SeriesRenaming
{
    std::string source_series_name;
    std::string target_series_name;
};

/// Inside the caller's transaction: no counter, no path, no commit. A target inside the source is logged
/// and left alone. Every folder whose counters the caller must rebuild is added to `touched`. Throws.
void merge_folder_contents_in_conn(storage::sqlite::Database& db,
                                   const storage::index::IdentifierKeys& keys,
                                   std::string_view source_id,
                                   std::string_view target_id,
                                   MergeStats& stats,
                                   std::set<std::string>& touched,
                                   const std::optional<SeriesRenaming>& series_renaming = std::nullopt,
                                   const Clock& clock = system_clock());

struct MergeOptions
{
    bool repair = true;
    /// The target series name for the renaming; the target folder's name when empty.
    std::string target_name;
    bool rename_series_file_prefixes = false;
};

/// The whole operation in one write transaction: the checks (refusing a target inside the source, a
/// damaged chain or a result past the depth limit), the merge, the target's paths and an exact recount
/// around every touched folder. With `repair` and QUIVERLY_FORCE_GLOBAL_COUNTER_REPAIR_AFTER_MERGE
/// exactly "1", also the whole database's counters. Returns the target id.
[[nodiscard]] Result<FolderId> merge_folder_into(const IndexRef& index,
                                                 const FolderId& source,
                                                 const FolderId& target,
                                                 bool repair = true,
                                                 MergeStats* stats = nullptr);
/// The same with the series renaming: the source series name is the source folder's name.
[[nodiscard]] Result<FolderId> merge_folder_into(const IndexRef& index,
                                                 const FolderId& source,
                                                 const FolderId& target,
                                                 const MergeOptions& options,
                                                 MergeStats* stats = nullptr);

} // namespace qv::file_manager
