/*
 * Brings the bot database to its current schema, by steps that can be repeated on a file that
 * already has some or all of their results. create_tables compares the file with the remembered
 * identity, then runs the steps on one connection under SCHEMA_INIT_LOCK. Their order matters:
 * later steps index columns that earlier ones add, and the last two open their own transactions,
 * so one still open is committed before them. The identity is stored only after success, so a
 * failed run is tried again at the next call. The help ticket upgrade can also be run alone.
 */
#include "storage/bot/bot_schema.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/blocking_check.h"
#include "base/logging.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/personal_library_migration.h"
#include "storage/data_root.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/file_identity.h"

namespace qv::storage::bot {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::kept<"bot.database">();
}

// Names one file on disk and not just a path: a database replaced under the same path by a file
// with another inode compares unequal, and is bootstrapped again. Device and inode both 0 mean
// that the file could not be examined.
struct ReadyIdentity
{
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ReadyIdentity&) const = default;
};

std::mutex g_ready_mutex; // guards g_ready only: never held across any work
// Holds one identity, that of the last file bootstrapped. A bootstrap of another path replaces it,
// so going back to the first path runs the steps there again.
std::optional<ReadyIdentity> g_ready;

// Leaves device and inode at 0 when the file has no identity to give, for instance before it
// exists; is_ready and create_tables both test for that pair.
ReadyIdentity identity_of(const fs::path& path)
{
    ReadyIdentity id{path.string()};
    if (const auto file = sqlite::file_identity(path)) {
        id.device = file->device;
        id.inode = file->inode;
    }
    return id;
}

bool is_ready(const ReadyIdentity& id)
{
    // Without this test, two failed examinations of one path would compare equal and an unexamined
    // file could pass for a finished one.
    if (id.device == 0 && id.inode == 0)
        return false;
    const std::lock_guard lock(g_ready_mutex);
    return g_ready && *g_ready == id;
}

// A column to add to an older table; `definition` is the text that follows the name in ALTER
// TABLE. SQLite refuses to add a NOT NULL column without a non-null default, so a NOT NULL
// definition here needs its DEFAULT, which is also the value that existing rows show.
struct Column
{
    std::string_view name;
    std::string_view definition;
};

// The copy gives the statement a terminating NUL, which a string_view does not promise.
void exec(sqlite::Database& db, std::string_view sql)
{
    db.exec(std::string(sql));
}

// Adds each missing column in order, logging each as the older builds' upgrades did when `logged`.
void add_columns(sqlite::Database& db,
                 std::string_view table,
                 std::initializer_list<Column> columns,
                 bool logged)
{
    for (const auto& column : columns) {
        // The column is added whatever `logged` says, because the flag is tested after the call;
        // it only decides whether the addition is reported.
        if (sqlite::add_column_if_missing(db, table, column.name, column.definition) && logged)
            logger()->info("Aggiunta colonna '{}' in {}", column.name, table);
    }
}

// Runs an upgrade whose failure must not stop the bootstrap: a std::exception is logged behind
// `label` and dropped, so the steps after it still run. The rest of `body` is skipped, however, so
// a statement that must run even when an ALTER fails belongs outside the body.
template <class Body> void guarded(std::string_view label, Body&& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        logger()->error("{}{}", label, e.what());
    }
}

bool has_table(sqlite::Database& db, std::string_view table)
{
    return sqlite::has_table(db, table);
}

void step_folders(sqlite::Database& db)
{
    // A new file gets the full table here, while an older one keeps its table untouched by IF NOT
    // EXISTS and gets the columns from the list below. A new column therefore has to go into that
    // list, whether or not it is also written here.
    exec(db,
         "CREATE TABLE IF NOT EXISTS folders (id TEXT PRIMARY KEY, name TEXT NOT NULL, alias TEXT NOT NULL "
         "DEFAULT '', media_type TEXT NOT NULL DEFAULT '', bot_parent_id TEXT NOT NULL DEFAULT '', "
         "bot_node_type TEXT NOT NULL DEFAULT 'monitored', bot_sort_order INTEGER NOT NULL DEFAULT 0)");
    guarded("Errore ALTER folders: ", [&] {
        add_columns(db,
                    "folders",
                    {{"alias", "TEXT NOT NULL DEFAULT ''"},
                     {"media_type", "TEXT NOT NULL DEFAULT ''"},
                     {"bot_parent_id", "TEXT NOT NULL DEFAULT ''"},
                     {"bot_node_type", "TEXT NOT NULL DEFAULT 'monitored'"},
                     {"bot_sort_order", "INTEGER NOT NULL DEFAULT 0"}},
                    true);
        // Brings missing or unknown node types to 'monitored'. Rows that already hold one of the
        // two known values do not match, so a repeated bootstrap rewrites nothing here.
        exec(db,
             "UPDATE folders SET bot_node_type = 'monitored' WHERE bot_node_type IS NULL OR bot_node_type "
             "NOT IN "
             "('monitored', 'virtual')");
        // Has to follow the column upgrade, since an older table may lack bot_parent_id and
        // bot_sort_order until then.
        exec(db,
             "CREATE INDEX IF NOT EXISTS idx_bot_folders_parent ON folders(bot_parent_id, bot_sort_order, "
             "name)");
    });
}

