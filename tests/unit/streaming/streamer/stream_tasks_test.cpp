// The streamer's entry points on the simulated Telegram: range tasks with their GUI events and registry
// entries, cancellation, the single-file retry with the player's session, and multi-part ranges.

#include <gtest/gtest.h>

#include "base/async_primitives.h"
#include "base/task_group.h"
#include "mtproto/errors.h"
#include "stream_fixture.h"
#include "streaming/stream_event_port.h"
#include "streaming/streamer/active_streamers.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_rules.h"

namespace qv::streaming {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;
using qv::test::BufferDestination;
using qv::test::StreamSim;
namespace asio = boost::asio;

constexpr std::int64_t kMiB = 1048576;

class RecordingEvents final : public StreamEventPort
{
public:
    std::vector<std::string> log;

    void report_started(const std::string& file,
                        const std::string& address,
                        const std::string& user_agent,
                        double) override
    {
        log.push_back("started " + file + " " + address + " " + user_agent);
    }

    void
    report_progress(const std::string&, const std::string&, const nlohmann::json& progress, double) override
    {
        log.push_back("progress " + progress.dump());
    }

    void report_metadata(double, const nlohmann::json&) override {}

    void report_stopped(const std::string& file, const std::string&, double) override
    {
        log.push_back("stopped " + file);
    }
};

/// A destination whose writes wait until it is opened (or the writer is cancelled).
class GatedDestination final : public ByteDestination
{
public:
    AsyncEvent open;
    std::string bytes;
    bool ended = false;

    asio::awaitable<void> write(ByteChunk chunk) override
    {
        co_await open.wait();
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }

    asio::awaitable<void> write_eof() override
    {
        ended = true;
        co_return;
    }
};

Match get_file(const std::string& account, int times, int skip = 0)
{
    return Match{account, "upload.getFile", std::nullopt, skip, times, 1.0};
}

class StreamTasks : public ::testing::Test
{
protected:
    explicit StreamTasks(int bots = 2)
        : env(bots)
    {
        blob = qv::test::pattern_bytes(3 * kMiB);
        message = MessageId{env.post(blob, "film.mkv")};
        auto services = env.streamer_services();
        services.events = events;
        env.streamer = std::make_shared<TelegramRangeStreamer>(
            env.user, env.make_pool(), StreamTunables::from_settings(env.settings), services);
        const auto summary =
            env.run(env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "Film", ""}}, {}));
        EXPECT_EQ(summary.ok_count, summary.rows.size());
        props = env.run(env.streamer->get_file_properties(env.chat(), message));
    }

    /// Ranges of this streamer take one client at a time (video would otherwise take several bots).
    void one_bot_per_range()
    {
        env.max_stream_bots = 1;
        auto services = env.streamer_services();
        services.events = events;
        env.streamer = std::make_shared<TelegramRangeStreamer>(
            env.user, env.pool, StreamTunables::from_settings(env.settings), services);
    }

    StreamTaskRequest request(std::int64_t start, std::int64_t end, std::shared_ptr<ByteDestination> out)
    {
        StreamTaskRequest r;
        r.channel_id = env.chat();
        r.message_id = message;
        r.start = start;
        r.end = end;
        r.destination = std::move(out);
        r.client_address = "10.0.0.5";
        r.user_agent = "VLC/3.0";
        r.initial_props = props;
        return r;
    }

    /// Starts a range task and waits for it; its stream id.
    std::optional<double> serve(StreamTaskRequest r)
    {
        return env.run([](std::shared_ptr<TelegramRangeStreamer> streamer,
                          StreamTaskRequest req) -> asio::awaitable<std::optional<double>> {
            auto started = streamer->start_stream_task(std::move(req));
            co_await started.task.wait();
            co_return started.stream_id;
        }(env.streamer, std::move(r)));
    }

    /// Serves the range; the text of the failure the task passed on (empty when it ended normally).
    std::string serve_failure(StreamTaskRequest r)
    {
        try {
            serve(std::move(r));
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    [[nodiscard]] std::string slice(std::int64_t start, std::int64_t end) const
    {
        return blob.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1));
    }

    StreamSim env;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::string blob;
    MessageId message;
    FileProperties props;
};

