#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

// A file that several writers (threads, processes) rewrite whole: each replaces it only while it is still
// the one it read, so that none loses another's change. Every writer of such a file goes through here.
namespace qv {

/// A file's identity as read. A missing file has exists == false and matches only while it stays missing.
struct FileStamp
{
    bool exists = false;
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

/// The stamp of `file` now (exists == false when it cannot be stat'ed).
[[nodiscard]] FileStamp stamp_of(const std::filesystem::path& file);

struct StampedBytes
{
    FileStamp stamp;
    std::string bytes; // empty for a missing file
};

/// The whole file with the stamp of exactly those bytes (read again when it changed while read). A missing
/// file is not an error: its stamp says so. io when it exists but cannot be read.
[[nodiscard]] Result<StampedBytes> read_file_stamped(const std::filesystem::path& file);

/// The lock a guarded replace of `target` holds while it compares and renames: "<folder>/.<name>.lock".
[[nodiscard]] std::filesystem::path guarded_replace_lock_path(const std::filesystem::path& target);

/// write_file_atomic that renames only while the target's stamp is still `unless_changed_since`: the
/// bytes go to a temporary file first, then under the target's lock (0600) the stamp is compared and the
/// file put in place. A changed target is left as it is and the answer is a write conflict.
[[nodiscard]] Result<void> write_file_guarded(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              const FileStamp& unless_changed_since,
                                              const AtomicWriteOptions& options = {});

/// The edit of a file under its lock: given the bytes as they stand, the new bytes, or none to write nothing.
using FileEdit = std::function<Result<std::optional<std::string>>(const StampedBytes& current)>;

/// Reads `target` and writes what `edit` makes of it, both under the target's guarded-replace lock, so that
/// writers going through here never lose each other's change however often they race. Blocking (files).
[[nodiscard]] Result<void> edit_file_guarded(const std::filesystem::path& target,
                                             const FileEdit& edit,
                                             const AtomicWriteOptions& options = {});

/// True when `error` is write_file_guarded's "changed since it was read" (read again and retry).
[[nodiscard]] bool is_write_conflict(const Error& error);

} // namespace qv
