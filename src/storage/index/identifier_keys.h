#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/crypto/fernet.h"
#include "base/result.h"

// What the row operations need of the identifier cipher: the Fernet cipher for stored identifiers and a
// keyed-hash key for deterministic lookups. Fernet tokens differ on every write, so a stored (channel,
// message) pair can only be found again through a keyed hash of its plain text kept beside the tokens.
namespace qv::storage::index {

struct IdentifierKeys
{
    std::shared_ptr<const crypto::Fernet> cipher; // null: identifiers are stored as plain text
    std::string lookup_key;                       // HMAC key; empty when the cipher is off

    [[nodiscard]] bool on() const { return cipher != nullptr; }

    /// Identifiers stored as plain text.
    [[nodiscard]] static IdentifierKeys off() { return {}; }

    /// Cipher and lookup key for a Fernet key text (trimmed); crypto error for an invalid key.
    [[nodiscard]] static Result<IdentifierKeys> from_key(std::string_view key_text);
    /// From encryption_settings() (formats/identifier_crypto.h); off when the switch is off or the key is
    /// missing or invalid.
    [[nodiscard]] static IdentifierKeys current();
    /// The same from the encryption settings of one settings document (encryption_settings_in).
    [[nodiscard]] static IdentifierKeys of(const nlohmann::json& config);
};

/// Hex HMAC-SHA256 of "<channel>:<message>" (plain texts); empty when the keys are off.
[[nodiscard]] std::string
pair_lookup_hash(const IdentifierKeys& keys, std::string_view channel_id, std::string_view message_id);
/// Hex HMAC-SHA256 of "channel:<channel>"; empty when the keys are off.
[[nodiscard]] std::string channel_lookup_hash(const IdentifierKeys& keys, std::string_view channel_id);
/// A short fingerprint of the lookup key (never the key), to notice a key change.
[[nodiscard]] std::string lookup_key_signature(const IdentifierKeys& keys);

/// The stored form of an identifier: its Fernet token when the cipher is on, else the text.
[[nodiscard]] Result<std::string> store_identifier(const IdentifierKeys& keys, std::string_view text);
/// The plain form of a stored identifier (reader rule: "gAAAA" texts are decrypted when possible).
[[nodiscard]] std::string plain_identifier(const IdentifierKeys& keys, std::string_view stored);

} // namespace qv::storage::index
