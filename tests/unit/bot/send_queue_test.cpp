// The bot's anti-flood send queue on the simulated Telegram and virtual time: order and priorities,
// buckets, the group cap, flood waits, retries, lanes that park only their own chat, leases, and stop.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_check.h"
#include "base/blocking_runner.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/send_failures.h"
#include "bot/runtime/send_queue.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"
#include "storage/bot_access/bot_access_db.h"
#include "support/log_capture.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace asio = boost::asio;
namespace sim = mtproto::sim;
namespace sched = qv::identities::scheduler;
using qv::bot::SendOp;
using qv::bot::SendQueue;
using qv::bot::SendQueueSettings;
using qv::bot::TokenBucket;

// The phone numbers identify the simulated accounts to the builder and to admin calls. The queue
// is addressed by the numeric account ids that the fixture resolves from them.
constexpr const char* kOwner = "+390000000001";
constexpr const char* kAnna = "+390000000002";
constexpr const char* kCarla = "+390000000003";
constexpr const char* kBruno = "+390000000004";

/// One finished call as its caller saw it.
struct Done
{
    std::int64_t chat = 0;
    int n = 0;
    // Virtual seconds since the fixture's `start`, taken when the call ended, whether it succeeded
    // or threw.
    double at = 0;
    bool ok = false;
    std::string error;
    // Counts the tries the queue made, the failed ones included: 1 means the first try settled the
    // call, and five flood waits followed by a success give 6.
    int attempts = 0;
};

/// A call at priority 10, or a delivery at the priority given.
mtproto::Task<void> call_int(SendQueue& queue,
                             std::int64_t chat,
                             std::function<mtproto::Task<int>(mtproto::Client&)> op,
                             std::optional<int> delivery)
{
    // An engaged optional holding 0 is still a delivery, because the test is for presence and not
    // for the value. `op` is taken by value so the coroutine frame owns it after the spawning
    // expression has ended; `queue` is a reference and must outlive the task.
    if (delivery)
        (void)co_await queue.send_delivery<int>(SendOp::forward_messages, chat, std::move(op), *delivery);
    else
        (void)co_await queue.send<int>(SendOp::send_message, chat, std::move(op));
}

