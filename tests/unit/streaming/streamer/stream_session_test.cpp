// Stream sessions on a fake clock with a recording lease port: reuse, idle release, expiry, eviction,
// channel switches, slow primaries, metadata throttling and p95.

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "identities/scheduler/bot_runtime_manager.h"
#include "streaming/stream_event_port.h"
#include "streaming/streamer/stream_session.h"
#include "support/fake_clock.h"
#include "support/sim_telegram.h"

namespace qv::streaming {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

/// Hands out leases and records every acquisition and release; refuses the labels it is told to.
class RecordingLeases final : public SessionLeasePort
{
public:
    struct Event
    {
        std::string label;
        std::string what; // "acquire <channel>" or "release <status> <reason>"
    };

    std::map<const mtproto::Client*, std::string> labels;
    std::set<std::string> refused;
    std::vector<Event> events;

    asio::awaitable<identities::scheduler::LeaseHandle> acquire_client(
        std::shared_ptr<mtproto::Client> client, std::string channel_id, std::string operation) override
    {
        const auto label = labels.at(client.get());
        if (refused.contains(label))
            throw identities::scheduler::BotRuntimeUnavailable(
                "streaming", operation, channel_id, "limite bot");
        EXPECT_EQ(operation, "stream_session");
        events.push_back({label, "acquire " + channel_id});
        ++held[label];
        co_return identities::scheduler::LeaseHandle{};
    }

    asio::awaitable<void> release_client(std::shared_ptr<mtproto::Client> client,
                                         identities::scheduler::LeaseHandle,
                                         std::string status,
                                         std::string error) override
    {
        const auto label = labels.at(client.get());
        events.push_back({label, "release " + status + " " + error});
        --held[label];
        co_return;
    }

    /// Leases a bot holds now (acquired minus released).
    [[nodiscard]] int holding(const std::string& label) const
    {
        const auto it = held.find(label);
        return it == held.end() ? 0 : it->second;
    }

    [[nodiscard]] std::vector<std::string> log() const
    {
        std::vector<std::string> out;
        for (const auto& event : events)
            out.push_back(event.label + ": " + event.what);
        return out;
    }

private:
    std::map<std::string, int> held;
};

class MetadataEvents final : public StreamEventPort
{
public:
    std::vector<nlohmann::json> metadata;

    void report_started(const std::string&, const std::string&, const std::string&, double) override {}

    void report_progress(const std::string&, const std::string&, const nlohmann::json&, double) override {}

    void report_metadata(double, const nlohmann::json& payload) override { metadata.push_back(payload); }

    void report_stopped(const std::string&, const std::string&, double) override {}
};

class StreamSession : public ::testing::Test
{
protected:
    StreamSession()
        : sim(qv::test::SimTelegramBuilder().build())
    {
        for (const char* label : {"bot-a", "bot-b", "bot-c"}) {
            auto client = sim->bot_client(sim->dir() / label);
            leases.labels[client.get()] = label;
            bots[label] = StreamCandidate{client, label, true};
        }
        main = StreamCandidate{sim->bot_client(sim->dir() / "main"), kMainUserLabel, false};
        leases.labels[main.client.get()] = kMainUserLabel;
    }

    void make(SessionOptions options)
    {
        sessions = std::make_unique<StreamSessions>(
            clock,
            options,
            &leases,
            [this](const mtproto::Client& client) { return slow.contains(&client); },
            events);
    }

    template <class T> T run(asio::awaitable<T> task)
    {
        auto future = asio::co_spawn(ioc, std::move(task), asio::use_future);
        ioc.restart();
        ioc.poll();
        EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
        return future.get();
    }

    /// Moves virtual time and runs what became due (idle releases, background closes).
    void pass(std::chrono::seconds step)
    {
        clock.advance(step);
        ioc.restart();
        ioc.poll();
    }

    SessionPtr session(const std::string& scope, const std::string& kind = "playback", int max_bots = 1)
    {
        return run(sessions->get_session(scope, "film.mkv", "video/x-matroska", kind, max_bots));
    }

    SessionSelection
    begin(const SessionPtr& s, std::vector<StreamCandidate> candidates, std::string channel = "-1001")
    {
        auto chosen = run(sessions->select_client(s, channel, "7", std::move(candidates)));
        EXPECT_TRUE(chosen.has_value());
        return chosen.value_or(SessionSelection{});
    }

    void end(const SessionPtr& s, SessionSelection selection)
    {
        run(sessions->finish_client(s, std::move(selection), 1048576, 1.0));
    }

