// One body of tests for mtproto::Client, run on both backends: the in-process simulator client, and the
// network backend speaking MTProto over loopback to the simulated Telegram's wire front end. Both must
// behave the same; an operation the simulator gains is added here for both at once.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/worker_pool.h"
#include "mtproto/errors.h"
#include "mtproto/landed_send.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/net_client.h"
#include "mtproto/net/secret.h"
#include "mtproto/peer_id.h"
#include "mtproto/session_file.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/faults.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/sim/wire/server_key.h"
#include "mtproto/sim/wire/wire_server.h"
#include "mtproto/string_session.h"
#include "mtproto/text_format.h"
#include "support/loop_run.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace net = qv::mtproto::net;
namespace sim = mtproto::sim;
using mtproto::ClientErrc;
using mtproto::ClientError;
using mtproto::RpcError;
using mtproto::Task;

// The fixture's constructor registers this id and hash as an app on the simulator, and options()
// hands the same pair to the clients, so the two ends agree on the credentials.
constexpr int kApiId = 4242;
constexpr const char* kApiHash = "0123456789abcdef0123456789abcdef";
// Phone numbers double as the keys of ids, as the acting account in admin calls and as what
// login() branches on. The add_user calls in the fixture's constructor make the DC and password
// notes true, and tests assert the results, for instance a session string that carries DC 2 or DC
// 4.
constexpr const char* kOwner = "+390000000001";  // two-step password, DC 2
constexpr const char* kFar = "+390000000002";    // lives on DC 4
constexpr const char* kMember = "+390000000003"; // no password, DC 2
constexpr const char* kPassword = "correct horse";

// The parameter of the whole suite. Test bodies are shared, and a test looks at GetParam() just
// where the two ends differ by nature: how a key is revoked, whether an address can go stale,
// whether a button style survives.
enum class Backend
{
    sim,
    network,
};

/// Real time, with the wall clock movable forward for both ends at once: the simulator's rules and the
/// network backend's message ids stay in step, and no timer jumps (the steady clock is untouched).
class ShiftedClock final : public qv::Clock
{
public:
    // The shift is read at each call, so a test can move the wall clock between two steps and the
    // next reading on either end already shows it.
    [[nodiscard]] std::chrono::system_clock::time_point system_now() const override
    {
        return qv::system_clock().system_now() + std::chrono::seconds(m_shift.load());
    }

    // Left unshifted on purpose of measuring real durations: request time-outs, injected delays
    // and settle()'s deadline take the same real time however far a test has moved the wall clock.
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override
    {
        return qv::system_clock().steady_now();
    }

    // Sleeps run on the unshifted steady clock, so shift() neither wakes a sleeper early nor makes
    // it oversleep.
    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) override
    {
        return qv::system_clock().sleep_until(when);
    }

    // Shifts add up. After shift(47 h) and shift(2 h) the wall clock stands 49 h ahead of real
    // time, which is what the two-day delete test counts on.
    void shift(std::chrono::seconds by) { m_shift += by.count(); }

private:
    // Held in whole seconds. It is atomic so that a reader on another thread, such as one of the
    // fixture's worker pool, gets a complete value while a test shifts the clock.
    std::atomic<std::int64_t> m_shift{0};
};

// GoogleTest puts this name at the end of the test's full name, where it accepts letters, digits
// and underscores, and it must differ between parameters. A new backend needs a name of its own
// here.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info)
{
    return info.param == Backend::sim ? "SimClient" : "NetClient";
}

// A fresh world for one test on one backend: a simulator with its store, three users, a channel
// and a bot, and a client factory. Tests act through clients made by that factory and check or
// steer the other side through server->admin(), server->faults() and server->calls(). A new TEST_P
// body thus runs against both backends without naming either.
class ClientConformance : public ::testing::TestWithParam<Backend>
{
protected:
    // The folder carries the process id, so test processes running side by side do not share one.
    // Within a process the tests run one after another and reuse the path, hence the wipe before
    // it is filled. m_runner takes m_pool, which works because m_pool is declared before it.
    ClientConformance()
        : m_dir(fs::temp_directory_path() / ("qv-conformance-" + std::to_string(getpid())))
        , m_runner(m_pool)
    {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "sessions");
        m_store_dir = m_dir / "store";
        auto opened = sim::Store::open(m_store_dir, true);
        sim::ServerOptions options;
        options.flood.enabled = false; // floods come from faults here, never from the test's own pace
        // The server gets a pointer to the fixture's own clock, the one the network factory below
        // receives too. clock is the first member declared, so it is destroyed last, after the
        // server that points to it.
        options.clock = &clock;
        server = std::make_shared<sim::Server>(std::move(opened).value(), options);
        auto& admin = server->admin();
        EXPECT_TRUE(admin.add_app(kApiId, kApiHash, "tests").ok());
        // Accounts come before the channel and the bot, since both name kOwner as their owner. An
        // empty password means the account signs in by code alone, as login() assumes for kFar and
        // kMember.
        add_user(kOwner, "Owner", kPassword, 2);
        add_user(kFar, "Far", "", 4);
        add_user(kMember, "Member", "", 2);
        sim::ChannelSpec film;
        film.owner = kOwner;
        film.title = "Film";
        film.username = "filmvault";
        // channel holds the marked id, not the plain one the admin returns. Clients take it as a
        // PeerId, and admin calls take it as text through std::to_string.
        channel = mtproto::marked_channel(admin.add_channel(film).value());
        // The three posts become messages 2, 3 and 4, behind the service message that creating the
        // channel left as message 1. Many tests count on this: a total of 4, "first post" as id 2,
        // and the next post as id 5.
        EXPECT_TRUE(admin.post_text(std::to_string(channel), "first post", kOwner).ok());
        EXPECT_TRUE(admin.post_text(std::to_string(channel), "second post", kOwner).ok());
        EXPECT_TRUE(admin.post_text(std::to_string(channel), "third post", kOwner).ok());
        sim::BotSpec bot;
        bot.owner = kOwner;
        bot.username = "vault_bot";
        bot.first_name = "Vault";
        // This token is what listening_bot() falls back on and what the other bot tests pass to
        // start_bot().
        token = admin.add_bot(bot).value().token;
        // The bot becomes an admin with every right, which also makes it a member of the channel.
        // Channel posts reach it for that reason, and tests about a missing right first have to
        // take it away.
        EXPECT_TRUE(
            admin.set_admin(std::to_string(channel), "@vault_bot", mtproto::AdminRights::all(), "").ok());

        // The in-process backend ends here. m_key and m_wire stay null and m_net_config stays
        // empty, so code that uses them has to check the backend or the pointer first, as the
        // destructor does.
        if (GetParam() == Backend::sim) {
            factory = server->factory();
            return;
        }
        // The key belongs to the simulated server and is kept beside its store. The wire server
        // works with the private key, and the client configuration further down gets the public
        // half.
        m_key = std::make_unique<net::RsaPrivateKey>(sim::wire::ensure_server_key(m_dir / "store").value());
        sim::wire::WireOptions wire_options;
        // Port 0 lets the system pick free ports, so parallel runs do not collide. The real ports
        // are therefore unknown until the server has started, and the address table is read from
        // m_wire after start().
        wire_options.first_port = 0;
        wire_options.engine.key_exchange_timeout = std::chrono::milliseconds(5000);
        m_wire = std::make_unique<sim::wire::WireServer>(
            ioc.get_executor(), server, *m_key, m_runner, wire_options);
        EXPECT_TRUE(m_wire->start().ok());
        net::NetConfig config;
        for (const auto& address : m_wire->table())
            config.addresses[address.dc_id] = mtproto::DcOption{address.dc_id, address.ip, address.port};
        // The key made for this test is the one the client is told to accept, so its key exchange
        // with the loopback server can succeed.
        config.server_keys = {m_key->public_key()};
        // Tests that drop a connection wait in real time for the client to return, so the backoff
        // bounds are kept small: 50 ms at first and 400 ms at most.
        config.backoff_first = std::chrono::milliseconds(50);
        config.backoff_max = std::chrono::milliseconds(400);
        // The copy has to be taken before config is moved into the factory on the next line.
        // factory_with_stale_address() later alters one address in a copy of it.
        m_net_config = config;
        factory = net::make_net_factory(std::move(config), clock);
    }

    // Teardown goes from the users of a resource to its owner: the factory, the wire server while
    // its loop and worker pool still work, the pool, and the folder at the very end. Members alone
    // would be destroyed too late for this, since stopping the wire server means running a
    // coroutine.
    ~ClientConformance() override
    {
        factory.reset();
        if (m_wire)
            run([this]() -> Task<void> {
                // The captured this lives in the closure object, not in the coroutine's frame.
                // That is sound here because run() returns after the task has ended, while the
                // temporary closure still exists until the end of the full expression.
                co_await m_wire->stop();
            }());
        m_wire.reset();
        m_pool.stop();
        // A client destroyed while connected closes its session file on the process's session-file
        // thread, behind its queued writes: the folder goes once that thread has got past them.
        auto drained = std::make_shared<std::promise<void>>();
        // The future is taken before the job is posted. The promise is shared with the job, so if
        // the 30 second wait below gives up, a job that runs later still sets a promise that
        // exists.
        auto reached = drained->get_future();
        mtproto::session_file_runner()->post([drained] { drained->set_value(); });
        EXPECT_EQ(reached.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // The overload with an error code does not throw for a failed removal, which matters in a
        // destructor: an exception leaving it would end the process.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    void add_user(const char* phone, const char* name, const char* password, int dc)
    {
        sim::UserSpec user;
        user.phone = phone;
        user.first_name = name;
        user.password = password;
        user.dc = dc;
        // Records the account id under the phone number, so tests can write ids[kMember]. The map
        // is read with operator[], so a phone that was not added would read as 0 instead of
        // failing.
        ids[phone] = server->admin().add_user(user).value();
    }

    // Returns a fresh value at each call, so a test can change one field, such as the request
    // time-out, without touching other clients. Both time-outs are 10 s, well above the delays a
    // normal call meets on loopback.
    mtproto::ClientOptions options() const
    {
        mtproto::ClientOptions o;
        o.api_id = kApiId;
        o.api_hash = kApiHash;
        o.device.device_model = "Quiverly Desktop";
        o.device.app_version = "1.0";
        o.device.system_version = "Linux";
        o.device.lang_code = "en";
        o.device.system_lang_code = "en";
        o.label = "conformance";
        o.request_timeout = std::chrono::milliseconds(10000);
        o.connect_timeout = std::chrono::milliseconds(10000);
        return o;
    }

    // An empty session starts a client with no login. A string from session_string() makes a
    // client on the key stored in it. The client is not connected yet: a test has to run connect()
    // first.
    std::shared_ptr<mtproto::Client> user_client(const std::string& session = {})
    {
        return factory->user_client(ioc.get_executor(), session, options());
    }

    // Bots keep their session in a file under the test's folder, so two clients given the same
    // name share one stored key, one after the other. Updates are off unless asked for, which
    // keeps bots that just make calls free of incoming traffic.
    std::shared_ptr<mtproto::Client> bot_client(const std::string& name, bool receive_updates = false)
    {
        auto o = options();
        o.receive_updates = receive_updates;
        return factory->file_client(ioc.get_executor(), m_dir / "sessions" / name, o);
    }

    /// What a bot's update handler saw: "text" for each new message, in order, and the presses.
    struct Inbox
    {
        std::vector<std::string> texts;
        // Filled together with texts, one entry per message, so messages[i] is the full form of
        // texts[i].
        std::vector<mtproto::NewMessage> messages;
        std::vector<mtproto::CallbackQuery> presses;
    };

    /// The texts `inbox` got from one chat, in order (boxes keep their own order, not one another's).
    static std::vector<std::string> texts_in(const Inbox& inbox, mtproto::PeerId chat)
    {
        // Comparing one chat at a time avoids asserting an order between a private message and a
        // channel post, which travel in separate update sequences.
        std::vector<std::string> out;
        for (const auto& m : inbox.messages)
            if (m.message.chat == chat)
                out.push_back(m.message.text.text);
        return out;
    }

    /// A bot started with receive_updates and a handler filling `inbox`.
    std::shared_ptr<mtproto::Client> listening_bot(const std::shared_ptr<Inbox>& inbox,
                                                   const std::string& session = "listener",
                                                   std::optional<std::string> bot_token = std::nullopt)
    {
        auto bot = bot_client(session, true);
        // The handler is in place before start_bot() runs, so nothing that arrives right after the
        // login goes unseen. It holds the inbox by shared pointer, which keeps the inbox alive as
        // long as the client holds the handler.
        bot->set_update_handler([inbox](mtproto::Update update) -> Task<void> {
            if (auto* m = std::get_if<mtproto::NewMessage>(&update)) {
                inbox->texts.push_back(m->message.text.text);
                inbox->messages.push_back(*m);
            } else {
                // std::get throws if the update is neither of the two expected kinds, so a new
                // kind of update shows up as an error here instead of being dropped.
                inbox->presses.push_back(std::get<mtproto::CallbackQuery>(update));
            }
            // Without a co_return or co_await in its body the lambda would not be a coroutine and
            // would have no Task to return.
            co_return;
        });
        (void)run(bot->start_bot(bot_token.value_or(token)));
        return bot;
    }

    void post_to_channel(const std::string& text)
    {
        // The text is posted through the simulator's admin side as the owner, with no client call
        // involved. The streamed error is evaluated when the expectation fails and not otherwise,
        // so reading error() there is fine.
        const auto posted = server->admin().post_text(std::to_string(channel), text, kOwner);
        EXPECT_TRUE(posted.ok()) << posted.error().message;
    }

    /// Runs the loop until `inbox` holds `count` messages (at most 10 s), then a little longer, so a copy
    /// arriving late would be seen too.
    void settle(const Inbox& inbox, std::size_t count, std::size_t presses = 0)
    {
        // Both conditions must be met, messages and presses, before the wait ends early. A count
        // that is not reached fails nothing here: the function returns after 10 s and the caller's
        // own expectations report what is missing.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // An io_context whose last run ran out of work stays stopped, and run_for() on it would
        // return at once. The restart is what lets updates flow again after the previous run().
        ioc.restart();
        while ((inbox.texts.size() < count || inbox.presses.size() < presses) &&
               std::chrono::steady_clock::now() < until)
            ioc.run_for(std::chrono::milliseconds(10));
        // This extra stretch also runs when the counts were met on entry. settle(*inbox, 1) with
        // one text already there is thus a 300 ms check that nothing more arrives.
        ioc.run_for(std::chrono::milliseconds(300));
    }

    // Sends as the given person through the admin side, so a bot test needs no logged-in client
    // for that person.
    void send_to_bot(const char* from, const std::string& text)
    {
        // A bot's username as CHAT is the sender's private chat with it.
        const auto posted = server->admin().post_text("@vault_bot", text, from);
        EXPECT_TRUE(posted.ok()) << posted.error().message;
    }

    /// Runs the task on the loop until it ends (bounded); rethrows what it threw.
    template <class T> T run(Task<T> task) { return qv::test::run_on_loop(ioc, std::move(task)); }

    /// The raw error name a task fails with, "ClientError:<kind>" for a local failure, or "ok".
    template <class T> std::string outcome(Task<T> task)
    {
        // Runs the task to its end and turns the result into a string, so a refusal can be
        // compared in one line. Exceptions of other types pass through and fail the test.
        try {
            (void)run(std::move(task));
            return "ok";
        } catch (const RpcError& e) {
            // The server's own error name comes back unchanged, for example
            // "SESSION_PASSWORD_NEEDED".
            return e.raw_name();
        } catch (const ClientError& e) {
            // A local failure gives the bare kind, such as "ConnectionError" or "TimeoutError",
            // and tests compare with exactly that text.
            return std::string(e.kind_name());
        }
    }

    // Reads the latest login code from the simulator in place of a person reading it from the app.
    // It has to be called after send_code(), because an earlier code belongs to an earlier
    // attempt.
    std::string code_for(const char* phone) { return server->admin().last_code(phone).value().code; }

    /// A factory whose configured address of `dc` has gone stale (a port nobody listens on), while the
    /// server's own table is right. The simulator has no addresses to go stale: there it is the usual one.
    std::shared_ptr<mtproto::ClientFactory> factory_with_stale_address(int dc)
    {
        if (GetParam() == Backend::sim)
            return factory;
        // A copy, so the fixture's usual factory and its addresses stay as they are.
        net::NetConfig config = m_net_config;
        // Binding to port 0 makes the system name a port that nobody else holds. The number is
        // noted while the port is held and the acceptor is closed right after, which leaves an
        // address where a connection finds no listener.
        asio::ip::tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        config.addresses[dc].port = closed.local_endpoint().port();
        closed.close();
        return net::make_net_factory(std::move(config), clock);
    }

    /// A connected user client signed in by code (and the password for the owner).
    std::shared_ptr<mtproto::Client> login(const char* phone)
    {
        // Connect, ask for the code, sign in with the code and the hash that send_code() returned:
        // the hash ties the code to this request, so it has to come from the same client's call.
        auto client = user_client();
        run(client->connect());
        const auto sent = run(client->send_code(phone));
        // The std::string makes this a comparison of the text. Two const char pointers would be
        // compared by address.
        if (phone == std::string(kOwner)) {
            // For an account with a password the right code is answered with an error by design,
            // and the login is complete only once check_password() succeeds.
            EXPECT_EQ(outcome(client->sign_in(phone, code_for(phone), sent.phone_code_hash)),
                      "SESSION_PASSWORD_NEEDED");
            (void)run(client->check_password(kPassword));
        } else {
            (void)run(client->sign_in(phone, code_for(phone), sent.phone_code_hash));
        }
        return client;
    }

    /// A second channel of the owner's, "Archive" (@archivevault), resolved by `owner`.
    mtproto::PeerId archive_channel(mtproto::Client& owner)
    {
        // Creating the channel on the server is not enough for a client to address it by id.
        // Resolving the username gives the owner's client the access hash, after which the
        // returned marked id works in its calls.
        sim::ChannelSpec wanted;
        wanted.owner = kOwner;
        wanted.title = "Archive";
        wanted.username = "archivevault";
        const auto archive = mtproto::marked_channel(server->admin().add_channel(wanted).value());
        (void)run(owner.get_entity("@archivevault"));
        return archive;
    }

    // Declaration order is destruction order reversed: the factory goes before the server, the
    // server before the loop, and the loop before the clock. New members that use one of these
    // belong below it.
    ShiftedClock clock;
    asio::io_context ioc;
    std::shared_ptr<sim::Server> server;
    std::shared_ptr<mtproto::ClientFactory> factory;
    std::map<std::string, std::int64_t> ids;
    // The marked id of the "Film" channel, set in the constructor.
    mtproto::PeerId channel = 0;
    std::string token;

    // Names a file in the same folder bot_client() uses, but takes the name as it is, so the
    // caller writes the ".session" ending out.
    fs::path session_path(const std::string& name) const { return m_dir / "sessions" / name; }

private:
    fs::path m_dir;
    qv::WorkerPool m_pool{2};
    qv::WorkerPoolRunner m_runner;
    std::unique_ptr<net::RsaPrivateKey> m_key;
    net::NetConfig m_net_config;

protected:
    // Null on the in-process backend. It was built from m_key and m_runner and is declared after
    // both, so it could not outlive them even without the explicit reset in the destructor.
    std::unique_ptr<sim::wire::WireServer> m_wire;
    fs::path m_store_dir;
};

// Walks the owner's login one step at a time with a refusal at each: neither a wrong code nor a
// wrong password spoils the attempt, so the same phone_code_hash and then the right password still
// go through.
TEST_P(ClientConformance, LoginByCodeAndPasswordGivesAReusableSession)
{
    auto client = user_client();
    run(client->connect());
    EXPECT_FALSE(run(client->is_authorized()));
    const auto sent = run(client->send_code(kOwner));
    EXPECT_FALSE(sent.phone_code_hash.empty());
    EXPECT_EQ(sent.type, mtproto::SentCodeType::app);
    const std::string code = code_for(kOwner);
    // The issued code could be "00000" itself, so the wrong one is chosen to differ from it
    // whatever was drawn.
    const std::string wrong = code == "00000" ? "11111" : "00000";
    EXPECT_EQ(outcome(client->sign_in(kOwner, wrong, sent.phone_code_hash)), "PHONE_CODE_INVALID");
    EXPECT_EQ(outcome(client->sign_in(kOwner, code, sent.phone_code_hash)), "SESSION_PASSWORD_NEEDED");
    EXPECT_EQ(outcome(client->check_password("wrong horse")), "PASSWORD_HASH_INVALID");
    const mtproto::User me = run(client->check_password(kPassword));
    EXPECT_EQ(me.id, ids[kOwner]);
    EXPECT_TRUE(me.is_self);
    EXPECT_EQ(client->self_id(), ids[kOwner]);
    EXPECT_TRUE(run(client->is_authorized()));

    // The string has to be taken while the client is signed in. It is decoded to check that it
    // names DC 2, the owner's home, since a later client starts from what the string says.
    const std::string session = client->session_string();
    const auto decoded = mtproto::decode_string_session(session);
    ASSERT_TRUE(decoded.ok());
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ((*decoded)->dc_id, 2);
    run(client->disconnect());
    // After an explicit disconnect a call fails locally and does not bring the connection back by
    // itself.
    EXPECT_EQ(outcome(client->get_dialogs()), "ConnectionError");

    // A second start on the stored session needs no code.
    auto again = user_client(session);
    run(again->connect());
    EXPECT_TRUE(run(again->is_authorized()));
    EXPECT_EQ(run(again->get_me()).id, ids[kOwner]);
    // Logging out ends the key on the server, not just in this client. A third client on the same
    // string therefore still connects but finds itself unauthorised.
    run(again->log_out());
    auto after = user_client(session);
    run(after->connect());
    EXPECT_FALSE(run(after->is_authorized()));
}

// The server carries out the sign-in and the connection drops before its answer arrives. The
// client's repeat meets a code that is already spent, yet the caller must get the user and no
// error, and the account must end up with one signed-in key.
TEST_P(ClientConformance, ASignInWhoseAnswerWasLostSucceedsOnTheKeyItAuthorised)
{
    // Counts the sessions that are bound to an account, since a key that has connected but not
    // signed in has no account_id. A failed listing gives -1, which cannot equal the expected 1.
    const auto authorised = [&](const char* phone) {
        const auto listed = server->admin().sessions(phone);
        EXPECT_TRUE(listed.ok());
        return listed.ok() ? std::count_if(listed->begin(),
                                           listed->end(),
                                           [](const sim::SessionInfo& s) { return s.account_id.has_value(); })
                           : -1;
    };
    // The code: the resend finds it used and is refused, while the key is signed in.
    {
        auto client = user_client();
        run(client->connect());
        const auto sent = run(client->send_code(kMember));
        sim::Match match;
        match.method = "auth.signIn";
        // The fault is added after send_code() has finished and matches auth.signIn alone, so the
        // drop lands on the sign-in. The hit count checked below proves that it really happened.
        const auto lost = server->faults().add(match, sim::Action::landed_then(sim::Action::disconnect()));
        const auto me = run(client->sign_in(kMember, code_for(kMember), sent.phone_code_hash));
        EXPECT_EQ(server->faults().hits(lost), 1);
        EXPECT_EQ(me.id, ids[kMember]);
        EXPECT_TRUE(run(client->is_authorized()));
        EXPECT_EQ(authorised(kMember), 1);
    }
    // The two-step password, the same way; a wrong code is still refused as before.
    {
        auto client = user_client();
        run(client->connect());
        const auto sent = run(client->send_code(kOwner));
        const std::string code = code_for(kOwner);
        EXPECT_EQ(outcome(client->sign_in(kOwner, code == "00000" ? "11111" : "00000", sent.phone_code_hash)),
                  "PHONE_CODE_INVALID");
        EXPECT_EQ(outcome(client->sign_in(kOwner, code, sent.phone_code_hash)), "SESSION_PASSWORD_NEEDED");
        sim::Match match;
        match.method = "auth.checkPassword";
        // Added after the code step, so just the password check loses its answer. The wrong code
        // further up is refused plainly, which shows that recovering from a lost answer does not
        // hide real refusals.
        const auto lost = server->faults().add(match, sim::Action::landed_then(sim::Action::disconnect()));
        const auto me = run(client->check_password(kPassword));
        EXPECT_EQ(server->faults().hits(lost), 1);
        EXPECT_EQ(me.id, ids[kOwner]);
        EXPECT_TRUE(run(client->is_authorized()));
        EXPECT_EQ(authorised(kOwner), 1);
    }
}

// A new client begins on DC 2, while kFar lives on DC 4. The server's redirect must be followed
// inside send_code(), and the session string must then name DC 4, or a later start would go to the
// wrong place.
TEST_P(ClientConformance, FirstLoginFollowsPhoneMigrate)
{
    auto client = user_client();
    run(client->connect());
    EXPECT_EQ(client->connection_info().dc_id, 2);
    const auto sent = run(client->send_code(kFar)); // PHONE_MIGRATE_4, followed unseen
    EXPECT_EQ(client->connection_info().dc_id, 4);
    const auto me = run(client->sign_in(kFar, code_for(kFar), sent.phone_code_hash));
    EXPECT_EQ(me.id, ids[kFar]);
    const auto decoded = mtproto::decode_string_session(client->session_string());
    ASSERT_TRUE(decoded.ok() && decoded->has_value());
    EXPECT_EQ((*decoded)->dc_id, 4);
}

// On the network backend the client's configured address for DC 4 leads nowhere, so the move can
// succeed only with the address the server itself hands out. In process there is no address, and
// the same steps serve as a plain migration.
TEST_P(ClientConformance, AMoveGoesWhereTheServersOwnTableSaysNotToAStaleConfiguredAddress)
{
    // The factory is a temporary here and is released at the end of the line on the network
    // backend. The client goes on working without it.
    auto client = factory_with_stale_address(4)->user_client(ioc.get_executor(), "", options());
    run(client->connect());
    const auto sent = run(client->send_code(kFar)); // PHONE_MIGRATE_4: help.getConfig gives DC 4's address
    EXPECT_EQ(client->connection_info().dc_id, 4);
    EXPECT_EQ(run(client->sign_in(kFar, code_for(kFar), sent.phone_code_hash)).id, ids[kFar]);
}

// The names "vault" and "vault.session" lead to the same file, so the second client competes for a
// session that is in use. It must be refused as long as the first is connected, and the file must
// be free again after disconnect().
TEST_P(ClientConformance, BotLogsInByTokenAndHoldsItsSessionFile)
{
    auto bot = bot_client("vault");
    const auto me = run(bot->start_bot(token));
    EXPECT_TRUE(me.is_bot);
    EXPECT_EQ(me.username, "vault_bot");
    EXPECT_TRUE(bot->session_string().empty()); // bots keep their key in the session file only

    auto second = bot_client("vault.session");
    // A plain try block instead of outcome(), because the check is on the error code and not on
    // the kind's name. Reaching ADD_FAILURE means that connect() succeeded.
    try {
        run(second->connect());
        ADD_FAILURE() << "a second opener got the locked session";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.errc(), ClientErrc::session_locked);
    }

    run(bot->disconnect());
    auto restarted = bot_client("vault");
    run(restarted->connect());
    EXPECT_TRUE(run(restarted->is_authorized())); // the file's key, no new token login
    // start_bot() on a session that is already signed in gives back the same account.
    EXPECT_EQ(run(restarted->start_bot(token)).id, me.id);
    // A bot reads a post by id, and is refused history.
    const auto posts = run(restarted->get_messages(channel, {1}));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(outcome(restarted->get_history(channel, {})), "BOT_METHOD_INVALID");
}

