/*
 * Brings the Telegram captions of a list of jobs in line with the index. Worker coroutines share
 * one queue of job indexes; for each job an actor (a bot or the user account) is leased, the live
 * caption is read and compared with the wanted one, and an edit goes out only when they differ.
 * The index is written after Telegram has answered, through the blocking runner. Channel spacing,
 * cooldowns, pauses and machine pressure meet in one wait that runs before each read and each
 * edit. The pool must be ready before workers are counted, and a lease is released before its
 * failure is judged, so no wait holds one.
 */
#include "channels/captions/rewrite.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_primitives.h"
#include "base/async_timeout.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "base/text/unicode.h"
#include "channels/captions/caption_resume.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/client.h"
#include "storage/index/caption_sync.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/connection.h"

namespace qv::channels::captions {

namespace {

namespace sch = identities::scheduler;
namespace ix = storage::index;
using bulk::ActorRef;
using Seconds = std::chrono::duration<double>;
using TimePoint = std::chrono::steady_clock::time_point;

// Takes the diagnostics the run survives without telling the sink, such as a failed lease
// recovery; lines meant for the user go through m_sink.log.
auto logger()
{
    return log::get("channels.caption_rewrite");
}

// Bounds the read and the edit separately, so a job that needs both may spend up to twice this on
// Telegram calls, waits not counted.
constexpr auto kTelegramBound = std::chrono::seconds(35);
// Only the newest errors are joined into a job's final message; a job that goes through many
// rounds would otherwise produce an unbounded text.
constexpr std::size_t kKeptErrors = 8;
// compact() prints a summary line at this count or after kCompactSeconds, whichever comes first.
constexpr int kCompactEvery = 10;
constexpr double kCompactSeconds = 5.0;
// A channel that cools down again for the same reason within this time is not logged again; a new
// reason is logged at once.
constexpr double kCooldownLogSeconds = 60.0;
// Thrown as an exception text and compared by text in process_with_fallback to tell a stop from an
// actor's failure, so every throw caused by a stop has to use this constant.
constexpr const char* kStopped = "stop richiesto";
// Together with kOperation it names the scope in lease recovery and in the worker-count query;
// both uses have to keep the same pair, or they would speak of different operations.
constexpr const char* kPlugin = "telegram_edit";
constexpr const char* kOperation = "edit_caption";

// Clamps negative input to zero, so a remainder that has already elapsed becomes an empty sleep.
// Fractions survive: 0.25 becomes 250 ms.
std::chrono::steady_clock::duration to_duration(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(std::max(0.0, seconds)));
}

// Signed: negative when `to` lies before `from`. wait_for_actor relies on this, as a cooldown that
// has already ended gives a negative value and loses against zero.
double seconds_since(TimePoint from, TimePoint to)
{
    return std::chrono::duration_cast<Seconds>(to - from).count();
}

/// A failure that belongs to the job (its caption, the index, the sync state): it fails the job and never
/// counts against the actor that handled it.
class JobFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// `changed` and `skipped` both mean Telegram carries the wanted caption, with or without an edit.
// `blocked` means no actor was on offer for the channel: it is counted apart from failures and
// writes no state, so the job stays pending.
enum class Outcome
{
    changed,
    skipped,
    failed,
    blocked
};

// Defaults to failed, so a result nobody filled in cannot pass for a success. `error` carries text
// only for failed jobs.
struct JobResult
{
    Outcome outcome = Outcome::failed;
    std::string error;
};

/// Where the job's rows may be stored: (stored ids), (bare channel, id), ("-100" bare, id), each once.
std::vector<std::pair<std::string, std::string>> dirty_key_candidates(const TelegramCaptionJob& job)
{
    // With bare channel 123 and message 7 the plain pairs are (123, 7) and (-100123, 7), after the
    // stored pair if the job has one.
    const std::string bare = ix::bare_cid(job.channel_id);
    const std::string message = text::trimmed_unicode(job.message_id);
    std::vector<std::pair<std::string, std::string>> out;
    const auto add = [&](const std::string& channel, const std::string& id) {
        // A half-empty pair would address no message, so jobs without stored ids simply yield the
        // plain pairs.
        if (channel.empty() || id.empty())
            return;
        const std::pair<std::string, std::string> pair{channel, id};
        if (std::find(out.begin(), out.end(), pair) == out.end())
            out.push_back(pair);
    };
    add(job.encrypted_channel_id, job.encrypted_message_id);
    add(bare, message);
    if (!bare.empty())
        add("-100" + bare, message);
    return out;
}

// Accepts digits only, after trimming: " 42 " gives 42, while "-5", "4.2" and an empty id give
// nothing. Callers must treat nothing as an invalid id, not as message 0.
std::optional<std::int64_t> message_number_of(const std::string& id)
{
    const std::string t = text::trimmed_unicode(id);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return parse_int_text(t);
}

/// The job's files rows: by its stored ids, else by its plain ones (bare or "-100" channel).
std::vector<std::int64_t> job_rowids(storage::sqlite::Database& db,
                                     const ix::IdentifierKeys& keys,
                                     const TelegramCaptionJob& job)
{
    std::vector<std::int64_t> out;
    SQLite::Statement exact(db, "SELECT rowid FROM files WHERE channel_id = ? AND message_id = ?");
    exact.bind(1, job.encrypted_channel_id);
    exact.bind(2, job.encrypted_message_id);
    while (exact.executeStep())
        out.push_back(exact.getColumn(0).getInt64());
    // The stored ids are the exact key; the wider search by plain ids runs only when they match no
    // row.
    if (!out.empty())
        return out;
    const std::string bare = ix::bare_cid(job.channel_id);
    // Both spellings of the channel may lead to the same row, hence the duplicate check before
    // adding.
    for (const auto& channel : {bare, "-100" + bare})
        for (const auto rowid :
             ix::find_file_rowids(db, keys, channel, text::trimmed_unicode(job.message_id)))
            if (std::find(out.begin(), out.end(), rowid) == out.end())
                out.push_back(rowid);
    return out;
}

/// After a caption went out: the index's caption, the message recorded clean, and its queue entries
/// cleared unless they were marked after the job was built or the row changed since. One transaction.
void store_applied(const file_manager::IndexRef& index,
                   const TelegramCaptionJob& job,
                   const std::string& caption,
                   bool edited)
{
    // Runs on the blocking runner with a connection of its own. Each failure it detects itself
    // becomes a JobFailure, since a database problem says nothing about the actor that made the
    // edit.
    auto db = file_manager::get_db_connection(index.db_path, 45.0);
    if (!db.ok())
        throw JobFailure(db.error().message);
    auto written = storage::sqlite::write_transaction(*db.value(), [&](storage::sqlite::Database& conn) {
        const auto rowids = job_rowids(conn, index.keys, job);
        // Stays true when no row is found, so the queue entries of a file that has left the index
        // are cleared too.
        bool unchanged = true;
        SQLite::Statement source(conn, "SELECT COALESCE(file_name, ''), COALESCE(parent_id, '') FROM files WHERE rowid = ?");
        for (const auto rowid : rowids) {
            source.reset();
            source.bind(1, rowid);
            // Compares the row with what the job was built from. If the job was built for "a.mkv"
            // and the row now says "b.mkv", the caption just sent is already out of date and the
            // queue entry has to survive.
            if (source.executeStep() && (source.getColumn(0).getString() != job.source_file_name ||
                                         source.getColumn(1).getString() != job.source_parent_id))
                unchanged = false;
        }
        // When Telegram already had the caption, files.caption is left as it is; only the sync
        // state and the queue entries are touched.
        if (edited) {
            SQLite::Statement update(conn, "UPDATE files SET caption = ? WHERE rowid = ?");
            for (const auto rowid : rowids) {
                update.reset();
                update.bind(1, caption);
                update.bind(2, rowid);
                update.exec();
            }
        }
        // Uses the ids in the form the job stored them, falling back to the plain ones, each on
        // its own.
        const std::string channel = job.encrypted_channel_id.empty() ? job.channel_id : job.encrypted_channel_id;
        const std::string message = job.encrypted_message_id.empty() ? job.message_id : job.encrypted_message_id;
        // Records the name and path the caption was built from, not the row's present ones, so a
        // rename made in the meantime remains visible as a difference.
        ix::record_caption_clean(conn, channel, message, {caption, job.file_name, job.path}, "clean", false);
        if (!unchanged)
            return; // the rename or move is queued again: the next run writes it
        for (const auto& [c, m] : dirty_key_candidates(job))
            ix::clear_caption_file_dirty_marked_until(conn, c, m, job.built_at);
    });
    if (!written.ok())
        throw JobFailure(written.error().message);
}

// Notes the failure under each key the job may be queued by. It throws a plain runtime_error
// because its caller, handle_result, catches and logs it; no actor is being judged at that point.
void store_attempt_error(const file_manager::IndexRef& index, const TelegramCaptionJob& job, const std::string& error)
{
    auto db = file_manager::get_db_connection(index.db_path, 45.0);
    if (!db.ok())
        throw std::runtime_error(db.error().message);
    auto written = storage::sqlite::write_transaction(*db.value(), [&](storage::sqlite::Database& conn) {
        for (const auto& [c, m] : dirty_key_candidates(job))
            ix::record_caption_attempt_error(conn, c, m, error);
    });
    if (!written.ok())
        throw std::runtime_error(written.error().message);
}

// Works on a stored exception_ptr, since the callers handle failures outside the catch block. An
// exception that is not a std::exception gets a fixed text instead of escaping.
std::string text_of(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "errore sconosciuto";
}

// Seconds Telegram asked to wait, or 0 when the failure is no flood wait; callers branch on > 0.
int flood_of(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return bulk::flood_wait_seconds(e);
    } catch (...) {
    }
    return 0;
}

