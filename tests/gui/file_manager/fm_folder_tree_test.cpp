/*
 * Checks the folder tree as the page shows it: children read in chunks off the GUI thread, the
 * name filter, opening by double click and the reload on refresh. A test writes folder rows,
 * settles the index, loads the page and then drives the tree widget, partly by emitting the
 * widget's own signals. Children arrive later than the click or expansion that asks for them, so
 * node pointers and counts are read after settled() has returned true. Building the tree again
 * replaces its nodes, and pointers taken before that must not be used afterwards.
 */
#include <string>
#include <vector>

#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/folder_tree.h"

namespace qv::pages::file_manager::test {

namespace {

namespace fm = qv::file_manager;
using qv::file_manager::test::make_id;

const std::string kRoot = "0000000000";
const std::string kBig = "bbbbbbbbbb";

class FmFolderTree : public PageFixture
{
protected:
    // Ids and names both come from make_id(prefix, i), so name order follows the counter and a
    // test can tell which child belongs at which position. One transaction holds all the rows,
    // which saves a commit for each.
    void children(const std::string& parent, char prefix, int count)
    {
        db().exec("BEGIN");
        for (int i = 0; i < count; ++i)
            folder(make_id(prefix, i), parent, std::string("child ") + make_id(prefix, i));
        db().exec("COMMIT");
    }

    static QTreeWidgetItem* root_node(const FileManagerTab& page)
    {
        return page.widgets().folders_tree->topLevelItem(0);
    }

    // Looks only at the root's direct children that are already loaded. It returns null for a
    // deeper folder or one still behind a load-more node.
    static QTreeWidgetItem* node(const FileManagerTab& page, const std::string& id)
    {
        QTreeWidgetItem* root = root_node(page);
        for (int i = 0; i < root->childCount(); ++i)
            if (root->child(i)->data(0, FolderTreeLoader::kIdRole).toString().toStdString() == id)
                return root->child(i);
        return nullptr;
    }

    /// (folder nodes, whether a "Carica altri…" node ends the list).
    static std::pair<int, bool> shape(const QTreeWidgetItem* item)
    {
        // Nodes that are not folders are left out of the number: 500 folders followed by a
        // load-more node give {500, true}, although childCount() is 501.
        int folders = 0;
        for (int i = 0; i < item->childCount(); ++i)
            folders += FolderTreeLoader::is_folder(item->child(i)) ? 1 : 0;
        const bool more =
            item->childCount() > 0 && FolderTreeLoader::is_load_more(item->child(item->childCount() - 1));
        return {folders, more};
    }

    /// A click on the node that ends `item`'s children, then the chunk read.
    static bool click_last(FileManagerTab& page, QTreeWidgetItem* item)
    {
        // Emitting the signal reaches the page's handler without the node having to be visible or
        // hit by a real mouse position. The item needs at least one child, since child(-1) is
        // null.
        Q_EMIT page.widgets().folders_tree->itemClicked(item->child(item->childCount() - 1), 0);
        return settled(page);
    }
};

} // namespace

TEST_F(FmFolderTree, ChunksOfFiveHundredEndWithALoadMoreNodeOnlyWhileMoreMayCome)
{
    // 500 children and the big folder make 501. Marking one as deleted leaves 500 live, exactly
    // one full chunk.
    children(kRoot, 'a', 500);
    folder(kBig, kRoot, std::string("zz big"));
    children(kBig, 'c', 1200);
    settle();
    // Exactly 500 below the root... and one more, the big one: 501 come in two chunks.
    db().exec("UPDATE folders SET status = 'deleted' WHERE id = '" + make_id('a', 0) + "'");
    settle();
    auto page = loaded_page();
    page->show();
    QTreeWidgetItem* root = root_node(*page);
    // A full chunk cannot tell whether more rows follow, so the load-more node is there although
    // nothing is left to read.
    EXPECT_EQ(shape(root), (std::pair{500, true}));
    // A right click on "Carica altri…" reads on and opens no menu (a menu would wait here for a choice).
    QTreeWidget* tree = page->widgets().folders_tree;
    QTreeWidgetItem* more = root->child(root->childCount() - 1);
    // The item is scrolled into view first because visualItemRect() gives an empty rectangle for
    // an item outside the viewport, and the menu request needs a point on the node.
    tree->scrollToItem(more);
    Q_EMIT tree->customContextMenuRequested(tree->visualItemRect(more).center());
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(shape(root), (std::pair{500, false})) << "the next chunk was empty";

    QTreeWidgetItem* big = node(*page, kBig);
    ASSERT_NE(big, nullptr);
    big->setExpanded(true);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(shape(big), (std::pair{500, true}));
    ASSERT_TRUE(click_last(*page, big));
    EXPECT_EQ(shape(big), (std::pair{1000, true}));
    ASSERT_TRUE(click_last(*page, big));
    // 1200 children come as 500, 500 and 200. The last chunk is not full, so the load-more node
    // goes without another read.
    EXPECT_EQ(shape(big), (std::pair{1200, false}));
    // The last position holds the last id, so the three chunks were joined in order with no gap
    // and no child twice.
    EXPECT_EQ(big->child(1199)->text(0).toStdString(), "child " + make_id('c', 1199));
}

// Holding the reads shows that they run elsewhere: this thread goes on while one waits, and sees
// the placeholder child in the meantime.
TEST_F(FmFolderTree, ANodeReadsOffTheGuiThreadAndOnlyLiveChildrenGiveAnExpander)
{
    folder("pppppppppp", kRoot, std::string("Parent"));
    folder("q000000001", "pppppppppp", std::string("Gone"), "deleted");
    folder("llllllllll", kRoot, std::string("Live"));
    folder("m000000001", "llllllllll", std::string("Inside"));
    settle();
    auto page = loaded_page();
    EXPECT_EQ(node(*page, "pppppppppp")->childCount(), 0) << "trashed children give no expander";
    QTreeWidgetItem* live = node(*page, "llllllllll");
    // The one child is the placeholder that gives the node its expander. The folder's real child
    // replaces it after the first expansion, so the count stays 1 and only the text tells them
    // apart.
    ASSERT_EQ(live->childCount(), 1);

    m_counting->hold();
    live->setExpanded(true);
    ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() > 0; }));
    ASSERT_EQ(live->childCount(), 1);
    EXPECT_EQ(live->child(0)->text(0), QStringLiteral("Loading..."));
    m_counting->release();
    ASSERT_TRUE(settled(*page));
    ASSERT_EQ(live->childCount(), 1);
    EXPECT_EQ(live->child(0)->text(0), QStringLiteral("Inside"));

    // A rebuild while a chunk is read: the late chunk finds its node gone and is dropped.
    live->setExpanded(false);
    m_counting->hold();
    page->setup_tree();
    m_counting->release();
    ASSERT_TRUE(settled(*page));
    // The two live folders appear once each, so the read that began before the rebuild added
    // nothing to the new tree.
    EXPECT_EQ(shape(root_node(*page)), (std::pair{2, false}));
}

