#include "storage/index/index_rows.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/text/ascii.h"
#include "storage/index/counter_layout.h"
#include "storage/index/detail/row_upsert.h"
#include "storage/index/file_counter_delta.h"
#include "storage/index/folder_tree.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/save_on_db_files.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

namespace {

void bind_optional(SQLite::Statement& statement, int position, const std::optional<std::string>& value)
{
    if (value) {
        statement.bind(position, *value);
    } else {
        statement.bind(position);
    }
}

std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts) {
        out += out.empty() ? part : ", " + part;
    }
    return out;
}

} // namespace

std::string file_extension_of(std::string_view file_name)
{
    if (const auto slash = file_name.find_last_of('/'); slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    const auto first_real = file_name.find_first_not_of('.');
    const auto dot = file_name.rfind('.');
    if (first_real == std::string_view::npos || dot == std::string_view::npos || dot < first_real) {
        return {};
    }
    return qv::text::to_lower_ascii(file_name.substr(dot));
}

namespace detail {

Result<void> upsert_file_row(sqlite::Database& db, const FileRow& row, const IdentifierEncoder& encode)
{
    if (row.message_id.empty() || row.channel_id.empty()) {
        return Error{ErrorCode::invalid_argument, "insert_file: channel_id e message_id sono obbligatori"};
    }
    std::string message_id = row.message_id;
    std::string channel_id = row.channel_id;
    std::optional<std::string> file_id = row.file_id;
    if (encode) {
        QV_TRY(message_id, encode(row.message_id));
        QV_TRY(channel_id, encode(row.channel_id));
        if (file_id) {
            QV_TRY(file_id, encode(*row.file_id));
        }
    }
    QV_TRY_VOID(ensure_files_schema(db));

    // The given columns overwrite; original_filename stays the name at the first insertion.
    std::vector<std::string> sets = {
        "peso = excluded.peso",
        "file_id = excluded.file_id",
        "file_name = excluded.file_name",
        "date = excluded.date",
        "caption = excluded.caption",
        "type = excluded.type",
        "ext = excluded.ext",
        "save_on_db = CASE WHEN excluded.save_on_db = 1 OR files.saved_blob IS NOT NULL"
        " THEN 1 ELSE 0 END"};
    if (row.parent_id) {
        sets.emplace_back("parent_id = excluded.parent_id");
    }
    if (row.additional_info) {
        sets.emplace_back("additional_info = excluded.additional_info");
    }
    if (row.status) {
        sets.emplace_back("status = excluded.status");
    }
    if (row.sha256) {
        try {
            sqlite::add_column_if_missing(db, table::kFiles, "sha256", "TEXT");
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
        sets.emplace_back("sha256 = excluded.sha256");
    }
    // Readers prefer a non-zero size_bytes to peso, so an updated row must not keep the size it had
    // when the migration copied it.
    const bool has_size_bytes = sqlite::has_column(db, table::kFiles, files_col::kSizeBytes);
    if (has_size_bytes) {
        sets.emplace_back("size_bytes = excluded.size_bytes");
    }
    const auto sql = fmt::format("INSERT INTO files (message_id, channel_id, peso, file_id, file_name, "
                                 "original_filename, date, caption,"
                                 " parent_id, type, ext, additional_info, status, save_on_db{}{})"
                                 " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, 'active'), ?{}{})"
                                 " ON CONFLICT (channel_id, message_id) DO UPDATE SET {}",
                                 has_size_bytes ? ", size_bytes" : "",
                                 row.sha256 ? ", sha256" : "",
                                 has_size_bytes ? ", CAST(COALESCE(?, 0) AS INTEGER)" : "",
                                 row.sha256 ? ", ?" : "",
                                 join(sets));
    try {
        auto insert = sqlite::kept_statement(db, sql);
        insert->bind(1, message_id);
        insert->bind(2, channel_id);
        insert->bind(3, row.peso);
        bind_optional(*insert, 4, file_id);
        insert->bind(5, row.file_name);
        insert->bind(6, row.original_filename.value_or(row.file_name));
        bind_optional(*insert, 7, row.date);
        bind_optional(*insert, 8, row.caption);
        bind_optional(*insert, 9, row.parent_id);
        insert->bind(10, row.type);
        insert->bind(11, row.ext ? *row.ext : file_extension_of(row.file_name));
        bind_optional(*insert, 12, row.additional_info);
        bind_optional(*insert, 13, row.status);
        insert->bind(14, caption_has_save_on_db(row.caption.value_or("")) ? 1 : 0);
        int next = 15;
        if (has_size_bytes) {
            insert->bind(next++, row.peso);
        }
        if (row.sha256) {
            insert->bind(next, *row.sha256);
        }
        insert->exec();
        return ok_result();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> upsert_folder_row(sqlite::Database& db, const FolderRow& row)
{
    if (row.id.empty()) {
        return Error{ErrorCode::invalid_argument, "insert_folder: id obbligatorio"};
    }
    // Never a replace: deleting the old row would cascade to every folder below it.
    std::vector<std::string> sets = {"name = excluded.name", "path = excluded.path", "type = 'folder'"};
    if (row.parent_folders) {
        sets.emplace_back("parent_folders = excluded.parent_folders");
    }
    if (row.status) {
        sets.emplace_back("status = excluded.status");
    }
    const auto sql = fmt::format("INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, ?, ?, 'folder', COALESCE(?, 'active'))"
                                 " ON CONFLICT (id) DO UPDATE SET {}",
                                 join(sets));
    try {
        auto insert = sqlite::kept_statement(db, sql);
        insert->bind(1, row.id);
        insert->bind(2, row.name);
        insert->bind(3, row.path);
        bind_optional(*insert, 4, row.parent_folders);
        bind_optional(*insert, 5, row.status);
        insert->exec();
        return ok_result();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace detail

void insert_folder(sqlite::Database& conn, const FolderRow& row)
{
    if (row.id.empty()) {
        throw sqlite::TransactionAbort(Error{ErrorCode::invalid_argument, "insert_folder: id obbligatorio"});
    }
    const auto layout = detect_counter_layout(conn);
    if (row.parent_folders && !row.parent_folders->empty() &&
        folder_is_within(conn, row.id, *row.parent_folders).value_or(true)) {
        throw sqlite::TransactionAbort(Error{ErrorCode::invalid_argument,
                                             "insert_folder: la cartella " + row.id + " non puo' stare dentro se stessa"});
    }
    const auto before = layout ? read_folder_count_state(conn, *layout, row.id) : std::nullopt;
    if (auto written = detail::upsert_folder_row(conn, row); !written.ok()) {
        throw sqlite::TransactionAbort(written.error());
    }
    if (layout) {
        apply_folder_count_change(conn, *layout, row.id, before, read_folder_count_state(conn, *layout, row.id));
    }
}

Result<void> insert_folder(const std::filesystem::path& db_path, const FolderRow& row)
{
    if (row.id.empty()) {
        return Error{ErrorCode::invalid_argument, "insert_folder: id obbligatorio"};
    }
    QV_TRY(auto db, open_index_connection(db_path));
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) { insert_folder(conn, row); });
}

} // namespace qv::storage::index
