#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mtproto/client.h"

namespace mtproto {

/// Runs the handler on one update in a task of its own on the client's executor, so a slow handler holds up
/// neither the client nor the next update. A handler's failure is logged and goes no further.
void dispatch_update(const boost::asio::any_io_executor& executor,
                     const UpdateHandler& handler,
                     Update update,
                     std::string_view label);

/// Incoming messages as the handler sees them: each with its sender among `entities` (a sender the
/// answer does not name gets a user with its id only). Outgoing and empty messages are left out.
[[nodiscard]] std::vector<NewMessage> new_messages(const std::vector<Message>& messages,
                                                   const std::vector<Entity>& entities);

} // namespace mtproto
