/*
 * Moves folders and files to the trash by setting their status to 'deleted'; the rows stay in the
 * tables. The folder deletions share one path: check the table layout, open a write transaction,
 * find the requested roots, mark everything below them through a temporary table and recount the
 * parents' counters before the commit. Deleting empty folders adds a listing step inside that same
 * transaction. A single file is marked by row id and its size taken off the counters, while a
 * multi-part group is handed to mark_files_deleted. Results are built from what the transaction
 * left in its captured variables.
 */
#include "file_manager/deletes.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "base/stop_token.h"
#include "base/text/unicode.h"
#include "file_manager/deletes_testing.h"
#include "file_manager/duplicates.h"
#include "storage/formats/multipart_group.h"
#include "storage/formats/text_scan.h"
#include "storage/index/counter_hold.h"
#include "storage/index/counter_layout.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_names.h"
#include "storage/index/row_lookup.h"
#include "storage/index/touched_recount.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {

namespace {

namespace sq = storage::sqlite;
namespace idx = storage::index;

constexpr std::size_t kIdsPerQuery = 450;
constexpr std::size_t kEmptyScanIdsPerQuery = 800;
constexpr std::int64_t kEmptyFolderLimit = 10000; // as list_empty_folders by default

auto logger()
{
    return log::get("file_manager");
}

// Uses the steady clock, so a change of the system time cannot distort the duration written to the
// log.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

Error unusable_layout()
{
    return Error(ErrorCode::invalid_argument,
                 "Tabella folders non compatibile: nessuna colonna riconosciuta.");
}

/// Active files and bytes per folder of `ids`, in chunks of `per_query` ids.
std::map<std::string, idx::DirectTotals> files_per_folder(sq::Database& db,
                                                          const idx::CounterLayout& layout,
                                                          const std::vector<std::string>& ids,
                                                          std::size_t per_query)
{
    // A folder without active files gets no entry at all, not a zero one; the empty-folder scan
    // relies on this when it asks `contains`.
    std::map<std::string, idx::DirectTotals> out;
    for (std::size_t begin = 0; begin < ids.size(); begin += per_query) {
        const std::size_t end = std::min(ids.size(), begin + per_query);
        // The outer COALESCE turns a SUM over nothing but NULL sizes into 0. The number of
        // placeholders must match the chunk: 1000 ids at 800 per query give 800, then 200.
        SQLite::Statement query(db,
                                "SELECT f.parent_id, COUNT(*), COALESCE(SUM(" + layout.file_size_sql("f") +
                                    "), 0) FROM files f WHERE f.status = 'active' AND f.parent_id IN (" +
                                    sq::placeholders(end - begin) + ") GROUP BY f.parent_id");
        for (std::size_t i = begin; i < end; ++i)
            query.bind(static_cast<int>(i - begin + 1), ids[i]);
        while (query.executeStep())
            out[query.getColumn(0).getString()] = {query.getColumn(1).getInt64(),
                                                   query.getColumn(2).getInt64()};
    }
    return out;
}

std::vector<std::string> id_texts(const std::set<FolderId>& ids)
{
    std::vector<std::string> out;
    for (const auto& id : ids)
        out.push_back(id.value);
    return out;
}

/// Trashes the folders of `ids` and their active files in two set statements over a temporary table.
void trash_tree_in_conn(sq::Database& db,
                        const idx::CounterLayout& layout,
                        std::string_view table,
                        const std::vector<std::string>& ids,
                        std::int64_t& folders,
                        std::int64_t& files)
{
    // The name may still exist on this connection from an earlier run, and CREATE would then fail.
    // A table name cannot be bound as a parameter, so it is formatted into the SQL; the callers
    // here pass literals.
    db.exec(fmt::format("DROP TABLE IF EXISTS temp.{}", table));
    db.exec(fmt::format("CREATE TEMP TABLE {} (id TEXT PRIMARY KEY) WITHOUT ROWID", table));
    SQLite::Statement insert(db, fmt::format("INSERT OR IGNORE INTO temp.{} VALUES (?)", table));
    for (const auto& id : ids) {
        insert.reset();
        insert.bind(1, id);
        insert.exec();
    }
    // The status test keeps folders already in the trash out of the count, which is the number of
    // rows really changed.
    folders = db.exec(fmt::format(
        "UPDATE folders SET status = 'deleted' WHERE status = 'active' AND id IN (SELECT id FROM temp.{})",
        table));
    // With no folder changed the files are left alone, and `files` keeps the value the caller gave
    // it.
    if (folders == 0)
        return;
    // Reads the folder ids from the same temporary table, so the caller may drop it only after
    // this returns.
    files = idx::trash_active_files_in(db, layout, table);
}

struct TrashedTrees
{
    // The requested folders that were active, not everything trashed. If A and its child B are
    // both requested, both are roots, while `folders` counts each marked folder once.
    std::vector<std::pair<std::string, std::string>> roots; // id, parent
    std::int64_t folders = 0;
    std::int64_t files = 0;
};

/// Inside the caller's write transaction, so nothing created below a folder meanwhile escapes it: the
/// active folders of `ids` and everything active below them go to the trash, and the counters of their
/// parents and of every folder above are recounted before the commit.
TrashedTrees trash_folder_trees_in_conn(sq::Database& db,
                                        const idx::CounterLayout& layout,
                                        std::string_view table,
                                        const std::vector<std::string>& ids)
{
    // Needs a write transaction already open on `db`, and a table name of the caller's choice for
    // the temporary ids. Ids that are unknown or already trashed drop out in the first query, so
    // an empty `roots` means nothing was changed.
    TrashedTrees out;
    for (std::size_t begin = 0; begin < ids.size(); begin += kIdsPerQuery) {
        const std::size_t end = std::min(ids.size(), begin + kIdsPerQuery);
        // Parents are read now, before the tree is marked, since the query asks for active rows. A
        // NULL or empty parent becomes the root id, so the recount has a folder to start from.
        SQLite::Statement query(db,
                                "SELECT id, COALESCE(NULLIF(parent_folders, ''), '0000000000') FROM folders"
                                " WHERE status = 'active' AND id IN (" +
                                    sq::placeholders(end - begin) + ")");
        for (std::size_t i = begin; i < end; ++i)
            query.bind(static_cast<int>(i - begin + 1), ids[i]);
        while (query.executeStep())
            out.roots.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
    }
    if (out.roots.empty())
        return out;
    std::vector<FolderId> root_ids;
    for (const auto& [root, parent] : out.roots)
        root_ids.push_back(FolderId{root});
    const auto tree = id_texts(idx::collect_subtree_ids_in_conn(db, layout, root_ids, true));
    trash_tree_in_conn(db, layout, table, tree, out.folders, out.files);
    drop_temp_table_quietly(db, table);
    // A set, because siblings deleted together share a parent that needs recounting once.
    std::set<std::string> parents;
    for (const auto& [root, parent] : out.roots)
        parents.insert(parent);
    // One of two ways to put the counters right, chosen by the verify setting. Both run on the
    // open transaction, after the marks they have to take into account.
    if (idx::verify_counters_after_delete()) {
        std::vector<FolderId> around;
        around.reserve(parents.size());
        for (const auto& parent : parents)
            around.push_back(FolderId{parent});
        idx::repair_counters_around_in_conn(db, around);
    } else if (auto done = idx::recount_touched_folders(
                   db, {parents.begin(), parents.end()}, idx::RecountScope::touched, StopToken{});
               !done.ok()) {
        // The recount hands its error back as a value; throwing it carries it out of the
        // transaction body, so the marks are not committed with stale counters.
        throw sq::TransactionAbort(done.error());
    }
    return out;
}

} // namespace

