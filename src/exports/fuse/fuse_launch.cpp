/*
 * Starts, stops and reports on the separate process that serves the FUSE mount. What it knows of
 * the mount is read anew at each call from the settings, the pid and status files, the process
 * table and the system's mount table. Starting clears a dead mount, stops the rclone one, installs
 * revision tracking, spawns the process and waits for the mount to appear. Stopping goes the other
 * way: unmount first, then let the process end, then record the state and release the tracking. A
 * recorded pid is matched against its command line before it is signalled.
 */
#include "exports/fuse/fuse_launch.h"

#include <algorithm>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/process_runner.h"
#include "base/process_table.h"
#include "exports/fuse/mount_settings.h"
#include "exports/fuse/mount_status.h"
#include "exports/platform/mount_table.h"
#include "exports/rclone/rclone_mount.h"
#include "exports/webdav/webdav_config.h"
#include "storage/data_root.h"
#include "storage/index/fs_tree.h"
#include "storage/index/index_db.h"
#include "storage/secret_file.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::exports::fuse {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBridgeTokenBytes = 32;
constexpr std::size_t kLogTail = 50;
constexpr std::chrono::milliseconds kPoll{50};

auto logger()
{
    return qv::log::get("fuse");
}

// A context without a settings function falls back to the stored configuration; the helpers below
// treat empty paths the same way.
json settings_of(const FuseContext& context)
{
    return context.settings ? context.settings() : storage::settings::get_config();
}

fs::path data_root_of(const FuseContext& context)
{
    return context.data_root.empty() ? storage::data_root() : context.data_root;
}

MountSettings mount_settings_of(const FuseContext& context, const json& config)
{
    const fs::path db = context.db_path.empty() ? storage::index::get_db_name() : context.db_path;
    return mount_settings_from(config, data_root_of(context), db);
}

// Empty when the link cannot be read: starting then refuses, and is_mount_command leaves out the
// comparison with our own name.
fs::path own_executable()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

OkMessage failed(std::string text)
{
    logger()->warn("{}", text);
    return OkMessage{false, std::move(text)};
}

// A missing file, text that is no integer and a number below 1 all count as no pid. Zero and
// negative values must not get through, since kill() takes them as process groups.
std::optional<long> recorded_pid(const fs::path& pid_file)
{
    const auto text = read_file(pid_file);
    if (!text.ok())
        return std::nullopt;
    const auto pid = storage::settings::integer_value(json(storage::settings::trimmed_text(*text)));
    if (!pid || *pid <= 0)
        return std::nullopt;
    return static_cast<long>(*pid);
}

/// The pid file's process while it is still a mount process of ours: a pid given to another program
/// since is never signalled.
std::optional<long> live_mount_pid(const fs::path& pid_file)
{
    const auto pid = recorded_pid(pid_file);
    if (!pid)
        return std::nullopt;
    // An exited child stays in the process table until it is waited for, so it is reaped before
    // the question whether it lives.
    reap_child(*pid);
    if (!process::is_alive(*pid))
        return std::nullopt;
    const auto argv = process::command_line(*pid);
    if (!argv || !is_mount_command(*argv))
        return std::nullopt;
    return pid;
}

