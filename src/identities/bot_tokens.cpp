#include "identities/bot_tokens.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/formats/text_scan.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/bot_plugin_document.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::identities {

namespace {

namespace settings = storage::settings;
using nlohmann::json;

constexpr std::size_t kHintIdChars = 6;
constexpr std::size_t kMaskIdFallbackLength = 8;
constexpr const char* kEmptyHint = "empty";
constexpr const char* kNewTokenStatus = "da aggiornare";

auto logger()
{
    return qv::log::get("bot_token_registry");
}

std::string trimmed(std::string_view token)
{
    return std::string(text::trim_unicode(token));
}

std::string meta_text(const json& meta, const char* key)
{
    if (!meta.is_object())
        return {};
    const auto it = meta.find(key);
    return it == meta.end() ? std::string() : trimmed(settings::value_text(*it));
}

std::string hex_sha1(std::string_view trimmed_token)
{
    return crypto::to_hex(crypto::sha1(trimmed_token));
}

/// The settings as they are now; a failure counts as empty settings.
json read_settings()
{
    try {
        json config = settings::get_config();
        if (config.is_object())
            return config;
    } catch (const std::exception& e) {
        logger()->warn("impostazioni non leggibili: {}", e.what());
    }
    return json::object();
}

std::string setting_text(const json& config, const char* key)
{
    const auto it = config.find(key);
    return it == config.end() ? std::string() : trimmed(settings::value_text(*it));
}

json setting_list(const json& config, const char* key)
{
    const auto it = config.find(key);
    return it != config.end() && it->is_array() ? *it : json::array();
}

json metadata_of(const json& config)
{
    const auto it = config.find("BOT_TOKEN_META");
    return it != config.end() && it->is_object() ? *it : json::object();
}

std::vector<std::string> tokens_from(const json& config, bool include_default, bool include_plugin)
{
    std::vector<std::string> tokens;
    const std::string primary = setting_text(config, "BOT_TOKEN");
    if (include_default && !primary.empty())
        tokens.push_back(primary);
    for (const auto& item : setting_list(config, "BOT_TOKENS"))
        tokens.push_back(settings::value_text(item));
    if (include_plugin) {
        std::string plugin = plugin_bot_token();
        if (!plugin.empty())
            tokens.push_back(std::move(plugin));
    }
    return normalize_tokens(tokens);
}

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
        .count();
}

} // namespace

std::string token_id(std::string_view token, std::size_t fallback_len)
{
    const std::string text = trimmed(token);
    if (const auto colon = text.find(':'); colon != std::string::npos)
        return text.substr(0, colon);
    return settings::utf8_prefix(text, fallback_len);
}

std::string token_sig(std::string_view token, std::size_t length)
{
    return hex_sha1(trimmed(token)).substr(0, length);
}

std::string bot_key(std::string_view token)
{
    return hex_sha1(trimmed(token));
}

std::string token_hint(std::string_view token)
{
    const std::string id = token_id(token);
    if (id.empty())
        return kEmptyHint;
    return settings::utf8_prefix(id, kHintIdChars) + "..." + bot_key(token).substr(36, 4);
}

std::string mask_token(std::string_view token)
{
    const std::string id = token_id(token, kMaskIdFallbackLength);
    if (id.empty())
        return kEmptyHint;
    return settings::utf8_prefix(id, kHintIdChars) + "..." + token_sig(token).substr(8, 4);
}

std::string redact_token(std::string_view text, std::string_view token)
{
    const std::string secret = trimmed(token);
    if (secret.empty())
        return std::string(text);
    const std::string mask = mask_token(secret);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
        out.append(text.substr(from, at - from));
        out += mask;
        from = at + secret.size();
    }
    out.append(text.substr(from));
    return out;
}

std::vector<std::string> normalize_tokens(const std::vector<std::string>& tokens)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& item : tokens) {
        std::string token = trimmed(item);
        if (!token.empty() && seen.insert(token).second)
            out.push_back(std::move(token));
    }
    return out;
}

std::vector<std::string> normalize_tokens(const json& tokens)
{
    if (!tokens.is_array())
        return {};
    std::vector<std::string> items;
    for (const auto& item : tokens)
        items.push_back(settings::value_text(item));
    return normalize_tokens(items);
}

std::string bot_display_name(const json& meta, std::string_view token)
{
    const std::string username = meta_text(meta, "username");
    if (!username.empty())
        return username.front() == '@' ? username : "@" + username;
    for (const char* key : {"name", "first_name", "display_name", "label"}) {
        std::string value = meta_text(meta, key);
        if (!value.empty())
            return value;
    }
    return mask_token(token);
}

json BotTokenRecord::to_json() const
{
    json out = to_public_json();
    out["token"] = token;
    return out;
}

json BotTokenRecord::to_public_json() const
{
    return json{{"bot_key", bot_key},
                {"token_id", token_id},
                {"token_sig", token_sig},
                {"token_hint", token_hint},
                {"display_name", display_name},
                {"username", username},
                {"status", status},
                {"error", error},
                {"source", source},
                {"primary", primary},
                {"last_checked", last_checked}};
}

std::vector<std::string> app_tokens(bool include_default, bool include_plugin)
{
    return tokens_from(read_settings(), include_default, include_plugin);
}

json token_metadata_map()
{
    return metadata_of(read_settings());
}

