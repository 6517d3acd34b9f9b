#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/index/trash.h"

// Moving folders (with everything below them) and files to the trash of the index, and finding and
// removing folders that hold no file at any depth. Nothing is deleted on Telegram here. A folder delete reads
// the subtree, trashes it and recounts its parents' chains in one write transaction; a file delete moves
// the counters by deltas in its own.
namespace qv::file_manager {

inline constexpr double kFolderDeleteTimeoutSeconds = 120.0;
inline constexpr double kFileDeleteTimeoutSeconds = 60.0;

/// True when the folder went to the trash; the root is refused ("Non puoi eliminare la Root.").
[[nodiscard]] Result<bool> delete_folder_recursive(const IndexRef& index, const FolderId& folder);

struct FolderBatchDeletion
{
    std::int64_t requested = 0;
    std::int64_t deleted = 0;
    std::vector<std::string> deleted_ids;
    std::int64_t folders_marked = 0;
    std::int64_t files_marked = 0;
};

/// Ids trimmed, blanks, the root and repeats dropped; each active one is trashed with its subtree.
[[nodiscard]] Result<FolderBatchDeletion>
delete_folders_recursive_batch(const IndexRef& index, const std::vector<std::string>& folder_ids);

struct EmptyFolder
{
    std::string id;
    std::string name;
    std::string parent_id;
    std::string path; // names from the first level below the root down to the folder, "/"-joined
    std::int64_t empty_descendants = 0;
};

/// The top-most folders below `parent` (empty: the root; a trashed parent: none) holding no active file at
/// any depth, at most `limit` (at least 1).
[[nodiscard]] Result<std::vector<EmptyFolder>> list_empty_folders(const IndexRef& index,
                                                                  const FolderId& parent = FolderId::root(),
                                                                  std::int64_t limit = 10000);

using storage::index::EmptyFoldersDeletion;

using storage::index::EmptyFolderSelection;

/// Deletes the candidates below `parent`, listed again now, that the selection takes; ids that are no
/// longer candidates are left out silently, and a failed delete becomes a text in `errors`. A list naming
/// nothing reads nothing and deletes nothing.
[[nodiscard]] EmptyFoldersDeletion delete_empty_folders(const IndexRef& index,
                                                        const FolderId& parent,
                                                        const EmptyFolderSelection& selection);

/// True when the active file (a "qvmulti" pair: its whole set) went to the trash.
[[nodiscard]] Result<bool>
delete_file(const IndexRef& index, std::string_view message_id, std::string_view channel_id);

} // namespace qv::file_manager
