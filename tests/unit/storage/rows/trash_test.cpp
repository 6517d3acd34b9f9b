/*
 * Runs TrashStore over a small tree of active and trashed folders and checks the listings, pages,
 * restores, permanent deletions and the emptying of the trash. A fixture writes the rows and
 * settles the counters; a job then changes the rows, and the test compares row states, reported
 * counts and the folder counters with a fresh recount. That last comparison has a meaning only
 * when the counters were exact before the job, so tests that add active rows by hand settle them
 * again. Several case tables share one database, so a case starts from what the earlier ones left.
 */
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/file_rows.h"
#include "storage/index/trash.h"
#include "support/temp_data_root.h"
#include "unit/storage/rows/rows_test_support.h"

namespace qv::storage::index {
namespace {

// Tree used by most cases:  root - T (trashed) - S (trashed) - U (trashed)
//                                            \- L (active, restored on its own)
//                            root - K (active)
class Trash : public index_test::IndexDbFixture
{
protected:
    // The base class must run first, as the rows below go into the database it prepares. Files 1
    // to 6 belong to channel -1001, and folder T is named nT, S is nS and so on, which the
    // expected pairs and paths rely on. L and file 6 are active below the trashed T: these are the
    // awkward rows that emptying must keep.
    void SetUp() override
    {
        IndexDbFixture::SetUp();
        folder("T", "0000000000", "deleted");
        folder("S", "T", "deleted");
        folder("U", "S", "deleted");
        folder("L", "T", "active");
        folder("K", "0000000000");
        file("1", "T", 10, "deleted");
        file("2", "S", 20, "deleted");
        file("3", "U", 30, "deleted");
        file("4", "L", 40, "active");
        file("5", "K", 50, "deleted");
        file("6", "T", 60, "active"); // restored on its own into a trashed folder
        rows_test::settle_counters(db());
    }

    TrashStore store() { return TrashStore(path(), IdentifierKeys::off()); }

