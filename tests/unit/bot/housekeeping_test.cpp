// The bot's housekeeping on virtual time: what each pass expires, and its periodic jobs.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/housekeeping.h"
#include "bot/runtime/update_guards.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/personal_library.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"

namespace {

using namespace std::chrono_literals;

// Runs housekeeping passes over a real bot state on a fake clock, so hours of ageing cost no
// waiting. The fixture hands one state, one clock and a set of jobs to the keeper; a test plants
// records or callbacks in the state, moves the clock, runs a pass and looks at what is left. The
// jobs are doubles that count their calls and can be told to fail, which shows when a periodic job
// is due and when it is retried. Time adds up within a test, so the order of advances and passes
// matters. The last fixture swaps in a keeper whose pruning works on the bot database.
class CountingTelegraph final : public qv::bot::TelegraphServices
{
public:
    boost::asio::awaitable<bool> schedule_catalog_recovery() override
    {
        // Counted before the answer is given, so a recovery that reports false still shows up as
        // an attempt.
        ++asked;
        co_return started;
    }

    boost::asio::awaitable<void> cancel_catalog_tasks() override { co_return; }

    int asked = 0;
    bool started = true;
};

class Housekeeping : public ::testing::Test
{
protected:
    Housekeeping()
    {
        const nlohmann::json config{{"bot_token", "123456:ABC"}, {"api_id", 1}, {"api_hash", "abc"}};
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the state is built on it.
        std::ofstream(root / "config.json") << config.dump();
        auto options = qv::bot::bot_config_options(nullptr);
        // The path is captured by value because the options move into the state, which outlives
        // this constructor.
        options.path = [file = root / "config.json"] {
            return file;
        };
        options.media_tmdb_key = nullptr;
        state = std::make_unique<qv::bot::BotState>(std::move(options), runner);
        qv::bot::HousekeepingJobs jobs;
        jobs.telegraph = &telegraph;
        jobs.prune_content_refs = [this](int days) {
            prune_days = days;
            // Throws after noting the days but before counting, so a failed run leaves `prunes`
            // unchanged.
            if (prune_fails)
                throw std::runtime_error("database is busy");
            ++prunes;
            // The number of removed references, which the log line of the first pass must repeat.
            return 3;
        };
        keeper = std::make_unique<qv::bot::Housekeeping>(*state, clock, std::move(jobs));
    }

    // Runs one pass to its end on the test's own thread; the fake clock moves on whenever the
    // coroutine waits for time.
    void pass()
    {
        auto done = boost::asio::co_spawn(ioc, keeper->pass(), boost::asio::use_future);
        qv::run_until_idle(ioc, clock);
        // Rethrows whatever left the coroutine, so a pass that lets a job's exception out fails
        // the test.
        done.get();
    }

    // Seconds on the steady clock, the scale of the guards' stamps and of the first argument given
    // to the expiry passes.
    double mono() const
    {
        return std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count();
    }

    double wall() const
    {
        return std::chrono::duration<double>(clock.system_now().time_since_epoch()).count();
    }

