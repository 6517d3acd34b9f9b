/*
 * Exercises the port that starts and stops the main bot and the library bots, against a simulated
 * Telegram kept in the test's own data root. SetUp seeds a store with an app, an owner and two
 * bots, writes the main bot's configuration and makes the client factory that the ports are built
 * on. The tests then follow the main bot from start to stop, both directly and through the
 * window's shutdown, and the library bots from token and assignment to autostart. Starting is
 * asynchronous for the main bot, so its state is polled before it is relied on.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>

#include "app/bots_port.h"
#include "app/window_services.h"
#include "base/clock.h"
#include "identities/bot_tokens.h"
#include "identities/library_bot_sync.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/sim/telegram_backend.h"
#include "shell/login/login_flow.h"
#include "shell/main_window.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/media/media_db.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
namespace sim = mtproto::sim;
namespace bot = storage::bot;

/// The composition root's bots port on the simulated Telegram of its own data root.
class BotsPortApp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bot::testing::reset_path_state();
        bot::testing::reset_schema_ready();
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        // The seeding server lives only in this block. It is destroyed before the factory is made,
        // so the accounts and tokens reach the later clients through the store on disk.
        ASSERT_TRUE(storage::settings::save_config({{"SERVER_AUTO_START_DELAY_MS", 120000}}));
        {
            auto store = sim::Store::open(m_root / "sim", true);
            ASSERT_TRUE(store.ok()) << store.error().message;
            sim::Server server(std::move(store).value(), sim::ServerOptions{});
            auto& admin = server.admin();
            ASSERT_TRUE(admin.add_app(12345, "0123456789abcdef0123456789abcdef", "tests").ok());
            sim::UserSpec owner;
            owner.phone = "+390000000001";
            owner.first_name = "Owner";
            ASSERT_TRUE(admin.add_user(owner).ok());
            sim::BotSpec spec;
            spec.owner = owner.phone;
            spec.username = "qv_main_bot";
            m_token = admin.add_bot(spec).value().token;
            // The spec is reused with another username, so both bots belong to the same owner; the
            // second is the one assigned to a library.
            spec.username = "b1_bot";
            m_library_token = admin.add_bot(spec).value().token;
        }
        // The app id and hash must match the app registered with the simulator above.
        const nlohmann::json config{{"bot_token", m_token},
                                    {"api_id", 12345},
                                    {"api_hash", "0123456789abcdef0123456789abcdef"},
                                    {"bot_name", "Quiverly Bot"}};
        std::ofstream(storage::settings::get_config_path()) << config.dump();
        auto telegram = mtproto::make_telegram_factory(qv::system_clock());
        ASSERT_TRUE(telegram.ok()) << telegram.error().message;
        m_telegram = std::move(telegram).value();
    }

    void TearDown() override
    {
        bot::testing::reset_path_state();
        bot::testing::reset_schema_ready();
    }

    // Polls up to 400 times with 50 ms between looks, so it gives up after about 20 seconds. A
    // failed status call counts as not there yet and does not end the wait.
    static bool reaches(shell::BotsPort& port, const std::string& state)
    {
        for (int i = 0; i < 400; ++i) {
            const auto status = port.bot_runtime_status();
            if (status.ok() && status.value()["state"] == state)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    qv::test::TempDataRoot m_root;
    qv::test::ScopedEnv m_backend{"QUIVERLY_TELEGRAM_BACKEND", "sim"};
    // The order of these members matters: the directory string needs the root, and the environment
    // variable takes its text from the string. All are set before SetUp makes the factory.
    std::string m_store_dir = (m_root / "sim").string();
    qv::test::ScopedEnv m_store{"QUIVERLY_TELEGRAM_SIM_DIR", m_store_dir.c_str()};
    qv::test::ScopedEnv m_session_delay{"QUIVERLY_SESSION_LOAD_DELAY_MS", "30000"};
    qv::test::ScopedEnv m_maintenance_delay{"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "180000"};
    std::string m_token;
    std::string m_library_token;
    std::shared_ptr<mtproto::ClientFactory> m_telegram;
};

TEST_F(BotsPortApp, StartsTheBotAnswersAlreadyRunningAndStops)
{
    const auto port = bots_port(m_telegram);
    const auto started = port->start_bot();
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started.value().message, "started");
    // A successful start says that the bot was launched; the username is compared after the state
    // has become ready.
    ASSERT_TRUE(reaches(*port, "ready"));
    const auto status = port->bot_runtime_status().value();
    EXPECT_EQ(status["username"], "qv_main_bot");
    EXPECT_EQ(status["running"], true);
    const auto again = port->start_bot();
    ASSERT_TRUE(again.ok());
    // A second start is a success with a different message, not an error, and leaves the running
    // bot alone.
    EXPECT_EQ(again.value().message, "already running");
    // A user id that is not a private chat is refused without a send.
    const auto refused = port->send_text_status_safe(-5, "x", 30.0);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.value(), (std::pair<bool, std::string>{false, "Chat non privata"}));
    const auto stopped = port->stop_bot();
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped.value());
    EXPECT_EQ(port->bot_runtime_status().value()["state"], "stopped");
    // Stopping returns whether there was something to stop, so the second call succeeds with
    // false.
    EXPECT_FALSE(port->stop_bot().value());
}

TEST_F(BotsPortApp, AnUnusableConfigurationRefusesTheStart)
{
    // Opening the stream truncates the file, so the valid configuration from SetUp is replaced as
    // a whole, leaving an empty token and no app id or hash.
    std::ofstream(storage::settings::get_config_path()) << nlohmann::json{{"bot_token", ""}}.dump();
    const auto port = bots_port(m_telegram);
    const auto started = port->start_bot();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "core.start_bot: configurazione non valida");
    // A port without a Telegram factory can still be made; the start is what fails.
    EXPECT_FALSE(bots_port(nullptr)->start_bot().ok());
}

TEST_F(BotsPortApp, TheWindowsShutDownStopsTheBot)
{
    auto flow = std::make_shared<shell::LoginFlow>(shell::LoginFlowServices{});
    shell::MainWindowServices services = window_services(m_telegram, flow);
    services.db_path = m_root / "database.db";
    services.close_log_on_shutdown = false;
    // The port is copied out before the services are moved into the window. It is the same port
    // the window holds, so the test can start the bot here and see the window's shutdown stop it.
    const auto port = services.ports.bots;
    auto window = std::make_unique<shell::MainWindow>(std::move(services));
    flow->attach(window.get());
    ASSERT_TRUE(port->start_bot().ok());
    ASSERT_TRUE(reaches(*port, "ready"));
    // The state is read straight after this call with no polling, so shut_down has to return with
    // the bot already stopped.
    window->shut_down();
    EXPECT_EQ(port->bot_runtime_status().value()["state"], "stopped");
    EXPECT_EQ(port->bot_runtime_status().value()["running"], false);
    window.reset();
}

TEST_F(BotsPortApp, TheLibraryBotsStartWithTheAutostartAndStop)
{
    ASSERT_TRUE(identities::add_token(m_token, true)); // the main bot's, never a library bot
    ASSERT_TRUE(identities::add_token(m_library_token));
    const storage::media::MediaDb media;
    ASSERT_TRUE(media.init_media_db().ok());
    {
        // The library row is written through a separate connection, closed at the end of the block
        // before the assignment uses the database. The table is new, and the calls below address
        // this row as library 1.
        SQLite::Database db(media.file().string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at, updated_at) "
                "VALUES "
                "('Serie', 'series', 'serie', 1, 'x', 'x')");
    }
    const auto assigned =
        identities::assign_library_bot(media, 1, identities::library_bot_key(m_library_token));
    ASSERT_TRUE(assigned.ok()) << assigned.error().message;
    const auto port = bots_port(m_telegram);
    // Autostart is off until it is set, and the refusal comes as a successful result whose own ok
    // flag is false. Both levels have to be checked to tell it from a real start.
    const auto off = port->start_library_bots_if_enabled();
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off.value().message, "Auto-avvio Bot Librerie disabilitato dal tab Bot.");
    EXPECT_FALSE(off.value().ok);
    ASSERT_TRUE(port->set_library_bots_autostart(true).value());
    EXPECT_TRUE(port->library_bots_autostart().value());
    const auto on = port->start_library_bots_if_enabled();
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(on.value().message, "Auto-avvio Bot Librerie completato: 1 bot assegnati.");
    const auto status = port->library_bots_status().value();
    EXPECT_EQ(status["running"], true);
    // Two tokens are registered but one bot is listed: the main bot's token is left out, and the
    // other is assigned to the library.
    ASSERT_EQ(status["bots"].size(), 1u);
    EXPECT_EQ(status["bots"][0]["username"], "@b1_bot");
    // Starting again while they run changes nothing and is answered with a message.
    EXPECT_EQ(port->start_library_bots_if_enabled().value().message, "Bot Librerie gia' in esecuzione.");
    // Without a logged-in account the repair says how to get one, at once.
    const auto repair =
        port->check_and_fix_library_admin("1", identities::library_bot_key(m_library_token), 30);
    // No login is made in this test, so the call ends with this message and does not use up its
    // limit of 30.
    EXPECT_EQ(repair.value()["message"],
              "client Telegram admin non disponibile: effettua login con l'account admin");
    EXPECT_TRUE(port->stop_library_bots().value());
    EXPECT_FALSE(port->stop_library_bots().value());
}

TEST_F(BotsPortApp, TheStatusBeforeAnyStartAnswersWithoutBuildingTheLibraryBots)
{
    ASSERT_TRUE(identities::add_token(m_library_token));
    // Each entry in this Linux directory is one thread of the process, so the distance between the
    // iterators is the current thread count.
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    const auto port = bots_port(m_telegram);
    // Counted after the port is made, so threads that come with the port itself are not charged to
    // the status call.
    const auto before = threads();
    const auto idle = port->library_bots_status();
    ASSERT_TRUE(idle.ok()) << idle.error().message;
    EXPECT_EQ(idle.value()["running"], false);
    EXPECT_TRUE(idle.value()["bots"].empty());
    // The library bots' pool (four threads) and loops come with the first start, not with a look.
    EXPECT_LE(threads(), before);
    // Stopping before any start is also harmless and reports that nothing was running.
    EXPECT_FALSE(port->stop_library_bots().value());
    // Without Telegram there is nothing to ask.
    EXPECT_FALSE(bots_port(nullptr)->library_bots_status().ok());
}

} // namespace
} // namespace qv::app
