#include "base/blocking_runner.h"

#include <boost/asio/post.hpp>

#include "base/worker_pool.h"

namespace qv {

boost::asio::awaitable<void> WorkerPoolRunner::run(std::function<void()> job)
{
    co_await m_pool.run_blocking<void>(std::move(job));
}

void WorkerPoolRunner::post(std::function<void()> job)
{
    boost::asio::post(m_pool.executor(), std::move(job));
}

boost::asio::awaitable<void> InlineRunner::run(std::function<void()> job)
{
    job();
    co_return;
}

void InlineRunner::post(std::function<void()> job)
{
    job();
}

} // namespace qv
