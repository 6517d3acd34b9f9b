/*
 * Drives a file manager page the way a user would, by keys, clicks and navigation calls, and
 * checks the folder, rows, messages and layout it then shows. Tests that need content write it to
 * the database through the fixture before they load the page. Page reads finish later, so a step
 * is followed by a wait on the page's work, on a signal or on a size before its result is
 * compared. Messages land in m_prompter.boxes, which keeps growing until a test clears it, so
 * comparing the whole list also shows that nothing else was said.
 */
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>

#include "file_manager/deletes.h"
#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/actions/selection.h"
#include "pages/file_manager/navigation.h"
#include "pages/file_manager/widgets/alphabet_jump_bar.h"

namespace qv::pages::file_manager::test {

namespace {

namespace fm = qv::file_manager;

// kRoot is the parent given to the top-level folders, and the id shown once history has gone back
// as far as it can.
const std::string kRoot = "0000000000";
const std::string kA = "aaaaaaaaaa";
const std::string kB = "bbbbbbbbbb";
const std::string kC = "cccccccccc";

class FmNavigation : public PageFixture
{
protected:
    // Runs one step and then waits for the page to come to rest. The result is handed back rather
    // than asserted here, so that ASSERT_TRUE around the call ends the test itself when the page
    // does not settle.
    static bool go(FileManagerTab& page, const std::function<void()>& step)
    {
        step();
        return settled(page);
    }

    /// `count` active files below `parent` in one transaction, named by `name(i)`.
    void many_files(const std::string& parent, int count, const std::function<std::string(int)>& name)
    {
        // One transaction around the loop saves a commit per row, which matters with thousands of
        // files. Ids start at 100000, so up to 900000 files they all have six digits and sort the
        // same as text and as numbers.
        db().exec("BEGIN");
        for (int i = 0; i < count; ++i)
            file(std::to_string(100000 + i), parent, name(i));
        db().exec("COMMIT");
        settle();
    }

    // Collects the path buttons from left to right. Layout items without a widget give null, which
    // qobject_cast passes on as null, and the property keeps other push buttons in the row out.
    // The pointers still belong to the page and can go stale once the path is laid out again.
    static std::vector<QPushButton*> crumbs(const FileManagerTab& page)
    {
        std::vector<QPushButton*> out;
        QHBoxLayout* row = page.widgets().breadcrumb_layout;
        for (int i = 0; i < row->count(); ++i)
            if (auto* button = qobject_cast<QPushButton*>(row->itemAt(i)->widget()))
                if (button->property("qv_breadcrumb").toString() == QLatin1String("true"))
                    out.push_back(button);
        return out;
    }

    // rowAt(0) takes a pixel height in the viewport, not a row number, so this finds the row at
    // the upper edge. The row's key is returned instead of its number, so two visits to a folder
    // are compared by item even after its rows were read again.
    static std::optional<QStringList> top_row_key(const FileManagerTab& page)
    {
        const int top = page.widgets().table_view->rowAt(0);
        return row_key(page.content_model().item_at(top));
    }
};

} // namespace

// Walks the history root, A, B back to its start, forward again, and then off to C from the
// middle.
TEST_F(FmNavigation, BackForwardAndTheirEndsFollowTheHistory)
{
    folder(kA, kRoot, std::string("A"));
    folder(kB, kA, std::string("B"));
    folder(kC, kA, std::string("C"));
    auto page = loaded_page(true);
    const auto shown = [&] {
        return page->current_folder_id().toStdString();
    };

    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kA)); }));
    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kB)); }));
    ASSERT_TRUE(go(*page, [&] { page->go_back(); }));
    EXPECT_EQ(shown(), kA);
    ASSERT_TRUE(go(*page, [&] { page->go_back(); }));
    EXPECT_EQ(shown(), kRoot);
    // Already at the root: the folder stays and one message appears. As the list is compared
    // whole, the two earlier steps back must have been silent.
    ASSERT_TRUE(go(*page, [&] { page->go_back(); }));
    EXPECT_EQ(shown(), kRoot);
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Info | Già nella cartella radice."});

    // Alt+Right twice: A, then B.
    QTest::keyClick(page->widgets().table_view, Qt::Key_Right, Qt::AltModifier);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(shown(), kA);
    QTest::keyClick(page->widgets().table_view, Qt::Key_Right, Qt::AltModifier);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(shown(), kB);

    // Back to A, then into C: nothing is ahead any more.
    QTest::keyClick(page->widgets().table_view, Qt::Key_Backspace);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(shown(), kA);
    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kC)); }));
    // Going from A to C drops B, which was still ahead of A after the Backspace.
    EXPECT_TRUE(page->history().ahead().empty());
    // The message from the root is still in the list and would spoil the exact comparison below.
    m_prompter.boxes.clear();
    ASSERT_TRUE(go(*page, [&] { page->widgets().btn_forward->click(); }));
    EXPECT_EQ(shown(), kC);
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Info | Non ci sono cartelle successive."});
    // The refused step forward must leave the history alone: one step back from C still gives A.
    ASSERT_TRUE(go(*page, [&] { page->widgets().btn_back->click(); }));
    EXPECT_EQ(shown(), kA);
}

