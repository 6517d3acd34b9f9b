// Premium bought in the bot chat over the simulated Telegram and its Bot API face: the offer, the press,
// the invoice, the payment, the receipt and the administrators' notice; then the reminders.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/python_forms.h"
#include "bot/conversation/command_table.h"
#include "bot/delivery/premium_offer.h"
#include "bot/delivery/stars/admin_reads.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/payments.h"
#include "support/bot/bot_world.h"
#include "support/loop_run.h"

namespace {

namespace sb = qv::storage::bot;
namespace sim = mtproto::sim;
using qv::test::BotWorld;
using namespace std::chrono_literals;

// Drives the bot through simulated chats and checks the messages shown, the rows stored and the
// Stars charged. The fixture prepares configuration, tables, two plans and three users before the
// bot runs; start_chats then opens the chats, invoice_for goes from the offer to an invoice, and
// pay settles it. Replies arrive asynchronously, so the tests wait for a text to appear, or let
// the world settle before asserting that nothing more came. The reminder tests move a clock by
// hand instead, and the last of them runs a single pass against a store made of lambdas.
std::string data_of(const mtproto::InlineButton& b)
{
    return std::string(b.data.begin(), b.data.end());
}

// The result refers into m, or to a shared empty keyboard when m carries no inline one, so the
// message must outlive the reference.
const mtproto::InlineKeyboard& inline_of(const mtproto::Message& m)
{
    static const mtproto::InlineKeyboard none;
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
    return keyboard != nullptr ? *keyboard : none;
}

// Counts messages, not occurrences: a message that holds the part twice still counts once.
std::size_t count_text(const std::vector<mtproto::Message>& messages, const std::string& part)
{
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const mtproto::Message& m) {
            return m.text.text.find(part) != std::string::npos;
        }));
}

