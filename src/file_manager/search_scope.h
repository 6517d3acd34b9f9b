#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "storage/sqlite/connection.h"

// The active folders as one search or statistics run sees them: display paths and subtree scopes. Folders
// are read on demand, one indexed lookup each, or with their subtree when a scope walks it.
namespace qv::file_manager {

struct FolderInfo
{
    std::string name;
    std::string parent; // "" when none
};

class ActiveFolders
{
public:
    explicit ActiveFolders(storage::sqlite::Database& db);

    /// The active folder `id`, or null (no row, or not active). Throws SQLite::Exception.
    [[nodiscard]] const FolderInfo* find(const std::string& id);

    /// `start` and every active folder reached from it through active folders, breadth-first, each once (a
    /// folder whose parent is empty is top-level), read in batches of parents. Throws SQLite::Exception.
    [[nodiscard]] std::vector<std::string> subtree(const std::string& start);

    /// "Cartella Radice / A / B" for folder B inside A; "Cartella Radice" for the root. The walk up stops
    /// at a folder that is not active; past the tree's depth limit the path says so ("Cartella Radice / …
    /// / X") instead of starting at an inner folder.
    [[nodiscard]] std::string display_path(const std::string& folder);

private:
    storage::sqlite::Database& m_db;
    std::optional<SQLite::Statement> m_lookup;
    std::unordered_map<std::string, std::optional<FolderInfo>> m_known;
};

} // namespace qv::file_manager
