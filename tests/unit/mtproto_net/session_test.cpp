// The client half against the server half on 127.0.0.1: answers, errors, retries, time-outs, updates and the
// faults of a real network (dropped connections, bad salts, a wrong clock, malformed, oversized and endless
// input), each with exactly one outcome for the caller.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/worker_pool.h"
#include "mtproto/errors.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/envelope.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/msg_ids.h"
#include "mtproto/tl/blank.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"
#include "support/mt_loopback.h"

namespace qv::mtproto::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using ::mtproto::ClientErrc;
using ::mtproto::ClientError;
using ::mtproto::RpcError;
using test::MtLoopback;
using test::nearest_dc_call;

// Suspends only the coroutine that awaits it, so the loop goes on serving the others. As one side
// of `||` it works as a time limit: the side that loses is cancelled.
asio::awaitable<void> sleep_ms(int ms)
{
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

int this_dc(const tl::Value& v)
{
    return v.as_object().get_int("this_dc");
}

/// The real clock moved by a fixed amount: a client whose clock is wrong.
class ShiftedClock final : public Clock
{
public:
    explicit ShiftedClock(std::chrono::seconds shift)
        : m_shift(shift)
    {}

    [[nodiscard]] std::chrono::system_clock::time_point system_now() const override
    {
        return system_clock().system_now() + m_shift;
    }

    // Steady time is passed through unshifted, as is sleep_until below. Time-outs and ping
    // intervals therefore run at their normal length, and only the wall-clock time is wrong.
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override
    {
        return system_clock().steady_now();
    }

    asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) override
    {
        co_await system_clock().sleep_until(when);
    }

private:
    std::chrono::seconds m_shift;
};

// A session together with what its callbacks reported. The callbacks capture `this`, so a Client
// must not be copied or moved once it is built.
struct Client
{
    // events() runs while the object is still being built. That works because it only stores
    // `this` in the callbacks, and the members they write to are initialised before `session`.
    Client(MtLoopback& loop,
           ClientSessionOptions options,
           std::optional<AuthKey> key = {},
           Clock& clock = system_clock())
        : session(loop.context().get_executor(), std::move(options), std::move(key), events(), clock)
    {}

    ClientSessionEvents events()
    {
        ClientSessionEvents e;
        e.on_update = [this](tl::Object u) {
            updates.push_back(std::move(u));
        };
        e.on_new_session = [this] {
            ++new_sessions;
        };
        e.on_auth_key = [this](const AuthKey&) {
            ++keys_agreed;
        };
        e.on_auth_key_lost = [this] {
            ++keys_lost;
        };
        return e;
    }

    std::vector<tl::Object> updates;
    int new_sessions = 0, keys_agreed = 0, keys_lost = 0;
    // Declared last, so it is built after the counters and the update list and destroyed before
    // them. A callback made while the session is being torn down still finds them alive.
    ClientSession session;
};

TEST(MtSession, OurClientGetsItsAnswerInEveryFraming)
{
    struct Case
    {
        Framing framing;
        bool obfuscated;
    };

    const Case cases[] = {{Framing::padded_intermediate, true},
                          {Framing::padded_intermediate, false},
                          {Framing::intermediate, true},
                          {Framing::abridged, false},
                          {Framing::abridged, true},
                          {Framing::full, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(framing_name(c.framing)) + (c.obfuscated ? " obfuscated" : ""));
        // A fresh server for each framing, so that the counts of requests, keys and sessions below
        // start from zero.
        MtLoopback loop;
        Client client(loop, loop.client_options(c.framing, c.obfuscated));
        loop.run([&]() -> asio::awaitable<void> {
            co_await client.session.connect();
            EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
            EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
            co_await client.session.close();
        });
        // The key exchange does not show up here: requests() holds the two calls and nothing of
        // the handshake that came before them.
        ASSERT_EQ(loop.requests().size(), 2U);
        const ServerRequest& first = loop.requests()[0];
        EXPECT_EQ(first.layer, tl::layer().layer());
        ASSERT_TRUE(first.init_connection.has_value());
        EXPECT_EQ(first.init_connection->get_str("device_model"), "Quiverly Desktop");
        EXPECT_EQ(first.init_connection->get_int("api_id"), 12345);
        // The options leave receive_updates alone, so the call arrives marked as wanting no
        // updates. The update test further down sets the flag and sees the opposite.
        EXPECT_TRUE(first.without_updates);
        EXPECT_EQ(first.auth_key_id, client.session.auth_key()->id());
        EXPECT_EQ(loop.keys().size(), 1U);
        EXPECT_EQ(client.keys_agreed, 1);
        // Both calls went over the one connection that connect() opened, so the server announced a
        // single new session.
        EXPECT_EQ(client.new_sessions, 1);
    }
}

/// contacts.getContactIDs carries a number and answers Vector<int>: a call that tells its answers apart.
tl::Object numbered_call(std::int64_t n)
{
    tl::Object c = tl::layer().make("contacts.getContactIDs");
    c.set("hash", n);
    return c;
}

ServerAnswer numbered_answer(const ServerRequest& r)
{
    // Ten times the number sent, so call 5 is answered with the one-element list {50} and an
    // answer given to the wrong call shows at once.
    return ServerAnswer::value(tl::List{tl::Value(static_cast<std::int32_t>(r.query.get_long("hash") * 10))});
}

TEST(MtSession, ManyCallsAtOnceEachGetTheirOwnAnswer)
{
    MtLoopback loop;
    loop.set_handler(
        [](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
            co_await sleep_ms(static_cast<int>(40 - r.query.get_long("hash"))); // later calls finish first
            co_return numbered_answer(r);
        });
    Client client(loop, loop.client_options());
    // Starts at -1 because 0 is a valid answer, the one for call 0. A call that got nothing can
    // then be told from it.
    std::vector<std::int32_t> answers(40, -1);
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        // The number is a parameter and so lives in the coroutine's own frame. The lambda itself
        // stays alive in the enclosing coroutine while the calls are suspended, which its
        // reference captures need.
        auto call = [&](std::int64_t n) -> asio::awaitable<void> {
            const tl::Value v = co_await client.session.invoke(numbered_call(n));
            answers[static_cast<std::size_t>(n)] = v.as_list().at(0).as_int();
        };
        std::vector<asio::awaitable<void>> calls;
        // `&&` starts four calls together and waits for all of them, so the 40 calls go in ten
        // rounds. In the first round the handler sleeps 40, 39, 38 and 37 ms, and the answers come
        // back in reverse order.
        for (std::int64_t n = 0; n < 40; n += 4)
            co_await (call(n) && call(n + 1) && call(n + 2) && call(n + 3));
        co_await client.session.close();
    });
    for (std::size_t n = 0; n < answers.size(); ++n)
        EXPECT_EQ(answers[n], static_cast<std::int32_t>(n * 10)) << n;
    EXPECT_EQ(loop.requests().size(), 40U);
}

