/*
 * Turns the media database into its encrypted or gzipped file and back. When no source is given,
 * both packing functions work on a LiveCopy, which deletes itself as the function returns, whether
 * the packing succeeded or failed. The gzip pair runs validate_media_db_file on the plain
 * database, before packing and after unpacking. The encrypted pair asks for one key to write with
 * and for a set of keys to read with. The first failing step ends a function and its error goes to
 * the caller.
 */
#include "media/publishing/media_db_files.h"

#include <optional>
#include <utility>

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

/// A consistent copy of the live file, removed when it goes: the file's raw bytes may lag behind its
/// write-ahead log, so packing them would publish a database missing its latest writes.
class LiveCopy
{
public:
    static Result<LiveCopy> make(const storage::media::MediaDb& media, std::string_view purpose)
    {
        QV_TRY(const auto folder, media_backup_temp_dir(media));
        // The guard exists before the backup starts, so a backup that fails half-way still has its
        // partial file removed. The purpose is part of the name, which keeps the "encrypt" and
        // "gzip" copies apart.
        LiveCopy copy(folder / ("quiverly_media." + std::string(purpose) + "-source.db"));
        QV_TRY_VOID(storage::sqlite::backup_file(media.file(), copy.m_path));
        return copy;
    }

    // Empties the path it takes over, because an empty path tells the destructor that there is no
    // file to remove. Otherwise the moved-from object in make would delete the copy just handed
    // out.
    LiveCopy(LiveCopy&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {}

    LiveCopy& operator=(LiveCopy&&) = delete;

    ~LiveCopy()
    {
        if (m_path.empty())
            return;
        // The error_code overloads keep the destructor from throwing, and a file that is already
        // absent counts as no error.
        std::error_code ec;
        fs::remove(m_path, ec);
        for (const auto suffix : storage::sqlite::companion_suffixes())
            fs::remove(fs::path(m_path.string() + std::string(suffix)), ec);
    }

    [[nodiscard]] const fs::path& path() const { return m_path; }

private:
    explicit LiveCopy(fs::path path)
        : m_path(std::move(path))
    {}

    fs::path m_path;
};

} // namespace

Result<EncryptedFile> encrypt_media_db(const storage::media::MediaDb& media,
                                       std::optional<fs::path> source,
                                       std::optional<fs::path> destination)
{
    QV_TRY_VOID(media.init_media_db());
    // Declared at function level so that the copy outlives write_fernet_stream, which reads from
    // it.
    std::optional<LiveCopy> live;
    if (source) {
        std::error_code ec;
        if (!fs::exists(*source, ec))
            return Error(ErrorCode::not_found, "Media DB non trovato: " + source->string());
    } else {
        QV_TRY(auto copy, LiveCopy::make(media, "encrypt"));
        live.emplace(std::move(copy));
    }
    const fs::path input = live ? live->path() : *source;
    // A copy in the working folder is the publication's own, sent at once and made again by any later
    // run; a file asked for elsewhere is somebody's backup and is synced.
    auto durability = StreamDurability::synced;
    if (!destination) {
        QV_TRY(const auto folder, media_backup_temp_dir(media));
        destination = folder / "quiverly_media_index.enc";
        durability = StreamDurability::scratch;
    } else {
        // The caller may name the working folder itself, spelled differently or through a link, so
        // both paths are resolved before they are compared. If either cannot be resolved, the
        // output stays synced.
        std::error_code ec_given;
        std::error_code ec_working;
        const auto given = fs::weakly_canonical(destination->parent_path(), ec_given);
        const auto working = fs::weakly_canonical(media_backup_temp_path(media), ec_working);
        if (!ec_given && !ec_working && given == working)
            durability = StreamDurability::scratch;
    }
    QV_TRY(const auto key, media_backup_key(media));
    QV_TRY_VOID(write_fernet_stream(input, *destination, *key.key.cipher, durability));
    logger().info(
        "Media DB cifrato: {} -> {}", (source ? *source : media.file()).string(), destination->string());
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
    std::optional<LiveCopy> live;
    if (!source) {
        QV_TRY(auto copy, LiveCopy::make(media, "gzip"));
        live.emplace(std::move(copy));
    }
    const fs::path input = live ? live->path() : *source;
    // Checked before the destination is opened, so a bad source cannot replace an earlier archive.
    QV_TRY_VOID(validate_media_db_file(input));
    if (!destination) {
        QV_TRY(const auto folder, media_backup_temp_dir(media));
        destination = folder / "quiverly_media_index.db.gz";
    }
    QV_TRY_VOID(gzip_file(input, *destination, level, kPrivateFileMode));
    // A failing size query only spoils the number in the log; the finished archive is still
    // returned.
    std::error_code ec;
    logger().info("Media DB compresso gzip: {} -> {} size={}",
                  (source ? *source : media.file()).string(),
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
    // The destination is already written here, so after an error the caller must not take that
    // file for a usable database.
    QV_TRY(auto stats, validate_media_db_file(destination));
    logger().info("Media DB decompresso gzip: {} -> {}", source.string(), destination.string());
    return stats;
}

} // namespace qv::media::publishing
