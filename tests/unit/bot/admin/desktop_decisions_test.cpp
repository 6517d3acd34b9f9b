// The desktop's decisions on a bot user in both scopes: what each writes (the users row, or the bot's
// access row and the global row untouched), the text the user gets, a row changed since it was shown, the
// role changes and the Premium notice.

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/admin/user_decisions.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/outbox.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"

namespace {

namespace sb = qv::storage::bot;
namespace ba = qv::bot::admin;
using ba::DecisionOutcome;
using ba::DesktopAction;

// Doubles as the bot_key of the access rows and as the scope argument of the decision calls. An
// empty scope string means the global scope, so passing this or "" is what selects the table under
// test.
const std::string kBot(40, 'b');

class DesktopUserDecisions : public ::testing::Test
{
protected:
    // Members are built before this body runs, so the temporary root exists by the time the tables
    // are created. Both resets come first, so that a path or a "schema ready" mark kept from an
    // earlier test cannot stand in for this one's database.
    DesktopUserDecisions()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
    }

    // The body runs before root is destroyed, so the process-wide state is cleared while the
    // directory still exists and the next test starts from nothing.
    ~DesktopUserDecisions() override
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and
    // the calling test goes on.
    static void exec(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    static std::string text(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        SQLite::Statement q(*db.value(), sql);
        if (!q.executeStep())
            return "<none>";
        std::string out;
        for (int i = 0; i < q.getColumnCount(); ++i)
            out += (i ? "|" : "") +
                   (q.getColumn(i).isNull() ? std::string("<null>") : q.getColumn(i).getString());
        return out;
    }

    // joined_at follows the status: it is set for status 1 and NULL for any other, so a seeded row
    // starts consistent. An empty username is stored as '' and not as NULL. The values are pasted
    // into the SQL, so a username must hold no single quote.
    static void user(std::int64_t id, const std::string& username, int status, int banned, int role)
    {
        exec("INSERT INTO users (telegram_id, first_name, username, status, banned, role, request_date, "
             "joined_at) "
             "VALUES (" +
             std::to_string(id) + ", 'U', '" + username + "', " + std::to_string(status) + ", " +
             std::to_string(banned) + ", " + std::to_string(role) + ", '2026-01-01', " +
             (status == 1 ? "'2026-01-02'" : "NULL") + ")");
    }

    qv::test::TempDataRoot root;
    qv::FakeClock clock;
};

TEST_F(DesktopUserDecisions, EachDecisionWritesItsScopeAndTellsTheUser)
{
    // One row runs in both scopes from the same starting values. The scopes differ in what is
    // compared afterwards: global_after is read from users, access_after from bot_user_access.
    struct Case
    {
        DesktopAction action;
        int status, banned, role; // the row before
        const char* global_after; // status|banned|role|joined_at set, global scope
        const char* access_after; // status|banned, bot scope
        const char* log;
        const char* message;
    };

    // The starting rows are chosen so that a column moves. Remove starts from status 1, banned 1,
    // role 3 with joined_at set and must end as "0|0|1|0": waiting again, no longer banned, role
    // back to 1, joined_at cleared. Ban and unban change the banned column alone. Remove is logged
    // as "delete", the same word as delete_request.
    const Case cases[] = {
        {DesktopAction::approve,
         0,
         0,
         1,
         "1|0|1|1",
         "1|0",
         "approve",
         "✅ Complimenti @{u}, la tua richiesta è stata **accettata**! Benvenuto 🙂"},
        {DesktopAction::reject,
         0,
         0,
         1,
         "0|1|1|0",
         "0|1",
         "reject",
         "❌ @{u}, la tua richiesta è stata _rifiutata_ e sei stato bannato."},
        {DesktopAction::delete_request,
         0,
         0,
         3,
         "-1|0|1|0",
         "-1|0",
         "delete",
         "⚠️ @{u}, la tua richiesta è stata _eliminata_ dall’amministrazione."},
        {DesktopAction::ban,
         1,
         0,
         1,
         "1|1|1|1",
         "1|1",
         "ban",
         "❌ @{u}, sei stato _bannato_ dall’amministrazione."},
        {DesktopAction::unban,
         1,
         1,
         1,
         "1|0|1|1",
         "1|0",
         "unban",
         "✅ @{u}, il tuo accesso è stato _ripristinato_."},
        {DesktopAction::remove,
         1,
         1,
         3,
         "0|0|1|0",
         "0|0",
         "delete",
         "⚠️ @{u}, sei stato _rimosso_ dall’elenco degli utenti registrati. La richiesta torna in attesa "
         "di "
         "approvazione."},
    };
    // Raised before use, so the twelve runs take 1001 to 1012 and never share a user or a log row.
    // The global run comes first in each pair and so gets the odd id without a username; the bot
    // run gets the even one with it.
    std::int64_t id = 1000;
    for (const auto& c : cases) {
        for (const bool bot : {false, true}) {
            SCOPED_TRACE(std::string(ba::desktop_action_name(c.action)) + (bot ? " bot" : " global"));
            ++id;
            // Without a username the user is named by the id.
            const std::string username = id % 2 == 0 ? "user_" + std::to_string(id) : "";
            user(id, username, c.status, c.banned, c.role);
            if (bot)
                exec("INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, created_at, "
                     "updated_at) "
                     "VALUES (" +
                     std::to_string(id) + ", '" + kBot + "', " + std::to_string(c.status) + ", " +
                     std::to_string(c.banned) + ", 'x', 'x')");
            // Taken after seeding and before the decision, to prove in the bot scope that the
            // global row did not move.
            const std::string before =
                text("SELECT status, banned, role, joined_at IS NOT NULL FROM users WHERE "
                     "telegram_id = " +
                     std::to_string(id));
            // The seen row repeats the seeded values, so the call is not stale and the decision
            // itself is tested.
            const auto d = ba::decide_from_desktop(
                c.action, id, bot ? kBot : "", ba::SeenRow{c.status, c.banned, c.role});
            ASSERT_TRUE(d.ok()) << d.error().message;
            EXPECT_EQ(d.value().outcome, DecisionOutcome::changed);
            std::string expected = c.message;
            // The text is Markdown, where a bare underscore opens italics, so the one in the
            // username must come out escaped: user_1002 is expected as user\_1002. A user without
            // a username appears as @1001.
            const std::string name = username.empty() ? std::to_string(id) : "user\\_" + std::to_string(id);
            expected.replace(expected.find("{u}"), 3, name);
            EXPECT_EQ(d.value().user_message, expected);
            // The message is queued in the decision's own commit.
            const auto queued = sb::list_outbox(d.value().batch);
            ASSERT_TRUE(queued.ok());
            ASSERT_EQ(queued.value().size(), 1u);
            EXPECT_EQ(queued.value()[0].user_id, id);
            EXPECT_EQ(queued.value()[0].text, expected);
            EXPECT_EQ(queued.value()[0].status, "pending");
            EXPECT_NE(queued.value()[0].random_id, 0);
            const std::string row =
                "SELECT status, banned, role, joined_at IS NOT NULL FROM users WHERE telegram_id = " +
                std::to_string(id);
            if (bot) {
                EXPECT_EQ(text(row), before); // the global row stays
                EXPECT_EQ(text("SELECT status, banned FROM bot_user_access WHERE telegram_id = " +
                               std::to_string(id)),
                          c.access_after);
            } else {
                EXPECT_EQ(text(row), c.global_after);
            }
            // The log row is written in both scopes, and its admin_id is NULL for a decision made
            // on the desktop.
            EXPECT_EQ(text("SELECT action, admin_id FROM log_user WHERE user_id = " + std::to_string(id)),
                      std::string(c.log) + "|<null>");
        }
    }
}

TEST_F(DesktopUserDecisions, ARowChangedSinceItWasShownWritesNothing)
{
    user(7, "dario", 0, 1, 1); // banned in the chat after the list showed him waiting
    exec("INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, created_at, updated_at) VALUES "
         "(7, '" +
         kBot + "', 0, 1, 'x', 'x')");
    // Both stored rows have banned 1 while the caller claims to have seen 0, so either scope must
    // notice the difference in its own table.
    for (const std::string& scope : {std::string(), kBot}) {
        SCOPED_TRACE(scope.empty() ? "global" : "bot");
        const auto d = ba::decide_from_desktop(DesktopAction::approve, 7, scope, ba::SeenRow{0, 0, 1});
        // Staleness is a successful result with a flag and not an error, so a caller has to look
        // at stale as well as ok().
        ASSERT_TRUE(d.ok());
        EXPECT_TRUE(d.value().stale);
        EXPECT_TRUE(d.value().user_message.empty());
        const auto r = ba::change_role_from_desktop(7, scope, 3, std::nullopt, clock, ba::SeenRow{0, 0, 1});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.value().stale);
    }
    // Four calls were refused by now, two per scope. Neither row moved, and neither the log nor
    // the outbox gained an entry.
    EXPECT_EQ(text("SELECT status, banned, role FROM users WHERE telegram_id = 7"), "0|1|1");
    EXPECT_EQ(text("SELECT status, banned FROM bot_user_access WHERE telegram_id = 7"), "0|1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM log_user"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM bot_outbox"), "0");
    // As shown now, the decision goes through.
    const auto d = ba::decide_from_desktop(DesktopAction::approve, 7, "", ba::SeenRow{0, 1, 1});
    // The seen row now says banned 1, as stored. Approving a banned user is therefore accepted; it
    // was the mismatch that stopped the earlier calls, not the ban.
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value().outcome, DecisionOutcome::changed);
}

