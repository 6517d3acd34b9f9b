#pragma once

#include <algorithm>
#include <cstdint>

#include "streaming/streamer/raw_plan.h"

namespace qv::streaming {

// The range streamer's fixed sizes, times and bot counts. The chunk sizes and the bot constants of the
// raw reader (raw_plan.h) hold here too.

/// Default chunk size argument of the entry points: one first request.
inline constexpr std::int64_t TELEGRAM_REQUEST_SIZE = FIRST_CHUNK_SIZE;
/// After a video session starts, bursts or seeks, it keeps its full bot limit this long.
inline constexpr double VIDEO_FULL_BOT_WARMUP_SECONDS = 60.0;
/// Wait for further bots to become ready after the first chunk.
inline constexpr double SECONDARY_BOT_READY_GRACE_SECONDS = 0.8;
/// Least time between two shrinks of a video stream's bot set.
inline constexpr double VIDEO_DOWNSCALE_INTERVAL_SECONDS = 60.0;
/// Bytes a session must have sent before its first shrink.
inline constexpr std::int64_t VIDEO_DOWNSCALE_MIN_BYTES = 16777216;
/// Smaller video files never get a seek burst.
inline constexpr std::int64_t VIDEO_SEEK_BURST_MIN_BYTES = 536870912;
inline constexpr std::int64_t VIDEO_SMALL_BYTES = 2147483648;
inline constexpr std::int64_t VIDEO_LARGE_BYTES = 12884901888;
inline constexpr std::int64_t VIDEO_HEAVY_BYTES = 32212254720;
inline constexpr std::int64_t VIDEO_ULTRA_HEAVY_BYTES = 64424509440;
/// The seek jump: the larger of four steady chunks and 4 MiB.
inline constexpr std::int64_t kSeekJumpBytes = std::max<std::int64_t>(4 * STEADY_CHUNK_SIZE, 4194304);
/// Ranges that start this close to the end of a file count as a seek to the tail.
inline constexpr std::int64_t kTailBytes = 8388608;

/// The bot counts one streamer works with. The product keeps the defaults; benchmarks may raise
/// MAX_STREAM_BOTS to see how far more clients carry a range.
struct StreamLimits
{
    int max_stream_bots = MAX_STREAM_BOTS;

    /// VIDEO_SEEK_BURST_BOTS: the smaller of 2 and the maximum.
    [[nodiscard]] int video_seek_burst_bots() const { return std::min(2, max_stream_bots); }

    /// AUDIO_STREAM_BOTS: the smaller of 2 and the maximum.
    [[nodiscard]] int audio_stream_bots() const { return std::min(2, max_stream_bots); }

    /// The ceiling of a single-client read's read-ahead figure (`_raw_getfile_read_ahead`).
    [[nodiscard]] int raw_read_ahead() const { return std::max(1, max_stream_bots); }
};

} // namespace qv::streaming
