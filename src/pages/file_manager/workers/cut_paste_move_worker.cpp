/*
 * Runs run_cut_paste as a pool job, posting its progress through the relay and returning the final
 * emission as the job's GUI step. An exception becomes a result with status "failed", so the
 * finishing signal is still reached. The stop source belongs to the worker and the job holds its
 * token, which is how request_stop reaches a move already running.
 */
#include "pages/file_manager/workers/cut_paste_move_worker.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/stop_token.h"
#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

CutPasteMoveWorker::CutPasteMoveWorker(IndexSource index,
                                       std::vector<qv::file_manager::CutItem> selected_items,
                                       std::string dest_folder_id,
                                       std::string conflict_strategy,
                                       std::shared_ptr<WorkerPool> pool,
                                       QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_items(std::move(selected_items))
    , m_destination(std::move(dest_folder_id))
    , m_strategy(std::move(conflict_strategy))
{}

bool CutPasteMoveWorker::start()
{
    return start_job([this,
                      index = m_index,
                      items = m_items,
                      destination = m_destination,
                      strategy = m_strategy,
                      relay = relay(),
                      stop = m_stop.token()](const std::atomic<bool>&) -> GuiStep {
        qv::file_manager::CutPasteResult result;
        try {
            result = qv::file_manager::run_cut_paste(
                index(),
                items,
                FolderId{destination},
                strategy,
                stop,
                [&](std::int64_t done, std::int64_t total, const std::string& message) {
                    // The text is converted and captured by value because `message` is only a
                    // reference and the posted step may run after this callback has returned.
                    relay->post([this, done, total, text = QString::fromStdString(message)] {
                        Q_EMIT progress_changed(static_cast<int>(done), static_cast<int>(total), text);
                    });
                });
        } catch (const std::exception& e) {
            // When run_cut_paste throws, nothing was assigned to `result`, so its other fields
            // still hold their defaults.
            result.status = "failed";
            result.errors.push_back(e.what());
        }
        return [this, result = std::move(result)] {
            Q_EMIT finished_result(result);
        };
    });
}

void CutPasteMoveWorker::request_stop()
{
    // run_cut_paste watches this token. The job ignores the atomic flag it is given, so the base's
    // interruption alone would not stop the moves.
    m_stop.request_stop();
    request_interruption();
}

} // namespace qv::pages::file_manager
