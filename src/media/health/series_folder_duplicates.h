#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/media/media_db.h"

// The series-folder duplicate finder and merger: series that lie in several file-manager folders (the same
// TMDB id, or a similar normalised name) are gathered into groups, kept in the media database with a
// review status across runs, and merged on request into the folder and name the person chooses, through
// the file manager's own rename, merge and counter repair. The media catalogue is never written; nothing
// is merged unless asked. Thread: any but the GUI thread and an event loop's thread; no cache.
namespace qv::media::health {

using Record = nlohmann::ordered_json;
using Records = std::vector<Record>;

/// Ids per statement: items (images, external ids, metadata), folders (active test, series folders),
/// parents (sub-folders).
inline constexpr std::size_t kItemIdChunk = 850;
inline constexpr std::size_t kFolderIdChunk = 450;
inline constexpr std::size_t kParentIdChunk = 400;

inline constexpr std::string_view kReasonTmdb = "stesso ID TMDB";
inline constexpr std::string_view kReasonName = "nome normalizzato simile";

/// Where the checks read and write, and how the locked retry waits (empty: the thread sleeps).
struct FolderDuplicateContext
{
    storage::media::MediaDb media;
    file_manager::IndexRef index;
    std::function<void(std::chrono::milliseconds)> sleep;
};

/// Runs `fn` up to `attempts` times while it fails as locked (sqlite::classify busy), waiting
/// min(8, 0.35·2^n) s after the n-th failure with the warning "SQLite occupato durante ..."; then
/// "<label>: database is locked". Any other failure passes through at once.
[[nodiscard]] Result<void>
run_sqlite_locked_retry(std::string_view label,
                        const std::function<Result<void>()>& fn,
                        const std::function<void(std::chrono::milliseconds)>& sleep,
                        int attempts = 6);

/// Algorithm A to F: candidates of every enabled series library (or of the given ones), grouped, written
/// to the report files and stored; the report with `report_path` and `db_run_id`.
[[nodiscard]] Result<Record>
find_series_folder_duplicate_candidates(const FolderDuplicateContext& ctx,
                                        const std::vector<std::int64_t>& library_ids = {});

/// The stored run and groups of a report (its `db_run_id`, else a new stamp); the report with `db_run_id`.
[[nodiscard]] Result<Record> save_series_folder_duplicate_snapshot(const FolderDuplicateContext& ctx,
                                                                   Record report);

/// The stored groups, without ignored and resolved ones unless `include_closed`, those with an item of the
/// given libraries, whose folders are still active.
[[nodiscard]] Result<Records>
load_series_folder_duplicate_groups(const FolderDuplicateContext& ctx,
                                    const std::vector<std::int64_t>& library_ids = {},
                                    bool include_closed = false);

[[nodiscard]] Result<Record> get_series_folder_duplicate_group(const FolderDuplicateContext& ctx,
                                                               std::string_view group_key);

[[nodiscard]] Result<void> update_series_folder_duplicate_group_status(const FolderDuplicateContext& ctx,
                                                                       std::string_view group_key,
                                                                       std::string_view status,
                                                                       std::string_view target_folder_id = {},
                                                                       std::string_view target_name = {},
                                                                       const Record& result = nullptr);

/// Algorithm I: merges the selected folders into the target under the final name; a refusal is an
/// invalid_argument error with its message and changes nothing.
[[nodiscard]] Result<Record> apply_series_folder_merge(const FolderDuplicateContext& ctx,
                                                       const std::vector<std::string>& folder_ids,
                                                       std::string_view target_folder_id,
                                                       std::string_view target_name);

/// Algorithm J: the stored group's folders merged, its status set to resolved or error.
[[nodiscard]] Result<Record> apply_series_folder_duplicate_group(const FolderDuplicateContext& ctx,
                                                                 std::string_view group_key,
                                                                 std::string_view target_folder_id,
                                                                 std::string_view target_name);

/// Algorithm C: every requested folder (not the root) whose chain up to the root is active and outside the
/// trash-like folders, with its record (`id`, `name`, `parent_folders`, `status`); empty on a failure.
[[nodiscard]] std::map<std::string, Record>
active_filemanager_folder_records(const FolderDuplicateContext& ctx,
                                  const std::vector<std::string>& folder_ids);
[[nodiscard]] Records filter_items_with_active_filemanager_folders(const FolderDuplicateContext& ctx,
                                                                   const Records& items);
[[nodiscard]] Records filter_series_folder_duplicate_groups(const FolderDuplicateContext& ctx,
                                                            const Records& groups);

/// Algorithm D: the season epilogue and other sub-folders of the items that lack one (all with `force`).
void attach_series_folder_epilogues(const FolderDuplicateContext& ctx, Records& items, bool force = false);

/// One merge task of the worker.
struct FolderMergeTask
{
    std::string key;
    std::string target_folder_id;
    std::string target_name;
};

/// Algorithm K: the tasks one after the other; {`results`: [{`key`, `result`}], `requested`}.
[[nodiscard]] Record
run_series_folder_duplicate_apply(const FolderDuplicateContext& ctx,
                                  const std::vector<FolderMergeTask>& tasks,
                                  const std::function<void(int, const std::string&)>& progress);

} // namespace qv::media::health
