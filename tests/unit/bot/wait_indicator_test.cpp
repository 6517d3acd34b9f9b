// The wait indicator and the basic sends on the simulated Telegram: drafts through the Bot API face when
// its switch is on, the chat action when it is off, nothing for quick answers or groups; signed texts,
// files only from the folders the bot may send from.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/http/http_client.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/send_queue.h"
#include "bot/runtime/telegram_features.h"
#include "bot/runtime/wait_indicator.h"
#include "botapi/client.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "support/log_capture.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace asio = boost::asio;
namespace sim = mtproto::sim;
using namespace std::chrono_literals;
using qv::bot::Flow;
using qv::bot::UpdateContext;

// The owner holds the bot. Anna is the user whose private chat with it the tests write to and read
// back.
constexpr const char* kOwner = "+390000000001";
constexpr const char* kAnna = "+390000000002";

// Three threads run beside the test body: loop_thread drives the simulated Telegram and the bot's
// coroutines, face_thread serves the Bot API over HTTP, and pump moves the virtual clock. Test
// code therefore hands coroutine work to the loop through on_loop, and elapsed time in the tests
// means virtual time.
class WaitIndicator : public ::testing::Test
{
protected:
    // Everything built up to the start of loop_thread runs on the constructing thread, so the
    // account setup needs no on_loop. Checks here are EXPECT, because GoogleTest's fatal ASSERT
    // macros cannot be used in a constructor.
    WaitIndicator()
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner");
        sim::UserSpec user;
        user.phone = kAnna;
        user.first_name = "anna";
        user.username = "anna";
        builder.user(user);
        builder.bot(kOwner, "qv_main_bot");
        telegram = builder.build();
        token = builder.tokens().at(0);
        // Anna opens the chat first, as Telegram lets a bot write to a user in private after that
        // user has started it. This message stays in the history, which is why texts() filters by
        // sender.
        EXPECT_TRUE(telegram->admin().post_text("@qv_main_bot", "/start", kAnna).ok());
        anna = telegram->admin().account_id(kAnna).value();
        client = telegram->start_bot(token, "bot_session");
        (void)telegram->run(client->get_entity("@anna"));

        // The configuration is on disk before BotState is built with a path that leads to it. The
        // same file serves later as one that send_file must refuse.
        const nlohmann::json config{
            {"bot_token", token}, {"api_id", 1}, {"api_hash", "abc"}, {"bot_name", "Quiverly Bot"}};
        std::ofstream(root / "config.json") << config.dump();
        auto options = qv::bot::bot_config_options(nullptr);
        // The lambda owns a copy of the path, so it does not depend on any local of this
        // constructor.
        options.path = [file = root / "config.json"] {
            return file;
        };
        options.media_tmdb_key = nullptr;
        state = std::make_unique<qv::bot::BotState>(std::move(options), runner);
        state->signature().set("qv_main_bot", "Quiverly Bot");

        // The face gets an io_context of its own, so its HTTP requests are served even while the
        // bot's loop is busy. face_work already holds that context open, so run() does not return
        // for lack of work.
        face = telegram->server().serve_bot_api(face_ioc.get_executor());
        face_thread = std::thread([this] { face_ioc.run(); });
        botapi_client = std::make_unique<botapi::Client>(
            std::make_shared<qv::http::HttpClient>(), runner, botapi::Config{face->base_url(), 4 << 20});
        features = std::make_unique<qv::bot::TelegramFeatures>(
            *botapi_client, telegram->clock, state->feature_marks());

        run = std::make_shared<qv::bot::RunContext>();
        run->client = client;
        qv::bot::SendQueue::Deps deps;
        deps.client = client;
        deps.clock = &telegram->clock;
        deps.bot_token = token;
        deps.seed = 3;
        run->sendq = std::make_unique<qv::bot::SendQueue>(
            telegram->ioc.get_executor(), std::move(deps), qv::bot::SendQueueSettings{});
        // env borrows raw pointers to the state, clock, runner and features, so those members must
        // outlive every coroutine that uses env. The destructor ends the threads before any member
        // goes away.
        env.state = state.get();
        env.clock = &telegram->clock;
        env.files = &runner;
        env.features = features.get();
        env.run = run;
        env.bot_token = token;
        env.media_roots.data_root = root.path();

