// The range streamer's fetching paths: the part-range retry, one client's attempt, the single-client raw
// read through the chunk hub, the download-iterator fallback, the small-range cache and the whole-file
// download.
#include "streaming/streamer/range_streamer.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_primitives.h"
#include "base/clock.h"
#include "base/logging.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"
#include "streaming/stream_event_port.h"
#include "streaming/streamer/detail/failure_reading.h"
#include "streaming/streamer/detail/stream_outcome.h"
#include "streaming/streamer/multi_candidate.h"
#include "streaming/streamer/raw_reader.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_rules.h"

namespace qv::streaming {

namespace asio = boost::asio;

namespace {

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

using detail::classify;
using detail::failure_of;
using detail::id_text;
using detail::is_bot_hand_off;
using detail::is_reference_expired;
using detail::Outcome;

// The failure must not be null, since std::rethrow_exception needs one. Cancellation is ruled out
// before the disconnect test, so a stopped task is never reported as a player that went away, and
// an exception not derived from std::exception counts as no disconnect.
bool is_disconnect(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return !is_cancellation(e) && is_client_disconnect(e);
    } catch (...) {
        return false;
    }
}

/// What a single-client attempt's failure tells its caller: the player went away; bytes were written, so
/// nothing may be retried; or the failure itself, before any byte, so the next path or client may try.
[[noreturn]] void
raise_attempt_failure(const std::exception_ptr& failure, std::int64_t written, const char* partial_text)
{
    // The order of the three exits matters. A vanished player comes first and wins even when bytes
    // were written. A cancellation passes through unchanged whatever was written, so callers can
    // still recognize it. Any other failure keeps its type only while written is 0: a flood wait
    // before the first byte reaches the caller as itself, the same one after 65536 bytes becomes
    // PartialStreamWriteError.
    const auto outcome = classify(failure);
    if (outcome == Outcome::client_closed || is_disconnect(failure))
        throw ClientStreamClosed(kClientClosedText);
    if (outcome != Outcome::cancelled && written > 0)
        throw PartialStreamWriteError(partial_text);
    std::rethrow_exception(failure);
}

/// A write whose failure names a vanished peer becomes ClientStreamClosed.
asio::awaitable<void> write_to(ByteDestination& destination, ByteChunk bytes)
{
    // Failures that do not name a vanished peer are passed on with their own type, so
    // raise_attempt_failure can still tell a cancelled write from a broken one.
    std::exception_ptr failure;
    try {
        co_await destination.write(std::move(bytes));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && is_disconnect(failure))
        throw ClientStreamClosed(kClientClosedText);
    if (failure)
        std::rethrow_exception(failure);
}

/// The bytes of several views as one (a copy: only for spans small enough for the small-range cache).
ByteChunk joined(const std::vector<ByteChunk>& pieces)
{
    // A single piece needs no joining and is handed back as it is. An empty list gives an empty
    // chunk, which is why the callers check that they collected something first.
    if (pieces.size() == 1)
        return pieces.front();
    mtproto::Bytes all;
    for (const auto& piece : pieces)
        all.insert(all.end(), piece.data(), piece.data() + piece.size());
    return ByteChunk(std::move(all));
}

// FIRST_BYTE_BUDGET_SECONDS is a number of seconds that may have a fraction; going through
// duration<double> keeps the fraction, which a plain conversion to whole seconds would drop.
std::chrono::steady_clock::duration first_byte_budget()
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(FIRST_BYTE_BUDGET_SECONDS));
}

/// The awaited work's result, or FirstByteStall once `budget` passed without it; the work is then
/// cancelled (the hub keeps a fetch for any other range that waits for the same blocks).
template <class T>
asio::awaitable<T>
within_budget(asio::awaitable<T> work, Clock& clock, std::chrono::steady_clock::duration budget)
{
    // State shared by the waiting coroutine and the spawned one. It lives on the heap under a
    // shared_ptr because both sides use it, and the cancellation signal must outlive the operation
    // bound to its slot.
    struct Wait
    {
        std::optional<T> value;
        std::exception_ptr failure;
        AsyncEvent done;
        asio::cancellation_signal cancel;
    };

    auto wait = std::make_shared<Wait>();
    auto body = [](std::shared_ptr<Wait> w, asio::awaitable<T> t) -> asio::awaitable<void> {
        // A spawned coroutine reacts only to terminal cancellation by default. Without this line
        // the total cancellation emitted after the budget would be filtered out, and the wait for
        // the work to end could last as long as the work itself.
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        try {
            w->value = co_await std::move(t);
        } catch (...) {
            w->failure = std::current_exception();
        }
        // Set after either the value or the failure is stored, so whoever wakes on the event finds
        // the result in place. The catch above takes everything, so a failing work cannot leave
        // the waiter hanging.
        w->done.set();
    };
    // Named locals: GCC 12 mishandles temporaries in a call that also holds a co_await.
    const auto executor = co_await asio::this_coro::executor;
    auto task = body(wait, std::move(work));
    // The completion handler does nothing but hold the shared state, which keeps the signal behind
    // the bound slot alive until the spawned coroutine has finished.
    auto keep = [wait](std::exception_ptr) {
    };
    asio::co_spawn(
        executor, std::move(task), asio::bind_cancellation_slot(wait->cancel.slot(), std::move(keep)));
    // Stays false both when the budget runs out and when the wait itself throws, so the two cases
    // share the cleanup below.
    bool in_time = false;
    std::exception_ptr cancelled;
    try {
        in_time = co_await wait->done.wait_for(clock, budget);
    } catch (...) {
        cancelled = std::current_exception(); // the caller went away: the work goes with it
    }
    // The work is stopped only if it is still running. This coroutine's own cancellation state is
    // then reset, because a cancelled caller would otherwise throw at the next await instead of
    // waiting for the work to finish. Waiting for that end means the work never outlives this
    // call.
    if (!in_time && !wait->done.is_set()) {
        wait->cancel.emit(asio::cancellation_type::total);
        co_await asio::this_coro::reset_cancellation_state();
        co_await wait->done.wait();
    }
    // The caller's own cancellation takes precedence over any result. After it, a value or a
    // failure counts only if it came in time; one that turns up while the work is being cancelled
    // is dropped, and the caller gets FirstByteStall.
    if (cancelled)
        std::rethrow_exception(cancelled);
    if (wait->value && in_time)
        co_return std::move(*wait->value);
    if (in_time && wait->failure)
        std::rethrow_exception(wait->failure);
    throw FirstByteStall(
        fmt::format("primo byte non arrivato entro {:.1f}s", std::chrono::duration<double>(budget).count()));
}