TEST(MtSession, ErrorsReachTheCallerWithNameAndNumberSplit)
{
    struct Case
    {
        std::int32_t code;
        const char* message;
        const char* name;
        std::optional<int> value;
    };

    // The number is taken out wherever it stands: at the end of FLOOD_WAIT_17, or in the middle of
    // FILE_PART_7_MISSING, where the two remaining parts are joined by one underscore. A message
    // without a number leaves the value empty.
    const Case cases[] = {
        {420, "FLOOD_WAIT_17", "FLOOD_WAIT", 17},
        {400, "FILE_PART_7_MISSING", "FILE_PART_MISSING", 7},
        {303, "PHONE_MIGRATE_4", "PHONE_MIGRATE", 4},
        {401, "AUTH_KEY_UNREGISTERED", "AUTH_KEY_UNREGISTERED", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MtLoopback loop;
        loop.set_handler(
            [&](const ServerRequest&, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
                co_return ServerAnswer::error(c.code, c.message);
            });
        Client client(loop, loop.client_options());
        loop.run([&]() -> asio::awaitable<void> {
            // There is no connect() before this: invoke() on a new session connects and agrees a
            // key by itself.
            try {
                (void)co_await client.session.invoke(nearest_dc_call());
                ADD_FAILURE() << "no error";
            } catch (const RpcError& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(e.name(), c.name);
                EXPECT_EQ(e.value(), c.value);
                EXPECT_EQ(e.request(), "help.getNearestDc");
            }
            co_await client.session.close();
        });
        EXPECT_EQ(loop.requests().size(), 1U); // never resent
    }
}

TEST(MtSession, LargeAnswersArriveGzipPacked)
{
    ServerOptions options;
    // The answer below holds 5000 integers of 4 bytes, some 20 000 bytes, which is far above this
    // threshold.
    options.gzip_from = 256;
    MtLoopback loop(options);
    loop.set_handler(
        [](const ServerRequest&, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
            tl::List many;
            // The repeating pattern 0 to 6 compresses well, and it lets the last element be
            // checked: 4999 is 7 times 714 plus 1, so a 1 is expected there.
            for (int i = 0; i < 5000; ++i)
                many.emplace_back(std::int32_t{i % 7});
            co_return ServerAnswer::value(std::move(many));
        });
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        const tl::Value v = co_await client.session.invoke(numbered_call(1));
        EXPECT_EQ(v.as_list().size(), 5000U);
        EXPECT_EQ(v.as_list().at(4999).as_int(), 4999 % 7);
        co_await client.session.close();
    });
}

TEST(MtSession, ServerFailuresAreResentWithinTheRetries)
{
    // Both codes are treated as temporary failures of the server. Two failures fit within the
    // three retries set below, four do not.
    for (const std::int32_t code : {500, -503}) {
        for (const int failures : {2, 4}) {
            SCOPED_TRACE(std::to_string(code) + " x" + std::to_string(failures));
            MtLoopback loop;
            int seen = 0;
            loop.set_handler(
                [&](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
                    // Counts each delivery of the call, first sends and resends alike, and
                    // succeeds only after the wanted number of failures.
                    if (++seen <= failures)
                        co_return ServerAnswer::error(code, code == 500 ? "INTERNAL" : "Timeout");
                    co_return numbered_answer(r);
                });
            ClientSessionOptions o = loop.client_options();
            o.request_retries = 3;
            Client client(loop, o);
            loop.run([&]() -> asio::awaitable<void> {
                try {
                    const tl::Value v = co_await client.session.invoke(numbered_call(5));
                    // Together with the check in the handler below it, this ties the outcome to
                    // the count: an answer is right only for up to 3 failures, an error only for
                    // more.
                    EXPECT_LE(failures, 3);
                    EXPECT_EQ(v.as_list().at(0).as_int(), 50);
                } catch (const RpcError& e) {
                    EXPECT_GT(failures, 3);
                    EXPECT_EQ(e.code(), code);
                }
                co_await client.session.close();
            });
            // Three retries allow four sends. Two failures end with the third send, min(3, 4) = 3;
            // four failures use up the sends, min(5, 4) = 4.
            EXPECT_EQ(seen, std::min(failures + 1, 4));
        }
    }
}

TEST(MtSession, ATimedOutCallFailsOnceAndIsNotResent)
{
    MtLoopback loop;
    loop.set_handler(
        [](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
            // Call 1 takes 600 ms against a request time-out of 300 ms, while other numbers are
            // answered at once.
            if (r.query.get_long("hash") == 1)
                co_await sleep_ms(600);
            co_return numbered_answer(r);
        });
    ClientSessionOptions o = loop.client_options();
    o.request_timeout = std::chrono::milliseconds(300);
    Client client(loop, o);
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        try {
            (void)co_await client.session.invoke(numbered_call(1));
            ADD_FAILURE() << "no time-out";
        } catch (const ClientError& e) {
            EXPECT_EQ(e.errc(), ClientErrc::timeout);
        }
        // The time-out at 300 ms plus this wait reaches 800 ms, well past the late answer at 600
        // ms. Call 2 then shows that the stray answer neither broke the session nor was handed to
        // the wrong call.
        co_await sleep_ms(500); // the late answer arrives and is dropped
        EXPECT_EQ((co_await client.session.invoke(numbered_call(2))).as_list().at(0).as_int(), 20);
        co_await client.session.close();
    });
    // Calls 1 and 2 once each; a resend after the time-out would make a third.
    EXPECT_EQ(loop.requests().size(), 2U);
}

TEST(MtSession, CloseAndCancellationEndCallsWithoutAnswers)
{
    MtLoopback loop;
    loop.set_handler(
        [](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
            // Calls 1 and 2 are held for 400 ms, longer than the 50 ms after which they are
            // cancelled or closed, so neither can be answered first. Call 3 returns at once and
            // shows whether the session still works.
            if (r.query.get_long("hash") != 3)
                co_await sleep_ms(400);
            co_return numbered_answer(r);
        });
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        // A cancelled call leaves the session usable.
        auto raced = co_await (client.session.invoke(numbered_call(1)) || sleep_ms(50));
        // Index 1 is the second operand, so the sleep won the race and `||` cancelled the call.
        EXPECT_EQ(raced.index(), 1U);
        EXPECT_EQ((co_await client.session.invoke(numbered_call(3))).as_list().at(0).as_int(), 30);
        // close() fails what still waits.
        auto closer = [&]() -> asio::awaitable<void> {
            // Gives the waiting call time to be sent, so that close() meets a request in flight
            // and not one that has yet to start.
            co_await sleep_ms(50);
            co_await client.session.close();
        };
        auto waiter = [&]() -> asio::awaitable<void> {
            try {
                (void)co_await client.session.invoke(numbered_call(2));
                ADD_FAILURE() << "answered after close";
            } catch (const ClientError& e) {
                EXPECT_EQ(e.errc(), ClientErrc::disconnected);
            }
        };
        co_await (waiter() && closer());
        // After close() the session does not reconnect for a new call but fails it with the same
        // code as the call that was waiting.
        try {
            (void)co_await client.session.invoke(numbered_call(3));
            ADD_FAILURE() << "a closed session took a call";
        } catch (const ClientError& e) {
            EXPECT_EQ(e.errc(), ClientErrc::disconnected);
        }
    });
}

TEST(MtSession, AMalformedCallFailsAloneAndTheSessionGoesOn)
{
    MtLoopback loop;
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        // A call without its required field, and an object that is no call at all.
        for (tl::Object bad : {tl::layer().make("contacts.getContactIDs"), tl::layer().make("nearestDc")}) {
            // invoke() reports these with std::invalid_argument, not with an RpcError or
            // ClientError: the call is refused on the client's side.
            try {
                (void)co_await client.session.invoke(std::move(bad));
                ADD_FAILURE() << "sent";
            } catch (const std::invalid_argument&) {
            }
        }
        EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        co_await client.session.close();
    });
    // Only the good call reached the server; neither bad object was sent to it as a request.
    EXPECT_EQ(loop.requests().size(), 1U);
}

