/*
 * Runs one upload lane: jobs queued from other threads go to a Telegram channel one at a time,
 * driven by a coroutine on the lane's own loop. start() spawns run(), which connects through
 * start_client(), takes jobs in serve(), and has process_job() send each file whole or in parts.
 * Callers learn the outcome through UploadCompletion, which is settled once. The queue, wake
 * callback, current completion and life flags are shared under m_mutex, while cancel and pause are
 * flags polled between steps. An end marker in the queue or a cancel leads to shutdown(), which
 * drains background tasks before disconnecting.
 */
#include "transfers/upload/main_lane.h"

#include <atomic>

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <fstream>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/utsname.h>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "mtproto/errors.h"
#include "storage/formats/channel_id_forms.h"
#include "transfers/upload/landed_message.h"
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
using namespace std::chrono_literals;

namespace {

// Passed to the task group's shutdown as the time that pings and forwards still running get when
// the lane closes.
constexpr auto kBackgroundGrace = 10s;
constexpr auto kCutOffWait = 3s; // for the lane to end once cut off
// Share of the newest sample in the smoothed speed: a sample of 8 Mbps after an average of 4 Mbps
// gives 0.25 * 8 + 0.75 * 4 = 5 Mbps.
constexpr double kSpeedWeight = 0.25;

double seconds_since(Clock& clock, std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(clock.steady_now() - t).count();
}

// Unset and zero both mean "use the top". With top 8: unset gives 8, 0 gives 8, 20 gives 8, 3
// stays 3 and -3 becomes 1.
int clamp_option(std::optional<int> wanted, std::int64_t top)
{
    // A top of zero or less counts as 1, because std::clamp below is undefined when its upper
    // bound is under its lower one.
    const int max = static_cast<int>(std::max<std::int64_t>(top, 1));
    if (!wanted || *wanted == 0)
        return max;
    return std::clamp(*wanted, 1, max);
}

// The result is only for the log, so a failing uname falls back to a fixed word instead of raising
// an error.
std::string system_line()
{
    struct utsname u
    {
    };

    if (::uname(&u) != 0)
        return "Linux";
    return fmt::format("{} {} · C++ {}", u.sysname, u.release, __cplusplus);
}

/// A channel as stored or typed, by the one rule of stored ids: "-100…" and bare digits (as the upload
/// dialog stores them) are the marked id, anything else (a username) is text.
mtproto::PeerRef peer_ref_for(const std::string& text)
{
    const auto peer = storage::mtproto_channel_id(text);
    if (const auto* number = std::get_if<std::int64_t>(&peer))
        return mtproto::PeerRef(static_cast<mtproto::PeerId>(*number));
    return mtproto::PeerRef(std::get<std::string>(peer));
}

// Base "clip", index 2 and count 3 give "clip", a newline, then "part: 2/3". process_job()
// measures the longest caption with this same function and the search for landed parts is given
// its result, so a change of format reaches both.
std::string part_caption(const std::string& base, int index, int count)
{
    return base + "\npart: " + std::to_string(index) + "/" + std::to_string(count);
}

} // namespace

// ---- UploadCompletion ----------------------------------------------------------------------------

void UploadCompletion::finish(std::unique_lock<std::mutex>& lock)
{
    // Expects the lock held and returns with it released. The waiters are moved out first and run
    // after the unlock, so one that calls done() or get() does not deadlock on m_mutex.
    m_done = true;
    auto waiters = std::move(m_waiters);
    lock.unlock();
    m_changed.notify_all();
    for (auto& w : waiters)
        w();
}

// The first outcome wins: once settled, later calls change nothing and return false. cancel()
// relies on this, since it may fail a completion that process_job() tries to settle a moment
// later.
bool UploadCompletion::set_result(Records records)
{
    std::unique_lock lock(m_mutex);
    if (m_done)
        return false;
    m_records = std::move(records);
    finish(lock);
    return true;
}

// Shares the first-wins rule with set_result(). The pointer must not be null: get() tells failure
// from success by it, so a null one would read as a success with no records.
bool UploadCompletion::set_error(std::exception_ptr error)
{
    std::unique_lock lock(m_mutex);
    if (m_done)
        return false;
    m_error = std::move(error);
    finish(lock);
    return true;
}

bool UploadCompletion::done() const
{
    const std::lock_guard lock(m_mutex);
    return m_done;
}

// Blocks the calling thread, so it must not be called on the lane's loop, where it would hold up
// the very transfer it waits for. Returns false when the bound passes first.
bool UploadCompletion::wait_for(std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this] { return m_done; });
}

// Does not wait: before the completion is settled it returns an empty set of records. It hands out
// a copy, so several callers can read the same result.
UploadCompletion::Records UploadCompletion::get() const
{
    const std::lock_guard lock(m_mutex);
    if (m_error)
        std::rethrow_exception(m_error);
    return m_records;
}

