#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qv::streaming {

/// Where viewing statistics go: the bot subsystem implements it over its database (aggregate stream
/// counts, content descriptors, continue-watching history).
/// Thread: called on worker threads, never on an event loop; calls may block.
class StreamEventSink
{
public:
    virtual ~StreamEventSink() = default;
    /// One more stream for the viewer (the row made when missing, with the display name).
    virtual Result<void> record_stream_event(std::int64_t user_id,
                                             const std::string& display_name,
                                             const std::string& username) = 0;
    /// The content descriptor of a file; null or an empty object when the file is not known.
    virtual Result<nlohmann::json> describe_file(const std::string& message_id,
                                                 const std::string& channel_id,
                                                 const std::string& parent_folder_id,
                                                 const std::string& file_name) = 0;
    /// Records the playback in the user's watch history.
    virtual Result<void> record_watch_descriptor(std::int64_t user_id,
                                                 const nlohmann::json& descriptor,
                                                 const std::string& source) = 0;
};

} // namespace qv::streaming
