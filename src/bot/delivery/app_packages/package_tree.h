#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bot/delivery/app_packages/package_format.h"
#include "bot/library/browse.h"

namespace SQLite {
class Database;
class Statement;
}

// What a package holds of database.db below one folder: the breadth-first walk, logical files with their
// Telegram parts (a message seen twice is listed once), the size estimate and the cache key. One MainLookup
// is one connection with its folder caches for one build, lookup or estimate; without a connection each
// call opens its own. Blocking: run through the bot's db_call, never on a loop.
namespace qv::bot::app_packages {

struct FolderRecord
{
    std::string id;
    std::string name;
    std::string parent_id;

    [[nodiscard]] bool empty() const { return id.empty(); }
};

class MainLookup final
{
public:
    MainLookup();
    ~MainLookup();
    MainLookup(const MainLookup&) = delete;
    MainLookup& operator=(const MainLookup&) = delete;

    [[nodiscard]] FolderRecord folder_record(const std::string& folder_id);
    /// Subfolders by name (NOCASE), then id; files by name (NOCASE), then message id, groups collapsed.
    [[nodiscard]] const library::FolderContents& folder_contents(const std::string& folder_id);
    [[nodiscard]] std::int64_t file_size(const std::string& message_id, const std::string& channel_id);
    /// Part records in part order, duplicates dropped (their numbers skipped); empty when not found.
    [[nodiscard]] nlohmann::ordered_json file_parts(const std::string& message_id,
                                                    const std::string& channel_id);
    /// A monitored node's display name, else the index folder's name, else the fallback, else the id.
    [[nodiscard]] std::string public_name(const std::string& folder_id, const std::string& fallback);
    void close();

    [[nodiscard]] bool connected() const { return m_db != nullptr; }

    /// Connections to database.db opened by lookups and their per-call fallbacks (a test hook).
    [[nodiscard]] static std::int64_t connections_opened();

private:
    struct RefHash
    {
        std::size_t operator()(const std::pair<std::string, std::string>& ref) const noexcept
        {
            const auto a = std::hash<std::string>{}(ref.first);
            return a ^ (std::hash<std::string>{}(ref.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
        }
    };

    /// The monitored nodes' display names, read once per lookup (nullopt: the read failed).
    const std::optional<std::unordered_map<std::string, std::string>>& monitored_names();

    std::unique_ptr<SQLite::Database> m_db;
    // The listing statements, prepared once per connection; before m_db in destruction.
    std::unique_ptr<SQLite::Statement> m_folders_query;
    std::unique_ptr<SQLite::Statement> m_files_query;
    bool m_monitored_read = false;
    std::optional<std::unordered_map<std::string, std::string>> m_monitored_names;
    std::map<std::string, std::string> m_expr;
    std::map<std::string, FolderRecord> m_folder_records;
    std::map<std::string, library::FolderContents> m_folder_contents;
    std::unordered_map<std::pair<std::string, std::string>, std::int64_t, RefHash>
        m_listed_sizes; // (channel, message)
};

/// The builders' input: folder and item records in walk order.
struct PackageTree
{
    nlohmann::ordered_json folders = nlohmann::ordered_json::array();
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
};

/// invalid_argument "Pacchetto troppo grande: oltre <max_items> file" past the limit.
[[nodiscard]] Result<PackageTree> collect_package_tree(MainLookup& main,
                                                       const std::string& root_id,
                                                       const std::string& library_id,
                                                       const std::string& root_name,
                                                       std::int64_t max_items = kDefaultMaxItems);

struct SizeEstimate
{
    std::int64_t items = 0;
    std::int64_t parts = 0;
    std::int64_t folders = 0;
    bool too_big = false;
};

/// The walk's counts on one connection; stops as soon as the items pass the limit.
[[nodiscard]] SizeEstimate estimate_app_package_size(const std::string& folder_id,
                                                     std::int64_t max_items = kDefaultMaxItems);
[[nodiscard]] SizeEstimate
estimate_app_package_size(MainLookup& main, const std::string& folder_id, std::int64_t max_items);

struct AncestorRecord
{
    std::string id;
    std::string name;
    std::string parent_id;
};

/// The folder and its ancestors up to `stop_id` (included), top first; a loop ends the chain.
[[nodiscard]] std::vector<AncestorRecord> folder_ancestor_chain(const std::string& folder_id,
                                                                const std::string& stop_id);

/// The root and library a folder package is built for.
struct PackageRoot
{
    std::string root_id;
    std::string root_name;
    std::string library_id;
    std::string library_name;
    std::string library_type; // the monitored node's media type, may be empty
};

[[nodiscard]] PackageRoot resolve_package_root(MainLookup& main, const std::string& folder_id);

/// "<media db path>:<size>", empty when the file cannot be examined.
[[nodiscard]] std::string media_db_signature();
/// @username and blanks cleaned off the bot names as a package records them.
[[nodiscard]] std::string clean_bot_username(const std::string& username);
[[nodiscard]] std::string clean_bot_name(const std::string& name, const std::string& username);
/// SHA-256 of the stable JSON of everything that makes a folder package what it is.
[[nodiscard]] std::string package_signature(const std::string& kind,
                                            const PackageRoot& root,
                                            const std::string& bot_username,
                                            const std::string& bot_name,
                                            const PackageTree& tree);

/// The cached info of an unchanged folder package (cache_hit true), or none (also on any error).
[[nodiscard]] std::optional<nlohmann::json> get_cached_app_package(const std::filesystem::path& config_path,
                                                                   const std::string& folder_id,
                                                                   const std::string& bot_username = {},
                                                                   const std::string& bot_name = {},
                                                                   std::int64_t max_items = kDefaultMaxItems,
                                                                   bool require_metadata = true);

} // namespace qv::bot::app_packages
