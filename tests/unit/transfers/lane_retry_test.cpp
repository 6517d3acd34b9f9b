// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/time_format.h"
#include "mtproto/errors.h"
#include "mtproto/sim/sim_client.h"
#include "support/sim_telegram.h"
#include "transfers/upload/landed_message.h"
#include "transfers/upload/lane_retry.h"
#include "transfers/upload/progress_watchdog.h"
#include "transfers/upload/upload_client.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload_test {
namespace {

using namespace qv::transfers::upload;
using namespace std::chrono_literals;
namespace sim = mtproto::sim;

// Drives the upload retry layer over a simulated Telegram account: stalls, back-off lengths,
// cancellation, the search for a message that already landed, endpoint choice and the clock check.
// The fixture ties client, clock, log and task spawning into one LaneRetryEnv, each test injects
// faults by RPC method, and waits are measured on the simulator's clock, so minutes of back-off
// need not pass for real. The clock check is the exception: it talks to a real loopback server and
// reads the system clock.
constexpr const char* kOwner = "+390000000001";
constexpr std::int64_t kPart = 524288;

// Skip is the number of calls let through before the fault starts and times the number it then
// hits, with -1 for no end. For example ("upload.saveFilePart", 4, -1) lets four parts through and
// hits those after them.
sim::Match match(const std::string& method, int skip = 0, int times = 1)
{
    sim::Match m;
    m.method = method;
    m.skip = skip;
    m.times = times;
    return m;
}

// Keeps fractions of a second, because expected gaps such as 0.2 s would be cut to 0 by a
// whole-second cast.
double secs(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

/// A lane's retry state over a simulated account, on virtual time.
class UploadRetry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        sim = builder.build();
        film = builder.channels().at(0);
        // A long request time-out: only the watchdog ends a stalled call.
        auto options = sim->options();
        options.request_timeout = std::chrono::hours(2);
        auto logged_in = sim->login(kOwner);
        // The client from login() serves just for its session string; the account under test is a
        // second client built from it with the longer time-out, and it is connected before
        // UploadClient wraps it.
        auto account = sim->factory()->user_client(sim->ioc.get_executor(), logged_in->session_string(), options);
        sim->run(account->connect());
        // Starts with the same 3 blocks that part_blocks holds below; the block test expects its
        // first attempt to see 3.
        client = std::make_shared<UploadClient>(account, 3);
        env.clock = &sim->clock;
        env.client = client;
        env.tunables = &tunables;
        env.part_blocks = 3;
        env.log = [this](const std::string& line) { lines.push_back(line); };
        // Spawned tasks run on the simulator's own io_context beside the call under test. With
        // detached nobody receives their result, so an exception from one does not reach the test.
        env.spawn = [this](mtproto::Task<void> task) {
            boost::asio::co_spawn(sim->ioc, std::move(task), boost::asio::detached);
        };
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto& l : lines)
                std::cerr << "lane: " << l << "\n";
    }

    bool logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Reads the channel through the client under test, so that client has to be connected: a test
    // whose watchdog closed the connection reconnects before it counts.
    int messages_named(const std::string& name)
    {
        int n = 0;
        for (const auto& m : sim->run(client->client().get_history(film, {100, 0, 0, 0})).messages)
            n += m.file_name() == name ? 1 : 0;
        return n;
    }

    /// A send of `parts` 512 KiB parts whose progress feeds `watchdog`.
    std::function<mtproto::Task<mtproto::Message>()> send_call(UploadProgressWatchdog& watchdog,
                                                              const std::string& name,
                                                              int parts)
    {
        // One shared buffer serves each call of the returned function, so a retry sends the same
        // content without building it again.
        auto bytes = std::make_shared<const mtproto::Bytes>(static_cast<std::size_t>(parts * kPart), std::uint8_t{3});
        // The watchdog is captured by reference and must outlive the send. The coroutine also
        // reads its captures from the closure itself, so the function object has to stay alive
        // until the send has finished.
        return [this, &watchdog, name, bytes]() -> mtproto::Task<mtproto::Message> {
            SendFileRequest request;
            request.file = memory_source(name, bytes);
            request.caption = "Path: Film";
            request.progress = [&watchdog](std::int64_t done, std::int64_t total) -> mtproto::Task<void> {
                watchdog.update(done, total);
                co_return;
            };
            co_return co_await client->send_file(film, std::move(request));
        };
    }

    // Declared first and so destroyed last: the client and the clock pointer in env both depend on
    // the simulator.
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId film = 0;
    std::shared_ptr<UploadClient> client;
    // Built from an empty set of variables, so no override applies to the delays the tests expect.
    UploadTunables tunables = UploadTunables::from_env({});
    LaneRetryEnv env;
    std::vector<std::string> lines;
};

