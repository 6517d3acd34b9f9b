/*
 * Decides which file is the bot database, brings it into the private runtime folder and hands out
 * connections to it. get_db_path resolves the path from the environment and, the first time a root
 * is seen, runs the migration, which copies the legacy file through a temporary and records the
 * outcome in a marker; a failed migration falls back to the legacy path. BOT_DB_PATH_LOCK guards
 * the remembered paths inside the process, and a lock file orders the migration between processes.
 * OperationDb lends each thread its kept connection for one operation at a time, and in_one_commit
 * makes the operations of a body share one connection and one transaction.
 */
#include "storage/bot/bot_db.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/blocking_check.h"
#include "base/crypto/digest.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "storage/bot/detail/store_call.h"
#include "storage/data_root.h"
#include "storage/index/index_db.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::bot {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::kept<"bot.database">();
}

// Guarded by BOT_DB_PATH_LOCK.
std::map<std::string, fs::path>& path_cache()
{
    static std::map<std::string, fs::path> cache;
    return cache;
}

// The environment values behind the last answer of get_db_path, and that answer. The had_ flags
// tell an unset variable from one set to an empty text, which the strings alone cannot.
struct LastChoice
{
    bool valid = false;
    bool had_data_dir = false;
    bool had_root = false;
    std::string data_dir;
    std::string root;
    fs::path chosen;
};

// Guarded by BOT_DB_PATH_LOCK.
LastChoice& last_choice()
{
    static LastChoice last;
    return last;
}

// Runtime files that prepare_runtime_db_file has already created and restricted in this process.
// It is used under BOT_DB_PATH_LOCK.
std::set<std::string>& permissions_ready()
{
    static std::set<std::string> ready;
    return ready;
}

// Counts bot database connections opened, both kept and separate ones. It orders no other memory,
// so relaxed access is enough.
std::atomic<std::uint64_t> g_connections{0};

// Called by sqlite_backup_atomic just before the rename, and only when it overwrites; an empty
// function means no call.
std::function<void()>& before_runtime_rename()
{
    static std::function<void()> hook;
    return hook;
}

// Appends to the whole name and leaves the extension alone: "x.db" with "-wal" gives "x.db-wal",
// the name SQLite itself uses.
fs::path with_suffix(const fs::path& file, std::string_view suffix)
{
    fs::path out = file;
    out += std::string(suffix);
    return out;
}

