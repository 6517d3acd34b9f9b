#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "file_manager/index_access.h"
#include "file_manager/sort_units.h"

// The media-server layout sort: the loose media files of one folder go into one folder per movie
// ("Title (2010)") or per series with "Season 01" folders below it; the "deep" preset also merges sibling
// folders of one title. Only the index changes. The page previews, lets the user uncheck actions and
// applies the checked keys against a fresh preview.
namespace qv::file_manager::organiser {

inline constexpr std::int64_t kLayoutCommitEvery = 250;

struct ExistingPathLevel
{
    std::string name;
    bool exists = false;
};

struct LayoutAction
{
    std::string kind; // "file_move" or "folder_merge"
    std::string key;
    std::string merge_key;
    std::string title_key;
    std::string media_type;
    std::string preset;
    std::string source; // "caption", "filename" or "folder"
    std::string original_name;
    std::string target_path; // target_parts joined by " / "
    std::vector<std::string> target_parts;
    std::vector<ExistingPathLevel> existing_path; // file moves only
    std::optional<SortUnit> unit;                 // file moves only
    std::string source_folder_id;                 // folder merges only
    std::string target_folder_id;                 // folder merges only
    bool selected = true;
    std::string title;
    std::string year;
    std::string season;
};

struct LayoutGroup
{
    std::string merge_key;
    std::string title;
    std::string year;
    std::string target_root;
    std::vector<std::string> seasons;
    std::int64_t items = 0;
    std::vector<std::string> examples;
    bool would_merge = false;
};

struct LayoutPreview
{
    std::string folder_id;
    std::string media_type;
    std::string preset;
    std::vector<LayoutAction> actions; // file moves in unit order, then folder merges
    std::vector<LayoutGroup> groups;   // by case-folded title, then year
    std::int64_t actions_count = 0;
    std::int64_t file_actions_count = 0;
    std::int64_t folder_merge_actions_count = 0;
    std::int64_t child_folders_count = 0;
    std::vector<std::string> child_folder_examples;
    std::int64_t merge_groups_count = 0;
};

/// "show" (the default, also for any unknown value) or "movie"; "classic" (the default) or "deep".
/// An empty folder id is the root. Changes nothing.
[[nodiscard]] Result<LayoutPreview> preview_sort_for_emby_jellyfin(const IndexRef& index,
                                                                   const FolderId& folder,
                                                                   std::string_view media_type = "show",
                                                                   std::string_view preset = "classic");

/// What an application did: the actions written, and the keys of those skipped because another writer
/// moved, renamed or trashed their rows after the preview.
struct LayoutApplied
{
    std::int64_t applied = 0;
    std::vector<std::string> changed_keys;
};

/// Applies the actions of a fresh preview whose keys are selected (an empty selection: all) in one
/// transaction; folder merges rename no files. An error commits nothing.
[[nodiscard]] Result<LayoutApplied> sort_for_emby_jellyfin(const IndexRef& index,
                                                           const FolderId& folder,
                                                           std::string_view media_type = "show",
                                                           std::string_view preset = "classic",
                                                           const std::set<std::string>& selected_keys = {},
                                                           const Clock& clock = system_clock());

/// The page's layout job. `run` commits every kLayoutCommitEvery applied actions (counted after file
/// moves), so an error or a stop keeps the batches already committed; folder merges rename the episodes
/// of the source series. The Qt adapter turns `run` into `progress(int, text)` and one
/// `finishedSorting(folder_id)`.
class SortFilesEmbyThread final
{
public:
    SortFilesEmbyThread(IndexRef index,
                        FolderId folder,
                        std::string media_type,
                        std::string preset = "classic",
                        std::set<std::string> selected_keys = {},
                        const Clock& clock = system_clock());

    /// Reports "Elaborazione file i/n: <target>" on the first, the last and at least every 25th action,
    /// then "Completato. Spostati: <n>" (with the number skipped because they changed meanwhile, when
    /// any), "Nessun file da ordinare." or "Errore: <error>" at 100. Returns what was applied, or the
    /// error (after which only the committed batches stay).
    Result<LayoutApplied> run(const StopToken& stop, Progress& progress);

    [[nodiscard]] const FolderId& folder_id() const { return m_folder; }

private:
    IndexRef m_index;
    FolderId m_folder;
    std::string m_media_type;
    std::string m_preset;
    std::set<std::string> m_selected;
    const Clock& m_clock;
};

} // namespace qv::file_manager::organiser
