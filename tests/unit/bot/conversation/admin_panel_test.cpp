// The admins' user panel over the simulated Telegram: pages and search, a user's card and its changes
// (each through the decision path, the admin tested at the press), Premium periods and typed dates on the
// virtual clock, refusals, a failed edit sent as a new message, and prompts spent by the next message.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bot/admin/user_decisions.h"
#include "bot/conversation/admin_panel.h"
#include "unit/bot/conversation/access_world.h"

namespace {

using namespace qv::test::access;
using namespace std::chrono_literals;
using namespace std::chrono;
namespace decisions = qv::bot::admin;

// The same wording is expected as the alert of a refused press and as the message answering a
// refused /admin, so the two paths have to stay in step.
const std::string kRefused = "Accesso admin non autorizzato.";

// Day and month are padded to two digits, so 5 March 2026 gives 05/03/2026. The result is both
// typed to the bot and searched for in its answer, so it must match the bot's own format exactly.
std::string ddmmyyyy(year_month_day d)
{
    return fmt::format("{:02}/{:02}/{:04}",
                       static_cast<unsigned>(d.day()),
                       static_cast<unsigned>(d.month()),
                       static_cast<int>(d.year()));
}

// Flattens a keyboard to one string per row, with buttons written as text=data and joined by " |
// ". One comparison then checks labels, callback data, button order and row order together.
std::vector<std::string> rows_of(const mtproto::Message& m)
{
    std::vector<std::string> out;
    for (const auto& row : inline_of(m).rows) {
        std::string line;
        for (const auto& b : row)
            line += (line.empty() ? "" : " | ") + b.text + "=" + data_of(b);
        out.push_back(line);
    }
    return out;
}

class AdminPanel : public AccessWorld
{
protected:
    /// The owner's /admin list.
    mtproto::Message open_panel()
    {
        // Counted before sending, because a test may open the panel twice and an earlier list
        // would otherwise satisfy the wait at once.
        const auto before = count_with("owner", "Pannello utenti");
        world.send("owner", "/admin");
        world.wait_bot_until("owner",
                             [&](const auto&) { return count_with("owner", "Pannello utenti") > before; });
        auto panel = bot_message("owner", "Pannello utenti");
        EXPECT_EQ(count_with("owner", "Pannello utenti"), before + 1);
        EXPECT_TRUE(panel.has_value());
        // ASSERT macros cannot be used in a function that returns a value. A missing panel is
        // therefore recorded by the EXPECT above, and the test goes on with an empty message.
        return panel.value_or(mtproto::Message{});
    }

    /// The owner's message `id` once its text holds `part`.
    std::optional<mtproto::Message> edited(mtproto::MessageId id, const std::string& part)
    {
        // Both the id and the text must match: navigation rewrites one message in place, so the
        // same text in another message does not count as the edit.
        const auto all = world.wait_bot_until("owner", [&](const std::vector<mtproto::Message>& messages) {
            return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
                return m.id == id && m.text.text.find(part) != std::string::npos;
            });
        });
        // The wait hands back the messages and not the match, so the condition is tested again
        // here. Nothing matching yields nullopt, which callers turn into a test failure.
        for (const auto& m : all)
            if (m.id == id && m.text.text.find(part) != std::string::npos)
                return m;
        return std::nullopt;
    }

    // Read from the simulated clock through the function the decisions use, so a typed "today"
    // does not depend on the machine's date.
    std::string today() { return ddmmyyyy(decisions::local_today(world.telegram->clock)); }
};

