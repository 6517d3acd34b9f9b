// The page's context menu: which entries each selection gets, how a right click gathers the selection,
// and the entries' dispatch (cut and paste from the tree, copy path of a search result, the download queue).

#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTreeWidget>

#include "gui/file_manager/context_fixture.h"
#include "pages/file_manager/folder_tree.h"

namespace qv::pages::file_manager::test {

namespace {

using Keys = std::vector<std::string>;

const std::string kRoot = "0000000000";
const std::string kA = "a000000001";
// Left empty by SetUp, so a paste into it meets no clash unless a test adds one.
const std::string kB = "b000000001";

/// The download side as the menu reaches it: what it was asked, and every queued file "queued".
class RecordingDownloads final : public ui::DownloadEntryPoints
{
public:
    // Opening a file leaves no trace in the record, so the tests cannot tell from it whether a
    // file was opened.
    void open_file(const ui::DownloadItem&, double) override {}

    // Returns no path, and marks the request with a prefix of its own so that it cannot be
    // mistaken for a queued one.
    std::optional<std::string> download_file_to_destination(const ui::DownloadItem& item) override
    {
        asked.push_back("one " + item.file_name);
        return std::nullopt;
    }

    // Gives back one path per item, in the order received, and writes nothing to disk. Two items
    // for /tmp/where give /tmp/where/clip.mkv and /tmp/where/notes.txt, in line with the count of
    // 2 in the page's box.
    std::vector<std::string> queue_files_to_destination_folder(const std::vector<ui::DownloadItem>& items,
                                                               const std::string& dest_folder) override
    {
        std::vector<std::string> queued;
        for (const auto& item : items) {
            asked.push_back("queue " + item.file_name + " -> " + dest_folder);
            queued.push_back(dest_folder + "/" + item.file_name);
        }
        return queued;
    }

    void download_folders(const std::vector<std::string>& ids) override
    {
        for (const auto& id : ids)
            asked.push_back("folder " + id);
    }

    // Requests of all kinds in the order they came. Nothing clears it, so a test that compares the
    // whole list also notices unexpected calls.
    std::vector<std::string> asked;
};

// Every test starts from the same tree: folders A and B plus two files at the root, and one file
// inside A. The page's download service is replaced by the recorder, so the menu entries can be
// followed without a transfer.
class FmContextMenu : public ContextFixture
{
protected:
    void SetUp() override
    {
        ContextFixture::SetUp();
        folder(kA, kRoot, std::string("A"));
        folder(kB, kRoot, std::string("B"));
        file("1", kRoot, "clip.mkv");
        file("2", kRoot, "notes.txt");
        file("3", kA, "inside.mkv");
        settle();
        // The earlier hook is copied before the member is replaced; calling the member from inside
        // the new lambda would make it call itself without end. The copy runs first, so it cannot
        // overwrite the recorder set after it.
        auto base = m_services_hook;
        m_services_hook = [this, base](PageServices& services) {
            base(services);
            services.downloads = m_downloads;
        };
    }

