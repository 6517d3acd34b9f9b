/*
 * Holds the small operations that conversation handlers share: texts, answers to presses, the
 * command table, command media and message deletion. Blocking work goes through db_call and is
 * awaited. Failures of secondary steps are logged or dropped so that the handler can go on, but a
 * cancellation is passed on to the caller.
 */
#include "bot/conversation/dispatch_context.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/conversation_state.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/bot_texts.h"
#include "bot/runtime/run_context.h"
#include "mtproto/client.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

// Tells a cancelled operation from a real failure. The callers rethrow it, because swallowing it
// would let a cancelled task carry on.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

} // namespace

std::string bot_text(std::string_view key)
{
    try {
        return BotTexts::shipped().text(key);
    } catch (const std::exception& e) {
        // The key is returned in place of the text, so a missing entry does not stop the message
        // from being sent.
        log::get("bot")->warn("testo mancante {}: {}", key, e.what());
        return std::string(key);
    }
}

asio::awaitable<void>
answer_callback(Conversation& c, const mtproto::CallbackQuery& query, std::string text, bool alert)
{
    // Without a run or a client there is nobody to answer through, and the press is left without a
    // reply.
    if (!c.env.run || !c.env.run->client)
        co_return;
    try {
        co_await c.env.run->client->answer_callback(query.query_id, std::move(text), alert);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->debug("risposta callback non inviata: {}", e.what());
    }
}

asio::awaitable<CommandTablePtr> current_commands(Conversation& c)
{
    auto& source = c.env.state->conversation().commands;
    // A fresh cached table is returned without a trip through db_call; a stale one, or an empty
    // cache, falls through to the load.
    if (!source.stale()) {
        if (auto table = source.cached())
            co_return table;
    }
    // Named first: GCC 12 mishandles a lambda converted inside a co_await expression.
    std::function<CommandTablePtr()> load = [&source] {
        return source.get();
    };
    co_return co_await db_call<CommandTablePtr>(*c.env.state, std::move(load));
}

asio::awaitable<std::optional<LocalMediaPath>> resolve_command_media(Conversation& c, std::string value)
{
    if (value.empty() || c.services.paths == nullptr)
        co_return std::nullopt;
    BotPaths* paths = c.services.paths;
    // Copies of the pointer and the value go along, so the function does not depend on this
    // coroutine's locals.
    std::function<std::optional<LocalMediaPath>()> resolve = [paths, value] {
        return paths->resolve_media_path(value);
    };
    co_return co_await db_call<std::optional<LocalMediaPath>>(*c.env.state, std::move(resolve));
}

asio::awaitable<void>
delete_quietly(Conversation& c, std::int64_t chat_id, std::vector<std::int32_t> ids, bool log_failure)
{
    try {
        co_await delete_chat_messages(c.env, chat_id, std::move(ids));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        if (log_failure)
            log::get("bot")->error("eliminazione messaggi fallita: {}", e.what());
    }
}

std::vector<mtproto::InlineButton> back_close_row()
{
    return {direct_inline_button(bot_text("buttons.back"), "cmd:/start"),
            direct_inline_button(bot_text("buttons.close"), "close")};
}

} // namespace qv::bot
