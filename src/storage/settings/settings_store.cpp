/*
 * Keeps the program's settings in one JSON document and hands out a normalised view of it. A read
 * compares the file's bytes with the cached ones and reuses the cached result on a match;
 * otherwise it parses the file, coalesces it against the default table and caches the outcome. A
 * missing or unparsable document is rebuilt under DocumentLock from the legacy settings or the
 * defaults. A save takes the same lock, re-reads the document, lays the known keys over it and
 * replaces the file. The free functions at the end forward to one process-wide store.
 */
#include "storage/settings/settings_store.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/bool_text.h"
#include "base/time_format.h"
#include "storage/settings/backup_categories.h"
#include "storage/settings/default_settings.h"
#include "storage/settings/legacy_settings.h"
#include "storage/settings/root_relocation.h"

namespace qv::storage::settings {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr int kMaxAsideAttempts = 1000;

// Serialises every read-merge-replace of the process; the lock file does the same across processes.
std::mutex g_document_mutex;

std::shared_ptr<qv::log::Logger> root_log()
{
    return log::get("root");
}

std::string trimmed_env(const char* name)
{
    return std::string(text::trim_ascii(env_text(name).value_or("")));
}

/// The process mutex plus an exclusive flock on `<config>.lock`, held for a whole read-merge-replace.
class DocumentLock final
{
public:
    // The constructor takes the mutex first, then the file lock follows. The mutex is not
    // recursive, so code that already holds a DocumentLock must call read_source with locked set
    // to true; a second acquire on the same thread would deadlock. An early error return destroys
    // the half-built object, which gives back whatever was taken so far.
    static Result<std::unique_ptr<DocumentLock>> acquire(const fs::path& config_file)
    {
        auto lock = std::unique_ptr<DocumentLock>(new DocumentLock());
        QV_TRY_VOID(ensure_directory(config_file.parent_path(), kPrivateDirMode));
        fs::path lock_file = config_file;
        // The lock sits on its own file because flock follows the opened file, not its name: a
        // save replaces config.json, so a process locking the old one would not exclude a process
        // that opens the new one.
        lock_file += ".lock";
        lock->m_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock->m_fd < 0)
            return Error(ErrorCode::io, "cannot open " + lock_file.string() + ": " + std::strerror(errno));
        while (::flock(lock->m_fd, LOCK_EX) != 0) {
            if (errno != EINTR)
                return Error(ErrorCode::io,
                             "cannot lock " + lock_file.string() + ": " + std::strerror(errno));
        }
        return lock;
    }

    // The body drops the file lock before the members are destroyed, so the mutex is released last
    // and the next thread of this process finds the file lock already given up.
    ~DocumentLock()
    {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }

    DocumentLock(const DocumentLock&) = delete;
    DocumentLock& operator=(const DocumentLock&) = delete;

private:
    DocumentLock()
        : m_guard(g_document_mutex)
    {}

    std::unique_lock<std::mutex> m_guard;
    int m_fd = -1;
};

std::string scalar_text(const json& value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::mutex g_store_mutex;
std::shared_ptr<SettingsStore> g_store;

// The environment is read only when the store is first created; later changes to the variables do
// not reach it. The shared pointer is returned by value so that a call still running on a store
// keeps it alive if reset_settings_store swaps it.
std::shared_ptr<SettingsStore> shared_store()
{
    std::lock_guard lock(g_store_mutex);
    if (!g_store)
        g_store = std::make_shared<SettingsStore>(settings_paths_from_environment(data_root()));
    return g_store;
}

} // namespace

SettingsPaths settings_paths_from_environment(const fs::path& project_root)
{
    SettingsPaths paths;
    paths.project_root = absolute_path(project_root);
    std::string user_config = trimmed_env("QUIVERLY_USER_CONFIG_FILE");
    paths.config_file =
        user_config.empty() ? paths.project_root / "config.json" : absolute_path(expand_user(user_config));
    // Unlike the other two paths, this one is taken literally: no trimming, no expand_user, no
    // absolute_path. Only an empty value is ignored.
    auto legacy = env_text("QUIVERLY_CONFIG_FILE");
    paths.legacy_file = (legacy && !legacy->empty()) ? fs::path(*legacy)
                                                     : paths.project_root / "backend" /
                                                           ("config" + std::string(kLegacySettingsExtension));
    std::string res_dir = trimmed_env("QUIVERLY_RES_DIR");
    if (!res_dir.empty())
        paths.res_dir = absolute_path(expand_user(res_dir));
    paths.platform = current_platform();
    return paths;
}

// The initialisers read m_paths because paths has been moved from by then; this relies on m_paths
// being declared before m_defaults in the class.
SettingsStore::SettingsStore(SettingsPaths paths)
    : m_paths(std::move(paths))
    , m_defaults(std::make_shared<const json>(default_settings(m_paths.project_root)))
{
    m_context.project_root = m_paths.project_root;
    m_context.res_dir = m_paths.res_dir;
    m_context.platform = m_paths.platform;
    for (auto id : DEFAULT_CATEGORY_IDS)
        m_context.default_categories.emplace_back(id);
}

