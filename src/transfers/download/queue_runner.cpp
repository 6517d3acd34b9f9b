// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "transfers/download/queue_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/logging.h"
#include "base/loop.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/download_plan.h"
#include "transfers/download/pool_download.h"

namespace qv::transfers {

namespace dq = storage::download_queue;

namespace {

auto logger()
{
    return log::get("download_queue");
}

constexpr auto kShutdownBound = std::chrono::seconds(10);

// Set by the runner's thread and read in two places: the progress callback picks the exception to
// throw from it, and finish_ended() picks the status to store.
enum class StopKind
{
    none,
    pause,
    cancel,
    shutdown,
};

} // namespace

// A negative request means the default limit. With a default of 4, a request of -1 gives {4, true}
// when the job is alone and {1, true} when it shares the slots; a request of 0 gives {0, false}
// whatever the default is.
BotChoice bot_choice_for(std::int64_t requested_bot_limit, int default_bot_limit, bool alone)
{
    const std::int64_t wanted = requested_bot_limit < 0 ? default_bot_limit : requested_bot_limit;
    // The flag must be false here: a bot_limit of 0 by itself still asks the pool download for one
    // bot.
    if (wanted <= 0)
        return {0, false};
    return {alone ? static_cast<int>(wanted) : 1, true};
}

/// One job while it runs; the loop's progress callback and the runner's thread share it.
struct RunningJob
{
    std::int64_t id = 0;
    std::filesystem::path dest;
    DownloadEnv env;
    // Atomic because the progress callback reads it without taking the core's mutex, under which
    // the runner's thread usually sets it.
    std::atomic<StopKind> stop{StopKind::none};
    // Guards the progress fields, the label and the end state. Code that needs both locks takes
    // Core::mutex first and this one second, so whoever holds only this one must release it before
    // taking Core::mutex.
    std::mutex mutex;
    std::int64_t downloaded = 0;
    std::int64_t total = 0;
    double speed = 0;
    bool fresh = false;       // progress not yet stored
    bool total_known = false; // a total reached the store
    std::function<void()> poke; // wakes the runner's thread
    std::string label;
    std::weak_ptr<Loop> loop; // the loop it runs on: once stopped, the download never ends by itself
    // Set when the download ends.
    bool ended = false;
    // Null once `ended` is set means that the download succeeded and `result` is valid.
    std::exception_ptr failure;
    DownloadClientResult result;
};

// State shared by the public calls, the runner's thread and the account's loop. Public calls
// mostly queue commands; the runner's thread executes them and is the one place where the store is
// used, so store calls need no lock of their own. The mutex guards the queue, the flags, the
// account and `running`, and is released around store calls and listeners.
struct QueueRunner::Core : std::enable_shared_from_this<QueueRunner::Core>
{
    dq::DownloadQueueStore store;
    DownloadEnv env;
    QueueRunnerOptions options;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle_changed;
    std::deque<std::function<void()>> commands;
    bool stopping = false;
    // Gates only the start of queued jobs: while it is false, commands, progress and the end of
    // running jobs are still handled.
    bool scheduling = false;
    bool idle = false;      // nothing queued or running after the last pass
    // Remembers a wake-up that comes while the runner is busy with a pass; a bare notify would be
    // lost, as nobody waits at that moment.
    bool signalled = false; // a download ended or its total became known
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<Loop> loop;
    std::shared_ptr<DownloadBotPool> pool;
    int default_bot_limit = 1;
    bool default_use_bots = true;
    std::map<std::int64_t, std::shared_ptr<RunningJob>> running;
    JobsListener jobs_listener;
    FinishedListener finished_listener;
    std::string last_error;
    std::thread thread;
    // Touched by the runner's thread alone. It is set whenever rows may have changed and cleared
    // by publish() once the list has been delivered.
    bool dirty = true;

    // Runner thread only.
    std::chrono::steady_clock::time_point last_flush{};

