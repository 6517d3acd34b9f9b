#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/atomic_file.h"
#include "base/result.h"
#include "storage/sqlite/failure.h"

namespace SQLite {
class Column;
} // namespace SQLite

namespace qv::storage::sqlite {

using Database = SQLite::Database;

/// A text column; NULL reads as empty text.
[[nodiscard]] std::string column_text(const SQLite::Column& column);
/// A text column; NULL reads as none.
[[nodiscard]] std::optional<std::string> column_optional_text(const SQLite::Column& column);

/// Per-family choices; every connection also gets busy_timeout (busy policy) and recursive_triggers=ON.
struct OpenOptions
{
    bool create = true; // create the file when missing
    bool read_only = false;
    /// Read-only on the bytes as they are: no lock, no journal or WAL recovery, nothing written beside
    /// the file (URI immutable=1). Only for a file no one else uses, such as a probe at start-up.
    bool immutable = false;
    bool wal = false;                        // PRAGMA journal_mode=WAL
    bool foreign_keys = false;               // PRAGMA foreign_keys=ON
    std::optional<std::string> synchronous;  // PRAGMA synchronous=<value> ("NORMAL", "FULL")
    std::optional<double> lock_wait_seconds; // caller's lock wait; none: the policy's default
    bool no_follow = false;                  // refuse a symbolic link in place of the file (SQLITE_OPEN_NOFOLLOW)
    /// Mode of a file this open creates, and the most a writing open leaves on an existing file and its
    /// -wal/-shm/-journal (SQLite gives the companions the file's mode). Owner-only by default: every
    /// database of the product lives in the data root or in a folder the user chose for it.
    std::optional<std::filesystem::perms> file_mode = kPrivateFileMode;
};

/// The one connection factory. Database errors are values, their code from the failure classifier.
[[nodiscard]] Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                     const OpenOptions& options = {});
/// The same, throwing SQLite::Exception (with SQLite's extended result code) for callers that must tell
/// failures apart by code.
[[nodiscard]] std::unique_ptr<Database> open_or_throw(const std::filesystem::path& file,
                                                      const OpenOptions& options = {});

/// True for failures the classifier calls busy (SQLITE_BUSY, SQLITE_LOCKED, SQLITE_PROTOCOL, or a
/// TransactionAbort whose Error is busy); never judged by text.
[[nodiscard]] bool is_busy_error(const std::exception& error);

/// The one busy retry of the tree, with its parameters: `attempts` tries (at least one) with an exponential
/// back-off between them. write_transaction repeats its body with it; stores repeat whole operations with
/// retry_while_busy.
struct RetryPolicy
{
    int attempts = 5;
    std::chrono::milliseconds first_delay{250};
    double growth = 2.0;
    std::chrono::milliseconds max_delay{5000};
    /// Called after each busy attempt (1-based) with the failure's text, before the back-off; may be empty.
    std::function<void(int attempt, const std::string& message)> on_busy;
    /// How the back-off waits; empty: the calling thread sleeps (database work runs on the worker pool,
    /// never on an event loop). Tests record the waits instead.
    std::function<void(std::chrono::milliseconds)> sleep;

    /// The wait after `failed` (1-based) busy attempts: first_delay * growth^(failed - 1), at most max_delay.
    [[nodiscard]] std::chrono::milliseconds delay_after(int failed) const;
    /// Waits delay_after(failed) through `sleep`.
    void wait_after(int failed) const;
};

/// Runs `operation` again while it fails busy (classify of its Error), as `retry` says; returns the first
/// result that is not busy, or the last busy one.
template <class T>
[[nodiscard]] Result<T> retry_while_busy(const RetryPolicy& retry,
                                         const std::function<Result<T>()>& operation)
{
    const int attempts = retry.attempts < 1 ? 1 : retry.attempts;
    for (int attempt = 1;; ++attempt) {
        Result<T> outcome = operation();
        if (outcome.ok() || classify(outcome.error()) != FailureKind::busy)
            return outcome;
        if (retry.on_busy)
            retry.on_busy(attempt, outcome.error().message);
        if (attempt >= attempts)
            return outcome;
        retry.wait_after(attempt);
    }
}

/// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; on a busy failure (is_busy_error) rolls back, waits with
/// exponential back-off and runs the whole body again. Any other exception rolls back and becomes an Error
/// (a TransactionAbort's own Error).
/// `body` must be repeatable: it is the whole transaction.
[[nodiscard]] Result<void>
write_transaction(Database& db, const std::function<void(Database&)>& body, const RetryPolicy& retry = {});

/// "?, ?, ?": `count` bound parameters for an IN list (callers keep lists below SQLite's parameter limit).
[[nodiscard]] std::string placeholders(std::size_t count);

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

/// The -wal, -shm and -journal suffixes SQLite appends to a database file's name.
[[nodiscard]] const std::vector<std::string_view>& companion_suffixes();

/// One file of a database set moved or copied elsewhere.
struct SetFile
{
    std::filesystem::path from;
    std::filesystem::path to;
};

/// The one quarantine of a database set: moves `file` and its -wal/-shm/-journal companions (those present)
/// into `folder` (created 0700) as "<name>.malformed-<YYYYmmdd-HHMMSS>"; never deletes, never replaces.
/// Companions keep their suffix after the new name ("database.db.malformed-20261219-031500-wal"), so SQLite
/// still pairs them when the quarantined copy is opened; the set shares one name, so a second quarantine in
/// the same second moves the whole set to "-1", "-2" ... When one move fails, the files already moved go
/// back and the error is returned. The moved files are made owner-only. Returns the moves, main file first.
[[nodiscard]] Result<std::vector<SetFile>> quarantine_set(const std::filesystem::path& file,
                                                          const std::filesystem::path& folder,
                                                          std::chrono::system_clock::time_point now);
/// quarantine_set, returning the new path of the main file.
[[nodiscard]] Result<std::filesystem::path> quarantine(const std::filesystem::path& file,
                                                       const std::filesystem::path& folder);
/// The same with the stamp taken from `now` (local time).
[[nodiscard]] Result<std::filesystem::path> quarantine(const std::filesystem::path& file,
                                                       const std::filesystem::path& folder,
                                                       std::chrono::system_clock::time_point now);

/// True when the next writing open would let SQLite recover the file from a companion: a -journal or a
/// -wal holding bytes.
[[nodiscard]] bool has_recovery_companions(const std::filesystem::path& file);
/// Copies the file and its companions byte for byte into `<backups>/pre-recovery-<stamp>` (0700, files
/// 0600; "-1", "-2" ... when the folder exists), so that whatever SQLite's recovery does to them, the
/// bytes that were there stay. Returns the folder; an error when any file could not be copied (the
/// partial folder is left, nothing else is touched).
[[nodiscard]] Result<std::filesystem::path>
copy_set_before_recovery(const std::filesystem::path& file,
                         const std::filesystem::path& backups,
                         std::chrono::system_clock::time_point now);

/// Copies a database file or one of its companions byte for byte to `target` (0600, put in place whole; an
/// existing target is an error unless `replace`). The copy is read by a child process: closing a descriptor
/// of this process on the file would drop every lock its own connections hold there, and another process's
/// last close would then fold in and delete the log they still write to.
[[nodiscard]] Result<void>
copy_database_file(const std::filesystem::path& source, const std::filesystem::path& target, bool replace);

/// Moves `file`, its companions and the `extra` files (those present) into a new folder
/// `<backups>/<prefix>-<YYYYmmdd-HHMMSS>` (0700; "-1", "-2" ... when it exists) under their own names,
/// owner-only; never deletes, never replaces. When one move fails, the files already moved go back, the
/// folder is removed and the error is returned. Returns the folder.
[[nodiscard]] Result<std::filesystem::path> move_set_aside(const std::filesystem::path& file,
                                                           const std::vector<std::filesystem::path>& extra,
                                                           const std::filesystem::path& backups,
                                                           std::string_view prefix,
                                                           std::chrono::system_clock::time_point now);

} // namespace qv::storage::sqlite
