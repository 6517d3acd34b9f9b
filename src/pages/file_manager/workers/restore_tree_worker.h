#pragma once

#include <string>

#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// The folder-tree restore of one folder from its files' caption paths, through the page's adapter on the
/// pool: progress(-1, "Preparazione ripristino…"), on success progress(100, "Finalizzazione…"), then
/// finished_result(ok, the adapter's text) exactly once.
class RestoreTreeWorker final : public PoolWorker
{
    Q_OBJECT

public:
    RestoreTreeWorker(IndexSource index,
                      std::string folder_id,
                      std::shared_ptr<WorkerPool> pool,
                      QObject* parent);
    bool start();

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& info);

private:
    const IndexSource m_index;
    const std::string m_folder;
};

} // namespace qv::pages::file_manager
