#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::media {
class MediaDb;
}

// The missing-episode finder: the series libraries the user picks are first realigned with the file
// manager's tree, then every series is compared, season by season, with the TMDB season lists the library
// scanner stored; each absent episode is reported as missing or future (airing after today). TMDB itself
// is never asked. The catalogue is read with four statements over all libraries and matched in memory.
// Thread: any but the GUI thread and an event loop's thread; nothing is kept between calls.
namespace qv::media::health {

using Record = nlohmann::ordered_json;
using Records = std::vector<Record>;

/// The four statements of a finding, in order (libraries, series items, present slots, season details);
/// ?1 is the JSON list of library ids (for the first, NULL: every enabled series library).
struct MissingEpisodeStatements
{
    std::string libraries;
    std::string series;
    std::string present;
    std::string seasons;
};

[[nodiscard]] const MissingEpisodeStatements& missing_episode_statements();

/// The aggregate of realigning each library (ids of 0 dropped) with the index: `operation`, `libraries`,
/// the fifteen summed counters, `results`, and with any id `removed_total` and `summary`. An alignment
/// that refuses an index without a file for the library (`index_empty`) stops it with that message.
[[nodiscard]] Result<Record>
align_libraries_for_missing_episodes(const storage::media::MediaDb& media,
                                     const std::filesystem::path& index,
                                     const std::vector<std::int64_t>& library_ids,
                                     std::string_view instance_tag);

/// The report without its files: `created_at`, `library_ids`, `alignment`, `summary`, `rows`. `today` is
/// the local date "YYYY-MM-DD". SQL failures throw.
[[nodiscard]] Record compute_missing_episode_report(storage::sqlite::Database& db,
                                                    const std::vector<std::int64_t>& library_ids,
                                                    const Record& alignment,
                                                    std::string_view today);

/// The report with both files written and `report_path` set; `today` empty: the local date now.
[[nodiscard]] Result<Record> find_missing_episodes(const storage::media::MediaDb& media,
                                                   const std::vector<std::int64_t>& library_ids,
                                                   const Record& alignment = Record::object(),
                                                   std::string_view today = {});

/// Writes `quiverly_missing_episodes_<stamp>.json` and `latest_missing_episodes.json`; the stamped path.
[[nodiscard]] Result<std::filesystem::path> save_missing_episodes_report(const storage::media::MediaDb& media,
                                                                         const Record& report);

/// One canonical series per library and identity (series key, else TMDB id, else title), the best ranked.
[[nodiscard]] Records collapse_missing_episode_series(const Records& series_rows);

/// The expected episodes of a season: the detail list when it has numbered entries, else 1..episode_count.
[[nodiscard]] Records expected_episode_rows_for_season(const Record& season, const Records& detail_episodes);

/// True when the first ten characters of the trimmed text are a calendar date after `today` (YYYY-MM-DD).
[[nodiscard]] bool episode_air_date_is_future(std::string_view air_date, std::string_view today);

/// `id`, `name`, `type`, `root_path`, `items` of the library as the catalogue lists it now.
[[nodiscard]] Record library_snapshot(const storage::media::MediaDb& media, std::int64_t library_id);

/// "{name} - prima {n} elementi, filesystem logico {files}, dopo {n}. Aggiunti ..., metadata in coda {q}."
[[nodiscard]] std::string
alignment_summary_line(const Record& before, const Record& after, const Record& counters);

/// The local date now, "YYYY-MM-DD".
[[nodiscard]] std::string local_today();

/// One scan as the page's worker runs it: the alignment, the finding with its files, the snapshot; the
/// report with `db_run_id`. `progress` gets 5, 12, 58, 86 and 100 with their texts. A failed step is
/// logged and returned; nothing after it runs.
[[nodiscard]] Result<Record>
run_missing_episode_scan(const storage::media::MediaDb& media,
                         const std::filesystem::path& index,
                         const std::vector<std::int64_t>& library_ids,
                         const std::function<void(int, const std::string&)>& progress,
                         std::string_view instance_tag);

} // namespace qv::media::health
