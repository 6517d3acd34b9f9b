// The quiverly executable: mode dispatch and the composition root. The launcher prepares the data root and
// holds the instance lock; the application entry then runs the main window with the services of this
// build (the ports of modules not built yet answer that they are not available).
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>

#include "app/null_ports.h"
#include "app/page_factories.h"
#include "launcher/launcher.h"
#include "shell/application_entry.h"
#include "shell/main_window.h"
#include "ui/prompter.h"

namespace {

void show_box(qv::launcher::BoxKind kind, const std::string& title, const std::string& text)
{
    const auto box = kind == qv::launcher::BoxKind::information ? qv::ui::BoxKind::information
                     : kind == qv::launcher::BoxKind::warning   ? qv::ui::BoxKind::warning
                                                                : qv::ui::BoxKind::critical;
    qv::ui::qt_prompter().show_box(box, nullptr, QString::fromStdString(title), QString::fromStdString(text));
}

qv::launcher::LauncherEntry gui_entry(std::vector<std::string> argv)
{
    qv::launcher::LauncherEntry entry;
    entry.create_application = [](int& argc, char** args) -> std::unique_ptr<QCoreApplication> {
        auto app = std::make_unique<QApplication>(argc, args);
        app->setQuitOnLastWindowClosed(false);
        return app;
    };
    entry.entry.main = [argv = std::move(argv)] {
        qv::shell::EntryOptions options;
        options.argv = argv;
        options.make_window = [] {
            qv::shell::MainWindowServices services;
            services.ports = qv::app::null_ports();
            services.pages = qv::app::page_factories();
            return std::make_unique<qv::shell::MainWindow>(std::move(services));
        };
        return std::optional<int>(qv::shell::application_main(options));
    };
    entry.entry.show_box = show_box;
    return entry;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "Quiverly " << QV_VERSION << '\n';
            return 0;
        }
    }
    return qv::launcher::run_launcher(argc, argv, gui_entry(std::vector<std::string>(argv, argv + argc)));
}