/// A text whose end ("sent", "cancelled" or the error) goes to `outcomes`.
mtproto::Task<void>
stop_caller(SendQueue& queue, std::int64_t chat, int i, std::vector<std::string>& outcomes)
{
    // Only boost's system_error is turned into an outcome; another exception type leaves the
    // coroutine and reaches the task group. `outcomes` is held by reference, so its owner has to
    // join the group before letting it go.
    try {
        mtproto::FormattedText text;
        text.text = "x" + std::to_string(i);
        mtproto::SendOptions options;
        (void)co_await queue.send_message(chat, std::move(text), std::move(options));
        outcomes.push_back("sent");
    } catch (const boost::system::system_error& e) {
        // Cancellation is recognised by the error code and not by the message text, which can vary
        // by platform.
        outcomes.push_back(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
    }
}

class SendQueueTest : public ::testing::Test
{
protected:
    SendQueueTest()
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner");
        // The first element spells out std::pair so that the list's element type can be deduced;
        // the braced entries after it convert to that type.
        for (const auto& [phone, name] : {std::pair{kAnna, "anna"}, {kCarla, "carla"}, {kBruno, "bruno"}}) {
            sim::UserSpec user;
            user.phone = phone;
            user.first_name = name;
            user.username = name;
            builder.user(user);
        }
        builder.bot(kOwner, "qv_main_bot");
        sim = builder.build();
        token = builder.tokens().at(0);
        // A Telegram bot can't open a private chat by itself, so each user writes to it first.
        // This is why received() has to leave "/start" out. EXPECT is used because gtest's ASSERT
        // macros return from the function, which a constructor doesn't allow.
        for (const auto* phone : {kAnna, kCarla, kBruno})
            EXPECT_TRUE(sim->admin().post_text("@qv_main_bot", "/start", phone).ok());
        anna = sim->admin().account_id(kAnna).value();
        carla = sim->admin().account_id(kCarla).value();
        bruno = sim->admin().account_id(kBruno).value();
        client = sim->start_bot(token, "bot_session");
        // The bot learns its users' access as it would from their first messages.
        for (const auto* name : {"@anna", "@carla", "@bruno"})
            (void)sim->run(client->get_entity(name));
        // Read last, so virtual time spent on the setup is not counted and now() is 0 when a test
        // body begins. The tests that compare against exact times such as 0.0 depend on this.
        start = sim->clock.steady_now();
    }

    // The queue gets a raw pointer to the simulator's clock, so it must be destroyed before the
    // fixture; as a local of the test body it is. Without a scheduler argument the pointer stays
    // null and the test runs with no lease database behind it.
    std::unique_ptr<SendQueue> make(SendQueueSettings settings = {},
                                    sched::AsyncBotRuntime* scheduler = nullptr)
    {
        SendQueue::Deps deps;
        deps.client = client;
        deps.clock = &sim->clock;
        deps.scheduler = scheduler;
        deps.bot_token = token;
        deps.bot_name = "Quiverly Bot";
        deps.username = [] {
            return std::string("qv_main_bot");
        };
        // A fixed seed makes the queue's random delays the same on each run, so a timing assertion
        // can't pass once and fail the next time.
        deps.seed = 7;
        return std::make_unique<SendQueue>(sim->ioc.get_executor(), std::move(deps), settings);
    }

    double now() const { return std::chrono::duration<double>(sim->clock.steady_now() - start).count(); }

    // Makes the next `times` sends to this one chat answer with a flood wait of `seconds`. Both
    // method and peer must match, so sends to other chats go through and don't use up the count.
    void flood(std::int64_t chat, int seconds, int times = 1)
    {
        sim::Match match;
        match.method = "messages.sendMessage";
        match.peer = chat;
        match.times = times;
        sim->faults().add(match, sim::Action::flood(seconds));
    }

    /// Texts "<tag> <n>" to chats, queued in the order given; every caller's end, then the queue stopped.
    std::vector<Done> run_plan(SendQueue& queue, const std::vector<std::pair<std::int64_t, int>>& plan)
    {
        return sim->run(drive(queue, plan));
    }

    // The callers are spawned before start(), in plan order, which is the order their calls are
    // meant to enter the queue. The result is in order of completion instead: a chat held back by
    // a flood ends up last even if the plan names it first. `plan` is taken by value so the
    // coroutine has its own copy across suspensions.
    mtproto::Task<std::vector<Done>> drive(SendQueue& queue, std::vector<std::pair<std::int64_t, int>> plan)
    {
        std::vector<Done> out;
        qv::TaskGroup group(co_await asio::this_coro::executor, "callers");
        for (const auto& [chat, n] : plan)
            group.spawn(one(queue, chat, n, out));
        queue.start();
        // join() has to come before stop(), since stop() cancels callers that are still waiting.
        // It also guarantees that no caller still holds a reference to `out` when it is returned.
        co_await group.join();
        co_await queue.stop();
        co_return out;
    }

    mtproto::Task<void> one(SendQueue& queue, std::int64_t chat, int n, std::vector<Done>& out)
    {
        // The counter is shared with the queue and not returned by it, so the number of tries can
        // still be read after send_message has thrown.
        auto attempts = std::make_shared<int>(0);
        Done done;
        done.chat = chat;
        done.n = n;
        try {
            mtproto::FormattedText text;
            text.text = "msg " + std::to_string(n);
            mtproto::SendOptions options;
            (void)co_await queue.send_message(chat, std::move(text), std::move(options), attempts);
            done.ok = true;
        } catch (const std::exception& e) {
            // Failures become text here and don't leave the coroutine, so one refused chat doesn't
            // disturb the group's other callers. The text is the queue's user-facing reason, not
            // what().
            done.error = qv::bot::send_failure_reason(e);
        }
        done.at = now();
        done.attempts = *attempts;
        out.push_back(done);
    }

    /// The texts a user got from the bot, oldest first.
    std::vector<std::string> received(const char* phone)
    {
        mtproto::sim::MessagesQuery query;
        // The limit is far above the five texts a test sends to one chat at most, so a single page
        // is enough and duplicates would show up as well.
        query.limit = 100;
        query.oldest_first = true;
        const auto page = sim->admin().messages("@qv_main_bot", phone, query);
        EXPECT_TRUE(page.ok());
        std::vector<std::string> texts;
        for (const auto& m : page.value().messages)
            if (m.out == false && m.text.text != "/start")
                texts.push_back(m.text.text);
        return texts;
    }

    // Keeps the relative order of `all`, so for one chat the result shows the order in which its
    // calls finished. The order checks rely on that.
    static std::vector<Done> of(const std::vector<Done>& all, std::int64_t chat)
    {
        std::vector<Done> mine;
        for (const auto& d : all)
            if (d.chat == chat)
                mine.push_back(d);
        return mine;
    }

    // Declared first and therefore destroyed last: the client below is released while the
    // simulator and its io_context still exist.
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::string token;
    std::int64_t anna = 0, carla = 0, bruno = 0;
    std::shared_ptr<mtproto::Client> client;
    std::chrono::steady_clock::time_point start;
};

