#include "mtproto/session_file.h"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "mtproto/errors.h"
#include "mtproto/peer_id.h"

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

bool is_lock_code(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

/// Bound statement with automatic finalisation.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("session file: ") + sqlite3_errmsg(db));
    }

    ~Statement() { sqlite3_finalize(m_stmt); }

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() { return m_stmt; }

    void bind(int i, std::int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }

    void bind(int i, const std::string& v)
    {
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }

    void bind_blob(int i, const void* data, int size)
    {
        sqlite3_bind_blob(m_stmt, i, data, size, SQLITE_TRANSIENT);
    }

    void bind_null(int i) { sqlite3_bind_null(m_stmt, i); }

    int step() { return sqlite3_step(m_stmt); }

    std::string text(int col)
    {
        const auto* p = sqlite3_column_text(m_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

PeerKind kind_from_text(const std::string& text)
{
    if (text == "channel")
        return PeerKind::channel;
    if (text == "chat")
        return PeerKind::chat;
    return PeerKind::user;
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
    std::error_code ec;
    if (m_path.has_parent_path())
        (void)qv::make_directories(m_path.parent_path(), qv::kPrivateDirMode);
    // Created owner-only before SQLite opens it: the file holds an auth key, and its journal takes its mode.
    if (const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    try {
        const int rc =
            sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK)
            fail(rc, "open");
        sqlite3_busy_timeout(m_db, 0); // a held file must fail at once, never wait
        exec("PRAGMA locking_mode=EXCLUSIVE");
        exec("PRAGMA journal_mode=DELETE");
        // The first write takes the exclusive lock, which locking_mode=EXCLUSIVE keeps until close.
        exec("BEGIN EXCLUSIVE");
        exec(kSchema);
        if (user_version() < kSchemaVersion) {
            if (!has_home_column())
                exec("ALTER TABLE session ADD COLUMN home INTEGER NOT NULL DEFAULT 1");
            exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw;
    }
    std::filesystem::permissions(m_path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace,
                                 ec);
}

SessionFile::~SessionFile()
{
    if (m_db)
        sqlite3_close_v2(m_db);
}

void SessionFile::fail(int rc, const char* what)
{
    const std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    if (is_lock_code(rc))
        throw ClientError::session_locked();
    throw std::runtime_error("session file " + m_path.string() + ": " + what + ": " + message);
}

void SessionFile::exec(const char* sql)
{
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc, "statement");
}

int SessionFile::user_version()
{
    Statement st(m_db, "PRAGMA user_version");
    return st.step() == SQLITE_ROW ? sqlite3_column_int(st.get(), 0) : 0;
}

bool SessionFile::has_home_column()
{
    Statement st(m_db, "SELECT 1 FROM pragma_table_info('session') WHERE name = 'home'");
    return st.step() == SQLITE_ROW;
}

std::optional<SessionRecord> SessionFile::load()
{
    Statement st(m_db,
                 "SELECT dc_id, ip, port, auth_key, user_id, is_bot FROM session WHERE home = 1 LIMIT 1");
    if (st.step() != SQLITE_ROW)
        return std::nullopt;
    SessionRecord record;
    record.dc_id = sqlite3_column_int(st.get(), 0);
    record.ip = st.text(1);
    record.port = sqlite3_column_int(st.get(), 2);
    const int size = sqlite3_column_bytes(st.get(), 3);
    if (size != static_cast<int>(kAuthKeySize))
        return std::nullopt; // a damaged row counts as no session: the bot logs in again
    std::memcpy(record.auth_key.data(), sqlite3_column_blob(st.get(), 3), kAuthKeySize);
    if (sqlite3_column_type(st.get(), 4) != SQLITE_NULL)
        record.user_id = sqlite3_column_int64(st.get(), 4);
    record.is_bot = sqlite3_column_int(st.get(), 5) != 0;
    return record;
}

void SessionFile::save(const SessionRecord& record, std::int64_t now_unix)
{
    exec("BEGIN");
    {
        Statement gone(m_db, "DELETE FROM session WHERE home = 1 OR dc_id = ?");
        gone.bind(1, record.dc_id);
        if (const int rc = gone.step(); rc != SQLITE_DONE) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            fail(rc, "save");
        }
    }
    Statement st(m_db,
                 "INSERT INTO session(dc_id, ip, port, auth_key, user_id, is_bot, updated_at, home) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?, 1)");
    st.bind(1, record.dc_id);
    st.bind(2, record.ip);
    st.bind(3, record.port);
    st.bind_blob(4, record.auth_key.data(), static_cast<int>(record.auth_key.size()));
    if (record.user_id)
        st.bind(5, *record.user_id);
    else
        st.bind_null(5);
    st.bind(6, record.is_bot ? 1 : 0);
    st.bind(7, now_unix);
    if (const int rc = st.step(); rc != SQLITE_DONE) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(rc, "save");
    }
    exec("COMMIT");
}

