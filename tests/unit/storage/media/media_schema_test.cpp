// The stored layout of a new media database: its 36 tables in their columns' order, its indexes, its
// check constraints and keys, and what a deletion takes with it.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/media/media_db.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

namespace fs = std::filesystem;
using test::columns_of;
using test::scalar;
using test::strings;
using Columns = std::vector<std::string>;

// These columns stand in one unbroken run in media_items and in media_item_parts, and an older
// file gains them in the same order. The lists are compared position by position, so moving a name
// here changes what both tables are expected to look like, in new and in migrated files.
const Columns kMtproto = {"mtproto_document_id",
                          "mtproto_access_hash",
                          "mtproto_file_reference",
                          "mtproto_dc_id",
                          "mtproto_channel_access_hash",
                          "mtproto_origin_peer_id",
                          "mtproto_origin_message_id",
                          "mtproto_file_reference_updated_at",
                          "mtproto_size_bytes",
                          "mtproto_mime_type",
                          "mtproto_file_name"};

// Puts column lists end to end in the order given. Braced lists and named ones such as kMtproto
// can be mixed, so a shared run is written once and placed in the middle of a table.
Columns join(std::initializer_list<Columns> parts)
{
    Columns out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The counter columns of media_sync_events, which sit between stats_json and created_at in that
// table. Their order counts as much as their names.
const std::vector<std::string> kCounters = {"filesystem_files",
                                            "logical_filesystem_files",
                                            "added_items",
                                            "updated_items",
                                            "moved_items",
                                            "renamed_items",
                                            "removed_items",
                                            "removed_multipart_items",
                                            "removed_orphan_seasons",
                                            "removed_orphan_series",
                                            "missing_metadata",
                                            "queued_scrape"};

/// Every table of a new file with its columns in order.
const std::map<std::string, Columns>& new_file_layout()
{
    // Built on the first call, when the lists above that it copies are already initialised. The
    // map sorts by table name, and the schema test relies on that order. The order inside each
    // column list is the stored one and must be kept when a column is added.
    static const std::map<std::string, Columns> layout = {
        {"media_libraries",
         {"id", "name", "type", "root_folder_id", "root_path", "responsible_bot_key", "responsible_bot_username",
          "scraper_profile_id", "enabled", "created_at", "updated_at", "download_posters", "download_backdrops",
          "download_season_images", "download_episode_images", "live_scraper_images"}},
        {"media_items",
         join({{"id", "library_id", "type", "title", "original_title", "sort_title", "year", "parent_id",
                "folder_id", "file_channel_id", "file_message_id", "file_id"},
               kMtproto,
               {"responsible_bot_key", "responsible_bot_username", "file_name", "original_filename", "path",
                "source_path", "ext", "mime_type", "size", "duration", "hash", "season_number", "episode_number",
                "series_key", "created_at", "updated_at"}})},
        {"media_item_parts",
         join({{"id", "item_id", "part_index", "channel_id", "message_id", "file_id"},
               kMtproto,
               {"responsible_bot_key", "responsible_bot_username", "file_name", "mime_type", "size", "created_at",
                "updated_at"}})},
        {"media_metadata",
         {"id", "item_id", "provider", "provider_id", "overview", "tagline", "genres_json", "people_json",
          "studios_json", "rating", "release_date", "runtime", "extra_json", "created_at", "updated_at"}},
        {"media_external_ids", {"id", "item_id", "provider", "provider_id", "url", "created_at"}},
        {"media_people",
         {"id", "provider", "provider_id", "name", "profile_path", "extra_json", "created_at", "updated_at"}},
        {"media_item_people", {"item_id", "person_id", "role_type", "role_name", "sort_order", "created_at"}},
        {"media_collections",
         {"id", "library_id", "provider", "provider_id", "name", "overview", "poster_image_id",
          "backdrop_image_id", "created_at", "updated_at"}},
        {"media_images",
         {"id", "item_id", "type", "source_type", "provider", "remote_url", "url_original", "local_path",
          "telegram_channel_id", "telegram_message_id", "filemanager_channel_id", "filemanager_message_id",
          "cache_key", "width", "height", "hash", "desired_file_name", "upload_status", "upload_error",
          "last_attempt_at", "selected", "created_at", "updated_at"}},
        {"scraper_profiles",
         {"id", "name", "language", "country", "movie_provider", "series_provider", "music_provider",
          "image_provider", "prefer_local_nfo", "created_at"}},
        {"media_scan_jobs",
         {"id", "library_id", "status", "progress", "message", "started_at", "finished_at", "extra_json"}},
        {"media_remote_backups",
         {"id", "channel_id", "message_id", "file_name", "db_version", "encrypted", "created_at"}},
        {"media_settings", {"key", "value"}},
        {"media_pending_tasks",
         {"id", "library_id", "item_id", "task_type", "status", "priority", "attempts", "payload_json",
          "result_json", "error", "locked_at", "created_at", "updated_at", "completed_at"}},
        {"media_playback_progress", {"id", "item_id", "profile", "position_ms", "duration_ms", "updated_at"}},
        {"media_watch_state", {"id", "item_id", "profile", "watched", "watched_at", "updated_at"}},
        {"media_favorites", {"id", "item_id", "profile", "favorite", "updated_at"}},
        {"music_artists",
         {"id", "library_id", "name", "sort_name", "normalized_name", "tidal_artist_id", "picture_url",
          "background_url", "genres_json", "biography", "extra_json", "created_at", "updated_at"}},
        {"music_albums",
         {"id", "library_id", "artist_id", "item_id", "title", "sort_title", "normalized_title", "artist_name",
          "artists_json", "year", "release_date", "tidal_album_id", "track_count", "duration", "label",
          "copyright", "explicit", "cover_url", "background_url", "genres_json", "cover_local_path",
          "cover_file_channel_id", "cover_file_message_id", "tidal_url", "source", "catalog_key",
          "source_container", "complete", "raw_json", "created_at", "updated_at"}},
        {"music_tracks",
         {"id", "library_id", "album_id", "item_id", "title", "normalized_title", "artist_name", "artists_json",
          "disc_number", "track_number", "duration", "year", "genre", "tidal_track_id", "isrc", "explicit",
          "audio_quality", "is_master", "is_atmos", "codec", "bitrate", "sample_rate", "format", "size",
          "file_channel_id", "file_message_id", "file_id", "file_name", "path", "catalog_key", "version_count",
          "raw_json", "created_at", "updated_at"}},
        {"music_album_artists",
         {"id", "library_id", "album_id", "artist_id", "artist_name", "normalized_name", "position", "role",
          "created_at", "updated_at"}},
        {"music_track_artists",
         {"id", "library_id", "track_id", "album_id", "artist_id", "artist_name", "normalized_name", "position",
          "role", "created_at", "updated_at"}},
        {"music_track_versions",
         {"id", "library_id", "track_id", "item_id", "file_channel_id", "file_message_id", "file_id",
          "file_name", "path", "format", "audio_quality", "codec", "bitrate", "sample_rate", "bit_depth",
          "is_master", "is_atmos", "is_explicit", "file_size", "source", "is_default", "raw_json", "created_at",
          "updated_at"}},
        {"music_scrape_cache",
         {"id", "provider", "cache_key", "response_json", "expires_at", "created_at", "updated_at"}},
        {"media_library_bots",
         {"bot_key", "token_id", "token_hint", "label", "username", "configured", "enabled", "last_status",
          "last_error", "last_checked_at", "created_at", "updated_at"}},
        {"media_library_bot_links",
         {"library_id", "bot_key", "priority", "is_primary", "enabled", "channel_status", "channel_error",
          "can_read", "can_send", "can_edit", "can_delete", "permissions_json", "last_checked_at", "created_at",
          "updated_at"}},
        {"stream_bot_channel_cache",
         {"channel_id", "bot_sig", "bot_label", "bot_key", "bot_username", "can_read", "can_send", "can_edit",
          "can_delete", "is_admin", "is_member", "is_primary", "checked_at", "expires_at", "last_error",
          "permissions_json", "source"}},
        {"media_sync_events",
         join({{"id", "run_id", "operation", "library_id", "library_name", "library_type", "root_folder_id",
                "root_path", "status", "summary", "stats_json"},
               kCounters,
               {"created_at"}})},
        {"media_missing_episode_runs",
         {"id", "created_at", "library_ids", "summary_json", "alignment_json", "report_path", "row_count"}},
        {"media_missing_episode_rows",
         {"id", "run_id", "accounting_key", "library_id", "library_name", "series_key", "series_title",
          "series_year", "series_item_id", "tmdb_id", "season_number", "episode_number", "episode_title",
          "air_date", "status", "source", "poster_source", "payload_json", "created_at"}},
        {"media_missing_episode_accounting",
         {"accounting_key", "state", "updated_at", "library_id", "library_name", "series_key", "series_title",
          "tmdb_id", "season_number", "episode_number", "episode_title", "air_date", "payload_json"}},
        {"skip_intro_jobs",
         {"id", "library_id", "library_name", "series_id", "series_key", "series_title", "season_number",
          "episode_id", "logical_episode_key", "episode_title", "episode_number", "media_id", "channel_id",
          "message_id", "status", "priority", "resume_offset", "request_count", "bytes_downloaded", "last_error",
          "created_at", "updated_at"}},
        {"skip_intro_runs",
         {"id", "job_id", "worker_account_id", "channel_id", "method", "detector_version", "request_count",
          "bytes_downloaded", "analyzed_seconds", "outcome", "error", "started_at", "finished_at"}},
        {"skip_intro_templates",
         {"id", "series_id", "series_key", "season_number", "feature_uri", "feature_hash", "intro_start_s",
          "intro_end_s", "confidence", "version", "created_at", "updated_at"}},
        {"skip_intro_results",
         {"id", "library_id", "series_id", "series_key", "season_number", "episode_id", "logical_episode_key",
          "media_id", "intro_start_s", "intro_end_s", "skip_start_s", "skip_end_s", "confidence", "method",
          "version", "evidence_json", "status", "is_primary", "created_at", "updated_at"}},
        {"skip_intro_events",
         {"id", "job_id", "library_id", "series_id", "season_number", "episode_id", "level", "message",
          "context_json", "created_at"}},
    };
    return layout;
}

// Compared as a set, so the order here is free, but one index too few or too many fails. A new
// file and a migrated one are both held to this same list, so an index added for one of the two
// paths alone breaks a test.
const std::set<std::string> kIndexes = {
    // the creation script
    "idx_media_items_library_type", "idx_media_items_inspect_sort", "idx_media_items_type_title_year",
    "idx_media_items_folder_type", "idx_media_items_folder_file_name", "idx_media_items_library_updated",
    "idx_media_items_file_ref", "idx_media_items_file_channel_library", "idx_media_items_parent",
    "idx_media_items_series_type", "idx_media_item_parts_item", "idx_media_item_parts_ref",
    "idx_media_metadata_item", "idx_media_metadata_provider_id", "idx_media_external_item",
    "idx_media_external_provider_id", "idx_media_people_name", "idx_media_images_item",
    "idx_media_images_item_selected", "idx_media_tasks_status", "idx_media_tasks_item",
    "idx_music_artists_library_name", "idx_music_artists_tidal", "idx_music_albums_library_title",
    "idx_music_albums_tidal", "idx_music_albums_artist", "idx_music_albums_library_year",
    "idx_music_tracks_album_order", "idx_music_tracks_tidal", "idx_music_tracks_item",
    "idx_music_track_versions_track", "idx_music_cache_provider_key", "idx_media_library_bot_links_bot",
    "idx_media_sync_events_created", "idx_media_sync_events_library", "idx_media_sync_events_run",
    // the migration steps
    "idx_media_libraries_bot", "idx_media_items_bot", "idx_media_item_parts_bot", "idx_media_items_mtproto_doc",
    "idx_media_item_parts_mtproto_doc", "idx_media_items_series_key", "idx_media_images_upload",
    "idx_media_images_source", "idx_music_albums_catalog", "idx_music_albums_source_container",
    "idx_music_tracks_library_year", "idx_music_tracks_library_genre", "idx_music_tracks_catalog",
    "idx_music_album_artists_library_artist", "idx_music_album_artists_album",
    "idx_music_track_artists_library_artist", "idx_music_track_artists_track",
    "idx_stream_bot_channel_cache_channel", "idx_stream_bot_channel_cache_bot", "idx_media_sync_events_operation",
    "idx_missing_episode_runs_created", "idx_missing_episode_rows_run", "idx_missing_episode_rows_library",
    "idx_missing_episode_rows_series", "idx_missing_episode_accounting_state",
    "idx_skip_intro_jobs_library_status", "idx_skip_intro_jobs_channel", "idx_skip_intro_runs_job",
    "idx_skip_intro_templates_series", "idx_skip_intro_results_episode", "idx_skip_intro_results_season",
    "idx_skip_intro_events_job"};

// Kept apart from kIndexes because a new or migrated file does not have them:
// ensure_library_delete_indexes creates them. Moving one of these names into kIndexes would mean
// that opening a database has to create it.
const std::set<std::string> kRemovalIndexes = {
    "idx_media_scan_jobs_library",     "idx_media_tasks_library",         "idx_media_collections_library",
    "idx_music_albums_item",           "idx_music_albums_artist_id",      "idx_music_track_versions_library",
    "idx_music_track_versions_item",   "idx_music_album_artists_library", "idx_music_track_artists_library"};

// Leaves out the indexes SQLite makes by itself for primary and unique keys, whose names begin
// with "sqlite_autoindex". What remains are those created by name, as a set that compares without
// regard to order.
std::set<std::string> named_indexes(const fs::path& file)
{
    const auto names =
        strings(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'");
    return {names.begin(), names.end()};
}

// Creates the database through MediaDb and then opens a second, direct connection to the same
// file. The tests change rows through that connection, so what they see is the work of the stored
// layout itself and not of any MediaDb method.
class MediaDbSchema : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come first: the open below has no create flag and would throw on a file that does
        // not exist yet.
        ASSERT_TRUE(m_media.init_media_db().ok());
        m_db = std::make_unique<SQLite::Database>(m_media.file().string(), SQLite::OPEN_READWRITE);
        // SQLite enforces foreign keys per connection and leaves them off unless built otherwise.
        // Without this line the deletions below would remove only the rows they name, and their
        // cascades would not happen.
        m_db->exec("PRAGMA foreign_keys=ON");
    }

    // Tells whether the database accepts a statement. Any SQLite error gives false, a misspelt
    // column as well as a broken constraint, so a refusal means most next to an accepted statement
    // of the same shape, as in the cases below.
    [[nodiscard]] bool runs(const std::string& sql) const
    {
        try {
            m_db->exec(sql);
            return true;
        } catch (const SQLite::Exception&) {
            return false;
        }
    }

    // Counts through the test's own connection. The table name is pasted into the statement, so
    // pass only fixed names.
    [[nodiscard]] int count(const std::string& table) const
    {
        return m_db->execAndGet("SELECT COUNT(*) FROM " + table).getInt();
    }

    // Members are destroyed in reverse order: the connection closes first, then MediaDb goes, and
    // the temporary folder object goes last. Moving m_db above m_root would leave the file open
    // while its folder is being given up.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
    std::unique_ptr<SQLite::Database> m_db;
};

