#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

/// What the active children of a node that are not in the walk add to it: their stored values. A local
/// recount walks only the folders it rewrites and takes the others as they are.
struct OutsideChildren
{
    std::int64_t active_children = 0;
    std::int64_t subtree_files = 0;
    std::int64_t subtree_bytes = 0;
    std::int64_t subtree_folders = 0; // sum of 1 + stored subtree folders over those children
};

struct WalkOptions
{
    CycleRule rule = CycleRule::walk_from_unreached;
    const std::unordered_map<std::string, OutsideChildren>* outside = nullptr; // by node id
    /// Called every few hundred folders with (done, total); returning false stops the walk.
    std::function<bool(std::size_t done, std::size_t total)> on_step;
};

/// The one walk behind every recount, whole or local. Counters of every node (same order as `nodes`); a
/// node is top-level when its parent is empty or names no node of the list. The counter rule: a folder's
/// subtree files and bytes are its active direct files plus the subtree values of its active children,
/// its subtree folders the sum over its active children of 1 plus theirs; a trashed child and everything
/// below it count for nothing above it. The walk uses an explicit stack, so depth is unbounded. nullopt
/// when `on_step` stopped it.
[[nodiscard]] std::optional<std::vector<FolderCounters>>
compute_folder_counters(const std::vector<FolderNode>& nodes,
                        const std::unordered_map<std::string, DirectTotals>& direct,
                        const WalkOptions& options);
/// The same, never stopped.
[[nodiscard]] std::vector<FolderCounters>
compute_folder_counters(const std::vector<FolderNode>& nodes,
                        const std::unordered_map<std::string, DirectTotals>& direct,
                        CycleRule rule);

} // namespace qv::storage::index
