/*
 * Keeps one SQLite row per channel and bot signature, recording what that bot can do in the
 * channel, and lets callers store one row or list them. The table is handed out as a schema family
 * whose callback builds it in two steps, first the table and its columns, then the indexes. Both
 * the write and the list initialise the media database before they ask it for a connection. The
 * SQL texts and the code that binds or reads them are tied only by column position, so a new
 * column must go into the same place in each.
 */
#include "storage/media/stream_bot_channel_cache.h"

#include <SQLiteCpp/Statement.h>

#include "storage/media/media_db.h"
#include "storage/media/media_schema.h"

namespace qv::storage::media {

namespace {

// The defaults matter for the columns that kUpsert leaves out: a newly inserted row gets
// is_primary 0 and NULL in bot_username and permissions_json. The two-column primary key is also
// the conflict target of kUpsert, which SQLite rejects without a matching unique key.
constexpr const char* kCreate = R"(CREATE TABLE IF NOT EXISTS stream_bot_channel_cache (
    channel_id TEXT NOT NULL,
    bot_sig TEXT NOT NULL,
    bot_label TEXT,
    bot_key TEXT,
    bot_username TEXT,
    can_read INTEGER NOT NULL DEFAULT 0,
    can_send INTEGER NOT NULL DEFAULT 0,
    can_edit INTEGER NOT NULL DEFAULT 0,
    can_delete INTEGER NOT NULL DEFAULT 0,
    is_admin INTEGER NOT NULL DEFAULT 0,
    is_member INTEGER NOT NULL DEFAULT 0,
    is_primary INTEGER NOT NULL DEFAULT 0,
    checked_at INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    permissions_json TEXT,
    source TEXT,
    PRIMARY KEY (channel_id, bot_sig)
))";

constexpr TableDef kTables[] = {{kStreamBotChannelCacheTable, kCreate}};

// Columns that files made before them lack, in the order they were added.
constexpr ColumnDef kAddedColumns[] = {
    {kStreamBotChannelCacheTable, "bot_key", "TEXT"},
    {kStreamBotChannelCacheTable, "bot_username", "TEXT"},
    {kStreamBotChannelCacheTable, "can_send", "INTEGER NOT NULL DEFAULT 0"},
    {kStreamBotChannelCacheTable, "can_edit", "INTEGER NOT NULL DEFAULT 0"},
    {kStreamBotChannelCacheTable, "can_delete", "INTEGER NOT NULL DEFAULT 0"},
    {kStreamBotChannelCacheTable, "is_admin", "INTEGER NOT NULL DEFAULT 0"},
    {kStreamBotChannelCacheTable, "is_member", "INTEGER NOT NULL DEFAULT 0"},
    {kStreamBotChannelCacheTable, "is_primary", "INTEGER NOT NULL DEFAULT 0"},
    {kStreamBotChannelCacheTable, "permissions_json", "TEXT"},
};

// The first index helps only queries that fix channel_id, since SQLite uses an index from its
// leftmost column on. The second one names bot_key, a column that older files gain in step 4.
constexpr IndexDef kIndexes[] = {
    {"idx_stream_bot_channel_cache_channel", kStreamBotChannelCacheTable, "channel_id, can_read, expires_at"},
    {"idx_stream_bot_channel_cache_bot", kStreamBotChannelCacheTable, "bot_key, channel_id"},
};

// Step 4 has to run before step 5, because the indexes name columns that an older file may still
// lack. Within step 4, IF NOT EXISTS leaves an older table as it is, so the added columns are
// handled separately afterwards. Other step numbers do nothing here.
void migrate_cache(sqlite::Database& db, int step)
{
    if (step == 4) {
        create_tables(db, kTables);
        ensure_columns(db, kAddedColumns);
    } else if (step == 5) {
        ensure_indexes(db, kIndexes);
    }
}

// Here `excluded` is the row that could not be inserted. Updating in place, rather than replacing
// the row, is what preserves the columns not named here.
constexpr const char* kUpsert =
    "INSERT INTO stream_bot_channel_cache (channel_id, bot_sig, bot_label, bot_key, can_read, can_send, "
    "can_edit, can_delete, is_admin, is_member, checked_at, expires_at, last_error, source) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(channel_id, bot_sig) DO UPDATE SET bot_label = excluded.bot_label, "
    "bot_key = excluded.bot_key, can_read = excluded.can_read, can_send = excluded.can_send, "
    "can_edit = excluded.can_edit, can_delete = excluded.can_delete, is_admin = excluded.is_admin, "
    "is_member = excluded.is_member, checked_at = excluded.checked_at, expires_at = excluded.expires_at, "
    "last_error = excluded.last_error, source = excluded.source";