TEST_F(MediaDbSchema, ANewFileHasTheThirtySixTablesInTheirColumnOrderAndTheirIndexes)
{
    const auto& layout = new_file_layout();
    // Guards the expected layout itself. A table dropped from both the list and the schema would
    // otherwise pass the comparisons that follow.
    ASSERT_EQ(layout.size(), 36u);
    // sqlite_sequence is left out here because SQLite keeps it for its own use; it is checked
    // separately below.
    const auto tables = strings(m_media.file(),
                                "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' "
                                "ORDER BY name");
    // The map yields names in byte order, which is also how SQLite sorts text by default, so the
    // two lists can be compared directly.
    std::vector<std::string> expected;
    for (const auto& [table, columns] : layout)
        expected.push_back(table);
    EXPECT_EQ(tables, expected);
    // Compares the columns as a list, so a column in the wrong place fails even if every name is
    // there.
    for (const auto& [table, columns] : layout)
        EXPECT_EQ(columns_of(m_media.file(), table), columns) << table;
    // SQLite creates this table once some table uses AUTOINCREMENT, so its presence shows that ids
    // in such tables are not given out again after a deletion.
    EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
    // The version number stored in the file's header. The migration test expects the same number,
    // so a new file and an upgraded one end at the same version.
    EXPECT_EQ(scalar(m_media.file(), "PRAGMA user_version"), "17");
    // With no triggers, whatever a deletion removes or clears in related rows comes from the
    // foreign keys alone.
    EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), "0");

    // Read before the removal indexes are added, so it also shows that a new file does not have
    // them.
    EXPECT_EQ(named_indexes(m_media.file()), kIndexes);
    // Library removal adds its nine; a second call changes nothing.
    ensure_library_delete_indexes(*m_db);
    ensure_library_delete_indexes(*m_db);
    // The expected set is the union of both lists: the call may add its own indexes but must not
    // drop or rename one that was there.
    std::set<std::string> with_removal = kIndexes;
    with_removal.insert(kRemovalIndexes.begin(), kRemovalIndexes.end());
    EXPECT_EQ(named_indexes(m_media.file()), with_removal);
}

