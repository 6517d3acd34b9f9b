#pragma once

#include <memory>

#include "streaming/stream_side_ports.h"
#include "streaming/streamer/range_streamer.h"
#include "streaming/streamer/stream_bot_pool.h"

namespace qv::streaming {

/// The stream side of this build: a StreamBotPool and a TelegramRangeStreamer on the user's client, with
/// the services the composition root gives. The streamer's tunables are read from the settings when it is
/// built.
class TelegramStreamSideFactory final : public StreamSideFactory
{
public:
    TelegramStreamSideFactory(StreamPoolServices pool, StreamerServices streamer);

    [[nodiscard]] std::shared_ptr<BotPoolPort> make_pool(std::shared_ptr<mtproto::Client> client) override;
    [[nodiscard]] std::shared_ptr<RangeStreamerPort>
    make_streamer(std::shared_ptr<mtproto::Client> client, std::shared_ptr<BotPoolPort> pool) override;

private:
    StreamPoolServices m_pool;
    StreamerServices m_streamer;
};

} // namespace qv::streaming
