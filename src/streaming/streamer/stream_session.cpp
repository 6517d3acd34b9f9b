/*
 * Keeps a session for each stream being read, so that successive ranges of a file go to the same
 * bot instead of asking the pool each time. A range gets its session, selects a client, reports
 * its progress and finally finishes, which drops its hold and may start the idle countdown. Leases
 * are shared between sessions by client and channel and counted by holders; the last hold dropped
 * gives the lease back to the pool. Changes to a session's bots are made under its lock, while the
 * session list, the key map and the share map rely on running on one loop. Sessions end by expiry,
 * by eviction of the least recently requested, or by closing them all.
 */
#include "streaming/streamer/stream_session.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>
#include <numeric>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "streaming/stream_event_port.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_limits.h"
#include "streaming/streamer/stream_rules.h"

namespace qv::streaming {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFirstByteSamples = 32;
constexpr std::size_t kThroughputSamples = 32;
constexpr std::size_t kChunkSamples = 128;
// Must stay above the 60 seconds runtime_metrics looks back: chunks are forgotten after this
// window, and a shorter one would make the 60 s rate too low.
constexpr auto kRecentChunkWindow = 70s;
constexpr std::size_t kKeyLogLength = 96;
constexpr std::size_t kReasonLength = 160;
constexpr double kMiB = 1048576.0;

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

// The oldest samples go first, so averages and percentiles follow the recent part of the stream.
template <class T> void push_bounded(std::deque<T>& samples, T value, std::size_t limit)
{
    samples.push_back(value);
    while (samples.size() > limit)
        samples.pop_front();
}

double seconds_between(StreamFileSession::TimePoint from, StreamFileSession::TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

StreamFileSession::TimePoint after_seconds(StreamFileSession::TimePoint from, double seconds)
{
    return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
}

/// Rounded to `digits` decimals, halves to even (the process keeps the default rounding mode).
double rounded(double value, int digits)
{
    // With one digit, 1.25 becomes 12.5, then 12, and comes back as 1.2.
    const double scale = std::pow(10.0, digits);
    return std::nearbyint(value * scale) / scale;
}

double mean(const std::deque<double>& samples)
{
    if (samples.empty())
        return 0.0;
    return std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
}

// The limit counts bytes, not characters.
std::string cut(std::string text, std::size_t limit)
{
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

} // namespace

// Expiry slides: each touch moves it a full lifetime ahead of the last sign of use.
void StreamFileSession::touch(TimePoint now)
{
    last_seen = now;
    expires_at = after_seconds(now, ttl_seconds);
}

// Without a scope, streams of the same file name share one session, and those without either share
// the "stream" one.
std::string stream_session_key(const std::string& scope, const std::string& file_name)
{
    if (!scope.empty())
        return scope;
    if (!file_name.empty())
        return file_name;
    return "stream";
}

std::size_t p95_index(std::size_t count)
{
    if (count == 0)
        return 0;
    // For 20 samples 19 * 0.95 = 18.05 gives index 18; for 128 samples 120.65 gives 121.
    const auto index = static_cast<std::size_t>(std::nearbyint(static_cast<double>(count - 1) * 0.95));
    return std::min(index, count - 1);
}

double p95_of(const std::deque<double>& samples)
{
    if (samples.empty())
        return 0.0;
    // Only the one order statistic is needed: a partial ordering, not a sort, on every metrics event.
    std::vector<double> values(samples.begin(), samples.end());
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(p95_index(values.size()));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// The pool, the slow test and the event port may each be empty: then no lease is taken, no bot
// counts as slow, or no metadata is reported.
StreamSessions::StreamSessions(Clock& clock,
                               SessionOptions options,
                               SessionLeasePort* pool,
                               SlowTest is_slow,
                               std::shared_ptr<StreamEventPort> events)
    : m_clock(clock)
    , m_options(options)
    , m_pool(pool)
    , m_is_slow(std::move(is_slow))
    , m_events(std::move(events))
{}

StreamSessions::~StreamSessions() = default;

StreamFileSession::TimePoint StreamSessions::now() const
{
    return m_clock.steady_now();
}

// Created on first use, because the executor is known only once a coroutine runs. Later calls get
// the same group, whatever executor they pass.
TaskGroup& StreamSessions::tasks(const asio::any_io_executor& executor)
{
    if (!m_tasks)
        m_tasks = std::make_unique<TaskGroup>(executor, "stream-sessions");
    return *m_tasks;
}

// Apart from the closing tasks so that close_all can cancel the sleeping timers and still let
// running closes finish.
TaskGroup& StreamSessions::idle_timers(const asio::any_io_executor& executor)
{
    if (!m_idle_timers)
        m_idle_timers = std::make_unique<TaskGroup>(executor, "stream-session-idle");
    return *m_idle_timers;
}

// A plain lookup: it neither extends the session's life nor changes its place in the eviction
// order.
SessionPtr StreamSessions::find(const std::string& key) const
{
    const auto it = m_by_key.find(key);
    return it == m_by_key.end() ? nullptr : *it->second;
}

// Returns null for probes and when sessions are disabled; the methods that take a session pointer
// accept that. Nothing suspends between the lookup and the insertion, so two ranges with the same
// key cannot create two sessions.
asio::awaitable<SessionPtr> StreamSessions::get_session(
    std::string scope, std::string file_name, std::string mime_type, std::string stream_kind, int max_bots)
{
    if (!enabled() || is_probe_kind(stream_kind))
        co_return nullptr;
    const auto executor = co_await asio::this_coro::executor;
    prune(executor);
    const auto key = stream_session_key(scope, file_name);
    const auto at = now();
    if (const auto found = m_by_key.find(key); found != m_by_key.end()) {
        auto session = *found->second;
        session->touch(at);
        // Moves the entry to the most recent end. Splicing keeps list iterators valid, which
        // matters because the key map stores them.
        m_order.splice(m_order.end(), m_order, found->second);
        co_return session;
    }
    auto session = std::make_shared<StreamFileSession>();
    session->key = key;
    session->file_name = file_name.empty() ? "file" : file_name;
    session->file_kind = file_kind(file_name, mime_type);
    // Zero selects the default of 45 seconds, and lower settings are raised: 2 becomes 5. The idle
    // time below works alike, with 10 as default and 1 as minimum.
    session->ttl_seconds = std::max(5.0, m_options.ttl_seconds == 0 ? 45.0 : m_options.ttl_seconds);
    session->lease_idle_seconds =
        std::max(1.0, m_options.lease_idle_seconds == 0 ? 10.0 : m_options.lease_idle_seconds);
    // Zero or less gives one bot and anything above 3 gives three.
    session->max_bots = max_bots == 0 ? 1 : std::clamp(max_bots, 1, 3);
    session->created_at = at;
    session->touch(at);
    const bool video = session->file_kind == kKindVideo;
    session->raw_target_bot_count = session->max_bots;
    session->raw_downscale_floor = video ? session->max_bots : 1;
    session->raw_stream_mode = video ? "fisso" : "singolo";
    session->current_bot_limit = session->max_bots;
    session->full_bot_until = after_seconds(at, VIDEO_FULL_BOT_WARMUP_SECONDS);
    m_order.push_back(session);
    m_by_key[key] = std::prev(m_order.end());
    logger()->info("Stream session create kind={} max_bots={} file={} key={}",
                   session->file_kind,
                   session->max_bots,
                   session->file_name,
                   cut(key, kKeyLogLength));
    // At least one session is allowed. The new one sits at the back and eviction takes from the
    // front, so it cannot evict itself.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, m_options.max_sessions));
    while (m_order.size() > limit) {
        // The evicted session leaves at once; ranges still running keep their holds on its leases.
        auto evicted = m_order.front();
        m_by_key.erase(evicted->key);
        m_order.pop_front();
        close_in_background(std::move(evicted), "session_lru", executor);
    }
    co_return session;
}

// A session with running ranges is kept even when its time is over. Eviction by number, in
// get_session, makes no such exception.
void StreamSessions::prune(const asio::any_io_executor& executor)
{
    const auto at = now();
    for (auto it = m_order.begin(); it != m_order.end();) {
        auto& session = *it;
        if (session->expires_at <= at && session->active_ranges == 0) {
            // A copy of the pointer is needed: erasing the list node destroys the one that
            // `session` refers to.
            auto expired = session;
            m_by_key.erase(expired->key);
            it = m_order.erase(it);
            close_in_background(std::move(expired), "session_expired", executor);
        } else {
            ++it;
        }
    }
}

// Closing may wait for the session's lock and for the pool, and the range that triggered it should
// not wait with it.
void StreamSessions::close_in_background(SessionPtr session,
                                         std::string reason,
                                         const asio::any_io_executor& executor)
{
    tasks(executor).spawn(close_session(std::move(session), std::move(reason)));
}

asio::awaitable<void> StreamSessions::close_session(SessionPtr session, std::string reason)
{
    if (!session)
        co_return;
    // The pointer is compared as well as the key: after an eviction a new session may already live
    // under the same key and must stay.
    if (const auto it = m_by_key.find(session->key); it != m_by_key.end() && *it->second == session) {
        m_order.erase(it->second);
        m_by_key.erase(it);
    }
    auto guard = co_await session->lock.lock();
    // Two closes of one session can overlap, for instance one in the background and one from
    // close_all; the second gets the lock later and ends here. Running ranges are not interrupted,
    // as they have holds of their own.
    if (session->closed)
        co_return;
    session->closed = true;
    cancel_idle_release(*session);
    co_await release_raw_candidates_locked(*session, "done", reason);
    co_await release_lease_locked(*session, "done", reason);
    logger()->info("Stream session close reason={} metrics={}", reason, snapshot(*session).dump());
}

asio::awaitable<void> StreamSessions::close_all()
{
    // Copied first, because close_session removes entries from the list while this loop runs.
    std::vector<SessionPtr> all(m_order.begin(), m_order.end());
    const std::string reason = "close";
    for (auto& session : all)
        co_await close_session(session, reason);
    // Closed sessions have nothing left for their idle timers to release; waiting those out would hold
    // the close (and the stop of the server) for a whole idle time.
    if (m_idle_timers) {
        m_idle_timers->cancel_all();
        co_await m_idle_timers->join();
    }
    // Sessions evicted or expired earlier are no longer in the list; their closes run in this
    // group and are waited for here.
    if (m_tasks)
        co_await m_tasks->join();
}

// Joins a lease that is already out for this client and channel, or returns null if there is none.
// The caller then owns one hold and must drop it once. The lookup is repeated after each wait,
// since the map may have changed meanwhile.
asio::awaitable<SharedLeasePtr> StreamSessions::hold_shared(const mtproto::Client* client,
                                                            std::string channel_id)
{
    const auto key = std::make_pair(client, channel_id);
    for (;;) {
        const auto it = m_shares.find(key);
        if (it == m_shares.end())
            co_return nullptr;
        auto lease = it->second.lock();
        // The map holds weak references, so an entry can outlive its lease. Such leftovers are
        // removed when they are met here.
        if (!lease || lease->returned) {
            m_shares.erase(it);
            co_return nullptr;
        }
        if (!lease->taking)
            co_return hold(lease);
        // A copy keeps the event alive during the wait: the range taking the lease clears the
        // field before it signals.
        const auto taking = lease->taking;
        co_await taking->wait(); // taken: held from now on; refused: gone from the map
    }
}

asio::awaitable<SharedLeasePtr>
StreamSessions::share_lease(StreamFileSession& session, StreamCandidate candidate, std::string channel_id)
{
    co_return co_await share_lease(&session, std::move(candidate), std::move(channel_id));
}

// Returns a lease with one hold for the caller, or null where none is needed or possible (no bot,
// no client, no pool). A refusal by the pool is thrown on, after the waiting ranges have been
// woken.
asio::awaitable<SharedLeasePtr>
StreamSessions::share_lease(StreamFileSession* session, StreamCandidate candidate, std::string channel_id)
{
    if (!candidate.is_bot || !candidate.client || !m_pool)
        co_return nullptr;
    (void)session;
    if (auto held = co_await hold_shared(candidate.client.get(), channel_id))
        co_return held;
    auto lease = std::make_shared<SharedLease>();
    lease->candidate = candidate;
    lease->channel_id = channel_id;
    lease->taking = std::make_shared<AsyncEvent>();
    // Registered before the pool is asked: a second range arriving during that await finds the
    // entry and waits, instead of taking another lease for the same bot and channel.
    m_shares[std::make_pair(candidate.client.get(), channel_id)] = lease;
    const auto taking = lease->taking;
    const std::string operation = "stream_session";
    std::exception_ptr failure;
    try {
        lease->handle = co_await m_pool->acquire_client(candidate.client, channel_id, operation);
        lease->holders = 1;
    } catch (...) {
        failure = std::current_exception();
        lease->returned = true; // nothing to give back: the waiting ranges ask for themselves
    }
    // Cleared before the event is set, and a failed entry removed too, so that woken ranges look
    // again and see either a usable lease or none.
    lease->taking.reset();
    if (failure) {
        const auto it = m_shares.find(std::make_pair(candidate.client.get(), channel_id));
        // Only this call's own entry is removed; another lease may have taken its place under the
        // key.
        if (it != m_shares.end() && it->second.lock() == lease)
            m_shares.erase(it);
    }
    taking->set();
    if (failure)
        std::rethrow_exception(failure);
    co_return lease;
}

std::vector<const mtproto::Client*> StreamSessions::shared_bots(std::string_view channel_id) const
{
    std::vector<const mtproto::Client*> out;
    for (const auto& [key, weak] : m_shares) {
        const auto lease = weak.lock();
        // A lease still being taken counts as well, since only a refused or given back one is
        // marked as returned.
        if (lease && !lease->returned && key.second == channel_id &&
            std::find(out.begin(), out.end(), key.first) == out.end())
            out.push_back(key.first);
    }
    return out;
}

std::size_t StreamSessions::sharing_sessions(const mtproto::Client* client, std::string_view channel_id) const
{
    const auto it = m_shares.find(std::make_pair(client, std::string(channel_id)));
    return it == m_shares.end() ? 0 : sessions_holding(it->second.lock());
}

// Counts sessions, not holds: one that has the lease both as primary and among its raw candidates
// counts once. Evicted sessions are not counted, even if a range of theirs still runs.
std::size_t StreamSessions::sessions_holding(const SharedLeasePtr& lease) const
{
    if (!lease || lease->returned)
        return 0;
    return static_cast<std::size_t>(
        std::count_if(m_order.begin(), m_order.end(), [&lease](const SessionPtr& s) {
            return s->held_lease == lease ||
                   std::any_of(s->raw_candidates.begin(),
                               s->raw_candidates.end(),
                               [&lease](const auto& record) { return record.lease == lease; });
        }));
}

StreamSessions::PublicationTurn::PublicationTurn(SessionPtr session, std::shared_ptr<AsyncEvent> event)
    : m_session(std::move(session))
    , m_event(std::move(event))
{}

StreamSessions::PublicationTurn& StreamSessions::PublicationTurn::operator=(PublicationTurn&& other) noexcept
{
    if (this != &other) {
        // The turn being overwritten is ended first, or the ranges waiting for it would sit out
        // the whole time limit.
        end();
        m_session = std::move(other.m_session);
        m_event = std::move(other.m_event);
    }
    return *this;
}

// Wakes the waiting ranges whether or not a bot was found. The session's field is cleared only if
// it still names this turn's event, because a later turn may have begun. Calling it again has no
// effect, as both pointers are then empty.
void StreamSessions::PublicationTurn::end()
{
    if (m_session && m_event && m_session->choosing == m_event)
        m_session->choosing.reset();
    if (m_event)
        m_event->set();
    m_event.reset();
    m_session.reset();
}

bool StreamSessions::has_bots(const StreamFileSession& session)
{
    if (session.held_lease && !session.held_lease->returned)
        return true;
    return std::any_of(session.raw_candidates.begin(), session.raw_candidates.end(), [](const auto& record) {
        return !record.disabled && record.lease && !record.lease->returned;
    });
}

void StreamSessions::published(StreamFileSession& session)
{
    // Emptied before the signal, so the chooser's own end() later finds another value and leaves
    // the field alone.
    if (auto choosing = std::exchange(session.choosing, nullptr))
        choosing->set();
}

bool StreamSessions::publication_settled(const SessionPtr& session) const
{
    return !session || !m_pool || has_bots(*session);
}

// Lets one range choose the session's bots while the others wait for the outcome. The first caller
// gets a turn that it must end; the rest get an empty turn, after a publication, a given-up choice
// or the time limit. An empty turn therefore does not prove that bots exist.
asio::awaitable<StreamSessions::PublicationTurn> StreamSessions::await_publication(SessionPtr session)
{
    if (publication_settled(session))
        co_return PublicationTurn{};
    if (auto choosing = session->choosing) {
        // Bounded: a chooser that hangs on a slow first answer must not hold every other range back.
        const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kPublicationWaitSeconds));
        (void)co_await choosing->wait_for(m_clock, bound);
        co_return PublicationTurn{};
    }
    session->choosing = std::make_shared<AsyncEvent>();
    co_return PublicationTurn{session, session->choosing};
}

// Null passes through, as a client that is not a bot has no lease. Every hold added here needs
// exactly one drop.
SharedLeasePtr StreamSessions::hold(const SharedLeasePtr& lease)
{
    if (lease)
        ++lease->holders;
    return lease;
}

// Returns true to the one caller that dropped the last hold and must now give the lease back. If
// one hold ends with "error" and "timeout" and the last with "done" and "session_idle", the lease
// still goes back as "error" with "timeout".
bool StreamSessions::drop_hold(const SharedLeasePtr& lease, std::string_view status, std::string_view reason)
{
    if (!lease || lease->returned)
        return false;
    // The lease goes back with the reason of the hold that returns it (an empty one keeps the latest
    // given), except that an error's outcome outweighs any later plain reason.
    if (status == "error") {
        lease->status = std::string(status);
        if (!reason.empty())
            lease->reason = std::string(reason);
    } else if (lease->status != "error" && !reason.empty()) {
        lease->reason = std::string(reason);
    }
    // With a session and one running range there are two holds: the first drop leaves 1 and
    // returns false, the second reaches 0.
    if (--lease->holders > 0)
        return false;
    // Set before any await, so that no other range can join the lease while it is on its way back.
    lease->returned = true;
    return true;
}

asio::awaitable<void>
StreamSessions::let_go(SharedLeasePtr lease, std::string_view status, std::string_view reason)
{
    if (drop_hold(lease, status, reason))
        co_await give_back(std::move(lease));
}

// A failed release is logged and not retried, so it cannot break the range or close that caused
// it. Cancellation is passed on.
asio::awaitable<void> StreamSessions::give_back(SharedLeasePtr lease)
{
    if (!m_pool)
        co_return;
    try {
        co_await m_pool->release_client(lease->candidate.client, lease->handle, lease->status, lease->reason);
        logger()->debug(
            "Stream session lease release bot={} reason={}", lease->candidate.label, lease->reason);
    } catch (const std::exception& e) {
        if (is_cancellation(e))
            throw;
        logger()->debug("Errore release lease session stream: {}", e.what());
    }
}

// The caller holds the session's lock.
asio::awaitable<void> StreamSessions::release_raw_candidates_locked(StreamFileSession& session,
                                                                    std::string_view status,
                                                                    std::string_view reason)
{
    if (session.raw_candidates.empty())
        co_return;
    // Taken out of the session before the first await, so code that reads it meanwhile, such as
    // the metrics, does not see records whose leases are going back.
    auto records = std::move(session.raw_candidates);
    session.raw_candidates.clear();
    session.raw_channel_id.clear();
    session.raw_message_id.clear();
    for (auto& record : records) {
        if (!record.candidate.is_bot || !record.candidate.client || !record.lease)
            continue;
        try {
            co_await let_go(record.lease, status, reason);
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            logger()->debug("Errore release raw candidate session stream: {}", e.what());
        }
    }
}

// The caller holds the session's lock. Nothing happens without a primary, so callers must release
// first and reset the primary afterwards. The primary itself stays, which lets the next range
// return to the same bot.
asio::awaitable<void> StreamSessions::release_lease_locked(StreamFileSession& session,
                                                           std::string_view status,
                                                           std::string_view reason)
{
    if (!session.primary || !session.held_lease)
        co_return;
    auto lease = std::move(session.held_lease);
    session.held_lease.reset();
    session.lease_channel_id.clear();
    if (session.primary->is_bot)
        co_await let_go(std::move(lease), status, reason);
}

// Makes quiet sessions drop their holds early, leaving out the one that asks. True means that
// holds were dropped, not that a bot is free: a lease shared with another session stays out.
asio::awaitable<bool> StreamSessions::release_idle_holds(const StreamFileSession* asking)
{
    const auto holds = [this, asking](const StreamFileSession& s) {
        return &s != asking && !s.closed && s.active_ranges == 0 &&
               (s.held_lease || !s.raw_candidates.empty()) &&
               seconds_between(s.last_seen, now()) >= kIdleYieldSeconds;
    };
    // Collected before anything is awaited, because the session list may change during a wait and
    // invalidate the iteration.
    std::vector<SessionPtr> idle;
    for (const auto& session : m_order) {
        if (holds(*session))
            idle.push_back(session);
    }
    bool released = false;
    for (const auto& session : idle) {
        auto guard = co_await session->lock.lock();
        // Tested again under the lock, as waiting for it leaves time for changes.
        if (!holds(*session))
            continue;                  // a range began meanwhile
        cancel_idle_release(*session); // nothing is left for it
        co_await release_raw_candidates_locked(*session, "done", "session_idle");
        co_await release_lease_locked(*session, "done", "session_idle");
        released = true;
    }
    co_return released;
}

std::size_t StreamSessions::idle_releases_waiting() const
{
    return m_idle_timers ? m_idle_timers->size() : 0;
}

void StreamSessions::cancel_idle_release(StreamFileSession& session)
{
    session.release_pending = false; // its waiter, if any, ends when it wakes
}

// Starts the countdown or pushes it back. A session has at most one sleeping waiter, so many short
// ranges do not pile up timers.
void StreamSessions::schedule_idle_release(const SessionPtr& session, const asio::any_io_executor& executor)
{
    if (!session || session->closed)
        return;
    session->release_pending = true;
    session->release_due =
        m_clock.steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(session->lease_idle_seconds));
    if (session->release_waiting)
        return; // the waiter sleeps on until the new due time
    session->release_waiting = true;
    idle_timers(executor).spawn(release_after_idle(session));
}

