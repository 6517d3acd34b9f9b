#include "storage/media/media_db.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "base/env.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/time_format.h"
#include "storage/data_root.h"
#include "storage/index/index_db.h"
#include "storage/media/media_call.h"
#include "storage/media/media_schema.h"
#include "storage/media/media_settings.h"
#include "storage/media/media_swap.h"
#include "storage/settings/settings_constants.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBusyTimeoutEnv = "QUIVERLY_SQLITE_BUSY_TIMEOUT_MS";
constexpr const char* kBusyRetriesEnv = "QUIVERLY_SQLITE_BUSY_RETRIES";
constexpr int kDefaultBusyTimeoutMs = 60000;
constexpr int kMinBusyTimeoutMs = 30000;
constexpr int kDefaultBusyRetries = 7;
constexpr int kMinBusyRetries = 3;
constexpr int kMaxBusyRetries = 1000;
constexpr double kMinLockWaitSeconds = 30.0;
constexpr auto kFirstBusyDelay = std::chrono::milliseconds(250);
constexpr auto kMaxBusyDelay = std::chrono::milliseconds(8000);
constexpr int kSteps = 10;

auto logger()
{
    return log::get("media_db");
}

/// What the memo compares: the resolved path and what one stat of the file gives. Size and times are 0
/// while the file is missing. The inode tells a replaced file even when size and time agree.
struct Signature
{
    std::string path;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const Signature&) const = default;
};

Signature signature_of(const fs::path& file)
{
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(file, ec);
    if (ec)
        resolved = absolute_path(file);
    Signature signature{resolved.string()};

    struct ::stat status
    {
    };

    if (::stat(file.c_str(), &status) != 0)
        return signature;
    signature.size = static_cast<std::int64_t>(status.st_size);
    signature.modified_ns =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    signature.device = static_cast<std::uint64_t>(status.st_dev);
    signature.inode = static_cast<std::uint64_t>(status.st_ino);
    return signature;
}

/// The initialisations of this process, by path. The memo's own lock is held only to read or write it;
/// the steps are serialised by `steps`, so two threads that find a file unset run them once.
struct InitMemo
{
    std::mutex mutex;
    std::map<std::string, Signature> done;
    std::mutex steps;
};

InitMemo& init_memo()
{
    static InitMemo memo;
    return memo;
}

bool memo_holds(const std::string& key, const Signature& now)
{
    auto& memo = init_memo();
    std::lock_guard lock(memo.mutex);
    const auto found = memo.done.find(key);
    return found != memo.done.end() && found->second == now;
}

void remember(const std::string& key, Signature signature)
{
    auto& memo = init_memo();
    std::lock_guard lock(memo.mutex);
    memo.done[key] = std::move(signature);
}

void forget(const std::string& key)
{
    auto& memo = init_memo();
    std::lock_guard lock(memo.mutex);
    memo.done.erase(key);
}

