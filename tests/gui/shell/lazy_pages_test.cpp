/*
 * Checks how the main window's pages are put in place as placeholders and built later, either when
 * opened or one at a time during idle periods. Fake factories record every build, so the tests can
 * compare which pages were built, in what order and with which download setting. Idle time comes
 * from a test clock that is moved by hand, so the thresholds are tested to the millisecond without
 * waiting. Other tests cover pages that fail to build, delays read from the environment, and a
 * page switch that arrives while another page is being built.
 */
#include <memory>
#include <map>
#include <string>
#include <stdexcept>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include "gui/shell/shell_fixture.h"
#include "shell/lazy_pages.h"
#include "shell/primary_nav.h"
#include "support/qt_wheel.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

/// Fake pages: a label named after the page, or a failure for the modules listed as missing (a constructor
/// failure for a text starting with '!'); every build
/// is recorded with the download switch it was given.
class LazyPagesTest : public test::ShellTest
{
protected:
    // The map goes from page name to failure text. "channels_backup_tab" makes the factory report
    // an unavailable module, while "!text" makes it throw an ordinary error with the text after
    // the mark. Pages not in the map are built normally.
    PageFactories factories(const std::map<std::string, std::string>& missing = {})
    {
        PageFactories pages;
        for (const LazyPageSpec& spec : lazy_page_specs()) {
            const std::string attr = spec.attr;
            const auto it = missing.find(attr);
            const std::string module = it == missing.end() ? std::string() : it->second;
            // Name and failure text are captured by value, because the factory runs long after
            // this loop has ended. It also captures the fixture, which must outlive the window.
            pages[attr] = [this, attr, module](const PageContext& context) -> QWidget* {
                // Recorded before anything can throw, so failed builds count as well and a
                // repeated attempt would show up in the list.
                built.push_back(attr);
                download_switch[attr] = context.download_autostart;
                if (module.starts_with('!'))
                    throw std::runtime_error(module.substr(1));
                if (!module.empty())
                    throw ModuleUnavailable(module);
                auto* page = new QLabel(QString::fromStdString(attr), context.window);
                page->setObjectName(QString::fromStdString(attr));
                return page;
            };
        }
        return pages;
    }

    /// One timer step of the preloader after `quiet` without input.
    void preload_after(MainWindow& window, std::chrono::milliseconds quiet)
    {
        // The order sets the measured quiet: activity is noted at the current test time, then the
        // clock moves on, so exactly the given time has passed when the preloader is asked.
        // Earlier quiet does not add up.
        window.lazy_pages().note_activity();
        clock.advance(quiet);
        window.lazy_pages().maybe_idle_preload_next();
    }

    // Collects the builds of all windows made in one test, so a test with several windows has to
    // clear it between them.
    std::vector<std::string> built;
    std::map<std::string, bool> download_switch;
};

TEST_F(LazyPagesTest, NineEntriesAreRegisteredInOrderAsPlaceholders)
{
    MainWindow window(services(factories()));
    window.add_authenticated_tabs();
    QTabWidget* stack = window.tab_widget();
    // Nine placeholders plus the page at index 0, which is there from the start; expected entry i
    // is therefore at index i + 1.
    ASSERT_EQ(stack->count(), 10);
    const std::vector<std::pair<std::string, QString>> expected = {
        {"server_tab", "Server"},
        {"telegram_backup_tab", "Telegram Backup"},
        {"telegram_system_tab", "Telegram System"},
        {"bot_tab", "Bot"},
        {"download_tab", "Download"},
        {"upload_tab", "Upload"},
        {"strm_manager_tab", "Gestione STRM"},
        {"trash_tab", "Cestino"},
        {"settings_tab", "Impostazioni"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        const int index = static_cast<int>(i) + 1;
        EXPECT_EQ(window.tab_attr_to_index().at(expected[i].first), index);
        EXPECT_EQ(stack->tabText(index), expected[i].second);
        auto* placeholder = qobject_cast<QLabel*>(stack->widget(index));
        ASSERT_NE(placeholder, nullptr);
        EXPECT_EQ(placeholder->text(), QStringLiteral("Caricamento al primo accesso..."));
        EXPECT_TRUE(window.lazy_pages().in_registry(expected[i].first));
    }
    // STRM and trash are reached from the File Manager only.
    EXPECT_EQ(window.primary_nav()->button_order(), test::kNavPages);
    EXPECT_TRUE(built.empty()) << "registering builds nothing";
}

TEST_F(LazyPagesTest, APageScrolledByTheWindowScrollsPastItsFields)
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* spin = new QSpinBox;
    // Both fields start away from their limits, 50 in a range of 0 to 99 and the middle one of
    // three items, so a wheel step that reached them would change the value whichever way it went.
    spin->setValue(50);
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    combo->setCurrentIndex(1);
    column->addWidget(spin);
    column->addWidget(combo);
    // The pointer owns the wrapper, and the page goes with it as its descendant. The next check
    // makes sure a wrapper was really made and the page not returned unchanged.
    const std::unique_ptr<QWidget> area(LazyPages::scrollable_page(page));
    ASSERT_NE(area.get(), page);
    qv::test::turn_wheel(*spin, -1);
    qv::test::turn_wheel(*combo, -1);
    EXPECT_EQ(spin->value(), 50);
    EXPECT_EQ(combo->currentIndex(), 1);
}

