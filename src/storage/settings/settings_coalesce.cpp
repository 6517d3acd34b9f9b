/*
 * Turns a raw settings document into a complete, normalised one. coalesce fills `out` from the
 * source or the defaults, then rewrites it in place through a fixed sequence of rules: folders
 * first, because other paths are built on ROOT_DIR, then value kinds, then rules that weigh keys
 * against each other and need typed values. rebase_relocated_root is a separate step on a raw
 * document that moves paths from an old data root to the one in use. Both touch the disk:
 * make_writable creates folders and probe files, and the relocation test looks for documents and
 * databases.
 */
#include "storage/settings/settings_coalesce.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/text/bool_text.h"
#include "storage/settings/default_settings.h"
#include "storage/settings/root_relocation.h"
#include "storage/settings/settings_rules.h"

namespace qv::storage::settings {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Development workspaces of the program; settings must never point into a source checkout.
constexpr std::array<std::string_view, 4> kDevWorkspaceFragments = {
    "/desktop/quiverly",
    "/desktop/quiverly-gui",
    "/documents/quiverly-dev",
    "/projects/quiverly-src",
};

// The Zero values replace a stored 0 before the clamping in apply_stream_bot_rules.
constexpr int kStreamMultiBotMin = 1;
constexpr int kStreamMultiBotMax = 3;
constexpr int kStreamMultiBotZero = 3;
constexpr int kSingleBotThresholdMin = 0;
constexpr int kSingleBotThresholdMax = 100;
constexpr int kSingleBotThresholdZero = 2;

// Together with the process id it gives concurrent make_writable calls different probe names; with
// O_EXCL a shared name would make one of them fail.
std::atomic<unsigned> g_probe_counter{0};

// `C:/x` and `C:\x` match; `C:x` does not, as it is relative to the drive's current folder.
bool is_drive_absolute(std::string_view path)
{
    return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

// A drive-letter path on a system without drives cannot be used here.
bool is_foreign_absolute(std::string_view path, Platform platform)
{
    return platform != Platform::windows && is_drive_absolute(path);
}

// Expects lower case and forward slashes, as looks_like_dev_path prepares them. Only the home
// folder itself matches: /home/user and /home/user/ do, /home/user/data does not.
bool is_home_folder(std::string_view lowered)
{
    auto one_segment_after = [&](std::string_view prefix) {
        if (lowered.substr(0, prefix.size()) != prefix)
            return false;
        std::string_view rest = lowered.substr(prefix.size());
        if (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        return !rest.empty() && rest.find('/') == std::string_view::npos;
    };
    if (one_segment_after("/home/"))
        return true;
    return lowered.size() > 3 && lowered[0] >= 'a' && lowered[0] <= 'z' &&
           lowered.substr(1, 8) == ":/users/" && one_segment_after(lowered.substr(0, 9));
}

// Compares whole path components, so /data2 is not inside /data, and a folder counts as inside
// itself. The test is textual and does not resolve symbolic links.
bool is_inside(const fs::path& path, const fs::path& dir)
{
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty())
            continue; // a trailing separator
        if (p == path.end() || *p != *d)
            return false;
    }
    return true;
}

// The home marker has to be expanded first, because `~/x` is a relative path to std::filesystem.
fs::path absolute_expanded(std::string_view text)
{
    return absolute_path(expand_user(text));
}

/// `path` below `old_root`, placed at the same spot below `new_root`; none when it lies outside.
std::optional<fs::path> rebased(const fs::path& path, const fs::path& old_root, const fs::path& new_root)
{
    // With old root /a and new root /b, /a/cache/x gives cache/x and becomes /b/cache/x, while /c
    // gives ../c and lies outside. The result is empty when no relative path exists, for example
    // between an absolute and a relative path.
    const fs::path rel = path.lexically_relative(old_root);
    if (rel.empty() || *rel.begin() == "..")
        return std::nullopt;
    return rel == "." ? new_root : absolute_path(new_root / rel);
}

// insert reports whether the root was new, so test and record are one step under the lock and two
// threads cannot both warn.
bool warn_once(const fs::path& old_root)
{
    static std::mutex mutex;
    static std::set<fs::path> warned;
    std::lock_guard lock(mutex);
    return warned.insert(old_root).second;
}

/// The stored root is a data root of its own: it holds a document that is not `config_file`, or it is
/// gone and the index it named is found at the same spot below the root in use.
bool is_other_data_root(const fs::path& old_root,
                        const fs::path& root_in_use,
                        const fs::path& config_file,
                        const std::string& db_name)
{
    std::error_code ec;
    if (fs::exists(old_root, ec)) {
        const fs::path its_document =
            old_root / (config_file.empty() ? fs::path("config.json") : config_file.filename());
        if (!fs::is_regular_file(its_document, ec))
            return false;
        // When its document and config_file are the same file, for example through a symbolic
        // link, the stored root is just another name for the place in use. If config_file does not
        // exist, that cannot be the case and the root counts as another one.
        return config_file.empty() || !fs::exists(config_file, ec) ||
               !fs::equivalent(its_document, config_file, ec);
    }
    // A relative DB_NAME does not show where the index lay in the old root, so it cannot prove a
    // move.
    if (db_name.empty() || !fs::path(db_name).is_absolute())
        return false;
    const auto moved_db = rebased(absolute_path(db_name), old_root, root_in_use);
    return moved_db && fs::is_regular_file(*moved_db, ec);
}

// Falls back when the text is empty or foreign, when it looks like a development or home path, or
// when the folder cannot be created and written. The fallback is returned even if make_writable
// fails on it, so callers get a path in each case and must expect that writing may fail.
fs::path sanitise_directory(const json& value, const fs::path& fallback, const CoalesceContext& context)
{
    std::string text = trimmed_text(value);
    fs::path candidate =
        text.empty() || is_foreign_absolute(text, context.platform) ? fallback : absolute_expanded(text);
    if (looks_like_dev_path(candidate.string(), context))
        candidate = fallback;
    if (!make_writable(candidate)) {
        candidate = fallback;
        (void)make_writable(candidate);
    }
    return candidate;
}

// An empty value stays empty. A refused path becomes `fallback_name` below project_root, or empty
// when no such name is given. Only the parent folder is probed, so the file itself need not exist.
std::string sanitise_file(const json& value, std::string_view fallback_name, const CoalesceContext& context)
{
    std::string text = trimmed_text(value);
    if (text.empty())
        return {};
    auto fallback = [&] {
        return fallback_name.empty() ? std::string() : (context.project_root / fallback_name).string();
    };
    if (is_foreign_absolute(text, context.platform))
        return fallback();
    fs::path candidate = absolute_expanded(text);
    fs::path parent = candidate.has_parent_path() ? candidate.parent_path() : context.project_root;
    if (looks_like_dev_path(candidate.string(), context) || !make_writable(parent))
        return fallback();
    return candidate.string();
}

// root_dir must be the sanitised ROOT_DIR, since a bare name is placed there: with /data, `x.db`
// becomes /data/x.db. An absolute path is kept if its parent can be written; otherwise the default
// name is used, below root_dir and not in the refused folder.
std::string
sanitise_database_name(const json& value, const fs::path& root_dir, const CoalesceContext& context)
{
    constexpr std::string_view kDefaultName = "database.db";
    std::string name = trimmed_text(value);
    // "~/x.db" means the home folder, never a folder named "~" inside ROOT_DIR.
    if (!name.empty() && name.front() == '~')
        name = expand_user(name).string();
    if (!name.empty() && looks_like_dev_path(name, context)) {
        name = kDefaultName;
    } else if (is_absolute_anywhere(name)) {
        if (is_foreign_absolute(name, context.platform)) {
            name = kDefaultName;
        } else {
            fs::path parent =
                fs::path(name).has_parent_path() ? fs::path(name).parent_path() : context.project_root;
            if (!make_writable(parent))
                name = kDefaultName;
        }
    }
    // Tested again because the name may have been replaced by the relative default above.
    fs::path path =
        is_absolute_anywhere(name) ? fs::path(name) : root_dir / (name.empty() ? kDefaultName : name);
    return absolute_path(path).string();
}

bool inside_res_dir(const json& value, const CoalesceContext& context)
{
    if (!context.res_dir || !value.is_string())
        return false;
    return is_inside(absolute_expanded(value.get_ref<const std::string&>()), *context.res_dir);
}

// A value that does not convert takes the fallback, which is returned without clamping. With a
// range of 1 to 10, 0 gives 1 and 25 gives 10.
json clamp_integer(const json& value, const SettingSpec& setting, const json& fallback)
{
    auto v = integer_value(value);
    if (!v)
        return fallback;
    return setting.has_range ? std::clamp(*v, setting.min, setting.max) : *v;
}

// Hands the rule a reference into `out`, so assigning to it changes the document. `defaults` must
// hold the key, as at() throws otherwise.
void apply_kind_rules(json& out, const json& defaults, SettingKind kind, const auto& rule)
{
    for (const auto& setting : setting_specs()) {
        if (setting.kind != kind)
            continue;
        std::string key(setting.key);
        rule(setting, out[key], defaults.at(key));
    }
}

std::string default_text(const json& defaults, const char* key)
{
    return defaults.at(key).get<std::string>();
}

void normalise_rclone_texts(json& out, const json& defaults)
{
    using Rule = std::string (*)(const json&, std::string_view);
    const std::pair<SettingKind, Rule> rules[] = {
        {SettingKind::remote_name, &normalise_remote_name},
        {SettingKind::cache_mode, &normalise_cache_mode},
        {SettingKind::size, &normalise_size},
        {SettingKind::duration, &normalise_duration},
        {SettingKind::rc_address, &normalise_rc_address},
    };
    for (const auto& entry : rules) {
        const Rule rule = entry.second;
        apply_kind_rules(
            out, defaults, entry.first, [rule](const SettingSpec&, json& value, const json& fallback) {
                // The temporary fallback string lives until the end of this statement, long enough
                // for the string_view the rule receives.
                value = rule(value, fallback.get<std::string>());
            });
    }
    // Mount points are handled by key, here and in normalise_fuse_group, and not through the table
    // above.
    out["WEBDAV_RCLONE_MOUNTPOINT"] = normalise_mount_point(
        out["WEBDAV_RCLONE_MOUNTPOINT"], default_text(defaults, "WEBDAV_RCLONE_MOUNTPOINT"));
}

void normalise_fuse_group(json& out, const json& defaults)
{
    out["FUSE_MOUNTPOINT"] =
        normalise_mount_point(out["FUSE_MOUNTPOINT"], default_text(defaults, "FUSE_MOUNTPOINT"));
    out["FUSE_EXPORTS"] = normalise_export_list(out["FUSE_EXPORTS"]);
    out["FUSE_INTERNAL_HTTP_BASE_URL"] = normalise_base_url(out["FUSE_INTERNAL_HTTP_BASE_URL"]);
    // These paths do not pass through sanitise_file, so their folders are neither created nor
    // probed here.
    for (const char* key : {"FUSE_STATUS_PATH", "FUSE_PID_PATH", "FUSE_LOG_PATH"})
        out[key] = value_text(out[key]);
}

// Must run after the switch rule, because get<bool> throws on a value that is not a boolean. When
// both are on, FUSE wins and WebDAV is switched off; the enabled and auto-start pairs are decided
// separately. Outside linux_like, FUSE is turned off and WebDAV keeps its values.
void keep_webdav_and_fuse_apart(json& out, Platform platform)
{
    if (platform != Platform::linux_like) {
        out["FUSE_ENABLED"] = false;
        out["FUSE_AUTO_START"] = false;
        return;
    }
    if (out["FUSE_ENABLED"].get<bool>() && out["WEBDAV_ENABLED"].get<bool>())
        out["WEBDAV_ENABLED"] = false;
    if (out["FUSE_AUTO_START"].get<bool>() && out["WEBDAV_AUTO_START"].get<bool>())
        out["WEBDAV_AUTO_START"] = false;
}

// Blank items are dropped, while order and duplicates are kept. A value that is not a list, or has
// no item left, gives the context's default categories, so the result is empty only if those are.
json backup_categories(const json& value, const CoalesceContext& context)
{
    json out = json::array();
    if (value.is_array()) {
        for (const auto& item : value) {
            std::string text = trimmed_text(item);
            if (!text.empty())
                out.push_back(text);
        }
    }
    if (out.empty())
        for (const auto& id : context.default_categories)
            out.push_back(id);
    return out;
}

// Needs integers, so it runs after clamp_integer. For K, 0 and 7 both become 3 and -1 becomes 1;
// for the threshold, 0 becomes 2 and 250 becomes 100.
void apply_stream_bot_rules(json& out)
{
    auto k = out["STREAM_MULTI_BOT_K"].get<std::int64_t>();
    out["STREAM_MULTI_BOT_K"] =
        std::clamp<std::int64_t>(k == 0 ? kStreamMultiBotZero : k, kStreamMultiBotMin, kStreamMultiBotMax);
    auto threshold = out["STREAM_SINGLE_BOT_PART_THRESHOLD"].get<std::int64_t>();
    out["STREAM_SINGLE_BOT_PART_THRESHOLD"] = std::clamp<std::int64_t>(
        threshold == 0 ? kSingleBotThresholdZero : threshold, kSingleBotThresholdMin, kSingleBotThresholdMax);
}

// A second check after sanitise_directory, which does not test its fallback against res_dir.
// Replacements are built on project_root and not on ROOT_DIR; a null `sub` stands for project_root
// itself.
void apply_resource_dir_rules(json& out, const CoalesceContext& context)
{
    if (!context.res_dir)
        return;
    const std::pair<const char*, const char*> rules[] = {
        {"ROOT_DIR", nullptr}, {"IMAGE_CACHE_PATH", "cache"}, {"BACKUP_DIR", "backups"}};
    for (const auto& [key, sub] : rules) {
        if (inside_res_dir(out[key], context))
            out[key] = (sub == nullptr ? context.project_root : context.project_root / sub).string();
    }
}

} // namespace

