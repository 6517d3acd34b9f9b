// The multi-bot raw path: one range over several bots, a hedged first request, writes in file order.
#include "streaming/streamer/multi_candidate.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_primitives.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "mtproto/errors.h"
#include "streaming/stream_event_port.h"
#include "streaming/streamer/detail/failure_reading.h"
#include "streaming/streamer/range_streamer.h"
#include "streaming/streamer/raw_reader.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_rules.h"

namespace qv::streaming {

namespace asio = boost::asio;
using Seconds = std::chrono::duration<double>;

using detail::failure_of;
using detail::is_bot_hand_off;
using detail::is_reference_expired;
using detail::what_of;

namespace {

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

/// The metadata event's extra facts when a step adds none (made once, not at every write).
const nlohmann::json& no_extra()
{
    static const auto* const empty = new nlohmann::json(nlohmann::json::object()); // ranges may end at exit
    return *empty;
}

constexpr double kGraceSeconds = SECONDARY_BOT_READY_GRACE_SECONDS;
constexpr double kPrepareRoundSeconds = 0.2;
// A first request that no other bot can hedge gets this much more: the larger of 1 s and two hedge times.
constexpr double kSecondWaitSeconds = std::max(1.0, 2 * HEDGE_FIRST_CHUNK_SECONDS);

std::chrono::steady_clock::duration span(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return text;
}

std::string failure_text(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return error_kind_text(e);
    } catch (...) {
        return "Exception: errore sconosciuto";
    }
}

bool is_soft_timeout(const std::exception_ptr& failure)
{
    const auto text = lower(failure_text(failure));
    return text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos ||
           text.find("slow") != std::string::npos;
}

bool is_flood_wait(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const mtproto::RpcError& e) {
        return e.name() == "FLOOD_WAIT" || e.name() == "FLOOD_PREMIUM_WAIT";
    } catch (...) {
        return false;
    }
}

bool is_cancelled(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
        return false;
    }
}

bool is_closed_or_disconnect(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ClientStreamClosed&) {
        return true;
    } catch (const std::exception& e) {
        return !is_cancellation(e) && is_client_disconnect(e);
    } catch (...) {
        return false;
    }
}

std::string join_labels(const std::vector<std::string>& labels)
{
    std::string out;
    for (const auto& label : labels) {
        if (!out.empty())
            out += ',';
        out += label;
    }
    return out;
}

/// A branch of a wait-for-one group that honours every kind of cancellation the group passes on.
asio::awaitable<void> cancellable(asio::awaitable<void> work)
{
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await std::move(work);
}

/// One bot prepared for this range.
struct Record
{
    StreamCandidate candidate;
    FileProperties props;
    std::shared_ptr<TelegramRawGetFileReader> reader;
    SharedLeasePtr lease; // this range's hold; null without a pool
    int in_flight = 0;
    bool disabled = false;
    std::string message_id;
};

using RecordPtr = std::shared_ptr<Record>;

/// A session record as a reusable source.
struct SourceRecord
{
    RawCandidateRecord record;
    std::string message_id;
};

struct FetchResult
{
    RawChunkRequest request;
    std::vector<ByteChunk> bytes;
    RecordPtr record;
    double elapsed = 0;
};

/// One fetch running in the background: awaited through `done`, cancelled through `signal`.
struct Fetch
{
    RawChunkRequest request;
    RecordPtr record;
    std::optional<FetchResult> result;
    std::exception_ptr failure;
    AsyncEvent done;
    asio::cancellation_signal signal;
    bool patient = false; // the bot's flood wait is slept once: no other bot can read
};

using FetchPtr = std::shared_ptr<Fetch>;

struct Preparation
{
    std::string label;
    bool done = false;
    bool collected = false;
    RecordPtr record;
    std::exception_ptr failure;
};

using PreparationPtr = std::shared_ptr<Preparation>;

enum class Phase
{
    sources,
    primary,
    first_request,
    steady,
    exit,
};

/// The state of one multi-candidate range, phase by phase.
class MultiCandidateRange final
{
public:
    MultiCandidateRange(TelegramRangeStreamer& streamer,
                        MultiCandidateRequest request,
                        asio::any_io_executor ex)
        : m_s(streamer)
        , m_clock(streamer.clock())
        , m_request(std::move(request))
        , m_session(m_request.session)
        , m_executor(std::move(ex))
        , m_preparations(m_executor, "raw-preparations")
        , m_message(format_message_id(m_request.message_id))
        , m_max(std::max(1, streamer.limits().max_stream_bots))
        , m_turn_owner(streamer.turn_owner(m_session.get()))
    {}

    asio::awaitable<std::int64_t> run();

private:
    // Phases.
    asio::awaitable<void> enter_sources();
    asio::awaitable<void> enter_session_range();
    asio::awaitable<void> find_primary();
    asio::awaitable<FetchResult> first_request();
    asio::awaitable<void> steady();
    asio::awaitable<void> exit_range(const std::exception_ptr& failure);

    // Preparations.
    RecordPtr new_record(const RawCandidateSource& source) const;
    RecordPtr record_on_hand(const RawCandidateSource& source);
    asio::awaitable<RecordPtr> prepare_candidate(RawCandidateSource source);
    asio::awaitable<void> prepare_in_background(PreparationPtr preparation, RawCandidateSource source);
    void start_prepare_more();
    asio::awaitable<void> collect_prepared(bool block);
    /// collect_prepared(false), which never waits: the preparations that ended are taken.
    void collect_ready();
    asio::awaitable<void> collect_until_target(double seconds);
    void take_prepared(const PreparationPtr& preparation);
    /// A readable bot of the pool this range holds no record of, prepared and taken as a record, for a
    /// block whose bot floods or stalls while the range has no other; nullptr when none can read.
    asio::awaitable<RecordPtr> take_hand_off_record(const RecordPtr& failed);

    // Fetches.
    FetchPtr start_fetch(const RawChunkRequest& request,
                         const RecordPtr& record,
                         bool retry_reference,
                         bool own,
                         bool patient = false);
    asio::awaitable<void> fetch_body(FetchPtr fetch, bool retry_reference, bool own);
    asio::awaitable<std::vector<ByteChunk>>
    fetch_bytes(RecordPtr record, RawChunkRequest request, bool own, bool patient);
    asio::awaitable<bool> refresh_candidate(RecordPtr record);
    static asio::awaitable<void> cancel_and_join(FetchPtr fetch);
    /// Waits for a fetch the writer needs next; gives it up (FirstByteStall) when its bot stalls.
    asio::awaitable<void> await_or_give_up(const FetchPtr& fetch);
    asio::awaitable<void> cancel_pending();
    void schedule_available(bool stable);
    [[nodiscard]] int active_candidate_limit() const;
    /// `avoid` is chosen only when no other record is free.
    RecordPtr choose_candidate(const RecordPtr& avoid = nullptr);

    // Session, leases, events.
    /// The session's bot list a store makes from this range's records and the session's list (`keep_old`:
    /// the session's entries this range lacks stay, up to the target), before any hold changes. `fresh`:
    /// the entry needs a hold of its own; `kept`: the session's entry goes over with its hold.
    struct CandidatePlan
    {
        std::vector<RawCandidateRecord> list;
        std::vector<bool> fresh; // per entry of `list`
        std::vector<bool> kept;  // per entry of the session's list
    };

