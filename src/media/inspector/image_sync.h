#pragma once

#include <cstdint>
#include <vector>

#include "media/inspector/series_apply.h"

namespace qv::media::writeback {
class CoverSync;
}

// The upload that follows an association: the associated item's new images sent beside its file. Thread: a
// worker thread of its own (database, downloads, Telegram).
namespace qv::media::inspector {

/// Uploads the items' pending images into their files' channels through `job`'s steps, reusing a copy
/// already in the drive; skipped unless save_images_to_telegram is "1". A null job fails the run.
[[nodiscard]] JobResult sync_item_images(const storage::media::MediaDb& media,
                                         std::int64_t library_id,
                                         const std::vector<std::int64_t>& item_ids,
                                         writeback::CoverSync* job);

} // namespace qv::media::inspector
