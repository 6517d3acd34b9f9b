/*
 * Binds a queue runner to Qt: the runner's job lists are posted through a relay and emitted as
 * jobs_changed, while its blocking work goes to a small pool.
 */
#include "pages/downloads/download_queue_worker.h"

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/index_db.h"
#include "transfers/download/queue_runner.h"
#include "ui/gui_relay.h"

namespace qv::pages::downloads {

namespace {
constexpr std::size_t kWriters = 2;
} // namespace

DownloadQueueWorker::DownloadQueueWorker(storage::download_queue::DownloadQueueStore store, QObject* parent)
    : QObject(parent)
    , m_pool(std::make_unique<WorkerPool>(kWriters))
    , m_blocking(std::make_unique<WorkerPoolRunner>(*m_pool))
{
    transfers::DownloadEnv env;
    env.runner = m_blocking.get();
    env.index_db = storage::index::get_db_name();
    env.keys = storage::index::IdentifierKeys::current();
    m_runner = std::make_unique<transfers::QueueRunner>(std::move(store), std::move(env));
    m_relay = ui::GuiRelay::make(this);
    m_runner->set_jobs_listener([relay = m_relay, this](const std::vector<storage::download_queue::DownloadJob>& jobs) {
        relay->post([this, jobs] { Q_EMIT jobs_changed(jobs); });
    });
}

DownloadQueueWorker::~DownloadQueueWorker()
{
    // The order matters: the listener captures this, so its relay is detached first; the runner
    // goes next because it holds a raw pointer to m_blocking, which was built on m_pool.
    m_relay->detach();
    m_runner.reset();
    m_pool->stop();
}

} // namespace qv::pages::downloads