    // The word gone stands for a missing row, so a test can tell a removed row from one still
    // marked as deleted.
    std::string status_of_folder(const std::string& id)
    {
        SQLite::Statement q(db(), "SELECT status FROM folders WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() : "gone";
    }

    std::string status_of_file(const std::string& message)
    {
        SQLite::Statement q(db(), "SELECT status FROM files WHERE message_id = ?");
        q.bind(1, message);
        return q.executeStep() ? q.getColumn(0).getString() : "gone";
    }
};

TEST_F(Trash, ListingsShowTopLevelAndChildren)
{
    auto trash = store();
    const auto top = trash.get_top_level_trash_items();
    ASSERT_TRUE(top.ok()) << top.error().message;
    // S and U are trashed too, but they lie below T and are reached by opening it; file 5 is
    // listed here because its folder K is active.
    ASSERT_EQ(top->folders.size(), 1u);
    EXPECT_EQ(top->folders[0].id, "T");
    ASSERT_EQ(top->files.size(), 1u);
    EXPECT_EQ(top->files[0].message_id, "5");
    EXPECT_EQ(top->files[0].channel_id, "-1001");

    const auto inside = trash.get_trash_items_in_folder(FolderId{"T"});
    ASSERT_TRUE(inside.ok());
    // The live L and file 6 also sit in T and are left out, and file 2 does not show because it is
    // one level further down.
    ASSERT_EQ(inside->folders.size(), 1u);
    EXPECT_EQ(inside->folders[0].id, "S");
    ASSERT_EQ(inside->files.size(), 1u);
    EXPECT_EQ(inside->files[0].message_id, "1");
    EXPECT_TRUE(trash.get_trash_items_in_folder(FolderId{"missing"})->folders.empty());
}

TEST_F(Trash, RestoreTakesChannelThenMessage)
{
    struct Case
    {
        const char* what;
        std::vector<FilePair> files;
        std::vector<FolderId> folders;
        std::vector<std::pair<std::string, std::string>> want; // row -> status ("f:<message>" or folder id)
    };

    // No case resets the rows: file 5 stays in the trash through the first two cases, until the
    // third restores it from a pair listed twice. The last case restores S with its subfolder U
    // and files 2 and 3, while T and its file 1 stay trashed.
    const Case cases[] = {
        {"swapped pair restores nothing", {{"5", "-1001"}}, {}, {{"f:5", "deleted"}}},
        {"empty parts and root are dropped",
         {{"", "5"}, {"-1001", ""}},
         {FolderId{"0000000000"}, FolderId{""}},
         {{"f:5", "deleted"}}},
        {"pair", {{"-1001", "5"}, {"-1001", "5"}}, {}, {{"f:5", "active"}}},
        {"subfolder of a trashed folder",
         {},
         {FolderId{"S"}},
         {{"S", "active"},
          {"U", "active"},
          {"f:2", "active"},
          {"f:3", "active"},
          {"T", "deleted"},
          {"f:1", "deleted"}}},
    };
    auto trash = store();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto done = trash.restore_items(c.files, c.folders);
        ASSERT_TRUE(done.ok()) << done.error().message;
        for (const auto& [row, status] : c.want) {
            SCOPED_TRACE(row);
            EXPECT_EQ(row.starts_with("f:") ? status_of_file(row.substr(2)) : status_of_folder(row), status);
        }
        rows_test::expect_counters_equal_recount(db());
    }
}

TEST_F(Trash, ACountedRestoreSaysWhatBecameActiveAndNothingForRowsThatWereNotInTheTrash)
{
    struct Case
    {
        const char* what;
        std::vector<FilePair> files;
        std::vector<FolderId> folders;
        std::int64_t files_restored, folders_restored;
    };

    // The counts depend on the order. Restoring S gives files 2 and 3 and folders S and U; T
    // afterwards adds file 1 and itself, once each, although file 1 is listed and also lies inside
    // T.
    const Case cases[] = {
        {"a trashed file listed twice", {{"-1001", "5"}, {"-1001", "5"}}, {}, 1, 0},
        {"the same file, active now", {{"-1001", "5"}}, {}, 0, 0},
        {"a message the index does not hold", {{"-1001", "999"}}, {}, 0, 0},
        {"a folder without a row", {}, {FolderId{"missing"}}, 0, 0},
        {"a trashed subtree", {}, {FolderId{"S"}}, 2, 2},
        {"its parent, with a file inside it listed too", {{"-1001", "1"}}, {FolderId{"T"}}, 1, 1},
    };
    auto trash = store();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto done = trash.restore_items_counted(c.files, c.folders);
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_EQ(done->files, c.files_restored);
        EXPECT_EQ(done->folders, c.folders_restored);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE status = 'deleted'"), 0);
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Trash, PermanentDeletionTakesTheWholeSubtree)
{
    auto trash = store();
    // The root is dropped from a selection. Taking it at its word would delete the whole tree, so
    // the six folders, root included, must remain.
    const auto none = trash.delete_items_permanently({}, {FolderId::root()});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->files_deleted, 0);
    EXPECT_EQ(none->folders_deleted, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders"), 6);

    // T holds S, U and the active L; files 1, 2, 3, 4 (active) and 6 (active), plus the listed 5.
    const auto gone =
        trash.delete_items_permanently({{"-1001", "5"}, {"5", "-1001"}}, {FolderId{"T"}, FolderId{"T"}});
    ASSERT_TRUE(gone.ok()) << gone.error().message;
    // The swapped pair matches no row and the second T adds nothing, so the totals count each row
    // once.
    EXPECT_EQ(gone->files_deleted, 6);
    EXPECT_EQ(gone->folders_deleted, 4);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders"), 2) << "root and K stay";
    EXPECT_EQ(status_of_folder("K"), "active");
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Trash, EmptyFoldersAreTheTopMostFullyEmptyOnes)
{
    auto trash = store();
    // T holds file 1 and a live L: not empty. S holds a file. Nothing is empty yet.
    EXPECT_TRUE(trash.list_empty_trash_folders()->empty());
    // With files 2 and 3 gone, S and its child U hold nothing, while T still has files 1 and 6 and
    // the live L. S is listed as the top of that empty branch, and U becomes its one empty
    // descendant.
    db().exec("DELETE FROM files WHERE message_id IN ('2', '3')");
    rows_test::settle_counters(db());
    auto listed = trash.list_empty_trash_folders();
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "S");
    EXPECT_EQ((*listed)[0].path, "nT/nS");
    EXPECT_EQ((*listed)[0].empty_descendants, 1);
    const auto below = trash.list_empty_trash_folders(FolderId{"T"});
    ASSERT_EQ(below->size(), 1u);
    // Paths start below the folder asked about: nT/nS in the full list becomes nS under T.
    EXPECT_EQ((*below)[0].path, "nS");
    EXPECT_TRUE(trash.list_empty_trash_folders(FolderId{"K"})->empty()) << "not a trashed folder";

