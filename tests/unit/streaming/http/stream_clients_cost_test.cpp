// What a cheap hostile client can cost the server and its other clients: connections that send a head a
// byte at a time, and browser pages of other sites that reach a loopback port.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "storage/index/blacklist.h"
#include "streaming/http/http_server.h"
#include "streaming/http/request.h"
#include "streaming/http/request_origin.h"
#include "streaming/http/route_table.h"
#include "support/http_test_client.h"
#include "unit/streaming/http/route_world.h"
#include "unit/streaming/http/server_fixture.h"

namespace qv::streaming::http {
namespace {

using qv::test::HttpTestConnection;
using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::milliseconds(10000);

/// A client that asks for a whole file and reads none of it: its small receive window fills at once.
class SilentClient final
{
public:
    SilentClient(std::uint16_t port, const std::string& request)
        : m_socket(m_context)
    {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        m_socket.open(asio::ip::tcp::v4(), ec);
        m_socket.set_option(asio::socket_base::receive_buffer_size(16384), ec);
        m_socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec)
            asio::write(m_socket, asio::buffer(request), ec);
        sent = !ec;
    }

    bool sent = false;

private:
    boost::asio::io_context m_context;
    boost::asio::ip::tcp::socket m_socket;
};

/// The bytes upload.getFile answered since `mark`, once they stop growing (the server fetched all it will
/// for clients that read nothing).
std::int64_t settled_telegram_bytes(route_test::RouteWorld& world, std::size_t mark)
{
    const auto count = [&] {
        std::int64_t total = 0;
        for (const auto& call : world.env.sim->calls().since(mark)) {
            if (call.method == "upload.getFile")
                total += call.file_bytes;
        }
        return total;
    };
    std::int64_t last = -1;
    int still = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (still < 8 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto now = count();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

TEST(StreamClientsCost, HeadsSentAByteAtATimeFromOneAddressLeaveAPlayerServed)
{
    ServerOptions options;
    options.max_connections = 16;
    options.max_heads_per_peer = 4;
    ServerFixture server(build_route_table({}, qv::system_clock()), options);
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";

    // A player that plays on one connection before the flood begins.
    HttpTestConnection player(server.port, kBound);
    ASSERT_TRUE(player.send(health));
    ASSERT_EQ(player.read_reply().status, 200);

    // Four times the server's places, from this machine, each sending one byte of a head and no more.
    std::vector<std::unique_ptr<HttpTestConnection>> loris;
    for (int i = 0; i < 64; ++i) {
        loris.push_back(std::make_unique<HttpTestConnection>(server.port, kBound));
        ASSERT_TRUE(loris.back()->send("G"));
    }
    // The player's next requests, on its kept connection and on new ones, are served: no 503.
    ASSERT_TRUE(player.send(health));
    EXPECT_EQ(player.read_reply().status, 200);
    for (int i = 0; i < 3; ++i) {
        HttpTestConnection again(server.port, kBound);
        ASSERT_TRUE(again.send(health));
        EXPECT_EQ(again.read_reply().status, 200) << i;
    }
    // The oldest half-sent heads made room: closed without an answer.
    EXPECT_TRUE(loris.front()->closed_by_peer());
}

TEST(StreamClientsCost, SilentClientsOfOneFileFetchAboutOneClientsWindows)
{
    route_test::RouteWorld world;
    constexpr std::int64_t kSize = 96 * route_test::kMiB;
    const auto message = world.post(qv::test::pattern_bytes(static_cast<std::size_t>(kSize), 11), "film.mkv");
    const std::string request = "GET " + route_test::link(message, world.env.chat()) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Lavf/59.27.100\r\n\r\n";
    const auto mark = world.env.sim->calls().mark();
    std::vector<std::unique_ptr<SilentClient>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<SilentClient>(world.port, request));
        ASSERT_TRUE(silent.back()->sent) << i;
    }
    const auto fetched = settled_telegram_bytes(world, mark);
    // Each client that reads nothing costs its first windows, not the file nor a full write-behind, and
    // the twenty share what they cost: about one client's windows in all.
    EXPECT_GT(fetched, 0);
    EXPECT_LE(fetched, 12 * route_test::kMiB);
}

TEST(StreamClientsCost, APageOfAnotherSiteIsNeverALocalClient)
{
    struct Case
    {
        const char* origin;
        const char* fetch_site;
        bool loopback;
    };

    const Case cases[] = {
        {nullptr, nullptr, true},                 // a player, WebDAV or rclone: neither header
        {"http://127.0.0.1:8083", nullptr, true}, // our own page
        {"HTTP://127.0.0.1:8083", "same-origin", true},
        {nullptr, "none", true}, // typed into the address bar
        {"https://evil.example", nullptr, false},
        {"http://127.0.0.1:9999", nullptr, false}, // another local server's page
        {"null", nullptr, false},                  // a sandboxed frame or a file
        {nullptr, "cross-site", false},
        {nullptr, "same-site", false},
        {"http://127.0.0.1:8083", "cross-site", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin ? c.origin : "-") + " " + (c.fetch_site ? c.fetch_site : "-"));
        Request request;
        request.remote = "127.0.0.1";
        request.own_host = true;
        request.message.set(boost::beast::http::field::host, "127.0.0.1:8083");
        if (c.origin != nullptr)
            request.message.set(boost::beast::http::field::origin, c.origin);
        if (c.fetch_site != nullptr)
            request.message.set("Sec-Fetch-Site", c.fetch_site);
        EXPECT_EQ(is_from_other_site(request), !c.loopback);
        EXPECT_EQ(is_loopback_request(request), c.loopback);
    }
}

TEST(StreamClientsCost, ABannedClientGetsTheBanVideoFromDiskWholeOrByRange)
{
    route_test::RouteWorld world;
    const auto shown = world.post(qv::test::pattern_bytes(300, 5), "shown.mkv");
    // A ban video of several windows and a ragged end.
    const auto video = qv::test::pattern_bytes(3 * 262144 + 12345, 9);
    std::filesystem::create_directories(world.env.root / "video");
    std::ofstream(world.env.root / "video" / "bann-temporary.mp4", std::ios::binary) << video;
    route_test::RouteWorld::must(storage::index::insert_blacklist(
        world.db(), "127.0.0.1", "BadPlayer/1.0", "temporary", 60, qv::system_clock()));
    const std::string banned = "X-Forwarded-For: 203.0.113.7\r\nUser-Agent: BadPlayer/1.0\r\n";
    const auto target = route_test::link(shown, world.env.chat());

    const auto whole = world.get(target, banned);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-type"), "video/mp4");
    EXPECT_EQ(whole.header("content-length"), std::to_string(video.size()));
    EXPECT_TRUE(whole.body == video);
    // A range across two windows.
    const auto part = world.get(target, banned + "Range: bytes=262000-524400\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == video.substr(262000, 524400 - 262000 + 1));
    EXPECT_EQ(world.get(target, banned + "Range: bytes=99999999-\r\n").status, 416);
    const auto head = world.get(target, banned, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(video.size()));
}

} // namespace
} // namespace qv::streaming::http
