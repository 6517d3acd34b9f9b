// Every decision on a bot user, for every kind of decider: the decider is tested inside the decision's
// transaction, and a change writes its row, its log row and its notices together, or nothing is written.

#include <atomic>
#include <chrono>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/admin/user_decisions.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/users.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"

namespace {

namespace sb = qv::storage::bot;
namespace decisions = qv::bot::admin;
using decisions::Actor;
using decisions::DecisionOutcome;
using namespace std::chrono;

// The first four are inserted by the fixture; kMissing never gets a row.
constexpr std::int64_t kAdmin = 100, kModerator = 101, kBannedAdmin = 102, kAnna = 200, kMissing = 999;

// Each test starts with four users: an administrator (role 4), a moderator (role 3), a banned
// administrator, and Anna, who is pending with role 1 and has one unread registration notice.
// Tests that loop over cases must put Anna, the log and the notice back themselves, because the
// database lasts for the whole test.
class UserDecisions : public ::testing::Test
{
protected:
    UserDecisions()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        add(kAdmin, "Ada", "Root", "ada", 1, 0, 4);
        add(kModerator, "Mo", "", "mo", 1, 0, 3);
        add(kBannedAdmin, "Ben", "", "ben", 1, 1, 4);
        add(kAnna, "Anna", "Rossi", "anna_r", 0, 0, 1);
        // The reference is Anna's id as text, which ties the notice to her: a decision on her
        // request is expected to mark it read.
        EXPECT_TRUE(
            sb::create_admin_notification(
                "registration", "Nuova richiesta di registrazione", "Utente 200: ciao", std::to_string(kAnna))
                .ok());
    }

    ~UserDecisions() override
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    // Each call opens a new connection owned by the caller, so helpers never share a transaction.
    static std::unique_ptr<qv::storage::sqlite::Database> db()
    {
        auto opened = sb::connect_bot_db();
        EXPECT_TRUE(opened.ok());
        return std::move(opened).value();
    }

    static void exec(const std::string& sql)
    {
        EXPECT_TRUE(sb::create_tables().ok());
        db()->exec(sql);
    }

    static void add(std::int64_t id,
                    const std::string& first,
                    const std::string& last,
                    const std::string& username,
                    int status,
                    int banned,
                    int role)
    {
        EXPECT_TRUE(sb::create_tables().ok());
        // The connection is declared before the statement so that it is destroyed after it; a
        // statement must not outlive its connection.
        auto conn = db();
        SQLite::Statement insert(
            *conn,
            "INSERT INTO users (telegram_id, first_name, last_name, username, status, banned, "
            "role, request_text, request_date) VALUES (?, ?, ?, ?, ?, ?, ?, 'ciao', '2026-01-01T00:00:00')");
        insert.bind(1, id);
        insert.bind(2, first);
        insert.bind(3, last);
        insert.bind(4, username);
        insert.bind(5, status);
        insert.bind(6, banned);
        insert.bind(7, role);
        insert.exec();
    }

    static std::int64_t count(const std::string& sql)
    {
        auto conn = db();
        SQLite::Statement query(*conn, sql);
        // The result of the step is not tested because a COUNT query always yields one row; pass
        // no query here that could yield none.
        query.executeStep();
        return query.getColumn(0).getInt64();
    }

    // A missing row and a NULL column both read as "<null>", so that text alone does not prove
    // that the row exists.
    static std::string text(const std::string& sql)
    {
        auto conn = db();
        SQLite::Statement query(*conn, sql);
        if (!query.executeStep() || query.getColumn(0).isNull())
            return "<null>";
        return query.getColumn(0).getString();
    }

    static std::int64_t log_rows() { return count("SELECT COUNT(*) FROM log_user"); }

    static std::int64_t unread_registration()
    {
        return count(
            "SELECT COUNT(*) FROM admin_notifications WHERE kind = 'registration' AND read_at IS NULL");
    }

    qv::test::TempDataRoot root;
    qv::FakeClock clock;
};

