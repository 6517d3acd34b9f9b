/*
 * Acts out what surrounds a simulated remote call: latency, injected faults and the log entry. A
 * file part enters at fetch_file_part, has one fault taken for it, and reaches serve_file_part,
 * which reads the bytes, charges them to the wire and records the call. Errors raised there are
 * logged and rethrown by record_failure, while a time-out of the whole fetch is logged by
 * fetch_file_part, because the work has been cancelled by then. Each Wire keeps its own bandwidth
 * state; the connection id counter is shared by the whole process.
 */
#include "mtproto/sim/detail/connection.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <cmath>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mtproto::sim {

namespace {

constexpr const char* kGetFile = "upload.getFile";

// Starts at 1, as 0 is what a CallRecord holds when no connection was set.
std::atomic<std::uint64_t> g_next_connection_id{1};

CallRecord
file_record(const CallContext& ctx, const Caller& who, std::uint64_t connection, const FilePartRequest& r)
{
    CallRecord record;
    record.account_id = ctx.account_id;
    record.client_id = who.client_id;
    record.method = kGetFile;
    record.outcome = "ok";
    record.dc_id = who.dc_id;
    record.connection = connection;
    record.file_part = FilePartCall{r.offset, r.limit};
    record.summary = "offset=" + std::to_string(r.offset) + " limit=" + std::to_string(r.limit);
    return record;
}

/// A fault that holds the answer back for a while: the call then needs its time-out.
bool delays(const std::optional<Action>& fault)
{
    return fault && (fault->kind == Action::Kind::delay || fault->kind == Action::Kind::stall);
}

/// The server's side of a getFile once its round trip is over, with the fault taken for it.
Task<SharedBytes> serve_file_part(std::shared_ptr<Server> server,
                                  Wire& wire,
                                  Caller who,
                                  std::uint64_t connection,
                                  FilePartRequest request,
                                  CallContext ctx,
                                  std::optional<Action> fault)
{
    // Filled in before anything can throw, so a failure is logged with the same offset and limit
    // as a success.
    auto record = file_record(ctx, who, connection, request);
    std::exception_ptr failure;
    try {
        std::optional<int> cut;
        if (fault && fault->kind == Action::Kind::short_read)
            cut = std::max(0, fault->code);
        else if (fault && fault->kind != Action::Kind::landed_then)
            co_await apply_fault(server->clock(), *fault, kGetFile, std::nullopt);
        SharedBytes bytes = server->get_file(who, request);
        // The cut is clamped to the size of the part: of 1000 bytes, a fault code of 300 leaves
        // 700, and one of 5000 leaves an empty answer.
        if (cut)
            bytes = bytes.slice(0, bytes.size() - std::min(bytes.size(), static_cast<std::size_t>(*cut)));
        // Charges just the bytes left after a cut. The record is stamped after this wait, so its
        // time is when the answer has fully crossed.
        co_await wire.transfer(bytes.size());
        record.file_bytes = static_cast<std::int64_t>(bytes.size());
        record.time = server->clock().system_now();
        server->calls().record(std::move(record));
        co_return bytes;
    } catch (const Error&) {
        // A cancellation surfaces as operation_aborted, not as an Error, and passes this handler
        // unlogged. That keeps a timed-out request from being logged both here and in
        // fetch_file_part.
        failure = std::current_exception();
    }
    record_failure(*server, std::move(record), failure);
}

// The path for a wire with latency. The fault is taken after the round trip, so concurrent
// requests draw faults in the order they arrive, not in the order they were sent.
Task<SharedBytes> answer_file_part(
    std::shared_ptr<Server> server, Wire& wire, Caller who, std::uint64_t connection, FilePartRequest request)
{
    co_await wire.round_trip();
    auto ctx = server->file_context(who);
    ctx.offset = request.offset;
    auto fault = server->faults().take(ctx);
    co_return co_await serve_file_part(
        std::move(server), wire, who, connection, std::move(request), std::move(ctx), std::move(fault));
}

} // namespace

