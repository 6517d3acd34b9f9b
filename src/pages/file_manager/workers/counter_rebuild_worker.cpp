/*
 * Recounts folder counters, first around one folder and then, if that fails and the caller allows
 * it, over the whole index. rebuild_counters is the blocking core and takes both repairs as
 * functions, so a caller can put others in their place. CounterRebuildWorker runs it on the pool
 * and turns its outcome into one signal. Connection, migrations and recount come in that order,
 * each tried only when the one before succeeded.
 */
#include "pages/file_manager/workers/counter_rebuild_worker.h"

#include <exception>
#include <utility>

#include <QString>

#include "base/logging.h"
#include "file_manager/index_access.h"
#include "pages/file_manager/status_texts.h"
#include "storage/index/counter_repair.h"
#include "storage/index/folder_counters.h"
#include "storage/index/performance_migration.h"

namespace qv::pages::file_manager {

CounterRepairSteps CounterRepairSteps::index_defaults()
{
    return {[](const std::filesystem::path& db, const std::string& folder) {
                return storage::index::repair_counters_around(db, {FolderId{folder}});
            },
            [](const std::filesystem::path& db) {
                return storage::index::repair_whole_db_if_needed(db, true, std::string(kRootId));
            }};
}

CounterRebuildOutcome rebuild_counters(const std::filesystem::path& db_path,
                                       const std::string& root_folder_id,
                                       bool allow_global_fallback,
                                       const CounterRepairSteps& steps)
{
    const std::string root = root_folder_id.empty() ? std::string(kRootId) : root_folder_id;
    std::string failure;
    try {
        auto db = qv::file_manager::get_db_connection(db_path, 30.0);
        // The chain stops at the first failing step and keeps its text. The repair is given the
        // path, not this connection, which stays open until the try block ends.
        if (!db.ok())
            failure = db.error().message;
        else if (auto migrated = storage::index::apply_performance_migrations(**db); !migrated.ok())
            failure = migrated.error().message;
        else if (!steps.around(db_path, root))
            failure = kCounterRepairFailed;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty())
        return {true, kCountersUpdated};
    page_log()->warn("Ricostruzione contatori di {} non riuscita: {}", root, failure);
    if (!allow_global_fallback)
        return {false, failure};
    try {
        // A false return falls through to the last line and a throw is logged, so both report the
        // first failure. If the recount around the folder fails and this one succeeds, the outcome
        // is {true, "Contatori aggiornati."} and the first failure shows only in the log.
        if (steps.whole(db_path))
            return {true, kCountersUpdated};
    } catch (const std::exception& e) {
        page_log()->warn("Ricostruzione contatori dell'intero indice non riuscita: {}", e.what());
    }
    return {false, failure};
}

CounterRebuildWorker::CounterRebuildWorker(IndexSource index,
                                           std::string root_folder_id,
                                           bool allow_global_fallback,
                                           CounterRepairSteps steps,
                                           std::shared_ptr<WorkerPool> pool,
                                           QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_root(std::move(root_folder_id))
    , m_allow_global_fallback(allow_global_fallback)
    , m_steps(std::move(steps))
{}

bool CounterRebuildWorker::start()
{
    // The job works on copies of the members, so the pool thread does not read the worker's
    // fields.
    return start_job(
        [this, index = m_index, root = m_root, fallback = m_allow_global_fallback, steps = m_steps](
            const std::atomic<bool>&) -> GuiStep {
            CounterRebuildOutcome outcome;
            // index() is evaluated as an argument, outside the try blocks of rebuild_counters, so
            // a throw from it has to be caught here for the signal still to be sent.
            try {
                outcome = rebuild_counters(index().db_path, root, fallback, steps);
            } catch (const std::exception& e) {
                outcome = {false, e.what()};
            }
            return [this, outcome = std::move(outcome)] {
                Q_EMIT finished_result(outcome.ok, QString::fromStdString(outcome.info));
            };
        });
}

} // namespace qv::pages::file_manager
