/*
 * Repeats a Telegram send until it succeeds, is cancelled or fails for good. A failure is sorted
 * into one row, and the row decides whether to rethrow it, sleep out a flood wait, or check for a
 * landed message and back off, usually after a reconnect. A stall monitor can run beside a send:
 * it drops the connection and turns the outcome into a data-loss error, which the loop can retry.
 * These steps share one LaneRetryEnv with its cancel flag and client. The free functions pick a
 * faster endpoint, compare the local clock with web servers and time round trips.
 */
#include "transfers/upload/lane_retry.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/async_primitives.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/text/ascii.h"
#include "mtproto/errors.h"
#include "transfers/upload/progress_watchdog.h"
#include "transfers/upload/upload_client.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// Bounds how long a cancel can go unseen during a back-off or flood wait.
constexpr auto kSleepSlice = 250ms;
constexpr auto kPauseStep = 50ms;
constexpr auto kMonitorPeriod = 1s;
constexpr auto kValueErrorWait = 200ms;
constexpr auto kReconnectPause = 1s;

constexpr const char* kDefaultClockUrls =
    "https://api.telegram.org/,https://www.gstatic.com/generate_204,https://www.cloudflare.com/cdn-cgi/trace";

// Asio reports a cancelled operation as operation_aborted, so this error means the loop is being
// stopped and not that the network failed.
bool is_loop_cancel(const std::exception& e)
{
    const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
    return sys && sys->code() == asio::error::operation_aborted;
}

/// What a failure is, in the order the retry table asks.
enum class Row
{
    cancelled,
    flood,
    runtime_recoverable,
    runtime_fatal,
    rights,
    // The two kinds share a log line and a short wait, but data loss reconnects first and an
    // invalid argument does not.
    value_or_data_loss,
    network,
    other_recoverable,
    fatal,
};

// The tests overlap, so their order decides the row: a flood wait must be caught before the
// general checks, which could otherwise claim it.
Row classify(const std::exception& e)
{
    if (is_loop_cancel(e) || dynamic_cast<const UploadCanceled*>(&e))
        return Row::cancelled;
    // Tests that a value is present, not that it is positive: a flood refusal with 0 seconds still
    // lands in this row.
    if (flood_wait_seconds(e))
        return Row::flood;
    const bool recoverable = is_recoverable_telegram_error(e);
    // std::system_error derives from std::runtime_error, so it is let through here to reach the
    // network test below. boost::system::system_error is a runtime_error of its own and is settled
    // on this line.
    if (dynamic_cast<const std::runtime_error*>(&e) && !dynamic_cast<const std::system_error*>(&e))
        return recoverable ? Row::runtime_recoverable : Row::runtime_fatal;
    if (is_rights_refusal(e))
        return Row::rights;
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const TelegramUploadDataLoss*>(&e))
        return Row::value_or_data_loss;
    if (is_network_kind(e))
        return Row::network;
    return recoverable ? Row::other_recoverable : Row::fatal;
}

// The line is a run-time format string, so {reason} is the one placeholder it may hold; fmt throws
// on an unknown name.
std::string with_reason(const std::string& line, const std::exception& e)
{
    return fmt::format(fmt::runtime(line), fmt::arg("reason", safe_reason(&e)));
}

} // namespace

int retry_delay_for(const std::exception& error, int attempt, const UploadTunables& tunables)
{
    const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error);
    const bool rate = (rpc && rpc->code() == 429) ||
                      std::string_view(error.what()).find("HTTP code 429") != std::string_view::npos;
    // An attempt below 1 counts as 1, so the delay does not drop to zero or go negative because of
    // the attempt number.
    const auto steps = static_cast<std::int64_t>(std::max(attempt, 1));
    if (rate)
        return static_cast<int>(std::min<std::int64_t>(tunables.retry_flood_sleep * steps, 300));
    // Linear growth with a ceiling: with retry_sleep at 10, attempt 3 waits 30 s and attempt 12
    // waits 90 s instead of 120.
    return static_cast<int>(std::min<std::int64_t>(tunables.retry_sleep * steps, 90));
}

