/*
 * Stores the plan and progress of bulk renames in the media database, as one row per run and one
 * row per planned item, tied together by index path and fingerprint. Each public function opens
 * its own connection through open_journal, which brings the tables up to date first, so no call
 * relies on an earlier one for the schema. begin_bulk_rename_run writes a plan in one transaction,
 * record_bulk_rename_progress then moves its counters, and the two query functions read the result
 * back. Exceptions from their queries are turned into error results.
 */
#include "storage/media/bulk_rename_journal.h"

#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::media {

namespace {

// Finished runs stay (the same rename run again then changes nothing) up to this many per index.
constexpr int kFinishedRunsKept = 50;

// Both tables are clustered on their primary key (WITHOUT ROWID), so the items of one run lie
// together in position order. No foreign key links them: deleting a run has to delete its items
// explicitly.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS bulk_rename_journal_runs (index_path TEXT NOT NULL, fingerprint TEXT NOT "
    "NULL,"
    " total INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0, finished INTEGER NOT NULL DEFAULT 0,"
    " updated_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (index_path, fingerprint)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bulk_rename_journal_items (index_path TEXT NOT NULL, fingerprint TEXT NOT "
    "NULL,"
    " position INTEGER NOT NULL, unit_key TEXT NOT NULL, from_name TEXT NOT NULL, to_name TEXT NOT NULL,"
    " PRIMARY KEY (index_path, fingerprint, position)) WITHOUT ROWID";

// The journal of an older build kept one run per index: it moves over once.
constexpr const char* kFromOneRunPerIndex =
    "INSERT OR IGNORE INTO bulk_rename_journal_runs (index_path, fingerprint, total, done, finished, "
    "updated_at)"
    " SELECT index_path, fingerprint, total, done, finished, updated_at FROM bulk_rename_runs;"
    "INSERT OR IGNORE INTO bulk_rename_journal_items"
    " (index_path, fingerprint, position, unit_key, from_name, to_name)"
    " SELECT i.index_path, r.fingerprint, i.position, i.unit_key, i.from_name, i.to_name"
    " FROM bulk_rename_run_items i JOIN bulk_rename_runs r ON r.index_path = i.index_path;"
    "DROP TABLE bulk_rename_run_items;"
    "DROP TABLE bulk_rename_runs";

// Added later to the runs' table; a journal made before has them empty.
constexpr const char* kOfferColumns[] = {"folder_id", "resume"};

// SQLite has no "ADD COLUMN IF NOT EXISTS", so the present names are read first (column 1 of
// table_info is the name) and only missing ones are added. A NOT NULL column can be added only
// with a non-null default; here it is the empty string, which existing rows then show.
void add_offer_columns(sqlite::Database& db)
{
    std::set<std::string> have;
    SQLite::Statement columns(db, "PRAGMA table_info(bulk_rename_journal_runs)");
    while (columns.executeStep())
        have.insert(columns.getColumn(1).getString());
    for (const char* column : kOfferColumns)
        if (!have.contains(column))
            db.exec(std::string("ALTER TABLE bulk_rename_journal_runs ADD COLUMN ") + column +
                    " TEXT NOT NULL DEFAULT ''");
}

// The order matters: the directory comes before the connection, because SQLite can create a
// missing file but not its folder, and the tables come before the columns, because ALTER TABLE
// fails on a missing table. The move from the older tables is last, since it copies into the new
// ones.
Result<std::unique_ptr<sqlite::Database>> open_journal(const MediaDb& media)
{
    if (media.file().has_parent_path())
        QV_TRY_VOID(ensure_directory(media.file().parent_path(), kPrivateDirMode));
    QV_TRY(auto db, media.connect_media_db());
    try {
        db->exec(kSchema);
        add_offer_columns(*db);
        SQLite::Statement older(*db,
                                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"
                                " AND name IN ('bulk_rename_runs', 'bulk_rename_run_items')");
        // The move needs both older tables, hence the count of 2. It ends by dropping them, so
        // later opens count 0 and skip it.
        if (older.executeStep() && older.getColumn(0).getInt() == 2) {
            // The SELECT still stands on its row here. Without the reset, its open read would make
            // the DROP TABLE statements fail as locked.
            older.reset();
            // Copy and drop share one transaction, so a failure halfway leaves the older tables
            // whole for the next open to move.
            QV_TRY_VOID(sqlite::write_transaction(
                *db, [](sqlite::Database& conn) { conn.exec(kFromOneRunPerIndex); }));
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return db;
}

// Whole seconds, so two runs can carry the same time; queries that sort by updated_at add the
// fingerprint to keep their order stable.
std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
        .count();
}

// Opens no transaction itself: it must run inside the caller's, so that a run and its items
// disappear together. Deleting a run that does not exist changes nothing.
void drop_run(sqlite::Database& conn, const std::string& path, const std::string& fingerprint)
{
    for (const char* table : {"bulk_rename_journal_items", "bulk_rename_journal_runs"}) {
        SQLite::Statement drop(
            conn, std::string("DELETE FROM ") + table + " WHERE index_path = ? AND fingerprint = ?");
        drop.bind(1, path);
        drop.bind(2, fingerprint);
        drop.exec();
    }
}

} // namespace

Result<std::optional<BulkRenameRun>>
last_bulk_rename_run(const MediaDb& media, std::string_view index_path, std::string_view fingerprint)
{
    QV_TRY(auto db, open_journal(media));
    try {
        SQLite::Statement run(*db,
                              "SELECT total, done, finished, folder_id, resume FROM bulk_rename_journal_runs"
                              " WHERE index_path = ? AND fingerprint = ?");
        run.bind(1, std::string(index_path));
        run.bind(2, std::string(fingerprint));
        // An unknown run is a successful, empty result, which callers can tell apart from a
        // database error.
        if (!run.executeStep())
            return std::optional<BulkRenameRun>{};
        BulkRenameRun out;
        out.fingerprint = std::string(fingerprint);
        out.total = run.getColumn(0).getInt64();
        out.done = run.getColumn(1).getInt64();
        out.finished = run.getColumn(2).getInt64() != 0;
        out.folder_id = run.getColumn(3).getString();
        out.resume = run.getColumn(4).getString();
        SQLite::Statement items(*db,
                                "SELECT unit_key, from_name, to_name FROM bulk_rename_journal_items"
                                " WHERE index_path = ? AND fingerprint = ? ORDER BY position");
        items.bind(1, std::string(index_path));
        items.bind(2, std::string(fingerprint));
        while (items.executeStep())
            out.items.push_back(BulkRenameJournalItem{items.getColumn(0).getString(),
                                                      items.getColumn(1).getString(),
                                                      items.getColumn(2).getString()});
        return std::optional<BulkRenameRun>{std::move(out)};
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<std::vector<BulkRenameRun>> unfinished_bulk_rename_runs(const MediaDb& media,
                                                               std::string_view index_path)
{
    QV_TRY(auto db, open_journal(media));
    try {
        // updated_at changes with every progress report, so the order is by last activity, not by
        // when a run began.
        SQLite::Statement runs(
            *db,
            "SELECT fingerprint, total, done, folder_id, resume FROM bulk_rename_journal_runs"
            " WHERE index_path = ? AND finished = 0 ORDER BY updated_at, fingerprint");
        runs.bind(1, std::string(index_path));
        std::vector<BulkRenameRun> out;
        while (runs.executeStep()) {
            BulkRenameRun run;
            run.fingerprint = runs.getColumn(0).getString();
            run.total = runs.getColumn(1).getInt64();
            run.done = runs.getColumn(2).getInt64();
            run.folder_id = runs.getColumn(3).getString();
            run.resume = runs.getColumn(4).getString();
            out.push_back(std::move(run));
        }
        return out;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> begin_bulk_rename_run(const MediaDb& media,
                                   std::string_view index_path,
                                   std::string_view fingerprint,
                                   const std::vector<BulkRenameJournalItem>& items,
                                   std::string_view folder_id,
                                   std::string_view resume)
{
    QV_TRY(auto db, open_journal(media));
    const std::string path(index_path);
    const std::string key(fingerprint);
    // Replacing, trimming and inserting form one transaction. If any step fails, the earlier
    // journal of this fingerprint and the finished runs are all still there.
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        // Must precede the inserts: the primary key would reject a second run with this
        // fingerprint, and a shorter new plan would otherwise keep the tail of the longer old one.
        drop_run(conn, path, key);
        // Skips the 49 most recently updated finished runs and lists the rest; SQLite needs a
        // LIMIT before OFFSET, and -1 means no limit. With 52 finished runs, 3 are dropped and 49
        // stay, leaving room for this run as the fiftieth once it finishes. Unfinished runs are
        // not counted or removed.
        SQLite::Statement old(conn,
                              "SELECT fingerprint FROM bulk_rename_journal_runs WHERE index_path = ?"
                              " AND finished = 1 ORDER BY updated_at DESC, fingerprint LIMIT -1 OFFSET ?");
        old.bind(1, path);
        old.bind(2, kFinishedRunsKept - 1);
        // The fingerprints are collected before anything is deleted, so the deletes do not change
        // the table while the SELECT is still walking through it.
        std::vector<std::string> stale;
        while (old.executeStep())
            stale.push_back(old.getColumn(0).getString());
        for (const auto& fingerprint_of_old : stale)
            drop_run(conn, path, fingerprint_of_old);
        SQLite::Statement run(conn,
                              "INSERT INTO bulk_rename_journal_runs (index_path, fingerprint, total, done,"
                              " finished, updated_at, folder_id, resume) VALUES (?, ?, ?, 0, 0, ?, ?, ?)");
        run.bind(1, path);
        run.bind(2, key);
        run.bind(3, static_cast<std::int64_t>(items.size()));
        run.bind(4, unix_now());
        run.bind(5, std::string(folder_id));
        run.bind(6, std::string(resume));
        run.exec();
        SQLite::Statement item(
            conn,
            "INSERT INTO bulk_rename_journal_items (index_path, fingerprint, position, unit_key,"
            " from_name, to_name) VALUES (?, ?, ?, ?, ?, ?)");
        for (std::size_t i = 0; i < items.size(); ++i) {
            // A statement that has been stepped refuses new bindings until it is reset. On the
            // first pass the reset has no effect.
            item.reset();
            item.bind(1, path);
            item.bind(2, key);
            // Positions count from 0 in the order of `items`, which is the order
            // last_bulk_rename_run returns them in.
            item.bind(3, static_cast<std::int64_t>(i));
            item.bind(4, items[i].key);
            item.bind(5, items[i].from);
            item.bind(6, items[i].to);
            item.exec();
        }
    });
}

Result<void> record_bulk_rename_progress(const MediaDb& media,
                                         std::string_view index_path,
                                         std::string_view fingerprint,
                                         std::int64_t done,
                                         bool finished)
{
    QV_TRY(auto db, open_journal(media));
    const std::string path(index_path);
    const std::string key(fingerprint);
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        // MAX keeps `done` from moving backwards: with 40 stored, a report of 25 leaves 40.
        // `finished` has no such guard and takes the value passed, so a later false makes the run
        // unfinished again. The run must have been begun before; with no matching row the update
        // changes nothing and still succeeds.
        SQLite::Statement update(
            conn,
            "UPDATE bulk_rename_journal_runs SET done = MAX(done, ?), finished = ?, updated_at = ?"
            " WHERE index_path = ? AND fingerprint = ?");
        update.bind(1, done);
        update.bind(2, finished ? 1 : 0);
        update.bind(3, unix_now());
        update.bind(4, path);
        update.bind(5, key);
        update.exec();
    });
}

} // namespace qv::storage::media