TEST_F(LazyPagesTest, MissingModuleShowsAPlainNoticeOnceAndThePreloaderMovesOn)
{
    test::LogCapture log;
    // Two kinds of failure in neighbouring pages: the first reports a missing module and the
    // second throws while being built. They must end in differently named labels.
    MainWindow window(services(factories(
        {{"telegram_backup_tab", "channels_backup_tab"}, {"telegram_system_tab", "!la sessione non si apre"}})));
    window.add_authenticated_tabs();
    const int backup = window.tab_attr_to_index().at("telegram_backup_tab");
    const int system = window.tab_attr_to_index().at("telegram_system_tab");

    // One quiet period allows one build, so this step handles the backup page and the next one the
    // system page.
    preload_after(window, 12000ms);
    // The widget is fetched again by index after the build, because the placeholder has been
    // replaced.
    auto* label = qobject_cast<QLabel*>(window.tab_widget()->widget(backup));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->objectName(), QLatin1String(kNoticeLabelObjectName)) << "a module not built is no error";
    EXPECT_EQ(
        label->text(),
        QStringLiteral("Telegram Backup: modulo 'channels_backup_tab' non disponibile in questa build"));
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(
        log.has("Error loading lazy tab Telegram Backup: modulo 'channels_backup_tab' non disponibile"));
    EXPECT_EQ(window.tab_widget()->currentIndex(), 0) << "a silent build keeps the current page";

    preload_after(window, 12000ms);
    auto* error = qobject_cast<QLabel*>(window.tab_widget()->widget(system));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->objectName(), QLatin1String(kErrorLabelObjectName)) << "a page that failed shows its error";
    EXPECT_EQ(error->text(), QStringLiteral("Telegram System: la sessione non si apre"));
    window.tab_widget()->setCurrentIndex(backup);
    // Leaves time for any delayed build started by the page change. The list below still has two
    // entries, so opening a failed page did not build it a second time.
    QTest::qWait(150);
    EXPECT_EQ(built, (std::vector<std::string>{"telegram_backup_tab", "telegram_system_tab"}));
    EXPECT_EQ(window.tab_widget()->currentIndex(), backup);
}

TEST_F(LazyPagesTest, PreloaderBuildsTheLightPagesInOrderAfterEnoughQuiet)
{
    test::LogCapture log;
    MainWindow window(services(factories()));
    window.add_authenticated_tabs();
    // One millisecond short of the limit. The next step starts counting from zero again, so it
    // needs the full 12000 ms.
    preload_after(window, 11999ms);
    EXPECT_TRUE(built.empty()) << "the background window needs 12 s of quiet";
    // Eight steps for six pages: the spare ones find nothing left to build, and the list shows
    // that no page was built twice.
    for (int step = 0; step < 8; ++step)
        preload_after(window, 12000ms);
    // This is not the tab order: upload comes before download here although its tab is behind it.
    // The server, bot and settings pages are absent, so they are left for the user to open.
    EXPECT_EQ(built,
              (std::vector<std::string>{"telegram_backup_tab",
                                        "telegram_system_tab",
                                        "upload_tab",
                                        "download_tab",
                                        "strm_manager_tab",
                                        "trash_tab"}));
    EXPECT_TRUE(log.has("idle preload completato: nessuna tab lazy residua."));
    EXPECT_TRUE(log.has("tab lazy 'Upload' caricata in idle in "));
    // Built pages sit in the stack (wrapped when they do not scroll themselves) and the current page stays.
    const int upload = window.tab_attr_to_index().at("upload_tab");
    auto* area = qobject_cast<QScrollArea*>(window.tab_widget()->widget(upload));
    ASSERT_NE(area, nullptr);
    // The page lookup gives the page itself, while the stack holds the scroll area around it.
    EXPECT_EQ(area->widget(), window.page("upload_tab"));
    EXPECT_EQ(window.tab_widget()->currentIndex(), 0);
}

