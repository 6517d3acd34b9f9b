/*
 * Catalogues music album by album: each bucket of track files is enriched from an album
 * information file, TIDAL, the files' own tags and the folder names, then written to the media
 * database with its tracks. MusicAlbumCataloguer::catalog walks the buckets, and catalog_one takes
 * each through begin_album, read_tracks, settle_genres and write_album. These steps share one
 * AlbumWork and depend on that order, as each reads what the earlier ones settled. Network
 * requests are kept out of open write transactions. Two ServiceState objects remember outages
 * across albums, and the ids of albums saved or kept go into the confirmed lists.
 */
#include "media/catalog/music_albums.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "media/catalog/artwork.h"
#include "media/catalog/scan_writer.h"
#include "media/scrapers/audio_tags.h"
#include "media/scrapers/json_fields.h"
#include "media/scrapers/music_cache.h"
#include "media/scrapers/music_provider_settings.h"
#include "storage/formats/multipart_group.h"
#include "storage/media/images.h"
#include "storage/media/items.h"
#include "storage/media/media_settings.h"
#include "storage/media/music.h"

namespace qv::media::catalog {

namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
using nlohmann::json;

auto logger()
{
    return log::get("media_scanner");
}

// Three outages in a row switch a service off; an answer in between starts the count again.
constexpr int kUnreachableLimit = 3;
// All in lower case because is_music_cover_name lowers the name before it compares. The order
// expresses no preference: music_cover_from_rows takes the first row whose name is in the list.
constexpr std::array<std::string_view, 5> kCoverNames = {"album.jpg", "cover.jpg", "front.jpg", "cover.jpeg",
                                                          "folder.jpg"};
// Tried in this order as exact names on disk, hence the two spellings that differ only in case,
// which a case-sensitive file system keeps apart.
constexpr std::array<std::string_view, 4> kAlbumInfoFiles = {"albuminfo.txt", "AlbumInfo.txt", "album_info.txt",
                                                              "album info.txt"};
constexpr const char* kTidalWebAlbumPath = "/browse/album/";

// The first 18 hex digits, 72 bits, of the SHA-256. Album message ids and cache folders are built
// from it, so a change in length or hash would stop stored album items from being found by their
// message id.
std::string hex18(std::string_view text)
{
    return crypto::to_hex(crypto::sha256(text)).substr(0, 18);
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

std::string lower(std::string_view text)
{
    return text::to_lower(text::trim_unicode(text));
}

// The value that wins is returned trimmed, and one made only of spaces counts as missing. This is
// the tool for every order of preference below: the earlier argument wins. All arguments are
// evaluated, whichever is chosen.
std::string first_of(std::initializer_list<std::string> values)
{
    for (const auto& value : values)
        if (!trimmed(value).empty())
            return trimmed(value);
    return {};
}

// Reads the first run of digits and ignores the rest: "12 tracks" gives 12 and "2001-05-04" gives
// 2001. Text without digits gives nothing.
std::optional<int> first_digits(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] < '0' || text[at] > '9'))
        ++at;
    std::size_t end = at;
    // At most nine digits are taken, so the value always fits an int and stoi cannot overflow.
    while (end < text.size() && end - at < 9 && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == at)
        return std::nullopt;
    return std::stoi(std::string(text.substr(at, end - at)));
}

// Reads numbers that arrive in mixed forms. Fractions are cut toward zero, so 3.9 gives 3. A
// string must consist of digits alone: " 7 " gives 7, while "3/12" and "-1" give nothing, as do
// booleans and null.
std::optional<std::int64_t> json_int(const json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return static_cast<std::int64_t>(value.get<double>());
    if (value.is_string()) {
        const auto text = trimmed(value.get<std::string>());
        // Fewer than twelve digits always fit 64 bits, so stoll cannot throw here.
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            text.size() < 12)
            return std::stoll(text);
    }
    return std::nullopt;
}

json optional_json(const std::optional<int>& value)
{
    return value ? json(*value) : json(nullptr);
}

json optional_json(const std::optional<double>& value)
{
    return value ? json(*value) : json(nullptr);
}

// Reads a key without ever adding it, unlike the non-const operator[]. A missing key or a value
// that is not an object gives a shared null, so look-ups can be nested freely. The result refers
// into the object passed in and must not outlive it.
const json& at(const json& object, const char* key)
{
    static const json null_value;
    if (!object.is_object())
        return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

std::string text_at(const json& object, const char* key)
{
    return row_get(object, key);
}

std::string yes_no(bool value)
{
    return value ? "sì" : "no";
}

std::string joined(const std::vector<std::string>& values)
{
    std::string out;
    for (const auto& value : values)
        out += (out.empty() ? "" : ", ") + value;
    return out;
}

json as_list(const std::vector<std::string>& values)
{
    json out = json::array();
    for (const auto& value : values)
        out.push_back(value);
    return out;
}

std::optional<double> seconds_of(const json& value)
{
    // Null means "unknown" and is kept from the duration parser, so callers can go on to their
    // next source.
    if (value.is_null())
        return std::nullopt;
    return scrapers::tidal_duration_seconds(value);
}

// Whole minutes, rounded down: 259 seconds give 4 and 59 seconds give 0. An unknown, zero or
// negative length gives null, which keeps "unknown" distinct from a very short track.
json runtime_minutes(const std::optional<double>& seconds)
{
    if (!seconds || *seconds <= 0)
        return nullptr;
    return static_cast<std::int64_t>(*seconds / 60.0);
}

/// UTF-8 with the bytes that do not decode left out.
std::string without_undecodable(std::string_view bytes)
{
    const std::string valid = text::valid_utf8(bytes);
    // Text that was valid already is returned as it is, so a replacement character really present
    // in the file survives. Only when decoding changed something are those characters removed.
    if (valid.size() == bytes.size() && valid == bytes)
        return valid;
    return text::replace_all_literal(text::cached_regex("\uFFFD"), valid, "");
}

/// A provider's state in one run: an outage is reported once, and after kUnreachableLimit in a row, or a
/// refusal, the service is asked no more.
struct ServiceState
{
    bool off = false;
    bool reported = false;
    int streak = 0;

    /// True when the failure should be reported now.
    bool failed(bool refused)
    {
        // A refusal switches the service off at once and, through the short circuit, without
        // touching the streak. Otherwise the third outage in a row does it.
        if (refused || ++streak >= kUnreachableLimit)
            off = true;
        // The flag is never cleared, so later outages of the same service stay silent in the log
        // and the job report even after it has answered in between.
        if (reported)
            return false;
        reported = true;
        return true;
    }
    // Resets only the streak: a service that is off stays off, and one already reported is not
    // reported again.
    void answered() { streak = 0; }
};

// The outcome "failed" is left out on purpose of the count: the callers treat it as trouble with
// one album, so it neither lengthens the streak nor turns the service off.
bool outage(scrapers::ScrapeOutcome outcome)
{
    return outcome == scrapers::ScrapeOutcome::unreachable || outcome == scrapers::ScrapeOutcome::refused;
}

/// Each track item hung under the album item, with its own metadata.
void write_track_rows(storage::sqlite::Database& conn,
                      const std::vector<json>& records,
                      std::int64_t album_item,
                      const std::string& album_title,
                      const std::optional<int>& year)
{
    std::vector<std::int64_t> items;
    for (const auto& r : records) {
        // Records without a stored item have null here and are passed over; they have no item to
        // carry metadata or a parent. The fields read with r[...] must exist, since the records
        // are const and a missing key cannot be created; read_tracks sets them all.
        const auto track_item = json_int(r["item_id"]);
        if (!track_item || *track_item <= 0)
            continue;
        items.push_back(*track_item);
        sm::upsert_metadata(conn,
                            *track_item,
                            "music-local",
                            json{{"provider_id", r["isrc"]},
                                 {"runtime", runtime_minutes(seconds_of(r["duration"]))},
                                 {"extra",
                                  {{"title", r["title"]},
                                   {"artist", r["artist_name"]},
                                   {"album", album_title},
                                   {"track_number", r["track_number"]},
                                   {"disc_number", r["disc_number"]},
                                   {"genre", r["genre"]},
                                   {"year", optional_json(year)},
                                   {"format", r["format"]},
                                   {"codec", r["codec"]},
                                   {"bitrate", r["bitrate"]},
                                   {"sample_rate", r["sample_rate"]}}}});
    }
    // Hangs all collected tracks under the album in one call, after their metadata is written.
    sm::set_media_items_parent(conn, items, album_item);
}

} // namespace

