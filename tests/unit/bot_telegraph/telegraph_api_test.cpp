/*
 * Drives the Telegraph client against a local HTTP server and a fake clock, covering pacing, flood
 * waits, retries, account creation, page records and the cache file. A test scripts answers per
 * method, calls the client, then counts the requests that arrived. Sleeping is replaced by a hook
 * that adds up the seconds and advances the clock, so a half-minute wait costs no real time.
 * Passing a config path makes calls coordinate through the store; an empty path runs them
 * standalone. Process-wide client and store state is reset before and after each test.
 */
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "storage/telegraph/telegraph_store.h"
#include "support/fake_clock.h"
#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"

namespace fs = std::filesystem;
namespace tg = qv::bot::telegraph;
namespace store = qv::storage::telegraph;
using qv::test::FixtureAnswer;
using qv::test::FixtureHttpServer;
using qv::test::FixtureRoute;

namespace {

// Hex digits need no escaping, so the value looks the same in JSON, in a form body and in a log
// line, which the log search below relies on.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// With times at 0 the route answers without limit. With times at 1 it answers once, and the next
// route added for the same method takes over, which is how a failure followed by a success is
// scripted.
FixtureRoute post(const std::string& method, FixtureAnswer answer, int times = 0)
{
    FixtureRoute route;
    route.method = "POST";
    route.path = "/" + method;
    route.answer = std::move(answer);
    route.times = times;
    return route;
}

FixtureAnswer json(const std::string& body, int status = 200)
{
    return FixtureAnswer{status, {{"Content-Type", "application/json"}}, body};
}

// A success reply carries both path and url: the client returns the URL and records the path for
// later edits.
FixtureAnswer page(const std::string& path)
{
    return json(R"({"ok":true,"result":{"path":")" + path + R"(","url":"https://telegra.ph/)" + path +
                R"("}})");
}

std::string slurp(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the value as sent, without percent-decoding, and an empty string both for a missing
// field and for an empty one. The name is matched together with "=", so a field whose name merely
// starts the same is not taken.
std::string form_value(const std::string& body, const std::string& name)
{
    for (std::size_t from = 0; from <= body.size();) {
        // After the last "&" find gives npos, and min turns that into the end of the body. In
        // "a=1&b=2" the pairs are 0 to 3 and 4 to 7; from then becomes 8, past the size, and the
        // loop ends.
        const auto end = std::min(body.find('&', from), body.size());
        const std::string pair = body.substr(from, end - from);
        if (pair.rfind(name + "=", 0) == 0)
            return pair.substr(name.size() + 1);
        from = end + 1;
    }
    return {};
}

class TelegraphApi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hook may run on several threads at once, as in the two-thread test, so the sum is
        // guarded. Advancing the clock is what lets a wait end: without it, code that looks at the
        // time again would find the pause still running.
        tg::testing::set_clock(&clock, [this](double seconds) {
            {
                const std::lock_guard lock(slept_mutex);
                slept += seconds;
            }
            clock.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
        });
        tg::testing::set_api_base(server.base_url());
        // The client and the store keep state for the whole process, such as a remembered token or
        // the time of the last call. Left over from another test, it would change the waits and
        // request counts measured here.
        tg::testing::reset_process_state();
        store::testing::forget_process_state();
        // Makes only the directory; config.json is absent until a test or the client writes it.
        fs::create_directories(config.parent_path());
    }

    void TearDown() override
    {
        // The hook captures this fixture and the clock lives in it, so both must be detached
        // before the fixture is destroyed.
        tg::testing::set_clock(nullptr, {});
        tg::testing::set_api_base("");
        tg::testing::reset_process_state();
        store::testing::forget_process_state();
    }

    // Counts the requests received by the fixture's own server; tests that start a second server
    // read that one's list directly.
    std::size_t calls(const std::string& method) const
    {
        std::size_t n = 0;
        for (const auto& request : server.requests())
            n += request.path == "/" + method ? 1 : 0;
        return n;
    }

    double slept_total()
    {
        const std::lock_guard lock(slept_mutex);
        return slept;
    }

    const nlohmann::json nodes = nlohmann::json::array({{{"tag", "p"}, {"children", {"Film è"}}}});
    qv::FakeClock clock;
    std::mutex slept_mutex;
    double slept = 0;
    FixtureHttpServer server;
    qv::test::TempDataRoot root;
    // Initialised from root, which therefore has to stay declared above it.
    fs::path config = root / "plugin" / "bot" / "config.json";
};

