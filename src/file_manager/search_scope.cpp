#include "file_manager/search_scope.h"

#include <unordered_set>

#include <SQLiteCpp/Statement.h>

#include "file_manager/index_access.h"
#include "file_manager/navigation.h"
#include "file_manager/search.h"

namespace qv::file_manager {

ActiveFolderMap read_active_folder_map(storage::sqlite::Database& db)
{
    SQLite::Statement query(db,
                            "SELECT CAST(id AS TEXT), COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '')"
                            " FROM folders WHERE status = 'active'");
    ActiveFolderMap out;
    while (query.executeStep())
        out.emplace(query.getColumn(0).getString(),
                    FolderInfo{query.getColumn(1).getString(), query.getColumn(2).getString()});
    return out;
}

std::vector<std::string> active_subtree(const ActiveFolderMap& map, const std::string& start)
{
    std::unordered_map<std::string, std::vector<std::string>> children;
    for (const auto& [id, info] : map) {
        if (id == ROOT_FOLDER_ID)
            continue;
        children[info.parent.empty() ? std::string(ROOT_FOLDER_ID) : info.parent].push_back(id);
    }
    std::vector<std::string> out{start};
    std::unordered_set<std::string> seen{start};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto it = children.find(out[i]);
        if (it == children.end())
            continue;
        for (const auto& child : it->second)
            if (seen.insert(child).second)
                out.push_back(child);
    }
    return out;
}

std::string display_path(const ActiveFolderMap& map, const std::string& folder)
{
    std::vector<const std::string*> names;
    std::string at = folder;
    for (int level = 0; level < kDisplayPathDepthLimit && !at.empty() && at != ROOT_FOLDER_ID; ++level) {
        const auto it = map.find(at);
        if (it == map.end())
            break;
        names.push_back(&it->second.name);
        at = it->second.parent;
    }
    std::string out(kRootDisplayName);
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out += " / " + **it;
    return out;
}

} // namespace qv::file_manager
