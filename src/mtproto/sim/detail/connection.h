#pragma once

// Internal to the simulator: what a client's connection does around each remote call (latency, faults,
// the call log), shared by SimClient and its media connections.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <random>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_primitives.h"
#include "base/blocking_check.h"
#include "base/clock.h"
#include "mtproto/errors.h"
#include "mtproto/sim/server.h"

namespace mtproto::sim {

/// Ids of connections, drawn with the client ids, so that no two connections in the call log look alike.
[[nodiscard]] std::uint64_t next_connection_id();

/// One connection's share of the latency model, on the server's clock: a request waits per_call plus up to
/// jitter (the round trip), and the answers of this connection share its bytes_per_second, one after the
/// other. Other connections are not slowed. Thread: the owner's executor.
class Wire
{
public:
    Wire(const LatencyModel& model, qv::Clock& clock);

    /// No latency and no cap: an answer crosses at once, so nothing can overtake it on the way.
    [[nodiscard]] bool instant() const;

    Task<void> round_trip();
    /// Waits until `bytes` more have crossed this connection.
    Task<void> transfer(std::size_t bytes);

private:
    const LatencyModel& m_model;
    qv::Clock& m_clock;
    std::chrono::steady_clock::time_point m_free_at{};
    std::mt19937 m_jitter{std::random_device{}()};
};

/// Waits for `work`, unless `interrupt` completes first: `work` is then cancelled and the answer is nullopt.
/// The caller's cancellation reaches both and surfaces as operation_aborted.
template <class T> Task<std::optional<T>> unless(Task<T> work, Task<void> interrupt)
{
    namespace ex = asio::experimental;
    auto executor = co_await asio::this_coro::executor;
    auto outcome =
        co_await ex::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                         asio::co_spawn(executor, std::move(interrupt), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(outcome);
    if (order[0] == 0) {
        if (const auto& failure = std::get<1>(outcome))
            std::rethrow_exception(failure);
        co_return std::optional<T>(std::move(std::get<2>(outcome)));
    }
    if (const auto& failure = std::get<3>(outcome))
        std::rethrow_exception(failure); // the interruption was cancelled: the caller was
    co_return std::nullopt;
}

/// Waits for `work`, or throws ClientError::timeout once `timeout` on `clock` has passed first (the work
/// is then cancelled).
template <class T> Task<T> within(qv::Clock& clock, std::chrono::milliseconds timeout, Task<T> work)
{
    auto result = co_await unless(std::move(work), clock.sleep_for(timeout));
    if (!result)
        throw ClientError::timeout(std::chrono::duration<double>(timeout).count());
    co_return std::move(*result);
}

/// The sends a no_message fault answers without their message.
[[nodiscard]] inline bool is_message_send(std::string_view method)
{
    return method == "messages.sendMedia" || method == "messages.sendMessage";
}

/// Acts out a fault that replaces or delays the answer. `stall` is the caller's request time-out: it bounds a
/// stalled call and a delay longer than it, which then fail as timed out (nullopt: they wait until the
/// caller gives up).
Task<void> apply_fault(qv::Clock& clock,
                       const Action& action,
                       const char* method,
                       std::optional<std::chrono::milliseconds> stall);

/// apply_fault, where a delay or a stall is ended by the close of the connection the call went out on
/// (`closed` is cancelled by the client's disconnect): ClientError::disconnected, as a real close does.
Task<void> apply_fault_until_closed(qv::Clock& clock,
                                    const Action& action,
                                    const char* method,
                                    std::optional<std::chrono::milliseconds> stall,
                                    std::shared_ptr<asio::steady_timer> closed);

/// Logs a failed call with its outcome (the raw name of a Telegram refusal, else the local failure's kind)
/// and rethrows it.
[[noreturn]] void record_failure(Server& server, CallRecord record, std::exception_ptr failure);

/// What a client re-sends after reconnecting: a lost connection, an internal error (500), a server
/// time-out (-503).
[[nodiscard]] bool is_resent(const std::exception_ptr& failure);

/// One remote call on a connection: the round trip, faults, the handler and the call log. Not retried.
/// With `part` (a save of that file part), a lose_part fault for it answers without running the handler.
template <class F>
auto call_once(Server& server,
               Wire& wire,
               Caller who,
               std::uint64_t connection,
               const char* method,
               std::optional<PeerId> peer,
               F handler,
               std::chrono::milliseconds stall,
               std::optional<int> part,
               std::shared_ptr<asio::steady_timer> closed = nullptr) -> Task<std::invoke_result_t<F&, const Caller&>>
{
    using R = std::invoke_result_t<F&, const Caller&>;
    co_await wire.round_trip();
    auto ctx = server.context(who, method, peer);
    ctx.part = part;
    const auto fault = server.faults().take(ctx);
    if (fault && fault->kind == Action::Kind::lose_part) {
        CallRecord lost{{}, ctx.account_id, who.client_id, method, peer, {}, "ok", who.dc_id, connection, {}};
        lost.summary = "part=" + std::to_string(part.value_or(-1)) + " lost";
        lost.saved_part = part;
        lost.time = server.clock().system_now();
        server.calls().record(std::move(lost));
        co_return R{};
    }
    if (fault && fault->kind == Action::Kind::no_message && std::string_view(method).ends_with(".getMessages")) {
        // The message went between a listing and this read: the answer holds nothing.
        CallRecord empty{{}, ctx.account_id, who.client_id, method, peer, "no message", "ok", who.dc_id, connection, {}};
        empty.time = server.clock().system_now();
        server.calls().record(std::move(empty));
        co_return R{};
    }
    CallRecord record{{}, ctx.account_id, who.client_id, method, peer, {}, "ok", who.dc_id, connection, {}};
    record.saved_part = part;
    std::exception_ptr failure;
    try {
        if (fault && fault->kind == Action::Kind::no_message && is_message_send(method))
            throw ClientError::unexpected_answer("updates"); // answered without the message; nothing lands
        if (fault && fault->kind != Action::Kind::landed_then)
            co_await apply_fault_until_closed(server.clock(), *fault, method, stall, closed);
        R result = [&] {
            // The simulated server's own store work stands for Telegram's, not for the caller's loop.
            const qv::BlockingAllowed telegram_side;
            return handler(who);
        }();
        if (fault && fault->kind == Action::Kind::landed_then && fault->then)
            co_await apply_fault_until_closed(server.clock(), *fault->then, method, stall, closed);
        record.time = server.clock().system_now();
        server.calls().record(std::move(record));
        co_return result;
    } catch (const Error&) {
        failure = std::current_exception();
    }
    record_failure(server, std::move(record), failure);
}

/// upload.getFile on a connection, at most `timeout` long: the round trip, faults, the server's rules, the
/// answer's share of the bandwidth and the call log. A call its caller cancels leaves no record. With
/// `closing`, the connection's close ends a call that waits on the way (nullopt). An answer that nothing
/// makes wait (an instant wire, no delaying fault) is given at once: no timer, no race, no hop.
Task<std::optional<SharedBytes>> fetch_file_part(std::shared_ptr<Server> server,
                                                 Wire& wire,
                                                 Caller who,
                                                 std::uint64_t connection,
                                                 FilePartRequest request,
                                                 std::chrono::milliseconds timeout,
                                                 qv::AsyncEvent* closing = nullptr);

} // namespace mtproto::sim
