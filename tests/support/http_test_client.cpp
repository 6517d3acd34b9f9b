#include "support/http_test_client.h"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/text/ascii.h"

namespace qv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpTestConnection::Impl
{
    asio::io_context context;
    tcp::socket socket{context};
    boost::beast::flat_buffer buffer;
    bool connected = false;
};

std::string HttpReply::header(const std::string& lower_name) const
{
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

HttpTestConnection::HttpTestConnection(std::uint16_t port,
                                       std::chrono::milliseconds bound,
                                       std::string_view from)
    : m_impl(std::make_unique<Impl>())
{
    boost::system::error_code ec;
    const auto source = asio::ip::make_address_v4(std::string(from), ec);
    if (ec || !source.is_loopback())
        return; // loopback only
    m_impl->socket.open(tcp::v4(), ec);
    if (!ec)
        m_impl->socket.bind(tcp::endpoint(source, 0), ec);
    if (ec)
        return;
    m_impl->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec)
        return;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(bound.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
    ::setsockopt(m_impl->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(m_impl->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    m_impl->connected = true;
}

HttpTestConnection::~HttpTestConnection() = default;

bool HttpTestConnection::connected() const
{
    return m_impl->connected;
}

bool HttpTestConnection::send(std::string_view bytes)
{
    boost::system::error_code ec;
    asio::write(m_impl->socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

HttpReply HttpTestConnection::read_reply(bool head)
{
    HttpReply reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::system::error_code ec;
    http::read(m_impl->socket, m_impl->buffer, parser, ec);
    if (ec)
        return reply;
    const auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
        const auto name = field.name_string();
        const auto value = field.value();
        reply.headers[text::to_lower_ascii(std::string_view(name.data(), name.size()))] =
            std::string(value.data(), value.size());
    }
    reply.body = message.body();
    return reply;
}

bool HttpTestConnection::closed_by_peer()
{
    if (m_impl->buffer.size() > 0)
        return false;
    char byte = 0;
    boost::system::error_code ec;
    const auto n = m_impl->socket.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

HttpReply http_exchange(std::uint16_t port, std::string_view raw, bool head)
{
    HttpTestConnection connection(port);
    if (!connection.connected())
        return {};
    connection.send(raw);
    return connection.read_reply(head);
}

HttpReply http_get(std::uint16_t port, std::string_view target, std::string_view method)
{
    std::string raw(method);
    raw += " ";
    raw += target;
    raw += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return http_exchange(port, raw, method == "HEAD");
}

bool can_connect(std::uint16_t port)
{
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

bool leave_without_reading(std::uint16_t port, std::string_view request, std::chrono::milliseconds stay)
{
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    // Set before the connection exists, so the window stays small and the answer backs up at the server.
    socket.set_option(asio::socket_base::receive_buffer_size(16384), ec);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec)
        return false;
    asio::write(socket, asio::buffer(request.data(), request.size()), ec);
    if (ec)
        return false;
    std::this_thread::sleep_for(stay);
    socket.close(ec); // unread bytes: the kernel resets the connection
    return true;
}

} // namespace qv::test
