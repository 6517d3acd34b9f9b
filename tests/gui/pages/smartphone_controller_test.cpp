// The phone backup import's Qt face over the simulated Telegram: the account signed in on a loop of its
// own, the run's database steps on a one-thread pool the test can hold.

#include <future>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include "base/loop.h"
#include "base/worker_pool.h"
#include "pages/smartphone/workers/smartphone_import_controller.h"
#include "storage/index/index_db.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::pages::smartphone {
namespace {

using namespace std::chrono_literals;
constexpr const char* kPhone = "+390000000001";

// Each test gets its own simulated account, database, loop, pool and controller. The connected
// slots append one word per signal to `heard`, so a test checks both which signals came and in
// what order. Since the controller is also the context object of each connection, the slots run on
// its thread, here the test's own, and `heard`, `last` and `running_at_end` need no lock.
class SmartphoneController : public ::testing::Test
{
protected:
    SmartphoneController()
    {
        db = root / "database.db";
        EXPECT_TRUE(storage::index::create_tables(db).ok());
        test::SimTelegramBuilder builder;
        builder.user(kPhone, "Owner");
        sim = builder.build();
        owner = sim->admin().account_id(kPhone).value();
        auto poster = sim->login(kPhone);
        self = sim->run(poster->get_input_peer(mtproto::Self{}));
        loop->start();
        // This second client reuses the poster's session string and runs on the account's loop,
        // which is why the loop is started first.
        client = sim->factory()->user_client(loop->executor(), poster->session_string(), sim->options());
        // The client comes in as a parameter, not a capture, so the coroutine frame owns a
        // reference and keeps it alive even if the 10 s wait gives up first.
        auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->connect();
            (void)co_await c->get_me();
        };
        EXPECT_TRUE(loop->submit(connect(client), 10s).ok());
        controller = std::make_unique<SmartphoneImportController>(client, loop, db, "", pool);
        QObject::connect(controller.get(),
                         &SmartphoneImportController::devices_updated,
                         controller.get(),
                         [this](const SmartphoneObject&) { heard.push_back("devices"); });
        QObject::connect(controller.get(),
                         &SmartphoneImportController::completed,
                         controller.get(),
                         [this](const SmartphoneObject& r) {
                             heard.push_back("completed");
                             last = r.value;
                             // Read inside the slot, because the test needs the state at the very
                             // moment `completed` is heard, not some time later.
                             running_at_end = controller->is_running();
                         });
        QObject::connect(controller.get(),
                         &SmartphoneImportController::cancelled,
                         controller.get(),
                         [this](const SmartphoneObject& r) {
                             heard.push_back("cancelled");
                             last = r.value;
                         });
        QObject::connect(controller.get(),
                         &SmartphoneImportController::error,
                         controller.get(),
                         [this](const QString& text) { heard.push_back("error " + text.toStdString()); });
    }

    ~SmartphoneController() override
    {
        // A failed ASSERT can leave a test while the pool is still held. Without this release the
        // run would stay stuck behind the gate and the wait below could not see it end. The
        // controller then goes before the loop and pool it was given.
        release();
        (void)test::wait_until([&] { return !controller->is_running(); });
        controller.reset();
        loop->stop();
        pool->stop();
    }

    // Every backup carries device ID p1, the one the tests pass to `start_import`; `n` varies the
    // bytes and the file name, so 1 gives "bytes 1" and IMG_1.jpg.
    void post_backup(int n)
    {
        const auto blob = sim->server().store().put_blob_bytes("bytes " + std::to_string(n));
        const mtproto::sim::DocumentSpec document{*blob, "IMG_" + std::to_string(n) + ".jpg", {}, false, {}};
        const std::string caption =
            "Quiverly-Media: 1\nDevice ID: p1\nfileName: IMG_" + std::to_string(n) + ".jpg";
        (void)sim->server().send_document(mtproto::sim::Caller::as(owner), self, document, {caption, {}});
    }

    /// Holds the pool's one thread until release(): the run waits at its first database step.
    void hold()
    {
        gate = std::make_shared<std::promise<void>>();
        // Call this before starting a run: with one thread, whatever the run posts afterwards
        // queues behind this wait.
        pool->post([wait = gate->get_future().share()] { wait.wait(); });
    }

    void release()
    {
        // Dropping the gate makes a second call harmless, so the destructor can release again
        // after a test already did; setting the same promise twice would throw.
        if (gate) {
            gate->set_value();
            gate.reset();
        }
    }

