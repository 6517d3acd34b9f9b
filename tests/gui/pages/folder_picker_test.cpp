#include <functional>
#include <memory>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include "pages/file_manager/dialogs/folder_pickers.h"
#include "storage/index/index_db.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace {

using qv::pages::file_manager::FolderSelectionDialog;
using qv::pages::file_manager::FolderTreeDialog;
using qv::pages::file_manager::LazyFolderSelectionDialog;

enum class Picker
{
    page,
    lazy,
};

class FolderPicker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db = root / "database.db";
        const auto created = qv::storage::index::create_tables(db);
        ASSERT_TRUE(created.ok()) << created.error().message;
    }

    /// Active folders below the root, named as given; ids "f<n>" in that order.
    void folders(const std::vector<std::string>& names)
    {
        SQLite::Database index(db.string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction tx(index);
        SQLite::Statement insert(index,
                                 "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, '', '0000000000', 'folder', 'active')");
        for (const auto& name : names) {
            insert.reset();
            insert.bind(1, "f" + std::to_string(m_next++));
            insert.bind(2, name);
            insert.exec();
        }
        tx.commit();
    }

    std::unique_ptr<FolderTreeDialog> make(Picker kind)
    {
        qv::pages::file_manager::IndexPath index = [path = db] { return path; };
        std::unique_ptr<FolderTreeDialog> dialog;
        if (kind == Picker::page)
            dialog = std::make_unique<FolderSelectionDialog>(nullptr, index);
        else
            dialog = std::make_unique<LazyFolderSelectionDialog>(nullptr, index);
        dialog->show();
        EXPECT_TRUE(qv::test::wait_until([&] { return dialog->idle(); }));
        return dialog;
    }

    static QTreeWidgetItem* tree_root(const FolderTreeDialog& dialog)
    {
        return dialog.folder_tree()->topLevelItem(0);
    }

    /// The folder rows below the root, and whether a load-more row ends them.
    static std::pair<int, bool> listed(const FolderTreeDialog& dialog)
    {
        const QTreeWidgetItem* top = tree_root(dialog);
        int folders = 0;
        bool more = false;
        for (int i = 0; i < top->childCount(); ++i) {
            if (top->child(i)->data(0, FolderTreeDialog::kKindRole).toString() == "load_more")
                more = true;
            else
                ++folders;
        }
        return {folders, more};
    }

    static void press_ok(FolderTreeDialog& dialog)
    {
        auto* ok = dialog.findChild<QPushButton*>("okButton");
        ASSERT_NE(ok, nullptr);
        ASSERT_TRUE(ok->isEnabled());
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }

    qv::test::TempDataRoot root;
    std::filesystem::path db;

private:
    int m_next = 0;
};

std::vector<std::string> numbered(int count)
{
    std::vector<std::string> out;
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "child %04d", i);
        out.emplace_back(name);
    }
    return out;
}

TEST_F(FolderPicker, AThousandAndOneChildrenFillAsFiveHundredFiveHundredAndOne)
{
    folders(numbered(1001));
    for (const Picker kind : {Picker::page, Picker::lazy}) {
        SCOPED_TRACE(kind == Picker::page ? "page picker, by scrolling" : "lazy picker, by clicking");
        auto dialog = make(kind);
        QTreeWidget* tree = dialog->folder_tree();
        tree_root(*dialog)->setExpanded(true);
        // Expanding may start a read of its own: the first chunk is counted once it has landed.
        ASSERT_TRUE(qv::test::wait_until([&] { return dialog->idle() && listed(*dialog).first > 0; }));
        std::vector<std::pair<int, bool>> seen{listed(*dialog)};
        while (seen.back().second && seen.size() < 5) {
            const int before = seen.back().first;
            const auto more_listed = [&] { return dialog->idle() && listed(*dialog).first > before; };
            if (kind == Picker::page) {
                // The view lays new rows out later (and a window manager may still resize the window), so
                // the scroll bar's end is taken again at each look, as a user holding it at the bottom does.
                QScrollBar* bar = tree->verticalScrollBar();
                ASSERT_TRUE(qv::test::wait_until([&] {
                    if (more_listed())
                        return true;
                    bar->setValue(bar->maximum());
                    return false;
                }));
            } else {
                QTreeWidgetItem* top = tree_root(*dialog);
                Q_EMIT tree->itemClicked(top->child(top->childCount() - 1), 0);
                ASSERT_TRUE(qv::test::wait_until(more_listed));
            }
            seen.push_back(listed(*dialog));
        }
        const std::vector<std::pair<int, bool>> expected{{500, true}, {1000, true}, {1001, false}};
        EXPECT_EQ(seen, expected);
        const QTreeWidgetItem* top = tree_root(*dialog);
        EXPECT_EQ(top->child(0)->text(0), "child 0000");
        EXPECT_EQ(top->child(1000)->text(0), "child 1000");
    }
}