/// One idle connection per media database file of the process: while it is open, the close of an
/// operation's connection is never the last one, so it neither checkpoints the log into the file (which
/// would change its signature at every write) nor deletes the log that the next open would rebuild.
struct KeptConnection
{
    sqlite::KeepOpen connection;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct KeptFiles
{
    std::mutex mutex;
    std::map<std::string, KeptConnection> held;
};

KeptFiles& kept_files()
{
    static KeptFiles kept;
    return kept;
}

void keep_one_open(const fs::path& file, const sqlite::OpenOptions& options)
{
    struct ::stat now
    {
    };

    // A file still empty is being created: a keeper opened now would read no log and share none later.
    if (::stat(file.c_str(), &now) != 0 || now.st_size == 0)
        return;
    const auto device = static_cast<std::uint64_t>(now.st_dev);
    const auto inode = static_cast<std::uint64_t>(now.st_ino);
    auto& kept = kept_files();
    const std::string key = absolute_path(file).string();
    std::lock_guard lock(kept.mutex);
    if (const auto found = kept.held.find(key); found != kept.held.end()) {
        const auto& entry = found->second;
        if (entry.connection.held() && entry.device == device && entry.inode == inode)
            return;
        kept.held.erase(found); // the path names another file now
    }
    // Files moved aside or gone (a removed data root) give their connections back.
    for (auto it = kept.held.begin(); it != kept.held.end();) {
        std::error_code ec;
        if (!it->second.connection.held() || !fs::exists(it->first, ec))
            it = kept.held.erase(it);
        else
            ++it;
    }
    // A connection that never read the file holds no share of its log, so closing another one would
    // still be the last close; the journal-mode statement reads it (a no-op on a file already in WAL).
    auto keeper_options = options;
    keeper_options.wal = true;
    if (auto keeper = sqlite::KeepOpen::open(file, keeper_options); keeper.ok())
        kept.held[key] = KeptConnection{std::move(*keeper), device, inode};
}

sqlite::OpenOptions media_options()
{
    sqlite::OpenOptions options;
    options.foreign_keys = true;
    // Safe with the log: a power cut may drop the last commits, never corrupt the file.
    options.synchronous = "NORMAL";
    options.lock_wait_seconds = std::max(kMinLockWaitSeconds, SQLITE_BUSY_TIMEOUT_MS() / 1000.0);
    return options;
}

int user_version(sqlite::Database& db)
{
    return db.execAndGet("PRAGMA user_version").getInt();
}

/// `_media_db_fast_ready`: at version 17 or later with the three tables every operation needs.
bool fast_ready(sqlite::Database& db)
{
    try {
        return user_version(db) >= MEDIA_SCHEMA_VERSION && sqlite::has_table(db, "media_libraries") &&
               sqlite::has_table(db, "media_items") && sqlite::has_table(db, "media_settings");
    } catch (const std::exception&) {
        return false;
    }
}

void run_creation_script(sqlite::Database& db)
{
    db.exec("PRAGMA journal_mode=WAL");
    for (const auto& family : media_schema())
        create_tables(db, family.script_tables);
    for (const auto& family : media_schema())
        ensure_indexes(db, family.script_indexes);
}

double elapsed_ms(std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

} // namespace

fs::path media_db_path()
{
    return settings::root_dir_folder(kMediaDbFileName) / kMediaDbFileName;
}

int busy_timeout_ms_from_env()
{
    return static_cast<int>(
        env_int(kBusyTimeoutEnv, kDefaultBusyTimeoutMs, kMinBusyTimeoutMs, std::numeric_limits<int>::max()));
}

int busy_retries_from_env()
{
    return static_cast<int>(env_int(kBusyRetriesEnv, kDefaultBusyRetries, kMinBusyRetries, kMaxBusyRetries));
}

int SQLITE_BUSY_TIMEOUT_MS()
{
    static const int value = busy_timeout_ms_from_env();
    return value;
}

int SQLITE_BUSY_RETRIES()
{
    static const int value = busy_retries_from_env();
    return value;
}

sqlite::RetryPolicy sqlite_busy_retry_policy(std::string_view label,
                                             int retries,
                                             std::function<void(std::chrono::milliseconds)> sleep)
{
    sqlite::RetryPolicy retry;
    retry.attempts = std::max(1, retries);
    retry.first_delay = kFirstBusyDelay;
    retry.max_delay = kMaxBusyDelay;
    retry.sleep = std::move(sleep);
    retry.on_busy = [label = std::string(label), attempts = retry.attempts](int attempt,
                                                                            const std::string& message) {
        if (attempt >= attempts)
            return; // the last failure goes to the caller unchanged
        sqlite::RetryPolicy delays;
        delays.first_delay = kFirstBusyDelay;
        delays.max_delay = kMaxBusyDelay;
        logger()->warn("{}: Media DB occupato, nuovo tentativo {}/{} tra {:.2f}s ({})",
                       label,
                       attempt + 1,
                       attempts,
                       std::chrono::duration<double>(delays.delay_after(attempt)).count(),
                       message);
    };
    return retry;
}

std::string now_iso()
{
    return now_iso(std::chrono::system_clock::now());
}

std::string now_iso(std::chrono::system_clock::time_point when)
{
    return format_local_time(when, "%Y-%m-%d %H:%M:%S");
}

nlohmann::json safe_json_loads(const nlohmann::json& value)
{
    return safe_json_loads(value, nlohmann::json::object());
}

nlohmann::json safe_json_loads(const nlohmann::json& value, const nlohmann::json& fallback)
{
    if (value.is_null())
        return fallback;
    if (value.is_object() || value.is_array())
        return value;
    if (!value.is_string())
        return value;
    auto parsed = json::parse(value.get_ref<const std::string&>());
    return parsed ? std::move(*parsed) : fallback;
}

nlohmann::json safe_json_loads(const std::optional<std::string>& text)
{
    return text ? safe_json_loads(nlohmann::json(*text)) : nlohmann::json::object();
}

std::string sqlite_open_diagnostics(const fs::path& path)
{
    std::string fd_count = "n/a";
    std::error_code ec;
    fs::directory_iterator it("/proc/self/fd", ec);
    if (!ec) {
        std::size_t count = 0;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            ++count;
        }
        if (!ec)
            fd_count = std::to_string(count);
    }
    std::string nofile = "n/a";

