/*
 * Works out from plain values how a stream may be fetched. A range's kind comes first, from
 * file_kind or from the caller; it decides how many bots the stream may ask for and whether a seek
 * may widen that number. For long video streams the downscale functions go the other way: one
 * gives a floor from size and name, the other takes a floor with measured rates and picks the
 * limit. Nothing is kept between calls, so session history has to be passed in. Sizes of zero or
 * less count as unknown.
 */
#include "streaming/streamer/stream_rules.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text/ascii.h"
#include "streaming/streamer/file_properties.h"
#include "streaming/streamer/small_range_cache.h"
#include "streaming/streamer/stream_tunables.h"

namespace qv::streaming {

namespace {

// Matched as substrings of a lower-cased name, so an entry with a capital letter would not match.
// These tokens also raise the downscale floor, while the light ones below serve only to recognise
// a video.
constexpr std::array<std::string_view, 8> kVideoHeavyTokens = {
    "2160p", "4k", "uhd", "hdr", "remux", "h265", "hevc", "x265"};
constexpr std::array<std::string_view, 13> kVideoLightTokens = {"1080p",
                                                                "720p",
                                                                "576p",
                                                                "480p",
                                                                "h264",
                                                                "x264",
                                                                "xvid",
                                                                "bluray",
                                                                "bdrip",
                                                                "webrip",
                                                                "web-dl",
                                                                "webdl",
                                                                "dvdrip"};

template <std::size_t N> bool listed(const std::array<std::string_view, N>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

template <std::size_t N>
bool contains_token(const std::array<std::string_view, N>& list, std::string_view name)
{
    return std::any_of(list.begin(), list.end(), [&](std::string_view token) {
        return name.find(token) != std::string_view::npos;
    });
}

// Empty text is refused on purpose: all_of is true for an empty range, so a name that ends in a
// dot would otherwise pass as having a part number.
bool is_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_heavy(std::string_view file_name)
{
    return contains_token(kVideoHeavyTokens, text::to_lower_ascii(file_name));
}

} // namespace

bool is_probe_kind(std::string_view stream_kind)
{
    return text::to_lower_ascii(text::trim_ascii(stream_kind)) == "probe";
}

std::string file_kind(std::string_view file_name, std::string_view mime_type)
{
    const std::string name = text::to_lower_ascii(text::trim_ascii(file_name));
    std::string_view shortened = name;
    // Only a last piece of one to four digits is dropped: "film.mkv.001" becomes "film.mkv" and
    // yields "mkv", while "film.mkv" stays whole because "mkv" is not numeric.
    if (const auto dot = shortened.rfind('.'); dot != std::string_view::npos) {
        const auto suffix = shortened.substr(dot + 1);
        if (suffix.size() <= 4 && is_digits(suffix))
            shortened = shortened.substr(0, dot);
    }
    std::string_view ext;
    if (const auto dot = shortened.rfind('.'); dot != std::string_view::npos)
        ext = shortened.substr(dot + 1);
    // Parameters after the semicolon are cut off, so "audio/mpeg; x=1" is read as "audio/mpeg".
    // Without a semicolon find gives npos and the min keeps the whole text.
    const std::string mime = text::to_lower_ascii(
        text::trim_ascii(mime_type.substr(0, std::min(mime_type.find(';'), mime_type.size()))));
    if (listed(IMAGE_EXTS, ext) || mime.starts_with("image/"))
        return std::string(kKindImage);
    if (listed(AUDIO_EXTS, ext) || mime.starts_with("audio/"))
        return std::string(kKindAudio);
    if (listed(VIDEO_EXTS, ext) || mime.starts_with("video/"))
        return std::string(kKindVideo);
    // The last resort, for names whose extension and MIME type say nothing: "Title.1080p" has the
    // extension "1080p" and becomes a video through its token.
    if (contains_token(kVideoHeavyTokens, name) || contains_token(kVideoLightTokens, name))
        return std::string(kKindVideo);
    return std::string(kKindOther);
}

int single_bot_part_threshold(const nlohmann::json& settings)
{
    const auto value = settings_number(settings, "STREAM_SINGLE_BOT_PART_THRESHOLD");
    if (!value.number)
        return 2;
    // The fraction is cut before the zero test, so 0.5 counts as 0 and gives 2. A negative setting
    // such as -3 is not zero and is clamped to 0 instead.
    const auto whole = static_cast<std::int64_t>(*value.number);
    if (whole == 0)
        return 2;
    return static_cast<int>(std::clamp<std::int64_t>(whole, 0, 100));
}

int target_bots_for_stream(const StreamLimits& limits,
                           const FileProperties* props,
                           std::string_view kind_given,
                           std::optional<std::int64_t> part_count,
                           int threshold)
{
    // Comes before the kind, so even a video gets one bot here. With a threshold of 2, a group of
    // 2 parts stops at this line and one of 3 goes on; an absent part count skips the test.
    if (part_count && *part_count <= threshold)
        return 1;
    std::string kind = text::to_lower_ascii(text::trim_ascii(kind_given));
    if (kind.empty())
        kind = props ? file_kind(props->file_name, props->mime_type) : file_kind({}, {});
    if (kind == kKindVideo)
        return limits.max_stream_bots;
    if (kind == kKindAudio)
        return limits.audio_stream_bots();
    return 1;
}

int seek_burst_bot_target(const StreamLimits& limits,
                          const FileProperties* props,
                          std::string_view kind,
                          std::int64_t start,
                          std::int64_t /*end*/,
                          const SessionRangeState* session,
                          std::string_view stream_kind)
{
    const int burst = limits.video_seek_burst_bots();
    if (is_probe_kind(stream_kind) || text::to_lower_ascii(text::trim_ascii(kind)) != kKindVideo ||
        burst <= 1)
        return 1;
    // The larger of the two known sizes counts, since either source may still be at 0. If both
    // are, the minimum size test and the tail test are skipped.
    std::int64_t size = std::max<std::int64_t>(0, props ? props->file_size : 0);
    if (session)
        size = std::max(size, session->raw_file_size);
    if (size > 0 && size < VIDEO_SEEK_BURST_MIN_BYTES)
        return 1;
    start = std::max<std::int64_t>(0, start);
    const std::int64_t ranges = session ? session->range_count : 0;
    const std::int64_t previous_start = session ? session->last_range_start : -1;
    const std::int64_t previous_end = session ? session->last_range_end : -1;
    const bool recorded = previous_start >= 0;
    // Measured from the byte after the previous end, in both directions: after a range ending at
    // 999, a start at 1000 has distance 0 and is no jump.
    const bool jump = recorded && std::llabs(start - (previous_end + 1)) > kSeekJumpBytes;
    // A range that continues where the previous one ended is playback, however deep it lies.
    const bool deep = !recorded && start >= kSeekJumpBytes;
    // For a file of 1073741824 bytes the tail begins at 1065353216, which is 8388608 bytes before
    // the end.
    const bool tail = size > 0 && start >= std::max<std::int64_t>(0, size - kTailBytes);
    return jump || deep || tail || ranges >= 3 ? burst : 1;
}

bool can_use_raw_multi_candidate(std::string_view kind, int target_bots)
{
    return target_bots > 1 && (kind == kKindAudio || kind == kKindVideo);
}

int video_downscale_floor(const StreamLimits& limits, std::string_view file_name, std::int64_t file_size)
{
    const bool heavy = is_heavy(file_name);
    const std::int64_t size = std::max<std::int64_t>(0, file_size);
    // Size is tested before the name, so a small file with a heavy token still gets 1. An unknown
    // size of 0 passes on and leaves the decision to the name.
    if (size > 0 && size <= VIDEO_SMALL_BYTES)
        return 1;
    if (size >= VIDEO_ULTRA_HEAVY_BYTES)
        return limits.max_stream_bots;
    if (size >= VIDEO_HEAVY_BYTES && heavy)
        return limits.max_stream_bots;
    if (size >= VIDEO_LARGE_BYTES || heavy)
        return std::min(2, limits.max_stream_bots);
    return 1;
}

int stable_video_downscale_limit(const StreamLimits& limits, const DownscaleSample& sample)
{
    // The target is bounded first because the floor is then clamped to it. In the other order a
    // floor of 3 could exceed a target of 2.
    const int target = std::clamp(sample.target_count, 1, std::max(1, limits.max_stream_bots));
    const int floor = std::clamp(sample.floor, 1, target);
    const double rate15 = std::max(0.0, sample.rate15_mib_s);
    const double rate60 = std::max(0.0, sample.rate60_mib_s);
    const double p95 = std::max(0.0, sample.p95_seconds);
    if (target == 1)
        return 1;
    // Any timeout or a slow p95 keeps every bot, however good the rates are, so this test has to
    // precede the two that shrink.
    if (sample.timeouts > 0 || p95 > 0.9)
        return target;
    if (rate60 >= 10.0 && rate15 >= 12.0 && p95 < 0.45)
        return std::max(1, floor);
    // The target is at least 2 here, so the result cannot exceed it. With target 3, floor 1, rates
    // of 6 (15 s) and 5 (60 s) and a p95 of 0.5, the limit is 2; rates of 12 and 10 with a p95 of
    // 0.4 would have given 1 above.
    if (rate60 >= 4.0 && rate15 >= 5.0 && p95 < 0.65)
        return std::max(2, floor);
    return target;
}

std::vector<RawCandidateSource> merge_raw_candidate_sources(const std::vector<RawCandidateSource>& reusable,
                                                            const std::vector<RawCandidateSource>& fresh)
{
    std::vector<RawCandidateSource> merged;
    // Looks at the list as it grows, so repeats inside one input are dropped as well as those
    // between the two.
    const auto listed_client = [&merged](const mtproto::Client* client) {
        return std::any_of(merged.begin(), merged.end(), [client](const RawCandidateSource& s) {
            return s.client.get() == client;
        });
    };
    for (const auto& source : reusable) {
        if (!source.client || listed_client(source.client.get()))
            continue;
        merged.push_back(source);
    }
    for (const auto& candidate : fresh) {
        // Only fresh entries must be bots; a reusable source is kept whatever its is_bot says.
        if (!candidate.is_bot || !candidate.client || listed_client(candidate.client.get()))
            continue;
        merged.push_back(RawCandidateSource{candidate.client, candidate.label, candidate.is_bot, nullptr});
    }
    return merged;
}

std::string event_user_agent(std::string_view user_agent, std::string_view stream_kind)
{
    if (!is_probe_kind(stream_kind))
        return std::string(user_agent);
    std::string out(user_agent);
    if (out.find("Quiverly-Probe") == std::string::npos)
        out += " [Quiverly-Probe]";
    // Trimming also removes the space before the mark when the user agent was empty, leaving
    // "[Quiverly-Probe]" alone.
    return std::string(text::trim_ascii(out));
}

double range_position_progress(std::int64_t start, std::int64_t file_size)
{
    const double position = static_cast<double>(std::max<std::int64_t>(0, start));
    // At least 1, so an unknown size never divides by zero; a start of 5 then gives 500, which the
    // clamp brings to 100.
    const double size = static_cast<double>(std::max<std::int64_t>(1, file_size));
    return std::clamp(position / size * 100.0, 0.0, 100.0);
}

int raw_read_ahead_for_range(
    int ceiling, std::int64_t file_size, std::int64_t start, std::int64_t end, int minimum)
{
    ceiling = std::max(1, ceiling);
    const auto length = range_length(file_size, start, end);
    int figure = ceiling;
    if (length <= 8 * 1048576LL)
        figure = 1;
    else if (length <= 64 * 1048576LL)
        figure = 2;
    else if (length <= 256 * 1048576LL)
        figure = 4;
    // The ceiling wins over both other figures: 100 MiB suggests 4, but a ceiling of 3 gives 3,
    // and so does a minimum of 5.
    return std::clamp(std::max(minimum, figure), 1, ceiling);
}

} // namespace qv::streaming
