#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace qv {

class Clock;

/// Owns spawned coroutines so none runs fire-and-forget: each gets its own cancellation slot, and the
/// group can cancel them all and wait for them. Tasks see total cancellation (not only terminal).
/// An exception that leaves a task is logged; operation_aborted is the normal end of a cancelled task.
/// Thread: the group's executor only (not thread-safe). Destroying the group (on that thread, before the
/// io_context) sends terminal cancellation to whatever still runs; the tasks finish on their own afterwards.
class TaskGroup final
{
public:
    explicit TaskGroup(boost::asio::any_io_executor executor, std::string name = "tasks");
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(boost::asio::awaitable<void> task);
    void cancel_all(boost::asio::cancellation_type type = boost::asio::cancellation_type::total);
    /// Waits until no task runs.
    boost::asio::awaitable<void> join();
    /// Waits at most `bound` on `clock`; false when tasks still run.
    boost::asio::awaitable<bool> join_for(Clock& clock, std::chrono::steady_clock::duration bound);
    /// The shutdown order: total cancellation, a wait bounded by `grace`, then terminal cancellation and a
    /// wait.
    boost::asio::awaitable<void> shutdown(Clock& clock, std::chrono::steady_clock::duration grace);
    [[nodiscard]] std::size_t size() const;

private:
    struct State;
    const std::shared_ptr<State> m_state;
};

} // namespace qv