TEST_F(MediaDbSchema, ChecksAndUniqueKeysRefuseWhatTheLayoutForbids)
{
    // The percent sign holds the place of the type and is the only one in the text, so a search
    // for it finds the right spot.
    const std::string library = "INSERT INTO media_libraries (name, type, root_folder_id, created_at, updated_at) "
                                "VALUES ('L', '%', '1', 't', 't')";
    // Works on a copy, so the template can be used again: with_type("music") differs from it only
    // in 'music' standing where '%' was.
    const auto with_type = [&](const std::string& type) {
        std::string sql = library;
        sql.replace(sql.find('%'), 1, type);
        return sql;
    };
    // Fatal on purpose, because the later statements use the ids given here: the photos library
    // becomes 1 and the music library 2. If either insert failed, the rows below would point at
    // the wrong library or at none.
    ASSERT_TRUE(runs(with_type("photos")));
    ASSERT_TRUE(runs(with_type("music")));
    // Refused by the check on the type column. Apart from that word it equals the two accepted
    // statements, so nothing else can be the cause.
    EXPECT_FALSE(runs(with_type("video")));
    // This becomes item 1, which the task rows below refer to.
    ASSERT_TRUE(runs("INSERT INTO media_items (library_id, type, created_at, updated_at) VALUES (1, 'movie', 't', 't')"));

    // The item is passed as raw SQL and not as a quoted value, so "NULL" arrives as the keyword.
    // The status is quoted. Type and payload are fixed, which leaves the item to decide whether
    // two queued tasks collide.
    const auto task = [](const std::string& item, const std::string& status) {
        return "INSERT INTO media_pending_tasks (item_id, task_type, status, payload_json, created_at, updated_at) "
               "VALUES (" +
               item + ", 'scrape_metadata', '" + status + "', '{\"a\": 1}', 't', 't')";
    };
    struct Case
    {
        std::string sql;
        bool accepted;
    };
    // The order matters, since each accepted row stays in the database. A duplicate is refused
    // only because its twin went in before, and the album links need artist 1 and albums 1 and 2
    // from the rows above them. In a unique key SQLite treats two NULLs as different, which is why
    // the tasks without an item can repeat. The last skip_intro_jobs row repeats the episode key
    // under library 2 and is accepted: the key is unique within a library.
    const std::vector<Case> cases = {
        {task("1", "queued"), true},
        {task("1", "queued"), false},  // same type, item and payload
        {task("NULL", "queued"), true},
        {task("NULL", "queued"), true}, // without an item they never collide
        {task("NULL", "waiting"), false},
        {"INSERT INTO music_artists (library_id, name, normalized_name, created_at, updated_at) "
         "VALUES (2, 'A', 'a', 't', 't')",
         true},
        {"INSERT INTO music_albums (library_id, title, normalized_title, created_at, updated_at) "
         "VALUES (2, 'X', 'x', 't', 't'), (2, 'Y', 'y', 't', 't')",
         true},
        {"INSERT INTO music_album_artists (library_id, album_id, artist_id, artist_name, normalized_name, "
         "created_at, updated_at) VALUES (2, 1, 1, 'A', 'a', 't', 't')",
         true},
        {"INSERT INTO music_album_artists (library_id, album_id, artist_id, artist_name, normalized_name, "
         "created_at, updated_at) VALUES (2, 1, 1, 'A', 'a', 't', 't')",
         false}, // the same artist twice on one album
        {"INSERT INTO music_album_artists (library_id, album_id, artist_id, artist_name, normalized_name, "
         "created_at, updated_at) VALUES (2, 2, 1, 'A', 'a', 't', 't')",
         true}, // the same artist on another album
        {"INSERT INTO skip_intro_jobs (library_id, logical_episode_key, created_at, updated_at) "
         "VALUES (1, 'dark|S01E0001', 't', 't')",
         true},
        {"INSERT INTO skip_intro_jobs (library_id, logical_episode_key, created_at, updated_at) "
         "VALUES (1, 'dark|S01E0001', 't', 't')",
         false},
        {"INSERT INTO skip_intro_jobs (library_id, logical_episode_key, created_at, updated_at) "
         "VALUES (2, 'dark|S01E0001', 't', 't')",
         true},
    };
    // One wrong answer does not stop the loop, but it can make later rows fail too, as they build
    // on one another. Read the first failure first.
    for (const auto& c : cases)
        EXPECT_EQ(runs(c.sql), c.accepted) << c.sql;
}

