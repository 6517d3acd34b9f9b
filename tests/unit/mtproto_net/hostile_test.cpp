// Peers that break the protocol on purpose, on both halves: packets that decode into far more than they
// weigh, captured packets sent again, a server that refuses sequence numbers or connections, and answers
// smuggled into containers. Each case has one bounded outcome.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "mtproto/errors.h"
#include "mtproto/net/connection.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/envelope.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/msg_ids.h"
#include "mtproto/net/transport.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"
#include "support/log_capture.h"
#include "support/mt_loopback.h"

// The bytes this program holds on the heap through operator new, and their peak: what decoding a packet
// costs, whatever the sanitizer's allocator does beneath.
namespace {

std::atomic<std::int64_t> g_heap{0};
std::atomic<std::int64_t> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t size)
{
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!raw)
        throw std::bad_alloc();
    std::memcpy(raw, &size, sizeof size);
    const std::int64_t now = g_heap += static_cast<std::int64_t>(size);
    for (std::int64_t peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);)
        ;
    return raw + kHeader;
}

void counted_free(void* p) noexcept
{
    if (!p)
        return;
    auto* raw = static_cast<unsigned char*>(p) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    g_heap -= static_cast<std::int64_t>(size);
    std::free(raw);
}

} // namespace

void* operator new(std::size_t size)
{
    return counted_alloc(size);
}

void* operator new[](std::size_t size)
{
    return counted_alloc(size);
}

void operator delete(void* p) noexcept
{
    counted_free(p);
}

void operator delete[](void* p) noexcept
{
    counted_free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    counted_free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    counted_free(p);
}

namespace qv::mtproto::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using ::mtproto::ClientError;
using test::MtLoopback;
using test::nearest_dc_call;

constexpr std::int64_t kMiB = 1 << 20;

/// A client of the loopback server.
struct Client
{
    Client(MtLoopback& loop, ClientSessionOptions options)
        : session(loop.context().get_executor(), std::move(options), std::nullopt, {}, system_clock())
    {}

    ClientSession session;
};

/// How much more the heap held at its peak while `work` ran than before it.
template <class F> std::int64_t peak_growth(F&& work)
{
    const std::int64_t before = g_heap.load();
    g_peak = before;
    work();
    return g_peak.load() - before;
}

