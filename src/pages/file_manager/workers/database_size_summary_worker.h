#pragma once

#include <QMetaType>

#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// The "Peso Database" figure: the database's bytes on disk and the content kept inside it, read on the
/// pool; finished_result comes exactly once (a failed count carries its error, the total still measured).
class DatabaseSizeSummaryWorker final : public PoolWorker
{
    Q_OBJECT

public:
    DatabaseSizeSummaryWorker(IndexSource index, std::shared_ptr<WorkerPool> pool, QObject* parent);

    bool start();

Q_SIGNALS:
    void finished_result(const qv::pages::file_manager::DatabaseSizeSummary& summary);

private:
    const IndexSource m_index;
};

} // namespace qv::pages::file_manager

Q_DECLARE_METATYPE(qv::pages::file_manager::DatabaseSizeSummary)