TEST_F(MediaDbSchema, DeletionsTakeWhatTheirForeignKeysSayAndLeaveTheRest)
{
    // Parents are inserted before their children, because foreign keys are enforced on this
    // connection. Library 1 holds a chain of series 1, season 2 and episode 3. Library 2 holds
    // music in two parallel sets of artist, album, track, version and links, so that one set can
    // be deleted while the other shows what must stay. The audit, radar, finder and cache tables
    // get one row each, which the counts near the end rely on.
    m_db->exec(R"(
        INSERT INTO media_libraries (id, name, type, root_folder_id, created_at, updated_at)
            VALUES (1, 'Serie', 'series', '7', 't', 't'), (2, 'Musica', 'music', '8', 't', 't');
        INSERT INTO media_items (id, library_id, type, parent_id, created_at, updated_at) VALUES
            (1, 1, 'series', NULL, 't', 't'), (2, 1, 'season', 1, 't', 't'), (3, 1, 'episode', 2, 't', 't'),
            (4, 2, 'album', NULL, 't', 't'), (5, 2, 'track', NULL, 't', 't');
        INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at)
            VALUES (3, 1, '-1001', '5', 't', 't');
        INSERT INTO media_images (item_id, type, created_at) VALUES (1, 'poster', 't');
        INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES (3, 'tmdb', 't', 't');
        INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (3, 'tmdb', '1', 't');
        INSERT INTO media_people (id, name, created_at, updated_at) VALUES (1, 'Louis', 't', 't');
        INSERT INTO media_item_people (item_id, person_id, role_type, role_name, created_at)
            VALUES (3, 1, 'actor', 'Jonas', 't');
        INSERT INTO media_pending_tasks (library_id, item_id, task_type, created_at, updated_at)
            VALUES (1, 3, 'scrape_metadata', 't', 't');
        INSERT INTO media_scan_jobs (library_id, status) VALUES (1, 'completed');
        INSERT INTO media_collections (library_id, name, created_at, updated_at) VALUES (1, 'Saga', 't', 't');
        INSERT INTO media_playback_progress (item_id, updated_at) VALUES (3, 't');
        INSERT INTO media_watch_state (item_id, updated_at) VALUES (3, 't');
        INSERT INTO media_favorites (item_id, updated_at) VALUES (3, 't');
        INSERT INTO media_library_bots (bot_key, created_at, updated_at) VALUES ('k1', 't', 't'), ('k2', 't', 't');
        INSERT INTO media_library_bot_links (library_id, bot_key, created_at, updated_at)
            VALUES (1, 'k1', 't', 't'), (2, 'k2', 't', 't');
        INSERT INTO stream_bot_channel_cache (channel_id, bot_sig) VALUES ('-1001', 'aaaaaaaaaaaa');
        INSERT INTO media_sync_events (library_id, operation, created_at) VALUES (1, 'align', 't');
        INSERT INTO skip_intro_jobs (id, library_id, created_at, updated_at) VALUES (1, 1, 't', 't');
        INSERT INTO skip_intro_runs (job_id, started_at) VALUES (1, 't');
        INSERT INTO skip_intro_events (job_id, message, created_at) VALUES (1, 'via', 't');
        INSERT INTO media_missing_episode_runs (id, created_at) VALUES (1, 't');
        INSERT INTO media_missing_episode_rows (run_id, accounting_key, library_id, created_at)
            VALUES (1, '1|dark|S01|E0002', 1, 't');
        INSERT INTO music_artists (id, library_id, name, normalized_name, created_at, updated_at)
            VALUES (1, 2, 'A', 'a', 't', 't'), (2, 2, 'B', 'b', 't', 't');
        INSERT INTO music_albums (id, library_id, artist_id, item_id, title, normalized_title, created_at,
                                  updated_at)
            VALUES (1, 2, 1, 4, 'X', 'x', 't', 't'), (2, 2, 2, 4, 'Y', 'y', 't', 't');
        INSERT INTO music_tracks (id, library_id, album_id, item_id, title, normalized_title, created_at,
                                  updated_at)
            VALUES (1, 2, 1, 5, 'T1', 't1', 't', 't'), (2, 2, 2, NULL, 'T2', 't2', 't', 't');
        INSERT INTO music_track_versions (library_id, track_id, item_id, created_at, updated_at)
            VALUES (2, 1, 5, 't', 't'), (2, 2, NULL, 't', 't');
        INSERT INTO music_album_artists (library_id, album_id, artist_id, artist_name, normalized_name,
                                         created_at, updated_at)
            VALUES (2, 1, 1, 'A', 'a', 't', 't'), (2, 2, 2, 'B', 'b', 't', 't');
        INSERT INTO music_track_artists (library_id, track_id, album_id, artist_id, artist_name, normalized_name,
                                         created_at, updated_at)
            VALUES (2, 1, 1, 1, 'A', 'a', 't', 't'), (2, 2, 2, 2, 'B', 'b', 't', 't');
    )");

    // A parent entry takes the entries below it and everything of theirs.
    m_db->exec("DELETE FROM media_items WHERE id = 2");
    // Only season 2 was named in the deletion. Episode 3 has it as its parent and goes too, and
    // the rows of these tables all belong to episode 3, so a count of 0 proves a cascade of two
    // steps.
    for (const char* table : {"media_item_parts", "media_metadata", "media_external_ids", "media_item_people",
                              "media_pending_tasks", "media_playback_progress", "media_watch_state",
                              "media_favorites"})
        EXPECT_EQ(count(table), 0) << table;
    // Of five items the season and the episode are gone; the series 1, the album 4 and the track 5
    // remain. The cascade runs downwards and does not touch the parent.
    EXPECT_EQ(count("media_items"), 3);
    // The row that tied the person to the episode is gone, but the person is not owned by an item
    // and stays.
    EXPECT_EQ(count("media_people"), 1);

    // A media item leaves its music rows, without it.
    m_db->exec("DELETE FROM media_items WHERE id IN (4, 5)");
    // Both albums named item 4, so both are now without one. The read goes through the file path
    // and sees the deletion, as a statement run outside a transaction is committed at once.
    EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM music_albums WHERE item_id IS NULL"), "2");
    // Track 1 has just lost item 5, while track 2 never had an item, which together makes 2. The
    // versions on the next line add up in the same way.
    EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM music_tracks WHERE item_id IS NULL"), "2");
    EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM music_track_versions WHERE item_id IS NULL"), "2");

    // An album takes its tracks, their versions and both kinds of links, and leaves its artist.
    m_db->exec("DELETE FROM music_albums WHERE id = 2");
    // What is left here and in the next three counts is the set of album 1. The version went with
    // its track, and each kind of link went with its album or track.
    EXPECT_EQ(count("music_tracks"), 1);
    EXPECT_EQ(count("music_track_versions"), 1);
    EXPECT_EQ(count("music_album_artists"), 1);
    EXPECT_EQ(count("music_track_artists"), 1);
    // Artist 2 has no album left and is still kept: deleting an album does not clean up artists.
    EXPECT_EQ(count("music_artists"), 2);

    // An artist takes its links and leaves its albums without it.
    m_db->exec("DELETE FROM music_artists WHERE id = 1");
    // The links of artist 2 already went with album 2, so removing artist 1 empties both link
    // tables.
    EXPECT_EQ(count("music_album_artists"), 0);
    EXPECT_EQ(count("music_track_artists"), 0);
    // COALESCE turns the cleared reference into the word "null", which sets it apart from an id.
    // The row has to exist for the answer to come back, so this also shows that album 1 survived
    // its artist.
    EXPECT_EQ(scalar(m_media.file(), "SELECT COALESCE(artist_id, 'null') FROM music_albums WHERE id = 1"), "null");

    // A bot takes its links.
    m_db->exec("DELETE FROM media_library_bots WHERE bot_key = 'k2'");
    // Bot k2 served library 2 and bot k1 library 1. Only the link of the deleted bot goes; library
    // 2 itself is still there for the next step.
    EXPECT_EQ(strings(m_media.file(), "SELECT bot_key FROM media_library_bot_links"), std::vector<std::string>{"k1"});

    // Libraries take their catalogue, links and music, and leave the audit, radar, finder and cache rows.
    m_db->exec("DELETE FROM media_libraries");
    // Each of these tables still held a row just before, for instance series 1 with its poster,
    // artist 2 and the link of bot k1, so none of the zeros is left over from an earlier step.
    for (const char* table : {"media_items", "media_images", "media_scan_jobs", "media_collections",
                              "media_library_bot_links", "music_artists", "music_albums", "music_tracks",
                              "music_track_versions"})
        EXPECT_EQ(count(table), 0) << table;
    // The event, the job and the missing episode all name library 1 and stay after it is gone, so
    // for these tables the library id is a record and not an owning reference. The one bot left is
    // k1: its link went, but the bot itself is not tied to a library.
    for (const char* table : {"media_sync_events", "skip_intro_jobs", "skip_intro_runs", "skip_intro_events",
                              "media_missing_episode_rows", "stream_bot_channel_cache", "media_library_bots"})
        EXPECT_EQ(count(table), 1) << table;

    // A radar job takes its runs and leaves its events without it; a finder run takes its rows.
    m_db->exec("DELETE FROM skip_intro_jobs; DELETE FROM media_missing_episode_runs");
    // A run means nothing without its job and is removed with it.
    EXPECT_EQ(count("skip_intro_runs"), 0);
    // The event outlives its job with the reference cleared. As above, the word "null" can only
    // come back if the row is still there.
    EXPECT_EQ(scalar(m_media.file(), "SELECT COALESCE(job_id, 'null') FROM skip_intro_events"), "null");
    EXPECT_EQ(count("media_missing_episode_rows"), 0);
}

