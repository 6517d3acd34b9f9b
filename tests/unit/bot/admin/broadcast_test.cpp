// Broadcasts through the outbox: the targets by role and scope, one batch at a time, its cancel, the
// failure texts, and the queue's pacing under the pause with the audit of each send.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/admin/broadcast.h"
#include "bot/admin/outbox_sender.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/faults.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/outbox.h"
#include "support/bot/bot_world.h"

namespace {

namespace sb = qv::storage::bot;
namespace ba = qv::bot::admin;
using namespace std::chrono_literals;

class Broadcast : public ::testing::Test
{
protected:
    explicit Broadcast(int extra = 10)
        : world(std::make_unique<qv::test::BotWorld>(extra))
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
    }

    ~Broadcast() override
    {
        world.reset();
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    static void exec(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    static void user(std::int64_t id, const std::string& name, int role, int status, int banned)
    {
        exec("INSERT OR REPLACE INTO users (telegram_id, first_name, last_name, username, status, banned, "
             "role, "
             "request_date) VALUES (" +
             std::to_string(id) + ", '" + name + "', '', '" + name + "', " + std::to_string(status) + ", " +
             std::to_string(banned) + ", " + std::to_string(role) + ", '2026-01-01')");
    }

    static std::vector<std::int64_t> targets_of(std::int64_t batch)
    {
        std::vector<std::int64_t> out;
        for (const auto& e : sb::list_outbox(batch).value())
            out.push_back(e.user_id);
        return out;
    }

    /// Every extra user has started the bot and is approved with role 1.
    void start_and_greet()
    {
        world->start();
        for (std::size_t i = 0; i < world->extra_users.size(); ++i) {
            const std::string as = "u" + std::to_string(i + 1);
            world->send(as, "/start");
            ASSERT_FALSE(world->wait_bot_messages(as, 1).empty()) << as;
        }
        exec("DELETE FROM users");
        for (std::size_t i = 0; i < world->extra_users.size(); ++i)
            user(world->extra_users[i], "u" + std::to_string(i + 1), 1, 1, 0);
    }

    std::vector<mtproto::Message> received(std::size_t i, const std::string& text)
    {
        std::vector<mtproto::Message> out;
        const std::string as = "u" + std::to_string(i + 1);
        for (const auto& m : world->messages(as))
            if (m.sender != world->id_of(as) && m.text.text.starts_with(text))
                out.push_back(m);
        return out;
    }

    static std::vector<sb::OutboxEntry> ended(std::int64_t batch)
    {
        ba::nudge_outbox();
        auto entries = ba::wait_outbox_batch(batch, 60s);
        EXPECT_TRUE(entries.ok());
        return entries.value();
    }

    std::unique_ptr<qv::test::BotWorld> world;
};

TEST_F(Broadcast, TargetsFollowRolesStatusBanAndTheScopesOverride)
{
    user(11, "uno", 1, 1, 0);
    user(12, "due", 2, 1, 0);
    user(13, "mod", 3, 1, 0);
    user(14, "adm", 4, 1, 0);
    user(15, "ban", 1, 1, 1);
    user(16, "att", 2, 0, 0);
    // In the scope the override decides, and the global status and ban are not read.
    exec("INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, role_override, created_at, "
         "updated_at) VALUES (13, 'b1', 1, 0, 1, 'x', 'x'), (15, 'b1', 1, 0, NULL, 'x', 'x'), "
         "(16, 'b1', 1, 0, NULL, 'x', 'x'), (11, 'b1', 1, 1, NULL, 'x', 'x'), (12, 'b1', 0, 0, NULL, 'x', "
         "'x')");
    const std::vector<std::tuple<std::vector<int>, std::string, std::set<std::int64_t>>> cases = {
        {{1, 2}, "", {11, 12}},
        {{3, 4}, "", {13, 14}},
        {{1, 2, 3, 4}, "", {11, 12, 13, 14}},
        {{1, 2}, "b1", {13, 15, 16}},
        {{3}, "b1", {}},
    };
    for (const auto& [roles, scope, want] : cases) {
        const auto started = ba::start_broadcast(roles, "  Ciao  ", scope);
        if (want.empty()) {
            ASSERT_FALSE(started.ok()) << scope;
            EXPECT_EQ(started.error().message, ba::kBroadcastNoTargets);
            continue;
        }
        ASSERT_TRUE(started.ok()) << started.error().message;
        EXPECT_EQ(started.value().total, static_cast<int>(want.size()));
        const auto got = targets_of(started.value().batch);
        EXPECT_EQ(std::set<std::int64_t>(got.begin(), got.end()), want) << scope;
        for (const auto& e : sb::list_outbox(started.value().batch).value())
            EXPECT_EQ(e.text, "Ciao");
        // Nothing sends here (the bot is not running): the batch stays running until cancelled.
        EXPECT_EQ(ba::running_broadcast().value(), started.value().batch);
        ASSERT_TRUE(ba::cancel_batch(started.value().batch).ok());
        EXPECT_EQ(ba::broadcast_progress(started.value().batch).value().cancelled,
                  static_cast<int>(want.size()));
    }
    for (const auto& [roles, text] : {std::pair{std::vector<int>{}, std::string("x")}, {{1}, "   "}}) {
        const auto refused = ba::start_broadcast(roles, text);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "Inserisci un messaggio e seleziona almeno un ruolo.");
    }
}

TEST_F(Broadcast, ASecondStartIsRefusedWhileOneRunsAndAcceptedAfterIt)
{
    user(11, "uno", 1, 1, 0);
    const auto first = ba::start_broadcast({1}, "uno");
    ASSERT_TRUE(first.ok());
    // A batch another process wrote is as running as ours: the refusal reads the file, not memory.
    const auto second = ba::start_broadcast({1}, "due");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, ba::kBroadcastRunning);
    EXPECT_EQ(targets_of(first.value().batch).size(), 1u);
    ASSERT_TRUE(ba::cancel_batch(first.value().batch).ok());
    EXPECT_TRUE(ba::start_broadcast({1}, "tre").ok());
}

