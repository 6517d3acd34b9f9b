/*
 * Turns the column names of the index's two tables into flags that statement builders consult
 * before naming an optional column. Both kinds of probe end in the same `from`, so they differ
 * just in where the names come from, and a table whose names come back empty counts as absent.
 */
#include "file_manager/schema_probe.h"

#include "file_manager/index_access.h"
#include "storage/index/index_names.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::file_manager {

namespace fc = storage::index::files_col;
namespace dc = storage::index::folders_col;

namespace {

// A table's column names as the connection keeps them; none when they cannot be read.
std::set<std::string, std::less<>> kept_columns(storage::sqlite::KeptStatements& kept, std::string_view table)
{
    try {
        return kept.columns(table);
    } catch (const std::exception&) {
        // An unreadable table gives the same empty set as a missing one: `from` then leaves
        // `table` and the column flags false instead of failing the caller.
        return {};
    }
}

} // namespace

FileColumns FileColumns::probe(storage::sqlite::Database& db)
{
    return from(table_columns(db, storage::index::table::kFiles));
}

FileColumns FileColumns::probe(storage::sqlite::KeptStatements& kept)
{
    return from(kept_columns(kept, storage::index::table::kFiles));
}

FileColumns FileColumns::from(const std::set<std::string, std::less<>>& columns)
{
    FileColumns out;
    // An SQLite table has at least one column, so an empty set can stand for "no table".
    out.table = !columns.empty();
    out.date = columns.contains(fc::kDate);
    out.ext = columns.contains(fc::kExt);
    out.peso = columns.contains(fc::kPeso);
    out.caption = columns.contains(fc::kCaption);
    out.additional_info = columns.contains(fc::kAdditionalInfo);
    out.size_bytes = columns.contains(fc::kSizeBytes);
    return out;
}

FolderColumns FolderColumns::probe(storage::sqlite::Database& db)
{
    return from(table_columns(db, storage::index::table::kFolders));
}

FolderColumns FolderColumns::probe(storage::sqlite::KeptStatements& kept)
{
    return from(kept_columns(kept, storage::index::table::kFolders));
}

FolderColumns FolderColumns::from(const std::set<std::string, std::less<>>& columns)
{
    FolderColumns out;
    out.table = !columns.empty();
    out.files_active_count = columns.contains(dc::kFilesActiveCount);
    out.files_active_bytes = columns.contains(dc::kFilesActiveBytes);
    out.subtree_files_active_count = columns.contains(dc::kSubtreeFilesActiveCount);
    out.subtree_files_active_bytes = columns.contains(dc::kSubtreeFilesActiveBytes);
    out.child_folders_active_count = columns.contains(dc::kChildFoldersActiveCount);
    out.subtree_folders_active_count = columns.contains(dc::kSubtreeFoldersActiveCount);
    out.path = columns.contains(dc::kPath);
    return out;
}

std::string counter_sql(std::string_view column)
{
    // With two arguments SQLite's MAX is the scalar form, not the aggregate: NULL becomes 0, a
    // stored -3 becomes 0 and 7 stays 7.
    return "MAX(0, COALESCE(" + std::string(column) + ", 0))";
}

} // namespace qv::file_manager
