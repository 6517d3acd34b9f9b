/*
 * Checks the staged start and the shutdown of MainWindow: how delays and autostart settings are
 * read, what may touch the database while the window is built, and what happens on connection and
 * on close. The fixture's services() hands the window fakes that append to the shared calls
 * recorder, while LogCapture keeps the log lines, so call order is compared through the recorder
 * and stage order through positions in the log. Work that finishes after the constructor returns
 * is awaited with wait_until before its results are read. A log capture has to exist before the
 * window whose construction it observes.
 */
#include <atomic>
#include <fstream>
#include <string>

#include <QTabWidget>
#include <QTest>

#include "base/blocking_check.h"
#include "gui/shell/shell_fixture.h"
#include "shell/application_entry.h"
#include "shell/lazy_pages.h"
#include "shell/startup_staging.h"
#include "storage/index/index_db.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/sqlite/connection.h"
#include "support/test_data.h"
#include "ui/gui_application.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using test::ShellTest;
using MainWindowStaging = ShellTest;

// Two fallbacks are kept apart: a value that is no whole number gives the default, while a whole
// number outside the range moves to the nearer bound.
TEST(MainWindowStagingDelays, EnvironmentAndSettingsDelaysAreClamped)
{
    struct EnvCase
    {
        const char* variable;
        const char* value; // nullptr: unset
        int (*reader)();
        int expected;
    };

    // For the maintenance delay "-5" is a valid number and is raised to 0, and "999999" is cut to
    // 180000, but "1.5" is not read as 1: it falls back to 15000, just like an unset variable.
    const EnvCase env_cases[] = {
        {"QUIVERLY_SESSION_LOAD_DELAY_MS", "abc", session_flow_delay_ms, 700},
        {"QUIVERLY_SESSION_LOAD_DELAY_MS", nullptr, session_flow_delay_ms, 700},
        {"QUIVERLY_SESSION_LOAD_DELAY_MS", "45000", session_flow_delay_ms, 30000},
        {"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "999999", startup_maintenance_delay_ms, 180000},
        {"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "-5", startup_maintenance_delay_ms, 0},
        {"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "1.5", startup_maintenance_delay_ms, 15000},
        {"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", nullptr, startup_maintenance_delay_ms, 15000},
    };
    for (const EnvCase& c : env_cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        // Neighbouring rows give the same variable different values, so a reader that kept its
        // first result would fail here. The variable has to stay set until the reader has been
        // called.
        qv::test::ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(c.reader(), c.expected);
    }

    struct SettingCase
    {
        nlohmann::json settings;
        int expected;
    };

    // Here 0 counts as not set and gives 1000, whereas -3 is a number below the range and gives 0.
    // A string holding a whole number is accepted, so "2500" gives 2500, but the fraction 2.5
    // gives the default.
    const SettingCase setting_cases[] = {
        {{{"SERVER_AUTO_START_DELAY_MS", 0}}, 1000},
        {{{"SERVER_AUTO_START_DELAY_MS", -3}}, 0},
        {{{"SERVER_AUTO_START_DELAY_MS", 500000}}, 120000},
        {{{"SERVER_AUTO_START_DELAY_MS", ""}}, 1000},
        {{{"SERVER_AUTO_START_DELAY_MS", "abc"}}, 1000},
        {{{"SERVER_AUTO_START_DELAY_MS", 2.5}}, 1000},
        {{{"SERVER_AUTO_START_DELAY_MS", "2500"}}, 2500},
        {nlohmann::json::object(), 1000},
    };
    for (const SettingCase& c : setting_cases) {
        SCOPED_TRACE(c.settings.dump());
        EXPECT_EQ(server_auto_start_delay_ms(c.settings), c.expected);
    }
}

// The settings and the plug-in file are read together: the switch may come from one and the token
// from the other. The log lines are compared in full, so a change of wording has to be made here
// too.
TEST(MainWindowStagingDecisions, BotAutostartTable)
{
    struct Case
    {
        nlohmann::json settings;
        nlohmann::json plugin;
        bool bot;
        bool library;
        std::string line;
    };

    // In the second row the plug-in file supplies both switch and token, and the spaces around "
    // 9:z " do no harm. A token of spaces alone counts as none. In the last row autostart is off
    // and the token is missing as well, and the line about the token is the one expected.
    const Case cases[] = {
        {{{"BOT_AUTO_START", true}, {"BOT_TOKEN", "123:abc"}},
         {},
         true,
         true,
         "Auto-start bot programmato dopo startup idle."},
        {{{"BOT_AUTO_START", false}, {"BOT_TOKEN", ""}},
         {{"auto_start", true}, {"bot_token", " 9:z "}},
         true,
         true,
         "Auto-start bot programmato dopo startup idle."},
        {{{"BOT_AUTO_START", false}, {"BOT_TOKEN", "123:abc"}},
         {},
         false,
         false,
         "Auto-start bot disabilitato: bot principale non avviato all'apertura."},
        // The plug-in file's switch reads by the settings' own rule: a non-empty list is on.
        {{{"BOT_AUTO_START", false}, {"BOT_TOKEN", "123:abc"}},
         {{"auto_start", nlohmann::json::array({"on"})}},
         true,
         true,
         "Auto-start bot programmato dopo startup idle."},
        // Autostart without any token: no end-user bot, but the library bots still start.
        {{{"BOT_AUTO_START", true}, {"BOT_TOKEN", "   "}},
         {},
         false,
         true,
         "Nessun BOT_TOKEN nel config: auto-start bot saltato."},
        {{{"BOT_AUTO_START", false}},
         nlohmann::json::object(),
         false,
         false,
         "Nessun BOT_TOKEN nel config: auto-start bot saltato."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump() + " " + c.plugin.dump());
        // A row's {} default-constructs a null json, not an empty object, so it is converted
        // before the call.
        const BotAutostartPlan plan =
            bot_autostart_plan(c.settings, c.plugin.is_null() ? nlohmann::json::object() : c.plugin);
        EXPECT_EQ(plan.start_bot, c.bot);
        EXPECT_EQ(plan.start_library_bots, c.library);
        EXPECT_EQ(plan.bot_line, c.line);
        // The line about the library bots is present exactly when they are to start.
        EXPECT_EQ(plan.library_line.has_value(), c.library);
    }

    // With both switches on and true as the second argument, FUSE wins over WebDAV. With false,
    // FUSE_AUTO_START alone mounts nothing.
    EXPECT_EQ(mount_autostart_choice({{"FUSE_AUTO_START", true}, {"WEBDAV_AUTO_START", true}}, true),
              MountChoice::fuse);
    EXPECT_EQ(mount_autostart_choice({{"FUSE_AUTO_START", true}}, false), MountChoice::none);
    EXPECT_EQ(mount_autostart_choice({{"WEBDAV_AUTO_START", true}}, true), MountChoice::rclone);
    const LocalServerEndpoint any =
        local_server_endpoint({{"SERVER_BIND_ADDRESS", "0.0.0.0"}, {"SERVER_BIND_PORT", 9001}});
    EXPECT_EQ(any.host, "127.0.0.1");
    EXPECT_EQ(any.port, 9001);
    // SERVER_PORT is used when SERVER_BIND_PORT is absent.
    EXPECT_EQ(local_server_endpoint({{"SERVER_BIND_ADDRESS", " :: "}, {"SERVER_PORT", 8090}}).port, 8090);
}

// The constructor may notice that the file is there but must leave its checks for later. Unchanged
// bytes and the absence of a quarantine folder show that nothing opened it.
TEST_F(MainWindowStaging, ExistingDatabaseIsNotOpenedWhileTheWindowIsBuilt)
{
    // Not a database at all: any connection that read it would fail or quarantine it.
    const std::string bytes(4096, 'x');
    qv::test::write_text_file(m_root / "database.db", bytes);
    test::LogCapture log;
    {
        // Declared before the window, so it is destroyed after it and covers the window's
        // destructor as well as its constructor.
        const NoBlockingScope gui(ui::kGuiThreadRole);
        MainWindow window(services());
        EXPECT_EQ(window.objectName(), QStringLiteral("MainWindow"));
    }
    EXPECT_EQ(qv::test::read_text_file(m_root / "database.db"), bytes);
    EXPECT_FALSE(fs::exists(m_root / "backups" / "malformed-db"));
    // The 4096 bytes are about 0.004 MB, which the message rounds to 0.0.
    EXPECT_TRUE(log.has("DB presente (0.0 MB): controlli schema rinviati in background")) << log.text();
    EXPECT_TRUE(log.has("MainWindow costruita in"));
}

TEST_F(MainWindowStaging, MissingDatabaseIsCreatedOffTheGuiThreadBeforeTheSessionIsRead)
{
    // Replaces the default wait of 700 ms. It is declared before the window so that the variable
    // is already set when the delay is read.
    const qv::test::ScopedEnv at_once{"QUIVERLY_SESSION_LOAD_DELAY_MS", "0"};
    test::LogCapture log;
    // Held outside the block below, because the window must live on after the blocking check ends:
    // the test itself opens the database on this thread.
    std::unique_ptr<MainWindow> window;
    {
        // Built as the application builds it: a connection or a file written here stops the test.
        const NoBlockingScope gui(ui::kGuiThreadRole);
        window = std::make_unique<MainWindow>(services());
    }
    // The last line of the start sequence serves as the signal that the database is complete and
    // can be opened from here.
    ASSERT_TRUE(qv::test::wait_until([&] { return log.has("session flow avviato in"); })) << log.text();
    auto db = storage::sqlite::open(m_root / "database.db");
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(storage::index::get_user_version(*db.value()), storage::index::target_user_version());
    // The saved login lives in this same database.db, so reading the session before the tables
    // exist would fail on a first start.
    EXPECT_LT(log.position("init_ui completata"), log.position("database iniziale creato"));
    EXPECT_LT(log.position("database iniziale creato"), log.position("sessione Telegram letta in"));
    EXPECT_EQ(calls->count("show_login_dialog"), 1) << "an empty index holds no saved login";
}

// Runs the same shutdown with a worker that stops and one that hangs. Both must see the services
// stop in the same order; they differ in the wait, the warning and who ends up owning the worker.
TEST_F(MainWindowStaging, ShutDownStopsServicesInOrderAndNeverKillsTheWorker)
{
    for (const bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "hanging worker" : "worker that stops");
        // The recorder is shared by both rounds, and the exact comparison below would otherwise
        // include the first round's calls.
        calls->calls.clear();
        test::LogCapture log;
        // Shared ownership keeps the flag readable after the worker has been deleted.
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        test::FakeAccountWorker* worker = nullptr;
        {
            MainWindow window(services());
            window.start_server_thread();
            auto owned = std::make_unique<test::FakeAccountWorker>(calls, hangs, destroyed);
            // Ownership moves to the window, so this pointer is kept for the hanging case only. In
            // the other round it dangles once the deferred deletion has run.
            worker = owned.get();
            window.set_client_worker(std::move(owned));
            window.close();
            window.close(); // a second close changes nothing
            EXPECT_EQ(window.server_thread(), nullptr);
            // After closing, the window still holds a worker that hangs but has let go of one that
            // stopped.
            EXPECT_EQ(window.client_worker() != nullptr, hangs);
        }
        // The bots stop before the server, and the worker comes last. As the whole list is
        // compared, a second close that stopped anything again would show up as extra entries.
        std::vector<std::string> expected = {
            "server.start", "stop_bot", "stop_library_bots", "server.stop", "worker.stop"};
        if (hangs)
            expected.emplace_back("worker.wait 6000"); // a worker whose thread ended is not waited for
        EXPECT_EQ(calls->snapshot(), expected);
        EXPECT_EQ(log.has("client_worker ancora attivo dopo 6000 ms"), hangs);
        // A worker still running is abandoned, never destroyed; one that ended is deleted later.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A deferred deletion is only a posted event, and no event loop runs here, so the call
        // above delivers it by hand. Without it the flag would still be false for the worker that
        // stopped.
        EXPECT_EQ(destroyed->load(), !hangs);
        if (hangs)
            delete worker; // the test plays the process exit that the abandoned worker waits for
    }
}

// Each block builds a new window, so whatever it restores has to come from the settings that the
// previous close wrote.
TEST_F(MainWindowStaging, TheNextWindowOpensWithTheSizePlaceAndStateTheLastOneClosedWith)
{
    const QRect shown(40, 30, 900, 700);
    {
        MainWindow window(services());
        window.setGeometry(shown);
        window.show();
        // The window system shows windows asynchronously; closing before exposure could store a
        // geometry that was never applied.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.close();
    }
    const auto stored = storage::settings::get_config();
    ASSERT_FALSE(stored.value("WINDOW_GEOMETRY", "").empty());
    {
        MainWindow window(services());
        EXPECT_EQ(window.size(), shown.size());
        EXPECT_EQ(window.geometry().topLeft(), shown.topLeft());
        // The entry places only a window that restored nothing.
        EXPECT_TRUE(window.geometry_restored());
        // Must do nothing here, since a second placement would override the restored position.
        place_entry_window(window);
        EXPECT_EQ(window.geometry(), shown);
        window.showMaximized();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.close();
    }
    {
        MainWindow window(services());
        // Plain show() is used on purpose: the maximized state can then only come from the stored
        // value.
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(window.isMaximized()) << "the state comes back too";
        window.close();
    }
    // A window never shown leaves the stored one; a damaged value leaves the first size.
    const auto maximised = storage::settings::get_config()["WINDOW_GEOMETRY"];
    {
        MainWindow window(services());
        window.close();
    }
    EXPECT_EQ(storage::settings::get_config()["WINDOW_GEOMETRY"], maximised);
    ASSERT_TRUE(storage::settings::save_config({{"WINDOW_GEOMETRY", "bm90IGEgZ2VvbWV0cnk="}}));
    test::LogCapture log;
    MainWindow fresh(services());
    EXPECT_NE(fresh.size(), shown.size());
    EXPECT_TRUE(log.has("geometria finestra salvata non valida: uso quella iniziale")) << log.text();
}

TEST_F(MainWindowStaging, ShutDownWithoutTheBotModuleLogsNoError)
{
    test::LogCapture log;
    {
        // The local variable hides the member function of the same name, so this-> is needed in
        // its own initializer. The window gets this altered set of services with the replaced
        // bots.
        auto services = this->services();
        auto bots = std::make_shared<test::FakeBots>(calls);
        bots->built = false;
        services.ports.bots = bots;
        MainWindow window(std::move(services));
        window.close();
    }
    const std::string missing = "modulo 'bot' non disponibile in questa build";
    const auto infos = log.at("info");
    // Both stop calls still happen and report the missing module at info level. Whole entries are
    // compared, so the prefix and the reason must match exactly.
    for (const std::string line : {"Error stopping bot core: ", "Error stopping library bots: "}) {
        SCOPED_TRACE(line);
        EXPECT_NE(std::find(infos.begin(), infos.end(), line + missing), infos.end()) << log.text();
    }
    EXPECT_EQ(log.at("error"), std::vector<std::string>{});
}

// Separates what each connection repeats (sharing the client, loading the channels) from what a
// window does once (adding its pages, deciding on bot autostart).
TEST_F(MainWindowStaging, EveryConnectionRenewsTheHandOverButPagesStartOnce)
{
    test::LogCapture log;
    MainWindow window(services());
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_unique<test::FakeAccountWorker>(calls, false, destroyed);
    test::FakeAccountWorker* first_ptr = first.get();
    window.set_client_worker(std::move(first));
    first_ptr->emit_connected();
    // The hand-over finishes after the signal, hence the wait. The channel load is then checked
    // without one, so it must have been requested by this point.
    EXPECT_TRUE(test::wait_until([&] { return calls->count("set_shared_client") == 1; }));
    EXPECT_EQ(calls->count("load_channels"), 1);
    EXPECT_TRUE(window.authenticated_tabs_loaded());
    const int pages = window.tab_widget()->count();
    EXPECT_EQ(pages, 10);
    // Without a token the decision still leaves one line in the log, which makes that line a
    // counter of how often autostart was considered.
    EXPECT_EQ(log.count("Nessun BOT_TOKEN nel config: auto-start bot saltato."), 1);

    // restart_login_flow stops the first worker; the login flow then brings a new one.
    EXPECT_TRUE(window.restart_login_flow());
    EXPECT_EQ(calls->count("show_login_dialog"), 1);
    auto second = std::make_unique<test::FakeAccountWorker>(calls, false, destroyed);
    test::FakeAccountWorker* second_ptr = second.get();
    window.set_client_worker(std::move(second));
    second_ptr->emit_connected();
    EXPECT_TRUE(test::wait_until([&] { return calls->count("set_shared_client") == 2; }));
    // The channel count rises from 1 to 2 with the second worker, while the page count and the two
    // log counts below stay as they were.
    EXPECT_EQ(calls->count("load_channels"), 2);
    EXPECT_EQ(window.tab_widget()->count(), pages);
    EXPECT_EQ(log.count("Nessun BOT_TOKEN nel config: auto-start bot saltato."), 1);
    EXPECT_EQ(log.count("FileManager primo caricamento programmato dopo login"), 1);
}

TEST_F(MainWindowStaging, SessionFlowStartsTheWorkerOrOpensTheLogin)
{
    // The login is saved below before a window exists that could create the tables.
    ASSERT_TRUE(storage::index::create_tables(m_root / "database.db"));
    // The order matters: the database is kept between rounds, so a login saved first would also be
    // found by the round that expects none.
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved login" : "no saved login");
        if (saved) {
            storage::sessions::TelegramSessionStore store(m_root / "database.db", nullptr);
            ASSERT_TRUE(store.save_session("+39333123", 12345, "hash"));
        }
        calls->calls.clear();
        test::LogCapture log;
        MainWindow window(services());
        // Started by hand, so the round need not wait for the window's own delay.
        window.start_session_loader();
        const std::string expected = saved ? "start_worker" : "show_login_dialog";
        EXPECT_TRUE(test::wait_until([&] { return calls->count(expected) == 1; }));
        window.start_session_loader(); // once per window
        // Waiting for the final line gives a wrongly repeated start time to show, and the count is
        // then checked again.
        EXPECT_TRUE(test::wait_until([&] { return log.has("session flow avviato in "); }));
        EXPECT_EQ(calls->count(expected), 1);
        EXPECT_TRUE(log.has("sessione Telegram letta in "));
        EXPECT_EQ(log.has("session flow: apro LoginDialog"), !saved);
    }
}

} // namespace
} // namespace qv::shell
