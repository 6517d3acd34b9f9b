#include "file_manager/navigation.h"

#include <SQLiteCpp/Statement.h>

#include "file_manager/sql_values.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {

namespace {

struct Step
{
    FolderId id;
    std::string name;
};

// From the folder upwards, the root excluded; top-down order.
Result<std::vector<Step>> walk_up(const IndexRef& index, const FolderId& folder)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    try {
        SQLite::Statement query(*db,
                                "SELECT CAST(id AS TEXT), COALESCE(name, ''), parent_folders FROM folders"
                                " WHERE id = ?");
        std::vector<Step> reversed;
        std::string at = folder.value;
        int steps = 0;
        while (!at.empty() && at != ROOT_FOLDER_ID) {
            if (++steps > kNavigationDepthLimit)
                break;
            query.reset();
            query.bind(1, at);
            if (!query.executeStep())
                break;
            reversed.push_back(
                Step{FolderId{query.getColumn(0).getString()}, query.getColumn(1).getString()});
            at = optional_text(query.getColumn(2)).value_or("");
        }
        return std::vector<Step>(reversed.rbegin(), reversed.rend());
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
    QV_TRY(const auto steps, walk_up(index, folder));
    if (steps.empty())
        return root_display_name(translations);
    std::string out;
    for (const auto& step : steps)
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
    QV_TRY(const auto steps, walk_up(index, folder));
    for (const auto& step : steps)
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