// Taking the ticket by value puts it in this coroutine's frame, so it lives exactly as long as its
// bytes are awaited, also when within_budget runs the wait as a separate coroutine.
asio::awaitable<std::vector<ByteChunk>> ticket_bytes(ChunkHub::Ticket ticket)
{
    co_return co_await ticket.bytes();
}

asio::awaitable<std::vector<ByteChunk>>
bytes_within(ChunkHub::Ticket ticket, Clock& clock, std::chrono::steady_clock::duration budget)
{
    auto work = ticket_bytes(std::move(ticket));
    co_return co_await within_budget(std::move(work), clock, budget);
}

// Reads kRequestAlignment bytes from offset 0. The second field of the turn is the one raw reads
// fill from hand_off, so the probe asks the way an attempt does whose range another bot may take.
asio::awaitable<mtproto::SharedBytes>
probe_chunk(std::shared_ptr<TelegramRawGetFileReader> reader, mtproto::FileLocation location, int dc_id)
{
    RawTurn turn{"rest-probe", true, false};
    co_return co_await reader->get_file_chunk(
        std::move(location), dc_id, 0, kRequestAlignment, std::move(turn));
}

} // namespace

// Looks up the file remembered for this bot and answers false without any request when there is
// none or when it belongs to another channel. A failed read or a missed budget is not turned into
// false but leaves as an exception, so the caller must handle both. The client must not be null.
asio::awaitable<bool> TelegramRangeStreamer::probe_read(std::shared_ptr<mtproto::Client> client,
                                                        std::string channel_id)
{
    const auto file = m_rest_files.find(client->id());
    if (file == m_rest_files.end() || file->second.first != channel_id)
        co_return false;
    const auto message = file->second.second;
    // The part retry forgets a client's cached properties just before it marks the failure, so the
    // probe often finds none here and reads the message again through the same bot. What it reads
    // is cached for the streams that follow.
    auto props = get_cached_properties(channel_id, message, client.get());
    if (!props) {
        props = co_await get_file_properties_from_client(client, channel_id, message);
        store_cached_properties(channel_id, message, *props, client.get());
    }
    // A missing data center counts as 0. Without a valid one, or with an empty file, there is
    // nothing to ask for, and the probe fails before taking a reader.
    const int dc_id = props->dc_id.value_or(0);
    if (dc_id < 1 || props->file_size <= 0)
        co_return false;
    // The pool may be absent and may not know the client, hence the plain label. A reader keeps
    // the label it was first made with, so this one matters only if the probe is what creates it.
    const auto entry = m_pool ? m_pool->entry_of(client.get()) : nullptr;
    auto reader = raw_reader_for(client, entry ? entry->label : std::string("bot"));
    auto work = probe_chunk(reader, mtproto::FileLocation(props->location()), dc_id);
    const auto bytes = co_await within_budget(std::move(work), m_clock, first_byte_budget());
    co_return !bytes.empty();
}

// The callback belongs to the caller of the stream. What it throws as a std::exception is logged
// and dropped, so a broken observer cannot fail a range. Without a session it is given an empty
// key.
void TelegramRangeStreamer::note_reader(const ClientAttempt& attempt)
{
    if (!attempt.on_reader)
        return;
    try {
        attempt.on_reader(attempt.session ? attempt.session->key : std::string(), attempt.candidate.label);
    } catch (const std::exception& e) {
        logger()->debug("Nota del lettore fallita: {}", e.what());
    }
}