    struct ::rlimit limit
    {
    };

    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        const auto text = [](rlim_t value) {
            return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
        };
        nofile = text(limit.rlim_cur) + "/" + text(limit.rlim_max);
    }
    return "path=" + path.string() + " fd_count=" + fd_count + " nofile=" + nofile;
}

MediaDb::MediaDb()
    : MediaDb(media_db_path())
{}

MediaDb::MediaDb(fs::path file)
    : m_file(std::move(file))
{}

fs::path MediaDb::root() const
{
    return absolute_path(m_file).parent_path();
}

fs::path MediaDb::settings_key_file() const
{
    return root() / "plugin" / "server" / "media_settings.key";
}

namespace {

void tune(sqlite::Database& db)
{
    db.exec("PRAGMA temp_store=MEMORY");
    db.exec("PRAGMA cache_size=-200000");
    db.exec("PRAGMA mmap_size=268435456");
}

// Set while an operation of this thread uses its kept connection.
thread_local bool t_kept_in_use = false;

// The kept connections of this thread opened once their file had been initialised, by file: while one is
// still the connection the path's file is kept on, its operations need no initialisation of their own.
thread_local std::map<std::filesystem::path, std::weak_ptr<sqlite::Database>> t_kept_ready;

} // namespace

Result<std::unique_ptr<sqlite::Database>> MediaDb::connect_media_db() const
{
    const auto options = media_options();
    auto opened = sqlite::open(m_file, options);
    if (!opened.ok()) {
        logger()->error(
            "Apertura Media DB fallita: {} ({})", opened.error().message, sqlite_open_diagnostics(m_file));
        return opened.error();
    }
    keep_one_open(m_file, options);
    auto db = std::move(opened).value();
    try {
        tune(*db);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return db;
}

Result<MediaUse> MediaUse::open(const MediaDb& media)
{
    MediaUse use;
    if (t_kept_in_use) {
        // Called from inside another operation's body: a connection of its own, so it never runs inside
        // the outer one's transaction.
        QV_TRY(auto own, media.connect_media_db());
        use.m_db = std::move(own);
        return use;
    }
    const auto options = media_options();
    auto kept = sqlite::thread_reader(media.file(), options);
    if (!kept.ok()) {
        logger()->error("Apertura Media DB fallita: {} ({})",
                        kept.error().message,
                        sqlite_open_diagnostics(media.file()));
        return kept.error();
    }
    if (kept.value().opened_now) {
        keep_one_open(media.file(), options);
        try {
            tune(*kept.value().db);
        } catch (const std::exception& e) {
            sqlite::drop_thread_reader(media.file());
            return sqlite::to_error(e);
        }
    }
    use.m_db = std::move(kept.value().db);
    use.m_file = media.file();
    t_kept_in_use = true;
    return use;
}

Result<MediaUse> MediaUse::open_ready(const MediaDb& media)
{
    if (!t_kept_in_use) {
        if (const auto ready = t_kept_ready.find(media.file()); ready != t_kept_ready.end()) {
            auto kept = sqlite::thread_reader(media.file(), media_options());
            if (kept.ok() && !kept.value().opened_now && kept.value().db == ready->second.lock()) {
                MediaUse use;
                use.m_db = std::move(kept.value().db);
                use.m_file = media.file();
                t_kept_in_use = true;
                return use;
            }
            // Another file under the path, or a connection opened now: the file is initialised first,
            // with no connection of this thread held on it.
            sqlite::drop_thread_reader(media.file());
            t_kept_ready.erase(ready);
        }
    }
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto use, open(media));
    if (!use.m_file.empty())
        t_kept_ready[media.file()] = use.m_db;
    return use;
}

