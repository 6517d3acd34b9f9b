#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"
#include "storage/media/media_rows.h"

// The music catalogue of the media database: per library its artists, albums, logical tracks with their
// file versions, the artist links of albums and tracks, and the response cache of the music services.
// An album is written whole, with its tracks, versions and links, in one transaction. Rows come back as
// objects whose keys are the query's columns in their order. Every operation initialises the file and
// opens its own connection. Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

/// The matching key every music component shares (normalize_catalog_key).
[[nodiscard]] std::string normalize_text_key(std::string_view text);

/// The distinct artist names of a label ("A, B" splits at commas with their blanks, nothing else splits)
/// or of a list (each record's `name`, or each element's text, unsplit): blanks collapsed, the first
/// spelling of each key kept, in order.
[[nodiscard]] std::vector<std::string> split_music_artist_names(const nlohmann::json& value);

/// The cached record of (provider, key); an empty object when there is none, it expired or it does not
/// read as JSON (never fails).
[[nodiscard]] nlohmann::json
music_cache_get(const MediaDb& media, std::string_view provider, std::string_view cache_key);
/// Stores the record for max(60, ttl) seconds (0: 86400); a row already there keeps its creation time.
[[nodiscard]] Result<void> music_cache_set(const MediaDb& media,
                                           std::string_view provider,
                                           std::string_view cache_key,
                                           const nlohmann::json& response,
                                           std::int64_t ttl_seconds = 86400);

struct CompleteAlbumQuery
{
    std::string tidal_album_id; // when set, the only thing compared
    std::string artist_name;
    std::string title;
    std::int64_t year = 0; // 0: any
};

/// Whether the library holds a finished album with artwork that matches.
[[nodiscard]] Result<bool>
music_album_is_complete(const MediaDb& media, std::int64_t library_id, const CompleteAlbumQuery& query);
/// The same on an open connection; SQL failures throw.
[[nodiscard]] bool music_album_is_complete(sqlite::Database& conn, std::int64_t library_id, const CompleteAlbumQuery& query);

/// Writes the album record with its track records (every field optional; the music scan's input
/// records) in one transaction; the album's row id, which a later upsert of the same album keeps. Its
/// tracks, versions and links are replaced; nothing of the album is left half written on a failure.
[[nodiscard]] Result<std::int64_t> upsert_music_album_catalog(const MediaDb& media,
                                                              std::int64_t library_id,
                                                              const nlohmann::json& album,
                                                              const std::vector<nlohmann::json>& tracks);

/// The same write inside the caller's transaction (a savepoint of its own); SQL failures throw.
std::int64_t upsert_music_album_catalog(sqlite::Database& conn,
                                        std::int64_t library_id,
                                        const nlohmann::json& album,
                                        const std::vector<nlohmann::json>& tracks);

/// A stored album as a rescan finds it again.
struct StoredMusicAlbum
{
    std::int64_t id = 0;
    std::int64_t item_id = 0; // 0: none
    std::string source;
};

/// The library's first album with that TIDAL album id; none for an empty id.
[[nodiscard]] std::optional<StoredMusicAlbum>
find_music_album_by_tidal_id(sqlite::Database& conn, std::int64_t library_id, std::string_view tidal_album_id);
/// The library's album whose media item is `item_id`.
[[nodiscard]] std::optional<StoredMusicAlbum>
find_music_album_by_item(sqlite::Database& conn, std::int64_t library_id, std::int64_t item_id);

/// After a completed scan: removes the library's media items outside `kept_items` (their metadata, images
/// and children go with them; kept children are detached first), its albums outside `kept_albums` (with
/// their tracks, versions and links) and the artists nothing refers to any more, inside the caller's
/// transaction. The number of rows removed. SQL failures throw.
std::int64_t remove_unconfirmed_music_rows(sqlite::Database& conn,
                                           std::int64_t library_id,
                                           const std::vector<std::int64_t>& kept_items,
                                           const std::vector<std::int64_t>& kept_albums);

/// Fills the link tables from the stored names of albums and tracks when either is empty, inside a
/// savepoint of the caller's connection; a row without names falls back to its label, then to its
/// (album's) primary artist. Gives up silently when the tables cannot be counted. SQL failures throw.
void backfill_music_artist_links(sqlite::Database& conn);

// Filters: 0 and empty text mean none. Substring filters match literally ("%" and "_" too), ASCII letters
// without regard to case. Limits are held to 1..kMaxListRows, offsets to 0 or more.

struct MusicArtistQuery
{
    std::int64_t library_id = 0;
    std::int64_t limit = 100;
    std::int64_t offset = 0;
    std::string query;
    std::string genre;
    std::int64_t year = 0;
};

struct MusicAlbumQuery
{
    std::int64_t library_id = 0;
    std::int64_t artist_id = 0;
    std::int64_t limit = 100;
    std::int64_t offset = 0;
    std::string query;
    std::string order = "artist"; // recent, year, title; anything else: artist
    std::string genre;
    std::int64_t year = 0;
    std::string artist;
    bool local_paths = true; // false: `poster_url` never names a file of this machine
};

struct MusicTrackQuery
{
    std::int64_t album_id = 0;
    std::int64_t library_id = 0;
    std::int64_t limit = 500;
    std::int64_t offset = 0;
    std::string query;
    std::string artist;
    std::string album;
    std::string genre;
    std::int64_t year = 0;
    std::string title;
    bool local_paths = true; // false: `album_cover` never names a file of this machine
};

/// Artists with at least one link, with `album_count` and `track_count`, by sort name.
[[nodiscard]] Result<Rows> list_music_artists(const MediaDb& media, const MusicArtistQuery& query);
/// Albums with `artist_display_name` and `poster_url`, in the query's order.
[[nodiscard]] Result<Rows> list_music_albums(const MediaDb& media, const MusicAlbumQuery& query);
/// Tracks with `album_title`, `album_year`, `album_item_id`, `album_artist` and `album_cover`, by album,
/// disc, number and title.
[[nodiscard]] Result<Rows> list_music_tracks(const MediaDb& media, const MusicTrackQuery& query);
/// The album row with `artist_display_name`; none for an unknown id.
[[nodiscard]] Result<std::optional<nlohmann::ordered_json>> get_music_album(const MediaDb& media,
                                                                            std::int64_t album_id);

struct MusicSearch
{
    Rows artists;
    Rows albums;
    Rows tracks;
};

/// The three lists for one query, each at most `limit` long, albums in the default order.
[[nodiscard]] Result<MusicSearch> search_music(const MediaDb& media,
                                               std::int64_t library_id,
                                               std::string_view query,
                                               std::int64_t limit = 50,
                                               bool local_paths = true);

} // namespace qv::storage::media
