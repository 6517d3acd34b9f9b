// The simulated Telegram on the wire: our engine's client half against the wire front end in process (the
// rules, the fault hooks, keys kept in the store), and the reference client (the npm package `telegram`)
// against a running `qv-tgsim serve`.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/worker_pool.h"
#include "mtproto/errors.h"
#include "mtproto/net/client_session.h"
#include "mtproto/net/net_client.h"
#include "mtproto/net/srp.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/sim/wire/server_key.h"
#include "mtproto/sim/wire/tl_map.h"
#include "mtproto/sim/wire/wire_server.h"
#include "mtproto/tl/layer.h"
#include "support/interop.h"
#include "support/log_capture.h"
#include "support/loop_run.h"
#include "support/test_data.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace net = qv::mtproto::net;
namespace sim = mtproto::sim;
namespace tl = qv::mtproto::tl;
using json = nlohmann::json;
using mtproto::RpcError;
using sim::wire::blank;

// Tests the simulated Telegram at the level of its wire protocol, first inside one process and
// then through a child that serves the store. Cloud seeds that store with an app, an account and a
// channel. SimWire runs the front end and the test's coroutines on one io_context, so a body that
// blocked would also stall the server it talks to. For outside clients the test seeds the store,
// the child serves it, and a Node or Python script logs in and prints a JSON line to check. The
// last test sends news from further processes and expects a served bot to hear each item once.
constexpr int kApiId = 4242;
constexpr const char* kApiHash = "0123456789abcdef0123456789abcdef";
constexpr const char* kPhone = "+390000000001";
constexpr const char* kPassword = "correct horse";