    [[nodiscard]] CandidatePlan plan_candidates(const StreamFileSession& session, bool keep_old) const;
    asio::awaitable<void> store_session_candidates(bool keep_old);
    /// store_session_candidates when it would take or let go no hold and the session is not locked: done
    /// at once, without a coroutine (true); false changes nothing and the caller awaits the full store.
    [[nodiscard]] bool store_without_hold_changes(bool keep_old);
    void publish_session_fields(StreamFileSession& session) const;
    asio::awaitable<void> release_record(const RecordPtr& record, std::string_view reason);
    asio::awaitable<void> audio_keep_winner(const RecordPtr& winner);
    asio::awaitable<void> maybe_downscale_after_stable();
    /// Whether maybe_downscale_after_stable could shed a bot now (it returns at once otherwise).
    [[nodiscard]] bool downscale_may_be_due() const;
    asio::awaitable<void> shed_idle_beyond_limit();
    void emit_metadata(bool force, const nlohmann::json& extra);
    asio::awaitable<void> write_block(const std::vector<ByteChunk>& bytes, bool first);
    [[nodiscard]] std::vector<std::string> labels() const;
    [[nodiscard]] bool has_record_for(const mtproto::Client* client) const;
    [[nodiscard]] std::size_t usable_records() const;
    void note_reader(const Record& record) const;
    /// Whether the record's bot is taken by other requests (it serves other ranges too).
    [[nodiscard]] static bool busy_sharing(const Record& record);
    /// The requests a bot has been given and not yet answered, every range and session counted.
    [[nodiscard]] static std::size_t wire_load(const Record& record);
    /// Puts the least loaded ready bot first, so the first request goes where nothing queues before it.
    void lead_with_least_loaded();

    [[nodiscard]] double since(std::chrono::steady_clock::time_point from) const
    {
        return Seconds(m_clock.steady_now() - from).count();
    }

    TelegramRangeStreamer& m_s;
    Clock& m_clock;
    MultiCandidateRequest m_request;
    SessionPtr m_session;
    asio::any_io_executor m_executor;
    TaskGroup m_preparations;
    qv::detail::WaitQueue m_prepared; // woken whenever a preparation ends
    std::string m_message;
    int m_max = MAX_STREAM_BOTS;
    std::string m_turn_owner; // whose turn this range's requests take on each bot

    Phase m_phase = Phase::sources;
    int m_target = MAX_STREAM_BOTS;
    std::vector<RawCandidateSource> m_sources;
    std::size_t m_position = 0;
    std::vector<RecordPtr> m_records; // the first is the primary
    std::vector<PreparationPtr> m_running;
    std::vector<RecordPtr> m_spare;      // prepared for a client that already had a record
    std::vector<RecordPtr> m_shed_later; // beyond a downscaled limit while busy: shed once idle
    std::vector<FetchPtr> m_fetches;     // every fetch not yet known to have ended
    std::map<std::int64_t, FetchPtr> m_pending;
    std::size_t m_round_robin = 0;
    bool m_steady_allowed = true;
    bool m_entered = false;
    bool m_continues = false; // the range carries its session's reading on: neither its first nor a seek
    std::int64_t m_written = 0;
    std::int64_t m_next_seq = 0;
    std::int64_t m_next_offset = 0;
    std::int64_t m_file_size = 0;
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::string m_file_name = "file";
    std::string m_kind;
    std::exception_ptr m_last_prepare_error;
};

// ---------------------------------------------------------------------------------------------------------
// Phases

asio::awaitable<std::int64_t> MultiCandidateRange::run()
{
    m_start = m_request.start;
    m_end = m_request.end;
    m_phase = Phase::sources;
    co_await enter_sources(); // a failure here leaves the session untouched
    co_await enter_session_range();
    std::exception_ptr failure;
    try {
        m_phase = Phase::primary;
        co_await find_primary();
        m_phase = Phase::first_request;
        const auto first = co_await first_request();
        m_next_seq = 1;
        m_next_offset = first.request.offset + first.request.limit;
        m_phase = Phase::steady;
        co_await steady();
    } catch (...) {
        failure = std::current_exception();
    }
    m_phase = Phase::exit;
    // The exit steps run whatever ended the range, a cancellation of its caller included (a cancelled
    // coroutine would throw at its next co_await otherwise).
    co_await asio::this_coro::reset_cancellation_state();
    co_await exit_range(failure); // rethrows the failure in its caller's terms
    co_return m_written;
}

asio::awaitable<void> MultiCandidateRange::enter_sources()
{
    m_target = std::clamp(m_request.max_bots.value_or(m_max), 1, m_max);
    std::vector<RawCandidateSource> reusable;
    if (m_session && !m_session->raw_candidates.empty() &&
        m_session->raw_channel_id == m_request.channel_id) {
        for (const auto& record : m_session->raw_candidates) {
            if (!record.candidate.client || record.disabled || (record.lease && record.lease->returned))
                continue;
            // A bot that went into a flood wait under another session's range serves nobody meanwhile.
            if (m_s.bot_pool() && !m_s.bot_pool()->client_cooling_reason(*record.candidate.client).empty())
                continue;
            auto kept = std::make_shared<SourceRecord>();
            kept->record = record;
            kept->record.lease = StreamSessions::hold(record.lease); // the source's hold until prepared
            kept->message_id = m_session->raw_message_id;
            reusable.push_back(
                RawCandidateSource{record.candidate.client,
                                   record.candidate.label.empty() ? "bot" : record.candidate.label,
                                   record.candidate.is_bot,
                                   kept});
        }
    }
    std::vector<RawCandidateSource> fresh;
    if (static_cast<int>(reusable.size()) < m_target) {
        const std::optional<int> desired = m_target;
        auto candidates =
            m_s.rank_stream_candidates(co_await m_s.candidate_clients(m_request.channel_id,
                                                                      m_request.message_id,
                                                                      m_request.allow_main_fallback,
                                                                      desired,
                                                                      m_session.get()));
        for (auto& candidate : candidates)
            fresh.push_back(RawCandidateSource{candidate.client, candidate.label, candidate.is_bot, nullptr});
    }
    m_sources = merge_raw_candidate_sources(reusable, fresh);
    // Holds of reusable sources that the merge dropped go at once.
    for (auto& source : reusable) {
        const bool kept = std::any_of(m_sources.begin(), m_sources.end(), [&](const RawCandidateSource& s) {
            return s.record == source.record;
        });
        if (!kept) {
            auto record = std::static_pointer_cast<SourceRecord>(source.record);
            co_await m_s.sessions().let_go(record->record.lease, "done", "");
        }
    }
    if (m_sources.empty())
        throw RawGetFileUnavailable("nessun bot raw disponibile");
}

asio::awaitable<void> MultiCandidateRange::enter_session_range()
{
    if (!m_session)
        co_return;
    auto guard = m_session->lock.try_lock(); // a free lock is taken without a coroutine
    if (!guard.owns_lock())
        guard = co_await m_session->lock.lock();
    StreamSessions::cancel_idle_release(*m_session);
    const auto prev_start = m_session->last_range_start;
    const auto expected = m_session->last_range_end + 1;
    const bool first_range = m_session->range_count == 0;
    const bool seek = !first_range && prev_start >= 0 && std::llabs(m_start - expected) > kSeekJumpBytes;
    const auto now = m_clock.steady_now();
    m_session->touch(now);
    ++m_session->range_count;
    ++m_session->active_ranges;
    if (m_session->file_kind == kKindVideo && (first_range || seek)) {
        m_session->current_bot_limit = m_max;
        m_session->full_bot_until = now + span(VIDEO_FULL_BOT_WARMUP_SECONDS);
    }
    m_session->last_range_start = m_start;
    if (first_range || seek)
        m_session->last_range_end = m_start - 1;
    // Ranges a reader asks ahead of the one it reads (FUSE's read-ahead, a player's next range) start a
    // little past the latest range's start while the ranges before them are still open.
    const bool ahead = prev_start >= 0 && m_start > prev_start && m_start - prev_start <= kSeekJumpBytes;
    m_continues = !first_range && (!seek || ahead);
    m_entered = true;
}

