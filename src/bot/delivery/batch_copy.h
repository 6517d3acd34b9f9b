#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bot/ports/bot_services.h"
#include "mtproto/types.h"

// The copy of stored messages into a user's chat: one forward without the author per run of at most 100
// messages of one channel, through the send queue's delivery lane; every message the forward did not bring
// re-sent one by one from its media object; then each caption rewritten to the file name and the bot's
// signature, at a lower priority than the copies. Every reference passes the live check first.
namespace qv::bot {

class SignatureIdentity;

/// Messages a forward may carry.
inline constexpr std::size_t kForwardRunLimit = 100;

/// The full channel id of a stored one: n > 0 becomes -100n, zero and negative values stay; a text that is
/// no integer throws std::invalid_argument.
[[nodiscard]] std::int64_t source_channel_id(std::string_view channel_id);

/// Runs of references: a new run at a change of full channel id or after 100 references. Each run is the
/// positions of its references.
[[nodiscard]] std::vector<std::vector<std::size_t>> delivery_runs(const std::vector<std::int64_t>& channels);

/// Telegram's length of a text: UTF-16 units.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

/// `body` with the signature under it, the whole within 1024 UTF-16 units: the body is cut (its trailing
/// blanks removed), while a last paragraph holding a delivery marker and the signature stay whole.
[[nodiscard]] std::string signed_delivery_caption(const SignatureIdentity& identity, std::string_view body);
/// The file name's runs of line breaks and tabs made one space, trimmed, "File" when empty, then signed.
[[nodiscard]] std::string delivery_caption(const SignatureIdentity& identity, std::string_view file_name);

/// A source message as the re-send needs it: its media (monostate: none) and its caption.
struct SourcePayload
{
    mtproto::Media media;
    std::string caption;
};

/// What the copy reaches beyond the bot's own client.
struct BatchCopyHooks
{
    /// The bot made able to resolve the channel (its full id as text); empty: never.
    std::function<boost::asio::awaitable<bool>(std::string)> ensure_access;
    /// The source message through whatever can read it; throws when nothing can.
    std::function<boost::asio::awaitable<SourcePayload>(std::string message_id, std::string channel_id)>
        read_source;
    /// One answer per reference: empty when it may be delivered, else why not. Blocking; empty: all pass.
    std::function<std::vector<std::string>(const std::vector<DeliveryRef>&)> scope;
};

/// One slot per reference: the id of the message that arrived, 0 for none. Never fails for a run or a
/// message; a channel id that is no integer throws before anything is sent.
boost::asio::awaitable<std::vector<std::int32_t>>
copy_source_messages_batch(BotEnv& env,
                           std::shared_ptr<UpdateContext> update,
                           std::int64_t chat_id,
                           std::vector<DeliveryRef> refs,
                           std::optional<std::vector<std::string>> caption_overrides,
                           BatchCopyHooks hooks);

/// The re-send of one source message from its media object (a text without one), with the delivery
/// caption of the given name, else the caption's first line, else "File". Throws when it cannot be read.
boost::asio::awaitable<std::int32_t> copy_source_message_compatible(BotEnv& env,
                                                                    std::shared_ptr<UpdateContext> update,
                                                                    std::int64_t chat_id,
                                                                    const DeliveryRef& ref,
                                                                    const BatchCopyHooks& hooks);

} // namespace qv::bot
