#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"

// The TMDB duplicate cleaner's note of its trash batch folders in the media database, created on first
// use: a row is written before anything moves into the batch folder and closed (finalized_at) once the
// folder is in the index's trash, so a batch that a killed job left open can be found and trashed later.
// Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

/// The table, when missing. SQL failures throw.
void ensure_duplicate_trash_batch_schema(sqlite::Database& conn);

/// A new open row for the folder id (an open row of the same id stays as it is).
[[nodiscard]] Result<void> note_duplicate_trash_batch(const MediaDb& media, std::string_view folder_id);
/// Sets finalized_at of the folder's open rows.
[[nodiscard]] Result<void> close_duplicate_trash_batch(const MediaDb& media, std::string_view folder_id);
/// The folder ids of the open rows, oldest first.
[[nodiscard]] Result<std::vector<std::string>> open_duplicate_trash_batches(const MediaDb& media);

} // namespace qv::storage::media
