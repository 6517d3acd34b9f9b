#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/loop.h"
#include "base/worker_pool.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto kGenerous = 10s; // a bound that only a hang would reach

class LoopTest : public ::testing::Test
{
protected:
    void SetUp() override { m_loop.start(); }

    Loop m_loop{"qv-test-loop"};
};

asio::awaitable<int> answer()
{
    co_return 42;
}

asio::awaitable<std::string> text()
{
    co_return "ciao";
}

asio::awaitable<int> throws_runtime()
{
    throw std::runtime_error("disk gone");
    co_return 0;
}

asio::awaitable<int> throws_aborted()
{
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return 0;
}

asio::awaitable<void> throws_in_void()
{
    throw std::logic_error("bad state");
    co_return;
}

TEST_F(LoopTest, SubmitReturnsValuesAndTurnsExceptionsIntoErrors)
{
    auto value = m_loop.submit(answer(), kGenerous);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 42);
    auto word = m_loop.submit(text(), kGenerous);
    ASSERT_TRUE(word.ok());
    EXPECT_EQ(*word, "ciao");

    struct Case
    {
        const char* name;
        Result<int> result;
        ErrorCode code;
        const char* message;
    };

    Case cases[] = {
        {"runtime error", m_loop.submit(throws_runtime(), kGenerous), ErrorCode::unknown, "disk gone"},
        {"aborted", m_loop.submit(throws_aborted(), kGenerous), ErrorCode::canceled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error().code, c.code);
        EXPECT_NE(c.result.error().message.find(c.message), std::string::npos) << c.result.error().message;
    }
    auto void_failure = m_loop.submit(throws_in_void(), kGenerous);
    ASSERT_FALSE(void_failure.ok());
    EXPECT_EQ(void_failure.error().message, "bad state");
}

TEST_F(LoopTest, WorkRunsOnTheLoopThread)
{
    auto on_loop = [this]() -> asio::awaitable<bool> {
        co_return m_loop.in_loop_thread();
    };
    auto result = m_loop.submit(on_loop(), kGenerous);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(*result);
    EXPECT_FALSE(m_loop.in_loop_thread());
}

// Lives on the loop thread once work starts; the test thread only reads the atomics.
struct Gate
{
    AsyncEvent open;
    AsyncEvent finished;
    std::atomic<bool> completed{false};
    std::atomic<bool> canceled{false};
};

asio::awaitable<int> wait_at_gate(Gate& gate)
{
    try {
        co_await gate.open.wait();
    } catch (const boost::system::system_error&) {
        gate.canceled = true;
        gate.finished.set();
        throw;
    }
    gate.completed = true;
    gate.finished.set();
    co_return 7;
}

TEST_F(LoopTest, TimeoutLeavesTheWorkRunningByDefault)
{
    Gate gate;
    auto first = m_loop.submit(wait_at_gate(gate), 20ms);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code, ErrorCode::timeout);
    EXPECT_FALSE(gate.completed);

    auto open = [&]() -> asio::awaitable<void> {
        gate.open.set();
        co_await gate.finished.wait();
    };
    ASSERT_TRUE(m_loop.submit(open(), kGenerous).ok());
    EXPECT_TRUE(gate.completed);
    EXPECT_FALSE(gate.canceled);
}

TEST_F(LoopTest, CancelOnTimeoutCancelsTheWork)
{
    Gate gate;
    auto first = m_loop.submit(wait_at_gate(gate), 20ms, SubmitMode::cancel_on_timeout);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code, ErrorCode::timeout);

    auto wait_finished = [&]() -> asio::awaitable<void> {
        co_await gate.finished.wait();
    };
    ASSERT_TRUE(m_loop.submit(wait_finished(), kGenerous).ok());
    EXPECT_TRUE(gate.canceled);
    EXPECT_FALSE(gate.completed);
}

TEST(LoopLifecycleTest, StopIsIdempotentAndTheLoopRestarts)
{
    Loop loop("qv-test-restart");
    auto before_start = loop.submit(answer(), 20ms);
    ASSERT_FALSE(before_start.ok());
    EXPECT_EQ(before_start.error().code, ErrorCode::unavailable);

    loop.start();
    loop.start();
    EXPECT_TRUE(loop.running());
    ASSERT_TRUE(loop.submit(answer(), kGenerous).ok());
    loop.stop();
    loop.stop();
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(loop.submit(answer(), 20ms).error().code, ErrorCode::unavailable);

    loop.start();
    auto again = loop.submit(answer(), kGenerous);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 42);
}

