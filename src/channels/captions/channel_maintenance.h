#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/awaitable_fwd.h"
#include "channels/captions/caption_jobs.h"
#include "channels/delete/delete_run.h"

// The two one-channel maintenance actions: write the index's file names and folders back to the channel's
// captions, and delete from Telegram the channel's messages whose files are in the trash.
namespace qv::channels::captions {

struct MaintenanceSink
{
    std::function<void(const std::string&)> log;
    std::function<void(int done, int total)> progress;
    std::function<void(int percent)> pause; // progress of the 35 s rest after every 19 writes
};

struct CaptionSyncOptions
{
    /// Replacements of "sync_telegram_success", "sync_telegram_error" and "sync_db_update"; they keep the
    /// placeholders {message_id}, {file_name} and {error}.
    std::map<std::string, std::string> translations{};
};

struct CaptionSyncResult
{
    int total = 0;
    int edited = 0;
    int unchanged = 0; // Telegram already carried the caption
    int failed = 0;    // caption not buildable, message missing or edit refused
    int skipped = 0;   // invalid message id
    int skipped_trash = 0;
    int skipped_unreliable = 0;
};

/// Every active file of the channel gets the caption the index gives it (file name, folder, its tmdb,
/// skip and Media lines kept); the edit goes out only when the live caption differs, and files.caption
/// and the caption sync state follow only what Telegram carries. Never throws but on cancellation.
/// The options and the sink come through shared pointers the frame keeps (none: the defaults, no sink).
Awaitable<CaptionSyncResult> run_caption_sync(std::shared_ptr<const DeleteServices> services,
                                              std::string channel_id,
                                              std::shared_ptr<const CaptionSyncOptions> options,
                                              std::shared_ptr<const MaintenanceSink> sink);

struct ChannelCleanResult
{
    int total = 0;
    int deleted = 0; // rows removed after their message went or was already missing
    int already_missing = 0;
    int failed = 0;  // rows kept in the trash
    int skipped = 0; // invalid message id
    bool stopped = false;
};

/// Every trashed record of the channel (`records` none: the index's), one message per request; a row leaves
/// the index only after Telegram deleted its message or no longer had it. Obeys `control` between records
/// and during the rests. Never throws but on cancellation.
Awaitable<ChannelCleanResult> run_channel_clean(std::shared_ptr<const DeleteServices> services,
                                                std::string channel_id,
                                                std::optional<std::vector<DecryptedFileRecord>> records,
                                                std::shared_ptr<DeleteControl> control,
                                                std::shared_ptr<const MaintenanceSink> sink);

} // namespace qv::channels::captions
