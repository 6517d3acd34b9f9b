/*
 * Plans new names, and if wanted folders, for the media files of an index folder, and writes that
 * plan to the index. A preview loads the sort units of the folder (and of those below it when
 * "recursive" is set) and hands each to a Planner, which turns it into an action, a review item or
 * just a count. An apply does not take over an earlier preview: it runs the planning again with
 * the same settings, picks actions by key and gives them to a Writer. Planner and Writer share the
 * conflict check: the Planner also consults the names it has promised so far, while the Writer
 * relies on what earlier actions already wrote. Writes go in batches, each its own transaction
 * with its own folder recount, so a stop or an error keeps the batches committed before it.
 */
#include "file_manager/organiser/media_rename.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "file_manager/logical_names.h"
#include "file_manager/moves.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "file_manager/organiser/title_helpers.h"
#include "storage/index/folder_counters.h"
#include "storage/index/folder_names.h"
#include "storage/index/touched_recount.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager::organiser {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace sq = storage::sqlite;

constexpr double kMediaRenameTimeoutSeconds = 120.0;
// Limits the status text only; the action still carries the full list of folder renames.
constexpr std::size_t kMaxListedFolderRenames = 3;
// As a status prefix without a colon this marks a clash under the "error" strategy. The automatic
// rename uses "Conflitto:" instead, and apply_media_renames tells the two apart by that colon, so
// both texts must change together.
constexpr std::string_view kConflict = "Conflitto";

using PreviewReport = std::function<void(std::int64_t done, std::int64_t total, std::string_view text)>;

// The root may be stored as an empty id or as ROOT_FOLDER_ID. Parents go through here before they
// are compared, or a file in the root would look as if it had to move to the root.
std::string root_if_empty(std::string_view id)
{
    return id.empty() ? std::string(ROOT_FOLDER_ID) : std::string(id);
}

// The separator is added once the output has text, so empty parts at the start leave no stray
// separator.
std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

// Pads but does not cut: 3 gives "03" and 112 gives "112".
std::string two_digits(std::int64_t n)
{
    return fmt::format("{:02d}", n);
}

// Each counter that bump() raises must be listed here, because bump() reads the old number first
// and a missing key would make that read throw. ordered_json keeps this order in the output.
ordered_json base_stats()
{
    ordered_json stats;
    for (const char* key : {"scanned",
                            "media_files",
                            "actions",
                            "needs_review",
                            "unchanged",
                            "skipped_non_media",
                            "skipped_unmatched",
                            "skipped_no_tmdb",
                            "source_catalog",
                            "source_rules",
                            "source_manual",
                            "probe_requested",
                            "probe_ffprobe",
                            "probe_estimated",
                            "probe_unavailable",
                            "canceled"})
        stats[key] = 0;
    return stats;
}

void bump(ordered_json& stats, const char* key)
{
    stats[key] = stats[key].get<std::int64_t>() + 1;
}

// One folder with its path names and its units, loaded before planning starts so that the total is
// known for the progress.
struct ScannedFolder
{
    std::string id;
    std::vector<std::string> names;
    std::vector<SortUnit> units;
};

// Status of an action without a conflict. One folder rename and one missing level give "Rinomina
// cartelle: Old -> New; Crea: Season 01"; with nothing to rename or create it is "Pronto".
std::string folder_status(const TreeTarget& tree, const std::vector<std::string>& parts)
{
    std::vector<std::string> pieces;
    if (!tree.folder_renames.empty()) {
        std::vector<std::string> pairs;
        for (std::size_t i = 0; i < tree.folder_renames.size() && i < kMaxListedFolderRenames; ++i)
            pairs.push_back(tree.folder_renames[i].old_name + " -> " + tree.folder_renames[i].new_name);
        pieces.push_back("Rinomina cartelle: " + joined(pairs, ", "));
    }
    std::vector<std::string> missing;
    for (const auto& entry : tree.existing_path)
        if (!entry.exists)
            missing.push_back(entry.name);
    (void)parts;
    if (!missing.empty())
        pieces.push_back("Crea: " + joined(missing, " / "));
    return pieces.empty() ? std::string("Pronto") : joined(pieces, "; ");
}

/// The planning of one preview: counts, review items and the names already promised per target folder.
class Planner
{
public:
    // m_needs_probe is worked out from m_settings, not from the parameter, which has been moved
    // from by then. This relies on m_settings being declared before m_needs_probe.
    Planner(sq::Database& db,
            const IndexRef& index,
            std::string folder,
            json settings,
            const MediaRenameContext& context)
        : m_db(db)
        , m_index(index)
        , m_folder(std::move(folder))
        , m_settings(std::move(settings))
        , m_context(context)
        , m_needs_probe(media_rename_settings_need_probe(m_settings))
        , m_exts(media_exts_for_sort())
    {
        m_preview.folder_id = m_folder;
        m_preview.settings = m_settings;
        m_preview.stats = base_stats();
        m_preview.stats["probe_requested"] = m_needs_probe ? 1 : 0;
    }

    [[nodiscard]] bool needs_probe() const { return m_needs_probe; }

    void plan(const ScannedFolder& folder, const SortUnit& unit);