// Null means a miss and sends the caller through the full read. The whole text is compared, not a
// size or time stamp, so an edit that keeps both is still noticed.
std::shared_ptr<const json> SettingsStore::cached_for(const std::string& raw) const
{
    std::shared_ptr<const json> config;
    {
        // Readers on several threads: only the comparison holds the lock, not the checks.
        std::lock_guard lock(m_cache_mutex);
        if (!m_cached_config || raw != m_cached_raw)
            return nullptr;
        config = m_cached_config;
    }
    // The folders handed out must still exist; a vanished one is re-created by a full read.
    std::error_code ec;
    for (const char* key : {"ROOT_DIR", "IMAGE_CACHE_PATH", "BACKUP_DIR"})
        if (!fs::is_directory(fs::path(config->at(key).get<std::string>()), ec))
            return nullptr;
    return config;
}

json SettingsStore::get_config()
{
    return *get_config_view();
}

std::shared_ptr<const json> SettingsStore::get_config_view()
{
    auto config = read_config_view();
    if (config.ok())
        return std::move(config).value();
    root_log()->error("Error reading config: {}", config.error().message);
    // A document unreadable now gives the normalised defaults; an unexpected failure the raw table.
    if (config.error().code == ErrorCode::unknown)
        return m_defaults;
    try {
        return std::make_shared<const json>(
            coalesce(*m_defaults, *m_defaults, m_context, CoalesceMode::read));
    } catch (const std::exception&) {
        return m_defaults;
    }
}

Result<std::shared_ptr<const json>> SettingsStore::read_config_view()
{
    try {
        // A read error is not reported here: read_source reads the file again and decides between
        // failing and rebuilding.
        if (auto raw = read_file(m_paths.config_file); raw.ok()) {
            if (auto cached = cached_for(*raw))
                return cached;
        }
        std::string raw;
        auto source = read_source(false, &raw);
        if (!source.ok()) {
            // Nothing is written: a document that cannot be read now may be readable again later.
            return source.error();
        }
        (void)rebase_relocated_root(*source, m_paths.project_root, m_paths.config_file);
        auto config =
            std::make_shared<const json>(coalesce(*source, *m_defaults, m_context, CoalesceMode::read));
        log_first_load(*config);
        // raw stays empty when the document was rebuilt, since the result then did not come from
        // bytes read from the file. It is returned uncached, and the next call parses the new
        // file.
        if (!raw.empty()) {
            std::lock_guard lock(m_cache_mutex);
            m_cached_raw = std::move(raw);
            m_cached_config = config;
        }
        return config;
    } catch (const std::exception& e) {
        return Error(ErrorCode::unknown, e.what());
    }
}

Result<void> SettingsStore::save_config(const json& new_config)
{
    const auto failed = [](Error error) -> Result<void> {
        root_log()->error("Error writing config: {}", error.message);
        return error;
    };
    try {
        if (!new_config.is_object())
            return failed(Error(ErrorCode::invalid_argument, "the changes are not a dictionary"));
        // Held to the end of the function. If it covered only the write, two savers could both
        // read the old document and the later one would undo the other's change.
        auto lock = DocumentLock::acquire(m_paths.config_file);
        if (!lock.ok())
            return failed(lock.error());
        auto source = read_source(true);
        if (!source.ok()) {
            // Merging into defaults would overwrite tokens and keys that are only unreadable for now.
            return failed(source.error());
        }
        (void)rebase_relocated_root(*source, m_paths.project_root, m_paths.config_file);
        json merged = coalesce(*source, *m_defaults, m_context, CoalesceMode::read);
        // A known key replaces the stored value whole, so lists and objects are not merged; an
        // unknown key is dropped without an error, and keys not passed keep what they had. The
        // save pass below then normalises the new values.
        for (const auto& [key, value] : new_config.items())
            if (find_setting(key) != nullptr)
                merged[key] = value;
        auto written = write_document(coalesce(merged, *m_defaults, m_context, CoalesceMode::save));
        if (!written.ok())
            return failed(written.error());
        return ok_result();
    } catch (const std::exception& e) {
        return failed(Error(ErrorCode::io, e.what()));
    }
}