// Rethrows to reach the real dynamic type, so `test` may use dynamic_cast. For anything not
// derived from std::exception the test is not run and the answer is false.
template <class Test> bool is(const std::exception_ptr& error, Test test)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return test(e);
    } catch (...) {
    }
    return false;
}

} // namespace

// Has to be owned by a shared_ptr: run() calls shared_from_this() to keep the object alive in each
// worker. One object serves one run, as the channel pacing, the counters and the pool are not
// reset by run().
class CaptionRewrite : public std::enable_shared_from_this<CaptionRewrite>
{
public:
    // The clock is read from m_options because the parameter has been moved from by then. Members
    // initialise in declaration order, so m_options has to stay declared above m_clock.
    CaptionRewrite(std::vector<TelegramCaptionJob> jobs, RewriteOptions options, RewriteSink sink, StopToken stop, PauseFlag pause)
        : m_jobs(std::move(jobs))
        , m_options(std::move(options))
        , m_sink(std::move(sink))
        , m_stop(std::move(stop))
        , m_pause(std::move(pause))
        , m_clock(*m_options.services.clock)
        , m_random(std::random_device{}())
    {
        // The hooks capture a bare `this`, so they must not outlive the run, and the object must
        // not be copied or moved to another address.
        m_hooks.stopped = [this] { return stopped(); };
        m_hooks.paused = [this] { return paused(); };
        m_hooks.log = [this](const std::string& line) { log(line); };
    }

    Awaitable<RewriteResult> run();

private:
    // Pacing state of one channel, shared by all actors that work on it: a cooldown caused by one
    // bot holds back the others too.
    struct Channel
    {
        // Set both when an edit leaves and when it returns; empty until the first edit, which
        // therefore waits for no gap.
        std::optional<TimePoint> last_edit;
        // The default is the clock's epoch, which reads as a cooldown long over.
        TimePoint cooldown_until{};
        std::string cooldown_reason;
        std::optional<TimePoint> cooldown_logged_at;
        // Raised at most once, by degrade_channel_rate, and not lowered again during the run.
        double rate_delay = bulk::CAPTION_CHANNEL_RATE_DELAY_SEC;
        // Created at the first edit by the user account; bots are paced by last_edit and
        // rate_delay instead.
        std::unique_ptr<bulk::RollingWindowWriteLimiter> limiter;
    };

    [[nodiscard]] bool stopped() const { return m_stop.stop_requested(); }
    [[nodiscard]] bool paused() const { return m_pause && m_pause->load(); }
    void log(const std::string& line) const
    {
        if (m_sink.log)
            m_sink.log(line);
    }
    [[nodiscard]] TimePoint now() const { return m_clock.steady_now(); }
    // Creates the entry on first use. References into a std::map survive later insertions, which
    // matters because process_one keeps one across a co_await while other workers may add
    // channels.
    Channel& channel(const std::string& bare) { return m_channels[bare]; }
    bulk::PressureProbe& pressure() const
    {
        return m_options.services.pressure ? *m_options.services.pressure : bulk::PressureProbe::system();
    }
    // May be null; lease recovery and the worker recommendation are then skipped and the run goes
    // on without them.
    [[nodiscard]] sch::AsyncBotRuntime* scheduler() const { return m_options.services.bots.scheduler.get(); }

