// The simulated Telegram's Bot API face through botapi::Client over loopback: the answers the product's
// callers tell apart, the long poll, and payments in Stars on both streams.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/blocking_runner.h"
#include "base/http/http_client.h"
#include "base/worker_pool.h"
#include "botapi/client.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "support/fixture_http_server.h"
#include "support/loop_run.h"
#include "support/temp_data_root.h"

// Drives a simulated Telegram Bot API over loopback HTTP and checks what the client returns or
// throws. The fixture seeds accounts through the server's admin interface and serves the HTTP face
// on a thread of its own, so that a blocking call from a test body can be answered while the body
// waits. Payment tests add an async task, because paying an invoice blocks until the bot answers
// the pre-checkout query or the wait runs out. Offsets link the getUpdates calls: an update can be
// read again until a poll passes a higher offset. The last test lets a second process poll on the
// same store.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace sim = mtproto::sim;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOwner = "+390000000001";
constexpr const char* kAnna = "+390000000002";

/// A store with a bot and a user who started it, its face on loopback (real time), and a Bot API client.
class SimBotApi : public ::testing::Test
{
protected:
    // ASSERT macros contain a return statement and cannot be used in a constructor, so the set-up
    // checks are EXPECTs: after a failed one the construction goes on.
    SimBotApi()
        : m_runner(m_pool)
    {
        auto store = sim::Store::open(root / "store", true);
        sim::ServerOptions options;
        // With the server's own flood limits off, the 429 in the first test can be put down to the
        // fault stored there.
        options.flood.enabled = false;
        server = std::make_shared<sim::Server>(std::move(store).value(), options);
        auto& admin = server->admin();
        EXPECT_TRUE(admin.add_app(4242, "0123456789abcdef0123456789abcdef", "tests").ok());
        for (const auto* phone : {kOwner, kAnna}) {
            sim::UserSpec user;
            user.phone = phone;
            // The loop variable is a char pointer. Wrapping one side in std::string compares the
            // text, where a plain == would compare addresses.
            user.first_name = phone == std::string(kAnna) ? "Anna" : "Owner";
            user.username = phone == std::string(kAnna) ? "anna" : "";
            EXPECT_TRUE(admin.add_user(user).ok());
        }
        sim::BotSpec bot;
        // The bot names its owner by phone, so the loop above must have added that account first.
        bot.owner = kOwner;
        bot.username = "qv_main_bot";
        bot.first_name = "Quiverly";
        token = admin.add_bot(bot).value().token;
        anna = admin.account_id(kAnna).value();
        // This is posted before the face is served, and it does not show up as an update: the
        // long-poll test expects its first getUpdates to be empty.
        EXPECT_TRUE(admin.post_text("@qv_main_bot", "/start", kAnna).ok());
        face = server->serve_bot_api(m_face_ioc.get_executor());
        // run() does not return while the face is idle, because m_work counts as outstanding work
        // until the destructor releases it.
        m_face_thread = std::thread([this] { m_face_ioc.run(); });
        client = std::make_unique<botapi::Client>(
            std::make_shared<qv::http::HttpClient>(), m_runner, botapi::Config{face->base_url(), 4 << 20});
    }

    ~SimBotApi() override
    {
        // The order matters. The face stops while its loop still runs, then the work guard goes so
        // that run() can return; without that, join() would wait forever. The face is destroyed
        // after the join, when no handler of its loop can still be running.
        face->stop();
        m_work.reset();
        m_face_thread.join();
        face.reset();
        m_pool.stop();
    }

    // Throws botapi::Error when the call fails. For a long poll the timeout given here must be
    // longer than the poll's own, as with a 15 s poll under a 20 s limit, or the client gives up
    // first.
    json call(const std::string& method, json body = json::object(), std::chrono::milliseconds timeout = 5s)
    {
        return client->call_blocking(token, method, std::move(body), timeout);
    }

    /// The Error a call throws (a default one with method "none" when it succeeds).
    botapi::Error failure(const std::string& method, json body = json::object(), const std::string& with = {})
    {
        // An empty `with` stands for the fixture's own token; another value lets a test call with
        // a token of its choice.
        try {
            (void)client->call_blocking(with.empty() ? token : with, method, std::move(body), 5s);
        } catch (const botapi::Error& e) {
            return e;
        }
        // A call that succeeds by surprise also yields kind not_ok, so the kind alone does not
        // prove a refusal. The tests compare the code or the description as well.
        return botapi::Error(botapi::Error::Kind::not_ok, "none", "no error");
    }

