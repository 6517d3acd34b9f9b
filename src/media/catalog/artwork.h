#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qv::http {
class HttpClient;
}

// The scanner's artwork: TMDB images downloaded into the image cache or registered by their address, the
// series artwork every episode shares, season posters, episode stills, the images beside the media (in the
// local folder and as drive files next to a title) and the theme songs kept next to the media.
namespace qv::media::catalog {

/// A downloaded image past this size is refused like a failed download.
inline constexpr std::uint64_t kMaxArtworkBytes = 50u * 1024 * 1024;
inline constexpr std::size_t kArtworkChunkBytes = 262144;
inline constexpr std::size_t kThemeListingLimit = 200;

using CancelCheck = std::function<bool()>;

/// The texts of a download's own failures.
struct ImageDownloadTexts
{
    std::string_view cancelled = "Download immagine annullato";
    std::string_view empty = "Immagine TMDb vuota";
};

/// Fetches an image into `<folder>/<name>` (the name from `desired_name`, else the first 16 hex digits of
/// the URL's SHA-256; the suffix .jpg, .jpeg, .png or .webp) through a `.part` file; an existing non-empty
/// target is returned without a request. Empty for an empty URL. Errors: an HTTP failure, a non-http(s)
/// address, a body past kMaxArtworkBytes, the texts' cancel and empty-file failures.
[[nodiscard]] Result<std::string> download_image_file(http::HttpClient& http,
                                                      std::string_view url,
                                                      const std::filesystem::path& folder,
                                                      std::string_view desired_name,
                                                      const CancelCheck& cancelled,
                                                      const ImageDownloadTexts& texts);

/// Fetches a TMDB image into `<cache_dir>/tmdb/<bucket>/<name>` (the name from `desired_name`, else a
/// digest of the URL; the suffix .jpg, .jpeg, .png or .webp) through a `.part` file; an existing non-empty
/// target is returned without a request. Empty for an empty URL. Errors: an HTTP failure, a non-http(s)
/// address, a body past kMaxArtworkBytes, "Download immagine annullato", "Immagine TMDb vuota".
[[nodiscard]] Result<std::string> download_tmdb_image(http::HttpClient& http,
                                                      std::string_view url,
                                                      const std::filesystem::path& cache_dir,
                                                      std::string_view bucket,
                                                      std::string_view desired_name,
                                                      const CancelCheck& cancelled = {});

/// The TMDB file path of the best logo for `language` (it when empty): language rank (the language, en,
/// none, other), then vote average, vote count, width; the first of equals. Empty when there is none.
[[nodiscard]] std::string best_tmdb_logo_path(const nlohmann::json& logos, std::string_view language = "it");

/// What an image file name says it is: a type (poster, backdrop, logo, thumb) and the base name it
/// belongs to (empty for a bare folder.jpg / fanart.jpg).
struct SidecarImage
{
    std::string type;
    std::string base;
};

[[nodiscard]] std::optional<SidecarImage> sidecar_image_info(std::string_view file_name);

/// A `file:` URI of a theme song next to `real_path` (a folder, or a file's folder) and up to one
/// ancestor, three in series mode; empty when none is found or on any error.
[[nodiscard]] std::string theme_audio_url_for_local_path(const std::string& real_path,
                                                         std::string_view file_name = {},
                                                         bool series_mode = false);

/// The metadata with `extra.theme_audio_url` set, unless it has the key already or either side is empty.
[[nodiscard]] nlohmann::json attach_theme_audio_url(const nlohmann::json& metadata, std::string_view url);

/// "series-" / "season-" and the first 16 hex digits of the key's SHA-256: the cache bucket of shared art.
[[nodiscard]] std::string series_bucket(std::string_view series_key);
[[nodiscard]] std::string season_bucket(std::string_view season_key);

/// The suffix of a path or URL (before any "?"), lower case, when it is an image suffix; else `fallback`.
[[nodiscard]] std::string image_suffix(std::string_view path, std::string_view fallback);

class ScanWriter;

/// Which images a scan fetches and how: the library's switches merged with the settings.
struct ArtworkSwitches
{
    bool posters = true;
    bool backdrops = true;
    bool season_images = true;
    bool episode_images = true;
    bool live = true; // register TMDB art by its address, download nothing
};

/// The TMDB artwork of one scan: each image downloaded (unless live) and registered through the image
/// store on the scan's connection; series art fetched once per series and type and shared. Every download
/// first commits the scan's open batch.
class ArtworkRegistrar final
{
public:
    ArtworkRegistrar(ScanWriter& writer,
                     http::HttpClient& http,
                     std::string image_base,
                     std::filesystem::path cache_root,
                     ArtworkSwitches switches,
                     std::string language,
                     CancelCheck cancelled);

    [[nodiscard]] const ArtworkSwitches& switches() const { return m_switches; }
    [[nodiscard]] int downloaded() const { return m_downloaded; }
    /// The full address of a TMDB file path.
    [[nodiscard]] std::string tmdb_url(std::string_view file_path) const;

    /// Poster, backdrop and clear logo of a matched title on its own item (provider tmdb).
    void title_artwork(std::int64_t item_id, std::string_view file_name, const nlohmann::json& metadata);
    /// The same shared by a series: on the series item (provider tmdb-series), once per series and type.
    void series_artwork(std::int64_t library_id,
                        std::int64_t series_item_id,
                        std::string_view series_key,
                        std::string_view series_title,
                        const nlohmann::json& metadata);
    /// A season's poster (provider tmdb-season) while the season item has none; true when downloaded.
    bool season_poster(std::int64_t season_item_id,
                       std::string_view season_key,
                       std::string_view series_title,
                       int season_number,
                       std::string_view poster_path,
                       bool in_completion);
    /// An episode's still as its backdrop (provider tmdb-episode) while it has none; true when downloaded.
    bool episode_still(std::int64_t episode_item_id,
                       std::string_view series_title,
                       int season_number,
                       int episode_number,
                       std::string_view still_path);
    /// The images in the real folder of a media file (provider of the local scraper).
    void local_folder_images(std::int64_t item_id, std::string_view file_name, const std::string& real_path);

private:
    struct Fetched
    {
        std::string local_path;
        bool downloaded = false;
    };
    /// Downloads unless live; a failure is logged with `failure` and leaves the path empty.
    Fetched fetch(const std::string& url, std::string_view bucket, const std::string& name, const std::string& failure_text,
                  std::string_view failure_subject);
    void register_image(std::int64_t item_id,
                        std::string_view type,
                        const std::string& local_path,
                        std::string_view provider,
                        const std::string& url,
                        const std::string& desired_name);

    struct SeriesArt
    {
        std::string local_path;
        std::string url;
        std::string desired_name;
        bool registered = false;
    };

    ScanWriter& m_writer;
    http::HttpClient& m_http;
    std::string m_image_base;
    std::filesystem::path m_cache_root;
    ArtworkSwitches m_switches;
    std::string m_language;
    CancelCheck m_cancelled;
    int m_downloaded = 0;
    std::map<std::pair<std::string, std::string>, SeriesArt> m_series;
};

} // namespace qv::media::catalog
