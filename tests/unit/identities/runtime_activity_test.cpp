#include <gtest/gtest.h>

#include "identities/runtime_activity.h"
#include "support/fake_clock.h"

namespace qv::identities {
namespace {

using namespace std::chrono_literals;
using Busy = std::pair<bool, std::string>;

TEST(RuntimeActivity, NothingMarkedIsNeverBusy)
{
    FakeClock clock;
    RuntimeActivityRegistry registry(clock);
    for (const char* key : {"", "   ", "b12c3b2e09e8"})
        EXPECT_EQ(registry.is_identity_busy(key), Busy(false, ""));
    EXPECT_TRUE(registry.busy_snapshot().empty());
    registry.release_identity_busy("b12c3b2e09e8");
    EXPECT_TRUE(registry.busy_snapshot().empty());
}

TEST(RuntimeActivity, BlankKeysAreIgnoredByEveryOperation)
{
    FakeClock clock;
    RuntimeActivityRegistry registry(clock);
    registry.mark_identity_busy(" ", "upload");
    registry.touch_identity_busy("", "upload");
    registry.release_identity_busy("\t");
    EXPECT_TRUE(registry.busy_snapshot().empty());
    EXPECT_EQ(registry.is_identity_busy(" "), Busy(false, ""));
}

TEST(RuntimeActivity, MarkTouchAndExpire)
{
    FakeClock clock;
    RuntimeActivityRegistry registry(clock);
    const auto first_marked = clock.system_now();

    registry.mark_identity_busy(" sig-a ", "", 0.0); // a ttl of 0 lives one second
    registry.mark_identity_busy("sig-b", "copia canale", 10.0, " Bot B ");
    EXPECT_EQ(registry.is_identity_busy("sig-a"), Busy(true, "busy"));
    EXPECT_EQ(registry.is_identity_busy("sig-b"), Busy(true, "Bot B: copia canale"));

    clock.advance(999ms);
    EXPECT_TRUE(registry.is_identity_busy("sig-a").first);
    clock.advance(1ms);
    EXPECT_EQ(registry.is_identity_busy("sig-a"), Busy(false, ""));
    EXPECT_EQ(registry.busy_snapshot().count("sig-a"), 0u);

    // Touching without a reason or label keeps them and the first-marked time, and extends the expiry.
    clock.advance(8s);
    registry.touch_identity_busy("sig-b", "", 30.0);
    auto snapshot = registry.busy_snapshot();
    ASSERT_EQ(snapshot.count("sig-b"), 1u);
    EXPECT_EQ(snapshot["sig-b"].reason, "copia canale");
    EXPECT_EQ(snapshot["sig-b"].label, " Bot B ");
    EXPECT_EQ(snapshot["sig-b"].started_at, first_marked);
    EXPECT_EQ(snapshot["sig-b"].until, clock.steady_now() + 30s);
    clock.advance(29s);
    EXPECT_TRUE(registry.is_identity_busy("sig-b").first);

    registry.touch_identity_busy("sig-c", "", -5.0, "Bot C"); // a new entry: "busy", marked now
    snapshot = registry.busy_snapshot();
    EXPECT_EQ(snapshot["sig-c"].reason, "busy");
    EXPECT_EQ(snapshot["sig-c"].started_at, clock.system_now());
    EXPECT_EQ(snapshot["sig-c"].until, clock.steady_now() + 1s);

    registry.release_identity_busy("sig-b");
    EXPECT_EQ(registry.is_identity_busy("sig-b"), Busy(false, ""));
    EXPECT_EQ(registry.is_identity_busy("sig-c"), Busy(true, "Bot C: busy"));
    clock.advance(1s);
    EXPECT_TRUE(registry.busy_snapshot().empty());
}

} // namespace
} // namespace qv::identities
