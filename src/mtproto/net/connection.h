#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async_primitives.h"
#include "mtproto/net/transport.h"

namespace qv::mtproto::net {

/// The connection can carry nothing more: closed by the peer or by us, a socket error, a broken stream.
class ConnectionClosed : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A TCP connection that carries MTProto payloads through a Transport.
/// Thread: its executor only. Sends are queued in order; one receive at a time.
class Connection final
{
public:
    /// Dials `host:port` within `timeout` and sends the transport's preamble. Throws ConnectionClosed.
    static boost::asio::awaitable<std::unique_ptr<Connection>>
    dial(std::string host, std::uint16_t port, Transport transport, std::chrono::milliseconds timeout);
    /// The server end of an accepted socket: reads until the framing is known (within `timeout`).
    static boost::asio::awaitable<std::unique_ptr<Connection>> accept(boost::asio::ip::tcp::socket socket,
                                                                      std::chrono::milliseconds timeout);

    Connection(boost::asio::ip::tcp::socket socket, Transport transport);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// The next payload. Throws ConnectionClosed when the connection ends or the stream breaks.
    boost::asio::awaitable<std::string> receive();
    /// Frames and writes one payload; concurrent sends go out whole, in call order. Throws ConnectionClosed.
    boost::asio::awaitable<void> send(std::string_view payload);
    /// send() without copying the payload (the framing goes around it): for large messages. The payload's
    /// bytes are spoiled (obfuscated in place); its buffer stays the caller's, to be reused.
    boost::asio::awaitable<void> send_in_place(std::string& payload);
    /// Writes raw bytes past the framing (tests of hostile peers only).
    boost::asio::awaitable<void> send_raw(std::string_view bytes);
    /// Closes the socket; pending receives and sends end with ConnectionClosed.
    void close();

    [[nodiscard]] bool is_open() const;

    [[nodiscard]] const Transport& transport() const { return m_transport; }

    /// "address:port" of the other end, for logs.
    [[nodiscard]] const std::string& peer() const { return m_peer; }

private:
    boost::asio::ip::tcp::socket m_socket;
    Transport m_transport;
    AsyncMutex m_send_lock;
    std::string m_peer;
};

} // namespace qv::mtproto::net