Result<bool> delete_folder_recursive(const IndexRef& index, const FolderId& folder)
{
    // Refused before the database is opened. The batch version instead drops the root from its
    // list without an error.
    if (folder.value.empty() || folder.is_root())
        return Error(ErrorCode::invalid_argument, "Non puoi eliminare la Root.");
    try {
        QV_TRY(auto db, get_db_connection(index.db_path, kFolderDeleteTimeoutSeconds));
        const auto layout = idx::detect_counter_layout(*db);
        if (!layout || !layout->usable())
            return unusable_layout();
        const auto start = std::chrono::steady_clock::now();
        // Declared outside the lambda so the tallies can be read once the transaction has
        // succeeded.
        TrashedTrees done;
        QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
            done = trash_folder_trees_in_conn(conn, *layout, "_qv_delete_folder_tree", {folder.value});
        }));
        // An unknown or already trashed folder is no error: nothing changed, so the answer is
        // false.
        if (done.folders == 0)
            return false;
        // `roots.front()` exists here, because `folders` can be nonzero only after a root was
        // found.
        logger()->info("Delete cartella completato folder={} parent={} folders={} files={} ms={}",
                       folder.value,
                       done.roots.front().second,
                       done.folders,
                       done.files,
                       elapsed_ms(start));
        return true;
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

