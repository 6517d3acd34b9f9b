/*
 * Drives the real main window through its tabs, menus and buttons and checks which page comes up,
 * and that pages are not cut or overlapped at small sizes. The fixture points the settings store
 * at a temporary data root and delays the window's timers before it builds the window; the tests
 * share nothing else. Pages are built lazily, so a test opens a tab, polls with wait_until until
 * the page or one of its children exists, and only then checks it. Widgets are found by object
 * name, menu entries by their Italian text, so renaming either breaks the lookups. The tests end
 * with shut_down() on the window while its prompter and data root still exist.
 */
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "app/window_services.h"
#include "base/clock.h"
#include "mtproto/sim/telegram_backend.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/page_layout.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/strm_manager/strm_manager_tab.h"
#include "shell/lazy_pages.h"
#include "shell/login/login_flow.h"
#include "shell/main_window.h"
#include "shell/primary_nav.h"
#include "storage/media/libraries.h"
#include "storage/settings/settings_store.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::app {
namespace {

/// What stands in the stack at `index`: the page itself when the stack wraps it in a scroll area.
QWidget* shown_at(QTabWidget& stack, int index)
{
    QWidget* widget = stack.widget(index);
    // An area that holds no widget is returned itself. An index outside the stack gives null,
    // because the cast of a null widget is null too.
    if (auto* area = qobject_cast<QScrollArea*>(widget); area != nullptr && area->widget() != nullptr)
        return area->widget();
    return widget;
}

// Null counts as "not a placeholder". A wait on !is_placeholder(shown_at(...)) therefore also ends
// when there is no widget at the index, and the checks after it have to catch that case.
bool is_placeholder(const QWidget* widget)
{
    return widget != nullptr && widget->objectName() == QLatin1String(shell::kPlaceholderObjectName);
}

/// The window as the executable builds it, in a data root of its own.
class ProductWindow : public ::testing::Test
{
protected:
    // The order matters: the settings store has to point at this test's root before a setting is
    // saved, and the setting has to be saved before the window is built. An ASSERT that fails here
    // keeps the test body from running, so no test goes on with a null m_window.
    void SetUp() override
    {
        // The store is shared by the whole process. Without this reset, save_config below would
        // write to whatever root the store was last given.
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        // The window's own timers (server, session, maintenance) stay out of the way of the pages.
        ASSERT_TRUE(storage::settings::save_config({{"SERVER_AUTO_START_DELAY_MS", 120000}}));
        auto telegram = mtproto::make_telegram_factory(qv::system_clock());
        ASSERT_TRUE(telegram.ok()) << telegram.error().message;
        auto flow = std::make_shared<shell::LoginFlow>(shell::LoginFlowServices{});
        // The flow goes into the services before a window exists, so it learns of its window only
        // through attach() below, once the constructor has returned.
        shell::MainWindowServices services = window_services(std::move(telegram).value(), flow);
        services.db_path = m_root / "database.db";
        services.close_log_on_shutdown = false;
        // The window gets a bare pointer and does not own the prompter, so m_prompter has to
        // outlive it. Its boxes are recorded for the tests to read.
        services.prompter = &m_prompter;
        m_window = std::make_unique<shell::MainWindow>(std::move(services));
        flow->attach(m_window.get());
    }

