/*
 * Runs the whole start of the program in a fixed order and hands over to the application entry.
 * The folders are resolved first, then come the instance lock, the recovery callbacks, the
 * preparation of the data folder and the database guard; only after those are the environment
 * exported and Qt created. Most later exits go through finish, which releases what std::_Exit
 * would leave behind. The lock is a local of run_launcher, so it is kept while the application
 * runs.
 */
#include "launcher/launcher.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/text/bool_text.h"
#include "launcher/boot_log.h"
#include "launcher/boot_message_box.h"
#include "launcher/data_root_prep.h"
#include "launcher/db_guard.h"
#include "launcher/directories.h"
#include "launcher/disk_guard.h"
#include "launcher/drive_selftest.h"
#include "launcher/instance_lock.h"
#include "launcher/old_instances.h"
#include "launcher/platform_windows.h"
#include "storage/data_root.h"
#include "storage/index/index_db.h"
#include "storage/runtime_paths.h"
#include "storage/sqlite/busy_policy.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

// Matches whole arguments only; a switch written with "=value" is not found.
bool has_switch(const std::vector<std::string>& args, const char* name)
{
    return std::find(args.begin(), args.end(), name) != args.end();
}

void set_env(const char* name, const fs::path& value)
{
    ::setenv(name, value.c_str(), 1);
}

void export_environment(const LauncherDirs& dirs)
{
    set_env("QUIVERLY_ROOT", dirs.root_dir);
    set_env("QUIVERLY_DATA_DIR", dirs.root_dir);
    set_env("QUIVERLY_APP_DIR", dirs.app_dir);
    set_env("QUIVERLY_RES_DIR", dirs.res_dir);
    set_env("QUIVERLY_CONFIG_FILE", dirs.root_dir / std::string(storage::MUTABLE_REL_PATHS[0]));
}

// The callbacks outlive this call inside the returned options, so they capture copies of the paths
// and arguments, not references.
DbGuardOptions guard_options(const LauncherDirs& dirs, const std::vector<std::string>& args)
{
    DbGuardOptions options;
    options.elevated_retry = has_switch(args, kElevatedRetrySwitch);
    options.check = startup_db_check();
    const fs::path root = dirs.root_dir;
    options.disk_guard = [root](std::string_view reason) {
        // Read when the guard asks for space, not when the options are built.
        const auto threshold = startup_free_threshold(env_text("QUIVERLY_MIN_STARTUP_FREE_BYTES"));
        const auto report = run_startup_disk_guard(root, reason, threshold);
        if (report.below_floor)
            std::cerr << "WARNING - poco spazio libero nella cartella dati " << root.string() << '\n';
    };
    options.close_old_instances = [root] {
        return close_old_instances(root);
    };
    const bool installed = dirs.installed;
    const std::string app_dir = dirs.app_dir.string();
    // Drops the program name; the empty test keeps the start iterator valid when there are no
    // arguments.
    std::vector<std::string> relaunch_args(args.begin() + (args.empty() ? 0 : 1), args.end());
    options.start_elevated = [installed, app_dir, relaunch_args](std::string_view) {
        // When the rights cannot be determined they count as already elevated, so no copy is
        // started on a guess.
        if (!installed || windows::has_admin_rights().value_or(true))
            return false;
        // Stripping before the switch is appended below keeps it from appearing twice when this
        // run already had it.
        std::vector<std::string> with_retry = strip_launcher_switches(relaunch_args);
        if (std::find(relaunch_args.begin(), relaunch_args.end(), kSkipDbGuardSwitch) != relaunch_args.end())
            with_retry.emplace_back(kSkipDbGuardSwitch);
        with_retry.emplace_back(kElevatedRetrySwitch);
        return windows::start_elevated(with_retry, app_dir).ok();
    };
    return options;
}

/// Ends the process the way the build asks: the installed build at once, a development run normally.
int finish(const LauncherDirs& dirs, InstanceLock& lock, int code)
{
    boot_line("process exit richiesto code=" + std::to_string(code));
    if (dirs.installed) {
        // std::_Exit runs no destructors and flushes no streams, so the lock, the log file and the
        // C output streams are dealt with by hand first.
        lock.release();
        log::close_log_file();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

// Callers pass this as an argument to finish, so the box is shown and closed while the instance
// lock is still held.
int fail_start(const std::string& what)
{
    boot_line(what);
    show_boot_message_box("Errore", "Errore avvio Quiverly:\n\n" + what);
    return 1;
}

} // namespace

std::vector<std::string> strip_launcher_switches(const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& arg : args) {
        // Both switches are meant for the launcher alone; the order of the remaining arguments is
        // kept.
        if (arg != kElevatedRetrySwitch && arg != kSkipDbGuardSwitch)
            out.push_back(arg);
    }
    return out;
}

