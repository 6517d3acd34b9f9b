/*
 * Tests the coroutine mutex, semaphore, event, task group, timeout wrapper and stop tokens, with
 * virtual time in place of real waiting. A test spawns coroutines on the fixture's io_context,
 * run() drives them together with the fake clock until nothing is left to do, and elapsed() tells
 * how much virtual time that took. The recurring question is what remains after a wait ends early
 * through cancellation, expiry or destruction: no lock, permit or queued waiter may be lost or
 * left behind.
 */
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/async_primitives.h"
#include "base/async_timeout.h"
#include "base/stop_token.h"
#include "base/task_group.h"
#include "support/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class AsyncTest : public ::testing::Test
{
protected:
    // The test body runs outside the io_context, so co_spawn only queues a coroutine. Nothing in
    // it executes until this call or a poll.
    void run() { run_until_idle(m_ioc, m_clock); }

    [[nodiscard]] std::chrono::steady_clock::duration elapsed() const
    {
        return m_clock.steady_now() - m_start;
    }

    asio::io_context m_ioc;
    FakeClock m_clock;
    // Must stay below m_clock, because members are initialised in declaration order and this one
    // reads the clock.
    const std::chrono::steady_clock::time_point m_start = m_clock.steady_now();
    std::vector<std::string> m_log;
};

class AsyncMutexTest : public AsyncTest
{
protected:
    // The name is taken by value because the coroutine runs after the spawning statement has
    // ended, when a reference to the temporary string would dangle.
    asio::awaitable<void> critical(std::string name)
    {
        // The guard holds the lock across the sleep until the coroutine ends. A second entry
        // during that time would show in the log as "a+" followed by "b+".
        auto guard = co_await m_mutex.lock();
        m_log.push_back(name + "+");
        co_await m_clock.sleep_for(1s);
        m_log.push_back(name + "-");
    }

    AsyncMutex m_mutex;
};

