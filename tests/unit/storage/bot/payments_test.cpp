/*
 * Follows Telegram Stars payments from a priced plan through a pending payment to its completion,
 * which updates the payment, the user, the wallet and the ledger together. The tests use the
 * payment's payload as the key throughout, and check that a repeated, mismatched or simultaneous
 * completion never credits twice. The rest covers Premium expiry notices, summaries, stored state
 * and the ban on calls from the bot's loop. Results are checked through the returned values and by
 * SQL on separate connections.
 */
#include <atomic>
#include <map>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/blocking_check.h"
#include "bot_db_fixture.h"
#include "storage/bot/payments.h"

namespace qv::storage::bot {
namespace {

using namespace std::chrono_literals;

// Keeps no connection as a member: each helper gets one for its own call, so none belonging to the
// fixture is carried across the fork in the process test.
class BotPayments : public test_support::BotDbTest
{
protected:
    BotPayments() { EXPECT_TRUE(create_tables().ok()); }

    long long scalar(const std::string& sql)
    {
        auto conn = std::move(connect_bot_db()).value();
        return count(*conn, sql);
    }

    std::string text(const std::string& sql)
    {
        auto conn = std::move(connect_bot_db()).value();
        auto value = conn->execAndGet(sql);
        // Makes SQL NULL visible, so a test can tell "no end date" from an empty text.
        return value.isNull() ? std::string("<null>") : value.getString();
    }

    void exec(const std::string& sql)
    {
        auto conn = std::move(connect_bot_db()).value();
        conn->exec(sql);
    }

    // An empty expires is stored as NULL, not as an empty text. Status is fixed at 1.
    void add_user(std::int64_t id, int role, int banned = 0, const std::string& expires = "")
    {
        exec("INSERT INTO users (telegram_id, status, banned, request_date, role, premium_expires_at) VALUES "
             "(" +
             std::to_string(id) + ", 1, " + std::to_string(banned) + ", 'd', " + std::to_string(role) + ", " +
             (expires.empty() ? std::string("NULL") : "'" + expires + "'") + ")");
    }

    // The code doubles as the label, which is why a completed payment reports the label "p". The
    // plan is enabled at once, with sort order 1.
    void plan(const std::string& code,
              std::int64_t stars,
              std::int64_t days,
              const std::string& kind = "premium",
              bool lifetime = false)
    {
        ASSERT_TRUE(upsert_payment_product({code, code, kind, days, lifetime, stars, true, 1, 0, ""}).ok());
    }

    // For completions expected to return a result, even a refusal such as a wrong amount. Tests
    // that expect an error call complete_star_payment themselves, since an error here fails the
    // test.
    Completion complete(const std::string& payload, std::int64_t amount, const std::string& charge = "")
    {
        StarPayment paid;
        // Each payload gets its own charge id by default, because an id already used by another
        // payment makes the completion fail.
        paid.telegram_payment_charge_id = charge.empty() ? "ch-" + payload : charge;
        paid.total_amount = amount;
        paid.raw_json = R"({"total_amount":)" + std::to_string(amount) + "}";
        auto done = complete_star_payment(payload, paid);
        EXPECT_TRUE(done.ok()) << done.error().message;
        // After a failure an empty Completion is returned, so the test goes on without reading a
        // missing value.
        return done.ok() ? std::move(done).value() : Completion{};
    }