    Awaitable<void> prepare_pool();
    [[nodiscard]] int worker_count_hint() const;
    Awaitable<int> worker_count();
    Awaitable<void> worker(std::shared_ptr<std::deque<std::size_t>> queue);
    Awaitable<void> run_job(std::size_t at);
    Awaitable<JobResult> process_with_fallback(const TelegramCaptionJob& job);
    Awaitable<Outcome> process_one(ActorRef actor, const TelegramCaptionJob& job);
    Awaitable<Outcome> process_as(ActorRef actor, const TelegramCaptionJob& job);
    Awaitable<void> recover_channel_leases(std::string bare);
    Awaitable<bool> wait_for_actor(ActorRef actor, std::string bare, bool spacing);
    Awaitable<void> wait_for_headroom();
    Awaitable<void> wait_for_channel(std::string bare);
    Awaitable<bool> sleep_unless_stopped(double seconds);
    void cooldown_channel(const std::string& bare, double seconds, const std::string& reason);
    void degrade_channel_rate(const std::string& bare);
    Awaitable<void> handle_result(const TelegramCaptionJob& job, JobResult result);
    Awaitable<void> mark_state(const TelegramCaptionJob& job, std::string status, std::string result, std::string error);
    void compact(bool edit, const std::string& actor, const std::string& title);
    void progress(int done, bool force);

    std::vector<TelegramCaptionJob> m_jobs;
    RewriteOptions m_options;
    RewriteSink m_sink;
    StopToken m_stop;
    PauseFlag m_pause;
    Clock& m_clock;
    bulk::WaitHooks m_hooks;
    std::mt19937 m_random;
    std::shared_ptr<bulk::TelegramActorPool> m_pool;
    // True only when prepare_pool built the pool, which makes run() responsible for closing it.
    bool m_own_pool = false;
    RewriteResult m_result;
    std::map<std::string, Channel> m_channels;
    // Serialises the user account; bots do not take it.
    AsyncMutex m_main_lock;
    // Counts each handled job whatever its outcome, so progress can reach the total even when jobs
    // fail or are blocked.
    int m_finished = 0;
    int m_compact_edits = 0, m_compact_unchanged = 0;
    std::string m_compact_last_actor, m_compact_last_title;
    std::optional<TimePoint> m_compact_at;
    int m_progress_value = -1;
    std::optional<TimePoint> m_progress_at;
    // Shared by all workers, so a loaded machine yields one log line per interval and not one per
    // worker.
    std::optional<TimePoint> m_pressure_logged_at;
};

// The order matters: worker_count() reads the actors that prepare_pool() has put in place, and the
// summaries and close() come after the last worker has finished.
Awaitable<RewriteResult> CaptionRewrite::run()
{
    m_result = RewriteResult{};
    m_result.total = static_cast<int>(m_jobs.size());
    const RewriteServices& services = m_options.services;
    // Without these services nothing can be tried: all jobs count as failed, no pool is built and
    // no job state is written.
    if (!services.client || !services.runner || !services.clock) {
        log("[caption] Client Telegram non disponibile.");
        m_result.failed = m_result.total;
        co_return m_result;
    }
    co_await prepare_pool();
    const int workers = co_await worker_count();
    log(fmt::format("[caption] Coda pronta: {} file, {} attori Telegram, worker dinamici={}.",
                    m_result.total,
                    std::max<std::size_t>(1, m_pool->actors().size()),
                    workers));
    auto queue = std::make_shared<std::deque<std::size_t>>();
    for (std::size_t i = 0; i < m_jobs.size(); ++i)
        queue->push_back(i);
    // A single worker runs inside this coroutine and needs no group; an exception leaving it would
    // leave run() as well, while in the group it ends just that worker.
    if (workers <= 1) {
        co_await worker(queue);
    } else {
        log(fmt::format("[caption] Modalita' dinamica: {} worker su bot con permesso edit. Ogni job usa un lease "
                        "centrale e lo rilascia subito.",
                        workers));
        TaskGroup group(co_await boost::asio::this_coro::executor, "caption rewrite");
        auto self = shared_from_this();
        // The coroutine lambda receives its data as parameters, not captures: parameters are
        // copied into the coroutine frame, whereas captures would die with the temporary lambda
        // before the worker has finished.
        for (int i = 0; i < workers; ++i) {
            group.spawn([](std::shared_ptr<CaptionRewrite> run, std::shared_ptr<std::deque<std::size_t>> jobs) -> Awaitable<void> {
                // A worker that breaks off is logged and its siblings go on draining the shared
                // queue; only the job it held is lost to them.
                try {
                    co_await run->worker(std::move(jobs));
                } catch (const std::exception& e) {
                    run->log(fmt::format("[caption] Worker interrotto: {}", bulk::exc_label(&e)));
                }
            }(self, queue));
        }
        co_await group.join();
    }
    // Prints what compact() still held back. With 23 quick edits, two lines of ten have appeared
    // and this one reports the last 3.
    if (m_compact_edits > 0)
        log(fmt::format("[caption] OK x{} ultimi completati.", m_compact_edits));
    if (m_compact_unchanged > 0)
        log(fmt::format("[caption] Gia' corrette x{} ultime.", m_compact_unchanged));
    // Reflects the stop request, not the queue: a stop that arrives during the last job still
    // gives "stopped".
    m_result.status = stopped() ? "stopped" : "done";
    // A pool passed in by the caller stays open unless close_actor_pool asks otherwise, so it can
    // serve another run.
    if (m_own_pool || m_options.close_actor_pool)
        co_await m_pool->close();
    co_return m_result;
}

