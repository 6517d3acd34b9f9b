#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "file_manager/index_access.h"
#include "file_manager/organiser/media_rename_parse.h"
#include "file_manager/organiser/media_rename_tech_tags.h"
#include "file_manager/organiser/media_rename_tree.h"
#include "file_manager/sort_units.h"

// The media rename: names and folders for the films and episodes of a folder tree after templates, first as
// a plan the user reviews (the preview), then written to the index (the apply, which plans again and writes
// the selected actions in transactions of 200). Telegram is not touched; renamed rows reach the caption sync
// through the index's triggers. Thread: a worker thread; each call opens its own connection.
namespace qv::storage::media {
class MediaDb;
} // namespace qv::storage::media

namespace qv::file_manager::organiser {

inline constexpr std::size_t kMediaRenameCommitEvery = 200;

struct MediaRenameAction
{
    std::string kind = "media_rename";
    std::string key;
    std::string media_type;
    std::string source;
    std::string review_key;
    std::string source_parent_id;
    std::string source_path;
    std::string original_name;
    std::vector<std::string> target_folder_parts;
    std::string target_base_folder_id;
    std::string target_name;
    std::string final_name;
    std::string target_path;
    std::string target_parent_id;
    std::vector<ExistingPathEntry> existing_path;
    std::vector<FolderRename> folder_renames;
    std::string status;
    bool conflict_renamed = false;
    SortUnit unit;
    bool selected = true;
    std::string tmdb_id;
    std::string title;
    std::int64_t season = 0;
    std::int64_t episode = 0;
};

struct MediaRenamePreview
{
    std::string folder_id;
    nlohmann::json settings;
    std::vector<MediaRenameAction> actions;
    std::vector<MediaReviewItem> needs_review;
    nlohmann::ordered_json stats;
    bool canceled = false;
};

struct MediaRenameApplyResult
{
    bool ok = true;
    std::string folder_id;
    std::int64_t planned = 0;
    std::int64_t processed = 0;
    std::int64_t moved = 0;
    std::int64_t renamed = 0;
    std::int64_t created_folders = 0;
    std::int64_t renamed_folders = 0;
    std::int64_t skipped = 0;
    std::vector<std::string> changed_keys; // skipped: moved, renamed or trashed by another writer meanwhile
    std::int64_t errors = 0;
    bool canceled = false;
};

[[nodiscard]] nlohmann::ordered_json to_json(const MediaRenameAction& action);
[[nodiscard]] nlohmann::ordered_json to_json(const MediaRenamePreview& preview);
[[nodiscard]] nlohmann::ordered_json to_json(const MediaRenameApplyResult& result);

/// The template values of a parsed name; none for an episode without its season or episode.
[[nodiscard]] std::optional<nlohmann::json> media_rename_values_from_catalog(const MediaParsedName& parsed,
                                                                             std::string_view logical_name,
                                                                             std::string_view kind,
                                                                             std::string_view ext);
/// (target folder names, file name) rendered from the settings' templates.
[[nodiscard]] std::pair<std::vector<std::string>, std::string>
media_rename_target_from_values(const nlohmann::json& settings, const nlohmann::json& values);

/// What the jobs need beside the index: the stream links for probes and the clock for new rows.
struct MediaRenameContext
{
    const StreamLinkPort& links;
    const Clock& clock = system_clock();
    /// Where the bulk rename keeps the journal of its runs (plan and position); none: no journal.
    const storage::media::MediaDb* journal = nullptr;
};

/// The plan for the folder (an empty id: the root). `progress` gets the share of files read (at most 99) and
/// "Analisi media i/n" / "Probe tag tecnici i/n"; a stop before a folder or a file returns what was gathered
/// with `canceled`.
[[nodiscard]] Result<MediaRenamePreview> preview_media_renames(const IndexRef& index,
                                                               const FolderId& folder,
                                                               const nlohmann::json& settings,
                                                               const MediaRenameContext& context,
                                                               const StopToken& stop,
                                                               Progress& progress);

/// Plans again and writes the actions whose keys are selected (every action when none is given). Progress
/// 0-30 while planning, 35-95 while writing. Under the strategy "error" a selected action in conflict fails
/// the call before anything is written; any failure rolls back the open batch and is the Error.
[[nodiscard]] Result<MediaRenameApplyResult>
apply_media_renames(const IndexRef& index,
                    const FolderId& folder,
                    const nlohmann::json& settings,
                    const std::vector<std::string>& selected_keys,
                    const MediaRenameContext& context,
                    const StopToken& stop,
                    Progress& progress);

} // namespace qv::file_manager::organiser