int run_launcher(int argc, char** argv, const LauncherEntry& entry)
{
    const std::vector<std::string> args(argv, argv + argc);
    const LauncherDirs dirs = resolve_directories(current_directory_inputs());
    // The folder must exist before the next steps, because the lock file is created inside it.
    std::error_code ec = make_directories(dirs.root_dir, kPrivateDirMode); // 0700 when made here
    if (ec) {
        // The boot log has not been started yet, so the message goes to standard error.
        std::cerr << "Quiverly: cannot create the data folder " << dirs.root_dir.string() << ": "
                  << ec.message() << '\n';
        return 1;
    }
    start_boot_log(dirs.root_dir);
    storage::set_installed_build(dirs.installed);

    // This one switch skips both the instance lock and the database guard.
    const bool skip_guard = has_switch(args, kSkipDbGuardSwitch);
    InstanceLock lock;
    const LockOutcome locked =
        take_instance_lock(dirs.root_dir, skip_guard, lock, default_lock_hooks(dirs.root_dir));
    // No lock is held on this path, so there is nothing for finish to release.
    if (!locked.proceed)
        return locked.exit_code;
    boot_line("instance lock acquisito root=" + dirs.root_dir.string());
    // Both recovery callbacks are optional. They run after the lock step and before the data
    // folder is prepared and the database probed, so those steps work on the files as recovery
    // left them.
    if (entry.recover_restore) {
        if (const std::string notice = entry.recover_restore(dirs.root_dir); !notice.empty()) {
            boot_line("ripristino: " + notice);
            ::setenv("QUIVERLY_RESTORE_NOTICE", notice.c_str(), 1);
        }
    }
    if (entry.recover_account_switch) {
        const Result<std::string> applied = entry.recover_account_switch(dirs.root_dir);
        // An error here ends the start with code 1, while a returned text is only logged.
        if (!applied)
            return finish(dirs,
                          lock,
                          fail_start("cambio numero non completato: " + applied.error().message +
                                     "\nChiudi Quiverly e riprova, oppure usa qvctl account recover."));
        if (!applied.value().empty())
            boot_line(applied.value());
    }

    if (auto prepared = prepare_user_data_dir(dirs); !prepared)
        return finish(
            dirs, lock, fail_start("preparazione cartella dati fallita: " + prepared.error().message));
    boot_line("runtime data dir pronto");

    // True only for a development run whose data and resource folders are the same; the guard is
    // then skipped. If the comparison fails, equivalent returns false and the guard runs.
    const bool dev_in_resources = !dirs.installed && fs::equivalent(dirs.root_dir, dirs.res_dir, ec);
    DbGuardMessages messages;
    bool replaced = false;
    if (!skip_guard && !dev_in_resources) {
        const DbGuardOutcome guarded = run_database_guard(dirs.root_dir, guard_options(dirs, args));
        // Set when an elevated copy took over; finish lets go of the lock before this process
        // ends.
        if (guarded.exit_code)
            return finish(dirs, lock, *guarded.exit_code);
        messages = guarded.messages;
        replaced = guarded.replaced;
    }
    boot_line("database runtime verificato");

    ::chdir(dirs.root_dir.c_str());
    export_environment(dirs);
    export_guard_messages(messages);
    if (dirs.installed)
        storage::install_runtime_paths({dirs.root_dir, dirs.res_dir});
    storage::sqlite::apply_sqlite_safety_patch();
    log::open_log_file(dirs.root_dir / "logs" / "startup.log");
    (void)make_directories(dirs.root_dir / "backend", kPrivateDirMode);
    // A schema that cannot be created is logged and the start goes on.
    if (replaced) {
        // The replacement is empty: give it the index schema now that the environment names the data root.
        if (auto schema = storage::index::create_tables(dirs.root_dir / "database.db"); !schema)
            boot_line("db guard: schema non creato nel nuovo database: " + schema.error().message);
    }

    // Placed after the environment is exported and before Qt is created, so the self-test sees the
    // prepared folders and ends without an application object.
    if (env_bool("QUIVERLY_SELFTEST_DRIVE", false)) {
        const DriveSelftestResult selftest = run_drive_selftest(
            dirs, entry.drive_selftest_hooks ? entry.drive_selftest_hooks() : default_drive_selftest_hooks());
        // std::endl flushes the line now, since std::_Exit in finish would not flush C++ streams.
        std::cout << selftest.line << std::endl;
        return finish(dirs, lock, selftest.exit_code);
    }

    // Qt keeps pointers into argv for the application's lifetime: the strings live until we return.
    std::vector<std::string> qt_args = strip_launcher_switches(args);
    // These pointers aim into the strings of qt_args, so that vector must not change from here on.
    std::vector<char*> qt_argv;
    for (auto& arg : qt_args)
        qt_argv.push_back(arg.data());
    // The closing null pointer is not counted: two arguments give qt_argc 2 and three pointers.
    qt_argv.push_back(nullptr);
    // Qt also keeps a reference to the argument count. Declared before app, this variable is
    // destroyed after it.
    int qt_argc = static_cast<int>(qt_args.size());
    std::unique_ptr<QCoreApplication> app;
    // An application object that already exists is reused; app then stays empty and the resets
    // below do nothing.
    if (QCoreApplication::instance() == nullptr && entry.create_application)
        app = entry.create_application(qt_argc, qt_argv.data());

    int code = 1;
    try {
        code = start_quiverly_main(entry.entry);
    } catch (const ExitRequest& request) {
        boot_line("process exit richiesto code=1");
        // Destroyed explicitly, because std::_Exit below would skip its destructor.
        app.reset();
        if (dirs.installed) {
            lock.release();
            std::fflush(nullptr);
            std::_Exit(request.code());
        }
        return request.code();
    }
    // The application must be gone before finish, which does not return in an installed build.
    app.reset();
    return finish(dirs, lock, code);
}

} // namespace qv::launcher