class PremiumInChat : public ::testing::Test
{
protected:
    // World is already constructed when this body runs. The checks here are EXPECT because the
    // ASSERT macros return from the enclosing function, which a constructor does not allow.
    PremiumInChat()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        world.bot_api = true;
        world.write_config({{"stars_payments_enabled", true}});
        EXPECT_TRUE(sb::create_tables().ok());
        // The two prices, 50 and 120 Stars, and the sort order 1 and 2 are what the tests later
        // read back from the buttons, the invoice and the receipt.
        EXPECT_TRUE(sb::upsert_payment_product(
                        {"premium_1m", "Premium 1 mese", "premium", 30, false, 50, true, 1, 0, ""})
                        .ok());
        EXPECT_TRUE(sb::upsert_payment_product(
                        {"premium_3m", "Premium 3 mesi", "premium", 90, false, 120, true, 2, 0, ""})
                        .ok());
        // Role 1 is the ordinary user: a payment raises it to 2 and expiry brings it back. The
        // owner gets 4 and receives the administrators' notices.
        put_user(world.owner, 4);
        put_user(world.anna, 1);
        put_user(world.carla, 1);
    }

    ~PremiumInChat() override
    {
        // The world member is destroyed only after this body, so it is stopped by hand first;
        // otherwise the path and schema state would be reset under a running bot.
        world.stop();
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    // Returns void because ASSERT_TRUE needs it; a failed connection ends this helper only, not
    // the test that called it.
    static void sql(const std::string& statement)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(statement);
    }

    // Reads the first column of the first row as text, so numbers are compared as strings such as
    // "2". No row and a NULL column both give "<null>", which keeps them apart from an empty
    // string.
    static std::string one(const std::string& query_text)
    {
        auto db = sb::connect_bot_db();
        EXPECT_TRUE(db.ok());
        SQLite::Statement query(*db.value(), query_text);
        if (!query.executeStep() || query.getColumn(0).isNull())
            return "<null>";
        return query.getColumn(0).getString();
    }

    // REPLACE rewrites a conflicting row as a whole, so columns not named here fall back to their
    // defaults.
    static void put_user(std::int64_t id, int role)
    {
        sql("INSERT OR REPLACE INTO users (telegram_id, first_name, status, banned, request_date, role) "
            "VALUES (" +
            std::to_string(id) + ", 'u', 1, 0, 'd', " + std::to_string(role) + ")");
    }

    /// /premium, then a press of the plan button labelled `label`; the invoice message.
    mtproto::Message invoice_for(const std::string& as, const std::string& label)
    {
        const auto before = world.messages(as).size();
        world.send(as, "/premium");
        const auto offer = world.wait_bot_until(as, [&](const std::vector<mtproto::Message>& bot) {
            return count_text(bot, "Listino automatico") > 0 && world.messages(as).size() > before;
        });
        // The loop keeps the last match, so when the chat already holds an older offer the newer
        // one is pressed.
        const mtproto::Message* shown = nullptr;
        for (const auto& m : offer)
            if (m.text.text.find("Listino automatico") != std::string::npos)
                shown = &m;
        EXPECT_NE(shown, nullptr);
        if (shown == nullptr)
            return {};
        // Rows and columns are counted from 1 for the press, which leaves 0 to mean that no button
        // had the label. The second button of the first row becomes row 1, column 2.
        int row = 0, column = 0;
        const auto& rows = inline_of(*shown).rows;
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t c = 0; c < rows[r].size(); ++c)
                if (rows[r][c].text == label) {
                    row = static_cast<int>(r) + 1;
                    column = static_cast<int>(c) + 1;
                }
        EXPECT_GT(row, 0) << label;
        // Counted before the press, so that an invoice left from an earlier call cannot satisfy
        // the wait below.
        const auto invoices_before = invoices(as).size();
        (void)world.press(as, shown->id, row, column);
        (void)world.wait_bot_until(
            as, [&](const std::vector<mtproto::Message>&) { return invoices(as).size() > invoices_before; });
        const auto all = invoices(as);
        EXPECT_GT(all.size(), invoices_before);
        return all.empty() ? mtproto::Message{} : all.back();
    }

    // Rereads the chat on each call and returns copies, so an earlier result does not grow when a
    // new invoice arrives.
    std::vector<mtproto::Message> invoices(const std::string& as)
    {
        std::vector<mtproto::Message> out;
        for (const auto& m : world.messages(as))
            if (m.invoice)
                out.push_back(m);
        return out;
    }

    // Hands back the Result unchecked, since some tests expect the payment to be refused. The
    // invoice is identified by its message id in the payer's chat.
    qv::Result<sim::PaymentDone> pay(const std::string& as, const mtproto::Message& invoice)
    {
        sim::PaymentSpec wanted;
        wanted.as = BotWorld::ref_of(as);
        wanted.bot = "@qv_main_bot";
        wanted.invoice = invoice.id;
        return world.telegram->admin().pay_invoice(wanted);
    }

    /// The bot may write only to those who started it: each of them says /start once.
    void start_chats()
    {
        world.start();
        for (const char* as : {"owner", "anna", "carla"}) {
            // Waiting for two bot messages per chat keeps the answers to /start from arriving in
            // the middle of a later step.
            world.send(as, "/start");
            (void)world.wait_bot_messages(as, 2);
        }
    }

    // Declared in the base fixture, so the reminder tests get the same users, plans and teardown.
    BotWorld world;
};