void step_users(sqlite::Database& db)
{
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS users (telegram_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, "
        "username TEXT, request_text TEXT, status INTEGER NOT NULL DEFAULT 0, banned INTEGER NOT NULL "
        "DEFAULT 0, "
        "request_date TEXT NOT NULL)");
    guarded("Errore ALTER users: ", [&] {
        // These columns are not in the CREATE TABLE above, so a new file receives them by ALTER
        // too, and logs each one. Existing users get role 1 and show_recent_on_start 1 from the
        // defaults, without an UPDATE.
        add_columns(db,
                    "users",
                    {{"joined_at", "TEXT"},
                     {"role", "INTEGER NOT NULL DEFAULT 1"},
                     {"premium_expires_at", "TEXT"},
                     {"premium_lifetime", "INTEGER NOT NULL DEFAULT 0"},
                     {"premium_notice_7_sent_at", "TEXT"},
                     {"premium_notice_2_sent_at", "TEXT"},
                     {"premium_notice_1_sent_at", "TEXT"},
                     {"premium_expired_notified_at", "TEXT"},
                     {"show_recent_on_start", "INTEGER NOT NULL DEFAULT 1"}},
                    true);
    });
}

void step_logs(sqlite::Database& db)
{
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS log_user (id INTEGER PRIMARY KEY AUTOINCREMENT, admin_id INTEGER, "
        "admin_name TEXT, user_id INTEGER NOT NULL, user_name TEXT, action TEXT NOT NULL, timestamp TEXT NOT "
        "NULL)");
    // Each log table has its own guard, so a failed upgrade of this one does not keep
    // log_interactive from being created and upgraded.
    guarded("Errore ALTER log_user: ", [&] {
        add_columns(db, "log_user", {{"admin_name", "TEXT"}, {"user_name", "TEXT"}}, true);
    });
    exec(db,
         "CREATE TABLE IF NOT EXISTS log_interactive (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER "
         "NOT "
         "NULL, user_nick TEXT, user_name TEXT, action TEXT NOT NULL, target TEXT, folder_path TEXT, "
         "timestamp "
         "TEXT NOT NULL)");
    guarded("Errore ALTER log_interactive: ", [&] {
        add_columns(db, "log_interactive", {{"user_nick", "TEXT"}, {"user_name", "TEXT"}}, true);
    });
}

void step_help_tickets(sqlite::Database& db)
{
    // Runs in autocommit, so the table is already committed when the activity upgrade below looks
    // for it over a connection of its own.
    exec(db,
         "CREATE TABLE IF NOT EXISTS help_tickets (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT "
         "NULL, text TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open', created_at TEXT NOT NULL, bot_key "
         "TEXT, "
         "closed_at TEXT)");
    guarded("Errore ALTER help_tickets: ", [&] {
        // bot_key comes first because the index on the next line begins with it, and so does the
        // index that the activity upgrade makes.
        add_columns(db, "help_tickets", {{"bot_key", "TEXT"}}, false);
        exec(db, "CREATE INDEX IF NOT EXISTS idx_help_tickets_bot ON help_tickets(bot_key, status, user_id)");
        (void)ensure_help_ticket_activity_schema();
    });
}

