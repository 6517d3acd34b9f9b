// The range streamer's small decisions as tables: file kinds, bot targets, seek bursts, downscale limits,
// source merging, tunables, the small-range and properties caches, and the client-choice memories.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "streaming/streamer/active_streamers.h"
#include "streaming/streamer/client_choice.h"
#include "streaming/streamer/file_properties.h"
#include "streaming/streamer/small_range_cache.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_rules.h"
#include "streaming/streamer/stream_tunables.h"
#include "support/sim_telegram.h"

namespace qv::streaming {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sizes are 64-bit so that products such as 70 * kGiB, about 75 billion bytes, don't overflow the
// int of the literal.
constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1024 * kMiB;

// The starting point for the raw-usable checks: every test case spoils one field of a new copy.
// The file reference must be engaged but may hold no bytes, and file_name stays unset, which the
// copy check on the cache relies on.
FileProperties usable_props()
{
    FileProperties props;
    props.file_size = 10;
    props.id = 1;
    props.access_hash = 2;
    props.file_reference.emplace(); // empty but present
    props.dc_id = 2;
    return props;
}

/// Real (unconnected) client objects lend the client-choice memories their identities.
class StreamerRules : public ::testing::Test
{
protected:
    // The three clients are taken from sim, so sim has to be built first. The bots get separate
    // directories, and the tests tell them apart by id.
    StreamerRules()
        : sim(qv::test::SimTelegramBuilder().build())
        , main(sim->user_client())
        , bot_a(sim->bot_client(sim->dir() / "a"))
        , bot_b(sim->bot_client(sim->dir() / "b"))
    {}

    // The choice reads the simulated clock, so a test moves its time forward with
    // sim->clock.advance instead of sleeping. Settings left out fall back to the defaults.
    [[nodiscard]] ClientChoice make(bool with_pool, json settings = json::object()) const
    {
        return ClientChoice(sim->clock, StreamTunables::from_settings(settings), with_pool);
    }

    [[nodiscard]] StreamCandidate a() const { return {bot_a, "@a", true}; }

    [[nodiscard]] StreamCandidate b() const { return {bot_b, "@b", true}; }

    // The last field is false here and true for both bots. That is how ranking and affinity can
    // treat the account differently from a bot.
    [[nodiscard]] StreamCandidate user() const { return {main, kMainUserLabel, false}; }

    // Reduces a candidate list to its labels in the same order, so an expected ranking can be
    // written as a plain list of strings.
    static std::vector<std::string> labels(const std::vector<StreamCandidate>& list)
    {
        std::vector<std::string> out;
        for (const auto& c : list)
            out.push_back(c.label);
        return out;
    }

