/*
 * Turns loosely typed result rows into typed values and applies the skip-intro decisions to them:
 * which episode a row belongs to, which message holds its video, how good a result is, and whether
 * a season's samples agree well enough to reuse. Rows go through the tolerant readers for text,
 * whole numbers and reals, so the decisions see an empty string or zero where a value is missing
 * or unreadable. The template and the season profile both build on the effective start and end of
 * the samples and on their spread. Nothing here opens a database or keeps changing state; results
 * depend on the arguments and, for the profile, on the order of the samples.
 */
#include "storage/media/skip_intro_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "storage/media/music.h"

namespace qv::storage::media {

namespace {

// Channel id that marks a file stored in parts. The message prefix tested in
// skip_intro_channel_for_row spells the same word separately, so the two have to change together.
constexpr std::string_view kMultipartChannel = "qvmulti";
constexpr std::size_t kErrorCodePoints = 1000;

// Gives a null value when the row is not an object or lacks the key, so the readers below need no
// checks of their own. The result is a reference into the row or to the shared null, so it must
// not outlive the row.
const SkipRecord& value_of(const SkipRecord& row, std::string_view key)
{
    static const SkipRecord null_value;
    if (!row.is_object())
        return null_value;
    const auto it = row.find(key);
    return it == row.end() ? null_value : *it;
}

// Largest minus smallest value. An empty list and a single value both give 0, which looks like
// perfect agreement, so callers that judge stability also have to look at the number of samples.
double spread(const std::vector<double>& values)
{
    if (values.empty())
        return 0;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return *hi - *lo;
}

// The empty case is answered with 0 to avoid dividing by zero.
double mean(const std::vector<double>& values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

// Takes the samples from the front of the list, at most count of them, so the caller's order
// decides which ones a small count covers.
std::vector<double> starts_of(const std::vector<SkipRecord>& samples, std::size_t count)
{
    std::vector<double> out;
    for (std::size_t i = 0; i < samples.size() && i < count; ++i)
        out.push_back(skip_intro_effective_start(samples[i]));
    return out;
}

std::vector<double> ends_of(const std::vector<SkipRecord>& samples, std::size_t count)
{
    std::vector<double> out;
    for (std::size_t i = 0; i < samples.size() && i < count; ++i)
        out.push_back(skip_intro_effective_end(samples[i]));
    return out;
}

double confidence_of(const SkipRecord& row)
{
    return skip_intro_real(row, "confidence");
}

} // namespace

// The match is exact, including case and surrounding spaces. It reads the same list as
// skip_intro_terminal_sql, which keeps the check in code and the one in queries in agreement.
bool is_skip_intro_terminal(std::string_view status)
{
    return std::find(std::begin(SKIP_INTRO_TERMINAL_STATUSES),
                     std::end(SKIP_INTRO_TERMINAL_STATUSES),
                     status) != std::end(SKIP_INTRO_TERMINAL_STATUSES);
}

// Builds a bracketed, quoted list for an SQL IN test, such as ('a','b') for the names b and a. It
// is built once, on the first call, and the reference stays valid afterwards. The names go in
// without escaping, so a status in the list must not contain a quote.
const std::string& skip_intro_terminal_sql()
{
    static const std::string sql = [] {
        std::vector<std::string> names(std::begin(SKIP_INTRO_TERMINAL_STATUSES),
                                       std::end(SKIP_INTRO_TERMINAL_STATUSES));
        std::sort(names.begin(), names.end());
        std::string out = "(";
        // The text holds just the opening bracket before the first name, so a size above 1 means a
        // comma is due.
        for (const auto& name : names)
            out += (out.size() > 1 ? ",'" : "'") + name + "'";
        return out + ")";
    }();
    return sql;
}

// Numbers become text so that an id stored as a number and the same id stored as a string compare
// equal. Null, arrays and objects give an empty string.
std::string skip_intro_text(const SkipRecord& row, std::string_view key)
{
    const auto& v = value_of(row, key);
    if (v.is_string())
        return std::string(text::trim_ascii(v.get_ref<const std::string&>()));
    if (v.is_number_integer())
        return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // A whole-valued real is written without a fraction, so 3.0 reads as "3" while 2.5 stays
        // "2.5". The limit keeps the cast to a 64-bit integer in range.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
            return std::to_string(static_cast<std::int64_t>(d));
        return fmt::format("{}", d);
    }
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    return {};
}

// Returns 0 for anything unreadable, so callers cannot tell a missing value from a stored zero.
// Reals lose their fraction toward zero: 2.9 gives 2.
std::int64_t skip_intro_int(const SkipRecord& row, std::string_view key)
{
    const auto& v = value_of(row, key);
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
    }
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const auto t = text::trim_ascii(v.get_ref<const std::string&>());
        std::int64_t out = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        // The whole trimmed text has to be a number that fits: "12" gives 12, while "12a", "3.5"
        // and an overflowing value give 0.
        return ec == std::errc() && end == t.data() + t.size() ? out : 0;
    }
    return 0;
}