// An access hash belongs to the account that received it. The test shows three sides of that: no
// hash means a local refusal, each account gets its own by resolving a name, and another account's
// hash is rejected by the server.
TEST_P(ClientConformance, PeersResolveWithTheAccountsOwnAccessHashes)
{
    auto owner = login(kOwner);
    auto member = login(kMember);
    // Has to run before the member resolves the name below. Afterwards its client would know a
    // hash for the channel and the id alone would be enough.
    EXPECT_EQ(outcome(member->get_entity(channel)),
              "EntityNotFoundError"); // never seen: no hash to name it by

    const auto entity = run(owner->get_entity("@filmvault"));
    const auto* ch = std::get_if<mtproto::Channel>(&entity);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(mtproto::marked_channel(ch->id), channel);
    EXPECT_EQ(ch->title, "Film");
    EXPECT_TRUE(ch->creator);
    const auto by_id = run(owner->get_input_peer(channel));
    EXPECT_EQ(by_id.access_hash, ch->access_hash);
    ASSERT_TRUE(owner->cached_input_peer("filmvault").has_value());

    const auto seen_by_member = run(member->get_input_peer("t.me/filmvault"));
    EXPECT_EQ(seen_by_member.id, ch->id);
    EXPECT_NE(seen_by_member.access_hash, ch->access_hash); // hashes are per account
    // The peer is spelled out with the owner's hash, so the member's request carries a hash that
    // was issued to someone else.
    EXPECT_EQ(
        outcome(member->get_entity(mtproto::InputPeer{mtproto::PeerKind::channel, ch->id, ch->access_hash})),
        "CHANNEL_INVALID");

    const auto dialogs = run(owner->get_dialogs());
    const bool listed = std::any_of(dialogs.begin(), dialogs.end(), [&](const mtproto::Dialog& d) {
        return mtproto::marked_id(d.entity) == channel;
    });
    EXPECT_TRUE(listed);
    EXPECT_EQ(outcome(owner->get_entity("@nobody_here")), "USERNAME_NOT_OCCUPIED");
}

// Follows one person from outsider to member to admin. The refusals differ along the way: an
// outsider gets CHANNEL_PRIVATE, while an admin without the right to name admins gets
// CHAT_ADMIN_REQUIRED.
TEST_P(ClientConformance, AdminRightsAndTheirRefusals)
{
    auto owner = login(kOwner);
    auto member = login(kMember);
    mtproto::AdminRights rights;
    rights.post_messages = true;
    rights.edit_messages = true;
    EXPECT_EQ(outcome(member->edit_admin("@filmvault", kOwner, rights, "x")), "CHANNEL_PRIVATE");

    // Later calls name the member by numeric id, which works because this invitation has put the
    // account into the owner's cache.
    run(owner->invite_to_channel(channel, {mtproto::PeerRef(kMember)})); // by phone: resolves and caches
    const auto before = run(owner->get_participant(channel, ids[kMember]));
    EXPECT_EQ(before.kind, mtproto::ParticipantKind::member);
    run(owner->edit_admin(channel, ids[kMember], rights, "poster"));
    const auto after = run(owner->get_participant(channel, ids[kMember]));
    EXPECT_EQ(after.kind, mtproto::ParticipantKind::admin);
    ASSERT_TRUE(after.admin_rights.has_value());
    // The whole set is compared, so a right that was added or lost on the way would fail, not just
    // a missing post_messages.
    EXPECT_EQ(*after.admin_rights, rights);
    EXPECT_EQ(after.rank, "poster");
    EXPECT_EQ(run(owner->get_participant(channel, mtproto::Self{})).kind, mtproto::ParticipantKind::creator);

    // The new admin may post, but may not make admins.
    (void)run(member->get_entity("@filmvault"));
    EXPECT_EQ(outcome(member->send_message(channel, {"from the admin", {}})), "ok");
    EXPECT_EQ(outcome(member->edit_admin(channel, kOwner, rights, "")), "CHAT_ADMIN_REQUIRED");
}

// The first two fields of HistoryQuery are the page size and the id to read below. With messages 1
// to 4, a page of 2 gives ids 4 and 3, and reading below 3 gives 2 and 1.
TEST_P(ClientConformance, HistoryAndMessagesById)
{
    auto owner = login(kOwner);
    const auto page = run(owner->get_history(channel, mtproto::HistoryQuery{2, 0, 0, 0}));
    ASSERT_EQ(page.messages.size(), 2u);
    // The total counts the whole history and does not shrink to the page size of 2.
    EXPECT_EQ(page.total_count, 4); // the three posts after the channel's "created" service message
    EXPECT_EQ(page.messages[0].text.text, "third post"); // newest first
    EXPECT_EQ(page.messages[1].text.text, "second post");
    EXPECT_EQ(page.messages[0].chat, channel);
    const auto older = run(owner->get_history(channel, mtproto::HistoryQuery{10, page.messages[1].id, 0, 0}));
    ASSERT_EQ(older.messages.size(), 2u);
    EXPECT_EQ(older.messages[0].text.text, "first post");
    // Message 1 is the service message: readers tell it by its flag and action.
    const auto& created = older.messages[1];
    EXPECT_EQ(created.id, 1);
    EXPECT_TRUE(created.is_service);
    EXPECT_EQ(created.service_action, "messageActionChannelCreate");
    EXPECT_EQ(created.service_title, "Film");
    EXPECT_EQ(created.text.text, "");

    mtproto::FormattedText text{"hello wire", {}};
    const auto sent = run(owner->send_message(channel, text));
    EXPECT_EQ(sent.text.text, "hello wire");
    EXPECT_EQ(sent.chat, channel);
    // The answer keeps the order and length of the request. The new message, a missing id and the
    // service message give three slots, the middle one empty, so a caller can match results to ids
    // by position.
    const auto got = run(owner->get_messages(channel, {sent.id, 9999, 1}));
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0].has_value());
    EXPECT_EQ(got[0]->text.text, "hello wire");
    EXPECT_FALSE(got[1].has_value());
    ASSERT_TRUE(got[2].has_value());
    EXPECT_TRUE(got[2]->is_service);
}

