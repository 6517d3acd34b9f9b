#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/index/index_names.h"
#include "storage/sqlite/connection.h"

// database.db: where it is, how a connection is opened, the start-up check with quarantine, and the
// creation and upgrade of the schema to PRAGMA user_version 203 (201, and then the retired indexes dropped).
namespace qv::storage::index {

inline constexpr std::string_view kDefaultDbName = "database.db";

/// The index path: the setting DB_NAME (settings read through a 2 s cache of the current settings file:
/// another file is read at once), else "database.db" (relative to the working directory, which the
/// launcher sets to the data root). Refreshes DB_NAME().
[[nodiscard]] std::filesystem::path get_db_name();
/// The path as first read in this process.
[[nodiscard]] std::filesystem::path DB_NAME();

/// An ordinary connection: lock wait max(30 s, busy timeout), foreign keys on, recursive triggers on.
[[nodiscard]] Result<std::unique_ptr<sqlite::Database>>
open_index_connection(const std::filesystem::path& db_path,
                      std::optional<double> lock_wait_seconds = std::nullopt);

/// PRAGMA user_version, 0 when it cannot be read.
[[nodiscard]] int get_user_version(sqlite::Database& db);

[[nodiscard]] constexpr int target_user_version()
{
    return kTargetUserVersion;
}

/// The start-up maintenance test: the version is below target_user_version(), a core table is missing, or the
/// counter columns, triggers or layout signature are missing (a failed or skipped migration is retried).
[[nodiscard]] bool schema_upgrade_needed(sqlite::Database& db);

struct ValidationOptions
{
    bool full_check = false; // PRAGMA integrity_check
    double lock_wait_seconds = 5.0;
};

/// true: the file is missing or passed its check (read without write access). false: it was empty, or
/// SQLite called it corrupt or not a database, or the check failed, and it was moved with its companions to
/// backups/malformed-db (the next step starts from a missing file). Any other failure is an error
/// "Database non accessibile: ..." and nothing is moved. A hot journal is copied to
/// backups/pre-recovery-<stamp>/ before the caller's writing open rolls it back.
[[nodiscard]] Result<bool> validate_database(const std::filesystem::path& db_path,
                                             const ValidationOptions& options = {});

/// Moves the database and its -wal/-shm/-journal companions into backups/malformed-db beside it, as one set
/// (sqlite::quarantine_set). Never deletes. The new name of the database, or why it could not be moved (the
/// file then stays where it was, and the caller must not build a database over it).
[[nodiscard]] Result<std::filesystem::path> quarantine_current_database(const std::filesystem::path& db_path,
                                                                        std::string_view reason);

/// Validates, copies when a schema change is due, creates or completes the schema, drops the retired
/// indexes (retired_indexes.h) and stamps target_user_version()
/// (only once the counter migration has succeeded).
[[nodiscard]] Result<void> create_tables(const std::filesystem::path& db_path,
                                         const ValidationOptions& options = {});
[[nodiscard]] Result<void> create_tables();

} // namespace qv::storage::index
