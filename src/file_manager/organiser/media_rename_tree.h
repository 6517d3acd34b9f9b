#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "file_manager/folder_ops.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"

// Where the media rename's targets lie in the folder tree: folders on the file's path that already play the
// series, season or movie role are reused (renamed, never duplicated), existing target folders are found,
// and a free file name is chosen in the target folder with the parts of a multi-part file counted. All
// functions work inside the caller's connection and throw SQLite::Exception.
namespace qv::file_manager {
struct SortUnit;
}

namespace qv::file_manager::organiser {

struct FolderChainEntry
{
    std::string id;
    std::string name; // the id when the stored name is empty
    std::string parent_id;
};

struct ExistingPathEntry
{
    std::string name;
    bool exists = false;
    std::string id;
    std::string renamed_from;
};

struct FolderRename
{
    std::string folder_id;
    std::string parent_id;
    std::string old_name;
    std::string new_name;
};

struct TreeTarget
{
    std::string target_parent_id; // empty while a target folder is still missing
    std::vector<ExistingPathEntry> existing_path;
    std::vector<FolderRename> folder_renames;
    std::string base_folder_id;
};

/// Names already planned per target folder during one preview, so that two files wanting one name do not
/// both get it.
using NameReservations = std::map<std::string, std::set<std::string>, std::less<>>;

struct PartName
{
    std::string message_id;
    std::string channel_id;
    std::string name;
};

/// The folders from the top folder below the root down to `folder_id` (any status; stops at a cycle).
[[nodiscard]] std::vector<FolderChainEntry> media_rename_folder_chain_in_conn(storage::sqlite::Database& db,
                                                                              std::string_view folder_id);
[[nodiscard]] std::vector<std::string> media_rename_folder_parts_in_conn(storage::sqlite::Database& db,
                                                                         std::string_view folder_id);
/// The active child folder of exactly `name` below `parent_id` (empty: the root), else "".
[[nodiscard]] std::string media_rename_folder_child_id(storage::sqlite::Database& db,
                                                       std::string_view parent_id,
                                                       std::string_view name);

[[nodiscard]] bool media_rename_component_matches_title_year(std::string_view name,
                                                             std::string_view title,
                                                             std::string_view year);
/// 'Season 01', 'Stagione 2', 'S03', '05' -> 1, 2, 3, 5; 0 when the name tells none.
[[nodiscard]] std::int64_t media_rename_season_number(std::string_view value);
[[nodiscard]] int media_rename_find_series_folder_index(const std::vector<FolderChainEntry>& chain,
                                                        const nlohmann::json& values);
[[nodiscard]] int media_rename_find_movie_folder_index(const std::vector<FolderChainEntry>& chain,
                                                       const nlohmann::json& values);
[[nodiscard]] int media_rename_find_season_folder_index(const std::vector<FolderChainEntry>& chain,
                                                        const nlohmann::json& values,
                                                        int after_index = -1);
[[nodiscard]] std::string media_rename_chain_parent_id(const std::vector<FolderChainEntry>& chain, int index);

[[nodiscard]] TreeTarget
media_rename_resolve_tree_target_in_conn(storage::sqlite::Database& db,
                                         std::string_view root_folder_id,
                                         std::string_view current_folder_id,
                                         const nlohmann::json& values,
                                         const std::vector<std::string>& target_parts);

/// One entry per row of the unit with its physical name for the logical name.
[[nodiscard]] std::vector<PartName> media_rename_part_names_for_unit(const SortUnit& unit,
                                                                     std::string_view logical_name);
/// Whether another active file of the folder already carries one of the unit's part names.
[[nodiscard]] bool media_rename_logical_name_conflicts(storage::sqlite::Database& db,
                                                       const storage::index::IdentifierKeys& keys,
                                                       const SortUnit& unit,
                                                       std::string_view parent_id,
                                                       std::string_view logical_name);
/// (name, changed): the wanted name, or "stem (n).ext" for the first free n from 2 to 9999 (the wanted
/// name, marked changed, when all are taken). Names in `reserved` under `reservation_key` count as taken.
[[nodiscard]] std::pair<std::string, bool>
media_rename_next_logical_name(storage::sqlite::Database& db,
                               const storage::index::IdentifierKeys& keys,
                               const SortUnit& unit,
                               std::string_view parent_id,
                               std::string_view wanted_name,
                               const NameReservations* reserved = nullptr,
                               std::string_view reservation_key = {});
/// Records the unit's part names for the logical name under the key.
void media_rename_reserve_name(NameReservations& reserved,
                               std::string_view reservation_key,
                               const SortUnit& unit,
                               std::string_view logical_name);
/// Writes the logical name onto the unit's rows (parts rebuilt on it; the caption names the whole file).
std::int64_t media_rename_update_unit_name_in_conn(storage::sqlite::Database& db,
                                                   const ColumnSet& files_columns,
                                                   const storage::index::IdentifierKeys& keys,
                                                   const SortUnit& unit,
                                                   std::string_view logical_name,
                                                   const Clock& clock);

} // namespace qv::file_manager::organiser
