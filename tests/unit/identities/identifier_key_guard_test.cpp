/*
 * Exercises the search for values encrypted with the security key and the rules that refuse a key
 * or a change of key. The first test builds a database and session files in steps inside a
 * temporary folder and counts what the search finds after each step; the second gives it a file
 * that is no database. The last test touches no storage: it passes settings and counts straight to
 * the two refusal functions, whose truthy result means refused.
 */
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "identities/identifier_key_guard.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

using namespace qv::identities;

TEST(IdentifierKeyGuard, TokensAreFoundInFilesSavedLoginsAndSessionFilesOnly)
{
    TempDataRoot root;
    const auto db_path = root.path() / "database.db";
    auto none = find_encrypted_identifiers(db_path, {root.path() / "missing"});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->any()) << "no database and no folder hold none";

    {
        auto db = storage::sqlite::open(db_path).value();
        db->exec("CREATE TABLE files (message_id TEXT, channel_id TEXT, file_id TEXT, caption TEXT)");
        // The caption carries the encrypted prefix on purpose: the row must not count, because a
        // caption is not an identifier.
        db->exec("INSERT INTO files VALUES ('12', '-1001', NULL, 'gAAAAAcaption is no identifier')");
        db->exec("CREATE TABLE telegram_sessions (phone TEXT, api_id INTEGER, api_hash TEXT)");
        db->exec("INSERT INTO telegram_sessions VALUES ('+39333', 1234, 'abc')");
    }
    // The explicit length keeps the trailing NUL, which a plain C string conversion would drop; 15
    // characters and the NUL make the 16-byte header of a SQLite file.
    ASSERT_TRUE(write_file_atomic(root.path() / "bot.session", std::string("SQLite format 3\0", 16)).ok());
    ASSERT_TRUE(write_file_atomic(root.path() / "notes.txt", "gAAAAAnot a session").ok());
    auto plain = find_encrypted_identifiers(db_path, {root.path()});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->any());

    {
        auto db = storage::sqlite::open(db_path).value();
        db->exec("INSERT INTO files VALUES ('12', 'gAAAAAchannel', NULL, '')");
        // Three encrypted columns in one row still count as one row, so with the insert above
        // file_rows is 2 and not 4.
        db->exec("INSERT INTO files VALUES ('gAAAAAmessage', 'gAAAAAchannel', 'gAAAAAfile', '')");
        db->exec("INSERT INTO telegram_sessions VALUES ('gAAAAAphone', 1, 'gAAAAAhash')");
    }
    ASSERT_TRUE(write_file_atomic(root.path() / "39333.session", "gAAAAAsession").ok());
    // The same folder is passed twice, so the one encrypted session file is counted twice;
    // bot.session and notes.txt add nothing.
    auto found = find_encrypted_identifiers(db_path, {root.path(), root.path()});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->file_rows, 2);
    EXPECT_EQ(found->session_rows, 1);
    EXPECT_EQ(found->session_files, 2) << "each folder of the list is looked in, as given";
}

TEST(IdentifierKeyGuard, AnUnreadableIndexIsAnErrorNotANone)
{
    TempDataRoot root;
    ASSERT_TRUE(write_file_atomic(root.path() / "database.db", std::string(4096, 'x')).ok());
    EXPECT_FALSE(find_encrypted_identifiers(root.path() / "database.db", {}).ok());
}

TEST(IdentifierKeyGuard, TheKeysFormAndTheChangeRule)
{
    const std::string key = storage::generate_fernet_key().value();
    const std::string other = storage::generate_fernet_key().value();
    EXPECT_FALSE(security_key_refusal({false, ""}));
    EXPECT_FALSE(security_key_refusal({true, " " + key + " "}));
    EXPECT_TRUE(security_key_refusal({true, ""}));
    EXPECT_TRUE(security_key_refusal({true, "  "}));
    EXPECT_TRUE(security_key_refusal({false, "short"}));
    // Keeps the 44-character length of a Fernet key but ends outside the base64 alphabet, so a
    // check of length alone would let it through.
    EXPECT_TRUE(security_key_refusal({true, key.substr(0, 43) + "!"}));

    const EncryptedIdentifiers some{1, 0, 0};
    const storage::EncryptionSettings on{true, key};
    const storage::EncryptionSettings off{false, key};
    EXPECT_FALSE(security_change_refusal(on, {true, other}, EncryptedIdentifiers{}))
        << "nothing stored encrypted";
    EXPECT_FALSE(security_change_refusal(on, {true, key}, some));
    EXPECT_FALSE(security_change_refusal(off, {true, key}, some)) << "the same key back on reads them again";
    EXPECT_FALSE(security_change_refusal(off, {false, key}, some)) << "no change";
    EXPECT_TRUE(security_change_refusal(on, {true, other}, some));
    EXPECT_TRUE(security_change_refusal(on, {false, key}, some));
    // Being switched off does not free the key: the stored values still need the old one to be
    // read.
    EXPECT_TRUE(security_change_refusal(off, {false, other}, some));
}

} // namespace
} // namespace qv::test