asio::awaitable<void> StreamSessions::release_after_idle(SessionPtr session)
{
    try {
        for (;;) {
            // Remembered to detect a later schedule: if the due time moves from 10 to 16 during
            // the sleep, the waiter wakes at 10, sees 16 and sleeps again.
            const auto due = session->release_due;
            co_await m_clock.sleep_until(due);
            auto guard = co_await session->lock.lock();
            if (session->closed || !session->release_pending) {
                session->release_waiting = false; // cancelled meanwhile
                co_return;
            }
            if (session->release_due > due)
                continue; // scheduled again meanwhile
            session->release_pending = false;
            if (session->active_ranges > 0) {
                session->release_waiting = false;
                co_return;
            }
            const double quiet = seconds_between(session->last_seen, now());
            // The 5 percent margin absorbs small timing differences: with 10 idle seconds, 9.5
            // quiet ones are enough to release and 9.4 are not.
            if (quiet < session->lease_idle_seconds * 0.95) {
                // Seen again since: another full idle time.
                guard.unlock();
                // The waiting flag is still set, so this only moves the due time and this same
                // loop goes back to sleep; no second waiter starts. The lock was freed first
                // because the loop takes it again.
                schedule_idle_release(session, co_await asio::this_coro::executor);
                continue;
            }
            // From here a new schedule starts its own waiter.
            session->release_waiting = false;
            co_await release_raw_candidates_locked(*session, "done", "session_idle");
            co_await release_lease_locked(*session, "done", "session_idle");
            co_return;
        }
    } catch (const std::exception& e) {
        // Without this reset, later schedules would believe a waiter exists and the session's bots
        // would not be released for idleness.
        session->release_waiting = false;
        if (is_cancellation(e))
            co_return;
        logger()->debug("Release idle session stream fallita: {}", e.what());
    }
}

