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

/// An authorisation key of a data centre other than the home one (media connections), authorised for the
/// same account.
struct DcKey
{
    int dc_id = 0;
    AuthKey auth_key{};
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

    /// The home data centre's row.
    [[nodiscard]] std::optional<SessionRecord> load();
    /// Replaces the home row; a kept key of the new home's data centre goes with the old row.
    void save(const SessionRecord& record, std::int64_t now_unix);
    /// Forgets the home row and every other data centre's key (a logged-out account keeps none).
    void clear_session();
    /// The other data centres' keys, one per data centre; a damaged row is left out.
    [[nodiscard]] std::vector<DcKey> load_dc_keys();
    void save_dc_key(const DcKey& key, std::int64_t now_unix);
    void forget_dc_key(int dc_id);
    [[nodiscard]] std::vector<CachedPeer> load_peers();
    void save_peer(const CachedPeer& peer, std::int64_t now_unix);

private:
    void exec(const char* sql);
    int user_version();
    bool has_home_column();
    [[noreturn]] void fail(int rc, const char* what);

    std::filesystem::path m_path;
    sqlite3* m_db = nullptr;
};

} // namespace mtproto
