#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qv::streaming::http {

namespace beast_http = boost::beast::http;

using Response = beast_http::response<beast_http::string_body>;

class ResponseStream;

/// One parsed request as a route handler sees it.
struct Request
{
    beast_http::request<beast_http::string_body> message;
    std::string remote; // the peer's address ("127.0.0.1", "::1"); an IPv4 address mapped into IPv6 as IPv4
    /// The request names this machine by a loopback name (localhost, 127.0.0.1, [::1]) or by the address the
    /// server is bound to; set by the server from the Host field.
    bool own_host = false;
    std::string path;                                           // the target's path, percent-decoded
    std::vector<std::pair<std::string, std::string>> query;     // decoded, in order
    std::map<std::string, std::string, std::less<>> match_info; // the route's {name} values
    /// The connection's streamed answer (response_stream.h); null outside the server.
    ResponseStream* stream = nullptr;
    /// What the route's preparation step (router.h) left for its handler; null when it has none or it
    /// did not run.
    std::shared_ptr<void> prepared;
    /// The body was declared larger than the route takes and was not read (RouteOptions::answer_unread_body):
    /// `message` holds no body, and the connection closes after the answer.
    bool body_unread = false;

    /// The first value of a query parameter, or nullopt.
    [[nodiscard]] std::optional<std::string> query_value(std::string_view name) const;
    /// The header's value, empty when absent.
    [[nodiscard]] std::string_view header(std::string_view name) const;
    [[nodiscard]] bool has_header(std::string_view name) const;
};

} // namespace qv::streaming::http
