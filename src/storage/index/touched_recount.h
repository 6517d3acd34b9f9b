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

/// Exact recount of the touched folders and of every folder above them, deepest first: each gets its direct
/// counters from its own rows and its subtree counters from its children's stored counters. That equals a
/// whole recount as long as every other folder already does, which every writer keeps. It falls back to
/// the whole recount when it would not be exact or not cheaper: a parent cycle or a chain past
/// kMaxFolderDepth above a touched folder, a layout without the subtree columns, or more folders to visit
/// than an eighth of the table (at least 2000). Ids that name no folder (deleted meanwhile) are skipped.
/// Call inside the caller's write transaction; SQL failures throw. `stop` is checked between folders
/// (canceled: the caller rolls back).
[[nodiscard]] Result<void> recount_touched_folders(sqlite::Database& db,
                                                   const std::vector<std::string>& touched,
                                                   RecountScope scope,
                                                   const StopToken& stop);

} // namespace qv::storage::index
