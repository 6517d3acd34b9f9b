#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The mount's status file, written by the mount process and by the stop, read by the page and qvctl.
namespace qv::exports::fuse {

inline constexpr char kStateMounted[] = "mounted";
inline constexpr char kStateStopped[] = "stopped";
inline constexpr char kStateFailed[] = "error";

struct MountStatus
{
    std::string state; // "mounted", "stopped", "error"; empty: no status file
    std::optional<long> pid;
    std::string mount_point;
    std::string last_error;
    std::string note;       // a remark on how it mounted (allow_other left out, ...)
    std::string updated_at; // UTC, "%Y-%m-%d %H:%M:%S"
};

/// Writes the file whole or not at all (0600).
void write_mount_status(const std::filesystem::path& file, const MountStatus& status);
/// The file's status; an empty state when it is missing or unreadable.
[[nodiscard]] MountStatus read_mount_status(const std::filesystem::path& file);
/// The last `count` non-empty lines of a log file, oldest first.
[[nodiscard]] std::vector<std::string> last_log_lines(const std::filesystem::path& file, std::size_t count);

} // namespace qv::exports::fuse