asio::awaitable<void> MultiCandidateRange::find_primary()
{
    while (m_position < m_sources.size() && m_records.empty()) {
        auto source = m_sources[m_position++];
        std::exception_ptr failure;
        RecordPtr record;
        try {
            record = record_on_hand(source);
            if (!record)
                record = co_await prepare_candidate(source);
        } catch (...) {
            failure = std::current_exception();
        }
        if (record) {
            note_reader(*record);
            m_records.push_back(std::move(record));
            break;
        }
        if (is_cancelled(failure))
            std::rethrow_exception(failure);
        m_last_prepare_error = failure;
        logger()->debug("raw_getfile primario scartato {}: {}", source.label, what_of(failure));
    }
    if (m_records.empty()) {
        if (m_last_prepare_error)
            std::rethrow_exception(m_last_prepare_error);
        throw RawGetFileUnavailable("nessun bot primario raw disponibile");
    }
    const auto& primary = *m_records.front();
    m_file_size = primary.props.file_size;
    m_file_name = primary.props.file_name.empty() ? "file" : primary.props.file_name;
    m_kind = file_kind(m_file_name, primary.props.mime_type);
    if (!m_request.max_bots)
        m_target = std::clamp(
            target_bots_for_stream(m_s.limits(), &primary.props, m_kind, std::nullopt, 2), 1, m_max);
    if (m_session) {
        m_session->raw_target_bot_count = m_target;
        m_session->raw_file_size = std::max(m_file_size, m_session->raw_file_size);
        m_session->raw_downscale_floor =
            m_kind == kKindVideo
                ? video_downscale_floor(m_s.limits(),
                                        m_session->file_name.empty() ? m_file_name : m_session->file_name,
                                        m_session->raw_file_size)
                : 1;
        m_session->raw_stream_mode = m_kind == kKindAudio && m_target > 1 ? "hedge" : "fisso";
    }
    m_end = std::min(m_end, m_file_size - 1);
    if (m_start < 0 || m_start >= m_file_size || m_end < m_start)
        throw FileNotFound("Range non soddisfacibile");
}

asio::awaitable<FetchResult> MultiCandidateRange::first_request()
{
    const auto plan = RawStreamPlan::build_hybrid(m_file_size, m_start, m_end);
    start_prepare_more();
    if (!store_without_hold_changes(true))
        co_await store_session_candidates(true);
    if (m_s.sessions().takes_metadata()) {
        nlohmann::json extra{{"bot_labels", nlohmann::json::array({m_records.front()->candidate.label})},
                             {"active_bot_count", 1},
                             {"target_bot_count", m_target},
                             {"chunk_mode", "512K/1M"}};
        emit_metadata(true, extra);
    } else {
        emit_metadata(true, no_extra()); // still the session's latest emission, as with a listener
    }
    RawChunkRequest request = plan.chunks.front();
    if (m_continues && m_steady_allowed) {
        // A range that carries the session's reading on (not its first, not a seek) is not what the player
        // waits on: when it needs a whole 1 MiB window, one request brings it in one round trip, not two.
        auto whole = hybrid_chunk_request(1, request.offset, m_start, m_end, m_file_size);
        if (whole.limit == STEADY_CHUNK_SIZE && m_end >= whole.offset + whole.limit - 1) {
            whole.seq = 0;
            request = whole;
        }
    }
    // Bots already at hand (the session's) are taken now; the first request goes to the least loaded,
    // chosen and claimed with nothing awaited between, so ranges starting together spread over the bots.
    collect_ready();
    lead_with_least_loaded();
    const auto primary = m_records.front();
    const auto began = m_clock.steady_now();
    auto primary_fetch = start_fetch(request, primary, true, false);
    FetchPtr hedge;
    std::optional<FetchResult> result;
    std::exception_ptr first_error;

    const bool in_time = co_await primary_fetch->done.wait_for(m_clock, span(HEDGE_FIRST_CHUNK_SECONDS));
    if (!in_time && busy_sharing(*primary)) {
        // Every turn of the bot is taken by the sessions it serves: the request waits its turn (bounded by
        // the reader), it is not slow, and a hedge would only ask Telegram for the same bytes twice.
        co_await primary_fetch->done.wait();
    } else if (!in_time) {
        if (!m_running.empty() && static_cast<int>(m_records.size()) < m_target)
            co_await collect_until_target(kGraceSeconds);
        collect_ready();
        RecordPtr hedge_record;
        for (const auto& record : m_records) {
            if (!record->disabled && record->candidate.client != primary->candidate.client &&
                record->in_flight < 1) {
                hedge_record = record;
                break;
            }
        }
        if (hedge_record) {
            hedge = start_fetch(request, hedge_record, false, true);
            // The first to end wins; the other is cancelled and joined, even when the winner failed.
            auto [order, e1, e2] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(m_executor, cancellable(primary_fetch->done.wait()), asio::deferred),
                    asio::co_spawn(m_executor, cancellable(hedge->done.wait()), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)e1;
            (void)e2;
            const auto& loser = order[0] == 0 ? hedge : primary_fetch;
            co_await cancel_and_join(loser);
        } else if (m_target == 1 || m_sources.size() == 1) {
            co_await primary_fetch->done.wait();
        } else if (!co_await primary_fetch->done.wait_for(m_clock, span(kSecondWaitSeconds))) {
            co_await cancel_and_join(primary_fetch);
            first_error = std::make_exception_ptr(RawGetFileUnavailable(
                fmt::format("primo chunk non arrivato entro {:.1f}s", 3 * HEDGE_FIRST_CHUNK_SECONDS)));
            primary->disabled = true;
            m_s.sessions().note_chunk(m_session.get(), 0, 3 * HEDGE_FIRST_CHUNK_SECONDS, true);
            auto reason = failure_of(first_error);
            co_await m_s.mark_client_failure(
                primary->candidate.client, m_request.channel_id, reason, m_request.message_id);
            logger()->info("raw_getfile primo bot scartato: client={} kind={} channel={} message={}",
                           primary->candidate.label,
                           m_kind,
                           m_request.channel_id,
                           m_message);
        }
    }
    for (const auto& fetch : {primary_fetch, hedge}) {
        if (!fetch || !fetch->done.is_set() || result)
            continue;
        if (fetch->result)
            result = std::move(fetch->result);
        else if (!first_error && fetch->failure && !is_cancelled(fetch->failure))
            first_error = fetch->failure;
    }
    if (!result) {
        for (const auto& fetch : {primary_fetch, hedge}) {
            if (fetch)
                co_await cancel_and_join(fetch);
        }
        co_await collect_prepared(true);
        RecordPtr retry;
        for (const auto& record : m_records) {
            if (!record->disabled && record->in_flight < 1) {
                retry = record;
                break;
            }
        }
        if (!retry) {
            if (first_error)
                std::rethrow_exception(first_error);
            throw RawGetFileUnavailable("primo chunk non disponibile");
        }
        auto again = start_fetch(request, retry, false, false);
        co_await again->done.wait();
        if (!again->result)
            std::rethrow_exception(again->failure);
        result = std::move(again->result);
    }
    const auto winner = result->record;
    collect_ready(); // bots made ready meanwhile serve from the next request on
    if (m_kind == kKindAudio && m_target > 1)
        co_await audio_keep_winner(winner);
    logger()->info("Avvio raw_getfile multi-bot fisso: bots={}/{} channel={} message={} range={}-{} first={} "
                   "steady={} ttfb={:.3f}s",
                   join_labels(labels()),
                   m_target,
                   m_request.channel_id,
                   m_message,
                   m_start,
                   m_end,
                   FIRST_CHUNK_SIZE,
                   STEADY_CHUNK_SIZE,
                   since(began));
    co_await write_block(result->bytes, true);
    m_s.sessions().note_first_byte(m_session.get(), result->elapsed, m_written);
    if (m_kind != kKindAudio) {
        if (!m_running.empty() && static_cast<int>(m_records.size()) < m_target)
            co_await collect_until_target(kGraceSeconds);
        collect_ready();
        if (!store_without_hold_changes(true))
            co_await store_session_candidates(true);
        if (m_records.size() > 1)
            logger()->info("raw_getfile_bots_ready: bots={}/{} channel={} message={} after_first_byte=1",
                           join_labels(labels()),
                           m_target,
                           m_request.channel_id,
                           m_message);
    } else {
        if (!store_without_hold_changes(false))
            co_await store_session_candidates(false);
    }
    emit_metadata(true, no_extra());
    co_return std::move(*result);
}