// Leaves m_pool set in each of its paths: the caller's pool, a pool reduced to the user account,
// or a started pool with bots.
Awaitable<void> CaptionRewrite::prepare_pool()
{
    const RewriteServices& services = m_options.services;
    if (m_options.actor_pool) {
        m_pool = m_options.actor_pool;
        // A shared pool may already be running from an earlier use and is then taken as it is.
        if (!m_pool->started())
            co_await m_pool->start();
        co_return;
    }
    m_own_pool = true;
    std::vector<std::string> channels;
    for (const auto& job : m_jobs)
        channels.push_back(job.channel_id);
    bulk::ActorPoolServices pool_services;
    pool_services.main_client = services.client;
    pool_services.bots = services.bots;
    // The bot services get this run's clock and runner, replacing whatever they carried, so pool
    // and rewrite measure time by the same clock.
    pool_services.bots.clock = services.clock;
    pool_services.bots.runner = services.runner;
    pool_services.log = m_sink.log;
    pool_services.active_streams = services.active_streams;
    bulk::ActorPoolOptions pool_options;
    pool_options.required_permission = "edit";
    m_pool = std::make_shared<bulk::TelegramActorPool>(std::move(pool_services), channels, pool_options);
    // With bots switched off the pool holds just the user account; lease recovery and start() are
    // both skipped.
    if (!m_options.use_bots) {
        m_pool->set_actors({m_pool->main_actor()});
        co_return;
    }
    // Leases left behind by an interrupted run are recovered before the pool starts, so they do
    // not take up the slots this run needs.
    if (auto* runtime = scheduler()) {
        std::int64_t recovered = 0;
        for (const auto& bare : m_pool->channels()) {
            sch::LeaseScope scope{kPlugin, kOperation, bare};
            // The try sits inside the loop, so a channel whose recovery fails does not keep the
            // others from being recovered.
            try {
                const auto done = co_await runtime->recover_active_leases(scope, "interrupted", "caption_worker_start");
                if (done.ok())
                    recovered += done->recovered_leases;
            } catch (const std::exception& e) {
                logger()->debug("Recupero lease caption fallito: {}", e.what());
            }
        }
        if (recovered > 0)
            log(fmt::format("[caption] Recuperate {} operazioni caption rimaste appese.", recovered));
        try {
            const auto cleaned = co_await runtime->cleanup_expired();
            if (!cleaned.ok())
                logger()->debug("Pulizia lease runtime caption fallita: {}", cleaned.error().message);
        } catch (const std::exception& e) {
            logger()->debug("Pulizia lease runtime caption fallita: {}", e.what());
        }
    }
    co_await m_pool->start();
}

// Upper bound for useful parallelism: distinct bot identities that serve at least one job channel.
// Two actors with the same identity count once, since they are the same bot. The user account is
// left out, so 0 means no suitable bot.
int CaptionRewrite::worker_count_hint() const
{
    std::set<std::string> job_channels;
    for (const auto& job : m_jobs)
        job_channels.insert(ix::bare_cid(job.channel_id));
    std::set<std::string> identities;
    for (const auto& actor : m_pool->actors()) {
        if (actor->main)
            continue;
        const bool shares = job_channels.empty() || std::any_of(actor->channels.begin(), actor->channels.end(),
                                                                [&](const std::string& c) { return job_channels.contains(c); });
        if (shares)
            identities.insert(actor->identity());
    }
    return static_cast<int>(identities.size());
}

// Final count lies between 1 and the number of jobs, except that an empty list gives 0. With 3
// jobs, 5 bots and a limit of 4: min(5, 4) is 4, min(3, 4) is 3, so 3 workers.
Awaitable<int> CaptionRewrite::worker_count()
{
    const int jobs = static_cast<int>(m_jobs.size());
    if (jobs <= 1)
        co_return jobs;
    std::int64_t count = worker_count_hint();
    // Without bots only the user account is left, and m_main_lock would make further workers queue
    // behind each other anyway.
    if (count <= 0)
        co_return 1;
    std::set<std::string> job_channels;
    for (const auto& job : m_jobs)
        job_channels.insert(ix::bare_cid(job.channel_id));
    // The query carries a single channel id, so the scheduler is asked only when all jobs belong
    // to one channel; otherwise the local hint stands.
    if (auto* runtime = scheduler(); runtime && job_channels.size() == 1) {
        sch::WorkerCountQuery query;
        query.candidates = count;
        query.channel_id = *job_channels.begin();
        query.plugin = kPlugin;
        query.operation = kOperation;
        query.permission = "edit";
        query.desired = count;
        query.min_required = 0;
        query.operation_id =
            "caption-workers:" + (m_options.session_key.empty() ? *job_channels.begin() : m_options.session_key);
        // The recommendation is optional: an error result or an exception keeps the hint computed
        // above.
        try {
            const auto recommended = co_await runtime->recommended_worker_count(std::move(query));
            if (recommended.ok())
                count = *recommended;
            else
                logger()->debug("Calcolo worker caption da runtime centrale fallito: {}", recommended.error().message);
        } catch (const std::exception& e) {
            logger()->debug("Calcolo worker caption da runtime centrale fallito: {}", e.what());
        }
    }
    if (const auto& limit = m_options.services.settings.caption_bot_actor_limit)
        count = std::min<std::int64_t>(count, *limit);
    // The lower bound of 1 also covers a recommendation or a configured limit of 0, which would
    // otherwise leave the queue untouched.
    co_return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(jobs, count)));
}

// Takes jobs until the queue is empty or a stop is requested. After a stop the remaining indexes
// stay in the queue and enter none of the result counters.
Awaitable<void> CaptionRewrite::worker(std::shared_ptr<std::deque<std::size_t>> queue)
{
    while (!stopped() && !queue->empty()) {
        const std::size_t at = queue->front();
        // There is no suspension between the empty check and this pop, so another coroutine on the
        // same thread cannot take the same index. Keep any co_await out of this stretch.
        queue->pop_front();
        co_await run_job(at);
    }
}

Awaitable<void> CaptionRewrite::run_job(std::size_t at)
{
    // The reference is held across awaits, which works because m_jobs is not changed once the run
    // has begun.
    const TelegramCaptionJob& job = m_jobs[at];
    JobResult result;
    // An exception from the job becomes a failed result, so it is counted and reported and the
    // worker moves on to the next job.
    try {
        result = co_await process_with_fallback(job);
    } catch (const std::exception& e) {
        result = JobResult{Outcome::failed, bulk::exc_label(&e)};
    }
    co_await handle_result(job, result);
    ++m_finished;
    progress(m_finished, m_finished >= m_result.total);
}

