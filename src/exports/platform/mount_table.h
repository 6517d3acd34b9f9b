#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system's mount table and the processes that serve our mounts.
namespace qv::exports::platform {

struct MountEntry
{
    std::filesystem::path mount_point;
    std::string fs_type; // "fuse.rclone", "fuse.quiverly", ...
    std::string source;  // "<remote>:" for rclone
};

/// A mountinfo field with its octal escapes (\040 blank, \011 tab, \012 line break, \134 backslash) undone.
[[nodiscard]] std::string unescape_mount_field(std::string_view field);

/// The entries of a mountinfo text (proc(5)); malformed lines are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

/// The entries of /proc/self/mountinfo (or `file`); empty when it cannot be read.
[[nodiscard]] std::vector<MountEntry> read_mount_table(const std::filesystem::path& file = "/proc/self/mountinfo");

/// The last mount at `point` (the one a path lookup meets) when it has type `fs_type`.
[[nodiscard]] std::optional<MountEntry>
find_mount(const std::vector<MountEntry>& table, const std::filesystem::path& point, std::string_view fs_type);

/// find_mount over the live table.
[[nodiscard]] bool is_mounted(const std::filesystem::path& point, std::string_view fs_type);

/// The errno of statfs at `point`; 0 when it answered. statfs always reaches the file system: a plain
/// stat may be answered from the kernel's attribute cache and look alive.
[[nodiscard]] int statfs_errno(const std::filesystem::path& point);
using StatfsProbe = int (*)(const std::filesystem::path& point);

/// A FUSE connection that is gone, by the kernel's errno: ENOTCONN once the serving process died or the
/// connection was aborted, ECONNABORTED for a request cut by that abort, ECONNREFUSED when the server never
/// completed its start. EIO is a live server's read error, never a dead mount.
[[nodiscard]] bool is_dead_connection_errno(int error);

/// A mount whose serving process is gone (is_dead_connection_errno of statfs at `point`).
[[nodiscard]] bool is_dead_mount(const std::filesystem::path& point, StatfsProbe probe = &statfs_errno);

/// Lists the directory at `point` once; 0 when it answered, else the errno. Blocks as long as the file
/// system takes.
[[nodiscard]] int list_directory_errno(const std::filesystem::path& point);
using ListProbe = int (*)(const std::filesystem::path& point);

/// A read through the mount answers within `timeout`: its top directory lists without an error. The read
/// runs on a thread of its own, left to end by itself when a hung mount holds it past the bound.
[[nodiscard]] bool mount_answers_read(const std::filesystem::path& point,
                                      std::chrono::milliseconds timeout,
                                      ListProbe probe = &list_directory_errno);

/// Waits up to `timeout` for the mount to appear (`present`) or to leave; true when it did.
bool wait_for_mount(const std::filesystem::path& point,
                    std::string_view fs_type,
                    bool present,
                    std::chrono::milliseconds timeout);

struct UnmountOutcome
{
    bool ok = false;
    std::string message; // the last program's error text when none succeeded
};

/// Unmounts `point` with fusermount3 -u, then fusermount -u, then umount (each bounded by 5 s), with the
/// lazy detach (-z / -l) when `lazy`; ok when the mount of type `fs_type` is gone afterwards.
[[nodiscard]] UnmountOutcome unmount(const std::filesystem::path& point, std::string_view fs_type, bool lazy);

/// A process of the command `program` with every one of `arguments` among its own (whole words, never
/// a part of one): argv[0]'s base name is `program`, each required argument equals one of argv[1..].
[[nodiscard]] bool command_matches(const std::vector<std::string>& argv,
                                   std::string_view program,
                                   const std::vector<std::string>& arguments);

/// The live processes of user `uid` whose command lines match (command_matches), ascending.
[[nodiscard]] std::vector<long>
matching_processes(std::string_view program, const std::vector<std::string>& arguments, unsigned uid);

/// Ends `pid`: SIGTERM, then SIGKILL when it still lives `grace` later; reaps it when it is our child.
/// True when it is gone.
bool end_process(long pid, std::chrono::milliseconds grace);

} // namespace qv::exports::platform
