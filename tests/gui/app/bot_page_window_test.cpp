/*
 * Walks the bot button's hover menu in the fully built main window and checks that each entry
 * opens the matching section of the bot page, with sections built on first use. The fixture gives
 * every test its own data root and bot database. The test clicks the entries in order, waiting
 * each time for the section to appear and its background work to end, then looks into the command
 * editor.
 */
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTabWidget>

#include "app/window_services.h"
#include "base/clock.h"
#include "mtproto/sim/telegram_backend.h"
#include "pages/bot_users/bot_tab.h"
#include "pages/bot_users/commands_widget.h"
#include "shell/login/login_flow.h"
#include "shell/main_window.h"
#include "shell/primary_nav.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/settings/settings_store.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::app {
namespace {

namespace bot = storage::bot;

/// The window as the executable builds it, over a bot database of its own data root.
class BotPageWindowGui : public ::testing::Test
{
protected:
    // Settings and database state are pointed at the new root before the services are made, and
    // the login flow gets the window last, once it exists.
    void SetUp() override
    {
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
        // The login flow was handed a raw pointer to this window, so the flow must not be used for
        // window work after this line.
        m_window.reset();
        bot::testing::reset_path_state();
        bot::testing::reset_schema_ready();
    }

    qv::test::TempDataRoot m_root;
    qv::test::ScopedEnv m_session_delay{"QUIVERLY_SESSION_LOAD_DELAY_MS", "30000"};
    qv::test::ScopedEnv m_maintenance_delay{"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "180000"};
    std::shared_ptr<shell::LoginFlow> m_flow;
    std::unique_ptr<shell::MainWindow> m_window;
};

TEST_F(BotPageWindowGui, EachHoverMenuEntryShowsItsSectionOfTheBotPage)
{
    m_window->add_authenticated_tabs();
    shell::HoverMenuButton* button = m_window->primary_nav()->button("bot_tab");
    ASSERT_NE(button, nullptr);
    const auto entries = button->dropdown()->buttons();
    ASSERT_EQ(entries.size(), 8u);
    // Declared outside the loop because the checks after it still use the page found by the last
    // click.
    pages::bot_users::BotTab* tab = nullptr;
    for (int key = 0; key < 8; ++key) {
        entries[static_cast<std::size_t>(key)]->click();
        // The page itself may not exist until the first click has been handled, so it is looked up
        // again on each poll. The dynamic_cast gives null for a missing page or one of another
        // type, and the later conditions are then skipped.
        ASSERT_TRUE(test::wait_until([&] {
            tab = dynamic_cast<pages::bot_users::BotTab*>(m_window->page("bot_tab"));
            return tab != nullptr && tab->tabs()->currentIndex() == key && tab->section(key) != nullptr;
        })) << key;
        EXPECT_EQ(tab->tabs()->tabText(key), entries[static_cast<std::size_t>(key)]->text()) << key;
        // Sections after this one are still unbuilt.
        for (int later = key + 1; later < 8; ++later)
            EXPECT_EQ(tab->section(later), nullptr) << later;
        // Waiting for the section to finish keeps its work from running on into the next click.
        ASSERT_TRUE(test::wait_until([&] { return !tab->has_running_work(); })) << key;
    }
    EXPECT_NE(tab->config_widget(), nullptr);
    // "Comandi" is the command table editor over the data root's commands.json.
    auto* commands = tab->section(2)->findChild<pages::bot_users::CommandsWidget*>(); // inside its scroll
    ASSERT_NE(commands, nullptr);
    // The table is read from the file in the background, so its path and size are compared once
    // the widget is idle.
    ASSERT_TRUE(test::wait_until([&] { return commands->idle(); }));
    EXPECT_EQ(commands->document().path(), m_root / "plugin/bot/commands.json");
    EXPECT_EQ(commands->table().size(), 13u);
}

} // namespace
} // namespace qv::app
