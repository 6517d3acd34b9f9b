#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bot/delivery/source_read.h"

namespace qv {
class BlockingRunner;
}

// Whether the bot can resolve a source channel, and the repair when it cannot: the account makes the bot an
// admin of the channel, once per channel however many deliveries wait for it.
namespace qv::bot {

inline constexpr std::chrono::milliseconds kProvisioningBound{25000};
inline constexpr int kProvisioningTries = 24;
inline constexpr std::chrono::milliseconds kProvisioningPause{250};

/// The channels the bot is known to resolve (for the process's life) and the provisioning running for
/// each. Thread: the bot loop only.
class SourceAccessState final
{
public:
    struct Provisioning
    {
        AsyncEvent done;
        bool result = false;
    };

    std::set<std::string> readable;
    std::map<std::string, std::shared_ptr<Provisioning>> running;
};

/// True when the bot resolves the channel now (a stored id; its full form is the key), provisioning it
/// through the stream side's account when needed. Never throws but for a cancellation.
boost::asio::awaitable<bool> ensure_delivery_source_access(BotEnv& env,
                                                           SourceAccessState& state,
                                                           std::string channel_id,
                                                           const DeliveryStreamSideSource& side);

/// The promotion of DeliveryStreamSide: ensure_bot_channel_admin with a forced refresh, over the bot
/// registry and the media library's channels, their reads on `runner` (which must outlive it).
[[nodiscard]] std::function<boost::asio::awaitable<identities::AdminCheck>(
    std::shared_ptr<mtproto::Client>, std::string, std::string)>
channel_admin_promoter(BlockingRunner& runner, Clock& clock);

} // namespace qv::bot
