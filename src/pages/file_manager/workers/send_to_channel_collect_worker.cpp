/*
 * Runs the expansion of a selection as a single pool job with two stages: collecting the jobs,
 * then turning them into review items. Progress is posted through the relay while the job runs,
 * and the finished collection is moved into the step the job returns, which emits it. Errors and
 * cancellation travel inside that collection, so listeners must read its fields.
 */
#include "pages/file_manager/workers/send_to_channel_collect_worker.h"

#include <utility>

#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;

SendToChannelCollectWorker::SendToChannelCollectWorker(std::shared_ptr<WorkerPool> pool,
                                                       IndexSource index,
                                                       std::vector<fm::SendItem> items,
                                                       std::optional<std::string> register_base_path,
                                                       TitleOf title_of,
                                                       QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_items(std::move(items))
    , m_base(std::move(register_base_path))
    , m_title_of(std::move(title_of))
{}

void SendToChannelCollectWorker::cancel()
{
    request_interruption();
    // The job body ignores the interruption flag it is passed; this token is what ends the
    // collection.
    m_stop.request_stop();
}

bool SendToChannelCollectWorker::start()
{
    // The inputs are captured by copy, so the pool thread works on its own data; `this` serves
    // only to emit the signals.
    return start_job([this, relay = relay(), source = m_index, items = m_items, base = m_base, title_of = m_title_of,
                      stop = m_stop.token()](const std::atomic<bool>&) -> GuiStep {
        // Resolved when the job runs; without a source, the current index is used.
        const fm::IndexRef index = source ? source() : fm::IndexRef::current();
        fm::SendCollectSink sink;
        sink.progress = [relay, this](int percent, const std::string& text) {
            relay->post([this, percent, text = QString::fromStdString(text)] { Q_EMIT progress(percent, text); });
        };
        fm::SendCollection collection = fm::collect_send_jobs(index, items, stop, sink);
        // A failed or canceled collection skips the review stage and is reported as it came, with
        // its error or canceled flag intact.
        if (collection.error.empty() && !collection.canceled)
            collection.jobs = fm::prepare_review_items(std::move(collection.jobs), base, [&](const std::string& bare) {
                // Without a title lookup, each title asked for is empty.
                return title_of ? title_of(index, bare) : std::string();
            });
        return [this, collection = std::move(collection)] { Q_EMIT finished_result(collection); };
    });
}

} // namespace qv::pages::file_manager
