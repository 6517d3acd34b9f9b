/*
 * Finds, downloads and records the pictures and theme songs that belong to scanned media. A
 * title's metadata yields image paths, which become full addresses, are fetched into a cache
 * folder unless the scan is live, and end as image rows written through the scan's database
 * connection. Writes are grouped into batches that open lazily with the first use of the
 * connection, and a download commits the open batch before it touches the network. Series art is
 * remembered by series key and type, so later episodes reuse the first result. A failed image
 * download is logged and the row is still written, with its address and an empty local path. The
 * free functions above the two classes also read image types from file names and look for theme
 * audio in nearby folders.
 */
#include "media/catalog/artwork.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/crypto/digest.h"
#include "base/http/http_client.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/logging.h"
#include "media/catalog/logical_rows.h"
#include "media/catalog/scan_writer.h"
#include "media/catalog/library_scan.h"
#include "media/scrapers/json_fields.h"
#include "media/scrapers/local_image_scraper.h"
#include "storage/media/images.h"
#include "storage/media/items.h"
#include "storage/media/media_name_parser.h"

namespace qv::media::catalog {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lower case with the leading dot, so callers must lower a suffix before comparing it.
constexpr std::array<std::string_view, 4> kImageSuffixes = {".jpg", ".jpeg", ".png", ".webp"};

// Ties one image type to the file name endings that mean it; unused places in the array are null
// and must be skipped.
struct SidecarNames
{
    const char* type;
    std::array<const char*, 3> suffixes;
};

// Endings include the dash and are in lower case, because they are compared with a lowered stem.
constexpr std::array<SidecarNames, 4> kSidecars = {{{"poster", {"-poster", "-cover", "-folder"}},
                                                    {"backdrop", {"-backdrop", "-fanart", "-background"}},
                                                    {"logo", {"-logo", nullptr, nullptr}},
                                                    {"thumb", {"-thumb", "-thumbnail", nullptr}}}};

// The order is the priority when files are probed by exact name: the specific names come before
// bare "theme" and "opening", so a folder holding both "main theme" and "theme" gives the first.
constexpr std::array<std::string_view, 19> kThemeStems = {
    "main theme",   "main-theme",    "show theme",   "show-theme",     "movie theme", "movie-theme", "theme-music",
    "series theme", "series-theme",  "tvshow theme", "tvshow-theme",   "opening theme", "intro",     "sigla",
    "theme",        "opening",       "movietheme",   "theme_music",    "tvshow_theme"};

auto logger()
{
    return log::get("media_scanner");
}



bool is_image_suffix(std::string_view suffix)
{
    return std::find(kImageSuffixes.begin(), kImageSuffixes.end(), suffix) != kImageSuffixes.end();
}

// The result is a stable name for a key or URL of whatever length and characters; 16 digits keep
// 64 bits of the digest.
std::string hex_prefix(std::string_view text, std::size_t digits)
{
    return crypto::to_hex(crypto::sha256(text)).substr(0, digits);
}



// The last check of ec matters: on failure file_size returns the largest unsigned value, which
// would pass the test for more than zero. Errors therefore count as "no such file".
bool non_empty_file(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec && fs::file_size(path, ec) > 0 && !ec;
}

// Symlinks and dot segments are resolved as far as the path exists; if that fails, the path is
// encoded as it was given.
std::string file_uri(const fs::path& path)
{
    std::error_code ec;
    auto resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        resolved = path;
    return "file://" + http::percent_encode(resolved.string(), "/");
}

} // namespace

std::string image_suffix(std::string_view path, std::string_view fallback)
{
    // The query goes first, since it may hold slashes and dots of its own: "/a/b.JPG?v=1.2" must
    // give ".jpg", not ".2".
    path = path.substr(0, path.find('?'));
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file name and not a suffix, so ".png" alone gives the fallback.
    if (dot == std::string_view::npos || dot == 0)
        return std::string(fallback);
    const auto suffix = text::to_lower_ascii(name.substr(dot));
    return is_image_suffix(suffix) ? suffix : std::string(fallback);
}

