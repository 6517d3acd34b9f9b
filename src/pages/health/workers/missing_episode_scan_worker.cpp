/*
 * Runs one missing-episode scan on its own thread and reports the outcome by signal. The
 * constructor filters the library ids, and run() passes them to the scan and turns its report,
 * error or exception into a signal.
 */
#include "pages/health/workers/missing_episode_scan_worker.h"

#include <exception>

#include "base/logging.h"
#include "media/health/missing_episodes.h"
#include "media/inspector/inspector_repository.h"
#include "pages/shared/json_variant.h"

namespace qv::pages::health {

MissingEpisodeScanWorker::MissingEpisodeScanWorker(
    std::shared_ptr<const media::inspector::InspectorRepository> repo,
    const std::vector<std::int64_t>& library_ids,
    QObject* parent)
    : QThread(parent)
    , m_repo(std::move(repo))
{
    // Order and repeats are kept: {0, 7, 7} becomes {7, 7}.
    for (const auto id : library_ids)
        if (id != 0)
            m_library_ids.push_back(id);
}

MissingEpisodeScanWorker::~MissingEpisodeScanWorker()
{
    // Nothing asks the scan to stop, so this blocks for as long as it still has to run.
    wait();
}

void MissingEpisodeScanWorker::run()
{
    try {
        auto report = media::health::run_missing_episode_scan(
            m_repo->media(),
            m_repo->index_db(),
            m_library_ids,
            [this](int percent, const std::string& text) {
                Q_EMIT progress_changed(percent, QString::fromStdString(text));
            },
            m_repo->instance_tag());
        if (!report.ok()) {
            Q_EMIT failed(QString::fromStdString(report.error().message));
            return;
        }
        Q_EMIT finished_ok(variant_map(nlohmann::json(*report)));
    } catch (const std::exception& e) {
        // An exception leaving run() would end the program, so it is logged and reported as a
        // failure.
        log::get("media_library_hierarchy_inspector")
            ->error("Scansione episodi mancanti fallita: {}", e.what());
        Q_EMIT failed(QString::fromUtf8(e.what()));
    }
}

} // namespace qv::pages::health
