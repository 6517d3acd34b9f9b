// qv-window-probe WIDTH HEIGHT OUT.json SHOT.png: the main window on the display of DISPLAY, as a user meets
// it right after the login (the account's pages registered, no resize since), sized to WIDTH x HEIGHT
// logical pixels. It writes the geometry of the header's widgets, read from the widgets themselves, to
// OUT.json and a screenshot of the screen to SHOT.png, then exits 0 (1 when the window never showed).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include "gui/shell/shell_fixture.h"
#include "launcher/process_tools.h"
#include "shell/application_entry.h"
#include "shell/main_window_header.h"
#include "shell/primary_nav.h"

namespace {

using namespace qv::shell;
using namespace qv::shell::test;

nlohmann::json rect_json(const QRect& r)
{
    return {{"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}};
}

/// The widget's rectangle in the window's coordinates.
QRect in_window(const QWidget* widget, const QWidget* window)
{
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

nlohmann::json button_json(const QPushButton* button, const QWidget* window)
{
    // What the full text needs: the button's own size hint with that text and its icon. A header button
    // may show its text elided; the text it stands for is its full one.
    const auto* fitting = qobject_cast<const FitTextButton*>(button);
    QPushButton probe(fitting != nullptr ? fitting->full_text() : button->text());
    probe.setIcon(button->icon());
    probe.setIconSize(button->iconSize());
    probe.setStyleSheet(button->styleSheet());
    probe.setFont(button->font());
    probe.ensurePolished();
    return {{"name", button->objectName().toStdString()},
            {"text", button->text().toStdString()},
            {"full_text", probe.text().toStdString()},
            {"tooltip", button->toolTip().toStdString()},
            {"needed", probe.sizeHint().width()},
            {"visible", button->isVisible()},
            {"enabled", button->isEnabled()},
            {"rect", rect_json(in_window(button, window))}};
}

/// The mean colour of what the widget paints, as [r, g, b].
nlohmann::json mean_colour(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    double sum[3] = {0, 0, 0};
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            sum[0] += c.red();
            sum[1] += c.green();
            sum[2] += c.blue();
        }
    const double n = std::max(1, image.width() * image.height());
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

std::vector<QWidget*> login_controls(MainWindowHeader* header)
{
    return {header->scan_button(),
            header->smartphone_button(),
            header->admin_button(),
            header->address_book_button(),
            header->combo_channels()};
}

ShellPorts fake_ports(const std::shared_ptr<CallLog>& calls)
{
    ShellPorts p;
    p.streaming = std::make_shared<FakeStreaming>(calls);
    p.mounts = std::make_shared<UnusedMounts>();
    p.bots = std::make_shared<FakeBots>(calls);
    p.thumbnails = std::make_shared<FakeThumbnails>(calls);
    p.transfers = std::make_shared<FakeTransfers>(calls);
    p.listing_indexes = std::make_shared<FakeListingIndexes>(calls);
    p.account = std::make_shared<FakeAccountFlows>(calls);
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: qv-window-probe WIDTH HEIGHT OUT.json SHOT.png\n");
        return 2;
    }
    const int width = std::stoi(argv[1]);
    const int height = std::stoi(argv[2]);
    const std::string out_file = argv[3];
    const std::string shot_file = argv[4];

    qv::test::TempDataRoot root;
    qv::test::ScopedEnv session_delay("QUIVERLY_SESSION_LOAD_DELAY_MS", "30000");
    qv::test::ScopedEnv maintenance_delay("QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "180000");
    QApplication app(argc, argv);
    qv::storage::settings::testing::reset_settings_store(
        qv::storage::settings::settings_paths_from_environment(root.path()));
    // The interface scale the user has not chosen yet would follow the screen; the probe fixes it, so only
    // QT_SCALE_FACTOR changes what a case sees.
    if (!qv::storage::settings::save_config({{"UI_SCALE", 1.0}, {"SERVER_AUTO_START_DELAY_MS", 120000}}))
        return 1;
    apply_entry_theme(&app);

    auto calls = std::make_shared<CallLog>();
    FakePrompter prompter;
    qv::FakeClock clock;
    MainWindowServices services;
    services.ports = fake_ports(calls);
    services.prompter = &prompter;
    services.clock = &clock;
    services.db_path = root / "database.db";
    services.close_log_on_shutdown = false;
    MainWindow window(std::move(services));
    window.setWindowTitle(QStringLiteral("Quiverly probe"));
    window.resize(width, height);
    window.move(0, 0);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 60000))
        return 1;
    QTest::qWait(300);

    // The controls the login turns on, as they look before it.
    nlohmann::json looks = nlohmann::json::array();
    for (QWidget* control : login_controls(window.header()))
        looks.push_back({{"name", control->objectName().toStdString()},
                         {"enabled_before", control->isEnabled()},
                         {"before", mean_colour(control)}});

    // The login: the account's pages and their navigation buttons arrive with no resize after them.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto worker = std::make_unique<FakeAccountWorker>(calls, false, destroyed);
    FakeAccountWorker* raw = worker.get();
    window.set_client_worker(std::move(worker));
    raw->emit_connected();
    QTest::qWait(1500);

    nlohmann::json report;
    report["window"] = rect_json(QRect(QPoint(0, 0), window.size()));
    MainWindowHeader* header = window.header();
    report["header"] = rect_json(in_window(header, &window));
    report["nav"] = rect_json(in_window(window.primary_nav(), &window));
    report["channel_controls"] = rect_json(in_window(header->channel_controls(), &window));
    if (auto* logo = header->findChild<QWidget*>(QStringLiteral("qvLogoBlock")))
        report["logo"] = rect_json(in_window(logo, &window));
    report["nav_buttons"] = nlohmann::json::array();
    for (const QPushButton* button : window.primary_nav()->findChildren<QPushButton*>(
             QStringLiteral("primaryNavButton"), Qt::FindDirectChildrenOnly))
        report["nav_buttons"].push_back(button_json(button, &window));
    report["controls"] = nlohmann::json::array();
    for (QWidget* control : header->channel_control_widgets()) {
        if (auto* button = qobject_cast<QPushButton*>(control))
            report["controls"].push_back(button_json(button, &window));
        else
            report["controls"].push_back({{"name", control->objectName().toStdString()},
                                          {"visible", control->isVisible()},
                                          {"rect", rect_json(in_window(control, &window))}});
    }

    const std::vector<QWidget*> after_login = login_controls(header);
    for (std::size_t i = 0; i < after_login.size(); ++i) {
        looks[i]["enabled_after"] = after_login[i]->isEnabled();
        looks[i]["after"] = mean_colour(after_login[i]);
    }
    report["login_controls"] = looks;

    const auto shot = qv::launcher::run_program({"import", "-window", "root", "png:" + shot_file},
                                                std::chrono::seconds(30));
    report["screenshot"] = shot.ok();
    std::ofstream(out_file) << report.dump(2) << '\n';
    window.shut_down();
    return 0;
}
