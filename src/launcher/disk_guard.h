#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::launcher {

inline constexpr std::uint64_t kDefaultStartupFreeBytes = 8589934592ULL; // 8 GiB
inline constexpr std::uint64_t kMinStartupFreeBytes = 1073741824ULL;     // 1 GiB

/// Free bytes of the file system holding a path; nullopt when they cannot be read.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

[[nodiscard]] std::optional<std::uint64_t> free_bytes_of(const std::filesystem::path& path);

/// QUIVERLY_MIN_STARTUP_FREE_BYTES: unset gives 8 GiB; blank or not a whole number counts as 0;
/// never below 1 GiB.
[[nodiscard]] std::uint64_t startup_free_threshold(const std::optional<std::string>& env_value);

struct DiskGuardReport
{
    std::optional<std::uint64_t> free_before;
    std::optional<std::uint64_t> free_after;
    bool cleaned = false;     // the caches were emptied
    bool below_floor = false; // still short of the threshold afterwards
};

/// The start-up reclaim: when free space is known and below the threshold, empties `cache` and `media_cache`
/// (keeping the folders) and warns when that was not enough. It never touches `backups`: the user's archives
/// are kept as BACKUP_RETENTION says, and nothing happens when free space cannot be read.
DiskGuardReport run_startup_disk_guard(const std::filesystem::path& root_dir,
                                       std::string_view reason,
                                       std::uint64_t threshold,
                                       const FreeSpaceProbe& probe = free_bytes_of);

} // namespace qv::launcher
