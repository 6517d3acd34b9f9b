/*
 * Holds the application's settings as one compile-time table of key, kind, default and optional
 * bounds, and derives the default values from it. Each default is JSON text, parsed once on first
 * use into a shared object that later calls copy. default_settings completes such a copy with the
 * values that depend on the project root, while setting_specs and find_setting expose the table
 * itself. A new setting therefore needs one row here and a matching change to the expected key
 * count.
 */
#include "storage/settings/default_settings.h"

#include <array>

#include <nlohmann/json.hpp>

#include "storage/settings/backup_categories.h"

namespace qv::storage::settings {

namespace {

using K = SettingKind;

// Builds a row without bounds; the remaining members keep the defaults of SettingSpec. The default
// must be valid JSON, so a text value carries its own quotes inside the raw string: R"("it")"
// parses to the text it, whereas a bare it would make the parser throw.
constexpr SettingSpec plain(std::string_view key, SettingKind kind, std::string_view default_json)
{
    return SettingSpec{key, kind, default_json};
}

// Builds an integer row with bounds. They are 64-bit because some exceed 32 bits, such as the
// 17179869184 allowed for FUSE_PREFETCH_CACHE_BYTES. Nothing here compares the default with the
// bounds, so a new row must be checked by hand.
constexpr SettingSpec
ranged(std::string_view key, std::string_view default_json, std::int64_t min, std::int64_t max)
{
    return SettingSpec{key, K::integer, default_json, true, min, max};
}

// Builds a row with floating-point bounds. The two zeros fill the integer bounds that come first
// in SettingSpec; without them, min and max would land in the wrong members.
constexpr SettingSpec decimal(std::string_view key, std::string_view default_json, double min, double max)
{
    return SettingSpec{key, K::decimal, default_json, true, 0, 0, min, max};
}

// Root-dependent defaults (ROOT_DIR, IMAGE_CACHE_PATH, BACKUP_DIR, BACKUP_SELECTED_CATEGORIES) hold null
// here and are filled in by default_settings().
constexpr std::array kSpecs = {
    // Storage and interface
    plain("ROOT_DIR", K::directory, "null"),
    plain("DB_NAME", K::database_file, R"("database.db")"),
    plain("UPLOAD_CHUNK", K::integer, "1048576"),
    plain("lenguages", K::text, R"("it")"),
    // The header's "Canale" and "Wiki" links; a link without an address is not shown.
    plain("HEADER_CHANNEL_URL", K::text, R"("")"),
    plain("HEADER_WIKI_URL", K::text, R"("")"),
    // Bot identities
    plain("BOT_TOKEN", K::text, R"("")"),
    plain("BOT_TOKENS", K::list, "[]"),
    plain("BOT_TOKEN_META", K::object, "{}"),
    plain("BOT_AUTO_START", K::switch_value, "false"),
    // Streaming server
    plain("STREAM_BOT_CAPACITY", K::integer, "2"),
    plain("STREAM_MULTI_BOT_K", K::integer, "3"),
    plain("STREAM_SINGLE_BOT_PART_THRESHOLD", K::integer, "2"),
    plain("STREAM_RAW_TCP_CONNECTIONS", K::fixed, "1"),
    plain("STREAM_RAW_READ_AHEAD", K::fixed, "3"),
    plain("STREAM_ADAPTIVE_MULTI_BOT", K::fixed, "false"),
    plain("STREAM_ADAPTIVE_SLOW_FIRST_CHUNK_MS", K::integer, "2500"),
    plain("STREAM_ADAPTIVE_SLOW_MBPS", K::integer, "4"),
    plain("STREAM_ADAPTIVE_MIN_REMAINING_MB", K::integer, "128"),
    plain("STREAM_ADAPTIVE_SAMPLE_MIN_MB", K::number, "8"),
    plain("STREAM_ADAPTIVE_SAMPLE_MIN_SECONDS", K::number, "1.0"),
    plain("STREAM_CLIENT_AFFINITY_SECONDS", K::number, "90"),
    plain("STREAM_CLIENT_AFFINITY_MAX", K::number, "2048"),
    plain("STREAM_SLOW_FIRST_CHUNK_MS", K::number, "1800"),
    plain("STREAM_SLOW_CLIENT_COOLDOWN_SECONDS", K::number, "120"),
    plain("STREAM_SMALL_RANGE_CACHE_MAX_MB", K::number, "2"),
    plain("STREAM_SMALL_RANGE_CACHE_MAX_ENTRIES", K::number, "512"),
    plain("STREAM_BOT_CANDIDATE_CACHE_SECONDS", K::number, "3"),
    plain("STREAM_FILE_SESSION_TTL_SECONDS", K::number, "60"),
    plain("STREAM_FILE_SESSION_LEASE_IDLE_SECONDS", K::number, "60"),
    plain("STREAM_FILE_SESSION_MAX", K::number, "512"),
    plain("STREAM_BOT_WARMUP", K::switch_value, "true"),
    // Bot permission checks
    plain("BOT_ACCESS_BATCH_BOT_LIMIT", K::integer, "4"),
    plain("BOT_ACCESS_BATCH_CHANNEL_LIMIT", K::integer, "20"),
    plain("BOT_ACCESS_BATCH_CONCURRENCY", K::integer, "2"),
    plain("BOT_ACCESS_BATCH_DELAY_MS", K::integer, "2500"),
    // The last bot/channel report, restored when the Bot Tokens tab opens
    plain("BOT_CHANNEL_MATRIX_LAST_ROWS", K::list, "[]"),
    plain("BOT_CHANNEL_MATRIX_LAST_SAVED_AT", K::text, R"("")"),
    // Local HTTP server
    plain("SERVER_ADDRESS", K::text, R"("localhost")"),
    plain("SERVER_PORT", K::integer, "8083"),
    plain("SERVER_BIND_ADDRESS", K::text, R"("127.0.0.1")"),
    plain("SERVER_BIND_PORT", K::integer, "8083"),
    plain("SERVER_AUTO_START_DELAY_MS", K::integer, "1000"),
    plain("SERVER_PUBLIC_STREAM_BASE_URL", K::text, R"("")"),
    // WebDAV share and rclone mount
    plain("WEBDAV_ENABLED", K::switch_value, "false"),
    plain("WEBDAV_ALLOW_LAN", K::switch_value, "false"),
    plain("WEBDAV_REQUIRE_AUTH", K::switch_value, "true"),
    plain("WEBDAV_AUTH_USERNAME", K::text, R"("quiverly")"),
    plain("WEBDAV_AUTH_PASSWORD_SALT", K::text, R"("")"),
    plain("WEBDAV_AUTH_PASSWORD_HASH", K::text, R"("")"),
    plain("WEBDAV_EXPORTS", K::export_list, "[]"),
    ranged("WEBDAV_MAX_GLOBAL_REQUESTS", "32", 1, 512),
    ranged("WEBDAV_MAX_CLIENT_REQUESTS", "16", 1, 128),
    ranged("WEBDAV_MAX_TELEGRAM_STREAMS", "8", 1, 128),
    ranged("WEBDAV_QUEUE_TIMEOUT_SECONDS", "30", 1, 120),
    ranged("WEBDAV_RANGE_CACHE_MB", "32", 0, 4096),
    ranged("WEBDAV_RANGE_CACHE_MAX_ITEM_MB", "8", 0, 512),
    plain("WEBDAV_DIR_CACHE_UNTIL_CHANGE", K::switch_value, "true"),
    ranged("WEBDAV_DIR_CACHE_SECONDS", "0", 0, 3600),
    ranged("WEBDAV_DIR_CACHE_MB", "128", 0, 4096),
    ranged("WEBDAV_DIR_CACHE_MEMORY_MB", "128", 0, 1024),
    plain("WEBDAV_DIR_CACHE_PERSISTENT", K::switch_value, "true"),
    plain("WEBDAV_SAFE_NAMES", K::switch_value, "true"),
    ranged("WEBDAV_SAFE_NAME_MAX_BYTES", "220", 80, 255),
    plain("WEBDAV_RCLONE_REMOTE_NAME", K::remote_name, R"("quiverly-webdav")"),
    plain("WEBDAV_RCLONE_MOUNTPOINT", K::mount_point, R"("~/Quiverly-WebDAV")"),
    plain("WEBDAV_RCLONE_VFS_CACHE_MODE", K::cache_mode, R"("full")"),
    plain("WEBDAV_RCLONE_READ_CHUNK_SIZE", K::size, R"("16M")"),
    plain("WEBDAV_RCLONE_READ_CHUNK_LIMIT", K::size, R"("64M")"),
    plain("WEBDAV_RCLONE_BUFFER_SIZE", K::size, R"("32M")"),
    ranged("WEBDAV_RCLONE_TRANSFERS", "4", 1, 64),
    ranged("WEBDAV_RCLONE_CHECKERS", "8", 1, 128),
    plain("WEBDAV_RCLONE_DIR_CACHE_TIME", K::duration, R"("30s")"),
    plain("WEBDAV_RCLONE_POLL_INTERVAL", K::duration, R"("0")"),
    plain("WEBDAV_RCLONE_RC_ENABLED", K::switch_value, "true"),
    plain("WEBDAV_RCLONE_RC_ADDR", K::rc_address, R"("127.0.0.1:5575")"),
    plain("WEBDAV_RCLONE_DAEMON", K::switch_value, "true"),
    plain("WEBDAV_RCLONE_PRELOAD_CACHE", K::switch_value, "false"),
    plain("WEBDAV_AUTO_START", K::switch_value, "false"),
    // FUSE mount on Linux
    plain("FUSE_ENABLED", K::switch_value, "false"),
    plain("FUSE_MOUNTPOINT", K::mount_point, R"("~/Quiverly-FUSE")"),
    // Off by default: other users seeing the mount is a deliberate choice.
    plain("FUSE_ALLOW_OTHER", K::switch_value, "false"),
    plain("FUSE_USE_WEBDAV_EXPORTS", K::switch_value, "true"),
    plain("FUSE_EXPORTS", K::export_list, "[]"),
    plain("FUSE_SAFE_NAMES", K::switch_value, "true"),
    ranged("FUSE_SAFE_NAME_MAX_BYTES", "220", 80, 255),
    decimal("FUSE_ENTRY_TIMEOUT", "60.0", 0.0, 86400.0),
    decimal("FUSE_ATTR_TIMEOUT", "60.0", 0.0, 86400.0),
    decimal("FUSE_REVISION_CHECK_INTERVAL_SECONDS", "10.0", 0.0, 3600.0),
    plain("FUSE_READ_ENABLED", K::switch_value, "true"),
    ranged("FUSE_READ_TIMEOUT_SECONDS", "60", 1, 3600),
    ranged("FUSE_READ_MAX_CONCURRENCY", "16", 1, 256),
    ranged("FUSE_READ_QUEUE_TIMEOUT_SECONDS", "30", 1, 300),
    plain("FUSE_PREFETCH_ENABLED", K::switch_value, "true"),
    ranged("FUSE_PREFETCH_BYTES", "1048576", 65536, 33554432),
    ranged("FUSE_PREFETCH_CACHE_BYTES", "536870912", 0, 17179869184),
    ranged("FUSE_PREFETCH_CONCURRENCY", "12", 1, 128),
    ranged("FUSE_PREFETCH_QUEUE_LIMIT", "4096", 16, 200000),
    ranged("FUSE_PREFETCH_READDIR_LIMIT", "256", 0, 10000),
    ranged("FUSE_PREFETCH_READ_AHEAD_RANGES", "3", 0, 32),
    ranged("FUSE_PREFETCH_OPEN_SIBLING_LIMIT", "16", 0, 512),
    ranged("FUSE_PREFETCH_MAX_FILE_BYTES", "8388608", 0, 1073741824),
    plain("FUSE_INTERNAL_HTTP_BASE_URL", K::text, R"("")"),
    ranged("FUSE_DIR_CACHE_ENTRIES", "65536", 0, 500000),
    ranged("FUSE_NODE_CACHE_ENTRIES", "250000", 1000, 2000000),
    ranged("FUSE_ATTR_CACHE_ENTRIES", "250000", 1000, 2000000),
    plain("FUSE_STATUS_PATH", K::text, R"("")"),
    plain("FUSE_PID_PATH", K::text, R"("")"),
    plain("FUSE_LOG_PATH", K::text, R"("")"),
    plain("FUSE_AUTO_START", K::switch_value, "false"),
    // Session and appearance
    plain("AUTO_START", K::switch_value, "false"),
    decimal("UI_SCALE", "1.0", 0.85, 2.0),
    plain("DARK_MODE", K::switch_value, "false"),
    plain("WINDOW_GEOMETRY", K::text, R"("")"), // the window's last size and place, Qt's saved form in base64
    // File kinds
    plain("MULTIMEDIA_EXTENSIONS",
          K::extension_list,
          R"([".mp4", ".m4v", ".mkv", ".avi", ".mov", ".wmv", ".flv", ".webm", ".mpg", ".mpeg"])"),
    plain("IMAGE_EXTENSIONS",
          K::extension_list,
          R"([".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".tif", ".webp", ".svg"])"),
    plain("DOCUMENT_EXTENSIONS",
          K::extension_list,
          R"([".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".pdf", ".txt", ".odt", ".ods", ".odp",
              ".rtf", ".csv"])"),
    plain("BOOK_EXTENSIONS", K::extension_list, R"([".epub", ".mobi", ".azw", ".azw3", ".cbz", ".cbr"])"),
    plain("AUDIO_EXTENSIONS",
          K::extension_list,
          R"([".mp3", ".mp2", ".m4a", ".m4b", ".aac", ".flac", ".wav", ".ogg", ".oga", ".opus", ".wma",
              ".aif", ".aiff", ".alac", ".ape", ".ac3", ".eac3", ".dts", ".mka", ".amr", ".ra", ".dsf",
              ".dff"])"),
    plain("MULTIPART_CUSTOM_SUFFIXES", K::list, "[]"),
    plain("IMAGE_CACHE_ENABLED", K::switch_value, "false"),
    plain("IMAGE_CACHE_PATH", K::directory, "null"),
    // Protection of the index and the application
    plain("ENABLE_DB_ENCRYPTION", K::switch_value, "false"),
    plain("ENCRYPTION_KEY_ENC", K::text, R"("")"),
    plain("PASSWORD_HASH", K::text, R"("")"),
    plain("ENABLE_PASS", K::switch_value, "false"),
    plain("version", K::text, R"("0.89")"),
    // Backups
    plain("BACKUP_DIR", K::directory, "null"),
    plain("BACKUP_ENCRYPT", K::switch_value, "false"),
    plain("BACKUP_ENABLED", K::switch_value, "false"),
    plain("BACKUP_FREQ", K::frequency, R"("daily")"),
    plain("BACKUP_TIME", K::time_of_day, R"("03:00")"),
    plain("BACKUP_WEEKDAY", K::integer, "0"),
    plain("BACKUP_RETENTION", K::integer, "1"),
    plain("BACKUP_SELECTED_CATEGORIES", K::category_list, "null"),
    plain("DRIVE_BACKUP_ENABLED", K::switch_value, "false"),
    plain("DRIVE_BACKUP_FOLDER_NAME", K::text, R"("Quiverly_backup")"),
    plain("DRIVE_CLIENT_SECRET_PATH", K::file, R"("")"),
    plain("DRIVE_TOKEN_PATH", K::file, R"("")"),
};