TEST_F(AdminPanel, PagesClampAndASearchWithoutMatchesKeepsItsTools)
{
    // 17 users: the owner, dario, carla and 14 more.
    for (int i = 0; i < 14; ++i)
        put_user(5000 + i, "Utente" + std::to_string(i), "", 1, 0, 1);
    start();
    const auto panel = open_panel();
    // Eight users to a page split 17 into 8, 8 and 1, hence three pages.
    EXPECT_NE(panel.text.text.find("Totale utenti: 17"), std::string::npos);
    EXPECT_NE(panel.text.text.find("Pagina: 1/3"), std::string::npos);
    auto rows = rows_of(panel);
    ASSERT_EQ(rows.size(), 10U); // 8 users, the navigation, the tools
    // Page numbers in callback data start at 0 while the text starts at 1: on "Pagina: 1/3" the
    // next page is admin:page:1. The first page has no "Indietro" button.
    EXPECT_EQ(rows[8], "Avanti=admin:page:1");
    EXPECT_EQ(rows[9], "Cerca=admin:search");

    // Index 9 is past the last one, 2, so the request is clamped and the panel shows 3/3 instead
    // of an alert.
    ASSERT_FALSE(press("owner", panel.id, "admin:page:9").alert);
    const auto last = edited(panel.id, "Pagina: 3/3");
    ASSERT_TRUE(last.has_value());
    rows = rows_of(*last);
    // One user is left after two full pages, 17 - 16, followed by the navigation row and the tools
    // row. "Indietro" carries index 1, the middle page.
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[1], "Indietro=admin:page:1");

    // The press turns the panel into a prompt and arms the search. Wait for that edit before
    // typing, since the next message becomes the query.
    ASSERT_FALSE(press("owner", panel.id, "admin:search").alert);
    ASSERT_TRUE(edited(panel.id, "Cerca utente").has_value());
    world.send("owner", "zzzz-nessuno");
    const auto none = bot_message("owner", "Ricerca: zzzz-nessuno");
    ASSERT_TRUE(none.has_value());
    EXPECT_NE(none->text.text.find("Totale utenti: 0"), std::string::npos);
    // An empty result still counts as one page, so the text never reads 1/0. No navigation row is
    // built, and the tools gain a button that clears the search.
    EXPECT_NE(none->text.text.find("Pagina: 1/1"), std::string::npos);
    EXPECT_EQ(rows_of(*none),
              (std::vector<std::string>{"Cerca=admin:search | Pulisci ricerca=admin:clearsearch"}));
    // /admin forgets the search.
    const auto again = open_panel();
    EXPECT_NE(again.text.text.find("Totale utenti: 17"), std::string::npos);
    EXPECT_EQ(again.text.text.find("Ricerca"), std::string::npos);
}

