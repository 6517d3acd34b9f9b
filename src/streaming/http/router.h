#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "streaming/http/request.h"

namespace qv::streaming::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
/// Work a route does before its handler, off the handlers' loop (blocking reads belong on the worker
/// pool): it gets the routed request and must call `done` exactly once, from any thread, after which the
/// handler runs on its own loop. Whatever it found goes into Request::prepared. The server hands the
/// request from its I/O lane to the preparation and from there straight to the handlers' loop, so a
/// route that must read files first pays no extra pass through that loop.
using Prepare = std::function<void(Request&, std::function<void()> done)>;

/// Decides from a request's head, before any of its body is read, whether the body is worth reading
/// (credentials, a share switched off). Runs on the connection's own loop with the head in
/// Request::message (no body yet) and may leave its finding in Request::prepared for the handler. False:
/// the body is not read, the handler answers with Request::body_unread set, and the connection closes.
using AdmitBody = std::function<boost::asio::awaitable<bool>(Request&)>;

/// What a route asks of the server besides its handler.
struct RouteOptions
{
    Prepare prepare;      // empty: none
    AdmitBody admit_body; // empty: every body within the limit is read
    /// The largest request body the route takes; none: the server's default (a route that takes no body).
    std::optional<std::uint64_t> body_limit;
    /// The handler needs nothing of the handlers' loop (no client, no streamer): it runs on the
    /// connection's own I/O loop, so a flood of such requests never queues on the loop the byte routes
    /// share with the user's client.
    bool on_connection = false;
    /// A body declared larger than the limit is not read: the handler runs with an empty body and
    /// Request::body_unread set, and the connection closes after its answer. For routes whose own checks
    /// (credentials) must decide before a too large body does.
    bool answer_unread_body = false;
};

/// The ordered route table: the first route whose pattern and method both match wins.
/// Patterns: literal segments, `{name}` (one non-empty segment) and, as the last segment only, `{name:.*}`
/// (the rest of the path, "/" included, possibly empty). Paths are split at "/" first, then each segment is
/// percent-decoded, so an encoded "%2F" stays inside its segment.
/// A route of method "GET" also answers HEAD; "*" answers every method.
class Router final
{
public:
    struct Resolution
    {
        enum class Kind
        {
            found,
            not_found,          // no pattern matches the path: 404
            method_not_allowed, // some pattern matches with another method: 405
        };
        Kind kind = Kind::not_found;
        const Handler* handler = nullptr;
        const Prepare* prepare = nullptr;        // null when the route has no preparation step
        const AdmitBody* admit_body = nullptr;   // null when every body within the limit is read
        std::optional<std::uint64_t> body_limit; // the route's own; none: the server's default
        bool on_connection = false;              // the handler runs on the connection's own loop
        bool answer_unread_body = false;         // a body over the limit reaches the handler unread
        std::map<std::string, std::string, std::less<>> match_info;
        std::vector<std::string> allowed; // for 405: the methods the matching patterns take, in order
    };

    /// Throws std::invalid_argument for a pattern that is not of the forms above or an empty method.
    void add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options);
    void add(std::string_view method, std::string_view pattern, Handler handler, Prepare prepare = {});
    /// Moves every route of `other` to the end of this table, in order.
    void append(Router&& other);

    /// `path` is the target's path as sent (still percent-encoded), beginning with "/".
    [[nodiscard]] Resolution resolve(std::string_view method, std::string_view path) const;

    [[nodiscard]] std::size_t size() const { return m_routes.size(); }

private:
    struct Segment
    {
        enum class Kind
        {
            literal,
            name,
            tail,
        };
        Kind kind;
        std::string text; // the literal, or the parameter's name
    };

    struct Route
    {
        std::string method;
        std::string pattern;
        std::vector<Segment> segments;
        Handler handler;
        RouteOptions options;
    };

    [[nodiscard]] static bool matches(const Route& route,
                                      const std::vector<std::string_view>& parts,
                                      std::map<std::string, std::string, std::less<>>& match_info);

    std::vector<Route> m_routes;
};

/// Percent-decodes `text`; text that is not valid percent-encoding is returned as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

} // namespace qv::streaming::http
