// The Bot API feature adapter against the simulated Telegram's Bot API face: rich cards, drafts, the
// hour-long marks of a missing method, keyboards and styles, and cancellation.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/http/http_client.h"
#include "base/worker_pool.h"
#include "bot/runtime/telegram_features.h"
#include "botapi/client.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "mtproto/sim/faults.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "support/fake_clock.h"
#include "support/loop_run.h"
#include "support/temp_data_root.h"

namespace {

namespace asio = boost::asio;
namespace sim = mtproto::sim;
using nlohmann::json;
using namespace std::chrono_literals;
using qv::bot::inline_keyboard_payload;
using qv::bot::StreamingDraft;
using qv::bot::TelegramFeatures;

// kOwner exists only to own the bot; kAnna is the user whose chat receives the cards and drafts.
constexpr const char* kOwner = "+390000000001";
constexpr const char* kAnna = "+390000000002";

// The data is copied byte for byte, so a string of 65 letters gives exactly 65 bytes of callback
// data; the size cases below count on that.
mtproto::InlineButton callback(std::string label, std::string data)
{
    mtproto::InlineButton b;
    b.text = std::move(label);
    b.kind = mtproto::InlineButton::Kind::callback;
    b.data.assign(data.begin(), data.end());
    return b;
}

// Real HTTP runs between the client and the simulated server, on two loops: the face answers on
// face_ioc in its own thread while run() drives the code under test on ioc. A test can therefore
// wait for an answer without starving the side that gives it. The adapter's time comes from the
// fake clock, but network delays and Asio timers are real.
class BotApiFeatures : public ::testing::Test
{
protected:
    BotApiFeatures()
        : runner(pool)
    {
        auto store = sim::Store::open(root / "store", true);
        sim::ServerOptions options;
        // The tests repeat the same method in quick succession and must meet only the failures
        // they set up themselves.
        options.flood.enabled = false;
        server = std::make_shared<sim::Server>(std::move(store).value(), options);
        auto& admin = server->admin();
        EXPECT_TRUE(admin.add_app(4242, "0123456789abcdef0123456789abcdef", "tests").ok());
        for (const auto* phone : {kOwner, kAnna}) {
            sim::UserSpec user;
            user.phone = phone;
            // One side is a std::string so that the text is compared; two const char* would
            // compare addresses.
            user.first_name = phone == std::string(kAnna) ? "Anna" : "Owner";
            EXPECT_TRUE(admin.add_user(user).ok());
        }
        sim::BotSpec bot;
        bot.owner = kOwner;
        bot.username = "qv_main_bot";
        bot.first_name = "Quiverly";
        token = admin.add_bot(bot).value().token;
        anna = admin.account_id(kAnna).value();
        // Telegram lets a bot write to a user only after that user has started the chat, so Anna
        // writes first.
        EXPECT_TRUE(admin.post_text("@qv_main_bot", "/start", kAnna).ok());
        // The face comes before its thread, which needs work to run, and before the client, whose
        // configuration takes base_url() from it.
        face = server->serve_bot_api(face_ioc.get_executor());
        face_thread = std::thread([this] { face_ioc.run(); });
        client = std::make_unique<botapi::Client>(
            std::make_shared<qv::http::HttpClient>(), runner, botapi::Config{face->base_url(), 4 << 20});
        // The adapter gets the fixture's own clock and marks, so a test moves its time with
        // clock.advance() and reads marks to see whether a failure was remembered.
        features = std::make_unique<TelegramFeatures>(*client, clock, marks);
    }

    ~BotApiFeatures() override
    {
        // The order matters: with the face stopped and the guard dropped, face_ioc.run() can
        // return and join() ends. Joining with the guard still held would block for good. The face
        // is destroyed only once no thread can be running its handlers.
        face->stop();
        work.reset();
        face_thread.join();
        face.reset();
        pool.stop();
    }

    template <class T> T run(asio::awaitable<T> task) { return qv::test::run_on_loop(ioc, std::move(task)); }

    // An empty result stands for several outcomes, such as blank text, a missing method or a
    // server error. Tests tell them apart by the request count or the marks.
    std::optional<qv::bot::RichMessageResult> rich(std::string html, mtproto::InlineKeyboard keyboard = {})
    {
        return run(features->send_rich_message(token, anna, std::move(html), std::move(keyboard)));
    }

    void switches(bool drafts, bool rich_on)
    {
        // A failed ASSERT leaves this helper only, not the test that called it.
        ASSERT_TRUE(server->admin().botapi_features(drafts, rich_on).ok());
    }