TEST_F(FmFolderTree, TheFilterHighlightsLoadedNamesInAnyCaseAndClearingItCollapses)
{
    folder("aaaaaaaaaa", kRoot, std::string("Film"));
    folder("bbbbbbbbbb", kRoot, std::string("Music"));
    folder("cccccccccc", "bbbbbbbbbb", std::string("old films"));
    folder("dddddddddd", "cccccccccc", std::string("deep FILMS"));
    settle();
    auto page = loaded_page();
    QTreeWidget* tree = page->widgets().folders_tree;
    // Typed key by key, so the filter runs for "I", "IL" and "ILM" in turn, and the check below
    // depends on the last one winning.
    QTest::keyClicks(page->widgets().tree_filter_edit, QStringLiteral("ILM"));
    ASSERT_TRUE(settled(*page));
    // The spaces around the text are ignored. The selection is read straight after this line, so
    // this walk has to finish within setText().
    page->widgets().tree_filter_edit->setText(QStringLiteral(" ILM ")); // the loaded tree, walked again
    std::vector<std::string> selected;
    for (QTreeWidgetItem* item : tree->selectedItems())
        selected.push_back(item->text(0).toStdString());
    // selectedItems() promises no order, so the names are sorted before the comparison.
    std::sort(selected.begin(), selected.end());
    // Two levels open: "deep FILMS", one further down, is not read and so not selected.
    EXPECT_EQ(selected, (std::vector<std::string>{"Film", "old films"}));
    // The filter selects matches and hides nothing, so "Music" stays visible although it does not
    // match.
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it)
        EXPECT_FALSE((*it)->isHidden()) << (*it)->text(0).toStdString();

    page->widgets().tree_filter_edit->clear();
    // Clearing the filter closes the branches it opened and leaves the root as the one expanded
    // node.
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it)
        EXPECT_EQ((*it)->isExpanded(), *it == root_node(*page)) << (*it)->text(0).toStdString();
}

TEST_F(FmFolderTree, OnlyADoubleClickOpensAFolder)
{
    folder("aaaaaaaaaa", kRoot, std::string("Film"));
    file("1", "aaaaaaaaaa", "inside.mkv");
    settle();
    auto page = loaded_page();
    QTreeWidget* tree = page->widgets().folders_tree;
    QTreeWidgetItem* film = node(*page, "aaaaaaaaaa");
    // The single click is given time to settle before the check, so a navigation it had started
    // would be noticed.
    Q_EMIT tree->itemClicked(film, 0);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->current_folder_id().toStdString(), kRoot);
    Q_EMIT tree->itemDoubleClicked(film, 0);
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->current_folder_id().toStdString(), "aaaaaaaaaa");
    EXPECT_EQ(shown_names(page->content_model()), std::vector<std::string>{"inside.mkv"});
    // The root is the single entry behind, so opening the folder was recorded once and the first
    // click left nothing in the history.
    EXPECT_EQ(page->history().behind(), std::vector<std::string>{kRoot});
}

TEST_F(FmFolderTree, RefreshReloadsTreeAndContentOnceAtOnceAndOnceAfterTheSilentRebuild)
{
    folder("aaaaaaaaaa", kRoot, std::string("Film"));
    settle();
    auto page = loaded_page();
    QSignalSpy trees(&page->folder_tree(), &FolderTreeLoader::tree_ready);
    QSignalSpy contents(&page->content(), &ContentLoader::first_page_done);
    QSignalSpy rebuilt(page.get(), &FileManagerTab::counter_rebuild_done);
    page->widgets().btn_refresh->click();
    // Waiting for the rebuild signal alone would be too early: the reload after it is still
    // running, and has_running_work() covers that.
    ASSERT_TRUE(qv::test::wait_until([&] { return rebuilt.count() > 0 && !page->has_running_work(); }));
    EXPECT_TRUE(rebuilt.front().at(0).toBool());
    EXPECT_EQ(trees.count(), 2);
    EXPECT_EQ(contents.count(), 2);
    EXPECT_TRUE(m_prompter.boxes.empty()) << "a silent rebuild shows nothing";
}

} // namespace qv::pages::file_manager::test
