/*
 * Runs the backup worker against a temporary data root and reads the outcome from its signals and
 * the disk. An unencrypted run must emit progress, then a single "ok" and leave the archive, while
 * an encrypted run with an empty key must emit "err" and leave no file. Both runs share the same
 * root and discovery arguments but use different archive names, so the second file check cannot be
 * satisfied by the first run.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "pages/settings/workers/backup_worker.h"
#include "support/temp_data_root.h"

namespace qv::pages {
namespace {

namespace fs = std::filesystem;

TEST(BackupWorkerGui, ReportsProgressAndOneDone)
{
    test::TempDataRoot root;
    fs::create_directories(root / "translate");
    std::ofstream(root / "translate/it.json") << "{}";
    backup::DiscoveryArgs discovery{root.path(), std::nullopt, nlohmann::json::object(), {"translations"}};
    BackupWorker worker(nullptr,
                        root / "backups/quiverly-backup-20260101-030000.zip",
                        {},
                        nlohmann::ordered_json::object(),
                        false,
                        "",
                        discovery);
    // A spy records only what is emitted after it is constructed, so both must exist before
    // start().
    QSignalSpy progress(&worker, &BackupWorker::progress);
    QSignalSpy done(&worker, &BackupWorker::done);
    worker.start();
    // wait() runs an event loop until the signal arrives and returns false after 30 seconds. The
    // fatal assertion stops the test before at(0) would index an empty spy.
    ASSERT_TRUE(done.wait(30000));
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(done.at(0).at(0).toString(), QStringLiteral("ok"));
    EXPECT_EQ(done.at(0).at(2).toString(), QString());
    EXPECT_TRUE(fs::exists(root / "backups/quiverly-backup-20260101-030000.zip"));
    // Guards the at(0) below.
    ASSERT_GE(progress.count(), 2);
    EXPECT_EQ(progress.at(0).at(2).toString(), QStringLiteral("Analisi dati da includere nel backup…"));

    // An encrypted run without a key reports the error and writes nothing.
    BackupWorker keyless(nullptr,
                         root / "backups/quiverly-backup-20260101-040000.zip",
                         {},
                         nlohmann::ordered_json::object(),
                         true,
                         "",
                         discovery);
    QSignalSpy keyless_done(&keyless, &BackupWorker::done);
    keyless.start();
    ASSERT_TRUE(keyless_done.wait(30000));
    EXPECT_EQ(keyless_done.at(0).at(0).toString(), QStringLiteral("err"));
    EXPECT_EQ(keyless_done.at(0).at(2).toString(), QStringLiteral("Nessuna chiave in ENCRYPTION_KEY_ENC."));
    EXPECT_FALSE(fs::exists(root / "backups/quiverly-backup-20260101-040000.zip"));
}

} // namespace
} // namespace qv::pages
