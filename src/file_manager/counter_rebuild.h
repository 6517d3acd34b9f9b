#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/ids.h"
#include "base/stop_token.h"
#include "file_manager/index_access.h"

// Recomputing the stored counters of a folder's active subtree from the rows, then its ancestors: read,
// computed and written in one write transaction (an interrupted or failed run leaves the counters as they
// were, and no writer changes the rows between the reading and the writing).
namespace qv::file_manager {

inline constexpr std::chrono::milliseconds kRebuildProgressInterval{250};
inline constexpr double kRebuildTimeoutSeconds = 60.0;

/// The worker's signals: `progress(percent, text)` and `finished(ok, message)` exactly once.
struct RebuildCountersSink
{
    std::function<void(int percent, const std::string& text)> progress;
    std::function<void(bool ok, const std::string& message)> finished;
};

struct RebuildOutcome
{
    bool ok = false;
    std::string message;
};

/// From `root` (empty: the root folder): its active subtree (reached through active folders; a folder
/// with an empty parent is never below it) from the rows, then an exact recount of its ancestors.
RebuildOutcome run_rebuild_counters(const IndexRef& index,
                                    const FolderId& root,
                                    const StopToken& stop,
                                    const RebuildCountersSink& sink,
                                    const Clock& clock);
RebuildOutcome run_rebuild_counters(const IndexRef& index,
                                    const FolderId& root,
                                    const StopToken& stop,
                                    const RebuildCountersSink& sink);

} // namespace qv::file_manager
