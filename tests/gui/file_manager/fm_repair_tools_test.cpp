/*
 * Runs the page's repair tools against a small index and checks what they leave behind: row
 * statuses, message boxes, JSON reports and counters. A test inserts its rows, settles, loads a
 * page, queues one reaction per expected dialog and then starts the tool. The reactions run while
 * the tool's dialog is open, so they must be queued before the tool starts, and so must the
 * answers for file and choice prompts. Two tests build a dialog directly instead, to check its
 * rows, ticks and selection without a page.
 */
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/dialogs/duplicates_selector_dialog.h"
#include "pages/file_manager/dialogs/empty_folders_selection_dialog.h"
#include "pages/file_manager/dialogs/multipart_integrity_dialog.h"
#include "pages/file_manager/repair_tools.h"
#include "pages/file_manager/workers/multipart_integrity_workers.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/row_lookup.h"

namespace qv::pages::file_manager::test {

namespace {

namespace fm = qv::file_manager;
using nlohmann::json;

// Folder ids shared by the tests; kRoot is the parent of the top folders and appears to the user
// as "Cartella Radice".
const std::string kRoot = "0000000000";
const std::string kA = "aaaaaaaaaa";
const std::string kB = "bbbbbbbbbb";
const std::string kC = "cccccccccc";

/// Acts on the page's own dialogs by object name as they open (progress dialogs are left alone); a dialog
/// no action waits for is rejected and noted, so no flow blocks in an exec().
class DialogDriver final
{
public:
    using Action = std::function<void(QDialog&)>;

    // A timer is used because a dialog's exec() blocks the code that opened it while its nested
    // event loop still delivers timer events. The connection needs no context object: the timer is
    // a member, so it goes together with the driver.
    DialogDriver()
    {
        m_poll.setInterval(5);
        QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
        m_poll.start();
    }

    // Actions are used up in the order they were queued. A dialog is compared with the front
    // action alone, so one that opens out of turn is rejected even if a later action bears its
    // name.
    void on(const std::string& name, Action action) { m_actions.emplace_back(name, std::move(action)); }

    // Object names in the order the dialogs were noticed, with "unexpected:" before those that
    // were rejected. Comparing the whole list therefore also proves that no other dialog appeared.
    std::vector<std::string> seen;

private:
    // Looks at all top-level widgets on each tick, since a dialog opened inside a tool is not
    // handed to the test in any other way. Hidden dialogs are passed over without a mark, so one
    // that is shown later is still picked up.
    void poll()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(window);
            if (dialog == nullptr || qobject_cast<QProgressDialog*>(dialog) != nullptr || !dialog->isVisible() ||
                dialog->property("qv_driven").toBool())
                continue;
            // The dialog stays visible over many ticks of 5 ms. Without this mark the next tick
            // would reject it as unexpected, or spend the following action on it.
            dialog->setProperty("qv_driven", true);
            const std::string name = dialog->objectName().toStdString();
            if (m_actions.empty() || m_actions.front().first != name) {
                seen.push_back("unexpected:" + name);
                // Queued, so the dialog closes from the event loop and not in the middle of this
                // walk over the widgets.
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
                continue;
            }
            seen.push_back(name);
            // Moved out before pop_front(), which destroys the stored pair.
            Action action = std::move(m_actions.front().second);
            m_actions.pop_front();
            // The action starts after poll() has returned, so a further dialog opened by the
            // action can still be polled. With the dialog as context, the action is dropped if the
            // dialog is destroyed first.
            QTimer::singleShot(0, dialog, [dialog, action = std::move(action)] { action(*dialog); });
        }
    }

    std::deque<std::pair<std::string, Action>> m_actions;
    QTimer m_poll;
};

// A missing button fails the test but returns from this helper alone; the calling action goes on
// with its next step.
void click(QDialog& dialog, const char* button)
{
    auto* target = dialog.findChild<QPushButton*>(QLatin1String(button));
    ASSERT_NE(target, nullptr) << button;
    target->click();
}

/// "<check>" + text of every row: "x " ticked, "- " not.
std::vector<std::string> rows_of(const QListWidget& list)
{
    std::vector<std::string> out;
    for (int row = 0; row < list.count(); ++row)
        out.push_back((list.item(row)->checkState() == Qt::Checked ? "x " : "- ") +
                      list.item(row)->text().toStdString());
    return out;
}

