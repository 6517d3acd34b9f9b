#include "pages/file_manager/backend_adapter.h"

#include <cmath>
#include <utility>
#include <variant>

#include <SQLiteCpp/Statement.h>

#include "file_manager/keyset_cursor.h"
#include "file_manager/live_totals.h"
#include "file_manager/schema_probe.h"
#include "file_manager/tree_restore.h"
#include "storage/index/index_names.h"
#include "storage/index/row_lookup.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;

std::string date_text(const storage::SqlValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    if (const auto* whole = std::get_if<std::int64_t>(&value))
        return *whole == 0 ? std::string() : std::to_string(*whole);
    if (const auto* real = std::get_if<double>(&value))
        return std::isfinite(*real) ? fm::sort_value_json(value).dump() : std::string();
    return {};
}

fm::KeysetRequest
keyset(std::int64_t limit, std::string_view key, SortOrder order, const std::optional<std::string>& cursor)
{
    fm::KeysetRequest request;
    request.limit = limit;
    request.sort_by = std::string(key);
    request.ascending = order == SortOrder::ascending;
    request.cursor = cursor;
    return request;
}

} // namespace

std::string_view backend_sort_key(FolderSortKey key, bool recursive_totals)
{
    switch (key) {
    case FolderSortKey::count:
        return recursive_totals ? "subtree_count" : "count";
    case FolderSortKey::peso:
        return recursive_totals ? "subtree_bytes" : "bytes";
    case FolderSortKey::name:
        break;
    }
    return "name";
}

std::string_view backend_sort_key(FileSortKey key)
{
    switch (key) {
    case FileSortKey::file_name:
        return "name";
    case FileSortKey::ext:
        return "ext";
    case FileSortKey::peso:
        return "peso";
    case FileSortKey::date:
        break;
    }
    return "date";
}

FileManagerBackendAdapter::FileManagerBackendAdapter(IndexSource index)
    : m_index(std::move(index))
{}

fm::IndexRef FileManagerBackendAdapter::index() const
{
    return m_index();
}

Result<std::vector<fm::TreeChild>> FileManagerBackendAdapter::list_tree_children(const std::string& parent,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t offset) const
{
    return fm::list_tree_children(index(), fm::folder_or_root(FolderId{parent}), limit, offset);
}

Result<ListingPage<FolderRow>>
FileManagerBackendAdapter::list_folders(const std::string& parent,
                                        FolderSort sort,
                                        std::int64_t limit,
                                        const std::optional<std::string>& cursor,
                                        bool recursive_totals) const
{
    const fm::IndexRef ref = index();
    QV_TRY(auto page,
           fm::list_folders_page(
               ref,
               fm::folder_or_root(FolderId{parent}),
               keyset(limit, backend_sort_key(sort.key, recursive_totals), sort.order, cursor)));
    std::vector<fm::FolderTotalsRow> rows;
    std::vector<FolderId> uncounted;
    for (const auto& row : page.rows) {
        rows.push_back(fm::FolderTotalsRow{row.id,
                                           row.name.value_or(""),
                                           recursive_totals ? row.subtree_files : row.files,
                                           recursive_totals ? row.subtree_bytes : row.bytes});
        if (!row.counted)
            uncounted.push_back(row.id);
    }
    if (!uncounted.empty()) {
        // An index without the counter columns: the totals come from the rows.
        QV_TRY(auto live, fm::compute_folder_totals_live_many(ref, uncounted, recursive_totals));
        for (auto& row : rows)
            if (const auto found = live.find(row.id.value); found != live.end()) {
                row.files = found->second.files;
                row.bytes = found->second.bytes;
            }
    }
    rows = fm::heal_zero_folder_totals(ref, std::move(rows), recursive_totals);
    ListingPage<FolderRow> out;
    out.next_cursor = std::move(page.next_cursor);
    for (auto& row : rows)
        out.rows.push_back(FolderRow{std::move(row.id.value), std::move(row.name), row.files, row.bytes});
    return out;
}

Result<ListingPage<FileRow>>
FileManagerBackendAdapter::list_files(const std::string& parent,
                                      FileSort sort,
                                      std::int64_t limit,
                                      const std::optional<std::string>& cursor) const
{
    QV_TRY(auto page,
           fm::list_files_page(index(),
                               fm::folder_or_root(FolderId{parent}),
                               keyset(limit, backend_sort_key(sort.key), sort.order, cursor)));
    ListingPage<FileRow> out;
    out.next_cursor = std::move(page.next_cursor);
    for (auto& row : page.rows)
        out.rows.push_back(FileRow{std::move(row.message_id),
                                   row.file_name.value_or(""),
                                   row.peso,
                                   date_text(row.date),
                                   std::move(row.channel_id),
                                   std::move(row.ext),
                                   row.saved_on_db});
    return out;
}

