/*
 * Provides the real time source and the sleep helpers that Clock implementations share. Relative
 * sleeps become a steady-clock deadline and go through the virtual sleep_until, so an injected
 * clock governs them too. The base sleep_until_quietly wraps sleep_until and catches its
 * cancellation error, while the system clock replaces it with a wait that reports cancellation as
 * a value.
 */
#include "base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qv {

namespace {

class SystemClock final : public Clock
{
public:
    [[nodiscard]] std::chrono::system_clock::time_point system_now() const override
    {
        return std::chrono::system_clock::now();
    }

    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override
    {
        return std::chrono::steady_clock::now();
    }

    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) override
    {
        // use_awaitable binds the coroutine's cancellation slot to the wait, so a cancelled
        // coroutine leaves with operation_aborted instead of sleeping on.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_at(when);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    boost::asio::awaitable<bool> sleep_until_quietly(std::chrono::steady_clock::time_point when) override
    {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_at(when);
        // as_tuple delivers the error code as a value, so a cancelled wait costs no exception.
        // Unlike the base version, every wait error gives false here, not just operation_aborted.
        const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }
};

} // namespace

boost::asio::awaitable<void> Clock::sleep_for(std::chrono::steady_clock::duration duration)
{
    co_await sleep_until(steady_now() + duration);
}

boost::asio::awaitable<bool> Clock::sleep_until_quietly(std::chrono::steady_clock::time_point when)
{
    try {
        co_await sleep_until(when);
    } catch (const boost::system::system_error& e) {
        // Only a cancellation becomes false; other errors still reach the caller as exceptions.
        if (e.code() != boost::asio::error::operation_aborted)
            throw;
        co_return false;
    }
    co_return true;
}

Clock& system_clock()
{
    // Built on first use, with thread-safe initialisation; callers share the one instance.
    static SystemClock clock;
    return clock;
}

} // namespace qv