Result<FolderBatchDeletion> delete_folders_recursive_batch(const IndexRef& index,
                                                           const std::vector<std::string>& folder_ids)
{
    FolderBatchDeletion out;
    std::vector<std::string> cleaned;
    std::set<std::string> seen;
    // Ids are trimmed before the comparisons, so " a " and "a" count as one. Given those two, a
    // blank and the root, `requested` is 1.
    for (const auto& raw : folder_ids) {
        std::string id(text::trim_unicode(raw));
        if (!id.empty() && id != ROOT_FOLDER_ID && seen.insert(id).second)
            cleaned.push_back(std::move(id));
    }
    out.requested = static_cast<std::int64_t>(cleaned.size());
    if (cleaned.empty())
        return out;
    try {
        const auto start = std::chrono::steady_clock::now();
        QV_TRY(auto db, get_db_connection(index.db_path, kFolderDeleteTimeoutSeconds));
        const auto layout = idx::detect_counter_layout(*db);
        if (!layout || !layout->usable())
            return unusable_layout();
        TrashedTrees done;
        QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
            done = trash_folder_trees_in_conn(conn, *layout, "_qv_delete_folder_tree_batch", cleaned);
        }));
        // None of the ids was active: the result keeps `requested`, and its other tallies stay as
        // they were.
        if (done.roots.empty())
            return out;
        out.folders_marked = done.folders;
        out.files_marked = done.files;
        std::set<std::string> parents;
        // Lists requested folders only; those trashed because they lay below one show up in
        // folders_marked. Deleting A, which holds B and C, gives one deleted id and three folders
        // marked.
        for (const auto& [root, parent] : done.roots) {
            out.deleted_ids.push_back(root);
            parents.insert(parent);
        }
        out.deleted = static_cast<std::int64_t>(done.roots.size());
        logger()->info(
            "Delete cartelle batch completato requested={} roots={} parents={} folders={} files={} ms={}",
            out.requested,
            out.deleted,
            parents.size(),
            out.folders_marked,
            out.files_marked,
            elapsed_ms(start));
        return out;
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