TEST_F(AsyncMutexTest, GrantsInRequestOrderOneAtATime)
{
    for (const char* name : {"a", "b", "c"})
        asio::co_spawn(m_ioc, critical(name), asio::detached);
    run();
    EXPECT_EQ(m_log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
    EXPECT_FALSE(m_mutex.locked());
    // Three holds of one second in a row; overlapping holds would take less.
    EXPECT_EQ(elapsed(), 3s);
}

TEST_F(AsyncMutexTest, CancelledWaiterNeverHoldsTheLock)
{
    asio::cancellation_signal cancel_b;
    bool b_aborted = false;
    asio::co_spawn(m_ioc, critical("a"), asio::detached);
    asio::co_spawn(
        m_ioc, critical("b"), asio::bind_cancellation_slot(cancel_b.slot(), [&](std::exception_ptr e) {
            // The handler receives the exception that ended the coroutine, or null if it finished
            // normally.
            b_aborted = e != nullptr;
        }));
    asio::co_spawn(m_ioc, critical("c"), asio::detached);
    m_ioc.poll(); // a holds the lock, b and c wait
    // Terminal is the one kind of cancellation that a coroutine started with co_spawn reacts to by
    // default. b leaves the queue, so the lock passes from a straight to c.
    cancel_b.emit(asio::cancellation_type::terminal);
    run();
    EXPECT_TRUE(b_aborted);
    EXPECT_EQ(m_log, (std::vector<std::string>{"a+", "a-", "c+", "c-"}));
    EXPECT_FALSE(m_mutex.locked());

    // try_lock returns a guard whether or not it succeeds, so owns_lock has to be asked. The
    // second attempt fails while this guard still holds the lock.
    auto guard = m_mutex.try_lock();
    EXPECT_TRUE(guard.owns_lock());
    EXPECT_FALSE(m_mutex.try_lock().owns_lock());
    guard.unlock();
    EXPECT_FALSE(m_mutex.locked());
}

TEST_F(AsyncTest, SemaphoreBoundedWaitTimesOutOnTheClock)
{
    AsyncSemaphore semaphore(1);
    ASSERT_TRUE(semaphore.try_acquire());
    EXPECT_FALSE(semaphore.try_acquire());
    std::optional<bool> got;
    // The coroutine reaches its captures through the lambda object, so the lambda needs a named
    // variable that lives until run() returns. Calling a temporary lambda here would leave the
    // captures dangling. The same goes for the other lambdas in these tests.
    auto waiter = [&]() -> asio::awaitable<void> {
        got = co_await semaphore.acquire_for(m_clock, 5s);
    };
    asio::co_spawn(m_ioc, waiter(), asio::detached);
    run();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
    EXPECT_EQ(elapsed(), 5s);
    // The expired waiter must have left the queue. Otherwise the release below would hand the
    // permit to a waiter that is gone, and available() would stay 0.
    EXPECT_EQ(semaphore.waiting(), 0u);
    EXPECT_EQ(semaphore.available(), 0u); // still held by the try_acquire above
    semaphore.release();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST_F(AsyncTest, ABoundThatIsDueAtOnceEndsTheWait)
{
    // The clock's sleep returns without suspending when its deadline has come: the wait still ends.
    AsyncEvent event;
    AsyncSemaphore semaphore(0);
    std::vector<bool> got;
    auto waiter = [&]() -> asio::awaitable<void> {
        got.push_back(co_await event.wait_for(m_clock, 0s));
        got.push_back(co_await semaphore.acquire_for(m_clock, 0s));
        // A negative bound counts as already expired, not as waiting without limit.
        got.push_back(co_await event.wait_for(m_clock, -1s));
    };
    asio::co_spawn(m_ioc, waiter(), asio::detached);
    run();
    EXPECT_EQ(got, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST_F(AsyncTest, SemaphoreReleaseBeforeTheBoundHandsThePermitOver)
{
    AsyncSemaphore semaphore(0);
    std::optional<bool> got;
    auto waiter = [&]() -> asio::awaitable<void> {
        got = co_await semaphore.acquire_for(m_clock, 5s);
    };
    auto releaser = [&]() -> asio::awaitable<void> {
        co_await m_clock.sleep_for(2s);
        semaphore.release();
    };
    asio::co_spawn(m_ioc, waiter(), asio::detached);
    asio::co_spawn(m_ioc, releaser(), asio::detached);
    run();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
    EXPECT_EQ(elapsed(), 2s); // the bound's sleeper was cancelled, not waited out
    EXPECT_EQ(m_clock.sleepers(), 0u);
    EXPECT_EQ(semaphore.available(), 0u); // the waiter holds it
}

TEST_F(AsyncTest, SemaphoreKeepsItsPermitsWhenReleaseAndBoundMeet)
{
    // Release and expiry due at the same virtual instant, in both orders: a permit is never lost or doubled.
    for (bool release_first : {true, false}) {
        SCOPED_TRACE(release_first ? "release first" : "bound first");
        AsyncSemaphore semaphore(0);
        std::optional<bool> got;
        auto waiter = [&]() -> asio::awaitable<void> {
            got = co_await semaphore.acquire_for(m_clock, 3s);
        };
        auto releaser = [&]() -> asio::awaitable<void> {
            co_await m_clock.sleep_for(3s);
            semaphore.release();
        };
        // The order of spawning decides which of the two starts its 3 s wait first.
        if (release_first)
            asio::co_spawn(m_ioc, releaser(), asio::detached);
        asio::co_spawn(m_ioc, waiter(), asio::detached);
        if (!release_first)
            asio::co_spawn(m_ioc, releaser(), asio::detached);
        run();
        ASSERT_TRUE(got.has_value());
        // Either outcome is allowed, but the count has to agree with it: 0 permits are left if the
        // waiter got the one released, and 1 if it timed out.
        EXPECT_EQ(semaphore.available(), *got ? 0u : 1u);
        EXPECT_EQ(semaphore.waiting(), 0u);
    }
}

TEST_F(AsyncTest, EventWakesEveryWaiterAndStaysSet)
{
    AsyncEvent event;
    int woken = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await event.wait();
        ++woken;
    };
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(m_ioc, waiter(), asio::detached);
    run();
    EXPECT_EQ(woken, 0);
    event.set();
    run();
    EXPECT_EQ(woken, 3);
    asio::co_spawn(m_ioc, waiter(), asio::detached); // already set: no wait
    // An io_context that has run out of work is stopped, and poll would then return without
    // running the new waiter.
    m_ioc.restart();
    m_ioc.poll();
    EXPECT_EQ(woken, 4);

    event.clear();
    std::optional<bool> bounded;
    auto bounded_waiter = [&]() -> asio::awaitable<void> {
        bounded = co_await event.wait_for(m_clock, 10s);
    };
    asio::co_spawn(m_ioc, bounded_waiter(), asio::detached);
    run();
    ASSERT_TRUE(bounded.has_value());
    EXPECT_FALSE(*bounded);
    // Running out of time reports false to the waiter and leaves the event itself unset.
    EXPECT_FALSE(event.is_set());
}

TEST_F(AsyncTest, DestroyedPrimitiveAbortsItsWaiters)
{
    auto event = std::make_unique<AsyncEvent>();
    bool aborted = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        try {
            co_await event->wait();
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    };
    asio::co_spawn(m_ioc, waiter(), asio::detached);
    // Brings the waiter to its suspension inside wait(). Without this it would first run after the
    // reset below and call through a null pointer.
    m_ioc.poll();
    event.reset();
    run();
    EXPECT_TRUE(aborted);
}

class TaskGroupTest : public AsyncTest
{
protected:
    asio::awaitable<void> sleeper(std::string name)
    {
        try {
            co_await m_clock.sleep_for(1h);
            m_log.push_back(name + " woke");
        } catch (const boost::system::system_error&) {
            m_log.push_back(name + " cancelled");
            // Rethrown so that the task really ends as cancelled; the log entry above is only for
            // the test.
            throw;
        }
    }

    // Uses the executor of m_ioc. As a member of the derived class it is built after the
    // io_context and the clock and destroyed before them.
    TaskGroup m_group{m_ioc.get_executor(), "test"};
};

asio::awaitable<void> failing_task()
{
    throw std::runtime_error("task broke");
    // Never reached, but it makes the function a coroutine. Without it the exception would be
    // thrown at the call, before the group had a task to spawn.
    co_return;
}

TEST_F(TaskGroupTest, CancelAllReachesEveryTaskWithTotalCancellation)
{
    m_group.spawn(sleeper("a"));
    m_group.spawn(sleeper("b"));
    m_group.spawn(failing_task());
    m_ioc.poll();
    EXPECT_EQ(m_group.size(), 2u); // the failing task ended, logged, without taking the group down
    m_group.cancel_all();          // total by default
    bool joined = false;
    auto joiner = [&]() -> asio::awaitable<void> {
        co_await m_group.join();
        joined = true;
    };
    // cancel_all only sends the signal. The tasks end when their handlers run, and join waits for
    // that.
    asio::co_spawn(m_ioc, joiner(), asio::detached);
    run();
    EXPECT_TRUE(joined);
    EXPECT_EQ(m_group.size(), 0u);
    EXPECT_EQ(m_log, (std::vector<std::string>{"a cancelled", "b cancelled"}));
    // Both sleepers were cut short at once, so no part of their hour passed.
    EXPECT_EQ(elapsed(), 0s);
}

TEST_F(TaskGroupTest, ShutdownEscalatesToTerminalAfterTheGrace)
{
    bool terminal_seen = false;
    auto stubborn = [&]() -> asio::awaitable<void> {
        try {
            co_await m_clock.sleep_for(1h);
        } catch (const boost::system::system_error&) {
            m_log.push_back("total seen");
        }
        // A slow clean-up that only terminal cancellation may cut short.
        co_await asio::this_coro::reset_cancellation_state();
        // The reset drops the total cancellation already received and goes back to the default of
        // reacting to terminal only. Without it the next co_await would throw immediately and the
        // clean-up would never start.
        try {
            co_await m_clock.sleep_for(10min);
        } catch (const boost::system::system_error&) {
            terminal_seen = true;
            throw;
        }
    };
    m_group.spawn(stubborn());
    m_group.spawn(sleeper("quick"));
    bool shut = false;
    auto shutdown = [&]() -> asio::awaitable<void> {
        // Both tasks see total cancellation at 0 s and "quick" ends there. The other goes into its
        // ten-minute clean-up, which terminal cancellation interrupts when the one-minute grace is
        // over.
        co_await m_group.shutdown(m_clock, 1min);
        shut = true;
    };
    asio::co_spawn(m_ioc, shutdown(), asio::detached);
    run();
    EXPECT_TRUE(shut);
    EXPECT_TRUE(terminal_seen);
    EXPECT_EQ(elapsed(), 1min);
    EXPECT_EQ(m_group.size(), 0u);
    EXPECT_EQ(m_log, (std::vector<std::string>{"total seen", "quick cancelled"}));
}

// The clock and the counter are used after suspension, so both must outlive the coroutine. With a
// delay of 0 it finishes without suspending at all.
asio::awaitable<int> answer_after(FakeClock& clock, std::chrono::seconds delay, bool fail, int* cancelled)
{
    try {
        if (delay.count() > 0)
            co_await clock.sleep_for(delay);
    } catch (const boost::system::system_error&) {
        ++*cancelled;
        throw;
    }
    if (fail)
        throw std::runtime_error("work failed");
    co_return 42;
}

TEST_F(AsyncTest, WithTimeoutBoundsTheWorkAndCancelsItWhenTheBoundRunsOut)
{
    struct Case
    {
        std::chrono::seconds delay;
        bool fail;
        std::string expected; // the value, or the failure's text
        int cancelled;
    };

    // Against a bound of 5 s: done at once, done after 3 s, failed at once, and still working at 5
    // s. Only the last is cancelled, exactly once, and a failure of the work keeps its own text.
    const Case cases[] = {
        {0s, false, "42", 0}, {3s, false, "42", 0}, {0s, true, "work failed", 0}, {9s, false, "timeout", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay.count());
        int cancelled = 0;
        std::string outcome;
        auto call = [&]() -> asio::awaitable<void> {
            try {
                outcome = std::to_string(
                    co_await with_timeout(m_clock, 5s, answer_after(m_clock, c.delay, c.fail, &cancelled)));
            } catch (const boost::system::system_error& e) {
                // system_error derives from std::exception, so this handler has to come first for
                // the code to be examined.
                outcome = e.code() == asio::error::timed_out ? "timeout" : e.what();
            } catch (const std::exception& e) {
                outcome = e.what();
            }
        };
        asio::co_spawn(m_ioc, call(), asio::detached);
        // The cases share one io_context, which the run of the previous case may have left
        // stopped.
        m_ioc.restart();
        run();
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(cancelled, c.cancelled);
    }
}

TEST(StopTokenTest, TokensSeeTheirSourcesRequest)
{
    StopSource source;
    const StopToken token = source.token();
    // A default-constructed token belongs to no source, so it can never be stopped and
    // stop_possible() says so.
    const StopToken never;
    EXPECT_FALSE(token.stop_requested());
    source.request_stop();
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(source.token().stop_requested());
    EXPECT_FALSE(never.stop_requested());
    EXPECT_FALSE(never.stop_possible());

    std::vector<std::pair<int, std::string>> reports;
    // The text arrives as a view that may not outlive the call, so the callback copies it into a
    // string.
    ProgressCallback progress(
        [&](int percent, std::string_view text) { reports.emplace_back(percent, text); });
    Progress& sink = progress;
    // A percentage of -1 reaches the callback unchanged and is not clamped to 0.
    sink.report(-1, "scanning");
    sink.report(50, "half");
    null_progress().report(10, "ignored");
    EXPECT_EQ(reports, (std::vector<std::pair<int, std::string>>{{-1, "scanning"}, {50, "half"}}));
}

} // namespace
} // namespace qv
