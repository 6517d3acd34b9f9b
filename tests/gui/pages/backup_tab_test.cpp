#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>

#include "backup/gdrive/drive_backup.h"
#include "backup/inventory.h"
#include "backup/local_archives.h"
#include "base/http/http_client.h"
#include "pages/settings/backup/backup_tab.h"
#include "pages/settings/backup/drive_workers.h"
#include "pages/settings/progress_ui.h"
#include "pages/settings/settings_tab.h"
#include "storage/settings/settings_store.h"
#include "support/fake_drive/fake_drive.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"
#include "ui/desktop_opener.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings {
namespace {

namespace fs = std::filesystem;

// Opens nothing: it keeps the URLs it was given and returns a preset answer, so a test can play a
// desktop that fails to open a folder.
class RecordingOpener final : public ui::DesktopOpener
{
public:
    bool open(const QUrl& url) override
    {
        urls.push_back(url);
        return answer;
    }

    std::vector<QUrl> urls;
    bool answer = true;
};

// One call of the restore hook. The tests replace the real restore by this record, so the data
// folder is not touched and the arguments can be compared.
struct Restored
{
    fs::path archive;
    fs::path root;
    std::string key;
};

// A missing folder gives an empty set, because the error_code overload yields an end iterator and
// does not throw. "No archive was written" can thus be checked even when the backup folder was
// never created. Subfolders are listed by name but not entered.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// age_seconds puts the modification time in the past, which gives files written in the same
// instant a definite age order.
void write_file(const fs::path& file, const std::string& text, int age_seconds = 0)
{
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement. The time has to be set after that,
    // as the write would otherwise renew it.
    std::ofstream(file) << text;
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

class BackupTabGui : public ::testing::Test
{
protected:
    void SetUp() override
    {
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        // Gives the backup at least one small file to pack.
        write_file(m_root / "translate/it.json", "{}");
    }

    // Reads m_browser and m_make_drive once, here, so changing them later has no effect on this
    // page. m_tab points into the returned page and is valid only while the test holds it, which
    // is why each test keeps the result in a local.
    std::unique_ptr<SettingsTab> make_page()
    {
        SettingsPageServices s;
        s.prompter = &m_prompter;
        s.root_dir = [root = m_root.path()] {
            return root;
        };
        s.first_profile_delay_ms = -1;
        BackupTabServices b;
        // The recording opener is the default; DriveSideGui puts its browser in m_browser.
        b.opener = m_browser != nullptr ? m_browser : &m_opener;
        b.make_drive = m_make_drive;
        b.restore = [this](const fs::path& archive, const fs::path& root, const std::string& key, bool) {
            m_restored.push_back({archive, root, key});
        };
        s.tabs.set_factory(SettingsSlot::backup, backup_tab_factory(std::move(b)));
        auto page = std::make_unique<SettingsTab>(nullptr, std::move(s));
        m_tab = dynamic_cast<BackupTab*>(page->tab_page(SettingsSlot::backup));
        EXPECT_NE(m_tab, nullptr);
        // The tab starts work of its own when built. Waiting here lets a test check the table and
        // the status label at once.
        EXPECT_TRUE(test::wait_until([&] { return !m_tab->busy(); }));
        return page;
    }

    // Matches the whole "title | text" of a box shown at any time in the test. Where the same box
    // could have appeared before, tests compare the number of boxes instead.
    bool saw_box(const std::string& text) const
    {
        return std::find(m_prompter.boxes.begin(), m_prompter.boxes.end(), text) != m_prompter.boxes.end();
    }

    void create_and_wait()
    {
        // Taken before the click, so that a box left from an earlier step does not end the wait.
        const auto before = m_prompter.boxes.size();
        m_tab->btn_create->click();
        // Three conditions, since they need not come true together: the result box is shown, the
        // writer has finished and the tab is no longer busy, so the table can be read afterwards.
        ASSERT_TRUE(test::wait_until(
            [&] { return m_prompter.boxes.size() > before && !m_tab->backup_running() && !m_tab->busy(); },
            60000));
        EXPECT_TRUE(m_tab->btn_create->isEnabled());
    }

    // Finds a row by the name in column 1, as positions change with sorting and refreshes. Gives
    // -1 when absent; with a local and a Drive copy of the same name it returns whichever comes
    // first.
    int row_of(const std::string& name) const
    {
        for (int r = 0; r < m_tab->table->rowCount(); ++r)
            if (m_tab->table->item(r, 1)->text().toStdString() == name)
                return r;
        return -1;
    }

    fs::path backups() const { return m_root / "backups"; }

    test::TempDataRoot m_root;
    test::FakePrompter m_prompter;
    RecordingOpener m_opener;
    std::vector<Restored> m_restored;
    BackupTab* m_tab = nullptr;
    ui::DesktopOpener* m_browser = nullptr;
    // Empty unless a test wants its own way of making the Drive manager; the last test uses it to
    // make the creation fail.
    std::function<std::shared_ptr<backup::gdrive::DriveBackupManager>()> m_make_drive;
};

TEST_F(BackupTabGui, CreateMakesAnArchiveThatTheListShows)
{
    auto page = make_page();
    EXPECT_EQ(m_tab->lbl_status->text(), QStringLiteral("Google Drive: non connesso"));
    EXPECT_EQ(m_tab->table->rowCount(), 0);
    create_and_wait();
    EXPECT_TRUE(saw_box("Backup | Backup creato con successo.")) << m_prompter.boxes.back();
    const auto names = names_in(backups());
    ASSERT_EQ(names.size(), 1U);
    // The name depends on the moment of the backup, so its form is checked and not its text.
    EXPECT_TRUE(backup::is_own_archive_name(*names.begin()));
    ASSERT_EQ(m_tab->table->rowCount(), 1);
    EXPECT_EQ(m_tab->table->item(0, 1)->text().toStdString(), *names.begin());
    EXPECT_EQ(m_tab->table->item(0, 2)->text(), QStringLiteral("Locale"));
    EXPECT_EQ(m_tab->lbl_count->text(), QStringLiteral("1 (Locali: 1)"));
    // The filter hides what does not match.
    m_tab->edit_filter->setText(QStringLiteral("nothing-like-it"));
    // Filtered rows leave the table and are not just hidden, so both rowCount() and the counter
    // drop to 0 while the archive stays on disk.
    EXPECT_EQ(m_tab->table->rowCount(), 0);
    EXPECT_EQ(m_tab->lbl_count->text(), QStringLiteral("0 (Locali: 0)"));
}

// An empty selection is not an error: the backup falls back to the default categories, and the
// checkboxes are updated to show what was really saved.
TEST_F(BackupTabGui, NothingCheckedBacksUpTheDefaultsAndChecksThem)
{
    auto page = make_page();
    for (auto& [id, check] : m_tab->category_checks)
        check->setChecked(false);
    EXPECT_EQ(m_tab->lbl_category_summary->text(),
              QStringLiteral("Nessuna categoria selezionata: usero' il preset essenziale."));
    create_and_wait();
    std::vector<std::string> checked;
    for (auto& [id, check] : m_tab->category_checks)
        if (check->isChecked())
            checked.push_back(id);
    // Compares two lists in order, so category_checks must also run through the categories in the
    // order of the defaults.
    EXPECT_EQ(checked, backup::DEFAULT_CATEGORY_IDS());
    const auto rows = backup::local_backup_rows(backups());
    ASSERT_EQ(rows.size(), 1U) << m_prompter.boxes.back();
    // The id of a local row is the path of its archive, so it can be opened directly. This checks
    // the file itself and not just the checkboxes.
    EXPECT_EQ(backup::read_archive_summary(rows[0].id).categories, backup::DEFAULT_CATEGORY_IDS());
}

TEST_F(BackupTabGui, TheSummaryWarnsThatAPlainArchiveLeavesSecretsOut)
{
    auto page = make_page();
    m_tab->btn_all->click();
    m_tab->chk_encrypt->setChecked(false);
    EXPECT_TRUE(m_tab->lbl_category_summary->text().endsWith(QStringLiteral(
        " - contiene credenziali/sessioni - include dati pesanti - senza cifratura credenziali e "
        "sessioni saranno escluse")))
        << m_tab->lbl_category_summary->text().toStdString();
    // Encryption alone removes the last warning; the category selection is unchanged between the
    // two checks.
    m_tab->chk_encrypt->setChecked(true);
    EXPECT_FALSE(m_tab->lbl_category_summary->text().contains(QStringLiteral("senza cifratura")));
    m_tab->btn_essential->click();
    EXPECT_EQ(m_tab->selected_categories(), backup::DEFAULT_CATEGORY_IDS());
}

// The settings of the fresh root hold no key. The refusal comes within the click, before any work
// starts, so nothing is waited for.
TEST_F(BackupTabGui, EncryptionWithoutAKeyShowsTheBoxAndWritesNothing)
{
    auto page = make_page();
    m_tab->chk_encrypt->setChecked(true);
    m_tab->btn_create->click();
    EXPECT_TRUE(saw_box("Backup | Cifratura abilitata ma ENCRYPTION_KEY_ENC è vuota."));
    EXPECT_FALSE(m_tab->backup_running());
    EXPECT_TRUE(m_tab->btn_create->isEnabled());
    EXPECT_TRUE(names_in(backups()).empty());
}

TEST_F(BackupTabGui, CancelDuringABackupLeavesNoArchive)
{
    // A large (sparse) file keeps the writer busy well past the cancel.
    write_file(m_root / "translate/big.json", "");
    // Extends the empty file to 536870912 bytes without writing them, so the test is quick to set
    // up while the archiver still has to read them all.
    fs::resize_file(m_root / "translate/big.json", 512LL * 1024 * 1024);
    auto page = make_page();
    m_tab->btn_create->click();
    // Already true when click() returns, and the button is disabled by then, so a second click
    // cannot start another backup.
    ASSERT_TRUE(m_tab->backup_running());
    EXPECT_FALSE(m_tab->btn_create->isEnabled());
    // The progress dialog belongs to the page and not to the tab. Its cancel() is what the
    // person's Cancel button triggers.
    QProgressDialog* dialog = page->progress_ui().dlg();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Backup"));
    dialog->cancel();
    ASSERT_TRUE(test::wait_until([&] { return !m_tab->backup_running() && !m_tab->busy(); }, 60000));
    EXPECT_TRUE(m_tab->btn_create->isEnabled());
    // A cancel is reported through the same error box as a failure.
    EXPECT_TRUE(m_prompter.boxes.back().starts_with("Backup | Errore:\n")) << m_prompter.boxes.back();
    // The streamed text is evaluated only when the check fails, and then the set has a first
    // element to read.
    EXPECT_TRUE(names_in(backups()).empty()) << *names_in(backups()).begin();
}

// Starts with three archives of ours and one foreign zip. The new backup makes four of ours;
// retention 2 keeps it and the 20250103 one. With photos.zip that leaves 3 files. The foreign zip
// is the oldest of all, so it survives because of its name and not its age.
TEST_F(BackupTabGui, RetentionTwoKeepsTwoOfOursAndThePersonsZip)
{
    write_file(backups() / "quiverly-backup-20250101-030000.zip", "old", 300);
    write_file(backups() / "quiverly-backup-20250102-030000.zip.enc", "old", 200);
    write_file(backups() / "quiverly-backup-20250103-030000-2.zip", "old", 100);
    write_file(backups() / "photos.zip", "mine", 1000);
    auto page = make_page();
    EXPECT_EQ(m_tab->table->rowCount(), 4);
    m_tab->spin_retention->setValue(2);
    create_and_wait();
    const auto names = names_in(backups());
    EXPECT_EQ(names.size(), 3U);
    EXPECT_TRUE(names.count("photos.zip"));
    // The "-2" suffix still counts as one of our names, and this is the newest of the three old
    // ones.
    EXPECT_TRUE(names.count("quiverly-backup-20250103-030000-2.zip"));
    EXPECT_EQ(m_tab->table->rowCount(), 3);
}

// The sizes are chosen so that text order and byte order disagree: as text "10.2 MB" comes before
// "9.5 MB". 10695475 / 1048576 is about 10.2 and 9961472 / 1048576 is exactly 9.5.
TEST_F(BackupTabGui, SortingBySizeOrdersByBytes)
{
    write_file(backups() / "quiverly-backup-20250101-030000.zip", "");
    write_file(backups() / "quiverly-backup-20250102-030000.zip", "");
    fs::resize_file(backups() / "quiverly-backup-20250101-030000.zip", 10695475); // 10.2 MB
    fs::resize_file(backups() / "quiverly-backup-20250102-030000.zip", 9961472);  // 9.5 MB
    auto page = make_page();
    m_tab->table->sortItems(3, Qt::AscendingOrder);
    EXPECT_EQ(m_tab->table->item(0, 3)->text(), QStringLiteral("9.5 MB"));
    EXPECT_EQ(m_tab->table->item(1, 3)->text(), QStringLiteral("10.2 MB"));
}

TEST_F(BackupTabGui, ADoubleClickAsksFirstAndOnlyYesRestores)
{
    auto page = make_page();
    create_and_wait();
    ASSERT_EQ(m_tab->table->rowCount(), 1);
    const fs::path archive = backup::local_backup_rows(backups()).at(0).id;
    m_tab->table->setCurrentCell(0, 1);

    // The answer given to the question, and how many restores must have been recorded in total
    // after it.
    struct Case
    {
        bool yes;
        std::size_t restores;
    };

    // No comes first, so its expected count of 0 cannot be met by a leftover; the Yes round then
    // brings the total to 1.
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        m_prompter.yes_no.push_back(c.yes);
        const auto before = m_prompter.boxes.size();
        // Emits the table's signal directly, which avoids depending on where the row is painted.
        Q_EMIT m_tab->table->cellDoubleClicked(0, 1);
        // The question appears some time after the double click, so the box count and the idle
        // state are awaited before the text is read.
        ASSERT_TRUE(test::wait_until([&] { return m_prompter.boxes.size() > before && !m_tab->busy(); }));
        const std::string& question = m_prompter.boxes.back();
        EXPECT_TRUE(question.starts_with("Ripristino | Ripristinare questo backup?\n\n" +
                                         archive.filename().string()))
            << question;
        EXPECT_NE(question.find("Origine: Locale"), std::string::npos);
        EXPECT_NE(question.find("Cifrato: no"), std::string::npos);
        EXPECT_NE(question.find("Elementi: "), std::string::npos);
        EXPECT_EQ(m_restored.size(), c.restores);
        // Holds in both rounds: restoring does not consume the archive.
        EXPECT_TRUE(fs::exists(archive));
    }
    EXPECT_EQ(m_restored.at(0).archive, archive);
    EXPECT_EQ(m_restored.at(0).root, m_root.path());
}

TEST_F(BackupTabGui, FromFileRestoresTheChosenFileAndAMissingOneIsRefused)
{
    auto page = make_page();
    create_and_wait();
    const fs::path archive = backup::local_backup_rows(backups()).at(0).id;
    const fs::path elsewhere = m_root / "elsewhere/copy.zip";
    fs::create_directories(elsewhere.parent_path());
    // A copy outside the backup folder shows that the chosen path itself is restored and that the
    // origin reads "File" and not "Locale".
    fs::copy_file(archive, elsewhere);
    m_prompter.files.push_back(QString::fromStdString(elsewhere.string()));
    m_prompter.yes_no.push_back(true);
    m_tab->btn_from_file->click();
    ASSERT_TRUE(test::wait_until([&] { return m_restored.size() == 1 && !m_tab->busy(); }));
    EXPECT_EQ(m_restored[0].archive, elsewhere);
    EXPECT_NE(m_prompter.boxes.back().find("Origine: File"), std::string::npos);

    // No yes/no answer is queued this time: the missing file has to be refused before the
    // question.
    m_prompter.files.push_back(QString::fromStdString((m_root / "gone.zip").string()));
    m_tab->btn_from_file->click();
    ASSERT_TRUE(
        test::wait_until([&] { return saw_box("Ripristino | Seleziona un file di backup valido."); }));
    EXPECT_EQ(m_restored.size(), 1U);
    EXPECT_TRUE(m_tab->btn_from_file->isEnabled());
}

TEST_F(BackupTabGui, DeleteAsksAndRemovesOnlyTheSelectedLocalFile)
{
    write_file(backups() / "quiverly-backup-20250101-030000.zip", "a", 100);
    write_file(backups() / "photos.zip", "b", 50);
    auto page = make_page();
    // No row is current in a new page, so this click leads to the hint and not to a question.
    m_tab->btn_delete->click();
    EXPECT_TRUE(saw_box("Elimina | Seleziona un backup dalla lista."));
    // The foreign zip that retention spares can still be deleted by hand. The other archive is
    // there to show that one file goes and no more.
    m_tab->table->setCurrentCell(row_of("photos.zip"), 1);
    // The No round proves that the question alone removes nothing; the Yes round repeats the same
    // click on the same selection.
    m_prompter.yes_no.push_back(false);
    m_tab->btn_delete->click();
    EXPECT_TRUE(saw_box("Conferma | Eliminare il file:\nphotos.zip?"));
    EXPECT_TRUE(fs::exists(backups() / "photos.zip"));
    m_prompter.yes_no.push_back(true);
    m_tab->btn_delete->click();
    ASSERT_TRUE(test::wait_until([&] { return saw_box("Elimina | Backup eliminato.") && !m_tab->busy(); }));
    EXPECT_EQ(names_in(backups()), (std::set<std::string>{"quiverly-backup-20250101-030000.zip"}));
    EXPECT_EQ(m_tab->table->rowCount(), 1);
}

TEST_F(BackupTabGui, TheFolderButtonHandsTheFolderToTheOpener)
{
    auto page = make_page();
    m_tab->btn_folder->click();
    ASSERT_EQ(m_opener.urls.size(), 1U);
    // The folder is passed as a file URL, so it is turned back into a path before the comparison.
    EXPECT_EQ(fs::path(m_opener.urls[0].toLocalFile().toStdString()), backups());
    // When the opener reports failure, the box shows the path so that the person can go there by
    // hand.
    m_opener.answer = false;
    m_tab->btn_folder->click();
    EXPECT_TRUE(saw_box("Cartella | Impossibile aprire la cartella automaticamente:\n" + backups().string()));
}

TEST_F(BackupTabGui, SavingStoresTheSettingsAndStartsTheScheduler)
{
    auto page = make_page();
    EXPECT_FALSE(m_tab->scheduler_active());
    m_tab->chk_auto->setChecked(true);
    m_tab->spin_retention->setValue(4);
    m_tab->time_edit->setTime(QTime(4, 30));
    const auto before = m_prompter.boxes.size();
    m_tab->btn_save->click();
    ASSERT_TRUE(test::wait_until([&] { return m_prompter.boxes.size() > before && !m_tab->busy(); }));
    EXPECT_TRUE(saw_box("OK | Impostazioni salvate."));
    const nlohmann::json stored = storage::settings::get_config();
    // The fallbacks 0, empty and false differ from the expected values, so a key that was not
    // stored fails the check.
    EXPECT_EQ(stored.value("BACKUP_RETENTION", 0), 4);
    EXPECT_EQ(stored.value("BACKUP_TIME", std::string()), "04:30");
    EXPECT_EQ(stored.value("BACKUP_ENABLED", false), true);
    // Not touched by the test: saving also writes the folder name the tab fills in by itself.
    EXPECT_EQ(stored.value("DRIVE_BACKUP_FOLDER_NAME", std::string()), "Quiverly_backup");
    // It was inactive on the new page; saving with the automatic backup ticked starts it without
    // rebuilding the page.
    EXPECT_TRUE(m_tab->scheduler_active());
}

TEST_F(BackupTabGui, TheTabWithLocalArchivesOnARealDisplay)
{
    write_file(backups() / "quiverly-backup-20260101-030000.zip", "a", 300);
    write_file(backups() / "quiverly-backup-20260102-030000.zip.enc", "b", 200);
    write_file(backups() / "photos.zip", "c", 100);
    auto page = make_page();
    ASSERT_EQ(m_tab->table->rowCount(), 3);
    page->select_subtab(static_cast<int>(SettingsSlot::backup));
    // The theme is set on the application object, which all tests of the process share. It is
    // therefore applied only when a picture is wanted, and set again with false afterwards.
    const bool shot = !qEnvironmentVariableIsEmpty("QV_SHOT_DIR");
    if (shot) {
        ui::apply_quiverly_theme(qApp, 1.0, true);
        page->apply_modern_style();
    }
    test::save_page_shot(*page, QStringLiteral("backup_tab_local.png"), QSize(1100, 900));
    if (shot)
        ui::apply_quiverly_theme(qApp, 1.0, false);
}

} // namespace
} // namespace qv::pages::settings