// ---- small rules

void MusicCounts::add(const MusicCounts& other)
{
    albums += other.albums;
    skipped_albums += other.skipped_albums;
    tracks += other.tracks;
    tidal_matches += other.tidal_matches;
    tag_fallbacks += other.tag_fallbacks;
    genre_matches += other.genre_matches;
    errors += other.errors;
}

// Sets only these keys and leaves others in the object alone.
void MusicCounts::write_to(json& into) const
{
    into["albums"] = albums;
    into["skipped_albums"] = skipped_albums;
    into["tracks"] = tracks;
    into["tidal_matches"] = tidal_matches;
    into["tag_fallbacks"] = tag_fallbacks;
    into["genre_matches"] = genre_matches;
    into["errors"] = errors;
}

// A TIDAL id takes precedence over the folder, so two folders holding the same release get one
// key. An id of "12345" gives "tidal:12345"; an empty or blank one gives "folder:" and the album
// key.
std::string music_album_catalog_key(std::string_view album_key, std::string_view tidal_album_id)
{
    const auto tidal = trimmed(tidal_album_id);
    return tidal.empty() ? "folder:" + std::string(album_key) : "tidal:" + tidal;
}

bool is_music_cover_name(std::string_view name)
{
    const auto lowered = text::to_lower(name);
    return std::find(kCoverNames.begin(), kCoverNames.end(), lowered) != kCoverNames.end();
}

// Built from the album key alone, never from the TIDAL id. An album that gains an id later
// therefore keeps its item, and stored_album can find it by this value.
std::string music_album_message_id(std::string_view album_key)
{
    return "album:" + hex18(album_key);
}

json AlbumInfo::to_json() const
{
    return json{{"album_title", album_title},
                {"artist_name", artist_name},
                {"tidal_album_id", tidal_album_id},
                {"year", optional_json(year)},
                {"release_date", release_date},
                {"track_count", optional_json(track_count)},
                {"disc_count", optional_json(disc_count)},
                {"label", label},
                {"copyright", copyright},
                {"genre", genre},
                {"raw_text", raw_text}};
}

// Reads "key: value" or "key = value" lines with keys in any case, then fills a missing TIDAL id
// or year by searching the whole text. Unknown keys are ignored, and when a key is repeated the
// last value that is not empty stands.
AlbumInfo parse_music_albuminfo_text(std::string_view text)
{
    AlbumInfo info;
    info.raw_text = std::string(text);
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto stripped = trimmed(line);
        if (stripped.empty() || stripped[0] == '#' || stripped[0] == ';')
            continue;
        // The colon is tried first and "=" only when there is none, so "Title: A=B" gives the
        // value "A=B".
        auto split = stripped.find(':');
        if (split == std::string::npos)
            split = stripped.find('=');
        if (split == std::string::npos)
            continue;
        const auto key = lower(stripped.substr(0, split));
        const auto value = trimmed(stripped.substr(split + 1));
        // A key with nothing after it must not erase a value found on an earlier line.
        if (value.empty())
            continue;
        if (key == "album" || key == "album title" || key == "title")
            info.album_title = value;
        else if (key == "artist" || key == "albumartist" || key == "album artist")
            info.artist_name = value;
        else if (key == "album id" || key == "albumid" || key == "tidal album id" || key == "tidal_album_id")
            info.tidal_album_id = value;
        else if (key == "year")
            info.year = first_digits(value);
        else if (key == "date" || key == "release date" || key == "releasedate")
            info.release_date = value;
        else if (key == "number of tracks" || key == "numberoftracks")
            info.track_count = first_digits(value);
        else if (key == "number of volumes" || key == "numberofvolumes")
            info.disc_count = first_digits(value);
        else if (key == "label")
            info.label = value;
        else if (key == "copyright")
            info.copyright = value;
        else if (key == "genre" || key == "genres")
            info.genre = value;
    }
    // Falls back to the first run of five or more digits that stands on its own: in "2019, 12
    // tracks, 7654321" it finds 7654321. The minimum length keeps years and track numbers out. The
    // search covers the raw text, so it also sees the comment lines skipped above.
    if (info.tidal_album_id.empty())
        if (const auto found = text::cached_regex(R"((?<!\d)\d{5,}(?!\d))").search(info.raw_text))
            info.tidal_album_id = std::string(found->group(0));
    // Accepts a lone four-digit number beginning with 19 or 20; the digits inside 120195 do not
    // match because of the checks on both sides.
    if (!info.year)
        if (const auto found = text::cached_regex(R"((?<!\d)(?:19|20)\d{2}(?!\d))").search(info.raw_text))
            info.year = std::stoi(std::string(found->group(0)));
    return info;
}

// Looks only in the folder of the path given and returns the first file that can be read. Nothing
// is returned for an empty path, which is how tracks without a file on disk arrive.
std::optional<AlbumInfo> music_albuminfo_for_folder(const std::string& first_track_real_path)
{
    if (first_track_real_path.empty())
        return std::nullopt;
    std::error_code ec;
    const fs::path real(first_track_real_path);
    // The path may be a folder itself, in which case it is searched directly. The overload with an
    // error code reports a missing path as "not a directory" instead of throwing.
    const fs::path folder = fs::is_directory(real, ec) ? real : real.parent_path();
    for (const auto name : kAlbumInfoFiles) {
        const fs::path file = folder / std::string(name);
        if (!fs::is_regular_file(file, ec))
            continue;
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A file that cannot be opened is logged and the next name is tried. An empty file still
        // counts as found and gives an AlbumInfo with no fields set.
        if (!in && !in.eof()) {
            logger()->debug("albuminfo non leggibile per {}: {}", file.string(), "lettura fallita");
            continue;
        }
        return parse_music_albuminfo_text(without_undecodable(text.str()));
    }
    return std::nullopt;
}

// Any number but zero is true. Text is true only when it equals one of the listed words after
// trimming and lower-casing, so "no", "0" and unknown words are false, as are null, lists and
// objects.
bool truthy_text(const json& value)
{
    std::string text;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (!value.is_string())
        return false;
    text = lower(value.get<std::string>());
    for (const char* word : {"1", "e", "y", "si", "yes", "true", "explicit", "sì"})
        if (text == word)
            return true;
    return false;
}

// Combines folder flags, the audio_quality tag and the extension. A flag has to match as a whole
// letter, in either case, whereas the tag is searched for words inside it, so "HIRES_LOSSLESS"
// marks a master.
MusicQuality music_quality_from_flags(const std::vector<std::string>& flags, const json& tags, std::string_view ext)
{
    std::set<std::string> upper;
    for (const auto& flag : flags)
        upper.insert(text::to_upper_ascii(flag));
    MusicQuality out;
    const std::string quality = trimmed(text_at(tags, "audio_quality"));
    const auto lowered = text::to_lower(quality);
    const auto has = [&](const char* word) { return lowered.find(word) != std::string::npos; };
    out.is_master = upper.contains("M") || has("master") || has("hires") || has("hi-res");
    out.is_atmos = upper.contains("A") || has("atmos") || has("dolby");
    out.is_explicit = upper.contains("E") || truthy_text(at(tags, "explicit"));
    std::string bare = text::to_lower_ascii(ext);
    if (!bare.empty() && bare[0] == '.')
        bare.erase(0, 1);
    // The label keeps the tag's own wording when there is one. Otherwise Atmos goes before master,
    // so a track flagged both ways reads "Dolby Atmos" while both booleans stay set. Failing
    // those, lossless extensions are named as such and others give their name, as ".mp3" gives
    // "MP3".
    if (!quality.empty())
        out.audio_quality = quality;
    else if (out.is_atmos)
        out.audio_quality = "Dolby Atmos";
    else if (out.is_master)
        out.audio_quality = "Master / HiRes";
    else if (bare == "wav" || bare == "alac" || bare == "flac")
        out.audio_quality = "Lossless";
    else
        out.audio_quality = text::to_upper_ascii(bare);
    return out;
}

