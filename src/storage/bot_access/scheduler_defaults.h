#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace qv::storage::bot_access {

// The bot scheduler's built-in configuration: what a fresh bot_access.db stores as its one configuration
// row, and what every reading falls back to. The scheduling rules that read it live in
// identities/scheduler.

/// Base priority of the plug-ins that have one; every other plug-in gets kDefaultPluginPriority.
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 6> PLUGIN_PRIORITIES = {{
    {"streaming", 400},
    {"upload", 300},
    {"telegram_edit", 200},
    {"telegram_delete", 200},
    {"download", 100},
    {"bot_core", 80},
}};
inline constexpr std::int64_t kDefaultPluginPriority = 150;

/// PLUGIN_PRIORITIES as an object.
[[nodiscard]] nlohmann::json plugin_priorities_json();

/// The four sections `global`, `scheduler`, `plugins` and `priorities` with their defaults.
[[nodiscard]] const nlohmann::json& DEFAULT_RUNTIME_CONFIG();

/// A JSON column's text: sorted keys, ", " and ": ", non-ASCII unescaped; "{}" for a value that cannot be
/// written (invalid UTF-8).
[[nodiscard]] std::string json_column(const nlohmann::json& value);
/// A stored JSON column: an object, or an empty object for NULL, non-JSON or non-object text.
[[nodiscard]] nlohmann::json json_column_object(std::string_view text);

} // namespace qv::storage::bot_access
