/*
 * Puts the TMDB lookups and the poster cache behind one object for the bot's cards. Calls are
 * mostly forwarded: name parsing to free functions, metadata to the enricher, image files to the
 * poster cache. The two members share the image base address, which the poster cache takes from
 * the enricher at construction. A local poster path becomes sendable media only through a check
 * against the poster folder.
 */
#include "bot/delivery/tmdb/tmdb_card_services.h"

#include <nlohmann/json.hpp>

#include "bot/delivery/tmdb/folder_names.h"

namespace qv::bot::tmdb {

namespace {

// Filled by position, so the order here must match the fields of LookupOptions.
LookupOptions options_of(const TmdbLookup& lookup)
{
    return {lookup.api_key, lookup.threshold, lookup.language, lookup.country};
}

} // namespace

// m_posters reads the image base from m_enricher, and members are built in declaration order, so
// m_enricher has to be declared first.
TmdbCards::TmdbCards(Config config)
    : m_enricher(Enricher::Config{config.data_root, config.endpoints, {}})
    , m_posters(config.poster_folder ? *config.poster_folder : default_poster_folder(),
                m_enricher.image_base())
{}

TmdbCards::TmdbCards()
    : TmdbCards(Config{})
{}

// The value in force is dropped here, and it may differ from the request: 10 becomes 64.
void TmdbCards::configure_poster_cache(std::int64_t megabytes)
{
    (void)m_posters.configure_poster_cache(nlohmann::json(megabytes));
}

Result<std::optional<std::int64_t>> TmdbCards::parse_season_number(std::string_view name)
{
    return tmdb::parse_season_number(name);
}

std::pair<std::string, std::optional<int>> TmdbCards::parse_folder_title_year(std::string_view name)
{
    auto parsed = tmdb::parse_folder_title_year(name);
    return {std::move(parsed.title), parsed.year};
}

std::string TmdbCards::poster_url(std::string_view path, std::string_view size)
{
    return m_enricher.poster_url(path, size.empty() ? std::string_view(kBotPosterSize) : size);
}

std::shared_ptr<const nlohmann::json>
TmdbCards::enrich_folder(std::string_view folder_name, std::string_view media_type, const TmdbLookup& lookup)
{
    return m_enricher.enrich_folder(folder_name, media_type, options_of(lookup));
}

std::shared_ptr<const nlohmann::json> TmdbCards::enrich_season(std::string_view series_folder,
                                                               std::string_view season_folder,
                                                               const TmdbLookup& lookup)
{
    return m_enricher.enrich_season(series_folder, season_folder, options_of(lookup));
}

std::string TmdbCards::download_best_poster(std::string_view source)
{
    return m_posters.download_best_poster(source);
}

std::string TmdbCards::normalize_poster_image(std::string_view path)
{
    return m_posters.normalize_poster_image(path);
}

std::optional<LocalMediaPath> TmdbCards::poster_media(std::string_view path)
{
    // Passing false means that a missing folder is not created just to answer this question.
    if (path.empty() || !m_posters.folder_usable(false))
        return std::nullopt;
    // Only the poster folder is a root here, and only a file that is no link: a path that resolves anywhere
    // else is refused.
    const std::filesystem::path file{std::string(path)};
    std::error_code ec;
    // Looks at the entry itself, so a link is refused even if it points back into the folder.
    if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::regular || ec)
        return std::nullopt;
    LocalMediaRoots roots;
    // The root is given in its real form, with links in parent folders resolved; canonical fails
    // if the folder has vanished since the check above.
    roots.data_root = std::filesystem::canonical(m_posters.folder(), ec);
    if (ec)
        return std::nullopt;
    return resolve_local_media(file, roots);
}

} // namespace qv::bot::tmdb