    // Moves the preview out, so the planner must not be used afterwards. After a stop the preview
    // holds what was planned up to then. "actions" also counts the unchanged files that were
    // listed on request.
    MediaRenamePreview finish(bool canceled)
    {
        m_preview.canceled = canceled;
        m_preview.stats["canceled"] = canceled ? 1 : 0;
        m_preview.stats["actions"] = m_preview.actions.size();
        m_preview.stats["needs_review"] = m_preview.needs_review.size();
        return std::move(m_preview);
    }

    ordered_json& stats() { return m_preview.stats; }

private:
    // "skipped_unmatched" goes up once per unit sent to review, while "needs_review" is the length
    // of the list, set in finish(). The same counter also takes the units dropped by the "skip"
    // strategy, so the two numbers can differ.
    void review(const std::string& key,
                const std::string& kind,
                const std::string& logical,
                const std::string& source_path,
                const std::string& title,
                const std::string& year,
                std::int64_t season,
                std::int64_t episode,
                const std::vector<std::string>& missing)
    {
        media_rename_add_review(
            m_preview.needs_review, key, kind, logical, source_path, title, year, season, episode, missing);
        bump(m_preview.stats, "skipped_unmatched");
    }

    // The database, index and context are held by reference and must outlive the planner.
    sq::Database& m_db;
    const IndexRef& m_index;
    std::string m_folder;
    json m_settings;
    const MediaRenameContext& m_context;
    bool m_needs_probe;
    std::set<std::string> m_exts;
    // Names given to units earlier in this preview. The index cannot show them, since the renames
    // are not written yet; without this set two files could be promised the same name in one
    // folder.
    NameReservations m_reserved;
    MediaRenamePreview m_preview;
};