TEST_F(StreamTasks, ReportingTaskEmitsStartedProgressStoppedOnceAndLeavesTheRegistry)
{
    auto first = std::make_shared<BufferDestination>();
    const auto id = serve(request(kMiB, kMiB + 999, first));
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(first->bytes == slice(kMiB, kMiB + 999));
    EXPECT_TRUE(first->ended);
    EXPECT_FALSE(active_streamers().contains(*id));
    // Started, then progress (every event of one range at the position of its start), stopped last.
    ASSERT_GE(events->log.size(), 3u);
    EXPECT_EQ(events->log.front(), "started film.mkv 10.0.0.5 VLC/3.0");
    EXPECT_EQ(events->log.back(), "stopped film.mkv");
    for (std::size_t i = 1; i + 1 < events->log.size(); ++i)
        EXPECT_EQ(events->log[i],
                  "progress " + nlohmann::json(range_position_progress(kMiB, 3 * kMiB)).dump());

    // The same range again comes from the small-range cache: no Telegram request, the same events.
    events->log.clear();
    const auto mark = env.sim->calls().mark();
    auto cached = std::make_shared<BufferDestination>();
    const auto cached_id = serve(request(kMiB, kMiB + 999, cached));
    ASSERT_TRUE(cached_id.has_value());
    // Neither task stays known once it ended, the one that never had to wait included.
    EXPECT_FALSE(env.streamer->knows_stream_task(*id));
    EXPECT_FALSE(env.streamer->knows_stream_task(*cached_id));
    EXPECT_TRUE(cached->bytes == first->bytes);
    EXPECT_TRUE(cached->ended);
    for (const auto& call : env.sim->calls().since(mark))
        EXPECT_NE(call.method, "upload.getFile");
    EXPECT_EQ(events->log.back(), "stopped film.mkv");
    EXPECT_EQ(std::count(events->log.begin(), events->log.end(), "stopped film.mkv"), 1);
    auto session = env.streamer->sessions().find("10.0.0.5:film.mkv");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->cache_hits, 1);

    // Without events: no id, no registry entry, no event.
    events->log.clear();
    auto quiet = request(0, 99, std::make_shared<BufferDestination>());
    quiet.emit_events = false;
    const auto count = active_streamers().count();
    EXPECT_EQ(serve(quiet), std::nullopt);
    EXPECT_EQ(active_streamers().count(), count);
    EXPECT_TRUE(events->log.empty());
}

TEST_F(StreamTasks, ProbeHasNoSessionAndCarriesTheMarker)
{
    auto r = request(0, 99, std::make_shared<BufferDestination>());
    r.stream_kind = "probe";
    r.client_address = "10.0.0.9";
    serve(r);
    EXPECT_EQ(env.streamer->sessions().find("10.0.0.9:film.mkv"), nullptr);
    ASSERT_FALSE(events->log.empty());
    EXPECT_EQ(events->log.front(), "started film.mkv 10.0.0.9 VLC/3.0 [Quiverly-Probe]");
}

TEST_F(StreamTasks, CancelWithoutIdStopsOnlyTheLatestTask)
{
    auto gated_first = std::make_shared<GatedDestination>();
    auto gated_second = std::make_shared<GatedDestination>();
    const auto outcome = env.run([](std::shared_ptr<TelegramRangeStreamer> streamer,
                                    StreamTaskRequest a,
                                    StreamTaskRequest b,
                                    std::shared_ptr<GatedDestination> first) -> asio::awaitable<std::string> {
        auto one = streamer->start_stream_task(std::move(a));
        auto two = streamer->start_stream_task(std::move(b));
        streamer->cancel_stream(std::nullopt);
        std::string seen;
        try {
            co_await two.task.wait();
            seen = "second finished";
        } catch (const boost::system::system_error& e) {
            seen = e.code() == asio::error::operation_aborted ? "second cancelled" : e.what();
        }
        seen += one.task.running() ? ", first running" : ", first ended";
        first->open.set();
        co_await one.task.wait();
        streamer->cancel_stream(one.stream_id); // finished: only logs
        co_return seen;
    }(env.streamer, request(0, 999, gated_first), request(2000, 2999, gated_second), gated_first));
    EXPECT_EQ(outcome, "second cancelled, first running");
    EXPECT_TRUE(gated_first->bytes == slice(0, 999));
    EXPECT_TRUE(gated_second->bytes.empty());
    EXPECT_TRUE(gated_second->ended); // the end steps run after a cancellation too
    EXPECT_EQ(std::count(events->log.begin(), events->log.end(), "stopped film.mkv"), 2);
}