std::string series_bucket(std::string_view series_key)
{
    return "series-" + hex_prefix(series_key, 16);
}

std::string season_bucket(std::string_view season_key)
{
    return "season-" + hex_prefix(season_key, 16);
}

// The bucket is one folder level under "tmdb" that keeps equal file names of different items
// apart. The empty braces select the default failure texts.
Result<std::string> download_tmdb_image(http::HttpClient& http,
                                        std::string_view url,
                                        const fs::path& cache_dir,
                                        std::string_view bucket,
                                        std::string_view desired_name,
                                        const CancelCheck& cancelled)
{
    return download_image_file(http, url, cache_dir / "tmdb" / std::string(bucket), desired_name, cancelled, {});
}

Result<std::string> download_image_file(http::HttpClient& http,
                                        std::string_view url,
                                        const fs::path& folder,
                                        std::string_view desired_name,
                                        const CancelCheck& cancelled,
                                        const ImageDownloadTexts& texts)
{
    // An empty URL is a success with an empty path, so callers have to test the value as well as
    // ok().
    if (url.empty())
        return std::string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return Error(ErrorCode::io, "cartella immagini non creabile " + folder.string() + ": " + ec.message());
    const std::string suffix = image_suffix(url, ".jpg");
    // Just the last path component is kept, so a desired name cannot lead out of the folder:
    // "../../x.png" becomes "x.png". Names that leave nothing usable are replaced by a digest of
    // the URL.
    std::string name = fs::path(std::string(desired_name)).filename().string();
    if (name.empty() || name == "." || name == "..")
        name = hex_prefix(url, 16) + suffix;
    else if (!is_image_suffix(text::to_lower_ascii(fs::path(name).extension().string())))
        name = fs::path(name).stem().string() + suffix;
    // The target's name decides a cache hit, not the URL: a non-empty file under this name is
    // returned whatever address was asked for. An empty file does not count and is fetched again.
    const fs::path target = folder / name;
    if (non_empty_file(target))
        return target.string();
    // Each download writes a file of its own: two fetches of one image at once would otherwise write the
    // same ".part" file and could leave a mixed body under the final name.
    const auto unique = crypto::random_bytes(8);
    if (!unique.ok())
        return unique.error();
    // The scratch file lies in the target's own folder, so that the hard link and the rename below
    // stay within one directory.
    const fs::path scratch = folder / (name + "." + crypto::to_hex(unique.value()));

    http::Request request;
    request.url = std::string(url);
    request.total_timeout = std::chrono::milliseconds(30000);
    request.max_download_bytes = kMaxArtworkBytes;
    // The callback can only answer whether to go on, so these two flags keep the reason for a stop
    // and let the error branch below tell a cancel from an oversized body.
    bool too_large = false;
    bool stopped = false;
    std::uint64_t next_check = 0;
    const auto on_chunk = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        // The announced total is tested too, which ends an oversized transfer as soon as its
        // length is known. Exactly kMaxArtworkBytes is still accepted.
        if (received > kMaxArtworkBytes || (total && *total > kMaxArtworkBytes)) {
            too_large = true;
            return false;
        }
        // The cancel flag is read once per 256 KiB received, and before the first byte.
        if (received >= next_check) {
            // The next check counts from the bytes actually received, not from a fixed grid: a
            // call at 300000 bytes sets it to 562144.
            next_check = received + kArtworkChunkBytes;
            if (cancelled && cancelled()) {
                stopped = true;
                return false;
            }
        }
        return true;
    };
    const auto done = http.download(request, scratch, on_chunk);
    if (!done.ok()) {
        if (stopped)
            return Error(ErrorCode::canceled, std::string(texts.cancelled));
        if (too_large)
            return Error(ErrorCode::invalid_argument,
                         "immagine oltre " + std::to_string(kMaxArtworkBytes / (1024 * 1024)) + " MiB: " +
                             http::redact_url(url));
        return done.error().to_error();
    }
    // A transfer can succeed with no body. Such a file must not get the final name, and the caller
    // gets an error in place of a path.
    if (!non_empty_file(scratch)) {
        fs::remove(scratch, ec);
        return Error(ErrorCode::io, std::string(texts.empty));
    }
    // The first complete file keeps the name; a later one is dropped (an empty leftover is replaced).
    fs::create_hard_link(scratch, target, ec);
    // The link fails if the target exists, or if the file system has no hard links. A non-empty
    // target means another download finished first and its file is used; otherwise the rename puts
    // the scratch file in place, replacing an empty leftover.
    if (ec && !non_empty_file(target)) {
        ec.clear();
        fs::rename(scratch, target, ec);
        if (ec) {
            // Removal gets its own error code, because ec still holds the rename's failure for the
            // message.
            std::error_code ignored;
            fs::remove(scratch, ignored);
            return Error(ErrorCode::io, "immagine non salvabile " + target.string() + ": " + ec.message());
        }
        return target.string();
    }
    // After a successful link both names share the same data, so dropping the scratch name leaves
    // the target whole.
    fs::remove(scratch, ec);
    return target.string();
}

