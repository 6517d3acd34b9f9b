#pragma once

// The simulator's values as TL objects of the layer, and TL inputs as the simulator's values: the one
// translation between the wire front end and sim::Server.

#include <optional>
#include <string_view>
#include <vector>

#include "mtproto/tl/blank.h"
#include "mtproto/tl/value.h"
#include "mtproto/types.h"

namespace mtproto::sim::wire {

namespace tl = qv::mtproto::tl;

using tl::blank;

[[nodiscard]] tl::Object peer_tl(PeerId marked);
[[nodiscard]] tl::Object user_tl(const User& user);
[[nodiscard]] tl::Object entity_tl(const Entity& entity);
[[nodiscard]] tl::Object message_tl(const Message& message);
[[nodiscard]] tl::Object admin_rights_tl(const AdminRights& rights);
[[nodiscard]] tl::List entities_tl(const std::vector<TextEntity>& entities);

/// The peers a message names (its chat and a user sender), for the users and chats of an answer.
void collect_peers(const Message& message, std::vector<PeerId>& out);

/// users and chats vectors of an answer, from entities.
struct EntityLists
{
    tl::List users, chats;
};

[[nodiscard]] EntityLists entity_lists(const std::vector<Entity>& entities);

/// Thrown for an input the simulator cannot take: becomes rpc_error 400 with this name.
struct BadInput
{
    const char* name;
};

/// An InputPeer, InputUser or InputChannel object. inputPeerSelf and inputUserSelf become `self`.
[[nodiscard]] InputPeer input_peer_of(const tl::Object& input, const InputPeer& self);
[[nodiscard]] AdminRights admin_rights_of(const tl::Object& rights);
[[nodiscard]] FormattedText text_of(std::string_view text, const tl::Object& call);
[[nodiscard]] FileLocation location_of(const tl::Object& location, const InputPeer& self);
/// Message ids of a Vector<InputMessage> (only inputMessageID names one).
[[nodiscard]] std::vector<MessageId> message_ids_of(const tl::List& inputs);

} // namespace mtproto::sim::wire
