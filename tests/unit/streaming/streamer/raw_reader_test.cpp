// The raw file-part reader on the simulated Telegram, in virtual time: one request of a client on the wire,
// flood deadlines, retries on new connections, and what a cancellation may and may not discard.

#include <mutex>
#include <set>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "raw_sim_fixture.h"
#include "storage/bot_access/bot_access_db.h"
#include "streaming/streamer/raw_reader.h"
#include "support/temp_data_root.h"

namespace {

using namespace std::chrono_literals;
using mtproto::Bytes;
using mtproto::sim::Action;
using mtproto::sim::Match;
using qv::streaming::RawChunkRequest;
using qv::streaming::RawGetFileUnavailable;
using qv::streaming::TelegramRawGetFileReader;
using qv::test::kMiB;

constexpr std::int64_t kHalf = 524288;
// 3144728 bytes: two whole MiB and an incomplete third, so a read to the end needs both request
// sizes and a trimmed tail.
constexpr std::int64_t kFileSize = 3 * kMiB - 1000;

// Matches the next `times` file-part requests and is then used up. Rules added one after another
// apply in that order, which lets a test script attempt 1 and attempt 2 separately.
Match get_file(int times)
{
    return Match{"", "upload.getFile", std::nullopt, 0, times, 1.0};
}

// Only Asio's operation_aborted counts as a cancellation; a timeout or a Telegram error gives
// false. The pointer must not be null, since rethrowing a null one is undefined, so callers assert
// it first.
bool is_cancellation(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Each test gets a simulator without latency from SetUp, where time moves only through sleeps and
// timeouts. A test that needs latency calls make() again, which replaces the simulator, the
// scheduler, the posted file and the reader together.
class RawReader : public ::testing::Test
{
protected:
    void SetUp() override { make({}); }

    void make(mtproto::sim::ServerOptions options)
    {
        // The reader and the scheduler were built on the old simulator's client and clock, so they
        // are released before it.
        reader.reset();
        scheduler.reset();
        raw.reset();
        raw = std::make_unique<qv::test::RawSim>(options);
        // The bot scheduler on its own bot_access.db, in the simulator's virtual time.
        const auto file = data.path() / ("bot_access_" + std::to_string(++schedulers) + ".db");
        // The counter in the file name gives each call of make() its own database, so flood events
        // of an earlier setup cannot show up in flood_events().
        qv::identities::scheduler::BotRuntimeManager manager{
            qv::storage::bot_access::BotAccessDb(file, raw->sim->clock)};
        ASSERT_TRUE(manager.init_runtime_db().ok());
        scheduler = std::make_shared<qv::identities::scheduler::AsyncBotRuntime>(manager, runner);
        blob = qv::test::pattern_bytes(kFileSize);
        message = raw->post(blob);
        // Looked up through the bot's own client, because a file reference works only for the
        // account that obtained it.
        doc = raw->document(raw->bot_client(), message);
        reader = make_reader("bot-1");
    }

    // The label names the actor in flood events when the client carries no identity. The timeout
    // is in seconds and appears in the reader's timeout text.
    std::shared_ptr<TelegramRawGetFileReader> make_reader(std::string label, double timeout = 18.0)
    {
        qv::streaming::RawReaderOptions options;
        options.label = std::move(label);
        options.request_timeout = timeout;
        // Captures the fixture, which outlives every reader made here.
        options.slow_callback = [this](double elapsed, std::int64_t offset, std::int64_t limit) {
            slow.push_back({elapsed, offset, limit});
        };
        return std::make_shared<TelegramRawGetFileReader>(
            raw->bot_client(), options, qv::streaming::RawReaderServices{&raw->sim->clock, scheduler, {}});
    }

    /// How a request ended: "ok", Telegram's raw name, or the reader's own refusal text.
    std::string outcome(mtproto::Task<mtproto::SharedBytes> request)
    {
        // Runs the task to its end in virtual time. Only the two expected exception types become
        // text; anything else escapes and fails the test.
        try {
            (void)raw->sim->run(std::move(request));
            return "ok";
        } catch (const mtproto::RpcError& e) {
            return e.raw_name();
        } catch (const RawGetFileUnavailable& e) {
            return e.what();
        }
    }

    [[nodiscard]] mtproto::FileLocation location() const { return qv::test::RawSim::location(doc); }

    [[nodiscard]] Bytes slice(std::int64_t offset, std::int64_t length) const
    {
        // The end is clamped to the file, so a length of kFileSize means "to the end". The offset
        // is not clamped and must lie inside the file.
        const auto end = std::min<std::int64_t>(offset + length, kFileSize);
        return Bytes(blob.begin() + offset, blob.begin() + end);
    }

    [[nodiscard]] std::chrono::system_clock::duration since_start(const mtproto::sim::CallRecord& call) const
    {
        // Meaningful only after the test has set `start`, which it does just before the requests
        // it measures.
        return call.time - start;
    }

    /// The blocks of a range as the reader yields them.
    std::vector<Bytes> blocks(std::int64_t first, std::int64_t last)
    {
        // Keeps the blocks apart instead of joining them, so a test can check where the reader
        // cuts a range.
        auto cursor = reader->iter_range(location(), doc.dc_id, kFileSize, first, last);
        std::vector<Bytes> out;
        raw->sim->run([&]() -> mtproto::Task<void> {
            while (auto block = co_await cursor->next())
                out.push_back(std::move(*block));
        }());
        return out;
    }

    /// The flood events the scheduler stored.
    std::vector<nlohmann::json> flood_events() const
    {
        // Opens the database file itself, read-only, so the tests see what was really stored and
        // not what the scheduler holds in memory.
        SQLite::Database db(scheduler->manager().db().file().string(), SQLite::OPEN_READONLY);
        // rowid settles the order of events with the same start time, which virtual time makes
        // likely.
        SQLite::Statement q(
            db,
            "SELECT identity_key, bot_label, channel_id, plugin, operation, permission, error_type, "
            "flood_seconds, attempts, status, rotation, requeued, metadata_json FROM bot_flood_events "
            "ORDER BY started_at, rowid");
        std::vector<nlohmann::json> out;
        while (q.executeStep()) {
            nlohmann::json row;
            for (int i = 0; i < q.getColumnCount(); ++i) {
                const auto column = q.getColumn(i);
                // Integers stay numbers and everything else becomes text, so metadata_json arrives
                // as a string that still has to be parsed.
                row[column.getName()] = column.isInteger() ? nlohmann::json(column.getInt64())
                                                           : nlohmann::json(column.getString());
            }
            out.push_back(std::move(row));
        }
        return out;
    }

    // Declared first and so destroyed last: the directory outlives the scheduler whose database
    // lies in it.
    qv::test::TempDataRoot data;
    qv::InlineRunner runner; // the scheduler's work runs inline, so virtual time waits for it
    int schedulers = 0;
    std::shared_ptr<qv::identities::scheduler::AsyncBotRuntime> scheduler;
    std::unique_ptr<qv::test::RawSim> raw;
    std::string blob;
    mtproto::MessageId message = 0;
    mtproto::Document doc;
    // Declared after `raw` and so destroyed before it, since it works on that simulator's client
    // and clock.
    std::shared_ptr<TelegramRawGetFileReader> reader;
    // Elapsed seconds, offset and limit of each request reported as slow, in the order reported.
    std::vector<std::tuple<double, std::int64_t, std::int64_t>> slow;
    std::chrono::system_clock::time_point start;
};

TEST_F(RawReader, ReadsRangesInPlannedBlocksOverOneMediaConnection)
{
    const auto got = blocks(600000, kFileSize - 1);
    // A fatal check, because the lines below index four blocks. The first holds 1048576 - 600000 =
    // 448576 bytes, the kept part of a 512 KiB answer.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], slice(600000, kMiB - 600000)); // up to the 1 MiB boundary
    EXPECT_EQ(got[1], slice(kMiB, kMiB));
    EXPECT_EQ(got[2], slice(2 * kMiB, kHalf));
    EXPECT_EQ(got[3], slice(2 * kMiB + kHalf, kFileSize - 2 * kMiB - kHalf)); // to the end of the file

    // Bytes 20487 to 20586, which are inside one request, so 100 bytes come back as one block.
    const auto small = blocks(5 * 4096 + 7, 5 * 4096 + 106);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0], slice(5 * 4096 + 7, 100));

