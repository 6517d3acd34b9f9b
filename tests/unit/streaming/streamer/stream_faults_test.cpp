// One bad bot among three on a simulated Telegram in virtual time: a flood wait, a stall or a run of
// dropped connections on the bot a player's session reads with. Every range still gets its first bytes
// within the first-byte budget, from another bot, and the bad bot rests.

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "stream_fixture.h"
#include "streaming/streamer/raw_plan.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_tasks.h"

namespace qv::streaming {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;
using qv::test::StreamSim;
namespace asio = boost::asio;

constexpr std::int64_t kMiB = 1048576;

/// Keeps the bytes and the virtual time of the first one.
class TimedDestination final : public ByteDestination
{
public:
    explicit TimedDestination(Clock& clock)
        : m_clock(clock)
    {}

    std::string bytes;
    std::optional<std::chrono::steady_clock::time_point> first_write, last_write;

    asio::awaitable<void> write(ByteChunk chunk) override
    {
        if (!first_write)
            first_write = m_clock.steady_now();
        last_write = m_clock.steady_now();
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        co_return;
    }

    asio::awaitable<void> write_eof() override { co_return; }

private:
    Clock& m_clock;
};

/// What one range came to.
struct Served
{
    std::string bytes;
    std::string failure;
    double first_byte = -1;     // virtual seconds from the request; -1: none
    double seconds = -1;        // to the range's last byte
    std::set<std::string> bots; // the bots whose getFile calls were answered meanwhile
};

enum class Fault
{
    flood30,
    stall,
    disconnects20s,
};

enum class Shape
{
    document, // one file of no media kind: one bot per session
    video,    // a video: several bots per session
    group,    // a multi-part group of documents
};

struct Case
{
    const char* name;
    Shape shape;
    Fault fault;
};

class StreamFaults : public ::testing::TestWithParam<Case>
{
public:
    StreamFaults()
    {
        env.make_streamer(env.make_pool());
        const auto summary =
            env.run(env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "Film", ""}}, {}));
        EXPECT_EQ(summary.ok_count, 3u);
        for (const auto& entry : env.pool->entries())
            usernames[entry->client->id()] = entry->username;
    }

    /// The bots answered since `mark`.
    [[nodiscard]] std::set<std::string> bots_since(std::size_t mark) const
    {
        std::set<std::string> out;
        for (const auto& call : env.sim->calls().since(mark)) {
            if (call.method == "upload.getFile" && call.outcome == "ok" && usernames.contains(call.client_id))
                out.insert(usernames.at(call.client_id));
        }
        return out;
    }

    void post(Shape shape)
    {
        if (shape == Shape::group) {
            for (int i = 1; i <= 3; ++i) {
                const auto bytes = qv::test::pattern_bytes(static_cast<std::size_t>(4 * kMiB), 20 + i);
                StreamPart part;
                part.channel_id = env.chat();
                part.size = 4 * kMiB;
                part.index = i;
                part.file_name = "backup.zip.00" + std::to_string(i);
                part.message_id = MessageId{env.post(bytes, part.file_name)};
                whole += bytes;
                parts.push_back(part);
            }
            return;
        }
        whole = qv::test::pattern_bytes(static_cast<std::size_t>(12 * kMiB), 3);
        name = shape == Shape::video ? "film.mkv" : "backup.zip";
        message = MessageId{env.post(whole, name)};
        props = env.run(env.streamer->get_file_properties(env.chat(), message));
    }

    /// One range, as the player asks it (on the streamer's loop).
    asio::awaitable<Served> serve(Shape shape, std::int64_t start, std::int64_t end)
    {
        auto out = std::make_shared<TimedDestination>(env.sim->clock);
        const auto mark = env.sim->calls().mark();
        const auto began = env.sim->clock.steady_now();
        Served served;
        std::exception_ptr failure;
        try {
            if (shape == Shape::group) {
                MultipartStreamRequest r;
                r.parts = parts;
                r.start = start;
                r.end = end;
                r.destination = out;
                r.client_address = "10.0.0.5";
                r.user_agent = "rclone/v1.60";
                r.file_name = "backup.zip";
                co_await env.streamer->stream_multipart_to_destination(r);
            } else {
                StreamTaskRequest r;
                r.channel_id = env.chat();
                r.message_id = message;
                r.start = start;
                r.end = end;
                r.destination = out;
                r.client_address = "10.0.0.5";
                r.user_agent = "VLC/3.0";
                r.initial_props = props;
                auto started = env.streamer->start_stream_task(std::move(r));
                co_await started.task.wait();
            }
        } catch (const std::exception& e) {
            served.failure = e.what();
        }
        const auto seconds = [&](auto at) {
            return std::chrono::duration<double>(at - began).count();
        };
        served.bytes = std::move(out->bytes);
        if (out->first_write)
            served.first_byte = seconds(*out->first_write);
        if (out->last_write)
            served.seconds = seconds(*out->last_write);
        served.bots = bots_since(mark);
        co_return served;
    }

    [[nodiscard]] std::string slice(std::int64_t start, std::int64_t end) const
    {
        return whole.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1));
    }

    [[nodiscard]] std::string rest_of(const std::string& username) const
    {
        const auto entry = entry_named(username);
        return entry ? env.pool->client_cooling_reason(*entry->client) : "no such bot";
    }

    /// The bot's state row in bot_access.db ("available", "cooldown", ...).
    [[nodiscard]] std::string db_state_of(const std::string& username) const
    {
        const auto rows = env.column(
            env.access_db(), "SELECT status FROM bot_runtime_state WHERE bot_label = '" + username + "'");
        return rows.empty() ? "none" : rows.front();
    }

    [[nodiscard]] std::shared_ptr<StreamBotEntry> entry_named(const std::string& username) const
    {
        for (const auto& entry : env.pool->entries()) {
            if (entry->username == username)
                return entry;
        }
        return nullptr;
    }

    StreamSim env{3};
    std::map<mtproto::ClientId, std::string> usernames; // pool bots by client
    std::string whole;
    std::string name;
    MessageId message;
    FileProperties props;
    std::vector<StreamPart> parts;
};