    const auto not_candidate =
        trash.delete_empty_trash_folders(std::nullopt, EmptyFolderSelection::of({"T"}));
    ASSERT_TRUE(not_candidate.ok());
    EXPECT_EQ(not_candidate->requested, 0);
    EXPECT_EQ(status_of_folder("T"), "deleted");
    // An empty list names no folder: it deletes none, never every candidate.
    const auto none = trash.delete_empty_trash_folders(std::nullopt, EmptyFolderSelection::of({}));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->requested, 0);
    EXPECT_EQ(status_of_folder("S"), "deleted");

    const auto removed = trash.delete_empty_trash_folders(std::nullopt, EmptyFolderSelection::all());
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    // requested counts the listed folder S, while deleted counts rows and so includes U.
    // deleted_ids names just the top folder.
    EXPECT_EQ(removed->requested, 1);
    EXPECT_EQ(removed->deleted, 2);
    EXPECT_EQ(removed->deleted_ids, std::vector<std::string>{"S"});
    EXPECT_EQ(status_of_folder("U"), "gone");
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Trash, EmptyingKeepsLiveRowsBelowTrashedFolders)
{
    folder("M", "L");
    rows_test::settle_counters(db()); // every writer keeps the counters exact; the job keeps them so
    auto trash = store();
    const auto emptied = trash.empty_trash();
    ASSERT_TRUE(emptied.ok()) << emptied.error().message;
    // Files 1, 2, 3 and 5 and folders T, S and U go. moved_out counts L and file 6, the rows
    // lifted out of T; M and file 4 travel with L and are not counted.
    EXPECT_EQ(emptied->files, 4);
    EXPECT_EQ(emptied->folders, 3);
    EXPECT_EQ(emptied->moved_out, 2);
    // L and file 6 were below the trashed T: they now sit in T's nearest live ancestor, the root.
    EXPECT_EQ(status_of_folder("L"), "active");
    EXPECT_EQ(status_of_file("4"), "active");
    EXPECT_EQ(status_of_file("6"), "active");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE id = 'L' AND parent_folders = '0000000000'"), 1);
    EXPECT_EQ(db().execAndGet("SELECT path FROM folders WHERE id = 'L'").getString(), "nL");
    EXPECT_EQ(db().execAndGet("SELECT path FROM folders WHERE id = 'M'").getString(), "nL/nM");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE message_id = '6' AND parent_id = '0000000000'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE status = 'deleted'"), 0);
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Trash, EmptyingGoesInBatches)
{
    db().exec("BEGIN");
    SQLite::Statement add(db(),
                          "INSERT INTO files (channel_id, message_id, peso, file_name, parent_id, status)"
                          " VALUES ('-1009', ?, 1, 'x', 'K', 'deleted')");
    for (int i = 0; i < 12000 - 4; ++i) { // with the fixture's four trashed files: 12000
        add.reset();
        add.bind(1, "m" + std::to_string(i));
        add.exec();
    }
    db().exec("COMMIT");
    const auto emptied = store().empty_trash();
    ASSERT_TRUE(emptied.ok()) << emptied.error().message;
    EXPECT_EQ(emptied->files, 12000);
    // The default batch is 5000, so the batches take 5000, 5000 and 2000 rows. A fourth finds
    // nothing, and that is what ends the file phase.
    EXPECT_EQ(emptied->file_batches, 4) << "three deleting batches and one empty batch";
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Trash, BatchSizeFromEnvironment)
{
    struct Case
    {
        const char* value;
        std::int64_t want;
    };

    // An unset, empty or non-numeric value falls back to 5000, and 100 is raised to the lower
    // limit of 500.
    const Case cases[] = {{nullptr, 5000}, {"", 5000}, {"abc", 5000}, {"100", 500}, {"7000", 7000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        qv::test::ScopedEnv env("QUIVERLY_SQLITE_TRASH_DELETE_BATCH_SIZE", c.value);
        EXPECT_EQ(trash_delete_batch_size(), c.want);
    }
}

TEST_F(Trash, EncryptedRowsAreFoundByTheirPlainPair)
{
    const auto keys = rows_test::fresh_keys();
    FileRowStore rows(path(), keys);
    FileRow row;
    row.channel_id = "-1002";
    row.message_id = "9";
    row.file_name = "secret.mkv";
    row.parent_id = "K";
    row.peso = 5;
    ASSERT_TRUE(rows.insert_file(row).ok());
    ASSERT_TRUE(rows.delete_file(MessageRef{"9"}, ChannelRef{"-1002"}).ok());
    TrashStore trash(path(), keys);
    const auto top = trash.get_top_level_trash_items();
    ASSERT_TRUE(top.ok());
    // T and file 5 from the fixture are in the trash too, so the row is searched for, not expected
    // at a fixed place.
    bool listed = false;
    for (const auto& f : top->files) {
        listed = listed || (f.channel_id == "-1002" && f.message_id == "9");
    }
    EXPECT_TRUE(listed) << "identifiers are listed decrypted";
    ASSERT_TRUE(trash.restore_items({{"-1002", "9"}}, {}).ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE file_name = 'secret.mkv' AND status = 'active'"), 1);
    // The row is active again by now: a listed pair is deleted for good whether or not it is in
    // the trash.
    const auto gone = trash.delete_items_permanently({{"-1002", "9"}}, {});
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->files_deleted, 1);
    rows_test::expect_counters_equal_recount(db());
}

// The Info dialog shows a channel as "-100<id>"; a row may be stored bare, "-<id>" or "-100<id>". A pair in
// any of those forms restores it, in the clear and through the cipher.
TEST_F(Trash, ARestoreFindsTheRowWhateverFormItsChannelWasStoredIn)
{
    struct Case
    {
        const char* stored;
        const char* asked;
        bool cipher;
    };

    // The asked form differs from the stored one in each case, and one has spaces around it. With
    // the cipher the channel is stored as a token, so matching cannot rest on comparing the stored
    // text with the asked one.
    const Case cases[] = {{"2000000001", "-1002000000001", false},
                          {"-1002000000001", "2000000001", false},
                          {"-2000000001", "-1002000000001", false},
                          {"2000000001", " -1002000000001 ", false},
                          {"2000000001", "-1002000000001", true},
                          {"-1002000000001", "2000000001", true}};
    // Messages start at 101, clear of the fixture's 1 to 6, and go up for each case because the
    // cases name the same channel in different forms. A reused number could make an insert update
    // an earlier row.
    int message = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " asked as " + c.asked + (c.cipher ? " with the cipher" : ""));
        // Each cipher case gets its own key, so rows written under other keys, or none, are in the
        // table at the same time and must not disturb the lookup.
        const auto keys = c.cipher ? rows_test::fresh_keys() : IdentifierKeys::off();
        FileRowStore rows(path(), keys);
        FileRow row;
        row.channel_id = c.stored;
        row.message_id = std::to_string(++message);
        row.file_name = "f" + row.message_id;
        row.parent_id = "K";
        row.peso = 5;
        ASSERT_TRUE(rows.insert_file(row).ok());
        ASSERT_TRUE(rows.delete_file(MessageRef{row.message_id}, ChannelRef{c.stored}).ok());
        TrashStore trash(path(), keys);
        const auto restored =
            trash.restore_items_counted({{ChannelRef{c.asked}, MessageRef{row.message_id}}}, {});
        ASSERT_TRUE(restored.ok()) << restored.error().message;
        EXPECT_EQ(restored->files, 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE file_name = '" + row.file_name +
                         "' AND status = 'active'"),
                  1);
    }
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Trash, TheFilterReadsAPairOnlyFromDigits)
{
    EXPECT_EQ(trash_filter_pair("-1002000000001:20"),
              std::make_pair(std::string("-1002000000001"), std::string("20")));
    EXPECT_EQ(trash_filter_pair(" 123 : 4 "), std::make_pair(std::string("123"), std::string("4")));
    // Both sides must be digits, with a minus allowed before the channel; a minus alone is not
    // enough. Other text gives no pair, even when it holds a colon.
    EXPECT_FALSE(trash_filter_pair("movie: part 2"));
    EXPECT_FALSE(trash_filter_pair("12:ab"));
    EXPECT_FALSE(trash_filter_pair(":4"));
    EXPECT_FALSE(trash_filter_pair("-:4"));
}

