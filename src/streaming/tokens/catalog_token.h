#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

// The catalogue's signed folder tokens, its links and its paging cursors. A token is base64url (no
// padding) of a compact sorted JSON payload {"e": expiry, "f": folder id[, "u": user id]} followed by the
// first 16 bytes of its HMAC-SHA256 under the catalogue key.
namespace qv::streaming::tokens {

inline constexpr std::int64_t kCatalogTokenTtlSeconds = 604800; // 7 days
inline constexpr std::int64_t kMinCatalogTokenTtlSeconds = 60;

/// SHA-256 of a fixed label followed by the bot token of the bot configuration (read on every call), or
/// without a bot token by an installation secret (plugin/server/catalog.key in the data root, 0600).
[[nodiscard]] Result<std::string> catalog_secret();

/// `ttl_seconds` 0 or none: the default; below 60: 60.
[[nodiscard]] Result<std::string> sign_catalog_token(std::string_view folder_id,
                                                     std::optional<std::int64_t> user_id,
                                                     std::optional<std::int64_t> ttl_seconds,
                                                     std::int64_t now_seconds);

/// The payload, or invalid_argument with "token catalogo non valido", "firma catalogo non valida",
/// "token catalogo scaduto", "token catalogo non coerente" (with `folder_id`, another folder) or the
/// decoder's message.
[[nodiscard]] Result<nlohmann::json> verify_catalog_token(std::string_view token,
                                                          std::optional<std::string_view> folder_id,
                                                          std::int64_t now_seconds);

/// BOT_CATALOG_PUBLIC_BASE_URL of the bot configuration, trimmed, trailing "/" removed; an error
/// "BOT_CATALOG_PUBLIC_BASE_URL non configurato" when empty or unreadable.
[[nodiscard]] Result<std::string> catalog_base_url();
[[nodiscard]] bool catalog_public_base_configured();

/// `<base>/catalog?folder=<id>&t=<token>[&bot=<name without @>]`, form-encoded, with a default-lifetime
/// token.
[[nodiscard]] Result<std::string> catalog_url(std::string_view folder_id,
                                              std::optional<std::string_view> bot_username,
                                              std::optional<std::int64_t> user_id,
                                              std::int64_t now_seconds);
/// The link for a base given by the caller.
[[nodiscard]] std::string catalog_link(std::string_view base,
                                       std::string_view folder_id,
                                       std::string_view token,
                                       std::string_view bot_username);

/// application/x-www-form-urlencoded form of a value (space as "+").
[[nodiscard]] std::string form_encode(std::string_view value);

/// Where a listing page ended: the sort name and id of its last row, and its kind.
struct CatalogCursor
{
    std::string name;
    std::string id;
    std::string kind;
};

[[nodiscard]] std::string encode_catalog_cursor(const CatalogCursor& cursor);
/// Empty text: none. A cursor that decodes to JSON other than an object: none. Undecodable: an Error.
[[nodiscard]] Result<std::optional<CatalogCursor>> decode_catalog_cursor(std::string_view text);

} // namespace qv::streaming::tokens
