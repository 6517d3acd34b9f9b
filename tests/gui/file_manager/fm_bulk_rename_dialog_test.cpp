/*
 * Drives the bulk rename dialog through its own widgets and checks the preview table, the status
 * line, the buttons and the names left in the index. Most dialog tests store a rule with
 * last_rule(), open the dialog, wait with rendered() for the first preview, then edit a field or
 * press apply. Previews and renames run in the background, so each step waits on the dialog's
 * state before reading it. Questions are answered by m_prompter, whose yes_no answers are queued
 * before the step that asks and whose boxes keep what was shown. The page tests reach the dialog
 * from the file manager, where opening it blocks until it closes.
 */
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include "base/clock.h"
#include "base/stop_token.h"
#include "file_manager/organiser/bulk_rename_settings.h"
#include "gui/file_manager/rename_fixture.h"
#include "pages/file_manager/dialogs/bulk_rename_dialog.h"
#include "pages/file_manager/workers/bulk_rename_threads.h"
#include "storage/media/media_settings.h"

namespace qv::pages::file_manager::test {
namespace {

namespace org = qv::file_manager::organiser;
using nlohmann::json;

constexpr const char* kFolder = "a000000001";

class FmBulkRenameDialog : public RenameFixture
{
protected:
    void SetUp() override
    {
        // The base fixture comes first because folder() writes to the index it prepares.
        RenameFixture::SetUp();
        folder(kFolder, kRootId, "Docs");
    }

    /// Stores `rule` as the last settings, so the next dialog opens with it.
    void last_rule(const json& rule)
    {
        ASSERT_TRUE(org::save_bulk_rename_last_settings(storage::media::MediaDb(media_path()), rule).ok());
    }

    std::unique_ptr<BulkRenameDialog> open(const std::vector<QStringList>& items, QWidget* parent = nullptr)
    {
        // The last service is the folder whose interrupted run the dialog may offer to finish. It
        // stays empty here; the test of that offer builds its dialog itself.
        auto dialog = std::make_unique<BulkRenameDialog>(
            BulkRenameServices{setup(), m_pool, &m_prompter, {}}, items, parent);
        // The presets arrive after construction, and this wait also passes while a test holds the
        // index.
        EXPECT_TRUE(qv::test::wait_until([&] { return dialog->presets_ready(); }));
        return dialog;
    }

    /// Waits until a preview after the `before`th was rendered and nothing more is asked for.
    static bool rendered(BulkRenameDialog& dialog, int before)
    {
        // The count must be read before the change that asks for a preview. Read afterwards, it
        // could already include that preview, and the wait would run out.
        return qv::test::wait_until([&] { return dialog.previews_rendered() > before && dialog.preview_idle(); });
    }

    /// "x " checked or "- " not, the new name, then the status bar's text.
    static std::vector<std::string> rows(BulkRenameDialog& dialog)
    {
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("qvBulkPreviewTable"));
        std::vector<std::string> out;
        for (int row = 0; row < table->rowCount(); ++row) {
            const auto* check = table->item(row, 0);
            // The name sits in a line edit inside the cell's widget and the status is the progress
            // bar's format text, so neither can be read from a table item.
            const auto* name = table->cellWidget(row, 2)->findChild<QLineEdit*>(QStringLiteral("qvBulkCellText"));
            const auto* bar = qobject_cast<QProgressBar*>(table->cellWidget(row, 3));
            out.push_back(std::string(check != nullptr && check->checkState() == Qt::Checked ? "x " : "- ") +
                          name->text().toStdString() + " | " + bar->format().toStdString());
        }
        return out;
    }

    static QString status(BulkRenameDialog& dialog)
    {
        return dialog.findChild<QLabel*>(QStringLiteral("qvBulkStatusLabel"))->text();
    }