    // Members are destroyed in reverse order, so the window goes first, then the prompter, the
    // environment values and last the data root. The window must stay the last member. The
    // environment values are set when the fixture is constructed, which is before SetUp builds the
    // window.
    qv::test::TempDataRoot m_root;
    qv::test::ScopedEnv m_session_delay{"QUIVERLY_SESSION_LOAD_DELAY_MS", "30000"};
    qv::test::ScopedEnv m_maintenance_delay{"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "180000"};
    qv::test::FakePrompter m_prompter;
    std::unique_ptr<shell::MainWindow> m_window;
};

// Opens the tabs of lazy_page_specs() one after the other. Either window.page() knows the page and
// it must be the widget shown, or the tab must show the notice label with its fixed wording.
TEST_F(ProductWindow, EveryLazyPageOpensAsItsPageOrAsThePlainNoticeOfAModuleNotBuilt)
{
    shell::MainWindow& window = *m_window;
    window.resize(1280, 800);
    window.show();
    window.add_authenticated_tabs();

    QTabWidget& stack = *window.tab_widget();
    std::set<std::string> built;
    for (const shell::LazyPageSpec& tab : shell::lazy_page_specs()) {
        SCOPED_TRACE(tab.attr);
        const int index = window.tab_attr_to_index().at(tab.attr);
        stack.setCurrentIndex(index); // as the user opens it
        // The swap may come after setCurrentIndex returns, so the widget is fetched anew on each
        // poll. A pointer kept from before the wait could be the replaced placeholder.
        ASSERT_TRUE(qv::test::wait_until([&] { return !is_placeholder(shown_at(stack, index)); }));
        // A QTabWidget cannot exchange a page in place; it takes a removal and an insertion, which
        // can move the current index. The tab the user opened must still be the current one
        // afterwards.
        EXPECT_EQ(stack.currentIndex(), index);
        QWidget* shown = shown_at(stack, index);
        // A null page is no failure by itself: it leads to the notice checks below. The set
        // records which attributes really produced a page.
        if (QWidget* page = window.page(tab.attr)) {
            EXPECT_EQ(shown, page);
            EXPECT_TRUE(page->isVisible());
            EXPECT_FALSE(page->findChildren<QWidget*>().isEmpty()) << "a page shows more than an empty area";
            built.insert(tab.attr);
            continue;
        }
        const auto* notice = qobject_cast<const QLabel*>(shown);
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->objectName(), QLatin1String(shell::kNoticeLabelObjectName))
            << notice->text().toStdString();
        // Only the start and the end of the text are compared, so the module name between the
        // quotes is left open. A tab titled "X" must read "X: modulo '...' non disponibile in
        // questa build".
        EXPECT_TRUE(notice->text().startsWith(tab.title_fallback + QStringLiteral(": modulo '")));
        EXPECT_TRUE(notice->text().endsWith(QStringLiteral("' non disponibile in questa build")));
    }
    // The pages this build has are built, never replaced by a notice.
    for (const char* attr : {"server_tab", "download_tab", "upload_tab", "settings_tab", "strm_manager_tab"})
        EXPECT_TRUE(built.count(attr)) << attr;
    EXPECT_TRUE(window.page("file_manager_tab") != nullptr);
    window.shut_down();
}

/// The inner tab widget of the Settings page, once the window built it.
QTabWidget* settings_tabs(shell::MainWindow& window)
{
    QWidget* page = window.page("settings_tab");
    // Null covers both a page not yet built and a page without that child, so a wait on this
    // result waits for both.
    return page != nullptr ? page->findChild<QTabWidget*>(QStringLiteral("tabs")) : nullptr;
}

// Reaches the Settings page by two routes, the navigation dropdown and a button on a server
// sub-page, and checks that both the outer tab and the inner settings tab change.
TEST_F(ProductWindow, TheMenusSicurezzaAndTheWebDavPagesBotTokensOpenTheirSettingsTabs)
{
    shell::MainWindow& window = *m_window;
    window.resize(1280, 800);
    window.show();
    window.add_authenticated_tabs();

    shell::HoverMenuButton* settings = window.primary_nav()->button("settings_tab");
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(settings->dropdown(), nullptr);
    shell::NavDropdownItemButton* security = nullptr;
    for (shell::NavDropdownItemButton* item : settings->dropdown()->buttons())
        if (item->text() == QStringLiteral("Sicurezza"))
            security = item;
    ASSERT_NE(security, nullptr);
    // click() works on a button that is not on screen, so the dropdown need not be opened first.
    // It does nothing on a disabled button, which would show as a timeout below.
    security->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return settings_tabs(window) != nullptr; }));
    // The inner tabs may exist before the wanted one is selected, hence a second wait. It may
    // dereference the pointer because the wait before it has proved it non-null.
    ASSERT_TRUE(qv::test::wait_until([&] { return settings_tabs(window)->currentIndex() == 3; }));
    EXPECT_EQ(settings_tabs(window)->tabText(3), QStringLiteral("Sicurezza"));
    EXPECT_EQ(window.tab_widget()->currentIndex(), window.tab_attr_to_index().at("settings_tab"));

    // The variant chooses a sub-page of the target. This 5 counts the server page's sub-pages,
    // while the 5 awaited further down counts the tabs of the Settings page.
    window.navigate_to_tab("server_tab", QVariant(5));
    ASSERT_TRUE(qv::test::wait_until([&] { return window.page("server_tab") != nullptr; }));
    QPushButton* bot_tokens = nullptr;
    // The button may appear later than the server page around it, so it is looked up until found.
    // The wait above makes the dereference of page("server_tab") in this lambda valid.
    ASSERT_TRUE(qv::test::wait_until([&] {
        bot_tokens =
            window.page("server_tab")->findChild<QPushButton*>(QStringLiteral("webdavBotTokensPushButton"));
        return bot_tokens != nullptr;
    }));
    bot_tokens->click();
    // The settings tabs stood at 3 from the first half of the test, so reaching 5 can only come
    // from this click.
    ASSERT_TRUE(qv::test::wait_until([&] { return settings_tabs(window)->currentIndex() == 5; }));
    EXPECT_EQ(settings_tabs(window)->tabText(5), QStringLiteral("Bot Tokens"));
    EXPECT_EQ(window.tab_widget()->currentIndex(), window.tab_attr_to_index().at("settings_tab"));
    window.shut_down();
}

