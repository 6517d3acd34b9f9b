// The required-channel gate: references and keys, who counts as a member, the prompt, and the gate
// as users meet it over the simulated Telegram (joining, being banned, the caches and their pruning).

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <gtest/gtest.h>

#include "bot/conversation/conversation_state.h"
#include "bot/conversation/membership_gate.h"
#include "support/bot/bot_world.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::bot;
using qv::test::BotWorld;

// Gives a PeerRef as one comparable string: a numeric id in decimal, text as it stands. A PeerRef
// holding neither gives "?", which matches no expected value in the table below, so an unexpected
// kind shows up as a failure.
std::string lookup_text(const mtproto::PeerRef& ref)
{
    if (const auto* id = std::get_if<mtproto::PeerId>(&ref.v))
        return std::to_string(*id);
    if (const auto* text = std::get_if<std::string>(&ref.v))
        return *text;
    return "?";
}

std::string data_of(const mtproto::InlineButton& b)
{
    return std::string(b.data.begin(), b.data.end());
}

TEST(MembershipGate, ReferencesKeysAndStartOnly)
{
    // Keys ignore case, so two spellings of one username share one key.
    EXPECT_EQ(channel_key("@MyChannel"), channel_key("@mychannel"));
    EXPECT_EQ(channel_key("  https://t.me/Canale "), "t.me/canale");
    EXPECT_NE(channel_key("https://t.me/canale"), channel_key("@canale")); // resolved apart
    // Ten bare digits gain the -100 prefix (1234567890 becomes -1001234567890), eight digits stay
    // as they are, and an id that already has the prefix doesn't get a second one. A public link
    // shrinks to @name and loses its message number, while invite links and free text pass
    // unchanged, case included, because an invite hash is case-sensitive.
    const std::vector<std::pair<std::string, std::string>> lookups{
        {"1234567890", "-1001234567890"},
        {"12345678", "12345678"},
        {"-1001234567890", "-1001234567890"},
        {"@Canale", "@Canale"},
        {"https://t.me/canale/12", "@canale"},
        {"t.me/@canale", "@canale"},
        {"https://t.me/+AbCdEf", "https://t.me/+AbCdEf"},
        {"https://t.me/joinchat/xyz", "https://t.me/joinchat/xyz"},
        {"nome strano", "nome strano"},
    };
    for (const auto& [reference, expected] : lookups)
        EXPECT_EQ(lookup_text(channel_lookup_ref(reference)), expected) << reference;
    EXPECT_EQ(reference_public_url("@canale"), "https://t.me/canale");
    EXPECT_EQ(reference_public_url("t.me/canale"), "https://t.me/canale");
    // A bare number has no public address, so the result is empty and the caller has to cope with
    // that.
    EXPECT_EQ(reference_public_url("12345"), "");
    // Spaces, case and the bot's own @name don't matter for a plain /start.
    for (const auto* start : {"/start", " /start ", "/START", "/start@qv_main_bot"})
        EXPECT_TRUE(message_is_start_only(start)) << start;
    // Text after /start makes it a different request, so "/start lib_abc" must not count as the
    // bare command.
    for (const auto* other : {"/start lib_abc", "/startx", "/promo", ""})
        EXPECT_FALSE(message_is_start_only(other)) << other;
}

TEST(MembershipGate, OnlyCreatorsAdminsAndMembersPass)
{
    using K = mtproto::ParticipantKind;
    const std::vector<std::pair<K, bool>> kinds{
        {K::creator, true}, {K::admin, true}, {K::member, true}, {K::banned, false}, {K::left, false}};
    for (const auto& [kind, passes] : kinds)
        EXPECT_EQ(participant_is_member(kind), passes) << static_cast<int>(kind);
}