    asio::io_context ioc;
    FakeClock clock;
    std::unique_ptr<qv::test::SimTelegram> sim;
    RecordingLeases leases;
    std::map<std::string, StreamCandidate> bots;
    StreamCandidate main;
    std::set<const mtproto::Client*> slow;
    std::shared_ptr<MetadataEvents> events = std::make_shared<MetadataEvents>();
    std::unique_ptr<StreamSessions> sessions;
};

TEST_F(StreamSession, KeysProbesAndLifetimes)
{
    make({45, 12, 512});
    EXPECT_EQ(run(sessions->get_session("10.0.0.5:film.mkv", "film.mkv", "", "probe", 1)), nullptr);
    EXPECT_EQ(run(sessions->get_session("10.0.0.5:film.mkv", "film.mkv", "", " PROBE ", 1)), nullptr);
    EXPECT_EQ(sessions->size(), 0u);

    const auto one = session("10.0.0.5:film.mkv");
    EXPECT_EQ(session("10.0.0.5:film.mkv"), one); // one player, one file: shared whatever the channel
    EXPECT_NE(session("10.0.0.6:film.mkv"), one);
    EXPECT_EQ(one->file_kind, "video");
    EXPECT_EQ(one->raw_stream_mode, "fisso");
    EXPECT_EQ(stream_session_key("", "a.mkv"), "a.mkv");
    EXPECT_EQ(stream_session_key("", ""), "stream");

    make({-1, 12, 512});
    EXPECT_EQ(session("10.0.0.5:film.mkv"), nullptr); // sessions switched off

    struct Case
    {
        double ttl, idle;
        int max_bots;
        double want_ttl, want_idle;
        int want_bots;
    };

    for (const auto& c : {Case{2, 0, 0, 5, 10, 1}, Case{60, 0.5, 7, 60, 1, 3}, Case{45, 12, 2, 45, 12, 2}}) {
        make({c.ttl, c.idle, 512});
        const auto s = session("scope", "playback", c.max_bots);
        EXPECT_DOUBLE_EQ(s->ttl_seconds, c.want_ttl);
        EXPECT_DOUBLE_EQ(s->lease_idle_seconds, c.want_idle);
        EXPECT_EQ(s->max_bots, c.want_bots);
    }
    // A time-to-live of 2 s gives sessions that live 5 s.
    make({2, 0, 512});
    const auto short_lived = session("p");
    pass(4s);
    EXPECT_EQ(session("p"), short_lived);
    pass(6s);
    EXPECT_NE(session("p"), short_lived);
}

TEST_F(StreamSession, IdleReleaseAndExpiryWithTheDefaults)
{
    make({60, 60, 512});
    const std::vector<StreamCandidate> list{bots["bot-a"], main};
    auto s = session("10.0.0.5:film.mkv");
    end(s, begin(s, list));
    pass(30s);
    EXPECT_EQ(session("10.0.0.5:film.mkv"), s);
    auto again = begin(s, list);
    EXPECT_EQ(again.candidate.label, "bot-a");
    end(s, std::move(again));
    EXPECT_EQ(leases.log(), (std::vector<std::string>{"bot-a: acquire -1001"})); // the same lease reused

    pass(61s); // the idle time passed after the last range: the lease goes back
    EXPECT_EQ(leases.holding("bot-a"), 0);
    EXPECT_EQ(leases.events.back().what, "release done session_idle");
    pass(10s);
    EXPECT_NE(session("10.0.0.5:film.mkv"), s); // expired and pruned: a fresh session
    EXPECT_EQ(sessions->size(), 1u);
}

TEST_F(StreamSession, ManyRangesLeaveOneIdleReleaseWhoseTimeFollowsTheLastRange)
{
    make({600, 60, 512});
    const std::vector<StreamCandidate> list{bots["bot-a"], main};
    auto s = session("10.0.0.5:film.mkv");
    auto other = session("10.0.0.6:film.mkv");
    end(other, begin(other, list));
    for (int i = 0; i < 200; ++i) {
        if (i > 0 && i % 50 == 0)
            pass(25s); // 75 s of ranges in all: past the idle time of the first range's end
        end(s, begin(s, list));
    }
    // The other player's release is done (60 s after its range): this session's one is left, not one
    // per range.
    EXPECT_EQ(sessions->idle_releases_waiting(), 1u);
    EXPECT_EQ(leases.holding("bot-a"), 1);
    pass(59s);
    EXPECT_EQ(leases.holding("bot-a"), 1); // due 60 s after the last range, not after the first
    pass(2s);
    EXPECT_EQ(leases.holding("bot-a"), 0);
    EXPECT_EQ(leases.events.back().what, "release done session_idle");
    EXPECT_EQ(sessions->idle_releases_waiting(), 0u);

    // A range that begins while the release waits cancels it; its end schedules the next one.
    auto next = begin(s, list);
    pass(61s);
    EXPECT_EQ(leases.holding("bot-a"), 1);
    end(s, std::move(next));
    EXPECT_EQ(sessions->idle_releases_waiting(), 1u);
    pass(61s);
    EXPECT_EQ(leases.holding("bot-a"), 0);
}

TEST_F(StreamSession, IdleHoldsGoBackOnDemandWhileARunningRangeKeepsItsOwn)
{
    make({600, 60, 512});
    auto idle = session("10.0.0.5:film.mkv");
    end(idle, begin(idle, {bots["bot-a"], main}));
    auto busy = session("10.0.0.6:film.mkv");
    auto running = begin(busy, {bots["bot-b"], main});
    EXPECT_FALSE(run(sessions->release_idle_holds())); // just ended: maybe between two ranges
    EXPECT_EQ(leases.holding("bot-a"), 1);
    pass(1s);
    EXPECT_FALSE(run(sessions->release_idle_holds(idle.get()))); // the asking session keeps its own
    EXPECT_TRUE(run(sessions->release_idle_holds()));
    EXPECT_EQ(leases.holding("bot-a"), 0);
    EXPECT_EQ(leases.events.back().what, "release done session_idle");
    EXPECT_EQ(leases.holding("bot-b"), 1);
    EXPECT_FALSE(run(sessions->release_idle_holds())); // no idle session holds anything now
    const auto released = leases.events.size();
    pass(60s); // the idle release it replaced gives nothing back a second time
    EXPECT_EQ(leases.events.size(), released);
    EXPECT_EQ(leases.holding("bot-b"), 1);
    end(busy, std::move(running));
    pass(61s);
    EXPECT_EQ(leases.holding("bot-b"), 0);
}

TEST_F(StreamSession, CloseDoesNotWaitOutAPendingIdleRelease)
{
    make({60, 60, 512});
    auto s = session("10.0.0.5:film.mkv");
    end(s, begin(s, {bots["bot-a"], main})); // its idle release now waits 60 s
    run(sessions->close_all());              // ends without the clock moving
    EXPECT_EQ(leases.holding("bot-a"), 0);
    EXPECT_EQ(leases.events.back().what, "release done close");
    const auto released = leases.events.size();
    pass(61s);
    EXPECT_EQ(leases.events.size(), released); // the cancelled timer gives nothing back a second time
}

TEST_F(StreamSession, ShortIdleGivesLeasesBackWhileTheSessionLives)
{
    make({45, 12, 512});
    const std::vector<StreamCandidate> list{bots["bot-a"], bots["bot-b"]};
    auto s = session("10.0.0.5:film.mkv");
    end(s, begin(s, list));
    pass(30s);
    EXPECT_EQ(leases.holding("bot-a"), 0);
    ASSERT_EQ(session("10.0.0.5:film.mkv"), s);
    ASSERT_TRUE(s->primary.has_value()); // remembered without a lease
    auto next = begin(s, list);
    EXPECT_EQ(next.candidate.label, "bot-a");
    EXPECT_EQ(leases.holding("bot-a"), 1); // a fresh lease
    EXPECT_EQ(s->bot_changes, 0);
    end(s, std::move(next));
}

TEST_F(StreamSession, ChannelSwitchSlowPrimaryAndMainClient)
{
    make({45, 12, 512});
    auto s = session("10.0.0.5:film.mkv");
    // The user account serves while no bot is offered; a list with a bot replaces it.
    end(s, begin(s, {main}));
    auto with_bot = begin(s, {bots["bot-a"], main}); // ranked: bots before the user account
    EXPECT_EQ(with_bot.candidate.label, "bot-a");
    EXPECT_EQ(s->bot_changes, 1);
    end(s, std::move(with_bot));

    // A new channel: the old lease goes back, one for the new channel is taken.
    end(s, begin(s, {bots["bot-a"]}, "-1002"));
    EXPECT_EQ(leases.log(),
              (std::vector<std::string>{"bot-a: acquire -1001",
                                        "bot-a: release done session_channel_switch",
                                        "bot-a: acquire -1002"}));

    // Slow and the only bot: it stays; slow beside another bot: replaced.
    slow.insert(bots["bot-a"].client.get());
    EXPECT_EQ(begin(s, {bots["bot-a"], main}, "-1002").candidate.label, "bot-a");
    auto replaced = begin(s, {bots["bot-a"], bots["bot-b"]}, "-1002");
    EXPECT_EQ(replaced.candidate.label, "bot-b");
    EXPECT_EQ(s->bot_changes, 2);
    EXPECT_EQ(s->assigned_labels, (std::vector<std::string>{kMainUserLabel, "bot-a", "bot-b"}));

    // A refused lease skips the candidate; none takeable gives no selection.
    slow.clear();
    leases.refused = {"bot-c"};
    auto other = run(sessions->select_client(s, "-1003", "7", {bots["bot-c"], bots["bot-a"]}));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->candidate.label, "bot-a");
    leases.refused = {"bot-a", "bot-b", "bot-c"};
    EXPECT_FALSE(run(sessions->select_client(s, "-1004", "7", {bots["bot-c"]})).has_value());
}

