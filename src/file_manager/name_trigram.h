#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// A trigram index of the file names, so a search for a part of a name need not read every row. It only
// narrows: every candidate is checked again with LIKE on its files row, so the results are exactly LIKE's.
// The index keeps its own copy of each name under the row's rowid and follows files through triggers.
namespace qv::file_manager {

inline constexpr std::string_view kNameTrigramTable = "files_name_trigram";

/// Creates the index, its three triggers and its first fill in one write transaction when any is missing.
[[nodiscard]] Result<void> ensure_name_trigram_index(storage::sqlite::Database& db);

/// True when the index and its triggers exist (only then does it hold every name).
[[nodiscard]] bool name_trigram_ready(storage::sqlite::Database& db);

/// True when the searched text has at least three characters: only then can the trigram index narrow the
/// rows.
[[nodiscard]] bool text_uses_trigrams(std::string_view text);

/// The rowids of files rows whose name may contain `text` (taken literally, '%' and '_' included; case
/// folded at least as widely as LIKE does, so the rows LIKE keeps are among them); nullopt when there are
/// more than `cap`. Throws SQLite::Exception.
[[nodiscard]] std::optional<std::vector<std::int64_t>>
trigram_candidates(storage::sqlite::Database& db, std::string_view text, std::size_t cap);

} // namespace qv::file_manager
