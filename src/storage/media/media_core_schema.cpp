// The catalogue core of the media database: libraries, items and their parts, metadata, people, images,
// scraper profiles, scan jobs, published backups, settings, the task queue and the viewing tables.

#include "storage/media/media_schema.h"

namespace qv::storage::media {

namespace {

// The five image switches are added by the migration on new files too: they end the table.
constexpr const char* kLibraries = R"(CREATE TABLE IF NOT EXISTS media_libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('movie', 'series', 'music', 'photos')),
    root_folder_id TEXT NOT NULL,
    root_path TEXT,
    responsible_bot_key TEXT,
    responsible_bot_username TEXT,
    scraper_profile_id INTEGER,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

constexpr const char* kItems = R"(CREATE TABLE IF NOT EXISTS media_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    title TEXT,
    original_title TEXT,
    sort_title TEXT,
    year INTEGER,
    parent_id INTEGER REFERENCES media_items(id) ON DELETE CASCADE,
    folder_id TEXT,
    file_channel_id TEXT,
    file_message_id TEXT,
    file_id TEXT,
    mtproto_document_id TEXT,
    mtproto_access_hash TEXT,
    mtproto_file_reference TEXT,
    mtproto_dc_id INTEGER,
    mtproto_channel_access_hash TEXT,
    mtproto_origin_peer_id TEXT,
    mtproto_origin_message_id TEXT,
    mtproto_file_reference_updated_at INTEGER DEFAULT 0,
    mtproto_size_bytes INTEGER DEFAULT 0,
    mtproto_mime_type TEXT,
    mtproto_file_name TEXT,
    responsible_bot_key TEXT,
    responsible_bot_username TEXT,
    file_name TEXT,
    original_filename TEXT,
    path TEXT,
    source_path TEXT,
    ext TEXT,
    mime_type TEXT,
    size INTEGER,
    duration REAL,
    hash TEXT,
    season_number INTEGER,
    episode_number INTEGER,
    series_key TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (library_id, file_channel_id, file_message_id)
))";

constexpr const char* kItemParts = R"(CREATE TABLE IF NOT EXISTS media_item_parts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER NOT NULL REFERENCES media_items(id) ON DELETE CASCADE,
    part_index INTEGER NOT NULL,
    channel_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    file_id TEXT,
    mtproto_document_id TEXT,
    mtproto_access_hash TEXT,
    mtproto_file_reference TEXT,
    mtproto_dc_id INTEGER,
    mtproto_channel_access_hash TEXT,
    mtproto_origin_peer_id TEXT,
    mtproto_origin_message_id TEXT,
    mtproto_file_reference_updated_at INTEGER DEFAULT 0,
    mtproto_size_bytes INTEGER DEFAULT 0,
    mtproto_mime_type TEXT,
    mtproto_file_name TEXT,
    responsible_bot_key TEXT,
    responsible_bot_username TEXT,
    file_name TEXT,
    mime_type TEXT,
    size INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (item_id, part_index)
))";

constexpr const char* kMetadata = R"(CREATE TABLE IF NOT EXISTS media_metadata (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER NOT NULL REFERENCES media_items(id) ON DELETE CASCADE,
    provider TEXT,
    provider_id TEXT,
    overview TEXT,
    tagline TEXT,
    genres_json TEXT,
    people_json TEXT,
    studios_json TEXT,
    rating REAL,
    release_date TEXT,
    runtime INTEGER,
    extra_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (item_id, provider)
))";

constexpr const char* kImages = R"(CREATE TABLE IF NOT EXISTS media_images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER REFERENCES media_items(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    source_type TEXT NOT NULL DEFAULT 'local',
    provider TEXT,
    remote_url TEXT,
    url_original TEXT,
    local_path TEXT,
    telegram_channel_id TEXT,
    telegram_message_id TEXT,
    filemanager_channel_id TEXT,
    filemanager_message_id TEXT,
    cache_key TEXT,
    width INTEGER,
    height INTEGER,
    hash TEXT,
    desired_file_name TEXT,
    upload_status TEXT NOT NULL DEFAULT 'pending',
    upload_error TEXT,
    last_attempt_at TEXT,
    selected INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT,
    UNIQUE (item_id, type, local_path)
))";