asio::awaitable<void> MultiCandidateRange::steady()
{
    const std::int64_t length = m_end - m_start + 1;
    std::int64_t next_write = 1;
    bool stable = true;
    while (m_written < length) {
        start_prepare_more();
        if (m_next_offset <= m_end)
            schedule_available(stable);
        if (!m_pending.contains(next_write)) {
            co_await collect_prepared(true);
            if (m_next_offset <= m_end)
                schedule_available(stable);
            if (!m_pending.contains(next_write))
                throw RawGetFileUnavailable("nessun bot disponibile per il chunk ordinato");
        }
        auto fetch = m_pending.at(next_write);
        m_pending.erase(next_write);
        if (!fetch->done.is_set())
            co_await await_or_give_up(fetch);
        co_await fetch->done.wait();
        std::vector<ByteChunk> bytes;
        if (!fetch->result) {
            co_await cancel_pending();
            const auto text = lower(failure_text(fetch->failure));
            if (text.find("short-read-1m") != std::string::npos) {
                m_steady_allowed = false;
                logger()->info(
                    "raw_getfile: 1MiB non affidabile per questo range, torno a 512KiB: channel={} "
                    "message={} offset={}",
                    m_request.channel_id,
                    m_message,
                    fetch->request.offset);
            }
            stable = false;
            const auto fallback = hybrid_chunk_request(fetch->request.seq,
                                                       fetch->request.offset,
                                                       m_start,
                                                       m_end,
                                                       m_file_size,
                                                       FIRST_CHUNK_SIZE,
                                                       STEADY_CHUNK_SIZE,
                                                       false);
            co_await collect_prepared(true);
            // The repeat goes to the next bot: the one that just failed asks again only when alone. A bot
            // that floods or stalls with no other in the range hands the block to one the pool still has.
            auto record = choose_candidate(fetch->record);
            bool patient = false;
            if ((!record || record == fetch->record) && is_bot_hand_off(fetch->failure)) {
                if (auto other = co_await take_hand_off_record(fetch->record)) {
                    record = std::move(other);
                } else if (is_flood_wait(fetch->failure)) {
                    record = fetch->record; // nobody else can read: its flood is waited once
                    patient = true;
                }
            }
            if (!record)
                std::rethrow_exception(fetch->failure);
            auto again = start_fetch(fallback, record, false, false, patient);
            co_await again->done.wait();
            if (!again->result)
                std::rethrow_exception(again->failure);
            if (patient)
                record->disabled = false; // its wait is over
            bytes = std::move(again->result->bytes);
            m_next_seq = fetch->request.seq + 1;
            m_next_offset = fallback.offset + fallback.limit;
        } else {
            stable = true;
            bytes = std::move(fetch->result->bytes);
        }
        ++next_write;
        if (bytes.empty())
            continue;
        co_await write_block(bytes, false);
        if (!m_shed_later.empty() || downscale_may_be_due())
            co_await maybe_downscale_after_stable();
    }
}

asio::awaitable<void> MultiCandidateRange::await_or_give_up(const FetchPtr& fetch)
{
    // The player waits on this block: a bot that stalls past the first-byte budget while another could ask
    // for it is given up, so the request is repeated there (the failure path below) instead of waiting out
    // the reader's time-outs. A request waiting its turn behind other sessions' is not a stall.
    const auto budget = span(FIRST_BYTE_BUDGET_SECONDS);
    bool asked_pool = false;
    while (!co_await fetch->done.wait_for(m_clock, budget)) {
        if (busy_sharing(*fetch->record))
            continue;
        if (usable_records() < 2) {
            // Alone in the range: the pool may have a bot for the repeat (once per block).
            if (asked_pool || fetch->patient)
                continue;
            asked_pool = true;
            if (!co_await take_hand_off_record(fetch->record))
                continue;
        }
        co_await cancel_and_join(fetch);
        if (fetch->result)
            co_return; // it came as it was given up
        const auto record = fetch->record;
        record->disabled = true;
        m_s.sessions().note_chunk(m_session.get(), 0, FIRST_BYTE_BUDGET_SECONDS, true);
        fetch->failure = std::make_exception_ptr(FirstByteStall(fmt::format(
            "chunk non arrivato entro {:.1f}s da {}", FIRST_BYTE_BUDGET_SECONDS, record->candidate.label)));
        co_await m_s.mark_client_failure(
            record->candidate.client, m_request.channel_id, failure_of(fetch->failure), m_request.message_id);
        co_return;
    }
}

asio::awaitable<void> MultiCandidateRange::exit_range(const std::exception_ptr& failure)
{
    std::exception_ptr raised = failure;
    const bool cancelled = failure && is_cancelled(failure);
    // Fetches refer to this range: they end before it does, whatever the outcome.
    co_await cancel_pending();
    for (const auto& fetch : std::exchange(m_fetches, {}))
        co_await cancel_and_join(fetch);
    if (failure && !cancelled) {
        if (is_closed_or_disconnect(failure)) {
            raised = std::make_exception_ptr(ClientStreamClosed(kClientClosedText));
        } else if (m_written > 0) {
            try {
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    std::throw_with_nested(PartialStreamWriteError(kRawPartialText));
                }
            } catch (...) {
                raised = std::current_exception();
            }
        }
    }
    m_preparations.cancel_all();
    co_await m_preparations.join();
    // Preparations that ended after the last collection still hold leases: they go with the range's.
    std::vector<RecordPtr> stray;
    for (const auto& preparation : m_running) {
        if (preparation->record && !preparation->collected)
            stray.push_back(preparation->record);
    }
    m_running.clear();
    stray.insert(stray.end(), m_spare.begin(), m_spare.end());
    if (!m_shed_later.empty())
        co_await shed_idle_beyond_limit(); // nothing is on the wire any more
    if (m_entered && !store_without_hold_changes(true))
        co_await store_session_candidates(true);
    if (m_session && m_entered) {
        auto guard = m_session->lock.try_lock();
        if (!guard.owns_lock())
            guard = co_await m_session->lock.lock();
        m_session->active_ranges = std::max(0, m_session->active_ranges - 1);
        if (m_written > 0)
            m_session->last_range_end = m_start + m_written - 1;
        m_session->touch(m_clock.steady_now());
        if (m_session->active_ranges == 0)
            m_s.sessions().schedule_idle_release(m_session, m_executor);
    }
    // The range's holds go; a lease the session's list still holds stays with the session. Most holds
    // are not a lease's last, so only a last one awaits its return.
    for (const auto& record : m_records) {
        auto lease = std::exchange(record->lease, nullptr);
        if (StreamSessions::drop_hold(lease, "done", ""))
            co_await m_s.sessions().give_back(std::move(lease));
    }
    for (const auto& record : stray) {
        auto lease = std::exchange(record->lease, nullptr);
        if (StreamSessions::drop_hold(lease, "done", ""))
            co_await m_s.sessions().give_back(std::move(lease));
    }
    for (const auto& source : m_sources) {
        auto kept = std::static_pointer_cast<SourceRecord>(source.record);
        if (!kept)
            continue;
        auto lease = std::exchange(kept->record.lease, nullptr);
        if (StreamSessions::drop_hold(lease, "done", ""))
            co_await m_s.sessions().give_back(std::move(lease));
    }
    m_records.clear();
    if (raised)
        std::rethrow_exception(raised);
}