asio::awaitable<void> sleep_ms(int ms)
{
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

std::uint32_t id_of(const char* name)
{
    return tl::layer().find(name)->id;
}

void put_id(std::string& out, const char* name)
{
    put_le(out, id_of(name));
}

/// gzip_packed{data}, as a body.
std::string packed(const std::string& data)
{
    tl::Object gz = tl::layer().make("gzip_packed");
    gz.set("packed_data", tl::Bytes(tl::gzip(data, 9).value()));
    return tl::serialize(gz).value();
}

/// users.getUsers of `count` inputUserEmpty: 4 bytes each on the wire, an object each once read.
std::string get_users_call(int count)
{
    std::string out;
    put_id(out, "users.getUsers");
    put_le(out, tl::layer().vector_id());
    put_le(out, count);
    for (int i = 0; i < count; ++i)
        put_id(out, "inputUserEmpty");
    return out;
}

/// A Vector<User> answer of `count` users with no optional field: 20 bytes each, but every user holds a
/// slot for each of its constructor's fields once read.
std::string bare_users(int count)
{
    std::string out;
    put_le(out, tl::layer().vector_id());
    put_le(out, count);
    for (int i = 0; i < count; ++i) {
        put_id(out, "user");
        put_le(out, std::int32_t{0});
        put_le(out, std::int32_t{0});
        put_le(out, std::int64_t{1000 + i});
    }
    return out;
}

std::string long_vector(int count)
{
    std::string out;
    put_le(out, tl::layer().vector_id());
    put_le(out, count);
    for (int i = 0; i < count; ++i)
        put_le(out, std::int64_t{i});
    return out;
}

TEST(MtHostile, PacketsThatDecodeIntoFarMoreThanTheyWeighAreRefusedWithBoundedMemory)
{
    struct Case
    {
        const char* name;
        std::string body;
        const char* type;
        std::int64_t bound; // growth allowed while it is refused
    };

    const Case cases[] = {
        // 16 KB on the wire, 4 M objects once read: the calls a peer sends before any login check.
        {"a gzip_packed call of 4 M empty users", packed(get_users_call(4000000)), "Object", 16 * kMiB},
        // The answer a hostile server sends a client: each user is a slot per field of its constructor.
        {"a gzip_packed answer of 90 000 bare users", packed(bare_users(90000)), "Vector<User>", 80 * kMiB},
        {"a plain vector past the element cap", long_vector(100001), "Vector<long>", 2 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name).find("4 M") != std::string_view::npos) {
            EXPECT_LT(c.body.size(), 32u * 1024); // a small packet indeed
        }
        const auto buffer = std::make_shared<const std::string>(c.body);
        bool refused = false;
        const std::int64_t growth = peak_growth([&] {
            // The allowance a received packet of this size gets, as both halves give it.
            tl::Reader reader(tl::layer(),
                              buffer,
                              0,
                              buffer->size(),
                              {},
                              tl::ReadBudget::for_message(buffer->size()));
            auto value = reader.read(*tl::layer().type(c.type).value());
            refused = !value.ok();
        });
        EXPECT_TRUE(refused);
        EXPECT_LT(growth, c.bound);
    }
    // A real answer of the same kind still reads: bounds lie far above what Telegram sends.
    const auto real = std::make_shared<const std::string>(packed(bare_users(2000)));
    EXPECT_TRUE(tl::parse(tl::layer(), "Vector<User>", real).ok());
}

/// A peer speaking intermediate framing with a key the server knows, for messages no client would send.
struct RawPeer
{
    tcp::socket socket;
    Transport framer = Transport::client(Framing::intermediate, false, 0).value();
    Transport reader = Transport::client(Framing::intermediate, false, 0).value();
    AuthKey key;
    std::int64_t salt = 0;

    static asio::awaitable<RawPeer> open(std::uint16_t port, AuthKey key, std::int64_t salt)
    {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        RawPeer peer{std::move(s), Transport::client(Framing::intermediate, false, 0).value(),
                     Transport::client(Framing::intermediate, false, 0).value(), std::move(key), salt};
        co_await asio::async_write(peer.socket, asio::buffer(peer.framer.take_preamble()), asio::use_awaitable);
        co_return peer;
    }

    /// The framed packet of one encrypted message.
    std::string packet(std::int64_t session, std::int64_t msg_id, std::int32_t seqno, std::string_view body)
    {
        const MessageHeader h{salt, session, msg_id, seqno};
        return framer.frame(encrypt_message(key, Sender::client, h, body)).value();
    }

    asio::awaitable<void> send(const std::string& bytes)
    {
        co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    }

    /// The names of what the server sends within `ms` (containers opened), rpc_result as
    /// "rpc_result:<its result's name>".
    asio::awaitable<std::vector<std::string>> received(int ms)
    {
        std::vector<std::string> names;
        auto drain = [&]() -> asio::awaitable<void> {
            std::array<char, 65536> buf;
            for (;;) {
                auto [ec, n] =
                    co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
                reader.feed(std::string_view(buf.data(), n));
                while (auto p = reader.next().value()) {
                    auto m = decrypt_message(key, Sender::server, *p);
                    if (!m.ok())
                        continue;
                    note(m->body(), names);
                }
            }
        };
        (void)co_await (drain() || sleep_ms(ms));
        co_return names;
    }