TEST(MembershipGate, PromptListsTheMissingChannels)
{
    // The linked channel carries characters that HTML treats specially in both its title and its
    // address. The bare one has neither, so its reference "x" has to serve as its name.
    ChannelInfo linked{"@c", "@c", "Canale <1> & co", "https://t.me/c?a=1&b=2", std::nullopt};
    ChannelInfo bare{"x", "x", "", "", std::nullopt};
    const auto text = membership_message({linked, bare});
    // The text is HTML, so & and < must arrive escaped, also inside the href. An unescaped "<1>"
    // would be read as a tag.
    EXPECT_EQ(text,
              "🔒 Accesso riservato\n\nPer accedere ai contenuti del bot devi essere membro di:\n• <a "
              "href=\"https://t.me/c?a=1&amp;b=2\">Canale &lt;1&gt; &amp; co</a>\n• x\n\nApri il canale, "
              "iscriviti e "
              "poi premi Controlla accesso.");
    // Two channels give two rows here: one join button for the linked channel and the check button
    // at the end.
    const auto keyboard = membership_keyboard({linked, bare});
    ASSERT_EQ(keyboard.rows.size(), 2U); // no join button without an address
    // Button labels are plain text, so the title is not escaped here as it is in the message.
    EXPECT_EQ(keyboard.rows[0][0].text, "📣 Accedi a Canale <1> & co");
    EXPECT_EQ(keyboard.rows[1][0].text, "✅ Controlla accesso");
    EXPECT_EQ(data_of(keyboard.rows[1][0]), "membership:check");
}

TEST(MembershipGate, CachesArePrunedOnceTheirLifetimeHasPassed)
{
    MembershipCaches caches;
    // The second number acts as an end time on the same scale as prune's argument: this answer
    // holds until 120, the next one only until 3.
    caches.answers[{1, "@c"}] = {true, 120};
    caches.answers[{2, "@c"}] = {false, 3};
    caches.infos["@c"] = {ChannelInfo{}, 600};
    caches.invites["@c"] = {"https://t.me/+x", 43200};
    // Unlike the entries above, this is the time of the last prompt, not an end time.
    caches.last_prompt[1] = 0;
    // At 10 only the answer that ended at 3 is past its time.
    caches.prune(10);
    EXPECT_EQ(caches.answers.size(), 1U);
    EXPECT_EQ(caches.last_prompt.size(), 1U); // kept for its 12 s interval
    // 700 lies beyond 120 and 600 and beyond the prompt's interval, but well before the invite's
    // 43200.
    caches.prune(700);
    EXPECT_TRUE(caches.answers.empty());
    EXPECT_TRUE(caches.last_prompt.empty());
    EXPECT_TRUE(caches.infos.empty());
    EXPECT_EQ(caches.invites.size(), 1U);
    caches.prune(50000);
    EXPECT_TRUE(caches.invites.empty());
}

// Sets up a fresh world for each test, with one required channel, @qv_canale. Anna is a member and
// passes the gate; carla is not and meets it. The bot itself is an admin of the channel.
class MembershipGateFlow : public ::testing::Test
{
protected:
    // The channel, the bot's rights, anna's membership and both config files are in place before
    // start(), so the gate already applies to the first message. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override
    {
        mtproto::sim::ChannelSpec channel;
        channel.owner = BotWorld::ref_of("owner");
        channel.title = "Canale QV";
        channel.username = "qv_canale";
        ASSERT_TRUE(world.telegram->admin().add_channel(channel).ok());
        // Telegram shows a channel's participants only to its admins, so the bot needs this role
        // to check a user.
        mtproto::AdminRights rights;
        rights.invite_users = true;
        ASSERT_TRUE(world.telegram->admin().set_admin("@qv_canale", "@qv_main_bot", rights).ok());
        ASSERT_TRUE(world.telegram->admin().member_add("@qv_canale", BotWorld::ref_of("anna")).ok());
        world.write_config(
            {{"required_membership_enabled", true}, {"required_membership_channels", "@qv_canale"}});
        world.write_commands(R"({"commands": [{"trigger": "/promo", "response": "Offerte"}]})");
        world.start();
    }

