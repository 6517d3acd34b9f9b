/*
 * Connects the WebDAV share and the FUSE byte bridge to the HTTP router and to the hooks of a
 * server run. Requests on /webdav and below go to WebDavShare::handle through one common handler,
 * with admit_body deciding first whether a body may be read; only the route options differ between
 * methods. The bridge route checks method, origin and token itself, builds a file node from the
 * URL alone and has the share's reader produce the bytes. The lambdas hold the share by
 * shared_ptr, so it lives as long as the routes or hooks that use it.
 */
#include "exports/webdav/webdav_routes.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "exports/webdav/dav_node_response.h"
#include "exports/webdav/propfind.h"
#include "exports/webdav/webdav_handler.h"
#include "storage/secret_file.h"
#include "streaming/http/error_response.h"
#include "streaming/http/request_origin.h"
#include "streaming/http/router.h"
#include "streaming/http/stream_failure.h"
#include "streaming/http/stream_routes.h"

namespace qv::exports::webdav {

namespace {

auto logger()
{
    return qv::log::get("webdav");
}

namespace http = streaming::http;
namespace beast_http = http::beast_http;
using http::Request;
using http::Response;

constexpr std::size_t kBridgeTokenBytes = 32;
constexpr std::size_t kShownErrorChars = 500;

/// A `size` parameter: a number, truncated, at least 0; none when it does not read as a number.
std::optional<std::int64_t> bridge_size(std::string_view text)
{
    // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
    const std::string trimmed(text::trim_ascii(text));
    if (trimmed.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    // strtod stops at the first character it cannot use, so the whole text must be consumed:
    // "12kb" stops after "12" and gives none. "inf" and "nan" do parse, and isfinite turns them
    // away; "1e3" is accepted as 1000.
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value))
        return std::nullopt;
    // A negative number is not an error: "-5" gives 0.
    if (value <= 0)
        return 0;
    // Casting a double beyond the int64 range is undefined behaviour, so values from 9.2e18 up,
    // just below that limit, become 0. Otherwise the fraction is dropped: "1536.9" gives 1536.
    return value >= 9.2e18 ? std::int64_t{0} : static_cast<std::int64_t>(std::trunc(value));
}

/// The extension of a name without its dot, or empty.
std::string name_extension(std::string_view name)
{
    // The last dot counts: "a.tar.gz" gives "gz", "name." gives an empty text and ".profile" gives
    // "profile".
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

} // namespace

boost::asio::awaitable<Response>
fuse_internal_file_handler(Request& request, WebDavShare& share, const std::optional<std::string>& token)
{
    // The route is registered for "*", so other methods do arrive here and are answered with 405
    // before the token is looked at.
    const auto method = text::to_upper_ascii(std::string(request.message.method_string()));
    if (method != "GET" && method != "HEAD") {
        auto response = http::make_error_response(beast_http::status::method_not_allowed, {}, &request);
        response.set(beast_http::field::allow, "GET, HEAD");
        co_return response;
    }
    // Only our own mount process holds the token: a local reverse proxy or another local program does not.
    const auto given = request.header(kBridgeTokenHeader);
    // Each of these failures gets the same 403, so the answer does not tell which check refused.
    // The test of `token` must precede its dereference: when the token could not be loaded, every
    // GET and HEAD ends here.
    if (!http::is_loopback_request(request) || !token || given.empty() ||
        !crypto::constant_time_equal(given, *token))
        co_return http::make_error_response(
            beast_http::status::forbidden, "Endpoint FUSE disponibile solo da localhost", &request);

    const std::string name = request.query_value("name").value_or("file");
    std::int64_t size = 0;
    // A missing size leaves 0 and is accepted; one that is present but unreadable is refused.
    if (const auto text = request.query_value("size")) {
        const auto parsed = bridge_size(*text);
        if (!parsed)
            co_return http::make_error_response(
                beast_http::status::bad_request, "Dimensione file FUSE non valida", &request);
        size = *parsed;
    }
    const std::string channel_id = request.match_info["channel_id"];
    const std::string message_id = request.match_info["message_id"];
    // Trimming serves only this test; the node below receives the ids as they came in the URL.
    if (text::trim_ascii(channel_id).empty() || text::trim_ascii(message_id).empty())
        co_return http::make_error_response(
            beast_http::status::bad_request, "Identita' file FUSE non valida", &request);

    // The mount process knows the file from its own tree: nothing is looked up in the index.
    vfs::DavNode node;
    node.kind = vfs::NodeKind::file;
    node.name = name;
    node.components = {"__fuse__", name};
    node.parent_id = request.query_value("parent").value_or("");
    node.message_id = message_id;
    node.channel_id = channel_id;
    node.size = size;
    node.date = request.query_value("date").value_or("");
    // The name's extension is used only when the parameter is missing.
    node.ext = request.query_value("ext").value_or(name_extension(name));
    node.content_type = http::stream_mime_type({}, name);

    std::optional<std::string> busy;
    std::optional<std::string> failed;
    // The handlers below only copy the exception's text; the answers are built after the try
    // block, when the exception is gone.
    try {
        const auto config = co_await share.current_config();
        co_return co_await share.reader().stream_dav_node_response(
            request, config, node, kFuseMarker, "FUSE");
    } catch (const WebDavBusy& e) {
        // Kept apart from other failures, so that a busy reader leads to a retry-later answer
        // instead of a logged 500.
        busy = e.what();
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (busy)
        co_return http::retry_later_response(*busy, request);
    // Success has already returned and a busy reader was answered above, so `failed` holds a value
    // here.
    logger()->error("Errore endpoint FUSE interno: {}", *failed);
    // The log line above has the full text; the client gets at most its first 500 bytes, or a
    // fixed text when the exception carried none.
    const std::string shown =
        failed->empty() ? std::string("Errore endpoint FUSE interno") : failed->substr(0, kShownErrorChars);
    co_return http::make_error_response(beast_http::status::internal_server_error, shown, &request);
}

void setup_webdav_routes(streaming::http::Router& routes, std::shared_ptr<WebDavShare> share)
{
    const streaming::http::Handler handler =
        [share](streaming::http::Request& request) -> boost::asio::awaitable<streaming::http::Response> {
        // A coroutine lambda reaches its captures through the closure object, so the stored
        // handler must outlive the requests it is answering.
        co_return co_await share->handle(request);
    };
    // No body is read before the share is on and the client's credentials passed.
    const streaming::http::AdmitBody admit = [share](streaming::http::Request& request) {
        return share->admit_body(request);
    };
    streaming::http::RouteOptions propfind;
    propfind.body_limit = kPropfindBodyLimit;
    propfind.on_connection = true;
    propfind.answer_unread_body = true;
    propfind.admit_body = admit;
    streaming::http::RouteOptions others; // bodies: the server's default bound
    others.on_connection = true;
    others.answer_unread_body = true;
    others.admit_body = admit;
    // File reads stream through the shared streamer, so they run on the handlers' loop.
    streaming::http::RouteOptions reads;
    reads.answer_unread_body = true;
    reads.admit_body = admit;
    // Two patterns are needed because the second requires a slash after /webdav and so does not
    // match the bare path.
    for (const char* pattern : {"/webdav", "/webdav/{tail:.*}"})
        routes.add("PROPFIND", pattern, handler, propfind);
    for (const char* pattern : {"/webdav", "/webdav/{tail:.*}"})
        routes.add("GET", pattern, handler, reads);
    // Methods without a registration of their own, such as OPTIONS or PUT, also reach the share,
    // which answers them itself.
    for (const char* pattern : {"/webdav", "/webdav/{tail:.*}"})
        routes.add("*", pattern, handler, others);

    // The FUSE mount's byte bridge, route 6: its token is made once and kept while the file exists.
    auto token = storage::load_or_create_secret_text(share->bridge_token_file(), kBridgeTokenBytes);
    if (!token)
        logger()->error("Token del bridge FUSE non disponibile: {}", share->bridge_token_file().string());
    // The handler keeps its own copy of the token, so a token file changed later has no effect
    // until the routes are set up again. The route is added even when loading failed.
    const streaming::http::Handler bridge =
        [share,
         token](streaming::http::Request& request) -> boost::asio::awaitable<streaming::http::Response> {
        co_return co_await fuse_internal_file_handler(request, *share, token);
    };
    routes.add("*", kBridgeRoute, bridge, streaming::http::RouteOptions{});
}

void setup_webdav_app(streaming::http::AppHooks& hooks, const std::shared_ptr<WebDavShare>& share)
{
    try {
        // The switch is read once, at setup; turning the share on later adds no hooks to this run.
        if (share->config().enabled) {
            // Only the registration happens inside this try block; start() and clean_up() run when
            // the hooks are called, so their exceptions do not reach the catch below.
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
