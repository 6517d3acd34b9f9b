#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"

// Small companion files (posters, NFO, JSON) whose bytes are also kept in their files row, marked in the
// caption by "SaveOnDb: true", with an exact running total of the bytes held kept by triggers.
namespace qv::storage::index {

inline constexpr std::string_view kSaveOnDbMarker = "SaveOnDb: true";
inline constexpr std::int64_t kDefaultMaxBlobBytes = 134217728;
inline constexpr std::int64_t kMinMaxBlobBytes = 1048576;
inline constexpr std::int64_t kMaxMaxBlobBytes = 1073741824;

/// "jpg", "jpeg", "png", "webp", "nfo", "json"
[[nodiscard]] const std::vector<std::string>& default_save_on_db_extensions();

/// True when a line of the caption reads "SaveOnDb: true" (any letter case, blanks around the colon and at
/// both ends of the line).
[[nodiscard]] bool caption_has_save_on_db(std::string_view caption);

/// Line endings made "\n", trailing white space removed, the marker appended when enabled and missing.
[[nodiscard]] std::string ensure_save_on_db_caption(std::string_view caption, bool enabled = true);

/// Extensions from a text split at runs of ',', ';' and white space, or from a list: trimmed, lower-cased,
/// leading dots removed, [a-z0-9][a-z0-9_+-]{0,24} only, first occurrence kept.
[[nodiscard]] std::vector<std::string> normalize_extensions(std::string_view text);
[[nodiscard]] std::vector<std::string> normalize_extensions(const std::vector<std::string>& items);

/// Whether the file's extension (from `ext_value`, else from the name) is among `extensions` (the default
/// list when it normalises to nothing).
[[nodiscard]] bool file_matches_extensions(std::string_view file_name,
                                           std::string_view ext_value,
                                           const std::vector<std::string>& extensions);

/// The copy's file name: last path component, unsafe runs made '_', trimmed of blanks and dots, at most
/// 180 characters, `fallback` ("file.bin") when empty.
[[nodiscard]] std::string safe_saved_filename(std::string_view name, std::string_view fallback = "file.bin");

/// QUIVERLY_SAVE_ON_DB_MAX_BYTES (default 128 MiB) clamped to 1 MiB .. 1 GiB; read on every call.
[[nodiscard]] std::int64_t max_blob_size();

/// Adds the missing saved-copy columns of files; true when one was added. Throws SQLite::Exception.
bool add_saved_blob_columns(sqlite::Database& db);

/// The saved-copy columns and idx_files_parent_save_on_db.
[[nodiscard]] Result<void> ensure_files_schema(sqlite::Database& db);

/// Installs the statistics tables, the meta row and the three triggers when any of them is missing.
[[nodiscard]] Result<void> ensure_saved_blob_stats_schema(sqlite::Database& db);

struct SavedBlobStats
{
    std::int64_t total_bytes = 0;
    std::int64_t files = 0;
};

/// Total bytes of all copies and the number of files with a copy. The first call counts the copies that
/// existed before the triggers, without locking writers out for the read.
[[nodiscard]] Result<SavedBlobStats> saved_blob_storage_stats(sqlite::Database& db);

struct FileBlob
{
    std::string bytes;
    std::int64_t size = 0;
};

/// A local regular file (leading ~ expanded), refused above max_blob_size().
[[nodiscard]] Result<FileBlob> read_file_blob(const std::filesystem::path& source_path);

struct SavedCopy
{
    std::int64_t bytes_stored = 0;
    std::string file_name; // the safe name stored
};

/// Stores `data` as the copy of the row (channel_id, message_id), found as FileRowStore finds it: the stored
/// texts, or with the cipher on the pair's lookup hash. nullopt when no row matched: nothing was stored.
/// Refuses data above max_blob_size() or SQLite's length limit (invalid_argument). Does not commit: the
/// caller's transaction (or autocommit) decides.
[[nodiscard]] Result<std::optional<SavedCopy>> register_saved_bytes(sqlite::Database& db,
                                                                    const IdentifierKeys& keys,
                                                                    const ChannelRef& channel,
                                                                    const MessageRef& message,
                                                                    std::string_view file_name,
                                                                    std::string_view data,
                                                                    std::string_view mime = "");
/// The same with the identifier keys of the settings as they are now.
[[nodiscard]] Result<std::optional<SavedCopy>> register_saved_bytes(sqlite::Database& db,
                                                                    const ChannelRef& channel,
                                                                    const MessageRef& message,
                                                                    std::string_view file_name,
                                                                    std::string_view data,
                                                                    std::string_view mime = "");

/// Reads a local file and stores it with an empty MIME type.
[[nodiscard]] Result<std::optional<SavedCopy>> register_saved_file(sqlite::Database& db,
                                                                   const ChannelRef& channel,
                                                                   const MessageRef& message,
                                                                   const std::filesystem::path& source_path,
                                                                   std::string_view file_name);

} // namespace qv::storage::index
