// The guards of every bot handler: private-chat tests, the firewalls, the duplicate windows, the hit
// window, the action claims, the answered-callback wrapper and the failure reasons.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/update_guards.h"
#include "mtproto/errors.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/loop_run.h"
#include "support/temp_data_root.h"

namespace {

using namespace std::chrono_literals;
using qv::bot::Flow;

// The sender is set both on the message and on the sender object. Equal positive values for chat
// and sender make a private message, and a negative chat makes a group or channel post.
mtproto::Update message(std::int64_t chat, std::int64_t sender, std::string text, std::int64_t id = 1)
{
    mtproto::NewMessage m;
    m.message.id = id;
    m.message.chat = chat;
    m.message.sender = sender;
    m.message.text.text = std::move(text);
    m.sender.id = sender;
    return m;
}

// The message id is always 3, so two callbacks without a query id differ only by chat and data.
// Passing 0 as query_id produces such a callback. The text is copied byte by byte, which lets
// tests pass data that is not valid UTF-8.
mtproto::Update callback(std::int64_t chat, std::int64_t sender, std::string data, std::int64_t query_id = 7)
{
    mtproto::CallbackQuery q;
    q.query_id = query_id;
    q.chat = chat;
    q.message_id = 3;
    q.data.assign(data.begin(), data.end());
    q.sender.id = sender;
    return q;
}

class UpdateGuards : public ::testing::Test
{
protected:
    // Writes the configuration to disk and builds the bot state that reads it. The three account
    // keys are set after the caller's values and win over them. It may be called again within a
    // test: the file is overwritten and the old state, with all its guard windows, is replaced.
    void make(nlohmann::json config = nlohmann::json::object())
    {
        config["bot_token"] = "123456:ABC";
        config["api_id"] = 1;
        config["api_hash"] = "abc";
        std::ofstream(root / "config.json") << config.dump();
        auto options = qv::bot::bot_config_options(nullptr);
        // The path is given as a function, and the lambda owns a copy of it, so it does not depend
        // on the fixture's members.
        options.path = [file = root / "config.json"] {
            return file;
        };
        options.media_tmdb_key = nullptr;
        state = std::make_unique<qv::bot::BotState>(std::move(options), runner);
    }

    qv::test::TempDataRoot root;
    qv::FakeClock clock;
    qv::InlineRunner runner;
    // Null until make() has run; tests of guards that need no state leave it so. It is declared
    // last and therefore destroyed before the runner it was built with.
    std::unique_ptr<qv::bot::BotState> state;
};

TEST_F(UpdateGuards, PrivateChatTests)
{
    // A private chat needs a positive chat id equal to the sender id. A sender of 0 or a different
    // sender is refused even when the chat id is positive.
    EXPECT_TRUE(qv::bot::is_private_chat_event(message(5, 5, "x")));
    EXPECT_FALSE(qv::bot::is_private_chat_event(message(-100, 5, "x")));
    // A channel posting as itself: chat and sender equal but negative.
    EXPECT_FALSE(qv::bot::is_private_chat_event(message(-1000000000123, -1000000000123, "x")));
    EXPECT_FALSE(qv::bot::is_private_chat_event(message(5, 0, "x")));
    EXPECT_FALSE(qv::bot::is_private_chat_event(message(5, 6, "x")));
    EXPECT_TRUE(qv::bot::is_private_chat_event(callback(9, 9, "a")));
    EXPECT_FALSE(qv::bot::is_private_chat_id(0));
    EXPECT_FALSE(qv::bot::is_private_chat_id(-5));
    EXPECT_TRUE(qv::bot::is_private_chat_id(5));
}

TEST_F(UpdateGuards, FirewallsStopGroupsAndLogOnlyCommands)
{
    qv::test::LogCapture log("bot.core");
    // Blanks before the slash do not hide a command: the text still counts as one and is logged.
    EXPECT_EQ(qv::bot::drop_non_private_message(message(-100, 5, "  /start qvf_abc")), Flow::stop);
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.contains("core.firewall: comando canale/gruppo bloccato chat_id=-100 sender_id=5 text="));
    // The same text without the leading slash is dropped without a line.
    EXPECT_EQ(qv::bot::drop_non_private_message(message(-100, 5, "ciao")), Flow::stop);
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(qv::bot::drop_non_private_message(message(5, 5, "/start")), Flow::next);
    // Callback data is cut at 48 characters.
    EXPECT_EQ(qv::bot::drop_non_private_callback(callback(-100, 5, std::string(60, 'd'))), Flow::stop);
    EXPECT_TRUE(log.contains("core.firewall: callback canale/gruppo bloccata chat_id=-100 sender_id=5 data=" +
                             std::string(48, 'd')));
    // Finding 48 letters in the log but not 49 pins the cut exactly, since the first check alone
    // would also pass on uncut data.
    EXPECT_FALSE(log.contains(std::string(49, 'd')));
    EXPECT_EQ(qv::bot::drop_non_private_callback(callback(5, 5, "x")), Flow::next);
    // Bytes that do not decode are dropped from the logged data.
    EXPECT_EQ(qv::bot::drop_non_private_callback(callback(-100,
                                                          5,
                                                          "ab\xff\xfe\xc3\xa8"
                                                          "c")),
              Flow::stop);
    // The bytes ff and fe are dropped, while the valid pair c3 a8 is kept whole. The literal is
    // split before the c because c is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_TRUE(log.contains("data=ab\xc3\xa8"
                             "c"));
}

