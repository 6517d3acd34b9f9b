/*
 * Runs the radar worker on its real thread with a fake detector and checks what crosses back to
 * the GUI thread. The fixture supplies the database and episodes, the setup joins them to the
 * detector, and the tests pump the event loop until the final signal arrives. One test compares
 * the order of emission with the order of delivery; the other holds a job open, asks for a stop
 * and looks at the stored job states. Results are read after the worker has been waited for, so
 * its thread is no longer writing.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QSignalSpy>

#include "pages/skip_intro/workers/skip_intro_radar_worker.h"
#include "unit/storage/media/skip_intro_fixture.h"

namespace qv::pages {
namespace {

using namespace std::chrono_literals;
using media::radar::Record;

/// Measures every job 0..60 s; each call first waits (bounded) for the test's go.
class GateDetector final : public media::radar::IntroDetector
{
public:
    // Atomic because the test changes it while detect reads it on another thread. It starts open,
    // so tests that don't need the gate run straight through.
    std::atomic<bool> go{true};
    std::atomic<int> calls{0};

    Record detect(const Record&) override
    {
        // Counted before the wait, so a count of 1 tells the test that a job is inside detect and
        // still unfinished.
        ++calls;
        // At most 2000 waits of 5 ms, about 10 seconds, so a failed test cannot hang the worker
        // for good.
        for (int i = 0; i < 2000 && !go.load(); ++i)
            std::this_thread::sleep_for(5ms);
        return Record{{"status", "detected"},
                      {"method", "fake"},
                      {"version", "fake-v1"},
                      {"intro_start_s", 0.0},
                      {"intro_end_s", 60.0},
                      {"skip_start_s", 0.0},
                      {"skip_end_s", 60.0},
                      {"confidence", 0.75},
                      {"evidence", {{"mode", "fake"}}}};
    }

    std::string method() const override { return "fake"; }

    std::string version() const override { return "fake-v1"; }
};

class RadarWorkerAdapter : public storage::media::test::SkipIntroFixture
{
protected:
    media::radar::RadarSetup setup()
    {
        media::radar::RadarSetup s;
        s.media = m_media;
        s.library_id = library();
        s.detector = detector;
        // A fixed reading keeps the run independent of the load of the machine running the test.
        s.health = [] {
            return media::radar::system_health_of(10, 0.5);
        };
        return s;
    }

    // Queued signals are delivered only when this thread processes events, so a plain sleep would
    // never see them. It gives up after 6000 rounds of 5 ms, about 30 seconds plus the event
    // handling, with one last check.
    static bool until(const std::function<bool()>& ready)
    {
        for (int i = 0; i < 6000; ++i) {
            QCoreApplication::processEvents();
            if (ready())
                return true;
            QThread::msleep(5);
        }
        return ready();
    }

    // Shared with the setup, so a test can open the gate and read the count while the worker uses
    // the same object.
    std::shared_ptr<GateDetector> detector = std::make_shared<GateDetector>();
};

TEST_F(RadarWorkerAdapter, TheFiveSignalsReachTheGuiThreadInEmissionOrder)
{
    for (int i = 1; i <= 3; ++i)
        episode({.id = i, .episode = i});
    skip_intro::SkipIntroRadarWorker worker(setup());
    // Guards emitted, which is filled by direct connections on whichever thread emits.
    std::mutex mutex;
    std::vector<QString> emitted;
    std::vector<QString> received;
    bool off_gui_thread = false;
    QObject receiver;
    const auto gui = QThread::currentThread();
    const auto on = [&](auto signal, const QString& name) {
        QObject::connect(
            &worker,
            signal,
            &worker,
            [&, name] {
                const std::lock_guard lock(mutex);
                emitted.push_back(name);
            },
            Qt::DirectConnection);
        // The receiver lives on the GUI thread, so emissions from the worker thread are queued to
        // it. This list therefore records delivery, the other one emission.
        QObject::connect(&worker, signal, &receiver, [&, name] {
            off_gui_thread = off_gui_thread || QThread::currentThread() != gui;
            received.push_back(name);
        });
    };
    on(&skip_intro::SkipIntroRadarWorker::snapshot_ready, QStringLiteral("snapshot"));
    on(&skip_intro::SkipIntroRadarWorker::progress_changed, QStringLiteral("progress"));
    on(&skip_intro::SkipIntroRadarWorker::log_line, QStringLiteral("log"));
    on(&skip_intro::SkipIntroRadarWorker::completed_seasons_changed, QStringLiteral("seasons"));
    on(&skip_intro::SkipIntroRadarWorker::finished_result, QStringLiteral("finished"));
    QSignalSpy snapshots(&worker, &skip_intro::SkipIntroRadarWorker::snapshot_ready);
    QSignalSpy seasons(&worker, &skip_intro::SkipIntroRadarWorker::completed_seasons_changed);
    QSignalSpy results(&worker, &skip_intro::SkipIntroRadarWorker::finished_result);
    worker.start();
    ASSERT_TRUE(until([&] { return results.size() == 1; }));
    ASSERT_TRUE(worker.wait(10000));
    // Delivers what was still queued when the thread ended, before the two lists are compared.
    QCoreApplication::processEvents();

    EXPECT_FALSE(off_gui_thread);
    EXPECT_EQ(received, emitted);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), QStringLiteral("log"));
    EXPECT_EQ(received.back(), QStringLiteral("finished"));
    EXPECT_EQ(std::count(received.begin(), received.end(), QStringLiteral("seasons")), 3);
    EXPECT_TRUE(results[0][0].toBool());
    EXPECT_EQ(results[0][1].toString(), QStringLiteral("Skip Intro Radar completato per i job disponibili."));
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(snapshots[0][0].toMap().value(QStringLiteral("worker_limit")).toInt(), 0);
    EXPECT_EQ(snapshots[0][0]
                  .toMap()
                  .value(QStringLiteral("enqueue"))
                  .toMap()
                  .value(QStringLiteral("total"))
                  .toInt(),
              3);
    // The last list holds the finished season.
    const auto last = seasons.last()[0].toList();
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last[0].toMap().value(QStringLiteral("season_number")).toInt(), 1);
}

TEST_F(RadarWorkerAdapter, AStopFromTheGuiThreadEndsTheRunAfterTheCurrentJob)
{
    for (int i = 1; i <= 4; ++i)
        episode({.id = i, .episode = i});
    detector->go = false;
    skip_intro::SkipIntroRadarWorker worker(setup());
    QSignalSpy results(&worker, &skip_intro::SkipIntroRadarWorker::finished_result);
    worker.start();
    // The stop must come while the first job is held in detect; earlier, the run might end with no
    // job done.
    ASSERT_TRUE(until([&] { return detector->calls.load() == 1; }));
    worker.request_stop();
    // Opened after the stop request, otherwise the worker could finish the first job and begin a
    // second before seeing it.
    detector->go = true;
    ASSERT_TRUE(until([&] { return results.size() == 1; }));
    ASSERT_TRUE(worker.wait(10000));
    EXPECT_FALSE(results[0][0].toBool());
    EXPECT_EQ(results[0][1].toString(),
              QStringLiteral("Stop sicuro richiesto: il job corrente e' stato chiuso prima di uscire."));
    EXPECT_EQ(detector->calls.load(), 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'detected'"), "1");
    // Of four jobs, one was closed normally and three stay pending, so a later run can take them
    // up.
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'pending'"), "3");
}

} // namespace
} // namespace qv::pages
