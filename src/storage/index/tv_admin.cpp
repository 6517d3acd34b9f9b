/*
 * Keeps the TV users, channel permissions, invites, backups, bans, settings and admin log in
 * tables of the index database, and answers the queries over them. Each public call that needs the
 * database opens its own connection through open_store, which makes sure the schema is there.
 * Reads go through reading; most changes go through write_then_log, which commits the change first
 * and then writes the log rows it queued. The user row comes first in these changes, since
 * permissions, invites and bans refer to it by foreign key. Only the schema memo is shared between
 * calls, under its mutex.
 */
#include "storage/index/tv_admin.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/time_format.h"
#include "storage/index/index_db.h"
#include "storage/index/tv_backup_format.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::index::tv_admin {

namespace {

namespace fs = std::filesystem;
using sqlite::Database;

// Each statement can run again on a database that already has the object, so the list is replayed
// whenever the schema step runs. A column added to a CREATE TABLE here would not reach a table
// that exists: it needs its own check and ALTER, as display_name has in schema_step. The UNIQUE
// pairs on permissions and backups, and the primary keys, are the conflict targets of the upserts
// below, which fail without them.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tv_admin_settings (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS tv_users (user_uuid TEXT PRIMARY KEY, telegram_user_id TEXT, license_id "
    "TEXT, "
    "device_id TEXT, phone TEXT, username TEXT, status TEXT NOT NULL DEFAULT 'active', last_access TEXT, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, notes TEXT)",
    "CREATE TABLE IF NOT EXISTS tv_library_channels (channel_id TEXT PRIMARY KEY, title TEXT, username TEXT, "
    "source TEXT NOT NULL DEFAULT 'files', file_count INTEGER NOT NULL DEFAULT 0, "
    "folder_count INTEGER NOT NULL DEFAULT 0, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tv_user_channel_permissions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "user_uuid TEXT NOT NULL, channel_id TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'allowed', "
    "invite_link TEXT, invite_created_at TEXT, revoked_at TEXT, created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, UNIQUE(user_uuid, channel_id), "
    "FOREIGN KEY(user_uuid) REFERENCES tv_users(user_uuid) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS tv_invites (id INTEGER PRIMARY KEY AUTOINCREMENT, batch_uuid TEXT NOT NULL, "
    "invite_uuid TEXT NOT NULL UNIQUE, user_uuid TEXT NOT NULL, telegram_user_id TEXT, username TEXT, "
    "channel_id TEXT NOT NULL, channel_title TEXT, invite_link TEXT, private_message_id TEXT, "
    "status TEXT NOT NULL DEFAULT 'creato', error TEXT, created_at TEXT NOT NULL, sent_at TEXT, "
    "accepted_at TEXT, expires_at TEXT, revoked_at TEXT, deleted_at TEXT, updated_at TEXT NOT NULL, "
    "FOREIGN KEY(user_uuid) REFERENCES tv_users(user_uuid) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS tv_user_backups (id INTEGER PRIMARY KEY AUTOINCREMENT, user_uuid TEXT NOT "
    "NULL, "
    "telegram_user_id TEXT, license_id TEXT, device_id TEXT, backup_uuid TEXT NOT NULL, "
    "channel_id TEXT NOT NULL, message_id TEXT NOT NULL, file_name TEXT NOT NULL, "
    "size_bytes INTEGER NOT NULL DEFAULT 0, encrypted INTEGER NOT NULL DEFAULT 1, "
    "valid_encryption INTEGER NOT NULL DEFAULT 0, checksum TEXT, status TEXT NOT NULL DEFAULT 'active', "
    "raw_caption TEXT, created_at TEXT, detected_at TEXT NOT NULL, UNIQUE(channel_id, message_id))",
    "CREATE TABLE IF NOT EXISTS tv_user_bans (user_uuid TEXT PRIMARY KEY, reason TEXT, banned_at TEXT NOT "
    "NULL, "
    "banned_by TEXT, active INTEGER NOT NULL DEFAULT 1, "
    "FOREIGN KEY(user_uuid) REFERENCES tv_users(user_uuid) ON DELETE CASCADE)",
    "CREATE TABLE IF NOT EXISTS tv_admin_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, level TEXT NOT NULL, "
    "event TEXT NOT NULL, message TEXT NOT NULL, payload_json TEXT, created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_tv_backups_user_status ON tv_user_backups(user_uuid, status, "
    "detected_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_tv_invites_user_channel ON tv_invites(user_uuid, channel_id, status, "
    "updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_tv_logs_created ON tv_admin_logs(created_at DESC, id DESC)",
};

// Starting values, stored as text like every other setting. They are inserted only where the key
// is missing, so a value changed later survives the next schema step.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"master_channel_id", ""},
    {"backup_channel_id", ""},
    {"check_interval_hours", "6"},
    {"max_backups_per_user", "5"},
    {"last_backup_check", "0"},
};

/// A log row waiting for the commit of the change it reports.
struct Pending
{
    // The level is stored as given and compared without regard to case when the line goes to the
    // logger. An entry built from three texts gets an empty object as its payload.
    std::string level, event, message;
    Record payload = Record::object();
};

auto logger()
{
    return qv::log::get(kLoggerName);
}

// Schema memo: files (path and inode) whose schema step has run in this process.
std::mutex g_memo_mutex;
// Entries are added and never removed. That is harmless, because open_store confirms a hit with
// schema_present before it skips the step. Hold g_memo_mutex for each access.
std::set<std::pair<std::string, std::uint64_t>> g_memo;

// Gives none when the file cannot be examined, and the schema step then runs without being
// remembered. The inode is part of the key so that a file replaced at the same path normally
// counts as a new one.
std::optional<std::pair<std::string, std::uint64_t>> memo_key(const fs::path& db)
{
    struct stat st
    {
    };

    if (::stat(db.c_str(), &st) != 0)
        return std::nullopt;
    std::error_code ec;
    // Different spellings of one path, such as "a/../x.db" and "x.db", should share an entry. If
    // the path cannot be resolved it is used as given, which at worst costs one more schema step.
    const auto canonical = fs::weakly_canonical(db, ec);
    return std::make_pair((ec ? db : canonical).string(), static_cast<std::uint64_t>(st.st_ino));
}

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(begin, end - begin + 1);
}

// Plain digits only: a sign, a space or an empty text fails. The scan below relies on this before
// it converts an id to a number.
bool all_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Reports failure by throwing, since it is called from transaction bodies and as a callback, where
// no Result can be handed back.
std::string new_uuid()
{
    auto made = crypto::random_uuid4();
    if (!made.ok())
        throw ErrorException(made.error());
    return std::move(made).value();
}

// Turns the current row into a record keyed by column name. The type follows the value stored in
// this row, not the declared column type, so one column can give a number in one row and a null in
// the next. Two result columns with the same name share one key and the later one wins: joined
// queries must give an alias to any name that is already taken.
Record row_record(SQLite::Statement& q)
{
    Record row = Record::object();
    for (int i = 0; i < q.getColumnCount(); ++i) {
        const auto column = q.getColumn(i);
        const std::string name = q.getColumnName(i);
        if (column.isNull())
            row[name] = nullptr;
        else if (column.isInteger())
            row[name] = column.getInt64();
        else if (column.isFloat())
            row[name] = column.getDouble();
        else
            row[name] = column.getString();
    }
    return row;
}