// Takes one unit through a fixed order: extension check, parse, override, template values,
// technical tags, target folder, free name, action. A unit can leave at several of these steps,
// and what it leaves behind is a counter, a review item or both.
void Planner::plan(const ScannedFolder& folder, const SortUnit& unit)
{
    const auto logical = logical_name_for_sort(unit.file_name, unit.caption, unit.ext);
    const auto ext = logical_ext_for_sort(unit.ext, unit.file_name, unit.caption);
    if (!allowed_media_ext(ext, m_exts)) {
        bump(m_preview.stats, "skipped_non_media");
        return;
    }
    bump(m_preview.stats, "media_files");
    auto source_parts = folder.names;
    source_parts.push_back(logical);
    const auto source_path = joined(source_parts, " / ");
    // The get<> calls throw on a missing or wrongly typed key, so the planner needs settings that
    // have gone through media_rename_settings, as run_preview does.
    const bool require_year = m_settings["require_year"].get<bool>();
    const auto mode = m_settings["mode"].get<std::string>();

    std::string kind;
    std::optional<MediaParsedName> series_parse;
    // In "auto" mode the series parse decides: a name that does not parse as an episode is planned
    // as a movie. The kind is settled before the override is looked up, so an override cannot
    // switch a unit from one kind to the other.
    if (mode == "auto") {
        series_parse = media_rename_parse_series(logical);
        kind = series_parse->type == "episode" ? "series" : "movie";
    } else {
        kind = mode;
    }

    MediaParsedName parsed;
    std::string review_title;
    std::string review_key;
    json override_record;
    // Captures by reference, so the year, season and episode are those at the time of the call,
    // after an override. The title is the one parsed before the override.
    const auto review_parsed = [&](const std::vector<std::string>& missing) {
        review(review_key,
               kind,
               logical,
               source_path,
               review_title,
               parsed.year,
               parsed.season_number,
               parsed.episode_number,
               missing);
    };
    if (kind == "series") {
        // Auto mode has parsed the name already; that result is used again.
        parsed = series_parse ? *series_parse : media_rename_parse_series(logical);
        review_title = parsed.series_title;
        const auto hint = media_rename_series_group_hint(logical, parsed);
        // The key is built from the name as parsed, before the override is applied, because the
        // override is found by this very key. Built afterwards, a corrected title or episode would
        // give another key and the override would no longer be found.
        review_key = media_rename_review_key("series", logical, review_title, parsed.episode_number, hint);
        override_record = media_rename_override_for_key(m_settings, review_key);
        parsed = media_rename_apply_override_to_parsed(parsed, override_record, "series");
        // Reached when the name holds no episode and the override did not supply one, for instance
        // with the mode set to "series" and a file without numbering.
        if (parsed.type != "episode") {
            const json seen{{"series_title", review_title},
                            {"season", parsed.season_number},
                            {"episode", parsed.episode_number},
                            {"year", parsed.year}};
            auto missing = media_rename_missing_fields(seen, "series", require_year);
            // A review item should name at least one field. If the fields look filled in but the
            // parse is still not an episode, season and episode are the ones asked for.
            if (missing.empty())
                missing = {"stagione", "episodio"};
            review_parsed(missing);
            return;
        }
    } else {
        parsed = media_rename_parse_movie(logical);
        // Falls back on the whole logical name, so the key and the review item have a title even
        // when the parse found none.
        review_title = !parsed.title.empty() ? parsed.title : logical;
        review_key = media_rename_review_key("movie", logical, review_title, 0, "");
        override_record = media_rename_override_for_key(m_settings, review_key);
        parsed = media_rename_apply_override_to_parsed(parsed, override_record, "movie");
    }

    // For a series this gives nothing when the season or the episode is not above 0. Season 2 with
    // episode 0 thus goes to review, with title, season and episode all listed as fields to fill
    // in.
    auto values = media_rename_values_from_catalog(parsed, logical, kind, ext);
    if (!values) {
        std::vector<std::string> missing =
            kind == "series" ? std::vector<std::string>{"titolo serie", "stagione", "episodio"}
                             : std::vector<std::string>{"titolo film"};
        if (require_year)
            missing.emplace_back("anno");
        review_parsed(missing);
        return;
    }
    // The override was applied to the parsed name above and is applied here to the template values
    // too. original_name is set again after it, because media_rename_target_from_values falls back
    // on that entry when no new name is made.
    if (!override_record.empty())
        values = media_rename_apply_override_to_values(*values, override_record);
    (*values)["original_name"] = logical;
    values = media_rename_add_specs_to_values(m_db, unit, logical, *values, m_needs_probe, m_context.links);
    const auto probe_source = media_rename_value_text(*values, "probe_source");
    const auto probe_status = media_rename_value_text(*values, "probe_status");
    // Exactly one of the three probe counters goes up for a unit that gets this far with probing
    // on. They are raised before the check for missing fields, so units that end in review are
    // counted as well. The "unavailable" case is recognised by its Italian status text.
    if (m_needs_probe) {
        if (probe_source == "ffprobe")
            bump(m_preview.stats, "probe_ffprobe");
        else if (probe_status.find("non disponibile") != std::string::npos)
            bump(m_preview.stats, "probe_unavailable");
        else
            bump(m_preview.stats, "probe_estimated");
    }
    // Checks the final values, with override and tags included, so a field filled in by hand no
    // longer counts as missing.
    if (const auto missing = media_rename_missing_fields(*values, kind, require_year); !missing.empty()) {
        const auto values_title = media_rename_value_text(*values, "title");
        review(review_key,
               kind,
               logical,
               source_path,
               values_title.empty() ? review_title : values_title,
               media_rename_value_text(*values, "year"),
               media_rename_value_int(*values, "season"),
               media_rename_value_int(*values, "episode"),
               missing);
        return;
    }

    const auto [parts, file_name] = media_rename_target_from_values(m_settings, *values);
    const auto current = root_if_empty(unit.parent_id);
    TreeTarget tree;
    // Without folder creation the file stays where it is: the target is the current folder and
    // existing_path stays empty, which later tells the Writer to walk no path.
    if (m_settings["create_folders"].get<bool>()) {
        tree = media_rename_resolve_tree_target_in_conn(m_db, m_folder, current, *values, parts);
    } else {
        tree.target_parent_id = current;
        tree.base_folder_id = current;
    }
    // The path is taken from the resolved tree and not from the template parts, so the preview
    // shows the levels that the resolver settled on.
    std::vector<std::string> target_parts;
    for (const auto& entry : tree.existing_path)
        target_parts.push_back(entry.name);
    // A folder still to be made has no id to look names up in, so the current folder stands in for
    // it. Clashes inside the new folder are caught through the reservation key.
    const std::string check_folder = !tree.target_parent_id.empty() ? tree.target_parent_id : current;
    // Names planned for one target folder are promised: a folder still to be made is named by its path.
    const std::string reservation_key = !tree.target_parent_id.empty()
                                            ? "id:" + tree.target_parent_id
                                            : "new:" + tree.base_folder_id + "/" + joined(target_parts, "/");
    // If two files both want "Show - S01E02.mkv" in the same planned folder, the first reserves it
    // and the second comes back with another name and changed set to true.
    auto [final_name, changed] = media_rename_next_logical_name(
        m_db, m_index.keys, unit, check_folder, file_name, &m_reserved, reservation_key);
    const auto strategy = m_settings["conflict_strategy"].get<std::string>();
    // Leaves before the reservation below, so a skipped file holds no name that a later file could
    // use.
    if (changed && strategy == "skip") {
        bump(m_preview.stats, "skipped_unmatched");
        return;
    }
    std::string status;
    // The wanted name is shown with its conflict mark and planning goes on, so the preview can
    // list all clashes at once. The refusal comes in apply_media_renames.
    if (changed && strategy == "error") {
        status = std::string(kConflict);
        final_name = file_name;
    } else if (changed) {
        status = "Conflitto: rinomina automatica";
    } else {
        status = folder_status(tree, target_parts);
    }
    // Must come before the check for unchanged files. A file that already has the right name may
    // be left out of the list, yet its name is taken and must not be promised to another unit.
    media_rename_reserve_name(m_reserved, reservation_key, unit, final_name);

    // Both the folder and the name must match. A target folder still to be made has an empty id,
    // which cannot equal the current one.
    const bool unchanged = tree.target_parent_id == current && final_name == logical;
    MediaRenameAction action;
    // Counted in either case, but listed only if the settings ask for it, and then unticked.
    if (unchanged) {
        bump(m_preview.stats, "unchanged");
        if (!m_settings["include_unchanged"].get<bool>())
            return;
        status = "Gia' corretto";
        action.selected = false;
    }
    // Added to whatever status was chosen, so a ready file may read "Pronto · tag stimati (tag
    // tecnici stimati)". Code that tests a status must look at its start and not compare the whole
    // text.
    if (m_needs_probe && probe_source != "ffprobe")
        status += " · tag stimati (" +
                  (probe_status.empty() ? std::string("tag tecnici stimati") : probe_status) + ")";

    // The key depends on the unit and the kind, not on the target name. The fresh plan made by the
    // apply therefore finds the same action even if its target has changed since the preview,
    // while a file now planned as another kind gets a new key. The first 16 hex digits, 64 bits of
    // the SHA-1, are kept.
    action.key = "rename|" + crypto::to_hex(crypto::sha1(sort_unit_key(unit) + "|" + kind)).substr(0, 16);
    action.media_type = kind;
    action.source = media_rename_value_text(override_record, "source") == "manual" ? "manual" : "rules";
    action.review_key = review_key;
    action.source_parent_id = current;
    action.source_path = source_path;
    action.original_name = logical;
    action.target_folder_parts = target_parts;
    action.target_base_folder_id = tree.base_folder_id;
    // target_name is the name the template asked for, final_name the one left after the conflict
    // check. The Writer starts again from target_name.
    action.target_name = file_name;
    action.final_name = final_name;
    auto target_path = target_parts;
    target_path.push_back(final_name);
    action.target_path = joined(target_path, " / ");
    action.target_parent_id = tree.target_parent_id;
    action.existing_path = tree.existing_path;
    action.folder_renames = tree.folder_renames;
    action.status = status;
    action.conflict_renamed = changed;
    action.unit = unit;
    action.tmdb_id = media_rename_value_text(*values, "tmdb_id");
    action.title = kind == "series" ? media_rename_value_text(*values, "series_title")
                                    : media_rename_value_text(*values, "movie_title");
    action.season = media_rename_value_int(*values, "season");
    action.episode = media_rename_value_int(*values, "episode");
    // Reads action.source, so it has to stay above the move into the list.
    bump(m_preview.stats, action.source == "manual" ? "source_manual" : "source_rules");
    m_preview.actions.push_back(std::move(action));
}