// Pages of the trash by keyset: folders by name, then files newest first, every row once across pages,
// the same order as one read of everything.
TEST_F(Trash, PagesListEveryRowOnceInOrder)
{
    for (int i = 0; i < 7; ++i)
        folder("P" + std::to_string(i), "T", "deleted");
    for (int i = 0; i < 9; ++i)
        file(std::to_string(200 + i), "T", 1, "deleted");
    // Three dates shared by ten trashed files give many ties, and the names n0 and n1 do the same
    // for the P folders. A cursor that kept just the date or the name would skip or repeat rows at
    // a page edge.
    db().exec(
        "UPDATE files SET date = '2024-01-0' || (CAST(message_id AS INTEGER) % 3) WHERE parent_id = 'T'");
    db().exec("UPDATE folders SET name = 'n' || (CAST(substr(id, 2) AS INTEGER) % 2) WHERE id LIKE 'P%'");
    auto trash = store();
    const TrashQuery query{FolderId{"T"}, ""};
    const auto all = trash.get_trash_page(query, {}, 1000);
    ASSERT_TRUE(all.ok()) << all.error().message;
    EXPECT_FALSE(all->more);
    ASSERT_EQ(all->rows.size(), 8u + 10u); // S, P0..P6; files 1 and 200..208 (6 is active)
    // The sizes cover single rows, a page that cuts through ties, one that ends exactly with the
    // eighth and last folder, so the next starts on files, and one that holds all 18 rows.
    for (const std::int64_t size : {1, 3, 8, 18}) {
        SCOPED_TRACE(size);
        std::vector<std::string> seen;
        TrashCursor cursor;
        // The loop ends when more is false. The guard stops it after 100 pages should the cursor
        // fail to move on, well above the 18 pages of rows that the smallest size needs.
        for (int guard = 0; guard < 100; ++guard) {
            const auto page = trash.get_trash_page(query, cursor, size);
            ASSERT_TRUE(page.ok());
            for (const auto& row : page->rows)
                seen.push_back((row.is_folder ? "d:" : "f:") + row.id);
            if (!page->more)
                break;
            cursor = page->next;
        }
        std::vector<std::string> want;
        for (const auto& row : all->rows)
            want.push_back((row.is_folder ? "d:" : "f:") + row.id);
        EXPECT_EQ(seen, want);
    }
    for (std::size_t i = 1; i < all->rows.size(); ++i) {
        const auto& a = all->rows[i - 1];
        const auto& b = all->rows[i];
        if (!a.is_folder && !b.is_folder) {
            EXPECT_GE(a.date, b.date);
        }
        EXPECT_FALSE(!a.is_folder && b.is_folder) << "folders come first";
    }
    // The top level, a name filter over the whole trash and a pair.
    const auto top = trash.get_trash_page({}, {}, 100);
    ASSERT_TRUE(top.ok());
    ASSERT_EQ(top->rows.size(), 2u);
    EXPECT_EQ(top->rows[0].id, "T");
    EXPECT_EQ(top->rows[1].id, "5");
    const auto named = trash.get_trash_page({std::nullopt, "n1"}, {}, 100);
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named->rows.size(), 3u); // P1, P3, P5
    // Channel 1 is the bare form of -1001, under which the fixture stored the message: -100
    // followed by 1.
    const auto pair = trash.get_trash_page({std::nullopt, "1:205"}, {}, 100);
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(pair->rows.size(), 1u);
    EXPECT_EQ(pair->rows[0].id, "205");
}

