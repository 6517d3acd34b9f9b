#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/publishing/account_calls.h"
#include "storage/media/media_db.h"

// The restore of the media database from the encrypted backups in the user's channels: the newest one is
// found from the captions (so a fresh data root without a registry finds it too), downloaded, checked
// whole (its digests, its key, its validation and schema, its counts against the live catalogue), a safety
// copy of the live file is taken, and only then the checked file takes the live file's place. Every
// refusal names the message and leaves the live file as it was. Thread: a job's own.
namespace qv::media::publishing {

/// An encrypted backup as its caption describes it.
struct BackupDocument
{
    std::string channel_id;
    std::int64_t message_id = 0;
    std::string updated_at;
    std::string catalog_version;
    std::string sha256;
    std::string key_id;
    std::string file_name;
    std::int64_t size = 0;
};

/// The "Key: value" lines of a caption headed `header`; none when the first line differs.
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>>
caption_fields(std::string_view caption, std::string_view header);

struct CatalogueCounts
{
    std::int64_t libraries = 0; // enabled
    std::int64_t items = 0;
};

struct RestoreRequest
{
    std::vector<std::string> channels; // empty: the setting
    std::optional<std::int64_t> message_id;
    bool accept_fewer = false;
    /// Asked when the backup holds fewer enabled libraries or items than the live catalogue (the page's
    /// question); none: refused unless accept_fewer.
    std::function<bool(const CatalogueCounts& live, const CatalogueCounts& backup)> confirm_fewer;
    std::chrono::milliseconds download_bound{std::chrono::minutes(30)};
    std::chrono::milliseconds busy_wait{std::chrono::seconds(10)};
    /// Messages of each channel read for captions; with the registry naming a backup still in the channel,
    /// only those after it.
    int history_limit = 200;
    /// Hears each step's name as it starts ("download", "checked", "safety_copy", "journal", "renamed").
    std::function<void(std::string_view)> step;
    /// Asked before the download and again once the download is checked, before the counts; true ends the
    /// restore with `canceled` and the live file untouched. Past the second question it cannot be stopped.
    std::function<bool()> cancelled;
};

struct RestoreOutcome
{
    std::filesystem::path live;
    std::filesystem::path safety_copy; // empty without a live file
    BackupDocument backup;
    CatalogueCounts before, after;
};

[[nodiscard]] Result<RestoreOutcome> restore_media_db_from_telegram(const storage::media::MediaDb& media,
                                                                    const AccountCalls& account,
                                                                    const RestoreRequest& request);

} // namespace qv::media::publishing
