#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "bot/delivery/tmdb/enrichment.h"
#include "bot/delivery/tmdb/poster_cache.h"
#include "bot/ports/bot_services.h"

// The bot's TMDB cards: the enrichment with its two caches and the private poster cache, one of each per
// process. Every method but the parsers blocks: callers run them through db_call on the bot's HTTP share.
namespace qv::bot::tmdb {

class TmdbCards final : public TmdbCardServices
{
public:
    struct Config
    {
        std::optional<std::filesystem::path> data_root = cache_data_root_from_env(); // the metadata file's
        std::optional<std::filesystem::path> poster_folder;      // none: default_poster_folder()
        std::optional<media::scrapers::TmdbEndpoints> endpoints; // none: the environment's
    };

    explicit TmdbCards(Config config);
    /// The process's own: the environment's data root and TMDB addresses.
    TmdbCards();

    void configure_poster_cache(std::int64_t megabytes) override;
    [[nodiscard]] Result<std::optional<std::int64_t>> parse_season_number(std::string_view name) override;
    [[nodiscard]] std::pair<std::string, std::optional<int>>
    parse_folder_title_year(std::string_view name) override;
    [[nodiscard]] std::string poster_url(std::string_view path, std::string_view size) override;
    [[nodiscard]] std::shared_ptr<const nlohmann::json> enrich_folder(std::string_view folder_name,
                                                                      std::string_view media_type,
                                                                      const TmdbLookup& lookup) override;
    [[nodiscard]] std::shared_ptr<const nlohmann::json> enrich_season(std::string_view series_folder,
                                                                      std::string_view season_folder,
                                                                      const TmdbLookup& lookup) override;
    [[nodiscard]] std::string download_best_poster(std::string_view source) override;
    [[nodiscard]] std::string normalize_poster_image(std::string_view path) override;
    [[nodiscard]] std::optional<LocalMediaPath> poster_media(std::string_view path) override;

    [[nodiscard]] Enricher& enricher() { return m_enricher; }

    [[nodiscard]] PosterCache& posters() { return m_posters; }

private:
    Enricher m_enricher;
    PosterCache m_posters;
};

} // namespace qv::bot::tmdb
