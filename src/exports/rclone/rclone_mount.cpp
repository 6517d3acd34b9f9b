/*
 * Configures, starts, stops and reports the read-only rclone mount of the WebDAV share. Setup
 * writes the remote section that start insists on; start launches rclone, polls the mount table
 * until the mount appears and then writes mount.json. Stop and status prefer the mount point in
 * that record to the one in the settings, which may have changed since. Whether a mount is alive
 * is judged from the mount table and the process list, not from the record. No state is held in
 * memory between calls, and settings are read anew each time.
 */
#include "exports/rclone/rclone_mount.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/process_runner.h"
#include "exports/platform/mount_table.h"
#include "exports/rclone/rc_client.h"
#include "exports/rclone/rclone_conf.h"
#include "exports/webdav/dav_access.h"
#include "exports/webdav/webdav_config.h"
#include "storage/data_root.h"
#include "storage/settings/settings_store.h"

namespace qv::exports::rclone {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kRcUser[] = "quiverly";
// 24 random bytes become 32 base64url characters, with no padding needed because 24 is a multiple
// of 3.
constexpr std::size_t kRcPasswordBytes = 24;
constexpr std::chrono::milliseconds kPoll{100};
// Ten minutes for reading a whole tree; it is spent on a detached thread, so no caller waits for
// it.
constexpr std::chrono::seconds kRefreshBound{600};

auto logger()
{
    return qv::log::get("webdav");
}

// A context without a settings source falls back to the stored configuration, as files_of falls
// back to the default data root.
json settings_of(const RcloneContext& context)
{
    return context.settings ? context.settings() : storage::settings::get_config();
}

RcloneFiles files_of(const RcloneContext& context)
{
    return RcloneFiles::under(context.data_root.empty() ? storage::data_root() : context.data_root);
}

// Normalised as text, without touching the disk. serving_processes matches the mount point as a
// whole argument, so the spelling given to rclone and the one looked up later have to agree.
fs::path mount_point_of(const webdav::WebDavConfig& config)
{
    return storage::expand_user(config.rclone_mountpoint).lexically_normal();
}

/// The last non-empty line of the log, for a failure's text.
std::string last_log_line(const fs::path& log)
{
    // A log that cannot be opened yields no lines, and the caller then reports the failure without
    // a reason.
    std::ifstream in(log, std::ios::binary);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            last = line;
    }
    while (!last.empty() && last.back() == '\r')
        last.pop_back();
    return last;
}

// What a later stop needs to know about a mount that came up. `remote` keeps its trailing colon,
// as in "name:", and the rc fields stay empty when the remote control is off.
struct MountRecord
{
    long pid = 0;
    std::string rc_addr;
    std::string rc_user;
    std::string rc_pass;
    fs::path mount_point;
    std::string remote;
};