// First the copies themselves, then the refusals. Results line up with the requested ids, so the
// missing 9999 leaves an empty slot between the two copies.
TEST_P(ClientConformance, ForwardsCopyMessagesUnderTheTargetsRulesAndRefuseChannelsOutOfReach)
{
    auto owner = login(kOwner);
    const auto archive = archive_channel(*owner);
    const auto page = run(owner->get_history(channel, mtproto::HistoryQuery{3, 0, 0, 0}));
    ASSERT_EQ(page.messages.size(), 3u);
    const auto third = page.messages[0].id, second = page.messages[1].id;

    const auto copies = run(owner->forward_messages(archive, channel, {second, 9999, third}));
    ASSERT_EQ(copies.size(), 3u);
    ASSERT_TRUE(copies[0].has_value());
    EXPECT_FALSE(copies[1].has_value()); // no such message: no copy
    ASSERT_TRUE(copies[2].has_value());
    EXPECT_EQ(copies[0]->chat, archive);
    EXPECT_EQ(copies[0]->text.text, "second post");
    EXPECT_EQ(copies[2]->text.text, "third post");
    EXPECT_TRUE(copies[0]->forwarded);
    const auto stored = run(owner->get_messages(archive, {copies[2]->id}));
    ASSERT_TRUE(stored[0].has_value());
    EXPECT_EQ(stored[0]->text.text, "third post");
    EXPECT_TRUE(stored[0]->forwarded);
    mtproto::ForwardOptions anonymous;
    anonymous.drop_author = true;
    // With drop_author the copy reads as an original post of the target channel, and its forwarded
    // flag is off.
    const auto plain = run(owner->forward_messages(archive, channel, {second}, anonymous));
    ASSERT_TRUE(plain[0].has_value());
    EXPECT_FALSE(plain[0]->forwarded);
    // One missing id among good ones leaves a gap, but a request in which no id exists is refused
    // as a whole.
    EXPECT_EQ(outcome(owner->forward_messages(archive, channel, {9999})), "MESSAGE_ID_INVALID");

    auto member = login(kMember);
    (void)run(member->get_entity("@filmvault"));
    (void)run(member->get_entity("@archivevault"));
    // From a channel it does not belong to, and into one.
    EXPECT_EQ(outcome(member->forward_messages(mtproto::Self{}, channel, {second})), "CHANNEL_PRIVATE");
    // Joining the source channel removes the first obstacle. The refusal on the next line has the
    // same name but now comes from the destination, which the member still does not belong to.
    ASSERT_TRUE(server->admin().member_add(std::to_string(channel), kMember).ok());
    EXPECT_EQ(outcome(member->forward_messages(archive, channel, {second})), "CHANNEL_PRIVATE");
    // Into a channel where it may not post.
    const auto refused = outcome(member->forward_messages(channel, channel, {second}));
    EXPECT_TRUE(refused == "CHAT_WRITE_FORBIDDEN" || refused == "CHAT_ADMIN_REQUIRED") << refused;
    // Into its own Saved Messages it may.
    const auto saved = run(member->forward_messages(mtproto::Self{}, channel, {second}));
    ASSERT_TRUE(saved[0].has_value());
    EXPECT_EQ(saved[0]->text.text, "second post");
    // The count proves that the refused forwards left nothing behind: the service message, two
    // copies and the one without its author make 4.
    EXPECT_EQ(run(owner->get_history(archive, mtproto::HistoryQuery{10, 0, 0, 0})).messages.size(), 4u);
}

// The channel is made before the owner's client logs in and has no posts, so the dialog can rest
// only on the service message. That is why top_message is 1.
TEST_P(ClientConformance, ANewChannelIsInItsOwnersDialogsBeforeAnyPost)
{
    sim::ChannelSpec wanted;
    wanted.owner = kOwner;
    wanted.title = "Empty";
    const auto made = server->admin().add_channel(wanted);
    ASSERT_TRUE(made.ok()) << made.error().message;
    auto owner = login(kOwner);
    const auto dialogs = run(owner->get_dialogs());
    const auto it = std::find_if(dialogs.begin(), dialogs.end(), [&](const mtproto::Dialog& d) {
        return mtproto::marked_id(d.entity) == mtproto::marked_channel(*made);
    });
    ASSERT_NE(it, dialogs.end());
    EXPECT_EQ(it->name, "Empty");
    EXPECT_EQ(it->top_message, 1);
}

// Basic groups are named by the plain id with a minus sign, both in admin calls and as the marked
// id of the dialog. The person has to be a member before being made an admin.
TEST_P(ClientConformance, ABasicGroupIsInItsMembersDialogsWithTheirRole)
{
    const auto made = server->admin().add_group({kOwner, "Famiglia"});
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string ref = "-" + std::to_string(*made);
    ASSERT_TRUE(server->admin().member_add(ref, kMember).ok());
    ASSERT_TRUE(server->admin().set_group_admin(ref, kMember, true).ok());
    auto member = login(kMember);
    const auto dialogs = run(member->get_dialogs());
    const auto it = std::find_if(dialogs.begin(), dialogs.end(), [&](const mtproto::Dialog& d) {
        return mtproto::marked_id(d.entity) == -*made;
    });
    ASSERT_NE(it, dialogs.end());
    const auto* chat = std::get_if<mtproto::Chat>(&it->entity);
    ASSERT_NE(chat, nullptr) << "a basic group, not a channel";
    EXPECT_EQ(chat->title, "Famiglia");
    EXPECT_FALSE(chat->creator);
    EXPECT_FALSE(chat->left);
    ASSERT_TRUE(chat->admin_rights.has_value());
    EXPECT_TRUE(chat->admin_rights->any());
    EXPECT_EQ(chat->participants_count, 2);
    EXPECT_GE(*made, 400000001) << "basic groups number apart from channels";
    EXPECT_LT(*made, 2000000001);

    // A member writes into the group by its id alone, and the history holds it after the creation message.
    const mtproto::InputPeer group{mtproto::PeerKind::chat, *made, 0};
    const auto sent = run(member->send_message(group, {"ciao a tutti", {}}));
    EXPECT_EQ(sent.chat, -*made);
    const auto page = run(member->get_history(group, {}));
    ASSERT_FALSE(page.messages.empty());
    EXPECT_EQ(page.messages.front().id, sent.id);
    EXPECT_EQ(page.messages.front().text.text, "ciao a tutti");
}

// Checks the list by position: kMember, saved first, comes before kFar. The contact relation is
// one-sided, so mutual_contact is off and the member's own list stays empty.
TEST_P(ClientConformance, ContactsComeWholeWithTheAccountsOwnHashesAndPhones)
{
    ASSERT_TRUE(server->admin().set_contact(kOwner, kMember, true).ok());
    ASSERT_TRUE(server->admin().set_contact(kOwner, kFar, true).ok());
    auto owner = login(kOwner);
    auto member = login(kMember);
    const auto contacts = run(owner->get_contacts());
    ASSERT_EQ(contacts.size(), 2U);
    EXPECT_EQ(contacts[0].id, ids[kMember]);
    EXPECT_EQ(contacts[1].id, ids[kFar]);
    EXPECT_TRUE(contacts[0].contact);
    EXPECT_FALSE(contacts[0].mutual_contact);
    // The phone number comes without its leading plus sign, so one is put in front before
    // comparing with the constant.
    EXPECT_EQ("+" + contacts[0].phone, kMember); // a contact's phone shows to the account that saved it
    EXPECT_NE(contacts[0].access_hash, 0);
    // The hash is this account's own: a send by it reaches the contact without any lookup.
    const mtproto::InputPeer peer{mtproto::PeerKind::user, contacts[0].id, contacts[0].access_hash};
    const auto sent = run(owner->send_message(peer, {"ciao", {}}));
    EXPECT_GT(sent.id, 0);
    EXPECT_TRUE(run(member->get_contacts()).empty()) << "contacts are per account";

    // Removing a contact must shorten the next answer, so a list kept from the first call would
    // fail here.
    ASSERT_TRUE(server->admin().set_contact(kOwner, kFar, false).ok());
    const auto after = run(owner->get_contacts());
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].id, ids[kMember]);
}

/// Every message the cursor gives, in its order.
Task<std::vector<mtproto::Message>>
read_all(std::shared_ptr<mtproto::Client> client, mtproto::PeerRef peer, mtproto::IterQuery query)
{
    // The client, the peer and the query are taken by value, so they live in this coroutine's
    // frame until the reading ends. An error thrown by the cursor passes through, which lets
    // outcome(read_all(...)) show the server's refusal.
    auto cursor = client->iter_messages(std::move(peer), std::move(query));
    std::vector<mtproto::Message> out;
    for (;;) {
        auto message = co_await cursor->next();
        // An empty result marks the end of the iteration.
        if (!message)
            break;
        out.push_back(std::move(*message));
    }
    co_return out;
}

// The loop posts "post 4" to "post 299", giving ids up to 300. min_id is exclusive, so reading
// starts at id 51, which is "post 50", and ends at id 300: 250 messages.
TEST_P(ClientConformance, IterationReadsOldestFirstFromAnIdAcrossWindowsEachMessageOnce)
{
    auto owner = login(kOwner);
    // Message 1 is the channel's "created" service message: post N is message N + 1.
    for (int i = 4; i < 300; ++i)
        post_to_channel("post " + std::to_string(i));
    // The call log covers the whole test, so the count is taken before the reading and subtracted
    // afterwards.
    const int windows = server->calls().count("messages.getHistory");
    mtproto::IterQuery query;
    query.min_id = 50;
    query.oldest_first = true;
    const auto read = run(read_all(owner, channel, query));
    ASSERT_EQ(read.size(), 250u);
    for (std::size_t i = 0; i < read.size(); ++i) {
        // ASSERT stops at the first message out of place. A single skipped or doubled message
        // would otherwise shift the rest and report every later index.
        ASSERT_EQ(read[i].id, static_cast<mtproto::MessageId>(51 + i)) << "at " << i;
        EXPECT_EQ(read[i].text.text, "post " + std::to_string(50 + i));
        EXPECT_EQ(read[i].chat, channel);
    }
    EXPECT_EQ(server->calls().count("messages.getHistory") - windows, 3); // 100, 100 and the last 50
}

// A limit of 2 ends the reading although more messages exist. Then limit 0 means no limit and
// max_id is exclusive: below "second post", which is id 3, there remain ids 2 and 1.
TEST_P(ClientConformance, IterationNewestFirstStopsAtItsLimit)
{
    auto owner = login(kOwner);
    mtproto::IterQuery query;
    query.limit = 2;
    const auto read = run(read_all(owner, channel, query));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].text.text, "third post");
    EXPECT_EQ(read[1].text.text, "second post");
    query.limit = 0;
    query.max_id = read[1].id;
    const auto older = run(read_all(owner, channel, query));
    ASSERT_EQ(older.size(), 2u);
    EXPECT_EQ(older[0].text.text, "first post");
    EXPECT_TRUE(older[1].is_service); // the channel's "created" message
}

// Saved Messages of a new account hold nothing, not even a service message, so both directions
// must end on the first step. The same query then finds the note, which shows that the empty
// result was not caused by a wrong peer.
TEST_P(ClientConformance, IterationOfAnEmptyHistoryEndsAtOnce)
{
    auto member = login(kMember);
    mtproto::IterQuery oldest;
    oldest.oldest_first = true;
    EXPECT_TRUE(run(read_all(member, mtproto::Self{}, oldest)).empty());
    EXPECT_TRUE(run(read_all(member, mtproto::Self{}, {})).empty());
    // The same chat once it holds a message: Saved Messages iterate like any chat.
    ASSERT_TRUE(server->admin().post_text(std::string("me:") + kMember, "note to self", kMember).ok());
    const auto read = run(read_all(member, mtproto::Self{}, oldest));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].text.text, "note to self");
}

// The search text is in lower case while the posts say "Quiverly-Media", so the match must ignore
// case. The notes share just the first word and must stay out.
TEST_P(ClientConformance, SearchInSavedMessagesReadsOnlyMatchesOldestFirstAboveMinIdAcrossPages)
{
    auto member = login(kMember);
    const std::string me = std::string("me:") + kMember;
    // 300 tagged backups, with notes and an untagged near miss between them; ids follow the posting order.
    std::vector<mtproto::MessageId> tagged;
    for (int i = 0; i < 300; ++i) {
        auto posted = server->admin().post_text(me, "Quiverly-Media\nitem " + std::to_string(i), kMember);
        ASSERT_TRUE(posted.ok()) << posted.error().message;
        // The 100 notes posted in between take ids too, so the ids of tagged posts have gaps and
        // are remembered one by one.
        tagged.push_back(posted->id);
        if (i % 3 == 0) {
            ASSERT_TRUE(server->admin().post_text(me, "Quiverly note " + std::to_string(i), kMember).ok());
        }
    }
    // min_id excludes the given message itself. The 40th tagged post is the bound, so the reading
    // begins with tagged[40] and 300 - 40 = 260 remain.
    const mtproto::MessageId above = tagged[39]; // the first 40 are covered already
    const int searches = server->calls().count("messages.search");
    const int histories = server->calls().count("messages.getHistory");
    mtproto::IterQuery query;
    query.min_id = above;
    query.oldest_first = true;
    query.search = "quiverly-media";
    const auto read = run(read_all(member, mtproto::Self{}, query));
    ASSERT_EQ(read.size(), 260u);
    for (std::size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(read[i].id, tagged[40 + i]) << "at " << i;
        EXPECT_EQ(read[i].text.text, "Quiverly-Media\nitem " + std::to_string(40 + i));
    }
    EXPECT_EQ(server->calls().count("messages.search") - searches, 3); // 100, 100 and the last 60
    EXPECT_EQ(server->calls().count("messages.getHistory"), histories) << "the history is never listed";
    // Newest first with a limit, and a text nothing matches.
    mtproto::IterQuery newest;
    newest.search = "Quiverly-Media";
    newest.limit = 2;
    const auto last = run(read_all(member, mtproto::Self{}, newest));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].id, tagged[299]);
    EXPECT_EQ(last[1].id, tagged[298]);
    mtproto::IterQuery none;
    none.oldest_first = true;
    none.search = "Quiverly-Gallery";
    EXPECT_TRUE(run(read_all(member, mtproto::Self{}, none)).empty());
}

// The member's client still knows the channel's hash after being removed, so the request does
// reach the server. The iteration has to report the refusal: an empty result would look like a
// channel without posts.
TEST_P(ClientConformance, IterationOfAChannelTheAccountLeftIsRefusedAsPrivate)
{
    auto member = login(kMember);
    ASSERT_TRUE(server->admin().member_add(std::to_string(channel), kMember).ok());
    (void)run(member->get_entity("@filmvault"));
    ASSERT_EQ(run(read_all(member, channel, {})).size(), 4u); // three posts, the service message
    ASSERT_TRUE(server->admin().member_remove(std::to_string(channel), kMember).ok());
    mtproto::IterQuery oldest;
    oldest.oldest_first = true;
    EXPECT_EQ(outcome(read_all(member, channel, oldest)), "CHANNEL_PRIVATE");
}

// The wait is handed to the caller with its length and is not slept through inside the client,
// unlike the flood wait within a file transfer. The fault is spent after one hit, so the same call
// then works.
TEST_P(ClientConformance, FloodWaitReachesTheCallerWithItsSeconds)
{
    auto owner = login(kOwner);
    sim::Match match;
    match.method = "messages.getHistory";
    const auto flood = server->faults().add(match, sim::Action::flood(17));
    try {
        (void)run(owner->get_history(channel, {}));
        ADD_FAILURE() << "the flood wait was not reported";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.name(), "FLOOD_WAIT");
        EXPECT_EQ(e.seconds(), 17);
        EXPECT_EQ(e.code(), 420);
    }
    EXPECT_EQ(server->faults().hits(flood), 1);
    EXPECT_EQ(run(owner->get_history(channel, {})).messages.size(), 4u); // three posts, the service message
}

// Three calls are refused in turn, for a missing right, an undeletable message and a flood wait,
// and the history is counted before the real delete to show that none of them removed anything.
TEST_P(ClientConformance, ChannelDeletesCountWhatWentAndRefuseWhomTheyMust)
{
    auto owner = login(kOwner);
    auto member = login(kMember);
    const auto posts = run(owner->get_history(channel, {}));
    ASSERT_EQ(posts.messages.size(), 4u); // three posts, the service message
    // Ids are collected newest first without the service message, so three[0] is "third post".
    std::vector<mtproto::MessageId> three;
    for (const auto& m : posts.messages)
        if (!m.is_service)
            three.push_back(m.id);
    ASSERT_EQ(three.size(), 3u);

    // A member is no admin with the delete right; the service message refuses the whole call.
    ASSERT_TRUE(server->admin().member_add(std::to_string(channel), kMember).ok());
    (void)run(member->get_entity("@filmvault"));
    EXPECT_EQ(outcome(member->delete_messages(channel, {three[0]})), "CHAT_ADMIN_REQUIRED");
    // Putting one forbidden id beside a deletable one shows that the call is all or nothing:
    // three[0] must still be there afterwards.
    EXPECT_EQ(outcome(owner->delete_messages(channel, {three[0], 1})), "MESSAGE_DELETE_FORBIDDEN");

    sim::Match match;
    match.method = "channels.deleteMessages";
    const auto flood = server->faults().add(match, sim::Action::flood(23));
    try {
        (void)run(owner->delete_messages(channel, three));
        ADD_FAILURE() << "the flood wait was not reported";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.name(), "FLOOD_WAIT");
        EXPECT_EQ(e.seconds(), 23);
    }
    EXPECT_EQ(server->faults().hits(flood), 1);
    EXPECT_EQ(run(owner->get_history(channel, {})).messages.size(), 4u); // refused calls deleted nothing

    EXPECT_EQ(run(owner->delete_messages(channel, three)).count, 3);
    const auto left = run(owner->get_history(channel, {}));
    ASSERT_EQ(left.messages.size(), 1u);
    EXPECT_TRUE(left.messages[0].is_service);
    // Reading the deleted ids gives empty slots and no error.
    const auto got = run(owner->get_messages(channel, three));
    EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const auto& m) { return m.has_value(); }));
    // Ids that are gone or never were are no error and count nothing.
    EXPECT_EQ(run(owner->delete_messages(channel, {three[0], 9999})).count, 0);
}

// The connection drops when the request arrives, before it is carried out. The caller sees an
// ordinary answer, because the client reconnects and sends the request again within the same call.
TEST_P(ClientConformance, ReconnectsAfterADroppedConnection)
{
    auto owner = login(kOwner);
    sim::Match match;
    match.method = "messages.getHistory";
    const auto drop = server->faults().add(match, sim::Action::disconnect());
    const auto page = run(owner->get_history(channel, {}));
    EXPECT_EQ(page.messages.size(), 4u); // sent again on the new connection
    EXPECT_EQ(server->faults().hits(drop), 1);
    EXPECT_TRUE(owner->is_connected());
    EXPECT_EQ(run(owner->get_me()).id, ids[kOwner]);
}

