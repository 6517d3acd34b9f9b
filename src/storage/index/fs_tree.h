#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/formats/multipart_group.h"
#include "storage/sqlite/connection.h"

// The reads of database.db that the exported file tree (WebDAV, the FUSE mount) is built from, and the
// revision counter that tells its caches the index changed. Reads go through the calling thread's kept
// read-only connection (sqlite/reader_cache.h): call them on the worker pool, never on an event loop.
namespace qv::storage::index {

inline constexpr std::string_view kFsRevisionTable = "quiverly_fs_revision";

/// An active subfolder as the tree lists it.
struct FsFolderRow
{
    std::int64_t rowid = 0;
    std::string id;
    std::string name;
};

/// An active file as the tree lists it. The caption is read only for rows that may be parts of a
/// multi-part set (a name ending in a digit, or a caption that mentions "part" or "pt"); it is empty
/// for the others.
struct FsFileRow
{
    std::int64_t rowid = 0;
    std::string message_id; // as stored (a Fernet token when the identifier cipher is on)
    std::string channel_id;
    std::string file_name;
    std::int64_t size_bytes = 0; // 0 where the column is missing
    SqlValue peso;
    std::string date;
    std::string ext;
    std::int64_t saved_size = 0; // bytes of the copy kept in the database; 0: none
    std::string caption;
};

/// The active content of one folder, each kind in rowid (insertion) order.
struct FsFolderContent
{
    std::vector<FsFolderRow> folders;
    std::vector<FsFileRow> files;
};

[[nodiscard]] Result<FsFolderContent> read_fs_folder(const std::filesystem::path& db_path,
                                                     std::string_view folder_id);

/// `length` bytes from byte `start` of the copy kept in the database for the active file of `rowid`; fewer
/// (even none) when the copy is shorter, not_found for no such row.
[[nodiscard]] Result<std::string> read_saved_blob_range(const std::filesystem::path& db_path,
                                                        std::int64_t rowid,
                                                        std::int64_t start,
                                                        std::int64_t length);

/// Whether a folder can be offered: it exists, it and every folder above it are active (not in the
/// trash). A missing database reads as a missing folder.
[[nodiscard]] Result<bool> fs_folder_is_active(const std::filesystem::path& db_path, std::string_view folder_id);

/// The revision counter and the UTC time ("%Y-%m-%d %H:%M:%S") of its last move. `tracked` is false
/// when the triggers are not all in place, so the revision cannot be trusted to move.
struct FsRevision
{
    std::int64_t revision = 0;
    std::string changed_at;
    bool tracked = false;
};

/// One single-row read (and a look at the triggers); a database without the table reads as untracked.
/// The distinct channels of the active files in the folder and its active subfolders (depth-bounded),
/// ascending; empty without a database.
[[nodiscard]] Result<std::vector<std::string>> read_fs_subtree_channels(const std::filesystem::path& db_path,
                                                                        std::string_view folder_id);

[[nodiscard]] Result<FsRevision> read_fs_revision(const std::filesystem::path& db_path);

/// Creates the revision table, its row and the six triggers that raise it on every change of the
/// listed columns of files and folders (never on counter updates). When a trigger had to be written it
/// raises the revision once, since changes before went untracked; with all six in place it changes
/// nothing. Idempotent; triggers written for another set of columns are replaced.
[[nodiscard]] Result<void> install_fs_revision_tracking(sqlite::Database& db);
[[nodiscard]] Result<void> install_fs_revision_tracking(const std::filesystem::path& db_path);

/// Drops the six triggers (the table and its value stay). Idempotent.
[[nodiscard]] Result<void> remove_fs_revision_tracking(sqlite::Database& db);
[[nodiscard]] Result<void> remove_fs_revision_tracking(const std::filesystem::path& db_path);

/// The names of the six triggers.
[[nodiscard]] const std::vector<std::string>& fs_revision_trigger_names();

} // namespace qv::storage::index
