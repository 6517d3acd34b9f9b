#include "exports/webdav/webdav_routes.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <exception>

#include "base/logging.h"
#include "exports/webdav/propfind.h"
#include "exports/webdav/webdav_handler.h"
#include "streaming/http/router.h"

namespace qv::exports::webdav {

namespace {

auto logger()
{
    return qv::log::get("webdav");
}

} // namespace

void setup_webdav_routes(streaming::http::Router& routes, std::shared_ptr<WebDavShare> share)
{
    const streaming::http::Handler handler =
        [share](streaming::http::Request& request) -> boost::asio::awaitable<streaming::http::Response> {
        co_return co_await share->handle(request);
    };
    streaming::http::RouteOptions propfind;
    propfind.body_limit = kPropfindBodyLimit;
    propfind.on_connection = true;
    propfind.answer_unread_body = true;
    streaming::http::RouteOptions others; // bodies: the server's default bound
    others.on_connection = true;
    others.answer_unread_body = true;
    for (const char* pattern : {"/webdav", "/webdav/{tail:.*}"})
        routes.add("PROPFIND", pattern, handler, propfind);
    for (const char* pattern : {"/webdav", "/webdav/{tail:.*}"})
        routes.add("*", pattern, handler, others);
}

void setup_webdav_app(streaming::http::AppHooks& hooks, const std::shared_ptr<WebDavShare>& share)
{
    try {
        if (share->config().enabled) {
            hooks.on_start.push_back([share] { share->start(); });
            hooks.on_cleanup.push_back([share] { share->clean_up(); });
        } else {
            share->release_tracking();
        }
    } catch (const std::exception& e) {
        logger()->debug("Setup contesto cache WebDAV non disponibile");
        logger()->debug("{}", e.what());
    }
}

WebDavRoutes::WebDavRoutes(std::shared_ptr<WebDavShare> share)
    : m_share(std::move(share))
{}

void WebDavRoutes::add_routes(streaming::http::Router& routes)
{
    setup_webdav_routes(routes, m_share);
}

} // namespace qv::exports::webdav
