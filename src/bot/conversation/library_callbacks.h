#pragma once

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"

// The compact library buttons of the end-user bot (lib:, fav:, cw:, br:, sr:, sa:, scope:, profile:recent:):
// their gates (banned, a private bot's catalogue, registration), then the family. Every token is checked
// against the live index before anything is shown; a stale one ends in a notice, never in an error.
namespace qv::bot {

struct Conversation;
struct ParsedCallback;

/// True for the families handed here.
[[nodiscard]] bool is_library_callback(const ParsedCallback& parsed);

/// Handles one press of these families (parsed, well formed).
boost::asio::awaitable<void>
handle_library_callback(Conversation& c, const mtproto::CallbackQuery& query, const ParsedCallback& parsed);

} // namespace qv::bot
