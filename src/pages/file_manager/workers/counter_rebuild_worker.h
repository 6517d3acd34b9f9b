#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "pages/file_manager/page_data.h"
#include "pages/file_manager/workers/pool_worker.h"

namespace qv::pages::file_manager {

inline constexpr char kCountersUpdated[] = "Contatori aggiornati.";
inline constexpr char kCounterRepairFailed[] = "Riparazione contatori non riuscita.";

/// The two repairs a counter rebuild may run; the defaults are the index's own.
struct CounterRepairSteps
{
    /// The exact recount of a folder's active subtree and its ancestors; false on failure.
    std::function<bool(const std::filesystem::path& db, const std::string& folder)> around;
    /// The forced recount of the whole index, files whose folder is missing moved into the root.
    std::function<bool(const std::filesystem::path& db)> whole;

    [[nodiscard]] static CounterRepairSteps index_defaults();
};

struct CounterRebuildOutcome
{
    bool ok = false;
    std::string info;
};

/// The counter columns and triggers brought up to date, then the counters around `root_folder_id` (empty:
/// the root) recounted; when that fails and `allow_global_fallback`, the whole index instead. A failing
/// fallback keeps the first failure's text. Blocks on the database.
[[nodiscard]] CounterRebuildOutcome rebuild_counters(const std::filesystem::path& db_path,
                                                     const std::string& root_folder_id,
                                                     bool allow_global_fallback,
                                                     const CounterRepairSteps& steps);

/// The Qt face of rebuild_counters on the page's pool: finished_result(ok, info) exactly once.
class CounterRebuildWorker final : public PoolWorker
{
    Q_OBJECT

public:
    CounterRebuildWorker(IndexSource index,
                         std::string root_folder_id,
                         bool allow_global_fallback,
                         CounterRepairSteps steps,
                         std::shared_ptr<WorkerPool> pool,
                         QObject* parent);
    bool start();

Q_SIGNALS:
    void finished_result(bool ok, const QString& info);

private:
    const IndexSource m_index;
    const std::string m_root;
    const bool m_allow_global_fallback;
    const CounterRepairSteps m_steps;
};

} // namespace qv::pages::file_manager