    static std::string iso(pyforms::TimePoint when) { return pyforms::iso_micro(when); }
};

TEST_F(BotPayments, DefaultPlansAreUnpricedUntilAnAdminSellsOne)
{
    const auto all = list_payment_products(false).value();
    ASSERT_EQ(all.size(), 5U);
    EXPECT_EQ(all[0]["code"], "premium_1m");
    EXPECT_EQ(all[4]["lifetime"], 1);
    // Without an argument only plans on sale are listed; false lists them all, and the five
    // defaults start unsold.
    EXPECT_TRUE(list_payment_products().value().empty());
    // A blank label falls back to the code and a blank kind to "premium".
    ASSERT_TRUE(upsert_payment_product({"premium_1m", "", "", 30, false, 50, true, 10, 0, " "}).ok());
    const auto sold = list_payment_products().value();
    ASSERT_EQ(sold.size(), 1U);
    EXPECT_EQ(sold[0]["label"], "premium_1m");
    EXPECT_EQ(sold[0]["kind"], "premium");
    // A deleted default does not come back while other plans exist.
    EXPECT_EQ(delete_payment_product("premium_3m").value().second, "Piano eliminato.");
    EXPECT_EQ(list_payment_products(false).value().size(), 4U);
    // A blank code is answered with a message inside a successful result, not with an error.
    EXPECT_EQ(delete_payment_product(" ").value().second, "Codice piano non valido.");
}

TEST_F(BotPayments, APlanWithAnyPaymentIsOnlyDisabled)
{
    plan("p", 10, 30);
    ASSERT_GT(create_pending_payment(1, "p", "pay-1", 10).value(), 0);
    // 9 Stars against a price of 10 marks the payment failed. Even such a payment is history, so
    // the plan below is disabled and its row kept, while the delete still reports success.
    EXPECT_EQ(complete("pay-1", 9).label, "Importo Stars non valido");
    const auto [done, message] = delete_payment_product("p").value();
    EXPECT_TRUE(done);
    EXPECT_EQ(message, "Piano con storico pagamenti disattivato.");
    EXPECT_EQ(get_payment_product("p").value().value()["enabled"], 0);
}

TEST_F(BotPayments, LegacyImportNeverOverwritesAPlan)
{
    plan("keep", 77, 30);
    // ordered_json keeps the entries as written, which matters for sort_order: "topup" stands at
    // position 3 counting from 0, and its sort_order of 0 is replaced by 3. An empty key takes the
    // code from its entry, and an entry that is no object, "x", gives a plan with 0 Stars.
    const auto legacy = nlohmann::ordered_json::parse(
        R"({"keep": {"stars": 5}, "": {"code": "named", "stars": 9, "enabled": true}, "x": 3, "topup": {"kind": "balance", "stars": 250, "sort_order": 0}})");
    ASSERT_TRUE(sync_payment_products_from_config(legacy).ok());
    EXPECT_EQ(get_payment_product("keep").value().value()["stars"], 77);
    EXPECT_EQ(get_payment_product("named").value().value()["stars"], 9);
    EXPECT_EQ(get_payment_product("x").value().value()["stars"], 0);
    EXPECT_EQ(get_payment_product("topup").value().value()["kind"], "balance");
    EXPECT_EQ(get_payment_product("topup").value().value()["sort_order"], 3);
}

TEST_F(BotPayments, AnInvoiceRegistersAStrangerPendingAndKeepsItsFirstRow)
{
    plan("p", 10, 30);
    // User 9 is unknown, so the names given here create a row with status 0. The username loses
    // its "@".
    const auto id = create_pending_payment(9, "p", "pay-9", 10, {"Eve", "", "@eve"}).value();
    EXPECT_EQ(scalar("SELECT status FROM users WHERE telegram_id = 9"), 0);
    EXPECT_EQ(text("SELECT username FROM users WHERE telegram_id = 9"), "eve");
    EXPECT_EQ(text("SELECT request_text FROM users WHERE telegram_id = 9"), "Pagamento Telegram Stars");
    // The same payload returns the id of the first row, and the new price of 99 is ignored: the
    // stored 10 stays.
    EXPECT_EQ(create_pending_payment(9, "p", "pay-9", 99).value(), id);
    EXPECT_EQ(scalar("SELECT stars FROM bot_payments"), 10);
    ASSERT_TRUE(create_pending_payment(10, "p", "pay-10", 10).ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE telegram_id = 10"), 0); // no name: no user row
    ASSERT_TRUE(mark_payment_invoice_sent("pay-9", 555).ok());
    EXPECT_EQ(get_payment_by_payload("pay-9").value().value()["invoice_message_id"], 555);
}

TEST_F(BotPayments, CompletionAppliesOnceAndRefusesAWrongAmount)
{
    plan("p", 50, 30);
    ASSERT_TRUE(create_pending_payment(3, "p", "a", 50).ok());
    // An unknown payload is a successful result with an explaining label, not an error.
    EXPECT_EQ(complete_star_payment("nope", {}).value().label, "Pagamento non riconosciuto");
    // One Star too few: the payment turns to failed and no user gets role 2.
    const auto wrong = complete("a", 49);
    EXPECT_FALSE(wrong.activated);
    EXPECT_EQ((*wrong.payment)["status"], "failed");
    EXPECT_EQ(text("SELECT status FROM bot_payments"), "failed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE role = 2"), 0);
    // A failed payment is not final. The right amount for the same payload and charge id still
    // activates it.
    const auto first = complete("a", 50);
    EXPECT_TRUE(first.activated);
    EXPECT_EQ(first.label, "p");
    EXPECT_EQ((*first.payment)["status"], "paid");
    // The repeat reports the payment as paid but not as activated, and adds no second ledger row.
    // Callers must therefore look at activated, not at the status, to know whether this call
    // applied it.
    const auto again = complete("a", 50);
    EXPECT_FALSE(again.activated);
    EXPECT_EQ((*again.payment)["status"], "paid");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_wallet_ledger"), 1);
    const auto wallet = get_user_wallet(3).value();
    EXPECT_EQ(wallet["total_paid_stars"], 50);
    // A plan is paid and spent in one go, 50 in and 50 out, so the balance stays 0.
    EXPECT_EQ(wallet["total_spent_stars"], 50);
    EXPECT_EQ(wallet["balance_stars"], 0);
    // The pending payment carried no name and created no user, so completion itself must add user
    // 3, with status 1 and role 2.
    EXPECT_EQ(scalar("SELECT role FROM users WHERE telegram_id = 3"), 2);
    EXPECT_EQ(scalar("SELECT status FROM users WHERE telegram_id = 3"), 1);
}

TEST_F(BotPayments, ExtensionStartsFromTheLaterOfNowAndTheStoredEnd)
{
    plan("m", 10, 30);
    plan("zero", 10, 0);
    const auto now = std::chrono::system_clock::now();
    add_user(1, 2, 0, iso(now + 24h * 10));
    add_user(2, 2, 0, iso(now - 24h));
    add_user(3, 1, 0, "not a time");
    add_user(4, 1);
    // User 1 has 10 days left and gets 10 + 30 = 40. User 2 ended a day ago and user 3 has an
    // unreadable end, so both count 30 from now. User 4 buys a plan of 0 days and still gets one
    // day.
    const std::pair<std::int64_t, std::chrono::hours> cases[] = {
        {1, 24h * 40}, {2, 24h * 30}, {3, 24h * 30}, {4, 24h}};
    for (const auto& [user, ahead] : cases) {
        const std::string payload = "x" + std::to_string(user);
        ASSERT_TRUE(create_pending_payment(user, user == 4 ? "zero" : "m", payload, 10).ok());
        const auto done = complete(payload, 10);
        ASSERT_TRUE(done.activated) << user;
        const auto end = pyforms::parse_iso((*done.payment)["premium_expires_at"].get<std::string>());
        ASSERT_TRUE(end.has_value());
        // Completion reads the clock later than this test did, so the ends are compared within a
        // minute.
        EXPECT_LT(std::chrono::abs(*end - (now + ahead)), 60s) << user;
        EXPECT_EQ((*done.payment)["premium_expires_at"].get<std::string>().size(),
                  26U); // six fraction digits
    }
}

TEST_F(BotPayments, LifetimeAndTimedPlansSwitchTheLifetimeFlag)
{
    plan("life", 10, 0, "premium", true);
    plan("m", 10, 30);
    add_user(1, 1);
    // Lifetime clears the end date and sets the flag; the timed plan bought next does the reverse.
    // If both stayed set, the two would contradict each other.
    ASSERT_TRUE(create_pending_payment(1, "life", "l", 10).ok());
    ASSERT_TRUE(complete("l", 10).activated);
    EXPECT_EQ(text("SELECT premium_expires_at FROM users"), "<null>");
    EXPECT_EQ(scalar("SELECT premium_lifetime FROM users"), 1);
    ASSERT_TRUE(create_pending_payment(1, "m", "t", 10).ok());
    ASSERT_TRUE(complete("t", 10).activated);
    EXPECT_NE(text("SELECT premium_expires_at FROM users"), "<null>");
    EXPECT_EQ(scalar("SELECT premium_lifetime FROM users"), 0);
}

// A payment records the Premium paid for, but never demotes staff, never lifts a ban, and a top-up
// changes no role.
TEST_F(BotPayments, PaymentsKeepRolesAndBans)
{
    plan("m", 10, 30);
    plan("topup", 250, 0, "balance");
    // User 1 is staff with role 4, user 2 is banned with role 1, and user 3 only tops up. Role 4
    // stays, user 2 goes to role 2 but remains banned, and user 3 keeps role 1 with no end date.
    add_user(1, 4);
    add_user(2, 1, 1);
    add_user(3, 1);
    ASSERT_TRUE(create_pending_payment(1, "m", "admin", 10).ok());
    ASSERT_TRUE(create_pending_payment(2, "m", "banned", 10).ok());
    ASSERT_TRUE(create_pending_payment(3, "topup", "top", 250).ok());
    ASSERT_TRUE(complete("admin", 10).activated);
    ASSERT_TRUE(complete("banned", 10).activated);
    const auto top = complete("top", 250);
    ASSERT_TRUE(top.activated);
    EXPECT_EQ((*top.payment)["balance_stars_delta"], 250);
    EXPECT_EQ(scalar("SELECT role FROM users WHERE telegram_id = 1"), 4);
    EXPECT_NE(text("SELECT premium_expires_at FROM users WHERE telegram_id = 1"), "<null>");
    EXPECT_EQ(scalar("SELECT banned FROM users WHERE telegram_id = 2"), 1);
    EXPECT_EQ(scalar("SELECT role FROM users WHERE telegram_id = 2"), 2);
    EXPECT_EQ(scalar("SELECT role FROM users WHERE telegram_id = 3"), 1);
    EXPECT_EQ(text("SELECT premium_expires_at FROM users WHERE telegram_id = 3"), "<null>");
    // A top-up stays in the wallet: 250 paid and a balance of 250, with a credit in the ledger,
    // unlike a plan, whose Stars are spent at once.
    const auto wallet = get_user_wallet(3).value();
    EXPECT_EQ(wallet["balance_stars"], 250);
    EXPECT_EQ(wallet["total_paid_stars"], 250);
    EXPECT_EQ(text("SELECT direction || ' ' || reason FROM bot_wallet_ledger WHERE user_id = 3"),
              "credit stars_topup");
}

TEST_F(BotPayments, AChargeIdOfAnotherPaymentRollsTheWholeCompletionBack)
{
    plan("m", 10, 30);
    ASSERT_TRUE(create_pending_payment(1, "m", "one", 10).ok());
    ASSERT_TRUE(create_pending_payment(2, "m", "two", 10).ok());
    ASSERT_TRUE(complete("one", 10, "same").activated);
    // Built by hand because the helper would count the expected error as a test failure.
    StarPayment paid;
    paid.telegram_payment_charge_id = "same";
    paid.total_amount = 10;
    EXPECT_FALSE(complete_star_payment("two", paid).ok());
    // Still "pending", not "failed": unlike a wrong amount, this is an error that undoes the whole
    // transaction, including the ledger row and the new user 2.
    EXPECT_EQ(text("SELECT status FROM bot_payments WHERE payload = 'two'"), "pending");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_wallet_ledger"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE telegram_id = 2"), 0);
}