std::optional<MountRecord> read_record(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // With exceptions off, broken JSON gives a discarded value, which is not an object; it ends up
    // as "no record", just like a missing file. Absent keys take the defaults given below, so
    // callers must expect a pid of 0 and empty strings.
    const json doc = json::parse(in, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    MountRecord record;
    record.pid = doc.value("pid", 0L);
    record.rc_addr = doc.value("rc_addr", std::string());
    record.rc_user = doc.value("rc_user", std::string());
    record.rc_pass = doc.value("rc_pass", std::string());
    record.mount_point = doc.value("mount_point", std::string());
    record.remote = doc.value("remote", std::string());
    return record;
}

// The file holds the rc password in plain text, hence the private write.
Result<void> write_record(const fs::path& file, const MountRecord& record)
{
    const json doc{{"pid", record.pid},
                   {"rc_addr", record.rc_addr},
                   {"rc_user", record.rc_user},
                   {"rc_pass", record.rc_pass},
                   {"mount_point", record.mount_point.string()},
                   {"remote", record.remote}};
    return write_private_file_atomic(file, doc.dump(2) + "\n");
}

/// Our rclone processes serving `remote` at `point`: whole arguments and our uid, never a text search.
std::vector<long> serving_processes(const std::string& remote, const fs::path& point)
{
    // Takes the bare remote name and adds the colon itself; a recorded "name:" must lose its colon
    // before it is passed here. The three arguments have to match what mount_arguments produces.
    return platform::matching_processes(
        "rclone", {"mount", remote + ":", point.string()}, static_cast<unsigned>(::getuid()));
}

// A folder that cannot be read counts as not empty, so the start refuses it.
bool folder_is_empty(const fs::path& dir)
{
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

// "mount", the remote and the mount point are separate arguments in this spelling because
// serving_processes finds our rclone by them; change one side and the other must follow.
std::vector<std::string> mount_arguments(const webdav::WebDavConfig& config,
                                         const RcloneFiles& files,
                                         const fs::path& point)
{
    std::vector<std::string> argv{"rclone",
                                  "--config",
                                  files.conf.string(),
                                  "mount",
                                  config.rclone_remote_name + ":",
                                  point.string(),
                                  "--read-only",
                                  "--vfs-cache-mode",
                                  config.rclone_vfs_cache_mode,
                                  "--vfs-read-chunk-size",
                                  config.rclone_read_chunk_size,
                                  "--vfs-read-chunk-size-limit",
                                  config.rclone_read_chunk_limit,
                                  "--buffer-size",
                                  config.rclone_buffer_size,
                                  "--transfers",
                                  std::to_string(config.rclone_transfers),
                                  "--checkers",
                                  std::to_string(config.rclone_checkers),
                                  "--dir-cache-time",
                                  config.rclone_dir_cache_time,
                                  "--poll-interval",
                                  config.rclone_poll_interval,
                                  "--cache-dir",
                                  files.cache.string(),
                                  "--log-file",
                                  files.log.string()};
    // Only the path of the credentials file is passed, since a process's arguments show up in
    // process listings.
    if (config.rclone_rc_enabled) {
        argv.insert(
            argv.end(),
            {"--rc", "--rc-addr", config.rclone_rc_addr, "--rc-htpasswd", files.rc_htpasswd.string()});
    }
    return argv;
}

// Logs the text, then moves it into the result; in the other order the log line would be empty.
OkMessage failed(std::string text)
{
    logger()->warn("{}", text);
    return OkMessage{false, std::move(text)};
}

} // namespace

bool password_matches_verifier(const std::string& password, const json& settings)
{
    return webdav::password_matches(password, webdav::webdav_config_from(settings));
}

// The checks come before the write: a missing or wrong password leaves an already configured
// section as it was. When the share requires no login, a password is optional, and without one the
// section gets an empty "pass".
OkMessage setup_rclone_remote(const std::optional<std::string>& password, const RcloneContext& context)
{
    const json settings = settings_of(context);
    const auto config = webdav::webdav_config_from(settings);
    if (config.require_auth) {
        if (!config.has_password())
            return failed("Password WebDAV non impostata: impostala prima di configurare rclone.");
        if (!password || password->empty())
            return failed("Serve la password WebDAV per configurare rclone.");
        if (!webdav::password_matches(*password, config))
            return failed("Password WebDAV errata: rclone non configurato.");
    }
    if (!find_on_path("rclone"))
        return failed("rclone non trovato nel PATH.");
    // The URL is the local form of the server's bind address, as rclone runs on the same machine.
    // The last field is filled in below if there is a password.
    RemoteSection section{config.rclone_remote_name,
                          local_share_url(settings),
                          config.auth_username,
                          {}};
    if (password && !password->empty()) {
        auto obscured = obscure_password(*password);
        if (!obscured.ok())
            return failed("Configurazione rclone non riuscita: " + obscured.error().message);
        section.obscured_pass = std::move(obscured).value();
    }
    const auto files = files_of(context);
    if (auto written = write_remote_section(files.conf, section); !written.ok())
        return failed("Configurazione rclone non riuscita: " + written.error().message);
    logger()->info("Remote rclone '{}' configurato su {}", section.name, section.url);
    return OkMessage{true, "Remote rclone '" + section.name + "' configurato su " + section.url};
}

// Checks first, changes after: up to the mount table lookup nothing has been touched, so a refusal
// for wrong settings has no side effects.
OkMessage start_configured_rclone_mount(const RcloneContext& context)
{
    const json settings = settings_of(context);
    const auto config = webdav::webdav_config_from(settings);
    const auto files = files_of(context);
    if (!config.enabled)
        return failed("WebDAV non è abilitato.");
    if (config.exports.empty())
        return failed("Nessuna esportazione WebDAV attiva.");
    if (!find_on_path("rclone"))
        return failed("rclone non trovato nel PATH.");
    if (!has_remote_section(files.conf, config.rclone_remote_name))
        return failed("Remote rclone '" + config.rclone_remote_name +
                      "' non configurato: avvia prima il mount dalla pagina WebDAV.");
    // rc_call refuses such an address as well, so neither the cache preload nor a stop through
    // core/quit could reach an rclone started on it.
    if (config.rclone_rc_enabled && !is_loopback_rc_address(config.rclone_rc_addr))
        return failed("L'indirizzo rc di rclone deve essere locale (127.0.0.1, ::1 o localhost): " +
                      config.rclone_rc_addr);
    const fs::path point = mount_point_of(config);
    // A live mount is a success and starts no second rclone; its record stays as it is.
    if (platform::is_mounted(point, kMountType)) {
        if (!platform::is_dead_mount(point))
            return OkMessage{true, "Mount rclone già attivo su " + point.string()};
        // rclone is gone and left its mount: detach it and mount anew.
        if (const auto detached = platform::unmount(point, kMountType, true); !detached.ok)
            return failed("Mount rclone non raggiungibile su " + point.string() + ": " + detached.message);
    }
    // Starts out as a success, so a context without stop_fuse goes on normally; the outcome is
    // kept for the reply text at the end. The stop comes before the folder check because a mount
    // still sitting on this folder could make it look filled. Later failures do not start the
    // stopped mount again.
    OkMessage fuse_stopped{true, {}};
    if (context.stop_fuse) {
        fuse_stopped = context.stop_fuse();
        if (!fuse_stopped.ok)
            return failed(fuse_stopped.message);
    }
    std::error_code ec;
    fs::create_directories(point, ec);
    if (ec)
        return failed("Cartella di mount non creata: " + point.string() + ": " + ec.message());
    fs::permissions(point, fs::perms::owner_all, ec);
    // Mounting over a filled folder would hide its contents for as long as the mount lasts.
    if (!folder_is_empty(point))
        return failed("La cartella di mount non è vuota: " + point.string());
    // Creating the cache folder also creates its parent, files.dir, which is why the mode of
    // files.dir is set afterwards.
    fs::create_directories(files.cache, ec);
    fs::permissions(files.dir, fs::perms::owner_all, ec);

    // Filled in along the way, but written only once the mount is up; the pid comes last.
    MountRecord record;
    record.mount_point = point;
    record.remote = config.rclone_remote_name + ":";
    ChildSetup setup;
    if (config.rclone_rc_enabled) {
        // Each start draws a new password, so the login of an earlier record does not fit this
        // rclone.
        const auto secret = crypto::random_bytes(kRcPasswordBytes);
        if (!secret.ok())
            return failed("Password rc non generata: " + secret.error().message);
        // The record keeps the password itself, which rc_quit and rc_refresh have to send;
        // rclone's file gets only its hash.
        record.rc_addr = config.rclone_rc_addr;
        record.rc_user = kRcUser;
        record.rc_pass = crypto::base64url_encode(*secret, false);
        // A child's environment stays readable in /proc for its whole life: rclone reads the rc login from a
        // private file instead, as the unsalted SHA-1 form rclone accepts (the password is random, never
        // typed).
        const std::string line =
            record.rc_user + ":{SHA}" + crypto::base64_encode(crypto::sha1(record.rc_pass)) + "\n";
        // Must be on disk before rclone starts, since its command line names this file.
        if (auto written = write_private_file_atomic(files.rc_htpasswd, line); !written.ok())
            return failed("Credenziali rc non scritte: " + written.error().message);
    }
    // rclone's own --daemon starts the rc server in the parent and again in the child, which then fails
    // on the taken port; a child of a new session outlives us just as well.
    setup.new_session = config.rclone_daemon;
    const auto argv = mount_arguments(config, files, point);
    auto started = start_program(argv, files.log, setup);
    if (!started.ok())
        return failed("rclone non avviato: " + started.error().message);
    const long child = *started;
    logger()->info("Mount rclone avviato (pid {}) su {}", child, point.string());

    // Empty while the child runs. Once set, the child has been reaped, and its pid must not be
    // used again because the system may give it to another process.
    std::optional<int> exit_code;
    const auto deadline = std::chrono::steady_clock::now() + context.mount_wait;
    bool mounted = false;
    // Ends on one of three events: the mount appears, the child exits or the time is up. With a
    // mount_wait of 10 s and a 100 ms pause there are at most about 100 looks; with a mount_wait
    // of zero there is none and the start counts as failed.
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::is_mounted(point, kMountType)) {
            mounted = true;
            break;
        }
        if (!exit_code)
            exit_code = reap_child(child);
        if (exit_code)
            break; // the child is the mount: gone before mounting, it failed
        std::this_thread::sleep_for(kPoll);
    }
    // Undoes the attempt in order: first the processes serving this mount, then the child itself
    // unless it is already reaped, and last whatever mount they left behind.
    if (!mounted) {
        for (const long pid : serving_processes(config.rclone_remote_name, point))
            platform::end_process(pid, context.term_grace);
        if (!exit_code)
            platform::end_process(child, context.term_grace);
        (void)platform::unmount(point, kMountType, true);
        // Read after the processes have ended, so that what rclone logs on its way out can still
        // be the reason shown.
        const std::string reason = last_log_line(files.log);
        return failed("Mount rclone non riuscito su " + point.string() +
                      (reason.empty() ? std::string() : ": " + reason));
    }
    record.pid = child;
    reap_when_it_ends(child); // the mount may end on its own (an unmount from outside): no zombie then
    // Only a warning, as the mount already works. Without a record a stop can still find it
    // through the settings, but has no rc login and has to unmount instead of asking rclone to
    // quit; with recorded_only it reports that nothing is running.
    if (auto written = write_record(files.mount_json, record); !written.ok())
        logger()->warn("mount.json non scritto: {}", written.error().message);
    // The thread owns a copy of the endpoint because `record` is gone once this function returns.
    if (config.rclone_rc_enabled && config.rclone_preload_cache) {
        // Warms rclone's directory cache; the start does not wait for it, and it holds only copies.
        std::thread([endpoint = RcEndpoint{record.rc_addr, record.rc_user, record.rc_pass}] {
            if (auto refreshed = rc_refresh(endpoint, kRefreshBound); !refreshed.ok())
                logger()->info("Preload cache rclone non riuscito: {}", refreshed.error().message);
        }).detach();
    }
    return OkMessage{true, naming_ended_mount("Mount rclone attivo su " + point.string(), fuse_stopped)};
}

