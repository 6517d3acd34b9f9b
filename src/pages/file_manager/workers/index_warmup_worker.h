#pragma once

#include <QString>

#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// The deferred creation of the listing and search indexes. On a database of 256 MiB or more (unless
/// QUIVERLY_FORCE_INDEX_WARMUP) it only looks at the schema and reports skipped(); otherwise building(),
/// then finished_result(ok, error, elapsed ms). Exactly one of skipped and finished_result comes.
class IndexWarmupWorker final : public PoolWorker
{
    Q_OBJECT

public:
    IndexWarmupWorker(IndexSource index, std::shared_ptr<WorkerPool> pool, QObject* parent);

    bool start();

Q_SIGNALS:
    void skipped(bool indexes_ready, double size_mb);
    void building();
    void finished_result(bool ok, const QString& error, int elapsed_ms);

private:
    const IndexSource m_index;
};

} // namespace qv::pages::file_manager
