#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "streaming/ban_gate.h"
#include "streaming/http/request.h"
#include "streaming/http/request_origin.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"

namespace qv::streaming {
namespace {

constexpr const char* kAgent = "Kodi/20.2";

http::Request request_from(const char* remote, const char* header = nullptr, bool own_host = true)
{
    http::Request request;
    request.remote = remote;
    request.own_host = own_host;
    request.message.set(boost::beast::http::field::user_agent, kAgent);
    if (header != nullptr)
        request.message.set(header, "203.0.113.9");
    return request;
}

TEST(Blacklist, LoopbackTestTrustsNoProxyHeader)
{
    struct Case
    {
        const char* remote;
        const char* header;
        bool loopback;
        bool own_host = true;
    };

    const Case cases[] = {
        {"127.0.0.1", nullptr, true},
        {"::1", nullptr, true},
        {" LocalHost ", nullptr, true},
        {"::ffff:127.0.0.1", nullptr, true},
        {"127.0.0.1", nullptr, false, false}, // a loopback hop that forwards a public host name
        {"127.0.0.2", nullptr, false},
        {"::ffff:127.0.0.2", nullptr, false},
        {"192.168.1.40", nullptr, false},
        {"", nullptr, false},
        {"127.0.0.1", "Forwarded", false},
        {"127.0.0.1", "X-Forwarded-For", false},
        {"127.0.0.1", "X-Forwarded-Host", false},
        {"127.0.0.1", "X-Forwarded-Proto", false},
        {"::1", "X-Real-IP", false},
        {"127.0.0.1", "X-Client-IP", false},
        {"127.0.0.1", "True-Client-IP", false},
        {"127.0.0.1", "CF-Connecting-IP", false},
        {"127.0.0.1", "Via", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.remote) + " " + (c.header ? c.header : ""));
        EXPECT_EQ(http::is_loopback_request(request_from(c.remote, c.header, c.own_host)), c.loopback);
    }
}

TEST(Blacklist, BanCheckSkipsLoopbackAndRunsOnTheWorkerPool)
{
    qv::test::TempDataRoot root;
    const auto db = root / "database.db";
    FakeClock clock;
    for (const char* ip : {"127.0.0.1", "192.168.1.40"})
        ASSERT_TRUE(storage::index::insert_blacklist(
                        db, ip, kAgent, storage::index::kBanPermanent, std::nullopt, clock)
                        .ok());
    ASSERT_TRUE(storage::index::insert_blacklist(
                    db, "10.0.0.7", "unknown", storage::index::kBanPermanent, std::nullopt, clock)
                    .ok());

    WorkerPool pool(1);
    boost::asio::io_context ioc;
    const auto run = [&](http::Request request) {
        auto future =
            boost::asio::co_spawn(ioc, check_request_ban(pool, db, request, clock), boost::asio::use_future);
        ioc.restart();
        ioc.run();
        return future.get();
    };
    EXPECT_FALSE(run(request_from("127.0.0.1")).banned);                   // a local player is never banned
    EXPECT_TRUE(run(request_from("127.0.0.1", "X-Forwarded-For")).banned); // a proxied client is
    EXPECT_EQ(run(request_from("192.168.1.40")).ban_type, std::optional<std::string>("permanent"));
    http::Request no_agent;
    no_agent.remote = "10.0.0.7";
    EXPECT_TRUE(run(no_agent).banned); // no User-Agent reads as "unknown"
}

} // namespace
} // namespace qv::streaming
