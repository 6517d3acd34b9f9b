#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/stop_token.h"
#include "storage/media/media_db.h"

// The incremental scraping of a library: its queued `scrape_metadata` tasks (what an alignment found new or
// renamed) identified on TMDB in batches, matches stored with their images, misses queued for a person. A
// TMDB that cannot be reached or refuses the key is asked no more in the run and leaves its tasks queued; a
// stop gives back what was claimed and not handled; a run first takes back what a dead run left running.
// A domain job: a stop token and a progress sink. Thread: a worker thread, never the GUI thread.
namespace qv::media::catalog {

inline constexpr std::int64_t kDefaultScrapeBatch = 50;
inline constexpr std::int64_t kManualIdentifyPriority = 20;
/// Unreachable answers in a row after which TMDB is asked no more in the run.
inline constexpr int kScrapeUnreachableLimit = 3;

struct PendingScrapeOptions
{
    std::int64_t library_id = 0;
    std::int64_t batch_size = kDefaultScrapeBatch; // below 1: 1
    /// TMDB's endpoints (api, image); none: from the environment.
    std::optional<std::pair<std::string, std::string>> tmdb_endpoints;
    /// Each TMDB request's time-out.
    std::chrono::milliseconds tmdb_timeout{15000};
};

struct PendingScrapeResult
{
    bool ok = false;
    std::string message;
    /// `processed`, `matched`, `unmatched`, `failed`; `skipped` and `missing_tmdb_key` without a key;
    /// `tmdb_unavailable` and `deferred` when TMDB was down.
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

/// Runs one incremental scraping of the library. Ends with "Scraping incrementale completato.",
/// "Nessun nuovo metadata da scrappare.", the missing key's skip, "Scraping rimandato: TMDb non
/// raggiungibile.", "Scraping incrementale annullato." or the error's text.
[[nodiscard]] PendingScrapeResult run_pending_scrape(const storage::media::MediaDb& media,
                                                     const PendingScrapeOptions& options,
                                                     const StopToken& stop,
                                                     Progress& progress);

} // namespace qv::media::catalog