TEST(SendQueueBucket, EarnsItsRateFromTheLastRefill)
{
    TokenBucket bucket;
    ASSERT_TRUE(bucket.take(0.5, 100.0)); // starts full (one token at this rate), now empty
    EXPECT_DOUBLE_EQ(bucket.tokens(), 0.0);
    double t = 100.0;
    // Seven checks 0.05 s apart cover 0.35 s, which at 0.8 tokens a second earns 0.28. A refused
    // take must still move the refill time forward; if it kept the old one, each check would count
    // the earlier time again and the bucket would fill too fast.
    for (int i = 0; i < 7; ++i) {
        t += 0.05;
        EXPECT_FALSE(bucket.take(0.8, t));
    }
    EXPECT_NEAR(bucket.tokens(), 0.28, 1e-9) << "checks every 50 ms earn no more than the rate";
    // The missing 0.72 of a token takes 0.72 / 0.8 = 0.9 s. Counted from the empty bucket at
    // 100.0, 1.2 s earn 0.96, still too little, and 1.25 s earn exactly one token.
    EXPECT_NEAR(bucket.wait(0.8), 0.9, 1e-9);
    EXPECT_FALSE(bucket.take(0.8, 100.0 + 1.2));
    EXPECT_TRUE(bucket.take(0.8, 100.0 + 1.25));
}

TEST(SendQueueBucket, CapacityIsTwiceTheRateButAtLeastOne)
{
    TokenBucket slow;
    // Twice 0.41 is 0.82, less than the one token a send costs. Without the floor of one, a chat
    // at this rate could never send again. The 1000 s pause then shows that the same floor is also
    // the ceiling: one token is granted, not 410.
    EXPECT_TRUE(slow.take(0.41, 0));
    EXPECT_FALSE(slow.take(0.41, 0)) << "a slow chat's bucket holds one token";
    EXPECT_TRUE(slow.take(0.41, 1000)) << "and can always fill to it";
    EXPECT_FALSE(slow.take(0.41, 1000));
    TokenBucket fast;
    int granted = 0;
    // Time stands still at 0, so nothing is refilled and the loop ends once the initial 2 * 5.0 =
    // 10 tokens are spent.
    while (fast.take(5.0, 0))
        ++granted;
    EXPECT_EQ(granted, 10);
}

TEST(SendQueueSettingsTest, NonPositiveValuesTakeTheirDefaultsWithOneWarning)
{
    qv::bot::BotConfigView view;
    view.rate_global_per_sec = 0;
    view.rate_per_chat_per_sec = -1;
    // Zero is replaced here too: a minimum jitter of 0 ms doesn't switch the jitter off but
    // becomes 120 ms.
    view.jitter_ms_min = 0;
    view.adaptive_decay_secs = -5;
    view.adaptive_max_rate = 0;
    qv::test::LogCapture log("bot.sendq");
    const auto s = SendQueueSettings::from(view);
    EXPECT_DOUBLE_EQ(s.rate_global_per_sec, 25.0);
    EXPECT_DOUBLE_EQ(s.rate_per_chat_per_sec, 0.8);
    EXPECT_EQ(s.jitter_ms_min, 120);
    EXPECT_EQ(s.adaptive_decay_secs, 60);
    EXPECT_DOUBLE_EQ(s.adaptive_max_rate, 0.8);
    // Five bad values share one warning, so a broken configuration doesn't fill the log.
    EXPECT_EQ(log.messages_at("warning").size(), 1u);
}

TEST_F(SendQueueTest, DeliveriesGoFirstAndEqualPrioritiesKeepTheirOrder)
{
    auto queue = make();
    std::vector<std::string> order;
    const auto op = [&](std::string tag) {
        return std::function<mtproto::Task<int>(mtproto::Client&)>(
            [&order, tag](mtproto::Client&) -> mtproto::Task<int> {
                order.push_back(tag);
                co_return 0;
            });
    };
    // A coroutine lambda reads its captures through the closure object, not from its own frame.
    // Keeping it in a named local keeps that object alive until sim->run returns; the other tests
    // that define `drive` do the same.
    auto drive = [&]() -> mtproto::Task<void> {
        qv::TaskGroup group(co_await asio::this_coro::executor, "callers");
        group.spawn(call_int(*queue, anna, op("a"), std::nullopt));
        group.spawn(call_int(*queue, anna, op("b"), std::nullopt));
        // Queued last with priority 0 against the default 10, so it has to overtake both calls,
        // while "a" and "b" at equal priority stay in the order they came.
        group.spawn(call_int(*queue, anna, op("delivery"), 0));
        queue->start();
        co_await group.join();
        co_await queue->stop();
    };
    sim->run(drive());
    EXPECT_EQ(order, (std::vector<std::string>{"delivery", "a", "b"}));
}

