#include "app/minimal_entry.h"

#include <iostream>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>

#include "base/env.h"
#include "launcher/activation_server.h"
#include "launcher/signal_quit.h"

namespace qv::app {

namespace {

QString version_title()
{
    return QStringLiteral("Quiverly ") + QStringLiteral(QV_VERSION);
}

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

int run_minimal_window()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    std::unique_ptr<QApplication> own;
    if (app == nullptr) {
        static int argc = 1;
        static char name[] = "quiverly";
        static char* argv[] = {name, nullptr};
        own = std::make_unique<QApplication>(argc, argv);
        app = own.get();
    }
    launcher::SignalQuit signal_quit;
    QMainWindow window;
    window.setWindowTitle(version_title());
    auto* label = new QLabel(version_title(), &window);
    label->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(label);
    window.resize(640, 400);

    // The launcher exported the data root it resolved; the listener must use the same one.
    launcher::ActivationServer activation(env_text("QUIVERLY_ROOT").value_or("."));
    QObject::connect(&activation, &launcher::ActivationServer::activation_requested, &window, [&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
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