TEST_F(FmNavigation, HidingTheFolderPanelStretchesTheColumnsOverTheRoomItLeaves)
{
    auto page = loaded_page(true);
    page->resize(1700, 800);
    QTableView* table = page->widgets().table_view;
    // Layout follows the resize through the event loop, so the width is waited for before anything
    // is measured.
    ASSERT_TRUE(qv::test::wait_until([&] { return table->viewport()->width() > 900; }));
    // The columns fill the table but for its 36 px of slack, before and after the panel goes.
    const auto filled = [table] {
        // The 40 allows 4 px beyond the slack: a viewport of 1000 px needs columns of at least 960
        // px in all.
        return table->horizontalHeader()->length() >= table->viewport()->width() - 40;
    };
    ASSERT_TRUE(qv::test::wait_until(filled));
    const int viewport = table->viewport()->width();
    page->toggle_folder_panel();
    // The wider viewport has to be seen first. Until it changes, filled() is still true for the
    // old width, and the check after it would pass without any column having been stretched.
    ASSERT_TRUE(qv::test::wait_until([&] { return table->viewport()->width() > viewport + 100; }));
    EXPECT_TRUE(qv::test::wait_until(filled))
        << table->horizontalHeader()->length() << " of " << table->viewport()->width();
}

TEST_F(FmNavigation, TheStrmAndTrashButtonsAskTheWindowForItsPages)
{
    // Both bases are needed: QWidget lets it be the page's parent, and TabNavigation receives the
    // names of the tabs the buttons ask for.
    struct Window final : QWidget, ui::TabNavigation
    {
        void open_main_tab(const std::string& attr) override { opened.push_back(attr); }

        std::vector<std::string> opened;
    };

    // Declared before the page and so destroyed after it, which keeps the parent alive as long as
    // the page may point to it.
    Window window;
    auto page = loaded_page();
    page->setParent(&window);
    page->widgets().btn_strm_manager->click();
    page->widgets().btn_trash_manager->click();
    EXPECT_EQ(window.opened, (std::vector<std::string>{"strm_manager_tab", "trash_tab"}));
    page->setParent(nullptr); // the page is the test's, not the window's
    // A page without such a window opens nothing and says nothing.
    page->widgets().btn_trash_manager->click();
    EXPECT_TRUE(m_prompter.boxes.empty());
}

TEST_F(FmNavigation, TheShownFoldersBreadcrumbReloadsWithoutAHistoryEntry)
{
    folder(kA, kRoot, std::string("A"));
    folder(kB, kA, std::string("B"));
    auto page = loaded_page(true);
    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kA)); }));
    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kB)); }));
    auto bar = crumbs(*page);
    // Root, A and B: the path includes the root and the folder shown.
    ASSERT_EQ(bar.size(), 3u);
    EXPECT_EQ(bar[0]->text(), QStringLiteral("Cartella Radice"));
    EXPECT_EQ(bar[2]->text(), QStringLiteral("B"));
    EXPECT_EQ(page->widgets().search_edit->placeholderText(), QStringLiteral("Cerca in B…"));

    // A copy taken before the click, to be compared with the history after it.
    const auto behind = page->history().behind();
    // Created after the two navigations, so their reads are not counted and the click alone must
    // account for exactly one.
    QSignalSpy reads(&page->content(), &ContentLoader::first_page_done);
    ASSERT_TRUE(go(*page, [&] { bar[2]->click(); }));
    EXPECT_EQ(reads.count(), 1) << "the folder was read again";
    EXPECT_EQ(page->history().behind(), behind);
    // This compares pointers, not texts: buttons built anew with the same labels would fail here.
    EXPECT_EQ(crumbs(*page), bar) << "the same path keeps its buttons";

    // A path whose name changed meanwhile is laid out again.
    db().exec("UPDATE folders SET name = 'B2' WHERE id = '" + kB + "'");
    ASSERT_TRUE(go(*page, [&] { page->reload_current_folder(); }));
    ASSERT_EQ(crumbs(*page).size(), 3u);
    EXPECT_EQ(crumbs(*page)[2]->text(), QStringLiteral("B2"));

    // Another crumb is a step like any other.
    ASSERT_TRUE(go(*page, [&] { crumbs(*page)[0]->click(); }));
    EXPECT_EQ(page->current_folder_id().toStdString(), kRoot);
    // Only real steps are listed: neither the click on B's own crumb nor the reload added a second
    // B.
    EXPECT_EQ(page->history().behind(), (std::vector<std::string>{kRoot, kA, kB}));
    EXPECT_EQ(crumbs(*page).size(), 1u);
    EXPECT_EQ(page->widgets().search_edit->placeholderText(), QStringLiteral("Cerca file..."));
}

