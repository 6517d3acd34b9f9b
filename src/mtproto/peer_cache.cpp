/*
 * Remembers peers by kind and id, and turns the different ways of naming a peer into an InputPeer.
 * learn() reduces an entity to a CachedPeer and hands it to remember(), which also files its key
 * under username and phone; find() goes from such a text to the key and from there to the entry.
 * Both sides have to normalise usernames alike, or a stored peer is not found.
 */
#include "mtproto/peer_cache.h"

#include <variant>

#include "base/text/ascii.h"
#include "mtproto/peer_id.h"

namespace mtproto {

std::string peer_text(std::string_view text)
{
    // Prefixes are matched in the lower-case copy but cut from the original, so the name keeps its
    // case: " T.me/Alice " gives "Alice".
    std::string out(qv::text::trim_ascii(text));
    const std::string lower = qv::text::to_lower_ascii(out);
    for (const std::string_view prefix : {"https://t.me/", "http://t.me/", "t.me/", "@"})
        if (lower.starts_with(prefix))
            return out.substr(prefix.size());
    return out;
}

bool is_self_text(std::string_view text)
{
    const auto t = qv::text::to_lower_ascii(qv::text::trim_ascii(text));
    return t == "me" || t == "self";
}

const CachedPeer& PeerCache::remember(CachedPeer peer, bool* changed)
{
    const Key key{peer.kind, peer.id};
    const auto it = m_peers.find(key);
    // Except for chats, which learn() stores with 0, a zero access_hash counts as absent, and the
    // one already known is kept.
    if (it != m_peers.end() && peer.access_hash == 0 && peer.kind != PeerKind::chat)
        peer.access_hash = it->second.access_hash;
    // Compared after the hash is filled in, so a missing hash alone is no change, and before the
    // store below overwrites the old entry.
    if (changed != nullptr)
        *changed = it == m_peers.end() || !(it->second == peer);
    if (!peer.username.empty())
        m_by_username[qv::text::to_lower_ascii(peer.username)] = key;
    if (!peer.phone.empty())
        m_by_phone[peer.phone] = key;
    return m_peers[key] = std::move(peer);
}

const CachedPeer& PeerCache::learn(const Entity& entity, bool* changed)
{
    if (const auto* u = std::get_if<User>(&entity))
        return remember(
            CachedPeer{PeerKind::user, u->id, u->access_hash, u->username, u->phone, display_name(*u)},
            changed);
    if (const auto* c = std::get_if<Chat>(&entity))
        return remember(CachedPeer{PeerKind::chat, c->id, 0, {}, {}, c->title}, changed);
    const auto& c = std::get<Channel>(entity);
    return remember(CachedPeer{PeerKind::channel, c.id, c.access_hash, c.username, {}, c.title}, changed);
}

std::optional<InputPeer> PeerCache::find(const PeerRef& ref, std::optional<InputPeer> self) const
{
    const auto by_key = [this](Key key) -> std::optional<InputPeer> {
        const auto it = m_peers.find(key);
        if (it == m_peers.end())
            return std::nullopt;
        return InputPeer{key.first, key.second, it->second.access_hash};
    };
    if (std::holds_alternative<Self>(ref.v))
        return self;
    if (const auto* peer = std::get_if<InputPeer>(&ref.v))
        return *peer;
    if (const auto* id = std::get_if<PeerId>(&ref.v))
        return by_key({kind_of(*id), bare_id(*id)});
    const auto& text = std::get<std::string>(ref.v);
    if (is_self_text(text))
        return self;
    const std::string name = peer_text(text);
    const bool phone = name.starts_with('+');
    const auto& index = phone ? m_by_phone : m_by_username;
    // Phones are looked up without the plus and usernames in lower case: "+4930" searches for
    // "4930", "@Alice" for "alice".
    const auto it = index.find(phone ? name.substr(1) : qv::text::to_lower_ascii(name));
    if (it == index.end())
        return std::nullopt;
    return by_key(it->second);
}

} // namespace mtproto