    // Clearing `idle` under the same lock as the push keeps a wait_until_idle() called right after
    // from returning on the state before this command.
    void post(std::function<void()> command)
    {
        {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
            idle = false;
        }
        wake.notify_all();
    }

    // Keeps the latest failure only; a later success does not clear it.
    void note(const Error& error)
    {
        logger()->error("Coda download: {}", error.message);
        std::lock_guard lock(mutex);
        last_error = error.message;
    }

    // A failure goes through note(), which locks the mutex. That mutex is not recursive, so this
    // must not be called while holding it; callers finish their store work first and lock
    // afterwards.
    template <class T> std::optional<T> checked(Result<T> result)
    {
        if (!result.ok()) {
            note(result.error());
            return std::nullopt;
        }
        return std::move(result).value();
    }

    bool checked(Result<void> result)
    {
        if (!result.ok()) {
            note(result.error());
            return false;
        }
        return true;
    }

    void run();
    void flush_progress(bool force);
    void finish_ended();
    void requeue_orphans();
    void fill_slots();
    void publish();
    void stop_running(const std::vector<std::int64_t>& ids, StopKind kind);
    void start_job(const Job& job, bool alone);
};

// Rows left over from an earlier run are recovered before the first pass, while this process has
// no download of its own. The order within a pass matters: commands come first so that a new job
// can start in the same pass, ended and orphaned jobs free their slots before fill_slots() counts
// them, and publish() comes last so that listeners get one list with all the changes.
void QueueRunner::Core::run()
{
    (void)checked(store.recover_interrupted_jobs());
    for (;;) {
        std::deque<std::function<void()>> todo;
        {
            std::unique_lock lock(mutex);
            // The timeout is needed as well as the flags: progress reports after the first total
            // do not wake this thread, and nothing signals a loop that has stopped, so the
            // periodic pass is what stores the former and notices the latter.
            wake.wait_for(lock, options.progress_interval, [&] { return stopping || !commands.empty() || signalled; });
            signalled = false;
            if (stopping)
                break;
            // The commands are taken out in one swap and run without the lock, because they lock
            // the mutex themselves and call the store.
            todo.swap(commands);
        }
        for (auto& command : todo)
            command();
        finish_ended();
        requeue_orphans();
        flush_progress(false);
        fill_slots();
        publish();
    }
    // Running downloads stop where they are and stay `running` in the store: the next start resumes them.
    {
        std::lock_guard lock(mutex);
        for (auto& [id, job] : running)
            job->stop = StopKind::shutdown;
    }
    // Forced, so that the last byte counts are stored even if the interval has not passed since
    // the previous write.
    flush_progress(true);
}

// Stores the reports that arrived since the last write, at most once per progress_interval unless
// forced or unless a job has just learned its size. The rows are collected under the locks but
// written after releasing them, so a progress callback does not wait for the store.
void QueueRunner::Core::flush_progress(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<dq::ProgressUpdate> updates;
    bool new_total = false;
    {
        std::lock_guard lock(mutex);
        // This first round only looks. `fresh` must stay set if the function returns early below,
        // otherwise those reports would be skipped by the next write.
        for (auto& [id, job] : running) {
            std::lock_guard job_lock(job->mutex);
            if (!job->fresh)
                continue;
            new_total = new_total || (job->total > 0 && !job->total_known);
        }
        // With an interval of 500 ms, a pass 120 ms after the last write returns here, while a job
        // whose total has just become known gets through, together with every other fresh report.
        if (!force && !new_total && now - last_flush < options.progress_interval)
            return;
        for (auto& [id, job] : running) {
            std::lock_guard job_lock(job->mutex);
            if (!job->fresh)
                continue;
            job->fresh = false;
            job->total_known = job->total_known || job->total > 0;
            updates.push_back({id, job->downloaded, job->total, job->speed});
        }
    }
    last_flush = now;
    if (updates.empty())
        return;
    if (checked(store.update_running_progress_many(updates)))
        dirty = true;
}

// Takes ended jobs out of `running` and turns each outcome into a stored status. The quick check
// up front keeps the forced flush for passes in which something did end.
void QueueRunner::Core::finish_ended()
{
    auto has_ended = [this] {
        std::lock_guard lock(mutex);
        for (const auto& [id, job] : running) {
            std::lock_guard job_lock(job->mutex);
            if (job->ended)
                return true;
        }
        return false;
    };
    if (!has_ended())
        return;
    // The last reports (the size above all) reach the store while the jobs still count as running.
    flush_progress(true);
    // Ended jobs are moved to a local list because the store calls and the listener below must run
    // without the mutex.
    std::vector<std::shared_ptr<RunningJob>> ended;
    {
        std::lock_guard lock(mutex);
        for (auto it = running.begin(); it != running.end();) {
            bool done = false;
            {
                std::lock_guard job_lock(it->second->mutex);
                done = it->second->ended;
            }
            if (done) {
                ended.push_back(it->second);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& job : ended) {
        // `failure` and `result` are read without the job's lock: the completion handler wrote
        // them in the same locked section that set `ended`. A missing failure is tested first, so
        // a download that finished before it saw a pause or cancel request is still completed. A
        // stop request counts only if the failure is a user stop; a real error after a pause
        // request is stored as an error.
        const auto stop = job->stop.load();
        if (!job->failure) {
            strip_execute_bits(job->result.path);
            (void)checked(store.complete_job(job->id, job->result.path, job->result.label));
        } else if (stop == StopKind::shutdown) {
            continue;
        } else if (stop == StopKind::pause && is_user_stop(job->failure)) {
            (void)checked(store.set_status_from(job->id, "paused", {"running"}));
        } else if (stop == StopKind::cancel && is_user_stop(job->failure)) {
            // A cancelled job keeps no resume state; the destination was never written.
            if (checked(store.set_status_from(job->id, "canceled", {"running"})).value_or(0) > 0)
                dq::remove_resume_folders(job->dest);
        } else {
            // The resume folders are left in place here, so a retry that keeps the partial data
            // can go on from them.
            const auto message = error_message(job->failure);
            logger()->warn("Download {} fallito: {}", job->id, message);
            (void)checked(store.set_status_from(job->id, "error", {"running"}, message));
        }
        dirty = true;
        // The row is read again so that the listener sees what the store now holds. It is told
        // about paused, cancelled and failed jobs too, not only completed ones; a failed read or a
        // missing row means no call.
        if (finished_listener)
            if (auto row = checked(store.get_job(job->id)); row && *row)
                finished_listener(**row);
    }
}

// A stopped loop (a logout) drops its downloads unfinished: they go back to the queue at once, for the next
// account's loop, instead of holding their slots as `running` until the process restarts.
void QueueRunner::Core::requeue_orphans()
{
    std::vector<std::int64_t> orphans;
    {
        std::lock_guard lock(mutex);
        for (auto it = running.begin(); it != running.end();) {
            const auto& job = it->second;
            bool ended = false;
            {
                std::lock_guard job_lock(job->mutex);
                ended = job->ended;
            }
            // A loop that has already been destroyed gives null here and counts as stopped. Ended
            // jobs are left alone, since finish_ended() has their real outcome to store.
            const auto job_loop = job->loop.lock();
            if (ended || (job_loop && job_loop->running())) {
                ++it;
                continue;
            }
            // Should that loop ever run again, the download stops at its next report and is not counted.
            job->stop = StopKind::shutdown;
            orphans.push_back(it->first);
            it = running.erase(it);
        }
        // Only a stopped loop is dropped: if set_account() has already brought a running one, it
        // stays. After the reset fill_slots() starts nothing until a new account is set.
        if (loop && !loop->running()) {
            client.reset();
            loop.reset();
            pool.reset();
        }
    }
    if (orphans.empty())
        return;
    logger()->warn("Loop dell'account fermato: {} download di nuovo in coda", orphans.size());
    for (const auto id : orphans)
        (void)checked(store.set_status_from(id, "queued", {"running"}, std::string(dq::kInterrupted)));
    dirty = true;
}

// Starts as many queued jobs as there are free slots, and only with scheduling on and a running
// account loop. With max_parallel 3 and one job running, it asks the store for two.
void QueueRunner::Core::fill_slots()
{
    std::shared_ptr<mtproto::Client> account;
    std::shared_ptr<Loop> account_loop;
    int running_now = 0;
    {
        std::lock_guard lock(mutex);
        if (!scheduling)
            return;
        account = client;
        account_loop = loop;
        running_now = static_cast<int>(running.size());
    }
    if (!account || !account_loop || !account_loop->running())
        return;
    const int free_slots = options.max_parallel - running_now;
    if (free_slots <= 0)
        return;
    const auto next = checked(store.next_queued_jobs(free_slots));
    if (!next)
        return;
    const int taken = std::min<int>(free_slots, static_cast<int>(next->size()));
    // One queued job and nothing running gets the whole bot limit; two jobs starting together get
    // one bot each. The choice is made once: a job that started alone keeps its limit when others
    // join later.
    const bool alone = running_now == 0 && taken == 1;
    for (int i = 0; i < taken; ++i)
        start_job((*next)[static_cast<std::size_t>(i)], alone);
}

// Marks the row, registers the job in `running`, then launches the coroutine. A failed mark
// launches nothing, and registering before the launch lets finish_ended() find the job however
// quickly it ends.
void QueueRunner::Core::start_job(const Job& row, bool alone)
{
    if (!checked(store.mark_running(row.id)))
        return;
    dirty = true;
    auto job = std::make_shared<RunningJob>();
    job->id = row.id;
    job->dest = row.dest_path;
    job->env = env;
    job->total = row.total_bytes;
    job->total_known = row.total_bytes > 0;
    std::shared_ptr<mtproto::Client> account;
    std::shared_ptr<Loop> account_loop;
    std::shared_ptr<DownloadBotPool> bots;
    BotChoice choice;
    {
        // Client, loop and pool are read under one lock so that they belong together even if
        // set_account() runs meanwhile, and job->loop is the same loop the coroutine is spawned
        // on.
        std::lock_guard lock(mutex);
        account = client;
        account_loop = loop;
        bots = pool;
        // Switching the default bots off only turns the default limit into 0. A row that asks for
        // 3 bots itself still uses them.
        choice = bot_choice_for(row.requested_bot_limit, default_use_bots ? default_bot_limit : 0, alone);
        job->loop = account_loop;
        running[row.id] = job;
    }
    // Taken before the download starts, so the speed can leave out bytes that were already on
    // disk.
    const auto resumed = resumable_download_bytes(row);
    PoolDownloadRequest request;
    request.main_client = account;
    request.bot_pool = bots.get();
    request.channel_id = row.channel_id;
    request.message_id = row.message_id;
    request.destination_path = row.dest_path;
    request.bot_limit = choice.bot_limit;
    request.use_bots = choice.use_bots && bots != nullptr;
    // The callbacks do not own the job. Once the completion handler and `running` have let go of
    // it, a late report does nothing.
    std::weak_ptr<RunningJob> weak = job;
    request.progress_callback = [weak, resumed](std::int64_t current, std::int64_t total, double elapsed) {
        const auto state = weak.lock();
        if (!state)
            return;
        bool first_total = false;
        {
            std::lock_guard lock(state->mutex);
            // Must be computed before `total` is overwritten below, or the size would never look
            // new. A row that already had a size does not wake the runner.
            first_total = total > 0 && !state->total_known && state->total <= 0;
            state->downloaded = current;
            if (total > 0)
                state->total = total;
            // At 150 MB with 100 MB resumed and 10 s elapsed the speed is 5 MB/s, not 15. The
            // clamp covers a count below the resumed bytes, which would otherwise give a negative
            // speed.
            const auto fetched = std::max<std::int64_t>(0, current - resumed);
            state->speed = elapsed > 0 ? static_cast<double>(fetched) / elapsed : 0.0;
            state->fresh = true;
        }
        // The size is stored as soon as it is known, so a later check never trusts a file of unknown size.
        if (first_total && state->poke)
            state->poke();
        // The exception unwinds the download from inside its own report, so a stop request takes
        // effect at the next report and not at once. Pause and shutdown throw the same type;
        // finish_ended() tells them apart by job->stop.
        switch (state->stop.load()) {
        case StopKind::pause:
        case StopKind::shutdown:
            throw DownloadPaused();
        case StopKind::cancel:
            throw DownloadCancelled();
        case StopKind::none:
            break;
        }
    };
    request.client_started_callback = [weak](const std::string& label, bool) {
        if (const auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->label = label;
        }
    };
    // Weak because a download may outlive the core when the destructor stops waiting; the
    // completion handler then touches only the job it holds.
    std::weak_ptr<Core> runner = weak_from_this();
    job->poke = [runner] {
        if (const auto core = runner.lock()) {
            {
                std::lock_guard lock(core->mutex);
                core->signalled = true;
            }
            core->wake.notify_all();
        }
    };
    // The handler keeps the job's env, the client and the pool alive for as long as the download runs.
    boost::asio::co_spawn(
        account_loop->executor(),
        download_with_pool(job->env, std::move(request)),
        [job, bots, account, runner](std::exception_ptr failure, DownloadClientResult result) {
            {
                // This lock is released before the core's mutex is taken below; nesting them in
                // this order could deadlock with the runner, which locks the core first.
                std::lock_guard lock(job->mutex);
                job->ended = true;
                job->failure = failure;
                job->result = std::move(result);
            }
            if (const auto core = runner.lock()) {
                {
                    std::lock_guard lock(core->mutex);
                    core->signalled = true;
                }
                core->wake.notify_all();
            }
        });
}

// Works out `idle` and hands the list to the listener if something changed. If the list can't be
// read, `dirty` stays set and the next pass tries again.
void QueueRunner::Core::publish()
{
    bool nothing_left = false;
    {
        std::lock_guard lock(mutex);
        nothing_left = running.empty();
        // Once idle, the list is read again only when something changed.
        if (!dirty && (!nothing_left || idle))
            return;
    }
    const auto jobs = checked(store.list_jobs(true, 0));
    if (!jobs)
        return;
    // Queued rows count as work only while scheduling is on: three queued jobs with scheduling off
    // still leave the runner idle.
    bool has_work = !nothing_left;
    for (const auto& job : *jobs)
        has_work = has_work || job.status == "running" || (job.status == "queued" && scheduling);
    {
        std::lock_guard lock(mutex);
        // A command posted while the list was being read has set `idle` to false; checking the
        // queue keeps this line from turning it back to true.
        idle = !has_work && commands.empty();
    }
    idle_changed.notify_all();
    // Called on the runner's thread without the mutex, so the listener may use calls that lock it.
    // It must not wait for commands to be handled, since this same thread has to run them.
    if (dirty && jobs_listener)
        jobs_listener(*jobs);
    dirty = false;
}

// Only raises the flag; ids that are not running are ignored, and a later request replaces an
// earlier one.
void QueueRunner::Core::stop_running(const std::vector<std::int64_t>& ids, StopKind kind)
{
    std::lock_guard lock(mutex);
    for (const auto id : ids)
        if (const auto it = running.find(id); it != running.end())
            it->second->stop = kind;
}

QueueRunner::QueueRunner(dq::DownloadQueueStore store, DownloadEnv env, QueueRunnerOptions options)
    : m_core(std::make_shared<Core>())
{
    m_core->store = std::move(store);
    m_core->env = std::move(env);
    m_core->options = options;
}

// The runner's thread is joined first: it raises the shutdown flags on its way out, and the queued
// commands hold raw pointers to the core. Only then does the wait for the downloads begin, up to
// kShutdownBound.
QueueRunner::~QueueRunner()
{
    {
        std::lock_guard lock(m_core->mutex);
        m_core->stopping = true;
    }
    m_core->wake.notify_all();
    if (m_core->thread.joinable())
        m_core->thread.join();
    // A download stops at its next progress report; the loop's owner ends the rest.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownBound;
    // The locks are released between polls, because the completion handlers need the job's mutex
    // to set `ended`.
    for (;;) {
        bool all_ended = true;
        {
            std::lock_guard lock(m_core->mutex);
            for (auto& [id, job] : m_core->running) {
                std::lock_guard job_lock(job->mutex);
                all_ended = all_ended && job->ended;
            }
        }
        bool loop_running = false;
        {
            std::lock_guard lock(m_core->mutex);
            loop_running = m_core->loop && m_core->loop->running();
        }
        // A stopped loop ends nothing more: its downloads stay `running` for the next start to resume.
        if (all_ended || !loop_running || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void QueueRunner::set_jobs_listener(JobsListener listener)
{
    std::lock_guard lock(m_core->mutex);
    m_core->jobs_listener = std::move(listener);
}

void QueueRunner::set_finished_listener(FinishedListener listener)
{
    std::lock_guard lock(m_core->mutex);
    m_core->finished_listener = std::move(listener);
}

// Affects jobs started from now on; running ones keep the client, loop and pool they were started
// with.
void QueueRunner::set_account(std::shared_ptr<mtproto::Client> client,
                              std::shared_ptr<Loop> loop,
                              std::shared_ptr<DownloadBotPool> pool)
{
    {
        std::lock_guard lock(m_core->mutex);
        m_core->client = std::move(client);
        m_core->loop = std::move(loop);
        m_core->pool = std::move(pool);
    }
    m_core->wake.notify_all();
}

// Used for jobs started later whose row has a negative bot limit; running downloads keep their
// choice.
void QueueRunner::set_default_bots(int bot_limit, bool use_bots)
{
    std::lock_guard lock(m_core->mutex);
    m_core->default_bot_limit = bot_limit;
    m_core->default_use_bots = use_bots;
}

// A second call changes nothing, its `scheduling` argument included; enable_scheduling() is the
// way to switch it on later.
void QueueRunner::start(bool scheduling)
{
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->thread.joinable())
            return;
        m_core->scheduling = scheduling;
    }
    m_core->thread = std::thread([core = m_core.get()] { core->run(); });
}

void QueueRunner::enable_scheduling(const std::string& reason)
{
    {
        std::lock_guard lock(m_core->mutex);
        if (!m_core->scheduling)
            logger()->info("Scheduler download attivato: {}", reason);
        m_core->scheduling = true;
        // Queued rows that did not count as work now do, so the old idle state is dropped and
        // publish() works it out again.
        m_core->idle = false;
    }
    m_core->wake.notify_all();
}

bool QueueRunner::scheduling() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->scheduling;
}

// Returns before the job is stored; a store failure shows up in last_store_error(). With
// auto_start false the scheduling flag is left as it is, so the job still starts if scheduling was
// already on.
void QueueRunner::add(dq::NewJob job, bool auto_start)
{
    Core* core = m_core.get();
    core->post([core, job = std::move(job), auto_start] {
        if (!core->checked(core->store.create_job(job)))
            return;
        core->dirty = true;
        if (auto_start) {
            std::lock_guard lock(core->mutex);
            core->scheduling = true;
        }
    });
}

// Queued rows turn paused at once. A running one is only flagged here and turns paused in
// finish_ended() after its download has stopped.
void QueueRunner::pause(std::vector<std::int64_t> ids)
{
    Core* core = m_core.get();
    core->post([core, ids = std::move(ids)] {
        core->stop_running(ids, StopKind::pause);
        for (const auto id : ids)
            (void)core->checked(core->store.set_status_from(id, "paused", {"queued"}));
        core->dirty = true;
    });
}

void QueueRunner::resume(std::vector<std::int64_t> ids)
{
    Core* core = m_core.get();
    core->post([core, ids = std::move(ids)] {
        for (const auto id : ids) {
            const auto row = core->checked(core->store.get_job(id));
            // Other states are skipped, so resuming a running or completed job does not reset it.
            // Scheduling is switched on below even if no id qualified.
            if (row && *row && ((*row)->status == "paused" || (*row)->status == "error"))
                (void)core->checked(core->store.prepare_retry(id, false));
        }
        std::lock_guard lock(core->mutex);
        core->scheduling = true;
        core->dirty = true;
    });
}

void QueueRunner::cancel(std::vector<std::int64_t> ids)
{
    Core* core = m_core.get();
    core->post([core, ids = std::move(ids)] {
        core->stop_running(ids, StopKind::cancel);
        // A cancelled job keeps no resume state (a running one drops it once its download stops).
        for (const auto id : ids) {
            // Read before the status change because the destination path is needed afterwards to
            // find the folders.
            const auto row = core->checked(core->store.get_job(id));
            if (!row || !*row)
                continue;
            // The count guards the deletion: a running row does not match these states, gives 0,
            // and keeps the folders its download is still using until finish_ended() removes them.
            if (core->checked(core->store.set_status_from(id, "canceled", {"queued", "paused", "error"})).value_or(0) > 0)
                dq::remove_resume_folders((*row)->dest_path);
        }
        core->dirty = true;
    });
}

void QueueRunner::retry(std::vector<std::int64_t> ids, bool keep_partial)
{
    Core* core = m_core.get();
    core->post([core, ids = std::move(ids), keep_partial] {
        // Jobs still in `running` are left out, so that their rows and partial data are not reset
        // under a live download.
        std::vector<std::int64_t> idle_ids;
        {
            std::lock_guard lock(core->mutex);
            for (const auto id : ids)
                if (!core->running.contains(id))
                    idle_ids.push_back(id);
        }
        (void)core->checked(core->store.prepare_many_retry(idle_ids, !keep_partial));
        std::lock_guard lock(core->mutex);
        core->scheduling = true;
        core->dirty = true;
    });
}

void QueueRunner::clear_finished()
{
    Core* core = m_core.get();
    core->post([core] {
        (void)core->checked(core->store.clear_terminal_jobs());
        core->dirty = true;
    });
}

// Makes the next publish() read the rows again and send them to the listener even though the
// runner itself changed nothing.
void QueueRunner::reload()
{
    Core* core = m_core.get();
    core->post([core] { core->dirty = true; });
}

// The empty command is what ends the runner's wait; a notify alone would find the wait condition
// still false.
void QueueRunner::schedule()
{
    m_core->post([] {});
}

// Returns false on timeout. `idle` starts out false and is set by the runner's thread, so before
// start() this waits for the whole timeout.
bool QueueRunner::wait_until_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_core->mutex);
    return m_core->idle_changed.wait_for(lock, timeout, [&] { return m_core->idle && m_core->running.empty(); });
}

// True means that the commands have run, not that their effects are over: a paused download may
// still be on its way to its next report.
bool QueueRunner::wait_until_handled(std::chrono::milliseconds timeout)
{
    // Commands run in the order they came: once this one has, so has every one before it.
    auto handled = std::make_shared<std::promise<void>>();
    auto future = handled->get_future();
    // The promise is shared because std::function needs a copyable callable and because the
    // command may run after this call has timed out.
    m_core->post([handled] { handled->set_value(); });
    return future.wait_for(timeout) == std::future_status::ready;
}

// Includes downloads that have ended but have not yet been collected by the runner's next pass.
int QueueRunner::running_count() const
{
    std::lock_guard lock(m_core->mutex);
    return static_cast<int>(m_core->running.size());
}

std::string QueueRunner::last_store_error() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->last_error;
}

} // namespace qv::transfers