TEST_F(DesktopUserDecisions, RoleChangesFollowTheScope)
{
    // The 31st is picked because February has no such day, which forces the expiry to be cut to
    // the month's last. Noon leaves hours on both sides before the date would change.
    const qv::FakeClock january(std::chrono::sys_days{std::chrono::year(2026) / 1 / 31} +
                                std::chrono::hours(12));
    // Role 2 is Premium. anna holds it with an expiry and carla for life, while bea is a normal
    // user with no access row, so the bot-scope change has to create hers.
    user(1, "anna", 1, 0, 2);
    exec("UPDATE users SET premium_expires_at = '2026-05-01T23:59:59' WHERE telegram_id = 1");
    user(2, "bea", 1, 0, 1);
    user(3, "carla", 1, 0, 2);
    exec("UPDATE users SET premium_lifetime = 1 WHERE telegram_id = 3");
    exec("INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, created_at, updated_at) VALUES "
         "(3, '" +
         kBot + "', 1, 0, 'x', 'x')");
    // Global, another role for a Premium user: the Premium data goes.
    auto r = ba::change_role_from_desktop(1, "", 3, std::nullopt, january);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text("SELECT role, premium_expires_at, premium_lifetime FROM users WHERE telegram_id = 1"),
              "3|<null>|0");
    // Premium in a bot scope: the override and the global row, from today (31 January + 1 month).
    ba::PremiumTerm month;
    // The term is left at its defaults, which amount to one month, as the "1 mese" in the notice
    // and in the log shows.
    r = ba::change_role_from_desktop(2, kBot, 2, month, january);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().outcome, DecisionOutcome::changed);
    EXPECT_EQ(text("SELECT role_override, status FROM bot_user_access WHERE telegram_id = 2"), "2|1");
    // Premium granted in a bot scope reaches the global row too. 31 January plus one month is cut
    // to 28 February, and the term runs to the last second of that day.
    EXPECT_EQ(text("SELECT role, status, banned, premium_expires_at FROM users WHERE telegram_id = 2"),
              "2|1|0|2026-02-28T23:59:59");
    EXPECT_EQ(r.value().admin_notice, "⭐ Utente diventato Premium\n\n👤 U (@bea)\n🆔 2\n📅 Durata: 1 mese");
    // The helper reads only the first row, so the descending order makes this the newest log
    // entry.
    EXPECT_EQ(text("SELECT action FROM log_user WHERE user_id = 2 ORDER BY id DESC"), "premium_1 mese");
    EXPECT_EQ(text("SELECT COUNT(*) FROM admin_notifications WHERE kind = 'premium' AND ref_id = '2'"), "1");
    // Another role in a bot scope changes only the override.
    r = ba::change_role_from_desktop(3, kBot, 4, std::nullopt, january);
    // Unlike Premium, role 4 stays within the bot: carla's global row keeps role 2 and its
    // lifetime flag.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text("SELECT role_override FROM bot_user_access WHERE telegram_id = 3"), "4");
    EXPECT_EQ(text("SELECT role, premium_lifetime FROM users WHERE telegram_id = 3"), "2|1");
    // "Normale" in a bot scope: the override 1, and the global row normal and approved.
    r = ba::make_normal_from_desktop(3, kBot);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text("SELECT role_override FROM bot_user_access WHERE telegram_id = 3"), "1");
    EXPECT_EQ(text("SELECT role, premium_lifetime, status FROM users WHERE telegram_id = 3"), "1|0|1");
    // A custom day and its label.
    ba::PremiumTerm day;
    // With kind date the term ends on the given day itself and no months are added. The day equals
    // the clock's own date here, and the expiry is still the end of that day.
    day.kind = ba::PremiumTerm::Kind::date;
    day.day = std::chrono::year(2026) / 1 / 31;
    EXPECT_EQ(ba::desktop_premium_label(day), "31/01/2026");
    EXPECT_EQ(ba::premium_expiry(day, january), "2026-01-31T23:59:59");
}