TEST(MtSession, DroppedConnectionsAreResentWithOneAnswerForTheCaller)
{
    for (const RequestFault fault : {RequestFault::drop_before, RequestFault::drop_after}) {
        SCOPED_TRACE(fault == RequestFault::drop_before ? "before" : "after");
        MtLoopback loop;
        loop.set_handler(
            [](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
                co_return numbered_answer(r);
            });
        int faults = 0;
        // Only the first request seen gets the fault, because the counter is raised on each look.
        // The resent call finds a value above zero and passes.
        loop.server().set_fault_hook(
            [&](const ServerRequest&) { return faults++ == 0 ? fault : RequestFault::none; });
        Client client(loop, loop.client_options());
        int answers = 0;
        loop.run([&]() -> asio::awaitable<void> {
            const tl::Value v = co_await client.session.invoke(numbered_call(4));
            ++answers;
            EXPECT_EQ(v.as_list().at(0).as_int(), 40);
            co_await client.session.close();
        });
        EXPECT_EQ(answers, 1);
        // Dropped before: the handler ran once; dropped after: the server did the work twice, as Telegram
        // may.
        EXPECT_EQ(loop.requests().size(), fault == RequestFault::drop_before ? 1U : 2U);
        EXPECT_EQ(client.new_sessions, 2); // one per connection
        EXPECT_EQ(client.keys_agreed, 1);  // the key outlives the connection
    }
    // A connection that keeps dropping fails the call once the retries are spent.
    MtLoopback loop;
    // Here each delivery is dropped, resends included, so the call can end only by running out of
    // its two retries.
    loop.server().set_fault_hook([](const ServerRequest&) { return RequestFault::drop_before; });
    ClientSessionOptions o = loop.client_options();
    o.request_retries = 2;
    Client client(loop, o);
    loop.run([&]() -> asio::awaitable<void> {
        try {
            (void)co_await client.session.invoke(numbered_call(4));
            ADD_FAILURE() << "answered";
        } catch (const ClientError& e) {
            EXPECT_EQ(e.errc(), ClientErrc::connection_lost);
        }
        co_await client.session.close();
    });
}

TEST(MtSession, ABadServerSaltIsLearntAndTheCallResent)
{
    MtLoopback loop;
    loop.set_handler(
        [](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
            co_return numbered_answer(r);
        });
    int faults = 0;
    // The first two requests are refused, which covers both calls of the shared container. Their
    // resends are the third and fourth looks and pass.
    loop.server().set_fault_hook([&](const ServerRequest&) {
        return faults++ < 2 ? RequestFault::bad_server_salt : RequestFault::none;
    });
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        // Read after connect(), when the salt from the key exchange is in place, to compare with
        // the one learnt from the refusal.
        const std::int64_t first_salt = client.session.server_salt();
        // Two calls in one container: both are refused with the container's id and both come back.
        auto one = [&](std::int64_t n) -> asio::awaitable<void> {
            EXPECT_EQ((co_await client.session.invoke(numbered_call(n))).as_list().at(0).as_int(), n * 10);
        };
        co_await (one(1) && one(2));
        EXPECT_NE(client.session.server_salt(), first_salt);
        co_await client.session.close();
    });
    // The refused deliveries are not recorded as requests, so just the two resends count.
    EXPECT_EQ(loop.requests().size(), 2U);
}

TEST(MtSession, AClockTenMinutesOffIsCorrected)
{
    for (const int minutes : {10, -10}) {
        SCOPED_TRACE(minutes);
        MtLoopback loop;
        // Lives outside the block below, so that the key outlasts the client and the session that
        // agreed it.
        std::optional<AuthKey> key;
        {
            // A key from an earlier run: the exchange, which would set the offset, is not repeated.
            Client first(loop, loop.client_options());
            loop.run([&]() -> asio::awaitable<void> {
                co_await first.session.connect();
                key = first.session.auth_key();
                co_await first.session.close();
            });
        }
        // Declared before the client, which receives it by reference and must be destroyed first.
        ShiftedClock wrong{std::chrono::minutes(minutes)};
        MtLoopback again; // a fresh loop, the same server key and key store contents
        again.keys().put(*key);
        Client client(again, again.client_options(), key, wrong);
        again.run([&]() -> asio::awaitable<void> {
            EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
            // The offset is the server's time minus the client's. A clock 10 minutes fast needs
            // -600 seconds and one 10 minutes slow +600; the 2 seconds allow for rounding and the
            // time the calls take.
            EXPECT_NEAR(static_cast<double>(client.session.time_offset()), -60.0 * minutes, 2.0);
            EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
            co_await client.session.close();
        });
        EXPECT_EQ(again.requests().size(), 2U);
        // With no key agreed here, the offset can only have come from the server's reaction to
        // messages with a wrong time.
        EXPECT_EQ(client.keys_agreed, 0);
    }
}

TEST(MtSession, AForgottenKeyIsReplacedAndTheCallResent)
{
    MtLoopback loop;
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.invoke(nearest_dc_call());
        const std::int64_t old_id = client.session.auth_key()->id();
        // Only the key store forgets the key; the client still holds it and goes on using it.
        loop.keys().revoke(old_id);
        // The open connection still has the key: a new connection meets the -404.
        loop.server().set_fault_hook([n = 0](const ServerRequest&) mutable {
            return n++ == 0 ? RequestFault::drop_before : RequestFault::none;
        });
        // One invoke() covers the dropped connection, the refused key, a new exchange and the
        // resend, and its caller sees a single answer.
        EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        EXPECT_NE(client.session.auth_key()->id(), old_id);
        co_await client.session.close();
    });
    EXPECT_EQ(client.keys_lost, 1);
    EXPECT_EQ(client.keys_agreed, 2);
    // The old key was revoked and its replacement stored, which leaves one.
    EXPECT_EQ(loop.keys().size(), 1U);
}

TEST(MtSession, UpdatesReachBotClientsAndUserClientsAskForNone)
{
    MtLoopback loop;
    loop.set_handler(
        [](const ServerRequest& r, std::shared_ptr<ServerSession> session) -> asio::awaitable<ServerAnswer> {
            // Sends the update before the answer, on the same session, and only to a client that
            // did not opt out. The push must report success, as the session is connected.
            if (!r.without_updates) {
                tl::Object update = tl::layer().make("updatesTooLong");
                EXPECT_TRUE(co_await session->push(update));
            }
            co_return numbered_answer(r);
        });
    ClientSessionOptions bot = loop.client_options();
    bot.receive_updates = true;
    Client bot_client(loop, bot);
    Client user_client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        (void)co_await bot_client.session.invoke(numbered_call(1));
        (void)co_await user_client.session.invoke(numbered_call(2));
        // The bot's update was pushed before its answer; the pause also gives an update wrongly
        // sent to the user client time to arrive before the sessions close.
        co_await sleep_ms(50);
        co_await bot_client.session.close();
        co_await user_client.session.close();
    });
    ASSERT_EQ(bot_client.updates.size(), 1U);
    EXPECT_TRUE(bot_client.updates[0].is("updatesTooLong"));
    EXPECT_TRUE(user_client.updates.empty());
    // The two calls ran one after the other, so index 0 is the bot's and index 1 the user's.
    ASSERT_EQ(loop.requests().size(), 2U);
    EXPECT_FALSE(loop.requests()[0].without_updates);
    EXPECT_TRUE(loop.requests()[1].without_updates);
}

