/*
 * Packs a peer's kind and its positive id into one signed number and takes them apart again: users
 * stay as they are, chats are negated, channels are moved past kChannelMarkBase first.
 */
#include "mtproto/peer_id.h"

namespace mtproto {

PeerId marked_channel(std::int64_t bare)
{
    return -(kChannelMarkBase + bare);
}

PeerId marked_chat(std::int64_t bare)
{
    return -bare;
}

PeerId marked_user(std::int64_t id)
{
    return id;
}

PeerKind kind_of(PeerId peer)
{
    if (peer >= 0)
        return PeerKind::user;
    // Strictly greater: channel 42 is -1000000000042 and reads back as a channel, while
    // -1000000000000 itself is still a chat, so bare ids must be positive.
    return -peer > kChannelMarkBase ? PeerKind::channel : PeerKind::chat;
}

std::int64_t bare_id(PeerId peer)
{
    switch (kind_of(peer)) {
    case PeerKind::user:
        return peer;
    case PeerKind::chat:
        return -peer;
    case PeerKind::channel:
        return -peer - kChannelMarkBase;
    }
    return peer;
}

PeerId marked_id(const InputPeer& peer)
{
    switch (peer.kind) {
    case PeerKind::user:
        return peer.id;
    case PeerKind::chat:
        return marked_chat(peer.id);
    case PeerKind::channel:
        return marked_channel(peer.id);
    }
    return peer.id;
}

std::string_view kind_text(PeerKind kind)
{
    switch (kind) {
    case PeerKind::user:
        return "user";
    case PeerKind::chat:
        return "chat";
    case PeerKind::channel:
        return "channel";
    }
    return "user";
}

} // namespace mtproto
