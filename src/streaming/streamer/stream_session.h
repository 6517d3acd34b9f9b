#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/async_primitives.h"
#include "identities/scheduler/lease_handle.h"
#include "streaming/streamer/stream_candidate.h"

namespace qv {
class Clock;
class TaskGroup;
} // namespace qv

namespace qv::streaming {

class StreamEventPort;

/// What stream sessions need of the stream bot pool: a bot lease per channel, and giving it back.
/// Implemented by StreamBotPool. Thread: the streamer's loop.
class SessionLeasePort
{
public:
    virtual ~SessionLeasePort() = default;
    /// Throws the scheduler's refusal (BotRuntimeUnavailable) or any other failure.
    virtual boost::asio::awaitable<identities::scheduler::LeaseHandle> acquire_client(
        std::shared_ptr<mtproto::Client> client, std::string channel_id, std::string operation) = 0;
    virtual boost::asio::awaitable<void> release_client(std::shared_ptr<mtproto::Client> client,
                                                        identities::scheduler::LeaseHandle lease,
                                                        std::string status,
                                                        std::string error) = 0;
};

/// One bot lease of a channel shared by its holders: every stream session of the process reading that
/// channel with the bot (for its primary or a raw candidate record) and each range being served with it.
/// The scheduler sees one active lease per bot identity; the bot's own request turns (FairTurns in its
/// reader) share it fairly between the sessions. It goes back to the pool once, when the last holder lets
/// go, with the outcome that holder reports; so neither an eviction nor a channel switch takes a bot from
/// a range that still reads with it.
struct SharedLease
{
    StreamCandidate candidate;
    identities::scheduler::LeaseHandle handle;
    std::string channel_id;
    int holders = 0;
    bool returned = false;
    std::string status = "done"; // "error" once any holder reported one
    std::string reason;          // the latest reason a holder gave (an error's reason outweighs others)
    /// Set while the pool is being asked for it: other ranges and sessions wait for that answer instead
    /// of asking for the same bot themselves.
    std::shared_ptr<AsyncEvent> taking;
};

using SharedLeasePtr = std::shared_ptr<SharedLease>;

/// A leased client of the raw multi-candidate path kept by a session.
struct RawCandidateRecord
{
    StreamCandidate candidate;
    SharedLeasePtr lease; // null for the user account
    bool disabled = false;
};

/// The state the range requests of one player for one file share: the bot that served the previous range
/// (its primary) with its lease, the raw path's leased bots, where the previous range lay, and the metrics
/// shown on the stream's card. Lives in StreamSessions' map; every field is touched on the streamer's loop.
/// The bytes of the chunks a session sent lately, by time. Times only grow, so the bytes of any recent window
/// come from a running total in O(log n): the metrics ask for them several times per range, over up to 70 s
/// of chunks.
class RecentChunks
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// A chunk sent at `at` (a time before the last one counts as that one's).
    void add(TimePoint at, std::int64_t bytes);
    /// Drops the chunks sent before `oldest`.
    void forget_before(TimePoint oldest);
    /// The bytes of the chunks sent at `from` or later.
    [[nodiscard]] std::int64_t bytes_since(TimePoint from) const;

    [[nodiscard]] bool empty() const { return m_chunks.empty(); }

private:
    struct Chunk
    {
        TimePoint at;
        std::int64_t total; // the bytes of every chunk up to and including this one
    };

    std::deque<Chunk> m_chunks;
    std::int64_t m_forgotten = 0; // the total before the first chunk kept
};

struct StreamFileSession
{
    using TimePoint = std::chrono::steady_clock::time_point;

    std::string key;
    std::string file_name;
    std::string file_kind;
    double ttl_seconds = 45;
    double lease_idle_seconds = 10;
    int max_bots = 1;
    std::optional<int> part_threshold; // the settings' single-bot part threshold, read once per session
    TimePoint created_at{};
    TimePoint last_seen{};
    TimePoint expires_at{};

    std::optional<StreamCandidate> primary;
    SharedLeasePtr held_lease; // the session's hold on the primary's lease, operation "stream_session"
    std::string lease_channel_id;
    /// Set while a range of the session chooses its first bots: the session's other ranges wait for what
    /// it publishes (bounded) instead of asking the pool for the same bots at the same moment.
    std::shared_ptr<AsyncEvent> choosing;