void step_statistics(sqlite::Database& db)
{
    // The key allows one row per user and date text, so a further download on that date has to
    // raise `tot` in the existing row.
    exec(db,
         "CREATE TABLE IF NOT EXISTS download_stat (user_id INTEGER, user_name TEXT, date TEXT, tot INTEGER, "
         "PRIMARY KEY (user_id, date))");
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS bot_download_file_stats (file_key TEXT PRIMARY KEY, channel_id TEXT, "
        "message_id TEXT, file_name TEXT, folder_id TEXT, folder_name TEXT, media_key TEXT, media_name TEXT, "
        "downloads INTEGER NOT NULL DEFAULT 0, first_at TEXT, last_at TEXT)");
    // Only the ALTER is caught here. The index on media_key further down is not, so if an older
    // table still lacks that column the whole bootstrap ends there with an error.
    try {
        add_columns(db, "bot_download_file_stats", {{"media_key", "TEXT"}, {"media_name", "TEXT"}}, false);
    } catch (const std::exception& e) {
        logger()->error("Errore ALTER bot_download_file_stats media columns: {}", e.what());
    }
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_download_user_stats (user_id INTEGER PRIMARY KEY, user_name TEXT, "
         "username TEXT, downloads INTEGER NOT NULL DEFAULT 0, first_at TEXT, last_at TEXT)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_download_files_count ON bot_download_file_stats(downloads DESC, "
         "last_at DESC)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_download_files_media ON bot_download_file_stats(media_key, "
         "downloads DESC, last_at DESC)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_download_users_count ON bot_download_user_stats(downloads DESC, "
         "last_at DESC)");
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_stream_user_stats (user_id INTEGER PRIMARY KEY, user_name TEXT, "
         "username TEXT, streams INTEGER NOT NULL DEFAULT 0, first_at TEXT, last_at TEXT)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_stream_users_count ON bot_stream_user_stats(streams DESC, "
         "last_at "
         "DESC)");
}

