/*
 * Turns the configuration into one MountSettings value and carries that value across a command
 * line. mount_settings_from reads the keys through small typed readers that fall back to a
 * default, encode_mount_settings packs the result as JSON in base64url, and decode_mount_settings
 * unpacks and checks it in the process that receives it. Range limits are applied in the decoding
 * step, so settings can be built and encoded and still be refused there. The JSON field names
 * written by the encoder and looked up by the decoder must stay the same.
 */
#include "exports/fuse/mount_settings.h"

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "exports/rclone/rclone_conf.h"
#include "storage/data_root.h"
#include "storage/settings/settings_rules.h"

namespace qv::exports::fuse {

namespace {

namespace fs = std::filesystem;
namespace settings = storage::settings;
using nlohmann::json;

// Returns a reference, so the null for an absent key is a static that outlives the call; for a
// present key the reference lives as long as config does. A config that is not an object finds no
// key, which leaves the readers below with null.
const json& value_of(const json& config, const char* key)
{
    static const json kNull;
    const auto it = config.find(key);
    return it == config.end() ? kNull : *it;
}

bool switch_of(const json& config, const char* key, bool fallback)
{
    const auto& value = value_of(config, key);
    return value.is_null() ? fallback : settings::switch_value(value, fallback);
}

std::int64_t integer_of(const json& config, const char* key, std::int64_t fallback)
{
    return settings::integer_value(value_of(config, key)).value_or(fallback);
}

double decimal_of(const json& config, const char* key, double fallback)
{
    return settings::decimal_value(value_of(config, key)).value_or(fallback);
}

fs::path path_of(const json& config, const char* key, const fs::path& fallback)
{
    const std::string text = settings::trimmed_text(value_of(config, key));
    return text.empty() ? fallback : storage::expand_user(text);
}

json exports_json(const std::vector<vfs::ExportEntry>& exports)
{
    json list = json::array();
    for (const auto& entry : exports)
        list.push_back({{"alias", entry.alias}, {"folder_id", entry.folder_id}, {"channels", entry.channels}});
    return list;
}

} // namespace

fs::path fuse_dir(const fs::path& data_root)
{
    return data_root / "plugin" / "server" / "fuse";
}

MountSettings mount_settings_from(const json& config, const fs::path& data_root, const fs::path& db_path)
{
    MountSettings out;
    // Normalising is purely textual: /mnt/a/../b becomes /mnt/b without looking at the disk or
    // following links.
    out.mount_point =
        storage::expand_user(settings::trimmed_text(value_of(config, "FUSE_MOUNTPOINT"))).lexically_normal();
    const bool shared = switch_of(config, "FUSE_USE_WEBDAV_EXPORTS", true);
    // FUSE_EXPORTS counts only when the switch is off; the two lists are never merged.
    out.exports = vfs::enabled_exports(value_of(config, shared ? "WEBDAV_EXPORTS" : "FUSE_EXPORTS"));
    out.db_path = db_path;
    std::string base = settings::trimmed_text(value_of(config, "FUSE_INTERNAL_HTTP_BASE_URL"));
    if (base.empty()) {
        base = rclone::local_share_url(config);
        // Cuts the last eight characters by length, without comparing them, so it relies on
        // local_share_url ending in "/webdav/": host:8080/webdav/ becomes host:8080.
        base.erase(base.size() - std::string_view("/webdav/").size());
    }
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    out.base_url = base;

    // The fallbacks from here on repeat the initialisers of MountSettings, which
    // decode_mount_settings uses for fields it does not find. Change both together, or a missing
    // key and a missing field would mean different values.
    out.allow_other = switch_of(config, "FUSE_ALLOW_OTHER", false);
    out.safe_names = switch_of(config, "FUSE_SAFE_NAMES", true);
    out.safe_name_max_bytes = static_cast<std::size_t>(integer_of(config, "FUSE_SAFE_NAME_MAX_BYTES", 220));
    out.entry_timeout = decimal_of(config, "FUSE_ENTRY_TIMEOUT", 60.0);
    out.attr_timeout = decimal_of(config, "FUSE_ATTR_TIMEOUT", 60.0);
    out.revision_interval = decimal_of(config, "FUSE_REVISION_CHECK_INTERVAL_SECONDS", 10.0);
    out.read_enabled = switch_of(config, "FUSE_READ_ENABLED", true);
    out.read_timeout_seconds = integer_of(config, "FUSE_READ_TIMEOUT_SECONDS", 60);
    out.read_max_concurrency = integer_of(config, "FUSE_READ_MAX_CONCURRENCY", 16);
    out.read_queue_timeout_seconds = integer_of(config, "FUSE_READ_QUEUE_TIMEOUT_SECONDS", 30);
    out.prefetch_enabled = switch_of(config, "FUSE_PREFETCH_ENABLED", true);
    out.prefetch_bytes = integer_of(config, "FUSE_PREFETCH_BYTES", 1 << 20);
    // 512 << 20 is 536870912 bytes, room for 512 blocks of the default 1048576.
    out.prefetch_cache_bytes = integer_of(config, "FUSE_PREFETCH_CACHE_BYTES", std::int64_t{512} << 20);
    out.prefetch_concurrency = integer_of(config, "FUSE_PREFETCH_CONCURRENCY", 12);
    out.prefetch_queue_limit = integer_of(config, "FUSE_PREFETCH_QUEUE_LIMIT", 4096);
    out.read_ahead_ranges = integer_of(config, "FUSE_PREFETCH_READ_AHEAD_RANGES", 3);

    const fs::path dir = fuse_dir(data_root);
    out.status_path = path_of(config, "FUSE_STATUS_PATH", dir / "status.json");
    out.pid_path = path_of(config, "FUSE_PID_PATH", dir / "fuse.pid");
    out.log_path = path_of(config, "FUSE_LOG_PATH", dir / "fuse.log");
    return out;
}

bool is_loopback_base_url(std::string_view base_url)
{
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (!base_url.starts_with(scheme))
            continue;
        std::string_view rest = base_url.substr(scheme.size());
        rest = rest.substr(0, rest.find('/'));
        // The bracketed address is tested before the cut at the colon, because it has colons
        // itself: cutting [::1]:8080 at the first one would leave just "[". The sixth character
        // must be a colon or absent, so [::1]x is refused.
        if (rest.starts_with("[::1]"))
            return rest.size() == 5 || rest[5] == ':';
        const std::string_view host = rest.substr(0, rest.find(':'));
        return host == "127.0.0.1" || host == "localhost";
    }
    return false;
}

