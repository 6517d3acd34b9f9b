#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/delivery/tmdb/metadata_cache.h"
#include "media/scrapers/tmdb_scraper.h"

// The TMDB enrichment of the bot's film, series and season cards: one search and one details request (or
// one season request) per folder in 12 hours, kept in memory and in tmdb_metadata_cache.db. Only real
// answers are kept for 12 hours (a match, a weak match, no result); a network or HTTP failure is kept in
// memory for 5 minutes and never in the file. Blocking: worker threads only (the bot's HTTP share).
namespace qv::bot::tmdb {

inline constexpr std::int64_t kDefaultMatchThreshold = 75;
inline constexpr int kSearchLimit = 8;
inline constexpr double kFailureTtlSeconds = 300;
inline constexpr const char* kBotPosterSize = "w342";

/// Who asks TMDB, and how.
struct LookupOptions
{
    std::string api_key;
    std::int64_t threshold = kDefaultMatchThreshold;
    std::string language = "it";
    std::string country = "IT";
};

/// An enrichment record (read-only, shared with the cache); null: none.
using Enrichment = std::shared_ptr<const nlohmann::json>;

/// The public address of a TMDB image: a full http(s) address as it is, `<image base>/<size><path>` for a
/// path beginning with "/", else empty.
[[nodiscard]] std::string
poster_url(std::string_view path, std::string_view image_base, std::string_view size = kBotPosterSize);

/// 50..100, 75 for 0.
[[nodiscard]] std::int64_t effective_threshold(std::int64_t threshold);

class Enricher
{
public:
    struct Config
    {
        std::optional<std::filesystem::path> data_root;          // none: memory only
        std::optional<media::scrapers::TmdbEndpoints> endpoints; // none: QUIVERLY_TMDB_API_URL and _IMAGE_URL
        std::function<double()> now;                             // Unix seconds; empty: the system clock
    };

    explicit Enricher(Config config);

    /// A movie or series folder ("series" for that media type, else "movie"); none without a key, a title
    /// or a bracketed year, below the threshold, or when TMDB could not be asked.
    [[nodiscard]] Enrichment
    enrich_folder(std::string_view folder_name, std::string_view media_type, const LookupOptions& options);
    /// A season of the matched series; the series itself when TMDB has nothing for the season; none when
    /// the season folder names no season or the series has no match.
    [[nodiscard]] Enrichment enrich_season(std::string_view series_folder,
                                           std::string_view season_folder,
                                           const LookupOptions& options);

    [[nodiscard]] std::string poster_url(std::string_view path, std::string_view size = kBotPosterSize) const;

    [[nodiscard]] const std::string& image_base() const { return m_endpoints.image; }

    [[nodiscard]] MetadataCache& file_cache() { return m_file; }

    /// The keys, for tests: the API key is part of neither.
    [[nodiscard]] static std::vector<std::string>
    folder_key(std::string_view kind, std::string_view title, int year, const LookupOptions& options);
    [[nodiscard]] static std::vector<std::string>
    season_key(std::string_view series_id, std::int64_t season, const LookupOptions& options);

private:
    struct Entry
    {
        double stored = 0;
        double ttl = 0;
        Enrichment value;
    };
    enum class Kept
    {
        answer,  // memory and file, 12 h
        failure, // memory, 5 min
    };

    [[nodiscard]] std::optional<Enrichment> cached(const std::string& key, double now);
    void keep(const std::string& key, double started, Enrichment value, Kept kept);
    [[nodiscard]] double now() const;

    std::function<double()> m_now;
    media::scrapers::TmdbEndpoints m_endpoints;
    MetadataCache m_file;
    std::mutex m_mutex; // the memory cache; never held during a request or a file call
    std::map<std::string, Entry> m_memory;
};

} // namespace qv::bot::tmdb