    /// An invoice of `amount` Stars sent to Anna; its id as she sees it.
    mtproto::MessageId invoice(std::int64_t amount, const std::string& payload = "prem:1")
    {
        (void)call("sendInvoice",
                   {{"chat_id", anna},
                    {"title", "Premium"},
                    {"description", "Un mese"},
                    {"payload", payload},
                    {"provider_token", ""},
                    {"currency", "XTR"},
                    {"prices", json::array({{{"label", "1 mese"}, {"amount", amount}}})}});
        // Taking front() relies on the page listing the newest message first. The page is read as
        // Anna, because the payment is made with the id from her side of the chat.
        const auto page = server->admin().messages("@qv_main_bot", kAnna, {}).value();
        return page.messages.front().id;
    }

    /// The pre-checkout query of the next getUpdates that holds one.
    json next_query(std::int64_t& offset)
    {
        // At most 50 polls of up to 2 s each, so a query that does not come fails the test after
        // about 100 s.
        for (int i = 0; i < 50; ++i) {
            for (const auto& update : call("getUpdates", {{"offset", offset}, {"timeout", 2}}, 10s)) {
                // The offset moves past each update before it is examined. If update 5 is a
                // message and update 6 the query, the caller is left with 7, and an update behind
                // the query in the same batch is still unconfirmed and comes again.
                offset = update["update_id"].get<std::int64_t>() + 1;
                if (update.contains("pre_checkout_query"))
                    return update["pre_checkout_query"];
            }
        }
        ADD_FAILURE() << "no pre_checkout_query";
        return nullptr;
    }

    // Declared first and so destroyed last: the directory outlives the server and the clients that
    // use files in it.
    qv::test::TempDataRoot root;
    std::shared_ptr<sim::Server> server;
    std::string token;
    std::int64_t anna = 0;
    std::unique_ptr<sim::BotApiFace> face;
    std::unique_ptr<botapi::Client> client;

private:
    // The pool comes before the runner that is built on it, and the io_context before the guard
    // that takes its executor, since members are constructed in this order.
    qv::WorkerPool m_pool{3};
    qv::WorkerPoolRunner m_runner;
    asio::io_context m_face_ioc;
    asio::executor_work_guard<asio::io_context::executor_type> m_work{m_face_ioc.get_executor()};
    std::thread m_face_thread;
};

TEST_F(SimBotApi, TheCallersTableOfAnswers)
{
    EXPECT_EQ(call("getMe")["username"], "qv_main_bot");
    EXPECT_EQ(call("getChat", {{"chat_id", anna}})["username"], "anna");

    // ok:false with retry_after, from a fault stored for the method.
    ASSERT_TRUE(server->admin().add_fault("@qv_main_bot", "botapi.getMe", sim::Action::flood(7), 1).ok());
    // The last argument of add_fault was 1, so this call uses the fault up and the getMe further
    // down is answered normally.
    const auto flood = failure("getMe");
    EXPECT_EQ(flood.kind, botapi::Error::Kind::not_ok);
    EXPECT_EQ(flood.error_code, 429);
    EXPECT_EQ(flood.retry_after, 7);
    EXPECT_EQ(call("getMe")["username"], "qv_main_bot"); // the fault hit once

    // Keeps the part of the token before the colon and replaces the secret behind it, so
    // "N:secret" becomes "N:wrong".
    const auto unknown = failure("getMe", json::object(), token.substr(0, token.find(':')) + ":wrong");
    EXPECT_EQ(unknown.error_code, 401);
    EXPECT_EQ(unknown.description, "Unauthorized");
    // The text of an error may end up in a log, so it must not repeat any of the token's secret.
    EXPECT_EQ(std::string(unknown.what()).find("wrong"), std::string::npos) << unknown.what();

    // With a valid token an unknown method gives 404, which callers can tell from the 401 of a bad
    // token.
    const auto missing = failure("getNothing");
    EXPECT_EQ(missing.error_code, 404);
    EXPECT_EQ(missing.description, "Not Found: method not found");
}