// COALESCE turns NULL into empty text, so a reader cannot tell the two apart.
constexpr const char* kSelect =
    "SELECT channel_id, bot_sig, COALESCE(bot_label, ''), COALESCE(bot_key, ''), can_read, can_send, "
    "can_edit, can_delete, is_admin, is_member, checked_at, expires_at, COALESCE(last_error, ''), "
    "COALESCE(source, '') FROM stream_bot_channel_cache";

} // namespace

// The family is built on the first call and lives until the program ends, so callers may keep the
// reference.
const SchemaFamily& stream_bot_channel_cache_family()
{
    // In the creation script without its indexes, which step 5 makes.
    static const SchemaFamily family{kStreamBotChannelCacheTable, kTables, {}, {}, migrate_cache};
    return family;
}

Result<void> upsert_stream_bot_channel_cache(const MediaDb& media, const StreamBotChannelCacheRow& row)
{
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto db, media.connect_media_db());
    // The body can run more than once when the file is busy, so the statement and the index are
    // made inside it and nothing outside the database is changed.
    return sqlite::write_transaction(*db, [&row](sqlite::Database& conn) {
        SQLite::Statement q(conn, kUpsert);
        int i = 1;
        q.bind(i++, row.channel_id);
        q.bind(i++, row.bot_sig);
        q.bind(i++, row.bot_label);
        q.bind(i++, row.bot_key);
        // These fill parameters 5 to 10, so the order of the flags must be that of the columns in
        // kUpsert.
        for (const bool flag :
             {row.can_read, row.can_send, row.can_edit, row.can_delete, row.is_admin, row.is_member})
            q.bind(i++, flag ? 1 : 0);
        q.bind(i++, static_cast<std::int64_t>(row.checked_at));
        q.bind(i++, static_cast<std::int64_t>(row.expires_at));
        q.bind(i++, row.last_error);
        q.bind(i++, row.source);
        q.exec();
    });
}

// Without a channel the whole table is listed, while a given but empty text matches only rows
// whose channel_id is empty. Expired rows are returned too, as nothing here compares expires_at
// with the clock.
Result<std::vector<StreamBotChannelCacheRow>>
list_stream_bot_channel_cache(const MediaDb& media, const std::optional<std::string>& channel_id)
{
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto db, media.connect_media_db());
    try {
        std::string sql = kSelect;
        if (channel_id)
            sql += " WHERE channel_id = ?";
        sql += " ORDER BY channel_id, bot_sig";
        SQLite::Statement q(*db, sql);
        // The parameter exists only when the WHERE clause was added, so this test must match the
        // one above.
        if (channel_id)
            q.bind(1, *channel_id);
        std::vector<StreamBotChannelCacheRow> rows;
        while (q.executeStep()) {
            StreamBotChannelCacheRow row;
            // Result columns count from 0, whereas bound parameters count from 1.
            int i = 0;
            row.channel_id = q.getColumn(i++).getString();
            row.bot_sig = q.getColumn(i++).getString();
            row.bot_label = q.getColumn(i++).getString();
            row.bot_key = q.getColumn(i++).getString();
            row.can_read = q.getColumn(i++).getInt() != 0;
            row.can_send = q.getColumn(i++).getInt() != 0;
            row.can_edit = q.getColumn(i++).getInt() != 0;
            row.can_delete = q.getColumn(i++).getInt() != 0;
            row.is_admin = q.getColumn(i++).getInt() != 0;
            row.is_member = q.getColumn(i++).getInt() != 0;
            row.checked_at = q.getColumn(i++).getInt64();
            row.expires_at = q.getColumn(i++).getInt64();
            row.last_error = q.getColumn(i++).getString();
            row.source = q.getColumn(i++).getString();
            rows.push_back(std::move(row));
        }
        return rows;
    } catch (const std::exception& e) {
        // SQLiteCpp reports failures by throwing; they become an error result here, and rows read
        // so far are dropped.
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::media
