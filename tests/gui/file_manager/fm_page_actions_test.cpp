// The page's operations reached through its context menu: moves with their conflict strategies, the
// backend's refusals, rename, trash and restore, the stream link and STRM files of a folder.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>

#include "gui/file_manager/context_fixture.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/widgets/alphabet_jump_bar.h"
#include "streaming/strm/strm_mirrors.h"
#include "ui/operation_dialog.h"

namespace qv::pages::file_manager::test {

namespace {

const std::string kRoot = "0000000000";
const std::string kA = "a000000001";
const std::string kSub = "a000000002";
const std::string kB = "b000000001";

// The tree set up here: film.mkv (1), clip.mkv (2), A and B sit in the root; A holds a.mkv (3),
// b.mp4 (4), c.txt (5) and Sub, which holds d.mkv (6); B holds a second film.mkv (9). The tests
// lean on two of these facts: file 1 clashes by name when it goes to B, and Sub lies inside A.
// Answers are queued on m_prompter and the target is put in m_destination before the right click
// that needs them; the boxes shown are read afterwards.
class FmPageActions : public ContextFixture
{
protected:
    void SetUp() override
    {
        ContextFixture::SetUp();
        folder(kA, kRoot, std::string("A"));
        folder(kSub, kA, std::string("Sub"));
        folder(kB, kRoot, std::string("B"));
        file("1", kRoot, "film.mkv");
        file("9", kB, "film.mkv");
        file("2", kRoot, "clip.mkv");
        file("3", kA, "a.mkv");
        file("4", kA, "b.mp4");
        file("5", kA, "c.txt");
        file("6", kSub, "d.mkv");
        settle();
    }

    /// Every row of both tables, as sqlite gives them.
    std::string snapshot()
    {
        std::string all;
        // The status is printed, not filtered on, so a row in the trash still has its line and a
        // changed parent, name or status makes two snapshots differ. The fixed orders matter
        // because the snapshots are compared as whole texts.
        SQLite::Statement files(
            db(), "SELECT message_id, channel_id, file_name, parent_id, status FROM files ORDER BY rowid");
        while (files.executeStep())
            for (int i = 0; i < 5; ++i)
                all += files.getColumn(i).getString() + (i == 4 ? "\n" : "|");
        SQLite::Statement folders(db(), "SELECT id, name, parent_folders, status FROM folders ORDER BY id");
        while (folders.executeStep())
            for (int i = 0; i < 4; ++i)
                all += folders.getColumn(i).getString() + (i == 3 ? "\n" : "|");
        return all;
    }
};

} // namespace

// The three choices run one after another on the same database. Annulla and Salta presenti leave
// file 1 in the root, so the next case meets the same clash; the renaming case has to be last
// because it moves the file to B.
TEST_F(FmPageActions, AFileClashAsksForTheStrategyAndEachGivesItsOutcome)
{
    const std::string question = "File gia' presenti | Nella destinazione ci sono file con lo stesso nome. | "
                                 "- film.mkv: file gia' presente "
                                 "nella destinazione\n\nSalta presenti sposta solo i file che mancano nella "
                                 "cartella destinazione. | Annulla "
                                 "*Salta presenti Rinomina automaticamente";

    // `boxes` lists the texts expected for one choice, the question first; `parent` and `name` are
    // what the row of file 1 must hold afterwards. With film.mkv taken in B by file 9, the
    // automatic rename gives "film (2).mkv".
    const struct
    {
        const char* choice;
        std::vector<std::string> boxes;
        const char* parent;
        const char* name;
    } cases[] = {
        {"Annulla", {question}, "0000000000", "film.mkv"},
        {"Salta presenti",
         {question, "Info | Spostati 0 file con successo.\nSaltati perche' gia' presenti: 1"},
         "0000000000",
         "film.mkv"},
        {"Rinomina automaticamente",
         {question, "Info | Spostati 1 file con successo."},
         "b000000001",
         "film (2).mkv"},
    };

    m_destination = kB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        auto page = loaded_page(true);
        // The prompter outlives the page of a single case, so the boxes of the previous case are
        // dropped before the exact comparison below.
        m_prompter.boxes.clear();
        m_prompter.choices.push_back(QString::fromUtf8(c.choice));
        QSignalSpy done(&page->actions(), &PageActions::operation_done);
        right_click(*page, "film.mkv", "move");
        // Cancelling leaves the question as the single box, with no result to follow, so there is
        // no finished operation to wait for. The other two cases show a second box once the
        // operation has ended.
        if (c.boxes.size() > 1) {
            ASSERT_TRUE(operation_ended(*page, done));
        }
        EXPECT_EQ(m_prompter.boxes, c.boxes);
        EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '1'"), c.parent);
        EXPECT_EQ(text("SELECT file_name FROM files WHERE message_id = '1'"), c.name);
    }
    expect_counters_exact();
}

