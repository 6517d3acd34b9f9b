/*
 * Runs the file manager's backend adapter on SQLite databases and checks what a page would get
 * from it: restore messages, listing orders, folder totals and the removal of empty folders. Each
 * test writes its folders and files first, then calls adapter(), which reads through the fixture's
 * counting index source. Two tests redirect that source with point_at() to a database of their
 * own, so the calls that follow read another file. Lists are fetched two rows at a time through
 * all_pages() where the order matters, and in one page of ten where the totals do.
 */
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "file_manager/live_totals.h"
#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/backend_adapter.h"

namespace qv::pages::file_manager::test {

namespace {

namespace fs = std::filesystem;

const std::string kRoot = "0000000000";
const std::string kA = "aaaaaaaaaa";

class FmAdapter : public PageFixture
{
protected:
    // Each call builds a new adapter over the one shared source, so two calls in a test have no
    // adapter object in common and a point_at() made between them applies to the second.
    [[nodiscard]] FileManagerBackendAdapter adapter() const
    {
        return FileManagerBackendAdapter(CountingIndex::source_of(m_counting));
    }

    /// Every row of a list, its pages followed by their cursors (two rows a page).
    template <class Read> static auto all_pages(Read read)
    {
        // The call inside decltype is not evaluated; it just names the row type, which lets one
        // helper serve both file and folder lists.
        decltype(read(std::optional<std::string>())->rows) rows;
        std::optional<std::string> cursor;
        // The cap turns a cursor that never ends into a wrong list instead of a hang. At two rows
        // a page it leaves room for 100 rows.
        for (int pages = 0; pages < 50; ++pages) {
            auto page = read(cursor);
            // A fatal assertion cannot be used in a function that returns a value, so a failed
            // page is recorded here and the loop is left with the rows read so far.
            EXPECT_TRUE(page.ok()) << page.error().message;
            if (!page.ok())
                break;
            rows.insert(rows.end(), page->rows.begin(), page->rows.end());
            cursor = page->next_cursor;
            if (!cursor)
                break;
        }
        return rows;
    }
};

} // namespace

TEST_F(FmAdapter, TheRestoreReportsTheBackendsOwnOutcome)
{
    folder(kA, kRoot, std::string("With paths"));
    folder("bbbbbbbbbb", kRoot, std::string("Empty"));
    folder("cccccccccc", kRoot, std::string("No paths"));
    // The one file with a path in its text, hence "1 spostati" for its folder. The second folder
    // holds no file and reports "empty"; the third holds a file without a path and reports
    // "no_paths".
    file(qv::file_manager::test::FileSpec{"1",
                                          kA,
                                          std::string("film.mkv"),
                                          10,
                                          std::string("2024"),
                                          {},
                                          "active",
                                          std::string("Path: Movies/2020")});
    file("2", "cccccccccc", "loose.bin", 3);
    const fs::path junk = m_root / "junk.db";
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement, before the restore opens it.
    std::ofstream(junk) << "not a database at all, just some bytes for the restore to choke on\n";

    struct Case
    {
        std::string folder;
        bool junk_index;
        bool ok;
        std::string message;
    };

    for (const auto& c :
         {Case{kA, false, true, "Ripristino completato: 1 spostati, 0 saltati."},
          Case{"bbbbbbbbbb", false, true, "Nessun file da ripristinare (empty): 0 spostati, 0 saltati."},
          Case{"cccccccccc", false, true, "Nessun file da ripristinare (no_paths): 0 spostati, 0 saltati."},
          Case{kA, true, false, "Ripristino non riuscito: "}}) {
        SCOPED_TRACE(c.message);
        // Set again in each round, so a case does not depend on which database the one before it
        // used.
        m_counting->point_at(c.junk_index ? junk : index().db_path);
        const ToolOutcome outcome = adapter().restore_tree_from_paths(c.folder);
        EXPECT_EQ(outcome.ok, c.ok);
        // Searching backwards from position 0 can match just there, which makes this a prefix
        // test. The failing case needs it, as its message goes on with the backend's own error.
        EXPECT_EQ(outcome.message.rfind(c.message, 0), 0u) << outcome.message;
        if (!c.ok) {
            EXPECT_GT(outcome.message.size(), c.message.size()) << "the backend's error follows";
        }
    }
    // The path "Movies/2020" becomes two active folders, one for each part, and the later cases
    // add none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name IN ('Movies', '2020') AND status = 'active'"),
              2);
}

