/*
 * Checks that the unread notices in the bot database reach the badge on the main window's bot
 * button. The fixture points settings and database paths at a fresh data root, then builds the
 * window from the composition root's services. The test writes notices, asks for a refresh and
 * polls the button, because the new counts may arrive after the refresh call has returned.
 */
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>

#include "app/window_services.h"
#include "base/clock.h"
#include "mtproto/sim/telegram_backend.h"
#include "shell/login/login_flow.h"
#include "shell/main_window.h"
#include "shell/primary_nav.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/settings/settings_store.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::app {
namespace {

namespace bot = storage::bot;

/// The window as the executable builds it, over a bot database of its own data root.
class BotBadgesGui : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The path and schema state of the bot database outlives a single test, so it is cleared
        // here and again in TearDown; otherwise a test could go on using the root of the one
        // before.
        bot::testing::reset_path_state();
        bot::testing::reset_schema_ready();
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        ASSERT_TRUE(storage::settings::save_config({{"SERVER_AUTO_START_DELAY_MS", 120000}}));
        auto telegram = mtproto::make_telegram_factory(qv::system_clock());
        ASSERT_TRUE(telegram.ok()) << telegram.error().message;
        m_flow = std::make_shared<shell::LoginFlow>(shell::LoginFlowServices{});
        shell::MainWindowServices services = window_services(std::move(telegram).value(), m_flow);
        services.db_path = m_root / "database.db";
        services.close_log_on_shutdown = false;
        m_window = std::make_unique<shell::MainWindow>(std::move(services));
        m_flow->attach(m_window.get());
    }

    void TearDown() override
    {
        // The window goes first, while the database state it works on is still in place.
        m_window.reset();
        bot::testing::reset_path_state();
        bot::testing::reset_schema_ready();
    }

    qv::test::TempDataRoot m_root;
    // Members are constructed before SetUp runs, so both delays are in the environment by the time
    // the window is built. They are declared after the root and before the window.
    qv::test::ScopedEnv m_session_delay{"QUIVERLY_SESSION_LOAD_DELAY_MS", "30000"};
    qv::test::ScopedEnv m_maintenance_delay{"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "180000"};
    std::shared_ptr<shell::LoginFlow> m_flow;
    std::unique_ptr<shell::MainWindow> m_window;
};

TEST_F(BotBadgesGui, TheBotButtonShowsTheUnreadNoticesOfTheBotDatabase)
{
    ASSERT_TRUE(
        bot::create_admin_notification("registration", "Nuova richiesta", "a", std::string("1")).ok());
    ASSERT_TRUE(
        bot::create_admin_notification("registration", "Nuova richiesta", "b", std::string("2")).ok());
    ASSERT_TRUE(bot::create_admin_notification("ticket", "Ticket", "c", std::string("9")).ok());

    m_window->add_authenticated_tabs();
    shell::HoverMenuButton* button = m_window->primary_nav()->button("bot_tab");
    ASSERT_NE(button, nullptr);
    // The count checks come before at(), which throws on a missing key; while the entries are not
    // there yet the lambda just returns false and the wait goes on.
    auto shows = [&](int total, int registration, int ticket) {
        const auto& entries = button->submenu_badge_counts();
        return button->badge_count_value() == total && entries.count("registration") != 0 &&
               entries.at("registration") == registration && entries.count("ticket") != 0 &&
               entries.at("ticket") == ticket;
    };
    m_window->refresh_bot_notification_badge();
    // Two registrations and one ticket make a total of 3.
    EXPECT_TRUE(test::wait_until([&] { return shows(3, 2, 1); }));

    // The call returns how many notices it marked, here the two registrations. The total falls
    // from 3 to 1, and the registration entry stays in the map with a count of 0.
    ASSERT_EQ(bot::mark_admin_notifications_read_by_kind("registration").value(), 2);
    m_window->refresh_bot_notification_badge();
    EXPECT_TRUE(test::wait_until([&] { return shows(1, 0, 1); }));
}

} // namespace
} // namespace qv::app
