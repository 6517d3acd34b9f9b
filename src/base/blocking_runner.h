#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace qv {

class WorkerPool;

/// Where an event-loop caller's blocking work (SQLite, files) runs. The product hands its worker pool
/// (WorkerPoolRunner); tests hand InlineRunner so work on a FakeClock stays deterministic.
/// Thread: run may be awaited from any executor; the awaiting coroutine resumes on its own executor.
class BlockingRunner
{
public:
    virtual ~BlockingRunner() = default;

    /// Runs `job` and resumes the awaiting coroutine when it is done; an exception from `job` is rethrown
    /// there.
    virtual boost::asio::awaitable<void> run(std::function<void()> job) = 0;
    /// Hands `job` over without waiting (a destructor's clean-up); exceptions from it are the job's to
    /// catch.
    virtual void post(std::function<void()> job) = 0;
};

/// `job` on `runner`, its result handed back to the awaiting coroutine.
template <class T> boost::asio::awaitable<T> run_blocking(BlockingRunner& runner, std::function<T()> job)
{
    if constexpr (std::is_void_v<T>) {
        co_await runner.run(std::move(job));
    } else {
        std::optional<T> out;
        co_await runner.run([&out, &job] { out.emplace(job()); });
        co_return std::move(*out);
    }
}

/// Blocking work on a WorkerPool, which must outlive the runner.
class WorkerPoolRunner final : public BlockingRunner
{
public:
    explicit WorkerPoolRunner(WorkerPool& pool)
        : m_pool(pool)
    {}

    boost::asio::awaitable<void> run(std::function<void()> job) override;
    void post(std::function<void()> job) override;

private:
    WorkerPool& m_pool;
};

/// A share of another runner: at most `limit` of its jobs run at once, later ones wait their turn in the
/// order they came. One kind of work (a flood of requests of one route) then cannot take every thread
/// that other work needs. The inner runner must outlive this one.
/// Thread: run may be awaited from any executor; a waiting run is not cancelled (its turn comes as soon
/// as an earlier job ends).
class BoundedRunner final : public BlockingRunner
{
public:
    BoundedRunner(BlockingRunner& inner, std::size_t limit);

    boost::asio::awaitable<void> run(std::function<void()> job) override;
    /// Posts to the inner runner at once: clean-up is never held back.
    void post(std::function<void()> job) override;

    [[nodiscard]] std::size_t running() const;
    [[nodiscard]] std::size_t waiting() const;

    struct Gate;

private:
    BlockingRunner& m_inner;
    std::shared_ptr<Gate> m_gate;
};

/// Blocking work right in the caller's thread (tests, and callers that are worker threads already).
class InlineRunner final : public BlockingRunner
{
public:
    boost::asio::awaitable<void> run(std::function<void()> job) override;
    void post(std::function<void()> job) override;
};

} // namespace qv