/// `size` bytes that differ at every offset a test looks at.
mtproto::Bytes pattern(std::size_t size)
{
    // A small shift-and-xor generator with a fixed start, so the same size gives the same bytes in
    // every run, and a shorter result is the beginning of a longer one. The content varies along
    // its length, so misplaced or repeated file parts show up in a comparison.
    mtproto::Bytes out(size);
    // The start must not be zero: shifting and xoring zero gives zero, and the output would be all
    // zero bytes.
    std::uint32_t x = 2463534242u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// The odd 333 bytes make the last part a short one. The file is read back whole and then in
// pieces, so both the upload's order of parts and the cursor's arithmetic are compared with the
// source bytes.
TEST_P(ClientConformance, UploadOfTwentyMebibytesDownloadsWholeAndByRanges)
{
    auto owner = login(kOwner);
    const auto source = std::make_shared<const mtproto::Bytes>(pattern(20 * 1024 * 1024 + 333));
    mtproto::UploadSource upload;
    upload.memory = source;
    upload.file_name = "film.mkv";
    mtproto::SendFileOptions options;
    options.caption = {"the film", {}};
    std::int64_t last_progress = 0;
    // Progress may repeat a value but must not go back, even though parts can finish out of order,
    // and its last report has to equal the file's size. The lambda uses locals by reference, which
    // outlive the send because run() waits for it.
    options.upload.progress = [&](std::int64_t done, std::int64_t total) -> Task<void> {
        EXPECT_GE(done, last_progress);
        EXPECT_EQ(total, static_cast<std::int64_t>(source->size()));
        last_progress = done;
        co_return;
    };
    const auto sent = run(owner->send_file(channel, upload, options));
    EXPECT_EQ(last_progress, static_cast<std::int64_t>(source->size()));
    EXPECT_EQ(sent.text.text, "the film");
    const auto* doc = std::get_if<mtproto::Document>(&sent.media);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->size, static_cast<std::int64_t>(source->size()));
    EXPECT_EQ(doc->attributes.file_name, "film.mkv");

    mtproto::Bytes whole;
    EXPECT_EQ(run(owner->download_media(sent.media, &whole, {})), static_cast<std::int64_t>(source->size()));
    EXPECT_TRUE(whole == *source);

    struct Range
    {
        std::int64_t offset, limit;
    };

    // Three shapes of range: the first 4096 bytes, a stretch that neither starts nor ends on a 1
    // MiB boundary, and an open end. For the last, a limit of -1 means up to the end of the file,
    // which leaves 333 bytes.
    for (const Range r : {Range{0, 4096}, Range{3 * 1048576 + 5, 1048576 + 7}, Range{20 * 1048576, -1}}) {
        SCOPED_TRACE(r.offset);
        mtproto::IterDownloadOptions o;
        o.offset = r.offset;
        o.limit = r.limit;
        auto cursor = owner->iter_download(mtproto::location_of(sent.media), doc->dc_id, o);
        mtproto::Bytes got;
        // The closure is named so that it outlives each task it makes. The coroutine reads the
        // captured cursor through the closure, not from its own frame.
        const auto next = [&cursor]() -> Task<std::optional<mtproto::Bytes>> {
            co_return co_await cursor->next();
        };
        while (auto block = run(next()))
            got.insert(got.end(), block->begin(), block->end());
        // Works out the expected end: an open range stops at the file's size, the others at offset
        // plus limit.
        const auto end = r.limit < 0 ? static_cast<std::int64_t>(source->size()) : r.offset + r.limit;
        EXPECT_TRUE(got == mtproto::Bytes(source->begin() + r.offset, source->begin() + end));
    }
}

/// The faults a long transfer meets, each on a part of its own so that none meets two whatever the timing:
/// the connection drops at the third part, the fifth waits out FLOOD_WAIT_3, and every 7th fails once
/// with an internal error. Parts are counted in `unit`s (1: a save's index, else a read's offset).
std::vector<sim::Faults::Id> fail_parts(sim::Server& server, const std::string& method, int parts, std::int64_t unit)
{
    sim::Match match;
    match.method = method;
    std::vector<sim::Faults::Id> rules;
    // Parts count from 0, so 2 is the third. For an upload with unit 1 the rule matches index 2,
    // and for a download with a unit of 1 MiB it matches the read at offset 2 MiB.
    match.part = 2 * unit;
    rules.push_back(server.faults().add(match, sim::Action::disconnect()));
    match.part = 4 * unit;
    rules.push_back(server.faults().add(match, sim::Action::flood(3)));
    // The failing parts are 6, 13, 20 and so on, which cannot be 2 or 4. With 81 parts that makes
    // 11 rules and 13 together with the two above; with 41 parts it makes 5 and 7.
    for (int part = 6; part < parts; part += 7) {
        match.part = part * unit;
        rules.push_back(server.faults().add(match, sim::Action::rpc(500, "INTERNAL")));
    }
    return rules;
}

/// How often the call log shows each part of `method` since `mark`: saves by part index, reads by offset.
std::map<std::int64_t, int> part_calls(const sim::CallLog& log, std::string_view method, std::size_t mark)
{
    // Keyed by the part, so the size of the map is the number of different parts and each value is
    // how often that part was asked for.
    std::map<std::int64_t, int> seen;
    // Starting at the mark leaves out the calls of earlier transfers in the same test.
    for (const auto& r : log.since(mark)) {
        if (r.method != method)
            continue;
        if (r.saved_part)
            ++seen[*r.saved_part];
        else if (r.file_part)
            ++seen[r.file_part->offset];
    }
    return seen;
}

/// Every part went, none more than twice (a failure or a lost connection, then once more), every fault hit
/// once, and nothing started over: at most the faulted parts and those in flight on the dropped
/// connection went again.
void expect_each_part_at_most_twice(sim::Server& server,
                                    const std::string& method,
                                    std::size_t mark,
                                    const std::vector<sim::Faults::Id>& rules,
                                    int parts,
                                    int in_flight)
{
    SCOPED_TRACE(method);
    for (const auto rule : rules)
        EXPECT_EQ(server.faults().hits(rule), 1);
    // Must be called after the transfer has ended, as it reads the finished call log. A failed
    // ASSERT below leaves this helper and not the test that called it.
    const auto seen = part_calls(server.calls(), method, mark);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(parts));
    int calls = 0;
    for (const auto& [part, times] : seen) {
        EXPECT_LE(times, 2) << "part at " << part;
        calls += times;
    }
    // The bound on repeats: one per fault plus the requests that were under way when the
    // connection dropped. For the download below that is 41 + 7 + 8 = 56 calls, so a transfer that
    // began again from the start would go over it.
    EXPECT_LE(calls, parts + static_cast<int>(rules.size()) + in_flight);
}

// One file goes up and comes down again under the same pattern of faults. 40 MiB and 777 bytes
// make 80 full parts of 512 KiB and a short one going up, and 40 reads of 1 MiB and a short one
// coming down.
TEST_P(ClientConformance, AFortyMebibyteFileSurvivesFailedPartsAFloodWaitAndALostConnection)
{
    auto owner = login(kOwner);
    constexpr int kParts = 81; // of 512 KiB up (the last one short); 41 requests of 1 MiB down
    constexpr int kReads = 41;
    const auto source = std::make_shared<const mtproto::Bytes>(pattern(40 * 1024 * 1024 + 777));
    mtproto::UploadSource upload;
    upload.memory = source;
    upload.file_name = "film.mkv";
    mtproto::SendFileOptions options;
    const auto up_rules = fail_parts(*server, "upload.saveBigFilePart", kParts, 1);
    // The mark is set after the login and before the send, so the count holds this upload's parts
    // alone.
    const auto up_mark = server->calls().mark();
    const auto sent = run(owner->send_file(channel, upload, options));
    const auto* doc = std::get_if<mtproto::Document>(&sent.media);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->size, static_cast<std::int64_t>(source->size()));
    expect_each_part_at_most_twice(
        *server, "upload.saveBigFilePart", up_mark, up_rules, kParts, options.upload.parallel_parts);

    // The upload's rules have served their purpose and are dropped, leaving just the download's
    // rules to be met and counted.
    server->faults().clear();
    const auto down_rules = fail_parts(*server, "upload.getFile", kReads, 1024 * 1024);
    const auto down_mark = server->calls().mark();
    mtproto::Bytes whole;
    EXPECT_EQ(run(owner->download_media(sent.media, &whole, {})), static_cast<std::int64_t>(source->size()));
    EXPECT_TRUE(whole == *source);
    // The download's allowance for requests under way is given as 8, while the upload takes its
    // allowance from its own options.
    expect_each_part_at_most_twice(*server, "upload.getFile", down_mark, down_rules, kReads, 8);
}

// The server forgets part 3 after accepting it. The file of 3 MiB and 5 bytes has 6 full parts of
// 512 KiB and a short one, so 7 + 1 calls mean that the missing part alone went again and the rest
// was not repeated.
TEST_P(ClientConformance, APartTheServerLostIsSentAgainAndTheFileGoesThrough)
{
    auto owner = login(kOwner);
    sim::Match match;
    match.method = "upload.saveFilePart";
    const auto lost = server->faults().add(match, sim::Action::lose_part(3));
    const auto source = std::make_shared<const mtproto::Bytes>(pattern(3 * 1024 * 1024 + 5));
    mtproto::UploadSource upload;
    upload.memory = source;
    upload.file_name = "parts.bin";
    const auto sent = run(owner->send_file(channel, upload, {}));
    EXPECT_EQ(server->faults().hits(lost), 1);
    EXPECT_EQ(server->calls().count("upload.saveFilePart"), 7 + 1); // 7 parts, the lost one twice
    mtproto::Bytes whole;
    (void)run(owner->download_media(sent.media, &whole, {}));
    EXPECT_TRUE(whole == *source);
}

// The message is stored and then the answer is lost, so the client has to send again without
// knowing the outcome. The caller must get the message that landed the first time, and the history
// must hold it once.
TEST_P(ClientConformance, ASendWhoseAnswerIsLostAfterItLandedPostsOnceAndSucceeds)
{
    auto owner = login(kOwner);
    sim::Match match;
    match.method = "messages.sendMessage";
    const auto lost = server->faults().add(match, sim::Action::landed_then(sim::Action::disconnect()));
    const auto sent = run(owner->send_message(channel, {"only once", {}}, {}));
    EXPECT_EQ(server->faults().hits(lost), 1);
    EXPECT_EQ(sent.text.text, "only once");
    const auto page = run(owner->get_history(channel, {}));
    ASSERT_FALSE(page.messages.empty());
    // The returned id is compared with the stored message, because an id made up from the repeated
    // attempt would be useless for later edits.
    EXPECT_EQ(page.messages.front().id, sent.id);
    const auto copies = std::count_if(page.messages.begin(), page.messages.end(), [](const mtproto::Message& m) {
        return m.text.text == "only once";
    });
    EXPECT_EQ(copies, 1);
    // The same holds for a file.
    const auto file_lost = [&] {
        sim::Match media;
        media.method = "messages.sendMedia";
        return server->faults().add(media, sim::Action::landed_then(sim::Action::disconnect()));
    }();
    mtproto::UploadSource upload;
    // A media send follows the same rule after its upload: the repeat of messages.sendMedia must
    // not add a second post.
    upload.memory = std::make_shared<const mtproto::Bytes>(pattern(700 * 1024));
    upload.file_name = "once.bin";
    mtproto::SendFileOptions file_options;
    file_options.caption = {"one file", {}};
    const auto file = run(owner->send_file(channel, upload, file_options));
    EXPECT_EQ(server->faults().hits(file_lost), 1);
    EXPECT_EQ(file.file_name(), "once.bin");
    const auto after = run(owner->get_history(channel, {}));
    EXPECT_EQ(std::count_if(after.messages.begin(), after.messages.end(), [](const mtproto::Message& m) {
                  return m.file_name() == "once.bin";
              }),
              1);
}

// The same lost answer as for a send, but the result is a list of copies, and it must name the
// copy that the first attempt made.
TEST_P(ClientConformance, AForwardWhoseAnswerIsLostAfterItLandedCopiesOnceAndAnswersThatCopy)
{
    auto owner = login(kOwner);
    const auto archive = archive_channel(*owner);
    const auto source = run(owner->get_history(channel, mtproto::HistoryQuery{1, 0, 0, 0})).messages.at(0);
    // Finds the copies by their text. The service message of the archive has an empty text, so it
    // is not counted. Called after each forward, it shows first one copy and then two.
    const auto copies_in_archive = [&] {
        const auto page = run(owner->get_history(archive, mtproto::HistoryQuery{20, 0, 0, 0}));
        std::vector<mtproto::MessageId> found;
        for (const auto& m : page.messages)
            if (m.text.text == source.text.text)
                found.push_back(m.id);
        return found;
    };

    sim::Match match;
    match.method = "messages.forwardMessages";
    const auto lost = server->faults().add(match, sim::Action::landed_then(sim::Action::disconnect()));
    const auto copies = run(owner->forward_messages(archive, channel, {source.id}));
    EXPECT_EQ(server->faults().hits(lost), 1);
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_TRUE(copies[0].has_value());
    EXPECT_EQ(copies_in_archive(), std::vector<mtproto::MessageId>{copies[0]->id}) << "the resend copied nothing";
    // Another forward of the same message draws new random ids: a second copy.
    const auto again = run(owner->forward_messages(archive, channel, {source.id}));
    ASSERT_TRUE(again.at(0).has_value());
    EXPECT_NE(again[0]->id, copies[0]->id);
    EXPECT_EQ(copies_in_archive().size(), 2u);
}

// A caller that keeps its random id can repeat a send after losing track of it. The id and not the
// text identifies the message: the same text under a new id is a second post.
TEST_P(ClientConformance, ASendWithTheCallersRandomIdRunsOnceAcrossTries)
{
    auto owner = login(kOwner);
    mtproto::SendOptions options;
    options.random_id = 0x5eed1234abcdLL;
    const auto sent = run(owner->send_message(channel, {"kept id", {}}, options));
    EXPECT_EQ(sent.text.text, "kept id");
    // Another try with that id, as a process that lost track of the first would make: refused, or answered
    // with the message the first made (an account finds it in the history), never posted again.
    try {
        // Two outcomes are accepted, the first message's id or the duplicate error. What matters
        // comes after the try block: the history holds the text once either way.
        EXPECT_EQ(run(owner->send_message(channel, {"kept id", {}}, options)).id, sent.id);
    } catch (const mtproto::RpcError& e) {
        EXPECT_TRUE(mtproto::is_random_id_duplicate(e)) << e.what();
    }
    const auto once = run(owner->get_history(channel, {}));
    EXPECT_EQ(std::count_if(once.messages.begin(),
                            once.messages.end(),
                            [](const mtproto::Message& m) { return m.text.text == "kept id"; }),
              1);
    options.random_id = 0x5eed1234abceLL;
    (void)run(owner->send_message(channel, {"kept id", {}}, options)); // a new id is a new message
    const auto page = run(owner->get_history(channel, {}));
    EXPECT_EQ(std::count_if(page.messages.begin(),
                            page.messages.end(),
                            [](const mtproto::Message& m) { return m.text.text == "kept id"; }),
              2);
}

// The server answers the send but leaves the message out, and nothing is stored. The client has no
// message to return, so it must raise an error and not pass back an empty one.
TEST_P(ClientConformance, ASendAnsweredWithoutItsMessageFailsAndPostsNothing)
{
    auto owner = login(kOwner);
    sim::Match media;
    media.method = "messages.sendMedia";
    const auto empty = server->faults().add(media, sim::Action::no_message());
    mtproto::UploadSource upload;
    upload.memory = std::make_shared<const mtproto::Bytes>(pattern(1000));
    upload.file_name = "void.bin";
    try {
        (void)run(owner->send_file(channel, upload, {}));
        ADD_FAILURE() << "a send without its message succeeded";
    } catch (const mtproto::ClientError& e) {
        EXPECT_EQ(e.errc(), mtproto::ClientErrc::unexpected_answer);
    }
    EXPECT_EQ(server->faults().hits(empty), 1);
    const auto page = run(owner->get_history(channel, {}));
    EXPECT_EQ(std::count_if(page.messages.begin(), page.messages.end(), [](const mtproto::Message& m) {
                  return m.file_name() == "void.bin";
              }),
              0);
    // The fault is spent after its single hit, so the same upload now lands, which also shows that
    // the failed send left the client usable.
    EXPECT_EQ(run(owner->send_file(channel, upload, {})).file_name(), "void.bin"); // the next send lands
}

