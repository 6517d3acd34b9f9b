#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/formats/media_extensions.h"
#include "streaming/streamer/stream_limits.h"

namespace mtproto {
class Client;
}

namespace qv::streaming {

struct FileProperties;

// The small decisions every fetching path of the range streamer rests on: the kind of a file, how many
// clients a stream may use, when a seek widens that number, and how far a stable video stream may shrink.
// Pure functions: no Telegram, no settings file.

/// Audio, video and image extensions: lower case, without the dot.
inline constexpr const auto& AUDIO_EXTS = storage::formats::kAudioExtensions;
inline constexpr const auto& VIDEO_EXTS = storage::formats::kVideoExtensions;
inline constexpr const auto& IMAGE_EXTS = storage::formats::kImageExtensions;

inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindAudio = "audio";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindOther = "other";

/// "probe" after trimming and lower-casing; anything else is playback.
[[nodiscard]] bool is_probe_kind(std::string_view stream_kind);

/// `_file_kind`: "image", "audio", "video" or "other" by extension (a trailing .001-style part suffix
/// dropped), MIME type and video name tokens, in that order.
[[nodiscard]] std::string file_kind(std::string_view file_name, std::string_view mime_type = {});

/// `_single_bot_part_threshold` from a settings document: STREAM_SINGLE_BOT_PART_THRESHOLD, 0 or empty
/// gives 2, clamped to 0..100; 2 when it is not a number.
[[nodiscard]] int single_bot_part_threshold(const nlohmann::json& settings);

/// `_target_bots_for_stream`: 1 for a group of at most `threshold` parts, else by kind (the given kind,
/// else the kind of the properties' name and type): video the maximum, audio 2, anything else 1.
[[nodiscard]] int target_bots_for_stream(const StreamLimits& limits,
                                         const FileProperties* props,
                                         std::string_view file_kind,
                                         std::optional<std::int64_t> part_count,
                                         int threshold);

/// What a stream session remembers of its ranges (-1: nothing recorded).
struct SessionRangeState
{
    std::int64_t range_count = 0;
    std::int64_t last_range_start = -1;
    std::int64_t last_range_end = -1;
    std::int64_t raw_file_size = 0;
};

/// `_seek_burst_bot_target`: the burst count for a video range far from where the previous one ended,
/// deep in the file or near its end (or after three ranges); 1 otherwise, always 1 for a probe.
[[nodiscard]] int seek_burst_bot_target(const StreamLimits& limits,
                                        const FileProperties* props,
                                        std::string_view file_kind,
                                        std::int64_t start,
                                        std::int64_t end,
                                        const SessionRangeState* session,
                                        std::string_view stream_kind);

/// `_can_use_raw_multi_candidate`: audio or video with a target above 1.
[[nodiscard]] bool can_use_raw_multi_candidate(std::string_view file_kind, int target_bots);

/// `_video_downscale_floor`: the least bot count considered safe for a video after its warm-up.
[[nodiscard]] int
video_downscale_floor(const StreamLimits& limits, std::string_view file_name, std::int64_t file_size);

struct DownscaleSample
{
    int target_count = 1;
    int floor = 1;
    double rate15_mib_s = 0;
    double rate60_mib_s = 0;
    double p95_seconds = 0;
    int timeouts = 0;
};

/// `_stable_video_downscale_limit`: a lower bot limit only after proven surplus throughput.
[[nodiscard]] int stable_video_downscale_limit(const StreamLimits& limits, const DownscaleSample& sample);

/// A client the raw multi-candidate path may use: a session record to reuse (opaque here), or a fresh
/// candidate (no record).
struct RawCandidateSource
{
    std::shared_ptr<mtproto::Client> client;
    std::string label;
    bool is_bot = false;
    std::shared_ptr<void> record;
};

/// `_merge_raw_candidate_sources`: the session's usable sources first (each client once), then the fresh
/// bots not already listed; never cut to the target (the rest are spares). Clients compare by identity.
[[nodiscard]] std::vector<RawCandidateSource>
merge_raw_candidate_sources(const std::vector<RawCandidateSource>& reusable,
                            const std::vector<RawCandidateSource>& fresh);

/// `_event_user_agent`: a probe's user agent carries " [Quiverly-Probe]" once, trimmed.
[[nodiscard]] std::string event_user_agent(std::string_view user_agent, std::string_view stream_kind);
/// `_range_position_progress`: the start's position in the file as a percentage 0..100.
[[nodiscard]] double range_position_progress(std::int64_t start, std::int64_t file_size);
/// `_raw_read_ahead_for_range`: 1 up to 8 MiB, 2 up to 64 MiB, 4 up to 256 MiB, else the ceiling; at
/// least `minimum`, clamped to 1..ceiling.
[[nodiscard]] int raw_read_ahead_for_range(
    int ceiling, std::int64_t file_size, std::int64_t start, std::int64_t end, int minimum = 1);

} // namespace qv::streaming
