#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "media/health/effective_series_folder.h"
#include "media/health/series_folder_duplicates.h"

// The cross-library TMDB duplicate cleaner: titles (movies and series) that carry one TMDB id in two or
// more libraries, one copy per library, the copy to keep recommended, a JSON report; and the removal of the
// chosen copies: their folders or files moved into one trash batch folder of the index that then goes to
// the trash, and their catalogue rows deleted. Telegram is never touched. A folder moves whole only when no
// other catalogue item lies anywhere below it; a batch folder is always new, noted in the media database
// before anything moves into it, so a batch an interrupted job left in the root is trashed by the next job
// or the page's opening. Thread: any but the GUI thread and an event loop's thread; no cache.
namespace qv::media::health {

/// The context the health checks share (media database, index, the locked retry's sleep).
using DuplicateContext = FolderDuplicateContext;

inline constexpr std::string_view kTrashBatchPrefix = "eliminazione_massiva_";
/// Item ids per statement of the file-reference reads.
inline constexpr std::size_t kFileRefBatch = 400;

using FileRef = std::pair<std::string, std::string>; // channel id, message id

/// Algorithm 1: the groups of the given libraries (none: every library), written to the report files; the
/// report with `report_path`.
[[nodiscard]] Result<Record> find_tmdb_duplicates(const DuplicateContext& ctx,
                                                  const std::vector<std::int64_t>& library_ids = {});

/// One copy of a title: the fields read from the catalogue, then those the finder adds.
struct DuplicateCandidate
{
    std::int64_t item_id = 0;
    std::int64_t library_id = 0;
    std::string library_name;
    std::string library_root_folder_id;
    std::string type;
    std::string media_kind;
    std::string title;
    std::string original_title;
    std::optional<std::int64_t> year;
    std::string folder_id;
    std::string file_channel_id;
    std::string file_message_id;
    std::string file_name;
    std::string original_filename;
    std::string path;
    std::string source_path;
    std::string ext;
    std::int64_t size = 0;
    std::optional<double> duration;
    std::string series_key;
    std::string updated_at;
    std::string poster_source;
    std::string backdrop_source;
    std::string tmdb_id;
    std::int64_t part_count = 0;
    std::string duplicate_key;
    std::string display_title;
    std::string display_year;
    std::string trash_target;
    std::optional<std::string> effective_folder_id; // series whose folder was resolved
    std::optional<std::string> effective_path;
    std::int64_t group_index = 0;
    std::int64_t group_count = 0;
    bool recommended_keep = false;
};

struct DuplicateGroup
{
    std::string key;
    std::string media_kind;
    std::string tmdb_id;
    std::string title;
    std::vector<DuplicateCandidate> items;
};

struct TmdbDuplicateGroups
{
    std::string created_at;
    std::vector<std::int64_t> library_ids;
    std::vector<DuplicateGroup> groups;
};

/// Algorithm 1, steps 1 to 6: the groups in key order, each in group order.
[[nodiscard]] Result<TmdbDuplicateGroups>
find_tmdb_duplicate_groups(const DuplicateContext& ctx, const std::vector<std::int64_t>& library_ids);
/// The report of the groups (every candidate as a record, in `groups` and again in `items`).
[[nodiscard]] Record tmdb_duplicate_report(const TmdbDuplicateGroups& found);

/// Algorithm 1 without the report files (no `report_path`).
[[nodiscard]] Result<Record> compute_tmdb_duplicate_report(const DuplicateContext& ctx,
                                                           const std::vector<std::int64_t>& library_ids);
/// The candidates' statement (with a library filter, `?1` a JSON list of ids): for measurements.
[[nodiscard]] std::string tmdb_duplicate_candidate_sql(bool filtered);

/// At most one candidate per library and duplicate key, the best-ranked (a later one only when strictly
/// better); series get their effective folder from `cache`, else the per-folder walk.
[[nodiscard]] Records collapse_duplicate_candidates_by_library(Records candidates,
                                                               const HierarchyMap& cache,
                                                               const std::filesystem::path& index);
/// Smaller is better: own folder, then a year, then the item id.
[[nodiscard]] std::tuple<int, int, std::int64_t> duplicate_candidate_rank(const Record& candidate);
[[nodiscard]] std::string trash_target_for_duplicate(const Record& row);

/// `<folder of the media database>/release/reports/media_duplicates`, created with its parents.
[[nodiscard]] Result<std::filesystem::path> media_duplicates_report_dir(const storage::media::MediaDb& media);
/// The stamped report and `latest_tmdb_duplicates.json`, through the one report writer.
[[nodiscard]] Result<std::filesystem::path> save_duplicate_report(const storage::media::MediaDb& media,
                                                                  const Record& report);

/// "eliminazione_massiva_" and the library name's slug ("doppioni_tmdb" when nothing is left of it).
[[nodiscard]] std::string duplicate_trash_batch_name(std::string_view library_name);
/// A new batch folder directly in the root: `name`, else "name 2", "name 3"... (the first free among the
/// root's active folders), noted open in media_duplicate_trash_batches before the index row is made; an
/// active folder of the name stays untouched. Its id.
[[nodiscard]] Result<std::string> create_duplicate_trash_batch_folder(const DuplicateContext& ctx,
                                                                      std::string_view name);
/// The batch folder with everything in it into the trash, then its note closed; the root and an empty id
/// do nothing.
[[nodiscard]] Result<void> finalize_duplicate_trash_batch_folder(const DuplicateContext& ctx,
                                                                 std::string_view folder_id);

/// Every noted batch still open (a job ended before finalizing it) finalized, each logged; the ids done
/// and the failure texts. Skipped while a delete job holds its lock (`held_lock`: the caller holds it).
struct RecoveredBatches
{
    std::vector<std::string> finalized;
    std::vector<std::string> errors;
};

[[nodiscard]] RecoveredBatches finalize_interrupted_trash_batches(const DuplicateContext& ctx,
                                                                  bool held_lock = false);
/// The lock file one delete job at a time holds, beside the media database.
[[nodiscard]] std::filesystem::path duplicate_delete_lock_path(const storage::media::MediaDb& media);

/// The folder row's status; empty for an empty id or a missing row, "unknown" when unreadable.
[[nodiscard]] std::string filemanager_folder_status(const DuplicateContext& ctx, std::string_view folder_id);

/// Algorithm 7: `requested`, `folders_trashed`, `folders_already_trashed`, `files_trashed`, `catalog_ids`,
/// `skipped`, `errors`. The catalogue is not changed.
[[nodiscard]] Result<Record> trash_duplicate_item_ids(const DuplicateContext& ctx,
                                                      const std::vector<std::int64_t>& item_ids,
                                                      bool trash_single_item_folders = true,
                                                      std::string_view bulk_trash_folder_id = {},
                                                      bool finalize_bulk_trash = false);
/// `requested`, `catalog_ids`, `deleted`: a series with its seasons and episodes.
[[nodiscard]] Result<Record> delete_duplicate_catalog_item_ids(const DuplicateContext& ctx,
                                                               const std::vector<std::int64_t>& item_ids);

// ---- the rules above, for their tests
[[nodiscard]] Result<Records> duplicate_action_rows(const DuplicateContext& ctx,
                                                    const std::vector<std::int64_t>& item_ids);
[[nodiscard]] std::set<std::int64_t> expanded_catalog_item_ids(const DuplicateContext& ctx,
                                                               const Records& action_rows);
[[nodiscard]] std::vector<FileRef> file_refs_for_catalog_ids(const DuplicateContext& ctx,
                                                             const std::vector<std::int64_t>& item_ids);
[[nodiscard]] std::vector<FileRef> file_refs_for_series(const DuplicateContext& ctx,
                                                        const Record& action_row);
[[nodiscard]] bool safe_trash_folder(std::string_view folder_id, const std::set<std::string>& protected_ids);
/// True when no catalogue item (of any library) other than `item_ids` lies in the folder or anywhere in its
/// active subtree; false for an empty id or when it cannot be told.
[[nodiscard]] bool folder_has_no_other_catalog_media(const DuplicateContext& ctx,
                                                     std::string_view folder_id,
                                                     const std::set<std::int64_t>& item_ids);

} // namespace qv::media::health
