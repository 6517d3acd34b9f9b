// The pool of message buffers: a part's buffer comes back to the next message of its size, shared buffers
// come back when their last holder lets go, and nothing outside a part's size or past the pool's room is kept.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtproto/net/buffer_pool.h"

namespace qv::mtproto::net {
namespace {

constexpr std::size_t kPart = 1024 * 1024;

TEST(MtBufferPool, AGivenBackPartServesTheNextTakeThatFitsIt)
{
    BufferPool pool;
    std::string first = pool.take(kPart + 40);
    ASSERT_EQ(first.size(), kPart + 40);
    first[kPart] = 'x';
    const char* const storage = first.data();
    pool.give_back(std::move(first));
    EXPECT_EQ(pool.kept(), 1U);

    // A larger take cannot use it; a smaller one and an append-only one can, at its size or empty.
    const std::string larger = pool.take(kPart + 4096);
    EXPECT_NE(larger.data(), storage);
    EXPECT_EQ(pool.kept(), 1U);
    std::string smaller = pool.take(kPart);
    EXPECT_EQ(smaller.data(), storage);
    EXPECT_EQ(smaller.size(), kPart);
    EXPECT_EQ(pool.kept(), 0U);
    pool.give_back(std::move(smaller));
    const std::string empty = pool.take_empty(kPart + 16);
    EXPECT_EQ(empty.data(), storage);
    EXPECT_TRUE(empty.empty());
    EXPECT_GE(empty.capacity(), kPart + 16);
}

TEST(MtBufferPool, OnlyPartSizedBuffersAreKeptAndOnlyUpToItsRoom)
{
    struct Case
    {
        std::size_t size;
        bool kept;
    };

    const Case cases[] = {
        {BufferPool::kMinSize - 1, false}, // the allocator's own lists serve small messages
        {BufferPool::kMinSize, true},
        {BufferPool::kMaxSize, true},
        {BufferPool::kMaxSize + 1, false}, // a rare large message is not held for ever
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        BufferPool pool;
        std::string buffer;
        buffer.reserve(c.size);
        buffer.resize(c.size);
        pool.give_back(std::move(buffer));
        EXPECT_EQ(pool.kept(), c.kept ? 1U : 0U);
    }

    BufferPool pool;
    for (std::size_t i = 0; i < BufferPool::kMaxKept + 3; ++i)
        pool.give_back(std::string(kPart, 'p'));
    EXPECT_EQ(pool.kept(), BufferPool::kMaxKept);
}

TEST(MtBufferPool, ASharedBufferComesBackWhenItsLastHolderLetsGo)
{
    BufferPool pool;
    std::string bytes = pool.take(kPart);
    bytes.assign(kPart, 'b');
    const char* const storage = bytes.data();
    auto shared = pool.share(std::move(bytes));
    auto view = shared; // a parsed value keeping the plaintext alive
    shared.reset();
    EXPECT_EQ(pool.kept(), 0U);
    EXPECT_EQ((*view)[kPart - 1], 'b');
    view.reset();
    ASSERT_EQ(pool.kept(), 1U);
    EXPECT_EQ(pool.take(kPart).data(), storage);
}

} // namespace
} // namespace qv::mtproto::net
