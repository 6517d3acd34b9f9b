/*
 * Suspends coroutines until another one hands them what they wait for; the mutex, the semaphore
 * and the event all rest on one FIFO queue. Each waiter sits on a timer that never expires, and
 * cancelling that timer resumes it. Its state, set before the cancel, tells a wake-up or a timeout
 * from a cancellation. Locks and permits pass straight to the oldest waiter, so a newcomer cannot
 * overtake. Nothing here is synchronised: all calls on one object belong on the same executor.
 */
#include "base/async_primitives.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"

namespace qv {

namespace detail {

// Shared by the suspended coroutine, its queue and the optional bound. The state leaves "waiting"
// at most once, and whoever changes it also takes the waiter out of the queue.
struct AsyncWaiter
{
    enum class State
    {
        waiting,
        woken,
        timed_out
    };

    explicit AsyncWaiter(const boost::asio::any_io_executor& executor)
        : timer(executor, std::chrono::steady_clock::time_point::max())
    {}

    boost::asio::steady_timer timer; // parked forever; cancel() resumes the waiter
    State state = State::waiting;
    WaitQueue* owner = nullptr; // null once woken or once the queue is gone
    boost::asio::cancellation_signal bound_signal;
    // True from the start because a plain wait() has no bound to stop; wait_for() clears it before
    // starting one.
    bool bound_done = true;
};

namespace {

[[noreturn]] void throw_aborted()
{
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Suspends until the waiter is woken (true), timed out (false) or cancelled (throws).
boost::asio::awaitable<bool> park(std::shared_ptr<AsyncWaiter> waiter)
{
    // The bound's coroutine starts at once on this thread and may end the wait before it is parked (a
    // clock whose sleep is already due returns without suspending): a cancel then would find no wait.
    if (waiter->state == AsyncWaiter::State::woken)
        co_return true;
    if (waiter->state == AsyncWaiter::State::timed_out)
        co_return false;
    try {
        // A cancelled timer is the normal way to resume, so the error code is dropped as a tuple
        // and the state is read instead.
        co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } catch (...) {
        // Cancelled before the wait could start: nobody can have woken us yet.
        if (waiter->owner != nullptr)
            waiter->owner->remove(waiter);
        throw;
    }
    // Checked before any cancellation: a waiter that was woken and cancelled together must report
    // the wake-up, or the lock or permit already handed to it would be lost.
    if (waiter->state == AsyncWaiter::State::woken)
        co_return true;
    if (waiter->state == AsyncWaiter::State::timed_out)
        co_return false;
    // The owner is null when the queue was destroyed, and then there is nothing left to leave.
    // Both cases end as aborted.
    if (waiter->owner != nullptr)
        waiter->owner->remove(waiter);
    throw_aborted();
}

boost::asio::awaitable<void>
expire_after(std::shared_ptr<AsyncWaiter> waiter, Clock& clock, std::chrono::steady_clock::duration bound)
{
    // Ended by the wait's own end far more often than it runs out: no exception for that.
    const bool ran_out = co_await clock.sleep_until_quietly(clock.steady_now() + bound);
    if (!ran_out)
        co_return;
    // The wake-up may have come just as the bound ran out; it came first and stands.
    if (waiter->state != AsyncWaiter::State::waiting)
        co_return;
    // The state is set before the cancel so that park() finds it, and the waiter leaves the queue
    // so that no later notify_one() is spent on it.
    waiter->state = AsyncWaiter::State::timed_out;
    if (waiter->owner != nullptr)
        waiter->owner->remove(waiter);
    waiter->timer.cancel();
}

} // namespace

WaitQueue::~WaitQueue()
{
    for (auto& weak : m_waiters) {
        if (auto waiter = weak.lock()) {
            // Cleared before the cancel, so the resumed coroutine does not reach into the
            // destroyed queue. The state stays "waiting", which park() turns into
            // operation_aborted.
            waiter->owner = nullptr;
            waiter->timer.cancel();
        }
    }
}

// The caller must keep the returned pointer for as long as it waits, since the queue stores only a
// weak one.
std::shared_ptr<AsyncWaiter> WaitQueue::enqueue(const boost::asio::any_io_executor& executor)
{
    auto waiter = std::make_shared<AsyncWaiter>(executor);
    waiter->owner = this;
    m_waiters.push_back(waiter);
    return waiter;
}

boost::asio::awaitable<void> WaitQueue::wait()
{
    auto waiter = enqueue(co_await boost::asio::this_coro::executor);
    (void)co_await park(waiter);
}

boost::asio::awaitable<bool> WaitQueue::wait_for(Clock& clock, std::chrono::steady_clock::duration bound)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = enqueue(executor);
    // Must precede co_spawn: the bound can finish at once, and clearing the flag afterwards would
    // hide that.
    waiter->bound_done = false;
    // The handler owns the waiter, which keeps the signal alive until the bound's coroutine has
    // ended, even if that is after this call returned.
    boost::asio::co_spawn(
        executor,
        expire_after(waiter, clock, bound),
        boost::asio::bind_cancellation_slot(waiter->bound_signal.slot(),
                                            [waiter](std::exception_ptr) { waiter->bound_done = true; }));
    std::exception_ptr failure;
    bool woken = false;
    try {
        woken = co_await park(waiter);
    } catch (...) {
        // Held back so that the bound is stopped on the failing path as well.
        failure = std::current_exception();
    }
    if (!waiter->bound_done)
        waiter->bound_signal.emit(boost::asio::cancellation_type::terminal);
    if (failure)
        std::rethrow_exception(failure);
    co_return woken;
}

bool WaitQueue::notify_one()
{
    while (!m_waiters.empty()) {
        auto waiter = m_waiters.front().lock();
        m_waiters.pop_front();
        // A waiter whose coroutine was destroyed while suspended leaves an expired entry, which
        // must not use up the wake-up.
        if (!waiter)
            continue;
        waiter->state = AsyncWaiter::State::woken;
        waiter->owner = nullptr;
        waiter->timer.cancel();
        return true;
    }
    return false;
}

void WaitQueue::notify_all()
{
    // Cancelling a timer only queues the resumption, so no woken coroutine can wait again inside
    // this loop and keep it going.
    while (notify_one()) {
    }
}

void WaitQueue::remove(const std::shared_ptr<AsyncWaiter>& waiter)
{
    waiter->owner = nullptr;
    // Entries whose waiter is already gone are dropped in the same pass.
    m_waiters.remove_if([&](const std::weak_ptr<AsyncWaiter>& weak) {
        auto alive = weak.lock();
        return !alive || alive == waiter;
    });
}

} // namespace detail

AsyncMutex::LockGuard& AsyncMutex::LockGuard::operator=(LockGuard&& other) noexcept
{
    if (this != &other) {
        // The lock held so far is released before the other one is taken over.
        unlock();
        m_mutex = other.m_mutex;
        other.m_mutex = nullptr;
    }
    return *this;
}

void AsyncMutex::LockGuard::unlock()
{
    if (m_mutex != nullptr) {
        m_mutex->unlock();
        // Cleared so that a second unlock() or the destructor does not release a lock that now
        // belongs to someone else.
        m_mutex = nullptr;
    }
}

boost::asio::awaitable<AsyncMutex::LockGuard> AsyncMutex::lock()
{
    if (!m_locked) {
        m_locked = true;
        co_return LockGuard(this);
    }
    co_await m_queue.wait(); // unlock() hands the lock over directly
    co_return LockGuard(this);
}

AsyncMutex::LockGuard AsyncMutex::try_lock()
{
    if (m_locked)
        return LockGuard();
    m_locked = true;
    return LockGuard(this);
}

void AsyncMutex::unlock()
{
    // m_locked stays true through a hand-over. With A holding and B waiting, A's unlock wakes B,
    // and a try_lock() made before B resumes still fails.
    if (!m_queue.notify_one())
        m_locked = false;
}

boost::asio::awaitable<void> AsyncSemaphore::acquire()
{
    if (m_available > 0) {
        --m_available;
        co_return;
    }
    co_await m_queue.wait(); // release() hands its permit over directly
}

boost::asio::awaitable<bool> AsyncSemaphore::acquire_for(Clock& clock,
                                                         std::chrono::steady_clock::duration bound)
{
    // A free permit is taken without looking at the bound, so even a zero bound succeeds here.
    if (m_available > 0) {
        --m_available;
        co_return true;
    }
    co_return co_await m_queue.wait_for(clock, bound);
}

bool AsyncSemaphore::try_acquire()
{
    if (m_available == 0)
        return false;
    --m_available;
    return true;
}

void AsyncSemaphore::release()
{
    // The count grows only when nobody waits. With 0 available and one waiter, the first release
    // serves the waiter and leaves 0; the next makes it 1.
    if (!m_queue.notify_one())
        ++m_available;
}

void AsyncEvent::set()
{
    m_set = true;
    // Woken waiters do not look at m_set again, so a clear() right after set() does not send them
    // back to waiting.
    m_queue.notify_all();
}

boost::asio::awaitable<void> AsyncEvent::wait()
{
    if (m_set)
        co_return;
    co_await m_queue.wait();
}

boost::asio::awaitable<bool> AsyncEvent::wait_for(Clock& clock, std::chrono::steady_clock::duration bound)
{
    if (m_set)
        co_return true;
    co_return co_await m_queue.wait_for(clock, bound);
}

} // namespace qv
