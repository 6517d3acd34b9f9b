/*
 * Measures the database's size on the pool and emits the summary from the job's GUI step.
 */
#include "pages/file_manager/workers/database_size_summary_worker.h"

#include <utility>

#include "base/logging.h"
#include "pages/file_manager/status_texts.h"

namespace qv::pages::file_manager {

DatabaseSizeSummaryWorker::DatabaseSizeSummaryWorker(IndexSource index,
                                                     std::shared_ptr<WorkerPool> pool,
                                                     QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
{}

bool DatabaseSizeSummaryWorker::start()
{
    return start_job([this, index = m_index](const std::atomic<bool>&) -> GuiStep {
        DatabaseSizeSummary summary = database_size_summary(index().db_path);
        // A failed count does not end the job: the summary goes out either way, with the error
        // inside it. The log line must come before the move below, which may empty the text.
        if (!summary.error.empty())
            page_log()->error("Calcolo persistente dimensione file DB fallito: {}", summary.error);
        return [this, summary = std::move(summary)] {
            Q_EMIT finished_result(summary);
        };
    });
}

} // namespace qv::pages::file_manager
