#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/stop_token.h"
#include "media/catalog/library_scan.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "storage/media/media_name_parser.h"

namespace qv::http {
class HttpClient;
}

// The album step of the music scan: album buckets (an album's identity and its tracks) turned into the
// music catalogue. Per album: the album information file beside the tracks, the skip test of complete
// albums, TIDAL, the audio tags, the track merge, quality flags, genres with the iTunes/MusicBrainz
// fallback, the cover, the album's media item, the album and its tracks with their metadata and images,
// and the track items hung under the album item, all written in one transaction. A service that cannot be
// reached is reported once and, after three failures in a row or a refusal, asked no more in the run; an
// album already catalogued from TIDAL whose look-up did not happen keeps what it has. Thread: the scan's
// worker thread.
namespace qv::media::catalog {

class ScanWriter;

struct MusicTrackEntry
{
    std::int64_t item_id = 0;
    std::string folder_id;
    std::string file_name;
    std::string file_channel_id;
    std::string file_message_id;
    std::string file_id;
    std::string path;
    std::string ext; // with its dot, or empty
    std::int64_t size = 0;
    std::optional<double> duration;
    storage::media::TrackFile track;
    std::string real_file_path;
};

struct MusicAlbumBucket
{
    std::string album_key;
    std::string artist_name;
    std::string album_title;
    std::string tidal_album_id;
    std::optional<int> year;
    std::vector<std::string> quality_flags;
    std::string album_folder;
    std::string folder_id;
    std::string album_folder_id;
    std::vector<std::string> folder_genres;
    std::string path;
    std::string source;
    std::string catalog_key;
    std::string source_container;
    std::vector<std::string> relative_parts;
    std::vector<nlohmann::json> image_rows;
    std::int64_t album_item_id = 0; // buckets from the catalogue
    std::vector<MusicTrackEntry> tracks;
};

/// By album key, in text order.
using MusicBuckets = std::map<std::string, MusicAlbumBucket>;
/// Media item rows by index folder id.
using MusicRowsByFolder = std::unordered_map<std::string, std::vector<nlohmann::json>>;

struct MusicCounts
{
    std::int64_t albums = 0;
    std::int64_t skipped_albums = 0;
    std::int64_t tracks = 0;
    std::int64_t tidal_matches = 0;
    std::int64_t tag_fallbacks = 0;
    std::int64_t genre_matches = 0;
    std::int64_t errors = 0;

    void add(const MusicCounts& other);
    /// The counts under their names, added to `into`.
    void write_to(nlohmann::json& into) const;
};

/// "tidal:<id>" with a TIDAL album id, else "folder:<album key>".
[[nodiscard]] std::string music_album_catalog_key(std::string_view album_key, std::string_view tidal_album_id);

/// "album.jpg", "cover.jpg", "front.jpg", "cover.jpeg" or "folder.jpg", case ignored.
[[nodiscard]] bool is_music_cover_name(std::string_view name);

/// "album:" and the first 18 hex digits of the album key's SHA-256: the album item's virtual message id.
[[nodiscard]] std::string music_album_message_id(std::string_view album_key);

/// An `albuminfo.txt` record; every field empty when the file said nothing of it.
struct AlbumInfo
{
    std::string album_title;
    std::string artist_name;
    std::string tidal_album_id;
    std::optional<int> year;
    std::string release_date;
    std::optional<int> track_count;
    std::optional<int> disc_count;
    std::string label;
    std::string copyright;
    std::string genre;
    std::string raw_text;

    [[nodiscard]] nlohmann::json to_json() const;
};

[[nodiscard]] AlbumInfo parse_music_albuminfo_text(std::string_view text);
/// The album information beside the album's first track (a local copy's folder): the first readable of
/// "albuminfo.txt", "AlbumInfo.txt", "album_info.txt", "album info.txt"; none without a local copy or file.
[[nodiscard]] std::optional<AlbumInfo> music_albuminfo_for_folder(const std::string& first_track_real_path);

struct MusicQuality
{
    bool is_master = false;
    bool is_atmos = false;
    bool is_explicit = false;
    std::string audio_quality;
};

[[nodiscard]] MusicQuality
music_quality_from_flags(const std::vector<std::string>& flags, const nlohmann::json& tags, std::string_view ext);
/// "1", "e", "y", "si", "yes", "true", "explicit", "sì" after trimming and lower-casing.
[[nodiscard]] bool truthy_text(const nlohmann::json& value);
/// Artist records from candidate values (records, lists, comma-separated names), each name's key once.
[[nodiscard]] nlohmann::json music_artist_payloads(const std::vector<nlohmann::json>& values);
/// {file_name, file_channel_id, file_message_id} of the first row named as a cover; empty when none.
[[nodiscard]] nlohmann::json music_cover_from_rows(const std::vector<nlohmann::json>& rows);
/// The TIDAL tracks with a track number, by (disc, default 1; number); a later one replaces an earlier one.
[[nodiscard]] std::map<std::pair<std::int64_t, std::int64_t>, nlohmann::json>
tidal_tracks_by_order(const nlohmann::json& tidal_album);
/// The genres of every artist detail of the TIDAL album, else of its artists.
[[nodiscard]] std::vector<nlohmann::json> music_tidal_artist_genres(const nlohmann::json& tidal_album);

/// Fetches a music image into `<cache_dir>/music/<18 hex of the album key, else of the URL>/`; empty for
/// an empty address. Only http and https, at most kMaxArtworkBytes.
[[nodiscard]] Result<std::string> download_music_image(http::HttpClient& http,
                                                       std::string_view url,
                                                       const std::filesystem::path& cache_dir,
                                                       std::string_view album_key,
                                                       std::string_view desired_name,
                                                       const std::function<bool()>& cancelled = {});

/// What the album step needs of the run that drives it.
class MusicRunControl
{
public:
    virtual ~MusicRunControl() = default;
    [[nodiscard]] virtual bool stopped() const = 0;
    [[nodiscard]] virtual const StopToken& stop_token() const = 0;
    /// True when the pause ended by a stop.
    [[nodiscard]] virtual bool wait_if_paused(int percent) = 0;
    /// A console line (progress only).
    virtual void report(int percent, const std::string& message) = 0;
    /// Progress and the scan job (`running`, with `extra`).
    virtual void report_job(int percent, const std::string& message, const nlohmann::json& extra) = 0;
};

/// The album step of one run: its providers, its outage state and what it confirmed.
class MusicAlbumCataloguer final
{
public:
    MusicAlbumCataloguer(const storage::media::MediaDb& media,
                         ScanWriter& writer,
                         const storage::media::MediaLibrary& library,
                         const SettingsMap& settings,
                         const MusicServices& services,
                         MusicRunControl& control,
                         bool refresh);
    ~MusicAlbumCataloguer();
    MusicAlbumCataloguer(const MusicAlbumCataloguer&) = delete;
    MusicAlbumCataloguer& operator=(const MusicAlbumCataloguer&) = delete;

    /// Catalogues the albums in key order between the two percentages; stops at a stop, leaving every
    /// finished album whole.
    MusicCounts catalog(const MusicBuckets& albums,
                        const MusicRowsByFolder& image_rows,
                        int start_percent,
                        int end_percent);

    /// Album rows and media items written or kept unchanged by this run.
    [[nodiscard]] const std::vector<std::int64_t>& confirmed_albums() const { return m_confirmed_albums; }
    [[nodiscard]] const std::vector<std::int64_t>& confirmed_items() const { return m_confirmed_items; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::vector<std::int64_t> m_confirmed_albums;
    std::vector<std::int64_t> m_confirmed_items;
};

} // namespace qv::media::catalog
