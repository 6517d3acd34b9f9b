/*
 * Runs an upload lane on its own loop: jobs queued from other threads are sent by a pool of bots,
 * and each job's completion gets a record or an error. start() spawns run(), which recovers old
 * leases, starts the bots, and lets the workers pull jobs until a stop marker or a cancel ends
 * them. For each job, send_job takes a bot from BotChoice, attempt() performs one send under a
 * scheduler lease, and the outcome decides between returning, retrying and giving up. The mutex
 * guards what other threads touch: the queue, active completions, client list and state flags. The
 * task groups are used on the loop alone, so cancel() posts its work there.
 */
#include "transfers/upload/bot_lane.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_primitives.h"
#include "base/async_timeout.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/errors.h"
#include "mtproto/landed_send.h"
#include "base/text/ascii.h"
#include "transfers/upload/bot_pool.h"
#include "transfers/upload/bot_records.h"
#include "transfers/upload/lane_retry.h"
#include "transfers/upload/progress_watchdog.h"
#include "transfers/upload/upload_client.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_file_reads.h"
#include "transfers/upload/upload_paths.h"
#include "transfers/upload/upload_text.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace scheduler = identities::scheduler;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Share of the newest window speed in the smoothed estimate; the remaining 0.86 stays with the old
// value.
constexpr double kSpeedWeight = 0.14;
constexpr double kRefusalPause = 0.5;
constexpr double kGatePause = 0.25;
// Counted in UTF-16 units, as Telegram measures text, so an emoji outside the basic plane takes 2
// of them.
constexpr int kCaptionLimit = 1024;
constexpr const char* kTooLarge = "File oltre limite bot MTProto 2GB: usare client principale";

auto logger()
{
    return log::get("upload.bot");
}

// Reads a field that may be stored as text or as an integer, so 42 gives "42". Missing, null,
// boolean and fractional values give an empty string, which callers treat as absent.
std::string text_of(const Json& record, const char* name)
{
    const auto it = record.find(name);
    if (it == record.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    return {};
}

// The fallback goes through the same bounds as a requested value: without a request, a fallback of
// 9 in the range 1 to 4 gives 4. The upper bound is lifted to the lower one if needed, because
// std::clamp requires them in order.
int clamp_requested(std::optional<int> wanted, int low, int high, int fallback)
{
    return std::clamp(wanted.value_or(fallback), low, std::max(low, high));
}

// The address tells apart two lanes that one process creates in the same second; process id and
// time tell apart separate runs.
std::string operation_id_for(const void* lane)
{
    return fmt::format("upload-{}-{}-{:x}", ::getpid(), static_cast<std::int64_t>(std::time(nullptr)),
                       reinterpret_cast<std::uintptr_t>(lane));
}

bool is_timeout(const std::exception& e)
{
    const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
    return sys && sys->code() == asio::error::timed_out;
}

// A cancel shows up in two forms: the lane's own UploadCanceled and Asio's operation_aborted,
// raised when a waiting operation is cancelled.
bool is_cancel(const std::exception& e)
{
    if (dynamic_cast<const UploadCanceled*>(&e))
        return true;
    const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
    return sys && sys->code() == asio::error::operation_aborted;
}

// Also accepts a null pointer, and gives the same generic text for it as for something thrown that
// isn't a std::exception.
std::string reason_of(const std::exception_ptr& error, std::size_t limit)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return safe_reason(&e, limit);
    } catch (...) {
    }
    return "errore sconosciuto";
}

double mib(std::int64_t bytes)
{
    return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

} // namespace

// What attempt() hands back to send_job: a record when the message was sent, an error when
// something was thrown. Both can be set, and send_job looks at the record first.
struct BotUploadBackend::AttemptOutcome
{
    std::optional<UploadRecord> record;
    std::exception_ptr error;
    mtproto::SysTime began;
};

// The options are moved into m_options first, and the later initializers read from there, not from
// the emptied parameter. A worker count of 0 or less counts as not given and falls back to the
// tunable.
BotUploadBackend::BotUploadBackend(BotLaneOptions options)
    : m_options(std::move(options))
    , m_tunables(m_options.tunables ? *m_options.tunables : UploadTunables::current())
    , m_clock(m_options.clock ? *m_options.clock : system_clock())
    , m_operation_id(operation_id_for(this))
    , m_upload_workers(clamp_requested(m_options.upload_workers && *m_options.upload_workers > 0 ? m_options.upload_workers : std::nullopt,
                                       1,
                                       static_cast<int>(m_tunables.workers),
                                       static_cast<int>(m_tunables.workers)))
    , m_loop("QuiverlyBotUploadBackend")
{
    // Done before counting, so the limits below rest on the records that can be used.
    m_options.bot_records = valid_upload_bot_records(m_options.bot_records);
    const int records = static_cast<int>(m_options.bot_records.size());
    const int top = static_cast<int>(std::max<std::int64_t>(m_tunables.bot_max_parallel, 1));
    const int blocks_top = static_cast<int>(std::max<std::int64_t>(m_tunables.bot_part_blocks, 1));
    BotLaneLimits limits;
    // A lane can't run more bots in parallel than it has records: a request for 6 with 3 records
    // gives 3, and no records still give 1.
    limits.max_parallel = std::max(1, std::min(clamp_requested(m_options.max_parallel, 1, top, top), records));
    limits.start_parallel = clamp_requested(m_options.start_parallel, 1, limits.max_parallel, static_cast<int>(m_tunables.bot_start_parallel));
    limits.max_part_blocks = blocks_top;
    limits.part_blocks = clamp_requested(m_options.part_blocks && *m_options.part_blocks > 0 ? m_options.part_blocks : std::nullopt,
                                         1, blocks_top, blocks_top);
    limits.active_limit = 1; // until the bots are started
    if (m_options.scheduler)
        m_choice_scheduler = runtime_choice_scheduler(*m_options.scheduler);
    // BotChoice keeps the scheduler as a raw pointer and the log callback captures this, so
    // neither the adapter nor the lane may go away before it. Without a scheduler the pointer is
    // null and the choice skips its queries.
    m_choice = std::make_unique<BotChoice>(
        m_clock, m_tunables, m_choice_scheduler.get(), m_options.channel_id, m_operation_id,
        [this](const std::string& line) { log(line); }, limits);
    m_choice->set_capacity(std::max(records, 1));
}

