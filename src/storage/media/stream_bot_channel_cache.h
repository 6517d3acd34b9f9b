#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::media {

class MediaDb;

// `stream_bot_channel_cache` of the media database: the legacy per-channel readability cache of bot
// identities, kept beside the permission registry of bot_access.db and still read by other parts.
// Primary key (channel_id, bot_sig); no foreign keys. Its schema is one family of media_schema.h.

inline constexpr const char* kStreamBotChannelCacheTable = "stream_bot_channel_cache";

/// One row as the stream bot pool writes it (the flags as booleans; `bot_username`, `is_primary` and
/// `permissions_json` are not written and keep their stored values).
struct StreamBotChannelCacheRow
{
    std::string channel_id;
    std::string bot_sig;
    std::string bot_label;
    std::string bot_key;
    bool can_read = false;
    bool can_send = false;
    bool can_edit = false;
    bool can_delete = false;
    bool is_admin = false;
    bool is_member = false;
    std::int64_t checked_at = 0; // Unix seconds
    std::int64_t expires_at = 0; // Unix seconds; 0 does not expire
    std::string last_error;      // at most 240 characters
    std::string source;
};

/// Inserts the row, or updates every column it carries when (channel_id, bot_sig) exists; one
/// BEGIN IMMEDIATE transaction, repeated on a busy file. Initialises the database first.
[[nodiscard]] Result<void> upsert_stream_bot_channel_cache(const MediaDb& db,
                                                           const StreamBotChannelCacheRow& row);

/// The rows of one channel text (every row when empty), by channel and signature.
[[nodiscard]] Result<std::vector<StreamBotChannelCacheRow>>
list_stream_bot_channel_cache(const MediaDb& db, const std::optional<std::string>& channel_id = std::nullopt);

} // namespace qv::storage::media
