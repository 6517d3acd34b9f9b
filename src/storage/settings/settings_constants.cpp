/*
 * Builds a JSON object of settings in layers and serves it through typed reads behind a
 * reader-writer lock. The defaults for the data root come first, the document's keys go over them,
 * then the root, database, cache and backup paths and the audio list are worked out from the
 * result, and five stream values are written last. The first call of settings_constants() runs
 * that load, and later calls share the same object. configured_root_dir() asks the configuration
 * view first and uses these constants only when that yields no text; root_dir_folder() builds on
 * its answer.
 */
#include "storage/settings/settings_constants.h"

#include <mutex>
#include <set>
#include <system_error>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "storage/data_root.h"
#include "storage/settings/backup_categories.h"
#include "storage/settings/default_settings.h"
#include "storage/settings/root_relocation.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::storage::settings {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Keys that exist as constants only when the document holds them.
bool has_import_time_default(std::string_view key)
{
    static const std::set<std::string_view> kWithoutDefault = {
        "STREAM_SINGLE_BOT_PART_THRESHOLD",
        "STREAM_ADAPTIVE_MULTI_BOT",
        "STREAM_CLIENT_AFFINITY_SECONDS",
        "STREAM_CLIENT_AFFINITY_MAX",
        "STREAM_SLOW_FIRST_CHUNK_MS",
        "STREAM_SLOW_CLIENT_COOLDOWN_SECONDS",
        "STREAM_SMALL_RANGE_CACHE_MAX_MB",
        "STREAM_SMALL_RANGE_CACHE_MAX_ENTRIES",
        "STREAM_BOT_CANDIDATE_CACHE_SECONDS",
        "STREAM_FILE_SESSION_MAX",
        "STREAM_BOT_WARMUP",
        "SERVER_AUTO_START_DELAY_MS",
        "MULTIPART_CUSTOM_SUFFIXES",
    };
    static const std::set<std::string_view> kWebdavWithDefault = {
        "WEBDAV_ENABLED",
        "WEBDAV_ALLOW_LAN",
        "WEBDAV_REQUIRE_AUTH",
        "WEBDAV_AUTH_USERNAME",
        "WEBDAV_AUTH_PASSWORD_SALT",
        "WEBDAV_AUTH_PASSWORD_HASH",
        "WEBDAV_EXPORTS",
        "WEBDAV_AUTO_START",
    };
    static const std::set<std::string_view> kFuseWithDefault = {
        "FUSE_ENABLED",
        "FUSE_MOUNTPOINT",
        "FUSE_ALLOW_OTHER",
        "FUSE_USE_WEBDAV_EXPORTS",
        "FUSE_EXPORTS",
        "FUSE_AUTO_START",
        "FUSE_READ_ENABLED",
    };
    // This set lists exceptions, while the WEBDAV_ and FUSE_ sets list what is allowed. A new
    // setting with either of those prefixes therefore gets no default until it is added to its
    // set, whereas a new key with another prefix gets one unless it is excluded here.
    if (kWithoutDefault.count(key) != 0 || key.starts_with("STREAM_ADAPTIVE_"))
        return false;
    if (key.starts_with("WEBDAV_"))
        return kWebdavWithDefault.count(key) != 0;
    if (key.starts_with("FUSE_"))
        return kFuseWithDefault.count(key) != 0;
    return true;
}

// At least one letter and no lower-case letter.
bool is_upper_case_name(std::string_view key)
{
    // Digits and underscores neither qualify nor disqualify a key: "A_1" passes, "A_b" fails on
    // the 'b', and "_1" or an empty key fails for want of a letter.
    bool letter = false;
    for (char c : key) {
        if (c >= 'a' && c <= 'z')
            return false;
        letter = letter || (c >= 'A' && c <= 'Z');
    }
    return letter;
}

// The path resolved and created with its parents; the fallback (created too) when that fails.
fs::path make_usable(const fs::path& path, const fs::path& fallback)
{
    // Passing an error code keeps is_directory from throwing; a failed check counts as "not a
    // directory" and leads to the fallback.
    std::error_code ec;
    fs::path candidate = resolved_path(path);
    // Folders made here hold the user's data: owner-only; one that was there keeps its mode.
    if (!make_directories(candidate, kPrivateDirMode) && fs::is_directory(candidate, ec))
        return candidate;
    (void)make_directories(fallback, kPrivateDirMode);
    // The fallback comes back even if creating it failed, so a caller can't take the returned path
    // as proof that the folder exists.
    return fallback;
}

