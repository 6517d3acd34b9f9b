/*
 * Answers folder queries over one read-only connection, which open() probes before handing it to
 * the reader. Direct children come in pages continued by a cursor, a name filter searches the
 * whole tree, and ancestors climbs the parent links. The page and the climb gather their ids first
 * and ask once which of them have children; the name filter leaves that mark false. SQLite
 * exceptions raised by the statements here are returned as errors.
 */
#include "file_manager/folder_tree_reader.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "storage/sqlite/failure.h"
#include "storage/sqlite/like_pattern.h"

namespace qv::file_manager {

namespace {

constexpr double kLockWaitSeconds = 30.0;
// Bounds the climb in ancestors, so parent links that form a loop end it. A chain of 500 folders
// still reaches the root; one of 501 does not and gives an empty list.
constexpr int kMaxDepth = 500;

} // namespace

FolderTreeReader::FolderTreeReader(std::unique_ptr<storage::sqlite::Database> db)
    : m_db(std::move(db))
{}

Result<FolderTreeReader> FolderTreeReader::open(const std::filesystem::path& db_path)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.lock_wait_seconds = kLockWaitSeconds;
    QV_TRY(auto db, storage::sqlite::open(db_path, options));
    try {
        // A file that is no database, or an index without folders, fails here and not at the first page.
        SQLite::Statement probe(*db, "SELECT 1 FROM folders LIMIT 1");
        (void)probe.executeStep();
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
    return FolderTreeReader(std::move(db));
}

Result<FolderTreePage> FolderTreeReader::children(const FolderId& parent,
                                                  const std::optional<std::string>& cursor,
                                                  std::int64_t limit)
{
    KeysetRequest request;
    request.limit = limit;
    request.sort_by = "name";
    request.cursor = cursor;
    QV_TRY(auto page, list_folders_page(*m_db, parent, request));
    std::vector<FolderId> ids;
    for (const auto& row : page.rows)
        ids.push_back(row.id);
    QV_TRY(const auto with_children, folders_with_children(*m_db, ids));
    FolderTreePage out;
    out.next_cursor = std::move(page.next_cursor);
    for (auto& row : page.rows) {
        // Looked up before the next line moves the id out of the row.
        const bool has_children = with_children.contains(row.id.value);
        out.folders.push_back(TreeChild{std::move(row.id), row.name.value_or(""), has_children});
    }
    return out;
}

Result<std::vector<TreeChild>> FolderTreeReader::named_like(std::string_view text, std::int64_t limit)
{
    try {
        SQLite::Statement query(*m_db,
                                "SELECT CAST(id AS TEXT), COALESCE(name, '') FROM folders"
                                " WHERE name LIKE ? ESCAPE '\\' AND status = 'active' ORDER BY name, id LIMIT ?");
        // The two outer percent signs are the only wildcards: "a_b" finds "xa_by" but not "axb".
        // An empty text matches every active folder that has a name, up to the limit.
        query.bind(1, "%" + storage::sqlite::escape_like(text) + "%");
        query.bind(2, listing_limit(limit, kFolderTreeChunk));
        std::vector<TreeChild> out;
        while (query.executeStep())
            out.push_back(TreeChild{FolderId{query.getColumn(0).getString()}, query.getColumn(1).getString(), false});
        return out;
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

// Climbs from the folder to the root with one prepared statement, then reverses the list. A
// missing or inactive folder anywhere on the way breaks the chain and empties the result, which is
// still a success and not an error.
Result<std::vector<TreeChild>> FolderTreeReader::ancestors(const FolderId& folder)
{
    std::vector<TreeChild> out;
    try {
        SQLite::Statement query(*m_db,
                                "SELECT COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '') FROM folders"
                                " WHERE CAST(id AS TEXT) = ? AND status = 'active'");
        std::string at = folder.value;
        // A missing parent is read as empty text and counts as the root, just like the root's own
        // id.
        const auto at_root = [&] { return at.empty() || at == FolderId::root().value; };
        for (int depth = 0; depth < kMaxDepth && !at_root(); ++depth) {
            // SQLite refuses to bind to a statement that has been stepped and not reset.
            query.reset();
            query.bind(1, at);
            if (!query.executeStep())
                break;
            out.push_back(TreeChild{FolderId{at}, query.getColumn(0).getString(), false});
            at = query.getColumn(1).getString();
        }
        // A chain that stops at an inactive folder is cut off from the root: only a whole one counts.
        if (!at_root())
            out.clear();
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
    std::reverse(out.begin(), out.end());
    std::vector<FolderId> ids;
    for (const auto& row : out)
        ids.push_back(row.id);
    // One lookup for the whole chain, after the climb, instead of one at every level.
    QV_TRY(const auto with_children, folders_with_children(*m_db, ids));
    for (auto& row : out)
        row.has_children = with_children.contains(row.id.value);
    return out;
}

} // namespace qv::file_manager