TEST_F(AdminPanel, TheCardBansThroughTheDecisionPathAndTheBanHolds)
{
    put_user(world.carla, "carla", "carla", 1, 0, 3);
    start();
    const auto panel = open_panel();
    const std::string carla = std::to_string(world.carla);
    // The card replaces the list inside the same message, which is why later presses and waits
    // keep using panel.id.
    ASSERT_FALSE(press("owner", panel.id, "admin:user:" + carla).alert);
    const auto card = edited(panel.id, "Dettaglio utente");
    ASSERT_TRUE(card.has_value());
    EXPECT_NE(card->text.text.find("Ruolo: Moderatore"), std::string::npos);
    EXPECT_NE(card->text.text.find("Stato: APPROVATO"), std::string::npos);
    // These are the buttons for an approved moderator who is not banned. The target's id travels
    // in the data of both actions.
    EXPECT_EQ(
        rows_of(*card),
        (std::vector<std::string>{"Banna=admin:ban:" + carla + " | Utente normale=admin:normal:" + carla,
                                  "Indietro=admin:back"}));
    ASSERT_FALSE(press("owner", panel.id, "admin:ban:" + carla).alert);
    ASSERT_TRUE(edited(panel.id, "Stato: BANNATO").has_value());
    // Joining the columns lets a single-value query check what was done and by whom. The log must
    // name the owner, who pressed, and not carla, who was banned.
    EXPECT_EQ(one("SELECT action || '|' || admin_id FROM log_user"), "ban|" + std::to_string(world.owner));
    world.send("carla", "/login");
    EXPECT_TRUE(bot_message("carla", shown("banned")).has_value());

    // The owner demoted from outside: his card's "Sbanna" is refused and the ban stays.
    ASSERT_TRUE(sb::update_user_role(world.owner, 1).ok());
    const auto refused = press("owner", panel.id, "admin:unban:" + carla);
    EXPECT_TRUE(refused.alert);
    EXPECT_EQ(refused.text, kRefused);
    // A refused press must leave no trace: the ban flag is still 1 and the log still holds just
    // the earlier ban.
    EXPECT_EQ(one("SELECT banned FROM users WHERE telegram_id = " + carla), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM log_user"), "1");
}

TEST_F(AdminPanel, PremiumForAMonthAndTypedDates)
{
    put_user(world.anna, "anna", "anna", 1, 0, 1);
    start();
    const auto panel = open_panel();
    const std::string anna = std::to_string(world.anna);
    ASSERT_FALSE(press("owner", panel.id, "admin:premium:" + anna).alert);
    const auto menu = edited(panel.id, "Durata Premium");
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(rows_of(*menu),
              (std::vector<std::string>{
                  "1 mese=admin:premiumdur:m1:" + anna + " | 3 mesi=admin:premiumdur:m3:" + anna,
                  "6 mesi=admin:premiumdur:m6:" + anna + " | Annuale=admin:premiumdur:m12:" + anna,
                  "Lifetime=admin:premiumdur:life:" + anna + " | Custom=admin:premiumcustom:" + anna,
                  "Indietro=admin:user:" + anna}));
    ASSERT_FALSE(press("owner", panel.id, "admin:premiumdur:m1:" + anna).alert);
    ASSERT_TRUE(edited(panel.id, "Scadenza Premium").has_value());
    // The expected expiry is one month after the virtual today, stored as the last second of that
    // day. From 10 March it would be 10 April at 23:59:59, and the leading 2 is the role after the
    // promotion.
    const auto month = decisions::add_months(decisions::local_today(world.telegram->clock), 1);
    EXPECT_EQ(one("SELECT role || '|' || premium_expires_at FROM users WHERE telegram_id = " + anna),
              fmt::format("2|{:04}-{:02}-{:02}T23:59:59",
                          static_cast<int>(month.year()),
                          static_cast<unsigned>(month.month()),
                          static_cast<unsigned>(month.day())));
    // The log spells the period 1m, whereas the button's data spells it m1.
    EXPECT_EQ(one("SELECT action FROM log_user"), "promote_premium_1m");
    EXPECT_NE(one("SELECT message FROM admin_notifications WHERE kind = 'premium'").find("📅 Durata: 1 mese"),
              std::string::npos);

    // Typed dates: not a day, yesterday, today; and a user who is gone.
    const auto yesterday =
        ddmmyyyy(year_month_day(sys_days(decisions::local_today(world.telegram->clock)) - days(1)));

    // One round of the custom date prompt: the id carried by the pressed button, the text the
    // owner then types, and the answer expected for it.
    struct Case
    {
        std::string target;
        std::string typed;
        std::string answer;
    };

    // 31/02/2025 has the right shape but is no calendar day. Yesterday is refused and today
    // accepted, which fixes today as the earliest valid expiry.
    const Case cases[] = {
        {anna, "31/02/2025", "Data non valida. Usa DD/MM/YYYY oppure YYYY-MM-DD."},
        {anna, yesterday, "Data non valida. Usa DD/MM/YYYY oppure YYYY-MM-DD."},
        {anna, "annulla", "Operazione annullata."},
        {anna, today(), "✅ Premium attivato fino al " + today() + "."},
        {"424242", today(), "Utente non trovato."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed + " for " + c.target);
        // The prompt is spent by one message whatever the outcome, so it has to be armed again for
        // each case.
        ASSERT_FALSE(press("owner", panel.id, "admin:premiumcustom:" + c.target).alert);
        ASSERT_TRUE(edited(panel.id, "Scadenza custom").has_value());
        // The first two cases expect the same answer, so waiting for its mere presence would
        // accept the message left by the previous round.
        const auto before = count_with("owner", c.answer);
        world.send("owner", c.typed);
        world.wait_bot_until("owner", [&](const auto&) { return count_with("owner", c.answer) > before; });
        EXPECT_EQ(count_with("owner", c.answer), before + 1);
    }
    // Five prompts were answered, but one alone logs a promotion: today's date for anna. The bad
    // dates, the cancellation and the unknown user add nothing.
    EXPECT_EQ(one("SELECT COUNT(*) FROM log_user WHERE action = 'promote_premium_custom'"), "1");
    // SQLite counts characters from 1, so position 12 skips the eleven characters of "YYYY-MM-DDT"
    // and leaves the time. A typed day also lasts until its final second.
    EXPECT_EQ(one("SELECT substr(premium_expires_at, 12) FROM users WHERE telegram_id = " + anna),
              "23:59:59");
    // Promoting an unknown id must not create a user row as a side effect.
    EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE telegram_id = 424242"), "0");
}

TEST_F(AdminPanel, ModeratorsAndBannedAdminsAreRefusedAndPromptsTakeTheNextMessage)
{
    put_user(world.carla, "carla", "carla", 1, 0, 3);
    put_user(world.dario, "Dario", "dario", 1, 1, 4);
    start();
    // carla is not banned but her role is too low, while dario has role 4 and is banned. Either
    // condition alone is enough for the refusal.
    for (const char* who : {"carla", "dario"}) {
        SCOPED_TRACE(who);
        world.send(who, "/admin");
        EXPECT_TRUE(bot_message(who, kRefused).has_value());
        EXPECT_EQ(count_with(who, "Pannello utenti"), 0U);
    }
    // carla never received a panel, so the admin data is pressed on the second message she got
    // from the bot. The refusal has to come from who presses, not from which message carries the
    // button.
    const auto carla_menu = world.wait_bot_messages("carla", 2);
    const auto forged = press("carla", carla_menu[1].id, "admin:page:0");
    EXPECT_TRUE(forged.alert);
    EXPECT_EQ(forged.text, kRefused);

    // An armed search takes the next message whatever it is, a command included.
    const auto panel = open_panel();
    ASSERT_FALSE(press("owner", panel.id, "admin:search").alert);
    ASSERT_TRUE(edited(panel.id, "Cerca utente").has_value());
    const auto menus = count_with("owner", "Benvenuto");
    world.send("owner", "/start");
    ASSERT_TRUE(bot_message("owner", "Ricerca: /start").has_value());
    // Settling gives a stray welcome time to arrive. Without it the equality below could hold
    // merely because it was checked too early.
    world.settle();
    EXPECT_EQ(count_with("owner", "Benvenuto"), menus);

    // A custom date prompt likewise: /admin is read as a date.
    ASSERT_FALSE(press("owner", panel.id, "admin:premiumcustom:" + std::to_string(world.carla)).alert);
    ASSERT_TRUE(edited(panel.id, "Scadenza custom").has_value());
    const auto lists = count_with("owner", "Pannello utenti");
    world.send("owner", "/admin");
    ASSERT_TRUE(bot_message("owner", "Data non valida").has_value());
    world.settle();
    EXPECT_EQ(count_with("owner", "Pannello utenti"), lists);
}

TEST_F(AdminPanel, APanelWhoseEditFailsIsSentAsANewMessage)
{
    start();
    const auto panel = open_panel();
    // The list already shows page 0: Telegram refuses an edit that changes nothing, so the list comes as
    // a new message.
    const auto lists = count_with("owner", "Pannello utenti");
    ASSERT_FALSE(press("owner", panel.id, "admin:page:0").alert);
    world.wait_bot_until("owner",
                         [&](const auto&) { return count_with("owner", "Pannello utenti") > lists; });
    // The original list stays in the chat and is still counted, so the replacement raises the
    // count by exactly one.
    EXPECT_EQ(count_with("owner", "Pannello utenti"), lists + 1);
}

TEST(AdminPanelTexts, DatesAndProfileLinks)
{
    // A stored timestamp is reordered to day first. Text that is not a date is cut to ten
    // characters, as in "domani all", shorter text stays whole, and empty text becomes a dash.
    EXPECT_EQ(qv::bot::panel_date("2026-03-31T23:59:59"), "31/03/2026");
    EXPECT_EQ(qv::bot::panel_date("domani alle 5"), "domani all");
    EXPECT_EQ(qv::bot::panel_date("abc"), "abc");
    EXPECT_EQ(qv::bot::panel_date(""), "-");
    // A username gives the public link, an empty one falls back to the numeric id, and a user with
    // neither gives an empty string.
    EXPECT_EQ(qv::bot::profile_link({{"telegram_id", 7}, {"username", "anna"}}), "https://t.me/anna");
    EXPECT_EQ(qv::bot::profile_link({{"telegram_id", 7}, {"username", ""}}), "tg://user?id=7");
    EXPECT_EQ(qv::bot::profile_link(nlohmann::ordered_json::object()), "");
}

} // namespace