    // Members die in reverse order: the keeper goes first, then the state, and after them the
    // runner, clock and folder they were built on. Keep the two pointers below what they use.
    qv::test::TempDataRoot root;
    boost::asio::io_context ioc;
    qv::FakeClock clock;
    qv::InlineRunner runner;
    CountingTelegraph telegraph;
    std::unique_ptr<qv::bot::BotState> state;
    std::unique_ptr<qv::bot::Housekeeping> keeper;
    int prunes = 0, prune_days = 0;
    bool prune_fails = false;
};

TEST_F(Housekeeping, RecordsWithATimeToLiveGoWhenOld)
{
    // A subsystem's delete buttons, registered with their own pass.
    std::map<int, double> buttons;
    // The limit is strict, so an entry aged exactly 7200 s stays. erase() returns the next
    // iterator, which keeps the walk valid while it removes.
    state->expiry().passes.push_back([&](double now, double) {
        for (auto it = buttons.begin(); it != buttons.end();)
            it = now - it->second > 7200 ? buttons.erase(it) : std::next(it);
    });
    // 7260 s old, just past the two hours; the next one is 7140 s old, just short of them.
    buttons[1] = mono() - (2 * 3600 + 60);
    buttons[2] = mono() - (3600 + 59 * 60);
    pass();
    EXPECT_EQ(buttons.count(1), 0u);
    EXPECT_EQ(buttons.count(2), 1u);
}

TEST_F(Housekeeping, ActionGuardsExpireAfterTheirEndOrSixHoursActive)
{
    auto& guards = state->guards().user_action_guards;
    const double now = mono();
    // Ended guards are judged by their last stamp: 540 s after the end this one stays, while "b"
    // goes at 660 s, although both began 1000 s ago.
    guards[{1, "send", "a"}] = {false, now - 1000, now - 9 * 60};
    guards[{1, "send", "b"}] = {false, now - 1000, now - 11 * 60};
    // An active guard has no end yet, so its start counts: 21601 s is one second over six hours,
    // and "d" at 3600 s stays.
    guards[{1, "send", "c"}] = {true, now - 6 * 3600 - 1, 0};
    guards[{1, "send", "d"}] = {true, now - 3600, 0};
    pass();
    EXPECT_EQ(guards.count({1, "send", "a"}), 1u);
    EXPECT_EQ(guards.count({1, "send", "b"}), 0u);
    EXPECT_EQ(guards.count({1, "send", "c"}), 0u);
    EXPECT_EQ(guards.count({1, "send", "d"}), 1u);
}

TEST_F(Housekeeping, UsersLoseTheirSearchAfterAnHourAndEverythingAfterSixHours)
{
    std::vector<std::int64_t> searches, users;
    state->expiry().search_of_user.push_back([&](std::int64_t user) { searches.push_back(user); });
    state->expiry().user.push_back([&](std::int64_t user) { users.push_back(user); });
    auto& g = state->guards();
    (void)qv::bot::too_fast(*state, clock, 10); // presses a button
    // One minute past the hour: the search callbacks run, but the user's button record must
    // survive.
    clock.advance(61min);
    pass();
    EXPECT_EQ(searches, std::vector<std::int64_t>{10});
    EXPECT_EQ(g.user_hits.count(10), 1u);
    searches.clear();
    // 61 min and 5 h make 361 min since the press, just past the six hours.
    clock.advance(5h);
    pass();
    EXPECT_EQ(g.user_hits.count(10), 0u);
    EXPECT_EQ(g.user_last_seen.count(10), 0u);
    EXPECT_EQ(users, std::vector<std::int64_t>{10});

    // A user who only writes messages is expired by the last update as well.
    mtproto::NewMessage m;
    m.message.chat = m.message.sender = 20;
    m.sender.id = 20;
    // No button is pressed here, so this user's age can come from the message alone.
    qv::bot::note_user_activity(*state, clock, m);
    clock.advance(5h);
    pass();
    EXPECT_EQ(g.user_last_activity.count(20), 1u);
    // 5 h plus 61 min and 1 s is over six hours; at 5 h alone the entry was still there.
    clock.advance(61min + 1s);
    pass();
    EXPECT_EQ(g.user_last_activity.count(20), 0u);
    // User 10 appears once despite the later passes: a user already expired is not reported again.
    EXPECT_EQ(users, (std::vector<std::int64_t>{10, 20}));
}

TEST_F(Housekeeping, FirstPassRecoversAndPrunesThenTheirOwnPeriods)
{
    qv::test::LogCapture log("bot.hk");
    pass();
    EXPECT_EQ(telegraph.asked, 1);
    EXPECT_EQ(prunes, 1);
    EXPECT_EQ(prune_days, 180);
    EXPECT_TRUE(log.contains("Riferimenti callback obsoleti rimossi: 3"));
    // A minute is enough for the recovery to be asked again, but not for a second pruning.
    clock.advance(60s);
    pass();
    EXPECT_EQ(telegraph.asked, 2);
    EXPECT_EQ(prunes, 1);
    // A recovery that did not start is asked again at the next pass.
    telegraph.started = false;
    clock.advance(60s);
    pass();
    // One second after a refused recovery the count goes from 3 to 4, so a false answer does not
    // start the waiting period.
    clock.advance(1s);
    pass();
    EXPECT_EQ(telegraph.asked, 4);
    clock.advance(24h);
    // Pruning is due again after the day but throws; the pass must log that and still end
    // normally.
    prune_fails = true;
    pass();
    EXPECT_TRUE(log.contains("Pruning riferimenti callback fallito"));
    prune_fails = false;
    // A minute later the pruning succeeds, so a failed run does not use up the day.
    clock.advance(60s);
    pass();
    EXPECT_EQ(prunes, 2);
}

TEST_F(Housekeeping, AStopEndsTheLoopWithoutWaitingOutThePause)
{
    qv::AsyncEvent stop;
    auto done = boost::asio::co_spawn(ioc, keeper->loop(stop), boost::asio::use_future);
    // poll() runs what is ready and returns with the loop in its pause. Draining with the fake
    // clock would move time on and begin further passes.
    ioc.poll();
    EXPECT_EQ(telegraph.asked, 1);
    clock.advance(10s);
    stop.set();
    // poll() may leave the context stopped once it runs out of work, and a stopped context runs
    // nothing until it is restarted.
    ioc.restart();
    ioc.poll();
    // Checked without waiting, so a loop that ignores the stop fails here instead of hanging in
    // get().
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    done.get();
    EXPECT_EQ(telegraph.asked, 1);
}

} // namespace

