// Asking for access over the simulated Telegram: /login and its five answers, the request reaching every
// admin with its buttons, the decisions from those buttons (each presser tested at the press), the role
// and Premium menus, the automatic approval, forged presses that change nothing, and a decision's message
// that outlives the run that made it.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <stdexcept>

#include <gtest/gtest.h>

#include "bot/admin/user_decisions.h"
#include "storage/bot/outbox.h"
#include "unit/bot/conversation/access_world.h"

namespace {

using namespace qv::test::access;
using namespace std::chrono_literals;
namespace sb = qv::storage::bot;

// Adds nothing to AccessWorld; it gives these tests their own suite name.
class Registration : public AccessWorld
{
};

// Walks through the answers to /login by changing the config and the database between the
// messages, all in one run. The state left by each step is the start of the next.
TEST_F(Registration, LoginAnswersInItsOrderAndAReplyAfterTheSwitchIsOffIsRefused)
{
    world.write_config({{"allow_registration", false}, {"user_max_hits", 100}});
    start();
    world.send("anna", "/login");
    EXPECT_TRUE(bot_message("anna", shown("disabled")).has_value());

    // The file is rewritten while the bot runs, so the new value has to take effect without a
    // restart.
    world.write_config({{"allow_registration", true}, {"user_max_hits", 100}});
    world.send("anna", "/login");
    ASSERT_TRUE(bot_message("anna", shown("prompt").substr(0, 20)).has_value());
    // A command during the prompt keeps it: /start answers, and the next text is still the request.
    world.send("anna", "/start");
    ASSERT_TRUE(bot_message("anna", "Benvenuto").has_value());
    world.send("anna", "Sono Anna");
    ASSERT_TRUE(bot_message("anna", shown("sent").substr(0, 20)).has_value());
    // The four values read: not approved, not banned, role 1, and the text exactly as it was sent.
    EXPECT_EQ(one("SELECT status || '|' || banned || '|' || role || '|' || request_text FROM users WHERE "
                  "telegram_id = " +
                  std::to_string(world.anna)),
              "0|0|1|Sono Anna");
    // The table holds one row for the request itself, with the user's id as its reference.
    EXPECT_EQ(one("SELECT COUNT(*) FROM admin_notifications WHERE kind = 'registration' AND ref_id = '" +
                  std::to_string(world.anna) + "'"),
              "1");

    // Pending, registered, banned.
    world.send("anna", "/login");
    EXPECT_TRUE(bot_message("anna", shown("pending")).has_value());
    world.send("carla", "/login");
    EXPECT_TRUE(bot_message("carla", shown("registered")).has_value());
    // Only the ban flag changes and carla stays registered, so the answer shows that the ban is
    // tested before the registration.
    sql("UPDATE users SET banned = 1 WHERE telegram_id = " + std::to_string(world.carla));
    world.send("carla", "/login");
    EXPECT_TRUE(bot_message("carla", shown("banned")).has_value());

    // The menu's button asks the same (cmd:/login).
    const auto menu = world.wait_bot_messages("carla", 2);
    ASSERT_GE(menu.size(), 2U);
    const auto answered = press("carla", menu[1].id, "cmd:/login");
    EXPECT_FALSE(answered.alert);
    // The same text is already in the chat once, so waiting for it to appear would succeed at
    // once. The wait has to be for the second copy.
    world.wait_bot_until("carla", [&](const auto&) { return count_with("carla", shown("banned")) >= 2; });
    EXPECT_EQ(count_with("carla", shown("banned")), 2U);

    // Registration switched off between the prompt and the reply.
    sql("DELETE FROM users WHERE telegram_id = " + std::to_string(world.dario));
    world.send("dario", "/login");
    ASSERT_TRUE(bot_message("dario", shown("prompt").substr(0, 20)).has_value());
    world.write_config({{"allow_registration", false}, {"user_max_hits", 100}});
    world.send("dario", "Sono Dario");
    EXPECT_TRUE(bot_message("dario", shown("disabled")).has_value());
    // The refused reply must leave no trace: the switch is tested again before anything is
    // written.
    EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE telegram_id = " + std::to_string(world.dario)), "0");
}

TEST_F(Registration, EveryAdminGetsTheRequestAndOneApprovalWelcomesOnce)
{
    start();
    // The returned notice is the message in the owner's chat, so its id is valid only for presses
    // by the owner.
    const auto notice = request_as_anna();
    const std::string anna = std::to_string(world.anna);
    EXPECT_NE(notice.text.text.find("Sono Anna, amica di Carla"), std::string::npos);
    EXPECT_NE(notice.text.text.find("@anna"), std::string::npos);
    EXPECT_NE(notice.text.text.find(anna), std::string::npos);
    const auto& keyboard = inline_of(notice);
    // The row count is tested apart because the loop below flattens the rows and would hide a
    // change of layout.
    ASSERT_EQ(keyboard.rows.size(), 2U);
    std::vector<std::pair<std::string, std::string>> buttons;
    for (const auto& row : keyboard.rows)
        for (const auto& b : row)
            buttons.emplace_back(b.text, data_of(b));
    // Each button carries the id of the user it decides on, so a press needs no stored state about
    // which request the message belongs to.
    EXPECT_EQ(buttons,
              (std::vector<std::pair<std::string, std::string>>{{"✅ Approva", "approve:" + anna},
                                                                {"❌ Rifiuta", "reject:" + anna},
                                                                {"🗑️ Elimina", "delete_pending:" + anna},
                                                                {"🎭 Ruolo", "change_role:" + anna}}));
    // Dario is the second admin and has his own copy with its own id, which the late press below
    // needs.
    const auto second = bot_message("dario", "Nuova richiesta di registrazione");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(count_with("carla", "Nuova richiesta"), 0U); // not an admin

    // The owner approves: anna is in, with one welcome, one log row, and the notice read.
    const auto approved = press("owner", notice.id, "approve:" + anna);
    EXPECT_FALSE(approved.alert);
    const auto welcome = bot_message("anna", "la tua richiesta è stata accettata!");
    ASSERT_TRUE(welcome.has_value());
    // The bold part must arrive as an entity of the message, which shows that the markup was
    // converted and not sent as plain characters.
    const auto bold = std::find_if(welcome->text.entities.begin(),
                                   welcome->text.entities.end(),
                                   [](const auto& e) { return e.type == mtproto::EntityType::bold; });
    ASSERT_NE(bold, welcome->text.entities.end());
    // The check mark takes three bytes in UTF-8, hence the length of 3.
    EXPECT_EQ(welcome->text.text.substr(0, 3), "✅");
    EXPECT_EQ(one("SELECT status FROM users WHERE telegram_id = " + anna), "1");
    // With exactly one row, MIN simply returns that row's value, so a single string checks the
    // count, the action and who decided.
    EXPECT_EQ(one("SELECT COUNT(*) || '|' || MIN(action) || '|' || MIN(admin_id) FROM log_user"),
              "1|approve|" + std::to_string(world.owner));
    // The decision marks the request as read in the shared table, not just for the admin who
    // pressed.
    EXPECT_EQ(one("SELECT COUNT(*) FROM admin_notifications WHERE kind = 'registration' AND read_at IS NULL"),
              "0");
    const auto edited = bot_message("owner", "Richiesta approvata");
    ASSERT_TRUE(edited.has_value());
    // The buttons leave the owner's copy together with the decision, so it can't be made twice
    // from there.
    EXPECT_TRUE(inline_of(*edited).rows.empty());

    // The second admin's copy: already handled, no second welcome.
    const auto late = press("dario", second->id, "approve:" + anna);
    EXPECT_FALSE(late.alert);
    EXPECT_EQ(late.text, qv::bot::bot_text("login.handled"));
    // A second welcome would arrive late, so all work has to end before the messages are counted.
    world.settle();
    EXPECT_EQ(count_with("anna", "accettata"), 1U);
    EXPECT_EQ(one("SELECT COUNT(*) FROM log_user"), "1");
}

// Follows one notice through three states, from request to role menu to duration menu, before the
// last press stores the result.
TEST_F(Registration, TheRoleMenuThenPremiumForThreeMonths)
{
    start();
    const auto notice = request_as_anna();
    const std::string anna = std::to_string(world.anna);
    ASSERT_FALSE(press("owner", notice.id, "change_role:" + anna).alert);
    auto roles = bot_message("owner", "Cambia ruolo");
    ASSERT_TRUE(roles.has_value());
    ASSERT_EQ(roles->id, notice.id); // the notice itself, edited
    std::vector<std::string> datas;
    for (const auto& row : inline_of(*roles).rows)
        for (const auto& b : row)
            datas.push_back(data_of(b));
    // Roles 1 to 4 are offered, each with the user's id. The last button has a prefix of its own
    // and sets no role.
    EXPECT_EQ(datas,
              (std::vector<std::string>{"setrole:1:" + anna,
                                        "setrole:2:" + anna,
                                        "setrole:3:" + anna,
                                        "setrole:4:" + anna,
                                        "regview:" + anna}));

    // Role 2 is Premium and needs a term, so this press leads to another menu instead of finishing
    // the change.
    ASSERT_FALSE(press("owner", notice.id, "setrole:2:" + anna).alert);
    const auto durations = bot_message("owner", "Durata Premium");
    ASSERT_TRUE(durations.has_value());
    datas.clear();
    for (const auto& row : inline_of(*durations).rows)
        for (const auto& b : row)
            datas.push_back(b.text + "=" + data_of(b));
    // Label and data are joined in one string, so a label paired with the wrong term fails the
    // comparison. The last button leads back to the role menu.
    EXPECT_EQ(datas,
              (std::vector<std::string>{"1 mese=premiumdur:m1:" + anna,
                                        "3 mesi=premiumdur:m3:" + anna,
                                        "6 mesi=premiumdur:m6:" + anna,
                                        "Annuale=premiumdur:m12:" + anna,
                                        "Lifetime=premiumdur:life:" + anna,
                                        "Indietro=change_role:" + anna}));

    ASSERT_FALSE(press("owner", notice.id, "premiumdur:m3:" + anna).alert);
    ASSERT_TRUE(bot_message("owner", "Premium 3 mesi").has_value());
    // The expected date comes from the same function and the simulated clock. Moving that clock
    // between the press and this line could make the two values differ.
    const auto expiry =
        qv::bot::admin::premium_expiry(*qv::bot::admin::PremiumTerm::from_code("m3"), world.telegram->clock);
    // Status 1 next to role 2 shows that giving a pending user a role also approves the request.
    EXPECT_EQ(
        one("SELECT role || '|' || status || '|' || premium_expires_at FROM users WHERE telegram_id = " +
            anna),
        "2|1|" + expiry.value());
    // The log names the term by its label, "3 mesi", and not by its code m3.
    EXPECT_EQ(one("SELECT action FROM log_user"), "promote_premium_3 mesi");
    EXPECT_EQ(one("SELECT COUNT(*) FROM admin_notifications WHERE kind = 'premium'"), "1");
    world.settle();
    EXPECT_EQ(count_with("anna", "Premium"), 0U); // the user is told nothing of a role
}

// Each press sends data that the presser may not use or that makes no sense. Anna's request stays
// open throughout, so any press that slipped through would show in her row, in the log or in her
// chat.
TEST_F(Registration, ForgedPressesChangeNothingSendNothingAndLogNothing)
{
    start();
    const auto notice = request_as_anna();
    const std::string anna = std::to_string(world.anna);
    // A press needs a message from the presser's own chat, so dario uses his own notice.
    const auto dario_notice = bot_message("dario", "Nuova richiesta di registrazione");
    ASSERT_TRUE(dario_notice.has_value());
    // Carla is no admin and has no notice, so her menu serves as the message to press on.
    const auto carla_menu = world.wait_bot_messages("carla", 2);
    ASSERT_GE(carla_menu.size(), 2U);
    // A count of 0 with no waiting time just reads what is there, as the value to compare with at
    // the end.
    const auto anna_before = world.wait_bot_messages("anna", 0, 0ms).size();
    const std::string refused = "Accesso admin non autorizzato.";

    // One forged press: a change to the database made right before it, the presser, the message
    // and data used, and the expected answer.
    struct Case
    {
        const char* name;
        std::function<void()> setup;
        std::string as;
        mtproto::MessageId id;
        std::string data;
        std::string answer;
        bool alert;
    };

    const std::string carla = std::to_string(world.carla), dario = std::to_string(world.dario);
    // The order matters because changes stay in place. Carla must still be a normal user in the
    // first case and remains a moderator for the two after it. Dario's second change also lifts
    // his ban, so that only the lost role can explain the refusal. From "role 9" on, the presser
    // is the owner, so the refusal comes from the data. The last case has a well-formed id that no
    // user has and is answered without an alert.
    const Case cases[] = {
        {"normal user", [] {}, "carla", carla_menu[1].id, "approve:" + anna, refused, true},
        {"moderator",
         [&] { sql("UPDATE users SET role = 3 WHERE telegram_id = " + carla); },
         "carla",
         carla_menu[1].id,
         "approve:" + anna,
         refused,
         true},
        {"moderator's role menu", [] {}, "carla", carla_menu[1].id, "change_role:" + anna, refused, true},
        {"moderator's Premium", [] {}, "carla", carla_menu[1].id, "premiumdur:life:" + anna, refused, true},
        {"banned admin",
         [&] { sql("UPDATE users SET banned = 1 WHERE telegram_id = " + dario); },
         "dario",
         dario_notice->id,
         "approve:" + anna,
         refused,
         true},
        {"admin demoted after the notice",
         [&] { sql("UPDATE users SET banned = 0, role = 1 WHERE telegram_id = " + dario); },
         "dario",
         dario_notice->id,
         "reject:" + anna,
         refused,
         true},
        {"role 9",
         [] {},
         "owner",
         notice.id,
         "setrole:9:" + anna,
         qv::bot::bot_text("errors.data_invalid"),
         true},
        {"role x",
         [] {},
         "owner",
         notice.id,
         "setrole:x:" + anna,
         qv::bot::bot_text("errors.data_invalid"),
         true},
        {"m0",
         [] {},
         "owner",
         notice.id,
         "premiumdur:m0:" + anna,
         qv::bot::bot_text("errors.data_invalid"),
         true},
        {"abc", [] {}, "owner", notice.id, "approve:abc", qv::bot::bot_text("errors.data_invalid"), true},
        {"missing user", [] {}, "owner", notice.id, "approve:424242", "Utente non trovato.", false},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure message, since all cases share the same lines.
        SCOPED_TRACE(c.name);
        // The change comes after the notices were sent and before the press, so rights remembered
        // from the time of sending would give the wrong answer.
        c.setup();
        const auto answered = press(c.as, c.id, c.data);
        EXPECT_EQ(answered.text, c.answer);
        EXPECT_EQ(answered.alert, c.alert);
    }
    // Waits for any delayed effect of the presses, so that the checks for unchanged values mean
    // something.
    world.settle();
    EXPECT_EQ(one("SELECT status || '|' || banned || '|' || role FROM users WHERE telegram_id = " + anna),
              "0|0|1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM log_user"), "0");
    // An unknown id must not create a user either.
    EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE telegram_id = 424242"), "0");
    EXPECT_EQ(world.wait_bot_messages("anna", 0, 0ms).size(), anna_before);
    // The owner's notice still offers its four buttons.
    const auto still = bot_message("owner", "Nuova richiesta di registrazione");
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(inline_of(*still).rows.size(), 2U);
}

