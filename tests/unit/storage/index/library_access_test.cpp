// Who may receive a library's files: the TV panel's users, bans and channel permissions, step by step.

#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/library_access.h"
#include "storage/index/tv_admin.h"
#include "support/temp_data_root.h"

namespace qv::storage::index {
namespace {

namespace tv = tv_admin;

class LibraryAccess : public ::testing::Test
{
protected:
    // The returned identifiers are what permission and ban rows refer to, while verdict() asks by
    // the numeric ids 1001 and 1002. No permission or ban exists at this point.
    void SetUp() override
    {
        ASSERT_TRUE(tv::init_tv_admin_db(m_db).ok());
        m_anna = *tv::upsert_user(m_db, tv::UserFields{"", "1001", "", "", "", "anna", "", "Anna"});
        m_bruno = *tv::upsert_user(m_db, tv::UserFields{"", "1002", "", "", "", "bruno", "", "Bruno"});
    }

    void sql(const std::string& statements)
    {
        // This connection closes on return, so the change is committed before the next verdict
        // opens the file.
        SQLite::Database db(m_db.string(), SQLite::OPEN_READWRITE);
        db.exec(statements);
    }

    // An empty `db` stands for the fixture's index. A failed lookup is recorded as a test failure
    // and gives a default verdict, so the value is not read from an error.
    AccessVerdict verdict(std::int64_t user,
                          const std::vector<std::string>& channels,
                          int role = 1,
                          bool fallback = false,
                          const std::filesystem::path& db = {})
    {
        auto r = user_has_media_library_access(db.empty() ? m_db : db, user, 7, channels, role, fallback);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *r : AccessVerdict{};
    }

    qv::test::TempDataRoot m_root;
    // Built from m_root, which therefore has to be declared before it.
    std::filesystem::path m_db = m_root / "database.db";
    std::string m_anna;
    std::string m_bruno;
};

TEST_F(LibraryAccess, TheRuleStepByStep)
{
    const std::string channel = "-1001234567890";
    // No permission of anyone names the channel yet.
    EXPECT_EQ(verdict(1001, {"1234567890"}), (AccessVerdict{true, "nessun permesso canale TV registrato"}));
    // From here on the channel is a registered one. Anna, who passed a moment ago because no
    // permission named it, is refused in the fourth case below although nothing about her has
    // changed.
    ASSERT_TRUE(tv::set_permission(m_db, m_bruno, channel, "joined").ok());

    struct Case
    {
        std::int64_t user;
        std::vector<std::string> channels;
        int role;
        AccessVerdict expected;
    };

    // The cases only read, so their order is free. Blank channel ids count as no channel at all,
    // one permitted channel among several is enough, and -100999 passes because Bruno's permission
    // names a different channel.
    const Case cases[] = {
        {1001, {channel}, 4, {true, "admin"}},
        {1001, {" ", ""}, 1, {true, "nessun canale da verificare"}},
        {5555, {channel}, 1, {true, "utente TV non presente, uso permessi bot"}},
        {1001, {channel}, 1, {false, "utente senza accesso alla libreria/canale"}},
        {1002, {"1234567890"}, 1, {true, "permesso canale valido"}}, // any id form
        {1002, {"-100999", channel}, 1, {true, "permesso canale valido"}},
        {1001, {"-100999"}, 1, {true, "nessun permesso canale TV registrato"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.user, c.channels, c.role), c.expected) << c.user << " " << c.role;
    for (const char* status : {"allowed", "invited", "joined"}) {
        // Replaces Anna's status on the channel that refused her above, so each of the three
        // statuses is shown to open it.
        ASSERT_TRUE(tv::set_permission(m_db, m_anna, channel, status).ok());
        EXPECT_TRUE(verdict(1001, {channel}).allowed) << status;
    }
}

TEST_F(LibraryAccess, BansRefuseEvenWithTheBotFallback)
{
    // Written directly so that only the ban row changes and the user's own status stays as it was.
    // No permission names -100555, so Anna would pass without the ban.
    sql("INSERT INTO tv_user_bans (user_uuid, reason, banned_at, active) VALUES ('" + m_anna +
        "', 'x', 'x', 1)");
    const AccessVerdict banned{false, "utente bannato nel pannello TV"};
    EXPECT_EQ(verdict(1001, {"-100555"}), banned);
    EXPECT_EQ(verdict(1001, {"-100555"}, 1, true), banned);
    // The reverse state: the ban row is inactive and the user's status alone refuses, in capitals
    // too.
    sql("UPDATE tv_user_bans SET active = 0; UPDATE tv_users SET status = 'BANNED' WHERE user_uuid = '" +
        m_anna + "'");
    EXPECT_EQ(verdict(1001, {"-100555"}, 1, true), banned);
    // Role 4 answers before any table is read.
    EXPECT_EQ(verdict(1001, {"-100555"}, 4, true), (AccessVerdict{true, "admin"}));
}

TEST_F(LibraryAccess, ARevokedTvUserIsRefusedWithAndWithoutTheFallback)
{
    const std::string channel = "-1002222222222";
    // A revoked row still names the channel, so the channel counts as registered and Anna does not
    // pass as she would on an unknown one.
    ASSERT_TRUE(tv::set_permission(m_db, m_anna, channel, "revoked").ok());
    const AccessVerdict refused{false, "utente senza accesso alla libreria/canale"};
    EXPECT_EQ(verdict(1001, {channel}), refused);
    EXPECT_EQ(verdict(1001, {channel}, 1, true), refused);
    ASSERT_TRUE(tv::set_permission(m_db, m_anna, channel, "joined").ok());
    EXPECT_EQ(verdict(1001, {channel}, 1, true), (AccessVerdict{true, "permesso canale valido"}));
    // A Telegram user the panel does not know passes, with or without the fallback.
    EXPECT_TRUE(verdict(4242, {channel}, 1, true).allowed);
}

TEST_F(LibraryAccess, WithoutTheTvTablesEveryoneMay)
{
    const auto bare = m_root / "bare.db";
    {
        SQLite::Database db(bare.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Only the users table exists, and it is empty. The missing permission tables decide the
        // answer before the unknown user does, as the expected reason shows.
        db.exec("CREATE TABLE tv_users (user_uuid TEXT, telegram_user_id TEXT, status TEXT)");
    }
    EXPECT_EQ(verdict(1001, {"-100555"}, 1, false, bare),
              (AccessVerdict{true, "permessi TV non configurati"}));
    EXPECT_EQ(verdict(1001, {"-100555"}, 1, true, bare),
              (AccessVerdict{true, "permessi TV non configurati"}));
}

} // namespace
} // namespace qv::storage::index
