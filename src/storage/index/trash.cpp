/*
 * Lists, restores and permanently deletes the files and folders whose status is 'deleted'. The
 * operations work on a connection from open_for_trash; restores and selected deletions load their
 * targets into temporary tables and change the rows in one write transaction, which ends with a
 * recount of the touched folders. Emptying needs no selection: it deletes batch by batch, each in
 * its own transaction, and lifts live rows out of trashed folders before those folders go. Helpers
 * that run inside a write throw to make the transaction fail, and the public methods hand the
 * failure back as a Result.
 */
#include "storage/index/trash.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/env.h"
#include "base/logging.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/base_schema.h"
#include "storage/index/counter_layout.h"
#include "storage/index/file_counter_delta.h"
#include "storage/index/folder_names.h"
#include "storage/index/folder_tree.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/performance_migration.h"
#include "storage/index/row_lookup.h"
#include "storage/index/touched_recount.h"

namespace qv::storage::index {
namespace {

// Bounds the number of ? marks in one statement, because SQLite limits how many parameters a
// statement may have.
constexpr std::size_t kCountChunk = 800;

std::shared_ptr<qv::log::Logger> logger()
{
    return log::get("quiverly.db");
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start)
{
    // The steady clock is not moved by changes of the system time, so the logged duration stays
    // meaningful.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

/// A file pair as the SQL below binds it: the stored texts.
struct StoredPair
{
    std::string channel;
    std::string message;
};

// Drops pairs with an empty half and repeated pairs, keeping the order of first appearance. The
// comparison is on the exact text: "-1005" and "5" remain two different channels here.
std::vector<StoredPair> normalise_pairs(const std::vector<FilePair>& pairs)
{
    std::vector<StoredPair> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& pair : pairs) {
        if (pair.channel_id.value.empty() || pair.message_id.value.empty()) {
            continue;
        }
        if (seen.insert({pair.channel_id.value, pair.message_id.value}).second) {
            out.push_back({pair.channel_id.value, pair.message_id.value});
        }
    }
    return out;
}

/// Each pair once per stored spelling of its channel ("-100<id>", "-<id>", bare): a restore names a row
/// whatever form its writer gave the channel.
std::vector<FilePair> with_channel_forms(const std::vector<FilePair>& pairs)
{
    std::vector<FilePair> out;
    for (const auto& pair : pairs) {
        // The given spelling goes in first and may come again among its variants; restore passes
        // the result through normalise_pairs, which removes the repeat.
        out.push_back(pair);
        for (auto& form : channel_id_variants(pair.channel_id.value))
            out.push_back(FilePair{ChannelRef{std::move(form)}, pair.message_id});
    }
    return out;
}

// Dropping the root keeps a selection from covering the whole tree by naming it. A list holding
// just the root and empty ids comes back empty, and without file pairs the callers then return
// before opening the database.
std::vector<std::string> normalise_folders(const std::vector<FolderId>& folders)
{
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& folder : folders) {
        const auto& id = folder.value;
        if (id.empty() || id == kRootFolderId) {
            continue;
        }
        if (seen.insert(id).second) {
            out.push_back(id);
        }
    }
    return out;
}

/// The three temporary tables of one bulk operation ("_qv_restore" or "_qv_delete"), private to the
/// connection and dropped by the destructor whatever happened.
class SelectionTables final
{
public:
    SelectionTables(sqlite::Database& db, std::string prefix)
        : m_db(db)
        , m_prefix(std::move(prefix))
    {
        // An earlier drop that failed can have left tables of these names on the connection, and
        // CREATE TEMP TABLE would then throw.
        drop();
        // lookup_hash finds a row whose identifiers are tokens; the pair finds the stored text exactly.
        m_db.exec(
            fmt::format("CREATE TEMP TABLE {}_files (channel_id TEXT NOT NULL, message_id TEXT NOT NULL,"
                        " lookup_hash TEXT, PRIMARY KEY (channel_id, message_id)) WITHOUT ROWID",
                        m_prefix));
        // The schema prefix stands on the index name because SQLite does not accept one on the
        // table name after ON. The index serves the hash join of listed_file_rowids_sql; the
        // primary key serves the exact one.
        m_db.exec(fmt::format("CREATE INDEX temp.{0}_files_hash ON {0}_files(lookup_hash)", m_prefix));
        m_db.exec(
            fmt::format("CREATE TEMP TABLE {}_folder_roots (id TEXT PRIMARY KEY) WITHOUT ROWID", m_prefix));
        m_db.exec(
            fmt::format("CREATE TEMP TABLE {}_folder_tree (id TEXT PRIMARY KEY) WITHOUT ROWID", m_prefix));
    }

    ~SelectionTables() { drop(); }

    // A copy would drop, in its destructor, the tables the other object is still using.
    SelectionTables(const SelectionTables&) = delete;
    SelectionTables& operator=(const SelectionTables&) = delete;

    // The three names are given without "temp.": SQLite looks in the temporary schema first, so
    // they resolve to this connection's tables.
    [[nodiscard]] std::string files() const { return m_prefix + "_files"; }

    [[nodiscard]] std::string roots() const { return m_prefix + "_folder_roots"; }

    [[nodiscard]] std::string tree() const { return m_prefix + "_folder_tree"; }

