// The quiverly executable: mode dispatch and the composition root. The launcher prepares the data root and
// holds the instance lock; the application entry then runs the main window with the services of this
// build (the ports of modules not built yet answer that they are not available).
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>

#include "app/account_switch_port.h"
#include "app/backup_restore.h"
#include "app/drive_selftest_hooks.h"
#include "app/null_ports.h"
#include "backup/restore/swapper.h"
#include "app/window_services.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "exports/fuse/mount_process.h"
#include "launcher/launcher.h"
#include "app/bot_api.h"
#include "mtproto/sim/telegram_backend.h"
#include "shell/application_entry.h"
#include "shell/gui_job.h"
#include "shell/lock/password_lock.h"
#include "shell/login/login_flow.h"
#include "shell/login/telegram_account_worker.h"
#include "shell/main_window.h"
#include "shell/tray_main_window.h"
#include "storage/cache_dirs.h"
#include "ui/gui_application.h"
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
        auto app = std::make_unique<qv::ui::GuiApplication>(argc, args);
        app->setQuitOnLastWindowClosed(false);
        return app;
    };
    entry.entry.main = [argv = std::move(argv)] {
        // The process's worker pool: the window's blocking jobs run there, never on the GUI thread.
        qv::shell::set_gui_pool(std::make_shared<qv::WorkerPool>());
        // The user account's Telegram: the backend QUIVERLY_TELEGRAM_BACKEND names.
        std::shared_ptr<mtproto::ClientFactory> telegram;
        if (auto made = mtproto::make_telegram_factory(qv::system_clock()))
            telegram = std::move(made).value();
        else
            qv::log::get("main")->error("Telegram non disponibile: {}", made.error().message);

        // The window and the login form say when they run on the simulator, so that nobody types a real
        // account into it.
        const auto backend = mtproto::configured_telegram_backend();
        const bool simulated = backend && *backend == mtproto::TelegramBackend::sim;
        // The bot's Bot API: the simulator answers it too, in process, unless QUIVERLY_BOT_API_BASE_URL
        // names another.
        if (simulated)
            (void)qv::app::bot_api_config();

        qv::shell::EntryOptions options;
        options.argv = argv;
        options.simulated_telegram = simulated;
        options.check_password = [argv, telegram](const nlohmann::json& translations) {
            qv::shell::LockServices lock;
            if (telegram)
                lock.make_proof_worker = [telegram](std::int64_t api_id,
                                                    const QString& api_hash,
                                                    const QString& phone,
                                                    const std::filesystem::path& scratch_folder) {
                    return std::unique_ptr<qv::shell::LoginWorker>(
                        std::make_unique<qv::shell::TelegramAccountWorker>(
                            api_id, api_hash, phone, qv::shell::LoginWorkerSetup{telegram, scratch_folder}));
                };
            lock.backups = qv::app::make_backup_restore([argv] { qv::shell::restart_app(argv); });
            lock.restart = [argv] {
                qv::shell::restart_app(argv);
            };
            return qv::shell::check_password_main(lock, translations);
        };
        options.make_window = [telegram, simulated, argv] {
            qv::shell::LoginFlowServices login;
            login.platform.simulated_telegram = simulated;
            login.return_to_lock = [argv] {
                qv::shell::restart_app(argv);
            };
            if (telegram)
                login.make_worker =
                    [telegram](std::int64_t api_id, const QString& api_hash, const QString& phone) {
                        return std::unique_ptr<qv::shell::LoginWorker>(
                            std::make_unique<qv::shell::TelegramAccountWorker>(
                                api_id, api_hash, phone, qv::shell::LoginWorkerSetup{telegram, {}}));
                    };
            auto flow = std::make_shared<qv::shell::LoginFlow>(std::move(login));
            qv::shell::MainWindowServices services = qv::app::window_services(telegram, flow);
            auto window = std::make_unique<qv::shell::TrayMainWindow>(std::move(services));
            // The temporary folder of opened downloads lives until the application quits.
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, window.get(), [] { qv::storage::cleanup_tmp_dir(); });
            flow->attach(window.get());
            return std::unique_ptr<qv::shell::MainWindow>(std::move(window));
        };
        return std::optional<int>(qv::shell::application_main(options));
    };
    entry.entry.show_box = show_box;
    entry.recover_restore = qv::app::recover_restore_at_start;
    entry.recover_account_switch = qv::app::recover_account_switch_at_start;
    entry.drive_selftest_hooks = qv::app::drive_selftest_hooks;
    return entry;
}

} // namespace

int main(int argc, char** argv)
{
    // The restore's swap process: before every other start-up step (no lock, no guard, no window).
    if (argc >= 2 && std::strcmp(argv[1], "--swapper") == 0)
        return qv::backup::run_swapper_args(argc, argv);
    // The FUSE mount process: core libraries only, before any Qt object or the launcher's lock.
    if (const std::vector<std::string> args(argv + 1, argv + argc); qv::exports::fuse::is_mount_mode(args))
        return qv::exports::fuse::run_mount_process(args);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "Quiverly " << QV_VERSION << '\n';
            return 0;
        }
    }
    return qv::launcher::run_launcher(argc, argv, gui_entry(std::vector<std::string>(argv, argv + argc)));
}