// The answer is held back for ten minutes, so the call is certain to be waiting when disconnect()
// runs 200 ms later. The waiting call must end at that point with an error of its own.
TEST_P(ClientConformance, ADisconnectEndsACallOnItsWay)
{
    auto owner = login(kOwner);
    sim::Match history;
    history.method = "messages.getHistory";
    (void)server->faults().add(history, sim::Action::delay(std::chrono::minutes(10)));
    // The lambda captures nothing and takes the client by value. Its coroutine therefore owns all
    // it needs, whatever happens to the closure.
    auto call = [](std::shared_ptr<mtproto::Client> c, mtproto::PeerId chat) -> Task<std::string> {
        try {
            (void)co_await c->get_history(chat, {});
        } catch (const mtproto::ClientError& e) {
            // Adds the reason to the kind. A request time-out would also end this call, after 10 s
            // and well within the minute allowed below, and the suffix is what tells the two
            // apart.
            co_return std::string(e.kind_name()) + (e.errc() == mtproto::ClientErrc::disconnected ? ":disconnected" : "");
        }
        co_return "answered";
    };
    auto close_soon = [](std::shared_ptr<mtproto::Client> c) -> Task<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
        co_await c->disconnect();
    };
    // Runs beside the call and is not waited for. This is why the client is a by-value parameter:
    // the detached coroutine's frame keeps it alive.
    asio::co_spawn(ioc, close_soon(owner), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = run(call(owner, channel));
    EXPECT_NE(outcome, "answered");
    EXPECT_NE(outcome.find(":disconnected"), std::string::npos) << outcome;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

// Three seconds of delay against a bound of 300 ms, so the client must give up first. The second
// client reuses the owner's session string and thus needs no login of its own.
TEST_P(ClientConformance, ADelayPastTheRequestTimeOutFailsTheCallAsTimedOut)
{
    auto owner = login(kOwner);
    auto o = options();
    o.request_timeout = std::chrono::milliseconds(300);
    auto impatient = factory->user_client(ioc.get_executor(), owner->session_string(), o);
    run(impatient->connect());
    sim::Match history;
    history.method = "messages.getHistory";
    (void)server->faults().add(history, sim::Action::delay(std::chrono::seconds(3)));
    // Given up at the client's bound: the server's answer after its delay would have read "ok".
    EXPECT_EQ(outcome(impatient->get_history(channel, {})), "TimeoutError");
}

// kFar's home is DC 4, while the owner's file is stored on DC 2. The main connection must report
// FILE_MIGRATE with the DC to go to, and a separate media connection to that DC then reads the
// bytes.
TEST_P(ClientConformance, FileMigrateThenAMediaConnection)
{
    auto owner = login(kOwner);
    const auto source = std::make_shared<const mtproto::Bytes>(pattern(300000));
    mtproto::UploadSource upload;
    upload.memory = source;
    upload.file_name = "notes.bin";
    // The invitation comes first, so that kFar belongs to the channel before it reads the post.
    run(owner->invite_to_channel(channel, {mtproto::PeerRef(kFar)}));
    const auto sent = run(owner->send_file(channel, upload, {}));

    auto far = user_client();
    run(far->connect());
    const auto code = run(far->send_code(kFar));
    (void)run(far->sign_in(kFar, code_for(kFar), code.phone_code_hash));
    ASSERT_EQ(far->connection_info().dc_id, 4);
    (void)run(far->get_entity("@filmvault"));
    const auto seen = run(far->get_messages(channel, {sent.id}));
    ASSERT_TRUE(seen.at(0).has_value());
    const auto* doc = std::get_if<mtproto::Document>(&seen[0]->media);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(doc->dc_id, 2);
    const auto location = mtproto::location_of(seen[0]->media);
    // Asking for a part directly is not redirected behind the caller's back: the error arrives
    // with the DC number, and the caller picks the connection.
    try {
        (void)run(far->get_file_part(location, 0, 1048576));
        ADD_FAILURE() << "a file on DC 2 was read on DC 4";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.name(), "FILE_MIGRATE");
        EXPECT_EQ(e.dc(), 2);
    }
    // Captures by reference, which holds because the closure is a named local that outlives both
    // runs. Each run opens its own media connection and closes it again.
    const auto read_there = [&]() -> Task<mtproto::Bytes> {
        auto media = co_await far->open_media_connection(2);
        EXPECT_EQ(media->dc_id(), 2);
        auto bytes = co_await media->get_file_part(location, 0, 1048576, std::chrono::milliseconds(10000));
        co_await media->close();
        co_return std::move(bytes).into_vector();
    };
    // Telegram's address table is asked for at most once an hour, not by every media connection.
    const int asked = server->calls().count("help.getConfig");
    EXPECT_TRUE(run(read_there()) == *source);
    EXPECT_TRUE(run(read_there()) == *source);
    // Two media connections may cause at most one question for the address table. The bound is not
    // an equality, because a table already known needs no question at all.
    EXPECT_LE(server->calls().count("help.getConfig") - asked, 1);
}

// Two odd answers to a file read are passed on in the same way by both backends: fewer bytes than
// asked for, and a redirect that the client reports as an answer it did not expect.
TEST_P(ClientConformance, AShortReadAndACdnRedirectReachTheClientAsInProcess)
{
    auto owner = login(kOwner);
    constexpr std::int32_t kPart = 131072;
    const auto source = std::make_shared<const mtproto::Bytes>(pattern(2 * kPart));
    mtproto::UploadSource upload;
    upload.memory = source;
    upload.file_name = "short.bin";
    const auto sent = run(owner->send_file(channel, upload, {}));
    const auto location = mtproto::location_of(sent.media);
    sim::Match read;
    read.method = "upload.getFile";
    // The window comes ten bytes short, and nothing else of the connection changes.
    const auto cut = server->faults().add(read, sim::Action::short_read(10));
    const auto got = run(owner->get_file_part(location, 0, kPart, {}));
    EXPECT_EQ(server->faults().hits(cut), 1);
    // The caller gets what came, 131072 - 10 = 131062 bytes, with neither padding nor an error.
    EXPECT_TRUE(got == mtproto::Bytes(source->begin(), source->begin() + kPart - 10)) << got.size();
    // A redirect to a CDN, which this client never asks for, is an answer it cannot use.
    const auto redirect = server->faults().add(read, sim::Action::cdn_redirect());
    std::string detail;
    try {
        (void)run(owner->get_file_part(location, 0, kPart, {}));
        ADD_FAILURE() << "a CDN redirect was taken for bytes";
    } catch (const ClientError& e) {
        EXPECT_EQ(std::string(e.kind_name()), "UnexpectedAnswerError");
        detail = e.detail();
    }
    EXPECT_EQ(detail, "upload.fileCdnRedirect");
    EXPECT_EQ(server->faults().hits(redirect), 1);
    // Reads the second half after the redirect, so the refused answer cannot have broken the
    // client's connection.
    const auto after = run(owner->get_file_part(location, kPart, kPart, {}));
    EXPECT_TRUE(after == mtproto::Bytes(source->begin() + kPart, source->end()))
        << "the connection still serves";
}

// A media connection is shared by several requests in turn. After one is cancelled on its way, its
// answer may still come in later, and it must not be handed to the request that follows.
TEST_P(ClientConformance, ACancelledFilePartLeavesItsMediaConnectionServingTheNextWithItsOwnBytes)
{
    auto owner = login(kOwner);
    constexpr std::int32_t kPart = 131072;
    const auto source = std::make_shared<const mtproto::Bytes>(pattern(3 * kPart));
    mtproto::UploadSource upload;
    upload.memory = source;
    upload.file_name = "parts.bin";
    const auto sent = run(owner->send_file(channel, upload, {}));
    const auto location = mtproto::location_of(sent.media);
    sim::Match first_part;
    first_part.method = "upload.getFile";
    // Offset 0 picks out the first read, so the delay does not touch the second one at offset
    // kPart.
    first_part.part = 0;
    // Long enough to cancel it on its way, short enough that a late answer still comes while the next waits.
    const auto held = server->faults().add(first_part, sim::Action::delay(std::chrono::milliseconds(1500)));

    const auto cancel_then_read = [&]() -> Task<mtproto::Bytes> {
        auto media = co_await owner->open_media_connection(2);
        const auto executor = co_await asio::this_coro::executor;
        asio::cancellation_signal cancel;
        // Two levels of emptiness: the outer optional is filled once the request has ended in
        // whatever way, and the inner pointer is null if it ended with an answer and set if it
        // failed.
        auto ended = std::make_shared<std::optional<std::exception_ptr>>();
        asio::co_spawn(
            executor,
            media->get_file_part(location, 0, kPart, std::chrono::seconds(10)),
            asio::bind_cancellation_slot(
                cancel.slot(), [ended](std::exception_ptr e, const mtproto::SharedBytes&) { *ended = e; }));
        // The pause lets the request go out first. At 200 ms of a delay of 1500 ms it has been
        // sent and its answer is still to come.
        asio::steady_timer pause(executor, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
        cancel.emit(asio::cancellation_type::terminal);
        // Waits for the cancelled request to finish before going on. The cancellation signal lives
        // in this coroutine's frame and must outlast the operation bound to its slot.
        while (!*ended) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(**ended) << "the cancelled request answered";
        // The second read asks for a different stretch of the file, so bytes from the late first
        // answer would not match the expected ones below.
        auto next = co_await media->get_file_part(location, kPart, kPart, std::chrono::seconds(10));
        co_await media->close();
        co_return std::move(next).into_vector();
    };
    const auto next = run(cancel_then_read());
    EXPECT_EQ(server->faults().hits(held), 1);
    EXPECT_TRUE(next == mtproto::Bytes(source->begin() + kPart, source->begin() + 2 * kPart));
}

// Three cases: a document with one thumbnail, a photo with several sizes, and a document with
// none. The files are put into the store and posted on the server side, so the test knows the
// exact bytes it expects.
TEST_P(ClientConformance, ThumbnailsComeAsTheLargestSizeOrNotAtAll)
{
    auto owner = login(kOwner);
    auto& store = server->store();
    const auto owner_id = *server->admin().account_id(kOwner);
    const auto peer = run(owner->get_input_peer(channel));
    // The seed is added to the size, so blobs differ in length: blob(4000, 1) has 4001 bytes.
    // Their contents start alike, since they come from the same generator.
    const auto blob = [&](std::size_t size, int seed) {
        const auto bytes = pattern(size + static_cast<std::size_t>(seed));
        return store
            .put_blob_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
            .value();
    };
    // Reads the blob back from the store's own file, so the comparison does not depend on the
    // client's download path.
    const auto bytes_of = [&](const sim::BlobInfo& info) {
        const auto path = store.blob_path(info.sha256);
        std::ifstream in(path, std::ios::binary);
        return mtproto::Bytes(std::istreambuf_iterator<char>(in), {});
    };
    // Takes the media as the owner's client reads it, since the value the server returned was not
    // made for that client.
    const auto media_of = [&](const mtproto::Message& posted) {
        const auto seen = run(owner->get_messages(channel, {posted.id}));
        EXPECT_TRUE(seen.at(0).has_value());
        return seen.at(0) ? seen[0]->media : mtproto::Media{};
    };

    const auto thumb = blob(4000, 1);
    const sim::DocumentSpec with_thumb{blob(70000, 2), "clip.mp4", {}, true, {{"m", 320, 180, thumb}}};
    const auto video = server->send_document(sim::Caller::as(owner_id), peer, with_thumb, {});
    EXPECT_EQ(run(owner->download_thumbnail(media_of(video))), bytes_of(thumb));

    const auto small = blob(2000, 3), middle = blob(9000, 4), large = blob(600000, 5);
    // The sizes are listed small, large, middle, so picking the first or the last would give the
    // wrong one. The largest picture has to win.
    const sim::PhotoSpec photo{{{"s", 100, 67, small}, {"x", 800, 533, large}, {"m", 320, 213, middle}}};
    const auto sent = server->send_photo(sim::Caller::as(owner_id), peer, photo, {});
    const auto photo_media = media_of(sent);
    ASSERT_NE(std::get_if<mtproto::Photo>(&photo_media), nullptr);
    EXPECT_EQ(std::get<mtproto::Photo>(photo_media).sizes.size(), 3u);
    EXPECT_EQ(run(owner->download_thumbnail(photo_media)), bytes_of(large));

    const sim::DocumentSpec bare{blob(5000, 6), "notes.txt", {}, false, {}};
    const auto text = server->send_document(sim::Caller::as(owner_id), peer, bare, {});
    const int reads = server->calls().count("upload.getFile");
    // No thumbnail is an empty result and no error, and the unchanged call count shows that the
    // client did not ask the server for one.
    EXPECT_EQ(run(owner->download_thumbnail(media_of(text))), std::nullopt);
    EXPECT_EQ(server->calls().count("upload.getFile"), reads);
}

// A connection to a foreign DC needs its own key, and agreeing on one is costly. The bot must
// reuse a key it has stored, within one run and after a restart, and replace it only when that DC
// turns it down.
TEST_P(ClientConformance, AnotherDcsKeyIsKeptAndOneItRefusesIsReplaced)
{
    // The keys a DC holds, counted where they are made: on the server.
    const auto keys_on = [this](int dc) {
        const auto sessions = server->admin().sessions().value();
        return std::count_if(sessions.begin(), sessions.end(), [dc](const auto& s) { return s.dc_id == dc; });
    };
    const auto session_file = session_path("keeper.session");
    // Opens the session file directly. Each use below comes after the bot has disconnected,
    // because a connected client holds the file locked. It also checks that there is exactly one
    // key, so a replacement does not pile up beside the old one.
    const auto kept_key = [&]() {
        mtproto::SessionFile file(session_file);
        const auto keys = file.load_dc_keys();
        EXPECT_EQ(keys.size(), 1u);
        return keys.empty() ? mtproto::AuthKey{} : keys.front().auth_key;
    };
    const auto open_dc4 = [&](const std::shared_ptr<mtproto::Client>& bot) {
        const auto open = [bot]() -> Task<int> {
            auto media = co_await bot->open_media_connection(4);
            const int dc = media->dc_id();
            co_await media->close();
            co_return dc;
        };
        EXPECT_EQ(run(open()), 4);
    };
    const auto started_bot = [&]() {
        auto bot = bot_client("keeper");
        (void)run(bot->start_bot(token));
        return bot;
    };

    const auto before = keys_on(4);
    auto bot = started_bot();
    open_dc4(bot);
    open_dc4(bot);
    // Measured against a count taken before the bot started, since other keys on DC 4 are not this
    // test's concern.
    EXPECT_EQ(keys_on(4), before + 1); // the second connection made no key exchange
    run(bot->disconnect());
    const auto first = kept_key();
    bot = started_bot(); // a restart reads the key from the session file
    open_dc4(bot);
    EXPECT_EQ(keys_on(4), before + 1);
    run(bot->disconnect());

    // The DC refuses the kept key: it is dropped, a new one is agreed and kept in its place.
    struct Refusal
    {
        const char* name;
        bool network_only;
    };

    // The first refusal comes as an error to a request. The second is a transport-level answer,
    // which the in-process backend has no transport for, so it is skipped there.
    for (const Refusal refusal : {Refusal{"AUTH_KEY_UNREGISTERED", false}, Refusal{"-404", true}}) {
        if (refusal.network_only && GetParam() != Backend::network)
            continue;
        SCOPED_TRACE(refusal.name);
        // In the second round this is the key that replaced the first one, so each round refuses
        // the key currently in use.
        const auto key = kept_key();
        if (refusal.network_only) {
            // The wire server is told which key to forget by its id, which is computed from the
            // stored key bytes.
            const auto id =
                net::AuthKey::from_bytes(
                    net::Secret(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())))
                    .value()
                    .id();
            EXPECT_TRUE(run([this, id]() -> Task<bool> {
                co_return co_await m_wire->revoke_key(id);
            }()));
        } else {
            // Marks the key as logged out straight in the simulator's database. Exactly one row
            // must change, or the test would go on with a key that still works.
            EXPECT_TRUE(server->store()
                            .transaction([&](sim::Db& db) {
                                SQLite::Statement q(
                                    db, "UPDATE auth_keys SET state = 'logged_out' WHERE key_id = ?");
                                q.bind(1, sim::Server::key_id_of(key));
                                EXPECT_EQ(q.exec(), 1);
                            })
                            .ok());
        }
        const auto made = keys_on(4);
        bot = started_bot();
        open_dc4(bot);
        // One more key and no further: the refused one is replaced once, and the second connection
        // uses the replacement.
        EXPECT_EQ(keys_on(4), made + 1);
        open_dc4(bot); // and the new key serves the next connection
        EXPECT_EQ(keys_on(4), made + 1);
        run(bot->disconnect());
        EXPECT_NE(kept_key(), key);
    }
    EXPECT_NE(kept_key(), first);
}

// A revoked key must end in a quiet "not authorised". The client may connect, but it must not
// start a new login by itself, as that would send a code the person did not ask for.
TEST_P(ClientConformance, ARefusedKeyReadsAsNotAuthorisedAndIsNotLoggedInAgain)
{
    auto owner = login(kOwner);
    const std::string session = owner->session_string();
    const auto stored = mtproto::decode_string_session(session).value().value();
    run(owner->disconnect());
    // Each backend loses the key in its own way: the wire server forgets it, while the simulator
    // revokes the session in its books. What the client shows afterwards has to be the same.
    if (GetParam() == Backend::network) {
        // Telegram forgot the key: the client's next packet meets -404.
        const auto key =
            net::AuthKey::from_bytes(
                net::Secret(std::string_view(reinterpret_cast<const char*>(stored.auth_key.data()),
                                             stored.auth_key.size())))
                .value();
        const auto id = key.id();
        EXPECT_TRUE(run([this, id]() -> Task<bool> {
            co_return co_await m_wire->revoke_key(id);
        }()));
    } else {
        EXPECT_TRUE(server->admin().revoke_session(sim::Server::key_id_of(stored.auth_key)).ok());
    }
    // Taken before the client starts again. If the client asked for a code, the last code on the
    // server would be a new one and the comparison below would notice.
    const auto codes_before = server->admin().last_code(kOwner).value().code;
    auto again = user_client(session);
    run(again->connect());
    EXPECT_FALSE(run(again->is_authorized()));
    EXPECT_FALSE(again->self_id().has_value());
    EXPECT_NE(outcome(again->get_dialogs()), "ok");
    EXPECT_EQ(server->admin().last_code(kOwner).value().code, codes_before); // no code was asked for
    // Only a login the user makes authorises again.
    auto fresh = login(kOwner);
    EXPECT_TRUE(run(fresh->is_authorized()));
}

