#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/sqlite/reader_cache.h"
#include "support/temp_data_root.h"

namespace qv::storage::sqlite {
namespace {

namespace fs = std::filesystem;

OpenOptions reader_options()
{
    OpenOptions options;
    options.create = false;
    options.read_only = true;
    return options;
}

/// A database whose one row says `word`.
void make_database(const fs::path& file, const std::string& word)
{
    auto db = open_or_throw(file);
    db->exec("CREATE TABLE t(word TEXT)");
    db->exec("INSERT INTO t VALUES('" + word + "')");
}

std::string word_in(Database& db)
{
    return db.execAndGet("SELECT word FROM t").getString();
}

TEST(ThreadReader, KeepsOneConnectionPerThreadAndFileAndSeesItsChanges)
{
    const qv::test::TempDataRoot root;
    const auto file = root.path() / "a.db";
    make_database(file, "first");

    auto one = thread_reader(file, reader_options());
    ASSERT_TRUE(one.ok()) << one.error().message;
    EXPECT_TRUE(one->opened_now);
    EXPECT_EQ(word_in(*one->db), "first");

    // Another connection writes; the kept one reads the change.
    open_or_throw(file)->exec("UPDATE t SET word = 'second'");
    auto two = thread_reader(file, reader_options());
    ASSERT_TRUE(two.ok());
    EXPECT_FALSE(two->opened_now);
    EXPECT_EQ(two->db.get(), one->db.get());
    EXPECT_EQ(word_in(*two->db), "second");

    // Other options and other threads get connections of their own.
    OpenOptions writable;
    writable.create = false;
    auto other_options = thread_reader(file, writable);
    ASSERT_TRUE(other_options.ok());
    EXPECT_NE(other_options->db.get(), one->db.get());
    auto elsewhere = std::async(std::launch::async, [&] {
        auto kept = thread_reader(file, reader_options());
        return kept.ok() && kept->opened_now && kept->db.get() != one->db.get();
    });
    EXPECT_TRUE(elsewhere.get());
}

TEST(ThreadReader, AReplacedOrRemovedFileIsOpenedAnew)
{
    const qv::test::TempDataRoot root;
    const auto file = root.path() / "a.db";
    make_database(file, "old");
    auto kept = thread_reader(file, reader_options());
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(word_in(*kept->db), "old");

    // Moved aside and replaced (a restore): the name now means the new file.
    const auto next = root.path() / "b.db";
    make_database(next, "new");
    fs::rename(file, root.path() / "a.db.aside");
    fs::rename(next, file);
    auto after = thread_reader(file, reader_options());
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->opened_now);
    EXPECT_EQ(word_in(*after->db), "new");
    EXPECT_EQ(word_in(*kept->db), "old"); // the caller's share still works on what it opened

    // Gone: no connection to a removed file is handed out.
    fs::remove(file);
    EXPECT_FALSE(thread_reader(file, reader_options()).ok());

