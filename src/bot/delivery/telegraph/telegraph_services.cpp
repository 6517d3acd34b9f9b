/*
 * Runs catalogue recoveries and generations as background jobs, and answers inspection and token
 * lookups directly on the calling thread. A start first claims its slot under the mutex, then
 * spawns a task that sends the work through a lane one job wide; the slot is freed by the job
 * itself, or by the task when the job was never entered. The state lives in a shared block that
 * the job closures hold too, so a late job still finds its mutex and slots. Cancelling asks the
 * stop, joins the tasks and only then installs a fresh stop source for the next run.
 */
#include "bot/delivery/telegraph/telegraph_services.h"

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "bot/delivery/telegraph/catalog_generation.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot::telegraph {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::shared_ptr<qv::log::Logger> logger()
{
    static const auto logger = qv::log::get("bot.telegraph");
    return logger;
}

// Turns whatever a resolver throws into not_found with its text, so callers can't tell an unknown
// token from another failure by the code alone.
Error stale(const std::exception& e)
{
    return Error(ErrorCode::not_found, e.what());
}

} // namespace

/// What the jobs share with the service: a job may outlive its service's run, never the process.
struct TelegraphCatalogServices::Shared
{
    Deps deps;
    std::mutex mutex;
    bool recovering = false;
    std::set<std::string> generating;
    /// The run's stop; a fresh one once the run's jobs are awaited.
    StopSource stop;
    /// One job on the pool at a time: publications are serialised by the account's generation lock
    /// anyway, and a job waiting there would hold a thread of the share.
    std::shared_ptr<BoundedRunner> lane;

    // Resolved anew on each call, for jobs when they run rather than when they are queued.
    fs::path config() const
    {
        return deps.config_path ? deps.config_path() : storage::settings::get_config_path();
    }

    std::string username() const { return deps.username ? deps.username() : std::string(); }
};

namespace {

/// One job: skipped when its run stopped before its turn came, else run with the run's stop on its
/// thread; `done` frees its slot in every case.
asio::awaitable<void> job_task(std::shared_ptr<BlockingRunner> runner,
                               StopToken stop,
                               std::function<void()> work,
                               std::function<void()> done)
{
    // The job is moved into the runner, so this shared flag is how the task learns afterwards
    // whether its body was entered. It decides which side calls `done`, which must happen once.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> job = [stop, ran, work = std::move(work), done] {
        ran->store(true);
        // The destructor covers the early return, the normal end and an exception alike. It clears
        // the thread's stop first, because the pool thread goes on to other work that must not
        // inherit it.
        struct Finally
        {
            const std::function<void()>& done;

            ~Finally()
            {
                set_thread_stop({});
                done();
            }
        } finally{done};
        if (stop.stop_requested())
            return;
        set_thread_stop(stop);
        work();
    };
    try {
        auto task = runner->run(std::move(job));
        co_await std::move(task);
    } catch (const std::exception& e) {
        logger()->debug("Telegraph: lavoro catalogo non avviato: {}", e.what());
    }
    // A job that was never entered frees its slot here; otherwise `recovering` would stay set, or
    // the root would stay in `generating`, and later starts would be refused.
    if (!ran->load())
        done();
}

} // namespace

TelegraphCatalogServices::TelegraphCatalogServices(Deps deps)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->deps = std::move(deps);
    // Without a pool there is no lane. Both starters check `deps.jobs` before calling spawn_job,
    // so job_task is not reached with a null lane.
    if (m_shared->deps.jobs != nullptr)
        m_shared->lane = std::make_shared<BoundedRunner>(*m_shared->deps.jobs, 1);
}

TelegraphCatalogServices::~TelegraphCatalogServices() = default;

asio::awaitable<void> TelegraphCatalogServices::spawn_job(std::function<void()> work,
                                                          std::function<void()> done)
{
    StopToken stop;
    {
        // The token is taken under the lock because cancel_catalog_tasks replaces the source. It
        // ties the job to the run in which it was spawned.
        const std::lock_guard lock(m_shared->mutex);
        stop = m_shared->stop.token();
    }
    if (!m_tasks) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        m_tasks = std::make_unique<TaskGroup>(executor, "telegraph-catalog");
    }
    // Returns once the task is spawned, not when the work ends, so a starter's `true` means
    // queued.
    m_tasks->spawn(job_task(m_shared->lane, std::move(stop), std::move(work), std::move(done)));
}