    // The unused sizes of iter_range change nothing: the same requests as with the defaults.
    const auto mark = raw->sim->calls().mark();
    // The range is the same as the first one; only the two trailing sizes are new.
    auto cursor = reader->iter_range(location(), doc.dc_id, kFileSize, 600000, kFileSize - 1, 65536, 8);
    Bytes all;
    raw->sim->run([&]() -> mtproto::Task<void> {
        while (auto block = co_await cursor->next())
            all.insert(all.end(), block->begin(), block->end());
    }());
    EXPECT_EQ(all, slice(600000, kFileSize));
    std::vector<mtproto::sim::FilePartCall> asked;
    for (const auto& call : raw->sim->calls().since(mark))
        if (call.file_part)
            asked.push_back(*call.file_part);
    // The offsets are those of whole blocks: the range starts at 600000 but the first request at
    // 524288. Trimming happens after the answer and does not show on the wire.
    EXPECT_EQ(
        asked,
        (std::vector<mtproto::sim::FilePartCall>{{kHalf, static_cast<std::int32_t>(kHalf)},
                                                 {kMiB, static_cast<std::int32_t>(kMiB)},
                                                 {2 * kMiB, static_cast<std::int32_t>(kHalf)},
                                                 {2 * kMiB + kHalf, static_cast<std::int32_t>(kHalf)}}));
    // One connection to the file's DC serves every range of the client.
    EXPECT_EQ(raw->sim->calls().count("auth.importAuthorization"), 1);
    // 2 is the DC of the file; no part may be requested from another one.
    for (const auto& call : raw->sim->calls().of("upload.getFile"))
        EXPECT_EQ(call.dc_id, 2);
}