TEST_F(StreamSession, DroppedPrimaryAndLeaseBalanceAcrossRanges)
{
    make({45, 12, 512});
    auto s = session("10.0.0.5:film.mkv");
    const std::vector<StreamCandidate> list{bots["bot-a"], bots["bot-b"]};
    auto first = begin(s, list);
    auto overlapping = begin(s, list); // two ranges of one player share the bot and its lease
    EXPECT_EQ(leases.holding("bot-a"), 1);
    run(sessions->drop_client(s, first.candidate.client, std::string(300, 'x')));
    run(sessions->finish_client(s, std::move(first), 0, 0));
    EXPECT_FALSE(s->primary.has_value());
    EXPECT_EQ(leases.holding("bot-a"), 1); // the other range still reads with it
    end(s, std::move(overlapping));
    EXPECT_EQ(leases.holding("bot-a"), 0);
    EXPECT_EQ(leases.events.back().what, "release error " + std::string(160, 'x')); // the drop's outcome
    EXPECT_EQ(std::count_if(leases.events.begin(),
                            leases.events.end(),
                            [](const auto& e) { return e.what.starts_with("release"); }),
              1);
    auto next = begin(s, list); // selects again
    EXPECT_EQ(next.candidate.label, "bot-a");
    end(s, std::move(next));
    pass(13s);
    EXPECT_EQ(leases.holding("bot-a"), 0);
}