TEST_F(SendQueueTest, ADeliveryQueuedWhileACallIsInFlightRunsOnceAfterIt)
{
    // The call in flight is no longer its lane's front once a delivery overtakes it: finishing it must
    // take that call out, not the delivery.
    auto queue = make();
    std::vector<std::string> order;
    // The group exists only inside `drive`, yet the running operation must spawn into it. The
    // pointer is set before the queue starts, and the group is joined before it goes out of scope,
    // so it is valid whenever `notice` runs.
    qv::TaskGroup* callers = nullptr;
    std::function<mtproto::Task<int>(mtproto::Client&)> delivery =
        [&order](mtproto::Client&) -> mtproto::Task<int> {
        order.push_back("delivery");
        co_return 0;
    };
    std::function<mtproto::Task<int>(mtproto::Client&)> notice = [&](mtproto::Client&) -> mtproto::Task<int> {
        order.push_back("notice");
        // Lets the delivery be spawned once. If the queue wrongly removed the delivery and ran the
        // notice again, the result would be a second "notice" in `order` and not an endless chain
        // of new calls.
        if (order.size() == 1) {
            callers->spawn(call_int(*queue, anna, delivery, 0));
            const auto executor = co_await asio::this_coro::executor;
            // Each post gives the loop a turn while this call is still in flight, so the spawned
            // caller can put its delivery into the lane before the notice returns.
            for (int i = 0; i < 4; ++i)
                co_await asio::post(executor, asio::use_awaitable);
        }
        co_return 0;
    };
    auto drive = [&]() -> mtproto::Task<void> {
        qv::TaskGroup group(co_await asio::this_coro::executor, "callers");
        callers = &group;
        group.spawn(call_int(*queue, anna, notice, std::nullopt));
        queue->start();
        co_await group.join();
        co_await queue->stop();
    };
    sim->run(drive());
    EXPECT_EQ(order, (std::vector<std::string>{"notice", "delivery"}));
}

TEST_F(SendQueueTest, FirstSendIsNotHeldAndPrivateDeliveriesTakeOnlyTheGlobalToken)
{
    auto queue = make();
    std::vector<double> times;
    auto drive = [&]() -> mtproto::Task<void> {
        queue->start();
        for (int i = 0; i < 3; ++i)
            (void)co_await queue->send_delivery<int>(
                SendOp::send_file,
                anna,
                [&](mtproto::Client&) -> mtproto::Task<int> {
                    times.push_back(now());
                    co_return 0;
                },
                0);
        (void)co_await queue->send<int>(
            SendOp::send_message, carla, [&](mtproto::Client&) -> mtproto::Task<int> {
                times.push_back(now());
                co_return 0;
            });
        co_await queue->stop();
    };
    sim->run(drive());
    ASSERT_EQ(times.size(), 4u);
    // At the default 0.8 a second the chat's bucket holds 1.6 tokens. If deliveries drew on it,
    // the second would have to wait 0.4 / 0.8 = 0.5 s, so three sends at exactly 0.0 show that it
    // is left alone.
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(times[i], 0.0) << "no per-chat wait and no jitter for a private delivery";
    // Carla's chat has not been used, so its bucket is full and adds no wait. What remains is the
    // jitter, whose default minimum is 120 ms.
    EXPECT_GE(times[3], 0.12);
    EXPECT_LE(times[3], 0.42) << "a first send waits only its jitter";
}

TEST_F(SendQueueTest, GroupsGetEighteenSendsPerMinute)
{
    SendQueueSettings settings;
    // At 100 a second the bucket holds 200 tokens, so 19 sends can't empty it. The adaptive
    // maximum is raised along with it so that it doesn't limit the chat's rate instead.
    settings.rate_per_chat_per_sec = 100; // the cap, not the bucket, is what this measures
    settings.adaptive_max_rate = 100;
    auto queue = make(settings);
    // The negative id marks a group chat. The operations never touch the client, so the group
    // doesn't have to exist in the simulator.
    const std::int64_t group_chat = -1001234567890;
    std::vector<double> times;
    auto drive = [&]() -> mtproto::Task<void> {
        queue->start();
        for (int i = 0; i < 19; ++i)
            (void)co_await queue->send<int>(
                SendOp::send_message, group_chat, [&](mtproto::Client&) -> mtproto::Task<int> {
                    times.push_back(now());
                    co_return 0;
                });
        co_await queue->stop();
    };
    sim->run(drive());
    ASSERT_EQ(times.size(), 19u);
    // Index 17 is the 18th send, the last that fits into the first minute; index 18 is the one
    // that must wait.
    EXPECT_LT(times[17], 60.0);
    EXPECT_GE(times[18], 60.0) << "the 19th waits for the end of the window";
    EXPECT_LT(times[18], 61.0);
}