bool is_regular(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Does not follow links, so a dangling symbolic link counts as present, while is_regular follows
// it and says no.
bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Best effort: a file system that refuses the change leaves a debug line and the caller goes on.
void chmod_private(const fs::path& path, fs::perms mode)
{
    std::error_code ec;
    fs::permissions(path, mode, fs::perm_options::replace, ec);
    if (ec)
        logger()->debug("Permessi runtime non modificabili per {}: {}", path.string(), ec.message());
}

// A rename survives a power cut only once its directory is synced. A bare file name has an empty
// parent, which stands for the current directory.
void fsync_parent(const fs::path& path)
{
    sync_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

Result<void> make_private_dir(const fs::path& dir)
{
    if (auto ec = make_directories(dir, kPrivateDirMode))
        return Error(ErrorCode::io, "cannot create " + dir.string() + ": " + ec.message());
    // Repeated after the creation because the folder may have existed already with wider
    // permissions.
    chmod_private(dir, kPrivateDirMode);
    return {};
}

// Sixteen random bytes give the 32 hex digits that temp_owner looks for; the two must change
// together, or stale copies are no longer recognised.
Result<std::string> temp_suffix()
{
    QV_TRY(const std::string random, crypto::random_bytes(16));
    return ".tmp-" + std::to_string(::getpid()) + "-" + crypto::to_hex(random);
}

bool process_alive(long pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but
    // belongs to another user, so it counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

/// The pid of "<base>.tmp-<pid>-<32 hex>", or 0 when `name` is no such name.
long temp_owner(std::string_view name, std::string_view base)
{
    const std::string prefix = std::string(base) + ".tmp-";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
        return 0;
    const std::string_view rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    // For "x.db.tmp-47-" plus 32 hex digits and base "x.db", the rest is 35 characters long with
    // the dash at 2, and 35 - 2 - 1 = 32 passes. The pid has one to ten digits.
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || rest.size() - dash - 1 != 32)
        return 0;
    long pid = 0;
    for (const char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    for (const char c : rest.substr(dash + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return 0;
    return pid;
}

// A copy killed midway (kill -9, a power cut) leaves its temporary file: removed once its process is gone.
void remove_stale_temporaries(const fs::path& runtime_db)
{
    const fs::path dir = runtime_db.parent_path();
    const std::string name = runtime_db.filename().string();
    // The two files that sqlite_backup_atomic writes during a migration, whose temporaries
    // therefore carry these names in front.
    const std::vector<std::string> bases{name, name + kRecoverySuffix};
    std::error_code ec;
    const std::string marker = name + kMarkerSuffix;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // Only the move writes the marker, and the caller holds the move's lock: its temporary is stale.
        if (is_atomic_write_temp_of(entry, marker)) {
            std::error_code remove_ec;
            if (fs::remove(it->path(), remove_ec))
                logger()->info("Rimosso file temporaneo orfano del bot DB: {}", it->path().string());
            continue;
        }
        for (const auto& base : bases) {
            // A companion (-journal, -wal) of the temporary database belongs with it.
            for (const std::string_view cut : {"", "-journal", "-wal", "-shm"}) {
                if (!cut.empty() && (entry.size() <= cut.size() || !entry.ends_with(cut)))
                    continue;
                // The companion's ending is cut off before parsing, so "x.db.tmp-47-...-wal" is
                // judged by pid 47 like its database. A name that does not parse gives 0 and is
                // left alone, as are the temporaries of a running process, this one included.
                const long pid =
                    temp_owner(std::string_view(entry).substr(0, entry.size() - cut.size()), base);
                if (pid == 0 || process_alive(pid))
                    continue;
                std::error_code remove_ec;
                if (fs::remove(it->path(), remove_ec))
                    logger()->info("Rimosso file temporaneo orfano del bot DB: {}", it->path().string());
            }
        }
    }
}

// Ignores errors, a missing file among them, so it may run after the file was renamed away.
void remove_quietly(const fs::path& file)
{
    std::error_code ec;
    fs::remove(file, ec);
    for (const std::string_view suffix : {"-journal", "-wal", "-shm"})
        fs::remove(with_suffix(file, suffix), ec);
}

Error db_error(const fs::path& path, const std::exception& e)
{
    if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e)) {
        // The low byte is the primary code: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11,
        // SQLITE_CORRUPT. Extended codes are thus reported as corruption too.
        const int primary = sqlite->getErrorCode() & 0xff;
        return Error(primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? ErrorCode::corrupt
                                                                           : ErrorCode::database,
                     path.string() + ": " + e.what());
    }
    return Error(ErrorCode::database, path.string() + ": " + e.what());
}

sqlite::OpenOptions bot_options(bool create)
{
    sqlite::OpenOptions options;
    options.create = create;
    // Dividing by 1000.0 keeps fractions of a second: 1500 ms would become 1.5.
    options.lock_wait_seconds = kBotDbBusyTimeoutMs / 1000.0;
    return options;
}

/// The bot database's own connections. Its commits are synced (payments, wallets, rights); a commit whose
/// loss on a power cut costs only a figure opts out alone (`sqlite::UnsyncedCommit`).
sqlite::OpenOptions bot_file_options(bool create)
{
    return bot_options(create);
}

// The marker names what was copied; with no legacy file it still records that the tree was settled, so a
// legacy file that appears later (a reinstall, a copied program folder) never replaces the live database.
Result<void> write_marker(const fs::path& marker, const fs::path& legacy, const fs::path& runtime)
{
    const fs::path recovery = with_suffix(runtime, kRecoverySuffix);
    const nlohmann::json payload{
        {"migrated_at", pyforms::iso_seconds_z(std::chrono::system_clock::now())},
        {"runtime_backup", is_regular(recovery) ? recovery.string() : std::string()},
        {"source", legacy.string()},
        {"target", runtime.string()},
        {"version", 1},
    };
    return write_private_file_atomic(marker, pyforms::indent2_sorted_raw(payload));
}

// A database about to be replaced must not keep a log SQLite would replay onto its successor: its log is
// folded in and the file leaves WAL, which SQLite allows only while no other connection has it open.
Result<void> retire_log(const fs::path& runtime)
{
    if (!is_regular(runtime))
        return {};
    try {
        auto db = sqlite::open_or_throw(runtime, bot_options(false));
        const std::string mode =
            text::to_lower_ascii(db->execAndGet("PRAGMA journal_mode=DELETE").getString());
        if (mode != "delete")
            return Error(ErrorCode::busy, runtime.string() + ": database in use by another connection");
    } catch (const std::exception& e) {
        return db_error(runtime, e);
    }
    return {};
}

// Holds an exclusive flock for the life of the object, so that one process at a time migrates a
// given runtime file. The kernel also drops the lock when the process dies, so a crash leaves no
// lock behind.
class LockFile final
{
public:
    explicit LockFile(const fs::path& path)
    {
        m_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        ::fchmod(m_fd, 0600);
        // Waits for as long as another process holds the lock, and starts again when a signal
        // interrupts the wait.
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }

    // The file must not be deleted here: a process waiting on the old file and one creating a new
    // file under the same name would each get a lock.
    ~LockFile()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock; the file stays
    }

    // A copy would close the same descriptor twice and release the lock early.
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int m_fd = -1;
};

// Runs with the lock file held. The marker is written last, so a run cut short before it is
// repeated by the next start.
Result<void> migrate_locked(const fs::path& legacy, const fs::path& runtime)
{
    const fs::path marker = with_suffix(runtime, kMarkerSuffix);
    const fs::path recovery = with_suffix(runtime, kRecoverySuffix);
    remove_stale_temporaries(runtime);
    // Both files are needed: a marker without its database does not count as settled, and the
    // steps below run again.
    if (is_regular(marker) && is_regular(runtime)) {
        chmod_private(marker, kPrivateFileMode);
        chmod_private(runtime, kPrivateFileMode);
        return {};
    }
    // With nothing to copy, a new private runtime file is made where needed, and an existing one
    // keeps its content.
    if (!present(legacy)) {
        QV_TRY_VOID(prepare_runtime_db_file(runtime));
        return write_marker(marker, legacy, runtime);
    }
    // A runtime database about to be replaced is saved first, but only once. A repeated run keeps
    // the earlier recovery copy instead of overwriting it with what a previous attempt put in
    // place.
    if (is_regular(runtime) && !present(recovery))
        QV_TRY_VOID(sqlite_backup_atomic(runtime, recovery, false));
    QV_TRY_VOID(sqlite_backup_atomic(legacy, runtime, true));
    QV_TRY_VOID(write_marker(marker, legacy, runtime));
    logger()->info(
        "Bot DB migrato nel runtime: {} (sorgente preservata: {})", runtime.string(), legacy.string());
    return {};
}

void casefold_function(sqlite3_context* context, int, sqlite3_value** values)
{
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text is fetched before its length, because sqlite3_value_text may convert the value and
    // sqlite3_value_bytes then measures the converted form.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    const auto length = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
    const std::string_view text(bytes ? bytes : "", bytes ? length : 0);
    try {
        // ASCII folds to its lower case: most names skip ICU (the user search folds every row it reads).
        std::string folded = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })
                                 ? text::to_lower_ascii(text)
                                 : text::casefold(text);
        // SQLITE_TRANSIENT makes SQLite take its own copy; the local string is gone once this
        // function returns.
        sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
    } catch (const std::exception&) {
        // No exception may cross SQLite's C frames, so a failed fold becomes an error of the
        // statement.
        sqlite3_result_error_nomem(context);
    }
}

} // namespace