// An unreadable file is recorded as a failure and gives a null value, so the caller's checks still
// run. Text that is not JSON makes json::parse throw.
json read_json(const std::filesystem::path& path)
{
    auto text = read_file(path);
    EXPECT_TRUE(text.ok()) << path;
    return text.ok() ? json::parse(*text) : json();
}

// Adds the dialog driver, a tool runner and row helpers to the page fixture. The four aliases
// below are this same class; they only give the test suites their names.
class RepairFixture : public PageFixture
{
protected:
    /// Runs the page's tool and waits until it has ended (the recount and reload too, when it gets there).
    void run_tool(FileManagerTab& page, void (RepairTools::*tool)())
    {
        (page.repair_tools().*tool)();
        // Both conditions are needed: while a selection dialog waits between scan and deletion
        // there may be no work running, and looking at the work alone would end the wait there. An
        // ASSERT here leaves run_tool, not the test that called it.
        ASSERT_TRUE(qv::test::wait_until([&] { return !page.has_running_work() && !QApplication::activeModalWidget(); }));
        ASSERT_TRUE(settled(page));
    }

    // Looks for the text anywhere in a box. Boxes are recorded as "title | message", so a test can
    // pass the message alone or the title with it.
    bool has_box(const std::string& text) const
    {
        for (const auto& box : m_prompter.boxes)
            if (box.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Compares the id with the stored column as it is, so it suits tests with plain ids. Under the
    // identifier cipher the column holds a token and this query would find no row.
    std::string status_of(const std::string& message_id)
    {
        return text("SELECT status FROM files WHERE message_id = '" + message_id + "'");
    }

    std::filesystem::path report_path(const std::string& name) const { return m_root.path() / name; }

    /// Under the identifier cipher: each write stores new tokens, so one message may have several rows.
    void use_cipher()
    {
        // The fixture's index and the counting one are given the same keys. The test calls this
        // before it inserts rows, because cipher_row makes its tokens from these keys.
        m_index.keys = qv::file_manager::test::fresh_keys();
        m_counting->use_keys(m_index.keys);
    }

    // Inserts an active file of size 1 in folder kA directly by SQL. Calling it twice with one
    // message gives two rows whose tokens differ, told apart by their date; the later date marks
    // the row that a scan keeps.
    void cipher_row(const std::string& message, const std::string& name, const std::string& date)
    {
        SQLite::Statement insert(db(),
                                 "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id,"
                                 " type, status) VALUES (?, ?, 1, ?, ?, ?, 'file', 'active')");
        insert.bind(1, storage::index::store_identifier(m_index.keys, message).value());
        insert.bind(2, storage::index::store_identifier(m_index.keys, "-1001").value());
        insert.bind(3, name);
        insert.bind(4, date);
        insert.bind(5, kA);
        insert.exec();
    }

    // Lives as long as the test, so its list of seen dialogs spans all tools run in that test.
    DialogDriver m_driver;
};

using FmDuplicatesDialog = RepairFixture;
using FmIntegrityDialog = RepairFixture;
using EmptyFoldersDialog = RepairFixture;
using FmMaintenance = RepairFixture;

} // namespace

// The posters share a name but have sizes 10 and 20, which makes them namesakes, listed apart and
// unticked. Of the three film.mkv rows one is kept, so two appear as ticked copies.
TEST_F(FmDuplicatesDialog, NamesakesOfOtherContentAreListedApartAndNeverTicked)
{
    folder(kA, kRoot, std::string("a"));
    folder(kB, kRoot, std::string("b"));
    file("1", kA, "poster.jpg", 10);
    file("2", kB, "poster.jpg", 20);
    for (const char* m : {"3", "4", "5"}) // three equal copies: the first read stays
        file(m, kA, "film.mkv", 700);
    settle();
    auto page = loaded_page();
    std::vector<std::string> copies;
    std::vector<std::string> namesakes;
    m_driver.on("duplicatesSelectorDialog", [&](QDialog& dialog) {
        // The object name the driver matched is what makes this cast valid; the type itself is not
        // checked.
        auto& selector = static_cast<DuplicatesSelectorDialog&>(dialog);
        copies = rows_of(*selector.duplicates_list());
        namesakes = rows_of(*selector.same_name_list());
        click(dialog, "deselectAllButton");
        click(dialog, "selectAllButton"); // the copies only
        EXPECT_EQ(rows_of(*selector.same_name_list()), namesakes);
        click(dialog, "cancelButton");
    });
    // Blocks until the dialog has been cancelled, so the two lists filled by the action can be
    // read below.
    run_tool(*page, &RepairTools::delete_duplicates);
    EXPECT_EQ(copies, (std::vector<std::string>{"x film.mkv   [a]", "x film.mkv   [a]"}));
    EXPECT_EQ(namesakes, (std::vector<std::string>{"- poster.jpg   [b]", "- poster.jpg   [a]"}));
    EXPECT_EQ(m_driver.seen, std::vector<std::string>{"duplicatesSelectorDialog"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 5);
}

// Covers three kinds of selection in one run: a plain copy, a multipart set that equals a single
// file, and a namesake ticked by the user.
TEST_F(FmDuplicatesDialog, TheTickedCopiesGoToTheTrashAndTheReportKeepsTheirFullNames)
{
    // A real name with three blanks and a bracket, a set proposed whole, and a namesake picked by hand.
    const std::string odd = "Show   [2019].mkv";
    folder(kA, kRoot, std::string("a"));
    folder(kB, kRoot, std::string("b"));
    file("1", kA, odd, 50);
    file("2", kB, odd, 50);
    // A file of 30 beside a set of two parts of 15: the sizes add up to the same total, so the set
    // is proposed as a copy of the file and goes or stays as one entry.
    file("10", kA, "V.mkv", 30);
    file("11", kB, "V.mkv.001", 15);
    file("12", kB, "V.mkv.002", 15);
    file("20", kA, "poster.jpg", 10);
    file("21", kB, "poster.jpg", 20);
    settle();
    auto page = loaded_page();
    m_driver.on("duplicatesSelectorDialog", [](QDialog& dialog) {
        auto& selector = static_cast<DuplicatesSelectorDialog&>(dialog);
        QListWidget& namesakes = *selector.same_name_list();
        // Finds the row by its message id, because both rows show the name poster.jpg and their
        // order is not what this test is about.
        for (int row = 0; row < namesakes.count(); ++row)
            if (namesakes.item(row)->data(DuplicatesSelectorDialog::kMessageIdRole).toString() == "20")
                namesakes.item(row)->setCheckState(Qt::Checked);
        click(dialog, "deleteSelectedButton");
    });
    // The chosen path has no extension, and the report is read back below as dupes.json.
    m_prompter.files.push_back(QString::fromStdString(report_path("dupes").string())); // no extension
    run_tool(*page, &RepairTools::delete_duplicates);
    EXPECT_EQ(status_of("1"), "active");
    EXPECT_EQ(status_of("2"), "deleted");
    EXPECT_EQ(status_of("10"), "active");
    EXPECT_EQ(status_of("11"), "deleted"); // the set, whole
    EXPECT_EQ(status_of("12"), "deleted");
    EXPECT_EQ(status_of("20"), "deleted");
    EXPECT_EQ(status_of("21"), "active");
    EXPECT_TRUE(has_box("Eliminati 4 duplicati.")) << m_prompter.boxes.front();

    const json report = read_json(report_path("dupes.json"));
    EXPECT_EQ(report["operation"], "delete_duplicates");
    // Three entries were ticked: the oddly named copy, the set and the poster. The set stands for
    // two rows, so messages 2, 11, 12 and 20 make four deletions.
    EXPECT_EQ(report["selected_count"], 3);
    EXPECT_EQ(report["deleted_count"], 4);
    std::vector<std::string> names;
    for (const auto& entry : report["selected_files"])
        names.push_back(entry["file_name"].get<std::string>());
    // A list row reads "film.mkv   [a]", so a name cut out of that text would end at this name's
    // own three blanks and bracket. The report has to carry the full name.
    EXPECT_EQ(names, (std::vector<std::string>{odd, "V.mkv", "poster.jpg"}));
    // A set has no single message, so the report names it by a marker channel and a token built
    // from its folder and base name.
    EXPECT_EQ(report["selected_files"][1]["channel_id"], "qvmulti");
    EXPECT_EQ(report["selected_files"][1]["message_id"],
              "qvmulti:" + storage::encode_token(kB, "V.mkv"));
    // Shown means listed, not ticked: the two proposed copies plus both posters.
    EXPECT_EQ(report["duplicates_shown"].size(), 4u);
    EXPECT_TRUE(has_box("Report salvato:"));
    expect_counters_exact();
}

TEST_F(FmDuplicatesDialog, NothingTickedOrACanceledScanDeletesNothing)
{
    folder(kA, kRoot, std::string("a"));
    file("1", kA, "a.mkv", 5);
    file("2", kA, "a.mkv", 5);
    settle();
    auto page = loaded_page();
    m_driver.on("duplicatesSelectorDialog", [](QDialog& dialog) {
        click(dialog, "deselectAllButton");
        click(dialog, "deleteSelectedButton");
    });
    run_tool(*page, &RepairTools::delete_duplicates);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 2);
    // Confirming with nothing ticked ends quietly here, whereas the integrity and empty-folder
    // dialogs answer it with a box.
    EXPECT_TRUE(m_prompter.boxes.empty());

    // The scan's reads wait, so its cancel comes first.
    m_counting->hold();
    // Started directly, because run_tool would wait for a scan that cannot end while the reads are
    // held.
    page->repair_tools().delete_duplicates();
    auto* progress = page->findChild<QProgressDialog*>();
    ASSERT_NE(progress, nullptr);
    // Emits what the progress dialog's cancel button would. The new label is checked while the
    // scan is still held, so it shows that the cancel was taken up before any result.
    Q_EMIT progress->canceled();
    EXPECT_EQ(progress->labelText(), QStringLiteral("Annullamento…"));
    m_counting->release();
    ASSERT_TRUE(qv::test::wait_until([&] { return !page->has_running_work(); }));
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Elimina duplicati | Operazione annullata."});
    // One entry, from the first run: the cancelled scan opened no selection dialog.
    EXPECT_EQ(m_driver.seen, std::vector<std::string>{"duplicatesSelectorDialog"});
}

TEST_F(FmDuplicatesDialog, AReportThatCannotBeWrittenIsSaidAndTheDeletionStands)
{
    folder(kA, kRoot, std::string("a"));
    file("1", kA, "a.mkv", 5);
    file("2", kA, "a.mkv", 5);
    settle();
    // A plain file used as if it were a folder: no report can be created below it, so the save
    // fails after the deletion is done.
    const auto not_a_folder = report_path("plain-file");
    ASSERT_TRUE(write_file_atomic(not_a_folder, "x").ok());
    auto page = loaded_page();
    m_driver.on("duplicatesSelectorDialog", [](QDialog& dialog) { click(dialog, "deleteSelectedButton"); });
    m_prompter.files.push_back(QString::fromStdString((not_a_folder / "report.json").string()));
    QSignalSpy recounted(page.get(), &FileManagerTab::counter_rebuild_done);
    run_tool(*page, &RepairTools::delete_duplicates);
    EXPECT_EQ(status_of("2"), "deleted");
    EXPECT_TRUE(has_box("Report JSON | Impossibile salvare il report:\n")) << m_prompter.boxes.back();
    EXPECT_EQ(recounted.count(), 1) << "the flow goes on to the recount";
    expect_counters_exact();
}

TEST_F(FmIntegrityDialog, RowsTheirTicksAndTheShortenedPaths)
{
    const QString long_path = QString(93, QLatin1Char('p'));
    // Up to 92 characters stay as they are. With 93, three dots and the last 89 characters again
    // make 92, so the end of the path remains readable.
    EXPECT_EQ(shorten_integrity_path(long_path), QStringLiteral("...") + long_path.right(89));
    EXPECT_EQ(shorten_integrity_path(long_path.left(92)), long_path.left(92));

    folder(kA, kRoot, std::string("F"));
    file("1", kA, "rep.mkv.001");
    file("2", kA, "rep.mkv.002");
    file("3", kA, "rep.mkv.002"); // a number held twice, nothing missing
    file("4", kA, "gap.mkv.001");
    file("5", kA, "gap.mkv.003");
    settle();
    auto report = fm::scan_multipart_integrity(index(), FolderId{kA});
    ASSERT_TRUE(report.ok());
    MultipartIntegrityDialog dialog(*report, m_prompter);
    // Present parts are counted by distinct number against the highest one: rep holds 1, 2 and 2,
    // hence 2/2, while gap holds 1 and 3, hence 2/3. Only the group with a missing part starts
    // ticked; its parts are listed again as unticked orphans.
    EXPECT_EQ(rows_of(*dialog.list()),
              (std::vector<std::string>{
                  "- Gruppo multipart | rep.mkv  |  F  |  parti duplicate 2  |  presenti 2/2",
                  "x Gruppo multipart | gap.mkv  |  F  |  mancano parti 2  |  presenti 2/3",
                  "- Parte orfana | gap.mkv.001 | F | parte 1 | gruppo incompleto | channel -1001 message 4",
                  "- Parte orfana | gap.mkv.003 | F | parte 3 | gruppo incompleto | channel -1001 message 5",
              }));
    // The ticked group and one of its orphan parts: each pair once.
    dialog.list()->item(2)->setCheckState(Qt::Checked);
    // The group stands for messages 4 and 5 and the orphan row for message 4 again. Without
    // merging there would be three pairs, and one message would be asked for twice.
    const IntegritySelection chosen = dialog.selection();
    EXPECT_TRUE(chosen.rowids.empty());
    ASSERT_EQ(chosen.pairs.size(), 2u);
    EXPECT_EQ(chosen.pairs[0].message_id.value, "4");
    EXPECT_EQ(chosen.pairs[1].message_id.value, "5");
    EXPECT_EQ(chosen.entries.size(), 2u);

    dialog.set_all_checked(false);
    click(dialog, "cleanupButton");
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Integrità multipart | Nessun gruppo selezionato."});
    // Rejected is also the result of a dialog that was never accepted, so this shows that cleanup
    // with no ticks did not accept it.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(FmIntegrityDialog, ACleanFolderSaysSoAndStillOffersTheReport)
{
    folder(kA, kRoot, std::string("F"));
    file("1", kA, "ok.mkv.001");
    file("2", kA, "ok.mkv.002");
    settle();
    auto page = loaded_page();
    // The extension is in capitals and the report is read back under exactly this name, so no
    // second extension is added.
    m_prompter.files.push_back(QString::fromStdString(report_path("ok.JSON").string()));
    run_tool(*page, &RepairTools::check_multipart_integrity);
    EXPECT_TRUE(has_box("Integrità multipart | Nessun problema di integrità trovato."));
    EXPECT_EQ(read_json(report_path("ok.JSON"))["problem_count"], 0);
    // With no problem found the integrity dialog does not open; the box and the report are the
    // whole outcome.
    EXPECT_TRUE(m_driver.seen.empty());
}

TEST_F(FmIntegrityDialog, ACopyWhoseOtherRowVanishedIsSkippedAndEveryRowOfAMessageStays)
{
    use_cipher();
    folder(kA, kRoot, std::string("F"));
    cipher_row("7", "a.mkv", "2024-01-01");
    cipher_row("7", "a.mkv", "2024-02-01"); // the newest: kept
    cipher_row("8", "b.mkv", "2024-01-01");
    cipher_row("8", "b.mkv", "2024-02-01");
    // The two tokens of one message differ, and the inserts above set no lookup hash. The hashes
    // are filled in before the scan has to recognise rows of the same message.
    ASSERT_TRUE(storage::index::ensure_lookup_hashes(db(), m_index.keys).ok());
    settle();
    auto report = fm::scan_multipart_integrity(index(), FolderId{kA});
    ASSERT_TRUE(report.ok());
    // One entry for each doubled message; the code below relies on message 7 coming first and
    // message 8 second.
    ASSERT_EQ(report->exact_duplicate_refs.size(), 2u);

    // Asked for every row of message 8: none goes.
    std::vector<std::int64_t> every;
    // The kept row and its old copy together: deleting this list would leave message 8 without any
    // row, so the worker is expected to delete none of it.
    every.push_back(report->exact_duplicate_refs[1].keep.rowid);
    for (const auto id : report->exact_duplicate_refs[1].discard_rowids)
        every.push_back(id);
    MultipartIntegrityCleanupWorker all_rows(CountingIndex::source_of(m_counting), every, {}, m_pool, nullptr);
    std::optional<fm::IntegrityCleanup> outcome;
    QObject::connect(&all_rows,
                     &MultipartIntegrityCleanupWorker::finished_result,
                     [&](bool ok, const fm::IntegrityCleanup& result, const QString&) {
                         EXPECT_TRUE(ok);
                         outcome = result;
                     });
    ASSERT_TRUE(all_rows.start());
    ASSERT_TRUE(qv::test::wait_until([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->db_duplicate_rows_deleted, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 4);

    // The page: message 7's kept row vanishes after the scan, so its old copy is skipped for safety.
    auto page = loaded_page();
    m_driver.on("multipartIntegrityDialog", [&](QDialog& dialog) {
        auto& integrity = static_cast<MultipartIntegrityDialog&>(dialog);
        // rfind with position 0 compares the beginning only; the row text may go on after it.
        EXPECT_EQ(rows_of(*integrity.list()).at(0).rfind("x Duplicato DB-only | channel -1001 message 7 | tengo: a.mkv [F] | rimuovo 1 copia/e vecchia/e", 0), 0u)
            << rows_of(*integrity.list()).at(0);
        // Must come before the click: the scan has already chosen this row as the one to keep, and
        // the cleanup has to notice that it is gone.
        db().exec("DELETE FROM files WHERE rowid = " + std::to_string(report->exact_duplicate_refs[0].keep.rowid));
        click(dialog, "cleanupButton");
    });
    m_prompter.choices.push_back(QStringLiteral("Sì"));
    run_tool(*page, &RepairTools::check_multipart_integrity);
    EXPECT_TRUE(has_box("Ripulisci integrità multipart | Vuoi applicare la pulizia selezionata? | Copie DB-only da "
                        "rimuovere: " + std::to_string(report->exact_duplicate_refs[0].discard_rowids.at(0))));
    // The old copy of message 8 is removed. That of message 7 is now its last row, so it is
    // skipped.
    EXPECT_TRUE(has_box("Copie DB-only rimosse: 1\nCopie DB-only saltate per sicurezza: 1\nParti spostate nel cestino: 0"))
        << m_prompter.boxes.back();
    // Four rows, less the one deleted by the test and the one removed by the cleanup.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 2);
    expect_counters_exact();
}

TEST_F(EmptyFoldersDialog, ChecksTicksAndTheOpenRequest)
{
    std::vector<fm::EmptyFolder> folders{{kA, "A", kRoot, "A", 0}, {kB, "B", kRoot, "", 3}};
    EmptyFoldersSelectionDialog dialog(folders, QStringLiteral("Cartella Radice"));
    QTableWidget& table = *dialog.table();
    // All folders start ticked.
    EXPECT_EQ(dialog.selected_folder_ids(), (QStringList{QString::fromStdString(kA), QString::fromStdString(kB)}));
    EXPECT_EQ(table.item(1, 1)->text(), QStringLiteral("B")); // no path: the name
    EXPECT_EQ(table.item(1, 2)->text(), QStringLiteral("0"));
    EXPECT_EQ(table.item(1, 3)->text(), QStringLiteral("3"));
    click(dialog, "deselectAllButton");
    EXPECT_TRUE(dialog.selected_folder_ids().isEmpty());
    Q_EMIT table.cellClicked(1, 0); // the check box column opens nothing
    EXPECT_TRUE(dialog.open_requested_folder_id.isEmpty());
    Q_EMIT table.cellClicked(1, 1);
    // The open request is carried by this id alone; the dialog's result is the same as after a
    // cancel.
    EXPECT_EQ(dialog.open_requested_folder_id, QString::fromStdString(kB));
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(EmptyFoldersDialog, NothingCheckedNeverReachesTheBackendAndAFilledFolderStays)
{
    folder(kA, kRoot, std::string("A"));
    folder(kB, kRoot, std::string("B"));
    // Lies in the root, so A and B both stay empty.
    file("1", kRoot, "top.mkv");
    settle();
    auto page = loaded_page();
    int reads_before_delete = 0;
    m_driver.on("emptyFoldersSelectionDialog", [&](QDialog& dialog) {
        click(dialog, "deselectAllButton");
        // Read inside the action, just before the click, so that the reads of the scan are not
        // counted. An equal figure afterwards means that neither a deletion nor a reload read the
        // index.
        reads_before_delete = m_counting->calls();
        click(dialog, "deleteSelectedButton");
    });
    run_tool(*page, &RepairTools::delete_empty_folders);
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Cancella cartelle vuote | Nessuna cartella selezionata."});
    EXPECT_EQ(m_counting->calls(), reads_before_delete);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE status = 'deleted'"), 0);

    // B receives a file between the scan and the deletion: only A goes, and the count says so.
    m_prompter.boxes.clear();
    m_driver.on("emptyFoldersSelectionDialog", [&](QDialog& dialog) {
        // Inserted while the dialog is open, so B is still ticked although it is no longer empty.
        // The deletion has to check again instead of relying on the scan.
        file("2", kB, "late.mkv");
        click(dialog, "deleteSelectedButton");
    });
    run_tool(*page, &RepairTools::delete_empty_folders);
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = '" + kA + "'"), "deleted");
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = '" + kB + "'"), "active");
    EXPECT_TRUE(has_box("Cancella cartelle vuote | Cancellate 1 cartelle vuote.")) << m_prompter.boxes.front();

    m_prompter.boxes.clear();
    // A is gone and B holds a file, so there is nothing to offer. No action is queued: a dialog
    // opening here would be rejected as unexpected.
    run_tool(*page, &RepairTools::delete_empty_folders);
    EXPECT_EQ(m_prompter.boxes,
              std::vector<std::string>{"Cancella cartelle vuote | Nessuna cartella vuota trovata in:\nCartella Radice"});
}

// Runs the three tools one after another on the same page, so each starts from the counters the
// one before it left.
TEST_F(FmMaintenance, AfterEachToolTheCountersMatchAWholeRecount)
{
    folder(kA, kRoot, std::string("A"));
    folder(kB, kA, std::string("B"));
    folder(kC, kRoot, std::string("C")); // empty
    file("1", kA, "x.mkv", 100);
    file("2", kB, "x.mkv", 100);
    file("3", kB, "m.mkv.001", 10);
    file("4", kB, "m.mkv.003", 10);
    settle();
    auto page = loaded_page();
    // Made after the page has loaded and kept for the whole test: the count must rise by exactly
    // one with each tool.
    QSignalSpy recounted(page.get(), &FileManagerTab::counter_rebuild_done);

    m_driver.on("duplicatesSelectorDialog", [](QDialog& dialog) { click(dialog, "deleteSelectedButton"); });
    run_tool(*page, &RepairTools::delete_duplicates);
    EXPECT_EQ(recounted.count(), 1);
    // Asks for one survivor without saying which of the two equal files it is.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE message_id IN ('1', '2') AND status = 'active'"), 1);
    expect_counters_exact();

    m_driver.on("multipartIntegrityDialog", [](QDialog& dialog) {
        // Ticks the orphan rows too, so parts 3 and 4 are asked for both by their group and on
        // their own.
        static_cast<MultipartIntegrityDialog&>(dialog).set_all_checked(true);
        click(dialog, "cleanupButton");
    });
    m_prompter.choices.push_back(QStringLiteral("Sì"));
    run_tool(*page, &RepairTools::check_multipart_integrity);
    EXPECT_EQ(recounted.count(), 2);
    EXPECT_EQ(status_of("3"), "deleted");
    EXPECT_EQ(status_of("4"), "deleted");
    expect_counters_exact();

    m_driver.on("emptyFoldersSelectionDialog", [](QDialog& dialog) { click(dialog, "deleteSelectedButton"); });
    run_tool(*page, &RepairTools::delete_empty_folders);
    EXPECT_EQ(recounted.count(), 3);
    // C was empty from the start. B may have been emptied by the two tools before, depending on
    // which x.mkv stayed, so the check is on C.
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = '" + kC + "'"), "deleted");
    expect_counters_exact();
    EXPECT_EQ(m_driver.seen,
              (std::vector<std::string>{
                  "duplicatesSelectorDialog", "multipartIntegrityDialog", "emptyFoldersSelectionDialog"}));
}

} // namespace qv::pages::file_manager::test