    /// Fills the tables; returns the size of the tree (the listed folders that exist and all below them).
    std::int64_t load(const IdentifierKeys& keys,
                      const std::vector<StoredPair>& pairs,
                      const std::vector<std::string>& folders)
    {
        // Starting from empty tables lets load run again on the same object without mixing two
        // selections.
        for (const auto& table : {files(), roots(), tree()}) {
            m_db.exec("DELETE FROM " + table);
        }
        SQLite::Statement add_file(
            m_db,
            fmt::format("INSERT OR IGNORE INTO {} (channel_id, message_id, lookup_hash)"
                        " VALUES (?, ?, ?)",
                        files()));
        for (const auto& pair : pairs) {
            add_file.reset();
            add_file.bind(1, pair.channel);
            add_file.bind(2, pair.message);
            // The hash is computed from the pair as given, so a row whose stored identifiers are
            // tokens can still be found through files.lookup_hash.
            if (keys.on()) {
                add_file.bind(3, pair_lookup_hash(keys, pair.channel, pair.message));
            } else {
                // The one-argument bind stores NULL, which the hash join leaves out.
                add_file.bind(3);
            }
            add_file.exec();
        }
        // Ids that name no folder are accepted here; the join with folders in the next statement
        // drops them, so they do not count in the returned size.
        SQLite::Statement add_root(m_db, fmt::format("INSERT OR IGNORE INTO {} (id) VALUES (?)", roots()));
        for (const auto& id : folders) {
            add_root.reset();
            add_root.bind(1, id);
            add_root.exec();
        }
        // One recursive query for every subtree; a parent cycle ends at the depth bound, the root is never
        // part of it.
        SQLite::Statement fill(
            m_db,
            fmt::format(
                "INSERT OR IGNORE INTO {0} (id)"
                " WITH RECURSIVE sub(id, depth) AS ("
                "  SELECT f.id, 0 FROM folders f JOIN {1} r ON r.id = f.id WHERE f.id <> ?1"
                "  UNION SELECT c.id, sub.depth + 1 FROM folders c JOIN sub ON c.parent_folders = sub.id"
                "  WHERE c.id <> ?1 AND sub.depth < ?2)"
                " SELECT DISTINCT id FROM sub",
                tree(),
                roots()));
        // Both arms of the query exclude this id, so the root is neither a seed nor reached as
        // somebody's child. Status is not looked at: live folders below a listed one belong to the
        // tree as well.
        fill.bind(1, std::string(kRootFolderId));
        // Seeds have depth 0 and children are added while the depth is below the bound. UNION
        // compares (id, depth) pairs, so a cycle A > B > A keeps producing new rows, (A,0), (B,1),
        // (A,2) and so on, until the bound ends it; DISTINCT then leaves one row per id.
        fill.bind(2, kMaxFolderDepth);
        fill.exec();
        return m_db.execAndGet("SELECT COUNT(*) FROM " + tree()).getInt64();
    }

    /// Row ids of files named by a listed pair (exact stored text, or the pair hash).
    [[nodiscard]] std::string listed_file_rowids_sql(const IdentifierKeys& keys) const
    {
        // The returned text is embedded as a sub-select in other statements and reads the
        // temporary table when they run, so load must come first. It has no parameters of its own,
        // which lets callers place it anywhere without shifting their binds.
        auto sql = fmt::format("SELECT f.rowid FROM {} t JOIN files f ON f.channel_id = t.channel_id"
                               " AND f.message_id = t.message_id",
                               files());
        if (keys.on()) {
            // UNION rather than UNION ALL: a row matched both by its text and by its hash comes
            // out once.
            sql += fmt::format(" UNION SELECT f.rowid FROM {} t JOIN files f ON f.lookup_hash = t.lookup_hash"
                               " WHERE t.lookup_hash IS NOT NULL",
                               files());
        }
        return sql;
    }

private:
    void drop() noexcept
    {
        // Each table has its own try, so one that cannot be dropped is logged and the others still
        // go.
        for (const auto& table : {files(), roots(), tree()}) {
            try {
                m_db.exec("DROP TABLE IF EXISTS temp." + table);
            } catch (const std::exception& e) {
                logger()->warn("Tabella temporanea {} non eliminata: {}", table, e.what());
            }
        }
    }