// QUIVERLY_DATA_DIR wins and QUIVERLY_ROOT is read only when the first gives an empty text.
// Trimming comes after the choice, and a text that is then empty means no root, which sends
// get_db_path to the legacy path.
std::optional<fs::path> runtime_root()
{
    std::string chosen = env_text("QUIVERLY_DATA_DIR").value_or("");
    if (chosen.empty())
        chosen = env_text("QUIVERLY_ROOT").value_or("");
    const std::string trimmed(text::trim_unicode(chosen));
    if (trimmed.empty())
        return std::nullopt;
    return absolute_path(expand_user(trimmed));
}

fs::path legacy_bot_db_path()
{
    return absolute_path(settings::bot_plugin_resource_dir() / kBotDbFileName);
}

fs::path runtime_bot_db_path(const fs::path& root)
{
    return absolute_path(root / "plugin" / "bot" / kBotDbFileName);
}

// Three steps, cheapest first: the last answer while both variables are unchanged, then the path
// kept for the root, then the migration. The lock is held throughout, so other threads wait for a
// running migration instead of starting their own.
fs::path get_db_path()
{
    assert_may_block("the bot database path");
    // Every operation asks: while the environment names the same root, the answer is the one kept for it.
    const char* data_dir = std::getenv("QUIVERLY_DATA_DIR");
    const char* root_var = std::getenv("QUIVERLY_ROOT");
    const std::lock_guard lock(BOT_DB_PATH_LOCK);
    auto& last = last_choice();
    if (last.valid && last.data_dir == (data_dir ? data_dir : "") &&
        last.root == (root_var ? root_var : "") && last.had_data_dir == (data_dir != nullptr) &&
        last.had_root == (root_var != nullptr))
        return last.chosen;
    const auto root = runtime_root();
    fs::path chosen;
    if (!root) {
        chosen = legacy_bot_db_path();
    } else {
        auto& cache = path_cache();
        if (const auto it = cache.find(root->string()); it != cache.end()) {
            chosen = it->second;
        } else {
            // Whatever path comes back is kept for this root, the legacy fallback included, so the
            // process stays on one file.
            chosen = migrate_legacy_bot_db(*root);
            cache.emplace(root->string(), chosen);
        }
    }
    last = {true,
            data_dir != nullptr,
            root_var != nullptr,
            data_dir ? data_dir : "",
            root_var ? root_var : "",
            chosen};
    // The legacy path follows the resource folder, which may change: it is not kept.
    if (!root)
        last.valid = false;
    return chosen;
}

