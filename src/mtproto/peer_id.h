#pragma once

#include <cstdint>
#include <string>

#include "mtproto/types.h"

namespace mtproto {

/// Channels are marked as -(kChannelMarkBase + id), read as text "-100<id>".
inline constexpr std::int64_t kChannelMarkBase = 1000000000000;

[[nodiscard]] PeerId marked_channel(std::int64_t bare);
[[nodiscard]] PeerId marked_chat(std::int64_t bare);
[[nodiscard]] PeerId marked_user(std::int64_t id);
/// The positive id behind a marked id.
[[nodiscard]] std::int64_t bare_id(PeerId peer);
[[nodiscard]] PeerKind kind_of(PeerId peer);
[[nodiscard]] PeerId marked_id(const InputPeer& peer);
[[nodiscard]] std::string_view kind_text(PeerKind kind); // "user", "chat", "channel"

} // namespace mtproto