TEST_F(Registration, AutomaticApprovalLetsTheUserInAndTellsTheAdmins)
{
    // Both switches are on before the start: registration must be open for the automatic approval
    // to come into play.
    world.write_config(
        {{"allow_registration", true}, {"auto_approve_registration", true}, {"user_max_hits", 100}});
    start();
    world.send("anna", "/login");
    ASSERT_TRUE(bot_message("anna", shown("prompt").substr(0, 20)).has_value());
    world.send("anna", "Eccomi");
    ASSERT_TRUE(bot_message("anna", "accettata").has_value());
    const std::string anna = std::to_string(world.anna);
    // The user goes straight to status 1 and keeps the normal role 1.
    EXPECT_EQ(one("SELECT status || '|' || role FROM users WHERE telegram_id = " + anna), "1|1");
    // No admin took this decision, so admin_id is NULL. Joining text with NULL gives NULL in SQL,
    // hence the COALESCE.
    EXPECT_EQ(one("SELECT action || '|' || COALESCE(admin_id, 'none') FROM log_user"),
              "autoapprova_sistema|none");
    const auto told = bot_message("owner", "Utente auto-approvato");
    ASSERT_TRUE(told.has_value());
    // The logged action is shown with a space in place of the underscore.
    EXPECT_NE(told->text.text.find("autoapprova sistema"), std::string::npos);
    const auto& keyboard = inline_of(*told);
    // Nothing is left to decide, so the message has just a link to the profile and none of the
    // decision buttons.
    ASSERT_EQ(keyboard.rows.size(), 1U);
    EXPECT_EQ(keyboard.rows[0][0].text, "Apri profilo");
    EXPECT_EQ(keyboard.rows[0][0].value, "https://t.me/anna");
    // The usual request notice is replaced by this message, not sent along with it.
    EXPECT_EQ(count_with("owner", "Nuova richiesta"), 0U);
    // The user gets the welcome alone, without the confirmation that a request was sent.
    EXPECT_EQ(count_with("anna", shown("sent").substr(0, 20)), 0U);
}