    // Must stay the first member: members are built in declaration order and destroyed in reverse,
    // so the client handles below are released before the simulation that supplied them.
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::shared_ptr<mtproto::Client> main, bot_a, bot_b;
};

TEST_F(StreamerRules, FileKindByExtensionTypeAndTokens)
{
    struct Case
    {
        const char* name;
        const char* mime;
        const char* kind;
    };

    // The uncommented rows fix the looser matching: letter case and outer spaces don't matter, a
    // MIME type may carry parameters after a semicolon, and an extension that says nothing, such
    // as .txt, lets the MIME type decide.
    const Case cases[] = {
        {"Movie.2160p.mkv.001", "", "video"}, // part suffix dropped, then the extension
        {"Serie.S01E01.WEBRip", "", "video"}, // a video token
        {"episode.001", "", "other"},         // nothing left to judge by
        {"song.flac", "video/mp4", "audio"},  // the audio rule before the video rule
        {"notes.txt", "audio/mpeg; rate=44100", "audio"},
        {"cover.JPG", "", "image"},
        {"clip.part7.2024", "", "other"}, // one suffix only: ".part7" is no extension
        {"  Film.MP4  ", "", "video"},
        {"scan", "IMAGE/PNG", "image"},
        {"readme", "", "other"},
    };
    for (const auto& c : cases) {
        // All rows share one expectation, so the trace is what names the failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_kind(c.name, c.mime), c.kind);
    }
}

TEST_F(StreamerRules, BotTargetsFollowKindAndPartThreshold)
{
    struct ThresholdCase
    {
        json value;
        int threshold;
    };

    // Missing, zero and unreadable values give the default 2, while a negative gives 0 and 500 is
    // cut to 100. A numeric string is parsed, but true gives 2, not 1.
    const ThresholdCase thresholds[] = {
        {json(), 2}, {0, 2}, {-1, 0}, {5, 5}, {500, 100}, {"7", 7}, {"abc", 2}, {2.9, 2}, {true, 2}};
    for (const auto& c : thresholds) {
        SCOPED_TRACE(c.value.dump());
        json settings = json::object();
        // The null row leaves the key out altogether, so it covers a setting that is absent.
        if (!c.value.is_null())
            settings["STREAM_SINGLE_BOT_PART_THRESHOLD"] = c.value;
        EXPECT_EQ(single_bot_part_threshold(settings), c.threshold);
    }

    const StreamLimits limits;
    // Only the name is set, because a blank kind is worked out from it: film.mkv counts as video
    // and gets 3 bots.
    FileProperties video;
    video.file_name = "film.mkv";

    struct TargetCase
    {
        const char* kind;
        std::optional<std::int64_t> parts;
        int threshold;
        const FileProperties* props;
        int target;
    };

    // The part count is compared inclusively. With threshold 2, two parts give 1 bot, while three
    // parts fall through to the video figure of 3. Without a part count the kind alone decides,
    // after trimming and ignoring case.
    const TargetCase targets[] = {
        {"video", 2, 2, nullptr, 1}, // a short group: one bot per part
        {"video", 3, 2, nullptr, 3},
        {"video", 1, 0, nullptr, 3}, // threshold -1 clamps to 0: judged by kind
        {"video", 0, 0, nullptr, 1}, // a part count of 0 is still at the threshold
        {" AUDIO ", std::nullopt, 2, nullptr, 2},
        {"image", std::nullopt, 2, nullptr, 1},
        {"", std::nullopt, 2, &video, 3}, // the kind of the properties' name
        {"", std::nullopt, 2, nullptr, 1},
    };
    for (const auto& c : targets) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(target_bots_for_stream(limits, c.props, c.kind, c.parts, c.threshold), c.target);
    }
    // The maximum drives the video figure: raising it to 6 gives video 6 bots, while audio keeps
    // its 2.
    StreamLimits raised;
    raised.max_stream_bots = 6;
    EXPECT_EQ(target_bots_for_stream(raised, nullptr, "video", std::nullopt, 2), 6);
    EXPECT_EQ(target_bots_for_stream(raised, nullptr, "audio", std::nullopt, 2), 2);
}

