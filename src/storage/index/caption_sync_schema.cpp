#include "storage/index/caption_sync_schema.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "storage/index/index_names.h"
#include "storage/index/write_scope.h"

namespace qv::storage::index {

namespace {

constexpr std::string_view kFilesTrigger = "trg_caption_dirty_files_name_parent";
constexpr std::string_view kFoldersTrigger = "trg_caption_dirty_folders_path";
// The triggers of the first layout; they queue the same renames and must never coexist with the new ones.
constexpr std::string_view kOldFilesTrigger = "trg_caption_sync_files_au";
constexpr std::string_view kOldFoldersTrigger = "trg_caption_sync_folders_au";

// Activeness as the counters read it: 'active' or a null/blank status.
#define QV_ACTIVE(row) "lower(trim(COALESCE(" row ".status, ''))) IN ('active', '')"
#define QV_NOW "CAST(strftime('%s', 'now') AS INTEGER)"
// A stored reason that already holds the new one as a substring stays; else the new one is appended.
#define QV_MERGE(table)                                                                                      \
    "  reason = CASE"                                                                                        \
    "   WHEN COALESCE(" table ".reason, '') = '' THEN excluded.reason"                                       \
    "   WHEN instr(" table ".reason, excluded.reason) > 0 THEN " table ".reason"                             \
    "   ELSE " table ".reason || ',' || excluded.reason END,"                                                \
    "  updated_at = excluded.updated_at;"

constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS telegram_caption_dirty_files ("
    " channel_id TEXT NOT NULL,"
    " message_id TEXT NOT NULL,"
    " reason TEXT DEFAULT '',"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT DEFAULT '',"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL,"
    " PRIMARY KEY (channel_id, message_id));"
    "CREATE INDEX IF NOT EXISTS idx_caption_dirty_files_updated ON telegram_caption_dirty_files(updated_at);"
    "CREATE TABLE IF NOT EXISTS telegram_caption_dirty_folders ("
    " folder_id TEXT NOT NULL PRIMARY KEY,"
    " reason TEXT DEFAULT '',"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_caption_dirty_folders_updated ON "
    "telegram_caption_dirty_folders(updated_at);"
    "CREATE TABLE IF NOT EXISTS telegram_caption_sync_state ("
    " channel_id TEXT NOT NULL,"
    " message_id TEXT NOT NULL,"
    " desired_hash TEXT DEFAULT '',"
    " last_applied_hash TEXT DEFAULT '',"
    " last_applied_at INTEGER NOT NULL DEFAULT 0,"
    " last_checked_at INTEGER NOT NULL DEFAULT 0,"
    " status TEXT NOT NULL DEFAULT 'unknown',"
    " file_name TEXT DEFAULT '',"
    " path TEXT DEFAULT '',"
    " last_error TEXT DEFAULT '',"
    " updated_at INTEGER NOT NULL,"
    " PRIMARY KEY (channel_id, message_id));"
    "CREATE INDEX IF NOT EXISTS idx_caption_sync_state_status ON telegram_caption_sync_state(status, "
    "updated_at);";

constexpr std::string_view kTriggers =
    // A rename or move of a file that stays active queues it once.
    "CREATE TRIGGER IF NOT EXISTS trg_caption_dirty_files_name_parent"
    " AFTER UPDATE OF file_name, parent_id ON files"
    " WHEN " QV_ACTIVE("OLD") " AND " QV_ACTIVE(
        "NEW") " AND (COALESCE(OLD.file_name, '') IS NOT COALESCE(NEW.file_name, '')"
               "      OR COALESCE(OLD.parent_id, '') IS NOT COALESCE(NEW.parent_id, ''))"
               " BEGIN"
               " INSERT INTO telegram_caption_dirty_files (channel_id, message_id, reason, attempts, "
               "last_error,"
               " created_at, updated_at)"
               " VALUES (COALESCE(NEW.channel_id, ''), COALESCE(NEW.message_id, ''), 'file_changed', 0, "
               "'', " QV_NOW ", " QV_NOW ")"
               " ON CONFLICT (channel_id, message_id) DO UPDATE SET" QV_MERGE(
                   "telegram_caption_dirty_files") " END;"
                                                   // A folder rename or move queues only the folder; its
                                                   // subtree is walked when the queue is expanded.
                                                   "CREATE TRIGGER IF NOT EXISTS "
                                                   "trg_caption_dirty_folders_path"
                                                   " AFTER UPDATE OF name, path, parent_folders ON folders"
                                                   " WHEN " QV_ACTIVE("OLD") " AND " QV_ACTIVE(
                                                       "NEW") " AND (COALESCE(OLD.name, '') IS NOT "
                                                              "COALESCE(NEW.name, '')"
                                                              "      OR COALESCE(OLD.path, '') IS NOT "
                                                              "COALESCE(NEW.path, '')"
                                                              "      OR COALESCE(OLD.parent_folders, '') IS "
                                                              "NOT COALESCE(NEW.parent_folders, ''))"
                                                              " BEGIN"
                                                              " INSERT INTO telegram_caption_dirty_folders "
                                                              "(folder_id, reason, created_at, updated_at)"
                                                              " VALUES (NEW.id, 'folder_changed', " QV_NOW
                                                              ", " QV_NOW ")"
                                                              " ON CONFLICT (folder_id) DO UPDATE "
                                                              "SET" QV_MERGE(
                                                                  "telegram_caption_dirty_folders") " END;";

#undef QV_ACTIVE
#undef QV_NOW
#undef QV_MERGE

/// One catalog query: the three tables, the two current triggers, none of the old ones, and the sync
/// records in the current layout.
bool schema_complete(sqlite::Database& db)
{
    SQLite::Statement query(
        db,
        "SELECT"
        " (SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN (?1, ?2, ?3))"
        "   OR (type = 'trigger' AND name IN (?4, ?5))),"
        " (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (?6, ?7)),"
        " (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?3"
        "   AND instr(sql, 'last_applied_hash') > 0 AND instr(sql, 'last_checked_at') > 0)");
    query.bind(1, std::string(table::kCaptionDirtyFiles));
    query.bind(2, std::string(table::kCaptionDirtyFolders));
    query.bind(3, std::string(table::kCaptionSyncState));
    query.bind(4, std::string(kFilesTrigger));
    query.bind(5, std::string(kFoldersTrigger));
    query.bind(6, std::string(kOldFilesTrigger));
    query.bind(7, std::string(kOldFoldersTrigger));
    return query.executeStep() && query.getColumn(0).getInt() == 5 && query.getColumn(1).getInt() == 0 &&
           query.getColumn(2).getInt() == 1;
}

/// The sync records of the first layout get the current columns, filled from the old ones.
void upgrade_sync_state(sqlite::Database& db)
{
    const std::string state(table::kCaptionSyncState);
    const bool old_layout = sqlite::has_column(db, state, "desired_caption_hash");
    sqlite::add_column_if_missing(db, state, "desired_hash", "TEXT DEFAULT ''");
    sqlite::add_column_if_missing(db, state, "last_applied_hash", "TEXT DEFAULT ''");
    sqlite::add_column_if_missing(db, state, "last_applied_at", "INTEGER NOT NULL DEFAULT 0");
    sqlite::add_column_if_missing(db, state, "last_checked_at", "INTEGER NOT NULL DEFAULT 0");
    sqlite::add_column_if_missing(db, state, "file_name", "TEXT DEFAULT ''");
    sqlite::add_column_if_missing(db, state, "path", "TEXT DEFAULT ''");
    sqlite::add_column_if_missing(db, state, "last_error", "TEXT DEFAULT ''");
    if (old_layout) {
        db.exec("UPDATE telegram_caption_sync_state SET"
                " desired_hash = COALESCE(desired_caption_hash, ''),"
                " last_applied_hash = COALESCE(applied_caption_hash, ''),"
                " last_applied_at = COALESCE(applied_at, 0),"
                " last_checked_at = COALESCE(desired_at, applied_at, 0)");
    }
}

} // namespace

void ensure_caption_sync_schema(sqlite::Database& db)
{
    // One catalog query instead of a per-path cache: a file quarantined and re-created under the same
    // path must get the tables again, and another process may have upgraded the file meanwhile.
    if (schema_complete(db)) {
        return;
    }
    // One write transaction: the old triggers go and the new ones come together, so a rename made by
    // another connection meanwhile is queued exactly once.
    const auto result = write_scope(db, "caption_sync_schema", [](sqlite::Database& conn) {
        if (schema_complete(conn)) {
            return;
        }
        conn.exec(std::string(kTables));
        upgrade_sync_state(conn);
        conn.exec("DROP TRIGGER IF EXISTS " + std::string(kOldFilesTrigger));
        conn.exec("DROP TRIGGER IF EXISTS " + std::string(kOldFoldersTrigger));
        conn.exec(std::string(kTriggers));
    });
    if (!result.ok()) {
        throw sqlite::TransactionAbort(result.error());
    }
}

} // namespace qv::storage::index