TEST_F(TelegraphApi, ShortFloodWaitIsWaitedAndRetried)
{
    // This answer is used once; the second attempt reaches the route below it.
    server.add(post("createPage", json(R"({"ok":false,"error":"FLOOD_WAIT_7"})"), 1));
    server.add(post("createPage", page("A-01")));
    const double start = store::now_seconds();
    const auto url = tg::_create_page(kToken, "T", nodes, "", config);
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url.value(), "https://telegra.ph/A-01");
    EXPECT_EQ(calls("createPage"), 2u);
    // The block keeps its end time even after the success: 7 seconds from the start plus a spread
    // of at most one.
    EXPECT_GE(tg::telegraph_blocked_until(), start + 7);
    EXPECT_LE(tg::telegraph_blocked_until(), start + 8);
    EXPECT_GE(slept_total(), 7.0); // the second attempt waited through the store's block
    const auto status = store::publisher_status(config);
    EXPECT_EQ(status.value().last_error, ""); // the success cleared it
}

TEST_F(TelegraphApi, AStopAskedDuringAPauseSendsNothingMore)
{
    server.add(post("createPage", json(R"({"ok":false,"error":"FLOOD_WAIT_7"})"), 1));
    server.add(post("createPage", page("A-01")));
    qv::StopSource stop;
    // Replaces the fixture's hook so that the stop arrives exactly while the call is pausing. The
    // clock still advances, so what holds back the second request is the stop and not an
    // unfinished wait.
    tg::testing::set_clock(&clock, [&](double seconds) {
        stop.request_stop(); // the run ends while the call waits out the pause
        clock.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
    });
    // The stop belongs to the calling thread, not to the call, so it has to be cleared afterwards
    // or the later call on this thread would be refused as well.
    tg::set_thread_stop(stop.token());
    const auto url = tg::_create_page(kToken, "T", nodes, "", config);
    tg::set_thread_stop({});
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message, tg::kStoppedText);
    // The success route is still unused at this point, which proves the stopped call did not go on
    // to it.
    EXPECT_EQ(calls("createPage"), 1u);

    // A thread without a stop is not touched by it.
    const auto again = tg::_create_page(kToken, "T", nodes, "", config);
    ASSERT_TRUE(again.ok()) << again.error().message;
}

TEST_F(TelegraphApi, ShortFloodOnEveryAttemptIsRaisedAtTheFourth)
{
    server.add(post("createPage", json(R"({"ok":false,"error":"FLOOD_WAIT_7"})")));
    // The empty path means no store takes part, so the wait reported is the plain 7 seconds,
    // without the spread seen in coordinated calls.
    const auto standalone = tg::_create_page(kToken, "T", nodes, "", {});
    ASSERT_FALSE(standalone.ok());
    EXPECT_EQ(standalone.error().message, "Telegraph in attesa");
    EXPECT_EQ(tg::retry_after_of(standalone.error()), 7);
    EXPECT_EQ(calls("createPage"), 4u);
}