/// The server page's sub-page stack; null while the page is not built.
QTabWidget* server_tabs(shell::MainWindow& window)
{
    QWidget* server = window.page("server_tab");
    return server != nullptr ? server->findChild<QTabWidget*>(QStringLiteral("serverTabQTabWidget"))
                             : nullptr;
}

TEST_F(ProductWindow, TheMenuEntryGestioneLibrerieShowsTheLibraryPage)
{
    shell::MainWindow& window = *m_window;
    window.resize(1280, 800);
    window.show();
    window.add_authenticated_tabs();
    QAction* entry = nullptr;
    // Several menus can carry this object name, so the entries of each are searched. With two
    // entries of the same text the last one would be used.
    for (auto* menu : window.findChildren<QMenu*>(QStringLiteral("primaryNavMenu")))
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Gestione Librerie"))
                entry = action;
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    QWidget* library = nullptr;
    ASSERT_TRUE(qv::test::wait_until([&] {
        QWidget* server = window.page("server_tab");
        library =
            server != nullptr ? server->findChild<QWidget*>(QStringLiteral("mediaLibraryTab")) : nullptr;
        // isVisible() is true only when the ancestors are shown as well. It therefore also proves
        // that the server tab and the library's sub-page are the current ones, not merely that the
        // page was built.
        return library != nullptr && library->isVisible();
    }));
    auto* tabs = server_tabs(window);
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Gestione Librerie"));
    // isAncestorOf() is false for the widget itself, so this holds only while the library page
    // sits inside a wrapper such as a scroll area. The inspector further down is compared directly
    // because it is placed without one.
    EXPECT_TRUE(tabs->currentWidget()->isAncestorOf(library)) << "the page, not a notice";
    EXPECT_EQ(library->findChild<QWidget*>(QStringLiteral("add_btn"))->isVisible(), true);
    window.shut_down();
}

TEST_F(ProductWindow, BotLibrerieOnTheLibraryPageOpensTheLibraryBotSubPage)
{
    shell::MainWindow& window = *m_window;
    window.resize(1280, 800);
    window.show();
    window.add_authenticated_tabs();
    // Sub-page 1 is the library page, the same one the menu entry in the test above leads to.
    window.navigate_to_tab("server_tab", QVariant(1));
    QWidget* library = nullptr;
    ASSERT_TRUE(qv::test::wait_until([&] {
        QWidget* server = window.page("server_tab");
        library =
            server != nullptr ? server->findChild<QWidget*>(QStringLiteral("mediaLibraryTab")) : nullptr;
        return library != nullptr && library->isVisible();
    }));
    // No wait follows, so the sub-page has to change within the click itself. Moving that change
    // to a queued call would make the checks below fail.
    library->findChild<QPushButton*>(QStringLiteral("library_bots_btn"))->click();
    auto* tabs = server_tabs(window);
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->currentIndex(), 3);
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Bot Librerie"));
    window.shut_down();
}

/// The primary menu's entry of that text; null when there is none.
QAction* menu_entry(shell::MainWindow& window, const QString& text)
{
    // The whole text has to match, and the first match is returned. The pointer belongs to its
    // menu, so it is not to be deleted by the caller.
    for (auto* menu : window.findChildren<QMenu*>(QStringLiteral("primaryNavMenu")))
        for (QAction* action : menu->actions())
            if (action->text() == text)
                return action;
    return nullptr;
}

