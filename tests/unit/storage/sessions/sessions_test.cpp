/*
 * Exercises saved-login storage in two layers: session files named after the cleaned phone number,
 * and login rows in an SQLite index. Each test gets its own temporary sandbox, writes through one
 * store object and then inspects the result from outside, by reading raw bytes, file modes or
 * table rows, or by loading through a store with a different cipher. A null cipher means plain
 * text, so several tests run the same steps with and without one. The index tests build on the
 * file fixture and need their table created before a store saves.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "storage/index/index_db.h"
#include "storage/sessions/phone_number.h"
#include "storage/sessions/telegram_sessions.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::storage::sessions {
namespace {

namespace fs = std::filesystem;

// Each call makes a new key, so ciphers from two calls cannot read each other's tokens. Tests of
// undecryptable data rely on that; a test that must read back what it wrote has to keep using the
// same pointer or store.
std::shared_ptr<const crypto::Fernet> fresh_cipher()
{
    auto key = crypto::Fernet::generate_key();
    EXPECT_TRUE(key.ok());
    auto cipher = crypto::Fernet::from_key(key.value());
    EXPECT_TRUE(cipher.ok());
    return std::make_shared<const crypto::Fernet>(std::move(cipher).value());
}

// The mask drops the set-id and sticky bits, so a folder with mode 2700 compares equal to
// owner_all (0700).
fs::perms mode_of(const fs::path& path)
{
    return fs::status(path).permissions() & fs::perms::all;
}

// Walks subfolders too but returns regular files only, so empty folders don't count. The iteration
// order is unspecified; callers therefore compare against at most one file.
std::vector<fs::path> files_under(const fs::path& folder)
{
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            out.push_back(entry.path());
        }
    }
    return out;
}

class Sessions : public ::testing::Test
{
protected:
    // The data root sits one level below a sandbox, so an escape would land inside the sandbox.
    Sessions()
        : m_data(m_sandbox / "data")
    {
        fs::create_directories(m_data);
    }

    // The data folder comes first and "cwd" second, and that order decides where lookups start and
    // where new files go. "cwd" is not created by the fixture.
    SessionFileStore files(std::shared_ptr<const crypto::Fernet> cipher = {}) const
    {
        return SessionFileStore({m_data, m_sandbox / "cwd"}, std::move(cipher));
    }

    qv::test::TempDataRoot m_sandbox;
    fs::path m_data;
};

TEST_F(Sessions, PhoneNumbersKeepOnlyPlusAndDigits)
{
    struct Case
    {
        const char* phone;
        const char* want;
    };

    // A plus survives only ahead of the first digit: "1+2" gives "12", while "+../../1" gives "+1"
    // because the dots and slashes between are dropped. Without any digit the result is empty,
    // even for "+".
    const Case cases[] = {
        {" +39 333-123 4567 ", "+393331234567"},
        {"393331234567", "393331234567"},
        {"../../x", ""},
        {"+", ""},
        {"", ""},
        {"1+2", "12"},
        {"+../../1", "+1"},
        {"..\\..\\5", "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone);
        EXPECT_EQ(normalize_phone(c.phone), c.want);
    }
}

TEST_F(Sessions, TypedPhoneNeverLeavesTheDataRoot)
{
    auto store = files(fresh_cipher());
    // None of these contains a digit, so each normalizes to the empty string, which the store must
    // refuse for both saving and loading.
    for (const char* phone : {"../../x", "..", "/etc/passwd", ""}) {
        SCOPED_TRACE(phone);
        EXPECT_FALSE(store.save_session_to_file(phone, "s").ok());
        EXPECT_FALSE(store.load_session_from_file(phone).has_value());
    }
    EXPECT_TRUE(files_under(m_sandbox.path()).empty());

    // The separators vanish and the digits join up, so this input is accepted as "+391" and stays
    // directly inside the data folder.
    ASSERT_TRUE(store.save_session_to_file("+39/../../1", "s").ok());
    EXPECT_EQ(files_under(m_sandbox.path()), std::vector<fs::path>{m_data / "+391.session"});
}

TEST_F(Sessions, SessionFilesRoundTripOwnerOnly)
{
    const auto folder_mode = mode_of(m_data);
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "cipher on" : "cipher off");
        // The second pass saves over the plain file left by the first, so the mode check also
        // covers replacing an existing file.
        auto store = files(encrypted ? fresh_cipher() : nullptr);
        ASSERT_TRUE(store.save_session_to_file("+39 333", "1BQANOTEzMTA4LjE=").ok());
        const auto file = m_data / "+39333.session";
        EXPECT_EQ(crypto::is_fernet_token(test::read_text_file(file)), encrypted);
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(mode_of(m_data), folder_mode) << "a folder that was there is not ours to restrict";
        EXPECT_EQ(store.load_session_from_file("+39333").value_or("none"), "1BQANOTEzMTA4LjE=");
    }
    // Both levels are missing here, so the store has to restrict the intermediate folder as well
    // as the last one.
    SessionFileStore made({m_data / "made" / "here"}, fresh_cipher());
    ASSERT_TRUE(made.save_session_to_file("+39333", "s").ok());
    EXPECT_EQ(mode_of(m_data / "made"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(m_data / "made" / "here"), fs::perms::owner_all);
}

TEST_F(Sessions, PlainFileSurvivesTurningEncryptionOn)
{
    test::write_text_file(m_data / "+1555.session", "  plain-session\n");
    auto store = files(fresh_cipher());
    EXPECT_EQ(store.load_session_from_file("+1555").value_or("none"), "plain-session");
    EXPECT_TRUE(crypto::is_fernet_token(test::read_text_file(m_data / "+1555.session")))
        << "saved back encrypted";
    // The first load replaced the plain text with a token, so this one goes through decryption.
    EXPECT_EQ(store.load_session_from_file("+1555").value_or("none"), "plain-session");
}

TEST_F(Sessions, UndecryptableFileIsMovedAsideNotDeleted)
{
    ASSERT_TRUE(files(fresh_cipher()).save_session_to_file("+1555", "s").ok());
    const auto token = test::read_text_file(m_data / "+1555.session");
    EXPECT_FALSE(files(fresh_cipher()).load_session_from_file("+1555").has_value());
    EXPECT_FALSE(fs::exists(m_data / "+1555.session"));
    const auto kept = files_under(m_data);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("+1555.session.undecryptable-"));
    EXPECT_EQ(test::read_text_file(kept[0]), token);
}

TEST_F(Sessions, AFailedWriteKeepsThePreviousFile)
{
    auto store = files(fresh_cipher());
    ASSERT_TRUE(store.save_session_to_file("+1555", "old").ok());
    // Fernet tokens carry a random IV, so comparing raw tokens detects any rewrite, even one of
    // the same session text.
    const auto before = test::read_text_file(m_data / "+1555.session");
    // open, write, sync, mode, close, rename of the temporary file
    for (int step = 0; step < 6; ++step) {
        SCOPED_TRACE(step);
        qv::testing::fail_atomic_write_step(step);
        EXPECT_FALSE(store.save_session_to_file("+1555", "new").ok());
        EXPECT_EQ(test::read_text_file(m_data / "+1555.session"), before);
        EXPECT_EQ(files_under(m_data).size(), 1u) << "no temporary file is left";
    }
    // The steps count from 0, so -1 matches none and later writes in this process are not made to
    // fail.
    qv::testing::fail_atomic_write_step(-1);
}

TEST_F(Sessions, ExistingFileInALaterFolderIsUsed)
{
    test::write_text_file(m_sandbox / "cwd" / "+1555.session", "from-cwd");
    auto store = files();
    EXPECT_EQ(store.load_session_from_file("+1555").value_or("none"), "from-cwd");
    ASSERT_TRUE(store.save_session_to_file("+1666", "new").ok());
    EXPECT_TRUE(fs::exists(m_data / "+1666.session"));
    // Undecodable bytes are replaced, not fatal.
    test::write_text_file(m_data / "+1777.session",
                          "ab\xff\xfe"
                          "cd");
    // Each of the two invalid bytes becomes one three-byte U+FFFD. The literals are split before
    // "cd" because c and d are hex digits and would otherwise extend the escape.
    EXPECT_EQ(store.load_session_from_file("+1777").value_or("none"),
              "ab\xEF\xBF\xBD\xEF\xBF\xBD"
              "cd");
}

TEST_F(Sessions, FoldersFollowTheEnvironment)
{
    qv::test::ScopedEnv root("QUIVERLY_ROOT", (m_sandbox / "other").c_str());
    const auto folders = session_folders();
    ASSERT_GE(folders.size(), 2u);
    EXPECT_EQ(folders[0], m_sandbox.path());
    EXPECT_EQ(folders[1], m_sandbox / "other");
}

class SessionsCredentials : public Sessions
{
protected:
    // Runs after the base constructor has made the data folder, which the database file needs.
    void SetUp() override { ASSERT_TRUE(index::create_tables(db_path()).ok()); }

    fs::path db_path() const { return m_data / "database.db"; }

    // Counts through a separate connection, so it sees only what the store has committed.
    std::int64_t rows()
    {
        SQLite::Database db(db_path().string());
        return db.execAndGet("SELECT COUNT(*) FROM telegram_sessions").getInt64();
    }
};

TEST_F(SessionsCredentials, OneRowPerAccountNewestLoaded)
{
    const auto cipher = fresh_cipher();

    struct Step
    {
        const char* phone;
        std::int64_t api_id;
        const char* hash;
        std::int64_t want_rows;
    };

    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "cipher on" : "cipher off");
        TelegramSessionStore store(db_path(), encrypted ? cipher : nullptr);
        // The second step must replace the first row, giving counts of 1, 1, 2. Matching ignores
        // the blank, yet the loaded login carries the phone as it was typed.
        const Step steps[] = {
            {"+39333", 12345, "h1", 1},
            {"+39 333", 777, "h2", 1}, // the same account typed with a blank
            {"+44111", 5, "h3", 2},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.phone);
            ASSERT_TRUE(store.save_session(s.phone, s.api_id, s.hash).ok());
            EXPECT_EQ(rows(), s.want_rows);
            EXPECT_EQ(store.load_session(), (SavedLogin{s.phone, s.api_id, s.hash}));
        }
        EXPECT_EQ(mode_of(db_path()), fs::perms::owner_read | fs::perms::owner_write);
        // Without this the second pass would start with two rows and its first expected count of 1
        // would fail. SQLiteCpp opens read-only by default, hence the explicit flag.
        SQLite::Database(db_path().string(), SQLite::OPEN_READWRITE).exec("DELETE FROM telegram_sessions");
    }
}

TEST_F(SessionsCredentials, UndecodableRowsReadAsAbsent)
{
    EXPECT_FALSE(TelegramSessionStore(db_path(), nullptr).load_session().has_value()) << "empty table";
    ASSERT_TRUE(TelegramSessionStore(db_path(), fresh_cipher()).save_session("+1", 12345, "h").ok());
    EXPECT_FALSE(TelegramSessionStore(db_path(), nullptr).load_session().has_value())
        << "token api_id, cipher off";
    EXPECT_FALSE(TelegramSessionStore(db_path(), fresh_cipher()).load_session().has_value()) << "another key";
    // Adds a newer plain row beside the encrypted one, whose key is gone; the text '99' must come
    // back as the number 99.
    SQLite::Database(db_path().string(), SQLite::OPEN_READWRITE)
        .exec("INSERT INTO telegram_sessions (phone, api_id, api_hash) VALUES ('+2', '99', 'plainhash')");
    EXPECT_EQ(TelegramSessionStore(db_path(), fresh_cipher()).load_session(),
              (SavedLogin{"+2", 99, "plainhash"}))
        << "plain row read with the cipher on";
}

// A root made read-only or moved, or a full disk, must not look like "no login yet": the faults are made
// here the ways that work under root too.
TEST_F(SessionsCredentials, AnIndexThatCannotBeReadIsAnErrorNamingTheFileNotAMissingLogin)
{
    ASSERT_TRUE(TelegramSessionStore(db_path(), nullptr).save_session("+39333", 12345, "h").ok());
    const auto gone = m_data / "moved" / "database.db";
    const auto is_folder = m_data / "folder.db";
    fs::create_directories(is_folder);
    const auto damaged = m_data / "damaged.db";
    // The content lacks the SQLite header, so it is rejected as a database. The temporary stream
    // closes at the end of the statement, putting the bytes on disk before the loop reads them.
    std::ofstream(damaged, std::ios::binary) << std::string(8192, '\x5a');
    for (const auto& path : {gone, is_folder, damaged}) {
        SCOPED_TRACE(path.string());
        TelegramSessionStore store(path, nullptr);
        // read_session keeps a failure apart from an absent login, whereas load_session turns both
        // into an empty optional.
        const auto read = store.read_session();
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().message.find(path.string()), std::string::npos) << read.error().message;
        EXPECT_FALSE(store.load_session().has_value());
    }
    // A failed read must not recreate the missing folder, or a moved root would next look like an
    // empty one.
    EXPECT_FALSE(fs::exists(gone.parent_path()));
    const auto kept = TelegramSessionStore(db_path(), nullptr).read_session();
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value(), (SavedLogin{"+39333", 12345, "h"}));
    // Unlike the "moved" case, the parent folder exists here, so a database file not yet there
    // counts as having no login.
    EXPECT_EQ(TelegramSessionStore(m_data / "fresh.db", nullptr).read_session().value(), std::nullopt)
        << "an index without the table has no login, and that is not an error";
}

} // namespace
} // namespace qv::storage::sessions