TEST_F(StreamerRules, SeekBurstForDeepJumpingOrTailRanges)
{
    const StreamLimits limits;
    FileProperties small, big;
    small.file_size = 400 * kMiB;
    big.file_size = kGiB;
    // Two ranges so far, the last one covering bytes 0 to 104857599, so a continuous reader would
    // ask for byte 104857600 next.
    SessionRangeState two_ranges{2, 0, 104857599, 0};
    // The bounds are -1, so no earlier position can explain a burst; the count of three has to do
    // it even for a start at byte 0.
    SessionRangeState three_ranges{3, -1, -1, 0};

    struct Case
    {
        const char* what;
        const FileProperties* props;
        std::int64_t start;
        const SessionRangeState* session;
        const char* stream_kind;
        int target;
    };

    // Several rules compete here. Byte 5242880 of a 1 GiB file is deep enough for 2 bots, yet
    // 104857600 gives 1 because it continues the last range exactly. The 400 MiB file stays at 1
    // even at 300 MiB, but an unknown size doesn't block the burst. A probe stays at 1 at an
    // offset where playback gets 2.
    const Case cases[] = {
        {"small file deep", &small, 300 * kMiB, nullptr, "playback", 1},
        {"deep range", &big, 5242880, nullptr, "playback", 2},
        {"from the start", &big, 0, nullptr, "playback", 1},
        {"three ranges", &big, 0, &three_ranges, "playback", 2},
        {"jump back", &big, 1048576, &two_ranges, "playback", 2},
        {"the expected next byte", &big, 104857600, &two_ranges, "playback", 1},
        {"near the tail", &big, kGiB - 1000, &two_ranges, "playback", 2},
        {"probe", &big, 5242880, nullptr, " Probe ", 1},
        {"unknown size deep", nullptr, 5242880, nullptr, "playback", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The requested end is start plus 1 MiB, so in the tail row it lies beyond the end of the
        // file. The target must still come out as 2.
        EXPECT_EQ(seek_burst_bot_target(
                      limits, c.props, "video", c.start, c.start + kMiB, c.session, c.stream_kind),
                  c.target);
    }
    // Same deep offset that gives a video 2 bots: audio gets no burst, and below, a maximum of one
    // bot holds even a video at 1.
    EXPECT_EQ(seek_burst_bot_target(limits, &big, "audio", 5242880, 6000000, nullptr, "playback"), 1);
    StreamLimits single;
    single.max_stream_bots = 1;
    EXPECT_EQ(seek_burst_bot_target(single, &big, "video", 5242880, 6000000, nullptr, "playback"), 1);
    // Both conditions must hold: a suitable kind and more than one bot. Video fails with one bot,
    // and an image fails even with three.
    EXPECT_TRUE(can_use_raw_multi_candidate("audio", 2));
    EXPECT_FALSE(can_use_raw_multi_candidate("video", 1));
    EXPECT_FALSE(can_use_raw_multi_candidate("image", 3));
}

TEST_F(StreamerRules, DownscaleFloorAndStableLimit)
{
    const StreamLimits limits;

    struct FloorCase
    {
        const char* name;
        std::int64_t size;
        int floor;
    };

    // Size and name tokens both count. A plain film gets 2 at 12 and 40 GiB and 3 at 70 GiB, while
    // "remux" already gets 3 at 40 GiB. With size 0 the name is all there is: "hevc" gives 2 and a
    // plain name 1. The 2160p token doesn't lift a 1.5 GiB file above 1.
    const FloorCase floors[] = {{"x.2160p.mkv", 1536 * kMiB, 1},
                                {"film.remux.mkv", 40 * kGiB, 3},
                                {"film.mkv", 40 * kGiB, 2},
                                {"film.mkv", 70 * kGiB, 3},
                                {"film.hevc.mkv", 0, 2},
                                {"film.mkv", 0, 1},
                                {"film.mkv", 12 * kGiB, 2}};
    for (const auto& c : floors) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        EXPECT_EQ(video_downscale_floor(limits, c.name, c.size), c.floor);
    }

    struct LimitCase
    {
        DownscaleSample sample;
        int limit;
    };

    // The first row is the baseline: target 3, floor 1 and good figures allow going down to 1. The
    // next rows mostly change one thing at a time: a last field of 1 keeps 3, a rate of 11 instead
    // of 15 stops at 2, and 0.95 instead of 0.3 keeps the full target.
    const LimitCase cases[] = {
        {{3, 1, 15, 12, 0.3, 0}, 1},
        {{3, 1, 15, 12, 0.3, 1}, 3},
        {{3, 1, 6, 5, 0.5, 0}, 2},
        {{3, 1, 15, 12, 0.95, 0}, 3},
        {{3, 1, 11, 12, 0.3, 0}, 2},
        {{1, 1, 15, 12, 0.3, 0}, 1},
        {{3, 5, 15, 12, 0.3, 0}, 3}, // the floor never passes the target
        {{3, 1, -4, 12, -1, 0}, 3},  // negative rates count 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample.rate15_mib_s);
        EXPECT_EQ(stable_video_downscale_limit(limits, c.sample), c.limit);
    }
}

