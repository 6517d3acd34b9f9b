#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/string_session.h"
#include "mtproto/types.h"

namespace SQLite {
class Database;
} // namespace SQLite

namespace qv {
class BlockingRunner;
} // namespace qv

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

    bool operator==(const CachedPeer&) const = default;
};

/// A bot's session file, open and held under SQLite's exclusive lock for the object's lifetime, so a
/// second opener (this process or another) fails at once with ClientError{session_locked}. Blocking
/// (SQLite, through the connection factory): clients hold it through AsyncSessionFile.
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
    /// Runs `body` in a transaction; a failure rolls it back and throws as the constructor does.
    template <class Body> void in_transaction(const char* what, Body&& body);
    [[noreturn]] void fail(const std::exception& error, const char* what) const;

    std::filesystem::path m_path;
    std::unique_ptr<SQLite::Database> m_db;
};

/// What a session file held when it was opened.
struct SessionContents
{
    std::optional<SessionRecord> home;
    std::vector<DcKey> dc_keys;
    std::vector<CachedPeer> peers;
};

/// A client's hold on its session file, which never touches the disk on the client's loop: the file is
/// opened and read on `runner` (awaited), and each write is queued there in order, the close after them,
/// so the next opener finds it closed. A write that fails is logged (the file is disposable: the bot logs
/// in again). The default runner is one thread of the process's own for every session file; tests on a
/// fake clock hand an InlineRunner.
class AsyncSessionFile
{
public:
    /// Throws as SessionFile does (ClientError{session_locked} when another client holds the file).
    [[nodiscard]] static Task<std::unique_ptr<AsyncSessionFile>>
    open(std::filesystem::path name, std::shared_ptr<qv::BlockingRunner> runner);
    /// Closes the file once the queued writes are done (the destructor queues the same without waiting).
    [[nodiscard]] Task<void> close();
    ~AsyncSessionFile();
    AsyncSessionFile(const AsyncSessionFile&) = delete;
    AsyncSessionFile& operator=(const AsyncSessionFile&) = delete;

    [[nodiscard]] const SessionContents& contents() const { return m_contents; }

    void save(const SessionRecord& record, std::int64_t now_unix);
    void clear_session();
    void save_dc_key(const DcKey& key, std::int64_t now_unix);
    void forget_dc_key(int dc_id);
    void save_peer(const CachedPeer& peer, std::int64_t now_unix);

private:
    AsyncSessionFile(std::shared_ptr<SessionFile> file,
                     std::shared_ptr<qv::BlockingRunner> runner,
                     SessionContents contents);
    void queue(const char* what, std::function<void(SessionFile&)> write);

    std::shared_ptr<SessionFile> m_file; // used on the runner only; null once closed
    std::shared_ptr<qv::BlockingRunner> m_runner;
    SessionContents m_contents;
};

/// The process's session-file runner: one thread, so every file's writes and close run in the order they
/// were queued.
[[nodiscard]] std::shared_ptr<qv::BlockingRunner> session_file_runner();

} // namespace mtproto
