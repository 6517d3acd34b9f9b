#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The in-memory half of the exact counter recounts: the folder graph read from the database and the
// post-order walk that turns direct totals into subtree totals. No SQL here.
namespace qv::storage::index {

struct FolderNode
{
    std::string id;
    std::string parent; // "" when none
    bool active = true;
};

struct DirectTotals
{
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

struct FolderCounters
{
    std::int64_t files_active_count = 0;
    std::int64_t files_active_bytes = 0;
    std::int64_t child_folders_active_count = 0;
    std::int64_t subtree_files_active_count = 0;
    std::int64_t subtree_files_active_bytes = 0;
    std::int64_t subtree_folders_active_count = 0;

    bool operator==(const FolderCounters&) const = default;
};

/// What folders caught in a parent cycle (unreachable from any top-level folder) get.
enum class CycleRule
{
    walk_from_unreached, // start further walks from them: finite values from the part of the cycle walked
    zero_subtree,        // subtree values 0
};

/// Counters of every node (same order as `nodes`). A node is top-level when its parent is empty or names
/// no node of the list. Children count whatever their status for the subtree files; subtree folders count
/// active descendants. The walk uses an explicit stack, so depth is unbounded.
[[nodiscard]] std::vector<FolderCounters>
compute_folder_counters(const std::vector<FolderNode>& nodes,
                        const std::unordered_map<std::string, DirectTotals>& direct,
                        CycleRule rule);

} // namespace qv::storage::index