    // Message 4 already has the name that replacing "old" with "new" gives message 2, which sets
    // up the conflict. Message 3 lies in the same folder and matches neither word.
    void three_files()
    {
        file({"1", kFolder, "old1.txt"});
        file({"2", kFolder, "old2.txt"});
        file({"3", kFolder, "plain.txt"});
        file({"4", kFolder, "new2.txt"});
    }
};

TEST(FmBulkRenameTexts, SummariesProbeLabelsAndStatusLooks)
{
    // Three tags are named and the other nine just counted, as "+9".
    const auto technical = org::bulk_rename_settings(json{{"operation", "template"}});
    EXPECT_EQ(bulk_rename_settings_summary(technical).toStdString(),
              "Template con tag · nome senza estensione · Titolo, Anno, Edizione +9");
    // A search of a single space reads "testo" and the absent replacement reads "vuoto", so
    // neither shows as a blank.
    EXPECT_EQ(bulk_rename_settings_summary(json{{"operation", "replace"}, {"search", " "}}).toStdString(),
              "Cerca e sostituisci · testo -> vuoto");
    // A start of 0 is a real value and must show as 0, while the absent step reads as 1.
    EXPECT_EQ(bulk_rename_settings_summary(json{{"operation", "number"}, {"apply_to", "full"}, {"number_start", 0}}).toStdString(),
              "Enumerazione · nome completo · da 0 passo 1");
    EXPECT_EQ(bulk_rename_settings_summary(json{{"operation", "what"}}).toStdString(), "Rinomina · nome senza estensione");

    // Placeholders count with or without the dollar sign, in snake or camel case, and with a
    // format after a colon. The labels come in a fixed order: audio channels are first in this
    // template and last in the result.
    EXPECT_EQ(template_probe_labels(QStringLiteral("{audio_channels} ${videoCodec} {Video_Format:>5} ${hdr}")),
              (QStringList{"Formato", "Codec video", "HDR", "Canali audio"}));
    EXPECT_TRUE(template_probe_labels(QStringLiteral("${title}${ext}")).isEmpty());
    EXPECT_EQ(template_estimated_labels(QStringLiteral("{edition}")), QStringList{"Edizione"});

    struct Case
    {
        const char* status;
        const char* text;
        const char* look;
    };
    // "Pronto" alone is reworded, to "OK"; the other texts pass unchanged. A conflict gets the
    // warning look when the status opens with it, but "Saltato: conflitto" keeps the plain one, so
    // the word alone does not decide.
    const Case cases[] = {{"Pronto", "OK", "ok"},
                          {"Errore: parti mancanti: 3", "Errore: parti mancanti: 3", "error"},
                          {"Regex non valida: x", "Regex non valida: x", "error"},
                          {"Nome vuoto", "Nome vuoto", "error"},
                          {"Conflitto: rinomina automatica", "Conflitto: rinomina automatica", "warn"},
                          {"Pronto · Avviso: indici duplicati", "Pronto · Avviso: indici duplicati", "warn"},
                          {"Invariato", "Invariato", "warn"},
                          {"Saltato: conflitto", "Saltato: conflitto", "ok"},
                          {"Cerca vuoto", "Cerca vuoto", "ok"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto [text, look] = bulk_rename_status_look(QString::fromUtf8(c.status));
        EXPECT_EQ(text.toStdString(), c.text);
        EXPECT_EQ(look.toStdString(), c.look);
    }
}

TEST_F(FmBulkRenameDialog, OpensOnTheTechnicalTemplateWaitingForTheProbe)
{
    file({"1", kFolder, "Film.2010.mkv"});
    file({"2", kFolder, "Other.mkv"});
    // No rule was stored, so the dialog falls back to its default template. The folder between the
    // two files is left out, and the subtitle counts 2.
    auto dialog = open({item("1", "Film.2010.mkv"), {"folder", kFolder, "Docs"}, item("2", "Other.mkv")});
    EXPECT_EQ(child<QLabel>(*dialog, "qvBulkSubtitle")->text(), "2 file selezionati");
    QTest::qWait(250); // past the debounce: a probe preview never starts by itself
    EXPECT_FALSE(dialog->preview_running());
    EXPECT_EQ(child<QPushButton>(*dialog, "qvBulkRefreshButton")->text(), "Avvia probe");
    EXPECT_EQ(status(*dialog), "Probe pronto: premi Avvia probe.");
    EXPECT_FALSE(child<QPushButton>(*dialog, "qvBulkApplyButton")->isEnabled());
    EXPECT_EQ(child<QTableWidget>(*dialog, "qvBulkPreviewTable")->rowCount(), 0);
    // The notice separates the tags that need the files to be probed from the edition, which is
    // estimated from the name.
    EXPECT_EQ(child<QLabel>(*dialog, "qvBulkProbeNotice")->text(),
              "Probe reale: Formato, Video, HDR, Audio, Canali · 2 file. Dal nome: Edizione.");
    // The three built-in presets, the first one current.
    const auto cards = dialog->findChildren<QFrame*>(QStringLiteral("qvBulkPresetCard"));
    ASSERT_EQ(cards.size(), 3);
    EXPECT_EQ(cards[0]->property("active").toString(), "true");
}

TEST_F(FmBulkRenameDialog, ChecksSurviveARePreviewByUnitKey)
{
    file({"1", kFolder, "a old.txt"});
    file({"2", kFolder, "b old.txt"});
    // An empty search gives rows that cannot be renamed, so they start unchecked; that is the mark
    // the next preview has to keep.
    last_rule({{"operation", "replace"}, {"search", ""}});
    auto dialog = open({item("1", "a old.txt"), item("2", "b old.txt")});
    ASSERT_TRUE(rendered(*dialog, 0));
    EXPECT_EQ(rows(*dialog), (std::vector<std::string>{"- a old.txt | Cerca vuoto", "- b old.txt | Cerca vuoto"}));

    // Typing waits two seconds of pause; the rows then read OK but keep their earlier marks.
    int before = dialog->previews_rendered();
    // Three key presses change the text three times, and the pause must gather them into a single
    // preview.
    QTest::keyClicks(child<QLineEdit>(*dialog, "qvBulkSearchEdit"), "old");
    EXPECT_EQ(status(*dialog), "Anteprima aggiornata dopo 2 secondi di pausa.");
    ASSERT_TRUE(rendered(*dialog, before));
    EXPECT_EQ(dialog->previews_rendered(), before + 1); // one preview for the whole burst
    EXPECT_EQ(rows(*dialog), (std::vector<std::string>{"- a .txt | OK", "- b .txt | OK"}));
    EXPECT_FALSE(child<QPushButton>(*dialog, "qvBulkApplyButton")->isEnabled());

    child<QPushButton>(*dialog, "qvBulkAllButton")->click();
    // The two rows now carry different marks, so a preview that reset them all to one state would
    // show in the last check.
    dialog->findChild<QTableWidget*>(QStringLiteral("qvBulkPreviewTable"))->item(1, 0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(child<QPushButton>(*dialog, "qvBulkApplyButton")->text(), "Rinomina 1 file");
    before = dialog->previews_rendered();
    child<QLineEdit>(*dialog, "qvBulkReplaceEdit")->setText(QStringLiteral("new"));
    ASSERT_TRUE(rendered(*dialog, before));
    EXPECT_EQ(rows(*dialog), (std::vector<std::string>{"x a new.txt | OK", "- b new.txt | OK"}));
}

TEST_F(FmBulkRenameDialog, AnInvalidPatternMarksItsRowsAndWritesNothing)
{
    file({"1", kFolder, "file1.txt"});
    // The group is opened and not closed, which no regular expression engine accepts.
    last_rule({{"operation", "replace"}, {"search", "(file"}, {"replacement", "x"}, {"regex", true}});
    auto dialog = open({item("1", "file1.txt")});
    ASSERT_TRUE(rendered(*dialog, 0));
    const auto shown = rows(*dialog);
    ASSERT_EQ(shown.size(), 1u);
    // Just the beginning is compared, since the text after it is the engine's own explanation.
    EXPECT_EQ(shown[0].rfind("- file1.txt | Regex non valida: ", 0), 0u) << shown[0];
    auto* apply = child<QPushButton>(*dialog, "qvBulkApplyButton");
    EXPECT_FALSE(apply->isEnabled());
    // Qt ignores click() on a disabled button, so this shows that no rename starts and the stored
    // name stays.
    apply->click();
    EXPECT_FALSE(dialog->apply_running());
    EXPECT_EQ(name_of("1"), "file1.txt");
}

TEST_F(FmBulkRenameDialog, AnApplyMarksEachRowWithItsOutcome)
{
    three_files();
    last_rule({{"operation", "replace"}, {"search", "old"}, {"replacement", "new"}, {"conflict_strategy", "skip"}});
    // A split file whose group cannot be found: the backend refuses it with its reason.
    const QStringList broken{"file", "qvmulti:bogus", "qvmulti", "Rotto.mkv"};
    auto dialog = open({item("1", "old1.txt"), item("2", "old2.txt"), broken});
    ASSERT_TRUE(rendered(*dialog, 0));
    // Rows that cannot be renamed must be checked by hand to take part; without this the broken
    // one would get no outcome.
    child<QPushButton>(*dialog, "qvBulkAllButton")->click();
    QSignalSpy finished(dialog.get(), &BulkRenameDialog::bulkRenameFinished);
    child<QPushButton>(*dialog, "qvBulkApplyButton")->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return !dialog->apply_running(); }));
    const auto shown = rows(*dialog);
    ASSERT_EQ(shown.size(), 3u);
    // The three outcomes stand side by side: a rename, a skip because new2.txt is taken, and a
    // refusal. The refused row does not undo the first, and the finished signal still comes once.
    EXPECT_EQ(shown[0], "x new1.txt | Fatto");
    EXPECT_EQ(shown[1], "x old2.txt | Saltato: conflitto");
    EXPECT_EQ(shown[2].rfind("x Rotto.mkv | Errore: gruppo virtuale non risolvibile", 0), 0u) << shown[2];
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(name_of("1"), "new1.txt");
    EXPECT_EQ(name_of("2"), "old2.txt");
    EXPECT_EQ(child<QPushButton>(*dialog, "qvBulkApplyButton")->text(), "Fatto");
    EXPECT_EQ(child<QPushButton>(*dialog, "qvBulkCancelButton")->text(), "Chiudi");

