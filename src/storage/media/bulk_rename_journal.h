#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"

// The bulk rename's journal in the media database: the plan of every unfinished run over an index (which
// unit gets which name, in order) and how far its committed batches got, so a run interrupted by a kill or
// a failure can be finished with the names it planned instead of being planned again over half-renamed
// names. A run is known by its fingerprint (settings, selection, chosen keys: one folder's rename), so a
// rename of another folder in between keeps the first one's journal; an unfinished run's journal stays
// until it completes, and a finished one (so the same rename run again changes nothing) among the last 50.
// Its tables are created here, like media_settings, with no schema version. Thread: any; one connection per
// call.
namespace qv::storage::media {

struct BulkRenameJournalItem
{
    std::string key;  // the action key of the unit
    std::string from; // the logical name the unit had when the run was planned
    std::string to;   // the name the run gives it
};

struct BulkRenameRun
{
    std::string fingerprint; // settings, selection and chosen keys of the run
    std::int64_t total = 0;
    std::int64_t done = 0; // items whose batch committed (a lower bound: the index commits first)
    bool finished = false;
    std::vector<BulkRenameJournalItem> items;
    std::string folder_id; // the folder of the run's first unit; empty for a run of an older build
    std::string resume;    // JSON: what runs it again (its settings and selection); empty: none kept
};

/// The run of this fingerprint over the index file, with its items; none when there is none.
[[nodiscard]] Result<std::optional<BulkRenameRun>>
last_bulk_rename_run(const MediaDb& media, std::string_view index_path, std::string_view fingerprint);

/// Every unfinished run over the index file, without their items, oldest first.
[[nodiscard]] Result<std::vector<BulkRenameRun>> unfinished_bulk_rename_runs(const MediaDb& media,
                                                                             std::string_view index_path);

/// Records a new run for the index (its plan, nothing done), replacing one of the same fingerprint only;
/// `folder_id` and `resume` let a page offer to finish it.
[[nodiscard]] Result<void> begin_bulk_rename_run(const MediaDb& media,
                                                 std::string_view index_path,
                                                 std::string_view fingerprint,
                                                 const std::vector<BulkRenameJournalItem>& items,
                                                 std::string_view folder_id = {},
                                                 std::string_view resume = {});

/// After a batch of the index committed: the run's position, and whether it is finished.
[[nodiscard]] Result<void> record_bulk_rename_progress(const MediaDb& media,
                                                       std::string_view index_path,
                                                       std::string_view fingerprint,
                                                       std::int64_t done,
                                                       bool finished);

} // namespace qv::storage::media