// Flattens names, artist objects and lists of either into one list of artist objects without
// duplicates. The first occurrence wins, so callers put the source with the richest objects first.
json music_artist_payloads(const std::vector<json>& values)
{
    json out = json::array();
    std::set<std::string> seen;
    const auto keep = [&](json record) {
        // Duplicates are judged by the normalised name, and a name that normalises to nothing is
        // dropped.
        const auto key = norm_key(text_at(record, "name"));
        if (!key.empty() && seen.insert(key).second)
            out.push_back(std::move(record));
    };
    const auto candidate = [&](const json& value) {
        if (value.is_object()) {
            std::string name = first_of({text_at(value, "name"), text_at(value, "artist"), text_at(value, "title")});
            const auto names = sm::split_music_artist_names(json(name));
            // An object that names one artist keeps its other fields. If the name splits into
            // several, those fields cannot be assigned to any one of them, so just the names are
            // kept.
            if (names.size() == 1) {
                json copy = value;
                copy["name"] = names.front();
                keep(std::move(copy));
            } else {
                for (const auto& each : names)
                    keep(json{{"name", each}});
            }
        } else if (value.is_string()) {
            for (const auto& each : sm::split_music_artist_names(value))
                keep(json{{"name", each}});
        }
    };
    for (const auto& value : values) {
        // Lists are opened one level deep; a list inside a list is ignored by candidate.
        if (value.is_array())
            for (const auto& element : value)
                candidate(element);
        else
            candidate(value);
    }
    return out;
}

// Rows are tried in the order given and the first with a cover name wins. An empty object means
// none, which write_album tests before it tries the next folder.
json music_cover_from_rows(const std::vector<json>& rows)
{
    for (const auto& row : rows) {
        const auto name = first_of({text_at(row, "file_name"), text_at(row, "original_filename")});
        if (is_music_cover_name(name))
            return json{{"file_name", name},
                        {"file_channel_id", text_at(row, "file_channel_id")},
                        {"file_message_id", text_at(row, "file_message_id")}};
    }
    return json::object();
}

// Indexes the TIDAL tracks by disc and number so that read_tracks can match files to them. A track
// without a number is left out, a missing disc counts as 1, and if two tracks claim the same place
// the later one stays.
std::map<std::pair<std::int64_t, std::int64_t>, json> tidal_tracks_by_order(const json& tidal_album)
{
    std::map<std::pair<std::int64_t, std::int64_t>, json> out;
    for (const auto& track : scrapers::list_at(tidal_album, "tracks")) {
        const auto number = json_int(at(track, "track_number")).value_or(0);
        if (number == 0)
            continue;
        out[{json_int(at(track, "disc_number")).value_or(1), number}] = track;
    }
    return out;
}

std::vector<json> music_tidal_artist_genres(const json& tidal_album)
{
    std::vector<json> out;
    const json& details = scrapers::list_at(tidal_album, "artist_details");
    // One list or the other is used, never both: the plain artists serve only when there are no
    // detailed ones.
    const json& artists = details.empty() ? scrapers::list_at(tidal_album, "artists") : details;
    for (const auto& artist : artists)
        for (auto& genre : split_genres(at(artist, "genres")))
            out.emplace_back(std::move(genre));
    return out;
}

Result<std::string> download_music_image(http::HttpClient& http,
                                         std::string_view url,
                                         const fs::path& cache_dir,
                                         std::string_view album_key,
                                         std::string_view desired_name,
                                         const std::function<bool()>& cancelled)
{
    // No address is not an error: the result is an empty string, as for an image that has no local
    // copy.
    if (url.empty())
        return std::string();
    // Each album key has its own folder, so images with equal file names from different albums do
    // not overwrite each other. Without a key the address takes its place.
    const fs::path folder = cache_dir / "music" / hex18(album_key.empty() ? url : album_key);
    return download_image_file(
        http, url, folder, desired_name, cancelled, {"Download immagine musica annullato", "Immagine musica vuota"});
}

// ---- the album step

struct MusicAlbumCataloguer::Impl
{
    Impl(const sm::MediaDb& media_db,
         ScanWriter& scan_writer,
         const sm::MediaLibrary& lib,
         const SettingsMap& settings,
         const MusicServices& services,
         MusicRunControl& run_control,
         bool is_refresh)
        : media(media_db)
        , writer(scan_writer)
        , library(lib)
        , control(run_control)
        , refresh(is_refresh)
    {
        const auto text_or = [&](const char* key, const std::string& fallback) {
            const auto it = settings.find(key);
            return it == settings.end() ? fallback : it->second;
        };
        // The older of the two keys is consulted only when "music_scraper" is absent. If it is
        // present but blank, the default below applies and "music_provider" is not used.
        provider = lower(text_or("music_scraper", text_or("music_provider", "tidal+tags")));
        if (provider.empty())
            provider = "tidal+tags";
        // The provider name steers both sources. "tidal" and "tidal+tags" allow TIDAL and tags
        // alike, while "local" allows tags only. The separate settings can then switch either one
        // off.
        use_tidal = bool_setting(settings, "music_use_tidal_album_id", true) && provider.starts_with("tidal");
        use_tags = bool_setting(settings, "music_use_local_tags", true) &&
                   (provider.find("tags") != std::string::npos || provider == "local" || provider == "tidal");
        use_cover = bool_setting(settings, "music_use_local_cover", true);
        // Either setting is enough to skip complete albums, but a refresh overrides both so that
        // each album is worked through again.
        skip_complete = (bool_setting(settings, "music_skip_complete_albums", true) ||
                         bool_setting(settings, "music_only_new_or_incomplete", true)) &&
                        !refresh;
        genre_fallback = bool_setting(settings, "music_use_genre_fallback", true);
        // Live mode needs the consent of both the global setting and this library; without either
        // one images are downloaded.
        live = bool_setting(settings, "tmdb_live_scraper_images", true) && library.live_scraper_images;
        // Has to be set before the scraper context below, which takes its image directory from it.
        cache_root = sm::safe_image_cache_dir(media, text_or("image_cache_dir", ""));
        // Used by write_album to build an album's web address when TIDAL's record brings none.
        // Endpoints handed in take precedence over those of the environment.
        tidal_web = services.tidal ? services.tidal->web : scrapers::tidal_endpoints_from_env().web;

        const auto cache = scrapers::media_db_music_cache(media);
        scrapers::ScraperContext context;
        context.language = text_or("metadata_language", "it");
        context.country = scrapers::music_country(settings);
        context.tmdb_api_key = text_or("tmdb_api_key", "");
        context.image_cache_dir = cache_root.string();
        scrapers::TidalRuntime tidal_runtime{services.tidal, services.clock, services.pacer};
        tidal = std::make_unique<scrapers::TidalMusicScraper>(
            context, scrapers::tidal_settings_from(settings), cache, tidal_runtime);
        genres = std::make_unique<scrapers::MusicBrainzScraper>(context,
                                                                cache,
                                                                scrapers::genre_request_interval(settings),
                                                                scrapers::GenreRuntime{services.genres, services.clock});
        http = std::make_unique<http::HttpClient>();
    }

    struct TidalLookUp
    {
        json album = json::object();
        bool wanted = false;   // a TIDAL id and TIDAL on
        // Wanted without happened is the case that matters: there was no answer, which must not be
        // mistaken for "TIDAL does not have this album".
        bool happened = false; // TIDAL answered (found or not)
    };

