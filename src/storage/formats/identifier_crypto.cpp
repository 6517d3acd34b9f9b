#include "storage/formats/identifier_crypto.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/ids.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/formats/text_scan.h"
#include "storage/settings/settings_file_cache.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::storage {
namespace {

constexpr std::string_view kLoginTokenPrefix = "gAAAAA";
constexpr std::string_view kVerifierScheme = "pbkdf2_sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDerivedBytes = 32;
// Bounds a stored verifier's cost: a tampered count must not stall the lock screen.
constexpr std::int64_t kMaxVerifierIterations = 10'000'000;
constexpr auto kSettingsCacheLifetime = std::chrono::seconds(2);

std::shared_ptr<qv::log::Logger> logger()
{
    return log::get("quiverly.crypto");
}

struct CipherCache
{
    std::mutex mutex;
    std::shared_ptr<const crypto::Fernet> cipher;
    std::string key_text;
    bool enabled = false;
};

CipherCache& cipher_cache()
{
    static CipherCache cache;
    return cache;
}

EncryptionSettings read_settings_document(settings::SettingsStore& store)
{
    try {
        return encryption_settings_in(store.get_config());
    } catch (const std::exception&) {
        return {};
    }
}

EncryptionSettings read_settings_document()
{
    return read_settings_document(settings::settings_store());
}

std::string read_with_prefix(std::string_view stored, const crypto::Fernet* cipher, std::string_view prefix)
{
    if (cipher == nullptr || !stored.starts_with(prefix)) {
        return std::string(stored);
    }
    auto plain = cipher->decrypt(stored);
    return plain.ok() ? std::move(plain).value() : std::string(stored);
}

settings::SettingsFileCache<EncryptionSettings>& settings_cache()
{
    static settings::SettingsFileCache<EncryptionSettings> cache(kSettingsCacheLifetime);
    return cache;
}

} // namespace

EncryptionSettings encryption_settings_now()
{
    return read_settings_document();
}

EncryptionSettings encryption_settings_in(const nlohmann::json& config)
{
    EncryptionSettings out;
    try {
        if (const auto it = config.find("ENABLE_DB_ENCRYPTION"); it != config.end()) {
            out.enabled = settings::switch_value(*it, false);
        }
        if (const auto it = config.find("ENCRYPTION_KEY_ENC"); it != config.end() && it->is_string()) {
            out.key = std::string(text::trim_unicode(it->get<std::string>()));
        }
    } catch (const std::exception&) {
        out = {};
    }
    return out;
}

bool is_valid_key(std::string_view key)
{
    const std::string_view trimmed = text::trim_unicode(key);
    if (trimmed.empty()) {
        return false;
    }
    auto raw = crypto::base64url_decode(trimmed, crypto::Base64Padding::required);
    if (!raw.ok()) {
        // The decoder's message never quotes the input.
        logger()->error("Errore in is_valid_key: {}", raw.error().message);
        return false;
    }
    return raw.value().size() == crypto::Fernet::kKeyBytes;
}

Result<std::string> generate_fernet_key()
{
    return crypto::Fernet::generate_key();
}

Result<std::string> derive_key_from_password(std::string_view password, std::string_view salt, int iterations)
{
    QV_TRY(auto key, crypto::pbkdf2_hmac_sha256(password, salt, iterations, kDerivedBytes));
    return crypto::base64url_encode(key, true);
}

Result<std::string> encrypt_value(std::string_view text, const crypto::Fernet& cipher)
{
    return cipher.encrypt(text);
}

Result<std::string> decrypt_value(std::string_view token, const crypto::Fernet& cipher)
{
    return cipher.decrypt(text::trim_unicode(token));
}

std::shared_ptr<const crypto::Fernet> get_fernet(std::string_view key_text, bool enabled)
{
    const std::string key(text::trim_unicode(key_text));
    auto& cache = cipher_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.cipher && cache.key_text == key && cache.enabled == enabled) {
        return cache.cipher;
    }
    cache.cipher.reset();
    cache.key_text = key;
    cache.enabled = enabled;
    if (!enabled || key.empty()) {
        return nullptr;
    }
    if (!is_valid_key(key)) {
        // Never any part of the key in the log.
        logger()->error("Chiave cifratura non valida (serve base64 urlsafe di 32 byte)");
        return nullptr;
    }
    auto built = crypto::Fernet::from_key(key);
    if (!built.ok()) {
        logger()->error("Errore inizializzazione Fernet: {}", built.error().message);
        return nullptr;
    }
    cache.cipher = std::make_shared<const crypto::Fernet>(std::move(built).value());
    return cache.cipher;
}

EncryptionSettings encryption_settings()
{
    auto& store = settings::settings_store();
    return settings_cache().get(store.paths().config_file,
                                [&store] { return read_settings_document(store); });
}

std::shared_ptr<const crypto::Fernet> get_fernet()
{
    const EncryptionSettings s = encryption_settings();
    return get_fernet(s.key, s.enabled);
}

std::string read_identifier(std::string_view stored, const crypto::Fernet* cipher)
{
    return read_with_prefix(stored, cipher, kIdentifierTokenPrefix);
}

std::string read_identifier(std::string_view stored)
{
    if (!stored.starts_with(kIdentifierTokenPrefix)) {
        return std::string(stored);
    }
    const auto cipher = get_fernet();
    return read_identifier(stored, cipher.get());
}

std::string read_login_value(std::string_view stored, const crypto::Fernet* cipher)
{
    return read_with_prefix(stored, cipher, kLoginTokenPrefix);
}

Result<std::string> hash_password(std::string_view password)
{
    QV_TRY(auto salt, crypto::random_bytes(kSaltBytes));
    QV_TRY(auto key, crypto::pbkdf2_hmac_sha256(password, salt, kDefaultKeyIterations, kDerivedBytes));
    return std::string(kVerifierScheme) + "$" + std::to_string(kDefaultKeyIterations) + "$" +
           crypto::base64url_encode(salt, false) + "$" + crypto::base64url_encode(key, false);
}

bool is_legacy_password_hash(std::string_view stored)
{
    return stored.size() == 64 && crypto::from_hex(stored).ok();
}

bool password_matches(std::string_view password, std::string_view stored)
{
    if (is_legacy_password_hash(stored)) {
        return crypto::constant_time_equal(crypto::to_hex(crypto::sha256(password)), stored);
    }
    // scheme $ iterations $ salt $ key
    std::string_view parts[4];
    std::string_view rest = stored;
    for (int i = 0; i < 3; ++i) {
        const auto dollar = rest.find('$');
        if (dollar == std::string_view::npos) {
            return false;
        }
        parts[i] = rest.substr(0, dollar);
        rest.remove_prefix(dollar + 1);
    }
    parts[3] = rest;
    if (parts[0] != kVerifierScheme) {
        return false;
    }
    const auto iterations = parse_int64(parts[1]);
    auto salt = crypto::base64url_decode(parts[2], crypto::Base64Padding::omitted);
    auto expected = crypto::base64url_decode(parts[3], crypto::Base64Padding::omitted);
    if (!iterations || *iterations < 1 || *iterations > kMaxVerifierIterations || !salt.ok() ||
        !expected.ok() || expected.value().empty() || expected.value().size() > 64) {
        return false;
    }
    auto derived = crypto::pbkdf2_hmac_sha256(
        password, salt.value(), static_cast<int>(*iterations), expected.value().size());
    return derived.ok() && crypto::constant_time_equal(derived.value(), expected.value());
}

namespace testing {

void forget_encryption_settings()
{
    settings_cache().forget();
}

} // namespace testing

} // namespace qv::storage