std::optional<int> flood_wait_seconds(const std::exception& error)
{
    const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error);
    if (!rpc || (rpc->name() != "FLOOD_WAIT" && rpc->name() != "FLOOD_PREMIUM_WAIT"))
        return std::nullopt;
    // A refusal that carries no number becomes 0, which keeps it apart from nullopt, the answer
    // for an error that is no flood wait.
    return rpc->seconds().value_or(0);
}

// The sinks are optional; calling an empty std::function would throw, so an unset one drops the
// line.
void LaneRetry::log(const std::string& line) const
{
    if (m_env.log)
        m_env.log(line);
}

void LaneRetry::debug(const std::string& line) const
{
    if (m_env.debug)
        m_env.debug(line);
}

mtproto::Task<void> LaneRetry::cancellable_sleep(std::chrono::milliseconds duration)
{
    // The deadline is fixed once, so a slice that overruns shortens the next ones instead of
    // lengthening the whole wait. 600 ms is slept as 250, 250 and 100.
    const auto until = m_env.clock->steady_now() + duration;
    for (;;) {
        // Checked ahead of the deadline, so even a zero wait throws when the job is already
        // cancelled.
        if (m_env.cancel->load())
            throw UploadCanceled();
        const auto now = m_env.clock->steady_now();
        if (now >= until)
            co_return;
        const std::chrono::steady_clock::duration left = until - now;
        const std::chrono::steady_clock::duration slice = kSleepSlice;
        co_await m_env.clock->sleep_for(std::min(left, slice));
    }
}

mtproto::Task<void> LaneRetry::wait_while_paused()
{
    // A cancel also breaks the pause; the test after the loop then turns it into UploadCanceled,
    // whether or not there was a pause.
    while (m_env.pause->load() && !m_env.cancel->load())
        co_await m_env.clock->sleep_for(kPauseStep);
    if (m_env.cancel->load())
        throw UploadCanceled();
}

// `attempt` is the one that just failed, so the line shows the next: after attempt 1 of 5 it reads
// "Retry 2/5".
mtproto::Task<void>
LaneRetry::back_off(const std::string& class_name, int seconds, int attempt, const std::string& context)
{
    log(fmt::format("⚠️ Rete Telegram instabile su {}: {}. Retry {}/{} tra {}s.",
                    context,
                    class_name,
                    attempt + 1,
                    m_env.tunables->file_retries,
                    seconds));
    co_await cancellable_sleep(std::chrono::seconds(seconds));
}

mtproto::Task<void> LaneRetry::sleep_before_retry(const std::exception& error, int attempt, const std::string& context)
{
    // Name and delay are taken from the error before the wait starts; the temporary name lives
    // until this co_await expression ends.
    co_await back_off(error_class_name(error), retry_delay_for(error, attempt, *m_env.tunables), attempt, context);
}

// Fewer parts in flight put less load on a shaky connection. In run_attempts this must follow
// prepare_retry, whose reconnect sets the parallelism back to part_blocks and would undo the
// reduction.
void LaneRetry::stabilize_upload_parallelism_for_retry(int attempt, const std::string& context)
{
    if (!m_env.client || m_env.part_blocks <= 1)
        return;
    const int current = m_env.client->parallel_upload_blocks();
    // With part_blocks 3 and 3 in use, attempt 1 lowers to 2 and later attempts to 1. Taking the
    // minimum with the current value keeps this step from raising the parallelism.
    const int target = std::min(attempt <= 1 ? m_env.part_blocks - 1 : 1, current);
    if (target >= current)
        return;
    const auto [previous, fresh] = m_env.client->reset_upload_parallelism(target);
    log(fmt::format(
        "🎚️ Retry stabilizzato su {}: chunk client {}->{} per il prossimo tentativo.", context, previous, fresh));
}