TEST_F(PremiumInChat, TheOfferTheInvoiceThePaymentAndTheReceipt)
{
    start_chats();
    world.send("anna", "/premium");
    const auto offer = world.wait_bot_until("anna", [](const std::vector<mtproto::Message>& bot) {
        return count_text(bot, "Listino automatico") > 0;
    });
    // The bold markers may reach the chat as text or be turned into formatting. The two spellings
    // cannot both match one line, so a sum of 1 means one offer, in either form.
    ASSERT_EQ(count_text(offer, "⭐ **1 mese** — 50 XTR (0,50 €)") +
                  count_text(offer, "1 mese — 50 XTR (0,50 €)"),
              1U)
        << world.transcript("anna");
    // Refers into offer, which therefore has to stay alive while the buttons are checked.
    const auto& keyboard = inline_of(offer.back());
    ASSERT_FALSE(keyboard.rows.empty());
    EXPECT_EQ(keyboard.rows[0][0].text, "1 mese · ⭐ 50 (0,50 €)");
    EXPECT_EQ(data_of(keyboard.rows[0][0]), qv::bot::config_callback_data("p", "premium_1m"));
    EXPECT_EQ(keyboard.rows[0][1].text, "3 mesi · ⭐ 120 (1,20 €)");

    // Sends /premium a second time and presses in that newer offer; the first one was only read.
    const auto invoice = invoice_for("anna", "1 mese · ⭐ 50 (0,50 €)");
    ASSERT_TRUE(invoice.invoice);
    EXPECT_EQ(invoice.invoice->amount, 50);
    EXPECT_EQ(invoice.invoice->currency, "XTR");
    EXPECT_EQ(invoice.invoice->title, "Premium 1 mese");
    // The payload links the invoice in the chat to its row in bot_payments, which goes from
    // pending to paid below.
    const std::string payload = invoice.invoice->payload;
    EXPECT_EQ(one("SELECT status FROM bot_payments WHERE payload = '" + payload + "'"), "pending");
    // SQLite yields 1 or 0 for IS NOT NULL, so "1" proves both that the row exists and that the
    // message id was stored; without a row the helper would return "<null>".
    EXPECT_EQ(
        one("SELECT invoice_message_id IS NOT NULL FROM bot_payments WHERE payload = '" + payload + "'"),
        "1");

    const auto done = pay("anna", invoice);
    ASSERT_TRUE(done.ok()) << done.error().message;
    const auto chat = world.wait_bot_until("anna", [](const std::vector<mtproto::Message>& bot) {
        return count_text(bot, "Premium attivato") > 0;
    });
    EXPECT_EQ(count_text(chat, "Premium attivato"), 1U) << world.transcript("anna");
    // The expected text stops before the date, which depends on the day of the run.
    EXPECT_EQ(count_text(chat, "✅ Piano: Premium 1 mese\n💫 Pagato: 50 Stars\n📅 Scadenza: "), 1U)
        << world.transcript("anna");
    EXPECT_EQ(one("SELECT status FROM bot_payments WHERE payload = '" + payload + "'"), "paid");
    EXPECT_EQ(one("SELECT role FROM users WHERE telegram_id = " + std::to_string(world.anna)), "2");
    const auto admin = world.wait_bot_until("owner", [](const std::vector<mtproto::Message>& bot) {
        return count_text(bot, "⭐ Pagamento Stars completato") > 0;
    });
    EXPECT_EQ(
        count_text(admin,
                   "⭐ Pagamento Stars completato\nUtente: anna (@anna)\nPiano: Premium 1 mese\nStars: 50"),
        1U)
        << world.transcript("owner");
    EXPECT_EQ(one("SELECT COUNT(*) FROM admin_notifications WHERE title = 'Pagamento Stars'"), "1");

    // The paid invoice once more: refused before anything is charged, and no second receipt.
    const auto again = pay("anna", invoice);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message.find("Pagamento non valido o prodotto non più disponibile."),
              std::string::npos)
        << again.error().message;
    // A missing message cannot be waited for, so the world gets time in which a second receipt
    // would show up.
    world.settle(1000ms);
    EXPECT_EQ(count_text(world.messages("anna"), "Premium attivato"), 1U);
    // Still 50 and not 100: the refused second attempt moved no Stars.
    EXPECT_EQ(world.telegram->admin().star_balance("@qv_main_bot").value(), 50);

    // What the users administration reads of it.
    namespace stars = qv::bot::stars;
    const auto balance = stars::get_my_star_balance_sync(*world.botapi_client, world.token);
    ASSERT_TRUE(balance.ok) << balance.error;
    EXPECT_EQ(balance.value.amount, 50);
    const auto listed = stars::get_star_transactions_sync(*world.botapi_client, world.token, 0, 500);
    ASSERT_TRUE(listed.ok) << listed.error;
    // One entry although pay was called twice, so the refused attempt left no transaction.
    ASSERT_EQ(listed.value.size(), 1U);
    const auto profile = stars::get_chat_profile_sync(*world.botapi_client, world.token, world.anna);
    ASSERT_TRUE(profile.ok) << profile.error;
    EXPECT_EQ(profile.value.username, "anna");
    EXPECT_EQ(profile.value.id, world.anna);
    const auto refused = stars::get_my_star_balance_sync(*world.botapi_client, "1:" + std::string(35, 'x'));
    EXPECT_FALSE(refused.ok);
    // The error may be shown or logged, so it must not repeat the secret half of the token.
    EXPECT_EQ(refused.error.find(std::string(35, 'x')), std::string::npos) << refused.error;
    boost::asio::io_context loop;
    // The coroutine form of the same read, run to its end on a local loop; it has to find the same
    // single transaction.
    const auto async = qv::test::run_on_loop(
        loop, stars::get_star_transactions(*world.botapi_client, world.runner, world.token, 0, 0));
    ASSERT_TRUE(async.ok) << async.error;
    EXPECT_EQ(async.value.size(), 1U);
}

