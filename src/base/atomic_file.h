#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace qv {

/// Owner-only modes for sensitive files and their folders.
inline constexpr auto kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr auto kPrivateDirMode = std::filesystem::perms::owner_all;

struct AtomicWriteOptions
{
    std::optional<std::filesystem::perms> file_mode; // set on the temporary file before the rename
    std::optional<std::filesystem::perms> dir_mode;  // applied to folders this call creates
    bool create_parent_dirs = true;
    bool replace_existing = true; // false: an existing target stays and the write fails (already_exists)
};

/// Writes `bytes` to a temporary file in the target's folder, flushes and fsyncs it, renames it over the
/// target and fsyncs the folder. On any failure the old target is untouched and the temporary file removed.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& target,
                                             std::string_view bytes,
                                             const AtomicWriteOptions& options = {});

/// Shorthand: write_file_atomic with 0600 on the file and 0700 on created folders.
[[nodiscard]] Result<void> write_private_file_atomic(const std::filesystem::path& target,
                                                     std::string_view bytes);

/// Whole file as bytes. not_found when missing, io (with the OS text) when unreadable.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& file);

/// Creates the folder (and parents) and sets the mode on the folders it created; a folder that was
/// already there keeps its mode (it may not be ours to restrict).
[[nodiscard]] Result<void> ensure_directory(const std::filesystem::path& dir,
                                            std::optional<std::filesystem::perms> mode = std::nullopt);
/// The same, with the system's error number for callers that act on it (a full disk, for instance).
[[nodiscard]] std::error_code make_directories(const std::filesystem::path& dir,
                                               std::optional<std::filesystem::perms> mode = std::nullopt);

/// Renames without ever replacing an existing target (file_exists then); across file systems the file is
/// copied and the original removed. Where the file system cannot refuse a replacement itself, the target is
/// checked first (callers that race other writers hold their own lock).
[[nodiscard]] std::error_code move_no_replace(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

namespace testing {
/// Fault injection for tests: the n-th step (0-based) of the following atomic writes fails
/// (open, write, fsync, rename count as steps); -1 turns it off. Process-wide, not thread-safe.
void fail_atomic_write_step(int n);
} // namespace testing

} // namespace qv