TEST_F(StreamerRules, SmallRangeCacheLimitsAndSpans)
{
    // The fill byte marks which chunk an answer came from; the size is free, so a chunk can be
    // made shorter than the range it is stored under.
    const auto chunk = [](std::size_t size, char fill = 'x') {
        return ByteChunk(mtproto::Bytes(size, static_cast<std::uint8_t>(fill)));
    };
    // The byte limit is exactly two of the 1 MiB chunks stored below, so the third one forces an
    // eviction.
    SmallRangeCache cache(2 * kMiB, 512);
    cache.put("-1001", "10", 0, 2 * kMiB, chunk(2 * kMiB + 1)); // one byte past the limit
    EXPECT_EQ(cache.entries(), 0u);
    // Range ends are inclusive, hence the minus 1: the first chunk covers 0 to 1048575. Storing
    // the third would make 3 MiB, so the oldest is dropped and the two left fill the limit
    // exactly.
    for (int i = 0; i < 3; ++i)
        cache.put("-1001", "10", i * kMiB, (i + 1) * kMiB - 1, chunk(kMiB, static_cast<char>('a' + i)));
    EXPECT_EQ(cache.entries(), 2u);
    EXPECT_EQ(cache.bytes(), 2 * kMiB);
    EXPECT_FALSE(cache.get("-1001", "10", 0, kMiB - 1));
    // A span need not match a stored key: bytes 1000 to 1999 of the second chunk are cut out of
    // it, 1000 bytes as both ends count, and the 'b' proves the right chunk was used.
    const auto inside = cache.get_span("-1001", "10", kMiB + 1000, kMiB + 1999);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->size(), 1000u);
    EXPECT_EQ(inside->data()[0], 'b');
    // A span that runs past the cached bytes gives the cached start only.
    EXPECT_EQ(cache.get_span("-1001", "10", 3 * kMiB - 100, 3 * kMiB + 100)->size(), 100u);
    // A hit needs the same chat and the same message, and a range whose end lies before its start
    // finds nothing.
    EXPECT_FALSE(cache.get_span("-1001", "11", kMiB, kMiB + 10));
    EXPECT_FALSE(cache.get_span("-1002", "10", kMiB, kMiB + 10));
    EXPECT_FALSE(cache.get_span("-1001", "10", 5, 4));
    // A value shorter than its key (an iterator that ended early) never serves bytes beyond it.
    cache.put("-1001", "20", 0, 999, chunk(600));
    // The key promises bytes 0 to 999 but only 600 exist, so a span from 500 gives bytes 500 to
    // 599. One from 700 starts past the data and is a miss, not an empty chunk.
    EXPECT_EQ(cache.get_span("-1001", "20", 500, 999)->size(), 100u);
    EXPECT_FALSE(cache.get_span("-1001", "20", 700, 999));
    // A few bytes cut from a large answer are kept as a copy: the cache never pins more than it counts.
    const auto answer = chunk(kMiB, 'z');
    cache.put("-1001", "30", 10, 109, answer.slice(10, 100));
    // A buffer size of 100 rather than 1 MiB shows that the slice no longer holds on to the large
    // answer's memory.
    EXPECT_EQ(cache.get("-1001", "30", 10, 109)->buffer_size(), 100u);
    cache.put("-1001", "30", 0, kMiB - 1, answer);
    // Equal data pointers mean no bytes were copied; sharing costs nothing extra when the chunk
    // spans its whole buffer.
    EXPECT_EQ(cache.get("-1001", "30", 0, kMiB - 1)->data(), answer.data()); // a whole answer is shared

    // A limit of 0 turns the cache off: put stores nothing, so even the exact range misses.
    SmallRangeCache off(0, 512);
    off.put("-1001", "10", 0, 9, chunk(10));
    EXPECT_FALSE(off.get_span("-1001", "10", 0, 9));

    EXPECT_EQ(range_length(0, 0, 10), 0);
    // The range is cut to the file before counting: 90 to 200 in 100 bytes leaves 90 to 99, so 10,
    // and -5 to 4 leaves 0 to 4, so 5. An empty file or a reversed range gives 0, not a negative
    // length.
    EXPECT_EQ(range_length(100, 90, 200), 10);
    EXPECT_EQ(range_length(100, -5, 4), 5);
    EXPECT_EQ(range_length(100, 50, 40), 0);
}

