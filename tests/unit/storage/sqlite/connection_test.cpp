/*
 * Tests opening, write transactions with retries, and the schema helpers against real database
 * files. Lock conflicts are produced by two connections to the same file, with waits of a few
 * milliseconds so that a busy lock is reported quickly. open and write_transaction report failure
 * through a result with an error code, whereas add_column_if_missing throws when it is given bad
 * names.
 */
#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"

namespace qv::storage::sqlite {
namespace {

using namespace std::chrono_literals;

// Short lock waits so a held lock turns into SQLITE_BUSY at once instead of after the policy's minute.
OpenOptions quick_options()
{
    OpenOptions options;
    options.wal = true;
    // 0.001 seconds is 1 ms, the shortest wait the busy policy gives.
    options.lock_wait_seconds = 0.001;
    return options;
}

// attempts counts the first try as well: a policy of 3 means three tries in total, not one try and
// three retries.
RetryPolicy quick_retry(int attempts)
{
    RetryPolicy retry;
    retry.attempts = attempts;
    retry.first_delay = 1ms;
    retry.max_delay = 2ms;
    return retry;
}

int count_rows(Database& db, const char* table)
{
    // SQL cannot bind a table name as a parameter, so it is joined into the text. Pass only fixed
    // names here.
    return db.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt();
}

class SqliteConnectionTest : public ::testing::Test
{
protected:
    // Each call opens the same test.db, so calling it twice yields two connections that compete
    // for one lock. On failure it records the error and returns null, because a fatal assertion
    // can't be used in a function that returns a value. Callers must therefore check the pointer
    // before using it.
    std::unique_ptr<Database> open_db(const OpenOptions& options = quick_options())
    {
        auto db = open(m_root / "test.db", options);
        EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
        return db.ok() ? std::move(db).value() : nullptr;
    }

    // As a fixture member it outlives the connections held in a test body, so they are closed
    // before the folder object is destroyed.
    test::TempDataRoot m_root;
};

TEST_F(SqliteConnectionTest, RequestedPragmasAreApplied)
{
    OpenOptions options = quick_options();
    options.foreign_keys = true;
    options.synchronous = "normal";
    auto db = open_db(options);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db->execAndGet("PRAGMA foreign_keys").getInt(), 1);
    // SQLite reports the synchronous mode as a number, and 1 is NORMAL.
    EXPECT_EQ(db->execAndGet("PRAGMA synchronous").getInt(), 1);
}

TEST_F(SqliteConnectionTest, OpenFailuresAreErrors)
{
    // The temporary stream is closed at the end of this statement, so all 4096 bytes are on disk
    // before open reads them. They lack the SQLite header, hence the corrupt code below.
    std::ofstream(m_root / "garbage.db") << std::string(4096, 'x');
    OpenOptions no_create;
    no_create.create = false;
    OpenOptions bad_sync;
    bad_sync.synchronous = "FULL; DROP TABLE files";

    struct Case
    {
        const char* name;
        std::filesystem::path file;
        OpenOptions options;
        ErrorCode code;
    };

    const Case cases[] = {
        {"missing without create", m_root / "absent.db", no_create, ErrorCode::not_found},
        {"missing folder", m_root / "no" / "such" / "dir.db", OpenOptions{}, ErrorCode::io},
        {"not a database", m_root / "garbage.db", quick_options(), ErrorCode::corrupt},
        {"bad synchronous mode", m_root / "sync.db", bad_sync, ErrorCode::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = open(c.file, c.options);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().code, c.code) << db.error().message;
    }
    // With create off, a failed open must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(m_root / "absent.db"));
}

TEST_F(SqliteConnectionTest, WriteTransactionRetriesWhileAnotherConnectionHoldsTheLock)
{
    auto db = open_db();
    auto holder = open_db();
    ASSERT_TRUE(db && holder);
    db->exec("CREATE TABLE t (v INTEGER)");
    // BEGIN IMMEDIATE takes the write lock at once, so the other connection is refused when it
    // starts its transaction, before its body runs.
    holder->exec("BEGIN IMMEDIATE");
    holder->exec("INSERT INTO t VALUES (1)");

    std::promise<void> first_busy;
    std::promise<void> released;
    // The two promises fix the order: the first attempt reports busy, this thread commits, and
    // only then does the callback return. The test thus needs no sleeps, and holder is never used
    // by two threads at once.
    std::thread releaser([&] {
        first_busy.get_future().wait();
        holder->exec("COMMIT");
        released.set_value();
    });

    int busy_attempts = 0;
    int body_runs = 0;
    RetryPolicy retry = quick_retry(5);
    retry.on_busy = [&](int attempt, const std::string& message) {
        ++busy_attempts;
        EXPECT_NE(message.find("locked"), std::string::npos) << message;
        // Attempts are numbered from 1. A promise can be set only once, so a later busy report
        // must not get in here.
        if (attempt == 1) {
            first_busy.set_value();
            released.get_future().wait(); // the next attempt finds the lock free
        }
    };
    auto result = write_transaction(
        *db,
        [&](Database& conn) {
            ++body_runs;
            conn.exec("INSERT INTO t VALUES (2)");
        },
        retry);
    releaser.join();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(busy_attempts, 1);
    // The failed attempt never reached the body, so it ran once although there were two attempts.
    EXPECT_EQ(body_runs, 1);
    // One row comes from the holder's commit and one from the retried transaction.
    EXPECT_EQ(count_rows(*db, "t"), 2);
}

TEST_F(SqliteConnectionTest, WriteTransactionReportsBusyAfterEveryAttempt)
{
    auto db = open_db();
    auto holder = open_db();
    ASSERT_TRUE(db && holder);
    db->exec("CREATE TABLE t (v INTEGER)");
    holder->exec("BEGIN IMMEDIATE");
    int busy_attempts = 0;
    RetryPolicy retry = quick_retry(3);
    retry.on_busy = [&](int, const std::string&) {
        ++busy_attempts;
    };
    bool body_ran = false;
    auto result = write_transaction(
        *db, [&](Database&) { body_ran = true; }, retry);
    holder->exec("ROLLBACK");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::busy);
    // The callback runs for the last attempt too, even though no retry follows it.
    EXPECT_EQ(busy_attempts, 3);
    EXPECT_FALSE(body_ran);
}