// Adding months to a year_month_day in std::chrono keeps the day number even when the month lacks
// it, so 31 January plus one month would be an invalid 31 February. add_months must cut it to the
// last day.
TEST_F(DesktopUserDecisions, AddMonthsKeepsTheDayOrTheMonthsLast)
{
    using namespace std::chrono;

    struct Case
    {
        year_month_day base;
        int months;
        year_month_day expected;
    };

    // The rows cover a common and a leap February, a change of year, a 29 February landing in a
    // common year, a day that needs no cut, and a negative count going backwards.
    const Case cases[] = {
        {year(2026) / 1 / 31, 1, year(2026) / 2 / 28},
        {year(2024) / 1 / 31, 1, year(2024) / 2 / 29},
        {year(2025) / 8 / 31, 6, year(2026) / 2 / 28},
        {year(2024) / 2 / 29, 12, year(2025) / 2 / 28},
        {year(2025) / 11 / 15, 3, year(2026) / 2 / 15},
        {year(2026) / 3 / 31, -1, year(2026) / 2 / 28},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ba::add_months(c.base, c.months), c.expected);
}

TEST_F(DesktopUserDecisions, ThePremiumNoticeGoesToTheAdminsInIdOrderAndAFailureEndsIt)
{
    // Role 4 marks the admins. The higher id is inserted first, so a result of 40 before 50 comes
    // from ordering by id and not from insertion order.
    user(50, "elena", 1, 0, 4);
    user(40, "fabio", 1, 0, 4);
    user(45, "gino", 1, 1, 4); // banned: not told
    user(2, "bea", 1, 0, 1);
    ba::PremiumTerm months;
    months.months = 3;
    const auto r = ba::change_role_from_desktop(2, "", 2, months, clock);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // No message is queued for the user himself, so batch stays 0; the admins' messages are under
    // notice_batch.
    EXPECT_EQ(r.value().batch, 0);
    const auto notice = sb::list_outbox(r.value().notice_batch);
    ASSERT_TRUE(notice.ok());
    ASSERT_EQ(notice.value().size(), 2u);
    EXPECT_EQ(notice.value()[0].user_id, 40);
    EXPECT_EQ(notice.value()[1].user_id, 50);
    EXPECT_EQ(notice.value()[0].text, r.value().admin_notice);
    EXPECT_EQ(text("SELECT kind, stop_on_failure FROM bot_outbox_batches WHERE id = " +
                   std::to_string(r.value().notice_batch)),
              "notice|1");
    // The first admin cannot be told: the second is not.
    const auto first = sb::claim_outbox_entry("1:t", std::chrono::seconds(60), {});
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_EQ(first.value()->user_id, 40);
    // The end is given under the same owner, "1:t", that claimed the entry. Marking it failed in a
    // batch with stop_on_failure is what cancels the entries still waiting.
    ASSERT_TRUE(sb::finish_outbox_entry(
                    first.value()->id, "1:t", {sb::OutboxEndKind::failed, "Utente ha bloccato il bot", {}})
                    .value());
    const auto after = sb::list_outbox(r.value().notice_batch).value();
    EXPECT_EQ(after[1].status, "cancelled");
    // The claim succeeds but is empty: the cancelled entry is not handed out. The batch then
    // counts as done, although nobody was told.
    EXPECT_FALSE(sb::claim_outbox_entry("1:t", std::chrono::seconds(60), {}).value());
    EXPECT_EQ(
        text("SELECT state FROM bot_outbox_batches WHERE id = " + std::to_string(r.value().notice_batch)),
        "done");
}

} // namespace
