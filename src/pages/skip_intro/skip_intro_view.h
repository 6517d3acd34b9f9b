#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QList>
#include <QString>
#include <QVariantMap>

#include "storage/media/skip_intro_rules.h"

// What the Skip Intro Radar page shows, decided without widgets: bar texts, log colours, the responsive
// arrangement, the snapshot's texts and counters, the colour states and categories of results and rows,
// the series rows made from season summaries, the filter texts and the caption console's rules.
namespace qv::pages::skip_intro {

using storage::media::SkipRecord;

/// A record of the worker's signals as the page keeps it.
[[nodiscard]] SkipRecord record_of(const QVariantMap& map);
[[nodiscard]] SkipRecord records_of(const QVariantList& list);

struct SkipBar
{
    int value = 0; // percent
    QString text;
};

/// "{label}: {done}/{total} ({percent}%)": total at least 1, done within 0..total, the percent rounded
/// half to even.
[[nodiscard]] SkipBar skip_progress_bar(const QString& label, std::int64_t done, std::int64_t total);

/// The log view's HTML of one line: escaped, and coloured by what it reports.
[[nodiscard]] QString skip_intro_log_html(const QString& text);

struct SkipResponsive
{
    bool compact = false;
    int columns = 6;
    int header_height = 0;
    bool vertical = false;
    int splitter_min_height = 0;
    QList<int> sizes;
    QString log_hint;
    bool scene_hint_visible = true;
};

/// The arrangement for a width at an interface scale.
[[nodiscard]] SkipResponsive skip_responsive_layout(int width, double scale = 1.0);

struct SkipAccounts
{
    std::int64_t count = 0;
    QString note;
};

/// The accounts shown: the library accounts, plus the user's when it is connected.
[[nodiscard]] SkipAccounts skip_account_note(std::int64_t accounts, bool user_connected);

/// Quality `not_found` plus the jobs in `fallback_required` and `failed`.
[[nodiscard]] std::int64_t skip_not_found_count(const SkipRecord& snapshot);

/// The snapshot with the live counters merged in: non-zero counts and non-empty maps replace.
[[nodiscard]] SkipRecord merge_skip_live_stats(SkipRecord snapshot, const SkipRecord& live);

/// The texts and counters of a snapshot.
struct SkipSnapshotView
{
    QString summary;
    QString player_line;
    QString process_text;
    std::int64_t episodes = 0;
    std::int64_t pending = 0;
    std::int64_t certain = 0;
    std::int64_t near = 0;
    std::int64_t doubtful = 0;
    std::int64_t not_found = 0;
    std::int64_t ready = 0;
};

[[nodiscard]] SkipSnapshotView
skip_snapshot_view(const SkipRecord& snapshot, const QString& fallback_library_name, bool user_connected);

/// Points between thousands.
[[nodiscard]] QString skip_fmt_int(std::int64_t value);

// ---- results

/// `green`, `blue`, `orange` or `red`.
[[nodiscard]] QString skip_quality_state(const SkipRecord& row);
/// `certain`, `near`, `not_found`, else `doubtful`.
[[nodiscard]] QString skip_category_from_state(const QString& state);
[[nodiscard]] QString skip_result_category(const SkipRecord& row);

/// The four categories, each on or off.
struct SkipFilters
{
    bool certain = true;
    bool near = true;
    bool doubtful = true;
    bool not_found = true;

    [[nodiscard]] bool on(const QString& key) const;
    void set(const QString& key, bool value);

    [[nodiscard]] bool only_doubts() const { return doubtful && !certain && !near && !not_found; }
};

[[nodiscard]] const QList<QString>& skip_category_keys();
[[nodiscard]] std::vector<QString> skip_result_categories_for_row(const SkipRecord& row);
[[nodiscard]] bool skip_row_visible(const SkipRecord& row, const SkipFilters& filters);
[[nodiscard]] QString skip_row_state(const SkipRecord& row, const SkipFilters& filters);

struct SkipRowColors
{
    QString background;
    QString text;
};

[[nodiscard]] SkipRowColors skip_row_colors(const QString& state, bool dark);

/// One row per series of the summaries, in the order first seen.
[[nodiscard]] std::vector<SkipRecord> skip_series_rows(const std::vector<SkipRecord>& summaries);

/// "-" or the value with two decimals.
[[nodiscard]] QString skip_confidence_text(const SkipRecord& row, std::string_view key);

/// "tutte le categorie", "nessuna categoria selezionata" or the enabled labels.
[[nodiscard]] QString skip_filter_text(const SkipFilters& filters);
/// The explanation with the filter detail over all rows of the season.
[[nodiscard]] QString skip_result_explain(const QString& context,
                                          std::size_t shown,
                                          const std::vector<SkipRecord>& all_rows,
                                          const SkipFilters& filters);

/// A correction read from its two texts ("," as decimal point); an error text when it is refused.
struct SkipCorrection
{
    double start = 0;
    double end = 0;
    QString error;
};

[[nodiscard]] SkipCorrection skip_parse_correction(const QString& start, const QString& end);

// ---- captions

/// The rate a value asks for (the worker's clamp) and whether it must be confirmed (above 120).
struct CaptionRateChoice
{
    int rate = 60;
    bool ask = false;
};

[[nodiscard]] CaptionRateChoice caption_rate_choice(const QVariant& value);
/// "TMDB" for `caption_tmdb`, else "Skip".
[[nodiscard]] QString caption_label(const QString& task_type);
/// The busy text of a progress record.
[[nodiscard]] QString caption_progress_text(const QVariantMap& progress, int rate);
/// The rate a progress record carries: its `msg_per_minute`, else `current`, else 60.
[[nodiscard]] int caption_progress_rate(const QVariantMap& progress, int current);

} // namespace qv::pages::skip_intro