TEST_F(LazyPagesTest, DelaysAndTheDownloadSwitchComeFromTheEnvironment)
{
    {
        qv::test::ScopedEnv idle("QUIVERLY_IDLE_PRELOAD_DELAY_MS", "1000");
        // Values that are too low are raised to a minimum: 1000 becomes 3000, and the window below
        // starts building at 3000 ms but not at 2999 ms.
        EXPECT_EQ(idle_preload_delay_ms(), 3000);
        MainWindow window(services(factories()));
        window.add_authenticated_tabs();
        preload_after(window, 2999ms);
        EXPECT_TRUE(built.empty());
        preload_after(window, 3000ms);
        EXPECT_EQ(built, (std::vector<std::string>{"telegram_backup_tab"}));
    }
    {
        qv::test::ScopedEnv interactive("QUIVERLY_IDLE_PRELOAD_INTERACTIVE_DELAY_MS", "5000");
        // The interactive delay has its own, higher minimum, so 5000 becomes 12000.
        EXPECT_EQ(idle_preload_interactive_delay_ms(), 12000);
        qv::test::ScopedEnv heavy("QUIVERLY_IDLE_PRELOAD_HEAVY_DELAY_MS", "x");
        // Text that is not a number gives the default delay instead of an error.
        EXPECT_EQ(idle_preload_heavy_delay_ms(), 90000);
    }

    struct Case
    {
        const char* value;
        bool on;
    };

    for (const Case& c :
         {Case{nullptr, true}, Case{"", false}, Case{" Sì ", true}, Case{"off", false}, Case{"1", true}}) {
        // A null value stands for the unset variable and needs a printable name here.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        qv::test::ScopedEnv env("QUIVERLY_DOWNLOAD_QUEUE_AUTOSTART", c.value);
        EXPECT_EQ(download_queue_autostart_enabled(), c.on);
    }

    // Off: never preloaded, but unfinished queue work still builds the page silently, told to wait.
    qv::test::ScopedEnv off("QUIVERLY_DOWNLOAD_QUEUE_AUTOSTART", "");
    // The first window of this test has already added an entry to the list.
    built.clear();
    test::LogCapture log;
    // Set before the window is built, so the queue already counts as unfinished when the autoload
    // runs.
    transfers->unfinished_download = true;
    MainWindow window(services(factories()));
    window.add_authenticated_tabs();
    for (int step = 0; step < 8; ++step)
        preload_after(window, 12000ms);
    EXPECT_EQ(std::count(built.begin(), built.end(), "download_tab"), 0);
    window.lazy_pages().run_download_queue_autoload();
    ASSERT_NE(window.page("download_tab"), nullptr);
    // The factory was told not to start downloads, so the page can show the queue without resuming
    // it.
    EXPECT_FALSE(download_switch.at("download_tab"));
    EXPECT_TRUE(log.has("DownloadTab autoload: coda persistente non vuota, monitor caricato; download fermi "
                        "fino a Riprendi."));
}

TEST_F(LazyPagesTest, OpeningAPageBuildsItBehindTheOverlayAndIgnoresOthersMeanwhile)
{
    MainWindow window(services(factories()));
    window.add_authenticated_tabs();
    const int server = window.tab_attr_to_index().at("server_tab");
    const int trash = window.tab_attr_to_index().at("trash_tab");
    window.tab_widget()->setCurrentIndex(server);
    // Opening a page only starts its build. The index is set while the build is pending, and it is
    // this state that makes the next page change be ignored.
    ASSERT_TRUE(window.lazy_pages().visible_build_index().has_value());
    window.tab_widget()->setCurrentIndex(trash); // other code switching pages directly meanwhile
    EXPECT_TRUE(test::wait_until([&] { return window.page("server_tab") != nullptr; }));
    // The switch to the trash page was undone: the page whose build was under way is current
    // again.
    EXPECT_EQ(window.tab_widget()->currentIndex(), server);
    EXPECT_FALSE(window.lazy_pages().visible_build_index().has_value());
    EXPECT_TRUE(window.lazy_pages().in_registry("trash_tab")) << "the other page keeps its placeholder";
    EXPECT_EQ(built, (std::vector<std::string>{"server_tab"}));

    // A silent build of the page shown as a placeholder makes the built page current.
    window.tab_widget()->blockSignals(true);
    window.tab_widget()->setCurrentIndex(trash);
    window.tab_widget()->blockSignals(false);
    window.lazy_pages().load(trash, true);
    // The built page takes over the placeholder's index, so the user stays on the same tab.
    EXPECT_EQ(window.tab_widget()->currentIndex(), trash);
    EXPECT_NE(window.page("trash_tab"), nullptr);
}

} // namespace
} // namespace qv::shell
