#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "media/inspector/inspector_format.h"
#include "storage/index/identifier_keys.h"
#include "storage/media/media_db.h"

// The library inspector's access to quiverly_media.db: the catalogue in pages with its statistics, a
// series with its seasons, a season with one row per logical episode, an episode with its neighbours,
// tracks, technical lines, activity and matches, the episode editor's save, and the one file an item plays
// (looked up in database.db). Every operation opens its own connections and closes them; database
// failures come back as errors.
// Thread: any but the GUI thread and an event loop's thread. The two caches are the only shared state,
// each lookup, store and clearing one step under m_mutex, which no query ever holds.
namespace qv::media::inspector {

/// The filters and paging of one catalogue page.
struct CatalogQuery
{
    std::optional<std::int64_t> library_id; // none or 0: every library
    std::string query;
    std::string type_filter = "all";     // all, series, movie, music
    std::string metadata_filter = "all"; // all, ok, missing
    std::string file_filter = "all";     // all, ok, missing
    bool missing_tmdb = false;
    std::string year_from;
    std::string year_to;
    std::string order = "recent"; // title, recent, year, missing
    std::int64_t limit = 72;
    std::int64_t offset = 0;
};

/// A catalogue page's statements as catalog_items runs them: the id query with its values (the last two, the
/// limit and the offset, bound as integers), then the item, image and failed-task queries over the ids as a
/// JSON list. For measurements against bare SQLite.
struct CatalogStatements
{
    std::string ids_sql;
    std::vector<std::string> ids_values;
    std::string items_sql;
    std::string images_sql;
    std::string tasks_sql;
};

[[nodiscard]] CatalogStatements catalog_statements(const CatalogQuery& query);
/// The statistics' two statements (items, then failed tasks); with a library each binds its id once.
[[nodiscard]] std::pair<std::string, std::string> catalog_stats_statements(bool one_library);

/// Pages the catalogue cache keeps; the statistics cache keeps one record per library.
inline constexpr std::size_t kCatalogCachePages = 256;

class InspectorRepository final
{
public:
    /// The media database of the data root and the index the settings name, with the settings' keys.
    InspectorRepository();
    /// `index_db` empty: the settings' index; `keys` none: the settings' identifier keys at each lookup.
    explicit InspectorRepository(storage::media::MediaDb media,
                                 std::filesystem::path index_db = {},
                                 std::optional<storage::index::IdentifierKeys> keys = std::nullopt);
    ~InspectorRepository();
    InspectorRepository(const InspectorRepository&) = delete;
    InspectorRepository& operator=(const InspectorRepository&) = delete;

    [[nodiscard]] const storage::media::MediaDb& media() const { return m_media; }

    void clear_cache();

    /// The visible libraries of list_libraries, each a record.
    [[nodiscard]] Result<Records> libraries() const;
    /// The library's record, empty when there is none.
    [[nodiscard]] Result<Record> library(std::int64_t library_id) const;

    /// total, series, seasons, episodes, missing_metadata, missing_images, file_errors.
    [[nodiscard]] Result<Record> catalog_stats(std::optional<std::int64_t> library_id);
    /// One page of decorated item rows.
    [[nodiscard]] Result<Records> catalog_items(const CatalogQuery& query);

    /// The decorated row with images, parts and tasks; empty when the item or its library is missing.
    [[nodiscard]] Result<Record> item_detail(std::int64_t item_id) const;
    [[nodiscard]] Result<Record> series_overview(std::int64_t library_id,
                                                 std::string_view series_key,
                                                 std::optional<std::int64_t> item_id = std::nullopt,
                                                 bool include_episodes = false) const;
    [[nodiscard]] Result<Records> seasons_for_series(std::int64_t library_id,
                                                     std::string_view series_key) const;
    [[nodiscard]] Result<Records> episodes_for_series(std::int64_t library_id,
                                                      std::string_view series_key,
                                                      std::int64_t season_number) const;
    [[nodiscard]] Result<Record> season_overview(std::int64_t library_id,
                                                 std::string_view series_key,
                                                 std::int64_t season_number,
                                                 std::optional<std::int64_t> season_id = std::nullopt) const;
    /// Empty when the item is missing.
    [[nodiscard]] Result<Record> episode_context(std::int64_t item_id) const;
    [[nodiscard]] Result<Records> images_for_item(std::int64_t item_id) const;
    [[nodiscard]] Result<Records> parts_for_item(std::int64_t item_id) const;
    [[nodiscard]] Result<Records> tasks_for_item(std::int64_t item_id) const;
    /// The episode editor's values (title, year, overview, genres, rating, provider_id, extra,
    /// season_number, episode_number, duration and runtime in minutes, release_date).
    [[nodiscard]] Result<void> save_episode_metadata(std::int64_t item_id, const Record& values) const;