std::string best_tmdb_logo_path(const json& logos, std::string_view language)
{
    std::string wanted = text::to_lower_ascii(text::trim_ascii(language));
    if (wanted.empty())
        wanted = "it";
    if (!logos.is_array())
        return {};
    // Points into the caller's array, which is not changed while the loop runs, so no logo is
    // copied.
    const json* best = nullptr;
    std::array<double, 4> best_rank{};
    for (const auto& logo : logos) {
        if (!logo.is_object() || !logo.contains("file_path") || !logo["file_path"].is_string() ||
            logo["file_path"].get<std::string>().empty())
            continue;
        const auto lang_value = logo.value("iso_639_1", json());
        const std::string lang = lang_value.is_string() ? lang_value.get<std::string>() : std::string();
        // A null, missing or non-text language counts as none and ranks above a foreign one. When
        // the wanted language is English itself, it takes rank 3 at the first test.
        const double rank = lang == wanted ? 3 : lang == "en" ? 2 : lang.empty() ? 1 : 0;
        const std::array<double, 4> key{
            rank, scrapers::number_of(logo, "vote_average"), scrapers::number_of(logo, "vote_count"), scrapers::number_of(logo, "width")};
        // Arrays compare element by element, so language outweighs votes: for "it", an Italian
        // logo {3, 1.0, ...} beats an English one {2, 9.0, ...}. The strict comparison keeps the
        // earlier of two equals.
        if (!best || key > best_rank) {
            best = &logo;
            best_rank = key;
        }
    }
    return best ? (*best)["file_path"].get<std::string>() : std::string();
}

// Endings are tried first, then whole names. The extension is cut but not judged, so
// "Film-poster.txt" also gives a poster; a name that fits neither way gives nullopt.
std::optional<SidecarImage> sidecar_image_info(std::string_view file_name)
{
    const auto dot = file_name.rfind('.');
    const std::string stem(dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot));
    const std::string lowered = text::to_lower(stem);
    for (const auto& sidecar : kSidecars)
        for (const char* suffix : sidecar.suffixes) {
            if (!suffix)
                continue;
            const std::string_view s(suffix);
            // Something must stand before the ending, so a file called just "-poster.jpg" is not
            // matched here.
            if (lowered.size() > s.size() && lowered.ends_with(s)) {
                // The base is cut from the original stem and keeps its case:
                // "Movie.Name.-Poster.jpg" leaves "Movie.Name.", which is trimmed to "Movie.Name".
                std::string_view base(stem);
                base = base.substr(0, stem.size() - s.size());
                const auto trim = [](char c) { return c == ' ' || c == '.' || c == '_' || c == '-'; };
                while (!base.empty() && trim(base.front()))
                    base.remove_prefix(1);
                while (!base.empty() && trim(base.back()))
                    base.remove_suffix(1);
                return SidecarImage{sidecar.type, std::string(base)};
            }
        }
    // Bare names describe the folder and so have an empty base. Logo and thumb have no bare form:
    // "logo.png" gives nullopt.
    if (lowered == "cover" || lowered == "folder" || lowered == "poster")
        return SidecarImage{"poster", {}};
    if (lowered == "fanart" || lowered == "backdrop" || lowered == "background")
        return SidecarImage{"backdrop", {}};
    return std::nullopt;
}

