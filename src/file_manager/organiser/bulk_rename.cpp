/*
 * Plans and applies bulk renames of files in the index. A Planner turns the selected units into
 * actions one by one, remembering the names it has promised so that later units avoid them.
 * Applying does not take a finished preview: it plans the same selection again, keeps the actions
 * whose keys were asked for, and writes them in batches, each in its own transaction. When a
 * journal is given, the plan is recorded before the first write and progress after each commit, so
 * an interrupted run can be recognised by its fingerprint and finished with the names it had
 * planned.
 */
#include "file_manager/organiser/bulk_rename.h"

#include <algorithm>
#include <map>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "file_manager/folder_ops.h"
#include "file_manager/organiser/bulk_rename_settings.h"
#include "storage/index/row_lookup.h"
#include "storage/media/bulk_rename_journal.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager::organiser {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace sq = storage::sqlite;

constexpr double kPreviewTimeoutSeconds = 60.0;
constexpr double kApplyTimeoutSeconds = 120.0;
// Last suffix bulk_rename_unique_name tries. Counting starts at 2, so the search ends after 9998
// candidates.
constexpr std::int64_t kLastFreeNumber = 9999;
// Marks a note from the name transform as a warning: the note is counted as one, and the prefix is
// cut off before the text joins the action's warnings.
constexpr std::string_view kWarning = "Avviso:";

/// (done, total, text) as the jobs report it before it becomes a percentage.
using Report = std::function<void(std::int64_t done, std::int64_t total, std::string_view text)>;

// An empty parent id means the root. Reservations are keyed by this value and the conflict query
// compares it with parent_id, so both need the real root id and not an empty string.
std::string folder_of(const BulkRenameUnit& unit)
{
    return unit.unit.parent_id.empty() ? std::string(ROOT_FOLDER_ID) : unit.unit.parent_id;
}

// A missing key and a value that is not a string both give an empty string, so neither an absent
// template value nor an odd entry in a stored selection throws.
std::string text_of(const json& values, std::string_view key)
{
    const auto found = values.find(key);
    return found != values.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Stays at 99 even when done equals total, because 100 is left to the closing message of each job:
// 1 of 3 gives 33, 3 of 3 gives 99. A total of 0 divides by 1.
int percent_of(std::int64_t done, std::int64_t total)
{
    return static_cast<int>(std::clamp<std::int64_t>(done * 100 / std::max<std::int64_t>(1, total), 0, 99));
}

// The key must already hold a number: reading a missing one as an integer throws. Add a new
// counter to base_stats before bumping it here.
void bump(ordered_json& stats, const char* key, std::int64_t by = 1)
{
    stats[key] = stats[key].get<std::int64_t>() + by;
}

// Starts the counters at 0 for bump. The exception is already_renamed, which the Planner adds only
// when it is given a run to continue.
ordered_json base_stats(const json& settings)
{
    ordered_json stats;
    for (const char* key : {"selected", "actions", "unchanged", "conflicts", "warnings", "errors"})
        stats[key] = 0;
    stats["probe_requested"] = bulk_rename_settings_need_probe(settings);
    stats["probe_tags"] = bulk_rename_requested_probe_aliases(settings);
    stats["probe_tag_labels"] = bulk_rename_probe_tag_labels(settings);
    for (const char* key : {"probe_ffprobe", "probe_estimated", "probe_unavailable", "probe_missing_values"})
        stats[key] = 0;
    stats["canceled"] = false;
    return stats;
}

/// The action of a unit named `name` that wants `wanted`, not yet selected (its final name still `name`).
BulkRenameAction unchanged_action(const BulkRenameUnit& unit, const std::string& name, std::string wanted)
{
    BulkRenameAction action;
    action.key = bulk_rename_unit_key(unit);
    action.source_parent_id = folder_of(unit);
    action.original_name = name;
    action.wanted_name = std::move(wanted);
    action.final_name = name;
    action.multipart = unit.unit.multipart;
    // Uses move_parts when it is filled and parts otherwise. to_json makes the same choice, so for
    // a multipart unit the count agrees with the list it writes.
    action.parts_count =
        unit.unit.multipart
            ? static_cast<std::int64_t>(
                  (unit.unit.move_parts.empty() ? unit.unit.parts : unit.unit.move_parts).size())
            : 1;
    action.unit = unit;
    return action;
}

/// The preview's work for one run: the selection's rows and the names promised so far per folder.
class Planner
{
public:
    // Keeps references to db, index and context, which must outlive the planner. `run` may be
    // null, and its items are copied. The settings must be normalised already, since "operation"
    // is read as a string and anything else there throws.
    Planner(sq::Database& db,
            const IndexRef& index,
            json settings,
            const MediaRenameContext& context,
            const storage::media::BulkRenameRun* run)
        : m_db(db)
        , m_index(index)
        , m_settings(std::move(settings))
        , m_context(context)
        , m_template(m_settings["operation"].get<std::string>() == "template")
        , m_probe(bulk_rename_settings_need_probe(m_settings))
    {
        m_preview.settings = m_settings;
        m_preview.stats = base_stats(m_settings);
        if (run != nullptr) {
            for (const auto& item : run->items)
                m_journal.emplace(item.key, item);
            m_preview.stats["resumed_run"] = ordered_json{{"total", run->total}, {"finished", run->finished}};
            m_preview.stats["already_renamed"] = 0;
        }
    }

    [[nodiscard]] bool probe() const { return m_probe; }

    // Must run before the first plan call: it fills the units and the rowids that the conflict
    // checks leave out. With an empty m_selected_rows, each selected file would count as an
    // obstacle to the others.
    void load(const std::vector<BulkRenameSelection>& selected)
    {
        m_units = bulk_rename_load_selected_units(m_db, m_index.keys, selected);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& unit : m_units)
            for (auto& pair : bulk_rename_unit_refs(unit))
                pairs.push_back(std::move(pair));
        m_selected_rows = bulk_rename_selected_rowids(m_db, m_index.keys, pairs);
        m_preview.stats["selected"] = m_units.size();
    }

    [[nodiscard]] const std::vector<BulkRenameUnit>& units() const { return m_units; }

    BulkRenameAction plan(const BulkRenameUnit& unit, std::int64_t position);
    /// A unit of the journal's run: the name that run planned for it, never a new numbering.
    std::optional<BulkRenameAction> plan_from_journal(const BulkRenameUnit& unit);

    // Moves the preview out, so it is the planner's last call. After a stop it holds the actions
    // planned up to then.
    BulkRenamePreview finish(bool canceled)
    {
        m_preview.canceled = canceled;
        m_preview.stats["canceled"] = canceled;
        m_preview.stats["actions"] = m_preview.actions.size();
        return std::move(m_preview);
    }

    void keep(BulkRenameAction action) { m_preview.actions.push_back(std::move(action)); }

    [[nodiscard]] std::int64_t actions() const { return static_cast<std::int64_t>(m_preview.actions.size()); }

private:
    sq::Database& m_db;
    const IndexRef& m_index;
    // Declared before m_template and m_probe because their initialisers read it, and members are
    // initialised in declaration order.
    json m_settings;
    const MediaRenameContext& m_context;
    bool m_template;
    bool m_probe;
    std::vector<BulkRenameUnit> m_units;
    // Rows of the selection itself do not block a name, since they are due to be renamed too:
    // a.txt can become b.txt while b.txt becomes c.txt. If b.txt then wants to keep its name,
    // m_reserved shows it as taken by the first unit.
    std::set<std::int64_t> m_selected_rows;
    // Grows with each planned unit, so the outcome depends on the order of the units. If two units
    // in one folder both want film.mkv, the first gets it and the second meets a conflict,
    // although no row in the table has that name yet.
    NameReservations m_reserved;
    BulkRenamePreview m_preview;
    std::map<std::string, storage::media::BulkRenameJournalItem, std::less<>> m_journal;
};