    TidalLookUp look_up_tidal(const std::string& id, int percent, MusicCounts& counts);
    std::vector<std::string> genre_fallback_for(const std::string& artist,
                                                const std::string& title,
                                                std::optional<int> year,
                                                int percent,
                                                bool& asked);
    /// The stored album of the bucket and its item, when one is there.
    std::optional<sm::StoredMusicAlbum> stored_album(const MusicAlbumBucket& bucket, const std::string& tidal_id);
    void keep_stored(const MusicAlbumBucket& bucket, const sm::StoredMusicAlbum& stored);
    /// What one album's step settles, phase by phase.
    struct AlbumWork
    {
        // A copy owned by this step, because begin_album fills its gaps from the album information
        // file.
        MusicAlbumBucket bucket;
        std::optional<AlbumInfo> info;
        int percent = 0;
        // An empty object means no TIDAL data; the later steps read it through helpers that then
        // give blanks.
        json tidal = json::object();
        // Starts as the bucket's id and may be filled from a track's tags in read_tracks, after
        // the look-up has taken place.
        std::string tidal_id;
        std::string source;
        std::string title;
        std::string artist;
        std::optional<int> year;
        std::string release_date;
        std::vector<json> records;
        json first_tags = json::object();
        std::vector<json> tag_genres;
        std::vector<std::string> album_genres;
        // Stays empty until real genres are found, and then names where they came from.
        std::string genre_source;
        bool any_master = false;
        bool any_atmos = false;
        bool any_explicit = false;
    };
    void catalog_one(std::size_t index, std::size_t total, int start, int span, MusicAlbumBucket bucket,
                     const MusicRowsByFolder& image_rows, MusicCounts& counts);
    /// The album information, the skip test and TIDAL; false when the album is done with (skipped, kept
    /// as stored, or the run stopped).
    bool begin_album(AlbumWork& w, MusicCounts& counts);
    /// The track records: tags, the TIDAL track, titles, artists, quality and keys.
    void read_tracks(AlbumWork& w, MusicCounts& counts);
    /// The album's genres, the fallback and their propagation to the tracks.
    void settle_genres(AlbumWork& w, MusicCounts& counts);
    /// The cover, the downloads, then the album item, records, metadata, images and parents in one
    /// transaction.
    void write_album(AlbumWork& w, const MusicRowsByFolder& image_rows, int done, MusicCounts& counts);
    struct AlbumImage
    {
        std::string type;
        std::string url;
        std::string name;
        std::string local; // empty: registered by its address
    };
    /// The TIDAL cover and backdrop, downloaded into the image cache unless live.
    std::vector<AlbumImage> fetch_images(const std::string& cover_url,
                                         const std::string& background_url,
                                         const std::string& image_key,
                                         const std::string& title);

    // Gives the progress at the start of album i, counted from 1; i must not be 0, as the
    // subtraction is unsigned, and n must not be 0. Multiplying before dividing keeps small steps
    // from being lost. The cap at 99 leaves 100 for the end of the job.
    int percent_at(std::size_t i, std::size_t n, int start, int span) const
    {
        return std::min<int>(99, start + static_cast<int>((i - 1) * static_cast<std::size_t>(span) / n));
    }

    const sm::MediaDb& media;
    ScanWriter& writer;
    const sm::MediaLibrary& library;
    MusicRunControl& control;
    bool refresh;
    std::string provider;
    bool use_tidal = true;
    bool use_tags = true;
    bool use_cover = true;
    bool skip_complete = true;
    bool genre_fallback = true;
    bool live = true;
    fs::path cache_root;
    std::string tidal_web;
    std::unique_ptr<scrapers::TidalMusicScraper> tidal;
    std::unique_ptr<scrapers::MusicBrainzScraper> genres;
    std::unique_ptr<http::HttpClient> http;
    // Both states live as long as this object, so an outage met in one catalog call still holds in
    // the next one on the same cataloguer.
    ServiceState tidal_state;
    ServiceState genre_state;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Point at the outer object's lists. They are null until the constructor of
    // MusicAlbumCataloguer sets them, and keep_stored and write_album use them without a test.
    std::vector<std::int64_t>* confirmed_albums = nullptr;
    std::vector<std::int64_t>* confirmed_items = nullptr;
};

// Asks TIDAL for one album and turns each outcome into the two flags. Both stay false when TIDAL
// is not to be used or there is no id. After an outage, a failure or an earlier switch-off only
// wanted is set. An answer sets both, even when it holds no album.
MusicAlbumCataloguer::Impl::TidalLookUp
MusicAlbumCataloguer::Impl::look_up_tidal(const std::string& id, int percent, MusicCounts& counts)
{
    TidalLookUp out;
    if (!use_tidal || id.empty() || !tidal->enabled())
        return out;
    out.wanted = true;
    if (tidal_state.off) {
        ++counts.errors; // a look-up the outage kept from happening
        return out;
    }
    scrapers::ScrapeResult answer;
    try {
        answer = tidal->album(id, control.stop_token());
    } catch (const scrapers::TidalTokenError& e) {
        // Trouble with the token is turned into an ordinary outcome, so a refused or unreachable
        // login counts toward the same outage rules as the album request.
        answer.outcome = e.outcome();
        answer.reason = e.what();
        answer.status = e.status();
    }
    if (outage(answer.outcome)) {
        // Counted for every album affected, whereas the message below appears once.
        ++counts.errors;
        if (tidal_state.failed(answer.outcome == scrapers::ScrapeOutcome::refused)) {
            logger()->warn("TIDAL non raggiungibile: {}", answer.reason);
            control.report(percent, "[ERR] TIDAL non raggiungibile: " + answer.reason);
        }
        return out;
    }
    if (answer.outcome == scrapers::ScrapeOutcome::failed) {
        // A request cut short by a stop can come back as a failure; it is not counted or reported
        // as an error.
        if (control.stopped())
            return out;
        ++counts.errors;
        logger()->warn("TIDAL album {} non disponibile: {}", id, answer.reason);
        control.report(percent, fmt::format("[ERR] Errore: TIDAL album {}: {}", id, answer.reason));
        return out;
    }
    // Finding no album is still an answer, so it ends a streak of outages.
    tidal_state.answered();
    out.happened = true;
    if (!answer.record.empty()) {
        out.album = std::move(answer.record);
        ++counts.tidal_matches;
        control.report(percent, "[TIDAL] Metadati: OK");
    } else {
        control.report(percent, "[TIDAL] Metadati: non trovati");
    }
    return out;
}

// Asks the genre services for one album. The flag asked becomes true only when they answered,
// which tells an empty answer from none at all. Trouble here never touches the error count, as the
// album can be saved without a genre.
std::vector<std::string> MusicAlbumCataloguer::Impl::genre_fallback_for(
    const std::string& artist, const std::string& title, std::optional<int> year, int percent, bool& asked)
{
    asked = false;
    if (genre_state.off)
        return {};
    const auto answer = genres->genres_for_album(artist, title, year, control.stop_token());
    if (outage(answer.outcome)) {
        if (genre_state.failed(answer.outcome == scrapers::ScrapeOutcome::refused)) {
            logger()->warn("iTunes/MusicBrainz non raggiungibili: {}", answer.reason);
            control.report(percent, "[ERR] iTunes/MusicBrainz non raggiungibili: " + answer.reason);
        }
        return {};
    }
    // Trouble with a single album goes to the debug log only; the service stays on for the next
    // one.
    if (answer.outcome == scrapers::ScrapeOutcome::failed) {
        logger()->debug("Recupero genere musicale fallito per {} - {}: {}", artist, title, answer.reason);
        return {};
    }
    genre_state.answered();
    asked = true;
    return answer.genres;
}

// Searches from the surest clue to the weakest: the item the bucket already knows, the virtual
// item derived from the album key, and last the TIDAL id, which can find the album when its folder
// key has changed. An item without an album record does not end the search.
std::optional<sm::StoredMusicAlbum> MusicAlbumCataloguer::Impl::stored_album(const MusicAlbumBucket& bucket,
                                                                             const std::string& tidal_id)
{
    auto& conn = writer.reader();
    if (bucket.album_item_id > 0)
        if (auto found = sm::find_music_album_by_item(conn, library.id, bucket.album_item_id))
            return found;
    SQLite::Statement item(conn,
                           "SELECT id FROM media_items WHERE library_id = ? AND file_channel_id = ? AND "
                           "file_message_id = ?");
    item.bind(1, library.id);
    item.bind(2, std::string(storage::VIRTUAL_CHANNEL_ID));
    item.bind(3, music_album_message_id(bucket.album_key));
    if (item.executeStep())
        if (auto found = sm::find_music_album_by_item(conn, library.id, item.getColumn(0).getInt64()))
            return found;
    return sm::find_music_album_by_tidal_id(conn, library.id, tidal_id);
}