// Shared by the preview and the apply, which differ only in how they turn the counts into a
// percentage. A stop gives back a partial preview marked as canceled, not an error; exceptions
// thrown while reading or planning become an Error.
Result<MediaRenamePreview> run_preview(const IndexRef& index,
                                       const FolderId& folder_arg,
                                       const json& settings_arg,
                                       const MediaRenameContext& context,
                                       const StopToken& stop,
                                       const PreviewReport& report)
{
    const auto settings = media_rename_settings(settings_arg);
    const auto folder = folder_or_root(folder_arg).value;
    QV_TRY(auto db, get_db_connection(index.db_path, kMediaRenameTimeoutSeconds));
    try {
        Planner planner(*db, index, folder, settings, context);
        report(0, 1, "Preparazione cartelle...");
        const auto folder_ids = settings["recursive"].get<bool>() ? walk_folders(*db, FolderId{folder})
                                                                  : std::vector<std::string>{folder};
        // All folders are loaded before the first unit is planned, so the progress has a true
        // total from the start. The price is that all units are in memory at once.
        std::vector<ScannedFolder> scanned;
        std::int64_t total = 0;
        for (const auto& id : folder_ids) {
            // A stop during loading leaves "scanned" at 0, because the total is stored only once
            // the last folder is in.
            if (stop.stop_requested())
                return planner.finish(true);
            ScannedFolder entry{id,
                                media_rename_folder_parts_in_conn(*db, id),
                                load_sort_units(*db, index.keys, FolderId{id})};
            total += static_cast<std::int64_t>(entry.units.size());
            scanned.push_back(std::move(entry));
        }
        planner.stats()["scanned"] = total;
        const std::string phase = planner.needs_probe() ? "Probe tag tecnici" : "Analisi media";
        std::int64_t done = 0;
        for (const auto& entry : scanned) {
            if (stop.stop_requested())
                return planner.finish(true);
            for (const auto& unit : entry.units) {
                if (stop.stop_requested())
                    return planner.finish(true);
                ++done;
                // Limits the reports: 25 units give reports at 1, 10, 20 and 25.
                if (done == 1 || done == total || done % 10 == 0)
                    report(done, total, fmt::format("{} {}/{}", phase, done, total));
                planner.plan(entry, unit);
            }
        }
        return planner.finish(false);
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

/// The apply's writes, one batch of 200 actions per transaction.
class Writer
{
public:
    // The columns are read once here, so the updates can fit a folders table with or without
    // "updated_at" without asking for each row. The database, index, clock and result are
    // references and must outlive the writer; the counters go straight into the caller's result.
    Writer(sq::Database& db,
           const IndexRef& index,
           const json& settings,
           const Clock& clock,
           MediaRenameApplyResult& result)
        : m_db(db)
        , m_index(index)
        , m_strategy(settings["conflict_strategy"].get<std::string>())
        , m_clock(clock)
        , m_result(result)
        , m_files_columns(table_columns(db, "files"))
        , m_folders_stamped(table_columns(db, "folders").contains("updated_at"))
    {}

    void apply(const MediaRenameAction& action);

    /// The folders touched since the last call, for the recount of the batch that touched them.
    [[nodiscard]] std::vector<std::string> take_touched()
    {
        // The set holds a folder once however many actions touched it. Clearing it keeps the next
        // batch from counting the same folders again for no reason.
        std::vector<std::string> out(m_touched.begin(), m_touched.end());
        m_touched.clear();
        return out;
    }

private:
    void rename_folder(const FolderRename& rename);

    sq::Database& m_db;
    const IndexRef& m_index;
    std::string m_strategy;
    const Clock& m_clock;
    MediaRenameApplyResult& m_result;
    ColumnSet m_files_columns;
    bool m_folders_stamped;
    // Lives for the whole run, across batches, unlike m_touched, which is emptied for each one.
    std::set<std::string> m_renamed_folders;
    std::set<std::string> m_touched;
};

// Renames a folder if it is still as planned. In the other cases it returns without an error and
// the action that asked for it goes on.
void Writer::rename_folder(const FolderRename& rename)
{
    // Actions for several episodes of one series can carry the same folder rename. The id is noted
    // before the checks below, so a rename that was refused once is not tried again in this run.
    if (!m_renamed_folders.insert(rename.folder_id).second)
        return;
    const auto new_name = media_rename_sanitize_component(rename.new_name, "Cartella");
    SQLite::Statement current(m_db,
                              "SELECT name, parent_folders FROM folders WHERE id = ? AND status = 'active'");
    current.bind(1, rename.folder_id);
    // No row means that the folder is gone or no longer active.
    if (!current.executeStep())
        return;
    const auto name = current.getColumn(0).isNull() ? std::string() : current.getColumn(0).getString();
    const auto parent = current.getColumn(1).isNull() ? std::string() : current.getColumn(1).getString();
    if (name == new_name)
        return;
    // Renamed or moved by someone else since the plan: theirs stands.
    if (name != rename.old_name || root_if_empty(parent) != root_if_empty(rename.parent_id)) {
        log::get("file_manager")
            ->warn("Rinomina media: cartella cambiata dopo l'anteprima, lasciata com'e' folder={}",
                   rename.folder_id);
        return;
    }
    // Another active folder under the same parent already has the new name. Renaming would leave
    // two siblings with one name, so the folder keeps its old one.
    if (const auto sibling = storage::index::find_active_folder_by_name(m_db, parent, new_name);
        sibling && *sibling != rename.folder_id)
        return;
    SQLite::Statement update(m_db,
                             m_folders_stamped ? "UPDATE folders SET name = ?, updated_at = ? WHERE id = ?"
                                               : "UPDATE folders SET name = ? WHERE id = ?");
    update.bind(1, new_name);
    // The id is the last parameter in both statements, so its position shifts from 2 to 3 when the
    // time, in whole seconds since the epoch, is written too.
    if (m_folders_stamped) {
        update.bind(2,
                    static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  m_clock.system_now().time_since_epoch())
                                                  .count()));
        update.bind(3, rename.folder_id);
    } else {
        update.bind(2, rename.folder_id);
    }
    update.exec();
    // Must follow the update, since the paths have to be rebuilt from the new name.
    recompute_folder_paths(m_db, rename.folder_id);
    ++m_result.renamed_folders;
    m_touched.insert(rename.folder_id);
    m_touched.insert(root_if_empty(parent));
}