// Awaits the outcome without blocking a thread. A timer that never expires serves as the event,
// and finish() ends the wait by having the timer cancelled.
mtproto::Task<UploadCompletion::Records> UploadCompletion::wait()
{
    auto executor = co_await asio::this_coro::executor;
    // Shared with the waiter callback, which may run after this coroutine has already gone.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
        std::unique_lock lock(m_mutex);
        // Tested and registered under the lock that finish() needs, so the outcome cannot slip in
        // between and leave this waiter unnotified. finish() runs on whichever thread settles the
        // completion, and a timer is not safe to touch from two threads, so the cancel is posted
        // to the waiter's executor.
        if (!m_done)
            m_waiters.push_back([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    }
    if (!done()) {
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The wait ended although nothing was settled, so the waiting coroutine itself was
        // cancelled. Throwing keeps the caller from taking the empty records as a result.
        if (!done())
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return get();
}

// ---- small rules -----------------------------------------------------------------------------------

MediaFlags media_flags(const std::optional<std::string>& kind, bool streamable, bool in_memory)
{
    // Starts from the defaults of MediaFlags and changes only what a case needs. An empty kind
    // equals neither "image" nor "video", so it shares the audio branch. Streamable audio held in
    // memory clears force_document, whereas the same audio read from its path reaches the last
    // branch and gets file_name_attribute false.
    MediaFlags f;
    if (kind == "image" && streamable) {
        f.force_document = false;
    } else if (kind == "video" && streamable) {
        f.force_document = false;
        f.supports_streaming = true;
    } else if ((!kind || kind == "audio") && streamable && in_memory) {
        f.force_document = false; // the client chooses
    } else {
        f.file_name_attribute = in_memory;
    }
    return f;
}

// Packs four values into the one name the progress callback receives: part name, marker, base
// name, separator, index, separator, count. The order is a format, so any reader of these names
// has to change with it.
std::string
multipart_progress_name(const std::string& part_name, const std::string& base_name, int index, int count)
{
    return part_name + MULTIPART_PROGRESS_MARKER + base_name + MULTIPART_PROGRESS_SEP +
           std::to_string(index) + MULTIPART_PROGRESS_SEP + std::to_string(count);
}

// Returns the part size to split at and whether only the margin asked for it; an empty limit means
// send whole. With a client limit of 2000 MiB, a margin of 50 MiB and PART_BYTES below 1950 MiB:
// 2100 gives 2000 and false, 1980 gives 1950 and true, 1950 is sent whole. A client limit of zero
// never splits.
SplitDecision split_decision(std::int64_t size, std::int64_t client_limit, std::int64_t margin)
{
    if (client_limit > 0 && size > client_limit)
        return {client_limit, false};
    if (client_limit > 0 && margin > 0) {
        // The floor matters when the margin is close to or above the client limit: the subtraction
        // would then give a tiny or negative part size.
        const std::int64_t margin_limit = std::max(PART_BYTES, client_limit - margin);
        if (size > margin_limit)
            return {margin_limit, true};
    }
    return {};
}

// ---- the lane --------------------------------------------------------------------------------------

SyncUploader::SyncUploader(MainLaneOptions options)
    : m_options(std::move(options))
    , m_tunables(m_options.tunables ? *m_options.tunables : UploadTunables::current())
    , m_clock(m_options.clock ? *m_options.clock : system_clock())
    , m_part_blocks(clamp_option(m_options.part_blocks, m_tunables.client_part_blocks))
    , m_upload_workers(clamp_option(m_options.upload_workers, m_tunables.workers))
    , m_loop("QuiverlyUploadBackend")
    , m_env(std::make_unique<LaneRetryEnv>())
    , m_stop(std::make_unique<asio::cancellation_signal>())
{
    // The environment points back into this object, so nothing that uses it may outlive the lane.
    // The initialisers above also read one another: the block and worker counts need m_tunables,
    // which needs m_options, and C++ initialises members in declaration order, whatever the order
    // of this list.
    m_env->clock = &m_clock;
    m_env->tunables = &m_tunables;
    m_env->part_blocks = m_part_blocks;
    m_env->log = [this](const std::string& line) {
        log(line);
    };
    if (m_tunables.debug)
        m_env->debug = [this](const std::string& line) {
            debug(line);
        };
}

// Must run on a thread other than the loop's, since join() would block the coroutine it waits for.
// It can take up to stop_wait plus kCutOffWait: first a polite cancel, then a terminal one posted
// to the loop, because a cancellation signal may not be emitted while the loop works with its
// slot.
SyncUploader::~SyncUploader()
{
    cancel(true);
    if (!join(m_options.stop_wait)) {
        // Something ignores the cancel (an answer that never comes, a shutdown waiting on its clock): cut the
        // lane's coroutines off, so none is left on the loop to outlive what it points at.
        asio::post(m_loop.executor(), [this] { m_stop->emit(asio::cancellation_type::terminal); });
        if (!join(kCutOffWait))
            debug("lane: still running after the cut-off");
    }
    // Comes last, since the lane needs a running loop to unwind. A lane that was never started
    // gets here at once, as join() then returns true.
    m_loop.stop();
}

void SyncUploader::log(const std::string& line) const
{
    // Runs the callback on whichever thread logs, mostly the loop's, and drops what it throws so
    // that a log line cannot fail a transfer. No code here logs while holding m_mutex, and that
    // must stay so if the callback is to call back into the lane.
    if (m_options.log_cb) {
        try {
            m_options.log_cb(line);
        } catch (...) {
        }
    }
}

void SyncUploader::debug(const std::string& line) const
{
    if (m_tunables.debug)
        log("[debug] " + line);
}

// The fallback covers a lane that ended without cancel(), for instance after close(): a job
// offered to it later still gets a UploadCanceled.
std::exception_ptr SyncUploader::cancel_error() const
{
    return m_cancel_error ? m_cancel_error : std::make_exception_ptr(UploadCanceled());
}

// Works once per object: m_started is never cleared, so a second call does nothing, even after the
// lane has ended.
void SyncUploader::start()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_started)
            return;
        m_started = m_alive = true;
    }
    m_loop.start();
    // Binding the slot lets the destructor's terminal signal reach whatever await run() is
    // suspended in at that moment.
    asio::co_spawn(m_loop.executor(), run(), asio::bind_cancellation_slot(m_stop->slot(), asio::detached));
}

bool SyncUploader::is_alive() const
{
    const std::lock_guard lock(m_mutex);
    return m_alive;
}

// Only waits and does not ask the lane to stop, so call close() or cancel() first. Returns false
// on timeout, and true at once for a lane never started, which would otherwise be waited for in
// vain.
bool SyncUploader::join(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_started)
        return true;
    return m_ended_cv.wait_for(lock, timeout, [this] { return m_ended; });
}

// Takes a job, or fails its completions at once if the lane is cancelled or over. Safe from any
// thread.
void SyncUploader::enqueue(UploadJob job)
{
    std::unique_lock lock(m_mutex);
    // Tested under the lock that guards the queue. A job is therefore refused here, or is in the
    // queue when cancel() or the final fail_waiting() sweeps it; its completions cannot stay
    // unsettled.
    if (m_env->cancel->load() || m_ended) {
        auto error = cancel_error();
        // Released before settling, because a completion runs its waiters on this thread and they
        // may call the lane.
        lock.unlock();
        if (job.fut)
            job.fut->set_error(error);
        if (job.sent)
            job.sent->set_error(error);
        return;
    }
    m_queue.push_back(std::move(job));
    // The event belongs to the loop, so it is set there and not from this thread. m_wake is empty
    // until run() sets it, and a job queued earlier is found by the first look at the queue in
    // serve().
    if (m_wake)
        asio::post(m_loop.executor(), m_wake);
}

// Queues the end marker behind the jobs already waiting, so those are still sent. A job queued
// after the marker is not: fail_waiting() fails it when run() ends.
void SyncUploader::close()
{
    const std::lock_guard lock(m_mutex);
    m_queue.push_back(std::nullopt);
    if (m_wake)
        asio::post(m_loop.executor(), m_wake);
}

// Only raises a flag. A running transfer stops at its next progress report, where
// make_progress_cb() waits while the flag is up.
void SyncUploader::pause()
{
    m_env->pause->store(true);
}

void SyncUploader::resume()
{
    m_env->pause->store(false);
}

bool SyncUploader::is_cancelled() const
{
    return m_env->cancel->load();
}

std::optional<double> SyncUploader::last_rtt_ms() const
{
    const double v = m_rtt_ms.load();
    // A negative value stands for no ping answered yet.
    return v < 0 ? std::nullopt : std::optional<double>(v);
}

