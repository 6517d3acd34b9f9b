/*
 * Merges duplicate series folders on its own thread from a list of tasks given as variant maps.
 * The constructor turns the maps into typed tasks, and run() hands them to the merge in one call,
 * passing on its progress and then either its payload or the text of an exception.
 */
#include "pages/health/workers/series_folder_duplicate_apply_worker.h"

#include <exception>

#include "base/logging.h"
#include "media/inspector/inspector_repository.h"
#include "pages/shared/json_variant.h"
#include "storage/index/identifier_keys.h"

namespace qv::pages::health {

SeriesFolderDuplicateApplyWorker::SeriesFolderDuplicateApplyWorker(
    std::shared_ptr<const media::inspector::InspectorRepository> repo,
    const QVariantList& tasks,
    QObject* parent)
    : QThread(parent)
    , m_repo(std::move(repo))
{
    for (const auto& value : tasks) {
        const QVariantMap task = value.toMap();
        media::health::FolderMergeTask t{
            task.value(QStringLiteral("key")).toString().toStdString(),
            task.value(QStringLiteral("target_folder_id")).toString().toStdString(),
            task.value(QStringLiteral("target_name")).toString().toStdString()};
        // Only the key is checked: a task without one is dropped, while a missing target id or
        // name stays as an empty string.
        if (!t.key.empty())
            m_tasks.push_back(std::move(t));
    }
}

SeriesFolderDuplicateApplyWorker::~SeriesFolderDuplicateApplyWorker()
{
    // The thread uses this object's tasks and repository, so it has to end before they are
    // destroyed.
    wait();
}

void SeriesFolderDuplicateApplyWorker::run()
{
    try {
        // Built inside run(), so the identifier keys are those current when the thread runs.
        const media::health::FolderDuplicateContext ctx{
            m_repo->media(),
            qv::file_manager::IndexRef{m_repo->index_db(), storage::index::IdentifierKeys::current()},
            {}};
        const auto payload = media::health::run_series_folder_duplicate_apply(
            ctx, m_tasks, [this](int percent, const std::string& text) {
                Q_EMIT progress_changed(percent, QString::fromStdString(text));
            });
        // The payload is sent on without being inspected; only an exception leads to failed.
        Q_EMIT finished_ok(variant_map(nlohmann::json(payload)));
    } catch (const std::exception& e) {
        log::get("media_library_hierarchy_inspector")
            ->error("Unificazione cartelle doppie fallita: {}", e.what());
        Q_EMIT failed(QString::fromUtf8(e.what()));
    }
}

} // namespace qv::pages::health
