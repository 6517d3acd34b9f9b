/*
 * Each spawned coroutine has a cancellation signal in a shared state, and an event in that state
 * is set while no signal is left. Spawning clears the event, the completion handler of the last
 * task sets it again, and the waiting methods suspend on it. The state is reference counted, so
 * handlers and suspended waits still work after the group object has gone. There is no lock:
 * everything must run on the group's executor.
 */
#include "base/task_group.h"

#include <exception>
#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/logging.h"

namespace qv {

// Once spawn has returned, idle is set exactly when signals is empty; code that changes one must
// change the other.
struct TaskGroup::State
{
    boost::asio::any_io_executor executor;
    std::string name;
    std::list<boost::asio::cancellation_signal> signals; // one per running task; list: stable slots
    AsyncEvent idle;
};

namespace {

boost::asio::awaitable<void> run_task(boost::asio::awaitable<void> task, std::string group)
{
    // A co_spawn coroutine reacts to terminal cancellation alone by default; without this reset
    // the total signal would be filtered out before it reached the task.
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_total_cancellation());
    try {
        co_await std::move(task);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted)
            qv::log::get("quiverly.tasks")->error("{}: task failed: {}", group, e.what());
    } catch (const std::exception& e) {
        qv::log::get("quiverly.tasks")->error("{}: task failed: {}", group, e.what());
    } catch (...) {
        qv::log::get("quiverly.tasks")->error("{}: task failed", group);
    }
}

void emit_all(std::list<boost::asio::cancellation_signal>& signals, boost::asio::cancellation_type type)
{
    for (auto& signal : signals)
        signal.emit(type);
}

} // namespace

TaskGroup::TaskGroup(boost::asio::any_io_executor executor, std::string name)
    : m_state(std::make_shared<State>())
{
    m_state->executor = std::move(executor);
    m_state->name = std::move(name);
    // A group that never spawned anything counts as idle, so join does not hang.
    m_state->idle.set();
}

TaskGroup::~TaskGroup()
{
    cancel_all(boost::asio::cancellation_type::terminal);
}

void TaskGroup::spawn(boost::asio::awaitable<void> task)
{
    auto& state = *m_state;
    // The entry exists before co_spawn, so the completion handler has something to erase.
    state.idle.clear();
    auto signal = state.signals.emplace(state.signals.end());
    boost::asio::co_spawn(
        state.executor,
        run_task(std::move(task), state.name),
        boost::asio::bind_cancellation_slot(signal->slot(), [keep = m_state, signal](std::exception_ptr) {
            // Each handler erases its own entry: with two tasks, the first to finish leaves one
            // signal and the second sets idle.
            keep->signals.erase(signal);
            if (keep->signals.empty())
                keep->idle.set();
        }));
}

void TaskGroup::cancel_all(boost::asio::cancellation_type type)
{
    emit_all(m_state->signals, type);
}

boost::asio::awaitable<void> TaskGroup::join()
{
    // The body starts when awaited, so the group must live until then; afterwards this copy keeps
    // the state.
    const auto state = m_state;
    co_await state->idle.wait();
}

boost::asio::awaitable<bool> TaskGroup::join_for(Clock& clock, std::chrono::steady_clock::duration bound)
{
    const auto state = m_state;
    co_return co_await state->idle.wait_for(clock, bound);
}

boost::asio::awaitable<void> TaskGroup::shutdown(Clock& clock, std::chrono::steady_clock::duration grace)
{
    const auto state = m_state; // the coroutine may outlive the group
    emit_all(state->signals, boost::asio::cancellation_type::total);
    if (co_await state->idle.wait_for(clock, grace))
        co_return;
    qv::log::get("quiverly.tasks")
        ->warn("{}: {} task(s) still running after the grace period; cancelling terminally",
               state->name,
               state->signals.size());
    emit_all(state->signals, boost::asio::cancellation_type::terminal);
    // This wait has no bound: a task that ignores terminal cancellation keeps shutdown suspended.
    co_await state->idle.wait();
}

std::size_t TaskGroup::size() const
{
    return m_state->signals.size();
}

} // namespace qv