// ---------------------------------------------------------------------------------------------------------
// Preparations

/// A record of the source's bot for this range's message, with nothing prepared yet.
RecordPtr MultiCandidateRange::new_record(const RawCandidateSource& source) const
{
    auto record = std::make_shared<Record>();
    record->candidate =
        StreamCandidate{source.client, source.label.empty() ? "bot" : source.label, source.is_bot};
    record->message_id = m_message;
    return record;
}

/// The source's record when nothing is left to ask for: its properties are cached and it needs no lease
/// or keeps one. The source's hold then becomes the record's; otherwise the source is left untouched.
RecordPtr MultiCandidateRange::record_on_hand(const RawCandidateSource& source)
{
    auto kept = std::static_pointer_cast<SourceRecord>(source.record);
    const bool needs_lease = source.is_bot && m_s.bot_pool() && !(kept && kept->record.lease);
    if (needs_lease)
        return nullptr;
    auto cached = m_s.get_cached_properties(m_request.channel_id, m_request.message_id, source.client.get());
    if (!cached || cached->dc_id.value_or(0) < 1)
        return nullptr;
    auto record = new_record(source);
    record->props = std::move(*cached);
    record->reader = m_s.raw_reader_for(source.client, record->candidate.label);
    record->reader->set_channel_id(m_request.channel_id);
    if (kept)
        record->lease = std::exchange(kept->record.lease, nullptr);
    return record;
}

/// The full preparation (properties, lease, reader) of a source that record_on_hand could not take.
asio::awaitable<RecordPtr> MultiCandidateRange::prepare_candidate(RawCandidateSource source)
{
    auto kept = std::static_pointer_cast<SourceRecord>(source.record);
    auto record = new_record(source);
    if (kept)
        record->lease = std::exchange(kept->record.lease, nullptr); // the source's hold becomes the record's
    std::exception_ptr failure;
    try {
        auto cached =
            m_s.get_cached_properties(m_request.channel_id, m_request.message_id, source.client.get());
        if (cached) {
            record->props = std::move(*cached);
        } else {
            record->props = co_await m_s.get_file_properties_from_client(
                source.client, m_request.channel_id, m_request.message_id);
            m_s.store_cached_properties(
                m_request.channel_id, m_request.message_id, record->props, source.client.get());
        }
        if (record->props.dc_id.value_or(0) < 1)
            throw RawGetFileUnavailable("dc_id documento assente");
        if (!record->lease && source.is_bot && m_s.bot_pool()) {
            // Every session and range of the process reading this channel shares the bot's one lease
            // rather than competing for it.
            record->lease =
                co_await m_s.sessions().share_lease(m_session.get(), record->candidate, m_request.channel_id);
        }
        record->reader = m_s.raw_reader_for(source.client, record->candidate.label);
        record->reader->set_channel_id(m_request.channel_id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancelled(failure))
            co_await asio::this_coro::reset_cancellation_state();
        co_await m_s.sessions().let_go(std::exchange(record->lease, nullptr), "done", "");
        std::rethrow_exception(failure);
    }
    co_return record;
}

asio::awaitable<void> MultiCandidateRange::prepare_in_background(PreparationPtr preparation,
                                                                 RawCandidateSource source)
{
    try {
        preparation->record = co_await prepare_candidate(std::move(source));
    } catch (...) {
        preparation->failure = std::current_exception();
    }
    preparation->done = true;
    m_prepared.notify_all();
}

void MultiCandidateRange::start_prepare_more()
{
    while (static_cast<int>(m_records.size() + m_running.size()) < m_target &&
           m_position < m_sources.size()) {
        auto source = m_sources[m_position++];
        if (has_record_for(source.client.get()))
            continue;
        auto preparation = std::make_shared<Preparation>();
        preparation->label = source.label.empty() ? "bot" : source.label;
        m_running.push_back(preparation);
        // A kept bot with known properties is ready now: no task, collected where a finished one would be.
        if ((preparation->record = record_on_hand(source))) {
            preparation->done = true;
            continue;
        }
        m_preparations.spawn(prepare_in_background(preparation, std::move(source)));
    }
}

void MultiCandidateRange::take_prepared(const PreparationPtr& preparation)
{
    preparation->collected = true;
    if (preparation->record) {
        if (!has_record_for(preparation->record->candidate.client.get())) {
            note_reader(*preparation->record);
            m_records.push_back(preparation->record);
        } else {
            m_spare.push_back(preparation->record); // its hold goes with the range's
        }
        return;
    }
    if (preparation->failure && !is_cancelled(preparation->failure))
        logger()->debug(
            "raw_getfile candidato {} non pronto: {}", preparation->label, what_of(preparation->failure));
}

asio::awaitable<void> MultiCandidateRange::collect_prepared(bool block)
{
    if (m_running.empty())
        co_return;
    const auto any_done = [this] {
        return std::any_of(
            m_running.begin(), m_running.end(), [](const PreparationPtr& p) { return p->done; });
    };
    if (block) {
        while (!any_done())
            co_await m_prepared.wait();
    }
    collect_ready();
}

void MultiCandidateRange::collect_ready()
{
    if (m_running.empty())
        return;
    std::vector<PreparationPtr> still;
    for (const auto& preparation : m_running) {
        if (preparation->done)
            take_prepared(preparation);
        else
            still.push_back(preparation);
    }
    m_running = std::move(still);
}

asio::awaitable<void> MultiCandidateRange::collect_until_target(double seconds)
{
    const auto deadline = m_clock.steady_now() + span(std::max(0.0, seconds));
    while (!m_running.empty() && static_cast<int>(m_records.size()) < m_target) {
        collect_ready();
        if (static_cast<int>(m_records.size()) >= m_target || m_running.empty())
            break;
        const auto now = m_clock.steady_now();
        if (now >= deadline)
            break;
        const auto round = std::min(span(kPrepareRoundSeconds), deadline - now);
        if (!co_await m_prepared.wait_for(m_clock, round))
            break; // a round without a finished preparation ends the wait
        collect_ready();
    }
}

