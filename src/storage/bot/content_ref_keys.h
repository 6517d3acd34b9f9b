#pragma once

#include <string>
#include <string_view>

// The canonical identity of a content reference's target: the forms under which two descriptors of one
// file or folder compare equal. Identity only: stored rows keep the channel text they were given.
namespace qv::storage::bot {

/// Trimmed: "" stays ""; "qvmulti" in any case is "qvmulti"; "-100<digits>", "+<digits>" and "<digits>"
/// become the number (leading zeros dropped); any other text is case-folded.
[[nodiscard]] std::string canonical_channel_id(std::string_view text);

/// Trimmed: "file:<channel>:<rest>" (prefix in any case) becomes "file:" + the canonical channel + ":" + the
/// trimmed rest; "folder:<id>" becomes "folder:" + the trimmed id; anything else stays as it is.
[[nodiscard]] std::string canonical_target_key(std::string_view text);

} // namespace qv::storage::bot
