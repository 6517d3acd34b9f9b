/*
 * Runs one cover upload job on a QThread and turns its callback and result into Qt signals. Both
 * constructors end up with a shared job and hook its progress callback before the thread can
 * start. The control slots only pass the request to that job, which run() is executing.
 */
#include "pages/media_library/workers/media_cover_sync_worker.h"

#include <exception>

#include "base/logging.h"
#include "pages/shared/json_variant.h"

namespace qv::pages::media_library {

namespace {

auto logger()
{
    return log::get("media_cover_sync");
}

} // namespace

MediaCoverSyncWorker::MediaCoverSyncWorker(std::int64_t library_id,
                                           media::writeback::CoverSyncSetup setup,
                                           std::shared_ptr<mtproto::Client>,
                                           std::shared_ptr<Loop>,
                                           QObject* parent)
    : QThread(parent)
    , m_job(std::make_shared<media::writeback::CoverSync>(library_id, std::move(setup)))
{
    report_progress();
}

MediaCoverSyncWorker::MediaCoverSyncWorker(std::shared_ptr<media::writeback::CoverSync> job, QObject* parent)
    : QThread(parent)
    , m_job(std::move(job))
{
    report_progress();
}

void MediaCoverSyncWorker::report_progress()
{
    m_job->on_progress = [this](int percent, const std::string& text) {
        Q_EMIT progress(percent, QString::fromStdString(text));
    };
}

// Cancel must come before the wait, which would otherwise last for the rest of the run.
MediaCoverSyncWorker::~MediaCoverSyncWorker()
{
    cancel();
    wait();
}

void MediaCoverSyncWorker::cancel()
{
    m_job->cancel();
    requestInterruption();
}

void MediaCoverSyncWorker::pause()
{
    m_job->pause();
}

void MediaCoverSyncWorker::resume()
{
    m_job->resume();
}

bool MediaCoverSyncWorker::is_paused() const
{
    return m_job->is_paused();
}

// An exception becomes a failed result with an empty counts object, so the one emit at the end
// serves both endings and the listener gets its answer.
void MediaCoverSyncWorker::run()
{
    media::writeback::CoverSyncResult result;
    try {
        result = m_job->run();
    } catch (const std::exception& e) {
        logger()->error("Sincronizzazione copertine fallita: {}", e.what());
        result = {false, e.what(), nlohmann::json::object()};
    }
    Q_EMIT finished_result(result.ok, QString::fromStdString(result.message), variant_map(result.counts));
}

} // namespace qv::pages::media_library