    BotWorld world;
};

// One conversation in which each step builds on the messages left by the step before: prompt,
// /start, blocked press, joining, ban. Reordering steps changes the counts and indexes used below.
TEST_F(MembershipGateFlow, OutsidersGetThePromptAndStartAlwaysPasses)
{
    world.send("carla", "/promo");
    auto bot = world.wait_bot_messages("carla", 1);
    ASSERT_EQ(bot.size(), 1U);
    EXPECT_TRUE(bot[0].text.text.starts_with("🔒 Accesso riservato"));
    // get_if returns null when the message has no inline keyboard, so the pointer is tested before
    // it is used.
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&bot[0].buttons);
    ASSERT_NE(keyboard, nullptr);
    ASSERT_EQ(keyboard->rows.size(), 2U);
    EXPECT_EQ(keyboard->rows[0][0].text, "📣 Accedi a Canale QV");
    EXPECT_EQ(keyboard->rows[0][0].value, "https://t.me/qv_canale");

    world.send("carla", "/start");
    // /start adds two messages to the prompt, 1 + 2 = 3, which puts the menu at index 2.
    bot = world.wait_bot_messages("carla", 3);
    ASSERT_EQ(bot.size(), 3U);
    EXPECT_TRUE(bot[2].text.text.starts_with("🧭"));

    // A blocked press is answered with the alert.
    const auto blocked = world.press_data("carla", bot[2].id, "cmd:/promo");
    const auto answered = world.answer(blocked);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->alert);
    EXPECT_EQ(answered->text, "Devi essere membro dei canali richiesti.");

    // Once she has joined, the check deletes the prompt and shows the menu.
    ASSERT_TRUE(world.telegram->admin().member_add("@qv_canale", BotWorld::ref_of("carla")).ok());
    // Both ids are saved now because the wait below replaces the list they come from.
    const auto prompt_id = bot[0].id;
    const auto newest = bot.back().id; // the menu of /start
    // Row and column count from 1 here: row 2 is the check button, which is rows[1] above.
    const auto check = world.press("carla", prompt_id, 2, 1);
    ASSERT_TRUE(world.answer(check).has_value());
    EXPECT_EQ(world.answer(check)->text, "Controllo accesso...");
    // The menu the check sends is newer than the one of /start.
    bot = world.wait_bot_until("carla", [&](const std::vector<mtproto::Message>& now) {
        // The old menu also starts with the compass, so the text alone would match at once. The
        // new menu needs a higher id, and the prompt must be gone as well.
        return !now.empty() &&
               std::none_of(now.begin(), now.end(), [&](const auto& m) { return m.id == prompt_id; }) &&
               now.back().id > newest && now.back().text.text.starts_with("🧭");
    });
    EXPECT_TRUE(bot.back().id > newest && bot.back().text.text.starts_with("🧭"))
        << world.transcript("carla");
    for (const auto& m : bot)
        EXPECT_NE(m.id, prompt_id) << "the prompt is gone";

    // Once she is banned, the check prompts her again.
    ASSERT_TRUE(world.telegram->admin().member_ban("@qv_canale", BotWorld::ref_of("carla")).ok());
    // The menu's id marks the point after which the new prompt has to appear.
    const auto menu = bot.back();
    // The data is given directly because the prompt that carried this button has been deleted. The
    // test never moves the clock, so a remembered yes would still be valid; a new prompt shows
    // that the check asks Telegram again.
    const auto again = world.press_data("carla", menu.id, "membership:check");
    ASSERT_TRUE(world.answer(again).has_value());
    const auto after = world.wait_bot_until("carla", [&](const std::vector<mtproto::Message>& now) {
        return !now.empty() && now.back().id > menu.id && now.back().text.text.starts_with("🔒");
    });
    EXPECT_TRUE(after.back().text.text.starts_with("🔒 Accesso riservato")) << world.transcript("carla");
}