    // Any change leaves the done state and previews the names as they are now.
    const int before = dialog->previews_rendered();
    child<QComboBox>(*dialog, "qvBulkTargetCombo")->setCurrentIndex(1);
    ASSERT_TRUE(rendered(*dialog, before));
    // The marks outlive the apply, so all three rows count again. The first is now "Invariato"
    // because new1.txt no longer contains "old".
    EXPECT_EQ(child<QPushButton>(*dialog, "qvBulkApplyButton")->text(), "Rinomina 3 file");
    EXPECT_EQ(rows(*dialog)[0], "x new1.txt | Invariato");
}

TEST_F(FmBulkRenameDialog, PresetsSaveUpdateAndDelete)
{
    file({"1", kFolder, "a.txt"});
    // Both zeros must survive as values through the spin boxes and into the saved preset, where
    // code that treats 0 as absent would put a default.
    last_rule({{"operation", "number"}, {"number_start", 0}, {"remove_count", 0}});
    auto dialog = open({item("1", "a.txt")});
    ASSERT_TRUE(rendered(*dialog, 0)); // its status line would replace the presets' own
    EXPECT_EQ(child<QSpinBox>(*dialog, "qvBulkNumberStartSpin")->value(), 0);
    EXPECT_EQ(child<QSpinBox>(*dialog, "qvBulkRemoveCountSpin")->value(), 0);

    auto* name = child<QLineEdit>(*dialog, "qvBulkPresetNameEdit");
    auto* save = child<QPushButton>(*dialog, "qvBulkSaveButton");
    // The spaces around the name are trimmed before saving: the preset is created as "Zero", and
    // typing that name again turns the button into an update.
    name->setText(QStringLiteral("  Zero "));
    EXPECT_EQ(save->text(), "Nuovo preset");
    save->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return status(*dialog) == "Preset creato: Zero"; }));
    name->setText(QStringLiteral("Zero"));
    EXPECT_EQ(save->text(), "Aggiorna preset");
    save->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return status(*dialog) == "Preset aggiornato: Zero"; }));
    // Read through a database object of its own, so this sees what was stored and not what the
    // dialog remembers.
    const auto stored = org::get_bulk_rename_presets(storage::media::MediaDb(media_path()));
    ASSERT_TRUE(stored.presets.contains("Zero"));
    EXPECT_EQ(stored.presets["Zero"]["number_start"], 0);
    EXPECT_EQ(stored.presets["Zero"]["remove_count"], 0);

    // Deleting a built-in preset keeps the controls and the name field (it names another preset).
    const auto cards = dialog->findChildren<QFrame*>(QStringLiteral("qvBulkPresetCard"));
    QFrame* search_card = nullptr;
    for (QFrame* card : cards)
        if (card->property("qv_preset").toString() == "Cerca e sostituisci")
            search_card = card;
    ASSERT_NE(search_card, nullptr);
    // The deletion asks first, so the answer has to be queued before the click.
    m_prompter.yes_no = {true};
    // The delete button is the last tool button on the card, so a button added after it would be
    // clicked in its place.
    search_card->findChildren<QToolButton*>().back()->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return status(*dialog) == "Preset eliminato: Cerca e sostituisci"; }));
    EXPECT_EQ(name->text(), "Zero");
    EXPECT_EQ(child<QComboBox>(*dialog, "qvBulkActionCombo")->currentData().toString(), "number");
    EXPECT_FALSE(org::get_bulk_rename_presets(storage::media::MediaDb(media_path())).presets.contains("Cerca e sostituisci"));
}