TEST_F(StreamTasks, FailedSessionBotIsDroppedAndTheNextRangeSelectsAgain)
{
    // The session's bot fails before a byte (raw read refused, then its iterator too): with no other
    // candidate the range fails, its bot leaves the session, and the player's next range selects anew.
    one_bot_per_range();
    const auto refusal =
        env.sim->faults().add(get_file("@film1_bot", 2), Action::rpc(400, "LOCATION_INVALID"));
    auto out = std::make_shared<BufferDestination>();
    // Nothing reached the player, so the failure goes to whoever awaits the task: it can still answer it.
    EXPECT_NE(serve_failure(request(0, 400000, out)).find("LOCATION_INVALID"), std::string::npos);
    EXPECT_EQ(env.sim->faults().hits(refusal), 2);
    EXPECT_TRUE(out->bytes.empty());
    EXPECT_TRUE(out->ended);
    auto session = env.streamer->sessions().find("10.0.0.5:film.mkv");
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->primary.has_value());
    EXPECT_EQ(session->active_ranges, 0);

    auto next = std::make_shared<BufferDestination>();
    serve(request(500000, 600000, next));
    EXPECT_TRUE(next->bytes == slice(500000, 600000));
    ASSERT_TRUE(session->primary.has_value());
    EXPECT_EQ(session->primary->label, "@film2_bot");
    EXPECT_EQ(session->bot_changes, 0); // the failed bot had been forgotten before this selection
    // Each run ends with virtual time passing the idle time: every session lease went back.
    EXPECT_EQ(
        env.column(env.access_db(), "SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'"),
        std::vector<std::string>{"0"});
}

/// Takes bytes until `limit`, then refuses every write (not a disconnect).
class RefusingDestination final : public ByteDestination
{
public:
    explicit RefusingDestination(std::size_t limit)
        : m_limit(limit)
    {}

    std::string bytes;
    bool ended = false;

    asio::awaitable<void> write(ByteChunk chunk) override
    {
        if (bytes.size() >= m_limit)
            throw std::runtime_error("scrittura rifiutata");
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        co_return;
    }

    asio::awaitable<void> write_eof() override
    {
        ended = true;
        co_return;
    }

private:
    std::size_t m_limit;
};

TEST_F(StreamTasks, FailureAfterBytesWrittenIsNotRetried)
{
    one_bot_per_range();
    std::vector<mtproto::sim::Faults::Id> others;
    for (const char* account : {"@film2_bot", qv::test::kOwner})
        others.push_back(env.sim->faults().add(get_file(account, 100), Action::rpc(400, "LOCATION_INVALID")));
    auto out = std::make_shared<RefusingDestination>(1);
    auto r = request(0, 2 * kMiB, out);
    EXPECT_EQ(serve_failure(r), ""); // ends normally: the body is shorter, and no other client is asked
    EXPECT_EQ(out->bytes.size(), 524288u);
    EXPECT_TRUE(out->bytes == slice(0, 524287));
    EXPECT_TRUE(out->ended);
    for (const auto id : others)
        EXPECT_EQ(env.sim->faults().hits(id), 0);
}

/// One range task of a player, timed in virtual seconds.
struct Served
{
    std::string bytes;
    std::string failure; // what the task passed on
    double seconds = 0;
    int waits = 0; // the pool's waits for a bot to free meanwhile
};

asio::awaitable<Served> serve_timed(std::shared_ptr<TelegramRangeStreamer> streamer,
                                    StreamTaskRequest request,
                                    qv::test::StreamSim& env)
{
    auto out = std::make_shared<BufferDestination>();
    request.destination = out;
    Served served;
    const auto began = env.sim->clock.steady_now();
    const int waits = env.scheduler->waits;
    auto started = streamer->start_stream_task(std::move(request));
    try {
        co_await started.task.wait();
    } catch (const std::exception& e) {
        served.failure = e.what();
    }
    served.bytes = out->bytes;
    served.seconds = std::chrono::duration<double>(env.sim->clock.steady_now() - began).count();
    served.waits = env.scheduler->waits - waits;
    co_return served;
}

