#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/result.h"

namespace qv::storage::sqlite {

using Database = SQLite::Database;

/// Per-family choices; every connection also gets busy_timeout (busy policy) and recursive_triggers=ON.
struct OpenOptions
{
    bool create = true; // create the file when missing
    bool read_only = false;
    bool wal = false;                        // PRAGMA journal_mode=WAL
    bool foreign_keys = false;               // PRAGMA foreign_keys=ON
    std::optional<std::string> synchronous;  // PRAGMA synchronous=<value> ("NORMAL", "FULL")
    std::optional<double> lock_wait_seconds; // caller's lock wait; none: the policy's default
};

/// The one connection factory. Database errors are values (code database, or busy when locked).
[[nodiscard]] Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                     const OpenOptions& options = {});

/// True for SQLite "database is locked" / "database is busy" failures (by code or by text).
[[nodiscard]] bool is_busy_error(const std::exception& error);
[[nodiscard]] bool is_busy_message(std::string_view message);

struct RetryPolicy
{
    int attempts = 5;
    std::chrono::milliseconds first_delay{250};
    double growth = 2.0;
    std::chrono::milliseconds max_delay{5000};
    /// Called after each busy attempt (1-based) with SQLite's message, before the back-off; may be empty.
    std::function<void(int attempt, const std::string& message)> on_busy;
};

/// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; on a busy/locked failure rolls back, waits with
/// exponential back-off and runs the whole body again. Any other exception rolls back and becomes an Error.
/// `body` must be repeatable: it is the whole transaction.
[[nodiscard]] Result<void>
write_transaction(Database& db, const std::function<void(Database&)>& body, const RetryPolicy& retry = {});

/// True when the table has the column (PRAGMA table_info).
[[nodiscard]] bool has_column(Database& db, std::string_view table, std::string_view column);
/// ALTER TABLE ADD COLUMN unless present; returns true when it added the column. Names must be identifiers
/// ([A-Za-z_][A-Za-z0-9_]*, else std::invalid_argument); `declaration` is code ("TEXT DEFAULT ''"), never
/// input. SQL failures throw SQLite::Exception: call it inside write_transaction or a migration's try block.
bool add_column_if_missing(Database& db,
                           std::string_view table,
                           std::string_view column,
                           std::string_view declaration);
[[nodiscard]] bool has_table(Database& db, std::string_view table);

/// Copies a database file through SQLite's online backup API (consistent even while others write).
[[nodiscard]] Result<void> backup_file(const std::filesystem::path& source,
                                       const std::filesystem::path& target);
/// Copies an open connection's main database into `target`. The copy is written beside `target` and renamed
/// over it when complete, so a failure leaves no half-written file; a target with a -wal companion is
/// refused.
[[nodiscard]] Result<void> backup_to(Database& source, const std::filesystem::path& target);

/// Moves `file` and its -wal/-shm/-journal companions into `folder` as "<name>.malformed-<YYYYmmdd-HHMMSS>";
/// never deletes. Returns the new path of the main file.
/// Companions keep their suffix after the new name ("database.db.malformed-20261219-031500-wal"), so SQLite
/// still pairs them when the quarantined copy is opened. An existing name is never overwritten: "-1", "-2"
/// ... follow the stamp. When one move fails, the files already moved go back and the error is returned.
[[nodiscard]] Result<std::filesystem::path> quarantine(const std::filesystem::path& file,
                                                       const std::filesystem::path& folder);
/// The same with the stamp taken from `now` (local time).
[[nodiscard]] Result<std::filesystem::path> quarantine(const std::filesystem::path& file,
                                                       const std::filesystem::path& folder,
                                                       std::chrono::system_clock::time_point now);

} // namespace qv::storage::sqlite
