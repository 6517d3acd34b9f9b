#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::identities {

/// A channel as the pickers hand it on: the title shown and the bare positive channel id.
struct ChannelEntry
{
    std::string title;
    std::int64_t channel_id = 0;
    bool operator==(const ChannelEntry&) const = default;
};

/// `cache_channels.db`: the channels each account chose to work with (channels_cache, channels_meta).
/// One connection, kept open; calls are serialised, so any thread may use it.
class ChannelCacheDb final
{
public:
    /// Opens `file` and creates the tables; on failure opens `fallback` and creates them there.
    /// Null (both logged) when neither opens.
    [[nodiscard]] static std::unique_ptr<ChannelCacheDb> open(const std::filesystem::path& file,
                                                              const std::filesystem::path& fallback);

    /// The account's cached rows ordered by title without regard to case; empty on any failure (logged).
    [[nodiscard]] std::vector<ChannelEntry> rows(UserId user);
    /// Replaces the account's rows with `selected` and records their number; other accounts stay.
    [[nodiscard]] Result<void> replace(UserId user, const std::vector<ChannelEntry>& selected);

private:
    explicit ChannelCacheDb(std::unique_ptr<storage::sqlite::Database> db)
        : m_db(std::move(db))
    {}

    std::mutex m_mutex;
    std::unique_ptr<storage::sqlite::Database> m_db;
};

/// The title of the first cached row whose channel id reads as `bare_channel_id`, looked up read-only in
/// `cache_channels.db` beside the index database and then in the working folder; empty when none has it
/// (an unreadable file counts as none). Pool thread.
[[nodiscard]] std::string
channel_title_from_cache(const std::filesystem::path& index_db_path, const std::string& bare_channel_id);

/// The cache file in settings::configured_root_dir(), else in the application folder.
[[nodiscard]] std::filesystem::path channel_cache_path();
/// The process's cache, opened on first use and kept for the life of the process; null without a database.
[[nodiscard]] ChannelCacheDb* process_channel_cache();

} // namespace qv::identities
