/*
 * Runs the scan worker's thread on a small library of two films and checks what it reports by
 * signal and which job status it leaves in the database. Each test builds a worker from setup(),
 * and run_to_end starts it, waits for the thread to end and hands back the emissions of
 * finished_result. Whether the run completes, is canceled or fails, exactly one emission is
 * expected, holding a success flag, a message and a map of counts.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "pages/media_library/workers/media_scan_worker.h"
#include "unit/media/catalog/scan_fixture.h"

namespace qv::pages::media_library {
namespace {

class MediaScanWorkerTest : public media::catalog::test::ScanFixture
{
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        folder("film", "Film");
        file("1", "film", "Uno (2001).mkv");
        file("2", "film", "Due (2002).mkv");
        m_library = library("Film", "movie", "film");
    }

    MediaScanSetup setup() const { return MediaScanSetup{m_media, m_index, std::nullopt}; }

    /// Runs the worker to its end with the event loop turning; the finished_result emissions.
    static QList<QList<QVariant>> run_to_end(MediaScanWorker& worker, const std::function<void()>& meanwhile = {})
    {
        // Both spies are attached before the start, so even a very short run cannot emit unseen.
        QSignalSpy results(&worker, &MediaScanWorker::finished_result);
        QSignalSpy ended(&worker, &QThread::finished);
        worker.start();
        if (meanwhile)
            meanwhile();
        EXPECT_TRUE(ended.wait(30000));
        // Delivers what is still queued when the thread ends, so a late second result would be
        // counted too.
        QCoreApplication::processEvents();
        return results;
    }

    std::int64_t m_library = 0;
};

TEST_F(MediaScanWorkerTest, ACompletedRunReportsOnceWithItsCounts)
{
    MediaScanWorker worker(setup(), m_library, QStringLiteral("  DEEP "));
    EXPECT_EQ(worker.scan_mode(), "deep");
    QSignalSpy progress(&worker, &MediaScanWorker::progress);
    const auto results = run_to_end(worker);
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0][0].toBool());
    EXPECT_EQ(results[0][1].toString(), QStringLiteral("Scansione completata."));
    const auto stats = results[0][2].toMap();
    EXPECT_EQ(stats.value(QStringLiteral("inserted")).toInt(), 2);
    EXPECT_TRUE(stats.contains(QStringLiteral("music")));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last()[0].toInt(), 100);
    EXPECT_EQ(progress.last()[1].toString(), QStringLiteral("Scansione completata"));
}

TEST_F(MediaScanWorkerTest, ACancelDuringAPauseEndsTheRunOnce)
{
    MediaScanWorker worker(setup(), m_library);
    // Pausing before the start holds the run before it stores anything, which is why 0 inserted
    // files are expected below.
    worker.pause();
    EXPECT_TRUE(worker.is_paused());
    QSignalSpy progress(&worker, &MediaScanWorker::progress);
    const auto results = run_to_end(worker, [&] {
        // Polls for up to 300 rounds of 10 ms until the pause is reported. The cancel follows in
        // either case, so a missing report does not leave the worker paused for good.
        for (int i = 0; i < 300; ++i) {
            QCoreApplication::processEvents();
            bool paused = false;
            for (const auto& report : progress)
                paused = paused || report[1].toString() == QStringLiteral("Scansione in pausa");
            if (paused)
                break;
            QThread::msleep(10);
        }
        worker.cancel();
    });
    ASSERT_EQ(results.size(), 1);
    EXPECT_FALSE(results[0][0].toBool());
    EXPECT_EQ(results[0][1].toString(), QStringLiteral("Scansione annullata."));
    EXPECT_EQ(results[0][2].toMap().value(QStringLiteral("inserted")).toInt(), 0);
    EXPECT_EQ(one("SELECT status FROM media_scan_jobs"), "canceled");
}

TEST_F(MediaScanWorkerTest, AFailedRunReportsOnceWithItsReason)
{
    struct Case
    {
        std::int64_t library;
        bool index_gone;
        const char* message; // empty: any error text
        const char* job;
    };
    // The order matters: the unknown library runs first, while the index still exists and no job
    // row has been written. The second case deletes the index and leaves a failed job.
    for (const auto& c : {Case{4242, false, "Libreria non trovata.", "<none>"}, Case{m_library, true, "", "failed"}}) {
        if (c.index_gone)
            std::filesystem::remove(m_index);
        MediaScanWorker worker(setup(), c.library);
        const auto results = run_to_end(worker);
        ASSERT_EQ(results.size(), 1);
        EXPECT_FALSE(results[0][0].toBool());
        if (*c.message)
            EXPECT_EQ(results[0][1].toString().toStdString(), c.message);
        else
            EXPECT_FALSE(results[0][1].toString().isEmpty());
        // A failed run has an empty map, unlike a canceled one, which still reports its counts.
        EXPECT_TRUE(results[0][2].toMap().isEmpty());
        EXPECT_EQ(one("SELECT status FROM media_scan_jobs"), c.job);
        EXPECT_NE(std::filesystem::exists(m_index), c.index_gone); // a missing index is never made
    }
}

} // namespace
} // namespace qv::pages::media_library