// Besides once-only delivery this measures cost. The number of catch-up calls for a plain message
// is compared with the number after a reply of the bot's own, because a counter left behind by
// that reply would force an extra fetch.
TEST_P(ClientConformance, MessagesToABotReachItsHandlerOnceEachFromItsStartOn)
{
    send_to_bot(kMember, "before the start"); // not replayed: the bot starts from the current state
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "hello");
    send_to_bot(kOwner, "hi there");
    settle(*inbox, 2);
    EXPECT_EQ(inbox->texts, (std::vector<std::string>{"hello", "hi there"}));
    ASSERT_EQ(inbox->messages.size(), 2u);
    const auto& first = inbox->messages[0];
    EXPECT_EQ(first.sender.id, ids[kMember]);
    EXPECT_EQ(first.sender.first_name, "Member");
    EXPECT_NE(first.sender.access_hash, 0); // learned from the update: the bot can answer
    EXPECT_EQ(first.message.chat, ids[kMember]);
    EXPECT_FALSE(first.message.out);
    EXPECT_TRUE(bot->cached_input_peer(mtproto::PeerRef(ids[kMember])).has_value());

    // What one message costs the backend in catch-up calls (none where it is pushed whole).
    const auto fetches = [&] {
        return server->calls().count("updates.getDifference");
    };
    auto before = fetches();
    send_to_bot(kMember, "one more");
    settle(*inbox, 3);
    // The usual price of one message on this backend. It may be zero, so later checks compare with
    // it and not with a fixed number.
    const auto plain = fetches() - before;
    // The bot's own reply moves its counter too: taken from the send's answer, the next message costs
    // no more than that, and comes once, without the reply.
    before = fetches();
    (void)run(bot->send_message(mtproto::PeerRef(ids[kMember]), {"a reply", {}}, {}));
    send_to_bot(kMember, "after the reply");
    settle(*inbox, 4);
    EXPECT_EQ(fetches() - before, plain);
    EXPECT_EQ(inbox->texts, (std::vector<std::string>{"hello", "hi there", "one more", "after the reply"}));

    // A user client runs with updates off: a message to it never reaches its handler.
    auto owner = login(kOwner);
    bool user_saw = false;
    // user_saw is a local of the test, captured by reference. The flag stays false only if the
    // owner's client, made without receive_updates, leaves its handler alone.
    owner->set_update_handler([&user_saw](mtproto::Update) -> Task<void> {
        user_saw = true;
        co_return;
    });
    (void)run(
        owner->send_message(mtproto::PeerRef(std::string("@vault_bot")), {"from the owner's app", {}}, {}));
    settle(*inbox, 5);
    EXPECT_EQ(inbox->texts.back(), "from the owner's app");
    EXPECT_EQ(inbox->texts.size(), 5u);
    (void)run(bot->send_message(mtproto::PeerRef(ids[kOwner]), {"to the owner", {}}, {}));
    // The bot's own message adds nothing to its inbox, which stays at 5. The loop thus runs for
    // settle()'s full 10 s, time enough for a stray update to reach the owner.
    settle(*inbox, 6);
    EXPECT_FALSE(user_saw);
}

// Four messages span a disconnect: one before it, two while the bot is away and one after its
// return. The handler must see them in sending order, and the one it had already seen must not
// come again.
TEST_P(ClientConformance, WhatLandsWhileTheBotIsAwayComesThroughTheDifferenceOnce)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "one");
    settle(*inbox, 1);
    run(bot->disconnect());
    send_to_bot(kMember, "two");
    send_to_bot(kOwner, "three");
    settle(*inbox, 1); // nothing reaches a disconnected client
    EXPECT_EQ(inbox->texts, (std::vector<std::string>{"one"}));
    run(bot->connect());
    send_to_bot(kMember, "four");
    settle(*inbox, 4);
    EXPECT_EQ(inbox->texts, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_GT(server->calls().count("updates.getDifference"), 0);
}

// Two bots listen at once. The one that is an admin of the channel hears its posts, while the
// outsider, also owned by kOwner but not in the channel, must hear nothing.
TEST_P(ClientConformance, AChannelPostReachesItsAdminBotOnceAndNoOtherBot)
{
    sim::BotSpec new_bot;
    new_bot.owner = kOwner;
    new_bot.username = "outsider_bot";
    const auto outsider_token = server->admin().add_bot(new_bot).value().token;
    auto outside = std::make_shared<Inbox>();
    auto outsider = listening_bot(outside, "outsider", outsider_token);
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);

    // What one post costs the backend in catch-up calls (none where it is pushed whole).
    const auto fetches = [&] {
        return server->calls().count("updates.getChannelDifference");
    };
    auto before = fetches();
    post_to_channel("news");
    settle(*inbox, 1);
    // Taken as the reference cost of one post, to be compared after the bot has posted something
    // itself.
    const auto plain = fetches() - before;
    EXPECT_EQ(inbox->texts, (std::vector<std::string>{"news"}));
    ASSERT_EQ(inbox->messages.size(), 1u);
    EXPECT_EQ(inbox->messages[0].message.chat, channel);
    EXPECT_EQ(inbox->messages[0].message.sender, channel); // a broadcast channel posts as itself
    EXPECT_EQ(inbox->messages[0].message.id, 5); // after the service message and three posts

    // The bot's own post is not news to it, and its counter is taken from the send's answer: the next
    // post follows on, once, at the cost of any other.
    before = fetches();
    (void)run(bot->send_message(mtproto::PeerRef(channel), {"the bot's post", {}}, {}));
    post_to_channel("more news");
    settle(*inbox, 2);
    // Covers the bot's own post and the post after it together. If the bot's post had left a gap
    // in the channel's counter, closing it would cost more calls than the plain case.
    EXPECT_EQ(fetches() - before, plain);
    send_to_bot(kMember, "a private word");
    settle(*inbox, 3);
    // Compared per chat, since the private word and the channel post have no fixed order between
    // them.
    EXPECT_EQ(texts_in(*inbox, channel), (std::vector<std::string>{"news", "more news"}));
    EXPECT_EQ(texts_in(*inbox, ids[kMember]), (std::vector<std::string>{"a private word"}));
    EXPECT_EQ(inbox->texts.size(), 3u);
    EXPECT_TRUE(outside->texts.empty()); // not a member: it hears nothing of the channel
}

// Posts made while the bot is away come through the channel's own difference, apart from private
// messages. On return five texts are expected: p1 from before, p2 to p4, and the private one.
TEST_P(ClientConformance, ChannelPostsMissedWhileAwayComeOnceAndInOrder)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    post_to_channel("p1");
    settle(*inbox, 1);
    run(bot->disconnect());
    for (const char* text : {"p2", "p3", "p4"})
        post_to_channel(text);
    send_to_bot(kMember, "private while away");
    // The inbox already holds its one text, so this only gives the loop 300 ms in which nothing
    // may arrive.
    settle(*inbox, 1);
    EXPECT_EQ(inbox->texts, (std::vector<std::string>{"p1"}));
    const auto asked = server->calls().count("updates.getChannelDifference");
    run(bot->connect());
    settle(*inbox, 5);
    EXPECT_GT(server->calls().count("updates.getChannelDifference"), asked);
    post_to_channel("p5");
    settle(*inbox, 6);
    EXPECT_EQ(texts_in(*inbox, channel), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
    EXPECT_EQ(texts_in(*inbox, ids[kMember]), (std::vector<std::string>{"private while away"}));
    EXPECT_EQ(inbox->texts.size(), 6u);

    // A pile of posts at once (on the wire more than one push carries: updateChannelTooLong) comes whole.
    std::vector<std::string> expected = texts_in(*inbox, channel);
    const auto before_pile = server->calls().count("updates.getChannelDifference");
    for (int i = 1; i <= 30; ++i) {
        expected.push_back("pile " + std::to_string(i));
        post_to_channel(expected.back());
    }
    // 6 texts so far and 30 more make 36. The order within the channel is compared in full, so a
    // gap filled late or a post delivered twice would show.
    settle(*inbox, 36);
    EXPECT_EQ(texts_in(*inbox, channel), expected);
    EXPECT_EQ(inbox->texts.size(), 36u);
    EXPECT_GT(server->calls().count("updates.getChannelDifference"), before_pile);
}

mtproto::InlineButton button(mtproto::InlineButton::Kind kind, std::string text, std::string value)
{
    mtproto::InlineButton b;
    b.kind = kind;
    b.text = std::move(text);
    // Callback buttons carry bytes the bot gets back, kept in data, while the other kinds carry
    // text in value. Filling the wrong field would leave the button without its content.
    if (kind == mtproto::InlineButton::Kind::callback)
        b.data.assign(value.begin(), value.end());
    else
        b.value = std::move(value);
    return b;
}

// Shorthand for the kind of button these tests use most.
mtproto::InlineButton callback(std::string text, std::string data)
{
    return button(mtproto::InlineButton::Kind::callback, std::move(text), std::move(data));
}

/// A keyboard as one line: "cb:Text=data url:Text=link copy:Text=text | next row", "reply:a b", "remove", "".
std::string describe(const mtproto::ReplyMarkup& markup)
{
    // Makes keyboards comparable as text. An empty result stands for a message without any
    // keyboard.
    std::string out;
    if (const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&markup)) {
        for (const auto& row : keyboard->rows) {
            // Each button is followed by a space and rows are joined with " | ", so a row break
            // reads as two spaces, a bar and a space. The expected strings in the tests contain
            // those spaces, including the one at the end.
            out += out.empty() ? "" : " | ";
            for (const auto& b : row) {
                const bool cb = b.kind == mtproto::InlineButton::Kind::callback;
                // A kind that is neither url nor callback is shown as "copy:". The style appears
                // just as a mark that there is one, not which one it is.
                out += (b.kind == mtproto::InlineButton::Kind::url ? "url:"
                        : cb                                       ? "cb:"
                                                                   : "copy:") +
                       b.text + "=" + (cb ? std::string(b.data.begin(), b.data.end()) : b.value) +
                       (b.style ? "+style" : "") + " ";
            }
        }
    } else if (const auto* reply = std::get_if<mtproto::ReplyKeyboard>(&markup)) {
        out = "reply:";
        for (const auto& row : reply->rows)
            for (const auto& label : row)
                out += label + " ";
        out += reply->persistent ? "persistent " : "";
        out += reply->placeholder;
    } else if (std::holds_alternative<mtproto::RemoveKeyboard>(markup)) {
        out = "remove";
    }
    return out;
}

// A keyboard must look the same in the answer to the send, in a later read by the bot and in the
// owner's history. Data of 64 bytes is accepted here, and 65 bytes are among the refusals below.
TEST_P(ClientConformance, InlineKeyboardsRoundTripAndTheirRefusals)
{
    using Kind = mtproto::InlineButton::Kind;
    auto bot = bot_client("keyboards");
    (void)run(bot->start_bot(token));
    auto owner = login(kOwner);

    mtproto::InlineKeyboard keyboard;
    keyboard.rows.push_back(
        {callback("Guarda", "lib:a:1"), button(Kind::url, "Sito", "https://example.org/x")});
    keyboard.rows.push_back(
        {button(Kind::copy_text, "Copia", "copy me"), callback("Max", std::string(64, 'd'))});
    keyboard.rows.push_back({button(Kind::url, "App", "tg://resolve?domain=vault_bot")});
    // Kept in process; the MTProto layer has no field for a style, so the wire drops it.
    keyboard.rows[0][0].style = mtproto::ButtonStyle::primary;
    // Built by hand from the format describe() uses. The style mark is the one difference between
    // the two backends.
    const std::string expected =
        std::string(GetParam() == Backend::sim ? "cb:Guarda=lib:a:1+style" : "cb:Guarda=lib:a:1") +
        " url:Sito=https://example.org/x  | copy:Copia=copy me cb:Max=" + std::string(64, 'd') +
        "  | url:App=tg://resolve?domain=vault_bot ";
    mtproto::SendOptions with_keyboard;
    with_keyboard.buttons = keyboard;
    const auto sent = run(bot->send_message(channel, {"menu", {}}, with_keyboard));
    EXPECT_EQ(describe(sent.buttons), expected);
    EXPECT_EQ(describe(run(bot->get_messages(channel, {sent.id})).at(0)->buttons), expected);
    const auto page = run(owner->get_history(channel, mtproto::HistoryQuery{1, 0, 0, 0}));
    ASSERT_EQ(page.messages.size(), 1u);
    EXPECT_EQ(describe(page.messages[0].buttons), expected);

    struct Refused
    {
        mtproto::InlineButton button;
        const char* error;
    };

    // Each row breaks one rule: the size of the data, empty data, the kind of link, a link without
    // a host, and an empty label.
    const Refused refused[] = {
        {callback("Long", std::string(65, 'd')), "BUTTON_DATA_INVALID"},
        {callback("Empty", ""), "BUTTON_DATA_INVALID"},
        {button(Kind::url, "Ftp", "ftp://example.org/x"), "BUTTON_URL_INVALID"},
        {button(Kind::url, "Script", "javascript:alert(1)"), "BUTTON_URL_INVALID"},
        {button(Kind::url, "Bare", "https://"), "BUTTON_URL_INVALID"},
        {callback("", "x"), "BUTTON_TEXT_INVALID"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.button.text);
        mtproto::SendOptions o;
        // The bad button stands beside a good one, so the refusal must cover the whole message and
        // not just leave the bad button out.
        o.buttons = mtproto::InlineKeyboard{{{callback("Fine", "ok"), r.button}}};
        EXPECT_EQ(outcome(bot->send_message(channel, {"refused", {}}, o)), r.error);
    }
    EXPECT_EQ(run(owner->get_history(channel, {})).total_count, page.total_count); // nothing was posted

    // An edit carries the keyboard whole; the same text and buttons again change nothing.
    mtproto::EditOptions same;
    same.text = mtproto::FormattedText{"menu", {}};
    same.buttons = mtproto::ReplyMarkup(keyboard);
    // Text and buttons equal to the stored ones are no edit, and the server says so with an error.
    EXPECT_EQ(outcome(bot->edit_message(channel, sent.id, same)), "MESSAGE_NOT_MODIFIED");
    mtproto::EditOptions fewer;
    // Only the buttons are given, so the text "menu" must stay as it was.
    fewer.buttons = mtproto::ReplyMarkup(mtproto::InlineKeyboard{{{callback("Chiudi", "close")}}});
    const auto edited = run(bot->edit_message(channel, sent.id, fewer));
    EXPECT_EQ(edited.text.text, "menu");
    EXPECT_EQ(describe(edited.buttons), "cb:Chiudi=close ");
    EXPECT_TRUE(edited.edit_date.has_value());
    EXPECT_EQ(describe(run(owner->get_messages(channel, {sent.id})).at(0)->buttons), "cb:Chiudi=close ");
    mtproto::EditOptions bad_edit;
    bad_edit.buttons =
        mtproto::ReplyMarkup(mtproto::InlineKeyboard{{{button(Kind::url, "X", "file:///etc")}}});
    EXPECT_EQ(outcome(bot->edit_message(channel, sent.id, bad_edit)), "BUTTON_URL_INVALID");
    // The reverse case is not symmetrical: an edit without buttons takes the keyboard away, so a
    // caller that wants to keep it has to send it again.
    mtproto::EditOptions text_only;
    text_only.text = mtproto::FormattedText{"closed", {}};
    const auto plain = run(bot->edit_message(channel, sent.id, text_only));
    EXPECT_EQ(plain.text.text, "closed");
    EXPECT_EQ(describe(plain.buttons), "");
    EXPECT_EQ(outcome(bot->edit_message(channel, 9999, text_only)), "MESSAGE_ID_INVALID");

    // People send no keyboards: Telegram drops what a user account attaches.
    const auto from_owner = run(owner->send_message(channel, {"by hand", {}}, with_keyboard));
    EXPECT_EQ(describe(from_owner.buttons), "");
}

// Sends a file with a caption and a keyboard, then changes caption and keyboard in turn. The
// document must stay attached throughout, which is checked by name and size after each edit and by
// its bytes at the end.
TEST_P(ClientConformance, AKeyboardOnAFileGoesWithItAndItsEditsKeepTheFile)
{
    auto bot = bot_client("keyboards");
    (void)run(bot->start_bot(token));
    auto owner = login(kOwner);
    const auto source = std::make_shared<const mtproto::Bytes>(pattern(3000));
    mtproto::UploadSource upload;
    upload.memory = source;
    upload.file_name = "film.bin";
    // Puts name and size into one string, and gives "no document" when an edit has lost the file,
    // so a failure says what happened.
    const auto document_of = [](const mtproto::Message& m) -> std::string {
        const auto* doc = std::get_if<mtproto::Document>(&m.media);
        return doc ? doc->attributes.file_name + " " + std::to_string(doc->size) : "no document";
    };

    mtproto::SendFileOptions with_keyboard;
    with_keyboard.caption = {"Film", {}};
    with_keyboard.buttons = mtproto::InlineKeyboard{{{callback("Guarda", "lib:f:1")}}};
    const auto sent = run(bot->send_file(channel, upload, with_keyboard));
    EXPECT_EQ(document_of(sent), "film.bin 3000");
    EXPECT_EQ(describe(sent.buttons), "cb:Guarda=lib:f:1 ");
    const auto seen = run(owner->get_messages(channel, {sent.id})).at(0);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->text.text, "Film");
    EXPECT_EQ(describe(seen->buttons), "cb:Guarda=lib:f:1 ");

    // A keyboard Telegram refuses refuses the file with it: nothing is posted.
    const int total = run(owner->get_history(channel, {})).total_count;
    mtproto::SendFileOptions refused = with_keyboard;
    refused.buttons = mtproto::InlineKeyboard{{{callback("Long", std::string(65, 'd'))}}};
    // The keyboard is refused although file and caption are fine. The unchanged total shows that
    // no message without buttons was left in the channel.
    EXPECT_EQ(outcome(bot->send_file(channel, upload, refused)), "BUTTON_DATA_INVALID");
    EXPECT_EQ(run(owner->get_history(channel, {})).total_count, total);

    // Edits of the caption and of the keyboard keep the file.
    struct Edit
    {
        std::optional<std::string> caption;
        std::optional<mtproto::ReplyMarkup> buttons;
        const char* text;
        const char* keyboard;
    };

    // The rows build on one another. The second leaves the caption out and keeps "Film (2024)"
    // from the first; the third gives a caption but no buttons, which removes the keyboard.
    const Edit edits[] = {
        {"Film (2024)",
         mtproto::ReplyMarkup(mtproto::InlineKeyboard{{{callback("Guarda", "lib:f:1")}}}),
         "Film (2024)",
         "cb:Guarda=lib:f:1 "},
        {std::nullopt,
         mtproto::ReplyMarkup(mtproto::InlineKeyboard{{{callback("Chiudi", "close")}}}),
         "Film (2024)",
         "cb:Chiudi=close "},
        {"Film", std::nullopt, "Film", ""},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.text + std::string(" / ") + e.keyboard);
        mtproto::EditOptions o;
        if (e.caption)
            o.text = mtproto::FormattedText{*e.caption, {}};
        o.buttons = e.buttons;
        const auto edited = run(bot->edit_message(channel, sent.id, o));
        EXPECT_EQ(edited.text.text, e.text);
        EXPECT_EQ(describe(edited.buttons), e.keyboard);
        EXPECT_EQ(document_of(edited), "film.bin 3000");
        const auto read = run(owner->get_messages(channel, {sent.id})).at(0);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(describe(read->buttons), e.keyboard);
        EXPECT_EQ(document_of(*read), "film.bin 3000");
    }
    const auto last = run(owner->get_messages(channel, {sent.id})).at(0);
    ASSERT_TRUE(last.has_value());
    mtproto::Bytes got;
    EXPECT_EQ(run(owner->download_media(last->media, &got, {})), 3000);
    EXPECT_TRUE(got == *source);
}

