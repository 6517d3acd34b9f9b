#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"
#include "storage/sqlite/connection.h"

// A library's catalogue kept in line with the file manager between scans, without Telegram and without
// writing the index: items whose files are gone are removed, moved and renamed ones updated, new files
// added with their series and season, look-ups queued, empty series and seasons removed. The quick check
// tells what an alignment would change and writes nothing. Thread: any but the GUI thread and an event
// loop's thread.
namespace qv::media::catalog {

namespace sqlite = storage::sqlite;

inline constexpr std::size_t kItemIdDeleteBatch = 250;

struct AlignOptions
{
    /// Removes the items of a library whose files are all gone from the index. Without it, an index that
    /// gives no file for a library holding file-backed items (an index replaced by an empty one, a root
    /// folder that is gone) changes nothing and answers `index_empty`.
    bool allow_empty_index = false;
};

/// Aligns one library with the index `index`. The result's counters, in order: `library_id`, the twelve
/// sync-event counters, `checked_items`, `added_series`, `added_seasons`; then, when they occur,
/// `unique_ref_conflicts`, `add_error`, `missing_library`, or `index_empty` with its `message`. An index
/// that cannot be read, or a media database failure outside the adding phase, is an error.
[[nodiscard]] Result<nlohmann::ordered_json> align_library_with_filesystem(const storage::media::MediaDb& media,
                                                                           const std::filesystem::path& index,
                                                                           std::int64_t library_id,
                                                                           const AlignOptions& options = {});

/// The quick check: `library_id`, `filesystem_files`, `logical_files`, `media_items`, `new_files`,
/// `removed_items`, `updated_items`, `multipart_changed`, `has_changes`, `elapsed_ms` (and
/// `missing_library` or `index_empty`). Writes nothing.
[[nodiscard]] Result<nlohmann::ordered_json>
preview_library_filesystem_changes(const storage::media::MediaDb& media,
                                   const std::filesystem::path& index,
                                   std::int64_t library_id);

/// Deletes the items (distinct, non-zero ids) and their direct dependent rows in one transaction; how
/// many items. Telegram and the index are not touched.
[[nodiscard]] Result<std::int64_t> delete_media_items_by_ids(const storage::media::MediaDb& media,
                                                             const std::vector<std::int64_t>& item_ids);
/// The same inside the caller's transaction, kItemIdDeleteBatch ids a statement; throws SQLite::Exception.
std::int64_t delete_media_items_by_ids(sqlite::Database& conn, const std::vector<std::int64_t>& item_ids);

/// Rebuilds the multi-part items of one library (or of every visible one) from the index: the per-part
/// items of each complete group give way to one item with its parts. `libraries`, `groups`, `parts`,
/// `removed_physical_items`.
[[nodiscard]] Result<nlohmann::ordered_json> repair_multipart_items(const storage::media::MediaDb& media,
                                                                    const std::filesystem::path& index,
                                                                    std::optional<std::int64_t> library_id = {});

/// "Indice senza file per la libreria <name>: nessun elemento rimosso."
[[nodiscard]] std::string index_empty_message(std::string_view library_name);

} // namespace qv::media::catalog