    static void note(std::string_view body, std::vector<std::string>& names)
    {
        const auto* c = tl::layer().find(constructor_of(body));
        std::string name = c ? c->name : "?";
        if (name == "rpc_result" && body.size() >= 16) {
            const auto* inner = tl::layer().find(constructor_of(body.substr(12)));
            name += ":" + std::string(inner ? inner->name : "?");
        }
        names.push_back(std::move(name));
    }
};

/// A key the loopback server keeps, with the salt it expects.
asio::awaitable<std::pair<AuthKey, std::int64_t>> known_key(MtLoopback& loop)
{
    const AuthKey key = AuthKey::from_bytes(Secret(random_bytes(256))).value();
    loop.keys().put(key);
    const auto stored = co_await loop.keys().find(key.id());
    co_return std::make_pair(key, stored->salt);
}

std::string call_body()
{
    return tl::serialize(nearest_dc_call()).value();
}

int count_of(const std::vector<std::string>& names, std::string_view name)
{
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

TEST(MtHostile, AmplifyingCallsCostTheirSenderAnErrorAndNobodyElseAnything)
{
    MtLoopback loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto [key, salt] = co_await known_key(loop);
        RawPeer peer = co_await RawPeer::open(loop.port(), key, salt);
        MessageIds ids(system_clock());
        const std::int64_t session = random_long();
        const std::string bomb = packed(get_users_call(4000000));
        std::string bytes;
        for (int i = 0; i < 5; ++i)
            bytes += peer.packet(session, ids.next_client(), 2 * i + 1, bomb);
        co_await peer.send(bytes);
        // Meanwhile an ordinary client is served as always.
        Client client(loop, loop.client_options());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ((co_await client.session.invoke(nearest_dc_call())).as_object().get_int("this_dc"), 2);
        const auto names = co_await peer.received(3000);
        EXPECT_EQ(count_of(names, "rpc_result:rpc_error"), 5) << ::testing::PrintToString(names);
        co_await client.session.close();
    });
    EXPECT_EQ(loop.calls("users.getUsers"), 0u);
    EXPECT_EQ(loop.calls("help.getNearestDc"), 3u);
}

TEST(MtHostile, ACapturedPacketIsAnsweredOnceOnAnyConnectionAndAfterAnySession)
{
    struct Case
    {
        const char* name;
        bool other_session_first; // the client moved on to another session before the replay
    };

    for (const Case c : {Case{"on another connection", false}, Case{"after another session", true}}) {
        SCOPED_TRACE(c.name);
        MtLoopback loop;
        loop.run([&]() -> asio::awaitable<void> {
            auto [key, salt] = co_await known_key(loop);
            MessageIds ids(system_clock());
            const std::int64_t session = random_long();
            RawPeer first = co_await RawPeer::open(loop.port(), key, salt);
            const std::string captured = first.packet(session, ids.next_client(), 1, call_body());
            co_await first.send(captured);
            EXPECT_EQ(count_of(co_await first.received(500), "rpc_result:nearestDc"), 1);

            RawPeer second = co_await RawPeer::open(loop.port(), key, salt);
            if (c.other_session_first) {
                co_await second.send(second.packet(random_long(), ids.next_client(), 1, call_body()));
                EXPECT_EQ(count_of(co_await second.received(500), "rpc_result:nearestDc"), 1);
            }
            // The same bytes, as an eavesdropper would send them again (framing is not encrypted).
            co_await second.send(captured);
            EXPECT_EQ(count_of(co_await second.received(500), "rpc_result:nearestDc"), 0);
            co_await first.send(captured);
            EXPECT_EQ(count_of(co_await first.received(300), "rpc_result:nearestDc"), 0);
        });
        EXPECT_EQ(loop.calls("help.getNearestDc"), c.other_session_first ? 2u : 1u);
    }
}

