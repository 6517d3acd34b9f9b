/*
 * Checks where a login session file is looked for, how it is stored with and without encryption,
 * and what a wipe removes. The fixture supplies rules that point to a temporary folder and read
 * the encryption switch and the cipher from its fields. A test changes those fields between calls
 * to save and load, then looks at the raw file to see which form was written.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "identities/account_session_file.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

using namespace qv::identities;

// Each call makes a new random key, so a token sealed with one result cannot be opened with
// another.
std::shared_ptr<const crypto::Fernet> make_cipher()
{
    return std::make_shared<crypto::Fernet>(
        crypto::Fernet::from_key(crypto::Fernet::generate_key().value()).value());
}

class LoginSessionFile : public ::testing::Test
{
protected:
    LoginSessionFile()
    {
        // The callbacks capture `this` and look at the fields when they are called, so a test can
        // switch encryption or the key without building the rules again. A null cipher stands for
        // a missing key.
        rules.bases = {root.path().string()};
        rules.encryption_enabled = [this] {
            return encryption;
        };
        rules.cipher = [this] {
            return cipher;
        };
    }

    [[nodiscard]] std::filesystem::path file() const { return root / "+391234.session"; }

    TempDataRoot root;
    SessionFileRules rules;
    bool encryption = false;
    std::shared_ptr<const crypto::Fernet> cipher;
};

TEST_F(LoginSessionFile, CandidatesSkipBlanksDropDuplicatesAndPreferAnExistingFile)
{
    const auto a = root / "a", b = root / "b";
    // Blank entries are skipped, and the trailing slash does not make a second entry of `a`, so
    // five bases give two candidates. The phone loses its space and hyphen: "+39 12-34" becomes
    // "+391234".
    const std::vector<std::string> bases = {"", a.string(), " ", b.string(), a.string() + "/"};
    const auto candidates = session_file_candidates("+39 12-34", bases);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], a / "+391234.session");
    EXPECT_EQ(candidates[1], b / "+391234.session");
    EXPECT_TRUE(session_file_candidates("  ", bases).empty());
    EXPECT_EQ(session_file_candidates("1", {"~/x"})[0].string().find('~'), std::string::npos);

    rules.bases = {a.string(), b.string()};
    // With no file in either folder the first base is chosen; once `b` holds one, it wins over the
    // order.
    EXPECT_EQ(session_file_path("+391234", rules), a / "+391234.session");
    ASSERT_TRUE(qv::write_file_atomic(b / "+391234.session", "s").ok());
    EXPECT_EQ(session_file_path("+391234", rules), b / "+391234.session");
    EXPECT_EQ(session_file_path("", rules), std::nullopt);
}

TEST_F(LoginSessionFile, EncryptionRules)
{
    // Encryption on without a usable key: a plain file reads unchanged and is written back plain.
    encryption = true;
    ASSERT_TRUE(qv::write_file_atomic(file(), " 1plain-session\n").ok());
    // Blanks and the line end around the text are trimmed on loading.
    EXPECT_EQ(load_session_from_file("+391234", rules), "1plain-session");
    ASSERT_TRUE(save_session_to_file("+391234", "1plain-session", rules));
    EXPECT_EQ(qv::read_file(file()).value(), "1plain-session");

    // With a key the file holds a token that reads back; another key deletes it.
    cipher = make_cipher();
    ASSERT_TRUE(save_session_to_file("+391234", "1sealed", rules));
    EXPECT_TRUE(crypto::is_fernet_token(qv::read_file(file()).value()));
    EXPECT_EQ(load_session_from_file("+391234", rules), "1sealed");
    cipher = make_cipher();
    // Loading is destructive here: a token the current cipher cannot open is deleted, so the user
    // has to log in again even if the old key returns.
    EXPECT_EQ(load_session_from_file("+391234", rules), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file()));

    // Encryption off: the text as stored, token or not.
    encryption = false;
    ASSERT_TRUE(qv::write_file_atomic(file(), "gAAAAAxyz").ok());
    // The cipher is still set, so the switch alone decides that the text is left as it is.
    EXPECT_EQ(load_session_from_file("+391234", rules), "gAAAAAxyz");
    EXPECT_EQ(load_session_from_file("+399999", rules), std::nullopt);
}

TEST_F(LoginSessionFile, AFailedWriteKeepsThePreviousFile)
{
    ASSERT_TRUE(save_session_to_file("+391234", "old", rules));
    const auto tmp = std::filesystem::path(file().string() + ".tmp");
    // The entry inside keeps the directory from being empty, so a plain remove cannot clear it out
    // of the way.
    std::filesystem::create_directories(tmp / "blocker"); // the temporary file cannot be opened
    EXPECT_FALSE(save_session_to_file("+391234", "new", rules));
    EXPECT_EQ(qv::read_file(file()).value(), "old");
    EXPECT_FALSE(save_session_to_file("", "new", rules));
}

TEST_F(LoginSessionFile, WipeEmptiesTheCredentialsAndDeletesOnlyThatPhonesFile)
{
    const auto db = root / "database.db";
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        conn.exec("CREATE TABLE telegram_sessions (phone TEXT PRIMARY KEY, api_id TEXT, api_hash TEXT)");
        conn.exec("INSERT INTO telegram_sessions VALUES ('a', '1', 'x'), ('b', '2', 'y')");
    }
    ASSERT_TRUE(save_session_to_file("+391234", "s", rules));
    ASSERT_TRUE(save_session_to_file("+395555", "t", rules));
    // The two halves differ in reach: the table loses every row, whatever its phone, while only
    // the file of the given phone is deleted.
    clear_all_session_data("+391234", rules, db);
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM telegram_sessions").getInt(), 0);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(std::filesystem::exists(root / "+395555.session"));

    // No database and no phone: nothing fails loudly and nothing else is touched.
    clear_all_session_data("", rules, root / "missing.db");
    EXPECT_TRUE(std::filesystem::exists(root / "+395555.session"));
}

} // namespace
} // namespace qv::test
