/*
 * Wraps each Telegram edit or delete in a closure and awaits it on the run's send queue, for
 * private chats only. Deleting throws when the bot has no client or queue, while the two kinds of
 * edit then quietly do nothing. The countdown is a loop over the text edit, and the deleter
 * message is an ordinary send followed by an entry in the conversation state's cleanup map, keyed
 * by the id of the message just sent. An update counts as answered only after its edit has come
 * back from the queue.
 */
#include "bot/conversation/chat_messages.h"

#include <chrono>

#include "base/async_primitives.h"
#include "base/clock.h"
#include "base/logging.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/renderers.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/send_queue.h"
#include "bot/runtime/update_context.h"
#include "bot/runtime/update_guards.h"
#include "mtproto/client.h"
#include "mtproto/text_format.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

// With `none` the text goes in untouched, so a title or file name holding `**` or `_` is shown
// literally; the other modes go through the parser.
mtproto::FormattedText formatted(const std::string& text, mtproto::ParseMode mode)
{
    if (mode == mtproto::ParseMode::none) {
        mtproto::FormattedText plain;
        plain.text = text;
        return plain;
    }
    return mtproto::format(text, mode);
}

} // namespace

std::string status_message(std::string_view icon, std::string_view title, std::string_view body)
{
    return render_status(icon, title, body);
}

asio::awaitable<void> delete_chat_messages(BotEnv& env, std::int64_t chat_id, std::vector<std::int32_t> ids)
{
    // Ids of zero or below are dropped before the emptiness test: {0, -1, 42} asks for 42 alone,
    // and {0} ends here without reaching the queue.
    std::erase_if(ids, [](std::int32_t id) { return id <= 0; });
    // Tested before readiness, so BotNotReady is thrown only when there is something to delete.
    if (ids.empty() || !is_private_chat_id(chat_id))
        co_return;
    if (!env.run || !env.run->client || !env.run->sendq)
        throw BotNotReady();
    // The closure holds its own copies of the chat id and the ids, so it does not depend on this
    // coroutine's locals.
    std::function<mtproto::Task<mtproto::Affected>(mtproto::Client&)> call = [chat_id,
                                                                              ids](mtproto::Client& client) {
        return client.delete_messages(mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)), ids, true);
    };
    (void)co_await env.run->sendq->send<mtproto::Affected>(SendOp::delete_messages, chat_id, std::move(call));
}

asio::awaitable<std::optional<mtproto::Message>> edit_text(BotEnv& env,
                                                           std::int64_t chat_id,
                                                           std::int32_t message_id,
                                                           std::string text,
                                                           std::optional<mtproto::ReplyMarkup> buttons,
                                                           mtproto::ParseMode parse_mode,
                                                           UpdateContext* context)
{
    // A missing client or queue is no error here, unlike in the delete: the caller gets nullopt
    // and the update stays unmarked.
    if (!env.run || !env.run->client || !env.run->sendq || !is_private_chat_id(chat_id))
        co_return std::nullopt;
    // Telegram refuses a message without text, so a fixed one stands in.
    if (text.empty())
        text = std::string(kSafeCtrlText);
    // The signature is added before the formatting, so it is parsed in the same mode as the text.
    text = env.state->signature().append(text, kTextLimit);
    mtproto::EditOptions options;
    options.text = formatted(text, parse_mode);
    options.buttons = std::move(buttons);
    std::function<mtproto::Task<mtproto::Message>(mtproto::Client&)> call =
        [chat_id, message_id, options](mtproto::Client& client) {
            return client.edit_message(
                mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)), message_id, options);
        };
    auto message =
        co_await env.run->sendq->send<mtproto::Message>(SendOp::edit_message, chat_id, std::move(call));
    // Reached only when the queue returned a message: a throwing edit leaves the update
    // unanswered.
    mark_native_response_sent(context);
    co_return message;
}

asio::awaitable<void> countdown_wait_message(BotEnv& env,
                                             std::int64_t chat_id,
                                             std::int32_t message_id,
                                             std::shared_ptr<AsyncEvent> stop,
                                             std::string title,
                                             std::string body)
{
    // The rule character takes three bytes in UTF-8, so it is appended as a string and not
    // repeated as a char.
    std::string rule;
    for (int i = 0; i < 20; ++i)
        rule += "━";
    while (!stop->is_set()) {
        for (int n = 10; n >= 1; --n) {
            // Tested before each edit, so that a wait already over does not get one more countdown
            // text written over its message.
            if (stop->is_set())
                co_return;
            const std::string text = "⏳ " + title + "\n" + rule + "\n" + body + "\n\n⌛ Aggiornamento tra " +
                                     std::to_string(n) + "s";
            // The null context keeps these ticks from counting as the answer to an update, and
            // `none` shows title and body literally.
            try {
                (void)co_await edit_text(
                    env, chat_id, message_id, text, std::nullopt, mtproto::ParseMode::none, nullptr);
            } catch (const std::exception& e) {
                log::get("bot")->debug("countdown attesa non aggiornato: {}", e.what());
                co_return;
            }
            // Both the one-second pause and the way out: a stop set during the pause ends the
            // countdown. The time of the edit comes on top, so the seconds shown are approximate.
            if (co_await stop->wait_for(*env.clock, std::chrono::seconds(1)))
                co_return;
        }
    }
}

asio::awaitable<std::optional<mtproto::Message>> send_deleter_for_ids(BotEnv& env,
                                                                      std::int64_t chat_id,
                                                                      std::vector<std::int32_t> ids,
                                                                      std::string title,
                                                                      std::string label,
                                                                      UpdateContext* context)
{
    SendTextOptions options;
    mtproto::InlineKeyboard keyboard;
    if (label.empty())
        label = "Elimina";
    // The button's data carries no ids, which is why the list is kept under the id of the message
    // that holds the button.
    keyboard.rows.push_back({direct_inline_button(label, "cleanup")});
    options.buttons = keyboard;
    if (title.empty())
        title = "Opzioni";
    auto sent = co_await send_text(env, chat_id, std::move(title), std::move(options), context);
    if (!sent)
        co_return sent;
    // The control message's id is known only after the send. With ids {10, 11} and a sent id of
    // 12, cleanup[12] holds {10, 11, 12}.
    ids.push_back(sent->id);
    // Steady time in seconds: good for measuring the record's age within this process, but not a
    // calendar date.
    const double now = std::chrono::duration<double>(env.clock->steady_now().time_since_epoch()).count();
    env.state->conversation().cleanup[sent->id] = CleanupRecord{std::move(ids), now};
    co_return sent;
}

asio::awaitable<void> edit_message_buttons(BotEnv& env,
                                           std::int64_t chat_id,
                                           std::int32_t message_id,
                                           mtproto::InlineKeyboard buttons,
                                           UpdateContext* context)
{
    if (!env.run || !env.run->client || !env.run->sendq || !is_private_chat_id(chat_id) || message_id <= 0)
        co_return;
    mtproto::EditOptions options;
    options.buttons = mtproto::ReplyMarkup(std::move(buttons));
    std::function<mtproto::Task<mtproto::Message>(mtproto::Client&)> call =
        [chat_id, message_id, options](mtproto::Client& client) {
            return client.edit_message(
                mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)), message_id, options);
        };
    (void)co_await env.run->sendq->send<mtproto::Message>(SendOp::edit_message, chat_id, std::move(call));
    mark_native_response_sent(context);
}

} // namespace qv::bot