// Works in rounds. Each round asks the pool for candidates and tries them in order; it ends in a
// result, in giving up, or in a wait followed by a new round when the channel had no free slot.
// `passes` counts only those slot waits, so a job that fails on its actors does not use up rounds.
Awaitable<JobResult> CaptionRewrite::process_with_fallback(const TelegramCaptionJob& job)
{
    // A caption the index cannot give fails the job before any actor is taken.
    const auto expected = expected_caption(job, m_options.include_file_name, m_options.include_path);
    if (!expected.ok())
        co_return JobResult{Outcome::failed, expected.error().message};
    const std::string bare = ix::bare_cid(job.channel_id);
    // Saved Messages belong to the user account, so it is the only candidate and the pool's
    // selection is bypassed.
    const bool saved = job.peer_kind == "self";
    std::vector<std::string> errors;
    int passes = 0;
    bool give_up = false;
    while (!stopped() && !give_up) {
        // From the second round on, stale leases are cleared first, as they may be what kept the
        // channel full.
        if (passes > 0)
            co_await recover_channel_leases(bare);
        std::vector<ActorRef> candidates;
        if (saved)
            candidates.push_back(m_pool->main_actor());
        else
            candidates = co_await m_pool->candidates_for(bare);
        const bool any_bot = std::any_of(candidates.begin(), candidates.end(), [](const ActorRef& a) { return a && !a->main; });
        // The channel has a bot but none is on offer, so the bots are busy. The job waits for one
        // even if the user account is among the candidates, rather than falling back to it.
        if (!saved && m_pool->has_bot_for_channel(bare) && !any_bot) {
            ++passes;
            const std::string reason = co_await m_pool->priority_pressure_reason(bare);
            // A non-empty reason means the pool explains the shortage by priority pressure. That
            // wait has no round limit and ends when the pressure does or on a stop; without a
            // reason the rounds are limited.
            if (!reason.empty()) {
                if (passes == 1 || passes % 12 == 0)
                    log(fmt::format("[caption] Canale {}: {}; attendo lease.", bare, reason));
                // The wait grows with the rounds: 0.15 s at first, 0.6 s at the fourth, and from
                // the seventh on (1.05) it is held at 1 s.
                co_await bulk::wait_for_bot_resource_change(m_clock, std::min(1.0, 0.15 * passes), m_hooks);
            } else {
                cooldown_channel(bare, bulk::CAPTION_CHANNEL_LIMIT_COOLDOWN_SEC, "bot caption occupati, attendo lease");
                co_await wait_for_channel(bare);
                give_up = passes >= bulk::CAPTION_CHANNEL_LIMIT_MAX_ROUNDS;
            }
        } else if (candidates.empty() || !candidates.front()) {
            if (saved)
                co_return JobResult{Outcome::failed, "account principale non disponibile per i Messaggi salvati"};
            // Nobody can edit here now, which may change later: blocked keeps the job pending
            // instead of failing it.
            co_return JobResult{Outcome::blocked, {}};
        } else {
            // Set when the runtime refuses a lease for a passing reason; it turns the end of this
            // round into a wait and a retry instead of giving up.
            bool channel_limit = false;
            for (std::size_t i = 0; i < candidates.size() && !stopped(); ++i) {
                const ActorRef actor = candidates[i];
                const bool has_next = i + 1 < candidates.size();
                sch::LeaseHandle lease;
                std::exception_ptr failure;
                Outcome outcome = Outcome::failed;
                try {
                    // Acquiring is inside the try so that a refused lease passes through the same
                    // classification as a failed edit.
                    lease = co_await m_pool->acquire_actor(actor, bare, 0);
                    outcome = co_await process_as(actor, job);
                } catch (...) {
                    // The exception is only stored here, because co_await is not allowed inside a
                    // catch handler and everything that follows awaits.
                    failure = std::current_exception();
                }
                if (!failure) {
                    co_await m_pool->record_actor_success(actor, bare);
                    co_await m_pool->release_actor(lease, "done", "");
                    co_return JobResult{outcome, {}};
                }
                const std::string label = bulk::exc_label(failure);
                // Released before the failure is classified: a flood wait can last minutes, and
                // the lease would block other work all that time.
                co_await m_pool->release_actor(lease, "error", label);
                // The next actor would meet the same caption, message or index problem, so the job
                // ends here and nothing is recorded against this actor.
                if (is(failure, [](const std::exception& e) { return dynamic_cast<const JobFailure*>(&e) != nullptr; }))
                    co_return JobResult{Outcome::failed, text_of(failure)};
                // Both conditions count: a real failure that happens to coincide with a stop is
                // still classified below.
                if (stopped() && text_of(failure) == kStopped) {
                    errors.push_back(actor->name + ": " + kStopped);
                    break; // a stop is no fault of the actor
                }
                // The bot runtime declined to hand out the actor, so Telegram was not reached;
                // such a failure is not searched for a flood wait.
                const bool refusal = is(failure, [](const std::exception& e) {
                    return dynamic_cast<const sch::BotRuntimeUnavailable*>(&e) != nullptr;
                });
                const int flood = refusal ? 0 : flood_of(failure);
                // The shortage belongs to the channel, so trying the next candidate is pointless:
                // the channel cools down and a new round picks candidates afresh.
                if (refusal && is(failure, [](const std::exception& e) { return bulk::bot_runtime_unavailable_is_transient(e); })) {
                    co_await recover_channel_leases(bare);
                    cooldown_channel(bare, bulk::CAPTION_CHANNEL_LIMIT_COOLDOWN_SEC, "attendo slot caption sul canale");
                    errors.push_back(actor->name + ": " + label + ", riprovo");
                    channel_limit = true;
                    break;
                }
                if (refusal) {
                    // Only a missing permission takes the actor off the channel; after any other
                    // refusal it stays available for later jobs.
                    if (is(failure, [](const std::exception& e) { return bulk::bot_runtime_unavailable_is_permission(e); }))
                        m_pool->mark_actor_unusable_for_channel(actor, bare, text_of(failure));
                    errors.push_back(actor->name + ": " + label);
                } else if (flood > 0) {
                    // A flood slows the channel as well as the actor. A wait of 30 s sets a
                    // cooldown of 37 s plus jitter, and the next candidate observes it too, since
                    // wait_for_actor reads the channel's cooldown.
                    degrade_channel_rate(bare);
                    cooldown_channel(bare, flood + 7.0, "FloodWait su " + actor->name);
                    const std::string rotation = has_next ? "next_actor" : "wait_retry";
                    co_await m_pool->record_actor_exception(actor, bare, failure, 1, rotation, !has_next);
                    if (has_next) {
                        log(fmt::format("[caption] FloodWait {} {}s: provo altro attore.", actor->name, flood));
                        errors.push_back(fmt::format("{}: FloodWait {}s, ruotato", actor->name, flood));
                    } else {
                        log(fmt::format("[caption] FloodWait {}: attendo {}s.", actor->name, flood));
                        // With no other actor left, this one sleeps out the flood and gets exactly
                        // one more try. No lease is held meanwhile; a new one is taken afterwards.
                        const bool waited = co_await sleep_unless_stopped(flood + 7.0);
                        if (!waited) {
                                    break;
                        }
                        sch::LeaseHandle retry_lease;
                        std::exception_ptr retry_failure;
                        Outcome retried = Outcome::failed;
                        try {
                            retry_lease = co_await m_pool->acquire_actor(actor, bare, 1);
                            retried = co_await process_as(actor, job);
                        } catch (...) {
                            retry_failure = std::current_exception();
                        }
                        if (!retry_failure) {
                            co_await m_pool->record_actor_success(actor, bare);
                            co_await m_pool->release_actor(retry_lease, "done", "");
                            co_return JobResult{retried, {}};
                        }
                        const std::string retry_label = bulk::exc_label(retry_failure);
                        co_await m_pool->release_actor(retry_lease, "error", retry_label);
                        if (is(retry_failure, [](const std::exception& e) { return dynamic_cast<const JobFailure*>(&e) != nullptr; }))
                            co_return JobResult{Outcome::failed, text_of(retry_failure)};
                        errors.push_back(actor->name + ": " + text_of(retry_failure));
                        co_await m_pool->record_actor_exception(actor, bare, retry_failure, 2, "failed_retry", false);
                        // A second flood leaves the actor usable for later jobs. A permission
                        // error, or any failure that is no flood, removes it from this channel.
                        const bool drop = is(retry_failure, [](const std::exception& e) {
                            return bulk::caption_edit_permission_error(e) || bulk::flood_wait_seconds(e) <= 0;
                        });
                        if (drop)
                            m_pool->mark_actor_unusable_for_channel(actor, bare, retry_label);
                    }
                } else {
                    // Whatever is neither a job failure, a stop, a refusal nor a flood is put down
                    // to the actor: it loses this channel and the loop goes on to the next
                    // candidate.
                    errors.push_back(actor->name + ": " + text_of(failure));
                    co_await m_pool->record_actor_exception(actor, bare, failure, 1, has_next ? "next_actor" : "none", false);
                    m_pool->mark_actor_unusable_for_channel(actor, bare, label);
                }
            }
            if (channel_limit) {
                ++passes;
                const std::string reason = co_await m_pool->priority_pressure_reason(bare);
                // Even at the round limit the job keeps waiting as long as priority pressure
                // explains the shortage.
                if (passes >= bulk::CAPTION_CHANNEL_LIMIT_MAX_ROUNDS && reason.empty())
                    give_up = true;
                else
                    co_await wait_for_channel(bare);
            } else {
                // Each candidate has had its turn, or a stop broke the loop; another round would
                // repeat the same failures.
                give_up = true;
            }
        }
    }
    // Drops the oldest entries: of 11 errors the first 3 go and the last 8 stay.
    if (errors.size() > kKeptErrors)
        errors.erase(errors.begin(), errors.end() - static_cast<std::ptrdiff_t>(kKeptErrors));
    std::string joined;
    for (const auto& e : errors)
        joined += (joined.empty() ? "" : "; ") + e;
    co_return JobResult{Outcome::failed, joined.empty() ? "nessun client disponibile" : joined};
}

