/*
 * Runs a duplicate delete job on its own thread and turns its records into variant maps for Qt
 * signals. The constructor prepares the job, starting the thread leads to run(), and the request
 * methods act on that same job from outside the thread.
 */
#include "pages/health/workers/duplicate_delete_worker.h"

#include "media/health/duplicate_delete_job.h"
#include "media/inspector/inspector_repository.h"
#include "pages/shared/json_variant.h"
#include "storage/index/identifier_keys.h"

namespace qv::pages::health {

// The repository is read here and not kept, so it must not be null, and the identifier keys are
// those current at construction.
DuplicateDeleteWorker::DuplicateDeleteWorker(
    std::shared_ptr<const media::inspector::InspectorRepository> repo,
    std::vector<std::int64_t> item_ids,
    bool delete_filesystem,
    const std::string& trash_folder_name,
    QObject* parent)
    : QThread(parent)
    , m_job(std::make_unique<media::health::DuplicateDeleteJob>(
          media::health::DuplicateContext{
              repo->media(),
              qv::file_manager::IndexRef{repo->index_db(), storage::index::IdentifierKeys::current()},
              {}},
          std::move(item_ids),
          delete_filesystem,
          trash_folder_name))
{}

DuplicateDeleteWorker::~DuplicateDeleteWorker()
{
    // The stop comes before the wait, which would otherwise last through the remaining items.
    m_job->request_stop();
    wait();
}

void DuplicateDeleteWorker::request_pause()
{
    m_job->request_pause();
}

void DuplicateDeleteWorker::request_resume()
{
    m_job->request_resume();
}

void DuplicateDeleteWorker::request_stop()
{
    m_job->request_stop();
}

bool DuplicateDeleteWorker::pause_requested() const
{
    return m_job->pause_requested();
}

void DuplicateDeleteWorker::run()
{
    // The job never throws: every failure is in its result.
    const auto result = m_job->run([this](const media::health::Record& payload) {
        Q_EMIT progress_changed(variant_map(nlohmann::json(payload)));
    });
    // A stopped job also gets here, once its run() returns.
    Q_EMIT finished_result(variant_map(nlohmann::json(result)));
}

} // namespace qv::pages::health
