#pragma once

#include <string>
#include <vector>

#include <QString>

#include "base/stop_token.h"
#include "file_manager/cut_paste.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// The Qt face of run_cut_paste on the page's pool: progress_changed while it moves, then finished_result
/// exactly once and nothing after it. request_stop stops it before its next move; the move in hand ends.
class CutPasteMoveWorker final : public PoolWorker
{
    Q_OBJECT

public:
    CutPasteMoveWorker(IndexSource index,
                       std::vector<qv::file_manager::CutItem> selected_items,
                       std::string dest_folder_id,
                       std::string conflict_strategy,
                       std::shared_ptr<WorkerPool> pool,
                       QObject* parent);
    bool start();
    void request_stop();

Q_SIGNALS:
    void progress_changed(int done, int total, const QString& message);
    void finished_result(const qv::file_manager::CutPasteResult& result);

private:
    const IndexSource m_index;
    const std::vector<qv::file_manager::CutItem> m_items;
    const std::string m_destination;
    const std::string m_strategy;
    StopSource m_stop;
};

} // namespace qv::pages::file_manager
