#pragma once

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"

// The handler of every press of an inline button in a private chat: its gates in order, then the
// families of the parsed data, the first match handling the press. Later parts add their families in
// place.
namespace qv::bot {

enum class Flow;
struct Conversation;

/// `Flow::stop` only when the required-channel gate refused the user.
boost::asio::awaitable<Flow> dispatch_callback(Conversation& c, const mtproto::CallbackQuery& query);

} // namespace qv::bot
