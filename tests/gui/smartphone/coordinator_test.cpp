/*
 * Drives the import coordinator from the GUI thread and checks what it tells its listeners. The
 * fixture builds it over a hand-driven controller, an in-memory store and a real worker pool, then
 * copies each signal into members that the tests compare. A run starts with a call on the
 * coordinator and ends when the test calls finish on the fake controller, which reports back
 * within that same call. Store reads and writes happen on the pool instead, so their results must
 * be waited for with the event loop running.
 */
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "base/worker_pool.h"
#include "gui/smartphone/fakes.h"
#include "support/qt_wait.h"

namespace qv::pages::smartphone {
namespace {

using nlohmann::json;
using test::FakeControl;
using test::FakeStore;
using test::phone;

constexpr std::int64_t kNow = 1700000000;

class SmartphoneCoordinator : public ::testing::Test
{
protected:
    /// A coordinator over the fake controller and store, its first device list landed.
    std::unique_ptr<SmartphoneImportCoordinator> make(json devices = json::array())
    {
        store = std::make_shared<FakeStore>(std::move(devices));
        auto owned = std::make_unique<FakeControl>();
        // Taken before ownership moves into the parts; the pointer is good only while the
        // coordinator that received the fake lives.
        control = owned.get();
        CoordinatorParts parts;
        parts.control = std::move(owned);
        parts.store = store;
        parts.pool = pool;
        parts.now = [this] {
            return now;
        };
        // Reads the flag at each call, so a test can begin or end a channel scan after the
        // coordinator is built.
        parts.can_start = [this] {
            return !scan_running;
        };
        parts.on_import_completed = [this](const json& summary) {
            callbacks.push_back(summary);
        };
        auto c = std::make_unique<SmartphoneImportCoordinator>(std::move(parts));
        QObject::connect(c.get(), &SmartphoneImportCoordinator::activity, c.get(), [this](const QString& t) {
            lines.push_back(t.toStdString());
        });
        QObject::connect(c.get(), &SmartphoneImportCoordinator::busy_changed, c.get(), [this](bool b) {
            busy_heard.push_back(b);
        });
        QObject::connect(
            c.get(), &SmartphoneImportCoordinator::devices_changed, c.get(), [this](const auto& d) {
                ++lists_heard;
                last_list = d;
            });
        QObject::connect(c.get(), &SmartphoneImportCoordinator::completed, c.get(), [this](const json& s) {
            completed.push_back(s);
        });
        QObject::connect(c.get(), &SmartphoneImportCoordinator::failed, c.get(), [this](const QString& t) {
            failures.push_back(t.toStdString());
        });
        // Nothing above asks for a list, so this counts on the coordinator starting a read by
        // itself and on the result arriving through the event loop after the connections are made.
        // EXPECT is used because ASSERT cannot leave a function that returns a value.
        EXPECT_TRUE(qv::test::wait_until([this] { return lists_heard >= 1; }));
        return c;
    }

