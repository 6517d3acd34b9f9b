#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/scrapers/base_scraper.h"

namespace qv::http {
class HttpClient;
}

namespace qv::media::scrapers {

/// The TMDB API (version 3) and image endpoints, with their base paths "/3" and "/t/p".
struct TmdbEndpoints
{
    std::string api;
    std::string image;
    /// Each request's time-out (a test's silent service need not take the full wait).
    std::chrono::milliseconds timeout{15000};
};

/// QUIVERLY_TMDB_API_URL (default https://api.themoviedb.org) + "/3" and QUIVERLY_TMDB_IMAGE_URL (default
/// https://image.tmdb.org) + "/t/p"; a trailing "/" of a value is dropped.
[[nodiscard]] TmdbEndpoints tmdb_endpoints_from_env();

/// "tv" for the kinds tv, series, season and episode; "movie" otherwise.
[[nodiscard]] std::string tmdb_type(std::string_view media_type);

/// Films and series from TMDB: search, details, season details and identification. The key travels only as
/// the api_key parameter and reaches no log line or error text. Every request has a 15 s time-out; failures
/// answer an empty record with the outcome that tells them apart.
class TmdbScraper final : public BaseScraper
{
public:
    explicit TmdbScraper(ScraperContext context = {}, std::optional<TmdbEndpoints> endpoints = std::nullopt);
    ~TmdbScraper() override;

    [[nodiscard]] std::string_view provider_name() const override;
    /// The image endpoint, the base of every TMDB image address.
    [[nodiscard]] const std::string& image_base() const { return m_endpoints.image; }

    /// Search results (a list), best first; `limit` 0 or none means 10, a negative one 1.
    [[nodiscard]] ScrapeResult search(const std::string& title,
                                      std::optional<int> year = std::nullopt,
                                      const std::string& media_type = "movie",
                                      std::optional<int> limit = 10);
    /// The metadata record of a film or series; `provider_id` holds the numeric TMDB id.
    [[nodiscard]] ScrapeResult details(const std::string& provider_id,
                                       const std::string& media_type = "movie",
                                       const std::string& query_title = {},
                                       std::optional<int> query_year = std::nullopt);
    /// The record of one season (1 and up) with its episodes.
    [[nodiscard]] ScrapeResult season_details(const std::string& provider_id, int season_number);
    /// The details of the best match: one result whatever its score, else the best when it reaches
    /// `min_score`; a second search without the bracketed year when the first finds nothing.
    [[nodiscard]] ScrapeResult identify(const std::string& title,
                                        std::optional<int> year,
                                        const std::string& media_type,
                                        int min_score);
    [[nodiscard]] ScrapeResult
    identify(const std::string& title, std::optional<int> year, const std::string& media_type = "movie") override;

    /// "it-IT" for it + IT, "en-US" for en alone, "pt-BR" for pt_BR.
    [[nodiscard]] std::string request_language() const;
    /// include_image_language: it-IT,it,en,null for it + IT.
    [[nodiscard]] std::string image_languages() const;
    /// The video fallback's steps: the request language, its primary part, en-US, then none (nullopt).
    [[nodiscard]] std::vector<std::optional<std::string>> video_languages() const;
    /// A TMDB file path as a full image address at `size`; an absolute address as it is.
    [[nodiscard]] std::string image_url(const std::string& path, const std::string& size = "w185") const;

private:
    struct Fetched;
    [[nodiscard]] Fetched fetch(const std::string& path, std::vector<std::pair<std::string, std::string>> params);
    [[nodiscard]] nlohmann::json video_fallback(const std::string& type, long long id, const nlohmann::json& videos);
    [[nodiscard]] nlohmann::json people(const nlohmann::json& credits) const;
    [[nodiscard]] std::string api_key() const;

    TmdbEndpoints m_endpoints;
    std::unique_ptr<http::HttpClient> m_http;
};

} // namespace qv::media::scrapers
