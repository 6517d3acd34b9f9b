#include <set>
#include <string>

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QTabWidget>

#include "app/window_services.h"
#include "base/clock.h"
#include "mtproto/sim/telegram_backend.h"
#include "shell/lazy_pages.h"
#include "shell/login/login_flow.h"
#include "shell/main_window.h"
#include "storage/settings/settings_store.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::app {
namespace {

/// What stands in the stack at `index`: the page itself when the stack wraps it in a scroll area.
QWidget* shown_at(QTabWidget& stack, int index)
{
    QWidget* widget = stack.widget(index);
    if (auto* area = qobject_cast<QScrollArea*>(widget); area != nullptr && area->widget() != nullptr)
        return area->widget();
    return widget;
}

bool is_placeholder(const QWidget* widget)
{
    return widget != nullptr && widget->objectName() == QLatin1String(shell::kPlaceholderObjectName);
}

TEST(ProductWindow, EveryLazyPageOpensAsItsPageOrAsThePlainNoticeOfAModuleNotBuilt)
{
    qv::test::TempDataRoot root;
    storage::settings::testing::reset_settings_store(storage::settings::settings_paths_from_environment(root.path()));
    // The window's own timers (server, session, maintenance) stay out of the way of the pages.
    ASSERT_TRUE(storage::settings::save_config({{"SERVER_AUTO_START_DELAY_MS", 120000}}));
    qv::test::ScopedEnv session_delay("QUIVERLY_SESSION_LOAD_DELAY_MS", "30000");
    qv::test::ScopedEnv maintenance_delay("QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "180000");
    auto telegram = mtproto::make_telegram_factory(qv::system_clock());
    ASSERT_TRUE(telegram.ok()) << telegram.error().message;

    auto flow = std::make_shared<shell::LoginFlow>(shell::LoginFlowServices{});
    shell::MainWindowServices services = window_services(std::move(telegram).value(), flow);
    services.db_path = root / "database.db";
    services.close_log_on_shutdown = false;
    shell::MainWindow window(std::move(services));
    flow->attach(&window);
    window.resize(1280, 800);
    window.show();
    window.add_authenticated_tabs();

    QTabWidget& stack = *window.tab_widget();
    std::set<std::string> built;
    for (const shell::LazyPageSpec& tab : shell::lazy_page_specs()) {
        SCOPED_TRACE(tab.attr);
        const int index = window.tab_attr_to_index().at(tab.attr);
        stack.setCurrentIndex(index); // as the user opens it
        ASSERT_TRUE(qv::test::wait_until([&] { return !is_placeholder(shown_at(stack, index)); }));
        EXPECT_EQ(stack.currentIndex(), index);
        QWidget* shown = shown_at(stack, index);
        if (QWidget* page = window.page(tab.attr)) {
            EXPECT_EQ(shown, page);
            EXPECT_TRUE(page->isVisible());
            EXPECT_FALSE(page->findChildren<QWidget*>().isEmpty()) << "a page shows more than an empty area";
            built.insert(tab.attr);
            continue;
        }
        const auto* notice = qobject_cast<const QLabel*>(shown);
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->objectName(), QLatin1String(shell::kNoticeLabelObjectName)) << notice->text().toStdString();
        EXPECT_TRUE(notice->text().startsWith(tab.title_fallback + QStringLiteral(": modulo '")));
        EXPECT_TRUE(notice->text().endsWith(QStringLiteral("' non disponibile in questa build")));
    }
    // The pages this build has are built, never replaced by a notice.
    for (const char* attr : {"server_tab", "download_tab", "upload_tab"})
        EXPECT_TRUE(built.count(attr)) << attr;
    EXPECT_TRUE(window.page("file_manager_tab") != nullptr);
    window.shut_down();
}

} // namespace
} // namespace qv::app
