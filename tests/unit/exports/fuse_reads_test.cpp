// The FUSE mount's reads: the bridge client's answers to every status (against a fixture server and the
// real bridge), its pause rule, one fetch for many readers of a block, and read-ahead only once a file is
// read in order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exports/fuse/block_cache.h"
#include "exports/fuse/bridge_client.h"
#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "unit/exports/dav_world.h"

namespace qv::exports::test {
namespace {

using namespace std::chrono_literals;
using fuse::BlockCache;
using fuse::BlockRead;
using fuse::BridgeClient;
using fuse::BridgeFile;
using qv::test::FixtureAnswer;
using qv::test::FixtureHttpServer;
using qv::test::FixtureRoute;

const char kPath[] = "/__quiverly_fuse__/file/-100123/77";

BridgeFile film(std::int64_t size = 10)
{
    return BridgeFile{"-100123", "77", "film one.mkv", "0000000000", "2024-01-02 03:04:05", "mkv", size};
}

FixtureRoute answer(int status, qv::test::FixturePairs headers, std::string body, int times = 0)
{
    FixtureRoute route;
    route.path = kPath;
    route.answer = FixtureAnswer{status, std::move(headers), std::move(body)};
    route.times = times;
    return route;
}

TEST(FuseReads, BridgeClientRetriesBusyAnswersAndMapsTheRestToDataEndOrIoError)
{
    struct Case
    {
        const char* what;
        std::vector<FixtureRoute> routes;
        BlockRead::Status status;
        std::string bytes;
        std::size_t min_requests;
    };
    const Case cases[] = {
        {"429 with Retry-After 0, then 206",
         {answer(429, {{"Retry-After", "0"}}, "", 1), answer(206, {}, "0123456789")},
         BlockRead::Status::data, "0123456789", 2},
        {"503 until the deadline", {answer(503, {{"Retry-After", "0"}}, "busy")}, BlockRead::Status::io_error, "", 2},
        {"404: end of data", {answer(404, {}, "gone")}, BlockRead::Status::end, "", 1},
        {"416: end of data", {answer(416, {}, "")}, BlockRead::Status::end, "", 1},
        {"500: an input/output error", {answer(500, {}, "boom")}, BlockRead::Status::io_error, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureHttpServer server(c.routes);
        const BridgeClient client(server.base_url(), "secret-token", 1500ms);
        const auto read = client.read(film(), 0, 10);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.bytes, c.bytes);
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), c.min_requests);
        if (c.min_requests == 1) {
            EXPECT_EQ(requests.size(), 1u) << "only 429 and 503 are retried";
        }
        const auto& first = requests.front();
        EXPECT_EQ(first.header("range"), "bytes=0-9");
        EXPECT_EQ(first.header("x-quiverly-fuse-token"), "secret-token");
        EXPECT_EQ(first.header("user-agent"), "Quiverly-FUSE/1.0");
        EXPECT_EQ(first.query_value("name"), "film one.mkv");
        EXPECT_EQ(first.query_value("size"), "10");
        EXPECT_EQ(first.query_value("parent"), "0000000000");
        EXPECT_EQ(first.query_value("ext"), "mkv");
    }
}

TEST(FuseReads, ANoReaderAnswerIsAnInputOutputErrorAtOnceLoggedOncePerFile)
{
    qv::test::LogCapture log("fuse");
    // Busy: retried until the deadline, whatever the pause.
    {
        FixtureHttpServer server({answer(503, {{"Retry-After", "0"}}, "busy")});
        const BridgeClient client(server.base_url(), "secret-token", 1500ms);
        EXPECT_EQ(client.read(film(), 0, 10).status, BlockRead::Status::io_error);
        EXPECT_GE(server.requests().size(), 2u);
    }
    // No reader: one request per read, even with a retry time and a long deadline.
    auto refusal = answer(503, {{"Retry-After", "5"}, {"X-Quiverly-No-Reader", "1"}}, "no reader");
    auto second = refusal;
    second.path = "/__quiverly_fuse__/file/-100123/78";
    FixtureHttpServer server({refusal, second});
    const BridgeClient client(server.base_url(), "secret-token", 60s);
    const auto started = std::chrono::steady_clock::now();
    for (const std::int64_t offset : {0, 4}) {
        const auto read = client.read(film(), offset, 4);
        EXPECT_EQ(read.status, BlockRead::Status::io_error);
        EXPECT_NE(read.error.find("nessun bot"), std::string::npos) << read.error;
    }
    auto other = film();
    other.message_id = "78";
    (void)client.read(other, 0, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s); // no retry pause of 5 s was taken
    EXPECT_EQ(server.requests().size(), 3u);
    const auto lines = log.messages();
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("rifiutata: nessun bot") != std::string::npos;
    });
    EXPECT_EQ(refusals, 2) << "one line per file";
}