// Ordinary failures wait 5 s per attempt up to 90 s, so attempt 4 gives 20 s and attempt 30 gives
// 90 s. Rate limits wait 60 s per attempt up to 300 s, and count as such both by RPC code 429 and
// by the text of a plain exception. Attempt 0 is treated like attempt 1.
TEST(UploadRetryDelay, FollowsTheAttemptAndTheRateLimit)
{
    const auto t = UploadTunables::from_env({});
    const mtproto::RpcError internal(500, "INTERNAL", "messages.sendMedia");
    const std::runtime_error rate("HTTP code 429: too many requests");
    const mtproto::RpcError too_many(429, "TOO_MANY", "messages.sendMedia");
    struct Case
    {
        const std::exception* error;
        int attempt, seconds;
    } cases[] = {{&internal, 1, 5}, {&internal, 2, 10}, {&internal, 4, 20}, {&internal, 30, 90},
                 {&rate, 2, 120},   {&rate, 9, 300},    {&too_many, 1, 60}, {&internal, 0, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(retry_delay_for(*c.error, c.attempt, t), c.seconds) << c.error->what() << " " << c.attempt;
}

TEST_F(UploadRetry, AStallAt40PercentIsBrokenOffAfter180Seconds)
{
    // Parts 5 on never answer: the transfer stops at 4 of 10 parts.
    sim->faults().add(match("upload.saveFilePart", 4, -1), sim::Action::stall());
    // The first limit applies while bytes are still missing, the second once the last byte has
    // been reported. Here 4 of 10 parts are through, so the 180 s one must fire.
    UploadProgressWatchdog watchdog("stalled.bin", 180s, 120s, sim->clock);
    LaneRetry retry(env);
    const auto start = sim->clock.steady_now();
    try {
        (void)sim->run(retry.run_with_stall_watchdog(watchdog, "stalled.bin", send_call(watchdog, "stalled.bin", 10)));
        ADD_FAILURE() << "sent";
    } catch (const TelegramUploadDataLoss& e) {
        EXPECT_NE(std::string(e.what()).find("Upload fermo su stalled.bin"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("180"), std::string::npos) << e.what();
    }
    const double waited = secs(sim->clock.steady_now() - start);
    EXPECT_GE(waited, 180.0);
    // The 3 s above the limit allow for the watchdog noticing the stall a little after it is due.
    EXPECT_LT(waited, 183.0);
    EXPECT_TRUE(logged("⏱️ Upload fermo su stalled.bin"));
    sim->run(client->client().connect()); // the interruption closed the connection
    // The transfer broke off among its parts, before any request for the message, so the channel
    // must hold nothing.
    EXPECT_EQ(messages_named("stalled.bin"), 0);
}

TEST_F(UploadRetry, AConfirmationMissingAfterTheLastByteIsBrokenOffAfter120Seconds)
{
    // The part saves are left alone, so all four are confirmed and just the final request hangs.
    // Ending near 120 s rather than 180 s shows that the watchdog changed to its second limit.
    sim->faults().add(match("messages.sendMedia"), sim::Action::stall());
    UploadProgressWatchdog watchdog("final.bin", 180s, 120s, sim->clock);
    LaneRetry retry(env);
    const auto start = sim->clock.steady_now();
    EXPECT_THROW((void)sim->run(retry.run_with_stall_watchdog(watchdog, "final.bin", send_call(watchdog, "final.bin", 4))),
                 TelegramUploadDataLoss);
    const double waited = secs(sim->clock.steady_now() - start);
    EXPECT_GE(waited, 120.0);
    EXPECT_LT(waited, 123.0);
}

TEST_F(UploadRetry, WaitsFollowTheKindOfFailure)
{
    struct Case
    {
        const char* name;
        std::function<void(int)> fail; // throws on the attempts that fail
        int attempts;
        double gap; // seconds between the last two attempts, reconnect excluded
        bool reconnects;
    };
    // The gap is taken between the last two attempts. In the first case these are attempts 2 and
    // 3, so it holds the 10 s that follow a second failure, where a first failure would give 5 s,
    // plus 1 s on the path that reconnects.
    const Case cases[] = {
        {"reset on attempt 2 waits 10 s",
         [](int a) {
             if (a <= 2)
                 throw mtproto::ClientError::connection_reset();
         },
         3, 10.0 + 1.0, true},
        {"a value error waits 0.2 s without reconnecting",
         [](int a) {
             if (a == 1)
                 throw std::invalid_argument("bad part");
         },
         2, 0.2, false},
        {"flood:3 waits 3 s",
         [](int a) {
             if (a == 1)
                 throw mtproto::RpcError(420, "FLOOD_WAIT_3", "messages.sendMedia");
         },
         2, 3.0, false},
    };
    for (const auto& c : cases) {
        // Without this the reconnect line of the first case would still be found in the later
        // ones. The flood case comes last, so its lines survive for the check after the loop.
        lines.clear();
        std::vector<std::chrono::steady_clock::time_point> started;
        LaneRetry retry(env);
        const RetryLines retry_lines{"retry {reason}", "retry {reason}", "retry {reason}"};
        std::function<mtproto::Task<mtproto::Message>(int)> attempt = [&](int a) -> mtproto::Task<mtproto::Message> {
            started.push_back(sim->clock.steady_now());
            // Throws inside the coroutine, so the failure reaches run_attempts when it awaits the
            // task, as a real send's failure would, and not when it calls the function.
            c.fail(a);
            mtproto::Message m;
            m.id = 77;
            co_return m;
        };
        const auto m = sim->run(retry.run_attempts("x.bin", retry_lines, attempt));
        EXPECT_EQ(m.id, 77) << c.name;
        ASSERT_EQ(static_cast<int>(started.size()), c.attempts) << c.name;
        // Indexing the last but one start needs two entries; the assertion above stops the test
        // first if the number of attempts is not the expected one.
        EXPECT_NEAR(secs(started.back() - started[started.size() - 2]), c.gap, 0.01) << c.name;
        EXPECT_EQ(logged("riconnessione MTProto"), c.reconnects) << c.name;
    }
    EXPECT_TRUE(logged("⏳ FloodWait Telegram su x.bin: attendo 3s e riprovo."));
}

TEST_F(UploadRetry, PartBlocksGoThreeTwoOne)
{
    std::vector<int> blocks;
    LaneRetry retry(env);
    std::function<mtproto::Task<mtproto::Message>(int)> attempt = [&](int a) -> mtproto::Task<mtproto::Message> {
        // Read at the start of each attempt, which shows that the lower block count is already set
        // on the client when the retry begins.
        blocks.push_back(client->parallel_upload_blocks());
        if (a < 3)
            throw UploadBackendRestart("connection lost");
        co_return mtproto::Message{};
    };
    (void)sim->run(retry.run_attempts("x.bin", {"r {reason}", "r {reason}", "r {reason}"}, attempt));
    EXPECT_EQ(blocks, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(logged("🎚️ Retry stabilizzato su x.bin: chunk client 3->2 per il prossimo tentativo."));
    // Three attempts make two retries. The count is read back from the env the test handed over,
    // so LaneRetry works on that object and not on a copy.
    EXPECT_EQ(env.retries, 2);
}

TEST_F(UploadRetry, ACancelDuringABackOffEndsWithinAQuarterSecond)
{
    LaneRetry retry(env);
    // Clock and flag are parameters and not captures: the coroutine frame keeps its own share of
    // the flag, whatever becomes of the lambda.
    auto cancel_at = [](qv::FakeClock& clock, std::shared_ptr<std::atomic<bool>> flag) -> mtproto::Task<void> {
        co_await clock.sleep_for(5s);
        flag->store(true);
    };
    boost::asio::co_spawn(sim->ioc, cancel_at(sim->clock, env.cancel), boost::asio::detached);
    const auto start = sim->clock.steady_now();
    EXPECT_THROW(sim->run(retry.cancellable_sleep(20s)), UploadCanceled);
    // The flag is set 5 s into a 20 s sleep. Ending by 5.25 s means the sleep looks at the flag at
    // least every quarter second instead of waiting in one piece.
    EXPECT_LE(secs(sim->clock.steady_now() - start), 5.25);
}

TEST_F(UploadRetry, AnAnswerLostAfterTheSendLandedLeavesOneMessage)
{
    struct Case
    {
        const char* name;
        sim::Action action;
    } cases[] = {
        {"lost.bin", sim::Action::landed_then(sim::Action::disconnect())},
        {"stalled.bin", sim::Action::landed_then(sim::Action::stall())},
    };
    for (const auto& c : cases) {
        // The message is stored on the server and then its answer is lost, by a closed connection
        // or by silence. The fault hits one call, so a blind second send would succeed and leave
        // two messages.
        sim->faults().add(match("messages.sendMedia"), c.action);
        LaneRetry retry(env);
        // Each attempt gets a fresh watchdog, and the earlier ones live until the case ends
        // because their progress callbacks refer to them. Holding pointers keeps those addresses
        // valid when the vector grows.
        std::vector<std::unique_ptr<UploadProgressWatchdog>> dogs;
        std::function<mtproto::Task<mtproto::Message>(int)> attempt = [&](int) -> mtproto::Task<mtproto::Message> {
            dogs.push_back(std::make_unique<UploadProgressWatchdog>(c.name, 180s, 120s, sim->clock));
            co_return co_await retry.run_with_stall_watchdog(*dogs.back(), c.name, send_call(*dogs.back(), c.name, 2));
        };
        // The retry loop supplies the start time; the probe looks for this name, a size of 2 *
        // 524288 = 1048576 bytes and this caption, and a hit becomes the result in place of
        // another send.
        LaneRetry::LandedProbe landed = [&](mtproto::SysTime since) -> mtproto::Task<std::optional<mtproto::Message>> {
            co_return co_await find_landed_message(client->client(), film, c.name, 2 * kPart, "Path: Film", since);
        };
        const auto m = sim->run(retry.run_attempts(c.name, {"r {reason}", "r {reason}", "r {reason}"}, attempt, landed));
        EXPECT_EQ(m.file_name(), c.name);
        EXPECT_EQ(messages_named(c.name), 1) << c.name;
    }
}

TEST_F(UploadRetry, APhotoThatLandedIsFoundByItsCaptionAlone)
{
    const auto owner_id = sim->admin().account_id(kOwner).value();
    const auto peer = sim->run(client->client().get_input_peer(film));
    auto& blobs = sim->server().store();
    const auto size = blobs.put_blob_bytes(std::string(5000, 'p')).value();
    const sim::PhotoSpec photo{{{"x", 800, 600, size}}};
    // Taken before the post, so the photo falls inside the window searched.
    const auto since = sim->clock.system_now();
    const auto posted =
        sim->server().send_photo(sim::Caller::as(owner_id), peer, photo, {"Path: Film/a.jpg", {}});
    // The size asked for, 123456, differs from the 5000 bytes stored, so the match cannot come
    // from the size. The b.jpg caption then shows that an unrelated photo in the same window is
    // not accepted.
    const auto find = [&](std::string caption) {
        return sim->run(
            find_landed_message(client->client(), film, "a.jpg", 123456, std::move(caption), since));
    };
    const auto found = find("Path: Film/a.jpg");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, posted.id);
    EXPECT_FALSE(find("Path: Film/b.jpg").has_value());
}

TEST_F(UploadRetry, TheLandedProbeReadsItsWindowOnTheServersClock)
{
    const auto owner_id = sim->admin().account_id(kOwner).value();
    const auto peer = sim->run(client->client().get_input_peer(film));
    auto& blobs = sim->server().store();
    const auto size = blobs.put_blob_bytes(std::string(5000, 'p')).value();
    const sim::PhotoSpec photo{{{"x", 800, 600, size}}};
    const auto posted_at = sim->clock.system_now();
    const auto posted =
        sim->server().send_photo(sim::Caller::as(owner_id), peer, photo, {"Path: Film/c.jpg", {}});
    // The offset setter belongs to the simulated client. A cast to a reference throws
    // std::bad_cast for any other type instead of going on with a null pointer.
    auto& account = dynamic_cast<mtproto::sim::SimClient&>(client->client());

    struct Case
    {
        const char* what;
        std::chrono::seconds offset; // server less local
        std::chrono::seconds since;  // the send's start on the local clock, from the post on the server's
        bool found;
    };

    // Adding offset to since gives the send's start on the server's clock, relative to the post.
    // The first case gives 599 - 600 = -1 s, so the post lies inside the window; the second gives
    // -300 + 600 = 300 s, too late. The last two show the tolerance: a start 60 s after the post
    // still finds it, one 300 s after does not.
    const Case cases[] = {
        {"local clock 10 min ahead, the send just before the post", -600s, 600s - 1s, true},
        {"local clock 10 min behind, the send 5 min after the post", 600s, 300s - 600s, false},
        {"clocks agreeing, the send a minute after the post", 0s, 60s, true},
        {"clocks agreeing, the send 5 min after the post", 0s, 300s, false},
    };
    for (const auto& c : cases) {
        account.set_server_time_offset(c.offset);
        const auto found = sim->run(find_landed_message(
            client->client(), film, "c.jpg", 123456, "Path: Film/c.jpg", posted_at + c.since));
        EXPECT_EQ(found.has_value(), c.found) << c.what;
        if (found) {
            EXPECT_EQ(found->id, posted.id) << c.what;
        }
    }
}

TEST(UploadRetryEndpoints, TheFastestReachableEndpointIsChosenUnlessCurrent)
{
    mtproto::ServerConfig config;
    // Seven entries shrink to three addresses: the repeated one counts once, the two with a fourth
    // or fifth field set are left out, and so is the one of data centre 4. Each address is then
    // offered on ports 443 and 80, whatever port its entry names, even 0.
    config.dc_options = {{2, "149.154.167.50", 443},
                         {2, "149.154.167.51", 0},
                         {2, "149.154.167.50", 443},
                         {2, "10.0.0.1", 443, false, true},
                         {2, "10.0.0.2", 443, false, false, true},
                         {2, "2001:67c:4e8:f002::a", 443, true},
                         {4, "149.154.167.91", 443}};
    const auto candidates = dc_endpoint_candidates(config, 2);
    std::vector<std::string> seen;
    for (const auto& c : candidates)
        seen.push_back(c.ip + ":" + std::to_string(c.port));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"149.154.167.50:443", "149.154.167.50:80", "149.154.167.51:443",
                                        "149.154.167.51:80", "2001:67c:4e8:f002::a:443", "2001:67c:4e8:f002::a:80"}));

    // The entries b and c tie at 25.0 and b is expected; the current endpoint z is not among those
    // measured.
    const std::vector<EndpointCandidate> measured{{"a", 443, 40.0}, {"b", 443, 25.0}, {"c", 80, 25.0}};
    const auto best = choose_dc_endpoint(measured, {2, "z", 443, true});
    ASSERT_TRUE(best);
    EXPECT_EQ(best->ip, "b");
    // With b already in use the answer is empty, although c measured just as fast: no change is
    // proposed when the best choice is the current one. The next check has no measured time at
    // all, which also gives nothing.
    EXPECT_FALSE(choose_dc_endpoint(measured, {2, "b", 443, true}));
    EXPECT_FALSE(choose_dc_endpoint({{"a", 443, std::nullopt}, {"b", 80, std::nullopt}}, {2, "z", 443, true}));
}