TEST_F(SqliteConnectionTest, WriteTransactionRollsBackAndRerunsTheWholeBody)
{
    auto db = open_db();
    ASSERT_TRUE(db);
    db->exec("CREATE TABLE t (v INTEGER)");
    int runs = 0;
    auto result = write_transaction(
        *db,
        [&](Database& conn) {
            ++runs;
            conn.exec("INSERT INTO t VALUES (1)");
            // Fails after the insert, as if the lock had been lost midway. The database work is
            // undone but runs keeps its value, so a body passed to write_transaction must tolerate
            // being run again, including its effects outside the database.
            if (runs == 1)
                throw SQLite::Exception("database is locked", SQLITE_BUSY);
        },
        quick_retry(3));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(count_rows(*db, "t"), 1); // the first run's row was rolled back
}

TEST_F(SqliteConnectionTest, WriteTransactionFailureRollsBackAndBecomesAnError)
{
    auto db = open_db();
    ASSERT_TRUE(db);
    // The constraint case relies on UNIQUE: its step inserts a second 7 after the body has already
    // inserted one.
    db->exec("CREATE TABLE t (v INTEGER UNIQUE)");

    struct Case
    {
        const char* name;
        std::function<void(Database&)> failing_step;
        const char* message_part;
    };

    const Case cases[] = {
        {"constraint", [](Database& conn) { conn.exec("INSERT INTO t VALUES (7)"); }, "UNIQUE"},
        {"plain exception", [](Database&) { throw std::runtime_error("parser gave up"); }, "parser gave up"},
        {"bad SQL", [](Database& conn) { conn.exec("INSERT INTO missing VALUES (1)"); }, "no such table"},
        {"a text that says locked is not a lock",
         [](Database&) { throw std::runtime_error("cannot read /media/busybox: database is locked"); },
         "busybox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        // No retry policy is passed, so the default one applies. A run count of 1 shows that
        // errors other than busy are not retried.
        auto result = write_transaction(*db, [&](Database& conn) {
            ++runs;
            // This insert succeeds in every case, so the zero row count below proves a rollback
            // and not merely that nothing was written.
            conn.exec("INSERT INTO t VALUES (7)");
            c.failing_step(conn);
        });
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, ErrorCode::database);
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(count_rows(*db, "t"), 0);
        // sqlite3_get_autocommit returns 0 while a transaction is open. One left open would make
        // the next case fail at its start.
        EXPECT_NE(sqlite3_get_autocommit(db->getHandle()), 0); // no transaction left open
    }
}