    // Not owned. The connection must outlive this object, because the destructor still runs
    // statements on it; the callers declare the tables after the connection for that reason.
    sqlite::Database& m_db;
    std::string m_prefix;
};

Result<std::unique_ptr<sqlite::Database>> open_for_trash(const std::filesystem::path& db_path,
                                                         const IdentifierKeys& keys)
{
    QV_TRY(auto db, open_index_connection(db_path));
    // Indexes and hashes are brought in order before a caller reads anything: with keys on, the
    // hash arm of listed_file_rowids_sql would miss a row whose lookup_hash had not been filled.
    ensure_hot_path_indexes(*db);
    QV_TRY_VOID(ensure_lookup_hashes(*db, keys));
    return db;
}

TrashListing
read_listing(sqlite::Database& db, const IdentifierKeys& keys, const std::optional<std::string>& parent)
{
    TrashListing out;
    // Without a parent, the top level is every trashed folder whose own parent is not trashed,
    // including one whose parent row does not exist. If trashed A holds trashed B, this lists A
    // alone, and B appears when A is given as the parent.
    const std::string folder_where =
        parent ? "f.status = 'deleted' AND f.parent_folders = ?"
               : "f.status = 'deleted' AND NOT EXISTS (SELECT 1 FROM folders p WHERE p.id = f.parent_folders"
                 " AND p.status = 'deleted')";
    SQLite::Statement folders(db,
                              "SELECT f.id, f.name FROM folders f WHERE " + folder_where +
                                  " ORDER BY f.name COLLATE NOCASE ASC");
    // The ? is in the text only when a parent is given; binding without it would throw.
    if (parent) {
        folders.bind(1, *parent);
    }
    while (folders.executeStep()) {
        out.folders.push_back(
            {sqlite::column_text(folders.getColumn(0)), sqlite::column_text(folders.getColumn(1))});
    }
    // The same rule for files, through parent_id: a file trashed on its own in a live folder is at
    // the top level, while one inside a trashed folder shows up when that folder is listed.
    const std::string file_where =
        parent ? "f.status = 'deleted' AND f.parent_id = ?"
               : "f.status = 'deleted' AND NOT EXISTS (SELECT 1 FROM folders p WHERE p.id = f.parent_id"
                 " AND p.status = 'deleted')";
    SQLite::Statement files(db,
                            "SELECT f.message_id, f.file_name, COALESCE(f.peso, 0), f.date, f.channel_id"
                            " FROM files f WHERE " +
                                file_where + " ORDER BY f.date DESC");
    if (parent) {
        files.bind(1, *parent);
    }
    while (files.executeStep()) {
        // Message and channel ids pass through plain_identifier because the columns may hold
        // tokens. The values follow the order of the SELECT, with the size third and the date
        // fourth.
        out.files.push_back({plain_identifier(keys, sqlite::column_text(files.getColumn(0))),
                             sqlite::column_text(files.getColumn(1)),
                             files.getColumn(2).getDouble(),
                             sqlite::column_text(files.getColumn(3)),
                             plain_identifier(keys, sqlite::column_text(files.getColumn(4)))});
    }
    return out;
}

/// For each id of `ids`, `query_for(chunk)` run over chunks of at most 800 ids; the callback sees each row.
void for_each_chunk(sqlite::Database& db,
                    const std::vector<std::string>& ids,
                    std::string_view sql_template,
                    const std::function<void(SQLite::Statement&)>& on_row)
{
    // 1700 ids make three queries, of 800, 800 and 100; an empty list makes none. A DISTINCT in
    // the template holds within one chunk, not across chunks.
    for (std::size_t start = 0; start < ids.size(); start += kCountChunk) {
        const auto end = std::min(ids.size(), start + kCountChunk);
        std::string marks;
        for (std::size_t i = start; i < end; ++i) {
            marks += i == start ? "?" : ", ?";
        }
        // The template is known only at run time, hence fmt::runtime; its {} takes the list of
        // marks, so it must stand inside an IN (...).
        SQLite::Statement query(db, fmt::format(fmt::runtime(sql_template), marks));
        int position = 1;
        for (std::size_t i = start; i < end; ++i) {
            query.bind(position++, ids[i]);
        }
        while (query.executeStep()) {
            on_row(query);
        }
    }
}

// One trashed folder met by find_empty_trash_folders. Links between folders are positions in the
// node vector, which stay valid while the vector grows, where pointers would not.
struct CollectedFolder
{
    std::string id;
    std::string name;
    std::string parent;
    std::vector<std::size_t> children;
    // Set by any file row directly in the folder, whatever its status.
    bool has_files = false;
    // Set by a direct subfolder that is not trashed; such a subfolder is not itself a node.
    bool has_live_subfolder = false;
    // Meaningful only after the bottom-up pass, since it depends on the whole subtree.
    bool empty = false;
    // Counts the collected folders at every depth below this one, not just the direct children.
    std::int64_t descendants = 0;
};

// Finds trashed folders whose subtree holds no file row and no live folder, and returns the
// highest folder of each such subtree. If trashed A holds trashed B and C and C holds a file, A
// and C fail and B is returned; without that file the answer is A alone, with 2 descendants.
// Contents are looked up by two chunked queries, then decided from the leaves upwards.
std::vector<EmptyTrashFolder> find_empty_trash_folders(sqlite::Database& db,
                                                       const std::optional<std::string>& parent_id,
                                                       std::int64_t limit)
{
    std::vector<EmptyTrashFolder> out;
    if (parent_id) {
        // A parent that does not exist or is not in the trash gives an empty list, not an error.
        SQLite::Statement check(db, "SELECT 1 FROM folders WHERE id = ? AND status = 'deleted'");
        check.bind(1, *parent_id);
        if (!check.executeStep()) {
            return out;
        }
    }
    // With a parent the walk starts at its direct trashed children; without one it starts at the
    // folders read_listing shows at the top level.
    const std::string seeds =
        parent_id ? "SELECT id FROM folders WHERE status = 'deleted' AND parent_folders = ?"
                  : "SELECT f.id FROM folders f WHERE f.status = 'deleted' AND NOT EXISTS"
                    " (SELECT 1 FROM folders p WHERE p.id = f.parent_folders AND p.status = 'deleted')";
    SQLite::Statement collect(
        db,
        "WITH RECURSIVE c(id, depth) AS (SELECT id, 0 FROM (" + seeds +
            ") UNION SELECT f.id, c.depth + 1 FROM folders f JOIN c ON f.parent_folders = c.id"
            " WHERE f.status = 'deleted' AND c.depth < :depth)"
            " SELECT f.id, f.name, f.parent_folders FROM folders f WHERE f.id IN (SELECT id FROM c)");
    if (parent_id) {
        // The ? of the seeds stands before :depth in the text, so it is parameter 1; :depth is
        // bound by name because its position depends on whether the ? is there.
        collect.bind(1, *parent_id);
    }
    collect.bind(":depth", kMaxFolderDepth);
    std::vector<CollectedFolder> nodes;
    std::unordered_map<std::string, std::size_t> index_of;
    while (collect.executeStep()) {
        auto parent = sqlite::column_text(collect.getColumn(2));
        // A folder without a parent is reported as standing in the root.
        if (parent.empty()) {
            parent = std::string(kRootFolderId);
        }
        // Taken before push_back, so nodes.size() is the position this node is about to get.
        index_of.emplace(sqlite::column_text(collect.getColumn(0)), nodes.size());
        CollectedFolder node;
        node.id = sqlite::column_text(collect.getColumn(0));
        node.name = sqlite::column_text(collect.getColumn(1));
        node.parent = std::move(parent);
        nodes.push_back(std::move(node));
    }
    if (nodes.empty()) {
        return out;
    }
    std::vector<std::string> ids;
    ids.reserve(nodes.size());
    for (const auto& node : nodes) {
        ids.push_back(node.id);
    }
    // No condition on status: a trashed file keeps its folder from being empty just as a live one
    // does, since deleting the folder would take the file away.
    for_each_chunk(
        db, ids, "SELECT DISTINCT parent_id FROM files WHERE parent_id IN ({})", [&](SQLite::Statement& row) {
            if (const auto it = index_of.find(sqlite::column_text(row.getColumn(0))); it != index_of.end()) {
                nodes[it->second].has_files = true;
            }
        });
    // IS NOT also matches a NULL status, which <> would silently pass over, so such a subfolder
    // counts as live. Trashed subfolders are not asked for here: they are judged as nodes of their
    // own.
    for_each_chunk(db,
                   ids,
                   "SELECT DISTINCT parent_folders FROM folders WHERE parent_folders IN ({})"
                   " AND status IS NOT 'deleted'",
                   [&](SQLite::Statement& row) {
                       if (const auto it = index_of.find(sqlite::column_text(row.getColumn(0)));
                           it != index_of.end()) {
                           nodes[it->second].has_live_subfolder = true;
                       }
                   });

    std::vector<std::size_t> tops;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto parent = index_of.find(nodes[i].parent);
        // A top is a folder whose parent was not collected, or which is its own parent; as its own
        // child it would feed its own sums. A longer cycle has no top, so its members never enter
        // `order` and are not reported.
        if (parent == index_of.end() || parent->second == i) {
            tops.push_back(i);
        } else {
            nodes[parent->second].children.push_back(i);
        }
    }
    // Depth first with an explicit stack: leaves decide before their parents.
    std::vector<std::size_t> order;
    std::vector<char> seen(nodes.size(), 0);
    for (const auto top : tops) {
        std::vector<std::size_t> stack{top};
        while (!stack.empty()) {
            const auto at = stack.back();
            stack.pop_back();
            if (seen[at]) {
                continue;
            }
            seen[at] = 1;
            order.push_back(at);
            // Pushed in reverse, so the children are popped, and later reported, in the order in
            // which they were collected.
            for (auto it = nodes[at].children.rbegin(); it != nodes[at].children.rend(); ++it) {
                stack.push_back(*it);
            }
        }
    }
    // `order` has each parent before its children; read backwards, the children's values are final
    // when the parent adds them up.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        auto& node = nodes[*it];
        node.empty = !node.has_files && !node.has_live_subfolder;
        for (const auto child : node.children) {
            // The child itself plus all below it: for a chain A > B > C, C has 0, B has 1 and A
            // has 2.
            node.descendants += 1 + nodes[child].descendants;
            node.empty = node.empty && nodes[child].empty;
        }
    }
    for (const auto at : order) {
        // The limit counts returned folders, not examined ones. It is tested before each
        // candidate, so a limit of 2 ends the loop as soon as two were added.
        if (static_cast<std::int64_t>(out.size()) >= limit) {
            break;
        }
        const auto& node = nodes[at];
        const auto parent = index_of.find(node.parent);
        // Below an empty parent nothing is reported, because the parent's own subtree already
        // covers it. The last comparison keeps a folder that is its own parent from being ruled
        // out by itself.
        if (!node.empty ||
            (parent != index_of.end() && nodes[parent->second].empty && parent->second != at)) {
            continue;
        }
        std::vector<std::string> names{node.name};
        auto up = parent;
        // Names are gathered from the folder upwards, through collected folders only, so the path
        // begins at the highest trashed folder of the walk and not at the root. The step bound
        // ends the climb on a cycle.
        for (int step = 0; step < kMaxFolderDepth && up != index_of.end(); ++step) {
            names.push_back(nodes[up->second].name);
            const auto next = index_of.find(nodes[up->second].parent);
            up = next != index_of.end() && next->second != up->second ? next : index_of.end();
        }
        std::string path;
        // Reversed to read from the top: the names "Empty", "2020", "Old" become "Old/2020/Empty".
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            path += path.empty() ? *name : "/" + *name;
        }
        out.push_back({node.id, node.name, node.parent, std::move(path), node.descendants});
    }
    return out;
}