    int active_ranges = 0;
    std::int64_t range_count = 0;
    std::int64_t cache_hits = 0;
    std::int64_t bytes_sent = 0;
    std::int64_t bot_changes = 0;
    std::vector<std::string> assigned_labels;
    std::deque<double> first_byte_samples;    // seconds, the last 32
    std::deque<double> throughput_samples;    // MiB/s, the last 32
    std::deque<double> chunk_latency_samples; // seconds, the last 128
    RecentChunks recent_chunks;               // the last 70 s

    std::vector<RawCandidateRecord> raw_candidates;
    std::string raw_channel_id;
    std::string raw_message_id;
    std::int64_t raw_file_size = 0;
    int raw_target_bot_count = 1;
    int raw_downscale_floor = 1;
    std::string raw_stream_mode;
    std::int64_t raw_timeouts = 0;
    int current_bot_limit = 1;
    TimePoint full_bot_until{};
    std::optional<TimePoint> last_downscale_at;
    std::int64_t last_range_start = -1;
    std::int64_t last_range_end = -1;
    std::optional<TimePoint> last_metadata_emit;

    // One idle release waits per session, whatever the number of ranges that ended: a later schedule
    // moves its due time instead of leaving one more 60 s sleeper per range.
    bool release_pending = false;
    bool release_waiting = false; // its waiter runs
    TimePoint release_due{};
    bool closed = false; // left the map and gave its own holds back
    AsyncMutex lock;     // leases, primary, candidates and counters (not re-entrant)

    /// Moves last_seen to now and expires_at to now + ttl.
    void touch(TimePoint now);
};

using SessionPtr = std::shared_ptr<StreamFileSession>;

/// The client a session chose for a range, and the range's hold on its lease (null for the user account).
/// The range hands it back to finish_client or drop_client.
struct SessionSelection
{
    StreamCandidate candidate;
    SharedLeasePtr lease;
};

struct SessionOptions
{
    double ttl_seconds = 45;        // 0 or less: sessions off
    double lease_idle_seconds = 12; // 0: 10
    std::int64_t max_sessions = 512;
};

/// `_stream_session_key`: the scope, else the file name, else "stream".
[[nodiscard]] std::string stream_session_key(const std::string& scope, const std::string& file_name);
/// The index of p95 among `count` sorted samples: (count − 1) × 0.95, rounded half to even, at most the last.
[[nodiscard]] std::size_t p95_index(std::size_t count);
/// The sample at p95_index of `samples` in ascending order; 0 without samples.
[[nodiscard]] double p95_of(const std::deque<double>& samples);

/// The streamer's stream sessions: a map ordered by use (least recent first), pruned on lookup, evicted
/// beyond the maximum, with leases given back an idle time after the last range ended.
/// Thread: the streamer's loop; every operation runs there.
class StreamSessions final
{
public:
    /// Whether a client is marked slow now (Part of client choice).
    using SlowTest = std::function<bool(const mtproto::Client&)>;

    StreamSessions(Clock& clock,
                   SessionOptions options,
                   SessionLeasePort* pool,
                   SlowTest is_slow,
                   std::shared_ptr<StreamEventPort> events);
    ~StreamSessions();
    StreamSessions(const StreamSessions&) = delete;
    StreamSessions& operator=(const StreamSessions&) = delete;

    [[nodiscard]] bool enabled() const { return m_options.ttl_seconds > 0; }

    /// The session of a playback request (none when sessions are off or for a probe); `max_bots` is the bot
    /// target of a new session. Prunes first; evicts the least recently used beyond the maximum.
    boost::asio::awaitable<SessionPtr> get_session(std::string scope,
                                                   std::string file_name,
                                                   std::string mime_type,
                                                   std::string stream_kind,
                                                   int max_bots);

    /// Takes the session out of the map (when still there) and gives back its holds; logs the snapshot.
    boost::asio::awaitable<void> close_session(SessionPtr session, std::string reason);
    /// Closes every session (the streamer's close) and waits for background closes.
    boost::asio::awaitable<void> close_all();

    /// `_session_select_client`: the primary when allowed (its lease kept or taken), else the first
    /// candidate whose lease is taken; none when nothing could be taken.
    boost::asio::awaitable<std::optional<SessionSelection>>
    select_client(SessionPtr session,
                  std::string channel_id,
                  std::string message_id,
                  std::vector<StreamCandidate> candidates);
    /// `_session_finish_client`: the range ends; its hold goes back; idle release once no range is active.
    boost::asio::awaitable<void>
    finish_client(SessionPtr session, SessionSelection selection, std::int64_t bytes, double elapsed_seconds);
    /// `_session_drop_client`: a failed range; when `client` is the primary, the session's hold on its lease
    /// goes ("error") and the primary is forgotten. The range still calls finish_client for its own hold.
    boost::asio::awaitable<void>
    drop_client(SessionPtr session, std::shared_ptr<mtproto::Client> client, std::string_view reason);

