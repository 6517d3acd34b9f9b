/*
 * Runs clients against a simulated Telegram server and compares what they return, or the name of
 * the error they fail with. The fixture builds a fresh world for each test: an owner already
 * logged in, a member, a helper outside the channel, two bots and one channel. Tests change that
 * world through the admin interface, act through a client, and then look at the result, the
 * recorded calls or the channel's history. Time is virtual, so timeouts and flood windows pass at
 * once. Some of the last tests open the server's store on disk directly, to check limits, upgrades
 * and folder modes.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/store.h"
#include "storage/sqlite/connection.h"
#include "support/sim_telegram.h"

namespace {

using mtproto::AdminRights;
using mtproto::ClientError;
using mtproto::PeerId;
using mtproto::RpcError;
using qv::test::SimTelegram;
using qv::test::SimTelegramBuilder;

// The helper has an account but starts outside the channel, which the participant test relies on.
constexpr const char* kOwner = "+390000000001";
constexpr const char* kMember = "+390000000002";
constexpr const char* kHelper = "+390000000003";

/// A page's posts: what a reader of files and texts keeps, service messages skipped.
std::vector<mtproto::Message> posts_of(const mtproto::HistoryPage& page)
{
    std::vector<mtproto::Message> out;
    // The page's order is kept, so index 0 is still the newest post.
    std::copy_if(page.messages.begin(), page.messages.end(), std::back_inserter(out), [](const auto& m) {
        return !m.is_service;
    });
    return out;
}

// Leaves out the rights to add admins and to ban users. EditAdminRules adds them one at a time to
// show what each changes.
AdminRights post_edit_delete()
{
    AdminRights r;
    r.post_messages = r.edit_messages = r.delete_messages = true;
    return r;
}

// Holds one simulated server per test, with the owner's client ready to use.
class SimChannels : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").user(kMember, "Member").user(kHelper, "Helper");
        builder.bot(kOwner, "store_one_bot").bot(kOwner, "store_two_bot");
        builder.channel(kOwner, "Film", "film_drive");
        sim = builder.build();
        tokens = builder.tokens();
        channel = builder.channels().front();
        // Writing "-100" before the bare id gives the marked form only for ten-digit ids:
        // 2000000001 becomes -1002000000001, while 1234 would give the id of a basic group.
        ASSERT_TRUE(
            sim->admin().member_add("-100" + std::to_string(mtproto::bare_id(channel)), kMember).ok());
        // The new session has not looked the channel up yet, which the first test needs in order
        // to see the dialogs being walked.
        owner = sim->login(kOwner);
    }

    [[nodiscard]] std::string chat_ref() const { return std::to_string(channel); }

    // A refusal by the server gives its error name, such as "CHANNEL_PRIVATE". A failure raised in
    // the client gives its kind, such as "TimeoutError". Tables of cases can then hold either as
    // plain text.
    template <class T> std::string outcome(mtproto::Task<T> task)
    {
        try {
            (void)sim->run(std::move(task));
            return "ok";
        } catch (const RpcError& e) {
            return e.raw_name();
        } catch (const ClientError& e) {
            return std::string(e.kind_name());
        }
    }

    // Destroyed after owner, because members go in reverse order of declaration.
    std::unique_ptr<SimTelegram> sim;
    std::vector<std::string> tokens;
    PeerId channel = 0;
    std::shared_ptr<mtproto::Client> owner;
};

TEST_F(SimChannels, AFreshSessionResolvesAMarkedChannelIdByWalkingTheDialogsOnce)
{
    // Hides the calls made during login, so that the first one seen below belongs to the lookup.
    const auto mark = sim->calls().mark();
    const auto entity = sim->run(owner->get_entity(channel));
    const auto* ch = std::get_if<mtproto::Channel>(&entity);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->title, "Film");
    EXPECT_TRUE(ch->creator);
    EXPECT_TRUE(ch->broadcast);
    EXPECT_EQ(sim->calls().since(mark).front().method, "messages.getDialogs");
    EXPECT_TRUE(owner->cached_input_peer(channel).has_value());

    // Marked as -(1000000000000 + 2999999999) = -1002999999999, the number that the error text
    // must contain.
    const PeerId unknown = mtproto::marked_channel(2999999999);
    try {
        (void)sim->run(owner->get_entity(unknown));
        FAIL();
    } catch (const ClientError& e) {
        EXPECT_EQ(e.errc(), mtproto::ClientErrc::entity_not_found);
        EXPECT_NE(std::string(e.what()).find("-1002999999999"), std::string::npos);
    }
    // Counts calls since the server started, so it covers both lookups. The unknown id fails on
    // the strength of the first walk, without a second one.
    EXPECT_EQ(sim->calls().count("messages.getDialogs"), 1); // at most once per 60 s
}

TEST_F(SimChannels, UsernameForms)
{
    struct Case
    {
        const char* text;
        const char* expected; // title of the entity, or the failure
    };

    // A text of digits without a plus sign is treated as a username and refused as one, not read
    // as an id. Letter case does not matter.
    const Case cases[] = {
        {"@film_drive", "Film"},
        {"film_drive", "Film"},
        {"https://t.me/film_drive", "Film"},
        {"@FILM_DRIVE", "Film"},
        {"1234567", "USERNAME_INVALID"},
        {"@nobody_here", "USERNAME_NOT_OCCUPIED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            const auto entity = sim->run(owner->get_entity(std::string(c.text)));
            // Both branches compare with the same field, so a lookup that succeeds where an error
            // is expected fails too: a title never equals the error name.
            EXPECT_EQ(mtproto::display_name(entity), c.expected);
        } catch (const RpcError& e) {
            EXPECT_EQ(e.raw_name(), c.expected);
        }
    }
}

TEST_F(SimChannels, BotLoginAndTokenErrors)
{
    auto bot = sim->start_bot(tokens[0], "bot_one");
    const auto me = sim->run(bot->get_me());
    EXPECT_TRUE(me.is_bot);
    EXPECT_EQ(me.username, "store_one_bot");
    // Bots are spread over DCs 1 to 5 by id: an id ending in 7 leaves remainder 2 and lands on DC
    // 3.
    EXPECT_EQ(bot->connection_info().dc_id, static_cast<int>(1 + me.id % 5)); // USER_MIGRATE followed

    // Keeps the bot's id and the colon and replaces the secret, so the token names a bot that
    // exists but does not match it.
    const auto bad = tokens[0].substr(0, tokens[0].find(':') + 1) + "AAwrongsecret";
    // Issues a new token for the second bot. From here on tokens[1] is the old one, which is
    // reported as expired and not as invalid.
    auto revoked = sim->admin().bot_token("@store_two_bot", true);
    ASSERT_TRUE(revoked.ok());

    struct Case
    {
        std::string token;
        const char* expected;
    };

    const Case cases[] = {
        {bad, "ACCESS_TOKEN_INVALID"},
        {"not a token", "ACCESS_TOKEN_INVALID"},
        {tokens[1], "ACCESS_TOKEN_EXPIRED"},
        {*revoked, "ok"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Each case gets its own session file. With a shared one, an authorisation stored by one
        // case could answer for the next.
        auto client = sim->bot_client(sim->dir() / "sessions" / ("case_" + std::to_string(n++)));
        EXPECT_EQ(outcome(client->start_bot(c.token)), c.expected);
    }
}

TEST_F(SimChannels, ASecondLiveClientOnOneSessionFileFailsAtOnce)
{
    const auto name = sim->dir() / "sessions" / "settings_bot_1";
    // Stays connected through the next attempt, which is what keeps the session file held.
    auto first = sim->bot_client(name);
    (void)sim->run(first->start_bot(tokens[0]));
    auto second = sim->bot_client(name.string() + ".session"); // the same file, named with its suffix
    try {
        (void)sim->run(second->start_bot(tokens[0]));
        FAIL() << "the held session must be refused";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.errc(), mtproto::ClientErrc::session_locked);
        EXPECT_NE(mtproto::error_text(e).find("database is locked"), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::exists(name.string() + ".session")); // nothing is deleted on a lock
    // Disconnecting releases the file, and the same second client can then start without being
    // built again.
    sim->run(first->disconnect());
    const auto mark = sim->calls().mark();
    EXPECT_EQ(sim->run(second->start_bot(tokens[0])).username, "store_one_bot");
    for (const auto& call : sim->calls().since(mark)) // the stored authorisation is reused
        EXPECT_NE(call.method, "auth.importBotAuthorization");
}

TEST_F(SimChannels, BotsCannotReadHistoryAndReadByIdOnlyAsMembers)
{
    auto bot = sim->start_bot(tokens[0], "reader");
    ASSERT_TRUE(sim->admin().post_text(chat_ref(), "hello", kOwner).ok());
    // The bot has not been added to the channel yet. Once it is an admin, reading by id works, but
    // history stays closed to it as a bot.
    EXPECT_EQ(outcome(bot->get_entity(channel)), "CHANNEL_PRIVATE");
    EXPECT_EQ(outcome(bot->get_dialogs(0)), "BOT_METHOD_INVALID");

    ASSERT_TRUE(sim->admin().set_admin(chat_ref(), "@store_one_bot", post_edit_delete()).ok());
    EXPECT_EQ(outcome(bot->get_history(channel, {})), "BOT_METHOD_INVALID");
    // The result has one entry for each id asked for, in the same order. Id 99 does not exist and
    // leaves an empty entry instead of shortening the list.
    const auto got = sim->run(bot->get_messages(channel, {2, 99})); // 1 is the "created" service message
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0].has_value());
    EXPECT_EQ(got[0]->text.text, "hello");
    EXPECT_EQ(got[0]->sender, channel); // broadcast posts are signed by the channel
    EXPECT_FALSE(got[1].has_value());
}

TEST_F(SimChannels, ANewChannelOpensWithItsCreatedServiceMessage)
{
    const auto made = sim->admin().add_channel({kOwner, "Serie", "", false});
    ASSERT_TRUE(made.ok()) << made.error().message;
    // add_channel returns the bare id, while clients and dialogs use the marked one.
    const PeerId serie = mtproto::marked_channel(*made);

    // In its owner's dialogs before any post.
    const auto dialogs = sim->run(owner->get_dialogs(0));
    const auto listed = std::find_if(dialogs.begin(), dialogs.end(), [&](const mtproto::Dialog& d) {
        return mtproto::marked_id(d.entity) == serie;
    });
    ASSERT_NE(listed, dialogs.end());
    EXPECT_EQ(listed->top_message, 1);

    ASSERT_TRUE(sim->admin().post_text(std::to_string(serie), "episode", kOwner).ok());
    const auto page = sim->run(owner->get_history(serie, {}));
    ASSERT_EQ(page.messages.size(), 2u);
    // The total counts the service message too, so a channel with one post reports 2.
    EXPECT_EQ(page.total_count, 2);
    EXPECT_EQ(page.messages[0].id, 2); // the first post follows it
    EXPECT_FALSE(page.messages[0].is_service);
    const auto& created = page.messages[1];
    EXPECT_EQ(created.id, 1);
    EXPECT_TRUE(created.is_service);
    EXPECT_EQ(created.service_action, "messageActionChannelCreate");
    EXPECT_EQ(created.service_title, "Serie");
    EXPECT_EQ(created.text.text, "");
    // The creator may edit any post, so this refusal comes from the message being a service
    // message and not from missing rights.
    EXPECT_EQ(outcome(owner->edit_message(serie, 1, mtproto::EditOptions{mtproto::FormattedText{"x", {}}, {}})),
              "MESSAGE_ID_INVALID");
}

TEST_F(SimChannels, BotsNeedPostRightsToPost)
{
    auto bot = sim->start_bot(tokens[0], "poster");
    // Membership alone does not let a bot post in a broadcast channel, and neither does being an
    // admin with just the edit right. Only the third attempt, with the post right, goes through.
    ASSERT_TRUE(sim->admin().member_add(chat_ref(), "@store_one_bot").ok());
    EXPECT_EQ(outcome(bot->send_message(channel, {"from a bot", {}})), "CHAT_WRITE_FORBIDDEN");
    AdminRights edit_only;
    edit_only.edit_messages = true;
    ASSERT_TRUE(sim->admin().set_admin(chat_ref(), "@store_one_bot", edit_only).ok());
    EXPECT_EQ(outcome(bot->send_message(channel, {"from a bot", {}})), "CHAT_WRITE_FORBIDDEN");
    ASSERT_TRUE(sim->admin().set_admin(chat_ref(), "@store_one_bot", post_edit_delete()).ok());
    const auto sent = sim->run(bot->send_message(channel, {"from a bot", {}}));
    EXPECT_EQ(sent.chat, channel);
    EXPECT_TRUE(sent.out);
    const auto page = sim->run(owner->get_history(channel, {}));
    EXPECT_EQ(page.total_count, 2); // the post and the channel's "created" service message
    const auto posts = posts_of(page);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].text.text, "from a bot");
}

TEST_F(SimChannels, AccessHashesBelongToOneAccount)
{
    // An access hash is valid for the account that received it. The member must resolve the
    // channel itself and gets a different hash for the same channel.
    const auto mine = sim->run(owner->get_input_peer(channel));
    auto member = sim->login(kMember);
    EXPECT_EQ(outcome(member->get_entity(mine)), "CHANNEL_INVALID"); // the owner's hash, another account
    const auto theirs = sim->run(member->get_input_peer(channel));
    EXPECT_NE(theirs.access_hash, mine.access_hash);
    EXPECT_EQ(outcome(member->get_entity(theirs)), "ok");
}

TEST_F(SimChannels, ParticipantQueries)
{
    auto member = sim->login(kMember);
    auto outsider = sim->login(kHelper);
    // Resolved by the owner, because the case that uses this peer is asked by the owner and the
    // hash inside belongs to that account.
    const auto bot_peer = sim->run(owner->get_input_peer("@store_one_bot"));

    struct Case
    {
        const char* name;
        std::shared_ptr<mtproto::Client> asker;
        mtproto::PeerRef user;
        const char* expected;
    };

    // In a broadcast channel a plain member may ask about itself but not about others. The bot was
    // never added, so even the creator is told that it does not take part.
    const Case cases[] = {
        {"creator about itself", owner, mtproto::Self{}, "ok"},
        {"creator about a member", owner, kMember, "ok"},
        {"creator about a bot outside", owner, bot_peer, "USER_NOT_PARTICIPANT"},
        {"member about another in a broadcast channel", member, kOwner, "CHAT_ADMIN_REQUIRED"},
        {"member about itself", member, mtproto::Self{}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.asker->get_participant(channel, c.user)), c.expected);
    }
    const auto creator = sim->run(owner->get_participant(channel, mtproto::Self{}));
    EXPECT_TRUE(creator.is_creator());
    // Nobody granted these rights: the creator is reported with them from the start.
    ASSERT_TRUE(creator.admin_rights.has_value());
    EXPECT_TRUE(creator.admin_rights->add_admins);
    EXPECT_EQ(sim->run(owner->get_participant(channel, kMember)).kind, mtproto::ParticipantKind::member);
    // an outsider cannot even resolve the private channel's id
    EXPECT_EQ(outcome(outsider->get_participant(channel, mtproto::Self{})), "EntityNotFoundError");
}

TEST_F(SimChannels, EditAdminRules)
{
    AdminRights promoter = post_edit_delete();
    promoter.add_admins = true;
    // Has the usual rights but not the one to add admins, so the first attempt to promote the bot
    // is refused outright.
    AdminRights no_add = post_edit_delete();
    ASSERT_TRUE(sim->admin().member_add(chat_ref(), kHelper).ok());
    ASSERT_TRUE(sim->admin().set_admin(chat_ref(), kHelper, no_add).ok());
    auto helper = sim->login(kHelper);
    (void)sim->run(helper->get_entity("@store_one_bot"));
    EXPECT_EQ(outcome(helper->edit_admin(channel, "@store_one_bot", post_edit_delete(), "Quiverly")),
              "CHAT_ADMIN_REQUIRED");

    ASSERT_TRUE(sim->admin().set_admin(chat_ref(), kHelper, promoter).ok());
    // An admin can pass on only rights it holds itself. The helper has no ban right, so asking for
    // it fails, while the same request without it succeeds.
    AdminRights more = post_edit_delete();
    more.ban_users = true;
    EXPECT_EQ(outcome(helper->edit_admin(channel, "@store_one_bot", more, "Quiverly")), "RIGHT_FORBIDDEN");
    EXPECT_EQ(outcome(helper->edit_admin(channel, "@store_one_bot", post_edit_delete(), "Quiverly")), "ok");
    const auto bot =
        sim->run(owner->get_participant(channel, "@store_one_bot")); // a bot outside becomes admin
    EXPECT_EQ(bot.kind, mtproto::ParticipantKind::admin);
    EXPECT_EQ(bot.rank, "Quiverly");
    EXPECT_EQ(*bot.admin_rights, post_edit_delete());

    // A person must join before becoming an admin, unlike the bot above, which was promoted from
    // outside. The last call shows that the stranger can be invited.
    mtproto::sim::UserSpec stranger;
    stranger.phone = "+390000000005";
    stranger.first_name = "Stranger";
    ASSERT_TRUE(sim->admin().add_user(stranger).ok());
    EXPECT_EQ(outcome(owner->edit_admin(channel, stranger.phone, post_edit_delete(), "x")),
              "USER_NOT_PARTICIPANT");
    EXPECT_EQ(outcome(owner->invite_to_channel(channel, {mtproto::PeerRef(kMember)})),
              "USER_ALREADY_PARTICIPANT");
    EXPECT_EQ(outcome(owner->invite_to_channel(channel, {mtproto::PeerRef(stranger.phone)})), "ok");
}

TEST_F(SimChannels, AdminLimitGivesAdminsTooMuch)
{
    mtproto::sim::ServerOptions options;
    // With flood limits off, the refusal can come only from the admin limit.
    options.flood.enabled = false;
    // The first bot takes the single place, so the creator does not count towards the limit.
    options.admin_limit = 1;
    auto small = SimTelegramBuilder()
                     .options(options)
                     .user(kOwner, "Owner")
                     .bot(kOwner, "a_first_bot")
                     .bot(kOwner, "a_second_bot")
                     .channel(kOwner, "Tiny")
                     .build();
    // The first channel built gets the bare id 2000000001, so its marked id can be written out
    // here.
    const std::string tiny = "-1002000000001";
    ASSERT_TRUE(small->admin().set_admin(tiny, "@a_first_bot", post_edit_delete()).ok());
    auto client = small->login(kOwner);
    (void)small->run(client->get_entity("@a_second_bot"));
    try {
        (void)small->run(client->edit_admin(
            mtproto::PeerId{-1002000000001}, "@a_second_bot", post_edit_delete(), "Quiverly"));
        FAIL();
    } catch (const RpcError& e) {
        EXPECT_EQ(e.raw_name(), "ADMINS_TOO_MUCH");
        EXPECT_NE(mtproto::error_text(e).find("admins too much"), std::string::npos);
    }
}

TEST_F(SimChannels, InjectedFloodReachesTheCallerAndInternalErrorsAreResent)
{
    // Naming just the method makes the fault apply to that call, whichever chat or user it is
    // about.
    mtproto::sim::Match match;
    match.method = "channels.editAdmin";
    const auto id = sim->faults().add(match, mtproto::sim::Action::flood(30));
    (void)sim->run(owner->get_entity("@store_one_bot"));
    const auto before = sim->clock.steady_now();
    try {
        (void)sim->run(owner->edit_admin(channel, "@store_one_bot", post_edit_delete(), "Quiverly"));
        FAIL();
    } catch (const RpcError& e) {
        EXPECT_EQ(e.seconds(), 30);
    }
    // Virtual time has not moved, so the client handed the 30-second wait to its caller at once.
    // The single hit below shows that it did not try again either.
    EXPECT_EQ(sim->clock.steady_now(), before); // never slept out inside the client
    EXPECT_EQ(sim->faults().hits(id), 1);

    mtproto::sim::Match once;
    once.method = "messages.getHistory";
    // A server error of code 500 is treated differently from a flood: the client sends the request
    // again and the caller sees just the success.
    sim->faults().add(once, mtproto::sim::Action::rpc(500, "RPC_CALL_FAIL"));
    const auto mark = sim->calls().mark();
    EXPECT_EQ(outcome(owner->get_history(channel, {})), "ok");
    const auto calls = sim->calls().since(mark);
    // Other calls may come earlier, so the checks look at the last two: the failed request and the
    // one sent after it.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].outcome, "RPC_CALL_FAIL");
    EXPECT_EQ(calls.back().outcome, "ok");
}

TEST_F(SimChannels, AStalledRequestTimesOutOnVirtualTime)
{
    mtproto::sim::Match match;
    match.method = "messages.getHistory";
    sim->faults().add(match, mtproto::sim::Action::stall());
    (void)sim->run(owner->get_input_peer(channel));
    // Read after the channel has been resolved, so the time measured belongs to the history
    // request alone.
    const auto before = sim->clock.steady_now();
    EXPECT_EQ(outcome(owner->get_history(channel, {})), "TimeoutError");
    // Exactly one wait of 30 seconds. Sending the request again after the timeout and waiting once
    // more would make it 60.
    EXPECT_EQ(sim->clock.steady_now() - before, std::chrono::milliseconds(30000));
}

TEST_F(SimChannels, UserFloodWindowCountsWritesPerChat)
{
    mtproto::sim::ServerOptions options;
    // Allows three writes to one chat within 60 seconds. A separate server carries this limit, so
    // the fixture's own keeps its defaults.
    options.flood.user_chat_writes = {3, std::chrono::seconds(60)};
    auto flooded =
        SimTelegramBuilder().options(options).user(kOwner, "Owner").channel(kOwner, "Busy").build();
    auto client = flooded->login(kOwner);
    const PeerId busy = -1002000000001;
    for (int i = 0; i < 3; ++i)
        (void)flooded->run(client->send_message(busy, {"n" + std::to_string(i), {}}));
    try {
        (void)flooded->run(client->send_message(busy, {"one too many", {}}));
        FAIL();
    } catch (const RpcError& e) {
        EXPECT_EQ(e.name(), "FLOOD_WAIT");
        // No virtual time passes between the writes, so the whole window is still ahead. Once
        // exactly 60 seconds have gone by, writing works again.
        EXPECT_EQ(e.seconds(), 60);
    }
    flooded->clock.advance(std::chrono::seconds(60));
    EXPECT_NO_THROW((void)flooded->run(client->send_message(busy, {"later", {}})));
}

TEST_F(SimChannels, ProfilePhotoDownload)
{
    // An account without a photo gives a success with no bytes, not an error.
    EXPECT_EQ(sim->run(owner->download_thumbnail(
                  mtproto::InputPeer{mtproto::PeerKind::user, *owner->self_id(), 0})),
              std::nullopt);
    const auto image = sim->dir() / "avatar.jpg";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before set_profile_photo reads it.
    std::ofstream(image, std::ios::binary) << "not really a jpeg";
    ASSERT_TRUE(sim->admin().set_profile_photo(kOwner, image).ok());
    const auto bytes = sim->run(
        owner->download_thumbnail(mtproto::InputPeer{mtproto::PeerKind::user, *owner->self_id(), 0}));
    ASSERT_TRUE(bytes.has_value());
    // The content is not a real image and comes back unchanged, so neither side decodes or
    // converts it.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "not really a jpeg");
}

TEST_F(SimChannels, TheServerRefusesTextsThatAreNotUtf8OrOnlyWhiteSpace)
{
    struct Case
    {
        const char* what;
        std::string text;
        const char* outcome;
    };

    // The white-space case includes spaces from outside ASCII. The last text is built by length,
    // because a literal with a leading zero byte would arrive as an empty string.
    const Case cases[] = {
        {"a byte that starts no character", "x\xff", "MESSAGE_EMPTY"},
        {"a truncated sequence", "caf\xc3", "MESSAGE_EMPTY"},
        {"an encoded surrogate", "\xed\xa0\x80", "MESSAGE_EMPTY"},
        {"white space only", " \t\r\n\xe2\x80\xa8\xe3\x80\x80", "MESSAGE_EMPTY"},
        {"text around spaces", "  a  ", "ok"},
        {"a lone control character", std::string(1, '\0'), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(owner->send_message(channel, {c.text, {}})), c.outcome);
    }
    // Matches the two cases marked "ok": a refused text leaves no message behind.
    EXPECT_EQ(posts_of(sim->run(owner->get_history(channel, {}))).size(), 2u);

    // The admin's rank is checked for valid UTF-8 as well, but has its own error name.
    auto rank = outcome(owner->edit_admin(channel, "@store_one_bot", post_edit_delete(), "\xff"));
    EXPECT_EQ(rank, "ADMIN_RANK_INVALID");
}

TEST_F(SimChannels, TheUploadLimitIsTheStoresAndCountsPremiumForUsersOnly)
{
    EXPECT_EQ(owner->upload_size_limit(), mtproto::kUploadLimitFree);
    ASSERT_TRUE(sim->admin().set_upload_limits({3, 6}).ok());
    // Limits are kept as a number of parts of 524288 bytes, so 3 parts make 1572864 bytes. The
    // client that is already logged in sees the new value at once.
    EXPECT_EQ(owner->upload_size_limit(), 3 * 524288);
    // The first number is for free accounts and the second for premium ones. A premium limit below
    // the free one is refused, and the earlier pair stays in force.
    EXPECT_FALSE(sim->admin().set_upload_limits({6, 3}).ok());

    ASSERT_TRUE(sim->admin().set_user(kOwner, {true, {}, {}, false}).ok());
    EXPECT_EQ(sim->login(kOwner)->upload_size_limit(), 6 * 524288);
    ASSERT_TRUE(sim->admin().set_user("@store_one_bot", {true, {}, {}, false}).ok());
    // The premium mark on the bot is accepted but does not raise its limit: it still gets 3 parts,
    // not 6.
    EXPECT_EQ(sim->start_bot(tokens[0], "limits")->upload_size_limit(), 3 * 524288);

    // Kept in the store: a server opened later on it applies the same limits.
    auto reopened = mtproto::sim::Store::open(sim->dir() / "store", false);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message;
    EXPECT_EQ((*reopened)->upload_limits().max_parts_premium, 6);
}

TEST_F(SimChannels, ACurrentStoreOpensWithoutWritingAndAnOlderOneIsCompleted)
{
    const auto dir = sim->dir() / "store";
    // Needs a connection of its own, since SQLite's data_version reports commits made by other
    // connections and not those made through this one.
    auto watcher = qv::storage::sqlite::open(dir / "sim.db");
    ASSERT_TRUE(watcher.ok()) << watcher.error().message;
    auto& db = **watcher;
    // Moves whenever another connection commits: a read-only command must commit nothing.
    const auto data_version = [&db] { return db.execAndGet("PRAGMA data_version").getInt64(); };
    const auto before = data_version();
    auto current = mtproto::sim::Store::open(dir, false);
    ASSERT_TRUE(current.ok()) << current.error().message;
    EXPECT_EQ(data_version(), before);

    // A store of the version before blocks, invites, chat activity and contacts gains their tables.
    db.exec("DROP TABLE blocks; DROP TABLE chat_activity; DROP TABLE contacts; PRAGMA user_version = 5");
    // The tables were dropped through the watching connection, which does not move its own
    // data_version. A change seen after this open must therefore come from the upgrade.
    auto older = mtproto::sim::Store::open(dir, false);
    ASSERT_TRUE(older.ok()) << older.error().message;
    EXPECT_NE(data_version(), before);
    // The store was set back to version 5, and opening it brings it to 7 even though it was not
    // asked to create anything.
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 7);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name IN ('blocks', 'chat_activity', "
                            "'contacts')")
                  .getInt(),
              3);
    // The upgrade keeps the store's secret instead of making a new one.
    EXPECT_EQ((*older)->secret(), (*current)->secret());
}

TEST_F(SimChannels, ANewStoreMakesItsFoldersOwnerOnlyAndLeavesAFolderThatWasThere)
{
    namespace fs = std::filesystem;
    // The store's usual place is inside the data root, which it may be the first to create.
    const auto old_mask = ::umask(022);
    // Neither folder of this path exists yet. Under the mask 022 a plain mkdir would give 0777
    // less 022 = 0755, so the 0700 expected below has to be set on purpose.
    const auto root = sim->dir() / "fresh" / "data-root";
    auto made = mtproto::sim::Store::open(root / "telegram-sim", true);
    const auto mine = sim->dir() / "mine";
    fs::create_directories(mine);
    // Sets 0755 explicitly, so that the later check compares with a known mode.
    fs::permissions(mine,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    auto inside = mtproto::sim::Store::open(mine / "telegram-sim", true);
    ::umask(old_mask);
    // Checked only after the old mask is back: the mask belongs to the whole process, and an
    // ASSERT that returned earlier would leave it changed for later tests.
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_TRUE(inside.ok()) << inside.error().message;
    const auto mode = [](const fs::path& p) {
        return static_cast<int>(fs::status(p).permissions() & fs::perms::mask);
    };
    // Covers the folders above the store as well, since opening it created them too.
    for (const auto& folder :
         {sim->dir() / "fresh", root, root / "telegram-sim", root / "telegram-sim" / "blobs"})
        EXPECT_EQ(mode(folder), 0700) << folder;
    // A folder that was there before keeps its mode, although a new store was made inside it.
    EXPECT_EQ(mode(mine), 0755);
    EXPECT_EQ(mode(mine / "telegram-sim" / "blobs"), 0700);
}

TEST_F(SimChannels, AdminCommandsLeaveNothingBehindOnBadInput)
{
    const auto before = sim->admin().list_users();
    ASSERT_TRUE(before.ok());

    struct Case
    {
        const char* name;
        qv::Result<std::int64_t> result;
        qv::ErrorCode code;
    };

    mtproto::sim::UserSpec dup;
    dup.phone = kOwner;
    dup.first_name = "Again";
    // The phone number is unused, so the refusal has to come from the username.
    mtproto::sim::UserSpec bad_name;
    bad_name.phone = "+390000000077";
    bad_name.first_name = "X";
    bad_name.username = "9bad";
    // The commands run while this table is filled, in the order written. The loop only looks at
    // results that are already there.
    const Case cases[] = {
        {"duplicate phone", sim->admin().add_user(dup), qv::ErrorCode::telegram},
        {"bad username", sim->admin().add_user(bad_name), qv::ErrorCode::telegram},
        {"unknown owner",
         sim->admin().add_channel({"+390000000099", "T", {}, false}),
         qv::ErrorCode::not_found},
        {"username taken",
         sim->admin().add_channel({kOwner, "T", "film_drive", false}),
         qv::ErrorCode::telegram},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error().code, c.code);
    }
    // Neither refused user was added, not even the one with an unused phone number.
    EXPECT_EQ(sim->admin().list_users()->size(), before->size());
    EXPECT_FALSE(sim->admin().set_admin("-1002999999999", "@store_one_bot", post_edit_delete()).ok());
    EXPECT_EQ(sim->admin().set_admin(chat_ref(), "@store_one_bot", post_edit_delete()).ok(), true);
    // Just the other bot was made an admin, so this one has no right to post.
    EXPECT_EQ(sim->admin().post_text(chat_ref(), "x", "@store_two_bot").error().code,
              qv::ErrorCode::telegram);
}

} // namespace
