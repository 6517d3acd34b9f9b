/*
 * Checks that a job handed over by the GUI thread runs on another thread, that waiting for it is
 * bounded, and that timeouts and exceptions come back as values. The jobs block on promises that
 * the test opens itself, so the order of events does not rest on how fast a job runs.
 * OwnedPoolJobs is checked the same way, with a wait that must fail while the gate is shut and
 * succeed once it is open.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <QTimer>

#include "shell/gui_job.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// The job can only end once a GUI timer released it: the GUI thread keeps its loop running while it waits,
// and the job runs on a pool thread that may block.
TEST(GuiJob, TheJobRunsOnThePoolWhileTheGuiLoopTurns)
{
    const std::thread::id gui = std::this_thread::get_id();
    auto released = std::make_shared<std::promise<void>>();
    QTimer::singleShot(20, [released] { released->set_value(); });
    const Result<std::thread::id> ran = run_off_gui_thread<Result<std::thread::id>>(
        [gate = released->get_future().share()]() -> Result<std::thread::id> {
            gate.wait();
            return std::this_thread::get_id();
        });
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_NE(ran.value(), gui);
}

TEST(GuiJob, PastTheBoundTheCallerGoesOnAndTheJobFinishesAlone)
{
    std::promise<void> gate;
    // Each job takes its own copy of the shared future, since both outlive the call that started
    // them.
    const std::shared_future<void> opened = gate.get_future().share();
    auto finished = std::make_shared<std::promise<int>>();
    const Result<int> late = run_off_gui_thread<Result<int>>(
        [opened, finished]() -> Result<int> {
            opened.wait();
            // Reached only after the caller has timed out, so the 7 read at the end proves the
            // abandoned job ran on.
            finished->set_value(7);
            return 7;
        },
        50ms);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code, ErrorCode::timeout);

    // An optional cannot carry an error, so a timeout shows as an empty value.
    const std::optional<int> none = run_off_gui_thread<std::optional<int>>(
        [opened]() -> std::optional<int> {
            opened.wait();
            return 1;
        },
        20ms);
    EXPECT_FALSE(none.has_value());

    // Opens the gate for both waiting jobs at once.
    gate.set_value();
    auto result = finished->get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
}

TEST(GuiJob, AThrowingJobIsAFailureAndOwnedJobsAreWaitedForBounded)
{
    // The exception does not reach the caller; its text becomes the message of the error.
    const Result<int> thrown =
        run_off_gui_thread<Result<int>>([]() -> Result<int> { throw std::runtime_error("disco pieno"); });
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().message, "disco pieno");

    OwnedPoolJobs jobs;
    auto gate = std::make_shared<std::promise<void>>();
    std::atomic<bool> done{false};
    ASSERT_TRUE(jobs.post([opened = gate->get_future().share(), &done] {
        opened.wait();
        done = true;
    }));
    // The gate is still shut, so the wait runs out. The job stays owned, and the second wait sees
    // it end, after which `done`, captured by reference, may go out of scope.
    EXPECT_FALSE(jobs.wait_idle(30ms));
    gate->set_value();
    EXPECT_TRUE(jobs.wait_idle(10s));
    EXPECT_TRUE(done);
}

} // namespace
} // namespace qv::shell