// Unlike skip_intro_int, a boolean gives 0 here.
double skip_intro_real(const SkipRecord& row, std::string_view key)
{
    const auto& v = value_of(row, key);
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? d : 0;
    }
    if (v.is_string()) {
        // strtod needs a terminated string, which a view does not promise, hence the copy. It also
        // accepts "inf" and "nan", so the finite test below is needed for text too.
        const auto t = std::string(text::trim_ascii(v.get_ref<const std::string&>()));
        char* end = nullptr;
        const double d = std::strtod(t.c_str(), &end);
        return !t.empty() && end == t.c_str() + t.size() && std::isfinite(d) ? d : 0;
    }
    return 0;
}

// Sorted keys make the text independent of the order in which the entries were added.
std::string skip_intro_json_text(const SkipRecord& value)
{
    qv::json::Style style;
    style.sort_keys = true;
    style.ensure_ascii = false;
    return qv::json::write(value, style);
}

// Rounds to three decimals, halves away from zero: 12.34567 becomes 12.346.
double round3(double value)
{
    return std::round(value * 1000.0) / 1000.0;
}

// The cut counts code points rather than bytes, so a limit falling inside non-ASCII text does not
// split a character. The parameter does not hide the namespace of the same name, because lookup
// before :: ignores variables.
std::string skip_intro_error_text(std::string_view text)
{
    return text::first_code_points(text, kErrorCodePoints);
}

SkipIntroEpisodeFields skip_intro_episode_fields(const SkipRecord& row)
{
    SkipIntroEpisodeFields f;
    f.id = skip_intro_int(row, "id");
    f.library_id = skip_intro_int(row, "library_id");
    f.season_number = skip_intro_int(row, "season_number");
    f.episode_number = skip_intro_int(row, "episode_number");
    f.size = skip_intro_int(row, "size");
    f.mtproto_size_bytes = skip_intro_int(row, "mtproto_size_bytes");
    f.metadata_ok = skip_intro_int(row, "metadata_ok") != 0;
    f.has_backdrop = skip_intro_int(row, "has_backdrop") != 0;
    f.series_key = skip_intro_text(row, "series_key");
    f.series_title = skip_intro_text(row, "series_title");
    f.title = skip_intro_text(row, "title");
    f.file_name = skip_intro_text(row, "file_name");
    f.year = skip_intro_text(row, "year");
    f.file_channel_id = skip_intro_text(row, "file_channel_id");
    f.file_message_id = skip_intro_text(row, "file_message_id");
    f.part_channel_id = skip_intro_text(row, "part_channel_id");
    f.part_message_id = skip_intro_text(row, "part_message_id");
    return f;
}