TEST_F(UserDecisions, OnlyAnAdministratorInTheChatTheSystemAndTheDesktopMayDecide)
{
    struct Case
    {
        const char* who;
        Actor actor;
        DecisionOutcome outcome;
        const char* admin_id;   // of the log row
        const char* admin_name; // of the log row
        const char* action;
    };

    // The banned administrator has role 4 and is still refused, so the role alone is not enough.
    // The stranger is Anna herself, who may not approve her own request. System and desktop have
    // no user behind them, so their log rows carry no id or name, and only the system has its own
    // action word.
    const Case cases[] = {
        {"admin", Actor::chat_user(kAdmin), DecisionOutcome::changed, "100", "Ada Root", "approve"},
        {"moderator", Actor::chat_user(kModerator), DecisionOutcome::refused, "", "", ""},
        {"banned admin", Actor::chat_user(kBannedAdmin), DecisionOutcome::refused, "", "", ""},
        {"stranger", Actor::chat_user(kAnna), DecisionOutcome::refused, "", "", ""},
        {"system", Actor::system(), DecisionOutcome::changed, "<null>", "<null>", "autoapprova_sistema"},
        {"desktop", Actor::desktop(), DecisionOutcome::changed, "<null>", "<null>", "approve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        // Without this reset the first approval would leave status 1, and the later deciders would
        // get unchanged instead of changed.
        exec("UPDATE users SET status = 0, banned = 0, joined_at = NULL WHERE telegram_id = 200");
        exec("DELETE FROM log_user");
        exec("UPDATE admin_notifications SET read_at = NULL");
        const auto decided = decisions::approve(c.actor, kAnna);
        ASSERT_TRUE(decided.ok()) << decided.error().message;
        EXPECT_EQ(decided.value().outcome, c.outcome);
        // A refusal is a successful result with its own outcome, not an error, so the rows are
        // checked to prove that nothing was written.
        if (c.outcome == DecisionOutcome::refused) {
            EXPECT_EQ(text("SELECT status FROM users WHERE telegram_id = 200"), "0");
            EXPECT_EQ(log_rows(), 0);
            EXPECT_EQ(unread_registration(), 1);
            EXPECT_TRUE(decided.value().user_message.empty());
            continue;
        }
        EXPECT_EQ(text("SELECT status FROM users WHERE telegram_id = 200"), "1");
        EXPECT_NE(text("SELECT joined_at FROM users WHERE telegram_id = 200"), "<null>");
        EXPECT_EQ(log_rows(), 1);
        // The id is cast so that it can be compared as text; a NULL becomes the same "<null>"
        // marker that text() gives for the name below.
        EXPECT_EQ(text("SELECT COALESCE(CAST(admin_id AS TEXT), '<null>') FROM log_user"), c.admin_id);
        EXPECT_EQ(text("SELECT admin_name FROM log_user"), c.admin_name);
        EXPECT_EQ(text("SELECT user_name FROM log_user"), "Anna Rossi");
        EXPECT_EQ(text("SELECT action FROM log_user"), c.action);
        EXPECT_EQ(unread_registration(), 0);
        // The underscore of anna_r is escaped for Telegram's Markdown, where a bare one could open
        // italics.
        EXPECT_EQ(decided.value().user_message,
                  "✅ Complimenti @anna\\_r, la tua richiesta è stata **accettata**! Benvenuto 🙂");
    }
}

TEST_F(UserDecisions, EachDecisionWritesItsValuesItsLogRowAndItsText)
{
    struct Case
    {
        const char* name;
        // A callable and not a result, because the decision must run after the reset of its own
        // case, and then a second time.
        std::function<qv::Result<decisions::Decision>()> decide;
        const char* state; // status|banned|role after
        const char* action;
        bool marks_registration;
        const char* message; // empty: none
    };

    const Actor admin = Actor::chat_user(kAdmin);
    // Every case starts from 0|0|1. Reject also bans; delete sets status -1 without a ban. Giving
    // a role approves as well, so status goes from 0 to 1. For the same reason "normal" is a
    // change even though the role is already 1. Only reject and delete answer the request, so only
    // they mark the notice read and carry a text for the user.
    const Case cases[] = {
        {"reject",
         [&] { return decisions::reject(admin, kAnna); },
         "0|1|1",
         "reject",
         true,
         "❌ @anna\\_r, la tua richiesta è stata _rifiutata_ e sei stato bannato."},
        {"delete",
         [&] { return decisions::delete_request(admin, kAnna); },
         "-1|0|1",
         "delete",
         true,
         "⚠️ @anna\\_r, la tua richiesta è stata _eliminata_ dall’amministrazione."},
        {"role 3", [&] { return decisions::set_role(admin, kAnna, 3); }, "1|0|3", "change_role", false, ""},
        {"ban", [&] { return decisions::set_banned(admin, kAnna, true); }, "0|1|1", "ban", false, ""},
        {"normal",
         [&] { return decisions::make_normal(admin, kAnna); },
         "1|0|1",
         "downgrade_normal",
         false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // joined_at is cleared too, so that no case starts with the date an earlier approval may
        // have set.
        exec("UPDATE users SET status = 0, banned = 0, role = 1, joined_at = NULL WHERE telegram_id = 200");
        exec("DELETE FROM log_user");
        exec("UPDATE admin_notifications SET read_at = NULL");
        const auto decided = c.decide();
        ASSERT_TRUE(decided.ok()) << decided.error().message;
        EXPECT_EQ(decided.value().outcome, DecisionOutcome::changed);
        EXPECT_EQ(text("SELECT status || '|' || banned || '|' || role FROM users WHERE telegram_id = 200"),
                  c.state);
        EXPECT_EQ(text("SELECT action FROM log_user"), c.action);
        EXPECT_EQ(log_rows(), 1);
        EXPECT_EQ(unread_registration(), c.marks_registration ? 0 : 1);
        EXPECT_EQ(decided.value().user_message, c.message);
        // The same decision again changes nothing: no row, no log, no text.
        const auto again = c.decide();
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again.value().outcome, DecisionOutcome::unchanged);
        EXPECT_EQ(log_rows(), 1);
        EXPECT_TRUE(again.value().user_message.empty());
    }
    // A user who is not there.
    for (const auto& decided : {decisions::approve(admin, kMissing),
                                decisions::set_banned(admin, kMissing, true),
                                decisions::set_role(Actor::desktop(), kMissing, 2)}) {
        // An absent user is an outcome, not an error, and the count after the loop shows that no
        // decision created a row for one. A role out of range, such as 9, is an error instead.
        ASSERT_TRUE(decided.ok());
        EXPECT_EQ(decided.value().outcome, DecisionOutcome::not_found);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE telegram_id = 999"), 0);
    EXPECT_FALSE(decisions::set_role(admin, kAnna, 9).ok());
}

TEST_F(UserDecisions, PremiumEndsOnTheLastDayOfItsMonthAndTellsTheAdmins)
{
    // 2026-01-31 local: one month is the end of February.
    qv::FakeClock late_january(system_clock::time_point(seconds(1769860800))); // 2026-01-31T12:00Z
    // from_code gives an optional; value() throws if the code is not recognised, which fails the
    // test at once.
    const auto term = decisions::PremiumTerm::from_code("m1").value();
    const auto decided =
        decisions::give_premium(Actor::chat_user(kAdmin), kAnna, term, "promote_premium_1m", late_january);
    ASSERT_TRUE(decided.ok());
    EXPECT_EQ(decided.value().outcome, DecisionOutcome::changed);
    // One month after 31 January would be 31 February, so the day is cut to the 28th, and the term
    // runs to the last second of that day.
    EXPECT_EQ(text("SELECT premium_expires_at FROM users WHERE telegram_id = 200"), "2026-02-28T23:59:59");
    // Anna was pending with role 1: giving Premium sets role 2 and approves her in the same
    // decision.
    EXPECT_EQ(
        text("SELECT role || '|' || status || '|' || premium_lifetime FROM users WHERE telegram_id = 200"),
        "2|1|0");
    EXPECT_EQ(text("SELECT action FROM log_user"), "promote_premium_1m");
    EXPECT_EQ(text("SELECT message FROM admin_notifications WHERE kind = 'premium'"),
              "⭐ Utente diventato Premium\n\n👤 Anna Rossi\n🆔 200\n📅 Durata: 1 mese");
    EXPECT_EQ(text("SELECT ref_id FROM admin_notifications WHERE kind = 'premium'"), "200");
    EXPECT_TRUE(decided.value().user_message.empty());

    // Lifetime, then back to normal: the Premium fields are cleared.
    const auto life = decisions::give_premium(
        Actor::desktop(), kAnna, *decisions::PremiumTerm::from_code("life"), "premium_lifetime", clock);
    ASSERT_TRUE(life.ok());
    EXPECT_EQ(life.value().outcome, DecisionOutcome::changed);
    // Lifetime replaces the dated term: the expiry goes back to NULL, shown as "-", and the flag
    // becomes 1, so the two are not set together.
    EXPECT_EQ(text("SELECT COALESCE(premium_expires_at, '-') || '|' || premium_lifetime FROM users WHERE "
                   "telegram_id = 200"),
              "-|1");
    ASSERT_TRUE(decisions::make_normal(Actor::desktop(), kAnna).ok());
    EXPECT_EQ(
        text("SELECT role || '|' || COALESCE(premium_expires_at, '-') || '|' || premium_lifetime FROM users "
             "WHERE telegram_id = 200"),
        "1|-|0");
    // One notice for the month and one for lifetime; going back to normal adds none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_notifications WHERE kind = 'premium'"), 2);

    // The month arithmetic and the codes.
    using std::chrono::year_month_day;
    // The day is kept if the target month has it, otherwise it becomes that month's last day. 31
    // January 2024 gives 29 February in a leap year; August plus 6 passes into the next year and
    // gives the 28th; 29 February plus 12 months gives the 28th; 15 November plus 3 keeps the
    // 15th.
    EXPECT_EQ(decisions::add_months(year_month_day{year(2024), January, day(31)}, 1),
              (year_month_day{year(2024), February, day(29)}));
    EXPECT_EQ(decisions::add_months(year_month_day{year(2025), August, day(31)}, 6),
              (year_month_day{year(2026), February, day(28)}));
    EXPECT_EQ(decisions::add_months(year_month_day{year(2024), February, day(29)}, 12),
              (year_month_day{year(2025), February, day(28)}));
    EXPECT_EQ(decisions::add_months(year_month_day{year(2025), November, day(15)}, 3),
              (year_month_day{year(2026), February, day(15)}));
    // Refused are a zero or negative count, an unknown letter, characters after the number, an
    // empty code, and "lifetime", since only "life" is the code.
    for (const char* bad : {"m0", "x1", "m-1", "m1a", "", "lifetime"})
        EXPECT_FALSE(decisions::PremiumTerm::from_code(bad).has_value()) << bad;
    // A bare "m" with no number means one month.
    EXPECT_EQ(decisions::PremiumTerm::from_code("m")->months, 1);
    EXPECT_EQ(decisions::premium_duration_label(*decisions::PremiumTerm::from_code("m12")), "annuale");
    EXPECT_EQ(decisions::premium_duration_label(*decisions::PremiumTerm::from_code("m3")), "3 mesi");
}

TEST_F(UserDecisions, AnAdminDemotedWhileTheDecisionWaitsForTheLockIsRefused)
{
    // Another process holds the write lock, demotes the admin and commits; the decision that waited for
    // the lock must see the demotion.
    ASSERT_TRUE(sb::create_tables().ok());
    // A second connection stands in for the other process. BEGIN IMMEDIATE takes SQLite's write
    // lock at once, not at the first write.
    auto other = db();
    other->exec("BEGIN IMMEDIATE");
    std::atomic<bool> done{false};
    // The result needs a starting value, which the thread overwrites; if it did not, the ok()
    // check below would fail with "not run".
    qv::Result<decisions::Decision> decided = qv::Error(qv::ErrorCode::unknown, "not run");
    std::thread decider([&] {
        decided = decisions::approve(Actor::chat_user(kAdmin), kAnna);
        done = true;
    });
    // Gives the thread time to reach the lock. The decision must also be willing to wait longer
    // than this, or it would end with an error before the commit.
    std::this_thread::sleep_for(milliseconds(300));
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is not joined,
    // which ends the whole process.
    EXPECT_FALSE(done.load()); // waiting for the lock
    other->exec("UPDATE users SET role = 1 WHERE telegram_id = 100");
    other->exec("COMMIT");
    // After the join the thread's write to `decided` is visible here, so it can be read without a
    // lock.
    decider.join();
    ASSERT_TRUE(decided.ok()) << decided.error().message;
    // If the role had been read before the lock was obtained, the administrator would still have
    // had role 4 and the approval would have gone through.
    EXPECT_EQ(decided.value().outcome, DecisionOutcome::refused);
    EXPECT_EQ(text("SELECT status FROM users WHERE telegram_id = 200"), "0");
    EXPECT_EQ(log_rows(), 0);
    EXPECT_EQ(unread_registration(), 1);
}

TEST_F(UserDecisions, TwoThreadsApprovingOneUserGiveOneChangeAndOneLogRow)
{
    // Which thread wins depends on scheduling, so the race is repeated from a fresh pending user.
    for (int round = 0; round < 5; ++round) {
        exec("UPDATE users SET status = 0, banned = 0 WHERE telegram_id = 200");
        exec("DELETE FROM log_user");
        std::atomic<int> go{0};
        qv::Result<decisions::Decision> first = qv::Error(qv::ErrorCode::unknown, "");
        qv::Result<decisions::Decision> second = qv::Error(qv::ErrorCode::unknown, "");
        // Each thread adds one to `go` and then waits until it reaches 2, so both approvals start
        // as close together as possible. A `who` of 0 stands for the desktop.
        auto run = [&](qv::Result<decisions::Decision>& out, std::int64_t who) {
            go.fetch_add(1);
            while (go.load() < 2)
                std::this_thread::yield();
            out = decisions::approve(who == 0 ? Actor::desktop() : Actor::chat_user(who), kAnna);
        };
        std::thread a([&] { run(first, kAdmin); });
        std::thread b([&] { run(second, 0); });
        a.join();
        b.join();
        // The thread that loses the race must not fail because of the lock: it waits, then finds
        // the user already approved.
        ASSERT_TRUE(first.ok() && second.ok());
        const int changed = (first.value().outcome == DecisionOutcome::changed) +
                            (second.value().outcome == DecisionOutcome::changed);
        const int unchanged = (first.value().outcome == DecisionOutcome::unchanged) +
                              (second.value().outcome == DecisionOutcome::unchanged);
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(unchanged, 1);
        EXPECT_EQ(log_rows(), 1);
        // The sum counts the empty texts. Exactly one means that only the thread that made the
        // change has a message, so the user is not greeted twice.
        EXPECT_EQ(first.value().user_message.empty() + second.value().user_message.empty(), 1);
    }
}

TEST_F(UserDecisions, ARequestIsStoredPendingWithItsNoticeUnlessTheUserIsBannedOrIn)
{
    // Longer than the notice allows: the row keeps all 200 characters, while the notice shows 180
    // and then three dots.
    const std::string long_text(200, 'x');
    auto stored = decisions::submit_request(300, "Nuovo", "", "nuovo", long_text);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored.value(), decisions::RequestOutcome::stored);
    EXPECT_EQ(text("SELECT status || '|' || banned || '|' || role || '|' || request_text FROM users WHERE "
                   "telegram_id = 300"),
              "0|0|1|" + long_text);
    EXPECT_EQ(text("SELECT message FROM admin_notifications WHERE ref_id = '300'"),
              "Utente 300: " + std::string(180, 'x') + "...");
    EXPECT_EQ(text("SELECT title FROM admin_notifications WHERE ref_id = '300'"),
              "Nuova richiesta di registrazione");

    // A removed request may ask again; a banned or approved user may not.
    exec("UPDATE users SET status = -1 WHERE telegram_id = 300");
    // The empty first name does not erase the stored one, so "Nuovo" stays, while the request text
    // is replaced and the status goes from -1 back to 0.
    stored = decisions::submit_request(300, "", "", "", "di nuovo");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value(), decisions::RequestOutcome::stored);
    EXPECT_EQ(
        text("SELECT status || '|' || first_name || '|' || request_text FROM users WHERE telegram_id = 300"),
        "0|Nuovo|di nuovo");
    // Counted after both stored requests, so any increase would come from the two refused ones
    // below.
    const auto notices = count("SELECT COUNT(*) FROM admin_notifications");
    // This user is approved as well as banned (status 1, banned 1), so the answer shows that the
    // ban is reported ahead of the approval.
    EXPECT_EQ(decisions::submit_request(kBannedAdmin, "", "", "", "x").value(),
              decisions::RequestOutcome::banned);
    EXPECT_EQ(decisions::submit_request(kAdmin, "", "", "", "x").value(),
              decisions::RequestOutcome::already_approved);
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_notifications"), notices);
    // A stored request has role 1, as user 300 shows; a refused one must leave the administrator's
    // role 4 as it was.
    EXPECT_EQ(text("SELECT role FROM users WHERE telegram_id = 100"), "4");
}

} // namespace
