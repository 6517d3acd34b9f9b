#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bot/delivery/app_packages/package_format.h"

// The two base packages: a whole folder (a film, or a series with its seasons), cached under its key, and
// one file with the folders above it, built afresh for every delivery. Neither carries a user identity.
// Only content of the live catalogue goes in: the folder must lie in a monitored library and every file
// must pass the delivery's live check. Blocking (database.db, the media database, the package file): on
// the pool, never on a loop.
namespace qv::bot::app_packages {

/// The text a folder outside the catalogue fails with.
inline constexpr std::string_view kFolderOutsideCatalogue = "Cartella non più disponibile nel catalogo.";
inline constexpr std::string_view kFileOutsideCatalogue = "File non più disponibile nel catalogo.";

/// Season 1, stagione 02, S01 (after clean_name, whole name, any case); not Season 1 (2008) nor S01E01.
[[nodiscard]] bool is_season_folder_name(std::string_view name);

/// The info record of a folder package with cache_key, cache_hit, metadata_present and, for a package
/// without media metadata allowed into the cache, metadata_miss_until. `metadata` is a TMDB enrichment
/// record for the root, or null. Errors: invalid_argument "Cartella non valida" and "Pacchetto troppo
/// grande: oltre <max_items> file", not_found for a folder outside the catalogue, write and source alias
/// errors.
[[nodiscard]] Result<nlohmann::json> build_app_package(const std::filesystem::path& config_path,
                                                       const std::string& folder_id,
                                                       const std::string& bot_username,
                                                       const std::string& bot_name,
                                                       const nlohmann::json& metadata,
                                                       std::int64_t max_items = kDefaultMaxItems,
                                                       bool allow_missing_metadata_cache = false);

/// The info record of a one-file package (item_count 1, never cached). Errors: invalid_argument "File non
/// valido" and "File senza riferimenti Telegram", not_found for a file outside the catalogue, write and
/// source alias errors.
[[nodiscard]] Result<nlohmann::json> build_app_package_for_file(const std::filesystem::path& config_path,
                                                                const std::string& parent_folder_id,
                                                                const std::string& message_id,
                                                                const std::string& channel_id,
                                                                const std::string& file_name,
                                                                const std::string& bot_username,
                                                                const std::string& bot_name,
                                                                const nlohmann::json& metadata);

/// Deletes a base file package once it was sent (a folder package stays for the cache): only a .qvapkg
/// directly in app_packages whose document says scope "file". Never fails.
void remove_file_package(const std::filesystem::path& config_path, const nlohmann::json& info);

} // namespace qv::bot::app_packages