// The ban falls between invoice and payment, so the refusal has to come from a check made at
// payment time, not only when the invoice is created.
TEST_F(PremiumInChat, ABannedPayerIsRefusedAndStaysBanned)
{
    start_chats();
    const auto invoice = invoice_for("carla", "1 mese · ⭐ 50 (0,50 €)");
    ASSERT_TRUE(invoice.invoice);
    // Has to follow invoice_for, because a user already banned would get no invoice to pay.
    sql("UPDATE users SET banned = 1 WHERE telegram_id = " + std::to_string(world.carla));
    const auto done = pay("carla", invoice);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(world.telegram->admin().star_balance("@qv_main_bot").value(), 0);
    // Joins both columns into one text, banned before role: "1/1" means still banned and still an
    // ordinary user.
    EXPECT_EQ(
        one("SELECT banned || '/' || role FROM users WHERE telegram_id = " + std::to_string(world.carla)),
        "1/1");

    // And a banned user gets no invoice at all.
    world.send("carla", "/premium");
    // More than one, because the offer from invoice_for is still in the chat and a test for more
    // than zero would be met at once.
    const auto offer = world.wait_bot_until("carla", [](const std::vector<mtproto::Message>& bot) {
        return count_text(bot, "Listino automatico") > 1;
    });
    const auto invoices_before = invoices("carla").size();
    (void)world.press("carla", offer.back().id, 1, 1);
    const auto refused = world.wait_bot_until("carla", [](const std::vector<mtproto::Message>& bot) {
        return count_text(bot, "Pagamento non disponibile: utente non abilitato.") > 0;
    });
    EXPECT_EQ(
        count_text(refused, "Pagamento non disponibile: utente non abilitato.\n\nApri /help per assistenza."),
        1U)
        << world.transcript("carla");
    EXPECT_EQ(invoices("carla").size(), invoices_before);
}

/// The reminders over the same world, on its virtual clock.
class PremiumReminders : public PremiumInChat
{
};

// The end is put 9 days ahead and passes run with 9 days, 6 days and 40 hours left, then 1 hour
// after it. The first sends nothing and the others bring one notice each.
TEST_F(PremiumReminders, WarnSevenWarnTwoAndExpiredComeOnceEachAndTheRoleReturns)
{
    auto& clock = world.telegram->clock;
    const auto expiry = clock.system_now() + std::chrono::hours(24 * 9);
    sql("UPDATE users SET role = 2, premium_expires_at = '" + qv::pyforms::iso_micro(expiry) +
        "' WHERE telegram_id = " + std::to_string(world.anna));
    start_chats();
    ASSERT_TRUE(world.runtime->run_premium_events());
    world.settle();
    // Looks for the bare word anywhere in the chat, so the replies to /start must not contain it
    // either.
    EXPECT_EQ(count_text(world.messages("anna"), "Premium"), 0U);

    // Moves the clock to the given distance from the end and runs one pass. The clock only goes
    // forward: if waiting has already carried it past the target, it stays where it is. A negative
    // distance lies after the end, so -1 hour means one hour past expiry.
    const auto at = [&](std::chrono::hours before_end) {
        const auto target = expiry - before_end;
        if (clock.system_now() < target)
            clock.advance(target - clock.system_now());
        EXPECT_TRUE(world.runtime->run_premium_events());
    };
    at(std::chrono::hours(24 * 6));
    const auto warn7 = world.wait_bot_until("anna", [](const std::vector<mtproto::Message>& bot) {
        return count_text(bot, "Promemoria Premium") > 0;
    });
    ASSERT_EQ(count_text(warn7, "Promemoria Premium"), 1U);
    EXPECT_EQ(data_of(inline_of(warn7.back()).rows.at(0).at(0)), "cmd:/premium");
    // A second pass at the same stage: the notice already sent must not be sent again.
    EXPECT_TRUE(world.runtime->run_premium_events());
    world.settle();
    EXPECT_EQ(count_text(world.messages("anna"), "Promemoria Premium"), 1U);

    // 40 hours is under the two-day limit of 48, so the second warning is due.
    at(std::chrono::hours(40));
    const auto warn2 = world.wait_bot_until("anna", [](const std::vector<mtproto::Message>& bot) {
        return count_text(bot, "Premium in scadenza") > 0;
    });
    ASSERT_EQ(count_text(warn2, "Premium in scadenza"), 1U);
    const auto& rows = inline_of(warn2.back()).rows;
    // Both plans share the middle row, and the help button stands alone in the last.
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[1][0].text, "1 mese · ⭐ 50 (0,50 €)");
    EXPECT_EQ(data_of(rows[2][0]), "cmd:/help");

    at(std::chrono::hours(-1));
    const auto expired = world.wait_bot_until("anna", [](const std::vector<mtproto::Message>& bot) {
        return count_text(bot, "Premium scaduto") > 0;
    });
    EXPECT_EQ(count_text(expired, "Premium scaduto"), 1U);
    EXPECT_EQ(one("SELECT role FROM users WHERE telegram_id = " + std::to_string(world.anna)), "1");
    EXPECT_TRUE(world.runtime->run_premium_events());
    world.settle();
    const auto all = world.messages("anna");
    // One of each makes 3; a notice repeated by the extra pass would raise the sum.
    EXPECT_EQ(count_text(all, "Promemoria Premium") + count_text(all, "Premium in scadenza") +
                  count_text(all, "Premium scaduto"),
              3U);
    const auto admin = world.messages("owner");
    EXPECT_EQ(count_text(admin, "🔔 Premium in scadenza entro 7 giorni"), 1U);
    EXPECT_EQ(count_text(admin, "Ruolo riportato a utente classico."), 1U);
}