// A drive path counts as absolute on every platform, so that sanitise_database_name does not
// append it to root_dir like a plain name.
bool is_absolute_anywhere(std::string_view path)
{
    std::string_view text = text::trim_ascii(path);
    if (text.empty())
        return false;
    return fs::path(std::string(text)).is_absolute() || is_drive_absolute(text);
}

bool rebase_relocated_root(json& document, const fs::path& root_in_use, const fs::path& config_file)
{
    if (!document.is_object() || root_in_use.empty())
        return false;
    const std::string stored = trimmed_text(document.value("ROOT_DIR", json()));
    if (stored.empty() || !fs::path(expand_user(stored)).is_absolute())
        return false;
    const fs::path old_root = absolute_expanded(stored);
    const fs::path new_root = absolute_path(root_in_use);
    // rebased serves here purely as an inside test; the path it returns is not used.
    if (old_root == new_root || rebased(new_root, old_root, old_root) ||
        rebased(old_root, new_root, new_root))
        return false; // the same root, or one inside the other: nothing was moved
    const std::string db_name = trimmed_text(document.value("DB_NAME", json()));
    if (!is_other_data_root(old_root, new_root, config_file, db_name))
        return false;
    // The change is made in memory; saving is left to the caller. With old root /a and new root
    // /b, a BACKUP_DIR of /a/backups becomes /b/backups, while /mnt/backups lies outside and
    // stays.
    document["ROOT_DIR"] = new_root.string();
    for (const char* key : {"DB_NAME", "BACKUP_DIR", "IMAGE_CACHE_PATH"}) {
        const std::string text = trimmed_text(document.value(key, json()));
        if (text.empty() || is_foreign_absolute(text, current_platform()))
            continue;
        if (const auto moved = rebased(absolute_expanded(text), old_root, new_root))
            document[key] = moved->string();
    }
    if (warn_once(old_root))
        log::get("quiverly.settings")
            ->warn("Cartella dati copiata o spostata: i percorsi sotto {} ora puntano a {}",
                   old_root.string(),
                   new_root.string());
    return true;
}