// Confirms an album that is left as it was, so the caller can tell it from one that has vanished.
// The tracks are hung under the stored item again, since files found in this run may not have a
// parent yet.
void MusicAlbumCataloguer::Impl::keep_stored(const MusicAlbumBucket& bucket, const sm::StoredMusicAlbum& stored)
{
    confirmed_albums->push_back(stored.id);
    if (stored.item_id > 0) {
        confirmed_items->push_back(stored.item_id);
        std::vector<std::int64_t> items;
        for (const auto& track : bucket.tracks)
            if (track.item_id > 0)
                items.push_back(track.item_id);
        sm::set_media_items_parent(writer.conn(), items, stored.item_id);
    }
    // The caller leaves the album right after this, so the change of parents is written out here
    // and not held open during the next album's requests.
    writer.flush();
}

bool MusicAlbumCataloguer::Impl::begin_album(AlbumWork& w, MusicCounts& counts)
{
    auto& bucket = w.bucket;
    const int percent = w.percent;
    // The information file is searched only beside the bucket's first track.
    const std::string first_real = bucket.tracks.empty() ? std::string() : bucket.tracks.front().real_file_path;
    w.info = music_albuminfo_for_folder(first_real);
    const auto& info = w.info;
    if (info) {
        // The file only fills gaps in the bucket. This matters for the completeness query and the
        // stored album look-up below, which go by the bucket's values.
        if (bucket.tidal_album_id.empty())
            bucket.tidal_album_id = info->tidal_album_id;
        if (bucket.album_title.empty())
            bucket.album_title = info->album_title;
        if (bucket.artist_name.empty())
            bucket.artist_name = info->artist_name;
        if (!bucket.year)
            bucket.year = info->year;
    }
    if (skip_complete) {
        // An unknown year is passed as 0.
        sm::CompleteAlbumQuery query{bucket.tidal_album_id, bucket.artist_name, bucket.album_title, bucket.year.value_or(0)};
        // A complete album is skipped only when its own row is found again: a run confirms what it skips.
        if (sm::music_album_is_complete(writer.reader(), library.id, query))
            if (const auto stored = stored_album(bucket, bucket.tidal_album_id)) {
                keep_stored(bucket, *stored);
                ++counts.skipped_albums;
                control.report(percent,
                               "[SKIP] Album già completo: " + first_of({bucket.album_title, bucket.album_key}));
                return false;
            }
    }
    control.report(percent, "[Musica] Artista: " + first_of({bucket.artist_name, "Artista sconosciuto"}));
    control.report(percent, "[Musica] Album: " + first_of({bucket.album_folder, bucket.album_title, bucket.album_key}));
    auto& tidal_id = w.tidal_id;
    tidal_id = bucket.tidal_album_id;
    if (!tidal_id.empty())
        control.report(percent, "[TIDAL] ID trovato: " + tidal_id);
    auto& source = w.source;
    source = first_of({bucket.source, "folder"});

    TidalLookUp look;
    if (!tidal_id.empty()) {
        look = look_up_tidal(tidal_id, percent, counts);
        // Has to be tested before the result is used: a look-up cut short leaves an empty album,
        // and going on would overwrite stored TIDAL data with tags and folder names.
        if (control.stopped())
            return false; // the album in hand stays as it was
        if (look.wanted && !look.happened) {
            // No answer this time: an album already catalogued from TIDAL keeps what it had.
            if (const auto stored = stored_album(bucket, tidal_id); stored && stored->source == "tidal") {
                keep_stored(bucket, *stored);
                control.report(percent, "[TIDAL] Non interrogato: conservo l'album già catalogato.");
                return false;
            }
        }
    } else {
        control.report(percent, "[WARN] Nessun ID TIDAL, uso tag/cartelle");
    }
    w.tidal = std::move(look.album);
    const json& ta = w.tidal;
    if (!ta.empty())
        source = "tidal";

    // TIDAL goes first, then the information file, then what the folders gave. The file is named
    // again ahead of the bucket, so its title wins even where the bucket already had one. The
    // artist and the year follow the same order.
    w.title = first_of({scrapers::text_of(ta, "title"), info ? info->album_title : "", bucket.album_title,
                                  "Album senza titolo"});
    w.artist = first_of({scrapers::text_of(ta, "artist"), info ? info->artist_name : "", bucket.artist_name,
                                   "Artista sconosciuto"});
    auto& year = w.year;
    // A year of zero or less is treated as unknown so that the next source gets its turn.
    if (const auto y = json_int(at(ta, "year")); y && *y > 0)
        year = static_cast<int>(*y);
    if (!year && info && info->year)
        year = info->year;
    if (!year)
        year = bucket.year;
    // The year alone stands in for a missing date, for example "1999".
    w.release_date = first_of({scrapers::text_of(ta, "release_date"), info ? info->release_date : "",
                                         year ? std::to_string(*year) : ""});

    return true;
}

