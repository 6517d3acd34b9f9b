#include <string>

#include <gtest/gtest.h>

#include "mtproto/peer_id.h"
#include "mtproto/session_file.h"
#include "mtproto/string_session.h"
#include "mtproto/text_format.h"

namespace {

mtproto::StringSession sample_session()
{
    mtproto::StringSession s{4, "198.51.100.40", 443, {}};
    for (std::size_t i = 0; i < s.auth_key.size(); ++i)
        s.auth_key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return s;
}

TEST(Mtproto, StringSessionRoundTripsAndRejectsDamagedText)
{
    const auto session = sample_session();
    const auto text = mtproto::encode_string_session(session);
    ASSERT_EQ(text.front(), '1');
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos); // unpadded base64url

    const auto back = mtproto::decode_string_session("  " + text + "\n");
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->dc_id, 4);
    EXPECT_EQ((*back)->ip, "198.51.100.40");
    EXPECT_EQ((*back)->port, 443);
    EXPECT_EQ((*back)->auth_key, session.auth_key);

    const auto blank = mtproto::decode_string_session(" \n");
    ASSERT_TRUE(blank.ok());
    EXPECT_FALSE(blank->has_value());

    const std::string damaged[] = {
        "2" + text.substr(1), text.substr(0, text.size() - 4), text + "A", "1$$$$", "1"};
    for (const auto& bad : damaged) {
        SCOPED_TRACE(bad.substr(0, 12));
        const auto r = mtproto::decode_string_session(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, qv::ErrorCode::invalid_argument);
    }
}

TEST(Mtproto, SessionNamesWithAndWithoutSuffixNameTheSameFiles)
{
    const auto a = mtproto::session_companions("/tmp/bots/settings_bot_7");
    const auto b = mtproto::session_companions("/tmp/bots/settings_bot_7.session");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0].string(), "/tmp/bots/settings_bot_7.session");
    EXPECT_EQ(a[1].string(), "/tmp/bots/settings_bot_7.session-journal");
    EXPECT_EQ(a[2].string(), "/tmp/bots/settings_bot_7.session-wal");
    EXPECT_EQ(a[3].string(), "/tmp/bots/settings_bot_7.session-shm");
}

TEST(Mtproto, MarkedIdsConvertBothWays)
{
    struct Case
    {
        mtproto::PeerId marked;
        mtproto::PeerKind kind;
        std::int64_t bare;
    };

    const Case cases[] = {
        {-1002000000001, mtproto::PeerKind::channel, 2000000001},
        {-1000000001234, mtproto::PeerKind::channel, 1234},
        {-1001234, mtproto::PeerKind::chat, 1001234}, // "-100" text of a short id is a basic group number
        {-400000001, mtproto::PeerKind::chat, 400000001},
        {-1000000000000, mtproto::PeerKind::chat, 1000000000000}, // not above the mark: a basic group id
        {5000000001, mtproto::PeerKind::user, 5000000001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marked);
        EXPECT_EQ(mtproto::kind_of(c.marked), c.kind);
        EXPECT_EQ(mtproto::bare_id(c.marked), c.bare);
        EXPECT_EQ(mtproto::marked_id(mtproto::InputPeer{c.kind, c.bare, 0}), c.marked);
    }
}

TEST(Mtproto, Utf16LengthCountsSurrogatePairs)
{
    struct Case
    {
        std::string text;
        std::size_t units;
    };

    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA8", 1},
        {"\xE2\x82\xAC", 1},
        {"\xF0\x9F\x98\x80", 2},
        {std::string(1023, 'a') + "\xF0\x9F\x98\x80", 1025},
        {"\xFF\xFE", 2}, // invalid bytes: one unit each
        {"\xF0\x9F", 2}, // a cut sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(mtproto::utf16_length(c.text), c.units);
    }
}

} // namespace
