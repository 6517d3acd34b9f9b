// The FUSE mount's byte bridge on the real server: its refusals (method, peer, token, inputs), a size read
// as its whole part, ranged bytes through the streamer, and admission's refusal as 503.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/admission/stream_admission.h"
#include "unit/exports/dav_world.h"

namespace qv::exports::test {
namespace {

// Each case departs from a good bridge request in one respect, and the call log shows that none of
// them got as far as reading from Telegram.
TEST(FuseBridge, RefusesOtherMethodsPeersTokensAndBadInputs)
{
    DavWorld world;
    const auto message = world.post(qv::test::pattern_bytes(2 * kMiB, 20), "film.mkv");
    const auto target = world.bridge_target(message, "film.mkv", 2 * kMiB);
    const auto token = world.token_header();
    // The wrong token used below has this length too, so it is refused for its content and not for
    // its size.
    ASSERT_EQ(world.token.size(), 64u);

    // An empty `body` means that the reply's text is not checked.
    struct Case
    {
        std::string what, method, target, headers, from;
        int status;
        std::string body;
    };
    // The four 403 cases share this text, so the reply does not tell which check failed.
    const std::string local = "Endpoint FUSE disponibile solo da localhost";
    // The forwarded request comes from the right address with the right token and is refused for
    // its X-Forwarded-For header alone. In the last case %20 decodes to a space, so the channel is
    // blank though the path has the right number of parts.
    const Case cases[] = {
        {"POST", "POST", target, token, "127.0.0.1", 405, ""},
        {"another loopback address", "GET", target, token, "127.0.0.2", 403, local},
        {"no token", "GET", target, "", "127.0.0.1", 403, local},
        {"a wrong token", "GET", target, "X-Quiverly-Fuse-Token: " + std::string(64, '0') + "\r\n", "127.0.0.1", 403, local},
        {"a forwarded request", "GET", target, token + "X-Forwarded-For: 203.0.113.9\r\n", "127.0.0.1", 403, local},
        {"a size that is no number", "GET", "/__quiverly_fuse__/file/" + world.env.chat() + "/" + message + "?size=abc",
         token, "127.0.0.1", 400, "Dimensione file FUSE non valida"},
        {"a blank identity", "GET", "/__quiverly_fuse__/file/%20/" + message + "?size=10", token, "127.0.0.1", 400,
         "Identita' file FUSE non valida"},
    };
    // Taken after the film was posted, so only calls made by the requests below are counted.
    const auto mark = world.env.sim->calls().mark();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = world.request(c.target, c.headers + "Range: bytes=0-9\r\n", c.method, c.from);
        EXPECT_EQ(reply.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.status == 405) {
            EXPECT_EQ(reply.header("allow"), "GET, HEAD");
        }
    }
    EXPECT_EQ(world.get_files_since(mark), 0u);