TEST_F(UpdateGuards, RepeatsWithinTenSecondsAreHandledOnce)
{
    make();
    const auto m = message(5, 5, "hi", 42);
    // Asking also records: the first call returns false and stores the sighting, so the same call
    // made again returns true. A handler must therefore ask only once per update.
    EXPECT_FALSE(qv::bot::private_message_already_handled(*state, clock, m));
    EXPECT_TRUE(qv::bot::private_message_already_handled(*state, clock, m));
    // Another user's message of the same id is another message.
    EXPECT_FALSE(qv::bot::private_message_already_handled(*state, clock, message(6, 6, "hi", 42)));
    // 11 s is past the ten-second window, so the same message counts as new again.
    clock.advance(11s);
    EXPECT_FALSE(qv::bot::private_message_already_handled(*state, clock, m));
    // An id that is not positive is never a repeat.
    EXPECT_FALSE(qv::bot::private_message_already_handled(*state, clock, message(5, 5, "x", 0)));
    EXPECT_FALSE(qv::bot::private_message_already_handled(*state, clock, message(5, 5, "x", 0)));

    const auto q = callback(5, 5, "a");
    EXPECT_FALSE(qv::bot::callback_already_handled(*state, clock, q));
    EXPECT_TRUE(qv::bot::callback_already_handled(*state, clock, q));
    // Without a query id the key is chat, message and data.
    EXPECT_FALSE(qv::bot::callback_already_handled(*state, clock, callback(5, 5, "b", 0)));
    EXPECT_TRUE(qv::bot::callback_already_handled(*state, clock, callback(5, 5, "b", 0)));
    EXPECT_FALSE(qv::bot::callback_already_handled(*state, clock, callback(5, 5, "c", 0)));
}

TEST(UpdateGuardsWindow, ForgetsEachSightingOnceItsWindowHasPassed)
{
    // The window takes the current time and its length as plain seconds, so the test sets ages
    // directly without a clock.
    qv::bot::SeenWindow<int> seen;
    for (int key = 0; key < 1000; ++key)
        EXPECT_FALSE(seen.seen_again(key, 0.0, 10.0));
    EXPECT_FALSE(seen.seen_again(5000, 5.0, 10.0));
    // The limit is inclusive: an age of exactly 10 s is still a repeat.
    EXPECT_TRUE(seen.seen_again(7, 10.0, 10.0)); // 10 s old: still within the window
    // At 14 s the first thousand are gone and the one of 5 s is still a repeat.
    EXPECT_FALSE(seen.seen_again(7, 14.0, 10.0));
    // Key 7 was forgotten and recorded anew by the call above, so it remains together with 5000.
    // The size shows that expired keys are really removed, which keeps the window from growing
    // without end.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.seen_again(5000, 14.0, 10.0));
    // A repeat keeps the first sighting's time: it is forgotten 10 s after that one.
    EXPECT_FALSE(seen.seen_again(5000, 15.5, 10.0));
}

TEST_F(UpdateGuards, HitWindowTripsOnThePressAfterTheLimit)
{
    struct Case
    {
        nlohmann::json config;
        // Always the limit plus one: 40 allowed hits give 41. The first case has no settings and
        // shows that the default limit is 10.
        int refused_from; // the first refused press within the window
    };

    for (const auto& c :
         {Case{nlohmann::json::object(), 11},
          Case{{{"anti_spam", {{"user_max_hits", 40}, {"user_window_seconds", 30}}}}, 41},
          Case{{{"anti_spam", {{"user_max_hits", 100}, {"user_window_seconds", 300}}}}, 101}}) {
        make(c.config);
        // Goes two presses past the limit to show that refusal lasts. Presses are 100 ms apart, so
        // even the longest case, 103 presses, takes only about 10 s and stays inside its window.
        for (int press = 1; press <= c.refused_from + 2; ++press) {
            const bool refused = qv::bot::too_fast(*state, clock, 77);
            EXPECT_EQ(refused, press >= c.refused_from) << c.config.dump() << " press " << press;
            clock.advance(100ms);
        }
        // Refused until fewer than limit + 1 presses remain in the window.
        clock.advance(std::chrono::seconds(state->config()->user_window_seconds + 1));
        EXPECT_FALSE(qv::bot::too_fast(*state, clock, 77));
        EXPECT_LE(state->guards().user_hits[77].size(), qv::bot::kMaxKeptHits);
    }
}