/// The inspector of the Server page once its list of libraries has been read.
pages::inspector::MediaLibraryHierarchyInspectorTab* loaded_inspector(shell::MainWindow& window)
{
    pages::inspector::MediaLibraryHierarchyInspectorTab* inspector = nullptr;
    const bool ready = qv::test::wait_until([&] {
        QWidget* server = window.page("server_tab");
        inspector = server != nullptr
                        ? server->findChild<pages::inspector::MediaLibraryHierarchyInspectorTab*>(
                              QStringLiteral("mediaHierarchyInspector"))
                        : nullptr;
        // The three conditions belong together: the page is on screen, its library list has been
        // read and no work is running. Triggering a menu entry earlier would race with the first
        // load.
        return inspector != nullptr && inspector->isVisible() && inspector->libraries_loaded() &&
               !inspector->has_busy_work();
    });
    // After a timeout the pointer may be set although the page is not ready, so the outcome of the
    // wait decides and not the pointer.
    return ready ? inspector : nullptr;
}

// Runs on a data root without libraries. Skip Intro must then answer with a message and leave the
// catalogue open, while the duplicates and missing episodes pages open without a library.
TEST_F(ProductWindow, TheMenuEntryIspezionaLibreriaShowsTheInspectorAndSkipIntroNeedsASeriesLibrary)
{
    shell::MainWindow& window = *m_window;
    window.resize(1280, 800);
    window.show();
    window.add_authenticated_tabs();
    QAction* entry = menu_entry(window, QStringLiteral("Ispeziona Libreria"));
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    auto* inspector = loaded_inspector(window);
    ASSERT_NE(inspector, nullptr);
    auto* tabs = server_tabs(window);
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Ispeziona Libreria"));
    EXPECT_EQ(tabs->currentWidget(), inspector) << "placed without an outer scroll area";
    auto* pages = inspector->findChild<QStackedWidget*>(QStringLiteral("inspectorPages"));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->currentIndex(), 0) << "the catalogue";

    QAction* skip = menu_entry(window, QStringLiteral("Skip Intro"));
    ASSERT_NE(skip, nullptr);
    skip->trigger();
    // The prompter records a message box as "title | text", so the search compares both at once.
    // The box may come after trigger() returns.
    ASSERT_TRUE(qv::test::wait_until([&] {
        return std::find(m_prompter.boxes.begin(),
                         m_prompter.boxes.end(),
                         "Skip Intro | Nessuna libreria Serie TV disponibile.") != m_prompter.boxes.end();
    }));
    EXPECT_EQ(pages->currentIndex(), 0) << "nothing opened";

    QAction* duplicates = menu_entry(window, QStringLiteral("Doppioni TMDB"));
    ASSERT_NE(duplicates, nullptr);
    duplicates->trigger();
    ASSERT_TRUE(qv::test::wait_until([&] { return pages->currentIndex() == 4; }));
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("tmdbDuplicatesPage"))
        << "the page, not a notice";
    QAction* missing = menu_entry(window, QStringLiteral("Episodi mancanti"));
    ASSERT_NE(missing, nullptr);
    missing->trigger();
    ASSERT_TRUE(qv::test::wait_until([&] { return pages->currentIndex() == 5; }));
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("missingEpisodesPage"))
        << "the page, not a notice";
    // Index 5 is current here, so this shows that the entry leads back to the catalogue even when
    // the inspector is already the visible sub-page.
    entry->trigger();
    ASSERT_TRUE(qv::test::wait_until([&] { return pages->currentIndex() == 0; })) << "back to its catalogue";
    window.shut_down();
}

