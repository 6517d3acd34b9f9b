#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include "base/result.h"
#include "file_manager/index_access.h"
#include "pages/file_manager/thumbnails.h"
#include "streaming/strm/stream_link.h"
#include "ui/page_hooks.h"

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::file_manager::organiser {
class StreamLinkPort;
} // namespace qv::file_manager::organiser

class QMenu;
class QPoint;

// What the File Manager page knows about its data: where the index is, the pool its reads run on, the
// account, its page sizes and switches, and the small reads of the database files it shows (their size on
// disk, the warm-up decision). Every function that touches a file runs on a pool thread.
namespace qv::pages::file_manager {

class FileOpener;
class SmartphoneDevices;
struct SmartphoneDevice;
struct CounterRepairSteps;

inline constexpr char kRootId[] = "0000000000";

inline constexpr int INITIAL_LOAD = 500;         // files on a folder's first page
inline constexpr int CHUNK_SIZE = 500;           // files on each further page
inline constexpr int CHUNK_SIZE_FOLDERS = 500;   // folders on every page
inline constexpr int CHUNK_SIZE_TREE = 500;      // children per chunk of the folder tree
inline constexpr int SMARTPHONE_PAGE_SIZE = 180; // files per page inside a smartphone backup folder
inline constexpr int PESO_BYTES_COL = 7;         // the hidden column of each row's size in bytes

inline constexpr char LOAD_DELAY_ENV[] = "QUIVERLY_FILEMANAGER_LOAD_DELAY_MS";
inline constexpr char DB_SIZE_CACHE_TTL_ENV[] = "QUIVERLY_FILEMANAGER_DB_SIZE_CACHE_TTL";
inline constexpr char FORCE_INDEX_WARMUP_ENV[] = "QUIVERLY_FORCE_INDEX_WARMUP";

/// From this size on the warm-up only checks that the indexes are there: building them on a large index
/// holds the write lock for minutes.
inline constexpr std::int64_t kWarmupCheckOnlyBytes = 256LL * 1024 * 1024;
inline constexpr int kIndexWarmupDelayMs = 30000;

/// Where the index is and with which identifier keys, asked on a pool thread before every read (it may
/// read the settings). The only way the page reaches the database.
using IndexSource = std::function<qv::file_manager::IndexRef()>;

/// What the composition root gives the page.
struct PageServices
{
    IndexSource index;
    std::shared_ptr<WorkerPool> pool; // every read of the page runs here
    /// The page's searches: a thread of their own, so that its kept connection, prepared statements and
    /// caches are warm for the next keystroke and no search waits behind a folder read; none: `pool`.
    std::shared_ptr<WorkerPool> search_pool;
    ui::CurrentAccountSource current_account;
    /// The status line's connection, channel and last scan, read on the GUI thread once a second; none:
    /// the line shows the page offline with no channel.
    ui::WindowStatusSource window_status;
    nlohmann::json translations =
        nlohmann::json::object(); // the window's table; the page reads "filemanager_gui"
    /// The image cache settings, read on the pool; none: read_thumbnail_settings.
    std::function<ThumbnailSettings()> thumbnail_settings;
    /// The fetch of missing thumbnails for an account; none: account_fetch_starter over `pool`.
    std::function<ThumbnailFetchStarter(const ui::CurrentAccount&)> thumbnail_fetcher;
    /// The thumbnail run of a phone's backup folder (its switch on, whatever the global cache says); none:
    /// a phone folder gets the global fetch only.
    std::function<ThumbnailFetchStarter(
        const ui::CurrentAccount&, const SmartphoneDevice&, const std::string& folder)>
        smartphone_thumbnail_fetcher;
    /// Every box and text input of the page; none: Qt's own.
    ui::Prompter* prompter = nullptr;
    /// Where a double-clicked file goes; none: a build without the file handler.
    std::shared_ptr<FileOpener> opener;
    /// The phones' backup roots; none: no device.
    std::shared_ptr<SmartphoneDevices> smartphone;
    /// The counter rebuild's repairs; none: the index's own.
    std::shared_ptr<const CounterRepairSteps> counter_repair;
    /// Opening and downloading files (the composition root's); none: the menu offers only the information.
    std::shared_ptr<ui::DownloadEntryPoints> downloads;
    /// The stream side's public link of an indexed file and its link bases (the streaming port's); none: a
    /// build without the media server, and the link and STRM entries are not offered.
    std::function<Result<std::string>(const std::string& message_id, const std::string& channel_id)>
        stream_link;
    std::function<streaming::strm::LinkBases()> link_bases;
    /// The STRM mirrors file that a folder's STRM run adds its pair to, asked on the pool; none:
    /// streaming::strm::default_mirrors_path().
    std::function<std::filesystem::path()> strm_mirrors;
    /// The moves' destination picker: the chosen folder id (empty: a row that names none), none when
    /// cancelled; none: FolderSelectionDialog.
    std::function<std::optional<std::string>(QWidget* parent, const QString& kind)> pick_folder;
    /// Menu flows built elsewhere, by action key ("delete_db_only", "delete_permanent_telegram",
    /// "send_to_channel", "send_to_user", "send_to_group"), each given the selected item tuples; an entry
    /// whose flow is missing is not in the menu.
    std::map<std::string, std::function<void(const std::vector<QStringList>&)>> menu_flows;
    /// The media database the renames keep their presets and journal in, asked on a worker thread; none:
    /// storage::media::media_db_path().
    std::function<std::filesystem::path()> media_db;
    /// The local stream links the renames' template probes read through; none: local copies only.
    std::shared_ptr<const qv::file_manager::organiser::StreamLinkPort> rename_links;
    /// Shows the context menu at a screen position and returns once it is closed (a chosen entry has
    /// triggered its action by then); none: QMenu::exec.
    std::function<void(QMenu& menu, const QPoint& global_pos)> run_menu;
};

/// QUIVERLY_FILEMANAGER_LOAD_DELAY_MS: 1200 by default and for a value that is not a whole number,
/// clamped to 0 .. 10000.
[[nodiscard]] int initial_load_delay_ms();
/// QUIVERLY_FILEMANAGER_DB_SIZE_CACHE_TTL in seconds: 60 by default, empty or not a whole number, clamped
/// to 5 .. 600.
[[nodiscard]] int database_size_cache_ttl_seconds();
/// QUIVERLY_FORCE_INDEX_WARMUP as a switch (trimmed, any case).
[[nodiscard]] bool index_warmup_forced();

/// The bytes on disk of the database file and its -wal and -shm companions that exist.
[[nodiscard]] std::int64_t database_family_disk_bytes(const std::filesystem::path& db_path);

/// What the warm-up does on this database.
struct WarmupPlan
{
    enum class Kind
    {
        build,         // create the missing indexes
        already_ready, // a large database whose indexes are all there
        unverified,    // a large database missing some, or whose schema could not be read
    };
    Kind kind = Kind::build;
    double size_mb = 0; // the main file's size; 0 when it cannot be read
};

/// Reads the main file's size and, from kWarmupCheckOnlyBytes on unless `forced`, the schema (read-only).
[[nodiscard]] WarmupPlan plan_index_warmup(const std::filesystem::path& db_path, bool forced);

/// The index warm-up: the missing listing and search indexes created, then checked; an error when some
/// are still missing afterwards (the creation itself stops quietly at the first one it cannot make).
[[nodiscard]] Result<void> warm_up_indexes(const std::filesystem::path& db_path);

struct DatabaseSizeSummary
{
    std::int64_t total_bytes = 0;
    std::int64_t saved_bytes = 0; // content of files kept inside the database
    std::int64_t saved_count = 0;
    std::string error; // empty on success; the total is measured either way
};

/// The size figure of the statistics card (the saved part needs a writable connection: its accounting
/// tables are made on first use).
[[nodiscard]] DatabaseSizeSummary database_size_summary(const std::filesystem::path& db_path);

/// The version label's reading of backend/v.json or v.json (resource directory, then working folder).
struct VersionInfo
{
    std::string installed;
    std::string latest;
    std::string source; // the file read, empty when none
};

[[nodiscard]] VersionInfo read_version_info(const std::filesystem::path& resource_dir,
                                            const std::filesystem::path& working_dir,
                                            const std::string& settings_version);

} // namespace qv::pages::file_manager