namespace {

// The daily pruning job over the real bot database: old references go, those a user points to stay.
class HousekeepingPruning : public Housekeeping
{
protected:
    // The base has already built the folder, the state and a keeper; this keeper replaces that one
    // and has the pruning job alone.
    HousekeepingPruning()
    {
        // The storage layer keeps state for the whole process, so it is reset here and again in
        // the destructor, or tests would inherit it from each other.
        qv::storage::bot::testing::reset_path_state();
        qv::storage::bot::testing::reset_schema_ready();
        qv::bot::HousekeepingJobs jobs;
        jobs.prune_content_refs = qv::bot::bot_database_content_ref_pruning();
        keeper = std::make_unique<qv::bot::Housekeeping>(*state, clock, std::move(jobs));
    }

    ~HousekeepingPruning() override
    {
        qv::storage::bot::testing::reset_path_state();
        qv::storage::bot::testing::reset_schema_ready();
    }
};

TEST_F(HousekeepingPruning, TheDailyPassPrunesOldReferencesNobodyUses)
{
    namespace store = qv::storage::bot;
    // Stores a reference to a message of channel 1 and returns the token under which it can be
    // looked up.
    auto token = [](const char* message) {
        return store::remember_content_ref(store::Descriptor{{"message_id", message}, {"channel_id", "1"}})
            .value()["ref_token"]
            .get<std::string>();
    };
    const auto old_one = token("1");
    const auto favourite = token("2");
    const auto recent = token("3");
    auto db = qv::storage::sqlite::open(store::get_db_path()).value();
    db->exec("INSERT INTO users (telegram_id, request_date, status) VALUES (5, 'x', 1)");
    ASSERT_TRUE(store::set_favorite(5, favourite, true).value()["ok"].get<bool>());
    // The favourite is aged along with the old one, so its survival can come only from the user
    // pointing to it.
    db->exec("UPDATE bot_content_refs SET last_seen_at = '2000-01-01T00:00:00' WHERE ref_token <> '" +
             recent + "'");
    pass();
    // A pruned token resolves to an empty record, not to an error.
    EXPECT_TRUE(store::resolve_content_ref(old_one).value().empty());
    EXPECT_FALSE(store::resolve_content_ref(favourite).value().empty());
    EXPECT_FALSE(store::resolve_content_ref(recent).value().empty());
}

} // namespace
