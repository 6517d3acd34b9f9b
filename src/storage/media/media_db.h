#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// `quiverly_media.db`, the media library's database in the data root: where it lives, how a connection is
// opened, how the file is created at schema 17 and brought up to it in place on every process's first use,
// and the small helpers every table of the file shares. The schema itself is media_schema.h; the settings
// and scraper profiles are media_settings.h.
namespace qv::storage::media {

inline constexpr int MEDIA_SCHEMA_VERSION = 17;
inline constexpr const char* kMediaDbFileName = "quiverly_media.db";

/// `<ROOT_DIR>/quiverly_media.db` (the setting ROOT_DIR, else the start-up constant, else the current
/// folder); the folder is created.
[[nodiscard]] std::filesystem::path media_db_path();

/// QUIVERLY_SQLITE_BUSY_TIMEOUT_MS as the environment gives it now: default 60000, never below 30000.
[[nodiscard]] int busy_timeout_ms_from_env();
/// QUIVERLY_SQLITE_BUSY_RETRIES as the environment gives it now: default 7, never below 3.
[[nodiscard]] int busy_retries_from_env();
/// The two values above as the process read them first; every connection of this file uses them.
[[nodiscard]] int SQLITE_BUSY_TIMEOUT_MS();
[[nodiscard]] int SQLITE_BUSY_RETRIES();

/// The media database's busy retry: `retries` attempts (1 when less), waits of 0.25 s doubling up to 8 s
/// through `sleep` (empty: the thread sleeps), and before each wait the warning "<label>: Media DB
/// occupato, nuovo tentativo n/N tra d.ddSs (<error>)". Only failures sqlite::classify calls busy retry.
[[nodiscard]] sqlite::RetryPolicy sqlite_busy_retry_policy(
    std::string_view label, int retries, std::function<void(std::chrono::milliseconds)> sleep);

/// `fn` run under sqlite_busy_retry_policy; its result or its last failure.
template <class T>
[[nodiscard]] Result<T>
sqlite_busy_retry(std::string_view label, const std::function<Result<T>()>& fn, int retries)
{
    return sqlite::retry_while_busy<T>(sqlite_busy_retry_policy(label, retries, {}), fn);
}

template <class T>
[[nodiscard]] Result<T> sqlite_busy_retry(std::string_view label, const std::function<Result<T>()>& fn)
{
    return sqlite_busy_retry<T>(label, fn, SQLITE_BUSY_RETRIES());
}

/// The one text form of the file's time stamps: local time "%Y-%m-%d %H:%M:%S".
[[nodiscard]] std::string now_iso();
[[nodiscard]] std::string now_iso(std::chrono::system_clock::time_point when);

/// Stored JSON read tolerantly: null gives the fallback (an empty object when none is given), an object
/// or a list is returned as it is, a text is parsed (a parse failure gives the fallback), any other value
/// is itself. Never throws.
[[nodiscard]] nlohmann::json safe_json_loads(const nlohmann::json& value);
[[nodiscard]] nlohmann::json safe_json_loads(const nlohmann::json& value, const nlohmann::json& fallback);
/// A column's text (none for NULL), read as above.
[[nodiscard]] nlohmann::json safe_json_loads(const std::optional<std::string>& text);

/// "path=<path> fd_count=<open descriptors|n/a> nofile=<soft>/<hard>|n/a": for a failed open.
[[nodiscard]] std::string sqlite_open_diagnostics(const std::filesystem::path& path);

/// Where the media database lives, with what belongs to it beside the file: the folder it lies in is its
/// data root (the image cache's default folder, the key of the settings' secrets). Cheap to copy.
/// Thread: any, except the GUI thread and an event loop's thread: every call may open the file.
class MediaDb final
{
public:
    /// media_db_path(), resolved now.
    MediaDb();
    explicit MediaDb(std::filesystem::path file);

    [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

    /// The folder of the file.
    [[nodiscard]] std::filesystem::path root() const;
    /// `<root>/plugin/server/media_settings.key`: the key of the secrets stored in media_settings.
    [[nodiscard]] std::filesystem::path settings_key_file() const;

    /// Creates the file at schema 17, or brings an older one up to it, with the default scraper profiles
    /// and settings. A call that finds the file as the last initialisation of this process left it (path,
    /// size, modification time, inode) opens nothing. A file SQLite finds damaged is moved aside as one set
    /// ("quiverly_media.db.malformed-<stamp>" beside it) and made anew; a busy, locked or unreadable file
    /// is an error and stays where it is.
    [[nodiscard]] Result<void> init_media_db() const;

    /// A new connection: the busy timeout of SQLITE_BUSY_TIMEOUT_MS (a lock wait of at least 30 s),
    /// foreign keys on, synchronous NORMAL, temporary storage in memory, a page cache of 200000 KiB and a
    /// 256 MiB memory map. The process also keeps one idle connection to the file, so that closing this one
    /// does not checkpoint the log into the file at every operation. A failure is logged with
    /// sqlite_open_diagnostics.
    [[nodiscard]] Result<std::unique_ptr<sqlite::Database>> connect_media_db() const;

    /// What the file holds now, after init_media_db.
    struct Status
    {
        int version = 0;  // PRAGMA user_version
        int tables = 0;   // tables other than SQLite's own
        int settings = 0; // rows of media_settings
        int profiles = 0; // rows of scraper_profiles
        std::string journal;
    };

    [[nodiscard]] Result<Status> status() const;

private:
    [[nodiscard]] Result<void> initialise(bool may_set_aside) const;
    [[nodiscard]] Result<void> set_aside_damaged(const std::string& reason) const;

    std::filesystem::path m_file;
};

/// A connection to the index database (DB_NAME, or `db`) for the media code that reads folders and files:
/// the same lock wait, and only its busy timeout; its owner configures everything else. A missing file is
/// an error, never made.
[[nodiscard]] Result<std::unique_ptr<sqlite::Database>> connect_main_db();
[[nodiscard]] Result<std::unique_ptr<sqlite::Database>> connect_main_db(const std::filesystem::path& db);

/// Every additive schema step, in order, on an open connection outside a transaction (each statement takes
/// effect by itself). SQL failures throw.
void migrate_media_schema(sqlite::Database& conn);

/// Adds the column when the table lacks it; true when this call added it. A column that another connection
/// added meanwhile counts as there; a table the file does not hold is left alone. Names and definition are
/// constants of the program. SQL failures throw.
bool ensure_column(sqlite::Database& conn,
                   std::string_view table,
                   std::string_view column,
                   std::string_view definition);

/// The nine indexes a library's removal needs for its cascades. SQL failures throw.
void ensure_library_delete_indexes(sqlite::Database& conn);

/// The missing-episode tables and their indexes, for the finder's store before each of its operations.
void ensure_missing_episode_schema(sqlite::Database& conn);

} // namespace qv::storage::media