BotUploadBackend::~BotUploadBackend()
{
    // The cancel reaches every task where it waits, so the run ends promptly. A task in a blocking call
    // (the landed check, a scheduler write) ignores it until the call returns and then answers on this
    // loop: stopping the loop before that would leave its frame to be resumed on a freed context.
    cancel(true);
    const auto grace = std::max(m_options.shutdown_grace, std::chrono::milliseconds(1));
    // Waits without an upper limit and warns once per grace period: with 2000 ms the warnings
    // report 2000, 4000 and so on. The period is at least 1 ms, so an option of 0 doesn't turn
    // this into a busy loop. A lane that wasn't started joins at once.
    for (auto waited = grace; !join(grace); waited += grace)
        logger()->warn("Corsia bot ancora in chiusura dopo {} ms: attendo la fine dei suoi task", waited.count());
    m_loop.stop();
}

// An exception from the callback stops here, so a failing log sink can't abort an upload. It may
// run on the loop or on the thread that calls update_scheduler_limits.
void BotUploadBackend::log(const std::string& line) const
{
    if (m_options.log_cb) {
        try {
            m_options.log_cb(line);
        } catch (...) {
        }
    }
}

// A second call does nothing. m_started is set before the run is spawned, so a join() right after
// start() waits for the run instead of taking the lane for one that never ran.
void BotUploadBackend::start()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_started)
            return;
        m_started = m_alive = true;
    }
    m_loop.start();
    asio::co_spawn(m_loop.executor(), run(), asio::detached);
}

bool BotUploadBackend::is_alive() const
{
    const std::lock_guard lock(m_mutex);
    return m_alive;
}

// True once the run has ended or if it was never started, false on timeout. Don't call it on the
// lane's loop: the blocked thread is the one run() needs to finish.
bool BotUploadBackend::join(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_started)
        return true;
    return m_ended_cv.wait_for(lock, timeout, [this] { return m_ended; });
}

// Jobs may arrive before the run is ready: m_wake is still empty then, and the job waits in the
// queue, which workers look at before they sleep. After a cancel or the end of the run the job
// fails at once, with the mutex released first so that its completion can call into the lane.
void BotUploadBackend::enqueue(UploadJob job)
{
    std::unique_lock lock(m_mutex);
    if (m_cancel->load() || m_ended) {
        lock.unlock();
        if (job.fut)
            job.fut->set_error(std::make_exception_ptr(UploadCanceled()));
        return;
    }
    m_queue.push_back(std::move(job));
    if (m_wake)
        asio::post(m_loop.executor(), m_wake);
}

// The empty entry is a stop marker behind the jobs already queued, so those are taken first. A job
// queued behind it isn't reached by the workers and fails with UploadCanceled when the run ends.
void BotUploadBackend::close()
{
    const std::lock_guard lock(m_mutex);
    m_queue.push_back(std::nullopt);
    if (m_wake)
        asio::post(m_loop.executor(), m_wake);
}

// Fails queued and active jobs right away, without waiting for their sends to unwind. With
// disconnect_client the clients are marked too and the tasks are cancelled where they wait;
// without it, a running send ends when it next looks at the flag.
void BotUploadBackend::cancel(bool disconnect_client)
{
    std::vector<std::shared_ptr<UploadCompletion>> failing;
    {
        const std::lock_guard lock(m_mutex);
        m_cancel->store(true);
        failing = take_waiting();
        if (disconnect_client)
            for (auto& client : m_clients)
                client->mark_upload_cancelled(true);
        // m_wake is set just while the run can take posted work. Earlier, the flag alone is
        // enough, as the run reads it while starting; later, nothing is left to cancel.
        if (m_wake) {
            asio::post(m_loop.executor(), m_wake);
            if (disconnect_client)
                asio::post(m_loop.executor(), [this] { cancel_tasks(); }); // the run outlives the posted call
        }
    }
    const auto error = std::make_exception_ptr(UploadCanceled());
    for (auto& fut : failing)
        fut->set_error(error);
}

// Must run on the loop, which creates and resets these groups. A group is null before its phase of
// the run and after the cleanup.
void BotUploadBackend::cancel_tasks()
{
    for (TaskGroup* group : {m_starts.get(), m_workers.get(), m_tasks.get()})
        if (group)
            group->cancel_all(asio::cancellation_type::terminal); // also reaches the part senders an upload spawns
}

void BotUploadBackend::update_scheduler_limits(std::optional<int> max_parallel,
                                               std::optional<int> start_parallel,
                                               std::optional<int> part_blocks)
{
    m_choice->update_scheduler_limits(max_parallel, start_parallel, part_blocks);
}

BotLaneLimits BotUploadBackend::limits() const
{
    return m_choice->limits();
}

// The caller must hold m_mutex. Empties the queue down to one stop marker and returns the
// completions of waiting and active jobs: with A, B and a marker queued and C being sent, it
// returns A, B, C and leaves the marker.
std::vector<std::shared_ptr<UploadCompletion>> BotUploadBackend::take_waiting()
{
    std::vector<std::shared_ptr<UploadCompletion>> out;
    for (auto& job : m_queue)
        if (job && job->fut)
            out.push_back(job->fut);
    m_queue.clear();
    m_queue.push_back(std::nullopt);
    out.insert(out.end(), m_active.begin(), m_active.end());
    return out;
}

// Collects under the mutex and sets the errors after releasing it, as a completion may run the
// caller's code.
void BotUploadBackend::fail_waiting(const std::exception_ptr& error)
{
    std::vector<std::shared_ptr<UploadCompletion>> failing;
    {
        const std::lock_guard lock(m_mutex);
        failing = take_waiting();
    }
    for (auto& fut : failing)
        fut->set_error(error);
}

// A sleep that watches m_cancel. Negative values count as 0, and fractions are kept to the
// millisecond, so 0.5 is 500 ms.
mtproto::Task<void> BotUploadBackend::sleep_cancellable(double seconds)
{
    LaneRetryEnv env;
    env.clock = &m_clock;
    env.cancel = m_cancel;
    LaneRetry retry(env);
    co_await retry.cancellable_sleep(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::max(seconds, 0.0))));
}

