#include "storage/index/folder_tree.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/performance_migration.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::index {

namespace {

auto logger()
{
    return log::get("db");
}

bool is_top(const std::string& parent)
{
    return parent.empty() || parent == kRootFolderId;
}

} // namespace

FolderChain folder_chain(sqlite::Database& db, std::string_view folder)
{
    FolderChain out;
    SQLite::Statement parent_of(
        db, "SELECT COALESCE(CAST(parent_folders AS TEXT), '') FROM folders WHERE id = ?");
    std::unordered_set<std::string> seen;
    std::string at(folder);
    while (!is_top(at)) {
        if (!seen.insert(at).second) {
            out.end = ChainEnd::cycle;
            return out;
        }
        if (out.ids.size() >= static_cast<std::size_t>(kMaxFolderDepth)) {
            out.end = ChainEnd::too_deep;
            return out;
        }
        parent_of.reset();
        parent_of.bind(1, at);
        if (!parent_of.executeStep()) {
            // A start without a row is no folder at all; a missing parent leaves its child an orphan.
            out.end = out.ids.empty() ? ChainEnd::root : ChainEnd::orphan;
            return out;
        }
        out.ids.push_back(at);
        at = parent_of.getColumn(0).getString();
    }
    out.end = ChainEnd::root;
    return out;
}

std::string open_ancestor(sqlite::Database& db, std::string_view folder)
{
    const auto chain = folder_chain(db, folder);
    SQLite::Statement status_of(db, "SELECT 1 FROM folders WHERE id = ? AND status = 'deleted'");
    std::optional<std::size_t> highest_trashed;
    for (std::size_t i = 0; i < chain.ids.size(); ++i) {
        status_of.reset();
        status_of.bind(1, chain.ids[i]);
        if (status_of.executeStep())
            highest_trashed = i;
    }
    if (!highest_trashed)
        return std::string(folder);
    const std::size_t above = *highest_trashed + 1;
    return above < chain.ids.size() ? chain.ids[above] : std::string(kRootFolderId);
}

std::string trashed_destination_message()
{
    return "La cartella destinazione si trova nel cestino: ripristinala prima.";
}

std::optional<bool> folder_is_within(sqlite::Database& db, std::string_view ancestor, std::string_view folder)
{
    if (ancestor.empty() || folder.empty())
        return false;
    if (ancestor == folder)
        return true;
    const auto chain = folder_chain(db, folder);
    if (std::find(chain.ids.begin(), chain.ids.end(), ancestor) != chain.ids.end())
        return true;
    if (!chain.sound())
        return std::nullopt;
    return ancestor == kRootFolderId && chain.end == ChainEnd::root;
}

std::size_t subtree_height(sqlite::Database& db, std::string_view folder)
{
    // One level past the limit is enough to tell "too deep"; the bound also ends a cycle below.
    SQLite::Statement query(db,
                            "WITH RECURSIVE sub(id, depth) AS (SELECT ?1, 0 UNION SELECT c.id, sub.depth + 1"
                            " FROM folders c JOIN sub ON c.parent_folders = sub.id WHERE c.id <> ?1 AND"
                            " sub.depth <= ?2) SELECT MAX(depth) FROM sub");
    query.bind(1, std::string(folder));
    query.bind(2, kMaxFolderDepth);
    if (!query.executeStep() || query.getColumn(0).isNull())
        return 0;
    return static_cast<std::size_t>(query.getColumn(0).getInt64());
}

std::string too_deep_message()
{
    return fmt::format("Cartella troppo profonda: l'albero ammette al massimo {} livelli.", kMaxFolderDepth);
}

std::string damaged_chain_message()
{
    return "Albero cartelle danneggiato (ciclo o catena oltre " + std::to_string(kMaxFolderDepth) +
           " livelli): operazione annullata. Riavvia l'applicazione per ripararlo.";
}