TEST_F(FmBulkRenameDialog, ClosingDuringAPreviewStopsItAndStartsNoOther)
{
    for (int i = 1; i <= 40; ++i)
        file({std::to_string(i), kFolder, "f" + std::to_string(i) + ".txt"});
    last_rule({{"operation", "case"}, {"case_mode", "upper"}});
    std::vector<QStringList> items;
    for (int i = 1; i <= 40; ++i)
        items.push_back(item(std::to_string(i), "f" + std::to_string(i) + ".txt"));
    m_counting->hold(); // the preview waits for its index
    auto dialog = open(items);
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog->preview_running(); }));
    dialog->refresh_preview(); // a request behind the running one
    EXPECT_TRUE(dialog->preview_pending());
    // The index is freed so that the preview can run to its end, and the dialog is closed at once,
    // with no turn of the event loop between the two calls.
    m_counting->release();
    dialog->reject();
    ASSERT_TRUE(qv::test::wait_until([&] { return !dialog->preview_running(); }));
    QTest::qWait(300); // past the debounce too
    EXPECT_TRUE(dialog->preview_idle());
    EXPECT_EQ(dialog->previews_rendered(), 0); // the stopped preview is not drawn
}

TEST_F(FmBulkRenameDialog, AStopAfterTheFirstBatchReloadsThePageWithTheCommittedNames)
{
    // One transaction around the 520 inserts spares SQLite a separate commit for each of them.
    db().exec("BEGIN");
    std::vector<QStringList> items;
    for (int i = 1; i <= 520; ++i) {
        // Starting from 1001 gives each number four digits, so the order by name is also the order
        // by number: f1001 to f1520.
        const auto name = "f" + std::to_string(1000 + i) + ".txt";
        file({std::to_string(i), kRootId, name});
        items.push_back(item(std::to_string(i), name));
    }
    db().exec("COMMIT");
    last_rule({{"operation", "case"}, {"case_mode", "upper"}});
    auto page = loaded_page();
    const auto before = shown_names(page->content_model());
    EXPECT_EQ(std::count_if(before.begin(), before.end(), [](const std::string& n) { return n.starts_with('F'); }), 0);
    QSignalSpy reloaded(&page->content(), &ContentLoader::first_page_done);
    bool stopped = false;
    // Registered before the dialog is opened, because open_bulk_renamer() does not return until
    // this callback has closed it.
    when_modal<BulkRenameDialog>([&](BulkRenameDialog& dialog) {
        ASSERT_TRUE(rendered(dialog, 0));
        // Holding must wait until the preview is drawn, as the preview needs the index too.
        m_counting->hold(); // the apply waits for its index, so its progress is watched from its start
        child<QPushButton>(dialog, "qvBulkAllButton")->click();
        child<QPushButton>(dialog, "qvBulkApplyButton")->click();
        // A waiting reader means that the apply thread exists and has made no progress, so the
        // connection below cannot miss a label.
        ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() > 0; }));
        auto* thread = page->findChild<BulkRenameThread*>();
        ASSERT_NE(thread, nullptr);
        // On the apply's own thread: the stop lands right after the first batch was committed.
        QObject::connect(
            thread,
            &BulkRenameThread::progress,
            thread,
            [thread](int, const QString& label) {
                if (label.startsWith(QLatin1String("Rinomina 501/")))
                    thread->stop();
            },
            Qt::DirectConnection);
        m_counting->release();
        ASSERT_TRUE(qv::test::wait_until([&] { return !dialog.apply_running(); }));
        // Kept in a variable and checked after the dialog closes, so a callback that ends early
        // leaves it false and fails the test.
        stopped = status(dialog) == "Rinomina annullata.";
        // After a stop the button keeps "Annulla"; "Chiudi" belongs to a run that reached its end.
        EXPECT_EQ(child<QPushButton>(dialog, "qvBulkCancelButton")->text(), "Annulla");
        dialog.reject();
    });
    page->open_bulk_renamer(items);
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(qv::test::wait_until([&] { return reloaded.count() > 0 && !page->has_running_work(); }));
    // The stop asked at the 501st label takes effect once that file is done: message 500 is upper
    // case, 502 is not, and 520 - 501 = 19 remain.
    EXPECT_EQ(name_of("500"), "F1500.txt");
    EXPECT_EQ(name_of("502"), "f1502.txt");
    // The page shows the committed names: 501 renamed, 19 not.
    int upper = 0;
    int lower = 0;
    for (const auto& name : shown_names(page->content_model()))
        if (name.starts_with('F') || name.starts_with('f'))
            ++(name.starts_with('F') ? upper : lower);
    // Bounds are enough here because the model shows the rows it has loaded, which need not be all
    // 520.
    EXPECT_GT(upper, 0);
    EXPECT_LE(lower, 19);

    // Opened again on the page's folder, the dialog offers to finish the stopped rename; "no" keeps it.
    m_prompter.boxes.clear();
    m_prompter.yes_no = {false};
    when_modal<BulkRenameDialog>([&](BulkRenameDialog& dialog) {
        ASSERT_TRUE(rendered(dialog, 0));
        dialog.reject();
    });
    page->open_bulk_renamer(items);
    ASSERT_EQ(m_prompter.boxes.size(), 1u);
    EXPECT_EQ(m_prompter.boxes[0].rfind(
                  "Rinomina in massa | Una rinomina in massa di questa cartella si è interrotta: 501 di 520 "
                  "file già rinominati.",
                  0),
              0u)
        << m_prompter.boxes[0];
    EXPECT_EQ(name_of("502"), "f1502.txt");
}

