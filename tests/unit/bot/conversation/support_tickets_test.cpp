// The support desk over the simulated Telegram: a ticket opened, read, answered from both sides and closed,
// each side told; user text reaching staff as written; the prompts; the staff overview in pages; and forged
// presses that change nothing and send nothing.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <map>

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "bot/conversation/support.h"
#include "bot/runtime/bot_texts.h"
#include "unit/bot/conversation/access_world.h"

namespace {

using namespace qv::test::access;
using namespace std::chrono_literals;

// Expected wording is looked up by key, so what is compared this way pins the key and its
// placeholder names, not the phrase itself.
std::string help_text(const std::string& key, const std::vector<std::pair<std::string, std::string>>& values = {})
{
    return qv::bot::BotTexts::shipped().fill("help." + key, values);
}

std::string label(const std::string& key)
{
    return qv::bot::bot_text("buttons." + key);
}

// Flattens an inline keyboard so that one comparison covers labels, data, order and row breaks. A
// row with buttons A and B carrying x and y becomes "A=x | B=y".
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

// The helpers share one pattern: note the newest message id in a chat, act, then accept only a
// later message. Texts such as the menu header recur in the same chat, and without that mark an
// old copy would satisfy the wait at once. What the bot stored is read straight from the database
// through one().
class SupportTickets : public AccessWorld
{
protected:
    /// The newest message of `as`'s chat (0 for none).
    mtproto::MessageId last_id(const std::string& as)
    {
        const auto all = world.messages(as);
        // Passing 0 on to after() puts no lower bound on the message it accepts.
        return all.empty() ? 0 : all.back().id;
    }

    /// The first bot message to `as` after `since` that holds `part`, once there is one.
    mtproto::Message after(const std::string& as, const std::string& part, mtproto::MessageId since)
    {
        // One search serves both as the condition to wait for and as the way to pick the message
        // out afterwards.
        auto find = [&](const std::vector<mtproto::Message>& all) -> std::optional<mtproto::Message> {
            for (const auto& m : all)
                if (m.id > since && m.text.text.find(part) != std::string::npos)
                    return m;
            return std::nullopt;
        };
        const auto all = world.wait_bot_until(as, [&](const auto& seen) { return find(seen).has_value(); });
        const auto found = find(all);
        // ASSERT macros need a function returning void, so a missing message is recorded as a
        // failure and an empty message is returned; the test goes on and its later checks may fail
        // as a consequence.
        EXPECT_TRUE(found.has_value()) << as << ": " << part;
        return found.value_or(mtproto::Message{});
    }

    /// `as` types /help; the menu or overview that answers.
    mtproto::Message help_menu(const std::string& as, const std::string& part)
    {
        // The mark is taken before sending. Taken afterwards, it could already include the answer,
        // and after() would then skip it.
        const auto since = last_id(as);
        world.send(as, "/help");
        return after(as, part, since);
    }

    /// `as` presses `data` on message `id`; the answer holding `part`.
    mtproto::Message press_for(const std::string& as, mtproto::MessageId id, const std::string& data,
                               const std::string& part)
    {
        const auto since = last_id(as);
        // An alert here means the press was refused, so it is reported with its data before the
        // wait for an answer begins.
        EXPECT_FALSE(press(as, id, data).alert) << data;
        return after(as, part, since);
    }

    /// `as` sends `text`; the bot's answer holding `part` in the chat of `to`.
    mtproto::Message send_for(const std::string& as, const std::string& text, const std::string& to,
                              const std::string& part)
    {
        // The mark belongs to the chat of `to`, because after() compares it with the ids of that
        // chat.
        const auto since = last_id(to);
        world.send(as, text);
        return after(to, part, since);
    }