// Rows with equal keys count as the same episode. With a series key and a positive episode number
// the key is exact, for example num:2:abc:s1:e5; otherwise it rests on series, season, title and
// year, and finally on the row id alone. The distinct prefixes keep the three forms from
// colliding.
std::string skip_intro_logical_key(const SkipIntroEpisodeFields& row)
{
    if (!row.series_key.empty() && row.episode_number > 0)
        return fmt::format(
            "num:{}:{}:s{}:e{}", row.library_id, row.series_key, row.season_number, row.episode_number);
    const auto series_norm = normalize_text_key(row.series_title.empty() ? row.series_key : row.series_title);
    const auto title_norm = normalize_text_key(row.title.empty() ? row.file_name : row.title);
    // A year of "0" is written as empty, so a row with a zero year and one with no year share a
    // key.
    if (!row.series_key.empty() || !series_norm.empty() || !title_norm.empty())
        return fmt::format("fallback:{}:{}:s{}:t{}:y{}",
                           row.library_id,
                           row.series_key.empty() ? series_norm : row.series_key,
                           row.season_number,
                           title_norm,
                           row.year == "0" ? std::string() : row.year);
    return fmt::format("item:{}:{}", row.library_id, row.id);
}

std::string skip_intro_logical_key(const SkipRecord& row)
{
    return skip_intro_logical_key(skip_intro_episode_fields(row));
}

// Picks the channel and message to read from. A part wins when the file has no channel or is
// marked as multipart; otherwise a complete file pair wins.
std::pair<std::string, std::string> skip_intro_channel_for_row(const SkipIntroEpisodeFields& row)
{
    const bool part_ok = !row.part_channel_id.empty() && !row.part_message_id.empty();
    const bool file_ok = !row.file_channel_id.empty() && !row.file_message_id.empty();
    const bool multipart =
        row.file_channel_id == kMultipartChannel || row.file_message_id.starts_with("qvmulti:");
    if (part_ok && (row.file_channel_id.empty() || multipart))
        return {row.part_channel_id, row.part_message_id};
    if (file_ok && row.file_channel_id != kMultipartChannel)
        return {row.file_channel_id, row.file_message_id};
    // Reached with a usable part when the file names an ordinary channel but no message.
    if (part_ok)
        return {row.part_channel_id, row.part_message_id};
    // The last resort may be half empty or name the multipart marker, so callers have to check
    // both values, as skip_intro_episode_score does for emptiness.
    return {row.file_channel_id, row.file_message_id};
}

std::pair<std::string, std::string> skip_intro_channel_for_row(const SkipRecord& row)
{
    return skip_intro_channel_for_row(skip_intro_episode_fields(row));
}

// Each element is larger for the preferable row. A size of 0 counts as unknown and gives way to
// the other size field, and the id is negated so that the lower id yields the larger value.
SkipIntroEpisodeScore skip_intro_episode_score(const SkipIntroEpisodeFields& row)
{
    const auto [channel, message] = skip_intro_channel_for_row(row);
    return {row.metadata_ok ? 1 : 0,
            !channel.empty() && !message.empty() ? 1 : 0,
            row.has_backdrop ? 1 : 0,
            row.size != 0 ? row.size : row.mtproto_size_bytes,
            -row.id};
}

SkipIntroEpisodeScore skip_intro_episode_score(const SkipRecord& row)
{
    return skip_intro_episode_score(skip_intro_episode_fields(row));
}

// Approval lowers the bar for "certain" from 0.80 to 0.70: at 0.75 an approved result is "certain"
// and a detected one is "near". An unlisted status gives an empty view.
std::string_view skip_intro_quality_category(std::string_view status, double confidence)
{
    if (status == "rejected" || status == "failed" || status == "fallback_required")
        return "not_found";
    if (status == "low_confidence")
        return "doubtful";
    if (status == "approved")
        return confidence >= 0.70 ? "certain" : "doubtful";
    if (status == "detected") {
        if (confidence >= 0.80)
            return "certain";
        return confidence >= 0.70 ? "near" : "doubtful";
    }
    return {};
}

// Zero counts as not set, so a skip value of 0 with an intro start of 12 gives 12.
double skip_intro_effective_start(const SkipRecord& row)
{
    const double skip = skip_intro_real(row, "skip_start_s");
    return skip != 0 ? skip : skip_intro_real(row, "intro_start_s");
}