void step_registry(sqlite::Database& db)
{
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_registry (bot_key TEXT PRIMARY KEY, bot_type TEXT NOT NULL DEFAULT "
         "'media', label TEXT, username TEXT, token_hint TEXT, source TEXT, enabled INTEGER NOT NULL DEFAULT "
         "1, "
         "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    // The cascade acts only on a connection that switches foreign keys on, and those from
    // connect_bot_db have them off. Code that deletes a user through such a connection has to
    // delete the access rows itself.
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_user_access (telegram_id INTEGER NOT NULL REFERENCES "
         "users(telegram_id) ON DELETE CASCADE, bot_key TEXT NOT NULL, status INTEGER NOT NULL DEFAULT 0, "
         "banned INTEGER NOT NULL DEFAULT 0, role_override INTEGER, approved_at TEXT, created_at TEXT NOT "
         "NULL, "
         "updated_at TEXT NOT NULL, PRIMARY KEY (telegram_id, bot_key))");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_user_access_bot ON bot_user_access(bot_key, status, banned)");
    exec(db, "CREATE INDEX IF NOT EXISTS idx_bot_user_access_user ON bot_user_access(telegram_id)");
    exec(db, "CREATE INDEX IF NOT EXISTS idx_users_status_banned ON users(status, banned, request_date)");
    // Needs the `role` column that step_users adds, which is one reason why that step runs
    // earlier. Nothing is caught here, so a missing column ends the bootstrap.
    exec(db, "CREATE INDEX IF NOT EXISTS idx_users_role_status ON users(role, status, banned)");
    exec(db, "CREATE INDEX IF NOT EXISTS idx_users_username ON users(username)");
    // SQLite uses an index for a comparison only when the collations agree, so the plain index
    // above serves exact user names and this one serves lookups with COLLATE NOCASE. NOCASE folds
    // the ASCII letters only: 'ANNA' equals 'anna', but 'È' does not equal 'è'.
    exec(db, "CREATE INDEX IF NOT EXISTS idx_users_username_nocase ON users(username COLLATE NOCASE)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_users_name_nocase ON users(first_name COLLATE NOCASE, last_name "
         "COLLATE NOCASE)");
    exec(
        db,
        "CREATE INDEX IF NOT EXISTS idx_users_status_name_nocase ON users(status, banned, first_name COLLATE "
        "NOCASE, last_name COLLATE NOCASE)");
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS admin_notifications (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT "
        "NULL, title TEXT NOT NULL, message TEXT NOT NULL, ref_id TEXT, created_at TEXT NOT NULL, read_at "
        "TEXT)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_admin_notifications_unread ON admin_notifications(read_at, "
         "created_at)");
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS bot_telegraph_catalogs (root_folder_id TEXT PRIMARY KEY, root_name TEXT, "
        "signature TEXT, url TEXT, item_count INTEGER NOT NULL DEFAULT 0, page_count INTEGER NOT NULL "
        "DEFAULT "
        "0, mode TEXT, status TEXT NOT NULL DEFAULT 'missing', error TEXT, generated_at TEXT, checked_at "
        "TEXT, "
        "next_retry_at TEXT, generation_token TEXT, generation_started_at TEXT, generation_lease_until TEXT, "
        "generation_attempts INTEGER NOT NULL DEFAULT 0)");
    // Not guarded, unlike the upgrades of users and folders: a failure here ends the bootstrap
    // with an error.
    add_columns(db,
                "bot_telegraph_catalogs",
                {{"generation_token", "TEXT"},
                 {"generation_started_at", "TEXT"},
                 {"generation_lease_until", "TEXT"},
                 {"generation_attempts", "INTEGER NOT NULL DEFAULT 0"}},
                false);
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_telegraph_catalogs_status ON bot_telegraph_catalogs(status, "
         "next_retry_at)");
}

void step_personal_library(sqlite::Database& db, const fs::path& file)
{
    // UNIQUE on target_key gives a target one token at most, so code that meets a known target
    // again has to reuse or update its row; a plain second INSERT fails.
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_content_refs (ref_token TEXT PRIMARY KEY, target_key TEXT NOT NULL "
         "UNIQUE, target_type TEXT NOT NULL, folder_id TEXT, parent_folder_id TEXT, message_id TEXT, "
         "channel_id "
         "TEXT, title TEXT, file_name TEXT, payload_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT "
         "NULL, "
         "last_seen_at TEXT NOT NULL)");
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS bot_favorites (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT "
        "NULL, target_key TEXT NOT NULL, ref_token TEXT NOT NULL, category TEXT NOT NULL DEFAULT 'other', "
        "content_type TEXT NOT NULL DEFAULT 'file', title TEXT NOT NULL, subtitle TEXT, snapshot_json TEXT "
        "NOT "
        "NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE (user_id, "
        "target_key))");
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS bot_watch_history (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER "
        "NOT NULL, media_key TEXT NOT NULL, ref_token TEXT NOT NULL, category TEXT NOT NULL, content_type "
        "TEXT "
        "NOT NULL, title TEXT NOT NULL, subtitle TEXT, snapshot_json TEXT NOT NULL DEFAULT '{}', play_count "
        "INTEGER NOT NULL DEFAULT 1, last_source TEXT, first_played_at TEXT NOT NULL, last_played_at TEXT "
        "NOT "
        "NULL, UNIQUE (user_id, media_key))");
    // When the migration leaves its transaction open, the statements after this one, step_payments
    // and step_outbox all become part of it. They are then kept or lost together, and
    // create_tables_impl commits them after step_outbox.
    ensure_personal_library_schema(db, file);
    exec(db, "CREATE INDEX IF NOT EXISTS idx_bot_content_refs_seen ON bot_content_refs(last_seen_at)");
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_app_source_aliases (alias_id INTEGER PRIMARY KEY, target_key TEXT "
         "NOT "
         "NULL UNIQUE, refs_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_favorites_user_category ON bot_favorites(user_id, category, "
         "updated_at DESC, id DESC)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_watch_history_user_recent ON bot_watch_history(user_id, "
         "last_played_at DESC, id DESC)");
}

void step_payments(sqlite::Database& db)
{
    // prices and offers live in rows, with `code` as the key. The defaults leave a product
    // disabled and at 0 stars until a row says otherwise.
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS bot_payment_products (code TEXT PRIMARY KEY, label TEXT NOT NULL, kind "
        "TEXT "
        "NOT NULL DEFAULT 'premium', duration_days INTEGER NOT NULL DEFAULT 0, lifetime INTEGER NOT NULL "
        "DEFAULT 0, stars INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 0, sort_order INTEGER "
        "NOT NULL DEFAULT 0, original_stars INTEGER NOT NULL DEFAULT 0, offer_label TEXT NOT NULL DEFAULT "
        "'', "
        "updated_at TEXT NOT NULL)");
    add_columns(
        db,
        "bot_payment_products",
        {{"original_stars", "INTEGER NOT NULL DEFAULT 0"}, {"offer_label", "TEXT NOT NULL DEFAULT ''"}},
        false);
    // The two UNIQUE columns stop one payload or one charge from being recorded twice. SQLite
    // treats NULLs as distinct in a UNIQUE column, so many pending payments may wait without a
    // telegram_payment_charge_id, while `payload` is NOT NULL and has to be unique from the start.
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_payments (id INTEGER PRIMARY KEY AUTOINCREMENT, payload TEXT NOT "
         "NULL "
         "UNIQUE, user_id INTEGER NOT NULL, product_code TEXT NOT NULL, stars INTEGER NOT NULL DEFAULT 0, "
         "status "
         "TEXT NOT NULL DEFAULT 'pending', invoice_message_id INTEGER, telegram_payment_charge_id TEXT "
         "UNIQUE, "
         "provider_payment_charge_id TEXT, created_at TEXT NOT NULL, paid_at TEXT, raw_json TEXT, "
         "receipt_sent_at TEXT)");
    // The receipt's stamp: a paid payment without one still owes its receipt. Payments paid before the
    // column existed had theirs, so they are stamped when it is added.
    if (sqlite::add_column_if_missing(db, "bot_payments", "receipt_sent_at", "TEXT"))
        exec(db,
             "UPDATE bot_payments SET receipt_sent_at = COALESCE(paid_at, created_at) WHERE status = "
             "'paid'");
    // One row of totals per user; bot_wallet_ledger below takes a row per movement. No trigger
    // ties the two together, so code that writes one has to write the other, best in the same
    // transaction.
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS bot_wallets (user_id INTEGER PRIMARY KEY, balance_stars INTEGER NOT NULL "
        "DEFAULT 0, total_paid_stars INTEGER NOT NULL DEFAULT 0, total_spent_stars INTEGER NOT NULL DEFAULT "
        "0, "
        "updated_at TEXT NOT NULL)");
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS bot_wallet_ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER "
        "NOT NULL, direction TEXT NOT NULL, stars INTEGER NOT NULL, reason TEXT NOT NULL, payment_id "
        "INTEGER, "
        "product_code TEXT, created_at TEXT NOT NULL, meta_json TEXT)");
    exec(
        db,
        "CREATE TABLE IF NOT EXISTS bot_payment_state (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT NOT "
        "NULL)");
    exec(db, "CREATE INDEX IF NOT EXISTS idx_bot_payments_user ON bot_payments(user_id, created_at DESC)");
    exec(db, "CREATE INDEX IF NOT EXISTS idx_bot_payments_status ON bot_payments(status, created_at DESC)");
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_bot_wallet_ledger_user ON bot_wallet_ledger(user_id, created_at "
         "DESC)");
}