// Writes one action inside the transaction opened by apply_media_renames. The order matters: the
// unit is checked first, folders are renamed and made next, and only then is the name tested
// against the folder the file will really be in.
void Writer::apply(const MediaRenameAction& action)
{
    const auto& unit = action.unit;
    // Moved, renamed or trashed by another writer since the plan: the plan no longer describes it.
    if (!sort_unit_as_planned_in_conn(m_db, m_index.keys, unit)) {
        // Only this kind of skip records its key, so the caller can name the files that changed
        // meanwhile. A skip caused by a name clash raises the counter alone.
        ++m_result.skipped;
        m_result.changed_keys.push_back(action.key);
        log::get("file_manager")
            ->warn("Rinomina media: file cambiato dopo l'anteprima, saltato key={} name={}",
                   action.key,
                   action.original_name);
        return;
    }
    const auto current = root_if_empty(unit.parent_id);
    // With path parts the walk below starts from the base folder; without them the file keeps its
    // current folder.
    std::string folder =
        !action.target_folder_parts.empty() ? root_if_empty(action.target_base_folder_id) : current;
    // Runs before the path is walked, so a part that carries the new name finds the renamed folder
    // instead of making a second one beside it.
    for (const auto& rename : action.folder_renames)
        rename_folder(rename);
    m_touched.insert(folder);
    // Each part is looked up under the folder found for the part before it. With parts "Show" and
    // "Season 01", and only "Show" present, one folder is made and created_folders goes up by 1.
    // The lookup comes first because afterwards the folder exists either way.
    for (const auto& part : action.target_folder_parts) {
        const bool existed = storage::index::find_active_folder_by_name(m_db, folder, part).has_value();
        folder = get_or_create_subfolder(m_db, folder, part, m_clock);
        if (!existed)
            ++m_result.created_folders;
        m_touched.insert(folder);
    }
    // Prefers the name the template asked for over the one the preview settled on. If the clash
    // has gone since planning, the file gets its plain name.
    const std::string wanted = !action.target_name.empty()  ? action.target_name
                               : !action.final_name.empty() ? action.final_name
                                                            : unit.file_name;
    // Needs no reservations, unlike the Planner: names written by earlier actions are already in
    // the index on this connection, even before the commit.
    const auto [final_name, changed] =
        media_rename_next_logical_name(m_db, m_index.keys, unit, folder, wanted);
    if (changed && m_strategy == "skip") {
        ++m_result.skipped;
        return;
    }
    // Covers a clash that the plan did not show. The exception rolls back the open batch and ends
    // the run; batches committed earlier stay.
    if (changed && m_strategy == "error")
        throw sq::TransactionAbort(Error(ErrorCode::already_exists, "Conflitto nome per " + wanted));
    const auto logical = logical_name_for_sort(unit.file_name, unit.caption, unit.ext);
    // Compared with the logical name, the one the preview showed, and not with the raw file_name,
    // which can differ from it.
    if (final_name != logical)
        m_result.renamed += media_rename_update_unit_name_in_conn(
            m_db, m_files_columns, m_index.keys, unit, final_name, m_clock);
    // Both folders are noted for the recount, since the file leaves one and enters the other. A
    // move that reports no rows is not counted.
    if (folder != current && move_sort_unit_db_in_conn(m_db, m_index.keys, unit, folder) > 0) {
        ++m_result.moved;
        m_touched.insert(current);
        m_touched.insert(folder);
    }
    // Counts each action carried to its end, including one that had nothing left to rename or
    // move.
    ++m_result.processed;
}

