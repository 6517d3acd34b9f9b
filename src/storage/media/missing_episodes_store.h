#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// The missing-episode finder's state in the media database: one run per stored report with its rows
// (written whole in one transaction, never changed afterwards), and the episodes the user marked as added
// (one row per accounting key, deleted when unmarked). Each call initialises the file, makes sure the
// three tables exist, works on a connection of its own and commits once. Database failures are returned.
// Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

/// The store's own key for a row that reaches it without `accounting_key`: "<library>|<identity>|S01|E0005"
/// where the identity is the series key, else "tmdb:<id>", else the lower-cased trimmed title.
[[nodiscard]] std::string missing_episode_snapshot_row_key(const nlohmann::ordered_json& row);

/// Stores the report as a run with its rows; the run's id (above 0). A failure stores nothing.
[[nodiscard]] Result<std::int64_t> save_missing_episode_snapshot(const MediaDb& media,
                                                                 const nlohmann::ordered_json& report);

/// The newest run as a report (`db_run_id`, `created_at`, `library_ids`, `summary`, `alignment`,
/// `report_path`, `rows`), its rows limited to the requested libraries (none or zeros: every row; the
/// summary is the whole run's); an empty object when no run exists.
[[nodiscard]] Result<nlohmann::ordered_json>
latest_missing_episode_snapshot(const MediaDb& media, const std::vector<std::int64_t>& library_ids = {});

/// The marks: accounting key to entry (the columns, then the stored payload's keys, which win).
[[nodiscard]] Result<std::map<std::string, nlohmann::ordered_json>>
list_missing_episode_accounting(const MediaDb& media);

/// Marks (`added`) or unmarks the rows; a future row is skipped, a row without any key too; the number of
/// rows handled (an unmark of an unmarked row counts).
[[nodiscard]] Result<std::int64_t> set_missing_episode_accounting(
    const MediaDb& media, const std::vector<nlohmann::ordered_json>& rows, bool added);

} // namespace qv::storage::media