TEST_F(StreamerRules, PropertiesCacheKeepsOnlyRawUsableCopies)
{
    const auto usable = usable_props();
    EXPECT_TRUE(props_are_raw_usable(usable));
    // Spoils one field of a new usable copy per call, so a false result can be pinned on that
    // field. The lambdas passed in must capture nothing, as they convert to a plain function
    // pointer.
    const auto without = [](void (*change)(FileProperties&)) {
        auto props = usable_props();
        change(props);
        return props_are_raw_usable(props);
    };
    EXPECT_FALSE(without([](FileProperties& p) { p.dc_id.reset(); }));
    EXPECT_FALSE(without([](FileProperties& p) { p.file_size = 0; }));
    EXPECT_FALSE(without([](FileProperties& p) { p.file_reference.reset(); }));
    EXPECT_FALSE(without([](FileProperties& p) { p.access_hash = 0; }));
    auto no_size = usable_props();
    no_size.file_size = 0;

    PropertiesCache cache;
    // The cache takes the time as an argument, so expiry is tested with a fixed point and no
    // waiting.
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    // Unusable properties are refused on the way in, so a reader doesn't get an entry that lacks a
    // size.
    cache.store(PropertiesCache::key("-1001", "5", 7), no_size, now);
    EXPECT_EQ(cache.size(), 0u);
    cache.store(PropertiesCache::key("-1001", "5", 7), usable, now);
    // Keys that differ in their last part alone are separate entries.
    cache.store(PropertiesCache::key("-1001", "5", 8), usable, now);
    auto copy = cache.get(PropertiesCache::key("-1001", "5", 7), now);
    ASSERT_TRUE(copy);
    // Changing the returned value must not reach the cache; the second get still sees the empty
    // name.
    copy->file_name = "changed";
    EXPECT_EQ(cache.get(PropertiesCache::key("-1001", "5", 7), now)->file_name, "");
    // The lifetime excludes its end: at exactly kTtl after storing, the entry no longer counts.
    EXPECT_FALSE(cache.get(PropertiesCache::key("-1001", "5", 7), now + PropertiesCache::kTtl));
    // Without a last key part, forget clears the message whatever that part was, so the entry
    // stored under 8 goes too.
    cache.forget("-1001", "5", std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(StreamerRules, TunablesTreatZeroAsFallbackAndOnlyNegativeSwitchesOff)
{
    const auto defaults = StreamTunables::from_settings(json::object());
    EXPECT_EQ(defaults.client_affinity_ttl, 90);
    EXPECT_EQ(defaults.small_range_cache_max_bytes, 2 * kMiB);
    EXPECT_DOUBLE_EQ(defaults.slow_first_chunk_seconds, 1.8);
    EXPECT_EQ(defaults.stream_session_ttl, 45);
    EXPECT_EQ(defaults.stream_session_lease_idle, 12);

    // Zero and a blank string act like a missing setting, so neither can be used to switch a
    // feature off.
    const auto zeros = StreamTunables::from_settings(json{{"STREAM_CLIENT_AFFINITY_SECONDS", 0},
                                                          {"STREAM_SMALL_RANGE_CACHE_MAX_MB", ""},
                                                          {"STREAM_FILE_SESSION_TTL_SECONDS", 0}});
    EXPECT_EQ(zeros.client_affinity_ttl, 90);
    EXPECT_EQ(zeros.small_range_cache_max_bytes, 2 * kMiB);
    EXPECT_EQ(zeros.stream_session_ttl, 45);

    // A negative value becomes 0 in the tunables, and there 0 means off. The string "-3" is read
    // as a number first.
    const auto negative = StreamTunables::from_settings(json{{"STREAM_CLIENT_AFFINITY_SECONDS", -5},
                                                             {"STREAM_SMALL_RANGE_CACHE_MAX_MB", -1},
                                                             {"STREAM_FILE_SESSION_TTL_SECONDS", "-3"}});
    EXPECT_EQ(negative.client_affinity_ttl, 0);
    EXPECT_EQ(negative.small_range_cache_max_bytes, 0);
    EXPECT_EQ(negative.stream_session_ttl, 0);

    // Out-of-range values are pulled to the nearest limit: 100 ms is raised to 0.5 s, 500 MB is
    // cut to 64, and 3 affinity entries become 64.
    const auto clamped = StreamTunables::from_settings(json{{"STREAM_SLOW_FIRST_CHUNK_MS", 100},
                                                            {"STREAM_SMALL_RANGE_CACHE_MAX_MB", 500},
                                                            {"STREAM_CLIENT_AFFINITY_MAX", 3}});
    EXPECT_DOUBLE_EQ(clamped.slow_first_chunk_seconds, 0.5);
    EXPECT_EQ(clamped.small_range_cache_max_bytes, 64 * kMiB);
    EXPECT_EQ(clamped.client_affinity_max, 64);

    EXPECT_EQ(stream_bot_capacity(json{{"STREAM_BOT_CAPACITY", 0}}), 2);
    EXPECT_EQ(stream_bot_capacity(json{{"STREAM_BOT_CAPACITY", 20}}), 8);
    EXPECT_EQ(candidate_cache_seconds(json{{"STREAM_BOT_CANDIDATE_CACHE_SECONDS", 0}}), 3);
    EXPECT_EQ(candidate_cache_seconds(json{{"STREAM_BOT_CANDIDATE_CACHE_SECONDS", -1}}), 0);
    // Both results fit session lifetime plus idle lease plus 30 seconds: 60 + 60 + 30 = 150, and
    // with the defaults 45 + 12 + 30 = 87.
    EXPECT_EQ(stream_session_lease_seconds(json{{"STREAM_FILE_SESSION_TTL_SECONDS", 60},
                                                {"STREAM_FILE_SESSION_LEASE_IDLE_SECONDS", 60}}),
              150);
    EXPECT_EQ(stream_session_lease_seconds(json::object()), 87);
}

TEST_F(StreamerRules, ActiveStreamersKeepIdsUniqueDoublesAndHoldCancellersWeakly)
{
    // Does nothing when cancelled; the test needs just an object whose lifetime the registry can
    // observe.
    struct Stopper final : StreamCanceller
    {
        void cancel_stream(std::optional<double>) override {}
    };

    ActiveStreamers registry;
    auto first = std::make_shared<Stopper>();
    auto second = std::make_shared<Stopper>();
    // Doubles of this size are about 0.00000024 apart, so the next one above still passes the 1e-6
    // check below.
    const double start = 1766138400.25;
    // Two streams started within the clock's resolution: the second id is the next double above.
    const double a = registry.add(start, first);
    const double b = registry.add(start, second);
    EXPECT_EQ(a, start);
    EXPECT_GT(b, start);
    EXPECT_LT(b - start, 1e-6);
    EXPECT_EQ(registry.find(b), second);
    EXPECT_EQ(registry.count(), 2u);
    // The registry never keeps a stopper alive, and a removed id is free again.
    second.reset();
    // The id outlives its stopper: contains still reports it, while find gives null. A caller must
    // therefore check the result of find even for a known id.
    EXPECT_TRUE(registry.contains(b));
    EXPECT_EQ(registry.find(b), nullptr);
    registry.remove(a);
    EXPECT_EQ(registry.add(start, first), start);
    // The count includes b, whose stopper is gone; an entry leaves through remove, not through the
    // death of its stopper.
    EXPECT_EQ(registry.count(), 2u);
}

TEST_F(StreamerRules, SmallTextRules)
{
    struct Disconnect
    {
        const char* text;
        bool disconnect;
    };

    // The decision rests on the message text, as all rows use the same exception type. A timeout
    // is not a disconnect.
    const Disconnect texts[] = {{"Cannot write to closing transport", true},
                                {"[Errno 32] Broken pipe", true},
                                {"Connection reset by peer", true},
                                {"TimeoutError: timed out", false},
                                {"", false}};
    for (const auto& c : texts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_client_disconnect(std::runtime_error(c.text)), c.disconnect);
    }
    // The tag is added for probes alone, without a leading space when the agent is empty and not
    // twice when the name is already there. A playback agent comes back untouched, spaces
    // included.
    EXPECT_EQ(event_user_agent("VLC/3.0", "probe"), "VLC/3.0 [Quiverly-Probe]");
    EXPECT_EQ(event_user_agent("", "probe"), "[Quiverly-Probe]");
    EXPECT_EQ(event_user_agent("x Quiverly-Probe", "probe"), "x Quiverly-Probe");
    EXPECT_EQ(event_user_agent(" VLC ", "playback"), " VLC ");
    EXPECT_DOUBLE_EQ(range_position_progress(50, 200), 25.0);
    // A size of 0 gives 0 instead of a division by zero, and a position past the end stops at 100.
    EXPECT_DOUBLE_EQ(range_position_progress(-5, 0), 0.0);
    EXPECT_DOUBLE_EQ(range_position_progress(500, 200), 100.0);

    struct ReadAhead
    {
        std::int64_t length;
        int figure;
    };

    // The steps include their upper edge: exactly 8 MiB still gives 1 and one byte more gives 2,
    // with the same pattern at 64 MiB.
    const ReadAhead figures[] = {{8 * kMiB, 1}, {8 * kMiB + 1, 2}, {64 * kMiB, 2}, {64 * kMiB + 1, 3}};
    for (const auto& c : figures) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(raw_read_ahead_for_range(3, 10 * kGiB, 0, c.length - 1), c.figure);
    }
}