fs::path migrate_legacy_bot_db(const fs::path& root)
{
    // get_db_path already holds this lock when it calls here, as does the migration when it
    // reaches prepare_runtime_db_file, so the mutex has to stay a recursive one.
    const std::lock_guard lock(BOT_DB_PATH_LOCK);
    const fs::path legacy = legacy_bot_db_path();
    const fs::path runtime = runtime_bot_db_path(root);
    // One and the same file: there is nothing to copy, and a migration would replace the database
    // with itself.
    if (legacy == runtime)
        return runtime;
    if (auto made = make_private_dir(runtime.parent_path()); !made.ok()) {
        logger()->error("Impossibile creare la directory runtime del bot DB: {}\n{}",
                        runtime.parent_path().string(),
                        made.error().message);
        return legacy;
    }
    // The lambda bounds the life of the lock file, which is released before the outcome is looked
    // at.
    Result<void> outcome = [&]() -> Result<void> {
        const LockFile lock_file(with_suffix(runtime, kLockSuffix));
        chmod_private(with_suffix(runtime, kLockSuffix), kPrivateFileMode);
        try {
            return migrate_locked(legacy, runtime);
        } catch (const std::exception& e) {
            return Error(ErrorCode::unknown, e.what());
        }
    }();
    if (!outcome.ok()) {
        logger()->error("Migrazione bot DB verso il runtime fallita; uso sicuro del DB legacy\n{}",
                        outcome.error().message);
        return legacy;
    }
    return runtime;
}

