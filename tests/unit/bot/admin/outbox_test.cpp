// The bot's outbox: entries sent once by the bot's sender, even when a try landed and its sender went
// away, a refused user's entry failing while the next goes on, two claimers never holding one entry, and
// every status write failing in turn without a message lost or doubled.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/admin/outbox_sender.h"
#include "mtproto/sim/admin.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/detail/store_call.h"
#include "storage/bot/outbox.h"
#include "support/bot/bot_world.h"

namespace {

namespace sb = qv::storage::bot;
namespace ba = qv::bot::admin;
namespace sim = mtproto::sim;
using namespace std::chrono_literals;

class BotOutbox : public ::testing::Test
{
protected:
    BotOutbox()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
    }

    ~BotOutbox() override
    {
        sb::testing::set_outbox_write_hook({});
        world.reset();
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    std::int64_t
    queue(sb::OutboxKind kind, std::vector<std::pair<std::int64_t, std::string>> to, bool stop = false)
    {
        sb::OutboxBatchPlan plan;
        plan.kind = kind;
        plan.stop_on_failure = stop;
        for (auto& [user, text] : to)
            plan.messages.push_back({user, std::to_string(user), text});
        auto id = sb::queue_outbox_batch(plan);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.value();
    }

    /// The batch's entries once every one ended (bounded in real time).
    std::vector<sb::OutboxEntry> ended(std::int64_t batch, std::chrono::milliseconds bound = 30s)
    {
        ba::nudge_outbox();
        auto entries = ba::wait_outbox_batch(batch, bound);
        EXPECT_TRUE(entries.ok());
        return entries.value();
    }

    /// How many of the bot's messages in the chat of `as` begin with `text`.
    int received(const std::string& as, const std::string& text)
    {
        int n = 0;
        for (const auto& m : world->messages(as))
            if (m.sender != world->id_of(as) && m.text.text.starts_with(text))
                ++n;
        return n;
    }

    /// The world running, and each user known to the bot (a user the bot never heard from cannot be
    /// written to).
    void start_and_greet()
    {
        world->start();
        for (const char* as : {"anna", "carla", "dario"}) {
            world->send(as, "/start");
            ASSERT_FALSE(world->wait_bot_messages(as, 1).empty()) << as;
        }
    }

    static std::string status_of(std::int64_t batch, int position)
    {
        auto entries = sb::list_outbox(batch);
        for (const auto& e : entries.value())
            if (e.position == position)
                return e.status;
        return "<none>";
    }

    std::unique_ptr<qv::test::BotWorld> world = std::make_unique<qv::test::BotWorld>();
};

TEST_F(BotOutbox, ALostAnswerAndADeadSendersClaimEachEndInOneMessage)
{
    start_and_greet();
    // anna's send lands and its answer never comes: the queue's resend carries the same random id.
    sim::Match match;
    match.method = "messages.sendMessage";
    match.peer = world->anna;
    world->telegram->faults().add(match, sim::Action::landed_then(sim::Action::stall()));
    const auto lost = queue(sb::OutboxKind::decision, {{world->anna, "Benvenuta **anna**"}});
    // carla's entry was being sent by a process that died (its try never reached Telegram).
    auto db = sb::connect_bot_db();
    db.value()->exec(
        "INSERT INTO bot_outbox_batches (kind, state, total, created_at, updated_at) VALUES ('decision', "
        "'running', 1, 'x', 'x')");
    const auto dead = db.value()->getLastInsertRowid();
    db.value()->exec(
        "INSERT INTO bot_outbox (batch_id, position, user_id, text, random_id, status, attempts, "
        "owner, lease_until, created_at, updated_at) VALUES (" +
        std::to_string(dead) + ", 0, " + std::to_string(world->carla) +
        ", 'Benvenuta carla', 77, 'sending', 1, '999999999:gone', '9999', 'x', 'x')");
    for (const auto& [batch, as, text] :
         {std::tuple{lost, "anna", "Benvenuta anna"}, std::tuple{dead, "carla", "Benvenuta carla"}}) {
        const auto entries = ended(batch);
        ASSERT_EQ(entries.size(), 1u) << as;
        EXPECT_EQ(entries[0].status, "sent") << as;
        world->settle();
        EXPECT_EQ(received(as, text), 1) << as;
    }
    EXPECT_EQ(sb::list_outbox(dead).value()[0].attempts, 2);
    // The Markdown went out formatted, without its markers.
    const auto messages = world->messages("anna");
    const auto it = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.text.text.starts_with("Benvenuta anna");
    });
    ASSERT_NE(it, messages.end());
    EXPECT_FALSE(it->text.entities.empty());
}