TEST_F(RawReader, AFloodWaitHoldsEveryRangeOfTheClientUntilItsDeadline)
{
    // Stored with each flood event. The check at the end looks only for the digits, so it does not
    // depend on how the prefix is kept.
    reader->set_channel_id("-1002000000001");
    (void)raw->sim->faults().add(get_file(1), Action::rpc(500, "RPC_CALL_FAIL")); // attempt 1
    (void)raw->sim->faults().add(get_file(1), Action::flood(7));                  // attempt 2
    // Taken before either task is spawned, so that the offsets below count from the first attempt.
    start = raw->sim->clock.system_now();
    mtproto::SharedBytes first, second;
    raw->spawn(
        [&]() -> mtproto::Task<void> { first = co_await reader->get_file_chunk(location(), 2, 0, kHalf); });
    // Starts at 1 s, in the middle of the flood wait that runs from 150 ms to 7150 ms. It must
    // wait for the same deadline although it never received the flood itself.
    raw->spawn([&]() -> mtproto::Task<void> {
        co_await raw->sim->clock.sleep_for(1s); // another range of the client, after the flood wait
        second = co_await reader->get_file_chunk(location(), 2, kHalf, kHalf);
    });
    raw->run_all();
    EXPECT_EQ(first, slice(0, kHalf));
    EXPECT_EQ(second, slice(kHalf, kHalf));

    const auto calls = raw->sim->calls().of("upload.getFile");
    // The failed attempt, the flooded one, its retry and the other range. A request sent during
    // the wait would be a fifth call or carry an earlier time.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].outcome, "RPC_CALL_FAIL");
    EXPECT_EQ(since_start(calls[0]), 0ms);
    EXPECT_EQ(calls[1].outcome, "FLOOD_WAIT_7");
    EXPECT_EQ(since_start(calls[1]), 150ms); // the pause after attempt 1
    // Both are due at the same moment and either may be sent first, so the same checks apply to
    // both: 150 ms + 7 s = 7150 ms.
    for (const auto& later : {calls[2], calls[3]}) {
        EXPECT_EQ(later.outcome, "ok");
        EXPECT_EQ(since_start(later), 7150ms); // attempt 3, and the other range, at the deadline
    }
    EXPECT_EQ(calls[1].connection, calls[2].connection); // a flood keeps the connection

    const auto events = flood_events();
    // The second range waited on the same flood, but that must not store a second event.
    ASSERT_EQ(events.size(), 1u); // reported once
    const auto& e = events[0];
    EXPECT_EQ(e["identity_key"], "actor:bot-1"); // the reader's label, for a client without an identity
    EXPECT_EQ(e["bot_label"], "bot-1");
    EXPECT_EQ(e["plugin"], "streaming");
    EXPECT_EQ(e["operation"], "raw_getfile");
    EXPECT_EQ(e["permission"], "read");
    EXPECT_EQ(e["error_type"], "FloodWaitError");
    EXPECT_EQ(e["flood_seconds"], 7);
    // The flood hit attempt 2; the earlier RPC_CALL_FAIL counts as an attempt but has no event of
    // its own.
    EXPECT_EQ(e["attempts"], 2);
    EXPECT_EQ(e["status"], "flood");
    EXPECT_EQ(e["rotation"], "reader_retry");
    EXPECT_EQ(e["requeued"], 1);
    // Parsed before comparing, so the order of keys in the stored text does not matter.
    EXPECT_EQ(nlohmann::json::parse(e["metadata_json"].get<std::string>()),
              (nlohmann::json{{"dc_id", 2}, {"offset", 0}, {"limit", kHalf}}));
    EXPECT_NE(e["channel_id"].get<std::string>().find("2000000001"), std::string::npos);
}

