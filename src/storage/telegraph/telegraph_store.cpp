/*
 * Keeps link tokens, generation leases, request pacing and page records in one SQLite file inside
 * a private folder beside the configuration. Functions that work on rows open a connection of
 * their own through connect(), which finds and checks the file, switches it to WAL and makes sure
 * of the schema. Sequences that read and then write run inside an Immediate transaction, so
 * processes sharing the file take turns. Failures travel as exceptions inside and leave as Result
 * errors through guarded(). What this process remembers about store files is shared by its threads
 * under schema_mutex().
 */
#include "storage/telegraph/telegraph_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/process_lock.h"
#include "base/text/unicode.h"
#include "storage/settings/settings_rules.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::telegraph {

namespace fs = std::filesystem;
using sqlite::Database;

namespace {

// Hex digits of the SHA-256 digest used as a token, tried in this order. A longer prefix is taken
// only when the shorter ones belong to other identities, and 60 of the 64 digits is the last try.
constexpr std::size_t kPrefixLengths[] = {16, 20, 24, 32, 40, 56, 60};
constexpr std::size_t kLastErrorChars = 500;
constexpr double kOpenWaitSeconds = 30;
constexpr int kWalAttempts = 20;
constexpr const char* kScope = "telegraph";

/// A refusal of the store with the text the caller shows.
class StoreFailure : public std::runtime_error
{
public:
    StoreFailure(ErrorCode code, const std::string& text)
        : std::runtime_error(text)
        , m_code(code)
    {}

    [[nodiscard]] ErrorCode code() const { return m_code; }

private:
    ErrorCode m_code;
};

// Null means the system clock. The pointer is not owned, so a clock set here must outlive its use.
std::atomic<const Clock*> g_clock{nullptr};
std::atomic<long long> g_owner_uid{-1}; // -1: the effective user

uid_t owner_uid()
{
    const long long uid = g_owner_uid.load();
    return uid < 0 ? ::geteuid() : static_cast<uid_t>(uid);
}

// Schema and legacy-import knowledge of this process, by store path.
std::recursive_mutex& schema_mutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

/// A store file as this process last saw it complete. Its birth time is part of it, since a deleted store's
/// inode is often reused at once by its replacement; where the file system keeps no birth time, the change
/// time stands in (it moves at every checkpoint, which costs a repeated schema test, nothing more).
struct StoreIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t born_ns = 0;

    // Device, inode and time must all agree before a path counts as the same file.
    bool operator==(const StoreIdentity&) const = default;
};

// These three are keyed by store path and touched only under schema_mutex(): paths whose schema
// was completed, the file each path then named, and paths whose legacy tokens are known to be
// imported.
std::set<std::string> g_ready;
std::map<std::string, StoreIdentity> g_identity;
std::set<std::string> g_legacy_done;

double uniform(double a, double b)
{
    // One engine per thread, so drawing a number needs no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(a, b)(engine);
}

std::string trimmed(std::string_view text)
{
    return text::trimmed_unicode(text);
}

std::string digest_hex(std::string_view identity)
{
    return crypto::to_hex(crypto::sha256(identity));
}

int whole_seconds_up(double seconds)
{
    // Rounds up with a tolerance of a millisecond: 2.25 gives floor(3.249) = 3, while 2.0005 gives
    // floor(2.9995) = 2. The result is at least 1, so a caller is not told to retry at once.
    return std::max(1, static_cast<int>(std::floor(seconds + 0.999)));
}

