/*
 * Creates and upgrades the `upload` and `upload_path` tables and the extra indexes on `folders`
 * and `files`, and lists, upserts and deletes upload_path rows. ensure_upload_schema runs prepare
 * and remembers a success per database path in g_ready, so later calls return at once. prepare
 * works in a fixed order, because the date back-fill of upload_path reads the tables and indexes
 * made before it. Failures inside a step travel as exceptions and leave on_connection as Errors.
 * Listing and deleting ensure the schema themselves; inserting relies on it being there.
 */
#include "storage/index/upload_schema.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "storage/index/index_db.h"
#include "storage/index/save_on_db_files.h"
#include "storage/index/schema_upgrade_backup.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::index {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("upload_schema");
}

constexpr double kLockWaitSeconds = 30.0;
// Applies to the connection that reads the list; a schema preparation that has to run first still
// waits with the longer limit.
constexpr double kListLockWaitSeconds = 15.0;

// The schema as a whole, and the `upload` step inside it.
const sqlite::RetryPolicy kPrepareRetry{3, std::chrono::milliseconds(250), 2.0, std::chrono::milliseconds(5000), {}, {}};
// Also used for the table check in prepare and for inserting and deleting records. It nests inside
// kPrepareRetry, so under constant contention the `upload` step may be tried 3 x 4 = 12 times.
const sqlite::RetryPolicy kStepRetry{4, std::chrono::milliseconds(200), 2.0, std::chrono::milliseconds(5000), {}, {}};
// A step's own transaction is not repeated inside: the retries above repeat the whole step.
const sqlite::RetryPolicy kOnce{1, std::chrono::milliseconds(0), 1.0, std::chrono::milliseconds(0), {}, {}};

// Guards both g_ready and g_preparations, and is held for a whole preparation. Keys are added but
// not removed, so a database replaced while the process runs is prepared again only with `force`.
std::mutex g_ready_mutex;
std::set<fs::path> g_ready;
int g_preparations = 0;

// Shared by the creation of a new table and the rebuild of an old one. The UNIQUE pair at the end
// is what the upsert in insert_upload_path_record names as its conflict target, so the two must
// stay in step. A column added here also needs an entry in kUploadPathLateColumns, or existing
// tables will not get it.
constexpr std::string_view kUploadPathColumns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " channel_name TEXT NOT NULL,"
    " channel_id INTEGER NOT NULL,"
    " folder_path TEXT NOT NULL,"
    " streamable INTEGER NOT NULL,"
    " insert_path INTEGER NOT NULL,"
    " skip_extensions TEXT,"
    " include_extensions TEXT,"
    " exclude_mode INTEGER NOT NULL,"
    " forward_ids TEXT DEFAULT '',"
    " tmdb_radar INTEGER NOT NULL DEFAULT 0,"
    " delete_after_upload INTEGER NOT NULL DEFAULT 0,"
    " tmdb_sanitize_filename INTEGER NOT NULL DEFAULT 0,"
    " fast_scan INTEGER NOT NULL DEFAULT 1,"
    " bot_multi_upload INTEGER NOT NULL DEFAULT 1,"
    " bot_parallel_limit INTEGER NOT NULL DEFAULT 3,"
    " save_on_db_files INTEGER NOT NULL DEFAULT 0,"
    " save_on_db_extensions TEXT DEFAULT '',"
    " created_at TEXT DEFAULT (datetime('now')),"
    " updated_at TEXT DEFAULT (datetime('now')),"
    " UNIQUE(channel_id, folder_path)";

// Columns the current family of layouts may lack, in the order they are added.
constexpr std::pair<std::string_view, std::string_view> kUploadPathLateColumns[] = {
    {"tmdb_radar", "INTEGER NOT NULL DEFAULT 0"},
    {"delete_after_upload", "INTEGER NOT NULL DEFAULT 0"},
    {"tmdb_sanitize_filename", "INTEGER NOT NULL DEFAULT 0"},
    {"fast_scan", "INTEGER NOT NULL DEFAULT 1"},
    {"bot_multi_upload", "INTEGER NOT NULL DEFAULT 1"},
    {"bot_parallel_limit", "INTEGER NOT NULL DEFAULT 3"},
    {"save_on_db_files", "INTEGER NOT NULL DEFAULT 0"},
    {"save_on_db_extensions", "TEXT DEFAULT ''"},
    {"updated_at", "TEXT"},
};