namespace qv::pages::settings {
namespace {

/// A browser: takes the consent URL and follows it (the fake consents at once) off the GUI thread.
class BrowserOpener final : public ui::DesktopOpener
{
public:
    // Destroying a std::thread that is still joinable ends the process, so the visit is waited for
    // first.
    ~BrowserOpener() override { join(); }

    bool open(const QUrl& url) override
    {
        urls.push_back(url);
        // The URL is recorded even when the opener plays a failing desktop, so a test can compare
        // it with the one shown in the box.
        if (!answer)
            return false;
        visit(url.toString().toStdString());
        return true;
    }

    void visit(const std::string& url)
    {
        // Assigning to a std::thread that is still joinable would end the process, so an earlier
        // visit is finished first.
        join();
        // The URL is captured by value because the thread outlives this call. The response is
        // dropped: what counts is that the request is made and its redirects are followed.
        m_visit = std::thread([url] { (void)http::HttpClient().get(url); });
    }

    void join()
    {
        // A thread that never started or was already joined is not joinable, so join() can be
        // called any number of times.
        if (m_visit.joinable())
            m_visit.join();
    }

    std::vector<QUrl> urls;
    bool answer = true;

private:
    std::thread m_visit;
};

// Runs the same tab against a local fake of Drive. The base URL in the environment and the
// endpoints in the client files both point to it, so authorisation and transfers stay on this
// machine.
class DriveSideGui : public BackupTabGui
{
protected:
    void SetUp() override
    {
        // The base goes first, as it gives the test its own settings store. The browser must be in
        // place before make_page() reads it.
        BackupTabGui::SetUp();
        m_browser = &m_web;
        fs::create_directories(m_files / "elsewhere");
        // Two client files that differ in their top-level key: "installed" marks a desktop client
        // and "web" a web one. They lie outside the application's root, so a credentials.json in
        // the root can only be a copy made by the tab.
        std::ofstream(m_files / "elsewhere/desktop.json")
            << R"({"installed": {"client_id": "c.apps", "client_secret": "s3cr3t-value", "auth_uri": ")"
            << m_drive.base_url() << R"(/o/oauth2/auth", "token_uri": ")" << m_drive.base_url()
            << R"(/token"}})";
        std::ofstream(m_files / "elsewhere/web.json")
            << R"({"web": {"client_id": "w.apps", "client_secret": "s", "auth_uri": ")" << m_drive.base_url()
            << R"(/o/oauth2/auth", "token_uri": ")" << m_drive.base_url() << R"(/token"}})";
    }

    // The page is already gone here, as it is a local of the test. The browser's last request is
    // finished while the fake server still exists.
    void TearDown() override { m_web.join(); }

    QString path_of(const char* name) const
    {
        return QString::fromStdString((m_files / "elsewhere" / name).string());
    }

    // Drive work has its own flag, so both must be down before a test touches the tab again.
    bool idle() const { return !m_tab->busy() && !m_tab->drive_busy(); }

    // Waits for the exact box and for an idle tab. On a timeout it prints the last box, which
    // usually carries the error; the check for an empty list protects back().
    void wait_box(const std::string& box, int ms = 60000)
    {
        ASSERT_TRUE(test::wait_until([&] { return saw_box(box) && idle(); }, ms))
            << (m_prompter.boxes.empty() ? std::string("no box") : m_prompter.boxes.back());
    }

    // Goes through the whole sign-in: the file chooser gets the desktop client, the tab opens the
    // consent URL and the browser thread follows it. The last box appears once the tab has its
    // authorisation.
    void connect_drive()
    {
        m_prompter.files.push_back(path_of("desktop.json"));
        m_tab->btn_drive->click();
        wait_box("Drive | Connesso a Google Drive ✔");
    }

    // Run after successes and failures alike, because a path that forgets to re-enable a button
    // would lock the person out of it.
    void expect_buttons_enabled() const
    {
        for (QPushButton* button :
             {m_tab->btn_create, m_tab->btn_restore, m_tab->btn_upload, m_tab->btn_drive})
            EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
    }

    // The order of these members matters: the fake server stores its data under m_files, and the
    // environment variable needs the server's address. m_web comes last and so is destroyed first,
    // while the server is still up.
    test::TempDataRoot m_files;
    test::FakeDrive m_drive{m_files / "drive"};
    test::ScopedEnv m_base{"QUIVERLY_DRIVE_API_BASE_URL", m_drive.base_url().c_str()};
    BrowserOpener m_web;
};