std::string encode_mount_settings(const MountSettings& s)
{
    const json doc{{"mount_point", s.mount_point.string()},
                   {"exports", exports_json(s.exports)},
                   {"db_path", s.db_path.string()},
                   {"base_url", s.base_url},
                   {"allow_other", s.allow_other},
                   {"safe_names", s.safe_names},
                   {"safe_name_max_bytes", s.safe_name_max_bytes},
                   {"entry_timeout", s.entry_timeout},
                   {"attr_timeout", s.attr_timeout},
                   {"revision_interval", s.revision_interval},
                   {"read_enabled", s.read_enabled},
                   {"read_timeout_seconds", s.read_timeout_seconds},
                   {"read_max_concurrency", s.read_max_concurrency},
                   {"read_queue_timeout_seconds", s.read_queue_timeout_seconds},
                   {"prefetch_enabled", s.prefetch_enabled},
                   {"prefetch_bytes", s.prefetch_bytes},
                   {"prefetch_cache_bytes", s.prefetch_cache_bytes},
                   {"prefetch_concurrency", s.prefetch_concurrency},
                   {"prefetch_queue_limit", s.prefetch_queue_limit},
                   {"read_ahead_ranges", s.read_ahead_ranges},
                   {"status_path", s.status_path.string()},
                   {"pid_path", s.pid_path.string()},
                   {"log_path", s.log_path.string()}};
    // With the default handler dump throws on text that is not valid UTF-8, which a file path may
    // hold; replace puts U+FFFD in its place.
    return crypto::base64url_encode(doc.dump(-1, ' ', false, json::error_handler_t::replace), false);
}

