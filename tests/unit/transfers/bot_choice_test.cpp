// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"
#include "support/fake_clock.h"
#include "transfers/upload/bot_choice.h"
#include "transfers/upload/bot_pool.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload_test {
namespace {

using namespace qv::transfers::upload;
using namespace std::chrono_literals;
namespace scheduler = identities::scheduler;
namespace upload = qv::transfers::upload;
using nlohmann::json;

/// Allows every bot but the blocked ones and counts what it is told.
class FakeScheduler final : public BotChoiceScheduler
{
public:
    std::set<std::string> blocked; // labels
    int successes = 0, exceptions = 0, filters = 0;
    std::string last_channel, last_plugin;

    mtproto::Task<Result<std::vector<scheduler::Candidate>>> filter_candidates(scheduler::CandidateQuery query) override
    {
        ++filters;
        std::vector<scheduler::Candidate> kept;
        for (auto& c : query.candidates)
            if (!blocked.count(c.field({"label"})))
                kept.push_back(c);
        co_return kept;
    }
    mtproto::Task<Result<void>> record_success(scheduler::SuccessReport report) override
    {
        ++successes;
        last_channel = report.channel_id;
        last_plugin = report.plugin;
        co_return Result<void>{};
    }
    mtproto::Task<Result<scheduler::ExceptionRecord>> record_exception(scheduler::ExceptionReport report) override
    {
        ++exceptions;
        last_channel = report.channel_id;
        last_plugin = report.plugin;
        co_return scheduler::ExceptionRecord{};
    }
};

class BotChoice : public ::testing::Test
{
protected:
    upload::BotChoice& make(int bots, BotLaneLimits limits = {2, 4, 2, 2, 4})
    {
        choice = std::make_unique<upload::BotChoice>(clock, tunables, &fake, "-1001", "upload-op", [this](const std::string& l) { lines.push_back(l); }, limits);
        for (int i = 0; i < bots; ++i) {
            auto bot = std::make_shared<UploadBotState>();
            bot->label = "@b" + std::to_string(i + 1) + "_bot";
            bot->bot_key = std::string(40, static_cast<char>('a' + i));
            bot->record = std::make_shared<json>(json{{"bot_key", bot->bot_key}, {"label", bot->label}, {"can_send", true}});
            choice->add_bot(bot);
        }
        choice->set_capacity(bots);
        return *choice;
    }

    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        ioc.restart();
        run_until_idle(ioc, clock);
        return future.get();
    }

    std::shared_ptr<UploadBotState> acquire()
    {
        upload::BotChoice::Reviver none;
        auto bot = run(choice->acquire_bot(excluded, cancelled, none));
        upload::BotChoice::release(*bot);
        return bot;
    }

    std::string label_of_next() { return acquire()->label; }

    void fail(const std::shared_ptr<UploadBotState>& bot, const std::exception& error)
    {
        run(choice->note_failure(bot, copy_error(error)));
    }

    static std::exception_ptr copy_error(const std::exception& error)
    {
        if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error))
            return std::make_exception_ptr(*rpc);
        if (const auto* client = dynamic_cast<const mtproto::ClientError*>(&error))
            return std::make_exception_ptr(*client);
        return std::make_exception_ptr(std::runtime_error(error.what()));
    }

    double rest_of(const UploadBotState& bot) const { return bot.cooldown_until - choice->now(); }

    bool logged(const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&text](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    boost::asio::io_context ioc;
    FakeClock clock;
    UploadTunables tunables = UploadTunables::from_env({});
    FakeScheduler fake;
    std::unique_ptr<upload::BotChoice> choice;
    std::set<std::string> excluded;
    std::atomic<bool> cancelled{false};
    std::vector<std::string> lines;
};

const mtproto::RpcError kFlood120(420, "FLOOD_WAIT_120", "messages.sendMedia");
const mtproto::RpcError kFlood4000(420, "FLOOD_WAIT_4000", "messages.sendMedia");
const mtproto::RpcError kFlood30(420, "FLOOD_WAIT_30", "messages.sendMedia");

