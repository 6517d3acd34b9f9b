/*
 * Keeps subtree counters in step with single-row changes by adding signed deltas to a folder and
 * the folders above it. The caller reads a state before its write and another after it, then
 * passes both to the matching apply function, which takes the old contribution out and puts the
 * new one in. For a file the delta comes from the two states alone; for a folder the subtree is
 * counted from the rows. Reads, row write and apply belong in one transaction, or another writer
 * could change the rows between them.
 */
#include "storage/index/file_counter_delta.h"

#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "storage/index/index_names.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {
namespace {

namespace fc = folders_col;

// The SQL below names these two columns outright, so this must hold before add_to_chain runs. The
// subtree folder count is checked apart, since it may be missing on its own.
bool has_subtree_columns(const CounterLayout& layout)
{
    return layout.usable() && layout.has_folder_column(fc::kSubtreeFilesActiveCount) &&
           layout.has_folder_column(fc::kSubtreeFilesActiveBytes);
}

// A signed change to the subtree counters, also used by subtree_totals to return plain totals.
struct ChainDelta
{
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t folders = 0; // subtree_folders_active_count, when the column exists

    [[nodiscard]] bool empty() const { return files == 0 && bytes == 0 && folders == 0; }
};

/// Adds `delta` to the subtree counters of `folder` and of each folder above it reached through active
/// folders: the walk goes up from a folder only while that folder is active, since a trashed folder's
/// subtree is no part of its parent's.
void add_to_chain(sqlite::Database& db,
                  const CounterLayout& layout,
                  const std::string& folder,
                  ChainDelta delta)
{
    // A row at the top level has no folder above it to update.
    if (folder.empty() || delta.empty()) {
        return;
    }
    const bool folder_column = layout.has_folder_column(fc::kSubtreeFoldersActiveCount);
    // The depth bound ends the walk on a parent cycle; UNION keeps each (folder, depth) once.
    const auto parent = quote_ident(layout.folder_parent);
    // For a file in C, with C inside a trashed B and B inside A, the walk starts at C, reaches B
    // because C is active and stops there because B is not: C and B change, A does not. On a cycle
    // a folder comes up again at other depths, yet IN makes the UPDATE touch it once. COALESCE
    // lets a null counter start from 0, as null plus a number would stay null.
    const auto sql = fmt::format(
        "WITH RECURSIVE chain(id, depth) AS (SELECT ?1, 0 UNION SELECT p.{0}, chain.depth + 1 FROM folders p"
        " JOIN chain ON p.id = chain.id WHERE {2} AND p.{0} IS NOT NULL AND p.{0} <> '' AND chain.depth < ?5)"
        " UPDATE folders SET subtree_files_active_count = COALESCE(subtree_files_active_count, 0) + ?2,"
        " subtree_files_active_bytes = COALESCE(subtree_files_active_bytes, 0) + ?3{1}"
        " WHERE id IN (SELECT id FROM chain)",
        parent,
        folder_column ? ", subtree_folders_active_count = COALESCE(subtree_folders_active_count, 0) + ?4"
                      : "",
        layout.folder_active_sql("p"));
    // The parameters are numbered, so ?5 remains the depth bound whether or not ?4 appears in the
    // text.
    auto update = sqlite::kept_statement(db, sql);
    update->bind(1, folder);
    update->bind(2, delta.files);
    update->bind(3, delta.bytes);
    if (folder_column) {
        update->bind(4, delta.folders);
    }
    update->bind(5, kMaxFolderDepth);
    update->exec();
}

/// The folder's subtree as the recount sees it: its active files and those of the active descendants
/// reached through active folders, and the number of those descendants.
ChainDelta subtree_totals(sqlite::Database& db, const CounterLayout& layout, std::string_view folder_id)
{
    // The walk starts from the id itself, not from its row, so it also works for a folder that is
    // trashed or whose row is gone. Leaving ?1 out of the recursive step keeps a parent cycle from
    // coming back through the start.
    const auto sub =
        fmt::format("WITH RECURSIVE sub(id, depth) AS (SELECT ?1, 0 UNION SELECT c.id, sub.depth + 1"
                    " FROM folders c JOIN sub ON {} = sub.id"
                    " WHERE c.id <> ?1 AND {} AND sub.depth < ?2)",
                    layout.folder_parent_sql("c"),
                    layout.folder_active_sql("c"));
    ChainDelta out;
    auto files = sqlite::kept_statement(db,
                                        fmt::format("{} SELECT COUNT(*), COALESCE(SUM({}), 0) FROM files f"
                                                    " WHERE {} AND {} IN (SELECT id FROM sub)",
                                                    sub,
                                                    layout.file_size_sql("f"),
                                                    layout.file_active_sql("f"),
                                                    layout.file_folder_sql("f")));
    files->bind(1, std::string(folder_id));
    files->bind(2, kMaxFolderDepth);
    if (files->executeStep()) {
        out.files = files->getColumn(0).getInt64();
        out.bytes = files->getColumn(1).getInt64();
    }
    // The start folder is not counted here; apply_folder_count_change adds the 1 for it where the
    // folders above need it.
    auto folders =
        sqlite::kept_statement(db,
                               fmt::format("{} SELECT COUNT(*) FROM folders d WHERE d.id <> ?1 AND {}"
                                           " AND d.id IN (SELECT id FROM sub)",
                                           sub,
                                           layout.folder_active_sql("d")));
    folders->bind(1, std::string(folder_id));
    folders->bind(2, kMaxFolderDepth);
    if (folders->executeStep()) {
        out.folders = folders->getColumn(0).getInt64();
    }
    return out;
}

/// A new folder's own counters from the rows: the triggers counted nothing for files that named it first.
void recount_new_folder(sqlite::Database& db, const CounterLayout& layout, std::string_view folder_id)
{
    // The UPDATE below always sets these three columns, so with one of them absent nothing is
    // recounted.
    if (!layout.has_folder_column(fc::kFilesActiveCount) ||
        !layout.has_folder_column(fc::kFilesActiveBytes) ||
        !layout.has_folder_column(fc::kChildFoldersActiveCount)) {
        return;
    }
    const auto subtree = subtree_totals(db, layout, folder_id);
    auto direct =
        sqlite::kept_statement(db,
                               fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM files f WHERE {} AND"
                                           " {} = ?",
                                           layout.file_size_sql("f"),
                                           layout.file_active_sql("f"),
                                           layout.file_folder_sql("f")));
    direct->bind(1, std::string(folder_id));
    // An aggregate without GROUP BY gives exactly one row, so the columns can be read without
    // testing the step.
    direct->executeStep();
    auto children = sqlite::kept_statement(db,
                                           fmt::format("SELECT COUNT(*) FROM folders c WHERE {} = ? AND {}",
                                                       layout.folder_parent_sql("c"),
                                                       layout.folder_active_sql("c")));
    children->bind(1, std::string(folder_id));
    children->executeStep();
    // These are absolute values, not deltas, so whatever the new row held before is replaced. The
    // optional parts keep their own numbers: ?7 is the id even when ?4 to ?6 are absent.
    std::string sets = "files_active_count = ?1, files_active_bytes = ?2, child_folders_active_count = ?3";
    if (has_subtree_columns(layout)) {
        sets += ", subtree_files_active_count = ?4, subtree_files_active_bytes = ?5";
    }
    if (layout.has_folder_column(fc::kSubtreeFoldersActiveCount)) {
        sets += ", subtree_folders_active_count = ?6";
    }
    auto update = sqlite::kept_statement(db, "UPDATE folders SET " + sets + " WHERE id = ?7");
    update->bind(1, direct->getColumn(0).getInt64());
    update->bind(2, direct->getColumn(1).getInt64());
    update->bind(3, children->getColumn(0).getInt64());
    if (has_subtree_columns(layout)) {
        update->bind(4, subtree.files);
        update->bind(5, subtree.bytes);
    }
    if (layout.has_folder_column(fc::kSubtreeFoldersActiveCount)) {
        update->bind(6, subtree.folders);
    }
    update->bind(7, std::string(folder_id));
    update->exec();
}

} // namespace

