#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/crypto/fernet.h"
#include "base/result.h"

namespace qv::storage {

inline constexpr int kDefaultKeyIterations = 100000;
/// Readers take any stored identifier with this prefix as a token.
inline constexpr std::string_view kIdentifierTokenPrefix = "gAAAA";

/// True when the trimmed text is URL-safe base64 of exactly 32 bytes.
[[nodiscard]] bool is_valid_key(std::string_view key);
[[nodiscard]] Result<std::string> generate_fernet_key();
/// PBKDF2-HMAC-SHA256 of the UTF-8 password, 32 bytes, as URL-safe base64 (a Fernet key).
[[nodiscard]] Result<std::string> derive_key_from_password(std::string_view password,
                                                           std::string_view salt,
                                                           int iterations = kDefaultKeyIterations);

[[nodiscard]] Result<std::string> encrypt_value(std::string_view text, const crypto::Fernet& cipher);
[[nodiscard]] Result<std::string> decrypt_value(std::string_view token, const crypto::Fernet& cipher);

/// The identifier-encryption settings: ENABLE_DB_ENCRYPTION by the settings' switch rule
/// (settings::switch_value) and ENCRYPTION_KEY_ENC trimmed, read from the settings at most every 2 s.
/// The one reading of them: get_fernet() and the index's IdentifierKeys::current() both take it.
struct EncryptionSettings
{
    bool enabled = false;
    std::string key;
};

[[nodiscard]] EncryptionSettings encryption_settings();
/// The same reading straight from the settings document, without the cache (what a dialog shows).
[[nodiscard]] EncryptionSettings encryption_settings_now();
/// The same reading of a settings document already read (get_config's form).
[[nodiscard]] EncryptionSettings encryption_settings_in(const nlohmann::json& config);

namespace testing {
/// Drops the cached reading, so the next encryption_settings() reads the settings again.
void forget_encryption_settings();
} // namespace testing

/// The identifier cipher for a switch and key text (trimmed); none when off, empty or invalid (logged).
/// The built cipher is cached and reused while the key text and the switch stay the same. Thread-safe.
[[nodiscard]] std::shared_ptr<const crypto::Fernet> get_fernet(std::string_view key_text, bool enabled);
/// The same from encryption_settings().
[[nodiscard]] std::shared_ptr<const crypto::Fernet> get_fernet();

/// Reader rule: a stored text starting with "gAAAA" is decrypted with the cipher; no cipher or a failed
/// decryption leaves the text as stored.
[[nodiscard]] std::string read_identifier(std::string_view stored, const crypto::Fernet* cipher);
[[nodiscard]] std::string read_identifier(std::string_view stored);
/// The saved login's stricter rule: the prefix is "gAAAAA".
[[nodiscard]] std::string read_login_value(std::string_view stored, const crypto::Fernet* cipher);

/// "pbkdf2_sha256$<iterations>$<salt base64url>$<key base64url>" with a fresh 16-byte salt.
[[nodiscard]] Result<std::string> hash_password(std::string_view password);
/// Checks a typed password against a verifier of hash_password or the legacy 64-hex SHA-256 form.
[[nodiscard]] bool password_matches(std::string_view password, std::string_view stored);
/// True for the legacy unsalted form (the caller then stores a new verifier).
[[nodiscard]] bool is_legacy_password_hash(std::string_view stored);

} // namespace qv::storage