// Gives nullopt when there is no run or the run did not plan this unit, and plan then works the
// name out afresh.
std::optional<BulkRenameAction> Planner::plan_from_journal(const BulkRenameUnit& unit)
{
    const auto found = m_journal.find(bulk_rename_unit_key(unit));
    if (found == m_journal.end())
        return std::nullopt;
    const auto& item = found->second;
    auto& stats = m_preview.stats;
    const auto current = bulk_rename_display_name(unit);
    const auto folder = folder_of(unit);
    BulkRenameAction action = unchanged_action(unit, current, item.to);
    // The present name shows how far the run got. For a recorded a.mkv → b.mkv, a unit now called
    // b.mkv is done, one still called a.mkv is pending, and one called c.mkv was changed by
    // someone else and is left alone. A pending unit whose name has been taken meanwhile is
    // skipped and not numbered, because a number would depart from the recorded plan.
    if (current == item.to) {
        // Renamed by that run already: running the same rename again changes nothing.
        action.status = "Invariato";
        bump(stats, "unchanged");
        bump(stats, "already_renamed");
    } else if (current != item.from) {
        action.status = "Saltato: cambiato dopo la rinomina interrotta";
    } else if (bulk_rename_logical_conflicts(m_db, unit, folder, item.to, m_selected_rows, m_reserved)) {
        action.status = "Saltato: conflitto";
        bump(stats, "conflicts");
    } else {
        action.status = "Pronto";
        action.final_name = item.to;
        action.selected = true;
    }
    // Reserves a name in every branch. A skipped or finished unit has its current name as
    // final_name, so units planned later cannot be given it.
    media_rename_reserve_name(m_reserved, folder, unit.unit, action.final_name);
    return action;
}