// May be called repeatedly and from any thread. Completions of queued jobs and of the current one
// fail at once, without waiting for the transfer to wind down.
void SyncUploader::cancel(bool disconnect_client, std::exception_ptr reason)
{
    std::vector<std::shared_ptr<UploadCompletion>> failing;
    std::exception_ptr error;
    {
        const std::lock_guard lock(m_mutex);
        // Only the call that raises the flag sets the reason; later callers pass on the first one,
        // so all completions failed by a cancel carry the same error.
        if (!m_env->cancel->exchange(true))
            m_cancel_error = reason ? reason : std::make_exception_ptr(UploadCanceled());
        error = m_cancel_error;
        for (auto& job : m_queue)
            if (job)
                for (auto* fut : {&job->fut, &job->sent}) // never started: nothing of it was sent
                    if (*fut)
                        failing.push_back(*fut);
        // The lone marker left in the queue makes serve() leave its loop instead of going back to
        // sleep.
        m_queue.clear();
        m_queue.push_back(std::nullopt);
        if (m_current)
            failing.push_back(m_current);
        // Null until start_client() has made the client. start_client() covers that gap by testing
        // the cancel flag after it publishes the pointer.
        if (disconnect_client && m_client_for_cancel)
            m_client_for_cancel->mark_upload_cancelled(true);
        if (m_wake)
            asio::post(m_loop.executor(), m_wake);
    }
    // Outside the lock, as the waiters run here and may call the lane. If the current transfer
    // ends later, its own attempt to settle this completion is ignored.
    for (auto& fut : failing)
        fut->set_error(error);
}

// Unlike cancel(), this leaves no end marker and forgets the current job. It serves a failed start
// and the last sweep in run(), where no further job will be taken.
void SyncUploader::fail_waiting(const std::exception_ptr& error)
{
    std::vector<std::shared_ptr<UploadCompletion>> failing;
    {
        const std::lock_guard lock(m_mutex);
        for (auto& job : m_queue)
            if (job)
                for (auto* fut : {&job->fut, &job->sent})
                    if (*fut)
                        failing.push_back(*fut);
        m_queue.clear();
        if (m_current)
            failing.push_back(m_current);
        m_current.reset();
    }
    for (auto& fut : failing)
        fut->set_error(error);
}

mtproto::Task<void> SyncUploader::start_client()
{
    auto executor = co_await asio::this_coro::executor;
    mtproto::ClientOptions client_options = m_options.client_options;
    // Changed on a local copy, so the caller's options keep their own timeout.
    client_options.request_timeout = m_tunables.lane_request_timeout(client_options.request_timeout);
    auto client = m_options.factory->user_client(executor, m_options.session_string, client_options);
    auto upload = std::make_shared<UploadClient>(client, m_part_blocks);
    upload->mark_upload_cancelled(false);
    m_env->client = upload;
    {
        // Publishing the client and testing the flag form one step under the lock. A cancel() that
        // came earlier found no client to mark, so it is marked here; a later one finds the
        // pointer.
        const std::lock_guard lock(m_mutex);
        m_client_for_cancel = upload;
        if (m_env->cancel->load())
            upload->mark_upload_cancelled(true);
    }
    co_await client->connect();
    const mtproto::User me = co_await client->get_me();
    const std::int64_t limit = co_await upload->max_file_size();
    (void)upload->reset_upload_parallelism(m_part_blocks);
    // The divisor is 1024 cubed, so a limit of 4194304000 bytes prints as 3.9 GB.
    log(fmt::format("🚀 Backend MTProto pronto: limite file {:.1f} GB · premium={}",
                    static_cast<double>(limit) / 1073741824.0,
                    me.premium ? "True" : "False"));
    const mtproto::ConnectionInfo where = client->connection_info();
    log(fmt::format("🛰️ DC{} {}:{} · {}", where.dc_id, where.ip, where.port, system_line()));

    const auto urls = m_options.clock_check_urls ? *m_options.clock_check_urls : clock_check_urls();
    // The clock check blocks on the network, so it needs the runner and is skipped without one.
    // Its result goes only to the log: a large skew warns and does not stop the lane.
    if (!urls.empty() && m_options.runner) {
        std::function<std::optional<double>()> check = [urls] {
            return network_clock_skew_seconds(
                urls, std::chrono::seconds(4), std::chrono::system_clock::now());
        };
        const std::optional<double> skew = co_await run_blocking(*m_options.runner, std::move(check));
        const std::string warning = clock_skew_warning(skew, m_tunables.clock_skew_warn_seconds);
        if (!warning.empty())
            log(warning);
        else
            debug(skew ? fmt::format("orologio: differenza {:.1f}s", *skew)
                       : std::string("orologio: nessuna risposta"));
    }
    if (m_tunables.dc_racing) {
        const EndpointProbe probe = tcp_endpoint_probe(m_clock, std::chrono::seconds(1));
        const std::function<void(const std::string&)> debug_line = [this](const std::string& l) {
            debug(l);
        };
        (void)co_await race_dc_endpoints_and_reconnect(*client, probe, debug_line);
    }
    // Resolved after the race, on the connection that will carry the uploads. A failure throws and
    // no job is taken, which is why the send methods dereference m_entity without testing it.
    mtproto::PeerRef destination = peer_ref_for(m_options.channel_id);
    m_entity = co_await client->get_input_peer(std::move(destination));
    log("✅ Backend Telegram pronto");
}

// Body of the lane. However serve() ends, the code after it marks the lane as over and fails what
// is still waiting, so callers are not left hanging.
mtproto::Task<void> SyncUploader::run()
{
    auto executor = co_await asio::this_coro::executor;
    m_tasks = std::make_unique<TaskGroup>(executor, "upload-lane");
    auto wake = std::make_shared<AsyncEvent>();
    {
        const std::lock_guard lock(m_mutex);
        // The callback owns the event together with run(), so a wake posted just before the end
        // still finds it alive.
        m_wake = [wake] {
            wake->set();
        };
    }
    m_env->spawn = [this](mtproto::Task<void> task) {
        m_tasks->spawn(std::move(task));
    };

    bool cut_off = false;
    try {
        co_await serve(wake);
    } catch (const boost::system::system_error& e) {
        // operation_aborted is what the destructor's cut-off turns a pending await into. Other
        // errors are only logged and do not trigger the hard cancel of the background tasks.
        cut_off = e.code() == asio::error::operation_aborted;
        if (!cut_off)
            debug(std::string("lane: ") + e.what());
    } catch (const std::exception& e) {
        debug(std::string("lane: ") + e.what());
    }
    if (cut_off && m_tasks) // the destructor gave up waiting: nothing of the lane goes on
        m_tasks->cancel_all(asio::cancellation_type::terminal);
    {
        // Set before the sweep below: from here on enqueue() refuses jobs, so fail_waiting() sees
        // the last ones that got in.
        const std::lock_guard lock(m_mutex);
        m_wake = nullptr;
        m_alive = false;
        m_ended = true;
    }
    fail_waiting(cancel_error());
    m_ended_cv.notify_all();
}

