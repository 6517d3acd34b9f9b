// The bot's runtime on the simulated Telegram and virtual time: start and stop, the restart pauses, the
// session kept bound to the token, the repairs at start, the thread-safe sends and the ending state.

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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_runtime.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/handler_chain.h"
#include "identities/bot_tokens.h"
#include "mtproto/client.h"
#include "support/bot/bot_world.h"
#include "support/log_capture.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;
using namespace std::chrono_literals;
using qv::bot::RuntimeState;

constexpr const char* kOwner = "+390000000001";
constexpr const char* kAnna = "+390000000002";
constexpr const char* kCarla = "+390000000003";

using qv::test::ClockPump;

/// A conversation that dispatches nothing, whose run tasks take `hold` of virtual time to end.
class SlowConversation final : public qv::bot::ConversationHandlers
{
public:
    explicit SlowConversation(qv::Clock& clock)
        : m_clock(clock)
    {}

    boost::asio::awaitable<qv::bot::Flow> on_message(const mtproto::NewMessage&,
                                                     std::shared_ptr<qv::bot::UpdateContext>) override
    {
        co_return qv::bot::Flow::next;
    }

    boost::asio::awaitable<qv::bot::Flow> on_callback(const mtproto::CallbackQuery&,
                                                      std::shared_ptr<qv::bot::UpdateContext>) override
    {
        co_return qv::bot::Flow::next;
    }

    std::vector<qv::bot::ChainEntry> registration_handlers(qv::bot::BotEnv& /*env*/) override { return {}; }

    boost::asio::awaitable<void> cancel_run_tasks() override
    {
        if (hold.load() > 0)
            co_await m_clock.sleep_for(std::chrono::seconds(hold.load()));
    }

    std::atomic<int> hold{0};

private:
    qv::Clock& m_clock;
};

class BotRuntimeTest : public ::testing::Test
{
protected:
    BotRuntimeTest()
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner");
        for (const auto& [phone, name] : {std::pair{kAnna, "anna"}, {kCarla, "carla"}}) {
            sim::UserSpec user;
            user.phone = phone;
            user.first_name = name;
            user.username = name;
            builder.user(user);
        }
        builder.bot(kOwner, "qv_main_bot");
        builder.bot(kOwner, "qv_other_bot");
        telegram = builder.build();
        token = builder.tokens().at(0);
        other_token = builder.tokens().at(1);
        EXPECT_TRUE(telegram->admin().post_text("@qv_main_bot", "/start", kAnna).ok());
        anna = telegram->admin().account_id(kAnna).value();
    }

    ~BotRuntimeTest() override
    {
        // The run ends while the clock still moves (a test that failed midway may leave it in a wait on
        // virtual time), then the pool's jobs (their answers reach a loop that still exists), then the
        // clock, and the loops last, so nothing wakes a sleeper of a loop that is gone.
        if (runtime)
            (void)runtime->stop_bot();
        pool.stop();
        pump.reset();
        runtime.reset();
    }

    void make(bool auto_start, qv::bot::ConversationHandlers* conversation = nullptr)
    {
        const nlohmann::json config{{"bot_token", token},
                                    {"api_id", qv::test::kSimApiId},
                                    {"api_hash", qv::test::kSimApiHash},
                                    {"bot_name", "Quiverly Bot"},
                                    {"auto_start", auto_start}};
        std::ofstream(root / "config.json") << config.dump();
        auto options = qv::bot::bot_config_options(nullptr);
        options.path = [file = root / "config.json"] {
            return file;
        };
        options.media_tmdb_key = nullptr;
        state = std::make_unique<qv::bot::BotState>(std::move(options), runner);
        qv::bot::RuntimeDeps deps;
        deps.telegram = telegram->factory();
        deps.state = state.get();
        deps.clock = &telegram->clock;
        deps.files = &runner;
        deps.data_root = root.path();
        deps.services = qv::bot::bot_services();
        if (conversation != nullptr)
            deps.services.conversation = conversation;
        deps.jitter = [] {
            return 0.0;
        };
        runtime = std::make_unique<qv::bot::BotRuntime>(std::move(deps));
        pump = std::make_unique<ClockPump>(telegram->clock);
    }

    void start_ready()
    {
        const auto answer = runtime->start_bot();
        ASSERT_TRUE(answer.ok) << answer.message;
        ASSERT_TRUE(runtime->wait_for_state(RuntimeState::ready, 20s));
    }

    /// Drops the bot's connection from its own loop, as a lost network would.
    void drop_connection()
    {
        auto client = runtime->ensure_client(1.0);
        ASSERT_TRUE(client);
        auto done = boost::asio::co_spawn(client->executor(), client->disconnect(), boost::asio::use_future);
        done.wait_for(10s);
    }

    std::vector<std::string> texts_of(const std::string& as)
    {
        sim::MessagesQuery query;
        query.oldest_first = true;
        auto page = telegram->admin().messages("@qv_main_bot", as, query);
        std::vector<std::string> out;
        if (page.ok())
            for (const auto& message : page.value().messages)
                if (message.sender != anna)
                    out.push_back(message.text.text);
        return out;
    }

    std::vector<sim::SessionInfo> bot_sessions()
    {
        auto sessions = telegram->admin().sessions("@qv_main_bot");
        return sessions.ok() ? sessions.value() : std::vector<sim::SessionInfo>{};
    }

    qv::test::TempDataRoot root;
    std::unique_ptr<qv::test::SimTelegram> telegram;
    std::string token, other_token;
    std::int64_t anna = 0;
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner{pool};
    std::unique_ptr<qv::bot::BotState> state;
    std::unique_ptr<qv::bot::BotRuntime> runtime;
    std::unique_ptr<ClockPump> pump;
};