TEST_F(StreamTasks, ASessionBelowItsBotTargetAndAnotherPlayerShareTheBotsAtOnce)
{
    // A video wants three bots; there are two, and after its first range the process holds both. The
    // player's next range goes on at once with them, and so does another player's range right after: the
    // bots the first player's session holds serve every session reading the channel, so nobody waits for
    // a bot to free and the scheduler is never asked for a second lease of one.
    env.scheduler->real_filter = true; // a bot holding a lease is left out, as the scheduler does
    env.scheduler->wait_clock = &env.sim->clock;
    auto first = request(0, kMiB - 1, nullptr);
    auto second = request(kMiB, 2 * kMiB - 1, nullptr);
    auto other = request(2 * kMiB, 3 * kMiB - 1, nullptr);
    other.client_address = "10.0.0.6";
    const auto served = env.run([](std::shared_ptr<TelegramRangeStreamer> streamer,
                                   std::vector<StreamTaskRequest> requests,
                                   qv::test::StreamSim& sim) -> asio::awaitable<std::vector<Served>> {
        std::vector<Served> out;
        for (auto& r : requests)
            out.push_back(co_await serve_timed(streamer, std::move(r), sim));
        co_return out;
    }(env.streamer, {first, second, other}, env));
    ASSERT_EQ(served.size(), 3u);
    const std::vector<std::string> expected{
        slice(0, kMiB - 1), slice(kMiB, 2 * kMiB - 1), slice(2 * kMiB, 3 * kMiB - 1)};
    for (std::size_t i = 0; i < served.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(served[i].failure, "");
        EXPECT_TRUE(served[i].bytes == expected[i]);
        EXPECT_EQ(served[i].waits, 0);
        EXPECT_LT(served[i].seconds, 1.0);
    }
    EXPECT_EQ(env.scheduler->refusals, 0);
    // Each bot was leased once for both sessions, and both leases went back only once the sessions idled.
    EXPECT_EQ(env.column(env.access_db(), "SELECT COUNT(*) FROM bot_operation_leases"),
              std::vector<std::string>{"2"});
    const auto& releases = env.scheduler->releases;
    ASSERT_EQ(releases.size(), 2u);
    for (const auto& release : releases)
        EXPECT_EQ(std::get<2>(release), "session_idle");
    EXPECT_EQ(
        env.column(env.access_db(), "SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'"),
        std::vector<std::string>{"0"});
}

class PlayerBursts : public StreamTasks
{
protected:
    PlayerBursts()
        : StreamTasks(3)
    {
        env.scheduler->real_filter = true;
        env.scheduler->wait_clock = &env.sim->clock;
    }
};

TEST_F(PlayerBursts, SimultaneousFirstRangesOfOnePlayerShareItsBots)
{
    // A player opens a file with eight ranges at once. They share one session, whose bots they take
    // turns on: every range gets its exact bytes, no range competes with another for a bot (no refusal,
    // no wait), and the session takes each bot's lease once.
    constexpr int kRanges = 8;
    constexpr std::int64_t kSpan = 300000;

    struct Case
    {
        std::string name; // the kind: a video takes the multi-bot path, other files one client
        std::string address;
    };

    for (const auto& c : {Case{"film.mkv", "10.0.0.7"}, Case{"notes.bin", "10.0.0.8"}}) {
        SCOPED_TRACE(c.name);
        message = MessageId{env.post(blob, c.name)};
        props = env.run(env.streamer->get_file_properties(env.chat(), message));
        const auto refusals = env.scheduler->refusals;
        const auto waits = env.scheduler->waits;
        const auto leases = env.scheduler->releases.size();
        std::vector<StreamTaskRequest> burst;
        for (int i = 0; i < kRanges; ++i) {
            auto r = request(i * kSpan, i * kSpan + kSpan - 1, nullptr);
            r.client_address = c.address;
            burst.push_back(std::move(r));
        }
        const auto served = env.run([](std::shared_ptr<TelegramRangeStreamer> streamer,
                                       std::vector<StreamTaskRequest> requests,
                                       qv::test::StreamSim& sim) -> asio::awaitable<std::vector<Served>> {
            std::vector<std::shared_ptr<std::optional<Served>>> slots;
            TaskGroup group(co_await asio::this_coro::executor, "burst");
            for (auto& r : requests) {
                auto slot = std::make_shared<std::optional<Served>>();
                slots.push_back(slot);
                group.spawn([](std::shared_ptr<TelegramRangeStreamer> s,
                               StreamTaskRequest one,
                               qv::test::StreamSim& world,
                               std::shared_ptr<std::optional<Served>> into) -> asio::awaitable<void> {
                    *into = co_await serve_timed(std::move(s), std::move(one), world);
                }(streamer, std::move(r), sim, slot));
            }
            co_await group.join();
            std::vector<Served> out;
            for (const auto& slot : slots)
                out.push_back(slot->value_or(Served{}));
            co_return out;
        }(env.streamer, std::move(burst), env));
        ASSERT_EQ(served.size(), static_cast<std::size_t>(kRanges));
        for (int i = 0; i < kRanges; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(served[static_cast<std::size_t>(i)].failure, "");
            EXPECT_TRUE(served[static_cast<std::size_t>(i)].bytes == slice(i * kSpan, i * kSpan + kSpan - 1));
        }
        EXPECT_EQ(env.scheduler->refusals, refusals);
        EXPECT_EQ(env.scheduler->waits, waits);
        // One idle time later every lease went back, and there was at most one per bot.
        EXPECT_LE(env.scheduler->releases.size() - leases, 3u);
        EXPECT_EQ(
            env.column(env.access_db(), "SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'"),
            std::vector<std::string>{"0"});
    }
}

