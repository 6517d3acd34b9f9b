// The chunk hub: each 512 KiB block of a document asked of Telegram once while ranges overlap, in-flight
// blocks shared, 1 MiB answers split, foreign failures retried with the caller's own client, abandoned
// fetches cancelled, the cache bounded.

#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "stream_fixture.h"
#include "streaming/streamer/chunk_hub.h"
#include "support/fake_clock.h"

namespace qv::streaming::hub_test {
namespace {

using Hub = qv::streaming::ChunkHub;

using namespace std::chrono_literals;
// The unit the hub caches and shares. A 1 MiB request covers two of them.
constexpr std::int64_t kBlock = 524288;
constexpr std::int64_t kMiB = 1048576;

/// Answers from a pattern after a virtual delay, recording every request; can fail or answer short.
class FakeTelegram
{
public:
    explicit FakeTelegram(qv::FakeClock& clock, std::int64_t size)
        : m_clock(clock)
        , data(qv::test::pattern_bytes(static_cast<std::size_t>(size)))
    {}

    // Names the client that asks, which lets a test see whose fetch reached the wire. The returned
    // function keeps a pointer to this object, so the fake must outlive the hub's fetches.
    ChunkFetch fetch(std::string who)
    {
        return [this, who](std::int64_t offset, std::int64_t limit) {
            return answer(who, offset, limit);
        };
    }

    // The parameters are taken by value because they must survive in the coroutine frame across
    // the sleep.
    mtproto::Task<mtproto::SharedBytes> answer(std::string who, std::int64_t offset, std::int64_t limit)
    {
        // Recorded before the delay, so a fetch that is cancelled while it sleeps still counts as
        // a request.
        requests.emplace_back(who, offset, limit);
        co_await m_clock.sleep_for(100ms);
        // Checked after the delay: the block is in flight for 100 ms first, which gives other
        // callers time to join it before it fails.
        if (failing.contains(who))
            throw std::runtime_error(who + " failed");
        // Answers end at the file's end. With a size of 3 MiB + 1000, asking 512 KiB at offset 3
        // MiB yields 1000 bytes.
        const auto end = std::min<std::int64_t>(offset + limit, static_cast<std::int64_t>(data.size()));
        // Shortens an answer by its start offset: with short_by[2 MiB] = 1, a 1 MiB request there
        // returns 1048575 bytes. The max() below keeps the range valid if more is taken off than
        // there is.
        auto last = end - (short_by.contains(offset) ? short_by[offset] : 0);
        co_return mtproto::SharedBytes(
            mtproto::Bytes(data.begin() + offset, data.begin() + std::max(offset, last)));
    }

    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> requests;
    std::set<std::string> failing;
    std::map<std::int64_t, std::int64_t> short_by;

private:
    qv::FakeClock& m_clock;

public:
    std::string data;
};

std::string joined(const std::vector<ByteChunk>& chunks)
{
    std::string out;
    for (const auto& c : chunks)
        out.append(reinterpret_cast<const char*>(c.data()), c.size());
    return out;
}

// The fixture has the same name as the class under test and hides it here, so the tests reach the
// real hub through the alias `Hub`.
class ChunkHub : public ::testing::Test
{
protected:
    /// Claims `request` and collects its bytes (or the failure text) once the context runs.
    void claim(Hub& hub, const RawChunkRequest& request, ChunkFetch fetch, std::string& out)
    {
        boost::asio::co_spawn(ioc, read(&hub, request, std::move(fetch), &out), boost::asio::detached);
    }

    // Runs after claim() has returned, so request and fetch are held by value, while the hub and
    // the output string must live until run() is done. The ticket stays in this frame until its
    // bytes arrive, as dropping it would abandon the fetch.
    static mtproto::Task<void> read(Hub* hub, RawChunkRequest request, ChunkFetch fetch, std::string* out)
    {
        auto ticket = hub->request(7, kFileSize, request, std::move(fetch));
        try {
            *out = joined(co_await ticket.bytes());
        } catch (const std::exception& e) {
            *out = std::string("error: ") + e.what();
        }
    }

    void run()
    {
        // An io_context that ran out of work stays stopped, and without a restart the second run()
        // of a test would do nothing.
        ioc.restart();
        qv::run_until_idle(ioc, clock);
    }