/// A raw TCP peer of the server, for input no client would send.
asio::awaitable<tcp::socket> raw_peer(std::uint16_t port)
{
    // Connects and sends nothing, so the caller decides the very first byte the server sees. A
    // failed connect throws into the awaiting test.
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return s;
}

/// Whether the server closed the socket (reads until EOF, at most `ms`).
asio::awaitable<bool> closed_by_server(tcp::socket& s, int ms)
{
    auto drain = [&]() -> asio::awaitable<bool> {
        std::array<char, 4096> buf;
        for (;;) {
            // as_tuple hands the error back as a value instead of throwing. Any error counts as
            // closed, a reset as well as an orderly end, and bytes that arrive are thrown away, so
            // they can't be read later.
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return true;
        }
    };
    auto r = co_await (drain() || sleep_ms(ms));
    // Index 0 means that the read ended first. If the time ran out, the read was cancelled and the
    // socket is still open for the caller.
    co_return r.index() == 0;
}

/// A bare socket in intermediate framing under the key `client` agreed: it sends what no client of ours
/// would, each message the next of its own session.
class KeyedPeer
{
public:
    // Takes a copy of the key and salt as they are now, so the client must have finished
    // connecting. A later change of the client's salt or key does not reach the peer.
    explicit KeyedPeer(Client& client)
        : m_key(*client.session.auth_key())
        , m_salt(client.session.server_salt())
    {}

    asio::awaitable<void> open(std::uint16_t port)
    {
        // The socket needs an executor that is known only inside a coroutine, hence the optional.
        // open() has to finish before socket() is used.
        m_socket.emplace(co_await raw_peer(port));
        // The preamble tells the server which framing follows, so it must go out before the first
        // packet.
        co_await asio::async_write(*m_socket, asio::buffer(m_framer.take_preamble()), asio::use_awaitable);
    }

    [[nodiscard]] std::int64_t next_id() { return m_ids.next_client(); }

    /// `body` sealed and framed as one message of the peer's session.
    [[nodiscard]] std::string packet(const std::string& body, std::int32_t seqno)
    {
        // The message id is drawn here, so packets should be sent in the order they were built.
        // Messages placed in a container take their ids from next_id() first, which leaves the
        // container with the highest one.
        const MessageHeader h{m_salt, m_session, next_id(), seqno};
        return m_framer.frame(encrypt_message(m_key, Sender::client, h, body)).value();
    }

    [[nodiscard]] tcp::socket& socket() { return *m_socket; }

    [[nodiscard]] const AuthKey& key() const { return m_key; }

private:
    AuthKey m_key;
    std::int64_t m_salt;
    std::optional<tcp::socket> m_socket;
    Transport m_framer = Transport::client(Framing::intermediate, false, 0).value();
    MessageIds m_ids{system_clock()};
    // A random session of its own under the client's key, so the peer's message numbers do not mix
    // with those of the real client.
    std::int64_t m_session = random_long();
};

TEST(MtSession, AServerThatAnswersNothingIsLeftForANewConnection)
{
    MtLoopback loop; // only its loop is used: the peer here is a black hole that reads and never answers
    // Port 0 lets the system choose a free port; the client is pointed at it below in place of the
    // loopback server.
    tcp::acceptor hole(loop.context(), {asio::ip::make_address("127.0.0.1"), 0});
    int connections = 0;
    ClientSessionOptions o = loop.client_options();
    o.port = hole.local_endpoint().port();
    // Pings go out every 100 ms, so there is something unanswered when the 400 ms limit passes,
    // although the test makes no call.
    o.ping_interval = std::chrono::milliseconds(100);
    o.request_timeout = std::chrono::milliseconds(400);
    // A key from an earlier run lets the client count as connected without an exchange.
    Client client(loop, o, AuthKey::from_bytes(Secret(random_bytes(256))).value());
    loop.run([&]() -> asio::awaitable<void> {
        auto swallow = [&]() -> asio::awaitable<void> {
            // Holds the accepted sockets open. Without it each would close at the end of its turn,
            // and the client would see a dropped connection instead of silence.
            std::vector<tcp::socket> held;
            for (;;) {
                tcp::socket s = co_await hole.async_accept(asio::use_awaitable);
                ++connections;
                held.push_back(std::move(s)); // kept open, never read from
            }
        };
        auto watch = [&]() -> asio::awaitable<void> {
            co_await client.session.connect();
            // Waits for three connections, for at most 100 times 50 ms, or 5 seconds. When this
            // side ends, `||` cancels the accept loop, which has no end of its own.
            for (int i = 0; i < 100 && connections < 3; ++i)
                co_await sleep_ms(50);
            co_await client.session.close();
        };
        co_await (watch() || swallow());
    });
    EXPECT_GE(connections, 3); // the first, and new ones after each silence of request_timeout
}

// 64 random bytes whose protocol tag is wrong. Its first byte is never 0xef, which would read as the
// unobfuscated abridged framing (one run in 256 of plain random bytes): that connection waits for more.
std::string bad_obfuscation_header()
{
    std::string header = random_bytes(64);
    header[0] = '\x01';
    return header;
}

TEST(MtSession, HostileInputClosesOnlyItsOwnConnection)
{
    MtLoopback loop;
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        const std::string intermediate("\xee\xee\xee\xee", 4);
        struct Case
        {
            const char* name;
            std::string bytes;
        };
        // Each case breaks another layer. The oversized one announces 0x7fffffff bytes, over two
        // thousand million, and sends 1024. The unknown key is framed correctly, 0x48 being the 72
        // bytes that follow, so only its key id can be refused.
        const Case cases[] = {
            {"HTTP", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + std::string(64, ' ')},
            {"oversized length", intermediate + std::string("\xff\xff\xff\x7f", 4) + std::string(1024, 'x')},
            {"bad obfuscation header", bad_obfuscation_header()},
            {"unknown auth key", intermediate + std::string("\x48\x00\x00\x00", 4) + random_bytes(72)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            tcp::socket s = co_await raw_peer(loop.port());
            co_await asio::async_write(s, asio::buffer(c.bytes), asio::use_awaitable);
            EXPECT_TRUE(co_await closed_by_server(s, 3000));
            // Our client's connection is untouched.
            EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        }
        // Garbage inside good framing is dropped with a warning; the connection stays open.
        tcp::socket g = co_await raw_peer(loop.port());
        // The preamble is written by hand here, and the framer's own is taken and discarded below,
        // so the connection carries it just once.
        std::string garbage = intermediate;
        Transport framer = Transport::client(Framing::intermediate, false, 0).value();
        (void)framer.take_preamble();
        for (int i = 0; i < 50; ++i) {
            std::string packet;
            put_le(packet, client.session.auth_key()->id()); // a real key id, then noise
            // A 16-byte message key and then 16 to 80 bytes of noise in whole AES blocks. Together
            // with the 8-byte key id, a packet has 40 to 104 bytes: the shape is right and only
            // the decryption can fail.
            packet += random_bytes(16 + 16 * (1 + i % 5));
            garbage += framer.frame(packet).value();
        }
        co_await asio::async_write(g, asio::buffer(garbage), asio::use_awaitable);
        // Fifty packets that do not decrypt leave the connection open, unlike the cases above,
        // where the connection was closed.
        EXPECT_FALSE(co_await closed_by_server(g, 300));
        EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        co_await client.session.close();
    });
}