TEST_F(RawReader, ASecondFloodWaitIsRaisedWithoutASecondWaitAndTheActorIsTheClientsIdentity)
{
    // Set after the reader was built in make(), so the test also requires the reader to pick up
    // the identity later than its construction.
    raw->bot_client().tags().runtime_identity =
        std::make_shared<const nlohmann::json>(nlohmann::json{{"bot_key", "abc"}, {"bot_label", "stream-1"}});
    raw->bot_client().tags().runtime_channel_id = "2000000001";
    // Prepared for four requests, more than the reader may send. Extra retries would therefore
    // meet more floods and show in the hit count.
    const auto rule = raw->sim->faults().add(get_file(4), Action::flood(0));
    start = raw->sim->clock.system_now();
    EXPECT_EQ(outcome(reader->get_file_chunk(location(), 2, 0, kHalf)), "FLOOD_WAIT_0");
    // The first wait (at least 1 s) is slept, the second flood is the caller's: one wait, not four.
    EXPECT_EQ(raw->sim->clock.system_now() - start, 1s);
    // The original request and the one retry; two prepared floods stay unused.
    EXPECT_EQ(raw->sim->faults().hits(rule), 2);
    const auto events = flood_events();
    // The flood that is passed on to the caller is stored as well, not only the one that was
    // waited out.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["attempts"], 2);
    EXPECT_EQ(events[0]["bot_label"], "stream-1"); // the client's own scheduler identity
    // Built from the client's bot_key. Without an identity the key is the reader's label instead,
    // as in "actor:bot-1".
    EXPECT_EQ(events[0]["identity_key"], "bot_key:abc");
    EXPECT_NE(events[0]["channel_id"].get<std::string>().find("2000000001"), std::string::npos);
}

