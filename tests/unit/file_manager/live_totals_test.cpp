/*
 * Compares folder totals counted live from the rows with the stored counters and with totals
 * worked out by hand. One test moves and trashes parts of a tree, settles the counters and
 * requires both sources to agree. The others cover parent cycles and trashed folders, the size
 * expression built for different file tables, and the healing of zero totals in listed rows. File
 * sizes in the tree test are powers of ten, so a wrong sum shows which file was missed or counted
 * twice.
 */
#include "file_manager/deletes.h"
#include "file_manager/live_totals.h"
#include "file_manager/moves.h"
#include "support/temp_data_root.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

const std::string kRoot = "0000000000";

class FmLiveTotals : public FmDb
{
protected:
    // A failed call is recorded and yields {-1, -1}, which matches no expected total in these
    // tests.
    FolderTotals live(const std::string& folder, bool recursive)
    {
        const auto totals = compute_folder_totals_live(index(), FolderId{folder}, recursive);
        EXPECT_TRUE(totals.ok()) << totals.error().message;
        return totals.ok() ? *totals : FolderTotals{-1, -1};
    }

    // Reads the counters straight from the folder row, the subtree pair or the direct pair. Bind
    // positions start at 1, column positions at 0.
    FolderTotals stored(const std::string& folder, bool subtree)
    {
        SQLite::Statement query(
            db(),
            subtree ? "SELECT subtree_files_active_count, subtree_files_active_bytes"
                      " FROM folders WHERE id = ?"
                    : "SELECT files_active_count, files_active_bytes FROM folders WHERE id = ?");
        query.bind(1, folder);
        EXPECT_TRUE(query.executeStep()) << folder;
        return FolderTotals{query.getColumn(0).getInt64(), query.getColumn(1).getInt64()};
    }
};

} // namespace