TEST_F(MembershipGateFlow, AMemberCostsOneCheckPerTwoMinutes)
{
    // The count is compared with this starting value, so calls made before the first message don't
    // matter.
    const auto before = world.telegram->calls().count("channels.getParticipant");
    // Waiting for each reply before the next message lets the first check finish and be
    // remembered. Replies pile up in the chat, hence i + 1.
    for (int i = 0; i < 3; ++i) {
        world.send("anna", "/promo");
        ASSERT_EQ(world.wait_bot_messages("anna", static_cast<std::size_t>(i + 1)).size(),
                  static_cast<std::size_t>(i + 1))
            << world.transcript("anna");
    }
    EXPECT_EQ(world.telegram->calls().count("channels.getParticipant") - before, 1);
    // 121 s is one second past the two minutes, so the next message needs a second call.
    world.telegram->clock.advance(121s);
    world.send("anna", "/promo");
    ASSERT_EQ(world.wait_bot_messages("anna", 4).size(), 4U);
    EXPECT_EQ(world.telegram->calls().count("channels.getParticipant") - before, 2);
}

TEST_F(MembershipGateFlow, ACheckSlowerThanFourSecondsKeepsTheUserOut)
{
    // Anna is a member, so only the delay can keep her out: 5 s is longer than the four the check
    // may take, and a check without an answer counts as a refusal.
    ASSERT_TRUE(world.telegram->admin()
                    .add_fault("@qv_main_bot", "channels.getParticipant", mtproto::sim::Action::delay(5s), -1)
                    .ok());
    world.send("anna", "/promo");
    // The wait is much longer than the delay, so it can't give up before the prompt is due.
    const auto bot = world.wait_bot_messages("anna", 1, 30s);
    ASSERT_EQ(bot.size(), 1U);
    EXPECT_TRUE(bot[0].text.text.starts_with("🔒 Accesso riservato"));
}

TEST_F(MembershipGateFlow, ExemptButtonsWorkForAnOutsider)
{
    // Nothing precedes /start here, so its menu is the second message, index 1.
    world.send("carla", "/start");
    auto bot = world.wait_bot_messages("carla", 2);
    ASSERT_EQ(bot.size(), 2U);
    // Browsing is not exempt: the press gets the alert text, and a prompt is added as the third
    // message.
    const auto browse = world.press_data("carla", bot[1].id, "browse:monitored:0");
    ASSERT_TRUE(world.answer(browse).has_value());
    EXPECT_EQ(world.answer(browse)->text, "Devi essere membro dei canali richiesti.");
    bot = world.wait_bot_messages("carla", 3);
    ASSERT_EQ(bot.size(), 3U) << world.transcript("carla");
    EXPECT_TRUE(bot[2].text.text.starts_with("🔒 Accesso riservato"));

    // The same menu, pressed by the same outsider, now with data the gate lets through: the answer
    // is no alert.
    const auto home = world.press_data("carla", bot[1].id, "cmd:/start");
    ASSERT_TRUE(world.answer(home).has_value());
    EXPECT_FALSE(world.answer(home)->alert);
    bot = world.wait_bot_messages("carla", 4);
    ASSERT_EQ(bot.size(), 4U) << world.transcript("carla"); // the old menu went, a new pair came
    EXPECT_TRUE(bot.back().text.text.starts_with("🧭"));
    const auto close = world.press_data("carla", bot.back().id, "close");
    ASSERT_TRUE(world.answer(close).has_value());
    EXPECT_FALSE(world.answer(close)->alert);
    // A wait for three messages would be met by the four already there, so the closing has to
    // finish before the count is read.
    world.settle();
    EXPECT_EQ(world.wait_bot_messages("carla", 3, 0ms).size(), 3U);
}

} // namespace