// The same PNG is sent twice: by default it becomes a photo, and with force_document it stays a
// file with its name and exact size. The bytes are made here with Qt, so no picture file is
// needed.
TEST_P(ClientConformance, APictureGoesAsAPhotoWithItsKeyboardUnlessForcedToADocument)
{
    auto bot = bot_client("pictures");
    (void)run(bot->start_bot(token));
    auto owner = login(kOwner);
    QImage picture(1200, 800, QImage::Format_RGB888);
    picture.fill(QColor(200, 40, 40));
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    mtproto::UploadSource png;
    png.memory = std::make_shared<const mtproto::Bytes>(encoded.begin(), encoded.end());
    png.file_name = "poster.png";

    mtproto::SendFileOptions options;
    options.caption = {"Offerta", {}};
    options.buttons = mtproto::InlineKeyboard{{{callback("Orari", "cfg:t:1")}}};
    const auto sent = run(bot->send_file(channel, png, options));
    ASSERT_NE(sent.photo(), nullptr);
    EXPECT_EQ(sent.document(), nullptr);
    const auto seen = run(owner->get_messages(channel, {sent.id})).at(0);
    ASSERT_TRUE(seen.has_value());
    ASSERT_NE(seen->photo(), nullptr);
    EXPECT_EQ(seen->text.text, "Offerta");
    EXPECT_EQ(describe(seen->buttons), "cb:Orari=cfg:t:1 ");
    // Telegram keeps its own JPEG sizes, the largest as big as the picture (never enlarged).
    const auto& sizes = seen->photo()->sizes;
    // Compared by area, because the order of the sizes is not relied on. An empty list would give
    // the end iterator, which the ASSERT below catches before it is used.
    const auto largest = std::max_element(
        sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.w * a.h < b.w * b.h; });
    ASSERT_NE(largest, sizes.end());
    EXPECT_EQ(std::pair(largest->w, largest->h), std::pair(1200, 800));
    mtproto::Bytes got;
    EXPECT_GT(run(owner->download_media(seen->media, &got, {})), 0);
    // The photo is decoded as a JPEG although a PNG was sent: what comes back is the stored photo
    // and not the uploaded file. That is why its dimensions are compared and not its bytes.
    const QImage read = QImage::fromData(
        QByteArray(reinterpret_cast<const char*>(got.data()), static_cast<int>(got.size())), "JPEG");
    EXPECT_EQ(read.size(), QSize(1200, 800));

    mtproto::SendFileOptions forced = options;
    forced.force_document = true;
    const auto document = run(bot->send_file(channel, png, forced));
    ASSERT_NE(document.document(), nullptr);
    EXPECT_EQ(document.file_name(), "poster.png");
    EXPECT_EQ(document.file_size(), encoded.size());

    // Bytes that are no picture are refused under a picture's name, and nothing is posted.
    const int total = run(owner->get_history(channel, {})).total_count;
    mtproto::UploadSource fake;
    fake.memory = std::make_shared<const mtproto::Bytes>(pattern(3000));
    // The upper-case ending must count as a picture's name as well. The same bytes under
    // "fake.bin" go through as a document, so it is the name that leads to the picture check.
    fake.file_name = "fake.JPG";
    EXPECT_EQ(outcome(bot->send_file(channel, fake, options)), "PHOTO_INVALID");
    EXPECT_EQ(run(owner->get_history(channel, {})).total_count, total);
    fake.file_name = "fake.bin";
    EXPECT_EQ(run(bot->send_file(channel, fake, options)).file_name(), "fake.bin");
}

// Follows a button press from the member to the bot and the answer back, then the limits: a second
// answer, an unknown query, an answer after its time, and a press while the bot is away.
TEST_P(ClientConformance, APressReachesTheBotOnceAndOnlyItsFirstTimelyAnswerCounts)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    settle(*inbox, 1);

    mtproto::SendOptions menu;
    menu.buttons =
        mtproto::InlineKeyboard{{{callback("Guarda", "lib:a:7"),
                                  button(mtproto::InlineButton::Kind::url, "Sito", "https://example.org")}}};
    const auto sent = run(bot->send_message(mtproto::PeerRef(ids[kMember]), {"pick one", {}}, menu));
    // The member sees the keyboard on its own copy, under its own id.
    const auto seen = server->admin().messages("@vault_bot", kMember, {}).value();
    ASSERT_FALSE(seen.messages.empty());
    // In private chats each side numbers messages for itself. The press uses the member's id of
    // the message, and the bot's update must name the same message by the bot's id.
    const auto mine = seen.messages.front();
    EXPECT_EQ(mine.text.text, "pick one");
    EXPECT_EQ(describe(mine.buttons), describe(sent.buttons));

    sim::PressSpec press;
    press.chat = "@vault_bot";
    press.id = mine.id;
    press.as = kMember;
    // Rows and columns count from 1 here, so this is the "Guarda" button, whose data "lib:a:7" is
    // expected below.
    press.row = 1;
    press.column = 1;
    const auto first = server->admin().press_button(press);
    ASSERT_TRUE(first.ok()) << first.error().message;
    settle(*inbox, 1, 1);
    ASSERT_EQ(inbox->presses.size(), 1u);
    const auto& q = inbox->presses[0];
    EXPECT_EQ(q.query_id, first->query_id);
    EXPECT_EQ(q.chat, ids[kMember]);
    EXPECT_EQ(q.message_id, sent.id); // the bot's own numbering
    EXPECT_EQ(std::string(q.data.begin(), q.data.end()), "lib:a:7");
    EXPECT_EQ(q.sender.id, ids[kMember]);
    EXPECT_EQ(q.sender.first_name, "Member");

    // The first answer reaches Telegram; a second is dropped before it is sent.
    run(bot->answer_callback(q.query_id, "Fatto", true));
    run(bot->answer_callback(q.query_id, "again", false));
    // Two calls were made and one reached the server: the client remembers that it has answered
    // this query. The stored answer must be the first one, with its text and its alert flag.
    EXPECT_EQ(server->calls().count("messages.setBotCallbackAnswer"), 1);
    const auto stored = server->admin().callback_answer(q.query_id).value();
    EXPECT_TRUE(stored.answered);
    EXPECT_EQ(stored.text, "Fatto");
    EXPECT_TRUE(stored.alert);
    EXPECT_EQ(outcome(bot->answer_callback(12345, "", false)), "QUERY_ID_INVALID");

    // A modified app may send any data; an answer after 60 s is refused.
    press.data = "forged";
    const auto second = server->admin().press_button(press);
    ASSERT_TRUE(second.ok()) << second.error().message;
    settle(*inbox, 1, 2);
    ASSERT_EQ(inbox->presses.size(), 2u);
    EXPECT_EQ(std::string(inbox->presses[1].data.begin(), inbox->presses[1].data.end()), "forged");
    // The query's age is judged by the wall clock, so a shift of 61 s passes the limit of 60 s
    // without waiting.
    clock.shift(std::chrono::seconds(61));
    EXPECT_EQ(outcome(bot->answer_callback(second->query_id, "late", false)), "QUERY_ID_INVALID");

    // Presses are not replayed: one made while the bot is away never reaches it.
    run(bot->disconnect());
    // Clears the forged data, so the press carries the button's own again.
    press.data.reset();
    ASSERT_TRUE(server->admin().press_button(press).ok());
    run(bot->connect());
    // An ordinary message sent after the return serves as a marker. Once it has arrived, updates
    // are flowing again, and a press that was going to be replayed would have had its chance.
    send_to_bot(kMember, "back");
    settle(*inbox, 2);
    EXPECT_EQ(inbox->texts.back(), "back");
    EXPECT_EQ(inbox->presses.size(), 2u);
}

// Compares the message a send returns with the same message read back, once from the bot and once
// from a person. A field filled in wrongly from the call would differ from the stored one.
TEST_P(ClientConformance, AMessageToAPersonComesBackAsItIsStored)
{
    // Telegram answers a text to a person with its id and date only (updateShortSentMessage): the client
    // makes the rest from its call, and it must read as the stored message does.
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    settle(*inbox, 1);
    auto member = login(kMember);
    // Even the date must match exactly, which means that it comes from the server's answer and not
    // from the client's own clock.
    const auto same = [](const mtproto::Message& sent, const mtproto::Message& stored) {
        EXPECT_EQ(sent.id, stored.id);
        EXPECT_EQ(sent.chat, stored.chat);
        EXPECT_EQ(sent.sender, stored.sender);
        EXPECT_TRUE(sent.out);
        EXPECT_EQ(sent.date, stored.date);
        EXPECT_EQ(sent.text.text, stored.text.text);
        EXPECT_EQ(describe(sent.buttons), describe(stored.buttons));
    };
    mtproto::SendOptions with_keyboard;
    with_keyboard.buttons = mtproto::InlineKeyboard{{{callback("Apri", "open:1")}}};

    const auto from_bot =
        run(bot->send_message(mtproto::PeerRef(ids[kMember]), {"Benvenuto", {}}, with_keyboard));
    EXPECT_EQ(from_bot.text.text, "Benvenuto");
    EXPECT_EQ(describe(from_bot.buttons), "cb:Apri=open:1 ");
    // The short answer does not name the sender, so the client has to fill in its own id.
    EXPECT_EQ(from_bot.sender, *bot->self_id());
    const auto stored = run(bot->get_messages(mtproto::PeerRef(ids[kMember]), {from_bot.id})).at(0);
    ASSERT_TRUE(stored.has_value());
    same(from_bot, *stored);

    const auto bot_id = *bot->self_id();
    const auto from_member =
        run(member->send_message(mtproto::PeerRef("@vault_bot"), {"/help", {}}, with_keyboard));
    EXPECT_EQ(describe(from_member.buttons), ""); // a person's keyboard is dropped
    EXPECT_EQ(from_member.chat, bot_id);
    const auto kept = run(member->get_messages(mtproto::PeerRef(bot_id), {from_member.id})).at(0);
    ASSERT_TRUE(kept.has_value());
    same(from_member, *kept);
}

// A reply keyboard replaces the person's own keyboard and is a separate kind of markup from
// buttons under a message. It is checked in the member's view of the chat, where the newest
// message, the removal, comes first.
TEST_P(ClientConformance, AReplyKeyboardAndItsRemovalReachThePerson)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    settle(*inbox, 1);
    mtproto::ReplyKeyboard keyboard;
    keyboard.rows = {{"🔎 Cerca", "🏠 Home"}, {"👤 Profilo"}};
    keyboard.persistent = true;
    keyboard.placeholder = "Scegli una sezione";
    mtproto::SendOptions o;
    o.buttons = keyboard;
    const auto sent = run(bot->send_message(mtproto::PeerRef(ids[kMember]), {"home", {}}, o));
    EXPECT_EQ(describe(sent.buttons), "reply:🔎 Cerca 🏠 Home 👤 Profilo persistent Scegli una sezione");
    o.buttons = mtproto::RemoveKeyboard{};
    (void)run(bot->send_message(mtproto::PeerRef(ids[kMember]), {"bye", {}}, o));
    const auto seen = server->admin().messages("@vault_bot", kMember, {}).value();
    ASSERT_GE(seen.messages.size(), 2u);
    EXPECT_EQ(describe(seen.messages[0].buttons), "remove");
    EXPECT_EQ(describe(seen.messages[1].buttons), describe(sent.buttons));
    // An edit takes inline buttons only.
    mtproto::EditOptions edit;
    edit.buttons = mtproto::ReplyMarkup(keyboard);
    EXPECT_EQ(outcome(bot->edit_message(mtproto::PeerRef(ids[kMember]), sent.id, edit)),
              "REPLY_MARKUP_INVALID");
}

// Runs each TEST_P of the suite once per value. GoogleTest joins tests and instantiations when the
// program starts, so the tests defined further down in this source are covered as well.
INSTANTIATE_TEST_SUITE_P(Backends,
                         ClientConformance,
                         ::testing::Values(Backend::sim, Backend::network),
                         backend_name);

} // namespace