TEST_F(FmBulkRenameDialog, AnInterruptedRunOfTheFolderIsOfferedAndFinishedWithItsPlannedNames)
{
    for (int i = 1; i <= 5; ++i)
        file({std::to_string(i), kFolder, "f" + std::to_string(i) + ".txt"});
    file({"9", kFolder, "z.txt"});
    const json numbering{
        {"operation", "number"}, {"number_mode", "prefix"}, {"number_digits", 3}, {"apply_to", "stem"}};
    std::vector<org::BulkRenameSelection> run;
    for (int i = 1; i <= 5; ++i)
        run.push_back({"file", std::to_string(i), "-1001", ""});
    // The run stops after its second rename; a kill leaves the same journal, one batch behind at most.
    const storage::media::MediaDb media(media_path());
    // The run is made through the backend, without a dialog, so that the dialogs below meet a run
    // they did not start. Asking to stop at the second label leaves files 1 and 2 renamed and file
    // 3 untouched.
    StopSource stop;
    ProgressCallback progress([&](int, std::string_view text) {
        if (text.starts_with("Rinomina 2/"))
            stop.request_stop();
    });
    const auto stopped =
        org::apply_bulk_renames(index(),
                                run,
                                numbering,
                                {},
                                org::MediaRenameContext{*no_stream_links(), system_clock(), &media},
                                stop.token(),
                                progress);
    ASSERT_TRUE(stopped.ok() && stopped->canceled);
    ASSERT_EQ(name_of("3"), "f3.txt");

    struct Case
    {
        const char* folder;
        std::deque<bool> answers;
        bool asked;
        const char* third; // message 3's name afterwards
    };

    // Another folder asks nothing; a "no" keeps the run for later; a "yes" finishes it.
    for (const Case& c : {Case{"b000000002", {}, false, "f3.txt"},
                          Case{kFolder, {false}, true, "f3.txt"},
                          Case{kFolder, {true}, true, "003 - f3.txt"}}) {
        SCOPED_TRACE(std::string(c.folder) + (c.answers.empty() ? "" : c.answers.front() ? " yes" : " no"));
        m_prompter.boxes.clear();
        m_prompter.yes_no = c.answers;
        // This rule differs from the interrupted run's on purpose. Finishing that run must use its
        // stored numbering, giving "003 - f3.txt" and not an upper-case name.
        last_rule({{"operation", "case"}, {"case_mode", "upper"}});
        auto dialog =
            std::make_unique<BulkRenameDialog>(BulkRenameServices{setup(), m_pool, &m_prompter, c.folder},
                                               std::vector<QStringList>{item("9", "z.txt")},
                                               nullptr);
        // Attached before the event loop runs again, because the offer is answered and the old run
        // finished while the test waits for the dialog to be ready.
        QSignalSpy finished(dialog.get(), &BulkRenameDialog::bulkRenameFinished);
        ASSERT_TRUE(qv::test::wait_until([&] { return dialog->presets_ready(); }));
        ASSERT_TRUE(rendered(*dialog, 0));
        if (c.asked) {
            ASSERT_EQ(m_prompter.boxes.size(), 1u);
            EXPECT_EQ(m_prompter.boxes[0],
                      "Rinomina in massa | Una rinomina in massa di questa cartella si è interrotta: 2 di 5 "
                      "file già "
                      "rinominati.\nCompletarla ora con i nomi già decisi?");
        } else {
            EXPECT_TRUE(m_prompter.boxes.empty());
        }
        EXPECT_EQ(name_of("3"), c.third);
        // The signal is expected once when the old run is completed, and not at all when nothing
        // was asked or the answer was no.
        EXPECT_EQ(finished.count(), c.third == std::string("f3.txt") ? 0 : 1);
        // The dialog's own selection and rule are untouched and previewed as usual.
        EXPECT_EQ(rows(*dialog), (std::vector<std::string>{"x Z.txt | OK"}));
    }
    // Each file numbered once, by its place in the stopped run.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(name_of(std::to_string(i)), fmt::format("{:03d} - f{}.txt", i, i));
    EXPECT_EQ(name_of("9"), "z.txt");
    // A finished run must leave nothing behind that would be offered at the next opening.
    const auto left = org::unfinished_bulk_rename_of_folder(index(), media, FolderId{kFolder});
    ASSERT_TRUE(left.ok());
    EXPECT_FALSE(left->has_value());
}

