/*
 * Runs a ServerThread on a loopback port with a simulated Telegram account and checks the order of
 * start, hand-over and shutdown. The fake pool, streamer and mount stops write to one shared
 * Events list, and Probe adds to some entries whether the port still accepted connections, so
 * comparing the list checks order and listener state together. The fixture owns the account loop,
 * the client and the stream side; make_thread wires them into a server and start_and_wait gives
 * Probe its port. A separate table test covers the warm-up switch.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include "base/loop.h"
#include "shell/server_thread.h"
#include "streaming/http/error_response.h"
#include "streaming/http/router.h"
#include "streaming/http/server_config.h"
#include "streaming/stream_side.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using qv::test::can_connect;
using qv::test::http_get;
using qv::test::ScopedEnv;
using qv::test::wait_until;

constexpr auto kWait = 20s; // a bound that only a hang would reach

/// What the fakes did, in order, from whatever thread.
class Events
{
public:
    void add(std::string event)
    {
        // Events arrive from the account loop and the server thread while the test thread reads
        // them.
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }

    // Returns a copy made under the lock, so callers can search or compare it while events are
    // still being added.
    [[nodiscard]] std::vector<std::string> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    [[nodiscard]] bool has(const std::string& event) const
    {
        const auto events = all();
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    /// Position of `event`, or -1.
    [[nodiscard]] long index(const std::string& event) const
    {
        const auto events = all();
        const auto it = std::find(events.begin(), events.end(), event);
        return it == events.end() ? -1 : it - events.begin();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

/// Reports whether the server still accepts connections at the moment something happens.
struct Probe
{
    // Empty until start_and_wait has seen the server listen; until then listening() answers
    // "(closed)".
    std::optional<std::uint16_t> port;

    // Opens a real connection, so the answer holds for the moment of the call and not for some
    // recorded state.
    [[nodiscard]] std::string listening() const
    {
        return port && can_connect(*port) ? "(listening)" : "(closed)";
    }
};

// Records each step under the number of its make_pool call, so a test can tell the pool of one
// hand-over from the next. It refers to the fixture's Events and Probe, which must outlive it.
class FakePool final : public streaming::BotPoolPort
{
public:
    FakePool(int number, Events& events, Probe& probe)
        : m_id("#" + std::to_string(number))
        , m_events(events)
        , m_probe(probe)
    {}

    void begin_warm_up() override { m_events.add("begin_warm_up" + m_id); }

    // Never completes by itself within a test: the timer lasts an hour, so cancellation is what
    // ends it.
    asio::awaitable<void> warm_up() override
    {
        m_events.add("warm_up" + m_id);
        asio::steady_timer bots_logging_in(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
            co_await bots_logging_in.async_wait(asio::use_awaitable);
        } catch (...) {
            // Notes the cancellation and rethrows, so whoever awaits the warm-up still sees it end
            // as cancelled and not as completed.
            m_events.add("warm_up_cancelled" + m_id);
            throw;
        }
    }

    asio::awaitable<void> close() override
    {
        m_events.add("pool_closed" + m_id + m_probe.listening());
        co_return;
    }

private:
    std::string m_id;
    Events& m_events;
    Probe& m_probe;
};

// Carries the number of the pool it was made with, so the closing order of the pair can be read
// from the list.
class FakeStreamer final : public streaming::RangeStreamerPort
{
public:
    FakeStreamer(int number, Events& events)
        : m_id("#" + std::to_string(number))
        , m_events(events)
    {}

    asio::awaitable<void> close() override
    {
        m_events.add("streamer_closed" + m_id);
        co_return;
    }

private:
    std::string m_id;
    Events& m_events;
};

class FakeFactory final : public streaming::StreamSideFactory
{
public:
    FakeFactory(Events& events, Probe& probe)
        : m_events(events)
        , m_probe(probe)
    {}

    std::shared_ptr<streaming::BotPoolPort> make_pool(std::shared_ptr<mtproto::Client> client) override
    {
        EXPECT_NE(client, nullptr);
        // Numbers start at 1 and rise only here.
        ++m_made;
        m_events.add("make_pool#" + std::to_string(m_made));
        return std::make_shared<FakePool>(m_made, m_events, m_probe);
    }

    std::shared_ptr<streaming::RangeStreamerPort>
    make_streamer(std::shared_ptr<mtproto::Client>, std::shared_ptr<streaming::BotPoolPort> pool) override
    {
        EXPECT_NE(pool, nullptr);
        // Uses the current number without raising it, so the pool has to be made first for the two
        // to match.
        return std::make_shared<FakeStreamer>(m_made, m_events);
    }

private:
    int m_made = 0;
    Events& m_events;
    Probe& m_probe;
};

/// Answers which loop serves the request.
class WhereGroup final : public streaming::http::RouteGroup
{
public:
    explicit WhereGroup(Loop* account)
        : m_account(account)
    {}

    void add_routes(streaming::http::Router& routes) override
    {
        // The handler captures a copy of the pointer and not `this`, so it does not depend on the
        // group staying alive. The loop itself must outlive the routes.
        Loop* account = m_account;
        routes.add(
            "GET",
            "/where",
            [account](streaming::http::Request& request) -> asio::awaitable<streaming::http::Response> {
                // The thread is tested while the request is being handled, so the answer names the
                // loop serving at that moment, also after a hand-over.
                co_return streaming::http::make_text_response(boost::beast::http::status::ok,
                                                              account->in_loop_thread() ? "account" : "own",
                                                              streaming::http::kTextPlainUtf8,
                                                              &request);
            });
    }

private:
    Loop* m_account;
};

// Member order matters: `side` is declared after `events` and `probe`, so it is destroyed before
// them, and the fakes it holds never refer to members already gone.
class ServerThreadTest : public ::testing::Test
{
protected:
    ServerThreadTest()
    {
        account->start();
        qv::test::SimTelegramBuilder builder;
        sim = builder.build();
        client = sim->user_client();
        streaming::StreamSide::Options options;
        options.factory = std::make_shared<FakeFactory>(events, probe);
        // Empty settings: no bot tokens and no warm-up setting, so only the environment variable
        // decides here.
        options.settings = [] {
            return nlohmann::json::object();
        };
        side = std::make_shared<streaming::StreamSide>(options);
    }

    ~ServerThreadTest() override
    {
        (void)side->close_on_client_loop();
        // The loop is stopped last because closing the side needs it running. The result of that
        // close is ignored, as a test may have closed the side already.
        account->stop();
    }

    /// A server thread on a free loopback port; its log lines are collected as they are emitted.
    std::unique_ptr<ServerThread> make_thread(std::function<std::shared_ptr<Loop>()> account_loop,
                                              std::chrono::milliseconds account_wait = 10s)
    {
        ServerThread::Services services;
        services.stream_side = side;
        streaming::http::ConfigValues values;
        // 0 lets the system pick a free port. A test that needs a given port sets bind_port before
        // calling make_thread.
        values.BIND_PORT = bind_port;
        services.config = std::make_shared<streaming::http::Config>(values);
        services.route_groups.catalog = std::make_shared<WhereGroup>(account.get());
        services.account_loop = std::move(account_loop);
        // This mount stop reports success and the next one a failure, so the shutdown tests also
        // show that a failed stop does not halt the sequence.
        services.stop_fuse_mount = [this] {
            events.add("fuse" + probe.listening());
            return MountStopResult{true, "FUSE non era in esecuzione."};
        };
        services.stop_rclone_mount = [this] {
            events.add("rclone" + probe.listening());
            return MountStopResult{false, "rclone non risponde"};
        };
        // Copied here, so a test has to assign setup_app before it makes the thread.
        services.setup_app = setup_app;
        services.bounds.account_loop_wait = account_wait;
        services.bounds.poll = 20ms;
        auto thread = std::make_unique<ServerThread>(std::move(services));
        // A direct connection runs the handler on the thread that emits. The lines are therefore
        // there as soon as they are logged, without an event loop, and the mutex is needed for the
        // same reason.
        QObject::connect(
            thread.get(),
            &ServerThread::log_signal,
            thread.get(),
            [this](const QString& line) {
                std::lock_guard lock(log_mutex);
                log.push_back(line.toStdString());
            },
            Qt::DirectConnection);
        return thread;
    }

    // Waits for the server to listen and passes the port to Probe, without which later events
    // would read "(closed)". Returns 0 if the server never listened; the failed expectation does
    // not stop the test.
    std::uint16_t start_and_wait(ServerThread& thread)
    {
        thread.start();
        EXPECT_TRUE(wait_until([&] { return thread.listening_port().has_value(); }));
        probe.port = thread.listening_port();
        return probe.port.value_or(0);
    }

    [[nodiscard]] std::vector<std::string> lines() const
    {
        std::lock_guard lock(log_mutex);
        return log;
    }

    // The returned function holds its own reference to the loop and gives the same loop on each
    // call.
    std::function<std::shared_ptr<Loop>()> the_account()
    {
        return [loop = account] {
            return loop;
        };
    }

    // Keeps the warm-up off by default, so event lists have no warm-up entries; the hand-over test
    // sets the variable to 1 for itself.
    ScopedEnv no_forced_warm_up{"QUIVERLY_STREAM_BOT_WARMUP", "0"};
    std::shared_ptr<Loop> account = std::make_shared<Loop>("account-test");
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::shared_ptr<mtproto::Client> client;
    Events events;
    Probe probe;
    std::shared_ptr<streaming::StreamSide> side;
    std::int64_t bind_port = 0;
    std::function<void(streaming::http::AppHooks&)> setup_app;
    mutable std::mutex log_mutex;
    std::vector<std::string> log;
};

TEST_F(ServerThreadTest, StopsMountsThenStreamSideThenListenerWithServerStoppedLast)
{
    // The client is handed over before the server starts, so make_pool#1 comes first in the list
    // and the server uses the account's loop from the beginning.
    side->set_shared_client(client, account);
    // Start hooks run before the listener opens, clean-up hooks once it closed; one that throws stops
    // neither the others nor the server.
    setup_app = [this](streaming::http::AppHooks& hooks) {
        hooks.on_start.push_back([] { throw std::runtime_error("cache illeggibile"); });
        hooks.on_start.push_back([this] { events.add("app_start" + probe.listening()); });
        hooks.on_cleanup.push_back([this] { events.add("app_cleanup" + probe.listening()); });
    };
    auto thread = make_thread(the_account());
    const auto port = start_and_wait(*thread);
    EXPECT_EQ(http_get(port, "/healthz").body, "ok\n");
    EXPECT_EQ(http_get(port, "/where").body, "account");
    EXPECT_EQ(thread->serving_loop(), account);

    thread->stop();
    EXPECT_TRUE(thread->isFinished());
    // The whole shutdown order: both mounts stop while the port is open, then the streamer closes
    // before its pool, and the listener closes before the clean-up hooks run. The exact comparison
    // also fails on an extra or repeated step.
    EXPECT_EQ(events.all(),
              (std::vector<std::string>{"make_pool#1",
                                        "app_start(closed)",
                                        "fuse(listening)",
                                        "rclone(listening)",
                                        "streamer_closed#1",
                                        "pool_closed#1(listening)",
                                        "app_cleanup(closed)"}));
    EXPECT_FALSE(can_connect(port));
    const auto logged = lines();
    ASSERT_FALSE(logged.empty());
    // Names the port really bound, while the public address keeps its configured 8083.
    EXPECT_EQ(logged.front(),
              "Server started on 127.0.0.1:" + std::to_string(port) + " (public http://localhost:8083)");
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Stopping HTTP server..."), logged.end());
    EXPECT_EQ(logged.back(), "Server stopped");
    // Closed: no pool, statistics off; the client, its loop and the streamer stay.
    EXPECT_EQ(side->stream_bot_pool(), nullptr);
    // The side is closed but not emptied: it keeps the client, which is what lets a later start
    // rebuild the pool.
    EXPECT_FALSE(side->statistics_accepting());
    EXPECT_NE(side->streamer(), nullptr);
    EXPECT_EQ(side->shared_client(), client);
}

TEST_F(ServerThreadTest, SecondHandOverClosesTheFirstPoolFirst)
{
    ScopedEnv warm_up_on("QUIVERLY_STREAM_BOT_WARMUP", "1");
    side->set_shared_client(client, account);
    // The first warm-up must really be running before the second hand-over, or there would be
    // nothing to cancel and the list below would differ.
    ASSERT_TRUE(wait_until([&] { return events.has("warm_up#1"); }));
    EXPECT_TRUE(side->warm_up_pending());

    side->set_shared_client(client, account);
    ASSERT_TRUE(wait_until([&] { return events.has("warm_up#2"); }));
    // The first pool is fully gone before the second is made: its warm-up is cancelled, then
    // streamer and pool close. No server runs in this test, hence "(closed)".
    EXPECT_EQ(events.all(),
              (std::vector<std::string>{"make_pool#1",
                                        "begin_warm_up#1",
                                        "warm_up#1",
                                        "warm_up_cancelled#1",
                                        "streamer_closed#1",
                                        "pool_closed#1(closed)",
                                        "make_pool#2",
                                        "begin_warm_up#2",
                                        "warm_up#2"}));
    EXPECT_TRUE(side->warm_up_pending());
    EXPECT_TRUE(side->statistics_accepting());

    ASSERT_TRUE(side->close_on_client_loop().ok());
    EXPECT_FALSE(side->warm_up_pending());
    // Closing the side keeps the same order as a hand-over: the running warm-up is cancelled
    // before the pool closes.
    EXPECT_GT(events.index("pool_closed#2(closed)"), events.index("warm_up_cancelled#2"));
}

TEST_F(ServerThreadTest, StartAfterStopRebuildsTheStreamSideAndSwitchesStatisticsOn)
{
    side->set_shared_client(client, account);
    auto first = make_thread(the_account());
    start_and_wait(*first);
    first->stop();
    // Fatal, because the rest of the test means something only if the first stop left no pool and
    // the statistics off.
    ASSERT_EQ(side->stream_bot_pool(), nullptr);
    ASSERT_FALSE(side->statistics_accepting());

    // The client is not handed over again, so the new pool comes from the start of the second
    // server alone. Its number, 2, shows that it is new and not the first one reused.
    auto second = make_thread(the_account());
    const auto port = start_and_wait(*second);
    EXPECT_TRUE(events.has("make_pool#2"));
    EXPECT_NE(side->stream_bot_pool(), nullptr);
    EXPECT_TRUE(side->statistics_accepting());
    EXPECT_EQ(http_get(port, "/healthz").status, 200);
    second->stop();
    EXPECT_TRUE(events.has("pool_closed#2(listening)"));
}

TEST_F(ServerThreadTest, ServesFromItsOwnLoopUntilTheClientsLoopIsHandedOver)
{
    // The account loop exists but does not run yet: the wait for it is bounded.
    auto not_running = std::make_shared<Loop>("account-later");
    // This loop is never started, so the server must give up after 200 ms and serve from its own
    // loop. With the default bound the test would wait 10 seconds.
    auto thread = make_thread([not_running] { return not_running; }, 200ms);
    const auto port = start_and_wait(*thread);
    EXPECT_EQ(http_get(port, "/where").body, "own");
    EXPECT_NE(thread->serving_loop(), account);

    // Handing over the client while the server runs must move it to the account's loop without
    // changing the port: the next request goes to the same address.
    side->set_shared_client(client, account);
    // The move happens on other threads, so it is waited for and not expected at once.
    ASSERT_TRUE(wait_until([&] { return thread->serving_loop() == account; }));
    EXPECT_EQ(http_get(port, "/where").body, "account");
    thread->stop();
    EXPECT_FALSE(can_connect(port));
    EXPECT_EQ(lines().back(), "Server stopped");
}

TEST_F(ServerThreadTest, SetUpFailureEndsTheThreadWithoutTheStopSequence)
{
    asio::io_context context;
    // Holds the port for the whole test, so the server's attempt to bind it fails.
    asio::ip::tcp::acceptor taken(context, {asio::ip::make_address("127.0.0.1"), 0});
    bind_port = taken.local_endpoint().port();
    auto thread = make_thread(the_account());
    thread->start();
    // Blocks without turning the event loop, which works because the log lines are collected
    // through a direct connection.
    ASSERT_TRUE(thread->wait(static_cast<unsigned long>(std::chrono::milliseconds(kWait).count())));
    const auto logged = lines();
    // Exactly one line: neither the start message nor "Server stopped" may follow a failed set-up.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Setup server error: ", 0), 0u) << logged[0];
    EXPECT_TRUE(events.all().empty()); // no mount stop, no stream side close
    EXPECT_FALSE(thread->listening_port());
}

TEST_F(ServerThreadTest, SideHoldingTheLastReferencesLetsTheClientGoBeforeItsLoop)
{
    // As at the end of the application: the login worker and its loop are gone, the side remains.
    auto loop = std::make_shared<Loop>("account-gone");
    loop->start();
    auto user = sim->factory()->user_client(loop->executor(), "", sim->options());
    ASSERT_TRUE(loop->submit(user->connect(), kWait).ok()); // the client now holds a timer of the loop
    streaming::StreamSide::Options options;
    options.factory = std::make_shared<FakeFactory>(events, probe);
    auto last_holder = std::make_shared<streaming::StreamSide>(options);
    // From here the side shares ownership of both the client and its loop.
    last_holder->set_shared_client(user, loop);
    ASSERT_TRUE(last_holder->close_on_client_loop().ok());
    loop->stop();
    // Watches the loop without keeping it alive.
    const std::weak_ptr<Loop> gone = loop;
    user.reset();
    loop.reset();
    // Both local references are dropped, so a loop still alive is held through the side. This
    // makes the reset below the one that ends it.
    ASSERT_FALSE(gone.expired());
    last_holder.reset(); // the sanitizer sees any use of the loop's freed timer service
    EXPECT_TRUE(gone.expired());
}

TEST(ServerThread, WarmUpSwitchFollowsEnvironmentThenExtraTokens)
{
    struct Case
    {
        const char* name;
        const char* env; // nullptr: unset
        nlohmann::json settings;
        bool expected;
    };

    // The padded first token equals the primary once trimmed and the empty one does not count,
    // which leaves one extra token. That is the "1 bot" in the message expected below.
    const nlohmann::json two_tokens = {{"BOT_TOKEN", "1:primary"},
                                       {"BOT_TOKENS", {" 1:primary ", "2:extra", ""}},
                                       {"STREAM_BOT_WARMUP", false}};
    // The rows follow the order of precedence: the environment variable if it is set, even to an
    // empty text, then an extra token, then the setting. An empty variable therefore means off
    // even with an extra token. The setting may be a boolean or a text such as "off" or "Sì", and
    // without it the warm-up is off.
    const Case cases[] = {
        {"environment 0 beats extra tokens", "0", two_tokens, false},
        {"environment set but empty", "", two_tokens, false},
        {"environment yes", "yes", nlohmann::json::object(), true},
        {"extra token beats the setting", nullptr, two_tokens, true},
        {"no extra token: the setting",
         nullptr,
         {{"BOT_TOKEN", "1:p"}, {"BOT_TOKENS", {"1:p"}}, {"STREAM_BOT_WARMUP", true}},
         true},
        {"no extra token, setting off", nullptr, {{"STREAM_BOT_WARMUP", "off"}}, false},
        {"no extra token, setting as text", nullptr, {{"STREAM_BOT_WARMUP", "Sì"}}, true},
        {"key absent", nullptr, nlohmann::json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("QUIVERLY_STREAM_BOT_WARMUP", c.env);
        // Made before the call under test, so the message logged by that call is captured.
        qv::test::LogCapture log("server");
        EXPECT_EQ(streaming::stream_bot_warmup_enabled([&c] { return c.settings; }), c.expected);
        // Matches only the row where the tokens override a setting of false, the one case in which
        // the message is expected.
        if (c.settings == two_tokens && c.env == nullptr) {
            EXPECT_TRUE(log.contains(
                "STREAM_BOT_WARMUP=false rilevato: abilito comunque warm-up automatico per 1 bot "
                "configurati; usa QUIVERLY_STREAM_BOT_WARMUP=0 per spegnerlo."));
        }
    }
    // Unreadable settings say nothing about the tokens: the pool's warm-up waits for them to read again.
    ScopedEnv env("QUIVERLY_STREAM_BOT_WARMUP", nullptr);
    EXPECT_TRUE(
        streaming::stream_bot_warmup_enabled([]() -> nlohmann::json { throw std::runtime_error("gone"); }));
    // A settings reader may also fail by returning an error, and this must give the same answer as
    // the exception above.
    EXPECT_TRUE(streaming::stream_bot_warmup_enabled(
        []() -> qv::Result<nlohmann::json> { return qv::Error(qv::ErrorCode::io, "denied"); }));
}

} // namespace
} // namespace qv::shell