// ---- the run -------------------------------------------------------------------------------------

mtproto::Task<void> BotUploadBackend::run()
{
    // The whole life of the lane, on its loop. Whatever fails between the lease recovery and the
    // workers' end is caught, so the cleanup below still runs and join() still gets its answer.
    auto executor = co_await asio::this_coro::executor;
    m_tasks = std::make_unique<TaskGroup>(executor, "upload-bot-lane");
    // The wake function owns a reference to the event and doesn't capture the lane, so a wake
    // still in the loop's queue when the run ends touches nothing that was freed.
    auto wake = m_wake_event;
    {
        const std::lock_guard lock(m_mutex);
        m_wake = [wake] { wake->set(); };
    }
    std::exception_ptr failure;
    try {
        co_await recover_leases();
        co_await start_clients();
        if (m_choice->bots().empty()) {
            fail_waiting(std::make_exception_ptr(std::runtime_error(kNoUploadBotText)));
        } else {
            // The number of workers is fixed here: a maximum of 4 with 3 bots gives 3. Later
            // changes of the active limit act through the gate in worker().
            const int workers = std::min(m_choice->limits().max_parallel, static_cast<int>(m_choice->bots().size()));
            m_workers = std::make_unique<TaskGroup>(executor, "upload-bot-workers");
            for (int k = 0; k < workers; ++k)
                m_workers->spawn(worker(k));
            co_await m_workers->join();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string reason = reason_of(failure, 220);
        log("🟥 Corsia bot interrotta: " + reason);
        // After a cancel the waiting jobs get UploadCanceled, not whatever error the interrupted
        // code threw.
        fail_waiting(m_cancel->load() ? std::make_exception_ptr(UploadCanceled()) : failure);
    }
    if (m_cancel->load())
        for (const auto& bot : m_choice->bots())
            bot->client->mark_upload_cancelled(true);
    // Tasks spawned on behalf of an attempt are wound up before the pool closes, as they may still
    // use its clients.
    co_await m_tasks->shutdown(m_clock, 5s);
    // Every group goes here, on the loop that runs its tasks, none with the lane on another thread.
    m_tasks.reset();
    m_starts.reset();
    m_workers.reset();
    try {
        co_await close_upload_bot_pool(m_pool);
    } catch (const std::exception& e) {
        logger()->debug("Chiusura upload bot pool fallita: {}", e.what());
    }
    m_pool.reset();
    log("🤖 Corsia bot chiusa");
    {
        const std::lock_guard lock(m_mutex);
        // Under the mutex, so that enqueue() either gets its job in before this point or sees
        // m_ended and refuses it.
        m_wake = nullptr;
        m_alive = false;
        m_ended = true;
    }
    // Comes after m_ended: a job that slipped in while the pool was closing is still in the queue
    // and fails here, and no new one can follow.
    fail_waiting(std::make_exception_ptr(UploadCanceled()));
    m_ended_cv.notify_all();
}

// Frees leases that an earlier run left behind for the same plugin, operation and channel, so they
// don't hold bots back from this one. Not finding any, or failing, doesn't stop the start.
mtproto::Task<void> BotUploadBackend::recover_leases()
{
    if (!m_options.scheduler)
        co_return;
    scheduler::LeaseScope scope{"upload", "send_file", m_options.channel_id};
    std::string status = "interrupted";
    std::string reason = "upload_backend_start:" + m_operation_id;
    std::exception_ptr failure;
    try {
        auto recovered = co_await m_options.scheduler->recover_active_leases(std::move(scope), std::move(status), std::move(reason));
        if (recovered.ok() && recovered->recovered_leases > 0)
            log(fmt::format("♻️ Runtime bot upload: liberate {} lease residue per questo canale.", recovered->recovered_leases));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) // old leases then expire with their time to live
        logger()->debug("Recupero lease upload fallito: {}", reason_of(failure, 180));
}

mtproto::Task<void> BotUploadBackend::start_clients()
{
    const mtproto::ClientOptions& base = m_options.client_options;
    // Throwing ends the run: run() logs the reason and fails the waiting jobs with it.
    if (base.api_id == 0 || base.api_hash.empty())
        throw std::runtime_error("api_id/api_hash non disponibili per upload bot");
    // Touches the disk, so it goes to the blocking runner and the loop stays free. It finishes
    // before the pool is created and new sessions appear.
    const fs::path root = m_options.data_root;
    std::function<int()> sweep = [root] { return remove_stale_upload_bot_namespaces(root); };
    (void)co_await run_blocking<int>(*m_options.runner, std::move(sweep));

    mtproto::ClientOptions options = base;
    options.receive_updates = false;
    options.request_timeout = m_tunables.lane_request_timeout(30s);
    options.request_retries = 5;
    options.connection_retries = 5;
    UploadBotPoolServices services{m_options.factory, &m_clock, m_options.runner, m_options.data_root};
    auto executor = co_await asio::this_coro::executor;
    m_pool = get_upload_bot_pool(executor, services, base.api_id, base.api_hash, options);

    const auto& records = m_options.bot_records;
    const int n = static_cast<int>(records.size());
    const BotLaneLimits initial = m_choice->limits();
    // Starts two bots more than may work at once, as spares for those that rest: a maximum of 3
    // and a start value of 2 with 10 records give 5, and with 4 records give 4.
    const int target = std::min(n, std::max({1, initial.max_parallel, initial.start_parallel}) + 2);
    const int concurrency = std::max(1, std::min<int>(static_cast<int>(m_tunables.bot_start_concurrency), n));

    // Shared with the start tasks, so that one still finishing has a list and an event to write to
    // whatever this function is doing.
    auto done = std::make_shared<AsyncEvent>();
    auto finished = std::make_shared<std::vector<std::shared_ptr<UploadBotState>>>();
    m_starts = std::make_unique<TaskGroup>(executor, "upload-bot-starts");
    TaskGroup* const starts = m_starts.get();
    // Captures nothing and takes its data as parameters, which are copied into the coroutine's
    // frame; captures would live in the lambda object instead. It reports a failed start as null,
    // because the loop below needs one result per launch to bring pending down.
    auto launch = [](BotUploadBackend* self,
                     Json record,
                     std::shared_ptr<std::vector<std::shared_ptr<UploadBotState>>> out,
                     std::shared_ptr<AsyncEvent> event) -> mtproto::Task<void> {
        std::shared_ptr<UploadBotState> bot;
        try {
            bot = co_await self->start_one(std::move(record));
        } catch (...) {
        }
        out->push_back(bot);
        event->set();
    };
    int next = 0, pending = 0, started = 0;
    std::vector<std::shared_ptr<UploadBotState>> late;
    while (!m_cancel->load()) {
        // Pending starts count as if they will succeed: with a target of 5, 2 started and 3
        // pending, nothing more is launched. If one fails, pending drops to 2 and the next record
        // gets its turn.
        while (pending < concurrency && started + pending < target && next < n) {
            starts->spawn(launch(this, records[static_cast<std::size_t>(next)], finished, done));
            ++next;
            ++pending;
        }
        // Nothing is running and nothing more could be launched: the records are used up or the
        // target is met.
        if (pending == 0)
            break;
        co_await done->wait();
        // The event is cleared and the list taken with no suspension between, so a start that
        // finishes later sets the event again and isn't missed.
        done->clear();
        auto batch = std::move(*finished);
        finished->clear();
        for (auto& bot : batch) {
            --pending;
            if (!bot)
                continue;
            if (started < target) {
                m_choice->add_bot(bot);
                ++started;
                // cancel() walks this list from other threads.
                const std::lock_guard lock(m_mutex);
                m_clients.push_back(bot->client);
            } else {
                late.push_back(bot);
            }
        }
        if (started >= target)
            break;
    }
    // After a cancel or a met target some starts may still run. They are joined before the list is
    // read again, because a start can succeed just before its cancel arrives, and that bot must be
    // disconnected as well.
    starts->cancel_all();
    co_await starts->join();
    for (auto& bot : *finished)
        if (bot)
            late.push_back(bot);
    for (auto& bot : late) {
        // Taken out of the pool entry first, so the entry doesn't offer a client that is being
        // disconnected.
        auto client = std::exchange(bot->pool_entry->client, nullptr);
        co_await identities::safe_disconnect(client);
    }

    // The limits were computed from the records; now the bots that really started count. A maximum
    // of 4 and a start of 2 with 3 bots give a maximum of 3 and 2 active; with 1 bot all three
    // values are 1.
    BotLaneLimits limits = m_choice->limits();
    const int bots = static_cast<int>(m_choice->bots().size());
    limits.max_parallel = std::max(1, std::min(limits.max_parallel, bots));
    limits.start_parallel = std::min(limits.start_parallel, limits.max_parallel);
    limits.active_limit = std::max(1, std::min(limits.start_parallel, limits.max_parallel));
    m_choice->set_limits(limits);
    m_choice->set_capacity(std::max(bots, 1));
    m_started_bots.store(bots);
    if (bots > 0)
        log(fmt::format("🤖 Corsia bot attiva: {} bot, parallelismo iniziale {}/{}, chunk paralleli/bot {}, workers {}",
                        bots, limits.active_limit, limits.max_parallel, limits.part_blocks, m_upload_workers));
}

// Starts the bot of one record and checks that it can resolve the destination channel. Any failure
// is logged and gives null, which tells start_clients to try the next record.
mtproto::Task<std::shared_ptr<UploadBotState>> BotUploadBackend::start_one(Json record)
{
    const std::string token(text::trim_ascii(text_of(record, "token")));
    if (token.empty())
        co_return nullptr;
    // The label goes to the logs, so the last resort is the masked token, not the token itself.
    std::string label = text_of(record, "label");
    if (label.empty())
        label = text_of(record, "token_hint");
    if (label.empty())
        label = identities::mask_token(token);
    const std::string sig = !text_of(record, "bot_sig").empty()   ? text_of(record, "bot_sig")
                            : !text_of(record, "token_sig").empty() ? text_of(record, "token_sig")
                                                                    : identities::token_sig(token);
    const std::string bot_key = text_of(record, "bot_key");
    std::string token_id = text_of(record, "token_id");
    if (token_id.empty())
        token_id = bot_key.empty() ? "bot" : bot_key.substr(0, 10);
    // Accepts a boolean or a number above 0, as records may hold either; null, text and a missing
    // field mean false.
    const bool primary = record.contains("is_primary") && !record["is_primary"].is_null() &&
                         (record["is_primary"].is_boolean() ? record["is_primary"].get<bool>()
                                                            : record["is_primary"].is_number() && record["is_primary"].get<double>() > 0);
    Json extra{{"bot_key", bot_key},
               {"bot_sig", sig},
               {"token_sig", sig},
               {"token_id", token_id},
               {"label", label},
               {"bot_label", label},
               {"can_send", true},
               {"is_primary", primary ? 1 : 0}};
    auto entry = m_pool->entry_for_token(token, label, extra);
    entry->channel_tag = m_options.channel_id;
    // Applies to each of the three steps below on its own, so with a bound of 20 s a start can
    // take up to 60 s before it is given up.
    const auto bound = std::chrono::seconds(m_tunables.bot_start_timeout);
    std::shared_ptr<mtproto::Client> client;
    std::exception_ptr failure;
    auto state = std::make_shared<UploadBotState>();
    try {
        UploadClientConfigurator none;
        auto starting = entry->ensure_started(none);
        client = co_await with_timeout(m_clock, bound, std::move(starting));
        auto asking = client->get_me();
        const mtproto::User me = co_await with_timeout(m_clock, bound, std::move(asking));
        const std::string username = me.username.empty() ? std::string() : "@" + me.username;
        const std::string shown = username.empty() ? label : username;
        // A reference into the entry's own JSON. state->record below shares that object, so the
        // names filled in here are what the scheduler sees when this bot is offered as a
        // candidate.
        Json& candidate = *entry->candidate;
        // An empty key in the record doesn't overwrite one the entry already has.
        candidate["bot_key"] = bot_key.empty() ? candidate.value("bot_key", std::string()) : bot_key;
        candidate["bot_sig"] = sig;
        candidate["token_sig"] = sig;
        candidate["token_id"] = token_id;
        candidate["bot_username"] = username;
        candidate["bot_label"] = shown;
        candidate["label"] = shown;
        candidate["can_send"] = true;
        entry->label = shown;
        entry->decorate(*client);
        // Asked through this bot's own client, so a bot that can't resolve the channel fails here
        // and doesn't join the lane.
        auto resolving = entry->input_peer(m_options.channel_id);
        state->dest = co_await with_timeout(m_clock, bound, std::move(resolving));
        state->client = std::make_shared<UploadClient>(client, m_choice->limits().part_blocks);
        state->client->mark_upload_cancelled(false);
        state->pool_entry = entry;
        state->record = entry->candidate;
        state->label = shown;
        state->bot_key = candidate.value("bot_key", std::string());
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled after the catch block, because C++ doesn't allow co_await inside a handler and the
    // disconnect needs one. The error text passes through redact_token, as it might quote the
    // token.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            if (is_timeout(e))
                log(fmt::format("⚠️ Upload bot non disponibile ({}): startup oltre {}s; provo altri bot.", label, bound.count()));
            else
                log(fmt::format("⚠️ Upload bot non disponibile ({}): {}", label, identities::redact_token(safe_reason(&e), token)));
        } catch (...) {
        }
        // client is null if the start itself failed. Otherwise it is dropped only while the entry
        // still holds this same one, so a client the entry has replaced in the meantime is left
        // alone.
        if (client && entry->client == client) {
            entry->client = nullptr;
            co_await identities::safe_disconnect(client);
        }
        co_return nullptr;
    }
    log("🤖 Upload bot pronto: " + state->label);
    co_return state;
}