TEST_F(SimBotApi, DraftsAndRichMessagesAreThereOnlyWithTheirSwitches)
{
    const json draft{{"chat_id", anna}, {"draft_id", 7}, {"text", "sto scrivendo"}};
    // The keyboard's rows are written with json::array because nlohmann turns a braced list of
    // pairs that start with a string into an object.
    const json rich{{"chat_id", anna},
                    {"rich_message", {{"html", "<b>Film</b> nuovo"}}},
                    {"reply_markup",
                     {{"inline_keyboard",
                       json::array({json::array(
                           {{{"text", "Guarda"}, {"callback_data", "lib:f:1"}, {"style", "success"}}})})}}}};
    for (const auto& [method, body] :
         {std::pair{"sendMessageDraft", draft}, std::pair{"sendRichMessage", rich}}) {
        // While the switches are off, both methods must answer exactly as a method that does not
        // exist, so that a client can detect a missing feature by the 404.
        const auto off = failure(method, body);
        EXPECT_EQ(off.error_code, 404) << method;
        EXPECT_EQ(off.description, "Not Found: method not found") << method;
    }
    ASSERT_TRUE(server->admin().botapi_features(true, true).ok());
    EXPECT_EQ(call("sendMessageDraft", draft), true);
    const auto seen = server->admin().activity("@qv_main_bot", kAnna).value();
    // A size of one also shows that the draft refused before the switches were turned on left no
    // activity behind.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "draft");
    EXPECT_EQ(seen[0].text, "sto scrivendo");

    const auto sent = call("sendRichMessage", rich);
    const auto id = sent["message_id"].get<mtproto::MessageId>();
    const auto page = server->admin().messages("@qv_main_bot", kAnna, {}).value();
    ASSERT_FALSE(page.messages.empty());
    const auto& m = page.messages.front();
    // The markup is taken out of the text and kept as an entity: "<b>Film</b> nuovo" is stored as
    // "Film nuovo" with one bold entity.
    EXPECT_EQ(m.text.text, "Film nuovo");
    ASSERT_EQ(m.text.entities.size(), 1u);
    EXPECT_EQ(m.text.entities[0].type, mtproto::EntityType::bold);
    // The buttons are a variant. get_if gives null when it holds another kind, and the assertion
    // stops the test before the pointer is used.
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
    ASSERT_NE(keyboard, nullptr);
    EXPECT_EQ(keyboard->rows.at(0).at(0).style, mtproto::ButtonStyle::success);
    EXPECT_GT(id, 0);
    // The Bot API's HTML has no <br>: such a body is refused and nothing is posted.
    json broken = rich;
    // The body is a copy of the one just accepted with its HTML replaced, so the refusal can only
    // come from the markup.
    broken["rich_message"]["html"] = "a<br>b";
    const auto refused = failure("sendRichMessage", broken);
    EXPECT_EQ(refused.error_code, 400);
    EXPECT_NE(refused.description.find("can't parse entities"), std::string::npos) << refused.description;
    // Compared with the count taken after the successful send, so a message posted in spite of the
    // error would show.
    EXPECT_EQ(server->admin().messages("@qv_main_bot", kAnna, {}).value().messages.size(),
              page.messages.size());
}

