#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/inspector/identification.h"

// What finishes a series' association in the background: its season items with their season and episode
// metadata and pictures. Thread: a worker thread of its own (database, TMDB, downloads).
namespace qv::media::inspector {

struct JobResult
{
    bool ok = false;
    std::string message;
};

/// The season items of the identified series (virtual items, updated in place by a second run), their tmdb
/// metadata and posters, and the tmdb-episode metadata and stills of the local episodes.
[[nodiscard]] JobResult apply_series_metadata(const storage::media::MediaDb& media,
                                              scrapers::TmdbScraper& tmdb,
                                              http::HttpClient& http,
                                              const nlohmann::json& series_row,
                                              const nlohmann::json& details,
                                              const Settings& settings);

} // namespace qv::media::inspector