TEST_F(BotOutbox, ABlockedUsersEntryFailsAndTheBatchGoesOnUnlessItStopsOnFailure)
{
    start_and_greet();
    ASSERT_TRUE(
        world->telegram->admin().set_blocked(qv::test::BotWorld::ref_of("anna"), "@qv_main_bot", true).ok());

    struct Case
    {
        sb::OutboxKind kind;
        bool stop;
        const char* carla; // carla's entry after anna's failed
    };

    const Case cases[] = {
        {sb::OutboxKind::broadcast, false, "sent"},
        {sb::OutboxKind::notice, true, "cancelled"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string text = "Avviso " + std::to_string(++round);
        const auto batch = queue(c.kind, {{world->anna, text}, {world->carla, text}}, c.stop);
        const auto entries = ended(batch);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].status, "failed") << text;
        EXPECT_EQ(entries[0].reason, "Utente ha bloccato il bot") << text;
        EXPECT_EQ(entries[1].status, c.carla) << text;
        world->settle();
        EXPECT_EQ(received("carla", text), c.stop ? 0 : 1) << text;
        EXPECT_EQ(ba::outbox_delivery({entries[0]}),
                  (std::pair<bool, std::string>{false, "Utente ha bloccato il bot"}));
    }
}

// A decision or a notice queued behind a long broadcast goes first: its user waits for no broadcast.
TEST_F(BotOutbox, ADecisionQueuedAfterABroadcastIsClaimedBeforeIt)
{
    const auto broadcast = queue(sb::OutboxKind::broadcast, {{11, "Avviso"}, {12, "Avviso"}});
    const auto decision = queue(sb::OutboxKind::decision, {{13, "Benvenuto"}});
    const auto notice = queue(sb::OutboxKind::notice, {{14, "Premium"}}, true);
    std::vector<std::int64_t> order;
    for (int i = 0; i < 4; ++i) {
        const auto claimed = sb::claim_outbox_entry("1:t", std::chrono::seconds(60), {});
        ASSERT_TRUE(claimed.ok() && claimed.value());
        order.push_back(claimed.value()->batch);
        ASSERT_TRUE(
            sb::finish_outbox_entry(claimed.value()->id, "1:t", {sb::OutboxEndKind::sent, {}, {}}).value());
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{decision, notice, broadcast, broadcast}));
}

