#include "streaming/http/http_server.h"

#include <array>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <unistd.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "streaming/http/error_response.h"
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

auto logger()
{
    return qv::log::get("server");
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
bool parse_target(Request& request)
{
    const auto target = request.message.target();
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

} // namespace

/// What every site shares: the route table and the limits.
struct HttpServer::Shared
{
    std::shared_ptr<const Router> router;
    ServerOptions options;
    Clock* clock = nullptr;
};

ClientGone::ClientGone(const std::string& reason)
    : boost::system::system_error(asio::error::broken_pipe, "client gone: " + reason)
{}

struct Connection final : ResponseStream
{
    Connection(tcp::socket socket, const ServerOptions& options_)
        : stream(std::move(socket))
        , options(options_)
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
    }

    /// Whether the connection may serve another request after a streamed answer.
    [[nodiscard]] bool streamed_answer_complete() const
    {
        return !gone && streamed_keep_alive && (head || (length && written == *length));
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
        streamed_keep_alive = keep_alive_allowed && header.keep_alive() && length.has_value();
        beast_http::response<beast_http::empty_body> head_only(std::move(header.base()));
        head_only.keep_alive(streamed_keep_alive);
        beast_http::response_serializer<beast_http::empty_body> serializer(head_only);
        stream.expires_after(options.write_timeout);
        auto [ec, n] = co_await beast_http::async_write_header(stream, serializer, kUseTuple);
        (void)n;
        if (ec) {
            gone = true;
            throw ClientGone(ec.message());
        }
    }

    boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes) override
    {
        if (!sent_header)
            throw std::logic_error("response body before its header");
        if (gone)
            throw ClientGone("connection closed");
        if (head)
            co_return;
        auto size = bytes.size();
        if (length)
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *length - written));
        if (size == 0)
            co_return;
        stream.expires_after(options.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), size), kUseTuple);
        written += n;
        if (ec) {
            gone = true;
            throw ClientGone(ec.message());
        }
    }

    [[nodiscard]] bool header_sent() const override { return sent_header; }

    [[nodiscard]] bool client_gone() const override { return gone; }

    beast::tcp_stream stream;
    const ServerOptions& options;
    bool reading = false; // waiting for or reading a request (nothing of ours is lost when cancelled)

    // The streamed answer of the request being served.
    bool head = false;
    bool keep_alive_allowed = false;
    bool streamed_keep_alive = false;
    bool sent_header = false;
    bool gone = false;
    std::optional<std::uint64_t> length;
    std::uint64_t written = 0;
};