// The jobs recount the folders they touched and those above, not the whole database: a folder elsewhere
// whose counters someone spoiled keeps them, while everything the job changed equals a recount.
TEST_F(Trash, JobsRecountOnlyTheTouchedFoldersAndTheirAncestors)
{
    folder("O", "0000000000"); // outside every selection
    file("7", "O", 70);
    rows_test::settle_counters(db());

    struct Case
    {
        const char* what;
        std::function<Result<void>(TrashStore&)> run;
    };

    // The cases build on each other: file 5, S and U are restored first, then U is deleted for
    // good along with file 3 inside it and the live file 4, and the emptying takes T and file 1.
    const Case cases[] = {
        {"restore_items",
         [](TrashStore& t) {
             return t.restore_items({{"-1001", "5"}}, {FolderId{"S"}});
         }},
        {"delete_items_permanently",
         [](TrashStore& t) -> Result<void> {
             QV_TRY_VOID(t.delete_items_permanently({{"-1001", "4"}}, {FolderId{"U"}}));
             return ok_result();
         }},
        {"empty_trash",
         [](TrashStore& t) -> Result<void> {
             QV_TRY_VOID(t.empty_trash());
             return ok_result();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rows_test::settle_counters(db());
        // O holds one file, so 999 is plainly wrong. Settling just before keeps the rest exact and
        // leaves this as the single difference.
        db().exec("UPDATE folders SET subtree_files_active_count = 999 WHERE id = 'O'");
        auto trash = store();
        const auto done = c.run(trash);
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_EQ(stored("O").subtree_files_active_count, 999) << "not part of the job: not recounted";
        // The job sums the stored totals of child folders, so the root took in 999 where O has 1.
        // That is 998 too many, taken off again below.
        db().exec("UPDATE folders SET subtree_files_active_count = 1 WHERE id = 'O'");
        // With O's own spoiling undone, the root's totals (which sum O's) must agree with a recount.
        db().exec("UPDATE folders SET subtree_files_active_count = subtree_files_active_count - 998"
                  " WHERE id = '0000000000'");
        rows_test::expect_counters_equal_recount(db());
    }

    // The baseline scope recounts everything, the spoiled folder included.
    rows_test::settle_counters(db());
    db().exec("UPDATE folders SET subtree_files_active_count = 999 WHERE id = 'O'");
    auto whole = store();
    whole.set_recount_scope(RecountScope::whole);
    // T was removed by the emptying above, so there is nothing to restore. The recount must run
    // all the same, and in this scope it brings O back from 999 to 1.
    ASSERT_TRUE(whole.restore_items({}, {FolderId{"T"}}).ok());
    EXPECT_EQ(stored("O").subtree_files_active_count, 1);
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Trash, RandomSelectionsKeepCountersExact)
{
    // A fixed seed gives the same trees and selections on each run of one build, so a failing
    // round can be repeated.
    std::mt19937 rng(20261219);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        db().exec("DELETE FROM files; DELETE FROM folders WHERE id <> '0000000000'");
        std::vector<std::string> ids{"0000000000"};
        for (int i = 0; i < 25; ++i) {
            const auto id = "F" + std::to_string(i);
            // A parent is picked from the folders made so far, so the tree has no cycle. Status is
            // picked on its own, which can put active folders below trashed ones and the reverse.
            folder(id, ids[rng() % ids.size()], rng() % 3 == 0 ? "deleted" : "active");
            ids.push_back(id);
        }
        for (int i = 0; i < 60; ++i) {
            file(std::to_string(i),
                 ids[rng() % ids.size()],
                 1 + rng() % 100,
                 rng() % 3 == 0 ? "deleted" : "active");
        }
        rows_test::settle_counters(db());
        std::vector<FilePair> files;
        std::vector<FolderId> folders;
        for (int i = 0; i < 4; ++i) {
            files.push_back({ChannelRef{"-1001"}, MessageRef{std::to_string(rng() % 60)}});
            // Index 0 is the root and is skipped: 1 + rng() % 25 runs from 1 to 25.
            folders.push_back(FolderId{ids[1 + rng() % 25]});
        }
        auto trash = store();
        switch (round % 3) {
        case 0:
            ASSERT_TRUE(trash.restore_items(files, folders).ok());
            break;
        case 1:
            ASSERT_TRUE(trash.delete_items_permanently(files, folders).ok());
            break;
        default:
            ASSERT_TRUE(trash.empty_trash().ok());
        }
        rows_test::expect_counters_equal_recount(db());
    }
}

TEST_F(Trash, AStopBeforeAStepChangesNothingAndProgressEndsAtAHundred)
{
    const auto before = rows_test::stored_counters(db());
    StopSource stop;
    stop.request_stop();
    auto trash = store();
    const auto restored = trash.restore_items({}, {FolderId{"T"}}, stop.token(), null_progress());
    // Restoring and permanent deletion answer a stop with the canceled error; emptying instead
    // succeeds with stopped set and zero counts.
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().code, ErrorCode::canceled);
    EXPECT_EQ(status_of_folder("T"), "deleted") << "the transaction was rolled back";
    const auto deleted =
        trash.delete_items_permanently({{"-1001", "1"}}, {FolderId{"S"}}, stop.token(), null_progress());
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().code, ErrorCode::canceled);
    EXPECT_EQ(status_of_folder("S"), "deleted");
    const auto emptied = trash.empty_trash(stop.token(), null_progress());
    ASSERT_TRUE(emptied.ok());
    EXPECT_TRUE(emptied->stopped);
    EXPECT_EQ(emptied->files + emptied->folders, 0);
    EXPECT_EQ(rows_test::stored_counters(db()), before);

    std::vector<int> percents;
    ProgressCallback progress([&](int percent, std::string_view) { percents.push_back(percent); });
    // A default StopToken carries no stop, so this run finishes: the percentages never go down and
    // the last is 100.
    const auto full = trash.empty_trash(StopToken(), progress);
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(full->stopped);
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    rows_test::expect_counters_equal_recount(db());
}