void SessionFile::clear_session()
{
    exec("DELETE FROM session");
}

std::vector<DcKey> SessionFile::load_dc_keys()
{
    Statement st(m_db, "SELECT dc_id, auth_key FROM session WHERE home = 0 ORDER BY dc_id");
    std::vector<DcKey> keys;
    while (st.step() == SQLITE_ROW) {
        if (sqlite3_column_bytes(st.get(), 1) != static_cast<int>(kAuthKeySize))
            continue; // damaged: that data centre makes a new key
        DcKey key;
        key.dc_id = sqlite3_column_int(st.get(), 0);
        std::memcpy(key.auth_key.data(), sqlite3_column_blob(st.get(), 1), kAuthKeySize);
        keys.push_back(key);
    }
    return keys;
}

void SessionFile::save_dc_key(const DcKey& key, std::int64_t now_unix)
{
    exec("BEGIN");
    forget_dc_key(key.dc_id);
    // The home row's account and kind; ip and port stay empty, as addresses come from the DC table.
    Statement st(m_db,
                 "INSERT INTO session(dc_id, ip, port, auth_key, user_id, is_bot, updated_at, home) "
                 "SELECT ?, '', 0, ?, (SELECT user_id FROM session WHERE home = 1), "
                 "COALESCE((SELECT is_bot FROM session WHERE home = 1), 0), ?, 0 "
                 "WHERE NOT EXISTS (SELECT 1 FROM session WHERE home = 1 AND dc_id = ?)");
    st.bind(1, key.dc_id);
    st.bind_blob(2, key.auth_key.data(), static_cast<int>(key.auth_key.size()));
    st.bind(3, now_unix);
    st.bind(4, key.dc_id);
    if (const int rc = st.step(); rc != SQLITE_DONE) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(rc, "save key");
    }
    exec("COMMIT");
}

void SessionFile::forget_dc_key(int dc_id)
{
    Statement st(m_db, "DELETE FROM session WHERE home = 0 AND dc_id = ?");
    st.bind(1, dc_id);
    if (const int rc = st.step(); rc != SQLITE_DONE)
        fail(rc, "forget key");
}

std::vector<CachedPeer> SessionFile::load_peers()
{
    Statement st(m_db, "SELECT kind, id, access_hash, username, phone, name FROM peers");
    std::vector<CachedPeer> peers;
    while (st.step() == SQLITE_ROW) {
        CachedPeer peer;
        peer.kind = kind_from_text(st.text(0));
        peer.id = sqlite3_column_int64(st.get(), 1);
        peer.access_hash = sqlite3_column_int64(st.get(), 2);
        peer.username = st.text(3);
        peer.phone = st.text(4);
        peer.name = st.text(5);
        peers.push_back(std::move(peer));
    }
    return peers;
}

void SessionFile::save_peer(const CachedPeer& peer, std::int64_t now_unix)
{
    Statement st(m_db,
                 "INSERT OR REPLACE INTO peers(kind, id, access_hash, username, phone, name, updated_at) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, std::string(kind_text(peer.kind)));
    st.bind(2, peer.id);
    st.bind(3, peer.access_hash);
    st.bind(4, peer.username);
    st.bind(5, peer.phone);
    st.bind(6, peer.name);
    st.bind(7, now_unix);
    if (const int rc = st.step(); rc != SQLITE_DONE)
        fail(rc, "save peer");
}

} // namespace mtproto