// The lock spans the whole of process_one, waits and index write included, so a second worker with
// the user account does not even read before the first is finished.
Awaitable<Outcome> CaptionRewrite::process_as(ActorRef actor, const TelegramCaptionJob& job)
{
    if (!actor->main) {
        const Outcome outcome = co_await process_one(actor, job);
        co_return outcome;
    }
    // One worker at a time uses the user account.
    auto held = co_await m_main_lock.lock();
    const Outcome outcome = co_await process_one(actor, job);
    held.unlock();
    co_return outcome;
}

// Reads before it writes: the caption is rebuilt from the live text, so an unneeded edit is
// avoided. The exception type decides who is blamed: JobFailure ends the job, any other type is
// judged against the actor by process_with_fallback.
Awaitable<Outcome> CaptionRewrite::process_one(ActorRef actor, const TelegramCaptionJob& job)
{
    const std::string bare = ix::bare_cid(job.channel_id);
    // Without spacing: a read has to respect the bot's own rate and the cooldown, but not the
    // channel's gap between edits.
    const bool ready = co_await wait_for_actor(actor, bare, false);
    if (!ready)
        throw std::runtime_error(kStopped);
    // The peer depends on the actor, so a failure here is a plain runtime_error and leaves the
    // other candidates their chance.
    const auto peer_of = caption_peer_for_job(job, actor->main);
    if (!peer_of.ok())
        throw std::runtime_error(peer_of.error().message);
    const auto number = message_number_of(job.message_id);
    if (!number)
        throw JobFailure("message_id non valido: '" + job.message_id + "'");
    const mtproto::PeerRef peer = peer_of->saved_messages ? mtproto::PeerRef(mtproto::Self{})
                                                          : mtproto::PeerRef(mtproto::PeerId(peer_of->channel));
    const auto id = static_cast<mtproto::MessageId>(*number);
    std::vector<mtproto::MessageId> ids{id};
    auto reading = actor->client->get_messages(peer, ids);
    const std::vector<std::optional<mtproto::Message>> found =
        co_await with_timeout(m_clock, kTelegramBound, std::move(reading));
    // Marks the end of the read, so the edit that may follow waits out the bot's delay from here.
    actor->last_at = now();
    if (found.empty() || !found.front())
        throw JobFailure("messaggio Telegram non trovato");
    const std::string live = found.front()->text.text;
    storage::CaptionBuild args;
    // Both the live and the indexed caption go in; the file name and path come from the job.
    args.telegram_caption = live;
    args.db_caption = job.current_caption;
    args.file_name = job.file_name;
    args.path = job.path;
    args.include_file_name = m_options.include_file_name;
    args.include_path = m_options.include_path;
    args.part_index = job.part_index;
    args.part_total = job.part_total;
    if (job.update_original_path)
        args.original_path = job.original_path;
    args.update_original_path = job.update_original_path;
    const auto wanted = build_quiverly_caption(args);
    if (!wanted.ok())
        throw JobFailure(wanted.error().message);
    const std::string caption = wanted.value();
    const auto index = m_options.services.index;
    // Compared after trimming, so blanks or line breaks at the ends alone do not cost an edit.
    if (text::trimmed_unicode(caption) == text::trimmed_unicode(live)) {
        // Captures copies, as the work runs on the blocking runner and must not depend on this
        // frame's locals.
        std::function<void()> clean = [index, job, caption] { store_applied(index, job, caption, false); };
        co_await m_options.services.runner->run(clean);
        compact(false, actor->name, job.title());
        co_return Outcome::skipped;
    }
    // Now with spacing, as an edit is about to leave. Time has passed since the first wait, so
    // pause, pressure and cooldown are checked again as well.
    const bool spaced = co_await wait_for_actor(actor, bare, true);
    if (!spaced)
        throw std::runtime_error(kStopped);
    // wait_for_actor applies no per-actor delay or edit gap to the user account; this rolling
    // window per channel is what limits its writes.
    if (actor->main) {
        Channel& state = channel(bare);
        if (!state.limiter)
            state.limiter = std::make_unique<bulk::RollingWindowWriteLimiter>(m_options.services.settings.write_limit,
                                                                              m_options.services.settings.write_window_seconds,
                                                                              "main-user caption canale " + bare,
                                                                              m_clock);
        const bool slot = co_await state.limiter->wait_for_slot(m_hooks);
        if (!slot)
            throw std::runtime_error(kStopped);
    }
    mtproto::EditOptions edit;
    edit.text = mtproto::FormattedText{caption, {}};
    // Taken after all waits, so the slow-call message below measures the Telegram call alone.
    const auto started = now();
    // The gap is taken as the edit leaves, so a second worker of the channel waits for it too.
    channel(bare).last_edit = started;
    auto editing = actor->client->edit_message(peer, id, std::move(edit));
    (void)co_await with_timeout(m_clock, kTelegramBound, std::move(editing));
    const double took = seconds_since(started, now());
    if (took >= 5.0)
        log(fmt::format("[caption] Chiamata edit_message lenta: {:.1f}s su {} canale {}.",
                        took,
                        actor->name.empty() ? "attore" : actor->name,
                        bare));
    actor->last_at = now();
    // Moved forward once the call has returned, so the next gap runs from the end of a slow edit
    // and not from its start.
    channel(bare).last_edit = now();
    // Stored only after edit_message has returned: a refused or timed-out edit throws before this
    // point and leaves the index as it was.
    std::function<void()> store = [index, job, caption] { store_applied(index, job, caption, true); };
    co_await m_options.services.runner->run(store);
    compact(true, actor->name, job.title());
    co_return Outcome::changed;
}

