#include "exports/rclone/rc_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/crypto/base64.h"

namespace qv::exports::rclone {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HostPort
{
    std::string host;
    std::string port;
};

std::optional<HostPort> split_address(const std::string& address)
{
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size())
        return std::nullopt;
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port = address.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return HostPort{host, port};
}

} // namespace

bool is_loopback_rc_address(const std::string& address)
{
    const auto parts = split_address(address);
    if (!parts)
        return false;
    if (parts->host == "localhost")
        return true;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(parts->host, ec);
    return !ec && ip.is_loopback();
}

Result<std::string> rc_call(const RcEndpoint& endpoint,
                            const std::string& command,
                            const std::string& json_body,
                            std::chrono::milliseconds timeout)
{
    const auto parts = split_address(endpoint.address);
    if (!parts || !is_loopback_rc_address(endpoint.address))
        return Error(ErrorCode::invalid_argument, "indirizzo rc non locale: " + endpoint.address);
    try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        beast::tcp_stream stream(io);
        stream.expires_after(timeout);
        beast::error_code ec;
        const auto found = resolver.resolve(parts->host, parts->port, ec);
        if (ec)
            return Error(ErrorCode::unavailable, "rc: " + ec.message());
        stream.connect(found, ec);
        if (ec)
            return Error(ErrorCode::unavailable, "rc: " + ec.message());
        http::request<http::string_body> request{http::verb::post, "/" + command, 11};
        request.set(http::field::host, endpoint.address);
        request.set(http::field::content_type, "application/json");
        if (!endpoint.user.empty() || !endpoint.password.empty())
            request.set(http::field::authorization,
                        "Basic " + crypto::base64_encode(endpoint.user + ":" + endpoint.password));
        request.body() = json_body;
        request.prepare_payload();
        http::write(stream, request, ec);
        if (ec)
            return Error(ErrorCode::unavailable, "rc: " + ec.message());
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response, ec);
        // core/quit may close the connection as it answers.
        if (ec && ec != http::error::end_of_stream)
            return Error(ErrorCode::unavailable, "rc: " + ec.message());
        if (response.result_int() != 200)
            return Error(ErrorCode::unavailable,
                         "rc " + command + ": HTTP " + std::to_string(response.result_int()));
        return std::move(response.body());
    } catch (const std::exception& e) {
        return Error(ErrorCode::unavailable, std::string("rc: ") + e.what());
    }
}

Result<void> rc_quit(const RcEndpoint& endpoint, std::chrono::milliseconds timeout)
{
    QV_TRY(auto body, rc_call(endpoint, "core/quit", "{}", timeout));
    (void)body;
    return {};
}

Result<void> rc_refresh(const RcEndpoint& endpoint, std::chrono::milliseconds timeout)
{
    QV_TRY(auto body, rc_call(endpoint, "vfs/refresh", R"({"recursive":"true"})", timeout));
    (void)body;
    return {};
}

} // namespace qv::exports::rclone