TEST(MtSession, AConnectionKeepsOnlyTheShortFieldsOfItsInitConnection)
{
    MtLoopback loop;
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        KeyedPeer peer(client);
        co_await peer.open(loop.port());
        // JSON params of some hundred kilobytes and an endless device name, which every later request of
        // the connection would carry with it.
        tl::List numbers;
        // Each jsonNumber takes 12 bytes on the wire, a 4-byte constructor and an 8-byte double,
        // so 20 000 of them make 240 000 bytes.
        for (int i = 0; i < 20000; ++i)
            numbers.emplace_back(tl::layer().make("jsonNumber").set("value", static_cast<double>(i)));
        tl::Object init = tl::layer().make("initConnection");
        init.set("api_id", 12345)
            .set("device_model", std::string(100000, 'd'))
            .set("system_version", "raw")
            .set("app_version", "1.0")
            .set("system_lang_code", "it")
            .set("lang_pack", "")
            .set("lang_code", "it")
            .set("params", tl::layer().make("jsonArray").set("value", std::move(numbers)))
            .set("query", nearest_dc_call());
        tl::Object call = tl::layer().make("invokeWithLayer");
        // Layer outside, initConnection inside it and the real query innermost: the wrapping that
        // a client gives to the first call of a connection.
        call.set("layer", tl::layer().layer()).set("query", std::move(init));
        // Sequence number 1 marks the first message of the session that needs an acknowledgement.
        const std::string packet = peer.packet(tl::serialize(call).value(), 1);
        co_await asio::async_write(peer.socket(), asio::buffer(packet), asio::use_awaitable);
        // The peer does not decode answers, so the test watches the server's list of requests
        // instead, for at most 200 times 10 ms, or 2 seconds.
        for (int i = 0; i < 200 && loop.requests().empty(); ++i)
            co_await sleep_ms(10);
        peer.socket().close();
        co_await client.session.close();
    });
    ASSERT_EQ(loop.requests().size(), 1U);
    const auto& kept = loop.requests().front().init_connection;
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->get_int("api_id"), 12345);
    // Of the 100 000 characters sent, the first 256 are kept. Short fields such as app_version
    // come through unchanged.
    EXPECT_EQ(kept->get_str("device_model"), std::string(256, 'd'));
    EXPECT_EQ(kept->get_str("app_version"), "1.0");
    // The params may be gone altogether or present but empty; either way the 20 000 numbers are
    // not kept.
    EXPECT_TRUE(!kept->has("params") || kept->at("params").empty());
}

TEST(MtSession, NestedVectorsOfOneCallHoldNoMoreElementsTogetherThanOneVectorMay)
{
    MtLoopback loop;
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        KeyedPeer peer(client);
        co_await peer.open(loop.port());
        // 300 arrays of 400 numbers: each vector within its own cap, 120 000 elements in all.
        const auto call_with = [](int arrays) {
            // Builds a whole call whose params hold `arrays` vectors of 400 numbers. The count is
            // also written into app_version, so the test can tell which of the two calls got
            // through.
            tl::List outer;
            for (int a = 0; a < arrays; ++a) {
                tl::List inner;
                for (int i = 0; i < 400; ++i)
                    inner.emplace_back(tl::layer().make("jsonNumber").set("value", 1.0));
                outer.emplace_back(tl::layer().make("jsonArray").set("value", std::move(inner)));
            }
            tl::Object init = tl::layer().make("initConnection");
            init.set("api_id", 12345)
                .set("device_model", "raw")
                .set("system_version", "raw")
                .set("app_version", std::to_string(arrays))
                .set("system_lang_code", "it")
                .set("lang_pack", "")
                .set("lang_code", "it")
                .set("params", tl::layer().make("jsonArray").set("value", std::move(outer)))
                .set("query", nearest_dc_call());
            tl::Object call = tl::layer().make("invokeWithLayer");
            call.set("layer", tl::layer().layer()).set("query", std::move(init));
            return tl::serialize(call).value();
        };
        // The call with too many elements goes first and the small one after it on the same
        // connection. That the second is handled shows that the refusal cost only the one call.
        // Sequence numbers 1 and 3 are the first two odd ones of the session.
        for (const int arrays : {300, 10}) {
            const std::string packet = peer.packet(call_with(arrays), arrays == 300 ? 1 : 3);
            co_await asio::async_write(peer.socket(), asio::buffer(packet), asio::use_awaitable);
        }
        for (int i = 0; i < 300 && loop.requests().empty(); ++i)
            co_await sleep_ms(10);
        peer.socket().close();
        co_await client.session.close();
    });
    // Only the call of 4 000 elements reached the handler.
    ASSERT_EQ(loop.requests().size(), 1U);
    ASSERT_TRUE(loop.requests().front().init_connection.has_value());
    EXPECT_EQ(loop.requests().front().init_connection->get_str("app_version"), "10");
}

TEST(MtSession, HalfOpenConnectionsNeverLockOutClientsWithKeys)
{
    ServerOptions options;
    // Three limits of different size, so that each check below can be put down to one of them: 3
    // peers without a key, 2 connections with the same key, and 400 ms to finish an exchange.
    options.max_half_open_per_address = 3;
    options.max_connections_per_address = 2;
    options.key_exchange_timeout = std::chrono::milliseconds(400);
    MtLoopback loop(options);
    loop.run([&]() -> asio::awaitable<void> {
        // Peers that name a transport and then never make a key.
        const std::string intermediate("\xee\xee\xee\xee", 4);
        std::vector<tcp::socket> idle;
        for (int i = 0; i < 4; ++i) {
            idle.push_back(co_await raw_peer(loop.port()));
            co_await asio::async_write(idle.back(), asio::buffer(intermediate), asio::use_awaitable);
            // Spaces the connections out, so that idle[0] is clearly the oldest. The loop takes
            // about 80 ms and the check after it waits at most 200 ms, so idle[0] is gone before
            // the 400 ms for a key could have run out.
            co_await sleep_ms(20);
        }
        // The fourth made room by closing the oldest; the newest stays until its key is due.
        EXPECT_TRUE(co_await closed_by_server(idle[0], 200));
        EXPECT_FALSE(co_await closed_by_server(idle[3], 50));
        // Half-open peers do not count against the address: clients with keys get in meanwhile, up to
        // the cap on connections with one key; each key counts apart, so one at its cap leaves room.
        Client first(loop, loop.client_options());
        Client second(loop, loop.client_options());
        EXPECT_EQ(this_dc(co_await first.session.invoke(nearest_dc_call())), 2);
        EXPECT_EQ(this_dc(co_await second.session.invoke(nearest_dc_call())), 2);
        const auto ping = [] {
            tl::Object p = tl::layer().make("ping");
            p.set("ping_id", random_long());
            return tl::serialize(p).value();
        };
        // The second connection under this key, after the client's own, and so still within the
        // cap of 2. The ping is what makes the server tie the connection to the key.
        KeyedPeer again(first);
        co_await again.open(loop.port());
        co_await asio::async_write(again.socket(), asio::buffer(again.packet(ping(), 1)), asio::use_awaitable);
        EXPECT_FALSE(co_await closed_by_server(again.socket(), 300)) << "the key's second connection";
        // The third connection under the same key and one too many: the newcomer is closed, and
        // the two that were there first remain.
        KeyedPeer over(first);
        co_await over.open(loop.port());
        co_await asio::async_write(over.socket(), asio::buffer(over.packet(ping(), 1)), asio::use_awaitable);
        EXPECT_TRUE(co_await closed_by_server(over.socket(), 2000)) << "the key's third connection";
        // Has a key of its own, so the first key being at its cap does not count against it, even
        // from the same address.
        Client third(loop, loop.client_options());
        EXPECT_EQ(this_dc(co_await third.session.invoke(nearest_dc_call())), 2) << "another key gets in";
        for (std::size_t i = 1; i < idle.size(); ++i)
            EXPECT_TRUE(co_await closed_by_server(idle[i], 2000)); // no key in time
        // Longer than the 400 ms allowed for a key exchange, to show that this limit does not
        // touch connections that have a key.
        co_await sleep_ms(600);
        EXPECT_EQ(this_dc(co_await first.session.invoke(nearest_dc_call())), 2);
        // Still the one session from the start, so the client was not quietly disconnected and
        // reconnected during the crowding.
        EXPECT_EQ(first.new_sessions, 1);
        co_await first.session.close();
        co_await second.session.close();
        co_await third.session.close();
    });
}