TEST_F(TelegraphApi, LongFloodWaitIsRaisedAtOnceAndHoldsTheNextCall)
{
    server.add(post("createPage", json(R"({"ok":false,"error":"FLOOD_WAIT_120"})")));
    const auto first = tg::_create_page(kToken, "T", nodes, "", config);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "Telegraph in attesa");
    // A wait this long is handed to the caller instead of being slept through. The figure is the
    // 120 seconds asked for plus a small spread, rounded up to whole seconds.
    EXPECT_GE(tg::retry_after_of(first.error()), 121);
    EXPECT_LE(tg::retry_after_of(first.error()), 123);
    EXPECT_EQ(first.error().code, qv::ErrorCode::flood_wait);
    EXPECT_EQ(calls("createPage"), 1u);

    // The block is held in the store, so this call is refused with the remaining time before it
    // reaches the server.
    const auto second = tg::_create_page(kToken, "T", nodes, "", config);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "Telegraph in attesa");
    EXPECT_GE(tg::retry_after_of(second.error()), 119);
    EXPECT_EQ(calls("createPage"), 1u); // no request within the block
}

TEST_F(TelegraphApi, TooManyRequestsWithRetryAfterIsWaitedWithoutItRaised)
{
    // The body is HTML, so the wait can come only from the status and the Retry-After header.
    server.add(
        post("createPage",
             FixtureAnswer{429, {{"Retry-After", "30"}, {"Content-Type", "text/html"}}, "<h1>slow</h1>"},
             1));
    server.add(post("createPage", page("B")));
    const auto waited = tg::_create_page(kToken, "T", nodes, "", config);
    ASSERT_TRUE(waited.ok()) << waited.error().message;
    EXPECT_EQ(calls("createPage"), 2u);
    EXPECT_GE(slept_total(), 30.0);

    // A fresh server gives a fresh request count, and the standalone call below it is not held by
    // the block that the first half left in the store.
    FixtureHttpServer bare(
        {post("createPage", FixtureAnswer{429, {{"Content-Type", "text/plain"}}, "busy"})});
    tg::testing::set_api_base(bare.base_url());
    const auto raised = tg::_create_page(kToken, "T", nodes, "", {});
    ASSERT_FALSE(raised.ok());
    EXPECT_EQ(raised.error().message, "Telegraph in attesa");
    // Without a header 60 seconds are assumed, and a wait of that length is raised after a single
    // request, while the 30 seconds above were waited out.
    EXPECT_EQ(tg::retry_after_of(raised.error()), 60);
    EXPECT_EQ(bare.requests().size(), 1u);
}

TEST_F(TelegraphApi, ServerErrorsOnEveryAttemptGiveTheStoresBackOff)
{
    server.add(post("createPage", FixtureAnswer{503, {{"Content-Type", "text/html"}}, "<html>down</html>"}));
    const auto result = tg::_create_page(kToken, "T", nodes, "", config);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Telegraph temporaneamente non disponibile");
    EXPECT_EQ(tg::retry_after_of(result.error()), 13); // the fourth failure: 12 s + 0.2 to 0.9, rounded up
    EXPECT_EQ(calls("createPage"), 4u);
    const auto status = store::publisher_status(config).value();
    // Every failed attempt is counted in the store, and the back-off grows from that count.
    EXPECT_EQ(status.transient_failures, 4);
    // The store keeps the detailed cause with the HTTP status, while the caller gets the general
    // text checked above.
    EXPECT_EQ(status.last_error, "Telegraph HTTP 503: risposta non valida");
}

TEST_F(TelegraphApi, NoNetworkIsFourAttemptsThenUnreachable)
{
    // Nothing listens on this port, so the connection itself fails and no HTTP status exists.
    tg::testing::set_api_base("http://127.0.0.1:" + std::to_string(qv::test::closed_loopback_port()));
    const auto coordinated = tg::_create_page(kToken, "T", nodes, "", config);
    ASSERT_FALSE(coordinated.ok());
    // Only the prefix is compared, because the rest describes the connection error and may differ
    // between systems.
    EXPECT_EQ(coordinated.error().message.rfind("Telegraph non raggiungibile: ", 0), 0u)
        << coordinated.error().message;
    EXPECT_GE(tg::retry_after_of(coordinated.error()), 13);
    EXPECT_EQ(store::publisher_status(config).value().transient_failures, 4);

    const auto standalone = tg::_create_page(kToken, "T", nodes, "", {});
    ASSERT_FALSE(standalone.ok());
    EXPECT_EQ(standalone.error().message.rfind("Telegraph non raggiungibile: ", 0), 0u);
    // The back-off comes from the store, so a standalone call has no waiting time to report.
    EXPECT_EQ(tg::retry_after_of(standalone.error()), 0);
}

