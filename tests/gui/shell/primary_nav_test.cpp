/*
 * Tests the main navigation bar: how its buttons wrap into columns, how notification badges are
 * counted and shown, and how a click becomes a dropdown or a change of page. The first tests work
 * on the column rule and on a bare PrimaryNav. Others use a MainWindow, where badge counts arrive
 * later and pages are built on demand, so those checks wait on a condition instead of reading the
 * state straight after the call.
 */
#include <string>
#include <vector>

#include <QGridLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include "gui/shell/shell_fixture.h"
#include "shell/lazy_pages.h"
#include "shell/primary_nav.h"

namespace qv::shell {
namespace {

using PrimaryNavTest = test::ShellTest;

TEST_F(PrimaryNavTest, ColumnsFollowTheWidth)
{
    // Pure rule: the largest count whose columns fit, else the width in 92 px units.
    EXPECT_EQ(nav_column_count(std::vector<int>(8, 120), 2000, 8, 92), 8);
    // Four columns need 4 * 120 + 3 * 8 = 504 px and fit into 520; five would need 632.
    EXPECT_EQ(nav_column_count(std::vector<int>(8, 120), 520, 8, 92), 4);
    // Two columns need 608 px and do not fit, so the width decides: 500 / 92 gives 5.
    EXPECT_EQ(nav_column_count(std::vector<int>(8, 300), 500, 8, 92), 5);
    // 80 / 92 would be 0, and the result is held at one column at least.
    EXPECT_EQ(nav_column_count(std::vector<int>(8, 300), 80, 8, 92), 1);
    // Eight columns need 8 * 300 + 7 * 8 = 2456 px, so they just fit.
    EXPECT_EQ(nav_column_count(std::vector<int>(8, 300), 2500, 8, 92), 8);
    // There is room for three columns, but the count never exceeds the number of buttons, here
    // two.
    EXPECT_EQ(nav_column_count(std::vector<int>(2, 300), 1000, 8, 92), 2);

    QWidget holder; // a child frame takes any width; a top-level one would be held to its layout's minimum
    auto& nav = *new PrimaryNav(&holder);
    for (const std::string& attr : test::kNavPages)
        nav.add_button(attr, QString::fromStdString(attr), QIcon());
    const int widest = nav.button("telegram_system_tab")->minimumWidth();
    // If two columns did fit, because of a narrower font for instance, the count would follow the
    // button widths and the expected 3 below would test nothing of the fallback.
    ASSERT_GT(2 * widest + 8, 300 - 20) << "the narrow case must not fit two columns";

    struct Case
    {
        int width;
        int columns;
    };

    // 300 px: not even two columns fit, so (300 - 20 px of margins) / 92 = 3.
    for (const Case& c : {Case{4000, 8}, Case{300, 3}}) {
        SCOPED_TRACE(c.width);
        nav.setGeometry(0, 0, c.width, 60);
        nav.relayout();
        EXPECT_EQ(nav.column_count(), c.columns);
        // Buttons fill the grid row by row in the order they were added. With 3 columns the last
        // one, i = 7, lands in row 2, column 1; with 8 columns it is in row 0, column 7.
        for (int i = 0; i < 8; ++i) {
            int row = 0, column = 0, row_span = 0, column_span = 0;
            nav.grid()->getItemPosition(
                nav.grid()->indexOf(nav.button(test::kNavPages[static_cast<std::size_t>(i)])),
                &row,
                &column,
                &row_span,
                &column_span);
            EXPECT_EQ(row, i / c.columns);
            EXPECT_EQ(column, i % c.columns);
        }
    }
}

TEST_F(PrimaryNavTest, BadgesCountAndCap)
{
    struct Case
    {
        QVariant value;
        int count;
        QString text;
    };

    // The count itself is not capped, only its text: 150 stays 150 and is shown as "99+", while 99
    // is still written out. Text that is no number, negative values and an empty variant count as
    // 0, blanks around a number are ignored, and 3.9 is cut to 3.
    const Case cases[] = {{150, 150, "99+"},
                          {99, 99, "99"},
                          {QStringLiteral("x"), 0, "0"},
                          {-4, 0, "0"},
                          {QStringLiteral(" 7 "), 7, "7"},
                          {QVariant(), 0, "0"},
                          {3.9, 3, "3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        HoverMenuButton button(QStringLiteral("Bot"));
        button.setBadgeCount(c.value);
        EXPECT_EQ(button.badge_count_value(), c.count);
        EXPECT_EQ(badge_text(c.count), c.text);
    }

    PrimaryNav nav;
    nav.add_button("bot_tab", QStringLiteral("Bot"), QIcon());
    // Three separate numbers: 150 for the button itself, 1 for Utenti and 2 for Ticket. The
    // button's count is not the sum of its entries.
    nav.set_bot_badges(150, 1, 2);
    HoverMenuButton* bot = nav.button("bot_tab");
    EXPECT_EQ(badge_text(bot->badge_count_value()), QStringLiteral("99+"));
    ASSERT_NE(bot->dropdown(), nullptr);
    bot->dropdown()->refresh_badges();
    std::map<QString, int> items;
    for (NavDropdownItemButton* item : bot->dropdown()->buttons())
        items[item->text()] = item->badge_count_value();
    EXPECT_EQ(items.at("Utenti"), 1);
    EXPECT_EQ(items.at("Ticket"), 2);
    EXPECT_EQ(items.at("Config"), 0);

    // The window reads the counts off the GUI thread and paints them once they arrive.
    MainWindow window(services());
    window.refresh_bot_notification_badge(); // no Bot button yet: nothing to do
    window.add_authenticated_tabs();
    HoverMenuButton* window_bot = window.primary_nav()->button("bot_tab");
    ASSERT_NE(window_bot, nullptr);
    window.refresh_bot_notification_badge();
    // These counts come from the services given to the window, not from the bar above. The wait is
    // needed because they are read on another thread.
    EXPECT_TRUE(test::wait_until([&] { return window_bot->badge_count_value() == 150; }));
    EXPECT_EQ(window_bot->submenu_badge_counts().at("ticket"), 2);
}

// One button has two click zones. Ten pixels from the right edge the click opens the dropdown and
// must not navigate; ten pixels from the left it navigates and must not open the dropdown.
TEST_F(PrimaryNavTest, RightEdgeOpensTheDropdownOnlyAndTheRestNavigates)
{
    QWidget window;
    window.resize(900, 500);
    auto* nav = new PrimaryNav(&window);
    nav->setGeometry(10, 10, 800, 60);
    HoverMenuButton* server = nav->add_button("server_tab", QStringLiteral("Server"), QIcon());
    nav->add_button("upload_tab", QStringLiteral("Upload"), QIcon());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The buttons need their final geometry before the click positions are worked out from their
    // width and height.
    nav->relayout();
    QSignalSpy navigate(nav, &PrimaryNav::navigate_requested);
    const int y = server->height() / 2;

    QTest::mouseClick(server, Qt::LeftButton, Qt::NoModifier, QPoint(server->width() - 10, y));
    ASSERT_NE(server->dropdown(), nullptr);
    EXPECT_TRUE(server->dropdown()->isVisible());
    EXPECT_EQ(NavDropdown::open_dropdown(), server->dropdown());
    EXPECT_EQ(navigate.count(), 0);

    // Closed first, so that the visibility check below tells whether the second click opened it
    // again.
    server->dropdown()->hide();
    QTest::mouseClick(server, Qt::LeftButton, Qt::NoModifier, QPoint(10, y));
    ASSERT_EQ(navigate.count(), 1);
    EXPECT_EQ(navigate.at(0).at(0).toString(), QStringLiteral("server_tab"));
    // The second argument names a sub-page and is invalid here, since the button itself was
    // clicked and not an entry of its dropdown.
    EXPECT_FALSE(navigate.at(0).at(1).isValid());
    EXPECT_FALSE(server->dropdown()->isVisible());
    EXPECT_EQ(nav->button("upload_tab")->dropdown(), nullptr) << "pages without sub-pages have no dropdown";

    // Entries in table order, FUSE on Linux only.
    std::vector<QString> labels;
    for (NavDropdownItemButton* item : server->dropdown()->buttons())
        labels.push_back(item->text());
    ASSERT_EQ(labels.size(), 10u);
    EXPECT_EQ(labels.front(), QStringLiteral("Server / Stream"));
    EXPECT_EQ(labels.back(), QStringLiteral("File System FUSE"));
}

// The chosen sub-page has to be remembered while the page does not exist yet, and applied once it
// has been built.
TEST_F(PrimaryNavTest, TicketBeforeTheBotPageExistsOpensSubPageSixAfterItsBuild)
{
    PageFactories pages;
    pages["bot_tab"] = [](const PageContext& context) -> QWidget* {
        auto* page = new QWidget(context.window);
        auto* tabs = new QTabWidget(page);
        // The object name is how the inner tabs are found again below. Eight tabs are added so
        // that index 6 exists and is not the last one.
        tabs->setObjectName(QStringLiteral("tab_widget"));
        for (int i = 0; i < 8; ++i)
            tabs->addTab(new QLabel(QString::number(i)), QString::number(i));
        return page;
    };
    MainWindow window(services(pages));
    window.add_authenticated_tabs();
    HoverMenuButton* bot = window.primary_nav()->button("bot_tab");
    ASSERT_NE(bot, nullptr);
    NavDropdownItemButton* ticket = nullptr;
    for (NavDropdownItemButton* item : bot->dropdown()->buttons())
        if (item->text() == QStringLiteral("Ticket"))
            ticket = item;
    ASSERT_NE(ticket, nullptr);
    ticket->click();

    EXPECT_TRUE(test::wait_until([&] { return window.page("bot_tab") != nullptr; }));
    auto* tabs = window.page("bot_tab")->findChild<QTabWidget*>(QStringLiteral("tab_widget"));
    ASSERT_NE(tabs, nullptr);
    // A second wait, because the page can exist a moment before its sub-page is selected.
    EXPECT_TRUE(test::wait_until([&] { return tabs->currentIndex() == 6; }));
    EXPECT_EQ(window.tab_widget()->currentIndex(), window.tab_attr_to_index().at("bot_tab"));
    EXPECT_TRUE(bot->property("active").toBool());

    // While a page is being built in front of the user, navigation requests are ignored.
    window.navigate_to_tab("server_tab");
    // Makes sure the build is still running. Otherwise the next request would be a normal one and
    // the test would not show that it is ignored.
    ASSERT_TRUE(window.lazy_pages().visible_build_index().has_value());
    window.navigate_to_tab("upload_tab");
    EXPECT_TRUE(test::wait_until([&] { return !window.lazy_pages().visible_build_index().has_value(); }));
    // The ignored request is dropped, not postponed: after the build the server page is still the
    // current one.
    EXPECT_EQ(window.tab_widget()->currentIndex(), window.tab_attr_to_index().at("server_tab"));
}

} // namespace
} // namespace qv::shell