// Decides whether the current primary may go on. A client that is not a bot may do so only while
// no bot is on offer. A bot must be among the candidates, and a slow one is kept only when there
// is no other bot.
bool StreamSessions::candidate_allowed(const StreamFileSession& session,
                                       const StreamCandidate& candidate,
                                       const std::vector<StreamCandidate>& candidates) const
{
    (void)session;
    const bool any_bot =
        std::any_of(candidates.begin(), candidates.end(), [](const StreamCandidate& c) { return c.is_bot; });
    if (!candidate.is_bot)
        return !any_bot;
    const bool slow = candidate.client && m_is_slow && m_is_slow(*candidate.client);
    if (slow) {
        const bool other_bot =
            std::any_of(candidates.begin(), candidates.end(), [&candidate](const StreamCandidate& c) {
                return c.is_bot && c.client != candidate.client;
            });
        if (other_bot)
            return false;
    }
    return std::any_of(candidates.begin(), candidates.end(), [&candidate](const StreamCandidate& c) {
        return c.client == candidate.client;
    });
}

// The caller holds the session's lock. Does nothing if the session already has this client's lease
// for this channel; a lease for another channel or client is released first. A refusal is thrown
// and leaves the session without a lease.
asio::awaitable<void> StreamSessions::acquire_lease_locked(StreamFileSession& session,
                                                           const StreamCandidate& candidate,
                                                           const std::string& channel_id)
{
    if (!candidate.is_bot || !m_pool)
        co_return;
    if (session.held_lease && session.lease_channel_id == channel_id && session.primary &&
        session.primary->client == candidate.client)
        co_return;
    if (session.held_lease)
        co_await release_lease_locked(session, "done", "session_channel_switch");
    session.held_lease = co_await share_lease(session, candidate, channel_id);
    session.lease_channel_id = channel_id;
    // Ranges waiting in await_publication can go on as soon as the lease is there.
    if (session.held_lease)
        published(session);
    logger()->debug("Stream session lease acquire bot={} channel={} file={}",
                    candidate.label,
                    channel_id,
                    session.file_name);
}

