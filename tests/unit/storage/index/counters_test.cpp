/*
 * Seeds small folder trees in a test database, changes their rows, and checks the counters stored
 * on each folder against fixed numbers or against a model computed apart from the code under test.
 * The direct counters (files, bytes, child folders) follow row changes through SQL triggers at
 * once, while the subtree totals are brought up to date by a rebuild, a migration or a repair. So
 * a test that reads subtree totals runs one of these first, and often plants a wrong value
 * beforehand to tell a recount from a skipped one. The repair functions take a path rather than
 * the open connection, and the results are read back through the fixture. Separate tests cover
 * retry on a busy database, stopping and progress reports.
 */
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/counter_repair.h"
#include "storage/index/performance_migration.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index {
namespace {

using Counters = index_test::IndexDbFixture;

// Compares whole counter records, subtree totals included, so it fits after a rebuild or repair
// and not straight after raw row changes. EXPECT rather than ASSERT lets one run report each
// folder that differs.
void expect_counters_match_model(SQLite::Database& db, Counters& fixture)
{
    for (const auto& [id, want] : index_test::model_counters(db)) {
        SCOPED_TRACE("folder " + id);
        const auto have = fixture.stored(id);
        EXPECT_EQ(have, want) << "have " << index_test::describe(have) << "\nwant "
                              << index_test::describe(want);
    }
}

TEST_F(Counters, DirectTriggersFollowEveryRowChange)
{
    // Two sibling folders, with C below A so that child folder counts can be watched too. A starts
    // with two files of 100 and 5 bytes.
    folder("A", "0000000000");
    folder("B", "0000000000");
    folder("C", "A");
    file("1", "A", 100);
    file("2", "A", 5);

    struct Case
    {
        const char* what;
        const char* sql;
        FolderCounters a; // expected direct counters of A (subtree fields unchecked)
        FolderCounters b;
    };

    // The statements run in sequence on the same rows, so each expectation builds on the cases
    // before it, and moving a case changes the numbers after it. The values stand for files, bytes
    // and child folders: A starts at {2, 105, 1}, loses file 1 to B and becomes {1, 5, 1}, while B
    // becomes {1, 100, 0} and then 150 bytes once the file is resized there.
    const Case cases[] = {
        {"caption change moves nothing",
         "UPDATE files SET caption = 'x' WHERE message_id = '1'",
         {2, 105, 1},
         {0, 0, 0}},
        {"move A -> B", "UPDATE files SET parent_id = 'B' WHERE message_id = '1'", {1, 5, 1}, {1, 100, 0}},
        {"size change in place",
         "UPDATE files SET peso = 150 WHERE message_id = '1'",
         {1, 5, 1},
         {1, 150, 0}},
        {"trash a file",
         "UPDATE files SET status = 'deleted' WHERE message_id = '2'",
         {0, 0, 1},
         {1, 150, 0}},
        {"null status counts as active",
         "UPDATE files SET status = NULL WHERE message_id = '2'",
         {1, 5, 1},
         {1, 150, 0}},
        {"trash folder C", "UPDATE folders SET status = 'deleted' WHERE id = 'C'", {1, 5, 0}, {1, 150, 0}},
        {"restore folder C", "UPDATE folders SET status = 'active' WHERE id = 'C'", {1, 5, 1}, {1, 150, 0}},
        {"move folder C to B",
         "UPDATE folders SET parent_folders = 'B' WHERE id = 'C'",
         {1, 5, 0},
         {1, 150, 1}},
        {"counter write changes nothing",
         "UPDATE folders SET subtree_files_active_count = 99 WHERE id = 'C'",
         {1, 5, 0},
         {1, 150, 1}},
        {"delete a file", "DELETE FROM files WHERE message_id = '1'", {1, 5, 0}, {0, 0, 1}},
        {"delete folder C", "DELETE FROM folders WHERE id = 'C'", {1, 5, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db().exec(c.sql);
        const auto a = stored("A");
        const auto b = stored("B");
        // The fields are compared one by one because the expected records fill in just the three
        // direct counters. The subtree fields hold defaults there and say nothing about the
        // database.
        EXPECT_EQ(a.files_active_count, c.a.files_active_count);
        EXPECT_EQ(a.files_active_bytes, c.a.files_active_bytes);
        EXPECT_EQ(a.child_folders_active_count, c.a.child_folders_active_count);
        EXPECT_EQ(b.files_active_count, c.b.files_active_count);
        EXPECT_EQ(b.files_active_bytes, c.b.files_active_bytes);
        EXPECT_EQ(b.child_folders_active_count, c.b.child_folders_active_count);
    }
}

TEST_F(Counters, UpsertsKeepSavedCopyStatusAndSubfolders)
{
    folder("A", "0000000000");
    folder("S", "A");
    file("1", "A", 100);
    // These two columns are not part of the row upserted below, so they show whether an upsert
    // updates the existing row or replaces it.
    db().exec(
        "UPDATE files SET saved_blob = x'0102', original_filename = 'first.mkv' WHERE message_id = '1'");
    // Starts from exact counters, so later differences come from the upserts alone.
    ASSERT_TRUE(rebuild_all_counters(db()).ok());

    // Same message as the seeded file, with a new size and name but no parent and no status. The
    // fields left out must keep what the database holds.
    FileRow again;
    again.message_id = "1";
    again.channel_id = "-1001";
    again.peso = 120;
    again.file_name = "renamed.MKV";
    ASSERT_TRUE(detail::upsert_file_row(db(), again).ok());
    EXPECT_EQ(stored("A").files_active_count, 1) << "an upsert is not a second file";
    // The new size replaces the old one: 100 becomes 120, not 220.
    EXPECT_EQ(stored("A").files_active_bytes, 120);
    // The saved bytes, the first file name and the parent survive. The extension is taken from the
    // new name in lower case, so renamed.MKV gives .mkv.
    EXPECT_EQ(
        db().execAndGet("SELECT hex(saved_blob) || ' ' || original_filename || ' ' || ext || ' ' || parent_id"
                        " FROM files WHERE message_id = '1'")
            .getString(),
        "0102 first.mkv .mkv A");

    // An upsert of a trashed file must not bring it back: the status stays deleted and the file
    // stays out of A's count.
    db().exec("UPDATE files SET status = 'deleted' WHERE message_id = '1'");
    ASSERT_TRUE(detail::upsert_file_row(db(), again).ok());
    EXPECT_EQ(db().execAndGet("SELECT status FROM files WHERE message_id = '1'").getString(), "deleted");
    EXPECT_EQ(stored("A").files_active_count, 0);

    // Re-writing a folder keeps the folders below it and its counters.
    const auto before = stored("A");
    // Neither parent nor status is given here. The folder must stay under the root, with S still
    // below it and all its counters unchanged.
    ASSERT_TRUE(
        detail::upsert_folder_row(db(), FolderRow{"A", "Renamed", "/Renamed", std::nullopt, std::nullopt})
            .ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE id = 'S'"), 1);
    EXPECT_EQ(stored("A"), before);
    EXPECT_EQ(db().execAndGet("SELECT parent_folders FROM folders WHERE id = 'A'").getString(), "0000000000");

    // A file row without a message id has no key to be stored under and is refused.
    FileRow keyless;
    keyless.channel_id = "-1001";
    EXPECT_FALSE(detail::upsert_file_row(db(), keyless).ok());
    EXPECT_FALSE(
        detail::upsert_folder_row(db(), FolderRow{"X", "x", "/x", "missing-parent", std::nullopt}).ok())
        << "a parent that does not exist is refused by the foreign key";
}

TEST_F(Counters, MigrationRecountsOnlyWhenLayoutChanges)
{
    folder("A", "0000000000");
    file("1", "A", 10);
    ASSERT_TRUE(rebuild_all_counters(db()).ok());
    // 77 is a marker: the right value is 1, so finding 77 afterwards proves that the migration did
    // not recount.
    db().exec("UPDATE folders SET subtree_files_active_count = 77 WHERE id = 'A'");
    ASSERT_TRUE(apply_performance_migrations(db()).ok());
    EXPECT_EQ(stored("A").subtree_files_active_count, 77) << "signature matches: no recount";
    EXPECT_FALSE(counters_layout_behind(db()));

    // A stored signature that differs from the current layout marks the counters as behind. The
    // next migration must recount, turning 77 into 1, and store the current signature again.
    db().exec("UPDATE app_state SET value = 'old' WHERE key = 'counters_sig_v2'");
    EXPECT_TRUE(counters_layout_behind(db()));
    ASSERT_TRUE(apply_performance_migrations(db()).ok());
    EXPECT_EQ(stored("A").subtree_files_active_count, 1);
    EXPECT_EQ(db().execAndGet("SELECT value FROM app_state WHERE key = 'counters_sig_v2'").getString(),
              "parent_folders|parent_id|status|peso|status|direct_only");

    // The signature is current again at this point, so the missing trigger alone has to be
    // noticed.
    db().exec("DROP TRIGGER trg_files_ai_counts");
    EXPECT_TRUE(counters_layout_behind(db())) << "a missing trigger is behind too";
}

TEST_F(Counters, CounterTriggersRestoredRecountWhatTheyKeep)
{
    folder("A", "0000000000");
    file("1", "A", 10);
    ASSERT_TRUE(rebuild_all_counters(db()).ok());
    // With the insert trigger gone, a new file is not counted; putting it back must recount.
    db().exec("DROP TRIGGER trg_files_ai_counts");
    // Goes in while no trigger counts inserts, so A stays at 1 although it now holds two files.
    file("2", "A", 20);
    EXPECT_EQ(stored("A").files_active_count, 1) << "the row went in uncounted";
    // The stored signature still matches, so the recount has to follow from the trigger being put
    // back. Restoring the trigger alone would leave the count at 1, as it sees later inserts and
    // not the row already there. The recount gives 2 files and 10 + 20 = 30 bytes.
    ASSERT_TRUE(apply_performance_migrations(db()).ok());
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'trg_files_ai_counts'"),
        1);
    EXPECT_EQ(stored("A").files_active_count, 2);
    EXPECT_EQ(stored("A").files_active_bytes, 30);
    EXPECT_EQ(stored("A").subtree_files_active_count, 2);
    EXPECT_FALSE(counters_layout_behind(db()));
}

TEST(CountersNoTables, DatabaseWithoutFoldersIsLeftUntouched)
{
    // Builds its own database without the fixture, because the point is a schema with a files
    // table and no folders table.
    qv::test::TempDataRoot root;
    SQLite::Database db((root / "x.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE files (message_id TEXT, parent_id TEXT)");
    ASSERT_TRUE(apply_performance_migrations(db).ok());
    // The one entry is the files table itself, so the migration added no table, index or trigger.
    // The column count below shows that it did not widen the table either.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master").getInt(), 1);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('files')").getInt(), 2);
    // A database without folders, a path with no file and an empty path all give false, even with
    // the second argument set to true.
    EXPECT_FALSE(repair_whole_db_if_needed(root / "x.db", true));
    EXPECT_FALSE(repair_whole_db_if_needed(root / "missing.db", true));
    EXPECT_FALSE(repair_whole_db_if_needed("", true));
}

TEST_F(Counters, ParentCycleGivesFiniteValues)
{
    // The rows are created as a plain chain first, and the update then closes the loop.
    folder("X", "0000000000");
    folder("Y", "X");
    file("1", "X", 3);
    file("2", "Y", 4);
    db().exec("UPDATE folders SET parent_folders = 'Y' WHERE id = 'X'"); // X <-> Y
    ASSERT_TRUE(rebuild_all_counters(db()).ok());
    const auto x = stored("X");
    const auto y = stored("Y");
    // Two files exist in all, so a value above 2 would mean that a walk round the loop counted a
    // file twice. The exact value is left open for this rebuild.
    EXPECT_LE(x.subtree_files_active_count, 2);
    EXPECT_LE(y.subtree_files_active_count, 2);
    // Direct counts don't depend on the folder chain, so the loop leaves them exact: one file in
    // each folder.
    EXPECT_EQ(x.files_active_count + y.files_active_count, 2);
    ASSERT_TRUE(rebuild_counters_for_subtree(db(), FolderId{"X"}).ok());
    EXPECT_LE(stored("X").subtree_files_active_count, 2);

    // The whole-database repair gives the members of a cycle subtree values of 0.
    EXPECT_TRUE(repair_whole_db_if_needed(path(), true));
    // Just the subtree totals drop to 0; the direct count checked last stays at 1.
    EXPECT_EQ(stored("X").subtree_files_active_count, 0);
    EXPECT_EQ(stored("Y").subtree_files_active_bytes, 0);
    EXPECT_EQ(stored("Y").files_active_count, 1);
}

TEST_F(Counters, QuickTestDecidesWhetherToRebuild)
{
    folder("A", "0000000000");
    folder("B", "A");
    file("1", "B", 10);
    file("2", "A", 5);
    ASSERT_TRUE(rebuild_all_counters(db()).ok());
    // SQLite changes this value when another connection commits to the file, not for writes made
    // by the asking connection. The test's own damage therefore doesn't move it, and a change
    // would mean that the repair wrote something.
    const auto data_version = [&] {
        return scalar("PRAGMA data_version");
    };

    struct Case
    {
        const char* what;
        const char* damage;
        bool rebuilt;
    };

    // The quick test looks for signs of damage and does not recount. A root total of 5 with two
    // files in the tree passes, since 5 is not below the root's direct count. B with one direct
    // file and a subtree count of 0 is impossible, so that case rebuilds. In the last case A's
    // subtree count equals its direct count of 1, so it passes although the byte totals are off.
    // Damage that was not repaired stays in place for the next case.
    const Case cases[] = {
        {"consistent", "SELECT 1", false},
        {"root total off, no folder below its direct files",
         "UPDATE folders SET subtree_files_active_count = 5 WHERE id = '0000000000'",
         false},
        {"folder with direct files and subtree 0",
         "UPDATE folders SET subtree_files_active_count = 0 WHERE id = 'B'",
         true},
        {"subtree below direct count",
         "UPDATE folders SET files_active_count = 1, subtree_files_active_count = 1,"
         " subtree_files_active_bytes = 0 WHERE id = 'A';"
         " UPDATE folders SET subtree_files_active_bytes = 1 WHERE id = '0000000000'",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db().exec(c.damage);
        const auto before = data_version();
        // False leaves the decision to the quick test, and the return value tells whether a
        // rebuild took place.
        EXPECT_EQ(repair_whole_db_if_needed(path(), false), c.rebuilt);
        if (!c.rebuilt) {
            EXPECT_EQ(data_version(), before) << "nothing written";
        } else {
            EXPECT_EQ(stored("B").subtree_files_active_count, 1);
        }
    }
}

TEST_F(Counters, OrphanFilesMoveToTheGivenFolder)
{
    // T is in the trash but its row exists, which separates a file in a trashed folder from an
    // orphan.
    folder("T", "0000000000", "deleted");
    // Two kinds of orphan: file 1 has a blank parent, turned into spaces below so that trimming
    // matters, and file 2 names a folder that does not exist.
    file("1", "", 1);
    file("2", "purged", 2);
    file("3", "T", 3);
    db().exec("UPDATE files SET parent_id = '   ' WHERE message_id = '1'");
    // The third argument names the folder that takes in the orphans. Files 1 and 2 move to the
    // root, and file 3 stays in T.
    EXPECT_TRUE(repair_whole_db_if_needed(path(), true, std::string("0000000000")));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE parent_id = '0000000000'"), 2);
    EXPECT_EQ(db().execAndGet("SELECT parent_id FROM files WHERE message_id = '3'").getString(), "T");
    EXPECT_EQ(stored("0000000000").files_active_count, 2);
    EXPECT_EQ(stored("0000000000").subtree_files_active_count, 2)
        << "T is trashed: its active file is no part of the root's subtree";
    EXPECT_EQ(stored("T").subtree_files_active_count, 1) << "but of T's own";
    EXPECT_EQ(stored("0000000000").child_folders_active_count, 0) << "the only child is in the trash";
}

TEST_F(Counters, SubtreeRepairOnlyWhenStoredTotalsDiffer)
{
    folder("A", "0000000000");
    folder("B", "A");
    file("1", "B", 10);
    ASSERT_TRUE(rebuild_all_counters(db()).ok());
    const auto before = scalar("PRAGMA data_version");
    // The stored totals are right, so the repair reports false, and the unchanged data version
    // shows that it committed nothing.
    EXPECT_FALSE(repair_if_needed(path(), FolderId{"A"}));
    EXPECT_EQ(scalar("PRAGMA data_version"), before);
    // The right total is 10 bytes, so a stored 3 is enough to trigger the repair.
    db().exec("UPDATE folders SET subtree_files_active_bytes = 3 WHERE id = 'A'");
    EXPECT_TRUE(repair_if_needed(path(), FolderId{"A"}));
    EXPECT_EQ(stored("A").subtree_files_active_bytes, 10);
    // The totals match again by now, so true here comes from the third argument, which makes the
    // repair run regardless. An empty folder id is turned down with false.
    EXPECT_TRUE(repair_if_needed(path(), FolderId{"A"}, true));
    EXPECT_FALSE(repair_if_needed(path(), FolderId{""}));
}

TEST(CountersRetry, BusyFailuresAreRetriedWithGrowingWaits)
{
    struct Case
    {
        int busy_failures;
        bool ok;
        std::vector<long> waits_ms;
    };

    // Five attempts are made at most, with a wait between two attempts that starts at 350 ms and
    // doubles. Four busy failures use up all four waits and the fifth call succeeds. With five
    // failures the last one is returned without a further wait, so the list of waits is the same.
    const Case cases[] = {
        {0, true, {}},
        {2, true, {350, 700}},
        {4, true, {350, 700, 1400, 2800}},
        {5, false, {350, 700, 1400, 2800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busy_failures);
        int calls = 0;
        std::vector<long> waits;
        const auto result = run_with_busy_retry(
            "test",
            [&]() -> Result<bool> {
                // Fails the first busy_failures calls and succeeds from then on.
                if (calls++ < c.busy_failures) {
                    return Error{ErrorCode::busy, "database is locked"};
                }
                return true;
            },
            [&](std::chrono::milliseconds wait) { waits.push_back(static_cast<long>(wait.count())); });
        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_EQ(waits, c.waits_ms);
    }
    int calls = 0;
    const auto other = run_with_busy_retry("test", [&]() -> Result<bool> {
        ++calls;
        // The text holds both "locked" and "busy" while the code is a different one, so a retry
        // based on the message would show up as a second call.
        return Error{ErrorCode::database, "database is locked, says a path: /media/busybox"};
    });
    EXPECT_FALSE(other.ok());
    EXPECT_EQ(calls, 1) << "only busy errors are retried, whatever their text says";
    // Doubling stops at a ceiling of 6000 ms, so a high attempt number can't lead to an endless
    // wait.
    EXPECT_EQ(busy_retry_delay(10).count(), 6000);
}

TEST_F(Counters, RandomChangesAlwaysMatchAFreshRecount)
{
    // A fixed seed repeats the same sequence of changes on each run with the same standard
    // library, so a failure can be reproduced.
    std::mt19937 rng(20240601);
    // Gives an index from 0 to n - 1. n must be above 0, because n - 1 would wrap round to a huge
    // bound; callers check for an empty list first.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const auto chance = [&](int percent) {
        return static_cast<int>(pick(100)) < percent;
    };
    std::vector<std::string> folders{"0000000000"};
    std::vector<std::string> files;
    int next = 0;

    // Sorting by id puts the root first, as its digits sort before the F that starts each other
    // id. Code below relies on this and uses index 1 and up to leave the root alone.
    const auto live_folders = [&] {
        std::vector<std::string> out;
        SQLite::Statement q(db(), "SELECT id FROM folders ORDER BY id");
        while (q.executeStep()) {
            out.push_back(q.getColumn(0).getString());
        }
        return out;
    };
    // Climbs from node through its parents until it meets top, runs out of parents or reaches a
    // row that doesn't exist. It ends because the moves below never close a loop, and a node
    // counts as inside its own subtree.
    const auto in_subtree = [&](const std::string& node, const std::string& top) {
        for (std::string at = node; !at.empty();) {
            if (at == top) {
                return true;
            }
            SQLite::Statement q(db(), "SELECT COALESCE(parent_folders, '') FROM folders WHERE id = ?");
            q.bind(1, at);
            at = q.executeStep() ? q.getColumn(0).getString() : "";
        }
        return false;
    };
    const auto run_ops = [&](int count) {
        for (int op = 0; op < count; ++op) {
            // Read again before each step, so that a folder deleted earlier is not picked as a
            // parent or target.
            folders = live_folders();
            // Gives about 80% active, 10% deleted and 10% empty status, so that a status left
            // blank is covered too.
            const auto status = chance(80) ? "active" : (chance(50) ? "deleted" : "");
            switch (pick(9)) {
            case 0:
            case 1: {
                const auto id = "F" + std::to_string(next++);
                folder(id, folders[pick(folders.size())], status);
                break;
            }
            case 2:
            case 3: {
                const auto id = std::to_string(next++);
                // One file in ten is an orphan, with either an empty parent or the id of a folder
                // that does not exist.
                const auto parent = chance(90) ? folders[pick(folders.size())] : (chance(50) ? "" : "gone");
                // Some sizes get a fraction of 0.75, so the triggers and the recounts must turn
                // sizes into whole bytes in the same way as the model.
                file(id, parent, static_cast<double>(pick(5000)) + (chance(20) ? 0.75 : 0.0), status);
                // Ids stay in this list after a file is deleted. A later update or delete may then
                // match no row, which is harmless and leaves the counters as they are.
                files.push_back(id);
                break;
            }
            case 4:
                if (!files.empty()) {
                    SQLite::Statement u(db(), "UPDATE files SET parent_id = ? WHERE message_id = ?");
                    u.bind(1, folders[pick(folders.size())]);
                    u.bind(2, files[pick(files.size())]);
                    u.exec();
                }
                break;
            case 5:
                if (!files.empty()) {
                    SQLite::Statement u(db(),
                                        "UPDATE files SET status = ?, peso = peso + ? WHERE message_id = ?");
                    u.bind(1, status);
                    u.bind(2, static_cast<int>(pick(3)));
                    u.bind(3, files[pick(files.size())]);
                    u.exec();
                }
                break;
            case 6:
                if (folders.size() > 1) {
                    const auto& moved = folders[1 + pick(folders.size() - 1)];
                    const auto& target = folders[pick(folders.size())];
                    // Moving a folder below itself would close a loop, for which the subtree
                    // totals have no single right value, so such a pick is skipped.
                    if (!in_subtree(target, moved)) {
                        SQLite::Statement u(db(),
                                            "UPDATE folders SET parent_folders = ?, status = ? WHERE id = ?");
                        u.bind(1, target);
                        u.bind(2, status);
                        u.bind(3, moved);
                        u.exec();
                    }
                }
                break;
            case 7:
                if (!files.empty() && chance(50)) {
                    SQLite::Statement d(db(), "DELETE FROM files WHERE message_id = ?");
                    d.bind(1, files[pick(files.size())]);
                    d.exec();
                }
                break;
            case 8:
                if (folders.size() > 3 && chance(30)) {
                    SQLite::Statement d(db(), "DELETE FROM folders WHERE id = ?");
                    d.bind(1, folders[1 + pick(folders.size() - 1)]);
                    d.exec();
                }
                break;
            }
        }
    };

    // No rebuild runs before the first check, so just the direct counters can be compared there.
    run_ops(400);
    // The triggers alone keep the direct counters exact.
    for (const auto& [id, want] : index_test::model_counters(db())) {
        SCOPED_TRACE("direct " + id);
        const auto have = stored(id);
        EXPECT_EQ(have.files_active_count, want.files_active_count);
        EXPECT_EQ(have.files_active_bytes, want.files_active_bytes);
        EXPECT_EQ(have.child_folders_active_count, want.child_folders_active_count);
    }
    // From here on each of the three ways to recount starts with subtree totals left stale by
    // random changes and must arrive at the model: the whole rebuild, the subtree rebuild from the
    // root, and the repair by path.
    ASSERT_TRUE(rebuild_all_counters(db()).ok());
    expect_counters_match_model(db(), *this);

    run_ops(200);
    ASSERT_TRUE(rebuild_counters_for_subtree(db(), FolderId::root()).ok());
    expect_counters_match_model(db(), *this);

    run_ops(200);
    EXPECT_TRUE(repair_whole_db_if_needed(path(), true));
    expect_counters_match_model(db(), *this);
}

// Both whole recounts stop between their steps without writing a counter, and report each step.
TEST_F(Counters, WholeRecountsStopWithoutWritingAndReportTheirSteps)
{
    folder("A", "0000000000");
    folder("B", "A");
    file("1", "B", 100);
    db().exec("UPDATE folders SET subtree_files_active_count = 7, subtree_files_active_bytes = 7");

    struct Case
    {
        const char* what;
        // Wraps the two overloads in one signature, so both go through the same checks.
        std::function<Result<void>(const StopToken&, Progress&)> run;
    };

    const Case cases[] = {
        {"rebuild_all_counters",
         [&](const StopToken& stop, Progress& progress) {
             return rebuild_all_counters(db(), stop, progress);
         }},
        {"rebuild_all_counters fixing orphans",
         [&](const StopToken& stop, Progress& progress) {
             return rebuild_all_counters(db(), std::string("0000000000"), stop, progress);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Plants the wrong values again for each case, because the successful run of the case
        // before has mended them.
        db().exec("UPDATE folders SET subtree_files_active_count = 7, subtree_files_active_bytes = 7");
        StopSource stop;
        // The stop is requested before the run starts, so the recount must notice it before its
        // first write. The 7 still stored afterwards proves that.
        stop.request_stop();
        const auto stopped = c.run(stop.token(), null_progress());
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().code, ErrorCode::canceled);
        EXPECT_EQ(stored("A").subtree_files_active_count, 7) << "nothing written";

        std::vector<int> percents;
        ProgressCallback progress([&](int percent, std::string_view) { percents.push_back(percent); });
        // A default token carries no stop request, so this run goes to the end and replaces 7 with
        // one file of 100 bytes, found in B below A.
        ASSERT_TRUE(c.run(StopToken(), progress).ok());
        EXPECT_EQ(stored("A").subtree_files_active_count, 1);
        EXPECT_EQ(stored("A").subtree_files_active_bytes, 100);
        // The exact steps are left open. What must hold is that progress is reported at least
        // three times, never falls and ends at 100.
        ASSERT_GE(percents.size(), 3u);
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100);
    }
}

} // namespace
} // namespace qv::storage::index
