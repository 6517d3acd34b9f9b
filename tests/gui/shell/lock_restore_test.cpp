/*
 * Checks the restore offered on first run, from the pure rules up to the dialog. FakeBackups
 * stands in for the backup port and hands out a FakeDrive, which writes each of its calls into a
 * list owned by the port and guarded by the port's mutex. The rule tests call free functions with
 * tables of input and expected result; the worker test runs DriveRestoreWorker alone and compares
 * its signals. The dialog tests click the buttons, wait where the Drive work runs in the
 * background, and read the outcome from the prompter's boxes and the recorded restores.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QProgressDialog>
#include <QPushButton>

#include "shell/lock/first_run_restore.h"
#include "shell/ports.h"
#include "shell_fixture.h"
#include "support/test_data.h"

namespace qv::shell::test {
namespace {

namespace fs = std::filesystem;

// Holds its own copy of the items but only references to the call list and mutex, so the
// FakeBackups that made it must outlive it. That sharing lets a test read the calls without ever
// seeing the manager.
class FakeDrive final : public DriveBackupManager
{
public:
    FakeDrive(std::vector<DriveBackupItem> items,
              bool progress,
              std::vector<std::string>& calls,
              std::mutex& mutex)
        : m_items(std::move(items))
        , m_progress(progress)
        , m_calls(calls)
        , m_mutex(mutex)
    {}

    Result<void> authorize(const fs::path& credentials, const fs::path& token, bool show_browser) override
    {
        // The credentials file is reduced to its name while the token path is kept whole, so
        // expected strings need the test's root folder only for the token.
        record("authorize " + credentials.filename().string() + " " + token.string() +
               (show_browser ? " browser" : ""));
        return ok_result();
    }

    Result<std::vector<DriveBackupItem>> list_backups(const std::string& folder, int limit) override
    {
        // Folder and limit are recorded but not applied: the items come back unsorted and
        // unfiltered, which leaves the choice of the newest one to the caller.
        record("list " + folder + " " + std::to_string(limit));
        return m_items;
    }

    bool reports_progress() const override { return m_progress; }

    Result<fs::path> download_file(const std::string& id,
                                   const fs::path& dest,
                                   const std::function<void(double)>& progress) override
    {
        record("download " + id + " " + dest.filename().string());
        // An empty function may be passed, and calling it would throw std::bad_function_call. The
        // NaN between 50 and 100 makes the receiver cope with a value that cannot be converted to
        // int.
        if (progress) {
            for (double percent : {0.0, 50.0, std::numeric_limits<double>::quiet_NaN(), 100.0})
                progress(percent);
        }
        qv::test::write_text_file(dest, "archive");
        return dest;
    }

private:
    // Takes the lock for each call because the worker calls from its own thread while a test may
    // be reading the list.
    void record(std::string call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    std::vector<DriveBackupItem> m_items;
    bool m_progress;
    std::vector<std::string>& m_calls;
    std::mutex& m_mutex;
};

// The flags and items are public so that a test can change what is available between two clicks on
// the same dialog. Items set after make_drive_manager() has run do not reach the manager already
// made.
class FakeBackups final : public BackupRestorePort
{
public:
    bool restore_available() const override { return restore; }

    bool drive_available() const override { return drive; }

    void restore_from_zip_with_pinning(const fs::path& archive,
                                       const fs::path& root,
                                       const std::string& key,
                                       bool frozen) override
    {
        // The " frozen" suffix appears only when the flag is set, so an expected string without it
        // also checks that the flag was false.
        restores.push_back(archive.filename().string() + " -> " + root.string() + " key=" + key +
                           (frozen ? " frozen" : ""));
    }

    Result<std::unique_ptr<DriveBackupManager>> make_drive_manager() override
    {
        // The pointer is converted to the base type by hand, which leaves the return statement
        // only the wrapping into Result to do.
        return std::unique_ptr<DriveBackupManager>(
            std::make_unique<FakeDrive>(items, progress, calls, mutex));
    }

    // Returns a copy made under the lock, so the caller can compare it at leisure while a worker
    // keeps recording.
    [[nodiscard]] std::vector<std::string> drive_calls()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    bool restore = true;
    bool drive = true;
    bool progress = true;
    std::vector<DriveBackupItem> items;
    std::vector<std::string> restores;
    std::vector<std::string> calls;
    std::mutex mutex;
};

using LockRestore = ShellTest;

TEST(LockRestoreRules, CredentialCandidatesInTheirOrder)
{
    // Fixes what "~" stands for: the configured "~/keys/client.json" must come out as
    // "/home/t/keys/client.json" whoever runs the test.
    qv::test::ScopedEnv home("HOME", "/home/t");
    CredentialSearch search;
    search.configured = "~/keys/client.json";
    search.data_root = "/d";
    search.resource_dir = "/r";
    search.working_dir = "/w";
    search.env_res_dir = fs::path("/e");
    std::vector<std::string> names;
    for (const fs::path& candidate : credential_candidates(search))
        names.push_back(candidate.string());
    // The order is the point, as an earlier candidate is tried before a later one. The configured
    // path leads, then three lower-case names under each of /d, /r and /w, then the capitalised
    // name under the same three roots, and last four paths under the environment's folder: 1 + 9 +
    // 3 + 4 = 17.
    EXPECT_EQ(names,
              (std::vector<std::string>{"/home/t/keys/client.json",
                                        "/d/credentials.json",
                                        "/d/resources/google_drive_credentials.json",
                                        "/d/resources/credentials.json",
                                        "/r/credentials.json",
                                        "/r/resources/google_drive_credentials.json",
                                        "/r/resources/credentials.json",
                                        "/w/credentials.json",
                                        "/w/resources/google_drive_credentials.json",
                                        "/w/resources/credentials.json",
                                        "/d/Credentials.json",
                                        "/r/Credentials.json",
                                        "/w/Credentials.json",
                                        "/e/resources/google_drive_credentials.json",
                                        "/e/resources/credentials.json",
                                        "/e/google_drive_credentials.json",
                                        "/e/credentials.json"}));
    // Dropping the configured path takes away one entry and dropping the environment folder four,
    // so 17 - 1 - 4 = 12 remain. An unset source must add nothing, not an empty path.
    search.configured.clear();
    search.env_res_dir.reset();
    EXPECT_EQ(credential_candidates(search).size(), 12u);
    // No client secret is looked for in the source tree: the project ships none.
    for (const fs::path& candidate : credential_candidates(search))
        EXPECT_EQ(candidate.string().find("packaging"), std::string::npos) << candidate;
}

TEST(LockRestoreRules, TheUsabilityRuleOfACredentialsFile)
{
    qv::test::TempDataRoot dir;
    // An "installed" client only has to be an object. A "web" client needs a redirect_uris array
    // with at least one loopback http address; in the third case the second entry is enough, port
    // and path included. The same address given as a plain string does not count, nor does a
    // client wrapped in an array.
    const std::pair<const char*, bool> cases[] = {
        {R"({"installed": {"client_id": "x"}})", true},
        {R"({"installed": "x"})", false},
        {R"({"web": {"redirect_uris": ["https://example.com/cb", "http://localhost:8080/"]}})", true},
        {R"({"web": {"redirect_uris": ["http://127.0.0.1:9000"]}})", true},
        {R"({"web": {"redirect_uris": ["https://example.com/cb"]}})", false},
        {R"({"web": {"redirect_uris": "http://localhost"}})", false},
        {R"({"web": {}})", false},
        {R"([{"installed": {}}])", false},
        {"not json", false},
        {"", false},
    };
    int n = 0;
    for (const auto& [text, usable] : cases) {
        SCOPED_TRACE(text);
        // Each case gets a file of its own, c0.json to c9.json, so no result can come from the
        // text of the case before.
        const fs::path file = dir / ("c" + std::to_string(n++) + ".json");
        qv::test::write_text_file(file, text);
        EXPECT_EQ(usable_credentials_file(file), usable);
    }
    // Paths that cannot be read as a file must answer false like bad content does, since most
    // candidates of a search will not exist.
    EXPECT_FALSE(usable_credentials_file(dir / "missing.json"));
    EXPECT_FALSE(usable_credentials_file(dir.path())) << "a folder is not a file";
}

TEST(LockRestoreRules, EncryptedArchivesAndDownloadProgress)
{
    // Only the last extension decides, in any letter case: "x.Enc" is encrypted, "backup.enc.zip"
    // is not, and "enc" without a dot has no extension at all.
    const std::pair<const char*, bool> names[] = {{"backup.zip", false},
                                                  {"backup.zip.enc", true},
                                                  {"BACKUP.ENC", true},
                                                  {"x.Enc", true},
                                                  {"backup.enc.zip", false},
                                                  {"enc", false}};
    for (const auto& [name, encrypted] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_encrypted_archive(name), encrypted);
    }
    // The download fills the part of the bar from 25 to 90. The values fit 25 + 0.65 * percent
    // with the fraction cut off: 50 gives 57.5 and shows 57, 99.9 gives 89.935 and shows 89.
    // Finite values outside 0 to 100 are clamped, but infinity falls back to 25 like NaN, so the
    // check for finite values has to come before the clamp.
    const std::pair<double, int> progress[] = {{0, 25},
                                               {50, 57},
                                               {99.9, 89},
                                               {100, 90},
                                               {150, 90},
                                               {-5, 25},
                                               {std::numeric_limits<double>::quiet_NaN(), 25},
                                               {std::numeric_limits<double>::infinity(), 25}};
    for (const auto& [percent, shown] : progress) {
        SCOPED_TRACE(percent);
        EXPECT_EQ(drive_download_progress(percent), shown);
    }
}

TEST_F(LockRestore, TheWorkerFetchesTheNewestBackup)
{
    auto backups = std::make_shared<FakeBackups>();
    // The newest item stands neither first nor last, so taking either end of the list would fail.
    backups->items = {{"a", "old.zip", 10, "2025-01-01T00:00:00Z"},
                      {"b", "new.zip.enc", 10, "2026-02-01T00:00:00Z"},
                      {"c", "", 10, "2026-02-01T00:00:00Z"}}; // a tie keeps the listed order
    for (const bool reports : {true, false}) {
        SCOPED_TRACE(reports ? "with progress" : "without progress");
        backups->progress = reports;
        {
            // Both passes share one port, so the calls of the first must go before the second is
            // compared with the full list.
            std::lock_guard lock(backups->mutex);
            backups->calls.clear();
        }
        const fs::path dest = m_root / "dl" / "drive_backup_latest.zip";
        DriveRestoreWorker worker(
            backups, "Quiverly_backup", m_root / "credentials.json", m_root / "token.json", dest);
        std::vector<int> values;
        std::vector<QString> stages;
        QString finished;
        // A lambda connected without a context object runs directly in the thread that emits. The
        // vectors are therefore filled from the worker's thread and must not be read until wait()
        // has returned.
        QObject::connect(&worker, &DriveRestoreWorker::progressChanged, [&](int v) { values.push_back(v); });
        QObject::connect(
            &worker, &DriveRestoreWorker::stageChanged, [&](const QString& s) { stages.push_back(s); });
        QObject::connect(&worker, &DriveRestoreWorker::finishedOk, [&](const QString& p) { finished = p; });
        worker.start();
        ASSERT_TRUE(worker.wait(20000));
        // Runs what is still queued for this thread before the results are read.
        QCoreApplication::processEvents();
        // The worker was given a path ending in ".zip" and adds ".enc" because the chosen backup's
        // name has it. The dialog later relies on that ending to know that a key is needed.
        EXPECT_EQ(finished.toStdString(), dest.string() + ".enc");
        EXPECT_EQ(backups->drive_calls(),
                  (std::vector<std::string>{"authorize credentials.json " + (m_root / "token.json").string() +
                                                " browser",
                                            "list Quiverly_backup 200",
                                            "download b drive_backup_latest.zip.enc"}));
        // With progress, the fake's 0, 50, NaN and 100 show as 25, 57, 25 and 90 after the
        // worker's own 5, 15 and 25. Without it none of those may come through, although the fake
        // would report to any callback it was given; a fixed 30 and 90 frame the download instead.
        const std::vector<int> expected = reports ? std::vector<int>{5, 15, 25, 25, 57, 25, 90, 95, 100}
                                                  : std::vector<int>{5, 15, 25, 30, 90, 95, 100};
        EXPECT_EQ(values, expected);
        ASSERT_EQ(stages.size(), 4u);
        EXPECT_EQ(stages[2], QStringLiteral("Scarico backup più recente: new.zip.enc"));
    }
}

TEST_F(LockRestore, AnEmptyDriveFolderEndsWithTheBoxAndTheButtonsBack)
{
    // A folder that is not among the built-in candidates, so the "client.json" recorded further
    // down can only come from the configured path.
    const fs::path credentials = m_root / "keys" / "client.json";
    qv::test::write_text_file(credentials, R"({"installed": {}})");
    ASSERT_TRUE(storage::settings::save_config({{"DRIVE_CLIENT_SECRET_PATH", credentials.string()}}));
    auto backups = std::make_shared<FakeBackups>();
    FirstRunRestoreDialog dialog(nullptr, backups, prompter, m_root.path());
    dialog.drive_button()->click();
    // The button goes off within the click itself, before any result is in, so a second click
    // cannot start a second download.
    EXPECT_FALSE(dialog.drive_button()->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !prompter.boxes.empty(); }, 20000));
    EXPECT_EQ(prompter.boxes,
              std::vector<std::string>{"Drive | Errore:\nNessun backup trovato su Google Drive."});
    EXPECT_TRUE(dialog.drive_button()->isEnabled());
    EXPECT_TRUE(dialog.local_button()->isEnabled());
    // A progress window left open would still cover the dialog after the error box.
    EXPECT_EQ(dialog.progress_dialog(), nullptr);
    // Only the first call is compared, as listing the folder follows it. The token file belongs to
    // the data root, not to the folder of the credentials.
    EXPECT_EQ(backups->drive_calls().front(),
              "authorize client.json " + (m_root / "drive_token.json").string() + " browser");
    // The download folder is there although nothing was downloaded into it.
    EXPECT_TRUE(fs::is_directory(m_root / "backups" / "_drive_downloads"));
}

TEST_F(LockRestore, AnEncryptedDownloadNeedsTheKeyBeforeTheRestore)
{
    qv::test::write_text_file(m_root / "credentials.json", R"({"installed": {}})");
    auto backups = std::make_shared<FakeBackups>();
    backups->items = {{"b", "new.zip.enc", 10, "2026-02-01T00:00:00Z"}};
    FirstRunRestoreDialog dialog(nullptr, backups, prompter, m_root.path());
    dialog.drive_button()->click();
    // The box is the last sign of a failed attempt; the download has ended by then, and the key is
    // what stops the restore.
    ASSERT_TRUE(wait_until([&] { return !prompter.boxes.empty(); }, 20000));
    EXPECT_EQ(prompter.boxes,
              std::vector<std::string>{"Ripristino | Backup cifrato: manca ENCRYPTION_KEY_ENC."});
    EXPECT_TRUE(dialog.drive_button()->isEnabled());
    EXPECT_TRUE(backups->restores.empty());

    // The key is saved while the dialog stays open, so the next click has to read the settings
    // afresh. The blanks around it must be trimmed: " k3y " reaches the restore as "k3y".
    ASSERT_TRUE(storage::settings::save_config({{"ENCRYPTION_KEY_ENC", " k3y "}}));
    dialog.drive_button()->click();
    // Waits on the restores this time, because the box of the first attempt is still in the
    // prompter and would end a wait on boxes at once.
    ASSERT_TRUE(wait_until([&] { return !backups->restores.empty(); }, 20000));
    EXPECT_EQ(
        backups->restores,
        std::vector<std::string>{"drive_backup_latest.zip.enc -> " + m_root.path().string() + " key=k3y"});
    EXPECT_FALSE(dialog.drive_button()->isEnabled()) << "the buttons stay off once the restore returned";
}

TEST_F(LockRestore, LocalRestoreAndMissingPieces)
{
    auto backups = std::make_shared<FakeBackups>();
    FirstRunRestoreDialog dialog(nullptr, backups, prompter, m_root.path());
    // The prompter returns this path as the user's choice. The mixed-case ending must still be
    // recognised, and the missing key is reported from the name alone.
    prompter.files = {QStringLiteral("/x/Backup.ZIP.ENC")};
    dialog.local_button()->click();
    // Nothing is waited for here: a local restore is over when click() returns.
    EXPECT_EQ(prompter.asked, std::vector<std::string>{"Seleziona backup <- " + m_root.path().string()});
    EXPECT_EQ(prompter.boxes.back(), "Ripristino | Backup cifrato: manca ENCRYPTION_KEY_ENC.");
    prompter.files = {QStringLiteral("/x/plain.zip")};
    dialog.local_button()->click();
    // A plain archive needs no key, so the restore runs with an empty one. The single entry also
    // proves that the encrypted file before it was not passed on.
    EXPECT_EQ(backups->restores,
              std::vector<std::string>{"plain.zip -> " + m_root.path().string() + " key="});

    // No usable credentials: the warning lists where it looked.
    prompter.boxes.clear();
    // A click on a disabled button does nothing, so the box that follows also shows that a local
    // restore leaves the Drive button usable.
    dialog.drive_button()->click();
    ASSERT_EQ(prompter.boxes.size(), 1u);
    // rfind with position 0 tests only whether the box starts with this text. The first place
    // listed is the data root; the later ones depend on where the test runs.
    EXPECT_EQ(prompter.boxes[0].rfind(
                  "Drive | Manca un credentials.json Google Drive valido.\nServe un OAuth Client di "
                  "tipo Desktop app.\n\nCercato in:\n- " +
                      (m_root / "credentials.json").string() + "\n- ",
                  0),
              0u);
    // The search for credentials comes before any Drive call, so no sign-in is attempted without
    // them.
    EXPECT_TRUE(backups->drive_calls().empty());

    // The credentials are still missing here, yet the box names the missing Drive part:
    // availability is checked before the search.
    backups->drive = false;
    prompter.boxes.clear();
    dialog.drive_button()->click();
    // With both parts gone the Drive button reports the missing restore, so that check comes
    // first. The two buttons share the text and differ only in the box's title.
    backups->restore = false;
    dialog.drive_button()->click();
    dialog.local_button()->click();
    EXPECT_EQ(prompter.boxes,
              (std::vector<std::string>{
                  "Drive | Google Drive non disponibile (backend.drive_backup mancante).",
                  "Drive | Funzione di ripristino non disponibile (frontend.settings_gui).",
                  "Ripristino | Funzione di ripristino non disponibile (frontend.settings_gui)."}));
}

} // namespace
} // namespace qv::shell::test
