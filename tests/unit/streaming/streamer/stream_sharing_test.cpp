// Several players at once on the simulated Telegram, in virtual time: the process's bot leases serve
// every stream session reading the channel, a bot's requests are taken in fair turns, and every lease
// goes back once the players are quiet.

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async_primitives.h"
#include "base/task_group.h"
#include "stream_fixture.h"
#include "streaming/streamer/fair_turns.h"
#include "streaming/streamer/stream_errors.h"
#include "support/fake_clock.h"

namespace qv::streaming {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;
using qv::test::BufferDestination;
using qv::test::StreamSim;
namespace asio = boost::asio;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kBlock = 512 * 1024;

TEST(FairTurns, AFreedSlotGoesToTheNextOwnerInTurnAndWaitsAreBounded)
{
    asio::io_context ioc;
    FakeClock clock;
    FairTurns turns(1);
    std::vector<std::string> granted;
    int timed_out = 0;

    const auto ask = [&](std::string owner, std::string name, std::chrono::milliseconds bound) {
        asio::co_spawn(
            ioc,
            [&, owner, name, bound]() -> asio::awaitable<void> {
                if (!co_await turns.acquire(owner, clock, bound)) {
                    ++timed_out;
                    co_return;
                }
                granted.push_back(name);
                co_await clock.sleep_for(std::chrono::seconds(1)); // the request on the wire
                turns.release(owner);
            },
            asio::detached);
    };
    constexpr std::chrono::milliseconds kLong{60000};
    // "a" holds the only slot and queues three more; then "b", with nothing on the wire, queues two: its
    // first goes next, and from then on the two take turns instead of "a" going first with all of its.
    for (const char* name : {"a0", "a1", "a2", "a3"})
        ask("a", name, kLong);
    ask("b", "b0", kLong);
    ask("b", "b1", kLong);
    // Ahead of them all, but for less time than the first slot takes to free: it gives up, and the slot
    // goes on to the next in turn.
    ask("c", "c0", std::chrono::milliseconds(500));
    run_until_idle(ioc, clock);

    EXPECT_EQ(granted, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "a3"}));
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(turns.in_use(), 0u);
    EXPECT_EQ(turns.waiting(), 0u);
}

TEST(FairTurns, ACapKeepsSlotsToWhatTheConnectionsCarry)
{
    // Made with two slots over a connection that carries one request at a time: the second request
    // waits in the turns (where a newcomer can still go first), not inside the connection; a cap above
    // the slots it was made with gives no more, and a slot held beyond a lowered cap is not handed on.
    asio::io_context ioc;
    FakeClock clock;
    FairTurns turns(2);
    turns.cap(5);
    EXPECT_EQ(turns.slots(), 2u);
    std::vector<std::string> granted;
    const auto ask = [&](std::string owner) {
        asio::co_spawn(
            ioc,
            [&, owner]() -> asio::awaitable<void> {
                if (!co_await turns.acquire(owner, clock, std::chrono::seconds(60)))
                    co_return;
                granted.push_back(owner);
                co_await clock.sleep_for(std::chrono::seconds(1));
                turns.release(owner);
            },
            asio::detached);
    };
    ask("a");
    ask("b"); // both hold a slot
    ioc.poll();
    ASSERT_EQ(granted.size(), 2u);
    turns.cap(1); // the connection turned out to carry one at a time
    ask("a");
    ask("c"); // nothing on the wire: it goes before "a"'s second request
    ioc.poll();
    EXPECT_EQ(turns.in_use(), 2u);
    clock.advance(std::chrono::seconds(1));
    ioc.poll();
    EXPECT_EQ(turns.in_use(), 1u) << "the two releases hand on one slot only";
    run_until_idle(ioc, clock);
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "c", "a"}));
    EXPECT_EQ(turns.in_use(), 0u);
}

