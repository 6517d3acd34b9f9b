#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "storage/data_root.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"

namespace qv::storage {
namespace {

constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

TEST(Fernet, KeyValidityAndDerivation)
{
    struct Case
    {
        std::string key;
        bool valid;
    };

    const Case cases[] = {
        {kKey, true},
        {std::string("  ") + kKey + "\n", true},
        {crypto::base64url_encode(std::string(31, 'a')), false},
        {crypto::base64url_encode(std::string(33, 'a')), false},
        {"cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4", false}, // padding removed
        {"not a key at all", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(is_valid_key(c.key), c.valid);
    }
    auto generated = generate_fernet_key();
    ASSERT_TRUE(generated.ok());
    EXPECT_TRUE(is_valid_key(generated.value()));

    // PBKDF2-HMAC-SHA256("password", "salt", 100000) as computed by Python's hashlib.
    auto derived = derive_key_from_password("password", "salt");
    ASSERT_TRUE(derived.ok());
    EXPECT_EQ(derived.value(), "A5Si7eMyyaE-uC6bJGMWBMMd-Xi04vD70sVJlE-deaU=");
    EXPECT_TRUE(is_valid_key(derived.value()));
}

TEST(Fernet, CipherCacheFollowsKeyAndSwitch)
{
    EXPECT_EQ(get_fernet(kKey, false), nullptr);
    EXPECT_EQ(get_fernet("   ", true), nullptr);
    EXPECT_EQ(get_fernet("gAAAA-invalid", true), nullptr);

    const auto first = get_fernet(kKey, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(get_fernet(std::string(" ") + kKey, true), first); // same trimmed key: the cached cipher
    const auto other_key = generate_fernet_key().value();
    const auto second = get_fernet(other_key, true);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(get_fernet(other_key, false), nullptr);
}

TEST(Fernet, TheEncryptionSettingsComeFromTheSettingsFileInUseNow)
{
    // Another data folder in the same process: its own switch and key at once, not the last one's for as
    // long as the reading stays cached.
    qv::test::TempDataRoot plain;
    qv::test::TempDataRoot encrypted;
    const auto settings_in = [](const qv::test::TempDataRoot& root, const nlohmann::json& config) {
        settings::SettingsPaths paths;
        paths.project_root = root.path();
        paths.config_file = root / "config.json";
        paths.legacy_file = root / "legacy-settings";
        settings::testing::reset_settings_store(paths);
        EXPECT_TRUE(settings::save_config(config).ok());
        return encryption_settings();
    };
    const nlohmann::json off = {{"ENABLE_DB_ENCRYPTION", false}};
    const nlohmann::json on = {{"ENABLE_DB_ENCRYPTION", true}, {"ENCRYPTION_KEY_ENC", kKey}};
    EXPECT_FALSE(settings_in(plain, off).enabled);
    const auto now_on = settings_in(encrypted, on);
    EXPECT_TRUE(now_on.enabled);
    EXPECT_EQ(now_on.key, kKey);
    EXPECT_FALSE(settings_in(plain, off).enabled);
    settings::testing::reset_settings_store(settings::settings_paths_from_environment(data_root()));
    testing::forget_encryption_settings();
}

TEST(Fernet, ReaderRuleLeavesWhatItCannotDecrypt)
{
    const auto cipher = crypto::Fernet::from_key(kKey).value();
    auto a = encrypt_value("-1001234567890", cipher);
    auto b = encrypt_value("-1001234567890", cipher);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.value(), b.value());
    EXPECT_TRUE(a.value().starts_with("gAAAAA"));

    struct Case
    {
        std::string stored;
        const crypto::Fernet* cipher;
        std::string expected;
    };

    const auto other = crypto::Fernet::from_key(generate_fernet_key().value()).value();
    const Case cases[] = {
        {a.value(), &cipher, "-1001234567890"},
        {a.value(), nullptr, a.value()},
        {a.value(), &other, a.value()},
        {"gAAAAnot-a-token", &cipher, "gAAAAnot-a-token"},
        {"12345", &cipher, "12345"},
        {"", &cipher, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(read_identifier(c.stored, c.cipher), c.expected);
        EXPECT_EQ(read_login_value(c.stored, c.cipher), c.expected);
    }
    EXPECT_FALSE(decrypt_value("gAAAAnot-a-token", cipher).ok());
    auto back = decrypt_value(b.value(), cipher);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), "-1001234567890");
}

TEST(Fernet, PasswordVerifiers)
{
    auto verifier = hash_password("p\xc3\xa4ssword");
    auto again = hash_password("p\xc3\xa4ssword");
    ASSERT_TRUE(verifier.ok() && again.ok());
    EXPECT_NE(verifier.value(), again.value()); // fresh salt each time
    EXPECT_FALSE(is_legacy_password_hash(verifier.value()));
    EXPECT_TRUE(verifier.value().starts_with("pbkdf2_sha256$100000$"));

    const std::string legacy = "3478267b5612791b40988906b3a7897eb6ab501e04b95ed32f99d0afdf669d9c";

    struct Case
    {
        const char* name;
        std::string password;
        std::string stored;
        bool matches;
    };

    const Case cases[] = {
        {"salted, right", "p\xc3\xa4ssword", verifier.value(), true},
        {"salted, wrong", "password", verifier.value(), false},
        {"legacy, right", "p\xc3\xa4ssword", legacy, true},
        {"legacy, wrong", "password", legacy, false},
        {"empty verifier", "", "", false},
        {"zero iterations", "x", "pbkdf2_sha256$0$AAAA$AAAA", false},
        {"huge iterations", "x", "pbkdf2_sha256$99999999999$AAAA$AAAA", false},
        {"other scheme", "x", "md5$1$AAAA$AAAA", false},
        {"bad base64", "x", "pbkdf2_sha256$1$A*AA$AAAA", false},
        {"missing part", "x", "pbkdf2_sha256$1$AAAA", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(password_matches(c.password, c.stored), c.matches);
    }
}

} // namespace
} // namespace qv::storage
