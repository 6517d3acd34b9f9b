// The server's doors tried from outside, as a hostile client would: which Host values it answers and which
// requests it trusts as this machine's, the types it sends stored metadata as, its answers to client
// mistakes and to framing that could smuggle a request, and what one client can hold of it.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <arpa/inet.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/clock.h"
#include "base/loop.h"
#include "storage/formats/multipart_group.h"
#include "streaming/http/error_response.h"
#include "streaming/http/host_policy.h"
#include "streaming/http/http_server.h"
#include "streaming/http/request_origin.h"
#include "streaming/http/route_table.h"
#include "streaming/http/router.h"
#include "support/fake_clock.h"
#include "support/http_test_client.h"
#include "unit/streaming/http/route_world.h"
#include "unit/streaming/http/server_fixture.h"

namespace qv::streaming::http {
namespace {

using namespace route_test;
namespace asio = boost::asio;

// Body of the 421 sent when the request names a host that this server does not answer for.
constexpr const char* kMisdirected = "Host non servito da questo server";
// Body of the 503 sent to a connection that finds no free place.
constexpr const char* kBusy = "Server occupato: troppe connessioni";

/// A request line and headers, `Connection: close` added.
std::string request(const std::string& target,
                    const std::string& host,
                    const std::string& headers = {},
                    const std::string& version = "HTTP/1.1")
{
    // An empty host leaves the Host line out altogether instead of sending a blank one. Extra
    // headers follow it, so a second Host line can be passed through `headers`.
    return "GET " + target + " " + version + "\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") +
           headers + "Connection: close\r\n\r\n";
}

TEST(ServerDoors, HostPeerAndProxyHeadersDecideWhatIsServedAndToWhom)
{
    auto public_hosts = std::make_shared<PublicHosts>();
    // Given as a full URL with port and path, yet the request below sends just "Media.Example":
    // only the host name counts, in any letter case.
    public_hosts->set({"https://media.example:8443/tv"});
    ServerOptions options;
    options.public_hosts = public_hosts;
    RouteWorld world(storage::index::IdentifierKeys::off(), SettingsSource::given, options);
    // A message the account reads but the index does not offer (as Saved Messages): this machine's
    // players may stream it, nobody else.
    const std::string bytes = "only for this machine";
    const auto target = link(world.post(bytes, "private.txt", /*indexed=*/false), world.env.chat());
    const std::string port = std::to_string(world.port);

    // What each Host value should lead to: own may count as this machine, public_name is served as
    // a remote client, foreign gets 421 and none gets 400.
    enum class Host
    {
        own,
        public_name,
        foreign,
        none,
    };

    const std::pair<std::string, Host> hosts[] = {
        {"127.0.0.1:" + port, Host::own},
        {"LocalHost", Host::own},
        {"[::1]:" + port, Host::own},
        {"Media.Example", Host::public_name},
        {"evil.example:" + port, Host::foreign},
        {"", Host::none},
    };
    // Each header is sent alone, because any one of them must be enough to show that the request
    // was forwarded and so does not count as this machine's. The empty entry is the direct
    // request.
    const char* const proxies[] = {"",
                                   "Forwarded: for=203.0.113.7\r\n",
                                   "X-Forwarded-For: 203.0.113.7\r\n",
                                   "X-Forwarded-Host: media.example\r\n",
                                   "X-Forwarded-Proto: https\r\n",
                                   "X-Real-IP: 203.0.113.7\r\n",
                                   "X-Client-IP: 203.0.113.7\r\n",
                                   "True-Client-IP: 203.0.113.7\r\n",
                                   "CF-Connecting-IP: 203.0.113.7\r\n",
                                   "Via: 1.1 tunnel\r\n"};
    for (const auto& [host, kind] : hosts) {
        for (const char* peer : {"127.0.0.1", "127.0.0.2"}) {
            for (const char* proxy : proxies) {
                SCOPED_TRACE(host + " from " + peer + " " + proxy);
                const auto reply = world.exchange(request(target, host, proxy), peer);
                // Expected on refusals as well as on the file itself, so it is checked before the
                // cases part.
                EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
                // The host is judged first: a missing or foreign one gets the same status whatever
                // the peer address and the proxy header are.
                if (kind == Host::none) {
                    EXPECT_EQ(reply.status, 400); // an HTTP/1.1 request must name its host
                } else if (kind == Host::foreign) {
                    EXPECT_EQ(reply.status, 421);
                    EXPECT_EQ(reply.body, kMisdirected);
                } else if (kind == Host::own && std::string(peer) == "127.0.0.1" && *proxy == '\0') {
                    EXPECT_EQ(reply.status, 200);
                    EXPECT_EQ(reply.body, bytes);
                } else {
                    // The same answer as for a message that does not exist, so a remote client
                    // cannot tell that the file is there.
                    EXPECT_EQ(reply.status, 404); // a remote client: the index only
                    EXPECT_EQ(reply.body, "File non trovato");
                }
            }
        }
    }

    // An absolute target's authority is the host the request names, whatever its Host field says.
    const std::pair<std::string, int> others[] = {
        {"GET http://evil.example" + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 421},
        {"GET http://localhost:" + port + target + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200},
        {request(target, "", "", "HTTP/1.0"), 421},
        {request(target, "localhost", "Host: evil.example\r\n"), 400},
        {request(target, "localhost:80x"), 400},
        {request(target, "local host"), 400},
    };
    // In the first two the authority in the target wins over the Host field, in both directions.
    // HTTP/1.0 may leave Host out, so that request is not malformed but still names no served
    // host: 421 instead of 400. Two Host lines, a port that is not a number and a space inside the
    // name are malformed.
    for (const auto& [raw, status] : others) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(world.exchange(raw).status, status);
    }
}