        // The guard keeps run() from returning while no coroutine is pending, as between two
        // on_loop calls.
        loop_work.emplace(telegram->ioc.get_executor());
        // telegram->run() may have left this io_context stopped, and a stopped context returns
        // from run() at once until it is restarted.
        telegram->ioc.restart();
        loop_thread = std::thread([this] { telegram->ioc.run(); });
        // Each pass gives 100 ms of virtual time for about 2 ms of real time, so a handler that
        // sleeps 10 s needs about 100 passes, or some 0.2 s. Without a sleeper the clock stands
        // still.
        pump = std::thread([this] {
            while (!quit) {
                // Small steps: the face's HTTP calls finish long before the next second is due.
                if (telegram->clock.sleepers() > 0)
                    telegram->clock.advance(100ms);
                std::this_thread::sleep_for(2ms);
            }
        });
        // The queue is started on the loop thread, where its later work runs too.
        on_loop([this]() -> asio::awaitable<void> {
            run->sendq->start();
            co_return;
        });
    }

    // The order matters. The queue stops while its loop and the pump still run, since stop() is
    // itself a coroutine there. Each thread is then told to end before it is joined: a join
    // without that would hang, and destroying a std::thread that is still joinable terminates the
    // program.
    ~WaitIndicator() override
    {
        on_loop([this]() -> asio::awaitable<void> { co_await run->sendq->stop(); });
        quit = true;
        pump.join();
        loop_work.reset();
        telegram->ioc.stop();
        loop_thread.join();
        face->stop();
        // Dropping the guard lets face_ioc.run() return once the stopped face has no handlers
        // left, which the join below waits for.
        face_work.reset();
        face_thread.join();
        pool.stop();
    }

    // Runs a coroutine on the loop thread and blocks the caller until it ends. The closure lives
    // in this function's parameter, so its captures stay valid while the coroutine runs. It must
    // not be called from the loop thread, which would then wait for itself.
    template <class F> void on_loop(F task)
    {
        auto done = asio::co_spawn(telegram->ioc, task(), asio::use_future);
        // The limit is real time, not virtual. A failed ASSERT leaves just this function, so the
        // calling test goes on.
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
        // get() rethrows an exception that escaped the coroutine, which makes it fail the test on
        // the test's own thread.
        done.get();
    }

    // Chat and sender are the same id, which is how a private chat looks; the group test uses a
    // negative chat id instead.
    mtproto::Update from_anna(std::string text)
    {
        mtproto::NewMessage m;
        m.message.id = 10;
        m.message.chat = m.message.sender = anna;
        m.message.text.text = std::move(text);
        m.sender.id = anna;
        return m;
    }

    // Callback data travels as bytes, hence the copy from the string.
    mtproto::Update press(std::string data)
    {
        mtproto::CallbackQuery q;
        q.query_id = 5;
        q.chat = anna;
        q.data.assign(data.begin(), data.end());
        q.sender.id = anna;
        return q;
    }

    /// Runs `update` through the wrapper with a handler that works `seconds` of virtual time, optionally
    /// changes its progress on the way, then answers "fatto".
    void handle(mtproto::Update update, int seconds, std::vector<std::string> progress = {})
    {
        on_loop([&, update]() -> asio::awaitable<void> {
            qv::bot::WrappedHandler handler =
                [&](std::shared_ptr<UpdateContext> context) -> asio::awaitable<Flow> {
                // The time is cut into one step more than there are progress texts. With 12
                // seconds and two texts there are three steps of 4 s: progress changes at 4 s and
                // 8 s, and the answer goes out at 12 s. The division works in whole seconds, so
                // choose values that divide evenly.
                const int steps = static_cast<int>(progress.size()) + 1;
                for (int i = 0; i < steps; ++i) {
                    co_await telegram->clock.sleep_for(std::chrono::seconds(seconds) / steps);
                    if (i < static_cast<int>(progress.size()))
                        qv::bot::set_operation_progress(context.get(), progress[i], {{"📂", "Cartelle"}});
                }
                // The wrapper passes a null context when it shows no indicator, and then this
                // handler sends nothing. Otherwise the answer is sent with the context, which ties
                // it to the running indicator.
                if (context)
                    (void)co_await qv::bot::send_text(
                        env, qv::bot::chat_id_of(update), "fatto", {}, context.get());
                co_return Flow::next;
            };
            (void)co_await qv::bot::run_with_native_wait_indicator(env, update, handler);
        });
    }

    std::vector<sim::ActivityEntry> activity()
    {
        auto seen = telegram->admin().activity("@qv_main_bot", kAnna, 0);
        return seen.ok() ? seen.value() : std::vector<sim::ActivityEntry>{};
    }

    // The bot's messages, oldest first, so back() is the latest answer. Anna's own "/start" is
    // left out.
    std::vector<std::string> texts()
    {
        sim::MessagesQuery query;
        query.oldest_first = true;
        auto page = telegram->admin().messages("@qv_main_bot", kAnna, query);
        std::vector<std::string> out;
        if (page.ok())
            for (const auto& m : page.value().messages)
                if (m.sender != anna)
                    out.push_back(m.text.text);
        return out;
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlasts all that
    // keeps files in it.
    qv::test::TempDataRoot root;
    std::unique_ptr<qv::test::SimTelegram> telegram;
    std::string token;
    std::int64_t anna = 0;
    std::shared_ptr<mtproto::Client> client;
    // Declared before runner, which refers to it, and before the state and the client that are
    // given the runner.
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner{pool};
    std::unique_ptr<qv::bot::BotState> state;
    asio::io_context face_ioc;
    // Held in an optional so that the destructor can release it early with reset(), before the
    // context itself is destroyed.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> face_work{
        face_ioc.get_executor()};
    std::thread face_thread;
    std::unique_ptr<sim::BotApiFace> face;
    std::unique_ptr<botapi::Client> botapi_client;
    std::unique_ptr<qv::bot::TelegramFeatures> features;
    std::shared_ptr<qv::bot::RunContext> run;
    qv::bot::BotEnv env;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> loop_work;
    std::thread loop_thread, pump;
    // Atomic because the test thread sets it while pump reads it in its loop.
    std::atomic<bool> quit{false};
};

