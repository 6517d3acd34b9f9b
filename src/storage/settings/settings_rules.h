#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::storage::settings {

/// The text form of a stored value: a text as it is, null as "", other values as compact JSON.
[[nodiscard]] std::string value_text(const nlohmann::json& value);
/// value_text with ASCII blanks trimmed.
[[nodiscard]] std::string trimmed_text(const nlohmann::json& value);

/// Switch rule: a boolean as it is; a number is true when non-zero; a text by the explicit true/false sets
/// (`fallback` for any other text); a list or object when non-empty; null is false.
[[nodiscard]] bool switch_value(const nlohmann::json& value, bool fallback);

/// Integer rule: an integer; a decimal truncated toward zero; a boolean as 1 or 0; a text holding an
/// optionally signed decimal integer (blanks around it allowed). Anything else, or out of range: nullopt.
[[nodiscard]] std::optional<std::int64_t> integer_value(const nlohmann::json& value);

/// Decimal rule: a number; a boolean as 1.0 or 0.0; a text holding a finite decimal number.
[[nodiscard]] std::optional<double> decimal_value(const nlohmann::json& value);

/// Code-point-aware prefix of UTF-8 text.
[[nodiscard]] std::string utf8_prefix(std::string_view text, std::size_t max_chars);

[[nodiscard]] std::string normalise_time(const nlohmann::json& value);      // "HH:MM", else "03:00"
[[nodiscard]] std::string normalise_frequency(const nlohmann::json& value); // "daily" or "weekly"
[[nodiscard]] std::string normalise_remote_name(const nlohmann::json& value, std::string_view fallback);
[[nodiscard]] std::string normalise_mount_point(const nlohmann::json& value, std::string_view fallback);
[[nodiscard]] std::string normalise_cache_mode(const nlohmann::json& value, std::string_view fallback);
[[nodiscard]] std::string normalise_size(const nlohmann::json& value, std::string_view fallback);
[[nodiscard]] std::string normalise_duration(const nlohmann::json& value, std::string_view fallback);
[[nodiscard]] std::string normalise_rc_address(const nlohmann::json& value, std::string_view fallback);

/// Trimmed text without trailing "/" (null gives "").
[[nodiscard]] std::string normalise_base_url(const nlohmann::json& value);

/// An export alias: "/", "\" and control characters become blanks, blank runs collapse, blanks and dots
/// are stripped from both ends, at most 120 characters; empty gives `fallback`.
[[nodiscard]] std::string clean_alias(std::string_view text, std::string_view fallback = "Cartella");

/// A channel list from a text (split at runs of ",", ";" and line breaks) or a list; trimmed, at most
/// 120 characters each, no repeats ignoring case, at most 100 items.
[[nodiscard]] nlohmann::json channel_list(const nlohmann::json& value);

/// An export list (WEBDAV_EXPORTS, FUSE_EXPORTS): objects with alias, folder_id, enabled, channels;
/// a text is read in the legacy literal notation; at most 200 entries.
[[nodiscard]] nlohmann::json normalise_export_list(const nlohmann::json& value);

} // namespace qv::storage::settings
