#pragma once

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"

// The handler of every private message: a fixed sequence of tests decides which part of the bot answers,
// and the first that matches ends the dispatch. Later parts add their steps in place.
namespace qv::bot {

enum class Flow;
struct Conversation;

/// `Flow::stop` only when the required-channel gate refused the user.
boost::asio::awaitable<Flow> dispatch_message(Conversation& c, const mtproto::NewMessage& message);

/// A message the callback dispatcher makes to run a command (message id 0: never a duplicate, never
/// deleted as a shortcut).
[[nodiscard]] mtproto::NewMessage synthetic_message(const mtproto::User& sender, std::string text);

} // namespace qv::bot
