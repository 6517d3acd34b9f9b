/*
 * Turns a playback into one background recording: the request is reduced to a viewer, a signed
 * viewer claims the content for a debounce period, and a tracked coroutine runs the blocking sink
 * calls on the runner. The state sits behind a shared pointer, so a recording in flight keeps it
 * alive after the StreamStatistics object is gone. A claim is given back when its write fails or
 * finds nothing to record, so a later request can try again. At shutdown, switch accepting off
 * before calling drain, because drain looks only at the tasks present when it starts.
 */
#include "streaming/stats/stream_stats.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "streaming/http/request.h"
#include "streaming/stats/stream_event_sink.h"
#include "streaming/strm/strm_names.h"
#include "streaming/tokens/stream_identity.h"

namespace qv::streaming {

namespace asio = boost::asio;

namespace {

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

// A null, {} or [] means there is nothing to put in the watch history.
bool is_empty_descriptor(const nlohmann::json& descriptor)
{
    return descriptor.is_null() ||
           ((descriptor.is_object() || descriptor.is_array() || descriptor.is_string()) &&
            descriptor.empty());
}

} // namespace

/// One recording on its way: its loop, the signal that cancels it and the event that says it ended.
struct StreamStatistics::Task
{
    explicit Task(asio::any_io_executor on)
        : executor(std::move(on))
    {}

    asio::any_io_executor executor;
    // Emit only on `executor`: a cancellation signal is not thread-safe, so drain posts the
    // emission when the task belongs to another loop.
    asio::cancellation_signal signal;
    AsyncEvent done; // set on `executor`
    // Atomic because drain may read it from a loop other than `executor`, where touching `done`
    // would be a race.
    std::atomic<bool> finished{false};
};

// Shared ownership keeps the sink alive for late recordings, but the runner and a supplied clock
// are raw pointers and must outlive whoever still uses them.
struct StreamStatistics::Shared
{
    explicit Shared(Options given)
        : options(std::move(given))
        , clock(options.clock != nullptr ? *options.clock : system_clock())
    {}

    // No key means nothing to do, so callers pass an unclaimed optional as it is. Erasing an
    // absent key does nothing either, which matters because write and run_stat_task may each
    // release the same claim.
    void release(const std::optional<WatchKey>& key)
    {
        if (!key)
            return;
        std::lock_guard lock(claims_mutex);
        claims.erase(*key);
    }

    /// The write itself, on a worker thread: the aggregate count always, the watch entry with a claim.
    void write(const StreamViewer& viewer, const std::optional<WatchKey>& claim, const StatFile& file)
    {
        auto& sink = *options.sink;
        // A failed count is only logged, and the watch entry is still attempted. The count also
        // runs for a repeat inside the debounce period, where `claim` is empty.
        if (auto counted = sink.record_stream_event(viewer.user_id, viewer.display_name, viewer.username);
            !counted.ok())
            logger()->debug("Statistiche aggregate stream non registrate user={}", viewer.user_id);
        if (!claim)
            return;
        const auto failed = [&] {
            logger()->debug("Posizione logica stream non registrata user={} ref={}:{}",
                            viewer.user_id,
                            file.channel_id,
                            file.message_id);
            release(claim);
        };
        // A throw from these two calls is handled like a failed Result. A throw from
        // record_stream_event above leaves write instead, and run_stat_task releases the claim.
        try {
            const auto descriptor =
                sink.describe_file(file.message_id, file.channel_id, file.parent_folder_id, file.file_name);
            if (!descriptor.ok())
                return failed();
            // An unknown file is no error, so nothing is logged, but the claim goes back:
            // otherwise the next request would be refused although nothing was recorded.
            if (is_empty_descriptor(*descriptor))
                return release(claim);
            if (!sink.record_watch_descriptor(viewer.user_id, *descriptor, std::string(kWatchSource)).ok())
                failed();
        } catch (const std::exception&) {
            failed();
        }
    }

    // Const after construction, so worker threads read it without a lock.
    const Options options;
    Clock& clock;