// Rethrows once to learn the type, then again to pass the same exception on. The RpcError handler
// comes first because the first match wins and the general one would log a kind instead of the raw
// name. An exception that is not an Error leaves from the first rethrow, unlogged. The pointer
// must not be null.
void record_failure(Server& server, CallRecord record, std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RpcError& e) {
        record.outcome = e.raw_name();
    } catch (const Error& e) {
        record.outcome = std::string(e.kind_name());
    }
    record.time = server.clock().system_now();
    server.calls().record(std::move(record));
    std::rethrow_exception(failure);
}

// Other RpcError codes, other ClientError kinds (a local time-out among them) and foreign
// exceptions all give false.
bool is_resent(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RpcError& e) {
        return e.code() == 500 || e.code() == -503;
    } catch (const ClientError& e) {
        return e.errc() == ClientErrc::connection_lost;
    } catch (...) {
        return false;
    }
}

std::uint64_t next_connection_id()
{
    return g_next_connection_id++;
}

// The model and the clock are held by reference: both must outlive the wire, and a change to the
// model applies from the next wait on.
Wire::Wire(const LatencyModel& model, qv::Clock& clock)
    : m_model(model)
    , m_clock(clock)
{}

bool Wire::instant() const
{
    return m_model.per_call.count() <= 0 && m_model.jitter.count() <= 0 && m_model.bytes_per_second <= 0;
}

Task<void> Wire::round_trip()
{
    // With per_call at 15 ms and jitter at 5 ms, the wait is 15 to 20 ms, both ends included.
    auto total = m_model.per_call;
    if (m_model.jitter.count() > 0)
        total += std::chrono::milliseconds(
            std::uniform_int_distribution<std::int64_t>(0, m_model.jitter.count())(m_jitter));
    if (total.count() > 0)
        co_await m_clock.sleep_for(total);
}

Task<void> Wire::transfer(std::size_t bytes)
{
    if (m_model.bytes_per_second <= 0 || bytes == 0)
        co_return;
    const auto now = m_clock.steady_now();
    // An answer starts when the wire is free, and idle time is not saved up. At 1000 bytes per
    // second, two 500-byte answers begun together at 0 s end at 0.5 s and 1 s.
    const auto start = std::max(now, m_free_at);
    const auto cost = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / m_model.bytes_per_second));
    const auto end = start + cost;
    // Booked before the wait, so a transfer that begins while this one sleeps queues behind it.
    m_free_at = end;
    // If the wait is cut short while this answer is still queued, start lies in the future, and
    // falling back to it keeps the time of the answers ahead.
    try {
        co_await m_clock.sleep_until(end);
    } catch (...) {
        // An answer given up frees the rest of its share, unless a later one already queued behind it.
        if (m_free_at == end)
            m_free_at = std::max(start, m_clock.steady_now());
        throw;
    }
}

Task<void> apply_fault(qv::Clock& clock,
                       const Action& action,
                       const char* method,
                       std::optional<std::chrono::milliseconds> stall)
{
    switch (action.kind) {
    case Action::Kind::rpc:
        throw RpcError(action.code, action.raw_name, method);
    case Action::Kind::delay:
        // The caller gives up at its request time-out, as the network client does, however long the
        // server would have held the answer.
        if (stall && action.duration > *stall) {
            // With a limit of 10 s, a delay of 60 s fails after 10 s, but one of exactly 10 s runs
            // its course and the call goes on.
            co_await clock.sleep_for(*stall);
            throw ClientError::timeout(std::chrono::duration<double>(*stall).count());
        }
        co_await clock.sleep_for(action.duration);
        co_return;
    case Action::Kind::stall:
        if (!stall) {
            co_await clock.sleep_until(std::chrono::steady_clock::time_point::max());
            co_return; // unreachable in practice: only the caller's time-out or cancellation ends it
        }
        co_await clock.sleep_for(*stall);
        throw ClientError::timeout(std::chrono::duration<double>(*stall).count());
    case Action::Kind::disconnect:
        throw ClientError::connection_lost();
    case Action::Kind::transport:
        if (action.code == -1)
            throw ClientError::connection_reset();
        throw ClientError::invalid_buffer(action.code);
    case Action::Kind::session_locked:
        throw ClientError::session_locked();
    case Action::Kind::cdn_redirect:
        throw ClientError::unexpected_answer("upload.fileCdnRedirect");
    case Action::Kind::landed_then:
    case Action::Kind::no_message:
    case Action::Kind::short_read:
    case Action::Kind::lose_part:
        co_return; // these act on the answer, not before the call
    }
}