TEST(FairTurns, AnOwnerWhoseRequestJustEndedIsStillReading)
{
    // A reader's next requests follow its answers by moments, so for that moment it has nothing on the
    // wire: it is still no newcomer and waits behind a reader queued before it. The same owner asking
    // after a pause, or at once for a range its player waits on (a seek), is new and goes first.
    struct Case
    {
        std::chrono::milliseconds pause;
        bool starts;
        std::string first_served;
    };
    for (const auto& [pause, starts, first_served] : {Case{std::chrono::milliseconds(0), false, "w"},
                                                      Case{std::chrono::milliseconds(150), false, "p"},
                                                      Case{std::chrono::milliseconds(0), true, "p"}}) {
        SCOPED_TRACE(::testing::Message() << pause.count() << (starts ? " starts" : ""));
        asio::io_context ioc;
        FakeClock clock;
        auto ledger = std::make_shared<TurnLedger>();
        FairTurns a(2, ledger), b(1, ledger);
        std::vector<std::string> on_b;
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                EXPECT_TRUE(co_await b.acquire("y", clock, std::chrono::seconds(60))); // b is busy until 2 s
                EXPECT_TRUE(co_await a.acquire("w", clock, std::chrono::seconds(60))); // w reads on a ...
                EXPECT_TRUE(co_await a.acquire("p", clock, std::chrono::seconds(60)));
                co_await clock.sleep_for(std::chrono::seconds(2));
                b.release("y");
                co_await clock.sleep_for(std::chrono::seconds(1));
                b.release(on_b.front());
                co_await clock.sleep_for(std::chrono::seconds(1));
                b.release(on_b.back());
                a.release("w");
            },
            asio::detached);
        const auto wait_on_b = [&](std::string owner, std::chrono::milliseconds after) {
            asio::co_spawn(
                ioc,
                [&, owner, after]() -> asio::awaitable<void> {
                    co_await clock.sleep_for(after);
                    if (owner == "p")
                        a.release("p"); // its request on a ends; its next goes to b
                    co_await clock.sleep_for(owner == "p" ? pause : std::chrono::milliseconds(0));
                    if (co_await b.acquire(owner, clock, std::chrono::seconds(60), owner == "p" && starts))
                        on_b.push_back(owner);
                },
                asio::detached);
        };
        wait_on_b("w", std::chrono::milliseconds(100)); // ... and queues on b
        wait_on_b("p", std::chrono::milliseconds(500));
        run_until_idle(ioc, clock);
        ASSERT_EQ(on_b.size(), 2u);
        EXPECT_EQ(on_b.front(), first_served);
        EXPECT_TRUE(ledger->empty());
    }
}

TEST(FairTurns, AnOwnerWithNothingOnTheWireTakesTheNextFreedSlot)
{
    // Three players read through two bots of two slots each, every player keeping a request on each bot;
    // the fourth comes with nothing on the wire, as a seek or a new file does. With one ledger for both
    // bots it gets the next slot its bot frees: a player asking again beside its request on the other bot
    // is no newcomer. Without it each player looks new on each bot, and the newcomer waits at most for the
    // one that came the same way before it: newcomers never jump ahead of one another.
    struct Case
    {
        bool shared;
        long grants_before; // to players, between the newcomer's asking and its grant
    };
    for (const auto [shared, grants_before] : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(shared);
        asio::io_context ioc;
        FakeClock clock;
        auto ledger = shared ? std::make_shared<TurnLedger>() : nullptr;
        FairTurns first(2, ledger), second(2, ledger);
        std::vector<std::pair<std::string, double>> on_first; // grants of the first bot: owner, time
        const auto now = [&] {
            return std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count();
        };
        const auto start = now();
        bool reading = true;
        // A player keeps two requests out, each moving to the other bot for its next one: its next ask on
        // a bot comes as a request ends on the other, between that bot's own releases.
        FairTurns* bots[] = {&first, &second};
        const auto reader = [&](std::string owner, int lane, std::chrono::milliseconds took) {
            asio::co_spawn(
                ioc,
                [&, owner, lane, took]() -> asio::awaitable<void> {
                    for (int round = 0; reading; ++round) {
                        FairTurns& turns = *bots[(lane + round) % 2];
                        if (!co_await turns.acquire(owner, clock, std::chrono::seconds(60)))
                            co_return;
                        if (&turns == &first)
                            on_first.emplace_back(owner, now() - start);
                        co_await clock.sleep_for(took);
                        turns.release(owner);
                    }
                },
                asio::detached);
        };
        for (int p = 0; p < 3; ++p) {
            const std::string owner = "p" + std::to_string(p);
            reader(owner, 0, std::chrono::milliseconds(300 + 70 * p));
            reader(owner, 1, std::chrono::milliseconds(330 + 50 * p));
        }
        // It seeks a few times, at moments that fall differently between the players' requests.
        std::vector<std::pair<double, double>> seeks; // asked, granted
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                co_await clock.sleep_for(std::chrono::seconds(2));
                for (int seek = 0; seek < 8; ++seek) {
                    co_await clock.sleep_for(std::chrono::milliseconds(370));
                    const double asked = now() - start;
                    if (!co_await first.acquire("seek", clock, std::chrono::seconds(60)))
                        break;
                    seeks.emplace_back(asked, now() - start);
                    co_await clock.sleep_for(std::chrono::milliseconds(100));
                    first.release("seek");
                }
                reading = false;
            },
            asio::detached);
        run_until_idle(ioc, clock);

        ASSERT_EQ(seeks.size(), 8u);
        for (const auto& [asked, granted] : seeks) {
            SCOPED_TRACE(asked);
            const auto overtaken = std::count_if(on_first.begin(), on_first.end(), [&](const auto& grant) {
                return grant.second >= asked && grant.second < granted;
            });
            EXPECT_LE(overtaken, grants_before);
        }
        EXPECT_EQ(first.in_use(), 0u);
        EXPECT_EQ(second.waiting(), 0u);
        if (ledger) {
            EXPECT_TRUE(ledger->empty());
        }
    }
}