TEST_F(Broadcast, TenUsersGetOneFormattedMessageEachPacedByTheQueue)
{
    world->write_config({{"anti_spam", {{"global_msgs_per_sec", 2}}}});
    start_and_greet();
    const auto started = ba::start_broadcast({1}, "**Avviso** di prova");
    ASSERT_TRUE(started.ok()) << started.error().message;
    const auto entries = ended(started.value().batch);
    ASSERT_EQ(entries.size(), 10u);
    world->settle();
    std::vector<mtproto::SysTime> dates;
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(entries[i].status, "sent") << i;
        const auto got = received(i, "Avviso di prova");
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_FALSE(got[0].text.entities.empty()) << i;
        dates.push_back(got[0].date);
    }
    std::sort(dates.begin(), dates.end());
    // Two a second: ten sends span at least four and a half seconds of the clock.
    EXPECT_GE(dates.back() - dates.front(), 4s);
    const auto progress = ba::broadcast_progress(started.value().batch).value();
    EXPECT_EQ(progress.state, "done");
    EXPECT_EQ(progress.sent, 10);
    EXPECT_EQ(progress.done, 10);
    auto db = sb::connect_bot_db();
    SQLite::Statement logged(*db.value(), "SELECT COUNT(*) FROM log_user WHERE action = 'broadcast_role'");
    ASSERT_TRUE(logged.executeStep());
    EXPECT_EQ(logged.getColumn(0).getInt(), 10);
}

