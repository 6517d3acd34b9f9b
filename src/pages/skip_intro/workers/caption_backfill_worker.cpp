/*
 * Runs one caption write-back job on a QThread and turns the job's callbacks into Qt signals. The
 * constructors build the job and hook its log and progress callbacks; starting the thread enters
 * run(), which blocks on the job and then reports its result. Rate, pause, resume and stop calls
 * go straight to the job from whichever thread makes them, so the job is the state the threads
 * share.
 */
#include "pages/skip_intro/workers/caption_backfill_worker.h"

#include <exception>

#include "base/logging.h"
#include "pages/shared/json_variant.h"
#include "storage/index/file_rows.h"

namespace qv::pages::skip_intro {

namespace {

auto logger()
{
    return log::get("caption_backfill");
}

/// None for an empty value; a text is read as the rate rule reads typed text.
std::optional<std::int64_t> rate_of(const QVariant& value)
{
    // No value is kept apart from a value of 0: the first is handed on as nullopt, the second goes
    // through the clamp.
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return media::writeback::clamp_msg_per_minute(value.toString().toStdString());
}

media::writeback::CaptionBackfillSetup account_setup(std::shared_ptr<mtproto::Client> client, std::shared_ptr<Loop> loop)
{
    return media::writeback::CaptionBackfillSetup(
        storage::media::MediaDb(), storage::index::FileRowStore::current(), std::move(client), std::move(loop));
}

} // namespace

CaptionBackfillWorker::CaptionBackfillWorker(const QString& task_type,
                                             std::int64_t library_id,
                                             std::shared_ptr<mtproto::Client> client,
                                             std::shared_ptr<Loop> loop,
                                             QObject* parent,
                                             const QVariant& msg_per_minute)
    : CaptionBackfillWorker(task_type, library_id, account_setup(std::move(client), std::move(loop)), parent, msg_per_minute)
{}

CaptionBackfillWorker::CaptionBackfillWorker(const QString& task_type,
                                             std::int64_t library_id,
                                             media::writeback::CaptionBackfillSetup setup,
                                             QObject* parent,
                                             const QVariant& msg_per_minute)
    : QThread(parent)
    , m_job(std::make_unique<media::writeback::CaptionBackfill>(
          task_type.trimmed().toStdString(), library_id, std::move(setup), rate_of(msg_per_minute)))
{
    // Both callbacks capture this, so the job must not outlive the worker: it is owned here, and
    // the destructor waits for the thread.
    m_job->on_log = [this](const std::string& line) { Q_EMIT log_line(QString::fromStdString(line)); };
    m_job->on_progress = [this](const nlohmann::json& record) { Q_EMIT progress_changed(variant_map(record)); };
}

CaptionBackfillWorker::~CaptionBackfillWorker()
{
    // The stop comes first, or wait() would last until the job ended by itself. The wait keeps
    // m_job alive for as long as run() is using it.
    m_job->request_stop();
    wait();
}

int CaptionBackfillWorker::set_msg_per_minute(const QVariant& value)
{
    return m_job->set_msg_per_minute(rate_of(value));
}

int CaptionBackfillWorker::msg_per_minute() const
{
    return m_job->msg_per_minute();
}

void CaptionBackfillWorker::request_pause()
{
    m_job->request_pause();
}

void CaptionBackfillWorker::request_resume()
{
    m_job->request_resume();
}

void CaptionBackfillWorker::request_stop()
{
    m_job->request_stop();
    requestInterruption();
}

void CaptionBackfillWorker::run()
{
    media::writeback::CaptionBackfillResult result;
    // An exception leaving QThread::run would end the program, so a std::exception becomes a
    // failed result with its text and the signal below still goes out.
    try {
        result = m_job->run();
    } catch (const std::exception& e) {
        logger()->error("Caption backfill interrotto: {}", e.what());
        result = {false, e.what()};
    }
    Q_EMIT finished_result(result.ok, QString::fromStdString(result.message));
}

} // namespace qv::pages::skip_intro
