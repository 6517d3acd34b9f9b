#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"

namespace qv {
class AsyncEvent;
}

// The chat operations the views share: the status text, deleting and editing the bot's messages through
// the send queue, a countdown that keeps a wait message alive, and the "Opzioni" message whose button
// deletes a set of messages.
namespace qv::bot {

struct BotEnv;
struct UpdateContext;

/// render_status: "<icon> <title>", and the body after an empty line when it is not blank.
[[nodiscard]] std::string
status_message(std::string_view icon, std::string_view title, std::string_view body = {});

/// Deletes messages of a private chat through the queue; the failure reaches the caller.
boost::asio::awaitable<void>
delete_chat_messages(BotEnv& env, std::int64_t chat_id, std::vector<std::int32_t> ids);

/// Edits a bot message (signed, through the queue) and counts as the update's answer; none without a
/// client or queue or for a chat that is not private. Failures reach the caller.
boost::asio::awaitable<std::optional<mtproto::Message>> edit_text(BotEnv& env,
                                                                  std::int64_t chat_id,
                                                                  std::int32_t message_id,
                                                                  std::string text,
                                                                  std::optional<mtproto::ReplyMarkup> buttons,
                                                                  mtproto::ParseMode parse_mode,
                                                                  UpdateContext* context);

/// Replaces only the keyboard of a bot message (its text and media stay). Failures reach the caller.
boost::asio::awaitable<void> edit_message_buttons(BotEnv& env,
                                                  std::int64_t chat_id,
                                                  std::int32_t message_id,
                                                  mtproto::InlineKeyboard buttons,
                                                  UpdateContext* context);

/// Counts 10 down to 1 (again and again) on a wait message until `stop` is set; a failed edit ends it.
boost::asio::awaitable<void> countdown_wait_message(BotEnv& env,
                                                    std::int64_t chat_id,
                                                    std::int32_t message_id,
                                                    std::shared_ptr<AsyncEvent> stop,
                                                    std::string title,
                                                    std::string body);

/// The control message with one delete button (`cleanup`), recorded with the ids it deletes (itself
/// included). The send's failure reaches the caller, and nothing is recorded then.
boost::asio::awaitable<std::optional<mtproto::Message>> send_deleter_for_ids(BotEnv& env,
                                                                             std::int64_t chat_id,
                                                                             std::vector<std::int32_t> ids,
                                                                             std::string title,
                                                                             std::string label,
                                                                             UpdateContext* context);

} // namespace qv::bot