TEST_F(RawReader, FourTimeoutsBackOffReconnectEachTimeAndEndInTheTimeoutText)
{
    (void)raw->sim->faults().add(get_file(4), Action::stall());
    start = raw->sim->clock.system_now();
    // The 18.0 is the timeout given by make_reader(), in seconds. No pause follows the last
    // attempt.
    EXPECT_EQ(outcome(reader->get_file_chunk(location(), 2, 0, kHalf)), "timeout upload.getFile dopo 18.0s");
    const auto calls = raw->sim->calls().of("upload.getFile");
    ASSERT_EQ(calls.size(), 4u);
    // The times at which the attempts expire. Each adds the pause and another 18 s: 18000 + 150 +
    // 18000 = 36150, then + 300 + 18000 = 54450, then + 450 + 18000 = 72900.
    const std::chrono::milliseconds expected[] = {18000ms, 36150ms, 54450ms, 72900ms}; // 0.15, 0.30, 0.45 s
    std::set<std::uint64_t> connections;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].outcome, "TimeoutError");
        EXPECT_EQ(since_start(calls[i]), expected[i]);
        connections.insert(calls[i].connection);
    }
    // A set keeps distinct ids only, so a connection used twice would make it smaller than four.
    EXPECT_EQ(connections.size(), 4u); // a new connection before each retry
    EXPECT_EQ(raw->sim->calls().count("auth.importAuthorization"), 4);
    // The four stalls are used up, and the same reader must recover without being rebuilt.
    EXPECT_EQ(raw->sim->run(reader->get_file_chunk(location(), 2, 0, kHalf)), slice(0, kHalf));
}

TEST_F(RawReader, OtherErrorsReachTheCallerAtOnceAndKeepTheConnection)
{
    // The same message seen by the owner. Its reference is valid for that account but not for the
    // bot that will send the request.
    auto users = raw->document(raw->owner_client(), message); // another account's reference

    struct Case
    {
        const char* name;
        mtproto::FileLocation location;
        // Empty when the request itself is wrong and no fault has to be injected.
        std::optional<Action> fault;
        const char* expected;
    };

    const Case cases[] = {
        {"another account's reference",
         qv::test::RawSim::location(users),
         std::nullopt,
         "FILE_REFERENCE_EXPIRED"},
        {"a file moved", location(), Action::file_migrate(3), "FILE_MIGRATE_3"},
        {"a CDN redirect",
         location(),
         Action::cdn_redirect(),
         "upload.getFile non ha restituito bytes (upload.fileCdnRedirect)"},
    };
    (void)raw->sim->run(reader->get_file_chunk(location(), 2, 0, 4096)); // the connection exists
    // Each fault matches one request. A retry would get the real bytes and report "ok", so the
    // expected text alone already rules out a hidden second attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault)
            (void)raw->sim->faults().add(get_file(1), *c.fault);
        // Leaves out the request that opened the connection and those of earlier cases.
        const auto mark = raw->sim->calls().mark();
        EXPECT_EQ(outcome(reader->get_file_chunk(c.location, 2, 0, 4096)), c.expected);
        EXPECT_EQ(raw->sim->calls().since(mark).size(), 1u); // no retry
    }
    // A limit past 32 bits reaches Telegram as a refusal, never as a smaller request.
    EXPECT_EQ(outcome(reader->get_file_chunk(location(), 2, 0, (std::int64_t{1} << 32) + 4096)),
              "LIMIT_INVALID");
    // After a migration error, a redirect and two refusals the connection must still carry an
    // ordinary request.
    EXPECT_EQ(raw->sim->run(reader->get_file_chunk(location(), 2, 0, 4096)), slice(0, 4096));
    EXPECT_EQ(raw->sim->calls().count("auth.importAuthorization"), 1); // the same connection all along
}