TEST(MtHostile, AReplayStaysRefusedAfterItsSessionIsEvictedAndAfterARestart)
{
    // A registry full of other sessions forgets the captured one while its ids are still fresh.
    {
        SessionRegistry registry(2, 16);
        MessageIds ids(system_clock());
        const std::int64_t now = ids.now();
        const std::int64_t key = 7, other_key = 8;
        const std::int64_t captured = ids.next_client();
        EXPECT_TRUE(registry.first_time(key, 1, captured, now));
        EXPECT_TRUE(registry.first_time(key, 2, ids.next_client(), now));
        EXPECT_TRUE(registry.first_time(key, 3, ids.next_client(), now));
        ASSERT_FALSE(registry.knows(key, 1));
        EXPECT_FALSE(registry.first_time(key, 1, captured, now)) << "the evicted session's packet again";
        EXPECT_TRUE(registry.first_time(key, 1, ids.next_client(), now)) << "its client goes on";
        EXPECT_TRUE(registry.first_time(other_key, 4, captured, now)) << "another key is not held by it";
    }
    // A packet captured before the server restarted.
    MtLoopback loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto [key, salt] = co_await known_key(loop);
        MessageIds ids(system_clock());
        const std::int64_t session = random_long();
        RawPeer before = co_await RawPeer::open(loop.port(), key, salt);
        const std::string captured = before.packet(session, ids.next_client(), 1, call_body());
        co_await before.send(captured);
        EXPECT_EQ(count_of(co_await before.received(500), "rpc_result:nearestDc"), 1);
        co_await sleep_ms(10);
        co_await loop.restart();
        RawPeer after = co_await RawPeer::open(loop.port(), key, salt);
        co_await after.send(captured);
        const auto refused = co_await after.received(500);
        EXPECT_EQ(count_of(refused, "rpc_result:nearestDc"), 0) << ::testing::PrintToString(refused);
        // The client itself, with an id made now, is served by the new run.
        co_await after.send(after.packet(session, ids.next_client(), 3, call_body()));
        EXPECT_EQ(count_of(co_await after.received(500), "rpc_result:nearestDc"), 1);
    });
    EXPECT_EQ(loop.calls("help.getNearestDc"), 2u);
}

TEST(MtHostile, KeyExchangesOfOneAddressWaitTheirTurnAndABurstBeyondIsRefused)
{
    ServerOptions options;
    options.key_exchanges_per_second = 0.5;
    options.key_exchange_burst = 2;
    MtLoopback loop(options);
    int served = 0, refused = 0;
    loop.run([&]() -> asio::awaitable<void> {
        auto one = [&](int retries) -> asio::awaitable<void> {
            auto o = loop.client_options();
            o.connection_retries = retries;
            o.request_timeout = std::chrono::seconds(30);
            Client client(loop, o);
            try {
                EXPECT_EQ((co_await client.session.invoke(nearest_dc_call())).as_object().get_int("this_dc"), 2);
                ++served;
            } catch (const ClientError&) {
                ++refused;
            }
            co_await client.session.close();
        };
        // Two at once, two more waiting their turns (2 s and 4 s), then a fifth beyond the waiting burst.
        auto four = [&]() -> asio::awaitable<void> {
            co_await (one(3) && one(3) && one(3) && one(3));
        };
        auto fifth = [&]() -> asio::awaitable<void> {
            co_await sleep_ms(1000);
            co_await one(1);
            EXPECT_EQ(refused, 1) << "the fifth exchange is refused at once";
        };
        co_await (four() && fifth());
    });
    EXPECT_EQ(served, 4);
    EXPECT_EQ(refused, 1);
}