/// One range of one player, as it ended.
struct Served
{
    std::string bytes;
    std::string failure;
    double seconds = 0; // virtual
};

class StreamSharing : public ::testing::Test
{
protected:
    explicit StreamSharing(mtproto::sim::ServerOptions options = {})
        : env(3, options)
    {
        env.scheduler->real_filter = true; // a bot holding a lease is left out, as the scheduler does
        env.scheduler->wait_clock = &env.sim->clock;
        for (int i = 0; i < 2; ++i) {
            videos.push_back(qv::test::pattern_bytes(static_cast<std::size_t>(4 * kMiB), 11 + i));
            video_ids.push_back(MessageId{env.post(videos.back(), "film" + std::to_string(i) + ".mkv")});
        }
        env.make_streamer(env.make_pool());
        const auto summary =
            env.run(env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "Film", ""}}, {}));
        EXPECT_EQ(summary.ok_count, summary.rows.size());
    }

    StreamTaskRequest request(MessageId message,
                              std::int64_t start,
                              std::int64_t end,
                              std::string address,
                              std::shared_ptr<ByteDestination> out = nullptr)
    {
        StreamTaskRequest r;
        r.channel_id = env.chat();
        r.message_id = message;
        r.start = start;
        r.end = end;
        r.destination = out ? std::move(out) : std::make_shared<BufferDestination>();
        r.client_address = std::move(address);
        r.user_agent = "VLC/3.0";
        r.initial_props = env.run(env.streamer->get_file_properties(env.chat(), message));
        return r;
    }

    static asio::awaitable<Served>
    serve(std::shared_ptr<TelegramRangeStreamer> streamer, StreamTaskRequest r, Clock& clock)
    {
        auto out = std::dynamic_pointer_cast<BufferDestination>(r.destination);
        Served served;
        const auto began = clock.steady_now();
        auto started = streamer->start_stream_task(std::move(r));
        try {
            co_await started.task.wait();
        } catch (const std::exception& e) {
            served.failure = e.what();
        }
        if (out)
            served.bytes = out->bytes;
        served.seconds = std::chrono::duration<double>(clock.steady_now() - began).count();
        co_return served;
    }

    /// Every player's ranges one after the other, all players at once; what each range got, in order.
    std::vector<std::vector<Served>> play_all(std::vector<std::vector<StreamTaskRequest>> players)
    {
        return env.run([](std::shared_ptr<TelegramRangeStreamer> streamer,
                          std::vector<std::vector<StreamTaskRequest>> all,
                          Clock& clock) -> asio::awaitable<std::vector<std::vector<Served>>> {
            auto results = std::make_shared<std::vector<std::vector<Served>>>(all.size());
            TaskGroup group(co_await asio::this_coro::executor, "players");
            for (std::size_t p = 0; p < all.size(); ++p) {
                group.spawn([](std::shared_ptr<TelegramRangeStreamer> s,
                               std::vector<StreamTaskRequest> ranges,
                               Clock& c,
                               std::vector<Served>& into) -> asio::awaitable<void> {
                    for (auto& r : ranges)
                        into.push_back(co_await serve(s, std::move(r), c));
                }(streamer, std::move(all[p]), clock, (*results)[p]));
            }
            co_await group.join();
            co_return std::move(*results);
        }(env.streamer, std::move(players), env.sim->clock));
    }

    [[nodiscard]] std::string slice(int video, std::int64_t start, std::int64_t end) const
    {
        return videos[static_cast<std::size_t>(video)].substr(static_cast<std::size_t>(start),
                                                              static_cast<std::size_t>(end - start + 1));
    }

    [[nodiscard]] std::string active_leases() const
    {
        return env
            .column(env.access_db(), "SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'")
            .front();
    }

    [[nodiscard]] int leases_taken() const
    {
        return std::stoi(env.column(env.access_db(), "SELECT COUNT(*) FROM bot_operation_leases").front());
    }

    StreamSim env;
    std::vector<std::string> videos;
    std::vector<MessageId> video_ids;
};

