#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "base/result.h"
#include "storage/sqlite/connection.h"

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
    explicit KeptStatements(Database& db)
        : m_db(db)
    {}

    KeptStatements(const KeptStatements&) = delete;
    KeptStatements& operator=(const KeptStatements&) = delete;

    /// The prepared statement for `sql`, with its bindings cleared; prepared on first use. SQLite prepares
    /// it again by itself when the schema changed.
    [[nodiscard]] StatementUse statement(const std::string& sql);

    /// The column names of `table` (empty when it does not exist). Read again whenever the file's schema
    /// version moved since the last call, so a column added or dropped by any connection is seen by the
    /// next call. The set stays valid until the next call.
    [[nodiscard]] const std::set<std::string, std::less<>>& columns(std::string_view table);

private:
    Database& m_db;
    std::int64_t m_schema_version = -1;
    std::map<std::string, std::shared_ptr<SQLite::Statement>, std::less<>> m_statements;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> m_columns;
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

/// `sql` prepared on `db`: kept with `db` when it is one of this thread's kept connections (prepared once
/// for the connection's life), else prepared for this use alone. For statements run on every call of a
/// frequent operation.
[[nodiscard]] StatementUse kept_statement(Database& db, const std::string& sql);

/// Closes this thread's kept connection to `file` (with any options), e.g. after a failure on it.
void drop_thread_reader(const std::filesystem::path& file);

} // namespace qv::storage::sqlite
