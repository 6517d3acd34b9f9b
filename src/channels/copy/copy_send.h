#pragma once

#include "mtproto/client.h"

namespace qv::channels::copy {

/// Sends the message's stored document or photo again to `destination`, by the reference the client read
/// it with, with its caption and formatting, with notification. Nothing is downloaded or uploaded.
/// Throws what the client throws; std::invalid_argument for a message without such media.
[[nodiscard]] mtproto::Task<mtproto::Message> copy_message_by_reference(mtproto::Client& client,
                                                                        mtproto::InputPeer destination,
                                                                        const mtproto::Message& source);

/// The client's RPC flood wait in seconds, else none.
[[nodiscard]] std::optional<int> flood_seconds(const std::exception& error);

} // namespace qv::channels::copy
