// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "channels/scan/scan_store.h"
#include "shell/channel_scanner.h"
#include "storage/index/index_db.h"
#include "support/checked_scan_store.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhone = "+390000000001";

// The runner is built from a reference to the pool, so the pool has to be declared first. Members
// are built in that order and destroyed in reverse, which means the runner is gone before its
// pool.
struct Workers
{
    WorkerPool pool{2};
    WorkerPoolRunner runner{pool};
};

/// A simulated channel with three documents, the account signed in on a loop of its own, and an index.
class TelegramChannelScannerTest : public ::testing::Test
{
protected:
    // Setup runs in dependent steps: the index tables, then the simulated channel and its
    // documents, then the loop, and last the client and the store, which both need the running
    // loop. The checks are EXPECT ones, so a failed step is reported but the test body still runs.
    TelegramChannelScannerTest()
    {
        db = root / "database.db";
        EXPECT_TRUE(storage::index::create_tables(db).ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kPhone, "Owner").channel(kPhone, "Film", "filmvault");
        sim = builder.build();
        const auto owner = sim->admin().account_id(kPhone).value();
        auto poster = sim->login(kPhone);
        const auto peer = sim->run(poster->get_input_peer(builder.channels().front()));
        // Together with the service message that opens the channel, the three documents give it
        // four messages, which is why the first test expects totals of 4.
        for (const char* name : {"a.mkv", "b.mkv", "c.mkv"}) {
            const auto blob = sim->server().store().put_blob_bytes(name);
            const mtproto::sim::DocumentSpec document{*blob, name, {}, false, {}};
            (void)sim->server().send_document(mtproto::sim::Caller::as(owner), peer, document, {});
        }
        loop->start();
        client = sim->factory()->user_client(loop->executor(), poster->session_string(), sim->options());
        // The client is a coroutine parameter rather than a capture: parameters are copied into
        // the coroutine's frame, so the shared pointer keeps the client alive for as long as the
        // task exists.
        auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->connect();
            (void)co_await c->get_entity("@filmvault");
        };
        EXPECT_TRUE(loop->submit(connect(client), 10s).ok());
        // This task runs on the loop and hands back the id of the loop's own thread. The checked
        // store gets that id, and the first test expects the store's on_loop counter to stay at
        // zero.
        auto thread_of_loop = []() -> mtproto::Task<std::thread::id> { co_return std::this_thread::get_id(); };
        const auto loop_thread = loop->submit(thread_of_loop(), 10s);
        EXPECT_TRUE(loop_thread.ok());
        store = std::make_shared<qv::test::CheckedScanStore>(
            std::make_shared<channels::IndexScanStore>(db, storage::index::IdentifierKeys::off(), system_clock()),
            loop_thread.value_or(std::thread::id()));
    }

    // The loop stops in the destructor body, while the simulator, the client and the store are
    // still alive, because members are destroyed only after the body has finished.
    ~TelegramChannelScannerTest() override { loop->stop(); }

    // Each call makes a new scanner with its own workers, but all of them share the fixture's
    // client, loop and store. A test can therefore set a hook on the store, or read its counters,
    // from outside the scanner.
    std::unique_ptr<TelegramChannelScanner> scanner()
    {
        ScanRequest request;
        request.client = client;
        request.loop = loop;
        request.channel = QStringLiteral("@filmvault");
        request.destination_folder = "0000000000";
        request.accurate = true;
        ChannelScanServices services;
        auto workers = std::make_shared<Workers>();
        // This aliasing pointer points at the runner but shares ownership of the whole Workers
        // object. The pool thus lives until the last copy of the runner pointer is dropped, even
        // if the scanner is destroyed earlier.
        services.runner = std::shared_ptr<BlockingRunner>(workers, &workers->runner);
        services.open_store = [s = store] { return s; };
        return std::make_unique<TelegramChannelScanner>(request, std::move(services));
    }

    // The count goes through a separate read-only connection, so it sees what has been committed
    // to the database file and not what a scan still holds in an open transaction.
    std::int64_t rows()
    {
        SQLite::Database index(db.string(), SQLite::OPEN_READONLY);
        return index.execAndGet("SELECT count(*) FROM files").getInt64();
    }

    // The root is declared first and so destroyed last, after the store that works on the database
    // inside it.
    qv::test::TempDataRoot root;
    std::filesystem::path db;
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::shared_ptr<Loop> loop = std::make_shared<Loop>("account");
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<qv::test::CheckedScanStore> store;
};