    /// The playable-file record of the item; empty when nothing plays.
    [[nodiscard]] Result<Record> playable_file_for_item(std::int64_t item_id) const;

    // No database: the row's own values.
    [[nodiscard]] static std::string quality_for_item(const Record& row);
    [[nodiscard]] static std::string codec_for_item(const Record& row);
    [[nodiscard]] static Records audio_tracks_for_item(const Record& row);
    [[nodiscard]] static Records subtitle_tracks_for_item(const Record& row);
    /// Eight labelled texts, in their order.
    [[nodiscard]] static Record technical_for_item(const Record& row);
    [[nodiscard]] static Records activity_for_item(const Record& row);
    [[nodiscard]] static Records match_suggestions_for_item(const Record& row);

    // The library health checks (media/health), each forwarded to its one place.
    [[nodiscard]] Result<Record>
    align_libraries_for_missing_episodes(const std::vector<std::int64_t>& library_ids) const;
    [[nodiscard]] Result<Record> find_missing_episodes(const std::vector<std::int64_t>& library_ids,
                                                       const Record& alignment = Record::object()) const;
    [[nodiscard]] Result<std::filesystem::path> save_missing_episodes_report(const Record& report) const;
    [[nodiscard]] Record library_snapshot(std::int64_t library_id) const;
    [[nodiscard]] static Records collapse_missing_episode_series(const Records& series_rows);
    [[nodiscard]] static Records expected_episode_rows_for_season(const Record& season,
                                                                  const Records& episodes);
    [[nodiscard]] static bool episode_air_date_is_future(std::string_view air_date, std::string_view today);
    [[nodiscard]] static std::string
    alignment_summary_line(const Record& before, const Record& after, const Record& counters);
    [[nodiscard]] Result<Record>
    find_series_folder_duplicate_candidates(const std::vector<std::int64_t>& library_ids = {}) const;
    [[nodiscard]] Result<Records>
    load_series_folder_duplicate_groups(const std::vector<std::int64_t>& library_ids = {},
                                        bool include_closed = false) const;
    [[nodiscard]] Result<Record> get_series_folder_duplicate_group(std::string_view group_key) const;
    [[nodiscard]] Result<void>
    update_series_folder_duplicate_group_status(std::string_view group_key,
                                                std::string_view status,
                                                std::string_view target_folder_id = {},
                                                std::string_view target_name = {},
                                                const Record& result = nullptr) const;
    [[nodiscard]] Result<Record> apply_series_folder_duplicate_group(std::string_view group_key,
                                                                     std::string_view target_folder_id,
                                                                     std::string_view target_name) const;
    [[nodiscard]] Result<Record> apply_series_folder_merge(const std::vector<std::string>& folder_ids,
                                                           std::string_view target_folder_id,
                                                           std::string_view target_name) const;
    [[nodiscard]] Result<Record> save_series_folder_duplicate_snapshot(const Record& report) const;
    /// The index this repository reads (the settings' DB_NAME when none was given).
    [[nodiscard]] std::filesystem::path index_db() const;
    /// Lower-case hexadecimal, different between live instances: part of the alignment's run id.
    [[nodiscard]] std::string instance_tag() const;

    /// Test hook, set before any concurrent use: called on a cache miss of catalog_items or catalog_stats,
    /// before the query and outside the lock, with "catalog" or "stats".
    void set_miss_hook(std::function<void(std::string_view)> hook) { m_miss_hook = std::move(hook); }

private:
    using CatalogKey = std::tuple<std::optional<std::int64_t>,
                                  std::string,
                                  std::string,
                                  std::string,
                                  std::string,
                                  bool,
                                  std::string,
                                  std::string,
                                  std::string,
                                  std::int64_t,
                                  std::int64_t>;
    using PageList = std::list<std::pair<CatalogKey, Records>>;

    [[nodiscard]] Result<std::unique_ptr<storage::sqlite::Database>> open_media() const;
    [[nodiscard]] Records items_by_ids(storage::sqlite::Database& db,
                                       const std::vector<std::int64_t>& ids) const;
    [[nodiscard]] Result<Record> resolve_playable(std::int64_t item_id, int depth) const;
    [[nodiscard]] Record with_filemanager_playable(Record row) const;
    [[nodiscard]] Record filemanager_playable_for_ref(const std::string& channel_id,
                                                      const std::string& message_id) const;

    storage::media::MediaDb m_media;
    std::filesystem::path m_index_db;
    std::optional<storage::index::IdentifierKeys> m_keys;
    std::function<void(std::string_view)> m_miss_hook;

    std::mutex m_mutex;
    PageList m_pages; // most recently used first
    std::map<CatalogKey, PageList::iterator> m_catalog_cache;
    std::map<std::optional<std::int64_t>, Record> m_stats_cache;
};

} // namespace qv::media::inspector