/// 1 when this call activated the payment, 0 when it did not, 100 on a failure (so any failure shows).
int attempt(const StarPayment& paid)
{
    // Uses one fixed payload, so the four callers compete for the same payment.
    auto done = complete_star_payment("race", paid);
    return !done.ok() ? 100 : done.value().activated ? 1 : 0;
}

TEST_F(BotPayments, TwoThreadsAndTwoProcessesActivateOnce)
{
    plan("m", 50, 30);
    ASSERT_TRUE(create_pending_payment(7, "m", "race", 50).ok());
    // Forked before this test starts its threads, because only the calling thread lives on in a
    // child. Parent and child then each make two attempts.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StarPayment paid;
        paid.telegram_payment_charge_id = "ch";
        paid.total_amount = 50;
        int activated = 0;
        std::thread other([&] { activated += attempt(paid); });
        activated += attempt(paid);
        other.join();
        ::_exit(activated);
    }
    StarPayment paid;
    paid.telegram_payment_charge_id = "ch";
    paid.total_amount = 50;
    std::atomic<int> here{0};
    std::thread t1([&] { here += attempt(paid); });
    std::thread t2([&] { here += attempt(paid); });
    t1.join();
    t2.join();
    int status = 0;
    // The joins and this wait come before the checks, so all four attempts are finished. WIFEXITED
    // rules out a child that died from a signal and has no exit code to read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Just one of the four may report 1. The child's sum is at most 200 for two failures, which
    // fits the 8 bits of an exit status.
    EXPECT_EQ(here.load() + WEXITSTATUS(status), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_wallet_ledger"), 1);
    EXPECT_EQ(scalar("SELECT total_paid_stars FROM bot_wallets WHERE user_id = 7"), 50);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_payments WHERE status = 'paid'"), 1);
}

