#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// Caption write-back tasks: a library's catalogue turned into one queued task per Telegram message and
// caption line ("tmdb: <id>", "skip: <range>"), which the caption backfill job then writes into the
// messages. Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

inline constexpr std::string_view kCaptionTmdbTask = "caption_tmdb";
inline constexpr std::string_view kCaptionSkipTask = "caption_skip";
inline constexpr std::int64_t kCaptionTmdbPriority = 50;
inline constexpr std::int64_t kCaptionSkipPriority = 55;
/// The channel id of a multi-part group's item: not a message of its own.
inline constexpr std::string_view kMultipartChannel = "qvmulti";

/// The first run of two or more digits that is not part of a longer run ("tmdb-603" -> "603"); none
/// when there is no such run.
[[nodiscard]] std::optional<std::string> caption_tmdb_value(std::string_view stored_id);

/// "12.50-95.00" for a start above 0.05 s, "95.00" otherwise; none for an end of 0. Negative values
/// count as 0.
[[nodiscard]] std::optional<std::string> caption_skip_value(double start_s, double end_s);

/// The SQL expression of an item's TMDB id for the item row named `alias`: its newest tmdb* external id,
/// else its tmdb* metadata ("tmdb" first, then the newest), else the same two of the library's series
/// item with the same series key.
[[nodiscard]] std::string media_item_tmdb_expr(std::string_view alias);

/// Queues one "caption_tmdb" task per distinct (message, line) of the library's movies, videos and
/// episodes and their parts; {"candidates", "queued", "status_<status>"...}. A library id of 0 or less
/// gives only candidates 0 and queued 0.
[[nodiscard]] Result<nlohmann::json> enqueue_caption_tmdb_tasks(const MediaDb& media, std::int64_t library_id);
/// The same for "caption_skip" from the library's primary skip-intro results that were measured: `approved`,
/// `detected` or `low_confidence`, method not `mock`.
[[nodiscard]] Result<nlohmann::json> enqueue_caption_skip_tasks(const MediaDb& media, std::int64_t library_id);

} // namespace qv::storage::media
