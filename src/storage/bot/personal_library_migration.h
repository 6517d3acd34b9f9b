#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "storage/sqlite/connection.h"

// Brings the personal-library tables of early builds (content references, favourites, watch history) to
// today's layout in place: missing columns, normalised values, one reference per target and per token with
// every favourite and history row pointing at a survivor, duplicates removed, then the unique indexes, the
// id triggers and the record. A current file is recognised at once and left alone.
namespace qv::storage::bot {

inline constexpr const char* kPersonalLibraryMigration = "personal-library-ref-integrity-v2";

/// Runs the migration on the bootstrap's connection. Its first row change opens a transaction
/// (BEGIN IMMEDIATE) that it leaves open for the bootstrap to commit; before that, a file holding rows is
/// copied (backups/schema-upgrade beside `file`). Failures throw; closing the connection then discards
/// every row change, index, trigger and the record.
void ensure_personal_library_schema(sqlite::Database& db, const std::filesystem::path& file);

/// Keeps, for every group of rows equal in `columns` (NULLs equal), only the row with the greatest rowid.
void deduplicate_for_unique_index(sqlite::Database& db,
                                  std::string_view table,
                                  std::initializer_list<std::string_view> columns);

/// The first unoccupied SHA-256 prefix (16, 20, 24, 32, 40, 48 hex) of `target_key`, else the first 48 hex
/// of SHA-256(key NUL rowid NUL n) for n = 0, 1, ... that is unoccupied.
[[nodiscard]] std::string migration_unique_ref_token(std::string_view target_key,
                                                     const std::set<std::string, std::less<>>& occupied,
                                                     std::int64_t rowid);
/// The target named by a history row's snapshot: its target_key, else its file, else its folder; "" if none.
[[nodiscard]] std::string migration_snapshot_target_key(std::string_view snapshot_json);
/// The explicit, complete file target of a media key ("movie:file:<channel>:<message>"), else "".
[[nodiscard]] std::string migration_media_key_target_key(std::string_view media_key);

namespace testing {
/// Runs on the migration's connection after duplicates were removed, before the unique indexes; empty: none.
void set_after_repair(std::function<void(sqlite::Database&)> hook);
} // namespace testing

} // namespace qv::storage::bot