TEST_F(RawReader, AShortMiBIsAShortRead1m)
{
    (void)raw->sim->faults().add(get_file(1), Action::short_read(1));
    // The fault drops one byte from one answer only. A repeated request would have returned the
    // whole MiB, so this also shows that a short read is not retried.
    EXPECT_EQ(outcome(reader->fetch_trimmed(location(), 2, RawChunkRequest{1, kMiB, kMiB, 0, kMiB})),
              "short-read-1m offset=1048576 limit=1048576 got=1048575 wanted=1048576");
}

TEST_F(RawReader, ConcurrentRequestsShareOneConnectionOneAtATime)
{
    mtproto::sim::ServerOptions options;
    // With 50 ms per call and 8 MiB/s, a 512 KiB answer takes 50 + 62.5 = 112.5 ms. The gap
    // between the two sends can then be told apart from sending both at once.
    options.latency.per_call = 50ms;
    options.latency.bytes_per_second = static_cast<double>(8 * kMiB);
    make(options);
    start = raw->sim->clock.system_now();
    mtproto::SharedBytes a, b;
    // Both tasks start before any connection exists, so the second has to share the one the first
    // is opening.
    raw->spawn(
        [&]() -> mtproto::Task<void> { a = co_await reader->get_file_chunk(location(), 2, 0, kHalf); });
    raw->spawn(
        [&]() -> mtproto::Task<void> { b = co_await reader->get_file_chunk(location(), 2, kHalf, kHalf); });
    raw->run_all();
    EXPECT_EQ(a, slice(0, kHalf));
    EXPECT_EQ(b, slice(kHalf, kHalf));
    // Counts the authorization exported for a new connection; two would mean that each request
    // built its own.
    EXPECT_EQ(raw->sim->calls().count("auth.exportAuthorization"), 1); // one connection built for both
    const auto calls = raw->sim->calls().of("upload.getFile");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].connection, calls[1].connection);
    // The second is sent once the first is answered: a round trip and 512 KiB at 8 MiB/s later.
    EXPECT_EQ(calls[1].time - calls[0].time, 50ms + 62500us);
}