TEST_F(WaitIndicator, AQuickAnswerShowsNothing)
{
    // Drafts are switched on, so the empty activity below comes from the short working time of one
    // virtual second and not from a disabled feature.
    ASSERT_TRUE(telegram->admin().botapi_features(true, std::nullopt).ok());
    handle(from_anna("/start"), 1);
    EXPECT_TRUE(activity().empty());
    ASSERT_FALSE(texts().empty());
    EXPECT_TRUE(texts().back().starts_with("fatto\n\n🤖 Quiverly Bot: @qv_main_bot"));
}

TEST_F(WaitIndicator, ASlowAnswerShowsADraftWithItsProgressThenClearsIt)
{
    ASSERT_TRUE(telegram->admin().botapi_features(true, std::nullopt).ok());
    handle(from_anna("cerca"), 12, {"Cerco nei canali", "Preparo i risultati"});
    const auto seen = activity();
    std::vector<std::string> drafts;
    for (const auto& entry : seen)
        if (entry.kind == "draft")
            drafts.push_back(entry.text);
    ASSERT_GE(drafts.size(), 2u) << testing::PrintToString(drafts);
    EXPECT_TRUE(drafts.front().starts_with("⏳ Sto preparando la risposta…\n⏳ Elaborazione in corso"));
    // Which refresh picks up a progress text depends on timing, so any draft that shows the second
    // text with its folder line is enough.
    bool progressed = false;
    for (const auto& text : drafts)
        progressed = progressed || text.starts_with("⏳ Preparo i risultati\n📂 Cartelle");
    EXPECT_TRUE(progressed) << testing::PrintToString(drafts);
    EXPECT_TRUE(drafts.back().empty()) << "cleared at the end";
    // With drafts available the chat action must not be shown as well.
    for (const auto& entry : seen)
        EXPECT_NE(entry.kind, "action");
}

TEST_F(WaitIndicator, WithoutDraftsTheChatActionRepeats)
{
    ASSERT_TRUE(telegram->admin().botapi_features(false, std::nullopt).ok());
    handle(from_anna("cerca"), 10);
    std::vector<std::string> actions;
    for (const auto& entry : activity())
        if (entry.kind == "action")
            actions.push_back(entry.action);
    // Ten seconds outlast one chat action, so "typing" must come at least twice. The final
    // "cancel" takes it down when the answer is done.
    ASSERT_GE(actions.size(), 2u) << testing::PrintToString(actions);
    EXPECT_EQ(actions[0], "typing");
    EXPECT_EQ(actions[1], "typing");
    EXPECT_EQ(actions.back(), "cancel");

    // The action is chosen from the update alone. A start command counts as a file request when
    // its payload begins with "qvf_" or "f_", whatever the case of the command and despite a
    // leading space, while a bare "/start" is plain typing.
    const std::vector<std::pair<mtproto::Update, mtproto::ChatAction>> cases{
        {press("sendfile:12"), mtproto::ChatAction::upload_document},
        {press("lib:c:3"), mtproto::ChatAction::upload_document},
        {press("nav:1"), mtproto::ChatAction::typing},
        {from_anna(" /START qvf_abc"), mtproto::ChatAction::upload_document},
        {from_anna("/start f_abc"), mtproto::ChatAction::upload_document},
        {from_anna("/start"), mtproto::ChatAction::typing}};
    for (const auto& [update, action] : cases)
        EXPECT_EQ(qv::bot::native_wait_action_for_event(update), action);
}