TEST(MtHostile, ASequenceNumberRefusalKeepsEveryCallInFlightAlive)
{
    for (const RequestFault refusal : {RequestFault::seqno_too_low, RequestFault::seqno_too_high}) {
        SCOPED_TRACE(refusal == RequestFault::seqno_too_low ? "32" : "33");
        MtLoopback loop;
        int refused = 0;
        loop.server().set_fault_hook([&](const ServerRequest& r) {
            // The second call is refused once; the first is still being answered meanwhile.
            if (r.query.is("help.getNearestDc") && loop.calls("help.getNearestDc") >= 1 && refused == 0) {
                ++refused;
                return refusal;
            }
            return RequestFault::none;
        });
        loop.set_handler([&](const ServerRequest& r, std::shared_ptr<ServerSession> s) -> asio::awaitable<ServerAnswer> {
            if (loop.calls("help.getNearestDc") == 1)
                co_await sleep_ms(400); // the first answer comes after the refusal of the second
            tl::Object dc = tl::layer().make("nearestDc");
            dc.set("country", "IT").set("this_dc", s->dc_id()).set("nearest_dc", s->dc_id());
            (void)r;
            co_return ServerAnswer::value(std::move(dc));
        });
        auto options = loop.client_options();
        options.request_timeout = std::chrono::milliseconds(3000);
        Client client(loop, options);
        int answered = 0;
        loop.run([&]() -> asio::awaitable<void> {
            co_await client.session.connect();
            const std::int64_t session = client.session.session_id();
            auto one = [&]() -> asio::awaitable<void> {
                (void)co_await client.session.invoke(nearest_dc_call());
                ++answered;
            };
            auto later = [&]() -> asio::awaitable<void> {
                co_await sleep_ms(100);
                co_await one();
            };
            co_await (one() && later());
            EXPECT_EQ(client.session.session_id(), session); // corrected in place, not a new session
            co_await client.session.close();
        });
        EXPECT_EQ(answered, 2);
        EXPECT_EQ(refused, 1);
    }
}

TEST(MtHostile, TooManyConnectionsBacksOffTwiceAsLongEachTimeAcrossConnections)
{
    MtLoopback loop;
    int floods = 0;
    loop.server().set_fault_hook([&](const ServerRequest&) {
        // Four refusals, an answer, then one more refusal.
        const int n = ++floods;
        return n <= 4 || n == 6 ? RequestFault::too_many_connections : RequestFault::none;
    });
    test::LogCapture log("mtproto.network");
    auto options = loop.client_options();
    options.retry_delay = std::chrono::milliseconds(20);
    options.max_retry_delay = std::chrono::milliseconds(120);
    options.request_retries = 10;
    Client client(loop, options);
    loop.run([&]() -> asio::awaitable<void> {
        (void)co_await client.session.invoke(nearest_dc_call());
        (void)co_await client.session.invoke(nearest_dc_call());
        co_await client.session.close();
    });
    std::vector<std::string> waits;
    for (const auto& m : log.messages()) {
        if (const auto at = m.find("transport error -429: waiting "); at != std::string::npos)
            waits.push_back(m.substr(at + 30));
    }
    // Doubling up to the ceiling, and from the start again once an answer came.
    const std::vector<std::string> expected{"20 ms", "40 ms", "80 ms", "120 ms", "20 ms"};
    EXPECT_EQ(waits, expected);
}