// The stored type comes from the index, so it may hold any text. It is sent only if it is a known
// type; anything else becomes application/octet-stream.
TEST(ServerDoors, StoredTypesAreSentOnlyAsKnownTypesAndOthersAsDownloads)
{
    RouteWorld world;

    struct Case
    {
        std::string stored;
        const char* type;
        const char* disposition;
    };

    // Type and disposition are decided apart: text/plain keeps its type but is still a download,
    // and of these only the video is shown inline.
    const Case cases[] = {
        {"video/mp4", "video/mp4", "inline"},
        {"text/html", "application/octet-stream", "attachment"},
        {"image/svg+xml", "application/octet-stream", "attachment"},
        {"video/mp4\r\nSet-Cookie: qv=1", "application/octet-stream", "attachment"},
        {"not a type", "application/octet-stream", "attachment"},
        {"text/plain", "text/plain", "attachment"},
    };
    int message = 7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const auto id = std::to_string(++message);
        // No message is posted for ids 7001 to 7006, so the index row is all the server has to
        // answer from.
        world.index(id, "file.dat", 100, c.stored);
        // HEAD answers from the index row alone.
        const auto reply = world.get("/" + id + "?chid=" + world.env.chat(), {}, "HEAD");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), c.type);
        // The name is sent twice, as a plain quoted string and in the encoded UTF-8 form. Here
        // both read the same because file.dat needs no escaping.
        EXPECT_EQ(reply.header("content-disposition"),
                  std::string(c.disposition) + "; filename=\"file.dat\"; filename*=UTF-8''file.dat");
        // One stored type holds a line break followed by a Set-Cookie line. It must not come out
        // as a header of its own.
        EXPECT_EQ(reply.header("set-cookie"), "");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }
}