// Copies into a temporary, checks and syncs it, then renames it over the destination, so a reader
// of that name finds either the old database or a complete new one.
Result<void>
sqlite_backup_atomic(const fs::path& source_path, const fs::path& destination_path, bool overwrite)
{
    const fs::path source = absolute_path(source_path);
    const fs::path destination = absolute_path(destination_path);
    if (!is_regular(source))
        return Error(ErrorCode::not_found, "database not found: " + source.string());
    if (!overwrite && present(destination))
        return {};
    QV_TRY_VOID(make_private_dir(destination.parent_path()));
    QV_TRY(const std::string suffix, temp_suffix());
    // The temporary lies beside the destination because a rename is atomic only within one file
    // system.
    const fs::path temp = with_suffix(destination, suffix);

    // Declared ahead of the connections, so it runs after they are closed, on each way out. It
    // refers to `temp`, which has to outlive it.
    struct Cleanup
    {
        const fs::path& file;

        ~Cleanup() { remove_quietly(file); }
    } cleanup{temp};

    try {
        sqlite::OpenOptions read = bot_options(false);
        read.read_only = true;
        auto from = sqlite::open_or_throw(source, read);
        auto copy = sqlite::open_or_throw(temp, bot_options(true));
        sqlite3_backup* backup = sqlite3_backup_init(copy->getHandle(), "main", from->getHandle(), "main");
        if (backup == nullptr)
            throw SQLite::Exception(copy->getHandle(), sqlite3_errcode(copy->getHandle()));
        // -1 copies all pages in a single step. The result is kept and judged only after
        // sqlite3_backup_finish, which must run after a failed step as well to free the backup.
        const int stepped = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE)
            throw SQLite::Exception(sqlite3_errstr(stepped), stepped);
        SQLite::Statement check(*copy, "PRAGMA integrity_check");
        const bool has_row = check.executeStep();
        const std::string first = has_row ? sqlite::column_text(check.getColumn(0)) : std::string("(no row)");
        check.reset();
        if (!has_row || text::to_lower_ascii(first) != "ok")
            return Error(ErrorCode::corrupt, "integrity_check fallito per " + source.string() + ": " + first);
    } catch (const std::exception& e) {
        return db_error(source, e);
    }
    chmod_private(temp, kPrivateFileMode);
    // The content must reach the disk before the rename makes it visible; otherwise a power cut
    // could leave the final name on an incomplete file.
    if (const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        const int synced = ::fsync(fd);
        ::close(fd);
        if (synced != 0)
            return Error(ErrorCode::io, "cannot sync " + temp.string() + ": " + std::strerror(errno));
    } else {
        return Error(ErrorCode::io, "cannot open " + temp.string() + ": " + std::strerror(errno));
    }
    // Looked at again because the copy takes time: a destination that appeared meanwhile is kept
    // and the temporary discarded.
    if (!overwrite && present(destination))
        return {};
    // The order matters: the old log is folded in while its database still has the name, and the
    // directory is synced once the new entry exists.
    const auto move_into_place = [&]() -> Result<void> {
        if (overwrite)
            QV_TRY_VOID(retire_log(destination));
        if (const auto& hook = before_runtime_rename(); hook && overwrite)
            hook();
        std::error_code ec;
        fs::rename(temp, destination, ec);
        if (ec)
            return Error(ErrorCode::io, "cannot rename " + temp.string() + ": " + ec.message());
        fsync_parent(destination);
        return {};
    };
    // The operations' kept connections to the file being replaced close first, normally: the log can then
    // leave WAL, and none of them later deletes the companions of the file that takes the name.
    if (overwrite)
        return sqlite::with_kept_connections_released(destination, move_into_place);
    return move_into_place();
}

// Creates the runtime file with private permissions before SQLite can create it with the umask's.
// Any path other than the current root's runtime database succeeds untouched.
Result<void> prepare_runtime_db_file(const fs::path& path)
{
    const auto root = runtime_root();
    const fs::path file = absolute_path(path);
    if (!root || file != runtime_bot_db_path(*root))
        return {};
    const std::lock_guard lock(BOT_DB_PATH_LOCK);
    if (permissions_ready().contains(file.string()))
        return {};
    QV_TRY_VOID(make_private_dir(file.parent_path()));
    // O_EXCL tells a new file from an existing one: EEXIST is the normal case of a database
    // already there, whose content stays. SQLite takes the empty new file for a new database.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        return Error(ErrorCode::io, "cannot create " + file.string() + ": " + std::strerror(errno));
    chmod_private(file, kPrivateFileMode);
    // Noted only after the steps above, so a failed attempt is tried again by the next call.
    permissions_ready().insert(file.string());
    return {};
}

// SQL functions belong to one connection, so each new one needs this before a statement may name
// qv_casefold.
void register_casefold(sqlite::Database& db)
{
    sqlite3_create_function_v2(db.getHandle(),
                               "qv_casefold",
                               1,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                               nullptr,
                               &casefold_function,
                               nullptr,
                               nullptr,
                               nullptr);
}

Result<std::unique_ptr<sqlite::Database>> connect_bot_db()
{
    assert_may_block("a bot database connection");
    const fs::path path = get_db_path();
    // Comes before the open, which may create the file.
    QV_TRY_VOID(prepare_runtime_db_file(path));
    QV_TRY(auto db, sqlite::open(path, bot_file_options(true)));
    register_casefold(*db);
    g_connections.fetch_add(1, std::memory_order_relaxed);
    return db;
}

Result<std::unique_ptr<sqlite::Database>> connect_main_db()
{
    QV_TRY(auto db, sqlite::open(absolute_path(index::get_db_name()), bot_options(false)));
    register_casefold(*db);
    return db;
}

Result<std::shared_ptr<sqlite::Database>> kept_main_db()
{
    QV_TRY(auto kept, sqlite::thread_reader(absolute_path(index::get_db_name()), bot_options(false)));
    // A connection the thread kept from before already has the function.
    if (kept.opened_now)
        register_casefold(*kept.db);
    return kept.db;
}