    // The fraction is dropped, 12.9 to 12, and the length announced is the one in the query, not
    // the message's real 2 MiB. HEAD lets this be seen without reading any bytes.
    const auto head = world.request("/__quiverly_fuse__/file/" + world.env.chat() + "/" + message + "?name=film.mkv&size=12.9",
                                    token, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "12");
}

TEST(FuseBridge, ServesRangesThroughTheStreamerAsFuseReads)
{
    DavWorld world;
    const auto film = qv::test::pattern_bytes(3 * kMiB, 21);
    const auto message = world.post(film, "film.mkv");
    // The range starts 6 bytes before the 1 MiB mark and ends just past the 2 MiB mark, so the
    // reply must be joined correctly across both.
    const auto reply = world.request(world.bridge_target(message, "film.mkv", 3 * kMiB),
                                     world.token_header() + "User-Agent: Quiverly-FUSE/1.0\r\nRange: bytes=1048570-2097160\r\n");
    EXPECT_EQ(reply.status, 206);
    // Both ends of a range are included, hence the + 1: 1048591 bytes. EXPECT_TRUE keeps a
    // mismatch from printing a megabyte of data.
    EXPECT_TRUE(reply.body == film.substr(1048570, 2097160 - 1048570 + 1));
    // The card is posted from the read's loop: it may land just after the reply.
    ASSERT_TRUE(world.wait_for([&] { return !world.events->of("started").empty(); }));
    const auto started = world.events->of("started");
    ASSERT_EQ(started.size(), 1u);
    // The client's own agent with the bridge's marker added, which tells a mount's stream from a
    // WebDAV one.
    EXPECT_EQ(started[0].detail, "Quiverly-FUSE/1.0 [Quiverly-FUSE]");
    // Without its own header the card names the log label.
    EXPECT_EQ(webdav::dav_stream_agent("", "FUSE", webdav::kFuseMarker), "FUSE [Quiverly-FUSE]");
    // With neither an agent nor a label, the name falls back to WebDAV.
    EXPECT_EQ(webdav::dav_stream_agent("", "", webdav::kWebDavMarker), "WebDAV [Quiverly-WebDAV]");
}

/// Probe leases of one client until its probe slots are full.
boost::asio::awaitable<std::vector<streaming::admission::LeasePtr>>
fill_probe_slots(std::shared_ptr<streaming::admission::AdmissionDesk> desk, boost::asio::any_io_executor executor)
{
    // Controllers go by executor: this must be the server loop's, or the request in the test would
    // meet another controller with free slots.
    auto controller = desk->for_executor(executor);
    std::vector<streaming::admission::LeasePtr> leases;
    streaming::admission::AdmissionRequest asked;
    asked.client_key = "127.0.0.1";
    asked.explicit_probe = true;
    asked.loopback = true;
    // The limit is read from the default parameters, so the test still fills every slot if that
    // number changes.
    for (int i = 0; i < streaming::admission::AdmissionParameters{}.probe_max_per_client_idle; ++i) {
        streaming::admission::StreamRequest stream;
        stream.source = "fuse";
        stream.channel_id = "-1001";
        // A different message for each lease, so they are separate streams.
        stream.message_id = std::to_string(i);
        leases.push_back(co_await controller->acquire(asked, stream));
    }
    // The slots stay taken until the caller hands these leases to `give_back`.
    co_return leases;
}

// A coroutine only so that it can be submitted to the loop, where the leases were acquired; its
// arguments are taken by value, so they live as long as its frame.
boost::asio::awaitable<void> give_back(std::shared_ptr<streaming::admission::AdmissionDesk> desk,
                                       std::vector<streaming::admission::LeasePtr> leases)
{
    for (const auto& lease : leases)
        desk->release(lease);
    co_return;
}

TEST(FuseBridge, AnAdmissionRefusalIsRetriedLater)
{
    DavWorld world;
    const auto message = world.post(qv::test::pattern_bytes(2 * kMiB, 22), "film.mkv");
    // Waits until all slots are taken, so the request below cannot slip in before them.
    auto leases = DavWorld::must(world.loop()->submit(fill_probe_slots(world.admission, world.loop()->executor()), kBound));
    // The request blocks its thread on a real socket, while the refusal may wait on virtual time,
    // so this thread must stay free to move the clock.
    auto reply = std::async(std::launch::async, [&] {
        return world.request(world.bridge_target(message, "film.mkv", 2 * kMiB),
                             world.token_header() + "X-Quiverly-Probe: 1\r\nRange: bytes=0-9\r\n");
    });
    // A wait of zero seconds only asks whether the reply is there.
    ASSERT_TRUE(world.wait_for([&reply] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto refused = reply.get();
    EXPECT_EQ(refused.status, 503);
    // A full desk is a passing state, so the client is told to try again in 5 seconds.
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_EQ(refused.header("x-quiverly-no-reader"), "") << "busy, not without a reader";
    EXPECT_FALSE(refused.body.empty());
    // Given back on the loop while the world still stands, as its destructor stops the loop.
    DavWorld::must(world.loop()->submit(give_back(world.admission, std::move(leases)), kBound));
}

} // namespace
} // namespace qv::exports::test