    // Dropped: the next call opens afresh.
    make_database(file, "again");
    ASSERT_TRUE(thread_reader(file, reader_options()).ok());
    drop_thread_reader(file);
    auto fresh = thread_reader(file, reader_options());
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(fresh->opened_now);
    EXPECT_EQ(word_in(*fresh->db), "again");
}

TEST(ThreadReader, KeptStatementsFollowSchemaAndRowChangesOfOtherConnections)
{
    const qv::test::TempDataRoot root;
    const auto file = root.path() / "a.db";
    make_database(file, "first");
    const auto words = [&] {
        auto kept = thread_reader(file, reader_options());
        EXPECT_TRUE(kept.ok());
        std::vector<std::string> out;
        auto query = kept->kept->statement("SELECT word FROM t ORDER BY rowid");
        // Left after its first row: the use's end must still end the read, or later calls see old rows.
        if (query->executeStep())
            out.push_back(query->getColumn(0).getString());
        return out;
    };
    const auto columns = [&] {
        auto kept = thread_reader(file, reader_options());
        EXPECT_TRUE(kept.ok());
        const auto& names = kept->kept->columns("t");
        return std::vector<std::string>(names.begin(), names.end());
    };
    EXPECT_EQ(words(), std::vector<std::string>{"first"});
    EXPECT_EQ(columns(), std::vector<std::string>{"word"});

    auto writer = open_or_throw(file);
    writer->exec("DELETE FROM t");
    writer->exec("INSERT INTO t VALUES('second')");
    EXPECT_EQ(words(), std::vector<std::string>{"second"});

    // A column added or dropped by another connection is seen by the next call.
    writer->exec("ALTER TABLE t ADD COLUMN secret TEXT");
    EXPECT_EQ(columns(), (std::vector<std::string>{"secret", "word"}));
    writer->exec("ALTER TABLE t DROP COLUMN secret");
    EXPECT_EQ(columns(), std::vector<std::string>{"word"});
    EXPECT_EQ(words(), std::vector<std::string>{"second"}); // the kept statement, prepared again by SQLite
    EXPECT_TRUE(thread_reader(file, reader_options())->kept->columns("missing").empty());
}

TEST(ThreadReader, FileStateLastsUntilAnythingInTheFileMayHaveChanged)
{
    const qv::test::TempDataRoot root;
    const auto file = root.path() / "a.db";
    make_database(file, "first");
    OpenOptions writable;
    writable.create = false;
    auto kept = thread_reader(file, writable);
    ASSERT_TRUE(kept.ok());
    auto& statements = *kept->kept;
    // The value stands for what was read: it survives exactly as long as nothing may have moved.
    const auto survives = [&](const std::function<void()>& between) {
        statements.file_state<std::vector<std::string>>("words") = {word_in(*kept->db)};
        between();
        return !statements.file_state<std::vector<std::string>>("words").empty();
    };
    const auto other = open_or_throw(file);

    EXPECT_TRUE(survives([] {}));
    EXPECT_TRUE(survives([&] { (void)word_in(*other); }));    // a read elsewhere changes nothing
    EXPECT_TRUE(survives([&] { (void)word_in(*kept->db); })); // nor one here
    EXPECT_FALSE(survives([&] { other->exec("UPDATE t SET word = 'second'"); }));
    EXPECT_FALSE(survives([&] { kept->db->exec("UPDATE t SET word = 'third'"); }));
    EXPECT_FALSE(survives([&] { kept->db->exec("BEGIN; UPDATE t SET word = 'lost'; ROLLBACK"); }));
    EXPECT_FALSE(survives([&] { other->exec("CREATE TABLE u(x)"); }));
    EXPECT_TRUE(survives([] {}));
    // Another key is a value of its own.
    statements.file_state<int>("count") = 3;
    EXPECT_EQ(statements.file_state<int>("count"), 3);
    EXPECT_TRUE(statements.file_state<std::vector<std::string>>("other").empty());
}

TEST(ThreadReader, InsideAReadTransactionStateAndColumnsHoldUntilItEnds)
{
    const qv::test::TempDataRoot root;
    const auto file = root.path() / "a.db";
    make_database(file, "first");
    const auto other = open_or_throw(file);
    other->exec("PRAGMA journal_mode = WAL"); // so that others commit while the transaction reads
    auto kept = thread_reader(file, reader_options());
    ASSERT_TRUE(kept.ok());
    auto& statements = *kept->kept;
    const auto column_names = [&] {
        const auto& names = statements.columns("t");
        return std::vector<std::string>(names.begin(), names.end());
    };

    kept->db->exec("BEGIN");
    statements.begin_read();
    statements.file_state<std::string>("word") = word_in(*kept->db);
    EXPECT_EQ(column_names(), std::vector<std::string>{"word"});
    // Commits elsewhere meanwhile: the transaction still sees its own snapshot, and so does the state.
    other->exec("UPDATE t SET word = 'second'");
    other->exec("ALTER TABLE t ADD COLUMN extra TEXT");
    EXPECT_EQ(statements.file_state<std::string>("word"), "first");
    EXPECT_EQ(word_in(*kept->db), "first");
    EXPECT_EQ(column_names(), std::vector<std::string>{"word"});
    kept->db->exec("COMMIT");
    statements.end_read();

    // Once it ended, the changes are seen at the next look, inside a read or not.
    EXPECT_TRUE(statements.file_state<std::string>("word").empty());
    EXPECT_EQ(column_names(), (std::vector<std::string>{"extra", "word"}));
    statements.file_state<std::string>("word") = word_in(*kept->db);
    other->exec("UPDATE t SET word = 'third'");
    kept->db->exec("BEGIN");
    statements.begin_read();
    EXPECT_TRUE(statements.file_state<std::string>("word").empty());
    EXPECT_EQ(word_in(*kept->db), "third");
    kept->db->exec("COMMIT");
    statements.end_read();
}

TEST(ThreadReader, AStatementForAConnectionStartsEachUseWithoutOldBindings)
{
    const qv::test::TempDataRoot root;
    const auto file = root.path() / "a.db";
    make_database(file, "first");
    auto kept = thread_reader(file, reader_options());
    ASSERT_TRUE(kept.ok());
    const auto plain = open_or_throw(file);
    // The kept connection's statement is prepared once and reused; any other connection's is its own.
    for (Database* db : {kept->db.get(), plain.get()}) {
        SCOPED_TRACE(db == plain.get() ? "plain connection" : "kept connection");
        const auto is_null = [&](const char* value) {
            auto query = kept_statement(*db, "SELECT ?1 IS NULL, (SELECT word FROM t)");
            if (value != nullptr)
                query->bind(1, value);
            EXPECT_TRUE(query->executeStep());
            EXPECT_EQ(query->getColumn(1).getString(), "first");
            return query->getColumn(0).getInt() == 1;
        };
        EXPECT_FALSE(is_null("x"));
        EXPECT_TRUE(is_null(nullptr));
    }
}

TEST(StatementScope, AConnectionsStatementsArePreparedOnceWhileItsScopeLives)
{
    const qv::test::TempDataRoot root;
    const auto file = root.path() / "a.db";
    make_database(file, "first");
    auto db = open_or_throw(file);
    const auto other = open_or_throw(file);
    const std::string read = "SELECT word FROM t ORDER BY rowid";
    // The statements of a connection with that text being stepped now.
    const auto stepping = [&](Database& on) {
        std::vector<sqlite3_stmt*> out;
        for (auto* s = sqlite3_next_stmt(on.getHandle(), nullptr); s != nullptr;
             s = sqlite3_next_stmt(on.getHandle(), s))
            if (sqlite3_stmt_busy(s) != 0 && read == sqlite3_sql(s))
                out.push_back(s);
        return out;
    };
    // How many runs the statement of this use has started, this one included: 1 for a fresh one.
    const auto runs = [&](Database& on) {
        auto query = kept_statement(on, read);
        EXPECT_TRUE(query->executeStep()); // left mid-read: the use's end resets it
        const auto busy = stepping(on);
        EXPECT_EQ(busy.size(), 1U);
        return busy.empty() ? -1 : sqlite3_stmt_status(busy.front(), SQLITE_STMTSTATUS_RUN, 0);
    };
    EXPECT_EQ(runs(*db), 1);
    EXPECT_EQ(runs(*db), 1);
    {
        KeptStatements kept(*db);
        const StatementScope scope(*db, kept);
        EXPECT_EQ(runs(*db), 1);
        EXPECT_EQ(runs(*db), 2);
        EXPECT_EQ(runs(*db), 3);
        EXPECT_EQ(runs(*other), 1); // no scope for that connection
        EXPECT_EQ(runs(*other), 1);
        // A write through a kept statement, rolled back: the next use reads the row as it is.
        {
            SQLite::Transaction rollback(*db);
            auto update = kept_statement(*db, "UPDATE t SET word = ?");
            update->bind(1, std::string("changed"));
            EXPECT_EQ(update->exec(), 1);
        }
        EXPECT_EQ(word_in(*other), "first");
        // The same text asked for while its kept statement is being stepped: a statement of its own, and
        // the outer read goes on where it was.
        db->exec("INSERT INTO t VALUES('second')");
        auto outer = kept_statement(*db, read);
        ASSERT_TRUE(outer->executeStep());
        EXPECT_EQ(outer->getColumn(0).getString(), "first");
        {
            auto inner = kept_statement(*db, read);
            ASSERT_TRUE(inner->executeStep());
            EXPECT_EQ(stepping(*db).size(), 2U);
            EXPECT_EQ(inner->getColumn(0).getString(), "first");
        }
        ASSERT_TRUE(outer->executeStep());
        EXPECT_EQ(outer->getColumn(0).getString(), "second");
    }
    // The scope gone, each use prepares its own statement again.
    EXPECT_EQ(runs(*db), 1);
}

} // namespace
} // namespace qv::storage::sqlite
