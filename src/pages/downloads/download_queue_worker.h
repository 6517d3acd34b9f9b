#pragma once

#include <memory>
#include <vector>

#include <QObject>

#include "storage/download_queue/download_queue_store.h"

namespace qv {
class WorkerPool;
class WorkerPoolRunner;
} // namespace qv

namespace qv::transfers {
class QueueRunner;
} // namespace qv::transfers

namespace qv::ui {
class GuiRelay;
} // namespace qv::ui

namespace qv::pages::downloads {

/// The Qt face of the queue runner: its job lists arrive on the GUI thread as a signal. Owns the runner
/// and the small pool its downloads write through.
class DownloadQueueWorker final : public QObject
{
    Q_OBJECT

public:
    explicit DownloadQueueWorker(storage::download_queue::DownloadQueueStore store, QObject* parent = nullptr);
    ~DownloadQueueWorker() override;

    [[nodiscard]] transfers::QueueRunner& runner() { return *m_runner; }

Q_SIGNALS:
    void jobs_changed(const std::vector<storage::download_queue::DownloadJob>& jobs);

private:
    std::shared_ptr<ui::GuiRelay> m_relay;
    std::unique_ptr<WorkerPool> m_pool;
    std::unique_ptr<WorkerPoolRunner> m_blocking;
    std::unique_ptr<transfers::QueueRunner> m_runner;
};

} // namespace qv::pages::downloads