void MusicAlbumCataloguer::Impl::read_tracks(AlbumWork& w, MusicCounts& counts)
{
    auto& bucket = w.bucket;
    const int percent = w.percent;
    const json& ta = w.tidal;
    auto& title = w.title;
    auto& artist = w.artist;
    auto& year = w.year;
    auto& release_date = w.release_date;
    auto& tidal_id = w.tidal_id;
    auto& records = w.records;
    auto& first_tags = w.first_tags;
    auto& tag_genres = w.tag_genres;
    // Sorts a copy, because write_album later takes the first track of the bucket's own order to
    // find a cover.
    auto ordered = bucket.tracks;
    // Orders by disc, number and file name. A track without a number gets 999999 and so comes
    // after the numbered ones of its disc.
    std::stable_sort(ordered.begin(), ordered.end(), [](const MusicTrackEntry& a, const MusicTrackEntry& b) {
        const auto key = [](const MusicTrackEntry& t) {
            return std::make_tuple(t.track.disc_number, t.track.track_number.value_or(999999), t.file_name);
        };
        return key(a) < key(b);
    });
    const auto tidal_tracks = tidal_tracks_by_order(ta);
    auto& any_master = w.any_master;
    auto& any_atmos = w.any_atmos;
    auto& any_explicit = w.any_explicit;
    const bool tidal_explicit = truthy_text(at(ta, "explicit"));
    for (const auto& entry : ordered) {
        json tags = json::object();
        // Tags are read from the file itself, so tracks without a path on disk rely on TIDAL and
        // the folder data.
        if (use_tags && !entry.real_file_path.empty()) {
            tags = scrapers::read_audio_tags(entry.real_file_path);
            if (!tags.empty()) {
                ++counts.tag_fallbacks;
                if (first_tags.empty())
                    first_tags = tags;
            }
        }
        // Comes too late for a look-up in this pass, but the id still enters the catalogue keys,
        // the TIDAL address and the album record.
        if (tidal_id.empty())
            tidal_id = trimmed(text_at(tags, "tidal_album_id"));
        if (const auto genre = text_at(tags, "genre"); !genre.empty())
            tag_genres.emplace_back(genre);
        // Without a tag or a positive folder value the disc is 1, the same default as in
        // tidal_tracks_by_order; the two must agree or tracks of single-disc albums would find no
        // match.
        const std::int64_t disc = json_int(at(tags, "disc_number")).value_or(entry.track.disc_number > 0 ? entry.track.disc_number : 1);
        std::optional<std::int64_t> number = json_int(at(tags, "track_number"));
        if (!number && entry.track.track_number)
            number = *entry.track.track_number;
        json tt = json::object();
        // Files are matched to TIDAL tracks by place alone. Without a number there is no match,
        // and the empty object makes the reads below fall through to their next source.
        if (number)
            if (const auto found = tidal_tracks.find({disc, *number}); found != tidal_tracks.end())
                tt = found->second;
        // For a track the file's own tags go before TIDAL, the reverse of the album title's order.
        // The file name without its extension is the last resort.
        const std::string track_title = first_of({text_at(tags, "title"), text_at(tt, "title"), entry.track.title,
                                                  file_stem(entry.file_name)});
        const std::string track_artist =
            first_of({text_at(tags, "artist"), text_at(tt, "artist"), entry.track.artist, artist});
        // The TIDAL artists come first because duplicates keep their first form, and theirs may
        // carry fields beyond the name.
        json artists = music_artist_payloads({at(tt, "artists"), at(tags, "artist"), json(entry.track.artist),
                                              json(track_artist)});
        // Keeps the list from being empty when no name survives the normalising.
        if (artists.empty())
            artists.push_back(json{{"name", track_artist}});
        // Tests the bucket, which does not change in this loop, so with several tagged tracks the
        // last one decides. The track artist of later files falls back on the new value.
        if (bucket.artist_name.empty())
            if (const auto a = trimmed(text_at(tags, "albumartist")); !a.empty())
                artist = a;
        if (bucket.album_title.empty())
            if (const auto a = trimmed(text_at(tags, "album")); !a.empty())
                title = a;
        // Used only when no earlier source gave a year. "1997-06-16" gives 1997 and also becomes
        // the release date; a date that does not begin with four digits is ignored.
        if (!year)
            if (const auto date = text_at(tags, "date");
                date.size() >= 4 && std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
                year = std::stoi(date.substr(0, 4));
                release_date = date;
            }
        std::vector<json> genre_sources{at(tags, "genre"), at(tt, "genres")};
        for (const auto& g : bucket.folder_genres)
            genre_sources.emplace_back(g);
        // The record below takes the first entry without a test, so merge_genres has to return at
        // least one, even when no source has a genre.
        const auto track_genres = merge_genres(genre_sources);
        const auto quality = music_quality_from_flags(bucket.quality_flags, tags, entry.ext);
        const std::string tidal_track_id = first_of({text_at(tt, "tidal_track_id"), text_at(tags, "tidal_track_id")});
        const std::string isrc = first_of({text_at(tags, "isrc"), text_at(tt, "isrc")});
        // Names the track by its strongest identity: the TIDAL track, then the ISRC in upper case,
        // then its place and title within the album. A missing number leaves its field empty, as
        // in "folder:K:1::" followed by the normalised title.
        std::string key;
        if (!tidal_track_id.empty())
            key = "tidal:" + tidal_track_id;
        else if (!isrc.empty())
            key = "isrc:" + text::to_upper_ascii(isrc);
        else
            key = music_album_catalog_key(bucket.album_key, tidal_id) + ":" + std::to_string(disc) + ":" +
                  (number ? std::to_string(*number) : std::string()) + ":" + norm_key(track_title);
        // The file's own length goes first, as it describes this very version; TIDAL and the
        // scanned value follow.
        std::optional<double> duration = seconds_of(at(tags, "duration"));
        if (!duration)
            duration = seconds_of(at(tt, "duration"));
        if (!duration)
            duration = entry.duration;
        std::string format = entry.ext;
        if (!format.empty() && format[0] == '.')
            format.erase(0, 1);
        // An album that TIDAL marks explicit marks all its tracks.
        const bool track_explicit = quality.is_explicit || truthy_text(at(tt, "explicit")) || tidal_explicit;
        any_master = any_master || quality.is_master;
        any_atmos = any_atmos || quality.is_atmos;
        any_explicit = any_explicit || track_explicit;
        // Keeps the inputs beside the chosen values. settle_genres later edits the genres entry
        // and adds genre_source to it.
        json raw{{"tags", tags.contains("raw") ? tags["raw"] : json::object()},
                 {"tidal", tt.contains("raw") ? tt["raw"] : tt},
                 {"genres", as_list(track_genres)},
                 {"composer", text_at(tags, "composer")},
                 {"copyright", text_at(tags, "copyright")},
                 {"label", text_at(tags, "label")},
                 {"quality_flags", as_list(bucket.quality_flags)}};
        // Every key is always set, with null or a default for what is unknown, because
        // settle_genres, write_album and write_track_rows read them without checking. The item id
        // is null for files that have no stored item.
        records.push_back(json{{"item_id", entry.item_id > 0 ? json(entry.item_id) : json(nullptr)},
                               {"title", track_title},
                               {"artist_name", track_artist},
                               {"artists", artists},
                               {"disc_number", disc},
                               {"track_number", number ? json(*number) : json(nullptr)},
                               {"duration", optional_json(duration)},
                               {"year", optional_json(year)},
                               {"genre", track_genres.front()},
                               {"tidal_track_id", tidal_track_id},
                               {"isrc", isrc},
                               {"explicit", track_explicit ? 1 : 0},
                               {"audio_quality", quality.audio_quality},
                               {"is_master", quality.is_master ? 1 : 0},
                               {"is_atmos", quality.is_atmos ? 1 : 0},
                               {"codec", text_at(tags, "codec")},
                               {"bitrate", json_int(at(tags, "bitrate")).value_or(0)},
                               {"sample_rate", json_int(at(tags, "sample_rate")).value_or(0)},
                               {"bit_depth", json_int(at(tags, "bit_depth")).value_or(0)},
                               {"format", text::to_upper_ascii(format)},
                               {"size", entry.size},
                               {"file_channel_id", entry.file_channel_id},
                               {"file_message_id", entry.file_message_id},
                               {"file_id", entry.file_id},
                               {"file_name", entry.file_name},
                               {"path", entry.path},
                               {"catalog_key", key},
                               {"raw", raw}});
    }
    control.report(percent, fmt::format("[FLAG] Master: {} | Atmos: {} | Explicit: {}", yes_no(any_master),
                                        yes_no(any_atmos), yes_no(any_explicit || tidal_explicit)));

}

void MusicAlbumCataloguer::Impl::settle_genres(AlbumWork& w, MusicCounts& counts)
{
    auto& bucket = w.bucket;
    const auto& info = w.info;
    const int percent = w.percent;
    const json& ta = w.tidal;
    auto& title = w.title;
    auto& artist = w.artist;
    auto& year = w.year;
    auto& records = w.records;
    auto& tag_genres = w.tag_genres;
    auto& album_genres = w.album_genres;
    auto& genre_source = w.genre_source;
    // The order sets the priority, as the first genre of the merged list is the one given to
    // tracks without their own: track tags, the TIDAL album, its artists, the information file,
    // then the folders.
    std::vector<json> genre_sources = tag_genres;
    for (const char* key : {"genres"})
        genre_sources.push_back(at(ta, key));
    for (auto& g : music_tidal_artist_genres(ta))
        genre_sources.push_back(std::move(g));
    if (info)
        genre_sources.emplace_back(info->genre);
    for (const auto& g : bucket.folder_genres)
        genre_sources.emplace_back(g);
    album_genres = merge_genres(genre_sources);
    // The merged list can consist of a placeholder alone, so its length says nothing; only
    // has_real_genres decides whether the outside services are needed.
    if (has_real_genres(as_list(album_genres))) {
        genre_source = "TIDAL/tag locali/artista/cartelle";
        control.report(percent, "[GENERE] Trovato da " + genre_source + ": " + joined(album_genres));
    } else if (genre_fallback) {
        control.report(percent, "[GENERE] TIDAL/tag/cartelle non hanno generi reali. Interrogo MusicBrainz/iTunes...");
        // Writes out pending work first, so that no transaction is held open while the services
        // are asked.
        writer.flush();
        bool asked = false;
        const auto found = genre_fallback_for(artist, title, year, percent, asked);
        if (!found.empty()) {
            std::vector<json> merged;
            for (const auto& g : found)
                merged.emplace_back(g);
            // The genres found go ahead of what was there, so the first of them becomes the
            // album's main genre.
            merged.push_back(as_list(album_genres));
            album_genres = merge_genres(merged);
            genre_source = "iTunes/MusicBrainz";
            ++counts.genre_matches;
            control.report(percent, "[GENERE] Recuperato da " + genre_source + ": " + joined(album_genres));
        } else {
            control.report(percent, "[GENERE] Nessun genere trovato: salvo come Senza genere.");
        }
    } else {
        control.report(percent, "[GENERE] Fallback MusicBrainz/iTunes disattivato: salvo come Senza genere.");
    }
    // Tracks with a real genre of their own keep it. The others get the album's first genre as
    // their main one and the merged list in their raw data, along with its source.
    if (has_real_genres(as_list(album_genres))) {
        int changed = 0;
        for (auto& r : records) {
            if (has_real_genres(r["genre"]))
                continue;
            r["genre"] = album_genres.front();
            r["raw"]["genres"] = as_list(merge_genres({r["raw"]["genres"], as_list(album_genres)}));
            // The generic word stands in if no source was recorded.
            r["raw"]["genre_source"] = genre_source.empty() ? "album" : genre_source;
            ++changed;
        }
        if (changed > 0)
            control.report(percent,
                           fmt::format("[GENERE] Propagato '{}' a {} tracce senza genere.", album_genres.front(), changed));
    }
}