    /// `_session_acquire_lease_locked` (the session's lock held).
    boost::asio::awaitable<void> acquire_lease_locked(StreamFileSession& session,
                                                      const StreamCandidate& candidate,
                                                      const std::string& channel_id);
    /// `_release_session_lease_locked` / `_release_session_raw_candidates_locked` (the lock held).
    /// (Texts as views: callers await at once, and a literal made inside a co_await expression would be a
    /// temporary that GCC 12 may destroy early.)
    boost::asio::awaitable<void>
    release_lease_locked(StreamFileSession& session, std::string_view status, std::string_view reason);
    boost::asio::awaitable<void> release_raw_candidates_locked(StreamFileSession& session,
                                                               std::string_view status,
                                                               std::string_view reason);
    /// `_session_candidate_allowed`.
    [[nodiscard]] bool candidate_allowed(const StreamFileSession& session,
                                         const StreamCandidate& candidate,
                                         const std::vector<StreamCandidate>& candidates) const;

    /// A hold on the process's lease of `candidate` on `channel_id`: the one some session or range already
    /// holds (once its taking has ended), else a new one from the pool, operation "stream_session"
    /// (`session`, the asker's, may be null). Null for the user account or without a pool; throws the
    /// pool's refusal.
    boost::asio::awaitable<SharedLeasePtr>
    share_lease(StreamFileSession* session, StreamCandidate candidate, std::string channel_id);
    boost::asio::awaitable<SharedLeasePtr>
    share_lease(StreamFileSession& session, StreamCandidate candidate, std::string channel_id);
    /// A hold on the process's lease of `client` on `channel_id`, waiting while it is being taken; null when
    /// there is none.
    boost::asio::awaitable<SharedLeasePtr> hold_shared(const mtproto::Client* client, std::string channel_id);
    /// The bots the process holds (or is taking) leases of on `channel_id`: they serve every session.
    [[nodiscard]] std::vector<const mtproto::Client*> shared_bots(std::string_view channel_id) const;
    /// How many sessions hold the lease of `client` on `channel_id` (0: none held).
    [[nodiscard]] std::size_t sharing_sessions(const mtproto::Client* client,
                                               std::string_view channel_id) const;
    /// How many sessions of the map hold `lease` (for their primary or a raw record).
    [[nodiscard]] std::size_t sessions_holding(const SharedLeasePtr& lease) const;

    /// The publication of a session's first bots, seen from one range (a move-only guard).
    class PublicationTurn
    {
    public:
        PublicationTurn() = default;
        PublicationTurn(SessionPtr session, std::shared_ptr<AsyncEvent> event);
        PublicationTurn(PublicationTurn&& other) noexcept = default;
        PublicationTurn& operator=(PublicationTurn&& other) noexcept;
        PublicationTurn(const PublicationTurn&) = delete;
        PublicationTurn& operator=(const PublicationTurn&) = delete;

        ~PublicationTurn() { end(); }

        /// Whether this range chooses the session's first bots (the others wait for it).
        [[nodiscard]] bool choosing() const { return m_event != nullptr; }

        /// The choice is over (published or given up): the waiting ranges go on.
        void end();

    private:
        SessionPtr m_session;
        std::shared_ptr<AsyncEvent> m_event;
    };

    /// Before a range of `session` asks for bots: when the session has none yet and another range is
    /// choosing them, waits (at most kPublicationWaitSeconds on the clock) until it published; when nobody
    /// is choosing, this range becomes the chooser (the returned turn ends the others' wait once dropped).
    boost::asio::awaitable<PublicationTurn> await_publication(SessionPtr session);
    /// Whether await_publication would return at once with no turn (no session, no pool, or bots to
    /// share): such a range needs no coroutine for it.
    [[nodiscard]] bool publication_settled(const SessionPtr& session) const;
    /// The session published bots (its primary's lease or raw records): ranges waiting for them go on.
    static void published(StreamFileSession& session);
    /// Whether the session holds a bot to share with its ranges.
    [[nodiscard]] static bool has_bots(const StreamFileSession& session);
    static constexpr double kPublicationWaitSeconds = 5.0;

