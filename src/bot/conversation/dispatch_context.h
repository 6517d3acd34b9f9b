#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bot/conversation/command_table.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/local_media.h"
#include "mtproto/types.h"

// What a conversation handler reaches for one update: the bot, its background registries, the services
// of the other subsystems and the update's context; and the small operations every handler uses.
namespace qv::bot {

struct BotEnv;
struct UpdateContext;
class BackgroundTasks;

struct Conversation
{
    BotEnv& env;
    BackgroundTasks& tasks;
    BotServices services;
    std::shared_ptr<UpdateContext> update;

    [[nodiscard]] UpdateContext* context() const { return update.get(); }
};

/// A text of languages.json; the key itself when the file lacks it (logged).
[[nodiscard]] std::string bot_text(std::string_view key);

/// Answers a press (a toast, or an alert); a failure to answer is ignored.
boost::asio::awaitable<void>
answer_callback(Conversation& c, const mtproto::CallbackQuery& query, std::string text, bool alert);

// Made here and moved into the coroutine (GCC 12 mishandles a coroutine's defaulted arguments and
// literals inside its co_await expressions).
inline boost::asio::awaitable<void>
answer_toast(Conversation& c, const mtproto::CallbackQuery& query, std::string text = {})
{
    return answer_callback(c, query, std::move(text), false);
}

inline boost::asio::awaitable<void>
answer_alert(Conversation& c, const mtproto::CallbackQuery& query, std::string text)
{
    return answer_callback(c, query, std::move(text), true);
}

/// The current command table, loaded again on the pool when its file changed.
boost::asio::awaitable<CommandTablePtr> current_commands(Conversation& c);

/// A command's media as a checked local file, on the pool; none for an empty value or no paths service.
boost::asio::awaitable<std::optional<LocalMediaPath>> resolve_command_media(Conversation& c,
                                                                            std::string value);

/// Deletes messages of the chat, a failure logged at `error` level when `log_failure`, else ignored.
boost::asio::awaitable<void>
delete_quietly(Conversation& c, std::int64_t chat_id, std::vector<std::int32_t> ids, bool log_failure);

/// The back (cmd:/start) and close buttons on one row.
[[nodiscard]] std::vector<mtproto::InlineButton> back_close_row();

} // namespace qv::bot