TEST(FuseReads, BridgeClientReadsRangesOfTheRealBridge)
{
    DavWorld world;
    const std::string bytes = qv::test::pattern_bytes(3 * kMiB + 5, 31);
    const auto message = world.post(bytes, "film.mkv");
    const BridgeClient client("http://127.0.0.1:" + std::to_string(world.port), world.token, 20s);
    BridgeFile file{world.env.chat(), message, "film.mkv", kFilmFolder, "", "mkv",
                    static_cast<std::int64_t>(bytes.size())};
    const auto middle = client.read(file, kMiB - 3, kMiB);
    ASSERT_EQ(middle.status, BlockRead::Status::data) << middle.error;
    EXPECT_EQ(middle.bytes, bytes.substr(kMiB - 3, kMiB));
    const auto tail = client.read(file, 3 * kMiB, kMiB);
    ASSERT_EQ(tail.status, BlockRead::Status::data) << tail.error;
    EXPECT_EQ(tail.bytes, bytes.substr(3 * kMiB)) << "the last block is short";
    EXPECT_EQ(client.read(file, static_cast<std::int64_t>(bytes.size()), 10).status, BlockRead::Status::end);

    const BridgeClient stranger("http://127.0.0.1:" + std::to_string(world.port), std::string(64, '0'), 2s);
    EXPECT_EQ(stranger.read(file, 0, 10).status, BlockRead::Status::io_error) << "403 is no end of data";
}

TEST(FuseReads, AChannelNoBotCanReadFailsTheReadAtOnceThroughTheRealBridge)
{
    DavWorld world(DavWorld::Options{0, true}); // only the account, which never serves an export read
    const std::string bytes = qv::test::pattern_bytes(2 * kMiB, 32);
    const auto message = world.post(bytes, "film.mkv");
    const BridgeClient client("http://127.0.0.1:" + std::to_string(world.port), world.token, 120s);
    BridgeFile file{world.env.chat(),
                    message,
                    "film.mkv",
                    kFilmFolder,
                    "",
                    "mkv",
                    static_cast<std::int64_t>(bytes.size())};
    const auto started = std::chrono::steady_clock::now();
    const auto read = client.read(file, 0, kMiB);
    EXPECT_EQ(read.status, BlockRead::Status::io_error);
    EXPECT_NE(read.error.find("nessun bot"), std::string::npos) << read.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "not retried until the deadline";
}

TEST(FuseReads, PauseTakesTheLargerOfRetryAfterAndTheStepWithinFiveSecondsAndTheDeadline)
{
    struct Case
    {
        std::optional<double> retry_after;
        int attempt;
        std::chrono::milliseconds left, pause;
    };
    const Case cases[] = {
        {std::nullopt, 1, 60s, 250ms},  {std::nullopt, 4, 60s, 1000ms}, {std::nullopt, 8, 60s, 2000ms},
        {std::nullopt, 30, 60s, 2000ms}, // the attempt counts up to 8
        {0.0, 1, 60s, 250ms},           {3.0, 1, 60s, 3000ms},           {0.5, 4, 60s, 1000ms},
        {12.0, 1, 60s, 5000ms},          // never more than 5 s
        {3.0, 2, 700ms, 700ms},          // never past the deadline
        {std::nullopt, 1, 0ms, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "retry_after " << c.retry_after.value_or(-1) << " attempt " << c.attempt);
        EXPECT_EQ(fuse::retry_pause(c.retry_after, c.attempt, c.left), c.pause);
    }
    EXPECT_EQ(fuse::parse_retry_after(" 5 "), 5.0);
    EXPECT_EQ(fuse::parse_retry_after("0.25"), 0.25);
    EXPECT_EQ(fuse::parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
    EXPECT_EQ(fuse::parse_retry_after("-1"), std::nullopt);
}

/// Block i of a file is i repeated: a read shows which blocks it was made of.
std::string block_bytes(std::int64_t index, std::size_t size)
{
    return std::string(size, static_cast<char>('a' + index % 26));
}

TEST(FuseReads, ConcurrentReadersOfABlockShareOneFetch)
{
    constexpr int kReaders = 8;
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::atomic<int> fetches{0};
    BlockCache::Options options;
    options.block_bytes = 4096;
    options.read_ahead = false;
    BlockCache cache(options, [&](const BridgeFile&, std::int64_t offset, std::size_t length) {
        ++fetches;
        // The fetch lasts until every reader has come: the late ones find it running.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return started == kReaders; });
        return BlockRead{BlockRead::Status::data, block_bytes(offset / 4096, length), {}};
    });
    const auto file = film(3 * 4096);
    std::vector<std::string> results(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            {
                const std::lock_guard lock(mutex);
                ++started;
            }
            changed.notify_all();
            fuse::ReadCursor cursor;
            auto read = cache.read(file, cursor, 4096 + 100, 200);
            results[static_cast<std::size_t>(i)] = read.ok() ? *read : "error";
        });
    }
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(fetches.load(), 1);
    for (const auto& result : results)
        EXPECT_EQ(result, std::string(200, 'b'));
}

