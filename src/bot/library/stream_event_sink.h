#pragma once

#include "streaming/stats/stream_event_sink.h"

// The streaming server's statistics over the bot database: stream totals, the descriptor of the streamed
// file and the viewer's watch history (source "http_stream"), which debounces repeats itself, also across
// restarts and processes.
// Thread: blocking; called on the server's worker threads, never on a loop.
namespace qv::bot {

class BotStreamEventSink final : public streaming::StreamEventSink
{
public:
    Result<void> record_stream_event(std::int64_t user_id,
                                     const std::string& display_name,
                                     const std::string& username) override;
    Result<nlohmann::json> describe_file(const std::string& message_id,
                                         const std::string& channel_id,
                                         const std::string& parent_folder_id,
                                         const std::string& file_name) override;
    Result<void> record_watch_descriptor(std::int64_t user_id,
                                         const nlohmann::json& descriptor,
                                         const std::string& source) override;
};

} // namespace qv::bot
