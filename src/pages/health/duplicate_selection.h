#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The TMDB duplicates page's rules without widgets: which copies each selection action selects, the name
// of the trash batch folder, the page's grid metrics and paging, and the texts of the delete job's status
// line and final report. Thread: any.
namespace qv::pages::health::duplicates {

using Record = nlohmann::ordered_json;
using Records = std::vector<Record>;
using Selection = std::set<std::int64_t>;

inline constexpr int kGroupsPerPage = 24;

// ---- selection actions
/// "Copie suggerite" and "Tutti i doppioni": every copy but the recommended keeps, over all groups.
[[nodiscard]] Selection all_but_recommended(const Records& rows);
/// The copies of one library (recommended keeps included); empty when it has none.
[[nodiscard]] Selection library_copies(const Records& rows, std::int64_t library_id);
/// The group's copies but its recommended keep selected, the keep deselected.
void select_group_copies(Selection& selection, const Record& group);
/// The group's copies outside the kept library (names trimmed, case ignored) selected, the others not.
void select_group_except_library(Selection& selection, const Record& group, std::string_view keep_library);
/// The batch folder's library: the one library of the selected copies, else the combo's choice, else
/// "piu_librerie" for several, "doppioni_tmdb" for none.
[[nodiscard]] std::string
selected_library_name(const Records& rows, const Selection& ids, std::string_view combo_library);

// ---- groups, cards and paging
[[nodiscard]] std::vector<std::string> group_library_names(const Record& group);
[[nodiscard]] std::string short_library_label(std::string_view name);
/// "{kind} · {year} · {size}" and the path on a second line, a long path cut to its last 53 characters.
[[nodiscard]] std::string card_meta_text(const Record& row);
[[nodiscard]] std::string kind_label(std::string_view media_kind);

struct Metrics
{
    int columns = 1;
    int width = 0;
    bool operator==(const Metrics&) const = default;
};

/// Groups across a viewport of `width` (px of the current scale).
[[nodiscard]] Metrics group_grid_metrics(int viewport_width);
/// Cards inside a group of `group_width` with `count` copies.
[[nodiscard]] Metrics item_grid_metrics(int group_width, int count);
/// The offset clamped to the last page of `groups`.
[[nodiscard]] int clamp_offset(int offset, int groups);
/// "Gruppi 0-0 di 0", "Gruppi {start+1}-{end} di {total}" and " · selezionati {n}".
[[nodiscard]] std::string page_label(int start, int end, int total, std::size_t selected);

// ---- the delete job's texts
[[nodiscard]] std::string
start_status(std::size_t count, bool delete_filesystem, std::string_view trash_name);
[[nodiscard]] std::string progress_status(const Record& payload);
/// The status with " - in pausa" appended (unless there) or removed.
[[nodiscard]] std::string paused_status(std::string_view status, bool paused);

struct FinishedView
{
    std::string status_text;
    /// The selection afterwards: the remaining ids, empty (cleared), or none (unchanged).
    std::optional<Selection> selection;
    /// The search after the job keeps the selection.
    bool preserve = false;
    int bar_maximum = 1;
    int bar_value = 0;
};

[[nodiscard]] FinishedView finished_view(const Record& result);

struct ReportBox
{
    std::string text;
    bool warning = false;
};

[[nodiscard]] ReportBox report_box(const Record& result);

} // namespace qv::pages::health::duplicates
