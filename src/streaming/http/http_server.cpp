#include "streaming/http/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/async_primitives.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "base/text/ascii.h"
#include "streaming/http/error_response.h"
#include "streaming/http/host_policy.h"
#include "streaming/http/request_origin.h"
#include "streaming/http/response_stream.h"
#include "streaming/http/router.h"

namespace qv::streaming::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLingerBound = std::chrono::seconds(1); // reading what a refused client still sends
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr auto kAfterGrace = std::chrono::seconds(2); // for handlers to notice their closed connection
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr auto kLaneEndBound = std::chrono::seconds(10); // handlers still ending after their cancellation
constexpr std::size_t kFirstRead = 4096;                 // the first bytes of a request, read while it waits
constexpr std::string_view kMisdirectedText = "Host non servito da questo server";
constexpr std::string_view kBusyText = "Server occupato: troppe connessioni";
constexpr auto kRefusalReportSpacing = std::chrono::seconds(10);
// Descriptors kept for everything but connections (databases, Telegram, files, loops) when the connection
// limit follows the descriptor limit.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kMaxClosing = 64; // connections closed to make room whose descriptors are not yet free

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

/// Read errors that mean the client left or we are closing: no answer, no log line.
bool is_quiet_end(const boost::system::error_code& ec)
{
    return ec == beast_http::error::end_of_stream || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe ||
           ec == beast_http::error::partial_message;
}

beast_http::status status_for_read_error(const boost::system::error_code& ec)
{
    if (ec == beast_http::error::header_limit)
        return beast_http::status::request_header_fields_too_large;
    if (ec == beast_http::error::body_limit)
        return beast_http::status::payload_too_large;
    return beast_http::status::bad_request;
}

