#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// Signed, expiring tokens that name the viewer of one stream route (a single file or a multi-part group).
// A token is 29 bytes in canonical base64url without padding: version 1, expiry (4 bytes), user id
// (8 bytes), and the first 16 bytes of HMAC-SHA256 over those 13 bytes, a zero byte and the content
// identity. Only tokens leave the process; the key stays in memory and in its key file.
namespace qv::streaming::tokens {

inline constexpr std::int64_t kDefaultStreamIdentityTtl = 15552000; // 180 days
inline constexpr std::int64_t kMinStreamIdentityTtl = 300;
inline constexpr std::int64_t kMaxStreamIdentityTtl = 31536000;

struct SignedStreamIdentity
{
    std::string token;
    std::int64_t expires_at = 0;
};

struct VerifiedStreamIdentity
{
    std::int64_t user_id = 0;
    std::int64_t expires_at = 0;
};

/// Errors are invalid_argument with the texts users and logs see ("token stream non valido", ...).
[[nodiscard]] Result<std::string> single_content_identity(std::string_view channel_id,
                                                          std::string_view message_id);
[[nodiscard]] Result<std::string> multipart_content_identity(std::string_view token);
/// The identity a stream request plays: multi-part for channel "qvmulti" or a "qvmulti:" message.
[[nodiscard]] Result<std::string> request_content_identity(std::string_view channel_id,
                                                           std::string_view message_id);

/// QUIVERLY_STREAM_IDENTITY_TTL_SECONDS clamped to 300 .. 31536000; 15552000 when unset or unreadable.
[[nodiscard]] std::int64_t default_ttl_seconds();

struct SignOptions
{
    std::optional<std::int64_t> ttl_seconds{}; // clamped as the default is
    std::optional<std::int64_t> expires_at{};  // wins over the lifetime
};

/// `now_seconds`: Unix time (whole seconds).
[[nodiscard]] Result<SignedStreamIdentity> sign_stream_identity(std::int64_t user_id,
                                                                std::string_view content_identity,
                                                                std::int64_t now_seconds,
                                                                const SignOptions& options);
[[nodiscard]] Result<SignedStreamIdentity>
sign_stream_identity(std::int64_t user_id, std::string_view content_identity, std::int64_t now_seconds);
/// The signature is checked before the expiry, so a forged expired token says "firma stream non valida".
[[nodiscard]] Result<VerifiedStreamIdentity>
verify_stream_identity(std::string_view token, std::string_view content_identity, std::int64_t now_seconds);

/// The signing key (32 bytes), loaded once per process from, in order: QUIVERLY_STREAM_IDENTITY_SECRET;
/// the key file (QUIVERLY_STREAM_IDENTITY_KEY_FILE, else plugin/server/stream_identity.key in the data
/// root; made when absent); the end-user bot's token. Each source has a label of its own. Error
/// "chiave identita stream non disponibile" when none gives a secret (tried again on the next call).
[[nodiscard]] Result<std::string> stream_identity_key();
/// Forgets the cached key (tests; a changed source otherwise takes effect in the next process).
void reset_signing_key_cache();

} // namespace qv::streaming::tokens