asio::awaitable<bool> TelegraphCatalogServices::schedule_catalog_recovery()
{
    const auto shared = m_shared;
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->recovering || shared->deps.jobs == nullptr)
            co_return false;
        // Tested and set under one lock, so two callers can't both queue a recovery.
        shared->recovering = true;
    }
    std::function<void()> work = [shared] {
        try {
            const auto states = recover_due_catalogs(shared->config(), shared->username(), 1);
            if (!states.empty())
                logger()->info("Telegraph: recovery background completato: {}",
                               nlohmann::ordered_json(states).dump());
        } catch (const std::exception& e) {
            logger()->warn("Telegraph: recovery background fallito: {}", e.what());
        }
    };
    std::function<void()> done = [shared] {
        const std::lock_guard lock(shared->mutex);
        shared->recovering = false;
    };
    auto task = spawn_job(std::move(work), std::move(done));
    co_await std::move(task);
    co_return true;
}

asio::awaitable<void> TelegraphCatalogServices::cancel_catalog_tasks()
{
    {
        // The lock must be released before the join: the jobs' `done` callbacks take the same
        // mutex, and holding it here would block them while this waits for them.
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stop.request_stop();
    }
    // A job started meanwhile gets the stop asked already, so it ends at once and joins the wait.
    if (m_tasks) {
        auto join = m_tasks->join();
        co_await std::move(join);
        m_tasks.reset();
    }
    const std::lock_guard lock(m_shared->mutex);
    // Replaced only after the join. Done earlier, a job spawned during the wait would get a token
    // nobody has stopped, and the join could last for its whole publication.
    m_shared->stop = StopSource();
}

asio::awaitable<bool> TelegraphCatalogServices::start_catalog_generation(std::string root_folder_id)
{
    const auto shared = m_shared;
    if (root_folder_id.empty())
        co_return false;
    {
        const std::lock_guard lock(shared->mutex);
        // The insert both tests and claims the root: a second start for the same root gets false.
        // The null check comes first, so no claim is left behind when there is no pool.
        if (shared->deps.jobs == nullptr || !shared->generating.insert(root_folder_id).second)
            co_return false;
    }
    std::function<void()> work = [shared, root = root_folder_id] {
        try {
            // The namespace qualifier is needed: the bare name would find the member function,
            // which starts a job instead of doing the work.
            const auto state =
                telegraph::ensure_monitored_catalog(shared->config(), root, shared->username(), false);
            logger()->debug("Telegraph: catalogo {} -> {}", root, state.value("status", ""));
        } catch (const std::exception& e) {
            logger()->warn("Telegraph: refresh background fallito root={}: {}", root, e.what());
        }
    };
    // The root is moved here only after `work` has taken its own copy; swapping the two closures
    // would give the job an empty root.
    std::function<void()> done = [shared, root = std::move(root_folder_id)] {
        const std::lock_guard lock(shared->mutex);
        shared->generating.erase(root);
    };
    auto task = spawn_job(std::move(work), std::move(done));
    co_await std::move(task);
    co_return true;
}

boost::asio::awaitable<void> TelegraphCatalogServices::ensure_monitored_catalog(std::string root_folder_id,
                                                                                std::string)
{
    (void)co_await start_catalog_generation(std::move(root_folder_id));
}

nlohmann::ordered_json TelegraphCatalogServices::inspect_monitored_catalog(const std::string& folder_id)
{
    // Exceptions pass through to the caller here, unlike in the two resolvers below.
    return telegraph::inspect_monitored_catalog(m_shared->config(), folder_id, m_shared->username());
}

Result<std::string> TelegraphCatalogServices::resolve_catalog_folder_token(const std::string& token)
{
    try {
        return telegraph::resolve_catalog_folder_token(m_shared->config(), token);
    } catch (const std::exception& e) {
        return stale(e);
    }
}

Result<std::pair<std::string, std::string>>
TelegraphCatalogServices::resolve_catalog_file_token(const std::string& token)
{
    try {
        return telegraph::resolve_catalog_file_token(m_shared->config(), token);
    } catch (const std::exception& e) {
        return stale(e);
    }
}

} // namespace qv::bot::telegraph
