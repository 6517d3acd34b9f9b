/*
 * Renames index rows of episode files whose series prefix names the source series, so that they
 * carry the target series' name. The subtree function walks folders with its own stack, loads one
 * folder's active files into memory, and hands each to the single-file function. That function
 * asks for a rename plan, makes the planned name free in the folder, derives the matching logical
 * name, and writes both to the row. Files without a plan stay untouched, and the caller's optional
 * statistics grow after a successful write.
 */
#include "file_manager/organiser/series_rename.h"

#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "file_manager/folder_merge.h"
#include "file_manager/index_access.h"
#include "file_manager/moves.h"
#include "file_manager/organiser/title_helpers.h"
#include "storage/index/index_names.h"
#include "storage/index/row_lookup.h"

namespace qv::file_manager::organiser {

namespace {

namespace sq = storage::sqlite;

// Turns NULL into an empty string, so a caption or ext that is absent from the table or from the
// row reaches the rename plan as plain empty text.
std::string column_text(SQLite::Statement& statement, int column)
{
    return statement.getColumn(column).isNull() ? "" : statement.getColumn(column).getString();
}

// One active file as the rename needs it. Both ids are held in plain form, which is what the row
// lookup and the update take together with the keys.
struct FileRow
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;
    std::string caption;
    std::string ext;
};

// Returns the whole list rather than a cursor: the caller updates this same table for each row,
// and the finished read keeps those updates from disturbing the iteration. Row order also settles
// collisions predictably, since of two files wanting one name the earlier row is handled first.
std::vector<FileRow> active_files(sq::Database& db,
                                  const storage::index::IdentifierKeys& keys,
                                  const ColumnSet& columns,
                                  std::string_view folder)
{
    // Caption and ext are optional columns. Selecting a literal NULL in place of a missing one
    // keeps the five result positions fixed, so the reads by index below hold for either table
    // shape.
    const std::string sql = std::string("SELECT message_id, channel_id, file_name, ") +
                            (columns.contains("caption") ? "caption" : "NULL") + ", " +
                            (columns.contains("ext") ? "ext" : "NULL") +
                            " FROM files WHERE parent_id = ? AND status = 'active' ORDER BY rowid";
    SQLite::Statement read(db, sql);
    read.bind(1, std::string(folder));
    std::vector<FileRow> out;
    while (read.executeStep())
        out.push_back(FileRow{storage::index::plain_identifier(keys, column_text(read, 0)),
                              storage::index::plain_identifier(keys, column_text(read, 1)),
                              column_text(read, 2),
                              column_text(read, 3),
                              column_text(read, 4)});
    return out;
}

std::vector<std::string> active_child_folders(sq::Database& db, std::string_view folder)
{
    // The id test leaves out a folder recorded as its own parent, which would otherwise be queued
    // again beneath itself at each level.
    SQLite::Statement read(
        db,
        "SELECT id FROM folders WHERE parent_folders = ? AND status = 'active' AND id <> ? ORDER BY rowid");
    read.bind(1, std::string(folder));
    read.bind(2, std::string(folder));
    std::vector<std::string> out;
    while (read.executeStep())
        out.push_back(read.getColumn(0).getString());
    return out;
}

} // namespace

bool rename_series_file_prefix_in_parent(sq::Database& db,
                                         const ColumnSet& files_columns,
                                         const storage::index::IdentifierKeys& keys,
                                         std::string_view parent_id,
                                         std::string_view channel_id,
                                         std::string_view message_id,
                                         std::string_view file_name,
                                         std::string_view caption,
                                         std::string_view ext,
                                         std::string_view source_series_name,
                                         std::string_view target_series_name,
                                         MergeStats* stats,
                                         const Clock& clock)
{
    // The plan decides whether the file belongs to the source series at all. No plan means no
    // database access for this file.
    const auto plan =
        series_merge_file_rename_plan(file_name, caption, ext, source_series_name, target_series_name);
    if (!plan)
        return false;
    // The file's own rows are left out of the collision test; otherwise a row could block a name
    // because of itself and get a needless number.
    const auto own = storage::index::find_file_rowids(db, keys, channel_id, message_id);
    const std::string unique = next_available_file_name(db, parent_id, plan->new_physical_name, own);
    // Derived from the name really stored, not the planned one: when that name parses as a part of
    // a split file, its base name becomes the logical name. In other cases the plan's logical name
    // stands.
    const std::string logical = logical_name_from_physical_part(unique, plan->new_logical_name);
    // No row updated counts as not renamed, and returning here keeps the statistics and the log
    // line limited to renames that were written.
    if (update_file_row_name(db, files_columns, keys, message_id, channel_id, unique, logical, clock) == 0)
        return false;
    if (stats) {
        ++stats->renamed_files;
        if (unique != plan->new_physical_name)
            ++stats->renamed_name_collisions;
    }
    log::get("file_manager")
        ->info("Merge cartelle: rinominato episodio durante unione source={} target={} file={} -> {}",
               source_series_name,
               target_series_name,
               file_name,
               unique);
    return true;
}

std::int64_t rename_series_file_prefixes_in_subtree_in_conn(sq::Database& db,
                                                            const storage::index::IdentifierKeys& keys,
                                                            std::string_view folder_id,
                                                            std::string_view source_series_name,
                                                            std::string_view target_series_name,
                                                            MergeStats* stats,
                                                            const Clock& clock)
{
    // An empty id ends the call with zero instead of starting a walk from an empty parent.
    if (folder_id.empty())
        return 0;
    // Read once for the whole walk, because the set of columns does not change from folder to
    // folder.
    const auto columns = table_columns(db, "files");
    std::int64_t renamed = 0;
    // Depth first, as a stack of folders still to visit; a parent cycle ends at kMaxFolderDepth levels.
    std::vector<std::pair<std::string, int>> pending{{std::string(folder_id), 0}};
    while (!pending.empty()) {
        // The pair is copied before the pop; a reference to the back element would dangle as soon
        // as it is removed.
        auto [folder, depth] = pending.back();
        pending.pop_back();
        for (const auto& row : active_files(db, keys, columns, folder))
            renamed += rename_series_file_prefix_in_parent(db,
                                                           columns,
                                                           keys,
                                                           folder,
                                                           row.channel_id,
                                                           row.message_id,
                                                           row.file_name,
                                                           row.caption,
                                                           row.ext,
                                                           source_series_name,
                                                           target_series_name,
                                                           stats,
                                                           clock)
                           ? 1
                           : 0;
        // Files of a folder at the depth limit have been handled by now; just its subfolders are
        // skipped.
        if (depth >= storage::index::kMaxFolderDepth)
            continue;
        auto children = active_child_folders(db, folder);
        // Pushed in reverse so the stack yields them in row order: for children A and B, B goes in
        // first, A comes out first, and A's whole subtree is finished before B starts.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.emplace_back(std::move(*it), depth + 1);
    }
    return renamed;
}

} // namespace qv::file_manager::organiser
