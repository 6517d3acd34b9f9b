#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/scrapers/scraper_context.h"

// The metadata providers: each reads files or calls an outside service and hands back plain records
// (JSON maps) that the callers store. Providers are blocking and never throw; callers run them on worker
// threads and give each worker its own instances.
namespace qv::media::scrapers {

/// What a provider's call came to, beside its record, so that "no match" and "no network" differ.
enum class ScrapeOutcome
{
    found,
    none,        // nothing matched, or nothing to ask (no key, no title)
    unreachable, // the service could not be reached (name, connect, time-out)
    refused,     // the service refused the key (401, 403)
    failed,      // another error status, an answer that is not JSON, an unreadable file
};

[[nodiscard]] const char* outcome_name(ScrapeOutcome outcome);

/// A record (an object, or a list for searches) and how the call went; the reason is for people and never
/// holds a secret.
struct ScrapeResult
{
    nlohmann::json record = nlohmann::json::object();
    ScrapeOutcome outcome = ScrapeOutcome::none;
    std::string reason;
    long status = 0; // the service's HTTP status when it answered with an error

    /// found or none: the provider did its job.
    [[nodiscard]] bool answered() const
    {
        return outcome == ScrapeOutcome::found || outcome == ScrapeOutcome::none;
    }
};

class BaseScraper
{
public:
    explicit BaseScraper(ScraperContext context = {});
    virtual ~BaseScraper();
    BaseScraper(const BaseScraper&) = delete;
    BaseScraper& operator=(const BaseScraper&) = delete;

    /// "base", "local", "nfo", "tmdb": the provider of the rows callers store.
    [[nodiscard]] virtual std::string_view provider_name() const;
    [[nodiscard]] const ScraperContext& context() const { return m_context; }

    /// The metadata record of a title; the base finds nothing.
    [[nodiscard]] virtual ScrapeResult
    identify(const std::string& title, std::optional<int> year, const std::string& media_type = "movie");
    /// The image entries of a local folder, a list; the base has none.
    [[nodiscard]] virtual nlohmann::json images_for_path(const std::string& folder_path);

private:
    ScraperContext m_context;
};

/// A service's address: the environment variable's value, else `fallback`, without a trailing "/".
[[nodiscard]] std::string service_endpoint(const char* variable, const char* fallback);

/// found for a non-empty record, none for an empty one.
[[nodiscard]] ScrapeResult found_or_none(nlohmann::json record);

} // namespace qv::media::scrapers