TEST_F(Broadcast, ACancelLetsTheSendInFlightFinishAndSendsNothingAfterIt)
{
    start_and_greet();
    // The second target's send is held on its way, so the cancel comes while it is in flight.
    mtproto::sim::Match match;
    match.method = "messages.sendMessage";
    match.peer = world->extra_users[1];
    world->telegram->faults().add(match, mtproto::sim::Action::delay(20s));
    const auto started = ba::start_broadcast({1}, "Avviso annullato");
    ASSERT_TRUE(started.ok()) << started.error().message;
    const auto batch = started.value().batch;
    ba::nudge_outbox();
    const auto second_sending = [&] {
        const auto entries = sb::list_outbox(batch).value();
        return entries.size() == 10 && entries[1].status == "sending";
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!second_sending() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(second_sending());
    const auto cancelled = ba::cancel_batch(batch);
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(cancelled.value(), 8);
    const auto entries = ended(batch);
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[0].status, "sent");
    EXPECT_EQ(entries[1].status, "sent");
    for (std::size_t i = 2; i < 10; ++i)
        EXPECT_EQ(entries[i].status, "cancelled") << i;
    world->settle();
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(received(i, "Avviso annullato").size(), i < 2 ? 1u : 0u) << i;
    const auto progress = ba::broadcast_progress(batch).value();
    EXPECT_EQ(progress.state, "cancelled");
    EXPECT_EQ(progress.sent, 2);
    EXPECT_EQ(progress.cancelled, 8);
    EXPECT_EQ(progress.done, 10);
    // Cancelled, the batch no longer holds the next broadcast back.
    EXPECT_EQ(ba::running_broadcast().value(), 0);
}

TEST_F(Broadcast, AStalledSendThatLandedIsNotSentAgainByTheNextSender)
{
    start_and_greet();
    // The fourth target's message lands and its answer never comes.
    mtproto::sim::Match match;
    match.method = "messages.sendMessage";
    match.peer = world->extra_users[3];
    world->telegram->faults().add(match, mtproto::sim::Action::landed_then(mtproto::sim::Action::stall()));
    const auto started = ba::start_broadcast({1}, "Avviso di prova");
    ASSERT_TRUE(started.ok()) << started.error().message;
    const auto batch = started.value().batch;
    ba::nudge_outbox();
    const auto fourth_sending = [&] {
        const auto entries = sb::list_outbox(batch).value();
        return entries.size() == 10 && entries[3].status == "sending" &&
               !received(3, "Avviso di prova").empty();
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fourth_sending() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fourth_sending());
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(received(i, "Avviso di prova").size(), 1u) << i;
    // The sender goes with its bot, the claim still on the fourth entry; the next run takes it over.
    // The stop ends the held call: it does not wait for an answer that never comes.
    world->stop();
    ASSERT_EQ(world->runtime->state(), qv::bot::RuntimeState::stopped);
    EXPECT_EQ(sb::list_outbox(batch).value()[3].status, "sending");
    world->start();
    const auto entries = ended(batch);
    ASSERT_EQ(entries.size(), 10u);
    world->settle();
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(entries[i].status, "sent") << i;
        EXPECT_EQ(received(i, "Avviso di prova").size(), 1u) << i;
    }
    EXPECT_EQ(entries[3].attempts, 2);
}

TEST_F(Broadcast, FailureTooltipAndBoxKeepTheirLimits)
{
    std::vector<ba::BroadcastFailure> failures;
    for (int i = 1; i <= 61; ++i)
        failures.push_back({i, "u" + std::to_string(i), i == 1 ? "  " : "Utente ha bloccato il bot"});
    const auto tip = ba::broadcast_failure_tooltip(failures);
    EXPECT_EQ(std::count(tip.begin(), tip.end(), '\n') + 1, 61);
    EXPECT_TRUE(tip.starts_with("1 - u1: Errore invio\n2 - u2: Utente ha bloccato il bot\n"));
    EXPECT_TRUE(tip.ends_with("\n... altri 1 utenti"));
    const auto box = ba::broadcast_failure_box(failures);
    EXPECT_TRUE(box.starts_with("Utenti non raggiunti:\n\n1 - u1: Errore invio\n"));
    EXPECT_NE(box.find("25 - u25: Utente ha bloccato il bot\n... altri 36 utenti nel tooltip della barra "
                       "broadcast.\n\nProbabilmente"),
              std::string::npos);
    EXPECT_EQ(box.find("26 - u26"), std::string::npos);
}

} // namespace