Task<void> apply_fault_until_closed(qv::Clock& clock,
                                    const Action& action,
                                    const char* method,
                                    std::optional<std::chrono::milliseconds> stall,
                                    std::shared_ptr<asio::steady_timer> closed)
{
    // Just these two kinds wait, so just they can be overtaken by a close; the rest need no race.
    if (!closed || (action.kind != Action::Kind::delay && action.kind != Action::Kind::stall)) {
        co_await apply_fault(clock, action, method, stall);
        co_return;
    }
    // The result is a bool because unless() wraps it in an optional, which cannot hold void. The
    // arguments are passed as parameters, not captured, so they live in the coroutine's own frame.
    auto acted = [](qv::Clock* c, const Action* a, const char* m, std::optional<std::chrono::milliseconds> s) -> Task<bool> {
        co_await apply_fault(*c, *a, m, s);
        co_return true;
    };
    auto on_close = [](std::shared_ptr<asio::steady_timer> timer) -> Task<void> {
        boost::system::error_code ec;
        // Cancelling the timer completes the wait with an error code. Redirecting it makes this a
        // normal return, which unless() reads as the interruption; thrown, it would come out as a
        // failure instead. Expiry of the timer counts as a close too.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    const std::optional<bool> done = co_await unless(acted(&clock, &action, method, stall), on_close(std::move(closed)));
    if (!done)
        throw ClientError::disconnected();
}

// The wire is used by reference across the waits and must outlive the call; the shared pointer
// keeps the server alive.
Task<std::optional<SharedBytes>> fetch_file_part(std::shared_ptr<Server> server,
                                                 Wire& wire,
                                                 Caller who,
                                                 std::uint64_t connection,
                                                 FilePartRequest request,
                                                 std::chrono::milliseconds timeout,
                                                 qv::AsyncEvent* closing)
{
    auto& clock = server->clock();
    std::optional<Task<SharedBytes>> work;
    // The fault is taken here, not in answer_file_part, because it decides whether a time-out is
    // needed. Each path takes a fault once per request, so a queued fault is not used up twice.
    if (wire.instant()) {
        auto ctx = server->file_context(who);
        ctx.offset = request.offset;
        auto fault = server->faults().take(ctx);
        // Read now, because the next statement moves the fault into the task.
        const bool waits = delays(fault);
        work.emplace(
            serve_file_part(server, wire, who, connection, request, std::move(ctx), std::move(fault)));
        if (!waits)
            co_return co_await std::move(*work);
    } else {
        work.emplace(answer_file_part(server, wire, who, connection, request));
    }
    try {
        // The limit covers everything left to do: round trip, fault and transfer together.
        auto timed = within(clock, timeout, std::move(*work));
        if (!closing)
            co_return co_await std::move(timed);
        co_return co_await unless(std::move(timed), closing->wait());
    } catch (const ClientError& e) {
        // Other failures were logged by serve_file_part. It passes no limit to apply_fault, so a
        // fault does not raise a time-out itself, and one seen here comes from within().
        if (e.errc() != ClientErrc::timeout)
            throw;
        // The server kept the request: the log shows it given up.
        auto record = file_record(server->file_context(who), who, connection, request);
        record.time = clock.system_now();
        record.outcome = std::string(e.kind_name());
        server->calls().record(std::move(record));
        throw;
    }
}

} // namespace mtproto::sim
