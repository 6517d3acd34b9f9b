// The pts rule both clients apply to pushed updates, and the channel counters it runs on.

#include <gtest/gtest.h>

#include "mtproto/updates.h"

namespace {

using mtproto::PtsOrder;

TEST(UpdateOrder, AnUpdateFollowsOnIsSeenOrLeavesAGap)
{
    struct Case
    {
        std::int64_t local, pts, count;
        PtsOrder expected;
    };

    const Case cases[] = {
        {5, 6, 1, PtsOrder::next},
        {5, 8, 3, PtsOrder::next}, // several messages in one update
        {5, 5, 1, PtsOrder::seen}, // a copy of the last one
        {5, 3, 1, PtsOrder::seen},
        {5, 7, 1, PtsOrder::gap}, // one was missed
        {5, 9, 3, PtsOrder::gap},
        {0, 1, 1, PtsOrder::next},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.local) + " <- " + std::to_string(c.pts) + "/" +
                     std::to_string(c.count));
        EXPECT_EQ(mtproto::pts_order(c.local, c.pts, c.count), c.expected);
    }
}

TEST(UpdateOrder, AChannelIsFollowedFromItsFirstUpdateUntilForgotten)
{
    mtproto::ChannelStates states;
    EXPECT_EQ(states.take(7, 40, 1), PtsOrder::next); // first heard of: it starts here
    EXPECT_EQ(states.pts(7), 40);
    EXPECT_EQ(states.take(7, 40, 1), PtsOrder::seen);
    EXPECT_EQ(states.take(7, 42, 1), PtsOrder::gap);
    EXPECT_EQ(states.pts(7), 40); // a gap leaves the counter for the difference to move
    states.learn(7, 10);          // known: kept
    states.learn(9, 3);
    EXPECT_EQ(states.pts(7), 40);
    EXPECT_EQ(states.channels(), (std::vector<std::int64_t>{7, 9}));
    states.forget(7);
    EXPECT_FALSE(states.pts(7).has_value());
    EXPECT_EQ(states.channels(), (std::vector<std::int64_t>{9}));
    EXPECT_EQ(states.take(7, 50, 2), PtsOrder::next); // heard of again: starts afresh
    states.clear();
    EXPECT_TRUE(states.channels().empty());
}

} // namespace