TEST_F(FmBulkRenameDialog, TheRenameButtonFollowsTheSelection)
{
    file({"1", kRootId, "a.txt"});
    file({"2", kRootId, "b.txt"});
    auto page = loaded_page();
    auto* button = page->widgets().btn_media_rename;
    EXPECT_EQ(button->text(), "Rinomina");
    EXPECT_FALSE(button->isEnabled());
    // Called directly, past the disabled button, it answers with a message and opens no dialog
    // that would block the test.
    page->open_bulk_renamer();
    EXPECT_EQ(m_prompter.boxes.back(), "Rinomina in massa | Seleziona uno o più file nel File Manager.");

    QTableView* table = page->widgets().table_view;
    const auto names = shown_names(page->content_model());
    for (int row = 0; row < static_cast<int>(names.size()); ++row)
        if (names[static_cast<std::size_t>(row)] == "a.txt")
            table->selectRow(row);
    EXPECT_EQ(button->text(), "Rinomina (1 file selezionato)");
    EXPECT_EQ(button->toolTip(), "Rinomina in massa 1 file selezionato");
    table->selectAll(); // the folder row is never counted
    EXPECT_EQ(button->text(), "Rinomina (2 file selezionati)");
    EXPECT_TRUE(button->isEnabled());
    const auto items = page->selected_file_items_for_bulk_rename();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value(0), "file");
    table->clearSelection();
    EXPECT_EQ(button->text(), "Rinomina");
}

