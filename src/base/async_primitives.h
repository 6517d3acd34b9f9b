#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qv {

class Clock;

namespace detail {

struct AsyncWaiter;

/// FIFO of suspended coroutines. A woken waiter is told so before it resumes, so a wake-up that races
/// with the waiter's cancellation is never lost (the waiter keeps what it was handed).
/// Destroying the queue wakes its waiters with operation_aborted.
class WaitQueue final
{
public:
    WaitQueue() = default;
    ~WaitQueue();
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    /// Suspends until notify_*(); throws operation_aborted when the coroutine is cancelled first.
    boost::asio::awaitable<void> wait();
    /// The same with a bound measured on `clock`: false when the bound ran out first.
    boost::asio::awaitable<bool> wait_for(Clock& clock, std::chrono::steady_clock::duration bound);
    /// Wakes the oldest waiter; false when nobody waits.
    bool notify_one();
    void notify_all();

    [[nodiscard]] std::size_t size() const { return m_waiters.size(); }

    /// Drops a waiter that left on its own (cancelled or timed out).
    void remove(const std::shared_ptr<AsyncWaiter>& waiter);

private:
    std::shared_ptr<AsyncWaiter> enqueue(const boost::asio::any_io_executor& executor);

    // Only the suspended coroutines own their waiters (and so their timers), which keeps this queue
    // safe to destroy before or after the io_context.
    std::list<std::weak_ptr<AsyncWaiter>> m_waiters;
};

} // namespace detail

/// The event-loop lock: mutual exclusion between coroutines, granted in the order they asked.
/// Thread: one executor only (not thread-safe); every coroutine using it runs on that executor.
/// A cancelled lock() throws operation_aborted and never holds the lock.
class AsyncMutex final
{
public:
    /// Releases the lock exactly once, when destroyed or on unlock().
    class [[nodiscard]] LockGuard final
    {
    public:
        LockGuard() = default;

        explicit LockGuard(AsyncMutex* mutex)
            : m_mutex(mutex)
        {}

        LockGuard(LockGuard&& other) noexcept
            : m_mutex(other.m_mutex)
        {
            other.m_mutex = nullptr;
        }

        LockGuard& operator=(LockGuard&& other) noexcept;
        LockGuard(const LockGuard&) = delete;
        LockGuard& operator=(const LockGuard&) = delete;

        ~LockGuard() { unlock(); }

        void unlock();

        [[nodiscard]] bool owns_lock() const { return m_mutex != nullptr; }

    private:
        AsyncMutex* m_mutex = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<LockGuard> lock();
    [[nodiscard]] LockGuard try_lock();

    [[nodiscard]] bool locked() const { return m_locked; }

private:
    void unlock();

    bool m_locked = false;
    detail::WaitQueue m_queue;
};

/// A counting semaphore for coroutines; permits go to waiters in the order they asked.
/// Thread: one executor only (not thread-safe). A cancelled wait throws operation_aborted and takes no
/// permit.
class AsyncSemaphore final
{
public:
    explicit AsyncSemaphore(std::size_t permits)
        : m_available(permits)
    {}

    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    boost::asio::awaitable<void> acquire();
    /// Waits at most `bound` on `clock`; false (and no permit) when it runs out.
    boost::asio::awaitable<bool> acquire_for(Clock& clock, std::chrono::steady_clock::duration bound);
    [[nodiscard]] bool try_acquire();
    void release();

    [[nodiscard]] std::size_t available() const { return m_available; }

    [[nodiscard]] std::size_t waiting() const { return m_queue.size(); }

private:
    std::size_t m_available;
    detail::WaitQueue m_queue;
};

/// A manual-reset event: wait() returns at once while set and wakes every waiter on set().
/// Thread: one executor only (not thread-safe). A cancelled wait throws operation_aborted.
class AsyncEvent final
{
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    void set();

    void clear() { m_set = false; }

    [[nodiscard]] bool is_set() const { return m_set; }

    boost::asio::awaitable<void> wait();
    /// False when `bound` on `clock` ran out before the event was set.
    boost::asio::awaitable<bool> wait_for(Clock& clock, std::chrono::steady_clock::duration bound);

private:
    bool m_set = false;
    detail::WaitQueue m_queue;
};

} // namespace qv
