#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mtproto/client.h"

namespace mtproto {

/// How one part of an upload or a download is tried again, so that a bad part does not restart the file:
/// a failure Telegram or the network may clear (an internal error, a lost connection, a time-out) waits
/// `first_delay`, doubled per try, and a flood wait of at most `max_flood` is slept out; the part fails
/// the transfer, with its last cause, after `attempts` tries or on any other error.
struct PartRetry
{
    int attempts = 5;
    std::chrono::milliseconds first_delay{250};
    std::chrono::seconds max_flood{60};
};

/// The wait before try `attempt` + 1 of a part that failed with `failure`; nullopt when it must not be
/// tried again.
[[nodiscard]] std::optional<std::chrono::milliseconds>
part_retry_wait(const std::exception_ptr& failure, int attempt, const PartRetry& policy = {});

/// `make()`'s part, tried again under `policy`; the last failure when it keeps failing.
template <class T> Task<T> with_part_retries(std::function<Task<T>()> make, PartRetry policy = {})
{
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await make();
        } catch (...) {
            failure = std::current_exception();
        }
        const auto wait = part_retry_wait(failure, attempt, policy);
        if (!wait)
            std::rethrow_exception(failure);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

} // namespace mtproto