    /// `as` opens a ticket through the menu (staff: the start button pressed on the overview); its id.
    std::int64_t open_ticket(const std::string& as, const std::string& text, const std::string& menu_key = "user_header")
    {
        // For staff, /help opens the overview instead of the user menu, so those callers pass
        // "admin_header" as the key to wait for.
        const auto menu = help_menu(as, help_text(menu_key));
        press_for(as, menu.id, "help:start", help_text("open_ticket_prompt"));
        // The count before and after shows that the text made exactly one ticket, which is what
        // lets the highest id be taken as the new one. The second count is read only after the
        // bot's reply has arrived.
        const auto tickets = std::stoll(one("SELECT COUNT(*) FROM help_tickets"));
        send_for(as, text, as, "Ticket #");
        EXPECT_EQ(std::stoll(one("SELECT COUNT(*) FROM help_tickets")), tickets + 1);
        return std::stoll(one("SELECT MAX(id) FROM help_tickets"));
    }

    // Counts the staff notices still unread over all tickets. It is stored apart from the
    // per-ticket counter that unread() gives, so the tests check that both are cleared.
    std::int64_t count_unread() { return std::stoll(one("SELECT COUNT(*) FROM admin_notifications WHERE read_at IS NULL")); }

    std::int64_t unread(std::int64_t ticket)
    {
        return std::stoll(one("SELECT unread_admin_count FROM help_tickets WHERE id = " + std::to_string(ticket)));
    }

    std::string status(std::int64_t ticket)
    {
        return one("SELECT status FROM help_tickets WHERE id = " + std::to_string(ticket));
    }

    // The inner query sorts by id because group_concat alone promises no order. The text that
    // opened the ticket is not part of the result, since it is kept in help_tickets. A ticket
    // without messages gives "<null>".
    std::string messages_of(std::int64_t ticket)
    {
        return one("SELECT group_concat(sender || ':' || text, ' / ') FROM (SELECT * FROM help_messages WHERE "
                   "ticket_id = " +
                   std::to_string(ticket) + " ORDER BY id)");
    }

