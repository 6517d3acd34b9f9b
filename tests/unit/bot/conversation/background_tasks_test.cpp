// Background work of the conversation on virtual time: clean-ups of nothing, the single-flight refresh
// with its per-user debounce, post-delivery failures kept from the user, the countdown, and the run's end.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/chat_messages.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "mtproto/client.h"
#include "support/log_capture.h"
#include "support/loop_run.h"
#include "support/sim_telegram.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::bot;
namespace asio = boost::asio;

/// Refreshes that last until released, counted.
class HeldTelegraph final : public TelegraphServices
{
public:
    asio::awaitable<bool> schedule_catalog_recovery() override { co_return false; }

    asio::awaitable<void> cancel_catalog_tasks() override { co_return; }

    // The root is recorded before the wait, so roots lists refreshes that have started, including
    // those still held.
    asio::awaitable<void> ensure_monitored_catalog(std::string root, std::string) override
    {
        roots.push_back(root);
        co_await release.wait();
        // The failure comes after the wait, inside the running task, so it can reach nobody but
        // the code that supervises background work.
        if (root == "boom")
            throw std::runtime_error("pubblicazione fallita");
    }

    std::vector<std::string> roots;
    qv::AsyncEvent release;
};

// The event is taken as a shared pointer by value, so the coroutine's frame keeps it alive for as
// long as the task waits.
asio::awaitable<void> wait_for_event(std::shared_ptr<qv::AsyncEvent> event)
{
    co_await event->wait();
}

asio::awaitable<void> failing_accounting()
{
    throw std::runtime_error("contabilità");
    // Never reached, but it makes the function a coroutine. Without it the exception would leave
    // the call itself, before there was a task to schedule.
    co_return;
}

class BackgroundTasksTest : public ::testing::Test
{
protected:
    BackgroundTasksTest()
    {
        qv::test::SimTelegramBuilder builder;
        builder.user("+390000000001", "Owner");
        builder.bot("+390000000001", "qv_main_bot");
        telegram = builder.build();
        run = std::make_shared<RunContext>();
        run->client = telegram->start_bot(builder.tokens().at(0), "bg");
        env.clock = &telegram->clock;
        env.run = run;
    }

    template <class T> T on_loop(asio::awaitable<T> task)
    {
        return qv::test::run_on_loop(telegram->ioc, std::move(task));
    }

    /// Runs the loop a little (handlers and spawned tasks get their turn).
    void spin() { on_loop(nothing()); }

    static asio::awaitable<void> nothing() { co_return; }

    // Declared first and so destroyed last: the environment holds a plain pointer to this object's
    // clock, and the run's client was started on it.
    std::unique_ptr<qv::test::SimTelegram> telegram;
    std::shared_ptr<RunContext> run;
    BotEnv env;
    BackgroundTasks tasks;
    HeldTelegraph telegraph;
};

TEST_F(BackgroundTasksTest, CleaningUpNothingStartsNothing)
{
    // Neither 0 nor -5 is a usable message id, so nothing is left to delete and no task is
    // spawned.
    EXPECT_FALSE(tasks.schedule_ui_message_cleanup(env, 5, {0, -5}));
    EXPECT_FALSE(tasks.schedule_ui_message_cleanup(env, 5, {}));
    EXPECT_EQ(tasks.running(), 0U);
    // This environment has had no clock or run set, so even a plausible message id is turned down.
    BotEnv stopped;
    EXPECT_FALSE(tasks.schedule_ui_message_cleanup(stopped, 5, {3}));
}

TEST_F(BackgroundTasksTest, OneRefreshPerRootWithAThreeSecondDebounce)
{
    EXPECT_FALSE(tasks.schedule_catalog_refresh(env, &telegraph, "", 1));
    EXPECT_TRUE(tasks.schedule_catalog_refresh(env, &telegraph, "root1", 1));
    // Refused before the loop has had a turn, so the first press must be registered by the
    // scheduling call itself and not by the task once it starts.
    EXPECT_FALSE(tasks.schedule_catalog_refresh(env, &telegraph, "root1", 1)); // the same press again
    spin();
    // User 2 has no earlier press to debounce, which leaves the running refresh as the reason for
    // the refusal.
    EXPECT_FALSE(tasks.schedule_catalog_refresh(env, &telegraph, "root1", 2)); // another user, still running
    EXPECT_TRUE(tasks.refresh_running("root1"));
    // Four seconds exceed the three of the debounce, so what still blocks root1 is its unfinished
    // task. root2 is accepted at the same instant.
    telegram->clock.advance(4s);
    EXPECT_FALSE(tasks.schedule_catalog_refresh(env, &telegraph, "root1", 1)); // running still
    EXPECT_TRUE(tasks.schedule_catalog_refresh(env, &telegraph, "root2", 1));
    spin();
    EXPECT_EQ(telegraph.roots, (std::vector<std::string>{"root1", "root2"}));
    telegraph.release.set();
    spin();
    EXPECT_FALSE(tasks.refresh_running("root1"));
    telegram->clock.advance(4s);
    EXPECT_TRUE(tasks.schedule_catalog_refresh(env, &telegraph, "root1", 1));
    spin();
    EXPECT_EQ(telegraph.roots.size(), 3U);
}

