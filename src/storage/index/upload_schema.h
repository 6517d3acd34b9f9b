#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

// The upload engine's tables of database.db: `upload` (the per-file log the media rename reads) and
// `upload_path` (the watched folders), with their migrations, and the watched-folder records.
namespace qv::storage::index {

/// One watched folder and channel, with its options (defaults as a new record gets them).
struct UploadPathRecord
{
    std::int64_t id = 0;
    std::string folder_path;
    std::string channel_name;
    std::int64_t channel_id = 0;
    int streamable = 1;
    int insert_path = 1;
    std::optional<std::string> skip_extensions;
    std::optional<std::string> include_extensions = std::string();
    int exclude_mode = 1;
    std::optional<std::string> forward_ids = std::string();
    int tmdb_radar = 0;
    int delete_after_upload = 0;
    int tmdb_sanitize_filename = 0;
    int fast_scan = 1;
    int bot_multi_upload = 1;
    int bot_parallel_limit = 3;
    int save_on_db_files = 0;
    std::string save_on_db_extensions;

    bool operator==(const UploadPathRecord&) const = default;
};

/// Creates or migrates `folders`, `files` (through the index's own creation when missing), `upload` and
/// `upload_path` once per database path and process; `force` runs it again. A locked or busy database is
/// retried (3 attempts, 0.25 s doubling), then its error is returned and the next call tries again.
/// Blocking: worker threads only.
[[nodiscard]] Result<void> ensure_upload_schema(const std::filesystem::path& db_path, bool force = false);

/// How many preparations actually ran in this process (not the calls answered from the ready set).
[[nodiscard]] int upload_schema_preparations();

/// Every watched folder, most recently used first (updated_at, then id, descending). Prepares the schema.
[[nodiscard]] Result<std::vector<UploadPathRecord>> list_upload_path_records(const std::filesystem::path& db_path);

/// Saves a watched folder: a new row, or for an existing (channel_id, folder_path) its options and a new
/// updated_at (its channel_name and created_at stay). Returns the row's id. The schema must be ready.
[[nodiscard]] Result<std::int64_t> insert_upload_path_record(const std::filesystem::path& db_path,
                                                             const UploadPathRecord& record);

/// Removes one watched folder; false when there was no such id. Prepares the schema.
[[nodiscard]] Result<bool> delete_upload_path_record(const std::filesystem::path& db_path, std::int64_t id);

/// The index paths under which a channel scan may have recorded the folder's files.
[[nodiscard]] std::vector<std::string> upload_path_logical_prefixes(const std::string& folder_path,
                                                                    const std::string& channel_name);

} // namespace qv::storage::index
