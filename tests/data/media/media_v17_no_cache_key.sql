-- A version-17 media database with the three tables initialisation looks for, whose media_images
-- predates `cache_key`.
PRAGMA user_version = 17;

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
    file_channel_id TEXT,
    file_message_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE media_images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id INTEGER REFERENCES media_items(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    local_path TEXT,
    selected INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL
);
CREATE TABLE media_settings (key TEXT PRIMARY KEY, value TEXT);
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

INSERT INTO scraper_profiles (name, music_provider, created_at)
    VALUES ('Predefinito', 'nfo+musicbrainz', '2024-03-01 09:00:00');
INSERT INTO media_settings (key, value) VALUES ('music_tidal_batch_size', '8');
