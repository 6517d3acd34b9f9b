// The peer cache both backends keep: how peers are named by text, and which access hash a name finds.

#include <gtest/gtest.h>

#include "mtproto/peer_cache.h"
#include "mtproto/peer_id.h"

namespace {

using mtproto::InputPeer;
using mtproto::PeerKind;

TEST(PeerCache, PeerTextTakesEveryFormAUserWrites)
{
    const std::pair<const char*, const char*> cases[] = {
        {"filmvault", "filmvault"},
        {"  @FilmVault \n", "FilmVault"},
        {"t.me/filmvault", "filmvault"},
        {"HTTPS://T.ME/filmvault", "filmvault"},
        {"http://t.me/filmvault", "filmvault"},
        {"+39 000", "+39 000"},
        {"@", ""},
    };
    for (const auto& [text, name] : cases)
        EXPECT_EQ(mtproto::peer_text(text), name) << text;
    for (const char* self : {"me", " ME ", "self", "Self"})
        EXPECT_TRUE(mtproto::is_self_text(self)) << self;
    for (const char* other : {"meme", "@me", "", "myself"})
        EXPECT_FALSE(mtproto::is_self_text(other)) << other;
}

TEST(PeerCache, NamesFindTheHashLastLearnedAndAMinObjectKeepsIt)
{
    mtproto::PeerCache cache;
    mtproto::User user;
    user.id = 77;
    user.access_hash = 1001;
    user.username = "Owner";
    user.phone = "390000000001";
    (void)cache.learn(user);
    mtproto::Channel channel;
    channel.id = 2000000001;
    channel.access_hash = 555;
    channel.username = "filmvault";
    (void)cache.learn(channel);
    mtproto::Channel min_form = channel; // as Telegram sends it where the hash is not for this account
    min_form.access_hash = 0;
    (void)cache.learn(min_form);

    const InputPeer owner{PeerKind::user, 77, 1001}, film{PeerKind::channel, 2000000001, 555};
    const InputPeer self{PeerKind::user, 9, 99};
    const std::pair<mtproto::PeerRef, std::optional<InputPeer>> cases[] = {
        {mtproto::PeerRef(std::string("@OWNER")), owner},
        {mtproto::PeerRef(std::string("+390000000001")), owner},
        {mtproto::PeerRef(std::string("https://t.me/FilmVault")), film},
        {mtproto::PeerRef(mtproto::marked_channel(2000000001)), film},
        {mtproto::PeerRef(std::int64_t{77}), owner},
        {mtproto::PeerRef(std::string("me")), self},
        {mtproto::PeerRef(mtproto::Self{}), self},
        {mtproto::PeerRef(std::string("@nobody")), std::nullopt},
        {mtproto::PeerRef(std::int64_t{78}), std::nullopt},
        {mtproto::PeerRef(std::string("+390000000002")), std::nullopt},
    };
    for (const auto& [ref, want] : cases)
        EXPECT_EQ(cache.find(ref, self), want) << mtproto::describe(ref);
}

// A session file is written again only for a peer whose kept form changed.
TEST(PeerCache, LearningTellsWhetherTheKeptPeerChanged)
{
    mtproto::PeerCache cache;
    mtproto::User user;
    user.id = 77;
    user.access_hash = 1001;
    user.username = "owner";
    mtproto::Channel channel;
    channel.id = 2000000001;
    channel.access_hash = 555;
    channel.title = "Archivio";
    mtproto::Channel min_form = channel;
    min_form.access_hash = 0;
    mtproto::Channel renamed = channel;
    renamed.title = "Archivio 2";
    mtproto::User new_hash = user;
    new_hash.access_hash = 1002;

    const std::pair<mtproto::Entity, bool> steps[] = {
        {user, true},      // first seen
        {user, false},     // the same again
        {channel, true},   // another peer
        {min_form, false}, // a min form keeps the hash: nothing new
        {renamed, true},   // a new title
        {renamed, false},  //
        {new_hash, true},  // a new access hash
        {channel, true},   // back to the old title
    };
    int step = 0;
    for (const auto& [entity, changed] : steps) {
        bool got = !changed;
        (void)cache.learn(entity, &got);
        EXPECT_EQ(got, changed) << "step " << step;
        ++step;
    }
}

} // namespace