// A folder moved below itself would be cut off from the root in a loop. The refusal is awaited
// like the result of an operation that ran, and the parent of A must still be the root afterwards.
TEST_F(FmPageActions, AFolderIntoItsOwnSubfolderShowsTheRefusal)
{
    auto page = loaded_page(true);
    m_destination = kSub;
    QSignalSpy done(&page->actions(), &PageActions::operation_done);
    right_click(*page, "A", "move");
    ASSERT_TRUE(operation_ended(*page, done));
    EXPECT_EQ(
        m_prompter.boxes,
        (std::vector<std::string>{"Errore | Non puoi spostare una cartella dentro una sua sottocartella."}));
    EXPECT_EQ(text("SELECT parent_folders FROM folders WHERE id = 'a000000001'"), kRoot);

    // A picker row that names no folder is a warning, and nothing is looked up.
    m_prompter.boxes.clear();
    m_destination = std::string();
    // There is no wait after this click: the warning has to be there as soon as the click returns,
    // unlike the refusal above, which arrives with the end of an operation.
    right_click(*page, "A", "move");
    EXPECT_EQ(m_prompter.boxes,
              (std::vector<std::string>{"Warning | Nessuna cartella di destinazione selezionata."}));
}

// One spy counts through the whole test, so the numbers given to operation_ended are running
// totals: 1 after the rename, 3 after the trash, which ends once for the file and once for the
// folder, and 4 after the restore.
TEST_F(FmPageActions, RenameTrashThenRestoreGivesBackTheSameRows)
{
    auto page = loaded_page(true);
    QSignalSpy done(&page->actions(), &PageActions::operation_done);
    m_prompter.texts.push_back(QStringLiteral("renamed.mkv"));
    right_click(*page, "clip.mkv", "rename");
    ASSERT_TRUE(operation_ended(*page, done));
    EXPECT_EQ(m_prompter.asked.back(), "Rinomina file = clip.mkv");
    EXPECT_EQ(m_prompter.boxes.back(),
              "Info | Rinomina file renamed.mkv.\nLa caption su Telegram resta in coda: la aggiorna Telegram "
              "System (\"Sincronizza caption\").");
    EXPECT_EQ(text("SELECT COUNT(*) FROM telegram_caption_dirty_files WHERE message_id = '2'"), "1")
        << "the caption is queued, as the box says";
    // The end of the operation does not yet mean that the table has been reloaded. The new name
    // must be on screen before it can be selected below.
    ASSERT_TRUE(
        qv::test::wait_until([&] { return row_of(*page, "renamed.mkv") >= 0 && !page->has_running_work(); }));
    // Taken after the rename and before the trash, so the restore is measured against the renamed
    // file, not against the rows that SetUp made.
    const std::string before = snapshot();

    m_prompter.boxes.clear();
    select(*page, {"renamed.mkv", "A"});
    right_click(*page, "A", "move_to_trash");
    ASSERT_TRUE(operation_ended(*page, done, 3));
    // The file part and the folder part of the trash may report in either order, so the boxes are
    // sorted before they are compared.
    std::sort(m_prompter.boxes.begin(), m_prompter.boxes.end());
    // The counts are those of the selected rows: "1 file" is renamed.mkv alone, although A and Sub
    // hold four more files.
    EXPECT_EQ(
        m_prompter.boxes,
        (std::vector<std::string>{"Info | 1 file eliminati.", "Info | Cancellate 1 cartelle con successo."}));
    EXPECT_EQ(text("SELECT status FROM files WHERE message_id = '2'"), "deleted");
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = 'a000000001'"), "deleted");
    ASSERT_TRUE(
        qv::test::wait_until([&] { return row_of(*page, "renamed.mkv") < 0 && !page->has_running_work(); }));

    m_prompter.boxes.clear();
    // The trashed rows are no longer in the table, so there is nothing to right-click; the restore
    // is called directly with items built for file 2 and folder A.
    page->actions().do_restore_files({wrap_item(QVariant(file_item("2", "-1001", "renamed.mkv"))),
                                      wrap_item(QVariant(folder_item(kA, "A")))});
    ASSERT_TRUE(operation_ended(*page, done, 4));
    EXPECT_EQ(m_prompter.boxes, (std::vector<std::string>{"Info | Elementi ripristinati."}));
    // The snapshot also covers Sub and files 3 to 6, so whatever the trash changed below A has to
    // be undone too, not just the two rows named in the restore.
    EXPECT_EQ(snapshot(), before);
    expect_counters_exact();
}