std::string plugin_bot_token()
{
    try {
        const auto path = settings::get_config_path();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            return {};
        const auto bytes = read_file(path);
        if (!bytes.ok())
            return {};
        const auto document = qv::json::parse(*bytes);
        if (!document || !document->is_object())
            return {};
        const auto it = document->find("bot_token");
        return it == document->end() ? std::string() : trimmed(settings::value_text(*it));
    } catch (const std::exception& e) {
        logger()->debug("configurazione del bot non leggibile: {}", e.what());
        return {};
    }
}

std::vector<BotTokenRecord> token_records(bool include_default, bool include_plugin)
{
    const json config = read_settings();
    const json meta_map = metadata_of(config);
    const std::string primary = setting_text(config, "BOT_TOKEN");
    const std::string plugin = include_plugin ? plugin_bot_token() : std::string();
    std::vector<BotTokenRecord> out;
    for (const auto& token : tokens_from(config, include_default, include_plugin)) {
        BotTokenRecord record;
        record.token = token;
        record.bot_key = bot_key(token);
        record.token_id = token_id(token);
        record.token_sig = token_sig(token);
        record.token_hint = token_hint(token);
        const auto it = meta_map.find(record.token_sig);
        const json meta = it != meta_map.end() && it->is_object() ? *it : json::object();
        record.display_name = bot_display_name(meta, token);
        record.username = meta_text(meta, "username");
        record.status = meta_text(meta, "status");
        record.error = meta_text(meta, "error");
        record.source = !plugin.empty() && plugin == token ? kSourcePluginBot : kSourceApp;
        record.primary = !primary.empty() && primary == token;
        if (const auto checked = meta.find("last_checked"); checked != meta.end())
            record.last_checked = settings::integer_value(*checked).value_or(0);
        out.push_back(std::move(record));
    }
    return out;
}

std::vector<json> configured_token_records(bool include_default, bool include_plugin)
{
    std::vector<json> out;
    for (const auto& record : token_records(include_default, include_plugin))
        out.push_back(record.to_json());
    return out;
}

bool add_token(std::string_view token, bool primary)
{
    const std::string value = trimmed(token);
    if (value.empty())
        return false;
    try {
        // The list is written back whole: one read from an unreadable document would drop every token.
        const auto read = settings::read_config();
        if (!read.ok()) {
            logger()->warn("aggiunta token {} non riuscita: impostazioni non leggibili: {}",
                           mask_token(value),
                           redact_token(read.error().message, value));
            return false;
        }
        const json& config = *read;
        std::vector<std::string> tokens = normalize_tokens(setting_list(config, "BOT_TOKENS"));
        if (std::find(tokens.begin(), tokens.end(), value) == tokens.end())
            tokens.push_back(value);
        json changes{{"BOT_TOKENS", tokens}};
        if (primary || setting_text(config, "BOT_TOKEN").empty())
            changes["BOT_TOKEN"] = value;
        if (const auto it = config.find("BOT_TOKEN_META"); it != config.end() && it->is_object()) {
            const std::string sig = token_sig(value);
            if (!it->contains(sig)) {
                json meta = *it;
                meta[sig] = {{"display_name", mask_token(value)},
                             {"status", kNewTokenStatus},
                             {"last_checked", unix_now()}};
                changes["BOT_TOKEN_META"] = std::move(meta);
            }
        }
        return settings::save_config(changes).ok();
    } catch (const std::exception& e) {
        logger()->warn(
            "aggiunta token {} non riuscita: {}", mask_token(value), redact_token(e.what(), value));
        return false;
    }
}

bool save_tokens(const std::vector<std::string>& tokens,
                 const std::optional<std::string>& primary_token,
                 std::optional<bool> auto_start)
{
    try {
        std::vector<std::string> list = normalize_tokens(tokens);
        json changes = json::object();
        if (primary_token) {
            const std::string primary = trimmed(*primary_token);
            if (!primary.empty() && std::find(list.begin(), list.end(), primary) == list.end())
                list.insert(list.begin(), primary);
            changes["BOT_TOKEN"] = primary;
        }
        changes["BOT_TOKENS"] = list;
        if (auto_start) {
            changes["BOT_AUTO_START"] = *auto_start;
            (void)write_plugin_key("auto_start", *auto_start); // its outcome does not decide the result
        }
        return settings::save_config(changes).ok();
    } catch (const std::exception& e) {
        logger()->warn("salvataggio token non riuscito: {}", e.what());
        return false;
    }
}

bool save_primary_bot_token(std::string_view token, std::optional<bool> auto_start, bool sync_plugin)
{
    const std::string value = trimmed(token);
    if (value.empty())
        return false;
    bool ok = add_token(value, true);
    if (sync_plugin)
        ok = write_plugin_key("bot_token", value) && ok;
    if (auto_start)
        ok = save_tokens(app_tokens(), value, auto_start) && ok;
    return ok;
}

bool write_plugin_key(std::string_view key, const json& value)
{
    const auto written = write_plugin_key_checked(key, value);
    if (!written.ok())
        logger()->warn("configurazione del bot non salvata: {}", written.error().message);
    return written.ok();
}

Result<void> write_plugin_key_checked(std::string_view key, const json& value)
{
    try {
        // One guarded writer for every key of config.json: unique temporary name, no lost change, an
        // unreadable file left as it is, and nothing written when the key already holds the value.
        return settings::update_key(settings::get_config_path(), key, nlohmann::ordered_json(value));
    } catch (const std::exception& e) {
        return Error(ErrorCode::unknown, e.what());
    }
}

} // namespace qv::identities