    // Runs after the test's local coordinator is gone but before the members are destroyed, so a
    // job still on the pool finds the store alive.
    ~SmartphoneCoordinator() override { pool->stop(); }

    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(1);
    std::shared_ptr<FakeStore> store;
    FakeControl* control = nullptr;
    std::int64_t now = kNow;
    bool scan_running = false;
    std::vector<json> callbacks;
    std::vector<json> completed;
    std::vector<std::string> lines;
    std::vector<std::string> failures;
    std::vector<bool> busy_heard;
    int lists_heard = 0;
    std::vector<json> last_list;
};

TEST_F(SmartphoneCoordinator, TheListIsReadOffTheGuiThreadAndSortedByTitle)
{
    auto c = make(json::array({phone("z", "zeta"), phone("a", "Alfa"), phone("m", "beta")}));
    ASSERT_EQ(c->devices().size(), 3u);
    EXPECT_EQ(c->devices()[0]["device_id"], "a");
    EXPECT_EQ(c->devices()[1]["device_id"], "m");
    EXPECT_EQ(c->devices()[2]["device_id"], "z");
    ASSERT_FALSE(store->threads.empty());
    // The store notes the calling thread on each read, so this proves that the first read left the
    // GUI thread.
    EXPECT_NE(store->threads.front(), std::this_thread::get_id());
    // Both timers run: every minute, and once after 15 s.
    EXPECT_TRUE(c->timer()->isActive());
    EXPECT_EQ(c->timer()->interval(), 60000);
    EXPECT_FALSE(c->timer()->isSingleShot());
    EXPECT_TRUE(c->initial_timer()->isActive());
    EXPECT_TRUE(c->initial_timer()->isSingleShot());
    EXPECT_EQ(c->initial_timer()->interval(), 15000);
}

TEST_F(SmartphoneCoordinator, AFailedReadPublishesNoDevices)
{
    auto c = make(json::array({phone("p", "P")}));
    ASSERT_EQ(c->devices().size(), 1u);
    // Set after the first list has landed, so it is the refresh below that fails. That refresh
    // still publishes a list, an empty one, which replaces the device known before.
    store->fail_lists = true;
    const int before = lists_heard;
    (void)c->refresh_local_devices();
    ASSERT_TRUE(qv::test::wait_until([&] { return lists_heard == before + 1; }));
    EXPECT_TRUE(c->devices().empty());
    EXPECT_TRUE(failures.empty()) << "a read failure is a log line, not a failed run";
}

TEST_F(SmartphoneCoordinator, WithNoDeviceTheTimersNeverStartARunButTheButtonsDo)
{
    auto c = make();
    EXPECT_FALSE(c->run_due_imports());
    EXPECT_TRUE(control->imports.empty());
    EXPECT_TRUE(c->discover());
    EXPECT_EQ(lines.back(), "Controllo dei backup nei Messaggi salvati…");
    // Ends the discovery; without it the import below would be refused as a second run. The empty
    // list also shows that a manual import needs no known device.
    control->finish(json::array(), {{"scanned", 4}});
    EXPECT_TRUE(c->import_now());
    EXPECT_EQ(lines.back(), "Importazione dai Messaggi salvati avviata.");
}

TEST_F(SmartphoneCoordinator, ADeviceIsDueOnlyEnabledWithAnIntervalAndTheIntervalPassed)
{
    struct Case
    {
        const char* name;
        json device;
        bool due;
    };

    // A device is due when it is enabled, its interval is above zero and now minus the last import
    // is at least the interval. With 3600, an import 3600 seconds ago is due and one 3599 seconds
    // ago is not; a last import of 0 counts as long past.
    const Case cases[] = {
        {"manual only", phone("p", "P", 0, 0), false},
        {"disabled", phone("p", "P", 3600, 0, false), false},
        {"never imported", phone("p", "P", 3600, 0), true},
        {"exactly the interval ago", phone("p", "P", 3600, kNow - 3600), true},
        {"a second short", phone("p", "P", 3600, kNow - 3599), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Back to zero so that make waits for this round's coordinator. With the count left from
        // the previous round its wait would end at once, before the device is known.
        lists_heard = 0;
        auto c = make(json::array({k.device}));
        lines.clear();
        EXPECT_EQ(c->run_due_imports(), k.due);
        if (k.due) {
            EXPECT_TRUE(control->last_due_only);
            EXPECT_TRUE(control->imports.back().empty()) << "the service picks the due devices";
            EXPECT_EQ(lines, (std::vector<std::string>{"Controllo automatico dei backup smartphone…"}));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(SmartphoneCoordinator, BlankIdsImportEveryDevice)
{
    auto c = make(json::array({phone("p", "P")}));
    // Ids are trimmed and blank ones dropped. When none is left, the empty list handed to the
    // controller means every device.
    EXPECT_TRUE(c->import_now({"", "  "}));
    ASSERT_EQ(control->imports.size(), 1u);
    EXPECT_TRUE(control->imports.front().empty());
    EXPECT_FALSE(control->last_due_only);
    control->finish(json::array(), json::object());
    EXPECT_TRUE(c->import_now({" p1 ", ""}));
    EXPECT_EQ(control->imports.back(), (std::vector<std::string>{"p1"}));
}

TEST_F(SmartphoneCoordinator, ASecondStartIsRefusedAloudAndTheTimerStaysSilent)
{
    auto c = make(json::array({phone("p", "P", 3600, 0)}));
    ASSERT_TRUE(c->import_now());
    lines.clear();
    EXPECT_FALSE(c->import_now());
    EXPECT_EQ(lines, (std::vector<std::string>{"Un'importazione è già in corso."}));
    lines.clear();
    // The phone is due, with an interval and no import yet, so the silence comes from the run
    // under way.
    EXPECT_FALSE(c->run_due_imports());
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(c->discover());
    EXPECT_EQ(lines, (std::vector<std::string>{"Un controllo dei Messaggi salvati è già in corso."}));
    // The fake records accepted starts only, so one entry means the first run alone got through.
    EXPECT_EQ(control->imports.size(), 1u);
}

TEST_F(SmartphoneCoordinator, DuringAChannelScanManualStartsSaySoAndTheTimerRetriesLater)
{
    auto c = make(json::array({phone("p", "P", 3600, 0)}));
    scan_running = true;
    EXPECT_FALSE(c->import_now());
    EXPECT_FALSE(c->discover());
    const std::string refusal = "Completa o interrompi prima la scansione canale già in corso.";
    EXPECT_EQ(lines, (std::vector<std::string>{refusal, refusal}));
    lines.clear();
    EXPECT_FALSE(c->run_due_imports());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(control->imports.empty());
    scan_running = false;
    EXPECT_TRUE(c->run_due_imports()) << "the next tick starts it";
}

TEST_F(SmartphoneCoordinator, ACancelledRunStillCompletesAndCallsBack)
{
    auto c = make(json::array({phone("p", "P")}));
    ASSERT_TRUE(c->import_now());
    EXPECT_EQ(busy_heard, (std::vector<bool>{true}));
    // Cancelling merely raises the flag on the fake; the coordinator stays busy until finish
    // reports the end with cancelled set.
    c->cancel();
    EXPECT_TRUE(control->cancel_flag);
    control->finish(json::array({phone("p", "P", 0, kNow)}), {{"imported", 2}}, true);
    // Not in the summary, so the coordinator marks it.
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed.front()["status"], "cancelled");
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks.front()["imported"], 2);
    EXPECT_EQ(lines.back(), "Controllo interrotto.");
    EXPECT_EQ(busy_heard, (std::vector<bool>{true, false}));
    EXPECT_EQ(c->devices().front()["last_import_at"], kNow);

    ASSERT_TRUE(c->import_now());
    control->finish(json::array(), {{"imported", 3}, {"scanned", 9}});
    EXPECT_EQ(lines.back(), "Controllo completato: 3 importati su 9 messaggi.");
    EXPECT_EQ(completed.back().count("status"), 0u);
}

TEST_F(SmartphoneCoordinator, ShutdownActsOnceAndLateSignalsChangeNothing)
{
    auto c = make(json::array({phone("p", "P")}));
    ASSERT_TRUE(c->import_now());
    const int binds = control->binds;
    c->shutdown();
    c->shutdown();
    EXPECT_EQ(control->cancels, 1);
    EXPECT_EQ(control->binds, binds + 1) << "cut once";
    EXPECT_EQ(control->target, nullptr);
    EXPECT_FALSE(c->timer()->isActive());
    EXPECT_FALSE(c->initial_timer()->isActive());
    // A signal queued before the cut lands afterwards.
    const int heard = lists_heard;
    auto* raw = c.get();
    // Calls the handlers directly, since the controller's target is already null and finish would
    // reach nobody. The queued call runs in processEvents, after shutdown, and the handlers must
    // then leave the list, the results and the failures as they were.
    QMetaObject::invokeMethod(
        raw,
        [raw] {
            raw->on_devices(json::array({phone("late", "Late")}));
            raw->on_finished({{"imported", 1}}, false);
            raw->on_error(QStringLiteral("late"));
            raw->on_progress(1, 2, QStringLiteral("late"));
        },
        Qt::QueuedConnection);
    QCoreApplication::processEvents();
    EXPECT_EQ(lists_heard, heard);
    EXPECT_EQ(c->devices().front()["device_id"], "p");
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(failures.empty());
    // With the fake idle again, the refusals below cannot be blamed on a run in progress; they
    // come from the shutdown.
    control->running = false;
    EXPECT_FALSE(c->import_now());
    EXPECT_FALSE(c->discover());
    EXPECT_FALSE(c->run_due_imports());
}

TEST_F(SmartphoneCoordinator, CancelWhileIdleStillAsksAndSaysSo)
{
    auto c = make();
    c->cancel();
    EXPECT_TRUE(control->cancel_flag);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{"Arresto richiesto: gli elementi già importati restano disponibili."}));
    // The request outlives the cancel call when nothing runs, so a start has to reset it or the
    // new run would begin cancelled.
    ASSERT_TRUE(c->discover());
    EXPECT_FALSE(control->cancel_flag) << "the next start clears it";
}

TEST_F(SmartphoneCoordinator, ALostConnectionReadsAsThePagesSentence)
{
    auto c = make();
    ASSERT_TRUE(c->import_now());
    // The controller has stopped by the time it reports, so the coordinator can leave its busy
    // state. The failed settings write in the next test comes while the fake is still running, and
    // there it stays busy.
    control->running = false;
    c->on_error(QStringLiteral("Cannot send requests while disconnected"));
    const std::string sentence =
        "La connessione a Telegram si è interrotta. Controlla la rete e riprova: gli "
        "elementi già importati non andranno persi.";
    EXPECT_EQ(failures, (std::vector<std::string>{sentence}));
    EXPECT_EQ(lines.back(), sentence);
    EXPECT_EQ(busy_heard, (std::vector<bool>{true, false}));
    c->on_error(QString());
    EXPECT_EQ(failures.back(), "Errore durante il controllo dei backup smartphone");
}

TEST_F(SmartphoneCoordinator, AFailedSettingsWriteDuringARunLeavesItBusy)
{
    auto c = make(json::array({phone("p", "P")}));
    ASSERT_TRUE(c->import_now());
    store->fail_writes = true;
    // Empty until the callback runs, which tells a write not yet finished from one that failed.
    std::optional<bool> result;
    ASSERT_TRUE(c->update_device("p",
                                 {.enabled = true, .interval_seconds = 3600, .cache_enabled = {}},
                                 [&](bool ok) { result = ok; }));
    ASSERT_TRUE(qv::test::wait_until([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(failures, (std::vector<std::string>{"database is locked"}));
    EXPECT_EQ(busy_heard, (std::vector<bool>{true})) << "the run goes on, so no channel scan is offered";
    EXPECT_TRUE(c->busy());
    EXPECT_NE(store->threads.back(), std::this_thread::get_id());
}

TEST_F(SmartphoneCoordinator, ASettingsWriteLandsAsTheNextList)
{
    auto c = make(json::array({phone("p", "P"), phone("q", "Q")}));
    std::optional<bool> result;
    const int before = lists_heard;
    // Two writes share one callback and one new list. The list count is checked right after the
    // callback, so the list has to be published before it runs.
    ASSERT_TRUE(c->update_devices({"p", "q"},
                                  {.enabled = true, .interval_seconds = 21600, .cache_enabled = {}},
                                  [&](bool ok) { result = ok; }));
    ASSERT_TRUE(qv::test::wait_until([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_EQ(store->writes, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(lists_heard, before + 1);
    EXPECT_EQ(c->devices()[1]["interval_seconds"], 21600);
    // A blank id is refused on the spot: the call returns false and the failure is there without a
    // wait.
    EXPECT_FALSE(c->update_device("  ", {}));
    EXPECT_EQ(failures.back(), "device_id mancante");
}

} // namespace
} // namespace qv::pages::smartphone
