/*
 * Tests sleeping coroutines on a virtual clock and on the system clock. A coroutine spawned on the
 * io_context starts only when the context is polled or run, and then suspends in the clock's
 * sleep. For the fake clock, time moves only when a test advances it, and a second poll lets the
 * woken coroutines continue. Cancellation travels from a signal through the slot bound to the
 * completion handler, and ends a sleep either with an exception or with a false result.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The clock and the log are held by reference and must outlive the coroutine. The name is taken by
// value so that it lives in the coroutine frame, since the body first runs after the spawning
// statement has ended.
asio::awaitable<void>
sleep_then_log(Clock& clock, std::chrono::milliseconds delay, std::string name, std::vector<std::string>& log)
{
    co_await clock.sleep_for(delay);
    log.push_back(name);
}

TEST(FakeClockTest, AdvanceWakesDueSleepersInDeadlineOrder)
{
    asio::io_context ioc;
    FakeClock clock;
    std::vector<std::string> log;
    // Spawned out of deadline order on purpose, so that waking in spawn order would give a
    // different log.
    asio::co_spawn(ioc, sleep_then_log(clock, 30ms, "c", log), asio::detached);
    asio::co_spawn(ioc, sleep_then_log(clock, 10ms, "a", log), asio::detached);
    asio::co_spawn(ioc, sleep_then_log(clock, 20ms, "b", log), asio::detached);
    asio::co_spawn(ioc, sleep_then_log(clock, 20ms, "b2", log), asio::detached);
    // Runs the four coroutines up to their first suspension. Without this poll no sleeper would be
    // registered when the clock advances.
    ioc.poll();
    EXPECT_EQ(clock.sleepers(), 4u);

    clock.advance(9ms);
    ioc.poll();
    EXPECT_TRUE(log.empty());

    const auto before = clock.steady_now();
    clock.advance(11ms); // 20 ms: a, b and b2 are due, c is not
    ioc.poll();
    // The two sleepers due at 20 ms wake in the order they went to sleep.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "b2"}));
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(clock.steady_now() - before, 11ms);

    // Jumps from 20 ms to the last deadline at 30 ms. As `before` was taken at 9 ms, the
    // difference is 21 ms.
    EXPECT_TRUE(clock.advance_to_next());
    ioc.poll();
    EXPECT_EQ(log.back(), "c");
    EXPECT_EQ(clock.steady_now() - before, 21ms);
    // With no sleeper left there is no deadline to jump to, so the call reports false.
    EXPECT_FALSE(clock.advance_to_next());
}

TEST(FakeClockTest, SystemTimeFollowsVirtualTime)
{
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    FakeClock clock(start);
    clock.advance(90s);
    EXPECT_EQ(clock.system_now(), start + 90s);
}

TEST(FakeClockTest, RunUntilIdleDrivesRepeatedSleeps)
{
    asio::io_context ioc;
    FakeClock clock;
    const auto start = clock.steady_now();
    std::vector<std::chrono::steady_clock::duration> woke_at;
    auto three_sleeps = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            // The sleeps last 5, 10 and 15 s, so the wake times add up to 5, 15 and 30 s. Each
            // sleep is registered only after the one before ends, so a single jump of the clock
            // cannot finish the run.
            co_await clock.sleep_for(std::chrono::seconds(5 * (i + 1)));
            woke_at.push_back(clock.steady_now() - start);
        }
    };
    asio::co_spawn(ioc, three_sleeps(), asio::detached);
    run_until_idle(ioc, clock);
    EXPECT_EQ(woke_at, (std::vector<std::chrono::steady_clock::duration>{5s, 15s, 30s}));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClockTest, RunUntilIdleStopsAtTheVirtualBound)
{
    asio::io_context ioc;
    FakeClock clock;
    bool woke = false;
    auto long_sleep = [&]() -> asio::awaitable<void> {
        co_await clock.sleep_for(2h);
        woke = true;
    };
    asio::co_spawn(ioc, long_sleep(), asio::detached);
    // The deadline at 2 h lies past the bound of 1 h, so the helper must return and leave the
    // sleeper registered.
    run_until_idle(ioc, clock, 1h);
    EXPECT_FALSE(woke);
    EXPECT_EQ(clock.sleepers(), 1u);
    // The same sleeper is still waiting, and this larger bound reaches its deadline.
    run_until_idle(ioc, clock, 2h);
    EXPECT_TRUE(woke);
}

TEST(FakeClockTest, CancelledSleeperLeavesWithOperationAborted)
{
    asio::io_context ioc;
    FakeClock clock;
    asio::cancellation_signal signal;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(
        ioc, clock.sleep_for(1h), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        }));
    ioc.poll();
    // The coroutine must already be suspended in the sleep, otherwise the signal would not test
    // the cancelling of a sleeper.
    ASSERT_EQ(clock.sleepers(), 1u);
    // Coroutines started by co_spawn react by default only to terminal cancellation, so a weaker
    // type would not reach the sleep.
    signal.emit(asio::cancellation_type::terminal);
    ioc.poll();
    ASSERT_TRUE(done);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The clock never advanced, so the entry went away through the cancellation and not because it
    // fell due.
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SystemClockTest, SleepIsCancellable)
{
    asio::io_context ioc;
    asio::cancellation_signal signal;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(ioc,
                   system_clock().sleep_for(1h),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   }));
    ioc.poll();
    EXPECT_FALSE(done);
    signal.emit(asio::cancellation_type::terminal);
    // Here run() returns early only if the cancellation ended the timer; otherwise it would block
    // for the full hour.
    ioc.run();
    EXPECT_TRUE(done);
    EXPECT_TRUE(failure);
}

TEST(SystemClockTest, QuietSleepTellsItsEndWithoutThrowing)
{
    // One clock's own, one through the default every other clock inherits (the fake's throwing sleep).
    FakeClock fake;
    for (Clock* clock : {&system_clock(), static_cast<Clock*>(&fake)}) {
        asio::io_context ioc;
        asio::cancellation_signal signal;
        // An empty optional means the sleep has not returned, false that it was cancelled, and
        // true that it ran its full time.
        std::optional<bool> cancelled_sleep, short_sleep;
        std::exception_ptr failure;
        // Named: a coroutine lambda's captures live in the closure, which must outlive the coroutine.
        const auto long_sleep = [&]() -> asio::awaitable<void> {
            cancelled_sleep = co_await clock->sleep_until_quietly(clock->steady_now() + 1h);
        };
        const auto brief_sleep = [&]() -> asio::awaitable<void> {
            short_sleep = co_await clock->sleep_until_quietly(clock->steady_now() + 1ms);
        };
        asio::co_spawn(ioc,
                       long_sleep(),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { failure = e; }));
        ioc.poll();
        EXPECT_FALSE(cancelled_sleep.has_value());
        signal.emit(asio::cancellation_type::terminal);
        ioc.restart();
        ioc.run();
        // A quiet sleep reports cancellation through its result, so the completion handler must
        // get no exception.
        EXPECT_FALSE(failure);
        EXPECT_EQ(cancelled_sleep, std::optional<bool>(false));

        asio::co_spawn(ioc, brief_sleep(), asio::detached);
        // The run above stopped the context when it ran out of work. Without a restart, poll and
        // run would return at once.
        ioc.restart();
        // The deadline is computed when the coroutine starts, so the poll must come before the
        // advance. The other way round, the deadline would still lie 1 ms ahead and run() would
        // wait forever.
        if (clock == &fake) {
            ioc.poll();
            fake.advance(1ms);
        }
        ioc.run();
        EXPECT_EQ(short_sleep, std::optional<bool>(true));
    }
}

} // namespace
} // namespace qv