double skip_intro_effective_end(const SkipRecord& row)
{
    const double skip = skip_intro_real(row, "skip_end_s");
    return skip != 0 ? skip : skip_intro_real(row, "intro_end_s");
}

// Unknown durations do not block a match: without a positive sample duration or a positive current
// one the answer is true. With a sample mean of 1400, a current duration of 1000 passes (0.714)
// and 900 does not (0.643).
bool skip_intro_duration_compatible(const std::vector<SkipRecord>& samples, double current_duration)
{
    std::vector<double> durations;
    for (const auto& s : samples)
        if (const double d = skip_intro_real(s, "episode_duration"); d > 0)
            durations.push_back(d);
    if (durations.empty() || current_duration <= 0)
        return true;
    const double ratio = current_duration / mean(durations);
    return ratio >= 0.65 && ratio <= 1.45;
}

// Averages the samples into a ready detection, or gives nothing as soon as one condition fails.
// The weakest sample decides on confidence, so one poor sample rejects the whole set.
std::optional<SkipRecord> skip_intro_template_from_samples(const std::vector<SkipRecord>& samples,
                                                           const SkipIntroTemplateOptions& options)
{
    if (samples.empty())
        return std::nullopt;
    const auto starts = starts_of(samples, samples.size());
    const auto ends = ends_of(samples, samples.size());
    std::vector<double> confidences;
    for (const auto& s : samples)
        confidences.push_back(confidence_of(s));
    // Dereferencing the minimum relies on the early return for an empty list.
    const double min_conf = *std::min_element(confidences.begin(), confidences.end());
    if (min_conf < options.min_confidence)
        return std::nullopt;
    const double start_spread = spread(starts);
    const double end_spread = spread(ends);
    if (start_spread > options.max_start_spread_s || end_spread > options.max_end_spread_s)
        return std::nullopt;
    const double avg_start = mean(starts);
    const double avg_end = mean(ends);
    // The averaged intro has to last more than 15 seconds.
    if (avg_end <= avg_start + 15.0)
        return std::nullopt;
    if (!skip_intro_duration_compatible(samples, options.current_duration))
        return std::nullopt;
    const bool rolling = options.template_kind == kRollingSeasonTemplateKind;
    std::vector<std::int64_t> numbers;
    for (const auto& s : samples)
        if (const auto n = skip_intro_int(s, "sample_episode_number"); n > 0)
            numbers.push_back(n);
    // A rolling template reaches three episodes beyond its samples on either side: samples from 4
    // to 6 serve episodes 1 to 9. Unknown numbers skip this test.
    if (rolling && options.current_episode_number > 0 && !numbers.empty()) {
        const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
        if (options.current_episode_number < *lo - 3 || options.current_episode_number > *hi + 3)
            return std::nullopt;
    }
    // A derived result ranks slightly below its weakest sample: 0.85 becomes 0.84, or 0.825 when
    // rolling. The floor of 0.70 keeps a detected template out of the "doubtful" category.
    const double confidence = std::clamp(min_conf - (rolling ? 0.025 : 0.01), 0.70, 0.92);
    // Records whether durations were really compared, since the compatibility test also passes
    // when they are unknown.
    bool duration_checked = false;
    if (options.current_duration > 0)
        for (const auto& s : samples)
            duration_checked = duration_checked || skip_intro_real(s, "episode_duration") > 0;
    SkipRecord ids = SkipRecord::array();
    for (const auto& s : samples)
        ids.push_back(skip_intro_int(s, "id"));
    SkipRecord evidence{{"mode", kSeasonTemplateKind},
                        {"template_kind", options.template_kind},
                        {"rolling", rolling},
                        {"sample_count", samples.size()},
                        {"sample_result_ids", ids},
                        {"sample_episode_numbers", numbers},
                        {"start_spread_s", round3(start_spread)},
                        {"end_spread_s", round3(end_spread)},
                        {"avg_sample_confidence", round3(mean(confidences))},
                        {"min_sample_confidence", round3(min_conf)},
                        {"duration_checked", duration_checked},
                        {"no_telegram_request", true}};
    return SkipRecord{{"status", "detected"},
                      {"method", kSeasonTemplateKind},
                      {"version", "season-template-v1"},
                      {"intro_start_s", round3(avg_start)},
                      {"intro_end_s", round3(avg_end)},
                      {"skip_start_s", round3(avg_start)},
                      {"skip_end_s", round3(avg_end)},
                      {"confidence", round3(confidence)},
                      {"request_count", 0},
                      {"bytes_downloaded", 0},
                      {"analyzed_seconds", 0.0},
                      {"evidence", std::move(evidence)}};
}

