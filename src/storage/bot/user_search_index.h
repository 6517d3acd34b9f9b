#pragma once

#include <string_view>

#include "storage/sqlite/connection.h"

// The trigram index of the users' folded names (bot_user_search_fts, kept stale-marked by triggers on
// users): a name search reads the index instead of folding every user's names. Thread: blocking, on the
// caller's bot database connection.
namespace qv::storage::bot {

/// The temporary table of the matching ids that fill_user_search_candidates fills: `temp.<name>(id)`.
inline constexpr const char* kUserSearchCandidates = "qv_user_search_candidates";

/// Folds the names of the users marked stale into the index, in one write transaction; nothing when none
/// is stale. Throws SQLite's errors (a busy file among them): a stale row is read in full meanwhile.
void refresh_user_search_index(sqlite::Database& db);

/// Inside the caller's read transaction: the ids of the users the search's condition (build_user_search_sql)
/// finds, into the candidates table: the index's matches on fresh rows, the condition itself on stale ones.
/// False when the index cannot narrow this text (digits, fewer than three characters, a missing index or one
/// out of step with users): the caller then reads every row.
[[nodiscard]] bool fill_user_search_candidates(sqlite::Database& db, std::string_view search_text);

} // namespace qv::storage::bot
