/*
 * Checks that create_tables brings the file at the runtime path to the current schema, whether it
 * is new, older or swapped in under the same name. The upgrade tests share a pattern: build an old
 * file, close it, write the marker, call bootstrap(), then read the result through connect().
 * Finished schema work is remembered in the process, so a second real pass over an unchanged file
 * needs reset() first. The last test leaves the bot database alone and runs the column expressions
 * made for an old index file.
 */
#include <algorithm>
#include <sstream>

#include "bot_db_fixture.h"
#include "storage/index/bot_index_reads.h"
#include "storage/index/table_columns.h"
#include "support/log_capture.h"

namespace qv::storage::bot {
namespace {

using test_support::BotDbTest;
namespace fs = std::filesystem;

// The expected schema, one entry per non-empty line of the data file, in file order. Tests compare
// it with schema_lines as a whole or use its size as the number of schema objects.
std::vector<std::string> golden_lines()
{
    std::istringstream in(qv::test::read_text_file(qv::test::test_data_path("bot/bot_manager.schema.sql")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Keeps the info messages that start with the prefix (rfind from position 0 matches only there),
// in the order they were logged, so a test can check the sequence as well as the set.
std::vector<std::string> added_column_lines(const qv::test::LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& line : log.messages_at("info"))
        if (line.rfind("Aggiunta colonna", 0) == 0)
            out.push_back(line);
    return out;
}

class BotDbSchema : public BotDbTest
{
protected:
    std::unique_ptr<sqlite::Database> connect()
    {
        auto db = connect_bot_db();
        EXPECT_TRUE(db.ok());
        return std::move(db).value();
    }

    // A failed ASSERT here returns from this helper only: the test is marked as failed but its
    // next lines still run.
    void bootstrap()
    {
        const auto done = create_tables();
        ASSERT_TRUE(done.ok()) << done.error().message;
    }
};

TEST_F(BotDbSchema, NewFileGetsTheWholeSchemaInWalMode)
{
    bootstrap();
    auto db = connect();
    EXPECT_EQ(schema_lines(*db), golden_lines());
    EXPECT_EQ(table_count(*db), 33);
    EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
    // Even a file that had nothing to migrate carries the record of this migration, exactly once.
    EXPECT_EQ(count(*db,
                    "SELECT count(*) FROM bot_schema_migrations WHERE name = "
                    "'personal-library-ref-integrity-v2'"),
              1);
}

TEST_F(BotDbSchema, SecondBootstrapOfTheSameFileOpensNoConnection)
{
    bootstrap();
    // Read after the first bootstrap, which may open connections; the two that follow must leave
    // the count where it is.
    const auto opened = testing::bot_db_connections_opened();
    bootstrap();
    bootstrap();
    EXPECT_EQ(testing::bot_db_connections_opened(), opened);
    reset(); // a new process bootstraps once
    bootstrap();
    // Only growth is checked, so the test does not depend on how many connections one bootstrap
    // uses.
    EXPECT_GT(testing::bot_db_connections_opened(), opened);
}

// No reset() here: the path is the same and the process still remembers the first bootstrap, so
// the second must notice by itself that the file is another one.
TEST_F(BotDbSchema, FileReplacedUnderTheSamePathIsBootstrappedAgain)
{
    bootstrap();
    // Built beside the database, so the rename stays within one folder and swaps the file in a
    // single step.
    const fs::path fresh = runtime().string() + ".new";
    make_tagged(fresh, "restored");
    fs::rename(fresh, runtime());
    // SQLite finds the log and its shared memory by name, so those of the replaced file would
    // otherwise be taken for the restored one's.
    fs::remove(runtime().string() + "-wal");
    fs::remove(runtime().string() + "-shm");
    bootstrap();
    auto db = connect();
    // 33 tables of the schema plus t, which make_tagged created.
    EXPECT_EQ(table_count(*db), 34); // the restored file's own table, and every table of the schema
    EXPECT_EQ(tags(runtime()), "restored");
}

TEST_F(BotDbSchema, OlderFileGetsItsColumnsWithOneLinePerAddedColumn)
{
    make_from_script(runtime(), "pre_roles.sql");
    // A runtime file with its marker counts as already settled, so the path choice keeps this file
    // as it is.
    qv::test::write_text_file(marker(), "{}");
    const qv::test::LogCapture log("bot.database");
    bootstrap();
    const std::vector<std::string> expected{
        "Aggiunta colonna 'alias' in folders",
        "Aggiunta colonna 'media_type' in folders",
        "Aggiunta colonna 'bot_parent_id' in folders",
        "Aggiunta colonna 'bot_node_type' in folders",
        "Aggiunta colonna 'bot_sort_order' in folders",
        "Aggiunta colonna 'joined_at' in users",
        "Aggiunta colonna 'role' in users",
        "Aggiunta colonna 'premium_expires_at' in users",
        "Aggiunta colonna 'premium_lifetime' in users",
        "Aggiunta colonna 'premium_notice_7_sent_at' in users",
        "Aggiunta colonna 'premium_notice_2_sent_at' in users",
        "Aggiunta colonna 'premium_notice_1_sent_at' in users",
        "Aggiunta colonna 'premium_expired_notified_at' in users",
        "Aggiunta colonna 'show_recent_on_start' in users",
        "Aggiunta colonna 'admin_name' in log_user",
        "Aggiunta colonna 'user_name' in log_user",
        "Aggiunta colonna 'user_nick' in log_interactive",
        "Aggiunta colonna 'user_name' in log_interactive",
    };
    // The whole list is compared, so a missing line, an extra one or a changed order fails. The
    // tables come in the order folders, users, log_user, log_interactive.
    EXPECT_EQ(added_column_lines(log), expected);
    auto db = connect();
    // Rows that were there before the upgrade must hold real values in these columns: a NULL would
    // fail each equality and lower the count below 2.
    EXPECT_EQ(count(*db,
                    "SELECT count(*) FROM users WHERE role = 1 AND premium_lifetime = 0 AND "
                    "show_recent_on_start = 1"),
              2);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM folders WHERE bot_node_type = 'monitored'"), 2);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM bot_telegraph_catalogs WHERE generation_attempts = 0"), 1);
    EXPECT_EQ(
        count(*db, "SELECT count(*) FROM bot_payment_products WHERE original_stars = 0 AND offer_label = ''"),
        1);
    EXPECT_TRUE(sqlite::has_column(*db, "bot_download_file_stats", "media_key"));
    // The old ticket keeps a NULL bot_key but gets an unread count of 1.
    EXPECT_EQ(
        count(*db, "SELECT count(*) FROM help_tickets WHERE bot_key IS NULL AND unread_admin_count = 1"), 1);
    // The file now holds what a new one holds, whatever order its columns came in.
    std::vector<std::string> names;
    // Names beginning with sqlite are left out, as SQLite makes those objects itself, for
    // AUTOINCREMENT and for UNIQUE columns.
    SQLite::Statement objects(*db,
                              "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite%' "
                              "ORDER BY 1");
    while (objects.executeStep())
        names.push_back(objects.getColumn(0).getString());
    // Only the number of objects is compared, since a column added by ALTER TABLE stands at the
    // end of the stored CREATE text and the lines would differ.
    EXPECT_EQ(names.size(), golden_lines().size());

    const qv::test::LogCapture again("bot.database");
    // Without this the bootstrap would be skipped as already done, and the empty log would prove
    // nothing about a second pass over an upgraded file.
    reset();
    bootstrap();
    EXPECT_TRUE(added_column_lines(again).empty());
}

TEST_F(BotDbSchema, PaymentsPaidBeforeTheReceiptStampCountAsSent)
{
    {
        // The table has no receipt_sent_at column. The block closes this connection before the
        // bootstrap opens the file.
        auto old = open_db(runtime());
        old->exec(
            "CREATE TABLE bot_payments (id INTEGER PRIMARY KEY AUTOINCREMENT, payload TEXT NOT NULL UNIQUE, "
            "user_id INTEGER NOT NULL, product_code TEXT NOT NULL, stars INTEGER NOT NULL DEFAULT 0, status "
            "TEXT NOT NULL DEFAULT 'pending', invoice_message_id INTEGER, telegram_payment_charge_id TEXT "
            "UNIQUE, provider_payment_charge_id TEXT, created_at TEXT NOT NULL, paid_at TEXT, raw_json "
            "TEXT)");
        old->exec(
            "INSERT INTO bot_payments (payload, user_id, product_code, stars, status, created_at, paid_at) "
            "VALUES ('old-paid', 1, 'premium_1m', 50, 'paid', '2026-01-01T00:00:00', "
            "'2026-01-02T00:00:00'), ('old-open', 1, 'premium_1m', 50, 'pending', '2026-01-03T00:00:00', "
            "NULL)");
    }
    qv::test::write_text_file(marker(), "{}");
    bootstrap();
    auto db = connect();
    // An old receipt is never sent again; a payment still open owes its receipt once it is paid.
    EXPECT_EQ(count(*db,
                    "SELECT count(*) FROM bot_payments WHERE payload = 'old-paid' AND receipt_sent_at = "
                    "'2026-01-02T00:00:00'"),
              1);
    EXPECT_EQ(
        count(*db,
              "SELECT count(*) FROM bot_payments WHERE payload = 'old-open' AND receipt_sent_at IS NULL"),
        1);
}

TEST_F(BotDbSchema, NodeTypesAndLoginFlowUsers)
{
    {
        auto db = open_db(runtime());
        // One row for each case: an unknown type 'x' and a NULL both become 'monitored', while
        // 'virtual' and 'monitored' are kept.
        db->exec("CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT NOT NULL, bot_node_type TEXT)");
        db->exec("INSERT INTO folders VALUES ('a', 'A', 'x'), ('b', 'B', NULL), ('c', 'C', 'virtual'), "
                 "('d', 'D', 'monitored')");
        // This table already has joined_at and role but none of the premium columns, so the
        // upgrade has to decide column by column, not once for the table.
        db->exec(
            "CREATE TABLE users (telegram_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, username "
            "TEXT, request_text TEXT, status INTEGER NOT NULL DEFAULT 0, banned INTEGER NOT NULL DEFAULT 0, "
            "request_date TEXT NOT NULL, joined_at TEXT, role INTEGER NOT NULL DEFAULT 1)");
    }
    qv::test::write_text_file(marker(), "{}");
    const qv::test::LogCapture log("bot.database");
    bootstrap();
    auto db = connect();
    SQLite::Statement types(*db, "SELECT id, bot_node_type FROM folders ORDER BY id");
    std::string seen;
    // A NULL type would read as empty text and show up as "b=" in the joined string.
    while (types.executeStep())
        seen += types.getColumn(0).getString() + "=" + types.getColumn(1).getString() + " ";
    EXPECT_EQ(seen, "a=monitored b=monitored c=virtual d=monitored ");
    const auto added = added_column_lines(log);
    for (const auto& line : added) {
        EXPECT_EQ(line.find("'joined_at' in users"), std::string::npos);
        EXPECT_EQ(line.find("'role' in users"), std::string::npos);
    }
    // Also proves that the loop above did not pass merely because nothing was logged.
    EXPECT_NE(std::find(added.begin(), added.end(), "Aggiunta colonna 'premium_lifetime' in users"),
              added.end());
}

TEST_F(BotDbSchema, TicketActivityIsFilledFromTheLatestMessage)
{
    // The ticket's owner is user 7, and any other sender counts as an admin. The last four fields
    // are what the upgrade must fill in. For example, an open ticket whose latest message is from
    // 99 gives "admin" and 0 unread; with 7 as the latest sender it gives "user" and 1, or 0 once
    // the ticket is closed.
    struct Case
    {
        const char* name;
        bool messages_table;
        const char* status;
        std::vector<std::pair<long long, std::string>> messages; // (sender, timestamp)
        std::string at;
        long long sender;
        std::string role;
        int unread;
    };

    // With no messages, or no table for them, the ticket itself counts as the latest message: its
    // created_at, its owner, and 1 unread while open. A message with an empty time still gives the
    // sender and role, but the time falls back to created_at.
    const std::vector<Case> cases{
        {"open, no messages", true, "open", {}, "2024-01-01T10:00:00", 7, "user", 1},
        {"open, latest from an admin",
         true,
         "open",
         {{7, "2024-01-02T10:00:00"}, {99, "2024-01-03T10:00:00"}},
         "2024-01-03T10:00:00",
         99,
         "admin",
         0},
        {"open, latest from the owner",
         true,
         "open",
         {{99, "2024-01-02T10:00:00"}, {7, "2024-01-04T10:00:00"}},
         "2024-01-04T10:00:00",
         7,
         "user",
         1},
        {"closed, latest from the owner",
         true,
         "closed",
         {{7, "2024-01-02T10:00:00"}},
         "2024-01-02T10:00:00",
         7,
         "user",
         0},
        {"message without a time", true, "open", {{99, ""}}, "2024-01-01T10:00:00", 99, "admin", 0},
        {"no messages table", false, "open", {}, "2024-01-01T10:00:00", 7, "user", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Takes the previous case's database, marker and any log files with it, so each case
        // starts from an empty folder; open_db creates it again.
        fs::remove_all(runtime().parent_path());
        {
            auto db = open_db(runtime());
            // The old table lacks the three last_message columns and unread_admin_count, so all
            // the values read at the end come from the upgrade.
            db->exec(
                "CREATE TABLE help_tickets (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, "
                "text TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open', created_at TEXT NOT NULL, bot_key "
                "TEXT, closed_at TEXT)");
            SQLite::Statement ticket(
                *db,
                "INSERT INTO help_tickets (user_id, text, status, created_at) VALUES (7, "
                "'help', ?, '2024-01-01T10:00:00')");
            ticket.bind(1, c.status);
            ticket.exec();
            if (c.messages_table) {
                db->exec(
                    "CREATE TABLE help_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, ticket_id INTEGER, "
                    "sender_id INTEGER, text TEXT, timestamp TEXT)");
                for (const auto& [sender, stamp] : c.messages) {
                    // The ticket is the first row of a new file, so its id is 1.
                    SQLite::Statement message(*db,
                                              "INSERT INTO help_messages (ticket_id, sender_id, text, "
                                              "timestamp) VALUES (1, ?, 'm', ?)");
                    message.bind(1, static_cast<std::int64_t>(sender));
                    message.bind(2, stamp);
                    message.exec();
                }
            }
        }
        qv::test::write_text_file(marker(), "{}");
        bootstrap();
        auto db = connect();
        SQLite::Statement row(*db,
                              "SELECT last_message_at, last_message_sender_id, last_message_sender_role, "
                              "unread_admin_count FROM help_tickets WHERE id = 1");
        ASSERT_TRUE(row.executeStep());
        EXPECT_EQ(row.getColumn(0).getString(), c.at);
        EXPECT_EQ(row.getColumn(1).getInt64(), c.sender);
        EXPECT_EQ(row.getColumn(2).getString(), c.role);
        EXPECT_EQ(row.getColumn(3).getInt(), c.unread);
    }
}

// An index from before the ext and caption columns must still be readable by one query:
// main_files_exprs gives an SQL expression for each column, with a constant in place of a missing
// one.
TEST_F(BotDbSchema, MainFilesExpressionsStandInForMissingColumns)
{
    auto index = open_db(data_root() / "old_index.db");
    index->exec("CREATE TABLE files (message_id TEXT, channel_id TEXT, file_name TEXT, peso REAL, date TEXT, "
                "parent_id TEXT, status TEXT)");
    index->exec("INSERT INTO files VALUES ('1', '2', 'a.mkv', 1536.0, NULL, 'f', 'active')");
    const auto exprs = index::main_files_exprs(*index);
    EXPECT_EQ(exprs.at("ext"), "''");
    EXPECT_EQ(exprs.at("caption"), "''");
    // peso and date do exist in this table, so their expressions must not be the constants 0 and
    // empty text.
    EXPECT_NE(exprs.at("peso"), "0");
    EXPECT_NE(exprs.at("date"), "''");
    // Runs the expressions as part of a real SELECT, which shows that they are valid SQL on this
    // table. The size 1536.0 reads back as 1536, and the NULL date as empty text.
    SQLite::Statement read(*index,
                           "SELECT " + exprs.at("peso") + ", " + exprs.at("date") + ", " + exprs.at("ext") +
                               ", " + exprs.at("caption") + " FROM files");
    ASSERT_TRUE(read.executeStep());
    EXPECT_EQ(read.getColumn(0).getInt64(), 1536);
    EXPECT_EQ(read.getColumn(1).getString(), "");
    EXPECT_EQ(read.getColumn(2).getString(), "");
    EXPECT_EQ(read.getColumn(3).getString(), "");
}

} // namespace
} // namespace qv::storage::bot
