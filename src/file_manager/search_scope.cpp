#include "file_manager/search_scope.h"

#include <algorithm>
#include <unordered_set>

#include "file_manager/index_access.h"
#include "file_manager/navigation.h"
#include "file_manager/search.h"
#include "storage/index/index_names.h"

namespace qv::file_manager {

ActiveFolders::ActiveFolders(storage::sqlite::Database& db)
    : m_db(db)
{}

const FolderInfo* ActiveFolders::find(const std::string& id)
{
    if (const auto it = m_known.find(id); it != m_known.end())
        return it->second ? &*it->second : nullptr;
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
    // Level by level, kSearchBatchIds parents per statement: only the subtree is read, and every folder met
    // is kept for the paths of the hits below it.
    std::vector<std::string> out{start};
    std::unordered_set<std::string> seen{start};
    for (std::size_t next = 0; next < out.size();) {
        const std::size_t end = std::min(out.size(), next + kSearchBatchIds);
        SQLite::Statement query(
            m_db,
            "SELECT CAST(id AS TEXT), COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '')"
            " FROM folders WHERE status = 'active' AND parent_folders IN (" +
                storage::sqlite::placeholders(end - next) + ")");
        int at = 1;
        for (std::size_t i = next; i < end; ++i)
            query.bind(at++, out[i]);
        next = end;
        while (query.executeStep()) {
            std::string id = query.getColumn(0).getString();
            if (!seen.insert(id).second)
                continue;
            m_known.try_emplace(id,
                                FolderInfo{query.getColumn(1).getString(), query.getColumn(2).getString()});
            out.push_back(std::move(id));
        }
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