/// The last message each busy dialog showed before it closed.
class BusyMessages final : public QObject
{
public:
    // A filter on the application object sees the events of the widgets in the GUI thread, so it
    // catches dialogs that the page creates by itself and that the test has no pointer to.
    BusyMessages() { qApp->installEventFilter(this); }

    ~BusyMessages() override { qApp->removeEventFilter(this); }

    // Filled in the order in which the dialogs finish, which is not fixed when two operations run;
    // sort it before comparing.
    std::vector<std::string> last;

protected:
    // The label is read when the dialog finishes, not when it is shown, because its text changes
    // with the progress and the test wants the final one. The Show event is merely the moment at
    // which the dialog can be found and connected.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (auto* dialog = qobject_cast<ui::OperationDialog*>(watched);
            dialog && event->type() == QEvent::Show)
            connect(
                dialog,
                &QDialog::finished,
                this,
                [this, dialog] { last.push_back(dialog->message_label()->text().toStdString()); },
                Qt::UniqueConnection);
        // False lets the event go on to its receiver; true would swallow it and the dialog would
        // not work as usual.
        return false;
    }
};

TEST_F(FmPageActions, TrashingFilesAndFoldersShowsTheirCountsInTheBusyDialogs)
{
    auto page = loaded_page(true);
    QSignalSpy done(&page->actions(), &PageActions::operation_done);
    // It has to exist before the click, as a dialog shown earlier would have sent its Show event
    // unseen.
    BusyMessages busy;
    // Two files and two folders make two operations, each with a total of its own: 2/2 twice
    // rather than 4/4 once.
    select(*page, {"film.mkv", "clip.mkv", "A", "B"});
    right_click(*page, "A", "move_to_trash");
    ASSERT_TRUE(operation_ended(*page, done, 2));
    std::sort(busy.last.begin(), busy.last.end());
    EXPECT_EQ(busy.last,
              (std::vector<std::string>{"Eliminazione cartelle completata: 2/2 (100%)",
                                        "Eliminazione file… 2/2 (100%)"}));
}

