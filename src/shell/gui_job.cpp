/*
 * Keeps one process-wide worker pool behind a mutex, handed in from outside or built on first use,
 * and posts blocking jobs to it. OwnedPoolJobs counts its posted jobs in a shared State, and its
 * destructor waits a bounded time for that count to reach zero. The detail functions are what the
 * header's run_off_gui_thread template calls, and the config save runs through that template.
 */
#include "shell/gui_job.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/worker_pool.h"
#include "shell/startup_log.h"
#include "storage/settings/settings_store.h"

namespace qv::shell {

namespace {

constexpr std::size_t kOwnPoolThreads = 2;

struct GuiPoolSlot
{
    std::mutex mutex;
    std::shared_ptr<WorkerPool> pool;
};

GuiPoolSlot& slot()
{
    static GuiPoolSlot instance;
    return instance;
}

} // namespace

void set_gui_pool(std::shared_ptr<WorkerPool> pool)
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.pool = std::move(pool);
}

WorkerPool& gui_pool()
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.pool)
        s.pool = std::make_shared<WorkerPool>(kOwnPoolThreads);
    return *s.pool;
}

OwnedPoolJobs::~OwnedPoolJobs()
{
    if (!wait_idle())
        window_logger()->warn("lavori in background ancora attivi dopo {} ms: li lascio finire da soli",
                              kGuiJobBound.count());
}

bool OwnedPoolJobs::post(std::function<void()> job)
{
    {
        // Counted before the post: a job that ended before the increment would take the count to
        // -1 and skip the notification at zero.
        std::lock_guard lock(m_state->mutex);
        ++m_state->running;
    }
    // The job shares m_state instead of using this, so its final decrement stays valid when the
    // destructor's wait has timed out and the owner is gone.
    const bool posted = gui_pool().post([state = m_state, job = std::move(job)] {
        job();
        std::lock_guard lock(state->mutex);
        if (--state->running == 0)
            state->idle.notify_all();
    });
    if (!posted) {
        std::lock_guard lock(m_state->mutex);
        --m_state->running;
    }
    return posted;
}

bool OwnedPoolJobs::wait_idle(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_state->mutex);
    return m_state->idle.wait_for(lock, bound, [this] { return m_state->running == 0; });
}

Result<void> save_config_off_gui(nlohmann::json changes)
{
    return run_off_gui_thread<Result<void>>(
        [changes = std::move(changes)] { return storage::settings::save_config(changes); });
}

namespace detail {

Error gui_job_timeout(std::chrono::milliseconds bound)
{
    return Error(ErrorCode::timeout,
                 "operazione non conclusa entro " + std::to_string(bound.count() / 1000) + " s");
}

Error gui_job_refused()
{
    return Error(ErrorCode::unavailable, "operazione rifiutata: l'applicazione si sta chiudendo");
}

bool post_to_gui_pool(std::function<void()> job)
{
    return gui_pool().post(std::move(job));
}

} // namespace detail

} // namespace qv::shell
