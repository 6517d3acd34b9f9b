#pragma once

#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace qv::storage::sqlite {

/// The file a path names: its device and inode. A connection's file keeps its identity while the connection
/// is open (SQLite holds it open, so its inode cannot be reused meanwhile).
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

/// What `file` names now; none when nothing is there.
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& file);

} // namespace qv::storage::sqlite
