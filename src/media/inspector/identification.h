#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "media/scrapers/base_scraper.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"

namespace qv::http {
class HttpClient;
}

namespace qv::media::scrapers {
class TmdbScraper;
}

// The guided TMDB identification without its window: the queue of items a person identifies (one entry per
// series), the query and year a title gives, the search with its looser fallbacks, the image-mode rules and
// the association of one item with a TMDB title. Shared by the inspector's dialog and qvctl. Thread: any
// thread but the GUI's (every call reads the database or the network).
namespace qv::media::inspector {

using Settings = std::map<std::string, std::string>;

/// (library id or 0, series key, type, title else file name).
using QueueKey = std::tuple<std::int64_t, std::string, std::string, std::string>;

[[nodiscard]] QueueKey queue_key(const nlohmann::json& row);

struct QueryYear
{
    std::string query;
    std::string year; // digits, or empty
};

/// The title trimmed; without a year, the first bracketed 1900-2099 (any mix of round and square brackets)
/// becomes the year and every such bracket leaves one space; white space collapsed.
[[nodiscard]] QueryYear normalized_query_and_year(std::string_view title, std::string_view year);

struct SearchCandidate
{
    std::string query;
    std::optional<int> year;

    bool operator==(const SearchCandidate&) const = default;
};

/// (title, year), (title, none), then the title without its years, with and without the year; a (lower-cased
/// query, year) pair tried once.
[[nodiscard]] std::vector<SearchCandidate> search_candidates(std::string_view title, std::string_view year);

/// "tv" search for season, series and episode, "movie" for the others.
[[nodiscard]] std::string search_media_type(std::string_view item_type);

struct SearchOutcome
{
    std::string query;
    std::optional<int> year;
    nlohmann::json results = nlohmann::json::array();
    /// The service could not be asked (unreachable, refused, failed): the reason; empty when it answered.
    std::string failure;
};

/// The first candidate with results wins; a candidate the service did not answer stops the search with its
/// reason, so an unreachable TMDB never reads as "no result".
[[nodiscard]] SearchOutcome search_tmdb_with_fallbacks(scrapers::TmdbScraper& tmdb,
                                                       std::string_view title,
                                                       std::string_view year,
                                                       std::string_view item_type,
                                                       int limit = 12);

/// Episodes and seasons replaced by their series item, duplicates and `associated` keys dropped.
[[nodiscard]] std::vector<nlohmann::json> series_level_queue(const storage::media::MediaDb& media,
                                                             const std::vector<nlohmann::json>& rows,
                                                             const std::set<QueueKey>& associated = {});

struct IdentifyQueue
{
    std::vector<nlohmann::json> rows;
    std::size_t index = 0;
};

/// The rows handed in (else the database's manual queue of the library, 500 at most) at series level; with
/// an item id the index moves to it, or its own series-level row is put first.
[[nodiscard]] Result<IdentifyQueue>
load_identify_queue(const storage::media::MediaDb& media,
                    std::optional<std::int64_t> library_id,
                    std::optional<std::int64_t> item_id,
                    const std::optional<std::vector<nlohmann::json>>& handed,
                    const std::set<QueueKey>& associated = {});

struct ImageMode
{
    bool live = true;
    bool season_images = true;
    bool episode_images = false;
};

/// The setting tmdb_live_scraper_images ("1" by default) and the library's flags; a missing library turns
/// season images on and episode images off.
[[nodiscard]] ImageMode image_mode(const Settings& settings,
                                   const std::optional<storage::media::MediaLibrary>& library);

/// The image cache of the settings (image_cache_dir, checked), else the media database's default.
[[nodiscard]] std::filesystem::path image_cache_root(const storage::media::MediaDb& media,
                                                     const Settings& settings);

/// The TMDB image address of a file path at a size ("original", "w342").
[[nodiscard]] std::string
tmdb_image_url(std::string_view image_base, std::string_view path, std::string_view size);

struct ImageSpec
{
    std::int64_t item_id = 0;
    std::string type; // poster, backdrop, clearlogo
    std::string provider;
    std::string url;
    std::string desired_name;
    std::string bucket;  // the folder under <cache>/tmdb/
    std::string warning; // the log line of a failed download, before its reason
};

/// The URL entry first; in download mode the download into the cache and the entry with its local file. A
/// failed download is logged and keeps the URL entry; a failed write is the error.
[[nodiscard]] Result<void> register_tmdb_image(const storage::media::MediaDb& media,
                                               http::HttpClient& http,
                                               const ImageSpec& image,
                                               bool live,
                                               const std::filesystem::path& cache_root);

/// What "Associa" asks for.
struct AssociationRequest
{
    nlohmann::json row;
    std::string tmdb_id;
    std::string media_type; // the result's, else the row's type
    std::string query;
    std::optional<int> year;
    Settings settings; // the snapshot the dialog read
};

enum class AssociationFailure
{
    none,
    no_details,  // TMDB answered without a record
    unreachable, // TMDB could not be asked
    write,       // the media database refused a write: the item's tasks stay open
};

struct AssociationResult
{
    AssociationFailure failure = AssociationFailure::none;
    std::string message;
    nlohmann::json details = nlohmann::json::object();

    [[nodiscard]] bool ok() const { return failure == AssociationFailure::none; }
};

using AssociationProgress = std::function<void(int percent, const std::string& status)>;

/// Details, the tmdb metadata with the item's titles, its poster, backdrop and clear logo, then its
/// manual-identification tasks (and its series' tasks) completed. A failed write leaves the tasks open.
[[nodiscard]] AssociationResult associate_item(const storage::media::MediaDb& media,
                                               scrapers::TmdbScraper& tmdb,
                                               http::HttpClient& http,
                                               const AssociationRequest& request,
                                               const AssociationProgress& progress = {});

/// A TMDB file path's suffix (".jpg"), else `fallback`.
[[nodiscard]] std::string tmdb_path_suffix(std::string_view path, std::string_view fallback);

/// A client of the snapshot's language, country, key and image cache, at the configured TMDB address.
[[nodiscard]] scrapers::ScraperContext tmdb_context(const Settings& settings);

} // namespace qv::media::inspector