Result<MountSettings> decode_mount_settings(std::string_view text)
{
    const auto bytes = crypto::base64url_decode(text, crypto::Base64Padding::omitted);
    if (!bytes.ok())
        return Error(ErrorCode::invalid_argument, "--settings non è base64 URL-safe: " + bytes.error().message);
    const json doc = json::parse(*bytes, nullptr, false);
    // With exceptions off, bad JSON gives a discarded value, which is not an object either, so
    // this one test refuses both.
    if (!doc.is_object())
        return Error(ErrorCode::invalid_argument, "--settings non contiene un oggetto JSON");
    // at() throws for a missing field and get() or value() for one of the wrong type, so
    // "read_enabled": "yes" is refused and does not turn into the default. The catch below makes
    // each of these an invalid_argument.
    try {
        MountSettings s;
        s.mount_point = doc.at("mount_point").get<std::string>();
        s.db_path = doc.at("db_path").get<std::string>();
        s.base_url = doc.at("base_url").get<std::string>();
        if (s.mount_point.empty() || s.db_path.empty() || s.base_url.empty())
            return Error(ErrorCode::invalid_argument, "--settings senza mount point, database o indirizzo");
        for (const auto& item : doc.value("exports", json::array())) {
            vfs::ExportEntry entry;
            // alias and folder_id are required: one entry without them refuses the whole text.
            // Missing channels give an empty list.
            entry.alias = item.at("alias").get<std::string>();
            entry.folder_id = item.at("folder_id").get<std::string>();
            entry.channels = item.value("channels", std::vector<std::string>{});
            s.exports.push_back(std::move(entry));
        }
        // A default-built copy supplies the values for absent fields, so the defaults are not
        // written out again here.
        const MountSettings d;
        s.allow_other = doc.value("allow_other", d.allow_other);
        s.safe_names = doc.value("safe_names", d.safe_names);
        s.safe_name_max_bytes = doc.value("safe_name_max_bytes", d.safe_name_max_bytes);
        s.entry_timeout = doc.value("entry_timeout", d.entry_timeout);
        s.attr_timeout = doc.value("attr_timeout", d.attr_timeout);
        s.revision_interval = doc.value("revision_interval", d.revision_interval);
        s.read_enabled = doc.value("read_enabled", d.read_enabled);
        s.read_timeout_seconds = doc.value("read_timeout_seconds", d.read_timeout_seconds);
        s.read_max_concurrency = doc.value("read_max_concurrency", d.read_max_concurrency);
        s.read_queue_timeout_seconds = doc.value("read_queue_timeout_seconds", d.read_queue_timeout_seconds);
        s.prefetch_enabled = doc.value("prefetch_enabled", d.prefetch_enabled);
        s.prefetch_bytes = doc.value("prefetch_bytes", d.prefetch_bytes);
        s.prefetch_cache_bytes = doc.value("prefetch_cache_bytes", d.prefetch_cache_bytes);
        s.prefetch_concurrency = doc.value("prefetch_concurrency", d.prefetch_concurrency);
        s.prefetch_queue_limit = doc.value("prefetch_queue_limit", d.prefetch_queue_limit);
        s.read_ahead_ranges = doc.value("read_ahead_ranges", d.read_ahead_ranges);
        // Absent file paths stay empty, since the data root that fuse_dir needs is not part of the
        // settings.
        s.status_path = doc.value("status_path", std::string());
        s.pid_path = doc.value("pid_path", std::string());
        s.log_path = doc.value("log_path", std::string());
        // These limits hold even when reading or prefetching is switched off. A block of 4096
        // bytes passes, 4095 is refused.
        if (s.prefetch_bytes < 4096 || s.read_max_concurrency < 1 || s.prefetch_concurrency < 1)
            return Error(ErrorCode::invalid_argument, "--settings con valori di lettura non validi");
        return s;
    } catch (const json::exception& e) {
        return Error(ErrorCode::invalid_argument, std::string("--settings non valido: ") + e.what());
    }
}

} // namespace qv::exports::fuse
