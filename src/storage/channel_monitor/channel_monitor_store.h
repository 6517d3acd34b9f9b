#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// backend/channel_monitor.db: per (source, destination) channel pair, the id of the last message the
// streaming channel copy has copied, so that it resumes where it stopped, and the copies whose index
// registration is still owed (written with the cursor, so a run that dies loses none of them).
namespace qv::storage::channel_monitor {

/// The file's location, fixed at first use: <ROOT_DIR>/backend/channel_monitor.db (the setting, else the
/// import-time constant), else backend/channel_monitor.db beside the program through the path redirection.
/// The backend folder is created.
[[nodiscard]] const std::filesystem::path& DB_PATH();

/// The location for a root folder text; none when it is blank or the backend folder cannot be created.
[[nodiscard]] std::optional<std::filesystem::path> db_path_under(std::string_view root_dir);

/// A copy made but not yet registered in the index: `record` is the registration's own JSON.
struct PendingRegistration
{
    std::int64_t id = 0;
    std::string record;
};

class ChannelMonitorStore final
{
public:
    explicit ChannelMonitorStore(std::filesystem::path db_path);

    /// Creates backup_cursors and backup_pending_registrations when missing; rows are never touched.
    [[nodiscard]] Result<void> init_db();
    /// The last copied message id of the pair; none when the pair has no cursor yet.
    [[nodiscard]] Result<std::optional<std::int64_t>> last_message_id(std::string_view src_channel,
                                                                      std::string_view dst_channel);
    /// Inserts the pair or moves its cursor to `last_msg_id` with the current time, and commits.
    [[nodiscard]] Result<void>
    save_cursor(std::string_view src_channel, std::string_view dst_channel, std::int64_t last_msg_id);
    /// The same, and in the same transaction the copy's registration is owed (when `pending` is given):
    /// the pending row's id, 0 without one.
    [[nodiscard]] Result<std::int64_t> save_cursor_owing(std::string_view src_channel,
                                                         std::string_view dst_channel,
                                                         std::int64_t last_msg_id,
                                                         const std::optional<std::string>& pending);
    /// The registrations owed for the pair, oldest first.
    [[nodiscard]] Result<std::vector<PendingRegistration>> pending_registrations(std::string_view src_channel,
                                                                               std::string_view dst_channel);
    /// Forgets registrations that are done.
    [[nodiscard]] Result<void> drop_pending(const std::vector<std::int64_t>& ids);

private:
    std::filesystem::path m_db_path;
};

/// init_db on DB_PATH().
[[nodiscard]] Result<void> init_db();

} // namespace qv::storage::channel_monitor
