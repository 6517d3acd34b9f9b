// The music catalogue of the media database: artists, albums, tracks, their artist links, the stored
// versions of a track and the cache of the music services' answers.

#include "storage/media/media_schema.h"
#include "storage/media/music.h"

namespace qv::storage::media {

namespace {

constexpr const char* kArtists = R"(CREATE TABLE IF NOT EXISTS music_artists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sort_name TEXT,
    normalized_name TEXT NOT NULL,
    tidal_artist_id TEXT,
    picture_url TEXT,
    background_url TEXT,
    genres_json TEXT,
    biography TEXT,
    extra_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// An album outlives its artist and its media item: removing either only sets artist_id or item_id
// to NULL, while removing the library deletes the album. artist_name is a copy held in the row, so
// it stays readable once artist_id is NULL, but renaming the artist does not change it. Readers
// must therefore expect a NULL artist_id next to a filled artist_name.
constexpr const char* kAlbums = R"(CREATE TABLE IF NOT EXISTS music_albums (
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
    background_url TEXT,
    genres_json TEXT,
    cover_local_path TEXT,
    cover_file_channel_id TEXT,
    cover_file_message_id TEXT,
    tidal_url TEXT,
    source TEXT,
    catalog_key TEXT,
    source_container TEXT,
    complete INTEGER NOT NULL DEFAULT 0,
    raw_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// Unlike an album's artist, a track's album is required, and deleting the album deletes its
// tracks. disc_number defaults to 1, the same default as TrackFile, whereas track_number may be
// NULL for a track without one. Both version_count and the default row in music_track_versions
// describe the same set of files, and nothing in the schema keeps them in step.
constexpr const char* kTracks = R"(CREATE TABLE IF NOT EXISTS music_tracks (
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
    year INTEGER,
    genre TEXT,
    tidal_track_id TEXT,
    isrc TEXT,
    explicit INTEGER,
    audio_quality TEXT,
    is_master INTEGER NOT NULL DEFAULT 0,
    is_atmos INTEGER NOT NULL DEFAULT 0,
    codec TEXT,
    bitrate INTEGER,
    sample_rate INTEGER,
    format TEXT,
    size INTEGER,
    file_channel_id TEXT,
    file_message_id TEXT,
    file_id TEXT,
    file_name TEXT,
    path TEXT,
    catalog_key TEXT,
    version_count INTEGER NOT NULL DEFAULT 1,
    raw_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// The UNIQUE pair leaves role out, so an artist is linked to an album once whatever the role: with
// album 7 and artist 3 stored as 'artist', a second row for 7 and 3 under another role is refused.
// Links vanish with either side, while the album itself stays.
constexpr const char* kAlbumArtists = R"(CREATE TABLE IF NOT EXISTS music_album_artists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    album_id INTEGER NOT NULL REFERENCES music_albums(id) ON DELETE CASCADE,
    artist_id INTEGER NOT NULL REFERENCES music_artists(id) ON DELETE CASCADE,
    artist_name TEXT NOT NULL,
    normalized_name TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    role TEXT NOT NULL DEFAULT 'artist',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (album_id, artist_id)
))";

// album_id is stored beside track_id although the track has its own, and no constraint compares
// the two, so code that moves a track to another album must update both. A link is removed when
// its track, album, artist or library goes.
constexpr const char* kTrackArtists = R"(CREATE TABLE IF NOT EXISTS music_track_artists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    track_id INTEGER NOT NULL REFERENCES music_tracks(id) ON DELETE CASCADE,
    album_id INTEGER NOT NULL REFERENCES music_albums(id) ON DELETE CASCADE,
    artist_id INTEGER NOT NULL REFERENCES music_artists(id) ON DELETE CASCADE,
    artist_name TEXT NOT NULL,
    normalized_name TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    role TEXT NOT NULL DEFAULT 'artist',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (track_id, artist_id)
))";

// library_id has no foreign key: a removed library's versions go with their tracks.
constexpr const char* kTrackVersions = R"(CREATE TABLE IF NOT EXISTS music_track_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL,
    track_id INTEGER NOT NULL REFERENCES music_tracks(id) ON DELETE CASCADE,
    item_id INTEGER REFERENCES media_items(id) ON DELETE SET NULL,
    file_channel_id TEXT,
    file_message_id TEXT,
    file_id TEXT,
    file_name TEXT,
    path TEXT,
    format TEXT,
    audio_quality TEXT,
    codec TEXT,
    bitrate INTEGER,
    sample_rate INTEGER,
    bit_depth INTEGER,
    is_master INTEGER NOT NULL DEFAULT 0,
    is_atmos INTEGER NOT NULL DEFAULT 0,
    is_explicit INTEGER NOT NULL DEFAULT 0,
    file_size INTEGER,
    source TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    raw_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// There is no library_id, so answers are shared by the libraries and survive the removal of any of
// them. One row exists per provider and key: the same key from two providers makes two rows, and
// storing a newer answer means replacing the old row. expires_at is an integer while the other
// times are text, so they cannot be compared directly.
constexpr const char* kScrapeCache = R"(CREATE TABLE IF NOT EXISTS music_scrape_cache (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider TEXT NOT NULL,
    cache_key TEXT NOT NULL,
    response_json TEXT,
    expires_at INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (provider, cache_key)
))";

// IF NOT EXISTS skips a table that is already there, so editing a CREATE text changes new files
// only. A new column must go both in the CREATE text and in kAddedColumns or a later step,
// otherwise older files lack it.
constexpr TableDef kTables[] = {
    {"music_artists", kArtists},
    {"music_albums", kAlbums},
    {"music_tracks", kTracks},
    {"music_album_artists", kAlbumArtists},
    {"music_track_artists", kTrackArtists},
    {"music_track_versions", kTrackVersions},
    {"music_scrape_cache", kScrapeCache},
};