TEST(FuseReads, ReadAheadStartsOnlyAfterTwoSequentialBlocks)
{
    std::mutex mutex;
    std::condition_variable fetched_one;
    std::vector<std::int64_t> fetched;
    BlockCache::Options options;
    options.block_bytes = 4096;
    options.read_ahead_blocks = 2;
    options.read_ahead_threads = 1; // one read-ahead thread takes its queue in order
    BlockCache cache(options, [&](const BridgeFile&, std::int64_t offset, std::size_t length) {
        {
            const std::lock_guard lock(mutex);
            fetched.push_back(offset / 4096);
        }
        fetched_one.notify_all();
        return BlockRead{BlockRead::Status::data, block_bytes(offset / 4096, length), {}};
    });
    const auto file = film(20 * 4096);
    fuse::ReadCursor cursor;
    const auto read_block = [&](std::int64_t index) {
        auto bytes = cache.read(file, cursor, index * 4096, 4096);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(*bytes, block_bytes(index, 4096));
    };
    read_block(0);
    read_block(0); // the same block again is no step forward
    read_block(5); // a jump starts a new run
    read_block(6); // the second block in order: 7 and 8 are read ahead
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(fetched_one.wait_for(lock, 10s, [&] { return fetched.size() >= 5; }));
        ASSERT_EQ(fetched.size(), 5u);
        // Block 6 is the reader's own fetch, racing the read-ahead queued as its read began: only the
        // read-ahead's own order is fixed.
        EXPECT_EQ(std::vector<std::int64_t>(fetched.begin(), fetched.begin() + 2), (std::vector<std::int64_t>{0, 5}));
        EXPECT_EQ(std::set<std::int64_t>(fetched.begin() + 2, fetched.end()), (std::set<std::int64_t>{6, 7, 8}));
        EXPECT_LT(std::find(fetched.begin(), fetched.end(), 7), std::find(fetched.begin(), fetched.end(), 8));
    }
    const auto before = fetched.size();
    read_block(7);
    read_block(8); // kept by the read-ahead: no fetch of their own
    std::unique_lock lock(mutex);
    ASSERT_TRUE(fetched_one.wait_for(lock, 10s, [&] { return fetched.size() >= before + 2; }));
    EXPECT_EQ(std::set<std::int64_t>(fetched.begin() + static_cast<long>(before), fetched.end()),
              (std::set<std::int64_t>{9, 10}));
}

TEST(FuseReads, ReadsUnderWayAtOnceCountAsInOrder)
{
    // The kernel keeps two reads of a file under way at once (its own read-ahead), and the mount's threads
    // may take them in either order. Each advances the file's cursor as it begins, before any block came:
    // the second block in order starts the read-ahead at once, and a read overtaken by the next one
    // leaves the run whole.
    struct Case
    {
        std::vector<std::int64_t> begun;
        std::set<std::int64_t> read_ahead;
    };
    for (const auto& [begun, read_ahead] : {Case{{0, 1}, {2, 3}}, Case{{1, 0, 2}, {3, 4}}}) {
        SCOPED_TRACE(begun.size());
        std::mutex mutex;
        std::condition_variable fetched_one;
        std::set<std::int64_t> fetched;
        BlockCache::Options options;
        options.block_bytes = 4096;
        options.read_ahead_blocks = 2;
        BlockCache cache(options, [&](const BridgeFile&, std::int64_t offset, std::size_t length) {
            {
                const std::lock_guard lock(mutex);
                fetched.insert(offset / 4096);
            }
            fetched_one.notify_all();
            return BlockRead{BlockRead::Status::data, block_bytes(offset / 4096, length), {}};
        });
        const auto file = film(20 * 4096);
        fuse::ReadCursor cursor;
        for (const auto index : begun)
            cache.advance(file, cursor, index * 4096, 4096); // no block of these has been fetched yet
        std::unique_lock lock(mutex);
        ASSERT_TRUE(fetched_one.wait_for(lock, 10s, [&] { return fetched.size() >= read_ahead.size(); }));
        EXPECT_EQ(fetched, read_ahead);
    }
}

TEST(FuseReads, AFailedBlockIsAnErrorAndIsNotKept)
{
    std::atomic<int> fetches{0};
    BlockCache::Options options;
    options.block_bytes = 4096;
    options.read_ahead = false;
    BlockCache cache(options, [&](const BridgeFile&, std::int64_t, std::size_t) {
        return ++fetches == 1 ? BlockRead{BlockRead::Status::io_error, {}, "HTTP 500"}
                              : BlockRead{BlockRead::Status::data, std::string(4096, 'x'), {}};
    });
    const auto file = film(4096);
    fuse::ReadCursor cursor;
    const auto failed = cache.read(file, cursor, 0, 10);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, ErrorCode::io);
    const auto again = cache.read(file, cursor, 4090, 100);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, std::string(6, 'x')) << "the read stops at the file's size";
    EXPECT_EQ(fetches.load(), 2);
    const auto past = cache.read(file, cursor, 5000, 10);
    ASSERT_TRUE(past.ok());
    EXPECT_TRUE(past->empty());
}

} // namespace
} // namespace qv::exports::test
