#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "file_manager/index_access.h"

// The name clashes a move would meet, looked up before the user picks a strategy: folders and files whose
// name the destination already holds, and cut folders that share a name among themselves. A failing look-up
// never stops the move: it becomes an error record or adds nothing, and the move's own strategy decides.
namespace qv::file_manager {

/// Ids per statement when a selection's ids are bound.
inline constexpr std::size_t kSelectionIdsPerQuery = 450;

struct MoveConflict
{
    std::string kind; // "folder" or "file"
    std::string source_id;
    std::string source_name;
    std::string source_parent_id;
    std::string destination_id;
    std::string existing_id;
    std::string existing_name;
    std::string source_message_id;
    std::string source_channel_id;
    std::string existing_message_id;
    std::string existing_channel_id;
    bool same_batch = false; // a name shared by two of the selected folders
    std::string error;       // the look-up failed with this text

    bool operator==(const MoveConflict&) const = default;
};

/// One record per selected folder whose name the destination holds (or whose look-up failed), then one
/// per selected folder sharing an exact name with an earlier one (same_batch), pointing at that one.
[[nodiscard]] std::vector<MoveConflict> folder_move_conflicts(const IndexRef& index,
                                                              const std::vector<std::string>& folder_ids,
                                                              const FolderId& destination);

/// (channel id, message id) as the index stores them.
using FilePairText = std::pair<std::string, std::string>;

/// One record per file whose name another active file of the destination has (or whose look-up failed),
/// in input order, each pair once. A file already in the destination has none.
[[nodiscard]] std::vector<MoveConflict> file_move_conflicts(const IndexRef& index,
                                                            const std::vector<FilePairText>& files,
                                                            const FolderId& destination);

} // namespace qv::file_manager