// An unusable layout also gives nullopt, the same answer as a missing row.
std::optional<FileCountState>
read_file_count_state(sqlite::Database& db, const CounterLayout& layout, std::int64_t rowid)
{
    if (!layout.usable()) {
        return std::nullopt;
    }
    // A null folder is read as "", so a file whose folder goes from null to "" compares as
    // unchanged.
    const auto sql = fmt::format("SELECT {}, COALESCE({}, ''), {} FROM files f WHERE f.rowid = ?",
                                 layout.file_active_sql("f"),
                                 layout.file_folder_sql("f"),
                                 layout.file_size_sql("f"));
    auto query = sqlite::kept_statement(db, sql);
    query->bind(1, rowid);
    if (!query->executeStep()) {
        return std::nullopt;
    }
    return FileCountState{
        query->getColumn(0).getInt() != 0, query->getColumn(1).getString(), query->getColumn(2).getInt64()};
}

// Taking out and putting in are separate steps, which covers insert, delete, move, resize and
// status change alike. A file growing from 100 to 150 bytes in place gives -1/-100 and then
// +1/+150, a net of 0 files and +50 bytes. In a move, folders above both places get both deltas,
// so their file count stays the same.
void apply_file_count_change(sqlite::Database& db,
                             const CounterLayout& layout,
                             const std::optional<FileCountState>& before,
                             const std::optional<FileCountState>& after)
{
    if (!has_subtree_columns(layout) || before == after) {
        return;
    }
    // An inactive file was in no total, so moving or resizing it while inactive changes nothing.
    if (before && before->active) {
        add_to_chain(db, layout, before->folder, {-1, -before->bytes, 0});
    }
    if (after && after->active) {
        add_to_chain(db, layout, after->folder, {1, after->bytes, 0});
    }
}

