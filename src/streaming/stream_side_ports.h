#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace mtproto {
class Client;
}

namespace qv::streaming {

/// What the stream side needs of the stream bot pool. Its coroutines run on the client's loop.
class BotPoolPort
{
public:
    virtual ~BotPoolPort() = default;
    /// Marks the pool as warming, so streams arriving before warm_up() runs do not start another warm-up.
    virtual void begin_warm_up() = 0;
    /// Starts the configured bot clients; cancellable.
    virtual boost::asio::awaitable<void> warm_up() = 0;
    /// Disconnects every bot client, freeing their session files and leases.
    virtual boost::asio::awaitable<void> close() = 0;
};

/// What the stream side needs of the range streamer.
class RangeStreamerPort
{
public:
    virtual ~RangeStreamerPort() = default;
    /// Ends its stream sessions and file-part readers.
    virtual boost::asio::awaitable<void> close() = 0;
};

/// Builds the pool and the streamer on the user's client (the composition root chooses the kind).
class StreamSideFactory
{
public:
    virtual ~StreamSideFactory() = default;
    [[nodiscard]] virtual std::shared_ptr<BotPoolPort> make_pool(std::shared_ptr<mtproto::Client> client) = 0;
    [[nodiscard]] virtual std::shared_ptr<RangeStreamerPort>
    make_streamer(std::shared_ptr<mtproto::Client> client, std::shared_ptr<BotPoolPort> pool) = 0;
};

} // namespace qv::streaming
