/*
 * Runs the folder and file listing calls against a database filled through the FmDb fixture and
 * checks which rows come back, in what order and with what totals. A test typically inserts
 * folders and files, may overwrite stored counters with SQL, then calls a listing and compares the
 * result. Where the counters are made to disagree with the real rows, the expected values show
 * which of the two a call reads. Some tests also drop indexes, triggers or columns, after which
 * the listing must still answer.
 */
#include "file_manager/listings.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

// An empty FolderId stands for this same root, which the tests that pass FolderId{} rely on.
const FolderId kRoot{"0000000000"};
const FolderId kA{"aaaaaaaaaa"};

// Keeps the order of the rows, so comparing the result checks the sorting as well as which files
// are present.
std::vector<std::string> names_of(const std::vector<storage::ListingRow>& rows)
{
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.file_name);
    return out;
}

class Listings : public FmDb
{
};

} // namespace

// Both paging styles hold the limit between 1 and 2000, but a limit of 0 selects a default that
// differs: 400 rows by offset, 200 by keyset.
TEST_F(Listings, LimitsAndOffsetsAreClamped)
{
    folder(kA.value, kRoot.value);
    // One transaction around the inserts lets SQLite commit once instead of 2100 times.
    SQLite::Transaction tx(db());
    // Counting from 100000 gives each name six digits, so text order equals numeric order and
    // offset n starts at f(100000 + n). The 2100 files exceed the cap of 2000, so the cap shows in
    // the row count.
    for (int i = 0; i < 2100; ++i)
        file(std::to_string(100000 + i), kA.value, "f" + std::to_string(100000 + i) + ".bin");
    tx.commit();

    struct Case
    {
        std::int64_t limit;
        std::int64_t offset;
        std::size_t offset_rows;
        std::size_t keyset_rows;
        std::string first; // by name ascending
    };

    // A limit of -7 becomes 1 and an offset of -3 becomes 0. Offset 2098 leaves 2100 - 2098 = 2
    // rows for a limit of 3, while the keyset call takes no offset and still returns 3.
    for (const auto& c : {Case{5000, 0, 2000, 2000, "f100000.bin"},
                          Case{0, 0, 400, 200, "f100000.bin"},
                          Case{-7, 0, 1, 1, "f100000.bin"},
                          Case{3, -3, 3, 3, "f100000.bin"},
                          Case{3, 2098, 2, 3, "f102098.bin"}}) {
        SCOPED_TRACE(c.limit);
        const auto offset = list_files(index(), kA, OffsetRequest{"name", "ASC", c.limit, c.offset});
        ASSERT_TRUE(offset.ok()) << offset.error().message;
        EXPECT_EQ(offset->size(), c.offset_rows);
        EXPECT_EQ(offset->front().file_name, c.first);
        const auto page = list_files_page(index(), kA, KeysetRequest{c.limit, "name", true, std::nullopt});
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(page->rows.size(), c.keyset_rows);
        // The root has a single child folder, so one row comes back under each limit, and offset
        // 2098 skips past it.
        const auto folders =
            list_folders(index(), kRoot, OffsetRequest{std::nullopt, std::nullopt, c.limit, c.offset});
        ASSERT_TRUE(folders.ok());
        EXPECT_EQ(folders->size(), c.offset > 0 ? 0u : 1u);
    }
}

