// The running account of the bytes held in files.saved_blob (declared in save_on_db_files.h).
#include <algorithm>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "storage/index/index_names.h"
#include "storage/index/save_on_db_files.h"
#include "storage/index/table_columns.h"
#include "storage/index/write_scope.h"

namespace qv::storage::index {

namespace {

#define QV_KEY(row) "COALESCE(" row ".channel_id, ''), COALESCE(" row ".message_id, '')"
#define QV_KEY_MATCH(row)                                                                                    \
    "channel_id = COALESCE(" row ".channel_id, '') AND message_id = COALESCE(" row ".message_id, '')"
#define QV_CLEAR(row)                                                                                        \
    "UPDATE quiverly_saved_blob_sizes SET blob_bytes = 0, has_blob = 0 WHERE " QV_KEY_MATCH(row) ";"
#define QV_PUT_CLEARED(row, condition)                                                                       \
    "INSERT INTO quiverly_saved_blob_sizes (channel_id, message_id, blob_bytes, has_blob) SELECT " QV_KEY(   \
        row) ", 0, 0 WHERE " condition                                                                       \
             " ON CONFLICT (channel_id, message_id) DO UPDATE SET blob_bytes = 0, has_blob = 0;"
#define QV_PUT_COPY(row)                                                                                     \
    "INSERT INTO quiverly_saved_blob_sizes (channel_id, message_id, blob_bytes, has_blob) SELECT " QV_KEY(   \
        row) ", length(CAST(" row ".saved_blob AS BLOB)), 1 WHERE " row ".saved_blob IS NOT NULL"            \
             " ON CONFLICT (channel_id, message_id) DO UPDATE SET blob_bytes = excluded.blob_bytes, "        \
             "has_blob = 1;"
#define QV_NOT_INITIALIZED                                                                                   \
    "NOT EXISTS (SELECT 1 FROM quiverly_saved_blob_stats_meta WHERE singleton = 1 AND schema_version = 1"    \
    " AND initialized <> 0)"

constexpr std::string_view kStatsScript =
    "CREATE TABLE IF NOT EXISTS quiverly_saved_blob_sizes ("
    " channel_id TEXT NOT NULL,"
    " message_id TEXT NOT NULL,"
    " blob_bytes INTEGER NOT NULL DEFAULT 0 CHECK (blob_bytes >= 0),"
    " has_blob INTEGER NOT NULL DEFAULT 0 CHECK (has_blob IN (0, 1)),"
    " PRIMARY KEY (channel_id, message_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS quiverly_saved_blob_stats_meta ("
    " singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
    " schema_version INTEGER NOT NULL,"
    " initialized INTEGER NOT NULL DEFAULT 0,"
    " updated_at TEXT);"
    "INSERT OR IGNORE INTO quiverly_saved_blob_stats_meta (singleton, schema_version, initialized, "
    "updated_at)"
    " VALUES (1, 1, 0, NULL);"
    // Clearing the key first keeps the account right when an insert replaces a row on conflict.
    "CREATE TRIGGER IF NOT EXISTS qv_saved_blob_stats_ai AFTER INSERT ON files BEGIN " QV_CLEAR("NEW")
        QV_PUT_CLEARED("NEW", "NEW.saved_blob IS NULL AND " QV_NOT_INITIALIZED)
            QV_PUT_COPY("NEW") " END;"
                               "CREATE TRIGGER IF NOT EXISTS qv_saved_blob_stats_au AFTER UPDATE OF "
                               "channel_id, message_id, saved_blob ON files"
                               " BEGIN " QV_CLEAR("OLD") QV_CLEAR("NEW")
                                   QV_PUT_CLEARED("OLD", "OLD.saved_blob IS NOT NULL") QV_PUT_COPY(
                                       "NEW") " END;"
                                              "CREATE TRIGGER IF NOT EXISTS qv_saved_blob_stats_ad AFTER "
                                              "DELETE ON files BEGIN " QV_CLEAR("OLD")
                                                  QV_PUT_CLEARED("OLD", "OLD.saved_blob IS NOT NULL") " END;";

#undef QV_KEY
#undef QV_KEY_MATCH
#undef QV_CLEAR
#undef QV_PUT_CLEARED
#undef QV_PUT_COPY
#undef QV_NOT_INITIALIZED

bool stats_schema_complete(sqlite::Database& db)
{
    const auto tables = existing_objects(db, "table", {table::kSavedBlobSizes, table::kSavedBlobStatsMeta});
    const auto triggers = existing_objects(
        db, "trigger", {"qv_saved_blob_stats_ai", "qv_saved_blob_stats_au", "qv_saved_blob_stats_ad"});
    if (tables.size() != 2 || triggers.size() != 3) {
        return false;
    }
    SQLite::Statement meta(db, "SELECT 1 FROM quiverly_saved_blob_stats_meta WHERE singleton = 1");
    return meta.executeStep();
}

bool stats_initialized(sqlite::Database& db)
{
    SQLite::Statement meta(db,
                           "SELECT 1 FROM quiverly_saved_blob_stats_meta"
                           " WHERE singleton = 1 AND schema_version = 1 AND initialized <> 0");
    return meta.executeStep();
}

// Counts the copies that existed before the triggers: a snapshot read without the write lock, merged under
// it with insert-or-ignore so that rows the triggers wrote meanwhile keep their values.
Result<void> initialize_stats(sqlite::Database& db)
{
    try {
        db.exec("DROP TABLE IF EXISTS temp.qv_saved_blob_sizes_snapshot");
        db.exec("CREATE TEMP TABLE qv_saved_blob_sizes_snapshot ("
                " channel_id TEXT NOT NULL, message_id TEXT NOT NULL,"
                " blob_bytes INTEGER NOT NULL DEFAULT 0, has_blob INTEGER NOT NULL DEFAULT 0,"
                " PRIMARY KEY (channel_id, message_id)) WITHOUT ROWID");
        const bool own_transaction = !in_transaction(db);
        if (own_transaction) {
            db.exec("BEGIN");
        }
        try {
            db.exec("INSERT OR IGNORE INTO temp.qv_saved_blob_sizes_snapshot"
                    " SELECT COALESCE(channel_id, ''), COALESCE(message_id, ''), length(CAST(saved_blob AS "
                    "BLOB)), 1"
                    " FROM files WHERE saved_blob IS NOT NULL");
            if (own_transaction) {
                db.exec("COMMIT");
            }
        } catch (...) {
            if (own_transaction) {
                db.exec("ROLLBACK");
            }
            throw;
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    auto merged = write_scope(db, "saved_blob_stats_init", [](sqlite::Database& conn) {
        if (stats_initialized(conn)) {
            return; // another connection counted first
        }
        conn.exec(
            "INSERT OR IGNORE INTO quiverly_saved_blob_sizes (channel_id, message_id, blob_bytes, has_blob)"
            " SELECT channel_id, message_id, blob_bytes, has_blob FROM temp.qv_saved_blob_sizes_snapshot");
        conn.exec("UPDATE quiverly_saved_blob_stats_meta SET schema_version = 1, initialized = 1,"
                  " updated_at = datetime('now') WHERE singleton = 1");
    });
    try {
        db.exec("DROP TABLE IF EXISTS temp.qv_saved_blob_sizes_snapshot");
    } catch (const std::exception&) {
        // a temporary table goes with the connection anyway
    }
    return merged;
}

} // namespace

Result<void> ensure_saved_blob_stats_schema(sqlite::Database& db)
{
    try {
        const auto columns = table_columns(db, table::kFiles);
        if (!columns.contains(files_col::kChannelId) || !columns.contains(files_col::kMessageId) ||
            !columns.contains(files_col::kSavedBlob)) {
            return ok_result();
        }
        if (stats_schema_complete(db)) {
            return ok_result();
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return write_scope(
        db, "saved_blob_stats_schema", [](sqlite::Database& conn) { conn.exec(std::string(kStatsScript)); });
}

Result<SavedBlobStats> saved_blob_storage_stats(sqlite::Database& db)
{
    QV_TRY_VOID(ensure_saved_blob_stats_schema(db));
    SavedBlobStats stats;
    std::int64_t cleared = 0;
    try {
        if (!stats_initialized(db)) {
            QV_TRY_VOID(initialize_stats(db));
        }
        SQLite::Statement sum(db,
                              "SELECT COALESCE(SUM(blob_bytes), 0), COALESCE(SUM(has_blob), 0),"
                              " COALESCE(SUM(CASE WHEN has_blob = 0 AND blob_bytes = 0 THEN 1 ELSE 0 END), 0)"
                              " FROM quiverly_saved_blob_sizes");
        if (sum.executeStep()) {
            stats.total_bytes = std::max<std::int64_t>(0, sum.getColumn(0).getInt64());
            stats.files = std::max<std::int64_t>(0, sum.getColumn(1).getInt64());
            cleared = sum.getColumn(2).getInt64();
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    if (cleared > 0) {
        // Best effort: a busy database keeps the cleared rows until the next request.
        (void)write_scope(db, "saved_blob_stats_cleanup", [](sqlite::Database& conn) {
            conn.exec("DELETE FROM quiverly_saved_blob_sizes WHERE has_blob = 0 AND blob_bytes = 0");
        });
    }
    return stats;
}

} // namespace qv::storage::index
