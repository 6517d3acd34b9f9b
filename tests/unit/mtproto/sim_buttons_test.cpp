// The simulated Telegram's rules for edits, button presses and their answers, on virtual time.

#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "support/sim_telegram.h"

namespace {

using mtproto::RpcError;
using qv::test::SimTelegram;
using qv::test::SimTelegramBuilder;

// The owner creates the bots and the channel, the member presses buttons and may not post, and the
// helper is an admin with the post right alone.
constexpr const char* kOwner = "+390000000001";
constexpr const char* kMember = "+390000000002";
constexpr const char* kHelper = "+390000000003";

// Leaves kind at its default, which the press test needs to be the callback kind. The data is
// copied byte for byte, since the button holds bytes and not text.
mtproto::InlineButton callback(std::string text, std::string data)
{
    mtproto::InlineButton b;
    b.text = std::move(text);
    b.data.assign(data.begin(), data.end());
    return b;
}

// Gives each test its own simulated server with one channel and a running bot, so clock changes
// and posts in one test cannot reach another.
class SimButtons : public ::testing::Test
{
protected:
    // A failed ASSERT here ends the setup and GoogleTest then skips the test body, so no test runs
    // on a half-built world. Tokens and channel ids are read from the builder after build() has
    // run.
    void SetUp() override
    {
        SimTelegramBuilder builder;
        mtproto::sim::UserSpec member;
        member.phone = kMember;
        member.first_name = "Member";
        member.username = "member_one";
        builder.user(kOwner, "Owner").user(member).user(kHelper, "Helper");
        builder.bot(kOwner, "menu_bot").bot(kOwner, "other_bot");
        builder.channel(kOwner, "Film", "film_drive");
        sim = builder.build();
        tokens = builder.tokens();
        channel = builder.channels().front();
        chat = std::to_string(channel);
        auto& admin = sim->admin();
        ASSERT_TRUE(admin.member_add(chat, kMember).ok());
        ASSERT_TRUE(admin.member_add(chat, kHelper).ok());
        // Only the post right is given. The edit test depends on it: with the edit right too, the
        // helper could change the owner's post.
        mtproto::AdminRights post;
        post.post_messages = true;
        for (const char* who : {kHelper, "@menu_bot"}) {
            const auto made = admin.set_admin(chat, who, post);
            ASSERT_TRUE(made.ok()) << made.error().message;
        }
        bot = sim->start_bot(tokens[0], "menu");
    }

    // Runs the task to its end and turns a server refusal into its error name, so that one
    // comparison covers success and failure. Other exceptions pass through and fail the test.
    template <class T> std::string outcome(mtproto::Task<T> task)
    {
        try {
            (void)sim->run(std::move(task));
            return "ok";
        } catch (const RpcError& e) {
            return e.raw_name();
        }
    }

    // Sets the text alone and leaves the other edit options at their defaults.
    std::string edit(const std::shared_ptr<mtproto::Client>& client,
                     mtproto::PeerRef peer,
                     mtproto::MessageId id,
                     const std::string& text)
    {
        mtproto::EditOptions o;
        o.text = mtproto::FormattedText{text, {}};
        return outcome(client->edit_message(std::move(peer), id, o));
    }

    /// The keyboard [[Guarda: lib:a:1, Sito: a link]] posted by the bot in the channel.
    mtproto::Message post_menu()
    {
        mtproto::InlineButton link;
        link.kind = mtproto::InlineButton::Kind::url;
        link.text = "Sito";
        link.value = "https://example.org";
        mtproto::SendOptions o;
        // The outer list holds rows and the inner one buttons: one row, with the callback in
        // column 1 and the link in column 2.
        o.buttons = mtproto::InlineKeyboard{{{callback("Guarda", "lib:a:1"), link}}};
        return sim->run(bot->send_message(channel, {"menu", {}}, o));
    }