// Filters the raw default table down to the keys has_import_time_default() accepts, then writes
// fixed entries on top. The fixed entries must follow the loop, or the table's own values for the
// same keys would replace them.
json import_time_defaults(const fs::path& root)
{
    json raw = default_settings(root);
    json out = json::object();
    for (const auto& setting : setting_specs()) {
        std::string key(setting.key);
        // Indexing a non-const JSON object with an absent key yields null, so a listed setting
        // that the table lacks becomes a null constant.
        if (has_import_time_default(key))
            out[key] = raw[key];
    }
    out["ROOT_DIR"] = root.string();
    out["DB_NAME"] = (root / "database.db").string();
    out["FUSE_MOUNTPOINT"] = (root / "Quiverly-FUSE").string();
    out["FUSE_ALLOW_OTHER"] = false;
    out["FUSE_USE_WEBDAV_EXPORTS"] = false;
    out["FUSE_READ_ENABLED"] = false;
    out["version"] = "1.7";
    out["BACKUP_RETENTION"] = 7;
    out["IMAGE_CACHE_PATH"] = (root / "cache").string();
    out["BACKUP_DIR"] = (root / "backups").string();
    json categories = json::array();
    for (auto id : DEFAULT_CATEGORY_IDS)
        categories.push_back(std::string(id));
    out["BACKUP_SELECTED_CATEGORIES"] = std::move(categories);
    return out;
}

// Copies values with no type check, which is why the later steps go through value_text() and the
// typed reads allow for other types. When the file can't be read, doesn't parse or isn't an
// object, the defaults stay as they are.
void overlay_document(json& constants, const fs::path& root_dir)
{
    // An unset variable and one holding only blanks are treated alike: both select config.json
    // under root_dir.
    std::string user_file(text::trim_ascii(env_text("QUIVERLY_USER_CONFIG_FILE").value_or("")));
    fs::path document = user_file.empty() ? root_dir / "config.json" : expand_user(user_file);
    auto content = read_file(document);
    if (!content.ok())
        return;
    auto parsed = qv::json::parse(*content);
    if (!parsed || !parsed->is_object())
        return;
    for (const auto& [key, value] : parsed->items())
        if (key == "lenguages" || key == "version" || is_upper_case_name(key))
            constants[key] = value;
    (void)rebase_relocated_root(constants, root_dir, document);
}

// Gives one spelling per extension so that duplicates can be found by plain comparison: " MP3" and
// ".mp3" both become ".mp3". Empty text stays empty, with no dot added, so the caller can drop it.
std::string normalised_extension(const json& item)
{
    std::string text = text::to_lower_ascii(text::trim_ascii(value_text(item)));
    if (!text.empty() && text.front() != '.')
        text.insert(text.begin(), '.');
    return text;
}

// Puts the document's extensions first, in their order, then the defaults not seen yet. ["OGG",
// ".ogg"] contributes one ".ogg". The document can add to the defaults but not remove one, and a
// value that isn't an array leaves just the defaults.
json merged_audio_extensions(const json& overlaid)
{
    json out = json::array();
    std::set<std::string> seen;
    auto add_all = [&](const json& list) {
        if (!list.is_array())
            return;
        for (const auto& item : list) {
            std::string ext = normalised_extension(item);
            if (!ext.empty() && seen.insert(ext).second)
                out.push_back(ext);
        }
    };
    add_all(overlaid);
    add_all(default_extension_list("AUDIO_EXTENSIONS"));
    return out;
}

// Only an empty or null value is placed under root_dir. Other text goes through expand_user()
// alone and, unlike DB_NAME, is not joined to the root when relative.
fs::path placed_in(const json& value, const fs::path& root_dir, std::string_view fallback_name)
{
    std::string text = value_text(value);
    if (text.empty())
        return root_dir / fallback_name;
    return expand_user(text);
}

} // namespace

