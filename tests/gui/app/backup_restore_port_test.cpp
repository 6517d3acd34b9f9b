/*
 * Runs the app's backup and restore port on temporary data roots: a zip restore that ends in the
 * restart callback, a listing and download against a fake Drive, and the recovery of a journal
 * left by an unfinished restore. Each test builds its own root and shares nothing with the others.
 * The Drive test goes through two managers in turn, and what the first one saves and uploads is
 * what the second one authorizes with and lists.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/backup_restore.h"
#include "backup/archive/byte_sink.h"
#include "backup/archive/zip_writer.h"
#include "backup/gdrive/drive_backup.h"
#include "backup/restore/restore.h"
#include "base/http/http_client.h"
#include "shell/ports.h"
#include "support/fake_drive/fake_drive.h"
#include "support/temp_data_root.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

TEST(BackupRestorePortGui, ACompleteRestoreRestartsTheProgram)
{
    // Two roots keep the archive outside the tree that the restore writes into.
    test::TempDataRoot root, store;
    {
        // The inner block ends the writer and then the sink before the restore opens b.zip. The
        // writer is built on the sink, so the sink is declared first and destroyed last.
        auto sink = backup::FileSink::create(store / "b.zip").value();
        backup::ZipWriter zip(*sink);
        ASSERT_TRUE(zip.add_bytes("translate/it.json", "{\"a\": \"b\"}").ok());
        ASSERT_TRUE(zip.close().ok());
    }
    int restarts = 0;
    const auto port = make_backup_restore([&] { ++restarts; });
    EXPECT_TRUE(port->restore_available());
    port->restore_from_zip_with_pinning(store / "b.zip", root.path(), "", false);
    EXPECT_EQ(restarts, 1);
    std::ifstream in(root / "translate/it.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"a\": \"b\"}");
    EXPECT_FALSE(fs::exists(root / backup::kRestoreJournalName));
}

TEST(BackupRestorePortGui, TheDriveManagerListsAndFetchesTheNewestBackup)
{
    test::TempDataRoot root;
    test::FakeDrive drive(root / "drive");
    test::ScopedEnv base("QUIVERLY_DRIVE_API_BASE_URL", drive.base_url().c_str());
    const fs::path creds = root / "credentials.json", token = root / "drive_token.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before authorize is given its path.
    std::ofstream(creds) << R"({"installed": {"client_id": "c.apps", "client_secret": "s", "auth_uri": ")"
                         << drive.base_url() << R"(/o/oauth2/auth", "token_uri": ")" << drive.base_url()
                         << R"(/token"}})";
    // Authorised once (the browser played here); the restore's manager then runs on the saved token.
    {
        backup::gdrive::DriveBackupManager first;
        std::thread browser;
        // The callback hands the GET to another thread and returns at once, so authorize is not
        // held up by the page load. The join below needs the callback to have run, because joining
        // an empty std::thread throws.
        first.authorize(creds, token, false, [&](const std::string& url) {
            browser = std::thread([url] { (void)http::HttpClient().get(url); });
        });
        browser.join();
        std::ofstream(root / "old.zip") << "old";
        (void)first.upload_backup(root / "old.zip");
        std::ofstream(root / "new.zip") << "newest archive";
        (void)first.upload_backup(root / "new.zip");
    }
    const auto port = make_backup_restore({});
    ASSERT_TRUE(port->drive_available());
    auto made = port->make_drive_manager();
    ASSERT_TRUE(made.ok());
    shell::DriveBackupManager& manager = *made.value();
    ASSERT_TRUE(manager.authorize(creds, token, true).ok());
    const auto items = manager.list_backups("Quiverly_backup", 200);
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items.value().size(), 2u);
    // old.zip was uploaded first, so finding new.zip at index 0 shows that the list runs from the
    // newest to the oldest.
    EXPECT_EQ(items.value()[0].name, "new.zip");
    EXPECT_TRUE(manager.reports_progress());
    std::vector<double> percents;
    const auto got = manager.download_file(
        items.value()[0].id, root / "restore" / "drive_backup.zip", [&](double p) { percents.push_back(p); });
    ASSERT_TRUE(got.ok());
    std::ifstream in(got.value());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newest archive");
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100.0);

    // A failure is a message the dialog shows as it is.
    const auto missing = manager.download_file("nope", root / "restore" / "x.zip", {});
    ASSERT_FALSE(missing.ok());
    // A search with rfind from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(missing.error().message.rfind("Drive API error (download): ", 0), 0u)
        << missing.error().message;
    EXPECT_FALSE(fs::exists(root / "restore" / "x.zip"));
}

TEST(BackupRestorePortGui, AnInterruptedRestoreIsReportedAtStart)
{
    test::TempDataRoot root;
    // With no journal in the root there is nothing to roll back, and the message is empty.
    EXPECT_EQ(recover_restore_at_start(root.path()), "");
    // A journal left while installing: the start rolls it back and says so.
    std::ofstream(root / backup::kRestoreJournalName)
        << R"({"state": "installing", "attempting": -1, "files": [], "staging": ")"
        << (root / "restore_x").string() << "\"}";
    EXPECT_NE(recover_restore_at_start(root.path()).find("rimessi al loro posto"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / backup::kRestoreJournalName));
}

} // namespace
} // namespace qv::app