TEST_F(BotPayments, ExpiryEventsOnAFixedClock)
{
    // The time is passed in, so the notices depend on this value and not on the day the test runs.
    const auto now = *pyforms::parse_iso("2026-06-01T12:00:00");
    // 6 days left gives "warn7", 1 day "warn2", and an end one hour ago "expired". User 4's
    // unreadable end and user 5's lifetime flag give no event.
    add_user(1, 2, 0, iso(now + 24h * 6));
    add_user(2, 2, 0, iso(now + 24h));
    add_user(3, 2, 0, iso(now - 1h));
    add_user(4, 2, 0, "garbage");
    add_user(5, 2, 0, iso(now + 24h * 30));
    add_user(6, 2, 1, iso(now - 1h)); // banned: no event
    exec("UPDATE users SET premium_lifetime = 1 WHERE telegram_id = 5");
    auto events_at = [&](pyforms::TimePoint when) {
        std::map<std::int64_t, std::string> out;
        // Keyed by user, so the map holds a single event for each; a second row for the same user
        // would replace the first.
        for (const auto& row : list_premium_subscription_events(when).value())
            out[row["telegram_id"].get<std::int64_t>()] = row["event"].get<std::string>();
        return out;
    };
    EXPECT_EQ(events_at(now),
              (std::map<std::int64_t, std::string>{{1, "warn7"}, {2, "warn2"}, {3, "expired"}}));
    ASSERT_TRUE(mark_premium_notice(1, "warn7").ok());
    // An unknown notice name is accepted without an error.
    ASSERT_TRUE(mark_premium_notice(1, "bogus").ok());
    EXPECT_EQ(events_at(now).count(1), 0U);
    // Five days later user 1 has one day left. Having marked "warn7" must not silence "warn2",
    // since each notice is remembered separately.
    EXPECT_EQ(events_at(now + 24h * 5).at(1), "warn2");
    ASSERT_TRUE(expire_premium_user(3).value());
    // The second call has nothing left to do and returns false. The first lowered the role to 1
    // and recorded the notice, so no further event follows for user 3.
    EXPECT_FALSE(expire_premium_user(3).value());
    EXPECT_EQ(scalar("SELECT role FROM users WHERE telegram_id = 3"), 1);
    EXPECT_NE(text("SELECT premium_expired_notified_at FROM users WHERE telegram_id = 3"), "<null>");
    EXPECT_EQ(events_at(now).count(3), 0U);
    // The end lay 6 days ahead, so 7 days later it is one day past.
    EXPECT_EQ(events_at(now + 24h * 7).at(1), "expired");
}