TEST_F(ProductWindow, OnTheFirstAndTheSmallestWindowNoWidgetOfTheCatalogueLiesOverAnother)
{
    shell::MainWindow& window = *m_window;
    window.show();
    window.add_authenticated_tabs();
    QAction* entry = menu_entry(window, QStringLiteral("Ispeziona Libreria"));
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    auto* inspector = loaded_inspector(window);
    ASSERT_NE(inspector, nullptr);
    // The catalogue page and the content widget are kept apart on purpose: the content may be
    // taller than the page, and the difference is what has to scroll.
    QWidget* page = inspector->catalog_page;
    QWidget* content = inspector->catalog_search->parentWidget(); // what the catalogue's rows are laid in
    // The widgets checked can have different parents, so their own geometries are not comparable.
    // Mapping them into the content widget gives one common coordinate system; mapTo() requires
    // content to be an ancestor of w.
    const auto rect_of = [&](QWidget* w) {
        return QRect(w->mapTo(content, QPoint(0, 0)), w->size());
    };
    // The window's start on a 1280 x 800 and a 1280 x 1024 screen (65 %, the minimum where larger), and
    // the minimum itself: the catalogue's action row wraps on each of them.
    for (const QSize size : {QSize(832, 650), QSize(832, 665), window.minimumSize()}) {
        // Packs the size into one readable number for the failure message: 832 x 650 becomes
        // 8320650, with the height in the last four digits.
        SCOPED_TRACE(size.width() * 10000 + size.height());
        window.resize(size);
        // The platform may apply a resize later than the call. The short event loop run that
        // follows lets the layouts and the wrapping action row settle before geometry is read.
        ASSERT_TRUE(qv::test::wait_until([&] { return window.size() == size; }));
        QTest::qWait(30);
        // Top to bottom: the search field, the action row, the six statistics, the section title, the grid.
        std::vector<QWidget*> shown = {inspector->catalog_search,
                                       page->findChild<QWidget*>(QStringLiteral("catalogActions"))};
        for (pages::inspector::StatCard* card : {inspector->stat_total,
                                                 inspector->stat_series,
                                                 inspector->stat_seasons,
                                                 inspector->stat_episodes,
                                                 inspector->stat_missing,
                                                 inspector->stat_errors})
            shown.push_back(card);
        // The object name is shared by several titles, so the text picks the right one.
        for (auto* label : page->findChildren<QLabel*>(QStringLiteral("sectionTitle")))
            if (label->text() == QStringLiteral("Catalogo"))
                shown.push_back(label);
        shown.push_back(inspector->catalog_scroll);
        // Two widgets, six cards, one title and the grid make 10. A missing title would give 9 and
        // a doubled one 11. A findChild that failed still counts, which is why null is checked in
        // the loop.
        ASSERT_EQ(shown.size(), 10u);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            ASSERT_NE(shown[i], nullptr) << i;
            EXPECT_TRUE(shown[i]->isVisible()) << i;
            // A layout short of room can press a widget below the height it asks for while it
            // still counts as visible.
            EXPECT_GE(shown[i]->height(), shown[i]->minimumSizeHint().height()) << i << " squeezed";
            // QRect::bottom() is the last row inside the rectangle. A widget at y 0 with height
            // 100 has bottom 99 and just fits a content height of 100, hence the strict
            // comparison.
            EXPECT_LT(rect_of(shown[i]).bottom(), content->height()) << i << " cut at the bottom";
            // Starting at i + 1 compares each pair once, 45 pairs for 10 widgets. Rectangles that
            // merely touch do not intersect.
            for (std::size_t j = i + 1; j < shown.size(); ++j)
                EXPECT_FALSE(rect_of(shown[i]).intersects(rect_of(shown[j]))) << i << " lies over " << j;
        }
        EXPECT_GE(inspector->catalog_scroll->viewport()->height(), inspector->fontMetrics().height() * 6)
            << "the grid keeps room for its posters";
        // What the window lacks scrolls, down to the grid's end.
        if (content->height() > page->height()) {
            // A QScrollArea puts its widget inside a viewport, so the area is the grandparent of
            // the content.
            QWidget* viewport = content->parentWidget();
            auto* area = qobject_cast<QScrollArea*>(viewport != nullptr ? viewport->parentWidget() : nullptr);
            ASSERT_NE(area, nullptr) << "a window lower than the page has no way to show the rest";
            // The scroll range must equal the hidden part: content of 700 in a viewport of 600
            // gives a maximum of 100. A smaller range would leave the grid's end out of reach.
            EXPECT_EQ(area->verticalScrollBar()->maximum(), content->height() - area->viewport()->height());
        }
    }
    qv::test::save_page_shot(window, QStringLiteral("inspector_short_window.png"), QSize(832, 650));
    window.shut_down();
}

