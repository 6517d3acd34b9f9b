#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The catalogue's reads of the index: one folder (and what lies below it) for whoever holds a signed
// link, in bounded pages. Every function here blocks (SQLite, the bot configuration): the routes run
// them on the worker pool.
namespace qv::streaming::catalogue {

inline constexpr std::int64_t DEFAULT_LIMIT = 80;
inline constexpr std::int64_t MAX_LIMIT = 200;
inline constexpr double kCatalogLockWaitSeconds = 8.0;

/// The query parameters of a catalogue request.
struct CatalogRequest
{
    std::string folder;
    std::string token;
    std::string bot;
    std::optional<std::string> limit{};
    std::string cursor;
    std::string query;
};

/// What a route answers: a JSON body for 200, else the plain text (empty: the server's generic text).
struct CatalogReply
{
    int status = 200;
    std::string text{};
    nlohmann::ordered_json body{};
};

/// `limit`: an integer, else 80; clamped to 1 .. 200.
[[nodiscard]] std::int64_t catalog_limit(const std::optional<std::string>& text);

/// The page route's token check (no folder check): 400 without a folder, 403 with the check's text.
[[nodiscard]] CatalogReply check_page_access(const CatalogRequest& request, std::int64_t now_seconds);

/// GET /api/catalog/folder.
[[nodiscard]] CatalogReply list_catalog_folder(const CatalogRequest& request,
                                               const std::filesystem::path& db_path,
                                               std::int64_t now_seconds);
/// GET /api/catalog/search.
[[nodiscard]] CatalogReply search_catalog_folder(const CatalogRequest& request,
                                                 const std::filesystem::path& db_path,
                                                 std::int64_t now_seconds);

/// The file icon by the lower-cased text after the last dot of the name.
[[nodiscard]] std::string catalog_file_icon(std::string_view file_name);

} // namespace qv::streaming::catalogue
