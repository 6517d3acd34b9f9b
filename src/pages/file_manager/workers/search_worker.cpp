#include "pages/file_manager/workers/search_worker.h"

#include <chrono>
#include <utility>

#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;

namespace {

FolderContentModel::SearchRows table_rows(const fm::PageSearchResults& results)
{
    FolderContentModel::SearchRows rows;
    for (const auto& row : results.rows) {
        const auto& e = row.entry;
        if (e.kind == fm::SearchEntry::Kind::folder) {
            rows.folders.push_back(FolderRow{e.id, e.name, 0, 0});
            rows.folder_paths.push_back(QString::fromStdString(e.path));
        } else {
            rows.files.push_back(FileRow{e.id, e.name, row.size, row.date, e.channel_id, row.ext, false});
            rows.file_paths.push_back(QString::fromStdString(e.path));
            rows.file_parents.push_back(e.parent_id);
        }
    }
    return rows;
}

} // namespace

SearchWorker::SearchWorker(IndexSource index,
                           std::shared_ptr<WorkerPool> pool,
                           fm::PageSearchRequest request,
                           QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_request(std::move(request))
{}

void SearchWorker::request_stop()
{
    m_stop.request_stop();
    request_interruption();
}

bool SearchWorker::start()
{
    return start_job([this, index = m_index, request = m_request, stop = m_stop.token(), relay = relay()](
                         const std::atomic<bool>&) -> GuiStep {
        fm::PageSearchSink sink;
        // A step is shown once the run (or the step shown last) is kProgressEveryMs old: the page already
        // says "Ricerca…", and a search of a few milliseconds should cost the window no relayout at all.
        auto shown = std::chrono::steady_clock::now();
        sink.progress = [this, &relay, &shown](int percent, const std::string& text) {
            const auto now = std::chrono::steady_clock::now();
            if (now - shown < std::chrono::milliseconds(kProgressEveryMs))
                return;
            shown = now;
            relay->post([this, percent, message = QString::fromStdString(text)] {
                Q_EMIT progress(percent, message);
            });
        };
        auto results = fm::run_page_search(index(), request, stop, sink);
        // Built here, off the GUI thread, which then only moves them into the model.
        auto rows = table_rows(results);
        return [this, results = std::move(results), rows = std::move(rows)]() mutable {
            m_rows = std::move(rows);
            Q_EMIT results_ready(results);
        };
    });
}

} // namespace qv::pages::file_manager
