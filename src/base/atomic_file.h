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
    /// False: neither the file nor its folder is fsynced. The file still appears whole or not at all to
    /// every reader, and a crash of the program loses nothing, but a power loss may: for scratch files whose
    /// loss is noticed and costs only their own work.
    bool durable = true;
    /// A fixed name in the target's folder for the temporary file, for formats that name it (another
    /// program looks for it); a file left there by an interrupted write is removed first. None: a unique
    /// hidden name.
    std::optional<std::string> temp_name;
};

/// A file written in pieces and put in place whole: the bytes go to a temporary file in the target's folder,
/// created exclusively (never through a link), and commit() fsyncs it, renames it over the target and
/// fsyncs the folder. Destroyed without a successful commit, it removes the temporary file and leaves the
/// target as it was. Thread: one owner.
class AtomicFile final
{
public:
    [[nodiscard]] static Result<AtomicFile> create(const std::filesystem::path& target,
                                                   const AtomicWriteOptions& options = {});
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile();

    [[nodiscard]] Result<void> write(std::string_view bytes);
    /// Any failure (a sync, a close, the rename) is reported and the target stays as it was.
    [[nodiscard]] Result<void> commit();

    [[nodiscard]] const std::filesystem::path& temp_path() const { return m_temp; }

private:
    AtomicFile(std::filesystem::path target, AtomicWriteOptions options);

    std::filesystem::path m_target;
    AtomicWriteOptions m_options;
    std::optional<unsigned> m_final_mode;
    std::filesystem::path m_temp;
    int m_fd = -1;
    bool m_failed = false;
};

/// AtomicFile with all the bytes at once: on any failure the old target is untouched and the temporary file
/// removed.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& target,
                                             std::string_view bytes,
                                             const AtomicWriteOptions& options = {});

/// Streams `source` into `target` through AtomicFile (for files too large to hold in memory).
[[nodiscard]] Result<void> copy_file_atomic(const std::filesystem::path& source,
                                            const std::filesystem::path& target,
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

/// fsyncs a folder, so that the names made or removed in it survive a power loss. Best effort: the names
/// are in place already, so a failure costs durability on power loss only and is not reported.
void sync_directory(const std::filesystem::path& dir);

/// True when `name` is the temporary file an atomic write of a file named `target` makes without a fixed
/// `temp_name`: ".<target>.<12 hex digits>.tmp", the target's name in fit_companion_name's form where the
/// whole would not fit in one path component. A writer killed mid-write leaves one behind.
[[nodiscard]] bool is_atomic_write_temp_of(std::string_view name, std::string_view target);

/// Renames without ever replacing an existing target (file_exists then); across file systems the file is
/// copied and the original removed. Without renameat2 it hard-links and unlinks; only where the file system
/// has neither is the target checked first (callers that race other writers there hold their own lock).
[[nodiscard]] std::error_code move_no_replace(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

namespace testing {
/// Fault injection for tests: the n-th step (0-based) of the following atomic writes fails
/// (open, write, fsync, rename count as steps); -1 turns it off. Process-wide, not thread-safe.
void fail_atomic_write_step(int n);
} // namespace testing

} // namespace qv
