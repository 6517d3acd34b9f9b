// The Qt faces of the server-side copies: what they signal when the account's loop is gone, that a run on
// a live loop reports back on the GUI thread, and the live controls' lines.

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/loop.h"
#include "pages/channel_backup/workers/channel_backup_worker.h"
#include "pages/file_manager/workers/selected_messages_copy_worker.h"
#include "support/sim_telegram.h"

namespace {

namespace cp = qv::channels::copy;
using qv::pages::ChannelBackupWorker;
using qv::pages::SelectedMessagesCopyWorker;

// Collects the first argument of each recorded emission in order, so a whole log can be compared
// with one list.
QStringList lines_of(const QSignalSpy& spy)
{
    QStringList out;
    for (const auto& call : spy)
        out << call.at(0).toString();
    return out;
}

TEST(CopyWorkers, WithoutALiveLoopNothingStartsAndTheUserIsToldToRestart)
{
    qv::test::SimTelegramBuilder builder;
    auto sim = builder.build();
    // The loop is created but start() is not called on it, which is the state the workers have to
    // detect.
    auto stopped = std::make_shared<qv::Loop>("stopped");
    cp::BackupServices backup;
    backup.main_client = sim->user_client();
    ChannelBackupWorker worker(stopped, backup, std::make_shared<qv::InlineRunner>(), cp::BackupRequest{});
    QSignalSpy logs(&worker, &ChannelBackupWorker::log);
    QSignalSpy finished(&worker, &ChannelBackupWorker::finished);
    worker.start();
    // No event loop is spun between start() and this check, so the refusal has to be signalled
    // from within start() itself.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(lines_of(logs), QStringList{"[Backup] Client Telegram non disponibile: riavvia Quiverly e riprova."});

    cp::SelectedCopyServices selected;
    selected.client = sim->user_client();
    cp::SelectedCopyRequest request;
    // Three default jobs are enough: the last argument checked below must be 3, so a refused run
    // still reports how many files it was asked to copy.
    request.jobs.resize(3);
    SelectedMessagesCopyWorker copy(stopped, selected, std::make_shared<qv::InlineRunner>(), request);
    QSignalSpy results(&copy, &SelectedMessagesCopyWorker::finished_result);
    copy.start();
    // An assertion rather than an expectation, because the lines below index into the first
    // result.
    ASSERT_EQ(results.count(), 1);
    EXPECT_FALSE(results.at(0).at(0).toBool());
    EXPECT_EQ(results.at(0).at(1).toString(), "Client Telegram non disponibile: riavvia Quiverly e riprova.");
    EXPECT_EQ(results.at(0).at(3).toInt(), 3);
}

TEST(CopyWorkers, ARunOnTheLoopEndsWithOneResultOnTheGuiThread)
{
    qv::test::SimTelegramBuilder builder;
    auto sim = builder.build();
    auto loop = std::make_shared<qv::Loop>("account");
    loop->start();
    cp::SelectedCopyServices services;
    services.client = sim->user_client();
    cp::SelectedCopyRequest request;
    request.destinations = cp::destinations_from_json("123", "channel", "");
    SelectedMessagesCopyWorker worker(loop, services, std::make_shared<qv::InlineRunner>(), request);
    QSignalSpy results(&worker, &SelectedMessagesCopyWorker::finished_result);
    worker.start();
    // Spins the GUI event loop for up to ten seconds, since a result coming from the account's
    // loop can reach this thread only while events are processed.
    QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 10000);
    // The request has a destination but no jobs, so the run ends with this message and the test
    // needs no posted files.
    EXPECT_EQ(results.at(0).at(1).toString(), "Nessun file selezionato.");
    EXPECT_FALSE(worker.isRunning());
    loop->stop();
}

TEST(CopyWorkers, TheLiveControlsSayWhatTheyDid)
{
    qv::test::SimTelegramBuilder builder;
    auto sim = builder.build();
    cp::BackupServices backup;
    backup.main_client = sim->user_client();
    cp::BackupRequest request;
    request.msg_per_minute = 10;
    // The loop is left unstarted: the rate, pause and stop controls must answer without a run in
    // progress.
    ChannelBackupWorker worker(std::make_shared<qv::Loop>("idle"), backup, std::make_shared<qv::InlineRunner>(), request);
    QSignalSpy logs(&worker, &ChannelBackupWorker::log);
    QSignalSpy rates(&worker, &ChannelBackupWorker::rate_changed);
    EXPECT_EQ(worker.msg_per_minute(), 10);
    // The return value is the rate really applied: 1000 is cut down to 300, and the getter, the
    // signal and the log line must agree with it.
    EXPECT_EQ(worker.set_msg_per_minute(1000), 300);
    EXPECT_EQ(worker.msg_per_minute(), 300);
    // The same call pauses and then resumes, which gives the "in pausa" and "ripreso" lines in
    // that order.
    worker.toggle_pause();
    worker.toggle_pause();
    worker.stop();
    ASSERT_EQ(rates.count(), 1);
    EXPECT_EQ(rates.at(0).at(0).toInt(), 300);
    EXPECT_EQ(lines_of(logs),
              (QStringList{"[Backup Streaming] Limite live aggiornato: 300 msg/min.", "[Backup] in pausa", "[Backup] ripreso",
                           "[Backup] Stop richiesto"}));

    cp::SelectedCopyServices selected;
    cp::SelectedCopyRequest to_user;
    // The destination's kind selects the log prefix: "user" gives "[Invia a utente]".
    to_user.destinations = cp::destinations_from_json(nlohmann::json{{"kind", "user"}, {"peer_id", 5}}, "channel", "");
    // There is no client and the runner is null, so pause and stop must not depend on either
    // before a run starts.
    SelectedMessagesCopyWorker copy(std::make_shared<qv::Loop>("idle"), selected, nullptr, to_user);
    QSignalSpy copy_logs(&copy, &SelectedMessagesCopyWorker::log);
    copy.toggle_pause();
    copy.stop();
    EXPECT_EQ(lines_of(copy_logs), (QStringList{"[Invia a utente] in pausa", "[Invia a utente] Stop richiesto"}));
}

} // namespace