TEST_F(SendQueueTest, RpcErrorsFailOnTheFourthAttemptAfterGrowingBackOffs)
{
    auto queue = make();
    sim::Match match;
    match.method = "messages.sendMessage";
    match.peer = anna;
    // With -1 the fault is not used up, so every one of the four tries meets it.
    match.times = -1;
    sim->faults().add(match, sim::Action::rpc(500, "RPC_CALL_FAIL"));
    std::vector<double> attempts;
    std::string error;
    auto drive = [&]() -> mtproto::Task<void> {
        queue->start();
        try {
            (void)co_await queue->send<mtproto::Message>(
                SendOp::send_message, anna, [&](mtproto::Client& c) -> mtproto::Task<mtproto::Message> {
                    attempts.push_back(now());
                    mtproto::FormattedText text;
                    text.text = "x";
                    const mtproto::PeerRef peer(anna);
                    co_return co_await c.send_message(peer, std::move(text));
                });
        } catch (const mtproto::RpcError& e) {
            error = e.name();
        }
        co_await queue->stop();
    };
    qv::test::LogCapture log("bot.sendq");
    sim->run(drive());
    EXPECT_EQ(error, "RPC_CALL_FAIL");
    ASSERT_EQ(attempts.size(), 4u);
    // The bounds are a back-off that grows by half each time, 1.5, 2.25 and 3.375 s, plus 0.1 to
    // 0.4 s of spread. The first gap therefore lies between 1.6 and 1.9 s, which is also why the
    // log line checked below starts with "backoff 1.".
    const double low[] = {1.6, 2.35, 3.475}, high[] = {1.9, 2.65, 3.775};
    for (int i = 0; i < 3; ++i) {
        const double gap = attempts[i + 1] - attempts[i];
        EXPECT_GE(gap, low[i]) << i;
        EXPECT_LE(gap, high[i]) << i;
    }
    EXPECT_TRUE(log.contains("RPCError definitivo"));
    EXPECT_TRUE(log.contains("backoff 1."));
}

TEST_F(SendQueueTest, FloodWaitsNeverExhaustTheTriesAndZeroWaitsThreeSeconds)
{
    auto queue = make();
    // Five floods are more than the four tries an RPC error gets, so success on the sixth shows
    // that flood waits are counted apart. Each wait of 0 is treated as 3 s, and the bounds below
    // allow 0.2 to 0.9 s on top of each, about 16 to 20 s in total.
    flood(anna, 0, 5);
    const auto done = run_plan(*queue, {{anna, 1}});
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].ok) << done[0].error;
    EXPECT_EQ(done[0].attempts, 6);
    EXPECT_GE(done[0].at, 5 * 3.2);
    EXPECT_LE(done[0].at, 5 * 3.9 + 0.5);
    EXPECT_EQ(received(kAnna), (std::vector<std::string>{"msg 1"}));
}

TEST_F(SendQueueTest, FloodsLowerTheChatsRateAndIdlePeriodsRaiseIt)
{
    auto queue = make();
    flood(anna, 1, 5);
    qv::test::LogCapture log("bot.sendq");
    const auto done = run_plan(*queue, {{anna, 1}, {anna, 2}});
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[0].ok && done[1].ok);
    // Each flood multiplies the chat's rate by 0.8: 0.8, 0.64, 0.512, 0.4096, 0.32768. The log
    // rounds to three digits, hence 0.410 and 0.328. The fifth step would give 0.262 and is held
    // at the floor of 0.3.
    EXPECT_TRUE(log.contains("Rate chat " + std::to_string(anna) + " -> 0.800 -> 0.640"));
    EXPECT_TRUE(log.contains("-> 0.410 -> 0.328"));
    EXPECT_TRUE(log.contains("-> 0.328 -> 0.300"));
    EXPECT_TRUE(log.contains("FloodWait in chat " + std::to_string(anna) + ": attendo 1s"));
    // At 0.3 a second the chat's bucket still holds one whole token, because capacity doesn't drop
    // below one, so the second text is delayed but not stuck.
    EXPECT_EQ(received(kAnna), (std::vector<std::string>{"msg 1", "msg 2"}))
        << "a slow chat still gets its messages";
}

