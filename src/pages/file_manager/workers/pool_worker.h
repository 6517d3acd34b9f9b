#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QObject>

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class GuiRelay;
} // namespace qv::ui

namespace qv::pages::file_manager {

/// The Qt face of one job on the page's worker pool: the job reads on a pool thread and hands back a step
/// that emits the worker's result on the GUI thread, then finished(). A worker destroyed meanwhile gets
/// nothing and its job ends unseen; nothing waits for it. Thread: the GUI thread.
class PoolWorker : public QObject
{
    Q_OBJECT

public:
    ~PoolWorker() override;

    /// True from start until the result has been delivered.
    [[nodiscard]] bool is_running() const { return m_running; }

    /// Advisory: a job that has not begun its reads skips them (its result is then of no use to anyone).
    void request_interruption() { m_stop->store(true); }

Q_SIGNALS:
    void finished();

protected:
    using GuiStep = std::function<void()>;
    /// Runs on a pool thread; never throws out (a throw delivers no result, only finished()).
    using Job = std::function<GuiStep(const std::atomic<bool>& stop)>;

    PoolWorker(std::shared_ptr<WorkerPool> pool, QObject* parent);

    /// False when the pool refused the job (it is stopping): nothing runs and the worker is not running.
    bool start_job(Job job);

    /// For a job's reports before its end: what it posts runs on the GUI thread while the worker lives.
    [[nodiscard]] const std::shared_ptr<ui::GuiRelay>& relay() const { return m_relay; }

private:
    const std::shared_ptr<WorkerPool> m_pool;
    const std::shared_ptr<ui::GuiRelay> m_relay;
    const std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    bool m_running = false;
};

/// Runs `job` on `pool` and the step it returns on the GUI thread while `target` lives; false when the pool
/// refused it (it is stopping, or there is none). A throw from the job is logged and delivers nothing.
bool post_pool_job(WorkerPool* pool, QObject* target, std::function<std::function<void()>()> job);

} // namespace qv::pages::file_manager
