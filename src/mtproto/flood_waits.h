#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "mtproto/types.h"

// How a long job (a download, a scan, a caption or copy run) meets Telegram's FLOOD_WAIT: the client raises
// it at once, and the job sleeps it out and asks again, up to a bound, instead of failing the whole run.
namespace mtproto {

/// The longest single flood wait a long job sleeps out; a longer one fails the job naming the wait.
inline constexpr std::chrono::seconds kJobFloodWaitBound{300};

/// The seconds a FLOOD_WAIT error asks for (at least 1); none for any other error.
[[nodiscard]] std::optional<int> flood_wait_seconds(const std::exception_ptr& error);

/// The progress line of a wait being slept out: "Attesa forzata: N secondi.".
[[nodiscard]] std::string flood_wait_line(int seconds);

struct FloodWaitPolicy
{
    std::chrono::seconds bound = kJobFloodWaitBound;
    qv::Clock* clock = nullptr;               // null: the system clock
    std::function<void(int seconds)> on_wait; // told before each wait; null: logged as a warning
};

/// The wait to sleep out before asking again after `error`, none when the error must reach the caller.
[[nodiscard]] std::optional<std::chrono::seconds> flood_wait_to_sleep(const std::exception_ptr& error,
                                                                      const FloodWaitPolicy& policy);

/// Tells the wait (policy.on_wait, else the log) and sleeps it out on the policy's clock.
Task<void> sleep_out_flood(const FloodWaitPolicy& policy, std::chrono::seconds wait);

/// `make()`'s call, asked again after each flood wait within the policy's bound. Every other error, and a
/// wait beyond the bound, reaches the caller unchanged. The call must be safe to repeat.
template <class T> Task<T> with_flood_waits(std::function<Task<T>()> make, FloodWaitPolicy policy = {})
{
    for (;;) {
        std::exception_ptr failure;
        try {
            auto task = make();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                co_return;
            } else {
                co_return co_await std::move(task);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        const auto wait = flood_wait_to_sleep(failure, policy);
        if (!wait)
            std::rethrow_exception(failure);
        co_await sleep_out_flood(policy, *wait);
    }
}

} // namespace mtproto