// Checks three sources in turn: the subtree counters, the direct counters, and the file rows
// themselves once the counter columns are gone. b.bin sits in the child folder B, so it belongs to
// A's subtree total, 10 + 32.9 cut to 42, but not to the direct total of 10. The deleted file
// counts in neither.
TEST_F(Listings, FolderTotalsComeFromTheBestCountersPresent)
{
    folder(kA.value, kRoot.value, "A");
    folder("bbbbbbbbbb", kA.value, "B");
    file("1", kA.value, "a.bin", 10);
    file("2", "bbbbbbbbbb", "b.bin", 32.9);
    file(FileSpec{"3", kA.value, "gone.bin", 1000, {}, {}, "deleted"});
    // The fixture's rows move only the direct counters; set the subtree ones as a recount would.
    db().exec("UPDATE folders SET subtree_files_active_count = 2, subtree_files_active_bytes = 42 WHERE id = "
              "'aaaaaaaaaa'");
    // On failure this records the error and returns an empty list, so the comparison that follows
    // fails too instead of reading a missing value.
    const auto rows = [&](bool recursive) {
        auto out = list_folders(index(), kRoot, OffsetRequest{}, recursive);
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
        return out.ok() ? *out : std::vector<FolderTotalsRow>{};
    };
    EXPECT_EQ(rows(true), (std::vector<FolderTotalsRow>{{kA, "A", 2, 42}}));
    EXPECT_EQ(rows(false), (std::vector<FolderTotalsRow>{{kA, "A", 1, 10}}));
    db().exec("UPDATE folders SET files_active_count = -4 WHERE id = 'aaaaaaaaaa'");
    EXPECT_EQ(rows(false).at(0).files, 0); // a stored counter below 0 reads as 0
    // SQLite refuses to drop a column that a trigger or index still uses, so both must go before
    // the ALTER TABLE statements. The trigger names are gathered first, so the drops run after the
    // SELECT has stepped to its end.
    std::vector<std::string> triggers;
    SQLite::Statement listed(
        db(), "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_%counts'");
    while (listed.executeStep())
        triggers.push_back(listed.getColumn(0).getString());
    for (const auto& trigger : triggers)
        db().exec("DROP TRIGGER " + trigger);
    for (const auto* column : {"subtree_files_active_count",
                               "subtree_files_active_bytes",
                               "files_active_count",
                               "files_active_bytes",
                               "child_folders_active_count",
                               "subtree_folders_active_count"}) {
        // The first pass removes the indexes; IF EXISTS turns the later passes into no-ops.
        for (const auto* index : {"idx_folders_parent_status_subtree_count_id",
                                  "idx_folders_parent_status_subtree_bytes_id",
                                  "idx_folders_parent_status_filescount_id",
                                  "idx_folders_parent_status_filesbytes_id"})
            db().exec(std::string("DROP INDEX IF EXISTS ") + index);
        db().exec(std::string("ALTER TABLE folders DROP COLUMN ") + column);
    }
    // Although recursive is set, the live fallback gives A's own file only: 1 file and 10 bytes,
    // without b.bin.
    EXPECT_EQ(rows(true), (std::vector<FolderTotalsRow>{{kA, "A", 1, 10}})); // counted live
}

// The two folders named "same" are inserted with the higher id first, so insertion order cannot
// pass for the id tie-break.
TEST_F(Listings, FolderSortKeysAndTieBreakers)
{
    folder("cccccccccc", kRoot.value, "same");
    folder("bbbbbbbbbb", kRoot.value, "same");
    folder("dddddddddd", kRoot.value, "alpha");
    file("1", "cccccccccc", "x", 5);
    file("2", "cccccccccc", "y", 5);
    file("3", "dddddddddd", "z", 50);
    // These folders have no subfolders, so copying the direct counters gives correct subtree ones:
    // 2 files and 10 bytes for c, 1 and 50 for d, 0 and 0 for b.
    db().exec("UPDATE folders SET subtree_files_active_count = files_active_count,"
              " subtree_files_active_bytes = files_active_bytes");

    struct Case
    {
        const char* key;
        const char* order;
        std::vector<std::string> ids;
    };

    // Key and order are matched without regard to case, and an unknown key sorts by name.
    // Descending order reverses the chosen key alone: in the second case "same" precedes "alpha",
    // yet b still comes before c.
    for (const auto& c :
         {Case{"name", "asc", {"dddddddddd", "bbbbbbbbbb", "cccccccccc"}},
          Case{"NAME", "desc", {"bbbbbbbbbb", "cccccccccc", "dddddddddd"}}, // then name and id ascending
          Case{"count", "DESC", {"cccccccccc", "dddddddddd", "bbbbbbbbbb"}},
          Case{"bytes", "ASC", {"bbbbbbbbbb", "cccccccccc", "dddddddddd"}},
          Case{"whatever", "Desc", {"bbbbbbbbbb", "cccccccccc", "dddddddddd"}}}) {
        SCOPED_TRACE(c.key);
        const auto rows = list_folders(index(), FolderId{}, OffsetRequest{c.key, c.order});
        ASSERT_TRUE(rows.ok());
        std::vector<std::string> ids;
        for (const auto& row : *rows)
            ids.push_back(row.id.value);
        EXPECT_EQ(ids, c.ids);
    }
}