// Picks the client for one range: the current primary if it is still allowed, else the first
// candidate that can be leased. The lock is held throughout, so ranges of one session choose in
// turn. A result counts as an active range and carries its own hold, both of which finish_client
// undoes. No result means that nobody could take the range.
asio::awaitable<std::optional<SessionSelection>>
StreamSessions::select_client(SessionPtr session,
                              std::string channel_id,
                              std::string message_id,
                              std::vector<StreamCandidate> candidates)
{
    if (!session)
        co_return std::nullopt;
    auto guard = co_await session->lock.lock();
    cancel_idle_release(*session);
    session->touch(now());
    ++session->range_count;
    // Read now because the steps below may reset the primary, and bot_changes compares with it. A
    // primary already removed by drop_client leaves nothing to compare, so that switch is not
    // counted.
    const std::string previous_label = session->primary ? session->primary->label : std::string();
    const bool had_primary = session->primary.has_value();

    if (session->primary && candidate_allowed(*session, *session->primary, candidates)) {
        const auto primary = *session->primary;
        // A catch handler may not contain co_await, so the text is kept and the lease released
        // after it. Control then falls through to the candidate list.
        std::optional<std::string> failure;
        try {
            co_await acquire_lease_locked(*session, primary, channel_id);
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            failure = e.what();
        }
        if (failure) {
            logger()->info("Stream session bot {} non riusabile: {}", primary.label, *failure);
            const std::string reason = cut(*failure, kReasonLength);
            co_await release_lease_locked(*session, "error", reason);
            session->primary.reset();
        } else {
            ++session->active_ranges;
            logger()->debug("Stream session reuse bot={} kind={} ranges={} file={}",
                            primary.label,
                            session->file_kind,
                            session->range_count,
                            session->file_name);
            // The range's hold comes on top of the session's, so the lease outlives an eviction of
            // the session until the range ends.
            co_return SessionSelection{primary, hold(session->held_lease)};
        }
    } else if (session->primary) {
        const auto label = session->primary->label;
        co_await release_lease_locked(*session, "done", "session_candidate_not_allowed");
        session->primary.reset();
        logger()->info("Stream session cambio bot: {} non piu' ideale per channel={} file={}",
                       label,
                       channel_id,
                       session->file_name);
    }

    for (const auto& candidate : candidates) {
        // A new choice skips slow bots altogether, while the reuse above tolerates one that has no
        // alternative.
        if (candidate.is_bot && candidate.client && m_is_slow && m_is_slow(*candidate.client))
            continue;
        const auto former = session->primary;
        // Set before the lease is asked for and put back on refusal, so a candidate that failed
        // does not remain as primary.
        session->primary = candidate;
        try {
            co_await acquire_lease_locked(*session, candidate, channel_id);
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            session->primary = former;
            logger()->debug("Stream session candidato {} scartato: {}", candidate.label, e.what());
            continue;
        }
        ++session->active_ranges;
        if (std::find(session->assigned_labels.begin(), session->assigned_labels.end(), candidate.label) ==
            session->assigned_labels.end())
            session->assigned_labels.push_back(candidate.label);
        if (had_primary && previous_label != candidate.label)
            ++session->bot_changes;
        logger()->info("Stream session primary bot={} kind={} channel={} message={} ranges={} file={}",
                       candidate.label,
                       session->file_kind,
                       channel_id,
                       message_id,
                       session->range_count,
                       session->file_name);
        co_return SessionSelection{candidate, hold(session->held_lease)};
    }
    co_return std::nullopt;
}