TEST_F(SimBotApi, TransportAndHttpFailuresAndTheTokensPath)
{
    // A plain HTTP fixture takes the simulator's place here, to produce a gateway's HTML error and
    // a server that stays silent.
    qv::test::FixtureHttpServer fixture;
    qv::test::FixtureRoute bad_gateway;
    bad_gateway.method = "POST";
    bad_gateway.path = "/bot1:x/getMe";
    bad_gateway.answer.status = 502;
    bad_gateway.answer.headers = {{"Content-Type", "text/html"}};
    bad_gateway.answer.body = "<html><body>Bad Gateway</body></html>";
    fixture.add(bad_gateway);
    qv::test::FixtureRoute silent;
    silent.method = "POST";
    silent.path = "/bot1:x/getUpdates";
    silent.answer.silent = true;
    fixture.add(silent);
    qv::test::FixtureRoute encoded;
    encoded.method = "POST";
    // The route is given in decoded form. The recorded target further down is the raw request
    // line, and that is where the encoding is checked.
    encoded.path = "/bot12:a/b?c d+e/getMe";
    encoded.answer.body = R"({"ok":true,"result":{"username":"x_bot"}})";
    fixture.add(encoded);

    qv::WorkerPool pool(2);
    qv::WorkerPoolRunner runner(pool);
    botapi::Client other(
        std::make_shared<qv::http::HttpClient>(), runner, botapi::Config{fixture.base_url(), 1 << 20});
    // Does for any client what failure() does for the fixture's, and also checks that the error
    // text does not contain the token.
    const auto error_of = [&](botapi::Client& c,
                              const std::string& secret,
                              const std::string& method,
                              std::chrono::milliseconds timeout) {
        try {
            (void)c.call_blocking(secret, method, json::object(), timeout);
        } catch (const botapi::Error& e) {
            // find("") matches at position 0 of every string, so the check would fail for the
            // empty token used at the end.
            if (!secret.empty()) {
                EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            }
            return e;
        }
        return botapi::Error(botapi::Error::Kind::no_token, "none", "no error");
    };
    const auto html = error_of(other, "1:x", "getMe", 5s);
    EXPECT_EQ(html.kind, botapi::Error::Kind::http);
    EXPECT_EQ(html.http_status, 502);
    // The route does not answer, so the client's own 300 ms limit ends the call. It is reported as
    // a transport failure, where the 502 above counts as an HTTP one.
    const auto slow = error_of(other, "1:x", "getUpdates", 300ms);
    EXPECT_EQ(slow.kind, botapi::Error::Kind::transport);
    EXPECT_EQ(std::string(slow.what()), "Bot API getUpdates: the Bot API cannot be reached");

    // Every byte of the token but ":" is encoded in the path.
    EXPECT_EQ(other.call_blocking("12:a/b?c d+e", "getMe", json::object(), 5s)["username"], "x_bot");
    const auto requests = fixture.requests();
    ASSERT_FALSE(requests.empty());
    // "/" becomes %2F, "?" becomes %3F, the space %20 and "+" %2B, while the colon stays. Left as
    // they are, the slash would split the path and the question mark would begin a query.
    EXPECT_EQ(requests.back().target, "/bot12:a%2Fb%3Fc%20d%2Be/getMe");
    EXPECT_EQ(requests.back().header("content-type"), "application/json");

    botapi::Client refused(
        std::make_shared<qv::http::HttpClient>(),
        runner,
        botapi::Config{"http://127.0.0.1:" + std::to_string(qv::test::closed_loopback_port()), 1 << 20});
    // A refused connection gives the same kind as the timeout above.
    EXPECT_EQ(error_of(refused, "1:x", "getMe", 5s).kind, botapi::Error::Kind::transport);
    // On the same closed port the empty token gives no_token and not transport, so it is turned
    // down before the connection matters.
    EXPECT_EQ(error_of(refused, "", "getMe", 5s).kind, botapi::Error::Kind::no_token);
    pool.stop();
}

TEST_F(SimBotApi, TheDateHeaderComesFromTheServersClock)
{
    asio::io_context ioc;
    const auto date = qv::test::run_on_loop(ioc, client->server_date(5s));
    ASSERT_TRUE(date.has_value());
    // An HTTP date holds whole seconds, and both times come from this machine's clock, so five
    // minutes is a very loose bound.
    const auto skew = std::chrono::abs(*date - std::chrono::system_clock::now());
    EXPECT_LT(skew, std::chrono::minutes(5));
}

TEST_F(SimBotApi, GetUpdatesWaitsForAnUpdateAndKeepsItUntilTheOffsetConfirmsIt)
{
    EXPECT_TRUE(call("getUpdates", {{"timeout", 1}}).empty()); // nothing: the poll ends at its timeout
    const auto id = invoice(50);
    sim::PaymentSpec payment{kAnna, "@qv_main_bot", id, std::nullopt, 20s};
    // pay_invoice blocks until the query is answered, for up to the 20 s in the spec, so it runs
    // on another thread while this one plays the bot.
    auto paid = std::async(std::launch::async, [&] { return server->admin().pay_invoice(payment); });
    // The long poll returns with the query while the payer still waits for its answer.
    const auto first = call("getUpdates", {{"timeout", 15}}, 20s);
    ASSERT_EQ(first.size(), 1u);
    // A zero wait that reports timeout means that the payer is still blocked, so the query was
    // delivered before the payment was settled.
    EXPECT_EQ(paid.wait_for(0s), std::future_status::timeout);
    const auto query = first[0]["pre_checkout_query"];
    EXPECT_EQ(query["total_amount"], 50);
    EXPECT_EQ(query["invoice_payload"], "prem:1");
    const auto update_id = first[0]["update_id"].get<std::int64_t>();
    // An offset confirms the updates below it. Asking with the query's own id therefore returns
    // the query again.
    EXPECT_EQ(call("getUpdates", {{"offset", update_id}})[0]["update_id"], update_id); // not yet confirmed
    EXPECT_EQ(call("answerPreCheckoutQuery", {{"pre_checkout_query_id", query["id"]}, {"ok", true}}), true);
    ASSERT_TRUE(paid.get().ok());
    // One past the query confirms it, and the payment's message is next. The offset + 2 below
    // relies on the two ids being consecutive.
    const auto after = call("getUpdates", {{"offset", update_id + 1}});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["message"]["successful_payment"]["total_amount"], 50);
    EXPECT_TRUE(call("getUpdates", {{"offset", update_id + 2}}).empty());
    EXPECT_TRUE(call("getUpdates", {{"offset", update_id}}).empty()); // confirmed updates are gone
}

