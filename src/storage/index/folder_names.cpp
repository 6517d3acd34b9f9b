#include "storage/index/folder_names.h"

#include <set>

#include <SQLiteCpp/Statement.h>

#include "storage/index/index_names.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

namespace {

/// The condition on `folders` naming the children of ?1 (the root's children include an empty parent).
constexpr std::string_view kChildOf =
    "(parent_folders = ?1 OR (?1 = '0000000000' AND COALESCE(parent_folders, '') = ''))";

std::string parent_or_root(std::string_view parent)
{
    return parent.empty() ? std::string(kRootFolderId) : std::string(parent);
}

} // namespace

std::optional<std::string>
find_active_folder_by_name(sqlite::Database& db, std::string_view parent, std::string_view name)
{
    auto query = sqlite::kept_statement(db,
                                        std::string("SELECT id FROM folders WHERE ") + std::string(kChildOf) +
                                            " AND name = ?2 AND status = 'active' ORDER BY rowid LIMIT 1");
    query->bind(1, parent_or_root(parent));
    query->bind(2, std::string(name));
    if (!query->executeStep())
        return std::nullopt;
    return query->getColumn(0).getString();
}

std::string next_available_folder_name(sqlite::Database& db,
                                       std::string_view parent,
                                       std::string_view name,
                                       std::string_view except_id)
{
    // Only the name itself and its numbered forms can clash; read them in one statement.
    auto query =
        sqlite::kept_statement(db,
                               std::string("SELECT name FROM folders WHERE ") + std::string(kChildOf) +
                                   " AND status = 'active' AND id IS NOT ?2 AND (name = ?3 OR"
                                   " substr(name, 1, length(?3) + 2) = ?3 || ' (')");
    query->bind(1, parent_or_root(parent));
    query->bind(2, std::string(except_id));
    query->bind(3, std::string(name));
    std::set<std::string> taken;
    while (query->executeStep())
        taken.insert(query->getColumn(0).getString());
    if (!taken.contains(std::string(name)))
        return std::string(name);
    for (std::int64_t n = 2;; ++n) {
        std::string candidate = std::string(name) + " (" + std::to_string(n) + ")";
        if (!taken.contains(candidate))
            return candidate;
    }
}

} // namespace qv::storage::index