TEST_F(StreamSession, LeaseGoesBackWithTheReasonOfTheHoldThatReturnsIt)
{
    struct Step
    {
        const char* status;
        const char* reason;
    };

    struct Case
    {
        std::vector<Step> steps; // every hold lets go in this order; the last returns the lease
        std::string released;
    };

    const Case cases[] = {
        {{{"done", "raw_session_replace"}, {"done", "session_idle"}}, "release done session_idle"},
        {{{"done", "session_lru"}, {"done", ""}}, "release done session_lru"},
        {{{"error", "boom"}, {"done", "session_idle"}}, "release error boom"},
        {{{"done", "raw_session_replace"}, {"error", "boom"}, {"done", ""}}, "release error boom"},
        {{{"done", ""}}, "release done "},
    };
    make({45, 12, 512});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.released);
        auto lease = std::make_shared<SharedLease>();
        lease->candidate = bots["bot-a"];
        lease->holders = 1;
        for (std::size_t i = 1; i < c.steps.size(); ++i)
            (void)StreamSessions::hold(lease);
        leases.events.clear();
        for (const auto& step : c.steps)
            run(sessions->let_go(lease, step.status, step.reason));
        ASSERT_EQ(leases.events.size(), 1u); // once, by the last hold
        EXPECT_EQ(leases.events.front().what, c.released);
        EXPECT_TRUE(lease->returned);
    }
}

TEST_F(StreamSession, EvictedSessionKeepsItsLeasesUntilItsRangeEnds)
{
    make({45, 12, 2});
    auto streaming = session("10.0.0.1:film.mkv");
    auto range = begin(streaming, {bots["bot-a"]});
    session("10.0.0.2:film.mkv");
    session("10.0.0.3:film.mkv"); // the third evicts the least recently used, still streaming
    pass(0s);
    EXPECT_EQ(sessions->size(), 2u);
    EXPECT_EQ(sessions->find("10.0.0.1:film.mkv"), nullptr);
    EXPECT_TRUE(streaming->closed);
    EXPECT_EQ(leases.holding("bot-a"), 1); // its bot still reads
    end(streaming, std::move(range));
    EXPECT_EQ(leases.holding("bot-a"), 0);
    EXPECT_EQ(leases.log().back(), "bot-a: release done session_lru");
    pass(60s); // no idle release of a closed session gives anything back twice
    EXPECT_EQ(leases.log().size(), 2u);
}

