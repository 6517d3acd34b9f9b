/*
 * Reads Telegram documents with upload.getFile over media connections and hands a byte range to
 * its consumer block by block. A range is planned first; its cursor then fetches each planned
 * request through the reader, which waits out a flood, leases a connection, takes a turn, sends,
 * and gives the turn back before it deals with the outcome. Connections, turns and the flood
 * deadline belong to the reader, so a flood met by one range delays the others too. Apart from the
 * building of connections nothing here is locked, so it all has to run on the client's executor.
 */
#include "streaming/streamer/raw_reader.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "streaming/streamer/stream_errors.h"

namespace qv::streaming {

namespace {

// Counts flood answers as well as transient failures: a request that sleeps one flood has three
// sends left.
constexpr int kAttempts = 4;
// Four attempts are separated by pauses of 150, 300 and 450 ms.
constexpr std::chrono::milliseconds kRetryPause{150}; // times the attempt number

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

// Only an exact zero selects the fallback; a negative value is raised to the floor. With fallback
// 18 and floor 3, 0 gives 18, 1 gives 3 and -5 gives 3.
double positive_or(double value, double fallback, double floor)
{
    return std::max(value == 0.0 ? fallback : value, floor);
}

// Fractions of a second survive down to the clock's tick, so 0.1 stays 100 ms.
std::chrono::steady_clock::duration seconds(double value)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

bool is_aborted(const boost::system::system_error& e)
{
    return e.code() == boost::asio::error::operation_aborted;
}

// Both names lead to the same handling: the wait is kept for the whole client and reported.
bool is_flood(const mtproto::RpcError& e)
{
    return e.name() == "FLOOD_WAIT" || e.name() == "FLOOD_PREMIUM_WAIT";
}

/// A failure that a new connection may cure.
bool is_transient(const mtproto::ClientError& e)
{
    switch (e.errc()) {
    case mtproto::ClientErrc::disconnected:
    case mtproto::ClientErrc::connection_lost:
    case mtproto::ClientErrc::connect_failed:
    case mtproto::ClientErrc::connection_reset:
    case mtproto::ClientErrc::invalid_buffer:
    case mtproto::ClientErrc::timeout:
        return true;
    default:
        return false;
    }
}

std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

} // namespace

TelegramRawGetFileReader::TelegramRawGetFileReader(mtproto::Client& client)
    : TelegramRawGetFileReader(client, RawReaderOptions{}, RawReaderServices{})
{}

// Members are initialized in the order of their declaration in the class: the clock is read before
// `services` is moved from, and the turns take their ledger from m_services, which must therefore
// stay declared before m_turns. The turn count is clamped to 1..8: 0 gives the default, 20 gives 8
// and -2 gives 1.
TelegramRawGetFileReader::TelegramRawGetFileReader(mtproto::Client& client,
                                                   RawReaderOptions options,
                                                   RawReaderServices services)
    : m_client(client)
    , m_clock(services.clock ? *services.clock : qv::system_clock())
    , m_label(std::move(options.label))
    , m_request_timeout(positive_or(options.request_timeout, 18.0, 3.0))
    , m_slow_log_seconds(positive_or(options.slow_log_seconds, 2.0, 0.5))
    , m_slow_callback(std::move(options.slow_callback))
    , m_services(std::move(services))
    , m_turns(static_cast<std::size_t>(std::clamp(
                  options.inflight_requests == 0 ? MAX_INFLIGHT_REQUESTS_PER_BOT : options.inflight_requests,
                  1,
                  8)),
              m_services.turn_ledger)
    , m_turn_wait(seconds(positive_or(options.turn_wait_seconds, 10.0, 0.1)))
{}

std::unique_ptr<RawRangeCursor> TelegramRawGetFileReader::iter_range(mtproto::FileLocation location,
                                                                     int dc_id,
                                                                     std::int64_t file_size,
                                                                     std::int64_t start,
                                                                     std::int64_t end,
                                                                     std::int64_t /*chunk_size*/,
                                                                     int /*read_ahead*/)
{
    return iter_range(std::move(location), dc_id, file_size, start, end);
}

std::unique_ptr<RawRangeCursor> TelegramRawGetFileReader::iter_range(
    mtproto::FileLocation location, int dc_id, std::int64_t file_size, std::int64_t start, std::int64_t end)
{
    // An invalid range throws here, before a cursor exists or anything is sent.
    auto plan = RawStreamPlan::build_hybrid(file_size, start, end);
    // shared_from_this() needs a reader already owned by a shared_ptr; on any other it throws
    // std::bad_weak_ptr.
    return std::make_unique<RawRangeCursor>(shared_from_this(), std::move(location), dc_id, std::move(plan));
}

// The length check runs after get_file_chunk has returned, outside its attempts, so a short answer
// goes straight to the caller and is not asked for again here.
mtproto::Task<mtproto::SharedBytes>
TelegramRawGetFileReader::fetch_trimmed(mtproto::FileLocation location, int dc_id, RawChunkRequest request)
{
    auto answer = co_await get_file_chunk(std::move(location), dc_id, request.offset, request.limit);
    co_return trim_answer(request, std::move(answer));
}

// These requests all share the empty owner, so the turns see them as one asker, and they sleep a
// flood wait instead of handing it back.
mtproto::Task<mtproto::SharedBytes> TelegramRawGetFileReader::get_file_chunk(mtproto::FileLocation location,
                                                                             int dc_id,
                                                                             std::int64_t offset,
                                                                             std::int64_t limit)
{
    RawTurn anyone; // a named local: GCC 12 mishandles a class prvalue made inside co_await
    co_return co_await get_file_chunk(std::move(location), dc_id, offset, limit, std::move(anyone));
}

// Each attempt goes through the same steps: wait out a known flood, lease a connection, take a
// turn, send, release the turn, then return, throw or prepare the next attempt. Nothing is slept
// while the turn is held, so other owners can use it during a flood wait or a retry pause.
mtproto::Task<mtproto::SharedBytes> TelegramRawGetFileReader::get_file_chunk(
    mtproto::FileLocation location, int dc_id, std::int64_t offset, std::int64_t limit, RawTurn turn)
{
    // Zero and negative values both select the session's home DC.
    const int dc = dc_id >= 1 ? dc_id : m_client.connection_info().dc_id;
    if (dc < 1)
        throw RawGetFileUnavailable("dc_id Telegram non disponibile");
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(seconds(m_request_timeout));
    // A limit beyond the wire's 32 bits is sent as the largest one, which Telegram refuses, never wrapped.
    const auto wire_limit = static_cast<std::int32_t>(std::clamp<std::int64_t>(limit, INT32_MIN, INT32_MAX));
    // The last transient failure. The loop can only run out after a transient failure has been
    // stored here, because a flood on the last attempt is thrown, so the final rethrow has an
    // error to throw.
    std::exception_ptr remembered;
    // A flood wait is slept once per request: a second one in a row says the bot is not coming back soon,
    // and the caller (another bot, another path, the player's retry) decides rather than this request
    // holding its player for several of Telegram's waits.
    bool flood_slept = false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // The deadline may come from another range of this client. Waiting here, before the lease
        // and the turn, avoids sending a request while Telegram's wait is still running.
        if (m_flood_deadline > m_clock.steady_now()) {
            if (turn.hand_off_floods || flood_slept)
                throw flood_left();
            co_await m_clock.sleep_until(m_flood_deadline);
            flood_slept = true;
        }
        // Building a connection is not retried: its failure reaches the caller at once.
        Sender sender = co_await lease_media_sender(dc);

        // A caller cancelled while it waits here only leaves the queue: nothing of it is on the wire.
        const bool granted = co_await m_turns.acquire(turn.owner, m_clock, m_turn_wait, turn.starts);
        // No turn was granted, so there is none to release on this way out.
        if (!granted)
            throw StreamBusy("bot " + m_label + " occupato: nessun turno di lettura entro " +
                             fixed(std::chrono::duration<double>(m_turn_wait).count(), 1) + "s");
        if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
            boost::asio::cancellation_type::none) {
            m_turns.release(turn.owner); // cancelled as the slot came: still nothing sent
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        // The measure starts once the turn is held: time spent queueing or connecting does not
        // make a request slow.
        const auto started = m_clock.steady_now();
        // The outcome is kept in locals because C++ does not allow co_await inside a catch
        // handler, and the recovery steps below have to await.
        std::optional<mtproto::SharedBytes> answer;
        std::exception_ptr failure;
        bool cancelled = false, transient = false;
        std::optional<mtproto::RpcError> flood;
        try {
            // `location` is passed without a move, since a later attempt sends it again.
            answer = co_await sender->get_file_part(location, offset, wire_limit, timeout, {});
        } catch (const boost::system::system_error& e) {
            cancelled = is_aborted(e);
            failure = std::current_exception();
        } catch (const mtproto::RpcError& e) {
            if (is_flood(e))
                flood = e;
            // These server-side codes are treated like a lost connection: new connection, then
            // another attempt.
            transient = e.code() == 500 || e.code() == -503;
            failure = std::current_exception();
        } catch (const mtproto::ClientError& e) {
            // This branch leaves the function before the common release below, so it must give the
            // turn back itself.
            if (e.errc() == mtproto::ClientErrc::unexpected_answer) {
                m_turns.release(turn.owner);
                throw RawGetFileUnavailable("upload.getFile non ha restituito bytes (" + e.detail() + ")");
            }
            transient = is_transient(e);
            // A timeout is retried like the other transient failures, but it is remembered under a
            // text beginning with "timeout", which callers match. With the default setting it
            // reads "timeout upload.getFile dopo 18.0s".
            failure = e.errc() == mtproto::ClientErrc::timeout
                          ? std::make_exception_ptr(RawGetFileUnavailable("timeout upload.getFile dopo " +
                                                                          fixed(m_request_timeout, 1) + "s"))
                          : std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        // The one release for every outcome that got past the handlers. It comes before any sleep,
        // report or reconnection, and the next attempt queues for a turn again.
        m_turns.release(turn.owner);

        if (answer) {
            const double elapsed = std::chrono::duration<double>(m_clock.steady_now() - started).count();
            if (elapsed > m_slow_log_seconds)
                after_slow_request(elapsed, dc, offset, limit);
            co_return std::move(*answer);
        }
        if (cancelled) {
            // The connection drops a given-up answer by its request, so the next request (a seek's, often)
            // goes out on it at once instead of paying for a new connection.
            logger()->debug(
                "raw_getfile_cancelled client={} dc={} offset={} limit={}", m_label, dc, offset, limit);
            std::rethrow_exception(failure);
        }
        if (flood) {
            // A flood answer without seconds, or with 0, still counts as one second.
            const double wait = std::max(1.0, static_cast<double>(flood->seconds().value_or(0)));
            // The deadline only moves later: with 30 s still to run, a new wait of 5 s does not
            // shorten it.
            m_flood_deadline = std::max(m_flood_deadline, m_clock.steady_now() + seconds(wait));
            // Reported before the choice below, so a flood that is handed to another bot is
            // recorded as well.
            co_await record_runtime_exception(*flood, dc, offset, limit, attempt);
            logger()->info("raw_getfile_floodwait client={} dc={} offset={} wait={}s attempt={}",
                           m_label,
                           dc,
                           offset,
                           fixed(wait, 1),
                           attempt);
            // The deadline set above outlives this throw and holds back the client's later
            // requests.
            if (turn.hand_off_floods || flood_slept || attempt == kAttempts)
                std::rethrow_exception(failure); // another bot takes the request; this one keeps the wait
            // This sleep covers the wait just received. If the shared deadline lies later, because
            // of another range's flood, the check at the top of the loop throws the time left
            // instead of sleeping a second time.
            co_await m_clock.sleep_for(seconds(wait));
            flood_slept = true;
            continue; // the same connection
        }
        if (!transient)
            std::rethrow_exception(failure); // file reference expired, file migrate, ...: the caller decides
        remembered = failure;
        // The connection leaves the pool before the pause, so neither the next attempt nor another
        // range leases it again.
        co_await discard_sender(dc, sender);
        if (attempt < kAttempts)
            co_await m_clock.sleep_for(kRetryPause * attempt);
    }
    std::rethrow_exception(remembered);
}

// Rounds up, so the caller is not told to come back too early: 4.2 s left gives FLOOD_WAIT_5. A
// deadline that has just passed still gives 1.
mtproto::RpcError TelegramRawGetFileReader::flood_left() const
{
    const auto left = std::chrono::duration<double>(m_flood_deadline - m_clock.steady_now()).count();
    const int whole = std::max(1, static_cast<int>(std::ceil(left)));
    return mtproto::RpcError(420, "FLOOD_WAIT_" + std::to_string(whole), "upload.getFile");
}

// Fills the DC's list up to the wanted size, then hands out its connections in rotation. The map
// is looked up again after each suspension, because close() or discard_sender() may have changed
// it in the meantime.
mtproto::Task<TelegramRawGetFileReader::Sender> TelegramRawGetFileReader::lease_media_sender(int dc_id)
{
    const auto wanted = static_cast<std::size_t>(tcp_connections());
    while (m_senders[dc_id].size() < wanted) {
        // Concurrent first requests to one DC build one connection.
        auto guard = co_await m_media_lock.lock();
        // Another request may have filled the list while this one waited for the lock. The lock is
        // shared by all DCs, so connections are built one at a time.
        if (m_senders[dc_id].size() >= wanted)
            break;
        auto sender = co_await build_media_sender(dc_id);
        // A turn beyond what the connections carry at once would queue inside one of them, where the
        // turns can no longer put a newcomer first.
        const auto carried = sender->requests_at_once();
        m_senders[dc_id].push_back(std::move(sender));
        // The comparison avoids an overflow when a connection reports a huge capacity; that value
        // is then used as it is. Otherwise a capacity of 4 on one connection caps the turns at 4.
        m_turns.cap(carried > std::numeric_limits<std::size_t>::max() / wanted ? carried : carried * wanted);
    }
    auto& senders = m_senders[dc_id];
    auto& index = m_round_robin[dc_id];
    const auto i = index;
    index = (i + 1) % std::max<std::size_t>(1, senders.size());
    // The modulo is applied again because the list may have shrunk since the index was stored: a
    // stored 1 with one connection left selects position 0.
    co_return senders[i % senders.size()];
}

// Turns two failures into RawGetFileUnavailable, the type on which callers fall back to another
// path: no media endpoint for the DC, and a client that cannot open such connections. Other errors
// pass through unchanged.
mtproto::Task<TelegramRawGetFileReader::Sender> TelegramRawGetFileReader::build_media_sender(int dc_id)
{
    std::unique_ptr<mtproto::MediaConnection> connection;
    try {
        connection = co_await m_client.open_media_connection(dc_id);
    } catch (const mtproto::ClientError& e) {
        if (e.errc() == mtproto::ClientErrc::media_unavailable)
            throw RawGetFileUnavailable("nessun dc_option media per dc=" + std::to_string(dc_id));
        if (e.errc() == mtproto::ClientErrc::not_implemented)
            throw RawGetFileUnavailable("il client MTProto non apre connessioni media raw (" + e.detail() +
                                        ")");
        throw;
    }
    logger()->info("raw_getfile_sender_ready client={} dc={} endpoint={} media_only={}",
                   m_label,
                   dc_id,
                   connection->endpoint(),
                   connection->media_only() ? "True" : "False");
    co_return Sender(std::move(connection));
}

mtproto::Task<void> TelegramRawGetFileReader::discard_sender(int dc_id, Sender sender)
{
    // Taken out of the list before the await below, so nobody can lease it while it closes. If
    // another request already removed it, nothing is erased; holders of the shared_ptr keep the
    // object alive.
    if (const auto it = m_senders.find(dc_id); it != m_senders.end())
        std::erase(it->second, sender);
    try {
        co_await sender->close();
    } catch (const std::exception& e) {
        // A failed disconnect is only logged, so the caller's retry goes on.
        logger()->debug("Errore disconnect media sender {}", e.what());
    }
}

mtproto::Task<void> TelegramRawGetFileReader::close()
{
    // The map is emptied before the first await: a request that arrives during the disconnections
    // builds a new connection instead of leasing one that is closing.
    auto senders = std::move(m_senders);
    m_senders.clear();
    m_round_robin.clear();
    for (auto& [dc, list] : senders) {
        for (auto& sender : list) {
            try {
                co_await sender->close();
            } catch (const std::exception& e) {
                // One connection's failure does not keep the rest from being closed.
                logger()->debug("Errore disconnect media sender {}", e.what());
            }
        }
    }
}

// The client's own identity is used when it is a non-empty object; otherwise a minimal record is
// built from the label, or from "raw_getfile" when the label is empty.
nlohmann::json TelegramRawGetFileReader::runtime_actor() const
{
    const auto& identity = m_client.tags().runtime_identity;
    if (identity && identity->is_object() && !identity->empty())
        return *identity;
    const std::string label = m_label.empty() ? "raw_getfile" : m_label;
    return nlohmann::json{{"bot_label", label}, {"label", label}, {"can_read", true}};
}

// Reporting is best effort: its errors end in a debug line, so they cannot replace the flood
// handling of the request. Only a cancellation gets out.
mtproto::Task<void> TelegramRawGetFileReader::record_runtime_exception(
    mtproto::RpcError error, int dc_id, std::int64_t offset, std::int64_t limit, int attempt)
{
    if (!m_services.scheduler)
        co_return;
    namespace scheduler = identities::scheduler;
    scheduler::ExceptionReport report;
    report.candidate = scheduler::Candidate(runtime_actor());
    report.error = scheduler::BotError::from(error);
    // The channel set on the reader wins over the one in the client's tags.
    report.channel_id = m_channel_id.empty() ? m_client.tags().runtime_channel_id : m_channel_id;
    report.plugin = "streaming";
    report.operation = "raw_getfile";
    report.permission = "read";
    report.attempts = attempt;
    report.rotation = "reader_retry";
    report.requeued = true;
    report.metadata = nlohmann::json{{"dc_id", dc_id}, {"offset", offset}, {"limit", limit}};
    std::string failure;
    try {
        // On the scheduler's runner: bot_access.db is never written on this loop.
        auto recorded = co_await m_services.scheduler->record_exception(std::move(report));
        if (!recorded.ok())
            failure = recorded.error().message;
    } catch (const boost::system::system_error& e) {
        // Swallowing this would let a cancelled request go on to sleep and retry.
        if (is_aborted(e))
            throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        logger()->debug("Runtime raw_getfile exception fallita: {}", failure);
}

void TelegramRawGetFileReader::after_slow_request(double elapsed,
                                                  int dc_id,
                                                  std::int64_t offset,
                                                  std::int64_t limit)
{
    logger()->warn("raw_getfile_slow client={} dc={} offset={} limit={} elapsed={}s",
                   m_label,
                   dc_id,
                   offset,
                   limit,
                   fixed(elapsed, 2));
    if (!m_slow_callback)
        return;
    // The callback runs inside the request, before its bytes are returned, so a long one delays
    // the block. What it throws is logged and the answer still reaches the caller.
    try {
        m_slow_callback(elapsed, offset, limit);
    } catch (const std::exception& e) {
        logger()->debug("raw_getfile slow_callback fallita per {}: {}", m_label, e.what());
    }
}

// ---------------------------------------------------------------------------------------------------------
// RawRangeCursor

/// The request running in the background: its outcome, and the signal that cancels it.
struct RawRangeCursor::Pending
{
    // Once `finished` is true, exactly one of `bytes` and `failure` is set.
    std::optional<mtproto::SharedBytes> bytes;
    std::exception_ptr failure;
    // Lets the destructor and close() test for completion without waiting.
    bool finished = false;
    qv::AsyncEvent done;
    // Must live until the request has ended; the completion handler's shared_ptr sees to that.
    boost::asio::cancellation_signal cancel;
};

namespace {

/// Keeps the reader alive for as long as the request runs, even past its cursor.
mtproto::Task<mtproto::SharedBytes> fetch_in_background(std::shared_ptr<TelegramRawGetFileReader> reader,
                                                        mtproto::FileLocation location,
                                                        int dc_id,
                                                        RawChunkRequest request)
{
    co_return co_await reader->fetch_trimmed(std::move(location), dc_id, request);
}

} // namespace

RawRangeCursor::RawRangeCursor(std::shared_ptr<TelegramRawGetFileReader> reader,
                               mtproto::FileLocation location,
                               int dc_id,
                               RawStreamPlan plan)
    : m_reader(std::move(reader))
    , m_location(std::move(location))
    , m_dc_id(dc_id)
    , m_plan(std::move(plan))
{}

// A destructor cannot await, so it only asks the request to stop. The handler owns the Pending and
// the coroutine owns the reader, so both remain valid until the request has ended.
RawRangeCursor::~RawRangeCursor()
{
    if (m_pending && !m_pending->finished)
        m_pending->cancel.emit(boost::asio::cancellation_type::terminal); // it ends on its own
}

// Expects a valid index and no request outstanding: it replaces m_pending, and an unfinished one
// would lose the signal that cancels it.
void RawRangeCursor::start(std::size_t index)
{
    auto pending = std::make_shared<Pending>();
    m_pending = pending;
    // The slot ties `cancel` to the spawned coroutine, which by default reacts to terminal
    // cancellation only; that is why the emitters use that type.
    boost::asio::co_spawn(
        m_reader->executor(),
        fetch_in_background(m_reader, m_location, m_dc_id, m_plan.chunks[index]),
        boost::asio::bind_cancellation_slot(
            pending->cancel.slot(), [pending](std::exception_ptr failure, mtproto::SharedBytes bytes) {
                if (failure)
                    pending->failure = failure;
                else
                    pending->bytes = std::move(bytes);
                // Result first, then the flag, then the event, so whoever wakes from `done` finds
                // the outcome in place.
                pending->finished = true;
                pending->done.set();
            }));
}

// With three planned requests, the first call fetches request 0 and starts nothing else; the
// second starts request 1, waits for it and puts request 2 on the wire before returning; the third
// waits for request 2; the fourth gives nullopt.
mtproto::Task<std::optional<mtproto::Bytes>> RawRangeCursor::next()
{
    while (!m_done && m_next < m_plan.chunks.size()) {
        mtproto::SharedBytes bytes;
        try {
            if (m_next == 0) {
                // Awaited directly, so cancelling the consumer cancels this request too.
                bytes = co_await m_reader->fetch_trimmed(m_location, m_dc_id, m_plan.chunks[0]);
            } else {
                if (!m_pending)
                    start(m_next);
                // A local reference keeps the Pending alive if close() takes the member during the
                // wait. If the wait itself is cancelled, m_pending stays set and close() can still
                // stop the request.
                auto pending = m_pending;
                co_await pending->done.wait();
                m_pending.reset();
                if (pending->failure)
                    std::rethrow_exception(pending->failure);
                bytes = std::move(*pending->bytes);
            }
        } catch (const boost::system::system_error& e) {
            // After any other error the cursor is finished: the error is thrown once and later
            // calls give nullopt. A cancellation leaves m_next where it was, so no block is
            // skipped.
            if (!is_aborted(e))
                m_done = true;
            throw; // a cancelled consumer may still close() the cursor
        } catch (...) {
            m_done = true;
            throw;
        }
        ++m_next;
        // Reading ahead begins after the second block, so a consumer that stops after the first
        // leaves no request running.
        if (m_next > 1 && m_next < m_plan.chunks.size())
            start(m_next); // on the wire while the consumer writes this block
        // An empty block goes round the loop instead of being returned.
        if (!bytes.empty())
            co_return std::move(bytes).into_vector();
    }
    m_done = true;
    co_return std::nullopt;
}

// May be called repeatedly: the first call takes the pending request out of the cursor, and later
// ones find nothing to stop. Afterwards next() gives nullopt.
mtproto::Task<void> RawRangeCursor::close()
{
    m_done = true;
    auto pending = std::move(m_pending);
    if (!pending || pending->finished)
        co_return;
    pending->cancel.emit(boost::asio::cancellation_type::terminal);
    try {
        // Waits for the request to finish, so its turn is no longer held when close() returns
        // normally.
        co_await pending->done.wait();
    } catch (const boost::system::system_error&) {
        // closed from a cancelled coroutine: the request ends on its own
    }
}

} // namespace qv::streaming
