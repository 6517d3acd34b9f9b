/*
 * Resolves a folder id by reading the folders table in the index. The path and the breadcrumbs
 * both come from walk_up, which climbs from the folder to the root one row at a time and returns
 * the steps top-down; the two callers differ only in how they join the steps and show a cut. The
 * root id is answered before any database access, since it needs no row. get_folder_path reads a
 * single row and does not walk. Database exceptions come back as errors.
 */
#include "file_manager/navigation.h"

#include <optional>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>

#include "file_manager/sql_values.h"
#include "storage/index/index_names.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {

namespace {

struct Step
{
    FolderId id;
    std::string name;
};

struct Walk
{
    std::vector<Step> steps;        // top-down
    std::optional<FolderId> cut_at; // the first folder above the shown ones, when the walk was cut short
};

// From the folder upwards, the root excluded; top-down order.
Result<Walk> walk_up(const IndexRef& index, const FolderId& folder)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    try {
        SQLite::Statement query(*db,
                                "SELECT CAST(id AS TEXT), COALESCE(name, ''), parent_folders FROM folders"
                                " WHERE id = ?");
        std::vector<Step> reversed;
        std::unordered_set<std::string> seen;
        Walk walk;
        std::string at = folder.value;
        while (!at.empty() && at != ROOT_FOLDER_ID) {
            // Both tests run before the row is read, so the folder stored in cut_at is never also
            // among the steps. For a cycle A → B → A the steps hold B and A, and cut_at is A
            // again.
            if (reversed.size() >= static_cast<std::size_t>(storage::index::kMaxFolderDepth) ||
                !seen.insert(at).second) {
                walk.cut_at = FolderId{at};
                break;
            }
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reuse for each level depends on this.
            query.reset();
            query.bind(1, at);
            // A missing row ends the walk without setting cut_at. When the starting folder itself
            // has no row, steps stays empty, which is how the path function knows to answer with
            // the root's name.
            if (!query.executeStep())
                break;
            reversed.push_back(
                Step{FolderId{query.getColumn(0).getString()}, query.getColumn(1).getString()});
            at = optional_text(query.getColumn(2)).value_or("");
        }
        walk.steps.assign(reversed.rbegin(), reversed.rend());
        return walk;
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

std::string entry_or(const Translations& translations, const std::string& key, std::string_view fallback)
{
    const auto it = translations.find(key);
    return it != translations.end() ? it->second : std::string(fallback);
}

} // namespace

std::string root_display_name(const Translations& translations)
{
    return entry_or(translations, "root_folder", kRootDisplayName);
}

Result<std::string>
get_folder_navigation_path(const IndexRef& index, const FolderId& folder, const Translations& translations)
{
    if (folder.value == ROOT_FOLDER_ID)
        return root_display_name(translations);
    QV_TRY(const auto walk, walk_up(index, folder));
    if (walk.steps.empty())
        return root_display_name(translations);
    std::string out = walk.cut_at ? std::string(kDeepPathMarker) : std::string();
    // The separator depends on what is already in out: "Film" then "2024" gives "Film/2024", while
    // a cut walk starts from the marker, so its first name gets a slash too.
    for (const auto& step : walk.steps)
        out += (out.empty() ? "" : "/") + step.name;
    return out;
}

Result<std::vector<std::pair<FolderId, std::string>>>
get_breadcrumbs(const IndexRef& index, const FolderId& folder, const Translations& translations)
{
    std::vector<std::pair<FolderId, std::string>> out{
        {FolderId{std::string(ROOT_FOLDER_ID)}, root_display_name(translations)}};
    if (folder.value == ROOT_FOLDER_ID)
        return out;
    QV_TRY(const auto walk, walk_up(index, folder));
    if (walk.cut_at)
        out.emplace_back(*walk.cut_at, std::string(kDeepPathCrumb));
    for (const auto& step : walk.steps)
        out.emplace_back(step.id, step.name);
    return out;
}

Result<std::string>
get_folder_path(const IndexRef& index, const FolderId& folder, const Translations& translations)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    try {
        SQLite::Statement query(*db, "SELECT COALESCE(name, '') FROM folders WHERE id = ?");
        query.bind(1, folder.value);
        if (query.executeStep())
            return query.getColumn(0).getString();
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
    return translations.empty() ? std::string(kUnknownFolderName)
                                : entry_or(translations, "unknown_folder", kUnknownFolderName);
}

} // namespace qv::file_manager