/// The columns each table of an older file gains, in the order the migration adds them; the other tables
/// gain theirs in layout order.
const std::map<std::string, Columns>& added_columns()
{
    // ALTER TABLE can only append a column, so a migrated table keeps its old columns first and
    // takes the new ones in the order listed here. That is why the order may differ from the
    // layout: source_type leads the images list, though it stands fourth in a new file. A name the
    // older file already has is skipped by the test, so a list may contain more than a given file
    // lacks.
    static const std::map<std::string, Columns> added = {
        {"media_libraries",
         {"responsible_bot_key",
          "responsible_bot_username",
          "download_posters",
          "download_backdrops",
          "download_season_images",
          "download_episode_images",
          "live_scraper_images"}},
        {"media_images",
         {"source_type",
          "remote_url",
          "cache_key",
          "width",
          "height",
          "hash",
          "updated_at",
          "filemanager_channel_id",
          "filemanager_message_id",
          "desired_file_name",
          "upload_status",
          "upload_error",
          "last_attempt_at"}},
        {"media_items",
         join({{"series_key", "source_path", "responsible_bot_key", "responsible_bot_username"}, kMtproto})},
        {"media_item_parts", join({{"responsible_bot_key", "responsible_bot_username"}, kMtproto})},
        {"music_artists", {"picture_url", "background_url", "genres_json", "biography"}},
        {"music_albums", {"background_url", "genres_json", "catalog_key", "source_container"}},
        {"music_tracks",
         {"year",
          "genre",
          "explicit",
          "audio_quality",
          "is_master",
          "is_atmos",
          "codec",
          "bitrate",
          "sample_rate",
          "catalog_key",
          "version_count"}},
        {"media_library_bots", {"configured", "enabled", "last_status", "last_error", "last_checked_at"}},
        {"media_library_bot_links",
         {"priority",
          "is_primary",
          "enabled",
          "channel_status",
          "channel_error",
          "last_checked_at",
          "can_read",
          "can_send",
          "can_edit",
          "can_delete",
          "permissions_json"}},
        {"stream_bot_channel_cache",
         {"bot_key",
          "bot_username",
          "can_send",
          "can_edit",
          "can_delete",
          "is_admin",
          "is_member",
          "is_primary",
          "permissions_json"}},
    };
    return added;
}

