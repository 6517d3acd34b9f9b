/*
 * Checks how playback statistics turn a stream request into sink writes, with an in-memory sink, a
 * fake clock and runners that finish a job at once or hold it back. A test schedules a request on
 * the fixture's io_context, drives it until idle, then reads what the sink gathered. The first
 * tests cover who the viewer is and how a timed claim on a user and message limits watch records.
 * The later ones cover shutdown, the stream side's switch and the hook fired by the first
 * delivered byte. Tokens and claims run on the same fake clock, so tests move time by hand.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/crypto/digest.h"
#include "streaming/http/request.h"
#include "streaming/stats/stream_event_sink.h"
#include "streaming/stats/stream_stats.h"
#include "streaming/stream_side.h"
#include "streaming/tokens/stream_identity.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"

namespace qv::streaming {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::test::ScopedEnv;

/// Records every call; a file is known unless its name says otherwise.
class FakeSink final : public StreamEventSink
{
public:
    Result<void>
    record_stream_event(std::int64_t user_id, const std::string& name, const std::string&) override
    {
        std::lock_guard lock(m_mutex);
        streams.push_back({user_id, name});
        return ok_result();
    }

    // Counts the lookup before choosing its result, so a test can tell a repeated lookup from one
    // that a held claim skipped. The null JSON for unknown.mkv models content that cannot be
    // described, which must lead to no watch record.
    Result<nlohmann::json> describe_file(const std::string& message_id,
                                         const std::string& channel_id,
                                         const std::string&,
                                         const std::string& file_name) override
    {
        std::lock_guard lock(m_mutex);
        ++described;
        if (file_name == "unknown.mkv")
            return nlohmann::json();
        return nlohmann::json{{"kind", "file"}, {"ref", channel_id + ":" + message_id}};
    }

    Result<void> record_watch_descriptor(std::int64_t user_id,
                                         const nlohmann::json& descriptor,
                                         const std::string& source) override
    {
        std::lock_guard lock(m_mutex);
        // A refused watch is not stored, so `watches` holds successes and a retry after a failure
        // appears as the first entry.
        if (fail_watch)
            return Error(ErrorCode::database, "database is locked");
        watches.push_back({user_id, descriptor.at("ref").get<std::string>() + "@" + source});
        return ok_result();
    }

    std::vector<std::pair<std::int64_t, std::string>> streams;
    std::vector<std::pair<std::int64_t, std::string>> watches;
    int described = 0;
    bool fail_watch = false;

private:
    std::mutex m_mutex;
};

/// Holds every job until released; cancelling the awaiting task ends the wait.
class HeldRunner final : public BlockingRunner
{
public:
    // A write handed to this runner stays suspended at the wait. Cancelling its task leaves the
    // coroutine without reaching job(), which is why the sink is still empty at the end of the
    // shutdown test.
    asio::awaitable<void> run(std::function<void()> job) override
    {
        co_await m_release.wait();
        job();
    }

    void post(std::function<void()> job) override { job(); }

private:
    AsyncEvent m_release;
};

class StreamStats : public ::testing::Test
{
protected:
    // Members are built before this body runs, so the secret is already in the environment when
    // the cached key is dropped; the first signature then uses the test secret.
    StreamStats() { tokens::reset_signing_key_cache(); }

    // Drops the key derived from the test secret, so that a later test in the same process does
    // not sign with it.
    ~StreamStats() override { tokens::reset_signing_key_cache(); }

    // Whole seconds on the fake clock that m_stats also uses, so a token signed at now() is fresh
    // until a test moves the time.
    [[nodiscard]] std::int64_t now() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(m_clock.system_now().time_since_epoch())
            .count();
    }

    // The fixed address and agent give every anonymous request the same viewer id unless a test
    // builds its own request.
    [[nodiscard]] static StatRequest request(std::string token = {}, std::string method = "GET")
    {
        return StatRequest{std::move(method), "192.168.1.20", std::string("VLC/3.0"), std::move(token)};
    }

    void play(const StatRequest& wanted, const std::string& file_name = "Film.mkv", bool enabled = true)
    {
        // The channel id is padded with blanks on purpose: the watch is later expected under
        // "-1001234:77", so the ids must be trimmed on the way.
        m_stats.schedule_stream_stat(
            m_ioc.get_executor(), wanted, enabled, {" -1001234 ", "77", file_name, "f1"});
        run_until_idle(m_ioc, m_clock);
    }

    qv::test::TempDataRoot m_root;
    ScopedEnv m_secret{"QUIVERLY_STREAM_IDENTITY_SECRET", "statistics test secret"};
    FakeClock m_clock;
    asio::io_context m_ioc;
    InlineRunner m_inline;
    std::shared_ptr<FakeSink> m_sink = std::make_shared<FakeSink>();
    // Declared last because it holds raw pointers to m_inline and m_clock: members are destroyed
    // in reverse order, so it goes before them.
    StreamStatistics m_stats{{m_sink, &m_inline, &m_clock}};
};

TEST_F(StreamStats, OnlyATokenForThisContentNamesTheViewer)
{
    // The signed content key carries the channel without its -100 prefix: channel -1001234 with
    // message 77 becomes "s:1234:77". The next token differs in the message alone and must not
    // name the viewer.
    const auto token = tokens::sign_stream_identity(42, "s:1234:77", now())->token;
    const auto other = tokens::sign_stream_identity(42, "s:1234:78", now())->token;
    // Signed 400 s ago with a lifetime of 300 s, so it ran out 100 s before the request.
    const auto expired =
        tokens::sign_stream_identity(42, "s:1234:77", now() - 400, {300, std::nullopt})->token;
    const StreamViewer anonymous = anonymous_viewer("192.168.1.20", std::string("VLC/3.0"));
    // An anonymous id is the negated CRC-32 of "address|agent", which keeps it apart from positive
    // user ids. The cast must come before the minus sign, since negating an unsigned 32-bit value
    // would wrap to a positive number.
    EXPECT_EQ(anonymous.user_id, -static_cast<std::int64_t>(crypto::crc32("192.168.1.20|VLC/3.0")));
    EXPECT_EQ(anonymous.display_name, "Stream anonimo 192.168.1.20");

    struct Case
    {
        std::string token;
        StreamViewer viewer;
    };

    const Case cases[] = {
        {token, {42, "42", ""}},
        {other, anonymous},
        {expired, anonymous},
        {"garbage", anonymous},
        {"", anonymous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(m_stats.viewer_from_request(request(c.token), "-1001234", "77"), c.viewer);
    }
    // A user id in the URL names nobody; the first non-empty token parameter counts.
    http::Request from_url;
    from_url.remote = " 10.0.0.9 ";
    // `st` is blank and is skipped, then `stream_auth` wins over `stream_token`. Picking `other`
    // here would name message 78 and fail the comparison below.
    from_url.query = {{"user_id", "42"}, {"st", " "}, {"stream_auth", token}, {"stream_token", other}};
    const auto read = StatRequest::from(from_url);
    EXPECT_EQ(read.token, token);
    // A missing agent stays empty in the request; the word "unknown" is put in its place when the
    // viewer is built, as the comparison below shows.
    EXPECT_EQ(read.user_agent, std::nullopt);
    from_url.query = {{"user_id", "42"}};
    EXPECT_EQ(m_stats.viewer_from_request(StatRequest::from(from_url), "-1001234", "77"),
              anonymous_viewer("10.0.0.9", std::string("unknown")));

    // Two agents are two viewers; agents equal in their first 160 characters are one.
    const std::string long_agent(160, 'a');
    EXPECT_NE(anonymous_viewer("1.2.3.4", std::string("a")).user_id,
              anonymous_viewer("1.2.3.4", std::string("b")).user_id);
    // Both agents have 161 characters and differ in the last one, which is past the part that
    // counts.
    EXPECT_EQ(anonymous_viewer("1.2.3.4", long_agent + "x").user_id,
              anonymous_viewer("1.2.3.4", long_agent + "y").user_id);
    EXPECT_EQ(anonymous_viewer("", std::nullopt).display_name, "Stream anonimo unknown");
}

TEST_F(StreamStats, EveryPlaybackCountsAndSignedUsersGetOneWatchPerClaim)
{
    for (int i = 0; i < 3; ++i)
        play(request());
    const auto anonymous = anonymous_viewer("192.168.1.20", std::string("VLC/3.0")).user_id;
    EXPECT_EQ(m_sink->streams.size(), 3u);
    EXPECT_EQ(m_sink->streams.back().first, anonymous);
    EXPECT_TRUE(m_sink->watches.empty());
    // Without a signed user the content is not even described, so anonymous playback costs one
    // sink write.
    EXPECT_EQ(m_sink->described, 0);

    const auto token = tokens::sign_stream_identity(42, "s:1234:77", now())->token;
    play(request(token));
    m_clock.advance(10s);
    play(request(token)); // within the 75 s claim: counted, not watched again
    EXPECT_EQ(m_sink->streams.size(), 5u);
    EXPECT_EQ(m_sink->streams.back(), std::make_pair(std::int64_t{42}, std::string("42")));
    ASSERT_EQ(m_sink->watches.size(), 1u);
    EXPECT_EQ(m_sink->watches[0], std::make_pair(std::int64_t{42}, std::string("-1001234:77@http_stream")));
    // The clock now stands 80 s after the first claim and 70 s after the second playback. A new
    // watch proves that the claim ran from its start: had the second playback renewed it, it would
    // have lasted until 85 s.
    m_clock.advance(70s);
    play(request(token));
    EXPECT_EQ(m_sink->watches.size(), 2u);

    // Nothing for HEAD, for a disabled hook, or once the stream side closed.
    play(request(token, "HEAD"));
    play(request(token), "Film.mkv", false);
    m_stats.set_accepting(false);
    play(request(token));
    // Three anonymous and three signed playbacks; the three requests above added nothing.
    EXPECT_EQ(m_sink->streams.size(), 6u);
    m_stats.set_accepting(true);
    EXPECT_EQ(m_stats.running(), 0u);
}

// Time stands still in this test, so a second attempt can get through only if the first one handed
// its claim back, not because the claim ran out.
TEST_F(StreamStats, AFailedOrUnknownWatchReleasesItsClaim)
{
    const auto token = tokens::sign_stream_identity(7, "s:1234:77", now())->token;
    play(request(token), "unknown.mkv");
    play(request(token), "unknown.mkv");
    EXPECT_EQ(m_sink->streams.size(), 2u);
    EXPECT_EQ(m_sink->described, 2); // the claim was given back, so the second request asked again
    EXPECT_TRUE(m_sink->watches.empty());

    // The write fails after the content was described, a later point of failure than the null
    // description above. The next playback must still be able to record its watch.
    m_sink->fail_watch = true;
    play(request(token));
    m_sink->fail_watch = false;
    play(request(token));
    EXPECT_EQ(m_sink->watches.size(), 1u);
    // The recorded watch keeps its claim, so the same user and message are refused. The next two
    // are refused for their input: a negative, hence anonymous, user id and an empty message id.
    EXPECT_FALSE(m_stats.claim_stream_watch(7, "-1001234", "77").has_value());
    EXPECT_FALSE(m_stats.claim_stream_watch(-5, "-1001234", "77").has_value());
    EXPECT_FALSE(m_stats.claim_stream_watch(7, "-1001234", "").has_value());
}

TEST_F(StreamStats, ShutdownGivesRunningWritesFiveSecondsThenCancelsThem)
{
    qv::test::LogCapture log("server");
    HeldRunner held;
    // A separate object is needed because m_stats uses the inline runner, which would finish the
    // write at once. `held` is declared first so that it outlives the statistics pointing to it.
    StreamStatistics stats({m_sink, &held, &m_clock});
    const auto token = tokens::sign_stream_identity(9, "s:1234:77", now())->token;
    stats.schedule_stream_stat(
        m_ioc.get_executor(), request(token), true, {"-1001234", "77", "Film.mkv", "f1"});
    // poll() runs what is ready without moving the fake clock, so the task starts and stops in
    // HeldRunner::run, still counted as running.
    m_ioc.poll();
    EXPECT_EQ(stats.running(), 1u);
    stats.set_accepting(false);
    bool drained = false;
    asio::co_spawn(m_ioc, stats.drain(kStreamStatDrainTimeout), [&](std::exception_ptr) { drained = true; });
    // Spawning from outside a running context only queues the drain, so this is the time at which
    // its timeout starts.
    const auto started = m_clock.steady_now();
    run_until_idle(m_ioc, m_clock);
    EXPECT_TRUE(drained);
    EXPECT_EQ(m_clock.steady_now() - started, 5s);
    EXPECT_EQ(stats.running(), 0u);
    EXPECT_TRUE(log.contains("Timeout chiusura statistiche stream: cancello 1 task ancora attivi."));
    EXPECT_TRUE(m_sink->streams.empty());
    // The cancelled write gave its claim back.
    EXPECT_TRUE(stats.claim_stream_watch(9, "-1001234", "77").has_value());
}

TEST_F(StreamStats, TheStreamSideSwitchesTheStatisticsOffWhenItCloses)
{
    auto stats = std::make_shared<StreamStatistics>(StreamStatistics::Options{m_sink, &m_inline, &m_clock});
    StreamSide::Options options;
    options.clock = &m_clock;
    options.statistics = stats;
    StreamSide side(options);
    EXPECT_TRUE(stats->accepting());
    // The switch is thrown inside the close itself, so the flag can be checked without running
    // m_ioc.
    ASSERT_TRUE(side.close_on_client_loop().ok());
    EXPECT_FALSE(stats->accepting());
    // The hook is enabled and the request is a plain GET, which leaves the closed switch as the
    // reason why nothing is recorded.
    stats->schedule_stream_stat(m_ioc.get_executor(), request(), true, {"-1001234", "77", "Film.mkv", "f1"});
    run_until_idle(m_ioc, m_clock);
    EXPECT_TRUE(m_sink->streams.empty());
}

/// Collects what reaches the player.
class Collect final : public ByteDestination
{
public:
    asio::awaitable<void> write(ByteChunk bytes) override
    {
        received += bytes.size();
        co_return;
    }

    asio::awaitable<void> write_eof() override
    {
        ended = true;
        co_return;
    }

    std::size_t received = 0;
    bool ended = false;
};

// The hook must be invisible to the player: one call at the first real byte, and a failing
// callback must not disturb the transfer.
TEST_F(StreamStats, TheFirstDeliveredByteSchedulesOnce)
{
    Collect player;
    int calls = 0;
    // It throws after counting. The 15 bytes and the end of stream checked below show that the
    // exception was contained in the hook.
    FirstByteDestination hook(player, [&calls] {
        ++calls;
        throw std::runtime_error("sink gone");
    });
    // The coroutine reaches its captures through this lambda object, so the lambda needs a name
    // that lives until m_ioc.run() returns.
    const auto body = [&]() -> asio::awaitable<void> {
        co_await hook.write(ByteChunk());
        EXPECT_EQ(calls, 0); // headers and empty writes are no playback
        co_await hook.write(ByteChunk(mtproto::Bytes(10, 1)));
        co_await hook.write(ByteChunk(mtproto::Bytes(5, 2)));
        co_await hook.write_eof();
    };
    asio::co_spawn(m_ioc, body(), asio::detached);
    m_ioc.run();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(hook.delivered());
    EXPECT_EQ(player.received, 15u);
    // asio::detached drops an exception from the body, so this check is what proves that the
    // coroutine reached its last line.
    EXPECT_TRUE(player.ended);
}

} // namespace
} // namespace qv::streaming
