#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/string_session.h"
#include "mtproto/types.h"

struct sqlite3;

namespace mtproto {

/// `<name>.session` for a session name given with or without ".session".
[[nodiscard]] std::filesystem::path session_file_path(const std::filesystem::path& name);
/// The session file and its companions: ".session", "-journal", "-wal", "-shm", in that order.
[[nodiscard]] std::array<std::filesystem::path, 4> session_companions(const std::filesystem::path& name);

struct SessionRecord
{
    int dc_id = 0;
    std::string ip;
    int port = 0;
    AuthKey auth_key{};
    std::optional<UserId> user_id;
    bool is_bot = false;
};

struct CachedPeer
{
    PeerKind kind = PeerKind::user;
    std::int64_t id = 0;
    std::int64_t access_hash = 0;
    std::string username, phone, name;
};

/// A bot's session file, open and held under SQLite's exclusive lock for the object's lifetime, so a
/// second opener (this process or another) fails at once with ClientError{session_locked}.
class SessionFile
{
public:
    /// Throws ClientError{session_locked} when another client holds the file, std::runtime_error on any
    /// other SQLite failure.
    explicit SessionFile(const std::filesystem::path& name);
    ~SessionFile();
    SessionFile(const SessionFile&) = delete;
    SessionFile& operator=(const SessionFile&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    [[nodiscard]] std::optional<SessionRecord> load();
    void save(const SessionRecord& record, std::int64_t now_unix);
    void clear_session();
    [[nodiscard]] std::vector<CachedPeer> load_peers();
    void save_peer(const CachedPeer& peer, std::int64_t now_unix);

private:
    void exec(const char* sql);
    [[noreturn]] void fail(int rc, const char* what);

    std::filesystem::path m_path;
    sqlite3* m_db = nullptr;
};

} // namespace mtproto