TEST_F(FmPageActions, TheLinkOfAVideoIsTheStreamingPorts)
{
    auto page = loaded_page(true);
    QSignalSpy done(&page->actions(), &PageActions::operation_done);
    // A known text on the clipboard lets the test tell "nothing was copied" from "the link was
    // copied". No answer is queued for the first box, and it ends on OK.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    right_click(*page, "clip.mkv", "generate_link");
    ASSERT_TRUE(operation_ended(*page, done));
    EXPECT_EQ(m_prompter.boxes,
              (std::vector<std::string>{
                  "Stream Link | Link: https://stream.example/2?chid=-1001 |  | Copia link *OK"}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before") << "OK copies nothing";

    // "Copia link" puts the link alone on the clipboard.
    m_prompter.choices.push_back(QStringLiteral("Copia link"));
    right_click(*page, "clip.mkv", "generate_link");
    ASSERT_TRUE(operation_ended(*page, done, 2));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://stream.example/2?chid=-1001");
}

// The media files below A are 3 and 4 directly and 6 inside Sub, hence "Creati: 3"; c.txt (5) is
// left out.
TEST_F(FmPageActions, StrmOfAFolderWritesOneFilePerMediaFile)
{
    auto page = loaded_page(true);
    const std::filesystem::path out = std::filesystem::path(m_root.path()) / "strm-out";
    std::filesystem::create_directories(out);
    m_prompter.directories.push_back(QString::fromStdString(out.string()));
    QSignalSpy done(&page->actions(), &PageActions::operation_done);
    right_click(*page, "A", "generate_str");
    ASSERT_TRUE(operation_ended(*page, done));
    ASSERT_EQ(m_prompter.boxes.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test; the rest of the box is left unchecked.
    EXPECT_EQ(
        m_prompter.boxes.front().rfind("Genera STR per Cartella | Generazione completata.\nCreati: 3\n", 0),
        0u)
        << m_prompter.boxes.front();
    std::vector<std::string> links;
    // The walk is recursive because the link of d.mkv may lie in a subfolder of the output.
    // Directory order is unspecified, so the links are sorted before the comparison.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
        if (entry.path().extension() == ".strm") {
            std::ifstream in(entry.path());
            std::string line;
            std::getline(in, line);
            links.push_back(line);
        }
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links,
              (std::vector<std::string>{"https://stream.example/3?chid=-1001",
                                        "https://stream.example/4?chid=-1001",
                                        "https://stream.example/6?chid=-1001"}));
    // The pair is a mirror of the STRM page from now on; a second run of it adds nothing.
    const streaming::strm::StrmMirrorStore mirrors(std::filesystem::path(m_root.path()) / "strm" /
                                                   "mirrors.json");
    const std::vector<streaming::strm::StrmMirror> expected{{kA, out}};
    EXPECT_EQ(mirrors.load().value(), expected);
    m_prompter.boxes.clear();
    m_prompter.directories.push_back(QString::fromStdString(out.string()));
    right_click(*page, "A", "generate_str");
    ASSERT_TRUE(operation_ended(*page, done, 2));
    EXPECT_EQ(mirrors.load().value(), expected);

    // A file that is no media file writes nothing.
    m_prompter.boxes.clear();
    m_prompter.directories.push_back(QString::fromStdString(out.string()));
    // The answer for c.txt must be there when the call returns, so nothing is awaited here.
    page->actions().do_generate_str({wrap_item(QVariant(file_item("5", "-1001", "c.txt")))});
    EXPECT_EQ(m_prompter.boxes,
              (std::vector<std::string>{"Info | Il file selezionato non è un file supportato."}));
}

TEST_F(FmPageActions, TheLetterBarFollowsRenameTrashAndMove)
{
    // The bar's marked letters, and those of a walk over every row shown.
    const auto bar_letters = [](const FileManagerTab& page) {
        std::string marked;
        for (const char letter : std::string("#ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
            if (page.widgets().alphabet_bar->label(QString(QChar::fromLatin1(letter)))->available())
                marked += letter;
        return marked;
    };
    // Builds the expected letters from the rows themselves. The set drops duplicates and sorts by
    // character code, where '#' comes before 'A', the same order in which bar_letters walks the
    // bar, so both can be compared with one string.
    const auto row_letters = [](const FileManagerTab& page) {
        std::set<char> letters;
        for (int row = 0; row < page.content_model().rowCount(); ++row)
            letters.insert(stored_name_letter_code(*page.content_model().name_at(row)));
        return std::string(letters.begin(), letters.end());
    };

    // One page through a run of changes, each reloading the folder: the bar loses and gains letters.
    const struct
    {
        const char* row;
        const char* key;
        const char* answer; // the new name, for a rename
        std::optional<std::string> destination;
        const char* gone; // the row no longer shown
        const char* after;
    } steps[] = {
        {"clip.mkv", "rename", "zoom.mkv", {}, "clip.mkv", "ABFZ"},
        {"zoom.mkv", "rename", "zulu.mkv", {}, "zoom.mkv", "ABFZ"},
        {"zulu.mkv", "move", "", kB, "zulu.mkv", "ABF"},
        {"A", "move_to_trash", "", {}, "A", "BF"},
        {"film.mkv", "rename", "7 film.mkv", {}, "film.mkv", "#B"},
    };

    auto page = loaded_page(true);
    ASSERT_EQ(bar_letters(*page), "ABCF");
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.key) + " " + step.row);
        m_destination = step.destination;
        // An empty answer marks a step that asks for no text. Queuing one anyway would leave it
        // for the next rename to pick up.
        if (*step.answer != 0)
            m_prompter.texts.push_back(QString::fromUtf8(step.answer));
        right_click(*page, step.row, step.key);
        // An emptied table during the reload would also satisfy "the row is gone", so the wait
        // asks for rows on screen and for no running work as well.
        ASSERT_TRUE(qv::test::wait_until([&] {
            return row_of(*page, step.gone) < 0 && page->content_model().rowCount() > 0 &&
                   !page->has_running_work();
        }));
        EXPECT_EQ(bar_letters(*page), step.after);
        EXPECT_EQ(row_letters(*page), step.after);
    }
}

} // namespace qv::pages::file_manager::test
