#pragma once

#include <chrono>

#include "base/awaitable_fwd.h"

namespace qv {

/// The time source of clients, the simulated Telegram and every timed rule of the product.
/// Tests inject FakeClock (tests/support) so nothing sleeps for real.
class Clock
{
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::chrono::system_clock::time_point system_now() const = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    /// Cancellable through the awaiting coroutine's cancellation slot.
    virtual Awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) = 0;
    Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
    /// The same sleep, ended early by a cancellation without an exception: false when cancelled. For
    /// bounds that are cancelled far more often than they run out (one per streamed range).
    virtual Awaitable<bool> sleep_until_quietly(std::chrono::steady_clock::time_point when);
};

/// The real clock; sleeps on a steady_timer of the awaiting coroutine's executor.
[[nodiscard]] Clock& system_clock();

} // namespace qv