TEST_F(SendQueueTest, RecoveryPassRaisesIdleChatsAndForgetsThoseBackAtTheirRate)
{
    auto queue = make();
    flood(anna, 1, 1);
    auto drive = [&]() -> mtproto::Task<std::vector<double>> {
        queue->start();
        mtproto::FormattedText text;
        text.text = "uno";
        mtproto::SendOptions options;
        (void)co_await queue->send_message(anna, std::move(text), std::move(options));
        std::vector<double> rates{queue->chat(anna).rate};
        // The pass runs every 60 s from the start; a chat is raised only after a full idle period.
        for (int i = 0; i < 5; ++i) {
            // These sleeps begin after the send has finished, a little later than the queue's
            // start, so each sample is taken shortly after a recovery pass and sees its effect.
            co_await sim->clock.sleep_for(std::chrono::seconds(60));
            rates.push_back(queue->chat(anna).rate);
        }
        co_await sim->clock.sleep_for(std::chrono::seconds(60));
        // The flag is stored as 1.0 or 0.0 so that it fits into the same vector as the rates;
        // index 6 is therefore not a rate.
        rates.push_back(queue->chat(anna).known ? 1.0 : 0.0);
        co_await queue->stop();
        co_return rates;
    };
    const auto rates = sim->run(drive());
    ASSERT_EQ(rates.size(), 7u);
    EXPECT_NEAR(rates[0], 0.64, 1e-9);
    EXPECT_NEAR(rates[1], 0.64, 1e-9) << "the first pass comes before a full idle period";
    EXPECT_NEAR(rates[2], 0.69, 1e-9) << "below a rate of 1, adding 0.05 is the larger step";
    EXPECT_NEAR(rates[3], 0.74, 1e-9);
    EXPECT_NEAR(rates[4], 0.79, 1e-9);
    // 0.79 + 0.05 would be 0.84, above the default maximum of 0.8.
    EXPECT_NEAR(rates[5], 0.8, 1e-9) << "capped at the maximum";
    EXPECT_EQ(rates[6], 0.0) << "an idle chat at its base rate is forgotten";
}

TEST_F(SendQueueTest, TerminalErrorFailsAtTheFirstAttempt)
{
    // A block by the user can't be cured by trying again, so unlike the RPC error 500 it must end
    // the call after one try and not four.
    ASSERT_TRUE(sim->admin().set_blocked(kCarla, "@qv_main_bot", true).ok());
    auto queue = make();
    const auto done = run_plan(*queue, {{carla, 1}});
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].ok);
    EXPECT_EQ(done[0].error, "Utente ha bloccato il bot");
    EXPECT_EQ(done[0].attempts, 1);
}

TEST_F(SendQueueTest, FloodInOneChatHoldsOnlyThatChat)
{
    auto queue = make();
    flood(anna, 30, 1);
    // The chats are interleaved, anna 1, carla 1, bruno 1, anna 2 and so on, so a queue that
    // waited on its front entry would hold everyone for anna's 30 s.
    std::vector<std::pair<std::int64_t, int>> plan;
    for (int n = 1; n <= 5; ++n)
        for (const auto chat : {anna, carla, bruno})
            plan.emplace_back(chat, n);
    const auto done = run_plan(*queue, plan);
    ASSERT_EQ(done.size(), 15u);
    for (const auto chat : {carla, bruno}) {
        const auto mine = of(done, chat);
        ASSERT_EQ(mine.size(), 5u);
        for (std::size_t i = 0; i < mine.size(); ++i) {
            EXPECT_TRUE(mine[i].ok);
            EXPECT_EQ(mine[i].n, static_cast<int>(i + 1)) << "order holds";
            EXPECT_LT(mine[i].at, 30.0) << "chat " << chat << " waited for anna's flood";
        }
        // each chat keeps its own pace: about 1.25 s a message after the bucket's first tokens
        EXPECT_GE(mine.back().at - mine.front().at, 3 * 1.25);
    }
    const auto annas = of(done, anna);
    ASSERT_EQ(annas.size(), 5u);
    for (const auto& d : annas) {
        EXPECT_TRUE(d.ok);
        // Only anna's first try meets the flood, but her other four texts wait as well: they share
        // its lane and may not overtake it.
        EXPECT_GE(d.at, 30.2);
    }
    EXPECT_EQ(received(kAnna), (std::vector<std::string>{"msg 1", "msg 2", "msg 3", "msg 4", "msg 5"}));
}

TEST_F(SendQueueTest, FloodsInTwoChatsWithinOneSecondParkEveryLane)
{
    auto queue = make();
    flood(anna, 10, 1);
    flood(carla, 12, 1);
    const auto done = run_plan(*queue, {{anna, 1}, {carla, 1}, {bruno, 1}, {bruno, 2}});
    ASSERT_EQ(done.size(), 4u);
    // Bruno has no fault of his own, so a delay here can only come from the other two chats. The
    // bound is the longer of the two waits, 12 s, not the 10 s of the first flood.
    for (const auto& d : of(done, bruno)) {
        EXPECT_TRUE(d.ok);
        EXPECT_GE(d.at, 12.0) << "the bot-wide limit holds every chat";
    }
}

