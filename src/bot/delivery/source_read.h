#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bot/delivery/batch_copy.h"

namespace mtproto {
class Client;
}

namespace qv {
class Loop;
class Clock;

namespace streaming {
class StreamBotPool;
}

namespace identities {
struct AdminCheck;
}
} // namespace qv

// The source of a re-send when the bot's own client cannot read a stored message: the streaming server's
// pool bots and then the user account, on the streaming server's loop, awaited from the bot's loop for at
// most 8 seconds. Only the media object and the caption cross between the loops.
namespace qv::bot {

struct BotEnv;

inline constexpr std::chrono::milliseconds kSourceReadBound{8000};
inline constexpr int kSourceReadCandidates = 4;

/// What the streaming server lends the delivery. Any member may be missing.
struct DeliveryStreamSide
{
    std::shared_ptr<Loop> loop;
    std::shared_ptr<mtproto::Client> account;
    std::shared_ptr<streaming::StreamBotPool> pool;
    /// The bot made an admin of the channel by the account (ensure_bot_channel_admin with a forced
    /// refresh); runs on `loop`. Null: no provisioning.
    std::function<boost::asio::awaitable<identities::AdminCheck>(
        std::shared_ptr<mtproto::Client> account, std::string channel_id, std::string bot_ref)>
        promote;
};

/// The stream side as it is now (it comes and goes with the account's login).
using DeliveryStreamSideSource = std::function<DeliveryStreamSide()>;

/// (media, caption) of a source message: the bot's own client first, then the stream side; raises the
/// first read error, else "Messaggio sorgente non trovato: <channel>/<message>".
boost::asio::awaitable<SourcePayload> source_message_payload(BotEnv& env,
                                                             std::string message_id,
                                                             std::string channel_id,
                                                             const DeliveryStreamSideSource& side);

/// The managed read (pool candidates, then the account); on the streaming loop. None when nothing has it
/// and no error was seen.
boost::asio::awaitable<std::optional<SourcePayload>>
managed_source_read(DeliveryStreamSide side, std::int64_t full_channel, std::int32_t message_id);

/// `work` run on `loop`, its result brought back to the caller's loop, awaited at most `bound` on
/// `clock` (a time-out throws std::runtime_error "timeout"; the work then runs on unseen).
template <class T>
boost::asio::awaitable<T> run_on_loop(Loop& loop,
                                      Clock& clock,
                                      std::chrono::milliseconds bound,
                                      std::function<boost::asio::awaitable<T>()> work);

} // namespace qv::bot

#include "bot/delivery/detail/run_on_loop.h"
