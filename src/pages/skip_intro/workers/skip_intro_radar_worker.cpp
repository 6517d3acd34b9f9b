/*
 * Runs one skip-intro radar pass on a QThread and republishes its events as Qt signals carrying
 * variant maps and lists. One constructor assembles a setup from the account and the detector and
 * delegates to the other, which creates the run and its event hooks. Starting the thread enters
 * run(), which blocks until the pass ends and then emits the result, while pause, resume and stop
 * act directly on the shared run object.
 */
#include "pages/skip_intro/workers/skip_intro_radar_worker.h"

#include <exception>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "base/logging.h"
#include "identities/library_bot_sync.h"
#include "pages/shared/json_variant.h"

namespace qv::pages::skip_intro {

namespace {

using media::radar::Record;

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// The record goes through its text form so that variant_map receives a plain nlohmann::json.
QVariantMap map_of(const Record& record)
{
    return variant_map(nlohmann::json::parse(record.dump()));
}

QVariantList list_of(const Record& list)
{
    // Anything but an array, null included, gives an empty list.
    if (!list.is_array())
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(list.dump())).array().toVariantList();
}

media::radar::RadarSetup default_setup(std::int64_t library_id,
                                       const std::shared_ptr<mtproto::Client>& client,
                                       const std::shared_ptr<Loop>& loop,
                                       std::shared_ptr<media::radar::IntroDetector> detector)
{
    media::radar::RadarSetup setup;
    setup.library_id = library_id;
    // A client without its loop, or a loop without its client, does not count as a user account.
    setup.main_user = client != nullptr && loop != nullptr;
    setup.detector = std::move(detector);
    setup.booking = media::radar::scheduler_booking();
    // The hook holds its own copy of the media database handle, because the local setup it is
    // taken from is gone by the time the run calls it.
    setup.sync = [media = setup.media]() -> Result<void> {
        QV_TRY_VOID(identities::sync_library_bots_from_config(media));
        return ok_result();
    };
    return setup;
}

} // namespace

SkipIntroRadarWorker::SkipIntroRadarWorker(std::int64_t library_id,
                                           std::shared_ptr<mtproto::Client> client,
                                           std::shared_ptr<Loop> loop,
                                           std::shared_ptr<media::radar::IntroDetector> detector,
                                           QObject* parent)
    : SkipIntroRadarWorker(default_setup(library_id, client, loop, std::move(detector)), parent)
{}

// The hooks are matched by position, so their order has to follow the members of RadarEvents; the
// last one is left empty. They capture this, which stays valid because the destructor waits for
// the thread.
SkipIntroRadarWorker::SkipIntroRadarWorker(media::radar::RadarSetup setup, QObject* parent)
    : QThread(parent)
    , m_run(std::make_unique<media::radar::SkipIntroRadarRun>(
          std::move(setup),
          media::radar::RadarEvents{
              [this](const Record& s) { Q_EMIT snapshot_ready(map_of(s)); },
              [this](const Record& p) { Q_EMIT progress_changed(map_of(p)); },
              [this](const std::string& line) { Q_EMIT log_line(QString::fromStdString(line)); },
              [this](const Record& seasons) { Q_EMIT completed_seasons_changed(list_of(seasons)); },
              {}}))
{}

SkipIntroRadarWorker::~SkipIntroRadarWorker()
{
    // Without the stop, wait() would block until the whole pass was over; without the wait, m_run
    // would be destroyed under the running thread.
    m_run->request_stop();
    wait();
}

void SkipIntroRadarWorker::request_pause()
{
    m_run->request_pause();
}

void SkipIntroRadarWorker::request_resume()
{
    m_run->request_resume();
}

void SkipIntroRadarWorker::request_stop()
{
    m_run->request_stop();
    requestInterruption();
}

void SkipIntroRadarWorker::run()
{
    media::radar::RadarResult result;
    // A std::exception is turned into a failed result, since one that left QThread::run would end
    // the program.
    try {
        result = m_run->run();
    } catch (const std::exception& e) {
        logger()->error("Skip Intro Radar interrotto: {}", e.what());
        result = {false, e.what()};
    }
    Q_EMIT finished_result(result.ok, QString::fromStdString(result.message));
}

} // namespace qv::pages::skip_intro