TEST_F(SendQueueTest, StopCancelsWaitingCallersAndLaterCallsFail)
{
    auto queue = make();
    flood(anna, 30, 1);
    auto drive = [&]() -> mtproto::Task<std::vector<std::string>> {
        std::vector<std::string> outcomes;
        qv::TaskGroup group(co_await asio::this_coro::executor, "callers");
        for (int i = 0; i < 3; ++i)
            group.spawn(stop_caller(*queue, anna, i, outcomes));
        queue->start();
        co_await sim->clock.sleep_for(std::chrono::seconds(5));
        // stop() comes before join() here, the reverse of the fixture's drive(). At 5 s the first
        // call sits in its 30 s flood wait with the other two behind it, and stop() has to release
        // all three for join() to return early.
        co_await queue->stop();
        co_await group.join();
        try {
            mtproto::FormattedText text;
            text.text = "late";
            mtproto::SendOptions options;
            (void)co_await queue->send_message(anna, std::move(text), std::move(options));
            // Reached only if a stopped queue still accepted the call; the extra "sent" would then
            // make the comparison fail.
            outcomes.push_back("sent");
        } catch (const std::runtime_error& e) {
            outcomes.push_back(e.what());
        }
        co_return outcomes;
    };
    const auto outcomes = sim->run(drive());
    EXPECT_EQ(
        outcomes,
        (std::vector<std::string>{"cancelled", "cancelled", "cancelled", "Bot send queue is shutting down"}));
}

/// The scheduler on a bot_access.db of the test's data root, with the fake clock.
struct Scheduler
{
    // Members are built in declaration order, not in the order written here, and each takes a
    // reference to one before it: the database needs the root directory, the manager the database,
    // the async wrapper the manager. Reordering the fields would break this. `clock` and `runner`
    // must outlive the object.
    Scheduler(qv::Clock& clock, qv::BlockingRunner& runner)
        : db(root / "bot_access.db", clock)
        , manager(db)
        , async(manager, runner)
    {
        EXPECT_TRUE(manager.init_runtime_db().ok());
    }

    qv::test::TempDataRoot root;
    qv::storage::bot_access::BotAccessDb db;
    sched::BotRuntimeManager manager;
    sched::AsyncBotRuntime async;
};

// Describes the fixture's bot the way the scheduler identifies it: the key is the part of the
// token before the colon, and the signature stands in for the token itself. It has to match the
// identity the queue leases under, otherwise a cooldown recorded for it would not hold the queue
// back.
sched::Candidate main_bot(const std::string& token)
{
    const auto colon = token.find(':');
    return sched::Candidate(nlohmann::json{{"bot_key", token.substr(0, colon)},
                                           {"bot_sig", qv::identities::token_sig(token)},
                                           {"source", "plugin_bot"},
                                           {"label", "@qv_main_bot"},
                                           {"bot_username", "@qv_main_bot"}});
}

TEST_F(SendQueueTest, RefusedLeaseParksOnlyItsChat)
{
    qv::InlineRunner runner;
    Scheduler scheduler(sim->clock, runner);
    sched::CooldownReport cooldown;
    cooldown.candidate = main_bot(token);
    cooldown.seconds = 20;
    // Ties the cooldown to anna's chat, written as a string. Carla's leases for the same bot are
    // still granted.
    cooldown.channel_id = std::to_string(anna);
    cooldown.plugin = "bot_core";
    cooldown.operation = "send_message";
    cooldown.permission = "send";
    cooldown.reason = "test";
    ASSERT_TRUE(scheduler.manager.record_cooldown(cooldown).ok());
    auto queue = make({}, &scheduler.async);
    qv::test::LogCapture log("bot.sendq");
    const auto done = run_plan(*queue, {{anna, 1}, {carla, 1}, {carla, 2}, {carla, 3}});
    ASSERT_EQ(done.size(), 4u);
    for (const auto& d : of(done, carla)) {
        EXPECT_TRUE(d.ok);
        EXPECT_LT(d.at, 10.0);
    }
    const auto annas = of(done, anna);
    ASSERT_EQ(annas.size(), 1u);
    // A refused lease postpones the call and doesn't fail it: the text goes out once the 20 s
    // cooldown is over. The bound of 19 leaves a second of slack.
    EXPECT_TRUE(annas[0].ok);
    EXPECT_GE(annas[0].at, 19.0);
    EXPECT_TRUE(log.contains("bot_core runtime rinvia chat=" + std::to_string(anna)));
}

/// Runs jobs on the pool and counts the ones that ran on a loop's thread.
class CheckingRunner final : public qv::BlockingRunner
{
public:
    // Keeps a reference to the inner runner, which has to outlive this one.
    explicit CheckingRunner(qv::BlockingRunner& inner)
        : m_inner(inner)
    {}

