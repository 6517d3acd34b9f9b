#include "storage/media/bulk_rename_journal.h"

#include <SQLiteCpp/Statement.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::media {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS bulk_rename_runs (index_path TEXT PRIMARY KEY, fingerprint TEXT NOT NULL,"
    " total INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0, finished INTEGER NOT NULL DEFAULT 0,"
    " updated_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS bulk_rename_run_items (index_path TEXT NOT NULL, position INTEGER NOT NULL,"
    " unit_key TEXT NOT NULL, from_name TEXT NOT NULL, to_name TEXT NOT NULL,"
    " PRIMARY KEY (index_path, position)) WITHOUT ROWID";

Result<std::unique_ptr<sqlite::Database>> open_journal(const MediaDb& media)
{
    if (media.file().has_parent_path())
        QV_TRY_VOID(ensure_directory(media.file().parent_path(), kPrivateDirMode));
    QV_TRY(auto db, media.connect_media_db());
    try {
        db->exec(kSchema);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return db;
}

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
        .count();
}

} // namespace

Result<std::optional<BulkRenameRun>> last_bulk_rename_run(const MediaDb& media, std::string_view index_path)
{
    QV_TRY(auto db, open_journal(media));
    try {
        SQLite::Statement run(
            *db, "SELECT fingerprint, total, done, finished FROM bulk_rename_runs WHERE index_path = ?");
        run.bind(1, std::string(index_path));
        if (!run.executeStep())
            return std::optional<BulkRenameRun>{};
        BulkRenameRun out;
        out.fingerprint = run.getColumn(0).getString();
        out.total = run.getColumn(1).getInt64();
        out.done = run.getColumn(2).getInt64();
        out.finished = run.getColumn(3).getInt64() != 0;
        SQLite::Statement items(*db,
                                "SELECT unit_key, from_name, to_name FROM bulk_rename_run_items"
                                " WHERE index_path = ? ORDER BY position");
        items.bind(1, std::string(index_path));
        while (items.executeStep())
            out.items.push_back(BulkRenameJournalItem{items.getColumn(0).getString(),
                                                      items.getColumn(1).getString(),
                                                      items.getColumn(2).getString()});
        return std::optional<BulkRenameRun>{std::move(out)};
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> begin_bulk_rename_run(const MediaDb& media,
                                   std::string_view index_path,
                                   std::string_view fingerprint,
                                   const std::vector<BulkRenameJournalItem>& items)
{
    QV_TRY(auto db, open_journal(media));
    const std::string path(index_path);
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        SQLite::Statement drop_items(conn, "DELETE FROM bulk_rename_run_items WHERE index_path = ?");
        drop_items.bind(1, path);
        drop_items.exec();
        SQLite::Statement run(conn,
                              "INSERT OR REPLACE INTO bulk_rename_runs (index_path, fingerprint, total, done,"
                              " finished, updated_at) VALUES (?, ?, ?, 0, 0, ?)");
        run.bind(1, path);
        run.bind(2, std::string(fingerprint));
        run.bind(3, static_cast<std::int64_t>(items.size()));
        run.bind(4, unix_now());
        run.exec();
        SQLite::Statement item(conn,
                               "INSERT INTO bulk_rename_run_items (index_path, position, unit_key, from_name,"
                               " to_name) VALUES (?, ?, ?, ?, ?)");
        for (std::size_t i = 0; i < items.size(); ++i) {
            item.reset();
            item.bind(1, path);
            item.bind(2, static_cast<std::int64_t>(i));
            item.bind(3, items[i].key);
            item.bind(4, items[i].from);
            item.bind(5, items[i].to);
            item.exec();
        }
    });
}

Result<void> record_bulk_rename_progress(const MediaDb& media,
                                         std::string_view index_path,
                                         std::int64_t done,
                                         bool finished)
{
    QV_TRY(auto db, open_journal(media));
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        SQLite::Statement update(
            conn,
            "UPDATE bulk_rename_runs SET done = MAX(done, ?), finished = ?, updated_at = ?"
            " WHERE index_path = ?");
        update.bind(1, done);
        update.bind(2, finished ? 1 : 0);
        update.bind(3, unix_now());
        update.bind(4, std::string(index_path));
        update.exec();
    });
}

} // namespace qv::storage::media