// Walks from the media's folder upwards. At each level it first probes exact names, then lists the
// folder for looser matches, so a loose match close by wins over an exact one higher up.
std::string theme_audio_url_for_local_path(const std::string& real_path, std::string_view file_name, bool series_mode)
{
    if (real_path.empty())
        return {};
    try {
        std::error_code ec;
        fs::path folder(real_path);
        if (fs::is_regular_file(folder, ec))
            folder = folder.parent_path();
        if (!fs::is_directory(folder, ec) || ec)
            return {};
        const auto& audio = MediaExtensions::current().audio;
        std::vector<std::string> stems(kThemeStems.begin(), kThemeStems.end());
        if (!file_name.empty()) {
            const auto dot = file_name.rfind('.');
            const std::string stem(dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot));
            // Two names tied to this title join the fixed ones, after them in priority: the raw
            // stem and its cleaned title, both followed by "-theme".
            stems.push_back(stem + "-theme");
            stems.push_back(storage::media::clean_title(stem) + "-theme");
        }
        std::vector<std::string> stem_keys;
        for (const auto& stem : kThemeStems)
            stem_keys.push_back(norm_key(stem));
        // Level 0 is the folder itself. For /lib/Show/S01/E01.mkv, series mode looks in S01, Show,
        // lib and the root; otherwise just S01 and Show are searched.
        const int ancestors = series_mode ? 3 : 1;
        for (int level = 0; level <= ancestors; ++level) {
            for (const auto& stem : stems)
                for (const auto& ext : audio) {
                    const auto candidate = folder / (stem + ext);
                    if (non_empty_file(candidate))
                        return file_uri(candidate);
                }
            // The count covers every listed entry, audio or not, which bounds the work in huge
            // folders. A theme song beyond the limit can then be found by exact name alone.
            std::size_t seen = 0;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end && seen < kThemeListingLimit;
                 it.increment(ec)) {
                ++seen;
                const auto& path = it->path();
                const auto ext = text::to_lower_ascii(path.extension().string());
                if (!audio.contains(ext) || !it->is_regular_file(ec) || ec) {
                    // The loop runs while ec is clear, so an error on one entry has to be reset or
                    // it would end the listing.
                    ec.clear();
                    continue;
                }
                const auto key = norm_key(path.stem().string());
                const bool named = std::find(stem_keys.begin(), stem_keys.end(), key) != stem_keys.end() ||
                                   key.find("theme") != std::string::npos || key.find("sigla") != std::string::npos;
                if (named && non_empty_file(path))
                    return file_uri(path);
            }
            // A folder that cannot be listed does not stop the climb to its parent.
            ec.clear();
            // The root is its own parent, and a relative path may run out of parents; either ends
            // the walk.
            if (!folder.has_parent_path() || folder.parent_path() == folder)
                break;
            folder = folder.parent_path();
        }
    } catch (const std::exception&) {
        return {};
    }
    return {};
}

// Works on a copy and leaves the input alone. An "extra" that is missing or not an object is
// replaced by an empty object, while an existing theme_audio_url wins over the new one.
json attach_theme_audio_url(const json& metadata, std::string_view url)
{
    if (!metadata.is_object() || metadata.empty() || url.empty())
        return metadata;
    json out = metadata;
    if (!out.contains("extra") || !out["extra"].is_object())
        out["extra"] = json::object();
    if (!out["extra"].contains("theme_audio_url"))
        out["extra"]["theme_audio_url"] = std::string(url);
    return out;
}

