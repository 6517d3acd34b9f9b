#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "media/inspector/series_apply.h"

namespace qv::media::writeback {
class CoverSync;
}

// The upload that follows an association: the associated item's new images sent beside its file. Thread: a
// worker thread of its own (database, downloads, Telegram).
namespace qv::media::inspector {

/// Uploads the items' pending images into their files' channels through `job`'s steps, reusing a copy
/// already in the drive; skipped unless save_images_to_telegram is "1". `job` is asked for the steps only
/// when there is something to send; a null one fails the run. Its lanes are stopped at the end.
[[nodiscard]] JobResult sync_item_images(const storage::media::MediaDb& media,
                                         std::int64_t library_id,
                                         const std::vector<std::int64_t>& item_ids,
                                         const std::function<writeback::CoverSync*()>& job);

} // namespace qv::media::inspector
