/*
 * Sends commands to rclone's remote control and turns a refused address, a failed request or an
 * unexpected status into an Error. rc_call does the work: it accepts only a loopback address,
 * posts the JSON and takes status 200 as the one success; rc_quit and rc_refresh wrap it and drop
 * the reply body. Nothing is kept between calls, as each builds its own HTTP client.
 */
#include "exports/rclone/rc_client.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "base/http/http_client.h"

namespace qv::exports::rclone {

namespace {

namespace asio = boost::asio;

struct HostPort
{
    std::string host;
    std::string port;
};

std::optional<HostPort> split_address(const std::string& address)
{
    // The last colon separates the port, so "[::1]:5572" gives host "::1", without its brackets,
    // and port "5572"; ":5572" and "localhost:" are refused.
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
    // make_address parses address literals and resolves no names, so the one accepted name is
    // compared here, exactly as written.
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
    if (!split_address(endpoint.address) || !is_loopback_rc_address(endpoint.address))
        return Error(ErrorCode::invalid_argument, "indirizzo rc non locale: " + endpoint.address);
    http::ClientOptions options;
    // The client's own connect limit stays unless the whole time budget is shorter.
    options.connect_timeout = std::min(timeout, options.connect_timeout);
    options.total_timeout = timeout;
    // The loopback check covers this address alone; a followed redirect could carry the request
    // elsewhere.
    options.max_redirects = 0;
    http::HttpClient client(options);
    http::Request request;
    request.method = "POST";
    request.url = "http://" + endpoint.address + "/" + command;
    request.body = json_body;
    request.content_type = "application/json";
    if (!endpoint.user.empty() || !endpoint.password.empty())
        request.basic_auth = http::BasicAuth{endpoint.user, endpoint.password};
    auto answer = client.send(request);
    if (!answer.ok())
        return Error(ErrorCode::unavailable, "rc " + command + ": " + answer.error().message);
    if (answer.value().status != 200)
        return Error(ErrorCode::unavailable, "rc " + command + ": HTTP " + std::to_string(answer.value().status));
    return std::move(answer).value().body;
}

Result<void> rc_quit(const RcEndpoint& endpoint, std::chrono::milliseconds timeout)
{
    QV_TRY(auto body, rc_call(endpoint, "core/quit", "{}", timeout));
    (void)body;
    return {};
}

Result<void> rc_refresh(const RcEndpoint& endpoint, std::chrono::milliseconds timeout)
{
    // The flag goes out as the string "true", not as a JSON boolean.
    QV_TRY(auto body, rc_call(endpoint, "vfs/refresh", R"({"recursive":"true"})", timeout));
    (void)body;
    return {};
}

} // namespace qv::exports::rclone
