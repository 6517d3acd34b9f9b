-- A media database as version 16 left it: the catalogue tables without the columns added since, no artist
-- links or track versions, no missing-episode tables, older bot, cache, sync-event and skip-intro tables,
-- and the stored choices of that version (a MusicBrainz "Predefinito", a TIDAL batch of 8, a plain key).
PRAGMA user_version = 16;

CREATE TABLE media_libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('movie', 'series', 'music', 'photos')),
    root_folder_id TEXT NOT NULL,
    root_path TEXT,
    scraper_profile_id INTEGER,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE media_items (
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
    file_name TEXT,
    original_filename TEXT,
    path TEXT,
    ext TEXT,
    mime_type TEXT,
    size INTEGER,
    duration REAL,
    hash TEXT,
    season_number INTEGER,
    episode_number INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (library_id, file_channel_id, file_message_id)
);
CREATE TABLE media_item_parts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER NOT NULL REFERENCES media_items(id) ON DELETE CASCADE,
    part_index INTEGER NOT NULL,
    channel_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    file_id TEXT,
    file_name TEXT,
    mime_type TEXT,
    size INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (item_id, part_index)
);
CREATE TABLE media_images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER REFERENCES media_items(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    provider TEXT,
    url_original TEXT,
    local_path TEXT,
    telegram_channel_id TEXT,
    telegram_message_id TEXT,
    selected INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    UNIQUE (item_id, type, local_path)
);
CREATE TABLE scraper_profiles (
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
);
CREATE TABLE media_settings (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE music_artists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sort_name TEXT,
    normalized_name TEXT NOT NULL,
    tidal_artist_id TEXT,
    extra_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE music_albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    artist_id INTEGER REFERENCES music_artists(id) ON DELETE SET NULL,
    item_id INTEGER REFERENCES media_items(id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    sort_title TEXT,
    normalized_title TEXT NOT NULL,
    artist_name TEXT,
    artists_json TEXT,
    year INTEGER,
    release_date TEXT,
    tidal_album_id TEXT,
    track_count INTEGER,
    duration REAL,
    label TEXT,
    copyright TEXT,
    explicit INTEGER,
    cover_url TEXT,
    cover_local_path TEXT,
    cover_file_channel_id TEXT,
    cover_file_message_id TEXT,
    tidal_url TEXT,
    source TEXT,
    complete INTEGER NOT NULL DEFAULT 0,
    raw_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE music_tracks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    album_id INTEGER NOT NULL REFERENCES music_albums(id) ON DELETE CASCADE,
    item_id INTEGER REFERENCES media_items(id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    normalized_title TEXT NOT NULL,
    artist_name TEXT,
    artists_json TEXT,
    disc_number INTEGER NOT NULL DEFAULT 1,
    track_number INTEGER,
    duration REAL,
    tidal_track_id TEXT,
    isrc TEXT,
    format TEXT,
    size INTEGER,
    file_channel_id TEXT,
    file_message_id TEXT,
    file_id TEXT,
    file_name TEXT,
    path TEXT,
    raw_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE media_library_bots (
    bot_key TEXT PRIMARY KEY,
    token_id TEXT,
    token_hint TEXT,
    label TEXT,
    username TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE media_library_bot_links (
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    bot_key TEXT NOT NULL REFERENCES media_library_bots(bot_key) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (library_id, bot_key)
);
CREATE TABLE stream_bot_channel_cache (
    channel_id TEXT NOT NULL,
    bot_sig TEXT NOT NULL,
    bot_label TEXT,
    can_read INTEGER NOT NULL DEFAULT 0,
    checked_at INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    source TEXT,
    PRIMARY KEY (channel_id, bot_sig)
);
CREATE TABLE media_sync_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER,
    summary TEXT
);
CREATE TABLE skip_intro_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL,
    series_id INTEGER,
    season_number INTEGER,
    episode_id INTEGER,
    media_id INTEGER,
    channel_id TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    priority INTEGER NOT NULL DEFAULT 100,
    resume_offset REAL NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE skip_intro_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL REFERENCES skip_intro_jobs(id) ON DELETE CASCADE,
    worker_account_id TEXT,
    method TEXT,
    detector_version TEXT,
    request_count INTEGER NOT NULL DEFAULT 0,
    bytes_downloaded INTEGER NOT NULL DEFAULT 0,
    analyzed_seconds REAL NOT NULL DEFAULT 0,
    outcome TEXT,
    error TEXT,
    started_at TEXT NOT NULL,
    finished_at TEXT
);
CREATE TABLE skip_intro_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER,
    episode_id INTEGER,
    media_id INTEGER,
    intro_start_s REAL,
    intro_end_s REAL,
    skip_start_s REAL,
    skip_end_s REAL,
    confidence REAL,
    method TEXT,
    version TEXT,
    evidence_json TEXT,
    status TEXT NOT NULL DEFAULT 'detected',
    is_primary INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO media_libraries (name, type, root_folder_id, root_path, created_at, updated_at)
    VALUES ('Serie', 'series', '7', '/Serie', '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, size, created_at, updated_at)
    VALUES (1, 'series', 'Dark', 'series', 'series:dark', 0, '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO media_items (library_id, type, title, parent_id, file_channel_id, file_message_id, file_name, size,
                         season_number, episode_number, created_at, updated_at)
    VALUES (1, 'episode', 'Segreti', 1, '-1001', '42', 'Dark.S01E01.mkv', 1000, 1, 1,
            '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, size, created_at, updated_at)
    VALUES (2, 1, '-1001', '43', 500, '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO media_images (item_id, type, local_path, created_at)
    VALUES (1, 'poster', '/cache/dark.jpg', '2023-01-02 10:00:00');
INSERT INTO scraper_profiles (name, music_provider, created_at)
    VALUES ('Predefinito', 'nfo+musicbrainz', '2023-01-02 10:00:00');
INSERT INTO scraper_profiles (name, language, music_provider, created_at)
    VALUES ('Mio profilo', 'en', 'nfo+musicbrainz', '2023-01-02 10:00:00');
INSERT INTO media_settings (key, value) VALUES ('music_tidal_batch_size', '8');
INSERT INTO media_settings (key, value) VALUES ('tmdb_api_key', 'plain-key-of-v16');
INSERT INTO media_settings (key, value) VALUES ('filemanager_bulk_rename_presets', '{"current": "Mio"}');
INSERT INTO music_artists (library_id, name, normalized_name, created_at, updated_at)
    VALUES (1, 'Apparat', 'apparat', '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO music_albums (library_id, artist_id, title, normalized_title, created_at, updated_at)
    VALUES (1, 1, 'Goodbye', 'goodbye', '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO music_tracks (library_id, album_id, title, normalized_title, created_at, updated_at)
    VALUES (1, 1, 'Goodbye', 'goodbye', '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO media_library_bots (bot_key, username, created_at, updated_at)
    VALUES ('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'dark_bot', '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO media_library_bot_links (library_id, bot_key, created_at, updated_at)
    VALUES (1, 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO stream_bot_channel_cache (channel_id, bot_sig, bot_label, can_read)
    VALUES ('-1001', 'aaaaaaaaaaaa', '@dark_bot', 1);
INSERT INTO media_sync_events (library_id, summary) VALUES (1, 'prima sincronizzazione');
INSERT INTO media_sync_events (library_id, summary) VALUES (1, 'seconda sincronizzazione');
INSERT INTO skip_intro_jobs (library_id, series_id, season_number, episode_id, media_id, channel_id, created_at,
                             updated_at)
    VALUES (1, 1, 1, 2, 2, '-1001', '2023-01-02 10:00:00', '2023-01-02 10:00:00');
INSERT INTO skip_intro_runs (job_id, started_at) VALUES (1, '2023-01-02 10:00:00');