TEST_F(FmBulkRenameDialog, TheRenameButtonsLongerLabelNeverRunsUnderItsNeighbours)
{
    file({"1", kRootId, "a.txt"});
    // With icons the button has something to show once its label no longer fits.
    give_toolbar_icons();
    QWidget window;
    auto page = page_in(window);
    window.show();
    auto* toolbar = page->findChild<QFrame*>(QStringLiteral("qvToolbarCard"));
    ASSERT_NE(toolbar, nullptr);
    auto* button = page->widgets().btn_media_rename;
    QTableView* table = page->widgets().table_view;
    const QString label = QStringLiteral("Rinomina (1 file selezionato)");
    const auto names = shown_names(page->content_model());
    // A missing name gives the size of the list as its row, which the next check rejects.
    const int row = static_cast<int>(std::find(names.begin(), names.end(), "a.txt") - names.begin());
    ASSERT_LT(row, static_cast<int>(names.size()));

    struct Case
    {
        int width;
        bool labelled; // the long label shows, else the icon alone
    };

    // A wide window and the narrowest one; the selection changes while the toolbar keeps its size.
    for (const Case& c : {Case{1920, true}, Case{832, false}}) {
        SCOPED_TRACE(c.width);
        // Cleared before the resize, so the longer label appears while the toolbar already has its
        // final width. That is the change that could push it over a neighbour.
        table->clearSelection();
        window.resize(c.width, 800);
        ASSERT_TRUE(qv::test::wait_until([&] { return page->width() == c.width; })) << page->width();
        table->selectRow(row);
        // Lets the layout react to the new label before sizes are read.
        QApplication::processEvents();
        EXPECT_EQ(button->text().toStdString(), c.labelled ? label.toStdString() : std::string());
        // The tooltip stays in both cases, so the count can still be read when the icon stands
        // alone.
        EXPECT_EQ(button->toolTip().toStdString(), "Rinomina in massa 1 file selezionato");
        if (c.labelled) {
            EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(label));
        }
        // No control of the bar lies over another.
        QList<QWidget*> shown;
        // Direct children alone are compared, since a nested control lies over its parent by
        // design; a hidden one takes no room.
        for (QWidget* w : toolbar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (w->isVisible())
                shown.push_back(w);
        for (int i = 0; i < shown.size(); ++i)
            for (int j = i + 1; j < shown.size(); ++j)
                EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
                    << shown[i]->objectName().toStdString() << " over " << shown[j]->objectName().toStdString();
        // If the layout needed more than the bar's width, controls would be squeezed or cut even
        // without overlapping.
        EXPECT_LE(toolbar->layout()->minimumSize().width(), toolbar->width());
    }
}

} // namespace
} // namespace qv::pages::file_manager::test
