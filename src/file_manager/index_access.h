#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/ids.h"
#include "base/result.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/file_identity.h"

namespace qv::storage::sqlite {
class KeptStatements;
} // namespace qv::storage::sqlite

// The file manager's way into database.db: its constants, its connection factory with the PRAGMAs that
// favour a large index read page by page, the column probe every statement is composed from, and the
// listing and search indexes.
namespace qv::file_manager {

inline constexpr std::string_view ROOT_FOLDER_ID = "0000000000";
inline constexpr std::array<std::string_view, 3> DEFAULT_SIDECAR_EXTS = {
    ".qvpath", ".path.txt", ".quiverlypath"};

inline constexpr double kDefaultConnectionTimeoutSeconds = 30.0;

/// The index every operation works on: the database file and the identifier keys its rows were written
/// with. Results always carry plain identifiers.
struct IndexRef
{
    std::filesystem::path db_path;
    storage::index::IdentifierKeys keys;

    /// DB_NAME of the settings and the identifier cipher of the settings as they are now.
    [[nodiscard]] static IndexRef current();
};

/// An empty folder id means the root throughout the file manager.
[[nodiscard]] FolderId folder_or_root(const FolderId& id);

/// Gives a connection back when its owner is done with it: kept, with its prepared statements, for the next
/// call on the same thread when it holds no open transaction, else closed.
class ConnectionRelease
{
public:
    ConnectionRelease() = default;

    ConnectionRelease(std::string path,
                      std::optional<storage::sqlite::FileIdentity> identity,
                      std::shared_ptr<storage::sqlite::KeptStatements> kept)
        : m_path(std::move(path))
        , m_identity(identity)
        , m_kept(std::move(kept))
    {}

    void operator()(storage::sqlite::Database* db);

    /// The connection's kept statements (null only for a default-made release).
    [[nodiscard]] storage::sqlite::KeptStatements* kept() const { return m_kept.get(); }

private:
    std::string m_path;
    std::optional<storage::sqlite::FileIdentity> m_identity; // the file opened; none: never kept
    std::shared_ptr<storage::sqlite::KeptStatements> m_kept;
};

using Connection = std::unique_ptr<storage::sqlite::Database, ConnectionRelease>;

/// The prepared statements `connection` keeps while this thread reuses it: for the statements of frequent
/// operations. Every use must end before the connection is released.
[[nodiscard]] storage::sqlite::KeptStatements& connection_statements(Connection& connection);

/// A connection the caller owns until it goes out of scope; one thread uses it at a time. Lock wait and
/// busy timeout max(30 s, `timeout_seconds`), the listing PRAGMAs, the caption-sync schema (a failure there
/// is logged at debug level and the connection is still returned). A missing database file is not_found:
/// the factory never leaves an empty database behind a mistyped path.
/// Each thread keeps its last released connection and hands it out again for the same file, so a page
/// read after a page finds SQLite's page cache warm; it is reused only while the path still names the very
/// file it was opened on and no transaction is open on it.
[[nodiscard]] Result<Connection> get_db_connection(const std::filesystem::path& db_path,
                                                   double timeout_seconds = kDefaultConnectionTimeoutSeconds);

/// Closes this thread's kept connection (a thread that is about to move or replace a database file).
void release_thread_connection();

/// The busy timeout a connection of `timeout_seconds` gets: max(30, timeout) seconds, 30 for 0 or less.
[[nodiscard]] int connection_busy_timeout_ms(double timeout_seconds);

/// The column names of a table; empty when it is missing or the probe fails. Probed per statement, so a
/// schema change made by another connection is seen by the next operation.
[[nodiscard]] std::set<std::string, std::less<>> table_columns(storage::sqlite::Database& db,
                                                               std::string_view table_name);

/// Drops a temporary table of this connection; a failure only leaves it for the next operation to recreate.
void drop_temp_table_quietly(storage::sqlite::Database& db, std::string_view table);

/// `folders` has both subtree file counters.
[[nodiscard]] bool db_has_folder_counters(storage::sqlite::Database& db);
/// `folders` has child_folders_active_count.
[[nodiscard]] bool db_has_child_folder_counter(storage::sqlite::Database& db);

/// Creates the listing and search indexes that are missing (those whose column is absent are skipped);
/// stops quietly at the first one that cannot be created. Then the full-text name index of the search.
void ensure_search_indexes(const std::filesystem::path& db_path);

/// Whether every index ensure_search_indexes makes (those whose column is absent do not count, nor the
/// tables that are missing) is there, from a look at sqlite_master on a read-only connection that writes
/// nothing. A file that cannot be read is an error.
[[nodiscard]] Result<bool> search_indexes_present(const std::filesystem::path& db_path);

} // namespace qv::file_manager
