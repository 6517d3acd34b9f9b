#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/clock.h"

namespace qv {

namespace detail {

template <class T> struct TimedRun
{
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr failure;
    AsyncEvent finished;
    boost::asio::cancellation_signal cancel;
};

// The work with its state as value parameters: the coroutine outlives the caller's expression.
template <class T>
boost::asio::awaitable<void> run_timed(boost::asio::awaitable<T> work, std::shared_ptr<TimedRun<T>> run)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            run->value = true;
        } else {
            run->value.emplace(co_await std::move(work));
        }
    } catch (...) {
        run->failure = std::current_exception();
    }
    run->finished.set();
}

} // namespace detail

/// `work` bounded by `bound` on `clock`: when the bound runs out first the work is cancelled, awaited to
/// its end, and timed_out is thrown (boost::system::system_error). A cancellation of the caller reaches
/// the work the same way and is rethrown once the work has ended. Nothing outlives the call.
/// Thread: the caller's executor, where the work runs too.
template <class T>
boost::asio::awaitable<T>
with_timeout(Clock& clock, std::chrono::steady_clock::duration bound, boost::asio::awaitable<T> work)
{
    auto run = std::make_shared<detail::TimedRun<T>>();
    const auto executor = co_await boost::asio::this_coro::executor;
    // The completion handler keeps the signal alive: the spawned thread uses its slot until that handler
    // runs, which can be after this call has returned.
    boost::asio::co_spawn(
        executor,
        detail::run_timed<T>(std::move(work), run),
        boost::asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr) {}));
    bool in_time = false;
    std::exception_ptr interrupted;
    try {
        in_time = co_await run->finished.wait_for(clock, bound);
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (!in_time) {
        const bool stopped_here = !run->finished.is_set();
        if (stopped_here) {
            run->cancel.emit(boost::asio::cancellation_type::terminal);
            co_await boost::asio::this_coro::reset_cancellation_state();
            co_await run->finished.wait();
        }
        if (interrupted)
            std::rethrow_exception(interrupted);
        if (stopped_here && !run->value)
            throw boost::system::system_error(boost::asio::error::timed_out);
    }
    if (run->failure)
        std::rethrow_exception(run->failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*run->value);
}

/// The caller's wait for `work`, bounded by `bound` on `clock`: when the bound runs out first, timed_out is
/// thrown (boost::system::system_error) and the work is NOT cancelled: it runs on to its end unseen, its
/// result dropped. For work whose effects must not stop halfway because a caller gave up waiting.
/// Thread: the caller's executor, where the work runs too.
template <class T>
boost::asio::awaitable<T>
wait_at_most(Clock& clock, std::chrono::steady_clock::duration bound, boost::asio::awaitable<T> work)
{
    auto run = std::make_shared<detail::TimedRun<T>>();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, detail::run_timed<T>(std::move(work), run), [run](std::exception_ptr) {});
    if (!co_await run->finished.wait_for(clock, bound))
        throw boost::system::system_error(boost::asio::error::timed_out);
    if (run->failure)
        std::rethrow_exception(run->failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*run->value);
}

} // namespace qv