/// Each batch recounts the folders it touched before it commits, so a kill or a failure between batches
/// leaves exact counters.
void recount_batch(sq::Database& db, const std::vector<std::string>& touched)
{
    if (touched.empty())
        return;
    // Gets a StopToken of its own, so a stop asked for by the user cannot cut the recount short
    // before the commit. A failed recount is turned into an exception so that the batch is rolled
    // back along with its counters.
    if (auto done = storage::index::recount_touched_folders(
            db, touched, storage::index::RecountScope::touched, StopToken{});
        !done.ok())
        throw sq::TransactionAbort(done.error());
}

} // namespace

ordered_json to_json(const MediaRenameAction& action)
{
    ordered_json existing = ordered_json::array();
    for (const auto& entry : action.existing_path) {
        ordered_json item{{"name", entry.name}, {"exists", entry.exists}};
        // A level still to be made has no id yet, so "id" and "renamed_from" are present only for
        // existing ones.
        if (entry.exists) {
            item["id"] = entry.id;
            item["renamed_from"] = entry.renamed_from;
        }
        existing.push_back(item);
    }
    ordered_json renames = ordered_json::array();
    for (const auto& rename : action.folder_renames)
        renames.push_back({{"folder_id", rename.folder_id},
                           {"parent_id", rename.parent_id},
                           {"old_name", rename.old_name},
                           {"new_name", rename.new_name}});
    // The unit is cut down to the fields listed here, plus its key. This is output for display:
    // the apply takes keys and plans again, so it does not need the unit back.
    return ordered_json{{"kind", action.kind},
                        {"key", action.key},
                        {"media_type", action.media_type},
                        {"source", action.source},
                        {"review_key", action.review_key},
                        {"source_parent_id", action.source_parent_id},
                        {"source_path", action.source_path},
                        {"original_name", action.original_name},
                        {"target_folder_parts", action.target_folder_parts},
                        {"target_base_folder_id", action.target_base_folder_id},
                        {"target_name", action.target_name},
                        {"final_name", action.final_name},
                        {"target_path", action.target_path},
                        {"target_parent_id", action.target_parent_id},
                        {"existing_path", existing},
                        {"folder_renames", renames},
                        {"status", action.status},
                        {"conflict_renamed", action.conflict_renamed},
                        {"unit",
                         {{"unit_key", sort_unit_key(action.unit)},
                          {"multipart", action.unit.multipart},
                          {"message_id", action.unit.message_id},
                          {"channel_id", action.unit.channel_id},
                          {"file_name", action.unit.file_name},
                          {"parent_id", action.unit.parent_id},
                          {"size", action.unit.size}}},
                        {"selected", action.selected},
                        {"tmdb_id", action.tmdb_id},
                        {"title", action.title},
                        {"season", action.season},
                        {"episode", action.episode}};
}

ordered_json to_json(const MediaRenamePreview& preview)
{
    ordered_json actions = ordered_json::array();
    for (const auto& action : preview.actions)
        actions.push_back(to_json(action));
    ordered_json review = ordered_json::array();
    for (const auto& item : preview.needs_review)
        review.push_back(to_json(item));
    // The settings go through text to become ordered_json. Their keys come out in alphabetical
    // order, because plain json keeps its keys sorted.
    ordered_json out{{"folder_id", preview.folder_id},
                     {"settings", ordered_json::parse(preview.settings.dump())},
                     {"actions", actions},
                     {"actions_count", preview.actions.size()},
                     {"needs_review", review},
                     {"stats", preview.stats}};
    // Present only when true; a reader must take a missing "canceled" as false.
    if (preview.canceled)
        out["canceled"] = true;
    return out;
}

ordered_json to_json(const MediaRenameApplyResult& result)
{
    ordered_json out{{"ok", result.ok},
                     {"folder_id", result.folder_id},
                     {"planned", result.planned},
                     {"processed", result.processed},
                     {"moved", result.moved},
                     {"renamed", result.renamed},
                     {"created_folders", result.created_folders},
                     {"renamed_folders", result.renamed_folders},
                     {"skipped", result.skipped},
                     {"changed_meanwhile", result.changed_keys},
                     {"errors", result.errors}};
    if (result.canceled)
        out["canceled"] = true;
    return out;
}