    // Shared between the fixture and the page's services, so the test can read what was asked
    // while the page still holds the recorder.
    std::shared_ptr<RecordingDownloads> m_downloads = std::make_shared<RecordingDownloads>();
};

} // namespace

TEST_F(FmContextMenu, EntriesFollowTheSelection)
{
    auto page = loaded_page(true);
    // Shared by two cases, since a click on an unselected folder must give the same menu as a
    // folder clicked with nothing selected.
    const Keys folder_menu{"open",
                           "copy_path",
                           "copy_name",
                           "folder_properties",
                           "download_folder",
                           "cut",
                           "move_to_trash",
                           "move",
                           "rename",
                           "generate_str"};

    // Rows are selected first and then the right click comes, on the named row or, without a name,
    // on the empty area. The keys are compared in full, so their order in the menu matters too.
    const struct
    {
        const char* what;
        std::vector<std::string> selected;
        std::optional<std::string> clicked;
        Keys keys;
    } cases[] = {
        {"below the last row", {"clip.mkv"}, std::nullopt, {"create_folder", "refresh"}},
        {"a file and a folder",
         {"clip.mkv", "A"},
         "clip.mkv",
         {"open", "copy_path", "copy_name", "cut", "move_to_trash", "move"}},
        {"one folder", {}, "A", folder_menu},
        {"a file that is not streamed",
         {},
         "notes.txt",
         {"open", "copy_path", "copy_name", "info", "download", "cut", "move_to_trash", "move", "rename"}},
        {"a video",
         {},
         "clip.mkv",
         {"open",
          "copy_path",
          "copy_name",
          "info",
          "download",
          "cut",
          "move_to_trash",
          "move",
          "rename",
          "generate_link",
          "generate_strm"}},
        // A click on a selected row keeps the selection; on another row it replaces it.
        {"two selected files",
         {"clip.mkv", "notes.txt"},
         "notes.txt",
         {"open", "copy_path", "copy_name", "download_selected", "cut", "move_to_trash", "move"}},
        {"an unselected row", {"clip.mkv", "notes.txt"}, "A", folder_menu},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        select(*page, c.selected);
        // Emptied for each case, so that the size of 1 proves this one click opened exactly one
        // menu.
        m_menus.clear();
        right_click(*page, c.clicked);
        ASSERT_EQ(m_menus.size(), 1u);
        EXPECT_EQ(m_menus.front(), c.keys);
    }
    // The last case clicked A while two files were selected, so a single selected row shows that
    // the click replaced the selection.
    EXPECT_EQ(page->widgets().table_view->selectionModel()->selectedRows().size(), 1);

    // Once something is cut, the empty menu and the item menu offer the paste.
    right_click(*page, "clip.mkv", "cut");
    EXPECT_EQ(page->widgets().lbl_cut_status->text(), QStringLiteral("✂ Tagliati: 1"));
    EXPECT_EQ(page->widgets().lbl_cut_status->toolTip(),
              QStringLiteral("Tagliati: 1 file\nUsa tasto destro > Incolla qui."));
    m_menus.clear();
    // The two menus are recorded in click order: first the empty area, then notes.txt. The paste
    // entries join the normal ones, and the text file still gets no link or STRM entry.
    right_click(*page, std::nullopt);
    right_click(*page, "notes.txt");
    ASSERT_EQ(m_menus.size(), 2u);
    EXPECT_EQ(m_menus[0], (Keys{"create_folder", "paste_cut", "clear_cut", "refresh"}));
    EXPECT_EQ(m_menus[1],
              (Keys{"open",
                    "copy_path",
                    "copy_name",
                    "info",
                    "download",
                    "cut",
                    "paste_cut",
                    "clear_cut",
                    "move_to_trash",
                    "move",
                    "rename"}));

    // Without the media server no link or STRM entry is offered.
    m_streaming = false;
    auto plain = loaded_page(true);
    m_menus.clear();
    right_click(*plain, "clip.mkv");
    ASSERT_EQ(m_menus.size(), 1u);
    EXPECT_EQ(std::count(m_menus.front().begin(), m_menus.front().end(), "generate_link"), 0);
}

TEST_F(FmContextMenu, ATreeNodePastesIntoItsOwnFolder)
{
    auto page = loaded_page(true);
    right_click(*page, "clip.mkv", "cut");
    ASSERT_EQ(page->cut_clipboard().size(), 1u);

    QTreeWidget* tree = page->widgets().folders_tree;
    // The tree may still be filling, so the wait looks the node up again on each poll and stores
    // it. When it succeeds, node is not null.
    QTreeWidgetItem* node = nullptr;
    ASSERT_TRUE(qv::test::wait_until([&] {
        const auto found = tree->findItems(QStringLiteral("B"), Qt::MatchExactly | Qt::MatchRecursive);
        node = found.isEmpty() ? nullptr : found.front();
        return node != nullptr;
    }));
    // The search goes by visible name, so the id kept in the item is checked to be sure that the
    // paste target is really kB.
    ASSERT_EQ(node->data(0, FolderTreeLoader::kIdRole).toString().toStdString(), kB);
    // The node is scrolled into view so that the centre of its rectangle is a visible point.
    // visualItemRect and the menu signal both use viewport coordinates, so the point needs no
    // conversion.
    tree->scrollToItem(node);
    // Must be set before the signal, because directly connected slots open the menu inside the
    // emit. It is reset right after, so that no later menu gets an answer by accident.
    m_choose = "paste_cut";
    Q_EMIT tree->customContextMenuRequested(tree->visualItemRect(node).center());
    m_choose.reset();
    // The page still shows the root, yet the file must land in B. Waiting for the box and for the
    // work to end means that the row, the clipboard and the counters are read after the move.
    ASSERT_TRUE(qv::test::wait_until([&] { return !m_prompter.boxes.empty() && !page->has_running_work(); }));
    EXPECT_EQ(m_prompter.boxes.back(), "Incolla elementi tagliati | Spostati: 1\nCartelle: 0\nFile: 1");
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '1'"), kB); // not the folder shown
    EXPECT_TRUE(page->cut_clipboard().empty());
    EXPECT_EQ(page->widgets().lbl_cut_status->toolTip(), QStringLiteral("Nessun elemento tagliato."));
    expect_counters_exact();
}

TEST_F(FmContextMenu, CopyPathOfASearchResultIsItsOwnFolders)
{
    auto page = loaded_page(true);
    page->widgets().search_edit->setText(QStringLiteral("inside"));
    page->perform_search(false);
    // All three conditions are needed: search mode on, the row present and no work left. A click
    // made sooner could meet the previous listing.
    ASSERT_TRUE(qv::test::wait_until([&] {
        return page->search_results_active() && row_of(*page, "inside.mkv") >= 0 && !page->has_running_work();
    }));

    right_click(*page, "inside.mkv", "copy_path");
    ASSERT_TRUE(qv::test::wait_until([&] { return !m_prompter.boxes.empty() && !page->has_running_work(); }));
    // The root's label is supplied here because the path starts with it. The expected path is
    // built from kA, where the file lives, while the page itself was at the root when the search
    // began.
    const qv::file_manager::Translations names{{"root_folder", "Cartella Radice"}};
    const auto folder_path =
        FileManagerBackendAdapter(CountingIndex::source_of(m_counting)).get_folder_navigation_path(kA, names);
    ASSERT_TRUE(folder_path.ok());
    const std::string expected = *folder_path + "/inside.mkv";
    EXPECT_EQ(m_prompter.boxes.back(), "Info | Percorso copiato:\n" + expected);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);

