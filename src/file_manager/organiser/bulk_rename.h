#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "file_manager/index_access.h"
#include "file_manager/organiser/bulk_rename_rules.h"
#include "file_manager/organiser/media_rename.h"
#include "file_manager/organiser/media_rename_tree.h"

// The bulk rename in two phases: the preview computes every selected unit's new name with its conflicts,
// warnings and errors without writing; the apply computes the same preview again and writes the names of
// the actions the user kept, in the index only (the caption's file-name line follows, and the caption sync
// later carries the change to Telegram). Thread: a worker thread; each call opens its own connection.
namespace qv::file_manager::organiser {

/// The apply commits after this many renamed actions, so a long run neither holds the write lock
/// throughout nor loses its earlier work to a late failure.
inline constexpr std::int64_t kBulkRenameCommitEvery = 500;

struct BulkRenameAction
{
    std::string key;
    std::string kind = "bulk_rename";
    std::string source_parent_id;
    std::string original_name;
    std::string wanted_name;
    std::string final_name;
    std::string status;
    bool selected = false;
    bool conflict_renamed = false;
    bool multipart = false;
    std::int64_t parts_count = 1;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    BulkRenameUnit unit;
    bool template_operation = false; // the probe fields below are shown only then
    std::string probe_source;
    std::string probe_status;
    std::vector<std::string> missing_probe_tags;
};

struct BulkRenamePreview
{
    nlohmann::json settings;
    std::vector<BulkRenameAction> actions;
    nlohmann::ordered_json stats;
    bool canceled = false;
};

/// What the apply did with one unit it reached: "done", "skipped" or "error", with the reason of the last two
/// ("Saltato: conflitto", "Invariato", "Errore: parti mancanti: 3", "Regex non valida: ...").
struct BulkRenameOutcome
{
    std::string key;
    std::string original_name;
    std::string outcome;
    std::string reason;

