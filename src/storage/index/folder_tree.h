#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// The shape of the folder tree, read from the raw parent links whatever the folders' status: a trashed
// folder keeps its place, so a walk that stopped at it could not tell what lies above. Every walk ends at
// kMaxFolderDepth levels, a limit no writer lets a folder pass; a chain that repeats a folder or passes
// the limit is reported as such, never taken for "not inside". All of it throws SQLite::Exception.
namespace qv::storage::index {

/// How the walk up from a folder ended.
enum class ChainEnd
{
    root,     // at the root, or at a folder whose parent is empty (top-level, as the counters count it)
    orphan,   // at a folder whose parent names no row
    cycle,    // a folder came back
    too_deep, // more than kMaxFolderDepth folders above the start
};

struct FolderChain
{
    std::vector<std::string> ids; // the start folder, then each parent upwards; the root never included
    ChainEnd end = ChainEnd::root;

    /// False for a chain that repeats a folder or passes the limit: nothing about it can be trusted.
    [[nodiscard]] bool sound() const { return end == ChainEnd::root || end == ChainEnd::orphan; }

    /// Levels below the root (a top-level folder is at depth 1); only meaningful for a sound chain.
    [[nodiscard]] std::size_t depth() const { return ids.size(); }
};

/// The chain above `folder` (the root and an empty id give an empty chain ending at the root).
[[nodiscard]] FolderChain folder_chain(sqlite::Database& db, std::string_view folder);

/// The folder's place when a row is put in it: `folder` itself when it and every folder above it are out
/// of the trash, else the parent of the highest trashed folder of its chain (the root when that is
/// top-level). A row put below a trashed folder would be hidden from every listing and total.
[[nodiscard]] std::string open_ancestor(sqlite::Database& db, std::string_view folder);

/// The refusal text of a destination inside a trashed folder.
[[nodiscard]] std::string trashed_destination_message();

/// Whether `folder` is `ancestor` or lies anywhere below it; nullopt when the chain above `folder` is not
/// sound. The root contains every folder whose chain reaches it.
[[nodiscard]] std::optional<bool>
folder_is_within(sqlite::Database& db, std::string_view ancestor, std::string_view folder);

/// Levels of folders below `folder`, of any status (0 for a leaf); more than kMaxFolderDepth means deeper
/// than any writer allows (or a parent cycle below it).
[[nodiscard]] std::size_t subtree_height(sqlite::Database& db, std::string_view folder);

/// The refusal text of a folder that would end deeper than the limit.
[[nodiscard]] std::string too_deep_message();
/// The refusal text of an operation on a chain that repeats a folder or passes the limit.
[[nodiscard]] std::string damaged_chain_message();

/// The folder's path from the names of its chain ("A/B/C", empty names left out; empty for the root): what
/// a reader shows for a folder whose stored `path` is empty (folders made by hand keep none).
[[nodiscard]] std::string path_from_names(sqlite::Database& db, std::string_view folder);

/// Rewrites `path` of the folder and of every folder below it (any status) from the names of their chains
/// ("A/B/C", empty names left out), as a move, a merge or a rename leaves them; `updated_at` also stamps
/// each rewritten row where the column exists.
void rewrite_subtree_paths(sqlite::Database& db,
                           std::string_view folder,
                           const std::optional<std::int64_t>& updated_at = std::nullopt);

/// The folders reattached below the root, one per parent cycle (left by an older build).
struct CycleRepair
{
    std::vector<std::string> reattached;
};

/// Inside the caller's write transaction: every parent cycle gets its oldest folder (lowest rowid) moved
/// below the root, its paths rewritten and, when anything moved, every counter recounted from the rows.
[[nodiscard]] CycleRepair repair_parent_cycles_in_conn(sqlite::Database& db);
/// The same on its own connection, for start-up maintenance: the write lock is taken only when a cycle
/// was found.
[[nodiscard]] Result<CycleRepair> repair_parent_cycles(const std::filesystem::path& db_path);

} // namespace qv::storage::index
