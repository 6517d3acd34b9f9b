#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mtproto/session_file.h"
#include "mtproto/types.h"

namespace mtproto {

/// "@name", "name", "t.me/name", "https://t.me/name" -> "name"; a phone keeps its "+".
[[nodiscard]] std::string peer_text(std::string_view text);
/// "me" and "self", in any case and with blanks around: the client's own account.
[[nodiscard]] bool is_self_text(std::string_view text);

/// The peers one client has seen and their access hashes, found by id, username (any case) or phone:
/// hashes are per account, so every client keeps its own.
class PeerCache final
{
public:
    /// Keeps `peer`; a "min" user or channel (hash 0) keeps the hash already known. Returns what is kept;
    /// `changed`, when given, tells whether that differs from what was held (a session file need not be
    /// written again for a peer seen unchanged).
    const CachedPeer& remember(CachedPeer peer, bool* changed = nullptr);
    /// The same for an entity of an answer.
    const CachedPeer& learn(const Entity& entity, bool* changed = nullptr);

    /// The input peer for `ref` from what is known; `self` answers "me" and Self.
    [[nodiscard]] std::optional<InputPeer> find(const PeerRef& ref, std::optional<InputPeer> self) const;

private:
    using Key = std::pair<PeerKind, std::int64_t>;
    std::map<Key, CachedPeer> m_peers;
    std::map<std::string, Key> m_by_username, m_by_phone;
};

} // namespace mtproto
