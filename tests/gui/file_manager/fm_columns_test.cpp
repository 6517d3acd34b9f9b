/*
 * Drives a real file manager page over a small index and checks what its headers, statistics card
 * and hover card show. Folders and files are seeded before the page is built, then the staged load
 * is awaited, because rows and labels fill in while the test waits. A test that changes the index
 * afterwards reloads or loads the folder again and waits once more before reading. Sort order,
 * column widths and the current folder live in the page, so the steps inside a test depend on the
 * ones before them.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTableView>

#include "gui/file_manager/page_fixture.h"
#include "storage/index/file_rows.h"
#include "storage/index/save_on_db_files.h"

namespace qv::pages::file_manager::test {

namespace {

const std::string kRoot = "0000000000";
const std::string kA = "aaaaaaaaaa";

class FmColumns : public PageFixture
{
protected:
    // The point is in the target's own coordinates. The held-buttons argument stays NoButton,
    // which fits a plain move or the release of the last button; a press would need its button
    // listed there too.
    static void
    mouse(QWidget* target, QEvent::Type type, const QPoint& at, Qt::MouseButton button = Qt::NoButton)
    {
        QMouseEvent event(type, at, target->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
        // sendEvent delivers at once and takes no ownership, so the event can live on the stack
        // and its handlers have run when the helper returns.
        QCoreApplication::sendEvent(target, &event);
    }
};

} // namespace

TEST_F(FmColumns, HeadersInBothModesAndTheSortIndicatorFollowsTheKeys)
{
    folder(kA, kRoot, std::string("Folder"));
    file("1", kRoot, "file.bin");
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    const FolderContentModel& model = page->content_model();
    std::vector<QString> headers;
    for (int column = 0; column < FolderContentModel::kColumns; ++column)
        headers.push_back(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    EXPECT_EQ(headers,
              (std::vector<QString>{QString(),
                                    QStringLiteral("Nome"),
                                    QStringLiteral("Oggetti"),
                                    QStringLiteral("Totale"),
                                    QStringLiteral("Ext"),
                                    QStringLiteral("Tipo"),
                                    QStringLiteral("Data"),
                                    QStringLiteral("_pbytes")}));
    page->widgets().search_edit->setText(QStringLiteral("fil"));
    page->perform_search();
    // Read before waiting for the results, so the caption of column 2 has to change within
    // perform_search itself and not when the rows arrive.
    EXPECT_EQ(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Percorso"));
    ASSERT_TRUE(settled(*page));
    page->clear_search();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Oggetti"));

    // The indicator tells how the files are listed (newest first at the start), and the folders' order
    // only where there are no files.
    QHeaderView* header = page->widgets().table_view->horizontalHeader();
    EXPECT_EQ(header->sortIndicatorSection(), 6);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);

    // The clicked column and the column that carries the arrow are kept apart because they can
    // differ: a click on 2 leaves the arrow on 6.
    struct Case
    {
        int click;
        int section;
        Qt::SortOrder order;
    };

    // The rows share one page and must stay in this order. The second click on 3 flips to
    // ascending only because the first had already sorted by it, and the click on 2 finds the date
    // order left by the click on 6.
    for (const auto& c : {Case{4, 4, Qt::AscendingOrder},    // files by ext
                          Case{3, 3, Qt::DescendingOrder},   // both by size
                          Case{3, 3, Qt::AscendingOrder},    // again: flipped
                          Case{6, 6, Qt::DescendingOrder},   // files by date, newest first
                          Case{2, 6, Qt::DescendingOrder},   // folders by count: the files keep the date
                          Case{1, 1, Qt::AscendingOrder}}) { // both by name
        SCOPED_TRACE(c.click);
        ASSERT_TRUE(click_header(*page, c.click));
        EXPECT_EQ(header->sortIndicatorSection(), c.section);
        EXPECT_EQ(header->sortIndicatorOrder(), c.order);
    }
    // A folder of folders only: the folders' keys.
    ASSERT_TRUE(click_header(*page, 2));
    // The folder is entered while empty and gets its subfolder afterwards, so the reload lists one
    // folder and no files. The arrow then falls back to the folders' key, which the click on
    // column 2 has just set to count, descending.
    page->navigate_to(QString::fromStdString(kA));
    ASSERT_TRUE(settled(*page));
    folder("bbbbbbbbbb", kA, std::string("Sub"));
    page->reload_current_folder();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(header->sortIndicatorSection(), 2);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(FmColumns, ColumnsFitTheDatesInTheTablesFontUntilTheUserResizesOne)
{
    file("1", kRoot, "file.bin");
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    QTableView* table = page->widgets().table_view;
    QHeaderView* header = table->horizontalHeader();
    // Measures with the table's current font on each call, so the same lambda gives the new
    // expectation after a font change. A date 120 pixels wide gives max(150, 142) = 150; one of
    // 140 gives 162.
    const auto date_fit = [&] {
        return std::max(150, table->fontMetrics().horizontalAdvance(QStringLiteral("2025-12-31 23:59:59")) + 22);
    };
    EXPECT_EQ(header->sectionSize(3), 126);
    EXPECT_EQ(header->sectionSize(6), date_fit());
    EXPECT_TRUE(header->isSectionHidden(PESO_BYTES_COL));

    // The font is made large enough for the text to exceed the 150 minimum. Without that, the
    // width could stay at 150 and the test would not show that the column follows the font; the
    // ASSERT below guards this.
    QFont large = table->font();
    large.setPixelSize(48);
    table->setFont(large);
    ASSERT_GT(date_fit(), 150);
    page->reload_current_folder();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(header->sectionSize(6), date_fit());

    // A width the user chose stays through later listings.
    header->resizeSection(3, 200);
    // The font shrinks so that a fresh fit would give column 6 another width. That it keeps the
    // old one shows that resizing column 3 by hand stops the fitting for column 6 as well.
    table->setFont(QFont(large.family(), 8));
    page->reload_current_folder();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(header->sectionSize(3), 200);
    EXPECT_NE(header->sectionSize(6), date_fit());
}

TEST_F(FmColumns, TheCardsTotalsComeFromTrustedCountersElseFromTheRows)
{
    folder(kA, kRoot, std::string("Films"));
    file("1", kA, "one.bin", 100);
    file("2", kA, "two.bin", 200);
    settle();
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    // Both labels have to match in the same poll, so a card that has updated only one of them does
    // not pass.
    const auto shows = [&](const char* size, const char* count) {
        return qv::test::wait_until([&] {
            return page->widgets().lbl_stats_size->text() == QLatin1String(size) &&
                   page->widgets().lbl_stats_count->text() == QLatin1String(count);
        });
    };
    // Counters the rows cannot give: the card shows them.
    db().exec("UPDATE folders SET subtree_files_active_count = 1234567, subtree_files_active_bytes = 2048"
              " WHERE id = 'aaaaaaaaaa'");
    page->load_folder_content(QString::fromStdString(kA));
    ASSERT_TRUE(shows("2.00 KB", "1.234.567"));
    // A count with no bytes is not trusted: the rows' sum stays.
    db().exec("UPDATE folders SET subtree_files_active_count = 12, subtree_files_active_bytes = 0"
              " WHERE id = 'aaaaaaaaaa'");
    page->load_folder_content(QString::fromStdString(kA));
    // Waiting for the work to end first means the check reads the outcome of this load: 100 + 200
    // = 300 B in 2 files, not the 12 written to the counter.
    ASSERT_TRUE(settled(*page));
    EXPECT_TRUE(shows("300 B", "2"));
}

TEST_F(FmColumns, TheHoverCardShowsSavedContentUnderTheIdentifierCipher)
{
    const auto keys = qv::file_manager::test::fresh_keys();
    // The page's index, the row store and the saved content all get the same keys; content
    // registered under other keys could not be matched to its row.
    m_counting->use_keys(keys);
    folder(kA, kRoot, std::string("Posters"));
    storage::index::FileRowStore store(index().db_path, keys);
    for (const auto& [id, name] : {std::pair{"7", "poster.jpg"}, std::pair{"8", "plain.jpg"}}) {
        storage::index::FileRow row;
        row.message_id = id;
        row.channel_id = "-1002";
        row.file_name = name;
        row.parent_id = kA;
        ASSERT_TRUE(store.insert_file(row).ok());
    }
    // rfind from position 0 is a prefix test. It makes sure the identifiers are stored enciphered
    // and not as plain 7 or 8, since otherwise the lookups below would prove nothing about the
    // cipher.
    ASSERT_NE(text("SELECT message_id FROM files LIMIT 1").rfind("gAAAA", 0), std::string::npos);
    // Only message 7 gets content, 2048 bytes, which the card shows as 2.00 KB. Message 8 stays
    // without, as the counterexample. The result can succeed and still hold no value, so both are
    // checked.
    const auto saved = storage::index::register_saved_bytes(
        db(), keys, ChannelRef{"-1002"}, MessageRef{"7"}, "poster.jpg", std::string(2048, 'p'));
    ASSERT_TRUE(saved.ok() && saved->has_value());

    auto page = make_page();
    page->show();
    ASSERT_TRUE(staged_load(*page));
    page->load_folder_content(QString::fromStdString(kA));
    ASSERT_TRUE(settled(*page));
    const FolderContentModel& model = page->content_model();
    const auto names = shown_names(model);
    // Compared as a set because the order of the two rows is not fixed here; the next step finds
    // the poster's row, and 1 - poster is then the other one.
    ASSERT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"plain.jpg", "poster.jpg"}));
    const int poster = names[0] == "poster.jpg" ? 0 : 1;
    QTableView* table = page->widgets().table_view;
    // Moves to the middle of the row's name cell, in viewport coordinates as visualRect gives
    // them. Waiting for that row's file name keeps the second check from reading the card left by
    // the first.
    const auto rest_on = [&](int row) {
        const QRect cell = table->visualRect(model.index(row, 1));
        mouse(table->viewport(), QEvent::MouseMove, cell.center());
        return qv::test::wait_until([&] {
            return page->hover_card_text().contains(QString::fromStdString(model.file_at(row)->file_name));
        });
    };
    ASSERT_TRUE(rest_on(poster));
    EXPECT_TRUE(page->hover_card_text().contains(QStringLiteral("DB salvato - 2.00 KB")))
        << page->hover_card_text().toStdString();
    EXPECT_TRUE(page->hover_card_text().contains(QStringLiteral("Tipo: jpg<br>")));
    ASSERT_TRUE(rest_on(1 - poster));
    EXPECT_FALSE(page->hover_card_text().contains(QStringLiteral("DB salvato")));

    // The mouse's back button, released over the table, goes back: at the start there is nowhere to go.
    mouse(table->viewport(), QEvent::MouseButtonRelease, QPoint(5, 5), Qt::BackButton);
    // The folder was listed through load_folder_content and not navigate_to, so the page still
    // counts as being at the root. Comparing the whole list also shows that no earlier step raised
    // a box.
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Info | Già nella cartella radice."});
}

} // namespace qv::pages::file_manager::test