TEST_F(StreamSharing, ManyVideoSessionsOnThreeBotsAllComplete)
{
    // More players than bots: each session starts with what it can get and reads with the bots the
    // others hold; the scheduler leases each bot once for all of them and never refuses one.
    for (const int players : {2, 4, 8}) {
        SCOPED_TRACE(players);
        const int taken = leases_taken();
        std::vector<std::vector<StreamTaskRequest>> all;
        for (int p = 0; p < players; ++p) {
            const int video = p % 2;
            const std::string address = "10.0." + std::to_string(players) + "." + std::to_string(p + 1);
            const std::int64_t from = (p % 3) * kMiB;
            all.push_back({request(video_ids[video], from, from + kMiB - 1, address),
                           request(video_ids[video], from + kMiB, from + 2 * kMiB - 1, address)});
        }
        const int refusals = env.scheduler->refusals;
        const auto served = play_all(std::move(all));
        ASSERT_EQ(served.size(), static_cast<std::size_t>(players));
        for (int p = 0; p < players; ++p) {
            SCOPED_TRACE(p);
            const auto& ranges = served[static_cast<std::size_t>(p)];
            ASSERT_EQ(ranges.size(), 2u);
            const std::int64_t from = (p % 3) * kMiB;
            for (std::size_t r = 0; r < 2; ++r) {
                EXPECT_EQ(ranges[r].failure, "");
                const auto start = from + static_cast<std::int64_t>(r) * kMiB;
                EXPECT_TRUE(ranges[r].bytes == slice(p % 2, start, start + kMiB - 1));
            }
        }
        EXPECT_EQ(env.scheduler->refusals, refusals);
        EXPECT_LE(leases_taken() - taken, 3);
        EXPECT_EQ(active_leases(), "0"); // the idle releases ran once the players were quiet
    }
}

TEST_F(StreamSharing, SimultaneousRangesOfOneSessionAreServedByItsBotsEachBlockOnce)
{
    // A player opens a file with sixteen ranges at once, every block asked twice: all are served, and
    // each block goes on the wire once.
    constexpr int kRanges = 16;
    constexpr int kBlocks = 8;
    std::vector<StreamTaskRequest> burst;
    for (int i = 0; i < kRanges; ++i) {
        const std::int64_t start = (i % kBlocks) * kBlock;
        burst.push_back(request(video_ids[0], start, start + kBlock - 1, "10.0.1.1"));
    }
    const auto mark = env.sim->calls().mark();
    std::vector<std::vector<StreamTaskRequest>> ranges_at_once;
    for (auto& r : burst)
        ranges_at_once.push_back({std::move(r)}); // one range per task, the same player
    const auto served = play_all(std::move(ranges_at_once));
    for (int i = 0; i < kRanges; ++i) {
        SCOPED_TRACE(i);
        const auto& got = served[static_cast<std::size_t>(i)].front();
        EXPECT_EQ(got.failure, "");
        const std::int64_t start = (i % kBlocks) * kBlock;
        EXPECT_TRUE(got.bytes == slice(0, start, start + kBlock - 1));
    }
    std::map<std::int64_t, int> asked;
    for (const auto& call : env.sim->calls().since(mark)) {
        if (call.method == "upload.getFile" && call.outcome == "ok" && call.file_part)
            ++asked[call.file_part->offset];
    }
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(kBlocks));
    for (const auto& [offset, times] : asked)
        EXPECT_EQ(times, 1) << "block at " << offset;
    EXPECT_EQ(env.scheduler->refusals, 0);
    EXPECT_EQ(active_leases(), "0");
}

