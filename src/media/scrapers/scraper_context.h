#pragma once

#include <string>

namespace qv::media::scrapers {

/// What every provider is built with; callers fill it from the media library settings.
struct ScraperContext
{
    std::string language = "it"; // a bare language code or a language-region tag ("pt_BR", "en-US")
    std::string country = "IT";   // age ratings, regional queries, store searches
    std::string tmdb_api_key;     // empty disables TMDB
    std::string image_cache_dir;  // the callers' folder of downloaded images; no provider reads it
};

} // namespace qv::media::scrapers