// Throws only when connecting fails. Errors from the disconnect and from get_me go to the debug
// sink, and a cancel returns quietly, leaving it to the caller's next wait to throw
// UploadCanceled.
mtproto::Task<void> LaneRetry::recover_client(const std::string& context)
{
    if (m_env.cancel->load() || !m_env.client)
        co_return;
    log(fmt::format("🔌 Backend Telegram instabile su {}: riconnessione MTProto...", context));
    mtproto::Client& client = m_env.client->client();
    try {
        // The connection may already be gone, so a failure here must not prevent the new
        // connection.
        co_await client.disconnect();
    } catch (const std::exception& e) {
        debug(std::string("disconnect: ") + e.what());
    }
    co_await m_env.clock->sleep_for(kReconnectPause);
    // The pause above is slept in one piece, so the flag is read again before a connection is
    // opened for a cancelled job.
    if (m_env.cancel->load())
        co_return;
    // interrupt_upload_transport may have set this mark; it is cleared before connecting so that
    // the next attempt does not start out marked as cancelled.
    m_env.client->mark_upload_cancelled(false);
    try {
        co_await client.connect();
    } catch (const std::exception& e) {
        debug(std::string("riconnessione fallita: ") + e.what());
        // Leaves before the parallelism is restored. prepare_retry catches this, so the loop still
        // goes on to its next attempt.
        throw;
    }
    try {
        (void)co_await client.get_me();
    } catch (const std::exception& e) {
        debug(std::string("get_me: ") + e.what());
    }
    // Undoes an earlier reduction by stabilize_upload_parallelism_for_retry; the line is logged
    // only when the number really rose, for example 1->3.
    const int before = m_env.client->parallel_upload_blocks();
    const auto restored = m_env.client->reset_upload_parallelism(m_env.part_blocks);
    if (restored.second > before)
        log(fmt::format("🟢 Backend Telegram: ripristino chunk upload {}->{}", before, restored.second));
    log("✅ Backend Telegram riconnesso");
}

// Not a coroutine, so it cannot await the disconnect: it marks the client at once and hands the
// disconnect to the lane. Without a spawn function the mark is all that happens.
void LaneRetry::interrupt_upload_transport(const std::string& context)
{
    if (!m_env.client)
        return;
    m_env.client->mark_upload_cancelled(true);
    if (!m_env.spawn)
        return;
    auto client = m_env.client;
    // The client comes in as a parameter, not a capture: the coroutine frame then owns the
    // shared_ptr, while captures would die with this lambda before the task finished.
    auto disconnect = [](std::shared_ptr<UploadClient> c) -> mtproto::Task<void> {
        try {
            co_await c->client().disconnect();
        } catch (...) {
        }
    };
    debug("interruzione trasporto: " + context);
    m_env.spawn(disconnect(std::move(client)));
}

mtproto::Task<mtproto::Message>
LaneRetry::run_with_stall_watchdog(UploadProgressWatchdog& watchdog,
                                   const std::string& context,
                                   std::function<mtproto::Task<mtproto::Message>()> call)
{
    StallLines lines{"⏱️ Upload fermo su {context}: {reason}. Interrompo il tentativo e preparo il retry automatico.",
                     "Upload fermo"};
    co_return co_await run_with_stall_watchdog(watchdog, context, std::move(call), std::move(lines));
}