std::string path_from_names(sqlite::Database& db, std::string_view folder)
{
    SQLite::Statement name_of(db, "SELECT COALESCE(name, '') FROM folders WHERE id = ?");
    std::vector<std::string> names;
    for (const auto& id : folder_chain(db, folder).ids) {
        name_of.reset();
        name_of.bind(1, id);
        if (name_of.executeStep() && !name_of.getColumn(0).getString().empty())
            names.push_back(name_of.getColumn(0).getString());
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out += (out.empty() ? "" : "/") + *it;
    return out;
}

void rewrite_subtree_paths(sqlite::Database& db,
                           std::string_view folder,
                           const std::optional<std::int64_t>& updated_at)
{
    const auto columns = table_columns(db, table::kFolders);
    if (!columns.contains(folders_col::kPath) || folder.empty() || folder == kRootFolderId)
        return;
    // From the names, never from stored paths: a new folder has none, and a stale one would spread.
    const std::string top = path_from_names(db, folder);

    const bool stamp = updated_at && columns.contains("updated_at");
    SQLite::Statement write(db,
                            stamp ? "UPDATE folders SET path = ?1, updated_at = ?3 WHERE id = ?2"
                                  : "UPDATE folders SET path = ?1 WHERE id = ?2");
    SQLite::Statement children(
        db, "SELECT CAST(id AS TEXT), COALESCE(name, '') FROM folders WHERE parent_folders = ?");

    struct Level
    {
        std::string id;
        std::string path;
        std::size_t depth;
    };

    std::vector<Level> todo{{std::string(folder), top, 0}};
    std::unordered_set<std::string> seen{std::string(folder)};
    while (!todo.empty()) {
        const Level at = std::move(todo.back());
        todo.pop_back();
        write.reset();
        write.bind(1, at.path);
        write.bind(2, at.id);
        if (stamp)
            write.bind(3, *updated_at);
        write.exec();
        if (at.depth >= static_cast<std::size_t>(kMaxFolderDepth))
            continue;
        children.reset();
        children.bind(1, at.id);
        while (children.executeStep()) {
            std::string id = children.getColumn(0).getString();
            if (!seen.insert(id).second)
                continue;
            const std::string name = children.getColumn(1).getString();
            std::string path = name.empty() ? at.path : at.path.empty() ? name : at.path + "/" + name;
            todo.push_back(Level{std::move(id), std::move(path), at.depth + 1});
        }
    }
}

namespace {

/// The oldest folder of every parent cycle.
std::vector<std::string> cycle_heads(sqlite::Database& db)
{
    struct Node
    {
        std::string parent;
        std::int64_t rowid = 0;
        int state = 0; // 0 unseen, 1 on the walk being made, 2 settled
    };

    std::unordered_map<std::string, Node> nodes;
    {
        SQLite::Statement read(db,
                               "SELECT CAST(id AS TEXT), COALESCE(CAST(parent_folders AS TEXT), ''), rowid"
                               " FROM folders WHERE id IS NOT NULL");
        while (read.executeStep())
            nodes.emplace(read.getColumn(0).getString(),
                          Node{read.getColumn(1).getString(), read.getColumn(2).getInt64(), 0});
    }
    std::vector<std::string> heads;
    std::vector<std::string> walk;
    for (auto& [start, start_node] : nodes) {
        if (start_node.state != 0)
            continue;
        walk.clear();
        std::string at = start;
        for (;;) {
            const auto it = nodes.find(at);
            if (is_top(at) || it == nodes.end() || it->second.state == 2)
                break;
            if (it->second.state == 1) {
                // `at` came back: the folders from it to the end of the walk are the cycle.
                const auto first = std::find(walk.begin(), walk.end(), at);
                const auto oldest = std::min_element(first, walk.end(), [&](const auto& a, const auto& b) {
                    return nodes.at(a).rowid < nodes.at(b).rowid;
                });
                heads.push_back(*oldest);
                break;
            }
            it->second.state = 1;
            walk.push_back(at);
            at = it->second.parent;
        }
        for (const auto& id : walk)
            nodes.at(id).state = 2;
    }
    return heads;
}

} // namespace

CycleRepair repair_parent_cycles_in_conn(sqlite::Database& db)
{
    CycleRepair out;
    out.reattached = cycle_heads(db);
    if (out.reattached.empty())
        return out;
    SQLite::Statement reattach(db, "UPDATE folders SET parent_folders = ? WHERE id = ?");
    for (const auto& id : out.reattached) {
        reattach.reset();
        reattach.bind(1, std::string(kRootFolderId));
        reattach.bind(2, id);
        reattach.exec();
        rewrite_subtree_paths(db, id);
        logger()->warn("Ciclo di cartelle riagganciato alla radice folder={}", id);
    }
    if (auto recounted = rebuild_all_counters(db); !recounted.ok())
        throw sqlite::TransactionAbort(recounted.error());
    return out;
}

Result<CycleRepair> repair_parent_cycles(const std::filesystem::path& db_path)
{
    QV_TRY(auto db, open_index_connection(db_path));
    try {
        // Found without the write lock first: a sound tree, the usual case, costs one read of the folders.
        if (cycle_heads(*db).empty())
            return CycleRepair{};
        CycleRepair out;
        QV_TRY_VOID(sqlite::write_transaction(
            *db, [&](sqlite::Database& conn) { out = repair_parent_cycles_in_conn(conn); }));
        return out;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