namespace detail {

namespace {

// Set while an operation of this thread uses its kept connection.
thread_local bool t_kept_in_use = false;
// Set while this thread runs in_one_commit: its operations share this connection and its transaction.
thread_local std::shared_ptr<sqlite::Database> t_one_commit;

} // namespace

// Picks one of three connections: the one shared by a running in_one_commit, a separate one when
// the thread's kept connection is busy, or else the kept one. Only the last sets m_file, and the
// destructor goes by that to tell whether it has anything to clean up.
Result<OperationDb> OperationDb::open()
{
    OperationDb use;
    if (t_one_commit) {
        use.m_db = t_one_commit; // no file: the run's own use ends it, not this one's
        return use;
    }
    if (t_kept_in_use) {
        // Called from inside another operation's body: a connection of its own, as from another thread,
        // so it never runs inside the outer one's transaction.
        QV_TRY(auto own, connect_bot_db());
        use.m_db = std::move(own);
        return use;
    }
    assert_may_block("a bot database connection");
    const fs::path path = get_db_path();
    QV_TRY_VOID(prepare_runtime_db_file(path));
    QV_TRY(auto kept, sqlite::thread_reader(path, bot_file_options(true)));
    if (kept.opened_now) {
        register_casefold(*kept.db);
        g_connections.fetch_add(1, std::memory_order_relaxed);
    }
    use.m_db = std::move(kept.db);
    use.m_file = path;
    // Set after the steps that can fail, so a failed open does not leave the thread marked as
    // busy.
    t_kept_in_use = true;
    return use;
}

OperationDb::OperationDb(OperationDb&& other) noexcept
    : m_db(std::move(other.m_db))
    , m_file(std::move(other.m_file))
    , m_failed(other.m_failed)
{
    // A moved path is not guaranteed to be empty. Cleared, it makes the destructor of the
    // moved-from object return at once, instead of freeing the flag while the new owner still uses
    // the connection.
    other.m_file.clear();
}

OperationDb::~OperationDb()
{
    if (m_file.empty())
        return; // a connection of its own closes with its last share
    t_kept_in_use = false;
    auto* handle = m_db->getHandle();
    // Autocommit is off while a transaction is open: the operation left without a commit, and the
    // next one must not inherit it.
    if (sqlite3_get_autocommit(handle) == 0) {
        try {
            m_db->exec("ROLLBACK");
        } catch (const std::exception&) {
            m_failed = true;
        }
    }
    // A statement still being stepped would keep its read snapshot into the next operation.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement != nullptr && !m_failed;
         statement = sqlite3_next_stmt(handle, statement))
        m_failed = sqlite3_stmt_busy(statement) != 0;
    m_failed = m_failed || sqlite3_get_autocommit(handle) == 0;
    // This share goes first; a connection that failed or could not be brought back to rest is then
    // dropped, so the thread's next operation opens a fresh one.
    m_db.reset();
    if (m_failed)
        sqlite::drop_thread_reader(m_file);
}

} // namespace detail

Result<void> in_one_commit(const std::function<void()>& body)
{
    // A nested run joins the outer one: its writes are committed with the outer body, and an
    // exception it lets through undoes both.
    if (detail::t_one_commit) {
        body();
        return ok_result();
    }
    assert_may_block("a bot database commit");
    try {
        // The schema first: its bootstrap takes the write lock on its own connection.
        QV_TRY_VOID(create_tables());
        const std::lock_guard guard(DB_LOCK);
        QV_TRY(auto use, detail::OperationDb::open());
        try {
            // IMMEDIATE takes the write lock at the start, so the wait for other writers comes
            // before the body and not at its first write.
            use.db().exec("BEGIN IMMEDIATE");
            detail::t_one_commit = use.shared();

            struct Leave
            {
                // Runs on success and on failure, before `use` is destroyed, so later operations
                // of this thread no longer find the shared connection.
                ~Leave() { detail::t_one_commit.reset(); }
            } leave;

            body();
            use.db().exec("COMMIT");
        } catch (...) {
            use.failed(); // the use's end rolls back what is open
            throw;
        }
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
    return ok_result();
}

namespace testing {

// Makes the next get_db_path resolve and migrate again, as in a new process. Files on disk and
// open connections are not touched.
void reset_path_state()
{
    const std::lock_guard lock(BOT_DB_PATH_LOCK);
    path_cache().clear();
    permissions_ready().clear();
    last_choice() = {};
}

std::uint64_t bot_db_connections_opened()
{
    return g_connections.load(std::memory_order_relaxed);
}

void set_before_runtime_rename(std::function<void()> hook)
{
    before_runtime_rename() = std::move(hook);
}

} // namespace testing

} // namespace qv::storage::bot