TEST_F(FmLiveTotals, TotalsEqualAWholeRecountAfterMovesAndTrash)
{
    // root > A > B > C, root > D; files of 1, 10, 100 ... bytes so every total tells its files apart.
    folder("aaaaaaaaaa", kRoot);
    folder("bbbbbbbbbb", "aaaaaaaaaa");
    folder("cccccccccc", "bbbbbbbbbb");
    folder("dddddddddd", kRoot);
    file("1", kRoot, "r.bin", 1);
    file("2", "aaaaaaaaaa", "a.bin", 10);
    file("3", "bbbbbbbbbb", "b.bin", 100);
    file("4", "cccccccccc", "c.bin", 1000);
    file("5", "cccccccccc", "c2.bin", 10000);
    file("6", "dddddddddd", "d.bin", 100000);
    file(FileSpec{"7", "aaaaaaaaaa", std::string("gone.bin"), 5, std::string("2024"), {}, "deleted"});
    settle();

    // The order matters: B, with C below it, and file 2 leave A before A is deleted, so the
    // recursive delete does not take them along. The tree is then root > D > B > C, with file 2 in
    // C.
    ASSERT_TRUE(move_folder(index(), FolderId{"bbbbbbbbbb"}, FolderId{"dddddddddd"}).ok());
    ASSERT_TRUE(move_file(index(), "2", "-1001", FolderId{"cccccccccc"}).ok());
    ASSERT_TRUE(delete_file(index(), "5", "-1001").ok());
    ASSERT_TRUE(delete_folder_recursive(index(), FolderId{"aaaaaaaaaa"}).ok());
    settle(); // a whole recount of every counter
    expect_counters_exact();

    for (const std::string& id :
         {kRoot, std::string("bbbbbbbbbb"), std::string("cccccccccc"), std::string("dddddddddd")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(live(id, true), stored(id, true));
        EXPECT_EQ(live(id, false), stored(id, false));
    }
    // The five active files are 1 + 10 + 100 + 1000 + 100000 = 101111. Files 5 and 7 are deleted.
    EXPECT_EQ(live(kRoot, true), (FolderTotals{5, 101111})) << "the trashed A and its files count nowhere";
    EXPECT_EQ(live("", true), live(kRoot, true)) << "an empty id is the root";

    // The batch call returns one entry per distinct id, so the repeated D appears once. A blank id
    // is skipped here, whereas the single call treats an empty id as the root. D sums its own
    // 100000 with 100 from B and 1010 from C.
    const auto many = compute_folder_totals_live_many(
        index(),
        {FolderId{"dddddddddd"}, FolderId{"  "}, FolderId{"cccccccccc"}, FolderId{"dddddddddd"}},
        true);
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(*many,
              (std::map<std::string, FolderTotals>{{"cccccccccc", {2, 1010}}, {"dddddddddd", {4, 101110}}}));
}

// A recursive walk visits each folder once, so the x and y cycle ends with 3 + 4 = 7 bytes.
// Trashed folders are not entered from above: v's 7 bytes are missing from t's total of 5 + 6 =
// 11. The root total is 0 because u, though active, can be reached only through the trashed t.
TEST_F(FmLiveTotals, WalksEndOnCyclesAndSkipTrashedFolders)
{
    folder("xxxxxxxxxx", "yyyyyyyyyy");
    folder("yyyyyyyyyy", "xxxxxxxxxx"); // a parent cycle off the tree
    folder("tttttttttt", kRoot, std::string("Trashed"), "deleted");
    folder("uuuuuuuuuu", "tttttttttt");
    folder("vvvvvvvvvv", "uuuuuuuuuu", std::string("Under a trashed one"), "deleted");
    file("1", "xxxxxxxxxx", "x.bin", 3);
    file("2", "yyyyyyyyyy", "y.bin", 4);
    file("3", "tttttttttt", "t.bin", 5);
    file("4", "uuuuuuuuuu", "u.bin", 6);
    file("5", "vvvvvvvvvv", "v.bin", 7);
    file("6", "nnnnnnnnnn", "orphan.bin", 8); // a parent without a folder row

    struct Case
    {
        std::string folder;
        bool recursive;
        FolderTotals expected;
    };

    for (const auto& c : {Case{"xxxxxxxxxx", true, {2, 7}},
                          Case{"yyyyyyyyyy", false, {1, 4}},
                          Case{"tttttttttt", true, {2, 11}}, // the start counts whatever its status
                          Case{"tttttttttt", false, {1, 5}},
                          Case{"nnnnnnnnnn", true, {1, 8}},
                          Case{"nnnnnnnnnn", false, {1, 8}},
                          Case{kRoot, true, {0, 0}}}) {
        SCOPED_TRACE(c.folder + (c.recursive ? " recursive" : " direct"));
        EXPECT_EQ(live(c.folder, c.recursive), c.expected);
    }
}

// Uses bare tables, not the fixture's schema, so each case controls which size columns exist. A
// NULL size adds 0, and a table without a known size column sums to 0.
TEST(FmLiveTotalsSize, TheSizeComesFromTheColumnsTheTableHas)
{
    struct Case
    {
        const char* columns;
        const char* values;
        std::int64_t bytes;
    };

    // Two rows each; the first prefers size_bytes where peso is 0.
    for (const auto& c : {Case{"peso REAL, size_bytes INTEGER", "(0, 4096), (7.9, 5)", 4103},
                          Case{"peso REAL", "(12), (NULL)", 12},
                          Case{"size_bytes INTEGER", "(3), (4)", 7},
                          Case{"file_size INTEGER, size INTEGER", "(10, 99), (20, 99)", 30},
                          Case{"bytes INTEGER", "(1), (2)", 3},
                          Case{"other TEXT", "('x'), ('y')", 0}}) {
        SCOPED_TRACE(c.columns);
        // A new root in each pass gives sizes.db an empty start. db is declared after root, so it
        // closes before root is destroyed.
        qv::test::TempDataRoot root;
        SQLite::Database db((root / "sizes.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(std::string("CREATE TABLE files (") + c.columns + ")");
        db.exec(std::string("INSERT INTO files VALUES ") + c.values);
        // The alias passed here must match the one in the FROM clause below, because the
        // expression prefixes its columns with it.
        const std::string expr = file_size_expr(db, "f");
        EXPECT_EQ(db.execAndGet("SELECT SUM(" + expr + ") FROM files f").getInt64(), c.bytes) << expr;
    }
    qv::test::TempDataRoot root;
    SQLite::Database db((root / "sizes.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE files (peso REAL)");
    // The alias becomes part of the SQL text, so anything but a plain name is refused with an
    // exception before a statement is built.
    EXPECT_THROW(static_cast<void>(file_size_expr(db, "f; DROP TABLE files")), std::invalid_argument);
}

// Only a row whose count and bytes are both 0 is counted again. B really holds 3 files and 30
// bytes, but its count of 2 keeps the row as it is. C is counted and stays at zero because it is
// empty.
TEST_F(FmLiveTotals, HealingReplacesOnlyZeroTotals)
{
    folder("aaaaaaaaaa", kRoot);
    folder("bbbbbbbbbb", kRoot);
    folder("cccccccccc", kRoot);
    for (int i = 1; i <= 3; ++i) {
        file(std::to_string(i), "aaaaaaaaaa", "a" + std::to_string(i), 10);
        file(std::to_string(10 + i), "bbbbbbbbbb", "b" + std::to_string(i), 10);
    }
    const std::vector<FolderTotalsRow> rows{{FolderId{"aaaaaaaaaa"}, "A", 0, 0},
                                            {FolderId{"bbbbbbbbbb"}, "B", 2, 0},
                                            {FolderId{"cccccccccc"}, "C", 0, 0}};
    {
        qv::test::ScopedEnv off(LIVE_HEAL_ZERO_TOTALS_ENV, nullptr);
        EXPECT_EQ(heal_zero_folder_totals(index(), rows, true), rows);
    }
    // Surrounding spaces and capitals in the switch's value are accepted.
    qv::test::ScopedEnv on(LIVE_HEAL_ZERO_TOTALS_ENV, " Yes ");
    const auto healed = heal_zero_folder_totals(index(), rows, true);
    EXPECT_EQ(healed,
              (std::vector<FolderTotalsRow>{{FolderId{"aaaaaaaaaa"}, "A", 3, 30},
                                            {FolderId{"bbbbbbbbbb"}, "B", 2, 0},
                                            {FolderId{"cccccccccc"}, "C", 0, 0}}));
}

} // namespace qv::file_manager::test
