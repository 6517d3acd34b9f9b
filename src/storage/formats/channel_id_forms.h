#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::storage {

/// A peer as handed to the MTProto client: a marked integer id, or a text (username, "me", as stored).
using PeerRef = std::variant<std::int64_t, std::string>;

/// True for the Saved Messages aliases (trimmed, case-folded).
[[nodiscard]] bool is_saved_messages_peer(std::string_view value);

/// The digits of "-100<digits>" or "-<digits>"; otherwise the trimmed text.
[[nodiscard]] std::string bare_channel_id(std::string_view value);

/// The peer form for the client: "@name" as text, "-100<digits>" and all digits as the -100 integer,
/// any other integer text as that integer, otherwise the text (an empty value unchanged).
[[nodiscard]] PeerRef mtproto_channel_id(std::string_view value);

/// Ordered, duplicate-free peers to try for a stored channel id.
[[nodiscard]] std::vector<PeerRef> mtproto_entity_candidates(std::string_view value);

/// Ordered, duplicate-free texts for index lookups: trimmed, bare, -100<bare>, -<bare>.
[[nodiscard]] std::vector<std::string> channel_id_variants(std::string_view value);

/// The text without one leading "-100" (not trimmed): the bulk operations' bare form.
[[nodiscard]] std::string strip_channel_prefix(std::string_view value);

/// The distinct non-empty texts among the trimmed text, its prefix-stripped form and "-100" + that form:
/// the spellings a channel id may be stored under by the bulk operations (unordered).
[[nodiscard]] std::vector<std::string> channel_prefix_variants(std::string_view value);

/// The integer peer "-100" + strip_channel_prefix(value); std::invalid_argument when the bare part is no
/// decimal integer (a username, "me").
[[nodiscard]] std::int64_t marked_channel_peer(std::string_view value);

/// A name safe for a local file; "unnamed_file" when nothing is left.
[[nodiscard]] std::string sanitize_filename(std::string_view name);

} // namespace qv::storage