// Runs `call` to its end with a monitor beside it on the same executor. The call itself is not
// cancelled on a stall; it has to end through the dropped transport, and the outcome is decided
// after that.
mtproto::Task<mtproto::Message>
LaneRetry::run_with_stall_watchdog(UploadProgressWatchdog& watchdog,
                                   const std::string& context,
                                   std::function<mtproto::Task<mtproto::Message>()> call,
                                   StallLines lines)
{
    auto executor = co_await asio::this_coro::executor;
    auto stop = std::make_shared<asio::cancellation_signal>();
    auto done = std::make_shared<bool>(false);
    // Captureless for the same lifetime reason, with the flag and texts passed by value. `self`
    // and `dog` are plain pointers, so `finished` has to be tested before either is used again
    // after a wait.
    auto monitor = [](LaneRetry* self,
                      UploadProgressWatchdog* dog,
                      std::string ctx,
                      std::string line,
                      std::shared_ptr<bool> finished) -> mtproto::Task<void> {
        while (!*finished) {
            try {
                co_await self->m_env.clock->sleep_for(kMonitorPeriod);
            } catch (...) {
                // Reached when the stop signal aborts the sleep; a sleep that fails in another way
                // ends the monitor too.
                co_return;
            }
            if (*finished || self->m_env.cancel->load())
                co_return;
            // An empty reason means that no stall has been found. After the first stall the
            // monitor interrupts once and leaves.
            const std::string reason = dog->stall_reason();
            if (!reason.empty()) {
                self->log(fmt::format(fmt::runtime(line), fmt::arg("context", ctx), fmt::arg("reason", reason)));
                self->interrupt_upload_transport(ctx);
                co_return;
            }
        }
    };
    asio::co_spawn(executor,
                   monitor(this, &watchdog, context, lines.log, done),
                   // The signal must outlive the monitor's last wait: the completion handler keeps it.
                   asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));

    // Outcome and error are both stored so that the monitor is stopped and the client's mark
    // cleared on either path.
    std::exception_ptr failure;
    std::optional<mtproto::Message> result;
    try {
        result = co_await call();
    } catch (...) {
        failure = std::current_exception();
    }
    *done = true;
    // `done` is set before this signal, so the monitor finds it set however it wakes.
    stop->emit(asio::cancellation_type::total);
    // Read once, so that the two decisions below agree even if the flag changes in between. After
    // a cancel the mark stays set and the call's own outcome is passed on.
    const bool cancelled = m_env.cancel->load();
    if (!cancelled && m_env.client)
        m_env.client->mark_upload_cancelled(false);
    // A fired watchdog outranks the call's outcome, even a returned message: the transport was
    // cut, so the caller gets one error type, which run_attempts answers with a reconnect and the
    // landed check.
    if (watchdog.triggered() && !cancelled) {
        std::string reason = watchdog.stall_reason();
        // The watchdog can have fired and yet give no reason by now, so a fixed text fills the
        // gap.
        if (reason.empty())
            reason = "timeout progresso";
        throw TelegramUploadDataLoss(fmt::format("{} su {}: {}", lines.error, context, reason));
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

mtproto::Task<mtproto::Message> LaneRetry::run_attempts(const std::string& context,
                                                        const RetryLines& lines,
                                                        std::function<mtproto::Task<mtproto::Message>(int)> attempt,
                                                        LandedProbe landed)
{
    const int max = static_cast<int>(m_env.tunables->file_retries);
    for (int a = 1;; ++a) {
        co_await wait_while_paused();
        // Taken after the pause and anew for each attempt, so the landed check looks from the
        // start of this send and not from before a long pause.
        const mtproto::SysTime began = m_env.clock->system_now();
        std::exception_ptr failure;
        try {
            co_return co_await attempt(a);
        } catch (...) {
            // C++ forbids co_await inside a catch handler, so the error is kept and the waits
            // below run outside it.
            failure = std::current_exception();
        }
        // What the table needs of the failure, read once.
        Row row = Row::fatal;
        int flood = 0, delay = 0;
        bool data_loss = false;
        std::string retry_line, class_name;
        try {
            // Rethrown to get a typed reference. Something that is not a std::exception leaves the
            // row at fatal and is passed on unchanged.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            row = classify(e);
            flood = flood_wait_seconds(e).value_or(0);
            delay = retry_delay_for(e, a, *m_env.tunables);
            data_loss = dynamic_cast<const TelegramUploadDataLoss*>(&e) != nullptr;
            class_name = error_class_name(e);
            retry_line = with_reason(row == Row::value_or_data_loss ? lines.data
                                     : row == Row::network          ? lines.net
                                                                    : lines.telegram,
                                     e);
        } catch (...) {
        }
        // Aborted operations and UploadCanceled both leave as UploadCanceled, so callers see a
        // single type for a cancel.
        if (row == Row::cancelled)
            throw UploadCanceled();
        // With file_retries at 5 the fifth failure is rethrown; at 1 or less there is a single
        // attempt. A flood wait of 3600 s is still slept out, one of 3601 s ends the loop.
        if (row == Row::runtime_fatal || row == Row::rights || row == Row::fatal || a >= max ||
            (row == Row::flood && flood > kMaxFloodWaitSeconds))
            std::rethrow_exception(failure);
        // Counted before the landed check, so a failure settled by finding the message counts as a
        // retry as well.
        ++m_env.retries;
        if (row == Row::flood) {
            // Telegram refused the call: nothing landed and the connection is sound.
            log(fmt::format("⏳ FloodWait Telegram su {}: attendo {}s e riprovo.", context, flood));
            co_await cancellable_sleep(std::chrono::seconds(flood));
        } else {
            log(retry_line);
            // Reconnects for each kind that gets here except an invalid argument, where the
            // connection is not in doubt. A message that is found becomes the result, with no
            // back-off and no second send.
            std::optional<mtproto::Message> there = co_await prepare_retry(context, row != Row::value_or_data_loss || data_loss, landed, began);
            if (there)
                co_return std::move(*there);
            if (row == Row::runtime_recoverable)
                stabilize_upload_parallelism_for_retry(a, context);
            // These errors use a fixed short wait; the others use the delay that grows with the
            // attempt.
            if (row == Row::value_or_data_loss)
                co_await cancellable_sleep(kValueErrorWait);
            else
                co_await back_off(class_name, delay, a, context);
        }
    }
}

// Neither step may stop the retry: a std::exception from one is sent to debug, and a failed check
// then counts as no message found. The reconnect goes first so that the check can use the fresh
// connection.
mtproto::Task<std::optional<mtproto::Message>>
LaneRetry::prepare_retry(const std::string& context, bool reconnect, const LandedProbe& landed, mtproto::SysTime began)
{
    if (reconnect) {
        try {
            co_await recover_client(context);
        } catch (const std::exception& e) {
            debug(std::string("riconnessione: ") + e.what());
        }
    }
    // The answer may have been lost after the message landed: sending again would post it twice.
    std::optional<mtproto::Message> there;
    if (landed) {
        try {
            there = co_await landed(began);
        } catch (const std::exception& e) {
            debug(std::string("controllo messaggio: ") + e.what());
        }
    }
    co_return there;
}

std::vector<EndpointCandidate> dc_endpoint_candidates(const mtproto::ServerConfig& config, int dc_id)
{
    std::vector<EndpointCandidate> out;
    // The set drops repeats while the vector keeps the configuration's order, on which the tie
    // rule in choose_dc_endpoint depends.
    std::set<std::pair<std::string, int>> seen;
    auto add = [&](const std::string& ip, int port) {
        if (seen.insert({ip, port}).second)
            out.push_back({ip, port, std::nullopt});
    };
    for (const auto& option : config.dc_options) {
        if (option.id != dc_id || option.cdn || option.media_only || option.tcpo_only || option.ip.empty())
            continue;
        // An option without a port yields 443 and 80, one with 5222 yields 5222 and 80, and one
        // with 80 yields a single entry.
        const int port = option.port > 0 ? option.port : 443;
        add(option.ip, port);
        if (port != 80)
            add(option.ip, 80);
    }
    return out;
}

std::optional<EndpointCandidate> choose_dc_endpoint(const std::vector<EndpointCandidate>& measured,
                                                    const mtproto::ConnectionInfo& current)
{
    const EndpointCandidate* best = nullptr;
    // The strict comparison keeps the earlier of two equal times, and candidates without a
    // measurement are passed over.
    for (const auto& c : measured)
        if (c.millis && (!best || *c.millis < *best->millis))
            best = &c;
    if (!best)
        return std::nullopt;
    // Already on the fastest endpoint: a reconnect would gain nothing. Ports are compared as text,
    // so their types need not match.
    if (current.ip == best->ip && std::to_string(current.port) == std::to_string(best->port))
        return std::nullopt;
    return *best;
}

// The returned function holds a reference to `clock`, which must outlive it and the probes it
// starts.
EndpointProbe tcp_endpoint_probe(Clock& clock, std::chrono::milliseconds timeout)
{
    return [&clock, timeout](std::string ip, int port) -> mtproto::Task<std::optional<double>> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        boost::system::error_code ec;
        // Accepts literal IPv4 or IPv6 addresses; a host name is not resolved and gives none.
        const auto address = asio::ip::make_address(ip, ec);
        if (ec)
            co_return std::nullopt;
        asio::ip::tcp::socket socket(executor);
        const auto started = std::chrono::steady_clock::now();
        // redirect_error makes a refused connection complete normally with `ec` set. The race then
        // ends at once, whereas an exception would leave it waiting for the timeout.
        auto connect = socket.async_connect({address, static_cast<unsigned short>(port)},
                                            asio::redirect_error(asio::use_awaitable, ec));
        auto bound = clock.sleep_for(timeout);
        // The side that finishes first cancels the other. Index 0 is the connect, which still
        // needs `ec` checked; index 1 is the timeout.
        const auto outcome = co_await (std::move(connect) || std::move(bound));
        if (outcome.index() != 0 || ec)
            co_return std::nullopt;
        co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
}

mtproto::Task<bool> race_dc_endpoints_and_reconnect(mtproto::Client& client,
                                                   const EndpointProbe& probe,
                                                   const std::function<void(const std::string&)>& debug)
{
    try {
        const mtproto::ServerConfig config = co_await client.get_config();
        const mtproto::ConnectionInfo current = client.connection_info();
        if (current.dc_id == 0)
            co_return false;
        auto candidates = dc_endpoint_candidates(config, current.dc_id);
        // Probed one after another, so the connects do not compete with each other; six
        // unreachable candidates take about six timeouts.
        for (auto& c : candidates)
            c.millis = co_await probe(c.ip, c.port);
        const auto best = choose_dc_endpoint(candidates, current);
        if (!best)
            co_return false;
        // Set ahead of the reconnect, since the connect below is what should pick up the new
        // endpoint.
        client.set_home_endpoint(current.dc_id, best->ip, best->port);
        try {
            co_await client.disconnect();
        } catch (...) {
        }
        co_await client.connect();
        co_return true;
    } catch (const std::exception& e) {
        if (debug)
            debug(std::string("dc racing: ") + e.what());
    }
    co_return false;
}

std::vector<std::string> clock_check_urls()
{
    std::string text = env_text("QUIVERLY_CLOCK_CHECK_URLS").value_or("");
    // A variable that is unset, empty or only blanks selects the defaults. One holding just commas
    // does not, and gives an empty list.
    if (text::trim_ascii(text).empty())
        text = kDefaultClockUrls;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        // Without a further comma the count is huge and substr stops at the end of the text. "a,
        // ,b" gives a and b, as blank entries are skipped.
        const std::string url(text::trim_ascii(text.substr(start, comma - start)));
        if (!url.empty())
            out.push_back(url);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

namespace {

/// RFC 5322 / RFC 7231 date ("Sun, 06 Nov 1994 08:49:37 GMT"), or none.
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text)
{
    std::tm tm{};
    // strptime stops after the seconds and returns where it stopped, which leaves the zone to be
    // checked below. Day and month names follow the process's locale.
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (!end)
        return std::nullopt;
    const std::string zone(text::trim_ascii(end));
    // A missing zone is taken as UTC; another zone is refused, because its offset would be
    // mistaken for clock skew.
    if (!zone.empty() && zone != "GMT" && zone != "UTC" && zone != "+0000")
        return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the local zone. The date in the
    // example above gives 784111777.
    const std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

template <class Stream> std::optional<std::string> head_date(Stream& stream, const std::string& host, const std::string& target)
{
    http::request<http::empty_body> request{http::verb::head, target.empty() ? "/" : target, 11};
    request.set(http::field::host, host);
    request.set(http::field::user_agent, "Quiverly clock check");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true); // HEAD: no body follows
    // Stops after the headers. The status is not looked at, so a redirect or an error page serves
    // as well if it carries a date.
    http::read_header(stream, buffer, parser);
    const auto& response = parser.get();
    const auto it = response.find(http::field::date);
    if (it == response.end())
        return std::nullopt;
    return std::string(it->value());
}

// Returns none for an address it cannot use or a reply without a date; resolving, connecting, TLS
// and HTTP errors are thrown, and network_clock_skew_seconds goes on to the next address.
std::optional<std::string> fetch_date(const std::string& url, std::chrono::milliseconds timeout)
{
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return std::nullopt;
    const std::string scheme(parsed->scheme());
    const std::string host(parsed->host());
    const bool tls = scheme == "https";
    if (!tls && scheme != "http")
        return std::nullopt;
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
    // The path alone is requested; a query in the address is left out.
    std::string target(parsed->encoded_path());
    asio::io_context ioc;
    asio::ip::tcp::resolver resolver(ioc);
    const auto endpoints = resolver.resolve(host, port);
    if (!tls) {
        beast::tcp_stream stream(ioc);
        stream.expires_after(timeout);
        stream.connect(endpoints);
        return head_date(stream, host, target);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    // The server name has to be set before the handshake, as a server with several sites uses it
    // to choose its certificate.
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    beast::get_lowest_layer(stream).expires_after(timeout);
    beast::get_lowest_layer(stream).connect(endpoints);
    stream.handshake(asio::ssl::stream_base::client);
    return head_date(stream, host, target);
}

} // namespace

std::optional<double> network_clock_skew_seconds(const std::vector<std::string>& urls,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::system_clock::time_point local_now)
{
    for (const auto& url : urls) {
        std::optional<std::string> date;
        try {
            date = fetch_date(url, timeout);
        } catch (const std::exception&) {
            continue;
        }
        const auto remote = date ? parse_http_date(*date) : std::nullopt;
        if (!remote)
            continue;
        // Positive when the remote clock is ahead, meaning the local one is slow. `local_now` is
        // fixed by the caller, so time spent on the requests counts in the result.
        return std::chrono::duration<double>(*remote - local_now).count();
    }
    return std::nullopt;
}

std::string clock_skew_warning(std::optional<double> skew, std::int64_t warn_seconds)
{
    // An offset equal to the limit already warns. With a limit of 30, a skew of -45 gives "45s
    // (avanti)", since the local clock is fast.
    if (!skew || std::abs(*skew) < static_cast<double>(warn_seconds))
        return {};
    return fmt::format("⚠️ Orologio di sistema non sincronizzato: differenza circa {:.0f}s ({}). Telegram puo' "
                       "disconnettere l'upload: attiva la sincronizzazione automatica data/ora.",
                       std::abs(*skew),
                       *skew > 0 ? "indietro" : "avanti");
}

// `env` is held by reference and must outlive the task. The flag is read once per round, so the
// task can run on for an interval after a cancel unless it is aborted.
mtproto::Task<void> ping_telemetry(LaneRetryEnv& env, std::function<void(double rtt_ms)> line)
{
    while (!env.cancel->load()) {
        try {
            const auto started = env.clock->steady_now();
            (void)co_await env.client->client().get_config();
            line(std::chrono::duration<double, std::milli>(env.clock->steady_now() - started).count());
        } catch (const boost::system::system_error& e) {
            // An abort ends the task; other Boost system errors are dropped without a line, and
            // the next round tries again.
            if (e.code() == asio::error::operation_aborted)
                co_return;
        } catch (const std::exception& e) {
            if (env.debug)
                env.debug(std::string("telemetria: ") + e.what());
        }
        // Seconds become whole milliseconds, so a fraction such as 0.5 would give 500. The wait
        // starts after the reply, so rounds are spaced by the interval plus the round trip.
        co_await env.clock->sleep_for(std::chrono::milliseconds(static_cast<int>(PING_INTERVAL * 1000)));
    }
}

} // namespace qv::transfers::upload