// Starts the client, then takes jobs in queue order until the end marker or a cancel. A failed
// start skips the loop but still goes through shutdown().
mtproto::Task<void> SyncUploader::serve(std::shared_ptr<AsyncEvent> wake)
{
    std::exception_ptr start_failure;
    try {
        co_await start_client();
    } catch (...) {
        start_failure = std::current_exception();
    }
    if (start_failure) {
        std::string cause = "errore sconosciuto";
        try {
            std::rethrow_exception(start_failure);
        } catch (const std::exception& e) {
            cause = error_class_text(e);
            log("❌ Backend Telegram non avviato: " + cause);
        } catch (...) {
        }
        // If a cancel is what broke the start, the waiting jobs get the cancel reason and not a
        // misleading start failure.
        fail_waiting(m_env->cancel->load() ? cancel_error()
                                           : std::make_exception_ptr(UploadLaneNotStarted(cause)));
    } else {
        std::function<void(double)> rtt_line = [this](double rtt) {
            m_rtt_ms.store(rtt);
            std::size_t queued = 0;
            {
                const std::lock_guard lock(m_mutex);
                queued = m_queue.size();
            }
            debug(fmt::format(
                "RTT={:.1f} ms  EWMA={:.2f} Mbps  q={}", rtt, fmt_mbps(m_speed_bps.load()), queued));
        };
        // Runs beside the jobs until shutdown() raises the cancel flag.
        m_tasks->spawn(ping_telemetry(*m_env, std::move(rtt_line)));
        for (;;) {
            // Two levels of empty: the outer optional is empty when the queue had nothing, the
            // inner one when the entry taken was the end marker.
            std::optional<std::optional<UploadJob>> next;
            {
                const std::lock_guard lock(m_mutex);
                if (!m_queue.empty()) {
                    next = std::move(m_queue.front());
                    m_queue.pop_front();
                } else {
                    // Cleared under the lock that found the queue empty. A producer pushes under
                    // the same lock and posts its wake afterwards, so that wake comes after the
                    // clear and is not lost.
                    wake->clear();
                }
            }
            if (!next) {
                co_await wake->wait();
            } else if (!*next || m_env->cancel->load()) {
                log("🛑 Backend upload chiuso");
                // A job taken just before a cancel was in neither the queue nor m_current when
                // cancel() looked, so its completions have to be failed here.
                if (*next && (*next)->fut)
                    (*next)->fut->set_error(cancel_error());
                if (*next && (*next)->sent)
                    (*next)->sent->set_error(cancel_error());
                break;
            } else {
                UploadJob job = std::move(**next);
                co_await process_job(std::move(job));
            }
        }
    }
    co_await shutdown();
}

// The order matters: raise the flag, let background tasks finish, drop the group, then disconnect.
// Forwards still running need a connected client.
mtproto::Task<void> SyncUploader::shutdown()
{
    m_env->cancel->store(true); // ends the telemetry and the forwards between their steps
    co_await m_tasks->shutdown(m_clock, kBackgroundGrace);
    // No task is left: the group goes here, on the loop that ran them, not with the lane on another thread.
    m_env->spawn = nullptr;
    m_tasks.reset();
    // Null when making the client already failed, since a failed start comes this way too.
    if (m_env->client) {
        m_env->client->mark_upload_cancelled(true);
        try {
            co_await m_env->client->client().disconnect();
        } catch (const std::exception& e) {
            debug(std::string("disconnect: ") + e.what());
        }
        log("🔌 Backend Telegram disconnesso");
    }
}

// Sends one job and settles both of its completions. What goes wrong in measuring, the caption
// check or sending ends in `failure`, so one bad job does not stop the lane.
mtproto::Task<void> SyncUploader::process_job(UploadJob job)
{
    {
        const std::lock_guard lock(m_mutex);
        // Only `fut` is published here, so cancel() fails it immediately. `sent` waits for the
        // real end of the transfer and can still report a message that went out despite the
        // cancel.
        m_current = job.fut;
    }
    const auto job_started = m_clock.steady_now();
    // Counted per job, for the summary line.
    m_env->retries = 0;
    const std::string name = job.path.filename().string();
    std::exception_ptr failure;
    UploadCompletion::Records records;
    double send_seconds = 0;
    std::int64_t size = 0;
    try {
        const fs::path long_path(get_long_path(job.path.string()));
        std::function<std::int64_t()> measure = [long_path] {
            return source_file_size(long_path);
        };
        size = m_options.runner ? co_await run_blocking(*m_options.runner, std::move(measure)) : measure();
        const std::int64_t client_limit = co_await m_env->client->max_file_size();
        const SplitDecision split = split_decision(size, client_limit, m_tunables.split_margin_mib * kMiB);
        (void)m_env->client->reset_upload_parallelism(m_part_blocks);

        // Telegram refuses a long caption only after the whole upload: refuse it before the first part.
        const int caption_limit = co_await m_env->client->max_caption_length();
        std::string longest = job.caption_base;
        if (split.limit) {
            // Rounds up: size 4500 with limit 2000 gives (4500 + 1999) / 2000 = 3 parts. The last
            // part has the longest caption, as neither number in it can have more digits than the
            // count, so "part: 3/3" is the one to measure.
            const std::int64_t count = std::max<std::int64_t>(1, (size + *split.limit - 1) / *split.limit);
            longest = part_caption(job.caption_base, static_cast<int>(count), static_cast<int>(count));
        }
        // Measured in UTF-16 units, where a character such as an emoji outside the basic plane
        // counts as two.
        if (utf16_length(longest) > static_cast<std::size_t>(caption_limit))
            throw std::invalid_argument(
                fmt::format("Didascalia oltre {} caratteri: {}", caption_limit, name));

        const auto send_started = m_clock.steady_now();
        if (split.limit)
            records = co_await send_split(job, size, *split.limit, split.by_margin);
        else
            records = co_await send_single(job, size, size <= INMEM_THRESHOLD);
        send_seconds = seconds_since(m_clock, send_started);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (job.fut)
            job.fut->set_error(failure);
        if (job.sent)
            job.sent->set_error(failure);
    } else {
        // The two speeds differ in their time span. With 100 MiB, 10 s for the whole job and 8 s
        // in sending, "media" shows 10.00 and "invio" 12.50. The small floor in the divisions
        // guards against a span of zero.
        const double seconds = seconds_since(m_clock, job_started);
        const double mib = static_cast<double>(size) / static_cast<double>(kMiB);
        const int dc = m_env->client->client().connection_info().dc_id;
        log(fmt::format(
            "✅ {} · {:.2f} MB · media {:.2f} MB/s · invio {:.2f} MB/s · {:.1f}s · DC{} · retry {}",
            name,
            mib,
            mib / std::max(seconds, 1e-6),
            mib / std::max(send_seconds, 1e-6),
            seconds,
            dc,
            m_env->retries));
        // Takes a copy and must come before `fut`, which is given the records by move.
        if (job.sent)
            job.sent->set_result(records);
        if (job.fut)
            job.fut->set_result(std::move(records));
    }
    // From here on cancel() no longer reaches this job.
    const std::lock_guard lock(m_mutex);
    m_current.reset();
}