std::vector<Record> all_rows(SQLite::Statement& q)
{
    std::vector<Record> rows;
    while (q.executeStep())
        rows.push_back(row_record(q));
    return rows;
}

// Reads a field as text whatever its type: a missing key and a null both give an empty text, a
// string comes back without quotes, and an integer 42 gives "42".
std::string text_of(const Record& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// Safe to repeat in the sense that a second run changes nothing: tables and indexes are made only
// if absent, the column is added only if absent, and defaults never replace a stored value.
void schema_step(Database& db)
{
    for (const char* statement : kSchema)
        db.exec(statement);
    // The column is not in the CREATE TABLE text, so both a new table and one made before the
    // column existed get it here.
    if (!sqlite::has_column(db, "tv_users", "display_name"))
        db.exec("ALTER TABLE tv_users ADD COLUMN display_name TEXT");
    const std::string now = now_iso();
    for (const auto& [key, value] : kDefaults) {
        SQLite::Statement q(
            db, "INSERT OR IGNORE INTO tv_admin_settings(key, value, updated_at) VALUES(?, ?, ?)");
        q.bind(1, key);
        q.bind(2, value);
        q.bind(3, now);
        q.exec();
    }
}

// One read that counts the eight tables and the display_name column, so a complete schema adds up
// to 9. If one table was dropped the sum is lower and the caller runs the step again. When a table
// or column is added to the check, the 9 must grow with it.
bool schema_present(Database& db)
{
    try {
        SQLite::Statement q(db,
                            "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                            "('tv_admin_settings', 'tv_users', 'tv_library_channels', "
                            "'tv_user_channel_permissions', 'tv_invites', 'tv_user_backups', 'tv_user_bans', "
                            "'tv_admin_logs')) + (SELECT COUNT(*) FROM pragma_table_info('tv_users') "
                            "WHERE name = 'display_name')");
        return q.executeStep() && q.getColumn(0).getInt() == 9;
    } catch (const std::exception&) {
        // A failed check counts as an incomplete schema: the caller then runs the step, and a real
        // database problem comes out of that as an error.
        return false;
    }
}

// Opens a connection ready for use, running the schema step unless this process has already run it
// on the file. Even a call that only reads can therefore write, the first time it meets a
// database.
Result<std::unique_ptr<Database>> open_store(const fs::path& path)
{
    QV_TRY(auto db, open_index_connection(path));
    try {
        db->exec("PRAGMA journal_mode=WAL");
        // SQLite keeps this setting per connection, not in the file, and ignores the change inside
        // a transaction. It has to be set on every open and before the schema transaction;
        // otherwise the ON DELETE CASCADE and REFERENCES clauses would have no effect.
        db->exec("PRAGMA foreign_keys=ON");
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    // Taken after the open, so that a file the open has just created can be examined.
    const auto key = memo_key(path);
    bool remembered = false;
    {
        // The lock covers the lookup alone and is not held while the schema step runs. Two threads
        // may therefore both run the step on a new file, which its repeatable statements allow.
        const std::lock_guard lock(g_memo_mutex);
        remembered = key && g_memo.count(*key) > 0;
    }
    // A remembered file is still checked by one read: a file made anew at the path may reuse the inode.
    if (remembered && schema_present(*db))
        return db;
    QV_TRY_VOID(sqlite::write_transaction(*db, schema_step));
    // Remembered only after the transaction has succeeded: a failed step returns above, and the
    // next open tries again.
    if (key) {
        const std::lock_guard lock(g_memo_mutex);
        g_memo.insert(*key);
    }
    return db;
}

// Stores the entry as a table row and repeats it as a line in the process log. The payload goes to
// the table only. It must run inside a transaction opened by the caller.
void write_log_row(Database& db, const Pending& entry)
{
    auto style = json::compact();
    style.separators = json::Style::Separators::spaced;
    SQLite::Statement q(
        db,
        "INSERT INTO tv_admin_logs(level, event, message, payload_json, created_at) VALUES(?, ?, ?, ?, ?)");
    q.bind(1, entry.level);
    q.bind(2, entry.event);
    q.bind(3, entry.message);
    // A payload set to null is stored as an empty object, so payload_json holds an object for such
    // entries as well.
    q.bind(4, json::write(entry.payload.is_null() ? Record::object() : entry.payload, style));
    q.bind(5, now_iso());
    q.exec();
    std::string lower = entry.level;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string line = entry.event + ": " + entry.message;
    // "WARNING", "Warning" and "warning" all reach warn; a level not listed here is logged as
    // info, while its row keeps the original word.
    auto log = logger();
    if (lower == "debug")
        log->debug("{}", line);
    else if (lower == "warning")
        log->warn("{}", line);
    else if (lower == "error")
        log->error("{}", line);
    else if (lower == "critical")
        log->critical("{}", line);
    else
        log->info("{}", line);
}

Result<void> write_logs(Database& db, const std::vector<Pending>& entries)
{
    // A change that queued nothing, such as set_setting, costs no second transaction.
    if (entries.empty())
        return ok_result();
    return sqlite::write_transaction(db, [&entries](Database& conn) {
        for (const auto& entry : entries)
            write_log_row(conn, entry);
    });
}

/// Runs `body` in one write transaction on a fresh connection, then writes the log rows it queued.
Result<void> write_then_log(const fs::path& path,
                            const std::function<void(Database&, std::vector<Pending>&)>& body)
{
    QV_TRY(auto db, open_store(path));
    // The body only queues its log rows. They are written in a second transaction, after the first
    // has committed, so a change that was rolled back leaves no row claiming it happened.
    std::vector<Pending> logs;
    QV_TRY_VOID(sqlite::write_transaction(*db, [&](Database& conn) {
        // Emptied at the start of the body so that, should the body run more than once, entries
        // from an abandoned run are not written as well. Bodies that fill captured variables
        // should set them afresh for the same reason.
        logs.clear();
        body(conn, logs);
    }));
    return write_logs(*db, logs);
}

// Runs a query body on a fresh connection and turns its exceptions into errors. The body must
// return plain values, not statements or columns, because the connection closes when this function
// returns.
template <class T> Result<T> reading(const fs::path& path, const std::function<T(Database&)>& body)
{
    QV_TRY(auto db, open_store(path));
    try {
        return body(*db);
    } catch (const ErrorException& e) {
        return e.error();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

// Finds or creates the user and returns the uuid actually used, which callers must use from then
// on: it is the trimmed one, or a new one if none was given. It runs inside the caller's
// transaction, so the user and the row that refers to it are stored together or not at all.
std::string upsert_user_in(Database& db, const UserFields& fields, const std::string& now)
{
    std::string uuid = trimmed(fields.user_uuid);
    if (uuid.empty())
        uuid = new_uuid();
    SQLite::Statement exists(db, "SELECT 1 FROM tv_users WHERE user_uuid = ?");
    exists.bind(1, uuid);
    if (!exists.executeStep()) {
        SQLite::Statement q(db,
                            "INSERT INTO tv_users(user_uuid, telegram_user_id, license_id, device_id, phone, "
                            "username, status, last_access, created_at, updated_at, display_name) "
                            "VALUES(?, ?, ?, ?, ?, ?, 'active', ?, ?, ?, ?)");
        q.bind(1, uuid);
        q.bind(2, fields.telegram_user_id);
        q.bind(3, fields.license_id);
        q.bind(4, fields.device_id);
        q.bind(5, fields.phone);
        q.bind(6, fields.username);
        // A new user without a known last access starts at the present time. The update path below
        // does not do this: there an empty value leaves the stored access time alone.
        q.bind(7, fields.last_access.empty() ? now : fields.last_access);
        q.bind(8, now);
        q.bind(9, now);
        q.bind(10, fields.display_name);
        q.exec();
        return uuid;
    }
    // A field given empty keeps the stored value.
    SQLite::Statement q(db,
                        "UPDATE tv_users SET "
                        "telegram_user_id = CASE WHEN ?1 != '' THEN ?1 ELSE telegram_user_id END, "
                        "license_id = CASE WHEN ?2 != '' THEN ?2 ELSE license_id END, "
                        "device_id = CASE WHEN ?3 != '' THEN ?3 ELSE device_id END, "
                        "phone = CASE WHEN ?4 != '' THEN ?4 ELSE phone END, "
                        "username = CASE WHEN ?5 != '' THEN ?5 ELSE username END, "
                        "display_name = CASE WHEN ?6 != '' THEN ?6 ELSE display_name END, "
                        "last_access = CASE WHEN ?7 != '' THEN ?7 ELSE last_access END, "
                        "updated_at = ?8 WHERE user_uuid = ?9");
    q.bind(1, fields.telegram_user_id);
    q.bind(2, fields.license_id);
    q.bind(3, fields.device_id);
    q.bind(4, fields.phone);
    q.bind(5, fields.username);
    q.bind(6, fields.display_name);
    q.bind(7, fields.last_access);
    q.bind(8, now);
    q.bind(9, uuid);
    q.exec();
    return uuid;
}

} // namespace

// The values accepted by set_permission. A new one must also be considered in the status lists of
// list_users and list_user_comparison, which name the statuses they count.
bool is_permission_status(const std::string& status)
{
    return status == "allowed" || status == "invited" || status == "joined" || status == "revoked";
}

// Local time with fixed-width parts, largest unit first, so that comparing the texts in SQL orders
// them by time. It stops at whole seconds, and rows written within one second are equal; the log,
// backup and invite lists therefore also sort by id.
std::string now_iso()
{
    return format_local_time(system_clock().system_now(), "%Y-%m-%d %H:%M:%S");
}

Result<void> init_tv_admin_db(const fs::path& db)
{
    QV_TRY(auto conn, open_store(db));
    // An explicit init always runs the step, memo or not: a table dropped by hand comes back.
    return sqlite::write_transaction(*conn, schema_step);
}

// The fallback covers a missing key and a null value only. A setting stored as an empty text is
// returned empty.
Result<std::string> get_setting(const fs::path& db, const std::string& key, const std::string& fallback)
{
    return reading<std::string>(db, [&](Database& conn) {
        SQLite::Statement q(conn, "SELECT value FROM tv_admin_settings WHERE key = ?");
        q.bind(1, key);
        if (!q.executeStep() || q.getColumn(0).isNull())
            return fallback;
        return q.getColumn(0).getString();
    });
}

Result<void> set_setting(const fs::path& db, const std::string& key, const std::optional<std::string>& value)
{
    return write_then_log(db, [&](Database& conn, std::vector<Pending>&) {
        SQLite::Statement q(
            conn,
            "INSERT INTO tv_admin_settings(key, value, updated_at) VALUES(?, ?, ?) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
        q.bind(1, key);
        // No value is stored as an empty text, not as null and not by removing the row, so
        // get_setting then returns the empty text and not its fallback.
        q.bind(2, value.value_or(std::string()));
        q.bind(3, now_iso());
        q.exec();
    });
}

Result<Record> all_settings(const fs::path& db)
{
    return reading<Record>(db, [](Database& conn) {
        Record out = Record::object();
        SQLite::Statement q(conn, "SELECT key, value FROM tv_admin_settings ORDER BY key");
        // Here a null value reads as an empty text, so every entry in the record is a string.
        while (q.executeStep())
            out[q.getColumn(0).getString()] =
                q.getColumn(1).isNull() ? std::string() : q.getColumn(1).getString();
        return out;
    });
}

Result<void> log_event(const fs::path& db,
                       const std::string& level,
                       const std::string& event,
                       const std::string& message,
                       const Record& payload)
{
    QV_TRY(auto conn, open_store(db));
    return write_logs(*conn,
                      {Pending{level, event, message, payload.is_object() ? payload : Record::object()}});
}

Result<std::vector<Record>> list_logs(const fs::path& db, int limit)
{
    return reading<std::vector<Record>>(db, [limit](Database& conn) {
        SQLite::Statement q(conn, "SELECT * FROM tv_admin_logs ORDER BY created_at DESC, id DESC LIMIT ?");
        // SQLite takes a negative LIMIT as no limit at all. Raising it to 0 makes a negative
        // argument return no rows instead of the whole table.
        q.bind(1, std::max(0, limit));
        return all_rows(q);
    });
}

Result<std::vector<Record>> list_library_channels(const fs::path& db)
{
    return reading<std::vector<Record>>(db, [](Database& conn) {
        SQLite::Statement q(
            conn, "SELECT * FROM tv_library_channels ORDER BY CAST(file_count AS INTEGER) DESC, channel_id");
        return all_rows(q);
    });
}

// Counts files and folders per channel, stores the counts, and returns the full stored list, which
// may include channels that this pass did not meet. The counting and the storing share one
// transaction; the list is read afterwards on a new connection.
Result<std::vector<Record>> detect_library_channels(const fs::path& db)
{
    QV_TRY_VOID(write_then_log(db, [](Database& conn, std::vector<Pending>& logs) {
        // The vector remembers the order in which ids were first met and the map holds their
        // (files, folders) counts. Channels with files come first, then those found in folders
        // alone, and the logged list follows that order.
        std::vector<std::string> order;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
        // Each call fills one half of the pair and leaves the other as it was. A channel with 12
        // files and no folders ends as (12, 0), because a new map entry starts at zero.
        const auto count = [&](const std::string& sql, bool files) {
            SQLite::Statement q(conn, sql);
            while (q.executeStep()) {
                const std::string id = q.getColumn(0).getString();
                // This test has to precede the access below, which creates the entry; after it,
                // every id would look already known.
                if (!counts.count(id))
                    order.push_back(id);
                auto& slot = counts[id];
                (files ? slot.first : slot.second) = q.getColumn(1).getInt64();
            }
        };
        const std::string blank_filter = "channel_id IS NOT NULL AND TRIM(CAST(channel_id AS TEXT)) != ''";
        // The files and folders tables are not part of this schema, so each is probed first, and
        // one that is absent or lacks the column adds nothing. The cast to text makes an id stored
        // as a number and the same id stored as text fall into one group.
        if (sqlite::has_table(conn, "files") && sqlite::has_column(conn, "files", "channel_id")) {
            // Rows with a null status count as active. If the table has no status column, every
            // row with a channel counts.
            const bool has_status = sqlite::has_column(conn, "files", "status");
            count("SELECT CAST(channel_id AS TEXT) AS cid, COUNT(*) FROM files WHERE " + blank_filter +
                      (has_status ? " AND (status IS NULL OR status = 'active')" : "") +
                      " GROUP BY cid ORDER BY cid",
                  true);
        }
        if (sqlite::has_table(conn, "folders") && sqlite::has_column(conn, "folders", "channel_id"))
            count("SELECT CAST(channel_id AS TEXT) AS cid, COUNT(*) FROM folders WHERE " + blank_filter +
                      " GROUP BY cid ORDER BY cid",
                  false);
        const std::string now = now_iso();
        for (const auto& id : order) {
            // A new channel gets its id as a title until a real one is known. For a known channel
            // only the counts and last_seen change, so a title set by update_library_channel_title
            // is kept.
            SQLite::Statement q(
                conn,
                "INSERT INTO tv_library_channels(channel_id, title, username, source, file_count, "
                "folder_count, first_seen, last_seen) VALUES(?1, ?1, '', 'files', ?2, ?3, ?4, ?4) "
                "ON CONFLICT(channel_id) DO UPDATE SET file_count = excluded.file_count, "
                "folder_count = excluded.folder_count, last_seen = excluded.last_seen");
            q.bind(1, id);
            q.bind(2, counts[id].first);
            q.bind(3, counts[id].second);
            q.bind(4, now);
            q.exec();
        }
        if (!order.empty())
            logs.push_back({"INFO",
                            "library_channels_detected",
                            "Rilevati " + std::to_string(order.size()) + " canali libreria.",
                            Record{{"channels", order}}});
    }));
    return list_library_channels(db);
}

// Builds the display text from the parts that are present. Title "Film", username "cine", id
// "-1001" and 12 files give "Film  -  @cine  -  -1001  -  12 file". The id is always there, so the
// label has some text for any stored channel.
std::string channel_label(const Record& channel)
{
    std::vector<std::string> parts;
    const std::string id = text_of(channel, "channel_id");
    const std::string title = trimmed(text_of(channel, "title"));
    // A title equal to the id is the placeholder written for channels without a name; skipping it
    // keeps the id from appearing twice.
    if (!title.empty() && title != id)
        parts.push_back(title);
    std::string username = trimmed(text_of(channel, "username"));
    // The leading "@" is removed and put back below, so a username stored with or without it is
    // shown the same way.
    if (username.starts_with('@'))
        username.erase(0, 1);
    if (!username.empty())
        parts.push_back("@" + username);
    parts.push_back(id);
    const auto count = channel.find("file_count");
    if (count != channel.end() && !count->is_null())
        parts.push_back(text_of(channel, "file_count") + " file");
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : "  -  ") + part;
    return out;
}

Result<void> update_library_channel_title(const fs::path& db,
                                          const std::string& channel_id,
                                          const std::string& title,
                                          const std::string& username)
{
    if (trimmed(channel_id).empty())
        return ok_result();
    return write_then_log(db, [&](Database& conn, std::vector<Pending>&) {
        SQLite::Statement q(
            conn,
            "INSERT INTO tv_library_channels(channel_id, title, username, source, file_count, "
            "folder_count, first_seen, last_seen) VALUES(?1, ?2, ?3, 'telegram', 0, 0, ?4, ?4) "
            "ON CONFLICT(channel_id) DO UPDATE SET "
            "title = CASE WHEN ?5 != '' THEN ?5 ELSE title END, "
            "username = CASE WHEN ?3 != '' THEN ?3 ELSE username END, last_seen = ?4");
        q.bind(1, channel_id);
        // The title is bound twice for different ends. Parameter 2 falls back to the channel id
        // for a new row; parameter 5 stays as given, so that on an existing row an empty title
        // keeps the stored one. Using parameter 2 in the update would replace a known title with
        // the id.
        q.bind(2, title.empty() ? channel_id : title);
        q.bind(3, username);
        q.bind(4, now_iso());
        q.bind(5, title);
        q.exec();
    });
}

// Lists users with their ban flag, active backups and channels. Revoked permissions are left out
// of both channel columns. The two GROUP_CONCAT columns are comma-joined texts, the second made of
// "channel:status" items. The user with the latest active backup comes first, and one without any
// is placed by updated_at.
Result<std::vector<Record>> list_users(const fs::path& db)
{
    return reading<std::vector<Record>>(db, [](Database& conn) {
        SQLite::Statement q(
            conn,
            "SELECT u.*, "
            "CASE WHEN EXISTS(SELECT 1 FROM tv_user_bans b WHERE b.user_uuid = u.user_uuid AND b.active = 1) "
            "THEN 1 ELSE 0 END AS banned, "
            "(SELECT COUNT(*) FROM tv_user_backups k WHERE k.user_uuid = u.user_uuid AND k.status = "
            "'active') "
            "AS backup_count, "
            "(SELECT MAX(k.detected_at) FROM tv_user_backups k WHERE k.user_uuid = u.user_uuid "
            "AND k.status = 'active') AS last_backup_at, "
            "(SELECT GROUP_CONCAT(DISTINCT p.channel_id) FROM tv_user_channel_permissions p "
            "WHERE p.user_uuid = u.user_uuid AND p.status IN ('allowed', 'invited', 'joined')) AS channels, "
            "(SELECT GROUP_CONCAT(DISTINCT p.channel_id || ':' || p.status) FROM tv_user_channel_permissions "
            "p "
            "WHERE p.user_uuid = u.user_uuid AND p.status IN ('allowed', 'invited', 'joined')) "
            "AS permissions_summary "
            "FROM tv_users u ORDER BY COALESCE(last_backup_at, u.updated_at) DESC");
        return all_rows(q);
    });
}

Result<std::vector<Record>> list_backups(const fs::path& db, int limit)
{
    return reading<std::vector<Record>>(db, [limit](Database& conn) {
        // A backup row has no foreign key to its user, so the join must keep rows without a match;
        // their user columns come back as nulls.
        SQLite::Statement q(conn,
                            "SELECT b.*, u.username, u.phone, u.display_name FROM tv_user_backups b "
                            "LEFT JOIN tv_users u ON u.user_uuid = b.user_uuid "
                            "ORDER BY b.detected_at DESC, b.id DESC LIMIT ?");
        q.bind(1, std::max(0, limit));
        return all_rows(q);
    });
}

Result<std::vector<Record>> list_permissions(const fs::path& db)
{
    return reading<std::vector<Record>>(db, [](Database& conn) {
        // The channel's username is given an alias because the user's is already selected under
        // the plain name, and row_record keeps one value per name. Permissions for channels absent
        // from the library still appear, with null channel columns.
        SQLite::Statement q(
            conn,
            "SELECT p.*, u.display_name, u.username, u.telegram_user_id, u.phone, u.license_id, "
            "u.device_id, c.title AS channel_title, c.username AS channel_username, c.file_count, "
            "c.folder_count FROM tv_user_channel_permissions p "
            "LEFT JOIN tv_users u ON u.user_uuid = p.user_uuid "
            "LEFT JOIN tv_library_channels c ON c.channel_id = p.channel_id "
            "ORDER BY p.updated_at DESC, p.id DESC");
        return all_rows(q);
    });
}

Result<std::vector<Record>> list_invites(const fs::path& db, int limit)
{
    return reading<std::vector<Record>>(db, [limit](Database& conn) {
        // The invite holds its own username and channel title from the time it was made. The
        // present title and the channel's username are selected under other names so that they
        // stand beside those values and do not overwrite them.
        SQLite::Statement q(conn,
                            "SELECT i.*, u.display_name, u.phone, u.license_id, u.device_id, "
                            "c.title AS live_channel_title, c.username AS channel_username, c.file_count "
                            "FROM tv_invites i LEFT JOIN tv_users u ON u.user_uuid = i.user_uuid "
                            "LEFT JOIN tv_library_channels c ON c.channel_id = i.channel_id "
                            "ORDER BY i.updated_at DESC, i.id DESC LIMIT ?");
        q.bind(1, std::max(0, limit));
        return all_rows(q);
    });
}

Result<std::vector<Record>> list_user_comparison(const fs::path& db)
{
    return reading<std::vector<Record>>(db, [](Database& conn) {
        // Each count is a separate subquery. Joining permissions, invites and backups in one query
        // would multiply their rows: 2 channels, 3 invites and 4 backups would give 24 rows for
        // one user. The master flag also requires a non-blank channel, so a blank master setting
        // matches nobody.
        SQLite::Statement q(
            conn,
            "SELECT u.user_uuid, u.display_name, u.username, u.telegram_user_id, u.status, "
            "(SELECT COUNT(DISTINCT p.channel_id) FROM tv_user_channel_permissions p "
            "WHERE p.user_uuid = u.user_uuid AND p.status = 'joined') AS joined_channels, "
            "(SELECT COUNT(DISTINCT p.channel_id) FROM tv_user_channel_permissions p "
            "WHERE p.user_uuid = u.user_uuid AND p.status IN ('allowed', 'invited')) AS pending_channels, "
            "CASE WHEN EXISTS(SELECT 1 FROM tv_user_channel_permissions p WHERE p.user_uuid = u.user_uuid "
            "AND p.status = 'joined' AND p.channel_id = (SELECT value FROM tv_admin_settings "
            "WHERE key = 'master_channel_id') AND p.channel_id != '') THEN 1 ELSE 0 END AS master_joined, "
            "(SELECT COUNT(DISTINCT i.invite_uuid) FROM tv_invites i WHERE i.user_uuid = u.user_uuid "
            "AND i.status IN ('creato', 'inviato', 'pendente')) AS open_invites, "
            "(SELECT COUNT(DISTINCT k.id) FROM tv_user_backups k WHERE k.user_uuid = u.user_uuid "
            "AND k.status = 'active') AS active_backups "
            "FROM tv_users u ORDER BY joined_channels DESC, pending_channels DESC, u.updated_at DESC");
        auto rows = all_rows(q);
        for (auto& row : rows) {
            const auto joined = row["joined_channels"].get<std::int64_t>();
            const auto open = row["open_invites"].get<std::int64_t>();
            const auto backups = row["active_backups"].get<std::int64_t>();
            // The order of the tests decides the state. With 2 joined channels and no open invite
            // the user is "sincronizzato"; one open invite makes it "invitato" even with channels
            // joined. With neither, backups alone give "nel DB ma non nel canale", and a user with
            // nothing at all is "da verificare".
            if (joined > 0 && open == 0)
                row["sync_state"] = "sincronizzato";
            else if (open > 0)
                row["sync_state"] = "invitato";
            else if (backups > 0 && joined == 0)
                row["sync_state"] = "nel DB ma non nel canale";
            else
                row["sync_state"] = "da verificare";
            row["master_state"] =
                row["master_joined"].get<std::int64_t>() == 0 ? "senza accesso master" : "master ok";
        }
        return rows;
    });
}

// Stores one invite and returns its identifiers. The user must already exist: unlike
// set_permission, this does not create one, and the foreign key refuses the insert for an unknown
// uuid.
Result<Record> create_invite_record(const fs::path& db, const InviteRequest& request)
{
    Record made;
    QV_TRY_VOID(write_then_log(db, [&](Database& conn, std::vector<Pending>& logs) {
        // The user's Telegram id and username are copied into the invite, so later changes to the
        // user do not alter what the invite shows.
        std::string telegram_id, username;
        SQLite::Statement user(conn, "SELECT telegram_user_id, username FROM tv_users WHERE user_uuid = ?");
        user.bind(1, request.user_uuid);
        if (user.executeStep()) {
            telegram_id = sqlite::column_text(user.getColumn(0));
            username = sqlite::column_text(user.getColumn(1));
        }
        // Invites sent together share the batch given by the caller. Without one, the invite gets
        // a batch of its own.
        const std::string batch =
            trimmed(request.batch_uuid).empty() ? new_uuid() : trimmed(request.batch_uuid);
        const std::string invite = new_uuid();
        const std::string now = now_iso();
        SQLite::Statement q(
            conn,
            "INSERT INTO tv_invites(batch_uuid, invite_uuid, user_uuid, telegram_user_id, username, "
            "channel_id, channel_title, invite_link, status, expires_at, created_at, updated_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, batch);
        q.bind(2, invite);
        q.bind(3, request.user_uuid);
        q.bind(4, telegram_id);
        q.bind(5, username);
        q.bind(6, request.channel_id);
        q.bind(7, request.channel_title.empty() ? request.channel_id : request.channel_title);
        q.bind(8, request.invite_link);
        q.bind(9, request.status.empty() ? std::string("creato") : request.status);
        q.bind(10, request.expires_at);
        q.bind(11, now);
        q.bind(12, now);
        q.exec();
        made = Record{{"batch_uuid", batch},
                      {"invite_uuid", invite},
                      {"user_uuid", request.user_uuid},
                      {"channel_id", request.channel_id}};
        logs.push_back({"INFO",
                        "tv_invite_created",
                        "Invito creato per " + request.user_uuid + " su " + request.channel_id + "."});
    }));
    return made;
}

Result<void> update_invite_status(const fs::path& db,
                                  const std::string& invite_uuid,
                                  const std::string& status,
                                  const std::string& invite_link,
                                  const std::string& private_message_id,
                                  const std::string& error)
{
    const std::string wanted = status.empty() ? std::string("creato") : status;
    // Picks the time column that belongs to the new status; others, such as "errore", set only
    // updated_at. The names are fixed literals chosen here, which is why one can be joined into
    // the SQL text, where a column name cannot be a bound parameter.
    const char* stamp = wanted == "inviato" || wanted == "pendente" ? "sent_at"
                        : wanted == "accettato"                     ? "accepted_at"
                        : wanted == "revocato"                      ? "revoked_at"
                        : wanted == "cancellato"                    ? "deleted_at"
                                                                    : nullptr;
    return write_then_log(db, [&](Database& conn, std::vector<Pending>& logs) {
        const std::string sql =
            std::string("UPDATE tv_invites SET status = ?1, ") +
            (stamp ? std::string(stamp) + " = ?5, " : std::string()) +
            "invite_link = CASE WHEN ?2 != '' THEN ?2 ELSE invite_link END, "
            "private_message_id = CASE WHEN ?3 != '' THEN ?3 ELSE private_message_id END, "
            "error = CASE WHEN ?4 != '' THEN ?4 ELSE error END, updated_at = ?5 "
            "WHERE invite_uuid = ?6";
        // Parameter 5 fills both the status time and updated_at, so the two are identical after a
        // change. It is used by updated_at even when there is no status column, so the bind is
        // valid in both forms of the statement. Empty link, message id or error text keeps what
        // the row has.
        SQLite::Statement q(conn, sql);
        q.bind(1, wanted);
        q.bind(2, invite_link);
        q.bind(3, private_message_id);
        q.bind(4, error);
        q.bind(5, now_iso());
        q.bind(6, invite_uuid);
        q.exec();
        const bool warn = wanted == "errore" || wanted == "revocato" || wanted == "cancellato";
        logs.push_back(
            {warn ? "WARNING" : "INFO", "tv_invite_status", "Invito " + invite_uuid + " -> " + wanted + "."});
    });
}

// Closes the open invites whose user has since joined the channel, as recorded in the permissions
// table, and returns how many changed. It depends on those permissions being up to date, so
// record_channel_member or set_permission has to come first. A second run finds none of the same
// invites, since "accettato" is not an open status.
Result<std::int64_t> mark_invites_accepted_from_permissions(const fs::path& db)
{
    std::int64_t changed = 0;
    QV_TRY_VOID(write_then_log(db, [&](Database& conn, std::vector<Pending>& logs) {
        SQLite::Statement q(conn,
                            "UPDATE tv_invites SET status = 'accettato', "
                            "accepted_at = CASE WHEN accepted_at IS NOT NULL AND accepted_at != '' "
                            "THEN accepted_at ELSE ?1 END, updated_at = ?1 "
                            "WHERE status IN ('creato', 'inviato', 'pendente') AND EXISTS(SELECT 1 FROM "
                            "tv_user_channel_permissions p WHERE p.user_uuid = tv_invites.user_uuid "
                            "AND p.channel_id = tv_invites.channel_id AND p.status = 'joined')");
        q.bind(1, now_iso());
        changed = q.exec();
        if (changed > 0)
            logs.push_back({"INFO",
                            "tv_invites_accepted",
                            "Inviti segnati come accettati: " + std::to_string(changed) + "."});
    }));
    return changed;
}

// Compares the stored active backups of a channel with the message ids a scan has just seen, marks
// those that have vanished, and counts duplicates among the rest. Rows older than the oldest id
// seen are left alone, because the scan may simply not have reached them.
Result<ScanResult> mark_backups_scan_result(const fs::path& db,
                                            const std::string& channel_id,
                                            const std::vector<std::string>& message_ids)
{
    std::set<std::string> seen;
    for (const auto& id : message_ids)
        if (!trimmed(id).empty())
            seen.insert(trimmed(id));
    ScanResult result;
    // A scan that saw nothing proves nothing about where it reached, so no backup is marked and
    // both counts stay zero.
    if (seen.empty())
        return result;
    // Ids are compared as numbers: a window of 120..170 must not read 99 as inside it.
    const auto number = [](const std::string& text) -> std::optional<unsigned long long> {
        // Nineteen digits always fit in a 64-bit unsigned number, whereas twenty may not and would
        // make the conversion throw. Longer ids and ids that are not plain digits have no number,
        // and a stored backup with such an id is never marked missing.
        if (!all_digits(text) || text.size() > 19)
            return std::nullopt;
        return std::stoull(text);
    };
    unsigned long long floor = 0;
    bool any = false;
    // Finds the lowest numeric id seen. The any flag makes the first number count whatever its
    // size; without it, the starting 0 would already be lower than every id.
    for (const auto& id : seen)
        if (const auto n = number(id); n && (!any || *n < floor)) {
            floor = *n;
            any = true;
        }
    QV_TRY_VOID(write_then_log(db, [&](Database& conn, std::vector<Pending>& logs) {
        // Reset inside the body, so the counts belong to the run that commits.
        result = {};
        SQLite::Statement active(conn,
                                 "SELECT id, message_id, file_name FROM tv_user_backups WHERE channel_id = ? "
                                 "AND status = 'active'");
        active.bind(1, channel_id);
        std::vector<std::pair<std::int64_t, std::pair<std::string, std::string>>> missing;
        while (active.executeStep()) {
            const std::string message = sqlite::column_text(active.getColumn(1));
            const auto n = number(message);
            // With 120, 150 and 170 seen, a stored 150 is present, 99 lies before the scan's
            // reach, and 130 is marked as missing.
            if (seen.count(message) || !n || *n < floor)
                continue;
            missing.push_back(
                {active.getColumn(0).getInt64(), {message, sqlite::column_text(active.getColumn(2))}});
        }
        const std::string now = now_iso();
        // The updates start once the select has been read to its end, so the rows being changed
        // are not the ones still being walked through.
        for (const auto& [id, what] : missing) {
            SQLite::Statement q(
                conn,
                "UPDATE tv_user_backups SET status = 'missing_on_channel', detected_at = ? WHERE id = ?");
            q.bind(1, now);
            q.bind(2, id);
            q.exec();
            logs.push_back({"WARNING",
                            "tv_backup_missing_on_channel",
                            "Backup non trovato nel canale: " + what.second + " msg=" + what.first});
        }
        result.missing = static_cast<std::int64_t>(missing.size());
        // Counts the surplus copies, not the groups: one backup stored 3 times and another stored
        // twice give 2 + 1 = 3. It runs after the updates above, so copies just marked as missing
        // are no longer counted.
        SQLite::Statement dup(
            conn,
            "SELECT COALESCE(SUM(n - 1), 0) FROM (SELECT COUNT(*) AS n FROM tv_user_backups "
            "WHERE channel_id = ? AND status = 'active' GROUP BY user_uuid, backup_uuid "
            "HAVING COUNT(*) > 1)");
        dup.bind(1, channel_id);
        if (dup.executeStep())
            result.duplicates = dup.getColumn(0).getInt64();
        if (result.duplicates > 0)
            logs.push_back({"WARNING",
                            "tv_backup_duplicates",
                            "Backup duplicati rilevati nel canale " + channel_id + ": " +
                                std::to_string(result.duplicates) + "."});
    }));
    return result;
}

Result<std::string> upsert_user(const fs::path& db, const UserFields& fields)
{
    std::string used;
    QV_TRY_VOID(write_then_log(
        db, [&](Database& conn, std::vector<Pending>&) { used = upsert_user_in(conn, fields, now_iso()); }));
    return used;
}

// Takes the first name that is not blank, in the order display name, username, phone, Telegram id.
// If all are blank the uuid stands in, shortened to its first 8 characters and "..." when longer
// than 12.
std::string user_display_name(const Record& user)
{
    if (auto name = trimmed(text_of(user, "display_name")); !name.empty())
        return name;
    std::string username = trimmed(text_of(user, "username"));
    if (username.starts_with('@'))
        username.erase(0, 1);
    if (!username.empty())
        return "@" + username;
    if (auto phone = trimmed(text_of(user, "phone")); !phone.empty())
        return phone;
    if (auto id = trimmed(text_of(user, "telegram_user_id")); !id.empty())
        return "Telegram " + id;
    const std::string uuid = text_of(user, "user_uuid");
    return uuid.size() > 12 ? uuid.substr(0, 8) + "..." : uuid;
}

Result<std::optional<Record>> find_user_by_telegram_id(const fs::path& db,
                                                       const std::string& telegram_user_id)
{
    const std::string id = trimmed(telegram_user_id);
    return reading<std::optional<Record>>(db, [&id](Database& conn) -> std::optional<Record> {
        // Users without a Telegram id are stored with an empty text, so searching for a blank id
        // would return one of them at random meaning; it finds nobody instead.
        if (id.empty())
            return std::nullopt;
        // The column is not unique. If several users carry the same id, the one created first is
        // returned.
        SQLite::Statement q(conn,
                            "SELECT * FROM tv_users WHERE telegram_user_id = ? ORDER BY created_at LIMIT 1");
        q.bind(1, id);
        if (!q.executeStep())
            return std::nullopt;
        return row_record(q);
    });
}

Result<std::optional<Record>> find_user_by_uuid(const fs::path& db, const std::string& user_uuid)
{
    // Trimmed as upsert_user_in trims it, so a uuid with spaces around it finds the row that was
    // stored without them.
    const std::string id = trimmed(user_uuid);
    return reading<std::optional<Record>>(db, [&id](Database& conn) -> std::optional<Record> {
        SQLite::Statement q(conn, "SELECT * FROM tv_users WHERE user_uuid = ?");
        q.bind(1, id);
        if (!q.executeStep())
            return std::nullopt;
        return row_record(q);
    });
}

// Records a channel message as a backup and its sender as a user, in one transaction. An empty
// optional is a success that says the file is not a backup; a failure comes back as an error.
Result<std::optional<BackupRegistered>> register_backup_from_message(const fs::path& db,
                                                                     const std::string& channel_id,
                                                                     const std::string& message_id,
                                                                     const std::string& file_name,
                                                                     std::int64_t size_bytes,
                                                                     const std::string& caption,
                                                                     const std::string& created_at)
{
    // Decided before the database is opened, so ordinary messages in the channel cost no
    // connection.
    if (file_name.empty() || !is_backup_file_name(file_name))
        return std::optional<BackupRegistered>();
    std::optional<BackupRegistered> out;
    QV_TRY_VOID(write_then_log(db, [&](Database& conn, std::vector<Pending>& logs) {
        const auto id = read_backup_identity(file_name, caption, new_uuid);
        // A name that does not conform is still stored, with valid_encryption 0 and a warning in
        // the log; only the flag and the level differ.
        const bool valid = is_conforming_backup_name(file_name);
        const std::string now = now_iso();
        UserFields fields;
        fields.user_uuid = id.user_uuid;
        fields.telegram_user_id = id.telegram_user_id;
        fields.license_id = id.license_id;
        fields.device_id = id.device_id;
        fields.phone = id.phone;
        fields.username = id.username;
        fields.last_access = created_at.empty() ? now : created_at;
        const std::string user = upsert_user_in(conn, fields, now);
        // The channel and message pair identifies a backup, so reading the same message twice
        // updates one row. The update also sets the status back to active, which brings back a row
        // that was marked as missing. It leaves created_at as first stored and replaces
        // detected_at.
        SQLite::Statement q(
            conn,
            "INSERT INTO tv_user_backups(user_uuid, telegram_user_id, license_id, device_id, "
            "backup_uuid, channel_id, message_id, file_name, size_bytes, encrypted, "
            "valid_encryption, raw_caption, created_at, detected_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?) "
            "ON CONFLICT(channel_id, message_id) DO UPDATE SET user_uuid = excluded.user_uuid, "
            "size_bytes = excluded.size_bytes, valid_encryption = excluded.valid_encryption, "
            "raw_caption = excluded.raw_caption, detected_at = excluded.detected_at, "
            "status = 'active'");
        q.bind(1, user);
        q.bind(2, id.telegram_user_id);
        q.bind(3, id.license_id);
        q.bind(4, id.device_id);
        q.bind(5, id.backup_uuid);
        q.bind(6, channel_id);
        q.bind(7, message_id);
        q.bind(8, file_name);
        // A negative size is stored as 0.
        q.bind(9, std::max<std::int64_t>(0, size_bytes));
        q.bind(10, valid ? 1 : 0);
        q.bind(11, caption);
        q.bind(12, created_at.empty() ? now : created_at);
        q.bind(13, now);
        q.exec();
        out = BackupRegistered{user, id.backup_uuid, file_name, valid};
        logs.push_back({valid ? "INFO" : "WARNING",
                        "tv_backup_detected",
                        std::string("Backup ") + (valid ? "valido" : "con nome non conforme") +
                            " rilevato per utente " + user + ": " + file_name,
                        Record{{"user_uuid", user},
                               {"channel_id", channel_id},
                               {"message_id", message_id},
                               {"file_name", file_name}}});
    }));
    return out;
}

// Sets the status of one user on one channel, creating the user and the permission row where
// needed. An unknown status is refused before the database is opened.
Result<void> set_permission(const fs::path& db,
                            const std::string& user_uuid,
                            const std::string& channel_id,
                            const std::string& status,
                            const std::string& invite_link)
{
    if (!is_permission_status(status))
        return Error(ErrorCode::invalid_argument,
                     "stato del permesso sconosciuto: " + status + " (allowed, invited, joined, revoked)");
    return write_then_log(db, [&](Database& conn, std::vector<Pending>& logs) {
        const std::string now = now_iso();
        UserFields bare;
        bare.user_uuid = user_uuid;
        // The user row must exist before the permission can refer to it. Passing only the uuid
        // leaves the other fields of a known user untouched.
        const std::string user = upsert_user_in(conn, bare, now);
        // An empty link keeps the stored link and its time; a new link replaces both. The
        // revocation time is written only on a change to revoked, and a later "allowed" leaves it
        // in place as a trace of the earlier one.
        SQLite::Statement q(
            conn,
            "INSERT INTO tv_user_channel_permissions(user_uuid, channel_id, status, invite_link, "
            "invite_created_at, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6) "
            "ON CONFLICT(user_uuid, channel_id) DO UPDATE SET status = excluded.status, "
            "invite_link = CASE WHEN ?4 != '' THEN ?4 ELSE invite_link END, "
            "invite_created_at = CASE WHEN ?4 != '' THEN ?6 ELSE invite_created_at END, "
            "revoked_at = CASE WHEN ?3 = 'revoked' THEN ?6 ELSE revoked_at END, updated_at = ?6");
        q.bind(1, user);
        q.bind(2, channel_id);
        q.bind(3, status);
        q.bind(4, invite_link);
        q.bind(5, invite_link.empty() ? std::string() : now);
        q.bind(6, now);
        q.exec();
        if (status == "revoked") {
            // A new row made revoked carries its stamp too.
            SQLite::Statement stamp(
                conn,
                "UPDATE tv_user_channel_permissions SET revoked_at = ? WHERE user_uuid = ? "
                "AND channel_id = ? AND (revoked_at IS NULL OR revoked_at = '')");
            stamp.bind(1, now);
            stamp.bind(2, user);
            stamp.bind(3, channel_id);
            stamp.exec();
        }
        logs.push_back({"INFO",
                        "tv_user_channel_permission",
                        "Permesso " + status + " per " + user + " su " + channel_id + "."});
    });
}

// Records that the user was seen in the channel and tells whether the permission is now joined.
// False means the permission is revoked: presence in the channel does not undo a revocation, which
// takes set_permission.
Result<bool>
record_channel_member(const fs::path& db, const std::string& user_uuid, const std::string& channel_id)
{
    bool joined = false;
    QV_TRY_VOID(write_then_log(db, [&](Database& conn, std::vector<Pending>& logs) {
        const std::string now = now_iso();
        UserFields bare;
        bare.user_uuid = user_uuid;
        const std::string user = upsert_user_in(conn, bare, now);
        SQLite::Statement current(
            conn, "SELECT status FROM tv_user_channel_permissions WHERE user_uuid = ? AND channel_id = ?");
        current.bind(1, user);
        current.bind(2, channel_id);
        if (current.executeStep() && current.getColumn(0).getString() == "revoked") {
            joined = false;
            logs.push_back({"WARNING",
                            "tv_permission_revoked_member",
                            "Utente " + user + " revocato ma ancora membro di " + channel_id + ".",
                            Record{{"user_uuid", user}, {"channel_id", channel_id}}});
            // This leaves only the body, not the function. The transaction still commits, so a
            // refreshed or new user row is kept, and the warning is written after it.
            return;
        }
        SQLite::Statement q(
            conn,
            "INSERT INTO tv_user_channel_permissions(user_uuid, channel_id, status, invite_link, "
            "invite_created_at, created_at, updated_at) VALUES(?1, ?2, 'joined', '', '', ?3, ?3) "
            "ON CONFLICT(user_uuid, channel_id) DO UPDATE SET status = 'joined', updated_at = ?3");
        q.bind(1, user);
        q.bind(2, channel_id);
        q.bind(3, now);
        q.exec();
        joined = true;
        logs.push_back({"INFO",
                        "tv_user_channel_permission",
                        "Permesso joined per " + user + " su " + channel_id + "."});
    }));
    return joined;
}

Result<std::optional<Record>> find_invite(const fs::path& db, const std::string& invite_uuid)
{
    const std::string id = trimmed(invite_uuid);
    return reading<std::optional<Record>>(db, [&id](Database& conn) -> std::optional<Record> {
        SQLite::Statement q(conn, "SELECT * FROM tv_invites WHERE invite_uuid = ?");
        q.bind(1, id);
        if (!q.executeStep())
            return std::nullopt;
        return row_record(q);
    });
}

// Bans or unbans in one transaction, because the fact is held twice: the active flag in
// tv_user_bans, which list_users reads for its banned column, and the status in tv_users. Changing
// one without the other would make the lists disagree. Unbanning keeps the row with active 0 and
// overwrites the reason and time.
Result<void>
ban_user(const fs::path& db, const std::string& user_uuid, const std::string& reason, bool active)
{
    return write_then_log(db, [&](Database& conn, std::vector<Pending>& logs) {
        const std::string now = now_iso();
        UserFields bare;
        bare.user_uuid = user_uuid;
        const std::string user = upsert_user_in(conn, bare, now);
        SQLite::Statement q(
            conn,
            "INSERT INTO tv_user_bans(user_uuid, reason, banned_at, banned_by, active) "
            "VALUES(?, ?, ?, 'admin', ?) ON CONFLICT(user_uuid) DO UPDATE SET "
            "reason = excluded.reason, banned_at = excluded.banned_at, active = excluded.active");
        q.bind(1, user);
        q.bind(2, reason);
        q.bind(3, now);
        q.bind(4, active ? 1 : 0);
        q.exec();
        SQLite::Statement s(conn, "UPDATE tv_users SET status = ? WHERE user_uuid = ?");
        s.bind(1, active ? "banned" : "active");
        s.bind(2, user);
        s.exec();
        logs.push_back({active ? "WARNING" : "INFO",
                        "tv_user_ban",
                        "Utente " + user + (active ? " bannato." : " sbloccato.")});
    });
}

// Keeps the newest active backups of each user and removes the rest through the callback, which
// deletes the channel message. Each backup gets its own transaction after its message is deleted,
// so no transaction of this function stays open during the callback. Without a callback it is a
// trial run: the surplus is listed in stale and nothing is deleted.
Result<CleanupResult>
cleanup_old_backups(const fs::path& db, int keep, const DeleteBackupMessage& delete_message)
{
    CleanupResult result;
    // Zero selects the default of 5, and a negative number becomes 1, so at least one backup per
    // user is always kept.
    result.max_per_user = keep == 0 ? 5 : std::max(1, keep);
    QV_TRY(auto conn, open_store(db));
    std::vector<Record> stale;
    try {
        SQLite::Statement users(*conn,
                                "SELECT DISTINCT user_uuid FROM tv_user_backups WHERE status = 'active' "
                                "AND user_uuid IS NOT NULL AND TRIM(user_uuid) != '' ORDER BY user_uuid");
        // The owners are collected before their backups are queried, and all surplus rows before
        // any is deleted, so the deletions cannot change the choice.
        std::vector<std::string> owners;
        while (users.executeStep())
            owners.push_back(users.getColumn(0).getString());
        for (const auto& owner : owners) {
            SQLite::Statement q(*conn,
                                "SELECT * FROM tv_user_backups WHERE user_uuid = ? AND status = 'active' "
                                "ORDER BY COALESCE(created_at, detected_at) DESC, id DESC");
            q.bind(1, owner);
            auto rows = all_rows(q);
            // Rows are newest first, so the surplus starts at the index equal to the limit. With a
            // limit of 5 and 7 backups, indexes 5 and 6 are taken; with 5 or fewer the loop does
            // not run.
            for (std::size_t i = static_cast<std::size_t>(result.max_per_user); i < rows.size(); ++i)
                stale.push_back(std::move(rows[i]));
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    for (auto& row : stale) {
        const std::string channel = trimmed(text_of(row, "channel_id"));
        const std::string message = trimmed(text_of(row, "message_id"));
        // Without both ids the callback has no message to delete. The row is logged and skipped,
        // and appears in neither deleted nor stale.
        if (channel.empty() || message.empty()) {
            QV_TRY_VOID(
                write_logs(*conn,
                           {{"WARNING",
                             "tv_backup_cleanup_skip",
                             "Backup non eliminato per associazione incompleta: id=" + text_of(row, "id")}}));
            continue;
        }
        if (!delete_message) {
            result.stale.push_back(row);
            continue;
        }
        bool gone = false;
        try {
            gone = delete_message(channel, message);
        } catch (const std::exception& e) {
            // An exception ends the run but not the call: the result is returned as a success with
            // the error text and with the deletions made so far. The rows not yet reached are not
            // added to stale.
            result.error = e.what();
            break;
        }
        // A refusal concerns this message alone. Its row stays active, so the next cleanup will
        // choose it again, and the loop goes on.
        if (!gone) {
            result.stale.push_back(row);
            continue;
        }
        // The message is gone on Telegram: the row says so at once, whatever happens to the rest of the run.
        const auto id = row["id"].get<std::int64_t>();
        QV_TRY_VOID(sqlite::write_transaction(*conn, [&](Database& c) {
            SQLite::Statement q(
                c, "UPDATE tv_user_backups SET status = 'deleted', detected_at = ? WHERE id = ?");
            q.bind(1, now_iso());
            q.bind(2, id);
            q.exec();
        }));
        const std::string user = text_of(row, "user_uuid");
        QV_TRY_VOID(write_logs(
            *conn,
            {{"INFO",
              "tv_backup_deleted_over_limit",
              "Eliminato backup vecchio di " + user + ": " + text_of(row, "file_name") + " msg=" + message,
              Record{{"user_uuid", user}, {"channel_id", channel}, {"message_id", message}}}}));
        // The row is moved from here, so every field the log entry needs has to be read before
        // this point.
        result.deleted.push_back(std::move(row));
    }
    result.deleted_count = static_cast<std::int64_t>(result.deleted.size());
    return result;
}

// The error key is present only when the run was cut short, so its presence alone tells a reader
// that the lists are incomplete.
Record cleanup_record(const CleanupResult& result)
{
    Record out{{"max_per_user", result.max_per_user},
               {"deleted", result.deleted},
               {"deleted_count", result.deleted_count},
               {"stale", result.stale}};
    if (!result.error.empty())
        out["error"] = result.error;
    return out;
}

} // namespace qv::storage::index::tv_admin