// Runs the body and turns whatever standard exception it throws into an Error; the body's return
// type T makes the result a Result<T>. The specific handlers must stay above std::exception, which
// would otherwise catch them all and lose the code.
template <class F> auto guarded(F&& body) -> Result<decltype(body())>
{
    try {
        // A void body has no value to wrap, so success is returned as an empty Result.
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (const StoreFailure& e) {
        return Error(e.code(), e.what());
    } catch (const SQLite::Exception& e) {
        // Lock contention gets its own code, so callers can tell a store that is in use from a
        // real database error.
        return Error(sqlite::is_busy_error(e) ? ErrorCode::busy : ErrorCode::database,
                     std::string("Archivio Telegraph: ") + e.what());
    } catch (const std::system_error& e) {
        return Error(ErrorCode::io, std::string("Archivio Telegraph: ") + e.what());
    } catch (const std::exception& e) {
        return Error(ErrorCode::unknown, std::string("Archivio Telegraph: ") + e.what());
    }
}

void set_private_mode(const fs::path& file)
{
    (void)::chmod(file.c_str(), 0600); // a missing or foreign file is left as it is
}

void set_store_modes(const fs::path& store)
{
    // The log and shared-memory files hold store data too, so they get the same 0600 as the main
    // file.
    set_private_mode(store);
    set_private_mode(store.string() + "-wal");
    set_private_mode(store.string() + "-shm");
}

[[noreturn]] void invalid_path(const fs::path& path)
{
    throw StoreFailure(ErrorCode::permission_denied, "Percorso stato Telegraph non valido: " + path.string());
}

fs::path bot_dir(const fs::path& config_path)
{
    std::error_code ec;
    // An empty path stands for config.json in the working directory.
    fs::path absolute = fs::absolute(config_path.empty() ? fs::path(".") / "config.json" : config_path, ec);
    if (ec)
        throw std::system_error(ec, "config path " + config_path.string());
    // Purely textual: "/srv/a/../bot/config.json" becomes "/srv/bot/config.json" and yields
    // "/srv/bot". Symbolic links are not resolved.
    absolute = absolute.lexically_normal();
    return absolute.has_parent_path() ? absolute.parent_path() : fs::path(".");
}

/// The private folder, checked and repaired; the store file, refused unless a regular file of this user.
fs::path locate(const fs::path& config_path)
{
    const fs::path dir = bot_dir(config_path) / kStateDir;
    if (const auto made = make_directories(dir, kPrivateDirMode); made)
        throw std::system_error(made, "cartella " + dir.string());

    // lstat looks at the entry itself, so a symbolic link in place of the folder fails the
    // directory test, whatever it points to.
    struct stat st = {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner_uid())
        invalid_path(dir);
    // The mask covers the setuid, setgid and sticky bits too, so 01700 is also brought back to
    // 0700. A folder whose mode cannot be repaired is refused.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        invalid_path(dir);
    const fs::path store = dir / kStateFile;
    // An existing store ends the search here, so the older file beside the configuration matters
    // only while there is no store in the private folder.
    if (::lstat(store.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != owner_uid())
            invalid_path(store);
        return store;
    }

    const fs::path legacy = bot_dir(config_path) / kStateFile;
    if (legacy == store)
        return store;
    // Processes starting together would otherwise copy the legacy file over each other.
    const auto lock = process_lock(store.string() + ".migration.lock");
    // Tested again under the lock: another process may have finished the copy while this one
    // waited, and a second copy would overwrite tokens written since. Without a regular legacy
    // file the path is returned although nothing exists there yet.
    if (::lstat(store.c_str(), &st) == 0 || ::lstat(legacy.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return store;
    set_store_modes(legacy);
    const auto copied = sqlite::backup_file(legacy, store);
    if (!copied.ok())
        throw StoreFailure(copied.error().code, "Copia archivio Telegraph legacy: " + copied.error().message);
    set_private_mode(store);
    return store;
}

std::optional<StoreIdentity> identity_no_follow(const fs::path& file)
{
    struct statx st = {};
    // A link is described by its own inode, not by its target's. Any failure, such as a missing
    // file, gives nullopt, which schema_known() treats as an unknown file.
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_CTIME, &st) != 0)
        return std::nullopt;
    // The returned mask says whether the file system really supplied a birth time; asking for it
    // does not guarantee one.
    const auto& time = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
    // Seconds and nanoseconds become one integer: 2 s and 5 ns give 2000000005.
    return StoreIdentity{::makedev(st.stx_dev_major, st.stx_dev_minor),
                         st.stx_ino,
                         static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec};
}

// Tells whether the file carries the store's application id and at least this schema version; a
// newer version passes. A failed read counts as unmarked, which only leads to create_schema(),
// whose steps may be repeated.
bool marked(Database& db)
{
    try {
        const auto application_id = db.execAndGet("PRAGMA application_id").getInt64();
        const auto version = db.execAndGet("PRAGMA user_version").getInt();
        return application_id == kSchemaApplicationId && version >= kSchemaVersion;
    } catch (const std::exception&) {
        return false;
    }
}

bool schema_known(Database& db, const std::string& key, const std::optional<StoreIdentity>& identity)
{
    // The memory of this process is asked first, then the file's identity, and last the marks in
    // the file itself. All must agree, so a store deleted and recreated under the same path gets
    // its tables again.
    if (!g_ready.count(key))
        return false;
    const auto it = g_identity.find(key);
    if (!identity || it == g_identity.end() || !(it->second == *identity))
        return false;
    return marked(db);
}

void create_schema(Database& db)
{
    // Taking the write lock at the start lets one connection build everything while others wait.
    // Tables and indexes use IF NOT EXISTS, so running this on a complete store keeps its rows.
    db.exec("BEGIN IMMEDIATE");
    try {
        db.exec("CREATE TABLE IF NOT EXISTS catalog_tokens (token TEXT PRIMARY KEY, folder_id TEXT NOT NULL "
                "UNIQUE, "
                "created_at REAL NOT NULL)");
        db.exec("CREATE TABLE IF NOT EXISTS catalog_file_tokens (token TEXT PRIMARY KEY, target_key TEXT NOT "
                "NULL "
                "UNIQUE, message_id TEXT NOT NULL, channel_id TEXT NOT NULL, created_at REAL NOT NULL)");
        db.exec("CREATE TABLE IF NOT EXISTS store_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                "updated_at REAL "
                "NOT NULL)");
        db.exec(
            "CREATE TABLE IF NOT EXISTS generation_leases (root_folder_id TEXT PRIMARY KEY, owner TEXT NOT "
            "NULL, signature TEXT NOT NULL DEFAULT '', lease_until REAL NOT NULL, updated_at REAL NOT NULL)");
        db.exec("CREATE INDEX IF NOT EXISTS idx_generation_leases_until ON generation_leases(lease_until)");
        db.exec(
            "CREATE TABLE IF NOT EXISTS publisher_state (scope TEXT PRIMARY KEY, blocked_until REAL NOT NULL "
            "DEFAULT 0, next_request_at REAL NOT NULL DEFAULT 0, api_interval REAL NOT NULL DEFAULT 2.0, "
            "success_streak INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', updated_at REAL "
            "NOT NULL)");
        // The CREATE above does not list these two columns, so a table made just now receives them
        // here, as does one that existed without them.
        sqlite::add_column_if_missing(db, "publisher_state", "transient_until", "REAL NOT NULL DEFAULT 0");
        sqlite::add_column_if_missing(
            db, "publisher_state", "transient_failures", "INTEGER NOT NULL DEFAULT 0");
        db.exec(
            "CREATE TABLE IF NOT EXISTS catalog_pages (root_folder_id TEXT NOT NULL, logical_key TEXT NOT "
            "NULL, content_hash TEXT NOT NULL, path TEXT NOT NULL, url TEXT NOT NULL, title TEXT NOT NULL, "
            "updated_at REAL NOT NULL, PRIMARY KEY (root_folder_id, logical_key))");
        db.exec("CREATE INDEX IF NOT EXISTS idx_catalog_pages_hash ON catalog_pages(root_folder_id, "
                "content_hash)");
        // The marks last: a file is marked only once every table and column exists.
        db.exec("PRAGMA application_id=" + std::to_string(kSchemaApplicationId));
        db.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
        db.exec("COMMIT");
    } catch (...) {
        // A failing ROLLBACK is swallowed so that the error which caused it is the one rethrown.
        try {
            db.exec("ROLLBACK");
        } catch (const std::exception&) {
        }
        throw;
    }
}

// Runs under the schema mutex.
void ensure_schema(Database& db, const fs::path& store)
{
    const std::string key = store.string();
    if (schema_known(db, key, identity_no_follow(store)))
        return;
    // Only a file not yet known gets this far, so the usual connection skips the lock between
    // processes.
    const auto lock = process_lock(key + ".schema.lock");
    // Identity is read again because the file may have been replaced during the wait; the value
    // from before the lock could describe the old one.
    const auto identity = identity_no_follow(store);
    if (schema_known(db, key, identity))
        return;
    // Forgotten before the work starts: if create_schema() throws, the path stays unknown and the
    // next connection tries again. The legacy mark goes too, since it was learned from the earlier
    // file.
    g_ready.erase(key);
    g_identity.erase(key);
    g_legacy_done.erase(key);
    create_schema(db);
    g_ready.insert(key);
    // Without an identity the path stays in g_ready alone, which schema_known() does not accept,
    // so the schema is gone through again next time.
    if (identity)
        g_identity[key] = *identity;
}

bool mentions_locked(const std::string& text)
{
    // Compares in lower case, so "database is locked" and "database table is locked" both match.
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    std::string lower = text;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("locked") != std::string::npos;
}

// Retries only errors that speak of a lock; others are thrown at once, and so is the lock error of
// attempt kWalAttempts. With 20 attempts there are at most 19 pauses.
void switch_to_wal(Database& db)
{
    for (int attempt = 1;; ++attempt) {
        try {
            db.exec("PRAGMA journal_mode=WAL");
            return;
        } catch (const SQLite::Exception& e) {
            if (!mentions_locked(e.what()) || attempt >= kWalAttempts)
                throw;
            // The pause grows by 10 ms per attempt, from 10 ms after the first to 190 ms after the
            // nineteenth. The random part of up to 10 ms keeps competing processes from retrying
            // in step.
            const double pause = std::min(0.25, 0.01 * attempt) + uniform(0.0, 0.01);
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        }
    }
}

// An open store together with its path, which callers need as the key into the process-wide sets
// and for reporting.
struct Connection
{
    fs::path store;
    std::unique_ptr<Database> db;
};

// Opens a store ready for use, and throws on failure, so it must be called inside guarded(). The
// order matters: the path is checked before opening, and WAL is set before the schema is looked
// at.
Connection connect(const fs::path& config_path)
{
    Connection c;
    c.store = locate(config_path);
    sqlite::OpenOptions options;
    options.lock_wait_seconds = kOpenWaitSeconds;
    // The path was just tested with lstat; refusing links on opening as well covers a swap between
    // the two steps.
    options.no_follow = true;
    c.db = sqlite::open_or_throw(c.store, options);
    // Narrowed before anything is written through this connection; the side files follow at the
    // end, once WAL mode may have created them.
    set_private_mode(c.store);
    c.db->exec("PRAGMA busy_timeout=30000");
    {
        // Threads of this process go through the mode switch and the schema test one at a time,
        // which also guards the sets that ensure_schema() changes.
        const std::lock_guard lock(schema_mutex());
        switch_to_wal(*c.db);
        c.db->exec("PRAGMA synchronous=NORMAL");
        ensure_schema(*c.db, c.store);
    }
    set_store_modes(c.store);
    return c;
}

/// BEGIN IMMEDIATE ... COMMIT; rolled back when left without commit().
class Immediate
{
public:
    explicit Immediate(Database& db)
        : m_db(db)
    {
        // The write lock is taken before the first read, so what the transaction reads cannot be
        // changed by another connection before it commits. A plain BEGIN would let two writers
        // decide on the same old state.
        m_db.exec("BEGIN IMMEDIATE");
    }

    ~Immediate()
    {
        if (!m_done) {
            try {
                // Swallowed because a destructor that throws while another exception is on its way
                // would end the process.
                m_db.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
    }

    Immediate(const Immediate&) = delete;
    Immediate& operator=(const Immediate&) = delete;

    void commit()
    {
        m_db.exec("COMMIT");
        // Set only after COMMIT has succeeded; if it throws, the destructor still rolls back.
        m_done = true;
    }

private:
    Database& m_db;
    bool m_done = false;
};

std::string text_of(SQLite::Statement& st, int column)
{
    return sqlite::column_text(st.getColumn(column));
}

// ---- tokens ----

struct Identity
{
    std::string key; // folder id or target key
    FileRef ref;     // for file tokens
};

// Lets one allocation routine serve folders and files. Table and column names cannot be bound as
// parameters and are pasted into the SQL, so they must stay constants such as the two below.
struct TokenTable
{
    const char* table;
    const char* column;
    // Picks the INSERT with the two extra id columns.
    bool files;
};

constexpr TokenTable kFolderTable{"catalog_tokens", "folder_id", false};
constexpr TokenTable kFileTable{"catalog_file_tokens", "target_key", true};

/// value -> other column, for values looked up in lists of at most kSqliteBatchSize.
std::unordered_map<std::string, std::string> lookup(Database& db,
                                                    const std::string& table,
                                                    const std::string& by,
                                                    const std::string& get,
                                                    const std::vector<std::string>& values)
{
    // A value without a row has no entry in the result, and that is how callers recognise missing
    // ones. Table and column names come from constants; the values are bound.
    std::unordered_map<std::string, std::string> found;
    for (std::size_t from = 0; from < values.size(); from += kSqliteBatchSize) {
        // The last batch takes the remainder: if the limit were 500, 1200 values would run as 500,
        // 500 and 200. Each statement has exactly as many placeholders as it binds.
        const std::size_t count = std::min(kSqliteBatchSize, values.size() - from);
        SQLite::Statement st(db,
                             "SELECT " + by + ", " + get + " FROM " + table + " WHERE " + by + " IN (" +
                                 sqlite::placeholders(count) + ")");
        // SQLite numbers parameters from 1, hence the shift.
        for (std::size_t i = 0; i < count; ++i)
            st.bind(static_cast<int>(i + 1), values[from + i]);
        while (st.executeStep())
            found[text_of(st, 0)] = text_of(st, 1);
    }
    return found;
}

/// Identity key -> token for every identity, allocating the missing ones in one transaction.
std::unordered_map<std::string, std::string>
allocate_tokens(const fs::path& config_path, const TokenTable& t, const std::vector<Identity>& identities)
{
    auto c = connect(config_path);
    Database& db = *c.db;
    // Held from the first lookup to the last insert. Otherwise two processes could both find an
    // identity missing and give it tokens separately, or give one token to two identities.
    Immediate tx(db);
    std::vector<std::string> keys;
    keys.reserve(identities.size());
    for (const auto& identity : identities)
        keys.push_back(identity.key);
    auto tokens = lookup(db, t.table, t.column, "token", keys);

    // Points into the caller's vector, which must stay unchanged during the call. Keys must be
    // distinct, as both callers ensure, because the identity column is UNIQUE.
    std::vector<const Identity*> left;
    for (const auto& identity : identities)
        if (!tokens.count(identity.key))
            left.push_back(&identity);
    // When two new identities share a prefix, the smaller key gets it, so the outcome does not
    // depend on the order in which the caller listed them.
    std::sort(left.begin(), left.end(), [](const Identity* a, const Identity* b) { return a->key < b->key; });
    std::vector<std::pair<const Identity*, std::string>> fresh;
    std::unordered_map<std::string, std::string> assigned; // token -> identity, in this call
    // Each round tries one length for those still without a token. If two keys agree in their
    // first 16 digits, the first takes those 16 and the second comes back in the next round with
    // 20.
    for (const std::size_t length : kPrefixLengths) {
        if (left.empty())
            break;
        std::vector<std::string> candidates;
        for (const auto* identity : left)
            candidates.push_back(digest_hex(identity->key).substr(0, length));
        // Identities that collide with each other produce equal candidates; each needs looking up
        // only once. The candidates vector keeps its order, since its index pairs it with left.
        std::vector<std::string> distinct = candidates;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        const auto stored = lookup(db, t.table, "token", t.column, distinct);
        std::vector<const Identity*> refused;
        for (std::size_t i = 0; i < left.size(); ++i) {
            const auto& candidate = candidates[i];
            const auto held = stored.find(candidate);
            const auto taken = assigned.find(candidate);
            // A prefix may be held by a stored row or by an identity served earlier in this call,
            // whose row is not inserted yet; both must be asked.
            if ((held != stored.end() && held->second != left[i]->key) ||
                (taken != assigned.end() && taken->second != left[i]->key)) {
                refused.push_back(left[i]);
                continue;
            }
            assigned[candidate] = left[i]->key;
            tokens[left[i]->key] = candidate;
            fresh.emplace_back(left[i], candidate);
        }
        left = std::move(refused);
    }
    // Reached only by an identity refused at every length. Throwing leaves the transaction
    // uncommitted, so none of the batch is stored.
    if (!left.empty())
        throw StoreFailure(ErrorCode::already_exists, "Impossibile creare token Telegraph univoci");

    // Read once, so the whole batch carries the same creation time.
    const double now = now_seconds();
    SQLite::Statement insert(
        db,
        t.files ? "INSERT INTO catalog_file_tokens (token, target_key, message_id, channel_id, "
                  "created_at) VALUES (?, ?, ?, ?, ?)"
                : "INSERT INTO catalog_tokens (token, folder_id, created_at) VALUES (?, ?, ?)");
    for (const auto& [identity, token] : fresh) {
        // A statement that has run must be reset before new values can be bound to it.
        insert.reset();
        insert.clearBindings();
        insert.bind(1, token);
        insert.bind(2, identity->key);
        if (t.files) {
            insert.bind(3, identity->ref.message_id);
            insert.bind(4, identity->ref.channel_id);
            insert.bind(5, now);
        } else {
            insert.bind(3, now);
        }
        insert.exec();
    }
    tx.commit();
    // Holds the stored tokens and the new ones, so a lookup with at() for each requested identity
    // succeeds.
    return tokens;
}

// Creates the single pacing row with the table's defaults and leaves an existing one untouched.
// Called first in a transaction, it guarantees that select_publisher_row() finds a row, which is
// why the writers below dereference its result unchecked.
void ensure_publisher_row(Database& db, double now)
{
    SQLite::Statement st(db, "INSERT OR IGNORE INTO publisher_state (scope, updated_at) VALUES (?, ?)");
    st.bind(1, kScope);
    st.bind(2, now);
    st.exec();
}

// Column numbers follow the SELECT list in select_publisher_row(); the two must change together.
PublisherRow read_publisher_row(SQLite::Statement& st)
{
    PublisherRow row;
    row.blocked_until = st.getColumn(0).getDouble();
    row.transient_until = st.getColumn(1).getDouble();
    row.next_request_at = st.getColumn(2).getDouble();
    row.api_interval = st.getColumn(3).getDouble();
    row.success_streak = st.getColumn(4).getInt();
    row.transient_failures = st.getColumn(5).getInt();
    row.last_error = text_of(st, 6);
    row.updated_at = st.getColumn(7).getDouble();
    return row;
}

std::optional<PublisherRow> select_publisher_row(Database& db)
{
    SQLite::Statement st(
        db,
        "SELECT blocked_until, transient_until, next_request_at, api_interval, success_streak, "
        "transient_failures, last_error, updated_at FROM publisher_state WHERE scope = ?");
    st.bind(1, kScope);
    if (!st.executeStep())
        return std::nullopt;
    return read_publisher_row(st);
}

std::string error_prefix(std::string_view error)
{
    return settings::utf8_prefix(error, kLastErrorChars);
}

PublisherStatus status_of(const std::optional<PublisherRow>& row, double now)
{
    // Without a row nothing has been recorded yet, and the default status is returned.
    PublisherStatus status;
    if (!row)
        return status;
    // Deadlines become waits from now, and past ones become 0. With now 100, blocked_until 103,
    // next_request_at 101 and transient_until 0, the waits are 3, 1 and 0.
    status.server_wait = std::max(0.0, row->blocked_until - now);
    status.paced_wait = std::max(0.0, row->next_request_at - now);
    status.transient_wait = std::max(0.0, row->transient_until - now);
    // All three deadlines must have passed before a request, so the longest wait counts: 3 in that
    // case.
    status.wait = std::max({status.server_wait, status.paced_wait, status.transient_wait});
    status.last_error = row->last_error;
    status.transient_failures = row->transient_failures;
    return status;
}

double lease_end(double now, double ttl_seconds)
{
    // Zero and NaN stand for the default length. Anything under 30 seconds, negative values
    // included, is raised to 30, so at time 1000 a ttl of 10 ends the lease at 1030.
    const double ttl = ttl_seconds == 0 || std::isnan(ttl_seconds) ? kLeaseSeconds : ttl_seconds;
    return now + std::max(30.0, ttl);
}

} // namespace

double now_seconds()
{
    // Wall-clock seconds since the Unix epoch, because the stored deadlines are compared by other
    // processes and after restarts, where a process's own time base would mean nothing.
    const Clock* clock = g_clock.load();
    const auto now = clock != nullptr ? clock->system_now() : std::chrono::system_clock::now();
    return std::chrono::duration<double>(now.time_since_epoch()).count();
}

Result<fs::path> state_path(const fs::path& config_path)
{
    return guarded([&] { return locate(config_path); });
}

Result<fs::path> api_process_lock_path(const fs::path& config_path)
{
    // Only names the lock file, beside the store; taking the lock is left to the caller. locate()
    // still creates and checks the folder, so the lock can be made there.
    return guarded([&] { return fs::path(locate(config_path).string() + ".api.lock"); });
}

std::string file_target_key(const FileRef& ref)
{
    // The JSON array keeps the two ids apart: "1" with "23" and "12" with "3" would be equal if
    // simply joined. This text is both the stored key and the input of the token digest, so
    // another style would give files new tokens.
    json::Style style = json::compact();
    style.ensure_ascii = false;
    return json::write(nlohmann::json::array({ref.message_id, ref.channel_id}), style);
}

Result<std::string> token_for_folder(const fs::path& config_path, std::string_view folder_id)
{
    const std::string folder = trimmed(folder_id);
    // A blank id is answered with an empty token before any store is opened or created.
    if (folder.empty())
        return std::string();
    return guarded([&] {
        auto c = connect(config_path);
        Database& db = *c.db;
        // Search and insert share one write transaction, so two callers asking for the same new
        // folder end up with the same token.
        Immediate tx(db);
        {
            SQLite::Statement st(db, "SELECT token FROM catalog_tokens WHERE folder_id = ?");
            st.bind(1, folder);
            if (st.executeStep()) {
                std::string token = text_of(st, 0);
                tx.commit();
                return token;
            }
        }
        const std::string digest = digest_hex(folder);
        // The same lengths and digest as in allocate_tokens(), so a folder normally gets the same
        // token whether it is asked for alone or in a list.
        for (const std::size_t length : kPrefixLengths) {
            const std::string token = digest.substr(0, length);
            SQLite::Statement taken(db, "SELECT 1 FROM catalog_tokens WHERE token = ?");
            taken.bind(1, token);
            // The folder was just found to have no token, so a row with this prefix belongs to
            // another folder, and the next longer prefix is tried.
            if (taken.executeStep())
                continue;
            SQLite::Statement insert(
                db, "INSERT INTO catalog_tokens (token, folder_id, created_at) VALUES (?, ?, ?)");
            insert.bind(1, token);
            insert.bind(2, folder);
            insert.bind(3, now_seconds());
            insert.exec();
            tx.commit();
            return token;
        }
        throw StoreFailure(ErrorCode::already_exists, "Impossibile creare un token Telegraph univoco");
    });
}

Result<std::vector<std::pair<std::string, std::string>>>
tokens_for_folders(const fs::path& config_path, const std::vector<std::string>& folder_ids)
{
    std::vector<Identity> identities;
    std::set<std::string> seen;
    for (const auto& raw : folder_ids) {
        // Blank ids are dropped and repeats are kept once, in the order first seen: " a", "b", "a"
        // gives a and b. The result can thus be shorter than the input and names the trimmed ids.
        std::string folder = trimmed(raw);
        if (!folder.empty() && seen.insert(folder).second)
            identities.push_back(Identity{folder, {}});
    }
    using Out = std::vector<std::pair<std::string, std::string>>;
    // Nothing to look up, so the store is not even opened.
    if (identities.empty())
        return Out{};
    return guarded([&] {
        const auto tokens = allocate_tokens(config_path, kFolderTable, identities);
        Out out;
        for (const auto& identity : identities)
            out.emplace_back(identity.key, tokens.at(identity.key));
        return out;
    });
}

Result<std::vector<std::pair<FileRef, std::string>>> tokens_for_files(const fs::path& config_path,
                                                                      const std::vector<FileRef>& refs)
{
    std::vector<Identity> identities;
    std::set<std::string> seen;
    for (const auto& raw : refs) {
        FileRef ref{trimmed(raw.message_id), trimmed(raw.channel_id)};
        // A file is identified by both ids together; with either one blank the reference is
        // skipped without an error.
        if (ref.message_id.empty() || ref.channel_id.empty())
            continue;
        std::string key = file_target_key(ref);
        // Two references count as the same file when their trimmed ids give the same target key.
        // insert() copies the key, so it can still be moved on the next line.
        if (seen.insert(key).second)
            identities.push_back(Identity{std::move(key), std::move(ref)});
    }
    using Out = std::vector<std::pair<FileRef, std::string>>;
    if (identities.empty())
        return Out{};
    return guarded([&] {
        const auto tokens = allocate_tokens(config_path, kFileTable, identities);
        Out out;
        // Reports the trimmed reference kept in the identity, not the caller's spelling.
        for (const auto& identity : identities)
            out.emplace_back(identity.ref, tokens.at(identity.key));
        return out;
    });
}

Result<std::string> folder_for_token(const fs::path& config_path, std::string_view token)
{
    // Trimmed the way folder ids are before they get a token. An unknown token gives an empty
    // string rather than an error, the same answer as for a blank one.
    const std::string key = trimmed(token);
    if (key.empty())
        return std::string();
    return guarded([&] {
        auto c = connect(config_path);
        SQLite::Statement st(*c.db, "SELECT folder_id FROM catalog_tokens WHERE token = ?");
        st.bind(1, key);
        return st.executeStep() ? text_of(st, 0) : std::string();
    });
}

Result<FileRef> file_for_token(const fs::path& config_path, std::string_view token)
{
    const std::string key = trimmed(token);
    if (key.empty())
        return FileRef{};
    return guarded([&] {
        auto c = connect(config_path);
        SQLite::Statement st(*c.db, "SELECT message_id, channel_id FROM catalog_file_tokens WHERE token = ?");
        st.bind(1, key);
        // An unknown token gives a reference with default fields, so callers tell it by the empty
        // ids.
        return st.executeStep() ? FileRef{text_of(st, 0), text_of(st, 1)} : FileRef{};
    });
}

Result<int> import_legacy_tokens(const fs::path& config_path,
                                 const std::vector<std::pair<std::string, std::string>>& manifest)
{
    std::vector<std::pair<std::string, std::string>> pairs; // token, folder
    // Remembers the token first seen for each folder, to find contradictions inside the manifest
    // before the store is opened.
    std::map<std::string, std::string> token_of_folder;
    for (const auto& [raw_token, raw_folder] : manifest) {
        std::string token = trimmed(raw_token);
        std::string folder = trimmed(raw_folder);
        if (token.empty() || folder.empty())
            continue;
        const auto [it, inserted] = token_of_folder.emplace(folder, token);
        // The same pair listed twice is accepted; one folder with tokens "a" and "b" is refused,
        // and nothing of the manifest is imported.
        if (!inserted && it->second != token)
            return Error(ErrorCode::invalid_argument,
                         "Manifest token legacy ambiguo per cartella '" + folder + "'");
        pairs.emplace_back(std::move(token), std::move(folder));
    }
    if (pairs.empty())
        return 0;
    return guarded([&] {
        auto c = connect(config_path);
        Database& db = *c.db;
        // Both conflict checks and the inserts run under one write lock, so no other process can
        // add a conflicting row between them.
        Immediate tx(db);
        std::vector<std::string> tokens;
        std::vector<std::string> folders;
        for (const auto& [token, folder] : pairs) {
            tokens.push_back(token);
            folders.push_back(folder);
        }
        // Conflicts are looked for in both directions: a token already given to another folder,
        // then a folder already holding another token. Either one throws before the first insert.
        const auto stored_tokens = lookup(db, "catalog_tokens", "token", "folder_id", tokens);
        for (const auto& [token, folder] : pairs) {
            const auto it = stored_tokens.find(token);
            if (it != stored_tokens.end() && it->second != folder)
                throw StoreFailure(ErrorCode::already_exists, "Conflitto token legacy '" + token + "'");
        }
        const auto stored_folders = lookup(db, "catalog_tokens", "folder_id", "token", folders);
        for (const auto& [token, folder] : pairs) {
            const auto it = stored_folders.find(folder);
            if (it != stored_folders.end() && it->second != token)
                throw StoreFailure(ErrorCode::already_exists, "Conflitto cartella legacy '" + folder + "'");
        }
        const double now = now_seconds();
        int inserted = 0;
        SQLite::Statement insert(
            db, "INSERT OR IGNORE INTO catalog_tokens (token, folder_id, created_at) VALUES (?, ?, ?)");
        for (const auto& [token, folder] : pairs) {
            insert.reset();
            insert.bind(1, token);
            insert.bind(2, folder);
            insert.bind(3, now);
            // exec() returns the number of changed rows, which is 0 for an ignored one. The sum
            // therefore counts only rows really added, and a repeated import of the same manifest
            // returns 0.
            inserted += insert.exec();
        }
        tx.commit();
        return inserted;
    });
}

Result<bool> legacy_tokens_migrated(const fs::path& config_path)
{
    return guarded([&] {
        auto c = connect(config_path);
        // Taken after connect(), which may itself have dropped the remembered answer because the
        // file at this path was replaced.
        const std::lock_guard lock(schema_mutex());
        if (g_legacy_done.count(c.store.string()))
            return true;
        SQLite::Statement st(*c.db, "SELECT value FROM store_meta WHERE key = ?");
        st.bind(1, std::string(kLegacyTokensMetaKey));
        const bool done = st.executeStep() && text_of(st, 0) == "done";
        // Only a positive answer is remembered. A negative one can change whenever another process
        // finishes the import, so it is read from the table each time.
        if (done)
            g_legacy_done.insert(c.store.string());
        return done;
    });
}

Result<void> mark_legacy_tokens_migrated(const fs::path& config_path)
{
    return guarded([&] {
        auto c = connect(config_path);
        SQLite::Statement st(*c.db,
                             "INSERT OR REPLACE INTO store_meta (key, value, updated_at) VALUES (?, ?, ?)");
        st.bind(1, std::string(kLegacyTokensMetaKey));
        st.bind(2, "done");
        st.bind(3, now_seconds());
        st.exec();
        // Memory follows the table: if the insert throws, the flag stays unset and the import is
        // not taken for done.
        const std::lock_guard lock(schema_mutex());
        g_legacy_done.insert(c.store.string());
    });
}

Result<std::string> meta_value(const fs::path& config_path, std::string_view key)
{
    // Trimmed as in set_meta_value(), so both reach the same row. A missing key and a stored empty
    // value both come back as an empty string.
    const std::string name = trimmed(key);
    if (name.empty())
        return std::string();
    return guarded([&] {
        auto c = connect(config_path);
        SQLite::Statement st(*c.db, "SELECT value FROM store_meta WHERE key = ?");
        st.bind(1, name);
        return st.executeStep() ? text_of(st, 0) : std::string();
    });
}

Result<void> set_meta_value(const fs::path& config_path, std::string_view key, std::string_view value)
{
    const std::string name = trimmed(key);
    // A blank key stores nothing and still counts as success.
    if (name.empty())
        return {};
    return guarded([&] {
        auto c = connect(config_path);
        SQLite::Statement st(*c.db,
                             "INSERT OR REPLACE INTO store_meta (key, value, updated_at) VALUES (?, ?, ?)");
        st.bind(1, name);
        // The key is trimmed but the value is stored exactly as given.
        st.bind(2, std::string(value));
        st.bind(3, now_seconds());
        st.exec();
    });
}

// Joins process id, thread id and 12 random hex digits, as in "4711-1402-a1b2c3d4e5f6". The first
// two tell running threads apart on one machine, the last part a later process that was given the
// same id.
std::string new_owner()
{
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    std::string uuid;
    // Six bytes make the 12 digits. If they cannot be had, uniform() draws the digits one by one,
    // so an owner name always comes out.
    const auto bytes = crypto::random_bytes(6);
    if (bytes.ok())
        uuid = crypto::to_hex(bytes.value());
    else
        for (int i = 0; i < 12; ++i)
            uuid += "0123456789abcdef"[static_cast<int>(uniform(0, 16)) & 15];
    return std::to_string(::getpid()) + "-" + thread.str() + "-" + uuid;
}

Result<bool> acquire_generation_lease(const fs::path& config_path,
                                      std::string_view root_folder_id,
                                      std::string_view owner,
                                      std::string_view signature,
                                      double ttl_seconds)
{
    const std::string root = trimmed(root_folder_id);
    if (root.empty())
        return false;
    return guarded([&] {
        const double now = now_seconds();
        auto c = connect(config_path);
        Database& db = *c.db;
        // Reading the present lease and replacing it must be one step, or two contenders could
        // both find it free and both believe they hold it.
        Immediate tx(db);
        {
            SQLite::Statement st(db,
                                 "SELECT owner, lease_until FROM generation_leases WHERE root_folder_id = ?");
            st.bind(1, root);
            // Refused only while another owner's lease still runs. At time 1000 a lease until 1030
            // blocks, one until 1000 does not, and an owner's own lease is replaced, so acquiring
            // again extends it.
            if (st.executeStep() && text_of(st, 0) != owner && st.getColumn(1).getDouble() > now) {
                // Nothing was written; the commit merely ends the transaction and frees the write
                // lock.
                tx.commit();
                return false;
            }
        }
        SQLite::Statement put(
            db,
            "INSERT OR REPLACE INTO generation_leases (root_folder_id, owner, signature, lease_until, "
            "updated_at) VALUES (?, ?, ?, ?, ?)");
        put.bind(1, root);
        put.bind(2, std::string(owner));
        put.bind(3, std::string(signature));
        put.bind(4, lease_end(now, ttl_seconds));
        put.bind(5, now);
        put.exec();
        tx.commit();
        return true;
    });
}

Result<void> take_over_generation_lease(const fs::path& config_path,
                                        std::string_view root_folder_id,
                                        std::string_view owner,
                                        double ttl_seconds)
{
    const std::string root = trimmed(root_folder_id);
    if (root.empty())
        return {};
    return guarded([&] {
        const double now = now_seconds();
        auto c = connect(config_path);
        Database& db = *c.db;
        Immediate tx(db);
        // No look at the present owner: the row is replaced even while its lease runs, with an
        // empty signature. The former holder finds out when renew_generation_lease() returns
        // false.
        SQLite::Statement put(
            db,
            "INSERT OR REPLACE INTO generation_leases (root_folder_id, owner, signature, lease_until, "
            "updated_at) VALUES (?, ?, '', ?, ?)");
        put.bind(1, root);
        put.bind(2, std::string(owner));
        put.bind(3, lease_end(now, ttl_seconds));
        put.bind(4, now);
        put.exec();
        tx.commit();
    });
}

Result<bool> renew_generation_lease(const fs::path& config_path,
                                    std::string_view root_folder_id,
                                    std::string_view owner,
                                    double ttl_seconds)
{
    return guarded([&] {
        const double now = now_seconds();
        auto c = connect(config_path);
        // The owner test sits inside the UPDATE, so check and change are one atomic statement and
        // need no transaction around them. The signature is left as it was.
        SQLite::Statement st(
            *c.db,
            "UPDATE generation_leases SET lease_until = ?, updated_at = ? WHERE root_folder_id = ? "
            "AND owner = ?");
        st.bind(1, lease_end(now, ttl_seconds));
        st.bind(2, now);
        st.bind(3, std::string(root_folder_id));
        st.bind(4, std::string(owner));
        // False means the row is gone or names another owner, and the caller no longer holds the
        // lease. An expired lease that nobody replaced can still be renewed.
        return st.exec() == 1;
    });
}

Result<void>
release_generation_lease(const fs::path& config_path, std::string_view root_folder_id, std::string_view owner)
{
    return guarded([&] {
        auto c = connect(config_path);
        // The owner condition keeps a late release by a former holder from deleting the lease of
        // whoever took over. Finding no such row is not an error.
        SQLite::Statement st(*c.db, "DELETE FROM generation_leases WHERE root_folder_id = ? AND owner = ?");
        st.bind(1, std::string(root_folder_id));
        st.bind(2, std::string(owner));
        st.exec();
    });
}

Result<PublisherStatus> publisher_status(const fs::path& config_path)
{
    return guarded([&] {
        auto c = connect(config_path);
        // Only reads, so no row is created; before the first recorded request the status is the
        // default one.
        return status_of(select_publisher_row(*c.db), now_seconds());
    });
}

Result<std::pair<double, bool>> publisher_wait(const fs::path& config_path)
{
    QV_TRY(const auto status, publisher_status(config_path));
    // The flag tells whether a server block is still running, even when another of the waits is
    // the longer one.
    return std::pair<double, bool>{status.wait, status.server_wait > 0};
}

Result<std::optional<PublisherRow>> publisher_row(const fs::path& config_path)
{
    return guarded([&] {
        auto c = connect(config_path);
        return select_publisher_row(*c.db);
    });
}

// Books the next free moment for a request and returns the seconds until then. Nothing sleeps
// here; the caller must wait that long before sending.
Result<double> reserve_publisher_slot(const fs::path& config_path)
{
    return guarded([&] {
        auto c = connect(config_path);
        Database& db = *c.db;
        Immediate tx(db);
        // Read once the write lock is held, so time spent waiting for it does not make the slot
        // start in the past.
        const double now = now_seconds();
        ensure_publisher_row(db, now);
        const PublisherRow row = *select_publisher_row(db);
        // A stored 0 means the default; anything else is brought into the allowed range, and the
        // corrected value is written back below.
        const double interval = std::clamp(row.api_interval == 0 ? kDefaultApiIntervalSec : row.api_interval,
                                           kMinApiIntervalSec,
                                           kMaxApiIntervalSec);
        // The slot starts when the last of the deadlines has passed, or at once if all lie behind.
        const double start = std::max({now, row.blocked_until, row.transient_until, row.next_request_at});
        SQLite::Statement st(
            db,
            "UPDATE publisher_state SET next_request_at = ?, api_interval = ?, updated_at = ? WHERE "
            "scope = ?");
        // Moves the next slot behind this one, so callers in any process queue up. With now 100,
        // no deadlines and an interval of 2, the first caller waits 0 and stores between 102.08
        // and 102.28; a second one at 100 then waits a little over 2 seconds.
        st.bind(1, start + interval + uniform(0.08, 0.28));
        st.bind(2, interval);
        st.bind(3, now);
        st.bind(4, kScope);
        st.exec();
        tx.commit();
        return std::max(0.0, start - now);
    });
}

Result<int> record_flood(const fs::path& config_path, int seconds, std::string_view error)
{
    // A zero or negative wait from the caller is treated as one second.
    const int wait = std::max(1, seconds);
    const double now = now_seconds();
    // The random margin lets requests resume shortly after the demanded wait has ended, not right
    // at its edge.
    const double block = now + wait + uniform(0.75, 2.25);
    return guarded([&] {
        auto c = connect(config_path);
        Database& db = *c.db;
        Immediate tx(db);
        ensure_publisher_row(db, now);
        const PublisherRow row = *select_publisher_row(db);
        // Each flood slows the pace by half again, to at least 2.5 seconds and at most the
        // maximum. Before the upper limit, an interval of 2.0 becomes 3.0 and one of 1.0 becomes
        // 2.5.
        const double interval = std::min(kMaxApiIntervalSec, std::max(2.5, row.api_interval * 1.5));
        SQLite::Statement st(
            db,
            "UPDATE publisher_state SET blocked_until = ?, next_request_at = ?, api_interval = ?, "
            "success_streak = 0, transient_until = 0, transient_failures = 0, last_error = ?, "
            "updated_at = ? WHERE scope = ?");
        // A later deadline already stored by another process is kept; a new flood can extend the
        // block but not shorten it.
        st.bind(1, std::max(row.blocked_until, block));
        st.bind(2, std::max(row.next_request_at, block));
        st.bind(3, interval);
        st.bind(4, error_prefix(error));
        st.bind(5, now);
        st.bind(6, kScope);
        st.exec();
        tx.commit();
        // Includes the random margin: for 10 seconds the block lasts 10.75 to 12.25, reported as
        // 11 to 13.
        return whole_seconds_up(block - now);
    });
}

Result<void> record_api_success(const fs::path& config_path)
{
    return guarded([&] {
        auto c = connect(config_path);
        Database& db = *c.db;
        Immediate tx(db);
        const double now = now_seconds();
        ensure_publisher_row(db, now);
        const PublisherRow row = *select_publisher_row(db);
        int streak = row.success_streak + 1;
        double interval = row.api_interval == 0 ? kDefaultApiIntervalSec : row.api_interval;
        // After 30 successes in a row the interval shrinks by 8 percent, for instance from 3.0 to
        // 2.76, but not below the default; then the count starts anew. Slowing down is quick and
        // speeding up is slow, so one flood is not soon followed by the next.
        if (streak >= 30) {
            interval = std::max(kDefaultApiIntervalSec, interval * 0.92);
            streak = 0;
        }
        // Clears the transient state but leaves blocked_until and next_request_at alone: the
        // success of one request must not cancel a server block or the slots others have booked.
        SQLite::Statement st(
            db,
            "UPDATE publisher_state SET success_streak = ?, api_interval = ?, transient_until = 0, "
            "transient_failures = 0, last_error = '', updated_at = ? WHERE scope = ?");
        st.bind(1, streak);
        st.bind(2, interval);
        st.bind(3, now);
        st.bind(4, kScope);
        st.exec();
        tx.commit();
    });
}

Result<int> record_transient_failure(const fs::path& config_path, std::string_view error)
{
    return guarded([&] {
        auto c = connect(config_path);
        Database& db = *c.db;
        Immediate tx(db);
        const double now = now_seconds();
        ensure_publisher_row(db, now);
        const PublisherRow row = *select_publisher_row(db);
        // The count stops at 8, which keeps the power below small.
        const int failures = std::min(8, row.transient_failures + 1);
        // The delay doubles with each failure: 1.5, 3, 6, 12 and 24 seconds, then 30 from the
        // sixth on, as 48 is cut. The random part comes on top, so the longest wait is just under
        // 31 seconds.
        const double delay = std::min(30.0, 1.5 * std::pow(2.0, failures - 1)) + uniform(0.2, 0.9);
        const double until = now + delay;
        // Unlike a flood, this leaves api_interval as it is: a passing failure says nothing about
        // sending too fast. It does end the run of successes.
        SQLite::Statement st(
            db,
            "UPDATE publisher_state SET transient_until = ?, next_request_at = ?, "
            "transient_failures = ?, success_streak = 0, last_error = ?, updated_at = ? WHERE "
            "scope = ?");
        st.bind(1, std::max(row.transient_until, until));
        // Moving the shared slot as well holds back the other callers of reserve_publisher_slot(),
        // not only the one that failed.
        st.bind(2, std::max(row.next_request_at, until));
        st.bind(3, failures);
        st.bind(4, error_prefix(error));
        st.bind(5, now);
        st.bind(6, kScope);
        st.exec();
        tx.commit();
        // A first failure waits 1.7 to 2.4 seconds and is reported as 2 or 3.
        return whole_seconds_up(until - now);
    });
}

Result<std::optional<PageRecord>>
page_record(const fs::path& config_path, std::string_view root_folder_id, std::string_view logical_key)
{
    return guarded([&] {
        auto c = connect(config_path);
        SQLite::Statement st(
            *c.db,
            "SELECT root_folder_id, logical_key, content_hash, path, url, title, updated_at FROM "
            "catalog_pages WHERE root_folder_id = ? AND logical_key = ?");
        st.bind(1, std::string(root_folder_id));
        st.bind(2, std::string(logical_key));
        std::optional<PageRecord> record;
        // The primary key covers both ids, so there is at most one row; without it the record
        // stays empty. The fields are filled in the order of the SELECT list.
        if (st.executeStep())
            record = PageRecord{text_of(st, 0),
                                text_of(st, 1),
                                text_of(st, 2),
                                text_of(st, 3),
                                text_of(st, 4),
                                text_of(st, 5),
                                st.getColumn(6).getDouble()};
        return record;
    });
}

Result<bool> seed_page_record(const fs::path& config_path,
                              std::string_view root_folder_id,
                              std::string_view logical_key,
                              std::string_view path,
                              std::string_view url,
                              std::string_view title)
{
    const std::string root = trimmed(root_folder_id);
    const std::string key = trimmed(logical_key);
    const std::string link = trimmed(url);
    std::string page = trimmed(path);
    const auto first = page.find_first_not_of('/');
    // Removes slashes at both ends only: "/Page-1/" has its first other character at 1 and its
    // last at 6, which gives "Page-1". A path of slashes alone becomes empty and is refused below.
    page = first == std::string::npos ? std::string()
                                      : page.substr(first, page.find_last_not_of('/') - first + 1);
    if (root.empty() || key.empty() || link.empty() || page.empty())
        return false;
    return guarded([&] {
        auto c = connect(config_path);
        // An existing record for the same root and key stays untouched, so seeding cannot
        // overwrite a saved page. The content hash is left empty, as only the page's place is
        // known here.
        SQLite::Statement st(
            *c.db,
            "INSERT OR IGNORE INTO catalog_pages (root_folder_id, logical_key, content_hash, path, "
            "url, title, updated_at) VALUES (?, ?, '', ?, ?, ?, ?)");
        st.bind(1, root);
        st.bind(2, key);
        st.bind(3, page);
        st.bind(4, link);
        st.bind(5, std::string(title));
        st.bind(6, now_seconds());
        // False here means that a record was already present.
        return st.exec() == 1;
    });
}

Result<void> save_page_record(const fs::path& config_path,
                              std::string_view root_folder_id,
                              std::string_view logical_key,
                              std::string_view content_hash,
                              std::string_view path,
                              std::string_view url,
                              std::string_view title)
{
    return guarded([&] {
        auto c = connect(config_path);
        // Replaces the whole record of this root and key, so a row made by seed_page_record() gets
        // its content hash here. Texts are stored as given, without the trimming done there.
        SQLite::Statement st(
            *c.db,
            "INSERT OR REPLACE INTO catalog_pages (root_folder_id, logical_key, content_hash, path, "
            "url, title, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, std::string(root_folder_id));
        st.bind(2, std::string(logical_key));
        st.bind(3, std::string(content_hash));
        st.bind(4, std::string(path));
        st.bind(5, std::string(url));
        st.bind(6, std::string(title));
        st.bind(7, now_seconds());
        st.exec();
    });
}

Result<StoreInfo> store_info(const fs::path& config_path)
{
    return guarded([&] {
        auto c = connect(config_path);
        StoreInfo info;
        info.path = c.store;
        // Both marks are read from the file rather than taken from the constants, so a store
        // marked by a newer schema shows its own version.
        info.application_id = c.db->execAndGet("PRAGMA application_id").getInt64();
        info.user_version = c.db->execAndGet("PRAGMA user_version").getInt();
        struct stat st = {};
        // Permission bits are reported as they stand after connect() has set them; if lstat fails,
        // the field keeps its default.
        if (::lstat(c.store.parent_path().c_str(), &st) == 0)
            info.folder_mode = st.st_mode & 07777;
        if (::lstat(c.store.c_str(), &st) == 0)
            info.file_mode = st.st_mode & 07777;
        return info;
    });
}

namespace testing {

void set_clock(const Clock* clock)
{
    g_clock.store(clock);
}

void set_owner_uid(std::optional<unsigned> uid)
{
    // Without a value the check returns to the effective user, for which -1 stands.
    g_owner_uid.store(uid ? static_cast<long long>(*uid) : -1);
}

void forget_process_state()
{
    // Makes the next connection act like the first of a new process: it tests the schema again and
    // reads the legacy mark from the table.
    const std::lock_guard lock(schema_mutex());
    g_ready.clear();
    g_identity.clear();
    g_legacy_done.clear();
}

} // namespace testing

} // namespace qv::storage::telegraph