TEST(MtSession, DropsAfterPacketsAndClosedKeysEndInOneAnswer)
{
    MtLoopback loop;
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        // The next packet is lost with its connection: the call is sent again on a new one.
        loop.server().drop_after_packets(1);
        EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        // A key the store forgets, with its connections closed: the reconnect meets -404 and a new key.
        const std::int64_t old_id = client.session.auth_key()->id();
        loop.keys().revoke(old_id);
        // Both steps are needed. Revoking alone leaves the open connection working with the old
        // key; closing alone would let the client come back with a key that the store still knows.
        loop.server().close_key(old_id);
        EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        EXPECT_NE(client.session.auth_key()->id(), old_id);
        co_await client.session.close();
    });
    EXPECT_EQ(loop.calls("help.getNearestDc"), 3U); // the lost one never reached the handler
    EXPECT_EQ(client.keys_lost, 1);
    EXPECT_EQ(client.keys_agreed, 2);
}

TEST(MtSession, AFloodOfServiceMessagesBlocksNoOneElse)
{
    MtLoopback loop;
    Client client(loop, loop.client_options());
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        // A peer with a valid key sends pings without end and never reads the pongs.
        KeyedPeer peer(client);
        co_await peer.open(loop.port());
        tcp::socket& flood = peer.socket();
        const AuthKey& key = peer.key();
        auto pump = [&]() -> asio::awaitable<void> {
            // At most 200 bursts of 50 pings, 10 000 in all, unless the writes stall first because
            // the pongs fill the buffers.
            for (int burst = 0; burst < 200; ++burst) {
                std::string bytes;
                for (int i = 0; i < 50; ++i) {
                    tl::Object ping = tl::layer().make("ping");
                    ping.set("ping_id", random_long());
                    bytes += peer.packet(tl::serialize(ping).value(), 1);
                }
                auto [ec, n] = co_await asio::async_write(
                    flood, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
                // An error ends the flood quietly, because the server may close the connection at
                // any moment.
                if (ec)
                    co_return;
            }
        };
        auto meanwhile = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                const auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
                // Five seconds is generous; the check is there to catch calls that wait for the
                // flood to end, not to measure speed.
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
                co_await sleep_ms(20);
            }
        };
        // The flood stalls on its own unread pongs; the other client goes on being served.
        co_await (meanwhile() && (pump() || sleep_ms(3000)));
        // The server did take the flood: what waits for the flooder decrypts as its answers.
        Transport reader = Transport::client(Framing::intermediate, false, 0).value();
        // Collects the names of the first messages waiting for the flooder, in the order in which
        // they arrive, until there are three or the socket fails.
        std::vector<std::string> names;
        std::array<char, 4096> buf;
        while (names.size() < 3) {
            auto [ec, n] =
                co_await flood.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec)
                break;
            // TCP delivers chunks of any size. The transport keeps an incomplete packet until more
            // bytes come, and the loop below takes out those that are complete.
            reader.feed(std::string_view(buf.data(), n));
            while (auto packet = reader.next().value()) {
                // Opened as messages from the server, with the key the peer shares with the
                // client. A packet that does not decrypt is passed over and not counted.
                auto m = decrypt_message(key, Sender::server, *packet);
                if (m.ok())
                    names.emplace_back(tl::layer().find(constructor_of(m->body()))->name);
            }
        }
        EXPECT_GE(names.size(), 3U);
        EXPECT_EQ(names.at(0), "new_session_created");
        EXPECT_EQ(names.at(1), "pong");
        flood.close();
        co_await client.session.close();
    });
    // The five calls made beside the flood; pings are not recorded as calls.
    EXPECT_EQ(loop.calls("help.getNearestDc"), 5U);
}

TEST(MtSession, AClientThatNeverReadsItsAnswersIsHeldByItsOwnSocketNotByTheServersMemory)
{
    // As `qv-tgsim serve` runs it: packets are read ahead of the one being handled, on a parse runner.
    WorkerPool pool(2);
    // The runner uses the pool and the server uses the runner, so they are declared in that order
    // and destroyed in reverse.
    WorkerPoolRunner runner(pool);
    ServerOptions options;
    options.parse_runner = &runner;
    MtLoopback loop(options);
    Client client(loop, loop.client_options());
    std::size_t written = 0;
    // 64 MiB, far more than the sockets and the read-ahead should take in. Reaching it would mean
    // that the server keeps reading without end.
    constexpr std::size_t kAttempt = 64 << 20;
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        KeyedPeer peer(client);
        co_await peer.open(loop.port());
        tcp::socket& flood = peer.socket();
        const std::uint32_t ping_id = tl::layer().find(std::string_view("ping"))->id;
        // Containers of a thousand pings: each answered by a pong that is never read.
        auto pump = [&]() -> asio::awaitable<void> {
            while (written < kAttempt) {
                std::vector<OutMessage> pings(1000);
                for (auto& m : pings) {
                    m.msg_id = peer.next_id();
                    m.seqno = 1;
                    // The ping is written by hand: a 4-byte constructor and an 8-byte ping_id.
                    // memcpy copies the host's byte order, which has to be little-endian to match
                    // the wire format.
                    m.body.resize(12);
                    std::memcpy(m.body.data(), &ping_id, 4);
                    const std::int64_t value = random_long();
                    std::memcpy(m.body.data() + 4, &value, 8);
                }
                // The inner messages drew their ids in the loop above, so the container's id,
                // drawn here, is higher than theirs. A container itself needs no acknowledgement,
                // hence the even sequence number 0.
                const std::string packet = peer.packet(pack_container(pings), 0);
                auto [ec, n] = co_await asio::async_write(
                    flood, asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
                // Added only after a container has been written in full, so a write cut off by the
                // time limit is left out. One container is about 28 000 bytes: 1000 messages with
                // a 16-byte header and a 12-byte body each.
                written += n;
            }
        };
        co_await (pump() || sleep_ms(8000));
        // The others are still served meanwhile.
        EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        // Closed only after the other client's call, so that call is served while the stalled
        // connection still exists.
        flood.close();
        co_await client.session.close();
    });
    // Once the pongs fill both sockets the server stops reading: what it took is its read-ahead and the
    // sockets' buffers, a few megabytes, not everything the client sends.
    EXPECT_LT(written, std::size_t{24} << 20) << written << " bytes taken from a client that reads nothing";
    // Without this a connection that failed at once, with nothing written, would pass the upper
    // limit.
    EXPECT_GT(written, std::size_t{0});
}

