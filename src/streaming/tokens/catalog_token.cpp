#include "streaming/tokens/catalog_token.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/text/unicode.h"
#include "storage/secret_file.h"
#include "streaming/tokens/installation_config.h"

namespace qv::streaming::tokens {

namespace {

constexpr std::string_view kCatalogLabel = "quiverly/catalog-token/v1:";
constexpr std::size_t kSignatureBytes = 16;
constexpr std::size_t kInstallationSecretBytes = 32;

Error catalog_error(std::string_view text)
{
    return Error(ErrorCode::invalid_argument, std::string(text));
}

json::Style payload_style()
{
    json::Style style;
    style.separators = json::Style::Separators::compact;
    style.sort_keys = true;
    style.ensure_ascii = true;
    return style;
}

Result<std::string> decode_base64url(std::string_view text)
{
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    return crypto::base64url_decode(padded, crypto::Base64Padding::required);
}

std::string text_of(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return json::write(value, payload_style());
}

} // namespace

Result<std::string> catalog_secret()
{
    std::string secret;
    if (const auto token = bot_config_text("bot_token"); token && !token->empty()) {
        secret = *token;
    } else {
        const auto file = current_data_root() / "plugin" / "server" / "catalog.key";
        const auto installation = storage::load_or_create_secret_file(file, kInstallationSecretBytes);
        if (!installation)
            return Error(ErrorCode::io, "segreto del catalogo non disponibile");
        secret = *installation;
    }
    return crypto::sha256(std::string(kCatalogLabel) + secret);
}

Result<std::string> sign_catalog_token(std::string_view folder_id,
                                       std::optional<std::int64_t> user_id,
                                       std::optional<std::int64_t> ttl_seconds,
                                       std::int64_t now_seconds)
{
    std::int64_t ttl = ttl_seconds.value_or(0);
    if (ttl == 0)
        ttl = kCatalogTokenTtlSeconds;
    ttl = std::max(ttl, kMinCatalogTokenTtlSeconds);
    nlohmann::json payload{{"e", now_seconds + ttl}, {"f", std::string(text::trim_unicode(folder_id))}};
    if (user_id)
        payload["u"] = *user_id;
    const std::string body = json::write(payload, payload_style());
    QV_TRY(const auto key, catalog_secret());
    return crypto::base64url_encode(body + crypto::hmac_sha256(key, body).substr(0, kSignatureBytes), false);
}

Result<nlohmann::json> verify_catalog_token(std::string_view token,
                                            std::optional<std::string_view> folder_id,
                                            std::int64_t now_seconds)
{
    QV_TRY(const auto raw, decode_base64url(text::trim_unicode(token)));
    if (raw.size() <= kSignatureBytes)
        return catalog_error("token catalogo non valido");
    const std::string body = raw.substr(0, raw.size() - kSignatureBytes);
    QV_TRY(const auto key, catalog_secret());
    if (!crypto::constant_time_equal(crypto::hmac_sha256(key, body).substr(0, kSignatureBytes),
                                     std::string_view(raw).substr(body.size())))
        return catalog_error("firma catalogo non valida");
    const auto payload = json::parse(body);
    if (!payload)
        return catalog_error("payload del token catalogo non leggibile");
    if (!payload->is_object() || !payload->contains("e") || !payload->at("e").is_number() ||
        payload->at("e").get<double>() < static_cast<double>(now_seconds))
        return catalog_error("token catalogo scaduto");
    if (folder_id && text_of(payload->value("f", nlohmann::json())) != *folder_id)
        return catalog_error("token catalogo non coerente");
    return *payload;
}

Result<std::string> catalog_base_url()
{
    auto base = bot_config_text("BOT_CATALOG_PUBLIC_BASE_URL");
    if (!base || base->empty())
        return Error(ErrorCode::invalid_argument, "BOT_CATALOG_PUBLIC_BASE_URL non configurato");
    while (!base->empty() && base->back() == '/')
        base->pop_back();
    if (base->empty())
        return Error(ErrorCode::invalid_argument, "BOT_CATALOG_PUBLIC_BASE_URL non configurato");
    return *base;
}

bool catalog_public_base_configured()
{
    const auto base = bot_config_text("BOT_CATALOG_PUBLIC_BASE_URL");
    return base && !base->empty();
}

std::string form_encode(std::string_view value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string catalog_link(std::string_view base,
                         std::string_view folder_id,
                         std::string_view token,
                         std::string_view bot_username)
{
    std::string link = std::string(base) + "/catalog?folder=" + form_encode(text::trim_unicode(folder_id)) +
                       "&t=" + form_encode(token);
    auto bot = text::trim_unicode(bot_username);
    if (bot.starts_with('@'))
        bot.remove_prefix(1);
    if (!bot.empty())
        link += "&bot=" + form_encode(bot);
    return link;
}

Result<std::string> catalog_url(std::string_view folder_id,
                                std::optional<std::string_view> bot_username,
                                std::optional<std::int64_t> user_id,
                                std::int64_t now_seconds)
{
    QV_TRY(const auto base, catalog_base_url());
    QV_TRY(const auto token, sign_catalog_token(folder_id, user_id, std::nullopt, now_seconds));
    return catalog_link(base, folder_id, token, bot_username.value_or(std::string_view{}));
}

std::string encode_catalog_cursor(const CatalogCursor& cursor)
{
    nlohmann::ordered_json object{{"n", cursor.name}, {"i", cursor.id}, {"k", cursor.kind}};
    json::Style style = payload_style();
    style.sort_keys = false;
    return crypto::base64url_encode(json::write(object, style), false);
}

Result<std::optional<CatalogCursor>> decode_catalog_cursor(std::string_view text)
{
    const auto trimmed = text::trim_unicode(text);
    if (trimmed.empty())
        return std::optional<CatalogCursor>{};
    QV_TRY(const auto raw, decode_base64url(trimmed));
    const auto object = json::parse(raw);
    if (!object)
        return Error(ErrorCode::invalid_argument, "cursore catalogo non leggibile");
    if (!object->is_object())
        return std::optional<CatalogCursor>{};
    return std::optional<CatalogCursor>(CatalogCursor{text_of(object->value("n", nlohmann::json())),
                                                      text_of(object->value("i", nlohmann::json())),
                                                      text_of(object->value("k", nlohmann::json()))});
}

} // namespace qv::streaming::tokens
