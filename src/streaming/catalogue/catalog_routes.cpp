#include "streaming/catalogue/catalog_routes.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/json_text.h"
#include "storage/index/index_db.h"
#include "streaming/catalogue/catalog_page.h"
#include "streaming/catalogue/catalog_queries.h"
#include "streaming/http/error_response.h"
#include "streaming/http/router.h"

namespace qv::streaming::catalogue {

namespace {

namespace beast_http = http::beast_http;
using Options = CatalogRoutes::Options;

CatalogRequest request_of(const http::Request& request)
{
    CatalogRequest out;
    out.folder = request.query_value("folder").value_or("");
    out.token = request.query_value("t").value_or("");
    out.bot = request.query_value("bot").value_or("");
    out.limit = request.query_value("limit");
    out.cursor = request.query_value("cursor").value_or("");
    out.query = request.query_value("q").value_or("");
    return out;
}

std::int64_t now_seconds(const Options& options)
{
    Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

std::filesystem::path db_path_of(const Options& options)
{
    return options.db_path ? options.db_path() : storage::index::get_db_name();
}

http::Response answer(const CatalogReply& reply, const http::Request& request)
{
    if (reply.status != 200)
        return http::make_error_response(static_cast<beast_http::status>(reply.status), reply.text, &request);
    return http::make_text_response(beast_http::status::ok,
                                    json::write(reply.body, json::compact()),
                                    "application/json; charset=utf-8",
                                    &request);
}

using Query = CatalogReply (*)(const CatalogRequest&, const std::filesystem::path&, std::int64_t);

http::Handler
json_route(std::shared_ptr<const Options> options, std::shared_ptr<BoundedRunner> share, Query query)
{
    return [options, share, query](http::Request& request) -> boost::asio::awaitable<http::Response> {
        CatalogRequest wanted = request_of(request);
        const auto now = now_seconds(*options);
        std::function<CatalogReply()> job = [options, query, wanted = std::move(wanted), now] {
            return query(wanted, db_path_of(*options), now);
        };
        const CatalogReply reply = co_await run_blocking<CatalogReply>(*share, std::move(job));
        co_return answer(reply, request);
    };
}

} // namespace

CatalogRoutes::CatalogRoutes(Options options)
    : m_options(std::make_shared<const Options>(std::move(options)))
    , m_share(std::make_shared<BoundedRunner>(*m_options->runner, m_options->share))
{}

void CatalogRoutes::add_routes(http::Router& routes)
{
    auto options = m_options;
    auto share = m_share;
    // The catalogue reads files and the index only, on its share of the runner: its requests never
    // queue on the loop the byte routes run on.
    http::RouteOptions own_loop;
    own_loop.on_connection = true;
    routes.add(
        "GET",
        "/catalog",
        [options, share](http::Request& request) -> boost::asio::awaitable<http::Response> {
            CatalogRequest wanted = request_of(request);
            const auto now = now_seconds(*options);
            // The token check reads the bot configuration: file work, off the loop.
            std::function<CatalogReply()> job = [wanted = std::move(wanted), now] {
                return check_page_access(wanted, now);
            };
            const CatalogReply reply = co_await run_blocking<CatalogReply>(*share, std::move(job));
            if (reply.status != 200)
                co_return http::make_error_response(
                    static_cast<beast_http::status>(reply.status), reply.text, &request);
            co_return http::make_text_response(beast_http::status::ok,
                                               std::string(catalog_page_html()),
                                               "text/html; charset=utf-8",
                                               &request);
        },
        own_loop);
    routes.add("GET", "/api/catalog/folder", json_route(options, share, &list_catalog_folder), own_loop);
    routes.add("GET", "/api/catalog/search", json_route(options, share, &search_catalog_folder), own_loop);
}

} // namespace qv::streaming::catalogue
