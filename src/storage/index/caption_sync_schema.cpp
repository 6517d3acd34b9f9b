#include "storage/index/caption_sync_schema.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "storage/index/index_names.h"
#include "storage/index/write_scope.h"

namespace qv::storage::index {

namespace {

constexpr std::string_view kFilesTrigger = "trg_caption_sync_files_au";
constexpr std::string_view kFoldersTrigger = "trg_caption_sync_folders_au";

// Activeness as the counters read it: 'active' or a null/blank status.
#define QV_ACTIVE(row) "lower(trim(COALESCE(" row ".status, ''))) IN ('active', '')"
#define QV_NOW "CAST(strftime('%s', 'now') AS INTEGER)"

constexpr std::string_view kScript =
    "CREATE TABLE IF NOT EXISTS telegram_caption_dirty_files ("
    " channel_id TEXT NOT NULL,"
    " message_id TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT,"
    " created_at INTEGER NOT NULL DEFAULT 0,"
    " updated_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (channel_id, message_id));"
    "CREATE INDEX IF NOT EXISTS idx_caption_dirty_files_updated ON telegram_caption_dirty_files(updated_at);"
    "CREATE TABLE IF NOT EXISTS telegram_caption_dirty_folders ("
    " folder_id TEXT PRIMARY KEY,"
    " reason TEXT NOT NULL DEFAULT '',"
    " created_at INTEGER NOT NULL DEFAULT 0,"
    " updated_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_caption_dirty_folders_updated ON "
    "telegram_caption_dirty_folders(updated_at);"
    "CREATE TABLE IF NOT EXISTS telegram_caption_sync_state ("
    " channel_id TEXT NOT NULL,"
    " message_id TEXT NOT NULL,"
    " desired_caption_hash TEXT,"
    " applied_caption_hash TEXT,"
    " desired_at INTEGER,"
    " applied_at INTEGER,"
    " status TEXT NOT NULL DEFAULT 'unknown',"
    " file_name TEXT,"
    " path TEXT,"
    " last_error TEXT,"
    " updated_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (channel_id, message_id));"
    "CREATE INDEX IF NOT EXISTS idx_caption_sync_state_status ON telegram_caption_sync_state(status, "
    "updated_at);"
    // A rename or move of a file that stays active queues it once; another reason already queued keeps
    // its text and gains ",file_changed".
    "CREATE TRIGGER IF NOT EXISTS trg_caption_sync_files_au"
    " AFTER UPDATE OF file_name, parent_id ON files"
    " WHEN " QV_ACTIVE("OLD") " AND " QV_ACTIVE(
        "NEW") " AND (COALESCE(OLD.file_name, '') IS NOT COALESCE(NEW.file_name, '')"
               "      OR COALESCE(OLD.parent_id, '') IS NOT COALESCE(NEW.parent_id, ''))"
               " BEGIN"
               " INSERT INTO telegram_caption_dirty_files (channel_id, message_id, reason, attempts, "
               "created_at, updated_at)"
               " VALUES (COALESCE(NEW.channel_id, ''), COALESCE(NEW.message_id, ''), 'file_changed', "
               "0, " QV_NOW ", " QV_NOW ")"
               " ON CONFLICT (channel_id, message_id) DO UPDATE SET"
               "  reason = CASE"
               "   WHEN COALESCE(telegram_caption_dirty_files.reason, '') = '' THEN excluded.reason"
               "   WHEN instr(',' || telegram_caption_dirty_files.reason || ',', ',file_changed,') > 0"
               "    THEN telegram_caption_dirty_files.reason"
               "   ELSE telegram_caption_dirty_files.reason || ',' || excluded.reason END,"
               "  updated_at = excluded.updated_at;"
               " END;"
               "CREATE TRIGGER IF NOT EXISTS trg_caption_sync_folders_au"
               " AFTER UPDATE OF name, path, parent_folders ON folders"
               " WHEN " QV_ACTIVE("OLD") " AND " QV_ACTIVE(
                   "NEW") " AND (COALESCE(OLD.name, '') IS NOT COALESCE(NEW.name, '')"
                          "      OR COALESCE(OLD.path, '') IS NOT COALESCE(NEW.path, '')"
                          "      OR COALESCE(OLD.parent_folders, '') IS NOT COALESCE(NEW.parent_folders, ''))"
                          " BEGIN"
                          " INSERT INTO telegram_caption_dirty_folders (folder_id, reason, created_at, "
                          "updated_at)"
                          " VALUES (NEW.id, 'folder_changed', " QV_NOW ", " QV_NOW ")"
                          " ON CONFLICT (folder_id) DO UPDATE SET"
                          "  reason = CASE"
                          "   WHEN COALESCE(telegram_caption_dirty_folders.reason, '') = '' THEN "
                          "excluded.reason"
                          "   WHEN instr(',' || telegram_caption_dirty_folders.reason || ',', "
                          "',folder_changed,') > 0"
                          "    THEN telegram_caption_dirty_folders.reason"
                          "   ELSE telegram_caption_dirty_folders.reason || ',' || excluded.reason END,"
                          "  updated_at = excluded.updated_at;"
                          " END;";

#undef QV_ACTIVE
#undef QV_NOW

bool schema_complete(sqlite::Database& db)
{
    SQLite::Statement query(db,
                            "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN (?, ?, ?))"
                            " OR (type = 'trigger' AND name IN (?, ?))");
    query.bind(1, std::string(table::kCaptionDirtyFiles));
    query.bind(2, std::string(table::kCaptionDirtyFolders));
    query.bind(3, std::string(table::kCaptionSyncState));
    query.bind(4, std::string(kFilesTrigger));
    query.bind(5, std::string(kFoldersTrigger));
    return query.executeStep() && query.getColumn(0).getInt() == 5;
}

} // namespace

void ensure_caption_sync_schema(sqlite::Database& db)
{
    // One catalog query instead of a per-path cache: a file quarantined and re-created under the same
    // path must get the tables again.
    if (schema_complete(db)) {
        return;
    }
    const auto result = write_scope(
        db, "caption_sync_schema", [](sqlite::Database& conn) { conn.exec(std::string(kScript)); });
    if (!result.ok()) {
        throw sqlite::TransactionAbort(result.error());
    }
}

} // namespace qv::storage::index
