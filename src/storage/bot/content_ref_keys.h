#pragma once

#include <string>
#include <string_view>

#include "storage/sqlite/connection.h"

// The canonical identity of a content reference's target: the forms under which two descriptors of one
// file or folder compare equal. Identity only: stored rows keep the channel text they were given.
namespace qv::storage::bot {

/// Trimmed: "" stays ""; "qvmulti" in any case is "qvmulti"; "-100<digits>", "+<digits>" and "<digits>"
/// become the number (leading zeros dropped); any other text is case-folded.
[[nodiscard]] std::string canonical_channel_id(std::string_view text);

/// Trimmed: "file:<channel>:<rest>" (prefix in any case) becomes "file:" + the canonical channel + ":" + the
/// trimmed rest; "folder:<id>" becomes "folder:" + the trimmed id; anything else stays as it is.
[[nodiscard]] std::string canonical_target_key(std::string_view text);

/// The token a new reference of `target_key` gets: the first SHA-256 prefix (16, 20, 24, 32, 40, 48 hex)
/// that no row of bot_content_refs holds, or that this target's own row holds; else the first 48 hex of
/// SHA-256(key NUL n) for n = 0, 1, ... under the same rule. (The repair of early files keeps its own rule,
/// which also mixes in the row id.) SQL failures throw SQLite::Exception.
[[nodiscard]] std::string allocate_content_ref_token(sqlite::Database& db, std::string_view target_key);

} // namespace qv::storage::bot
