/*
 * Plans and applies the sorting of one folder's media into title folders, with season folders for
 * shows. A preview turns the folder's sort units, and in the deep preset its like-named
 * subfolders, into a flat list of actions, then folds that list into groups for display. Applying
 * computes the preview again, picks actions from it by key and runs them in write transactions,
 * checking each against the current rows first. The synchronous call and the job share that apply
 * loop and differ only in the mode they pass. The picked actions are pointers into the preview, so
 * the preview has to outlive the loop.
 */
#include "file_manager/organiser/layout_sort.h"

#include <algorithm>
#include <map>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "file_manager/folder_merge.h"
#include "file_manager/logical_names.h"
#include "file_manager/moves.h"
#include "file_manager/organiser/title_helpers.h"
#include "storage/index/folder_names.h"
#include "storage/index/touched_recount.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager::organiser {

namespace {

namespace sq = storage::sqlite;

constexpr double kPreviewTimeoutSeconds = 60.0;
constexpr double kApplyTimeoutSeconds = 120.0;
// Minimum distance between two progress reports, counted in actions: with 60 actions the reports
// fall on 1, 26, 51 and 60, as the first and the last always report.
constexpr std::size_t kProgressEvery = 25;
constexpr std::size_t kChildExamples = 8;
constexpr std::size_t kGroupExamples = 5;

auto logger()
{
    return log::get("file_manager");
}

// Trims Unicode white space but lowers only A to Z, which is enough because the results are
// compared with plain ASCII words; other bytes pass through unchanged.
std::string lower_trimmed(std::string_view value)
{
    std::string out(text::trim_unicode(value));
    for (auto& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// Anything that is not "movie" after trimming and lowering, the empty string included, becomes
// "show". Later code can therefore compare the type exactly and has no error case to handle.
std::string normal_media_type(std::string_view value)
{
    return lower_trimmed(value) == "movie" ? "movie" : "show";
}

std::string normal_preset(std::string_view value)
{
    // Same scheme as for the media type: " Deep " gives "deep", and an unknown or empty value
    // falls back to "classic", which merges no folders.
    return lower_trimmed(value) == "deep" ? "deep" : "classic";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? std::string(separator) : std::string()) + parts[i];
    return out;
}

// Counts UTF-8 characters by leaving out continuation bytes (those of the form 10xxxxxx): "Città"
// is 6 bytes long but counts as 5.
std::size_t code_points(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct ChildFolder
{
    std::string id;
    std::string name;
};

// The active direct subfolders in case-insensitive name order (then by age).
std::vector<ChildFolder> child_folders(sq::Database& db, const std::string& folder)
{
    // For the root id, folders with a null or empty parent also count as children. The id <> ?1
    // test keeps a folder recorded as its own parent out of its own list. The rowid order matters,
    // since the stable sort below keeps it for names that fold to the same text.
    SQLite::Statement read(db,
                           "SELECT id, COALESCE(name, '') FROM folders WHERE (parent_folders = ?1 OR"
                           " (?1 = '0000000000' AND COALESCE(parent_folders, '') = '')) AND status = 'active'"
                           " AND id <> ?1 ORDER BY rowid");
    read.bind(1, folder);
    std::vector<std::pair<std::string, ChildFolder>> keyed;
    while (read.executeStep()) {
        ChildFolder child{read.getColumn(0).getString(), read.getColumn(1).getString()};
        // The name is folded before the child is moved from: std::move is only a cast, and the
        // move itself happens inside emplace_back, once both arguments have been evaluated.
        keyed.emplace_back(text::casefold(child.name), std::move(child));
    }
    std::stable_sort(
        keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ChildFolder> out;
    for (auto& [key, child] : keyed)
        out.push_back(std::move(child));
    return out;
}

using FolderLookup = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

// Tells for each level of a target path whether an active folder is already there. Once a level is
// missing, the parent is empty and each deeper level is marked missing without a query: for
// {"Dark", "Season 1"} without a "Dark" folder, both come out false.
std::vector<ExistingPathLevel> existing_path(sq::Database& db,
                                             const std::string& folder,
                                             const std::vector<std::string>& parts,
                                             FolderLookup& lookup)
{
    std::vector<ExistingPathLevel> out;
    std::optional<std::string> parent = folder;
    for (const auto& name : parts) {
        if (parent) {
            // The cache also holds failed lookups, as an empty optional, so many files bound for
            // the same new folder cost one query. It is only valid while the folders do not
            // change, which is why it lives for a single preview.
            auto it = lookup.find({*parent, name});
            if (it == lookup.end())
                it = lookup
                         .emplace(std::pair{*parent, name},
                                  storage::index::find_active_folder_by_name(db, *parent, name))
                         .first;
            parent = it->second;
        }
        out.push_back(ExistingPathLevel{name, parent.has_value()});
    }
    return out;
}

// Finds sibling folders of the same title and plans to empty each into one chosen target. A folder
// belongs to a single subgroup, and inside it is either the target or a source, so the plan never
// chains one merge into another.
std::vector<LayoutAction> folder_merge_actions(const std::vector<ChildFolder>& children,
                                               const std::string& media_type,
                                               const std::string& preset)
{
    struct Candidate
    {
        // Points into the caller's list of children, which must not be changed while the
        // candidates are in use.
        const ChildFolder* folder;
        std::string title;
        std::string year;
        std::string key;
    };

    // Keeps the keys in the order they were first met. Walking the map instead would order the
    // actions by normalised key rather than by folder name.
    std::vector<std::string> key_order;
    std::map<std::string, std::vector<Candidate>> by_key;
    for (const auto& child : children) {
        auto [title, year] = split_title_year_strict(child.name);
        std::string key = catalog_normalize_key(title);
        // A title that normalises to nothing says nothing about the work; keeping it would put all
        // such folders under one key and merge unrelated ones.
        if (key.empty())
            continue;
        // This test has to come before by_key[key] below, which creates the entry and would make
        // the key look already known.
        if (!by_key.contains(key))
            key_order.push_back(key);
        by_key[key].push_back(Candidate{&child, std::move(title), year.value_or(""), key});
    }
    std::vector<LayoutAction> out;
    for (const auto& key : key_order) {
        const auto& members = by_key[key];
        // Titles of two known, different years are different works ('Dune (1984)', 'Dune (2021)'); a
        // folder without a year joins only a title that has one year among the siblings.
        std::vector<std::string> years;
        for (const auto& m : members)
            if (!m.year.empty() && std::find(years.begin(), years.end(), m.year) == years.end())
                years.push_back(m.year);
        // One slot for each known year, plus a last one for folders without a year unless exactly
        // one year is known. No year gives 1 slot, one year gives 1 slot shared with the yearless
        // folders, and two years give 3 slots, the third for the yearless ones.
        std::vector<std::vector<const Candidate*>> subgroups(years.size() + (years.size() == 1 ? 0 : 1));
        for (const auto& m : members) {
            const auto at = std::find(years.begin(), years.end(), m.year);
            if (at != years.end())
                subgroups[static_cast<std::size_t>(at - years.begin())].push_back(&m);
            else
                subgroups[years.size() == 1 ? 0 : years.size()].push_back(&m);
        }
        for (auto& group : subgroups) {
            if (group.size() < 2)
                continue;
            // Puts the merge target first: a folder with a year beats one without, then the
            // shorter name wins, then byte order settles ties so that the choice does not vary
            // between runs. "Dune (2021)" is thus chosen over "Dune" although it is longer.
            std::stable_sort(group.begin(), group.end(), [](const Candidate* a, const Candidate* b) {
                if (a->year.empty() != b->year.empty())
                    return !a->year.empty();
                const auto la = code_points(a->folder->name);
                const auto lb = code_points(b->folder->name);
                if (la != lb)
                    return la < lb;
                return a->folder->name < b->folder->name;
            });
            const Candidate& target = *group.front();
            for (std::size_t i = 1; i < group.size(); ++i) {
                const Candidate& source = *group[i];
                LayoutAction action;
                action.kind = "folder_merge";
                action.key = "folder_merge|" + source.folder->id + "|" + target.folder->id;
                // Uses the target's year and not the source's, so a yearless source lands in the
                // same display group as the folder it merges into.
                action.merge_key = media_type + "|" + key + "|" + target.year;
                action.title_key = source.key;
                action.media_type = media_type;
                action.preset = preset;
                action.source = "folder";
                action.original_name = source.folder->name;
                action.target_path = target.folder->name;
                action.target_parts = {target.folder->name};
                action.source_folder_id = source.folder->id;
                action.target_folder_id = target.folder->id;
                action.title = target.title;
                action.year = target.year;
                out.push_back(std::move(action));
            }
        }
    }
    return out;
}

// One title and year per title and year class: actions of a known year take the title of the first action
// of that year; actions without a year take the one year of their title when it has exactly one.
void unify_titles(std::vector<LayoutAction>& actions)
{
    // The pointers stay valid because the vector is not resized in this function. Members keep the
    // order of the list, so "first" below means first in the preview, where file moves come before
    // folder merges.
    std::map<std::pair<std::string, std::string>, std::vector<LayoutAction*>> groups;
    for (auto& action : actions)
        groups[{action.media_type, action.title_key}].push_back(&action);
    for (auto& [group_key, members] : groups) {
        std::vector<std::pair<std::string, std::string>> picked_by_year; // (year, title)
        std::string yearless_title;
        for (const auto* action : members) {
            if (action->year.empty()) {
                if (yearless_title.empty())
                    yearless_title = action->title;
                continue;
            }
            if (std::none_of(picked_by_year.begin(), picked_by_year.end(), [&](const auto& p) {
                    return p.first == action->year;
                }))
                picked_by_year.emplace_back(action->year, action->title);
        }
        // A second pass is needed because a later action can settle the year of an earlier one:
        // with "Dark" followed by "Dark (2017)", the first takes 2017 only once the whole group
        // has been seen.
        for (auto* action : members) {
            std::string title;
            std::string year;
            if (!action->year.empty()) {
                year = action->year;
                for (const auto& [y, t] : picked_by_year)
                    if (y == year)
                        title = t;
            } else if (picked_by_year.size() == 1) {
                year = picked_by_year.front().first;
                title = picked_by_year.front().second;
            } else {
                // With no year, or with several to choose from, yearless actions stay yearless and
                // share the first non-empty title found among them; picking one of several years
                // would be a guess.
                title = yearless_title;
            }
            if (!title.empty())
                action->title = title;
            if (!year.empty())
                action->year = year;
            // The merge key is rebuilt so that actions which have just received a year fall into
            // the same group as the dated ones. The action's own key is left alone, because
            // callers select by it.
            action->merge_key = action->media_type + "|" + action->title_key + "|" + action->year;
            action->target_parts = {format_title_year(action->title, action->year)};
            if (action->media_type == "show" && !action->season.empty())
                action->target_parts.push_back("Season " + action->season);
            action->target_path = joined(action->target_parts, " / ");
        }
    }
}

// Folds the actions into one entry for each merge key and sorts the entries by title and year. The
// merge keys must be final by now, so in the deep preset this has to run after the titles are
// unified.
std::vector<LayoutGroup> group_actions(const std::vector<LayoutAction>& actions)
{
    std::vector<LayoutGroup> groups;
    std::map<std::string, std::size_t> index_of;
    for (const auto& action : actions) {
        // The map stores positions and not pointers, since groups may reallocate as it grows. For
        // a new key, the current size is exactly the position the group pushed below will take.
        auto [it, fresh] = index_of.emplace(action.merge_key, groups.size());
        if (fresh) {
            LayoutGroup group;
            group.merge_key = action.merge_key;
            group.title = action.title;
            group.year = action.year;
            group.target_root = action.target_parts.empty() ? "" : action.target_parts.front();
            groups.push_back(std::move(group));
        }
        auto& group = groups[it->second];
        if (!action.season.empty() &&
            std::find(group.seasons.begin(), group.seasons.end(), action.season) == group.seasons.end())
            group.seasons.push_back(action.season);
        // Only the examples are capped; items goes on counting, so a group of 40 files shows 5
        // names and a count of 40.
        if (group.examples.size() < kGroupExamples)
            group.examples.push_back(action.original_name);
        ++group.items;
    }
    for (auto& group : groups) {
        std::sort(group.seasons.begin(), group.seasons.end());
        // One action adds at most one season, so a group with a single item is never flagged.
        group.would_merge = group.items > 1 || group.seasons.size() > 1;
    }
    std::vector<std::pair<std::pair<std::string, std::string>, LayoutGroup>> keyed;
    for (auto& group : groups)
        keyed.push_back({{text::casefold(group.title), group.year}, std::move(group)});
    std::stable_sort(
        keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LayoutGroup> out;
    for (auto& [key, group] : keyed)
        out.push_back(std::move(group));
    return out;
}

// Builds the whole plan on an open connection. It serves both the dialog and the apply step, so
// the same rows must give the same action keys, or a selection made on one preview would not match
// the next. Expects the media type and preset already normalised.
LayoutPreview preview_in_conn(sq::Database& db,
                              const IndexRef& index,
                              const std::string& folder,
                              const std::string& media_type,
                              const std::string& preset)
{
    const auto exts = media_exts_for_sort();
    LayoutPreview preview;
    preview.folder_id = folder;
    preview.media_type = media_type;
    preview.preset = preset;
    const auto children = child_folders(db, folder);
    // The full number of subfolders, whereas the examples below stop at 8 names.
    preview.child_folders_count = static_cast<std::int64_t>(children.size());
    for (std::size_t i = 0; i < children.size() && i < kChildExamples; ++i)
        preview.child_folder_examples.push_back(children[i].name);

    FolderLookup lookup;
    for (auto& unit : load_sort_units(db, index.keys, FolderId{folder})) {
        if (!allowed_media_ext(logical_ext_for_sort(unit.ext, unit.file_name, unit.caption), exts))
            continue;
        // Units for which no target can be worked out are left where they are and do not appear in
        // the preview.
        const auto target = parse_emby_unit_target(unit.file_name, unit.caption, unit.ext, media_type);
        if (!target)
            continue;
        LayoutAction action;
        action.kind = "file_move";
        // Built from the merge key as parsed, before the titles are unified. The unit key at the
        // end tells apart several files of the same title.
        action.key = target->merge_key + "|" + unit.unit_key;
        action.merge_key = target->merge_key;
        action.title_key = target->title_key;
        action.media_type = media_type;
        action.preset = preset;
        action.source = target->source;
        action.original_name = target->original_name;
        action.target_parts = target->path;
        action.target_path = joined(target->path, " / ");
        action.existing_path = existing_path(db, folder, target->path, lookup);
        action.title = target->title;
        action.year = target->year;
        action.season = target->season;
        // Moved last, because the lines above still read the unit's fields; the loop variable is a
        // non-const reference for this reason.
        action.unit = std::move(unit);
        preview.actions.push_back(std::move(action));
    }
    // Merges are appended after the file moves, and the apply step keeps this order. Titles are
    // unified over both kinds together, so a folder's year can also reach a yearless file of the
    // same title.
    if (preset == "deep") {
        for (auto& merge : folder_merge_actions(children, media_type, preset))
            preview.actions.push_back(std::move(merge));
        unify_titles(preview.actions);
    }
    preview.groups = group_actions(preview.actions);
    preview.actions_count = static_cast<std::int64_t>(preview.actions.size());
    for (const auto& action : preview.actions)
        ++(action.kind == "file_move" ? preview.file_actions_count : preview.folder_merge_actions_count);
    preview.merge_groups_count = std::count_if(
        preview.groups.begin(), preview.groups.end(), [](const LayoutGroup& g) { return g.would_merge; });
    return preview;
}

/// How an application runs: the job's (batches, logs, renames, progress) or the synchronous one.
struct ApplyMode
{
    // When set, work is committed in steps, each applied action is logged and folder merges
    // receive the source and target names for renaming. When unset, everything runs in one
    // transaction.
    bool job = false;
    // Null means the run cannot be stopped; in the same way, a null progress below means nothing
    // is reported.
    const StopToken* stop = nullptr;
    Progress* progress = nullptr;
};

// An empty selection means every action, not none. Keys that the new preview does not contain are
// dropped without being reported, so they do not count as changed.
std::vector<const LayoutAction*> selected_actions(const LayoutPreview& preview,
                                                  const std::set<std::string>& selected)
{
    std::vector<const LayoutAction*> out;
    for (const auto& action : preview.actions)
        if (selected.empty() || selected.contains(action.key))
            out.push_back(&action);
    return out;
}

/// Whether the folder is still active in `parent` under `name`.
bool folder_as_planned(sq::Database& db,
                       const std::string& id,
                       const std::string& parent,
                       const std::string& name)
{
    // An empty or null parent is read as the root id, matching the way the subfolders were listed;
    // otherwise folders directly under the root could seem to have moved.
    SQLite::Statement read(db,
                           "SELECT 1 FROM folders WHERE id = ? AND status = 'active' AND"
                           " COALESCE(NULLIF(parent_folders, ''), '0000000000') = ? AND name IS ?");
    read.bind(1, id);
    read.bind(2, parent);
    read.bind(3, name);
    return read.executeStep();
}

/// Whether the rows the action changes are still as the preview found them; another writer's move,
/// rename or trash since then stands, and the action is skipped.
bool action_as_planned(sq::Database& db,
                       const IndexRef& index,
                       const std::string& folder,
                       const LayoutAction& action)
{
    if (action.kind == "folder_merge")
        return !action.target_parts.empty() &&
               folder_as_planned(db, action.source_folder_id, folder, action.original_name) &&
               folder_as_planned(db, action.target_folder_id, folder, action.target_parts.front());
    // A file move without a unit counts as changed, which also guards the dereference of the unit
    // in the apply step.
    return action.unit && sort_unit_as_planned_in_conn(db, index.keys, *action.unit);
}

/// False when the action was skipped because its rows changed since the preview.
bool apply_action(sq::Database& db,
                  const IndexRef& index,
                  const std::string& folder,
                  const LayoutAction& action,
                  const ApplyMode& mode,
                  std::map<std::pair<std::string, std::string>, std::string>& folders,
                  std::set<std::string>& touched,
                  const Clock& clock)
{
    if (!action_as_planned(db, index, folder, action)) {
        logger()->warn("Ordina Jellyfin/Emby: elemento cambiato dopo l'anteprima, saltato key={} original={}",
                       action.key,
                       action.original_name);
        // Nothing has been written at this point, so a skipped action adds no touched folder and
        // creates no target folder.
        return false;
    }
    if (action.kind == "folder_merge") {
        MergeStats stats;
        std::optional<SeriesRenaming> renaming;
        if (mode.job)
            renaming = SeriesRenaming{action.original_name,
                                      action.target_parts.empty() ? "" : action.target_parts.front()};
        merge_folder_contents_in_conn(db,
                                      index.keys,
                                      action.source_folder_id,
                                      action.target_folder_id,
                                      stats,
                                      touched,
                                      renaming,
                                      clock);
        // The moved subfolders' paths follow their new parent, as after every folder merge.
        recompute_folder_paths(db, action.target_folder_id);
        if (mode.job)
            logger()->info("Ordina Jellyfin/Emby merge cartelle: preset={} source={} target={} key={}",
                           action.preset,
                           action.original_name,
                           action.target_path,
                           action.merge_key);
        return true;
    }
    // Walks down the target path, creating the levels that are missing, and ends with parent
    // holding the id of the deepest one. The map saves asking again for a folder already resolved;
    // its ids may belong to the open transaction, so the caller keeps them only after a commit.
    std::string parent = folder;
    for (const auto& name : action.target_parts) {
        auto it = folders.find({parent, name});
        if (it == folders.end())
            it = folders.emplace(std::pair{parent, name}, get_or_create_subfolder(db, parent, name, clock))
                     .first;
        parent = it->second;
    }
    const auto& unit = *action.unit;
    (void)move_sort_unit_db_in_conn(db, index.keys, unit, parent);
    // Both ends of the move need new counters. A unit without a parent id is counted under the
    // folder being sorted.
    touched.insert(unit.parent_id.empty() ? folder : unit.parent_id);
    touched.insert(parent);
    if (mode.job)
        logger()->info("Ordina Jellyfin/Emby: preset={} type={} original={} target={} normalized={} key={}",
                       action.preset,
                       action.media_type,
                       action.original_name,
                       action.target_path,
                       action.title_key,
                       action.merge_key);
    return true;
}

// Applies `todo` in write transactions: the job's of kLayoutCommitEvery applied actions (checked after file
// moves), else one. Each transaction re-checks every action against the rows before it writes (skipping
// those another writer changed since the preview) and recounts the folders it touched before it commits, so
// what an error or a stop leaves committed has exact counters. Returns the actions applied and skipped, or
// the first error.
Result<LayoutApplied> apply_actions(sq::Database& db,
                                    const IndexRef& index,
                                    const std::string& folder,
                                    const std::vector<const LayoutAction*>& todo,
                                    const ApplyMode& mode,
                                    const Clock& clock)
{
    const std::size_t total = todo.size();
    std::map<std::pair<std::string, std::string>, std::string> folders; // (parent, name) -> id, committed
    std::size_t next = 0;
    LayoutApplied applied;
    std::size_t last_report = 0;
    bool stopped = false;
    while (next < total && !stopped) {
        // Holds everything an attempt changes besides the database. The outer variables are
        // updated only after a commit, so a repeated or failed attempt cannot count actions twice
        // or keep ids of folders that were rolled back.
        struct Batch
        {
            std::map<std::pair<std::string, std::string>, std::string> folders;
            std::size_t end = 0;
            LayoutApplied applied;
            std::size_t last_report = 0;
            bool stopped = false;
        } batch;

        const auto body = [&](sq::Database& conn) {
            // A busy retry runs the whole batch again from the last commit.
            batch = Batch{folders, next, applied, last_report, false};
            std::set<std::string> touched;
            for (; batch.end < total; ++batch.end) {
                // Checked before each action, never in the middle of one. Breaking out still
                // reaches the recount below, so the actions already done in this batch are
                // committed with correct counters.
                if (mode.stop && mode.stop->stop_requested()) {
                    batch.stopped = true;
                    break;
                }
                const auto& action = *todo[batch.end];
                // Counted from 1 over the whole list and not within the batch, so progress
                // continues across commits: action 3 of 8 reports 3 * 100 / 8 = 37. The value is
                // capped at 99 because the job reports 100 itself when it ends.
                const std::size_t position = batch.end + 1;
                if (mode.progress &&
                    (position == 1 || position == total || position - batch.last_report >= kProgressEvery)) {
                    batch.last_report = position;
                    mode.progress->report(
                        std::min<int>(99, static_cast<int>(position * 100 / total)),
                        fmt::format("Elaborazione file {}/{}: {}", position, total, action.target_path));
                }
                if (!apply_action(conn, index, folder, action, mode, batch.folders, touched, clock)) {
                    batch.applied.changed_keys.push_back(action.key);
                    continue;
                }
                ++batch.applied.applied;
                // The count runs on across batches and covers applied actions only. Skipped ones
                // leave through the continue above, so a skip just after a commit does not trigger
                // another one. As merges come after all file moves and never end a batch, they are
                // all committed together in the last one.
                if (mode.job && action.kind == "file_move" &&
                    batch.applied.applied % kLayoutCommitEvery == 0) {
                    // The break bypasses the loop's own increment; without this line the next
                    // batch would start with the action just applied.
                    ++batch.end;
                    break;
                }
            }
            // The recount gets a fresh stop token on purpose: a stop request must not cut it
            // short, or the moves would be committed with outdated counters. Throwing rolls the
            // batch back and carries the error out of the transaction.
            const std::vector<std::string> recount(touched.begin(), touched.end());
            if (auto done = storage::index::recount_touched_folders(
                    conn, recount, storage::index::RecountScope::touched, StopToken{});
                !done.ok())
                throw sq::TransactionAbort(done.error());
        };
        // An error ends the whole run here. Batches committed earlier stay in place, but their
        // count is not returned with the error.
        QV_TRY_VOID(sq::write_transaction(db, body));
        folders = std::move(batch.folders);
        next = batch.end;
        applied = batch.applied;
        last_report = batch.last_report;
        stopped = batch.stopped;
    }
    return applied;
}

} // namespace

// Opens its own connection and turns exceptions thrown while reading into an error result, so
// callers only have to check the result.
Result<LayoutPreview> preview_sort_for_emby_jellyfin(const IndexRef& index,
                                                     const FolderId& folder,
                                                     std::string_view media_type,
                                                     std::string_view preset)
{
    QV_TRY(auto db, get_db_connection(index.db_path, kPreviewTimeoutSeconds));
    try {
        return preview_in_conn(
            *db, index, folder_or_root(folder).value, normal_media_type(media_type), normal_preset(preset));
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

Result<LayoutApplied> sort_for_emby_jellyfin(const IndexRef& index,
                                             const FolderId& folder,
                                             std::string_view media_type,
                                             std::string_view preset,
                                             const std::set<std::string>& selected_keys,
                                             const Clock& clock)
{
    // The plan is computed afresh, so the caller passes only keys and never a stored plan. From
    // here on the preview's folder id is used, as it is already resolved to the root where that
    // applies.
    QV_TRY(const auto preview, preview_sort_for_emby_jellyfin(index, folder, media_type, preset));
    const auto todo = selected_actions(preview, selected_keys);
    if (todo.empty())
        return LayoutApplied{};
    QV_TRY(auto db, get_db_connection(index.db_path, kApplyTimeoutSeconds));
    // The default mode has no job, stop or progress, so all the actions share one transaction:
    // they are either all committed or, on an error, none are.
    return apply_actions(*db, index, preview.folder_id, todo, ApplyMode{}, clock);
}

SortFilesEmbyThread::SortFilesEmbyThread(IndexRef index,
                                         FolderId folder,
                                         std::string media_type,
                                         std::string preset,
                                         std::set<std::string> selected_keys,
                                         const Clock& clock)
    : m_index(std::move(index))
    , m_folder(std::move(folder))
    , m_media_type(std::move(media_type))
    , m_preset(std::move(preset))
    , m_selected(std::move(selected_keys))
    , m_clock(clock)
{}

// Runs the same steps as the synchronous call, but stoppable and with progress. Each way out
// reports 100, so a listener always sees the end, whether it is an error, an empty plan or a
// finished run.
Result<LayoutApplied> SortFilesEmbyThread::run(const StopToken& stop, Progress& progress)
{
    const auto fail = [&](const Error& error) -> Result<LayoutApplied> {
        progress.report(100, fmt::format("Errore: {}", error.message));
        return error;
    };
    // Opened before the preview, which uses a connection of its own, so an index that cannot be
    // opened ends the job before any planning is done.
    auto db = get_db_connection(m_index.db_path, kApplyTimeoutSeconds);
    if (!db.ok())
        return fail(db.error());
    const auto preview = preview_sort_for_emby_jellyfin(m_index, m_folder, m_media_type, m_preset);
    if (!preview.ok())
        return fail(preview.error());
    const auto todo = selected_actions(*preview, m_selected);
    if (todo.empty()) {
        progress.report(100, "Nessun file da ordinare.");
        return LayoutApplied{};
    }
    const auto applied =
        apply_actions(**db, m_index, preview->folder_id, todo, ApplyMode{true, &stop, &progress}, m_clock);
    if (!applied.ok())
        return fail(applied.error());
    // A stopped run also ends here: it is not an error, and the number shown is what was committed
    // up to then. Folder merges count as one each, like file moves.
    progress.report(100,
                    applied->changed_keys.empty()
                        ? fmt::format("Completato. Spostati: {}", applied->applied)
                        : fmt::format("Completato. Spostati: {}, saltati perché cambiati nel frattempo: {}",
                                      applied->applied,
                                      applied->changed_keys.size()));
    return applied;
}

} // namespace qv::file_manager::organiser