// The reported position comes from where the range starts in the file, not from the bytes written
// so far, so each block of one attempt reports the same value. Parts arrive here without a stream
// id and report nothing. A failing event port is logged and does not stop the stream.
void TelegramRangeStreamer::emit_progress(const ClientAttempt& attempt,
                                          const std::string& file_name,
                                          std::int64_t file_size)
{
    if (!attempt.stream_id || !m_services.events)
        return;
    try {
        m_services.events->report_progress(
            file_name, "", range_position_progress(attempt.start, file_size), *attempt.stream_id);
    } catch (const std::exception& e) {
        logger()->debug("Evento stream_progress fallito: {}", e.what());
    }
}

asio::awaitable<std::int64_t>
TelegramRangeStreamer::serve_small_range_cache(std::string channel_id,
                                               MessageId message_id,
                                               std::int64_t start,
                                               std::int64_t end,
                                               std::shared_ptr<ByteDestination> destination)
{
    // A miss returns 0, which callers can add to the range's start without a special case.
    auto bytes = small_range_hit(channel_id, message_id, start, end);
    if (!bytes)
        co_return 0;
    co_return co_await serve_small_range_hit(
        std::move(*bytes), std::move(channel_id), message_id, start, std::move(destination));
}

std::optional<ByteChunk> TelegramRangeStreamer::small_range_hit(std::string_view channel_id,
                                                                MessageId message_id,
                                                                std::int64_t start,
                                                                std::int64_t end)
{
    // The cache is keyed by the formatted message id, the same text the raw and iterator paths use
    // when they store blocks. An empty span is turned into a miss, so a hit has at least one byte
    // and the last offset logged for it is never below its start.
    auto bytes = m_small_ranges.get_span(channel_id, format_message_id(message_id), start, end);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return bytes;
}

asio::awaitable<std::int64_t>
TelegramRangeStreamer::serve_small_range_hit(ByteChunk bytes,
                                             std::string channel_id,
                                             MessageId message_id,
                                             std::int64_t start,
                                             std::shared_ptr<ByteDestination> destination)
{
    // The size is taken before the chunk is moved into the write, after which it can no longer be
    // asked.
    const auto count = static_cast<std::int64_t>(bytes.size());
    co_await write_to(*destination, std::move(bytes));
    logger()->debug("Stream small Range cache hit channel={} message={} range={}-{} bytes={}",
                    channel_id,
                    message_id.value,
                    start,
                    start + count - 1,
                    count);
    co_return count;
}

asio::awaitable<FileProperties> TelegramRangeStreamer::attempt_properties(const ClientAttempt& attempt)
{
    // Properties given with the attempt win, which spares the message read when the retry found
    // them in the cache. Those read here are stored under the attempt's own client, since the
    // cache is kept per client and the next range of this client will look there.
    if (attempt.props)
        co_return *attempt.props;
    auto props = co_await get_file_properties_from_client(
        attempt.candidate.client, attempt.channel_id, attempt.message_id);
    store_cached_properties(attempt.channel_id, attempt.message_id, props, attempt.candidate.client.get());
    co_return props;
}

