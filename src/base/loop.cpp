/*
 * Runs an io_context on one thread and turns exceptions that escape submitted work into Errors.
 * Control enters through start(), which makes a thread, or run(), which borrows the caller's; both
 * claim m_running, rearm the context, take a work guard and end up in run_thread(). stop() clears
 * the flag and undoes this, so the loop can be started again.
 */
#include "base/loop.h"

#include <boost/system/system_error.hpp>
#include <pthread.h>

#include "base/assert.h"
#include "base/blocking_check.h"
#include "base/logging.h"

namespace qv {

namespace detail {

Error error_from_exception(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ErrorException& e) {
        return e.error();
    } catch (const boost::system::system_error& e) {
        // Asio reports a canceled operation with this code. system_error derives from
        // std::exception, so this handler has to stand before the general one, which would turn a
        // cancellation into unknown.
        if (e.code() == boost::asio::error::operation_aborted)
            return Error(ErrorCode::canceled, e.what());
        return Error(ErrorCode::unknown, e.what());
    } catch (const std::exception& e) {
        return Error(ErrorCode::unknown, e.what());
    } catch (...) {
        return Error(ErrorCode::unknown, "unknown exception");
    }
}

// Separate from the template because a Result cannot be built from a co_await that yields void.
boost::asio::awaitable<Result<void>> run_guarded(boost::asio::awaitable<void> work)
{
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_total_cancellation());
    try {
        co_await std::move(work);
        co_return ok_result();
    } catch (...) {
        co_return Result<void>(error_from_exception(std::current_exception()));
    }
}

} // namespace detail

Loop::Loop(std::string name)
    : m_name(std::move(name))
{}

Loop::~Loop()
{
    stop();
}

void Loop::start()
{
    if (m_running.exchange(true))
        return;
    // A context that was stopped returns from run() at once until it is restarted.
    m_ioc.restart();
    // Without the guard the context would return as soon as it ran out of work.
    m_work.emplace(m_ioc.get_executor());
    m_thread = std::thread([this] { run_thread(); });
}

void Loop::run()
{
    QV_ASSERT(!m_thread.joinable());
    if (m_running.exchange(true))
        return;
    m_ioc.restart();
    m_work.emplace(m_ioc.get_executor());
    run_thread(); // until stop(), which also drops the work guard
    m_thread_id.store(std::thread::id());
}

void Loop::stop()
{
    if (!m_running.exchange(false))
        return;
    // False under run(), where m_thread is not joinable, so a handler may stop that loop: there is
    // nothing to join.
    const bool own_thread = m_thread.joinable();
    QV_ASSERT(!(own_thread && in_loop_thread())); // joining itself would hang
    m_work.reset();
    m_ioc.stop();
    if (own_thread) {
        m_thread.join();
        // Cleared once the thread is gone, since a later thread may be given the same id and would
        // pass for the loop thread.
        m_thread_id.store(std::thread::id());
    }
}

bool Loop::in_loop_thread() const
{
    return m_thread_id.load() == std::this_thread::get_id();
}

Result<void>
Loop::submit(boost::asio::awaitable<void> work, std::chrono::milliseconds timeout, SubmitMode mode)
{
    return submit_guarded<Result<void>>(detail::run_guarded(std::move(work)), timeout, mode);
}

void Loop::check_submit_thread() const
{
    QV_ASSERT(!in_loop_thread()); // waiting on our own thread would wait for ourselves
}

Error Loop::timeout_error(std::chrono::milliseconds timeout)
{
    return Error(ErrorCode::timeout, "no result within " + std::to_string(timeout.count()) + " ms");
}

Error Loop::not_running_error()
{
    return Error(ErrorCode::unavailable, "event loop is not running");
}

Error Loop::stopped_error()
{
    return Error(ErrorCode::unavailable, "event loop stopped before the work finished");
}

void Loop::run_thread()
{
    m_thread_id.store(std::this_thread::get_id());
    // Linux thread names hold 15 characters.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    const NoBlockingScope no_blocking(m_name.c_str()); // every stream and bot on it waits for each handler
    // The context's run() returns normally once it is stopped; after an exception it can be called
    // again without restart(), and the handlers still queued go on.
    for (;;) {
        try {
            m_ioc.run();
            return;
        } catch (const std::exception& e) {
            // A handler let an exception out; keep the loop alive for everything else on it.
            qv::log::get("quiverly.loop")->error("{}: handler failed: {}", m_name, e.what());
        } catch (...) {
            qv::log::get("quiverly.loop")->error("{}: handler failed", m_name);
        }
    }
}

} // namespace qv