TEST_F(SimBotApi, APaymentAnsweredOkCountsOnceOnBothStreams)
{
    // The bot's MTProto side listens as the product's runtime does.
    asio::io_context ioc;
    // The id and hash must be those of the app that the fixture registered.
    mtproto::ClientOptions options;
    options.api_id = 4242;
    options.api_hash = "0123456789abcdef0123456789abcdef";
    options.receive_updates = true;
    auto bot = server->factory()->file_client(ioc.get_executor(), root / "bot_session", options);
    std::vector<mtproto::Message> heard;
    // The handler runs on the test's thread, while it drives ioc, so `heard` needs no lock.
    // Updates other than new messages are ignored.
    bot->set_update_handler([&](mtproto::Update update) -> mtproto::Task<void> {
        if (auto* m = std::get_if<mtproto::NewMessage>(&update))
            heard.push_back(m->message);
        co_return;
    });
    (void)qv::test::run_on_loop(ioc, bot->start_bot(token));

    std::int64_t offset = 0;
    const auto id = invoice(50);
    auto paid = std::async(std::launch::async, [&] {
        return server->admin().pay_invoice(sim::PaymentSpec{kAnna, "@qv_main_bot", id, std::nullopt, 20s});
    });
    // The next getUpdates made with this offset confirms the query, which leaves the payment's
    // message to be counted below.
    const auto query = next_query(offset);
    EXPECT_EQ(call("answerPreCheckoutQuery", {{"pre_checkout_query_id", query["id"]}, {"ok", true}}), true);
    const auto done = paid.get();
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done->balance, 50);
    // A second answer to the same query changes nothing.
    const auto again =
        failure("answerPreCheckoutQuery", {{"pre_checkout_query_id", query["id"]}, {"ok", true}});
    EXPECT_EQ(again.description, "Bad Request: QUERY_ID_INVALID");

    // Counts over the whole batch instead of looking at its first update, so a payment reported
    // twice would give 2.
    int payments = 0;
    for (const auto& update : call("getUpdates", {{"offset", offset}}))
        payments += update.contains("message") && update["message"].contains("successful_payment") ? 1 : 0;
    EXPECT_EQ(payments, 1);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (heard.empty() && std::chrono::steady_clock::now() < until) {
        // run_for leaves the io_context stopped when it runs out of work, and a stopped one
        // returns at once until it is restarted.
        ioc.restart();
        ioc.run_for(20ms);
    }
    ioc.restart();
    // The loop above ends at the first message. These 300 ms more give a second copy the time to
    // arrive and break the count of one.
    ioc.run_for(300ms);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].is_service);
    EXPECT_EQ(heard[0].service_action, "messageActionPaymentSentMe");
    EXPECT_EQ(call("getMyStarBalance")["amount"], 50);
    const auto ledger = call("getStarTransactions", {{"offset", 0}, {"limit", 100}})["transactions"];
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["amount"], 50);
    // The bot's ledger must name the payment by the charge id that the payer was given.
    EXPECT_EQ(ledger[0]["id"], done->charge_id);
    (void)qv::test::run_on_loop(ioc, bot->disconnect());
}