// Step 6: the link and version tables of files made before them.
constexpr TableDef kLaterTables[] = {
    {"music_album_artists", kAlbumArtists},
    {"music_track_artists", kTrackArtists},
    {"music_track_versions", kTrackVersions},
};

// Most of these lead with library_id because SQLite can use an index only from its first column
// on. The album order index returns an album's tracks already sorted by disc, number and title,
// and tracks with a NULL number come first within their disc, ordered by title.
constexpr IndexDef kScriptIndexes[] = {
    {"idx_music_artists_library_name", "music_artists", "library_id, normalized_name"},
    {"idx_music_artists_tidal", "music_artists", "library_id, tidal_artist_id"},
    {"idx_music_albums_library_title", "music_albums", "library_id, normalized_title, year"},
    {"idx_music_albums_tidal", "music_albums", "library_id, tidal_album_id"},
    {"idx_music_albums_artist", "music_albums", "library_id, artist_id, year"},
    {"idx_music_albums_library_year", "music_albums", "library_id, year"},
    {"idx_music_tracks_album_order", "music_tracks", "album_id, disc_number, track_number, normalized_title"},
    {"idx_music_tracks_tidal", "music_tracks", "library_id, tidal_track_id"},
    {"idx_music_tracks_item", "music_tracks", "item_id"},
    {"idx_music_track_versions_track", "music_track_versions", "track_id, is_default"},
    {"idx_music_cache_provider_key", "music_scrape_cache", "provider, cache_key"},
};

// Step 7: years, genres, catalogue keys and artist links.
constexpr IndexDef kCatalogueIndexes[] = {
    {"idx_music_albums_catalog", "music_albums", "library_id, catalog_key"},
    {"idx_music_albums_source_container", "music_albums", "library_id, source_container"},
    {"idx_music_tracks_library_year", "music_tracks", "library_id, year"},
    {"idx_music_tracks_library_genre", "music_tracks", "library_id, genre"},
    {"idx_music_tracks_catalog", "music_tracks", "library_id, catalog_key"},
    {"idx_music_album_artists_library_artist", "music_album_artists", "library_id, artist_id, album_id"},
    {"idx_music_album_artists_album", "music_album_artists", "album_id, position"},
    {"idx_music_track_artists_library_artist", "music_track_artists", "library_id, artist_id, track_id"},
    {"idx_music_track_artists_track", "music_track_artists", "track_id, position"},
};

// Deleting a parent row makes SQLite search the child tables for its id, scanning the whole table
// where no index starts with that column. idx_music_albums_artist starts with library_id and
// cannot serve a search by artist_id alone, hence the separate artist_id index here.
constexpr IndexDef kRemovalIndexes[] = {
    {"idx_music_albums_item", "music_albums", "item_id"},
    {"idx_music_albums_artist_id", "music_albums", "artist_id"},
    {"idx_music_track_versions_library", "music_track_versions", "library_id"},
    {"idx_music_track_versions_item", "music_track_versions", "item_id"},
    {"idx_music_album_artists_library", "music_album_artists", "library_id"},
    {"idx_music_track_artists_library", "music_track_artists", "library_id"},
};

// Step 1, after the core's columns.
constexpr ColumnDef kAddedColumns[] = {
    {"music_artists", "picture_url", "TEXT"},
    {"music_artists", "background_url", "TEXT"},
    {"music_artists", "genres_json", "TEXT"},
    {"music_artists", "biography", "TEXT"},
    {"music_albums", "background_url", "TEXT"},
    {"music_albums", "genres_json", "TEXT"},
    {"music_albums", "catalog_key", "TEXT"},
    {"music_albums", "source_container", "TEXT"},
    {"music_tracks", "year", "INTEGER"},
    {"music_tracks", "genre", "TEXT"},
    {"music_tracks", "explicit", "INTEGER"},
    {"music_tracks", "audio_quality", "TEXT"},
    {"music_tracks", "is_master", "INTEGER NOT NULL DEFAULT 0"},
    {"music_tracks", "is_atmos", "INTEGER NOT NULL DEFAULT 0"},
    {"music_tracks", "codec", "TEXT"},
    {"music_tracks", "bitrate", "INTEGER"},
    {"music_tracks", "sample_rate", "INTEGER"},
    {"music_tracks", "catalog_key", "TEXT"},
    {"music_tracks", "version_count", "INTEGER NOT NULL DEFAULT 1"},
};

// The steps build on each other and have to run in ascending order: step 7 indexes columns added
// in step 1 and tables made in step 6.
void migrate_music(sqlite::Database& db, int step)
{
    switch (step) {
    // SQLite adds a NOT NULL column only with a non-null default, which is why is_master, is_atmos
    // and version_count carry one in kAddedColumns.
    case 1:
        ensure_columns(db, kAddedColumns);
        break;
    case 6:
        create_tables(db, kLaterTables);
        break;
    // kCatalogueIndexes is not part of the family below and is reached in this code through this
    // step alone.
    case 7:
        ensure_indexes(db, kScriptIndexes);
        ensure_indexes(db, kCatalogueIndexes);
        break;
    // Has to follow step 6, since older files have no link tables before it.
    case 10:
        backfill_music_artist_links(db);
        break;
    // A step with no music work is normal and passes without an error.
    default:
        break;
    }
}

} // namespace

const SchemaFamily& music_schema_family()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The two index arrays have the same element type and are told apart only by
    // their position: script indexes first, removal indexes second.
    static const SchemaFamily family{"music", kTables, kScriptIndexes, kRemovalIndexes, migrate_music};
    return family;
}

} // namespace qv::storage::media