// Clears expired leases in general, then those of this channel and operation. Purely helpful: a
// failure is logged at debug level and the caller goes on waiting as usual.
Awaitable<void> CaptionRewrite::recover_channel_leases(std::string bare)
{
    auto* runtime = scheduler();
    if (!runtime)
        co_return;
    try {
        (void)co_await runtime->cleanup_expired();
        sch::LeaseScope scope{kPlugin, kOperation, bare};
        (void)co_await runtime->recover_active_leases(scope, "interrupted", "caption_channel_wait");
    } catch (const std::exception& e) {
        logger()->debug("Recupero lease runtime caption per canale fallito: {}", e.what());
    }
}

// Holds work back while the pressure probe gives a reason. It also returns on a stop, without
// saying so; wait_for_actor checks stopped() right after.
Awaitable<void> CaptionRewrite::wait_for_headroom()
{
    while (!stopped()) {
        const std::string reason = pressure().reason();
        if (reason.empty())
            co_return;
        if (!m_pressure_logged_at ||
            seconds_since(*m_pressure_logged_at, now()) >= bulk::CAPTION_PRESSURE_LOG_INTERVAL_SEC) {
            m_pressure_logged_at = now();
            log(fmt::format("[caption] Pausa protettiva: {}. Riprendo appena il carico rientra.", reason));
        }
        co_await m_clock.sleep_for(to_duration(bulk::CAPTION_PRESSURE_SLEEP_SEC));
        (void)co_await bulk::wait_while_paused(m_clock, m_hooks);
    }
}

// Returns true when the actor may call now and false when the run is stopping. With `spacing` a
// bot also waits for the channel's gap since the last edit; the user account is held only by
// pause, pressure and cooldown.
Awaitable<bool> CaptionRewrite::wait_for_actor(ActorRef actor, std::string bare, bool spacing)
{
    const bool going = co_await bulk::wait_while_paused(m_clock, m_hooks);
    if (!going)
        co_return false;
    co_await wait_for_headroom();
    while (!stopped()) {
        const TimePoint at = now();
        // The waits overlap rather than add up: with 0.4 s left for the bot, 1.2 s for the channel
        // and 0.9 s of cooldown, the result is 1.2 s.
        double wait = 0;
        if (actor && !actor->main && actor->last_at)
            wait = std::max(wait, bulk::CAPTION_RATE_DELAY_SEC - seconds_since(*actor->last_at, at));
        // Read anew in each turn, because other workers may have edited or started a cooldown
        // while this one slept.
        Channel& state = channel(bare);
        if (spacing && actor && !actor->main && state.last_edit) {
            // A loaded machine can stretch the gap but not shorten it below the channel's own
            // rate.
            const double delay = std::max(state.rate_delay, pressure().resource_delay());
            wait = std::max(wait, delay - seconds_since(*state.last_edit, at));
        }
        wait = std::max(wait, seconds_since(at, state.cooldown_until));
        // Below a microsecond the remainder is rounding: a sleep of it would not move the clock.
        if (wait <= 1e-6)
            co_return true;
        // Sleeps in slices of at most 0.25 s, so a stop, a pause or a longer cooldown takes effect
        // soon.
        co_await m_clock.sleep_for(to_duration(std::min(0.25, wait)));
        const bool still = co_await bulk::wait_while_paused(m_clock, m_hooks);
        if (!still)
            co_return false;
    }
    co_return false;
}

Awaitable<void> CaptionRewrite::wait_for_channel(std::string bare)
{
    // A bot that has never called, with channel spacing: the channel's gap and cooldown.
    auto fresh = std::make_shared<bulk::TelegramActor>();
    fresh->name = "bot";
    (void)co_await wait_for_actor(fresh, bare, true);
}

// The deadline is fixed at the start, so the slices do not add up to drift. Returns false if a
// stop came, even at the very end. It takes no notice of a pause.
Awaitable<bool> CaptionRewrite::sleep_unless_stopped(double seconds)
{
    const auto deadline = now() + to_duration(seconds);
    while (!stopped() && now() < deadline) {
        const double left = seconds_since(now(), deadline);
        co_await m_clock.sleep_for(to_duration(std::min(0.25, left)));
    }
    co_return !stopped();
}