TEST(ServerDoors, ClientMistakesGetA4xxWithAFixedText)
{
    RouteWorld world;
    const auto chat = world.env.chat();
    const auto clip = qv::test::pattern_bytes(100, 21);
    const auto clip_target = link(world.post(clip, "clip.mp4"), chat);
    // An id 1000 past the last posted message: well formed, but with nothing behind it.
    const auto unposted = link(world.post("gone", "gone.txt", false) + 1000, chat);

    struct Case
    {
        std::string target;
        int status;
        std::string body;
    };

    // Text that cannot be read as an id or token gives 400; a readable one that matches nothing
    // gives 404. So chid "me" is 400 but "-1" is 404, and the 20-digit id is 400 because it does
    // not fit in 64 bits.
    const Case cases[] = {
        {"/abc?chid=" + chat, 400, "Identificativo del file non valido"},
        {"/5?chid=me", 400, "Identificativo del file non valido"},
        {"/99999999999999999999?chid=" + chat, 400, "Identificativo del file non valido"},
        {"/%3Cscript%3E?chid=%3Cb%3E", 400, "Identificativo del file non valido"},
        {unposted, 404, "File non trovato"},
        {"/5?chid=-1", 404, "File non trovato"},
        {"/multi/%25%25", 400, "Token multipart non valido"},
        {"/multi/" + storage::encode_token("0000000000", "<b>Nothing</b>.mkv"),
         404,
         "Gruppo multipart non trovato o incompleto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = world.get(c.target);
        EXPECT_EQ(reply.status, c.status);
        // Comparing the whole body also shows that nothing from the request, such as the encoded
        // script tag, is repeated in the answer.
        EXPECT_EQ(reply.body, c.body);
    }

    // A list of ranges is answered whole when one of them can be served, 416 when none can.
    const auto listed = world.get(clip_target, "Range: bytes=0-1,5-6\r\n");
    EXPECT_EQ(listed.status, 200);
    EXPECT_TRUE(listed.body == clip);
    // The clip has 100 bytes, so its last offset is 99 and both ranges start past the end.
    EXPECT_EQ(world.get(clip_target, "Range: bytes=200-300,400-\r\n").status, 416);
}

// When the ban list cannot be read, nobody knows whether a remote client is banned, so it is
// refused with 503. This machine's own requests must not depend on that check.
TEST(ServerDoors, ABanCheckThatFailsRefusesRemoteClientsAndServesThisMachine)
{
    RouteWorld world;
    const auto bytes = qv::test::pattern_bytes(100, 22);
    const auto target = link(world.post(bytes, "clip.mp4"), world.env.chat());
    {
        // A table the ban query cannot read.
        SQLite::Database db(world.db().string(), SQLite::OPEN_READWRITE);
        // The table exists but lacks the columns the query needs, so the query fails instead of
        // finding no bans. The block closes this connection before the first request is sent.
        db.exec("CREATE TABLE blacklist (unrelated TEXT)");
    }
    const auto remote = world.get(target, "X-Forwarded-For: 203.0.113.7\r\n");
    EXPECT_EQ(remote.status, 503);
    EXPECT_EQ(remote.body, "Controllo della blacklist non disponibile");
    EXPECT_FALSE(remote.header("retry-after").empty());
    EXPECT_TRUE(world.get(target).body == bytes);
}

// Answers with the number of body bytes the server read, so a test can see where the server took
// the body to end.
Handler body_size()
{
    return [](Request& request) -> asio::awaitable<Response> {
        co_return make_text_response(
            beast_http::status::ok, std::to_string(request.message.body().size()), kTextPlainUtf8, &request);
    };
}

TEST(ServerDoors, TransferCodingsThatDoNotEndInChunkedAreRefusedAndTheConnectionClosed)
{
    auto router = std::make_shared<Router>();
    router->add("*", "/echo", body_size());
    ServerFixture server(router, {});
    // Sent right behind each request under test on the same connection, to show whether the server
    // still finds the start of the next request.
    const std::string next = "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // In each of these the end of the body is unclear: the last coding is not chunked, chunked is
    // applied twice, or a length is given beside it.
    const std::pair<const char*, const char*> refused[] = {
        {"xchunked", "Transfer-Encoding: xchunked\r\n"},
        {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
        {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
        {"with a length", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n"},
    };
    for (const auto& [name, headers] : refused) {
        SCOPED_TRACE(name);
        HttpTestConnection connection(server.port);
        // What follows the header would be the body under one reading and a second request under another.
        ASSERT_TRUE(connection.send(std::string("GET /echo HTTP/1.1\r\nHost: localhost\r\n") + headers +
                                    "\r\n" + next));
        EXPECT_EQ(connection.read_reply().status, 400);
        // After the 400 the server cannot know where the next request starts, so it has to close
        // instead of reading `next` as one.
        EXPECT_TRUE(connection.closed_by_peer());
    }
    // Transfer-Encoding belongs to HTTP/1.1, so a 1.0 request that carries it is refused even
    // though its chunks are well formed.
    HttpTestConnection old(server.port);
    ASSERT_TRUE(
        old.send("POST /echo HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    EXPECT_EQ(old.read_reply().status, 400);

    // A chunked body is read as one, and the request after it is a request.
    HttpTestConnection chunked(server.port);
    // Chunked comes last here, so the end of the body is known and the request is accepted. Only
    // the chunk framing is removed: the 5 bytes of "hello" are counted as sent, with no attempt to
    // unzip them.
    ASSERT_TRUE(
        chunked.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\n" +
                     next));
    EXPECT_EQ(chunked.read_reply().body, "5");
    // The GET that follows has no body, so "0" shows that it was read as a separate request from
    // the right position.
    EXPECT_EQ(chunked.read_reply().body, "0");
}

// Checks the limit on both sides, for the default of 65536 bytes and for a route with its own of
// 262144.
TEST(ServerDoors, BodiesBeyondWhatTheRouteTakesAreRefusedBeforeTheyAreRead)
{
    auto router = std::make_shared<Router>();
    router->add("*", "/echo", body_size());
    RouteOptions larger;
    larger.body_limit = 256 * 1024;
    router->add("POST", "/upload", body_size(), larger);
    ServerFixture server(router, {});
    // The declared length is separate from the body, so a request can announce 65537 bytes and
    // send none. A 413 then proves that the header alone was enough to refuse it.
    const auto post = [](const std::string& path, std::size_t length, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n" + body;
    };
    // 70000 is 11170 in hexadecimal, the size written on the chunk line below; the two have to
    // change together.
    const std::string chunk(70000, 'c');

    struct Case
    {
        const char* name;
        std::string raw;
        int status;
        std::string body;
    };

    // The default limit is inclusive: 65536 passes and 65537 does not. The 102400 bytes sent to
    // /upload are over the default but under the route's own limit, so they show that the route's
    // value replaces it. A chunked body declares no total and must be caught while it is read.
    const Case cases[] = {
        {"declared past the default", post("/echo", 65537, ""), 413, {}},
        {"at the default", post("/echo", 65536, std::string(65536, 'x')), 200, "65536"},
        {"chunked past the default",
         "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + chunk +
             "\r\n0\r\n\r\n",
         413,
         {}},
        {"a route that takes more", post("/upload", 100 * 1024, std::string(100 * 1024, 'u')), 200, "102400"},
        {"past that route's own", post("/upload", 256 * 1024 + 1, ""), 413, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestConnection connection(server.port);
        // The result is not checked, because the server may answer and close while part of the
        // body is still being sent.
        connection.send(c.raw);
        const auto reply = connection.read_reply();
        EXPECT_EQ(reply.status, c.status);
        // A refused body is left unread, so the connection cannot be used for another request and
        // must be closed.
        if (c.status == 200)
            EXPECT_EQ(reply.body, c.body);
        else
            EXPECT_TRUE(connection.closed_by_peer());
    }
}

/// Requests of /hold wait until the test lets them go, so their connections are busy meanwhile.
struct Holding
{
    // Counts the requests that have reached the handler. It never goes down, so waiting for a
    // count means "this many so far".
    std::atomic<int> held{0};
    // Atomic, like the counter, because the test's thread sets it while the handler reads it
    // elsewhere.
    std::atomic<bool> released{false};

    Handler handler()
    {
        // The handler keeps a pointer to this object, so a Holding must outlive the server. The
        // tests declare it first, which makes it the last to be destroyed.
        return [this](Request& request) -> asio::awaitable<Response> {
            ++held;
            asio::steady_timer pause(co_await asio::this_coro::executor);
            while (!released) {
                // Waiting on a timer suspends just this request. A plain sleep would block the
                // thread that runs the coroutine, and with it other connections served there.
                pause.expires_after(5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            co_return make_text_response(beast_http::status::ok, "held", kTextPlainUtf8, &request);
        };
    }

    // Gives up after kBound and returns false, so a request that never arrives fails the test
    // instead of hanging it.
    bool wait_for(int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (held < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return held >= count;
    }
};

/// This process's descriptors whose socket's own address has `port`: the server's listener and the
/// connections it accepted (a client's socket has its own port there), each with its close-on-exec flag.
std::vector<std::pair<int, bool>> server_sockets(std::uint16_t port)
{
    // /proc/self/fd lists every open descriptor, files and the directory being read included.
    // getsockname fails on those that are not sockets, which skips them.
    std::vector<std::pair<int, bool>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port)
            continue;
        // The flag is read from each descriptor, because an accepted socket does not inherit it
        // from the listener.
        found.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return found;
}

TEST(ServerDoors, TheListenerAndEveryAcceptedConnectionAreClosedOnExec)
{
    // A program started by any path (a player, xdg-open, the restart's exec) must not keep the port.
    Holding holding;
    auto router = std::make_shared<Router>();
    router->add("GET", "/hold", holding.handler());
    ServerFixture server(router);
    HttpTestConnection client(server.port, kBound);
    ASSERT_TRUE(client.send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // A client's connect can succeed before the server accepts it. Waiting until the request is in
    // the handler makes sure that the accepted descriptor exists when the sockets are counted.
    ASSERT_TRUE(holding.wait_for(1));
    const auto sockets = server_sockets(server.port);
    ASSERT_EQ(sockets.size(), 2u) << "the listener and the one accepted connection";
    for (const auto& [fd, close_on_exec] : sockets)
        EXPECT_TRUE(close_on_exec) << "descriptor " << fd;
    // The request must be let go before the reply is read, or the read would wait for an answer
    // that cannot come.
    holding.released = true;
    EXPECT_EQ(client.read_reply().body, "held");
}

// Fills the 6 places in order: two from each of two remote peers, then two from this machine, with
// a refused newcomer after each limit is reached.
TEST(ServerDoors, ConnectionsAreCappedPerPeerAndInTotalWithAReserveForThisMachine)
{
    Holding holding;
    auto router = std::make_shared<Router>();
    router->add("GET", "/hold", holding.handler());
    router->add("GET", "/healthz", healthz_handler());
    ServerOptions options;
    options.max_connections = 6;
    options.max_connections_per_peer = 2;
    options.loopback_reserve = 2; // remote peers: 4 at most
    ServerFixture server(router, options);
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";

    std::vector<std::unique_ptr<HttpTestConnection>> busy;
    const auto occupy = [&](const char* from) {
        busy.push_back(std::make_unique<HttpTestConnection>(server.port, kBound, from));
        ASSERT_TRUE(busy.back()->send(hold));
        // `busy` grows by one with each call, so its size is the number of requests that should be
        // held by now. Waiting for it ensures that this connection is counted as busy before the
        // next one arrives.
        ASSERT_TRUE(holding.wait_for(static_cast<int>(busy.size())));
    };
    // A refused newcomer is told so at once, before it even asks.
    const auto refused = [&](const char* from) {
        // Sends nothing at all, so the reply must come from the moment of accepting and not from
        // handling a request.
        HttpTestConnection newcomer(server.port, kBound, from);
        const auto reply = newcomer.read_reply();
        return reply.status == 503 && reply.body == kBusy && reply.header("retry-after") == "1" &&
               newcomer.closed_by_peer();
    };
    // Every connection is busy with a request, so none can make room: the newest is refused.
    occupy("127.0.0.2");
    occupy("127.0.0.2");
    // Two of 6 places are taken, so only the limit of 2 for each peer can refuse this one.
    EXPECT_TRUE(refused("127.0.0.2")); // its peer's share
    occupy("127.0.0.3");
    occupy("127.0.0.3");
    // This address has no connection yet, so its own share is not the reason: the 4 remote places
    // are full although 2 of the 6 are still free.
    EXPECT_TRUE(refused("127.0.0.4")); // every remote place taken; the rest is this machine's
    occupy("127.0.0.1");
    occupy("127.0.0.1");
    EXPECT_TRUE(refused("127.0.0.1")); // the total
    // Every held request must still be answered, which shows that no busy connection was dropped
    // for the newcomers.
    holding.released = true;
    for (auto& connection : busy)
        EXPECT_EQ(connection->read_reply().body, "held");
}

// Same limits as the busy case, but here the connections have sent no request, so the server may
// close the oldest to admit a new one.
TEST(ServerDoors, ConnectionsWaitingForARequestMakeRoomForNewcomers)
{
    ServerOptions options;
    options.max_connections = 6;
    options.max_connections_per_peer = 2;
    options.loopback_reserve = 2;
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const auto connect = [](const ServerFixture& server, const char* from) {
        return std::make_unique<HttpTestConnection>(server.port, kBound, from);
    };
    {
        // This machine's idle connections fill the server: a newcomer from here takes the oldest one's
        // place, a remote one may not.
        ServerFixture server(build_route_table({}, qv::system_clock()), options);
        std::vector<std::unique_ptr<HttpTestConnection>> idle;
        for (int i = 0; i < 6; ++i)
            idle.push_back(connect(server, "127.0.0.1"));
        idle.push_back(connect(server, "127.0.0.1"));
        // Getting an answer on the seventh connection first makes sure the server has admitted it,
        // so its effect on the oldest one can then be checked.
        ASSERT_TRUE(idle.back()->send(health));
        EXPECT_EQ(idle.back()->read_reply().status, 200);
        EXPECT_TRUE(idle.front()->closed_by_peer());
        // All 6 places are held by idle connections of this machine, and a remote peer may not
        // push any of them out.
        HttpTestConnection remote(server.port, kBound, "127.0.0.2");
        EXPECT_EQ(remote.read_reply().status, 503);
    }
    {
        // A remote peer's idle connections make room for its own next one.
        ServerFixture server(build_route_table({}, qv::system_clock()), options);
        std::vector<std::unique_ptr<HttpTestConnection>> peer;
        // One more than the peer's share of 2, so the third can only be admitted in place of the
        // first, even though the server has free places left.
        for (int i = 0; i < 3; ++i)
            peer.push_back(connect(server, "127.0.0.2"));
        ASSERT_TRUE(peer.back()->send(health));
        EXPECT_EQ(peer.back()->read_reply().status, 200);
        EXPECT_TRUE(peer.front()->closed_by_peer());
    }
}

// The time allowed for sending a header is measured apart from the time a connection may rest
// between requests.
TEST(ServerDoors, AHeaderHasItsOwnDeadlineApartFromTheKeepAliveTime)
{
    ServerOptions options;
    options.header_timeout = 1s;
    ServerFixture server(build_route_table({}, qv::system_clock()), options);
    // A header that never ends is dropped at the header's deadline, well before the keep-alive time.
    HttpTestConnection slow(server.port, kBound);
    // The blank line that ends a header is missing, so the server keeps waiting for more.
    ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n"));
    EXPECT_TRUE(slow.closed_by_peer());
    // A connection kept alive between requests may rest longer than that.
    HttpTestConnection kept(server.port, kBound);
    ASSERT_TRUE(kept.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(kept.read_reply().status, 200);
    // Longer than the header deadline of 1s, so the second request succeeds only if that deadline
    // does not run while the connection is at rest.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(kept.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(kept.read_reply().status, 200);
}

TEST(ServerDoors, HostsAreComparedInOneCanonicalForm)
{
    // The canonical form is lower case, without port, brackets, outer spaces or a final dot, and
    // an IPv4 address mapped into IPv6 becomes plain IPv4. A bare "::1" has no form, because
    // without brackets its last part could be read as a port. A line break inside the text rejects
    // it whole.
    const std::pair<const char*, std::optional<std::string>> forms[] = {
        {"LocalHost.:8083", "localhost"},
        {"[::1]", "::1"},
        {"[::ffff:127.0.0.1]:80", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},
        {" media.example ", "media.example"},
        {"::1", std::nullopt},
        {"a:b:c", std::nullopt},
        {"[::1", std::nullopt},
        {"host:99999x", std::nullopt},
        {"evil.example\r\nX: y", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, canonical] : forms)
        EXPECT_EQ(canonical_host(text), canonical) << text;
    // User name, port and path are dropped, and a host without a scheme is accepted too.
    EXPECT_EQ(url_host("https://user@Media.Example:8443/tv/"), "media.example");
    EXPECT_EQ(url_host("host/sub/path"), "host");
    EXPECT_EQ(url_host(""), std::nullopt);

    auto public_hosts = std::make_shared<PublicHosts>();
    // The second entry is not a usable host; it must not keep the first from being registered.
    public_hosts->set({"http://media.example:8083", "not a host"});
    const HostPolicy bound_to_one("192.168.7.9", "192.168.7.9", public_hosts);
    EXPECT_EQ(bound_to_one.standing("192.168.7.9"), HostPolicy::Standing::own);
    // The loopback name stays the server's own even when it is bound to another address.
    EXPECT_EQ(bound_to_one.standing("localhost"), HostPolicy::Standing::own);
    // A public name is served but is not this machine's own, and that is what keeps private files
    // from those who use it.
    EXPECT_EQ(bound_to_one.standing("media.example"), HostPolicy::Standing::known);
    EXPECT_EQ(bound_to_one.standing("evil.example"), HostPolicy::Standing::unknown);
    // Bound to every interface: each of this machine's addresses is a name of the server, none its own.
    const HostPolicy bound_to_all("0.0.0.0", "0.0.0.0", nullptr);
    EXPECT_EQ(bound_to_all.standing("::1"), HostPolicy::Standing::own);
    // The list depends on the machine running the test, so the checks state a rule for whatever
    // address turns up instead of fixed values.
    for (const auto& address : interface_addresses()) {
        const auto standing = bound_to_all.standing(address);
        EXPECT_TRUE(standing == HostPolicy::Standing::known || standing == HostPolicy::Standing::own)
            << address;
        // Holds in both directions: loopback addresses must be own, and no other interface address
        // may be.
        EXPECT_EQ(standing == HostPolicy::Standing::own, address == "127.0.0.1" || address == "::1")
            << address;
    }
    // This address is from a block reserved for documentation, so no interface should have it.
    EXPECT_EQ(bound_to_all.standing("192.0.2.1"), HostPolicy::Standing::unknown);
    // Known to the other policy only through its public hosts. This one was given none, so the
    // same name is unknown here.
    EXPECT_EQ(bound_to_all.standing("media.example"), HostPolicy::Standing::unknown);
}

} // namespace
} // namespace qv::streaming::http