ScanWriter::ScanWriter(std::unique_ptr<storage::sqlite::Database> db)
    : m_db(std::move(db))
{}

// Rows since the last commit are rolled back, so a scan that wants to keep its last partial batch
// must call flush() first. Exceptions are swallowed because one leaving a destructor would end the
// program.
ScanWriter::~ScanWriter()
{
    if (!m_open)
        return;
    try {
        m_db->exec("ROLLBACK");
    } catch (const std::exception&) {
        // the connection closes with it
    }
}

// Opens the batch on first use, so callers should ask for the connection again after a flush: a
// reference kept from before still works but no longer starts a transaction. BEGIN IMMEDIATE takes
// SQLite's write lock at once, not at the first write.
storage::sqlite::Database& ScanWriter::conn()
{
    if (!m_open) {
        m_db->exec("BEGIN IMMEDIATE");
        m_open = true;
        m_rows = 0;
    }
    return *m_db;
}

// Counts one finished row and commits when the batch reaches kScanBatchRows. Without an open batch
// it does nothing.
void ScanWriter::row_done()
{
    if (m_open && ++m_rows >= kScanBatchRows)
        flush();
}

void ScanWriter::flush()
{
    if (!m_open)
        return;
    // If COMMIT throws, m_open stays true, so the destructor still tries to roll back.
    m_db->exec("COMMIT");
    m_open = false;
    m_rows = 0;
}

// The writer and the HTTP client are held by reference and must outlive the registrar.
ArtworkRegistrar::ArtworkRegistrar(ScanWriter& writer,
                                   http::HttpClient& http,
                                   std::string image_base,
                                   fs::path cache_root,
                                   ArtworkSwitches switches,
                                   std::string language,
                                   CancelCheck cancelled)
    : m_writer(writer)
    , m_http(http)
    , m_image_base(std::move(image_base))
    , m_cache_root(std::move(cache_root))
    , m_switches(switches)
    , m_language(std::move(language))
    , m_cancelled(std::move(cancelled))
{}

std::string ArtworkRegistrar::tmdb_url(std::string_view file_path) const
{
    if (file_path.starts_with("http://") || file_path.starts_with("https://"))
        return std::string(file_path);
    // TMDB paths start with a slash, so "/abc.jpg" gives the base followed by "/original/abc.jpg";
    // the base must not end in a slash.
    return m_image_base + "/original" + std::string(file_path);
}

// The failure text is a run-time format string and must fit the subject: two placeholders, for
// subject and message, when a subject is given, and one, for the message, when it is empty.
ArtworkRegistrar::Fetched ArtworkRegistrar::fetch(const std::string& url,
                                                  std::string_view bucket,
                                                  const std::string& name,
                                                  const std::string& failure_text,
                                                  std::string_view failure_subject)
{
    if (m_switches.live)
        return {};
    // Commits before the request, so that SQLite's write lock is not held through a slow transfer,
    // which may last up to 30 seconds.
    m_writer.flush();
    auto done = download_tmdb_image(m_http, url, m_cache_root, bucket, name, m_cancelled);
    if (!done.ok()) {
        if (failure_subject.empty())
            logger()->warn(fmt::runtime(failure_text), done.error().message);
        else
            logger()->warn(fmt::runtime(failure_text), failure_subject, done.error().message);
        return {};
    }
    if (done.value().empty())
        return {};
    // An image already in the cache counts here too, since the download function returns its path
    // in the same way.
    ++m_downloaded;
    return {done.value(), true};
}

