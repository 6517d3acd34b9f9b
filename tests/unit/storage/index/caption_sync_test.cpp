/*
 * Checks the queue and records that keep Telegram captions in step with the index. Triggers on
 * files and folders fill two dirty tables, expansion turns queued folders into queued files, and
 * the record functions store each outcome and may clear the file's queue entry. The tests drive
 * this with plain SQL and the public functions on a temporary index, then read the tables back.
 * Later cases rebuild an older table and trigger layout and check that the schema upgrade keeps
 * its rows, runs once and waits its turn behind another writer.
 */
#include <set>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/caption_sync.h"
#include "storage/index/caption_sync_schema.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index {
namespace {

class CaptionSyncState : public index_test::IndexDbFixture
{
public:
    // Reads the first column of the first row, so queries without a WHERE rely on the table
    // holding a single row.
    std::string text(const std::string& sql) { return db().execAndGet(sql).getString(); }

    std::string reason_of(const std::string& message)
    {
        SQLite::Statement q(db(), "SELECT reason FROM telegram_caption_dirty_files WHERE message_id = ?");
        q.bind(1, message);
        return q.executeStep() ? q.getColumn(0).getString() : "<none>";
    }

    std::set<std::string> queued_messages()
    {
        std::set<std::string> out;
        for (const auto& [channel, message] : dirty_keys(db()))
            out.insert(message);
        return out;
    }