// Called from acquire_bot when no bot is alive. A bot gets one restart until it next sends a file,
// so bots that keep dropping out end in an error rather than in an endless loop of restarts.
mtproto::Task<bool> BotUploadBackend::revive_bots()
{
    bool any = false;
    const auto bound = std::chrono::seconds(m_tunables.bot_start_timeout);
    std::vector<std::shared_ptr<UploadBotState>> due;
    for (const auto& bot : m_choice->bots())
        if (!bot->revived)
            due.push_back(bot);
    for (const auto& bot : due) {
        if (m_cancel->load())
            break;
        // Set before the first wait, so a call that begins while this restart is under way doesn't
        // pick the same bot.
        bot->revived = true;
        std::exception_ptr failure;
        try {
            UploadClientConfigurator none;
            auto starting = bot->pool_entry->ensure_started(none);
            auto client = co_await with_timeout(m_clock, bound, std::move(starting));
            // ensure_started may return the client the bot already has, and then its wrapper is
            // kept. A new client needs a new UploadClient, which also joins the list that cancel()
            // marks.
            if (&bot->client->client() != client.get()) {
                auto fresh = std::make_shared<UploadClient>(client, m_choice->limits().part_blocks);
                bot->client = fresh;
                const std::lock_guard lock(m_mutex);
                m_clients.push_back(fresh);
            }
            // Normally clears an old cancel mark; if cancel() arrived during the restart, the mark
            // is set again.
            bot->client->mark_upload_cancelled(m_cancel->load());
            any = true;
            log("🔄 Upload bot riavviato: " + bot->label);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            log(fmt::format("⚠️ Upload bot non riavviato ({}): {}", bot->label, reason_of(failure, 140)));
    }
    co_return any;
}

// Takes jobs one at a time. The index is the gate: with an active limit of 2, workers 0 and 1 take
// jobs while worker 2 waits its turn, so raising or lowering the limit needs no new or stopped
// tasks.
mtproto::Task<void> BotUploadBackend::worker(int index)
{
    for (;;) {
        if (m_cancel->load())
            co_return;
        const bool gated = index >= m_choice->limits().active_limit;
        // Three states: the outer optional is empty when the queue is, the inner one is empty for
        // the stop marker, and otherwise it holds a job.
        std::optional<std::optional<UploadJob>> next;
        if (!gated) {
            const std::lock_guard lock(m_mutex);
            if (m_queue.empty()) {
                // Cleared under the mutex while the queue is known to be empty. enqueue() pushes
                // under the same mutex and posts the wake afterwards, so a job that arrives now
                // sets the event again.
                m_wake_event->clear();
            } else if (!m_queue.front()) {
                next.emplace(std::nullopt); // the stop marker stays for the other workers
            } else {
                next.emplace(std::move(m_queue.front()));
                m_queue.pop_front();
            }
        }
        if (gated) {
            // Polls, because a raised limit doesn't set the wake event.
            co_await m_clock.sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(kGatePause)));
        } else if (!next) {
            co_await m_wake_event->wait();
        } else if (!*next) {
            co_return;
        } else {
            UploadJob job = std::move(**next);
            co_await process_job(std::move(job));
        }
    }
}