TEST_P(StreamFaults, EveryRangeGetsItsFirstBytesFromAnotherBotInTime)
{
    const auto& c = GetParam();
    post(c.shape);
    // The player reads on after its first range: ranges at places nothing cached, as a player and a seek
    // ask, one right after the other (its session keeps its bot). A video's are long enough for every bot
    // of its session to be asked.
    const std::int64_t length = c.shape == Shape::video ? 4 * kMiB : kMiB;
    const std::vector<std::int64_t> starts = c.shape == Shape::group
                                                 ? std::vector<std::int64_t>{kMiB,
                                                                             3 * kMiB + 4096,
                                                                             5 * kMiB,
                                                                             8 * kMiB - 65536,
                                                                             9 * kMiB + 12345,
                                                                             10 * kMiB}
                                                 : std::vector<std::int64_t>{kMiB, 5 * kMiB, 8 * kMiB};

    struct Outcome
    {
        Served warm;
        std::string bad;
        std::vector<Served> ranges;
        std::string rest;       // the bad bot's cooling reason after the first faulted range
        std::string db_resting; // its state in bot_access.db then
        std::string rest_after_probe, db_after_probe; // the same once a probe read could succeed
    };

    const auto outcome = env.run([](StreamFaults& t, Case k, std::vector<std::int64_t> at, std::int64_t span)
                                     -> asio::awaitable<Outcome> {
        Outcome o;
        o.warm = co_await t.serve(k.shape, 0, kMiB - 1);
        if (o.warm.bots.empty())
            co_return o;
        o.bad = *o.warm.bots.begin();
        Match match{o.bad, "upload.getFile", std::nullopt, 0, -1, 1.0};
        const auto rule = t.env.sim->faults().add(match,
                                                  k.fault == Fault::flood30 ? Action::flood(30)
                                                  : k.fault == Fault::stall ? Action::stall()
                                                                            : Action::disconnect());
        const auto began = t.env.sim->clock.steady_now();
        for (const auto start : at) {
            o.ranges.push_back(co_await t.serve(k.shape, start, start + span - 1));
            if (o.ranges.size() == 1) {
                o.rest = t.rest_of(o.bad);
                o.db_resting = t.db_state_of(o.bad);
            }
        }
        if (k.fault == Fault::disconnects20s)
            co_await t.env.sim->clock.sleep_until(began + std::chrono::seconds(20));
        t.env.sim->faults().remove(rule);
        // The bot answers again: the next probe read ends its rest, a flood wait only its time does.
        const double wait = k.fault == Fault::flood30 ? 30.0 : REST_PROBE_SECONDS;
        co_await t.env.sim->clock.sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(wait + 1.0)));
        o.rest_after_probe = t.rest_of(o.bad);
        o.db_after_probe = t.db_state_of(o.bad);
        co_return o;
    }(*this, c, starts, length));

    ASSERT_EQ(outcome.warm.failure, "");
    ASSERT_TRUE(outcome.warm.bytes == slice(0, kMiB - 1));
    ASSERT_FALSE(outcome.bad.empty());
    ASSERT_EQ(outcome.ranges.size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(starts[i]);
        const auto& served = outcome.ranges[i];
        EXPECT_EQ(served.failure, "");
        EXPECT_TRUE(served.bytes == slice(starts[i], starts[i] + length - 1));
        EXPECT_GE(served.first_byte, 0.0);
        EXPECT_LE(served.first_byte, FIRST_BYTE_BUDGET_SECONDS + 0.5);
        // No wait of the reader's own (a flood, four time-outs) holds the range.
        EXPECT_LT(served.seconds, 2 * FIRST_BYTE_BUDGET_SECONDS);
        EXPECT_FALSE(served.bots.contains(outcome.bad));
    }
    // The bad bot rests: the pool gives it to nobody meanwhile, and bot_access.db says the same.
    EXPECT_NE(outcome.rest, "");
    EXPECT_EQ(outcome.db_resting, "cooldown");
    // Its rest ends, in the pool and in bot_access.db, once a probe read succeeds (a flood: once it ran).
    EXPECT_EQ(outcome.rest_after_probe, "");
    if (c.fault != Fault::flood30) {
        EXPECT_NE(outcome.db_after_probe, "cooldown");
    }
}