TEST_F(BotRuntimeTest, StartsOnceStopsAndKeepsTheTokenSignature)
{
    qv::test::LogCapture log("bot.core");
    make(false);
    start_ready();
    EXPECT_TRUE(runtime->is_bot_running());
    const auto again = runtime->start_bot();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, "already running");
    EXPECT_TRUE(log.contains("core.start_bot: Bot già in esecuzione"));
    EXPECT_TRUE(log.contains("core: Bot avviato come BOT (@qv_main_bot)."));

    const auto status = runtime->bot_runtime_status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["username"], "qv_main_bot");
    EXPECT_EQ(status["bot_name"], "Quiverly Bot");
    EXPECT_EQ(status["token_id"], token.substr(0, token.find(':')));
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(status["session"], "bot_session");

    std::ifstream meta(runtime->meta_path());
    const std::string bytes((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "{\n  \"token_sig\": \"" + qv::identities::token_sig(token) + "\"\n}");

    struct stat info
    {
    };

    ASSERT_EQ(::stat(runtime->meta_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root / "bot_session.session").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_TRUE(runtime->stop_bot());
    EXPECT_EQ(runtime->state(), RuntimeState::stopped);
    EXPECT_FALSE(runtime->is_bot_running());
    EXPECT_FALSE(runtime->stop_bot());
    EXPECT_TRUE(log.contains("core.stop_bot: bot non in esecuzione"));

    // A fresh run on the same authorisation: no reset, no new key.
    const auto keys = bot_sessions().size();
    start_ready();
    EXPECT_FALSE(log.contains("reset"));
    EXPECT_EQ(bot_sessions().size(), keys);
    EXPECT_TRUE(runtime->stop_bot());
}

TEST_F(BotRuntimeTest, RestartsWithGrowingPausesAndAStopEndsTheWait)
{
    qv::test::LogCapture log("bot.core");
    make(true);
    start_ready();
    int n = 0;
    for (const char* delay : {"2.0", "4.0", "8.0", "16.0", "32.0", "60.0", "60.0"}) {
        ++n;
        drop_connection();
        const std::string line =
            std::string("Riavvio automatico in ") + delay + "s (tentativo " + std::to_string(n) + ").";
        // Real-time bounds: a loaded machine runs the bot's loop late, never the logic differently.
        for (int i = 0; i < 6000 && !log.contains(line); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(log.contains(line)) << line;
        ASSERT_TRUE(runtime->wait_for_state(RuntimeState::ready, 20s));
    }
    // A stop during the wait ends the run without another attempt.
    pump->pause(true);
    drop_connection();
    // The connection's grace (10 s), then the pause of 60 s begins.
    for (int i = 0; i < 4000 && runtime->state() != RuntimeState::restart_wait; ++i) {
        telegram->clock.advance(500ms);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(runtime->state(), RuntimeState::restart_wait);
    const auto before = log.messages();
    const auto starts = std::count_if(before.begin(), before.end(), [](const std::string& m) {
        return m.find("Bot avviato come BOT") != std::string::npos;
    });
    EXPECT_TRUE(runtime->stop_bot());
    EXPECT_EQ(runtime->state(), RuntimeState::stopped);
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(
                  messages.begin(),
                  messages.end(),
                  [](const std::string& m) { return m.find("Bot avviato come BOT") != std::string::npos; }),
              starts);
}

TEST_F(BotRuntimeTest, WithoutAutoStartALostConnectionEndsTheRun)
{
    qv::test::LogCapture log("bot.core");
    make(false);
    start_ready();
    drop_connection();
    ASSERT_TRUE(runtime->wait_for_state(RuntimeState::stopped, 20s));
    EXPECT_FALSE(runtime->is_bot_running());
    EXPECT_TRUE(log.contains("auto-avvio disattivo."));
}

TEST_F(BotRuntimeTest, ASessionOfAnotherBotOrWithoutMetaIsResetBeforeSignIn)
{
    qv::test::LogCapture log("bot.core");
    make(false);
    // Another bot's authorised session file where the bot's own should be.
    {
        auto other = telegram->start_bot(other_token, "other_session");
        (void)telegram->run(other->disconnect());
    }
    fs::copy_file(telegram->dir() / "sessions" / "other_session.session", root / "bot_session.session");
    start_ready();
    EXPECT_TRUE(log.contains("core: bot id diverso da token: reset"));
    EXPECT_TRUE(runtime->stop_bot());

    // The right bot, but the meta file is gone: reset as well.
    fs::remove(runtime->meta_path());
    const auto keys = bot_sessions().size();
    start_ready();
    EXPECT_TRUE(log.contains("core: meta token assente/diversa: reset"));
    EXPECT_GT(bot_sessions().size(), keys);
    EXPECT_TRUE(runtime->stop_bot());
}

TEST_F(BotRuntimeTest, ADuplicatedKeyOrALockedSessionIsRepairedOnce)
{
    qv::test::LogCapture log("bot.core");
    make(false);
    start_ready();
    EXPECT_TRUE(runtime->stop_bot());
    for (const auto& session : bot_sessions())
        if (session.state == "active" || session.state.empty())
            (void)telegram->admin().duplicate_session(session.key_id);
    start_ready();
    EXPECT_TRUE(
        log.contains("core: sessione bot corrotta durante il controllo pre-login: AUTH_KEY_DUPLICATED"));
    EXPECT_TRUE(runtime->stop_bot());

    // Another client holds the session file: one reset, one more try.
    auto holder = telegram->bot_client(root / "bot_session");
    (void)telegram->run(holder->connect());
    const auto resets = log.messages().size();
    start_ready();
    bool repaired = false;
    const auto messages = log.messages();
    for (std::size_t i = resets; i < messages.size(); ++i)
        repaired = repaired || messages[i].find("sessione bot non valida") != std::string::npos;
    EXPECT_TRUE(repaired);
    EXPECT_TRUE(runtime->stop_bot());
    (void)telegram->run(holder->disconnect());
}

TEST_F(BotRuntimeTest, SendsFromAnotherThreadWithTheirReasons)
{
    make(false);
    // A stopped bot is started by the send itself, then refuses a chat that is not private.
    const auto group = runtime->send_text_status_safe(-5, "x");
    EXPECT_EQ(group, (std::pair<bool, std::string>{false, "Chat non privata"}));
    ASSERT_TRUE(runtime->wait_for_state(RuntimeState::ready, 20s));
    // The bot learns anna from her message, as it does from a user's first /start: from the difference
    // it fetches on its loop, where the sends below queue behind the learning.
    const auto fetched = telegram->calls().count("updates.getDifference");
    ASSERT_TRUE(telegram->admin().post_text("@qv_main_bot", "/start", kAnna).ok());
    for (int i = 0; i < 4000 && telegram->calls().count("updates.getDifference") == fetched; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(telegram->calls().count("updates.getDifference"), fetched);

    EXPECT_EQ(runtime->send_text_status_safe(anna, "Ciao dal desktop"),
              (std::pair<bool, std::string>{true, ""}));
    const auto texts = texts_of(kAnna);
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts.back().starts_with("Ciao dal desktop\n\n🤖 Quiverly Bot: @qv_main_bot"))
        << texts.back();

    // An empty text leaves as the invisible separator with the signature.
    EXPECT_TRUE(runtime->send_text_safe(anna, "  "));
    EXPECT_TRUE(texts_of(kAnna).back().starts_with("\u2063\n\n🤖")) << texts_of(kAnna).back();

    ASSERT_TRUE(telegram->admin().set_blocked(kAnna, "@qv_main_bot", true).ok());
    EXPECT_EQ(runtime->send_text_status_safe(anna, "x"),
              (std::pair<bool, std::string>{false, "Utente ha bloccato il bot"}));
    ASSERT_TRUE(telegram->admin().set_blocked(kAnna, "@qv_main_bot", false).ok());

    // A send that takes longer than its bound answers the time-out, and the message still arrives.
    sim::Match slow;
    slow.method = "messages.sendMessage";
    telegram->faults().add(slow, sim::Action::flood(40)); // the queue waits it out, then sends
    EXPECT_EQ(runtime->send_text_status_safe(anna, "Lento"),
              (std::pair<bool, std::string>{false, "Timeout dopo 30s"}));
    bool arrived = false;
    for (int i = 0; i < 2000 && !arrived; ++i) {
        const auto now = texts_of(kAnna);
        arrived = !now.empty() && now.back().starts_with("Lento");
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(arrived);

    // A send whose answer is lost after it landed is never sent again with Markdown.
    sim::Match lost;
    lost.method = "messages.sendMessage";
    telegram->faults().add(lost, sim::Action::landed_then(sim::Action::disconnect()));
    // Telegram refuses the client's resend as a duplicate: the text is there, once, and counts as sent.
    EXPECT_EQ(runtime->send_text_status_safe(anna, "Uno *solo*"), (std::pair<bool, std::string>{true, ""}));
    std::this_thread::sleep_for(200ms);
    const auto after = texts_of(kAnna);
    EXPECT_EQ(
        std::count_if(after.begin(), after.end(), [](const std::string& t) { return t.starts_with("Uno"); }),
        1);

    // A Markdown text leaves formatted: the user reads no markers.
    EXPECT_EQ(runtime->send_text_status_safe(anna, "la tua richiesta è stata **accettata**, _ciao_", 30.0, true),
              (std::pair<bool, std::string>{true, ""}));
    const auto formatted = texts_of(kAnna).back();
    EXPECT_TRUE(formatted.starts_with("la tua richiesta è stata accettata, ciao\n\n🤖")) << formatted;
    EXPECT_TRUE(runtime->stop_bot());
}

TEST_F(BotRuntimeTest, AStopThatOutlivesItsBoundLeavesTheRuntimeEnding)
{
    qv::test::LogCapture log("bot.core");
    SlowConversation slow(telegram->clock);
    make(false, &slow);
    start_ready();
    slow.hold = 100;
    pump->pause(true);
    EXPECT_TRUE(runtime->stop_bot());
    EXPECT_EQ(runtime->state(), RuntimeState::ending);
    EXPECT_FALSE(runtime->is_bot_running());
    // A start while the old run still closes waits for it, then refuses.
    const auto refused = runtime->start_bot();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "core.start_bot: runtime precedente ancora in chiusura");
    // Once the old thread has ended the runtime is stopped, and a start goes on.
    pump->pause(false);
    EXPECT_TRUE(runtime->wait_for_state(RuntimeState::stopped, 20s));
    slow.hold = 0;
    const auto answer = runtime->start_bot();
    EXPECT_TRUE(answer.ok) << answer.message;
    ASSERT_TRUE(runtime->wait_for_state(RuntimeState::ready, 20s));
    EXPECT_TRUE(runtime->stop_bot());
}

} // namespace