std::vector<MusicAlbumCataloguer::Impl::AlbumImage> MusicAlbumCataloguer::Impl::fetch_images(
    const std::string& cover_url, const std::string& background_url, const std::string& image_key, const std::string& title)
{
    std::vector<AlbumImage> images;
    if (!cover_url.empty())
        images.push_back({"poster", cover_url, sm::media_sidecar_file_name(title, "cover", ".jpg"), {}});
    if (!background_url.empty())
        images.push_back({"backdrop", background_url, sm::media_sidecar_file_name(title, "backdrop", ".jpg"), {}});
    // In live mode nothing is downloaded and the images stay registered by their address.
    if (!live)
        for (auto& image : images) {
            // The suffix gives the backdrop a cache folder of its own, apart from the cover of the
            // same album.
            const auto key = image.type == "poster" ? image_key : image_key + ":background";
            const auto got = download_music_image(*http, image.url, cache_root, key, image.name,
                                                  [this] { return control.stopped(); });
            // A failed or cancelled download only brings a warning: the local path stays empty,
            // and write_album registers the image with its address alone.
            if (got.ok())
                image.local = *got;
            else if (image.type == "poster")
                logger()->warn("Download cover TIDAL fallito per {}: {}", title, got.error().message);
            else
                logger()->warn("Download backdrop TIDAL fallito per {}: {}", title, got.error().message);
        }
    return images;
}

void MusicAlbumCataloguer::Impl::write_album(AlbumWork& w,
                                             const MusicRowsByFolder& image_rows,
                                             int done,
                                             MusicCounts& counts)
{
    const bool any_explicit = w.any_explicit;
    const bool tidal_explicit = truthy_text(at(w.tidal, "explicit"));
    auto& bucket = w.bucket;
    const auto& info = w.info;
    const int percent = w.percent;
    const json& ta = w.tidal;
    const bool has_tidal = !ta.empty();
    auto& title = w.title;
    auto& artist = w.artist;
    auto& year = w.year;
    auto& release_date = w.release_date;
    auto& tidal_id = w.tidal_id;
    auto& source = w.source;
    auto& records = w.records;
    auto& first_tags = w.first_tags;
    auto& album_genres = w.album_genres;
    // Logical tracks: one per TIDAL track, ISRC, or disc, number and title.
    std::map<std::string, std::size_t> groups;
    // Finds files that are versions of one track. Twelve files of which two share an ISRC give
    // eleven logical tracks and one extra version. Only the number of groups is used afterwards.
    for (const auto& r : records) {
        std::string key = text_at(r, "tidal_track_id");
        if (key.empty())
            key = text::to_upper_ascii(text_at(r, "isrc"));
        if (key.empty())
            key = text_at(r, "disc_number") + ":" + text_at(r, "track_number") + ":" + norm_key(text_at(r, "title"));
        ++groups[key];
    }
    const std::size_t logical = groups.size();
    const std::size_t extra_versions = records.size() - logical;
    const json& details = scrapers::list_at(ta, "artist_details");
    // The detailed TIDAL artists come first so that their extra fields survive the removal of
    // duplicates.
    json album_artists = music_artist_payloads({details.empty() ? at(ta, "artists") : details,
                                                json(info ? info->artist_name : ""), at(first_tags, "albumartist"),
                                                json(artist)});
    if (album_artists.empty())
        album_artists.push_back(json{{"name", artist}});

    json cover = json::object();
    const std::string cover_url = scrapers::text_of(ta, "cover_url");
    const std::string background_url = scrapers::text_of(ta, "background_url");
    if (use_cover) {
        // Looks for a local cover among the bucket's own images, then in the album folder, then in
        // the folder of the first track, and stops at the first hit.
        cover = music_cover_from_rows(bucket.image_rows);
        const auto rows_of = [&](const std::string& folder) -> const std::vector<json>& {
            // Lets the lambda return a reference even for a folder without images.
            static const std::vector<json> none;
            const auto found = image_rows.find(folder);
            return found == image_rows.end() ? none : found->second;
        };
        if (cover.empty())
            cover = music_cover_from_rows(rows_of(first_of({bucket.album_folder_id, bucket.folder_id})));
        if (cover.empty() && !bucket.tracks.empty())
            cover = music_cover_from_rows(rows_of(bucket.tracks.front().folder_id));
        control.report(percent, "[IMG] Cover locale: " + yes_no(!cover.empty()));
        control.report(percent, "[IMG] Cover TIDAL: " + yes_no(!cover_url.empty()));
        control.report(percent, std::string("[IMG] Modalità: ") + (live ? "live" : "download"));
    }
    // A local cover is usable only with both halves of its file reference.
    const bool cover_ref = !text_at(cover, "file_channel_id").empty() && !text_at(cover, "file_message_id").empty();
    const bool artwork = !cover_url.empty() || !background_url.empty() ||
                         !scrapers::text_of(ta, "artist_picture_url").empty() ||
                         !scrapers::text_of(ta, "artist_background_url").empty() || cover_ref;
    const auto tidal_count = json_int(at(ta, "track_count"));
    // With 12 tracks declared by TIDAL and 11 records the album is incomplete and will be worked
    // through again by later runs. If TIDAL gives no count, having any record is enough.
    const bool tracks_complete =
        !records.empty() && (!tidal_count || *tidal_count <= static_cast<std::int64_t>(records.size()));
    // Artwork is demanded only of albums with TIDAL data; one built from tags and folders can be
    // complete without a picture.
    const bool complete = tracks_complete && (!has_tidal || artwork);
    std::optional<double> album_duration = seconds_of(at(ta, "duration"));
    // Adds up the known track lengths when TIDAL gives no total. With none known the duration
    // stays empty instead of becoming zero.
    if (!album_duration) {
        double sum = 0;
        bool any = false;
        for (const auto& r : records)
            if (r["duration"].is_number()) {
                sum += r["duration"].get<double>();
                any = true;
            }
        if (any)
            album_duration = sum;
    }
    std::vector<json> artist_genre_sources;
    // Only the first detailed artist adds genres of its own; the album's genres always follow.
    if (!details.empty())
        artist_genre_sources.push_back(at(details.front(), "genres"));
    artist_genre_sources.push_back(as_list(album_genres));
    std::string tidal_url = scrapers::text_of(ta, "tidal_url");
    if (tidal_url.empty() && !tidal_id.empty())
        tidal_url = tidal_web + kTidalWebAlbumPath + tidal_id;
    const std::string sort_title = artist + " - " + title;
    json folder_raw{{"artist_name", bucket.artist_name},
                    {"album", bucket.album_title},
                    {"album_folder", bucket.album_folder},
                    {"relative_parts", as_list(bucket.relative_parts)},
                    {"source_container", bucket.source_container}};

    // Downloads first: no transaction stays open across a request.
    const auto images = fetch_images(cover_url, background_url, first_of({tidal_id, bucket.album_key}), title);

    std::int64_t size_sum = 0;
    for (const auto& t : bucket.tracks)
        size_sum += t.size;
    // Taken only now that the downloads are over, so the writes below follow one another without
    // waiting on the network.
    auto& conn = writer.conn();
    // An item the bucket already knows is reused as it stands. Otherwise one is written under the
    // virtual channel and the key's message id, the pair stored_album searches for in a later run.
    std::int64_t item_id = bucket.album_item_id;
    if (item_id <= 0)
        item_id = sm::upsert_media_item(conn,
                                        library.id,
                                        json{{"type", "album"},
                                             {"title", title},
                                             {"original_title", title},
                                             {"sort_title", sort_title},
                                             {"year", optional_json(year)},
                                             {"parent_id", nullptr},
                                             {"folder_id", first_of({bucket.album_folder_id, bucket.folder_id})},
                                             {"file_channel_id", std::string(storage::VIRTUAL_CHANNEL_ID)},
                                             {"file_message_id", music_album_message_id(bucket.album_key)},
                                             {"file_id", ""},
                                             {"file_name", title},
                                             {"original_filename", title},
                                             {"path", bucket.path},
                                             {"source_path", ""},
                                             {"ext", ""},
                                             {"mime_type", "audio/album"},
                                             {"size", size_sum},
                                             {"hash", "album:" + bucket.album_key}});
    json album{{"item_id", item_id},
               {"title", title},
               {"sort_title", sort_title},
               {"artist_name", artist},
               {"artists", album_artists},
               {"year", optional_json(year)},
               {"release_date", release_date},
               {"tidal_album_id", tidal_id},
               {"track_count", tidal_count ? json(*tidal_count) : json(static_cast<std::int64_t>(records.size()))},
               {"duration", optional_json(album_duration)},
               {"label", first_of({scrapers::text_of(ta, "label"), info ? info->label : "", text_at(first_tags, "label")})},
               {"copyright", first_of({scrapers::text_of(ta, "copyright"), info ? info->copyright : "",
                                       text_at(first_tags, "copyright")})},
               {"explicit", (tidal_explicit || any_explicit) ? 1 : 0},
               {"genres", as_list(album_genres)},
               {"artist_genres", as_list(merge_genres(artist_genre_sources))},
               {"artist_picture_url", scrapers::text_of(ta, "artist_picture_url")},
               {"artist_background_url", scrapers::text_of(ta, "artist_background_url")},
               {"artist_biography", scrapers::text_of(ta, "artist_biography")},
               {"cover_url", cover_url},
               {"background_url", background_url},
               {"cover_file_channel_id", text_at(cover, "file_channel_id")},
               {"cover_file_message_id", text_at(cover, "file_message_id")},
               {"tidal_url", tidal_url},
               {"source", source},
               {"catalog_key", music_album_catalog_key(bucket.album_key, tidal_id)},
               {"source_container", bucket.source_container},
               {"complete", complete ? 1 : 0},
               {"raw", json{{"tidal", ta.contains("raw") ? ta["raw"] : json::object()},
                            {"albuminfo", info ? info->to_json() : json::object()},
                            {"folder", folder_raw},
                            {"first_tags", first_tags.contains("raw") ? first_tags["raw"] : json::object()}}}};
    // Has to run before the metadata, whose extra data carries the album id returned here.
    const auto album_id = sm::upsert_music_album_catalog(conn, library.id, album, records);
    control.report(percent,
                   fmt::format("[DB] Generi salvati: album={} | tracce={}", joined(album_genres), records.size()));
    sm::upsert_metadata(conn,
                        item_id,
                        has_tidal ? "tidal" : "music-local",
                        json{{"provider_id", tidal_id},
                             {"release_date", release_date},
                             {"runtime", runtime_minutes(album_duration)},
                             {"extra",
                              {{"title", title},
                               {"artist", artist},
                               {"music_album_id", album_id},
                               {"track_count", records.size()},
                               {"genres", as_list(album_genres)},
                               {"tidal_url", tidal_url}}}});
    // In live mode the registration is marked "remote_url" and has no local file, so the image is
    // known by its address.
    for (const auto& image : images)
        sm::upsert_image(conn,
                         item_id,
                         sm::ImageRegistration{image.type, image.local, "tidal", image.url, image.name,
                                               live ? "remote_url" : ""});
    // The local cover becomes the poster only when TIDAL has none, so the two do not compete. The
    // album record keeps its reference in either case.
    if (cover_url.empty() && cover_ref)
        sm::register_existing_image_file(conn,
                                         item_id,
                                         "poster",
                                         text_at(cover, "file_channel_id"),
                                         text_at(cover, "file_message_id"),
                                         first_of({text_at(cover, "file_name"), "cover.jpg"}),
                                         "quiverly-cover");
    write_track_rows(conn, records, item_id, title, year);
    // Committed together with this album's job row (catalog), or at a stop.
    confirmed_albums->push_back(album_id);
    confirmed_items->push_back(item_id);

    control.report(done, "[DB] Salvato: artista/album/tracce");
    if (extra_versions > 0)
        control.report(done, fmt::format("[DB] Versioni aggregate: {} file in {} tracce logiche",
                                         extra_versions + logical, logical));
    ++counts.albums;
    // Counts logical tracks, so two files of the same track add one.
    counts.tracks += static_cast<std::int64_t>(logical > 0 ? logical : records.size());
}