json load_settings_constants()
{
    const fs::path data_root_path = runtime_data_root(DataRootInputs{});
    // Path and fallback are the same here, so a failure still gives a root to look for the
    // document under.
    const fs::path root_dir = make_usable(data_root_path, data_root_path);
    json constants = import_time_defaults(root_dir);
    overlay_document(constants, root_dir);

    std::string root_text(text::trim_ascii(value_text(constants["ROOT_DIR"])));
    // The overlay may have replaced ROOT_DIR, so the root is settled a second time. If the
    // configured folder can't be used, the data root takes its place, and the paths below must be
    // resolved after this point to follow that choice.
    fs::path final_root =
        make_usable(root_text.empty() ? data_root_path : expand_user(root_text), data_root_path);
    constants["ROOT_DIR"] = final_root.string();

    std::string db_name = value_text(constants["DB_NAME"]);
    fs::path db = db_name.empty() ? final_root / "database.db" : expand_user(db_name);
    // A relative name is anchored to the final root, not the working directory: "data/a.db"
    // becomes "data/a.db" under final_root.
    if (db.is_relative())
        db = final_root / db;
    constants["DB_NAME"] = db.string();

    constants["IMAGE_CACHE_PATH"] = placed_in(constants["IMAGE_CACHE_PATH"], final_root, "cache").string();
    constants["BACKUP_DIR"] = placed_in(constants["BACKUP_DIR"], final_root, "backups").string();
    constants["AUDIO_EXTENSIONS"] = merged_audio_extensions(constants["AUDIO_EXTENSIONS"]);

    // These come after the overlay on purpose of order: whatever the document holds for these five
    // keys is overwritten.
    constants["STREAM_MULTI_BOT_K"] = 3;
    constants["STREAM_RAW_TCP_CONNECTIONS"] = 1;
    constants["STREAM_RAW_READ_AHEAD"] = 3;
    constants["STREAM_FILE_SESSION_TTL_SECONDS"] = 60;
    constants["STREAM_FILE_SESSION_LEASE_IDLE_SECONDS"] = 60;
    return constants;
}

SettingsConstants::SettingsConstants(json values)
    : m_values(std::move(values))
{}

bool SettingsConstants::contains(std::string_view name) const
{
    std::shared_lock lock(m_mutex);
    return m_values.contains(name);
}

// Returns a copy so that the lock can be released before the caller uses the value; a reference
// could be changed by a concurrent set(). The typed reads below all go through here and take no
// lock themselves.
json SettingsConstants::value(std::string_view name) const
{
    std::shared_lock lock(m_mutex);
    auto it = m_values.find(name);
    return it == m_values.end() ? json() : *it;
}

void SettingsConstants::set(std::string_view name, json value)
{
    std::unique_lock lock(m_mutex);
    m_values[std::string(name)] = std::move(value);
}

std::string SettingsConstants::text(std::string_view name, std::string_view fallback) const
{
    json v = value(name);
    return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

fs::path SettingsConstants::path(std::string_view name) const
{
    return fs::path(text(name));
}

// Null is tested first because switch_value() turns null into false, which would lose a fallback
// of true.
bool SettingsConstants::flag(std::string_view name, bool fallback) const
{
    json v = value(name);
    return v.is_null() ? fallback : switch_value(v, fallback);
}

// Accepts what integer_value() accepts, so the text "12" reads as 12 and 3.9 as 3; text such as
// "3.9" gives the fallback.
std::int64_t SettingsConstants::integer(std::string_view name, std::int64_t fallback) const
{
    return integer_value(value(name)).value_or(fallback);
}

std::vector<std::string> SettingsConstants::text_list(std::string_view name) const
{
    std::vector<std::string> out;
    json v = value(name);
    if (v.is_array())
        for (const auto& item : v)
            if (item.is_string())
                out.push_back(item.get<std::string>());
    return out;
}

SettingsConstants& settings_constants()
{
    // Initialisation of a local static is thread-safe: concurrent first callers wait for one load.
    // If the load throws, the next call tries again.
    static SettingsConstants constants(load_settings_constants());
    return constants;
}

// Reads the root afresh on each call. An exception while reading the configuration is logged and
// handled like an empty ROOT_DIR, so the constant is tried next; the result is empty only when
// both are blank.
std::optional<fs::path> configured_root_dir()
{
    std::string root;
    try {
        // The shared view, not a copy: every media database path asks for the root.
        const auto config = get_config_view();
        if (const auto it = config->find("ROOT_DIR"); it != config->end() && it->is_string())
            root = std::string(text::trim_ascii(it->get<std::string>()));
    } catch (const std::exception& e) {
        log::get("quiverly.settings")->warn("ROOT_DIR non leggibile: {}", e.what());
    }
    if (root.empty())
        root = std::string(text::trim_ascii(settings_constants().ROOT_DIR()));
    if (root.empty())
        return std::nullopt;
    return absolute_path(expand_user(root));
}

std::filesystem::path root_dir_folder(std::string_view what)
{
    std::error_code ec;
    // The argument of value_or() is evaluated even when a root is configured, so the overload with
    // an error code matters: a working directory that can't be read must not throw here.
    const std::filesystem::path dir = configured_root_dir().value_or(std::filesystem::current_path(ec));
    if (auto made = ensure_directory(dir, kPrivateDirMode); !made.ok())
        log::get("settings")->warn("cartella di {} non creata: {}", what, made.error().message);
    return dir;
}

} // namespace qv::storage::settings