    // Matches any trigger with "caption" in its name, so leftovers of the old layout show up next
    // to the current ones.
    std::set<std::string> triggers_named_caption()
    {
        std::set<std::string> out;
        SQLite::Statement q(
            db(), "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%caption%'");
        while (q.executeStep())
            out.insert(q.getColumn(0).getString());
        return out;
    }
};

TEST_F(CaptionSyncState, FileTriggerQueuesRealRenamesOfActiveRowsOnce)
{
    folder("a", "0000000000");
    folder("b", "0000000000");
    file("1", "a", 10);
    file("2", "a", 10, "deleted");
    file("3", "a", 10);

    // SQLite fires an UPDATE OF trigger whenever the column is assigned, even to its own value, so
    // the trigger has to compare old and new itself.
    db().exec("UPDATE files SET file_name = file_name WHERE message_id = '1'");
    db().exec("UPDATE files SET status = 'deleted' WHERE message_id = '3'"); // status alone
    db().exec("UPDATE files SET parent_id = 'b' WHERE message_id = '2'");    // not active
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM telegram_caption_dirty_files"), 0);

    db().exec("UPDATE files SET file_name = 'x.mkv' WHERE message_id = '1'");
    // Plants recognisable values: the second rename must refresh updated_at but keep created_at
    // and the attempt count, which a delete and reinsert would lose.
    db().exec("UPDATE telegram_caption_dirty_files SET updated_at = 5, created_at = 5, attempts = 2");
    db().exec("UPDATE files SET file_name = 'y.mkv' WHERE message_id = '1'");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM telegram_caption_dirty_files"), 1);
    // The same reason arriving twice is stored once.
    EXPECT_EQ(reason_of("1"), "file_changed");
    EXPECT_GT(scalar("SELECT updated_at FROM telegram_caption_dirty_files"), 5);
    EXPECT_EQ(scalar("SELECT created_at FROM telegram_caption_dirty_files"), 5);
    EXPECT_EQ(scalar("SELECT attempts FROM telegram_caption_dirty_files"), 2);

    // Trashing while moving queues nothing.
    file("4", "a", 10);
    db().exec("UPDATE files SET parent_id = 'b', status = 'deleted' WHERE message_id = '4'");
    EXPECT_EQ(reason_of("4"), "<none>");
}

TEST_F(CaptionSyncState, ExpansionWalksActiveSubfoldersAndMergesReasons)
{
    folder("A", "0000000000");
    folder("B", "A");
    folder("B2", "B");
    folder("C", "A", "deleted");
    folder("C2", "C");
    file("1", "A", 1);
    file("2", "B", 1);
    file("3", "B2", 1);
    file("4", "C", 1);
    file("5", "C2", 1);
    file("6", "A", 1, "deleted");
    // Queues file 1 before the expansion, so one file must merge two reasons while 2 and 3 start
    // with none.
    db().exec("UPDATE files SET file_name = 'moved.mkv' WHERE message_id = '1'");

    // Both implementations must give the same result from the same start, so each pass first puts
    // the queue back to file 1 with its single reason.
    for (const bool stepwise : {false, true}) {
        SCOPED_TRACE(stepwise ? "step by step" : "one statement");
        db().exec("DELETE FROM telegram_caption_dirty_files WHERE message_id <> '1'");
        db().exec("UPDATE telegram_caption_dirty_files SET reason = 'file_changed'");
        // The random suffix makes the name differ on the second pass too, so the folder is queued
        // again.
        db().exec("UPDATE folders SET name = 'Renamed' || random() WHERE id = 'A'");
        ASSERT_EQ(scalar("SELECT COUNT(*) FROM telegram_caption_dirty_folders"), 1);
        const int changed =
            stepwise ? materialize_dirty_folders_stepwise(db()) : materialize_dirty_folders(db());
        // Files 1, 2 and 3 plus the row of A. File 6 is deleted, and the deleted folder C cuts off
        // C2 as well, although C2 itself is active.
        EXPECT_EQ(changed, 3 + 1) << "three files queued or updated, one folder row deleted";
        EXPECT_EQ(queued_messages(), (std::set<std::string>{"1", "2", "3"}));
        EXPECT_EQ(reason_of("1"), "file_changed,folder_changed");
        EXPECT_EQ(reason_of("2"), "folder_changed");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM telegram_caption_dirty_folders"), 0);
    }
    EXPECT_EQ(materialize_dirty_folders(db()), 0) << "an empty folder queue changes nothing";
}

// From x the walk reaches y, whose child is x again. Folders already visited must not be expanded
// again, or the walk would never finish.
TEST_F(CaptionSyncState, ExpansionEndsOnACycle)
{
    folder("x", "0000000000");
    folder("y", "x");
    file("1", "y", 1);
    db().exec("UPDATE folders SET parent_folders = 'y' WHERE id = 'x'"); // x <-> y
    ASSERT_TRUE(mark_caption_folder_dirty(db(), " x ", ""));
    EXPECT_EQ(text("SELECT reason FROM telegram_caption_dirty_folders"), "folder_changed");
    EXPECT_GE(materialize_dirty_folders(db()), 1);
    EXPECT_EQ(queued_messages(), (std::set<std::string>{"1"}));
    // The first expansion emptied the folder queue, so x has to be marked again for the stepwise
    // variant.
    ASSERT_TRUE(mark_caption_folder_dirty(db(), "x"));
    EXPECT_GE(materialize_dirty_folders_stepwise(db()), 1);
}

TEST_F(CaptionSyncState, MarkingTrimsAndCountsOnlyRowsWritten)
{
    EXPECT_FALSE(mark_caption_file_dirty(db(), "  ", "1"));
    EXPECT_FALSE(mark_caption_file_dirty(db(), "-1001", ""));
    // The pair without a channel is skipped, giving 2 of 3. The others are trimmed before storing,
    // and the blank reason becomes "manual".
    EXPECT_EQ(mark_caption_files_dirty(db(), {{"-1001", "1"}, {"", "2"}, {" -1001 ", " 3 "}}, " "), 2);
    EXPECT_EQ(reason_of("3"), "manual");
    EXPECT_TRUE(mark_caption_file_dirty(db(), "-1001", "3", "sync_mismatch"));
    // Repeating a reason already in the list still reports success but does not add it twice.
    EXPECT_TRUE(mark_caption_file_dirty(db(), "-1001", "3", "manual"));
    EXPECT_EQ(reason_of("3"), "manual,sync_mismatch");
    EXPECT_EQ(dirty_counts_by_channel(db()), (std::map<std::string, int>{{"-1001", 2}}));

    record_caption_attempt_error(db(), "-1001", "3", "flood");
    // Message 404 is not queued; its error must not leak into the entry of message 3, which keeps
    // one attempt and "flood".
    record_caption_attempt_error(db(), "-1001", "404", "none");
    EXPECT_EQ(
        text("SELECT attempts || ':' || last_error FROM telegram_caption_dirty_files WHERE message_id = '3'"),
        "1:flood");
    clear_caption_file_dirty(db(), "-1001", "3");
    EXPECT_EQ(reason_of("3"), "<none>");
}

TEST_F(CaptionSyncState, RecordsKeepWhatEachOutcomeMustKeep)
{
    mark_caption_file_dirty(db(), "c", "1");
    // The carriage returns and trailing blank lines are deliberate: the stored hash must equal
    // that of the normalised text below.
    record_caption_clean(db(), "c", "1", {"fileName: a\r\npath: x/\r\n\r\n", "a", "x/"}, "clean", false);
    EXPECT_EQ(reason_of("1"), "manual") << "clear_dirty false keeps the entry";
    const std::string hash = caption_hash("fileName: a\npath: x/");
    EXPECT_EQ(text("SELECT desired_hash FROM telegram_caption_sync_state"), hash);
    EXPECT_EQ(text("SELECT last_applied_hash FROM telegram_caption_sync_state"), hash);
    const auto applied_at = scalar("SELECT last_applied_at FROM telegram_caption_sync_state");
    EXPECT_GT(applied_at, 0);

    // A mismatch moves only the desired side: desired hash and file name follow the new caption,
    // while the applied hash and its time still describe the last caption recorded as applied.
    record_caption_mismatch(db(), "c", "1", {"fileName: b", "b", "y/"}, "file_changed");
    EXPECT_EQ(text("SELECT status || '|' || last_applied_hash || '|' || desired_hash || '|' || file_name"
                   " FROM telegram_caption_sync_state"),
              "dirty|" + hash + "|" + caption_hash("fileName: b") + "|b");
    EXPECT_EQ(scalar("SELECT last_applied_at FROM telegram_caption_sync_state"), applied_at);
    // New reasons are appended in order of arrival, not sorted.
    EXPECT_EQ(reason_of("1"), "manual,file_changed");

    // Only status and error change here; the name, path and applied hash from earlier records
    // survive.
    record_caption_missing(db(), "c", "1");
    EXPECT_EQ(text("SELECT status || '|' || last_applied_hash || '|' || file_name || '|' || path || '|' || "
                   "last_error"
                   " FROM telegram_caption_sync_state"),
              "missing|" + hash + "|b|y/|messaggio Telegram non trovato");
    EXPECT_EQ(reason_of("1"), "manual,file_changed") << "missing leaves the queue alone";

    // Without the extra arguments the entry is cleared, unlike the first call, which passed false.
    record_caption_clean(db(), "c", "1", {"fileName: b"});
    EXPECT_EQ(reason_of("1"), "<none>");
}

TEST(CaptionHash, LineEndsAndOuterBlanksDoNotCount)
{
    EXPECT_EQ(caption_hash("a\r\nb\r\n\r\n"), caption_hash("a\nb"));
    EXPECT_EQ(caption_hash("a\rb"), caption_hash("a\nb"));
    EXPECT_EQ(caption_hash(std::nullopt), caption_hash(""));
    EXPECT_EQ(caption_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Only line ends and outer blanks are normalised; inner spacing and letter case still change
    // the hash.
    EXPECT_NE(caption_hash("a  b"), caption_hash("a b"));
    EXPECT_NE(caption_hash("A"), caption_hash("a"));
}

TEST(CaptionChannelSpellings, FollowTheBulkRule)
{
    // Both spellings of one channel collapse into a single pair, and the blank entry is dropped.
    EXPECT_EQ(selected_channel_variants({"123", "-100123", " "}),
              (std::vector<std::string>{"-100123", "123"}));
    // Compared as a set, so the order of the variants is not part of the check.
    const auto variants = channel_variants(" -100123 ");
    EXPECT_EQ(std::set<std::string>(variants.begin(), variants.end()),
              (std::set<std::string>{"123", "-100123"}));
    EXPECT_TRUE(channel_variants("  ").empty());
    EXPECT_EQ(bare_cid(std::to_string(-100123)), "123");
    EXPECT_EQ(bare_cid("123"), "123");
    EXPECT_EQ(mtproto_cid("123"), -100123);
    // An id that already has the -100 prefix must not get a second one; text that is not a number
    // throws.
    EXPECT_EQ(mtproto_cid("-100123"), -100123);
    EXPECT_THROW((void)mtproto_cid("me"), std::invalid_argument);
}

/// The layout written before the sync records and triggers got their current names.
void make_old_layout(SQLite::Database& db)
{
    // Only the sync-state table and the triggers are replaced; the dirty tables keep their current
    // form. The old file trigger appends ",old" when its key is already queued, so a reason can
    // reveal that it fired on top of another insert.
    db.exec("DROP TRIGGER trg_caption_dirty_files_name_parent; DROP TRIGGER trg_caption_dirty_folders_path;"
            "DROP TABLE telegram_caption_sync_state;"
            "CREATE TABLE telegram_caption_sync_state (channel_id TEXT NOT NULL, message_id TEXT NOT NULL,"
            " desired_caption_hash TEXT, applied_caption_hash TEXT, desired_at INTEGER, applied_at INTEGER,"
            " status TEXT NOT NULL DEFAULT 'unknown', file_name TEXT, path TEXT, last_error TEXT,"
            " updated_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (channel_id, message_id));"
            "CREATE TRIGGER trg_caption_sync_files_au AFTER UPDATE OF file_name, parent_id ON files"
            " WHEN COALESCE(OLD.file_name, '') IS NOT COALESCE(NEW.file_name, '') BEGIN"
            " INSERT INTO telegram_caption_dirty_files (channel_id, message_id, reason, attempts, created_at,"
            " updated_at) VALUES (NEW.channel_id, NEW.message_id, 'file_changed', 0, 1, 1)"
            " ON CONFLICT (channel_id, message_id) DO UPDATE SET reason = reason || ',old'; END;"
            "CREATE TRIGGER trg_caption_sync_folders_au AFTER UPDATE OF name ON folders BEGIN"
            " INSERT INTO telegram_caption_dirty_folders (folder_id, reason, created_at, updated_at)"
            " VALUES (NEW.id, 'folder_changed', 1, 1) ON CONFLICT (folder_id) DO NOTHING; END;"
            "INSERT INTO telegram_caption_dirty_files (channel_id, message_id, reason, attempts, created_at,"
            " updated_at) VALUES ('-1001', '7', 'manual', 0, 1, 1);"
            "INSERT INTO telegram_caption_sync_state (channel_id, message_id, desired_caption_hash,"
            " applied_caption_hash, desired_at, applied_at, status, updated_at)"
            " VALUES ('-1001', '7', 'd', 'a', 11, 12, 'clean', 13);");
}

TEST_F(CaptionSyncState, OldLayoutUpgradesOnceKeepingItsRows)
{
    make_old_layout(db());
    folder("a", "0000000000");
    file("8", "a", 1);
    ensure_caption_sync_schema(db());
    EXPECT_EQ(
        triggers_named_caption(),
        (std::set<std::string>{"trg_caption_dirty_files_name_parent", "trg_caption_dirty_folders_path"}));
    EXPECT_EQ(reason_of("7"), "manual");
    // Shows the column mapping: applied_at 12 becomes last_applied_at and desired_at 11 becomes
    // last_checked_at, with both hashes carried over.
    EXPECT_EQ(text("SELECT desired_hash || '|' || last_applied_hash || '|' || last_applied_at || '|' ||"
                   " last_checked_at || '|' || status FROM telegram_caption_sync_state"),
              "d|a|12|11|clean");

    // The connection's running total of changed rows; an equal value after the second call proves
    // no row was rewritten.
    const int changes = db().getTotalChanges();
    ensure_caption_sync_schema(db());
    EXPECT_EQ(db().getTotalChanges(), changes) << "an upgraded file is left alone";

    db().exec("UPDATE files SET file_name = 'renamed.mkv' WHERE message_id = '8'");
    EXPECT_EQ(reason_of("8"), "file_changed") << "queued once, by the new trigger alone";
    // The carried-over row must also accept writes through the current functions.
    record_caption_clean(db(), "-1001", "7", {"x"});
    EXPECT_EQ(text("SELECT status FROM telegram_caption_sync_state WHERE message_id = '7'"), "clean");
}

TEST_F(CaptionSyncState, UpgradeWaitsForAnotherWriterAndRunsOnce)
{
    make_old_layout(db());
    // A second connection that holds the write lock: the upgrade must not slip in between its rename and
    // commit, nor leave both trigger sets.
    auto other = open_index_connection(path());
    ASSERT_TRUE(other.ok());
    // These rows go in before the writer takes its lock, since afterwards this connection could
    // not write.
    folder("a", "0000000000");
    file("8", "a", 1);
    SQLite::Database& writer = *other.value();
    // IMMEDIATE takes the write lock at once instead of at the first write.
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("UPDATE files SET file_name = 'during.mkv' WHERE message_id = '8'");
    // Limits the wait to 50 milliseconds, so the blocked upgrade fails quickly.
    db().exec("PRAGMA busy_timeout = 50");
    EXPECT_ANY_THROW(ensure_caption_sync_schema(db()));
    writer.exec("COMMIT");
    // With the lock released the same call succeeds, so the failed attempt left nothing that
    // blocks a retry.
    ensure_caption_sync_schema(db());
    // The rename was queued by the old trigger inside the other transaction, and that entry has to
    // survive the upgrade.
    EXPECT_EQ(reason_of("8"), "file_changed");
    EXPECT_EQ(triggers_named_caption().size(), 2u);
}

} // namespace
} // namespace qv::storage::index