// Describes how well a season's samples agree. The first three and first six samples stand for the
// recent ones, so the caller has to pass them in that order.
SkipRecord skip_intro_season_profile(const std::vector<SkipRecord>& samples)
{
    // This form has null spreads and leaves out the rolling spreads and the confidence figures, so
    // readers have to allow for absent keys.
    if (samples.empty())
        return SkipRecord{{"state", "seed"},
                          {"sample_count", 0},
                          {"stable", false},
                          {"rolling_stable", false},
                          {"chaotic", false},
                          {"should_force_deep_seed", true},
                          {"suppress_deep_probe", false},
                          {"start_spread_s", nullptr},
                          {"end_spread_s", nullptr},
                          {"recent_start_spread_s", nullptr},
                          {"recent_end_spread_s", nullptr},
                          {"sample_result_ids", SkipRecord::array()}};
    const auto n = samples.size();
    const double start_spread = spread(starts_of(samples, n));
    const double end_spread = spread(ends_of(samples, n));
    const double recent_start = spread(starts_of(samples, 6));
    const double recent_end = spread(ends_of(samples, 6));
    const double rolling_start = spread(starts_of(samples, 3));
    const double rolling_end = spread(ends_of(samples, 3));
    const bool stable = n >= 3 && recent_start <= 25.0 && recent_end <= 18.0;
    const bool rolling_stable = n >= 3 && rolling_start <= 30.0 && rolling_end <= 24.0;
    // Needs five samples; a smaller set with wide spreads ends up as "mixed" instead.
    const bool chaotic =
        n >= 5 && (recent_start > 90.0 || recent_end > 75.0 || start_spread > 120.0 || end_spread > 110.0);
    std::string state = "seed";
    // Agreement among the first three outweighs older disorder: starts of 60, 62, 61, 200 and 205
    // with equally long intros are chaotic overall, yet the state is "rolling_stable". Stable
    // implies rolling stable, because the first three lie within the first six under tighter
    // limits, so "stable" has to be tested before it.
    if (chaotic && !rolling_stable)
        state = "chaotic";
    else if (stable)
        state = "stable";
    else if (rolling_stable)
        state = "rolling_stable";
    else if (n >= 3)
        state = "mixed";
    std::vector<double> confidences;
    for (const auto& s : samples)
        confidences.push_back(confidence_of(s));
    SkipRecord ids = SkipRecord::array();
    // At most eight ids are listed, while sample_count covers the full list.
    for (std::size_t i = 0; i < n && i < 8; ++i)
        ids.push_back(skip_intro_int(samples[i], "id"));
    return SkipRecord{
        {"state", state},
        {"sample_count", n},
        {"stable", stable},
        {"rolling_stable", rolling_stable},
        {"chaotic", chaotic},
        {"should_force_deep_seed", n < 3},
        {"suppress_deep_probe", chaotic && !rolling_stable},
        {"start_spread_s", round3(start_spread)},
        {"end_spread_s", round3(end_spread)},
        {"recent_start_spread_s", round3(recent_start)},
        {"recent_end_spread_s", round3(recent_end)},
        {"rolling_start_spread_s", round3(rolling_start)},
        {"rolling_end_spread_s", round3(rolling_end)},
        {"avg_sample_confidence", round3(mean(confidences))},
        {"min_sample_confidence", round3(*std::min_element(confidences.begin(), confidences.end()))},
        {"sample_result_ids", ids}};
}

} // namespace qv::storage::media