// A folder that cannot be read counts as not empty, so starting refuses it.
bool folder_is_empty(const fs::path& dir)
{
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

/// Waits up to `bound` for the process to go, reaping it when it is our child.
bool wait_gone(long pid, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    // The process is checked before the deadline, so a bound of zero means one look without
    // sleeping.
    for (;;) {
        reap_child(pid);
        if (!process::is_alive(pid))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// WebDAV uses the same tracking, so it stays while WebDAV is enabled in the settings. A failed
// removal is only logged: the mount is already stopped by then and the caller's result does not
// change.
void release_tracking(const json& config, const fs::path& db_path)
{
    if (webdav::webdav_config_from(config).enabled)
        return;
    if (auto removed = storage::index::remove_fs_revision_tracking(db_path); !removed.ok())
        logger()->debug("Tracciamento revisioni non rimosso: {}", removed.error().message);
}

std::string last_line(const fs::path& log)
{
    const auto lines = last_log_lines(log, 1);
    return lines.empty() ? std::string() : lines.back();
}

} // namespace

// Needs "--mount" after the program name, and a known file name whatever its folder:
// "/opt/app/quiverly --mount" passes, "vim --mount" does not. Our own executable's name is
// accepted too, so a renamed binary still knows its mount process.
bool is_mount_command(const std::vector<std::string>& argv)
{
    if (argv.size() < 2 || std::find(argv.begin() + 1, argv.end(), "--mount") == argv.end())
        return false;
    const std::string program = fs::path(argv[0]).filename().string();
    static const std::string self = own_executable().filename().string();
    return program == "quiverly" || program == "qvctl" || (!self.empty() && program == self);
}

void end_mount_process(long pid, std::chrono::milliseconds grace)
{
    // A child of ours that exited meanwhile has no command line left to check: it is reaped, not skipped.
    if (reap_child(pid) || !process::is_alive(pid))
        return;
    // The pid may have passed to another program since the caller looked it up. When the command
    // line cannot be read, nothing is signalled.
    const auto argv = process::command_line(pid);
    if (!argv || !is_mount_command(*argv))
        return;
    platform::end_process(pid, grace);
}

// The checks of device, helper, exports, address and folder come first, so a refusal there leaves
// the current mounts as they are. Later steps change the system, each one only after the previous
// has succeeded.
OkMessage start_configured_fuse_process(const FuseContext& context)
{
#ifndef __linux__
    return failed("Il mount FUSE è disponibile solo su Linux.");
#endif
    const json config = settings_of(context);
    const MountSettings settings = mount_settings_of(context, config);
    std::error_code ec;
    if (!fs::exists("/dev/fuse", ec))
        return failed("FUSE non disponibile: /dev/fuse non esiste.");
    if (!find_on_path("fusermount3"))
        return failed("FUSE non disponibile: fusermount3 non trovato nel PATH.");
    if (settings.exports.empty())
        return failed("Nessuna esportazione FUSE attiva.");
    if (!is_loopback_base_url(settings.base_url))
        return failed("L'indirizzo del bridge FUSE deve essere locale (127.0.0.1, ::1 o localhost): " +
                      settings.base_url);
    const fs::path point = settings.mount_point;
    if (point.empty() || !point.is_absolute())
        return failed("Cartella di mount FUSE non valida: " + point.string());

    const auto live = live_mount_pid(settings.pid_path);
    // A mount that answers, or a live process whose mount is not in the table, ends the call with
    // success, so a second start spawns nothing. Only a dead mount is replaced.
    if (platform::is_mounted(point, kMountType)) {
        if (!platform::is_dead_mount(point))
            return OkMessage{true, "Mount FUSE già attivo su " + point.string()};
        // The process that served it is gone: detach the dead mount lazily and mount anew.
        logger()->info("Mount FUSE non raggiungibile su {}: lo sostituisco", point.string());
        // A process may outlive its dead mount; it is ended before the new one is spawned.
        if (live)
            end_mount_process(*live, context.term_grace);
        if (const auto detached = platform::unmount(point, kMountType, true); !detached.ok)
            return failed("Mount FUSE non raggiungibile su " + point.string() + ": " + detached.message);
    } else if (live) {
        return OkMessage{true, "Processo FUSE già attivo (pid " + std::to_string(*live) + ")"};
    }

    // Comes after the "already active" answers, so a start with nothing to do leaves rclone alone.
    // Without a function in the context, the real stop runs with the same data root and settings;
    // its result is also used in the final message.
    const auto rclone_stopped = context.stop_rclone ? context.stop_rclone() : [&context] {
        rclone::RcloneContext rclone_context;
        rclone_context.data_root = context.data_root;
        rclone_context.settings = context.settings;
        return rclone::stop_configured_rclone_mount(rclone_context);
    }();
    if (!rclone_stopped.ok)
        return failed(rclone_stopped.message);
    // Must succeed before the process is spawned. The counterpart is release_tracking, called at
    // the end of a stop.
    if (auto tracked = storage::index::install_fs_revision_tracking(settings.db_path); !tracked.ok())
        return failed("Tracciamento revisioni non installato: " + tracked.error().message);

    fs::create_directories(point, ec);
    if (ec)
        return failed("Cartella di mount non creata: " + point.string() + ": " + ec.message());
    fs::permissions(point, fs::perms::owner_all, ec);
    // Mounting over a folder with content would hide that content until the unmount.
    if (!folder_is_empty(point))
        return failed("La cartella di mount non è vuota: " + point.string());
    for (const auto& file : {settings.status_path, settings.pid_path, settings.log_path}) {
        fs::create_directories(file.parent_path(), ec);
        if (ec)
            return failed("Cartella non creata: " + file.parent_path().string() + ": " + ec.message());
    }
    // Kept in the data root, so later starts load the same token instead of making a new one.
    const auto token =
        storage::load_or_create_secret_text(fuse_dir(data_root_of(context)) / "bridge.token", kBridgeTokenBytes);
    if (!token)
        return failed("Token del bridge FUSE non disponibile");

    const fs::path program = context.executable.empty() ? own_executable() : context.executable;
    if (program.empty())
        return failed("Eseguibile non trovato per il processo FUSE");
    // The command line is visible to every local user and the environment stays in /proc for the
    // process's life: the token goes on its standard input, read once. The mount process works in our
    // data root, not in the one it would find beside its own executable.
    ChildSetup setup;
    setup.input = *token + "\n";
    setup.environment = {{"QUIVERLY_DATA_DIR", data_root_of(context).string()}};
    setup.new_session = true;
    // Until a new pid is written, live_mount_pid would otherwise go by the number of an earlier
    // process.
    fs::remove(settings.pid_path, ec);
    // is_mount_command looks for this same "--mount" flag: if one changes without the other, a
    // running process is no longer recognised and cannot be stopped.
    auto started = start_program({program.string(),
                                  "--mount",
                                  "--settings",
                                  encode_mount_settings(settings),
                                  std::string(kTokenStdinFlag)},
                                 settings.log_path,
                                 setup);
    if (!started.ok())
        return failed("Processo FUSE non avviato: " + started.error().message);
    const long child = *started;
    logger()->info("Processo FUSE avviato (pid {}) su {}", child, point.string());

    // Polls until the child exits, the mount is up or the time is over. With an early_exit of 1 s
    // and a mount_wait of 5 s, a mount that appears after 0.2 s is reported at about 1 s, and one
    // that never appears fails at about 6 s.
    const auto begun = Clock::now();
    for (;;) {
        if (const auto code = reap_child(child)) {
            // The child's output goes to the log, so its last line is the best reason at hand.
            const std::string reason = last_line(settings.log_path);
            return failed("Processo FUSE terminato subito (codice " + std::to_string(*code) + ")" +
                          (reason.empty() ? std::string() : ": " + reason));
        }
        const auto elapsed = Clock::now() - begun;
        // Both conditions are needed: a process that mounts and then dies within early_exit is
        // reported as a failure, not as a mount.
        if (elapsed >= context.early_exit && platform::is_mounted(point, kMountType))
            break;
        if (elapsed >= context.early_exit + context.mount_wait) {
            // The process is ended before the lazy unmount, whose result is ignored because there
            // may be no mount to remove.
            end_mount_process(child, context.term_grace);
            (void)platform::unmount(point, kMountType, true);
            return failed("Mount FUSE non comparso su " + point.string());
        }
        std::this_thread::sleep_for(kPoll);
    }
    return OkMessage{true,
                     naming_ended_mount(
                         "Mount FUSE attivo su " + point.string(), rclone_stopped, rclone::kNotRunningText)};
}

OkMessage stop_configured_fuse_process(const FuseContext& context)
{
    const json config = settings_of(context);
    const MountSettings settings = mount_settings_of(context, config);
    const auto pid = live_mount_pid(settings.pid_path);
    auto status = read_mount_status(settings.status_path);
    // While the process lives, the folder it recorded wins over the settings, which may have
    // changed since it started.
    const fs::path point =
        pid && !status.mount_point.empty() ? fs::path(status.mount_point) : settings.mount_point;
    const bool mounted = platform::is_mounted(point, kMountType);
    std::error_code ec;
    // With no process and no mount, only the stale pid file is removed. With a mount but no
    // process, `recorded_only` leaves the mount and the file alone; otherwise the code goes on to
    // unmount it.
    if (!pid && (!mounted || context.recorded_only)) {
        if (!mounted)
            fs::remove(settings.pid_path, ec);
        return OkMessage{true, kNotRunningText};
    }

    if (mounted) {
        // A live mount gets an ordinary unmount, which fails while programs use it; a dead one is
        // detached lazily at once.
        const bool dead = platform::is_dead_mount(point);
        auto outcome = platform::unmount(point, kMountType, dead);
        // A failed unmount counts only if the mount is still there. Whether it is dead is asked
        // again, since its process may have died in the meantime.
        if (!outcome.ok && platform::is_mounted(point, kMountType)) {
            if (!dead && !platform::is_dead_mount(point)) {
                // Ending the process now would leave every program inside the mount with "Transport
                // endpoint is not connected": the mount stays and keeps serving.
                return failed(std::string(kBusyText) + ": " + outcome.message);
            }
            // Reached only for a mount that no longer answers, so the lazy detach takes nothing
            // from a working one.
            outcome = platform::unmount(point, kMountType, true);
            if (!outcome.ok)
                return failed("Mount FUSE ancora attivo su " + point.string() + ": " + outcome.message);
        }
    }
    // With its mount gone the process gets exit_wait to finish by itself; only then is it ended,
    // and a last look without waiting decides whether that worked.
    if (pid && !wait_gone(*pid, context.exit_wait))
        end_mount_process(*pid, context.term_grace);
    if (pid && !wait_gone(*pid, std::chrono::milliseconds(0)))
        return failed("Processo FUSE ancora attivo (pid " + std::to_string(*pid) + ")");

    // Written once the process is gone, so the process cannot overwrite it. The fields not set
    // here keep what was read at the start.
    status.state = kStateStopped;
    status.mount_point = point.string();
    status.updated_at.clear();
    write_mount_status(settings.status_path, status);
    fs::remove(settings.pid_path, ec);
    // Comes last, when no mount process of ours is left to use the tracking.
    release_tracking(config, settings.db_path);
    logger()->info("Mount FUSE fermato su {}", point.string());
    return OkMessage{true, "Mount FUSE fermato su " + point.string()};
}

// Reconciles three sources that can disagree: the status file, the pid file's live process and the
// mount table. It only adjusts the returned state and does not rewrite the files.
FuseState fuse_status(const FuseContext& context)
{
    const json config = settings_of(context);
    const MountSettings settings = mount_settings_of(context, config);
    const auto status = read_mount_status(settings.status_path);
    if (status.pid)
        reap_child(*status.pid); // our own exited child leaves no zombie behind
    FuseState state;
    state.pid = live_mount_pid(settings.pid_path);
    state.mount_point = state.pid && !status.mount_point.empty() ? fs::path(status.mount_point)
                                                                  : settings.mount_point;
    state.mounted = platform::is_mounted(state.mount_point, kMountType);
    state.state = status.state.empty() ? std::string(kStateStopped) : status.state;
    // A mount process that died without a word still says "mounted" in its file.
    state.last_error = status.last_error;
    // The file says "mounted" but no process lives: if the mount table still lists the folder the
    // state is failed, otherwise stopped. An error already recorded is kept and the general text
    // only fills an empty one.
    if (state.state == kStateMounted && !state.pid) {
        state.state = state.mounted ? kStateFailed : kStateStopped;
        if (state.mounted && state.last_error.empty())
            state.last_error = "Processo FUSE terminato: il mount non risponde";
    } else if (state.state != kStateMounted && state.mounted && state.pid) {
        // The mount table and a live mount process outrank a status file not yet (or no longer) written.
        state.state = kStateMounted;
    }
    // The note and the log tail are passed on whatever the state is.
    state.note = status.note;
    state.log_tail = last_log_lines(settings.log_path, kLogTail);
    return state;
}

// The mirror of the FUSE start: rclone's start is handed a function that stops the FUSE mount, run
// with the default context.
OkMessage start_rclone_mount_after_fuse()
{
    rclone::RcloneContext context;
    context.stop_fuse = [] {
        auto stopped = stop_configured_fuse_process();
        // Relies on the stop returning exactly kNotRunningText when there was nothing to stop; a
        // change to that answer must keep this comparison true.
        if (stopped.message == kNotRunningText)
            stopped.message.clear(); // nothing ended: the start's text names no mount
        return stopped;
    };
    return rclone::start_configured_rclone_mount(context);
}

} // namespace qv::exports::fuse