TEST_F(StreamSession, MetricsMetadataAndP95)
{
    make({45, 12, 512});
    auto s = session("10.0.0.5:film.mkv", "playback", 3);
    for (int i = 1; i <= 31; ++i)
        sessions->note_chunk(s.get(), 1048576, i / 8.0, i == 31);
    sessions->note_first_byte(s.get(), 0.25);
    sessions->note_cache_hit(s.get(), 100);
    end(s, begin(s, {bots["bot-a"]}));
    const auto metrics = sessions->runtime_metrics(*s);
    EXPECT_EQ(metrics.at("p95_ms"), 3625); // index round-half-even(30 × 0.95) = 28: the 29th smallest
    EXPECT_EQ(metrics.at("first_byte_ms"), 250);
    EXPECT_EQ(metrics.at("timeouts"), 1);
    EXPECT_EQ(metrics.at("bot_labels"), nlohmann::json::array({"bot-a"}));
    EXPECT_DOUBLE_EQ(metrics.at("throughput_15s_mib_s").get<double>(), 2.07); // 31 MiB over 15 s
    EXPECT_EQ(s->bytes_sent, 31 * 1048576 + 100 + 1048576);

    for (const auto& [count, index] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 0}, {1, 0}, {2, 1}, {11, 10}, {31, 28}, {128, 121}})
        EXPECT_EQ(p95_index(count), index) << count;
    // Samples in any order give the same pick as a full sort: 1..21 shuffled, index 19 holds 20.
    std::deque<double> shuffled{13, 2, 21, 7, 18, 1, 20, 9, 4, 16, 11, 3, 19, 6, 14, 8, 17, 5, 12, 10, 15};
    EXPECT_DOUBLE_EQ(p95_of(shuffled), 20.0);
    EXPECT_DOUBLE_EQ(p95_of({}), 0.0);

    sessions->emit_metadata(1.5, s.get(), "-1001", "7", false, {});
    sessions->emit_metadata(1.5, s.get(), "-1001", "7", false, {}); // within 1 s: dropped
    sessions->emit_metadata(1.5, s.get(), "", "", true, {{"stream_mode", "hedge"}});
    sessions->emit_metadata(std::nullopt, s.get(), "-1001", "7", true, {});
    ASSERT_EQ(events->metadata.size(), 2u);
    EXPECT_EQ(events->metadata[0].at("channel_id"), "-1001");
    EXPECT_EQ(events->metadata[1].at("stream_mode"), "hedge");
    pass(2s);
    sessions->emit_metadata(1.5, s.get(), "-1001", "7", false, {});
    EXPECT_EQ(events->metadata.size(), 3u);
}

TEST_F(StreamSession, RatesCountTheChunksOfTheirWindowOnly)
{
    constexpr std::int64_t kMiB = 1048576;
    make({600, 600, 512});
    auto s = session("10.0.0.5:film.mkv", "playback", 3);
    const auto rates = [&] {
        const auto metrics = sessions->runtime_metrics(*s);
        return std::pair{metrics.at("throughput_15s_mib_s").get<double>(),
                         metrics.at("throughput_60s_mib_s").get<double>()};
    };
    EXPECT_EQ(rates(), std::pair(0.0, 0.0));
    sessions->note_chunk(s.get(), 60 * kMiB, 0.1, false);
    pass(50s);
    sessions->note_chunk(s.get(), 15 * kMiB, 0.1, false);
    pass(10s);
    sessions->note_chunk(s.get(), 30 * kMiB, 0.1, false);
    EXPECT_EQ(rates(), std::pair(3.0, 1.75)); // the first chunk is exactly 60 s old: still in
    pass(1s);
    EXPECT_EQ(rates(), std::pair(3.0, 0.75));
    pass(20s); // the next chunk forgets the one older than 70 s, the others stay
    sessions->note_chunk(s.get(), 6 * kMiB, 0.1, false);
    EXPECT_EQ(rates(), std::pair(0.4, 0.85));

    RecentChunks chunks;
    const RecentChunks::TimePoint t0{};
    EXPECT_EQ(chunks.bytes_since(t0), 0);
    chunks.add(t0 + 10s, 5);
    chunks.add(t0 + 5s, 7); // a clock that stepped back: counted as sent with the last chunk
    EXPECT_EQ(chunks.bytes_since(t0 + 10s), 12);
    chunks.forget_before(t0 + 11s);
    EXPECT_TRUE(chunks.empty());
    chunks.add(t0 + 12s, 1);
    EXPECT_EQ(chunks.bytes_since(t0), 1);
}

} // namespace
} // namespace qv::streaming
