/*
 * Builds the bot pool and the range streamer for a given client from service bundles stored at
 * construction, which are passed on without being moved from, so either method can be called
 * again.
 */
#include "streaming/streamer/telegram_stream_side_factory.h"

#include "storage/settings/settings_store.h"

namespace qv::streaming {

TelegramStreamSideFactory::TelegramStreamSideFactory(StreamPoolServices pool, StreamerServices streamer)
    : m_pool(std::move(pool))
    , m_streamer(std::move(streamer))
{}

std::shared_ptr<BotPoolPort> TelegramStreamSideFactory::make_pool(std::shared_ptr<mtproto::Client> client)
{
    return std::make_shared<StreamBotPool>(std::move(client), m_pool);
}

std::shared_ptr<RangeStreamerPort>
TelegramStreamSideFactory::make_streamer(std::shared_ptr<mtproto::Client> client,
                                         std::shared_ptr<BotPoolPort> pool)
{
    // A settings callback, when set, takes precedence over the global store.
    const auto settings = m_streamer.settings ? m_streamer.settings() : storage::settings::get_config();
    // The cast gives null for a null pool or one that is not a StreamBotPool.
    return std::make_shared<TelegramRangeStreamer>(std::move(client),
                                                   std::dynamic_pointer_cast<StreamBotPool>(pool),
                                                   StreamTunables::from_settings(settings),
                                                   m_streamer);
}

} // namespace qv::streaming
