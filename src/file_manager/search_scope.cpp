#include "file_manager/search_scope.h"

#include <unordered_set>

#include "file_manager/index_access.h"
#include "file_manager/navigation.h"
#include "file_manager/search.h"
#include "storage/index/index_names.h"

namespace qv::file_manager {

ActiveFolders::ActiveFolders(storage::sqlite::Database& db)
    : m_db(db)
{}

void ActiveFolders::load_all()
{
    if (m_all)
        return;
    SQLite::Statement query(
        m_db,
        "SELECT CAST(id AS TEXT), COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '')"
        " FROM folders WHERE status = 'active'");
    m_known.clear();
    while (query.executeStep())
        m_known.emplace(query.getColumn(0).getString(),
                        FolderInfo{query.getColumn(1).getString(), query.getColumn(2).getString()});
    m_all = true;
}

const FolderInfo* ActiveFolders::find(const std::string& id)
{
    if (const auto it = m_known.find(id); it != m_known.end())
        return it->second ? &*it->second : nullptr;
    if (m_all)
        return nullptr;
    if (!m_lookup)
        m_lookup.emplace(m_db,
                         "SELECT COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '') FROM folders"
                         " WHERE id = ? AND status = 'active'");
    m_lookup->reset();
    m_lookup->bind(1, id);
    std::optional<FolderInfo> info;
    if (m_lookup->executeStep())
        info = FolderInfo{m_lookup->getColumn(0).getString(), m_lookup->getColumn(1).getString()};
    const auto& kept = m_known.emplace(id, std::move(info)).first->second;
    return kept ? &*kept : nullptr;
}

std::vector<std::string> ActiveFolders::subtree(const std::string& start)
{
    load_all();
    std::unordered_map<std::string, std::vector<std::string>> children;
    for (const auto& [id, info] : m_known) {
        if (!info || info->parent.empty())
            continue; // a folder with an empty parent is top-level, below no one
        children[info->parent].push_back(id);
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

std::string ActiveFolders::display_path(const std::string& folder)
{
    std::vector<std::string> names;
    std::string at = folder;
    bool cut = false;
    while (!at.empty() && at != ROOT_FOLDER_ID) {
        const FolderInfo* info = find(at);
        if (info == nullptr)
            break;
        if (names.size() >= static_cast<std::size_t>(storage::index::kMaxFolderDepth)) {
            cut = true;
            break;
        }
        names.push_back(info->name);
        at = info->parent;
    }
    std::string out(kRootDisplayName);
    if (cut)
        out += " / " + std::string(kDeepPathMarker);
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out += " / " + *it;
    return out;
}

} // namespace qv::file_manager
