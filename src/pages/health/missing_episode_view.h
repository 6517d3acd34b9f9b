#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The rules of the missing-episodes page without widgets: search and year sort of the series groups, the
// texts, tooltips and badges of the series cards and season panels, the card grid's metrics, the rows a
// series button marks, the destination of a folder merge, TMDB page paths, the stored sort preferences, and
// the series-folder duplicates panel's defaults, tasks and render signature. Thread: any; no I/O.
namespace qv::pages::health {

using Record = nlohmann::ordered_json;
using Records = std::vector<Record>;

// ---- search and sort

/// The groups whose text holds every term of the query (case-folded, or normalised as series names).
[[nodiscard]] Records filter_missing_episode_groups(const Records& groups, std::string_view query);
/// The first four-digit year 1800..2199 of `series_year`, else one in parentheses in `series_title`.
[[nodiscard]] std::optional<int> missing_episode_group_year(const Record& group);
/// Groups with a year first (ascending or descending), then those without; ties keep their order.
[[nodiscard]] Records sort_missing_episode_groups_by_year(const Records& groups, bool descending);
/// Stored preferences: "1", "on", "yes", "true" turn sorting on; "asc" or "crescente" select ascending.
[[nodiscard]] bool sort_year_setting_enabled(std::string_view stored);
[[nodiscard]] bool sort_year_setting_descending(std::string_view stored);

// ---- cards

struct CardBadge
{
    std::string text;
    std::string state;
};

[[nodiscard]] std::string season_summary_state(const Record& group);
[[nodiscard]] std::string season_summary_text(const Record& group, bool dark);
[[nodiscard]] std::string season_tooltip(const Record& group);
[[nodiscard]] std::vector<CardBadge> card_badges(const Record& group);
/// "{year} · {library}".
[[nodiscard]] std::string card_meta_text(const Record& group);
/// `missing_count`, `ignored_single_count` and `future_count` all 0.
[[nodiscard]] bool card_resolved(const Record& group);

struct GridMetrics
{
    int columns = 1;
    int card_width = 0;
    bool operator==(const GridMetrics&) const = default;
};

/// `viewport` of 80 or less falls back to `fallback`.
[[nodiscard]] GridMetrics
missing_episode_grid_metrics(int viewport, int fallback, int spacing, int minimum_card, int margin);

// ---- detail

/// The season counts of a panel: open, counted, single-open and concluded.
struct SeasonCounts
{
    std::int64_t open = 0;
    std::int64_t counted = 0;
    bool single = false;
    bool concluded = false;
};

[[nodiscard]] SeasonCounts season_counts(const Record& season);
/// "S01  |  2 aperti  |  0 aggiunti  |  1 futuri" with its colours.
[[nodiscard]] std::string season_panel_title(const Record& season, bool dark);
/// The meta line of the detail header.
[[nodiscard]] std::string detail_meta_text(const Record& group, bool dark);
/// "future", "resolved", "ignored" or "missing".
[[nodiscard]] std::string episode_row_state(const Record& row);
/// The open rows of counted seasons that are not future, marked or single-open.
[[nodiscard]] Records counted_missing_episode_rows(const Record& group);

struct SeriesButtons
{
    bool mark = false;
    bool restore = false;
    bool note = false;
};

[[nodiscard]] SeriesButtons series_buttons(const Record& group);
/// The index of the checked folder with the most episodes, then seasons, then the title last in order.
[[nodiscard]] std::size_t merge_destination_index(const Records& folders);
/// "/tv/<digits>[/season/<n>]" or "/movie/<digits>"; none without digits.
[[nodiscard]] std::optional<std::string>
tmdb_page_path(std::string_view tmdb_id, std::string_view media_type = "tv", std::int64_t season = 0);

// ---- series-folder duplicates panel

/// The group's key, else "folders:" and its sorted folder ids joined by "|".
[[nodiscard]] std::string series_folder_duplicate_group_key(const Record& group);
/// The effective folder id of an item, else its folder id.
[[nodiscard]] std::string series_folder_item_folder(const Record& item);
[[nodiscard]] std::size_t series_folder_duplicate_default_index(const Record& group);
[[nodiscard]] Record series_folder_duplicate_item_for_folder(const Record& group, std::string_view folder_id);
[[nodiscard]] std::string suggest_series_folder_duplicate_target_name(const Record& item,
                                                                      const Record& group);
/// "open" groups: status neither "ignored" nor "resolved".
[[nodiscard]] Records open_series_folder_groups(const Records& groups);

struct FolderChoice
{
    std::string folder_id;
    std::string name;
};

struct FolderMergeTaskText
{
    std::string key;
    std::string target_folder_id;
    std::string target_name;
};

/// The cards' choices (key -> folder and name, when a card exists) else the group's defaults.
[[nodiscard]] std::vector<FolderMergeTaskText>
series_folder_duplicate_tasks_for_keys(const std::vector<std::string>& keys,
                                       const std::vector<std::pair<std::string, FolderChoice>>& choices,
                                       const Records& groups);
[[nodiscard]] std::string series_folder_duplicate_render_signature(const std::vector<std::int64_t>& scope,
                                                                   const Record& report,
                                                                   const Records& groups);
[[nodiscard]] Record series_folder_duplicate_cached_report(const std::vector<std::int64_t>& library_ids,
                                                           const Records& groups,
                                                           const Records& libraries);
/// The sorted non-zero ids of a report's `library_ids`.
[[nodiscard]] std::vector<std::int64_t> report_scope(const Record& report);
/// The panel shows the scope already: scope not empty, equal to the report's, and rendered once.
[[nodiscard]] bool
series_folder_panel_up_to_date(const std::vector<std::int64_t>& scope, const Record& report, bool rendered);

} // namespace qv::pages::health