TEST_F(BotPayments, SummariesCountAndStateRoundTrips)
{
    plan("m", 50, 30);
    ASSERT_TRUE(create_pending_payment(1, "m", "a", 50, {"Ann", "", ""}).ok());
    ASSERT_TRUE(create_pending_payment(2, "m", "b", 50).ok());
    ASSERT_TRUE(complete("a", 50).activated);
    const auto summary = get_star_payments_summary(0).value();
    EXPECT_EQ(summary["total_count"], 2);
    EXPECT_EQ(summary["paid_count"], 1);
    EXPECT_EQ(summary["pending_count"], 1);
    EXPECT_EQ(summary["paid_stars"], 50);
    EXPECT_EQ(summary["total_spent_stars"], 50);
    ASSERT_EQ(summary["products"].size(), 1U);
    // Payment "b" was created after "a", but "a" was paid last and stands first.
    EXPECT_EQ(summary["recent"][0]["first_name"], "Ann");
    const auto cash = get_cash_register_summary().value();
    EXPECT_EQ(cash["daily_paid"].size(), 1U);
    EXPECT_FALSE(cash["products_all"].empty());
    // The second argument is returned while the key has no stored value; after the set, the stored
    // text wins.
    EXPECT_EQ(get_payment_state("stars_updates_offset", "0").value(), "0");
    ASSERT_TRUE(set_payment_state("stars_updates_offset", "42").ok());
    EXPECT_EQ(get_payment_state("stars_updates_offset").value(), "42");
    // This user gets status 1 at once, unlike the stranger registered by an invoice, who starts at
    // 0.
    ASSERT_TRUE(upsert_user_profile(8, {"P", "", "@p"}, "Profilo pagamento Telegram Stars").ok());
    EXPECT_EQ(scalar("SELECT status FROM users WHERE telegram_id = 8"), 1);
    // An id of 0 is reported as ok but writes no row.
    ASSERT_TRUE(upsert_user_profile(0, {"X", "", ""}).ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE telegram_id = 0"), 0);
}

#ifndef NDEBUG
// The Premium sales and the admin panel must reach these through the worker pool: a call made on the
// bot's loop stops debug builds at once, before any connection opens.
TEST_F(BotPayments, ACallOnTheBotsLoopStopsDebugBuilds)
{
    // EXPECT_DEATH runs the block in a child process and matches its error output, so the stop
    // does not end the test run. The scope must be alive during the call, as it marks the thread
    // as the loop.
    EXPECT_DEATH(
        {
            const NoBlockingScope loop("bot-loop");
            (void)complete_star_payment("x", {});
        },
        "a Stars payment on the bot-loop thread, which must not block");
    EXPECT_DEATH(
        {
            const NoBlockingScope loop("bot-loop");
            (void)get_user(1);
        },
        "the bot's users on the bot-loop thread");
}
#endif

} // namespace
} // namespace qv::storage::bot

