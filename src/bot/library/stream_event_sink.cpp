#include "bot/library/stream_event_sink.h"

#include <nlohmann/json.hpp>

#include "base/blocking_check.h"
#include "bot/library/descriptors.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/personal_library.h"

namespace qv::bot {

Result<void> BotStreamEventSink::record_stream_event(std::int64_t user_id,
                                                     const std::string& display_name,
                                                     const std::string& username)
{
    assert_may_block("BotStreamEventSink::record_stream_event");
    return storage::bot::record_stream_event(user_id, display_name, username);
}

Result<nlohmann::json> BotStreamEventSink::describe_file(const std::string& message_id,
                                                         const std::string& channel_id,
                                                         const std::string& parent_folder_id,
                                                         const std::string& file_name)
{
    assert_may_block("BotStreamEventSink::describe_file");
    const Descriptor described = bot::describe_file(message_id, channel_id, parent_folder_id, file_name);
    return nlohmann::json::parse(described.dump());
}

Result<void> BotStreamEventSink::record_watch_descriptor(std::int64_t user_id,
                                                         const nlohmann::json& descriptor,
                                                         const std::string& source)
{
    assert_may_block("BotStreamEventSink::record_watch_descriptor");
    if (!descriptor.is_object() || descriptor.empty())
        return ok_result();
    storage::bot::WatchOptions options;
    options.source = source;
    auto recorded =
        storage::bot::record_watch_descriptor(user_id, Descriptor::parse(descriptor.dump()), options);
    if (!recorded.ok())
        return recorded.error();
    return ok_result();
}

} // namespace qv::bot
