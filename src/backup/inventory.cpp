/*
 * Builds the list of files a backup will hold and the JSON manifest that describes them.
 * discover_backup_items cleans up the selected ids, resolves the root directories and walks the
 * category table, and collect turns each category into lookups on one shared Collector. Every
 * lookup ends in Collector::add, which filters by name, works out the archive path and drops
 * duplicates, so the first category to claim a file keeps it. The SQLite databases found are then
 * checkpointed, and the manifest is assembled from the items.
 */
#include "backup/inventory.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include <sqlite3.h>
#include <sys/utsname.h>

#include "base/text/ascii.h"
#include "storage/settings/legacy_settings.h"

namespace qv::backup {

namespace fs = std::filesystem;

namespace {

// 50 MiB (50 * 1024 * 1024). The test in walk is a strict greater-than, so a file of exactly this
// size is still taken.
constexpr std::int64_t kBotExportMaxBytes = 52428800;

// Extensions are stored in lower case with their dot, so callers must lower the name first. The
// transparent comparator lets a string_view be looked up without building a string.
const std::set<std::string, std::less<>> kLightAllowed = {
    ".gz",   ".bmp",  ".cfg",  ".csv",     ".enc", ".gif",    ".htm",    ".html",
    ".ini",  ".jpg",  ".jpeg", ".png",     ".svg", ".webp",   ".txt",    ".yml",
    ".yaml", ".json", ".toml", ".session", ".db",  ".sqlite", ".sqlite3"};
// A journal, WAL or shared-memory file only has meaning beside the exact state of the database it
// belongs to, so these are kept out of the archive. passive_checkpoint is the counterpart that
// moves WAL content into the main file.
constexpr std::array<std::string_view, 9> kSidecars = {".db-wal",
                                                       ".db-shm",
                                                       ".db-journal",
                                                       ".sqlite-wal",
                                                       ".sqlite-shm",
                                                       ".sqlite-journal",
                                                       ".sqlite3-wal",
                                                       ".sqlite3-shm",
                                                       ".sqlite3-journal"};
// Compared with the lower-cased name of each subdirectory met during a walk. The top directory
// given to tree is not tested, which is why "cache" can be listed here and still be collected as a
// tree of its own.
const std::set<std::string, std::less<>> kSkipDirs = {
    ".git",        ".idea",       ".venv",       "env",           "venv",        "log",     "logs",
    "tmp",         "temp",        "dist",        "build",         "cache",       "backups", "_updates",
    "media_cache", "__pycache__", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".tox",    "node_modules"};
// Names that a heavy walk may enter although kSkipDirs lists them. In a heavy walk of "cache", the
// subdirectory "cache/tmp" is entered while "cache/logs" is still pruned.
const std::set<std::string, std::less<>> kHeavyDirs = {
    "tmp", "cache", "_updates", "media_cache", "media-db-incremental"};

std::string lower(std::string_view text)
{
    return text::to_lower_ascii(text);
}

std::string legacy_name(std::string_view stem)
{
    return std::string(stem) + std::string(storage::settings::kLegacySettingsExtension);
}

// Gives archive paths one form: forward slashes and no leading slash, so "\plugin\a.db" becomes
// "plugin/a.db". Input made only of slashes gives an empty string, which callers treat as nothing
// to add.
std::string normalize_rel(std::string rel)
{
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const auto first = rel.find_first_not_of('/');
    return first == std::string::npos ? std::string() : rel.substr(first);
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Symbolic links are followed, so a link to a regular file counts as one.
bool is_regular(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Expects a lower-cased file name. Sidecars are refused before anything else, then legacy settings
// names pass whatever the extension list says, and the rest depends on the last extension:
// "+1.session.meta.json" is judged as ".json".
bool accepted_name(const std::string& lower_name)
{
    if (has_sqlite_sidecar_suffix(lower_name))
        return false;
    if (is_legacy_settings_name(lower_name))
        return true;
    return is_light_allowed_extension(fs::path(lower_name).extension().string());
}

// Local time without a zone offset. localtime_r fills a caller-owned struct, so concurrent calls
// do not share the static buffer of localtime.
std::string local_iso_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::string env_or_empty(const char* name)
{
    // Constructing a std::string from a null pointer is undefined, so an unset variable has to be
    // mapped to an empty string here.
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Moves committed WAL frames into the main database file, because the "-wal" file itself is not
// collected. PASSIVE does as much as it can without waiting for readers or writers, and the result
// is ignored, so a busy database does not stop the discovery.
void passive_checkpoint(const std::string& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
    }
    // SQLite usually hands back a handle even when opening fails, so the close stands outside the
    // condition. Closing a null handle is a no-op.
    sqlite3_close_v2(db);
}

// Gathers items for one discovery. The public lookups find candidates by fixed path, configured
// path, name pattern or directory tree, and all hand them to add, which alone decides what becomes
// an item.
class Collector
{
public:
    Collector(std::vector<fs::path> roots, bool plain)
        : m_roots(std::move(roots))
        , m_plain(plain)
    {}

    // Silently ignores a path that is missing, not a regular file, of an unaccepted name or
    // already taken, so callers can offer candidates without checking them. Without archive_path
    // the name in the archive is derived from the resolved location.
    void add(const fs::path& path, const std::string& category, std::optional<std::string> archive_path)
    {
        if (!is_regular(path))
            return;
        std::error_code ec;
        // Resolving links first gives a file reached by two routes the same key in m_sources. It
        // also means the name filter below sees the name of the link's target, not that of the
        // link.
        const fs::path resolved = fs::canonical(path, ec);
        if (ec)
            return;
        if (!accepted_name(lower(resolved.filename().string())))
            return;
        std::string arc = normalize_rel(archive_path ? *archive_path : computed_path(resolved, category));
        // Refuses an archive path that is empty or begins by climbing out of the archive root.
        if (arc.empty() || arc.rfind("../", 0) == 0 || arc == "..")
            return;
        // The exclusion compares archive paths, not source paths. What it drops is remembered so
        // that the manifest can report it.
        if (m_plain && std::find(kPlainExcludedFiles.begin(), kPlainExcludedFiles.end(), arc) !=
                           kPlainExcludedFiles.end()) {
            m_excluded_files.insert(arc);
            return;
        }
        // Either key is enough to reject. The source check stops one file being stored twice, and
        // the archive check stops two files claiming the same entry, for instance "quiverly.db"
        // under both roots; the first one added stays.
        if (m_sources.count(resolved.string()) || m_archives.count(arc))
            return;
        m_sources.insert(resolved.string());
        m_archives.insert(arc);
        BackupItem item;
        item.source_path = resolved.string();
        item.archive_path = arc;
        item.category_id = category;
        const auto size = fs::file_size(resolved, ec);
        // A size that cannot be read is recorded as 0 and the item is kept.
        item.size = ec ? 0 : static_cast<std::int64_t>(size);
        item.kind = is_sqlite_file(resolved) ? "sqlite" : "file";
        items.push_back(std::move(item));
    }

    // Tries the roots in order and stops at the first that has the file, so the data root hides a
    // file of the same relative path in the application root. Passing rel on keeps the archive
    // name even if the file is a link to somewhere else.
    void relative(std::string rel, const std::string& category)
    {
        rel = normalize_rel(std::move(rel));
        if (rel.empty())
            return;
        for (const auto& root : m_roots) {
            if (is_regular(root / rel)) {
                add(root / rel, category, rel);
                return;
            }
        }
    }

    // Uses the config value only if it is an absolute path once trimmed and with a leading "~"
    // replaced by HOME. Any other value, including a missing key or a non-string, leads to the
    // fallback name in the roots. An absolute path that does not exist adds nothing and does not
    // trigger the fallback.
    void configured(const nlohmann::json& config,
                    const char* key,
                    const std::string& fallback,
                    const std::string& category)
    {
        std::string value;
        if (config.is_object() && config.contains(key) && config[key].is_string())
            value = std::string(text::trim_ascii(config[key].get<std::string>()));
        if (!value.empty() && value[0] == '~') {
            if (const char* home = std::getenv("HOME"))
                value = std::string(home) + value.substr(1);
        }
        if (value.empty() || !fs::path(value).is_absolute()) {
            relative(fallback, category);
            return;
        }
        add(value, category, std::nullopt);
    }

    // Looks only at the direct entries of each root, without descending. An empty suffix matches
    // on the prefix alone.
    void glob(std::string_view prefix, std::string_view suffix, const std::string& category)
    {
        for (const auto& root : m_roots) {
            if (!is_dir(root))
                continue;
            std::vector<fs::path> found;
            std::error_code ec;
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // The length test keeps prefix and suffix from overlapping and the subtraction
                // below from wrapping around on a short name.
                if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    found.push_back(it->path());
            }
            // Directory iteration has no defined order, so sorting makes the item order repeatable
            // and, with it, which duplicate wins.
            std::sort(found.begin(), found.end());
            for (const auto& p : found)
                add(p, category, std::nullopt);
        }
    }

    // Walks the directory under every root that has it, not just the first. A walk that ends early
    // on a listing error keeps the items already added, and the next root is still tried.
    void tree(const std::string& rel, const std::string& category, bool heavy, std::int64_t max_size)
    {
        for (const auto& root : m_roots) {
            const fs::path top = root / rel;
            if (!is_dir(top))
                continue;
            walk(top, category, heavy, max_size);
        }
    }

    std::vector<BackupItem> items;
    // Archive paths dropped by the plain-mode exclusion; discover_backup_items reads them when it
    // builds the manifest.
    std::set<std::string> m_excluded_files;

private:
    // Adds the files of one level before descending, both in sorted order. A false result means a
    // directory could not be listed in full; it stops the remaining siblings and parents too, and
    // that directory adds none of its own files.
    bool walk(const fs::path& dir, const std::string& category, bool heavy, std::int64_t max_size)
    {
        std::error_code ec;
        std::vector<fs::path> files, dirs;
        for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
            if (ec)
                return false;
            std::error_code sec;
            // A linked directory is not descended into, which rules out endless loops through
            // links. It lands among the files instead, where add rejects it because its target is
            // not a regular file.
            if (it->is_directory(sec) && !it->is_symlink(sec)) {
                const std::string name = lower(it->path().filename().string());
                const bool pruned = kSkipDirs.count(name) && !(heavy && kHeavyDirs.count(name));
                // Directories whose names begin with "restore_" are left out even in a heavy walk.
                if (!pruned && name.rfind("restore_", 0) != 0)
                    dirs.push_back(it->path());
            } else {
                files.push_back(it->path());
            }
        }
        if (ec)
            return false;
        std::sort(files.begin(), files.end());
        std::sort(dirs.begin(), dirs.end());
        for (const auto& f : files) {
            // A max_size of 0 means no limit. A file whose size cannot be read is still passed to
            // add.
            if (max_size > 0) {
                std::error_code sec;
                const auto size = fs::file_size(f, sec);
                if (!sec && static_cast<std::int64_t>(size) > max_size)
                    continue;
            }
            add(f, category, std::nullopt);
        }
        for (const auto& d : dirs)
            if (!walk(d, category, heavy, max_size))
                return false;
        return true;
    }

    // Makes the path relative to the first root that contains it. With the root /srv/data,
    // /srv/data/plugin/a.db gives "plugin/a.db", while /srv/other/a.db would start with ".." and
    // becomes "external/<category>/a.db". The comparison is purely textual, so it relies on both
    // sides being resolved beforehand.
    std::string computed_path(const fs::path& resolved, const std::string& category) const
    {
        for (const auto& root : m_roots) {
            const auto rel = resolved.lexically_relative(root);
            if (!rel.empty() && *rel.begin() != "..")
                return rel.generic_string();
        }
        return "external/" + category + "/" + resolved.filename().string();
    }

    std::vector<fs::path> m_roots;
    bool m_plain;
    // Resolved source paths and archive paths already taken. Both live as long as the Collector,
    // so duplicates are caught across categories and not just within one.
    std::set<std::string> m_sources;
    std::set<std::string> m_archives;
};

// Maps a category id to its lookups. Several files are named by more than one category, such as
// "plugin/bot/config.json" in settings and bot_data; when both are selected, the one collected
// first gets the file and its byte count.
void collect(Collector& c, const std::string& id, const nlohmann::json& config)
{
    if (id == "settings") {
        for (const char* dir : {"backend/", "plugin/server/", "plugin/upload/", "plugin/upload/sendkit/"})
            c.relative(std::string(dir) + legacy_name("config"), id);
        for (const char* f : {"plugin/bot/config.json",
                              "plugin/bot/config-hold.json",
                              "v.json",
                              "backend/v.json",
                              "quiverly.activation.json",
                              "app_config.json"})
            c.relative(f, id);
    } else if (id == "security_cloud") {
        for (const char* f : {"credentials.json", "drive_token.json", "google_drive_credentials.json"})
            c.relative(f, id);
        // The default names were tried just above, so the fallback here usually meets a duplicate
        // and adds nothing. The call matters when the config points to an absolute path elsewhere.
        c.configured(config, "DRIVE_TOKEN_PATH", "drive_token.json", id);
        c.configured(config, "DRIVE_CLIENT_SECRET_PATH", "credentials.json", id);
    } else if (id == "telegram_account") {
        c.glob("+", ".session", id);
        c.glob("+", ".session.meta.json", id);
    } else if (id == "file_manager") {
        // An absolute DB_NAME is collected in addition to the fixed names below, not in place of
        // them.
        c.configured(config, "DB_NAME", "database.db", id);
        for (const char* f :
             {"database.db", "cache_channels.db", "backend/channel_monitor.db", "quiverly.db"})
            c.relative(f, id);
    } else if (id == "media_server") {
        c.relative("quiverly_media.db", id);
        c.relative("plugin/server/" + legacy_name("config"), id);
        c.relative("plugin/server/" + legacy_name("media_settings"), id);
    } else if (id == "bot_data") {
        for (const char* f : {"plugin/bot/bot_manager.db",
                              "bot_access.db",
                              "plugin/bot/config.json",
                              "plugin/bot/config-hold.json",
                              "plugin/bot/commands.json",
                              "plugin/bot/languages.json",
                              "plugin/bot/languages-original.json",
                              "plugin/bot/emoji.json",
                              "plugin/bot/emoji-free.json",
                              "plugin/bot/emoji-import.json"})
            c.relative(f, id);
        c.tree("plugin/bot/exports", id, false, kBotExportMaxBytes);
    } else if (id == "bot_runtime") {
        c.glob("bot_", ".session", id);
        // The full name serves as the prefix and the suffix is empty. A plain
        // "bot_session.session" has already been matched by the "bot_" pattern above and is
        // dropped here as a duplicate.
        c.glob("bot_session.session", "", id);
        c.glob("bot_session.session.meta.json", "", id);
        for (const char* t :
             {"plugin/server/stream_bots", "plugin/server/library_bots", "plugin/server/settings_bots"})
            c.tree(t, id, false, 0);
    } else if (id == "transfer") {
        for (const char* dir : {"plugin/upload/",
                                "plugin/upload/sendkit/",
                                "plugin/upload/sendkit/client/",
                                "plugin/download/"})
            c.relative(std::string(dir) + legacy_name("config"), id);
    } else if (id == "translations") {
        c.tree("translate", id, false, 0);
        c.relative("plugin/bot/languages.json", id);
        c.relative("plugin/bot/languages-original.json", id);
    } else if (id == "runtime_cache") {
        // The heavy flag lets the walk enter nested cache and temporary directories that it would
        // prune for other categories.
        for (const char* t : {"cache", "media_cache", "media-db-incremental", "_updates"})
            c.tree(t, id, true, 0);
    }
}

nlohmann::ordered_json category_json(const BackupCategory& c)
{
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["label"] = c.label;
    j["description"] = c.description;
    j["default"] = c.is_default;
    j["heavy"] = c.heavy;
    j["sensitive"] = c.sensitive;
    return j;
}

} // namespace

// The order of this table is the order of collection, so it settles which category owns a shared
// file. The static is built once, on first use, and its entries keep their addresses until the
// program ends.
const std::vector<BackupCategory>& BACKUP_CATEGORIES()
{
    static const std::vector<BackupCategory> table = {
        {"settings",
         "Impostazioni app",
         "Configurazione, versione, file di attivazione e preferenze generali dell'app.",
         true,
         false,
         false},
        {"security_cloud",
         "Credenziali e Drive",
         "Token Drive, credentials locali e dati sensibili necessari al ripristino.",
         true,
         false,
         true},
        {"telegram_account",
         "Account Telegram",
         "Sessioni Telegram principali e metadati di accesso.",
         true,
         false,
         true},
        {"file_manager",
         "File Manager e canali",
         "Database file/cartelle, cache canali, backup canali e monitor canali.",
         true,
         false,
         false},
        {"media_server",
         "Server e librerie media",
         "Indice media, librerie, blacklist, skip intro, impostazioni scraper/server.",
         true,
         false,
         false},
        {"bot_data",
         "Bot, utenti e log",
         "DB bot, utenti, ruoli, log admin, comandi, lingue, emoji ed export.",
         true,
         false,
         false},
        {"bot_runtime",
         "Sessioni bot runtime",
         "Sessioni dedicate per streaming, librerie, settings bot e bot upload.",
         true,
         false,
         true},
        {"transfer",
         "Upload e Download",
         "Configurazioni e stato dei moduli di upload/download.",
         true,
         false,
         false},
        {"translations", "Traduzioni", "File lingua e testi personalizzati dell'app.", true, false, false},
        {"runtime_cache",
         "Cache e indici pesanti",
         "Cache immagini, indici incrementali, update e cartelle temporanee utili ma voluminose.",
         false,
         true,
         false},
    };
    return table;
}

std::vector<std::string> DEFAULT_CATEGORY_IDS()
{
    std::vector<std::string> ids;
    for (const auto& c : BACKUP_CATEGORIES())
        if (c.is_default)
            ids.emplace_back(c.id);
    return ids;
}

// Returns a pointer into the static table, which the caller must not free, or null for an unknown
// id. The match is exact, so the id has to be trimmed beforehand.
const BackupCategory* find_category(std::string_view id)
{
    for (const auto& c : BACKUP_CATEGORIES())
        if (c.id == id)
            return &c;
    return nullptr;
}

bool is_light_allowed_extension(std::string_view lower_ext)
{
    return kLightAllowed.count(lower_ext) > 0;
}

bool has_sqlite_sidecar_suffix(std::string_view lower_name)
{
    return std::any_of(kSidecars.begin(), kSidecars.end(), [&](std::string_view s) {
        // The size test must come first: on a shorter name the unsigned subtraction would wrap and
        // substr would throw.
        return lower_name.size() >= s.size() && lower_name.substr(lower_name.size() - s.size()) == s;
    });
}

bool is_legacy_settings_name(std::string_view lower_name)
{
    const auto ext = storage::settings::kLegacySettingsExtension;
    // The strict comparison demands at least one character before the extension, so a bare
    // extension is not a settings name.
    return lower_name.size() > ext.size() && lower_name.substr(lower_name.size() - ext.size()) == ext;
}

// Needs both a database extension and the 16-byte SQLite header. An empty or truncated file fails
// the byte count and is treated as an ordinary file, so it is not checkpointed.
bool is_sqlite_file(const fs::path& file)
{
    const std::string ext = lower(file.extension().string());
    if (ext != ".db" && ext != ".sqlite" && ext != ".sqlite3")
        return false;
    std::ifstream in(file, std::ios::binary);
    char header[16] = {};
    in.read(header, sizeof header);
    // The explicit length of 16 keeps the closing NUL, which is part of the header; without it the
    // view would end at the NUL and hold 15 characters.
    return in.gcount() == 16 && std::string_view(header, 16) == std::string_view("SQLite format 3\0", 16);
}

nlohmann::ordered_json BackupItem::to_json() const
{
    nlohmann::ordered_json j;
    j["archive_path"] = archive_path;
    j["category_id"] = category_id;
    j["kind"] = kind;
    j["size"] = size;
    j["source_path"] = source_path;
    return j;
}

// Trims ids, drops unknown and repeated ones and keeps the order given: " settings ", "x",
// "settings" becomes just "settings". If nothing valid remains, the default categories are used,
// so the result is not an empty selection.
std::vector<std::string> normalize_category_ids(const std::vector<std::string>& selected)
{
    std::vector<std::string> out;
    for (const auto& raw : selected) {
        const std::string id(text::trim_ascii(raw));
        if (find_category(id) && std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
    }
    return out.empty() ? DEFAULT_CATEGORY_IDS() : out;
}

// With plain set, sensitive categories and the files in kPlainExcludedFiles are left out and
// listed in the manifest. Files that are missing or cannot be resolved are skipped without an
// error.
Discovery discover_backup_items(const fs::path& data_root,
                                const std::optional<fs::path>& app_root,
                                const nlohmann::json& config,
                                const std::vector<std::string>& selected_categories,
                                bool plain)
{
    const std::vector<std::string> selected = normalize_category_ids(selected_categories);
    std::vector<fs::path> roots;
    auto add_root = [&](fs::path p) {
        std::string s = p.string();
        if (!s.empty() && s[0] == '~')
            if (const char* home = std::getenv("HOME"))
                p = std::string(home) + s.substr(1);
        std::error_code ec;
        // weakly_canonical accepts a root that does not exist yet and resolves links in the part
        // that does. The lexical comparison in computed_path depends on this form.
        fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
        if (ec || resolved.empty())
            return;
        // When both roots resolve to the same directory only one is kept, and the manifest then
        // has an empty app_root.
        if (std::find(roots.begin(), roots.end(), resolved) == roots.end())
            roots.push_back(resolved);
    };
    add_root(data_root);
    if (app_root && !app_root->empty())
        add_root(*app_root);

    Collector c(roots, plain);
    std::vector<std::string> excluded;
    // Goes through the table rather than the selection, so the order in which the user picked
    // categories does not change who owns a shared file.
    for (const auto& cat : BACKUP_CATEGORIES()) {
        if (std::find(selected.begin(), selected.end(), cat.id) == selected.end())
            continue;
        if (plain && cat.sensitive) {
            excluded.emplace_back(cat.id);
            continue;
        }
        collect(c, std::string(cat.id), config);
    }
    // These archive paths join the category ids in the same list, in the order of
    // kPlainExcludedFiles.
    for (const auto& f : kPlainExcludedFiles)
        if (c.m_excluded_files.count(std::string(f)))
            excluded.emplace_back(f);
    for (const auto& item : c.items)
        if (item.kind == "sqlite")
            passive_checkpoint(item.source_path);

    nlohmann::ordered_json m;
    m["format"] = "quiverly-selective-backup-v2";
    m["created_at"] = local_iso_now();
    // Zero-initialised, so the machine field reads as an empty string if uname fails.
    utsname uts{};
    ::uname(&uts);
    nlohmann::ordered_json runtime;
    runtime["platform"] = "linux";
    runtime["machine"] = uts.machine;
    runtime["runtime_version"] = "C++ " + std::to_string(__cplusplus);
    runtime["frozen"] = false;
    runtime["quiverly_data_dir"] = env_or_empty("QUIVERLY_DATA_DIR");
    runtime["quiverly_root"] = env_or_empty("QUIVERLY_ROOT");
    runtime["quiverly_app_dir"] = env_or_empty("QUIVERLY_APP_DIR");
    runtime["quiverly_res_dir"] = env_or_empty("QUIVERLY_RES_DIR");
    runtime["quiverly_config_file"] = env_or_empty("QUIVERLY_CONFIG_FILE");
    m["runtime"] = runtime;
    m["data_root"] = roots.empty() ? std::string() : roots[0].string();
    m["app_root"] = roots.size() > 1 ? roots[1].string() : std::string();
    m["selected_categories"] = selected;
    nlohmann::ordered_json cats = nlohmann::ordered_json::object();
    for (const auto& cat : BACKUP_CATEGORIES())
        cats[std::string(cat.id)] = category_json(cat);
    m["categories"] = cats;
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();
    std::int64_t total = 0;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    // Gives each selected category a zero entry, so one without files still appears in the
    // statistics. With plain set, selecting settings and security_cloud lists both in
    // selected_categories, but only settings has statistics.
    for (const auto& id : selected) {
        if (std::find(excluded.begin(), excluded.end(), id) != excluded.end())
            continue;
        stats[id] = {{"count", 0}, {"bytes", 0}};
    }
    for (const auto& item : c.items) {
        // The entry already exists, because items only come from categories that were selected and
        // not excluded.
        auto& s = stats[item.category_id];
        s["count"] = s["count"].get<std::int64_t>() + 1;
        s["bytes"] = s["bytes"].get<std::int64_t>() + item.size;
        total += item.size;
        items.push_back(item.to_json());
    }
    m["category_stats"] = stats;
    m["items_count"] = c.items.size();
    m["items_bytes"] = total;
    m["items"] = items;
    if (plain)
        m["excluded_categories"] = excluded;
    // The items are moved out last, since the count and the manifest entries above still read
    // them.
    return Discovery{std::move(c.items), std::move(m)};
}

} // namespace qv::backup
