#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/clock.h"
#include "base/fd.h"
#include "base/loop.h"
#include "base/shared_bytes.h"
#include "base/worker_pool.h"
#include "streaming/http/error_response.h"
#include "streaming/http/http_server.h"
#include "streaming/http/response_stream.h"
#include "streaming/http/route_group.h"
#include "streaming/http/route_table.h"
#include "streaming/http/router.h"
#include "support/fake_clock.h"
#include "support/http_test_client.h"
#include "support/process_resources.h"
#include "support/temp_data_root.h"
#include "unit/streaming/http/server_fixture.h"

namespace qv::streaming::http {
namespace {

using namespace std::chrono_literals;
using qv::test::http_exchange;
using qv::test::http_get;
using qv::test::HttpTestConnection;

constexpr auto kBound = 10s; // a bound that only a hang would reach

Handler answer(std::string text)
{
    return [text](Request& request) -> boost::asio::awaitable<Response> {
        std::string body = text;
        for (const auto& [name, value] : request.match_info)
            body += " " + name + "=" + value;
        co_return make_text_response(beast_http::status::ok, body, kTextPlainUtf8, &request);
    };
}

/// A group that adds its routes, or fails after adding the first one.
class TestGroup final : public RouteGroup
{
public:
    TestGroup(std::vector<std::pair<std::string, std::string>> routes, std::string text, bool fail = false)
        : m_routes(std::move(routes))
        , m_text(std::move(text))
        , m_fail(fail)
    {}

