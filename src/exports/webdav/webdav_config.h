#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exports/vfs/export_list.h"
#include "exports/vfs/listing_cache.h"
#include "exports/vfs/node_names.h"

namespace qv::exports::webdav {

/// Every WEBDAV_* setting, as get_config normalised it (names without the prefix, in lower case).
struct WebDavConfig
{
    bool enabled = false;
    bool allow_lan = false;
    bool require_auth = true;
    std::string auth_username = "quiverly";
    std::string auth_password_salt; // 16 bytes, URL-safe base64
    std::string auth_password_hash; // derive_key_from_password(password, salt bytes, 100000)
    std::vector<vfs::ExportEntry> exports;
    std::int64_t max_global_requests = 32;
    std::int64_t max_client_requests = 16;
    std::int64_t max_telegram_streams = 8;
    std::int64_t queue_timeout_seconds = 30;
    std::int64_t range_cache_mb = 32;
    std::int64_t range_cache_max_item_mb = 8;
    bool dir_cache_until_change = true;
    std::int64_t dir_cache_seconds = 0;
    std::int64_t dir_cache_mb = 128;
    std::int64_t dir_cache_memory_mb = 128;
    bool dir_cache_persistent = true;
    bool safe_names = true;
    std::int64_t safe_name_max_bytes = 220;
    std::string rclone_remote_name = "quiverly-webdav";
    std::string rclone_mountpoint = "~/Quiverly-WebDAV";
    std::string rclone_vfs_cache_mode = "full";
    std::string rclone_read_chunk_size = "16M";
    std::string rclone_read_chunk_limit = "64M";
    std::string rclone_buffer_size = "32M";
    std::int64_t rclone_transfers = 4;
    std::int64_t rclone_checkers = 8;
    std::string rclone_dir_cache_time = "30s";
    std::string rclone_poll_interval = "0";
    bool rclone_rc_enabled = true;
    std::string rclone_rc_addr = "127.0.0.1:5575";
    bool rclone_daemon = true;
    bool rclone_preload_cache = false;
    bool auto_start = false;

    /// The naming profile of WEBDAV_SAFE_NAMES and WEBDAV_SAFE_NAME_MAX_BYTES.
    [[nodiscard]] vfs::NameProfile name_profile() const;
    /// The listing cache's rules: until a change, an age limit, and the smaller of the two sizes.
    [[nodiscard]] vfs::CacheRules cache_rules() const;
    /// A password is set: both the salt and the hash are there.
    [[nodiscard]] bool has_password() const;
};

/// The values of a settings document (get_config's form); a missing or malformed value keeps its default.
[[nodiscard]] WebDavConfig webdav_config_from(const nlohmann::json& config);

/// The settings' values, read at most every 2 s (get_config re-reads the file and probes folders on every
/// call, and every request needs them). Thread-safe.
[[nodiscard]] WebDavConfig get_webdav_config();

namespace testing {
/// The next get_webdav_config reads the settings again.
void forget_webdav_config();
} // namespace testing

} // namespace qv::exports::webdav
