#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "base/result.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/file_identity.h"

namespace qv::storage::sqlite {

/// A kept statement in use: reset (its read transaction ended) when the use ends, so the connection
/// holds no snapshot between calls.
class StatementUse final
{
public:
    explicit StatementUse(std::shared_ptr<SQLite::Statement> statement)
        : m_statement(std::move(statement))
    {}

    ~StatementUse()
    {
        if (m_statement)
            (void)m_statement->tryReset();
    }

    StatementUse(StatementUse&&) noexcept = default;
    StatementUse& operator=(StatementUse&&) = delete;
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    SQLite::Statement& operator*() const { return *m_statement; }

    SQLite::Statement* operator->() const { return m_statement.get(); }

private:
    std::shared_ptr<SQLite::Statement> m_statement;
};

/// What a kept connection keeps besides itself: prepared statements, and the columns of tables for the
/// schema version they were read at. Owned with its connection; used only by the thread holding it.
class KeptStatements final
{
public:
    /// At most `capacity` statements are kept; past it the set starts again empty.
    explicit KeptStatements(Database& db, std::size_t capacity = 32)
        : m_db(db)
        , m_capacity(capacity)
    {}

    KeptStatements(const KeptStatements&) = delete;
    KeptStatements& operator=(const KeptStatements&) = delete;

    /// The prepared statement for `sql`, with its bindings cleared; prepared on first use. SQLite prepares
    /// it again by itself when the schema changed. While the kept one is still in use (a caller steps it
    /// and asks for the same text again), this use gets a statement of its own.
    [[nodiscard]] StatementUse statement(const std::string& sql);

    /// The column names of `table` (empty when it does not exist). Read again whenever the file's schema
    /// version moved since the last call, so a column added or dropped by any connection is seen by the
    /// next call. The set stays valid until the next call.
    [[nodiscard]] const std::set<std::string, std::less<>>& columns(std::string_view table);

    /// What the caller derived from the file's rows and keeps with the connection between its uses: the
    /// `T` under `key`, made anew (empty) whenever anything may have changed in the file since the last
    /// call: a commit by any other connection, a change made through this one, a schema change. Called
    /// inside a read transaction, it matches the rows that transaction sees. Valid until the next call.
    template <class T> [[nodiscard]] T& file_state(std::string_view key)
    {
        auto& slot = state_slot(key);
        if (!slot)
            slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

    /// What the caller keeps with the connection for as long as it lives, whatever the file goes through
    /// meanwhile: the `T` under `key`, made (empty) on first use.
    template <class T> [[nodiscard]] T& connection_state(std::string_view key)
    {
        auto it = m_connection_state.find(key);
        if (it == m_connection_state.end())
            it = m_connection_state.emplace(std::string(key), std::make_shared<T>()).first;
        return *static_cast<T*>(it->second.get());
    }

    /// The caller opened a read transaction on the connection (and closes it before end_read): until
    /// then the file cannot change under it, so columns and file_state look at the file's versions once
    /// rather than on every call.
    void begin_read()
    {
        m_read_stamp.reset();
        m_in_read = true;
    }

    void end_read()
    {
        m_in_read = false;
        m_read_stamp.reset();
    }

private:
    struct FileStamp
    {
        std::int64_t data_version = -1;
        std::int64_t own_changes = -1;
        std::int64_t schema_version = -1;

        bool operator==(const FileStamp&) const = default;
    };

    [[nodiscard]] std::shared_ptr<void>& state_slot(std::string_view key);
    /// The file's versions now; inside a read transaction, as first read there.
    [[nodiscard]] FileStamp stamp();

    Database& m_db;
    std::size_t m_capacity;
    std::int64_t m_schema_version = -1;
    std::map<std::string, std::shared_ptr<SQLite::Statement>, std::less<>> m_statements;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> m_columns;

    FileStamp m_state_stamp;
    bool m_in_read = false;
    std::optional<FileStamp> m_read_stamp;
    std::map<std::string, std::shared_ptr<void>, std::less<>> m_state;
    std::map<std::string, std::shared_ptr<void>, std::less<>> m_connection_state;
};

/// This thread's kept connection to `file`, opened through `open` on first use and reused by later calls
/// with the same options, so that frequent short reads (one per streamed range) skip the open and the
/// schema parse. The connection is opened anew when the path names another file than the one held (the
/// file was replaced, moved aside or removed), and a thread keeps only a few. For reads and for writes
/// that finish inside the call: nothing may stay open on it (transactions, statements being stepped) once
/// the caller returns. The caller's share keeps the connection and its statements alive while it works.
struct KeptConnection
{
    std::shared_ptr<Database> db;
    bool opened_now = false;        // a new connection: checks made once per connection are due
    KeptStatements* kept = nullptr; // the connection's statements; lives as long as `db`
};

[[nodiscard]] Result<KeptConnection> thread_reader(const std::filesystem::path& file,
                                                   const OpenOptions& options);

/// `sql` prepared on `db`: kept with `db` when a StatementScope of this thread binds it or it is one of
/// this thread's kept connections (prepared once for the connection's life), else prepared for this use
/// alone. For statements run on every call of a
/// frequent operation.
[[nodiscard]] StatementUse kept_statement(Database& db, const std::string& sql);

/// What `db` keeps besides itself when a StatementScope of this thread binds it or it is one of this
/// thread's kept connections, else null: for state derived from its rows (`file_state`). Valid while
/// the caller holds `db`.
[[nodiscard]] KeptStatements* kept_of(Database& db);

/// While it lives, kept_statement on `db` from this thread prepares into `kept`: for a writer that owns its
/// connection and runs the same statements once per item (one transaction per message), through helpers
/// that take only the connection. Scopes nest; the innermost one of a connection wins. Lives on the stack
/// of the thread that uses `db`, and `kept` outlives it.
class StatementScope final
{
public:
    StatementScope(Database& db, KeptStatements& kept);
    ~StatementScope();
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;

private:
    friend StatementUse kept_statement(Database& db, const std::string& sql);
    friend KeptStatements* kept_of(Database& db);
    friend const std::set<std::string, std::less<>>* scoped_columns(Database& db, std::string_view table);

