#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/media/media_db.h"
#include "storage/sqlite/connection.h"

namespace qv::media::scrapers {
class TmdbScraper;
}

// The end of a series library's scan: every series TMDB identified gets its seasons fetched one by one,
// a season item with the season's own metadata and poster for each season the library holds, and every
// local episode its TMDB episode's metadata, title and still.
namespace qv::media::catalog {

class ScanWriter;
class ArtworkRegistrar;

/// The latest matched episode of one series.
struct CompletionTarget
{
    std::int64_t library_id = 0;
    std::int64_t series_item_id = 0;
    std::string series_key;
    std::string series_title;
    nlohmann::json tmdb_meta;
    std::string parent_id;    // the episode file's folder
    std::string logical_path; // that folder's path
};

struct CompletionCounts
{
    int downloaded_images = 0;
    int episodes = 0;
    int seasons = 0;
};

/// What the completion works with: the scan's connection, the index, TMDB, its artwork and its control.
struct CompletionServices
{
    const storage::media::MediaDb& media;
    storage::sqlite::Database& index;
    ScanWriter& writer;
    scrapers::TmdbScraper& tmdb;
    ArtworkRegistrar& artwork;
    std::function<bool()> cancelled;
    /// A progress report for the scan and its job (the writer's batch is committed before).
    std::function<void(int percent, const std::string& message)> report;
    /// Writes an item dictionary of the library; its id (the scan's rules for stored titles apply).
    std::function<std::int64_t(const nlohmann::json& item)> write_item;
};

/// Targets in the order their series were first matched. Each season item takes the folder the main pass
/// would give it: the series folder's own season folder, else the target's folder.
[[nodiscard]] CompletionCounts sync_series_episode_metadata(const CompletionServices& services,
                                                            const std::vector<CompletionTarget>& targets);

} // namespace qv::media::catalog
