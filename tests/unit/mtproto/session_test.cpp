/*
 * Checks the two stored forms of an MTProto session, then two conversions used with messages:
 * marked peer ids and UTF-16 lengths. A session travels as one line of text through encode and
 * decode, or through a SQLite file that is closed and opened again so that the values read back
 * come from disk. Small helpers build keys with known bytes, so a swapped or stale key shows up as
 * a mismatch. The tests share no state and can run in any order.
 */
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "mtproto/peer_id.h"
#include "mtproto/session_file.h"
#include "mtproto/string_session.h"
#include "mtproto/text_format.h"
#include "support/temp_data_root.h"

namespace {

mtproto::StringSession sample_session()
{
    mtproto::StringSession s{4, "198.51.100.40", 443, {}};
    // Because 7 is odd, the pattern does not repeat within 256 bytes: it runs 3, 10, 17 and, at i
    // = 37, 262 wraps to 6. A shifted or swapped byte therefore breaks the comparison.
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

    // Blank text is a success without a value, so callers can tell "no session given" from damaged
    // text, which is an error.
    const auto blank = mtproto::decode_string_session(" \n");
    ASSERT_TRUE(blank.ok());
    EXPECT_FALSE(blank->has_value());

    // In order: another leading character, four characters cut off, one too many, characters
    // outside the alphabet, and a leading character with nothing after it.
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
    // The suffix must not be doubled when the name already carries it. The array order is fixed:
    // the database first, then SQLite's journal, write-ahead log and shared-memory files.
    const auto a = mtproto::session_companions("/tmp/bots/settings_bot_7");
    const auto b = mtproto::session_companions("/tmp/bots/settings_bot_7.session");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0].string(), "/tmp/bots/settings_bot_7.session");
    EXPECT_EQ(a[1].string(), "/tmp/bots/settings_bot_7.session-journal");
    EXPECT_EQ(a[2].string(), "/tmp/bots/settings_bot_7.session-wal");
    EXPECT_EQ(a[3].string(), "/tmp/bots/settings_bot_7.session-shm");
}

mtproto::AuthKey key_of(std::uint8_t fill)
{
    mtproto::AuthKey key{};
    key.fill(fill);
    return key;
}

TEST(Mtproto, SessionFileKeepsOtherDcsKeysBesideTheHomeRowOfAnOlderFile)
{
    const qv::test::TempDataRoot root;
    const auto path = root / "bot.session";
    {
        // A file written before other DCs' keys were kept: the home row only, user_version 1.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        const char* sql =
            "CREATE TABLE session(dc_id INTEGER NOT NULL, ip TEXT NOT NULL, port INTEGER NOT NULL, "
            "auth_key BLOB NOT NULL, user_id INTEGER, is_bot INTEGER NOT NULL DEFAULT 0, updated_at INTEGER "
            "NOT "
            "NULL); INSERT INTO session VALUES(2, '127.0.0.1', 24002, zeroblob(256), 7, 1, 0); "
            "PRAGMA user_version = 1;";
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    {
        // The inner scope destroys this object before the path is opened again below.
        mtproto::SessionFile file(path);
        const auto home = file.load();
        ASSERT_TRUE(home.has_value());
        EXPECT_EQ(home->dc_id, 2);
        EXPECT_EQ(home->user_id, 7);
        EXPECT_TRUE(file.load_dc_keys().empty());
        file.save_dc_key({4, key_of(4)}, 10);
        file.save_dc_key({5, key_of(5)}, 10);
        file.save_dc_key({4, key_of(44)}, 11); // replaces DC 4's
        file.save_dc_key({2, key_of(2)}, 11);  // the home DC's own key is the home row's
    }
    mtproto::SessionFile file(path); // a restart reads them back
    auto keys = file.load_dc_keys();
    // Four saves leave two entries: DC 4 holds its second key, DC 5 its own, and home DC 2 is not
    // listed. The indexes rely on DC 4 coming before DC 5.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].dc_id, 4);
    EXPECT_EQ(keys[0].auth_key, key_of(44));
    EXPECT_EQ(keys[1].dc_id, 5);
    EXPECT_EQ(file.load()->auth_key, mtproto::AuthKey{});
    // The home moves to DC 5: its new key replaces the one kept for DC 5, DC 4's stays.
    file.save(mtproto::SessionRecord{5, "127.0.0.1", 24005, key_of(55), 7, true}, 12);
    EXPECT_EQ(file.load()->dc_id, 5);
    EXPECT_EQ(file.load()->auth_key, key_of(55));
    keys = file.load_dc_keys();
    // The former home, DC 2, is not turned into a kept key by the move.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].dc_id, 4);
    file.forget_dc_key(4);
    EXPECT_TRUE(file.load_dc_keys().empty());
    // Puts a kept key back, so that clear_session has one to remove besides the home row.
    file.save_dc_key({3, key_of(3)}, 13);
    file.clear_session(); // a logged-out account keeps no key anywhere
    EXPECT_FALSE(file.load().has_value());
    EXPECT_TRUE(file.load_dc_keys().empty());
}

TEST(Mtproto, MarkedIdsConvertBothWays)
{
    struct Case
    {
        mtproto::PeerId marked;
        mtproto::PeerKind kind;
        std::int64_t bare;
    };

    // A channel is marked as -(1000000000000 + bare), so 2000000001 becomes -1002000000001. A
    // basic group is just negated, and a user id stays as it is.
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

    // Characters up to U+FFFF take one unit and those above take two, however many bytes UTF-8
    // needs. So 1023 letters and one emoji make 1023 + 2 = 1025.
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
