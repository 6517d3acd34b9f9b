#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "base/stop_token.h"
#include "file_manager/send_collect.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

/// The Qt face of collect_send_jobs: the selection expanded on a pool thread, then made review items there
/// (the channel titles are read from the cache file). progress() and finished_result() on the GUI thread.
class SendToChannelCollectWorker final : public PoolWorker
{
    Q_OBJECT

public:
    using TitleOf = std::function<std::string(const qv::file_manager::IndexRef&, const std::string& bare_channel_id)>;

    SendToChannelCollectWorker(std::shared_ptr<WorkerPool> pool,
                               IndexSource index,
                               std::vector<qv::file_manager::SendItem> items,
                               std::optional<std::string> register_base_path,
                               TitleOf title_of,
                               QObject* parent = nullptr);

    bool start();
    /// The collection ends canceled at its next check (between items and folder batches).
    void cancel();

Q_SIGNALS:
    void progress(int percent, const QString& text);
    /// The review items (collection.jobs) and how the collection went.
    void finished_result(const qv::file_manager::SendCollection& collection);

private:
    IndexSource m_index;
    std::vector<qv::file_manager::SendItem> m_items;
    std::optional<std::string> m_base;
    TitleOf m_title_of;
    StopSource m_stop;
};

} // namespace qv::pages::file_manager