TEST_F(StreamerRules, RankingPutsHealthyBotsThenTheAccountThenSlowBots)
{
    auto choice = make(true);
    // With equal latency the incoming order is kept, so the pool's own order decides between
    // unmeasured bots.
    EXPECT_EQ(labels(choice.rank({a(), b()})), (std::vector<std::string>{"@a", "@b"})); // both 0.75 s
    choice.record_first_chunk(b(), 0.3);
    EXPECT_EQ(labels(choice.rank({a(), b()})), (std::vector<std::string>{"@b", "@a"}));
    choice.record_first_chunk(a(), 2.0); // slow: last, whatever its latency
    // The account sits between the groups: behind the healthy bot, but ahead of the bot marked
    // slow by a first chunk above 1.8 s.
    EXPECT_EQ(labels(choice.rank({a(), user(), b()})),
              (std::vector<std::string>{"@b", kMainUserLabel, "@a"}));
    EXPECT_EQ(choice.slow_reason(*bot_a), "slow first chunk 120s");
    // Clearing the slow mark takes a clearly better time than avoiding it: 1.5 s is below the 1.8
    // s mark yet leaves the bot slow, and 1.0 s clears it.
    choice.record_first_chunk(a(), 1.5); // between the two marks: unchanged
    EXPECT_FALSE(choice.slow_reason(*bot_a).empty());
    choice.record_first_chunk(a(), 1.0);
    EXPECT_TRUE(choice.slow_reason(*bot_a).empty());
    // One second past the 120 s slow period.
    sim->clock.advance(121s);
    // A 45 s chunk is recorded as 30 s, replacing the far better 0.3 s measured earlier, and marks
    // the bot slow.
    choice.record_slow_chunk(bot_b->id(), "@b", 45.0, 0, 524288);
    EXPECT_DOUBLE_EQ(*choice.latency(*bot_b), 30.0);
    EXPECT_FALSE(choice.slow_reason(*bot_b).empty());
    const auto fresh = std::make_shared<ClientChoice>(make(true));
    fresh->record_slow_chunk(bot_a->id(), "@a", 45.0, 0, 524288);
    EXPECT_DOUBLE_EQ(*fresh->latency(*bot_a), 30.0); // no record before: capped at 30 s
}

