#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/ids.h"
#include "base/stop_token.h"
#include "file_manager/index_access.h"

// Counting the folders, files and bytes below a folder from the rows, level by level, with partial
// results while it works. Folders are reached through active folders only.
namespace qv::file_manager {

inline constexpr std::size_t kStatsFolderBatch = 600;
inline constexpr std::size_t kStatsFileBatch = 900;
inline constexpr std::chrono::milliseconds kStatsPartialInterval{1200};

struct FolderStats
{
    bool ok = false;
    std::string root;
    std::int64_t folders_total = 0;          // below the start folder, the start folder not counted
    std::optional<std::int64_t> files_total; // none while the folder phase runs
    std::optional<std::int64_t> bytes_total;
    std::string phase; // "folders", "files", "done"
    std::int64_t elapsed_ms = 0;
    bool canceled = false;
    std::optional<std::string> error; // "no_root", or the text of a failure
};

/// The worker's signals: `stats_partial` any number of times, `stats_done` exactly once.
struct FolderStatsSink
{
    std::function<void(const FolderStats&)> stats_partial;
    std::function<void(const FolderStats&)> stats_done;
};

/// Runs one count; returns what `stats_done` got. An empty start folder is {ok false, error "no_root"}.
FolderStats run_folder_stats(const IndexRef& index,
                             const FolderId& root,
                             const StopToken& stop,
                             const FolderStatsSink& sink,
                             const Clock& clock);
FolderStats run_folder_stats(const IndexRef& index,
                             const FolderId& root,
                             const StopToken& stop,
                             const FolderStatsSink& sink);

} // namespace qv::file_manager