/// Forwards one client connection to the loopback server and tells, for every encrypted packet the client
/// sends, the names of the messages in it (a container's own, then those inside).
struct Tap
{
    tcp::acceptor acceptor;
    // One entry for each packet that could be decrypted. An acknowledgement sent along with a call
    // gives {"msg_container", "msgs_ack", "upload.saveFilePart"}; a call sent alone gives a list
    // with just its own name.
    std::vector<std::vector<std::string>> packets;
    std::vector<std::int64_t> server_ids; // the msg_id of each message the server sent, as they came

    explicit Tap(asio::io_context& ioc)
        : acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0})
    {}

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    void note(const AuthKey& key, const std::string& packet)
    {
        auto m = decrypt_message(key, Sender::client, packet);
        if (!m.ok())
            return; // a key exchange packet
        std::vector<std::string> names;
        const auto name_of = [](std::string_view body) {
            // A constructor that the layer does not know becomes "?", so an unexpected message
            // shows up in the comparison instead of ending the test.
            const auto* c = tl::layer().find(constructor_of(body));
            return c ? std::string(c->name) : std::string("?");
        };
        names.push_back(name_of(m->body()));
        if (names.back() == "msg_container") {
            const Envelope outer = envelope_of(*m);
            auto inner = unpack_container(outer);
            // A failed ASSERT returns from note() only: the packet is not recorded, the test is
            // marked as failed and the forwarding goes on.
            ASSERT_TRUE(inner.ok());
            const std::vector<Envelope> messages = std::move(inner).value();
            for (const Envelope& e : messages)
                names.push_back(name_of(e.body()));
        }
        packets.push_back(std::move(names));
    }

    /// Runs until either side closes; `key` is read once the client has one.
    asio::awaitable<void> run(std::uint16_t server_port, const ClientSession& client)
    {
        // Accepts a single connection. A client that reconnected would not be served again, so the
        // tap suits tests in which the connection holds.
        tcp::socket in = co_await acceptor.async_accept(asio::use_awaitable);
        tcp::socket out = co_await raw_peer(server_port);
        auto up = [&]() -> asio::awaitable<void> {
            TransportDetector detector;
            std::optional<Transport> transport;
            std::array<char, 65536> buf;
            for (;;) {
                auto [ec, n] =
                    co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
                // The bytes are passed on before they are looked at, so decoding them cannot
                // change what the server receives.
                co_await asio::async_write(out, asio::buffer(buf.data(), n), asio::use_awaitable);
                // Until the framing is recognised the bytes go to the detector. The transport it
                // returns is asked for packets straight away, and the same chunk is not fed to it
                // a second time.
                if (!transport) {
                    if (auto found = detector.feed(std::string_view(buf.data(), n)).value())
                        transport = std::move(*found);
                } else {
                    transport->feed(std::string_view(buf.data(), n));
                }
                while (transport) {
                    auto packet = transport->next().value();
                    if (!packet)
                        break;
                    // Before the exchange has ended the client has no key, and its packets are
                    // taken off the stream without being noted.
                    if (client.auth_key())
                        note(*client.auth_key(), *packet);
                }
            }
        };
        auto down = [&]() -> asio::awaitable<void> {
            // The client's own end of the framing reads what the server sends (plain framings only).
            Transport transport = Transport::client(Framing::intermediate, false, 2).value();
            std::array<char, 65536> buf;
            for (;;) {
                auto [ec, n] =
                    co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
                co_await asio::async_write(in, asio::buffer(buf.data(), n), asio::use_awaitable);
                transport.feed(std::string_view(buf.data(), n));
                while (auto packet = transport.next().value()) {
                    // The packet has already been taken off the stream, so skipping it keeps the
                    // framing in step while there is no key to open it with.
                    if (!client.auth_key())
                        continue;
                    if (auto m = decrypt_message(*client.auth_key(), Sender::server, *packet); m.ok())
                        server_ids.push_back(m->header.msg_id);
                }
            }
        };
        // When one direction ends the other is cancelled. Both sockets close as the coroutine
        // returns, so the side still connected sees the end too.
        co_await (up() || down());
    }
};

/// Sends a call that must be answered `true`, then raises `done`.
asio::awaitable<void> answered_true(ClientSession& session, tl::Object call, std::shared_ptr<bool> done)
{
    // Runs detached from its caller, so the call and the flag are held by value. The session is
    // only referred to and must stay alive until the flag is set.
    EXPECT_TRUE(co_await session.invoke(std::move(call)) == tl::Value(true));
    *done = true;
}

