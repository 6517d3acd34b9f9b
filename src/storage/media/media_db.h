#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::media {

// `quiverly_media.db`, the media library's database in the data root. This store holds its access
// layer and, for now, the one table other subsystems already write (the stream bot pool's legacy channel
// cache); the catalogue's tables join its schema list with the media library.

inline constexpr const char* kMediaDbFileName = "quiverly_media.db";

/// `<ROOT_DIR>/quiverly_media.db` (the setting ROOT_DIR, else the start-up constant, else the current
/// folder); the folder is created.
[[nodiscard]] std::filesystem::path media_db_path();

/// Where the media database lives. Cheap to copy. Thread: any; each call opens its own connection.
class MediaDb final
{
public:
    /// media_db_path(), resolved now.
    MediaDb();
    explicit MediaDb(std::filesystem::path file);

    [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

    /// Creates or completes the schema (WAL, the tables, their added columns and indexes). A call that
    /// finds the file as the last initialisation of this process left it (path, size and modification time)
    /// opens nothing.
    [[nodiscard]] Result<void> init_media_db() const;

    /// A new connection: the busy policy's lock wait, foreign keys on, temporary storage in memory, a page
    /// cache of 200000 KiB and a 256 MiB memory map.
    [[nodiscard]] Result<std::unique_ptr<sqlite::Database>> connect_media_db() const;

private:
    std::filesystem::path m_file;
};

} // namespace qv::storage::media