// Keeps the Trash tree and adds the parent of a row to what can be checked, since a row restored
// below a trashed folder would be active and yet out of reach.
class RestoreUnderTrash : public Trash
{
protected:
    std::string parent_of_folder(const std::string& id)
    {
        SQLite::Statement q(db(), "SELECT parent_folders FROM folders WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() : "gone";
    }

    std::string parent_of_file(const std::string& message)
    {
        SQLite::Statement q(db(), "SELECT parent_id FROM files WHERE message_id = ?");
        q.bind(1, message);
        return q.executeStep() ? q.getColumn(0).getString() : "gone";
    }

    /// Active files that every listing reaches: their whole chain is out of the trash.
    std::int64_t visible_active_files()
    {
        // The walk starts at the root and enters active folders alone, so a file below a trashed
        // folder is not counted even when its own status is active. UNION drops repeated ids,
        // which also ends the walk if the folders formed a loop.
        return scalar(
            "WITH RECURSIVE open(id) AS (SELECT '0000000000' UNION"
            " SELECT f.id FROM folders f JOIN open o ON f.parent_folders = o.id"
            " WHERE f.status = 'active')"
            " SELECT COUNT(*) FROM files WHERE status = 'active' AND parent_id IN (SELECT id FROM open)");
    }
};

TEST_F(RestoreUnderTrash, AFolderJoinsItsNearestOpenAncestor)
{
    const auto active_before = scalar("SELECT COUNT(*) FROM files WHERE status = 'active'");
    auto trash = store();
    ASSERT_TRUE(trash.restore_items({}, {FolderId{"S"}}).ok());
    EXPECT_EQ(status_of_folder("S"), "active");
    EXPECT_EQ(status_of_folder("T"), "deleted");
    EXPECT_EQ(parent_of_folder("S"), "0000000000") << "T is still trashed";
    EXPECT_EQ(parent_of_folder("U"), "S");
    // U keeps S as its parent, but its stored path has no part for T, since S now sits in the
    // root.
    EXPECT_EQ(db().execAndGet("SELECT path FROM folders WHERE id = 'U'").getString(), "nS/nU");
    // Files 2 and 3 came back with S and U, and every listing reaches them.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE status = 'active'"), active_before + 2);
    EXPECT_EQ(scalar("SELECT subtree_files_active_count FROM folders WHERE id = 'S'"), 2);
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(RestoreUnderTrash, ASingleFileJoinsItsNearestOpenAncestor)
{
    folder("A", "K", "deleted");
    folder("B", "A", "deleted");
    file("7", "B", 70, "deleted");
    rows_test::settle_counters(db());

    struct Case
    {
        const char* message;
        const char* parent;
    };

    // 3 lies in U below S below T (all trashed); 1 directly in T; 7 in B below A below the active K.
    for (const Case& c : {Case{"3", "0000000000"}, Case{"1", "0000000000"}, Case{"7", "K"}}) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(store().restore_items({{"-1001", c.message}}, {}).ok());
        EXPECT_EQ(status_of_file(c.message), "active");
        // The climb goes past each trashed folder: 7 leaves B and A for K, while 3 passes U, S and
        // T to the root.
        EXPECT_EQ(parent_of_file(c.message), c.parent);
        rows_test::expect_counters_equal_recount(db());
    }
    // Files 3, 1 and 7 are visible by now, and 4 and 6 are active but below T: 3 equals 5 - 2.
    EXPECT_EQ(visible_active_files(), scalar("SELECT COUNT(*) FROM files WHERE status = 'active'") - 2)
        << "only files 4 and 6, put below T by hand in the fixture, are hidden";
}

TEST_F(Trash, EmptyingWhileAFolderIsTrashedLeavesNoFilelessTrash)
{
    folder("F", "K");
    file("8", "F", 80);
    file("9", "F", 90);
    rows_test::settle_counters(db());
    // Reports: the start, the file batch, the empty file batch; then the folder phase begins. Another
    // process trashes F right there.
    int reports = 0;
    ProgressCallback progress([&](int, std::string_view) {
        // By the third report files 1, 2, 3 and 5 are gone and the file phase has ended, so the
        // folder phase meets a trashed F that still holds files 8 and 9.
        if (++reports == 3) {
            db().exec("UPDATE files SET status = 'deleted' WHERE parent_id = 'F'");
            db().exec("UPDATE folders SET status = 'deleted' WHERE id = 'F'");
            rows_test::settle_counters(db()); // as the trashing writer keeps them
        }
    });
    const auto emptied = store().empty_trash(StopToken(), progress);
    ASSERT_TRUE(emptied.ok()) << emptied.error().message;
    ASSERT_GE(reports, 3);
    EXPECT_EQ(status_of_folder("F"), "gone");
    EXPECT_EQ(status_of_file("8"), "gone");
    EXPECT_EQ(status_of_file("9"), "gone");
    EXPECT_EQ(emptied->files, 6);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE status = 'deleted'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE status = 'deleted'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE parent_id NOT IN (SELECT id FROM folders)"
                     " AND parent_id <> '0000000000'"),
              0);
    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Trash, EmptyingRepeatsWhileRowsAreTrashedMeanwhile)
{
    // A file trashed during the folder phase: the next round takes it.
    int reports = 0;
    ProgressCallback progress([&](int, std::string_view) {
        // The test for exactly 4 makes this happen once. File 4 is active until then, so the file
        // phase has passed it by, and a single round of files and folders would leave it in the
        // trash.
        if (++reports == 4) {
            db().exec("UPDATE files SET status = 'deleted' WHERE message_id = '4'");
            rows_test::settle_counters(db());
        }
    });
    const auto emptied = store().empty_trash(StopToken(), progress);
    ASSERT_TRUE(emptied.ok()) << emptied.error().message;
    EXPECT_EQ(status_of_file("4"), "gone");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE status = 'deleted'"), 0);
    rows_test::expect_counters_equal_recount(db());
}

} // namespace
} // namespace qv::storage::index
