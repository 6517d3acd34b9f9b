/*
 * Admits jobs to the thread pool and shuts it down. Each admission hands out a work guard taken
 * under the mutex that also protects m_stopped, so a job admitted before stop() keeps the threads
 * alive until it has run, and none is admitted afterwards.
 */
#include "base/worker_pool.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

namespace qv {

namespace {
std::size_t thread_count(std::size_t requested)
{
    if (requested > 0)
        return requested;
    // hardware_concurrency may return 0 when the count is unknown; the minimum of 2 covers that
    // too.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
} // namespace

WorkerPool::WorkerPool(std::size_t threads)
    : m_pool(thread_count(threads))
{}

WorkerPool::~WorkerPool()
{
    stop();
}

WorkerPool::Guard WorkerPool::admit()
{
    auto guard = try_admit();
    if (!guard)
        throw ErrorException(Error(ErrorCode::unavailable, "worker pool stopped"));
    return std::move(*guard);
}

std::optional<WorkerPool::Guard> WorkerPool::try_admit()
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return std::nullopt;
    return Guard(m_pool.get_executor());
}

bool WorkerPool::post(std::function<void()> job)
{
    auto guard = try_admit();
    if (!guard)
        return false;
    boost::asio::post(m_pool, [job = std::move(job), held = std::move(*guard)]() mutable {
        job();
        held.reset();
    });
    return true;
}

void WorkerPool::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    // Joined outside the lock: a running job may call stopped() or post(), which need the mutex,
    // and would otherwise block the join forever.
    m_pool.join();
}

bool WorkerPool::stopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

} // namespace qv