// The welcome is written with the approval: a run that ends before its sender could send leaves it to the
// next run, which sends it once.
TEST_F(Registration, AnApprovalWhoseRunEndsBeforeTheSendWelcomesOnceFromTheNextRun)
{
    start();
    const auto notice = request_as_anna();
    const std::string anna = std::to_string(world.anna);
    // This run's sender can claim nothing.
    sb::testing::set_outbox_write_hook([](std::string_view step) {
        // Only the claim step fails. Writing the entry passes through the same hook and must
        // succeed, or the approval would have nothing to leave behind.
        if (step == "claim")
            throw std::runtime_error("disk I/O error");
    });
    // The press succeeds although nothing can be sent, because the decision only writes the
    // message and leaves the sending to the outbox.
    ASSERT_FALSE(press("owner", notice.id, "approve:" + anna).alert);
    ASSERT_TRUE(bot_message("owner", "Richiesta approvata").has_value());
    const auto entries = sb::list_outbox(std::nullopt);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries.value().size(), 1U);
    EXPECT_EQ(entries.value()[0].user_id, world.anna);
    // The failed claim leaves the entry as it was, so a later run can pick it up.
    EXPECT_EQ(entries.value()[0].status, "pending");
    EXPECT_EQ(one("SELECT kind FROM bot_outbox_batches"), "decision");
    // The sender gets its chance to try and fail before the run ends, so the zero below is not
    // just a matter of timing.
    world.settle();
    world.stop();
    EXPECT_EQ(count_with("anna", "accettata"), 0U);
    // The approval itself is stored and doesn't wait for the message to go out.
    EXPECT_EQ(one("SELECT status FROM users WHERE telegram_id = " + anna), "1");

    // The hook is not tied to a run and would stop the next sender as well, so it has to be
    // cleared before the bot starts again.
    sb::testing::set_outbox_write_hook({});
    world.start();
    ASSERT_TRUE(bot_message("anna", "la tua richiesta è stata accettata!").has_value());
    // Gives a possible second sending time to arrive before the count is taken.
    world.settle();
    EXPECT_EQ(count_with("anna", "accettata"), 1U);
    // The same entry is now marked as sent, which is what keeps it from being picked up again.
    EXPECT_EQ(sb::list_outbox(std::nullopt).value()[0].status, "sent");
}

} // namespace
