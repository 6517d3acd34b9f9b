// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "pages/downloads/download_tab.h"
#include "storage/download_queue/download_queue_store.h"
#include "storage/index/index_db.h"
#include "support/must.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::pages::downloads {
namespace {

namespace fs = std::filesystem;
namespace dq = storage::download_queue;
using namespace std::chrono_literals;
using qv::test::must;

constexpr const char* kPhone = "+390000000001";

std::string read_all(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// A channel with a small and a 3 MiB document, the account on a loop of its own, and a queue database.
class DownloadPageGui : public ::testing::Test
{
protected:
    DownloadPageGui()
    {
        EXPECT_TRUE(storage::index::create_tables(root / "database.db").ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kPhone, "Owner").channel(kPhone, "Film");
        sim = builder.build();
        channel = std::to_string(builder.channels().front());
        auto poster = sim->login(kPhone);
        small = qv::test::pattern_bytes(200 * 1024, 3);
        big = qv::test::pattern_bytes(3 * 1024 * 1024, 4);
        small_id = std::to_string(sim->post_document(channel, kPhone, small, "small.bin").id);
        big_id = std::to_string(sim->post_document(channel, kPhone, big, "big.bin").id);
        loop->start();
        client = sim->factory()->user_client(loop->executor(), poster->session_string(), sim->options());
        auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->connect();
            (void)co_await c->get_dialogs();
        };
        EXPECT_TRUE(loop->submit(connect(client), 10s).ok());
        fs::create_directories(out);
    }

    ~DownloadPageGui() override
    {
        loop->stop();
        client.reset();
    }

    std::unique_ptr<DownloadTab> page(bool autostart = true, bool with_account = true)
    {
        DownloadPageServices services;
        services.autostart = autostart;
        services.queue_db = queue_db;
        if (with_account)
            services.current_account = [this] { return std::optional<ui::CurrentAccount>({client, loop}); };
        auto tab = std::make_unique<DownloadTab>(std::move(services));
        tab->resize(900, 420);
        return tab;
    }

    AddDownloadRequest request(const std::string& message, const std::string& name)
    {
        AddDownloadRequest r;
        r.channel_id = channel;
        r.message_id = message;
        r.dest_path = (out / name).string();
        r.file_name = name;
        r.requested_bot_limit = 0;
        return r;
    }

    static std::optional<dq::DownloadJob> find(const DownloadTab& tab, const std::string& name)
    {
        for (const auto& job : tab.jobs())
            if (job.file_name == name)
                return job;
        return std::nullopt;
    }

    static bool has_status(const DownloadTab& tab, const std::string& name, const std::string& status)
    {
        const auto job = find(tab, name);
        return job && job->status == status;
    }

    static void click_on_row(DownloadTab& tab, const std::string& name, const char* button)
    {
        auto* table = tab.findChild<QTableWidget*>(QStringLiteral("downloadJobsTable"));
        ASSERT_NE(table, nullptr);
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, 0)->text() == QString::fromStdString(name))
                table->selectRow(row);
        auto* b = tab.findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_NE(b, nullptr);
        b->click();
    }

    qv::test::TempDataRoot root;
    fs::path out = root / "out";
    fs::path queue_db = root / "download_queue.db";
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::string channel;
    std::string small;
    std::string big;
    std::string small_id;
    std::string big_id;
    std::shared_ptr<Loop> loop = std::make_shared<Loop>("account");
    std::shared_ptr<mtproto::Client> client;
};

TEST_F(DownloadPageGui, OneJobFinishesAPausedOneKeepsItsBlocksAndANewPageResumesIt)
{
    {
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
        ASSERT_TRUE(qv::test::wait_until([&] {
            sim->clock.advance(2s);
            return has_status(*tab, "big.bin", "paused");
        }));
        EXPECT_FALSE(fs::exists(out / "big.bin"));
        EXPECT_TRUE(fs::exists(out / ".big.bin.qvparts"));
        EXPECT_EQ(find(*tab, "big.bin")->total_bytes, static_cast<std::int64_t>(big.size()));
    }
    ASSERT_TRUE(sim->admin().clear_faults().ok());
    auto tab = page();
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "big.bin", "paused"); }));
    click_on_row(*tab, "big.bin", "resumeButton");
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "big.bin", "done"); }));
    EXPECT_EQ(read_all(out / "big.bin"), big);
    EXPECT_FALSE(fs::exists(out / ".big.bin.qvparts"));
    EXPECT_EQ(find(*tab, "big.bin")->attempts, 2);
}

TEST_F(DownloadPageGui, ARunningRowLeftInTheDatabaseIsQueuedAgain)
{
    const dq::DownloadQueueStore store(queue_db);
    dq::NewJob job;
    job.channel_id = channel;
    job.message_id = big_id;
    job.dest_path = (out / "left.bin").string();
    const auto id = must(store.create_job(job));
    must(store.mark_running(id, "main-user"));

    auto tab = page(false);
    ASSERT_TRUE(qv::test::wait_until([&] { return has_status(*tab, "left.bin", "queued"); }));
    const auto row = find(*tab, "left.bin");
    EXPECT_EQ(row->error, dq::kInterrupted);
    EXPECT_EQ(row->worker_label, "");
    auto* table = tab->findChild<QTableWidget*>(QStringLiteral("downloadJobsTable"));
    EXPECT_EQ(table->item(0, 5)->text().toStdString(), dq::kInterrupted);
}

// Under a real display (QT_QPA_PLATFORM=xcb) with QV_SHOT_DIR set, the page in its four states is saved
// as <dir>/download_page.png.
TEST_F(DownloadPageGui, ShowsEveryStateOnARealDisplay)
{
    const auto shot_dir = qEnvironmentVariable("QV_SHOT_DIR");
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
    QObject::connect(tab.get(), &DownloadTab::jobs_reloaded, tab.get(), [&] { listed = true; });
    ASSERT_TRUE(qv::test::wait_until([&] { return listed; }));
    const auto running = add("Film in corso.mkv");
    const auto paused = add("Serie in pausa.mkv");
    const auto failed = add("Documento.pdf");
    const auto done = add("Musica.flac");
    must(store.mark_running(running, "2/2 bot + main-user"));
    (void)must(store.update_running_progress({running, 6 * 1024 * 1024, 10 * 1024 * 1024, 3.2 * 1024 * 1024}));
    must(store.set_status(paused, "paused"));
    must(store.set_status(failed, "error", "Messaggio o media non trovato (ID=42)"));
    std::ofstream(out / "Musica.flac") << "flac";
    (void)must(store.complete_job(done, out / "Musica.flac", "main-user"));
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
    const int samples = ((image.height() + 1) / 2) * ((image.width() + 1) / 2);
    EXPECT_GT(colours.size(), 16);
    EXPECT_LT(white, samples * 9 / 10) << "the page is mostly white";
}

} // namespace
} // namespace qv::pages::downloads
