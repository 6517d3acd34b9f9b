/*
 * Moves whole payloads over a TCP socket, with a Transport turning them into a byte stream and
 * back. A connection starts in dial(), which connects and sends the transport's preamble, or in
 * accept(), which reads until a TransportDetector recognises the transport. From then on receive()
 * alternates between asking the transport for a finished payload and reading more bytes into its
 * buffer, while the sending methods hold m_send_lock so that their bytes never mix. A socket error
 * in either direction closes the socket for both and surfaces as ConnectionClosed.
 */
#include "mtproto/net/connection.h"

#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/fd.h"
#include "mtproto/net/detail/race.h"

namespace qv::mtproto::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so the caller can
// close the socket and name the peer first.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::socket& socket)
{
    boost::system::error_code ec;
    // This overload reports failure through ec: a peer that has already gone yields "?" rather
    // than an exception out of the constructor.
    const auto ep = socket.remote_endpoint(ec);
    if (ec)
        return "?";
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<void> expire(std::chrono::milliseconds timeout)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // A cancelled wait also ends here as a discarded error code, not as an exception.
    co_await timer.async_wait(kTuple);
}

// Asio's transfer_all hands the socket 64 KiB per call and returns to the loop between calls; a whole
// packet per call lets the kernel take what its buffer holds while this side goes on with its next work.
std::size_t large_writes(const boost::system::error_code& ec, std::size_t)
{
    // The result caps the next write, and 0 ends the operation. A 10 MiB frame goes out as 4, 4
    // and 2 MiB if the kernel takes each piece whole.
    constexpr std::size_t kMaxWrite = 4 * 1024 * 1024;
    return ec ? 0 : kMaxWrite;
}

} // namespace

// m_peer reads m_socket, not the moved-from parameter, so m_socket must stay declared before it.
// Taken once, the text still names the peer after close().
Connection::Connection(tcp::socket socket, Transport transport)
    : m_socket(std::move(socket))
    , m_transport(std::move(transport))
    , m_peer(endpoint_text(m_socket))
{}

Connection::~Connection()
{
    close();
}

asio::awaitable<std::unique_ptr<Connection>>
Connection::dial(std::string host, std::uint16_t port, Transport transport, std::chrono::milliseconds timeout)
{
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    boost::system::error_code ec;
    auto connect = [&]() -> asio::awaitable<void> {
        auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
        ec = rec;
        if (!ec)
            std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, kTuple);
    };
    // Index 1 is expire(). This test comes before the one on ec, because a connect cut short may
    // have left ec at its initial success value. The limit covers resolving and connecting
    // together.
    if (co_await detail::race(connect(), expire(timeout)) == 1)
        throw ConnectionClosed("connecting to " + host + ":" + std::to_string(port) + " timed out");
    if (ec)
        throw ConnectionClosed("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                               ec.message());
    socket.set_option(tcp::no_delay(true));
    set_close_on_exec(socket.native_handle());
    auto conn = std::make_unique<Connection>(std::move(socket), std::move(transport));
    // The preamble must precede the first frame and must not be framed itself, hence send_raw().
    // If that throws, destroying conn closes the socket.
    const std::string preamble = conn->m_transport.take_preamble();
    co_await conn->send_raw(preamble);
    co_return conn;
}

asio::awaitable<std::unique_ptr<Connection>> Connection::accept(tcp::socket socket,
                                                                std::chrono::milliseconds timeout)
{
    const std::string peer = endpoint_text(socket);
    socket.set_option(tcp::no_delay(true));
    TransportDetector detector;
    std::array<char, 64> head{};
    std::optional<Transport> transport;
    auto detect = [&]() -> asio::awaitable<void> {
        for (;;) {
            // Small reads: the detector takes at most the 64-byte header, the rest stays in the socket.
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(head), kTuple);
            if (ec)
                throw ConnectionClosed(peer + ": closed before naming a transport");
            auto found = detector.feed(std::string_view(head.data(), n));
            if (!found.ok())
                throw ConnectionClosed(peer + ": " + found.error().message);
            // An empty value without an error means that the header is still incomplete, so the
            // loop reads on.
            if (found.value()) {
                transport = std::move(*found.value());
                co_return;
            }
        }
    };
    if (co_await detail::race(detect(), expire(timeout)) == 1)
        throw ConnectionClosed(peer + ": no transport named within the time limit");
    // detect() returns normally only once transport is set; the dereference relies on race()
    // passing its exceptions on.
    co_return std::make_unique<Connection>(std::move(socket), std::move(*transport));
}

asio::awaitable<std::string> Connection::receive()
{
    for (;;) {
        // Asked before reading, so a payload already complete in the buffer is returned without
        // waiting on the socket.
        auto next = m_transport.next();
        if (!next.ok()) {
            close();
            throw ConnectionClosed(m_peer + ": " + next.error().message);
        }
        if (next.value())
            co_return std::move(*next.value());
        // Straight into the transport's buffer, as much as the packet still lacks at once.
        const std::span<char> room = m_transport.read_buffer();
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
        // Each read_buffer() is matched by a commit, with 0 bytes when the read failed.
        m_transport.commit_read(ec ? 0 : n);
        if (ec) {
            close();
            throw ConnectionClosed(m_peer + ": " +
                                   (ec == asio::error::eof ? "closed by the peer" : ec.message()));
        }
    }
}

asio::awaitable<void> Connection::send(std::string_view payload)
{
    // send_in_place() alters the bytes it is given, so it gets a copy, which lives in this
    // coroutine's frame until the write ends.
    std::string copy(payload);
    co_await send_in_place(copy);
}

asio::awaitable<void> Connection::send_in_place(std::string& payload)
{
    // Held across framing and writing: frames must reach the wire in the order in which the
    // transport produced them.
    auto guard = co_await m_send_lock.lock();
    auto frame = m_transport.frame_around(payload);
    if (!frame.ok())
        throw ConnectionClosed(m_peer + ": " + frame.error().message);
    const std::array<asio::const_buffer, 3> pieces{
        asio::buffer(frame->head), asio::buffer(payload), asio::buffer(frame->tail)};
    auto [ec, n] = co_await asio::async_write(m_socket, pieces, large_writes, kTuple);
    // Part of a frame may already be out, so nothing sent later could be parsed; the connection
    // has to end.
    if (ec) {
        close();
        throw ConnectionClosed(m_peer + ": " + ec.message());
    }
}

asio::awaitable<void> Connection::send_raw(std::string_view bytes)
{
    // The same lock as for frames, so raw bytes cannot land inside one.
    auto guard = co_await m_send_lock.lock();
    auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) {
        close();
        throw ConnectionClosed(m_peer + ": " + ec.message());
    }
}

void Connection::close()
{
    // Makes repeated calls harmless: a failed send, a failed receive and the destructor may each
    // get here.
    if (!m_socket.is_open())
        return;
    boost::system::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

bool Connection::is_open() const
{
    return m_socket.is_open();
}

} // namespace qv::mtproto::net
