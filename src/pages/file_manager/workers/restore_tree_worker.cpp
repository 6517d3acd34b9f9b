/*
 * Restores a folder tree from its stored paths in one pool job and reports progress on the way.
 * Progress goes through the relay while the job runs, and the outcome comes in the returned step.
 */
#include "pages/file_manager/workers/restore_tree_worker.h"

#include <exception>
#include <utility>

#include <QString>

#include "pages/file_manager/backend_adapter.h"
#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

RestoreTreeWorker::RestoreTreeWorker(IndexSource index,
                                     std::string folder_id,
                                     std::shared_ptr<WorkerPool> pool,
                                     QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_folder(std::move(folder_id))
{}

bool RestoreTreeWorker::start()
{
    return start_job(
        [this, index = m_index, folder = m_folder, relay = relay()](const std::atomic<bool>&) -> GuiStep {
            // The relay runs this on the GUI thread only while the worker lives, which makes
            // capturing this acceptable.
            relay->post([this] { Q_EMIT progress(-1, QStringLiteral("Preparazione ripristino…")); });
            ToolOutcome outcome;
            try {
                outcome = FileManagerBackendAdapter(index).restore_tree_from_paths(folder);
            } catch (const std::exception& e) {
                // An exception takes the same path as a refused restore: false and its text.
                outcome = {false, e.what()};
            }
            // Posted before the job returns its step, so it is queued ahead of the result; a
            // failure never shows 100.
            if (outcome.ok)
                relay->post([this] { Q_EMIT progress(100, QStringLiteral("Finalizzazione…")); });
            return [this, outcome = std::move(outcome)] {
                Q_EMIT finished_result(outcome.ok, QString::fromStdString(outcome.message));
            };
        });
}

} // namespace qv::pages::file_manager
