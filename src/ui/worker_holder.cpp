/*
 * Ends a worker thread by asking it to finish and waiting a bounded time, after which stop()
 * destroys the QThread, keeps holding it or lets it go alive. The destructor and a reset() to
 * another thread use the letting-go form, so neither one is held up beyond the wait.
 */
#include "ui/worker_holder.h"

#include <algorithm>

#include <QThread>

#include "base/logging.h"

namespace qv::ui {

WorkerHolder::WorkerHolder(std::chrono::milliseconds bound)
    : m_bound(bound)
{}

WorkerHolder::~WorkerHolder()
{
    stop(m_bound, true);
}

void WorkerHolder::reset(QThread* thread)
{
    if (m_thread && m_thread != thread)
        stop(m_bound, true);
    m_thread = thread;
}

bool WorkerHolder::running() const
{
    return m_thread && m_thread->isRunning();
}

bool WorkerHolder::stop(std::chrono::milliseconds bound, bool release_if_running)
{
    if (!m_thread)
        return true;
    m_thread->requestInterruption();
    m_thread->quit();
    // A negative bound counts as 0: cast unchecked, -1 would become a huge wait.
    const auto wait_ms =
        static_cast<unsigned long>(std::max<std::chrono::milliseconds::rep>(0, bound.count()));
    if (m_thread->isRunning() && !m_thread->wait(wait_ms)) {
        if (!release_if_running)
            return false;
        log::get("quiverly.ui")
            ->warn("thread '{}' ancora attivo dopo {} ms: lasciato in esecuzione",
                   m_thread->objectName().toStdString(),
                   bound.count());
        // Released, not leaked: deleted (on the thread it belongs to) once it has ended.
        QThread* left = m_thread.data();
        // Connected before isFinished() is tested: a thread that ended between the two would
        // otherwise never be deleted.
        QObject::connect(left, &QThread::finished, left, &QObject::deleteLater);
        if (left->isFinished())
            left->deleteLater();
        m_thread = nullptr;
        return true;
    }
    delete m_thread.data();
    m_thread = nullptr;
    return true;
}

} // namespace qv::ui
