// The range streamer's entry points: range tasks with their GUI events and registry entries, the retry of a
// single-file range over clients with the player's stream session, and multi-part ranges.
#include "streaming/streamer/stream_tasks.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/logging.h"
#include "streaming/stream_event_port.h"
#include "streaming/streamer/detail/failure_reading.h"
#include "streaming/streamer/detail/stream_outcome.h"
#include "streaming/streamer/multi_candidate.h"
#include "streaming/streamer/range_streamer.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_rules.h"

namespace qv::streaming {

namespace asio = boost::asio;

namespace {

using detail::classify;
using detail::id_text;
using detail::Outcome;

constexpr std::size_t kReasonLength = 160;

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

double wall_seconds(const Clock& clock)
{
    return std::chrono::duration<double>(clock.system_now().time_since_epoch()).count();
}

using detail::what_of;

std::string cut(std::string text, std::size_t limit)
{
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

/// Ends the destination; its failure is of no interest once the stream is over.
asio::awaitable<void> end_destination(ByteDestination& destination)
{
    try {
        co_await destination.write_eof();
    } catch (const std::exception& e) {
        logger()->debug("write_eof fallito: {}", e.what());
    }
}

/// Counts the bytes that reached the destination: a range that failed before its first byte still has its
/// answer to give.
class CountedDestination final : public ByteDestination
{
public:
    explicit CountedDestination(std::shared_ptr<ByteDestination> inner)
        : m_inner(std::move(inner))
    {}

    asio::awaitable<void> write(ByteChunk bytes) override
    {
        const auto size = static_cast<std::int64_t>(bytes.size());
        co_await m_inner->write(std::move(bytes));
        m_written += size;
    }

    asio::awaitable<void> write_eof() override { co_await m_inner->write_eof(); }

    [[nodiscard]] std::int64_t written() const { return m_written; }

private:
    std::shared_ptr<ByteDestination> m_inner;
    std::int64_t m_written = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// StreamTask

namespace {

/// The body with total cancellation let through (a spawned coroutine only sees terminal by default).
asio::awaitable<void> cancellable(asio::awaitable<void> body)
{
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await std::move(body);
}

} // namespace

StreamTask StreamTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body)
{
    StreamTask task;
    task.m_state = std::make_shared<State>();
    task.m_state->executor = executor;
    auto state = task.m_state;
    asio::co_spawn(executor,
                   cancellable(std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                       state->failure = std::move(failure);
                       state->done = true;
                       state->finished.set();
                   }));
    return task;
}

asio::awaitable<void> StreamTask::wait() const
{
    if (!m_state)
        co_return;
    auto state = m_state;
    co_await state->finished.wait();
    if (state->failure)
        std::rethrow_exception(state->failure);
}

asio::awaitable<bool> StreamTask::wait_to_end() const
{
    bool cancelled = false;
    try {
        co_await wait();
    } catch (const std::exception& e) {
        if (!is_cancellation(e))
            throw;
        cancelled = true;
    }
    if (!cancelled)
        co_return false;
    co_await asio::this_coro::reset_cancellation_state();
    cancel();
    try {
        co_await wait();
    } catch (const std::exception&) {
    }
    co_return true;
}

void StreamTask::cancel() const
{
    if (!m_state)
        return;
    auto state = m_state;
    asio::post(state->executor, [state] {
        if (!state->done)
            state->signal.emit(asio::cancellation_type::total);
    });
}

bool StreamTask::running() const
{
    return m_state && !m_state->done;
}

// ---------------------------------------------------------------------------------------------------------
// Entry points

StartedStream TelegramRangeStreamer::start_stream_task(StreamTaskRequest request)
{
    std::optional<double> stream_id;
    if (request.emit_events)
        stream_id = active_streamers().add(wall_seconds(m_clock), weak_from_this());
    auto self = shared_from_this();
    const std::string id = id_text(stream_id);
    auto task =
        StreamTask::spawn(m_client->executor(), stream_to_destination(std::move(request), stream_id, id));
    {
        std::lock_guard lock(m_tasks_mutex);
        m_last_task = task;
        // A body that never had to wait (a range from the small-range cache) has already run to its
        // end and forgotten its id, though its task still finishes a moment later: kept now, it would
        // stay for good.
        if (stream_id && active_streamers().contains(*stream_id))
            m_stream_tasks[*stream_id] = task;
    }
    if (stream_id)
        logger()->info("Stream avviato con stream_id: {}", id);
    else
        logger()->debug("Stream interno avviato senza eventi UI.");
    return StartedStream{stream_id, task};
}

std::optional<double> TelegramRangeStreamer::start_stream(StreamTaskRequest request)
{
    request.initial_props.reset();
    request.stream_kind = "playback";
    return start_stream_task(std::move(request)).stream_id;
}

bool TelegramRangeStreamer::knows_stream_task(double stream_id) const
{
    std::lock_guard lock(m_tasks_mutex);
    return m_stream_tasks.contains(stream_id);
}

void TelegramRangeStreamer::cancel_stream(std::optional<double> stream_id)
{
    StreamTask task;
    {
        std::lock_guard lock(m_tasks_mutex);
        if (!stream_id) {
            task = m_last_task;
        } else if (const auto it = m_stream_tasks.find(*stream_id); it != m_stream_tasks.end()) {
            task = it->second;
        }
    }
    if (task && task.running()) {
        task.cancel();
        logger()->info("Task di streaming cancellato: stream_id={}", id_text(stream_id));
        return;
    }
    logger()->info("Nessun task di streaming attivo da cancellare: stream_id={}", id_text(stream_id));
}

asio::awaitable<void> TelegramRangeStreamer::stream_to_destination(StreamTaskRequest request,
                                                                   std::optional<double> stream_id,
                                                                   std::string id)
{
    const auto forget_task = [this, stream_id] {
        if (!stream_id)
            return;
        active_streamers().remove(*stream_id);
        std::lock_guard lock(m_tasks_mutex);
        m_stream_tasks.erase(*stream_id);
    };
    FileProperties props = request.initial_props.value_or(FileProperties{});
    if (props.file_name.empty()) {
        std::exception_ptr failure;
        try {
            props = co_await get_file_properties(request.channel_id, request.message_id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            forget_task();
            std::rethrow_exception(failure);
        }
    }
    const std::string file_name = props.file_name.empty() ? "file" : props.file_name;
    const bool reporting = stream_id && m_services.events;
    if (reporting) {
        m_services.events->report_started(file_name,
                                          request.client_address,
                                          event_user_agent(request.user_agent, request.stream_kind),
                                          *stream_id);
        m_services.events->report_progress(file_name,
                                           request.client_address,
                                           range_position_progress(request.start, props.file_size),
                                           *stream_id);
        logger()->info("PLAY: file={}, ip={}, stream_id={}", file_name, request.client_address, id);
    } else {
        logger()->debug("PLAY interno: file={}", file_name);
    }

    const auto destination = request.destination;
    const auto address = request.client_address;
    std::shared_ptr<CountedDestination> counted;
    if (destination) {
        counted = std::make_shared<CountedDestination>(destination);
        request.destination = counted;
    }
    std::exception_ptr failure;
    try {
        const std::string scope = request.client_address + ":" + file_name;
        int threshold = request.part_threshold.value_or(0);
        if (!request.part_threshold)
            threshold = co_await part_threshold();
        const int max_bots = target_bots_for_stream(
            limits(), &props, file_kind(file_name, props.mime_type), std::nullopt, threshold);
        auto session =
            co_await m_sessions.get_session(scope, file_name, props.mime_type, request.stream_kind, max_bots);
        request.initial_props = props;
        co_await stream_to_destination_with_retry(
            std::move(request), stream_id, scope, std::move(session), threshold);
    } catch (...) {
        failure = std::current_exception();
    }
    const auto ending = classify(failure);
    if (ending == Outcome::cancelled) {
        co_await asio::this_coro::reset_cancellation_state(); // the end steps still run
        logger()->info("Streaming interrotto tramite cancellazione del task, stream_id: {}", id);
    } else if (ending == Outcome::client_closed) {
        logger()->info("STOP: client ha chiuso range stream_id={}", id);
    } else if (ending != Outcome::none) {
        logger()->error("Streaming error: {}", what_of(failure));
    }
    if (destination)
        co_await end_destination(*destination);
    if (reporting) {
        m_services.events->report_stopped(file_name, address, *stream_id);
        logger()->info("STOP: file={}, ip={}, stream_id={}", file_name, address, id);
    }
    forget_task();
    if (ending == Outcome::cancelled)
        std::rethrow_exception(failure);
    // Nothing reached the player: whoever awaits the task can still answer the failure.
    if ((ending == Outcome::failed || ending == Outcome::partial) && (!counted || counted->written() == 0))
        std::rethrow_exception(failure);
}

asio::awaitable<void> TelegramRangeStreamer::stream_to_destination_with_retry(StreamTaskRequest request,
                                                                              std::optional<double> stream_id,
                                                                              std::string scope,
                                                                              SessionPtr session,
                                                                              int threshold)
{
    const FileProperties initial = request.initial_props.value_or(FileProperties{});
    const std::string message = format_message_id(request.message_id);
    const bool probe = is_probe_kind(request.stream_kind);

    std::int64_t cached = 0;
    auto hit = small_range_hit(request.channel_id, request.message_id, request.start, request.end);
    if (hit)
        cached = co_await serve_small_range_hit(
            std::move(*hit), request.channel_id, request.message_id, request.start, request.destination);
    if (cached > 0)
        m_sessions.note_cache_hit(session.get(), cached);
    const std::int64_t start = request.start + cached;
    if (start > request.end)
        co_return;

    // Ranges that arrive together (a player opening a file) take the bots the first of them chooses,
    // rather than all asking the pool for the same bots at the same moment.
    StreamSessions::PublicationTurn publication;
    if (!m_sessions.publication_settled(session))
        publication = co_await m_sessions.await_publication(session);
    const std::string kind = session ? session->file_kind : file_kind(initial.file_name, initial.mime_type);
    int target = probe ? 1 : target_bots_for_stream(limits(), &initial, kind, std::nullopt, threshold);
    const SeekBurstRange burst_range{
        &initial, kind, start, request.end, request.stream_kind, request.channel_id, message};
    const std::string burst_reason = "seek_range";
    if (seek_burst_of(burst_range, session) > target)
        target = co_await apply_seek_burst(target, burst_range, session, burst_reason);
    if (can_use_raw_multi_candidate(kind, target)) {
        MultiCandidateRequest multi;
        multi.channel_id = request.channel_id;
        multi.message_id = request.message_id;
        multi.start = start;
        multi.end = request.end;
        multi.destination = request.destination;
        multi.chunk_size = request.chunk_size;
        multi.stream_id = stream_id;
        multi.max_bots = target;
        multi.session = session;
        multi.on_reader = request.on_reader;
        std::exception_ptr failure;
        try {
            (void)co_await stream_raw_getfile_multi_candidate(*this, std::move(multi));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return;
        if (classify(failure) != Outcome::failed)
            std::rethrow_exception(failure); // cancelled, closed, or bytes already written
        // Nothing of the range was written: the single-client path serves it whole.
        logger()->info(
            "raw_getfile multi-candidato non usato per kind={} stream={} channel={} message={}: {}",
            kind,
            id_text(stream_id),
            request.channel_id,
            message,
            what_of(failure));
    }

    const std::optional<int> one_bot = 1;
    auto candidates = rank_stream_candidates(
        co_await candidate_clients(request.channel_id, request.message_id, true, one_bot, session.get()));
    candidates =
        m_choice.apply_affinity(std::move(candidates), scope, request.channel_id, message, busy_probe());
    std::optional<std::string> hint;
    if (initial.stream_client_id)
        hint = std::to_string(*initial.stream_client_id);
    candidates = m_choice.apply_client_id_hint(std::move(candidates), hint, busy_probe());

    auto selection = co_await m_sessions.select_client(session, request.channel_id, message, candidates);
    if (selection) {
        std::vector<StreamCandidate> ordered{selection->candidate};
        for (auto& candidate : candidates) {
            if (candidate.client != selection->candidate.client)
                ordered.push_back(std::move(candidate));
        }
        candidates = std::move(ordered);
    }

    std::exception_ptr last;
    std::vector<bool> patient(candidates.size(), false);
    for (std::size_t at = 0; at < candidates.size(); ++at) {
        const auto candidate = candidates[at];
        // A patient second try of the session's bot is an attempt of its own, with its own lease.
        const bool selected = selection && !patient[at] && candidate.client == selection->candidate.client;
        const auto began = m_clock.steady_now();
        AttemptLease lease;
        bool leased = false;
        std::int64_t written = 0;
        std::exception_ptr failure;
        try {
            if (!selected && candidate.is_bot) {
                lease = co_await acquire_attempt_lease(candidate, request.channel_id, session);
                leased = true;
            }
            ClientAttempt attempt;
            attempt.candidate = candidate;
            attempt.channel_id = request.channel_id;
            attempt.message_id = request.message_id;
            attempt.start = start;
            attempt.end = request.end;
            attempt.destination = request.destination;
            attempt.chunk_size = request.chunk_size;
            attempt.stream_id = stream_id;
            attempt.affinity_scope = scope;
            attempt.session = session.get();
            attempt.on_reader = request.on_reader;
            attempt.hand_off = candidate.is_bot && !patient[at];
            attempt.props =
                get_cached_properties(request.channel_id, request.message_id, candidate.client.get());
            if (!attempt.props && props_are_raw_usable(initial) && candidate.client &&
                initial.stream_client_id == candidate.client->id())
                attempt.props = initial;
            written = co_await stream_to_destination_once(std::move(attempt));
        } catch (...) {
            failure = std::current_exception();
        }
        const auto ending = classify(failure);
        if (ending == Outcome::cancelled)
            co_await asio::this_coro::reset_cancellation_state(); // leases still go back
        if (ending == Outcome::none) {
            co_await mark_client_success(candidate, request.channel_id);
            m_choice.remember(scope, request.channel_id, message, candidate);
        } else if (ending == Outcome::failed || ending == Outcome::partial) {
            last = failure;
            forget_cached_properties(request.channel_id, request.message_id, candidate.client.get());
            if (ending == Outcome::failed) {
                const auto text = what_of(failure);
                const std::string reason_text = cut(text, kReasonLength);
                if (selected)
                    co_await m_sessions.drop_client(session, candidate.client, reason_text);
                if (candidate.is_bot) {
                    std::exception_ptr reason_failure = failure;
                    ClientFailure reason = ClientFailure::text("Exception", text);
                    try {
                        std::rethrow_exception(reason_failure);
                    } catch (const std::exception& e) {
                        reason = ClientFailure::from(e);
                    }
                    co_await mark_client_failure(
                        candidate.client, request.channel_id, reason, request.message_id);
                    logger()->warn("Stream cache props con bot {} fallita, provo candidato successivo: "
                                   "channel={} message={} error={}",
                                   candidate.label,
                                   request.channel_id,
                                   message,
                                   text);
                } else {
                    logger()->warn(
                        "Stream cache props con {} fallita, provo candidato successivo: channel={} "
                        "message={} error={}",
                        candidate.label,
                        request.channel_id,
                        message,
                        text);
                }
            }
        }
        if (selected) {
            const double elapsed = std::chrono::duration<double>(m_clock.steady_now() - began).count();
            co_await m_sessions.finish_client(session, *selection, failure ? 0 : written, elapsed);
        }
        if (leased)
            co_await release_attempt_lease(std::move(lease));
        if (ending == Outcome::none)
            co_return;
        if (ending != Outcome::failed)
            std::rethrow_exception(failure); // cancelled, closed, or bytes already written
        if (at + 1 == candidates.size() && !patient[at] && detail::is_bot_hand_off(failure))
            co_await add_hand_off_candidates(
                candidates, patient, request.channel_id, request.message_id, true, session.get());
    }
    if (last)
        std::rethrow_exception(last);
    throw FileNotFound("Nessun client disponibile per lo stream.");
}

asio::awaitable<void> TelegramRangeStreamer::stream_multipart_to_destination(MultipartStreamRequest request)
{
    std::optional<double> stream_id;
    if (request.emit_events)
        stream_id = active_streamers().add(wall_seconds(m_clock), weak_from_this());
    std::int64_t total = 0;
    for (const auto& part : request.parts)
        total += std::max<std::int64_t>(0, part.size);
    const std::string file_name = request.file_name.empty() ? "file" : request.file_name;
    const bool reporting = stream_id && m_services.events;
    const auto part_count = static_cast<std::int64_t>(request.parts.size());
    if (reporting) {
        m_services.events->report_started(file_name,
                                          request.client_address,
                                          event_user_agent(request.user_agent, request.stream_kind),
                                          *stream_id);
        m_services.events->report_progress(
            file_name, request.client_address, range_position_progress(request.start, total), *stream_id);
        logger()->info("PLAY multipart: file={}, parts={}, ip={}, stream_id={}",
                       file_name,
                       part_count,
                       request.client_address,
                       id_text(stream_id));
    } else {
        logger()->debug("PLAY multipart interno: file={}, parts={}", file_name, part_count);
    }

    auto destination = request.destination;
    const auto address = request.client_address;
    // The walk runs as a task of its own so cancel_stream can stop it by its id.
    auto task =
        StreamTask::spawn(m_client->executor(),
                          walk_parts(shared_from_this(), std::move(request), stream_id, total, file_name));
    {
        std::lock_guard lock(m_tasks_mutex);
        m_last_task = task;
        if (stream_id)
            m_stream_tasks[*stream_id] = task;
    }
    std::exception_ptr failure;
    try {
        co_await task.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    auto ending = classify(failure);
    if (ending == Outcome::cancelled) {
        co_await asio::this_coro::reset_cancellation_state();
        if (task.running()) {
            task.cancel(); // our caller was cancelled: stop the walk and let it end first
            try {
                co_await task.wait();
            } catch (...) {
            }
        }
    }
    if (ending == Outcome::client_closed) {
        logger()->info("STOP multipart: client ha chiuso range per file={}", file_name);
        failure = nullptr;
    }
    if (destination)
        co_await end_destination(*destination);
    if (stream_id) {
        if (m_services.events)
            m_services.events->report_stopped(file_name, address, *stream_id);
        active_streamers().remove(*stream_id);
        std::lock_guard lock(m_tasks_mutex);
        m_stream_tasks.erase(*stream_id);
        logger()->info(
            "STOP multipart: file={}, ip={}, stream_id={}", file_name, address, id_text(stream_id));
    }
    if (failure)
        std::rethrow_exception(failure);
}

asio::awaitable<void> TelegramRangeStreamer::walk_parts(std::shared_ptr<TelegramRangeStreamer> self,
                                                        MultipartStreamRequest request,
                                                        std::optional<double> stream_id,
                                                        std::int64_t total,
                                                        std::string file_name)
{
    const std::string scope = request.client_address + ":" + file_name;
    const int threshold = co_await self->part_threshold();
    const auto part_count = static_cast<std::int64_t>(request.parts.size());
    const int max_bots =
        target_bots_for_stream(self->limits(), nullptr, file_kind(file_name), part_count, threshold);
    const std::string no_mime;
    auto session =
        co_await self->m_sessions.get_session(scope, file_name, no_mime, request.stream_kind, max_bots);
    if (session && session->file_kind == kKindVideo) {
        session->raw_file_size = std::max(session->raw_file_size, total);
        session->raw_downscale_floor = video_downscale_floor(self->limits(), file_name, total);
    }
    // A later part must not end the body short because its reader is busy at that moment: it waits
    // (bounded) for one, as a first part's refusal is answered 503 before any byte.
    auto counted = std::make_shared<CountedDestination>(request.destination);
    request.destination = counted;
    std::int64_t offset = 0;
    for (const auto& part : request.parts) {
        const std::int64_t size = part.size;
        const std::int64_t part_start = offset;
        offset += std::max<std::int64_t>(0, size);
        if (size <= 0 || part_start + size - 1 < request.start || part_start > request.end)
            continue;
        PartRangeRequest range;
        range.channel_id = part.channel_id;
        range.message_id = part.message_id;
        range.start = std::max<std::int64_t>(0, request.start - part_start);
        range.end = std::min(size - 1, request.end - part_start);
        range.destination = request.destination;
        range.chunk_size = request.chunk_size;
        range.allow_main_fallback = request.allow_main_fallback;
        range.affinity_scope = scope;
        range.stream_id = stream_id;
        range.stream_kind = request.stream_kind;
        range.part_count = part_count;
        range.part_threshold = threshold;
        range.session = session;
        range.on_reader = request.on_reader;
        logger()->info("serve multipart part {}/{} range={}-{} file={}",
                       part.index ? std::to_string(*part.index) : std::string("?"),
                       part_count,
                       range.start,
                       range.end,
                       part.file_name);
        co_await self->stream_part_waiting_for_a_reader(std::move(range), counted->written() > 0);
        if (stream_id && self->m_services.events)
            self->m_services.events->report_progress(
                file_name, request.client_address, range_position_progress(request.start, total), *stream_id);
    }
}

asio::awaitable<std::int64_t>
TelegramRangeStreamer::stream_part_waiting_for_a_reader(PartRangeRequest request, bool body_started)
{
    const auto deadline =
        m_clock.steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(kPartReaderWaitSeconds));
    auto pause = std::chrono::milliseconds(100);
    for (;;) {
        std::exception_ptr failure;
        try {
            co_return co_await stream_message_range_with_retry(request);
        } catch (...) {
            failure = std::current_exception();
        }
        bool for_load = false;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            for_load = is_refusal_for_load(e);
        } catch (...) {
        }
        // Only a refusal for load before any byte of the part is waited out; a read failure, or one after
        // the part's first byte, ends the range as it stands.
        if (!body_started || !for_load || classify(failure) != Outcome::failed ||
            m_clock.steady_now() + pause > deadline)
            std::rethrow_exception(failure);
        logger()->info("Parte multipart in attesa di un lettore: channel={} message={} range={}-{}: {}",
                       request.channel_id,
                       request.message_id.value,
                       request.start,
                       request.end,
                       what_of(failure));
        co_await m_clock.sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

asio::awaitable<std::int64_t> TelegramRangeStreamer::stream_message_range(PartRangeRequest request)
{
    request.affinity_scope.clear();
    request.session.reset();
    co_return co_await stream_message_range_with_retry(std::move(request));
}

} // namespace qv::streaming
