/*
 * Plans the index creation on a pool thread and either reports that nothing gets built or builds
 * and times it. Any plan other than build returns the step that emits skipped; a build first
 * announces itself through the relay and then returns the step with its outcome.
 */
#include "pages/file_manager/workers/index_warmup_worker.h"

#include <chrono>
#include <utility>

#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

IndexWarmupWorker::IndexWarmupWorker(IndexSource index, std::shared_ptr<WorkerPool> pool, QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
{}

bool IndexWarmupWorker::start()
{
    // Asked on the thread that calls start(), so the job works with a fixed copy.
    const bool forced = index_warmup_forced();
    return start_job([this, index = m_index, forced, relay = relay()](const std::atomic<bool>&) -> GuiStep {
        const auto db_path = index().db_path;
        const WarmupPlan plan = plan_index_warmup(db_path, forced);
        if (plan.kind != WarmupPlan::Kind::build) {
            const bool ready = plan.kind == WarmupPlan::Kind::already_ready;
            return [this, ready, mb = plan.size_mb] {
                Q_EMIT skipped(ready, mb);
            };
        }
        // Posted before the long build, because the returned step runs only after it.
        relay->post([this] { Q_EMIT building(); });
        const auto begun = std::chrono::steady_clock::now();
        const auto built = warm_up_indexes(db_path);
        // Covers the build alone, not the planning before it.
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                .count());
        const QString error = built.ok() ? QString() : QString::fromStdString(built.error().message);
        return [this, ok = built.ok(), error, ms] {
            Q_EMIT finished_result(ok, error, ms);
        };
    });
}

} // namespace qv::pages::file_manager