/// Answers every HEAD on a loopback port with a Date `offset` away from now.
class DateServer
{
public:
    // Port 0 lets the system pick a free port, which port() then reports, so test runs side by
    // side do not collide.
    explicit DateServer(std::chrono::seconds offset)
        : m_acceptor(m_ioc, {boost::asio::ip::make_address("127.0.0.1"), 0})
        , m_offset(offset)
        , m_thread([this] { serve(); })
    {}

    ~DateServer()
    {
        // Set before the connection below, so that serve() sees the flag as soon as its accept
        // returns. The thread must be joined before the members go, since destroying a joinable
        // std::thread ends the process.
        m_stop = true;
        boost::system::error_code ec;
        // Wakes the blocked accept with one last connection.
        boost::asio::ip::tcp::socket poke(m_ioc);
        poke.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
        m_thread.join();
    }

    [[nodiscard]] unsigned short port() const { return m_acceptor.local_endpoint().port(); }

private:
    void serve()
    {
        while (!m_stop) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(m_ioc);
            m_acceptor.accept(socket, ec);
            if (ec || m_stop)
                return;
            boost::asio::streambuf request;
            // Reads up to the blank line that ends the request headers before answering.
            boost::asio::read_until(socket, request, "\r\n\r\n", ec);
            const auto date = format_utc_time(std::chrono::system_clock::now() + m_offset, "%a, %d %b %Y %H:%M:%S GMT");
            const std::string answer = "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 0\r\n\r\n";
            boost::asio::write(socket, boost::asio::buffer(answer), ec);
        }
    }

    boost::asio::io_context m_ioc;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::chrono::seconds m_offset;
    std::atomic<bool> m_stop{false};
    // Declared last because members are initialised in this order: serve() starts at once and uses
    // the acceptor, the offset and the stop flag.
    std::thread m_thread;
};