    asio::awaitable<void> run(std::function<void()> job) override
    {
        if (qv::non_blocking_role() != nullptr)
            ++m_from_loop; // asked from the loop: fine, but the job must not run here
        // The role is checked again inside the job because that code runs on whichever thread the
        // inner runner picks. The count goes up before job() runs, so a job that throws is still
        // counted. The lambda holds `this`, so the runner must stay alive until the job is done.
        co_await m_inner.run([this, job = std::move(job)] {
            if (qv::non_blocking_role() != nullptr)
                ++on_loop;
            ++jobs;
            job();
        });
    }

    void post(std::function<void()> job) override { m_inner.post(std::move(job)); }

    // Atomic because pool threads raise them while the test thread reads them.
    std::atomic<int> on_loop{0}, jobs{0};

private:
    qv::BlockingRunner& m_inner;
    std::atomic<int> m_from_loop{0};
};

TEST_F(SendQueueTest, SchedulerWorkRunsOnThePoolNeverOnTheLoop)
{
    // Each object here refers to one declared before it, so destruction in reverse order takes the
    // queue and the scheduler away before the runners and the pool they use.
    qv::WorkerPool pool(2);
    qv::WorkerPoolRunner pool_runner(pool);
    CheckingRunner runner(pool_runner);
    Scheduler scheduler(sim->clock, runner);
    auto queue = make({}, &scheduler.async);
    const auto done = run_plan(*queue, {{anna, 1}, {carla, 1}});
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[0].ok && done[1].ok);
    // Two calls with three jobs each give 6; the bound is a minimum, so further scheduler work
    // doesn't break it.
    EXPECT_GE(runner.jobs.load(), 6) << "a lease, a success record and a release per call";
    EXPECT_EQ(runner.on_loop.load(), 0);
    const auto snapshot = scheduler.manager.runtime_snapshot(20, false, {});
    ASSERT_TRUE(snapshot.ok());
    EXPECT_NE(snapshot.value().dump().find("bot_core"), std::string::npos);
    pool.stop();
}

} // namespace

namespace {

/// The Markdown send, which goes straight to the client from any thread.
class BotSignatureSend : public SendQueueTest
{
};

TEST_F(BotSignatureSend, MarkdownIsSignedConvertedAndSentAsHtml)
{
    qv::bot::SignatureIdentity identity;
    identity.set("qv_main_bot", "Quiverly Bot");
    std::future<mtproto::Message> sent;
    std::thread other([&] {
        sent = qv::bot::send_markdown_as_html(
            sim->ioc.get_executor(), client, identity, anna, "**Ciao** _Anna_");
    });
    // Joining first means the assignment to `sent` is complete before this thread reads it, and
    // the loop starts running with the send already handed over.
    other.join();
    // An io_context that has stopped or run out of work returns at once from later runs until
    // restart() is called.
    sim->ioc.restart();
    qv::run_until_idle(sim->ioc, sim->clock);
    // Checked without waiting, so a send that never finished fails here and doesn't block forever
    // in get().
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto message = sent.get();
    EXPECT_EQ(message.text.text,
              "Ciao Anna\n\n🤖 Quiverly Bot: @qv_main_bot\n🔗 https://t.me/qv_main_bot");
    // Bold and italic come from the Markdown; the appended signature adds no entities.
    ASSERT_EQ(message.text.entities.size(), 2u);
    EXPECT_EQ(message.text.entities[0].type, mtproto::EntityType::bold);
    EXPECT_EQ(message.text.entities[1].type, mtproto::EntityType::italic);
    EXPECT_EQ(received(kAnna).size(), 1u);
}

/// db_call: the job on the bot's runner, its result or its very exception back in the handler.
TEST_F(SendQueueTest, DbCallRunsOnTheBotsRunnerAndPassesErrorsUnchanged)
{
    qv::WorkerPool pool(1);
    qv::WorkerPoolRunner runner(pool);
    qv::bot::BotState state({}, runner);
    auto drive = [&]() -> mtproto::Task<std::pair<bool, std::string>> {
        // The job reports from inside itself whether its thread has a non-blocking role. A null
        // role means it ran away from the loop, and the value also shows that db_call hands a
        // result back.
        const bool off_loop =
            co_await qv::bot::db_call<bool>(state, [] { return qv::non_blocking_role() == nullptr; });
        std::string error;
        try {
            co_await qv::bot::db_call<void>(state,
                                            [] { throw mtproto::RpcError(400, "PEER_ID_INVALID", "x"); });
        } catch (const mtproto::RpcError& e) {
            // The handler catches the concrete type, so an error that was wrapped or reduced to a
            // base class on its way from the pool thread would slip past it and `error` would not
            // hold the name.
            error = e.raw_name();
        }
        co_return std::pair{off_loop, error};
    };
    const auto [off_loop, error] = sim->run(drive());
    EXPECT_TRUE(off_loop);
    EXPECT_EQ(error, "PEER_ID_INVALID");
    pool.stop();
}

} // namespace
