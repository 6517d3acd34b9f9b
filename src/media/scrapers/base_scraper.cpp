#include "media/scrapers/base_scraper.h"

namespace qv::media::scrapers {

const char* outcome_name(ScrapeOutcome outcome)
{
    switch (outcome) {
    case ScrapeOutcome::found:
        return "found";
    case ScrapeOutcome::none:
        return "none";
    case ScrapeOutcome::unreachable:
        return "unreachable";
    case ScrapeOutcome::refused:
        return "refused";
    case ScrapeOutcome::failed:
        return "failed";
    }
    return "failed";
}

BaseScraper::BaseScraper(ScraperContext context)
    : m_context(std::move(context))
{}

BaseScraper::~BaseScraper() = default;

std::string_view BaseScraper::provider_name() const
{
    return "base";
}

ScrapeResult BaseScraper::identify(const std::string&, std::optional<int>, const std::string&)
{
    return {};
}

nlohmann::json BaseScraper::images_for_path(const std::string&)
{
    return nlohmann::json::array();
}

ScrapeResult found_or_none(nlohmann::json record)
{
    const bool empty = record.empty();
    return ScrapeResult{std::move(record), empty ? ScrapeOutcome::none : ScrapeOutcome::found, {}, 0};
}

} // namespace qv::media::scrapers
