/*
 * Supplies a launcher entry that shows one plain version window instead of the full application.
 * The launcher first calls the entry's factory to get a QApplication, then its main function,
 * which themes that application, builds the window, starts the activation listener and runs the
 * event loop. The theme is read from the settings and degrades step by step, so a broken
 * configuration does not keep the window from opening.
 */
#include "app/minimal_entry.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>

#include "base/env.h"
#include "launcher/activation_server.h"
#include "launcher/signal_quit.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/theme/stylesheets.h"
#include "ui/theme/theme_tokens.h"

namespace qv::app {

namespace {

QString version_title()
{
    // QStringLiteral builds its data at compile time, so QV_VERSION has to be a string literal.
    return QStringLiteral("Quiverly ") + QStringLiteral(QV_VERSION);
}

// Each box is modal and has no parent: the call returns once the user closes it, and a
// QApplication must already exist.
void show_box(launcher::BoxKind kind, const std::string& title, const std::string& text)
{
    const QString qtitle = QString::fromStdString(title);
    const QString qtext = QString::fromStdString(text);
    switch (kind) {
    case launcher::BoxKind::information:
        QMessageBox::information(nullptr, qtitle, qtext);
        break;
    case launcher::BoxKind::warning:
        QMessageBox::warning(nullptr, qtitle, qtext);
        break;
    case launcher::BoxKind::critical:
        QMessageBox::critical(nullptr, qtitle, qtext);
        break;
    }
}

/// `UI_SCALE` of the settings, nullopt when it is missing or zero.
std::optional<double> configured_scale(const nlohmann::json& config)
{
    const auto it = config.find("UI_SCALE");
    if (it == config.end())
        return std::nullopt;
    // A value that cannot be read as a number counts as missing, like 0: both leave the choice of
    // scale to the caller, while 1.25 is returned as it is.
    const auto scale = storage::settings::decimal_value(*it);
    if (!scale || *scale == 0.0)
        return std::nullopt;
    return scale;
}

bool configured_dark_mode(const nlohmann::json& config)
{
    const auto it = config.find("DARK_MODE");
    // A missing DARK_MODE means the light theme.
    return it != config.end() && storage::settings::switch_value(*it, false);
}

/// The theme from the settings, before any window exists. A failure falls back to the legacy light sheet,
/// then to the last-resort sheet of the resources, else leaves the style alone.
void apply_theme(QApplication* app)
{
    try {
        const nlohmann::json config = storage::settings::get_config();
        // value_or evaluates its argument first, so the screen is asked for its recommended scale
        // even when UI_SCALE is set.
        const double scale = configured_scale(config).value_or(ui::recommended_scale_for_screen(app));
        ui::apply_quiverly_theme(app, scale, configured_dark_mode(config));
        return;
    } catch (const std::exception& e) {
        std::cerr << "theme: " << e.what() << '\n';
    }
    // The settings are read again here: if reading them was what failed above, this attempt can
    // throw too, and the style sheet file below, which needs no settings, is the last resort.
    // Without a usable UI_SCALE this path starts from 1.0, not from the screen's recommendation.
    try {
        const double scale =
            ui::normalize_ui_scale(configured_scale(storage::settings::get_config()).value_or(1.0));
        app->setProperty(ui::kScaleProperty, scale);
        app->setStyleSheet(QString::fromStdString(ui::legacy_settings_stylesheet(scale)));
        return;
    } catch (const std::exception& e) {
        std::cerr << "legacy theme: " << e.what() << '\n';
    }
    std::ifstream css(ui::resource_dir() / "frontend" / "style_settings.css", std::ios::binary);
    if (css) {
        std::ostringstream text;
        text << css.rdbuf();
        app->setStyleSheet(QString::fromStdString(text.str()));
    }
}

int run_minimal_window()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Declared before the window and the listener so that it is destroyed after them; widgets must
    // not outlive the QApplication. It stays empty when the launcher has already created one.
    std::unique_ptr<QApplication> own;
    if (app == nullptr) {
        // QApplication keeps references to argc and argv for its whole life, so they are static,
        // and the name is a writable array.
        static int argc = 1;
        static char name[] = "quiverly";
        static char* argv[] = {name, nullptr};
        own = std::make_unique<QApplication>(argc, argv);
        app = own.get();
    }
    launcher::SignalQuit signal_quit;
    apply_theme(app);
    QMainWindow window;
    window.setWindowTitle(version_title());
    // The window owns the label through Qt's parent link, so nothing deletes it here.
    auto* label = new QLabel(version_title(), &window);
    label->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(label);
    window.resize(640, 400);

    // The launcher exported the data root it resolved; the listener must use the same one.
    launcher::ActivationServer activation(env_text("QUIVERLY_ROOT").value_or("."));
    // Connected before start(), so that the first request already finds its handler. showNormal()
    // brings back a minimised or closed window before it is raised.
    QObject::connect(&activation, &launcher::ActivationServer::activation_requested, &window, [&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
    // A listener that fails to start is only logged; the window still opens, but cannot be called
    // forward by a request.
    if (auto started = activation.start(); !started)
        std::cerr << "activation listener: " << started.error().message << '\n';
    window.show();
    const int code = app->exec();
    activation.stop();
    return code;
}

} // namespace

launcher::LauncherEntry minimal_launcher_entry()
{
    launcher::LauncherEntry entry;
    entry.create_application = [](int& argc, char** argv) -> std::unique_ptr<QCoreApplication> {
        auto app = std::make_unique<QApplication>(argc, argv);
        // Closing the window only hides it: exec() keeps running until something asks the
        // application to quit, and an activation request can show the window again.
        app->setQuitOnLastWindowClosed(false);
        return app;
    };
    entry.entry.main = [] {
        return std::optional<int>(run_minimal_window());
    };
    entry.entry.show_box = show_box;
    return entry;
}

} // namespace qv::app