namespace {

/// The candidates on the caller's connection (inside the deleting transaction, or a plain read).
/// Throws SQLite::Exception.
Result<std::vector<EmptyFolder>>
list_empty_folders_in_conn(sq::Database& conn, const std::string& top, std::int64_t limit)
{
    // Loads the active folders below `top`, links them into a tree, marks each as empty or not
    // from the bottom up, and returns the topmost empty ones. An empty folder has no active file
    // in it or in any loaded folder below it.
    sq::Database* const db = &conn;
    {
        // The root is accepted without a look-up; any other starting folder must be active, or
        // there is nothing to list.
        if (top != ROOT_FOLDER_ID) {
            SQLite::Statement active(*db, "SELECT 1 FROM folders WHERE id = ? AND status = 'active'");
            active.bind(1, top);
            if (!active.executeStep())
                return std::vector<EmptyFolder>{};
        }

        struct Node
        {
            std::string id, name, parent;
            // Positions in `nodes`, not pointers, so they stay valid while the vector grows.
            std::vector<std::size_t> children;
            bool empty = false;
            std::int64_t descendants = 0;
        };

        std::vector<Node> nodes;
        std::unordered_map<std::string, std::size_t> at;
        {
            // Depth is part of each row, so UNION alone would not end a parent loop; the bound on
            // depth does. The outer IN brings a folder back once even if it was reached at several
            // depths, and ordering by rowid fixes the order of siblings. A blank parent counts as
            // the root.
            SQLite::Statement query(
                *db,
                "WITH RECURSIVE sub(id, depth) AS (SELECT ?1, 0 UNION SELECT f.id, sub.depth + 1 FROM "
                "folders f"
                " JOIN sub ON f.parent_folders = sub.id OR (sub.id = '0000000000' AND "
                "COALESCE(f.parent_folders,"
                " '') = '') WHERE f.status = 'active' AND f.id <> ?1 AND sub.depth < ?2)"
                " SELECT f.id, COALESCE(f.name, ''), COALESCE(NULLIF(f.parent_folders, ''), '0000000000')"
                " FROM folders f WHERE f.id IN (SELECT id FROM sub WHERE id <> ?1) ORDER BY f.rowid");
            query.bind(1, top);
            query.bind(2, idx::kMaxFolderDepth);
            while (query.executeStep()) {
                // Must come before the push_back: the size at this moment is the index the new
                // node is about to get.
                at.emplace(query.getColumn(0).getString(), nodes.size());
                nodes.push_back({query.getColumn(0).getString(),
                                 query.getColumn(1).getString(),
                                 query.getColumn(2).getString(),
                                 {},
                                 false,
                                 0});
            }
        }
        if (nodes.empty())
            return std::vector<EmptyFolder>{};
        std::vector<std::size_t> top_children;
        // `top` itself is never in `nodes`, so its direct children fail the look-up and are
        // gathered apart as the starting points of the visit.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto p = at.find(nodes[i].parent);
            if (p != at.end() && p->second != i)
                nodes[p->second].children.push_back(i);
            else if (nodes[i].parent == top)
                top_children.push_back(i);
        }
        std::vector<std::string> ids;
        for (const auto& n : nodes)
            ids.push_back(n.id);
        const auto layout = idx::detect_counter_layout(*db);
        if (!layout)
            return unusable_layout();
        const auto with_files = files_per_folder(*db, *layout, ids, kEmptyScanIdsPerQuery);
        // Depth-first visiting order, then children before parents.
        std::vector<std::size_t> order;
        std::vector<bool> visited(nodes.size(), false);
        // Reversed because the stack pops from its end: children 1, 2, 3 are pushed as 3, 2, 1 and
        // so visited in their query order.
        std::vector<std::size_t> stack(top_children.rbegin(), top_children.rend());
        while (!stack.empty()) {
            const auto i = stack.back();
            stack.pop_back();
            if (visited[i])
                continue;
            visited[i] = true;
            order.push_back(i);
            for (auto c = nodes[i].children.rbegin(); c != nodes[i].children.rend(); ++c)
                stack.push_back(*c);
        }
        // A parent enters `order` before its children, so walking it backwards has each child
        // settled before its parent reads `empty` and `descendants`.
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            auto& n = nodes[*it];
            // Starts from the folder's own files, then any non-empty child clears it. If A holds B
            // without files and C with one file, C and A are not empty and B is.
            n.empty = !with_files.contains(n.id);
            for (const auto c : n.children) {
                n.empty = n.empty && visited[c] && nodes[c].empty;
                n.descendants += 1 + nodes[c].descendants;
            }
        }
        SQLite::Statement stored(
            *db, "SELECT COALESCE(name, ''), COALESCE(parent_folders, '') FROM folders WHERE id = ?");
        std::vector<EmptyFolder> out;
        for (const auto i : order) {
            const auto& n = nodes[i];
            const auto p = at.find(n.parent);
            // Skips a folder whose parent is empty too, since it goes with that parent. For a
            // chain A, B, C without files, only A is listed, with 2 descendants.
            if (!n.empty || (p != at.end() && nodes[p->second].empty))
                continue;
            std::vector<std::string> names{n.name};
            std::string up = n.parent;
            std::unordered_set<std::string> seen{n.id};
            // Climbs to build the path, past `top` when that is not the root. The step limit and
            // `seen` both end the climb if parent links form a loop.
            for (int step = 0;
                 step < idx::kMaxFolderDepth && !up.empty() && up != ROOT_FOLDER_ID && seen.insert(up).second;
                 ++step) {
                // Folders already loaded are taken from memory; the statement is needed for `top`
                // and the folders above it.
                if (const auto known = at.find(up); known != at.end()) {
                    names.push_back(nodes[known->second].name);
                    up = nodes[known->second].parent;
                    continue;
                }
                // The statement still holds the row of the previous ancestor, so it is reset
                // before a new id is bound.
                stored.reset();
                stored.bind(1, up);
                if (!stored.executeStep())
                    break;
                names.push_back(stored.getColumn(0).getString());
                up = stored.getColumn(1).getString();
            }
            std::string path;
            // Names were collected from the folder upwards, so they are joined in reverse: {"c",
            // "b", "a"} becomes "a/b/c".
            for (auto name = names.rbegin(); name != names.rend(); ++name)
                path += (path.empty() ? "" : "/") + *name;
            out.push_back({n.id, n.name, n.parent, std::move(path), n.descendants});
            // Tested after the push, so the list has at least one entry whenever a folder
            // qualifies. The cut follows visiting order.
            if (static_cast<std::int64_t>(out.size()) >= limit)
                break;
        }
        return out;
    }
}

