#include "streaming/http/route_table.h"

#include <chrono>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "streaming/http/error_response.h"

namespace qv::streaming::http {

namespace {

auto logger()
{
    return qv::log::get("stream_routes");
}

/// Registers a group into a table of its own first, so a group that fails half-way leaves nothing behind.
void add_group(Router& routes, const std::shared_ptr<RouteGroup>& group, std::string_view failure_text)
{
    if (!group)
        return;
    Router own;
    try {
        group->add_routes(own);
    } catch (const std::exception& e) {
        logger()->debug("{}", failure_text);
        logger()->debug("{}", e.what());
        return;
    } catch (...) {
        logger()->debug("{}", failure_text);
        return;
    }
    routes.append(std::move(own));
}

// Stand-in of the stream route where the byte routes are not registered: it answers what the route
// answers before it reaches the streamer.
boost::asio::awaitable<Response> stream_handler(Request& request)
{
    const auto chid = request.query_value("chid");
    if (!chid || text::trim_ascii(*chid).empty())
        co_return make_error_response(
            beast_http::status::bad_request, "Channel ID (chid) non fornito", &request);
    co_return make_error_response(beast_http::status::service_unavailable, "Streamer non pronto", &request);
}

} // namespace

Handler root_handler(Clock& clock)
{
    return [&clock](Request& request) -> boost::asio::awaitable<Response> {
        nlohmann::ordered_json body;
        body["server_status"] = "running";
        body["time"] = std::chrono::duration<double>(clock.system_now().time_since_epoch()).count();
        co_return make_text_response(beast_http::status::ok,
                                     json::write(body, json::Style{}),
                                     "application/json; charset=utf-8",
                                     &request);
    };
}

Handler healthz_handler()
{
    return [](Request& request) -> boost::asio::awaitable<Response> {
        co_return make_text_response(beast_http::status::ok, "ok\n", "text/plain", &request);
    };
}

std::shared_ptr<const Router> build_route_table(const RouteGroups& groups, Clock& clock)
{
    auto routes = std::make_shared<Router>();
    add_group(*routes, groups.media, "API media non registrate");
    add_group(*routes, groups.catalog, "API catalogo bot non registrate");
    routes->add("GET", "/", root_handler(clock));
    routes->add("GET", "/healthz", healthz_handler());
    add_group(*routes, groups.webdav, "Route WebDAV non registrate");
    const auto before = routes->size();
    add_group(*routes, groups.streams, "Route di streaming non registrate");
    if (routes->size() == before)
        routes->add("GET", "/{message_id}", stream_handler);
    return routes;
}

} // namespace qv::streaming::http
