#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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
        // The guard keeps the threads from leaving between the check and the hand-over.
        auto guard = admit();
        if constexpr (std::is_void_v<T>) {
            co_await boost::asio::co_spawn(m_pool, call(std::move(job), std::move(guard)), unbound());
        } else {
            std::optional<T> out =
                co_await boost::asio::co_spawn(m_pool, call(std::move(job), std::move(guard)), unbound());
            co_return std::move(*out);
        }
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

    /// The waiter's cancellation is not passed on: a job cannot be interrupted, and Asio's spawned coroutine
    /// cancelled after its body ended throws past its entry point (std::terminate). The waiter sees its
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

    // Values travel as optional: co_spawn needs a default-constructible result, and Result<T> is not one.
    template <class T>
    static auto call(std::function<T()> job, Guard guard)
        -> boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, void, std::optional<T>>>
    {
        Guard held = std::move(guard);
        if constexpr (std::is_void_v<T>) {
            job();
            co_return;
        } else {
            co_return std::optional<T>(job());
        }
    }

    boost::asio::thread_pool m_pool;
    mutable std::mutex m_mutex;
    bool m_stopped = false;
};

} // namespace qv
