#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::storage::settings {

/// The extension of the legacy settings files (backend/config, plugin/upload/config, plugin/server/config).
inline constexpr std::string_view kLegacySettingsExtension = ".conf";

/// Reads one literal of the legacy notation: quoted texts with backslash escapes, integers, decimals,
/// True/False/None, [lists], (tuples) and {"key": value} objects, over several lines inside brackets.
/// Blanks and a trailing # comment around it are allowed; anything else (names, calls, operators) is nullopt.
[[nodiscard]] std::optional<nlohmann::json> parse_literal(std::string_view text);

/// The settings keys assigned at the first column of a legacy file's text (`NAME = literal`), each with
/// its last readable value. Unknown names, indented lines and right sides that are not literals are skipped.
[[nodiscard]] nlohmann::json parse_legacy_settings(std::string_view content);

/// Whether the path names a legacy settings file that may be read: non-empty after trimming, with the
/// legacy extension, and an existing regular file.
[[nodiscard]] bool is_legacy_settings_file(const std::filesystem::path& path);

/// The legacy values of the file (an empty object when it is not considered, unreadable or gives nothing).
/// Read failures are logged as "Errore nel caricamento legacy config: %s.". The file is never changed.
[[nodiscard]] nlohmann::json load_legacy_config_dict(const std::filesystem::path& legacy_file);

} // namespace qv::storage::settings
