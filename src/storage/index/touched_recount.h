#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_token.h"
#include "storage/index/counter_layout.h"
#include "storage/sqlite/connection.h"

// The counters of the folders a job touched, recounted without reading the whole database.
namespace qv::storage::index {

/// How a job that changed rows brings the counters back to a recount.
enum class RecountScope
{
    touched, // the touched folders and their ancestors (falls back to the whole database when not exact)
    whole,   // every folder, from the rows (the measurement baseline, and the fallback)
};

/// Exact recount of the touched folders and of every folder above them, by the one counter rule
/// (folder_counters.h: recompute_counters_for_folders_in_conn over folder_ids_with_ancestors), which equals
/// a whole recount as long as every other folder already does, as every writer keeps them. The whole
/// recount instead when asked, when a chain above a touched folder is a parent cycle or passes
/// kMaxFolderDepth, or when the folders to visit pass an eighth of the table (at least 2000).
/// Ids that name no folder (deleted meanwhile) are skipped. Call inside the caller's write transaction;
/// `stop` is checked before the writes (canceled: the caller rolls back).
[[nodiscard]] Result<void> recount_touched_folders(sqlite::Database& db,
                                                   const std::vector<std::string>& touched,
                                                   RecountScope scope,
                                                   const StopToken& stop);

} // namespace qv::storage::index
