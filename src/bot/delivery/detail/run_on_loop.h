/*
 * Runs a coroutine on another loop and awaits its result from the caller's loop for a bounded
 * time. The outcome is posted back to the caller's executor, where it is stored and the waiting
 * coroutine is woken.
 */
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_primitives.h"
#include "base/loop.h"

namespace qv::bot {

namespace detail {
template <class T> struct CrossLoop
{
    std::optional<T> value;
    std::exception_ptr failure;
    AsyncEvent done; // set on the caller's loop only
};
} // namespace detail

template <class T>
boost::asio::awaitable<T> run_on_loop(Loop& loop,
                                      Clock& clock,
                                      std::chrono::milliseconds bound,
                                      std::function<boost::asio::awaitable<T>()> work)
{
    auto home = co_await boost::asio::this_coro::executor;
    // Shared with the completion handler, which may run after a timeout has already ended this
    // coroutine.
    auto state = std::make_shared<detail::CrossLoop<T>>();
    // co_spawn keeps the lambda until its coroutine ends, so what the work captured lives through
    // its suspensions.
    boost::asio::co_spawn(
        loop.executor(),
        [work = std::move(work)]() -> boost::asio::awaitable<T> { co_return co_await work(); },
        [home, state](std::exception_ptr failure, std::optional<T> value) {
            // Back on the caller's loop: the state is touched there alone.
            boost::asio::post(home, [state, failure, value = std::move(value)]() mutable {
                state->failure = failure;
                state->value = std::move(value);
                state->done.set();
            });
        });
    // A timeout ends the wait and not the work: it runs on, and its late result goes to a state
    // nobody reads.
    const bool done = co_await state->done.wait_for(clock, bound);
    if (!done)
        throw std::runtime_error("timeout");
    // Checked before the value is dereferenced, as a failed run has no result to give.
    if (state->failure)
        std::rethrow_exception(state->failure);
    co_return std::move(*state->value);
}

} // namespace qv::bot
