/*
 * Gives providers their defaults, an identify that finds nothing and an empty image list, so a
 * subclass overrides only what it offers. The free functions prepare service addresses and wrap
 * records into results.
 */
#include "media/scrapers/base_scraper.h"

#include "base/env.h"
#include "base/text/ascii.h"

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

std::string service_endpoint(const char* variable, const char* fallback)
{
    std::string value(text::trim_ascii(env_text(variable).value_or(fallback)));
    if (value.empty())
        value = fallback;
    // Applies to the fallback too and strips repeated slashes: "host//" becomes "host".
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    return value;
}

ScrapeResult found_or_none(nlohmann::json record)
{
    // Checked before the move: braces evaluate left to right, so record is already moved from when
    // the outcome is chosen. A null record counts as empty.
    const bool empty = record.empty();
    return ScrapeResult{std::move(record), empty ? ScrapeOutcome::none : ScrapeOutcome::found, {}, 0};
}

} // namespace qv::media::scrapers
