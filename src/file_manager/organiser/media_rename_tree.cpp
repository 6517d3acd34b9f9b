#include "file_manager/organiser/media_rename_tree.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "file_manager/index_access.h"
#include "file_manager/organiser/media_rename_parse.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "file_manager/organiser/title_helpers.h"
#include "file_manager/sort_units.h"
#include "storage/index/folder_names.h"
#include "storage/index/row_lookup.h"

namespace qv::file_manager::organiser {

namespace {

using nlohmann::json;
namespace sq = storage::sqlite;

constexpr std::int64_t kLastFreeNumber = 9999;

std::string root_if_empty(std::string_view id)
{
    return id.empty() ? std::string(ROOT_FOLDER_ID) : std::string(id);
}

std::string first_text(const json& values, const char* key, const char* fallback_key)
{
    auto value = media_rename_value_text(values, key);
    return text::trim_ascii(value).empty() ? media_rename_value_text(values, fallback_key) : value;
}

int deepest_matching(const std::vector<FolderChainEntry>& chain,
                     std::string_view title,
                     std::string_view year)
{
    for (int i = static_cast<int>(chain.size()) - 1; i >= 0; --i)
        if (media_rename_component_matches_title_year(chain[static_cast<std::size_t>(i)].name, title, year))
            return i;
    return -1;
}

std::pair<std::string, std::string> split_name(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.find_first_not_of('.') >= dot)
        return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

bool reserved_holds(const NameReservations* reserved,
                    std::string_view key,
                    const std::vector<PartName>& names)
{
    if (!reserved)
        return false;
    const auto found = reserved->find(key);
    if (found == reserved->end())
        return false;
    return std::any_of(
        names.begin(), names.end(), [&](const PartName& part) { return found->second.contains(part.name); });
}

} // namespace

std::vector<FolderChainEntry> media_rename_folder_chain_in_conn(sq::Database& db, std::string_view folder_id)
{
    std::vector<FolderChainEntry> chain;
    std::set<std::string> seen;
    std::string current(folder_id);
    SQLite::Statement query(db, "SELECT name, parent_folders FROM folders WHERE id = ?");
    while (!current.empty() && current != ROOT_FOLDER_ID && seen.insert(current).second) {
        query.reset();
        query.bind(1, current);
        if (!query.executeStep())
            break;
        FolderChainEntry entry;
        entry.id = current;
        entry.name = query.getColumn(0).isNull() ? std::string() : query.getColumn(0).getString();
        if (entry.name.empty())
            entry.name = current;
        const auto parent = query.getColumn(1).isNull() ? std::string() : query.getColumn(1).getString();
        entry.parent_id = root_if_empty(parent);
        chain.push_back(entry);
        current = parent;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::vector<std::string> media_rename_folder_parts_in_conn(sq::Database& db, std::string_view folder_id)
{
    std::vector<std::string> parts;
    for (auto& entry : media_rename_folder_chain_in_conn(db, folder_id))
        parts.push_back(std::move(entry.name));
    return parts;
}

std::string media_rename_folder_child_id(sq::Database& db, std::string_view parent_id, std::string_view name)
{
    return storage::index::find_active_folder_by_name(db, root_if_empty(parent_id), name).value_or("");
}

bool media_rename_component_matches_title_year(std::string_view name,
                                               std::string_view title,
                                               std::string_view year)
{
    auto [folder_title, folder_year] = split_title_year_strict(name);
    if (!folder_year) {
        // A folder written "Show.2010" or "Show 2010" stands for the title and year as much as "Show (2010)".
        auto [loose_title, loose_year] = media_rename_split_title_year_loose(name);
        if (!loose_year.empty() && loose_title != loose_year) {
            folder_title = loose_title;
            folder_year = loose_year;
        }
    }
    const auto wanted_key = media_rename_title_key(title);
    if (wanted_key.empty() || media_rename_title_key(folder_title) != wanted_key)
        return false;
    const auto wanted_year = media_rename_year(year);
    return wanted_year.empty() || !folder_year || folder_year->empty() || *folder_year == wanted_year;
}

std::int64_t media_rename_season_number(std::string_view value)
{
    const auto name = text::trim_ascii(value);
    for (const auto* pattern :
         {R"(\b(?:season|stagione|stag)\s*0*(\d{1,3})\b)", R"(\bs0*(\d{1,3})\b)", R"(^0*(\d{1,3})$)"}) {
        if (const auto m = text::cached_regex(pattern, text::kRegexCaseless).search(name))
            return media_rename_int_value(json(std::string(m->group(1))));
    }
    return 0;
}

int media_rename_find_series_folder_index(const std::vector<FolderChainEntry>& chain, const json& values)
{
    return deepest_matching(
        chain, first_text(values, "series_title", "title"), media_rename_value_text(values, "year"));
}

int media_rename_find_movie_folder_index(const std::vector<FolderChainEntry>& chain, const json& values)
{
    return deepest_matching(
        chain, first_text(values, "movie_title", "title"), media_rename_value_text(values, "year"));
}

int media_rename_find_season_folder_index(const std::vector<FolderChainEntry>& chain,
                                          const json& values,
                                          int after_index)
{
    const auto season = media_rename_int_value(values.is_object() ? values.value("season", json()) : json());
    if (season <= 0)
        return -1;
    for (int i = static_cast<int>(chain.size()) - 1; i > after_index; --i)
        if (media_rename_season_number(chain[static_cast<std::size_t>(i)].name) == season)
            return i;
    return -1;
}

std::string media_rename_chain_parent_id(const std::vector<FolderChainEntry>& chain, int index)
{
    if (index <= 0 || static_cast<std::size_t>(index) > chain.size())
        return std::string(ROOT_FOLDER_ID);
    return chain[static_cast<std::size_t>(index - 1)].id;
}

TreeTarget media_rename_resolve_tree_target_in_conn(sq::Database& db,
                                                    std::string_view root_folder_id,
                                                    std::string_view current_folder_id,
                                                    const json& values,
                                                    const std::vector<std::string>& target_parts)
{
    std::vector<std::string> parts;
    for (const auto& part : target_parts)
        if (!text::trim_ascii(part).empty())
            parts.push_back(media_rename_sanitize_component(part, "Cartella"));
    const auto chain = media_rename_folder_chain_in_conn(db, current_folder_id);
    TreeTarget target;
    target.base_folder_id = root_if_empty(root_folder_id);
    std::map<std::size_t, int> candidates; // depth -> chain position
    const auto kind = media_rename_value_text(values, "media_type");
    if (!parts.empty() && kind == "series") {
        const int series = media_rename_find_series_folder_index(chain, values);
        if (series >= 0) {
            target.base_folder_id = media_rename_chain_parent_id(chain, series);
            candidates[0] = series;
            if (const int season = media_rename_find_season_folder_index(chain, values, series); season >= 0)
                candidates[1] = season;
        }
    } else if (!parts.empty() && kind == "movie") {
        if (const int movie = media_rename_find_movie_folder_index(chain, values); movie >= 0) {
            target.base_folder_id = media_rename_chain_parent_id(chain, movie);
            candidates[0] = movie;
        }
    }
    std::string parent = target.base_folder_id;
    bool missing = false;
    for (std::size_t depth = 0; depth < parts.size(); ++depth) {
        const auto& part = parts[depth];
        ExistingPathEntry entry{part, false, {}, {}};
        if (!missing) {
            const auto found = candidates.find(depth);
            if (auto child = media_rename_folder_child_id(db, parent, part); !child.empty()) {
                entry.exists = true;
                entry.id = child;
            } else if (found != candidates.end() &&
                       chain[static_cast<std::size_t>(found->second)].parent_id == root_if_empty(parent)) {
                const auto& folder = chain[static_cast<std::size_t>(found->second)];
                entry.exists = true;
                entry.id = folder.id;
                if (folder.name != part) {
                    entry.renamed_from = folder.name;
                    target.folder_renames.push_back({folder.id, root_if_empty(parent), folder.name, part});
                }
            } else {
                missing = true;
            }
        }
        if (entry.exists)
            parent = entry.id;
        target.existing_path.push_back(std::move(entry));
    }
    target.target_parent_id = missing ? std::string() : parent;
    return target;
}

std::vector<PartName> media_rename_part_names_for_unit(const SortUnit& unit, std::string_view logical_name)
{
    std::vector<PartName> out;
    if (!unit.multipart) {
        out.push_back({unit.message_id, unit.channel_id, std::string(logical_name)});
        return out;
    }
    const auto& parts = !unit.move_parts.empty() ? unit.move_parts : unit.parts;
    for (const auto& part : parts)
        out.push_back(
            {part.message_id,
             part.channel_id,
             multipart_renamed_part(part.file_name, logical_name, part.index, part.caption, part.ext)});
    return out;
}

bool media_rename_logical_name_conflicts(sq::Database& db,
                                         const storage::index::IdentifierKeys& keys,
                                         const SortUnit& unit,
                                         std::string_view parent_id,
                                         std::string_view logical_name)
{
    const auto names = media_rename_part_names_for_unit(unit, logical_name);
    std::set<std::int64_t> own;
    for (const auto& part : names)
        for (const auto rowid : storage::index::find_file_rowids(db, keys, part.channel_id, part.message_id))
            own.insert(rowid);
    SQLite::Statement query(
        db, "SELECT rowid FROM files WHERE parent_id = ? AND file_name = ? AND status = 'active'");
    for (const auto& part : names) {
        query.reset();
        query.bind(1, root_if_empty(parent_id));
        query.bind(2, part.name);
        while (query.executeStep())
            if (!own.contains(query.getColumn(0).getInt64()))
                return true;
    }
    return false;
}

std::pair<std::string, bool> media_rename_next_logical_name(sq::Database& db,
                                                            const storage::index::IdentifierKeys& keys,
                                                            const SortUnit& unit,
                                                            std::string_view parent_id,
                                                            std::string_view wanted_name,
                                                            const NameReservations* reserved,
                                                            std::string_view reservation_key)
{
    std::string wanted(text::trim_ascii(wanted_name));
    if (wanted.empty())
        wanted = std::string(text::trim_ascii(unit.file_name));
    if (wanted.empty())
        wanted = "video";
    const auto taken = [&](const std::string& name) {
        return reserved_holds(reserved, reservation_key, media_rename_part_names_for_unit(unit, name)) ||
               media_rename_logical_name_conflicts(db, keys, unit, parent_id, name);
    };
    if (!taken(wanted))
        return {wanted, false};
    const auto [stem, ext] = split_name(wanted);
    for (std::int64_t n = 2; n <= kLastFreeNumber; ++n) {
        auto candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!taken(candidate))
            return {candidate, true};
    }
    return {wanted, true};
}

void media_rename_reserve_name(NameReservations& reserved,
                               std::string_view reservation_key,
                               const SortUnit& unit,
                               std::string_view logical_name)
{
    auto& names = reserved[std::string(reservation_key)];
    for (auto& part : media_rename_part_names_for_unit(unit, logical_name))
        names.insert(std::move(part.name));
}

std::int64_t media_rename_update_unit_name_in_conn(sq::Database& db,
                                                   const ColumnSet& files_columns,
                                                   const storage::index::IdentifierKeys& keys,
                                                   const SortUnit& unit,
                                                   std::string_view logical_name,
                                                   const Clock& clock)
{
    std::int64_t changed = 0;
    const std::optional<std::string> caption_name{std::string(logical_name)};
    for (const auto& part : media_rename_part_names_for_unit(unit, logical_name))
        changed += update_file_row_name(
            db, files_columns, keys, part.message_id, part.channel_id, part.name, caption_name, clock);
    return changed;
}

} // namespace qv::file_manager::organiser