TEST(UploadRetryClock, ALoopbackDateAheadOrBehindWarnsWithItsDirection)
{
    struct Case
    {
        std::chrono::seconds offset;
        // The direction describes the local clock, not the server's: a server 200 s ahead means
        // the local one is behind. With the limit of 120 s used below, 200 s warns either way and
        // 60 s stays silent.
        std::string direction; // empty: no warning
    } cases[] = {{200s, "(indietro)"}, {-200s, "(avanti)"}, {60s, ""}};
    for (const auto& c : cases) {
        DateServer server(c.offset);
        // A first address nobody answers is passed over.
        const std::vector<std::string> urls{"http://127.0.0.1:9/", "http://127.0.0.1:" + std::to_string(server.port()) + "/"};
        const auto skew = network_clock_skew_seconds(urls, 2s, std::chrono::system_clock::now());
        ASSERT_TRUE(skew) << c.offset.count();
        // An HTTP date has whole seconds and the request takes time of its own, hence the 3 s of
        // tolerance.
        EXPECT_NEAR(*skew, static_cast<double>(c.offset.count()), 3.0);
        const std::string warning = clock_skew_warning(skew, 120);
        if (c.direction.empty())
            EXPECT_EQ(warning, "");
        else
            EXPECT_NE(warning.find(c.direction), std::string::npos) << warning;
    }
    // When no address answers the result is empty and not 0, which would read as a clock that is
    // exactly right.
    EXPECT_FALSE(network_clock_skew_seconds({"http://127.0.0.1:9/"}, 1s, std::chrono::system_clock::now()));
}

} // namespace
} // namespace qv::transfers::upload_test
