#include "storage/index/touched_recount.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "storage/index/index_names.h"
#include "storage/index/performance_migration.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::index {

namespace {

namespace fc = folders_col;

constexpr std::size_t kMinWholeRecountThreshold = 2000;
constexpr std::size_t kWholeRecountShare = 8; // a touched set past 1/8 of the folders: the whole recount

/// The folders to recount: each touched one and its chain to the top, as id -> parent ("" when none).
struct Chains
{
    std::unordered_map<std::string, std::string> parent_of;
    bool exact = true; // false: a cycle or a chain past the depth bound
};

bool standard_layout(const CounterLayout& layout)
{
    if (!layout.usable() || layout.folder_active_kind == ActiveKind::none)
        return false;
    for (const auto column : {fc::kFilesActiveCount,
                              fc::kFilesActiveBytes,
                              fc::kChildFoldersActiveCount,
                              fc::kSubtreeFilesActiveCount,
                              fc::kSubtreeFilesActiveBytes,
                              fc::kSubtreeFoldersActiveCount}) {
        if (!layout.has_folder_column(column))
            return false;
    }
    return true;
}

Chains read_chains(sqlite::Database& db, const CounterLayout& layout, const std::vector<std::string>& touched)
{
    Chains out;
    SQLite::Statement parent_of(
        db,
        fmt::format("SELECT CAST({} AS TEXT) FROM folders f WHERE f.id = ?", layout.folder_parent_sql("f")));
    for (const auto& start : touched) {
        std::unordered_set<std::string> on_this_walk;
        for (std::string at = start; !at.empty();) {
            // A walk meets its own folders again only on a parent cycle; an earlier walk's folders end it.
            if (!on_this_walk.insert(at).second ||
                on_this_walk.size() > static_cast<std::size_t>(kMaxFolderDepth)) {
                out.exact = false;
                return out;
            }
            if (out.parent_of.contains(at))
                break;
            parent_of.reset();
            parent_of.bind(1, at);
            if (!parent_of.executeStep())
                break; // no such folder: the chain ends above the last one found
            std::string parent = sqlite::column_text(parent_of.getColumn(0));
            out.parent_of.emplace(at, parent);
            at = std::move(parent);
        }
    }
    return out;
}

/// Deepest first: a folder comes after every folder of the set below it.
std::vector<std::string> deepest_first(const Chains& chains)
{
    // Depth counts the steps to the top of the set (a folder whose parent is not in it).
    std::unordered_map<std::string, std::size_t> depth;
    for (const auto& [id, unused] : chains.parent_of) {
        std::vector<std::string> pending;
        std::string at = id;
        bool reached_top = false;
        while (!depth.contains(at)) {
            pending.push_back(at);
            const auto& parent = chains.parent_of.at(at);
            if (!chains.parent_of.contains(parent)) {
                reached_top = true;
                break;
            }
            at = parent;
        }
        std::size_t next = reached_top ? 0 : depth.at(at) + 1;
        for (auto it = pending.rbegin(); it != pending.rend(); ++it)
            depth.emplace(*it, next++);
    }
    std::vector<std::string> order;
    order.reserve(depth.size());
    for (const auto& [id, unused] : depth)
        order.push_back(id);
    std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        return depth.at(a) != depth.at(b) ? depth.at(a) > depth.at(b) : a < b;
    });
    return order;
}

bool cheaper_than_whole(sqlite::Database& db, std::size_t folders_to_visit)
{
    if (folders_to_visit <= kMinWholeRecountThreshold)
        return true;
    const auto all = db.execAndGet("SELECT COUNT(*) FROM folders").getInt64();
    return folders_to_visit * kWholeRecountShare <= static_cast<std::size_t>(std::max<std::int64_t>(all, 0));
}

Error stopped_error()
{
    return Error(ErrorCode::canceled, "conteggio interrotto");
}

Result<void> recount_chains(sqlite::Database& db,
                            const CounterLayout& layout,
                            const std::vector<std::string>& order,
                            const StopToken& stop)
{
    SQLite::Statement direct(
        db,
        fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM files f WHERE {} = ? AND {}",
                    layout.file_size_sql("f"),
                    layout.file_folder_sql("f"),
                    layout.file_active_sql("f")));
    // The subtree of a folder is its own files plus its children's subtrees, whatever the child's status;
    // its subtree folders are its active children plus their subtree folders.
    const auto active = fmt::format("CASE WHEN {} THEN 1 ELSE 0 END", layout.folder_active_sql("c"));
    SQLite::Statement children(
        db,
        fmt::format("SELECT COALESCE(SUM({0}), 0),"
                    " COALESCE(SUM(CAST(COALESCE(c.subtree_files_active_count, 0) AS INTEGER)), 0),"
                    " COALESCE(SUM(CAST(COALESCE(c.subtree_files_active_bytes, 0) AS INTEGER)), 0),"
                    " COALESCE(SUM(CAST(COALESCE(c.subtree_folders_active_count, 0) AS INTEGER) + {0}), 0)"
                    " FROM folders c WHERE {1} = ? AND c.id IS NOT NULL AND CAST(c.id AS TEXT) <> ''",
                    active,
                    layout.folder_parent_sql("c")));
    SQLite::Statement update(
        db,
        "UPDATE folders SET files_active_count = ?, files_active_bytes = ?,"
        " child_folders_active_count = ?, subtree_files_active_count = ?,"
        " subtree_files_active_bytes = ?, subtree_folders_active_count = ? WHERE id = ?");
    for (const auto& id : order) {
        if (stop.stop_requested())
            return stopped_error();
        direct.reset();
        direct.bind(1, id);
        direct.executeStep();
        children.reset();
        children.bind(1, id);
        children.executeStep();
        const auto files = direct.getColumn(0).getInt64();
        const auto bytes = direct.getColumn(1).getInt64();
        update.reset();
        update.bind(1, files);
        update.bind(2, bytes);
        update.bind(3, children.getColumn(0).getInt64());
        update.bind(4, files + children.getColumn(1).getInt64());
        update.bind(5, bytes + children.getColumn(2).getInt64());
        update.bind(6, children.getColumn(3).getInt64());
        update.bind(7, id);
        update.exec();
    }
    return ok_result();
}

} // namespace

Result<void> recount_touched_folders(sqlite::Database& db,
                                     const std::vector<std::string>& touched,
                                     RecountScope scope,
                                     const StopToken& stop)
{
    try {
        const auto layout = detect_counter_layout(db);
        if (!layout)
            return ok_result();
        if (scope == RecountScope::touched && standard_layout(*layout)) {
            const auto chains = read_chains(db, *layout, touched);
            if (chains.exact && cheaper_than_whole(db, chains.parent_of.size()))
                return recount_chains(db, *layout, deepest_first(chains), stop);
        }
        return rebuild_all_counters(db, stop, null_progress());
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