/// A destination whose writes wait until it is opened.
class GatedDestination final : public ByteDestination
{
public:
    AsyncEvent open;
    std::string bytes;

    asio::awaitable<void> write(ByteChunk chunk) override
    {
        co_await open.wait();
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }

    asio::awaitable<void> write_eof() override { co_return; }
};

/// The same world with a round trip and a cap on every connection, so requests overlap in (virtual) time.
class StreamSharingOnAWire : public StreamSharing
{
protected:
    StreamSharingOnAWire()
        : StreamSharing(wire())
    {}

    static mtproto::sim::ServerOptions wire()
    {
        mtproto::sim::ServerOptions options;
        options.latency.per_call = std::chrono::milliseconds(20);
        options.latency.bytes_per_second = 64.0 * kMiB;
        return options;
    }
};

TEST_F(StreamSharingOnAWire, RangesOfOneSessionAtOnceReadSideBySideAndOneCancelledHurtsNoOther)
{
    // A reader that asks ahead (FUSE's read-ahead) has the next three 1 MiB blocks open at once after its
    // first one, plus one it gives up while its bytes are on the way. The three read on the session's
    // three bots side by side, each in one request; the cancelled one leaves the others whole.
    const std::string reader = "10.0.4.1";
    const auto warm = play_all({{request(video_ids[0], 0, kMiB - 1, reader)}});
    ASSERT_EQ(warm.front().front().failure, "");
    const auto mark = env.sim->calls().mark();
    auto gate = std::make_shared<GatedDestination>(); // never opened: that range is cancelled
    struct Outcome
    {
        std::vector<Served> ranges;
        std::string cancelled;
    };
    std::vector<StreamTaskRequest> ahead;
    for (int block = 1; block <= 3; ++block)
        ahead.push_back(request(video_ids[0], block * kMiB, (block + 1) * kMiB - 1, reader));
    auto given_up = request(video_ids[0], 3 * kMiB + kBlock, 4 * kMiB - 1, reader, gate);
    const auto outcome = env.run([](std::shared_ptr<TelegramRangeStreamer> streamer,
                                    std::vector<StreamTaskRequest> open,
                                    StreamTaskRequest cancelled,
                                    Clock& clock) -> asio::awaitable<Outcome> {
        Outcome out;
        auto dropped = streamer->start_stream_task(std::move(cancelled));
        std::vector<std::pair<std::shared_ptr<BufferDestination>, StreamTask>> running;
        for (auto& r : open) {
            auto into = std::dynamic_pointer_cast<BufferDestination>(r.destination);
            running.emplace_back(into, streamer->start_stream_task(std::move(r)).task);
        }
        co_await clock.sleep_for(std::chrono::milliseconds(10)); // every range has asked for its bytes
        dropped.task.cancel();
        try {
            co_await dropped.task.wait();
        } catch (const std::exception& e) {
            out.cancelled = e.what();
        }
        for (auto& [into, task] : running) {
            Served served;
            try {
                co_await task.wait();
            } catch (const std::exception& e) {
                served.failure = e.what();
            }
            served.bytes = into->bytes;
            out.ranges.push_back(std::move(served));
        }
        co_return out;
    }(env.streamer, std::move(ahead), std::move(given_up), env.sim->clock));

    ASSERT_EQ(outcome.ranges.size(), 3u);
    for (int block = 1; block <= 3; ++block) {
        SCOPED_TRACE(block);
        const auto& got = outcome.ranges[static_cast<std::size_t>(block - 1)];
        EXPECT_EQ(got.failure, "");
        EXPECT_TRUE(got.bytes == slice(0, block * kMiB, (block + 1) * kMiB - 1));
    }
    EXPECT_TRUE(gate->bytes.empty());
    std::map<std::int64_t, std::vector<mtproto::sim::CallRecord>> asked;
    for (const auto& call : env.sim->calls().since(mark)) {
        if (call.method == "upload.getFile" && call.outcome == "ok" && call.file_part)
            asked[call.file_part->offset].push_back(call);
    }
    std::set<std::uint64_t> connections;
    for (int block = 1; block <= 3; ++block) {
        SCOPED_TRACE(block);
        const auto& calls = asked[block * kMiB];
        ASSERT_EQ(calls.size(), 1u) << "one request per block";
        // The third block's second half was on the wire for the range given up: it asks only its first.
        const std::int64_t limit = block < 3 ? kMiB : kBlock;
        EXPECT_EQ(calls.front().file_part->limit, static_cast<std::int32_t>(limit));
        connections.insert(calls.front().connection);
    }
    EXPECT_EQ(connections.size(), 3u) << "each block on a bot of its own";
    EXPECT_EQ(env.scheduler->refusals, 0);
    EXPECT_EQ(active_leases(), "0");
}

