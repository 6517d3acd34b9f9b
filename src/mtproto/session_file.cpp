#include "mtproto/session_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "storage/sqlite/connection.h"

namespace mtproto {

namespace {

// The session table holds one row per data centre with a key: the home one (`home` = 1), and those that
// media connections made for other data centres. Version 1 files had the home row only.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS session(
    dc_id INTEGER NOT NULL, ip TEXT NOT NULL, port INTEGER NOT NULL, auth_key BLOB NOT NULL,
    user_id INTEGER, is_bot INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL,
    home INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS peers(
    kind TEXT NOT NULL, id INTEGER NOT NULL, access_hash INTEGER NOT NULL, username TEXT, phone TEXT,
    name TEXT, updated_at INTEGER NOT NULL, PRIMARY KEY(kind, id));
)sql";
constexpr int kSchemaVersion = 2;
// A held file fails at once: the shortest lock wait the factory gives (1 ms).
constexpr double kNoLockWait = 0.0;

bool is_lock_code(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

PeerKind kind_from_text(const std::string& text)
{
    if (text == "channel")
        return PeerKind::channel;
    if (text == "chat")
        return PeerKind::chat;
    return PeerKind::user;
}

std::optional<AuthKey> key_of(const SQLite::Column& column)
{
    if (column.getBytes() != static_cast<int>(kAuthKeySize))
        return std::nullopt; // damaged
    AuthKey key{};
    std::memcpy(key.data(), column.getBlob(), kAuthKeySize);
    return key;
}

/// The other process holding a POSIX lock on `path` (SQLite's locks are such), as the kernel's lock table
/// lists it; 0 when it lists none, only this process, a holder it cannot name, or cannot be read. Read
/// from /proc rather than tested with fcntl: closing a descriptor of our own on the file would drop every
/// lock this process holds on it, a live connection's included.
long other_lock_holder(const std::filesystem::path& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    char where[64];
    std::snprintf(where,
                  sizeof where,
                  "%02x:%02x:%llu",
                  ::major(st.st_dev),
                  ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const long self = static_cast<long>(::getpid());
    std::ifstream table("/proc/locks");
    // "1: POSIX  ADVISORY  WRITE 1234 fe:00:5483213 1073741826 1073742335"; waiters read "1: -> POSIX ...".
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number, type, mode, access, file;
        long pid = 0;
        if (!(fields >> number >> type >> mode >> access >> pid >> file))
            continue;
        if (type == "POSIX" && file == where && pid > 0 && pid != self)
            return pid;
    }
    return 0;
}

auto logger()
{
    return qv::log::get("mtproto.session");
}

} // namespace

std::filesystem::path session_file_path(const std::filesystem::path& name)
{
    auto text = name.string();
    constexpr std::string_view kSuffix = ".session";
    if (text.size() >= kSuffix.size() &&
        text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        return name;
    return std::filesystem::path(text + std::string(kSuffix));
}

std::array<std::filesystem::path, 4> session_companions(const std::filesystem::path& name)
{
    const auto base = session_file_path(name).string();
    return {std::filesystem::path(base),
            std::filesystem::path(base + "-journal"),
            std::filesystem::path(base + "-wal"),
            std::filesystem::path(base + "-shm")};
}

SessionFile::SessionFile(const std::filesystem::path& name)
    : m_path(session_file_path(name))
{
    if (m_path.has_parent_path())
        (void)qv::make_directories(m_path.parent_path(), qv::kPrivateDirMode);
    // Owner-only (the factory's default): the file holds an auth key, and its journal takes its mode.
    qv::storage::sqlite::OpenOptions options;
    options.lock_wait_seconds = kNoLockWait;
    try {
        m_db = qv::storage::sqlite::open_or_throw(m_path, options);
        m_db->exec("PRAGMA locking_mode=EXCLUSIVE");
        (void)m_db->execAndGet("PRAGMA journal_mode=DELETE");
        // The first write takes the exclusive lock, which locking_mode=EXCLUSIVE keeps until close.
        in_transaction("open", [](SQLite::Database& db) {
            db.exec(kSchema);
            if (db.execAndGet("PRAGMA user_version").getInt() < kSchemaVersion) {
                (void)qv::storage::sqlite::add_column_if_missing(
                    db, "session", "home", "INTEGER NOT NULL DEFAULT 1");
                db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
            }
        });
    } catch (const SQLite::Exception& e) {
        m_db.reset();
        fail(e, "open");
    }
}

SessionFile::~SessionFile() = default;

template <class Body> void SessionFile::in_transaction(const char* what, Body&& body)
{
    try {
        // EXCLUSIVE, as the lock this connection keeps: a held file fails here at once.
        m_db->exec("BEGIN EXCLUSIVE");
        try {
            body(*m_db);
            m_db->exec("COMMIT");
        } catch (...) {
            if (sqlite3_get_autocommit(m_db->getHandle()) == 0)
                sqlite3_exec(m_db->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const SQLite::Exception& e) {
        fail(e, what);
    }
}

void SessionFile::fail(const std::exception& error, const char* what) const
{
    if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
        sqlite && is_lock_code(sqlite->getExtendedErrorCode())) {
        // Another live process lets go only when it ends; a client of our own may soon.
        if (const long holder = other_lock_holder(m_path); holder > 0)
            throw ClientError::session_held_by(holder);
        throw ClientError::session_locked();
    }
    throw std::runtime_error("session file " + m_path.string() + ": " + what + ": " + error.what());
}

std::optional<SessionRecord> SessionFile::load()
{
    SQLite::Statement st(
        *m_db, "SELECT dc_id, ip, port, auth_key, user_id, is_bot FROM session WHERE home = 1 LIMIT 1");
    if (!st.executeStep())
        return std::nullopt;
    const auto key = key_of(st.getColumn(3));
    if (!key)
        return std::nullopt; // a damaged row counts as no session: the bot logs in again
    SessionRecord record;
    record.dc_id = st.getColumn(0).getInt();
    record.ip = qv::storage::sqlite::column_text(st.getColumn(1));
    record.port = st.getColumn(2).getInt();
    record.auth_key = *key;
    if (!st.getColumn(4).isNull())
        record.user_id = st.getColumn(4).getInt64();
    record.is_bot = st.getColumn(5).getInt() != 0;
    return record;
}

void SessionFile::save(const SessionRecord& record, std::int64_t now_unix)
{
    in_transaction("save", [&](SQLite::Database& db) {
        SQLite::Statement gone(db, "DELETE FROM session WHERE home = 1 OR dc_id = ?");
        gone.bind(1, record.dc_id);
        gone.exec();
        SQLite::Statement st(
            db,
            "INSERT INTO session(dc_id, ip, port, auth_key, user_id, is_bot, updated_at, home) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, 1)");
        st.bind(1, record.dc_id);
        st.bind(2, record.ip);
        st.bind(3, record.port);
        st.bind(4, record.auth_key.data(), static_cast<int>(record.auth_key.size()));
        if (record.user_id)
            st.bind(5, static_cast<std::int64_t>(*record.user_id));
        else
            st.bind(5);
        st.bind(6, record.is_bot ? 1 : 0);
        st.bind(7, now_unix);
        st.exec();
    });
}

void SessionFile::clear_session()
{
    in_transaction("clear", [](SQLite::Database& db) { db.exec("DELETE FROM session"); });
}

std::vector<DcKey> SessionFile::load_dc_keys()
{
    SQLite::Statement st(*m_db, "SELECT dc_id, auth_key FROM session WHERE home = 0 ORDER BY dc_id");
    std::vector<DcKey> keys;
    while (st.executeStep()) {
        const auto key = key_of(st.getColumn(1));
        if (!key)
            continue; // damaged: that data centre makes a new key
        keys.push_back(DcKey{st.getColumn(0).getInt(), *key});
    }
    return keys;
}

void SessionFile::save_dc_key(const DcKey& key, std::int64_t now_unix)
{
    in_transaction("save key", [&](SQLite::Database& db) {
        SQLite::Statement gone(db, "DELETE FROM session WHERE home = 0 AND dc_id = ?");
        gone.bind(1, key.dc_id);
        gone.exec();
        // The home row's account and kind; ip and port stay empty, as addresses come from the DC table.
        SQLite::Statement st(
            db,
            "INSERT INTO session(dc_id, ip, port, auth_key, user_id, is_bot, updated_at, home) "
            "SELECT ?, '', 0, ?, (SELECT user_id FROM session WHERE home = 1), "
            "COALESCE((SELECT is_bot FROM session WHERE home = 1), 0), ?, 0 "
            "WHERE NOT EXISTS (SELECT 1 FROM session WHERE home = 1 AND dc_id = ?)");
        st.bind(1, key.dc_id);
        st.bind(2, key.auth_key.data(), static_cast<int>(key.auth_key.size()));
        st.bind(3, now_unix);
        st.bind(4, key.dc_id);
        st.exec();
    });
}

void SessionFile::forget_dc_key(int dc_id)
{
    in_transaction("forget key", [&](SQLite::Database& db) {
        SQLite::Statement st(db, "DELETE FROM session WHERE home = 0 AND dc_id = ?");
        st.bind(1, dc_id);
        st.exec();
    });
}

std::vector<CachedPeer> SessionFile::load_peers()
{
    SQLite::Statement st(*m_db, "SELECT kind, id, access_hash, username, phone, name FROM peers");
    std::vector<CachedPeer> peers;
    while (st.executeStep()) {
        CachedPeer peer;
        peer.kind = kind_from_text(qv::storage::sqlite::column_text(st.getColumn(0)));
        peer.id = st.getColumn(1).getInt64();
        peer.access_hash = st.getColumn(2).getInt64();
        peer.username = qv::storage::sqlite::column_text(st.getColumn(3));
        peer.phone = qv::storage::sqlite::column_text(st.getColumn(4));
        peer.name = qv::storage::sqlite::column_text(st.getColumn(5));
        peers.push_back(std::move(peer));
    }
    return peers;
}

void SessionFile::save_peer(const CachedPeer& peer, std::int64_t now_unix)
{
    in_transaction("save peer", [&](SQLite::Database& db) {
        SQLite::Statement st(db,
                             "INSERT OR REPLACE INTO peers(kind, id, access_hash, username, phone, name, "
                             "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, std::string(kind_text(peer.kind)));
        st.bind(2, peer.id);
        st.bind(3, peer.access_hash);
        st.bind(4, peer.username);
        st.bind(5, peer.phone);
        st.bind(6, peer.name);
        st.bind(7, now_unix);
        st.exec();
    });
}

// --- AsyncSessionFile ------------------------------------------------------------------------------------

namespace {

/// One thread for every session file of the process; at exit it finishes what is queued.
qv::WorkerPool& session_file_pool()
{
    static qv::WorkerPool* const pool = [] {
        auto* made = new qv::WorkerPool(1);
        (void)made->post([] { ::pthread_setname_np(::pthread_self(), "qv-sessions"); });
        std::atexit([] { session_file_pool().stop(); });
        return made;
    }();
    return *pool;
}

/// The pool's runner; a job that finds the pool stopped (exit) runs on the caller's thread.
class SessionFileRunner final : public qv::BlockingRunner
{
public:
    boost::asio::awaitable<void> run(std::function<void()> job) override
    {
        co_await session_file_pool().run_blocking<void>(std::move(job));
    }

    void post(std::function<void()> job) override
    {
        std::function<void()> kept = job;
        if (!session_file_pool().post(std::move(job)))
            kept();
    }
};

} // namespace

std::shared_ptr<qv::BlockingRunner> session_file_runner()
{
    static const auto runner = std::make_shared<SessionFileRunner>();
    return runner;
}

AsyncSessionFile::AsyncSessionFile(std::shared_ptr<SessionFile> file,
                                   std::shared_ptr<qv::BlockingRunner> runner,
                                   SessionContents contents)
    : m_file(std::move(file))
    , m_runner(std::move(runner))
    , m_contents(std::move(contents))
{}

Task<std::unique_ptr<AsyncSessionFile>> AsyncSessionFile::open(std::filesystem::path name,
                                                               std::shared_ptr<qv::BlockingRunner> runner)
{
    if (!runner)
        runner = session_file_runner();
    std::shared_ptr<SessionFile> file;
    SessionContents contents;
    std::function<void()> job = [&file, &contents, name] {
        auto opened = std::make_shared<SessionFile>(name); // throws session_locked when held
        contents.home = opened->load();
        contents.dc_keys = opened->load_dc_keys();
        contents.peers = opened->load_peers();
        file = std::move(opened);
    };
    co_await runner->run(std::move(job));
    co_return std::unique_ptr<AsyncSessionFile>(
        new AsyncSessionFile(std::move(file), std::move(runner), std::move(contents)));
}

Task<void> AsyncSessionFile::close()
{
    // The last reference goes on the runner, behind the queued writes: that is where the file closes.
    std::function<void()> job = [file = std::move(m_file)]() mutable {
        file.reset();
    };
    co_await m_runner->run(std::move(job));
}

AsyncSessionFile::~AsyncSessionFile()
{
    if (m_file)
        m_runner->post([file = std::move(m_file)]() mutable { file.reset(); });
}

void AsyncSessionFile::queue(const char* what, std::function<void(SessionFile&)> write)
{
    if (!m_file)
        return; // closed
    m_runner->post([file = m_file, what, write = std::move(write)] {
        try {
            write(*file);
        } catch (const std::exception& e) {
            logger()->warn(
                "Sessione MTProto non aggiornata ({}) in {}: {}", what, file->path().string(), e.what());
        }
    });
}

void AsyncSessionFile::save(const SessionRecord& record, std::int64_t now_unix)
{
    queue("save", [record, now_unix](SessionFile& file) { file.save(record, now_unix); });
}

void AsyncSessionFile::clear_session()
{
    queue("clear", [](SessionFile& file) { file.clear_session(); });
}

void AsyncSessionFile::save_dc_key(const DcKey& key, std::int64_t now_unix)
{
    queue("save key", [key, now_unix](SessionFile& file) { file.save_dc_key(key, now_unix); });
}

void AsyncSessionFile::forget_dc_key(int dc_id)
{
    queue("forget key", [dc_id](SessionFile& file) { file.forget_dc_key(dc_id); });
}

void AsyncSessionFile::save_peer(const CachedPeer& peer, std::int64_t now_unix)
{
    queue("save peer", [peer, now_unix](SessionFile& file) { file.save_peer(peer, now_unix); });
}

} // namespace mtproto