constexpr const char* kScraperProfiles = R"(CREATE TABLE IF NOT EXISTS scraper_profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    language TEXT NOT NULL DEFAULT 'it',
    country TEXT NOT NULL DEFAULT 'IT',
    movie_provider TEXT NOT NULL DEFAULT 'nfo+tmdb',
    series_provider TEXT NOT NULL DEFAULT 'nfo+tmdb',
    music_provider TEXT NOT NULL DEFAULT 'nfo+musicbrainz',
    image_provider TEXT NOT NULL DEFAULT 'local',
    prefer_local_nfo INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL
))";

constexpr const char* kScanJobs = R"(CREATE TABLE IF NOT EXISTS media_scan_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    progress INTEGER NOT NULL DEFAULT 0,
    message TEXT,
    started_at TEXT,
    finished_at TEXT,
    extra_json TEXT
))";

constexpr const char* kRemoteBackups = R"(CREATE TABLE IF NOT EXISTS media_remote_backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id TEXT NOT NULL,
    message_id TEXT,
    file_name TEXT NOT NULL,
    db_version TEXT,
    encrypted INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL
))";

constexpr const char* kSettings = R"(CREATE TABLE IF NOT EXISTS media_settings (
    key TEXT PRIMARY KEY,
    value TEXT
))";

constexpr const char* kPendingTasks = R"(CREATE TABLE IF NOT EXISTS media_pending_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER REFERENCES media_libraries(id) ON DELETE CASCADE,
    item_id INTEGER REFERENCES media_items(id) ON DELETE CASCADE,
    task_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued'
        CHECK (status IN ('queued', 'running', 'paused', 'failed', 'completed', 'canceled')),
    priority INTEGER NOT NULL DEFAULT 100,
    attempts INTEGER NOT NULL DEFAULT 0,
    payload_json TEXT,
    result_json TEXT,
    error TEXT,
    locked_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    completed_at TEXT,
    UNIQUE (task_type, item_id, payload_json)
))";

constexpr const char* kExternalIds = R"(CREATE TABLE IF NOT EXISTS media_external_ids (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER NOT NULL REFERENCES media_items(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    url TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (item_id, provider)
))";

constexpr const char* kPeople = R"(CREATE TABLE IF NOT EXISTS media_people (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider TEXT,
    provider_id TEXT,
    name TEXT NOT NULL,
    profile_path TEXT,
    extra_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (provider, provider_id, name)
))";

constexpr const char* kItemPeople = R"(CREATE TABLE IF NOT EXISTS media_item_people (
    item_id INTEGER NOT NULL REFERENCES media_items(id) ON DELETE CASCADE,
    person_id INTEGER NOT NULL REFERENCES media_people(id) ON DELETE CASCADE,
    role_type TEXT,
    role_name TEXT,
    sort_order INTEGER,
    created_at TEXT NOT NULL,
    PRIMARY KEY (item_id, person_id, role_type, role_name)
))";

constexpr const char* kCollections = R"(CREATE TABLE IF NOT EXISTS media_collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER REFERENCES media_libraries(id) ON DELETE CASCADE,
    provider TEXT,
    provider_id TEXT,
    name TEXT NOT NULL,
    overview TEXT,
    poster_image_id INTEGER,
    backdrop_image_id INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (library_id, provider, provider_id, name)
))";

constexpr const char* kPlaybackProgress = R"(CREATE TABLE IF NOT EXISTS media_playback_progress (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER NOT NULL REFERENCES media_items(id) ON DELETE CASCADE,
    profile TEXT NOT NULL DEFAULT 'default',
    position_ms INTEGER NOT NULL DEFAULT 0,
    duration_ms INTEGER,
    updated_at TEXT NOT NULL,
    UNIQUE (item_id, profile)
))";

constexpr const char* kWatchState = R"(CREATE TABLE IF NOT EXISTS media_watch_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER NOT NULL REFERENCES media_items(id) ON DELETE CASCADE,
    profile TEXT NOT NULL DEFAULT 'default',
    watched INTEGER NOT NULL DEFAULT 0,
    watched_at TEXT,
    updated_at TEXT NOT NULL,
    UNIQUE (item_id, profile)
))";

