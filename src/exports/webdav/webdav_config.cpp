/*
 * Builds a WebDavConfig from a settings document and keeps the latest one in a process-wide slot
 * for a short time. webdav_config_from starts from the struct's defaults, and the read helpers
 * overwrite a field when its key holds a usable value. Numbers are stored without a range check,
 * so name_profile and cache_rules raise negative ones to zero when they derive sizes and ages.
 * get_webdav_config fills the slot and forget_webdav_config empties it, both under the slot's
 * mutex.
 */
#include "exports/webdav/webdav_config.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::exports::webdav {

namespace {

namespace settings = storage::settings;

constexpr auto kKeptFor = std::chrono::seconds(2);
constexpr std::int64_t kConfigMiB = 1 << 20;

// The pointer leads into config and is valid only while that document lives unchanged. A key
// holding JSON null still gives a pointer; the converters judge the value.
const nlohmann::json* value_of(const nlohmann::json& config, const char* key)
{
    const auto it = config.find(key);
    return it == config.end() ? nullptr : &*it;
}

void read_switch(const nlohmann::json& config, const char* key, bool& out)
{
    if (const auto* value = value_of(config, key))
        out = settings::switch_value(*value, out);
}

void read_integer(const nlohmann::json& config, const char* key, std::int64_t& out)
{
    if (const auto* value = value_of(config, key)) {
        // A value that yields no integer leaves the default; a negative one is stored as it is.
        if (const auto number = settings::integer_value(*value))
            out = *number;
    }
}

// With keep_empty false a blank text counts as not set: a blank WEBDAV_RCLONE_BUFFER_SIZE keeps
// "32M". The salt and hash use the default true, so a blank one is stored empty and has_password
// answers false.
void read_text(const nlohmann::json& config, const char* key, std::string& out, bool keep_empty = true)
{
    if (const auto* value = value_of(config, key)) {
        auto text = settings::trimmed_text(*value);
        if (keep_empty || !text.empty())
            out = std::move(text);
    }
}

// config and read_at belong together under the mutex; an empty config forces a read, whatever
// read_at says.
struct Kept
{
    std::mutex mutex;
    std::optional<WebDavConfig> config;
    std::chrono::steady_clock::time_point read_at;
};

Kept& kept()
{
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive together.
    static Kept instance;
    return instance;
}

} // namespace

vfs::NameProfile WebDavConfig::name_profile() const
{
    // The clamp comes before the cast because -1 as a size_t would be an enormous limit.
    return vfs::name_profile(safe_names, static_cast<std::size_t>(std::max<std::int64_t>(safe_name_max_bytes, 0)));
}

vfs::CacheRules WebDavConfig::cache_rules() const
{
    vfs::CacheRules rules;
    rules.until_change = dir_cache_until_change;
    rules.max_age = std::chrono::seconds(std::max<std::int64_t>(dir_cache_seconds, 0));
    // Sizes of 128 and 64 give 64 * 1048576 = 67108864 bytes; a negative size gives 0.
    rules.max_bytes = static_cast<std::size_t>(
        std::max<std::int64_t>(std::min(dir_cache_mb, dir_cache_memory_mb), 0) * kConfigMiB);
    return rules;
}

bool WebDavConfig::has_password() const
{
    return !auth_password_salt.empty() && !auth_password_hash.empty();
}