TEST_F(StreamerRules, AffinityAndHints)
{
    auto choice = make(true);
    // An empty reason means the client is free; a text means it is busy.
    const ClientChoice::BusyReason idle = [](const mtproto::Client&) {
        return std::string();
    };
    // One call leaves two entries, one tied to the session and one to the channel, which is why
    // the count without a pool below is 2.
    choice.remember("10.0.0.5:film.mkv", "-1001", "10", b());
    // The channel key steers message 11 too.
    EXPECT_EQ(labels(choice.apply_affinity({a(), b()}, "10.0.0.5:film.mkv", "-1001", "11", idle)),
              (std::vector<std::string>{"@b", "@a"}));
    // Busy in the pool: the list stays as the pool gave it.
    const ClientChoice::BusyReason b_busy = [this](const mtproto::Client& c) {
        return c.id() == bot_b->id() ? std::string("capacity piena 2/2") : std::string();
    };
    // A remembered client must not jump the queue when it has no capacity left, so here affinity
    // gives way to the pool.
    EXPECT_EQ(labels(choice.apply_affinity({a(), b()}, "10.0.0.5:film.mkv", "-1001", "10", b_busy)),
              (std::vector<std::string>{"@a", "@b"}));
    // No longer a candidate: both entries go.
    EXPECT_EQ(labels(choice.apply_affinity({a()}, "10.0.0.5:film.mkv", "-1001", "10", idle)),
              (std::vector<std::string>{"@a"}));
    EXPECT_EQ(choice.affinity_entries(), 0u);
    // With a pool the account is not remembered; without one it is.
    choice.remember("s", "-1001", "10", user());
    EXPECT_EQ(choice.affinity_entries(), 0u);
    auto no_pool = make(false);
    no_pool.remember("s", "-1001", "10", user());
    EXPECT_EQ(no_pool.affinity_entries(), 2u);
    // A negative lifetime switches affinity off.
    auto off = make(true, json{{"STREAM_CLIENT_AFFINITY_SECONDS", -1}});
    off.remember("s", "-1001", "10", b());
    EXPECT_EQ(off.affinity_entries(), 0u);

    // The hint is the client's id as decimal text. One that is no number, such as "x1", is ignored
    // and the order stays.
    const auto hint = std::to_string(bot_b->id());
    EXPECT_EQ(labels(choice.apply_client_id_hint({a(), b()}, hint, idle)),
              (std::vector<std::string>{"@b", "@a"}));
    EXPECT_EQ(labels(choice.apply_client_id_hint({a(), b()}, std::string("x1"), idle)),
              (std::vector<std::string>{"@a", "@b"}));
    // At 2.5 s the hinted bot counts as slow, and that outweighs the hint even though it is still
    // idle.
    choice.record_first_chunk(b(), 2.5);
    EXPECT_EQ(labels(choice.apply_client_id_hint({a(), b()}, hint, idle)),
              (std::vector<std::string>{"@a", "@b"}));
}

} // namespace
} // namespace qv::streaming
