#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "media/publishing/formats.h"
#include "storage/media/media_db.h"

// The media database turned into its published files and back: the encrypted stream of the desktop
// backup and the gzip form of snapshots, each checked as a media database on the plain side. Thread: any
// but the GUI thread and a loop's thread.
namespace qv::media::publishing {

struct EncryptedFile
{
    std::filesystem::path destination;
    std::string key_id; // for the caption's Key-Id line
};

/// Encrypts `source` (default: an online-backup copy of the live database in the working folder) into
/// `destination` (default `quiverly_media_index.enc` in the working folder) with the backup key.
[[nodiscard]] Result<EncryptedFile>
encrypt_media_db(const storage::media::MediaDb& media,
                 std::optional<std::filesystem::path> source = std::nullopt,
                 std::optional<std::filesystem::path> destination = std::nullopt);

/// Decrypts with every key of this installation, the one of `expected_key_id` first.
[[nodiscard]] Result<std::filesystem::path> decrypt_media_db(const storage::media::MediaDb& media,
                                                             const std::filesystem::path& source,
                                                             const std::filesystem::path& destination,
                                                             std::string_view expected_key_id = {});

/// Validates `source` (default: the live file) and gzips it into `destination` (default
/// `quiverly_media_index.db.gz` in the working folder).
[[nodiscard]] Result<std::filesystem::path>
compress_media_db(const storage::media::MediaDb& media,
                  std::optional<std::filesystem::path> source = std::nullopt,
                  std::optional<std::filesystem::path> destination = std::nullopt,
                  int level = 9);

/// The gzip form at level 9 without validation (patch files).
[[nodiscard]] Result<void> gzip_sqlite_file(const std::filesystem::path& source,
                                            const std::filesystem::path& destination);

/// Inflates `source` into `destination` and validates the result; the validation record.
[[nodiscard]] Result<SnapshotStats> decompress_media_db(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination);

} // namespace qv::media::publishing