// One function shared by the whole process and empty until set; the static local is created on
// first use.
std::function<void()>& after_empty_listing_hook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

namespace testing {
// The hook runs between listing and marking, with the write transaction open. Passing an empty
// function removes it.
void set_after_empty_listing_hook(std::function<void()> hook)
{
    after_empty_listing_hook() = std::move(hook);
}
} // namespace testing

Result<std::vector<EmptyFolder>>
list_empty_folders(const IndexRef& index, const FolderId& parent, std::int64_t limit)
{
    // A limit of 0 or below becomes 1.
    limit = std::max<std::int64_t>(1, limit);
    const std::string top = folder_or_root(parent).value;
    try {
        QV_TRY(auto db, get_db_connection(index.db_path, kFileDeleteTimeoutSeconds));
        return list_empty_folders_in_conn(*db, top, limit);
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

// Reports failures as lines in `errors`, not as a Result. A selection that neither takes all nor
// names a folder returns before the database is opened.
EmptyFoldersDeletion
delete_empty_folders(const IndexRef& index, const FolderId& parent, const EmptyFolderSelection& selection)
{
    EmptyFoldersDeletion out;
    if (!selection.takes_all() && selection.folder_ids().empty())
        return out;
    const std::string top = folder_or_root(parent).value;
    try {
        const auto start = std::chrono::steady_clock::now();
        auto db = get_db_connection(index.db_path, kFolderDeleteTimeoutSeconds);
        if (!db.ok()) {
            out.errors.push_back(db.error().message);
            return out;
        }
        const auto layout = idx::detect_counter_layout(**db);
        if (!layout || !layout->usable()) {
            out.errors.push_back(unusable_layout().message);
            return out;
        }
        TrashedTrees done;
        auto written = sq::write_transaction(**db, [&](sq::Database& conn) {
            // Listed inside the deleting transaction: a file moved into a candidate meanwhile either came
            // first (the folder is no candidate) or waits for the write lock; it never goes with it.
            out = {};
            // Both captured variables are cleared at the start of the body, so nothing from an
            // earlier run of it could be added in.
            done = {};
            // At most this many candidates are listed, so taking all deletes no more than that
            // many topmost folders in one call, plus what lies below them.
            auto candidates = list_empty_folders_in_conn(conn, top, kEmptyFolderLimit);
            // Aborting here ends the transaction with the listing's own error, which then lands in
            // `errors`.
            if (!candidates.ok())
                throw sq::TransactionAbort(candidates.error());
            if (const auto& hook = after_empty_listing_hook())
                hook();
            std::vector<std::string> chosen;
            if (selection.takes_all()) {
                for (const auto& c : *candidates)
                    chosen.push_back(c.id);
            } else {
                // An id counts only if it is a candidate right now, so a folder that has gained a
                // file since it was shown is dropped without an error. A folder nested in another
                // empty one is no candidate either; its topmost folder has to be named.
                std::set<std::string> known;
                for (const auto& c : *candidates)
                    known.insert(c.id);
                std::set<std::string> taken;
                for (const auto& id : selection.folder_ids())
                    if (known.contains(id) && taken.insert(id).second)
                        chosen.push_back(id);
            }
            // Counts what passed the filter, not the length of the selection: three ids with one
            // repeated and one no longer empty give 1.
            out.requested = static_cast<std::int64_t>(chosen.size());
            if (!chosen.empty())
                done = trash_folder_trees_in_conn(conn, *layout, "_qv_delete_empty_folders", chosen);
        });
        if (!written.ok()) {
            out.errors.push_back(written.error().message);
            return out;
        }
        for (const auto& [root, folder_parent] : done.roots)
            out.deleted_ids.push_back(root);
        // Counts the chosen topmost folders. For an empty chain A, B, C this is 1, while
        // `done.folders` in the log is 3.
        out.deleted = static_cast<std::int64_t>(done.roots.size());
        if (out.requested > 0)
            logger()->info("Delete cartelle vuote completato requested={} roots={} folders={} ms={}",
                           out.requested,
                           out.deleted,
                           done.folders,
                           elapsed_ms(start));
    } catch (const std::exception& e) {
        out.errors.push_back(sq::to_error(e).message);
    }
    return out;
}

Result<bool> delete_file(const IndexRef& index, std::string_view message_id, std::string_view channel_id)
{
    // A group has no single row to mark, so either virtual mark sends it to mark_files_deleted,
    // whose pair takes the channel first. Any marked row makes the answer true.
    if (channel_id == storage::VIRTUAL_CHANNEL_ID || storage::is_virtual_message_id(message_id)) {
        QV_TRY(auto marked,
               mark_files_deleted(index, {FilePair{std::string(channel_id), std::string(message_id)}}));
        return marked > 0;
    }
    QV_TRY(auto db, get_db_connection(index.db_path, kFileDeleteTimeoutSeconds));
    const auto layout = idx::detect_counter_layout(*db);
    if (!layout || !layout->usable())
        return unusable_layout();
    bool deleted = false;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        deleted = false;
        // Folder and size are read before the update, as the query asks for an active row and
        // would find nothing afterwards. Both are needed to correct the counters.
        SQLite::Statement row(conn,
                              "SELECT COALESCE(NULLIF(f.parent_id, ''), '0000000000'), " +
                                  layout->file_size_sql("f") +
                                  " FROM files f WHERE f.rowid = ? AND f.status = 'active'");
        SQLite::Statement trash(conn,
                                "UPDATE files SET status = 'deleted' WHERE rowid = ? AND status = 'active'");
        // Walks the candidates until one is active and handles just that one; with none active the
        // answer is false.
        for (const auto rowid : idx::find_file_rowids(conn, index.keys, channel_id, message_id)) {
            row.reset();
            row.bind(1, rowid);
            if (!row.executeStep())
                continue;
            const std::string folder = row.getColumn(0).getString();
            const std::int64_t size = row.getColumn(1).getInt64();
            // Bound without a reset because it runs at most once: each path after it leaves the
            // lambda.
            trash.bind(1, rowid);
            // No row changed means nothing left the folder, so the counters must not be lowered.
            if (trash.exec() == 0)
                return;
            // Applies the difference instead of recounting: trashing a 2048-byte file passes -1
            // and -2048. It shares the transaction with the status change, so the two are
            // committed together.
            idx::bump_subtree_files(conn, *layout, FolderId{folder}, -1, -size);
            deleted = true;
            return;
        }
    }));
    return deleted;
}

} // namespace qv::file_manager
