/*
 * Runs the Download page against the simulated account and an on-disk queue database, following
 * jobs through pause, restart, cancel and the loss of the account's loop. Jobs enter through the
 * page or are written straight to the same database with DownloadQueueStore, and results are read
 * from the page's rows and from the files in out. The page works asynchronously, so tests poll for
 * a status before asserting on it. A delay fault on the simulator's virtual clock holds a download
 * in flight until the test advances the clock or stops the loop.
 */
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>

#include "download_sim.h"

namespace qv::pages::downloads {
namespace {

using DownloadPageGui = DownloadSim;

// A paused job has to survive its page: the database row and the finished blocks on disk are all
// that the second page starts from.
TEST_F(DownloadPageGui, OneJobFinishesAPausedOneKeepsItsBlocksAndANewPageResumesIt)
{
    {
        // The inner scope destroys this page before the next one opens the same queue.
        auto tab = page();
        tab->add_download(request(small_id, "small.bin"));
        ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "small.bin", "done"); }));
        EXPECT_EQ(read_all(out / "small.bin"), small);
        EXPECT_EQ(fs::status(out / "small.bin").permissions() &
                      (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
                  fs::perms::none);

        // Every block waits on the simulator's virtual clock until the test moves it.
        ASSERT_TRUE(sim->admin().add_fault(kPhone, "upload.getFile", mtproto::sim::Action::delay(2s), -1).ok());
        tab->add_download(request(big_id, "big.bin"));
        ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "big.bin", "running"); }));
        click_on_row(*tab, "big.bin", "pauseButton");
        // The blocks are let go only once the pause is in: all of them at once would finish the file.
        ASSERT_TRUE(tab->wait_until_handled(10s));
        // Each poll moves the clock by the length of one delay, which releases blocks already
        // requested so that the download can reach its pause.
        ASSERT_TRUE(qv::test::wait_until([&] {
            sim->clock.advance(2s);
            return has_status(*tab, "big.bin", "paused");
        }));
        // The destination name appears only once the file is complete; until then the blocks sit
        // in a hidden folder beside it.
        EXPECT_FALSE(fs::exists(out / "big.bin"));
        EXPECT_TRUE(fs::exists(out / ".big.bin.qvparts"));
        EXPECT_EQ(find(*tab, "big.bin")->total_bytes, static_cast<std::int64_t>(big.size()));
    }
    // With the delay still set, the resumed blocks would wait on a clock that nobody moves any
    // more.
    ASSERT_TRUE(sim->admin().clear_faults().ok());
    auto tab = page();
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "big.bin", "paused"); }));
    click_on_row(*tab, "big.bin", "resumeButton");
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "big.bin", "done"); }));
    EXPECT_EQ(read_all(out / "big.bin"), big);
    EXPECT_FALSE(fs::exists(out / ".big.bin.qvparts"));
    // One attempt for the run that was paused and one for the resumed run.
    EXPECT_EQ(find(*tab, "big.bin")->attempts, 2);
}

TEST_F(DownloadPageGui, ARunningRowLeftInTheDatabaseIsQueuedAgain)
{
    // Writing the row before any page exists imitates a process that ended in the middle of a
    // download.
    const dq::DownloadQueueStore store(queue_db);
    dq::NewJob job;
    job.channel_id = channel;
    job.message_id = big_id;
    job.dest_path = (out / "left.bin").string();
    const auto id = must(store.create_job(job));
    must(store.mark_running(id, "main-user"));

    // Automatic start is off, so the recovered job stays queued long enough to be examined.
    auto tab = page(false);
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "left.bin", "queued"); }));
    const auto row = find(*tab, "left.bin");
    EXPECT_EQ(row->error, dq::kInterrupted);
    EXPECT_EQ(row->worker_label, "");
    auto* table = tab->findChild<QTableWidget*>(QStringLiteral("downloadJobsTable"));
    // It is the only job, so it is in row 0; column 5 shows the error text to the user.
    EXPECT_EQ(table->item(0, 5)->text().toStdString(), dq::kInterrupted);

    // Cancelling it drops its resume state and never touches a file at its destination.
    fs::create_directories(out / ".left.bin.qvparts");
    // An invented block gives the cancel something to remove, while the file written next must
    // come through untouched.
    std::ofstream(out / ".left.bin.qvparts" / "part_000000") << "block";
    std::ofstream(out / "left.bin") << "the user's own";
    click_on_row(*tab, "left.bin", "cancelButton");
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "left.bin", "canceled"); }));
    EXPECT_FALSE(fs::exists(out / ".left.bin.qvparts"));
    EXPECT_EQ(read_all(out / "left.bin"), "the user's own");
}