void MusicAlbumCataloguer::Impl::catalog_one(std::size_t index,
                                             std::size_t total,
                                             int start,
                                             int span,
                                             MusicAlbumBucket bucket,
                                             const MusicRowsByFolder& image_rows,
                                             MusicCounts& counts)
{
    // The index counts from 1. With a start of 20, a span of 60 and four albums, the second is
    // reported at 35 while in work and at 50 when saved.
    AlbumWork w;
    w.bucket = std::move(bucket);
    w.percent = percent_at(index, total, start, span);
    // Nothing more is done for an album that was skipped, kept or stopped; begin_album has already
    // confirmed those it kept.
    if (!begin_album(w, counts))
        return;
    read_tracks(w, counts);
    settle_genres(w, counts);
    write_album(w,
                image_rows,
                std::min<int>(99, start + static_cast<int>(index * static_cast<std::size_t>(span) / total)),
                counts);
}


MusicAlbumCataloguer::MusicAlbumCataloguer(const sm::MediaDb& media,
                                           ScanWriter& writer,
                                           const sm::MediaLibrary& library,
                                           const SettingsMap& settings,
                                           const MusicServices& services,
                                           MusicRunControl& control,
                                           bool refresh)
    : m_impl(std::make_unique<Impl>(media, writer, library, settings, services, control, refresh))
{
    // The implementation adds to the outer object's lists through these pointers, so they must be
    // set before the first call of catalog.
    m_impl->confirmed_albums = &m_confirmed_albums;
    m_impl->confirmed_items = &m_confirmed_items;
}

// Defined here because the unique_ptr needs the complete Impl type to destroy it.
MusicAlbumCataloguer::~MusicAlbumCataloguer() = default;

// Works through the buckets in map order and returns the counts of this call alone; the confirmed
// lists and service states carry on from earlier calls.
MusicCounts MusicAlbumCataloguer::catalog(const MusicBuckets& albums,
                                          const MusicRowsByFolder& image_rows,
                                          int start_percent,
                                          int end_percent)
{
    auto& d = *m_impl;
    MusicCounts counts;
    // Forces a span of at least 1: a range of 80 to 70 becomes 80 to 81.
    const int end = std::max(start_percent + 1, std::min(100, end_percent));
    const int span = end - start_percent;
    // Never 0, as it is the divisor in the progress sums.
    const std::size_t total = std::max<std::size_t>(1, albums.size());
    const std::string mode = d.refresh ? "refresh completo" : "incrementale";
    const std::string provider = d.use_tidal && d.tidal->enabled() ? "TIDAL + tag locali"
                                 : d.use_tags                     ? "tag locali"
                                                                  : d.provider;
    d.control.report(start_percent, "Musica: catalogazione album " + mode + ". Provider: " + provider + ".");
    std::size_t index = 0;
    for (const auto& [key, bucket] : albums) {
        ++index;
        // Tested before each album, so a stop or a pause that ends the run never leaves one half
        // begun here.
        if (d.control.stopped() || d.control.wait_if_paused(start_percent))
            break;
        d.catalog_one(index, total, start_percent, span, bucket, image_rows, counts);
        // An album cut short by a stop gets no job row, and the flush after the loop still runs.
        if (d.control.stopped())
            break;
        // The lower bound keeps the rate finite for a run that has barely begun. Time counts from
        // the creation of the implementation, and the rate covers saved albums, not skipped ones.
        const double seconds =
            std::max(0.1, std::chrono::duration<double>(std::chrono::steady_clock::now() - d.started).count());
        const int percent =
            std::min<int>(99, start_percent + static_cast<int>(index * static_cast<std::size_t>(span) / total));
        json extra = json::object();
        counts.write_to(extra);
        d.control.report_job(percent,
                             fmt::format("Musica: {}/{} album, {} tracce, {} saltati, {} TIDAL, {:.1f} album/s",
                                         index,
                                         total,
                                         counts.tracks,
                                         counts.skipped_albums,
                                         counts.tidal_matches,
                                         static_cast<double>(counts.albums) / seconds),
                             extra);
    }
    // Writes out what is still pending, after a full run and after a stop alike.
    d.writer.flush();
    return counts;
}

} // namespace qv::media::catalog