TEST_F(DriveSideGui, AWebClientIsRefusedAndADesktopOneIsCopiedOwnerOnlyAndConnects)
{
    auto page = make_page();
    EXPECT_EQ(m_tab->lbl_status->text(), QStringLiteral("Google Drive: non connesso"));
    m_prompter.files.push_back(path_of("web.json"));
    m_tab->btn_drive->click();
    // The text of the refusal is not fixed, so the wait is for an idle tab with its button enabled
    // again.
    ASSERT_TRUE(test::wait_until([&] { return idle() && m_tab->btn_drive->isEnabled(); }));
    ASSERT_GE(m_prompter.boxes.size(), 2U);
    // The box before the last explains why a file is asked for; the last one refuses the web
    // client.
    EXPECT_TRUE(m_prompter.boxes[m_prompter.boxes.size() - 2].starts_with(
        "Drive | Le credenziali Google Drive incluse nel pacchetto non sono utilizzabili.\n\n\nSeleziona"));
    EXPECT_TRUE(m_prompter.boxes.back().starts_with("Drive | credentials.json non valido:\n"))
        << m_prompter.boxes.back();
    EXPECT_FALSE(fs::exists(m_root / "credentials.json"));

    connect_drive();
    EXPECT_EQ(m_tab->lbl_status->text(), QStringLiteral("Google Drive: connesso ✔"));
    ASSERT_EQ(m_web.urls.size(), 1U);
    EXPECT_TRUE(m_web.urls[0].toString().startsWith(QString::fromStdString(m_drive.base_url())));
    const fs::path copied = m_root / "credentials.json";
    ASSERT_TRUE(fs::is_regular_file(copied));
    // Masking with perms::all leaves the nine permission bits and drops special ones. The result
    // must be exactly 0600, as the copy holds the client secret.
    EXPECT_EQ(fs::status(copied).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(storage::settings::get_config().value("DRIVE_CLIENT_SECRET_PATH", std::string()),
              copied.string());
    EXPECT_TRUE(fs::exists(m_root / "drive_token.json"));
    // The client secret must not show up in any message, the refusals included.
    for (const std::string& box : m_prompter.boxes)
        EXPECT_EQ(box.find("s3cr3t-value"), std::string::npos) << box;
    expect_buttons_enabled();

    // The next page reconnects by itself from the saved token, without a browser.
    page.reset();
    // m_tab points to a destroyed tab from the reset until this call sets it again.
    auto again = make_page();
    ASSERT_TRUE(test::wait_until([&] { return idle() && m_tab->drive_authorized(); }));
    EXPECT_EQ(m_tab->lbl_status->text(), QStringLiteral("Google Drive: connesso ✔"));
    // Still the one URL of the first connection, so the browser was not used again.
    EXPECT_EQ(m_web.urls.size(), 1U);
}

TEST_F(DriveSideGui, WithNoOpenerWorkingTheBoxShowsTheUrl)
{
    m_web.answer = false;
    auto page = make_page();
    m_prompter.files.push_back(path_of("desktop.json"));
    m_tab->btn_drive->click();
    const std::string intro =
        "Google Drive | Non sono riuscito ad aprire il browser automaticamente.\n\nCopia e "
        "apri questo link nel browser per completare la connessione:\n\n";
    // The idle state is left out of this wait on purpose: the tab is still waiting for the consent
    // at this point.
    ASSERT_TRUE(test::wait_until(
        [&] { return !m_prompter.boxes.empty() && m_prompter.boxes.back().starts_with(intro); }));
    // The link is the last thing in the box, so all that follows the introduction is the URL.
    const std::string url = m_prompter.boxes.back().substr(intro.size());
    EXPECT_EQ(QUrl(QString::fromStdString(url)), m_web.urls.at(0));
    m_web.visit(url); // the person pastes it in a browser
    wait_box("Drive | Connesso a Google Drive ✔");
}

TEST_F(DriveSideGui, UploadListsDriveRowsBesideLocalOnesAndRefusesDriveRows)
{
    auto page = make_page();
    connect_drive();
    create_and_wait();
    const std::string local = backup::local_backup_rows(backups()).at(0).name;
    m_tab->table->setCurrentCell(row_of(local), 1);
    m_prompter.yes_no.push_back(true);
    m_tab->btn_upload->click();
    wait_box("Drive | Upload completato ✔");
    // The upload box may come before the Drive list has been read again, so the new row is awaited
    // separately.
    ASSERT_TRUE(test::wait_until([&] { return m_tab->drive_rows().size() == 1 && idle(); }));
    // The same archive now fills two rows with equal names, one "Locale" and one "Drive". Below,
    // the Drive row is therefore searched by its origin in column 2.
    ASSERT_EQ(m_tab->table->rowCount(), 2);
    EXPECT_EQ(m_tab->lbl_count->text(), QStringLiteral("2 (Locali: 1 | Drive: 1)"));
    EXPECT_NE(test::fake_drive_files(m_files / "drive").find(local), std::string::npos);
    EXPECT_GT(m_tab->drive_rows()[0].ts, 0);
    expect_buttons_enabled();

    // A local row whose file went away is refused before the question.
    write_file(backups() / "quiverly-backup-20260101-030000.zip", "x", 900);
    m_tab->refresh_backup_list_unified();
    // Two local rows and one Drive row. The list has to show the new file before it is removed, as
    // the test needs a row without its file.
    ASSERT_TRUE(test::wait_until([&] { return m_tab->table->rowCount() == 3 && idle(); }));
    m_tab->table->setCurrentCell(row_of("quiverly-backup-20260101-030000.zip"), 1);
    fs::remove(backups() / "quiverly-backup-20260101-030000.zip");
    const auto asked = m_prompter.boxes.size();
    m_tab->btn_upload->click();
    wait_box("Invia al cloud | File locale non trovato.");
    // Exactly one more box: the refusal came without a question before it.
    EXPECT_EQ(m_prompter.boxes.size(), asked + 1);
    m_tab->refresh_backup_list_unified();
    ASSERT_TRUE(test::wait_until([&] { return m_tab->table->rowCount() == 2 && idle(); }));

    int drive_row = -1;
    for (int r = 0; r < m_tab->table->rowCount(); ++r)
        if (m_tab->table->item(r, 2)->text() == QStringLiteral("Drive"))
            drive_row = r;
    ASSERT_GE(drive_row, 0);
    m_tab->table->setCurrentCell(drive_row, 1);
    m_tab->btn_upload->click();
    EXPECT_TRUE(saw_box("Invia al cloud | Questo backup è già nel cloud."));
    const auto before = m_prompter.boxes.size();
    m_tab->btn_delete->click();
    // Some box must answer the attempt to delete a Drive row. Its text is left open; what matters
    // next is that the local archive of the same name stays.
    ASSERT_GT(m_prompter.boxes.size(), before);
    EXPECT_TRUE(fs::exists(backups() / local));

    // A Drive row restores through a download into the downloads folder, after the question.
    m_prompter.yes_no.push_back(true);
    Q_EMIT m_tab->table->cellDoubleClicked(drive_row, 1);
    ASSERT_TRUE(test::wait_until([&] { return m_restored.size() == 1 && idle(); }, 60000));
    EXPECT_TRUE(saw_box("Drive | Download completato. Avvio ripristino…"));
    EXPECT_EQ(m_restored[0].archive, backups() / "_drive_downloads" / local);
    // The question is the last box, so it comes after the one announcing the finished download.
    EXPECT_NE(m_prompter.boxes.back().find("Origine: Drive"), std::string::npos);
    expect_buttons_enabled();
}

TEST_F(DriveSideGui, WithoutAuthorisationUploadAndRestoreAskToConnectFirst)
{
    auto page = make_page();
    create_and_wait();
    m_tab->table->setCurrentCell(0, 1);
    m_tab->btn_upload->click();
    EXPECT_TRUE(saw_box("Invia al cloud | Prima connetti Google Drive."));
    // Called directly with a made-up row, since no Drive row is listed while the tab is not
    // connected.
    m_tab->restore_drive_row(backup::BackupRow{"drive", "x.zip", "id1", 1, 0, "", false});
    EXPECT_TRUE(saw_box("Drive | Prima connetti Google Drive."));
    // click() does nothing on a disabled button, so it is enabled by hand to reach the check
    // behind it.
    m_tab->btn_upload->setEnabled(true);
    m_tab->table->clearSelection();
    m_tab->table->setCurrentCell(-1, -1);
    m_tab->btn_upload->click();
    // Drive is still not connected, yet the missing selection is what gets reported: that check
    // comes first.
    EXPECT_TRUE(saw_box("Invia al cloud | Seleziona un backup locale dalla lista."));
}

TEST_F(DriveSideGui, ABackupWithTheDriveBoxUploadsAndShowsOnlyTheUploadBox)
{
    auto page = make_page();
    connect_drive();
    m_tab->chk_drive->setChecked(true);
    const auto before = m_prompter.boxes.size();
    m_tab->btn_create->click();
    wait_box("Drive | Upload completato ✔");
    EXPECT_FALSE(saw_box("Backup | Backup creato con successo."));
    // One box for the whole run. The success box of the local backup is left out because the
    // upload reports the end of both steps.
    EXPECT_EQ(m_prompter.boxes.size(), before + 1);
    const std::string local = backup::local_backup_rows(backups()).at(0).name;
    EXPECT_NE(test::fake_drive_files(m_files / "drive").find(local), std::string::npos);
    expect_buttons_enabled();
}

// The name comes from Drive and becomes a local file name, so it must not lead out of the
// downloads folder. Both slash kinds separate: "..\..\evil.zip" gives "evil.zip". When the last
// component is empty or "..", as in "trailing/" and "dir/..", the fixed name backup.zip is used.
TEST(DriveDownloadName, OnlyTheFinalComponentIsKept)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"quiverly-backup-20260101-030000.zip", "quiverly-backup-20260101-030000.zip"},
        {"old/nested/b.zip.enc", "b.zip.enc"},
        {"..\\..\\evil.zip", "evil.zip"},
        {"dir/..", "backup.zip"},
        {"", "backup.zip"},
        {"trailing/", "backup.zip"}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(drive_download_name(name), expected) << name;
}

