/*
 * Checks the order of the session folders and the credential wipe on real files below a temporary
 * root. The wipe test seeds two logins and two session files, wipes one phone, then wipes again
 * with nothing to find, so the second call runs on what the first left.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "identities/account_session.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(AccountSession, FoldersFollowTheLoginsOrder)
{
    TempDataRoot root;
    ScopedEnv other("QUIVERLY_ROOT", (root / "other").c_str());
    const auto folders = identities::account_session_folders();
    ASSERT_GE(folders.size(), 3u);
    EXPECT_EQ(folders[0], root.path());
    EXPECT_EQ(folders[1], root / "other");
    EXPECT_EQ(folders.back(), fs::current_path()) << "the working directory comes last";
}

TEST(AccountSession, WipeEmptiesTheCredentialsAndDeletesOnlyThatPhonesFile)
{
    TempDataRoot root;
    const auto db = root / "database.db";
    {
        // The block closes this connection before the wipe opens the same file.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        conn.exec("CREATE TABLE telegram_sessions (phone TEXT PRIMARY KEY, api_id TEXT, api_hash TEXT)");
        conn.exec("INSERT INTO telegram_sessions VALUES ('a', '1', 'x'), ('b', '2', 'y')");
    }
    storage::sessions::SessionFileStore files({root.path()}, std::shared_ptr<const crypto::Fernet>());
    ASSERT_TRUE(files.save_session_to_file("+391234", "s").ok());
    ASSERT_TRUE(files.save_session_to_file("+395555", "t").ok());

    // The spaced number has to reach the file saved as +391234. The table is emptied whole: rows
    // 'a' and 'b' go although neither is that phone.
    identities::clear_all_session_data("+39 12 34", files, db);
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM telegram_sessions").getInt(), 0);
    EXPECT_FALSE(fs::exists(root / "+391234.session"));
    EXPECT_EQ(read_text_file(root / "+395555.session"), "t");

    // No database and no phone: nothing fails loudly and nothing else is touched.
    identities::clear_all_session_data("", files, root / "missing.db");
    // An open with the create flag would leave an empty database here.
    EXPECT_FALSE(fs::exists(root / "missing.db"));
    EXPECT_EQ(read_text_file(root / "+395555.session"), "t");
}

} // namespace
} // namespace qv::test