    // Declaration order is construction order and, reversed, destruction order: runner needs pool,
    // work needs face_ioc, and features goes before the client, clock and marks it was given.
    qv::test::TempDataRoot root;
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner;
    std::shared_ptr<sim::Server> server;
    asio::io_context face_ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{face_ioc.get_executor()};
    std::thread face_thread;
    std::unique_ptr<sim::BotApiFace> face;
    std::unique_ptr<botapi::Client> client;
    asio::io_context ioc;
    qv::FakeClock clock;
    qv::bot::FeatureMarks marks;
    std::unique_ptr<TelegramFeatures> features;
    std::string token;
    std::int64_t anna = 0;
};

TEST_F(BotApiFeatures, KeyboardPayloadAndStyles)
{
    mtproto::InlineKeyboard only_long;
    // Callback data may hold 64 bytes at most. The 65-byte button is dropped, its row is left
    // empty, and with no row left there is no keyboard at all.
    only_long.rows = {{callback("Apri", std::string(65, 'x'))}};
    EXPECT_FALSE(inline_keyboard_payload(only_long).has_value());

    mtproto::InlineKeyboard keyboard;
    mtproto::InlineButton url;
    url.text = " Sito ";
    url.kind = mtproto::InlineButton::Kind::url;
    url.value = " https://example.com ";
    mtproto::InlineButton copy;
    copy.text = "Copia";
    copy.kind = mtproto::InlineButton::Kind::copy_text;
    copy.value = "codice";
    // Eight buttons go in and six come out, in three rows. The two without a label are dropped,
    // which removes the last row entirely, while the 64-byte data sits exactly on the limit and
    // stays.
    keyboard.rows = {{callback("❌ Chiudi", "x:1"), callback("", "nolabel")},
                     {callback("Serie", "lib:f:12"), callback("📺 Guarda su App", "tv:1")},
                     {callback("Niente", std::string(64, 'y')), url, copy},
                     {callback("", "dropped")}};
    const auto payload = inline_keyboard_payload(keyboard);
    ASSERT_TRUE(payload.has_value());
    // nlohmann reads a brace list made only of string-keyed pairs as an object and other lists as
    // arrays, so the inner groups are buttons and the lists around them are rows.
    const json expected = {{"inline_keyboard",
                            {{{{"text", "❌ Chiudi"}, {"callback_data", "x:1"}, {"style", "danger"}}},
                             {{{"text", "Serie"}, {"callback_data", "lib:f:12"}, {"style", "success"}},
                              {{"text", "📺 Guarda su App"}, {"callback_data", "tv:1"}, {"style", "primary"}}},
                             {{{"text", "Niente"}, {"callback_data", std::string(64, 'y')}},
                              {{"text", "Sito"}, {"url", "https://example.com"}},
                              {{"text", "Copia"}, {"copy_text", {{"text", "codice"}}}}}}}};
    EXPECT_EQ(*payload, expected);
}

TEST_F(BotApiFeatures, RichMessageLandsWithItsButtons)
{
    switches(true, true);
    mtproto::InlineKeyboard keyboard;
    keyboard.rows = {{callback("Chiudi", "close")}};
    const auto sent = rich("  <b>Titolo</b>\nTrama  ", keyboard);
    ASSERT_TRUE(sent.has_value());
    EXPECT_GT(sent->id, 0);
    EXPECT_TRUE(sent->media);
    // Blank text is refused before any request, which is why the count below is still 1.
    EXPECT_FALSE(rich("   ").has_value()) << "an empty card is not sent";
    EXPECT_EQ(face->requests("sendRichMessage"), 1u);
}

TEST_F(BotApiFeatures, MissingMethodIsLeftAloneForAnHour)
{
    switches(false, false);
    EXPECT_FALSE(rich("<b>x</b>").has_value());
    EXPECT_EQ(face->requests("sendRichMessage"), 1u);
    // One second short of the hour. The 2 s added further down make 3601 s, just past it.
    clock.advance(3599s);
    EXPECT_FALSE(rich("<b>x</b>").has_value());
    EXPECT_EQ(face->requests("sendRichMessage"), 1u) << "no request while marked";
    clock.advance(2s);
    // Only rich cards come back; drafts stay off for the second half of the test.
    switches(false, true);
    EXPECT_TRUE(rich("<b>x</b>").has_value()) << "an hour later the method is tried again";
    EXPECT_EQ(face->requests("sendRichMessage"), 2u);

    StreamingDraft draft(*features, token, anna);
    EXPECT_FALSE(run(draft.update("Sto preparando…", false)));
    EXPECT_EQ(draft.supported(), false);
    StreamingDraft second(*features, token, anna);
    // This draft has never sent anything, yet it sends nothing now, even with the last argument
    // true: the mark left by the first draft holds for the whole adapter.
    EXPECT_FALSE(run(second.update("Sto preparando…", true)));
    EXPECT_EQ(face->requests("sendMessageDraft"), 1u);
    clock.advance(3601s);
    switches(true, true);
    // The same object that was held back works again once the hour is over, so a refusal is not
    // final for a draft.
    EXPECT_TRUE(run(second.update("Sto preparando…", false)));
    EXPECT_EQ(face->requests("sendMessageDraft"), 2u);
}

TEST_F(BotApiFeatures, OtherFailuresDoNotMark)
{
    switches(true, true);
    sim::Match match;
    match.method = "botapi.sendRichMessage";
    // The fault hits the first send; the last send of this test has to get through again.
    server->faults().add(match, sim::Action::rpc(500, "Internal Server Error"));
    EXPECT_FALSE(rich("<b>x</b>").has_value());
    // Zero means never marked. A mark here would silence rich cards for an hour because of one
    // passing error.
    EXPECT_EQ(marks.rich_unsupported_until, 0.0);
    EXPECT_FALSE(rich("<br>rifiutato").has_value()) << "a 400 about the HTML itself";
    EXPECT_EQ(marks.rich_unsupported_until, 0.0);
    EXPECT_TRUE(rich("<b>x</b>").has_value());
}

TEST_F(BotApiFeatures, DraftUpdatesAreThrottledAndClearedOnlyWhenShown)
{
    switches(true, true);
    StreamingDraft never(*features, token, anna);
    run(never.clear());
    EXPECT_EQ(face->requests("sendMessageDraft"), 0u) << "clear on a draft never shown sends nothing";

    StreamingDraft draft(*features, token, anna);
    // The id must be a positive signed 32-bit number, and the draft built two lines down must get
    // a different one.
    EXPECT_GE(draft.draft_id(), 1);
    EXPECT_LE(draft.draft_id(), 2147483647);
    EXPECT_NE(draft.draft_id(), StreamingDraft(*features, token, anna).draft_id());
    EXPECT_TRUE(run(draft.update("⏳ Sto preparando la risposta…", false)));
    EXPECT_EQ(face->requests("sendMessageDraft"), 1u);
    clock.advance(2s);
    EXPECT_TRUE(run(draft.update("⏳ Sto preparando la risposta…", false))) << "the same text: nothing sent";
    // Together with the 2 s above this makes 2.5 s since the first send, enough for a new text to
    // go out.
    clock.advance(500ms);
    qv::bot::OperationProgress progress;
    progress.set("Sto preparando la risposta…",
                 std::vector<qv::bot::OperationProgress::Step>{{"⏳", "Elaborazione in corso"}});
    EXPECT_TRUE(progress.changed().is_set());
    EXPECT_EQ(progress.render(), "⏳ Sto preparando la risposta…\n⏳ Elaborazione in corso");
    // The steps are replaced even when the title is kept, so the step line disappears.
    progress.set("", std::vector<qv::bot::OperationProgress::Step>{});
    EXPECT_EQ(progress.render(), "⏳ Sto preparando la risposta…") << "an empty title keeps the title";
    EXPECT_TRUE(run(draft.update("Nuovo testo", false)));
    EXPECT_EQ(face->requests("sendMessageDraft"), 2u);
    // True means that the draft is still working, not that this text was sent; the unchanged count
    // shows the skip.
    EXPECT_TRUE(run(draft.update("Altro testo", false))) << "0 s after the last update: nothing sent";
    EXPECT_EQ(face->requests("sendMessageDraft"), 2u);
    // The last argument set to true overrides the wait, with the clock still standing where it
    // was.
    EXPECT_TRUE(run(draft.update("Altro testo", true)));
    EXPECT_EQ(face->requests("sendMessageDraft"), 3u);
    run(draft.clear());
    EXPECT_EQ(face->requests("sendMessageDraft"), 4u);
}

// Turns the way the send ends into a word. A cancellation swallowed by the adapter would come back
// as "nothing" instead of "cancelled".
asio::awaitable<std::string> probe(TelegramFeatures& features, std::string token, std::int64_t chat)
{
    try {
        const auto sent = co_await features.send_rich_message(token, chat, "<b>lento</b>", {});
        co_return sent ? "sent" : "nothing";
    } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
    }
}

asio::awaitable<std::string> race(TelegramFeatures& features, std::string token, std::int64_t chat)
{
    using namespace asio::experimental::awaitable_operators;
    // A real timer: at 100 ms it beats the 600 ms delay set by the test, and its completion
    // cancels the send.
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    std::string outcome;
    // The closure is a named local because a coroutine lambda reads its captures from the closure
    // object, which must live until the wait ends. The || operator waits for the cancelled side
    // too, so outcome is set before it is returned.
    auto watched = [&]() -> asio::awaitable<void> {
        outcome = co_await probe(features, token, chat);
    };
    (void)co_await (watched() || timer.async_wait(asio::use_awaitable));
    co_return outcome;
}

TEST_F(BotApiFeatures, CancelledCallerIsCancelledNotSwallowed)
{
    switches(true, true);
    sim::Match match;
    match.method = "botapi.sendRichMessage";
    server->faults().add(match, sim::Action::delay(600ms));
    EXPECT_EQ(run(race(*features, token, anna)), "cancelled");
}

} // namespace