TEST_F(StreamSharing, ASmallFileIsServedWhileEveryBotStreamsForOthers)
{
    const auto small = qv::test::pattern_bytes(200000, 5);
    const MessageId small_id{env.post(small, "notes.bin")};
    std::vector<std::shared_ptr<GatedDestination>> gates;
    std::vector<StreamTaskRequest> videos_now;
    for (int p = 0; p < 3; ++p) {
        gates.push_back(std::make_shared<GatedDestination>());
        videos_now.push_back(
            request(video_ids[p % 2], 0, 2 * kMiB - 1, "10.0.2." + std::to_string(p + 1), gates.back()));
    }
    auto download = request(small_id, 0, static_cast<std::int64_t>(small.size()) - 1, "10.0.2.9");

    struct Outcome
    {
        Served small;
        std::string direct; // the whole-file download of the handlers' small-file path
        std::string direct_failure;
        bool videos_still_blocked = false;
        std::vector<std::string> video_failures;
    };

    const auto outcome = env.run([](std::shared_ptr<TelegramRangeStreamer> streamer,
                                    std::vector<StreamTaskRequest> players,
                                    StreamTaskRequest file,
                                    std::vector<std::shared_ptr<GatedDestination>> gated,
                                    StreamSim& world) -> asio::awaitable<Outcome> {
        Outcome out;
        std::vector<StreamTask> tasks;
        for (auto& r : players)
            tasks.push_back(streamer->start_stream_task(std::move(r)).task);
        // The players hold every bot and wait on their writes.
        co_await world.sim->clock.sleep_for(std::chrono::seconds(2));
        const auto channel = file.channel_id;
        const auto message = file.message_id;
        out.small = co_await serve(streamer, std::move(file), world.sim->clock);
        try {
            const auto whole = co_await streamer->download_direct(channel, message, true);
            out.direct.assign(whole.begin(), whole.end());
        } catch (const std::exception& e) {
            out.direct_failure = e.what();
        }
        out.videos_still_blocked =
            std::all_of(tasks.begin(), tasks.end(), [](const StreamTask& t) { return t.running(); });
        for (const auto& gate : gated)
            gate->open.set();
        for (auto& task : tasks) {
            try {
                co_await task.wait();
                out.video_failures.emplace_back();
            } catch (const std::exception& e) {
                out.video_failures.emplace_back(e.what());
            }
        }
        co_return out;
    }(env.streamer, std::move(videos_now), std::move(download), gates, env));

    EXPECT_EQ(outcome.small.failure, "");
    EXPECT_TRUE(outcome.small.bytes == small);
    EXPECT_EQ(outcome.direct_failure, "");
    EXPECT_TRUE(outcome.direct == small);
    EXPECT_TRUE(outcome.videos_still_blocked);
    for (std::size_t p = 0; p < gates.size(); ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(outcome.video_failures[p], "");
        EXPECT_TRUE(gates[p]->bytes == slice(static_cast<int>(p % 2), 0, 2 * kMiB - 1));
    }
    EXPECT_EQ(env.scheduler->refusals, 0);
    EXPECT_EQ(active_leases(), "0");
}