    // The next check compares the whole list, so the box from the path copy has to go first. No
    // wait follows, so the name must be copied before the click returns.
    m_prompter.boxes.clear();
    right_click(*page, "inside.mkv", "copy_name");
    EXPECT_EQ(m_prompter.boxes, (std::vector<std::string>{"Info | Nome copiato:\ninside.mkv"}));
}

TEST_F(FmContextMenu, DownloadsAreQueuedAndMixedMovesRefused)
{
    auto page = loaded_page(true);
    // The answer to the directory prompt is queued ahead, because the prompt comes up while the
    // click is still being handled.
    m_prompter.directories.push_back(QStringLiteral("/tmp/where"));
    select(*page, {"clip.mkv", "notes.txt"});
    right_click(*page, "clip.mkv", "download_selected");
    EXPECT_EQ(m_downloads->asked,
              (std::vector<std::string>{"queue clip.mkv -> /tmp/where", "queue notes.txt -> /tmp/where"}));
    // Queued, not yet downloaded: the box says so.
    EXPECT_EQ(m_prompter.boxes,
              (std::vector<std::string>{"Download in coda | File messi in coda di download: 2"}));

    m_prompter.boxes.clear();
    select(*page, {"clip.mkv", "A"});
    // A valid destination is ready, so the refusal can only come from the mix of a file and a
    // folder. The parents checked below must both still be the root.
    m_destination = kB;
    right_click(*page, "A", "move");
    EXPECT_EQ(m_prompter.boxes,
              (std::vector<std::string>{"Info | Seleziona solo file o solo cartelle per lo spostamento."}));
    EXPECT_EQ(text("SELECT parent_folders FROM folders WHERE id = 'a000000001'"), kRoot);
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '1'"), kRoot);
}