// Adds a film library and two series libraries before the window exists, then expects Skip Intro
// to open for the first of the series type.
TEST_F(ProductWindow, TheMenuEntrySkipIntroShowsTheRadarPageForTheFirstSeriesLibrary)
{
    const storage::media::MediaDb media;
    ASSERT_TRUE(media.init_media_db().ok());
    // Returns 0 when the insert fails. EXPECT is used because ASSERT returns without a value and
    // so cannot stand in a function that returns one.
    const auto add = [&](const std::string& name, const std::string& type) {
        storage::media::LibraryFields fields;
        fields.name = name;
        fields.type = type;
        fields.root_folder_id = name;
        auto id = storage::media::add_library(media, fields);
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : 0;
    };
    // The order tells wrong choices apart: taking the first library of any type would give "Film",
    // and taking the last series library would give "Ultime serie".
    add("Film", "movie");
    const auto series = add("Serie", "series");
    add("Ultime serie", "series");
    shell::MainWindow& window = *m_window;
    window.resize(1400, 900);
    window.show();
    window.add_authenticated_tabs();
    menu_entry(window, QStringLiteral("Ispeziona Libreria"))->trigger();
    auto* inspector = loaded_inspector(window);
    ASSERT_NE(inspector, nullptr);
    auto* pages = inspector->findChild<QStackedWidget*>(QStringLiteral("inspectorPages"));
    menu_entry(window, QStringLiteral("Skip Intro"))->trigger();
    // The index alone can change before the data is there, so the wait also asks for the end of
    // the running work.
    ASSERT_TRUE(
        qv::test::wait_until([&] { return pages->currentIndex() == 6 && !inspector->has_busy_work(); }));
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("skipIntroRadarPage"));
    EXPECT_EQ(inspector->library_id(), std::optional<std::int64_t>(series))
        << "the first series library by id";
    EXPECT_TRUE(qv::test::wait_until([&] {
        // The text starts with the library's name and its count of series, which is 0 because the
        // library was added empty. The bold tag right before "Serie" keeps "Ultime serie" from
        // matching.
        for (auto* label : pages->currentWidget()->findChildren<QLabel*>(QStringLiteral("skipHelpText")))
            if (label->text().startsWith(QStringLiteral("<b>Serie</b> - 0 serie")))
                return true;
        return false;
    })) << "the snapshot of that library";
    window.shut_down();
}

TEST_F(ProductWindow, AServerMenuEntryShowsItsOwnSubPageOrItsNoticeNeverAnotherPage)
{
    shell::MainWindow& window = *m_window;
    window.resize(1280, 800);
    window.show();
    window.add_authenticated_tabs();
    for (const QString& name : {QStringLiteral("Bot Librerie"), QStringLiteral("Gestione Canale Master")}) {
        SCOPED_TRACE(name.toStdString());
        QAction* entry = menu_entry(window, name);
        ASSERT_NE(entry, nullptr);
        entry->trigger();
        QTabWidget* tabs = nullptr;
        ASSERT_TRUE(qv::test::wait_until([&] {
            tabs = server_tabs(window);
            // The tab text is part of the wait, since the stack can already be visible with its
            // former sub-page. On the second pass it still shows the one from the first.
            return tabs != nullptr && tabs->isVisible() && tabs->tabText(tabs->currentIndex()) == name;
        }));
        if (name == QStringLiteral("Bot Librerie")) {
            // The library bots' own page, which scrolls inside itself.
            EXPECT_EQ(tabs->currentWidget()->objectName(), QStringLiteral("library_bot_tab"));
            continue;
        }
        if (name == QStringLiteral("Gestione Canale Master")) {
            EXPECT_EQ(tabs->currentWidget()->objectName(), QStringLiteral("quiverly_tv_admin_tab"));
            continue;
        }
        auto* notice = qobject_cast<QLabel*>(tabs->currentWidget());
        ASSERT_NE(notice, nullptr) << "not the WebDAV page";
        EXPECT_EQ(notice->text(), QStringLiteral("Scheda non disponibile: modulo non in questa build"));
    }
    QAction* live = menu_entry(window, QStringLiteral("Server / Stream"));
    ASSERT_NE(live, nullptr);
    live->trigger();
    auto* tabs = server_tabs(window);
    ASSERT_TRUE(qv::test::wait_until([&] { return tabs->currentIndex() == 0; }));
    EXPECT_EQ(tabs->currentWidget()->objectName(), QStringLiteral("serverLiveScroll"));
    QWidget* server = window.page("server_tab");
    EXPECT_NE(server->findChild<QWidget*>(QStringLiteral("serverStatusPill")), nullptr);
    // A page whose minimum is taller than its tab area would be cut or would force the window to
    // grow.
    EXPECT_LE(server->minimumSizeHint().height(), window.tab_widget()->height())
        << "the page fits the window";
    QAction* webdav = menu_entry(window, QStringLiteral("Supporto Rclone WebDAV"));
    ASSERT_NE(webdav, nullptr);
    webdav->trigger();
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tabs->tabText(tabs->currentIndex()) == QStringLiteral("Supporto Rclone WebDAV"); }));
    window.shut_down();
}