TEST_F(UpdateGuards, ClaimsRefuseWhileActiveAndForFiveSecondsAfter)
{
    make();
    const auto first = qv::bot::claim_user_action(*state, clock, 5, "send", "-100123:9");
    ASSERT_TRUE(first);
    EXPECT_FALSE(qv::bot::claim_user_action(*state, clock, 5, "send", "-100123:9"));
    // Another user's claim of the same file is granted at once.
    EXPECT_TRUE(qv::bot::claim_user_action(*state, clock, 6, "send", "-100123:9"));
    // The hold of five seconds counts from here. The claim is refused at 3 s and granted at 6 s,
    // which also shows that a refused try in between does not extend the hold.
    qv::bot::finish_user_action(*state, clock, first);
    clock.advance(3s);
    // The target is trimmed before it is compared, so blanks around it do not make a new key.
    EXPECT_FALSE(qv::bot::claim_user_action(*state, clock, 5, "send", " -100123:9 "));
    clock.advance(3s);
    EXPECT_TRUE(qv::bot::claim_user_action(*state, clock, 5, "send", "-100123:9"));
    // Bad keys are refused; finishing none does nothing.
    EXPECT_FALSE(qv::bot::claim_user_action(*state, clock, 5, "send", "  "));
    EXPECT_FALSE(qv::bot::claim_user_action(*state, clock, 5, "", "x"));
    EXPECT_FALSE(qv::bot::claim_user_action(*state, clock, 0, "send", "x"));
    qv::bot::finish_user_action(*state, clock, std::nullopt);
    // The message id comes first in the arguments but last in the key, and both parts are trimmed:
    // " 9 " and " -100123 " give "-100123:9". This is the form used as claim target above.
    EXPECT_EQ(qv::bot::delivery_action_target(" 9 ", " -100123 "), "-100123:9");
    // The optional function maps a chat id to its full form, so "123" and "-100123" lead to the
    // same claim.
    EXPECT_EQ(
        qv::bot::delivery_action_target("9", "123", [](std::string_view) { return std::string("-100123"); }),
        "-100123:9");
}

TEST_F(UpdateGuards, AnsweredCallbackSendsOnlyAlertsAsNotices)
{
    boost::asio::io_context ioc;
    std::vector<std::pair<std::int64_t, std::string>> notices;
    // The callback was already answered, so text can reach the user only as a message. The sender
    // passed in here records what would go out, and to which chat.
    qv::bot::AnsweredCallbackProxy proxy(
        std::get<mtproto::CallbackQuery>(callback(5, 5, "x")),
        [&](std::int64_t chat, std::string text) -> boost::asio::awaitable<void> {
            notices.emplace_back(chat, std::move(text));
            co_return;
        });
    qv::test::run_on_loop(ioc, proxy.answer("Attendi", true));
    qv::test::run_on_loop(ioc, proxy.answer("Silenzioso", false));
    // An alert made of blanks is dropped, so of the three answers only the first becomes a notice,
    // sent to chat 5.
    qv::test::run_on_loop(ioc, proxy.answer("   ", true));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (std::pair<std::int64_t, std::string>{5, "Attendi"}));
}

TEST_F(UpdateGuards, FailureReasonsAndTerminalErrors)
{
    const mtproto::RpcError blocked(400, "USER_IS_BLOCKED", "messages.sendMessage");
    EXPECT_TRUE(qv::bot::is_terminal_send_error(blocked));
    EXPECT_EQ(qv::bot::send_failure_reason(blocked), "Utente ha bloccato il bot");
    // Exceptions that are not RPC errors are judged by their text, so a plain message saying that
    // the bot was blocked is terminal too.
    EXPECT_TRUE(
        qv::bot::is_terminal_send_error(std::runtime_error("Forbidden: bot was blocked by the user")));
    // A server-side failure with code 500 is not terminal, unlike the block above.
    EXPECT_FALSE(
        qv::bot::is_terminal_send_error(mtproto::RpcError(500, "RPC_CALL_FAIL", "messages.sendMessage")));
    EXPECT_EQ(qv::bot::send_failure_reason(mtproto::RpcError(400, "PEER_ID_INVALID", "x")),
              "ID Telegram non valido");
    // Unknown reasons are passed on but cut to 180 characters, for plain text as well as for
    // exceptions.
    EXPECT_EQ(qv::bot::send_failure_reason(std::string(300, 'r')).size(), 180u);
    EXPECT_EQ(qv::bot::send_failure_reason(std::runtime_error(std::string(300, 'r'))).size(), 180u);
}

} // namespace