TEST_F(WaitIndicator, AGroupUpdateRunsWithoutIndicator)
{
    // The negative chat id makes this a group update.
    mtproto::NewMessage m;
    m.message.chat = -100;
    m.message.sender = anna;
    bool ran = false;
    on_loop([&]() -> asio::awaitable<void> {
        qv::bot::WrappedHandler handler =
            [&](std::shared_ptr<UpdateContext> context) -> asio::awaitable<Flow> {
            // The handler must still run, but with a null context. Its 10 s of work equal those
            // that show actions in a private chat, so the silence is due to the group.
            ran = context == nullptr;
            co_await telegram->clock.sleep_for(10s);
            co_return Flow::stop;
        };
        // The handler's Flow value must come back through the wrapper unchanged.
        EXPECT_EQ(co_await qv::bot::run_with_native_wait_indicator(env, mtproto::Update(m), handler),
                  Flow::stop);
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(activity().empty());
}

TEST_F(WaitIndicator, BasicSendsSignRefuseGroupsAndCheckFiles)
{
    // The capture must exist before the blocked send, or its log line would be missed.
    qv::test::LogCapture log("bot.core");
    on_loop([&]() -> asio::awaitable<void> {
        (void)co_await qv::bot::send_text(env, anna, "");
        // Telegram refuses an empty text, so an empty string goes out as the invisible character
        // U+2063. With the signature it precedes the bot line; without it, it is the whole
        // message.
        qv::bot::SendTextOptions bare;
        bare.signature = false;
        (void)co_await qv::bot::send_text(env, anna, "", bare);
        // A negative id is not a private chat: the send yields no result and leaves a log line
        // instead of throwing.
        EXPECT_FALSE(co_await qv::bot::send_text(env, -5, "x"));
    });
    const auto sent = texts();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_TRUE(sent[sent.size() - 2].starts_with("\u2063\n\n🤖 Quiverly Bot: @qv_main_bot"));
    EXPECT_EQ(sent.back(), "\u2063");
    EXPECT_TRUE(log.contains("core: invio verso chat non privata bloccato chat_id=-5"));

    // An empty file, a store of the data root and a file outside the bot's folders are refused.
    std::ofstream(root / "vuoto.bin").close();
    // This file has content, so its refusal cannot come from the check for empty files.
    std::ofstream(root / "database.db") << "SQLite";
    // The process id in the name keeps test processes that run at the same time from sharing the
    // file.
    const auto outside =
        std::filesystem::temp_directory_path() / ("qv-outside-" + std::to_string(::getpid()));
    std::ofstream(outside) << "segreto";
    // A real picture: it goes as a photo, which Telegram decodes.
    static const unsigned char kOnePixelPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
        0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The temporary stream closes at the end of this statement, so the picture is complete on disk
    // before it is sent.
    std::ofstream(root / "locandina.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kOnePixelPng), sizeof(kOnePixelPng));
    // The four paths fail for different reasons but must give the same message, which names the
    // path and not the cause.
    for (const auto& path : {root / "vuoto.bin", root / "database.db", root / "config.json", outside}) {
        std::string error;
        on_loop([&]() -> asio::awaitable<void> {
            // The exception is caught inside the coroutine; otherwise on_loop would rethrow it and
            // end the test at the first path.
            try {
                (void)co_await qv::bot::send_file(env, anna, path);
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        EXPECT_EQ(error, "File da inviare non trovato o vuoto: " + path.string());
    }
    std::filesystem::remove(outside);
    bool delivered = false;
    on_loop([&]() -> asio::awaitable<void> {
        delivered = (co_await qv::bot::send_file(env, anna, root / "locandina.png")).has_value();
    });
    EXPECT_TRUE(delivered);
    // One message more than before the file sends: the picture arrived and none of the refused
    // files did.
    EXPECT_EQ(texts().size(), sent.size() + 1);
}

} // namespace