/// One listener and its connections on one executor. Touched only on that executor (or while its loop
/// does not run).
struct HttpServer::Site
{
    explicit Site(asio::any_io_executor executor_)
        : executor(executor_)
        , acceptor(executor_)
        , tasks(executor_, "http-connections")
    {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    TaskGroup tasks;
    std::set<Connection*> connections;
    bool draining = false; // no further request on its connections
};

namespace {

using Site = HttpServer::Site;
using Shared = HttpServer::Shared;

asio::awaitable<Response> route(const Shared& shared, Request& request)
{
    const auto method = request.message.method_string();
    auto resolution = shared.router->resolve(std::string_view(method.data(), method.size()), request.path);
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
    request.match_info = std::move(resolution.match_info);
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

/// Answers a request we refuse to read, then reads (and drops) what the client still sends for a moment,
/// so closing does not reset the connection before the client has read the answer.
asio::awaitable<void> refuse(Connection& connection, const ServerOptions& options, beast_http::status status)
{
    auto response = make_error_response(status);
    response.keep_alive(false);
    connection.stream.expires_after(options.write_timeout);
    auto [write_ec, written] = co_await beast_http::async_write(connection.stream, response, kUseTuple);
    (void)written;
    if (write_ec)
        co_return;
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

asio::awaitable<void>
serve_connection(std::shared_ptr<Site> site, std::shared_ptr<Shared> shared, tcp::socket socket)
{
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string remote = ec ? std::string() : address_text(peer.address());
    const auto& options = shared->options;
    Connection connection(std::move(socket), options);
    site->connections.insert(&connection);

    struct Unregister
    {
        Site& site;
        Connection* connection;

        ~Unregister() { site.connections.erase(connection); }
    } unregister{*site, &connection};

    beast::flat_buffer buffer;
    while (!site->draining) {
        beast_http::request_parser<beast_http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(options.body_limit);
        connection.reading = true;
        connection.stream.expires_after(options.keep_alive_timeout);
        auto [read_ec, read_bytes] =
            co_await beast_http::async_read(connection.stream, buffer, parser, kUseTuple);
        (void)read_bytes;
        connection.reading = false;
        if (read_ec) {
            if (!is_quiet_end(read_ec))
                co_await refuse(connection, options, status_for_read_error(read_ec));
            break;
        }
        Request request;
        request.message = parser.release();
        request.remote = remote;
        request.stream = &connection;
        connection.begin_answer(request.message.method() == beast_http::verb::head,
                                request.message.keep_alive() && !site->draining);
        // (no co_await inside a conditional expression: GCC 12 destroys its temporaries too early)
        Response response;
        if (parse_target(request))
            response = co_await route(*shared, request);
        else
            response = make_error_response(beast_http::status::bad_request, {}, &request);
        if (connection.header_sent()) {
            // The handler streamed its answer; what it returned is not sent.
            if (!connection.streamed_answer_complete() || site->draining)
                break;
            continue;
        }
        const bool keep_alive = request.message.keep_alive() && response.keep_alive() && !site->draining;
        response.keep_alive(keep_alive);
        if (request.message.method() == beast_http::verb::head)
            response.body().clear(); // the header keeps the length the body would have
        connection.stream.expires_after(options.write_timeout);
        auto [write_ec, written] = co_await beast_http::async_write(connection.stream, response, kUseTuple);
        (void)written;
        if (write_ec || !keep_alive)
            break;
    }
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    connection.stream.close();
}

asio::awaitable<void> accept_connections(std::shared_ptr<Site> site, std::shared_ptr<Shared> shared)
{
    for (;;) {
        auto [ec, socket] = co_await site->acceptor.async_accept(kUseTuple);
        if (!ec) {
            site->tasks.spawn(serve_connection(site, shared, std::move(socket)));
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

/// Stops reading new requests on every connection of the site; connections in the middle of a response
/// finish it and close.
void drain(Site& site)
{
    site.draining = true;
    for (auto* connection : site.connections) {
        if (connection->reading)
            connection->stream.cancel();
    }
}

void close_connections(Site& site)
{
    for (auto* connection : site.connections) {
        boost::system::error_code ec;
        connection->stream.socket().close(ec);
    }
}

asio::awaitable<tcp::endpoint>
open_site(std::shared_ptr<Site> site, std::shared_ptr<Shared> shared, tcp::endpoint at)
{
    auto& acceptor = site->acceptor;
    acceptor.open(at.protocol());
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
    drain(site);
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

asio::awaitable<void> stop_site(std::shared_ptr<Site> site, Clock& clock, std::chrono::milliseconds grace)
{
    boost::system::error_code ec;
    site->acceptor.close(ec);
    drain(*site);
    if (co_await site->tasks.join_for(clock, grace))
        co_return;
    logger()->warn("Chiudo {} connessioni ancora attive", site->connections.size());
    close_connections(*site);
    site->tasks.cancel_all(asio::cancellation_type::terminal);
    (void)co_await site->tasks.join_for(clock, kAfterGrace);
}

} // namespace

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerOptions options, Clock& clock)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->router = std::move(router);
    m_shared->options = options;
    m_shared->clock = &clock;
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
    auto site = std::make_shared<Site>(loop->executor());
    auto opened = loop->submit(open_site(site, m_shared, at), bound);
    if (!opened.ok())
        return opened.error();
    std::lock_guard lock(m_mutex);
    m_sites.push_back({site, std::move(loop)});
    m_endpoint = opened.value();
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
    auto site = std::make_shared<Site>(loop->executor());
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
    std::vector<Placement> sites;
    {
        std::lock_guard lock(m_mutex);
        sites.swap(m_sites);
        m_endpoint.reset();
    }
    Result<void> outcome;
    for (auto& placement : sites) {
        if (placement.loop->running()) {
            auto stopped = placement.loop->submit(stop_site(placement.site, *m_shared->clock, grace),
                                                  grace + 2 * kAfterGrace);
            if (!stopped.ok() && outcome.ok())
                outcome = stopped.error();
            continue;
        }
        // The loop no longer runs: nothing else touches the site, close what it holds.
        boost::system::error_code ec;
        placement.site->acceptor.close(ec);
        close_connections(*placement.site);
    }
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
