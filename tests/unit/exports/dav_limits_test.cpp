// The share's range cache (spans per file, LRU under two bounds) and request limiter (global, per-client
// and Telegram slots, each wait bounded on the clock).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "exports/webdav/range_cache.h"
#include "exports/webdav/request_limiter.h"
#include "support/fake_clock.h"

namespace qv::exports::webdav {
namespace {

streaming::ByteChunk bytes_of(const std::string& text)
{
    return streaming::ByteChunk(mtproto::Bytes(text.begin(), text.end()));
}

std::string text_of(const std::optional<streaming::ByteChunk>& chunk)
{
    return chunk ? std::string(reinterpret_cast<const char*>(chunk->data()), chunk->size()) : "<none>";
}

TEST(RangeCache, FindsRangesInsideASpanAndDropsTheLeastRecentlyUsed)
{
    RangeCache cache(20, 10);
    cache.put("f", 100, bytes_of("0123456789"));
    cache.put("f", 0, bytes_of("abcdefghij"));
    cache.put("g", 0, bytes_of("too long for one item")); // over the item bound: not kept
    struct Case
    {
        std::int64_t start, end;
        std::string want;
    };
    const Case cases[] = {
        {100, 109, "0123456789"}, {103, 105, "345"}, {0, 0, "a"}, {5, 9, "fghij"},
        {8, 12, "<none>"},     // past the span's end
        {95, 101, "<none>"},   // before the span's start
        {110, 110, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        EXPECT_EQ(text_of(cache.find("f", c.start, c.end)), c.want);
    }
    EXPECT_EQ(text_of(cache.find("g", 0, 1)), "<none>");
    EXPECT_EQ(cache.bytes(), 20u);

    // "f"@0 was read last: a third span pushes out "f"@100.
    EXPECT_EQ(text_of(cache.find("f", 0, 1)), "ab");
    cache.put("h", 0, bytes_of("ABCDEFGHIJ"));
    EXPECT_EQ(text_of(cache.find("f", 100, 101)), "<none>");
    EXPECT_EQ(text_of(cache.find("f", 0, 1)), "ab");
    EXPECT_EQ(cache.bytes(), 20u);

    cache.set_bounds(20, 5); // spans over the new item bound go
    EXPECT_EQ(cache.bytes(), 0u);
}

/// Runs `enter` for a client on the loop, keeping what it got in `out`.
boost::asio::awaitable<void> enter(std::shared_ptr<RequestLimiter> limiter,
                                   std::string client,
                                   std::shared_ptr<std::optional<std::optional<LimiterPermit>>> out)
{
    *out = co_await limiter->enter(std::move(client));
}

TEST(RequestLimiter, ClientsWaitForTheirOwnSlotsWithinTheQueueTimeOut)
{
    boost::asio::io_context ioc;
    FakeClock clock;
    LimiterBounds bounds;
    bounds.global = 2;
    bounds.per_client = 1;
    bounds.telegram = 1;
    bounds.queue_timeout = std::chrono::seconds(30);
    auto limiter = std::make_shared<RequestLimiter>(clock, bounds);
    const auto ask = [&](const std::string& client) {
        auto out = std::make_shared<std::optional<std::optional<LimiterPermit>>>();
        boost::asio::co_spawn(ioc, enter(limiter, client, out), boost::asio::detached);
        ioc.poll();
        ioc.restart();
        return out;
    };
    auto first = ask("10.0.0.1");
    ASSERT_TRUE(first->has_value() && first->value().has_value());
    auto same = ask("10.0.0.1"); // waits for the client's one slot
    EXPECT_FALSE(same->has_value());
    auto other = ask("10.0.0.2"); // another client has its own
    ASSERT_TRUE(other->has_value() && other->value().has_value());
    EXPECT_EQ(limiter->global_available(), 0u);

    first->value().reset(); // the waiter gets the slot
    ioc.poll();
    ioc.restart();
    ASSERT_TRUE(same->has_value() && same->value().has_value());

    auto late = ask("10.0.0.3"); // every global slot is taken: times out after 30 s
    clock.advance(std::chrono::seconds(29));
    ioc.poll();
    ioc.restart();
    EXPECT_FALSE(late->has_value());
    clock.advance(std::chrono::seconds(2));
    ioc.poll();
    ioc.restart();
    ASSERT_TRUE(late->has_value());
    EXPECT_FALSE(late->value().has_value());

    same->reset();
    other->reset();
    EXPECT_EQ(limiter->global_available(), 2u);
    EXPECT_EQ(limiter->clients(), 0u); // idle clients leave no entry behind
}

} // namespace
} // namespace qv::exports::webdav
