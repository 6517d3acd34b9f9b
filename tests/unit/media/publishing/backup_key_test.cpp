/*
 * Exercises the choice of key that encrypts a media database backup and of the keys that can open
 * one again. With database encryption off, a fallback key is used; it lives in a key file, and a
 * copy found in the database settings is moved there. With encryption on, the app's own key
 * encrypts, while the fallback key still opens older backups. The encryption settings are
 * process-wide state, so the fixture drops them before and after each test and around each change.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "media/publishing/backup_key.h"
#include "media/publishing/fernet_stream.h"
#include "media/publishing/media_db_files.h"
#include "publish_fixture.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/media/media_settings.h"
#include "storage/settings/settings_store.h"

namespace qv::media::publishing {
namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;

class MediaBackupKey : public test::PublishFixture
{
protected:
    void SetUp() override
    {
        // root() is needed for the settings paths below, so the base set-up has to come first.
        PublishFixture::SetUp();
        // The process's settings store is made once, for the first test's data root.
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(root()));
        storage::testing::forget_encryption_settings();
    }

    void TearDown() override { storage::testing::forget_encryption_settings(); }

    // The remembered settings are dropped on both sides of the save, so that neither the save nor
    // the next key lookup works with earlier values.
    static void encryption(bool on, const std::string& key)
    {
        storage::testing::forget_encryption_settings();
        ASSERT_TRUE(storage::settings::save_config(
                        nlohmann::json{{"ENABLE_DB_ENCRYPTION", on}, {"ENCRYPTION_KEY_ENC", key}})
                        .ok());
        storage::testing::forget_encryption_settings();
    }

    // The path is spelled out here, so the tests fail if the key file moves.
    [[nodiscard]] fs::path key_file() const { return root() / "plugin" / "server" / "media_backup.key"; }

    /// A small file and its encryption with the backup key.
    EncryptedFile encrypt_sample(const std::string& name)
    {
        // The source file is rewritten with the same bytes on each call; only the name of the
        // encrypted output differs between samples.
        EXPECT_TRUE(write_file_atomic(root() / "sample.bin", "catalogue bytes").ok());
        auto encrypted = encrypt_media_db(media(), root() / "sample.bin", root() / name);
        EXPECT_TRUE(encrypted.ok()) << (encrypted.ok() ? "" : encrypted.error().message);
        return encrypted.ok() ? *encrypted : EncryptedFile{};
    }
};

TEST_F(MediaBackupKey, TheFallbackKeyLivesOutsideTheDatabase)
{
    const auto encrypted = encrypt_sample("a.enc");
    ASSERT_TRUE(fs::exists(key_file()));

    struct stat st
    {
    };

    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // The mask keeps just the permission bits. 0600 lets the owner alone read and write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto text = read_file(key_file()).value();
    // A Fernet key is 32 bytes in padded base64: 11 groups of 4 characters, 44 in all. The exact
    // size also shows that no newline is stored after the key.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_TRUE(crypto::Fernet::from_key(text).ok());
    EXPECT_EQ(encrypted.key_id, fernet_key_id(text));
    EXPECT_EQ(sm::get_setting(media(), kFallbackKeySetting).value(), "");
    // Made once: the next backup uses the same key.
    EXPECT_EQ(encrypt_sample("b.enc").key_id, encrypted.key_id);
    EXPECT_EQ(read_file(key_file()).value(), text);
}

TEST_F(MediaBackupKey, AKeyKeptInTheDatabaseMovesOutAndIsBlanked)
{
    const auto old_key = crypto::Fernet::generate_key().value();
    ASSERT_TRUE(sm::set_setting(media(), kFallbackKeySetting, old_key).ok());
    // A backup an older version made with it.
    const auto cipher = crypto::Fernet::from_key(old_key).value();
    ASSERT_TRUE(write_file_atomic(root() / "plain.bin", "old backup").ok());
    // Written directly with the cipher, so this backup depends on old_key alone and not on the key
    // lookup under test.
    ASSERT_TRUE(write_fernet_stream(root() / "plain.bin", root() / "old.enc", cipher).ok());

    // Asking for the key is what triggers the move: afterwards the file holds the old key and the
    // setting is blank.
    const auto key = media_backup_key(media());
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_EQ(key->source, BackupKeySource::fallback);
    // The key must be carried over and not replaced by a new one, or old.enc could no longer be
    // opened.
    EXPECT_EQ(key->key.key_id, fernet_key_id(old_key));
    EXPECT_EQ(read_file(key_file()).value(), old_key);
    EXPECT_EQ(sm::get_setting(media(), kFallbackKeySetting).value(), "");
    // Plain SQL confirms that the stored row itself is blank, independently of get_setting.
    EXPECT_EQ(scalar(media().file(), "SELECT value FROM media_settings WHERE key = 'media_db_fallback_key'"),
              "");
    ASSERT_TRUE(decrypt_media_db(media(), root() / "old.enc", root() / "old.bin").ok());
    EXPECT_EQ(read_file(root() / "old.bin").value(), "old backup");
}

TEST_F(MediaBackupKey, AStoredKeyMovesOutEvenWhileTheAppCipherEncrypts)
{
    const auto old_key = crypto::Fernet::generate_key().value();
    ASSERT_TRUE(sm::set_setting(media(), kFallbackKeySetting, old_key).ok());
    encryption(true, crypto::Fernet::generate_key().value());
    const auto key = media_backup_key(media());
    ASSERT_TRUE(key.ok());
    // The caller is given the app key, yet the fallback key left in the database has still been
    // moved to its file.
    EXPECT_EQ(key->source, BackupKeySource::app_cipher);
    EXPECT_EQ(read_file(key_file()).value(), old_key);
    EXPECT_EQ(sm::get_setting(media(), kFallbackKeySetting).value(), "");
}

TEST_F(MediaBackupKey, TheAppCipherIsPreferredAndFallbackBackupsStillOpen)
{
    // Made while database encryption was off: the fallback key.
    const auto before = encrypt_sample("fallback.enc");
    // Remembered now, because later backups will carry the app key's id.
    const auto fallback_id = before.key_id;

    const auto app_key = crypto::Fernet::generate_key().value();
    encryption(true, app_key);
    const auto key = media_backup_key(media());
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->source, BackupKeySource::app_cipher);
    EXPECT_EQ(key->key.key_id, fernet_key_id(app_key));
    const auto after = encrypt_sample("app.enc");
    EXPECT_EQ(after.key_id, fernet_key_id(app_key));

    // Both open now, whichever key id the caption names.
    ASSERT_TRUE(decrypt_media_db(media(), root() / "fallback.enc", root() / "f.bin", fallback_id).ok());
    EXPECT_EQ(read_file(root() / "f.bin").value(), "catalogue bytes");
    // No key id is passed here, so the right key has to be found among those available.
    ASSERT_TRUE(decrypt_media_db(media(), root() / "fallback.enc", root() / "g.bin").ok());
    ASSERT_TRUE(decrypt_media_db(media(), root() / "app.enc", root() / "h.bin", after.key_id).ok());

    // Encryption off again: the app-key backup needs that key, the fallback one still opens.
    encryption(false, app_key);
    ASSERT_TRUE(decrypt_media_db(media(), root() / "fallback.enc", root() / "i.bin").ok());
    // The app key is still saved in the configuration, but with encryption switched off it is not
    // used to decrypt.
    const auto refused = decrypt_media_db(media(), root() / "app.enc", root() / "j.bin", after.key_id);
    ASSERT_FALSE(refused.ok());
}

TEST_F(MediaBackupKey, AThirdKeyGetsTheClearMessage)
{
    (void)encrypt_sample("ours.enc");
    // The sample above gives this installation a key of its own, so the refusal below is about a
    // wrong key and not about having none.
    const auto other = crypto::Fernet::generate_key().value();
    const auto cipher = crypto::Fernet::from_key(other).value();
    ASSERT_TRUE(write_file_atomic(root() / "plain.bin", "someone else's").ok());
    ASSERT_TRUE(write_fernet_stream(root() / "plain.bin", root() / "theirs.enc", cipher).ok());
    const auto id = fernet_key_id(other);
    const auto refused = decrypt_media_db(media(), root() / "theirs.enc", root() / "out.bin", id);
    ASSERT_FALSE(refused.ok());
    // The message repeats the key id passed by the caller, which tells the user which key is
    // needed.
    EXPECT_EQ(refused.error().message,
              "Backup media cifrato con una chiave diversa da quelle di questa installazione (Key-Id " + id +
                  ").");
    // A refused decryption must leave no output file behind.
    EXPECT_FALSE(fs::exists(root() / "out.bin"));
}

TEST_F(MediaBackupKey, ImportTakesTheSameKeyAndRefusesAnother)
{
    const auto key = crypto::Fernet::generate_key().value();
    // Text that is no valid key is rejected before anything is written.
    EXPECT_FALSE(import_media_backup_key(media(), "not a key").ok());
    EXPECT_FALSE(fs::exists(key_file()));
    // The newline is trimmed, as the file comparison below shows, so a key pasted with its line
    // ending is accepted.
    const auto imported = import_media_backup_key(media(), key + "\n");
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    EXPECT_EQ(imported->key.key_id, fernet_key_id(key));
    EXPECT_EQ(read_file(key_file()).value(), key);
    // Importing the key already in place succeeds and changes nothing.
    EXPECT_TRUE(import_media_backup_key(media(), key).ok());
    const auto other = import_media_backup_key(media(), crypto::Fernet::generate_key().value());
    ASSERT_FALSE(other.ok());
    // A different key never replaces the existing one, since backups made with that one would then
    // no longer open.
    EXPECT_EQ(other.error().code, ErrorCode::already_exists);
    EXPECT_EQ(read_file(key_file()).value(), key);
    EXPECT_EQ(fallback_key_text(media()).value(), key);
}

TEST_F(MediaBackupKey, DecryptionMakesNoKey)
{
    // Looking for decryption keys reports an empty list as success and creates nothing, unlike
    // encryption, which makes the fallback key on first use. A new key could not open any existing
    // backup.
    const auto keys = media_backup_decryption_keys(media());
    ASSERT_TRUE(keys.ok());
    EXPECT_TRUE(keys->empty());
    EXPECT_FALSE(fs::exists(key_file()));
}

} // namespace
} // namespace qv::media::publishing
