#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mtproto/client.h"

namespace qv {
class BlockingRunner;
} // namespace qv

// The thumbnail cache filler: one bounded batch over the active picture and video rows of the index,
// newest first, that fetches a small JPEG for each row without a cached thumbnail through the user
// account and stores it as "thumb_<message>chid<channel>.jpg" (decoded identifiers) in the cache folder.
// The Telegram calls are awaited on the account's loop; every database read, file write and image
// conversion runs on the blocking runner (the worker pool).
namespace qv::channels {

/// Extensions with thumbnails (lower case, without the dot).
[[nodiscard]] bool is_image_extension(std::string_view ext);
[[nodiscard]] bool is_video_extension(std::string_view ext);
[[nodiscard]] bool is_thumb_extension(std::string_view ext);

inline constexpr std::int64_t kDefaultCandidateLimit = 200;
inline constexpr std::int64_t kMaxCandidateLimit = 2000;
inline constexpr std::int64_t kWholeMediaLimit = 12582912; // 12 MiB

/// `limit_override` when given and not 0, else 200; clamped to 0..2000 (0: the batch is "limit_zero").
[[nodiscard]] std::int64_t candidate_limit(std::optional<std::int64_t> limit_override);

struct ThumbnailRequest
{
    bool force = false;
    std::vector<std::string> root_folder_ids;     // none: the whole index
    std::optional<std::filesystem::path> db_path; // none: the index database of the settings
    std::optional<std::int64_t> limit_override;   // none or 0: 200; negative: "limit_zero"
    int thumbnail_size = 256;
    int jpeg_quality = 88;
    std::optional<std::int64_t> start_before_rowid;
};

/// Every call returns one. The early statuses ("disabled", "disconnected", "limit_zero", "db_error",
/// "cache_error") carry only zero counters.
struct ThumbnailResult
{
    std::int64_t downloaded = 0;
    std::int64_t skipped = 0;
    std::int64_t scanned = 0;
    std::int64_t attempted = 0;
    std::optional<std::int64_t> next_cursor;
    bool exhausted = false;
    std::string cache_path;
    std::string status = "done";

    [[nodiscard]] nlohmann::json to_json() const;
};

/// (current, total, message); called on the loop thread. A GUI caller passes something safe to call from
/// another thread (the emitter of a queued signal).
using ThumbnailProgress =
    std::function<void(std::int64_t current, std::int64_t total, const std::string& message)>;

/// What a batch runs with.
struct ThumbnailServices
{
    BlockingRunner* runner = nullptr; // required: every blocking step runs here
    /// The settings document; none: storage::settings::get_config(). Read on the runner.
    std::function<nlohmann::json()> read_config;
    /// The data root the temporary and smartphone folders live in; empty: storage::data_root().
    std::filesystem::path data_root;
};

/// One batch. Never throws; a failure that concerns one candidate counts it as skipped.
mtproto::Task<ThumbnailResult> download_missing_thumbnails(std::shared_ptr<mtproto::Client> client,
                                                           ThumbnailRequest request,
                                                           ThumbnailProgress progress,
                                                           ThumbnailServices services);

} // namespace qv::channels