TEST_F(DriveSideGui, AnEncryptedBackupWithTheDriveBoxUploadsTheEnc)
{
    // The key is saved before the page is built. With it the encrypted backup goes through, where
    // the test without a key ends in a refusal.
    nlohmann::json config = storage::settings::get_config();
    config["ENCRYPTION_KEY_ENC"] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="; // 32 bytes, urlsafe base64
    ASSERT_TRUE(storage::settings::save_config(config).ok());
    auto page = make_page();
    connect_drive();
    m_tab->chk_drive->setChecked(true);
    m_tab->chk_encrypt->setChecked(true);
    const auto before = m_prompter.boxes.size();
    m_tab->btn_create->click();
    wait_box("Drive | Upload completato ✔");
    EXPECT_EQ(m_prompter.boxes.size(), before + 1) << m_prompter.boxes.back();
    const auto rows = backup::local_backup_rows(backups());
    ASSERT_EQ(rows.size(), 1U);
    // The local list holds a single archive, the encrypted one, so no plain version is left beside
    // it.
    EXPECT_TRUE(rows[0].name.ends_with(".enc")) << rows[0].name;
    const std::string files = test::fake_drive_files(m_files / "drive");
    EXPECT_NE(files.find(rows[0].name), std::string::npos) << files;
    ASSERT_TRUE(test::wait_until([&] { return m_tab->drive_rows().size() == 1 && idle(); }));
    // The row read back from Drive must be known as encrypted too.
    EXPECT_TRUE(m_tab->drive_rows()[0].enc);
    expect_buttons_enabled();
}