/// The nearest ancestor of the trashed folder `trashed` that is not trashed, the root when the chain has
/// none. With a `moving` folder, that folder and everything below it are never the answer: on a parent
/// cycle through the trash the nearest live ancestor can be the very folder being lifted.
std::string nearest_live_ancestor(sqlite::Database& db,
                                  const std::string& trashed,
                                  const CounterLayout* layout = nullptr,
                                  const std::optional<std::string>& moving = std::nullopt)
{
    SQLite::Statement step(db, "SELECT parent_folders, status FROM folders WHERE id = ?");
    std::unordered_set<std::string> visited;
    // The walk begins at the folder itself, so an id that turns out to be live is returned
    // unchanged.
    std::string at = trashed;
    // An empty parent, a folder without a row and a return to a visited folder all end the walk,
    // and the answer is then the root.
    while (!at.empty() && visited.insert(at).second) {
        step.reset();
        step.bind(1, at);
        if (!step.executeStep()) {
            break;
        }
        const auto parent = sqlite::column_text(step.getColumn(0));
        // The test against the moving folder runs only when both it and a layout were passed.
        // Without it a folder could be placed below itself, and its branch would hang from
        // nothing.
        if (sqlite::column_text(step.getColumn(1)) != kStatusDeleted &&
            !(moving && layout && folder_is_within(db, *moving, at).value_or(false))) {
            return at;
        }
        at = parent;
    }
    return std::string(kRootFolderId);
}

// What a lift did: emptying uses the moves for its totals and the touched ids for the recount.
struct Lift
{
    // Folders and files together.
    std::int64_t moves = 0;
    std::vector<std::string> touched; // the old and new parents of what moved
};

/// Moves active folders and files whose parent is a trashed folder to the nearest active ancestor, so that
/// deleting the trashed folders (and the foreign-key cascade) never takes live rows along.
Lift lift_live_rows_out_of_trash(sqlite::Database& db)
{
    Lift out;
    // The moves are collected before any is made: the updates change parent_folders, the very
    // column this SELECT joins on.
    std::vector<std::pair<std::string, std::string>> folder_moves; // id, trashed parent
    {
        SQLite::Statement query(db,
                                "SELECT c.id, c.parent_folders FROM folders p JOIN folders c"
                                " ON c.parent_folders = p.id WHERE p.status = 'deleted'"
                                " AND c.status IS NOT 'deleted' AND p.id <> '0000000000'");
        while (query.executeStep()) {
            folder_moves.emplace_back(sqlite::column_text(query.getColumn(0)),
                                      sqlite::column_text(query.getColumn(1)));
        }
    }
    std::vector<std::pair<std::int64_t, std::string>> file_moves; // rowid, trashed parent
    {
        SQLite::Statement query(
            db,
            "SELECT f.rowid, f.parent_id FROM folders p JOIN files f ON f.parent_id = p.id"
            " WHERE p.status = 'deleted' AND f.status IS NOT 'deleted'");
        while (query.executeStep()) {
            file_moves.emplace_back(query.getColumn(0).getInt64(), sqlite::column_text(query.getColumn(1)));
        }
    }
    // Only a folder can end up below itself, so the layout is detected just when folders have to
    // move; the file moves below do without it.
    const auto layout = folder_moves.empty() ? std::nullopt : detect_counter_layout(db);
    // A NULL in the second parameter keeps the name as it is.
    SQLite::Statement move_folder(
        db, "UPDATE folders SET parent_folders = ?, name = COALESCE(?, name) WHERE id = ?");
    // A folder whose name is NULL gives no row and is moved without looking for a namesake.
    SQLite::Statement name_of(db, "SELECT name FROM folders WHERE id = ? AND name IS NOT NULL");
    for (const auto& [id, parent] : folder_moves) {
        // Moves of earlier folders may have changed the chain above this one: read it as it is now.
        const auto target = nearest_live_ancestor(db, parent, layout ? &*layout : nullptr, id);
        // The old parent loses active content and the new one gains it, so both need a recount.
        // Repeated ids are harmless, as they end up in a set there.
        out.touched.push_back(parent);
        out.touched.push_back(target);
        // Beside an active namesake the lifted folder takes the next free name, so neither is hidden.
        name_of.reset();
        name_of.bind(1, id);
        std::optional<std::string> renamed;
        if (name_of.executeStep()) {
            const std::string name = name_of.getColumn(0).getString();
            // A value different from the current name means the name is taken at the target;
            // otherwise the rename stays unset and COALESCE keeps the old one.
            if (auto free = next_available_folder_name(db, target, name, id); free != name)
                renamed = std::move(free);
        }
        name_of.reset();
        move_folder.reset();
        move_folder.bind(1, target);
        if (renamed)
            move_folder.bind(2, *renamed);
        else
            move_folder.bind(2);
        move_folder.bind(3, id);
        move_folder.exec();
        // Its path (its ancestors' names) changes with its parent, and so do its descendants'.
        rewrite_subtree_paths(db, id);
    }
    // One walk per trashed parent, however many files it holds. The cache is valid because the
    // folder moves are finished by now and the file updates do not change any chain.
    std::unordered_map<std::string, std::string> target_of;
    SQLite::Statement move_file(db, "UPDATE files SET parent_id = ? WHERE rowid = ?");
    for (const auto& [rowid, parent] : file_moves) {
        auto it = target_of.find(parent);
        if (it == target_of.end()) {
            it = target_of.emplace(parent, nearest_live_ancestor(db, parent)).first;
            out.touched.push_back(parent);
            out.touched.push_back(it->second);
        }
        move_file.reset();
        move_file.bind(1, it->second);
        move_file.bind(2, rowid);
        move_file.exec();
    }
    if (!folder_moves.empty() || !file_moves.empty()) {
        logger()->info("Elementi attivi spostati fuori dal cestino folders={} files={}",
                       folder_moves.size(),
                       file_moves.size());
    }
    out.moves = static_cast<std::int64_t>(folder_moves.size() + file_moves.size());
    return out;
}