TEST_F(TelegraphApi, RepliesThatCannotBeUsed)
{
    struct Case
    {
        FixtureAnswer answer;
        std::string message;
        std::size_t requests;
    };

    // None of these replies is retried: each costs one request and reports a wait of 0. The first
    // is valid JSON padded with 2 MiB of blanks, so only its size can be the reason for refusal.
    // In the fifth, Telegraph's own error text is passed on despite status 400; in the sixth, a
    // reply without any text falls back to a general one.
    const std::vector<Case> cases = {
        {json(std::string(2 * 1024 * 1024, ' ') + "{}"), "Risposta Telegraph troppo grande", 1},
        {FixtureAnswer{200, {{"Content-Type", "text/html"}}, "<html>"}, "Risposta Telegraph non valida", 1},
        {json("[1,2]"), "Risposta Telegraph non valida", 1},
        {json(R"({"ok":true,"result":[]})"), "Risultato Telegraph non valido", 1},
        {json(R"({"ok":false,"error":"CONTENT_TEXT_REQUIRED"})", 400), "CONTENT_TEXT_REQUIRED", 1},
        {json(R"({"ok":false})"), "errore Telegraph", 1},
        {json(R"({"ok":true,"result":{"path":"x"}})"), "Telegraph non ha restituito la URL", 1},
    };
    for (const auto& c : cases) {
        // A new server per case keeps the counts apart. The config is shared, so the loop also
        // shows that an unusable reply puts no block in the store: a block would turn the next
        // case into a wait error.
        FixtureHttpServer one({post("createPage", c.answer)});
        tg::testing::set_api_base(one.base_url());
        const auto result = tg::_create_page(kToken, "T", nodes, "", config);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(tg::retry_after_of(result.error()), 0);
        EXPECT_EQ(one.requests().size(), c.requests) << c.message;
    }
}