WebDavConfig webdav_config_from(const nlohmann::json& config)
{
    WebDavConfig out;
    // Anything but a JSON object gives plain defaults, which means a share that is off and
    // requires a login.
    if (!config.is_object())
        return out;
    read_switch(config, "WEBDAV_ENABLED", out.enabled);
    read_switch(config, "WEBDAV_ALLOW_LAN", out.allow_lan);
    read_switch(config, "WEBDAV_REQUIRE_AUTH", out.require_auth);
    read_text(config, "WEBDAV_AUTH_USERNAME", out.auth_username, false);
    read_text(config, "WEBDAV_AUTH_PASSWORD_SALT", out.auth_password_salt);
    read_text(config, "WEBDAV_AUTH_PASSWORD_HASH", out.auth_password_hash);
    out.exports = vfs::webdav_exports(config);
    read_integer(config, "WEBDAV_MAX_GLOBAL_REQUESTS", out.max_global_requests);
    read_integer(config, "WEBDAV_MAX_CLIENT_REQUESTS", out.max_client_requests);
    read_integer(config, "WEBDAV_MAX_TELEGRAM_STREAMS", out.max_telegram_streams);
    read_integer(config, "WEBDAV_QUEUE_TIMEOUT_SECONDS", out.queue_timeout_seconds);
    read_integer(config, "WEBDAV_RANGE_CACHE_MB", out.range_cache_mb);
    read_integer(config, "WEBDAV_RANGE_CACHE_MAX_ITEM_MB", out.range_cache_max_item_mb);
    read_switch(config, "WEBDAV_DIR_CACHE_UNTIL_CHANGE", out.dir_cache_until_change);
    read_integer(config, "WEBDAV_DIR_CACHE_SECONDS", out.dir_cache_seconds);
    read_integer(config, "WEBDAV_DIR_CACHE_MB", out.dir_cache_mb);
    read_integer(config, "WEBDAV_DIR_CACHE_MEMORY_MB", out.dir_cache_memory_mb);
    read_switch(config, "WEBDAV_DIR_CACHE_PERSISTENT", out.dir_cache_persistent);
    read_switch(config, "WEBDAV_SAFE_NAMES", out.safe_names);
    read_integer(config, "WEBDAV_SAFE_NAME_MAX_BYTES", out.safe_name_max_bytes);
    read_text(config, "WEBDAV_RCLONE_REMOTE_NAME", out.rclone_remote_name, false);
    read_text(config, "WEBDAV_RCLONE_MOUNTPOINT", out.rclone_mountpoint, false);
    read_text(config, "WEBDAV_RCLONE_VFS_CACHE_MODE", out.rclone_vfs_cache_mode, false);
    read_text(config, "WEBDAV_RCLONE_READ_CHUNK_SIZE", out.rclone_read_chunk_size, false);
    read_text(config, "WEBDAV_RCLONE_READ_CHUNK_LIMIT", out.rclone_read_chunk_limit, false);
    read_text(config, "WEBDAV_RCLONE_BUFFER_SIZE", out.rclone_buffer_size, false);
    read_integer(config, "WEBDAV_RCLONE_TRANSFERS", out.rclone_transfers);
    read_integer(config, "WEBDAV_RCLONE_CHECKERS", out.rclone_checkers);
    read_text(config, "WEBDAV_RCLONE_DIR_CACHE_TIME", out.rclone_dir_cache_time, false);
    read_text(config, "WEBDAV_RCLONE_POLL_INTERVAL", out.rclone_poll_interval, false);
    read_switch(config, "WEBDAV_RCLONE_RC_ENABLED", out.rclone_rc_enabled);
    read_text(config, "WEBDAV_RCLONE_RC_ADDR", out.rclone_rc_addr, false);
    read_switch(config, "WEBDAV_RCLONE_DAEMON", out.rclone_daemon);
    read_switch(config, "WEBDAV_RCLONE_PRELOAD_CACHE", out.rclone_preload_cache);
    read_switch(config, "WEBDAV_AUTO_START", out.auto_start);
    return out;
}

WebDavConfig get_webdav_config()
{
    auto& cache = kept();
    // Taken before the settings are read, so the time spent reading counts towards the value's
    // age.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.config && now - cache.read_at < kKeptFor)
            return *cache.config;
    }
    // Read without the lock, so callers are not held up by the file. Several callers that find the
    // value expired may each read it, and the last to store wins.
    auto config = webdav_config_from(*settings::get_config_view());
    std::lock_guard lock(cache.mutex);
    cache.config = config;
    cache.read_at = now;
    return config;
}

namespace testing {

void forget_webdav_config()
{
    auto& cache = kept();
    std::lock_guard lock(cache.mutex);
    cache.config.reset();
}

} // namespace testing

} // namespace qv::exports::webdav