TEST_F(LoopTest, RunBlockingUsesThePoolAndResumesOnTheLoop)
{
    WorkerPool pool(2);

    struct Seen
    {
        std::thread::id job_thread;
        bool resumed_on_loop = false;
    };

    auto work = [&]() -> asio::awaitable<Seen> {
        Seen seen;
        seen.job_thread =
            co_await pool.run_blocking<std::thread::id>([] { return std::this_thread::get_id(); });
        seen.resumed_on_loop = m_loop.in_loop_thread();
        co_return seen;
    };
    auto seen = m_loop.submit(work(), kGenerous);
    ASSERT_TRUE(seen.ok());
    EXPECT_TRUE(seen->resumed_on_loop);
    auto loop_thread = [&]() -> asio::awaitable<std::thread::id> {
        co_return std::this_thread::get_id();
    };
    EXPECT_NE(seen->job_thread, *m_loop.submit(loop_thread(), kGenerous));
    EXPECT_NE(seen->job_thread, std::this_thread::get_id());
}

TEST(LoopLifecycleTest, ALoopMayEndAsSoonAsThePoolJobsWaiterHasResumed)
{
    // A server stops its loops once their last handler has ended; the pool thread that handed a result back
    // must not touch a loop after that (under ASan a late touch of a freed loop is a use-after-free).
    WorkerPool pool(4);
    for (int round = 0; round < 300; ++round) {
        auto loop = std::make_unique<Loop>("qv-test-brief");
        loop->start();
        std::promise<int> resumed;
        auto work = [&]() -> asio::awaitable<void> {
            const int value = co_await pool.run_blocking<int>([round] { return round; });
            resumed.set_value(value);
        };
        asio::co_spawn(loop->executor(), work(), asio::detached);
        ASSERT_EQ(resumed.get_future().get(), round);
        loop.reset();
    }
}

TEST_F(LoopTest, RunBlockingCarriesResultsAndExceptions)
{
    WorkerPool pool(1);
    auto result_value = [&]() -> asio::awaitable<Result<int>> {
        co_return co_await pool.run_blocking<Result<int>>(
            [] { return Result<int>(Error(ErrorCode::busy, "locked")); });
    };
    auto carried = m_loop.submit(result_value(), kGenerous);
    ASSERT_TRUE(carried.ok());
    ASSERT_FALSE(carried->ok());
    EXPECT_EQ(carried->error().code, ErrorCode::busy);

    int side_effect = 0;
    auto void_job = [&]() -> asio::awaitable<void> {
        co_await pool.run_blocking<void>([&] { side_effect = 5; });
    };
    ASSERT_TRUE(m_loop.submit(void_job(), kGenerous).ok());
    EXPECT_EQ(side_effect, 5);

    auto failing = [&]() -> asio::awaitable<int> {
        co_return co_await pool.run_blocking<int>([]() -> int { throw std::runtime_error("read failed"); });
    };
    auto failed = m_loop.submit(failing(), kGenerous);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "read failed");
}

// The awaiting coroutine may be cancelled just as its job ends (a client leaving, a stop): the result
// still arrives and the process lives on. Asio's spawned coroutine throws past its entry point when its
// cancellation arrives after its body ended, which ended the process.
TEST_F(LoopTest, RunBlockingCancelledAsItsJobEndsStillAnswers)
{
    WorkerPool pool(4);
    constexpr int kRounds = 400;
    std::atomic<int> answered{0};
    std::atomic<int> aborted{0};
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> release{false};
        std::promise<void> ended;
        asio::cancellation_signal signal;
        auto executor = m_loop.executor();
        asio::post(executor, [&] {
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<int> {
                    co_return co_await pool.run_blocking<int>([&] {
                        while (!release.load())
                            std::this_thread::yield();
                        return 7;
                    });
                },
                asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr failure, int value) {
                    if (failure)
                        ++aborted;
                    else if (value == 7)
                        ++answered;
                    ended.set_value();
                }));
            // Let the job go and cancel its waiter at once, so the cancellation lands as the job ends.
            asio::post(executor, [&] {
                release = true;
                for (int spin = 0; spin < round % 64; ++spin)
                    std::this_thread::yield();
                signal.emit(asio::cancellation_type::terminal);
            });
        });
        ASSERT_EQ(ended.get_future().wait_for(kGenerous), std::future_status::ready) << "round " << round;
    }
    // The job cannot be interrupted, so each waiter gets its answer; the caller sees a cancellation only
    // at its next wait.
    EXPECT_EQ(answered.load(), kRounds);
    EXPECT_EQ(aborted.load(), 0);
}