// Progress of one send attempt. Each attempt asks for a new callback and so starts from a new one
// of these, while the smoothed speed itself lives in the lane and outlasts it.
struct SyncUploader::Transfer
{
    // Highest byte count reported so far; it never goes down.
    std::int64_t sent = 0;
    std::optional<std::chrono::steady_clock::time_point> last_sample, last_report;
    std::int64_t last_sample_bytes = 0;
    // False until this attempt has measured a speed. The first measurement then replaces the
    // figure left by the previous transfer instead of being averaged with it.
    bool have_speed = false;
};

namespace {

/// A job's blocking step before its message is asked for; its failure only loses the mark it writes.
mtproto::Task<void> run_before_send(BlockingRunner& runner, std::function<void()> step)
{
    try {
        co_await run_blocking(runner, std::move(step));
    } catch (const std::exception& e) {
        log::get("upload")->warn("Segno di invio non scritto: {}", e.what());
    }
}

/// Wraps a transfer's progress so the lane learns when every part was saved: only then can the client
/// have asked Telegram for the message, and only then may a failed attempt have posted one. `at_end`, when
/// given, runs there too, before the client may ask for the message.
mtproto::Progress noting_upload_end(mtproto::Progress inner,
                                    std::shared_ptr<std::atomic<bool>> uploaded,
                                    std::function<mtproto::Task<void>()> at_end = {})
{
    return [inner = std::move(inner), uploaded = std::move(uploaded), at_end = std::move(at_end)](
               std::int64_t done, std::int64_t total) -> mtproto::Task<void> {
        // A total of zero means the size is not known and must not pass for a finished upload. The
        // test holds for every full report, so `at_end` has to bear running more than once.
        if (total > 0 && done >= total) {
            // Raised before `at_end` is awaited, so it stays up even if that step is interrupted.
            uploaded->store(true);
            if (at_end) {
                auto task = at_end();
                co_await std::move(task);
            }
        }
        if (inner)
            co_await inner(done, total);
    };
}

} // namespace

mtproto::Progress SyncUploader::make_progress_cb(std::string progress_name,
                                                 std::string display_name,
                                                 std::shared_ptr<UploadProgressWatchdog> watchdog)
{
    auto state = std::make_shared<Transfer>();
    // The shortest time between two shown reports: 4 per second gives 0.25 s. Zero or negative
    // rates count as 1, which avoids dividing by zero.
    const auto interval = std::chrono::duration<double>(
        1.0 / static_cast<double>(std::max<std::int64_t>(m_tunables.progress_fps, 1)));
    return [this,
            state,
            watchdog,
            interval,
            progress_name = std::move(progress_name),
            display_name = std::move(display_name)](std::int64_t done,
                                                    std::int64_t total) -> mtproto::Task<void> {
        LaneRetry retry(*m_env);
        co_await retry.wait_while_paused(); // holds the transfer here while paused
        // A report can carry a lower count than an earlier one; taking the larger keeps the bar
        // and the speed from running backwards.
        state->sent = std::max(state->sent, done);
        if (watchdog)
            watchdog->update(state->sent, total);
        const auto now = m_clock.steady_now();
        // The first report only sets the baseline, as a speed needs two points.
        if (!state->last_sample) {
            state->last_sample = now;
            state->last_sample_bytes = state->sent;
        } else if (state->sent > state->last_sample_bytes) {
            const double secs =
                std::max(std::chrono::duration<double>(now - *state->last_sample).count(), 1e-6);
            // Bits per second since the last sample: 1048576 bytes in 0.5 s give 16777216. With an
            // average of 8388608 before it, the smoothed value becomes 4194304 + 6291456 =
            // 10485760.
            const double instant = static_cast<double>(state->sent - state->last_sample_bytes) * 8.0 / secs;
            const double smoothed = state->have_speed
                                        ? kSpeedWeight * instant + (1 - kSpeedWeight) * m_speed_bps.load()
                                        : instant;
            m_speed_bps.store(smoothed);
            state->have_speed = true;
            state->last_sample = now;
            state->last_sample_bytes = state->sent;
        }
        const bool complete = total > 0 && state->sent >= total;
        // Drops reports that come too soon, but lets through the first one, the final one and
        // those without a total. It stands after the watchdog and speed updates, so a report that
        // is not shown still counts for both.
        if (state->last_report && now - *state->last_report < interval && total > 0 && !complete)
            co_return;
        state->last_report = now;
        // Display only: an exception from the progress callback is dropped here and does not fail
        // the upload.
        try {
            if (m_options.progress_cb)
                m_options.progress_cb(progress_name, state->sent, total);
            const double bytes_per_sec = m_speed_bps.load() / 8.0;
            // No estimate without both a speed and a total. With 10 MiB left at 2 MiB per second
            // it gives 5 s.
            const std::optional<double> eta =
                bytes_per_sec > 0 && total > 0
                    ? std::optional<double>(static_cast<double>(total - state->sent) / bytes_per_sec)
                    : std::nullopt;
            // Multiplied before the integer division, which would otherwise give 0 until the end:
            // 1 of 3 MiB is 100 / 3 = 33.
            const int percent = total > 0 ? static_cast<int>(state->sent * 100 / total) : 0;
            log(fmt::format("\r📤 <b>{}</b> {:.2f}/{:.2f} MB ({}%) · {:.2f} MB/s · ETA {} · DC{}",
                            html_escape(display_name),
                            fmt_mib(state->sent),
                            fmt_mib(total),
                            percent,
                            bytes_per_sec / static_cast<double>(kMiB),
                            fmt_eta(eta),
                            m_env->client->client().connection_info().dc_id));
        } catch (...) {
        }
    };
}

// Copies a sent message to further channels in the background. The job does not wait for it and
// its completions do not learn of a failure, which is only logged.
void SyncUploader::forward_later(const std::vector<std::string>& channels, std::int64_t message_id)
{
    if (channels.empty() || !m_entity)
        return;
    // Captures nothing on purpose of lifetime: parameters are copied into the coroutine's frame,
    // while captures would die with this local lambda. The raw pointer holds because shutdown()
    // drains the task group before the lane goes.
    auto forward =
        [](SyncUploader* self, std::vector<std::string> targets, std::int64_t id) -> mtproto::Task<void> {
        for (const auto& channel : targets) {
            if (self->m_env->cancel->load())
                co_return;
            try {
                mtproto::PeerRef to = peer_ref_for(channel);
                mtproto::PeerRef from(*self->m_entity);
                std::vector<mtproto::MessageId> ids{static_cast<mtproto::MessageId>(id)};
                (void)co_await self->m_env->client->forward_messages(
                    std::move(to), std::move(from), std::move(ids));
            } catch (const std::exception& e) {
                // Either kind of failure ends only this channel's forward; the loop goes on to the
                // next.
                if (is_rights_refusal(e))
                    self->log(fmt::format("↪️ Forward skip {}: {}", channel, error_class_name(e)));
                else
                    self->log(fmt::format("↪️ Forward err {}: {}", channel, safe_reason(&e)));
            }
        }
    };
    m_tasks->spawn(forward(this, channels, message_id));
}