TEST(MtHostile, SessionServiceCallsAreAnsweredAsTelegramAnswersThem)
{
    MtLoopback loop;
    loop.set_handler([](const ServerRequest&, std::shared_ptr<ServerSession> s) -> asio::awaitable<ServerAnswer> {
        co_await sleep_ms(300); // long enough to be dropped while it runs
        tl::Object dc = tl::layer().make("nearestDc");
        dc.set("country", "IT").set("this_dc", s->dc_id()).set("nearest_dc", s->dc_id());
        co_return ServerAnswer::value(std::move(dc));
    });
    loop.run([&]() -> asio::awaitable<void> {
        auto [key, salt] = co_await known_key(loop);
        RawPeer peer = co_await RawPeer::open(loop.port(), key, salt);
        MessageIds ids(system_clock());
        const std::int64_t session = random_long(), other = random_long();
        std::int32_t seqno = 1;
        auto send = [&](const tl::Object& o) -> asio::awaitable<std::int64_t> {
            const std::int64_t id = ids.next_client();
            co_await peer.send(peer.packet(session, id, seqno, tl::serialize(o).value()));
            seqno += 2;
            co_return id;
        };
        // Another session of this key, known to the server.
        tl::Object ping = tl::layer().make("ping");
        ping.set("ping_id", std::int64_t{1});
        const std::string in_other = peer.packet(other, ids.next_client(), 1, tl::serialize(ping).value());
        co_await peer.send(in_other);
        (void)co_await peer.received(200);

        struct Case
        {
            const char* name;
            tl::Object call;
            const char* answer;
        };
        tl::Object destroy_known = tl::layer().make("destroy_session");
        destroy_known.set("session_id", other);
        tl::Object destroy_unknown = tl::layer().make("destroy_session");
        destroy_unknown.set("session_id", random_long());
        tl::Object drop_unknown = tl::layer().make("rpc_drop_answer");
        drop_unknown.set("req_msg_id", std::int64_t{4});
        const Case cases[] = {
            {"destroy a session it knows", destroy_known, "destroy_session_ok"},
            {"destroy a session it never saw", destroy_unknown, "destroy_session_none"},
            {"drop an answer to no call", drop_unknown, "rpc_result:rpc_answer_unknown"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            (void)co_await send(c.call);
            EXPECT_EQ(count_of(co_await peer.received(300), c.answer), 1);
        }
        // A call dropped while it runs is never answered.
        const tl::Object call = nearest_dc_call();
        const std::int64_t running = co_await send(call);
        co_await sleep_ms(50);
        tl::Object drop = tl::layer().make("rpc_drop_answer");
        drop.set("req_msg_id", running);
        (void)co_await send(drop);
        const auto after_drop = co_await peer.received(600);
        EXPECT_EQ(count_of(after_drop, "rpc_result:rpc_answer_dropped_running"), 1);
        EXPECT_EQ(count_of(after_drop, "rpc_result:nearestDc"), 0);
        // A destroyed key is gone: its next packet meets -404.
        const tl::Object destroy_key = tl::layer().make("destroy_auth_key");
        (void)co_await send(destroy_key);
        EXPECT_EQ(count_of(co_await peer.received(300), "destroy_auth_key_ok"), 1);
        EXPECT_FALSE((co_await loop.keys().find(key.id())).has_value());
    });
}

/// A server that answers a client it gave a key with messages it makes itself: answers smuggled into
/// containers, answers that decode into far more than they weigh. Serves one connection.
struct ScriptedServer
{
    using Reply = std::function<std::vector<std::string>(const MessageHeader& call, MessageIds& ids)>;

    explicit ScriptedServer(asio::io_context& ioc)
        : acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0})
    {}

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    /// Seals `body` as the server's message in the call's session.
    std::string sealed(const MessageHeader& call, std::int64_t msg_id, std::int32_t seqno, std::string_view body)
    {
        return encrypt_message(key, Sender::server, {call.salt, call.session_id, msg_id, seqno}, body);
    }

    asio::awaitable<void> serve(Reply reply)
    {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto conn = co_await Connection::accept(std::move(socket), std::chrono::seconds(5));
        MessageIds ids(system_clock());
        for (;;) {
            const std::string packet = co_await conn->receive();
            auto m = decrypt_message(key, Sender::client, packet);
            if (!m.ok())
                continue;
            // The call is the message that is no container and no ack (a container carries it otherwise).
            std::vector<MessageHeader> calls;
            if (starts_with(m->body(), "msg_container")) {
                for (const Envelope& e : unpack_container(envelope_of(*m)).value())
                    if (e.seqno % 2 == 1 && !starts_with(e.body(), "msgs_ack"))
                        calls.push_back({m->header.salt, m->header.session_id, e.msg_id, e.seqno});
            } else if (m->header.seqno % 2 == 1) {
                calls.push_back(m->header);
            }
            for (const MessageHeader& call : calls)
                for (const std::string& out : reply(call, ids))
                    co_await conn->send(out);
        }
    }

    tcp::acceptor acceptor;
    AuthKey key = AuthKey::from_bytes(Secret(random_bytes(256))).value();
};

