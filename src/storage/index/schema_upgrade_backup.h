#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::index {

/// The reason as it appears in the copy's folder name: characters other than ASCII letters, digits, '-' and
/// '_' become '-', leading/trailing '-' and '_' dropped, at most 80 characters, "schema-upgrade" when empty.
[[nodiscard]] std::string sanitize_backup_reason(std::string_view reason);

/// The copy taken before a schema change, in backups/schema-upgrade/<stamp>-<reason>/ beside the database,
/// with manifest.json. SQLite's online backup (through `source_conn` when given), else byte copies of the
/// database and its -wal/-shm files in raw-files/. nullopt when the database is missing or empty; an error
/// when no copy could be made (the caller must then not change the schema).
[[nodiscard]] Result<std::optional<std::filesystem::path>>
backup_database_before_schema_upgrade(const std::filesystem::path& db_path,
                                      std::string_view reason = "schema-upgrade",
                                      sqlite::Database* source_conn = nullptr);

} // namespace qv::storage::index