TEST_F(BotChoice, TheFasterBotWinsAndEqualBotsTakeTurnsAfterTheLastChosen)
{
    auto& c = make(3);
    c.bots()[1]->last_speed_bps = 9e6;
    EXPECT_EQ(label_of_next(), "@b2_bot");
    c.bots()[1]->last_speed_bps = 0;
    EXPECT_EQ(label_of_next(), "@b3_bot"); // after @b2_bot, wrapping
    EXPECT_EQ(label_of_next(), "@b1_bot");
    EXPECT_EQ(label_of_next(), "@b2_bot");
    c.bots()[2]->failures = 1; // more failures lose to fewer
    EXPECT_EQ(label_of_next(), "@b1_bot");
}

TEST_F(BotChoice, ATriedBotWaitsForTheUntriedOnesThenTheTriedSetStartsOver)
{
    auto& c = make(2);
    excluded.insert(upload::BotChoice::bot_identity_key(*c.bots()[0]));
    EXPECT_EQ(label_of_next(), "@b2_bot");
    excluded.insert(upload::BotChoice::bot_identity_key(*c.bots()[1]));
    EXPECT_EQ(label_of_next(), "@b1_bot");
    EXPECT_TRUE(excluded.empty());
}

TEST_F(BotChoice, RestsFollowTheFloodWaitWithinTheirBounds)
{
    auto& c = make(3);
    struct Case
    {
        const std::exception& error;
        double rest;
    };
    const mtproto::ClientError dropped = mtproto::ClientError::connection_lost();
    const Case cases[] = {{kFlood120, 125}, {kFlood4000, 3600}, {dropped, 45}};
    for (std::size_t i = 0; i < 3; ++i) {
        fail(c.bots()[i], cases[i].error);
        EXPECT_NEAR(rest_of(*c.bots()[i]), cases[i].rest, 0.01) << i;
    }
    EXPECT_TRUE(logged("⏳ Bot in cooldown: @b1_bot per 125s ("));
    EXPECT_EQ(fake.exceptions, 3);
    EXPECT_EQ(fake.last_plugin, "upload");
    EXPECT_EQ(c.ready_bot_count(), 0);
}

TEST_F(BotChoice, SixFastSuccessesRaiseThePressureAndASlowOneLowersOnlyTheBlocks)
{
    auto& c = make(4, {2, 4, 2, 2, 4});
    const std::int64_t fast = 50 * 1048576; // 50 MiB in 5 s: 10 MiB/s
    for (int i = 0; i < 5; ++i)
        run(c.note_success(c.bots()[0], fast, 5.0));
    EXPECT_EQ(c.limits(), (BotLaneLimits{2, 4, 2, 2, 4}));
    run(c.note_success(c.bots()[0], fast, 5.0));
    EXPECT_EQ(c.limits(), (BotLaneLimits{3, 4, 2, 3, 4}));
    EXPECT_TRUE(logged("🟢 Scheduler adattivo: bot stabili sopra 4 MB/s; parallelismo bot 3/4, chunk/bot 3."));
    for (int i = 0; i < 4; ++i)
        run(c.note_success(c.bots()[1], 1048576 / 2, 1.0)); // 0.5 MiB/s
    EXPECT_EQ(c.limits(), (BotLaneLimits{3, 4, 2, 1, 4}));
    EXPECT_EQ(c.bots()[1]->slow_strikes, 4);
    EXPECT_EQ(fake.successes, 10);
}

TEST_F(BotChoice, OneIsolatedFailureKeepsThePressureASecondOrAFloodLowersIt)
{
    auto& c = make(3, {2, 3, 2, 4, 4});
    const mtproto::ClientError dropped = mtproto::ClientError::connection_lost();
    fail(c.bots()[0], dropped);
    EXPECT_EQ(c.limits().part_blocks, 4);
    EXPECT_TRUE(logged("🟡 Errore bot isolato: tengo parallelismo 2/3 (1/2)."));
    fail(c.bots()[1], dropped);
    EXPECT_EQ(c.limits().part_blocks, 3);
    fail(c.bots()[2], kFlood30);
    EXPECT_EQ(c.limits().part_blocks, 2);
    fail(c.bots()[0], std::runtime_error("Too few file parts uploaded"));
    EXPECT_EQ(c.limits().part_blocks, 1);
    EXPECT_EQ(c.limits().active_limit, 2);
}