namespace {

// Needs neither a server nor a client: it checks how a line of text becomes a table of DC
// addresses.
TEST(NetClientSettings, DcAddressTable)
{
    struct Case
    {
        const char* text;
        const char* expected; // "dc=ip:port;..." of the parsed table, or "error"
    };

    // Spaces around entries and a trailing comma are accepted, and an empty text is an empty
    // table, not an error. An IPv6 address needs brackets, since in "2=::1:443" the port could not
    // be told from the address. Port 70000 does not fit into 16 bits.
    const Case cases[] = {
        {"1=127.0.0.1:24001,2=127.0.0.1:24002", "1=127.0.0.1:24001;2=127.0.0.1:24002;"},
        {" 2=[::1]:443 , ", "2=::1:443;"},
        {"", ""},
        {"6=127.0.0.1:1", "error"},
        {"2=127.0.0.1", "error"},
        {"2=127.0.0.1:70000", "error"},
        {"2=::1:443", "error"},
        {"two=127.0.0.1:1", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = qv::mtproto::net::parse_dc_addresses(c.text);
        // The parsed table is written back as text, so success and failure can both be compared
        // with one expected string.
        std::string got;
        if (!parsed.ok())
            got = "error";
        else
            for (const auto& [id, option] : *parsed)
                got += std::to_string(id) + "=" + option.ip + ":" + std::to_string(option.port) + ";";
        EXPECT_EQ(got, c.expected);
    }
    // The built-in table knows every production DC and trusts Telegram's keys.
    const auto builtin = qv::mtproto::net::builtin_net_config();
    EXPECT_EQ(builtin.addresses.size(), 5u);
    EXPECT_EQ(builtin.server_keys.size(), 2u);
}

} // namespace

// A document that is already on the server is posted again by its reference. No bytes travel,
// which the call log proves, and the reference is valid only for the account that read it.
TEST_P(ClientConformance, AStoredDocumentGoesAgainByReferenceWithNothingUploaded)
{
    auto owner = login(kOwner);
    const auto archive = archive_channel(*owner);
    const auto bytes = pattern(300 * 1024);
    const auto blob = server->store()
                          .put_blob_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                          .value();
    const sim::DocumentSpec spec{blob, "film.mkv", {}, true, {}};
    const auto owner_id = *server->admin().account_id(kOwner);
    const auto posted = server->send_document(
        sim::Caller::as(owner_id), run(owner->get_input_peer(channel)), spec, {"Film caption", {}});
    // Reads the original post with the given client and returns the reference as that account sees
    // it. Calling it with owner, member or bot gives three different credentials for the same
    // file.
    const auto read = [&](const std::shared_ptr<mtproto::Client>& client) {
        const auto seen = run(client->get_messages(channel, {posted.id}));
        EXPECT_TRUE(seen.at(0).has_value());
        return mtproto::ref_of(seen.at(0)->media);
    };

    // Set after the original was stored, so the loop below looks at the calls that the copy
    // caused.
    const auto mark = server->calls().mark();
    mtproto::SendFileOptions options;
    options.caption = {"Film caption", {}};
    const auto copy = run(owner->send_file(archive, read(owner), options));
    EXPECT_EQ(copy.chat, archive);
    EXPECT_EQ(copy.file_name(), "film.mkv");
    EXPECT_EQ(copy.file_size(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(copy.text.text, "Film caption");
    const auto stored = run(owner->get_messages(archive, {copy.id}));
    ASSERT_TRUE(stored.at(0).has_value());
    EXPECT_EQ(stored[0]->file_name(), "film.mkv");
    EXPECT_EQ(stored[0]->file_size(), static_cast<std::int64_t>(bytes.size()));
    for (const auto& call : server->calls().since(mark)) {
        EXPECT_NE(call.method, "upload.saveFilePart");
        EXPECT_NE(call.method, "upload.saveBigFilePart");
    }

    // Access hashes are per account: another account's reference names nothing for this one.
    ASSERT_TRUE(server->admin().member_add(std::to_string(channel), kMember).ok());
    auto member = login(kMember);
    (void)run(member->get_entity("@filmvault"));
    // The reference was read by the member but is sent by the owner, so its access hash does not
    // belong to the account that uses it.
    EXPECT_EQ(outcome(owner->send_file(archive, read(member), options)), "MEDIA_INVALID");

    // A bot that may read the source but not post in the destination.
    ASSERT_TRUE(server->admin().member_add(std::to_string(archive), "@vault_bot").ok());
    auto bot = bot_client("vault");
    (void)run(bot->start_bot(token));
    EXPECT_EQ(outcome(bot->send_file(archive, read(bot), options)), "CHAT_WRITE_FORBIDDEN");
}

// A file reference stops working after a while even though the file is still there. Reading the
// message again is enough to get a new one, and the file need not be uploaded again.
TEST_P(ClientConformance, AnExpiredFileReferenceIsRefusedAndAFreshReadGivesAWorkingOne)
{
    auto owner = login(kOwner);
    const auto bytes = pattern(40 * 1024);
    const auto blob = server->store()
                          .put_blob_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                          .value();
    const sim::DocumentSpec spec{blob, "notes.txt", {}, false, {}};
    const auto owner_id = *server->admin().account_id(kOwner);
    const auto peer = run(owner->get_input_peer(channel));
    const auto posted = server->send_document(sim::Caller::as(owner_id), peer, spec, {});
    const auto read = [&] {
        const auto seen = run(owner->get_messages(channel, {posted.id}));
        EXPECT_TRUE(seen.at(0).has_value());
        return mtproto::ref_of(seen.at(0)->media);
    };
    // Has to be read before the references are expired, or there would be no outdated one to send.
    const auto old = read();
    ASSERT_TRUE(server->admin().expire_file_references().ok());
    EXPECT_EQ(outcome(owner->send_file(channel, old, {})), "FILE_REFERENCE_EXPIRED");
    const auto copy = run(owner->send_file(channel, read(), {}));
    EXPECT_EQ(copy.file_name(), "notes.txt");
    EXPECT_NE(copy.id, posted.id);
}

/// Entities as one line: "bold 0 4; text_url 5 1 https://e.example".
std::string describe(const std::vector<mtproto::TextEntity>& entities)
{
    // Offsets and lengths are printed as they are, in UTF-16 units. A link or a language follows
    // only where the entity has one, so plain entities stay short.
    std::string out;
    for (const auto& e : entities) {
        out += out.empty() ? "" : "; ";
        out += std::string(mtproto::name_of(e.type)) + " " + std::to_string(e.offset) + " " +
               std::to_string(e.length);
        if (!e.url.empty())
            out += " " + e.url;
        if (!e.language.empty())
            out += " " + e.language;
    }
    return out;
}

// The same formatting goes through Markdown and then HTML, and is read by both the sender and the
// receiver. The emoji at the start makes the offsets telling: counted in characters or in bytes
// they would be wrong.
TEST_P(ClientConformance, FormattedTextsKeepTheirEntitiesThroughSendsEditsAndCaptions)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    settle(*inbox, 1);
    auto member = login(kMember);
    const auto user = mtproto::PeerRef(ids[kMember]);

    const auto text = mtproto::format("😀 **ciao** [x](https://e.example)", mtproto::ParseMode::markdown);
    const auto sent = run(bot->send_message(user, text));
    EXPECT_EQ(sent.text.text, "😀 ciao x");
    // "😀" takes two UTF-16 units and the space one, so the bold word starts at 3 with length 4.
    // After one more space the link's text stands at 8.
    EXPECT_EQ(describe(sent.text.entities), "bold 3 4; text_url 8 1 https://e.example");
    const auto bot_id = *bot->self_id();
    const auto history = run(member->get_history(mtproto::PeerRef(bot_id), {}));
    ASSERT_FALSE(history.messages.empty());
    EXPECT_EQ(history.messages.front().text.text, "😀 ciao x");
    EXPECT_EQ(describe(history.messages.front().text.entities), "bold 3 4; text_url 8 1 https://e.example");

    // An edit that changes only the entities is an edit; both sides read the new ones.
    mtproto::EditOptions edit;
    edit.text =
        mtproto::format("😀 <i>ciao</i> <a href=\"https://e.example\">x</a>", mtproto::ParseMode::html);
    const auto edited = run(bot->edit_message(user, sent.id, edit));
    EXPECT_EQ(describe(edited.text.entities), "italic 3 4; text_url 8 1 https://e.example");
    // The member reads the message by the id from its own history, because the bot's id for it
    // need not be the same.
    const auto seen =
        run(member->get_messages(mtproto::PeerRef(bot_id), {history.messages.front().id})).at(0);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(describe(seen->text.entities), "italic 3 4; text_url 8 1 https://e.example");
    EXPECT_TRUE(seen->edit_date.has_value());

    // Captions count UTF-16 units after parsing: "😀" is two, so 1023 "a" and one emoji are one too many.
    mtproto::UploadSource upload;
    upload.memory = std::make_shared<const mtproto::Bytes>(pattern(2000));
    upload.file_name = "notes.txt";
    mtproto::SendFileOptions too_long;
    // 1023 letters and two units for the emoji make 1025, one above the limit of 1024. The
    // asterisks are gone after parsing and do not count.
    too_long.caption = mtproto::format("**" + std::string(1023, 'a') + "😀**", mtproto::ParseMode::markdown);
    EXPECT_EQ(outcome(bot->send_file(user, upload, too_long)), "MEDIA_CAPTION_TOO_LONG");
    mtproto::SendFileOptions fits;
    // One letter less makes exactly 1024, which must pass, with the bold entity covering the whole
    // caption.
    fits.caption = mtproto::format("**" + std::string(1022, 'a') + "😀**", mtproto::ParseMode::markdown);
    const auto file = run(bot->send_file(user, upload, fits));
    EXPECT_EQ(describe(file.text.entities), "bold 0 1024");
}

// Pins down a difference between the backends that is expected, on the copy stored by the server
// and not just on the send's answer.
TEST_P(ClientConformance, ButtonStylesStayInProcessAndAreDroppedOnTheWire)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    settle(*inbox, 1);
    auto styled = callback("Paga", "pay:1");
    styled.style = mtproto::ButtonStyle::success;
    mtproto::SendOptions options;
    options.buttons = mtproto::InlineKeyboard{{{styled}}};
    const auto sent = run(bot->send_message(mtproto::PeerRef(ids[kMember]), {"Offerta", {}}, options));
    const auto stored = run(bot->get_messages(mtproto::PeerRef(ids[kMember]), {sent.id})).at(0);
    ASSERT_TRUE(stored.has_value());
    // The in-process client hands the style to the simulator; the layer's keyboardButtonCallback has no
    // field for it, so over MTProto it is dropped.
    EXPECT_EQ(describe(stored->buttons),
              GetParam() == Backend::sim ? "cb:Paga=pay:1+style " : "cb:Paga=pay:1 ");
}

// Actions leave no message, so they are checked in the simulator's activity list. Cancelling is
// recorded as an entry of its own after the typing, and the action in the channel does not appear
// in the private chat's list.
TEST_P(ClientConformance, AChatActionIsRecordedAndCancelled)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    settle(*inbox, 1);
    run(bot->send_chat_action(mtproto::PeerRef(ids[kMember]), mtproto::ChatAction::typing));
    run(bot->send_chat_action(mtproto::PeerRef(ids[kMember]), mtproto::ChatAction::cancel));
    run(bot->send_chat_action(channel, mtproto::ChatAction::upload_document));
    const auto seen = server->admin().activity("@vault_bot", kMember).value();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].actor, "@vault_bot");
    EXPECT_EQ(seen[0].kind, "action");
    EXPECT_EQ(seen[0].action, "typing");
    EXPECT_EQ(seen[1].action, "cancel");
    EXPECT_GT(seen[1].seq, seen[0].seq);
    // Passing the last seq returns what came after it, so an empty list here means that the bound
    // itself is left out.
    EXPECT_TRUE(server->admin().activity("@vault_bot", kMember, seen[1].seq).value().empty());
    const auto in_channel = server->admin().activity(std::to_string(channel), kOwner).value();
    ASSERT_EQ(in_channel.size(), 1u);
    EXPECT_EQ(in_channel[0].action, "upload_document");
}

// A link is a fixed prefix and a key of 22 characters from the URL-safe alphabet. The key is new
// with each call, so two links for the same channel must differ.
TEST_P(ClientConformance, AnInviteLinkNeedsTheInviteRight)
{
    auto bot = bot_client("inviter");
    (void)run(bot->start_bot(token));
    const auto link = run(bot->export_invite(channel));
    EXPECT_TRUE(link.starts_with("https://t.me/+")) << link;
    const auto key = link.substr(std::string("https://t.me/+").size());
    EXPECT_EQ(key.size(), 22u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << link;
    EXPECT_NE(run(bot->export_invite(channel)), link); // each call makes a new link

    // Setting the rights again replaces the full set from the fixture. With just invite_users
    // taken out, the refusal can have no other cause.
    auto rights = mtproto::AdminRights::all();
    rights.invite_users = false;
    ASSERT_TRUE(server->admin().set_admin(std::to_string(channel), "@vault_bot", rights, "").ok());
    EXPECT_EQ(outcome(bot->export_invite(channel)), "CHAT_ADMIN_REQUIRED");
    auto owner = login(kOwner);
    EXPECT_TRUE(run(owner->export_invite(channel)).starts_with("https://t.me/+"));
}

// Two links are made and one is revoked, so the test can tell that the other was left alone.
TEST_P(ClientConformance, ARevokedLinkIsMarkedInTheStoreAndCannotBeRevokedAgain)
{
    auto owner = login(kOwner);
    const auto link = run(owner->export_invite(channel));
    const auto kept = run(owner->export_invite(channel));
    run(owner->revoke_invite(channel, link));
    {
        // Looks straight into the simulator's database file. SQLiteCpp opens it read-only by
        // default, and the braces close this second connection before the server is used again.
        SQLite::Database db((m_store_dir / "sim.db").string());
        SQLite::Statement q(db, "SELECT link, revoked FROM invites ORDER BY link");
        std::map<std::string, int> revoked;
        while (q.executeStep())
            revoked[q.getColumn(0).getString()] = q.getColumn(1).getInt();
        EXPECT_EQ(revoked[link], 1);
        EXPECT_EQ(revoked[kept], 0);
    }
    EXPECT_EQ(outcome(owner->revoke_invite(channel, link)), "INVITE_HASH_EXPIRED");
    // A link that was not issued is refused in the same words as one that has been revoked.
    EXPECT_EQ(outcome(owner->revoke_invite(channel, "https://t.me/+nothing")), "INVITE_HASH_EXPIRED");
    auto member = login(kMember);
    run(owner->invite_to_channel(channel, {mtproto::PeerRef(kMember)}));
    (void)run(member->get_entity("@filmvault"));
    EXPECT_EQ(outcome(member->revoke_invite(channel, kept)), "CHAT_ADMIN_REQUIRED");
}

// The order checked is the order of joining: the owner, the bot that the fixture made an admin,
// and then the invited member.
TEST_P(ClientConformance, ParticipantsComeInTheOrderTheyJoinedAndOnlyToAdminsOfABroadcast)
{
    auto owner = login(kOwner);
    auto member = login(kMember);
    run(owner->invite_to_channel(channel, {mtproto::PeerRef(kMember)}));
    const auto all = run(owner->get_participants(channel));
    ASSERT_EQ(all.size(), 3u); // the owner, the fixture's admin bot, the member
    EXPECT_EQ(all[0].user.id, ids[kOwner]);
    EXPECT_EQ(all[0].info.kind, mtproto::ParticipantKind::creator);
    EXPECT_TRUE(all[1].user.is_bot);
    EXPECT_EQ(all[1].info.kind, mtproto::ParticipantKind::admin);
    EXPECT_EQ(all[2].user.id, ids[kMember]);
    EXPECT_EQ(all[2].info.kind, mtproto::ParticipantKind::member);
    EXPECT_FALSE(all[2].user.first_name.empty());
    EXPECT_TRUE(owner->cached_input_peer(mtproto::PeerRef(ids[kMember])).has_value()); // learnt from the list
    EXPECT_EQ(run(owner->get_participants(channel, mtproto::ParticipantFilter::admins)).size(), 2u);
    const auto bots = run(owner->get_participants(channel, mtproto::ParticipantFilter::bots));
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].user.id, all[1].user.id);
    // The last argument caps the number of participants returned, whatever the channel holds.
    EXPECT_EQ(run(owner->get_participants(channel, mtproto::ParticipantFilter::all, 1)).size(), 1u);
    ASSERT_TRUE(server->admin().member_remove(std::to_string(channel), kMember).ok());
    // Removing the member must show in the next list at once, with the owner and the bot left.
    EXPECT_EQ(run(owner->get_participants(channel)).size(), 2u);
    ASSERT_TRUE(server->admin().member_add(std::to_string(channel), kMember).ok());
    (void)run(member->get_entity("@filmvault"));
    // The member belongs to the channel again and knows its hash, so what is missing is the admin
    // role.
    EXPECT_EQ(outcome(member->get_participants(channel)), "CHAT_ADMIN_REQUIRED");
}

// The block has to stop each way in which the bot reaches the person: a message, a chat action and
// a forward. The person wrote to the bot first, so before the block the bot was free to write.
TEST_P(ClientConformance, ABotTheUserBlockedGetsUserIsBlockedUntilTheUnblock)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    settle(*inbox, 1);
    const auto user = mtproto::PeerRef(ids[kMember]);
    const auto first = run(bot->send_message(user, {"prima", {}}));
    ASSERT_TRUE(server->admin().set_blocked(kMember, "@vault_bot", true).ok());
    EXPECT_EQ(outcome(bot->send_message(user, {"dopo", {}})), "USER_IS_BLOCKED");
    EXPECT_EQ(outcome(bot->send_chat_action(user, mtproto::ChatAction::typing)), "USER_IS_BLOCKED");
    EXPECT_EQ(outcome(bot->forward_messages(user, channel, {2})), "USER_IS_BLOCKED"); // "first post"
    ASSERT_TRUE(server->admin().set_blocked(kMember, "@vault_bot", false).ok());
    const auto again = run(bot->send_message(user, {"di nuovo", {}}));
    // After the unblock the chat goes on in the same numbering, with a higher id than the message
    // sent before the block.
    EXPECT_GT(again.id, first.id);
    run(bot->send_chat_action(user, mtproto::ChatAction::typing));
}

// Both messages from the person have the same age. After 47 hours the first can still be deleted;
// after 2 more, at 49, the second is past the limit of 48.
TEST_P(ClientConformance, ABotDeletesAUsersPrivateMessageOnlyWithinTwoDays)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    send_to_bot(kMember, "seconda");
    settle(*inbox, 2);
    ASSERT_EQ(inbox->messages.size(), 2u);
    const auto user = mtproto::PeerRef(ids[kMember]);
    clock.shift(std::chrono::hours(47));
    EXPECT_EQ(run(bot->delete_messages(user, {inbox->messages[0].message.id})).count, 1);
    clock.shift(std::chrono::hours(2));
    EXPECT_EQ(outcome(bot->delete_messages(user, {inbox->messages[1].message.id})),
              "MESSAGE_DELETE_FORBIDDEN");
    // The bot's own message of the same age still goes.
    const auto own = run(bot->send_message(user, {"menu", {}}));
    // The bot's own message is now 49 hours old by the shifted clock, older than the limit that
    // stopped the delete above, and it must still go.
    clock.shift(std::chrono::hours(49));
    EXPECT_EQ(run(bot->delete_messages(user, {own.id})).count, 1);
}

// The bot passes a channel's document on to a person with its author dropped. The person must see
// a message from the bot itself, with the file, the caption and the caption's bold part intact.
TEST_P(ClientConformance, AChannelDocumentForwardedIntoAPrivateChatComesWithoutItsAuthor)
{
    auto inbox = std::make_shared<Inbox>();
    auto bot = listening_bot(inbox);
    send_to_bot(kMember, "/start");
    settle(*inbox, 1);
    const auto bytes = pattern(4096);
    const auto blob =
        server->store()
            .put_blob_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
            .value();
    const sim::DocumentSpec episode{blob, "episode.mkv", {}, false, {}};
    const auto owner_id = *server->admin().account_id(kOwner);
    const auto bot_id = *bot->self_id();
    auto owner = login(kOwner);
    const auto peer = run(owner->get_input_peer(channel));
    const auto posted = server->send_document(
        sim::Caller::as(owner_id), peer, episode, mtproto::format("<b>Ep 1</b>", mtproto::ParseMode::html));
    mtproto::ForwardOptions options;
    options.drop_author = true;
    const auto copies =
        run(bot->forward_messages(mtproto::PeerRef(ids[kMember]), channel, {posted.id}, options));
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_TRUE(copies[0].has_value());
    EXPECT_FALSE(copies[0]->forwarded);
    EXPECT_EQ(copies[0]->file_name(), "episode.mkv");
    auto member = login(kMember);
    // Read through the member's own client: what matters is how the copy looks to the receiver,
    // not just what the bot was told.
    const auto page = run(member->get_history(mtproto::PeerRef(bot_id), {}));
    ASSERT_FALSE(page.messages.empty());
    const auto& got = page.messages.front();
    EXPECT_FALSE(got.forwarded);
    EXPECT_EQ(got.sender, bot_id);
    EXPECT_EQ(got.file_name(), "episode.mkv");
    EXPECT_EQ(got.text.text, "Ep 1");
    EXPECT_EQ(describe(got.text.entities), "bold 0 4");
}