// Runs two functions over the same names, one taking a QString and one the stored UTF-8 text, and
// requires the same letter from both. The name is trimmed and its first character upper-cased; a
// result outside A to Z counts as #. So a tab before "beta" gives B, while "ärger" starts with Ä
// and gives #.
TEST_F(FmNavigation, RowLettersPutEverythingButAToZUnderHash)
{
    // The bytes of the no-break space stand in a literal of their own because a hex escape takes
    // in every hex digit that follows, and the d and e of "delta" are such digits.
    const std::pair<const char*, const char*> cases[] = {
        {"alpha.mkv", "A"},
        {"  zeta", "Z"},
        {"Écran.mkv", "#"},
        {"7 samurai.mkv", "#"},
        {"", "#"},
        {"_x", "#"},
        {"Ωmega", "#"},
        {"ärger", "#"},
        {"\tbeta", "B"},
        {"   ", "#"},
        {"\xc4\xb1ris", "I"},   // dotless i upper-cases to I
        {"\xc2\xa0" "delta", "D"}, // a no-break space is trimmed too
    };
    for (const auto& [name, letter] : cases) {
        EXPECT_EQ(row_letter(QString::fromUtf8(name)).toStdString(), letter) << name;
        EXPECT_EQ(stored_name_letter(name).toStdString(), letter) << name;
    }
}

TEST_F(FmNavigation, JumpingToALateLetterLoadsPagesUntilItsFirstRowIsAtTheTop)
{
    folder(kA, kRoot, std::string("Films"));
    // Numbers from 10000 on keep five digits, so name order is creation order. The first Z is
    // number 2200, hence Z12200.bin, with 2200 M files before it.
    many_files(kA, 3000, [](int i) { return (i < 2200 ? "M" : "Z") + std::to_string(10000 + i) + ".bin"; });
    auto page = loaded_page(true);
    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kA)); }));
    ASSERT_TRUE(click_header(*page, 1)); // files by name
    // Makes sure the test means something: with fewer than 1000 rows loaded, the first Z cannot be
    // among them and the jump has to fetch more pages.
    ASSERT_LT(page->content_model().rowCount(), 1000);
    EXPECT_FALSE(page->shown_letters().contains(QStringLiteral("Z")));

    // Set up before the jump so that its signal cannot be missed. The letter is given in lower
    // case, yet must match the Z rows.
    QSignalSpy settled_spy(page.get(), &FileManagerTab::scroll_settled);
    page->jump_to_letter(QStringLiteral("z"));
    ASSERT_TRUE(qv::test::wait_until([&] { return settled_spy.count() > 0; }, 60000));
    const FolderContentModel& model = page->content_model();
    const int top = page->widgets().table_view->rowAt(0);
    ASSERT_GE(top, 0);
    EXPECT_EQ(model.file_at(top)->file_name, "Z12200.bin");
    EXPECT_TRUE(page->widgets().table_view->selectionModel()->isRowSelected(top, {}));
    EXPECT_TRUE(page->shown_letters().contains(QStringLiteral("Z")));
    EXPECT_TRUE(page->widgets().alphabet_bar->label(QStringLiteral("Z"))->available()); // added by a page
    EXPECT_EQ(status(*page), QString());

    // A letter no row has: every page read, then said.
    page->jump_to_letter(QStringLiteral("Q"));
    // The first jump's signal is already counted, so the second jump is over only when the count
    // goes past 1.
    ASSERT_TRUE(qv::test::wait_until([&] { return settled_spy.count() > 1; }, 60000));
    EXPECT_EQ(status(*page), QStringLiteral("Nessun elemento per Q"));
    // That no row has the letter can be said only after the last page; stopping earlier would make
    // the message a guess.
    EXPECT_TRUE(page->content().all_files_loaded());
}

