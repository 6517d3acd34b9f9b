#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The TV app's package file and the rules every package operation shares. A package is one JSON document,
// written compactly with raw UTF-8 and compressed as a single gzip member whose header carries no time, no
// name and the "unknown" OS byte, so the same document gives the same bytes on every machine (the cache and
// the app's duplicate check compare them). A package never holds a local path, a server address or a token
// of the desktop. Blocking; any worker thread.
namespace qv::bot::app_packages {

inline constexpr std::string_view PACKAGE_FORMAT = "quiverly-app-package";
inline constexpr int PACKAGE_VERSION = 1;
inline constexpr int PACKAGE_CACHE_VERSION = 4;
inline constexpr std::string_view PACKAGE_EXT = ".qvapkg";
inline constexpr std::string_view CACHE_INDEX_NAME = "app_package_cache_index.json";
inline constexpr std::string_view PACKAGE_DIR_NAME = "app_packages";
inline constexpr std::int64_t kDefaultMaxItems = 50000;

/// The value as text (null: empty), white-space runs as one blank, trimmed; the fallback when empty.
[[nodiscard]] std::string clean_value_name(const nlohmann::json& value, std::string_view fallback = {});
[[nodiscard]] std::string clean_name(std::string_view value, std::string_view fallback = {});
/// "1,5" gives 1, "-3" and "abc" give 0: the value read as a decimal number, truncated, at least 0.
[[nodiscard]] std::int64_t positive_int(const nlohmann::json& value);
/// The first `n` hex digits of SHA-256 over the parts joined by U+001F.
[[nodiscard]] std::string sha(const std::vector<std::string>& parts, std::size_t n = 40);
/// Sorted keys, no blanks, raw UTF-8.
[[nodiscard]] std::string stable_json(const nlohmann::json& value);
/// Null, "", [] and {} are empty; 0 and false are values.
[[nodiscard]] bool is_empty_value(const nlohmann::json& value);
/// The object without its empty values (other values unchanged).
[[nodiscard]] nlohmann::json without_empty(const nlohmann::json& block);
/// The same in place (no copy of the block).
void drop_empty(nlohmann::json& block);

/// UTC in ISO 8601 with microseconds (left out when zero) and "+00:00".
[[nodiscard]] std::string utc_stamp(std::chrono::system_clock::time_point when);

/// QUIVERLY_TMDB_IMAGE_URL (default TMDB's image host) followed by "/t/p/original".
[[nodiscard]] std::string tmdb_image_base();
/// An image address: http(s):// and file:// stay, a TMDB path ("/abc.jpg") gets the image base, anything
/// else stays. Never given local file paths: those are no address (see media_lookup).
[[nodiscard]] std::string tmdb_image_url(std::string_view value);

/// The package file name of a seed: safe ASCII, at most 90 characters (longer seeds keep 76 and a digest).
[[nodiscard]] std::string safe_filename(std::string_view seed);

/// The document as compact JSON in the given key order, raw UTF-8.
[[nodiscard]] std::string document_text(const nlohmann::ordered_json& document);
/// One gzip member at level 9: mtime 0, no name, OS byte 255.
[[nodiscard]] Result<std::string> gzip_member(std::string_view bytes);
/// The whole member back (for readers and tests); corrupt on anything that is not one valid member.
[[nodiscard]] Result<std::string> gunzip_member(std::string_view bytes);

/// `app_packages` beside the bot configuration file (the path resolved), created when missing.
[[nodiscard]] Result<std::filesystem::path> runtime_package_dir(const std::filesystem::path& config_path);

struct WrittenPackage
{
    std::filesystem::path path;
    std::int64_t bytes = 0;
};

/// Writes a base package atomically as <dir>/<safe_filename(seed)>; nothing is left behind on failure.
[[nodiscard]] Result<WrittenPackage> write_payload_package(const std::filesystem::path& config_path,
                                                           const nlohmann::ordered_json& document,
                                                           std::string_view seed);

/// An identity (provider_id or tmdb_id) and two of artwork, description and credits.
[[nodiscard]] bool metadata_block_complete(const nlohmann::json& block);
/// The root's, a folder's or an item's metadata block is complete.
[[nodiscard]] bool payload_has_media_metadata(const nlohmann::json& document);

} // namespace qv::bot::app_packages
