#include "media/publishing/media_db_files.h"

#include "base/atomic_file.h"
#include "base/gzip_file.h"
#include "base/logging.h"
#include "media/publishing/backup_key.h"
#include "media/publishing/fernet_stream.h"
#include "storage/sqlite/connection.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;

namespace {

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

/// A consistent copy of the live file: its raw bytes may lag behind the write-ahead log.
Result<fs::path> live_copy(const storage::media::MediaDb& media)
{
    QV_TRY(const auto folder, media_backup_temp_dir(media));
    const auto copy = folder / "quiverly_media.encrypt-source.db";
    QV_TRY_VOID(storage::sqlite::backup_file(media.file(), copy));
    return copy;
}

} // namespace

Result<EncryptedFile> encrypt_media_db(const storage::media::MediaDb& media,
                                       std::optional<fs::path> source,
                                       std::optional<fs::path> destination)
{
    QV_TRY_VOID(media.init_media_db());
    if (source) {
        std::error_code ec;
        if (!fs::exists(*source, ec))
            return Error(ErrorCode::not_found, "Media DB non trovato: " + source->string());
    } else {
        QV_TRY(auto copy, live_copy(media));
        source = std::move(copy);
    }
    if (!destination) {
        QV_TRY(const auto folder, media_backup_temp_dir(media));
        destination = folder / "quiverly_media_index.enc";
    }
    QV_TRY(const auto key, media_backup_key(media));
    QV_TRY_VOID(write_fernet_stream(*source, *destination, *key.key.cipher));
    logger().info("Media DB cifrato: {} -> {}", source->string(), destination->string());
    return EncryptedFile{*destination, key.key.key_id};
}

Result<fs::path> decrypt_media_db(const storage::media::MediaDb& media,
                                  const fs::path& source,
                                  const fs::path& destination,
                                  std::string_view expected_key_id)
{
    QV_TRY(const auto keys, media_backup_decryption_keys(media));
    QV_TRY_VOID(read_fernet_stream(source, destination, keys, expected_key_id));
    return destination;
}

Result<fs::path> compress_media_db(const storage::media::MediaDb& media,
                                   std::optional<fs::path> source,
                                   std::optional<fs::path> destination,
                                   int level)
{
    QV_TRY_VOID(media.init_media_db());
    const fs::path input = source ? *source : media.file();
    QV_TRY_VOID(validate_media_db_file(input));
    if (!destination) {
        QV_TRY(const auto folder, media_backup_temp_dir(media));
        destination = folder / "quiverly_media_index.db.gz";
    }
    QV_TRY_VOID(gzip_file(input, *destination, level, kPrivateFileMode));
    std::error_code ec;
    logger().info("Media DB compresso gzip: {} -> {} size={}",
                  input.string(),
                  destination->string(),
                  fs::file_size(*destination, ec));
    return *destination;
}

Result<void> gzip_sqlite_file(const fs::path& source, const fs::path& destination)
{
    return gzip_file(source, destination, 9, kPrivateFileMode);
}

Result<SnapshotStats> decompress_media_db(const fs::path& source, const fs::path& destination)
{
    QV_TRY_VOID(gunzip_file(source, destination, kPrivateFileMode));
    QV_TRY(auto stats, validate_media_db_file(destination));
    logger().info("Media DB decompresso gzip: {} -> {}", source.string(), destination.string());
    return stats;
}

} // namespace qv::media::publishing
