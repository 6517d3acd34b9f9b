#pragma once

#include <utility>

#include <QString>

#include "base/stop_token.h"
#include "file_manager/search.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// One page search on the page's pool (run_page_search): progress(percent, text) while it runs (-1: no
/// measure; a step at most every kProgressEveryMs, none for a quicker run), then results_ready exactly
/// once, both on the GUI thread. request_stop() ends it at its next
/// check or inside the running statement; a stopped run reports canceled with no rows. The table's rows of
/// the result are built on the pool thread too, ready for take_rows() once results_ready came.
class SearchWorker final : public PoolWorker
{
    Q_OBJECT

public:
    SearchWorker(IndexSource index,
                 std::shared_ptr<WorkerPool> pool,
                 qv::file_manager::PageSearchRequest request,
                 QObject* parent);

    static constexpr int kProgressEveryMs = 100;

    bool start();
    void request_stop();

    [[nodiscard]] const qv::file_manager::PageSearchRequest& request() const { return m_request; }

    /// The result's rows as the table shows them (folders, then files, each with its path); empty once
    /// taken.
    [[nodiscard]] FolderContentModel::SearchRows take_rows() { return std::exchange(m_rows, {}); }

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void results_ready(const qv::file_manager::PageSearchResults& results);

private:
    const IndexSource m_index;
    const qv::file_manager::PageSearchRequest m_request;
    StopSource m_stop;
    FolderContentModel::SearchRows m_rows;
};

} // namespace qv::pages::file_manager