// A folder is flagged as having children when its stored counter is above 0 or when an active
// child row exists. A has the row but a zeroed counter, B has the counter but no row, and C has
// neither because its only child is trashed. E is trashed itself and is not listed.
TEST_F(Listings, TreeChildrenFlagChildrenEvenWhenTheCounterIsStale)
{
    folder(kA.value, kRoot.value, std::nullopt);
    folder("bbbbbbbbbb", kRoot.value, "B");
    folder("cccccccccc", kRoot.value, "C");
    folder("a1a1a1a1a1", kA.value, "child");
    folder("c1c1c1c1c1", "cccccccccc", "trashed", "deleted");
    folder("eeeeeeeeee", kRoot.value, "E", "deleted");
    // The counters are overwritten after the inserts, because inserting rows moves the direct
    // counters and would disturb the planted values.
    db().exec("UPDATE folders SET child_folders_active_count = 0 WHERE id = 'aaaaaaaaaa'");
    db().exec("UPDATE folders SET child_folders_active_count = 3 WHERE id = 'bbbbbbbbbb'");
    const auto children = list_tree_children(index(), FolderId{});
    ASSERT_TRUE(children.ok());
    EXPECT_EQ(*children,
              (std::vector<TreeChild>{{kA, "", true},                      // null name first, counter stale
                                      {FolderId{"bbbbbbbbbb"}, "B", true}, // the stored counter says so
                                      {FolderId{"cccccccccc"}, "C", false}})); // only a trashed child
}

// Parts .001 and .002 merge into one row that carries the logical name, a synthetic channel and
// message id, and the summed size, 100 + 50 = 150.
TEST_F(Listings, OffsetFilesCollapseCompleteSetsOfThePage)
{
    folder(kA.value, kRoot.value);
    file(FileSpec{"1", kA.value, "a.bin", 1, "2024-01-01"});
    file(FileSpec{"2", kA.value, "movie.mkv.001", 100, "2024-01-02"});
    file(FileSpec{"3", kA.value, "movie.mkv.002", 50, "2024-01-03"});
    file(FileSpec{"4", kA.value, "z.bin", 1, "2024-01-04"});
    const auto all = list_files(index(), kA, OffsetRequest{"name", "asc"});
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(names_of(*all), (std::vector<std::string>{"a.bin", "movie.mkv", "z.bin"}));
    EXPECT_EQ((*all)[1].channel_id, "qvmulti");
    EXPECT_EQ((*all)[1].message_id.rfind("qvmulti:", 0), 0u);
    EXPECT_EQ((*all)[1].size, storage::SqlValue{std::int64_t{150}});
    // Split over two offset pages, neither page completes the set.
    const auto first = list_files(index(), kA, OffsetRequest{"name", "asc", 2, 0});
    const auto second = list_files(index(), kA, OffsetRequest{"name", "asc", 2, 2});
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(names_of(*first), (std::vector<std::string>{"a.bin", "movie.mkv.001"}));
    EXPECT_EQ(names_of(*second), (std::vector<std::string>{"movie.mkv.002", "z.bin"}));
}

