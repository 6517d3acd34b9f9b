#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::crypto {

/// Every Fernet token starts with this text (version byte 0x80 and the high timestamp bytes).
inline constexpr std::string_view kFernetTokenPrefix = "gAAAAA";

/// True when `text` begins with kFernetTokenPrefix; a cheap test for readers, not a validation.
[[nodiscard]] bool is_fernet_token(std::string_view text);

/// The published Fernet format: 0x80, 8-byte big-endian Unix time, 16-byte IV, AES-128-CBC with PKCS7,
/// HMAC-SHA256 over all of it; URL-safe base64 with padding. Immutable once built, usable from any thread.
class Fernet final
{
public:
    static constexpr std::size_t kKeyBytes = 32;
    static constexpr std::size_t kIvBytes = 16;
    static constexpr std::chrono::seconds kMaxClockSkew{60};

    /// A key text: URL-safe base64 (padded) of 32 bytes, the first 16 for signing, the last 16 for AES.
    [[nodiscard]] static Result<Fernet> from_key(std::string_view key_text);
    [[nodiscard]] static Result<Fernet> from_raw_key(std::string_view key_bytes);
    /// A new key text from the secure random source.
    [[nodiscard]] static Result<std::string> generate_key();

    /// Token of `plaintext` at the current time with a fresh random IV.
    [[nodiscard]] Result<std::string> encrypt(std::string_view plaintext) const;
    /// Token with a given time and IV (16 bytes): reproducible tokens for tests and vectors.
    [[nodiscard]] Result<std::string>
    encrypt_at(std::string_view plaintext, std::uint64_t timestamp, std::string_view iv) const;
    /// encrypt() into `token`, whose storage is reused: a stream of large chunks allocates once.
    [[nodiscard]] Result<void> encrypt_into(std::string_view plaintext, std::string& token) const;

    /// A token made where its plaintext already lies, so that a stream needs no buffer besides its tokens:
    /// size `token` to token_size(n), put the n plaintext bytes at plaintext_offset(n), then seal_in_place.
    [[nodiscard]] static std::size_t token_size(std::size_t plaintext_bytes);
    [[nodiscard]] static std::size_t plaintext_offset(std::size_t plaintext_bytes);
    /// encrypt_into() of the `plaintext_bytes` placed in `token`; `token` then holds the token.
    [[nodiscard]] Result<void> seal_in_place(std::string& token, std::size_t plaintext_bytes) const;

    /// Plaintext of a token; with `ttl` the token must be no older than ttl and not more than 60 s in the
    /// future. Any malformed, forged or expired token is a crypto error without detail.
    [[nodiscard]] Result<std::string> decrypt(std::string_view token,
                                              std::optional<std::chrono::seconds> ttl = std::nullopt) const;
    [[nodiscard]] Result<std::string>
    decrypt_at(std::string_view token, std::optional<std::chrono::seconds> ttl, std::int64_t now) const;

private:
    Fernet() = default;
    [[nodiscard]] Result<void> encrypt_at_into(std::string_view plaintext,
                                               std::uint64_t timestamp,
                                               std::string_view iv,
                                               std::string& token) const;
    /// Fills the raw token at the end of `token` (already token_size long) and encodes it in place;
    /// `plaintext` may lie where the ciphertext goes.
    [[nodiscard]] Result<void>
    seal(std::string_view plaintext, std::uint64_t timestamp, std::string_view iv, std::string& token) const;

    std::array<unsigned char, 16> m_signing_key{};
    std::array<unsigned char, 16> m_encryption_key{};
};

} // namespace qv::crypto