// Sends the file as one message, unless an earlier hand-over already put it in the channel.
// Returns a single record in both cases.
mtproto::Task<UploadCompletion::Records>
SyncUploader::send_single(const UploadJob& job, std::int64_t size, bool in_memory)
{
    const std::string name = job.path.filename().string();
    const MediaFlags flags = media_flags(media_kind_for(job.path), job.streamable, in_memory);
    std::shared_ptr<const mtproto::Bytes> bytes;
    const fs::path long_path(get_long_path(job.path.string()));
    // Read once on the runner, off the loop. The bytes are shared, so each retry sends the same
    // buffer without reading the disk again.
    if (in_memory) {
        std::function<std::shared_ptr<const mtproto::Bytes>()> read = [long_path] {
            std::ifstream in(long_path, std::ios::binary);
            if (!in)
                throw fs::filesystem_error(
                    "file non leggibile", long_path, std::make_error_code(std::errc::io_error));
            auto out = std::make_shared<mtproto::Bytes>();
            char buffer[65536];
            // The last, short read sets the fail state but still delivers data, so gcount() is
            // tested as well. A file of 100000 bytes comes as 65536 and then 34464.
            while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
                out->insert(out->end(), buffer, buffer + in.gcount());
            return std::shared_ptr<const mtproto::Bytes>(std::move(out));
        };
        bytes = co_await run_blocking(*m_options.runner, std::move(read));
    }
    // The sizes the job names are tried first, and the file's present size is added unless it is
    // among them already.
    std::vector<std::int64_t> landed_sizes = job.landed_sizes;
    if (std::find(landed_sizes.begin(), landed_sizes.end(), size) == landed_sizes.end())
        landed_sizes.push_back(size);
    // Without landed_since the job has no earlier hand-over to look for, and the loop does not run
    // at all.
    for (std::size_t k = 0; job.landed_since && k < landed_sizes.size(); ++k) {
        mtproto::PeerRef where(*m_entity);
        std::optional<mtproto::Message> there = co_await find_landed_message(m_env->client->client(),
                                                                             std::move(where),
                                                                             name,
                                                                             landed_sizes[k],
                                                                             job.caption_base,
                                                                             *job.landed_since);
        if (there) {
            log("🧷 Messaggio già presente nel canale, non lo reinvio: " + name);
            UploadRecord record;
            record.id = there->id;
            record.path = job.path.string();
            // The size Telegram reports is preferred; the local one stands in when the message
            // carries none.
            record.size = there->file_size() > 0 ? there->file_size() : size;
            record.cap = job.caption_base;
            co_return UploadCompletion::Records{record};
        }
    }
    LaneRetry retry(*m_env);
    // {reason} is left as literal text here for the retry code, which receives these lines as
    // templates.
    const std::string line = in_memory ? "↻ Retry file piccolo dopo errore Telegram: {reason}"
                                       : "↻ Retry file dopo errore Telegram: {reason}";
    const RetryLines lines{line, line, line};
    // Set once any attempt saved every part: before that no message can have been asked for.
    auto uploaded = std::make_shared<std::atomic<bool>>(false);
    // Everything is captured by reference, which is sound because run_attempts() is awaited in
    // this frame. Each attempt gets its own watchdog, so time lost in a failed one is not held
    // against the next.
    std::function<mtproto::Task<mtproto::Message>(int)> attempt =
        [&, this](int) -> mtproto::Task<mtproto::Message> {
        auto watchdog =
            std::make_shared<UploadProgressWatchdog>(name,
                                                     std::chrono::seconds(m_tunables.stall_timeout),
                                                     std::chrono::seconds(m_tunables.finalize_timeout),
                                                     m_clock);
        std::function<mtproto::Task<mtproto::Message>()> call =
            [&, watchdog, this]() -> mtproto::Task<mtproto::Message> {
            // Built anew on each call, because send_file() is given the request by move.
            SendFileRequest request;
            request.file = in_memory ? memory_source(name, bytes) : path_source(long_path);
            request.file.file_name = name;
            request.caption = job.caption_base;
            request.force_document = flags.force_document;
            request.supports_streaming = flags.supports_streaming;
            request.file_name = name;
            request.workers = m_upload_workers;
            std::function<mtproto::Task<void>()> before_send;
            // Runs through noting_upload_end() once the bytes are up and before the message is
            // asked for, so the mark exists by the time a message could.
            if (job.before_send)
                before_send = [runner = m_options.runner, mark = job.before_send] {
                    return run_before_send(*runner, mark);
                };
            request.progress =
                noting_upload_end(make_progress_cb(name, name, watchdog), uploaded, std::move(before_send));
            mtproto::PeerRef to(*m_entity);
            co_return co_await m_env->client->send_file(std::move(to), std::move(request));
        };
        co_return co_await retry.run_with_stall_watchdog(*watchdog, name, std::move(call));
    };
    // Lets the retry code ask whether a failed attempt posted its message after all, so that a
    // lost answer does not lead to a second copy.
    LaneRetry::LandedProbe landed =
        [&, this](mtproto::SysTime since) -> mtproto::Task<std::optional<mtproto::Message>> {
        // No send was issued yet: an older message of this name and size is another file's.
        if (!uploaded->load())
            co_return std::nullopt;
        mtproto::PeerRef where(*m_entity);
        std::optional<mtproto::Message> there = co_await find_landed_message(
            m_env->client->client(), std::move(where), name, size, job.caption_base, since);
        if (there)
            log("🧷 Messaggio già presente nel canale, non lo reinvio: " + name);
        co_return there;
    };
    const mtproto::Message message = co_await retry.run_attempts(name, lines, attempt, landed);
    forward_later(job.forward_channels, message.id);
    UploadRecord record;
    record.id = message.id;
    record.path = job.path.string();
    record.size = message.file_size() > 0 ? message.file_size() : size;
    record.cap = job.caption_base;
    co_return UploadCompletion::Records{record};
}