/// Inside the restoring write: a restored folder or file whose chain still holds a trashed folder joins the
/// parent of the highest one, as the emptying's lift does, so nothing restored is hidden from the listings.
void rehome_restored_rows(sqlite::Database& db,
                          const std::string& tree,
                          const std::string& listed_file_rowids,
                          std::vector<std::string>& touched)
{
    // Only the upper edge of the restored trees is examined: a folder whose parent is also in the
    // tree moves along with it. COALESCE lets a folder with a NULL parent through, where NULL NOT
    // IN (...) would drop the row.
    std::vector<std::pair<std::string, std::string>> folders; // id, parent
    {
        SQLite::Statement query(db,
                                fmt::format("SELECT f.id, COALESCE(CAST(f.parent_folders AS TEXT), '')"
                                            " FROM folders f JOIN {0} t ON t.id = f.id"
                                            " WHERE f.status IS NOT 'deleted'"
                                            " AND COALESCE(f.parent_folders, '') NOT IN (SELECT id FROM {0})",
                                            tree));
        while (query.executeStep())
            folders.emplace_back(sqlite::column_text(query.getColumn(0)),
                                 sqlite::column_text(query.getColumn(1)));
    }
    SQLite::Statement move_folder(
        db, "UPDATE folders SET parent_folders = ?, name = COALESCE(?, name) WHERE id = ?");
    SQLite::Statement name_of(db, "SELECT name FROM folders WHERE id = ? AND name IS NOT NULL");
    std::int64_t moved_folders = 0;
    for (const auto& [id, parent] : folders) {
        const auto target = open_ancestor(db, parent);
        // Nothing trashed lies above, so the folder stays where it is and keeps its name.
        if (target == parent)
            continue;
        name_of.reset();
        name_of.bind(1, id);
        std::optional<std::string> renamed;
        if (name_of.executeStep()) {
            // Each move is written before the next name is looked up, so of two restored namesakes
            // that land in the same folder the second sees the first.
            const std::string name = name_of.getColumn(0).getString();
            if (auto free = next_available_folder_name(db, target, name, id); free != name)
                renamed = std::move(free);
        }
        name_of.reset();
        move_folder.reset();
        move_folder.bind(1, target);
        if (renamed)
            move_folder.bind(2, *renamed);
        else
            move_folder.bind(2);
        move_folder.bind(3, id);
        move_folder.exec();
        rewrite_subtree_paths(db, id);
        // The callers' list holds the restored folders themselves; the folders outside the tree
        // that lose or gain one are added here.
        touched.push_back(parent);
        touched.push_back(target);
        ++moved_folders;
    }
    std::vector<std::pair<std::int64_t, std::string>> files; // rowid, parent
    {
        // Read after the folders were moved. Just the listed files need this: those restored
        // through a tree have their parent in that tree, which has already found its place.
        SQLite::Statement query(db,
                                fmt::format("SELECT rowid, COALESCE(parent_id, '') FROM files"
                                            " WHERE rowid IN ({}) AND status IS NOT 'deleted'",
                                            listed_file_rowids));
        while (query.executeStep())
            files.emplace_back(query.getColumn(0).getInt64(), sqlite::column_text(query.getColumn(1)));
    }
    std::unordered_map<std::string, std::string> target_of;
    SQLite::Statement move_file(db, "UPDATE files SET parent_id = ? WHERE rowid = ?");
    std::int64_t moved_files = 0;
    for (const auto& [rowid, parent] : files) {
        // open_ancestor is asked once per distinct parent; the file updates do not change the
        // folder chains, so the answer holds for the following files too.
        auto it = target_of.find(parent);
        if (it == target_of.end())
            it = target_of.emplace(parent, open_ancestor(db, parent)).first;
        // The file already sits in an open place, and restore has put its folder among the touched
        // ones.
        if (it->second == parent)
            continue;
        touched.push_back(parent);
        touched.push_back(it->second);
        move_file.reset();
        move_file.bind(1, it->second);
        move_file.bind(2, rowid);
        move_file.exec();
        ++moved_files;
    }
    if (moved_folders + moved_files > 0)
        logger()->info("Elementi ripristinati fuori da cartelle nel cestino folders={} files={}",
                       moved_folders,
                       moved_files);
}

/// Inside a write: the counters of the touched folders and their ancestors back to a recount; a failure or
/// a stop ends the caller's transaction.
void recount_counters(sqlite::Database& db,
                      const std::vector<std::string>& touched,
                      RecountScope scope,
                      const StopToken& stop)
{
    // The body of a write transaction returns nothing, so a failed Result has to become an
    // exception to undo the write.
    if (auto recounted = recount_touched_folders(db, touched, scope, stop); !recounted.ok()) {
        throw sqlite::TransactionAbort(recounted.error());
    }
}

// Throws instead of returning a flag, so that everything the surrounding transaction has done so
// far is undone. It therefore belongs inside a write and before work that should not be started in
// vain.
void stop_point(const StopToken& stop)
{
    if (stop.stop_requested()) {
        throw sqlite::TransactionAbort(Error(ErrorCode::canceled, "operazione interrotta"));
    }
}

// Runs the text as it stands, with no binds; the callers build it from the temporary tables'
// names. NULLs are left out, so a row without a parent adds nothing to the touched folders.
std::vector<std::string> column_values(sqlite::Database& db, const std::string& sql)
{
    std::vector<std::string> out;
    SQLite::Statement query(db, sql);
    while (query.executeStep()) {
        if (!query.getColumn(0).isNull()) {
            out.push_back(sqlite::column_text(query.getColumn(0)));
        }
    }
    return out;
}