// One kind of work gets a share of the pool: the rest of the pool stays free for others however much of
// it arrives, and waiting jobs start in the order they came.
TEST_F(LoopTest, BoundedRunnerRunsAtMostItsShareAtOnceInArrivalOrder)
{
    WorkerPool pool(4);
    WorkerPoolRunner runner(pool);
    BoundedRunner share(runner, 2);
    constexpr int kJobs = 6;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;
    int released = 0;
    int running = 0;
    int most = 0;
    std::vector<std::future<Result<void>>> ends;
    for (int i = 0; i < kJobs; ++i) {
        // Each waits on the loop in turn, so they reach the share in this order.
        auto job = [&, i]() -> asio::awaitable<void> {
            co_await share.run([&, i] {
                std::unique_lock lock(mutex);
                started.push_back(i);
                most = std::max(most, ++running);
                changed.notify_all();
                changed.wait(lock, [&] { return released > i; });
                --running;
                if (i == 1)
                    throw std::runtime_error("read failed");
            });
        };
        ends.push_back(std::async(std::launch::async, [&, job] { return m_loop.submit(job(), kGenerous); }));
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (static_cast<int>(share.running() + share.waiting()) <= i &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    const auto wait_started = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kGenerous, [&] { return started.size() >= count; });
    };
    ASSERT_TRUE(wait_started(2));
    EXPECT_EQ(share.waiting(), 4u);
    for (int i = 0; i < kJobs; ++i) {
        {
            std::lock_guard lock(mutex);
            released = i + 1;
        }
        changed.notify_all();
        ASSERT_TRUE(wait_started(std::min<std::size_t>(kJobs, i + 3)));
    }
    for (int i = 0; i < kJobs; ++i) {
        const auto end = ends[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(end.ok(), i != 1) << i; // a job's failure reaches its caller and its turn passes on
    }
    // The first two take their turns at once and race on two workers; the rest start in arrival order.
    ASSERT_EQ(started.size(), 6u);
    EXPECT_EQ(std::min(started[0], started[1]), 0);
    EXPECT_EQ(std::max(started[0], started[1]), 1);
    EXPECT_EQ(std::vector<int>(started.begin() + 2, started.end()), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(most, 2);
    EXPECT_EQ(share.running(), 0u);
}

TEST_F(LoopTest, StoppedPoolFailsNewWorkAtOnceAndFinishesWorkHandedOver)
{
    WorkerPool pool(1);
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> first_done{false};
    auto first = [&]() -> asio::awaitable<void> {
        co_await pool.run_blocking<void>([&] {
            started.set_value();
            release.get_future().wait();
            first_done = true;
        });
    };
    Loop other("other");
    other.start();
    std::thread waiter([&] { (void)other.submit(first(), kGenerous); });
    started.get_future().wait();
    std::atomic<bool> posted_done{false};
    EXPECT_TRUE(pool.post([&] { posted_done = true; })); // queued behind the first
    // stop() waits for the jobs already handed over, so let them go while stop() joins.
    std::thread stopper([&] { pool.stop(); });
    while (!pool.stopped())
        std::this_thread::yield();
    release.set_value();
    stopper.join();
    waiter.join();
    EXPECT_TRUE(first_done);
    EXPECT_TRUE(posted_done);

    bool ran = false;
    EXPECT_FALSE(pool.post([&] { ran = true; }));
    auto late = [&]() -> asio::awaitable<int> {
        co_return co_await pool.run_blocking<int>([&] {
            ran = true;
            return 1;
        });
    };
    const auto refused = m_loop.submit(late(), kGenerous);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::unavailable);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace qv
