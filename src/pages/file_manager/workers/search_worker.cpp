#include "pages/file_manager/workers/search_worker.h"

#include <utility>

#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;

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
        sink.progress = [this, &relay](int percent, const std::string& text) {
            relay->post([this, percent, message = QString::fromStdString(text)] {
                Q_EMIT progress(percent, message);
            });
        };
        auto results = fm::run_page_search(index(), request, stop, sink);
        return [this, results = std::move(results)] {
            Q_EMIT results_ready(results);
        };
    });
}

} // namespace qv::pages::file_manager