// The local path may be empty, after a failed download or in a live scan; the row then still
// carries the address. Asking for the connection here starts a new batch if the fetch has
// committed the last one.
void ArtworkRegistrar::register_image(std::int64_t item_id,
                                      std::string_view type,
                                      const std::string& local_path,
                                      std::string_view provider,
                                      const std::string& url,
                                      const std::string& desired_name)
{
    storage::media::ImageRegistration image;
    image.image_type = std::string(type);
    image.local_path = local_path;
    image.provider = std::string(provider);
    image.url_original = url;
    image.desired_file_name = desired_name;
    image.source_type = m_switches.live ? "remote_url" : "";
    storage::media::upsert_image(m_writer.conn(), item_id, image);
}

namespace {

// An image named by the metadata, not yet fetched; the fallback suffix is used when its path has
// no known one.
struct TitleImage
{
    const char* type;
    std::string path;
    const char* fallback_suffix;
};

std::vector<TitleImage> title_images(const json& metadata, const ArtworkSwitches& switches, std::string_view language)
{
    const auto& extra = scrapers::object_at(metadata, "extra");
    std::vector<TitleImage> out;
    if (auto path = scrapers::text_of(extra, "poster_path"); !path.empty() && switches.posters)
        out.push_back({"poster", std::move(path), ".jpg"});
    if (auto path = scrapers::text_of(extra, "backdrop_path"); !path.empty() && switches.backdrops)
        out.push_back({"backdrop", std::move(path), ".jpg"});
    // Logos have no switch of their own, unlike posters and backdrops. They are recorded as
    // "clearlogo", with .png as fallback because logos need transparency.
    const auto logos = extra.contains("logo_images") ? extra["logo_images"] : json::array();
    if (auto path = best_tmdb_logo_path(logos, language); !path.empty())
        out.push_back({"clearlogo", std::move(path), ".png"});
    return out;
}

} // namespace

void ArtworkRegistrar::title_artwork(std::int64_t item_id, std::string_view file_name, const json& metadata)
{
    for (const auto& image : title_images(metadata, m_switches, m_language)) {
        const std::string url = tmdb_url(image.path);
        const std::string name = storage::media::media_sidecar_file_name(
            file_name, image.type, image_suffix(image.path, image.fallback_suffix));
        // The item id is the bucket, so titles with equal file names do not share a cached image.
        const auto fetched = fetch(url,
                                   std::to_string(item_id),
                                   name,
                                   std::string("Download ") + image.type + " TMDb fallito per {}: {}",
                                   file_name);
        register_image(item_id, image.type, fetched.local_path, "tmdb", url, name);
    }
}

void ArtworkRegistrar::series_artwork(std::int64_t library_id,
                                      std::int64_t series_item_id,
                                      std::string_view series_key,
                                      std::string_view series_title,
                                      const json& metadata)
{
    for (const auto& image : title_images(metadata, m_switches, m_language)) {
        const std::string url = tmdb_url(image.path);
        const std::string name = storage::media::media_sidecar_file_name(
            series_title, image.type, image_suffix(image.path, image.fallback_suffix));
        // The first call for a series and type settles the result for this registrar's lifetime.
        // Later episodes reuse it even if their metadata names another image, and a failed
        // download is not tried again.
        const auto key = std::make_pair(std::string(series_key), std::string(image.type));
        auto found = m_series.find(key);
        if (found == m_series.end()) {
            SeriesArt art;
            if (const auto stored =
                    storage::media::find_series_image(m_writer.conn(), library_id, series_key, image.type)) {
                // The last field marks art found in the database as registered, so it is neither
                // downloaded nor written again.
                art = {stored->local_path,
                       stored->url_original.empty() ? url : stored->url_original,
                       stored->desired_file_name.empty() ? name : stored->desired_file_name,
                       true};
            } else {
                const auto fetched = fetch(url,
                                           series_bucket(series_key),
                                           name,
                                           std::string("Download ") + image.type + " TMDb serie fallito per {}: {}",
                                           series_title);
                art = {fetched.local_path, url, name, false};
            }
            found = m_series.emplace(key, std::move(art)).first;
        }
        auto& art = found->second;
        if (!art.registered) {
            register_image(series_item_id, image.type, art.local_path, "tmdb-series", art.url, art.desired_name);
            // Set after the write, so if registering throws, the next episode tries the row again
            // without a second download.
            art.registered = true;
        }
    }
}

