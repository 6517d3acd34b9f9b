#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bot/runtime/local_media.h"
#include "mtproto/types.h"

// The three sends every conversation handler uses: private chats only, signed, through the anti-flood
// queue, and counted as the update's answer.
namespace qv::bot {

struct BotEnv;
struct UpdateContext;

/// The text Telegram takes in place of an empty one (an invisible separator).
inline constexpr std::string_view kSafeCtrlText = "\u2063";

/// The bot has no client or no send queue (between attempts, or stopped).
class BotNotReady : public std::runtime_error
{
public:
    BotNotReady()
        : std::runtime_error("bot non pronto: client o coda di invio non disponibili")
    {}
};

struct SendTextOptions
{
    mtproto::ReplyMarkup buttons;
    mtproto::ParseMode parse_mode = mtproto::ParseMode::none;
    bool signature = true;
};

struct SendFileOptions
{
    std::string caption;
    mtproto::ReplyMarkup buttons;
    mtproto::ParseMode parse_mode = mtproto::ParseMode::none;
    bool force_document = false;
    bool signature = true;
};

/// A file to send: a checked local file, a raw path (checked here: refused unless resolve_local_media
/// accepts it) or a media reference of the client.
using SendFileSource = std::variant<LocalMediaPath, std::filesystem::path, mtproto::MediaRef>;

/// The sent message; none for a chat that is not private (not a failure). Throws BotNotReady and the
/// queue's failures. Sets `context`'s response flag when a message left.
boost::asio::awaitable<std::optional<mtproto::Message>> send_text(
    BotEnv& env, std::int64_t chat_id, std::string text, SendTextOptions options, UpdateContext* context);

/// The same for a file: throws "File da inviare non trovato o vuoto: <path>" for a local file that is
/// missing, empty or outside the folders the bot may send from.
boost::asio::awaitable<std::optional<mtproto::Message>> send_file(
    BotEnv& env, std::int64_t chat_id, SendFileSource file, SendFileOptions options, UpdateContext* context);

// The defaults, made here and moved into the coroutines (GCC 12 destroys a coroutine's defaulted
// arguments twice).
inline boost::asio::awaitable<std::optional<mtproto::Message>>
send_text(BotEnv& env, std::int64_t chat_id, std::string text, SendTextOptions options = SendTextOptions())
{
    return send_text(env, chat_id, std::move(text), std::move(options), nullptr);
}

inline boost::asio::awaitable<std::optional<mtproto::Message>>
send_file(BotEnv& env, std::int64_t chat_id, SendFileSource file, SendFileOptions options = SendFileOptions())
{
    return send_file(env, chat_id, std::move(file), std::move(options), nullptr);
}

/// send_text with the defaults; never fails (a failure is logged).
boost::asio::awaitable<void>
send_notice(BotEnv& env, std::int64_t chat_id, std::string text, UpdateContext* context = nullptr);

} // namespace qv::bot