// Builds the values the templates draw on from the parsed name and the logical name alone; no
// lookup is made and the tmdb entries stay empty. Both kinds fill the same set of keys, so a
// template can use a field of the other kind and get an empty text or 0.
std::optional<json> media_rename_values_from_catalog(const MediaParsedName& parsed,
                                                     std::string_view logical_name,
                                                     std::string_view kind,
                                                     std::string_view ext)
{
    // The suffix carries its own space and brackets: 2010 gives " (2010)", and no year gives an
    // empty text, so a template needs no condition for it.
    const auto year = media_rename_year(parsed.year);
    json values{{"media_type", kind == "series" ? "series" : "movie"},
                {"year", year},
                {"year_suffix", year.empty() ? std::string() : " (" + year + ")"},
                {"tmdb_id", ""},
                {"tmdb", ""},
                {"tmdbTag", ""},
                {"tmdb_tag", ""},
                {"ext", text::to_lower_ascii(ext)},
                {"library_name", ""},
                {"original_name", std::string(logical_name)}};
    if (kind == "series") {
        // An episode name needs both numbers, so the caller gets no values rather than a name such
        // as S00E00.
        if (parsed.season_number <= 0 || parsed.episode_number <= 0)
            return std::nullopt;
        // The first title that is not empty wins: the series title, then the general title, then
        // one cleaned from the logical name.
        std::string series = !parsed.series_title.empty() ? parsed.series_title
                             : !parsed.title.empty()      ? parsed.title
                                                          : clean_catalog_title(logical_name);
        series = media_rename_clean_title(series, "Serie");
        // Episode 4 without a title becomes "Episodio 04". The same text is handed to the cleaning
        // step as its fallback.
        const auto fallback = "Episodio " + two_digits(parsed.episode_number);
        const auto episode_title =
            media_rename_clean_title(parsed.title.empty() ? fallback : parsed.title, fallback);
        values["series_title"] = series;
        values["movie_title"] = "";
        values["title"] = series;
        // Stored under two spellings, so a template may use either.
        values["episode_title"] = values["episodeTitle"] = episode_title;
        values["season"] = parsed.season_number;
        values["episode"] = parsed.episode_number;
        return values;
    }
    const auto title = media_rename_clean_title(
        !parsed.title.empty() ? parsed.title : clean_catalog_title(logical_name), "Film");
    values["series_title"] = "";
    values["movie_title"] = title;
    values["title"] = title;
    values["episode_title"] = values["episodeTitle"] = "";
    values["season"] = 0;
    values["episode"] = 0;
    return values;
}

// Turns values into folder parts and a file name. With "create_folders" off the parts stay empty;
// with "rename_files" off the name falls back on original_name, so a file can be moved without
// being renamed.
std::pair<std::vector<std::string>, std::string> media_rename_target_from_values(const json& settings_arg,
                                                                                 const json& values)
{
    // Normalises the settings again, since this function can be called directly and not just by
    // the Planner.
    const auto settings = media_rename_settings(settings_arg);
    const bool folders = settings["create_folders"].get<bool>();
    const bool files = settings["rename_files"].get<bool>();
    const auto tmpl = [&](const char* key) {
        return settings[key].get<std::string>();
    };
    const auto ext = media_rename_value_text(values, "ext");
    std::vector<std::string> parts;
    std::string name;
    if (media_rename_value_text(values, "media_type") == "series") {
        const auto series = media_rename_value_text(values, "series_title");
        const auto season = two_digits(media_rename_value_int(values, "season"));
        // A part that comes out empty is left out, which makes the path one level shorter instead
        // of adding a folder without a name.
        if (folders) {
            for (auto part :
                 {media_rename_format_template(
                      tmpl("series_folder_template"), values, series.empty() ? "Serie" : series),
                  media_rename_format_template(tmpl("season_folder_template"), values, "Season " + season)})
                if (!part.empty())
                    parts.push_back(part);
        }
        // The last argument is the plain form for the case where the template gives nothing
        // usable. For series "Show", season 1, episode 2 and ext ".mkv" it is "Show - S01E02.mkv".
        if (files)
            name = media_rename_format_template(
                tmpl("episode_file_template"),
                values,
                series + " - S" + season + "E" + two_digits(media_rename_value_int(values, "episode")) + ext);
    } else {
        const auto movie = media_rename_value_text(values, "movie_title");
        if (folders) {
            auto part = media_rename_format_template(
                tmpl("movie_folder_template"), values, movie.empty() ? "Film" : movie);
            if (!part.empty())
                parts.push_back(part);
        }
        if (files)
            name = media_rename_format_template(tmpl("movie_file_template"),
                                                values,
                                                movie + media_rename_value_text(values, "year_suffix") + ext);
    }
    if (name.empty())
        name = media_rename_value_text(values, "original_name");
    // Comes last, so a template that leaves out the extension, or a fallback name without one,
    // still goes through the extension check.
    return {parts, media_rename_ensure_ext(name, ext)};
}

Result<MediaRenamePreview> preview_media_renames(const IndexRef& index,
                                                 const FolderId& folder,
                                                 const json& settings,
                                                 const MediaRenameContext& context,
                                                 const StopToken& stop,
                                                 Progress& progress)
{
    return run_preview(
        index,
        folder,
        settings,
        context,
        stop,
        [&](std::int64_t done, std::int64_t total, std::string_view text) {
            // Integer percentage held at 99: 3 of 4 units give 75, and 4 of 4 give 99, because the
            // result is not back with the caller yet. A total of 0 gives 0 instead of a division
            // by zero.
            const auto percent = total > 0 ? std::min<std::int64_t>(99, done * 100 / total) : 0;
            progress.report(static_cast<int>(percent), text.empty() ? std::string_view("Analisi...") : text);
        });
}