TEST_F(RawReader, ACancelledRequestWaitingOrOnTheWireLeavesTheConnectionToTheNext)
{
    mtproto::sim::ServerOptions options;
    options.latency.per_call = 1s; // a request is on the wire for a second
    make(options);
    (void)raw->sim->run(reader->get_file_chunk(location(), 2, 0, 4096)); // the connection exists
    // A baseline taken after the first request, so later checks speak only of connections opened
    // from here on.
    const auto connections = raw->sim->calls().count("auth.importAuthorization");
    const auto mark = raw->sim->calls().mark();

    mtproto::SharedBytes on_wire;
    std::exception_ptr waiter_failure;
    boost::asio::cancellation_signal cancel_waiter;
    raw->spawn(
        [&]() -> mtproto::Task<void> { on_wire = co_await reader->get_file_chunk(location(), 2, 0, kHalf); });
    // Spawned directly, because the cancellation slot has to be bound to the completion handler.
    // The handler stores a null pointer if the request succeeds, which the assertion below would
    // catch.
    boost::asio::co_spawn(raw->sim->ioc,
                          reader->get_file_chunk(location(), 2, kHalf, kHalf),
                          boost::asio::bind_cancellation_slot(
                              cancel_waiter.slot(), [&](std::exception_ptr e, const mtproto::SharedBytes&) {
                                  waiter_failure = e;
                              }));
    raw->spawn([&]() -> mtproto::Task<void> {
        // Half of the one-second round trip, so the first request is surely unanswered and the
        // second still queued behind it.
        co_await raw->sim->clock.sleep_for(500ms); // the first request is on the wire, the second waits
        // Asio coroutines react to terminal cancellation by default; a weaker type could be
        // ignored.
        cancel_waiter.emit(boost::asio::cancellation_type::terminal);
    });
    raw->run_all();

    // Checked first because is_cancellation() must not receive a null pointer.
    ASSERT_TRUE(waiter_failure);
    EXPECT_TRUE(is_cancellation(waiter_failure));
    EXPECT_EQ(on_wire, slice(0, kHalf)); // the request on the wire was not failed by the waiter
    const auto calls = raw->sim->calls().since(mark);
    ASSERT_EQ(calls.size(), 1u); // the waiter never sent anything
    // The cancelled waiter must have given up its place in the queue, or this request would never
    // get its turn.
    EXPECT_EQ(raw->sim->run(reader->get_file_chunk(location(), 2, kHalf, 4096)), slice(kHalf, 4096));
    EXPECT_EQ(raw->sim->calls().count("auth.importAuthorization"), connections); // no new connection

    // A request cancelled on the wire leaves its connection too: the next one goes out on it at once.
    const auto kept = raw->sim->calls().since(mark).back().connection;
    std::exception_ptr wire_failure;
    boost::asio::cancellation_signal cancel_wire;
    boost::asio::co_spawn(raw->sim->ioc,
                          reader->get_file_chunk(location(), 2, 0, kHalf),
                          boost::asio::bind_cancellation_slot(
                              cancel_wire.slot(),
                              [&](std::exception_ptr e, const mtproto::SharedBytes&) { wire_failure = e; }));
    raw->spawn([&]() -> mtproto::Task<void> {
        // This time nothing is queued ahead, so after 500 ms the request being cancelled is the
        // one on the wire.
        co_await raw->sim->clock.sleep_for(500ms);
        cancel_wire.emit(boost::asio::cancellation_type::terminal);
    });
    raw->run_all();
    ASSERT_TRUE(wire_failure);
    EXPECT_TRUE(is_cancellation(wire_failure));
    const auto after_cancel = raw->sim->calls().mark();
    // Read after run_all() has finished, so the interval below holds the next request alone.
    const auto cancelled_at = raw->sim->clock.steady_now();
    EXPECT_EQ(raw->sim->run(reader->get_file_chunk(location(), 2, kHalf, 4096)), slice(kHalf, 4096));
    EXPECT_EQ(raw->sim->clock.steady_now() - cancelled_at, 1s); // one round trip: no reconnect, no pause
    EXPECT_EQ(raw->sim->calls().count("auth.importAuthorization"), connections); // no new connection
    const auto next = raw->sim->calls().since(after_cancel);
    // Anything besides the file request, such as a new authorization, would make this more than
    // one call.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].method, "upload.getFile");
    EXPECT_EQ(next[0].connection, kept);
}

TEST_F(RawReader, ClosingARangeEarlyEndsTheRequestAhead)
{
    auto cursor = reader->iter_range(location(), doc.dc_id, kFileSize, 0, kFileSize - 1);
    std::vector<Bytes> got;
    raw->sim->run([&]() -> mtproto::Task<void> {
        // Dereferenced without a check, which is fine here because the whole file makes five
        // blocks and only two are taken.
        got.push_back(*co_await cursor->next());
        got.push_back(*co_await cursor->next()); // the third request is now ahead
        // The cursor requests one block ahead, so closing has to end a request the caller never
        // asked to see. After that, next() gives an empty result instead of continuing the range.
        co_await cursor->close();
        // EXPECT and not ASSERT: a fatal assertion contains a plain `return`, which does not
        // compile in a coroutine.
        EXPECT_FALSE((co_await cursor->next()).has_value());
    }());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], slice(kHalf, kHalf));
    // No task may still be sleeping on the virtual clock, such as the timeout of the abandoned
    // request.
    EXPECT_EQ(raw->sim->clock.sleepers(), 0u);
    EXPECT_EQ(raw->sim->run(reader->get_file_chunk(location(), 2, 0, 4096)), slice(0, 4096)); // still usable
}