TEST_F(FmAdapter, EveryListingKeyAndDirectionGivesItsOrder)
{
    // Files whose every sort value differs; folders whose direct and subtree totals order differently.
    folder(kA, kRoot, std::string("Listed"));
    const std::vector<qv::file_manager::test::FileSpec> files{
        {"101", kA, std::string("delta.bin"), 40, std::string("2024-03"), std::string("zip")},
        {"102", kA, std::string("alpha.bin"), 10, std::string("2024-04"), std::string("iso")},
        {"103", kA, std::string("charlie.bin"), 30, std::string("2024-01"), std::string("mkv")},
        {"104", kA, std::string("bravo.bin"), 20, std::string("2024-02"), std::string("avi")},
        {"105", kA, std::string("echo.bin"), 50, std::string("2024-05"), std::string("bin")}};
    for (const auto& entry : files)
        file(entry);
    folder("f000000001", kA, std::string("One"));
    folder("f000000002", kA, std::string("Two"));
    folder("f000000003", kA, std::string("Three"));
    folder("f000000004", "f000000001", std::string("Deep"));
    file("201", "f000000001", "o.bin", 1);    // One: 1 file, 1 byte direct
    file("202", "f000000004", "d1.bin", 100); // ... 4 files, 601 bytes in its subtree
    file("203", "f000000004", "d2.bin", 200);
    file("204", "f000000004", "d3.bin", 300);
    file("205", "f000000002", "t1.bin", 7); // Two: 2 files, 17 bytes
    file("206", "f000000002", "t2.bin", 10);
    file("207", "f000000003", "h.bin", 9); // Three: 1 file, 9 bytes
    settle();

    struct FileCase
    {
        FileSortKey key;
        std::vector<std::string> ascending;
    };

    // By date, months 01 to 05 belong to charlie, bravo, delta, alpha and echo. By extension, avi,
    // bin, iso, mkv and zip give bravo, echo, alpha, charlie and delta.
    for (const auto& c :
         {FileCase{FileSortKey::file_name,
                   {"alpha.bin", "bravo.bin", "charlie.bin", "delta.bin", "echo.bin"}},
          FileCase{FileSortKey::date, {"charlie.bin", "bravo.bin", "delta.bin", "alpha.bin", "echo.bin"}},
          FileCase{FileSortKey::ext, {"bravo.bin", "echo.bin", "alpha.bin", "charlie.bin", "delta.bin"}},
          FileCase{FileSortKey::peso, {"alpha.bin", "bravo.bin", "charlie.bin", "delta.bin", "echo.bin"}}}) {
        for (const auto order : {SortOrder::ascending, SortOrder::descending}) {
            SCOPED_TRACE(std::string(backend_sort_key(c.key)) +
                         (order == SortOrder::ascending ? " asc" : " desc"));
            const auto rows = all_pages([&](const std::optional<std::string>& cursor) {
                // Five files at two a page come as 2, 2 and 1, so the order must also hold where
                // one page ends and the next begins.
                return adapter().list_files(kA, FileSort{c.key, order}, 2, cursor);
            });
            std::vector<std::string> names;
            for (const auto& row : rows)
                names.push_back(row.file_name);
            auto expected = c.ascending;
            if (order == SortOrder::descending)
                std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
        }
    }

    struct FolderCase
    {
        FolderSortKey key;
        bool recursive;
        std::vector<FolderRow> ascending;
    };

    const FolderRow one_subtree{"f000000001", "One", 4, 601};
    const FolderRow one_direct{"f000000001", "One", 1, 1};
    const FolderRow two{"f000000002", "Two", 2, 17};
    const FolderRow three{"f000000003", "Three", 1, 9};
    // In subtree totals One is the largest with 4 files and 601 bytes; counted directly it has 1
    // file and 1 byte and moves from last to first.
    for (const auto& c : {FolderCase{FolderSortKey::name, true, {one_subtree, three, two}},
                          FolderCase{FolderSortKey::count, true, {three, two, one_subtree}},
                          FolderCase{FolderSortKey::peso, true, {three, two, one_subtree}},
                          FolderCase{FolderSortKey::name, false, {one_direct, three, two}},
                          FolderCase{FolderSortKey::count, false, {one_direct, three, two}},
                          FolderCase{FolderSortKey::peso, false, {one_direct, three, two}}}) {
        for (const auto order : {SortOrder::ascending, SortOrder::descending}) {
            SCOPED_TRACE(std::string(backend_sort_key(c.key, c.recursive)) +
                         (order == SortOrder::ascending ? " asc" : " desc"));
            const auto rows = all_pages([&](const std::optional<std::string>& cursor) {
                return adapter().list_folders(kA, FolderSort{c.key, order}, 2, cursor, c.recursive);
            });
            auto expected = c.ascending;
            // One and Three tie at one direct file. Ascending puts One first and the plain
            // reversal puts Three before One, so the order within a tie must turn with the
            // direction too.
            if (order == SortOrder::descending)
                std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(rows, expected);
        }
    }
}