TEST_F(FmNavigation, AFolderComesBackAtTheRowItWasLeftAt)
{
    folder(kA, kRoot, std::string("Films"));
    folder(kB, kA, std::string("Sub"));
    many_files(kA, 1200, [](int i) { return "f" + std::to_string(10000 + i) + ".bin"; });
    auto page = loaded_page(true);
    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kA)); }));
    // Row 1000 is needed below, so pages are loaded until all 1200 files are in the model.
    while (!page->content().all_files_loaded())
        ASSERT_TRUE(go(*page, [&] { page->content().load_more(); }));
    QTableView* table = page->widgets().table_view;
    // Forces the layout now, so that scrollTo works with positions for the rows just added.
    table->doItemsLayout();
    table->scrollTo(page->content_model().index(1000, 1), QAbstractItemView::PositionAtTop);
    const auto left_at = top_row_key(*page);
    // Checks the setup: if the scroll had not brought row 1000 to the top, coming back to the same
    // place would prove little.
    ASSERT_EQ(left_at, row_key(page->content_model().item_at(1000)));

    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kB)); }));
    // Created after the visit to the subfolder, so only the scroll that belongs to going back is
    // counted.
    QSignalSpy settled_spy(page.get(), &FileManagerTab::scroll_settled);
    page->go_back();
    ASSERT_TRUE(qv::test::wait_until([&] { return settled_spy.count() > 0 && !page->has_running_work(); }));
    EXPECT_EQ(top_row_key(*page), left_at);
    // Index 1000 is the 1001st row, so the place can be restored only with more than 1000 rows
    // loaded.
    EXPECT_GT(page->content_model().rowCount(), 1000) << "the pages it needed were read again";
}

TEST_F(FmNavigation, CreatingAFolderSaysWhetherItWasThereAndRefusesATrashedParent)
{
    folder(kA, kRoot, std::string("Film"));
    settle();
    auto page = loaded_page(true);
    // The answer is queued before the click because the click is what asks for the name. The wait
    // then covers the creation and the reading that follows it.
    const auto create = [&](const QString& name) {
        m_prompter.texts.push_back(name);
        page->widgets().btn_create_folder->click();
        return qv::test::wait_until([&] { return !page->has_running_work(); });
    };
    // Gives the selected folder's name, or an empty string unless exactly one row is selected.
    const auto selected_name = [&] {
        const auto rows = page->widgets().table_view->selectionModel()->selectedRows();
        return rows.size() == 1 ? page->content_model().folder_at(rows.front().row())->name : std::string();
    };

    // The blanks around the name are dropped, so this meets the existing Film: no second row is
    // written, and the existing folder is selected.
    ASSERT_TRUE(create(QStringLiteral("  Film ")));
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Info | La cartella esiste già."});
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Film'"), 1);
    EXPECT_EQ(selected_name(), "Film");

    m_prompter.boxes.clear();
    ASSERT_TRUE(create(QStringLiteral("Serie")));
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Info | Cartella creata."});
    EXPECT_EQ(selected_name(), "Serie");
    EXPECT_EQ(m_prompter.asked.back(), "Crea Cartella");

    // Blanks only, or a cancelled dialog: nothing at all.
    m_prompter.boxes.clear();
    const auto folders = count("SELECT COUNT(*) FROM folders");
    ASSERT_TRUE(create(QStringLiteral("   ")));
    // An empty optional plays the cancelled dialog, as opposed to the text of blanks before it.
    m_prompter.texts.push_back(std::nullopt);
    page->widgets().btn_create_folder->click();
    EXPECT_TRUE(m_prompter.boxes.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), folders);

    // The folder shown is trashed meanwhile: no orphan row.
    ASSERT_TRUE(go(*page, [&] { page->navigate_to(QString::fromStdString(kA)); }));
    // Trashed through the index and not through the page, which still shows the folder and offers
    // to create in it. The refusal therefore has to come from the creation itself.
    ASSERT_TRUE(fm::delete_folder_recursive(index(), FolderId{kA}).ok());
    ASSERT_TRUE(create(QStringLiteral("Orphan")));
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Errore | Cartella di destinazione non trovata."});
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Orphan'"), 0);
}

} // namespace qv::pages::file_manager::test

