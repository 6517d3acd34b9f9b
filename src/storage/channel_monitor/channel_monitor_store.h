#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

// backend/channel_monitor.db: per (source, destination) channel pair, the id of the last message the
// streaming channel copy has copied, so that it resumes where it stopped.
namespace qv::storage::channel_monitor {

/// The file's location, fixed at first use: <ROOT_DIR>/backend/channel_monitor.db (the setting, else the
/// import-time constant), else backend/channel_monitor.db beside the program through the path redirection.
/// The backend folder is created.
[[nodiscard]] const std::filesystem::path& DB_PATH();

/// The location for a root folder text; none when it is blank or the backend folder cannot be created.
[[nodiscard]] std::optional<std::filesystem::path> db_path_under(std::string_view root_dir);

class ChannelMonitorStore final
{
public:
    explicit ChannelMonitorStore(std::filesystem::path db_path);

    /// Creates backup_cursors when missing; rows are never touched.
    [[nodiscard]] Result<void> init_db();
    /// The last copied message id of the pair; none when the pair has no cursor yet.
    [[nodiscard]] Result<std::optional<std::int64_t>> last_message_id(std::string_view src_channel,
                                                                      std::string_view dst_channel);
    /// Inserts the pair or moves its cursor to `last_msg_id` with the current time, and commits.
    [[nodiscard]] Result<void>
    save_cursor(std::string_view src_channel, std::string_view dst_channel, std::int64_t last_msg_id);

private:
    std::filesystem::path m_db_path;
};

/// init_db on DB_PATH().
[[nodiscard]] Result<void> init_db();

} // namespace qv::storage::channel_monitor
