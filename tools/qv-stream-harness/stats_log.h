#pragma once

// The harness's stand-in for the bot's statistics store: every call becomes one JSON line in a file, and
// file descriptions come from the index row.

#include <filesystem>
#include <mutex>
#include <string>

#include "streaming/stats/stream_event_sink.h"

namespace qv::harness {

class StatsLogSink final : public streaming::StreamEventSink
{
public:
    explicit StatsLogSink(std::filesystem::path file);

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

private:
    Result<void> append(const nlohmann::ordered_json& line);

    std::filesystem::path m_file;
    std::mutex m_mutex;
};

} // namespace qv::harness
