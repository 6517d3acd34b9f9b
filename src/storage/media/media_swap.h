#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

// The one way a checked file takes the place of the live media database: this process's connections to
// it closed (the kept ones too), the log checkpointed with TRUNCATE and folded in, a refusal while another
// process holds the file open, then the candidate renamed over the file under a journal that the next
// init_media_db finishes. An old -wal or -shm is never paired with the new file. Thread: any that may block.
namespace qv::storage::media {

/// `<file>.swap.json`: the journal of a swap under way.
[[nodiscard]] std::filesystem::path media_swap_journal(const std::filesystem::path& file);

/// Puts `candidate` (fsynced here; in the same folder as `file`) in place of `file`. Another process holding
/// the file open is waited for at most `busy_wait`, then refused. `step` (may be empty) hears "journal"
/// and "renamed" as they happen.
[[nodiscard]] Result<void> swap_media_db_file(const std::filesystem::path& file,
                                              const std::filesystem::path& candidate,
                                              std::chrono::milliseconds busy_wait,
                                              const std::function<void(std::string_view)>& step = {});

/// Completes a swap whose process was killed: a candidate still there goes in place (it was whole and
/// checked before the journal was written), then the journal goes. Nothing without a journal.
[[nodiscard]] Result<void> finish_media_db_swap(const std::filesystem::path& file);

} // namespace qv::storage::media