// Unlike the schema fixture it does not create the database. Each test first puts a file of its
// own at that path and then calls init_media_db on it, so that the call meets an existing file.
class MediaDbMigration : public ::testing::Test
{
protected:
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
};

TEST_F(MediaDbMigration, AVersionSixteenFileGainsEveryColumnInOrderAndKeepsItsRows)
{
    test::load_sql_fixture("media_v16", m_media.file());
    const auto& layout = new_file_layout();
    // The state before the upgrade has to be recorded now, because init_media_db changes the file
    // in place.
    std::map<std::string, Columns> before;
    std::map<std::string, std::string> rows_before;
    for (const auto& [table, columns] : layout) {
        before[table] = columns_of(m_media.file(), table);
        // No columns means that the older file lacks the table. Counting its rows would fail on a
        // missing table, so such tables are left out of the row check.
        if (!before[table].empty())
            rows_before[table] = scalar(m_media.file(), "SELECT COUNT(*) FROM " + table);
    }
    ASSERT_TRUE(m_media.init_media_db().ok());

    for (const auto& [table, columns] : layout) {
        SCOPED_TRACE(table);
        const auto& old = before[table];
        // A table the older file lacked is created whole and must equal the layout exactly. One
        // that existed starts from its old columns and gets the gained ones appended below.
        Columns expected = old.empty() ? columns : old;
        if (!old.empty()) {
            const auto found = added_columns().find(table);
            // Uses the listed order where there is one and layout order otherwise, and skips what
            // is already present. For example, old columns a, c and a list of b, c, d give a, c,
            // b, d.
            for (const auto& column : found != added_columns().end() ? found->second : columns)
                if (std::find(old.begin(), old.end(), column) == old.end())
                    expected.push_back(column);
        }
        const auto now = columns_of(m_media.file(), table);
        EXPECT_EQ(now, expected);
        // The list above checks the order, this checks completeness against a new file without
        // regard to order. It catches a column that was forgotten both in the migration and in
        // added_columns, where the first comparison alone would agree.
        EXPECT_EQ(std::set<std::string>(now.begin(), now.end()),
                  std::set<std::string>(columns.begin(), columns.end()));
        // The defaults and the built-in profiles join the settings and profiles; those are read below.
        if (!old.empty() && table != "media_settings" && table != "scraper_profiles" &&
            table != "music_album_artists" && table != "music_track_artists") {
            // The two artist link tables are exempt because the migration fills them from the
            // albums and tracks, as checked after the loop. For other existing tables the number
            // of rows must not change.
            EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM " + table), rows_before[table]);
        }
    }
    EXPECT_EQ(scalar(m_media.file(), "PRAGMA user_version"), "17");
    // Write-ahead logging is stored in the file itself, so a connection opened later, as this one,
    // still reports it.
    EXPECT_EQ(scalar(m_media.file(), "PRAGMA journal_mode"), "wal");
    // The album and its track name no artist: both are linked to the album's own, as its primary.
    EXPECT_EQ(strings(m_media.file(),
                      "SELECT 'album ' || artist_id || ' ' || role FROM music_album_artists UNION ALL "
                      "SELECT 'track ' || artist_id || ' ' || role FROM music_track_artists"),
              (std::vector<std::string>{"album 1 primary", "track 1 primary"}));
    // The upgraded file must end with the same named indexes as a new one, so one that the older
    // file has and the list does not would fail here too.
    EXPECT_EQ(named_indexes(m_media.file()), kIndexes);
    // Shows that rows keep their content and ties and not just their number: "Segreti" still has
    // item 1 as its parent. The left join keeps items without an image, and the COALESCE calls are
    // needed because joining text with NULL gives NULL for the whole line.
    EXPECT_EQ(strings(m_media.file(),
                      "SELECT title || ':' || COALESCE(parent_id, '-') || ':' || upload "
                      "FROM (SELECT i.title, i.parent_id, COALESCE(g.upload_status, '-') AS upload "
                      "FROM media_items i LEFT JOIN media_images g ON g.item_id = i.id ORDER BY i.id)"),
              (std::vector<std::string>{"Dark:-:pending", "Segreti:1:-"}));
    // Both events survive with their text and in their old order, although the table is one of
    // those the layout check expects to find complete.
    EXPECT_EQ(strings(m_media.file(),
                      "SELECT operation || ':' || status || ':' || summary FROM media_sync_events "
                      "ORDER BY id"),
              (std::vector<std::string>{"align:completed:prima sincronizzazione",
                                        "align:completed:seconda sincronizzazione"}));
    // The upgrade adds built-in profiles, so this looks up the user's own by name: its language
    // and music provider must not be replaced by default values.
    EXPECT_EQ(scalar(m_media.file(),
                     "SELECT language || ':' || music_provider FROM scraper_profiles "
                     "WHERE name = 'Mio profilo'"),
              "en:nfo+musicbrainz");
    // Default settings are added for this table, but a key that already has a value keeps it. The
    // stored JSON is compared as exact text, so rewriting it with other spacing would fail as
    // well.
    EXPECT_EQ(scalar(m_media.file(),
                     "SELECT value FROM media_settings WHERE key = 'filemanager_bulk_rename_presets'"),
              R"({"current": "Mio"})");
}