TEST_F(StreamSharing, ABotInAFloodWaitHandsItsSessionsToTheOthers)
{
    // One bot is told to wait 60 s in the middle of shared reading: the players' requests move to the
    // other two bots, nobody sleeps the wait, and every range completes.
    const auto flood = env.sim->faults().add(Match{"@film1_bot", "upload.getFile", std::nullopt, 2, 1, 1.0},
                                             Action::flood(60));
    std::vector<std::vector<StreamTaskRequest>> all;
    for (int p = 0; p < 4; ++p) {
        const std::string address = "10.0.3." + std::to_string(p + 1);
        all.push_back({request(video_ids[p % 2], 0, 2 * kMiB - 1, address),
                       request(video_ids[p % 2], 2 * kMiB, 4 * kMiB - 1, address)});
    }
    const auto served = play_all(std::move(all));
    EXPECT_EQ(env.sim->faults().hits(flood), 1);
    for (std::size_t p = 0; p < served.size(); ++p) {
        SCOPED_TRACE(p);
        for (std::size_t r = 0; r < served[p].size(); ++r) {
            EXPECT_EQ(served[p][r].failure, "");
            const auto start = static_cast<std::int64_t>(r) * 2 * kMiB;
            EXPECT_TRUE(served[p][r].bytes == slice(static_cast<int>(p % 2), start, start + 2 * kMiB - 1));
            EXPECT_LT(served[p][r].seconds, 30.0);
        }
    }
    EXPECT_EQ(active_leases(), "0");
}

TEST_F(StreamSharing, ALaterPartWaitsForAReaderOnlyOnceTheBodyBegan)
{
    // Every bot is refused for a while and the main account may not read: before the body the refusal
    // passes at once (the route answers 503); once the body began the part waits for a reader, within
    // its bound, instead of ending the body short.
    const auto part = qv::test::pattern_bytes(300000, 9);
    // Two parts: a part read once comes from the small-range cache the next time.
    const MessageId message{env.post(part, "film.mkv.002")};
    const MessageId other{env.post(part, "film.mkv.003")};
    const auto refuse_all = [this] {
        for (const auto& entry : env.pool->entries())
            env.scheduler->refused_keys.insert(entry->bot_key);
    };

    struct Read
    {
        std::string bytes;
        bool refused_for_load = false;
        std::string failure;
        double seconds = 0;
    };

    const auto read = [&](MessageId id, bool body_started, std::optional<double> free_after) {
        return env.run([](std::shared_ptr<TelegramRangeStreamer> streamer,
                          PartRangeRequest request,
                          bool started,
                          std::optional<double> free_in,
                          StreamSim& world) -> asio::awaitable<Read> {
            auto& clock = world.sim->clock;
            if (free_in) {
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [](StreamSim& w, double after) -> asio::awaitable<void> {
                        co_await w.sim->clock.sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(after)));
                        w.scheduler->refused_keys.clear();
                    }(world, *free_in),
                    asio::detached);
            }
            auto out = std::dynamic_pointer_cast<BufferDestination>(request.destination);
            Read got;
            const auto began = clock.steady_now();
            try {
                (void)co_await streamer->stream_part_waiting_for_a_reader(std::move(request), started);
            } catch (const std::exception& e) {
                got.failure = e.what();
                got.refused_for_load = is_refusal_for_load(e);
            }
            got.seconds = std::chrono::duration<double>(clock.steady_now() - began).count();
            got.bytes = out->bytes;
            co_return got;
        }(
                                                env.streamer,
                                                [&] {
                                                    PartRangeRequest r;
                                                    r.channel_id = env.chat();
                                                    r.message_id = id;
                                                    r.start = 0;
                                                    r.end = static_cast<std::int64_t>(part.size()) - 1;
                                                    r.destination = std::make_shared<BufferDestination>();
                                                    r.allow_main_fallback = false;
                                                    return r;
                                                }(),
                                                body_started,
                                                free_after,
                                                env));
    };

    refuse_all();
    const auto before_body = read(message, false, std::nullopt);
    EXPECT_TRUE(before_body.refused_for_load) << before_body.failure;
    EXPECT_TRUE(before_body.bytes.empty());

    const auto waited = read(message, true, 3.0);
    EXPECT_EQ(waited.failure, "");
    EXPECT_TRUE(waited.bytes == part);
    EXPECT_GE(waited.seconds, 3.0);
    EXPECT_LT(waited.seconds, TelegramRangeStreamer::kPartReaderWaitSeconds);

    refuse_all();
    const auto never = read(other, true, std::nullopt);
    EXPECT_TRUE(never.refused_for_load) << never.failure;
    EXPECT_GE(never.seconds, TelegramRangeStreamer::kPartReaderWaitSeconds - 1.0);
    env.scheduler->refused_keys.clear();
    EXPECT_EQ(active_leases(), "0");
}

} // namespace
} // namespace qv::streaming