TEST_F(Listings, OffsetFileOrdersWithAndWithoutTheirIndexes)
{
    folder(kA.value, kRoot.value);
    file(FileSpec{"1", kA.value, "b.MKV", 30, "2024-03-01", ".MKV"});
    file(FileSpec{"2", kA.value, "A.avi", 200, "2024-01-01", ".avi"});
    file(FileSpec{"3", kA.value, "c.mp4", 30.7, "2024-02-01", ".mp4"});

    struct Case
    {
        const char* key;
        const char* order;
        std::vector<std::string> names;
    };

    // The ext case shows that letter case is ignored: byte order would put ".MKV" before ".avi".
    // In the size tie, message id 3 comes before 1, so the tie-break follows the descending
    // direction. An unknown key gives the same order as date.
    const std::vector<Case> cases{
        {"date", "DESC", {"b.MKV", "c.mp4", "A.avi"}},
        {"date", "asc", {"A.avi", "c.mp4", "b.MKV"}},
        {"name", "asc", {"A.avi", "b.MKV", "c.mp4"}},
        {"ext", "asc", {"A.avi", "b.MKV", "c.mp4"}},
        {"size", "desc", {"A.avi", "c.mp4", "b.MKV"}}, // 30.7 -> 30 ties, then message id
        {"unknown", "desc", {"b.MKV", "c.mp4", "A.avi"}}};
    // An ASSERT inside the lambda leaves only the lambda, so the second run still takes place
    // after a failure in the first.
    const auto run = [&]() {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.key) + " " + c.order);
            const auto rows = list_files(index(), kA, OffsetRequest{c.key, c.order});
            ASSERT_TRUE(rows.ok()) << rows.error().message;
            EXPECT_EQ(names_of(*rows), c.names);
        }
    };
    run();
    for (const auto* name : {"idx_files_parent_date_mid_chid",
                             "idx_files_parent_name_mid_chid",
                             "idx_files_parent_extkey_mid_chid",
                             "idx_files_parent_peso_mid_chid"})
        db().exec(std::string("DROP INDEX IF EXISTS ") + name);
    run(); // the hinted statements fail and run again without the hint
}

// Direct figures cover active rows only: one child folder, two files, and 10.9 + 5 reported as 15.
// The subtree figures are the stored counters, planted here with values that no count of the rows
// could give.
TEST_F(Listings, ChildrenCounts)
{
    folder(kA.value, kRoot.value);
    folder("bbbbbbbbbb", kA.value);
    folder("cccccccccc", kA.value, "gone", "deleted");
    file("1", kA.value, "a.bin", 10.9);
    file("2", kA.value, "b.bin", 5);
    file(FileSpec{"3", kA.value, "t.bin", 1000, {}, {}, "deleted"});
    db().exec("UPDATE folders SET subtree_files_active_count = 7, subtree_files_active_bytes = -3 WHERE id = "
              "'aaaaaaaaaa'");
    const auto counts = get_folder_children_counts(index(), kA);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->folder_id, kA);
    EXPECT_EQ(counts->child_folders, 1);
    EXPECT_EQ(counts->files, 2);
    EXPECT_EQ(counts->bytes, 15);
    EXPECT_EQ(counts->subtree_files, 7);
    EXPECT_EQ(counts->subtree_bytes, -3); // as stored, not clamped
    // An empty id is answered under the root's real id.
    const auto root = get_folder_children_counts(index(), FolderId{});
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->folder_id, kRoot);
    EXPECT_EQ(root->child_folders, 1);
    // An unknown folder is not an error; its subtree figures are simply absent.
    const auto missing = get_folder_children_counts(index(), FolderId{"ffffffffff"});
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->subtree_files, std::nullopt);
}

// A database failure comes back as a failed result from both paging styles, not as an exception.
TEST_F(Listings, MissingTableIsAnError)
{
    db().exec("DROP TABLE files");
    EXPECT_FALSE(list_files(index(), kRoot, OffsetRequest{}).ok());
    EXPECT_FALSE(list_files_page(index(), kRoot, KeysetRequest{}).ok());
}

} // namespace qv::file_manager::test