Result<SaveOnDbMeta> FileManagerBackendAdapter::save_on_db_meta(const std::string& message_id,
                                                                const std::string& channel_id) const
{
    const auto ref = index();
    QV_TRY(auto db, fm::get_db_connection(ref.db_path));
    try {
        const auto columns = fm::table_columns(*db, storage::index::table::kFiles);
        if (!columns.contains(storage::index::files_col::kSaveOnDb))
            return SaveOnDbMeta{};
        const auto has = [&](std::string_view column) {
            return columns.contains(column);
        };
        const std::string sql =
            std::string("SELECT COALESCE(save_on_db, 0), ") +
            (has(storage::index::files_col::kSavedBlob) ? "COALESCE(LENGTH(saved_blob), 0)" : "0") + ", " +
            (has(storage::index::files_col::kSavedLocalPath) ? "COALESCE(saved_local_path, '')" : "''") +
            ", " + (has(storage::index::files_col::kSavedSize) ? "COALESCE(saved_size, 0)" : "0") +
            " FROM files WHERE rowid = ?";
        for (const auto rowid : storage::index::find_file_rowids(*db, ref.keys, channel_id, message_id)) {
            SQLite::Statement query(*db, sql);
            query.bind(1, rowid);
            if (!query.executeStep())
                continue;
            const std::int64_t blob = query.getColumn(1).getInt64();
            const bool saved =
                query.getColumn(0).getInt64() != 0 && (blob > 0 || !query.getColumn(2).getString().empty());
            const std::int64_t size = query.getColumn(3).getInt64();
            return SaveOnDbMeta{saved, size > 0 ? size : blob};
        }
        return SaveOnDbMeta{};
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

Result<std::optional<FolderCounterTotals>>
FileManagerBackendAdapter::folder_counter_totals(const std::string& folder, bool recursive) const
{
    QV_TRY(auto db, fm::get_db_connection(index().db_path));
    try {
        const auto columns = fm::FolderColumns::probe(*db);
        if (recursive ? !(columns.subtree_files_active_count && columns.subtree_files_active_bytes)
                      : !(columns.files_active_count && columns.files_active_bytes))
            return std::optional<FolderCounterTotals>{};
        const std::string sql = recursive ? "SELECT " + fm::counter_sql("subtree_files_active_count") + ", " +
                                                fm::counter_sql("subtree_files_active_bytes")
                                          : "SELECT " + fm::counter_sql("files_active_count") + ", " +
                                                fm::counter_sql("files_active_bytes");
        SQLite::Statement query(*db, sql + " FROM folders WHERE id = ? AND status = 'active'");
        query.bind(1, std::string(fm::folder_or_root(FolderId{folder}).value));
        if (!query.executeStep())
            return std::optional<FolderCounterTotals>{};
        return std::optional<FolderCounterTotals>{
            FolderCounterTotals{query.getColumn(0).getInt64(), query.getColumn(1).getInt64()}};
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

Result<std::vector<std::pair<std::string, std::string>>>
FileManagerBackendAdapter::get_breadcrumbs(const std::string& folder,
                                           const fm::Translations& translations) const
{
    QV_TRY(auto crumbs, fm::get_breadcrumbs(index(), FolderId{folder}, translations));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [id, name] : crumbs)
        out.emplace_back(std::move(id.value), std::move(name));
    return out;
}

Result<std::string>
FileManagerBackendAdapter::get_folder_navigation_path(const std::string& folder,
                                                      const fm::Translations& translations) const
{
    return fm::get_folder_navigation_path(index(), FolderId{folder}, translations);
}

Result<std::string> FileManagerBackendAdapter::get_folder_name(const std::string& folder,
                                                               const fm::Translations& translations) const
{
    return fm::get_folder_path(index(), fm::folder_or_root(FolderId{folder}), translations);
}

ToolOutcome FileManagerBackendAdapter::restore_tree_from_paths(const std::string& folder) const
{
    return restore_outcome(fm::restore_tree_from_paths(index(), FolderId{folder}));
}

Result<std::vector<fm::DuplicateEntry>>
FileManagerBackendAdapter::find_duplicates(const std::string& folder) const
{
    return fm::find_duplicates_under_folder(index(), FolderId{folder});
}

Result<fm::IntegrityReport>
FileManagerBackendAdapter::scan_multipart_integrity(const std::string& folder) const
{
    return fm::scan_multipart_integrity(index(), FolderId{folder});
}

Result<std::vector<fm::EmptyFolder>>
FileManagerBackendAdapter::list_empty_folders(const std::string& folder) const
{
    return fm::list_empty_folders(index(), fm::folder_or_root(FolderId{folder}));
}

fm::EmptyFoldersDeletion
FileManagerBackendAdapter::delete_empty_folders(const std::string& folder,
                                                const std::vector<std::string>& folder_ids) const
{
    return fm::delete_empty_folders(
        index(), fm::folder_or_root(FolderId{folder}), fm::EmptyFolderSelection::of(folder_ids));
}

ToolOutcome restore_outcome(const Result<fm::TreeRestoreResult>& result)
{
    if (!result.ok())
        return {false, "Ripristino non riuscito: " + result.error().message};
    const fm::TreeRestoreResult& done = *result;
    std::string message;
    if (done.canceled)
        message = "Ripristino interrotto";
    else if (done.reason)
        message = "Nessun file da ripristinare (" + *done.reason + ")";
    else
        message = "Ripristino completato";
    message += ": " + std::to_string(done.moved) + " spostati, " + std::to_string(done.skipped) + " saltati.";
    return {done.ok, message};
}

} // namespace qv::pages::file_manager