// The array's size is deduced from its rows, so adding or removing one without updating
// kSettingsKeyCount stops the build. The check counts rows and does not notice a repeated key:
// find_setting would then return the first row, while parsed_defaults would keep the last default.
static_assert(kSpecs.size() == kSettingsKeyCount);

// The table's defaults parsed once; the texts above are fixed, so parsing cannot fail.
const nlohmann::json& parsed_defaults()
{
    // A function-local static is initialised on the first call, and the language makes concurrent
    // first calls wait for it. The lambda runs once, so later calls pay no parsing cost, and the
    // finished table is const and can be read from several threads.
    static const nlohmann::json table = [] {
        // Plain nlohmann::json sorts its keys, so the row order is lost in this object. Code that
        // needs the order of the table must go through setting_specs.
        nlohmann::json out = nlohmann::json::object();
        for (const auto& setting : kSpecs)
            out[std::string(setting.key)] = nlohmann::json::parse(setting.default_json);
        return out;
    }();
    // Returned by reference: a caller that wants to change values has to copy first, as
    // default_settings does.
    return table;
}

} // namespace

// The span points into a constant with static storage and stays valid for the whole run, so it can
// be kept without copying the rows.
std::span<const SettingSpec> setting_specs()
{
    return kSpecs;
}

// The returned pointer refers to the static table; it must not be freed and does not expire. An
// unknown key gives null, which callers have to test before reading the row.
const SettingSpec* find_setting(std::string_view key)
{
    // A linear scan with exact, case-sensitive comparison: "version" is found and "VERSION" is
    // not. Keys must be passed as the table spells them, "lenguages" included.
    for (const auto& setting : kSpecs)
        if (setting.key == key)
            return &setting;
    return nullptr;
}

