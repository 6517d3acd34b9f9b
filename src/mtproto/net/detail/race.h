#pragma once

#include <cstddef>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::mtproto::net::detail {

/// A branch of race() that honours every kind of cancellation: the group passes on whatever reaches it first
/// (a total cancellation from the caller, say) and cancels nothing after that.
inline boost::asio::awaitable<void> cancellable(boost::asio::awaitable<void> work)
{
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_total_cancellation());
    co_await std::move(work);
}

/// Runs both and returns as soon as either ends, with its index, after cancelling the other; an exception
/// from the one that ended first is rethrown. (The `||` operator of Asio waits for a success instead, so a
/// failed branch would leave it waiting on the other.)
inline boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> a,
                                                boost::asio::awaitable<void> b)
{
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(executor, cancellable(std::move(a)), asio::deferred),
                               asio::co_spawn(executor, cancellable(std::move(b)), asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr first = order[0] == 0 ? ea : eb;
    if (first)
        std::rethrow_exception(first);
    co_return order[0];
}

/// Runs both to their end, side by side; an exception from either is rethrown, `a`'s first.
inline boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b)
{
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(executor, cancellable(std::move(a)), asio::deferred),
                               asio::co_spawn(executor, cancellable(std::move(b)), asio::deferred))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (ea)
        std::rethrow_exception(ea);
    if (eb)
        std::rethrow_exception(eb);
}

} // namespace qv::mtproto::net::detail
