#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mtproto/client.h"
#include "mtproto/errors.h"

namespace mtproto {

/// What a send carried, to know its message again.
struct LandedSend
{
    FormattedText text;
    std::optional<std::string> file_name; // a file's name, for a file send
    std::int64_t file_size = -1;          // its size, when known
    SysTime since;                        // when the send began
    std::optional<std::int64_t> media_id; // a stored document or photo sent again by reference
    bool photo = false;                   // an uploaded picture sent as a photo (no name, sizes re-encoded)
};

/// Whether a send failed because an earlier try with its random_id landed: the answer was lost on the
/// way (a connection dropped after the call had run) and the resend was refused.
[[nodiscard]] bool is_random_id_duplicate(const RpcError& e);

/// The message a send made whose answer was lost: the newest of the chat's recent messages that this
/// account sent since the send began with the same text (and file). Nullopt when none is there, and for
/// a bot, which cannot read history (its caller keeps the refusal).
Task<std::optional<Message>> find_landed_send(Client& client, PeerRef peer, LandedSend sent);

} // namespace mtproto