// The parent is cast to text so that it compares with the text ids used for the chain; null
// becomes "".
std::optional<FolderCountState>
read_folder_count_state(sqlite::Database& db, const CounterLayout& layout, std::string_view folder_id)
{
    if (!layout.usable()) {
        return std::nullopt;
    }
    auto query = sqlite::kept_statement(
        db,
        fmt::format("SELECT {}, COALESCE(CAST({} AS TEXT), '') FROM folders fo WHERE fo.id = ?",
                    layout.folder_active_sql("fo"),
                    layout.folder_parent_sql("fo")));
    query->bind(1, std::string(folder_id));
    if (!query->executeStep()) {
        return std::nullopt;
    }
    return FolderCountState{query->getColumn(0).getInt() != 0, query->getColumn(1).getString()};
}

// Call it once the folder row is written: a new folder is updated by id here, and the walks read
// parents and activeness from the rows as they are now.
void apply_folder_count_change(sqlite::Database& db,
                               const CounterLayout& layout,
                               std::string_view folder_id,
                               const std::optional<FolderCountState>& before,
                               const std::optional<FolderCountState>& after)
{
    if (!layout.usable() || before == after) {
        return;
    }
    // This comes before the check for subtree columns because the direct and child counters need
    // the recount even in a layout without them.
    if (!before && after) {
        recount_new_folder(db, layout, folder_id);
    }
    if (!has_subtree_columns(layout)) {
        return;
    }
    // Only an active folder hands its subtree (and itself) to the folders above it.
    const bool leaves = before && before->active;
    // Both are true for a move between parents, only leaves for trashing or deleting, and only
    // joins for a new or restored folder.
    const bool joins = after && after->active;
    if (!leaves && !joins) {
        return;
    }
    // One count serves both chains, since changing the folder's own row leaves the rows below it
    // as they were.
    const auto subtree = subtree_totals(db, layout, folder_id);
    if (leaves) {
        // The + 1 is the folder itself. Moving a folder with 3 files, 300 bytes and 2 active
        // descendants takes 3, 300 and 3 from the old chain and adds the same to the new one, so
        // shared ancestors end where they began.
        add_to_chain(db, layout, before->parent, {-subtree.files, -subtree.bytes, -(subtree.folders + 1)});
    }
    if (joins) {
        add_to_chain(db, layout, after->parent, {subtree.files, subtree.bytes, subtree.folders + 1});
    }
    // The test on before leaves out a new folder, whose values recount_new_folder has already set.
    if (joins && !leaves && before) {
        // Back from the trash: the subtree values it kept there were nobody's, so it takes the fresh ones.
        const bool folder_column = layout.has_folder_column(fc::kSubtreeFoldersActiveCount);
        auto own =
            sqlite::kept_statement(db,
                                   fmt::format("UPDATE folders SET subtree_files_active_count = ?1,"
                                               " subtree_files_active_bytes = ?2{} WHERE id = ?4",
                                               folder_column ? ", subtree_folders_active_count = ?3" : ""));
        own->bind(1, subtree.files);
        own->bind(2, subtree.bytes);
        if (folder_column)
            own->bind(3, subtree.folders);
        own->bind(4, std::string(folder_id));
        own->exec();
    }
}

} // namespace qv::storage::index