TEST_F(SqliteConnectionTest, AddColumnIfMissingIsIdempotent)
{
    auto db = open_db();
    ASSERT_TRUE(db);
    db->exec("CREATE TABLE files (message_id TEXT)");
    EXPECT_TRUE(has_table(*db, "files"));
    EXPECT_FALSE(has_table(*db, "folders"));
    EXPECT_FALSE(has_column(*db, "files", "sha256"));
    // The return value tells whether the column was added now: true here, false once it exists.
    EXPECT_TRUE(add_column_if_missing(*db, "files", "sha256", "TEXT DEFAULT ''"));
    EXPECT_FALSE(add_column_if_missing(*db, "files", "sha256", "TEXT DEFAULT ''"));
    EXPECT_FALSE(add_column_if_missing(*db, "files", "SHA256", "TEXT")); // SQLite names ignore case
    EXPECT_TRUE(has_column(*db, "files", "sha256"));
    db->exec("INSERT INTO files (message_id) VALUES ('1')");
    // The insert named only message_id, so this reads the default from the declaration.
    EXPECT_EQ(db->execAndGet("SELECT sha256 FROM files").getString(), "");
    // An unknown table counts as lacking the column and is not an error.
    EXPECT_FALSE(has_column(*db, "no_such_table", "sha256"));
}

TEST_F(SqliteConnectionTest, AddColumnRejectsNonIdentifiers)
{
    auto db = open_db();
    ASSERT_TRUE(db);
    db->exec("CREATE TABLE files (message_id TEXT)");

    struct Case
    {
        const char* table;
        const char* column;
        const char* declaration;
    };

    // Each row spoils one argument and keeps the other two valid, so a missing check on the table,
    // the column or the declaration would show up by itself.
    const Case cases[] = {
        {"files", "", "TEXT"},
        {"files", "1st", "TEXT"},
        {"files", "a b", "TEXT"},
        {"files", "x\"; DROP TABLE files; --", "TEXT"},
        {"files; DROP TABLE files", "x", "TEXT"},
        {"files", "x", "TEXT; DROP TABLE files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " / " + c.column + " / " + c.declaration);
        EXPECT_THROW(add_column_if_missing(*db, c.table, c.column, c.declaration), std::invalid_argument);
    }
    EXPECT_TRUE(has_table(*db, "files"));
    // Only message_id remains, so no case altered the table before throwing.
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM pragma_table_info('files')").getInt(), 1);
}

TEST(SqliteBusyDetectionTest, ByCodeNeverByText)
{
    EXPECT_TRUE(is_busy_error(SQLite::Exception("whatever", SQLITE_BUSY)));
    // SQLITE_LOCKED is a conflict within one connection or a shared cache, SQLITE_BUSY one with
    // another connection; both count as busy.
    EXPECT_TRUE(is_busy_error(SQLite::Exception("whatever", SQLITE_LOCKED)));
    // A TransactionAbort is judged by the code of the Error it carries.
    EXPECT_TRUE(is_busy_error(TransactionAbort(Error(ErrorCode::busy, "held"))));
    EXPECT_FALSE(is_busy_error(std::runtime_error("Database is LOCKED")));
    // The path contains both busy and locked, but the code says the file could not be opened, so a
    // retry would be pointless.
    EXPECT_FALSE(is_busy_error(SQLite::Exception("cannot open /media/busybox/locked.db", SQLITE_CANTOPEN)));
    EXPECT_FALSE(is_busy_error(SQLite::Exception("constraint failed", SQLITE_CONSTRAINT)));
}

} // namespace
} // namespace qv::storage::sqlite