// Serves twice: joined into the CREATE TABLE statement, and walked one by one to complete a table
// that already exists. `id` also marks the layout, since a table without it is set aside.
constexpr std::pair<std::string_view, std::string_view> kUploadColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"original_path", "TEXT UNIQUE"},
    {"parent_folder", "TEXT"},
    {"file_name", "TEXT"},
    {"ext", "TEXT"},
    {"file_size", "REAL"},
    {"status", "TEXT"},
    {"progress", "INTEGER"},
    {"channel_id", "INTEGER"},
    {"channel_name", "TEXT"},
    {"upload_time", "TEXT"},
    {"error_message", "TEXT"},
    {"retry_count", "INTEGER DEFAULT 0"},
};

// Gives different spellings of a path one key: from /srv, "data/./x.db" and "data/x.db" both
// become "/srv/data/x.db". The normalisation is purely lexical, so symbolic links are not resolved
// and two links to one file are two keys. If the absolute path cannot be found, the path is
// normalised as given.
fs::path key_of(const fs::path& db_path)
{
    std::error_code ec;
    auto absolute = fs::absolute(db_path, ec);
    return (ec ? db_path : absolute).lexically_normal();
}

Result<std::unique_ptr<sqlite::Database>> connect(const fs::path& db_path, double lock_wait)
{
    sqlite::OpenOptions options;
    options.lock_wait_seconds = lock_wait;
    return sqlite::open(db_path, options);
}

