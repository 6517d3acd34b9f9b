#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// What every published form of the media database shares: file digests, the gzip JSON document, the
// validation every snapshot and restore passes, the two working folders, the remote and local names of
// each document and the headed captions that describe them in a channel. Thread: any; the file
// functions block (never on the GUI thread or a loop's thread).
namespace qv::media::publishing {

inline constexpr const char* kDefaultRemoteName = "quiverly_media_index.enc";
inline constexpr std::uintmax_t kSmallMediaDbBytes = 1048576;

/// Counters of a snapshot step, by name; every record has `libraries`, `items`, `images` and `size`.
using SnapshotStats = std::map<std::string, std::int64_t>;

/// SHA-256 of the whole file in 1 MiB blocks, 64 lower-case hex digits.
[[nodiscard]] Result<std::string> file_sha256(const std::filesystem::path& file);

/// `payload` as UTF-8 JSON (keys sorted, "," and ":" without blanks, non-ASCII as itself), gzipped at
/// level 9 into `destination` (its folder made); returns the destination.
[[nodiscard]] Result<std::filesystem::path> gzip_json_file(const nlohmann::json& payload,
                                                           const std::filesystem::path& destination);

/// The checks of a media database file: an integrity check answering "ok", at least one enabled library
/// and one item. A file under 1 MiB only gets a warning in the log (small catalogues are published too).
/// Opens the file read-only and changes nothing. Returns `libraries`, `items`, `images`, `size`.
[[nodiscard]] Result<SnapshotStats> validate_media_db_file(const std::filesystem::path& file);

/// `<media folder>/tmp/media-db-backup` and `<media folder>/media-db-incremental`, made (0700) on demand.
[[nodiscard]] Result<std::filesystem::path> media_backup_temp_dir(const storage::media::MediaDb& media);
/// Where that folder is, made or not.
[[nodiscard]] std::filesystem::path media_backup_temp_path(const storage::media::MediaDb& media);
[[nodiscard]] Result<std::filesystem::path> media_incremental_dir(const storage::media::MediaDb& media);

/// The last path component of `file_name` (`fallback` when empty), trimmed, every run of characters
/// outside A-Z a-z 0-9 . _ - made one "_"; `fallback` when nothing is left.
[[nodiscard]] std::string safe_temp_file_name(std::string_view file_name, std::string_view fallback);

// Remote names, from the setting media_db_remote_name; suffix tests ignore case, the letters stay.
[[nodiscard]] std::string plain_remote_name(std::string_view file_name);
[[nodiscard]] std::string compressed_remote_name(std::string_view file_name);
[[nodiscard]] std::string no_music_remote_name(std::string_view file_name);
[[nodiscard]] std::string music_only_remote_name(std::string_view file_name);
[[nodiscard]] std::string encrypted_compressed_remote_name(std::string_view file_name);
/// The stem of manifests and patches: the compressed name without its database suffix and a final
/// ".<variant>", so a variant's own name and the plain one give the same stem.
[[nodiscard]] std::string remote_name_stem(std::string_view file_name, std::string_view variant);
[[nodiscard]] std::string manifest_remote_name(std::string_view file_name, std::string_view variant);
[[nodiscard]] std::string patch_remote_name(std::string_view file_name,
                                            std::string_view from_version,
                                            std::string_view to_version,
                                            std::string_view variant);

/// The TV-app variants and the desktop backup's.
[[nodiscard]] std::string variant_description(std::string_view variant, bool includes_music = true);
/// 0 for no_music, else 1.
[[nodiscard]] bool variant_includes_music(std::string_view variant);

/// Caption of a snapshot or of the encrypted backup ("Quiverly-Media-DB").
struct SnapshotCaption
{
    std::string updated_at; // local "%Y-%m-%d %H:%M:%S"
    std::string catalog_version;
    std::string variant;
    bool encrypted = false;
    bool compressed = true;
    std::uintmax_t uncompressed_size = 0;
    std::string file_name;
    std::string sha256;
    /// The encrypted backup's key id, written as the last line "Key-Id: <id>"; empty for plain snapshots.
    std::string key_id;
};

[[nodiscard]] std::string snapshot_caption(const SnapshotCaption& caption);

/// Caption of a patch ("Quiverly-Media-DB-Patch").
struct PatchCaption
{
    std::string variant;
    std::string from_version;
    std::string to_version;
    std::int64_t operations = 0;
    std::string sha256;
};

[[nodiscard]] std::string patch_caption(const PatchCaption& caption);

/// Caption of a manifest ("Quiverly-Media-DB-Manifest").
struct ManifestCaption
{
    std::string variant;
    std::string latest_version;
    std::int64_t patch_count = 0;
    std::string snapshot_message;
    std::string sha256;
};

[[nodiscard]] std::string manifest_caption(const ManifestCaption& caption);

/// True when sqlite_master lists a table of that name.
[[nodiscard]] bool table_exists(storage::sqlite::Database& conn, std::string_view name);
/// True when the table's column list names the column; false on any failure, a missing table included.
[[nodiscard]] bool
column_exists(storage::sqlite::Database& conn, std::string_view table, std::string_view column);

} // namespace qv::media::publishing