std::string address_text(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

/// Fills path and query from the request target; false for a target we do not serve.
bool parse_target(beast::string_view target, Request& request)
{
    const boost::core::string_view text(target.data(), target.size());
    auto parsed = !text.empty() && text.front() == '/' ? boost::urls::parse_origin_form(text)
                                                       : boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return false;
    const auto encoded_path = parsed->encoded_path();
    request.path = std::string(encoded_path.data(), encoded_path.size());
    if (request.path.empty())
        request.path = "/";
    for (const auto& param : parsed->params())
        request.query.emplace_back(param.key, param.value);
    // No dot segments: a target must name what it means.
    std::size_t start = 1;
    while (start <= request.path.size()) {
        const auto slash = request.path.find('/', start);
        const auto segment = percent_decode(
            std::string_view(request.path)
                .substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (segment == "." || segment == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

/// The host a request names (RFC 9112 §3.2): an absolute target's authority, else its one Host field.
struct NamedHost
{
    std::optional<std::string> host; // canonical; none when the request names no host
    bool malformed = false;          // two Host fields, or one that is not host[:port]
};

NamedHost named_host(const beast_http::request_header<>& header)
{
    NamedHost out;
    const auto target = header.target();
    if (!target.empty() && target.front() != '/') {
        const auto parsed =
            boost::urls::parse_absolute_uri(boost::core::string_view(target.data(), target.size()));
        if (parsed && parsed->has_authority()) {
            const auto authority = parsed->encoded_host_and_port();
            out.host = canonical_host(std::string_view(authority.data(), authority.size()));
            out.malformed = !out.host;
            return out;
        }
    }
    const auto [first, last] = header.equal_range(beast_http::field::host);
    if (first == last)
        return out;
    if (std::next(first) != last) {
        out.malformed = true;
        return out;
    }
    const auto value = first->value();
    out.host = canonical_host(std::string_view(value.data(), value.size()));
    out.malformed = !out.host;
    return out;
}

/// RFC 9112 §6.3: a request body's length is known only when its last transfer coding is chunked (applied
/// once) or, without any, from Content-Length. A coding list that ends otherwise ("xchunked", "chunked,
/// identity"), a coding on an HTTP/1.0 request, or a coding beside Content-Length would let the next bytes
/// be read as another request: such a request is refused and its connection closed.
bool framing_is_sound(const beast_http::request_header<>& header)
{
    const auto [first, last] = header.equal_range(beast_http::field::transfer_encoding);
    if (first == last)
        return true;
    if (header.version() < 11 || header.find(beast_http::field::content_length) != header.end())
        return false;
    std::vector<std::string> codings;
    for (auto it = first; it != last; ++it) {
        const auto value = it->value();
        std::string_view rest(value.data(), value.size());
        for (;;) {
            const auto comma = rest.find(',');
            const auto coding = text::trim_ascii(rest.substr(0, comma));
            if (!coding.empty())
                codings.push_back(text::to_lower_ascii(coding));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (codings.empty() || codings.back() != "chunked")
        return false;
    return std::count(codings.begin(), codings.end(), "chunked") == 1;
}

/// Every answer: no header value carries a line break or a NUL (a stored text must never add a header
/// line of its own), and no browser guesses a type other than the one sent.
template <class Fields> void guard_header_fields(Fields& fields)
{
    for (auto it = fields.begin(); it != fields.end();) {
        const auto value = it->value();
        if (std::string_view(value.data(), value.size()).find_first_of(std::string_view("\r\n\0", 3)) !=
            std::string_view::npos) {
            const auto name = it->name_string();
            logger()->warn("Intestazione di risposta scartata: {} con caratteri di controllo",
                           std::string_view(name.data(), name.size()));
            it = fields.erase(it);
        } else {
            ++it;
        }
    }
    fields.set("X-Content-Type-Options", "nosniff");
}

/// Raises the soft descriptor limit to the hard one, once per process (a server holding many players'
/// connections must not run out at the default 1024); the soft limit after it.
std::size_t raise_descriptor_limit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
            return;
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
            logger()->debug("Limite dei descrittori aperti portato da {} a {}", before, limit.rlim_cur);
    });
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

struct Connection;
class Census;

/// One connection's place in the server's count.
struct Seat
{
    std::string peer;
    bool loopback = false;
    asio::any_io_executor lane;
    Connection* connection = nullptr; // touched on the lane only: null once the connection has ended

    // Under the census's mutex.
    bool counted = true;
    bool waiting = false; // between requests, nothing of one read yet: the cheapest connection to close
    bool heading = false; // a request begun, its head not complete yet: the next cheapest
    bool served = false;  // a head came whole once: a client that works, kept alive between requests
    bool evicted = false;
    std::list<std::shared_ptr<Seat>>::iterator place{};
    std::list<std::shared_ptr<Seat>>::iterator head_place{};
};

/// What every site shares: the route table, the limits and the count of open connections.
struct HttpServer::Shared
{
    std::shared_ptr<const Router> router;
    ServerOptions options;
    Clock* clock = nullptr;
    std::unique_ptr<Census> census;
};

ClientGone::ClientGone(const std::string& reason)
    : boost::system::system_error(asio::error::broken_pipe, "client gone: " + reason)
{}

namespace {

/// The state of one piece of work handed to another executor and awaited here. It holds no I/O object,
/// and the waiting coroutine only until its loop resumes it: the working side's completion handler may
/// let it go last, on its own thread.
template <class T> struct Handoff
{
    asio::cancellation_signal signal;   // emitted only on the working side
    std::atomic<bool> cancelled{false}; // the waiting side's cancellation, for work not begun yet
    std::atomic<bool> finished{false};  // set on the working side when the work has returned
    std::exception_ptr failure;         // written before the wake-up is posted, read after it
    std::optional<T> value;
    std::shared_ptr<void> resume; // the waiting coroutine's handler, taken out and run on its own loop
};

template <class T> asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work)
{
    co_return std::optional<T>(co_await std::move(work));
}

/// A step that runs before some work, anywhere: it gets the start of the work and calls it once.
using FirstStep = std::function<void(std::function<void()> start)>;

/// Waits here until `first` has called its start.
asio::awaitable<void> run_first_step(const FirstStep& first, asio::any_io_executor here)
{
    auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_await asio::async_initiate<decltype(unbound), void()>(
        [&first, here](auto resume) {
            auto waiting = std::make_shared<decltype(resume)>(std::move(resume));
            first([waiting, here] { asio::post(here, [waiting] { std::move (*waiting)(); }); });
        },
        unbound);
}

/// Takes the resumption of a waiting side that its loop will run without being woken for it (on a turn
/// it takes anyway): true when it did, and the resumption is no longer the caller's to post.
using LeaveResumption = std::function<bool(std::function<void()>& resume)>;

/// Runs `work` on `there` and waits for it here. A cancellation of the waiting coroutine is passed on to
/// the work on its own executor; either way the work has ended when this returns, so whatever it borrowed
/// from the caller (the request, body bytes) stays valid. Exceptions of the work are rethrown here. The
/// work's end resumes us with one post to our loop, or through `leave` when that takes it. With `first`,
/// that step runs before the work and its start hands the work to `there` directly, without passing
/// through here again. A signal on `also` cancels the work as the waiting side's own cancellation does;
/// with one, work on our own executor is handed over as to another, so that the signal reaches it too.
template <class T>
asio::awaitable<T> run_there(asio::any_io_executor there,
                             asio::awaitable<T> work,
                             FirstStep first = {},
                             asio::cancellation_slot also = {},
                             LeaveResumption leave = {})
{
    const auto here = co_await asio::this_coro::executor;
    if (here == there && !also.is_connected()) {
        if (first)
            co_await run_first_step(first, here);
        co_return co_await std::move(work);
    }
    asio::cancellation_state waiting = co_await asio::this_coro::cancellation_state;
    if (waiting.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    auto state = std::make_shared<Handoff<T>>();
    const auto pass_on = [state, there](asio::cancellation_type type) {
        state->cancelled = true;
        asio::post(there, [state, type] {
            if (!state->finished)
                state->signal.emit(type);
        });
    };
    auto slot = waiting.slot();
    if (slot.is_connected())
        slot.assign(pass_on);
    if (also.is_connected())
        also.assign(pass_on);
    // Not bound to our cancellation slot: a cancellation reaches the work (above), and we wait for its end.
    auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_await asio::async_initiate<decltype(unbound), void()>(
        [&state, &work, &first, &leave, here, there](auto resume) {
            using Resume = decltype(resume);
            state->resume = std::make_shared<Resume>(std::move(resume));
            const auto wake = [state, here, leave = std::move(leave)] {
                state->finished = true;
                std::function<void()> resumption = [state] {
                    const auto waiting_side =
                        std::static_pointer_cast<Resume>(std::exchange(state->resume, {}));
                    auto& handler = *waiting_side;
                    std::move(handler)();
                };
                if (leave && leave(resumption))
                    return;
                asio::post(here, std::move(resumption));
            };
            // The work begins on `there`, where the cancellation signal is also emitted: one of the two
            // sees the other, whatever thread the first step ends on.
            auto begin = [state, wake, there, held = std::make_shared<asio::awaitable<T>>(std::move(work))] {
                if (state->cancelled) {
                    state->failure =
                        std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
                    wake();
                    return;
                }
                asio::co_spawn(there,
                               as_optional(std::move(*held)),
                               asio::bind_cancellation_slot(
                                   state->signal.slot(),
                                   [state, wake](std::exception_ptr failure, std::optional<T> value) {
                                       state->failure = failure;
                                       state->value = std::move(value);
                                       wake();
                                   }));
            };
            if (first)
                first([begin, there] { asio::dispatch(there, begin); });
            else
                begin();
        },
        unbound);
    if (slot.is_connected())
        slot.clear();
    if (also.is_connected())
        also.clear();
    if (state->failure)
        std::rethrow_exception(state->failure);
    co_return std::move(*state->value);
}

// A connection keeps at most this much of a handler's kept body bytes unsent before the handler waits,
// and lets it go on once less than half is left: enough to keep the socket busy while the next piece is
// fetched, little enough that a player who stops reading soon stops its producer.
constexpr std::size_t kWriteBehindBytes = std::size_t{4} << 20;
// A window of a file (sent with sendfile) holds none of our memory, only its owner's mapping, whose
// pages the kernel may drop and read again: it counts this fraction of its size toward the bound, so a
// body read from a file keeps 32 MiB ahead and its producer wakes to refill about once per 16 MiB sent.
constexpr std::size_t kFileWindowShare = 8;
constexpr std::size_t kGatherPieces = 16; // body pieces sent by one gathered write
// A write of the queue ends once it has sent this much (at least one piece), so the unsent count falls
// while the lane still has bytes to send: a handler waiting for the write-behind to drain refills it
// before the socket runs dry, instead of after the whole queue went out in one sendfile run.
constexpr std::size_t kWriteStepBytes = kWriteBehindBytes / 4;
// A connection has at most what its socket took over the last second or two unsent (file windows
// included), and never less than this: a client that reads nothing gets its first window and no more, so
// its producer stops fetching (from Telegram, often) after what the client can take.
constexpr std::size_t kFirstWindowBytes = std::size_t{1} << 20;

/// The bytes a socket took in the current second and the one before. Written on the lane, read by the
/// handler: relaxed counts, where a stale read only moves a producer's wait by one piece.
class RecentlyAccepted final
{
public:
    void add(std::size_t bytes, std::chrono::steady_clock::time_point now)
    {
        const auto tick = tick_of(now);
        const auto at = m_tick.load(std::memory_order_relaxed);
        if (tick != at) {
            m_before.store(tick == at + 1 ? m_now.load(std::memory_order_relaxed) : 0,
                           std::memory_order_relaxed);
            m_now.store(0, std::memory_order_relaxed);
            m_tick.store(tick, std::memory_order_relaxed);
        }
        m_now.fetch_add(bytes, std::memory_order_relaxed);
    }

    /// What may be unsent ahead of the socket now.
    [[nodiscard]] std::size_t ahead_bound(std::chrono::steady_clock::time_point now) const
    {
        const auto tick = tick_of(now);
        const auto at = m_tick.load(std::memory_order_relaxed);
        std::size_t recent = 0;
        if (tick == at)
            recent = m_now.load(std::memory_order_relaxed) + m_before.load(std::memory_order_relaxed);
        else if (tick == at + 1)
            recent = m_now.load(std::memory_order_relaxed);
        return std::max(recent, kFirstWindowBytes);
    }

private:
    static std::int64_t tick_of(std::chrono::steady_clock::time_point at)
    {
        return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    }

    std::atomic<std::int64_t> m_tick{0};
    std::atomic<std::size_t> m_now{0};
    std::atomic<std::size_t> m_before{0};
};

/// A player that goes away mid-body must cost its connection, never the process: asio's sends carry
/// MSG_NOSIGNAL, but sendfile has no flags, and a reset or cut-short write raises SIGPIPE whatever the call
/// answers. With the signal ignored, every write of the process to a closed peer or pipe answers EPIPE.
/// Children get the default back as they start (base/process_runner).
void ignore_broken_pipes()
{
    struct sigaction ignore
    {
    };

    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace

struct Connection;

/// The connections one site has on one I/O loop. Touched only on that loop's executor (or while it does
/// not run).
struct Lane
{
    /// `owned`: an I/O loop of the server, kept alive while the lane is (its sockets and tasks use its
    /// context, and a lane can outlive the server's stop in a handler still queued on the site's loop).
    /// Null: the lane is the site's own loop, which its owner keeps.
    Lane(Loop& loop_, std::shared_ptr<Loop> owned_)
        : owned(std::move(owned_))
        , loop(&loop_)
        , executor(loop_.executor())
        , tasks(executor, "http-connections")
    {}

    std::shared_ptr<Loop> owned;
    Loop* loop;
    asio::any_io_executor executor;
    TaskGroup tasks;
    std::set<Connection*> connections;
    bool draining = false; // no further request on its connections
};

/// One connection. Its socket, timers and send queue are touched only on its lane's executor; the
/// handler (on the site's loop) reaches them through send_header and the writes, which hand the socket
/// work to the lane.
struct Connection final : ResponseStream
{
    Connection(tcp::socket socket, const ServerOptions& options_, Lane& lane_)
        : stream(std::move(socket))
        , options(options_)
        , lane(lane_)
    {}

    /// Ready for the next request's answer.
    void begin_answer(bool head_request, bool may_keep_alive)
    {
        head = head_request;
        keep_alive_allowed = may_keep_alive;
        sent_header = false;
        gone = false;
        length.reset();
        written = 0;
        body_handed = false;
        chunked = false;
        chunks_ended = false;
    }

    /// Whether the connection may serve another request after a streamed answer (once its queue is sent).
    [[nodiscard]] bool streamed_answer_complete() const
    {
        return !gone && !failed && streamed_keep_alive &&
               (head || (length && written == *length) || (chunked && chunks_ended));
    }

    boost::asio::awaitable<void> send_header(Response header) override
    {
        if (sent_header)
            throw std::logic_error("response header already sent");
        if (gone)
            throw ClientGone("connection closed");
        sent_header = true;
        const auto declared = header.find(beast_http::field::content_length);
        if (declared != header.end()) {
            try {
                length = std::stoull(std::string(declared->value()));
            } catch (const std::exception&) {
                length.reset();
            }
        }
        if (!length && header.chunked()) {
            // HTTP/1.0 has no chunked coding: such a body ends with the connection.
            if (header.version() >= 11)
                chunked = true;
            else
                header.chunked(false);
        }
        streamed_keep_alive = keep_alive_allowed && header.keep_alive() && (length.has_value() || chunked);
        beast_http::response<beast_http::empty_body> head_only(std::move(header.base()));
        head_only.keep_alive(streamed_keep_alive);
        // The header goes ahead of the body through the send queue, unawaited like a kept piece: the first
        // piece follows at once instead of after a round trip to the lane. A client that left is noticed
        // at the next write or at the flush that ends the answer, as for the body.
        if (failed) {
            gone = true;
            throw ClientGone("connection closed");
        }
        hand_over_header(std::move(head_only));
        co_return;
    }

    boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes) override
    {
        const auto piece = bytes.first(admit(bytes.size()));
        if (piece.empty())
            co_return;
        if (chunked) {
            auto framed = chunk_head(piece.size());
            framed.insert(framed.end(), piece.begin(), piece.end());
            framed.push_back('\r');
            framed.push_back('\n');
            hand_over(SharedBytes(std::move(framed)));
            const auto sent_ec = co_await run_there(lane.executor, unsent_below_here(0));
            if (sent_ec) {
                gone = true;
                throw ClientGone(sent_ec.message());
            }
            co_return;
        }
        const auto ec = co_await run_there(lane.executor, send_borrowed_here(piece));
        if (ec) {
            gone = true;
            throw ClientGone(ec.message());
        }
    }

    boost::asio::awaitable<void> write_kept(SharedBytes bytes) override
    {
        auto piece = bytes.slice(0, admit(bytes.size()));
        if (piece.empty())
            co_return;
        if (chunked) {
            hand_over(SharedBytes(chunk_head(piece.size())));
            hand_over(std::move(piece));
            hand_over(SharedBytes(std::vector<std::uint8_t>{'\r', '\n'}));
        } else {
            hand_over(std::move(piece));
        }
        // Only a full write-behind, or more unsent than the socket took lately, waits, the last piece
        // included: the handler ends while its tail is still sent, and the frame's flush sends it before
        // the connection reads its next request.
        const auto ahead = accepted.ahead_bound(std::chrono::steady_clock::now());
        if (held <= kWriteBehindBytes && unsent <= ahead)
            co_return;
        boost::system::error_code ec;
        if (held > kWriteBehindBytes)
            ec = co_await run_there(lane.executor, held_below_here(kWriteBehindBytes / 2));
        if (!ec && unsent > ahead)
            ec = co_await run_there(lane.executor, unsent_below_here(ahead / 2));
        if (ec) {
            gone = true;
            throw ClientGone(ec.message());
        }
    }

    boost::asio::awaitable<void> end_chunked() override
    {
        if (!sent_header)
            throw std::logic_error("end of a body before its header");
        if (gone || failed) {
            gone = true;
            throw ClientGone("connection closed");
        }
        if (!chunked || head || chunks_ended)
            co_return;
        chunks_ended = true;
        hand_over(SharedBytes(std::vector<std::uint8_t>{'0', '\r', '\n', '\r', '\n'}));
    }

    boost::asio::awaitable<void> drain() override
    {
        if (!sent_header || head || (length && written < *length))
            co_return;
        if (gone || failed) {
            gone = true;
            throw ClientGone("connection closed");
        }
        // A stream's stop is a total cancellation; the steps before the end may have narrowed the filter.
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        const auto ec = co_await run_there(lane.executor, unsent_below_here(0));
        if (ec) {
            gone = true;
            throw ClientGone(ec.message());
        }
    }

    /// On the handler, as it ends: a lane that will look at the hand-over anyway (its writer still sends
    /// this answer) resumes the connection's frame from there, so a handler that ends while its bytes
    /// are on their way meets the lane once, not once more to say so. False: the caller posts it.
    bool leave_resumption(std::function<void()>& resume)
    {
        const std::lock_guard lock(handed_mutex);
        if (!lane_looks)
            return false;
        left_resumption = std::move(resume);
        return true;
    }

    [[nodiscard]] bool header_sent() const override { return sent_header; }

    [[nodiscard]] bool client_gone() const override { return gone || failed; }

    /// On the lane: waits until every queued byte is sent; false when the socket failed.
    asio::awaitable<bool> flush()
    {
        const auto ec = co_await unsent_below_here(0);
        co_return !ec;
    }

    /// On the lane, last: closes the socket and waits (whatever cancellation came) until no write of the
    /// queue still uses it, so the connection can go.
    asio::awaitable<void> close_after_writes()
    {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (writer_running || unsent > 0) {
            // What is still queued or on its way here cannot reach a client we stop serving.
            if (!failure)
                failure = asio::error::operation_aborted;
            failed = true;
            stream.close();
        }
        co_await asio::this_coro::reset_cancellation_state();
        while (writer_running || unsent > 0)
            co_await sent.wait();
        stream.close();
    }

    beast::tcp_stream stream;
    const ServerOptions& options;
    Lane& lane;
    std::shared_ptr<Seat> seat;
    bool reading = false; // waiting for or reading a request (nothing of ours is lost when cancelled)

    // The streamed answer of the request being served: touched by the handler while it runs, by the lane
    // before and after.
    bool head = false;
    bool keep_alive_allowed = false;
    bool streamed_keep_alive = false;
    bool sent_header = false;
    bool gone = false;
    std::optional<std::uint64_t> length;
    std::uint64_t written = 0; // handed to the connection
    std::atomic<bool> body_handed{
        false};                // all of the declared body: the handler is ending (read on the lane)
    bool chunked = false;      // the body goes out in chunks (no length)
    bool chunks_ended = false; // its last chunk is queued

private:
    /// How many of `size` body bytes this answer still takes (checks and the Content-Length cut, on the
    /// handler).
    std::size_t admit(std::size_t size)
    {
        if (!sent_header)
            throw std::logic_error("response body before its header");
        if (gone || failed) {
            gone = true;
            throw ClientGone("connection closed");
        }
        if (head)
            return 0;
        if (length)
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *length - written));
        written += size;
        if (length && written == *length)
            body_handed = true;
        return size;
    }

    /// The size line of a chunk of `size` bytes.
    static std::vector<std::uint8_t> chunk_head(std::size_t size)
    {
        char text[24];
        const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
        return std::vector<std::uint8_t>(text, text + n);
    }

    /// Queues a piece for the lane without waiting (on the handler); counted unsent until it is sent. The
    /// lane is asked to take it only when it would not look by itself: pieces handed over while its writer
    /// sends the earlier ones, or before it took them, go with them, so a handler that keeps the socket
    /// busy costs the lane no wake-up per piece.
    void hand_over(SharedBytes piece)
    {
        unsent += piece.size();
        held += held_by(piece);
        {
            const std::lock_guard lock(handed_mutex);
            handed.push_back(std::move(piece));
            if (lane_looks)
                return;
            lane_looks = true;
        }
        asio::post(lane.executor, [this] { take_handed(); });
    }

    /// Queues an answer's header like a piece; the lane checks and serializes it as it takes it, so that
    /// work leaves the handlers' loop. Counted one unsent byte until then, so the connection waits for it.
    void hand_over_header(beast_http::response<beast_http::empty_body> header)
    {
        unsent += 1;
        held += 1;
        {
            const std::lock_guard lock(handed_mutex);
            handed_header.emplace(std::move(header));
            if (lane_looks)
                return;
            lane_looks = true;
        }
        asio::post(lane.executor, [this] { take_handed(); });
    }

    // The rest runs on the lane.

    /// What was handed over, behind what is queued (before any piece the lane queues itself, so the bytes
    /// keep their order).
    void take_handed()
    {
        auto taken = take_hand_over(writer_running);
        enqueue(taken.pieces);
        if (taken.resume)
            asio::post(lane.executor, std::move(taken.resume));
    }

    /// The writer, its queue sent: what was handed over meanwhile, else it stops (and the next piece asks
    /// the lane). False when it stops. After a failure the pieces are dropped, uncounted. A resumption
    /// left meanwhile runs next on the lane (after the pieces are queued: the frame's flush waits for
    /// them).
    bool writer_takes_more()
    {
        auto taken = take_hand_over(false);
        for (auto& piece : taken.pieces) {
            if (failure)
                forget_unsent(piece);
            else
                queue.push_back(std::move(piece));
        }
        if (taken.resume)
            asio::post(lane.executor, std::move(taken.resume));
        return !queue.empty();
    }

    struct Taken
    {
        std::vector<SharedBytes> pieces;
        std::function<void()> resume;
    };

    /// Everything handed over (a header first, serialized here), and a resumption left, at once. The lane
    /// looks again without being asked when a writer sends (`writer_goes_on`) or starts for the pieces
    /// taken.
    Taken take_hand_over(bool writer_goes_on)
    {
        Taken out;
        std::optional<beast_http::response<beast_http::empty_body>> header;
        {
            const std::lock_guard lock(handed_mutex);
            out.pieces.swap(handed);
            out.resume.swap(left_resumption);
            header.swap(handed_header);
            lane_looks = !failure && (writer_goes_on || !out.pieces.empty() || header.has_value());
        }
        if (header) {
            // Nothing is handed over ahead of an answer's header: it leads what was taken with it.
            guard_header_fields(*header);
            SharedBytes text(serialized_header(*header));
            unsent += text.size() - 1; // the status line alone is longer than the byte it stood in for
            held += text.size() - 1;
            out.pieces.insert(out.pieces.begin(), std::move(text));
        }
        return out;
    }

    /// A piece to send (a borrowed one has no owner).
    void enqueue(SharedBytes bytes)
    {
        std::vector<SharedBytes> one;
        one.push_back(std::move(bytes));
        enqueue(one);
    }

    /// Pieces to send, queued all before the writer may start: a writer that starts at once and looks at
    /// the hand-over must not find later pieces ahead of these.
    void enqueue(std::vector<SharedBytes>& pieces)
    {
        if (failure) {
            for (const auto& piece : pieces)
                forget_unsent(piece);
            wake_waiters();
            return;
        }
        for (auto& piece : pieces)
            queue.push_back(std::move(piece));
        if (!writer_running && !queue.empty()) {
            writer_running = true;
            lane.tasks.spawn(send_queue());
        }
    }

    /// Sends the queue until it is empty or the socket failed: pieces in memory in gathered writes, pieces
    /// that lie back to back in one file with sendfile.
    asio::awaitable<void> send_queue()
    {
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        std::vector<asio::const_buffer> buffers;
        while ((!queue.empty() && !failure) || writer_takes_more()) {
            std::size_t pieces = 0, bytes = 0;
            boost::system::error_code ec;
            if (const auto file = queue.front().file()) {
                for (auto end = file->offset;
                     pieces < queue.size() && pieces < kGatherPieces && bytes < kWriteStepBytes;
                     ++pieces) {
                    const auto& next = queue[pieces].file();
                    if (!next || next->fd != file->fd || next->offset != end)
                        break;
                    end += static_cast<std::int64_t>(queue[pieces].size());
                    bytes += queue[pieces].size();
                }
                const auto [file_ec, done] = co_await send_file(file->fd, file->offset, bytes);
                ec = file_ec;
                if (ec == asio::error::operation_not_supported) // sendfile refused this file: its mapping
                    ec = co_await write_pieces(buffers, pieces, done);
            } else {
                while (pieces < queue.size() && pieces < kGatherPieces && bytes < kWriteStepBytes &&
                       !queue[pieces].file())
                    bytes += queue[pieces++].size();
                ec = co_await write_pieces(buffers, pieces, 0);
            }
            if (!ec)
                accepted.add(bytes, std::chrono::steady_clock::now());
            for (std::size_t i = 0; i < pieces; ++i) {
                forget_unsent(queue.front());
                queue.pop_front();
            }
            if (ec) {
                failure = ec;
                failed = true;
                for (const auto& rest : queue)
                    forget_unsent(rest);
                queue.clear();
            }
            if (failure || may_go_on())
                wake_waiters();
            // A send to a socket with room completes without suspending: without a turn given here, a
            // handler's wait for the write-behind to drain (and every other connection of the lane) would
            // run only once the whole queue is out, and the socket would idle while the handler wakes.
            if (sent.size() > 0 || !queue.empty())
                co_await asio::post(lane.executor, asio::use_awaitable);
        }
        writer_running = false;
        wake_waiters();
    }

    /// The first `pieces` of the queue from their memory, less the first `skip` bytes, in one gathered write.
    asio::awaitable<boost::system::error_code>
    write_pieces(std::vector<asio::const_buffer>& buffers, std::size_t pieces, std::size_t skip)
    {
        buffers.clear();
        for (std::size_t i = 0; i < pieces; ++i) {
            const auto& piece = queue[i];
            const auto from = std::min(skip, piece.size());
            skip -= from;
            if (from < piece.size())
                buffers.emplace_back(piece.data() + from, piece.size() - from);
        }
        stream.expires_after(options.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, buffers, kUseTuple);
        (void)n;
        co_return ec;
    }

    /// Sends `count` bytes of `fd` from `offset` with sendfile, waiting while the socket is full; the whole
    /// run has one write time-out, as a gathered write has. operation_not_supported (with the bytes sent so
    /// far) when the kernel cannot send this file: the caller sends the rest from memory.
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
    send_file(int fd, std::int64_t offset, std::size_t count)
    {
        using namespace asio::experimental::awaitable_operators;
        auto& socket = stream.socket();
        stream.expires_never(); // the stream's timer covers its own writes only: this run has its own
        if (!socket.native_non_blocking()) { // set once: each setting is a system call
            boost::system::error_code ec;
            socket.native_non_blocking(true, ec);
            if (ec)
                co_return std::pair{ec, std::size_t{0}};
        }
        // The run's time-out counts from its start, but its timer is armed only once the socket is full:
        // a socket with room takes the run in a few calls, and each arming is a system call or two.
        const auto give_up_at = std::chrono::steady_clock::now() + options.write_timeout;
        std::optional<asio::steady_timer> deadline;
        std::size_t done = 0;
        while (done < count) {
            auto at = static_cast<off_t>(offset + static_cast<std::int64_t>(done));
            const auto n = ::sendfile(socket.native_handle(), fd, &at, count - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) // the file ends before the bytes its owner vouched for
                co_return std::pair{boost::system::error_code(asio::error::eof), done};
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
                co_return std::pair{boost::system::error_code(asio::error::operation_not_supported), done};
            if (error != EAGAIN && error != EWOULDBLOCK)
                co_return std::pair{boost::system::error_code(error, boost::system::system_category()), done};
            if (!deadline) {
                deadline.emplace(socket.get_executor());
                deadline->expires_at(give_up_at);
            }
            auto woken = co_await (socket.async_wait(tcp::socket::wait_write, kUseTuple) ||
                                   deadline->async_wait(kUseTuple));
            if (woken.index() == 1)
                co_return std::pair{boost::system::error_code(beast::error::timeout), done};
            if (const auto [wait_ec] = std::get<0>(woken); wait_ec)
                co_return std::pair{wait_ec, done};
        }
        co_return std::pair{boost::system::error_code(), done};
    }

    /// Waits until at most `bytes` are unsent; the socket's failure, if any. A cancelled wait aborts the
    /// connection's writes (as a cancelled write on the socket would) and reports operation_aborted.
    asio::awaitable<boost::system::error_code> unsent_below_here(std::size_t bytes)
    {
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        try {
            while (!failure && (unsent > bytes || (bytes == 0 && writer_running))) {
                wake_at_unsent = std::max(wake_at_unsent.value_or(0), bytes);
                co_await sent.wait();
            }
        } catch (const boost::system::system_error&) {
            stream.cancel();
            co_return asio::error::operation_aborted;
        }
        co_return failure;
    }

    /// As unsent_below_here, for the write-behind's count (`held`).
    asio::awaitable<boost::system::error_code> held_below_here(std::size_t bytes)
    {
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        try {
            while (!failure && held > bytes) {
                wake_at_held = std::max(wake_at_held.value_or(0), bytes);
                co_await sent.wait();
            }
        } catch (const boost::system::system_error&) {
            stream.cancel();
            co_return asio::error::operation_aborted;
        }
        co_return failure;
    }

    /// Whether a write let a waiter's bound be met (waiters for the writer's end are woken as it ends).
    [[nodiscard]] bool may_go_on() const
    {
        return (wake_at_unsent && unsent <= *wake_at_unsent) || (wake_at_held && held <= *wake_at_held);
    }

    /// Wakes every waiter; those whose bound is not met yet say it again as they wait once more.
    void wake_waiters()
    {
        wake_at_unsent.reset();
        wake_at_held.reset();
        sent.notify_all();
    }

    /// What `piece` counts toward the write-behind bound.
    static std::size_t held_by(const SharedBytes& piece)
    {
        return piece.file() ? (piece.size() + kFileWindowShare - 1) / kFileWindowShare : piece.size();
    }

    /// A piece sent, or dropped after a failure, leaves both counts.
    void forget_unsent(const SharedBytes& piece)
    {
        unsent -= piece.size();
        held -= held_by(piece);
    }

    /// A borrowed piece: queued after what is already queued, and sent before this returns. A cancelled
    /// write aborts the connection's writes and still waits until the socket no longer reads the piece.
    asio::awaitable<boost::system::error_code> send_borrowed_here(std::span<const std::uint8_t> bytes)
    {
        take_handed();
        unsent += bytes.size();
        held += bytes.size();
        enqueue(SharedBytes(nullptr, bytes));
        auto ec = co_await unsent_below_here(0);
        if (ec == asio::error::operation_aborted) {
            co_await asio::this_coro::reset_cancellation_state();
            while (writer_running)
                co_await sent.wait();
        }
        co_return ec;
    }

    /// The bytes of a response header, as its serializer would write them.
    static std::vector<std::uint8_t>
    serialized_header(beast_http::response<beast_http::empty_body>& head_only)
    {
        beast_http::response_serializer<beast_http::empty_body> serializer(head_only);
        serializer.split(true);
        std::vector<std::uint8_t> out;
        beast::error_code ec;
        while (!serializer.is_header_done() && !ec) {
            serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
                for (const auto buffer : beast::buffers_range_ref(buffers)) {
                    const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
                    out.insert(out.end(), bytes, bytes + buffer.size());
                }
                serializer.consume(beast::buffer_bytes(buffers));
            });
        }
        return out;
    }

    std::deque<SharedBytes> queue;
    bool writer_running = false;
    boost::system::error_code failure;
    // Woken after a write of the queue that meets a waiter's bound, after a failure and as the writer
    // ends: a waiter woken for nothing parks again, and each parking arms a timer (a system call).
    detail::WaitQueue sent;
    std::optional<std::size_t> wake_at_unsent; // the loosest bound on `unsent` a waiter waits for
    std::optional<std::size_t> wake_at_held;   // the same for `held`

    // Shared by both sides.
    std::mutex handed_mutex;
    std::vector<SharedBytes> handed; // handed over, not yet taken by the lane
    std::optional<beast_http::response<beast_http::empty_body>> handed_header; // ahead of `handed`
    bool lane_looks = false; // the lane takes them without being asked (a take is posted, or its
                             // writer runs and looks before it stops)
    std::function<void()> left_resumption; // the frame's, left by an ended handler for the lane to run
    std::atomic<std::size_t> unsent{0};    // handed over and not yet sent (or dropped after a failure)
    std::atomic<std::size_t> held{0};      // the same pieces as the write-behind counts them (held_by)
    RecentlyAccepted accepted;             // what the socket took lately
    std::atomic<bool> failed{false};
};

/// The connections the server holds: in total, from each address other than loopback, and how many of
/// them wait between requests (those may be closed to make room for a newcomer, as a client cannot tell
/// that from the server's keep-alive time running out). Loopback peers (this machine's players) may use
/// a reserve of the total that others cannot.
/// Thread: any (one mutex, taken at accept, at the start and end of each wait for a request, and at end).
class Census final
{
public:
    struct Limits
    {
        std::size_t total = 0;
        std::size_t remote_total = 0; // the total less the loopback reserve
        std::size_t per_remote_peer = 0;
        std::size_t heads_per_peer = kMaxHeadsPerPeer; // loopback included
    };

    explicit Census(Limits limits)
        : m_limits(limits)
    {}

    [[nodiscard]] const Limits& limits() const { return m_limits; }

    /// A seat for a connection from `peer` served on `lane`, made room for by closing waiting connections
    /// when the limits are reached; null when there is no room: the caller turns it away.
    std::shared_ptr<Seat> admit(const std::string& peer, bool loopback, asio::any_io_executor lane)
    {
        std::lock_guard lock(m_mutex);
        const auto remote_of = [](const Seat& seat) {
            return !seat.loopback;
        };
        if (!loopback) {
            const auto held = m_per_peer.find(peer);
            if (held != m_per_peer.end() && held->second >= m_limits.per_remote_peer &&
                !evict_locked([&peer](const Seat& seat) { return !seat.loopback && seat.peer == peer; }))
                return refused_locked(peer);
            if (m_remote >= m_limits.remote_total && !evict_locked(remote_of))
                return refused_locked(peer);
        }
        // A newcomer from this machine may take the place of any waiting connection, others only of
        // remote ones.
        if (m_total >= m_limits.total && !evict_locked(remote_of) &&
            (!loopback || !evict_locked([](const Seat&) { return true; })))
            return refused_locked(peer);
        auto seat = std::make_shared<Seat>();
        seat->peer = peer;
        seat->loopback = loopback;
        seat->lane = std::move(lane);
        ++m_total;
        if (!loopback) {
            ++m_remote;
            ++m_per_peer[peer];
        }
        // It waits for its first request from now on, before its lane even takes it.
        seat->waiting = true;
        seat->place = m_waiting.insert(m_waiting.end(), seat);
        return seat;
    }

    /// The connection waits for the next request: it may be closed to make room until wait_ends. False
    /// when it was closed to make room already (before its lane began serving it).
    bool wait_begins(const std::shared_ptr<Seat>& seat)
    {
        std::lock_guard lock(m_mutex);
        if (seat->evicted)
            return false;
        if (!seat->waiting) {
            seat->waiting = true;
            seat->place = m_waiting.insert(m_waiting.end(), seat);
        }
        return true;
    }

    /// A request began (or the wait failed); false when the connection was closed to make room meanwhile.
    bool wait_ends(Seat& seat)
    {
        std::lock_guard lock(m_mutex);
        if (seat.waiting) {
            m_waiting.erase(seat.place);
            seat.waiting = false;
        }
        return !seat.evicted;
    }

    /// A request's head begins (its first byte came): beyond the address's share of such connections the
    /// oldest of them is closed. False when this one was closed to make room, or no room can be made.
    bool head_begins(const std::shared_ptr<Seat>& seat)
    {
        std::lock_guard lock(m_mutex);
        if (seat->evicted)
            return false;
        auto& heads = m_heads_per_peer[seat->peer];
        // While no room can be made (closed descriptors not free yet) a connection that sent whole heads
        // before goes on all the same: it is a working client's.
        if (heads >= m_limits.heads_per_peer &&
            !evict_heading_locked([&seat](const Seat& other) { return other.peer == seat->peer; }, false) &&
            !seat->served)
            return false;
        seat->heading = true;
        seat->head_place = m_heading.insert(m_heading.end(), seat);
        ++m_heads_per_peer[seat->peer];
        return true;
    }

    /// The head is complete (or its read failed); false when the connection was closed to make room.
    bool head_ends(Seat& seat, bool whole)
    {
        std::lock_guard lock(m_mutex);
        leave_heading_locked(seat);
        seat.served = seat.served || whole;
        return !seat.evicted;
    }

    /// The connection has ended.
    void release(Seat& seat)
    {
        std::lock_guard lock(m_mutex);
        leave_heading_locked(seat);
        if (seat.waiting) {
            m_waiting.erase(seat.place);
            seat.waiting = false;
        }
        if (seat.evicted)
            --m_closing; // its descriptor is free only now
        else
            uncount_locked(seat);
    }

private:
    void uncount_locked(Seat& seat)
    {
        if (!seat.counted)
            return;
        seat.counted = false;
        --m_total;
        if (seat.loopback)
            return;
        --m_remote;
        const auto it = m_per_peer.find(seat.peer);
        if (it != m_per_peer.end() && --it->second == 0)
            m_per_peer.erase(it);
    }

    void leave_heading_locked(Seat& seat)
    {
        if (!seat.heading)
            return;
        m_heading.erase(seat.head_place);
        seat.heading = false;
        const auto it = m_heads_per_peer.find(seat.peer);
        if (it != m_heads_per_peer.end() && --it->second == 0)
            m_heads_per_peer.erase(it);
    }

    /// Closes a connection that `fits` to make room: the longest-waiting one that never sent a whole head,
    /// else the oldest one still sending its first head, else the longest-waiting one kept alive after its
    /// requests (a working player's), else one of those sending a later head. False when none fits, or when
    /// too many closed ones still hold their descriptors (their lanes close them a moment later: a burst of
    /// newcomers must not run the process out of descriptors meanwhile).
    template <class Fits> bool evict_locked(const Fits& fits)
    {
        if (m_closing >= kMaxClosing)
            return false;
        const auto evict_waiting = [&](bool served) {
            for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
                const auto seat = *it;
                if (seat->served != served || !fits(*seat))
                    continue;
                m_waiting.erase(it);
                seat->waiting = false;
                evict_seat_locked(seat);
                return true;
            }
            return false;
        };
        return evict_waiting(false) || evict_heading_locked(fits, false) || evict_waiting(true) ||
               evict_heading_locked(fits, true);
    }

    /// Closes the oldest connection that `fits` among those sending a head, of a client that sent whole
    /// heads before (`served`) or not.
    template <class Fits> bool evict_heading_locked(const Fits& fits, bool served)
    {
        if (m_closing >= kMaxClosing)
            return false;
        for (const auto& seat : m_heading) {
            if (seat->served != served || !fits(*seat))
                continue;
            const auto victim = seat; // leave_heading_locked erases the list's own copy
            leave_heading_locked(*victim);
            evict_seat_locked(victim);
            return true;
        }
        return false;
    }

    void evict_seat_locked(const std::shared_ptr<Seat>& seat)
    {
        seat->evicted = true;
        uncount_locked(*seat);
        ++m_closing;
        // Its read is cancelled on its own lane; a request that arrived meanwhile sees the eviction at
        // wait_ends or head_ends and is not served.
        asio::post(seat->lane, [seat] {
            if (seat->connection != nullptr)
                close_for_room(*seat->connection);
        });
    }

    std::shared_ptr<Seat> refused_locked(const std::string& peer)
    {
        ++m_refused;
        const auto now = std::chrono::steady_clock::now();
        if (!m_reported || now - *m_reported >= kRefusalReportSpacing) {
            logger()->warn(
                "Connessioni rifiutate (limite raggiunto: {} in tutto, {} remote, {} per indirizzo): "
                "{}, l'ultima da {}",
                m_limits.total,
                m_limits.remote_total,
                m_limits.per_remote_peer,
                m_refused,
                peer);
            m_reported = now;
            m_refused = 0;
        }
        return nullptr;
    }

    static void close_for_room(Connection& connection);

    const Limits m_limits;
    std::mutex m_mutex;
    std::size_t m_total = 0;
    std::size_t m_remote = 0;
    std::unordered_map<std::string, std::size_t> m_per_peer;
    std::list<std::shared_ptr<Seat>> m_waiting; // oldest wait first
    std::list<std::shared_ptr<Seat>> m_heading; // oldest head first
    std::unordered_map<std::string, std::size_t> m_heads_per_peer;
    std::size_t m_closing = 0; // closed to make room, their descriptors not yet free
    std::size_t m_refused = 0;
    std::optional<std::chrono::steady_clock::time_point> m_reported;
};

void Census::close_for_room(Connection& connection)
{
    if (connection.reading)
        connection.stream.cancel();
}

/// One listener on the loop its handlers run on, and its connections on the server's I/O lanes. The
/// acceptor is touched only on that loop; each lane on its own.
struct HttpServer::Site
{
    Site(Loop& loop,
         const std::vector<std::shared_ptr<Loop>>& io_loops,
         std::shared_ptr<const HostPolicy> hosts_)
        : executor(loop.executor())
        , acceptor(executor)
        , tasks(executor, "http-listener")
        , hosts(std::move(hosts_))
    {
        for (const auto& io : io_loops)
            lanes.push_back(std::make_shared<Lane>(*io, io));
        if (lanes.empty())
            lanes.push_back(std::make_shared<Lane>(loop, nullptr));
    }

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    TaskGroup tasks;
    std::vector<std::shared_ptr<Lane>> lanes;
    std::size_t next_lane = 0;
    std::shared_ptr<const HostPolicy> hosts; // which Host values its requests may give
};

namespace {

using Site = HttpServer::Site;
using Shared = HttpServer::Shared;

/// The request's route, found on the lane (the table is not changed while serving); a found route's
/// values go into the request, for its preparation step and its handler.
Router::Resolution resolve_route(const Shared& shared, beast::string_view method, Request& request)
{
    auto resolution = shared.router->resolve(std::string_view(method.data(), method.size()), request.path);
    if (resolution.kind == Router::Resolution::Kind::found)
        request.match_info = std::move(resolution.match_info);
    return resolution;
}

asio::awaitable<Response> route(Router::Resolution resolution, Request& request)
{
    using Kind = Router::Resolution::Kind;
    if (resolution.kind == Kind::not_found)
        co_return make_error_response(beast_http::status::not_found, {}, &request);
    if (resolution.kind == Kind::method_not_allowed) {
        auto response = make_error_response(beast_http::status::method_not_allowed, {}, &request);
        std::string allow;
        for (const auto& name : resolution.allowed)
            allow += (allow.empty() ? "" : ", ") + name;
        response.set(beast_http::field::allow, allow);
        co_return response;
    }
    try {
        co_return co_await (*resolution.handler)(request);
    } catch (const ClientGone&) {
        co_return make_error_response(beast_http::status::internal_server_error, {}, &request); // not sent
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw; // the connection is being closed
        logger()->error("Errore nella gestione di {}: {}", request.path, e.what());
    } catch (const std::exception& e) {
        logger()->error("Errore nella gestione di {}: {}", request.path, e.what());
    }
    co_return make_error_response(beast_http::status::internal_server_error, {}, &request);
}

asio::awaitable<void> linger(Connection& connection);

/// Answers a request we refuse to read, then lingers (below).
asio::awaitable<void> refuse(Connection& connection,
                             const ServerOptions& options,
                             beast_http::status status,
                             std::string_view text = {})
{
    auto response = make_error_response(status, std::string(text));
    response.keep_alive(false);
    guard_header_fields(response);
    connection.stream.expires_after(options.write_timeout);
    auto [write_ec, written] = co_await beast_http::async_write(connection.stream, response, kUseTuple);
    (void)written;
    if (!write_ec)
        co_await linger(connection);
}

/// After the last answer of a connection whose client may still be sending a body we do not read: reads
/// (and drops) it for a moment, so closing does not reset the connection before the client read the answer.
asio::awaitable<void> linger(Connection& connection)
{
    boost::system::error_code ec;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::size_t dropped = 0;
    std::array<char, 16384> scratch{};
    connection.stream.expires_after(kLingerBound);
    while (dropped < kLingerBytes) {
        auto [read_ec, n] = co_await connection.stream.async_read_some(asio::buffer(scratch), kUseTuple);
        if (read_ec)
            break;
        dropped += n;
    }
}

/// Waits for the first bytes of the next request: the connection holds no request meanwhile, so the
/// census may close it to make room. False when the wait ended without a request.
asio::awaitable<bool> await_request(Census& census, Connection& connection, beast::flat_buffer& buffer)
{
    if (!census.wait_begins(connection.seat))
        co_return false;
    connection.reading = true;
    auto [ec, n] = co_await connection.stream.async_read_some(buffer.prepare(kFirstRead), kUseTuple);
    connection.reading = false;
    const bool kept = census.wait_ends(*connection.seat);
    if (ec || !kept)
        co_return false;
    buffer.commit(n);
    co_return true;
}

using Parser = beast_http::request_parser<beast_http::string_body>;

enum class RequestPart
{
    header,
    body,
};

/// Reads the request's header or the rest of it; false when the connection ends here, after the answer
/// to a request that cannot be read (431, 413, 400).
asio::awaitable<bool> read_request_part(Connection& connection,
                                        const ServerOptions& options,
                                        beast::flat_buffer& buffer,
                                        Parser& parser,
                                        RequestPart part)
{
    connection.reading = true;
    boost::system::error_code ec;
    if (part == RequestPart::header) {
        auto [header_ec, n] =
            co_await beast_http::async_read_header(connection.stream, buffer, parser, kUseTuple);
        (void)n;
        ec = header_ec;
    } else {
        auto [body_ec, n] = co_await beast_http::async_read(connection.stream, buffer, parser, kUseTuple);
        (void)n;
        ec = body_ec;
    }
    connection.reading = false;
    if (!ec)
        co_return true;
    if (!is_quiet_end(ec))
        co_await refuse(connection, options, status_for_read_error(ec));
    co_return false;
}

/// Why a request is refused before its route runs; nullopt when it may go on.
struct Refusal
{
    beast_http::status status;
    std::string_view text;
};

std::optional<Refusal>
judge_header(const HostPolicy& hosts, const beast_http::request_header<>& header, Request& request)
{
    if (!framing_is_sound(header))
        return Refusal{beast_http::status::bad_request, {}};
    const auto named = named_host(header);
    if (named.malformed || (!named.host && header.version() >= 11))
        return Refusal{beast_http::status::bad_request, {}}; // RFC 9112 §3.2
    const auto standing = named.host ? hosts.standing(*named.host) : HostPolicy::Standing::unknown;
    if (standing == HostPolicy::Standing::unknown) {
        logger()->info("Richiesta rifiutata per un host che non è di questo server (da {})", request.remote);
        return Refusal{beast_http::status::misdirected_request, kMisdirectedText};
    }
    request.own_host = standing == HostPolicy::Standing::own;
    if (!parse_target(header.target(), request))
        return Refusal{beast_http::status::bad_request, {}};
    return std::nullopt;
}

/// Whether the client of a request being answered went away: a player that seeks or stops closes the
/// connection it read from, and its answer's producer should stop taking the bots' turns now, not at the
/// next write the kernel refuses (the write-behind hides that for megabytes). Lives on the lane.
struct ClientWatch
{
    asio::cancellation_signal left; // cancels the handler
    asio::cancellation_signal stop; // ends the wait
    bool active = true;
    bool gone = false;
};

/// The client of a watch left (once its whole body is handed over it took what it asked for: the handler
/// ends on its own).
void client_left(const std::atomic<bool>& body_handed, ClientWatch& watch)
{
    if (!watch.active || body_handed)
        return;
    watch.gone = true;
    watch.left.emit(asio::cancellation_type::terminal);
}

/// Waits for the socket to become readable while the answer is produced: a reset means the client left
/// (a client that sends its next request early only ends the watch). The end of the stream alone does
/// not: a client may shut its sending side once its request is out (HTTP/1.0 clients, some players) and
/// still read the answer, so from there only an error on the socket says it went.
void watch_client(tcp::socket& socket,
                  const std::atomic<bool>& body_handed,
                  const std::shared_ptr<ClientWatch>& watch)
{
    const int fd = socket.native_handle();
    socket.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(watch->stop.slot(), [&socket, &body_handed, fd, watch](auto ec) {
            if (ec || !watch->active || body_handed)
                return;
            char byte = 0;
            const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                watch_client(socket, body_handed, watch);
                return;
            }
            if (n > 0)
                return;
            if (n == 0) {
                socket.async_wait(
                    tcp::socket::wait_error,
                    asio::bind_cancellation_slot(watch->stop.slot(), [&body_handed, watch](auto error) {
                        if (!error)
                            client_left(body_handed, *watch);
                    }));
                return;
            }
            client_left(body_handed, *watch);
        }));
}