TEST_F(FolderPicker, OkReturnsTheRowChosenWithTheKeyboard)
{
    folders({"Alpha", "Beta"});
    for (const Picker kind : {Picker::page, Picker::lazy}) {
        SCOPED_TRACE(kind == Picker::page ? "page picker" : "lazy picker");
        auto dialog = make(kind);
        QTreeWidget* tree = dialog->folder_tree();
        EXPECT_EQ(dialog->get_selected_folder_id(), "0000000000");
        QTest::keyClick(tree, Qt::Key_Right); // opens the root where it is closed
        QTest::keyClick(tree, Qt::Key_Down);
        QTest::keyClick(tree, Qt::Key_Down);
        ASSERT_NE(tree->currentItem(), nullptr);
        EXPECT_EQ(tree->currentItem()->text(0), "Beta");
        press_ok(*dialog);
        EXPECT_EQ(dialog->get_selected_folder_id(), "f1");
    }
}

TEST_F(FolderPicker, TheFilterTakesItsTextLiterally)
{
    folders({"50% off", "500 club", "x50%y", "5_0 x", "50x"});
    auto dialog = make(Picker::page);
    auto* page = dynamic_cast<FolderSelectionDialog*>(dialog.get());
    ASSERT_NE(page, nullptr);
    const auto names = [&] {
        std::set<std::string> out;
        const QTreeWidgetItem* top = tree_root(*dialog);
        for (int i = 0; i < top->childCount(); ++i)
            out.insert(top->child(i)->text(0).toStdString());
        return out;
    };
    page->filter_field()->setText("5"); // one character changes nothing
    EXPECT_EQ(names().size(), 5u);
    struct Case
    {
        const char* typed;
        std::set<std::string> matches;
    };
    const Case cases[] = {{"50%", {"50% off", "x50%y"}}, {"5_", {"5_0 x"}}, {" 50x ", {"50x"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        page->filter_field()->setText(c.typed);
        ASSERT_TRUE(qv::test::wait_until([&] { return dialog->idle(); }));
        EXPECT_EQ(names(), c.matches);
    }
    // A match lies flat under the root; choosing it gives its id.
    page->filter_field()->setText("x50");
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->idle() && names().size() == 1; }));
    dialog->folder_tree()->setCurrentItem(tree_root(*dialog)->child(0));
    press_ok(*dialog);
    EXPECT_EQ(dialog->get_selected_folder_id(), "f2");
    page->filter_field()->clear();
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->idle() && names().size() == 5; }));
}