// Position is the unit's zero-based place among the loaded units and goes to the transform as it
// is. A new name passes through template values, transform, cleaning and then the conflict search.
// The status text set here is more than display: write_actions decides by its first words what to
// write, so the wording of the two must change together.
BulkRenameAction Planner::plan(const BulkRenameUnit& unit, std::int64_t position)
{
    // A unit from the journal returns before the transform, so its name does not depend on
    // position or on values read now. It also gets none of the template fields filled in below.
    if (auto journaled = plan_from_journal(unit))
        return std::move(*journaled);
    auto& stats = m_preview.stats;
    const auto old_name = bulk_rename_display_name(unit);
    const auto folder = folder_of(unit);
    json values = json::object();
    if (m_template)
        values = bulk_rename_template_values(m_db, unit, old_name, position, m_settings, m_context.links);
    const auto named = bulk_rename_transform_name(old_name, position, m_settings, values, m_context.clock);
    const auto validation = bulk_rename_validate_unit(unit);

    BulkRenameAction action = unchanged_action(
        unit, old_name, bulk_rename_sanitize_filename(named.name, old_name.empty() ? "file" : old_name));
    action.errors = validation.errors;

    // A unit with errors skips the conflict search. It stays unselected, with its old name as
    // final_name.
    if (!validation.errors.empty()) {
        action.status = "Errore: " + text::join(validation.errors, "; ");
        bump(stats, "errors");
    } else if (named.note.starts_with("Regex non valida: ")) {
        action.status = named.note;
        action.errors.push_back(named.note);
        bump(stats, "errors");
    } else {
        // `numbered` says that the wanted name was taken. The strategy is looked at only in that
        // case; a name that is free is used whatever the strategy.
        const auto [final_name, numbered] =
            bulk_rename_unique_name(m_db, unit, folder, action.wanted_name, m_selected_rows, m_reserved);
        if (numbered) {
            bump(stats, "conflicts");
            // "skip" and "error" differ only in the status text, and write_actions counts both as
            // skipped. With other values the unit takes the numbered name.
            const auto strategy = m_settings["conflict_strategy"].get<std::string>();
            // Under "skip" and "error" the unit keeps its name, and that name stays taken.
            if (strategy == "skip") {
                action.status = "Saltato: conflitto";
            } else if (strategy == "error") {
                action.status = "Conflitto";
            } else {
                action.status = "Conflitto: rinomina automatica";
                action.final_name = final_name;
                action.selected = true;
                action.conflict_renamed = true;
            }
        } else if (final_name == old_name) {
            // A note from the transform replaces the plain status, here and in the branch below,
            // so the reason for an unchanged or unusual name reaches the user.
            action.status = named.note.empty() ? std::string("Invariato") : named.note;
            bump(stats, "unchanged");
        } else {
            action.status = named.note.empty() ? std::string("Pronto") : named.note;
            action.final_name = final_name;
            action.selected = true;
        }
        if (named.note.starts_with(kWarning))
            bump(stats, "warnings");
    }
    if (!validation.warnings.empty()) {
        bump(stats, "warnings");
        const auto text = "Avviso: " + text::join(validation.warnings, "; ");
        // Only a plain "Pronto" is replaced. Other statuses keep their beginning and get the
        // warning appended, as in "Conflitto · Avviso: …", so write_actions can still recognise
        // them by prefix.
        action.status = action.status == "Pronto" ? text : action.status + " · " + text;
    }
    // Tests the validation errors and not action.errors: a unit whose regex is invalid keeps its
    // old name, and that name must stay reserved.
    if (validation.errors.empty())
        media_rename_reserve_name(m_reserved, folder, unit.unit, action.final_name);

    action.warnings = validation.warnings;
    if (named.note.starts_with(kWarning))
        action.warnings.emplace_back(text::trim_ascii(std::string_view(named.note).substr(kWarning.size())));
    if (m_template) {
        action.template_operation = true;
        action.probe_source = text_of(values, "probe_source");
        action.probe_status = text_of(values, "probe_status");
        action.missing_probe_tags = bulk_rename_missing_probe_labels(m_settings, values);
        bump(stats, "probe_missing_values", static_cast<std::int64_t>(action.missing_probe_tags.size()));
        // Each unit adds to exactly one of the three probe counters. Apart from a source of
        // "ffprobe", the choice rests on phrases inside the status text, so rewording those
        // statuses would move units from "unavailable" to "estimated".
        if (m_probe) {
            if (action.probe_source == "ffprobe")
                bump(stats, "probe_ffprobe");
            else if (action.probe_status.find("non disponibile") != std::string::npos ||
                     action.probe_status.find("file reale") != std::string::npos)
                bump(stats, "probe_unavailable");
            else
                bump(stats, "probe_estimated");
        }
    }
    return action;
}

