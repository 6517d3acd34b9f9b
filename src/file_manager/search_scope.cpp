#include "file_manager/search_scope.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "file_manager/index_access.h"
#include "file_manager/navigation.h"
#include "file_manager/search.h"
#include "storage/index/index_names.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::file_manager {

namespace {

constexpr char kLookupSql[] =
    "SELECT COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '') FROM folders"
    " WHERE id = ? AND status = 'active'";
// One text of at most kSearchBatchIds ids as a JSON array: the statement's text stays the same whatever
// the batch, so a kept connection prepares it once.
constexpr char kBatchSql[] =
    "SELECT CAST(id AS TEXT), COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '') FROM folders"
    " WHERE id IN (SELECT value FROM json_each(?)) AND status = 'active'";

std::string json_ids(std::vector<std::string>::const_iterator begin,
                     std::vector<std::string>::const_iterator end)
{
    nlohmann::json ids = nlohmann::json::array();
    for (auto it = begin; it != end; ++it)
        ids.push_back(*it);
    return json::write(ids, json::compact());
}

// The map a connection keeps between runs, emptied past this many folders.
constexpr std::size_t kKeptFolders = 100000;

FolderMap& folder_map(storage::sqlite::KeptStatements* kept, FolderMap& own)
{
    if (kept == nullptr)
        return own;
    auto& map = kept->file_state<FolderMap>("file_manager.active_folders");
    if (map.known.size() > kKeptFolders) {
        map.known.clear();
        map.paths.clear();
    }
    return map;
}

} // namespace

ActiveFolders::ActiveFolders(storage::sqlite::Database& db, storage::sqlite::KeptStatements* kept)
    : m_db(db)
    , m_kept(kept)
    , m_map(folder_map(kept, m_own))
    , m_known(m_map.known)
    , m_paths(m_map.paths)
{}

void ActiveFolders::with_statement(const char* sql,
                                   std::optional<SQLite::Statement>& own,
                                   const std::function<void(SQLite::Statement&)>& body)
{
    if (m_kept != nullptr) {
        body(*m_kept->statement(sql));
        return;
    }
    if (own) {
        own->reset();
        own->clearBindings();
    } else {
        own.emplace(m_db, sql);
    }
    body(*own);
}

const FolderInfo* ActiveFolders::find(const std::string& id)
{
    if (const auto it = m_known.find(id); it != m_known.end())
        return it->second ? &*it->second : nullptr;
    std::optional<FolderInfo> info;
    with_statement(kLookupSql, m_lookup, [&](SQLite::Statement& lookup) {
        lookup.bind(1, id);
        if (lookup.executeStep())
            info = FolderInfo{lookup.getColumn(0).getString(), lookup.getColumn(1).getString()};
    });
    const auto& kept = m_known.emplace(id, std::move(info)).first->second;
    return kept ? &*kept : nullptr;
}

void ActiveFolders::load_with_ancestors(const std::vector<std::string>& folders)
{
    std::vector<std::string> wanted;
    std::unordered_set<std::string> queued;
    const auto want = [&](const std::string& id) {
        if (!id.empty() && id != ROOT_FOLDER_ID && !m_known.contains(id) && queued.insert(id).second)
            wanted.push_back(id);
    };
    for (const auto& id : folders)
        want(id);
    for (int round = 0; !wanted.empty() && round < storage::index::kMaxFolderDepth; ++round) {
        std::vector<std::string> level;
        level.swap(wanted);
        for (auto begin = level.begin(); begin != level.end();) {
            const auto end = begin + std::min<std::ptrdiff_t>(kSearchBatchIds, level.end() - begin);
            with_statement(kBatchSql, m_batch, [&](SQLite::Statement& query) {
                query.bind(1, json_ids(begin, end));
                while (query.executeStep())
                    m_known.try_emplace(
                        query.getColumn(0).getString(),
                        FolderInfo{query.getColumn(1).getString(), query.getColumn(2).getString()});
            });
            begin = end;
        }
        for (const auto& id : level) {
            const auto found = m_known.try_emplace(id); // inserted empty: no row, or not active
            if (!found.second && found.first->second)
                want(found.first->second->parent);
        }
    }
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

const std::string& ActiveFolders::display_path(const std::string& folder)
{
    if (const auto it = m_paths.find(folder); it != m_paths.end())
        return it->second;
    return m_paths.emplace(folder, walk_up(folder)).first->second;
}

std::string ActiveFolders::walk_up(const std::string& folder)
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