TEST_F(DownloadPageGui, ADownloadCutByTheAccountsLoopStoppingIsQueuedAtOnceAndResumesOnTheNextAccount)
{
    auto tab = page();
    // The blocks wait on the virtual clock, which this test never moves: the download is in flight.
    ASSERT_TRUE(sim->admin().add_fault(kPhone, "upload.getFile", mtproto::sim::Action::delay(2s), -1).ok());
    tab->add_download(request(big_id, "big.bin"));
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "big.bin", "running"); }));
    EXPECT_EQ(tab->running_download_count(), 1) << "what the closing dialog names";

    // A logout: the account's loop stops with the download unfinished.
    const auto old_loop = loop;
    // Holds the old loop and client until the test ends, although the fixture's members are
    // replaced below.
    const auto old_client = client;
    old_loop->stop();
    // The clock has not moved, so the change to queued comes from the loop stopping and not from a
    // block arriving.
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "big.bin", "queued"); }));
    EXPECT_EQ(find(*tab, "big.bin")->error, dq::kInterrupted);
    EXPECT_EQ(find(*tab, "big.bin")->worker_label, "");
    EXPECT_FALSE(tab->has_running_work());
    EXPECT_EQ(tab->running_download_count(), 0);

    // The next login brings a new client on a new loop; the queued download goes on there.
    ASSERT_TRUE(sim->admin().clear_faults().ok());
    loop = std::make_shared<Loop>("account-2");
    loop->start();
    client =
        sim->factory()->user_client(loop->executor(), sim->login(kPhone)->session_string(), sim->options());
    auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
        co_await c->connect();
        (void)co_await c->get_dialogs();
    };
    ASSERT_TRUE(loop->submit(connect(client), 10s).ok());
    // The page is told explicitly about the new account; the job then runs to its end without a
    // click on resume.
    tab->account_connected();
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "big.bin", "done"); }));
    EXPECT_EQ(read_all(out / "big.bin"), big);
}

// Under a real display (QT_QPA_PLATFORM=xcb) with QV_SHOT_DIR set, the page in its four states is saved
// as <dir>/download_page.png.
TEST_F(DownloadPageGui, ShowsEveryStateOnARealDisplay)
{
    const auto shot_dir = qEnvironmentVariable("QV_SHOT_DIR");
    // Both conditions gate the picture only; the status checks run on the offscreen platform too.
    const bool real_display = QGuiApplication::platformName() == QStringLiteral("xcb");
    const dq::DownloadQueueStore store(queue_db);
    auto tab = page(false, false);
    auto add = [&](const std::string& name) {
        dq::NewJob job;
        job.channel_id = channel;
        job.message_id = big_id;
        job.dest_path = (out / name).string();
        return must(store.create_job(job));
    };
    // The rows are written after the page's first list, so its start recovers none of them.
    bool listed = false;
    // Connected before the first wait, so that the initial listing is not missed.
    QObject::connect(tab.get(), &DownloadTab::jobs_reloaded, tab.get(), [&] { listed = true; });
    ASSERT_TRUE(qv::test::wait_until([&] { return listed; }));
    const auto running = add("Film in corso.mkv");
    const auto paused = add("Serie in pausa.mkv");
    const auto failed = add("Documento.pdf");
    const auto done = add("Musica.flac");
    // Rows start out queued and are moved to their states through the store, so no download has to
    // run.
    must(store.mark_running(running, "2/2 bot + main-user"));
    (void)must(store.update_running_progress({running, 6 * 1024 * 1024, 10 * 1024 * 1024, 3.2 * 1024 * 1024}));
    must(store.set_status(paused, "paused"));
    must(store.set_status(failed, "error", "Messaggio o media non trovato (ID=42)"));
    std::ofstream(out / "Musica.flac") << "flac";
    (void)must(store.complete_job(done, out / "Musica.flac", "main-user"));
    // The store changed the database without the page's knowledge, so the list must be reloaded by
    // hand.
    tab->reload_jobs();
    ASSERT_TRUE(qv::test::wait_until([&] { return tab->jobs().size() == 4; }));
    EXPECT_TRUE(has_status(*tab, "Film in corso.mkv", "running"));
    EXPECT_TRUE(has_status(*tab, "Documento.pdf", "error"));
    if (shot_dir.isEmpty() || !real_display)
        return;
    tab->setWindowTitle(QStringLiteral("Download"));
    tab->resize(1000, 420);
    tab->show();
    ASSERT_TRUE(qv::test::wait_until([&] { return tab->isVisible(); }));
    // Visible does not yet mean painted; the pause gives the display time to draw the page before
    // the grab.
    QTest::qWait(300);
    const auto image = tab->screen()->grabWindow(tab->winId()).toImage();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(shot_dir + QStringLiteral("/download_page.png")));
    QSet<QRgb> colours;
    int white = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb pixel = image.pixel(x, y);
            colours.insert(pixel);
            white += qRed(pixel) > 245 && qGreen(pixel) > 245 && qBlue(pixel) > 245 ? 1 : 0;
        }
    // Every second pixel is sampled, and adding 1 before halving counts the last one of an odd
    // size: 5 rows give 0, 2 and 4, so 3. An image of 1000 by 420 has 105000 samples and must have
    // fewer than 94500 white ones.
    const int samples = ((image.height() + 1) / 2) * ((image.width() + 1) / 2);
    // An unpainted window would show one or two colours, while text, borders and progress bars
    // bring many more.
    EXPECT_GT(colours.size(), 16);
    EXPECT_LT(white, samples * 9 / 10) << "the page is mostly white";
}

} // namespace
} // namespace qv::pages::downloads