TEST_F(TelegraphApi, OversizedPageIsRefusedBeforeAnyRequest)
{
    // Serialised, the brackets and quotes add four bytes, giving 61,444.
    const nlohmann::json big = nlohmann::json::array({std::string(61440, 'x')});
    const auto result = tg::_create_page(kToken, "T", big, "", config);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Pagina Telegraph oltre il limite consentito");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TelegraphApi, CallsArePacedInBothModes)
{
    server.add(post("createPage", page("P")));
    // The first call of a process has no earlier start to keep away from, so it does not wait.
    ASSERT_TRUE(tg::_create_page(kToken, "T", nodes, "", {}).ok());
    EXPECT_EQ(slept_total(), 0);
    ASSERT_TRUE(tg::_create_page(kToken, "T", nodes, "", {}).ok());
    // The request takes no time on the fake clock, so the second call waits out the whole
    // interval.
    EXPECT_NEAR(slept_total(), 1.15, 1e-6); // standalone: 1.15 s between two starts

    ASSERT_TRUE(tg::_create_page(kToken, "T", nodes, "", config).ok());
    // Taken after one coordinated call, so the difference holds just the spacing between two calls
    // that both go through the store.
    const double before = slept_total();
    ASSERT_TRUE(tg::_create_page(kToken, "T", nodes, "", config).ok());
    EXPECT_GE(slept_total() - before, 2.08); // coordinated: the store's interval plus its spread
    EXPECT_LE(slept_total() - before, 2.28);
}

TEST_F(TelegraphApi, FloodWaitTexts)
{
    // Matching ignores case and accepts a blank in place of the second underscore, but "FLOODWAIT"
    // without the first one does not count. With two waits in a text the first is used, so the
    // third line gives 3 and not 9. A result of 0 means that no wait was named.
    EXPECT_EQ(tg::_flood_wait_seconds("FLOOD_WAIT_7"), 7);
    EXPECT_EQ(tg::_flood_wait_seconds("error: flood_wait 12 s"), 12);
    EXPECT_EQ(tg::_flood_wait_seconds("x Flood_Wait_3 FLOOD_WAIT_9"), 3);
    EXPECT_EQ(tg::_flood_wait_seconds("FLOODWAIT_3"), 0);
    EXPECT_EQ(tg::_flood_wait_seconds(""), 0);
    // A wait in the body has priority over the header. The header is trimmed and its fraction
    // dropped, so " 30.7 " gives 30; words, negative numbers and an empty header give 0.
    EXPECT_EQ(tg::_flood_wait_from_http("FLOOD_WAIT_5", "30"), 5);
    EXPECT_EQ(tg::_flood_wait_from_http("busy", " 30.7 "), 30);
    EXPECT_EQ(tg::_flood_wait_from_http("busy", "soon"), 0);
    EXPECT_EQ(tg::_flood_wait_from_http("busy", "-5"), 0);
    EXPECT_EQ(tg::_flood_wait_from_http("busy", ""), 0);
}

TEST_F(TelegraphApi, OneAccountForTwoPublicationsAndTheOtherKeysKept)
{
    {
        // Written in a block of its own so that the stream is closed, and the text on disk, before
        // the client opens the file.
        std::ofstream(config) << "{\n  \"bot_token_hint\": \"x\",\n  \"stars_eur_per_star\": 0.01,\n  "
                                 "\"nested\": {\"a\": [1, 2]}\n}\n";
    }
    // The token arrives with a blank on each side, and the comparisons below need it bare, so it
    // has to be trimmed before it is returned and saved.
    server.add(post("createAccount",
                    json(std::string(R"({"ok":true,"result":{"access_token":" )") + kToken + R"( "}})")));
    server.add(post("createPage", page("P-1")));
    const auto first = tg::_telegraph_token(config, "@my_bot");
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first.value(), kToken);
    const auto second = tg::_telegraph_token(config, "@my_bot");
    EXPECT_EQ(second.value(), kToken);
    // One account has to serve both calls; a second one would not own the pages made with the
    // first token.
    EXPECT_EQ(calls("createAccount"), 1u);
    const auto body = server.requests().front().body;
    EXPECT_EQ(form_value(body, "short_name"), "Quiverly");
    // The leading "@" is dropped from the bot name before it is sent as the author.
    EXPECT_EQ(form_value(body, "author_name"), "my_bot");

    // Parsed as ordered_json because the plain json type sorts its keys and would hide a changed
    // order.
    const auto doc = nlohmann::ordered_json::parse(slurp(config));
    EXPECT_EQ(doc["telegraph_access_token"], kToken);
    EXPECT_EQ(doc["bot_token_hint"], "x");
    EXPECT_EQ(doc["stars_eur_per_star"], 0.01);
    EXPECT_EQ(doc["nested"], nlohmann::json::parse(R"({"a":[1,2]})"));
    EXPECT_EQ(doc.begin().key(), "bot_token_hint"); // the order is kept
    struct stat st = {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // The test created the file with the default mode; once it holds the token it has to be
    // readable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TelegraphApi, AnEditSavedDuringAccountCreationSurvives)
{
    {
        std::ofstream(config) << "{\"a\": 1}\n";
    }
    server.add(post("createAccount",
                    json(std::string(R"({"ok":true,"result":{"access_token":")") + kToken + R"("}})")));
    // The desktop editor saves while the account is being created, after the publisher read the file.
    server.set_on_request([this](const qv::test::RecordedRequest&) {
        // The save lands between the client's first reading of the file and its writing of the
        // token. To keep it, the client has to read the file again after the reply and add its key
        // to that; writing back the earlier copy would restore a = 1 and lose "editor".
        ASSERT_TRUE(qv::write_private_file_atomic(config, "{\"a\": 2, \"editor\": \"saved\"}\n").ok());
    });
    const auto token = tg::_telegraph_token(config, "");
    ASSERT_TRUE(token.ok()) << token.error().message;
    const auto doc = nlohmann::json::parse(slurp(config));
    EXPECT_EQ(doc["a"], 2);
    EXPECT_EQ(doc["editor"], "saved");
    EXPECT_EQ(doc["telegraph_access_token"], kToken);
}

TEST_F(TelegraphApi, ATokenWrittenMeanwhileWins)
{
    {
        std::ofstream(config) << "{}\n";
    }
    server.add(post("createAccount", json(R"({"ok":true,"result":{"access_token":"mine"}})")));
    server.set_on_request([this](const qv::test::RecordedRequest&) {
        ASSERT_TRUE(qv::write_private_file_atomic(config, "{\"telegraph_access_token\": \"theirs\"}\n").ok());
    });
    // The account just created is given up in favour of the token already in the file, so everyone
    // who reads this config ends up using the same account.
    EXPECT_EQ(tg::_telegraph_token(config, "").value(), "theirs");
    EXPECT_EQ(nlohmann::json::parse(slurp(config))["telegraph_access_token"], "theirs");
}

TEST_F(TelegraphApi, ABrokenConfigIsLeftByteForByteAndTheTokenKeptForTheRun)
{
    // The doubled comma makes the file unparseable. Saving a token would mean replacing the text,
    // and with it whatever the user was editing.
    const std::string broken = "{\"a\": 1,,  oops\n";
    {
        std::ofstream(config) << broken;
    }
    server.add(post("createAccount",
                    json(std::string(R"({"ok":true,"result":{"access_token":")") + kToken + R"("}})")));
    const qv::test::LogCapture capture("bot.telegraph");
    EXPECT_EQ(tg::_telegraph_token(config, "").value(), kToken);
    EXPECT_EQ(tg::_telegraph_token(config, "").value(), kToken);
    // The token could not be saved, so the second call can only have got it from process memory.
    EXPECT_EQ(calls("createAccount"), 1u);
    EXPECT_EQ(slurp(config), broken);
    EXPECT_TRUE(capture.contains("config.json non leggibile: token Telegraph non salvato"));

    // Valid JSON this time, but not an object, so there is no place to add a key and the file has
    // to stay as it is too.
    const std::string array = "[1, 2]\n";
    {
        std::ofstream(config) << array;
    }
    // Without this reset the remembered token would answer the next call, and the array file would
    // never be examined.
    tg::testing::reset_process_state();
    EXPECT_TRUE(tg::_telegraph_token(config, "").ok());
    EXPECT_EQ(slurp(config), array);
}

TEST_F(TelegraphApi, AccountReplyWithoutTokenIsAnError)
{
    // The token is two blanks, which trimming leaves empty. That counts as missing, and no config
    // file may be created for it.
    server.add(post("createAccount", json(R"({"ok":true,"result":{"access_token":"  "}})")));
    const auto token = tg::_telegraph_token(config, "");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message, "Telegraph non ha restituito access_token");
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(TelegraphApi, UnchangedPageCostsNoRequestAndAChangedOneIsEditedInPlace)
{
    server.add(post("createPage", page("Cat-01")));
    server.add(post("editPage", page("Cat-01")));
    // "R" and "root" together name the page record; the title, nodes and bot name are what the
    // content hash is made from.
    const auto first = tg::_publish_page(kToken, config, "R", "root", "Catalogo", nodes, "bot");
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first.value(), "https://telegra.ph/Cat-01");
    EXPECT_EQ(tg::_publish_page(kToken, config, "R", "root", "Catalogo", nodes, "bot").value(),
              first.value());
    // The second publication had the same hash as the record, so the stored URL was returned
    // without contacting the server.
    EXPECT_EQ(server.requests().size(), 1u);

    const nlohmann::json changed = nlohmann::json::array({"nuovo"});
    EXPECT_EQ(tg::_publish_page(kToken, config, "R", "root", "Catalogo", changed, "bot").value(),
              first.value());
    EXPECT_EQ(calls("editPage"), 1u);
    // The edit addresses the path recorded at creation, which is why the URL stays the same while
    // the content changes.
    EXPECT_EQ(form_value(server.requests().back().body, "path"), "Cat-01");
    const auto record = store::page_record(config, "R", "root").value();
    EXPECT_EQ(record->content_hash, tg::page_content_hash("Catalogo", "bot", tg::serialise_nodes(changed)));
    // The bot user name is part of the hash.
    EXPECT_TRUE(tg::_publish_page(kToken, config, "R", "root", "Catalogo", changed, "other").ok());
    EXPECT_EQ(calls("editPage"), 2u);
}

TEST_F(TelegraphApi, PageGoneOnEditIsCreatedAgain)
{
    // Stands for a page published earlier, so the client starts with an edit. The value returned
    // is true when the record was really put in.
    ASSERT_TRUE(store::seed_page_record(config, "R", "root", "Old-01", "https://telegra.ph/Old-01").value());
    server.add(post("editPage", json(R"({"ok":false,"error":"PAGE_NOT_FOUND"})", 400)));
    server.add(post("createPage", page("New-02")));
    const auto url = tg::_publish_page(kToken, config, "R", "root", "T", nodes, "");
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url.value(), "https://telegra.ph/New-02");
    // The record must move to the new path, otherwise the next publication would try the missing
    // page again.
    EXPECT_EQ(store::page_record(config, "R", "root").value()->path, "New-02");
}

TEST_F(TelegraphApi, LongFloodOnEditPropagatesAndCreatesNothing)
{
    ASSERT_TRUE(store::seed_page_record(config, "R", "root", "Old-01", "https://telegra.ph/Old-01").value());
    server.add(post("editPage", json(R"({"ok":false,"error":"FLOOD_WAIT_300"})")));
    // Present so that a mistaken fallback to creation would succeed and be counted, instead of
    // failing for lack of an answer.
    server.add(post("createPage", page("New-02")));
    const auto url = tg::_publish_page(kToken, config, "R", "root", "T", nodes, "");
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message, "Telegraph in attesa");
    // A flood wait says nothing about whether the page exists. It has to go up to the caller with
    // its time, leaving the old record in place, or the folder would end up with two pages.
    EXPECT_GE(tg::retry_after_of(url.error()), 300);
    EXPECT_EQ(calls("createPage"), 0u);
    EXPECT_EQ(store::page_record(config, "R", "root").value()->path, "Old-01");
}

TEST_F(TelegraphApi, LegacyMapWithTwoTokensForOneFolderRecordsNothing)
{
    const fs::path cache = config.parent_path() / "telegraph_catalog_cache.json";
    {
        // Both tokens lead to folder F, so there is no telling which one the folder should keep,
        // and the import refuses the whole map.
        std::ofstream(cache) << R"({"version": 6, "folder_tokens": {"aaa": "F", "bbb": "F"}})";
    }
    // The second round shows that a failure is not remembered as a finished migration: the same
    // error comes back and the flag stays false.
    for (int i = 0; i < 2; ++i) {
        const auto failed = tg::_ensure_legacy_token_migration(config);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, "Manifest token legacy ambiguo per cartella 'F'");
        EXPECT_FALSE(store::legacy_tokens_migrated(config).value());
    }
    {
        std::ofstream(cache) << R"({"version": 6, "folder_tokens": {"aaa": "F", "bbb": "G"}})";
    }
    // With the map corrected both tokens are imported. The call after it returns 0 because the
    // migration is now marked as done.
    EXPECT_EQ(tg::_ensure_legacy_token_migration(config).value(), 2);
    EXPECT_EQ(store::folder_for_token(config, "bbb").value(), "G");
    EXPECT_EQ(tg::_ensure_legacy_token_migration(config).value(), 0);
}

TEST_F(TelegraphApi, CacheWriterLeavesOutTheInMemoryKeys)
{
    // The two keys with a leading underscore are working data held in the same document while the
    // program runs; the writer has to strip them, and the file read back shows that it did.
    nlohmann::ordered_json cache = {{"version", 6},
                                    {"entries", nlohmann::json::object()},
                                    {"_folder_token_registry", 1},
                                    {"_folder_tokens_reverse", 2}};
    ASSERT_TRUE(tg::_write_cache_unlocked(config, cache).ok());
    const auto back = tg::_read_cache(config);
    EXPECT_FALSE(back.contains("_folder_token_registry"));
    EXPECT_FALSE(back.contains("_folder_tokens_reverse"));
    EXPECT_EQ(back["version"], 6);
    struct stat st = {};
    ASSERT_EQ(::stat(tg::cache_path(config).c_str(), &st), 0);
    // The cache file has to be private to its owner, like the config.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TelegraphApi, TheAccessTokenNeverReachesALogLine)
{
    server.add(post("createAccount",
                    json(std::string(R"({"ok":true,"result":{"access_token":")") + kToken + R"("}})")));
    // The routes are used in this order: a flood wait, then a server error, then success. One
    // publication therefore passes through the retry paths, where log lines are written.
    server.add(post("createPage", json(R"({"ok":false,"error":"FLOOD_WAIT_3"})"), 1));
    server.add(post("createPage", FixtureAnswer{500, {}, "oops"}, 1));
    server.add(post("createPage", page("L")));
    // Both the client's and the HTTP layer's channels are captured, since the request body that
    // carries the token passes through both.
    const qv::test::LogCapture api_log("bot.telegraph");
    const qv::test::LogCapture http_log("http");
    const auto token = tg::_telegraph_token(config, "");
    ASSERT_TRUE(token.ok());
    ASSERT_TRUE(tg::_publish_page(token.value(), config, "R", "root", "T", nodes, "").ok());
    // Shows that the capture works; with no lines recorded the two loops below would pass without
    // testing anything.
    EXPECT_TRUE(api_log.contains("Telegraph FLOOD_WAIT_"));
    for (const auto& line : api_log.messages())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const auto& line : http_log.messages())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(TelegraphApi, TwoThreadsNeverOverlapTheirCalls)
{
    FixtureAnswer slow = page("T-1");
    // A real delay, not one on the fake clock: each request stays open for 30 ms, so two calls
    // running together would be seen by the server as two in flight.
    slow.delay = std::chrono::milliseconds(30);
    server.add(post("createPage", slow));
    std::vector<std::thread> threads;
    // Failures are added up atomically in the threads and checked after the join, in the test's
    // own thread.
    std::atomic<int> failures{0};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                failures += tg::_create_page(kToken, "T", nodes, "", config).ok() ? 0 : 1;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(calls("createPage"), 6u);
    // The number of calls alone would not show an overlap; the server's highest count of
    // simultaneous requests does.
    EXPECT_EQ(server.max_in_flight(), 1);
}

TEST_F(TelegraphApi, TwoProcessesNeverOverlapTheirCalls)
{
    FixtureAnswer slow = page("P-1");
    slow.delay = std::chrono::milliseconds(30);
    server.add(post("createPage", slow));
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        // After the fork each child has its own copy of the client's memory and of the fake clock,
        // so a lock held in memory cannot keep them apart. The order has to come from something
        // both processes share, reached through the same config path.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it runs neither the fixture's teardown nor the rest
        // of the test program, which belong to the parent. Its exit status carries the number of
        // failed calls, from 0 to 3.
        if (child == 0) {
            int failed = 0;
            for (int i = 0; i < 3; ++i)
                failed += tg::_create_page(kToken, "T", nodes, "", config).ok() ? 0 : 1;
            ::_exit(failed);
        }
        children.push_back(child);
    }
    // Both children are waited for before the counts are read, so that none of the six calls is
    // still under way.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(calls("createPage"), 6u);
    EXPECT_EQ(server.max_in_flight(), 1);
}

} // namespace
