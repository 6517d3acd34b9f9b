/*
 * Scans a folder for multi-part integrity problems and cleans up the chosen ones, each as one job
 * on the page's pool. A job turns the backend's answer or an exception into a value, a flag and an
 * error text, and returns the step that emits them on the GUI thread. The scan goes through the
 * backend adapter, while the cleanup calls the backend function directly.
 */
#include "pages/file_manager/workers/multipart_integrity_workers.h"

#include <exception>
#include <utility>

#include "pages/file_manager/backend_adapter.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;

MultipartIntegrityWorker::MultipartIntegrityWorker(IndexSource index,
                                                   std::string folder_id,
                                                   std::shared_ptr<WorkerPool> pool,
                                                   QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_folder(std::move(folder_id))
{}

bool MultipartIntegrityWorker::start()
{
    // The job takes copies of the index source and folder, because the worker may be destroyed
    // while the job is still running. The stop flag is ignored, so an interruption request does
    // not shorten the scan.
    return start_job([this, index = m_index, folder = m_folder](const std::atomic<bool>&) -> GuiStep {
        fm::IntegrityReport report;
        bool ok = false;
        std::string error;
        // An exception caught here still reaches the page with its text. Left to start_job, it
        // would be logged and only finished() would follow.
        try {
            auto scanned = FileManagerBackendAdapter(index).scan_multipart_integrity(folder);
            if (scanned.ok()) {
                // ok turns true only after the report has been taken over, so every failure leaves
                // the report default-made.
                report = std::move(scanned).value();
                ok = true;
            } else {
                error = scanned.error().message;
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        return [this, report = std::move(report), ok, error = QString::fromStdString(error)] {
            Q_EMIT finished_result(report, ok, error);
        };
    });
}

MultipartIntegrityCleanupWorker::MultipartIntegrityCleanupWorker(IndexSource index,
                                                                 std::vector<std::int64_t> duplicate_rowids,
                                                                 std::vector<storage::index::FilePair> orphan_file_ids,
                                                                 std::shared_ptr<WorkerPool> pool,
                                                                 QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_rowids(std::move(duplicate_rowids))
    , m_orphans(std::move(orphan_file_ids))
{}

bool MultipartIntegrityCleanupWorker::start()
{
    // Row ids and pairs are copied for the same reason as in the scan. This job ignores the stop
    // flag too, so a queued cleanup still runs after an interruption request.
    return start_job(
        [this, index = m_index, rowids = m_rowids, orphans = m_orphans](const std::atomic<bool>&) -> GuiStep {
            fm::IntegrityCleanup result;
            bool ok = false;
            std::string error;
            try {
                // The index source is called here, on the pool thread, and not in start().
                auto done = fm::cleanup_multipart_integrity(index(), rowids, orphans);
                if (done.ok()) {
                    result = *done;
                    ok = true;
                } else {
                    error = done.error().message;
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
            // On failure the counts are those of a default-made result, so ok has to be checked
            // first.
            return [this, result, ok, error = QString::fromStdString(error)] {
                Q_EMIT finished_result(ok, result, error);
            };
        });
}

} // namespace qv::pages::file_manager
