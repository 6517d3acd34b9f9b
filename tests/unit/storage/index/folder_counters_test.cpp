/*
 * Tests the code that keeps folder counters right without a whole recount: deltas applied along
 * the parent chain, repairs limited to some folders, and the store writers that use them. Most
 * tests build a tree, call settle for an exact starting point, spoil or change rows through SQL,
 * then run one operation and read the counters back. A trashed folder cuts the chain: what lies
 * below it does not count in the totals above it, and its own subtree totals are not kept up to
 * date, though its direct counters are. The last test mixes all the ways of changing rows at
 * random and compares the result with an independent model.
 */
#include <random>

#include "storage/index/file_rows.h"
#include "storage/index/folder_counters.h"
#include "storage/index/performance_migration.h"
#include "storage/index/trash.h"
#include "support/log_capture.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index {
namespace {

using namespace std::chrono_literals;

// Id of the root folder, which the fixture's database already holds; no test here creates it.
const std::string kRoot = "0000000000";

// Adds to the database fixture a whole rebuild as the starting point, a way to plant counter
// values, and the full comparison with the model.
class FmCounters : public index_test::IndexDbFixture
{
protected:
    // An ASSERT in a helper leaves the helper and not the test, so after a failed rebuild the test
    // goes on and is reported as failed.
    void settle()
    {
        const auto rebuilt = rebuild_all_counters(db());
        ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
    }

    // Detected from the database at each call, so it needs a schema in which a counter layout is
    // found.
    CounterLayout layout() { return *detect_counter_layout(db()); }

    // Writes values straight into a folder row, mostly wrong ones that a repair must then replace.
    // Both texts are pasted into the SQL, so ids must not contain quotes.
    void set(const std::string& id, const std::string& assignments)
    {
        db().exec("UPDATE folders SET " + assignments + " WHERE id = '" + id + "'");
    }