    // Three full MiB and a 1000-byte tail, so the last block is a short one.
    static constexpr std::int64_t kFileSize = 3 * kMiB + 1000;
    boost::asio::io_context ioc;
    qv::FakeClock clock;
    FakeTelegram telegram{clock, kFileSize};
};

TEST_F(ChunkHub, OneMiBAnswerFillsTwoBlocksAndInFlightBlocksAreShared)
{
    Hub hub(ioc.get_executor());
    std::string whole, first_half, second_half, tail;
    // First argument 1 asks for 1 MiB, 0 for a single 512 KiB block. This claim is spawned first
    // and so starts the fetch that the next two find in flight.
    claim(hub, hybrid_chunk_request(1, kMiB, kMiB, 3 * kMiB, kFileSize), telegram.fetch("a"), whole);
    // Asked while the 1 MiB answer is on the wire: both halves wait for it.
    claim(
        hub, hybrid_chunk_request(0, kMiB, kMiB + 10, kMiB + 99, kFileSize), telegram.fetch("b"), first_half);
    claim(hub,
          hybrid_chunk_request(0, kMiB + kBlock, kMiB + kBlock, kMiB + kBlock + 5, kFileSize),
          telegram.fetch("c"),
          second_half);
    run();
    ASSERT_EQ(telegram.requests.size(), 1u);
    // Neither "b" nor "c" appears: the two halves were cut out of the answer to "a". "b" wanted
    // bytes 10 to 99 of its block, both included, hence 90 bytes.
    EXPECT_EQ(telegram.requests[0], std::make_tuple(std::string("a"), kMiB, 2 * kBlock));
    EXPECT_TRUE(whole == telegram.data.substr(kMiB, kMiB));
    EXPECT_TRUE(first_half == telegram.data.substr(kMiB + 10, 90));
    EXPECT_TRUE(second_half == telegram.data.substr(kMiB + kBlock, 6));
    // Cached afterwards; the file's last, short block is a block like any other.
    claim(hub,
          hybrid_chunk_request(0, 3 * kMiB, 3 * kMiB, kFileSize - 1, kFileSize),
          telegram.fetch("d"),
          tail);
    run();
    // The tail had not been fetched yet, so it costs one more request.
    EXPECT_EQ(telegram.requests.size(), 2u);
    EXPECT_TRUE(tail == telegram.data.substr(3 * kMiB));
    std::string again;
    claim(hub,
          hybrid_chunk_request(0, 3 * kMiB, 3 * kMiB + 5, kFileSize - 1, kFileSize),
          telegram.fetch("e"),
          again);
    run();
    // Another window of the cached tail, 995 bytes from its sixth byte on: the cache keeps the
    // block, not the slice that was first asked for.
    EXPECT_EQ(telegram.requests.size(), 2u);
    EXPECT_TRUE(again == telegram.data.substr(3 * kMiB + 5));
}

TEST_F(ChunkHub, ForeignFailureIsRetriedWithTheOwnClientAndShortAnswersFail)
{
    Hub hub(ioc.get_executor());
    telegram.failing.insert("flaky");
    std::string own, borrowed;
    // Spawned first, so this claim owns the fetch of block 0, and the next one waits for it.
    claim(hub, hybrid_chunk_request(0, 0, 0, 100, kFileSize), telegram.fetch("flaky"), own);
    claim(hub, hybrid_chunk_request(0, 0, 50, 150, kFileSize), telegram.fetch("good"), borrowed);
    run();
    EXPECT_EQ(own, "error: flaky failed"); // its own client's failure is its own
    // Bytes 50 to 150, both included, make 101. This caller waited for the failed fetch and then
    // asked again through its own client.
    EXPECT_TRUE(borrowed == telegram.data.substr(50, 101));
    // One failed fetch and one retry: the owner's failure is reported without a second try.
    ASSERT_EQ(telegram.requests.size(), 2u);
    EXPECT_EQ(std::get<0>(telegram.requests[1]), "good");

    telegram.short_by[2 * kMiB] = 1;
    std::string steady, first;
    claim(hub,
          hybrid_chunk_request(1, 2 * kMiB, 2 * kMiB, 3 * kMiB - 1, kFileSize),
          telegram.fetch("good"),
          steady);
    run();
    // rfind with position 0 tests for a prefix. 2097152 is 2 MiB, the start of the answer that
    // lacked one byte.
    EXPECT_EQ(steady.rfind("error: short-read-1m offset=2097152 limit=1048576", 0), 0u) << steady;
    claim(hub,
          hybrid_chunk_request(0, 2 * kMiB + kBlock, 2 * kMiB + kBlock, 3 * kMiB - 1, kFileSize),
          telegram.fetch("good"),
          first);
    run();
    // The short answer cached nothing: its second block is asked again.
    EXPECT_TRUE(first == telegram.data.substr(2 * kMiB + kBlock, kBlock));
}

TEST_F(ChunkHub, AbandonedFetchIsCancelledAndTheCacheStaysBounded)
{
    Hub::Options small;
    // Room for two blocks, so a third one has to push one out.
    small.cache_bytes = 2 * kBlock;
    Hub hub(ioc.get_executor(), small);
    {
        // The ticket dies at the closing brace, before the context has run. The fetch still starts
        // and is recorded, then is cancelled during its delay.
        auto dropped =
            hub.request(7, kFileSize, hybrid_chunk_request(0, 0, 0, 10, kFileSize), telegram.fetch("a"));
    }
    run();
    EXPECT_EQ(telegram.requests.size(), 1u);
    EXPECT_EQ(hub.cached_bytes(), 0); // cancelled before its answer: nothing came back
    std::string a, b, c, again;
    claim(hub, hybrid_chunk_request(0, 0, 0, 10, kFileSize), telegram.fetch("a"), a);
    claim(hub, hybrid_chunk_request(0, kBlock, kBlock, kBlock + 10, kFileSize), telegram.fetch("a"), b);
    claim(hub,
          hybrid_chunk_request(0, 2 * kBlock, 2 * kBlock, 2 * kBlock + 10, kFileSize),
          telegram.fetch("a"),
          c);
    run();
    EXPECT_EQ(hub.cached_bytes(), 2 * kBlock);
    // Blocks 0, 1 and 2 were loaded in that order into room for two, so block 0 is gone and must
    // be fetched again.
    claim(hub, hybrid_chunk_request(0, 0, 0, 10, kFileSize), telegram.fetch("a"), again); // evicted first
    run();
    // One abandoned fetch, three loads and one reload after the eviction.
    EXPECT_EQ(telegram.requests.size(), 5u);
    EXPECT_TRUE(again == telegram.data.substr(0, 11));
}

/// 16 ranges of one 64 MiB document, overlapping and started together through the streamer.
TEST_F(ChunkHub, OverlappingRangesAskEachBlockOnce)
{
    qv::test::StreamSim env(0);
    constexpr std::int64_t kSize = 64 * kMiB;
    const auto blob = qv::test::pattern_bytes(kSize, 3);
    const MessageId message{env.post(blob, "big.mkv")};
    env.make_streamer(env.make_pool());
    // The call log already holds the set-up; counting starts from this mark.
    const auto mark = env.sim->calls().mark();

    struct Range
    {
        std::int64_t start, end;
        std::shared_ptr<qv::test::BufferDestination> out;
    };

    std::vector<Range> ranges;
    for (int i = 0; i < 16; ++i) {
        // Starts are 3 MiB + 12345 bytes apart and fall off the block grid after the first. Range
        // 0 ends at 9 MiB + 777 and range 3 starts at 9 MiB + 37035, so a byte is wanted by up to
        // three ranges.
        const std::int64_t start = i * 3 * kMiB + i * 12345;
        ranges.push_back({start,
                          std::min(kSize - 1, start + 9 * kMiB + 777),
                          std::make_shared<qv::test::BufferDestination>()});
    }
    for (const auto& range : ranges) {
        PartRangeRequest request;
        request.channel_id = env.chat();
        request.message_id = message;
        request.start = range.start;
        request.end = range.end;
        request.destination = range.out;
        request.affinity_scope = "10.0.0.5:big.mkv";
        // Spawned while the context is idle, so all ranges are waiting when it starts and compete
        // for the same blocks.
        boost::asio::co_spawn(
            env.sim->ioc, env.streamer->stream_message_range_with_retry(request), boost::asio::detached);
    }
    env.sim->ioc.restart();
    qv::run_until_idle(env.sim->ioc, env.sim->clock);
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.start);
        EXPECT_EQ(range.out->bytes.size(), static_cast<std::size_t>(range.end - range.start + 1));
        EXPECT_TRUE(range.out->bytes ==
                    blob.substr(static_cast<std::size_t>(range.start), range.out->bytes.size()));
    }
    std::map<std::int64_t, int> asked;
    for (const auto& call : env.sim->calls().since(mark)) {
        if (call.method != "upload.getFile" || !call.file_part)
            continue;
        // Splits a call into the blocks it covers, so request sizes can differ: 1 MiB at offset 1
        // MiB counts for blocks 2 and 3. A block asked twice, even by calls of different sizes,
        // shows up as 2.
        for (auto at = call.file_part->offset; at < call.file_part->offset + call.file_part->limit;
             at += kBlock)
            ++asked[at / kBlock];
    }
    EXPECT_FALSE(asked.empty());
    for (const auto& [block, times] : asked)
        EXPECT_EQ(times, 1) << "block " << block;
}

} // namespace
} // namespace qv::streaming::hub_test