    // Declared first and so destroyed last: bot gives up its client while the simulated server
    // still exists.
    std::unique_ptr<SimTelegram> sim;
    std::vector<std::string> tokens;
    mtproto::PeerId channel = 0;
    std::string chat;
    std::shared_ptr<mtproto::Client> bot;
};

TEST_F(SimButtons, EditsFollowWhoWroteTheMessageAndWhen)
{
    auto owner = sim->login(kOwner);
    auto member = sim->login(kMember);
    auto helper = sim->login(kHelper);
    // Both clients look the channel up before their edits name it by id, so the refusals below
    // come from the edit rules and not from a failed lookup.
    for (const auto& client : {member, helper})
        (void)sim->run(client->get_entity("@film_drive"));
    const auto by_owner = sim->run(owner->send_message(channel, {"owner's post", {}}));
    const auto by_helper = sim->run(helper->send_message(channel, {"helper's post", {}}));

    // Broadcast channels: a poster edits its own posts, the creator any; others need the edit right.
    EXPECT_EQ(edit(helper, channel, by_helper.id, "mine, edited"), "ok");
    EXPECT_EQ(edit(helper, channel, by_owner.id, "not mine"), "MESSAGE_AUTHOR_REQUIRED");
    EXPECT_EQ(edit(member, channel, by_owner.id, "not mine"), "MESSAGE_AUTHOR_REQUIRED");
    EXPECT_EQ(edit(owner, channel, by_helper.id, "the creator's word"), "ok");
    EXPECT_EQ(sim->run(owner->get_messages(channel, {by_helper.id})).at(0)->text.text, "the creator's word");

    // Private chats: only the author edits, for 48 hours; each side's copy changes.
    const auto to_owner = sim->run(member->send_message(kOwner, {"hi", {}}));
    // Each side of a private chat has its own copy with its own id. The owner must use the id from
    // its own history, not the one the member got when sending.
    const auto owner_copy = sim->run(owner->get_history(kMember, {})).messages.at(0);
    EXPECT_EQ(edit(owner, kMember, owner_copy.id, "not mine"), "MESSAGE_AUTHOR_REQUIRED");
    EXPECT_EQ(edit(member, kOwner, to_owner.id, "hi!"), "ok");
    EXPECT_EQ(sim->run(owner->get_messages(kMember, {owner_copy.id})).at(0)->text.text, "hi!");
    // Sends the text that the edit above has already stored, so it must come after that edit.
    EXPECT_EQ(edit(member, kOwner, to_owner.id, "hi!"), "MESSAGE_NOT_MODIFIED");

    // The member writes first because a Telegram bot cannot open a private chat by itself.
    ASSERT_TRUE(sim->admin().post_text("@menu_bot", "/start", kMember).ok());
    (void)sim->run(bot->get_entity("@member_one"));
    const auto from_bot = sim->run(bot->send_message(std::string("@member_one"), {"menu", {}}));
    // Both private messages are now 49 hours old, past the 48-hour limit, yet only the member's
    // own is refused as too late.
    sim->clock.advance(std::chrono::hours(49));
    EXPECT_EQ(edit(member, kOwner, to_owner.id, "too late"), "MESSAGE_EDIT_TIME_EXPIRED");
    EXPECT_EQ(edit(bot, std::string("@member_one"), from_bot.id, "a bot's menu stays editable"), "ok");
    // Read as the member sees the chat. The newest message comes first, so index 0 is the bot's
    // menu and not "/start".
    const auto seen = sim->admin().messages("@menu_bot", kMember, {}).value();
    EXPECT_EQ(seen.messages.at(0).text.text, "a bot's menu stays editable");
    // The message is old as well, but the refusal names the author and not the time.
    EXPECT_EQ(edit(member, std::string("@menu_bot"), seen.messages.at(0).id, "not mine"),
              "MESSAGE_AUTHOR_REQUIRED");
}

TEST_F(SimButtons, PressesAreCheckedAndAnsweredWithinAMinute)
{
    const auto menu = post_menu();
    // Rows and columns count from 1. A case that gives data directly passes 0, 0 as its position.
    auto press = [&](mtproto::MessageId id, int row, int column, std::optional<std::string> data = {}) {
        mtproto::sim::PressSpec p;
        p.chat = chat;
        p.id = id;
        p.as = kMember;
        p.row = row;
        p.column = column;
        p.data = std::move(data);
        return sim->admin().press_button(p);
    };

    struct Case
    {
        mtproto::MessageId id;
        int row, column;
        std::optional<std::string> data;
        const char* expected; // the error's text starts with it
    };

    // Must follow the menu with no other post between them, since the table reaches this message
    // as menu.id + 1.
    ASSERT_TRUE(sim->admin().post_text(chat, "no keyboard", kOwner).ok());
    // The last case sends 65 bytes, one more than Telegram's limit of 64 for callback data.
    const Case refused[] = {
        {menu.id, 1, 2, {}, "button 1,2 of message"}, // a link, not a callback
        {menu.id, 1, 3, {}, "message"},               // no such button
        {menu.id, 2, 1, {}, "message"},               // no such row
        {menu.id + 1, 1, 1, {}, "message"},           // no inline keyboard
        {9999, 1, 1, {}, "MESSAGE_ID_INVALID"},       // no such message
        {menu.id, 0, 0, std::string(65, 'x'), "BUTTON_DATA_INVALID"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.expected);
        const auto result = press(c.id, c.row, c.column, c.data);
        ASSERT_FALSE(result.ok());
        // A search limited to position 0 returns 0 only when the message starts with the expected
        // text.
        EXPECT_EQ(result.error().message.rfind(c.expected, 0), 0u) << result.error().message;
    }

    const auto first = press(menu.id, 1, 1);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->chat, channel);
    EXPECT_EQ(first->message_id, menu.id);
    EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "lib:a:1");
    const auto second = press(menu.id, 1, 1);
    ASSERT_TRUE(second.ok());
    // Pressing the same button twice opens two queries, so answering one leaves the other waiting.
    // The time checks below use one for each side of the limit.
    EXPECT_NE(first->query_id, second->query_id);

    auto other = sim->start_bot(tokens[1], "other");
    // A query belongs to the bot whose button was pressed. The refused attempt must not use it up,
    // as the right bot answers it next.
    EXPECT_EQ(outcome(other->answer_callback(first->query_id, "", false)), "QUERY_ID_INVALID");
    // The limit includes its end: after 60 seconds an answer is accepted, and one second later the
    // other query has expired.
    sim->clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(outcome(bot->answer_callback(first->query_id, "in time", false)), "ok");
    sim->clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(outcome(bot->answer_callback(second->query_id, "late", false)), "QUERY_ID_INVALID");
    const auto answers = sim->admin().callback_answer(second->query_id).value();
    // A refused answer is not recorded. The query is still known, unlike the made-up id below,
    // which gives not_found.
    EXPECT_FALSE(answers.answered);
    EXPECT_EQ(sim->admin().callback_answer(first->query_id).value().text, "in time");
    EXPECT_EQ(sim->admin().callback_answer(424242).error().code, qv::ErrorCode::not_found);
}

} // namespace