// Sends the file as several messages, in part order, and returns one record for each part. Parts
// known from the checkpoint or found in the channel are not sent again; the first part that fails
// ends the job.
mtproto::Task<UploadCompletion::Records>
SyncUploader::send_split(const UploadJob& job, std::int64_t size, std::int64_t limit, bool by_margin)
{
    const std::string name = job.path.filename().string();
    auto client = m_env->client;
    const std::int64_t client_limit = co_await client->max_file_size();
    std::exception_ptr failure;
    UploadCompletion::Records results;
    // The override only ever lowers the limit, and it is taken back at the end on success and on
    // failure alike.
    if (limit < client_limit)
        client->set_max_file_size_override(limit);
    try {
        if (by_margin)
            log(fmt::format(
                "🧩 File vicino al limite Telegram: {} ({:.1f} MiB). Uso multipart preventivo con parti <= "
                "{:.0f} MiB.",
                name,
                static_cast<double>(size) / static_cast<double>(kMiB),
                static_cast<double>(limit) / static_cast<double>(kMiB)));
        auto parts = split_file(job.path, limit);
        if (!parts.ok())
            throw std::runtime_error(parts.error().message);
        const int n = static_cast<int>(parts->size());
        log(fmt::format("🧩 Multipart: {} diviso in {} parti.", name, n));
        std::set<int> confirmed;
        auto state = job.multipart_state;
        if (state) {
            try {
                std::function<std::set<int>()> ask = [state, n] {
                    return state->completed_parts(n);
                };
                // If the checkpoint cannot be read, the set stays empty and each part takes the
                // ordinary path, which includes the search for a landed message.
                confirmed = co_await run_blocking(*m_options.runner, std::move(ask));
            } catch (const std::exception& e) {
                debug(std::string("resume multipart: ") + e.what());
            }
        }
        if (!confirmed.empty())
            log(fmt::format("🧩 Ripresa multipart: {}/{} parti nel checkpoint temporaneo per {}.",
                            confirmed.size(),
                            n,
                            name));
        int skipped = 0, sent = 0;
        for (const SplitPart& part : *parts) {
            const int i = part.index;
            // Fallback name with a three-digit index: part 2 of "movie.mkv" becomes
            // "movie.mkv.002".
            const std::string part_name =
                part.file_name.empty() ? fmt::format("{}.{:03}", name, i) : part.file_name;
            const std::string caption = part_caption(job.caption_base, i, n);
            const std::string progress_name = multipart_progress_name(part_name, name, i, n);
            std::optional<UploadRecord> stored;
            // A part listed as confirmed whose record cannot be found leaves `stored` empty and is
            // handled like an unconfirmed one.
            if (confirmed.count(i) && state) {
                std::function<std::optional<UploadRecord>()> ask = [state, i] {
                    return state->part_info(i);
                };
                stored = co_await run_blocking(*m_options.runner, std::move(ask));
            }
            if (stored) {
                // Only fills gaps: values already in the stored record are kept.
                if (!stored->part_index)
                    stored->part_index = i;
                if (!stored->total_parts)
                    stored->total_parts = n;
                if (stored->path.empty())
                    stored->path = part.path.string();
                if (stored->cap.empty())
                    stored->cap = caption;
                results.push_back(*stored);
                if (m_options.progress_cb) {
                    // An empty part is shown as 1 of 1, since a total of zero would not read as
                    // complete.
                    const std::int64_t shown = part.file_size > 0 ? part.file_size : 1;
                    m_options.progress_cb(progress_name, shown, shown);
                }
                log(fmt::format("⏭️ Parte multipart già confermata nel checkpoint, salto: {}/{} · {}",
                                i,
                                n,
                                part_name));
                ++skipped;
            } else {
                // Carried out of the handler because C++ forbids co_await inside a catch block,
                // and the report below has to await the checkpoint.
                std::exception_ptr part_failure;
                UploadRecord record;
                try {
                    std::optional<UploadRecord> landed;
                    // Must come before send_part(): besides looking for a landed message, it
                    // writes the mark that lets a later run find this one.
                    if (state || job.landed_since)
                        landed = co_await landed_pending_part(
                            state, part, part_name, caption, n, job.landed_since);
                    if (landed)
                        record = *landed;
                    else
                        record = co_await send_part(job, part, part_name, caption, progress_name);
                } catch (...) {
                    part_failure = std::current_exception();
                }
                if (part_failure) {
                    // The count of this run's results is the fallback; the checkpoint's own count
                    // replaces it when it can be read.
                    std::size_t kept = results.size();
                    if (state) {
                        try {
                            std::function<std::set<int>()> ask = [state, n] {
                                return state->completed_parts(n);
                            };
                            kept = (co_await run_blocking(*m_options.runner, std::move(ask))).size();
                        } catch (...) {
                        }
                    }
                    std::string reason;
                    try {
                        std::rethrow_exception(part_failure);
                    } catch (const std::exception& e) {
                        reason = safe_reason(&e);
                    } catch (...) {
                    }
                    log(fmt::format("🟥 Multipart interrotto su parte {}/{} · {}: {}. Checkpoint "
                                    "temporaneo: {}/{} parti "
                                    "confermate.",
                                    i,
                                    n,
                                    part_name,
                                    reason,
                                    kept,
                                    n));
                    // Parts after this one are not tried. Those already done stay in the
                    // checkpoint for a later run to skip.
                    std::rethrow_exception(part_failure);
                }
                results.push_back(record);
                // Saved after each part and not at the end, so an interruption loses at most the
                // part in progress. A failure to save is only logged, as the part itself has
                // arrived.
                if (state) {
                    try {
                        std::function<void()> keep = [state, record] {
                            state->record_part(record);
                        };
                        co_await run_blocking(*m_options.runner, std::move(keep));
                    } catch (const std::exception& e) {
                        debug(std::string("checkpoint multipart: ") + e.what());
                    }
                }
                forward_later(job.forward_channels, record.id);
                log(fmt::format(
                    "✅ Parte multipart completata: {}/{} · {}", i, n, record.db_name.value_or(part_name)));
                ++sent;
            }
        }
        // Orders the records by part number; one without a number would come first, as 0.
        std::sort(results.begin(), results.end(), [](const UploadRecord& a, const UploadRecord& b) {
            return a.part_index.value_or(0) < b.part_index.value_or(0);
        });
        if (skipped + sent > 0)
            log(fmt::format("🧩 Multipart pronto per il DB: {}/{} parti (saltate {}, caricate {}).",
                            results.size(),
                            n,
                            skipped,
                            sent));
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on both paths because the handler above only stores the exception. The client also
    // serves the jobs that follow, which must not inherit this file's lowered limit.
    client->set_max_file_size_override(std::nullopt);
    if (failure)
        std::rethrow_exception(failure);
    co_return results;
}

// Returns the record of a part that is already in the channel. Otherwise it marks the part as
// about to be sent, if there is a checkpoint, and returns nothing, which tells send_split() to
// send it.
mtproto::Task<std::optional<UploadRecord>>
SyncUploader::landed_pending_part(std::shared_ptr<MultipartResumeState> state,
                                  const SplitPart& part,
                                  const std::string& part_name,
                                  const std::string& caption,
                                  int total,
                                  std::optional<std::chrono::system_clock::time_point> earlier)
{
    const int i = part.index;
    std::optional<PendingSend> mark;
    if (state) {
        try {
            std::function<std::optional<PendingSend>()> ask = [state, i] {
                return state->pending(i);
            };
            // An unreadable mark is treated as none, so the search falls back to the whole file's
            // earlier hand-over.
            mark = co_await run_blocking(*m_options.runner, std::move(ask));
        } catch (const std::exception& e) {
            debug(std::string("journal: ") + e.what());
        }
    }
    // A part handed over before a crash may have landed with its answer lost: asked before it goes again.
    // Without a mark of its own, the whole file's earlier hand-over bounds when it may have gone.
    const std::optional<std::chrono::system_clock::time_point> since =
        mark ? std::optional(mark->started) : earlier;
    if (since) {
        mtproto::PeerRef where(*m_entity);
        // An error in this search is not caught here: it fails the part, which is then not sent
        // while it is unknown whether it already arrived.
        std::optional<mtproto::Message> there = co_await find_landed_message(
            m_env->client->client(), std::move(where), part_name, part.file_size, caption, *since);
        if (there) {
            log("🧷 Messaggio già presente nel canale, non lo reinvio: " + part_name);
            UploadRecord record;
            record.id = there->id;
            record.path = part.path.string();
            record.db_name = part_name;
            record.size = there->file_size() > 0 ? there->file_size() : part.file_size;
            record.cap = caption;
            record.part_index = i;
            record.total_parts = total;
            co_return record;
        }
    }
    if (!state)
        co_return std::nullopt;
    // Stamped before the send starts, so a later search that begins at this time covers any
    // message the send may produce.
    PendingSend send{part_name, part.file_size, m_clock.system_now(), total};
    try {
        std::function<void()> keep = [state, i, send] {
            state->mark_pending(i, send);
        };
        co_await run_blocking(*m_options.runner, std::move(keep));
    } catch (const std::exception& e) {
        debug(std::string("journal: ") + e.what());
    }
    co_return std::nullopt;
}

// Sends one part with retries. Parts always go as documents, and an answer that lacks the message
// counts as a failed attempt.
mtproto::Task<UploadRecord> SyncUploader::send_part(const UploadJob& job,
                                                    const SplitPart& part,
                                                    const std::string& part_name,
                                                    const std::string& caption,
                                                    const std::string& progress_name)
{
    const int i = part.index, n = part.count;
    // Used only in the log line of each attempt; the retry limit itself is applied by
    // run_attempts().
    const int max = static_cast<int>(m_tunables.file_retries);
    const std::string context = fmt::format("{} ({}/{})", part_name, i, n);
    LaneRetry retry(*m_env);
    // Doubled braces come out of fmt::format as a plain {reason}, left for the retry code to fill
    // in.
    const RetryLines lines{
        fmt::format("↻ Retry parte multipart {}/{} dopo errore Telegram: {{reason}}", i, n),
        fmt::format("↻ Retry parte multipart {}/{} dopo errore dati: {{reason}}", i, n),
        fmt::format("↻ Retry parte multipart {}/{} dopo errore rete: {{reason}}", i, n)};
    // Set once any attempt saved every part: before that no message can have been asked for.
    auto uploaded = std::make_shared<std::atomic<bool>>(false);
    std::function<mtproto::Task<mtproto::Message>()> once = [&, this]() -> mtproto::Task<mtproto::Message> {
        auto watchdog =
            std::make_shared<UploadProgressWatchdog>(part_name,
                                                     std::chrono::seconds(m_tunables.stall_timeout),
                                                     std::chrono::seconds(m_tunables.finalize_timeout),
                                                     m_clock);
        std::function<mtproto::Task<mtproto::Message>()> call =
            [&, watchdog, this]() -> mtproto::Task<mtproto::Message> {
            SendFileRequest request;
            request.file = part.source();
            request.caption = caption;
            request.force_document = true;
            request.file_name = part_name;
            request.workers = m_upload_workers;
            request.progress =
                noting_upload_end(make_progress_cb(progress_name, part_name, watchdog), uploaded);
            mtproto::PeerRef to(*m_entity);
            std::optional<mtproto::Message> sent;
            // An answer of unexpected shape is swallowed so that it meets the same check as an
            // empty one below; other client errors go on to the retry code.
            try {
                sent = co_await m_env->client->send_file(std::move(to), std::move(request));
            } catch (const mtproto::ClientError& e) {
                if (e.errc() != mtproto::ClientErrc::unexpected_answer)
                    throw;
            }
            // An answer without the message is a part that did not arrive: retried as a data loss.
            if (!sent || sent->id == 0)
                throw TelegramUploadDataLoss("Telegram non ha restituito il messaggio per " + part_name);
            co_return std::move(*sent);
        };
        co_return co_await retry.run_with_stall_watchdog(*watchdog, context, std::move(call));
    };
    std::function<mtproto::Task<mtproto::Message>(int)> attempt =
        [&, this](int a) -> mtproto::Task<mtproto::Message> {
        log(fmt::format("📦 Parte multipart {}/{}: invio {} (tentativo {}/{}).", i, n, part_name, a, max));
        bool refused = false;
        // The resend stands after the handler because co_await is not allowed inside it.
        // CHANNEL_PRIVATE and errors that are not rights refusals skip the resend and go to the
        // retry code.
        try {
            co_return co_await once();
        } catch (const mtproto::RpcError& e) {
            if (!is_rights_refusal(e) || e.name() == "CHANNEL_PRIVATE")
                throw;
            refused = true;
        }
        // A rights refusal right after a promotion is often stale: one immediate resend.
        (void)refused;
        // Belongs to the same attempt, so the number shown in the log does not advance. If it
        // fails as well, that error leaves the lambda.
        co_return co_await once();
    };
    // The same question as in send_single(), asked with the part's own name, size and caption, so
    // a sibling part does not match on its caption.
    LaneRetry::LandedProbe landed =
        [&, this](mtproto::SysTime since) -> mtproto::Task<std::optional<mtproto::Message>> {
        if (!uploaded->load())
            co_return std::nullopt; // no send issued: an older same-named part is not this one
        mtproto::PeerRef where(*m_entity);
        std::optional<mtproto::Message> there = co_await find_landed_message(
            m_env->client->client(), std::move(where), part_name, part.file_size, caption, since);
        if (there)
            log("🧷 Messaggio già presente nel canale, non lo reinvio: " + part_name);
        co_return there;
    };
    const mtproto::Message message = co_await retry.run_attempts(context, lines, attempt, landed);
    (void)job;
    UploadRecord record;
    record.id = message.id;
    record.path = part.path.string();
    record.db_name = part_name;
    record.size = message.file_size() > 0 ? message.file_size() : part.file_size;
    record.cap = caption;
    record.part_index = i;
    record.total_parts = n;
    co_return record;
}

} // namespace qv::transfers::upload