TEST_F(RawReader, SlowRequestsAreReportedAndAFailingCallbackIsIgnored)
{
    mtproto::sim::ServerOptions options;
    // Long enough for every request to count as slow.
    options.latency.per_call = 2500ms;
    make(options);
    (void)raw->sim->run(reader->get_file_chunk(location(), 2, 0, 4096)); // opening the connection: not timed
    // Drops whatever the first request reported, so that one entry is left to check.
    slow.clear();
    EXPECT_EQ(raw->sim->run(reader->get_file_chunk(location(), 2, kMiB, kHalf)), slice(kMiB, kHalf));
    ASSERT_EQ(slow.size(), 1u);
    // Exact comparison of a double works because the time is virtual and 2.5 has an exact binary
    // form.
    EXPECT_EQ(slow[0], std::make_tuple(2.5, kMiB, kHalf));

    // Uses a second reader with its own options, since the fixture's callback only records.
    qv::streaming::RawReaderOptions throwing;
    throwing.slow_callback = [](double, std::int64_t, std::int64_t) {
        throw std::runtime_error("broken");
    };
    auto other = std::make_shared<TelegramRawGetFileReader>(
        raw->bot_client(), throwing, qv::streaming::RawReaderServices{&raw->sim->clock, {}, {}});
    // The call is slow again, so the callback runs and throws, yet the caller must still receive
    // the bytes.
    EXPECT_EQ(raw->sim->run(other->get_file_chunk(location(), 2, 0, 4096)), slice(0, 4096));
}

TEST_F(RawReader, SettingsAndRefusalsBeforeAnyRequest)
{
    struct Bounds
    {
        double timeout, slow, expected_timeout, expected_slow;
    };

    // Zero selects the defaults 18.0 and 2.0, values that are too small are raised to 3.0 and 0.5,
    // and larger ones pass unchanged.
    for (const auto& b : {Bounds{0, 0, 18.0, 2.0}, Bounds{1, 0.1, 3.0, 0.5}, Bounds{25, 4, 25, 4}}) {
        qv::streaming::RawReaderOptions o;
        o.request_timeout = b.timeout;
        o.slow_log_seconds = b.slow;
        // Eight are asked for but the reader reports 1, in line with its rule of one connection
        // with one request at a time.
        o.tcp_connections = 8;
        TelegramRawGetFileReader r(raw->bot_client(), o, {});
        EXPECT_EQ(r.request_timeout(), b.expected_timeout);
        EXPECT_EQ(r.slow_log_seconds(), b.expected_slow);
        EXPECT_EQ(r.tcp_connections(), 1);
    }

    // No endpoint of the wanted family on the file's DC.
    auto options6 = raw->sim->options();
    // The file's DC has no media endpoint of this family here, so the reader must refuse instead
    // of falling back to IPv4.
    options6.prefer_ipv6 = true;
    // Reuses the owner's session, so the client is logged in and the missing endpoint is the only
    // obstacle.
    auto ipv6 = raw->sim->factory()->user_client(
        raw->sim->ioc.get_executor(), raw->owner_client().session_string(), options6);
    raw->sim->run(ipv6->connect());
    auto on_ipv6 = std::make_shared<TelegramRawGetFileReader>(*ipv6);
    EXPECT_EQ(outcome(on_ipv6->get_file_chunk(location(), 2, 0, 4096)), "nessun dc_option media per dc=2");
    // A client without a session knows no DC.
    auto fresh = raw->sim->user_client();
    // The DC passed below is 0, and this client has no session that could supply one, so the
    // refusal comes before any request.
    auto unknown = std::make_shared<TelegramRawGetFileReader>(*fresh);
    EXPECT_EQ(outcome(unknown->get_file_chunk(location(), 0, 0, 4096)), "dc_id Telegram non disponibile");
    // A start equal to the file size is refused by iter_range itself, before a cursor exists or
    // next() is called.
    EXPECT_THROW((void)reader->iter_range(location(), 2, kFileSize, kFileSize, kFileSize),
                 RawGetFileUnavailable);
}

} // namespace