Result<json> SettingsStore::read_source(bool locked, std::string* raw)
{
    auto content = read_file(m_paths.config_file);
    // Only a missing file may go on to a rebuild. Any other read error, such as denied permission,
    // ends here, because rebuilding would replace a document that may still hold settings.
    if (!content.ok() && content.error().code != ErrorCode::not_found)
        return Error(ErrorCode::io, content.error().message);
    std::optional<json> parsed;
    if (content.ok()) {
        parsed = qv::json::parse(*content);
        if (parsed && parsed->is_object()) {
            if (raw != nullptr)
                *raw = std::move(*content);
            return std::move(*parsed);
        }
    }
    if (!locked) {
        // Creating or rebuilding: look again under the lock, another thread or process may have done it.
        QV_TRY(auto lock, DocumentLock::acquire(m_paths.config_file));
        // The lock stays in scope during this second pass, and locked is now true, so the
        // recursion goes one level deep at most. If another process has completed the document
        // meanwhile, it is simply returned.
        return read_source(true, raw);
    }
    if (!content.ok())
        return rebuild_locked(false, {});
    if (!parsed) {
        root_log()->error("Errore nel caricamento di config.json: {}. Rigenero con default.",
                          "the document is not valid JSON");
        return rebuild_locked(true, "not valid JSON");
    }
    return rebuild_locked(false, {});
}

Result<json> SettingsStore::rebuild_locked(bool broken, std::string_view reason)
{
    // The move must succeed before anything is written, since write_document would replace the
    // only copy of the unreadable text.
    if (broken) {
        auto moved = move_broken_aside();
        if (!moved.ok())
            return Error(ErrorCode::io, std::string(reason) + "; keeping it: " + moved.error().message);
    }
    QV_TRY(json seed, seed_document());
    (void)rebase_relocated_root(seed, m_paths.project_root, m_paths.config_file);
    json document = coalesce(seed, *m_defaults, m_context, CoalesceMode::read);
    QV_TRY_VOID(write_document(document));
    return document;
}

Result<json> SettingsStore::seed_document()
{
    json legacy = load_legacy_config_dict(m_paths.legacy_file);
    return legacy.empty() ? *m_defaults : legacy;
}

Result<void> SettingsStore::write_document(const json& document)
{
    std::string text = qv::json::write(document, qv::json::document());
    return write_private_file_atomic(m_paths.config_file, text);
}

Result<void> SettingsStore::move_broken_aside()
{
    fs::path base = m_paths.config_file;
    base += ".broken-" + file_stamp();
    std::error_code ec;
    // The first try uses the stamped name itself, the next ones add -2, -3 and so on up to -1000.
    // Only a taken name leads to another try; any other error stops the loop, and ec carries its
    // reason into the message.
    for (int n = 1; n <= kMaxAsideAttempts; ++n) {
        fs::path target = base;
        if (n > 1) {
            target += "-";
            target += std::to_string(n);
        }
        ec = move_no_replace(m_paths.config_file, target);
        if (!ec) {
            root_log()->warn("config.json non valido conservato come {}", target.filename().string());
            return ok_result();
        }
        if (ec != std::errc::file_exists)
            break;
    }
    return Error(ErrorCode::io, "cannot move the broken document aside: " + ec.message());
}

void SettingsStore::log_first_load(const json& config)
{
    if (m_loaded_once.exchange(true))
        return;
    // operator[] on a const json requires the key to exist, so this method must be given a
    // coalesced document, not the raw one from the file.
    root_log()->info(
        "Configurazione Quiverly caricata: file={} root={} stream_multi_bot={} raw_tcp={} raw_read_ahead={}",
        m_paths.config_file.string(),
        scalar_text(config["ROOT_DIR"]),
        scalar_text(config["STREAM_MULTI_BOT_K"]),
        scalar_text(config["STREAM_RAW_TCP_CONNECTIONS"]),
        scalar_text(config["STREAM_RAW_READ_AHEAD"]));
}

// The reference, like those from PROJECT_ROOT, CONFIG_FILE and DEFAULTS, does not keep the store
// alive, so it must not be used after reset_settings_store has replaced the store.
SettingsStore& settings_store()
{
    return *shared_store();
}

json get_config()
{
    return shared_store()->get_config();
}

std::shared_ptr<const json> get_config_view()
{
    return shared_store()->get_config_view();
}

Result<std::shared_ptr<const json>> read_config_view()
{
    return shared_store()->read_config_view();
}

Result<json> read_config()
{
    QV_TRY(auto view, shared_store()->read_config_view());
    // Copies the shared view so that the caller may change the result. The parentheses matter:
    // with braces, nlohmann's json may build a one-element array around the value.
    return json(*view);
}

Result<json> read_settings(const SettingsSource& source)
{
    try {
        return source ? source() : read_config();
    } catch (const std::exception& e) {
        return Error(ErrorCode::io, e.what());
    }
}

Result<void> save_config(const json& new_config)
{
    return shared_store()->save_config(new_config);
}

const fs::path& PROJECT_ROOT()
{
    return settings_store().paths().project_root;
}

const fs::path& CONFIG_FILE()
{
    return settings_store().paths().config_file;
}

const json& DEFAULTS()
{
    return settings_store().defaults();
}

namespace testing {
void reset_settings_store(const SettingsPaths& paths)
{
    std::lock_guard lock(g_store_mutex);
    g_store = std::make_shared<SettingsStore>(paths);
}
} // namespace testing

} // namespace qv::storage::settings
