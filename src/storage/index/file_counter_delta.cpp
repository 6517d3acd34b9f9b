#include "storage/index/file_counter_delta.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "storage/index/index_names.h"
#include "storage/index/table_columns.h"

namespace qv::storage::index {
namespace {

bool has_subtree_columns(const CounterLayout& layout)
{
    return layout.usable() && layout.has_folder_column(folders_col::kSubtreeFilesActiveCount) &&
           layout.has_folder_column(folders_col::kSubtreeFilesActiveBytes);
}

void add_to_chain(sqlite::Database& db,
                  const CounterLayout& layout,
                  const std::string& folder,
                  std::int64_t files,
                  std::int64_t bytes)
{
    if (folder.empty() || (files == 0 && bytes == 0)) {
        return;
    }
    // UNION (not UNION ALL) ends the walk on a parent cycle.
    const auto parent = quote_ident(layout.folder_parent);
    const auto sql = fmt::format(
        "WITH RECURSIVE chain(id) AS (SELECT ? UNION SELECT p.{0} FROM folders p JOIN chain ON p.id = "
        "chain.id"
        " WHERE p.{0} IS NOT NULL AND p.{0} <> '')"
        " UPDATE folders SET subtree_files_active_count = COALESCE(subtree_files_active_count, 0) + ?,"
        " subtree_files_active_bytes = COALESCE(subtree_files_active_bytes, 0) + ?"
        " WHERE id IN (SELECT id FROM chain)",
        parent);
    SQLite::Statement update(db, sql);
    update.bind(1, folder);
    update.bind(2, files);
    update.bind(3, bytes);
    update.exec();
}

} // namespace

std::optional<FileCountState>
read_file_count_state(sqlite::Database& db, const CounterLayout& layout, std::int64_t rowid)
{
    if (!layout.usable()) {
        return std::nullopt;
    }
    const auto sql = fmt::format("SELECT {}, COALESCE({}, ''), {} FROM files f WHERE f.rowid = ?",
                                 layout.file_active_sql("f"),
                                 layout.file_folder_sql("f"),
                                 layout.file_size_sql("f"));
    SQLite::Statement query(db, sql);
    query.bind(1, rowid);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return FileCountState{
        query.getColumn(0).getInt() != 0, query.getColumn(1).getString(), query.getColumn(2).getInt64()};
}

void apply_file_count_change(sqlite::Database& db,
                             const CounterLayout& layout,
                             const std::optional<FileCountState>& before,
                             const std::optional<FileCountState>& after)
{
    if (!has_subtree_columns(layout) || before == after) {
        return;
    }
    if (before && before->active) {
        add_to_chain(db, layout, before->folder, -1, -before->bytes);
    }
    if (after && after->active) {
        add_to_chain(db, layout, after->folder, 1, after->bytes);
    }
}

} // namespace qv::storage::index
