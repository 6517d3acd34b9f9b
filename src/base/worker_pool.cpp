#include "base/worker_pool.h"

#include <algorithm>
#include <thread>

namespace qv {

namespace {
std::size_t thread_count(std::size_t requested)
{
    if (requested > 0)
        return requested;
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

void WorkerPool::stop()
{
    m_pool.join();
}

} // namespace qv