// Plans afresh, keeps the chosen actions and writes them in batches. A stop gives back a result
// with ok false and canceled true, holding the counts reached so far; a failure gives back an
// Error without counts.
Result<MediaRenameApplyResult> apply_media_renames(const IndexRef& index,
                                                   const FolderId& folder_arg,
                                                   const json& settings_arg,
                                                   const std::vector<std::string>& selected_keys,
                                                   const MediaRenameContext& context,
                                                   const StopToken& stop,
                                                   Progress& progress)
{
    const auto settings = media_rename_settings(settings_arg);
    const auto folder = folder_or_root(folder_arg).value;
    // Blank keys are dropped. If nothing remains, the set is empty and the filter below takes all
    // actions, so a list of blank keys acts like no list.
    std::set<std::string, std::less<>> keys;
    for (const auto& key : selected_keys)
        if (!text::trim_ascii(key).empty())
            keys.insert(key);
    MediaRenameApplyResult result;
    result.folder_id = folder;
    progress.report(0, "Analisi: preparo il piano...");
    QV_TRY(auto preview,
           run_preview(index,
                       FolderId{folder},
                       settings,
                       context,
                       stop,
                       [&](std::int64_t done, std::int64_t total, std::string_view text) {
                           // Planning fills the bar from 0 to 30; the writing starts from 35.
                           const auto share = total > 0 ? std::min<std::int64_t>(30, done * 30 / total) : 0;
                           progress.report(static_cast<int>(share), "Analisi: " + std::string(text));
                       }));
    if (preview.canceled) {
        result.ok = false;
        result.canceled = true;
        return result;
    }
    // Pointers into preview.actions: that list must not be changed or moved while they are in use.
    // A selected key that the fresh plan no longer contains is passed over, so planned counts only
    // the actions found.
    std::vector<const MediaRenameAction*> chosen;
    for (const auto& action : preview.actions)
        if (keys.empty() || keys.contains(action.key))
            chosen.push_back(&action);
    result.planned = static_cast<std::int64_t>(chosen.size());
    if (chosen.empty())
        return result;
    // A conflict the plan already shows must not leave a run stopped halfway with some batches written.
    if (settings["conflict_strategy"].get<std::string>() == "error") {
        // Looks at the start of the status, because a note on estimated tags may follow the word.
        // "Conflitto:" is the automatic rename and does not stop the run.
        for (const auto* action : chosen)
            if (action->status.starts_with(kConflict) && !action->status.starts_with("Conflitto:")) {
                result.ok = false;
                result.errors = 1;
                return Error(ErrorCode::already_exists, "Conflitto nome per " + action->target_name);
            }
    }
    QV_TRY(auto db, get_db_connection(index.db_path, kMediaRenameTimeoutSeconds));
    std::optional<Error> failure;
    Writer writer(*db, index, settings, context.clock, result);
    try {
        // IMMEDIATE takes the write lock at the start. No other writer can then change a row
        // between the check that it is still as planned and the update.
        db->exec("BEGIN IMMEDIATE");
        try {
            const auto n = chosen.size();
            for (std::size_t i = 0; i < n; ++i) {
                // Leaves the loop without an error, so the actions already done in the open batch
                // are recounted and committed below.
                if (stop.stop_requested()) {
                    result.ok = false;
                    result.canceled = true;
                    break;
                }
                const auto& action = *chosen[i];
                // Multiplies before dividing, to keep the steps in whole numbers: 4 actions give
                // 50, 65, 80 and 95.
                const auto percent = std::min<std::size_t>(99, 35 + 60 * (i + 1) / n);
                progress.report(
                    static_cast<int>(percent),
                    fmt::format("Rinomina {}/{}: {}",
                                i + 1,
                                n,
                                action.target_path.empty() ? action.final_name : action.target_path));
                writer.apply(action);
                // The last action is left to the commit after the loop. With batches of 200 and
                // 400 actions, one commit happens here and one below, and no empty transaction is
                // opened in between.
                if ((i + 1) % kMediaRenameCommitEvery == 0 && i + 1 < n) {
                    // The recount has to come before the COMMIT, so the moved files and the
                    // counters of their folders become visible together.
                    recount_batch(*db, writer.take_touched());
                    db->exec("COMMIT");
                    db->exec("BEGIN IMMEDIATE");
                }
            }
            recount_batch(*db, writer.take_touched());
            db->exec("COMMIT");
        } catch (...) {
            // Undoes the open batch only. A failing ROLLBACK is swallowed here so that it cannot
            // replace the exception passed on below.
            try {
                db->exec("ROLLBACK");
            } catch (const std::exception&) {
                // the transaction is gone already; the first failure is the one reported
            }
            throw;
        }
    } catch (const sq::TransactionAbort& abort) {
        // Keeps the Error that was thrown, with its code and text, instead of translating it from
        // a general exception.
        failure = abort.error();
    } catch (const std::exception& e) {
        failure = sq::to_error(e);
    }
    // The writer still refers to this connection, so it must not be used from here on.
    db.reset();
    // The error is returned in place of the counters, although earlier batches may already be in
    // the index.
    if (failure) {
        log::get("file_manager")->error("Rinomina media non riuscita: {}", failure->message);
        return *failure;
    }
    return result;
}

} // namespace qv::file_manager::organiser
