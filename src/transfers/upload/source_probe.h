#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/stop_token.h"

// How hard an upload run may push its source: where the watched folder lives, how fast one of its files
// reads and how loaded the machine is (Linux's /proc figures), classified as conservative, balanced or
// aggressive with the limits each profile allows.
namespace qv::transfers::upload {

struct UploadTunables;

struct UploadSourceProfile
{
    std::string profile; // "conservative", "balanced", "aggressive"
    std::string mountpoint, fstype, source, sample;
    std::optional<double> read_bps, read_mibs, io_pressure_avg10;
    double mem_available_ratio = 1.0;
    double swap_used_ratio = 0.0;
    double swap_io_pages_per_sec = 0.0;
    bool remote_fs = false;
    std::vector<std::string> reasons;
    std::int64_t max_bot_parallel = 1, start_bot_parallel = 1, bot_part_blocks = 1, client_part_blocks = 1,
                 upload_workers = 1;
};

struct MountInfo
{
    std::string mountpoint, fstype, source;
};

struct MemoryPressure
{
    double mem_available_ratio = 1.0;
    double swap_used_ratio = 0.0;
    double swap_io_pages_per_sec = 0.0;
};

/// Where the probe reads the system from and how it waits; tests give a fake /proc and a read speed.
struct ProbeSystem
{
    std::filesystem::path proc_root = "/proc";
    /// Measures a sample file in bits per second (none: not measured); empty: sample_read_bps.
    std::function<std::optional<double>(const std::filesystem::path&)> read_bps;
    /// The pause between the two swap samples; empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
};

/// The mount holding `path` (longest matching mount point of <proc>/mounts), or three empty texts.
[[nodiscard]] MountInfo path_mount_info(const std::filesystem::path& path, const std::filesystem::path& proc_root);
/// The first non-empty kept file of a sorted top-down walk (alias folders and *.part skipped).
[[nodiscard]] std::optional<std::filesystem::path>
find_bench_file(const std::filesystem::path& folder,
                const std::function<bool(const std::filesystem::path&)>& keep_file,
                const StopToken& stop);
/// Bits per second reading at most `max_bytes` of the file from its start, stopping after `max_seconds`
/// once something was read; none when nothing could be read.
[[nodiscard]] std::optional<double>
sample_read_bps(const std::filesystem::path& path, std::int64_t max_bytes, std::chrono::duration<double> max_seconds);
[[nodiscard]] std::optional<double> linux_io_pressure_avg10(const std::filesystem::path& proc_root);
[[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>>
read_linux_vmstat_swap_pages(const std::filesystem::path& proc_root);
[[nodiscard]] MemoryPressure linux_memory_pressure(const ProbeSystem& system);

/// The profile of a watched folder. Blocking (reads up to UPLOAD_BENCH_BYTES, up to 3 s): a worker thread.
[[nodiscard]] UploadSourceProfile probe_upload_source(const std::filesystem::path& folder,
                                                      const std::function<bool(const std::filesystem::path&)>& keep_file,
                                                      const StopToken& stop,
                                                      const UploadTunables& tunables,
                                                      const ProbeSystem& system = {});

} // namespace qv::transfers::upload