// Ends what select_client began, once per selection. Only the last active range starts the idle
// countdown.
asio::awaitable<void> StreamSessions::finish_client(SessionPtr session,
                                                    SessionSelection selection,
                                                    std::int64_t bytes,
                                                    double elapsed_seconds)
{
    if (!session)
        co_return;
    const auto executor = co_await asio::this_coro::executor;
    {
        // The inner block frees the lock before the hold is dropped, so other ranges of the
        // session need not wait for the pool.
        auto guard = co_await session->lock.lock();
        session->active_ranges = std::max(0, session->active_ranges - 1);
        session->touch(now());
        session->bytes_sent += std::max<std::int64_t>(0, bytes);
        if (bytes != 0 && elapsed_seconds != 0)
            note_throughput(session.get(), bytes, elapsed_seconds);
        if (session->active_ranges == 0)
            schedule_idle_release(session, executor);
    }
    // The empty reason keeps whichever was given before, and "done" does not cover an earlier
    // error.
    co_await let_go(std::move(selection.lease), "done", "");
}

// Takes a failed bot away from the session, unless another range has already replaced it. The
// failing range's own hold and count stay until finish_client. The reason is only a view, so its
// text must live until this coroutine ends.
asio::awaitable<void> StreamSessions::drop_client(SessionPtr session,
                                                  std::shared_ptr<mtproto::Client> client,
                                                  std::string_view reason)
{
    if (!session)
        co_return;
    reason = reason.substr(0, kReasonLength);
    const auto executor = co_await asio::this_coro::executor;
    auto guard = co_await session->lock.lock();
    if (session->primary && session->primary->client == client) {
        // Has to come before the reset, since the release does nothing once the primary is gone.
        co_await release_lease_locked(*session, "error", reason);
        session->primary.reset();
        schedule_idle_release(session, executor);
    }
}