TEST_F(FmContextMenu, APasteAsksAboutClashesFirst)
{
    // The two Twins sit in different parents and B has no folder of that name, so they clash only
    // with each other. File 9 instead gives B a clip.mkv of its own, for the clash with the
    // destination.
    folder("c000000001", kRoot, std::string("Twin"));
    folder("c000000002", kA, std::string("Twin"));
    file("9", kB, "clip.mkv");
    settle();
    auto page = loaded_page(true);
    // Goes past the menu and hands the entries straight to the page. A new cut replaces the old
    // one: the Twins still on the clipboard after the first paste do not appear in the second
    // paste's result.
    const auto paste_into_b = [&](const std::vector<SelectionEntry>& cut) {
        page->cut_selected_items(cut);
        page->paste_cut_clipboard(QString::fromStdString(kB));
        ASSERT_TRUE(qv::test::wait_until([&] { return !page->has_running_work(); }));
    };

    // Two cut folders of one name: a same-selection line, merge offered, no skip; merge then No moves
    // nothing.
    m_prompter.choices.push_back(QStringLiteral("Merge esplicito"));
    m_prompter.yes_no.push_back(false);
    paste_into_b({wrap_item(QVariant(folder_item("c000000001", "Twin"))),
                  wrap_item(QVariant(folder_item("c000000002", "Twin")))});
    ASSERT_EQ(m_prompter.boxes.size(), 2u);
    // A recorded box holds title, text and buttons, with an asterisk before the default button.
    // Here that is Annulla, so accepting the default changes nothing.
    EXPECT_EQ(
        m_prompter.boxes[0],
        "Conflitto durante incolla | La destinazione contiene elementi con lo stesso nome. | - cartella "
        "Twin: "
        "duplicato nella selezione\n\nRinomina automaticamente aggiunge un suffisso tipo Nome (2).\nMerge "
        "esplicito unisce solo le cartelle omonime; eventuali file omonimi saranno rinominati. | *Annulla "
        "Rinomina automaticamente Merge esplicito");
    EXPECT_EQ(m_prompter.boxes[1].rfind("Conferma merge cartelle | ", 0), 0u);
    EXPECT_EQ(text("SELECT parent_folders FROM folders WHERE id = 'c000000001'"), kRoot);
    // Refusing the merge keeps both entries on the clipboard, whereas the completed paste in the
    // tree test empties it.
    EXPECT_EQ(page->cut_clipboard().size(), 2u);

    // File clashes only: "Salta file presenti" is the default and leaves the namesake where it is.
    m_prompter.boxes.clear();
    m_prompter.choices.push_back(QStringLiteral("Salta file presenti"));
    // The item is built by hand, so its id has to be that of the seeded file for the check on its
    // row below to mean anything.
    paste_into_b({wrap_item(QVariant(file_item("1", "-1001", "clip.mkv")))});
    ASSERT_EQ(m_prompter.boxes.size(), 2u);
    EXPECT_NE(m_prompter.boxes[0].find("- file clip.mkv: nome gia' presente nella destinazione"),
              std::string::npos);
    EXPECT_NE(m_prompter.boxes[0].find("| Annulla *Salta file presenti Rinomina automaticamente"),
              std::string::npos);
    // The single file counts as skipped and not as moved, so the three totals stay at 0 and the
    // extra line reports 1.
    EXPECT_EQ(
        m_prompter.boxes[1],
        "Incolla elementi tagliati | Spostati: 0\nCartelle: 0\nFile: 0\nSaltati perche' gia' contenuti in "
        "cartelle selezionate: 1");
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '1'"), kRoot);
    // The counters must also agree with the rows after one paste that was refused and one that
    // skipped its only file.
    expect_counters_exact();
}

} // namespace qv::pages::file_manager::test
