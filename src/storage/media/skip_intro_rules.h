#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The skip-intro radar's rules that need no database: how an episode file becomes a logical episode, which
// file of an episode is read, how good a result is, and what the measured episodes of a season say about
// the rest of it. The stores of skip_intro_store.h and skip_intro_review.h apply them to rows.
namespace qv::storage::media {

/// A job, result, sample or episode row: the columns by name, in the query's order.
using SkipRecord = nlohmann::ordered_json;

/// The job statuses that end a job's turn in the queue.
inline constexpr std::string_view SKIP_INTRO_TERMINAL_STATUSES[] = {
    "approved", "detected", "failed", "fallback_required", "low_confidence", "rejected"};

[[nodiscard]] bool is_skip_intro_terminal(std::string_view status);
/// "('approved','detected',...)": the terminal statuses for SQL IN tests, in alphabetical order.
[[nodiscard]] const std::string& skip_intro_terminal_sql();

/// A field as trimmed text: strings trimmed, whole numbers in decimal, null or absent empty.
[[nodiscard]] std::string skip_intro_text(const SkipRecord& row, std::string_view key);
/// A field as a whole number: numbers and numeric text; anything else 0.
[[nodiscard]] std::int64_t skip_intro_int(const SkipRecord& row, std::string_view key);
/// A field as a real: numbers and numeric text; anything else 0.
[[nodiscard]] double skip_intro_real(const SkipRecord& row, std::string_view key);
/// The text of the radar's JSON columns: sorted keys, raw UTF-8, ", " and ": ".
[[nodiscard]] std::string skip_intro_json_text(const SkipRecord& value);
/// Rounded to 3 decimals.
[[nodiscard]] double round3(double value);
/// An error text as stored with a job or run: at most 1000 code points, never cut inside one.
[[nodiscard]] std::string skip_intro_error_text(std::string_view text);

/// The fields of an episode row the key, the channel and the score read, trimmed.
struct SkipIntroEpisodeFields
{
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::int64_t season_number = 0;
    std::int64_t episode_number = 0;
    std::int64_t size = 0;
    std::int64_t mtproto_size_bytes = 0;
    bool metadata_ok = false;
    bool has_backdrop = false;
    std::string series_key;
    std::string series_title;
    std::string title;
    std::string file_name;
    std::string year;
    std::string file_channel_id;
    std::string file_message_id;
    std::string part_channel_id;
    std::string part_message_id;
};

[[nodiscard]] SkipIntroEpisodeFields skip_intro_episode_fields(const SkipRecord& row);

/// The key that makes two files of one episode one job (see list_skip_intro_logical_episodes): "num:",
/// "fallback:" or "item:" followed by the fields that identify the episode.
[[nodiscard]] std::string skip_intro_logical_key(const SkipIntroEpisodeFields& row);
[[nodiscard]] std::string skip_intro_logical_key(const SkipRecord& row);

/// The Telegram reference an episode is read through: the first readable part when the main file is the
/// virtual multipart reference or missing, else the main file, else the part, else the main file as it is.
[[nodiscard]] std::pair<std::string, std::string>
skip_intro_channel_for_row(const SkipIntroEpisodeFields& row);
[[nodiscard]] std::pair<std::string, std::string> skip_intro_channel_for_row(const SkipRecord& row);

/// Which of two files of one episode wins: metadata, a readable reference, a backdrop, the larger file,
/// the lower id, compared in that order.
struct SkipIntroEpisodeScore
{
    int metadata = 0;
    int readable = 0;
    int backdrop = 0;
    std::int64_t size = 0;
    std::int64_t minus_id = 0;
    auto operator<=>(const SkipIntroEpisodeScore&) const = default;
};

[[nodiscard]] SkipIntroEpisodeScore skip_intro_episode_score(const SkipIntroEpisodeFields& row);
[[nodiscard]] SkipIntroEpisodeScore skip_intro_episode_score(const SkipRecord& row);

/// The quality of a primary result: `certain`, `near`, `doubtful` or `not_found`; empty for a status that
/// is none of them (a result is still being measured). The snapshot, the live counters, the completed
/// seasons and the console all count with this one rule.
[[nodiscard]] std::string_view skip_intro_quality_category(std::string_view status, double confidence);

/// The effective start and end of a result: the skip time, else the intro time (0 counts as missing),
/// else 0.
[[nodiscard]] double skip_intro_effective_start(const SkipRecord& row);
[[nodiscard]] double skip_intro_effective_end(const SkipRecord& row);

/// Whether the current episode is about as long as the samples (0.65 to 1.45 times their mean duration);
/// true when either side is unknown.
[[nodiscard]] bool skip_intro_duration_compatible(const std::vector<SkipRecord>& samples,
                                                  double current_duration);

inline constexpr std::string_view kSeasonTemplateKind = "season-template";
inline constexpr std::string_view kRollingSeasonTemplateKind = "rolling-season-template";

struct SkipIntroTemplateOptions
{
    double current_duration = 0;
    double max_end_spread_s = 18.0;
    double max_start_spread_s = 25.0;
    double min_confidence = 0.8;
    std::string_view template_kind = kSeasonTemplateKind;
    std::int64_t current_episode_number = 0;
};

/// The detection a season template gives from its samples (newest first), or none when they disagree,
/// are too weak, too short or of another length than the current episode.
[[nodiscard]] std::optional<SkipRecord>
skip_intro_template_from_samples(const std::vector<SkipRecord>& samples,
                                 const SkipIntroTemplateOptions& options);

/// The season profile of the samples (newest first): `seed`, `stable`, `rolling_stable`, `mixed` or
/// `chaotic`, with the spreads it was judged by.
[[nodiscard]] SkipRecord skip_intro_season_profile(const std::vector<SkipRecord>& samples);

} // namespace qv::storage::media