TEST_F(MediaDbMigration, ADamagedFileIsMovedAsideWithItsBytesAndAnUnreadableOneStays)
{
    // Fills the file with a computed pattern, the same in each run, so a failure can be repeated.
    // Its first byte is 0, while a SQLite file starts with the text "SQLite format 3", so it
    // cannot pass for a database.
    std::string garbage(4096, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
    {
        // The enclosing block closes the stream before the database is opened, so that all bytes
        // are on disk by then. Binary mode stops the platform from translating line ends, which
        // would spoil the comparison below.
        std::ofstream out(m_media.file(), std::ios::binary);
        out << garbage;
    }
    // Has to exist before the call, as the messages checked below are logged during it.
    qv::test::LogCapture capture("media_db");
    // A damaged file is not a failure to the caller: it is set aside and a new database takes its
    // place.
    ASSERT_TRUE(m_media.init_media_db().ok());
    const auto moved = test::malformed_copies(m_root.path());
    // Fatal because the next line reads the first entry. Exactly one copy also means that the file
    // was moved once and not again on a second attempt.
    ASSERT_EQ(moved.size(), 1u);
    std::ifstream in(moved.front(), std::ios::binary);
    // The moved file must hold the old bytes unchanged, so that its content can still be examined.
    // These iterators read raw characters and do not skip white space, which the pattern may
    // contain.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), garbage);
    // At the original path there is now a new database at the current version, made by the same
    // call.
    EXPECT_EQ(scalar(m_media.file(), "PRAGMA user_version"), "17");
    // The failed open is logged, then the move with the new name.
    const auto errors = capture.messages_at("error");
    // Stops here if nothing was logged, because back() on an empty list is undefined.
    ASSERT_FALSE(errors.empty());
    // The last error must name the new place of the file, the only hint a user gets about where
    // the old data went. The wording is part of the check, so changing the log message means
    // changing this text.
    EXPECT_NE(errors.back().find("messo da parte come " + moved.front().string()), std::string::npos);

    // A folder where the file should be cannot be opened: an error, and nothing is moved.
    qv::test::TempDataRoot other;
    // Uses a temporary folder of its own, since the first one already contains a moved copy and
    // the check for none would fail there.
    const MediaDb blocked(other / kMediaDbFileName);
    // Creates a folder at the very path of the database file, together with any parents it lacks.
    fs::create_directories(blocked.file());
    // Failing to open is treated differently from damaged content: the call reports an error and
    // does not try to start afresh, as there is no sign that the content is bad.
    EXPECT_FALSE(blocked.init_media_db().ok());
    EXPECT_TRUE(test::malformed_copies(other.path()).empty());
    // The folder is still in its place, so the failed call neither renamed it nor put a file
    // there.
    EXPECT_TRUE(fs::is_directory(blocked.file()));
}

} // namespace
} // namespace qv::storage::media