    void add_routes(Router& routes) override
    {
        for (const auto& [method, pattern] : m_routes) {
            routes.add(method, pattern, answer(m_text));
            if (m_fail)
                throw std::runtime_error("module missing");
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> m_routes;
    std::string m_text;
    bool m_fail;
};

RouteGroups test_groups(bool media_fails = false)
{
    RouteGroups groups;
    groups.media = std::make_shared<TestGroup>(
        std::vector<std::pair<std::string, std::string>>{{"GET", "/api/media/libraries"},
                                                         {"GET", "/api/media/items"}},
        "media",
        media_fails);
    groups.catalog = std::make_shared<TestGroup>(
        std::vector<std::pair<std::string, std::string>>{{"GET", "/catalog"}, {"GET", "/api/catalog/folder"}},
        "catalog");
    groups.webdav = std::make_shared<TestGroup>(
        std::vector<std::pair<std::string, std::string>>{{"*", "/webdav"}, {"*", "/webdav/{tail:.*}"}},
        "webdav");
    return groups;
}

TEST(HttpFrame, RouterMatchesFirstRouteOfPathAndMethod)
{
    Router router;
    router.add("GET", "/catalog", answer("catalog"));
    router.add("GET", "/items/{id}", answer("item"));
    router.add("*", "/dav/{tail:.*}", answer("dav"));
    router.add("POST", "/form", answer("form"));
    router.add("GET", "/{message_id}", answer("stream"));

    struct Case
    {
        const char* method;
        const char* path;
        Router::Resolution::Kind kind;
        std::map<std::string, std::string, std::less<>> match;
    };

    using Kind = Router::Resolution::Kind;
    const Case cases[] = {
        {"GET", "/catalog", Kind::found, {}},
        {"HEAD", "/catalog", Kind::found, {}},
        {"GET", "/items/42", Kind::found, {{"id", "42"}}},
        {"GET", "/items/a%2Fb", Kind::found, {{"id", "a/b"}}}, // decoded inside one segment
        {"GET", "/items/", Kind::not_found, {}},               // {name} never matches an empty segment
        {"GET", "/items/1/2", Kind::not_found, {}},
        {"PROPFIND", "/dav/", Kind::found, {{"tail", ""}}},
        {"DELETE", "/dav/a/b%20c", Kind::found, {{"tail", "a/b c"}}},
        {"GET", "/dav", Kind::found, {{"message_id", "dav"}}}, // the tail needs its slash
        {"GET", "/favicon.ico", Kind::found, {{"message_id", "favicon.ico"}}},
        {"POST", "/catalog", Kind::method_not_allowed, {}},
        {"GET", "/form", Kind::found, {{"message_id", "form"}}},
        {"PUT", "/form", Kind::method_not_allowed, {}},
        {"GET", "/a/b", Kind::not_found, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto resolution = router.resolve(c.method, c.path);
        EXPECT_EQ(resolution.kind, c.kind);
        if (c.kind == Kind::found) {
            EXPECT_EQ(resolution.match_info, c.match);
        }
    }
    const auto allowed = router.resolve("PUT", "/form").allowed;
    EXPECT_EQ(allowed, (std::vector<std::string>{"POST", "GET", "HEAD"}));

    for (const char* bad : {"catalog", "/x/{tail:.*}/y", "/{bad name}", "/a{b}", "/{}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(router.add("GET", bad, answer("x")), std::invalid_argument);
    }
}

TEST(HttpFrame, RoutesReachTheirHandlersInTableOrder)
{
    FakeClock clock;
    ServerFixture fixture(build_route_table(test_groups(), clock));

    struct Case
    {
        const char* method;
        const char* target;
        int status;
        const char* body;
    };

    const Case cases[] = {
        {"GET", "/api/media/items", 200, "media"},
        {"GET", "/catalog", 200, "catalog"},
        {"GET", "/healthz", 200, "ok\n"},
        {"GET", "/webdav", 200, "webdav"},
        {"PROPFIND", "/webdav/Film/a.mkv", 200, "webdav tail=Film/a.mkv"},
        {"GET", "/favicon.ico", 400, "Channel ID (chid) non fornito"},
        {"GET", "/123?chid=", 400, "Channel ID (chid) non fornito"},
        {"GET", "/123?chid=-1001", 503, "Streamer non pronto"},
        {"GET", "/a/b", 404, "404: Not Found"},
        {"POST", "/123", 405, "405: Method Not Allowed"},
        {"GET", "/a/../healthz", 400, "400: Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = http_get(fixture.port, c.target, c.method);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(http_get(fixture.port, "/healthz").header("content-type"), "text/plain");
    EXPECT_EQ(http_get(fixture.port, "/123", "POST").header("allow"), "GET, HEAD");

    const auto head = http_get(fixture.port, "/healthz", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "3");
    EXPECT_EQ(head.body, "");

    const auto root = http_get(fixture.port, "/");
    ASSERT_EQ(root.status, 200);
    const auto json = nlohmann::json::parse(root.body);
    EXPECT_EQ(json.at("server_status"), "running");
    ASSERT_TRUE(json.at("time").is_number_float());
    EXPECT_DOUBLE_EQ(json.at("time").get<double>(), 1767225600.0); // the fake clock's start
}

TEST(HttpFrame, FailingGroupIsSkippedWholeAndOrderKept)
{
    FakeClock clock;
    ServerFixture fixture(build_route_table(test_groups(/*media_fails=*/true), clock));
    // The failing group had added /api/media/libraries before it threw: nothing of it stays.
    EXPECT_EQ(http_get(fixture.port, "/api/media/libraries").status, 404);
    EXPECT_EQ(http_get(fixture.port, "/api/media/items").status, 404);
    EXPECT_EQ(http_get(fixture.port, "/catalog").body, "catalog");
    EXPECT_EQ(http_get(fixture.port, "/healthz").body, "ok\n");
    EXPECT_EQ(http_get(fixture.port, "/webdav").body, "webdav");
    EXPECT_EQ(http_get(fixture.port, "/x").status, 400); // the stream route still comes last
}

TEST(HttpFrame, RefusedRequestsAreAnsweredWhileOtherConnectionsAreServed)
{
    FakeClock clock;
    ServerFixture fixture(build_route_table({}, clock));
    // A client that sent half a request and went silent holds its connection meanwhile.
    HttpTestConnection stalled(fixture.port);
    ASSERT_TRUE(stalled.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n"));

    struct Case
    {
        const char* name;
        std::string raw;
        int status;
    };

    const Case cases[] = {
        {"100 kB request line",
         "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
         431},
        {"declared body over the limit",
         "POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65537\r\n\r\n",
         413},
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"no target", "GET  HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestConnection connection(fixture.port);
        connection.send(c.raw);
        const auto reply = connection.read_reply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(connection.closed_by_peer());
        EXPECT_EQ(http_get(fixture.port, "/healthz").body, "ok\n");
    }
    // A body exactly at the limit of a route that declares none is read and routed.
    const std::string body(65536, 'x');
    const auto at_limit = http_exchange(
        fixture.port,
        "POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65536\r\nConnection: close\r\n\r\n" +
            body);
    EXPECT_EQ(at_limit.status, 405);

    // The stalled client still gets its answer once it finishes the request.
    ASSERT_TRUE(stalled.send("\r\n"));
    EXPECT_EQ(stalled.read_reply().body, "ok\n");
}

TEST(HttpFrame, KeepAliveServesSeveralRequestsOnOneConnection)
{
    FakeClock clock;
    ServerFixture fixture(build_route_table({}, clock));
    HttpTestConnection connection(fixture.port);
    // Pipelined: the second request is already buffered when the first is answered.
    ASSERT_TRUE(connection.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\nGET /nothing/here "
                                "HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(connection.read_reply().status, 200);
    EXPECT_EQ(connection.read_reply().status, 404);
    ASSERT_TRUE(connection.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(connection.read_reply().body, "ok\n");
    EXPECT_TRUE(connection.closed_by_peer());
}

/// TCP_NODELAY of every accepted connection of this process on `port` (the listener has no peer).
std::vector<int> nodelay_of_accepted(std::uint16_t port)
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
            continue;
        int on = 0;
        size = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0)
            found.push_back(on);
    }
    return found;
}

TEST(HttpFrame, AcceptedConnectionsSendWithoutNagle)
{
    // A short last segment held back for the client's delayed ACK stalls every keep-alive range.
    for (const std::size_t io_threads : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE("io_threads=" + std::to_string(io_threads));
        FakeClock clock;
        ServerOptions options;
        options.io_threads = io_threads;
        ServerFixture fixture(build_route_table({}, clock), options);
        HttpTestConnection connection(fixture.port);
        ASSERT_TRUE(connection.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_EQ(connection.read_reply().status, 200);
        EXPECT_EQ(nodelay_of_accepted(fixture.port), std::vector<int>{1});
    }
}

TEST(HttpFrame, ListenerMovesToAnotherLoopWithoutClosingThePort)
{
    auto other = std::make_shared<Loop>("http-test-other");
    other->start();
    auto router = std::make_shared<Router>();
    Loop* other_loop = other.get(); // the router must not own the loop its own frames run on
    router->add("GET", "/where", [other_loop](Request& request) -> boost::asio::awaitable<Response> {
        co_return make_text_response(beast_http::status::ok,
                                     other_loop->in_loop_thread() ? "other" : "first",
                                     kTextPlainUtf8,
                                     &request);
    });
    ServerFixture fixture(router);
    HttpTestConnection kept(fixture.port); // open on the first loop across the move
    ASSERT_TRUE(kept.send("GET /where HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(kept.read_reply().body, "first");

    ASSERT_TRUE(fixture.server().move_to(other, kBound).ok());
    EXPECT_EQ(fixture.server().loop(), other);
    EXPECT_EQ(http_get(fixture.port, "/where").body, "other");
    EXPECT_TRUE(kept.closed_by_peer()); // idle connections of the old loop are closed, not served there
    (void)fixture.server().stop(0ms);
    EXPECT_FALSE(qv::test::can_connect(fixture.port));
}

TEST(HttpFrame, StopClosesConnectionsStillRunningAfterTheGrace)
{
    std::promise<void> entered;
    auto router = std::make_shared<Router>();
    router->add("GET", "/hang", [&entered](Request&) -> boost::asio::awaitable<Response> {
        entered.set_value();
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(boost::asio::use_awaitable);
        co_return Response{};
    });
    ServerFixture fixture(router);
    HttpTestConnection hanging(fixture.port);
    ASSERT_TRUE(hanging.send("GET /hang HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(fixture.server().stop(200ms).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound); // a bound, not a timing expectation
    EXPECT_TRUE(hanging.closed_by_peer());
    EXPECT_FALSE(qv::test::can_connect(fixture.port));
}

TEST(HttpFrame, RoutesThatNeedNothingOfTheHandlersLoopRunOnTheConnectionsOwn)
{
    for (const std::size_t io_threads : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(io_threads);
        std::shared_ptr<Loop> handlers;
        const auto where = [&handlers](Request& request) -> boost::asio::awaitable<Response> {
            co_return make_text_response(beast_http::status::ok,
                                         handlers->in_loop_thread() ? "handlers" : "connection",
                                         kTextPlainUtf8,
                                         &request);
        };
        auto router = std::make_shared<Router>();
        RouteOptions own;
        own.on_connection = true;
        router->add("GET", "/own", where, own);
        router->add("GET", "/shared", where);
        ServerOptions options;
        options.io_threads = io_threads;
        ServerFixture fixture(router, options);
        handlers = fixture.loop();
        EXPECT_EQ(http_get(fixture.port, "/shared").body, "handlers");
        // Without I/O loops of its own the connection is served from the handlers' loop itself.
        EXPECT_EQ(http_get(fixture.port, "/own").body, io_threads == 0 ? "handlers" : "connection");
    }
}

TEST(HttpFrame, APreparationStepRunsOffTheLoopAndHandsItsFindingsToTheHandler)
{
    // Without I/O lanes the listener's loop reads the requests; with them the preparation's end starts
    // the handler from the worker thread.
    for (const std::size_t io_threads : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(io_threads);
        WorkerPool pool(2);
        std::atomic<Loop*> handler_loop{nullptr};
        std::atomic<int> prepared_on_loop{0};
        std::atomic<int> handled_off_loop{0};
        auto router = std::make_shared<Router>();
        router->add(
            "GET",
            "/item/{name}",
            [&](Request& request) -> boost::asio::awaitable<Response> {
                if (!handler_loop.load()->in_loop_thread())
                    ++handled_off_loop;
                const auto found = std::static_pointer_cast<std::string>(request.prepared);
                co_return make_text_response(
                    beast_http::status::ok, found ? *found : "unprepared", kTextPlainUtf8, &request);
            },
            [&](Request& request, std::function<void()> done) {
                ASSERT_TRUE(pool.post([&, &request = request, done] {
                    if (handler_loop.load()->in_loop_thread())
                        ++prepared_on_loop;
                    request.prepared = std::make_shared<std::string>(
                        "found " + request.match_info["name"] + " " + request.query_value("q").value_or(""));
                    done();
                }));
            });
        router->add("GET", "/plain", [](Request& request) -> boost::asio::awaitable<Response> {
            co_return make_text_response(
                beast_http::status::ok, request.prepared ? "leftover" : "plain", kTextPlainUtf8, &request);
        });
        ServerOptions options;
        options.io_threads = io_threads;
        ServerFixture fixture(router, options);
        handler_loop = fixture.loop().get();

        HttpTestConnection connection(fixture.port);
        for (const std::string name : {"a", "b%20c"}) {
            ASSERT_TRUE(connection.send("GET /item/" + name + "?q=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            const auto reply = connection.read_reply();
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "found " + percent_decode(name) + " 1");
            // A route without the step on the same connection finds nothing left from the one before.
            ASSERT_TRUE(connection.send("GET /plain HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            EXPECT_EQ(connection.read_reply().body, "plain");
        }
        EXPECT_EQ(prepared_on_loop.load(), 0);
        EXPECT_EQ(handled_off_loop.load(), 0);
    }
}

TEST(HttpFrame, AStopDuringAPreparationNeverStartsItsHandler)
{
    std::promise<std::function<void()>> waiting;
    std::atomic<int> handled{0};
    auto router = std::make_shared<Router>();
    router->add(
        "GET",
        "/slow",
        [&](Request& request) -> boost::asio::awaitable<Response> {
            ++handled;
            co_return make_text_response(beast_http::status::ok, "late", kTextPlainUtf8, &request);
        },
        [&](Request&, std::function<void()> done) { waiting.set_value(std::move(done)); });
    ServerOptions options;
    options.io_threads = 2;
    ServerFixture fixture(router, options);
    HttpTestConnection client(fixture.port);
    ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto future = waiting.get_future();
    ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
    auto done = future.get();
    // The preparation ends while the server is stopping; the connection is already given up.
    std::thread finisher([done] {
        std::this_thread::sleep_for(300ms);
        done();
    });
    EXPECT_TRUE(fixture.server().stop(50ms).ok());
    finisher.join();
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(client.closed_by_peer());
}

/// A streamed answer: `declared` as Content-Length, then `pieces` written one by one.
Handler streamed(std::string declared, std::vector<std::string> pieces)
{
    return [declared, pieces](Request& request) -> boost::asio::awaitable<Response> {
        Response header{beast_http::status::partial_content, request.message.version()};
        header.set(beast_http::field::content_type, "application/octet-stream");
        if (!declared.empty())
            header.set(beast_http::field::content_length, declared);
        co_await request.stream->send_header(std::move(header));
        for (const auto& piece : pieces) {
            co_await request.stream->write(
                {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
        }
        co_return make_text_response(beast_http::status::ok, "never sent", kTextPlainUtf8, &request);
    };
}

TEST(HttpFrame, StreamedAnswersSendHeaderThenBodyPieces)
{
    auto router = std::make_shared<Router>();
    router->add("GET", "/whole", streamed("10", {"hello", "", "world"}));
    router->add("GET", "/long", streamed("4", {"abc", "def"})); // bytes past the length are dropped
    router->add("GET", "/short", streamed("10", {"four"}));
    router->add("GET", "/unsized", streamed("", {"abc"}));
    router->add("GET", "/healthz", healthz_handler());
    ServerFixture fixture(router);

    HttpTestConnection kept(fixture.port);
    ASSERT_TRUE(kept.send(
        "GET /whole HTTP/1.1\r\nHost: localhost\r\n\r\nHEAD /whole HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /long HTTP/1.1\r\nHost: localhost\r\n\r\nGET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto whole = kept.read_reply();
    EXPECT_EQ(whole.status, 206);
    EXPECT_EQ(whole.body, "helloworld");
    EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
    const auto head = kept.read_reply(/*head=*/true);
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(kept.read_reply().body, "abcd");
    EXPECT_EQ(kept.read_reply().body, "ok\n"); // complete streamed answers keep the connection

    for (const char* target : {"/short", "/unsized"}) {
        SCOPED_TRACE(target);
        HttpTestConnection connection(fixture.port);
        ASSERT_TRUE(connection.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        // The body ends short of its length (or has none): the close tells the client it is over.
        const auto reply = connection.read_reply();
        if (std::string(target) == "/unsized") {
            EXPECT_EQ(reply.body, "abc");
        } else {
            EXPECT_EQ(reply.status, 0); // a truncated message, not a hang
        }
        EXPECT_TRUE(connection.closed_by_peer());
    }
}

TEST(HttpFrame, StreamedHeadersLoseFieldsThatWouldAddLinesOfTheirOwn)
{
    // A stored name or type reaching a header value must never add a header line of its own.
    auto router = std::make_shared<Router>();
    router->add("GET", "/file", [](Request& request) -> boost::asio::awaitable<Response> {
        Response header{beast_http::status::ok, request.message.version()};
        header.set("X-Note", "x\r\nSet-Cookie: stolen=1");
        header.set("X-Kept", "plain");
        header.set(beast_http::field::content_length, "4");
        co_await request.stream->send_header(std::move(header));
        qv::SharedBytes body(std::vector<std::uint8_t>{'b', 'o', 'd', 'y'});
        co_await request.stream->write_kept(std::move(body));
        co_return Response{};
    });
    router->add("GET", "/healthz", healthz_handler());
    ServerFixture fixture(router);

    for (const bool head : {false, true}) {
        SCOPED_TRACE(head ? "HEAD" : "GET");
        HttpTestConnection connection(fixture.port);
        ASSERT_TRUE(connection.send(std::string(head ? "HEAD" : "GET") +
                                    " /file HTTP/1.1\r\nHost: localhost\r\n\r\nGET /healthz HTTP/1.1\r\n"
                                    "Host: localhost\r\n\r\n"));
        const auto reply = connection.read_reply(head);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, head ? "" : "body");
        EXPECT_EQ(reply.header("content-length"), "4");
        EXPECT_EQ(reply.header("x-note"), "");
        EXPECT_EQ(reply.header("set-cookie"), "");
        EXPECT_EQ(reply.header("x-kept"), "plain");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(connection.read_reply().body, "ok\n"); // the answer ended where its header said
    }
}

TEST(HttpFrame, StreamedWritesWaitForTheClientAndNoticeItLeaving)
{
    constexpr std::size_t kDeclared = std::size_t{256} << 20;
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    std::atomic<std::size_t> written{0};
    std::promise<std::string> ended;
    auto router = std::make_shared<Router>();
    router->add("GET", "/flood", [&](Request& request) -> boost::asio::awaitable<Response> {
        Response header{beast_http::status::ok, request.message.version()};
        header.set(beast_http::field::content_length, std::to_string(kDeclared));
        const std::string piece(kPiece, 'x');
        std::string outcome = "completed";
        try {
            co_await request.stream->send_header(std::move(header));
            while (written < kDeclared) {
                co_await request.stream->write(
                    {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
                written += piece.size();
            }
        } catch (const ClientGone& e) {
            outcome = request.stream->client_gone() ? "gone" : "gone, unflagged";
            EXPECT_EQ(e.code(), boost::asio::error::broken_pipe);
        }
        ended.set_value(outcome);
        co_return Response{};
    });
    ServerFixture fixture(router);
    {
        HttpTestConnection reader_that_stalls(fixture.port);
        ASSERT_TRUE(reader_that_stalls.send("GET /flood HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        std::this_thread::sleep_for(300ms); // the writer fills the socket buffers, then waits
    }
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(result.get(), "gone");
    // Without backpressure the whole body would have been handed over before the client left.
    EXPECT_LT(written.load(), kDeclared / 4);
}

/// Body bytes that differ by request and by position, so a byte from another answer or out of place shows.
std::string pattern(std::size_t seed, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((seed * 131 + i * 7 + i / 4093) & 0xff);
    return out;
}

TEST(HttpFrame, ConnectionsOnSeveralIoLoopsReadBackByteForByte)
{
    constexpr std::size_t kStreamed = 700000;
    constexpr int kClients = 24;
    constexpr int kRequestsEach = 4;
    std::atomic<Loop*> handler_loop{nullptr};
    std::atomic<int> off_loop{0};
    auto on_handler_loop = [&] {
        const auto* loop = handler_loop.load();
        if (loop == nullptr || !loop->in_loop_thread())
            ++off_loop;
    };
    auto router = std::make_shared<Router>();
    router->add("GET", "/bytes/{seed}", [&](Request& request) -> boost::asio::awaitable<Response> {
        on_handler_loop();
        const auto seed = std::stoul(request.match_info["seed"]);
        const auto body = pattern(seed, kStreamed);
        Response header{beast_http::status::ok, request.message.version()};
        header.set(beast_http::field::content_length, std::to_string(body.size()));
        co_await request.stream->send_header(std::move(header));
        // Uneven pieces: one byte, a large one, the rest.
        const std::size_t cuts[] = {0, 1, 400001, body.size()};
        for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
            co_await request.stream->write(
                {reinterpret_cast<const std::uint8_t*>(body.data()) + cuts[i], cuts[i + 1] - cuts[i]});
            on_handler_loop();
        }
        co_return Response{};
    });
    router->add("GET", "/small/{seed}", [&](Request& request) -> boost::asio::awaitable<Response> {
        on_handler_loop();
        co_return make_text_response(beast_http::status::ok,
                                     pattern(std::stoul(request.match_info["seed"]), 3000),
                                     "application/octet-stream",
                                     &request);
    });
    ServerOptions options;
    options.io_threads = 3;
    ServerFixture fixture(router, options);
    handler_loop = fixture.loop().get();

    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            HttpTestConnection connection(fixture.port);
            for (int r = 0; r < kRequestsEach; ++r) {
                const auto seed = static_cast<std::size_t>(c * kRequestsEach + r);
                const bool streamed = (c + r) % 2 == 0;
                const std::string target = (streamed ? "/bytes/" : "/small/") + std::to_string(seed);
                if (!connection.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
                    ++wrong;
                    return;
                }
                const auto reply = connection.read_reply();
                if (reply.status != 200 || reply.body != pattern(seed, streamed ? kStreamed : 3000))
                    ++wrong;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(off_loop.load(), 0); // every handler step ran on the loop the server listens from
}

std::span<const std::uint8_t> bytes_of(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Serves GET /kept, declaring `length` and writing the body with `write_body`, on 0 and 2 I/O loops:
/// two requests on one connection read back `expected` while the handler sees "completed"; a client that
/// leaves without reading ends the handler with `left` ("gone": a write threw ClientGone).
void check_kept_body(std::size_t length,
                     const std::string& expected,
                     const std::function<boost::asio::awaitable<void>(ResponseStream&)>& write_body,
                     const std::string& left)
{
    for (const std::size_t io_threads : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE("io_threads=" + std::to_string(io_threads));
        std::promise<std::string> ended;
        auto router = std::make_shared<Router>();
        router->add("GET", "/kept", [&](Request& request) -> boost::asio::awaitable<Response> {
            Response header{beast_http::status::ok, request.message.version()};
            header.set(beast_http::field::content_length, std::to_string(length));
            std::string outcome = "completed";
            try {
                co_await request.stream->send_header(std::move(header));
                co_await write_body(*request.stream);
            } catch (const ClientGone&) {
                outcome = request.stream->client_gone() ? "gone" : "gone, unflagged";
            }
            ended.set_value(outcome);
            co_return Response{};
        });
        ServerOptions options;
        options.io_threads = io_threads;
        ServerFixture fixture(router, options);

        HttpTestConnection reader(fixture.port);
        for (int round = 0; round < 2; ++round) { // the second on the same connection
            SCOPED_TRACE("round " + std::to_string(round));
            ended = std::promise<std::string>();
            ASSERT_TRUE(reader.send("GET /kept HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            const auto reply = reader.read_reply();
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body == expected) << "body of " << reply.body.size() << " bytes differs";
            auto done = ended.get_future();
            ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
            EXPECT_EQ(done.get(), "completed");
        }

        // A client that leaves without reading, and a broken socket raises no signal that would end the
        // process: the server still serves the next connection.
        ended = std::promise<std::string>();
        ASSERT_TRUE(qv::test::leave_without_reading(
            fixture.port, "GET /kept HTTP/1.1\r\nHost: localhost\r\n\r\n", 200ms));
        auto gone = ended.get_future();
        ASSERT_EQ(gone.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(gone.get(), left);
        ended = std::promise<std::string>();
        HttpTestConnection after(fixture.port);
        ASSERT_TRUE(after.send("GET /kept HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_TRUE(after.read_reply().body == expected);
    }
}

TEST(HttpFrame, KeptWritesWithinTheFirstWindowNeverWaitForTheClient)
{
    // A body no larger than the first window a connection gets ahead of its socket: every write is only
    // handed over, so the handler ends as the client leaves without reading; the connection's end is what
    // notices it.
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    constexpr std::size_t kPieces = 3; // with the header, still under the window
    const auto body = pattern(7, kPiece * kPieces);
    check_kept_body(
        body.size(),
        body,
        [&](ResponseStream& stream) -> boost::asio::awaitable<void> {
            for (std::size_t i = 0; i < kPieces; ++i) {
                // The owner is a copy of the piece: the connection must keep it alive until it is sent.
                auto owned = std::make_shared<const std::string>(body.substr(i * kPiece, kPiece));
                co_await stream.write_kept(qv::SharedBytes(owned, bytes_of(*owned)));
            }
        },
        "completed");
}

TEST(HttpFrame, KeptAndBorrowedPiecesLeaveInTheOrderTheyWereWritten)
{
    // A borrowed write goes behind the kept pieces handed over before it, even while the lane's writer is
    // still busy with earlier ones and has not taken them yet. The last piece is more than the sockets
    // hold: a client that leaves without reading ends its write.
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    constexpr std::size_t kLast = std::size_t{32} << 20;
    const auto body = pattern(11, 3 * kPiece + 1 + kLast);
    check_kept_body(
        body.size(),
        body,
        [&](ResponseStream& stream) -> boost::asio::awaitable<void> {
            const auto kept = [&](std::size_t at, std::size_t size) {
                auto owned = std::make_shared<const std::string>(body.substr(at, size));
                return qv::SharedBytes(owned, bytes_of(*owned));
            };
            co_await stream.write_kept(kept(0, kPiece));
            co_await stream.write_kept(kept(kPiece, kPiece));
            co_await stream.write(bytes_of(body).subspan(2 * kPiece, 1));
            co_await stream.write_kept(kept(2 * kPiece + 1, kPiece));
            co_await stream.write(bytes_of(body).subspan(3 * kPiece + 1, kLast));
        },
        "gone");
}

TEST(HttpFrame, FilePiecesAreSentFromTheirFileUpToTheContentLength)
{
    // A memory piece, then 512 KiB windows of a file whose mapped memory the handler fakes: what reaches
    // the client can only have come from the file. The declared length ends inside the last window; the
    // bytes past it are dropped and the connection serves its next request.
    constexpr std::size_t kHead = 100000;
    constexpr std::size_t kWindow = std::size_t{512} << 10;
    // 12 MiB of windows: far more than a client that leaves without reading lets ahead, so its handler
    // waits for it and sees it gone.
    constexpr std::size_t kWindows = 24;
    constexpr std::size_t kLength = kHead + kWindows * kWindow - 1000;
    qv::test::TempDataRoot root;
    const auto file_bytes = pattern(11, kWindows * kWindow);
    const auto path = root / "blob";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(file_bytes.data(), static_cast<std::streamsize>(file_bytes.size()));
    }
    auto file = std::make_shared<qv::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(*file);
    const auto decoy = std::make_shared<const std::string>(kWindow, 'x');
    const auto head = std::make_shared<const std::string>(pattern(12, kHead));
    check_kept_body(
        kLength,
        (*head + file_bytes).substr(0, kLength),
        [&](ResponseStream& stream) -> boost::asio::awaitable<void> {
            co_await stream.write_kept(qv::SharedBytes(head, bytes_of(*head)));
            for (std::size_t i = 0; i < kWindows; ++i) {
                // The owner keeps the descriptor open; the memory says 'x' all along.
                std::shared_ptr<const void> owner =
                    std::make_shared<std::pair<decltype(file), decltype(decoy)>>(file, decoy);
                co_await stream.write_kept(qv::SharedBytes(
                    owner,
                    bytes_of(*decoy),
                    qv::SharedBytes::FilePosition{file->get(), static_cast<std::int64_t>(i * kWindow)}));
            }
        },
        "gone");
}

/// A 512 KiB file whose windows the handlers of the write-behind tests send; its owner keeps it open.
struct WindowFile
{
    static constexpr std::size_t kSize = std::size_t{512} << 10;

    WindowFile()
    {
        const auto path = root / "blob";
        {
            std::ofstream out(path, std::ios::binary);
            const auto bytes = pattern(17, kSize);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        fd = std::make_shared<qv::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }

    /// The whole file as one window (its memory stands in: the window is sent from the file).
    [[nodiscard]] qv::SharedBytes window() const
    {
        using Owner = std::pair<std::shared_ptr<qv::Fd>, std::shared_ptr<const std::string>>;
        std::shared_ptr<const void> owner = std::make_shared<Owner>(fd, memory);
        return qv::SharedBytes(owner, bytes_of(*memory), qv::SharedBytes::FilePosition{fd->get(), 0});
    }

    qv::test::TempDataRoot root;
    std::shared_ptr<qv::Fd> fd;
    std::shared_ptr<const std::string> memory = std::make_shared<const std::string>(kSize, 'x');
};

/// GET /film: a header for 16 GiB, then `next()`'s pieces, `after_each` after each is taken, until the
/// client is gone; `ended` gets "gone" (or "completed" should the writes ever end otherwise).
std::shared_ptr<Router> endless_film(std::function<qv::SharedBytes()> next,
                                     std::function<void()> after_each,
                                     std::promise<std::string>& ended)
{
    auto router = std::make_shared<Router>();
    router->add("GET",
                "/film",
                [next = std::move(next), after_each = std::move(after_each), &ended](
                    Request& request) -> boost::asio::awaitable<Response> {
                    Response header{beast_http::status::ok, request.message.version()};
                    header.set(beast_http::field::content_length, std::to_string(std::size_t{1} << 34));
                    co_await request.stream->send_header(std::move(header));
                    std::string outcome = "completed";
                    try {
                        for (;;) {
                            auto piece = next();
                            co_await request.stream->write_kept(std::move(piece));
                            after_each();
                        }
                    } catch (const ClientGone&) {
                        outcome = "gone";
                    }
                    ended.set_value(outcome);
                    co_return Response{};
                });
    return router;
}

TEST(HttpFrame, AClientThatNeverReadsGetsItsFirstWindowAndWhatItsSocketTook)
{
    // A client that never reads: the handler hands 512 KiB pieces over until a write waits (that piece is
    // not counted). Memory pieces and file windows alike stop it once more is unsent than the socket
    // took lately, at least the first window (1 MiB), beyond what the socket's buffers took (a few MiB at
    // most): a producer that fetches what it hands over stops with its client. Either way the wait ends
    // as the client leaves.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case
    {
        const char* pieces;
        bool from_file;
        std::size_t at_least, at_most;
    };

    for (const Case& c :
         {Case{"memory", false, 1 * kMiB, 14 * kMiB}, Case{"file", true, 1 * kMiB, 14 * kMiB}}) {
        SCOPED_TRACE(c.pieces);
        WindowFile file;
        ASSERT_TRUE(*file.fd);
        std::atomic<std::size_t> handed{0};
        std::promise<std::string> ended;
        const auto router = endless_film(
            [&] {
                return c.from_file ? file.window() : qv::SharedBytes(file.memory, bytes_of(*file.memory));
            },
            [&] { handed += WindowFile::kSize; },
            ended);
        ServerOptions options;
        options.io_threads = 2;
        ServerFixture fixture(router, options);
        auto result = ended.get_future();
        {
            HttpTestConnection never_reads(fixture.port);
            ASSERT_TRUE(never_reads.send("GET /film HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            // Until the handler waits: the count stays where it is.
            std::size_t seen = 0;
            for (auto until = std::chrono::steady_clock::now() + kBound;
                 std::chrono::steady_clock::now() < until;) {
                std::this_thread::sleep_for(200ms);
                const auto now = handed.load();
                if (now > 0 && now == seen)
                    break;
                seen = now;
            }
            EXPECT_GE(handed.load(), c.at_least);
            EXPECT_LE(handed.load(), c.at_most);
            EXPECT_EQ(result.wait_for(0s), std::future_status::timeout); // still waiting for the client
        }
        ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(result.get(), "gone");
    }
}

TEST(HttpFrame, AFileRunToAClientThatStopsReadingEndsAtTheWriteTimeOut)
{
    // The run's timer is armed only once the socket is full; the time-out still ends the run, the
    // handler's wait with it, while the client stays connected.
    WindowFile file;
    ASSERT_TRUE(*file.fd);
    std::promise<std::string> ended;
    const auto router = endless_film([&] { return file.window(); }, [] {}, ended);
    ServerOptions options;
    options.io_threads = 2;
    options.write_timeout = std::chrono::seconds(1);
    ServerFixture fixture(router, options);
    HttpTestConnection never_reads(fixture.port);
    ASSERT_TRUE(never_reads.send("GET /film HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(result.get(), "gone");
}

/// How the handlers of GET /wait ended, in order.
struct Endings
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> outcomes;

    void add(std::string outcome)
    {
        const std::lock_guard lock(mutex);
        outcomes.push_back(std::move(outcome));
        changed.notify_all();
    }

    /// The first `count` outcomes, or fewer once kBound passed.
    std::vector<std::string> first(std::size_t count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kBound, [&] { return outcomes.size() >= count; });
        return outcomes;
    }
};

/// GET /wait answers 128 KiB: the header and the first half, then a wait of `pause` for the rest (a read
/// from Telegram stands for it), on `io_threads` I/O loops.
ServerFixture waiting_server(Endings& endings, std::chrono::milliseconds pause, std::size_t io_threads = 2)
{
    static const auto body = std::make_shared<const std::string>(pattern(21, 2 * 65536));
    auto router = std::make_shared<Router>();
    router->add("GET", "/wait", [&endings, pause](Request& request) -> boost::asio::awaitable<Response> {
        Response header{beast_http::status::ok, request.message.version()};
        header.set(beast_http::field::content_length, std::to_string(body->size()));
        std::string outcome = "completed";
        try {
            co_await request.stream->send_header(std::move(header));
            co_await request.stream->write_kept(qv::SharedBytes(body, bytes_of(*body).first(65536)));
            boost::asio::steady_timer later(co_await boost::asio::this_coro::executor, pause);
            co_await later.async_wait(boost::asio::use_awaitable);
            co_await request.stream->write_kept(qv::SharedBytes(body, bytes_of(*body).subspan(65536)));
        } catch (const boost::system::system_error& e) {
            outcome = e.code() == boost::asio::error::operation_aborted ? "cancelled" : e.what();
        }
        endings.add(outcome);
        co_return Response{};
    });
    ServerOptions options;
    options.io_threads = io_threads;
    return ServerFixture(router, options);
}

TEST(HttpFrame, AClientThatLeavesMidAnswerCancelsItsHandlerAtOnce)
{
    // A player that seeks closes the connection it was reading: what its answer still waits for stops now,
    // not when a later write finds the socket gone.
    for (const std::size_t io_threads : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE("io_threads=" + std::to_string(io_threads));
        Endings endings;
        auto fixture = waiting_server(endings, std::chrono::minutes(10), io_threads);
        const auto request = "GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_TRUE(qv::test::leave_without_reading(fixture.port, request, 100ms));
        EXPECT_EQ(endings.first(1), std::vector<std::string>{"cancelled"});
    }
}

/// Sends `request` to 127.0.0.1:port, shuts the sending side and reads until the server closes: every
/// byte of the answer, or what came before an error.
std::string exchange_half_closed(std::uint16_t port, std::string_view request)
{
    qv::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval bound{static_cast<time_t>(kBound.count()), 0};
    if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        ::shutdown(socket.get(), SHUT_WR) != 0)
        return {};
    std::string got;
    char buffer[65536];
    for (;;) {
        const auto n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(HttpFrame, AHalfClosedClientThatThenLeavesCancelsItsHandlerAtOnce)
{
    // Its end of stream came first, so only the reset of its close says it went.
    for (const std::size_t io_threads : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE("io_threads=" + std::to_string(io_threads));
        Endings endings;
        auto fixture = waiting_server(endings, std::chrono::minutes(10), io_threads);
        const std::string request = "GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n";
        qv::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(socket);
        const int window = 16384; // before the connection exists: the answer backs up unread
        ASSERT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(fixture.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ASSERT_EQ(::shutdown(socket.get(), SHUT_WR), 0);
        std::this_thread::sleep_for(200ms);
        {
            const std::lock_guard lock(endings.mutex);
            EXPECT_TRUE(endings.outcomes.empty()) << "the end of its stream alone ended the answer";
        }
        socket.reset(); // unread bytes: the kernel resets the connection
        EXPECT_EQ(endings.first(1), std::vector<std::string>{"cancelled"});
    }
}

TEST(HttpFrame, AClientThatShutsItsSendingSideAfterItsRequestStillGetsTheWholeAnswer)
{
    // HTTP/1.0 clients and some players end their side once the request is out: the end of their stream
    // is not their leaving.
    const auto body = pattern(21, 2 * 65536);
    for (const std::size_t io_threads : {std::size_t{0}, std::size_t{2}}) {
        for (const std::string_view version : {"1.0", "1.1"}) {
            SCOPED_TRACE("io_threads=" + std::to_string(io_threads) + " HTTP/" + std::string(version));
            Endings endings;
            auto fixture = waiting_server(endings, 300ms, io_threads);
            const auto request = "GET /wait HTTP/" + std::string(version) + "\r\nHost: localhost\r\n\r\n";
            const auto answer = exchange_half_closed(fixture.port, request);
            EXPECT_TRUE(answer.starts_with("HTTP/" + std::string(version) + " 200"));
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer.size() << " bytes";
            EXPECT_EQ(endings.first(1), std::vector<std::string>{"completed"});
        }
    }
}

TEST(HttpFrame, AClientThatSendsItsNextRequestEarlyStillGetsBothAnswers)
{
    Endings endings;
    auto fixture = waiting_server(endings, 300ms);
    const std::string request = "GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n";
    HttpTestConnection early(fixture.port);
    ASSERT_TRUE(early.send(request + request)); // the second arrives while the first is answered
    for (int i = 0; i < 2; ++i) {
        const auto reply = early.read_reply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.body == pattern(21, 2 * 65536));
    }
    EXPECT_EQ(endings.first(2), (std::vector<std::string>{"completed", "completed"}));
}

TEST(HttpFrame, APlayerResettingMidBodyCostsItsConnectionNotTheProcess)
{
    // File windows go out with sendfile, which has no MSG_NOSIGNAL: a peer that resets the connection
    // would raise SIGPIPE, and with the signal's default this test's process would die. The server makes
    // the process ignore it, however it was set before.
    struct sigaction restore{};
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &defaults, &restore), 0);

    constexpr std::size_t kWindow = std::size_t{512} << 10;
    qv::test::TempDataRoot root;
    const auto path = root / "blob";
    {
        std::ofstream out(path, std::ios::binary);
        const auto bytes = pattern(13, kWindow);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto file = std::make_shared<qv::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(*file);
    const auto memory = std::make_shared<const std::string>(kWindow, 'x');
    std::promise<std::string> ended;
    auto router = std::make_shared<Router>();
    router->add("GET", "/film", [&](Request& request) -> boost::asio::awaitable<Response> {
        Response header{beast_http::status::ok, request.message.version()};
        header.set(beast_http::field::content_length, std::to_string(std::size_t{1} << 34));
        co_await request.stream->send_header(std::move(header));
        try {
            for (;;) {
                std::shared_ptr<const void> owner =
                    std::make_shared<std::pair<decltype(file), decltype(memory)>>(file, memory);
                co_await request.stream->write_kept(
                    qv::SharedBytes(owner, bytes_of(*memory), qv::SharedBytes::FilePosition{file->get(), 0}));
            }
        } catch (const ClientGone&) {
            ended.set_value("gone");
            throw;
        }
    });
    router->add("GET", "/healthz", healthz_handler());
    ServerFixture fixture(router, ServerOptions{});
    struct sigaction now{};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    for (int player = 0; player < 3; ++player) {
        SCOPED_TRACE(player);
        std::promise<std::string> fresh;
        std::swap(ended, fresh);
        auto gone = ended.get_future();
        qv::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(fixture.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const std::string get = "GET /film HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(::send(socket.get(), get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        std::size_t got = 0;
        char buffer[65536];
        while (got < 4 * kWindow) {
            const auto n = ::recv(socket.get(), buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        const linger reset{1, 0}; // close with RST while the server is sending
        ASSERT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        socket.reset();
        ASSERT_EQ(gone.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(gone.get(), "gone");
    }
    EXPECT_EQ(http_get(fixture.port, "/healthz").status, 200); // the process and its server live on
    ::sigaction(SIGPIPE, &restore, nullptr);
}

TEST(HttpFrame, AStalledWriteEndsWhenItsWriterIsCancelled)
{
    std::promise<std::string> ended;
    auto router = std::make_shared<Router>();
    router->add("GET", "/stall", [&ended](Request& request) -> boost::asio::awaitable<Response> {
        Response header{beast_http::status::ok, request.message.version()};
        header.set(beast_http::field::content_length, std::to_string(std::size_t{1} << 30));
        co_await request.stream->send_header(std::move(header));
        // A writer task of its own, as a stream task is, cancelled once the client stopped taking bytes.
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::cancellation_signal cancel;
        auto writer = [](ResponseStream& out,
                         std::promise<std::string>& done) -> boost::asio::awaitable<void> {
            co_await boost::asio::this_coro::reset_cancellation_state(
                boost::asio::enable_total_cancellation());
            const std::string piece(std::size_t{1} << 20, 'x');
            try {
                for (;;)
                    co_await out.write({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
            } catch (const ClientGone&) {
                done.set_value("gone");
            } catch (const std::exception& e) {
                done.set_value(e.what());
            }
        };
        std::promise<void> finished;
        auto finished_future = finished.get_future();
        boost::asio::co_spawn(executor,
                              writer(*request.stream, ended),
                              boost::asio::bind_cancellation_slot(
                                  cancel.slot(), [&finished](std::exception_ptr) { finished.set_value(); }));
        boost::asio::steady_timer pause(executor, 300ms); // the socket buffers fill, the write waits
        co_await pause.async_wait(boost::asio::use_awaitable);
        cancel.emit(boost::asio::cancellation_type::total);
        while (finished_future.wait_for(0s) != std::future_status::ready) {
            pause.expires_after(10ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        co_return Response{};
    });
    ServerOptions options;
    options.io_threads = 2;
    options.write_timeout = std::chrono::seconds(600); // only the cancellation can end the write in time
    ServerFixture fixture(router, options);
    HttpTestConnection never_reads(fixture.port);
    ASSERT_TRUE(never_reads.send("GET /stall HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(result.get(), "gone");
}

TEST(HttpFrame, StopWithAnswersInFlightLeavesNoThreadOrSocket)
{
    const auto before = qv::test::threads_and_sockets();
    std::atomic<int> entered{0};
    std::atomic<int> left{0};

    struct Leaving
    {
        std::atomic<int>& count;

        ~Leaving() { ++count; }
    };

    auto router = std::make_shared<Router>();
    router->add("GET", "/flood", [&](Request& request) -> boost::asio::awaitable<Response> {
        Leaving leaving{left};
        ++entered;
        Response header{beast_http::status::ok, request.message.version()};
        header.set(beast_http::field::content_length, std::to_string(std::size_t{1} << 30));
        co_await request.stream->send_header(std::move(header));
        const std::string piece(std::size_t{256} << 10, 'x');
        for (;;)
            co_await request.stream->write(
                {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    });
    router->add("GET", "/wait", [&](Request&) -> boost::asio::awaitable<Response> {
        Leaving leaving{left};
        ++entered;
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(boost::asio::use_awaitable);
        co_return Response{};
    });
    router->add("GET", "/healthz", healthz_handler());
    {
        ServerOptions options;
        options.io_threads = 3;
        auto loop = std::make_shared<Loop>("http-test");
        loop->start();
        HttpServer server(router, options, qv::system_clock());
        auto bound = server.listen(loop, "127.0.0.1", 0, kBound);
        ASSERT_TRUE(bound.ok());
        const auto port = bound.value().port();
        std::vector<std::unique_ptr<HttpTestConnection>> clients;
        for (int i = 0; i < 9; ++i) {
            clients.push_back(std::make_unique<HttpTestConnection>(port));
            ASSERT_TRUE(clients.back()->send(std::string("GET ") + (i % 3 == 0 ? "/wait" : "/flood") +
                                             " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        }
        HttpTestConnection idle(port); // keep-alive, between requests
        ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_EQ(idle.read_reply().status, 200);
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (entered < 9 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(entered.load(), 9);

        EXPECT_TRUE(server.stop(200ms).ok());
        EXPECT_EQ(left.load(), 9); // no handler outlives the stop
        EXPECT_FALSE(qv::test::can_connect(port));
        EXPECT_TRUE(idle.closed_by_peer());
        for (auto& client : clients)
            EXPECT_TRUE(client->closed_by_peer() || client->read_reply().status == 0);
        clients.clear();
        loop->stop();
    }
    EXPECT_TRUE(qv::test::threads_and_sockets_return_to(before, 5s))
        << "threads " << qv::test::threads_and_sockets().first << " of " << before.first << ", sockets "
        << qv::test::threads_and_sockets().second << " of " << before.second;
}

} // namespace
} // namespace qv::streaming::http
