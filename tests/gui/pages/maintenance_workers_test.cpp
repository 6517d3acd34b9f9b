// The Qt faces of the one-channel sync and clean: what they signal without a live loop, a run on a live
// loop that reports back on the GUI thread, and the clean's live controls.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "base/blocking_runner.h"
#include "base/loop.h"
#include "pages/telegram_maintenance/workers/maintenance_workers.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

using qv::pages::telegram_maintenance::CleanWorker;
using qv::pages::telegram_maintenance::SyncWorker;
using qv::pages::telegram_maintenance::TelegramCaptionWorker;

// Returns the first argument of each recorded signal in order of arrival. Comparing the whole
// list, as most tests here do, also fails on an extra or misplaced line, which a search for one
// text would not notice.
QStringList lines_of(const QSignalSpy& spy)
{
    QStringList out;
    for (const auto& call : spy)
        out << call.at(0).toString();
    return out;
}

TEST(MaintenanceWorkers, WithoutALiveLoopBothEndAtOnce)
{
    qv::test::SimTelegramBuilder builder;
    auto sim = builder.build();
    // The loop exists but start() is not called on it, so the workers have a client and a loop and
    // still nothing that could run their work.
    const qv::ui::CurrentAccount stopped{sim->user_client(), std::make_shared<qv::Loop>("stopped")};
    SyncWorker sync("123", stopped, {}, std::make_shared<qv::InlineRunner>());
    // The spy is attached before start(): without a live loop the signal is emitted inside that
    // call, and a later spy would miss it. For the same reason the count is read without waiting.
    QSignalSpy synced(&sync, &SyncWorker::finished_result);
    sync.start();
    EXPECT_EQ(synced.count(), 1);
    CleanWorker clean("123", stopped, {}, std::make_shared<qv::InlineRunner>());
    QSignalSpy done(&clean, &CleanWorker::done);
    QSignalSpy logs(&clean, &CleanWorker::log);
    clean.start();
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(lines_of(logs), QStringList{"Client Telegram non pronto."});
}

TEST(MaintenanceWorkers, ACleanOnTheLoopEndsWithDoneOnTheGuiThread)
{
    qv::test::TempDataRoot root;
    qv::file_manager::IndexRef index{root / "database.db", {}};
    // The run reads the index, so its tables must exist. They stay empty, which is why the clean
    // ends with "Nessun file da cancellare".
    ASSERT_TRUE(qv::storage::index::create_tables(index.db_path).ok());
    qv::test::SimTelegramBuilder builder;
    auto sim = builder.build();
    auto loop = std::make_shared<qv::Loop>("account");
    loop->start();
    CleanWorker worker("-100123", {sim->user_client(), loop}, index, std::make_shared<qv::InlineRunner>());
    QSignalSpy done(&worker, &CleanWorker::done);
    QSignalSpy logs(&worker, &CleanWorker::log);
    worker.start();
    // The work runs on the loop's thread and its result comes back through this thread's event
    // queue. The macro keeps processing events until the count is 1 or ten seconds have passed; a
    // plain comparison would be made too early.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 10000);
    EXPECT_EQ(lines_of(logs),
              (QStringList{"[CleanWorker] Avvio pulizia canale -100123",
                           "[CleanWorker] Nessun file da cancellare in -100123"}));
    EXPECT_FALSE(worker.is_running());
    // The loop is stopped only after the worker has reported its end, so no work is cut off
    // halfway.
    loop->stop();
}

TEST(MaintenanceWorkers, TheCleanControlsSayWhatTheyDid)
{
    // No account, no index and no runner: the controls need none of them, since the worker is not
    // started and each call only has to change its state and log a line.
    CleanWorker worker("-100123", {}, {}, nullptr);
    QSignalSpy logs(&worker, &CleanWorker::log);
    worker.toggle_pause();
    // The same call alternates: the first one pauses, the second one resumes.
    worker.toggle_pause();
    worker.stop();
    EXPECT_EQ(lines_of(logs),
              (QStringList{"[CleanWorker] PAUSA per canale -100123",
                           "[CleanWorker] RIPRESA per canale -100123",
                           "[CleanWorker] STOP richiesta per canale -100123"}));
}

TEST(MaintenanceWorkers, TheCaptionRewriteReportsItsLinesProgressAndRecordOnTheGuiThread)
{
    qv::test::TempDataRoot root;
    qv::file_manager::IndexRef index{root / "database.db", {}};
    ASSERT_TRUE(qv::storage::index::create_tables(index.db_path).ok());
    // Two files in the root: their captions cannot be built, so the run fails them without Telegram.
    std::vector<qv::channels::captions::TelegramCaptionJob> jobs;
    for (const char* name : {"a.mkv", "b.mkv"}) {
        qv::channels::captions::TelegramCaptionJob job;
        // The size is read before the job is added, so a.mkv gets id "1" and b.mkv gets "2".
        job.message_id = job.encrypted_message_id = std::to_string(jobs.size() + 1);
        job.channel_id = "123";
        job.encrypted_channel_id = "-100123";
        job.file_name = name;
        jobs.push_back(job);
    }
    qv::test::SimTelegramBuilder builder;
    auto sim = builder.build();
    auto loop = std::make_shared<qv::Loop>("account");
    loop->start();
    TelegramCaptionWorker worker(jobs, {sim->user_client(), loop}, index, std::make_shared<qv::InlineRunner>(), {},
                                 true, true, false);
    std::vector<qv::channels::captions::RewriteResult> results;
    // Naming the worker as context makes Qt run the lambda on the thread the worker lives on, here
    // the GUI thread, so results needs no lock.
    QObject::connect(&worker, &TelegramCaptionWorker::finished_result, &worker,
                     [&](const qv::channels::captions::RewriteResult& r) { results.push_back(r); });
    QSignalSpy lines(&worker, &TelegramCaptionWorker::log_line);
    QSignalSpy progress(&worker, &TelegramCaptionWorker::progress_changed);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), std::size_t(1), 10000);
    // A copy, because results is cleared and used again for the second worker below.
    const auto result = results[0];
    EXPECT_EQ(result.status, "done");
    EXPECT_EQ(result.total, 2);
    EXPECT_EQ(result.failed, 2);
    EXPECT_TRUE(lines_of(lines).contains("[caption] ERRORE b.mkv: path DB mancante"));
    ASSERT_FALSE(progress.isEmpty());
    // Failed jobs count as progress too: the last value is 2 although neither caption was
    // rewritten.
    EXPECT_EQ(progress.last().at(0).toInt(), 2);
    EXPECT_FALSE(worker.is_running());
    loop->stop();

    // Without a live loop the worker ends at once, every job failed.
    TelegramCaptionWorker idle(jobs, {}, index, nullptr, {});
    results.clear();
    QObject::connect(&idle, &TelegramCaptionWorker::finished_result, &idle,
                     [&](const qv::channels::captions::RewriteResult& r) { results.push_back(r); });
    // Without a loop the result is emitted within start(), so it is checked straight away, with no
    // waiting macro.
    idle.start();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].failed, 2);
}

} // namespace
