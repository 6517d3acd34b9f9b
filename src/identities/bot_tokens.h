#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qv::identities {

// The one place that turns a bot token into the keys, hints and labels the rest of the product stores,
// logs and shows, and the one reader and writer of the token lists (the settings document and the bot
// plug-in's configuration file). Keys are digests of the token and hints show only a few characters of
// its id and of a digest, so no key, hint or label ever contains the token.
// Keeps no state: every call reads the settings document (get_config) and the plug-in file afresh.
// Thread: any thread may call the readers; the writers read, change and save the whole document.

inline constexpr std::size_t kTokenIdFallbackLength = 12;
inline constexpr std::size_t kTokenSigLength = 12;

inline constexpr std::string_view kSourceApp = "app";
inline constexpr std::string_view kSourcePluginBot = "plugin_bot";

/// Telegram's numeric bot id (the text before the first colon); without a colon the first
/// `fallback_len` characters. Computed on the trimmed token, like every function here.
[[nodiscard]] std::string token_id(std::string_view token, std::size_t fallback_len = kTokenIdFallbackLength);
/// The first `length` digits of the lower-case hex SHA-1 of the token's UTF-8 bytes.
[[nodiscard]] std::string token_sig(std::string_view token, std::size_t length = kTokenSigLength);
/// The whole 40-digit lower-case hex SHA-1.
[[nodiscard]] std::string bot_key(std::string_view token);
/// Six characters of the token id, "...", the last four digits of bot_key; "empty" without a token id.
[[nodiscard]] std::string token_hint(std::string_view token);
/// Six characters of the token id (fallback length 8), "...", digits 9 to 12 of the digest; "empty"
/// without a token id. The hint to put in log lines and error texts.
[[nodiscard]] std::string mask_token(std::string_view token);

/// `text` with every occurrence of the token replaced by mask_token(token): for failure texts that may
/// quote what they were given.
[[nodiscard]] std::string redact_token(std::string_view text, std::string_view token);

/// Each item as trimmed text (null: empty), without empty items and repeats, in first-seen order.
/// Anything but an array gives an empty list.
[[nodiscard]] std::vector<std::string> normalize_tokens(const nlohmann::json& tokens);
[[nodiscard]] std::vector<std::string> normalize_tokens(const std::vector<std::string>& tokens);

/// The label of a bot from its metadata object: "@username", else name, first_name, display_name,
/// label; else mask_token(token).
[[nodiscard]] std::string bot_display_name(const nlohmann::json& meta, std::string_view token = {});

/// One configured token. Holds the token itself: hand on `bot_key`/`token_sig`, show `display_name`.
struct BotTokenRecord
{
    std::string token;
    std::string bot_key;
    std::string token_id;
    std::string token_sig;
    std::string token_hint;
    std::string display_name;
    std::string username;
    std::string status;
    std::string error;
    std::string source{kSourceApp};
    bool primary = false;
    std::int64_t last_checked = 0;

    /// The record as a key/value object with the field names above.
    [[nodiscard]] nlohmann::json to_json() const;
    /// The same without `token`: the form that may be printed or handed to a log.
    [[nodiscard]] nlohmann::json to_public_json() const;
};

/// BOT_TOKENS, with the primary BOT_TOKEN in front and the plug-in's token at the end (each when asked),
/// normalised.
[[nodiscard]] std::vector<std::string> app_tokens(bool include_default = true, bool include_plugin = true);
/// BOT_TOKEN_META when it is an object, else an empty object.
[[nodiscard]] nlohmann::json token_metadata_map();
/// One record per token of app_tokens, in its order.
[[nodiscard]] std::vector<BotTokenRecord> token_records(bool include_default = true,
                                                        bool include_plugin = true);
/// token_records as key/value objects (with the token).
[[nodiscard]] std::vector<nlohmann::json> configured_token_records(bool include_default = true,
                                                                   bool include_plugin = true);

/// The end-user bot's token from the plug-in file; empty when the file is missing, unreadable, not JSON
/// or has no `bot_token`.
[[nodiscard]] std::string plugin_bot_token();

// Writers: true on success, false on any failure; none throws.

/// Appends the token to BOT_TOKENS when missing; makes it the primary when asked or when none is set;
/// gives a new token a metadata entry ("da aggiornare").
[[nodiscard]] bool add_token(std::string_view token, bool primary = false);
/// Replaces BOT_TOKENS; a given primary (even empty) replaces BOT_TOKEN, a given auto_start replaces
/// BOT_AUTO_START and the plug-in's `auto_start`.
[[nodiscard]] bool save_tokens(const std::vector<std::string>& tokens,
                               const std::optional<std::string>& primary_token = std::nullopt,
                               std::optional<bool> auto_start = std::nullopt);
/// add_token as primary, then the plug-in's `bot_token` (when sync_plugin), then save_tokens with the
/// auto-start choice (when given); true only when every step that ran succeeded.
[[nodiscard]] bool save_primary_bot_token(std::string_view token,
                                          std::optional<bool> auto_start = std::nullopt,
                                          bool sync_plugin = true);
/// Sets one key of the plug-in file (indent 4, raw UTF-8, owner-only, replaced atomically). A file that
/// is not a JSON object is left as it is and the write fails.
[[nodiscard]] bool write_plugin_key(std::string_view key, const nlohmann::json& value);
/// write_plugin_key with the failure's text. A null document counts as an empty object. The file is replaced
/// only while it is still what was read (device, inode, size, time); otherwise it is read again first, so
/// a key another writer saved meanwhile survives.
[[nodiscard]] Result<void> write_plugin_key_checked(std::string_view key, const nlohmann::json& value);

} // namespace qv::identities