/// Runs `step` on a fresh connection under `retry`; exceptions become Errors.
Result<void> on_connection(const fs::path& db_path,
                           const sqlite::RetryPolicy& retry,
                           const std::function<void(sqlite::Database&)>& step)
{
    return sqlite::retry_while_busy<void>(retry, [&]() -> Result<void> {
        auto db = connect(db_path, kLockWaitSeconds);
        if (!db.ok())
            return db.error();
        try {
            step(**db);
            return ok_result();
        } catch (const sqlite::TransactionAbort& e) {
            // The Error carried by the abort goes out as it is, so its original code reaches the
            // retry around this step.
            return e.error();
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
    });
}

// Turns a failed Result back into an exception, which is how a step that returns void reports
// failure to on_connection.
void throw_if(Result<void> outcome)
{
    if (!outcome.ok())
        throw sqlite::TransactionAbort(outcome.error());
}

// newest_date_under names idx_upload_folders_path_status and idx_files_parent_date_mid in INDEXED
// BY clauses. SQLite refuses to prepare such a query when the index does not exist, so renaming or
// dropping either one here means changing that query too.
void create_indexes_of_files_and_folders(sqlite::Database& db)
{
    db.exec("CREATE INDEX IF NOT EXISTS idx_upload_folders_path_status ON folders(path, status, id)");
    // Without `status`: a trash rewrites every row's status (retired_indexes.h).
    db.exec("CREATE INDEX IF NOT EXISTS idx_upload_files_parent_original ON files(parent_id, original_filename)");
    db.exec("CREATE INDEX IF NOT EXISTS idx_files_parent_name_mid ON files(parent_id, file_name, message_id)");
    db.exec("CREATE INDEX IF NOT EXISTS idx_files_parent_date_mid ON files(parent_id, date, message_id)");
}

void create_upload_table(sqlite::Database& db)
{
    db.exec("PRAGMA foreign_keys=ON");
    std::string columns;
    for (const auto& [name, type] : kUploadColumns)
        columns += (columns.empty() ? "" : ", ") + std::string(name) + " " + std::string(type);
    const std::string create = "CREATE TABLE IF NOT EXISTS upload (" + columns + ")";
    throw_if(sqlite::write_transaction(
        db,
        [&](sqlite::Database& tx) {
            // Does nothing when a table named `upload` exists, whatever its columns are; the check
            // for `id` that follows tells whether that table is usable.
            tx.exec(create);
            if (!sqlite::has_column(tx, "upload", "id")) {
                // An older layout: set aside whole, never deleted.
                const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
                const std::string aside = "upload_legacy_" + std::to_string(stamp);
                tx.exec("ALTER TABLE upload RENAME TO \"" + aside + "\"");
                // The rename has freed the name, so the same statement now creates an empty table.
                // It has the full set of columns, which is why the function returns without the
                // completion loop below.
                tx.exec(create);
                logger()->warn("Tabella upload di formato vecchio spostata in {}", aside);
                return;
            }
            // SQLite's ADD COLUMN accepts neither PRIMARY KEY nor UNIQUE. Hence `id` is skipped,
            // being known to exist at this point, and original_path is added as plain TEXT.
            for (const auto& [name, type] : kUploadColumns)
                if (name != "id")
                    (void)sqlite::add_column_if_missing(
                        tx, "upload", name, name == "original_path" ? std::string_view("TEXT") : type);
        },
        kOnce));
}

/// The newest active file date under any of a row's prefixes, compared as text.
std::string newest_date_under(sqlite::Database& db, const std::vector<std::string>& prefixes)
{
    std::string newest;
    // The range finds everything below a prefix without LIKE, whose wildcards could occur in
    // folder names. '0' is the character right after '/', so for "Films" the bounds "Films/" and
    // "Films0" take in "Films/2020" but not "Films2". Preparing the statement happens outside the
    // try below, so a missing index fails the caller, whereas a failure on one prefix merely skips
    // that prefix.
    SQLite::Statement q(db,
                        "SELECT MAX(f.date) FROM folders d INDEXED BY idx_upload_folders_path_status "
                        "JOIN files f INDEXED BY idx_files_parent_date_mid ON f.parent_id = d.id "
                        "AND f.status = 'active' "
                        "WHERE d.status = 'active' AND (d.path = ? OR (d.path >= ? AND d.path < ?))");
    for (const auto& prefix : prefixes) {
        try {
            // The previous round left the statement on its result row, and SQLite does not accept
            // new bindings until it is reset.
            q.reset();
            q.bind(1, prefix);
            q.bind(2, prefix + "/");
            q.bind(3, prefix + "0");
            // MAX without GROUP BY returns one row even when nothing matches; its value is then
            // NULL, and the prefix contributes nothing.
            if (q.executeStep() && !q.getColumn(0).isNull()) {
                const std::string date = q.getColumn(0).getString();
                if (date > newest)
                    newest = date;
            }
        } catch (const std::exception& e) {
            logger()->debug("Back-fill upload_path: prefisso {} saltato: {}", prefix, e.what());
        }
    }
    return newest;
}

// Moves updated_at forward to the newest file date found under the row's logical prefixes. The
// rows are collected before the first update, so the table is not changed while it is being read.
// A failure to read them is logged and ends the back-fill without failing the migration; a failing
// update does propagate and aborts the surrounding transaction.
void backfill_updated_at(sqlite::Database& db)
{
    struct Row
    {
        std::int64_t id;
        std::string folder, channel, current;
    };
    std::vector<Row> rows;
    try {
        SQLite::Statement q(db,
                            "SELECT id, folder_path, channel_name, COALESCE(updated_at, created_at, '') "
                            "FROM upload_path");
        while (q.executeStep())
            rows.push_back({q.getColumn(0).getInt64(),
                            sqlite::column_text(q.getColumn(1)),
                            sqlite::column_text(q.getColumn(2)),
                            sqlite::column_text(q.getColumn(3))});
    } catch (const std::exception& e) {
        logger()->debug("Back-fill upload_path interrotto: {}", e.what());
        return;
    }
    SQLite::Statement update(db, "UPDATE upload_path SET updated_at = ? WHERE id = ?");
    for (const auto& row : rows) {
        const auto prefixes = upload_path_logical_prefixes(row.folder, row.channel);
        if (prefixes.empty())
            continue;
        const auto newest = newest_date_under(db, prefixes);
        // A date only ever moves forward: with "2024-03-01" stored, a newest file of "2024-05-02"
        // replaces it and one of "2024-02-10" does not. An empty result means no active file was
        // found.
        if (newest.empty() || newest <= row.current)
            continue;
        update.reset();
        update.bind(1, newest);
        update.bind(2, row.id);
        update.exec();
    }
}

// Decides what create_upload_path_table does: create the table, add its late columns in place, or
// copy it into a new one.
enum class PathLayout
{
    missing,
    current_family,
    old,
};

PathLayout path_layout(sqlite::Database& db)
{
    if (!sqlite::has_table(db, "upload_path"))
        return PathLayout::missing;
    // forward_ids without fast_upload is the family that can be completed in place. A table with
    // both columns, or without forward_ids, counts as old and is rebuilt.
    const bool forward = sqlite::has_column(db, "upload_path", "forward_ids");
    const bool fast_upload = sqlite::has_column(db, "upload_path", "fast_upload");
    return forward && !fast_upload ? PathLayout::current_family : PathLayout::old;
}

// Safe to repeat: columns already there are left alone, and the dates are filled only in the run
// that adds updated_at. Later runs therefore do not overwrite dates that changed since.
void complete_current_family(sqlite::Database& tx)
{
    bool added_updated_at = false;
    for (const auto& [name, declaration] : kUploadPathLateColumns) {
        const bool added = sqlite::add_column_if_missing(tx, "upload_path", name, declaration);
        if (name == "updated_at")
            added_updated_at = added;
    }
    // The column is added without a default, because SQLite rejects a non-constant one such as
    // datetime('now') in ADD COLUMN. Existing rows hold NULL until this statement gives them their
    // creation time, or the current time when that is missing too.
    if (added_updated_at)
        tx.exec("UPDATE upload_path SET updated_at = COALESCE(created_at, datetime('now')) "
                "WHERE updated_at IS NULL OR trim(updated_at) = ''");
    // Must come after the loop, since updated_at may not have existed before it.
    tx.exec("CREATE INDEX IF NOT EXISTS idx_upload_path_updated_at ON upload_path(updated_at DESC, id DESC)");
    if (added_updated_at)
        backfill_updated_at(tx);
}

/// An old column when the table has it, else the value given.
std::string old_or(sqlite::Database& db, std::string_view column, std::string_view fallback)
{
    // Looks at upload_path_old, so it gives the right answer only after the rename in
    // rebuild_old_layout. The result is spliced into SQL as it stands: either a column name or a
    // literal, with text literals carrying their own quotes.
    if (sqlite::has_column(db, "upload_path_old", column))
        return std::string(column);
    return std::string(fallback);
}

void rebuild_old_layout(sqlite::Database& tx)
{
    tx.exec("ALTER TABLE upload_path RENAME TO upload_path_old");
    tx.exec("CREATE TABLE upload_path (" + std::string(kUploadPathColumns) + ")");
    // The base columns as they are (NOT NULL ones never null), the user's forward targets whenever the old
    // table kept them, every newer option at its default. A repeated (channel, folder) keeps its first row.
    const std::string created = old_or(tx, "created_at", "NULL");
    // Each piece is a column or a literal: without exclude_mode in the old table the expression
    // becomes COALESCE(1, 1). The run "0, 0, 0, 1, 1, 3, 0, ''" lines up with tmdb_radar through
    // save_on_db_extensions and repeats the defaults in kUploadPathColumns, so the two must change
    // together. `id` is not copied; rows are numbered anew in the old row order.
    const std::string copy =
        "INSERT OR IGNORE INTO upload_path (channel_name, channel_id, folder_path, streamable, insert_path, "
        "skip_extensions, include_extensions, exclude_mode, forward_ids, tmdb_radar, delete_after_upload, "
        "tmdb_sanitize_filename, fast_scan, bot_multi_upload, bot_parallel_limit, save_on_db_files, "
        "save_on_db_extensions, created_at, updated_at) SELECT "
        "COALESCE(" + old_or(tx, "channel_name", "''") + ", ''), "
        "COALESCE(" + old_or(tx, "channel_id", "0") + ", 0), "
        "COALESCE(" + old_or(tx, "folder_path", "''") + ", ''), "
        "COALESCE(" + old_or(tx, "streamable", "0") + ", 0), "
        "COALESCE(" + old_or(tx, "insert_path", "0") + ", 0), " +
        old_or(tx, "skip_extensions", "NULL") + ", " + old_or(tx, "include_extensions", "NULL") + ", "
        "COALESCE(" + old_or(tx, "exclude_mode", "1") + ", 1), "
        "COALESCE(" + old_or(tx, "forward_ids", "''") + ", ''), "
        "0, 0, 0, 1, 1, 3, 0, '', " + created + ", COALESCE(" + created + ", datetime('now')) "
        "FROM upload_path_old ORDER BY rowid";
    tx.exec(copy);
    tx.exec("DROP TABLE upload_path_old");
    // Index names are unique across the database and an index stays with its table through a
    // rename. Created before the drop, this one would be skipped if the old table already owned
    // the name, and would then vanish with that table.
    tx.exec("CREATE INDEX IF NOT EXISTS idx_upload_path_updated_at ON upload_path(updated_at DESC, id DESC)");
    backfill_updated_at(tx);
}

// The layout is read twice: first to decide whether a backup is needed, then again in the
// transaction that acts on it. A failed backup throws before the transaction starts, so the old
// table stays as it was.
void create_upload_path_table(const fs::path& db_path, sqlite::Database& db)
{
    const PathLayout layout = path_layout(db);
    if (layout == PathLayout::old) {
        // The rebuild drops a table: a copy of the database comes first, or nothing changes.
        const auto copy = backup_database_before_schema_upgrade(db_path, "upload-path-layout", &db);
        if (!copy.ok())
            throw sqlite::TransactionAbort(copy.error());
    }
    throw_if(sqlite::write_transaction(
        db,
        [&](sqlite::Database& tx) {
            // Another connection may have rebuilt the table since the first look. Rebuilding it a
            // second time would put the newer options, such as tmdb_radar and fast_scan, back to
            // their defaults.
            switch (path_layout(tx)) {
            case PathLayout::current_family:
                complete_current_family(tx);
                return;
            case PathLayout::old:
                rebuild_old_layout(tx);
                logger()->info("Tabella upload_path ricostruita nel formato corrente");
                return;
            case PathLayout::missing:
                tx.exec("CREATE TABLE IF NOT EXISTS upload_path (" + std::string(kUploadPathColumns) + ")");
                tx.exec("CREATE INDEX IF NOT EXISTS idx_upload_path_updated_at ON upload_path(updated_at DESC, "
                        "id DESC)");
                return;
            }
        },
        kOnce));
}

// The order matters: index tables, then their indexes and the `files` columns, then `upload`, then
// `upload_path`. Steps are not wrapped in one transaction, so a failure keeps what earlier steps
// committed, and the next attempt finds that work done and goes on from there.
Result<void> prepare(const fs::path& db_path)
{
    // folders and files belong to the index: when either is missing, the index creates its schema (a
    // file not there yet is left to it, so nothing opens it empty first).
    std::error_code ec;
    // A zero-byte file is a valid empty database to SQLite, so it is treated like one that does
    // not exist.
    const bool absent = !fs::exists(db_path, ec) || fs::file_size(db_path, ec) == 0;
    auto missing = absent ? Result<bool>(true) : sqlite::retry_while_busy<bool>(kStepRetry, [&]() -> Result<bool> {
        auto db = connect(db_path, kLockWaitSeconds);
        if (!db.ok())
            return db.error();
        try {
            return !sqlite::has_table(**db, "folders") || !sqlite::has_table(**db, "files");
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
    });
    if (!missing.ok())
        return missing.error();
    if (*missing)
        if (auto created = create_tables(db_path); !created.ok())
            return created.error();
    // Runs once here because the retry in ensure_upload_schema repeats prepare as a whole.
    if (auto step = on_connection(db_path,
                                  kOnce,
                                  [](sqlite::Database& db) {
                                      create_indexes_of_files_and_folders(db);
                                      throw_if(ensure_files_schema(db));
                                  });
        !step.ok())
        return step.error();
    if (auto step = on_connection(db_path, kStepRetry, create_upload_table); !step.ok())
        return step.error();
    // Last, because the back-fill queries `folders` and `files` through the indexes created above.
    return on_connection(db_path, kOnce, [&](sqlite::Database& db) { create_upload_path_table(db_path, db); });
}

// Text made up entirely of the given characters becomes empty; characters in the middle are kept.
std::string trim_chars(std::string_view text, std::string_view chars)
{
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(chars);
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

// Concurrent callers wait on the mutex while one prepares, then find the key and return, even when
// they asked about another database. The mutex is not recursive, so nothing reached from prepare
// may call this function or upload_schema_preparations.
Result<void> ensure_upload_schema(const fs::path& db_path, bool force)
{
    const fs::path key = key_of(db_path);
    std::lock_guard lock(g_ready_mutex);
    if (!force && g_ready.count(key))
        return ok_result();
    auto outcome = sqlite::retry_while_busy<void>(kPrepareRetry, [&] { return prepare(key); });
    // Counts a failed preparation too, and counts once however many retries it took. A failure
    // does not enter the key in g_ready, so the next call tries again.
    ++g_preparations;
    if (!outcome.ok())
        return outcome.error();
    g_ready.insert(key);
    return ok_result();
}

int upload_schema_preparations()
{
    std::lock_guard lock(g_ready_mutex);
    return g_preparations;
}

Result<std::vector<UploadPathRecord>> list_upload_path_records(const fs::path& db_path)
{
    if (auto ready = ensure_upload_schema(db_path); !ready.ok())
        return ready.error();
    auto db = connect(key_of(db_path), kListLockWaitSeconds);
    if (!db.ok())
        return db.error();
    try {
        (*db)->exec("PRAGMA query_only=ON");
        // Columns are read by position below, so a change to this list must be matched by the
        // getColumn indexes 0 to 17. The COALESCE defaults cover option columns that hold NULL,
        // and the sort order is the one idx_upload_path_updated_at provides.
        SQLite::Statement q(**db,
                            "SELECT id, folder_path, channel_name, channel_id, streamable, insert_path, "
                            "skip_extensions, include_extensions, exclude_mode, forward_ids, "
                            "COALESCE(tmdb_radar, 0), COALESCE(delete_after_upload, 0), "
                            "COALESCE(tmdb_sanitize_filename, 0), COALESCE(fast_scan, 1), "
                            "COALESCE(bot_multi_upload, 1), COALESCE(bot_parallel_limit, 3), "
                            "COALESCE(save_on_db_files, 0), COALESCE(save_on_db_extensions, '') "
                            "FROM upload_path ORDER BY updated_at DESC, id DESC");
        std::vector<UploadPathRecord> out;
        while (q.executeStep()) {
            UploadPathRecord r;
            r.id = q.getColumn(0).getInt64();
            r.folder_path = sqlite::column_text(q.getColumn(1));
            r.channel_name = sqlite::column_text(q.getColumn(2));
            r.channel_id = q.getColumn(3).getInt64();
            r.streamable = q.getColumn(4).getInt();
            r.insert_path = q.getColumn(5).getInt();
            // NULL is allowed in the two extension lists and in forward_ids, hence the optional
            // fields; insert_upload_path_record writes an absent value back as NULL.
            r.skip_extensions = sqlite::column_optional_text(q.getColumn(6));
            r.include_extensions = sqlite::column_optional_text(q.getColumn(7));
            r.exclude_mode = q.getColumn(8).getInt();
            r.forward_ids = sqlite::column_optional_text(q.getColumn(9));
            r.tmdb_radar = q.getColumn(10).getInt();
            r.delete_after_upload = q.getColumn(11).getInt();
            r.tmdb_sanitize_filename = q.getColumn(12).getInt();
            r.fast_scan = q.getColumn(13).getInt();
            r.bot_multi_upload = q.getColumn(14).getInt();
            r.bot_parallel_limit = q.getColumn(15).getInt();
            r.save_on_db_files = q.getColumn(16).getInt();
            r.save_on_db_extensions = sqlite::column_text(q.getColumn(17));
            out.push_back(std::move(r));
        }
        return out;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

// Inserts a record or updates the one with the same channel_id and folder_path, and returns its id
// in both cases. `r.id` is not used. On an update the stored channel_name, created_at and id stay
// as they are. No schema preparation happens here, so without an upload_path table the statement
// cannot be prepared and the call returns an Error.
Result<std::int64_t> insert_upload_path_record(const fs::path& db_path, const UploadPathRecord& r)
{
    return sqlite::retry_while_busy<std::int64_t>(kStepRetry, [&]() -> Result<std::int64_t> {
        auto db = connect(key_of(db_path), kLockWaitSeconds);
        if (!db.ok())
            return db.error();
        try {
            // RETURNING gives the id of the updated row as well, where SQLite's last insert rowid
            // would not change on the update path.
            SQLite::Statement q(
                **db,
                "INSERT INTO upload_path (channel_name, channel_id, folder_path, streamable, insert_path, "
                "skip_extensions, include_extensions, exclude_mode, forward_ids, tmdb_radar, "
                "delete_after_upload, tmdb_sanitize_filename, fast_scan, bot_multi_upload, bot_parallel_limit, "
                "save_on_db_files, save_on_db_extensions, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
                "ON CONFLICT(channel_id, folder_path) DO UPDATE SET streamable = excluded.streamable, "
                "insert_path = excluded.insert_path, skip_extensions = excluded.skip_extensions, "
                "include_extensions = excluded.include_extensions, exclude_mode = excluded.exclude_mode, "
                "forward_ids = excluded.forward_ids, tmdb_radar = excluded.tmdb_radar, "
                "delete_after_upload = excluded.delete_after_upload, "
                "tmdb_sanitize_filename = excluded.tmdb_sanitize_filename, fast_scan = excluded.fast_scan, "
                "bot_multi_upload = excluded.bot_multi_upload, bot_parallel_limit = excluded.bot_parallel_limit, "
                "save_on_db_files = excluded.save_on_db_files, "
                "save_on_db_extensions = excluded.save_on_db_extensions, updated_at = datetime('now') "
                "RETURNING id");
            const auto bind_optional = [&](int index, const std::optional<std::string>& value) {
                if (value)
                    q.bind(index, *value);
                else
                    q.bind(index);
            };
            q.bind(1, r.channel_name);
            q.bind(2, r.channel_id);
            q.bind(3, r.folder_path);
            q.bind(4, r.streamable);
            q.bind(5, r.insert_path);
            bind_optional(6, r.skip_extensions);
            bind_optional(7, r.include_extensions);
            q.bind(8, r.exclude_mode);
            bind_optional(9, r.forward_ids);
            q.bind(10, r.tmdb_radar);
            q.bind(11, r.delete_after_upload);
            q.bind(12, r.tmdb_sanitize_filename);
            q.bind(13, r.fast_scan);
            q.bind(14, r.bot_multi_upload);
            q.bind(15, r.bot_parallel_limit);
            q.bind(16, r.save_on_db_files);
            q.bind(17, r.save_on_db_extensions);
            if (!q.executeStep())
                return Error(ErrorCode::database, "upload_path: nessun id restituito");
            const std::int64_t id = q.getColumn(0).getInt64();
            // Steps the statement to its end. Outside an explicit transaction SQLite commits when
            // the statement completes, so a failure at that point surfaces here as an exception
            // instead of passing unnoticed after the id was read.
            while (q.executeStep()) {
            }
            return id;
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
    });
}

Result<bool> delete_upload_path_record(const fs::path& db_path, std::int64_t id)
{
    if (auto ready = ensure_upload_schema(db_path); !ready.ok())
        return ready.error();
    return sqlite::retry_while_busy<bool>(kStepRetry, [&]() -> Result<bool> {
        auto db = connect(key_of(db_path), kLockWaitSeconds);
        if (!db.ok())
            return db.error();
        try {
            SQLite::Statement q(**db, "DELETE FROM upload_path WHERE id = ?");
            q.bind(1, id);
            // False means that no row had this id; it is not an error.
            return q.exec() > 0;
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
    });
}

// Translates a local folder and a channel name into the `folders` paths under which its uploads
// may be filed. "/data/Films" with channel "Chan" gives "Chan/Films". The result may be empty, for
// example for an absolute folder without a channel name, and the back-fill then skips the row.
std::vector<std::string> upload_path_logical_prefixes(const std::string& folder_path, const std::string& channel_name)
{
    const std::string folder = trim_chars(fs::path(folder_path).lexically_normal().string(), " \t\r\n");
    const std::string channel = trim_chars(channel_name, " /\\");
    std::vector<std::string> components;
    // A rooted path yields a "/" component and a trailing slash an empty one; neither is a folder
    // name.
    for (const auto& part : fs::path(folder))
        if (const auto text = part.string(); !text.empty() && text != "/")
            components.push_back(text);

    std::string relative;
    bool storage_mount = false;
    const auto mnt = std::find(components.begin(), components.end(), "mnt");
    const auto local = std::find(components.begin(), components.end(), "local-storage");
    if (mnt != components.end() && local != components.end()) {
        storage_mount = true;
        // Skips "local-storage" and the one component after it:
        // "/mnt/local-storage/disk1/Films/2020" leaves "Films/2020". The step of 1 or 2 keeps the
        // iterator from passing the end when "local-storage" is the last component.
        for (auto it = local + (local + 1 == components.end() ? 1 : 2); it < components.end(); ++it)
            relative += (relative.empty() ? "" : "/") + *it;
    }

    std::vector<std::string> candidates;
    const bool absolute = fs::path(folder).is_absolute();
    if (storage_mount && !channel.empty()) {
        candidates.push_back(relative.empty() ? channel : channel + "/" + relative);
    } else if (!channel.empty()) {
        // Outside the storage mount the last folder name stands for the whole path, unless it
        // equals the channel, which would give "Chan/Chan".
        if (relative.empty() && !components.empty() && components.back() != channel)
            relative = components.back();
        std::error_code ec;
        // The bare channel name covers everything filed under that channel. An absolute folder
        // such as "/data/Chan" gets it only while the folder exists on disk; a relative one needs
        // no such check.
        if (!relative.empty())
            candidates.push_back(channel + "/" + relative);
        else if (!absolute || fs::exists(folder, ec))
            candidates.push_back(channel);
    }
    // A relative folder may already be a logical path, so it is also tried as written.
    if (!absolute && !folder.empty())
        candidates.push_back(trim_chars(folder, "/\\"));

    std::vector<std::string> out;
    // Cleans the candidates and drops repeats, keeping their order. The relative folder
    // "Chan/Films" with channel "Chan" produces "Chan/Films" twice and returns it once; the folder
    // "." produces "Chan/.", which becomes "Chan", and ".", which is dropped.
    for (auto candidate : candidates) {
        candidate = fs::path(candidate).lexically_normal().string();
        std::replace(candidate.begin(), candidate.end(), '\\', '/');
        candidate = trim_chars(candidate, "/");
        if (candidate.empty() || candidate == "." ||
            std::find(out.begin(), out.end(), candidate) != out.end())
            continue;
        out.push_back(std::move(candidate));
    }
    return out;
}

} // namespace qv::storage::index
