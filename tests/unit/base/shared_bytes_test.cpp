#include <string>

#include <gtest/gtest.h>

#include "base/shared_bytes.h"

namespace qv {
namespace {

using Vector = std::vector<std::uint8_t>;

Vector bytes(std::size_t size)
{
    Vector out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7);
    return out;
}

TEST(SharedBytes, SlicesClampAndKeepTheirFilePosition)
{
    const auto all = bytes(100);
    const SharedBytes window(std::make_shared<Vector>(all), all, SharedBytes::FilePosition{5, 1000});

    struct Case
    {
        std::size_t offset, size, expected_from, expected_size;
    } cases[] = {{0, 100, 0, 100}, {10, 20, 10, 20}, {90, 50, 90, 10}, {150, 5, 100, 0}};

    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        const auto part = window.slice(c.offset, c.size).slice(0, c.size); // a slice of a slice too
        EXPECT_EQ(part,
                  Vector(all.begin() + c.expected_from, all.begin() + c.expected_from + c.expected_size));
        ASSERT_TRUE(part.file().has_value());
        EXPECT_EQ(part.file()->fd, 5);
        EXPECT_EQ(part.file()->offset, 1000 + static_cast<std::int64_t>(c.expected_from));
    }
    EXPECT_FALSE(SharedBytes(all).file().has_value()); // memory
}

TEST(SharedBytes, IntoVectorMovesOnlyABufferNobodyElseSees)
{
    // The sole holder of a whole buffer gets it back without a copy.
    auto original = bytes(4096);
    const auto* storage = original.data();
    SharedBytes sole(std::move(original));
    const auto moved = std::move(sole).into_vector();
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(moved, bytes(4096));
    EXPECT_TRUE(sole.empty()); // NOLINT(bugprone-use-after-move): into_vector leaves it empty

    // Another holder, or a part of the buffer: a copy, and the other holder keeps its bytes.
    SharedBytes shared(bytes(4096));
    const SharedBytes other = shared;
    const auto copied = SharedBytes(shared).into_vector();
    EXPECT_NE(copied.data(), other.data());
    EXPECT_EQ(other, bytes(4096));
    const auto part = shared.slice(1, 10);
    shared = SharedBytes();
    const auto all = bytes(4096);
    EXPECT_EQ(SharedBytes(part).into_vector(), Vector(all.begin() + 1, all.begin() + 11));
    EXPECT_EQ(other, bytes(4096));

    // A moved-from value is empty, never a view on bytes it no longer keeps.
    SharedBytes from(bytes(10));
    const SharedBytes to(std::move(from));
    EXPECT_TRUE(from.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(from.data(), nullptr);
    EXPECT_EQ(to, bytes(10));
}

} // namespace
} // namespace qv