TEST_F(BotOutbox, TwoClaimersOnOneFileNeverHoldTheSameEntry)
{
    std::vector<std::pair<std::int64_t, std::string>> to;
    for (int i = 0; i < 40; ++i)
        to.emplace_back(1000 + i, "m");
    const auto batch = queue(sb::OutboxKind::broadcast, to);
    std::mutex mutex;
    std::map<std::int64_t, int> claims;
    auto claimer = [&](const std::string& owner) {
        for (;;) {
            auto claimed = sb::claim_outbox_entry(owner, 600s, ba::outbox_owner_gone);
            if (!claimed.ok())
                continue; // busy: try again
            if (!claimed.value())
                return;
            {
                const std::lock_guard lock(mutex);
                ++claims[claimed.value()->id];
            }
            ASSERT_TRUE(sb::finish_outbox_entry(claimed.value()->id, owner, {sb::OutboxEndKind::sent, {}, 1})
                            .value());
        }
    };
    // Both owners count as alive: neither may take the other's entry.
    std::thread a(claimer, "1:a"); // process 1 is always there
    std::thread b(claimer, "1:b");
    a.join();
    b.join();
    EXPECT_EQ(claims.size(), 40u);
    for (const auto& [id, n] : claims)
        EXPECT_EQ(n, 1) << id;
    const auto entries = sb::list_outbox(batch).value();
    EXPECT_TRUE(
        std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.status == "sent"; }));

    // A claim left by a live owner stays its own; one left by an ended sender of this process is taken.
    const auto next = queue(sb::OutboxKind::direct, {{1, "x"}});
    ASSERT_TRUE(sb::claim_outbox_entry("1:held", 600s, ba::outbox_owner_gone).value());
    EXPECT_FALSE(sb::claim_outbox_entry("1:other", 600s, ba::outbox_owner_gone).value());
    auto db = sb::connect_bot_db();
    db.value()->exec("UPDATE bot_outbox SET owner = '" + std::to_string(::getpid()) +
                     ":ended' WHERE batch_id = " + std::to_string(next));
    const auto taken = sb::claim_outbox_entry("1:other", 600s, ba::outbox_owner_gone);
    ASSERT_TRUE(taken.value());
    EXPECT_EQ(taken.value()->attempts, 2);
}

TEST_F(BotOutbox, EachStatusWriteFailingInTurnLosesAndDoublesNothing)
{
    start_and_greet();
    std::atomic<int> writes{0};
    std::atomic<int> fail_at{0};
    sb::testing::set_outbox_write_hook([&](std::string_view) {
        if (++writes == fail_at.load())
            throw std::runtime_error("disk I/O error");
    });
    // Three entries make six status writes: each one fails once, in its own round.
    for (int k = 1; k <= 6; ++k) {
        writes = 0;
        fail_at = k;
        const std::string text = "Giro " + std::to_string(k);
        const auto batch = queue(sb::OutboxKind::broadcast,
                                 {{world->anna, text}, {world->carla, text}, {world->dario, text}});
        const auto entries = ended(batch);
        ASSERT_EQ(entries.size(), 3u);
        for (const auto& e : entries)
            EXPECT_EQ(e.status, "sent") << text << " " << e.user_id;
        world->settle();
        for (const char* as : {"anna", "carla", "dario"})
            EXPECT_EQ(received(as, text), 1) << text << " " << as;
    }
}

