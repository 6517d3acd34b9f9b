#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "gui/shell/shell_fixture.h"
#include "shell/main_window_header.h"
#include "shell/primary_nav.h"
#include "shell/splash_overlay.h"
#include "shell/startup_staging.h"

namespace qv::shell {
namespace {

using WindowHeader = test::ShellTest;

std::pair<int, int> cell(QGridLayout* grid, QWidget* widget)
{
    int row = 0, column = 0, rs = 0, cs = 0;
    grid->getItemPosition(grid->indexOf(widget), &row, &column, &rs, &cs);
    return {row, column};
}

TEST_F(WindowHeader, NarrowWindowPutsTheControlsOnTwoRows)
{
    QWidget window;
    auto* header = new MainWindowHeader(nlohmann::json::object(), &window);
    const std::vector<std::string> names = {"qvChannelCombo",
                                            "qvChannelAddressBook",
                                            "qvChannelAdmin",
                                            "qvChannelNotes",
                                            "qvSmartphoneImport",
                                            "qvChannelScan",
                                            "qvChannelScanPause",
                                            "qvChannelScanStop"};

    struct Case
    {
        int width;
        bool two_rows;
    };

    // Not shown yet: every control counts, the hidden pause and stop buttons too.
    for (const Case& c : {Case{1000, true}, Case{2600, false}}) {
        SCOPED_TRACE(c.width);
        window.resize(c.width, 700);
        header->channel_controls()->resize(400, 80);
        header->relayout_channel_controls();
        EXPECT_EQ(header->two_rows(), c.two_rows);
        QGridLayout* grid = header->channel_controls_layout();
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            auto* control = header->findChild<QWidget*>(QString::fromStdString(names[i]));
            ASSERT_NE(control, nullptr);
            const int index = static_cast<int>(i);
            const std::pair<int, int> expected =
                c.two_rows ? std::pair{index / 4, index % 4} : std::pair{0, index};
            EXPECT_EQ(cell(grid, control), expected);
        }
        auto* progress = header->findChild<QWidget*>(QStringLiteral("qvScanProgressInline"));
        EXPECT_EQ(cell(grid, progress), std::pair(c.two_rows ? 2 : 1, 0));
    }
    EXPECT_TRUE(channel_controls_fit_one_row(900, 900));
    EXPECT_FALSE(channel_controls_fit_one_row(2000, 1999)) << "a wide frame that cannot hold them all: rows";
}

TEST_F(WindowHeader, ControlsAreDisabledUntilLoginAndNestedOverlaysRestoreThem)
{
    MainWindow window(services());
    MainWindowHeader* header = window.header();
    auto* scan = header->findChild<QPushButton*>(QStringLiteral("qvChannelScan"));
    auto* notes = header->findChild<QPushButton*>(QStringLiteral("qvChannelNotes"));
    ASSERT_NE(scan, nullptr);
    EXPECT_FALSE(scan->isEnabled());
    EXPECT_FALSE(header->combo_channels()->isEnabled());
    EXPECT_TRUE(notes->isEnabled());
    EXPECT_EQ(header->combo_channels()->itemText(0), QStringLiteral("Seleziona un canale"));
    EXPECT_EQ(scan->text(), QStringLiteral("Scansiona Canale"));

    window.show_page_loading(QStringLiteral("Uno"));
    window.show_page_loading(QStringLiteral("Due"));
    EXPECT_FALSE(header->dark_mode_button()->isEnabled());
    EXPECT_FALSE(window.primary_nav()->isEnabled());
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    window.hide_page_loading();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "one cursor for both showings";
    EXPECT_TRUE(header->dark_mode_button()->isEnabled());
    EXPECT_TRUE(window.primary_nav()->isEnabled());
    EXPECT_FALSE(scan->isEnabled()) << "each control gets its own earlier state back";
    EXPECT_FALSE(window.page_loading_overlay()->isVisible());
}

TEST_F(WindowHeader, ControlsPerRowAndElidedTexts)
{
    struct Case
    {
        std::vector<int> widths;
        int available;
        int per_row;
    };

    const Case cases[] = {
        {{190, 108, 118, 118, 176, 160, 0, 0}, 620, 4}, // four fit: the usual two rows
        {{190, 108, 118, 118, 176, 160, 0, 0}, 546, 3}, // columns align: 190 + 176 + 160 and two spacings
        {{190, 108, 118, 118, 176, 160, 0, 0}, 545, 2},
        {{190, 108, 118, 118, 176, 160, 98, 86}, 360, 2},
        {{190, 108, 118, 118, 176, 160, 0, 0}, 100, 1}, // nothing fits two to a row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.available);
        EXPECT_EQ(channel_controls_per_row(c.widths, c.available, 10), c.per_row);
    }

    QWidget holder;
    auto* button = new FitTextButton(QStringLiteral("Importa file smartphone"), &holder);
    button->set_own_tooltip(QStringLiteral("Controlla e importa"));
    holder.show();
    const int whole = button->sizeHint().width();
    button->resize(whole, 30);
    EXPECT_EQ(button->text(), QStringLiteral("Importa file smartphone"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Controlla e importa"));
    button->resize(whole / 2, 30);
    EXPECT_TRUE(button->text().endsWith(QChar(0x2026))) << button->text().toStdString();
    EXPECT_EQ(button->toolTip(), QStringLiteral("Importa file smartphone\nControlla e importa"));
    EXPECT_EQ(button->sizeHint().width(), whole) << "it still asks for the room of its whole text";
    button->resize(1000, 30);
    EXPECT_EQ(button->text(), QStringLiteral("Importa file smartphone"))
        << "the whole text again once it fits";
}

TEST_F(WindowHeader, LinksComeFromTheSettingsAndHideWithoutAnAddress)
{
    struct Case
    {
        nlohmann::json value;
        QString address;
    };

    const Case cases[] = {
        {"", ""},
        {"  https://t.me/quiverly  ", "https://t.me/quiverly"},
        {"http://wiki.example/start", "http://wiki.example/start"},
        {"javascript:alert(1)", ""}, // only web addresses reach the system's opener
        {"file:///etc/passwd", ""},
        {"https://", ""},
        {42, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(header_links({{"HEADER_CHANNEL_URL", c.value}}).channel, c.address);
    }
    ASSERT_TRUE(storage::settings::save_config({{"HEADER_WIKI_URL", "https://wiki.example/?a=1&b=2"}}));
    MainWindow window(services());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* channel = window.findChild<QLabel*>(QStringLiteral("qvChannelLink"));
    auto* wiki = window.findChild<QLabel*>(QStringLiteral("qvWikiLink"));
    ASSERT_NE(channel, nullptr);
    ASSERT_NE(wiki, nullptr);
    EXPECT_FALSE(channel->isVisible()) << "the default is no address";
    EXPECT_TRUE(wiki->isVisible());
    EXPECT_TRUE(wiki->text().contains(QStringLiteral("href=\"https://wiki.example/?a=1&amp;b=2\"")))
        << wiki->text().toStdString();
}

TEST_F(WindowHeader, LoadingOverlayTicksAndSplashReports)
{
    QWidget window;
    window.resize(800, 600);
    ElegantLoadingOverlay overlay(&window);
    overlay.show_loading(QString());
    EXPECT_EQ(overlay.progress_value(), 8);
    auto* title = overlay.findChild<QLabel*>(QStringLiteral("pageLoadingTitle"));
    auto* tip = overlay.findChild<QLabel*>(QStringLiteral("pageLoadingTip"));
    EXPECT_EQ(title->text(), QStringLiteral("Caricamento"));
    std::vector<QString> tips;
    for (int i = 0; i < 25; ++i) {
        overlay.tick();
        if (tips.empty() || tips.back() != tip->text())
            tips.push_back(tip->text());
    }
    EXPECT_EQ(overlay.progress_value(), 92);
    // 20, 40, 60 and 80 move the tip: four changes, cycling through the three.
    EXPECT_EQ(tips.size(), 5u);
    EXPECT_EQ(tips.front(), tips[3]);
    overlay.finish();
    EXPECT_EQ(overlay.progress_value(), 100);
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_NE(ElegantLoadingOverlay::stylesheet(true), ElegantLoadingOverlay::stylesheet(false));
    EXPECT_TRUE(ElegantLoadingOverlay::stylesheet(true).contains(QStringLiteral("rgba(7, 12, 24, 178)")));

    StartupSplashOverlay splash(&window);
    EXPECT_EQ(splash.geometry(), window.rect());
    EXPECT_EQ(splash.message_label()->text(), QStringLiteral("Avvio applicazione..."));
    splash.set_progress(35, QStringLiteral("Ottimizzazione schema e indici..."));
    EXPECT_EQ(splash.progress_bar()->value(), 35);
    window.show();
    splash.show();
    splash.fade_out(10);
    EXPECT_TRUE(test::wait_until([&] { return !splash.isVisible(); }));
}

TEST_F(WindowHeader, LightDarkSwitchRestylesAndIsRemembered)
{
    MainWindow window(services());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPushButton* button = window.header()->dark_mode_button();
    EXPECT_EQ(button->text(), QStringLiteral("Light"));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Modalita tema"));
    button->click();
    ASSERT_NE(window.page_loading_overlay(), nullptr);
    EXPECT_TRUE(window.page_loading_overlay()->isVisible());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(test::wait_until([&] { return button->text() == QStringLiteral("Dark"); }));
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(storage::settings::get_config().at("DARK_MODE"), true);
    EXPECT_TRUE(qApp->property(ui::kDarkModeProperty).toBool());
    EXPECT_TRUE(window.primary_nav()->styleSheet().contains(QStringLiteral("#172033")));
    EXPECT_TRUE(
        test::wait_until([&] { return !window.page_loading_overlay()->isVisible() && button->isEnabled(); }));
    button->click();
    EXPECT_TRUE(test::wait_until([&] { return button->text() == QStringLiteral("Light"); }));
    EXPECT_EQ(storage::settings::get_config().at("DARK_MODE"), false);
}

TEST(ShellFixture, ATestLeavesTheApplicationThemeAsItFoundIt)
{
    test::AppThemeKeeper outer; // what this test sets goes as well
    qApp->setProperty(ui::kScaleProperty, 1.25);
    qApp->setProperty(ui::kDarkModeProperty, false);
    ui::remember_dark_mode(false);
    const QString sheet = QStringLiteral("QLabel { color: #123456; }");
    qApp->setStyleSheet(sheet);
    const QPalette palette = QApplication::palette();
    const QFont font = QApplication::font();
    {
        struct Probe final : test::ShellTest
        {
            void TestBody() override {}
        } probe;
        EXPECT_FALSE(qApp->property(ui::kDarkModeProperty).isValid()) << "the test starts without the mode";
        // What the window's mode switch does.
        ui::apply_quiverly_theme(qApp, 2.0, true);
        ASSERT_TRUE(ui::remembered_dark_mode());
        ASSERT_NE(qApp->styleSheet(), sheet);
    }
    EXPECT_DOUBLE_EQ(qApp->property(ui::kScaleProperty).toDouble(), 1.25);
    EXPECT_EQ(qApp->property(ui::kDarkModeProperty).toString().toStdString(), "false");
    EXPECT_FALSE(ui::remembered_dark_mode());
    EXPECT_TRUE(qApp->styleSheet() == sheet) << "the application sheet";
    EXPECT_TRUE(QApplication::palette() == palette) << "the application palette";
    EXPECT_EQ(QApplication::font().toString().toStdString(), font.toString().toStdString());
}

TEST_F(WindowHeader, FirstGeometryFollowsTheScale)
{
    const QRect screen(0, 0, 2000, 1000);
    EXPECT_EQ(percentage_geometry(screen, 0.65, 0.65, 1.0), QRect(350, 175, 1300, 650));
    EXPECT_EQ(percentage_geometry(screen, 0.65, 0.65, 2.0), QRect(80, 50, 1840, 900));
    // Fractions below 0.6 × 0.58 and scales below 0.8 are raised.
    EXPECT_EQ(percentage_geometry(screen, 0.3, 0.3, 0.5), QRect(520, 268, 960, 464));

    qApp->setProperty(ui::kScaleProperty, 2.0);
    MainWindow window(services());
    EXPECT_EQ(window.minimumSize(), QSize(1600, 1200));
    qApp->setProperty(ui::kScaleProperty, QVariant());
}

} // namespace
} // namespace qv::shell
