#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"

namespace qv {

/// Threads for blocking work (SQLite, files, outside programs) so it never runs on an event loop.
/// Thread: run_blocking may be awaited from any executor; the coroutine resumes on its own executor.
/// Owns: its threads (joined on stop() or destruction, after the queued jobs finish).
class WorkerPool final
{
public:
    /// 0: one thread per core, at least 2.
    explicit WorkerPool(std::size_t threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Runs `job` on a pool thread and resumes the awaiting coroutine on its executor with the result.
    /// An exception from `job` is rethrown in the awaiting coroutine. The job itself cannot be interrupted.
    /// Once the pool is stopped the job never runs and ErrorException (unavailable) is thrown at once.
    template <class T> boost::asio::awaitable<T> run_blocking(std::function<T()> job)
    {
        // Values travel as optional: the completion needs a default-constructible value, and Result<T> is
        // not one.
        using Out = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
        // The guard keeps the threads from leaving between the check and the hand-over.
        auto guard = admit();
        const boost::asio::any_io_executor waiter = co_await boost::asio::this_coro::executor;
        auto start = [this, &job, &guard, &waiter](auto handler) {
            // The waiter's context counts this work until the result is back there, and the count is given
            // back there too: once the result is handed over, this thread touches the waiter's context no
            // more, so its owner may end it as soon as the waiter has resumed.
            auto counted = boost::asio::make_work_guard(waiter);
            boost::asio::post(m_pool,
                              [job = std::move(job),
                               held = std::move(guard),
                               handler = std::move(handler),
                               counted = std::move(counted)]() mutable {
                                  Out out{};
                                  std::exception_ptr error;
                                  try {
                                      if constexpr (std::is_void_v<T>)
                                          job();
                                      else
                                          out.emplace(job());
                                  } catch (...) {
                                      error = std::current_exception();
                                  }
                                  held.reset();
                                  const auto home = boost::asio::prefer(
                                      counted.get_executor(), boost::asio::execution::outstanding_work.untracked);
                                  boost::asio::post(home,
                                                    [handler = std::move(handler),
                                                     counted = std::move(counted),
                                                     error,
                                                     out = std::move(out)]() mutable {
                                                        counted.reset();
                                                        std::move(handler)(error, std::move(out));
                                                    });
                              });
        };
        auto token = unbound();
        Out out = co_await boost::asio::async_initiate<decltype(token), void(std::exception_ptr, Out)>(
            std::move(start), token);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*out);
    }

    /// Hands `job` to a pool thread without waiting for it; false (and the job never runs) once the pool
    /// is stopped. The job must not throw.
    bool post(std::function<void()> job);

    /// Waits for the jobs already handed over and joins the threads. Idempotent; later jobs fail at once.
    void stop();

    [[nodiscard]] bool stopped() const;

    [[nodiscard]] boost::asio::thread_pool::executor_type executor() { return m_pool.get_executor(); }

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::thread_pool::executor_type>;

    /// The waiter's cancellation is not passed on: a job cannot be interrupted. The waiter sees its
    /// cancellation at its next wait.
    // Spelt out: clang cannot deduce it for the templates above, which use it before this point.
    static boost::asio::cancellation_slot_binder<boost::asio::use_awaitable_t<>, boost::asio::cancellation_slot>
    unbound()
    {
        return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                   boost::asio::use_awaitable);
    }

    /// A work guard on the pool; throws ErrorException (unavailable) when the pool is stopped.
    [[nodiscard]] Guard admit();
    /// A work guard on the pool, or none once the pool is stopped.
    [[nodiscard]] std::optional<Guard> try_admit();

    boost::asio::thread_pool m_pool;
    mutable std::mutex m_mutex;
    bool m_stopped = false;
};

} // namespace qv