asio::awaitable<void> serve_requests(Lane& lane,
                                     const asio::any_io_executor& handlers,
                                     const Shared& shared,
                                     const HostPolicy& hosts,
                                     Connection& connection,
                                     const std::string& remote)
{
    const auto& options = shared.options;
    beast::flat_buffer buffer;
    // The first request has the head time from the accept on; later ones get the keep-alive time to
    // begin, then the head time from their first byte; the body has the header time once the head is in.
    const auto head_time = std::min(options.head_timeout, options.header_timeout);
    connection.stream.expires_after(head_time);
    bool first = true;
    while (!lane.draining) {
        if (!first)
            connection.stream.expires_after(options.keep_alive_timeout);
        if (buffer.size() == 0 && !co_await await_request(*shared.census, connection, buffer))
            break;
        if (!first)
            connection.stream.expires_after(head_time);
        first = false;
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(kBodyLimit);
        // A head that came whole with the first read costs nothing to wait for: only a head still
        // arriving counts against its address's share.
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const bool head_in = seen.find("\r\n\r\n") != std::string_view::npos;
        if (!head_in && !shared.census->head_begins(connection.seat))
            break;
        const bool head_read =
            co_await read_request_part(connection, options, buffer, parser, RequestPart::header);
        if (!shared.census->head_ends(*connection.seat, head_read) || !head_read)
            break;
        connection.stream.expires_after(options.header_timeout);
        Request request;
        request.remote = remote;
        request.stream = &connection;
        if (const auto refusal = judge_header(hosts, parser.get(), request)) {
            co_await refuse(connection, options, refusal->status, refusal->text);
            break;
        }
        auto resolution = resolve_route(shared, parser.get().method_string(), request);
        // Bodies are bounded by what the route takes, from the declared length before anything is read.
        const std::uint64_t body_limit =
            std::min(resolution.body_limit.value_or(options.body_limit), kBodyLimit);
        bool body_unread = false;
        if (const auto declared = parser.content_length(); declared && *declared > body_limit) {
            if (!resolution.answer_unread_body) {
                co_await refuse(connection, options, beast_http::status::payload_too_large);
                break;
            }
            body_unread = true; // the handler answers; the connection ends after it
        }
        if (!body_unread && !parser.is_done() && resolution.admit_body) {
            // The route judges the head first: a body nobody may send is never buffered.
            request.message.base() = parser.get().base();
            if (!co_await (*resolution.admit_body)(request))
                body_unread = true;
        }
        if (!body_unread && !parser.is_done()) {
            parser.body_limit(body_limit);
            if (!co_await read_request_part(connection, options, buffer, parser, RequestPart::body))
                break;
        }
        request.message = parser.release();
        request.body_unread = body_unread;
        connection.begin_answer(request.message.method() == beast_http::verb::head,
                                request.message.keep_alive() && !lane.draining && !body_unread);
        FirstStep first_step;
        if (resolution.prepare)
            first_step = [prepare = resolution.prepare, &request](std::function<void()> start) {
                (*prepare)(request, std::move(start));
            };
        // Handlers keep their loop, unless theirs is this connection's.
        // (no co_await inside a conditional expression: GCC 12 destroys its temporaries too early)
        const auto there = resolution.on_connection ? lane.executor : handlers;
        // With the request read whole, nothing but a next request may come while it is answered. Handlers
        // of the connection's own loop are short, and some change files (WebDAV): they run to their end.
        const bool watched = !body_unread && !resolution.on_connection;
        std::shared_ptr<ClientWatch> watch;
        if (watched) {
            watch = std::make_shared<ClientWatch>();
            watch_client(connection.stream.socket(), connection.body_handed, watch);
        }
        const auto left = watch ? watch->left.slot() : asio::cancellation_slot();
        Response response;
        std::exception_ptr failure;
        try {
            response = co_await run_there(
                there,
                route(std::move(resolution), request),
                std::move(first_step),
                left,
                [&connection](std::function<void()>& resume) { return connection.leave_resumption(resume); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (watch) {
            watch->active = false;
            watch->stop.emit(asio::cancellation_type::terminal);
            if (watch->gone)
                break; // what is still queued is dropped with the connection
        }
        if (failure)
            std::rethrow_exception(failure);
        if (connection.header_sent()) {
            // The handler streamed its answer; what it returned is not sent. What it queued goes out
            // first, also before a close (which ends a body without a length).
            const bool flushed = co_await connection.flush();
            if (!flushed || !connection.streamed_answer_complete() || lane.draining) {
                if (flushed && body_unread)
                    co_await linger(connection);
                break;
            }
            continue;
        }
        const bool keep_alive =
            request.message.keep_alive() && response.keep_alive() && !lane.draining && !body_unread;
        response.keep_alive(keep_alive);
        if (request.message.method() == beast_http::verb::head)
            response.body().clear(); // the header keeps the length the body would have
        guard_header_fields(response);
        connection.stream.expires_after(options.write_timeout);
        auto [write_ec, written] = co_await beast_http::async_write(connection.stream, response, kUseTuple);
        (void)written;
        if (!write_ec && body_unread)
            co_await linger(connection);
        if (write_ec || !keep_alive)
            break;
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Lane> lane,
                                       asio::any_io_executor handlers,
                                       std::shared_ptr<Shared> shared,
                                       std::shared_ptr<const HostPolicy> hosts,
                                       std::shared_ptr<Seat> seat,
                                       tcp::socket socket)
{
    Connection connection(std::move(socket), shared->options, *lane);
    connection.seat = seat;
    seat->connection = &connection;
    lane->connections.insert(&connection);

    struct Unregister
    {
        Lane& lane;
        Connection* connection;
        Census& census;

        ~Unregister()
        {
            connection->seat->connection = nullptr;
            census.release(*connection->seat);
            lane.connections.erase(connection);
        }
    } unregister{*lane, &connection, *shared->census};

    std::exception_ptr failure;
    try {
        co_await serve_requests(*lane, handlers, *shared, *hosts, connection, seat->peer);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await connection.close_after_writes(); // its queue's writer must end before the connection does
    if (failure)
        std::rethrow_exception(failure);
}

/// Takes a connection the listener accepted for this lane (on the lane's executor).
void adopt_connection(const std::shared_ptr<Lane>& lane,
                      const asio::any_io_executor& handlers,
                      const std::shared_ptr<Shared>& shared,
                      const std::shared_ptr<const HostPolicy>& hosts,
                      std::shared_ptr<Seat> seat,
                      tcp::socket socket)
{
    if (lane->draining) {
        shared->census->release(*seat);
        boost::system::error_code ec;
        socket.close(ec);
        return;
    }
    // Answers leave in large gathered writes; with Nagle on, the last short segment of each waits for the
    // player's delayed ACK (up to 40 ms on Linux) before the next request can even be sent.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    lane->tasks.spawn(serve_connection(lane, handlers, shared, hosts, std::move(seat), std::move(socket)));
}

/// A connection beyond the limits: told so in a few bytes and closed at once, without waiting on it (a
/// flood of them must not hold descriptors). What it already sent is read first, so the close does not
/// reset the answer away.
void turn_away(tcp::socket& socket)
{
    static const std::string answer = [] {
        auto response = make_error_response(beast_http::status::service_unavailable, std::string(kBusyText));
        response.set(beast_http::field::retry_after, "1");
        response.keep_alive(false);
        guard_header_fields(response);
        std::ostringstream out;
        out << response;
        return out.str();
    }();
    const int fd = socket.native_handle();
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(fd, SHUT_WR);
    std::array<char, 4096> scratch{};
    for (int i = 0; i < 16 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    boost::system::error_code ec;
    socket.close(ec);
}

asio::awaitable<void> accept_connections(std::shared_ptr<Site> site, std::shared_ptr<Shared> shared)
{
    for (;;) {
        // Connections go to the lanes in turn; each socket is made on its lane's loop.
        const auto lane = site->lanes[site->next_lane++ % site->lanes.size()];
        auto [ec, socket] = co_await site->acceptor.async_accept(lane->executor, kUseTuple);
        if (!ec) {
            set_close_on_exec(socket.native_handle());
            boost::system::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            const std::string remote = peer_ec ? std::string() : address_text(peer.address());
            auto seat = shared->census->admit(remote, is_loopback_address(remote), lane->executor);
            if (!seat) {
                turn_away(socket);
                continue;
            }
            if (lane->executor == site->executor) {
                adopt_connection(
                    lane, site->executor, shared, site->hosts, std::move(seat), std::move(socket));
            } else {
                asio::post(lane->executor,
                           [lane,
                            handlers = site->executor,
                            shared,
                            hosts = site->hosts,
                            seat = std::move(seat),
                            socket = std::move(socket)]() mutable {
                               adopt_connection(
                                   lane, handlers, shared, hosts, std::move(seat), std::move(socket));
                           });
            }
            continue;
        }
        if (ec == asio::error::operation_aborted || !site->acceptor.is_open())
            co_return; // closed or handed over
        // Out of descriptors and the like: pause instead of spinning.
        logger()->warn("Accettazione connessione fallita: {}", ec.message());
        asio::steady_timer pause(site->executor, kAcceptRetryPause);
        co_await pause.async_wait(kUseTuple);
    }
}

/// Stops reading new requests on every connection of the lane; connections in the middle of a response
/// finish it and close.
void drain(Lane& lane)
{
    lane.draining = true;
    for (auto* connection : lane.connections) {
        if (connection->reading)
            connection->stream.cancel();
    }
}

/// Drains every lane of the site, each on its own executor.
void drain_lanes(const Site& site)
{
    for (const auto& lane : site.lanes) {
        if (lane->loop->running())
            asio::dispatch(lane->executor, [lane] { drain(*lane); });
        else
            drain(*lane); // nothing runs it: safe from here
    }
}

void close_connections(Lane& lane)
{
    for (auto* connection : lane.connections) {
        boost::system::error_code ec;
        connection->stream.socket().close(ec);
    }
}

asio::awaitable<tcp::endpoint>
open_site(std::shared_ptr<Site> site, std::shared_ptr<Shared> shared, tcp::endpoint at)
{
    auto& acceptor = site->acceptor;
    acceptor.open(at.protocol());
    set_close_on_exec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (at.protocol() == tcp::v6())
        acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(at);
    acceptor.listen(asio::socket_base::max_listen_connections);
    const auto bound = acceptor.local_endpoint();
    site->tasks.spawn(accept_connections(site, shared));
    co_return bound;
}

struct ListenerHandle
{
    tcp protocol = tcp::v4();
    tcp::acceptor::native_handle_type handle = -1;
};

ListenerHandle release_listener(Site& site)
{
    ListenerHandle released;
    if (!site.acceptor.is_open())
        return released;
    released.protocol = site.acceptor.local_endpoint().protocol();
    released.handle = site.acceptor.release(); // the pending accept ends with operation_aborted
    drain_lanes(site);
    return released;
}

asio::awaitable<ListenerHandle> release_site(std::shared_ptr<Site> site)
{
    co_return release_listener(*site);
}

asio::awaitable<void>
adopt_site(std::shared_ptr<Site> site, std::shared_ptr<Shared> shared, ListenerHandle listener)
{
    site->acceptor.assign(listener.protocol, listener.handle);
    site->tasks.spawn(accept_connections(site, shared));
    co_return;
}

asio::awaitable<void> close_listener(std::shared_ptr<Site> site)
{
    boost::system::error_code ec;
    site->acceptor.close(ec);
    co_await site->tasks.join(); // the pending accept ends with operation_aborted
}

asio::awaitable<void> lane_ended(std::shared_ptr<Lane> lane)
{
    co_await lane->tasks.join();
}

asio::awaitable<void> stop_lane(std::shared_ptr<Lane> lane, Clock& clock, std::chrono::milliseconds grace)
{
    drain(*lane);
    const bool ended = co_await lane->tasks.join_for(clock, grace);
    if (ended)
        co_return;
    logger()->warn("Chiudo {} connessioni ancora attive", lane->connections.size());
    close_connections(*lane);
    lane->tasks.cancel_all(asio::cancellation_type::terminal);
    const bool closed = co_await lane->tasks.join_for(clock, kAfterGrace);
    (void)closed;
}

} // namespace

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerOptions options, Clock& clock)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->router = std::move(router);
    m_shared->options = options;
    m_shared->clock = &clock;
    ignore_broken_pipes();
    // Connections take descriptors: past the process's limit every accept fails, new players included.
    const std::size_t descriptors = raise_descriptor_limit();
    const std::size_t usable = descriptors > 2 * kReservedDescriptors
                                   ? descriptors - std::max(kReservedDescriptors, descriptors / 4)
                                   : descriptors / 2;
    Census::Limits limits;
    limits.total = std::max<std::size_t>(1, std::min(options.max_connections, usable));
    limits.remote_total = limits.total - std::min(options.loopback_reserve, limits.total / 2);
    limits.per_remote_peer =
        std::max<std::size_t>(1, std::min(options.max_connections_per_peer, limits.remote_total));
    limits.heads_per_peer = std::max<std::size_t>(1, std::min(options.max_heads_per_peer, limits.total));
    m_shared->census = std::make_unique<Census>(limits);
}

HttpServer::~HttpServer()
{
    (void)stop(std::chrono::milliseconds(0));
}

Result<tcp::endpoint> HttpServer::listen(std::shared_ptr<Loop> loop,
                                         const std::string& address,
                                         std::uint16_t port,
                                         std::chrono::milliseconds bound)
{
    if (!loop)
        return Error(ErrorCode::invalid_argument, "no event loop to listen on");
    // Names are resolved here, off the loop: a slow resolver must not stall it.
    tcp::endpoint at;
    boost::system::error_code ec;
    const auto parsed = asio::ip::make_address(address, ec);
    if (!ec) {
        at = tcp::endpoint(parsed, port);
    } else {
        asio::io_context resolver_context;
        tcp::resolver resolver(resolver_context);
        const auto found = resolver.resolve(address, std::to_string(port), ec);
        if (ec || found.empty())
            return Error(ErrorCode::invalid_argument, "indirizzo non valido: " + address);
        at = found.begin()->endpoint();
    }
    std::lock_guard lock(m_mutex);
    if (m_io_loops.empty()) {
        for (std::size_t i = 0; i < m_shared->options.io_threads; ++i) {
            m_io_loops.push_back(std::make_shared<Loop>("http-io-" + std::to_string(i + 1)));
            m_io_loops.back()->start();
        }
    }
    auto hosts =
        std::make_shared<const HostPolicy>(address, at.address().to_string(), m_shared->options.public_hosts);
    auto site = std::make_shared<Site>(*loop, m_io_loops, std::move(hosts));
    auto opened = loop->submit(open_site(site, m_shared, at), bound);
    if (!opened.ok()) {
        if (m_sites.empty()) {
            // Nothing serves: the I/O loops go again, so a refused start leaves no thread behind.
            site.reset();
            for (auto& io : m_io_loops)
                io->stop();
            m_io_loops.clear();
        }
        return opened.error();
    }
    m_sites.push_back({site, std::move(loop)});
    m_endpoint = opened.value();
    if (!opened.value().address().is_loopback()) {
        const auto& limits = m_shared->census->limits();
        logger()->warn(
            "Server in ascolto su {}:{}, raggiungibile da altre macchine: i client remoti leggono i "
            "file indicizzati (link /<messaggio>?chid= e /multi/<token>), le cartelle del catalogo "
            "con un token valido e /, /healthz; mai altri messaggi dell'account, e ogni richiesta "
            "passa la blacklist (al più {} connessioni remote, {} per indirizzo)",
            address,
            opened.value().port(),
            limits.remote_total,
            limits.per_remote_peer);
    }
    return opened.value();
}

Result<void> HttpServer::move_to(std::shared_ptr<Loop> loop, std::chrono::milliseconds bound)
{
    std::lock_guard lock(m_mutex);
    if (!loop || m_sites.empty() || m_sites.back().loop == loop)
        return ok_result();
    auto& current = m_sites.back();
    ListenerHandle listener;
    if (current.loop->running()) {
        auto released = current.loop->submit(release_site(current.site), bound);
        if (!released.ok())
            return released.error();
        listener = released.value();
    } else {
        listener = release_listener(*current.site); // nothing runs it: safe from here
    }
    if (listener.handle < 0)
        return Error(ErrorCode::unavailable, "the server is not listening");
    auto site = std::make_shared<Site>(*loop, m_io_loops, current.site->hosts);
    auto adopted = loop->submit(adopt_site(site, m_shared, listener), bound);
    if (!adopted.ok()) {
        ::close(listener.handle);
        m_endpoint.reset();
        return adopted.error();
    }
    m_sites.push_back({site, std::move(loop)});
    return ok_result();
}

Result<void> HttpServer::stop(std::chrono::milliseconds grace)
{
    std::vector<std::shared_ptr<Loop>> io_loops; // their lanes keep them too, until the last lane goes
    std::vector<Placement> sites;
    {
        std::lock_guard lock(m_mutex);
        sites.swap(m_sites);
        io_loops.swap(m_io_loops);
        m_endpoint.reset();
    }
    Result<void> outcome;
    auto note = [&outcome](Result<void> step) {
        if (!step.ok() && outcome.ok())
            outcome = step.error();
    };
    // No new connections anywhere, then every lane drains at once and gets the same grace.
    for (auto& placement : sites) {
        if (placement.loop->running()) {
            // The accept loop has ended once this returns: it hands no socket to a lane after the drain.
            note(placement.loop->submit(close_listener(placement.site), grace + 2 * kAfterGrace));
        } else {
            boost::system::error_code ec;
            placement.site->acceptor.close(ec); // nothing runs it: safe from here
        }
    }
    // Every lane stops reading at once, so the grace runs for all of them together.
    for (auto& placement : sites)
        drain_lanes(*placement.site);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& placement : sites) {
        for (const auto& lane : placement.site->lanes) {
            if (!lane->loop->running()) {
                close_connections(*lane); // its loop no longer runs: nothing else touches the lane
                continue;
            }
            const auto left = std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()));
            note(lane->loop->submit(stop_lane(lane, *m_shared->clock, left), left + 2 * kAfterGrace));
        }
    }
    // A connection's frame (its request, its socket) lives on its I/O loop while its handler still runs on
    // the site's loop: a loop goes only once every connection on it has ended.
    bool all_ended = true;
    for (auto& placement : sites) {
        for (const auto& lane : placement.site->lanes) {
            if (lane->loop->running() && !lane->loop->submit(lane_ended(lane), kLaneEndBound).ok())
                all_ended = false;
        }
    }
    if (!all_ended) {
        logger()->error("Server HTTP: un gestore non è terminato; i thread di I/O restano attivi");
        static auto* const kept = new std::vector<std::shared_ptr<Loop>>(); // never freed: still in use
        static std::mutex kept_mutex;
        std::lock_guard lock(kept_mutex);
        kept->insert(kept->end(), io_loops.begin(), io_loops.end());
        return outcome.ok() ? Error(ErrorCode::timeout, "a handler outlived the server") : outcome;
    }
    for (auto& io : io_loops)
        io->stop();
    return outcome;
}

std::shared_ptr<Loop> HttpServer::loop() const
{
    std::lock_guard lock(m_mutex);
    return m_sites.empty() || !m_endpoint ? nullptr : m_sites.back().loop;
}

std::optional<tcp::endpoint> HttpServer::local_endpoint() const
{
    std::lock_guard lock(m_mutex);
    return m_endpoint;
}

} // namespace qv::streaming::http