// Cached bytes count as sent but not as recent chunks, so they do not inflate the rates measured
// for the bots.
void StreamSessions::note_cache_hit(StreamFileSession* session, std::int64_t bytes)
{
    if (session == nullptr)
        return;
    ++session->cache_hits;
    session->bytes_sent += std::max<std::int64_t>(0, bytes);
}

void StreamSessions::note_first_byte(StreamFileSession* session, double seconds, std::int64_t bytes)
{
    (void)bytes;
    if (session == nullptr)
        return;
    push_bounded(session->first_byte_samples, std::max(0.0, seconds), kFirstByteSamples);
}

void StreamSessions::note_throughput(StreamFileSession* session, std::int64_t bytes, double elapsed_seconds)
{
    if (session == nullptr)
        return;
    // In MiB per second: 8 MiB in 2 seconds give 4.0. The time is at least a millisecond, to avoid
    // dividing by zero.
    const double rate = static_cast<double>(bytes) / kMiB / std::max(0.001, elapsed_seconds);
    if (rate > 0)
        push_bounded(session->throughput_samples, rate, kThroughputSamples);
}

// Each chunk stores the running total up to and including itself: adding 5 and then 3 stores 5 and
// 8. A window's sum is then a single subtraction.
void RecentChunks::add(TimePoint at, std::int64_t bytes)
{
    const auto before = m_chunks.empty() ? m_forgotten : m_chunks.back().total;
    // Times may not run backwards, because bytes_since searches them by bisection.
    if (!m_chunks.empty())
        at = std::max(at, m_chunks.back().at);
    m_chunks.push_back({at, before + bytes});
}