// Delivers the outcome of one job through its completion. An error goes there and not to the
// worker, which then goes on with the next job.
mtproto::Task<void> BotUploadBackend::process_job(UploadJob job)
{
    if (job.fut) {
        const std::lock_guard lock(m_mutex);
        // From here until the job is settled, a cancel or fail_waiting() can reach its completion,
        // although it has left the queue.
        m_active.push_back(job.fut);
    }
    std::exception_ptr failure;
    std::optional<UploadRecord> record;
    try {
        record = co_await send_job(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (job.fut) {
        if (failure)
            job.fut->set_error(failure);
        else
            job.fut->set_result({*record});
        const std::lock_guard lock(m_mutex);
        m_active.erase(std::remove(m_active.begin(), m_active.end(), job.fut), m_active.end());
    }
}

// Runs before each send, so a change of the part blocks made since the bot's last file applies
// now. A raise such as 2 to 4 is logged; a cut is applied silently.
void BotUploadBackend::configure_client(UploadBotState& bot)
{
    bot.client->set_max_file_size_override(m_tunables.bot_file_max());
    const int target = m_choice->limits().part_blocks;
    const int before = bot.client->parallel_upload_blocks();
    (void)bot.client->reset_upload_parallelism(target);
    if (before < target)
        log(fmt::format("🟢 Bot {}: ripristino chunk upload {}->{}", bot.label, before, target));
}

// Sends one file, with up to `attempts` bots in turn, and returns its record or throws. Size and
// caption are checked before a bot is taken, since no bot could send a file that fails there.
mtproto::Task<UploadRecord> BotUploadBackend::send_job(const UploadJob& job)
{
    const std::string name = job.path.filename().string();
    const fs::path long_path(get_long_path(job.path.string()));
    std::function<std::int64_t()> measure = [long_path] { return source_file_size(long_path); };
    const std::int64_t size = co_await run_blocking(*m_options.runner, std::move(measure));
    if (size > m_tunables.bot_file_max())
        throw std::runtime_error(kTooLarge);
    if (utf16_length(job.caption_base) > static_cast<std::size_t>(kCaptionLimit))
        throw std::invalid_argument(fmt::format("Didascalia oltre {} caratteri: {}", kCaptionLimit, name));

    // At least one attempt more than there are bots: 3 retries with 5 bots give 6, so a bad bot
    // doesn't use up the chances of the others.
    const int attempts = std::max(static_cast<int>(m_tunables.file_retries), static_cast<int>(m_choice->bots().size()) + 1);
    std::set<std::string> tried;
    std::exception_ptr last;
    BotChoice::Reviver revive = [this]() -> mtproto::Task<bool> { co_return co_await revive_bots(); };
    for (int a = 1; a <= attempts; ++a) {
        if (m_cancel->load())
            throw UploadCanceled();
        // Once as many bots were tried as are rested now, the memory is dropped. With A and B
        // tried and resting and C ready, 2 >= 1 clears it; A and B are still kept out by their
        // rests.
        if (static_cast<int>(tried.size()) >= std::max(1, m_choice->ready_bot_count()))
            tried.clear();
        std::shared_ptr<UploadBotState> bot;
        std::exception_ptr none_left;
        try {
            bot = co_await m_choice->acquire_bot(tried, *m_cancel, revive);
        } catch (const std::runtime_error& e) {
            // The text is what tells this case from other runtime errors, so it must stay the same
            // constant that acquire_bot throws.
            if (std::string_view(e.what()) != kNoUploadBotText)
                throw;
            none_left = std::current_exception();
        }
        if (none_left) {
            // No bot will send again: every file waiting here goes back to the owner's other lane now.
            log(std::string("🟥 ") + kNoUploadBotText);
            fail_waiting(none_left);
            std::rethrow_exception(none_left);
        }
        auto outcome = std::make_shared<AttemptOutcome>();
        // attempt() stores the send's error in outcome instead of throwing it, so the bot is
        // released after a failure as well as after a success.
        co_await attempt(job, bot, a, size, outcome);
        BotChoice::release(*bot);
        if (outcome->record)
            co_return *outcome->record;
        last = outcome->error;
        bool cancelled = false, refusal = false, lost_answer = false, go_on = false, flood_wait = false;
        std::string reason = reason_of(last, 140);
        try {
            std::rethrow_exception(last);
        } catch (const std::exception& e) {
            // The flag is checked too, since a cancel can surface as some other error, such as a
            // broken connection.
            cancelled = is_cancel(e) || m_cancel->load();
            refusal = dynamic_cast<const scheduler::BotRuntimeUnavailable*>(&e) != nullptr;
            // A resend refused as a duplicate ran the first time: its message is in the channel.
            const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&e);
            const bool duplicate = rpc && mtproto::is_random_id_duplicate(*rpc);
            // In these cases the error doesn't prove that the message is missing, so the channel
            // is checked before the file is sent again.
            lost_answer = is_network_kind(e) || duplicate;
            flood_wait = flood_wait_seconds(e).has_value();
            go_on = is_recoverable_telegram_error(e) || flood_wait || duplicate;
        } catch (...) {
        }
        if (cancelled)
            throw UploadCanceled();
        tried.insert(BotChoice::bot_identity_key(*bot));
        // The scheduler wouldn't have the bot now, which isn't the bot's failure: no rest and no
        // failure are booked. The attempt still counts, and the bot is in tried, so another one
        // comes first.
        if (refusal) {
            log(fmt::format("⏸️ Bot upload non disponibile ora: {} · {}", bot->label, reason));
            co_await sleep_cancellable(kRefusalPause);
        } else {
            // The send may have landed with its answer lost: sending again would post the file twice.
            std::optional<mtproto::Message> there;
            // Needs the owner's callback and runs on the blocking runner. The query carries the
            // time the attempt began, along with name, size and caption, to tell this message from
            // older ones. If the check itself fails, the file counts as not found and the retry
            // goes on.
            if (lost_answer && m_options.landed) {
                LandedQuery query{m_options.channel_id, name, size, job.caption_base, outcome->began};
                LandedCheck check = m_options.landed;
                std::function<std::optional<mtproto::Message>()> ask = [check, query] { return check(query); };
                std::exception_ptr unreadable;
                try {
                    there = co_await run_blocking(*m_options.runner, std::move(ask));
                } catch (...) {
                    unreadable = std::current_exception();
                }
                if (unreadable)
                    logger()->debug("Controllo messaggio upload bot fallito: {}", reason_of(unreadable, 140));
            }
            if (there) {
                log("🧷 Messaggio già presente nel canale, non lo reinvio: " + name);
                // A fixed duration of 1 s is passed, so a 50 MiB file is booked at 50 MiB/s.
                co_await m_choice->note_success(bot, size, 1.0);
                UploadRecord found;
                found.id = there->id;
                found.path = job.path.string();
                found.size = there->file_size() > 0 ? there->file_size() : size;
                found.cap = job.caption_base;
                found.bot_key = bot->bot_key;
                found.bot_label = bot->label;
                co_return found;
            }
            // Comes before the wait is computed: it rests this bot, so the ready count used there
            // and in the log refers to the others.
            co_await m_choice->note_failure(bot, last);
            // An error that a retry can't cure, or the last attempt, leads to the throw after the
            // loop.
            if (!go_on || a >= attempts)
                break;
            std::optional<double> wait;
            try {
                std::rethrow_exception(last);
            } catch (const std::exception& e) {
                wait = m_choice->retry_wait_after_bot_error(e, a);
            }
            const bool another = m_choice->ready_bot_count() > 0;
            log(fmt::format("🔁 Bot upload retry {}/{} per {}: {} ·{} tra {:.0f}s.",
                            a + 1, attempts, name, reason, another ? " cambio bot" : " attendo bot", wait.value_or(1.0)));
            co_await sleep_cancellable(wait.value_or(1.0));
        }
    }
    throw std::runtime_error(fmt::format("Upload bot fallito per {}: {}", name, reason_of(last, 220)));
}

// One send by one bot. It takes the lease, waits for the rate limit, sends under the stall
// watchdog, forwards, books the success and gives the lease back. What is thrown on the way is
// kept in outcome->error, and the lease is released in either case.
mtproto::Task<void> BotUploadBackend::attempt(const UploadJob& job,
                                              std::shared_ptr<UploadBotState> bot,
                                              int number,
                                              std::int64_t size,
                                              std::shared_ptr<AttemptOutcome> outcome)
{
    const std::string name = job.path.filename().string();
    outcome->began = m_clock.system_now();
    scheduler::LeaseHandle lease;
    // Stays "error" unless the last step of the try block or a cancel changes it, so a throw at
    // any point reports the right state with the lease.
    std::string status = "error";
    const auto started = m_clock.steady_now();
    try {
        if (m_options.scheduler) {
            const BotLaneLimits limits = m_choice->limits();
            scheduler::LeaseRequest request;
            request.candidate = scheduler::Candidate(*bot->record);
            request.channel_id = m_options.channel_id;
            request.plugin = "upload";
            request.operation = "send_file";
            request.permission = "send";
            request.attempts = number;
            // Asks for the full parallelism but accepts what is active now: a maximum of 4 with 2
            // active gives 4 desired and 2 required.
            request.desired = limits.max_parallel;
            request.min_required = std::max(1, std::min(limits.active_limit, limits.max_parallel));
            request.ttl_seconds = m_tunables.bot_lease_ttl;
            request.operation_id = m_operation_id;
            request.metadata = Json{{"file", name}, {"size", size}, {"pid", ::getpid()}, {"run_id", m_operation_id}};
            auto taken = co_await m_options.scheduler->acquire_operation(std::move(request));
            if (!taken.ok())
                throw std::runtime_error(taken.error().message);
            lease = std::move(taken).value();
        }
        // Comes after the lease, so a bot the scheduler refuses doesn't use up a slot of its rate
        // limit.
        if (bot->pool_entry)
            co_await bot->pool_entry->consume_rate_limit();
        configure_client(*bot);
        const std::string context = name + " · " + bot->label;
        auto watchdog = std::make_shared<UploadProgressWatchdog>(
            context, std::chrono::seconds(m_tunables.stall_timeout), std::chrono::seconds(m_tunables.finalize_timeout), m_clock);
        const MediaFlags flags = media_flags(media_kind_for(job.path), job.streamable, false);
        const fs::path long_path(get_long_path(job.path.string()));
        LaneRetryEnv env;
        env.clock = &m_clock;
        env.client = bot->client;
        env.tunables = &m_tunables;
        env.log = [this](const std::string& line) { log(line); };
        env.cancel = m_cancel;
        // Helper tasks join the lane's own group, where cancel_tasks() and the end of run() can
        // reach them.
        env.spawn = [this](mtproto::Task<void> task) { m_tasks->spawn(std::move(task)); };
        LaneRetry retry(env);
        // Uses this function's locals by reference, so it may run only while attempt() is
        // suspended in the call below. It builds a new request and file source each time it is
        // called, so no read position carries over.
        std::function<mtproto::Task<mtproto::Message>()> call = [&, this]() -> mtproto::Task<mtproto::Message> {
            SendFileRequest request;
            request.file = path_source(long_path);
            request.file.file_name = name;
            request.caption = job.caption_base;
            request.force_document = flags.force_document;
            request.supports_streaming = flags.supports_streaming;
            request.file_name = name;
            // Capped at 4 for a single file, however many upload workers the lane was given.
            request.workers = std::min(m_upload_workers, 4);
            request.progress = make_progress_cb(name, bot, watchdog);
            mtproto::PeerRef to(*bot->dest);
            co_return co_await bot->client->send_file(std::move(to), std::move(request));
        };
        LaneRetry::StallLines lines{
            "⏱️ Upload bot fermo su {context}: {reason}. Interrompo il tentativo e provo un altro bot/retry.",
            "Upload bot fermo"};
        const mtproto::Message message = co_await retry.run_with_stall_watchdog(*watchdog, context, std::move(call), std::move(lines));
        // A forward that fails is logged inside and doesn't throw, so it can't turn a message that
        // was sent into a failed attempt.
        co_await forward(job, bot, message.id);
        // Counted from before the lease to after the forwards, so those waits lower the speed that
        // note_success sees.
        const double seconds = std::chrono::duration<double>(m_clock.steady_now() - started).count();
        UploadRecord record;
        record.id = message.id;
        record.path = job.path.string();
        record.size = message.file_size() > 0 ? message.file_size() : size;
        record.cap = job.caption_base;
        record.bot_key = bot->bot_key;
        record.bot_label = bot->label;
        // Stored before the success is booked: if something after this throws, send_job still
        // finds the record and doesn't send the file again.
        outcome->record = record;
        co_await m_choice->note_success(bot, size, seconds);
        log(fmt::format("✅ {} · bot {} · {:.2f} MB · {:.2f} MB/s", name, bot->label, mib(size), mib(size) / std::max(seconds, 1e-6)));
        status = "done";
    } catch (...) {
        outcome->error = std::current_exception();
        try {
            std::rethrow_exception(outcome->error);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                status = "cancelled";
        } catch (...) {
        }
    }
    // Placed after the catch block because releasing needs co_await, and skipped if the attempt
    // failed before it got a lease.
    if (lease && m_options.scheduler) {
        // A cancelled attempt still hands its lease back: the release runs under a fresh cancellation state.
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        std::string error = outcome->error ? (status == "cancelled" ? std::string(kUploadCanceledText) : reason_of(outcome->error, 180))
                                           : std::string();
        std::exception_ptr unreleased;
        try {
            (void)co_await m_options.scheduler->release(lease, status, std::move(error));
        } catch (...) {
            unreleased = std::current_exception();
        }
        if (unreleased) // it expires with its time to live
            logger()->debug("Rilascio lease upload fallito: {}", reason_of(unreleased, 180));
    }
}

// Forwards the sent message from the destination channel to each extra one. Channels are
// independent: one that can't be resolved or refuses the message is logged, and the next is tried.
mtproto::Task<void> BotUploadBackend::forward(const UploadJob& job, std::shared_ptr<UploadBotState> bot, mtproto::MessageId id)
{
    for (const auto& channel : job.forward_channels) {
        std::exception_ptr failure;
        try {
            auto resolving = bot->pool_entry->input_peer(channel);
            const mtproto::InputPeer to = co_await std::move(resolving);
            std::vector<mtproto::MessageId> ids{id};
            mtproto::PeerRef target(to);
            mtproto::PeerRef from(*bot->dest);
            (void)co_await bot->client->forward_messages(std::move(target), std::move(from), std::move(ids));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            log(fmt::format("↪️ Forward bot skip {}: {}", channel, reason_of(failure, 120)));
    }
}

// Builds the callback for one send. It feeds the watchdog on each call, keeps a smoothed speed for
// the bot, and passes progress on at a limited rate. Its state is shared by the calls of that send
// and starts fresh with each request.
mtproto::Progress BotUploadBackend::make_progress_cb(const std::string& name,
                                                     std::shared_ptr<UploadBotState> bot,
                                                     std::shared_ptr<UploadProgressWatchdog> watchdog)
{
    struct Samples
    {
        std::int64_t sent = 0;
        std::deque<std::pair<double, std::int64_t>> window; // (wall seconds, sent)
        std::optional<double> previous_at;
        std::int64_t previous_sent = 0;
        std::optional<double> estimate;
        std::optional<double> last_emit;
    };
    auto state = std::make_shared<Samples>();
    // Smallest gap in seconds between two reports: 2 per second give 0.5. Tunables below 1 count
    // as 1, which keeps the division valid.
    const double interval = 1.0 / static_cast<double>(std::max<std::int64_t>(m_tunables.progress_fps, 1));
    const double span = static_cast<double>(std::max<std::int64_t>(m_tunables.bot_speed_window, 1));
    return [this, state, bot, watchdog, name, interval, span](std::int64_t done, std::int64_t total) -> mtproto::Task<void> {
        // Outside the try block further down, so that this exception does reach the sender and
        // stops the upload.
        if (m_cancel->load())
            throw UploadCanceled();
        // Keeps the highest value seen, so a late report of 3 MB after one of 4 MB doesn't move
        // the progress back.
        state->sent = std::max(state->sent, done);
        watchdog->update(state->sent, total);
        const double now = std::chrono::duration<double>(m_clock.system_now().time_since_epoch()).count();
        // The first call only sets the starting point; a speed needs two samples. Calls that bring
        // no new bytes add no sample.
        if (!state->previous_at) {
            state->window.emplace_back(now, state->sent);
        } else if (state->sent > state->previous_sent) {
            state->window.emplace_back(now, state->sent);
            // Drops samples older than the window but keeps two, so after a long pause there is
            // still a distance to measure.
            while (state->window.size() > 2 && now - state->window.front().first > span)
                state->window.pop_front();
            const auto& oldest = state->window.front();
            const auto& newest = state->window.back();
            // Average over the window in bits per second: from 2 MiB at second 10 to 10 MiB at
            // second 14 is 8 MiB in 4 s, so 2 MiB/s.
            double instant = static_cast<double>(newest.second - oldest.second) * 8.0 / std::max(newest.first - oldest.first, 1e-6);
            if (newest.second - oldest.second == 0)
                instant = static_cast<double>(state->sent - state->previous_sent) * 8.0 / std::max(now - *state->previous_at, 1e-6);
            // Smooths jumps: an estimate of 10 and a new value of 20 give 0.14 * 20 + 0.86 * 10 =
            // 11.4. The first value is taken as it is.
            state->estimate = state->estimate ? kSpeedWeight * instant + (1 - kSpeedWeight) * *state->estimate : instant;
            // Written during the send, so the bot's rank in acquire_bot starts from the speed
            // measured here; note_success then raises it if the whole file was faster.
            bot->last_speed_bps = *state->estimate;
            bot->last_progress_at = now;
        }
        state->previous_at = now;
        state->previous_sent = state->sent;
        const bool complete = total > 0 && state->sent >= total;
        // Calls that come too early are skipped, except the one that completes the file, so the
        // last report shows 100%. With an unknown total nothing is skipped.
        if (state->last_emit && now - *state->last_emit < interval && total > 0 && !complete)
            co_return;
        state->last_emit = now;
        // Reporting is a side matter: an exception from the owner's callback or the formatting is
        // dropped and the upload goes on.
        try {
            if (m_options.progress_cb)
                m_options.progress_cb(name, state->sent, total);
            const double bytes_per_sec = state->estimate.value_or(0) / 8.0;
            // Left empty while there is no speed or no total, as the remaining time can't be
            // worked out then.
            const std::optional<double> eta = bytes_per_sec > 0 && total > 0
                                                  ? std::optional<double>(static_cast<double>(total - state->sent) / bytes_per_sec)
                                                  : std::nullopt;
            const int percent = total > 0 ? static_cast<int>(state->sent * 100 / total) : 0;
            log(fmt::format("\r🤖 <b>{}</b> {:.2f}/{:.2f} MB ({}%) · {:.2f} MB/s · ETA {} · {}",
                            html_escape(name), mib(state->sent), mib(total), percent,
                            bytes_per_sec / static_cast<double>(kMiB), fmt_eta(eta), bot->label));
        } catch (...) {
        }
    };
}

} // namespace qv::transfers::upload