TEST_F(BackgroundTasksTest, RefreshPressesAreForgottenAfterAMinute)
{
    // Released in advance, so both refreshes finish in the first spin and just their press stamps
    // remain.
    telegraph.release.set();
    EXPECT_TRUE(tasks.schedule_catalog_refresh(env, &telegraph, "root1", 1));
    EXPECT_TRUE(tasks.schedule_catalog_refresh(env, &telegraph, "root2", 2));
    spin();
    // prune takes seconds on the steady clock. Virtual time does not move in this test, so the
    // stamps are exactly 30 and then 61 seconds old, on either side of the one-minute limit.
    const double now = std::chrono::duration<double>(telegram->clock.steady_now().time_since_epoch()).count();
    tasks.prune(now + 30);
    EXPECT_EQ(tasks.refresh_stamps(), 2U);
    tasks.prune(now + 61);
    EXPECT_EQ(tasks.refresh_stamps(), 0U);
}

TEST_F(BackgroundTasksTest, AFailedRefreshOrDeliveryTaskIsOnlyLogged)
{
    qv::test::LogCapture logs("bot");
    telegraph.release.set();
    EXPECT_TRUE(tasks.schedule_catalog_refresh(env, &telegraph, "boom", 1));
    // Calling failing_accounting() merely creates a suspended coroutine. It throws during the spin
    // below, where the scheduler has to catch and log it.
    tasks.schedule_delivery_background(env, failing_accounting(), "stats-5-12");
    spin();
    EXPECT_TRUE(logs.contains("Telegraph: refresh background fallito root=boom"));
    EXPECT_TRUE(logs.contains("Task post-consegna fallito name=stats-5-12"));
    EXPECT_EQ(tasks.running(), 0U);
}

TEST_F(BackgroundTasksTest, TheRunsEndCancelsAndAwaitsEveryTask)
{
    // The refresh is never released and the second task's event is never set, so neither can end
    // by itself.
    EXPECT_TRUE(tasks.schedule_catalog_refresh(env, &telegraph, "root1", 1));
    auto forever = std::make_shared<qv::AsyncEvent>();
    tasks.schedule_delivery_background(env, wait_for_event(forever), "held");
    spin();
    EXPECT_EQ(tasks.running(), 2U);
    on_loop(tasks.cancel_all(telegram->clock));
    // Checked without another spin: cancel_all must return after the tasks have gone, not just
    // after asking them to stop. The root is freed as well.
    EXPECT_EQ(tasks.running(), 0U);
    EXPECT_FALSE(tasks.refresh_running("root1"));
}

// The flag is shared because the detached coroutine may outlive the one watching it. It turns true
// when the work returns, not when it is started.
asio::awaitable<void> flag_when_done(asio::awaitable<void> work, std::shared_ptr<bool> done)
{
    co_await std::move(work);
    *done = true;
}

asio::awaitable<bool> stop_during_the_wait(BotEnv& env, std::shared_ptr<qv::AsyncEvent> stop)
{
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(co_await asio::this_coro::executor,
                   flag_when_done(countdown_wait_message(env, 5, 1, stop, "App", "Preparazione"), done),
                   asio::detached);
    // Each post gives the loop one turn. Five let the countdown send its message and reach its
    // wait, while the still clock keeps that wait from expiring.
    for (int i = 0; i < 5; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const bool waiting = !*done; // asleep in its one-second wait (virtual time stands still)
    stop->set();
    for (int i = 0; i < 5 && !*done; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Both halves matter: the countdown was still waiting before the stop, and it ended after it
    // without any time passing.
    co_return waiting&&* done;
}

TEST_F(BackgroundTasksTest, CountdownEndsAtOnceWhenStopped)
{
    auto stop = std::make_shared<qv::AsyncEvent>();
    // Set before the countdown starts, so it has to return without waiting for the virtual second
    // to pass.
    stop->set();
    on_loop(countdown_wait_message(env, 5, 1, stop, "App", "Preparazione"));
    EXPECT_TRUE(on_loop(stop_during_the_wait(env, std::make_shared<qv::AsyncEvent>())));
    EXPECT_EQ(status_message("ℹ️", "Titolo", "  "), "ℹ️ Titolo");
}

} // namespace