// Shared by preview and apply, and writes nothing to the index. A stop is not an error: it returns
// the actions planned so far with canceled set. Anything thrown while loading or planning becomes
// an error, and the partial plan is lost.
Result<BulkRenamePreview> run_preview(const IndexRef& index,
                                      const std::vector<BulkRenameSelection>& selected,
                                      const json& settings_arg,
                                      const MediaRenameContext& context,
                                      const StopToken& stop,
                                      const Report& report,
                                      const BulkRenameActionSink& on_action,
                                      const storage::media::BulkRenameRun* run)
{
    const auto settings = bulk_rename_settings(settings_arg);
    QV_TRY(auto db, get_db_connection(index.db_path, kPreviewTimeoutSeconds));
    try {
        Planner planner(*db, index, settings, context, run);
        planner.load(selected);
        const auto total = static_cast<std::int64_t>(planner.units().size());
        for (std::int64_t k = 0; k < total; ++k) {
            if (stop.stop_requested())
                return planner.finish(true);
            const auto& unit = planner.units()[static_cast<std::size_t>(k)];
            const auto name = bulk_rename_display_name(unit);
            // Reported before the unit is planned, so the text names the file being worked on and
            // the first report is at 0. The opening words matter: the report function in apply
            // lets "Analisi" and "Probe file" texts through unchanged.
            report(k,
                   total,
                   planner.probe() ? fmt::format("Probe file {}/{}: {}", k + 1, total, name)
                                   : "Analisi: " + name);
            auto action = planner.plan(unit, k);
            // Kept before the sink is called, so the count handed to it already includes this
            // action.
            planner.keep(action);
            if (on_action)
                on_action(action, planner.actions(), total);
        }
        report(planner.actions(), std::max<std::int64_t>(1, total), "Anteprima pronta.");
        return planner.finish(false);
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

bool has_prefix(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    return std::any_of(
        prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

/// Writes the kept actions, one batch of 500 renamed actions per transaction.
void write_actions(sq::Database& db,
                   const IndexRef& index,
                   const std::vector<const BulkRenameAction*>& kept,
                   const MediaRenameContext& context,
                   const StopToken& stop,
                   const Report& report,
                   BulkRenameApplyResult& result,
                   const std::function<void(std::int64_t renamed_actions)>& after_commit)
{
    // Expects an open write transaction and leaves one open when it returns normally, also after a
    // stop; the caller commits it. When an exception leaves this function, the caller rolls back
    // whatever the current batch had written.
    const auto files_columns = table_columns(db, "files");
    const auto total = static_cast<std::int64_t>(kept.size());
    std::int64_t renamed_actions = 0;
    for (std::int64_t j = 1; j <= total; ++j) {
        // Looked at only between units, so a stop never leaves a multipart unit with some of its
        // parts renamed.
        if (stop.stop_requested()) {
            result.ok = false;
            result.canceled = true;
            return;
        }
        const auto& action = *kept[static_cast<std::size_t>(j - 1)];
        const auto outcome = [&](const char* what, std::string reason) {
            result.outcomes.push_back({action.key, action.original_name, what, std::move(reason)});
        };
        report(j,
               total,
               !action.final_name.empty()    ? action.final_name
               : !action.wanted_name.empty() ? action.wanted_name
                                             : action.original_name);
        // Counts each kept unit that was reached, whether it ends up renamed, skipped or in error.
        ++result.processed;
        if (!action.warnings.empty())
            ++result.warnings;
        const auto& status = action.status;
        // "Conflitto" is matched whole or followed by " · " because "Conflitto: rinomina
        // automatica" starts with the same word but does have a new name to write. A plain prefix
        // test would skip those units.
        if (has_prefix(status, {"Saltato", "Invariato"}) || status == "Conflitto" ||
            status.starts_with("Conflitto · ")) {
            ++result.skipped;
            outcome("skipped", status);
            continue;
        }
        // A validation error counts under both errors and skipped, an invalid regex under errors
        // alone, so the counters do not add up to processed.
        if (status.starts_with("Errore")) {
            ++result.errors;
            ++result.skipped;
            outcome("error", status);
            continue;
        }
        if (status.starts_with("Regex non valida")) {
            ++result.errors;
            outcome("error", status);
            continue;
        }
        // Cleaned once more right before writing, this time with an empty second argument, so a
        // name with nothing left can be noticed and skipped. A name equal to the present one would
        // write nothing new and is skipped as well.
        const auto name = bulk_rename_sanitize_filename(action.final_name, "");
        if (name.empty() || name == action.original_name) {
            ++result.skipped;
            outcome("skipped", name.empty() ? std::string("Nome vuoto") : std::string("Invariato"));
            continue;
        }
        // Renamed, moved or trashed by another writer since the preview: theirs stands.
        if (!sort_unit_as_planned_in_conn(db, index.keys, action.unit.unit)) {
            ++result.skipped;
            result.changed_keys.push_back(action.key);
            outcome("skipped", "Saltato: cambiato dopo l'anteprima");
            log::get("file_manager")
                ->warn("Rinomina in massa: file cambiato dopo l'anteprima, saltato key={}", action.key);
            continue;
        }
        // `renamed` adds up what the update returns for each unit, while renamed_actions grows by
        // one per unit. Batches and journal progress go by the second.
        result.renamed += media_rename_update_unit_name_in_conn(
            db, files_columns, index.keys, action.unit.unit, name, context.clock);
        result.renamed_actions = ++renamed_actions;
        outcome("done", {});
        // The order matters. The outcome is added first so that the copy made in after_commit
        // includes this unit, and after_commit runs after COMMIT so that the journal never claims
        // renames that could still be rolled back. With batches of 500, 1200 renames commit at 500
        // and 1000, and the caller's COMMIT writes the last 200.
        if (renamed_actions % kBulkRenameCommitEvery == 0) {
            db.exec("COMMIT");
            after_commit(renamed_actions);
            db.exec("BEGIN IMMEDIATE");
        }
    }
}

/// The same settings and selection as a recorded run, as a hex digest. A selection names its files by id
/// only: their names change as the run goes.
std::string run_fingerprint(const json& settings, const std::vector<BulkRenameSelection>& selected)
{
    // The separators keep neighbouring fields apart: without them, message 1 in channel 23 and
    // message 12 in channel 3 would both read "123".
    std::vector<std::string> items;
    for (const auto& item : selected)
        items.push_back(item.kind + "\x1f" + item.message_id + "\x1f" + item.channel_id);
    // Sorted so that the same files picked in another order give the same digest and find the same
    // run.
    std::sort(items.begin(), items.end());
    const std::string joined =
        qv::json::write(settings, qv::json::spaced_sorted()) + "\x1e" + text::join(items, "\x1e");
    return crypto::to_hex(crypto::sha256(joined));
}

/// What a page needs to run it again: the normalised settings and the selection.
std::string resume_text(const json& settings, const std::vector<BulkRenameSelection>& selected)
{
    // The names are stored here although the fingerprint leaves them out.
    // unfinished_bulk_rename_of_folder reads back these same keys, so a change here needs one
    // there.
    json items = json::array();
    for (const auto& item : selected)
        items.push_back(json{{"kind", item.kind},
                             {"message_id", item.message_id},
                             {"channel_id", item.channel_id},
                             {"name", item.name}});
    return qv::json::write(json{{"settings", settings}, {"selection", std::move(items)}},
                           qv::json::spaced_sorted());
}

/// The journal's last run over this index when it was the same rename of the same selection.
Result<std::optional<storage::media::BulkRenameRun>>
matching_run(const IndexRef& index, const MediaRenameContext& context, const std::string& fingerprint)
{
    // Without a journal the answer is an empty optional and not an error, so callers go on as with
    // a new run.
    if (context.journal == nullptr)
        return std::optional<storage::media::BulkRenameRun>{};
    return storage::media::last_bulk_rename_run(*context.journal, index.db_path.string(), fingerprint);
}

} // namespace

ordered_json to_json(const BulkRenameAction& action)
{
    const auto& unit = action.unit.unit;
    ordered_json parts = ordered_json::array();
    for (const auto& part : unit.move_parts.empty() ? unit.parts : unit.move_parts)
        parts.push_back({{"message_id", part.message_id},
                         {"channel_id", part.channel_id},
                         {"file_name", part.file_name},
                         {"index", part.index}});
    ordered_json out{{"key", action.key},
                     {"kind", action.kind},
                     {"source_parent_id", action.source_parent_id},
                     {"original_name", action.original_name},
                     {"wanted_name", action.wanted_name},
                     {"final_name", action.final_name},
                     {"status", action.status},
                     {"selected", action.selected},
                     {"conflict_renamed", action.conflict_renamed},
                     {"multipart", action.multipart},
                     {"parts_count", action.parts_count},
                     {"errors", action.errors},
                     {"warnings", action.warnings},
                     {"unit",
                      {{"unit_key", unit.unit_key},
                       {"multipart", unit.multipart},
                       {"message_id", unit.message_id},
                       {"channel_id", unit.channel_id},
                       {"file_name", unit.file_name},
                       {"parent_id", unit.parent_id},
                       {"size", unit.size},
                       {"parts", parts}}}};
    if (action.unit.bulk_multipart_error)
        out["unit"]["bulk_multipart_error"] = *action.unit.bulk_multipart_error;
    // The probe keys are left out altogether for other operations, which lets a reader tell "not
    // asked for" from "asked for and empty".
    if (action.template_operation) {
        out["probe_source"] = action.probe_source;
        out["probe_status"] = action.probe_status;
        out["missing_probe_tags"] = action.missing_probe_tags;
    }
    return out;
}

ordered_json to_json(const BulkRenamePreview& preview)
{
    ordered_json actions = ordered_json::array();
    for (const auto& action : preview.actions)
        actions.push_back(to_json(action));
    // The settings are a json and the output an ordered_json, so they are converted by writing
    // them as text and parsing that. dump() throws on strings that are not valid UTF-8.
    ordered_json out{{"settings", ordered_json::parse(preview.settings.dump())},
                     {"actions", actions},
                     {"actions_count", preview.actions.size()},
                     {"stats", preview.stats}};
    if (preview.canceled)
        out["canceled"] = true;
    return out;
}

ordered_json to_json(const BulkRenameApplyResult& result)
{
    // On a failure after some batches were committed, ok is false and the counts cover those
    // batches only. "canceled" and "error" appear only when they apply.
    ordered_json out{{"ok", result.ok},
                     {"planned", result.planned},
                     {"processed", result.processed},
                     {"renamed", result.renamed},
                     {"skipped", result.skipped},
                     {"changed_meanwhile", result.changed_keys},
                     {"warnings", result.warnings},
                     {"errors", result.errors}};
    if (result.canceled)
        out["canceled"] = true;
    if (!result.error.empty())
        out["error"] = result.error;
    ordered_json outcomes = ordered_json::array();
    for (const auto& outcome : result.outcomes)
        outcomes.push_back({{"key", outcome.key},
                            {"original_name", outcome.original_name},
                            {"outcome", outcome.outcome},
                            {"reason", outcome.reason}});
    out["outcomes"] = std::move(outcomes);
    return out;
}

// The pairs hold the message id first, while the lookup takes the channel id first. A pair without
// rows adds nothing, and rows found twice are merged by the set.
std::set<std::int64_t>
bulk_rename_selected_rowids(sq::Database& db,
                            const storage::index::IdentifierKeys& keys,
                            const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::set<std::int64_t> out;
    for (const auto& [message_id, channel_id] : pairs)
        for (const auto rowid : storage::index::find_file_rowids(db, keys, channel_id, message_id))
            out.insert(rowid);
    return out;
}

// Tests every name the unit would occupy: a multipart unit conflicts as soon as one of its part
// names is taken. Promised names are checked first, which can save the query. Only active rows
// count, so a trashed file does not hold on to its name.
bool bulk_rename_logical_conflicts(sq::Database& db,
                                   const BulkRenameUnit& unit,
                                   std::string_view folder_id,
                                   std::string_view logical_name,
                                   const std::set<std::int64_t>& selected_rows,
                                   const NameReservations& reserved_names)
{
    const std::string folder = folder_id.empty() ? std::string(ROOT_FOLDER_ID) : std::string(folder_id);
    const auto names = media_rename_part_names_for_unit(unit.unit, logical_name);
    if (const auto reserved = reserved_names.find(folder); reserved != reserved_names.end())
        for (const auto& part : names)
            if (reserved->second.contains(part.name))
                return true;
    SQLite::Statement query(
        db, "SELECT rowid FROM files WHERE parent_id = ? AND file_name = ? AND status = 'active'");
    for (const auto& part : names) {
        query.reset();
        query.bind(1, folder);
        query.bind(2, part.name);
        // Reads on past rows of the selection, because a second row with the same name may lie
        // outside it and would still be a conflict.
        while (query.executeStep())
            if (!selected_rows.contains(query.getColumn(0).getInt64()))
                return true;
    }
    return false;
}

// Returns the name and whether the wanted one was taken. If a.txt and a (2).txt are both in use, a
// wanted a.txt comes back as "a (3).txt" with true; the number goes between stem and extension.
// Each candidate is tested with the unit's full set of part names, so one number fits all its
// parts.
std::pair<std::string, bool> bulk_rename_unique_name(sq::Database& db,
                                                     const BulkRenameUnit& unit,
                                                     std::string_view folder_id,
                                                     std::string_view wanted_name,
                                                     const std::set<std::int64_t>& selected_rows,
                                                     const NameReservations& reserved_names)
{
    std::string wanted(text::trim_ascii(wanted_name));
    // Nothing left after trimming means the unit keeps its present name, which is then tested like
    // any other.
    if (wanted.empty())
        wanted = bulk_rename_display_name(unit);
    const auto taken = [&](const std::string& name) {
        return bulk_rename_logical_conflicts(db, unit, folder_id, name, selected_rows, reserved_names);
    };
    if (!taken(wanted))
        return {wanted, false};
    const auto [stem, ext] = bulk_rename_split_name(wanted);
    for (std::int64_t n = 2; n <= kLastFreeNumber; ++n) {
        auto candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!taken(candidate))
            return {candidate, true};
    }
    return {wanted, true};
}

// Gives one selection per unit and not per part: a multipart file is represented by the unit's own
// message and channel ids.
Result<std::vector<BulkRenameSelection>> bulk_rename_folder_selection(const IndexRef& index,
                                                                      const FolderId& folder)
{
    QV_TRY(auto db, get_db_connection(index.db_path, kPreviewTimeoutSeconds));
    try {
        std::vector<BulkRenameSelection> out;
        for (const auto& unit : load_sort_units(*db, index.keys, folder_or_root(folder)))
            out.push_back({"file", unit.message_id, unit.channel_id, unit.file_name});
        return out;
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

Result<BulkRenamePreview> preview_bulk_renames(const IndexRef& index,
                                               const std::vector<BulkRenameSelection>& selected,
                                               const json& settings,
                                               const MediaRenameContext& context,
                                               const StopToken& stop,
                                               Progress& progress,
                                               const BulkRenameActionSink& on_action)
{
    // The fingerprint is taken over normalised settings, here as in apply. If one of the two
    // hashed the raw settings, a preview could miss the run that apply would continue.
    const auto normal = bulk_rename_settings(settings);
    auto run = matching_run(index, context, run_fingerprint(normal, selected));
    if (!run.ok()) {
        progress.report(100, "Errore anteprima: " + run.error().message);
        return run.error();
    }
    auto preview = run_preview(
        index,
        selected,
        settings,
        context,
        stop,
        [&](std::int64_t done, std::int64_t total, std::string_view text) {
            progress.report(percent_of(done, total),
                            text.empty() ? std::string_view("Analisi rinomina...") : text);
        },
        on_action,
        *run ? &**run : nullptr);
    // Each way out reports 100 itself, since percent_of never goes that far and a progress bar
    // would otherwise stay at 99.
    if (!preview.ok())
        progress.report(100, "Errore anteprima: " + preview.error().message);
    else
        progress.report(100, preview->canceled ? "Anteprima annullata." : "Anteprima pronta.");
    return preview;
}

Result<BulkRenamePreview> preview_bulk_renames(const IndexRef& index,
                                               const std::vector<BulkRenameSelection>& selected,
                                               const json& settings,
                                               const MediaRenameContext& context)
{
    return preview_bulk_renames(index, selected, settings, context, StopToken{}, null_progress());
}

Result<BulkRenameApplyResult> apply_bulk_renames(const IndexRef& index,
                                                 const std::vector<BulkRenameSelection>& selected,
                                                 const json& settings_arg,
                                                 const std::vector<std::string>& selected_keys,
                                                 const MediaRenameContext& context,
                                                 const StopToken& stop,
                                                 Progress& progress)
{
    // Texts with a known opening pass unchanged; the rest are file names from write_actions and
    // get a counter in front. Film.mkv as item 3 of 10 is shown as "Rinomina 3/10: Film.mkv" at 30
    // percent.
    const Report report = [&](std::int64_t done, std::int64_t total, std::string_view text) {
        const int percent = percent_of(done, total);
        if (has_prefix(text, {"Analisi", "Probe file", "Anteprima", "Rinomina "}))
            progress.report(percent, text);
        else
            progress.report(percent, fmt::format("Rinomina {}/{}: {}", done, total, text));
    };
    // Sends the closing progress message before handing the error back, so a return from here on
    // that leaves it out would end the job without a last report.
    const auto fail = [&](const Error& error) {
        progress.report(100, "Errore rinomina: " + error.message);
        return error;
    };

    const auto settings = bulk_rename_settings(settings_arg);
    const std::string fingerprint = run_fingerprint(settings, selected);
    const auto run = matching_run(index, context, fingerprint);
    if (!run.ok())
        return fail(run.error());
    // The same rename over the same selection as the journal's run finishes that run with the names it
    // planned: planning again would number half-renamed names a second time.
    auto preview = run_preview(index, selected, settings, context, stop, report, {}, *run ? &**run : nullptr);
    if (!preview.ok())
        return fail(preview.error());
    BulkRenameApplyResult result;
    if (preview->canceled) {
        result.ok = false;
        result.canceled = true;
        progress.report(100, "Rinomina annullata.");
        return result;
    }
    // Keys are trimmed and blank ones dropped. An empty set means no filter, so a list with
    // nothing but blanks keeps all actions, just as an empty list does.
    std::set<std::string, std::less<>> keys;
    for (const auto& key : selected_keys)
        if (!text::trim_ascii(key).empty())
            keys.insert(std::string(text::trim_ascii(key)));
    // Filtered after planning, on purpose for the names: units left out still take part in
    // numbering and conflicts, so the chosen ones get the names they have in a plan of the whole
    // selection. The pointers lead into preview->actions, which must not change while they are in
    // use.
    std::vector<const BulkRenameAction*> kept;
    for (const auto& action : preview->actions)
        if (keys.empty() || keys.contains(action.key))
            kept.push_back(&action);
    result.planned = static_cast<std::int64_t>(kept.size());
    // Returns before the journal and the write transaction are touched, so an empty choice leaves
    // no recorded run behind.
    if (kept.empty()) {
        progress.report(100, "Rinomina completata: 0 elementi.");
        return result;
    }

    // A run that is not the journal's own gets its plan recorded before its first batch.
    const bool journaled = context.journal != nullptr;
    // A continued run keeps its recorded plan as it is. A new one is recorded before any rename,
    // so a kill during the first batch still leaves a plan to continue from, and if recording
    // fails nothing has been renamed yet.
    if (journaled && !*run) {
        std::vector<storage::media::BulkRenameJournalItem> items;
        std::string folder;
        // Only actions that would change a name are recorded. The run is filed under the folder of
        // the first of them, and that is the folder unfinished_bulk_rename_of_folder later
        // compares with.
        for (const auto* action : kept)
            if (action->selected && action->final_name != action->original_name) {
                items.push_back({action->key, action->original_name, action->final_name});
                if (folder.empty())
                    folder = action->source_parent_id;
            }
        if (auto begun = storage::media::begin_bulk_rename_run(*context.journal,
                                                               index.db_path.string(),
                                                               fingerprint,
                                                               items,
                                                               folder,
                                                               resume_text(settings, selected));
            !begun.ok())
            return fail(begun.error());
    }
    // Written after each batch of the index committed; a kill in between leaves it one batch behind, which
    // the next run sees from the names themselves.
    const auto record = [&](std::int64_t renamed_actions, bool finished) {
        if (!journaled)
            return;
        // A failure here is only logged: the renames are already committed, and the next run
        // judges each unit by its present name, not by this count.
        if (auto noted = storage::media::record_bulk_rename_progress(
                *context.journal, index.db_path.string(), fingerprint, renamed_actions, finished);
            !noted.ok())
            log::get("file_manager")
                ->warn("Diario rinomina in massa non aggiornato: {}", noted.error().message);
    };
    auto opened = get_db_connection(index.db_path, kApplyTimeoutSeconds);
    if (!opened.ok())
        return fail(opened.error());
    auto& db = *opened;
    std::optional<BulkRenameApplyResult> committed; // the result as of the last committed batch
    try {
        // Takes the write lock at the start, so no other writer can change a unit between the
        // check that it is still as planned and its update.
        db->exec("BEGIN IMMEDIATE");
        try {
            write_actions(*db, index, kept, context, stop, report, result, [&](std::int64_t renamed) {
                // A copy, because result goes on counting units of the next batch, which may yet
                // be rolled back.
                committed = result;
                record(renamed, false);
            });
            // Also after a stop: the renames done so far stay.
            db->exec("COMMIT");
            // After a stop the run is recorded as not finished, so it can be offered again and
            // completed later.
            record(result.renamed_actions, !result.canceled);
        } catch (...) {
            try {
                db->exec("ROLLBACK");
            } catch (const std::exception&) {
                // the transaction is gone already; the first failure is the one reported
            }
            throw;
        }
    } catch (const std::exception& e) {
        const auto error = sq::to_error(e);
        log::get("file_manager")->error("Rinomina in massa non riuscita: {}", error.message);
        // With nothing committed, the failure is returned as a plain error. If 1200 renames fail
        // at the 700th, the first 500 are in the index, and the caller gets a result describing
        // those 500 with ok false and the error text.
        if (!committed)
            return fail(error);
        // Earlier batches are in the index: the caller must learn what they changed.
        progress.report(100, "Errore rinomina: " + error.message);
        committed->ok = false;
        committed->error = error.message;
        return *committed;
    }
    progress.report(100,
                    result.canceled ? std::string("Rinomina annullata.")
                                    : fmt::format("Rinomina completata: {} elementi.", result.processed));
    return result;
}

Result<BulkRenameApplyResult> apply_bulk_renames(const IndexRef& index,
                                                 const std::vector<BulkRenameSelection>& selected,
                                                 const json& settings,
                                                 const std::vector<std::string>& selected_keys,
                                                 const MediaRenameContext& context)
{
    return apply_bulk_renames(
        index, selected, settings, selected_keys, context, StopToken{}, null_progress());
}

Result<std::optional<BulkRenameResume>> unfinished_bulk_rename_of_folder(
    const IndexRef& index, const storage::media::MediaDb& journal, const FolderId& folder)
{
    // Walks the runs from the end of the list and returns the first that belongs to the folder and
    // passes each check. Entries that cannot be used are passed over so that one bad record does
    // not hide another run, but a failing journal query ends the search with its error. The stored
    // settings are normalised again before the fingerprint is compared, as they were when it was
    // made.
    QV_TRY(const auto runs, storage::media::unfinished_bulk_rename_runs(journal, index.db_path.string()));
    const auto& wanted = folder_or_root(folder).value;
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        if (run->resume.empty() || folder_or_root(FolderId{run->folder_id}).value != wanted)
            continue;
        const auto parsed = qv::json::parse(run->resume);
        if (!parsed || !parsed->is_object() || !parsed->contains("settings") ||
            !(*parsed)["selection"].is_array())
            continue;
        const auto& stored = *parsed;
        // Read again by fingerprint for the planned items and the totals. A run that is no longer
        // found is passed over.
        QV_TRY(const auto full,
               storage::media::last_bulk_rename_run(journal, index.db_path.string(), run->fingerprint));
        if (!full)
            continue;
        BulkRenameResume out;
        out.settings = stored.at("settings");
        for (const auto& item : stored.at("selection"))
            out.selection.push_back({text_of(item, "kind"),
                                     text_of(item, "message_id"),
                                     text_of(item, "channel_id"),
                                     text_of(item, "name")});
        // These are the units the run meant to rename, which can be fewer than the selection:
        // unchanged and skipped ones were never recorded.
        for (const auto& item : full->items)
            out.keys.push_back(item.key);
        out.total = full->total;
        out.done = full->done;
        // A journal written by hand or by another build could name another rename: the run must be this.
        if (run_fingerprint(bulk_rename_settings(out.settings), out.selection) != run->fingerprint)
            continue;
        return std::optional<BulkRenameResume>{std::move(out)};
    }
    return std::optional<BulkRenameResume>{};
}

} // namespace qv::file_manager::organiser