// An end, its audit row and the next claim are one commit: all of it or, when a write fails, none.
TEST_F(BotOutbox, AnEndItsAuditAndTheNextClaimCommitTogether)
{
    const auto batch = queue(sb::OutboxKind::broadcast, {{11, "a"}, {12, "b"}, {13, "c"}});
    const auto audits = [] {
        auto db = sb::connect_bot_db();
        SQLite::Statement q(*db.value(), "SELECT COUNT(*) FROM log_user WHERE action = 'broadcast_role'");
        EXPECT_TRUE(q.executeStep());
        return q.getColumn(0).getInt();
    };
    sb::OutboxNext next;
    next.audit_sent = "broadcast_role";
    next.claim = true;
    const auto first = sb::claim_outbox_entry("1:t", 60s, {});
    ASSERT_TRUE(first.ok() && first.value());
    const auto step =
        sb::finish_and_claim_outbox_entry(first.value()->id, "1:t", {sb::OutboxEndKind::sent, {}, 5}, next);
    ASSERT_TRUE(step.ok()) << step.error().message;
    EXPECT_TRUE(step.value().ended);
    ASSERT_TRUE(step.value().next);
    EXPECT_EQ(step.value().next->position, 1);
    EXPECT_EQ(step.value().next->status, "sending");
    EXPECT_EQ(status_of(batch, 0), "sent");
    EXPECT_EQ(audits(), 1);
    // The commit was left unsynced; the thread's kept connection is synced again for what follows.
    const auto synchronous = sb::detail::store_call("a pragma", [](qv::storage::sqlite::Database& db) {
        return db.execAndGet("PRAGMA synchronous").getInt();
    });
    ASSERT_TRUE(synchronous.ok());
    EXPECT_EQ(synchronous.value(), 2);
    const auto checkpoint = sb::detail::store_call("a pragma", [](qv::storage::sqlite::Database& db) {
        return db.execAndGet("PRAGMA wal_autocheckpoint").getInt();
    });
    ASSERT_TRUE(checkpoint.ok());
    EXPECT_EQ(checkpoint.value(), 1000);

    // The claim fails: the second entry's end and audit are not written either.
    sb::testing::set_outbox_write_hook([](std::string_view what) {
        if (what == "claim")
            throw std::runtime_error("disk I/O error");
    });
    const auto second = step.value().next->id;
    EXPECT_FALSE(
        sb::finish_and_claim_outbox_entry(second, "1:t", {sb::OutboxEndKind::sent, {}, 6}, next).ok());
    sb::testing::set_outbox_write_hook({});
    EXPECT_EQ(status_of(batch, 1), "sending");
    EXPECT_EQ(status_of(batch, 2), "pending");
    EXPECT_EQ(audits(), 1);

    // Another owner's end writes nothing, claims still; a failure is not audited.
    const auto foreign =
        sb::finish_and_claim_outbox_entry(second, "1:other", {sb::OutboxEndKind::sent, {}, 6}, next);
    ASSERT_TRUE(foreign.ok());
    EXPECT_FALSE(foreign.value().ended);
    ASSERT_TRUE(foreign.value().next);
    EXPECT_EQ(foreign.value().next->position, 2);
    EXPECT_EQ(status_of(batch, 1), "sending");
    const auto last =
        sb::finish_and_claim_outbox_entry(second, "1:t", {sb::OutboxEndKind::failed, "x", {}}, next);
    ASSERT_TRUE(last.ok());
    EXPECT_TRUE(last.value().ended);
    EXPECT_FALSE(last.value().next); // the third is held by 1:other
    EXPECT_EQ(audits(), 1);
}

// A cancelled batch whose entry was in flight in a sender that died: the next sender finishes that
// entry once and the batch ends, still cancelled.
TEST_F(BotOutbox, ACancelledBatchsEntryLeftSendingByADeadSenderIsFinished)
{
    start_and_greet();
    // As a cancel leaves it while a sender that then died had the first entry in flight; written in one
    // transaction, so the running sender never sees it otherwise.
    auto db = sb::connect_bot_db();
    db.value()->exec("BEGIN IMMEDIATE; INSERT INTO bot_outbox_batches (kind, state, total, created_at, "
                     "updated_at) VALUES ('broadcast', 'cancelled', 2, 'x', 'x')");
    const auto batch = db.value()->getLastInsertRowid();
    db.value()->exec(
        "INSERT INTO bot_outbox (batch_id, position, user_id, text, random_id, status, attempts, "
        "owner, lease_until, created_at, updated_at) VALUES (" +
        std::to_string(batch) + ", 0, " + std::to_string(world->carla) +
        ", 'Avviso orfano', 78, 'sending', 1, '999999999:gone', '9999', 'x', 'x'), (" +
        std::to_string(batch) + ", 1, " + std::to_string(world->dario) +
        ", 'Avviso orfano', 79, 'cancelled', 0, NULL, NULL, 'x', 'x'); COMMIT");
    const auto entries = ended(batch);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].status, "sent");
    EXPECT_EQ(entries[0].attempts, 2);
    EXPECT_EQ(entries[1].status, "cancelled");
    world->settle();
    EXPECT_EQ(received("carla", "Avviso orfano"), 1);
    EXPECT_EQ(received("dario", "Avviso orfano"), 0);
    SQLite::Statement state(*db.value(),
                            "SELECT state FROM bot_outbox_batches WHERE id = " + std::to_string(batch));
    ASSERT_TRUE(state.executeStep());
    EXPECT_EQ(state.getColumn(0).getString(), "cancelled");
}

} // namespace