TEST_F(BotChoice, RetryWaitsByErrorAndReadyBots)
{
    auto& c = make(2);
    EXPECT_EQ(c.retry_wait_after_bot_error(kFlood30, 1), 1.0);
    c.bots()[0]->cooldown_until = c.now() + 100;
    c.bots()[1]->cooldown_until = c.now() + 100;
    EXPECT_EQ(c.retry_wait_after_bot_error(kFlood30, 1), 30.0);
    EXPECT_EQ(c.retry_wait_after_bot_error(kFlood4000, 1), 45.0);
    const mtproto::ClientError dropped = mtproto::ClientError::connection_lost();
    EXPECT_EQ(c.retry_wait_after_bot_error(dropped, 3), 15.0);
    EXPECT_EQ(c.retry_wait_after_bot_error(dropped, 10), 45.0);
}

TEST_F(BotChoice, WhenEveryBotRestsTheChoiceWaitsForTheEarliestRest)
{
    auto& c = make(2);
    const auto start = clock.steady_now();
    c.bots()[0]->cooldown_until = c.now() + 20;
    c.bots()[1]->cooldown_until = c.now() + 7.5;
    EXPECT_EQ(label_of_next(), "@b2_bot");
    const double waited = std::chrono::duration<double>(clock.steady_now() - start).count();
    EXPECT_GE(waited, 7.5);
    EXPECT_LT(waited, 7.5 + 0.25);
}

TEST_F(BotChoice, TheSchedulerNarrowsTheChoiceAndItsRefusalsAreNotBooked)
{
    auto& c = make(2);
    fake.blocked.insert("@b1_bot");
    EXPECT_EQ(label_of_next(), "@b2_bot");
    EXPECT_EQ(label_of_next(), "@b2_bot");
    EXPECT_GE(fake.filters, 2);
    const scheduler::BotRuntimeUnavailable refusal("upload", "send_file", "-1001", "limite bot");
    run(c.note_failure(c.bots()[1], std::make_exception_ptr(refusal)));
    EXPECT_EQ(fake.exceptions, 0);
}

TEST_F(BotChoice, LiveLimitsAreCappedByTheStartedBots)
{
    auto& c = make(5, {2, 5, 2, 2, 4});
    c.update_scheduler_limits(8, std::nullopt, std::nullopt);
    EXPECT_EQ(c.limits().max_parallel, 5);
    c.update_scheduler_limits(std::nullopt, 4, 9);
    EXPECT_EQ(c.limits(), (BotLaneLimits{4, 5, 4, 4, 4}));
    EXPECT_TRUE(logged("🎚️ Scheduler bot aggiornato: parallelismo 4/5, chunk/bot 4."));
}

TEST_F(BotChoice, BotsLeftDisconnectedAreRevivedOnceThenTheLaneGivesUp)
{
    auto& c = make(2);
    UploadBotPoolServices services{nullptr, &clock, nullptr, {}};
    UploadBotClientPool pool(services, ioc.get_executor(), 1, "h", {}, "ns");
    for (std::size_t i = 0; i < 2; ++i)
        c.bots()[i]->pool_entry = pool.entry_for_token(std::to_string(i + 1) + ":t", "", json::object()); // no client
    int revivals = 0;
    upload::BotChoice::Reviver revive = [&revivals]() -> mtproto::Task<bool> {
        ++revivals;
        co_return false;
    };
    try {
        (void)run(c.acquire_bot(excluded, cancelled, revive));
        ADD_FAILURE() << "a bot was handed out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kNoUploadBotText);
    }
    EXPECT_EQ(revivals, 1);
}

TEST_F(BotChoice, ACancelEndsTheWait)
{
    auto& c = make(1);
    c.bots()[0]->busy = true;
    cancelled = true;
    upload::BotChoice::Reviver none;
    EXPECT_THROW((void)run(c.acquire_bot(excluded, cancelled, none)), UploadCanceled);
}

} // namespace
} // namespace qv::transfers::upload_test