    /// What forged presses must leave alone: the tickets, the messages, every chat.
    std::string snapshot()
    {
        // Answers still on their way must land first, or they would show up as a change in the
        // next snapshot.
        world.settle(500ms);
        // A ticket 7 that is open with one unread message reads "7:open:1:-". The COALESCE
        // matters: a NULL closed_at would make the whole joined string NULL, and group_concat
        // would silently leave out every open ticket.
        std::string out = one("SELECT group_concat(id || ':' || status || ':' || unread_admin_count || ':' || "
                              "COALESCE(closed_at, '-'), ',') FROM help_tickets") +
                          " | " + one("SELECT COUNT(*) FROM help_messages");
        // Only the bot's messages are counted, so a user's own text leaves the snapshot equal.
        // Asking for 0 messages with no timeout returns what is already there.
        for (const char* who : {"owner", "dario", "carla", "anna"})
            out += " | " + std::string(who) + "=" + std::to_string(world.wait_bot_messages(who, 0, 0ms).size());
        return out;
    }
};

// One ticket goes through its whole life, and the steps depend on their order: later presses are
// made on messages kept from earlier ones, and the unread counters carry over from step to step.
TEST_F(SupportTickets, ATicketIsOpenedAnsweredFromBothSidesAndClosedByStaff)
{
    put_user(world.anna, "anna", "anna", 1, 0, 1);
    start();
    const auto menu = help_menu("anna", help_text("user_header"));
    EXPECT_EQ(rows_of(menu),
              (std::vector<std::string>{label("open_ticket") + "=help:start",
                                        label("my_tickets") + "=help:user:list",
                                        label("close") + "=help:close"}));
    const auto owner_since = last_id("owner");
    const auto t = open_ticket("anna", "Il video non parte");
    const std::string tid = std::to_string(t);
    const std::string anna = std::to_string(world.anna);
    // Her text is gone from the chat; she has the ticket's number and its buttons.
    world.settle();
    for (const auto& m : world.messages("anna"))
        EXPECT_NE(m.text.text, "Il video non parte");
    const auto opened = *bot_message("anna", "Ticket #" + tid);
    EXPECT_NE(opened.text.text.find(help_text("ticket_opened", {{"tid", tid}})), std::string::npos);
    EXPECT_EQ(rows_of(opened),
              (std::vector<std::string>{label("reply") + "=help:user:reply:" + tid + " | " + label("close_ticket") +
                                            "=help:user:close:" + tid,
                                        label("close") + "=help:close"}));
    // Both admins are told; one unread notice, one unread message.
    const std::string told = help_text(
        "admin_new_ticket", {{"tid", tid}, {"uname", "anna"}, {"uid", anna}, {"text", "Il video non parte"}});
    for (const char* staff : {"owner", "dario"}) {
        // The mark is 0 because the notice may have arrived while open_ticket was still waiting
        // for anna's reply.
        const auto notice = after(staff, told, 0);
        EXPECT_EQ(rows_of(notice),
                  (std::vector<std::string>{label("reply") + "=help:adm:reply:" + tid + " | " + label("close_ticket") +
                                            "=help:adm:close:" + tid + " | " + label("close") + "=help:close"}))
            << staff;
    }
    EXPECT_GT(bot_message("owner", told)->id, owner_since);
    EXPECT_EQ(one("SELECT kind || '|' || title || '|' || message || '|' || ref_id FROM admin_notifications WHERE "
                  "read_at IS NULL"),
              "ticket|Nuovo ticket #" + tid + "|Utente " + anna + ": Il video non parte|" + tid);
    EXPECT_EQ(unread(t), 1);
    // In this log row admin_id holds whoever acted, here anna, and user_id holds the ticket's
    // number.
    EXPECT_EQ(one("SELECT action || '|' || admin_id || '|' || user_id FROM log_user"), "help_open|" + anna + "|" + tid);

    // The owner's overview, anna's list, the conversation; the view reads the ticket.
    const auto overview = help_menu("owner", help_text("admin_header"));
    // The overview's text gives each owner's totals of open and closed tickets, while the buttons
    // below it lead to that owner's list.
    EXPECT_NE(overview.text.text.find("👤 anna (" + anna + ") | 🔢 Totale: 🟢1 🔴0"), std::string::npos);
    EXPECT_EQ(rows_of(overview),
              (std::vector<std::string>{"anna 🟢=help:adm:user:" + anna, label("close") + "=help:close"}));
    const auto list = press_for("owner", overview.id, "help:adm:user:" + anna,
                                help_text("admin_view_user_header", {{"target", anna}}));
    const auto list_rows = rows_of(list);
    ASSERT_EQ(list_rows.size(), 2U);
    EXPECT_TRUE(list_rows[0].starts_with("🟢 #" + tid + " (20")) << list_rows[0];
    EXPECT_TRUE(list_rows[0].ends_with(")=help:adm:view:" + tid)) << list_rows[0];
    EXPECT_EQ(list_rows[1], label("back") + "=help:help | " + label("close") + "=help:close");
    const auto view = press_for("owner", list.id, "help:adm:view:" + tid, "Il video non parte");
    EXPECT_NE(view.text.text.find("👤 anna (" + anna + ")"), std::string::npos);
    // The pressed data carried only the ticket number, so the way back to anna's list is worked
    // out from the ticket's owner.
    EXPECT_EQ(rows_of(view),
              (std::vector<std::string>{label("reply") + "=help:adm:reply:" + tid + " | " + label("close_ticket") +
                                            "=help:adm:close:" + tid,
                                        label("back") + "=help:adm:user:" + anna + " | " + label("close") +
                                            "=help:close"}));
    EXPECT_EQ(unread(t), 0);
    // The notice is shared by all staff: the owner's view marks it read although dario has not
    // opened the ticket.
    EXPECT_EQ(count_unread(), 0);

    // The owner answers; he has no username, so he is "admin".
    press_for("owner", view.id, "help:adm:reply:" + tid, help_text("reply_prompt_admin", {{"tid", tid}}));
    // Taken before the owner writes, since anna's notice may come before his confirmation.
    const auto anna_since = last_id("anna");
    send_for("owner", "Prova ora", "owner", help_text("reply_sent_confirmation"));
    const auto answer =
        after("anna", help_text("notification_reply_to_user", {{"tid", tid}, {"text", "Prova ora"}}), anna_since);
    EXPECT_EQ(messages_of(t), "admin:Prova ora");
    // The role is stored beside the sender's name, so staff and user can be told apart whatever
    // the name is.
    EXPECT_EQ(one("SELECT last_message_sender_role FROM help_tickets"), "admin");

    // anna replies from the notice; her view shows the support's side.
    press_for("anna", answer.id, "help:user:reply:" + tid, help_text("reply_prompt_user", {{"tid", tid}}));
    const auto dario_since = last_id("dario");
    send_for("anna", "Ancora niente", "anna", help_text("ticket_sent_support"));
    after("dario", "Ancora niente", dario_since);
    EXPECT_EQ(messages_of(t), "admin:Prova ora / anna:Ancora niente");
    // The count was 0 after the owner's view and is 1 now: anna's reply raised it, the owner's own
    // answer did not.
    EXPECT_EQ(unread(t), 1);
    EXPECT_EQ(one("SELECT title FROM admin_notifications WHERE read_at IS NULL"), "Nuova risposta ticket #" + tid);
    const auto mine = press_for("anna", answer.id, "help:user:view:" + tid, "Ancora niente");
    EXPECT_NE(mine.text.text.find("Prova ora"), std::string::npos);
    // To the user, staff messages appear under the support's name and not under the stored sender.
    EXPECT_NE(mine.text.text.find("🛠️ Supporto"), std::string::npos);
    EXPECT_EQ(rows_of(mine).back(), label("back") + "=help:user:list | " + label("close") + "=help:close");

    // The owner closes it; anna is told; the buttons to answer are gone from her view.
    const auto closing = last_id("anna");
    // This press is made on the owner's earlier view, from before the latest exchange; the ticket
    // number in the data is enough.
    ASSERT_FALSE(press("owner", view.id, "help:adm:close:" + tid).alert);
    after("anna", help_text("ticket_closed_by_mod", {{"tid", tid}}), closing);
    EXPECT_EQ(status(t), "closed");
    // anna's last reply had not been viewed by staff, so closing the ticket by itself clears both
    // the counter and the notice.
    EXPECT_EQ(unread(t), 0);
    EXPECT_NE(one("SELECT closed_at FROM help_tickets"), "<null>");
    EXPECT_EQ(count_unread(), 0);
    const auto closed = press_for("anna", mine.id, "help:user:view:" + tid, "Ancora niente");
    EXPECT_EQ(rows_of(closed),
              (std::vector<std::string>{label("back") + "=help:user:list | " + label("close") + "=help:close"}));
}

// The samples mix Markdown links, bold, underline, an unclosed marker, code, strikethrough and
// HTML. Each has to arrive character for character: text sent through a markup parser would lose
// its markers or be rejected.
TEST_F(SupportTickets, UserTextReachesStaffAsWrittenWithNoEntityOfItsOwn)
{
    start();
    for (const std::string text : {"Non parte [x](https://e.example) **subito**", "__sotto__ e _corsivo",
                                   "un * solo", "`codice` e ~~via~~ <b>html</b> &amp;"}) {
        // The owner's chat collects one notice per round, so the mark and the ticket number
        // together pick the right one.
        const auto since = last_id("owner");
        const auto t = open_ticket("anna", text);
        const auto notice = after("owner", "🆕 Ticket #" + std::to_string(t), since);
        EXPECT_NE(notice.text.text.find(text), std::string::npos) << notice.text.text;
        // The check runs over the whole notice, so its template may not use these six kinds of
        // formatting either. Entities of other types pass.
        for (const auto& e : notice.text.entities)
            EXPECT_TRUE(e.type != mtproto::EntityType::text_url && e.type != mtproto::EntityType::bold &&
                        e.type != mtproto::EntityType::italic && e.type != mtproto::EntityType::code &&
                        e.type != mtproto::EntityType::underline && e.type != mtproto::EntityType::strike)
                << text << ": " << mtproto::name_of(e.type) << " at " << e.offset;
        // The database holds the raw text too; nothing is escaped before it is stored.
        EXPECT_EQ(one("SELECT text FROM help_tickets WHERE id = " + std::to_string(t)), text);
    }
}

TEST_F(SupportTickets, PromptsHoldThroughStartReplaceTheirKindAndOneTextServesBothSides)
{
    start();
    // The ticket prompt survives /start.
    const auto menu = help_menu("anna", help_text("user_header"));
    press_for("anna", menu.id, "help:start", help_text("open_ticket_prompt"));
    const auto since = last_id("anna");
    world.send("anna", "/start");
    // Calling back() needs a non-empty list, which the bot's earlier answers in this chat provide.
    ASSERT_GE(world.wait_bot_until("anna", [&](const auto& all) { return all.back().id > since + 1; }).size(), 2U);
    world.settle();
    // The command is not taken as the awaited ticket text: the prompt is still open and nothing
    // has been stored.
    EXPECT_EQ(one("SELECT COUNT(*) FROM help_tickets"), "0");
    send_for("anna", "Primo ticket", "anna", "Ticket #");
    EXPECT_EQ(one("SELECT text FROM help_tickets"), "Primo ticket");
    const auto t1 = std::stoll(one("SELECT MAX(id) FROM help_tickets"));
    const auto t2 = open_ticket("anna", "Secondo ticket");

    // A second reply press replaces the first: the text answers t2 only.
    const auto id = bot_message("anna", "Ticket #" + std::to_string(t2))->id;
    // Both presses are made on the message of the second ticket. The number in the data decides
    // which ticket is answered, not the message that carries the button.
    ASSERT_FALSE(press("anna", id, "help:user:reply:" + std::to_string(t1)).alert);
    press_for("anna", id, "help:user:reply:" + std::to_string(t2),
              help_text("reply_prompt_user", {{"tid", std::to_string(t2)}}));
    send_for("anna", "Per il secondo", "anna", help_text("ticket_sent_support"));
    // "<null>" means the first ticket has no messages at all, so the replaced prompt left no
    // trace.
    EXPECT_EQ(messages_of(t1), "<null>");
    EXPECT_EQ(messages_of(t2), "anna:Per il secondo");

    // dario, staff and owner of a ticket of his own: one text is his reply there and his answer to anna.
    const auto his = open_ticket("dario", "Ticket di dario", "admin_header");
    const auto did = bot_message("dario", "Ticket #" + std::to_string(his))->id;
    ASSERT_FALSE(press("dario", did, "help:user:reply:" + std::to_string(his)).alert);
    // A user-side prompt and a staff-side prompt are of different kinds, so this one joins the one
    // before it instead of replacing it.
    press_for("dario", did, "help:adm:reply:" + std::to_string(t2),
              help_text("reply_prompt_admin", {{"tid", std::to_string(t2)}}));
    const auto anna_since = last_id("anna");
    send_for("dario", "Una sola risposta", "dario", help_text("reply_sent_confirmation"));
    after("anna", "Una sola risposta", anna_since);
    EXPECT_EQ(messages_of(his), "dario:Una sola risposta");
    // Staff with a username are stored under it, here "dario"; "admin" is the fallback for staff
    // without one.
    EXPECT_EQ(messages_of(t2), "anna:Per il secondo / dario:Una sola risposta");
}

// Open owners 9025 to 9074 come first, then closed ones 9000 to 9024. Page one ends at 9054; page
// two holds 9055 to 9074 and then 9000 to 9009; page three holds the remaining 15, from 9010.
TEST_F(SupportTickets, TheOverviewShowsThirtyOwnersAPageOpenOnesFirst)
{
    // 75 owners without a users row: 25 with closed tickets only, then 50 with an open one.
    for (int i = 0; i < 75; ++i)
        sql("INSERT INTO help_tickets (user_id, text, status, created_at) VALUES (" + std::to_string(9000 + i) +
            ", 't', '" + (i < 25 ? "closed" : "open") + "', '2026-01-01T00:00:00')");
    start();
    auto page = help_menu("owner", help_text("admin_header"));
    auto rows = rows_of(page);
    // 30 owners, one row of arrows and the close button make 32.
    ASSERT_EQ(rows.size(), 32U);
    EXPECT_EQ(rows[0], "9025 🟢=help:adm:user:9025");
    EXPECT_EQ(rows[29], "9054 🟢=help:adm:user:9054");
    EXPECT_EQ(rows[30], "➡️=help:help:30");
    // Telegram limits a message to 4096 characters. This counts bytes, which are at least as many,
    // so the check is on the strict side.
    EXPECT_LT(page.text.text.size(), 4096U);

    page = press_for("owner", page.id, "help:help:30", help_text("admin_header"));
    rows = rows_of(page);
    ASSERT_EQ(rows.size(), 32U);
    EXPECT_EQ(rows[0], "9055 🟢=help:adm:user:9055");
    EXPECT_EQ(rows[20], "9000 🔴=help:adm:user:9000"); // the open ones are done
    EXPECT_EQ(rows[30], "⬅️=help:help:0 | ➡️=help:help:60");
    // An owner without a users row is shown by id in place of a name.
    EXPECT_NE(page.text.text.find("👤 9000 (9000) | 🔢 Totale: 🟢0 🔴1"), std::string::npos);

    page = press_for("owner", page.id, "help:help:60", help_text("admin_header"));
    rows = rows_of(page);
    // 15 owners, the arrow row and the close button. There is no next page, so the arrow row holds
    // only the way back.
    ASSERT_EQ(rows.size(), 17U);
    EXPECT_EQ(rows[0], "9010 🔴=help:adm:user:9010");
    EXPECT_EQ(rows[15], "⬅️=help:help:30");
    // Each page replaced the one pressed; help:help alone is the first page again.
    world.settle();
    EXPECT_EQ(count_with("owner", help_text("admin_header")), 1U);
    page = press_for("owner", page.id, "help:help", help_text("admin_header"));
    EXPECT_EQ(rows_of(page)[0], "9025 🟢=help:adm:user:9025");
}

TEST_F(SupportTickets, ForgedPressesChangeNothingAndSendNothing)
{
    start();
    const auto t = open_ticket("anna", "Il mio ticket");
    const std::string tid = std::to_string(t);
    const auto carla_id = last_id("carla");
    const auto owner_id = last_id("owner");
    const auto before = snapshot();
    // carla is neither staff nor the ticket's owner, so both the staff and the user actions are
    // refused. The owner's rows cover an id that is not a number, an empty id, and the user view
    // of someone else's ticket, which being staff does not open.
    for (const auto& [as, data] : std::vector<std::pair<std::string, std::string>>{
             {"carla", "help:adm:view:" + tid},
             {"carla", "help:adm:reply:" + tid},
             {"carla", "help:adm:close:" + tid},
             {"carla", "help:adm:user:" + std::to_string(world.anna)},
             {"carla", "help:user:view:" + tid},
             {"carla", "help:user:reply:" + tid},
             {"carla", "help:user:close:" + tid},
             {"owner", "help:adm:view:abc"},
             {"owner", "help:adm:close:"},
             {"owner", "help:user:view:" + tid},
         }) {
        const auto answer = press(as, as == "carla" ? carla_id : owner_id, data);
        EXPECT_FALSE(answer.alert) << data;
        // A refusal is silent: the press is answered, but with no text and no alert.
        EXPECT_EQ(answer.text, "") << data;
        // Compared after every press, so a failure names the one that caused the change.
        EXPECT_EQ(snapshot(), before) << as << " " << data;
    }
    // No prompt was armed by the refused reply presses.
    world.send("carla", "Testo qualsiasi");
    // Had a refused press armed a reply prompt, this text would have been stored as a message and
    // changed the count.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(status(t), "open");

    // A staff view of a ticket deleted meanwhile removes the pressed message and shows nothing.
    sql("DELETE FROM help_tickets WHERE id = " + tid);
    const auto noticed = bot_message("owner", "🆕 Ticket #" + tid);
    ASSERT_TRUE(noticed.has_value());
    const auto owner_count = world.wait_bot_messages("owner", 0, 0ms).size();
    EXPECT_FALSE(press("owner", noticed->id, "help:adm:view:" + tid).alert);
    // Waits for the pressed message to go; the settling afterwards gives any message sent in its
    // place time to appear, so that the final count of exactly one less means something.
    world.wait_bot_until("owner", [&](const auto& all) { return all.size() < owner_count; });
    world.settle();
    EXPECT_EQ(world.wait_bot_messages("owner", 0, 0ms).size(), owner_count - 1);
}

TEST_F(SupportTickets, ABannedModeratorGetsTheUserMenuAndNamesWithoutUsernamesShowAsIds)
{
    put_user(world.carla, "carla", "carla", 1, 1, 3);
    // The owner as a plain user: he has no username.
    put_user(world.owner, "Owner", "", 1, 0, 1);
    start();
    const auto menu = help_menu("carla", help_text("user_header"));
    EXPECT_EQ(menu.text.text.find(help_text("admin_header")), std::string::npos);

    const std::string text(200, 'x');
    const std::string owner = std::to_string(world.owner);
    const auto dario_since = last_id("dario");
    const auto t = open_ticket("owner", text);
    // The stored notice keeps the first 180 characters and adds three dots, while the message sent
    // to staff below carries all 200.
    EXPECT_EQ(one("SELECT message FROM admin_notifications"), "Utente " + owner + ": " + std::string(180, 'x') + "...");
    after("dario",
          help_text("admin_new_ticket", {{"tid", std::to_string(t)}, {"uname", owner}, {"uid", owner}, {"text", text}}),
          dario_since);
    const auto overview = help_menu("dario", help_text("admin_header"));
    // Without a username the owner's id stands in for his name, on the button as well as in the
    // notice.
    EXPECT_EQ(rows_of(overview)[0], owner + " 🟢=help:adm:user:" + owner);
    // His reply is stored under his id.
    press_for("owner", last_id("owner"), "help:user:reply:" + std::to_string(t), help_text("reply_prompt_user", {{"tid", std::to_string(t)}}));
    send_for("owner", "Di nuovo", "owner", help_text("ticket_sent_support"));
    // The fallback name depends on the side he writes from: his id as the ticket's owner, "admin"
    // when he answers as staff.
    EXPECT_EQ(messages_of(t), owner + ":Di nuovo");
}

TEST_F(SupportTickets, AStaffReplyToADeletedTicketIsStoredAndReportedMissing)
{
    start();
    const auto t = open_ticket("anna", "Sparirà");
    const std::string tid = std::to_string(t);
    // The prompt has to be armed while the ticket still exists; the deletion then falls between
    // the press and the text.
    press_for("owner", last_id("owner"), "help:adm:reply:" + tid, help_text("reply_prompt_admin", {{"tid", tid}}));
    sql("DELETE FROM help_tickets WHERE id = " + tid);
    const auto anna_count = world.wait_bot_messages("anna", 0, 0ms).size();
    send_for("owner", "Troppo tardi", "owner", help_text("ticket_not_found"));
    // The message row is written under the old number even though the ticket is gone. A check for
    // the ticket before the insert, or an enforced foreign key, would change this result.
    EXPECT_EQ(messages_of(t), "admin:Troppo tardi");
    world.settle();
    // With the ticket row gone, anna gets nothing; only the owner hears that it is missing.
    EXPECT_EQ(world.wait_bot_messages("anna", 0, 0ms).size(), anna_count);
}

TEST_F(SupportTickets, AUserClosesHisOwnTicketAndNobodyIsTold)
{
    start();
    const auto t = open_ticket("anna", "Risolto da sola");
    world.settle();
    // Counted after settling, so the notice of the opening is already included and is not mistaken
    // for one about the closing.
    const auto owner_count = world.wait_bot_messages("owner", 0, 0ms).size();
    const auto opened = *bot_message("anna", "Ticket #" + std::to_string(t));
    ASSERT_FALSE(press("anna", opened.id, "help:user:close:" + std::to_string(t)).alert);
    // The condition ignores the messages and polls the database, where the closing is certain to
    // show.
    world.wait_bot_until("anna", [&](const auto&) { return status(t) == "closed"; });
    EXPECT_EQ(status(t), "closed");
    world.settle();
    EXPECT_EQ(world.wait_bot_messages("owner", 0, 0ms).size(), owner_count);
    // Closing writes its own log row after the one for opening, so the newest row is the one to
    // read.
    EXPECT_EQ(one("SELECT action FROM log_user ORDER BY id DESC LIMIT 1"), "help_close");
    // Her list marks it closed.
    const auto list = press_for("anna", last_id("anna"), "help:user:list", help_text("user_tickets_header"));
    EXPECT_TRUE(rows_of(list)[0].starts_with("🔴 #" + std::to_string(t) + " (")) << rows_of(list)[0];
}

// The 60 replies come to 6710 characters before any headings, well over the 4096 of one message,
// so some have to be left out. The opening text and the newest replies stay, and the gap is taken
// from the oldest replies.
TEST_F(SupportTickets, ALongConversationKeepsItsFirstAndNewestMessagesWithinOneMessage)
{
    start();
    const auto t = open_ticket("anna", "Il primo messaggio");
    const std::string tid = std::to_string(t);
    for (int i = 0; i < 60; ++i)
        sql("INSERT INTO help_messages (ticket_id, sender, sender_id, text, timestamp) VALUES (" + tid +
            ", 'admin', 1, 'risposta " + std::to_string(i) + " " + std::string(100, 'r') +
            "', '2026-01-01T00:00:00')");
    const auto view = press_for("owner", last_id("owner"), "help:adm:view:" + tid, "Il primo messaggio");
    EXPECT_NE(view.text.text.find("risposta 59 "), std::string::npos);
    EXPECT_EQ(view.text.text.find("risposta 0 "), std::string::npos);
    // The ellipsis in a paragraph of its own shows the reader where messages were left out.
    EXPECT_NE(view.text.text.find("\n\n…\n\n"), std::string::npos);
    // Measured in code points and not bytes, since accents and emoji take several bytes each.
    EXPECT_LE(qv::text::code_point_count(view.text.text), 4096U);
    // Shortening the text does not cost the view its buttons: the reply and close row and the
    // navigation row are both there.
    EXPECT_EQ(rows_of(view).size(), 2U);
}

TEST_F(SupportTickets, TheShortcutAndTheCommandButtonOpenSupportButOtherSpellingsDoNot)
{
    start();
    help_menu("carla", help_text("user_header"));
    auto since = last_id("carla");
    world.send("carla", "🆘 Supporto");
    const auto menu = after("carla", help_text("user_header"), since);
    press_for("carla", menu.id, "cmd:/help", help_text("user_header"));
    world.settle();
    // The baseline is taken after settling, so a menu still on its way is not blamed on the
    // spellings tried next.
    const auto shown = count_with("carla", help_text("user_header"));
    // Support is stricter than the configured commands, where /FOTO reaches /foto, and than
    // /start, which accepts the bot's name as a suffix.
    for (const char* text : {"/HELP", "/help@qv_main_bot", "/help please"})
        world.send("carla", text);
    // There is no answer to wait for, so silence can only be shown by giving the bot a longer time
    // to speak.
    world.settle(1000ms);
    EXPECT_EQ(count_with("carla", help_text("user_header")), shown);
}

} // namespace
