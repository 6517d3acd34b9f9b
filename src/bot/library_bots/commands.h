#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bot/library_bots/item_delivery.h"
#include "mtproto/types.h"

// What a library bot does with a message: it answers private chats only (groups and channels are logged
// and dropped before any handler), and there /start, /help and its ticket, /login, and file requests,
// which the delivery checks before anything is sent. Thread: the runtime loop; every database call and
// the request resolution run on the blocking runner.
namespace qv::bot::library_bots {

/// Chat id and sender id both above 0 and equal.
[[nodiscard]] bool is_private_user_event(const mtproto::NewMessage& update);

/// The gate: true lets the update through; false ends its dispatch (a command is logged first as
/// "library.firewall").
[[nodiscard]] bool drop_non_private_message(const mtproto::NewMessage& update);

/// `/file`, `/get` or `/start` with a blank, and the word qvapk among its words.
[[nodiscard]] bool is_atomic_qvapk_file_request(std::string_view text);

/// The first word after the command and its wrapper, resolved for this bot's libraries; none when it
/// names no item. Blocking: the runner's thread.
[[nodiscard]] std::optional<std::int64_t>
parse_item_request_now(const LibraryBotEnv& env, std::string_view text, const std::string& bot_key);

/// The whole handling of one new message to the bot `bot_key`.
[[nodiscard]] boost::asio::awaitable<void>
on_new_message(LibraryBotEnv& env, std::string bot_key, mtproto::NewMessage update);

} // namespace qv::bot::library_bots