/// The deletion of delete_items_permanently inside the caller's write transaction; `tree_size` gets the
/// number of folders of the selected subtrees.
PermanentDeletion delete_selection(sqlite::Database& conn,
                                   SelectionTables& tables,
                                   const IdentifierKeys& keys,
                                   const std::vector<StoredPair>& pairs,
                                   const std::vector<std::string>& roots,
                                   std::int64_t& tree_size,
                                   RecountScope scope,
                                   const StopToken& stop)
{
    PermanentDeletion out;
    // Loaded inside the write transaction, so the tree is the one that exists when the rows are
    // deleted.
    tree_size = tables.load(keys, pairs, roots);
    stop_point(stop);
    // What stays and holds what goes: the listed files' folders and the folders above the deleted trees.
    auto touched = column_values(conn,
                                 fmt::format("SELECT DISTINCT parent_id FROM files WHERE rowid IN ({})",
                                             tables.listed_file_rowids_sql(keys)));
    // Both lists have to be read before the first DELETE, which removes the rows that name these
    // parents. Parents inside the tree are left out because they go too.
    for (auto& parent :
         column_values(conn,
                       fmt::format("SELECT DISTINCT parent_folders FROM folders WHERE id IN"
                                   " (SELECT id FROM {0}) AND parent_folders NOT IN (SELECT id FROM {0})",
                                   tables.tree()))) {
        touched.push_back(std::move(parent));
    }
    // Status is not looked at: a pair in the list is enough for its row to go, live or trashed.
    out.files_deleted +=
        conn.exec(fmt::format("DELETE FROM files WHERE rowid IN ({})", tables.listed_file_rowids_sql(keys)));
    if (tree_size > 0) {
        // The files go before their folders, while parent_id still leads to them, and by a
        // statement of their own so that they are counted. Listed files inside the tree are
        // already gone and are not counted twice.
        out.files_deleted +=
            conn.exec(fmt::format("DELETE FROM files WHERE parent_id IN (SELECT id FROM {})", tables.tree()));
        // The foreign-key cascade removes children before the statement reaches them, so the statement's
        // own count would miss them: every folder of the tree exists and goes.
        conn.exec(fmt::format("DELETE FROM folders WHERE id IN (SELECT id FROM {})", tables.tree()));
        // With A > B > C selected through A this is 3, even if the cascade leaves the DELETE a
        // count of 1.
        out.folders_deleted = tree_size;
    }
    // The recount is the long part that remains; a stop here still undoes the deletions.
    stop_point(stop);
    recount_counters(conn, touched, scope, stop);
    return out;
}

/// One phase of the emptying: the trashed files, batch after batch.
Result<void> empty_trash_files(sqlite::Database& db,
                               std::int64_t batch,
                               const StopToken& stop,
                               TrashEmptying& out,
                               const std::function<void()>& report)
{
    // The loop ends on a batch that finds nothing: 2500 trashed files with a batch of 1000 take
    // four rounds, 1000, 1000, 500 and 0, and file_batches counts the last one too.
    for (;;) {
        // A stop is not an error here: the committed batches stay, and the caller reads `stopped`
        // along with the partial totals.
        if (stop.stop_requested()) {
            out.stopped = true;
            return ok_result();
        }
        std::int64_t deleted = 0;
        QV_TRY_VOID(sqlite::write_transaction(db, [&](sqlite::Database& conn) {
            SQLite::Statement remove(conn,
                                     "DELETE FROM files WHERE rowid IN (SELECT rowid FROM files"
                                     " WHERE status = 'deleted' LIMIT ?)"); // any order: all of them go
            remove.bind(1, batch);
            deleted = remove.exec();
        }));
        // Added after the transaction has succeeded, so a failed batch does not appear in the
        // totals.
        ++out.file_batches;
        out.files += deleted;
        report();
        if (deleted == 0)
            return ok_result();
    }
}

/// The other phase: the trashed folders, with the live rows below them lifted out first.
Result<void> empty_trash_folders(sqlite::Database& db,
                                 RecountScope scope,
                                 std::int64_t batch,
                                 const StopToken& stop,
                                 TrashEmptying& out,
                                 const std::function<void()>& report)
{
    while (!out.stopped) {
        if (stop.stop_requested()) {
            out.stopped = true;
            break;
        }
        // Filled inside the transaction and added to the totals once it has succeeded.
        std::int64_t deleted = 0;
        std::int64_t files_deleted = 0;
        std::int64_t moved = 0;
        QV_TRY_VOID(sqlite::write_transaction(db, [&](sqlite::Database& conn) {
            // In the same transaction as the deletion: nothing can move into a trashed folder in between.
            const auto lift = lift_live_rows_out_of_trash(conn);
            moved = lift.moves;
            // The recount gets an empty stop token, so a stop requested now does not fail the
            // batch as canceled; it is noticed at the top of the next round.
            if (!lift.touched.empty()) {
                // Before the deletion: what goes holds no active row any more, so taking it away leaves
                // every counter as it is.
                recount_counters(conn, lift.touched, scope, StopToken());
            }
            // A folder trashed after the file phase still holds its trashed files: they go with it, never
            // left behind without a folder.
            files_deleted = conn.exec("DELETE FROM files WHERE status = 'deleted' AND parent_id IN"
                                      " (SELECT id FROM folders WHERE status = 'deleted')");
            // Counted before and after instead of taking the DELETE's own number: if one picked
            // folder brings four trashed subfolders along, 10 becomes 5 and `deleted` is 5. A
            // trashed root row is in both counts and cancels out.
            const auto before =
                conn.execAndGet("SELECT COUNT(*) FROM folders WHERE status = 'deleted'").getInt64();
            SQLite::Statement remove(conn,
                                     "DELETE FROM folders WHERE rowid IN (SELECT rowid FROM folders"
                                     " WHERE status = 'deleted' AND id <> ? ORDER BY rowid LIMIT ?)");
            remove.bind(1, std::string(kRootFolderId));
            // Limits the folders picked, not those removed; the cascade can take more than this in
            // one batch.
            remove.bind(2, batch);
            remove.exec();
            // Cascaded trashed subfolders count too.
            deleted =
                before - conn.execAndGet("SELECT COUNT(*) FROM folders WHERE status = 'deleted'").getInt64();
        }));
        ++out.folder_batches;
        out.folders += deleted;
        out.files += files_deleted;
        out.moved_out += moved;
        report();
        // No trashed folder disappeared in this round, so another one would find the same state.
        if (deleted == 0)
            break;
    }
    return ok_result();
}

} // namespace

