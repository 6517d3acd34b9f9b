#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/library_bots/runtime_bot.h"
#include "mtproto/types.h"

// A library bot delivers one media item to one user in private: the bot must serve the item's library,
// the user must be admitted, the files must still be in the drive and the bot must hold its rights in
// every channel. The stored messages are re-sent by reference (no content passes through the program),
// each caption ending in the marker the TV app reads. All of it runs on the runtime's loop; every
// database read and the policy file go to the blocking runner.
namespace qv::bot::library_bots {

struct Outcome
{
    bool ok = false;
    std::string message;

    bool operator==(const Outcome&) const = default;
};

/// A refusal or missing data of a delivery: kind "PermissionError" or "FileNotFoundError".
class DeliveryFailure : public std::runtime_error
{
public:
    DeliveryFailure(std::string kind, const std::string& reason)
        : std::runtime_error(reason)
        , m_kind(std::move(kind))
    {}

    [[nodiscard]] const std::string& kind() const { return m_kind; }

private:
    std::string m_kind;
};

/// One Telegram message to re-send.
struct DeliveryRef
{
    std::string channel_id;
    std::string message_id;
    std::string file_id;
    std::string file_name;
    std::int64_t size = 0;

    bool operator==(const DeliveryRef&) const = default;
};

/// The invisible separator sent in place of an empty text.
inline constexpr std::string_view SAFE_TEXT = "\u2063";
/// The least time between two sends of one bot to one chat.
inline constexpr double kChatGapSeconds = 1.15;

/// "<kind>: <message>" with line breaks as blanks, cut to 260 characters; "errore sconosciuto" for none.
[[nodiscard]] std::string safe_reason(const std::exception_ptr& failure);
[[nodiscard]] std::string safe_reason(const std::exception& failure);

/// The package's parts in order (skipping parts without channel or message); without parts, the item's
/// own file unless it is virtual (qvmulti).
[[nodiscard]] std::vector<DeliveryRef> delivery_refs(const nlohmann::ordered_json& package);

/// Delivers the item; every failure is an (false, text) answer.
[[nodiscard]] boost::asio::awaitable<Outcome> send_item_to_user(LibraryBotEnv& env,
                                                                std::string bot_key,
                                                                std::int64_t user_id,
                                                                std::int64_t item_id,
                                                                std::string request_tag);

/// Waits until this chat may be sent to again (1.15 s after its last gate); other chats are not held.
[[nodiscard]] boost::asio::awaitable<void>
respect_chat_rate(LibraryBotEnv& env, std::shared_ptr<RuntimeBot> bot, std::int64_t chat_id);

/// Plain texts and media by reference, paced per chat, leased from the scheduler and retried.
[[nodiscard]] boost::asio::awaitable<mtproto::Message>
send_text(LibraryBotEnv& env, std::shared_ptr<RuntimeBot> bot, std::int64_t chat_id, std::string text);
[[nodiscard]] boost::asio::awaitable<mtproto::Message> send_file(LibraryBotEnv& env,
                                                                 std::shared_ptr<RuntimeBot> bot,
                                                                 std::int64_t chat_id,
                                                                 mtproto::MediaRef media,
                                                                 std::string caption);

/// The channel message over the channel id's peer candidates; none when the channel has no such message.
/// Throws the last failure when every candidate fails.
[[nodiscard]] boost::asio::awaitable<std::optional<mtproto::Message>>
get_message(std::shared_ptr<RuntimeBot> bot, std::string channel_id, std::string message_id);

} // namespace qv::bot::library_bots