// Returns an independent object on each call, so a caller can change it without affecting later
// defaults. The root is neither checked nor created here; it is only turned into text.
nlohmann::json default_settings(const std::filesystem::path& project_root)
{
    // This copy is what makes the assignments below possible without touching the shared table. At
    // this point the four root-dependent entries are still null, and each one must be replaced
    // before returning.
    nlohmann::json out = parsed_defaults();
    out["ROOT_DIR"] = project_root.string();
    // Both folders are joined to the root as given. On Linux, a root of /srv/app gives
    // /srv/app/cache here and /srv/app/backups below, while a relative root gives relative paths.
    out["IMAGE_CACHE_PATH"] = (project_root / "cache").string();
    out["BACKUP_DIR"] = (project_root / "backups").string();
    // Starts as an explicit array, so the setting would be [] and not null even if there were no
    // default categories.
    nlohmann::json categories = nlohmann::json::array();
    // The identifiers are copied into strings owned by the JSON value, in the order of
    // DEFAULT_CATEGORY_IDS.
    for (auto id : DEFAULT_CATEGORY_IDS)
        categories.push_back(std::string(id));
    out["BACKUP_SELECTED_CATEGORIES"] = std::move(categories);
    return out;
}

// Gives one list of file extensions without needing a project root, since no row of this kind
// depends on it. The result is a copy that the caller may edit.
nlohmann::json default_extension_list(std::string_view key)
{
    const SettingSpec* setting = find_setting(key);
    // An unknown key and a key of another kind get the same answer, an empty array, so callers can
    // iterate over the result without a null test. MULTIPART_CUSTOM_SUFFIXES, for example, is a
    // plain list and is turned away here even though it holds suffixes.
    if (setting == nullptr || setting->kind != SettingKind::extension_list)
        return nlohmann::json::array();
    // at() throws for an absent key, but the lookup above has already found this one in the table
    // the parsed object was built from.
    return parsed_defaults().at(std::string(key));
}

} // namespace qv::storage::settings