constexpr const char* kFavorites = R"(CREATE TABLE IF NOT EXISTS media_favorites (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER NOT NULL REFERENCES media_items(id) ON DELETE CASCADE,
    profile TEXT NOT NULL DEFAULT 'default',
    favorite INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL,
    UNIQUE (item_id, profile)
))";

constexpr TableDef kTables[] = {
    {"media_libraries", kLibraries},
    {"media_items", kItems},
    {"media_item_parts", kItemParts},
    {"media_metadata", kMetadata},
    {"media_images", kImages},
    {"scraper_profiles", kScraperProfiles},
    {"media_scan_jobs", kScanJobs},
    {"media_remote_backups", kRemoteBackups},
    {"media_settings", kSettings},
    {"media_pending_tasks", kPendingTasks},
    {"media_external_ids", kExternalIds},
    {"media_people", kPeople},
    {"media_item_people", kItemPeople},
    {"media_collections", kCollections},
    {"media_playback_progress", kPlaybackProgress},
    {"media_watch_state", kWatchState},
    {"media_favorites", kFavorites},
};

constexpr IndexDef kScriptIndexes[] = {
    {"idx_media_items_library_type", "media_items", "library_id, type"},
    {"idx_media_items_inspect_sort", "media_items", "library_id, type, sort_title, title"},
    {"idx_media_items_type_title_year", "media_items", "type, title COLLATE NOCASE, year"},
    {"idx_media_items_folder_type", "media_items", "folder_id, type, id"},
    {"idx_media_items_folder_file_name", "media_items", "folder_id, file_name"},
    {"idx_media_items_library_updated", "media_items", "library_id, updated_at"},
    {"idx_media_items_file_ref", "media_items", "file_channel_id, file_message_id"},
    {"idx_media_items_file_channel_library", "media_items", "file_channel_id, library_id"},
    {"idx_media_items_parent", "media_items", "parent_id"},
    {"idx_media_items_series_type", "media_items", "library_id, series_key, type"},
    {"idx_media_item_parts_item", "media_item_parts", "item_id, part_index"},
    {"idx_media_item_parts_ref", "media_item_parts", "channel_id, message_id"},
    {"idx_media_metadata_item", "media_metadata", "item_id"},
    {"idx_media_metadata_provider_id", "media_metadata", "provider, provider_id, item_id"},
    {"idx_media_external_item", "media_external_ids", "item_id, provider"},
    {"idx_media_external_provider_id", "media_external_ids", "provider, provider_id, item_id"},
    {"idx_media_people_name", "media_people", "name"},
    {"idx_media_images_item", "media_images", "item_id, type"},
    {"idx_media_images_item_selected", "media_images", "item_id, selected, type"},
    {"idx_media_tasks_status", "media_pending_tasks", "status, task_type, priority"},
    {"idx_media_tasks_item", "media_pending_tasks", "item_id, task_type"},
};

// Step 5: responsible bots, MTProto documents, the item channel/library pair.
constexpr IndexDef kBotIndexes[] = {
    {"idx_media_libraries_bot", "media_libraries", "responsible_bot_key"},
    {"idx_media_items_bot", "media_items", "responsible_bot_key"},
    {"idx_media_item_parts_bot", "media_item_parts", "responsible_bot_key"},
    {"idx_media_items_mtproto_doc", "media_items", "mtproto_document_id"},
    {"idx_media_item_parts_mtproto_doc", "media_item_parts", "mtproto_document_id"},
    {"idx_media_items_file_channel_library", "media_items", "file_channel_id, library_id"},
};

// Step 7, with the script's own again: those over columns an older table gained only in step 1 wait
// until here.
constexpr IndexDef kCatalogueIndexes[] = {
    {"idx_media_images_upload", "media_images", "upload_status, selected"},
    {"idx_media_images_source", "media_images", "source_type, selected"},
    {"idx_media_items_series_key", "media_items", "library_id, series_key"},
};

constexpr IndexDef kRemovalIndexes[] = {
    {"idx_media_scan_jobs_library", "media_scan_jobs", "library_id"},
    {"idx_media_tasks_library", "media_pending_tasks", "library_id, status, task_type"},
    {"idx_media_collections_library", "media_collections", "library_id"},
};

