#include "base/blocking_runner.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_check.h"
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

/// The turns of a BoundedRunner: how many of its jobs run, and the resumptions of those that wait.
struct BoundedRunner::Gate
{
    std::size_t limit = 1;
    mutable std::mutex mutex;
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting; // each resumes one waiting run on its own executor

    /// Gives the turn of an ended job to the next waiting one, if any.
    void leave()
    {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex);
            if (waiting.empty()) {
                --running;
                return;
            }
            next = std::move(waiting.front());
            waiting.pop_front();
        }
        next();
    }
};

BoundedRunner::BoundedRunner(BlockingRunner& inner, std::size_t limit)
    : m_inner(inner)
    , m_gate(std::make_shared<Gate>())
{
    m_gate->limit = limit == 0 ? 1 : limit;
}

boost::asio::awaitable<void> BoundedRunner::run(std::function<void()> job)
{
    const auto here = co_await boost::asio::this_coro::executor;
    auto unbound =
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    // The initiation is a named local, holding the gate by reference: GCC 12 destroys class-type
    // temporaries made inside a co_await expression too early.
    Gate& gate = *m_gate;
    auto wait_for_turn = [&gate, here](auto resume) {
        auto held = std::make_shared<decltype(resume)>(std::move(resume));
        auto turn = [held, here] {
            boost::asio::post(here, [held] { std::move (*held)(); });
        };
        {
            std::lock_guard lock(gate.mutex);
            if (gate.running >= gate.limit) {
                gate.waiting.push_back(std::move(turn));
                return;
            }
            ++gate.running;
        }
        turn();
    };
    co_await boost::asio::async_initiate<decltype(unbound), void()>(wait_for_turn, unbound);

    struct Leave
    {
        std::shared_ptr<Gate> gate;

        ~Leave() { gate->leave(); }
    } leave{m_gate};

    co_await m_inner.run(std::move(job));
}

void BoundedRunner::post(std::function<void()> job)
{
    m_inner.post(std::move(job));
}

std::size_t BoundedRunner::running() const
{
    std::lock_guard lock(m_gate->mutex);
    return m_gate->running;
}

std::size_t BoundedRunner::waiting() const
{
    std::lock_guard lock(m_gate->mutex);
    return m_gate->waiting.size();
}

boost::asio::awaitable<void> InlineRunner::run(std::function<void()> job)
{
    const BlockingAllowed handed_over; // it stands for the worker pool
    job();
    co_return;
}

void InlineRunner::post(std::function<void()> job)
{
    const BlockingAllowed handed_over;
    job();
}

} // namespace qv
