#pragma once

#include <memory>

#include "shell/ports.h"

namespace mtproto {
class ClientFactory;
}

namespace qv::app {

/// The end-user bot of this build: its runtime (started on `telegram`, the account's backend; none: the
/// start answers that Telegram is not available) and the administrators' unread notices of the bot
/// database, for the window's Bot button; the library bots beside it (their runtime, test sends and channel
/// repair through the account that connect_bot_delivery hands over).
/// Thread: every call blocks (the window calls them on its pool or its task threads).
[[nodiscard]] std::shared_ptr<shell::BotsPort>
bots_port(std::shared_ptr<mtproto::ClientFactory> telegram = nullptr);

/// The end-user bot's deliveries read sources and repair channel access through the streaming server's
/// pool and account once the login handed them over; the library bots' repair uses the same account.
void connect_bot_delivery(std::shared_ptr<shell::StreamingPort> streaming);

} // namespace qv::app