// The process id keeps test processes that run side by side apart. Leftovers under the same name
// are deleted first, so calling this twice with one name in a process wipes what the first call's
// user stored.
fs::path scratch_dir(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("qv-sim-wire-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

/// A store with an app, a user with a two-step password on DC 2, a channel with one post, and a bot.
struct Cloud
{
    explicit Cloud(const fs::path& dir)
        : store(dir)
    {
        auto opened = sim::Store::open(store, true);
        server = std::make_shared<sim::Server>(std::move(opened).value(), sim::ServerOptions{});
        auto& admin = server->admin();
        EXPECT_TRUE(admin.add_app(kApiId, kApiHash, "tests").ok());
        sim::UserSpec user;
        user.phone = kPhone;
        user.first_name = "Owner";
        // The password makes every login two steps: the right code alone is answered with
        // SESSION_PASSWORD_NEEDED.
        user.password = kPassword;
        owner = admin.add_user(user).value();
        sim::ChannelSpec film;
        film.owner = kPhone;
        film.title = "Film";
        // add_channel returns the bare id. The marked form is kept because that is what the admin
        // calls and PeerRef are given here to name the chat.
        channel = mtproto::marked_channel(admin.add_channel(film).value());
        EXPECT_TRUE(admin.post_text(std::to_string(channel), "first post", kPhone).ok());
    }

    fs::path store;
    std::shared_ptr<sim::Server> server;
    std::int64_t owner = 0;
    mtproto::PeerId channel = 0;
};

/// The wire front end on free loopback ports, driven by the test's io_context.
class SimWire : public ::testing::Test
{
protected:
    SimWire()
        : cloud(scratch_dir("inproc"))
        , key(sim::wire::ensure_server_key(cloud.store).value())
        , runner(pool)
    {
        // start_wire can use ASSERT because it is a void function, but a failure in it does not
        // stop this constructor.
        start_wire();
    }

    // The wire is stopped first, as that needs a working loop; the pool and the directory go once
    // nothing is served any more.
    ~SimWire() override
    {
        stop_wire();
        pool.stop();
        fs::remove_all(cloud.store);
    }

    void start_wire()
    {
        sim::wire::WireOptions options;
        // Port 0 lets the system choose, so tests can run side by side. The real ports are then
        // read from the server's table.
        options.first_port = 0;
        options.engine.key_exchange_timeout = std::chrono::milliseconds(2000);
        wire =
            std::make_unique<sim::wire::WireServer>(ioc.get_executor(), cloud.server, key, runner, options);
        ASSERT_TRUE(wire->start().ok());
    }

    void stop_wire()
    {
        // Stopping is a coroutine and has to finish on the loop before the server is destroyed.
        // With no server the call does nothing, so the destructor may follow a stop made by a
        // test.
        if (wire)
            run([this]() -> asio::awaitable<void> { co_await wire->stop(); });
        wire.reset();
    }

    net::ClientSessionOptions options_for(int dc) const
    {
        net::ClientSessionOptions o;
        o.host = "127.0.0.1";
        // The table starts with DC 1, so DC 2 is entry 1. The ports can change with a restart,
        // which is why each session asks for new options.
        o.port = static_cast<std::uint16_t>(wire->table().at(static_cast<std::size_t>(dc - 1)).port);
        o.dc_id = dc;
        // The client is given the public half of the store's key, the one the front end was
        // started with.
        o.server_keys = {key.public_key()};
        o.profile = {kApiId, "tests", "Linux", "1.0", "en", "", "en"};
        o.request_timeout = std::chrono::milliseconds(5000);
        o.connect_timeout = std::chrono::milliseconds(5000);
        // Short, so that the tests that force a reconnect do not spend their time waiting.
        o.retry_delay = std::chrono::milliseconds(50);
        return o;
    }

    /// Runs `body` on the loop until it ends (bounded), rethrowing what it threw.
    void run(std::function<asio::awaitable<void>()> body)
    {
        // `body` is held by this function for as long as it drives the coroutine. A lambda
        // coroutine reads its captures from the closure, so the closure must not end first.
        auto done = asio::co_spawn(ioc, body(), asio::use_future);
        // An earlier run may have left the io_context stopped, and then run_for would return at
        // once without running anything.
        ioc.restart();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The coroutine advances only while this thread runs the loop, so the future is polled
        // between slices of 20 ms. Waiting on it directly would block for good; 60 s is the limit
        // for a body that hangs.
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until)
            ioc.run_for(std::chrono::milliseconds(20));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the test body hung";
        done.get();
    }

    /// The raw name of the refusal `call` meets, or "ok".
    static asio::awaitable<std::string> outcome(net::ClientSession& session, tl::Object call)
    {
        // An RpcError is turned into its name, number included, as in FLOOD_WAIT_17. Any other
        // exception passes through to run() and fails the test.
        try {
            (void)co_await session.invoke(std::move(call));
            co_return "ok";
        } catch (const RpcError& e) {
            co_return e.raw_name();
        }
    }

    static tl::Object send_code()
    {
        return blank("auth.sendCode")
            .set("phone_number", kPhone)
            .set("api_id", kApiId)
            .set("api_hash", kApiHash)
            .set("settings", blank("codeSettings"));
    }

    /// auth.checkPassword with an SRP proof of `password` for a fresh account.getPassword.
    static asio::awaitable<std::string> check_password(net::ClientSession& session, std::string_view password)
    {
        // The state is fetched anew for each attempt, because the proof must carry the srp_id and
        // answer the srp_B of one server reply.
        const tl::Value state = co_await session.invoke(blank("account.getPassword"));
        const auto& o = state.as_object();
        const auto& algo = o.get_object("current_algo");
        const net::SrpParams params{std::string(algo.get_str("salt1")),
                                    std::string(algo.get_str("salt2")),
                                    algo.get_int("g"),
                                    std::string(algo.get_str("p"))};
        // The password goes into the computation here; what is sent is the proof, A and M1, with
        // the id of the challenge.
        const auto proof = net::srp_client_check(password, params, o.get_str("srp_B"));
        EXPECT_TRUE(proof.ok());
        co_return co_await outcome(session,
                                   blank("auth.checkPassword")
                                       .set("password",
                                            blank("inputCheckPasswordSRP")
                                                .set("srp_id", o.get_long("srp_id"))
                                                .set("A", proof->A)
                                                .set("M1", proof->M1)));
    }

    /// Signs `session` (on DC 2) in as the owner: code from the store, then the password.
    asio::awaitable<void> sign_in(net::ClientSession& session)
    {
        const tl::Value sent = co_await session.invoke(send_code());
        const std::string hash(sent.as_object().get_str("phone_code_hash"));
        // The store is asked for the code after auth.sendCode has created it. This takes the place
        // of reading it on a phone.
        const auto code = cloud.server->admin().last_code(kPhone).value();
        {
            const std::string got = co_await outcome(session,
                                                     blank("auth.signIn")
                                                         .set("phone_number", kPhone)
                                                         .set("phone_code_hash", hash)
                                                         .set("phone_code", code.code));
            // The right code is not enough for an account with a password; the login is complete
            // after the proof below.
            EXPECT_EQ(got, "SESSION_PASSWORD_NEEDED");
        }
        {
            const std::string got = co_await check_password(session, kPassword);
            EXPECT_EQ(got, "ok");
        }
    }

    // Declared first and so destroyed last, after the wire that uses its executor. The key is read
    // from the cloud's store and the runner is built on the pool, so these must also keep their
    // order.
    asio::io_context ioc;
    Cloud cloud;
    net::RsaPrivateKey key;
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner;
    std::unique_ptr<sim::wire::WireServer> wire;
};

TEST_F(SimWire, LoginMeetsTheSimulatorsRulesOnTheWire)
{
    // Only the DC 2 session gets these events. The DC 4 session below has none, so its key is not
    // counted.
    int keys_agreed = 0;
    net::ClientSessionEvents events;
    events.on_auth_key = [&](const net::AuthKey&) {
        ++keys_agreed;
    };
    run([&]() -> asio::awaitable<void> {
        // The account lives on DC 2: a first login elsewhere is sent there.
        net::ClientSession dc4(ioc.get_executor(), options_for(4), std::nullopt, {}, qv::system_clock());
        {
            const std::string got = co_await outcome(dc4, send_code());
            EXPECT_EQ(got, "PHONE_MIGRATE_2");
        }
        co_await dc4.close();

        net::ClientSession session(
            ioc.get_executor(), options_for(2), std::nullopt, events, qv::system_clock());
        {
            // The connection has a key by now but no account behind it, which is a different
            // refusal from the one for an unsupported method.
            const std::string got = co_await outcome(session, blank("updates.getState"));
            EXPECT_EQ(got, "AUTH_KEY_UNREGISTERED");
        }
        {
            // The call can be built from the schema, but the simulator does not serve it and says
            // so by name.
            const std::string got =
                co_await outcome(session, blank("messages.getStickers").set("emoticon", "x"));
            EXPECT_EQ(got, "METHOD_INVALID");
        }
        const tl::Value sent = co_await session.invoke(send_code());
        const std::string hash(sent.as_object().get_str("phone_code_hash"));
        const auto code = cloud.server->admin().last_code(kPhone).value();
        // The code is copied into the request before the coroutine is returned, so `given` need
        // not live until the answer comes.
        const auto sign_in_with = [&](std::string_view given) {
            return outcome(session,
                           blank("auth.signIn")
                               .set("phone_number", kPhone)
                               .set("phone_code_hash", hash)
                               .set("phone_code", std::string(given)));
        };
        {
            // The real code might happen to be 00000. The wrong one is then 11111, so the refusal
            // is tested whatever the store produced.
            std::string wrong = "00000";
            if (code.code == wrong)
                wrong = "11111";
            const std::string got = co_await sign_in_with(wrong);
            EXPECT_EQ(got, "PHONE_CODE_INVALID");
        }
        {
            // The wrong attempt must not have used the code up: the same phone_code_hash still
            // works with the right one.
            const std::string got = co_await sign_in_with(code.code);
            EXPECT_EQ(got, "SESSION_PASSWORD_NEEDED");
        }
        {
            const std::string_view wrong = "wrong horse";
            // A failed proof leaves the login open, so the right password is accepted next without
            // a new code.
            const std::string got = co_await check_password(session, wrong);
            EXPECT_EQ(got, "PASSWORD_HASH_INVALID");
        }
        {
            const std::string got = co_await check_password(session, kPassword);
            EXPECT_EQ(got, "ok");
        }
        // Signed in: the key now answers for the account.
        {
            const std::string got = co_await outcome(session, blank("updates.getState"));
            EXPECT_EQ(got, "ok");
        }
        tl::List self_id; // no braced list inside co_await: GCC 12 cannot keep its array in the frame
        self_id.emplace_back(blank("inputUserSelf"));
        // The simulator must resolve inputUserSelf to the account that is bound to this key.
        const tl::Value me = co_await session.invoke(blank("users.getUsers").set("id", std::move(self_id)));
        EXPECT_EQ(me.as_list().at(0).as_object().get_long("id"), cloud.owner);
        EXPECT_TRUE(me.as_list().at(0).as_object().get_bool("self"));
        co_await session.close();
    });
    // The refusals, the wrong attempts and the login all went over one key, so logging in did not
    // make the client agree a new one.
    EXPECT_EQ(keys_agreed, 1);

    // The keys the wire agreed are in the store, owner-only; a restarted front end still knows them.
    struct stat st
    {
    };

    // The mask 0777 drops the file type from st_mode and leaves the permission bits; 0600 is
    // reading and writing for the owner alone.
    ASSERT_EQ(::stat((cloud.store / "sim.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((cloud.store / sim::wire::kServerKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(cloud.server->admin().sessions().value().size(), 2u);
}

TEST_F(SimWire, FaultHooksReachTheClientAsTelegramWouldSendThem)
{
    int keys_lost = 0;
    net::ClientSessionEvents events;
    // Counts the times the client gives up its key. Of all the faults below, only the revoked key
    // may cause that.
    events.on_auth_key_lost = [&] {
        ++keys_lost;
    };
    run([&]() -> asio::awaitable<void> {
        net::ClientSession session(
            ioc.get_executor(), options_for(2), std::nullopt, events, qv::system_clock());
        co_await sign_in(session);
        // Builds a new request on each use, because outcome() moves the object it is given into
        // the call.
        const auto dialogs = [] {
            return blank("messages.getDialogs").set("offset_peer", blank("inputPeerEmpty")).set("limit", 10);
        };
        // A flood wait on one method: the client hears it with its seconds, other methods pass.
        sim::Match match;
        match.method = "messages.getDialogs";
        // The returned handle identifies the fault, so that its hits can be counted afterwards.
        const auto flood = cloud.server->faults().add(match, sim::Action::flood(17));
        {
            const std::string got = co_await outcome(session, dialogs());
            EXPECT_EQ(got, "FLOOD_WAIT_17");
        }
        EXPECT_EQ(cloud.server->faults().hits(flood), 1);
        // The same call passes now, so the fault applied to one request and was then spent.
        const tl::Value listed = co_await session.invoke(dialogs());
        EXPECT_EQ(listed.as_object().get_list("dialogs").size(), 1u);

        // A delayed answer still arrives; a bad salt is corrected and the call resent.
        match.method = "updates.getState";
        (void)cloud.server->faults().add(match, sim::Action::delay(std::chrono::milliseconds(300)));
        // The clock is read before the call. Only a lower bound is checked afterwards, since a
        // loaded machine may take longer than the 300 ms.
        const auto before = std::chrono::steady_clock::now();
        {
            const std::string got = co_await outcome(session, blank("updates.getState"));
            EXPECT_EQ(got, "ok");
        }
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
        bool salted = false;
        // exchange returns the old value: the first request finds false and gets the bad salt, and
        // later ones find true and pass. The call that the client sends again is therefore
        // answered.
        wire->dc(2).set_fault_hook([&](const net::ServerRequest&) {
            return std::exchange(salted, true) ? net::RequestFault::none : net::RequestFault::bad_server_salt;
        });
        const std::int64_t old_salt = session.server_salt();
        {
            const std::string got = co_await outcome(session, blank("updates.getState"));
            EXPECT_EQ(got, "ok");
        }
        // A changed salt shows that the client took over the server's correction and did not just
        // repeat the call.
        EXPECT_NE(session.server_salt(), old_salt);
        // The hook holds a reference to a local of this coroutine, so it is removed before the
        // test goes on.
        wire->dc(2).set_fault_hook({});

        // A stored transport error reaches the client as its four bytes: -429 makes it back off and send
        // the call again on a new connection.
        match.method = "help.getNearestDc";
        const auto too_many = cloud.server->faults().add(match, sim::Action::transport(-429));
        // The capture must exist before the call, as the log line is written while the call is
        // being retried.
        qv::test::LogCapture log("mtproto.network");
        {
            const std::string got = co_await outcome(session, blank("help.getNearestDc"));
            EXPECT_EQ(got, "ok");
        }
        // One hit means that the second attempt was answered, and the caller saw "ok" without
        // noticing the first.
        EXPECT_EQ(cloud.server->faults().hits(too_many), 1);
        EXPECT_TRUE(log.contains("answered transport error -429"));

        // A connection dropped at its next packet: the call is sent again on a new one.
        wire->dc(2).drop_after_packets(1);
        {
            const std::string got = co_await outcome(session, blank("updates.getState"));
            EXPECT_EQ(got, "ok");
        }

        // A revoked key meets -404: the client makes a new key, which is signed in to nothing.
        EXPECT_TRUE(co_await wire->revoke_key(session.auth_key()->id()));
        {
            // The call ends with a refusal and not a hang: the client recovers with a new key, but
            // the login belonged to the old one.
            const std::string got = co_await outcome(session, blank("updates.getState"));
            EXPECT_EQ(got, "AUTH_KEY_UNREGISTERED");
        }
        co_await session.close();
    });
    // The flood wait, the bad salt, the -429 and the dropped connection all kept the key; the
    // revocation alone lost it.
    EXPECT_EQ(keys_lost, 1);
    // The test made two such calls, one refused by the fault and one answered, so a refused call
    // is counted as well.
    EXPECT_GE(cloud.server->calls().count("messages.getDialogs"), 2);
}

TEST_F(SimWire, PartsFollowTelegramsRulesAndKeysOutliveARestart)
{
    // Lives outside both runs, to carry the key from the first session to the one after the
    // restart.
    std::optional<net::AuthKey> kept;
    const auto part = [](std::int64_t file, int n, std::string bytes) {
        return blank("upload.saveFilePart")
            .set("file_id", file)
            .set("file_part", n)
            .set("bytes", std::move(bytes));
    };
    run([&]() -> asio::awaitable<void> {
        net::ClientSession session(ioc.get_executor(), options_for(2), std::nullopt, {}, qv::system_clock());
        co_await sign_in(session);
        struct Case
        {
            tl::Object call;
            const char* outcome;
        };
        std::vector<Case> cases;
        cases.push_back({part(1, 0, ""), "FILE_PART_EMPTY"});
        // 524289 is 512 x 1024 + 1, one byte over a part of 512 KiB.
        cases.push_back({part(1, 0, std::string(524289, 'x')), "FILE_PART_TOO_BIG"});
        cases.push_back({part(1, -1, "x"), "FILE_PART_INVALID"});
        // The first good part of file 2. The cases run in order, and those below depend on this
        // part being stored.
        cases.push_back({part(2, 0, std::string(1024, 'a')), "ok"});
        cases.push_back({blank("upload.saveBigFilePart")
                             .set("file_id", std::int64_t{2})
                             .set("file_part", 1)
                             .set("file_total_parts", 2)
                             .set("bytes", "b"),
                         "FILE_PARTS_INVALID"}); // the same file as a big one
        // Part 2 arrives while part 1 is still missing. Parts may come in any order, and the hole
        // is used after the restart.
        cases.push_back({part(2, 2, "c"), "ok"});
        for (auto& c : cases) {
            const std::string got = co_await outcome(session, std::move(c.call));
            EXPECT_EQ(got, c.outcome);
        }
        // Taken before the session closes. It is the signed-in key that the second session starts
        // with.
        kept = session.auth_key();
        co_await session.close();
    });
    // A restarted front end on the same store knows the key and the account it signed in.
    stop_wire();
    start_wire();
    run([&]() -> asio::awaitable<void> {
        // With a key given in place of nullopt the session logs in no more, so the "ok" below
        // rests on what the store kept.
        net::ClientSession session(ioc.get_executor(), options_for(2), kept, {}, qv::system_clock());
        {
            const std::string got = co_await outcome(session, blank("updates.getState"));
            EXPECT_EQ(got, "ok");
        }
        const tl::Value dialogs = co_await session.invoke(
            blank("messages.getDialogs").set("offset_peer", blank("inputPeerEmpty")).set("limit", 10));
        const auto& chat = dialogs.as_object().get_list("chats").at(0).as_object();
        const auto peer = blank("inputPeerChannel")
                              .set("channel_id", chat.get_long("id"))
                              .set("access_hash", chat.get_long("access_hash"));
        // `parts` is the number of parts the file is said to have. With 3, the server needs parts
        // 0, 1 and 2.
        const auto send = [&](int parts) {
            return blank("messages.sendMedia")
                .set("peer", peer)
                .set("media",
                     blank("inputMediaUploadedDocument")
                         .set("file",
                              blank("inputFile")
                                  .set("id", std::int64_t{2})
                                  .set("parts", parts)
                                  .set("name", "a.bin")))
                .set("message", "with a hole")
                .set("random_id", std::int64_t{7});
        };
        {
            // Parts 0 and 2 were found although the front end had been restarted, and the error
            // names the index that is absent.
            const std::string got = co_await outcome(session, send(3));
            EXPECT_EQ(got, "FILE_PART_1_MISSING");
        }
        {
            const std::string got = co_await outcome(session, part(2, 1, std::string(1024, 'b')));
            EXPECT_EQ(got, "ok");
        }
        // The same file id and random_id as in the refused call: the refusal used up neither of
        // them.
        const tl::Value sent = co_await session.invoke(send(3));
        const auto& updates = sent.as_object().get_list("updates");
        // An ASSERT contains a plain return, which a coroutine may not have, so the size is
        // checked by hand before the list is indexed.
        if (updates.size() != 2u) {
            ADD_FAILURE() << "updates: " << updates.size();
            co_return;
        }
        // The first update ties the client's random_id to the message that was made; the message
        // itself is in the second.
        EXPECT_EQ(updates[0].as_object().get_long("random_id"), 7);
        const auto& message = updates[1].as_object().get_object("message");
        EXPECT_EQ(message.get_str("message"), "with a hole");
        const auto& document = message.get_object("media").get_object("document");
        // The three parts together: 1024 + 1024 + 1 bytes.
        EXPECT_EQ(document.get_long("size"), 2049);

        // The file lives on DC 2: read there, and refused with FILE_MIGRATE on a DC 4 connection that
        // imported the account's authorisation.
        const auto get_file = [&] {
            // `document` is a reference into `sent`, which must stay alive while this is in use.
            // The limit of 4096 is above the 2049 bytes, so one request reads the whole file.
            return blank("upload.getFile")
                .set("location",
                     blank("inputDocumentFileLocation")
                         .set("id", document.get_long("id"))
                         .set("access_hash", document.get_long("access_hash"))
                         .set("file_reference", document.at("file_reference")))
                .set("limit", 4096);
        };
        const tl::Value file = co_await session.invoke(get_file());
        // The bytes follow the part numbers and not the order of arrival, which was 0, 2, 1.
        EXPECT_EQ(file.as_object().get_str("bytes"), std::string(1024, 'a') + std::string(1024, 'b') + "c");
        // The grant is made on the home connection for DC 4; the id and bytes it returns are then
        // handed over on a new connection there. Without the import the refusal below could be
        // about the login and not the file.
        const tl::Value exported = co_await session.invoke(blank("auth.exportAuthorization").set("dc_id", 4));
        net::ClientSession dc4(ioc.get_executor(), options_for(4), std::nullopt, {}, qv::system_clock());
        (void)co_await dc4.invoke(blank("auth.importAuthorization")
                                      .set("id", exported.as_object().get_long("id"))
                                      .set("bytes", exported.as_object().at("bytes")));
        {
            const std::string got = co_await outcome(dc4, get_file());
            EXPECT_EQ(got, "FILE_MIGRATE_2");
        }
        co_await dc4.close();
        co_await session.close();
    });
}

TEST_F(SimWire, PeersRightsAndMessagesAnswerInTheLayersShapes)
{
    sim::UserSpec guest;
    guest.phone = "+390000000002";
    guest.first_name = "Guest";
    guest.username = "guest_user";
    const std::int64_t guest_id = cloud.server->admin().add_user(guest).value();
    run([&]() -> asio::awaitable<void> {
        net::ClientSession session(ioc.get_executor(), options_for(2), std::nullopt, {}, qv::system_clock());
        co_await sign_in(session);
        const tl::Value resolved =
            co_await session.invoke(blank("contacts.resolveUsername").set("username", "guest_user"));
        // A reference into `resolved`, which therefore has to outlive its uses further down.
        const auto& user = resolved.as_object().get_list("users").at(0).as_object();
        EXPECT_EQ(resolved.as_object().get_object("peer").get_long("user_id"), guest_id);
        // A user is addressed by id and access_hash together, and the hash comes from the server's
        // own answer.
        const auto input_user =
            blank("inputUser").set("user_id", guest_id).set("access_hash", user.get_long("access_hash"));

        const tl::Value dialogs = co_await session.invoke(
            blank("messages.getDialogs").set("offset_peer", blank("inputPeerEmpty")).set("limit", 10));
        const auto& chat = dialogs.as_object().get_list("chats").at(0).as_object();
        EXPECT_TRUE(chat.get_bool("creator"));
        EXPECT_TRUE(chat.get_bool("broadcast"));
        const auto channel = blank("inputChannel")
                                 .set("channel_id", chat.get_long("id"))
                                 .set("access_hash", chat.get_long("access_hash"));
        tl::List channels;
        channels.emplace_back(channel);
        const tl::Value got =
            co_await session.invoke(blank("channels.getChannels").set("id", std::move(channels)));
        EXPECT_EQ(got.as_object().get_list("chats").at(0).as_object().get_str("title"), "Film");

        tl::List invited;
        invited.emplace_back(input_user);
        (void)co_await session.invoke(
            blank("channels.inviteToChannel").set("channel", channel).set("users", std::move(invited)));
        // Asked once after the invitation and once after the promotion. The type of the
        // participant in the answer is what changes.
        const auto participant = [&] {
            return blank("channels.getParticipant")
                .set("channel", channel)
                .set("participant",
                     blank("inputPeerUser")
                         .set("user_id", guest_id)
                         .set("access_hash", user.get_long("access_hash")));
        };
        const tl::Value member = co_await session.invoke(participant());
        EXPECT_EQ(member.as_object().get_object("participant").name(), "channelParticipant");
        // One right is granted on purpose, so that the check for delete_messages below shows that
        // the others stay off.
        tl::Object rights = blank("chatAdminRights").set("post_messages", true);
        (void)co_await session.invoke(blank("channels.editAdmin")
                                          .set("channel", channel)
                                          .set("user_id", input_user)
                                          .set("admin_rights", std::move(rights))
                                          .set("rank", "editor"));
        const tl::Value admin = co_await session.invoke(participant());
        const auto& promoted = admin.as_object().get_object("participant");
        EXPECT_EQ(promoted.name(), "channelParticipantAdmin");
        EXPECT_TRUE(promoted.get_object("admin_rights").get_bool("post_messages"));
        EXPECT_FALSE(promoted.get_object("admin_rights").get_bool("delete_messages"));
        EXPECT_EQ(promoted.get_str("rank"), "editor");

        // messages.getMessages reads the account's own numbering: message 1 is the login code.
        tl::List ids;
        ids.emplace_back(blank("inputMessageID").set("id", 1));
        // An id that does not exist is asked for together with one that does. It comes back as
        // messageEmpty in its own place, so answers can be matched to ids by position.
        ids.emplace_back(blank("inputMessageID").set("id", 999));
        const tl::Value own =
            co_await session.invoke(blank("messages.getMessages").set("id", std::move(ids)));
        const auto& messages = own.as_object().get_list("messages");
        EXPECT_TRUE(messages.at(0).as_object().get_str("message").starts_with("Login code: "));
        EXPECT_EQ(messages.at(1).as_object().name(), "messageEmpty");
        // 777000 is the account from which Telegram sends its service messages, login codes among
        // them.
        EXPECT_EQ(own.as_object().get_list("users").at(0).as_object().get_long("id"), 777000);

        // Logged out, the key answers for no one.
        (void)co_await session.invoke(blank("auth.logOut"));
        {
            // The connection and the key go on working after the logout. The answer is the same as
            // for a key that never logged in.
            const std::string got_state = co_await outcome(session, blank("updates.getState"));
            EXPECT_EQ(got_state, "AUTH_KEY_UNREGISTERED");
        }
        co_await session.close();
    });
}

// ---- the reference client against qv-tgsim serve ----

/// `qv-tgsim serve --json` on a store, on free ports, ended by its pid with SIGTERM.
class ServeProcess
{
public:
    ServeProcess(const fs::path& store, const fs::path& log, const std::vector<std::string>& extra = {})
        : m_program(serve_argv(store, extra), log)
    {
        // The process prints its table as its first line of output. An empty line here means that
        // it printed nothing within 30 s or ended before.
        const std::string line = m_program.first_line(std::chrono::seconds(30));
        // A constructor cannot use ASSERT, so it throws, with the child's error output as the
        // explanation.
        if (line.empty())
            throw std::runtime_error("qv-tgsim serve printed no table: " + m_program.errors());
        table = json::parse(line);
    }

    /// Its exit status after SIGTERM.
    int stop() { return m_program.stop(); }

    /// "p1,p2,p3,p4,p5": the ports of DC 1 to 5.
    [[nodiscard]] std::string ports() const
    {
        std::string out;
        // The comma is put in front of every port but the first. Ports 4001 and 4002 give
        // "4001,4002", in the order of the table.
        for (const auto& dc : table["dcs"])
            out += (out.empty() ? "" : ",") + std::to_string(dc["port"].get<int>());
        return out;
    }

    json table;

private:
    static std::vector<std::string> serve_argv(const fs::path& store, const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv{QV_TGSIM_EXE, "--store", store.string(), "--json", "serve", "--port", "0"};
        // The extra words come last, so they are read as options of the serve command.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    qv::test::BackgroundProgram m_program;
};

/// A store served by `qv-tgsim serve` for a reference client, stopped and removed after the test.
class ServedStore : public ::testing::Test
{
protected:
    // Runs after a skipped or failed SetUp too, so each member may still be unset. The child is
    // stopped before the store is closed and the directory removed.
    void TearDown() override
    {
        if (serve) {
            EXPECT_EQ(serve->stop(), 0) << "qv-tgsim serve did not end cleanly on SIGTERM";
        }
        serve.reset();
        cloud.reset();
        if (!dir.empty())
            fs::remove_all(dir);
    }

    /// A public channel of another user that the account has never joined; its bare id.
    [[nodiscard]] std::string public_channel_of_a_stranger() const
    {
        // By now the child is already serving, so a client that finds this channel also shows that
        // the child sees what another process adds to the store.
        auto& admin = cloud->server->admin();
        sim::UserSpec stranger;
        stranger.phone = "+390000000077";
        stranger.first_name = "Editore";
        EXPECT_TRUE(admin.add_user(stranger).ok());
        sim::ChannelSpec news;
        news.owner = stranger.phone;
        news.title = "Notizie";
        news.username = "notizie_pub";
        return std::to_string(admin.add_channel(news).value());
    }

    /// dir/big.bin: 20 MiB that differ at every 32 bytes (and from one `salt` to another).
    [[nodiscard]] fs::path twenty_mebibytes(const std::string& salt) const
    {
        // A SHA-256 digest is 32 bytes and fills its slot exactly. Each digest is made from the
        // salt, the MiB and the offset, so a part that is lost, repeated or misplaced changes the
        // hash of the whole file.
        const fs::path file = dir / "big.bin";
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int mib = 0; mib < 20; ++mib) {
            for (std::size_t i = 0; i < block.size(); i += 32)
                std::memcpy(block.data() + i,
                            qv::crypto::sha256(salt + std::to_string(mib) + ":" + std::to_string(i)).data(),
                            32);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return file;
    }

    /// A client script's answer: the last line of its output that starts with "{" (it may log before).
    static json answer_of(const qv::test::ProgramRun& run)
    {
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // For "log\n{...}" the match is the line break, and the text after it is parsed. With no
        // match the whole output is taken, which covers an answer on the very first line.
        const auto start = run.output.rfind("\n{");
        const auto line = run.output.substr(start == std::string::npos ? 0 : start + 1);
        // The last argument turns exceptions off: bad input gives a discarded value, which is not
        // an object.
        const json parsed = json::parse(line, nullptr, false);
        // Any failure ends as an empty object, which the callers' check for an empty answer
        // catches.
        return run.exit_code == 0 && parsed.is_object() ? parsed : json::object();
    }

    fs::path dir;
    std::unique_ptr<Cloud> cloud;
    std::unique_ptr<ServeProcess> serve;
};

class SimWireReferenceClient : public ServedStore
{
protected:
    void SetUp() override
    {
        // The skip comes before `dir` is set, so TearDown finds nothing to remove.
        if (const std::string why = qv::test::reference_client_missing(); !why.empty())
            GTEST_SKIP() << why;
        dir = scratch_dir("reference");
        // The store must be seeded before the child is started on it.
        cloud = std::make_unique<Cloud>(dir / "store");
        serve = std::make_unique<ServeProcess>(cloud->store, dir / "serve");
    }

    /// One scenario of tests/interop/sim_wire_client.js; its JSON line.
    json scenario(const std::vector<std::string>& words)
    {
        // The scripts read their arguments by position: what the set-up provides comes first, the
        // scenario's own words after it.
        std::vector<std::string> argv{"node",
                                      (qv::test::source_dir() / "tests/interop/sim_wire_client.js").string(),
                                      qv::test::interop_modules().string(),
                                      QV_TGSIM_EXE,
                                      cloud->store.string(),
                                      serve->ports()};
        argv.insert(argv.end(), words.begin(), words.end());
        return answer_of(qv::test::run_program(argv, dir / "node.log"));
    }
};

TEST_F(SimWireReferenceClient, LogsInPostsUploadsAndDownloadsThroughServe)
{
    const fs::path file = twenty_mebibytes("");
    const std::string news = public_channel_of_a_stranger();
    const json got =
        scenario({"user", kPhone, kPassword, std::to_string(cloud->channel), file.string(), "notizie_pub"});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got["self"]["id"], std::to_string(cloud->owner));
    // The stranger's channel is resolved by name but not joined, so it must not turn up among the
    // dialogs.
    EXPECT_EQ(got["dialogs"], json::array({"Film"}));
    EXPECT_EQ(got["resolved"], json({{"id", news}, {"title", "Notizie"}, {"username", "notizie_pub"}}));
    // 20 << 20 is 20971520 bytes, and this script reports it as a string.
    EXPECT_EQ(got["size"], std::to_string(20 << 20));
    EXPECT_EQ(got["file_name"], "big.bin");
    // The hash of what was downloaded must equal the hash of the file that was uploaded.
    EXPECT_EQ(got["whole"], got["sha256"]);
    ASSERT_EQ(got["ranges"].size(), 3u);
    for (const auto& range : got["ranges"])
        EXPECT_EQ(range["sha256"], range["expected"]) << range.dump();
    // What the reference client sent is what the simulator keeps: the CLI reads the same messages.
    const auto history = cloud->server->admin().messages(std::to_string(cloud->channel), kPhone, {});
    ASSERT_TRUE(history.ok());
    // Three at least: the file and the text that the client sent, and the post from the set-up.
    // The newest comes first, so the file is entry 0.
    ASSERT_GE(history->messages.size(), 3u);
    EXPECT_EQ(history->messages.at(0).file_size(), 20 << 20);
    EXPECT_EQ(history->messages.at(1).text.text, "hello from the reference client");
}

TEST_F(SimWireReferenceClient, AWrongPasswordAndABotsHistoryAreRefused)
{
    EXPECT_EQ(scenario({"login", kPhone, "not the password"})["error"], "PASSWORD_HASH_INVALID");

    sim::BotSpec spec;
    spec.owner = kPhone;
    spec.username = "reader_bot";
    const auto bot = cloud->server->admin().add_bot(spec).value();
    mtproto::AdminRights post;
    post.post_messages = true;
    // The bot has to be an admin of the channel to work in it; it gets the right to post and no
    // other.
    ASSERT_TRUE(cloud->server->admin().set_admin(std::to_string(cloud->channel), "@reader_bot", post).ok());
    // Message 1 is the channel's "created" service message; the first post is 2.
    const json read = scenario({"bot", bot.token, std::to_string(cloud->channel), "2"});
    EXPECT_EQ(read["bot"], true);
    EXPECT_EQ(read["id"], 2);
    EXPECT_EQ(read["text"], "first post");
    // The bot may fetch a message by its id, as the checks above show, but listing a chat's
    // history is closed to bots.
    EXPECT_EQ(read["history"], "BOT_METHOD_INVALID");
}

/// Debian's python3-telethon as it ships (an older API layer, the key exchange before RSA_PAD) against a
/// plain `qv-tgsim serve`, which carries that layer built in.
class SimWireTelethon : public ServedStore
{
protected:
    void SetUp() override
    {
        // Set before the probe, which writes its log there. If the test is then skipped, TearDown
        // still removes the directory.
        dir = scratch_dir("telethon");
        // The system's interpreter is named by its full path, so another python3 on the PATH
        // cannot change which Telethon is tested.
        const auto probe = qv::test::run_program({"/usr/bin/python3", "-c", "import telethon"}, dir / "probe");
        if (probe.exit_code != 0)
            GTEST_SKIP() << "python3-telethon is not installed (scripts/install-deps installs it)";
        cloud = std::make_unique<Cloud>(dir / "store");
        serve = std::make_unique<ServeProcess>(cloud->store, dir / "serve", std::vector<std::string>{});
    }

    /// One scenario of tests/interop/telethon_client.py; its JSON line.
    json scenario(const std::vector<std::string>& words)
    {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      (qv::test::source_dir() / "tests/interop/telethon_client.py").string(),
                                      QV_TGSIM_EXE,
                                      cloud->store.string(),
                                      serve->ports()};
        argv.insert(argv.end(), words.begin(), words.end());
        return answer_of(qv::test::run_program(argv, dir / "telethon.log"));
    }
};

TEST_F(SimWireTelethon, TheBuiltInLayerIsWhatTheScriptReadsBackFromTelethonsClasses)
{
    const fs::path schema_dir = qv::test::source_dir() / "src/mtproto/tl/schema";
    // The script writes a schema into the scratch directory, and it is compared with the file in
    // the source tree. This needs no served store.
    const auto made =
        qv::test::run_program({"/usr/bin/python3",
                               (qv::test::source_dir() / "tests/interop/telethon_schema.py").string(),
                               (schema_dir / "api.tl").string(),
                               (schema_dir / "mtproto.tl").string(),
                               (dir / "telethon.tl").string()},
                              dir / "schema.log");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string built_in = read(qv::test::source_dir() / "src/mtproto/sim/wire/layers/layer144.tl");
    // A file that cannot be opened reads as an empty string, so two missing files would otherwise
    // compare as equal.
    ASSERT_FALSE(built_in.empty());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both schemas in full.
    EXPECT_TRUE(read(dir / "telethon.tl") == built_in)
        << "src/mtproto/sim/wire/layers/layer144.tl differs from what tests/interop/telethon_schema.py makes "
           "now";
}

TEST_F(SimWireTelethon, StockTelethonLogsInPostsUploadsAndDownloadsInItsOwnLayer)
{
    // The salt gives this file other bytes than the one in the Node test, though both have the
    // same size and name.
    const fs::path file = twenty_mebibytes("t");
    const std::string news = public_channel_of_a_stranger();
    const json got =
        scenario({"user", kPhone, kPassword, std::to_string(cloud->channel), file.string(), "notizie_pub"});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got["self"], std::to_string(cloud->owner));
    EXPECT_EQ(got["dialogs"], json::array({"Film"}));
    EXPECT_EQ(got["resolved"], json({{"id", news}, {"title", "Notizie"}, {"username", "notizie_pub"}}));
    // This script reports the size as a number, where the Node one gives a string.
    EXPECT_EQ(got["size"], 20 << 20);
    EXPECT_EQ(got["file_name"], "big.bin");
    EXPECT_EQ(got["whole"], got["sha256"]);
    const auto history = cloud->server->admin().messages(std::to_string(cloud->channel), kPhone, {});
    ASSERT_TRUE(history.ok());
    ASSERT_GE(history->messages.size(), 3u);
    // The newest message is the file, with its caption as the text; the plain message sent before
    // it is entry 1.
    EXPECT_EQ(history->messages.at(0).file_size(), 20 << 20);
    EXPECT_EQ(history->messages.at(0).text.text, "from telethon");
    EXPECT_EQ(history->messages.at(1).text.text, "hello from telethon");

    sim::BotSpec spec;
    spec.owner = kPhone;
    spec.username = "telethon_bot";
    const auto bot = cloud->server->admin().add_bot(spec).value();
    // The second login runs as a new process of the script against the same child, with a bot's
    // token in place of a phone and password.
    const json logged = scenario({"bot", bot.token});
    EXPECT_EQ(logged["bot"], true);
    EXPECT_EQ(logged["username"], "telethon_bot");
}

} // namespace

namespace {

// ---- news from other processes reaching the bots that qv-tgsim serve serves ----

TEST(SimWireServe, PostsAndPressesOfOtherProcessesReachTheServedBotOnce)
{
    const fs::path dir = scratch_dir("outbox");
    Cloud cloud(dir / "store");
    auto& admin = cloud.server->admin();
    constexpr const char* kMember = "+390000000002";
    sim::UserSpec member;
    member.phone = kMember;
    member.first_name = "Member";
    ASSERT_TRUE(admin.add_user(member).ok());
    sim::BotSpec new_bot;
    new_bot.owner = kPhone;
    new_bot.username = "served_bot";
    const auto token = admin.add_bot(new_bot).value().token;
    const std::string chat = std::to_string(cloud.channel);
    // The bot must be in the channel to hear its posts, and as an admin it can also send the menu.
    ASSERT_TRUE(admin.set_admin(chat, "@served_bot", mtproto::AdminRights::all(), "").ok());
    // The key is read from the store that the child serves, so the client below can be told to
    // expect it.
    const auto key = sim::wire::ensure_server_key(cloud.store).value();
    ServeProcess serve(cloud.store, dir / "serve");

    net::NetConfig config;
    for (const auto& dc : serve.table["dcs"]) {
        const int id = dc["dc_id"].get<int>();
        // The addresses are filed under the id that the table gives, so the order of its entries
        // does not matter.
        config.addresses[id] = mtproto::DcOption{id, dc["ip"].get<std::string>(), dc["port"].get<int>()};
    }
    config.server_keys = {key.public_key()};
    auto factory = net::make_net_factory(std::move(config), qv::system_clock());
    asio::io_context ioc;
    mtproto::ClientOptions options;
    options.api_id = kApiId;
    options.api_hash = kApiHash;
    options.receive_updates = true;
    options.label = "served";
    auto bot = factory->file_client(ioc.get_executor(), dir / "bot", options);
    std::vector<std::string> heard;
    // The prefix records the kind of news, so a post in the channel, a private message and a
    // button press can be told apart by one string.
    bot->set_update_handler([&heard](mtproto::Update update) -> mtproto::Task<void> {
        if (const auto* m = std::get_if<mtproto::NewMessage>(&update))
            heard.push_back(std::string(mtproto::kind_of(m->message.chat) == mtproto::PeerKind::channel
                                            ? "channel "
                                            : "private ") +
                            m->message.text.text);
        else if (const auto* q = std::get_if<mtproto::CallbackQuery>(&update))
            heard.push_back("press " + std::string(q->data.begin(), q->data.end()));
        co_return;
    });
    // A templated lambda, because the tasks run through it return different types.
    const auto run = [&ioc]<class T>(mtproto::Task<T> task) {
        return qv::test::run_on_loop(ioc, std::move(task));
    };
    (void)run(bot->start_bot(token));
    mtproto::InlineButton go;
    go.text = "Go";
    // The press reports these two bytes back, and the handler turns them into "press go".
    go.data = {'g', 'o'};
    mtproto::SendOptions with_menu;
    with_menu.buttons = mtproto::InlineKeyboard{{{go}}};
    // The id of the sent menu is needed by the press command below. The bot's own message is not
    // among the news expected at the end.
    const auto menu = run(bot->send_message(mtproto::PeerRef(cloud.channel), {"menu", {}}, with_menu));

    // Each command is a process of its own, writing to the store that serve serves.
    const std::vector<std::vector<std::string>> commands{
        {"post", "text", "@served_bot", "hello", "--as", kMember},
        {"post", "text", chat, "news", "--as", kPhone},
        {"press", chat, std::to_string(menu.id), "--as", kPhone, "--button", "1,1"},
    };
    // The commands run one after another while the bot's loop stands still, so their news is
    // received when the loop runs again below.
    for (const auto& words : commands) {
        std::vector<std::string> argv{QV_TGSIM_EXE, "--store", cloud.store.string()};
        argv.insert(argv.end(), words.begin(), words.end());
        const auto ran = qv::test::run_program(argv, dir / "tool.log");
        ASSERT_EQ(ran.exit_code, 0) << ran.output;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop may have stopped when the last task ended, and would not run again without this.
    ioc.restart();
    while (heard.size() < commands.size() && std::chrono::steady_clock::now() < until)
        ioc.run_for(std::chrono::milliseconds(10));
    ioc.run_for(std::chrono::milliseconds(600)); // three more polls: a second copy would show
    // Kinds of news travel apart; each comes once.
    std::sort(heard.begin(), heard.end());
    // The whole list is compared, so a missing item, a second copy and an unexpected one all fail
    // the test. The expected items are written in sorted order.
    EXPECT_EQ(heard, (std::vector<std::string>{"channel news", "press go", "private hello"}));

    (void)run(bot->disconnect());
    // The bot has disconnected by now, and the child must still end with status 0. The directory
    // is removed after it, as the child was using the store.
    EXPECT_EQ(serve.stop(), 0);
    fs::remove_all(dir);
}

} // namespace