TEST_F(DriveSideGui, AFailedUploadSaysSoAndLeavesTheButtonsEnabled)
{
    auto page = make_page();
    connect_drive();
    create_and_wait();
    // Limit 1 and usage 1 leave no room, so the server refuses the upload while the connection
    // itself stays good.
    test::fake_drive_set(m_files / "drive", "quota_limit", 1);
    test::fake_drive_set(m_files / "drive", "quota_usage", 1);
    m_tab->table->setCurrentCell(0, 1);
    m_prompter.yes_no.push_back(true);
    m_tab->btn_upload->click();
    ASSERT_TRUE(test::wait_until(
        [&] { return idle() && m_prompter.boxes.back().starts_with("Drive | Upload fallito:\n"); }, 60000))
        << m_prompter.boxes.back();
    expect_buttons_enabled();
    // Combines an id the server does not know with a name holding folder parts. The download
    // fails, and no x.zip, the last component of that name, may remain in the downloads folder.
    m_tab->restore_drive_row(backup::BackupRow{"drive", "gone/../x.zip", "no-such-id", 1, 0, "", false});
    ASSERT_TRUE(test::wait_until(
        [&] { return idle() && m_prompter.boxes.back().starts_with("Drive | Download fallito:\n"); }, 60000))
        << m_prompter.boxes.back();
    EXPECT_FALSE(fs::exists(backups() / "_drive_downloads" / "x.zip"));
    // A failed download must end there, without reaching the restore hook.
    EXPECT_TRUE(m_restored.empty());
    expect_buttons_enabled();
}