// Works through the cheapest sources first: the small-range cache, then several bots at once if
// the bot target allows it, then one client after another. Each step is tried only while the bytes
// after the cached start are still unwritten, and the cached bytes are counted in each result
// returned.
asio::awaitable<std::int64_t> TelegramRangeStreamer::stream_message_range_with_retry(PartRangeRequest request)
{
    const bool probe = is_probe_kind(request.stream_kind);
    const std::int64_t cached = co_await serve_small_range_cache(
        request.channel_id, request.message_id, request.start, request.end, request.destination);
    if (cached > 0)
        m_sessions.note_cache_hit(request.session.get(), cached);
    // The cached bytes are already written, so the rest begins behind them. For a range 1000-5000
    // with 1000 bytes cached, the clients are asked for 2000-5000. With all 4001 bytes cached the
    // start becomes 5001, past the inclusive end, and no client is needed.
    const std::int64_t start = request.start + cached;
    if (cached > 0 && start > request.end)
        co_return cached;

    auto publication = co_await m_sessions.await_publication(request.session);
    // The file kind comes from the session, else from the file name behind the last colon of the
    // affinity scope. Searching from the right lets the part before it hold colons too:
    // "a:b:film.mkv" gives "film.mkv". With neither a session nor a scope the kind stays empty.
    std::string kind;
    if (request.session) {
        kind = request.session->file_kind;
    } else if (!request.affinity_scope.empty()) {
        const auto colon = request.affinity_scope.rfind(':');
        kind = file_kind(colon == std::string::npos ? request.affinity_scope
                                                    : request.affinity_scope.substr(colon + 1));
    }
    // Read from the settings off the loop once per session, not once per range.
    std::optional<int> known = request.part_threshold;
    // The caller's threshold comes first, then the session's, and the settings are read only if
    // both are missing. Only a value read from the settings is kept in the session; one the caller
    // passed for its group is not written there.
    if (!known && request.session)
        known = request.session->part_threshold;
    if (!known) {
        known = co_await part_threshold();
        if (request.session)
            request.session->part_threshold = known;
    }
    const int threshold = *known;
    // A probe is counted as a file of one part whatever the request says, so the part count of a
    // large group does not raise its bot target.
    int target = target_bots_for_stream(
        limits(), nullptr, kind, probe ? std::optional<std::int64_t>(1) : request.part_count, threshold);
    const std::string message = format_message_id(request.message_id);
    const SeekBurstRange burst_range{
        nullptr, kind, start, request.end, request.stream_kind, request.channel_id, message};
    const std::string burst_reason = "multipart_seek_range";
    // The burst is judged on the start after the cached bytes, the range the clients will really
    // be asked for. The returned target replaces the old one before the choice between several
    // bots and a single one is made.
    target = co_await apply_seek_burst(target, burst_range, request.session, burst_reason);
    if (can_use_raw_multi_candidate(kind, target)) {
        MultiCandidateRequest multi;
        multi.channel_id = request.channel_id;
        multi.message_id = request.message_id;
        multi.start = start;
        multi.end = request.end;
        multi.destination = request.destination;
        multi.chunk_size = request.chunk_size;
        multi.stream_id = request.stream_id;
        multi.allow_main_fallback = request.allow_main_fallback;
        multi.max_bots = target;
        multi.session = request.session;
        // Parts report no progress of their own, in line with stream_message_range_once, which
        // clears the stream id.
        multi.progress_events = false;
        multi.on_reader = request.on_reader;
        std::exception_ptr failure;
        std::int64_t written = 0;
        try {
            written = co_await stream_raw_getfile_multi_candidate(*this, std::move(multi));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return cached + written;
        // Only a plain failure falls through to the single-client loop. That loop starts again at
        // the same `start`, which is right only while nothing of the range was written, so a
        // closed player, a cancellation or a partial write must end the range here.
        if (classify(failure) != Outcome::failed)
            std::rethrow_exception(failure);
        logger()->info(
            "raw_getfile multipart multi-candidato non usato per kind={} stream={} channel={} message={}: {}",
            kind,
            id_text(request.stream_id),
            request.channel_id,
            message,
            failure_of(failure).message);
    }
    // The target is held between 1 and the bot limit: a target of 0 still asks for one bot, and
    // with a limit of 4 a target of 9 asks for 4. The limit must be at least 1, because std::clamp
    // needs ordered bounds.
    auto candidates =
        rank_stream_candidates(co_await candidate_clients(request.channel_id,
                                                          request.message_id,
                                                          request.allow_main_fallback,
                                                          std::clamp(target, 1, limits().max_stream_bots),
                                                          request.session.get()));
    // Applied after the ranking, so affinity has the last word on the list. It uses the same
    // scope, channel and message that remember() is given after a success.
    candidates = m_choice.apply_affinity(
        std::move(candidates), request.affinity_scope, request.channel_id, message, busy_probe());

    std::exception_ptr last;
    // Runs parallel to `candidates`, index by index, so whoever appends to one must append to the
    // other. add_hand_off_candidates grows both while the loop runs, which is why the loop
    // compares with the current size and works on a copy of each candidate.
    std::vector<bool> patient(candidates.size(), false);
    for (std::size_t at = 0; at < candidates.size(); ++at) {
        const auto candidate = candidates[at];
        ClientAttempt attempt;
        attempt.candidate = candidate;
        attempt.channel_id = request.channel_id;
        attempt.message_id = request.message_id;
        attempt.start = start;
        attempt.end = request.end;
        attempt.destination = request.destination;
        attempt.chunk_size = request.chunk_size;
        // Looked up for this client only. If nothing is cached the field stays empty, and
        // attempt_properties reads the message through the client.
        attempt.props = get_cached_properties(request.channel_id, request.message_id, candidate.client.get());
        attempt.affinity_scope = request.affinity_scope;
        attempt.session = request.session.get();
        attempt.on_reader = request.on_reader;
        // The user account and a bot marked patient do not hand the range off: they may sit out a
        // flood wait, and their first byte has no budget.
        attempt.hand_off = candidate.is_bot && !patient[at];

        AttemptLease lease;
        // Becomes true only once the lease was really obtained, so a failed acquire leads to no
        // release below.
        bool leased = false;
        std::int64_t written = 0;
        std::exception_ptr failure;
        try {
            if (candidate.is_bot) {
                lease = co_await acquire_attempt_lease(candidate, request.channel_id, request.session);
                leased = true;
            }
            written = co_await stream_message_range_once(std::move(attempt));
        } catch (...) {
            // Kept for later because a catch handler cannot contain co_await, and the cleanup
            // below has to await the health marks and the lease release.
            failure = std::current_exception();
        }
        if (!failure) {
            co_await mark_client_success(candidate, request.channel_id);
            m_choice.remember(request.affinity_scope, request.channel_id, message, candidate);
            if (leased)
                co_await release_attempt_lease(std::move(lease));
            co_return cached + written;
        }
        const auto outcome = classify(failure);
        if (outcome == Outcome::cancelled)
            co_await asio::this_coro::reset_cancellation_state(); // the lease still goes back
        // A closed player, a cancellation or a partial write is not held against the bot: its
        // properties stay cached, it gets no failure mark and no other client is tried. Only its
        // lease is given back.
        if (outcome != Outcome::failed) {
            if (leased)
                co_await release_attempt_lease(std::move(lease));
            std::rethrow_exception(failure);
        }
        last = failure;
        // Dropped so that the client's next attempt starts from freshly read properties. That
        // includes the patient second turn of the same bot, which finds the cache empty and reads
        // the message again.
        forget_cached_properties(request.channel_id, request.message_id, candidate.client.get());
        const auto reason = failure_of(failure);
        if (candidate.is_bot)
            co_await mark_client_failure(candidate.client, request.channel_id, reason, request.message_id);
        logger()->warn("Stream part cache props fallita con {} channel={} message={}: {}",
                       candidate.label,
                       request.channel_id,
                       message,
                       reason.message);
        if (leased)
            co_await release_attempt_lease(std::move(lease));
        // Runs only when the list is used up, after the bot was marked and its lease returned. Say
        // A and B are listed and B hits a flood: if C is found, C goes next. If C hands off too
        // and nobody is left, C is listed again as patient. A patient failure adds nothing more,
        // so the loop ends.
        if (at + 1 == candidates.size() && !patient[at] && is_bot_hand_off(failure))
            co_await add_hand_off_candidates(candidates,
                                             patient,
                                             request.channel_id,
                                             request.message_id,
                                             request.allow_main_fallback,
                                             request.session.get());
    }
    // Each pass of the loop returns, rethrows or sets `last`, so the message below is reached only
    // when there was no candidate at all.
    if (last)
        std::rethrow_exception(last);
    // The walk of a split file names its parts; a single file's range is no part of anything.
    throw FileNotFound(request.part_count ? "Nessun client disponibile per parte multipart."
                                          : "Nessun client disponibile per il file.");
}

asio::awaitable<void> TelegramRangeStreamer::add_hand_off_candidates(std::vector<StreamCandidate>& candidates,
                                                                     std::vector<bool>& patient,
                                                                     const std::string& channel_id,
                                                                     MessageId message_id,
                                                                     bool allow_main_fallback,
                                                                     const StreamFileSession* session)
{
    // The pool leaves out the bot that just failed (it cools down now); the range takes any readable bot
    // it has not tried, beyond what its session holds.
    auto more = rank_stream_candidates(co_await candidate_clients(
        channel_id, message_id, allow_main_fallback, limits().max_stream_bots, session));
    // Clients are compared by pointer, not by label. The lambda sees the list by reference, so a
    // client appended in the loop below counts as tried at once and a duplicate in `more` is not
    // added twice.
    const auto tried = [&candidates](const StreamCandidate& c) {
        return std::any_of(candidates.begin(), candidates.end(), [&c](const StreamCandidate& t) {
            return t.client == c.client;
        });
    };
    bool added = false;
    for (auto& candidate : more) {
        if (!candidate.client || tried(candidate))
            continue;
        logger()->info("Stream: bot {} prende il range da {} per channel={} message={}",
                       candidate.label,
                       candidates.back().label,
                       channel_id,
                       message_id.value);
        candidates.push_back(std::move(candidate));
        patient.push_back(false);
        added = true;
    }
    if (added)
        co_return;
    // No other client can read: the last bot is asked once more and its flood wait is slept once.
    auto last = candidates.back();
    candidates.push_back(std::move(last));
    patient.push_back(true);
}

// Checks the range against the real file size before any reader is involved. The end is cut to the
// last byte: in a file of 1000 bytes, 900-1999 becomes 900-999. A start of 1000 then lies past the
// end and is refused.
asio::awaitable<std::int64_t> TelegramRangeStreamer::stream_message_range_once(ClientAttempt attempt)
{
    auto props = co_await attempt_properties(attempt);
    if (props.file_size <= 0)
        throw FileNotFound("File Telegram senza dimensione valida.");
    attempt.end = std::min(attempt.end, props.file_size - 1);
    if (attempt.start < 0 || attempt.start > attempt.end)
        throw FileNotFound("Range non soddisfacibile");
    logger()->info("Stream part client selezionato: {} per channel={} message={} range={}-{}",
                   attempt.candidate.label,
                   attempt.channel_id,
                   attempt.message_id.value,
                   attempt.start,
                   attempt.end);
    note_reader(attempt);
    attempt.props = std::move(props);
    attempt.stream_id.reset(); // parts report no progress of their own
    co_return co_await raw_else_iter_download(std::move(attempt), true);
}

// Unlike the part version it keeps the stream id, so progress is reported. An empty file needs no
// check of its own: with size 0, a start of 0 is already not below the size and the range is
// refused.
asio::awaitable<std::int64_t> TelegramRangeStreamer::stream_to_destination_once(ClientAttempt attempt)
{
    auto props = co_await attempt_properties(attempt);
    attempt.end = std::min(attempt.end, props.file_size - 1);
    if (attempt.start < 0 || attempt.start >= props.file_size || attempt.end < attempt.start)
        throw FileNotFound("Range non soddisfacibile");
    logger()->info("Stream client selezionato: {} per channel={} message={}",
                   attempt.candidate.label,
                   attempt.channel_id,
                   attempt.message_id.value);
    note_reader(attempt);
    attempt.props = std::move(props);
    co_return co_await raw_else_iter_download(std::move(attempt), false);
}

asio::awaitable<std::int64_t> TelegramRangeStreamer::raw_else_iter_download(ClientAttempt attempt, bool part)
{
    std::exception_ptr failure;
    try {
        // The attempt is passed as a copy because the iterator fallback below still needs it
        // whole.
        co_return co_await stream_raw_getfile_to_destination_once(attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    // raise_attempt_failure has already turned failures after written bytes into
    // PartialStreamWriteError, so what goes on from here left the destination untouched and the
    // iterator may begin at the range's start.
    if (classify(failure) != Outcome::failed)
        std::rethrow_exception(failure);
    // The download iterator of the same bot would sleep the same flood or hit the same stall.
    if (attempt.hand_off && is_bot_hand_off(failure))
        std::rethrow_exception(failure);
    const auto reason = failure_of(failure).message;
    if (part)
        logger()->warn(
            "raw_getfile part non disponibile con {} channel={} message={}, fallback iter_download: {}",
            attempt.candidate.label,
            attempt.channel_id,
            attempt.message_id.value,
            reason);
    else
        logger()->warn("raw_getfile non disponibile con {} channel={} message={}, fallback iter_download: {}",
                       attempt.candidate.label,
                       attempt.channel_id,
                       attempt.message_id.value,
                       reason);
    co_return co_await stream_iter_download_to_destination_once(std::move(attempt));
}

// Reads the range chunk by chunk through the hub and writes the blocks in file order, always
// holding a claim on the following chunk. Both callers have filled in the properties and cut the
// range to the file. The first block also settles the client's health and affinity; a later
// failure can only end the range.
asio::awaitable<std::int64_t>
TelegramRangeStreamer::stream_raw_getfile_to_destination_once(ClientAttempt attempt)
{
    const FileProperties props = attempt.props.value_or(FileProperties{});
    const std::string file_name = props.file_name.empty() ? "file" : props.file_name;
    const int dc_id = props.dc_id.value_or(0);
    // Raw requests go to a given data center, so without one this path gives up before any byte is
    // written, which leaves the range open to the iterator.
    if (dc_id < 1)
        throw RawGetFileUnavailable("dc_id documento assente");
    const auto& candidate = attempt.candidate;
    auto reader = raw_reader_for(candidate.client, candidate.label);
    reader->set_channel_id(attempt.channel_id);
    const auto read_ahead =
        raw_read_ahead_for_range(limits().raw_read_ahead(), props.file_size, attempt.start, attempt.end);
    const auto length = range_length(props.file_size, attempt.start, attempt.end);
    // Whole ranges are collected only if they fit the small-range cache, which bounds the memory
    // held by `collected`.
    const bool collect = length >= 1 && length <= m_small_ranges.max_bytes();
    const std::string message = format_message_id(attempt.message_id);
    logger()->info("Avvio raw_getfile: client={} dc={} range={}-{} chunk_size={} read_ahead={} stream_id={}",
                   candidate.label,
                   dc_id,
                   attempt.start,
                   attempt.end,
                   attempt.chunk_size,
                   read_ahead,
                   id_text(attempt.stream_id));
    const auto started = m_clock.steady_now();
    std::int64_t written = 0;
    std::vector<ByteChunk> collected;
    std::exception_ptr failure;
    try {
        // The plan must hold at least one chunk, since its front is requested unconditionally. The
        // callers' range checks come before this call for that reason.
        const auto plan = RawStreamPlan::build_hybrid(props.file_size, attempt.start, attempt.end);
        const auto location = mtproto::FileLocation(props.location());
        const RawTurn turn{turn_owner(attempt.session), attempt.hand_off};
        // Captures by value, the reader's shared_ptr included, because the hub may keep a fetch
        // going for another range after this attempt has ended.
        ChunkFetch fetch = [reader, location, dc_id, turn](std::int64_t offset, std::int64_t limit) {
            return reader->get_file_chunk(location, dc_id, offset, limit, turn);
        };
        const std::int64_t document = props.id.value_or(0);
        // The next request is claimed before this one is written, so it is on the wire meanwhile.
        std::optional<ChunkHub::Ticket> next;
        next.emplace(m_hub->request(document, props.file_size, plan.chunks.front(), fetch));
        for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
            // With three chunks, the first pass takes chunk 0 and claims chunk 1 before awaiting
            // 0, the second takes 1 and claims 2, and the last claims nothing. At most two chunks
            // of the range are held at a time.
            ChunkHub::Ticket current = std::move(*next);
            next.reset();
            if (i + 1 < plan.chunks.size())
                next.emplace(m_hub->request(document, props.file_size, plan.chunks[i + 1], fetch));
            std::vector<ByteChunk> blocks;
            // Only the first chunk of an attempt that may hand off has a time limit. Once bytes
            // have reached the destination no other bot can take over, so later chunks are awaited
            // for as long as they need.
            if (i == 0 && attempt.hand_off)
                blocks = co_await bytes_within(std::move(current), m_clock, first_byte_budget());
            else
                blocks = co_await current.bytes();
            for (auto& block : blocks) {
                const auto size = static_cast<std::int64_t>(block.size());
                // The block's absolute offset in the file, taken before `written` grows. With a
                // start of 1000000 and 131072 bytes written, a block of 65536 lies at
                // 1131072-1196607, and these are the bounds it is cached under.
                const auto at = attempt.start + written;
                try {
                    co_await write_to(*attempt.destination, block);
                } catch (const ClientStreamClosed&) {
                    logger()->info(
                        "STOP raw_getfile: file={} range={}-{} stream_id={} - connessione chiusa dal client",
                        file_name,
                        attempt.start,
                        attempt.end,
                        id_text(attempt.stream_id));
                    throw;
                }
                if (size >= 1 && size <= m_small_ranges.max_bytes())
                    m_small_ranges.put(attempt.channel_id, message, at, at + size - 1, block);
                written += size;
                if (collect)
                    collected.push_back(block);
                m_sessions.note_progress(attempt.session);
                // For non-empty blocks this holds only on the first one: after two blocks of
                // 65536, `written` is 131072 and no longer equals the size. The client is marked
                // good and remembered here, not at the end, so other ranges can profit while this
                // one is still running.
                if (written == size) {
                    const double elapsed =
                        std::chrono::duration<double>(m_clock.steady_now() - started).count();
                    m_sessions.note_first_byte(attempt.session, elapsed, size);
                    m_choice.record_first_chunk(candidate, elapsed);
                    co_await mark_client_success(candidate, attempt.channel_id);
                    m_choice.remember(attempt.affinity_scope, attempt.channel_id, message, candidate);
                    logger()->info(
                        "raw_getfile_first_chunk client={} range={}-{} stream_id={} file={} bytes={} "
                        "elapsed={:.3f}s",
                        candidate.label,
                        attempt.start,
                        attempt.end,
                        id_text(attempt.stream_id),
                        file_name,
                        size,
                        elapsed);
                }
                emit_progress(attempt, file_name, props.file_size);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        raise_attempt_failure(failure, written, kRawPartialText);
    // Stored in one piece only if the whole range was written, since the entry claims all bytes
    // from start to end. The blocks were already cached one by one; this entry spans them all.
    if (collect && written == length && !collected.empty())
        m_small_ranges.put(attempt.channel_id, message, attempt.start, attempt.end, joined(collected));
    co_return written;
}

// Reads one block after another with no look-ahead and no first-byte budget. It relies on the
// range having been checked by the caller and on nothing having been written yet, as it starts at
// the range's first byte.
asio::awaitable<std::int64_t>
TelegramRangeStreamer::stream_iter_download_to_destination_once(ClientAttempt attempt)
{
    const FileProperties props = attempt.props.value_or(FileProperties{});
    const std::string file_name = props.file_name.empty() ? "file" : props.file_name;
    const auto& candidate = attempt.candidate;
    // The end is inclusive, hence the added one: 0-0 is one byte.
    const std::int64_t total = attempt.end - attempt.start + 1;
    const bool collect = total >= 1 && total <= m_small_ranges.max_bytes();
    const std::string message = format_message_id(attempt.message_id);
    logger()->debug("Avvio iter_download: offset={}, total_bytes={}, chunk_size={}",
                    attempt.start,
                    total,
                    attempt.chunk_size);
    const auto started = m_clock.steady_now();
    std::int64_t written = 0;
    std::vector<ByteChunk> collected;
    std::exception_ptr failure;
    try {
        mtproto::IterDownloadOptions options;
        options.offset = attempt.start;
        options.limit = total;
        // The requested chunk size is held between 4096 and FIRST_CHUNK_SIZE before it is narrowed
        // to 32 bits, so a request for 1000 bytes becomes 4096.
        options.chunk_size =
            static_cast<std::int32_t>(std::clamp<std::int64_t>(attempt.chunk_size, 4096, FIRST_CHUNK_SIZE));
        options.request_size = static_cast<std::int32_t>(TELEGRAM_REQUEST_SIZE);
        auto cursor = candidate.client->iter_download(props.location(), props.dc_id.value_or(0), options);
        while (written < total) {
            auto next = co_await cursor->next();
            if (!next)
                break;
            ByteChunk block(std::move(*next));
            // Cuts what goes beyond the range. With 100000 bytes wanted and 65536 written, a block
            // of 65536 is reduced to 34464. An empty block ends the loop, as it would otherwise
            // repeat without progress.
            block = block.slice(0, static_cast<std::size_t>(total - written));
            if (block.empty())
                break;
            const auto size = static_cast<std::int64_t>(block.size());
            const auto at = attempt.start + written;
            try {
                co_await write_to(*attempt.destination, block);
            } catch (const ClientStreamClosed&) {
                logger()->info("STOP: file={} - connessione chiusa dal client", file_name);
                throw;
            }
            if (size <= m_small_ranges.max_bytes())
                m_small_ranges.put(attempt.channel_id, message, at, at + size - 1, block);
            written += size;
            if (collect)
                collected.push_back(block);
            // Only the time to the first block is recorded here. Unlike the raw path, the success
            // mark and the affinity wait until the whole range has been written.
            if (written == size)
                m_choice.record_first_chunk(
                    candidate, std::chrono::duration<double>(m_clock.steady_now() - started).count());
            emit_progress(attempt, file_name, props.file_size);
            if (written == total)
                logger()->debug("Tutti i byte richiesti sono stati inviati.");
        }
        // An iterator that ends early would leave the player a body shorter than its Content-Length.
        if (written < total)
            throw std::runtime_error("iter_download terminato in anticipo: " + std::to_string(written) + "/" +
                                     std::to_string(total) + " byte");
    } catch (...) {
        failure = std::current_exception();
    }
    // An iterator that ended early arrives here as well: with nothing written its error passes on
    // and another client may try, with bytes written it becomes a partial write and the range is
    // over.
    if (failure)
        raise_attempt_failure(failure, written, kIterPartialText);
    co_await mark_client_success(candidate, attempt.channel_id);
    m_choice.remember(attempt.affinity_scope, attempt.channel_id, message, candidate);
    // Needs no comparison of lengths: a short read has already thrown, so the collected blocks
    // cover the range exactly.
    if (collect && !collected.empty())
        m_small_ranges.put(attempt.channel_id, message, attempt.start, attempt.end, joined(collected));
    co_return written;
}

// Holds the whole document in memory and returns it only when complete, so unlike the range paths
// it can change clients after a failure halfway. The candidates are taken in the order given,
// without ranking or affinity.
asio::awaitable<mtproto::Bytes>
TelegramRangeStreamer::download_direct(std::string channel_id, MessageId message_id, bool allow_main_fallback)
{
    const auto candidates = co_await candidate_clients(channel_id, message_id, allow_main_fallback, 1);
    std::exception_ptr last;
    for (const auto& candidate : candidates) {
        // The bot's shared lease: a small file is read with a bot the players already hold.
        AttemptLease lease;
        bool leased = false;
        // Declared anew for each candidate, so what a failed bot had downloaded does not end up in
        // front of the next one's bytes.
        mtproto::Bytes bytes;
        std::exception_ptr failure;
        try {
            if (candidate.is_bot) {
                lease = co_await acquire_attempt_lease(candidate, channel_id, nullptr);
                leased = true;
            }
            auto message = co_await get_message_from_client(candidate.client, channel_id, message_id);
            // A message without media holds std::monostate and is treated like a missing message.
            if (!message || std::holds_alternative<std::monostate>(message->media))
                throw FileNotFound("Messaggio o media non trovato (download_direct).");
            logger()->info("Download diretto con {} per channel={} message={}",
                           candidate.label,
                           channel_id,
                           message_id.value);
            mtproto::Progress no_progress;
            mtproto::DownloadTarget into = &bytes;
            std::exception_ptr download_failure;
            try {
                (void)co_await candidate.client->download_media(message->media, into, no_progress);
            } catch (...) {
                // Saved because the refresh below has to await, which a catch handler cannot do.
                download_failure = std::current_exception();
            }
            if (download_failure && is_reference_expired(download_failure)) {
                // The message carries a fresh reference: read it again and download once more.
                bytes.clear();
                message = co_await get_message_from_client(candidate.client, channel_id, message_id);
                if (!message || std::holds_alternative<std::monostate>(message->media))
                    throw FileNotFound("Media non trovato post-refresh.");
                (void)co_await candidate.client->download_media(message->media, into, no_progress);
            } else if (download_failure) {
                std::rethrow_exception(download_failure);
            }
            co_await mark_client_success(candidate, channel_id);
        } catch (...) {
            failure = std::current_exception();
        }
        // Without a failure the outcome is only a filler, so it means something only together with
        // `failure`.
        const auto outcome = failure ? classify(failure) : Outcome::failed;
        // A cancelled coroutine would throw again at the next await, before the lease could be
        // given back.
        if (failure && outcome == Outcome::cancelled)
            co_await asio::this_coro::reset_cancellation_state();
        // Comes before each way out below, so the lease is returned on success, on cancellation
        // and before the next bot is tried.
        if (leased)
            co_await release_attempt_lease(std::move(lease));
        if (!failure)
            co_return bytes;
        if (outcome == Outcome::cancelled || !candidate.is_bot)
            std::rethrow_exception(failure); // the user account is not retried with another client
        last = failure;
        const auto reason = failure_of(failure);
        // No message is passed along, so this failure names no file for the bot's rest probe.
        co_await mark_client_failure(candidate.client, channel_id, reason);
        logger()->warn("Download diretto bot {} fallito: {}", candidate.label, reason.message);
    }
    // The last bot's failure is the one reported; the text below is left for the case of an empty
    // candidate list.
    if (last)
        std::rethrow_exception(last);
    throw FileNotFound("Nessun client disponibile per download diretto.");
}

} // namespace qv::streaming