ClientSessionOptions scripted_options(std::uint16_t port)
{
    ClientSessionOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.framing = Framing::intermediate;
    o.obfuscated = false;
    o.request_timeout = std::chrono::milliseconds(3000);
    o.connection_retries = 1;
    o.request_retries = 0;
    return o;
}

std::string nearest_dc_answer(std::int64_t req_msg_id, int dc)
{
    tl::Object answer = tl::layer().make("nearestDc");
    answer.set("country", "IT").set("this_dc", dc).set("nearest_dc", dc);
    return pack_rpc_result(req_msg_id, tl::serialize(answer).value());
}

TEST(MtHostile, AnswersSmuggledIntoContainersAreDroppedAndTheTrueOneCounts)
{
    struct Case
    {
        const char* name;
        std::int64_t inner_age; // seconds before now
        bool above_container;   // the inner id lies above the container's
    };

    for (const Case c : {Case{"older than the time window", 400, false}, Case{"above its container's id", 0, true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        ScriptedServer server(ioc);
        ScriptedServer::Reply reply = [&](const MessageHeader& call, MessageIds& ids) {
            const std::int64_t container_id = ids.next_server(false);
            const std::int64_t now_id = ids.next_server(true);
            const std::int64_t inner_id =
                c.above_container ? container_id + 4 : now_id - (c.inner_age << 32);
            const std::vector<OutMessage> inner{{inner_id, 1, nearest_dc_answer(call.msg_id, 7), 0}};
            return std::vector<std::string>{server.sealed(call, container_id, 2, pack_container(inner)),
                                            server.sealed(call, ids.next_server(true), 3,
                                                          nearest_dc_answer(call.msg_id, 2))};
        };
        ClientSession session(ioc.get_executor(), scripted_options(server.port()), server.key, {}, system_clock());
        int this_dc = 0;
        asio::co_spawn(ioc, server.serve(reply), asio::detached);
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
            this_dc = (co_await session.invoke(nearest_dc_call())).as_object().get_int("this_dc");
            co_await session.close();
            ioc.stop();
        }, asio::detached);
        ioc.run_for(std::chrono::seconds(10));
        EXPECT_EQ(this_dc, 2); // the smuggled 7 never counted
    }
}

TEST(MtHostile, AnAnswerThatDecodesIntoFarMoreThanItWeighsFailsItsCallWithBoundedMemory)
{
    asio::io_context ioc;
    ScriptedServer server(ioc);
    const std::string bomb = packed(bare_users(90000));
    ScriptedServer::Reply reply = [&](const MessageHeader& call, MessageIds& ids) {
        return std::vector<std::string>{
            server.sealed(call, ids.next_server(true), 1, pack_rpc_result(call.msg_id, bomb))};
    };
    ClientSession session(ioc.get_executor(), scripted_options(server.port()), server.key, {}, system_clock());
    std::string outcome;
    tl::Object call = tl::layer().make("users.getUsers");
    call.set("id", tl::List{tl::Value(tl::layer().make("inputUserSelf"))});
    const std::int64_t growth = peak_growth([&] {
        asio::co_spawn(ioc, server.serve(reply), asio::detached);
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
            try {
                (void)co_await session.invoke(call);
                outcome = "answered";
            } catch (const ClientError& e) {
                outcome = std::string(e.kind_name());
            }
            co_await session.close();
            ioc.stop();
        }, asio::detached);
        ioc.run_for(std::chrono::seconds(10));
    });
    EXPECT_EQ(outcome, "UnexpectedAnswerError") << outcome;
    EXPECT_LT(growth, 80 * kMiB);
}

} // namespace
} // namespace qv::mtproto::net
