// qvctl's stop on SIGINT/SIGTERM, with a thread that was running before the watch began.

#include "qvctl/stop_on_signal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

namespace qv::qvctl {
namespace {

/// Runs in the death test's child: a thread started first (signals unblocked, as the log writer's) takes
/// the signal; the child exits 0 when the stop arrived and it lived on.
void signal_an_earlier_thread(int signal)
{
    std::atomic<bool> done{false};
    std::thread earlier([&] {
        while (!done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    StopSource stop;
    int code = 3;
    {
        const StopOnSignal watch(stop);
        ::pthread_kill(earlier.native_handle(), signal);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop.token().stop_requested() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        code = stop.token().stop_requested() ? 0 : 4;
    }
    done.store(true);
    earlier.join();
    std::_Exit(code);
}

TEST(StopOnSignal, ASignalTakenByAThreadStartedEarlierStillStopsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(signal_an_earlier_thread(signal), ::testing::ExitedWithCode(0), "");
    }
}

TEST(StopOnSignal, TheDefaultActionComesBackWhenTheWatchEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StopSource stop;
    {
        const StopOnSignal watch(stop);
    }
    EXPECT_FALSE(stop.token().stop_requested());
    EXPECT_EXIT(::raise(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
}

} // namespace
} // namespace qv::qvctl
