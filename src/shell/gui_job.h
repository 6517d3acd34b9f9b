#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "base/result.h"
#include "ui/post_to_gui.h"

namespace qv {
class WorkerPool;
}

namespace qv::shell {

/// The worker pool of the window's blocking jobs: the composition root's, handed over once before any
/// window (set_gui_pool); without one, a small pool of the shell's own, made on first use.
void set_gui_pool(std::shared_ptr<WorkerPool> pool);
[[nodiscard]] WorkerPool& gui_pool();

/// How long the GUI thread waits for a job before it goes on without the result.
inline constexpr std::chrono::milliseconds kGuiJobBound{15000};

namespace detail {

/// What a job that failed or did not finish in time reads as: its Error for a Result, none for an optional.
template <class T> struct GuiJobFailure;

template <class U> struct GuiJobFailure<Result<U>>
{
    static Result<U> of(Error error) { return error; }
};

template <class U> struct GuiJobFailure<std::optional<U>>
{
    static std::optional<U> of(const Error&) { return std::nullopt; }
};

[[nodiscard]] Error gui_job_timeout(std::chrono::milliseconds bound);
[[nodiscard]] Error gui_job_refused();
/// gui_pool().post(job), kept out of line so that this header needs no worker pool (nor Asio).
[[nodiscard]] bool post_to_gui_pool(std::function<void()> job);

} // namespace detail

/// Runs blocking work (SQLite, file copies) on gui_pool() and waits at most `bound` for it with the GUI
/// event loop running but user input held back: windows repaint and timers fire, nothing the user does
/// reaches the flow that waits, so it cannot be entered twice. Past the bound the caller goes on with a
/// timeout (T is a Result: its Error; an optional: none) and the job finishes alone, its result dropped:
/// the job owns what it uses (captures by value), never the caller's locals. An exception from the job
/// reads as a failure too. Thread: the GUI thread; the job must not touch widgets.
template <class T>
T run_off_gui_thread(std::function<T()> job, std::chrono::milliseconds bound = kGuiJobBound)
{
    struct State
    {
        std::mutex mutex;
        std::optional<T> result;
        QEventLoop* waiting = nullptr; // GUI thread only
    };

    auto state = std::make_shared<State>();
    const bool posted =
        QCoreApplication::instance() != nullptr && detail::post_to_gui_pool([state, job = std::move(job)] {
            std::optional<T> made;
            try {
                made.emplace(job());
            } catch (const std::exception& e) {
                made.emplace(detail::GuiJobFailure<T>::of(Error(ErrorCode::unknown, e.what())));
            }
            {
                std::lock_guard lock(state->mutex);
                state->result = std::move(made);
            }
            ui::post_to_gui(QCoreApplication::instance(), [state] {
                if (state->waiting != nullptr)
                    state->waiting->quit();
            });
        });
    if (!posted)
        return detail::GuiJobFailure<T>::of(detail::gui_job_refused());
    QEventLoop waiting;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &waiting, &QEventLoop::quit);
    deadline.start(static_cast<int>(bound.count()));
    state->waiting = &waiting;
    std::optional<T> result;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            result = std::move(state->result);
        }
        if (result || !deadline.isActive())
            break;
        waiting.exec(QEventLoop::ExcludeUserInputEvents);
    }
    state->waiting = nullptr;
    if (!result)
        return detail::GuiJobFailure<T>::of(detail::gui_job_timeout(bound));
    return std::move(*result);
}

/// Jobs an owner hands gui_pool() without waiting for them, waited for (a bounded time) when the owner
/// goes, so that none outlives the data it writes for, nor the process's statics at exit. A job may post
/// its result back to the GUI thread (ui::post_to_gui with a guarded owner). Thread: the GUI thread.
class OwnedPoolJobs final
{
public:
    OwnedPoolJobs() = default;
    ~OwnedPoolJobs();
    OwnedPoolJobs(const OwnedPoolJobs&) = delete;
    OwnedPoolJobs& operator=(const OwnedPoolJobs&) = delete;

    /// False (the job never runs) once the pool is stopped. The job must not throw.
    bool post(std::function<void()> job);
    /// True once none of the jobs posted here is left; false when `bound` ran out first.
    bool wait_idle(std::chrono::milliseconds bound = kGuiJobBound);

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

/// save_config on gui_pool(), waited for as run_off_gui_thread waits: the settings file is never written
/// on the GUI thread.
[[nodiscard]] Result<void> save_config_off_gui(nlohmann::json changes);

} // namespace qv::shell