TEST(MtSession, PendingAcksRideWithTheNextCallEvenAFilePart)
{
    // The acks wait (a long ack_delay) until calls come: a small call, a file part, or two parts queued at
    // once. Each call carries the waiting acks; two parts never share a message.
    struct Case
    {
        const char* name;
        // Half a megabyte, 512 * 1024 = 524 288 bytes, stands for a file part; 16 bytes stands for
        // a small call.
        std::vector<std::size_t> bodies; // bytes of each call's payload, all queued at once
        std::vector<std::vector<std::string>> packets;
    };

    const std::string part_call = "upload.saveFilePart";
    const std::vector<Case> cases{
        {"a small call", {16}, {{"msg_container", "msgs_ack", "upload.saveFilePart"}}},
        {"a file part", {512 * 1024}, {{"msg_container", "msgs_ack", "upload.saveFilePart"}}},
        {"two file parts",
         {512 * 1024, 512 * 1024},
         {{"msg_container", "msgs_ack", "upload.saveFilePart"}, {"upload.saveFilePart"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MtLoopback loop;
        loop.set_handler(
            [](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
                if (r.query.is("help.getNearestDc"))
                    co_return ServerAnswer::value(tl::layer()
                                                      .make("nearestDc")
                                                      .set("country", "IT")
                                                      .set("this_dc", 2)
                                                      .set("nearest_dc", 2));
                co_return ServerAnswer::value(true);
            });
        Tap tap(loop.context());
        // Plain intermediate framing, because the tap decodes the server's direction with exactly
        // that.
        ClientSessionOptions options = loop.client_options(Framing::intermediate, false);
        options.port = tap.port();
        // Much longer than the test runs, so no timer sends the acknowledgements on their own and
        // they have to wait for a call.
        options.ack_delay = std::chrono::seconds(30);
        options.receive_updates = true; // calls go unwrapped
        Client client(loop, options);
        loop.run([&]() -> asio::awaitable<void> {
            auto calls = [&]() -> asio::awaitable<void> {
                co_await client.session.connect();
                EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
                tap.packets.clear(); // from here on: the answer above waits for its ack
                std::vector<std::shared_ptr<bool>> done;
                for (std::size_t i = 0; i < c.bodies.size(); ++i) {
                    tl::Object part = tl::layer().make(part_call);
                    part.set("file_id", std::int64_t{7})
                        .set("file_part", static_cast<std::int32_t>(i))
                        .set("bytes", tl::Bytes(std::string(c.bodies[i], 'x')));
                    auto flag = std::make_shared<bool>(false);
                    done.push_back(flag);
                    // Spawned instead of awaited one by one, so the calls are queued together and
                    // the session has both parts at hand when it decides what shares a message.
                    asio::co_spawn(co_await asio::this_coro::executor,
                                   answered_true(client.session, std::move(part), flag),
                                   asio::detached);
                }
                while (!std::all_of(done.begin(), done.end(), [](const auto& f) { return *f; }))
                    co_await sleep_ms(5);
                co_await client.session.close();
            };
            co_await (calls() && tap.run(loop.port(), client.session));
        });
        // Compares the whole list, so an extra packet, a separate acknowledgement or two parts in
        // one container each fail the case.
        EXPECT_EQ(tap.packets, c.packets);
    }
}

TEST(MtSession, FileAnswersSealedAndOpenedSideBySideReachTheirCallsInOrder)
{
    // Parts of different sizes, sealed on the server's runner and decrypted on the client's, several at
    // once: the smaller ones are ready first, yet messages leave in the order of their ids and each call
    // gets its own bytes.
    WorkerPool server_pool(4), client_pool(4);
    WorkerPoolRunner server_runner(server_pool), client_runner(client_pool);
    ServerOptions server_options;
    server_options.parse_runner = &server_runner;
    MtLoopback loop(server_options);
    const auto part_of = [](std::int64_t n) {
        // The size jumps with n: 128 KiB for part 0, 800 KiB for part 1 (7 * 96 + 128) and 704 KiB
        // for part 2 (6 * 96 + 128). The largest, 800 KiB, stays below the limit of 1 MiB asked
        // for in the call.
        std::string bytes((128 + (n * 7) % 8 * 96) * 1024, static_cast<char>('a' + n));
        // The first eight characters spell 10000000 + n, so each part names itself, besides being
        // filled with a letter of its own.
        bytes.replace(0, 8, std::to_string(10000000 + n));
        return bytes;
    };
    loop.set_handler(
        [&](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
            if (r.query.is("help.getNearestDc"))
                co_return ServerAnswer::value(
                    tl::layer().make("nearestDc").set("country", "IT").set("this_dc", 2).set("nearest_dc", 2));
            co_return ServerAnswer::value(tl::blank("upload.file")
                                              .set("type", tl::blank("storage.filePartial"))
                                              .set("bytes", tl::Bytes(part_of(r.query.get_long("offset")))));
        });
    Tap tap(loop.context());
    ClientSessionOptions options = loop.client_options(Framing::intermediate, false);
    options.port = tap.port();
    options.crypto_runner = &client_runner;
    Client client(loop, options);
    constexpr std::int64_t kParts = 16;
    std::vector<std::string> got(kParts);
    loop.run([&]() -> asio::awaitable<void> {
        auto calls = [&]() -> asio::awaitable<void> {
            co_await client.session.connect();
            EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
            auto fetch = [&](std::int64_t n) -> asio::awaitable<void> {
                // The offset carries the number of the part, not a position in bytes; the handler
                // passes it to part_of() to choose the contents.
                tl::Object call = tl::blank("upload.getFile")
                                      .set("location", tl::blank("inputDocumentFileLocation").set("id", n))
                                      .set("offset", n)
                                      .set("limit", 1048576);
                const tl::Value v = co_await client.session.invoke(std::move(call));
                got[static_cast<std::size_t>(n)] = std::string(v.as_object().get_str("bytes"));
            };
            // Two rounds of eight calls. Those of one round are in flight together, which lets
            // small parts overtake large ones on the runners.
            for (std::int64_t n = 0; n < kParts; n += 8)
                co_await (fetch(n) && fetch(n + 1) && fetch(n + 2) && fetch(n + 3) && fetch(n + 4) &&
                          fetch(n + 5) && fetch(n + 6) && fetch(n + 7));
            co_await client.session.close();
        };
        co_await (calls() && tap.run(loop.port(), client.session));
    });
    for (std::int64_t n = 0; n < kParts; ++n)
        EXPECT_TRUE(got[static_cast<std::size_t>(n)] == part_of(n)) << n;
    // At least one message for each part. Others, such as the answer to the first call, are in the
    // list as well, so the exact number is not checked.
    EXPECT_GE(tap.server_ids.size(), static_cast<std::size_t>(kParts));
    // is_sorted accepts equal neighbours, and the check below rules those out. Together they
    // demand ids that rise strictly in the order of arrival.
    EXPECT_TRUE(std::is_sorted(tap.server_ids.begin(), tap.server_ids.end()));
    EXPECT_EQ(std::adjacent_find(tap.server_ids.begin(), tap.server_ids.end()), tap.server_ids.end());
}

} // namespace
} // namespace qv::mtproto::net

namespace qv::mtproto::net {
namespace {

TEST(MtSession, UploadPartsOpenedSideBySideAreHandledInTheOrderTheyCame)
{
    // Large parts are sealed on the client's runner and decrypted on the server's, several at once, while
    // small calls beside them are handled at once: the handler still sees every call in the order it was made.
    WorkerPool server_pool(4), client_pool(4);
    WorkerPoolRunner server_runner(server_pool), client_runner(client_pool);
    ServerOptions server_options;
    server_options.parse_runner = &server_runner;
    MtLoopback loop(server_options);
    std::vector<std::int32_t> seen;
    loop.set_handler([&](const ServerRequest& r, std::shared_ptr<ServerSession>) -> asio::awaitable<ServerAnswer> {
        if (r.query.is("help.getNearestDc"))
            co_return ServerAnswer::value(
                tl::layer().make("nearestDc").set("country", "IT").set("this_dc", 2).set("nearest_dc", 2));
        const std::int32_t part = r.query.get_int("file_part");
        // The handler notes the part as soon as it is called, so the list shows the order in which
        // the server began the calls.
        seen.push_back(part);
        // Part i is filled with the letter 'a' + i % 26, so part 2 has to be all 'c'. Bytes mixed
        // up between parts make the answer false, which answered_true reports.
        const bool intact = r.query.get_str("bytes") == std::string(r.query.get_str("bytes").size(),
                                                                     static_cast<char>('a' + part % 26));
        co_return ServerAnswer::value(intact);
    });
    ClientSessionOptions options = loop.client_options(Framing::intermediate, false);
    options.receive_updates = true; // calls go unwrapped
    options.crypto_runner = &client_runner;
    Client client(loop, options);
    // Sizes chosen so a small call often follows a large one that is still being decrypted.
    const std::vector<std::size_t> sizes{512 * 1024, 16, 256 * 1024, 512 * 1024, 32, 64 * 1024, 512 * 1024, 8,
                                         128 * 1024, 512 * 1024, 512 * 1024, 24};
    loop.run([&]() -> asio::awaitable<void> {
        co_await client.session.connect();
        EXPECT_EQ(this_dc(co_await client.session.invoke(nearest_dc_call())), 2);
        std::vector<std::shared_ptr<bool>> done;
        // The loop index is both the file_part and the order of the calls, which gives the
        // sequence 0 to 11 that is compared at the end.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            tl::Object part = tl::layer().make("upload.saveFilePart");
            part.set("file_id", std::int64_t{7})
                .set("file_part", static_cast<std::int32_t>(i))
                .set("bytes", tl::Bytes(std::string(sizes[i], static_cast<char>('a' + i % 26))));
            auto flag = std::make_shared<bool>(false);
            done.push_back(flag);
            // No call waits for the one before it. Large and small parts are under way at the same
            // time, which is what could disturb their order.
            asio::co_spawn(co_await asio::this_coro::executor,
                           answered_true(client.session, std::move(part), flag),
                           asio::detached);
        }
        while (!std::all_of(done.begin(), done.end(), [](const auto& f) { return *f; }))
            co_await sleep_ms(5);
        co_await client.session.close();
    });
    std::vector<std::int32_t> sent(sizes.size());
    std::iota(sent.begin(), sent.end(), 0);
    // An exact match with 0 to 11, so a call that is lost, handled twice or overtaken by a smaller
    // one fails the test.
    EXPECT_EQ(seen, sent);
}

} // namespace
} // namespace qv::mtproto::net
