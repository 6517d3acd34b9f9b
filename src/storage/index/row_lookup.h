#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {
class KeptStatements;
}

// Deterministic lookups of files rows whose identifiers may be Fernet tokens: two indexed keyed-hash
// columns beside the tokens, filled on every write and backfilled once per lookup key.
namespace qv::storage::index {

inline constexpr std::string_view kLookupHashColumn = "lookup_hash";
inline constexpr std::string_view kChannelLookupHashColumn = "channel_lookup_hash";
// app_state key holding the fingerprint of the key the stored hashes were made with
inline constexpr std::string_view kLookupKeySignatureKey = "files_lookup_key_sig";

/// True when nothing is left to fill: the keys are off, or the columns exist, were made with this key and
/// no row lacks its hash. Reads only.
[[nodiscard]] bool lookup_hashes_current(sqlite::Database& db, const IdentifierKeys& keys);

/// Adds the hash columns and indexes when missing and fills the rows that lack their hashes (every row when
/// the key changed). Does nothing when the keys are off. Throws SQLite::Exception: run it inside the
/// caller's write transaction.
void ensure_lookup_hashes_in_conn(sqlite::Database& db, const IdentifierKeys& keys);

/// The same in its own write transaction, taken only when something is missing.
[[nodiscard]] Result<void> ensure_lookup_hashes(sqlite::Database& db, const IdentifierKeys& keys);

/// Writes the two hashes of one row from its plain identifiers. Throws SQLite::Exception.
void set_row_lookup_hashes(sqlite::Database& db,
                           const IdentifierKeys& keys,
                           std::int64_t rowid,
                           std::string_view channel_id,
                           std::string_view message_id);

/// Row ids of the files rows of the pair: the stored texts exactly or, with the keys on, the pair hash.
/// Throws SQLite::Exception.
[[nodiscard]] std::vector<std::int64_t> find_file_rowids(sqlite::Database& db,
                                                         const IdentifierKeys& keys,
                                                         std::string_view channel_id,
                                                         std::string_view message_id);
/// The same on a kept connection, with its kept statements and column set.
[[nodiscard]] std::vector<std::int64_t> find_file_rowids(sqlite::KeptStatements& kept,
                                                         const IdentifierKeys& keys,
                                                         std::string_view channel_id,
                                                         std::string_view message_id);

} // namespace qv::storage::index
