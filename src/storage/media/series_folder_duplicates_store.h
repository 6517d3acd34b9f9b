#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// The series-folder duplicate finder's two tables of the media database, created on first use: one row per
// finder run and one per group key, shared by all runs, with the group's review status. Rows are never
// deleted. Every call initialises the file, makes sure the tables exist and works on a connection of its
// own; writes run in one BEGIN IMMEDIATE transaction without a retry of their own (the caller's locked
// retry repeats them). Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

/// Both tables and the status index, when missing. SQL failures throw.
void ensure_series_folder_duplicate_schema(sqlite::Database& conn);

/// The run row (insert or replace) and every group with a non-empty key: an "ignored" group stays
/// ignored, any other is "open" again; first_seen_at, target and result carry over.
[[nodiscard]] Result<void>
store_series_folder_duplicate_snapshot(const MediaDb& media,
                                       const nlohmann::ordered_json& report,
                                       std::string_view run_id,
                                       const std::vector<std::int64_t>& library_ids);

/// Every stored group as a loaded group (`key`, `title`, `tmdb_id`, `normalized_title`, `reasons`,
/// `items`, `count`, `status`, `target_folder_id`, `target_name`, `result`, `first_seen_at`,
/// `last_seen_at`, `last_run_id`), open first, then error, ignored, any other; then larger groups, then
/// title.
[[nodiscard]] Result<std::vector<nlohmann::ordered_json>>
list_series_folder_duplicate_groups(const MediaDb& media);

/// One loaded group; an empty object when no row has the key.
[[nodiscard]] Result<nlohmann::ordered_json> get_series_folder_duplicate_group(const MediaDb& media,
                                                                               std::string_view group_key);

/// Sets status (empty: "open"), target, name, result ("{}" for null) and updated_at of the key's row; a key
/// without a row changes nothing.
[[nodiscard]] Result<void> update_series_folder_duplicate_group_status(const MediaDb& media,
                                                                       std::string_view group_key,
                                                                       std::string_view status,
                                                                       std::string_view target_folder_id,
                                                                       std::string_view target_name,
                                                                       const nlohmann::ordered_json& result);

} // namespace qv::storage::media