TEST_F(DriveSideGui, TheTabWithLocalAndDriveRowsOnARealDisplay)
{
    write_file(backups() / "quiverly-backup-20260101-030000.zip", "a", 300);
    write_file(backups() / "photos.zip", "c", 100);
    auto page = make_page();
    connect_drive();
    m_tab->table->setCurrentCell(row_of("quiverly-backup-20260101-030000.zip"), 1);
    m_prompter.yes_no.push_back(true);
    m_tab->btn_upload->click();
    wait_box("Drive | Upload completato ✔");
    // Two local files and the uploaded copy make 3 rows.
    ASSERT_TRUE(test::wait_until([&] { return m_tab->table->rowCount() == 3 && idle(); }));
    EXPECT_EQ(m_tab->lbl_status->text(), QStringLiteral("Google Drive: connesso ✔"));
    page->select_subtab(static_cast<int>(SettingsSlot::backup));
    const bool shot = !qEnvironmentVariableIsEmpty("QV_SHOT_DIR");
    if (shot) {
        ui::apply_quiverly_theme(qApp, 1.0, true);
        page->apply_modern_style();
    }
    test::save_page_shot(*page, QStringLiteral("backup_tab.png"), QSize(1100, 900));
    if (shot)
        ui::apply_quiverly_theme(qApp, 1.0, false);
}

TEST_F(DriveSideGui, WithoutTheDriveClientThePageWorksAndSaysWhy)
{
    // The factory throws while the page is being built, so it has to be set before make_page().
    // The tab must catch this and stay usable.
    m_make_drive = []() -> std::shared_ptr<backup::gdrive::DriveBackupManager> {
        throw backup::gdrive::DriveApiError("Google Drive non disponibile: libreria mancante");
    };
    auto page = make_page();
    EXPECT_EQ(m_tab->lbl_status->text(), QStringLiteral("Google Drive: non disponibile"));
    m_tab->btn_drive->click();
    // The box joins a fixed first line and the text of the exception, so the same words appear
    // twice.
    EXPECT_TRUE(
        saw_box("Drive | Google Drive non disponibile:\nGoogle Drive non disponibile: libreria mancante"));
    // Local backups do not depend on the Drive manager and must still work without it.
    create_and_wait();
    EXPECT_TRUE(saw_box("Backup | Backup creato con successo."));
    expect_buttons_enabled();
}

} // namespace
} // namespace qv::pages::settings