// The number ends up in a LIMIT. With 0 the loops would delete nothing and take that for an
// emptied trash, which is why the setting has a lower bound.
std::int64_t trash_delete_batch_size()
{
    return env_int("QUIVERLY_SQLITE_TRASH_DELETE_BATCH_SIZE",
                   kDefaultTrashDeleteBatchSize,
                   kMinTrashDeleteBatchSize,
                   std::numeric_limits<std::int32_t>::max());
}

// Opens nothing: each operation makes its own connection, so a wrong path shows up as the error of
// the first call.
TrashStore::TrashStore(std::filesystem::path db_path, IdentifierKeys keys)
    : m_db_path(std::move(db_path))
    , m_keys(std::move(keys))
{}

TrashStore TrashStore::current()
{
    return TrashStore(get_db_name(), IdentifierKeys::current());
}

Result<TrashListing> TrashStore::get_top_level_trash_items()
{
    QV_TRY(auto db, open_for_trash(m_db_path, m_keys));
    try {
        // No parent selects the top-level form of the queries. A failed open has already returned
        // through QV_TRY; the catch is for exceptions of the reading itself.
        return read_listing(*db, m_keys, std::nullopt);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

// The folder itself is not checked: for a live folder this gives the items trashed directly inside
// it, and an unknown id gives an empty listing.
Result<TrashListing> TrashStore::get_trash_items_in_folder(const FolderId& folder)
{
    QV_TRY(auto db, open_for_trash(m_db_path, m_keys));
    try {
        return read_listing(*db, m_keys, folder.value);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<std::vector<EmptyTrashFolder>>
TrashStore::list_empty_trash_folders(const std::optional<FolderId>& parent, std::int64_t limit)
{
    QV_TRY(auto db, open_for_trash(m_db_path, m_keys));
    try {
        const auto parent_id = parent ? std::optional<std::string>(parent->value) : std::nullopt;
        // A limit of 0 or less means the default one.
        return find_empty_trash_folders(*db, parent_id, limit > 0 ? limit : kDefaultEmptyFolderLimit);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

// Deletes those selected folders that are still empty and trashed at the moment of the write. A
// selected id that is no longer a candidate is skipped without an error, and the caller can tell
// from deleted_ids which ones went.
Result<EmptyFoldersDeletion> TrashStore::delete_empty_trash_folders(const std::optional<FolderId>& parent,
                                                                    const EmptyFolderSelection& selection)
{
    // Neither "all" nor any id: there is nothing to do, and the database is not opened.
    if (!selection.takes_all() && selection.folder_ids().empty())
        return EmptyFoldersDeletion{};
    const auto parent_id = parent ? std::optional<std::string>(parent->value) : std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    QV_TRY(auto db, open_for_trash(m_db_path, m_keys));
    EmptyFoldersDeletion out;
    std::int64_t tree_size = 0;
    try {
        // Declared outside the transaction, so the temporary tables are dropped after it has
        // committed or rolled back.
        SelectionTables tables(*db, "_qv_delete");
        QV_TRY_VOID(sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
            // Listed inside the deleting transaction: a row moved into a candidate meanwhile either came
            // first (the folder is no candidate) or waits for the write lock; it is never deleted with it.
            out = {};
            std::vector<std::string> requested;
            const std::unordered_set<std::string> wanted(selection.folder_ids().begin(),
                                                         selection.folder_ids().end());
            for (const auto& candidate :
                 find_empty_trash_folders(conn, parent_id, kDefaultEmptyFolderLimit)) {
                if (selection.takes_all() || wanted.contains(candidate.id)) {
                    requested.push_back(candidate.id);
                }
            }
            if (requested.empty()) {
                return;
            }
            // No file pairs are passed: the candidates hold no files at any depth. The empty stop
            // token means that this deletion, once begun, is not interrupted.
            const auto deleted =
                delete_selection(conn, tables, m_keys, {}, requested, tree_size, m_scope, StopToken());
            // `requested` counts the accepted folders, `deleted` the folders of their whole trees.
            // For one folder with 2 empty subfolders they are 1 and 3, and deleted_ids holds the
            // one id.
            out.requested = static_cast<std::int64_t>(requested.size());
            out.deleted = deleted.folders_deleted;
            out.deleted_ids = std::move(requested);
        }));
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    // The two zeros in the message are fixed text: folders alone are selected, and an empty one
    // has no file rows to delete.
    if (out.requested > 0) {
        logger()->info("Eliminazione permanente completata input_files=0 input_folders={} tree_folders={}"
                       " deleted_files=0 deleted_folders={} ms={}",
                       out.requested,
                       tree_size,
                       out.deleted,
                       elapsed_ms(start));
    }
    return out;
}

Result<void> TrashStore::restore_items(const std::vector<FilePair>& files,
                                       const std::vector<FolderId>& folders)
{
    return restore_items(files, folders, StopToken(), null_progress());
}

Result<void> TrashStore::restore_items(const std::vector<FilePair>& files,
                                       const std::vector<FolderId>& folders,
                                       const StopToken& stop,
                                       Progress& progress)
{
    // Drops the counts; restore_items_counted is the way to get them.
    QV_TRY_VOID(restore(files, folders, stop, progress));
    return ok_result();
}

Result<Restoration> TrashStore::restore_items_counted(const std::vector<FilePair>& files,
                                                      const std::vector<FolderId>& folders)
{
    return restore(files, folders, StopToken(), null_progress());
}

Result<Restoration> TrashStore::restore(const std::vector<FilePair>& files,
                                        const std::vector<FolderId>& folders,
                                        const StopToken& stop,
                                        Progress& progress)
{
    // The spellings are added first and repeats removed afterwards, so a channel given in two
    // forms is loaded once per form.
    const auto pairs = normalise_pairs(with_channel_forms(files));
    const auto roots = normalise_folders(folders);
    if (pairs.empty() && roots.empty()) {
        return Restoration{};
    }
    QV_TRY(auto db, open_for_trash(m_db_path, m_keys));
    try {
        SelectionTables tables(*db, "_qv_restore");
        Restoration restored;
        // The body fills `restored`, but it is returned only if the transaction succeeded; after a
        // failure or a stop the trash is as it was before.
        auto done = sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
            progress.report(0, "Ripristino: selezione");
            // Inside the write, so that no folder can join or leave the subtrees between the
            // selection and the updates.
            tables.load(m_keys, pairs, roots);
            stop_point(stop);
            // Every folder of the restored trees changes, and so do the folders of the listed files.
            auto touched = column_values(conn, "SELECT id FROM " + tables.tree());
            for (auto& parent :
                 column_values(conn,
                               fmt::format("SELECT DISTINCT parent_id FROM files WHERE rowid IN ({})",
                                           tables.listed_file_rowids_sql(m_keys)))) {
                touched.push_back(std::move(parent));
            }
            progress.report(20, "Ripristino: elementi");
            // `+status`: the listed rowids drive, not a walk of every trashed row in the trash index.
            // exec counts the rows of its own statement, not those the triggers touch.
            restored.files += conn.exec(
                fmt::format("UPDATE files SET status = 'active' WHERE +status = 'deleted' AND rowid IN ({})",
                            tables.listed_file_rowids_sql(m_keys)));
            // The whole subtree comes back, including folders that had been put in the trash
            // separately before their parent.
            restored.folders +=
                conn.exec(fmt::format("UPDATE folders SET status = 'active' WHERE status = 'deleted'"
                                      " AND id IN (SELECT id FROM {})",
                                      tables.tree()));
            // Listed files were made active above, so the status condition leaves them out and
            // they are not counted twice.
            restored.files +=
                conn.exec(fmt::format("UPDATE files SET status = 'active' WHERE status = 'deleted'"
                                      " AND parent_id IN (SELECT id FROM {})",
                                      tables.tree()));
            // Has to follow the three updates, as it looks at rows that are no longer trashed, and
            // to precede the recount, as it adds folders to `touched`.
            rehome_restored_rows(conn, tables.tree(), tables.listed_file_rowids_sql(m_keys), touched);
            stop_point(stop);
            progress.report(60, "Ripristino: contatori");
            // The triggers moved the direct counters; the subtree counters come from the rows.
            recount_counters(conn, touched, m_scope, stop);
            progress.report(100, "Ripristino completato");
        });
        if (!done.ok())
            return done.error();
        return restored;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

// An empty id or the root is dropped from the selection, so the call succeeds without changing
// anything.
Result<void> TrashStore::restore_folder(const FolderId& folder)
{
    return restore_items({}, {folder});
}

Result<PermanentDeletion> TrashStore::delete_items_permanently(const std::vector<FilePair>& files,
                                                               const std::vector<FolderId>& folders)
{
    return delete_items_permanently(files, folders, StopToken(), null_progress());
}

Result<PermanentDeletion> TrashStore::delete_items_permanently(const std::vector<FilePair>& files,
                                                               const std::vector<FolderId>& folders,
                                                               const StopToken& stop,
                                                               Progress& progress)
{
    // No other channel spellings are added here, unlike in restore: a permanent deletion takes the
    // rows that match the given text or, with keys on, its hash.
    const auto pairs = normalise_pairs(files);
    const auto roots = normalise_folders(folders);
    PermanentDeletion out;
    if (pairs.empty() && roots.empty()) {
        return out;
    }
    const auto start = std::chrono::steady_clock::now();
    QV_TRY(auto db, open_for_trash(m_db_path, m_keys));
    // Kept outside the transaction because the log line below needs it.
    std::int64_t tree_size = 0;
    try {
        SelectionTables tables(*db, "_qv_delete");
        QV_TRY_VOID(sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
            progress.report(0, "Eliminazione: selezione");
            out = delete_selection(conn, tables, m_keys, pairs, roots, tree_size, m_scope, stop);
            // Reported from inside the body, before the commit, so it is the returned Result that
            // tells whether the deletion lasted.
            progress.report(100, "Eliminazione completata");
        }));
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    logger()->info("Eliminazione permanente completata input_files={} input_folders={} tree_folders={}"
                   " deleted_files={} deleted_folders={} ms={}",
                   pairs.size(),
                   roots.size(),
                   tree_size,
                   out.files_deleted,
                   out.folders_deleted,
                   elapsed_ms(start));
    return out;
}

// Takes the folder with everything below it, live rows included. An empty id or the root gives
// zero counts and no error.
Result<PermanentDeletion> TrashStore::delete_folder_permanently(const FolderId& folder)
{
    return delete_items_permanently({}, {folder});
}

Result<TrashEmptying> TrashStore::empty_trash()
{
    return empty_trash(StopToken(), null_progress());
}

Result<TrashEmptying> TrashStore::empty_trash(const StopToken& stop, Progress& progress)
{
    const auto start = std::chrono::steady_clock::now();
    // Read once, so the whole run works with one batch size for files and folders.
    const auto batch = trash_delete_batch_size();
    QV_TRY(auto db, open_for_trash(m_db_path, m_keys));
    TrashEmptying out;
    std::int64_t total = 0;
    try {
        // Serves the percentage alone. It is taken outside a write transaction, so the real number
        // of rows can change while the emptying runs.
        total = db->execAndGet("SELECT (SELECT COUNT(*) FROM files WHERE status = 'deleted')"
                               " + (SELECT COUNT(*) FROM folders WHERE status = 'deleted')")
                    .getInt64();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    // Both phases update `out` and then call this, which sees it by reference. With 400 rows to go
    // and 100 gone it reports 25; an empty trash is 100 at once. The cap is needed because rows
    // trashed during the run can push `done` past the total.
    const std::function<void()> report = [&] {
        const auto done = out.files + out.folders;
        progress.report(total > 0 ? static_cast<int>(std::min<std::int64_t>(100, done * 100 / total)) : 100,
                        "Svuotamento cestino");
    };
    report();
    // Each batch is its own transaction: the write lock is released between batches, and a failure or a
    // stop keeps the batches already committed. A folder trashed meanwhile brings trashed rows back: the
    // phases repeat until a round finds none.
    for (bool again = true; again && !out.stopped;) {
        // Compared after both phases, to tell whether this round removed anything.
        const auto before_round = out.files + out.folders;
        QV_TRY_VOID(empty_trash_files(*db, batch, stop, out, report));
        QV_TRY_VOID(empty_trash_folders(*db, m_scope, batch, stop, out, report));
        std::int64_t left = 0;
        try {
            // EXISTS stops at the first row it finds. The root is left out because the folder
            // phase does not delete it; counted here, it would ask for one more round.
            left = db->execAndGet("SELECT EXISTS (SELECT 1 FROM files WHERE status = 'deleted')"
                                  " OR EXISTS (SELECT 1 FROM folders WHERE status = 'deleted' AND id <> '" +
                                  std::string(kRootFolderId) + "')")
                       .getInt64();
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
        // Rows that remain are not enough for another round: it must also have removed something,
        // so rows that cannot be deleted do not keep the loop going forever.
        again = left > 0 && out.files + out.folders > before_round;
    }
    // A stopped run is logged and returned as a success with its partial totals; out.stopped tells
    // the two apart.
    logger()->info("Cestino svuotato files={} folders={} ms={}{}",
                   out.files,
                   out.folders,
                   elapsed_ms(start),
                   out.stopped ? " (interrotto)" : "");
    return out;
}

} // namespace qv::storage::index
