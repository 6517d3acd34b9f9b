#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

// The keys missing-episode rows are known by and the counts the page shows: the accounting key under which
// marks and episode notes are kept, the note keys, the decoration of report rows with the marks, and the
// rule that a season with a single open missing episode is not counted. Thread: any; no I/O.
namespace qv::media::health {

using Record = nlohmann::ordered_json;
using MarksMap = std::map<std::string, Record>;

/// "<library>|<identity>|S01|E0005": the identity is the TMDB id, else the series key, else the lower-cased
/// trimmed title, "|" and the year.
[[nodiscard]] std::string missing_episode_accounting_key(const Record& row);

/// "series|<library>|tmdb:<id>" (else "series:<key>", else "title:<title>|<year>") of a series group
/// (`library_id`, `tmdb_id`, `series_key`, `series_title`, `series_year`).
[[nodiscard]] std::string missing_episode_series_note_key(const Record& group);
/// "episode|" and the row's accounting key.
[[nodiscard]] std::string missing_episode_row_note_key(const Record& row);

/// Copies with `accounting_key` recomputed and `manual_added` (a non-empty entry of `marks` under it).
[[nodiscard]] std::vector<Record> decorate_missing_episode_rows(const std::vector<Record>& rows,
                                                                const MarksMap& marks);

struct AccountingCounts
{
    std::int64_t future = 0;
    std::int64_t resolved = 0;
    std::int64_t active = 0;
};

/// Over decorated rows: future rows, the other marked rows, and the open rows grouped by library, series
/// key, TMDB id and season, a group counting only when it holds two or more.
[[nodiscard]] AccountingCounts missing_episode_accounting_counts(const std::vector<Record>& decorated);

} // namespace qv::media::health