class StreamTasksMultipart : public StreamTasks
{
protected:
    std::vector<StreamPart> post_parts(const std::vector<std::int64_t>& sizes)
    {
        std::vector<StreamPart> parts;
        joined.clear();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto bytes = qv::test::pattern_bytes(static_cast<std::size_t>(sizes[i]), 7 + i);
            StreamPart part;
            part.channel_id = env.chat();
            part.size = sizes[i];
            part.index = static_cast<std::int64_t>(i + 1);
            part.file_name = "film.mkv.00" + std::to_string(i + 1);
            part.message_id = sizes[i] > 0 ? MessageId{env.post(bytes, part.file_name)} : MessageId{999999};
            joined += bytes;
            parts.push_back(part);
        }
        return parts;
    }

    std::string read(std::vector<StreamPart> parts,
                     std::int64_t start,
                     std::int64_t end,
                     std::shared_ptr<BufferDestination> out)
    {
        MultipartStreamRequest r;
        r.parts = std::move(parts);
        r.start = start;
        r.end = end;
        r.destination = out;
        r.client_address = "10.0.0.5";
        r.user_agent = "mpv";
        r.file_name = "film.mkv";
        env.run(env.streamer->stream_multipart_to_destination(r));
        EXPECT_TRUE(out->ended);
        return out->bytes;
    }

    std::string joined;
};

TEST_F(StreamTasksMultipart, RangesAcrossPartsComeInOrder)
{
    struct Case
    {
        std::vector<std::int64_t> sizes;
        std::int64_t start, end;
    };

    for (const auto& c : {Case{{100, 50}, 90, 119},
                          Case{{100, 50}, 120, 149},
                          Case{{100, 50, 70}, 0, 219},
                          Case{{100, 0, 50}, 95, 104}}) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        auto parts = post_parts(c.sizes);
        const auto bytes = read(parts, c.start, c.end, std::make_shared<BufferDestination>());
        EXPECT_TRUE(bytes == joined.substr(static_cast<std::size_t>(c.start),
                                           static_cast<std::size_t>(c.end - c.start + 1)));
    }
    // Parts all of size 0: nothing written, the destination is still ended.
    EXPECT_TRUE(read(post_parts({0, 0}), 0, 10, std::make_shared<BufferDestination>()).empty());
    EXPECT_EQ(events->log.back(), "stopped film.mkv");
}

TEST_F(StreamTasksMultipart, ARangeReadsTheSettingsAsOftenOverThreePartsAsOverOne)
{
    // Each read of the settings is a hop to the worker pool: a range's parts take what the group read.
    const auto reads_for = [&](const std::vector<std::int64_t>& sizes, std::int64_t end) {
        auto parts = post_parts(sizes);
        const int before = env.streamer_settings_reads;
        EXPECT_TRUE(read(parts, 0, end, std::make_shared<BufferDestination>()) == joined);
        return env.streamer_settings_reads - before;
    };
    const int one = reads_for({300}, 299);
    EXPECT_EQ(reads_for({100, 100, 100}, 299), one);
}

TEST_F(StreamTasksMultipart, ClientClosingDuringAPartEndsQuietlyWithoutLaterParts)
{
    auto parts = post_parts({100, 100, 100});
    auto out = std::make_shared<BufferDestination>();
    out->fail_after = 100; // the player leaves while the second part is written
    const auto mark = env.sim->calls().mark();
    EXPECT_NO_THROW(read(parts, 0, 299, out));
    EXPECT_EQ(out->bytes, joined.substr(0, 100));
    int reads = 0;
    for (const auto& call : env.sim->calls().since(mark))
        reads += call.method == "upload.getFile" ? 1 : 0;
    EXPECT_EQ(reads, 2); // the third part was never asked for
}

} // namespace
} // namespace qv::streaming