void RecentChunks::forget_before(TimePoint oldest)
{
    while (!m_chunks.empty() && m_chunks.front().at < oldest) {
        // The total of the last dropped chunk becomes the base, so later sums and additions stay
        // right even when the list is emptied.
        m_forgotten = m_chunks.front().total;
        m_chunks.pop_front();
    }
}

// Last total minus the total before the window. With totals 5, 8 and 12 and a window starting at
// the second chunk, that is 12 - 5 = 7. If every chunk is older, the last one is subtracted from
// itself and gives 0.
std::int64_t RecentChunks::bytes_since(TimePoint from) const
{
    if (m_chunks.empty())
        return 0;
    const auto first = std::lower_bound(
        m_chunks.begin(), m_chunks.end(), from, [](const Chunk& chunk, TimePoint t) { return chunk.at < t; });
    const auto before = first == m_chunks.begin() ? m_forgotten : std::prev(first)->total;
    return m_chunks.back().total - before;
}

void StreamSessions::note_chunk(StreamFileSession* session,
                                std::int64_t bytes,
                                double elapsed_seconds,
                                bool timed_out)
{
    if (session == nullptr)
        return;
    // Recorded for empty and timed-out chunks too, so that the p95 shows failed waits.
    push_bounded(session->chunk_latency_samples, std::max(0.0, elapsed_seconds), kChunkSamples);
    if (bytes != 0) {
        const auto at = now();
        session->bytes_sent += bytes;
        session->recent_chunks.add(at, bytes);
        session->recent_chunks.forget_before(at - kRecentChunkWindow);
    }
    if (timed_out)
        ++session->raw_timeouts;
}

// Besides the expiry this moves last_seen, which holds off the idle release as well.
void StreamSessions::note_progress(StreamFileSession* session)
{
    if (session != nullptr)
        session->touch(now());
}