TEST_F(FolderPicker, AFilterTypedWhileTheNextChunkIsReadLeavesTheTreeDrawing)
{
    folders(numbered(1001));
    auto dialog = make(Picker::page);
    auto* page = dynamic_cast<FolderSelectionDialog*>(dialog.get());
    ASSERT_NE(page, nullptr);
    QTreeWidget* tree = dialog->folder_tree();
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->idle() && listed(*dialog).first > 0; }));
    // The scroll's load takes its load-more row away, then reads; the filter is typed in the next turn of
    // the event loop, ahead of that read's answer (posted later, so handled later).
    bool typed = false;
    QObject::connect(
        tree->model(),
        &QAbstractItemModel::rowsRemoved,
        page,
        [&] {
            if (typed || tree->updatesEnabled())
                return;
            typed = true;
            page->filter_field()->setText("child 1000");
        },
        Qt::QueuedConnection);
    QScrollBar* bar = tree->verticalScrollBar();
    ASSERT_TRUE(qv::test::wait_until([&] {
        if (typed)
            return true;
        bar->setValue(bar->maximum());
        return false;
    }));
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->idle() && tree_root(*dialog)->childCount() == 1; }));
    EXPECT_EQ(tree_root(*dialog)->child(0)->text(0), "child 1000");
    EXPECT_TRUE(tree->updatesEnabled()) << "the rebuilt tree is drawn";
}

TEST_F(FolderPicker, AScrollToTheEndWhileAReadRunsLoadsTheNextChunkOnceThatReadEnds)
{
    folders(numbered(1001));
    {
        // "child 0000" gets one subfolder, so its row opens with a read of its own; a rollback journal lets
        // the test's exclusive lock hold that read back.
        SQLite::Database index(db.string(), SQLite::OPEN_READWRITE);
        index.exec("INSERT INTO folders (id, name, path, parent_folders, type, status)"
                   " VALUES ('inner', 'inner', '', 'f0', 'folder', 'active')");
        index.exec("PRAGMA journal_mode=DELETE");
    }
    auto dialog = make(Picker::page);
    QTreeWidget* tree = dialog->folder_tree();
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->idle() && listed(*dialog) == std::pair{500, true}; }));
    QScrollBar* bar = tree->verticalScrollBar();
    ASSERT_TRUE(qv::test::wait_until([&] { return bar->maximum() > 0; }));

    SQLite::Database index(db.string(), SQLite::OPEN_READWRITE);
    index.exec("BEGIN EXCLUSIVE");
    // The subfolder goes, so opening its parent adds no row and the view's end stays where it is.
    index.exec("UPDATE folders SET status = 'deleted' WHERE id = 'inner'");
    QTreeWidgetItem* first = tree_root(*dialog)->child(0);
    ASSERT_EQ(first->text(0), "child 0000");
    first->setExpanded(true);
    ASSERT_FALSE(dialog->idle()) << "the folder's read waits for the lock";
    bar->setValue(bar->maximum());
    QTest::qWait(400); // the scroll's debounce runs out while that read still waits
    EXPECT_EQ(listed(*dialog), (std::pair{500, true}));
    ASSERT_EQ(bar->value(), bar->maximum());

    index.exec("COMMIT");
    // Nothing scrolls any more: the view still at its end once the read is done is enough.
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->idle() && listed(*dialog).first == 1000; }));
    EXPECT_EQ(first->childCount(), 0);
    EXPECT_TRUE(qv::test::wait_until([&] { return tree->updatesEnabled(); }));
}

TEST_F(FolderPicker, AnUnreadableIndexShowsWhyAndChoosesNothing)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::filesystem::path&)> spoil;
    };
    const Case cases[] = {
        {"not a database", [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::FILE* f = std::fopen(p.string().c_str(), "wb");
             std::fputs("this is no SQLite file, only some text long enough to be read as a header", f);
             std::fclose(f);
         }},
        {"missing", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil(db);
        for (const Picker kind : {Picker::page, Picker::lazy}) {
            auto dialog = make(kind);
            EXPECT_FALSE(dialog->failure_text().isEmpty());
            EXPECT_TRUE(dialog->findChild<QLabel*>("failureLabel")->isVisible());
            EXPECT_FALSE(dialog->folder_tree()->isVisible());
            EXPECT_FALSE(dialog->findChild<QPushButton*>("okButton")->isEnabled());
            EXPECT_EQ(dialog->get_selected_folder_id(), std::nullopt);
        }
        if (std::string(c.what) == "missing") {
            EXPECT_FALSE(std::filesystem::exists(db)); // nothing was created
        }
    }
}

} // namespace
