/*
 * Drives the page's content model against a real index and checks what the rows show: split files
 * joined into one row, further pages fetched by scrolling, highlighting of saved files, and
 * sorting. The page tests fill the index first, then build a page, run its staged load and open a
 * folder, waiting for the page to settle before they read the model. Reads are counted through
 * m_counting, which tells a new read of the index from a mere reshuffle of rows already in memory.
 * The extension test needs no page and calls the formatting function directly.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <QBrush>
#include <QFont>
#include <QHeaderView>
#include <QListView>
#include <QScrollBar>
#include <QTableView>

#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/backend_adapter.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/models/folder_grid_model.h"
#include "pages/file_manager/status_texts.h"

namespace qv::pages::file_manager::test {

namespace {

const std::string kRoot = "0000000000";
const std::string kA = "aaaaaaaaaa";

// `format` must hold exactly one int conversion, as n is the single argument. The buffer takes 31
// characters and snprintf cuts what is longer; the longest name made here, such as
// "n0499.mkv.001", has 13.
std::string numbered(const char* format, int n)
{
    char text[32];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

class FmPageContent : public PageFixture
{
protected:
    /// 1001 rows whose every order (name, date, size, extension) follows their rank, the ranks 499-501
    /// being the three parts of one set; message ids in an order of their own.
    void thousand_and_one_files()
    {
        // SQLite would otherwise commit each of the 1001 inserts by itself, which is much slower.
        // Without the commit at the end the transaction rolls back and the folder stays empty.
        SQLite::Transaction tx(db());
        for (int rank = 0; rank <= 1000; ++rank) {
            const bool part = rank >= 499 && rank <= 501;
            qv::file_manager::test::FileSpec entry;
            // 7919 and 1001 share no factor, so the remainder takes each value from 0 to 1000
            // once: the ids are unique but do not follow the rank. Rank 0 gets 100000, rank 1 gets
            // 100912, rank 2 gets 100823. An order taken from the id by mistake would show up at
            // once.
            entry.message_id = std::to_string(100000 + (rank * 7919) % 1001);
            entry.parent = kA;
            // Ranks 499, 500 and 501 become n0499.mkv.001, .002 and .003. The zero padding makes
            // text order equal to number order, here and in the date and extension below.
            entry.file_name = part ? numbered("n0499.mkv.%03d", rank - 498) : numbered("n%04d.bin", rank);
            entry.peso = 1000 + rank;
            entry.date = numbered("2024-%04d", rank);
            entry.ext = numbered("e%04d", rank);
            file(entry);
        }
        tx.commit();
    }

    // 499 names before the set, the set under its name without the part number, and 499 after it:
    // 999 rows for 1001 stored files.
    static std::vector<std::string> expected_names()
    {
        std::vector<std::string> names;
        for (int rank = 0; rank <= 1000; ++rank) {
            if (rank == 499)
                names.push_back("n0499.mkv");
            else if (rank < 499 || rank > 501)
                names.push_back(numbered("n%04d.bin", rank));
        }
        return names;
    }
};

} // namespace

TEST_F(FmPageContent, EachFileAndTheSetOnceOverThreePagesInEveryOrderAndView)
{
    folder(kA, kRoot, std::string("Big"));
    thousand_and_one_files();

    struct Case
    {
        const char* order;
        // The clicks are chosen so that each order ends up ascending and one expected list serves
        // all cases. Date is already active, so one click turns it round; size starts with the
        // largest first and needs a second click.
        std::vector<int> clicks; // header sections clicked from the first order (date, newest first)
    };

    for (const bool grid : {false, true}) {
        for (const auto& c :
             {Case{"name", {1}}, Case{"date", {6}}, Case{"size", {3, 3}}, Case{"extension", {4}}}) {
            SCOPED_TRACE(std::string(c.order) + (grid ? " in the grid" : " in the table"));
            auto page = make_page();
            // The scroll bars used below get their range from the layout of a visible view.
            page->show();
            ASSERT_TRUE(staged_load(*page));
            page->load_folder_content(QString::fromStdString(kA));
            ASSERT_TRUE(settled(*page));
            for (const int column : c.clicks)
                ASSERT_TRUE(click_header(*page, column));
            // Switched after the clicks, because the header belongs to the table; the grid has to
            // take over the chosen order.
            if (grid)
                page->toggle_view();
            const FolderContentModel& model = page->content_model();
            EXPECT_EQ(model.rowCount(), 500) << "the first page: 499 files and the set";
            // The base for the count below, taken after the sorting clicks because these read the
            // index as well.
            const int first_page_reads = m_counting->calls();
            QScrollBar* bar = grid ? page->widgets().grid_view->verticalScrollBar()
                                   : page->widgets().table_view->verticalScrollBar();
            // With 500 stored files to a page, 1001 files need two more reads. The limit of ten
            // turns a page that stops loading into a failure instead of an endless loop.
            for (int scrolls = 0; scrolls < 10 && !page->content().all_files_loaded(); ++scrolls) {
                QTest::qWait(20); // the view lays out the new rows
                bar->setValue(bar->maximum());
                ASSERT_TRUE(settled(*page));
            }
            EXPECT_TRUE(page->content().all_files_loaded());
            EXPECT_EQ(m_counting->calls() - first_page_reads, 2) << "two further pages after the first";
            EXPECT_EQ(shown_names(model), expected_names());
            // Rows count from 0 and ranks 0 to 498 come first, so the set stands at row 499. Its
            // size must be the sum of its three parts, 4500, even though they lie around the end
            // of the first page.
            const int set_row = 499;
            ASSERT_NE(model.file_at(set_row), nullptr);
            EXPECT_EQ(model.file_at(set_row)->channel_id, "qvmulti");
            EXPECT_EQ(model.file_at(set_row)->size, 1499 + 1500 + 1501);
            const QStringList item = model.item_at(set_row).toStringList();
            EXPECT_TRUE(is_file_item(item));
            EXPECT_TRUE(item.at(1).startsWith(QStringLiteral("qvmulti:")));

            // Both models must give the same item for a row, whichever view is visible, since
            // actions work on these items. ASSERT stops at the first mismatch instead of reporting
            // hundreds.
            const FolderGridModel& cells = page->grid_model();
            ASSERT_EQ(cells.rowCount(), model.rowCount());
            for (int row = 0; row < model.rowCount(); ++row)
                ASSERT_EQ(cells.data(cells.index(row, 0), kItemRole),
                          model.data(model.index(row, 0), kItemRole))
                    << row;
        }
    }
}

// The flag alone is not enough: a row counts as saved when it also has a blob or a local path.
// File 3 has just the flag and must look like file 4, which has nothing.
TEST_F(FmPageContent, RowsWhoseContentIsInTheDatabaseAreHighlighted)
{
    folder(kA, kRoot, std::string("Saved"));
    file("1", kA, "kept.bin", 4);
    file("2", kA, "local.bin", 5);
    file("3", kA, "flagged.bin", 6);
    file("4", kA, "plain.bin", 7);
    db().exec("UPDATE files SET save_on_db = 1, saved_blob = x'616263' WHERE message_id = '1'");
    db().exec("UPDATE files SET save_on_db = 1, saved_local_path = '/kept/local.bin' WHERE message_id = '2'");
    db().exec("UPDATE files SET save_on_db = 1 WHERE message_id = '3'"); // flagged, but nothing kept

    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    page->load_folder_content(QString::fromStdString(kA));
    ASSERT_TRUE(settled(*page));
    const FolderContentModel& model = page->content_model();
    ASSERT_EQ(model.rowCount(), 4);
    for (int row = 0; row < model.rowCount(); ++row) {
        // The expectation is looked up by name, so the test does not depend on the order of the
        // rows.
        const std::string name = model.file_at(row)->file_name;
        SCOPED_TRACE(name);
        const bool saved = name == "kept.bin" || name == "local.bin";
        for (int column = 0; column < FolderContentModel::kColumns; ++column) {
            const QVariant background = model.data(model.index(row, column), Qt::BackgroundRole);
            // A row that is not saved must give no brush at all, not a white one, so the view
            // keeps its own background.
            EXPECT_EQ(background.isValid(), saved) << column;
            if (saved) {
                EXPECT_EQ(background.value<QBrush>().color().name(), QStringLiteral("#e7fbf4"));
            }
        }
        EXPECT_EQ(model.data(model.index(row, 3), Qt::ToolTipRole)
                      .toString()
                      .contains(QString::fromUtf8(kSavedOnDbTooltip)),
                  saved);
        EXPECT_EQ(model.data(model.index(row, 1), Qt::FontRole).value<QFont>().bold(), saved);
    }
}

// Small totals 5 bytes and Large 50 through the files inside them. Folders stay ahead of files in
// both directions: Small (5) comes before b.bin (10) even with the largest first.
TEST_F(FmPageContent, AHeaderClickSortsThroughTheBackend)
{
    folder(kA, kRoot, std::string("Mixed"));
    folder("xxxxxxxxxx", kA, std::string("Small"));
    folder("yyyyyyyyyy", kA, std::string("Large"));
    file("10", "xxxxxxxxxx", "x.bin", 5);
    file("11", "yyyyyyyyyy", "y.bin", 50);
    file("1", kA, "a.bin", 30);
    file("2", kA, "b.bin", 10);
    file("3", kA, "c.bin", 20);
    settle();

    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    page->load_folder_content(QString::fromStdString(kA));
    ASSERT_TRUE(settled(*page));
    // The view's own sorting would order just the rows loaded so far, which is wrong for a folder
    // of several pages.
    EXPECT_FALSE(page->widgets().table_view->isSortingEnabled());
    // This adapter has a counting index of its own, so its reads do not disturb the counts taken
    // from m_counting.
    const FileManagerBackendAdapter adapter(
        CountingIndex::source_of(std::make_shared<CountingIndex>(index())));

    struct Step
    {
        SortOrder order;
        std::vector<std::string> names;
    };

    // "Totale" sorts both lists by bytes, largest first; a second click, smallest first.
    for (const auto& step : {Step{SortOrder::descending, {"Large", "Small", "a.bin", "c.bin", "b.bin"}},
                             Step{SortOrder::ascending, {"Small", "Large", "b.bin", "c.bin", "a.bin"}}}) {
        const int reads = m_counting->calls();
        ASSERT_TRUE(click_header(*page, 3));
        EXPECT_GT(m_counting->calls(), reads) << "the rows were read again";
        EXPECT_EQ(shown_names(page->content_model()), step.names);
        const auto files = adapter.list_files(kA, FileSort{FileSortKey::peso, step.order}, 500, std::nullopt);
        ASSERT_TRUE(files.ok());
        for (std::size_t i = 0; i < files->rows.size(); ++i)
            EXPECT_EQ(page->content_model().file_at(static_cast<int>(i) + 2)->file_name,
                      files->rows[i].file_name);
        QHeaderView* header = page->widgets().table_view->horizontalHeader();
        EXPECT_EQ(header->sortIndicatorSection(), 3);
        EXPECT_EQ(header->sortIndicatorOrder(),
                  step.order == SortOrder::ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
}

TEST(FmExtensionColumn, EveryStoredFormShowsWithoutTheDotInLowerCase)
{
    struct Case
    {
        const char* stored;
        const char* name;
        const char* shown;
    };

    // Spaces, the leading dot and upper case are removed from a stored value. With none stored,
    // the part after the last dot of the name is used; a dot at the very start, as in ".hidden",
    // does not begin an extension.
    const Case cases[] = {
        {"mkv", "a.mkv", "mkv"},  // as a scan stores it
        {".mkv", "a.mkv", "mkv"}, // as a rename or an upload stores it
        {".MKV", "a.MKV", "mkv"},
        {" .Srt ", "b.srt", "srt"},
        {"", "Film.Part.AVI", "avi"}, // none stored: the name's
        {"", "README", ""},
        {"", ".hidden", ""},
    };
    for (const auto& c : cases) {
        FileRow row;
        row.ext = c.stored;
        row.file_name = c.name;
        EXPECT_EQ(shown_extension(row).toStdString(), c.shown) << c.stored << " / " << c.name;
    }
}

} // namespace qv::pages::file_manager::test