    // Looks only at the newest entry, so a test that starts a second run must clear `heard` first,
    // or the previous ending satisfies the wait at once.
    bool ended()
    {
        return test::wait_until([&] {
            return !heard.empty() && (heard.back() == "completed" || heard.back() == "cancelled" ||
                                      heard.back().rfind("error", 0) == 0);
        });
    }

    // Declared first and so destroyed last, after the members that work with the database beneath
    // it.
    test::TempDataRoot root;
    std::filesystem::path db;
    std::unique_ptr<test::SimTelegram> sim;
    std::int64_t owner = 0;
    mtproto::InputPeer self;
    std::shared_ptr<Loop> loop = std::make_shared<Loop>("account");
    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(1);
    std::shared_ptr<mtproto::Client> client;
    std::unique_ptr<SmartphoneImportController> controller;
    std::shared_ptr<std::promise<void>> gate;
    std::vector<std::string> heard;
    nlohmann::json last;
    // Starts true, so a false value proves that the `completed` slot ran and found the controller
    // idle.
    bool running_at_end = true;
};

TEST_F(SmartphoneController, AnImportAskedForWhileADiscoveryRunsIsRefusedAndNeverRuns)
{
    post_backup(1);
    hold();
    ASSERT_TRUE(controller->start_discovery());
    EXPECT_TRUE(controller->is_running());
    EXPECT_FALSE(controller->start_import({"p1"}));
    release();
    ASSERT_TRUE(ended());
    EXPECT_EQ(heard, (std::vector<std::string>{"devices", "completed"}));
    EXPECT_TRUE(last.contains("found")) << last.dump();
    // Keeps the event loop turning so that signals from a wrongly queued import would still arrive
    // and be counted.
    QTest::qWait(200);
    EXPECT_EQ(heard.size(), 2u) << "the refused import never ran";
    SQLite::Database index(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(index.execAndGet("SELECT count(*) FROM files").getInt64(), 0);
}

TEST_F(SmartphoneController, ACancelAskedWhileIdleDoesNotStopTheNextRun)
{
    post_backup(1);
    // Were this request remembered, the discovery below would end in "cancelled" instead of
    // "completed".
    controller->request_cancel();
    ASSERT_TRUE(controller->start_discovery());
    ASSERT_TRUE(ended());
    EXPECT_EQ(heard.back(), "completed");
    EXPECT_EQ(last["status"], "done");
    EXPECT_EQ(last["scanned"], 1);
}

TEST_F(SmartphoneController, ACancelledImportTellsTheDevicesAndThenCancelled)
{
    post_backup(1);
    post_backup(2);
    ASSERT_TRUE(controller->start_discovery());
    ASSERT_TRUE(ended());
    heard.clear();
    // With the pool held, the cancel is certain to be asked before the import gets past its first
    // database step.
    hold();
    ASSERT_TRUE(controller->start_import({"p1"}));
    controller->request_cancel();
    release();
    ASSERT_TRUE(ended());
    EXPECT_EQ(heard, (std::vector<std::string>{"devices", "cancelled"}));
    EXPECT_EQ(last["status"], "cancelled");
}

TEST_F(SmartphoneController, AnImportEndedByADroppedLinkTellsOnlyTheError)
{
    post_backup(1);
    ASSERT_TRUE(controller->start_discovery());
    ASSERT_TRUE(ended());
    heard.clear();
    mtproto::sim::Match search;
    search.method = "messages.search";
    search.times = -1;
    // Added only after the discovery has ended, so the import alone meets the broken link.
    sim->faults().add(search, mtproto::sim::Action::disconnect());
    ASSERT_TRUE(controller->start_import({"p1"}));
    ASSERT_TRUE(ended());
    // Exactly one entry means that neither "devices" nor "completed" accompanied the error.
    ASSERT_EQ(heard.size(), 1u) << heard.front();
    EXPECT_EQ(heard[0].rfind("error ", 0), 0u);
}

TEST_F(SmartphoneController, RightAfterCompletedANewStartIsAccepted)
{
    post_backup(1);
    ASSERT_TRUE(controller->start_import());
    ASSERT_TRUE(ended());
    EXPECT_EQ(heard.back(), "completed");
    EXPECT_FALSE(running_at_end);
    EXPECT_EQ(last["imported"], 1);
    EXPECT_TRUE(controller->start_discovery());
    // Four is two signals from the import plus two from the discovery. `ended()` would not do
    // here, as the import's "completed" is still the last entry when the wait begins.
    ASSERT_TRUE(test::wait_until([&] { return heard.size() == 4u; }));
}

} // namespace
} // namespace qv::pages::smartphone
