#define FUSE_USE_VERSION 35
#include "exports/fuse/mount_process.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <fuse_lowlevel.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "exports/fuse/bridge_client.h"
#include "exports/fuse/fuse_ops.h"
#include "exports/fuse/mount_settings.h"
#include "exports/fuse/mount_status.h"
#include "exports/fuse/revision_watch.h"
#include "storage/index/fs_tree.h"

namespace qv::exports::fuse {

namespace {

auto logger()
{
    return qv::log::get("fuse");
}

/// libfuse's argument list, owned.
class FuseArgs
{
public:
    explicit FuseArgs(std::vector<std::string> words)
        : m_words(std::move(words))
    {
        for (auto& word : m_words)
            m_pointers.push_back(word.data());
        m_args = FUSE_ARGS_INIT(static_cast<int>(m_pointers.size()), m_pointers.data());
    }
    ~FuseArgs() { fuse_opt_free_args(&m_args); }
    FuseArgs(const FuseArgs&) = delete;
    FuseArgs& operator=(const FuseArgs&) = delete;
    fuse_args* get() { return &m_args; }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_pointers;
    fuse_args m_args{};
};

MountStatus status_of(const MountSettings& settings, const char* state)
{
    MountStatus status;
    status.state = state;
    status.pid = static_cast<long>(::getpid());
    status.mount_point = settings.mount_point.string();
    return status;
}

int fail(const MountSettings& settings, const std::string& text)
{
    logger()->error("{}", text);
    auto status = status_of(settings, kStateFailed);
    status.last_error = text;
    write_mount_status(settings.status_path, status);
    qv::log::flush_pending();
    return 1;
}

} // namespace

bool is_mount_mode(const std::vector<std::string>& args)
{
    return std::find(args.begin(), args.end(), "--mount") != args.end();
}

bool fuse_conf_allows_other(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        auto end = line.find_last_not_of(" \t\r");
        if (line.substr(start, end - start + 1) == "user_allow_other")
            return true;
    }
    return false;
}

int run_mount_process(const std::vector<std::string>& args)
{
    const auto flag = std::find(args.begin(), args.end(), "--settings");
    if (flag == args.end() || flag + 1 == args.end()) {
        std::cerr << "quiverly --mount: manca --settings <b64>\n";
        return kBadSettingsExit;
    }
    auto decoded = decode_mount_settings(*(flag + 1));
    if (!decoded.ok()) {
        std::cerr << "quiverly --mount: " << decoded.error().message << "\n";
        return kBadSettingsExit;
    }
    const MountSettings settings = std::move(decoded).value();
    std::string token;
    if (std::find(args.begin(), args.end(), kTokenStdinFlag) != args.end()) {
        std::getline(std::cin, token);
    } else {
        // A mount started by hand may still name the token in its environment.
        const char* token_text = std::getenv(kTokenVariable);
        token = token_text != nullptr ? token_text : "";
    }
    ::unsetenv(kTokenVariable);
    if (token.empty())
        return fail(settings, std::string(kTokenVariable) + " mancante: il bridge rifiuterebbe ogni lettura");

    // The tree reads the index through read-only connections; one read now says early when it cannot.
    if (auto revision = storage::index::read_fs_revision(settings.db_path); !revision.ok())
        return fail(settings, "Database non leggibile: " + settings.db_path.string() + ": " +
                                  revision.error().message);

    std::string options = "ro,fsname=quiverly,subtype=quiverly,default_permissions";
    std::string note;
    if (settings.allow_other) {
        if (::getuid() == 0 || fuse_conf_allows_other())
            options += ",allow_other";
        else
            note = "allow_other non usato: /etc/fuse.conf non contiene user_allow_other";
    }
    if (!note.empty())
        logger()->warn("{}", note);

    const BridgeClient bridge(settings.base_url, token, std::chrono::seconds(settings.read_timeout_seconds));
    FuseFs fs(settings, [&bridge](const BridgeFile& file, std::int64_t offset, std::size_t length) {
        return bridge.read(file, offset, length);
    });

    FuseArgs fuse_args({"quiverly", "-o", options});
    fuse_session* session =
        fuse_session_new(fuse_args.get(), &FuseFs::operations(), sizeof(fuse_lowlevel_ops), &fs);
    if (session == nullptr)
        return fail(settings, "Sessione FUSE non creata");
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        return fail(settings, "Gestori dei segnali FUSE non installati");
    }
    if (fuse_session_mount(session, settings.mount_point.c_str()) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return fail(settings, "Mount FUSE non riuscito su " + settings.mount_point.string());
    }
    fs.set_session(session);

    if (auto written = write_private_file_atomic(settings.pid_path, std::to_string(::getpid()) + "\n");
        !written.ok())
        logger()->warn("File pid FUSE non scritto: {}", written.error().message);
    auto mounted = status_of(settings, kStateMounted);
    mounted.note = note;
    write_mount_status(settings.status_path, mounted);
    logger()->info("Mount FUSE attivo su {} (bridge {})", settings.mount_point.string(), settings.base_url);
    qv::log::flush_pending();

    RevisionWatcher watcher(settings.db_path,
                            std::chrono::milliseconds(static_cast<std::int64_t>(settings.revision_interval * 1000)),
                            [&fs] { fs.index_changed(); });
    if (settings.revision_interval > 0)
        watcher.start();

    fuse_loop_config loop{};
    loop.clone_fd = 0;
    loop.max_idle_threads = static_cast<unsigned>(std::max<std::int64_t>(10, settings.read_max_concurrency));
    const int served = fuse_session_loop_mt(session, &loop);

    watcher.stop();
    fs.set_session(nullptr);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);

    auto stopped = status_of(settings, kStateStopped);
    stopped.note = note;
    if (served != 0 && served != SIGTERM && served != SIGINT && served != SIGHUP)
        stopped.last_error = "Ciclo FUSE terminato con errore " + std::to_string(served);
    write_mount_status(settings.status_path, stopped);
    logger()->info("Mount FUSE fermato su {}", settings.mount_point.string());
    qv::log::flush_pending();
    return 0;
}

} // namespace qv::exports::fuse