TEST_F(SimBotApi, ARefusedOrLateAnswerPaysNothing)
{
    std::int64_t offset = 0;
    const auto refused_id = invoice(30);
    auto refused = std::async(std::launch::async, [&] {
        return server->admin().pay_invoice(
            sim::PaymentSpec{kAnna, "@qv_main_bot", refused_id, std::nullopt, 20s});
    });
    const auto query = next_query(offset);
    EXPECT_EQ(call("answerPreCheckoutQuery",
                   {{"pre_checkout_query_id", query["id"]}, {"ok", false}, {"error_message", "Esaurito"}}),
              true);
    // The payment fails with the bot's own error_message, so the payer sees the reason that the
    // bot gave.
    const auto no = refused.get();
    ASSERT_FALSE(no.ok());
    EXPECT_EQ(no.error().message, "Esaurito");

    const auto late_id = invoice(40);
    // Called directly, without async: nobody answers the query, so the call returns by itself
    // after 300 ms.
    const auto late =
        server->admin().pay_invoice(sim::PaymentSpec{kAnna, "@qv_main_bot", late_id, std::nullopt, 300ms});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code, qv::ErrorCode::timeout);
    EXPECT_EQ(late.error().message, "pre-checkout senza risposta");
    // The query stays in the update queue after its payment has timed out. The bot can still read
    // it, but answering it is refused like a repeated answer.
    const auto late_query = next_query(offset);
    EXPECT_EQ(late_query["total_amount"], 40);
    const auto too_late =
        failure("answerPreCheckoutQuery", {{"pre_checkout_query_id", late_query["id"]}, {"ok", true}});
    EXPECT_EQ(too_late.description, "Bad Request: QUERY_ID_INVALID");

    EXPECT_EQ(call("getMyStarBalance")["amount"], 0);
    EXPECT_TRUE(call("getStarTransactions")["transactions"].empty());
    // The late query may still be listed here, as no poll has passed its offset yet. What must be
    // missing is a message, the form in which a successful payment arrives.
    for (const auto& update : call("getUpdates", {{"offset", 0}}))
        EXPECT_FALSE(update.contains("message")) << update.dump();
}

TEST_F(SimBotApi, ASecondPollerInAnotherProcessEndsTheFirstWithAConflict)
{
    // Another process's face on the same store: qv-tgsim serve-botapi.
    const auto out_file = root / "serve.out";
    // Port 0 asks for a free port, so the test learns the real one from the file that the process
    // writes into the store.
    std::vector<std::string> argv{
        QV_TGSIM_EXE, "--store", (root / "store").string(), "serve-botapi", "--port", "0"};
    // posix_spawn takes mutable char pointers ended by a null. They point into argv, which must
    // therefore be complete before this and outlive the spawn.
    std::vector<char*> raw;
    for (auto& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto port_file = root / "store" / "botapi.port";
    std::string port;
    // Up to 300 rounds of 50 ms, about 15 s. While the file is missing or empty, getline leaves
    // `port` empty and the loop goes on.
    for (int i = 0; i < 300 && port.empty(); ++i) {
        std::ifstream in(port_file);
        std::getline(in, port);
        if (port.empty())
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(port.empty());

    qv::WorkerPool pool(2);
    qv::WorkerPoolRunner runner(pool);
    botapi::Client elsewhere(std::make_shared<qv::http::HttpClient>(),
                             runner,
                             botapi::Config{"http://127.0.0.1:" + port, 1 << 20});
    // The poll blocks for up to 20 s, so it runs on another thread. An empty optional would mean
    // that it ended without an error.
    auto first = std::async(std::launch::async, [&]() -> std::optional<botapi::Error> {
        try {
            (void)elsewhere.call_blocking(token, "getUpdates", {{"timeout", 20}}, 30s);
        } catch (const botapi::Error& e) {
            return e;
        }
        return std::nullopt;
    });
    // The first poll is open once the store names its poller.
    SQLite::Database watch((root / "store" / "sim.db").string(), SQLite::OPEN_READONLY);
    // Waits up to 10 s for the first poll to be registered. Without it the second poll could
    // arrive first and be the one that is ended.
    for (int i = 0; i < 400 && watch.execAndGet("SELECT count(*) FROM botapi_pollers").getInt() == 0; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_EQ(watch.execAndGet("SELECT count(*) FROM botapi_pollers").getInt(), 1);
    // This poll goes through the fixture's own face with the same token. The newer poll wins: it
    // runs its second out normally while the older one gets the 409.
    EXPECT_TRUE(call("getUpdates", {{"timeout", 1}}, 10s).empty());
    const auto ended = first.get();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error_code, 409);
    EXPECT_EQ(ended->description, "Conflict: terminated by other getUpdates request");
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED is false for a process killed by the signal, so this also proves that SIGTERM was
    // handled and led to a normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(port_file)); // the face's port file goes with it
    pool.stop();
}

} // namespace