// Step 1, in the order older files gain them.
constexpr ColumnDef kAddedColumns[] = {
    {"media_libraries", "responsible_bot_key", "TEXT"},
    {"media_libraries", "responsible_bot_username", "TEXT"},
    {"media_libraries", "download_posters", "INTEGER NOT NULL DEFAULT 1"},
    {"media_libraries", "download_backdrops", "INTEGER NOT NULL DEFAULT 1"},
    {"media_libraries", "download_season_images", "INTEGER NOT NULL DEFAULT 1"},
    {"media_libraries", "download_episode_images", "INTEGER NOT NULL DEFAULT 1"},
    {"media_libraries", "live_scraper_images", "INTEGER NOT NULL DEFAULT 1"},
    {"media_images", "source_type", "TEXT NOT NULL DEFAULT 'local'"},
    {"media_images", "remote_url", "TEXT"},
    {"media_images", "cache_key", "TEXT"},
    {"media_images", "width", "INTEGER"},
    {"media_images", "height", "INTEGER"},
    {"media_images", "hash", "TEXT"},
    {"media_images", "updated_at", "TEXT"},
    {"media_images", "filemanager_channel_id", "TEXT"},
    {"media_images", "filemanager_message_id", "TEXT"},
    {"media_images", "desired_file_name", "TEXT"},
    {"media_images", "upload_status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"media_images", "upload_error", "TEXT"},
    {"media_images", "last_attempt_at", "TEXT"},
    {"media_items", "series_key", "TEXT"},
    {"media_items", "source_path", "TEXT"},
    {"media_items", "responsible_bot_key", "TEXT"},
    {"media_items", "responsible_bot_username", "TEXT"},
    {"media_items", "mtproto_document_id", "TEXT"},
    {"media_items", "mtproto_access_hash", "TEXT"},
    {"media_items", "mtproto_file_reference", "TEXT"},
    {"media_items", "mtproto_dc_id", "INTEGER"},
    {"media_items", "mtproto_channel_access_hash", "TEXT"},
    {"media_items", "mtproto_origin_peer_id", "TEXT"},
    {"media_items", "mtproto_origin_message_id", "TEXT"},
    {"media_items", "mtproto_file_reference_updated_at", "INTEGER DEFAULT 0"},
    {"media_items", "mtproto_size_bytes", "INTEGER DEFAULT 0"},
    {"media_items", "mtproto_mime_type", "TEXT"},
    {"media_items", "mtproto_file_name", "TEXT"},
    {"media_item_parts", "responsible_bot_key", "TEXT"},
    {"media_item_parts", "responsible_bot_username", "TEXT"},
    {"media_item_parts", "mtproto_document_id", "TEXT"},
    {"media_item_parts", "mtproto_access_hash", "TEXT"},
    {"media_item_parts", "mtproto_file_reference", "TEXT"},
    {"media_item_parts", "mtproto_dc_id", "INTEGER"},
    {"media_item_parts", "mtproto_channel_access_hash", "TEXT"},
    {"media_item_parts", "mtproto_origin_peer_id", "TEXT"},
    {"media_item_parts", "mtproto_origin_message_id", "TEXT"},
    {"media_item_parts", "mtproto_file_reference_updated_at", "INTEGER DEFAULT 0"},
    {"media_item_parts", "mtproto_size_bytes", "INTEGER DEFAULT 0"},
    {"media_item_parts", "mtproto_mime_type", "TEXT"},
    {"media_item_parts", "mtproto_file_name", "TEXT"},
};

void migrate_core(sqlite::Database& db, int step)
{
    switch (step) {
    case 1:
        ensure_columns(db, kAddedColumns);
        break;
    case 5:
        ensure_indexes(db, kBotIndexes);
        break;
    case 7:
        ensure_indexes(db, kScriptIndexes);
        ensure_indexes(db, kCatalogueIndexes);
        break;
    default:
        break;
    }
}

} // namespace

const SchemaFamily& core_schema_family()
{
    static const SchemaFamily family{"core", kTables, kScriptIndexes, kRemovalIndexes, migrate_core};
    return family;
}

} // namespace qv::storage::media
