#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/index/library_tree.h"

// The series folder a catalogue row really lives in: the folder above its season folder ("Serie / Lost /
// Stagione 1" gives "Lost"), resolved for many folders at once by reading the index's folder rows in
// batches level by level, with the per-folder walk as the fallback. Shared by the health checks. Reads the
// index only. Thread: any but the GUI thread and an event loop's thread.
namespace qv::media::health {

using HierarchyMap = std::map<std::string, storage::index::SeriesAnchors>;

/// Folder ids per statement of the bulk read.
inline constexpr std::size_t kHierarchyFolderBatch = 450;

/// The series and season folders (with their readable paths) of every requested id but the root and
/// blanks; a database failure is logged at debug level and gives an empty map.
[[nodiscard]] HierarchyMap series_hierarchy_folders_bulk(const std::filesystem::path& index,
                                                         const std::vector<std::string>& folder_ids);

/// Sets `effective_folder_id` and `effective_path` of a row with a `folder_id` (from the map, else the
/// per-folder walk), and `trash_target` when the effective folder differs; a row without a folder, or
/// whose folder cannot be resolved, stays as it is.
void attach_effective_series_folder(nlohmann::ordered_json& row,
                                    const HierarchyMap& cache,
                                    const std::filesystem::path& index);

} // namespace qv::media::health
