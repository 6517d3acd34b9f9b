// What a cheap hostile client can cost the server and its other clients: connections that send a head a
// byte at a time, and browser pages of other sites that reach a loopback port.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