MediaUse::MediaUse(MediaUse&& other) noexcept
    : m_db(std::move(other.m_db))
    , m_file(std::move(other.m_file))
    , m_failed(other.m_failed)
{
    other.m_file.clear();
}

MediaUse::~MediaUse()
{
    if (m_file.empty())
        return; // a connection of its own closes with its last share
    t_kept_in_use = false;
    auto* handle = m_db->getHandle();
    if (sqlite3_get_autocommit(handle) == 0) {
        try {
            m_db->exec("ROLLBACK");
        } catch (const std::exception&) {
            m_failed = true;
        }
        m_failed = true;
    }
    // A statement still being stepped would keep its read snapshot into the next operation.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement != nullptr && !m_failed;
         statement = sqlite3_next_stmt(handle, statement))
        m_failed = sqlite3_stmt_busy(statement) != 0;
    m_db.reset();
    if (m_failed)
        sqlite::drop_thread_reader(m_file);
}

Result<void> MediaDb::init_media_db() const
{
    const std::string key = absolute_path(m_file).string();
    if (memo_holds(key, signature_of(m_file)))
        return ok_result();
    std::lock_guard steps(init_memo().steps);
    if (memo_holds(key, signature_of(m_file)))
        return ok_result(); // another thread did it meanwhile
    return initialise(true);
}

