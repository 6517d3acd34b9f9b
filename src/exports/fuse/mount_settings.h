#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "exports/vfs/export_list.h"

// What the FUSE mount process is told on its command line. Every local user reads that line in /proc, so
// it holds no secret: the bridge token travels on the mount process's standard input.
namespace qv::exports::fuse {

inline constexpr char kMountType[] = "fuse.quiverly";
inline constexpr char kTokenVariable[] = "QUIVERLY_FUSE_BRIDGE_TOKEN";
/// The mount process reads the bridge token from its standard input (one line) instead of kTokenVariable.
inline constexpr char kTokenStdinFlag[] = "--bridge-token-stdin";

struct MountSettings
{
    std::filesystem::path mount_point;
    std::vector<vfs::ExportEntry> exports;
    std::filesystem::path db_path;
    std::string base_url; // "http://127.0.0.1:<port>", no trailing "/"

    bool allow_other = false;
    bool safe_names = true;
    std::size_t safe_name_max_bytes = 220;
    double entry_timeout = 60.0; // seconds
    double attr_timeout = 60.0;
    double revision_interval = 10.0;

    bool read_enabled = true;
    std::int64_t read_timeout_seconds = 60;
    std::int64_t read_max_concurrency = 16;
    std::int64_t read_queue_timeout_seconds = 30;
    bool prefetch_enabled = true;
    std::int64_t prefetch_bytes = 1 << 20; // the block size
    std::int64_t prefetch_cache_bytes = std::int64_t{512} << 20;
    std::int64_t prefetch_concurrency = 12;
    std::int64_t prefetch_queue_limit = 4096;
    std::int64_t read_ahead_ranges = 3;

    std::filesystem::path status_path;
    std::filesystem::path pid_path;
    std::filesystem::path log_path;

    bool operator==(const MountSettings&) const = default;
};

/// plugin/server/fuse of the data root: the status, pid, log and bridge token files live there.
[[nodiscard]] std::filesystem::path fuse_dir(const std::filesystem::path& data_root);

/// The mount's settings from get_config's values: the FUSE keys, FUSE_EXPORTS or (with
/// FUSE_USE_WEBDAV_EXPORTS) the share's exports, the bridge's address (FUSE_INTERNAL_HTTP_BASE_URL, else
/// the bind address with a wildcard host as 127.0.0.1), and the file paths (empty keys: fuse_dir's).
[[nodiscard]] MountSettings mount_settings_from(const nlohmann::json& config,
                                                const std::filesystem::path& data_root,
                                                const std::filesystem::path& db_path);

/// The base address's host is one the bridge serves (127.0.0.1, [::1] or localhost).
[[nodiscard]] bool is_loopback_base_url(std::string_view base_url);

/// Compact UTF-8 JSON in URL-safe base64 without padding.
[[nodiscard]] std::string encode_mount_settings(const MountSettings& settings);
/// The reverse; invalid_argument for anything that is not such a text or lacks the mount point, the
/// database or the address.
[[nodiscard]] Result<MountSettings> decode_mount_settings(std::string_view text);

} // namespace qv::exports::fuse
