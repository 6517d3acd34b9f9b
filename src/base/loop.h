#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/result.h"

namespace qv {

/// What submit() does with work that outlives its bound.
enum class SubmitMode
{
    keep_running,      // the caller gets a timeout; the work runs on unseen and its result is dropped
    cancel_on_timeout, // the work also receives total cancellation
};

namespace detail {

/// The Error for an exception that left submitted work.
[[nodiscard]] Error error_from_exception(std::exception_ptr failure);

/// Lets total cancellation reach the work (co_spawn lets only terminal through by default),
/// and turns its exceptions into Errors so nothing escapes the loop.
template <class T> boost::asio::awaitable<Result<T>> run_guarded(boost::asio::awaitable<T> work)
{
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_total_cancellation());
    try {
        co_return Result<T>(co_await std::move(work));
    } catch (...) {
        co_return Result<T>(error_from_exception(std::current_exception()));
    }
}

boost::asio::awaitable<Result<void>> run_guarded(boost::asio::awaitable<void> work);

template <class R> struct SubmitState
{
    std::promise<R> promise;
    boost::asio::cancellation_signal signal; // touched on the loop thread only
    bool done = false;                       // loop thread only
};

// Completes the caller's promise from the loop thread (co_spawn's own value path would need R()).
template <class R>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<R> guarded, std::shared_ptr<SubmitState<R>> state)
{
    R result = co_await std::move(guarded);
    state->done = true;
    state->promise.set_value(std::move(result));
}

} // namespace detail

/// An io_context and the one thread that runs it (the "event loop" of the product).
/// Thread: start/stop/submit from any thread but the loop's own; the executor runs only on the loop thread.
class Loop final
{
public:
    explicit Loop(std::string name);
    ~Loop(); // stop()
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    /// Starts the thread; no effect while it runs. A stopped loop may be started again.
    void start();
    /// Runs the loop on the calling thread until stop(), for an owner that gives the loop a thread whose
    /// lifetime it manages itself (and so may stop the loop from inside it). No effect while it runs.
    void run();
    /// Stops the context and, when start() made the thread, joins it; pending handlers stay queued.
    /// Idempotent. A loop run by run() may be stopped from its own thread; run() then returns.
    void stop();

    [[nodiscard]] bool running() const { return m_running.load(); }

    [[nodiscard]] boost::asio::any_io_executor executor() { return m_ioc.get_executor(); }

    [[nodiscard]] boost::asio::io_context& context() { return m_ioc; }

    [[nodiscard]] bool in_loop_thread() const;

    [[nodiscard]] const std::string& name() const { return m_name; }

    /// Runs `work` on the loop and waits at most `timeout` for it. A timeout gives Error{timeout}; the
    /// work goes on unless `mode` is cancel_on_timeout. An exception from the work becomes an Error
    /// (operation_aborted: canceled; others: unknown with its text). Calling it on the loop thread is a bug.
    template <class T>
    [[nodiscard]] Result<T> submit(boost::asio::awaitable<T> work,
                                   std::chrono::milliseconds timeout,
                                   SubmitMode mode = SubmitMode::keep_running)
    {
        return submit_guarded<Result<T>>(detail::run_guarded(std::move(work)), timeout, mode);
    }

    [[nodiscard]] Result<void> submit(boost::asio::awaitable<void> work,
                                      std::chrono::milliseconds timeout,
                                      SubmitMode mode = SubmitMode::keep_running);

private:
    template <class R>
    R submit_guarded(boost::asio::awaitable<R> guarded, std::chrono::milliseconds timeout, SubmitMode mode);
    void check_submit_thread() const;
    [[nodiscard]] static Error timeout_error(std::chrono::milliseconds timeout);
    [[nodiscard]] static Error not_running_error();
    [[nodiscard]] static Error stopped_error();
    void run_thread();

    const std::string m_name;
    boost::asio::io_context m_ioc{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_thread;
    std::atomic<std::thread::id> m_thread_id{};
    std::atomic<bool> m_running{false};
};

template <class R>
R Loop::submit_guarded(boost::asio::awaitable<R> guarded, std::chrono::milliseconds timeout, SubmitMode mode)
{
    check_submit_thread();
    if (!running())
        return not_running_error();
    auto state = std::make_shared<detail::SubmitState<R>>();
    auto future = state->promise.get_future();
    // The signal lives in the state, which the completion handler keeps alive as long as the work runs.
    boost::asio::co_spawn(
        m_ioc,
        detail::deliver(std::move(guarded), state),
        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
            if (failure && !state->done) {
                state->done = true;
                state->promise.set_value(detail::error_from_exception(failure));
            }
        }));
    if (future.wait_for(timeout) == std::future_status::ready) {
        try {
            return future.get();
        } catch (const std::future_error&) {
            return stopped_error(); // the loop stopped and dropped the work unrun
        }
    }
    if (mode == SubmitMode::cancel_on_timeout) {
        boost::asio::post(m_ioc, [state] {
            if (!state->done)
                state->signal.emit(boost::asio::cancellation_type::total);
        });
    }
    return timeout_error(timeout);
}

} // namespace qv