Result<void> MediaDb::initialise(bool may_set_aside) const
{
    const std::string key = absolute_path(m_file).string();
    forget(key);
    // A restore killed during its swap leaves a journal: the file becomes wholly the new one.
    QV_TRY_VOID(finish_media_db_swap(m_file));
    if (m_file.has_parent_path())
        QV_TRY_VOID(ensure_directory(m_file.parent_path(), kPrivateDirMode));
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<sqlite::Database> db;
    bool fast = false;
    const auto attempt = [&]() -> Result<void> {
        QV_TRY(db, connect_media_db());
        try {
            fast = fast_ready(*db);
            const int found = fast ? MEDIA_SCHEMA_VERSION : user_version(*db);
            if (!fast)
                run_creation_script(*db);
            migrate_media_schema(*db);
            // The repairs of stored choices belong to files of older versions only; defaults and the
            // version go in one transaction, so a file left at 17 has had them.
            const bool repairs = found < MEDIA_SCHEMA_VERSION;
            sqlite::RetryPolicy once;
            once.attempts = 1; // writers wait inside SQLite's busy timeout
            return sqlite::write_transaction(
                *db,
                [&](sqlite::Database& tx) {
                    ensure_default_profile(tx, repairs);
                    ensure_default_settings(tx, *this, repairs);
                    if (user_version(tx) != MEDIA_SCHEMA_VERSION)
                        tx.exec("PRAGMA user_version = " + std::to_string(MEDIA_SCHEMA_VERSION));
                },
                once);
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
    };
    auto outcome = attempt();
    if (!outcome.ok()) {
        db.reset();
        if (may_set_aside && sqlite::classify(outcome.error()) == sqlite::FailureKind::damaged) {
            QV_TRY_VOID(set_aside_damaged(outcome.error().message));
            return initialise(false);
        }
        return outcome;
    }
    if (fast) {
        remember(key, signature_of(m_file));
        logger()->info("Media DB gia' aggiornato: init completo saltato ({:.1f} ms)", elapsed_ms(started));
        return ok_result();
    }
    db.reset();
    remember(key, signature_of(m_file));
    logger()->info("Media DB inizializzato/migrato in {:.1f} ms", elapsed_ms(started));
    return ok_result();
}

Result<void> MediaDb::set_aside_damaged(const std::string& reason) const
{
    auto moved = sqlite::quarantine_set(m_file, m_file.parent_path(), std::chrono::system_clock::now());
    if (!moved.ok()) {
        logger()->error(
            "Media DB danneggiato ({}), impossibile metterlo da parte: {}", reason, moved.error().message);
        return Error(moved.error().code, "Media DB danneggiato, non spostato: " + moved.error().message);
    }
    logger()->error("Media DB danneggiato ({}): messo da parte come {}, ne viene creato uno nuovo",
                    reason,
                    moved.value().front().to.string());
    return ok_result();
}

Result<MediaDb::Status> MediaDb::status() const
{
    QV_TRY_VOID(init_media_db());
    QV_TRY(auto db, connect_media_db());
    try {
        const auto count = [&](const char* sql) {
            return db->execAndGet(sql).getInt();
        };
        Status status;
        status.version = user_version(*db);
        status.tables = count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                              "'sqlite\\_%' ESCAPE '\\'");
        status.settings = count("SELECT COUNT(*) FROM media_settings");
        status.profiles = count("SELECT COUNT(*) FROM scraper_profiles");
        status.journal = db->execAndGet("PRAGMA journal_mode").getString();
        return status;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<std::unique_ptr<sqlite::Database>> connect_main_db()
{
    return connect_main_db(index::DB_NAME());
}

Result<std::unique_ptr<sqlite::Database>> connect_main_db(const fs::path& db)
{
    sqlite::OpenOptions options;
    options.lock_wait_seconds = std::max(kMinLockWaitSeconds, SQLITE_BUSY_TIMEOUT_MS() / 1000.0);
    options.file_mode.reset(); // its owner keeps the file's mode
    options.create = false;    // a missing index is the user's to make; an empty one would read as a drive without files
    auto opened = sqlite::open(db, options);
    if (!opened.ok())
        logger()->error(
            "Apertura DB principale fallita: {} ({})", opened.error().message, sqlite_open_diagnostics(db));
    return opened;
}

void migrate_media_schema(sqlite::Database& conn)
{
    for (int step = 1; step <= kSteps; ++step)
        for (const auto& family : media_schema())
            family.migrate(conn, step);
}

bool ensure_column(sqlite::Database& conn,
                   std::string_view table,
                   std::string_view column,
                   std::string_view definition)
{
    try {
        return sqlite::add_column_if_missing(conn, table, column, definition);
    } catch (const SQLite::Exception&) {
        // Another connection (another process) added it between our look and our change; or the table is
        // not in this file at all (a file made before it), and there is nothing to add it to.
        if (sqlite::has_column(conn, table, column) || !sqlite::has_table(conn, table))
            return false;
        throw;
    }
}

void ensure_library_delete_indexes(sqlite::Database& conn)
{
    for (const auto& family : media_schema())
        ensure_indexes(conn, family.removal_indexes);
}

} // namespace qv::storage::media