TEST_F(PremiumReminders, AFailedRoleResetEndsThePassAndTheEventComesAgain)
{
    // The pass alone, on a clock of its own, without a run: its sends fail quietly.
    const auto root = world.root.path();
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before BotState is built.
        std::ofstream(root / "config.json") << R"({"bot_token": "1:x", "stars_payments_enabled": true})";
    }
    qv::InlineRunner runner;
    auto options = qv::bot::bot_config_options(nullptr);
    // Captures root by reference and is moved into the state; root is declared earlier and so
    // outlives it.
    options.path = [&root] {
        return root / "config.json";
    };
    options.media_tmdb_key = nullptr;
    qv::bot::BotState state(std::move(options), runner);
    qv::FakeClock clock;
    qv::bot::BotEnv env;
    env.state = &state;
    env.clock = &clock;

    // Stands in for the stored notices: list_events consults it, so an expired event keeps coming
    // back until it has been marked.
    std::vector<std::string> marked;
    int resets = 0;
    qv::bot::SubscriptionStore store;
    store.list_events = [&](std::chrono::system_clock::time_point) {
        std::vector<nlohmann::ordered_json> events;
        if (std::find(marked.begin(), marked.end(), "expired") == marked.end())
            events.push_back(
                {{"telegram_id", 7}, {"event", "expired"}, {"premium_expires_at", "2026-01-01T00:00:00"}});
        events.push_back(
            {{"telegram_id", 8}, {"event", "warn7"}, {"premium_expires_at", "2026-01-05T00:00:00"}});
        return events;
    };
    store.mark_notice = [&](std::int64_t, const std::string& event) {
        marked.push_back(event);
    };
    // Fails on the first call only, so the second pass shows the recovery.
    store.expire_user = [&](std::int64_t) {
        if (++resets == 1)
            throw std::runtime_error("database is locked");
    };
    boost::asio::io_context ioc;
    // Runs one pass to its end and returns true if it threw. The completion handler writes to
    // locals of this lambda, so the coroutine must have finished before it returns, which the
    // check on ended confirms.
    const auto pass = [&] {
        std::exception_ptr failure;
        bool ended = false;
        boost::asio::co_spawn(
            ioc, qv::bot::process_premium_subscription_events(env, store), [&](std::exception_ptr e) {
                failure = e;
                ended = true;
            });
        qv::run_until_idle(ioc, clock);
        EXPECT_TRUE(ended);
        return failure != nullptr;
    };
    EXPECT_TRUE(pass()); // the reset failed: the pass ends before anything else
    EXPECT_TRUE(marked.empty());
    EXPECT_FALSE(pass()); // the event came again, and the rest of the pass follows it
    // The reset has to come before the mark. Marking first would hide the event after a failed
    // reset, and the user would keep the role. The first pass marks nothing, and the second marks
    // expired and then reaches warn7.
    EXPECT_EQ(marked, (std::vector<std::string>{"expired", "warn7"}));
    EXPECT_EQ(resets, 2);
}

} // namespace