TEST_F(FmAdapter, FolderTotalsComeFromTheRowsWhereTheCountersCannotTellThem)
{
    folder(kA, kRoot, std::string("Parent"));
    folder("bbbbbbbbbb", kA, std::string("Child"));
    folder("cccccccccc", "bbbbbbbbbb", std::string("Grandchild"));
    file("1", "cccccccccc", "deep.bin", 30);
    file("2", "cccccccccc", "deeper.bin", 12);
    // Rows written with plain SQL reach only the direct counters: the subtree ones still read 0.
    {
        // The inner scope ends this override before the next one begins, so the two settings do
        // not overlap.
        qv::test::ScopedEnv off(qv::file_manager::LIVE_HEAL_ZERO_TOTALS_ENV, nullptr);
        const auto stale = adapter().list_folders(kA, {}, 10, std::nullopt, true);
        ASSERT_TRUE(stale.ok());
        EXPECT_EQ(stale->rows, (std::vector<FolderRow>{{"bbbbbbbbbb", "Child", 0, 0}}));
    }
    qv::test::ScopedEnv on(qv::file_manager::LIVE_HEAL_ZERO_TOTALS_ENV, "1");
    const auto healed = adapter().list_folders(kA, {}, 10, std::nullopt, true);
    ASSERT_TRUE(healed.ok());
    // Child holds no file itself; both lie in Grandchild, so its total is 2 files and 30 + 12 = 42
    // bytes.
    EXPECT_EQ(healed->rows, (std::vector<FolderRow>{{"bbbbbbbbbb", "Child", 2, 42}}));

    // An index without any counter column: the totals are counted.
    const fs::path bare = m_root / "bare.db";
    {
        // The writer lives in its own scope so that the connection is closed before the adapter
        // reads the file.
        SQLite::Database writer(bare.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        writer.exec(
            "CREATE TABLE folders (id TEXT, name TEXT, parent_folders TEXT, status TEXT);"
            "CREATE TABLE files (message_id TEXT, channel_id TEXT, file_name TEXT, parent_id TEXT,"
            " status TEXT, peso REAL, date TEXT, ext TEXT);"
            "INSERT INTO folders VALUES ('0000000000', 'root', NULL, 'active'),"
            " ('d000000001', 'Docs', '0000000000', 'active'), ('d000000002', 'Old', 'd000000001', 'active');"
            "INSERT INTO files VALUES ('1', '-1001', 'a.txt', 'd000000001', 'active', 5, '', ''),"
            " ('2', '-1001', 'b.txt', 'd000000002', 'active', 6, '', ''),"
            " ('3', '-1001', 'c.txt', 'd000000002', 'deleted', 7, '', '')");
    }
    m_counting->point_at(bare);
    const auto subtree = adapter().list_folders(kRoot, {}, 10, std::nullopt, true);
    const auto direct = adapter().list_folders(kRoot, {}, 10, std::nullopt, false);
    ASSERT_TRUE(subtree.ok() && direct.ok());
    // Docs has a.txt with 5 and, through Old, b.txt with 6, which makes 2 files and 11. The
    // deleted c.txt counts nowhere, and the direct total keeps a.txt alone.
    EXPECT_EQ(subtree->rows, (std::vector<FolderRow>{{"d000000001", "Docs", 2, 11}}));
    EXPECT_EQ(direct->rows, (std::vector<FolderRow>{{"d000000001", "Docs", 1, 5}}));
}

TEST_F(FmAdapter, AnEmptyChoiceOfEmptyFoldersDeletesNothing)
{
    folder(kA, kRoot, std::string("Empty one"));
    folder("bbbbbbbbbb", kRoot, std::string("Empty two"));
    const auto listed = adapter().list_empty_folders(kRoot);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 2u);
    // An empty list of ids means that nothing was chosen. It must not be taken as "all the empty
    // folders", although two are there to delete.
    const auto none = adapter().delete_empty_folders(kRoot, {});
    EXPECT_EQ(none.deleted, 0);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM folders WHERE status = 'active' AND id IN ('aaaaaaaaaa', 'bbbbbbbbbb')"),
        2);
    // With one id given, the other folder stays active even though it is just as empty.
    const auto one = adapter().delete_empty_folders(kRoot, {kA});
    EXPECT_EQ(one.deleted, 1);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM folders WHERE status = 'active' AND id IN ('aaaaaaaaaa', 'bbbbbbbbbb')"),
        1);
}

} // namespace qv::pages::file_manager::test