// The messages owed to users, kept until each is sent once (storage/bot/outbox).
void step_outbox(sqlite::Database& db)
{
    // The allowed kinds and states are fixed by CHECK when the table is made. SQLite cannot alter
    // a CHECK, and IF NOT EXISTS skips an existing table, so a new kind added to this text alone
    // reaches new files only; older ones need the table rebuilt.
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_outbox_batches (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT "
         "NULL CHECK (kind IN ('decision', 'notice', 'broadcast', 'direct')), state TEXT NOT NULL DEFAULT "
         "'running' CHECK (state IN ('running', 'done', 'cancelled')), stop_on_failure INTEGER NOT NULL "
         "DEFAULT 0, total INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    // A position can be used once per batch, so queueing the same entry again under its old
    // position fails instead of sending it twice. As with bot_user_access, the cascade from the
    // batch needs foreign keys switched on.
    exec(db,
         "CREATE TABLE IF NOT EXISTS bot_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, batch_id INTEGER NOT "
         "NULL REFERENCES bot_outbox_batches(id) ON DELETE CASCADE, position INTEGER NOT NULL, user_id "
         "INTEGER "
         "NOT NULL, label TEXT NOT NULL DEFAULT '', text TEXT NOT NULL, random_id INTEGER NOT NULL, status "
         "TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'sending', 'sent', 'failed', "
         "'cancelled')), reason TEXT, attempts INTEGER NOT NULL DEFAULT 0, owner TEXT, lease_until TEXT, "
         "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, sent_at TEXT, message_id INTEGER, UNIQUE "
         "(batch_id, position))");
    exec(db, "CREATE INDEX IF NOT EXISTS idx_bot_outbox_open ON bot_outbox(status, batch_id, position)");
    exec(db, "CREATE INDEX IF NOT EXISTS idx_bot_outbox_batches_state ON bot_outbox_batches(state, id)");
}

// The unread notices per kind, kept by triggers, so the window's badge counts are key reads whatever the
// number of notices. Made and filled from the notices in one write transaction, so two processes that
// bootstrap a file at once count each notice once.
void step_notice_counts(sqlite::Database& db)
{
    // Spares a finished file the write lock. The table's presence stands for the whole block
    // below, so a trigger changed or added inside it does not reach a file that already has the
    // table; that takes a step of its own.
    if (sqlite::has_table(db, "admin_notification_unread"))
        return;
    // Takes the write lock at once, and fails if a transaction is already open on this connection,
    // which is why create_tables_impl commits beforehand.
    exec(db, "BEGIN IMMEDIATE");
    try {
        // Asked again under the lock, because another process may have made the table while this
        // one waited for it.
        if (!sqlite::has_table(db, "admin_notification_unread")) {
            exec(db,
                 "CREATE TABLE admin_notification_unread (kind TEXT PRIMARY KEY, unread INTEGER NOT NULL "
                 "DEFAULT 0)");
            exec(db,
                 "CREATE TRIGGER IF NOT EXISTS trg_admin_notifications_unread_insert AFTER INSERT ON "
                 "admin_notifications WHEN NEW.read_at IS NULL BEGIN INSERT INTO admin_notification_unread "
                 "(kind, unread) VALUES (NEW.kind, 1) ON CONFLICT(kind) DO UPDATE SET unread = unread + 1; "
                 "END");
            // Takes the notice out under its old kind and puts it back under its new one, each
            // only if unread on that side. With 3 unread of a kind, reading one gives 2 and the
            // second statement adds nothing; an update that leaves it unread goes 3, 2, 3; a
            // change of kind moves 1 across. The WHERE after SELECT also lets SQLite parse ON
            // CONFLICT as an upsert and not as a join.
            exec(
                db,
                "CREATE TRIGGER IF NOT EXISTS trg_admin_notifications_unread_update AFTER UPDATE OF read_at, "
                "kind "
                "ON admin_notifications BEGIN UPDATE admin_notification_unread SET unread = unread - 1 WHERE "
                "OLD.read_at IS NULL AND kind = OLD.kind; INSERT INTO admin_notification_unread (kind, "
                "unread) "
                "SELECT NEW.kind, 1 WHERE NEW.read_at IS NULL ON CONFLICT(kind) DO UPDATE SET unread = "
                "unread + "
                "1; END");
            exec(db,
                 "CREATE TRIGGER IF NOT EXISTS trg_admin_notifications_unread_delete AFTER DELETE ON "
                 "admin_notifications WHEN OLD.read_at IS NULL BEGIN UPDATE admin_notification_unread SET "
                 "unread "
                 "= unread - 1 WHERE kind = OLD.kind; END");
            // Counts the notices that existed before the triggers. The write lock has been held
            // since BEGIN, so no other connection can add one between the triggers and this count.
            // A kind without unread notices gets no row, so readers have to take a missing row as
            // 0.
            exec(db,
                 "INSERT INTO admin_notification_unread (kind, unread) SELECT kind, COUNT(*) FROM "
                 "admin_notifications WHERE read_at IS NULL GROUP BY kind");
        }
        exec(db, "COMMIT");
    } catch (...) {
        // Some errors, such as a full disk, make SQLite roll back by itself. A second ROLLBACK
        // would then throw and hide the first error, so it is sent only while the transaction is
        // still open.
        if (sqlite3_get_autocommit(db.getHandle()) == 0)
            exec(db, "ROLLBACK");
        throw;
    }
}

// The users' folded names for the search, as a trigram index. The triggers use built-in SQL only (any
// tool may write users): they mark a user's row stale when a name really changed (requests and payments
// set the names again as they were), and the next search folds the stale rows
// (refresh_user_search_index) and reads them in full meanwhile. Made and marked in one write transaction.
void step_user_search(sqlite::Database& db)
{
    // As with the notice counts, this table stands for the whole block: the later objects are made
    // without IF NOT EXISTS and are not looked at again once it exists.
    if (sqlite::has_table(db, "bot_user_search"))
        return;
    exec(db, "BEGIN IMMEDIATE");
    try {
        if (!sqlite::has_table(db, "bot_user_search")) {
            exec(db,
                 "CREATE TABLE bot_user_search (telegram_id INTEGER PRIMARY KEY, fresh INTEGER NOT NULL "
                 "DEFAULT 0)");
            // A partial index that holds only the stale rows, so finding them costs by their
            // number and not by the number of users. A query has to state fresh = 0 for SQLite to
            // use it.
            exec(db, "CREATE INDEX idx_bot_user_search_stale ON bot_user_search(fresh) WHERE fresh = 0");
            // Case-sensitive because the names are folded before they are stored, so the search
            // text has to be folded in the same way. A trigram index matches runs of three
            // characters, so a text of one or two finds nothing through MATCH.
            exec(db,
                 "CREATE VIRTUAL TABLE bot_user_search_fts USING fts5(names, username, tokenize='trigram "
                 "case_sensitive 1')");
            exec(db,
                 "CREATE TRIGGER trg_users_search_insert AFTER INSERT ON users BEGIN INSERT OR REPLACE INTO "
                 "bot_user_search (telegram_id, fresh) VALUES (NEW.telegram_id, 0); END");
            // IS NOT compares NULLs as values: NULL to NULL is no change, NULL to 'Anna' is one,
            // where <> would give NULL and miss it. The row is deleted under the old id and
            // inserted under the new, so a change from 5 to 9 leaves no row 5 behind. The
            // full-text table is not touched here.
            exec(db,
                 "CREATE TRIGGER trg_users_search_update AFTER UPDATE OF telegram_id, first_name, last_name, "
                 "username ON users WHEN OLD.telegram_id IS NOT NEW.telegram_id OR OLD.first_name IS NOT "
                 "NEW.first_name OR OLD.last_name IS NOT NEW.last_name OR OLD.username IS NOT NEW.username "
                 "BEGIN DELETE FROM bot_user_search WHERE telegram_id = OLD.telegram_id; "
                 "INSERT OR REPLACE INTO bot_user_search (telegram_id, fresh) VALUES (NEW.telegram_id, 0); "
                 "END");
            exec(db,
                 "CREATE TRIGGER trg_users_search_delete AFTER DELETE ON users BEGIN DELETE FROM "
                 "bot_user_search WHERE telegram_id = OLD.telegram_id; END");
            // Marks the existing users stale, so their names are folded by the next refresh and
            // not inside this transaction.
            exec(db, "INSERT INTO bot_user_search (telegram_id, fresh) SELECT telegram_id, 0 FROM users");
        }
        exec(db, "COMMIT");
    } catch (...) {
        if (sqlite3_get_autocommit(db.getHandle()) == 0)
            exec(db, "ROLLBACK");
        throw;
    }
}

// Runs the steps in their required order on one connection. An exception from a step becomes an
// Error, and what earlier statements committed stays in the file; the next run passes over it,
// since the steps look for what exists.
Result<void> create_tables_impl()
{
    QV_TRY(auto db, connect_bot_db());
    // Made absolute for the personal library migration, so the path it receives does not depend on
    // the working directory.
    const fs::path file = absolute_path(get_db_path());
    try {
        try {
            (void)db->execAndGet("PRAGMA journal_mode=WAL");
        } catch (const std::exception&) {
            // A file that cannot switch keeps its journal; every statement below works either way.
        }
        step_folders(*db);
        step_users(*db);
        step_logs(*db);
        step_help_tickets(*db);
        step_statistics(*db);
        step_registry(*db);
        step_personal_library(*db, file);
        step_payments(*db);
        step_outbox(*db);
        // Autocommit is 0 while a transaction is open, such as one left by the personal library
        // migration. step_notice_counts begins its own, and SQLite does not nest BEGIN, so the
        // open one has to be committed first.
        if (sqlite3_get_autocommit(db->getHandle()) == 0)
            exec(*db, "COMMIT");
        step_notice_counts(*db);
        if (sqlite3_get_autocommit(db->getHandle()) == 0)
            exec(*db, "COMMIT");
        step_user_search(*db);
    } catch (const std::exception& e) {
        // Closing the connection discards an open migration with every change it made.
        return Error(ErrorCode::database, "bot database bootstrap: " + std::string(e.what()));
    }
    return {};
}

// Turns each run of blanks into one space, so that two texts that differ only in layout compare
// equal. A space is written only ahead of a later character, which drops blanks at both ends: "  a
// \n b " gives "a b". Blanks inside quoted SQL text shrink as well.
std::string single_blanks(std::string_view sql)
{
    std::string out;
    bool blank = false;
    for (const char c : sql) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

} // namespace

// Looks twice: the first look lets calls on a finished file return without SCHEMA_INIT_LOCK, the
// second catches a thread that waited while another did the work. The lock is recursive, so a
// nested call on the same thread does not block itself.
Result<void> create_tables()
{
    assert_may_block("the bot database schema");
    const fs::path path = get_db_path(); // absolute already
    if (is_ready(identity_of(path)))
        return {};
    const std::lock_guard lock(SCHEMA_INIT_LOCK);
    if (is_ready(identity_of(path)))
        return {};
    QV_TRY_VOID(create_tables_impl());
    // Examined again because the bootstrap may have created the file, in which case the identity
    // taken before it held zeros.
    const ReadyIdentity done = identity_of(path);
    if (done.device == 0 && done.inode == 0)
        return Error(ErrorCode::io, "cannot examine " + path.string() + " after its bootstrap");
    const std::lock_guard ready_lock(g_ready_mutex);
    g_ready = done;
    return {};
}

// Opens its own connection for callers that have none. Only a failure to connect comes back as an
// Error; the overload below logs its own failures, and this still returns success.
Result<void> ensure_help_ticket_activity_schema()
{
    QV_TRY(auto db, connect_bot_db());
    ensure_help_ticket_activity_schema(*db);
    return {};
}

// Adds the activity columns and fills them for tickets without a last_message_at. Filled tickets
// no longer match, so a later run writes only to those still blank. With tickets to fill, the
// caller must have no transaction open: BEGIN would fail, and the upgrade would end in the log.
void ensure_help_ticket_activity_schema(sqlite::Database& db)
{
    try {
        if (!has_table(db, "help_tickets"))
            return;
        add_columns(db,
                    "help_tickets",
                    {{"last_message_at", "TEXT"},
                     {"last_message_sender_id", "INTEGER"},
                     {"last_message_sender_role", "TEXT"},
                     {"unread_admin_count", "INTEGER NOT NULL DEFAULT 0"}},
                    false);
        exec(db,
             "CREATE INDEX IF NOT EXISTS idx_help_tickets_activity ON help_tickets(bot_key, "
             "unread_admin_count, "
             "last_message_at, id)");
        // help_messages may be absent; the tickets are then filled from their own rows alone.
        const bool messages = has_table(db, "help_messages");

        struct Ticket
        {
            std::int64_t id;
            std::string owner, status, created_at;
        };

        // Read in full and reset before the writes, so the updates do not change the rows that the
        // query is still walking over and its read does not stay open into the write transaction.
        std::vector<Ticket> tickets;
        SQLite::Statement pending(
            db,
            "SELECT id, user_id, status, created_at FROM help_tickets WHERE last_message_at "
            "IS NULL OR last_message_at = '' ORDER BY id");
        while (pending.executeStep())
            tickets.push_back({pending.getColumn(0).getInt64(),
                               sqlite::column_text(pending.getColumn(1)),
                               sqlite::column_text(pending.getColumn(2)),
                               sqlite::column_text(pending.getColumn(3))});
        pending.reset();
        if (tickets.empty())
            return;
        // Prepared only when the table exists, since preparing a statement on a missing table
        // throws.
        std::optional<SQLite::Statement> latest;
        if (messages)
            latest.emplace(
                db,
                "SELECT sender_id, timestamp FROM help_messages WHERE ticket_id = ? ORDER BY timestamp "
                "DESC, id DESC LIMIT 1");
        SQLite::Statement write(db,
                                "UPDATE help_tickets SET last_message_at = ?, last_message_sender_id = ?, "
                                "last_message_sender_role = ?, unread_admin_count = ? WHERE id = ?");
        // One transaction for the whole list: a failure part of the way leaves no ticket filled,
        // and a long list does not pay for a commit per row.
        db.exec("BEGIN IMMEDIATE");
        try {
            for (const auto& ticket : tickets) {
                // A ticket without messages counts as written by its owner at the moment it was
                // created.
                std::string sender = ticket.owner;
                std::string when = ticket.created_at;
                if (latest) {
                    latest->reset();
                    latest->bind(1, ticket.id);
                    if (latest->executeStep()) {
                        sender = sqlite::column_text(latest->getColumn(0));
                        const std::string stamp = sqlite::column_text(latest->getColumn(1));
                        when = stamp.empty() ? ticket.created_at : stamp;
                    }
                    latest->reset();
                }
                // Ids are compared as text, both read through column_text. Anyone other than the
                // ticket's owner counts as an admin.
                const std::string role = sender == ticket.owner ? "user" : "admin";
                write.reset();
                write.bind(1, when);
                // Bound as text; the column's INTEGER affinity stores "42" as the number 42.
                write.bind(2, sender);
                write.bind(3, role);
                // Starts the count at 1 or 0 and does not count messages. An open ticket of user
                // 42 whose last message is from 42 gets 1; if the last is from 7, the role is
                // admin and it gets 0; a ticket that is not open gets 0 either way.
                write.bind(4, ticket.status == "open" && role == "user" ? 1 : 0);
                write.bind(5, ticket.id);
                write.exec();
            }
            db.exec("COMMIT");
        } catch (...) {
            db.exec("ROLLBACK");
            throw;
        }
    } catch (const std::exception& e) {
        logger()->error("Errore migrazione help_tickets activity: {}", e.what());
    }
}

// Lists the schema's SQL in a fixed order with even blanks, so the lists of two databases can be
// compared line by line. Columns added by ALTER stand at the end of a table's text, so an upgraded
// file and a new one can differ in column order.
std::vector<std::string> schema_lines(sqlite::Database& db)
{
    // The automatic indexes of UNIQUE and PRIMARY KEY have no SQL and are left out. The escape
    // makes the underscore literal; bare, it would match any character and also drop a name such
    // as "sqliteXnotes".
    SQLite::Statement query(
        db,
        "SELECT sql FROM sqlite_master WHERE type IN ('table', 'index', 'trigger') AND sql IS "
        "NOT NULL AND name NOT LIKE 'sqlite!_%' ESCAPE '!' ORDER BY type, name");
    std::vector<std::string> lines;
    while (query.executeStep())
        lines.push_back(single_blanks(query.getColumn(0).getString()));
    return lines;
}

// Counts what SQLite lists as tables, including those behind a virtual one: bot_user_search_fts
// adds itself and the five that FTS5 keeps for it, so 6 in all.
int table_count(sqlite::Database& db)
{
    return db
        .execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' "
                    "ESCAPE '!'")
        .getInt();
}

namespace testing {

// Makes the next create_tables run the steps again, even on a file already finished; the file
// itself is not changed here.
void reset_schema_ready()
{
    const std::lock_guard lock(g_ready_mutex);
    g_ready.reset();
}

} // namespace testing

} // namespace qv::storage::bot