    // Every active folder's six counters and every folder's direct ones against the independent model.
    void expect_exact()
    {
        for (const auto& [id, want] : index_test::model_counters(db())) {
            SCOPED_TRACE("folder " + id);
            const auto have = stored(id);
            EXPECT_EQ(have.files_active_count, want.files_active_count);
            EXPECT_EQ(have.files_active_bytes, want.files_active_bytes);
            EXPECT_EQ(have.child_folders_active_count, want.child_folders_active_count);
            // The status decides how much is compared. A null or empty status counts as active and
            // requires all six counters to match; for a trashed folder the direct ones checked
            // above are enough.
            const auto status =
                db().execAndGet("SELECT COALESCE(status, '') FROM folders WHERE id = '" + id + "'");
            if (status.getString() == "active" || status.getString().empty()) {
                EXPECT_EQ(have, want)
                    << "have " << index_test::describe(have) << "\nwant " << index_test::describe(want);
            }
        }
        // The code's own check must agree with the model and find no difference either.
        EXPECT_TRUE(counter_mismatches(db()).empty());
    }
};

TEST(FmCountersTuning, EnvironmentTextAndRetryWaits)
{
    struct Case
    {
        std::optional<std::string> text;
        std::int64_t batch;
        int attempts;
        bool verify;
    };

    // Each text is read by three parsers at once: batch size, number of attempts and on/off
    // switch. Numbers are pulled into a range, so 100 becomes a batch of 500, 0 and -3 become 1
    // attempt, and 7000 is kept as a batch but cut to 1000 attempts. Text that is no number gives
    // the defaults 5000 and 8. Spaces and upper case are accepted, as " YES " shows.
    for (const auto& c : {Case{std::nullopt, 5000, 8, false},
                          Case{"100", 500, 100, false},
                          Case{"0", 500, 1, false},
                          Case{"-3", 500, 1, false},
                          Case{"abc", 5000, 8, false},
                          Case{" 7000 ", 7000, 1000, false},
                          Case{"1", 500, 1, true},
                          Case{" YES ", 5000, 8, true},
                          Case{"on", 5000, 8, true},
                          Case{"off", 5000, 8, false}}) {
        SCOPED_TRACE(c.text.value_or("<unset>"));
        EXPECT_EQ(counter_repair_batch_size_from(c.text), c.batch);
        EXPECT_EQ(write_retry_attempts_from(c.text), c.attempts);
        EXPECT_EQ(verify_switch_from(c.text), c.verify);
    }
    // Eight attempts have seven waits between them. Each is 1.7 times the one before, cut to whole
    // milliseconds: 250, 425, then 722 from 722.5. The last would be 6034 and is held at 5000.
    EXPECT_EQ(write_retry_delays(8),
              (std::vector<std::chrono::milliseconds>{250ms, 425ms, 722ms, 1228ms, 2088ms, 3549ms, 5000ms}));
    EXPECT_TRUE(write_retry_delays(1).empty());
}

TEST_F(FmCounters, DeltasClampAndFollowActiveFoldersOnly)
{
    // A is active, T below it is trashed, and B below T is active again, so a change in B has a
    // barrier above it.
    folder("A", kRoot);
    folder("T", "A", "deleted");
    folder("B", "T");
    settle();
    set("A", "files_active_count = 3, child_folders_active_count = 1");
    // Takes 5 from a stored 3, which would give -2; the counter stops at 0 instead.
    bump_direct_files(db(), layout(), FolderId{"A"}, -5, -1);
    EXPECT_EQ(stored("A").files_active_count, 0); // never below 0
    bump_child_folders(db(), layout(), FolderId{"A"}, 2);
    EXPECT_EQ(stored("A").child_folders_active_count, 3);
    // B lies below a trashed folder: its change moves B and T, and stops there.
    bump_subtree_files(db(), layout(), FolderId{"B"}, 2, 20);
    EXPECT_EQ(stored("B").subtree_files_active_bytes, 20);
    EXPECT_EQ(stored("T").subtree_files_active_bytes, 20);
    EXPECT_EQ(stored("A").subtree_files_active_bytes, 0);
    EXPECT_EQ(stored(kRoot).subtree_files_active_bytes, 0);
    // This chain has no trashed folder, so the change reaches the root. The root already counted A
    // after settle, which makes 1 + 4.
    bump_subtree_folders(db(), layout(), FolderId{"A"}, 4);
    EXPECT_EQ(stored("A").subtree_folders_active_count, 4);
    EXPECT_EQ(stored(kRoot).subtree_folders_active_count, 1 + 4);
}

TEST_F(FmCounters, AncestorChainsAndSubtrees)
{
    // X names Y before Y exists, and O names a parent that never does. With foreign keys enforced
    // these rows could not be inserted.
    db().exec("PRAGMA foreign_keys = OFF");
    folder("A", kRoot);
    folder("B", "A");
    folder("C", "B", "deleted");
    folder("D", "C");
    folder("X", "Y");
    folder("Y", "X");
    folder("O", "missing");
    file("1", "B", 10);
    file("2", "D", 20); // active, below a trashed folder
    file("3", "A", 5.5);
    const auto ids = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& id : list)
            out.push_back(id.value);
        return out;
    };
    // The list starts with the folder itself and climbs to the root. It passes through the trashed
    // C, since the walk up does not look at status.
    EXPECT_EQ(ids(get_ancestors(db(), layout(), FolderId{"D"})),
              (std::vector<std::string>{"D", "C", "B", "A", kRoot}));
    // In a loop each folder is listed once and the walk ends. An id without a row still yields
    // itself, and an empty id yields nothing.
    EXPECT_EQ(ids(get_ancestors(db(), layout(), FolderId{"X"})), (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(ids(get_ancestors(db(), layout(), FolderId{"nowhere"})), (std::vector<std::string>{"nowhere"}));
    EXPECT_TRUE(get_ancestors(db(), layout(), FolderId{}).empty());
    EXPECT_EQ(ids(folder_ids_with_ancestors(db(), layout(), {FolderId{"B"}, FolderId{}})),
              (std::vector<std::string>{kRoot, "A", "B"}));
    // Going down stops at a trashed folder by default, so C is left out and the active D below it
    // is not reached. Passing false ignores the status and lists all four.
    EXPECT_EQ(ids(collect_subtree_ids_in_conn(db(), layout(), {FolderId{"A"}})),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ids(collect_subtree_ids_in_conn(db(), layout(), {FolderId{"A"}}, false)),
              (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_TRUE(collect_subtree_ids_in_conn(db(), layout(), {FolderId{"C"}}).empty()); // an inactive root
    EXPECT_EQ(ids(collect_subtree_ids_in_conn(db(), layout(), {FolderId{"X"}})),
              (std::vector<std::string>{"X", "Y"}));
    // Files 1 and 3 count, and 10 + 5.5 is stored as 15 whole bytes. File 2 lies below the trashed
    // C and is left out.
    const auto stats = compute_subtree_stats(db(), layout(), FolderId{"A"});
    EXPECT_EQ(stats.files, 2);
    EXPECT_EQ(stats.bytes, 15);
    // Unlike the id list above, which is empty for C, the totals ignore the status of the folder
    // they start from.
    EXPECT_EQ(compute_subtree_stats(db(), layout(), FolderId{"C"}).files, 1); // its own, through active D
}

TEST_F(FmCounters, RepairsWithNothingToDoOrOnlyATrashedFolder)
{
    folder("A", kRoot);
    folder("T", "A", "deleted");
    file("1", "T", 7);
    file("2", "A", 3);
    settle();
    set("T", "subtree_files_active_count = 99");
    set("A", "subtree_files_active_count = 42");
    // This value moves when another connection commits, so if it is unchanged after the two calls,
    // neither of them wrote anything. With no folder named, or just an empty id, a repair counts
    // as successful.
    const auto version = scalar("PRAGMA data_version");
    EXPECT_TRUE(repair_counter_paths(path(), {}));
    EXPECT_TRUE(repair_counters_around(path(), {FolderId{}}));
    EXPECT_EQ(scalar("PRAGMA data_version"), version);
    // T itself is skipped, but the folders above it are mended: A goes from 42 to 1, because file
    // 2 counts and file 1 in the trash folder does not.
    EXPECT_TRUE(repair_counter_paths(path(), {FolderId{"T"}}));
    EXPECT_EQ(stored("T").subtree_files_active_count, 99); // a trashed folder's values are no one's
    EXPECT_EQ(stored("A").subtree_files_active_count, 1);
    EXPECT_EQ(stored(kRoot).subtree_files_active_count, 1);
}

// An active folder below a trashed one keeps exact counters, so a repair around the trashed folder reaches
// it: here X comes back with values that were nobody's while it was trashed.
TEST_F(FmCounters, RepairAroundATrashedFolderMendsTheActiveFoldersBelowIt)
{
    // Y is the one active folder, below two trashed ones. That lets X become active later while P
    // above it stays in the trash.
    folder("P", kRoot, "deleted");
    folder("X", "P", "deleted");
    folder("Y", "X");
    file("1", "X", 7);
    file("2", "Y", 5);
    settle();
    set("X",
        "subtree_files_active_count = 99, subtree_files_active_bytes = 99, subtree_folders_active_count = 9");
    // A raw status change updates direct counters through the triggers and leaves the planted 99
    // and 9 on X.
    db().exec("UPDATE folders SET status = 'active' WHERE id = 'X'");
    // The repair is asked for P, so it must look below a trashed folder to find X. X then holds
    // its own file and that of Y: 2 files and 7 + 5 = 12 bytes.
    EXPECT_TRUE(repair_counters_around(path(), {FolderId{"P"}}));
    expect_exact();
    EXPECT_EQ(stored("X").subtree_files_active_count, 2);
    EXPECT_EQ(stored("X").subtree_files_active_bytes, 12);
}

// A folder written back active takes fresh subtree values, not the ones it kept in the trash.
TEST_F(FmCounters, AFolderBackFromTheTrashTakesFreshSubtreeValues)
{
    folder("X", kRoot, "deleted");
    folder("Y", "X");
    file("1", "X", 7);
    file("2", "Y", 5);
    settle();
    set("X",
        "subtree_files_active_count = 99, subtree_files_active_bytes = 99, subtree_folders_active_count = 9");
    // X exists already, so this call rewrites its row with an active status. Fresh totals must be
    // worked out before they are added to the chain above, or the planted 99 would reach the root
    // as well.
    ASSERT_TRUE(
        insert_folder(path(), FolderRow{"X", "X", "", std::string(kRoot), std::string("active")}).ok());
    expect_exact();
    EXPECT_EQ(stored("X").subtree_files_active_count, 2);
    EXPECT_EQ(stored(kRoot).subtree_files_active_bytes, 12);
}

TEST_F(FmCounters, PathRepairAfterTrashingASubtree)
{
    // A chain from P through Q and S to S1. Trashing S takes files 1 and 2 out of Q's totals and
    // leaves file 3.
    folder("P", kRoot);
    folder("Q", "P");
    folder("S", "Q");
    folder("S1", "S");
    file("1", "S", 100);
    file("2", "S1", 50);
    file("3", "Q", 1);
    settle();
    // Trashed with the triggers alone: the direct counters follow, the subtree ones do not.
    db().exec("UPDATE folders SET status = 'deleted' WHERE id = 'S'");
    EXPECT_EQ(stored("Q").child_folders_active_count, 0);
    // Still the old total of three files, which proves that the repair below has something to
    // mend.
    EXPECT_EQ(stored("Q").subtree_files_active_count, 3);
    // Must exist before the repair runs, so that it catches the message the repair logs.
    test::LogCapture log("file_manager");
    EXPECT_TRUE(repair_counter_paths(path(), {FolderId{"Q"}}));
    // Three folders are visited and updated, namely Q and the two above it, P and the root. The
    // expected text follows the wording of the log message exactly.
    EXPECT_TRUE(
        log.contains("Riparazione contatori percorsi completata roots=['Q'] folders=3 updates=3 ms="));
    expect_exact();
    // What is left below P is file 3 and the folder Q, so both totals are 1.
    EXPECT_EQ(stored("P").subtree_files_active_count, 1);
    EXPECT_EQ(stored("P").subtree_folders_active_count, 1);
}

TEST_F(FmCounters, RequestedChildFreshOtherChildStored)
{
    folder("P", kRoot);
    folder("A", "P");
    folder("B", "P");
    file("1", "A", 10);
    file("2", "B", 20);
    settle();
    set("A", "subtree_files_active_count = 500, subtree_files_active_bytes = 500");
    set("B",
        "subtree_files_active_count = 7, subtree_files_active_bytes = 70, subtree_folders_active_count = 2");
    // The plan is worked out without writing anything. P and A are asked for, so they are computed
    // afresh; B is not, so its planted values are taken as stored although the true count is 1.
    // The id without a row adds no update.
    const auto plan =
        counter_update_plan_in_conn(db(), layout(), {FolderId{"P"}, FolderId{"A"}, FolderId{"gone"}});
    ASSERT_EQ(plan.updates.size(), 2u);
    // A has to come before P, since P's totals are built from the fresh values of A.
    EXPECT_EQ(plan.updates[0].id.value, "A"); // deepest first
    EXPECT_EQ(plan.assignments.size(), 6u);
    const auto& p = plan.updates[1].counters;
    EXPECT_EQ(p.subtree_files_active_count, 1 + 7); // A fresh, B stored
    EXPECT_EQ(p.subtree_files_active_bytes, 10 + 70);
    EXPECT_EQ(p.subtree_folders_active_count, 2 + 2); // A and B, and B's stored two
    EXPECT_EQ(p.child_folders_active_count, 2);
}

TEST_F(FmCounters, BackfillTest)
{
    folder("A", kRoot);
    // All totals are 0 here, which is right as long as there is no active file. Zeros become a
    // sign of missing values once a file exists.
    EXPECT_FALSE(counters_need_backfill(db())); // no active file
    file("1", "A", 10);
    db().exec("UPDATE folders SET subtree_files_active_count = 0, subtree_files_active_bytes = 0");
    EXPECT_TRUE(counters_need_backfill(db()));
    settle();
    EXPECT_FALSE(counters_need_backfill(db()));
    // The file count stays right this time, so zero bytes alone must be enough to ask for a
    // backfill.
    db().exec("UPDATE folders SET subtree_files_active_bytes = 0");
    EXPECT_TRUE(counters_need_backfill(db()));
}

// Random creates, moves, trash and restore (active files under trashed folders included) through the
// store's writers and their deltas, and raw changes the triggers alone follow, repaired locally: every
// active folder's six counters and every folder's direct ones stay those of a whole recount.
TEST_F(FmCounters, DeltasAndLocalRepairsKeepEveryCounterExact)
{
    std::mt19937 rng(20261219);
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const auto chance = [&](int percent) {
        return static_cast<int>(pick(100)) < percent;
    };
    // Both stores work on the file by path and the checks read it through the test's own
    // connection, so they see what the stores have committed.
    FileRowStore files_store(path(), IdentifierKeys::off());
    TrashStore trash(path(), IdentifierKeys::off());
    // Folders are trashed in this test but not deleted, so the list just grows and the root stays
    // at index 0.
    std::vector<std::string> folders{kRoot};
    std::vector<std::string> files;
    int next = 0;
    const auto parent_of = [&](const std::string& id) {
        return db()
            .execAndGet("SELECT COALESCE(parent_folders, '') FROM folders WHERE id = '" + id + "'")
            .getString();
    };
    for (int op = 0; op < 600; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        // May be a trashed folder, so files and folders also land below the trash, where they must
        // not count further up.
        const auto some_folder = folders[pick(folders.size())];
        switch (pick(10)) {
        case 0:
        case 1: {
            const auto id = "F" + std::to_string(next++);
            ASSERT_TRUE(
                insert_folder(path(), FolderRow{id, id, "", some_folder, chance(85) ? "active" : "deleted"})
                    .ok());
            folders.push_back(id);
            break;
        }
        case 2:
        case 3: {
            FileRow row;
            row.message_id = std::to_string(next++);
            row.channel_id = "-1001";
            row.peso = static_cast<double>(pick(5000)) + (chance(20) ? 0.75 : 0.0);
            row.file_name = "f" + row.message_id;
            row.parent_id = some_folder;
            ASSERT_TRUE(files_store.insert_file(row).ok());
            files.push_back(row.message_id);
            break;
        }
        case 4:
            if (!files.empty()) {
                ASSERT_TRUE(files_store
                                .update_file_parent(MessageRef{files[pick(files.size())]},
                                                    ChannelRef{"-1001"},
                                                    FolderId{some_folder})
                                .ok());
            }
            break;
        case 5:
            if (!files.empty()) {
                // Deleted ids stay in the list, so a file may be trashed twice or restored while
                // active. Both calls must succeed and must not apply their delta a second time.
                const auto& id = files[pick(files.size())];
                ASSERT_TRUE((chance(50) ? files_store.delete_file(MessageRef{id}, ChannelRef{"-1001"})
                                        : files_store.restore_file(MessageRef{id}, ChannelRef{"-1001"}))
                                .ok());
            }
            break;
        case 6:
            if (folders.size() > 1) {
                // Move, trash or restore a folder; a move below itself is refused.
                const auto& moved = folders[1 + pick(folders.size() - 1)];
                // In 70% of cases no status is given, so the folder keeps the one it has. Together
                // with the choice of parent below this gives moves, status changes, both at once,
                // or a rewrite that changes nothing.
                const auto status = chance(70)
                                        ? std::optional<std::string>()
                                        : std::optional<std::string>(chance(50) ? "deleted" : "active");
                (void)insert_folder(
                    path(), FolderRow{moved, moved, "", chance(60) ? some_folder : parent_of(moved), status});
            }
            break;
        case 7:
            if (folders.size() > 1 && chance(40)) {
                // Starts at index 1 to leave out the root. The folder may be active already, and
                // restoring it must then succeed and leave the counters exact.
                ASSERT_TRUE(trash.restore_items({}, {FolderId{folders[1 + pick(folders.size() - 1)]}}).ok());
            }
            break;
        default: {
            // Raw changes only the triggers see, then the local repair their writer would run.
            if (folders.size() < 3)
                break;
            const auto& a = folders[1 + pick(folders.size() - 1)];
            const auto& b = folders[pick(folders.size())];
            if (chance(50) && !files.empty()) {
                // Takes the folder of a random file and moves all the files in it to b with one
                // statement, so the triggers must handle many rows at once.
                const auto old_parent = db().execAndGet("SELECT parent_id FROM files WHERE message_id = '" +
                                                        files[pick(files.size())] + "'")
                                            .getString();
                db().exec("UPDATE files SET parent_id = '" + b + "' WHERE parent_id = '" + old_parent + "'");
                // Both ends are named: the old folder's chain has lost the files and the new
                // folder's chain has gained them. Repairing one end would leave the other chain
                // stale.
                ASSERT_TRUE(repair_counter_paths(path(), {FolderId{old_parent}, FolderId{b}}));
            } else {
                // The flipped folder's parent is the place to repair around: it reaches a itself
                // and the folders above.
                const auto before = parent_of(a);
                db().exec(
                    "UPDATE folders SET status = CASE status WHEN 'active' THEN 'deleted' ELSE 'active' END"
                    " WHERE id = '" +
                    a + "'");
                ASSERT_TRUE(repair_counters_around(path(), {FolderId{before}}));
            }
            break;
        }
        }
        // The comparison reads every folder, so it runs after each 50 operations, 12 times in all.
        // A mistake made in between stays in the counters and shows at the next check.
        if (op % 50 == 49) {
            expect_exact();
            // Stops at the first failed check, since the same wrong counters would fail again in
            // the later ones.
            if (HasFailure())
                return;
        }
    }
}

} // namespace
} // namespace qv::storage::index