bool ArtworkRegistrar::season_poster(std::int64_t season_item_id,
                                     std::string_view season_key,
                                     std::string_view series_title,
                                     int season_number,
                                     std::string_view poster_path,
                                     bool in_completion)
{
    // The status is read through the writer, which may open a batch; the flush before the download
    // closes it again.
    if (poster_path.empty() || !m_switches.season_images ||
        storage::media::media_item_status(m_writer.conn(), season_item_id).has_poster)
        return false;
    const std::string url = tmdb_url(poster_path);
    // Numbers are padded to two digits, so season 2 of "Show" is named from "Show S02".
    const std::string name = storage::media::media_sidecar_file_name(
        fmt::format("{} S{:02d}", series_title, season_number), "poster", image_suffix(poster_path, ".jpg"));
    Fetched fetched;
    if (!m_switches.live) {
        m_writer.flush();
        auto done = download_tmdb_image(m_http, url, m_cache_root, season_bucket(season_key), name, m_cancelled);
        if (!done.ok()) {
            if (in_completion)
                logger()->warn("Download poster stagione fallito in sync: {}", done.error().message);
            else
                logger()->warn("Download poster TMDb stagione fallito per {} S{}: {}",
                               series_title,
                               season_number,
                               done.error().message);
        } else if (!done.value().empty()) {
            ++m_downloaded;
            fetched = {done.value(), true};
        }
    }
    // Also reached in live mode and after a failed download, so a false return does not mean that
    // no row was written.
    register_image(season_item_id, "poster", fetched.local_path, "tmdb-season", url, name);
    return fetched.downloaded;
}

bool ArtworkRegistrar::episode_still(std::int64_t episode_item_id,
                                     std::string_view series_title,
                                     int season_number,
                                     int episode_number,
                                     std::string_view still_path)
{
    if (still_path.empty() || !m_switches.episode_images ||
        storage::media::media_item_status(m_writer.conn(), episode_item_id).has_backdrop)
        return false;
    const std::string url = tmdb_url(still_path);
    const std::string name = storage::media::media_sidecar_file_name(
        fmt::format("{} S{:02d}E{:02d}", series_title, season_number, episode_number),
        "backdrop",
        image_suffix(still_path, ".jpg"));
    // The empty subject matches the single placeholder in the text. The episode's item id serves
    // as bucket, unlike season posters, which use a digest of the season key.
    const auto fetched =
        fetch(url, std::to_string(episode_item_id), name, "Download still episodio fallito in sync: {}", {});
    register_image(episode_item_id, "backdrop", fetched.local_path, "tmdb-episode", url, name);
    return fetched.downloaded;
}

// These files are recorded where they lie: nothing is copied or downloaded, no address is set, and
// the artwork switches are not consulted.
void ArtworkRegistrar::local_folder_images(std::int64_t item_id, std::string_view file_name, const std::string& real_path)
{
    if (real_path.empty())
        return;
    scrapers::LocalImageScraper scraper;
    for (const auto& entry : scraper.images_for_path(real_path)) {
        const std::string local = scrapers::text_of(entry, "local_path");
        const std::string type = scrapers::text_of(entry, "type");
        // An entry needs both a path and a type to make a usable row; a missing provider is merely
        // filled in below.
        if (local.empty() || type.empty())
            continue;
        std::string provider = scrapers::text_of(entry, "provider");
        if (provider.empty())
            provider = "local";
        storage::media::ImageRegistration image;
        image.image_type = type;
        image.local_path = local;
        image.provider = provider;
        image.desired_file_name =
            storage::media::media_sidecar_file_name(file_name, type, image_suffix(local, ".jpg"));
        storage::media::upsert_image(m_writer.conn(), item_id, image);
    }
}

} // namespace qv::media::catalog