namespace qv::pages::file_manager::test {

TEST_F(FmNavigation, TheToolbarFitsItsWidthWithEachLabelWholeOrOnlyTheIcon)
{
    for (const int width : {820, 1250}) { // the page in windows of 65 % and all of a 1280-pixel screen
        SCOPED_TRACE(width);
        // A new page for each width, so no folding is carried over from the width before.
        auto page = make_page();
        page->resize(width, 700);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        QFrame* bar = page->widgets().toolbar;
        // The layout's minimum is what the buttons need at the least; were it larger than the bar,
        // some would be squeezed or pushed out.
        EXPECT_LE(bar->layout()->minimumSize().width(), bar->width());
        int labelled = 0;
        for (QAbstractButton* button : bar->findChildren<QAbstractButton*>()) {
            // A button folded to its icon has no text and is skipped; only those that still show a
            // label are measured.
            if (!button->property("qv_toolbar").toBool() || button->text().isEmpty())
                continue;
            ++labelled;
            SCOPED_TRACE(button->text().toStdString());
            // The 18 px come on top of the text: a label 60 px wide needs a button of at least 78
            // px.
            EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + 18)
                << "a cut label";
        }
        // Without this, a toolbar that folded every button would pass, since no label would be
        // left to measure. The narrow width sets no such minimum.
        if (width > 1000) {
            EXPECT_GE(labelled, 5);
        }
    }
}

} // namespace qv::pages::file_manager::test

namespace qv::pages::file_manager::test {

TEST_F(FmNavigation, TheStatusShowsWholeUpTo320PixelsAndTheButtonsFoldForIt)
{
    give_toolbar_icons();
    file("1", kRoot, "clip.mkv");
    settle();

    // Compares the room inside the label's margins with the width of its full text, so it is false
    // as soon as part of the text has to be cut.
    const auto shown_whole = [](const QLabel& label) {
        return label.contentsRect().width() >= label.fontMetrics().horizontalAdvance(label.text());
    };
    // The main window's minimum width, 65 % of a 1280-pixel screen, and a wide window.
    for (const int width : {800, 832, 1024, 1280}) {
        SCOPED_TRACE(width);
        QWidget window;
        auto page = page_in(window);
        window.resize(width, 700);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QFrame* bar = page->widgets().toolbar;
        QLabel* line = page->widgets().search_status;

        // Cutting a file is used here because it puts a short text in the status line.
        page->cut_selected_items({wrap_item(QVariant(file_item("1", "-1001", "clip.mkv")))});
        ASSERT_EQ(status(*page), QStringLiteral("Tagliati: 1 file"));
        // Whole where the buttons can fold for it; at the narrowest widths the row may have no room left.
        QApplication::processEvents();
        if (width >= 1024) {
            EXPECT_TRUE(qv::test::wait_until([&] { return shown_whole(*line); })) << "the status is cut";
        }
        EXPECT_LE(bar->layout()->minimumSize().width(), bar->width());

        // A text past 320 pixels keeps 320 of them where the row has them (else what the folded row
        // leaves), cut with an ellipsis, and the row still fits.
        line->setText(
            QStringLiteral("Nessun risultato per la ricerca di questo testo molto lungo in tutte le "
                           "cartelle del canale Film, sottocartelle comprese"));
        // Lets the pending layout work run before the widths are read.
        QApplication::processEvents();
        if (width == 1280) {
            EXPECT_TRUE(qv::test::wait_until([&] { return line->width() >= 320; })) << line->width();
            // Makes sure the text really is longer than its share; otherwise a width of 320 px
            // would say nothing about cutting.
            EXPECT_FALSE(shown_whole(*line));
        }
        EXPECT_LE(bar->layout()->minimumSize().width(), bar->width());
        // A refit (the window resized) keeps that share.
        window.resize(width + 40, 700);
        // Each size must reach the page before the next is set. Without this wait the window could
        // go out and back with no refit in between.
        ASSERT_TRUE(qv::test::wait_until([&] { return page->width() == width + 40; }));
        window.resize(width, 700);
        ASSERT_TRUE(qv::test::wait_until([&] { return page->width() == width; }));
        QApplication::processEvents();
        if (width == 1280) {
            EXPECT_TRUE(qv::test::wait_until([&] { return line->width() >= 320; })) << line->width();
        }
        EXPECT_LE(bar->layout()->minimumSize().width(), bar->width());
    }
}

} // namespace qv::pages::file_manager::test