nlohmann::json StreamSessions::runtime_metrics(const StreamFileSession& session) const
{
    nlohmann::json metrics = nlohmann::json::object();
    metrics["file_kind"] = session.file_kind;
    metrics["stream_mode"] = session.raw_stream_mode;
    const int limit_now = session.current_bot_limit == 0 ? 1 : session.current_bot_limit;
    // The lower of the current limit and the target, but at least 1, so a reported stream can show
    // a bot.
    const int active_limit = std::max(1, std::min(limit_now, session.raw_target_bot_count));
    std::vector<std::string> labels;
    std::vector<std::size_t> sharing; // the sessions reading with each of those bots, this one included
    // At least 1, since this session reads with the bot even if it has no lease to count.
    const auto sharers = [this](const SharedLeasePtr& lease) {
        return std::max<std::size_t>(1, sessions_holding(lease));
    };
    for (const auto& record : session.raw_candidates) {
        if (!record.disabled) {
            labels.push_back(record.candidate.label);
            sharing.push_back(sharers(record.lease));
        }
    }
    // Without usable raw candidates the bots that have served as primary are shown instead. Only
    // the present primary has a lease whose sharers can be counted.
    if (labels.empty()) {
        labels = session.assigned_labels;
        for (const auto& label : labels)
            sharing.push_back(session.primary && session.primary->label == label ? sharers(session.held_lease)
                                                                                 : 1);
    }
    // Both lists are cut together: entry i of one belongs to entry i of the other.
    if (static_cast<int>(labels.size()) > active_limit) {
        labels.resize(static_cast<std::size_t>(active_limit));
        sharing.resize(static_cast<std::size_t>(active_limit));
    }
    metrics["bot_labels"] = labels;
    metrics["bot_sessions"] = sharing;
    metrics["active_bot_count"] = labels.size();
    metrics["target_bot_count"] = session.raw_target_bot_count;
    const auto at = now();
    const auto rate = [&](std::chrono::seconds window) {
        const auto bytes = session.recent_chunks.bytes_since(at - window);
        // Divided by the whole window even if the stream is younger: 30 MiB sent in its first 5
        // seconds count as 2.0 over 15 seconds.
        return rounded(static_cast<double>(bytes) / kMiB / static_cast<double>(window.count()), 2);
    };
    metrics["throughput_15s_mib_s"] = rate(15s);
    metrics["throughput_60s_mib_s"] = rate(60s);
    metrics["p95_ms"] = static_cast<std::int64_t>(p95_of(session.chunk_latency_samples) * 1000.0);
    // The latest first byte, unlike snapshot, which gives the average.
    metrics["first_byte_ms"] = session.first_byte_samples.empty()
                                   ? std::int64_t{0}
                                   : static_cast<std::int64_t>(session.first_byte_samples.back() * 1000.0);
    metrics["bot_changes"] = session.bot_changes;
    metrics["timeouts"] = session.raw_timeouts;
    return metrics;
}

// Reports at most once a second per session unless forced; a forced report restarts that second.
// Failures are only logged, so that reporting cannot stop the stream.
void StreamSessions::emit_metadata(std::optional<double> stream_id,
                                   StreamFileSession* session,
                                   const std::string& channel_id,
                                   const std::string& message_id,
                                   bool force,
                                   const nlohmann::json& extra)
{
    if (!stream_id || session == nullptr)
        return;
    const auto at = now();
    if (!force && session->last_metadata_emit && seconds_between(*session->last_metadata_emit, at) < 1.0)
        return;
    session->last_metadata_emit = at;
    if (!m_events)
        return; // nobody to tell: the metrics are not worth building
    try {
        auto payload = runtime_metrics(*session);
        payload["channel_id"] = !channel_id.empty() ? channel_id : session->raw_channel_id;
        payload["message_id"] = !message_id.empty() ? message_id : session->raw_message_id;
        // Copied last, so the caller's values replace computed ones of the same name.
        if (extra.is_object()) {
            for (const auto& [name, value] : extra.items())
                payload[name] = value;
        }
        m_events->report_metadata(*stream_id, payload);
    } catch (const std::exception& e) {
        logger()->debug("Emit stream metadata fallito: {}", e.what());
    }
}

// Totals and averages for the log. close_session calls it after the release, so raw_bots is empty
// there while the primary's label is still present.
nlohmann::json StreamSessions::snapshot(const StreamFileSession& session) const
{
    nlohmann::json out = nlohmann::json::object();
    out["key"] = session.key;
    out["file"] = session.file_name;
    out["kind"] = session.file_kind;
    out["primary"] = session.primary ? session.primary->label : std::string();
    out["max_bots"] = session.max_bots;
    std::vector<std::string> raw;
    for (const auto& record : session.raw_candidates) {
        if (!record.disabled)
            raw.push_back(record.candidate.label);
    }
    out["raw_bots"] = raw;
    out["raw_target_bot_count"] = session.raw_target_bot_count;
    out["raw_downscale_floor"] = session.raw_downscale_floor;
    out["active_ranges"] = session.active_ranges;
    out["ranges"] = session.range_count;
    out["cache_hits"] = session.cache_hits;
    out["bytes_sent"] = session.bytes_sent;
    out["bot_changes"] = session.bot_changes;
    out["assigned"] = session.assigned_labels;
    out["first_byte_avg_ms"] = rounded(mean(session.first_byte_samples) * 1000.0, 1);
    out["throughput_avg_mib_s"] = rounded(mean(session.throughput_samples), 2);
    out["timeouts"] = session.raw_timeouts;
    return out;
}

} // namespace qv::streaming
