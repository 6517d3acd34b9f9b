#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {
class KeptStatements;
} // namespace qv::storage::sqlite

// The active folders as one search or statistics run sees them: display paths and subtree scopes. Folders
// are read on demand, one indexed lookup each, or with their subtree when a scope walks it.
namespace qv::file_manager {

struct FolderInfo
{
    std::string name;
    std::string parent; // "" when none
};

/// The folders read so far and the paths made from them.
struct FolderMap
{
    std::unordered_map<std::string, std::optional<FolderInfo>> known; // null: no row, or not active
    std::unordered_map<std::string, std::string> paths;
};

class ActiveFolders
{
public:
    /// `kept`: the connection's kept statements. With them the lookups are prepared once per connection,
    /// and what was read stays with the connection for the next run as long as the file did not change
    /// meanwhile (construct inside the run's read transaction). Null: all of it for this object alone.
    explicit ActiveFolders(storage::sqlite::Database& db, storage::sqlite::KeptStatements* kept = nullptr);

    /// The active folder `id`, or null (no row, or not active). Throws SQLite::Exception.
    [[nodiscard]] const FolderInfo* find(const std::string& id);

    /// `start` and every active folder reached from it through active folders, breadth-first, each once (a
    /// folder whose parent is empty is top-level), read in batches of parents. Throws SQLite::Exception.
    [[nodiscard]] std::vector<std::string> subtree(const std::string& start);

    /// Reads `folders` and all their ancestors up to the first one that is not active, a level per round
    /// and kSearchBatchIds ids per statement, so the paths of many hits cost a few statements rather than a
    /// lookup per folder. Throws SQLite::Exception.
    void load_with_ancestors(const std::vector<std::string>& folders);

    /// "Cartella Radice / A / B" for folder B inside A; "Cartella Radice" for the root. The walk up stops
    /// at a folder that is not active; past the tree's depth limit the path says so ("Cartella Radice / …
    /// / X") instead of starting at an inner folder. Computed once per folder.
    [[nodiscard]] const std::string& display_path(const std::string& folder);

private:
    [[nodiscard]] std::string walk_up(const std::string& folder);
    /// Runs `body` on `sql`, prepared once: kept with the connection when there is one, else in `own`.
    void with_statement(const char* sql,
                        std::optional<SQLite::Statement>& own,
                        const std::function<void(SQLite::Statement&)>& body);

    storage::sqlite::Database& m_db;
    storage::sqlite::KeptStatements* const m_kept;
    std::optional<SQLite::Statement> m_lookup;
    std::optional<SQLite::Statement> m_batch;
    FolderMap m_own;
    FolderMap& m_map;
    std::unordered_map<std::string, std::optional<FolderInfo>>& m_known;
    std::unordered_map<std::string, std::string>& m_paths;
};

} // namespace qv::file_manager