/// A player that reads a while, then stops for `pause` (its buffer full) before it reads on.
class PausingDestination final : public ByteDestination
{
public:
    PausingDestination(Clock& clock, std::chrono::seconds pause, std::function<void()> at_pause)
        : m_clock(clock)
        , m_pause(pause)
        , m_at_pause(std::move(at_pause))
    {}

    std::string bytes;
    std::vector<std::chrono::steady_clock::time_point> writes;

    asio::awaitable<void> write(ByteChunk chunk) override
    {
        writes.push_back(m_clock.steady_now());
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        if (writes.size() == 2) {
            m_at_pause();
            co_await m_clock.sleep_for(m_pause);
        }
    }

    asio::awaitable<void> write_eof() override { co_return; }

private:
    Clock& m_clock;
    std::chrono::seconds m_pause;
    std::function<void()> m_at_pause;
};

class StreamFaultsAlone : public ::testing::TestWithParam<Fault>
{
};

TEST_P(StreamFaultsAlone, TheOnlyBotAVideoRangeStartedWithHandsItToABotThatCameBack)
{
    const auto fault = GetParam();
    StreamSim env{3};
    env.make_streamer(env.make_pool());
    ASSERT_EQ(env.run(env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "Film", ""}}, {})).ok_count,
              3u);
    const auto whole = qv::test::pattern_bytes(static_cast<std::size_t>(12 * kMiB), 3);
    const MessageId message{env.post(whole, "film.mkv")};
    const auto props = env.run(env.streamer->get_file_properties(env.chat(), message));
    const auto entries = env.pool->entries();
    ASSERT_EQ(entries.size(), 3u);
    const auto only = entries[0];

    struct Outcome
    {
        std::string bytes, failure;
        std::vector<std::chrono::steady_clock::time_point> writes;
        std::set<mtproto::ClientId> after_flood; // the bots answered once the flood began
    };

    const auto outcome = env.run([](StreamSim& e,
                                    std::vector<std::shared_ptr<StreamBotEntry>> bots,
                                    MessageId msg,
                                    FileProperties initial,
                                    Fault k) -> asio::awaitable<Outcome> {
        // The other two bots wait out a short flood of their own as the player opens the film: its range
        // starts with one bot.
        ClientFailure flood = ClientFailure::text("FloodWaitError", "FLOOD_WAIT_5");
        flood.flood = true;
        flood.flood_seconds = 5;
        for (std::size_t i = 1; i < bots.size(); ++i)
            co_await e.streamer->mark_client_failure(bots[i]->client, e.chat(), flood, msg);
        std::size_t mark = 0;
        auto out = std::make_shared<PausingDestination>(e.sim->clock, std::chrono::seconds(8), [&] {
            // While the player rests the others come back, and the range's bot floods or stalls.
            e.sim->faults().add(Match{bots[0]->username, "upload.getFile", std::nullopt, 0, -1, 1.0},
                                k == Fault::flood30 ? Action::flood(30) : Action::stall());
            mark = e.sim->calls().mark();
        });
        Outcome o;
        StreamTaskRequest r;
        r.channel_id = e.chat();
        r.message_id = msg;
        r.start = 0;
        r.end = initial.file_size - 1;
        r.destination = out;
        r.client_address = "10.0.0.5";
        r.user_agent = "Lavf/59.27.100";
        r.initial_props = initial;
        try {
            auto started = e.streamer->start_stream_task(std::move(r));
            co_await started.task.wait();
        } catch (const std::exception& x) {
            o.failure = x.what();
        }
        for (const auto& call : e.sim->calls().since(mark)) {
            if (call.method == "upload.getFile" && call.outcome == "ok")
                o.after_flood.insert(call.client_id);
        }
        o.bytes = std::move(out->bytes);
        o.writes = std::move(out->writes);
        co_return o;
    }(env, entries, message, props, fault));

    EXPECT_EQ(outcome.failure, "");
    EXPECT_TRUE(outcome.bytes == whole);
    ASSERT_GT(outcome.writes.size(), 3u);
    // After the player's own pause no block waits for the bad bot: each comes within the first-byte budget.
    double longest = 0;
    for (std::size_t i = 1; i + 1 < outcome.writes.size(); ++i) {
        const double gap = std::chrono::duration<double>(outcome.writes[i + 1] - outcome.writes[i]).count();
        longest = std::max(longest, i == 1 ? gap - 8.0 : gap);
    }
    EXPECT_LE(longest, FIRST_BYTE_BUDGET_SECONDS + 0.5);
    EXPECT_FALSE(outcome.after_flood.contains(only->client->id()));
    EXPECT_FALSE(outcome.after_flood.empty());
}

INSTANTIATE_TEST_SUITE_P(FloodOrStall,
                         StreamFaultsAlone,
                         ::testing::Values(Fault::flood30, Fault::stall),
                         [](const ::testing::TestParamInfo<Fault>& param) {
                             return std::string(param.param == Fault::flood30 ? "Flood30s" : "Stall");
                         });

INSTANTIATE_TEST_SUITE_P(
    OneBadBotAmongThree,
    StreamFaults,
    ::testing::Values(Case{"FloodOnTheOnlyBotOfADocument", Shape::document, Fault::flood30},
                      Case{"StallOnAVideoSessionsBot", Shape::video, Fault::stall},
                      Case{"FloodOnAVideoSessionsBot", Shape::video, Fault::flood30},
                      Case{"StallInANonVideoGroup", Shape::group, Fault::stall},
                      Case{"DisconnectsFor20s", Shape::document, Fault::disconnects20s}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
} // namespace qv::streaming
