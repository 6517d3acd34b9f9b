// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <thread>

#include <QCoreApplication>
#include <QSignalSpy>

#include "base/blocking_runner.h"
#include "pages/media_library/workers/media_cover_sync_worker.h"
#include "pages/skip_intro/workers/caption_backfill_worker.h"
#include "storage/media/caption_tasks.h"
#include "transfers/upload/upload_tunables.h"
#include "unit/media/writeback/writeback_fixture.h"

namespace qv::pages {
namespace {

using media::writeback::test::WritebackFixture;
using namespace std::chrono_literals;

// Adds to the writeback fixture the two ways a test waits for a worker from the GUI thread:
// run_to_end covers a whole run, until watches for a condition during it. Both keep the event loop
// turning, because signals queued from the worker's thread are delivered only there.
class WritebackWorkers : public WritebackFixture
{
protected:
    /// Waits with the GUI thread's event loop turning until the thread ended; the results it emitted.
    static void run_to_end(QThread& worker, const std::function<void()>& meanwhile = {})
    {
        QSignalSpy ended(&worker, &QThread::finished);
        worker.start();
        // Runs while the worker is busy. It should return before the worker ends, since the spy's
        // wait counts only an emission that arrives during the wait.
        if (meanwhile)
            meanwhile();
        EXPECT_TRUE(ended.wait(60000));
        QCoreApplication::processEvents();
    }

    // Polls up to 3000 times with 5 ms pauses, so it gives up after about 15 seconds plus the time
    // spent on events. The condition is tested once more after the last pause, so a change during
    // that pause still counts.
    static bool until(const std::function<bool()>& ready)
    {
        for (int i = 0; i < 3000; ++i) {
            QCoreApplication::processEvents();
            if (ready())
                return true;
            QThread::msleep(5);
        }
        return ready();
    }
};

TEST_F(WritebackWorkers, TheCaptionWorkerTakesANewRateFromTheGuiThreadAndFinishesOnce)
{
    // Three messages with empty captions, linked to the tmdb ids 600, 601 and 602. That is why
    // each caption must begin with "tmdb: 60" at the end.
    std::vector<std::int64_t> messages;
    for (int i = 0; i < 3; ++i) {
        messages.push_back(post(""));
        media_sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
                  std::to_string(item("movie", channel, std::to_string(messages.back()), "T" + std::to_string(i))) +
                  ", 'tmdb', '60" + std::to_string(i) + "', 'now')");
    }
    // Turns the rows above into pending tasks. It has to come before the worker runs, as these are
    // the three changes it later reports.
    ASSERT_TRUE(storage::media::enqueue_caption_tmdb_tasks(media, library).ok());

    // One message a minute: every pause is a minute of virtual time, a quarter of a second of real time.
    media::writeback::CaptionBackfillSetup setup(media, index(), client, loop);
    setup.clock = &sim->clock;
    // Moves the simulated clock by the full step while really sleeping 1 ms. That real pause also
    // leaves the GUI thread time to change the rate while the worker is still inside a long
    // virtual wait.
    setup.sleep = [this](std::chrono::milliseconds step) {
        std::this_thread::sleep_for(1ms);
        sim->clock.advance(step);
    };
    // The rate is handed over as text in a QVariant, and the worker must read it as the number 1.
    skip_intro::CaptionBackfillWorker worker(
        QStringLiteral("caption_tmdb"), library, std::move(setup), nullptr, QVariant(QStringLiteral("1")));
    EXPECT_EQ(worker.msg_per_minute(), 1);
    QSignalSpy results(&worker, &skip_intro::CaptionBackfillWorker::finished_result);
    QSignalSpy lines(&worker, &skip_intro::CaptionBackfillWorker::log_line);
    QSignalSpy records(&worker, &skip_intro::CaptionBackfillWorker::progress_changed);
    run_to_end(worker, [&] {
        // Two progress records show that the worker is under way, so the new rate reaches a
        // running job and not one about to start.
        ASSERT_TRUE(until([&] { return records.size() >= 2; }));
        // The rate is capped: 500 is asked for, and 300 is both applied and returned.
        EXPECT_EQ(worker.set_msg_per_minute(QVariant(500)), 300);
    });

    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0][0].toBool());
    EXPECT_EQ(results[0][1].toString(), QStringLiteral("Caption completate: modificate 3, gia' corrette 0, errori 0."));
    EXPECT_EQ(worker.msg_per_minute(), 300);
    // The position of the live update among the log lines depends on timing, so the whole list is
    // searched.
    bool live = false;
    for (const auto& line : lines)
        live = live || line[0].toString() == QStringLiteral("Limite caption aggiornato live: 300 msg/min.");
    EXPECT_TRUE(live);
    // The last record must show the state after the change: the new rate, three captions changed
    // and nothing pending.
    const auto last = records.last()[0].toMap();
    EXPECT_EQ(last.value(QStringLiteral("msg_per_minute")).toInt(), 300);
    EXPECT_EQ(last.value(QStringLiteral("changed")).toInt(), 3);
    EXPECT_EQ(last.value(QStringLiteral("pending")).toInt(), 0);
    for (const auto id : messages)
        EXPECT_EQ(caption_of(id).rfind("tmdb: 60", 0), 0U);
}

TEST_F(WritebackWorkers, ACaptionWorkerWithoutTheAccountRefusesOnce)
{
    // Null pointers take the place of the setup. The thread still starts and ends normally, and
    // the refusal arrives through the same result signal as any other outcome.
    skip_intro::CaptionBackfillWorker worker(QStringLiteral("caption_tmdb"), library, nullptr, nullptr);
    QSignalSpy results(&worker, &skip_intro::CaptionBackfillWorker::finished_result);
    run_to_end(worker);
    ASSERT_EQ(results.size(), 1);
    EXPECT_FALSE(results[0][0].toBool());
    EXPECT_EQ(results[0][1].toString(),
              QStringLiteral("Client Telegram non disponibile: effettua il login prima di modificare le caption."));
}

TEST_F(WritebackWorkers, TheCoverWorkerFinishesOnceWithItsCounts)
{
    // The setup takes the runner and the tunables by address, so both are declared before the
    // worker and destroyed after it.
    qv::InlineRunner runner;
    const auto tunables = transfers::upload::UploadTunables::from_env({});
    media::writeback::CoverSyncSetup setup(media, index());
    setup.factory = sim->factory();
    setup.session_string = session;
    setup.client_options = sim->options();
    setup.runner = &runner;
    setup.tunables = &tunables;
    setup.clock_check_urls = std::vector<std::string>{};
    setup.cache_dir = root / "cache";
    media_library::MediaCoverSyncWorker worker(library, std::move(setup));
    QSignalSpy results(&worker, &media_library::MediaCoverSyncWorker::finished_result);
    QSignalSpy progress(&worker, &media_library::MediaCoverSyncWorker::progress);
    run_to_end(worker);

    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0][0].toBool());
    // With no cover to upload the run counts as a success, with both counts at 0 and the progress
    // still brought to 100.
    EXPECT_EQ(results[0][1].toString(), QStringLiteral("Nessuna copertina da sincronizzare."));
    const auto counts = results[0][2].toMap();
    EXPECT_EQ(counts.value(QStringLiteral("uploaded")).toInt(), 0);
    EXPECT_EQ(counts.value(QStringLiteral("pending")).toInt(), 0);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last()[0].toInt(), 100);
}

} // namespace
} // namespace qv::pages