TEST_F(ProductWindow, TheFileManagersGestioneStrmButtonOpensTheStrmPage)
{
    shell::MainWindow& window = *m_window;
    window.resize(1280, 800);
    window.show();
    window.add_authenticated_tabs();
    auto* files = qobject_cast<pages::file_manager::FileManagerTab*>(window.page("file_manager_tab"));
    ASSERT_NE(files, nullptr);
    files->widgets().btn_strm_manager->click();
    QTabWidget& stack = *window.tab_widget();
    const int index = window.tab_attr_to_index().at("strm_manager_tab");
    // The button leads to a lazy page, so the placeholder may still stand there when click()
    // returns.
    ASSERT_TRUE(qv::test::wait_until([&] { return !is_placeholder(shown_at(stack, index)); }));
    EXPECT_EQ(stack.currentIndex(), index);
    auto* page = qobject_cast<pages::strm_manager::StrmManagerTab*>(shown_at(stack, index));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page, window.page("strm_manager_tab"));
    // A table that has not been filled also has 0 rows, so the count means something only once the
    // page has finished loading.
    ASSERT_TRUE(qv::test::wait_until([&] { return page->idle(); }));
    EXPECT_EQ(page->table()->rowCount(), 0) << "no mirror in a new data root";
    window.shut_down();
}

TEST_F(ProductWindow, TheFileManagerIsCutNowhereDownToTheWindowsMinimumSize)
{
    shell::MainWindow& window = *m_window;
    window.show();
    // The file manager is fetched without add_authenticated_tabs(), so it has to exist from the
    // window's construction on.
    QWidget* page = window.page("file_manager_tab");
    ASSERT_NE(page, nullptr);
    QScrollArea* area = nullptr; // the page's viewport's area, if any
    if (QWidget* viewport = page->parentWidget())
        area = qobject_cast<QScrollArea*>(viewport->parentWidget());
    const QSize minimum = window.minimumSize();
    EXPECT_EQ(minimum, QSize(800, 600));
    // The minimum, the start on a 1280 x 800 screen at scale 1.0 (65 %, the height raised to the minimum),
    // and a roomy window.
    for (const QSize size : {minimum, QSize(832, 650), QSize(1280, 1000)}) {
        SCOPED_TRACE(size.width() * 10000 + size.height());
        window.resize(size);
        ASSERT_TRUE(qv::test::wait_until([&] { return window.size() == size; }));
        // Layout requests are posted events; handling them here makes the geometry below belong to
        // the new size.
        QApplication::processEvents();
        // Every panel gets at least the height its layout asks for; what the window lacks scrolls.
        EXPECT_GE(page->height(), page->minimumSizeHint().height());
        ASSERT_NE(area, nullptr) << "a window lower than the page has no way to show the rest";
        // Clamped at 0 for the roomy window: a page of 700 in a viewport of 900 has nothing to
        // scroll, while in one of 600 it must scroll by 100.
        EXPECT_EQ(area->verticalScrollBar()->maximum(),
                  std::max(0, page->height() - area->viewport()->height()));
        // The page follows the window's width (its toolbar folds labels to fit), never scrolling sideways.
        EXPECT_EQ(page->width(), area->viewport()->width());
        const auto* toolbar = page->findChild<QFrame*>(QStringLiteral("qvToolbarCard"));
        ASSERT_NE(toolbar, nullptr);
        // The layout's minimum width includes its spacing and margins. If it exceeds the card's
        // width, buttons at the end of the row are cut off.
        EXPECT_LE(toolbar->layout()->minimumSize().width(), toolbar->width()) << "the toolbar's row is cut";
    }
    window.shut_down();
}

} // namespace
} // namespace qv::app