    /// Takes one more hold on a lease (a range using the primary, a raw record).
    static SharedLeasePtr hold(const SharedLeasePtr& lease);
    /// Lets one hold go; the last one gives the lease back with `status` and `reason`.
    boost::asio::awaitable<void>
    let_go(SharedLeasePtr lease, std::string_view status, std::string_view reason);
    /// let_go's first step, which never waits: true when that was the last hold, and the caller then
    /// awaits give_back (a range lets several holds go that are rarely the last).
    static bool drop_hold(const SharedLeasePtr& lease, std::string_view status, std::string_view reason);
    /// Gives a lease whose last hold drop_hold let go back to the pool.
    boost::asio::awaitable<void> give_back(SharedLeasePtr lease);

    /// Gives back what sessions without a running range hold (reason "session_idle", as their idle
    /// release would): another player needs the bots now. A session seen less than
    /// `kIdleYieldSeconds` ago keeps its holds: that is a playing player between two ranges, not a paused
    /// one. `asking` (the session of the range that needs bots) keeps its own. True when any session gave
    /// something back.
    boost::asio::awaitable<bool> release_idle_holds(const StreamFileSession* asking = nullptr);
    static constexpr double kIdleYieldSeconds = 1.0;

    /// `_schedule_session_idle_release`: the idle release is due one idle time from now, replacing a
    /// pending one (whose waiter sleeps on to the new time); a waiter is spawned on `executor` when none
    /// runs. `cancel_idle_release`: no release is due (its waiter ends when it wakes).
    void schedule_idle_release(const SessionPtr& session, const boost::asio::any_io_executor& executor);
    static void cancel_idle_release(StreamFileSession& session);

    // Notes (a null session is ignored; nothing here waits).
    void note_cache_hit(StreamFileSession* session, std::int64_t bytes);
    void note_first_byte(StreamFileSession* session, double seconds, std::int64_t bytes = 0);
    void note_throughput(StreamFileSession* session, std::int64_t bytes, double elapsed_seconds);
    void note_chunk(StreamFileSession* session, std::int64_t bytes, double elapsed_seconds, bool timed_out);
    void note_progress(StreamFileSession* session);

    /// `_session_runtime_metrics`.
    [[nodiscard]] nlohmann::json runtime_metrics(const StreamFileSession& session) const;
    /// Whether emit_metadata tells anyone: without a listener its payload is not worth building.
    [[nodiscard]] bool takes_metadata() const { return m_events != nullptr; }
    /// `_emit_stream_metadata`: at most one event a second per session unless forced.
    void emit_metadata(std::optional<double> stream_id,
                       StreamFileSession* session,
                       const std::string& channel_id,
                       const std::string& message_id,
                       bool force,
                       const nlohmann::json& extra);
    /// The close log's snapshot.
    [[nodiscard]] nlohmann::json snapshot(const StreamFileSession& session) const;

    [[nodiscard]] std::size_t size() const { return m_order.size(); }

    /// Idle releases still waiting (at most one per session).
    [[nodiscard]] std::size_t idle_releases_waiting() const;

    [[nodiscard]] SessionPtr find(const std::string& key) const;

private:
    [[nodiscard]] StreamFileSession::TimePoint now() const;
    void prune(const boost::asio::any_io_executor& executor);
    void
    close_in_background(SessionPtr session, std::string reason, const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<void> release_after_idle(SessionPtr session);
    [[nodiscard]] TaskGroup& tasks(const boost::asio::any_io_executor& executor);
    [[nodiscard]] TaskGroup& idle_timers(const boost::asio::any_io_executor& executor);

    Clock& m_clock;
    SessionOptions m_options;
    SessionLeasePort* m_pool;
    SlowTest m_is_slow;
    std::shared_ptr<StreamEventPort> m_events;
    std::list<SessionPtr> m_order; // least recently used first
    std::map<std::string, std::list<SessionPtr>::iterator> m_by_key;
    std::unique_ptr<TaskGroup> m_tasks;       // background closes, made on first use on the loop
    std::unique_ptr<TaskGroup> m_idle_timers; // idle releases waiting out their time; close_all cancels them
    /// The process's bot leases by (client, channel): held by sessions and ranges, taken once.
    std::map<std::pair<const mtproto::Client*, std::string>, std::weak_ptr<SharedLease>> m_shares;
};

} // namespace qv::streaming
