#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "storage/sqlite/connection.h"

// The active folder tree held in memory for one search or statistics run: display paths and subtree
// scopes are computed from one read of the folders.
namespace qv::file_manager {

struct FolderInfo
{
    std::string name;
    std::string parent; // "" when none
};

using ActiveFolderMap = std::unordered_map<std::string, FolderInfo>;

/// Every active folder. Throws SQLite::Exception.
[[nodiscard]] ActiveFolderMap read_active_folder_map(storage::sqlite::Database& db);

/// `start` and every active folder reached from it through active folders, breadth-first, each once. A
/// folder whose parent is empty hangs below the root.
[[nodiscard]] std::vector<std::string> active_subtree(const ActiveFolderMap& map, const std::string& start);

/// "Cartella Radice / A / B" for folder B inside A; "Cartella Radice" for the root. The walk up stops at a
/// folder outside the map and after 200 levels.
[[nodiscard]] std::string display_path(const ActiveFolderMap& map, const std::string& folder);

} // namespace qv::file_manager
