/*
 * Sends texts and files to private chats through the run's send queue. Each send first requires a
 * live client and queue, then refuses non-private chats, adds the signature, formats the result
 * and waits for the queue. The update is marked as answered only after the queue returns a
 * message, so a send that throws leaves it unmarked. send_notice wraps the text send for callers
 * that must not fail because a notice could not be delivered.
 */
#include "bot/runtime/basic_sends.h"

#include <functional>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/text/unicode.h"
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

// Checked before the chat id, so a bot that is not ready throws even for a chat that would be
// refused. In the coroutines the exception surfaces when the caller awaits them.
RunContext& ready_run(BotEnv& env)
{
    if (!env.run || !env.run->client || !env.run->sendq)
        throw BotNotReady();
    return *env.run;
}

mtproto::FormattedText formatted(const std::string& text, mtproto::ParseMode mode)
{
    // Plain mode bypasses the parser, so characters such as '*' or '_' in user data reach the chat
    // as typed.
    if (mode == mtproto::ParseMode::none) {
        mtproto::FormattedText plain;
        plain.text = text;
        return plain;
    }
    return mtproto::format(text, mode);
}

std::string missing_file(const std::filesystem::path& path)
{
    return "File da inviare non trovato o vuoto: " + path.string();
}

} // namespace

boost::asio::awaitable<std::optional<mtproto::Message>> send_text(
    BotEnv& env, std::int64_t chat_id, std::string text, SendTextOptions options, UpdateContext* context)
{
    auto& run = ready_run(env);
    if (!is_private_chat_id(chat_id)) {
        log::get("bot.core")->warn("core: invio verso chat non privata bloccato chat_id={}", chat_id);
        co_return std::nullopt;
    }
    // The substitution comes before the signature, so an empty text is replaced even when a
    // signature follows.
    if (text.empty())
        text = std::string(kSafeCtrlText);
    // The signature joins before formatting and therefore goes through the same parse mode as the
    // text.
    if (options.signature)
        text = env.state->signature().append(text, kTextLimit);
    mtproto::SendOptions send;
    send.buttons = std::move(options.buttons);
    auto message =
        co_await run.sendq->send_message(chat_id, formatted(text, options.parse_mode), std::move(send));
    mark_native_response_sent(context);
    co_return message;
}

boost::asio::awaitable<std::optional<mtproto::Message>> send_file(
    BotEnv& env, std::int64_t chat_id, SendFileSource file, SendFileOptions options, UpdateContext* context)
{
    auto& run = ready_run(env);
    if (!is_private_chat_id(chat_id)) {
        log::get("bot.core")->warn("core: invio file verso chat non privata bloccato chat_id={}", chat_id);
        co_return std::nullopt;
    }
    mtproto::MediaSource source;
    if (const auto* ref = std::get_if<mtproto::MediaRef>(&file)) {
        source = *ref;
    } else {
        // Both local forms are reduced to a path and resolved again below; a LocalMediaPath gets
        // no shortcut.
        const std::filesystem::path given = std::holds_alternative<LocalMediaPath>(file)
                                                ? std::get<LocalMediaPath>(file).path()
                                                : std::get<std::filesystem::path>(file);
        // Checked again at the send: the file may have gone since it was resolved.
        const auto roots = env.media_roots;
        // Path and roots are captured by value because the check runs on the file runner, keeping
        // disk access off the coroutine's thread.
        std::function<std::optional<LocalMediaPath>()> check = [given, roots] {
            return resolve_local_media(given, roots);
        };
        auto checked = co_await run_blocking<std::optional<LocalMediaPath>>(*env.files, std::move(check));
        if (!checked)
            throw std::runtime_error(missing_file(given));
        mtproto::UploadSource upload;
        upload.path = checked->path();
        source = upload;
    }
    std::string caption = options.caption;
    if (options.signature)
        caption = env.state->signature().append(caption, kCaptionLimit);
    mtproto::SendFileOptions send;
    send.caption = formatted(caption, options.parse_mode);
    send.buttons = std::move(options.buttons);
    send.force_document = options.force_document;
    // The call owns copies of the source and options, so it does not depend on this coroutine's
    // locals when the queue runs it.
    std::function<mtproto::Task<mtproto::Message>(mtproto::Client&)> call =
        [chat_id, source, send](mtproto::Client& client) {
            return client.send_file(mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)), source, send);
        };
    auto message = co_await run.sendq->send<mtproto::Message>(SendOp::send_file, chat_id, std::move(call));
    mark_native_response_sent(context);
    co_return message;
}

boost::asio::awaitable<void>
send_notice(BotEnv& env, std::int64_t chat_id, std::string text, UpdateContext* context)
{
    // This handler must precede the std::exception one, which would also catch system_error.
    // Cancellation is rethrown so that the awaiting coroutine stops; other standard exceptions,
    // BotNotReady included, are only logged.
    try {
        (void)co_await send_text(env, chat_id, std::move(text), {}, context);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted)
            throw;
        log::get("bot.core")->warn("_send_notice error: {}", e.what());
    } catch (const std::exception& e) {
        log::get("bot.core")->warn("_send_notice error: {}", e.what());
    }
}

} // namespace qv::bot