// Goes from gentle to firm: core/quit over the remote control, then a normal unmount, then ending
// the processes, with the detaching unmount kept for a dead mount. The mount table has the last
// word on whether it worked.
OkMessage stop_configured_rclone_mount(const RcloneContext& context)
{
    const auto config = webdav::webdav_config_from(settings_of(context));
    const auto files = files_of(context);
    const auto record = read_record(files.mount_json);
    // recorded_only limits the stop to a mount that start has written down; one found merely
    // through the settings is left alone.
    if (!record && context.recorded_only)
        return OkMessage{true, kNotRunningText};
    // The recorded values win, so a mount point or remote name changed in the settings after the
    // start does not keep the running mount from being found.
    const fs::path point = record && !record->mount_point.empty() ? record->mount_point : mount_point_of(config);
    std::string remote = config.rclone_remote_name;
    // "name:" becomes "name". A lone ":" would leave an empty name, so it is passed over and the
    // configured one stays.
    if (record && record->remote.size() > 1 && record->remote.back() == ':')
        remote = record->remote.substr(0, record->remote.size() - 1);

    auto processes = serving_processes(remote, point);
    const bool was_mounted = platform::is_mounted(point, kMountType);
    // Both signs are needed: rclone can be running without a mount, and a mount can outlast its
    // rclone. With neither, the record is stale; it is removed and the stop counts as a success.
    if (!was_mounted && processes.empty()) {
        std::error_code ec;
        fs::remove(files.mount_json, ec);
        if (record)
            reap_child(record->pid);
        return OkMessage{true, kNotRunningText};
    }
    bool quit = false;
    // Asked only while a process of ours serves the mount; otherwise whatever answers at the
    // recorded address is not this rclone, and the login would go to it.
    if (record && !record->rc_addr.empty() && !processes.empty()) {
        const auto answered =
            rc_quit(RcEndpoint{record->rc_addr, record->rc_user, record->rc_pass}, context.quit_timeout);
        quit = answered.ok();
        if (!quit)
            logger()->info("core/quit di rclone non riuscito: {}", answered.error().message);
    }
    std::string unmount_error;
    // After an accepted quit rclone gets leave_wait to take the mount down itself. Without one the
    // wait is zero, which amounts to a single look before unmounting.
    if (was_mounted && !platform::wait_for_mount(point, kMountType, false, quit ? context.leave_wait
                                                                               : std::chrono::milliseconds(0))) {
        auto outcome = platform::unmount(point, kMountType, false);
        // Detaching is the second try and only for a dead mount; a live one that refuses to
        // unmount, for instance because files are open, is not detached here.
        if (!outcome.ok && platform::is_dead_mount(point))
            outcome = platform::unmount(point, kMountType, true);
        unmount_error = outcome.message;
    }
    // Whatever stopped the mount, a process of ours still serving it has no purpose left.
    processes = serving_processes(remote, point);
    // The list was taken afresh just above: a pid from the first one may have ended since then and
    // belong to another process.
    for (const long pid : processes)
        platform::end_process(pid, context.term_grace);
    if (record)
        reap_child(record->pid);
    // Ending rclone can itself leave a dead mount behind, so the table is checked again and such a
    // mount detached. If the mount is still there after that, the early return keeps mount.json,
    // and a further stop has the recorded point, remote and login to work with.
    if (platform::is_mounted(point, kMountType)) {
        if (platform::is_dead_mount(point))
            (void)platform::unmount(point, kMountType, true);
        if (platform::is_mounted(point, kMountType))
            return failed("Mount rclone ancora attivo su " + point.string() +
                          (unmount_error.empty() ? std::string() : ": " + unmount_error));
    }
    std::error_code ec;
    // Removed last, once the mount is known to be gone.
    fs::remove(files.mount_json, ec);
    logger()->info("Mount rclone fermato su {}", point.string());
    return OkMessage{true, "Mount rclone fermato su " + point.string()};
}

// Reads only and changes nothing. The two findings are independent: a pid without `mounted` fits
// an rclone that is still starting, and `mounted` without a pid fits a mount whose rclone is gone.
RcloneStatus rclone_mount_status(const RcloneContext& context)
{
    const auto config = webdav::webdav_config_from(settings_of(context));
    const auto record = read_record(files_of(context).mount_json);
    RcloneStatus status;
    status.mount_point = record && !record->mount_point.empty() ? record->mount_point : mount_point_of(config);
    status.mounted = platform::is_mounted(status.mount_point, kMountType);
    const std::string remote = config.rclone_remote_name;
    // The pid is that of a process found now, not the recorded one, which may have ended. The
    // remote name is taken from the settings here, and if several processes match, the first is
    // reported.
    const auto serving = serving_processes(remote, status.mount_point);
    if (!serving.empty())
        status.pid = serving.front();
    return status;
}

} // namespace qv::exports::rclone