bool looks_like_dev_path(std::string_view path, const CoalesceContext& context)
{
    // A drive-letter path is judged as written, not under this system's working directory.
    fs::path absolute = is_drive_absolute(text::trim_ascii(path))
                            ? fs::path(std::string(text::trim_ascii(path)))
                            : absolute_expanded(path);
    std::string lowered = absolute.string();
    std::replace(lowered.begin(), lowered.end(), '\\', '/');
    lowered = text::to_lower_ascii(lowered);
    // A fragment matches anywhere in the path, so it also covers folders below it and longer names
    // that begin the same way.
    for (auto fragment : kDevWorkspaceFragments)
        if (lowered.find(fragment) != std::string::npos)
            return true;
    if (is_home_folder(lowered))
        return true;
    return context.res_dir && is_inside(absolute, *context.res_dir);
}

// Creates a real file because permission bits alone do not reveal a read-only mount. O_EXCL keeps
// the probe from opening a file that already exists. The result of make_directories is ignored,
// since is_directory decides whether there is a folder to probe.
bool make_writable(const fs::path& dir)
{
    std::error_code ec;
    (void)make_directories(dir, kPrivateDirMode);
    if (!fs::is_directory(dir, ec))
        return false;
    fs::path probe =
        dir / ("._qv_probe_" + std::to_string(::getpid()) + "_" + std::to_string(g_probe_counter++));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

json coalesce(const json& source, const json& defaults, const CoalesceContext& context, CoalesceMode mode)
{
    const bool reading = mode == CoalesceMode::read;
    // Only keys of the table reach `out`, so unknown keys of the source are dropped. A key stored
    // as null counts as present and is left to the rules below. A source that is not an object
    // yields the defaults.
    json out = json::object();
    for (const auto& setting : setting_specs()) {
        std::string key(setting.key);
        auto it = source.is_object() ? source.find(key) : source.end();
        out[key] = (source.is_object() && it != source.end()) ? *it : defaults.at(key);
    }

    // A stored UPLOAD_CHUNK that is not an integer is reset on read; a save converts what it is given.
    if (reading && !(out["UPLOAD_CHUNK"].is_number_integer()))
        out["UPLOAD_CHUNK"] = defaults.at("UPLOAD_CHUNK");

    // ROOT_DIR goes first because its sanitised result is the base for the fallback cache and
    // backup folders and for a relative DB_NAME.
    fs::path root_dir = sanitise_directory(out["ROOT_DIR"], context.project_root, context);
    out["ROOT_DIR"] = root_dir.string();
    out["IMAGE_CACHE_PATH"] =
        sanitise_directory(out["IMAGE_CACHE_PATH"], root_dir / "cache", context).string();
    out["BACKUP_DIR"] = sanitise_directory(out["BACKUP_DIR"], root_dir / "backups", context).string();
    out["DB_NAME"] = sanitise_database_name(out["DB_NAME"], root_dir, context);
    if (reading)
        apply_resource_dir_rules(out, context);

    apply_kind_rules(out,
                     defaults,
                     SettingKind::extension_list,
                     [](const SettingSpec&, json& value, const json& fallback) {
                         if (!value.is_array() || value.empty())
                             value = fallback;
                     });
    // A wrong type is reset to an empty container and not to the table default.
    if (!out["BOT_TOKENS"].is_array())
        out["BOT_TOKENS"] = json::array();
    if (!out["BOT_TOKEN_META"].is_object())
        out["BOT_TOKEN_META"] = json::object();
    if (!out["MULTIPART_CUSTOM_SUFFIXES"].is_array())
        out["MULTIPART_CUSTOM_SUFFIXES"] = json::array();

    apply_kind_rules(
        out, defaults, SettingKind::switch_value, [](const SettingSpec&, json& value, const json& fallback) {
            value = switch_value(value, fallback.get<bool>());
        });
    apply_kind_rules(out,
                     defaults,
                     SettingKind::integer,
                     [](const SettingSpec& setting, json& value, const json& fallback) {
                         value = clamp_integer(value, setting, fallback);
                     });
    // A save skips both steps. The stream rules must follow the integer rule above, and fixed keys
    // lose whatever value was stored.
    if (reading) {
        apply_stream_bot_rules(out);
        apply_kind_rules(out,
                         defaults,
                         SettingKind::fixed,
                         [](const SettingSpec&, json& value, const json& fallback) { value = fallback; });
    }

    for (const char* key : {"SERVER_ADDRESS", "SERVER_BIND_ADDRESS"}) {
        std::string text = trimmed_text(out[key]);
        out[key] = text.empty() ? defaults.at(key) : json(text);
    }
    out["SERVER_PUBLIC_STREAM_BASE_URL"] = normalise_base_url(out["SERVER_PUBLIC_STREAM_BASE_URL"]);
    std::string user = trimmed_text(out["WEBDAV_AUTH_USERNAME"]);
    out["WEBDAV_AUTH_USERNAME"] = user.empty() ? defaults.at("WEBDAV_AUTH_USERNAME") : json(user);
    for (const char* key : {"WEBDAV_AUTH_PASSWORD_SALT", "WEBDAV_AUTH_PASSWORD_HASH"})
        out[key] = value_text(out[key]);
    out["WEBDAV_EXPORTS"] = normalise_export_list(out["WEBDAV_EXPORTS"]);

    normalise_rclone_texts(out, defaults);
    normalise_fuse_group(out, defaults);
    apply_kind_rules(out,
                     defaults,
                     SettingKind::decimal,
                     [](const SettingSpec& setting, json& value, const json& fallback) {
                         auto v = decimal_value(value);
                         // Decimals are clamped without looking at has_range, so a decimal key
                         // needs real limits in the table; with both left at 0.0 each value would
                         // become 0.
                         value = v ? std::clamp(*v, setting.min_decimal, setting.max_decimal)
                                   : fallback.get<double>();
                     });
    keep_webdav_and_fuse_apart(out, context.platform);

    out["BACKUP_FREQ"] = normalise_frequency(out["BACKUP_FREQ"]);
    out["BACKUP_TIME"] = normalise_time(out["BACKUP_TIME"]);
    out["BACKUP_SELECTED_CATEGORIES"] = backup_categories(out["BACKUP_SELECTED_CATEGORIES"], context);
    // A refused client secret path is cleared, while a refused token path moves to
    // drive_token.json below project_root.
    out["DRIVE_CLIENT_SECRET_PATH"] = sanitise_file(out["DRIVE_CLIENT_SECRET_PATH"], "", context);
    out["DRIVE_TOKEN_PATH"] = sanitise_file(out["DRIVE_TOKEN_PATH"], "drive_token.json", context);
    std::string folder = value_text(out["DRIVE_BACKUP_FOLDER_NAME"]);
    out["DRIVE_BACKUP_FOLDER_NAME"] = folder.empty() ? defaults.at("DRIVE_BACKUP_FOLDER_NAME") : json(folder);
    return out;
}

} // namespace qv::storage::settings