// Extends the channel's cooldown, never shortens it: if it already ends in 50 s, a new request for
// 37 s changes nothing. The logged figure is the requested wait with its fraction cut off.
void CaptionRewrite::cooldown_channel(const std::string& bare, double seconds, const std::string& reason)
{
    double jitter = 0;
    // An injected source makes the jitter predictable; otherwise 0.05 to 0.65 s is added, so
    // channels cooled for the same time do not resume at the same instant.
    if (m_options.services.cooldown_jitter) {
        jitter = m_options.services.cooldown_jitter();
    } else {
        std::uniform_real_distribution<double> spread(0.05, 0.65);
        jitter = spread(m_random);
    }
    const double wait = std::max(seconds, 0.0) + jitter;
    Channel& state = channel(bare);
    const TimePoint at = now();
    state.cooldown_until = std::max(state.cooldown_until, at + to_duration(wait));
    if (reason != state.cooldown_reason || !state.cooldown_logged_at ||
        seconds_since(*state.cooldown_logged_at, at) >= kCooldownLogSeconds) {
        state.cooldown_reason = reason;
        state.cooldown_logged_at = at;
        log(fmt::format("[caption] Canale {} in attesa {}s: {}.", bare, static_cast<int>(wait), reason));
    }
}

// A single step down; repeated floods change nothing more and log nothing more. The line shows
// edits per minute: a delay of 4 s would read as 15.
void CaptionRewrite::degrade_channel_rate(const std::string& bare)
{
    Channel& state = channel(bare);
    if (state.rate_delay >= bulk::CAPTION_CHANNEL_DEGRADED_RATE_DELAY_SEC)
        return;
    state.rate_delay = bulk::CAPTION_CHANNEL_DEGRADED_RATE_DELAY_SEC;
    log(fmt::format("[caption] Flood rilevato: canale {} ridotto a {}/min.",
                    bare,
                    static_cast<int>(60.0 / bulk::CAPTION_CHANNEL_DEGRADED_RATE_DELAY_SEC)));
}

// Turns a result into counters, log lines and stored state. It runs once per handled job, after
// all retries.
Awaitable<void> CaptionRewrite::handle_result(const TelegramCaptionJob& job, JobResult result)
{
    switch (result.outcome) {
    case Outcome::failed: {
        ++m_result.failed;
        log(fmt::format("[caption] ERRORE {}: {}", job.title(), result.error));
        co_await mark_state(job, "failed", "", result.error);
        const auto index = m_options.services.index;
        const std::string error = result.error;
        // Kept apart from the resume state above, so the error reaches the index even in a run
        // without a session key. If it cannot be stored, the job is already counted and the run
        // goes on.
        std::function<void()> attempt = [index, job, error] { store_attempt_error(index, job, error); };
        try {
            co_await m_options.services.runner->run(attempt);
        } catch (const std::exception& e) {
            logger()->debug("Errore caption non registrato per {}: {}", job.title(), e.what());
        }
        break;
    }
    case Outcome::changed:
        ++m_result.changed;
        co_await mark_state(job, "done", "changed", "");
        break;
    case Outcome::skipped:
        ++m_result.skipped;
        co_await mark_state(job, "done", "already_correct", "");
        break;
    // No state is written on purpose of the pending rule: a later run finds the job still open.
    case Outcome::blocked:
        ++m_result.blocked;
        log(fmt::format("[caption] IN ATTESA {}: nessun bot con permessi caption su canale {}. Il job resta pending.",
                        job.title(),
                        ix::bare_cid(job.channel_id)));
        break;
    }
}

// Does nothing without a session key, as there is no resume state to update then. A failed write
// is only reported; the job's outcome stands, since Telegram and the index were handled earlier.
Awaitable<void> CaptionRewrite::mark_state(const TelegramCaptionJob& job, std::string status, std::string result, std::string error)
{
    if (m_options.session_key.empty())
        co_return;
    const auto index = m_options.services.index;
    const std::string session = m_options.session_key;
    // Returns the error as text, empty for success, so a failed update and an exception from the
    // runner end in the same warning.
    std::function<std::string()> write = [index, session, job, status, result, error] {
        const auto written = update_caption_job_state(index, session, job, status, result, error);
        return written.ok() ? std::string() : written.error().message;
    };
    std::string failure;
    try {
        failure = co_await run_blocking<std::string>(*m_options.services.runner, write);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        log(fmt::format("[caption] ATTENZIONE: stato resume non salvato per {}: {}", job.title(), failure));
}

// Bundles per-job messages. The tenth edit prints "OK x10"; a third edit coming 5 s after the last
// line prints "OK x3". Edits and unchanged captions are counted apart but share one timer, so a
// line of either kind restarts it for both.
void CaptionRewrite::compact(bool edit, const std::string& actor, const std::string& title)
{
    (edit ? m_compact_edits : m_compact_unchanged) += 1;
    if (edit)
        m_compact_last_actor = actor;
    m_compact_last_title = title;
    const TimePoint at = now();
    // The first call only starts the timer, so a lone job is reported by the closing summary in
    // run().
    if (!m_compact_at)
        m_compact_at = at;
    const int count = edit ? m_compact_edits : m_compact_unchanged;
    if (count < kCompactEvery && seconds_since(*m_compact_at, at) < kCompactSeconds)
        return;
    if (edit) {
        log(fmt::format("[caption] OK x{} ultimo: {} -> {}", count, actor, title));
        m_compact_edits = 0;
    } else {
        log(fmt::format("[caption] Gia' corrette x{} ultimo: {}", count, title));
        m_compact_unchanged = 0;
    }
    m_compact_at = at;
}

// Throttles the sink: after a report of 40 out of 500, the next comes at 50 or once a second has
// passed. The final value and forced calls always go through.
void CaptionRewrite::progress(int done, bool force)
{
    if (!m_sink.progress)
        return;
    const int total = std::max(1, m_result.total);
    const int value = std::clamp(done, 0, total);
    const TimePoint at = now();
    if (force || value == total || value >= m_progress_value + 10 || !m_progress_at ||
        seconds_since(*m_progress_at, at) >= 1.0) {
        m_progress_value = value;
        m_progress_at = at;
        m_sink.progress(value, m_result.total);
    }
}

// A plain function, not a coroutine: the arguments are moved into the run during the call itself,
// before anything is awaited.
Awaitable<RewriteResult> run_caption_rewrite(std::vector<TelegramCaptionJob> jobs,
                                             RewriteOptions options,
                                             RewriteSink sink,
                                             StopToken stop,
                                             PauseFlag pause)
{
    auto run = std::make_shared<CaptionRewrite>(std::move(jobs), std::move(options), std::move(sink), std::move(stop), std::move(pause));
    // The shared_ptr is a parameter of the coroutine lambda, so its frame owns the run until the
    // result is returned, whatever becomes of the caller's variables.
    return [](std::shared_ptr<CaptionRewrite> held) -> Awaitable<RewriteResult> {
        RewriteResult result = co_await held->run();
        co_return result;
    }(std::move(run));
}

} // namespace qv::channels::captions