TEST_F(TelegramChannelScannerTest, ItsSignalsArriveOnTheGuiThreadAndTheScanEndsOnce)
{
    auto scan = scanner();
    std::vector<std::string> heard;
    bool off_gui = false;
    // The off_gui flag is sticky: one call on another thread sets it for the rest of the test,
    // whatever later calls do.
    const auto note = [&](std::string what) {
        off_gui = off_gui || QThread::currentThread() != qApp->thread();
        heard.push_back(std::move(what));
    };
    // The scanner is also the context object, so the slot runs in the thread the scanner belongs
    // to and the connection ends with it.
    QObject::connect(scan.get(), &ChannelScanner::progress_update, scan.get(), [&](qint64 current, qint64 total) {
        note("progress " + std::to_string(current) + "/" + std::to_string(total));
    });
    QObject::connect(scan.get(), &ChannelScanner::post_scan_update, scan.get(), [&](int percent, const QString&) {
        note("step " + std::to_string(percent));
    });
    QObject::connect(scan.get(), &ChannelScanner::scan_completed, scan.get(), [&](const QString& text) {
        // A completion with any other text is noted as "completed?". It still starts with
        // "completed", so the wait below ends at once, and the comparison then fails with the odd
        // entry shown.
        note(text.contains("Importati nella cartella scelta: 3") ? "completed" : "completed?");
    });
    QObject::connect(scan.get(), &ChannelScanner::error, scan.get(), [&](const QString& text) {
        note("error " + text.toStdString());
    });
    scan->start();
    EXPECT_TRUE(scan->isRunning());
    ASSERT_TRUE(qv::test::wait_until([&] { return !heard.empty() && heard.back().rfind("completed", 0) == 0; }));
    // The end of the run is awaited separately from the completion signal, so the test does not
    // rely on isRunning() being false already when that signal arrives.
    ASSERT_TRUE(qv::test::wait_until([&] { return !scan->isRunning(); }));
    // Against the newest message id: the channel's "created" service message is read and counted too.
    const std::vector<std::string> expected{"progress 2/4",
                                            "progress 3/4",
                                            "progress 4/4",
                                            "step 5",
                                            "step 25",
                                            "step 55",
                                            "step 85",
                                            "step 100",
                                            "completed"};
    // The whole sequence is compared, so a missing, repeated or reordered signal fails, and so
    // does an error entry.
    EXPECT_EQ(heard, expected);
    EXPECT_FALSE(off_gui);
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(store->on_loop.load(), 0);
}

TEST_F(TelegramChannelScannerTest, DestroyedWhileRunningItStopsTheScanAndHearsNoMore)
{
    // The scan is held in its first index read until the scanner is gone.
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false, released = false;
    // The hook blocks the thread that performs the index read until the test sets released; other
    // operations pass straight through. It captures locals by reference, so those must outlive the
    // last store call.
    store->before = [&](const std::string& operation) {
        if (operation != "existing_messages")
            return;
        std::unique_lock lock(mutex);
        reading = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test thread lock it to see reading and later
        // to set released. The predicate covers spurious wakeups.
        changed.wait(lock, [&] { return released; });
    };
    auto scan = scanner();
    int heard = 0;
    // The receiver is the application object, not the scanner. A queued call already posted to it
    // would still be delivered after the scanner is destroyed, so a late signal would be counted.
    QObject::connect(scan.get(), &ChannelScanner::scan_cancelled, qApp, [&] { ++heard; });
    QObject::connect(scan.get(), &ChannelScanner::scan_completed, qApp, [&] { ++heard; });
    scan->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return reading; }));
    }
    // The scan is still blocked here and is released only further down, so the scanner's
    // destructor must return without waiting for it; otherwise the test would hang.
    scan.reset();
    {
        const std::lock_guard lock(mutex);
        // The flag changes under the mutex, so the change cannot fall between the hook's check of
        // the predicate and its sleep and be missed.
        released = true;
    }
    changed.notify_all();
    // The single close of the store marks the end of the scan's work on it, so rows() is read
    // after that.
    ASSERT_TRUE(qv::test::wait_until([&] { return store->closes.load() == 1; }));
    QTest::qWait(50); // anything still posted would arrive now
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(rows(), 0); // stopped at its first check, before any message
}

} // namespace
} // namespace qv::shell
