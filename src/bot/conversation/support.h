#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"

// The support desk of the private chat: /help, the help: buttons and the texts that open, answer and
// close tickets. Staff (role 3 or more, not banned) see every owner and answer; each side is told when the
// other writes, and new tickets and user replies become admin notices. User text reaches every message
// escaped, so it arrives as written. The database work runs on the pool.
namespace qv::bot {

struct Conversation;
class CommandTable;

/// Owners a page of the staff overview.
inline constexpr int kHelpOwnersPageSize = 30;
inline constexpr std::string_view kHelpNotEnabled = "Il supporto non è abilitato per questo bot.";
/// The first characters of a ticket's text an admin notice carries.
inline constexpr std::size_t kHelpNoticeChars = 180;

/// The /help record of the table (trigger exactly "/help" after trimming) targets other bots only.
[[nodiscard]] bool help_refused_for_bot(const CommandTable& table, std::string_view bot_key);

/// help_messages and the tickets' activity columns.
boost::asio::awaitable<void> ensure_help_tables(Conversation& c);

/// /help: the staff overview (first page) or the user menu.
boost::asio::awaitable<void> on_help(Conversation& c, const mtproto::NewMessage& message);

/// The help: presses, each answered once; any other data is left untouched and unanswered. True when the
/// press was of this family.
boost::asio::awaitable<bool> on_help_callback(Conversation& c, const mtproto::CallbackQuery& query);

/// A text that is not a command: a new ticket, or else the user's reply, when one is prompted.
boost::asio::awaitable<void> on_help_text(Conversation& c, const mtproto::NewMessage& message);
/// The same text as a staff member's prompted reply.
boost::asio::awaitable<void> on_help_reply_text(Conversation& c, const mtproto::NewMessage& message);

} // namespace qv::bot