    // Guards `claims`. It may be taken while tasks_mutex is held, so never take tasks_mutex under
    // it.
    std::mutex claims_mutex;
    // Time each key was claimed. An entry stays after a successful write, and that is what
    // debounces the next request.
    std::map<WatchKey, std::chrono::steady_clock::time_point> claims;

    mutable std::mutex tasks_mutex; // the accepting switch and the running tasks
    bool accepting = true;
    std::uint64_t next_task = 0;
    std::map<std::uint64_t, std::shared_ptr<Task>> tasks;
};

namespace {

// All parameters are taken by value because the coroutine runs after schedule_stream_stat has
// returned, when references to its locals would dangle.
asio::awaitable<void> run_stat_task(std::shared_ptr<StreamStatistics::Shared> shared,
                                    StreamViewer viewer,
                                    std::optional<WatchKey> claim,
                                    StatFile file)
{
    try {
        std::function<void()> job = [shared, viewer, claim, file] {
            shared->write(viewer, claim, file);
        };
        co_await shared->options.runner->run(std::move(job));
    } catch (...) {
        // A cancelled or failed write lets the next request of the same playback try again.
        shared->release(claim);
        // Rethrown so that the completion handler in schedule_stream_stat sees the failure and
        // decides whether to log it.
        throw;
    }
}

} // namespace

StatRequest StatRequest::from(const http::Request& request)
{
    StatRequest out;
    out.method = std::string(request.message.method_string());
    out.remote = request.remote;
    if (request.has_header("User-Agent"))
        out.user_agent = std::string(request.header("User-Agent"));
    // The order is the priority, and a blank value does not count: with a blank st and a filled
    // stream_auth, the token is stream_auth.
    for (const char* name : {"st", "stream_auth", "stream_token"}) {
        const auto value = request.query_value(name);
        if (value && !trimmed(*value).empty()) {
            out.token = trimmed(*value);
            break;
        }
    }
    return out;
}

// The same address and agent give the same id. The CRC is widened to 64 bits before it is negated,
// so ids run from -1 to -4294967295; a CRC of 0 becomes -1, never 0. Being negative, they can
// neither pass for a signed user nor obtain a watch claim.
StreamViewer anonymous_viewer(std::string_view remote, const std::optional<std::string>& user_agent)
{
    std::string address = trimmed(remote);
    if (address.empty())
        address = "unknown";
    // A blank agent is hashed as an empty string and a missing one as "unknown", so the two do not
    // share a hash input.
    const std::string agent = user_agent ? trimmed(*user_agent) : std::string("unknown");
    // Agents that differ only after their first 160 code points count as the same viewer.
    const std::uint32_t crc =
        crypto::crc32(address + "|" + strm::first_code_points(agent, kAnonymousAgentChars));
    return StreamViewer{-std::max<std::int64_t>(1, crc), "Stream anonimo " + address, ""};
}

StreamStatistics::StreamStatistics(Options options)
    : m_shared(std::make_shared<Shared>(std::move(options)))
{}

StreamStatistics::~StreamStatistics() = default;

StreamViewer StreamStatistics::viewer_from_request(const StatRequest& request,
                                                   std::string_view channel_id,
                                                   std::string_view message_id) const
{
    // A token that does not verify, or content with no identity, costs the viewer only the name:
    // the playback is still counted, as anonymous.
    if (!request.token.empty()) {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(m_shared->clock.system_now().time_since_epoch())
                .count();
        auto identity = tokens::request_content_identity(channel_id, message_id);
        if (identity.ok()) {
            if (const auto verified = tokens::verify_stream_identity(request.token, *identity, now);
                verified.ok())
                return StreamViewer{verified->user_id, std::to_string(verified->user_id), ""};
        }
        logger()->debug("Identita stream assente/scaduta/non coerente per ref={}:{}", channel_id, message_id);
    }
    return anonymous_viewer(request.remote, request.user_agent);
}

std::optional<WatchKey> StreamStatistics::claim_stream_watch(std::int64_t user_id,
                                                             const std::string& channel_id,
                                                             const std::string& message_id)
{
    // Anonymous ids are at most -1, so this test keeps them out of the watch history.
    if (user_id <= 0 || message_id.empty())
        return std::nullopt;
    WatchKey key{user_id, channel_id, message_id};
    const auto now = m_shared->clock.steady_now();
    // Lookup and insertion share one lock, so of two simultaneous requests for the same key only
    // one gets the claim.
    std::lock_guard lock(m_shared->claims_mutex);
    auto& claims = m_shared->claims;
    // A claim made at 0 ms refuses a request at 74999 ms and grants one at 75000 ms. A refusal
    // leaves the stored time alone, so steady requests cannot postpone the next claim forever.
    if (const auto found = claims.find(key);
        found != claims.end() && now - found->second < kStreamWatchDebounce)
        return std::nullopt;
    claims[key] = now;
    // Pruning starts with the 4097th entry and drops those older than 150 s, twice the debounce,
    // so no claim that still blocks is lost. The map can stay above 4096 when its entries are
    // recent.
    if (claims.size() > kStreamWatchPruneSize) {
        std::erase_if(claims,
                      [now](const auto& entry) { return now - entry.second > kStreamWatchPruneHorizon; });
    }
    return key;
}

void StreamStatistics::release_stream_watch(const std::optional<WatchKey>& key)
{
    m_shared->release(key);
}

// Affects new recordings only; those already running go on until they end or drain cancels them.
void StreamStatistics::set_accepting(bool on)
{
    std::lock_guard lock(m_shared->tasks_mutex);
    m_shared->accepting = on;
}

bool StreamStatistics::accepting() const
{
    std::lock_guard lock(m_shared->tasks_mutex);
    return m_shared->accepting;
}

std::size_t StreamStatistics::running() const
{
    std::lock_guard lock(m_shared->tasks_mutex);
    return m_shared->tasks.size();
}

void StreamStatistics::schedule_stream_stat(const asio::any_io_executor& executor,
                                            const StatRequest& request,
                                            bool enabled,
                                            const StatFile& file)
{
    if (!enabled || request.method == "HEAD" || !m_shared->options.sink ||
        m_shared->options.runner == nullptr)
        return;
    // Declared outside the try so that the catch block can release it when a later step throws.
    std::optional<WatchKey> claim;
    try {
        // Trimmed first so that " 12 " and "12" verify and claim as the same content.
        const StatFile clean{trimmed(file.channel_id),
                             trimmed(file.message_id),
                             trimmed(file.file_name),
                             trimmed(file.parent_folder_id)};
        const StreamViewer viewer = viewer_from_request(request, clean.channel_id, clean.message_id);
        claim = claim_stream_watch(viewer.user_id, clean.channel_id, clean.message_id);
        auto shared = m_shared;
        // Held from the accepting check through the spawn: a task either is refused or is in the
        // map before set_accepting(false) returns, where drain finds it. The completion handler
        // takes this mutex too, so it must not run inside co_spawn.
        std::lock_guard lock(shared->tasks_mutex);
        if (!shared->accepting) {
            // Without this, the user's next request for the content could be refused by a claim
            // that never led to a write.
            shared->release(claim);
            return;
        }
        const std::uint64_t id = ++shared->next_task;
        auto task = std::make_shared<Task>(executor);
        shared->tasks.emplace(id, task);
        // co_spawn posts the start, so the task is in the set before it can end.
        asio::co_spawn(
            executor,
            run_stat_task(shared, viewer, claim, clean),
            asio::bind_cancellation_slot(task->signal.slot(), [shared, task, id](std::exception_ptr failure) {
                {
                    // Removed before `done` is set, so running() no longer counts the task when a
                    // waiting drain resumes. The inner scope frees the mutex before that wake-up.
                    std::lock_guard done_lock(shared->tasks_mutex);
                    shared->tasks.erase(id);
                }
                task->finished.store(true);
                task->done.set();
                if (!failure)
                    return;
                try {
                    std::rethrow_exception(failure);
                } catch (const boost::system::system_error& e) {
                    // An aborted operation is the expected result of a cancellation by drain, so
                    // it is not logged.
                    if (e.code() != asio::error::operation_aborted)
                        logger()->debug("Task statistiche stream terminato con errore: {}", e.what());
                } catch (const std::exception& e) {
                    logger()->debug("Task statistiche stream terminato con errore: {}", e.what());
                } catch (...) {
                    logger()->debug("Task statistiche stream terminato con errore: sconosciuto");
                }
            }));
    } catch (const std::exception& e) {
        m_shared->release(claim);
        logger()->debug("Statistiche stream non registrate: {}", e.what());
    }
}

asio::awaitable<void> StreamStatistics::drain(std::chrono::milliseconds timeout)
{
    // A local reference keeps the state valid across the suspensions below without going through
    // `this`.
    auto shared = m_shared;
    std::vector<std::shared_ptr<Task>> tasks;
    {
        // Only the snapshot is taken under the lock; holding it across an await would block the
        // completion handlers that remove tasks.
        std::lock_guard lock(shared->tasks_mutex);
        for (const auto& [id, task] : shared->tasks)
            tasks.push_back(task);
    }
    const auto here = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Task>> local;
    for (const auto& task : tasks) {
        if (task->finished.load())
            continue;
        // `done` belongs to the task's own loop and cannot be awaited from here, so a foreign task
        // is cancelled but not waited for.
        if (task->executor != here) {
            try {
                asio::post(task->executor, [task] { task->signal.emit(asio::cancellation_type::terminal); });
            } catch (const std::exception& e) {
                logger()->debug("Cancellazione task statistiche su loop esterno fallita: {}", e.what());
            }
            continue;
        }
        local.push_back(task);
    }
    // One deadline covers all tasks: with 5000 ms, a first task that takes 3000 ms leaves 2000 ms
    // for the rest. A negative timeout counts as zero.
    const auto deadline = shared->clock.steady_now() + std::max(timeout, std::chrono::milliseconds(0));
    std::vector<std::shared_ptr<Task>> pending;
    for (const auto& task : local) {
        const auto left = deadline - shared->clock.steady_now();
        if (task->done.is_set())
            continue;
        if (left <= std::chrono::steady_clock::duration::zero() ||
            !co_await task->done.wait_for(shared->clock, left))
            pending.push_back(task);
    }
    if (pending.empty())
        co_return;
    logger()->warn("Timeout chiusura statistiche stream: cancello {} task ancora attivi.", pending.size());
    // All are cancelled before any is awaited, so they wind down together and not one after
    // another.
    for (const auto& task : pending)
        task->signal.emit(asio::cancellation_type::terminal);
    // This wait has no time limit: it lasts until the completion handler of each task has run. An
    // exception from one wait does not skip the others.
    for (const auto& task : pending) {
        try {
            if (!task->done.is_set())
                co_await task->done.wait();
        } catch (const std::exception&) {
        }
    }
}

// Keeps only a reference to `inner`, which must outlive this wrapper.
FirstByteDestination::FirstByteDestination(ByteDestination& inner, std::function<void()> on_first_byte)
    : m_inner(inner)
    , m_on_first_byte(std::move(on_first_byte))
{}

asio::awaitable<void> FirstByteDestination::write(ByteChunk bytes)
{
    // Read before the chunk is moved into the inner destination.
    const bool has_bytes = !bytes.empty();
    // If this throws, m_delivered stays false and the callback is kept, so a failed write does not
    // count as delivery.
    co_await m_inner.write(std::move(bytes));
    if (!has_bytes || m_delivered)
        co_return;
    // Set before the callback runs, so a callback that throws is not called again on the next
    // chunk.
    m_delivered = true;
    auto callback = std::move(m_on_first_byte);
    m_on_first_byte = nullptr;
    try {
        if (callback)
            callback();
    } catch (const std::exception& e) {
        logger()->debug("Statistiche stream non pianificate al primo byte: {}", e.what());
    } catch (...) {
        logger()->debug("Statistiche stream non pianificate al primo byte");
    }
}

// End of stream does not fire the callback, so a playback without a single byte goes unreported.
asio::awaitable<void> FirstByteDestination::write_eof()
{
    co_await m_inner.write_eof();
}

} // namespace qv::streaming
