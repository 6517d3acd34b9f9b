#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/sqlite/connection.h"

// Moves of folders and files between folders of the index, with the conflict check the page asks first and
// the strategy the user picks for a same-named item. Only parent references change; the triggers queue the
// moved rows for the caption sync. Counters are recounted exactly around the old and the new parent inside
// the move's own transaction, so they never disagree with a whole recount.
namespace qv::file_manager {

inline constexpr double kMoveFolderTimeoutSeconds = 90.0;

struct FolderMoveConflict
{
    std::string source_id;
    std::string source_name;
    std::string source_parent_id;
    std::string destination_id;
    std::string existing_id;
    std::string existing_name;
};

struct FileMoveConflict
{
    std::string source_message_id;
    std::string source_channel_id;
    std::string source_name;
    std::string source_parent_id;
    std::string destination_id;
    std::string existing_message_id;
    std::string existing_channel_id;
    std::string existing_name;
};

/// "error", "merge" or "rename" ("ask"/"cancel" are "error", empty the default "error").
[[nodiscard]] Result<std::string> normalize_folder_strategy(std::string_view strategy);
/// "allow", "error", "rename" or "skip" ("ask"/"merge"/"cancel" are "error", "salta" is "skip", empty
/// "allow").
[[nodiscard]] Result<std::string> normalize_file_strategy(std::string_view strategy);

[[nodiscard]] Result<std::optional<FolderMoveConflict>>
folder_move_conflict(const IndexRef& index, const FolderId& folder, const FolderId& destination);
[[nodiscard]] Result<std::optional<FileMoveConflict>> file_move_conflict(const IndexRef& index,
                                                                         std::string_view message_id,
                                                                         std::string_view channel_id,
                                                                         const FolderId& destination);

/// The folder that holds the moved content afterwards: the folder itself, or the destination's namesake
/// after a merge.
[[nodiscard]] Result<FolderId> move_folder(const IndexRef& index,
                                           const FolderId& folder,
                                           const FolderId& destination,
                                           std::string_view strategy = "error");

/// True when the file is in the destination afterwards. A multi-part id ("qvmulti" channel or a
/// "qvmulti:" message id) moves its whole set in one transaction, conflicts checked for every part first.
[[nodiscard]] Result<bool> move_file(const IndexRef& index,
                                     std::string_view message_id,
                                     std::string_view channel_id,
                                     const FolderId& destination,
                                     std::string_view strategy = "allow");

/// Moves each pair with the strategy "allow"; a failing pair only lowers the count.
[[nodiscard]] std::int64_t move_files_batch(const IndexRef& index,
                                            const std::vector<std::pair<MessageId, ChannelId>>& files,
                                            const FolderId& destination);

// ---- inside the caller's transaction (throw SQLite::Exception) ----

/// Refuses (TransactionAbort, invalid_argument) putting the content of `folder` below `destination`: into
/// the folder itself or anywhere below it (`inside_message`), through a chain above the destination that
/// repeats a folder or passes the depth limit, or deeper than that limit. `as_child`: the folder itself
/// becomes the destination's child (a move); otherwise its children do (a merge).
void require_tree_room(storage::sqlite::Database& db,
                       std::string_view folder,
                       std::string_view destination,
                       bool as_child,
                       std::string_view inside_message);
/// Rewrites `path` of an active folder and of everything below it from the names of their chains.
void recompute_folder_paths(storage::sqlite::Database& db, std::string_view start_folder);
/// `wanted` trimmed ("file" when empty) when no other active file of `parent` has it, else
/// "stem (n).ext" with the smallest free n from 2. Rows in `except_rowids` do not count.
[[nodiscard]] std::string next_available_file_name(storage::sqlite::Database& db,
                                                   std::string_view parent,
                                                   std::string_view wanted,
                                                   const std::vector<std::int64_t>& except_rowids = {});
/// The active folders below `folder`, the folder itself excluded.
[[nodiscard]] std::vector<std::string> collect_descendants(storage::sqlite::Database& db,
                                                           std::string_view folder);

} // namespace qv::file_manager