asio::awaitable<RecordPtr> MultiCandidateRange::take_hand_off_record(const RecordPtr& failed)
{
    // The pool leaves out bots that rest (the failed one once marked) and gives the readable others.
    const std::optional<int> desired = m_max;
    auto candidates = m_s.rank_stream_candidates(co_await m_s.candidate_clients(
        m_request.channel_id, m_request.message_id, false, desired, m_session.get()));
    for (auto& candidate : candidates) {
        if (!candidate.is_bot || !candidate.client || has_record_for(candidate.client.get()))
            continue;
        RecordPtr record;
        try {
            // Made first, then awaited: GCC 12 destroys a shared_ptr temporary of an awaited call twice.
            RawCandidateSource source{candidate.client, candidate.label, candidate.is_bot, nullptr};
            auto task = prepare_candidate(std::move(source));
            record = co_await std::move(task);
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            logger()->debug("raw_getfile candidato {} non pronto: {}", candidate.label, e.what());
            continue;
        }
        note_reader(*record);
        m_records.push_back(record);
        logger()->info("Stream: bot {} prende il range da {} per channel={} message={}",
                       record->candidate.label,
                       failed ? failed->candidate.label : std::string("-"),
                       m_request.channel_id,
                       m_message);
        if (!store_without_hold_changes(true))
            co_await store_session_candidates(true);
        co_return record;
    }
    co_return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Fetches

FetchPtr MultiCandidateRange::start_fetch(
    const RawChunkRequest& request, const RecordPtr& record, bool retry_reference, bool own, bool patient)
{
    auto fetch = std::make_shared<Fetch>();
    fetch->request = request;
    fetch->record = record;
    fetch->patient = patient;
    ++record->in_flight;
    if (record->reader)
        record->reader->claim();
    std::erase_if(m_fetches, [](const FetchPtr& f) { return f->done.is_set(); });
    m_fetches.push_back(fetch);
    // The completion handler keeps the fetch (and its signal) alive until the spawned thread is done with it.
    asio::co_spawn(m_executor,
                   fetch_body(fetch, retry_reference, own),
                   asio::bind_cancellation_slot(fetch->signal.slot(), [fetch](std::exception_ptr) {}));
    return fetch;
}

asio::awaitable<std::vector<ByteChunk>>
MultiCandidateRange::fetch_bytes(RecordPtr record, RawChunkRequest request, bool own, bool patient)
{
    const auto lease = record->lease;
    const auto reader = record->reader;
    const auto location = mtproto::FileLocation(record->props.location());
    const int dc_id = record->props.dc_id.value_or(0);
    // A flood wait comes back at once, so the block moves to another bot of the range or of the pool
    // instead of stalling the range; only the repeat on a bot nobody can replace sleeps it.
    const bool hand_off = !patient;
    const RawTurn turn{m_turn_owner, hand_off, request.seq == 0 && !m_continues};
    ChunkFetch fetch = [reader, location, dc_id, lease, turn](std::int64_t offset, std::int64_t limit) {
        // A lease given back is a bot the scheduler may hand to someone else: nothing goes out on it.
        if (lease && (lease->returned || (lease->handle && lease->handle.released())))
            throw RawGetFileUnavailable("lease del bot già restituito");
        return reader->get_file_chunk(location, dc_id, offset, limit, turn);
    };
    const std::int64_t document = record->props.id.value_or(0);
    auto& hub = m_s.chunk_hub();
    auto ticket = own ? hub.request_own(document, m_file_size, request, std::move(fetch))
                      : hub.request(document, m_file_size, request, std::move(fetch));
    co_return co_await ticket.bytes();
}

asio::awaitable<void> MultiCandidateRange::fetch_body(FetchPtr fetch, bool retry_reference, bool own)
{
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    const auto record = fetch->record;
    const auto began = m_clock.steady_now();
    try {
        std::exception_ptr failure;
        std::vector<ByteChunk> bytes;
        try {
            bytes = co_await fetch_bytes(record, fetch->request, own, fetch->patient);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && is_reference_expired(failure) && retry_reference) {
            const bool refreshed = co_await refresh_candidate(record);
            if (refreshed) {
                failure = nullptr;
                bytes = co_await fetch_bytes(record, fetch->request, own, fetch->patient);
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        const double elapsed = since(began);
        m_s.note_client_success(record->candidate, m_request.channel_id, m_executor);
        std::int64_t count = 0;
        for (const auto& piece : bytes)
            count += static_cast<std::int64_t>(piece.size());
        m_s.sessions().note_chunk(m_session.get(), count, elapsed, false);
        fetch->result = FetchResult{fetch->request, std::move(bytes), record, elapsed};
    } catch (...) {
        fetch->failure = std::current_exception();
    }
    if (fetch->failure && !is_cancelled(fetch->failure)) {
        if (is_soft_timeout(fetch->failure)) {
            record->disabled = true;
            m_s.sessions().note_chunk(m_session.get(), 0, since(began), true);
        } else if (is_flood_wait(fetch->failure)) {
            record->disabled = true; // cooling down: the range goes on with its other bots
        }
        const auto message = what_of(fetch->failure);
        if (message.find("short-read") == std::string::npos && !is_reference_expired(fetch->failure)) {
            auto reason = failure_of(fetch->failure);
            try {
                co_await m_s.mark_client_failure(
                    record->candidate.client, m_request.channel_id, reason, m_request.message_id);
            } catch (const std::exception& e) {
                logger()->debug("raw_getfile segnalazione errore fallita: {}", e.what());
            }
        }
    }
    record->in_flight = std::max(0, record->in_flight - 1);
    if (record->reader)
        record->reader->unclaim();
    fetch->done.set();
}

asio::awaitable<bool> MultiCandidateRange::refresh_candidate(RecordPtr record)
{
    const auto* client = record->candidate.client.get();
    std::exception_ptr failure;
    try {
        m_s.forget_cached_properties(m_request.channel_id, m_request.message_id, client);
        auto props = co_await m_s.get_file_properties_from_client(
            record->candidate.client, m_request.channel_id, m_request.message_id);
        m_s.store_cached_properties(m_request.channel_id, m_request.message_id, props, client);
        record->props = std::move(props);
        record->message_id = m_message;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return true;
    if (is_cancelled(failure))
        std::rethrow_exception(failure);
    record->disabled = true;
    auto reason = failure_of(failure);
    co_await m_s.mark_client_failure(record->candidate.client, m_request.channel_id, reason);
    logger()->warn(
        "raw_getfile refresh file_reference fallito con {}: {}", record->candidate.label, what_of(failure));
    co_return false;
}

asio::awaitable<void> MultiCandidateRange::cancel_and_join(FetchPtr fetch)
{
    if (!fetch->done.is_set())
        fetch->signal.emit(asio::cancellation_type::total);
    co_await fetch->done.wait();
}

asio::awaitable<void> MultiCandidateRange::cancel_pending()
{
    auto pending = std::exchange(m_pending, {});
    for (auto& [seq, fetch] : pending) {
        if (!fetch->done.is_set())
            fetch->signal.emit(asio::cancellation_type::total);
    }
    for (auto& [seq, fetch] : pending)
        co_await fetch->done.wait();
}

int MultiCandidateRange::active_candidate_limit() const
{
    if (!m_session)
        return m_target;
    const int limit = m_session->current_bot_limit > 0 ? m_session->current_bot_limit : m_target;
    return std::clamp(limit, 1, m_target);
}

RecordPtr MultiCandidateRange::choose_candidate(const RecordPtr& avoid)
{
    std::vector<RecordPtr> usable;
    for (const auto& record : m_records) {
        if (record->lease && record->lease->returned)
            record->disabled = true; // never again on a lease given back
        if (!record->disabled)
            usable.push_back(record);
    }
    if (static_cast<int>(usable.size()) > active_candidate_limit())
        usable.resize(static_cast<std::size_t>(active_candidate_limit()));
    // The least loaded bot in round-robin order: the other ranges of the session (and other sessions)
    // read with the same bots, and a request queued behind theirs waits while another bot idles.
    bool avoided = false;
    RecordPtr best;
    std::size_t best_load = 0;
    const std::size_t first = m_round_robin;
    for (std::size_t probe = 0; probe < usable.size(); ++probe) {
        const auto& record = usable[(first + probe) % usable.size()];
        if (record->in_flight >= MAX_INFLIGHT_REQUESTS_PER_BOT)
            continue;
        if (record == avoid) {
            avoided = true;
            continue;
        }
        const auto load = wire_load(*record);
        if (!best || load < best_load) {
            best = record;
            best_load = load;
            m_round_robin = first + probe + 1;
        }
    }
    if (best)
        return best;
    return avoided ? avoid : nullptr;
}

void MultiCandidateRange::schedule_available(bool stable)
{
    while (m_next_offset <= m_end && static_cast<int>(m_pending.size()) < active_candidate_limit()) {
        for (const auto& preparation : m_running) {
            if (preparation->done && !preparation->collected)
                take_prepared(preparation);
        }
        std::erase_if(m_running, [](const PreparationPtr& p) { return p->collected; });
        const auto record = choose_candidate();
        if (!record)
            break;
        const auto request = hybrid_chunk_request(m_next_seq,
                                                  m_next_offset,
                                                  m_start,
                                                  m_end,
                                                  m_file_size,
                                                  FIRST_CHUNK_SIZE,
                                                  STEADY_CHUNK_SIZE,
                                                  stable && m_steady_allowed);
        m_pending[request.seq] = start_fetch(request, record, true, false);
        ++m_next_seq;
        m_next_offset = request.offset + request.limit;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Session, leases, events

MultiCandidateRange::CandidatePlan MultiCandidateRange::plan_candidates(const StreamFileSession& session,
                                                                        bool keep_old) const
{
    const auto& old = session.raw_candidates;
    CandidatePlan plan;
    plan.list.reserve(old.size() + m_records.size());
    plan.kept.assign(old.size(), false);
    const auto listed = [&plan](const mtproto::Client* client) {
        return std::any_of(plan.list.begin(), plan.list.end(), [client](const RawCandidateRecord& r) {
            return r.candidate.client.get() == client;
        });
    };
    for (const auto& record : m_records) {
        if (listed(record->candidate.client.get()))
            continue;
        // A record already listed with the same lease keeps the list's hold; others need one.
        const auto same = std::find_if(old.begin(), old.end(), [&record](const RawCandidateRecord& o) {
            return record->lease && o.lease == record->lease;
        });
        const auto at = static_cast<std::size_t>(same - old.begin());
        const bool fresh = same == old.end() || plan.kept[at];
        if (!fresh)
            plan.kept[at] = true;
        plan.list.push_back(RawCandidateRecord{record->candidate, record->lease, record->disabled});
        plan.fresh.push_back(fresh);
    }
    if (keep_old && (session.raw_channel_id.empty() || session.raw_channel_id == m_request.channel_id)) {
        for (std::size_t i = 0; i < old.size() && static_cast<int>(plan.list.size()) < m_target; ++i) {
            if (plan.kept[i] || old[i].disabled || listed(old[i].candidate.client.get()))
                continue;
            if (old[i].lease && old[i].lease->returned)
                continue;
            plan.list.push_back(old[i]); // the list's hold moves over
            plan.fresh.push_back(false);
            plan.kept[i] = true;
        }
    }
    return plan;
}

asio::awaitable<void> MultiCandidateRange::store_session_candidates(bool keep_old)
{
    if (!m_session)
        co_return;
    auto guard = co_await m_session->lock.lock();
    auto& session = *m_session;
    auto plan = plan_candidates(session, keep_old);
    auto& list = plan.list;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (plan.fresh[i])
            list[i].lease = StreamSessions::hold(list[i].lease);
    }
    auto old = std::move(session.raw_candidates);
    session.raw_candidates.clear();
    while (static_cast<int>(list.size()) > m_target) {
        co_await m_s.sessions().let_go(list.back().lease, "done", "raw_session_replace");
        list.pop_back();
    }
    // Old holds the new list did not take over go; a lease this range or another still holds stays out.
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (plan.kept[i] || !StreamSessions::drop_hold(old[i].lease, "done", "raw_session_replace"))
            continue;
        try {
            co_await m_s.sessions().give_back(old[i].lease);
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            logger()->debug("Release candidato raw sostituito fallita: {}", e.what());
        }
    }
    session.raw_candidates = std::move(list);
    session.raw_channel_id = m_request.channel_id;
    session.raw_message_id = m_message;
    publish_session_fields(session);
}

void MultiCandidateRange::publish_session_fields(StreamFileSession& session) const
{
    if (StreamSessions::has_bots(session))
        StreamSessions::published(session); // its ranges waiting for bots go on with these
    session.raw_target_bot_count = m_target;
    session.raw_stream_mode = "fisso";
    session.current_bot_limit =
        std::clamp(session.current_bot_limit > 0 ? session.current_bot_limit : m_target, 1, m_target);
    for (const auto& record : session.raw_candidates) {
        if (std::find(session.assigned_labels.begin(),
                      session.assigned_labels.end(),
                      record.candidate.label) == session.assigned_labels.end())
            session.assigned_labels.push_back(record.candidate.label);
    }
}

bool MultiCandidateRange::store_without_hold_changes(bool keep_old)
{
    if (!m_session)
        return true;
    auto guard = m_session->lock.try_lock();
    if (!guard.owns_lock())
        return false;
    auto& session = *m_session;
    // The list store_session_candidates would make; any hold it would take or let go (a record whose lease
    // the list lacks, an entry trimmed or left out that is not yet given back) leaves the work to it. What
    // remains is the common case: the same bots, perhaps in another order.
    auto plan = plan_candidates(session, keep_old);
    auto& list = plan.list;
    const auto holds_nothing = [](const SharedLeasePtr& lease) {
        return !lease || lease->returned;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (plan.fresh[i] && list[i].lease)
            return false; // a new hold
    }
    for (std::size_t i = static_cast<std::size_t>(std::max(0, m_target)); i < list.size(); ++i) {
        if (!holds_nothing(list[i].lease))
            return false; // trimmed: its hold would go
    }
    const auto& old = session.raw_candidates;
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (!plan.kept[i] && !holds_nothing(old[i].lease))
            return false; // left out: its hold would go
    }
    if (static_cast<int>(list.size()) > m_target)
        list.resize(static_cast<std::size_t>(std::max(0, m_target)));
    session.raw_candidates = std::move(list);
    session.raw_channel_id = m_request.channel_id;
    session.raw_message_id = m_message;
    publish_session_fields(session);
    return true;
}

asio::awaitable<void> MultiCandidateRange::release_record(const RecordPtr& record, std::string_view reason)
{
    try {
        co_await m_s.sessions().let_go(std::exchange(record->lease, nullptr), "done", reason);
    } catch (const std::exception& e) {
        if (is_cancellation(e))
            throw;
        logger()->debug("Release candidato downscale fallita: {}", e.what());
    }
}

asio::awaitable<void> MultiCandidateRange::audio_keep_winner(const RecordPtr& winner)
{
    std::vector<RecordPtr> others;
    for (const auto& record : m_records) {
        if (record != winner)
            others.push_back(record);
    }
    m_records = {winner};
    for (const auto& record : others)
        co_await release_record(record, "audio_hedge_only");
    m_target = 1;
    if (!m_session)
        co_return;
    auto guard = co_await m_session->lock.lock();
    m_session->current_bot_limit = 1;
    m_session->raw_target_bot_count = 1;
    m_session->raw_stream_mode = "singolo+fallback";
    std::vector<RawCandidateRecord> keep;
    for (auto& record : m_session->raw_candidates) {
        if (keep.empty() && record.candidate.client == winner->candidate.client)
            keep.push_back(record);
        else
            co_await m_s.sessions().let_go(record.lease, "done", "audio_hedge_only");
    }
    m_session->raw_candidates = std::move(keep);
}

asio::awaitable<void> MultiCandidateRange::shed_idle_beyond_limit()
{
    std::vector<RecordPtr> busy;
    for (const auto& record : std::exchange(m_shed_later, {})) {
        const bool pending = std::any_of(m_pending.begin(), m_pending.end(), [&](const auto& entry) {
            return entry.second->record == record;
        });
        if (record->in_flight > 0 || pending) {
            busy.push_back(record);
            continue;
        }
        std::erase(m_records, record);
        const auto lease = record->lease;
        co_await release_record(record, "stream_downscale");
        if (!m_session || !lease)
            continue;
        // Left in the session's list (it had room): the session's hold goes too.
        auto guard = co_await m_session->lock.lock();
        auto& list = m_session->raw_candidates;
        for (auto it = list.begin(); it != list.end();) {
            if (it->lease != lease) {
                ++it;
                continue;
            }
            auto held = it->lease;
            it = list.erase(it);
            co_await m_s.sessions().let_go(std::move(held), "done", "stream_downscale");
        }
    }
    m_shed_later = std::move(busy);
}

bool MultiCandidateRange::downscale_may_be_due() const
{
    if (!m_session || m_kind != kKindVideo || m_target <= 1)
        return false;
    const auto& session = *m_session;
    const auto now = m_clock.steady_now();
    if (now < session.full_bot_until)
        return false;
    if (session.last_downscale_at &&
        now - *session.last_downscale_at < span(VIDEO_DOWNSCALE_INTERVAL_SECONDS))
        return false;
    return std::max(m_written, session.bytes_sent) >= VIDEO_DOWNSCALE_MIN_BYTES;
}

asio::awaitable<void> MultiCandidateRange::maybe_downscale_after_stable()
{
    co_await shed_idle_beyond_limit();
    if (!m_session || m_kind != kKindVideo || m_target <= 1)
        co_return;
    auto& session = *m_session;
    const auto now = m_clock.steady_now();
    if (now < session.full_bot_until)
        co_return;
    if (session.last_downscale_at &&
        now - *session.last_downscale_at < span(VIDEO_DOWNSCALE_INTERVAL_SECONDS))
        co_return;
    if (std::max(m_written, session.bytes_sent) < VIDEO_DOWNSCALE_MIN_BYTES)
        co_return;
    const auto bytes15 = session.recent_chunks.bytes_since(now - span(15));
    const auto bytes60 = session.recent_chunks.bytes_since(now - span(60));
    DownscaleSample sample;
    sample.target_count = m_target;
    sample.rate15_mib_s = static_cast<double>(bytes15) / 1048576.0 / 15.0;
    sample.rate60_mib_s = static_cast<double>(bytes60) / 1048576.0 / 60.0;
    sample.p95_seconds = p95_of(session.chunk_latency_samples);
    sample.floor = std::clamp(session.raw_downscale_floor, 1, m_target);
    sample.timeouts = static_cast<int>(session.raw_timeouts);
    const int current = active_candidate_limit();
    const int desired = stable_video_downscale_limit(m_s.limits(), sample);
    if (desired >= current)
        co_return;
    const int limit = std::max(desired, current - 1);
    std::vector<RecordPtr> kept;
    std::vector<RecordPtr> shed;
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        const auto& record = m_records[i];
        const bool pending = std::any_of(m_pending.begin(), m_pending.end(), [&](const auto& entry) {
            return entry.second->record == record;
        });
        if (static_cast<int>(i) >= limit && record->in_flight == 0 && !pending) {
            shed.push_back(record);
        } else {
            kept.push_back(record);
            if (static_cast<int>(i) >= limit)
                m_shed_later.push_back(record); // never chosen again; given back once its fetch ends
        }
    }
    m_records = std::move(kept);
    for (const auto& record : shed)
        co_await release_record(record, "stream_downscale");
    {
        auto guard = co_await session.lock.lock();
        session.current_bot_limit = limit;
        session.last_downscale_at = now;
        ++session.bot_changes;
        std::vector<RawCandidateRecord> keep;
        for (auto& record : session.raw_candidates) {
            if (static_cast<int>(keep.size()) < limit && has_record_for(record.candidate.client.get()))
                keep.push_back(record);
            else
                co_await m_s.sessions().let_go(record.lease, "done", "stream_downscale");
        }
        session.raw_candidates = std::move(keep);
    }
    emit_metadata(true, no_extra());
    logger()->info("raw_getfile_downscale_stable file={} channel={} message={} bots={}/{} floor={} "
                   "rate15={:.2f}MiB/s rate60={:.2f}MiB/s p95={:.0f}ms",
                   m_file_name,
                   m_request.channel_id,
                   m_message,
                   limit,
                   m_target,
                   sample.floor,
                   sample.rate15_mib_s,
                   sample.rate60_mib_s,
                   sample.p95_seconds * 1000.0);
}

void MultiCandidateRange::emit_metadata(bool force, const nlohmann::json& extra)
{
    try {
        m_s.sessions().emit_metadata(
            m_request.stream_id, m_session.get(), m_request.channel_id, m_message, force, extra);
    } catch (const std::exception& e) {
        logger()->debug("Evento metadata stream fallito: {}", e.what());
    }
}

asio::awaitable<void> MultiCandidateRange::write_block(const std::vector<ByteChunk>& bytes, bool first)
{
    auto& cache = m_s.small_range_cache();
    for (const auto& piece : bytes) {
        const auto size = static_cast<std::int64_t>(piece.size());
        const auto at = m_start + m_written;
        std::exception_ptr failure;
        try {
            co_await m_request.destination->write(piece);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && is_closed_or_disconnect(failure)) {
            if (!first)
                logger()->info("STOP raw_getfile multi-bot: file={} - connessione chiusa dal client",
                               m_file_name);
            throw ClientStreamClosed(kClientClosedText);
        }
        if (failure)
            std::rethrow_exception(failure);
        m_written += size;
        if (size >= 1 && size <= cache.max_bytes())
            cache.put(m_request.channel_id, m_message, at, at + size - 1, piece);
    }
    m_s.sessions().note_progress(m_session.get());
    if (!m_request.stream_id)
        co_return;
    if (m_request.progress_events && m_s.events()) {
        try {
            m_s.events()->report_progress(
                m_file_name, "", range_position_progress(m_start, m_file_size), *m_request.stream_id);
        } catch (const std::exception& e) {
            logger()->debug("Evento stream_progress fallito: {}", e.what());
        }
    }
    emit_metadata(first, no_extra());
}

std::vector<std::string> MultiCandidateRange::labels() const
{
    std::vector<std::string> out;
    for (const auto& record : m_records)
        out.push_back(record->candidate.label);
    return out;
}

std::size_t MultiCandidateRange::wire_load(const Record& record)
{
    return record.reader ? record.reader->load() : 0;
}

void MultiCandidateRange::lead_with_least_loaded()
{
    auto best = m_records.end();
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        const auto& record = **it;
        if (record.disabled || record.in_flight >= MAX_INFLIGHT_REQUESTS_PER_BOT ||
            (record.lease && record.lease->returned))
            continue;
        if (best == m_records.end() || wire_load(record) < wire_load(**best))
            best = it;
    }
    if (best != m_records.end() && best != m_records.begin())
        std::iter_swap(m_records.begin(), best);
}

bool MultiCandidateRange::busy_sharing(const Record& record)
{
    if (!record.reader)
        return false;
    // Others' requests hold the bot's turns (or queue for them): this one waits its turn and is not slow.
    // Its own request alone on the wire is.
    const auto& turns = record.reader->turns();
    return turns.waiting() > 0 ||
           (turns.in_use() >= turns.slots() && turns.in_use() > static_cast<std::size_t>(record.in_flight));
}

void MultiCandidateRange::note_reader(const Record& record) const
{
    if (!m_request.on_reader)
        return;
    try {
        m_request.on_reader(m_session ? m_session->key : std::string(), record.candidate.label);
    } catch (const std::exception& e) {
        logger()->debug("Nota del lettore fallita: {}", e.what());
    }
}

std::size_t MultiCandidateRange::usable_records() const
{
    return static_cast<std::size_t>(std::count_if(m_records.begin(), m_records.end(), [](const RecordPtr& r) {
        return !r->disabled && !(r->lease && r->lease->returned);
    }));
}

bool MultiCandidateRange::has_record_for(const mtproto::Client* client) const
{
    return std::any_of(m_records.begin(), m_records.end(), [client](const RecordPtr& record) {
        return record->candidate.client.get() == client;
    });
}

} // namespace

asio::awaitable<std::int64_t> stream_raw_getfile_multi_candidate(TelegramRangeStreamer& streamer,
                                                                 MultiCandidateRequest request)
{
    const auto executor = co_await asio::this_coro::executor;
    MultiCandidateRange range(streamer, std::move(request), executor);
    co_return co_await range.run();
}

} // namespace qv::streaming
