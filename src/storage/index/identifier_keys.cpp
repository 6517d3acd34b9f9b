#include "storage/index/identifier_keys.h"

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/text/unicode.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/formats/text_scan.h"

namespace qv::storage::index {
namespace {

// Domain label of the lookup key: the Fernet key itself is never used for a second purpose.
constexpr std::string_view kLookupKeyLabel = "quiverly.index.lookup.v1";

} // namespace

Result<IdentifierKeys> IdentifierKeys::from_key(std::string_view key_text)
{
    const auto trimmed = text::trim_unicode(key_text);
    auto raw = crypto::base64url_decode(trimmed, crypto::Base64Padding::required);
    if (!raw.ok() || raw.value().size() != crypto::Fernet::kKeyBytes) {
        return Error{ErrorCode::crypto, "chiave di cifratura non valida"};
    }
    auto cipher = get_fernet(trimmed, true);
    if (!cipher) {
        return Error{ErrorCode::crypto, "chiave di cifratura non valida"};
    }
    IdentifierKeys keys;
    keys.cipher = std::move(cipher);
    keys.lookup_key = crypto::hmac_sha256(raw.value(), kLookupKeyLabel);
    return keys;
}

namespace {

IdentifierKeys keys_for(const EncryptionSettings& settings)
{
    if (!settings.enabled || settings.key.empty()) {
        return IdentifierKeys::off();
    }
    auto keys = IdentifierKeys::from_key(settings.key);
    return keys.ok() ? std::move(keys).value() : IdentifierKeys::off();
}

} // namespace

IdentifierKeys IdentifierKeys::current()
{
    return keys_for(encryption_settings());
}

IdentifierKeys IdentifierKeys::of(const nlohmann::json& config)
{
    return keys_for(encryption_settings_in(config));
}

std::string
pair_lookup_hash(const IdentifierKeys& keys, std::string_view channel_id, std::string_view message_id)
{
    if (!keys.on()) {
        return {};
    }
    std::string data(channel_id);
    data += ':';
    data += message_id;
    return crypto::to_hex(crypto::hmac_sha256(keys.lookup_key, data));
}

std::string channel_lookup_hash(const IdentifierKeys& keys, std::string_view channel_id)
{
    if (!keys.on()) {
        return {};
    }
    std::string data = "channel:";
    data += channel_id;
    return crypto::to_hex(crypto::hmac_sha256(keys.lookup_key, data));
}

std::string lookup_key_signature(const IdentifierKeys& keys)
{
    if (!keys.on()) {
        return {};
    }
    return crypto::to_hex(crypto::sha256(keys.lookup_key)).substr(0, 16);
}

Result<std::string> store_identifier(const IdentifierKeys& keys, std::string_view text)
{
    if (!keys.on()) {
        return std::string(text);
    }
    return encrypt_value(text, *keys.cipher);
}

std::string plain_identifier(const IdentifierKeys& keys, std::string_view stored)
{
    return read_identifier(stored, keys.cipher.get());
}

} // namespace qv::storage::index