namespace qv::storage::bot {
namespace {

TEST_F(BotPayments, TheLastDayOfTheCashRegisterIsTheLast24HoursNotACalendarDay)
{
    // Inserted directly, since the storage functions would not give payments a past time. "a" was
    // paid 2 hours ago and counts; "b", 30 hours ago, is outside the window; "c" is still pending.
    // That leaves one payment of 50 Stars.
    exec("INSERT INTO bot_payments (payload, user_id, product_code, stars, status, created_at, paid_at) VALUES "
         "('a', 1, 'p', 50, 'paid', 't', strftime('%Y-%m-%dT%H:%M:%f', 'now', '-2 hours')), "
         "('b', 1, 'p', 70, 'paid', 't', strftime('%Y-%m-%dT%H:%M:%f', 'now', '-30 hours')), "
         "('c', 1, 'p', 90, 'pending', strftime('%Y-%m-%dT%H:%M:%f', 'now'), NULL)");
    const auto cash = get_cash_register_summary().value();
    EXPECT_EQ(cash["last_24h"]["paid_count"], 1);
    EXPECT_EQ(cash["last_24h"]["stars"], 50);
    ASSERT_EQ(cash["recent"].size(), 3U);
    // The pending payment heads the list although it has no paid_at, so unpaid rows are neither
    // dropped nor put last.
    EXPECT_EQ(cash["recent"][0]["payload"], "c");
}

} // namespace
} // namespace qv::storage::bot
