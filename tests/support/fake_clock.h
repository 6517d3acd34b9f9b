#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"

namespace qv {

/// Virtual time for tests: nothing sleeps for real. Time moves only through advance()/advance_to_next().
/// Sleepers park on a timer of their own executor; advancing posts their wake-up to that executor,
/// in deadline order (ties in the order they began sleeping).
/// Thread: advance() may be called from any thread; the sleepers' timers are only touched on their executors.
/// Only the sleeping coroutines own their timers, so the clock may be destroyed before or after the
/// io_context.
class FakeClock final : public Clock
{
public:
    explicit FakeClock(std::chrono::system_clock::time_point start = kDefaultStart);
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    /// 2026-01-01T00:00:00Z: a fixed start so tests see the same dates every run.
    static constexpr std::chrono::system_clock::time_point kDefaultStart{std::chrono::seconds(1767225600)};

    [[nodiscard]] std::chrono::system_clock::time_point system_now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) override;

    /// Moves time forward and wakes every sleeper that is now due.
    void advance(std::chrono::nanoseconds step);
    /// Jumps to the earliest sleeper's deadline and wakes it (and any due with it); false when none sleeps.
    bool advance_to_next();
    [[nodiscard]] std::size_t sleepers() const;
    /// The earliest sleeper's deadline, if any.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
    /// Offers each executor a sleeper waits on, once, to `probe_for`, and posts there what it returns (an
    /// empty function: nothing). A probe that has run tells that its loop got through what was queued
    /// before it.
    void post_to_sleepers(
        const std::function<std::function<void()>(const boost::asio::any_io_executor&)>& probe_for);

private:
    struct State;

    // Shared with sleeping coroutines, so a clock destroyed before its io_context leaves nothing dangling.
    const std::shared_ptr<State> m_state;
};

using ManualClock = FakeClock;

/// Runs everything runnable on `ioc`, jumping virtual time to the next sleeper whenever the context
/// has no ready work, until nothing is left or the next deadline lies more than `max_virtual` after the
/// start. Does nothing to work that waits on real time or real I/O.
void run_until_idle(boost::asio::io_context& ioc,
                    FakeClock& clock,
                    std::chrono::seconds max_virtual = std::chrono::hours(1));

} // namespace qv
