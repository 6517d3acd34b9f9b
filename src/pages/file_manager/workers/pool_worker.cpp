/*
 * Carries a job from a pool thread back to the GUI thread through a relay bound to the receiving
 * object. The running flag changes on the GUI thread only and needs no lock.
 */
#include "pages/file_manager/workers/pool_worker.h"

#include <exception>
#include <utility>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/file_manager/status_texts.h"
#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

PoolWorker::PoolWorker(std::shared_ptr<WorkerPool> pool, QObject* parent)
    : QObject(parent)
    , m_pool(std::move(pool))
    , m_relay(ui::GuiRelay::make(this))
{}

PoolWorker::~PoolWorker()
{
    // From here on, steps still on their way no longer reach this object.
    m_relay->detach();
}

bool PoolWorker::start_job(Job job)
{
    m_running = true;
    // Relay and stop flag are shared pointers held by the job, so both stay valid after the worker
    // is gone. The pool must not be null here, unlike in post_pool_job.
    const bool queued = m_pool->post([job = std::move(job), relay = m_relay, stop = m_stop, self = this] {
        GuiStep step;
        try {
            step = job(*stop);
        } catch (const std::exception& e) {
            page_log()->error("Lettura File Manager interrotta: {}", e.what());
        } catch (...) {
            page_log()->error("Lettura File Manager interrotta da un errore sconosciuto");
        }
        // `self` is touched only on the GUI thread, and only while the relay still names it.
        relay->post([self, step = std::move(step)] {
            self->m_running = false;
            // The worker is used again after the step, so a slot on its result must not delete it
            // directly; deleteLater() is fine.
            if (step)
                step();
            Q_EMIT self->finished();
        });
    });
    if (!queued)
        m_running = false;
    return queued;
}

bool post_pool_job(WorkerPool* pool, QObject* target, std::function<std::function<void()>()> job)
{
    auto relay = ui::GuiRelay::make(target);
    return pool != nullptr && pool->post([relay, job = std::move(job)] {
        std::function<void()> step;
        try {
            step = job();
        } catch (const std::exception& e) {
            page_log()->warn("Lavoro della pagina sul pool fallito: {}", e.what());
        }
        if (step)
            relay->post(std::move(step));
    });
}

} // namespace qv::pages::file_manager