    bool operator==(const BulkRenameOutcome&) const = default;
};

struct BulkRenameApplyResult
{
    bool ok = true;
    std::int64_t planned = 0;
    std::int64_t processed = 0;
    std::int64_t renamed = 0; // file rows written: a group counts each part
    std::int64_t renamed_actions = 0; // units renamed
    std::int64_t skipped = 0;
    std::vector<std::string> changed_keys; // skipped: changed by another writer since the preview
    std::int64_t warnings = 0;
    std::int64_t errors = 0;
    bool canceled = false;
    std::vector<BulkRenameOutcome> outcomes; // the units reached, in selection order
    std::string error; // a failure part-way: the reason (the batches committed before it stay)
};

[[nodiscard]] nlohmann::ordered_json to_json(const BulkRenameAction& action);
[[nodiscard]] nlohmann::ordered_json to_json(const BulkRenamePreview& preview);
[[nodiscard]] nlohmann::ordered_json to_json(const BulkRenameApplyResult& result);

/// Row ids of the files rows of the pairs (found through the lookup hash with the cipher on).
[[nodiscard]] std::set<std::int64_t>
bulk_rename_selected_rowids(storage::sqlite::Database& db,
                            const storage::index::IdentifierKeys& keys,
                            const std::vector<std::pair<std::string, std::string>>& pairs);

/// Whether a physical name the unit would take under `logical_name` is reserved in the folder, or carried
/// by an active file of the folder that is not one of the selected rows. Throws SQLite::Exception.
[[nodiscard]] bool bulk_rename_logical_conflicts(storage::sqlite::Database& db,
                                                 const BulkRenameUnit& unit,
                                                 std::string_view folder_id,
                                                 std::string_view logical_name,
                                                 const std::set<std::int64_t>& selected_rows,
                                                 const NameReservations& reserved_names);
/// (name, numbered): the wanted name, or "stem (n).ext" for the first free n from 2 to 9999 (the wanted
/// name, still marked numbered, when all are taken).
[[nodiscard]] std::pair<std::string, bool>
bulk_rename_unique_name(storage::sqlite::Database& db,
                        const BulkRenameUnit& unit,
                        std::string_view folder_id,
                        std::string_view wanted_name,
                        const std::set<std::int64_t>& selected_rows,
                        const NameReservations& reserved_names);

/// The active files of the folder in name order as a selection (a complete split file once, by its
/// virtual id).
[[nodiscard]] Result<std::vector<BulkRenameSelection>> bulk_rename_folder_selection(const IndexRef& index,
                                                                                    const FolderId& folder);

/// Gets each action as it is computed, with the actions so far and the number of units.
using BulkRenameActionSink =
    std::function<void(const BulkRenameAction& action, std::int64_t done, std::int64_t units)>;

/// The preview (with a journal, the journal's plan for a rename the journal's last run made, and
/// stats["resumed_run"]). `progress` gets 0-99 while it runs ("Analisi: <name>" or "Probe file <i>/<n>:
/// <name>"), then 100 with "Anteprima pronta.", "Anteprima annullata." or "Errore anteprima: <error>". A stop
/// before a unit returns the actions computed so far with `canceled`. A failure of the database or of the
/// unit loading is the Error.
[[nodiscard]] Result<BulkRenamePreview> preview_bulk_renames(const IndexRef& index,
                                                             const std::vector<BulkRenameSelection>& selected,
                                                             const nlohmann::json& settings,
                                                             const MediaRenameContext& context,
                                                             const StopToken& stop,
                                                             Progress& progress,
                                                             const BulkRenameActionSink& on_action = {});
[[nodiscard]] Result<BulkRenamePreview> preview_bulk_renames(const IndexRef& index,
                                                             const std::vector<BulkRenameSelection>& selected,
                                                             const nlohmann::json& settings,
                                                             const MediaRenameContext& context);

/// Previews again, then writes the actions whose keys are selected (all when none is given), committing
/// after every 500th renamed action. With a journal (MediaRenameContext::journal) the run records its plan
/// before its first batch and its position after each commit; the same rename of the same selection run
/// again (after a kill, a failure or a stop) takes the names that plan gave, so it finishes the run: units
/// already renamed by it are "Invariato", units changed by someone else meanwhile are skipped. `progress`
/// gets the preview's texts, then "Rinomina <j>/<n>: <name>", then 100 with "Rinomina completata: <n>
/// elementi.", "Rinomina annullata." or "Errore rinomina: <error>". A stop keeps (commits) the renames done
/// so far and reports `canceled`; a failure rolls back the open batch and keeps the committed ones: it is the
/// Error when none was committed, else the result of the committed batches with `ok` false and `error`.
[[nodiscard]] Result<BulkRenameApplyResult>
apply_bulk_renames(const IndexRef& index,
                   const std::vector<BulkRenameSelection>& selected,
                   const nlohmann::json& settings,
                   const std::vector<std::string>& selected_keys,
                   const MediaRenameContext& context,
                   const StopToken& stop,
                   Progress& progress);
[[nodiscard]] Result<BulkRenameApplyResult>
apply_bulk_renames(const IndexRef& index,
                   const std::vector<BulkRenameSelection>& selected,
                   const nlohmann::json& settings,
                   const std::vector<std::string>& selected_keys,
                   const MediaRenameContext& context);

/// An interrupted journaled run as its apply takes it again: the same selection and settings finish it
/// with the names its plan gave.
struct BulkRenameResume
{
    std::vector<BulkRenameSelection> selection;
    nlohmann::json settings;
    std::vector<std::string> keys; // the units its plan renames
    std::int64_t total = 0;        // units the plan renames
    std::int64_t done = 0;         // of them, renamed by committed batches (a lower bound)
};

/// The newest unfinished run over the index whose units are in `folder` (empty: the root); none when there
/// is none, or only runs of a build that kept no way to run them again.
[[nodiscard]] Result<std::optional<BulkRenameResume>> unfinished_bulk_rename_of_folder(
    const IndexRef& index, const storage::media::MediaDb& journal, const FolderId& folder);

} // namespace qv::file_manager::organiser