    Database* m_db;
    KeptStatements* m_kept;
    StatementScope* m_outer;
};

/// The column names of `table` as kept by the StatementScope of this thread that binds `db`, else by `db`
/// when it is one of this thread's kept connections (KeptStatements::columns: read again after any schema
/// change), null when neither. pragma_table_info
/// prepares a statement of its own on every run, so schema checks made per item read this instead.
[[nodiscard]] const std::set<std::string, std::less<>>* scoped_columns(Database& db, std::string_view table);

/// Closes this thread's kept connection to `file` (with any options), e.g. after a failure on it.
void drop_thread_reader(const std::filesystem::path& file);

// Every connection kept open between uses (thread_reader's, parked ones, KeepOpen) is closed by one rule:
// while the path still names the file it was opened on, normally; otherwise without a checkpoint. SQLite's
// last close of a file folds the log in and then deletes "<path>-wal" and "<path>-shm" by name, and once
// the file has been replaced those names belong to the new file: its committed rows would go with them.

/// An idle connection given back by its owner, kept for this thread's next take_parked_connection: one
/// per thread (a connection parked before is closed). `identity` is the file the path named both before
/// and after the connection was opened, so SQLite opened that file; none: closed now instead. No file
/// descriptor of ours is held on the file: closing one would drop every lock the process's connections
/// hold on it, and another process's last close would then delete the log they still write to.
/// `kept` (statements of `db`, none of them being stepped) stays with it; null: a new, empty set.
void park_connection(const std::filesystem::path& file,
                     std::optional<FileIdentity> identity,
                     std::unique_ptr<Database> db,
                     std::shared_ptr<KeptStatements> kept = nullptr);

struct ParkedConnection
{
    std::unique_ptr<Database> db;
    std::optional<FileIdentity> identity;
    std::shared_ptr<KeptStatements> kept; // its statements, kept since it was first opened; never null
};

/// This thread's parked connection when it was opened on the very file `file` names now; a parked one
/// of another file is closed. The caller owns both and gives them back with park_connection or
/// close_connection.
[[nodiscard]] std::optional<ParkedConnection> take_parked_connection(const std::filesystem::path& file);

/// Closes this thread's parked connection (a thread about to move or replace a database file).
void drop_parked_connection();

/// Closes `db`, opened on the file of `identity` (none: unknown) that `file` named, by the rule above.
void close_connection(const std::filesystem::path& file,
                      const std::optional<FileIdentity>& identity,
                      std::unique_ptr<Database> db);

/// A connection held open for as long as the object lives, used by nobody: it keeps the file's log from
/// being folded in and deleted whenever another connection of the process closes. Released (closed) with
/// the other kept connections before the file is moved.
class KeepOpen final
{
public:
    KeepOpen() = default;
    [[nodiscard]] static Result<KeepOpen> open(const std::filesystem::path& file, const OpenOptions& options);
    ~KeepOpen();
    KeepOpen(KeepOpen&& other) noexcept;
    KeepOpen& operator=(KeepOpen&& other) noexcept;
    KeepOpen(const KeepOpen&) = delete;
    KeepOpen& operator=(const KeepOpen&) = delete;

    /// Open, and not released for a replacement of its file since.
    [[nodiscard]] bool held() const;

private:
    std::shared_ptr<void> m_held;
};

/// Runs `replace`, which moves, replaces or removes `file` (a quarantine, a restore), once every kept
/// connection to it that no thread is using now has been closed (normally: the file is still there), on
/// behalf of the threads that keep them; those in use are no longer handed out and close without a
/// checkpoint when their use ends. No kept connection closes with a checkpoint while `replace` runs, so
/// none can fold its log into, or delete the companions of, the file that takes the path. `replace` must
/// not close a kept connection itself.
[[nodiscard]] Result<void> with_kept_connections_released(const std::filesystem::path& file,
                                                          const std::function<Result<void>()>& replace);

} // namespace qv::storage::sqlite
