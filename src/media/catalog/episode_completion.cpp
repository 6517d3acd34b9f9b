/*
 * Takes the series that matched on TMDB during a scan and completes their seasons and episodes
 * from TMDB's season details. For each target it indexes the local episodes by season and episode
 * number, then walks the seasons in the stored series record. A season that is held locally gets
 * an item, metadata and a poster, and its details then supply the records for the matching local
 * episodes. Writes go through the scan's writer, whose batch is committed before each local
 * listing and each season request. A stop is checked between series only, so a series that was
 * begun is finished.
 */
#include "media/catalog/episode_completion.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/logging.h"
#include "media/catalog/artwork.h"
#include "media/catalog/scan_writer.h"
#include "media/scrapers/json_fields.h"
#include "media/scrapers/tmdb_scraper.h"
#include "storage/index/library_tree.h"
#include "storage/media/items.h"
#include "storage/media/tasks.h"

namespace qv::media::catalog {

namespace {

namespace sm = storage::media;
using scrapers::int_of;
using scrapers::text_of;
namespace idx = storage::index;
using nlohmann::json;

auto logger()
{
    return log::get("media_scanner");
}

// Takes the first date that starts with four digits, so an empty first date and "2011-04-17" give
// 2011. Null when neither date qualifies; the digit check also keeps std::stoi from throwing.
json year_json(std::string_view first, std::string_view second)
{
    for (const auto date : {first, second})
        if (date.size() >= 4 &&
            std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
            return std::stoi(std::string(date.substr(0, 4)));
    return nullptr;
}

// Genres and studios come from the series record, as the episode's own data is not read for them.
// Without a provider id one is composed: series 42, season 1, episode 3 gives "42:s1:e3". An
// unnamed episode gets the title "Episodio 3" while original_title stays empty.
json episode_record(const json& episode, const std::string& tmdb_id, int season, int number, const json& series)
{
    std::string provider_id = text_of(episode, "provider_id");
    if (provider_id.empty())
        provider_id = fmt::format("{}:s{}:e{}", tmdb_id, season, number);
    const std::string name = text_of(episode, "name");
    return json{{"provider_id", provider_id},
                {"overview", text_of(episode, "overview")},
                {"tagline", ""},
                {"genres", series.value("genres", json::array())},
                {"people", json::array()},
                {"studios", series.value("studios", json::array())},
                {"rating", episode.value("rating", json())},
                {"release_date", text_of(episode, "air_date")},
                {"runtime", episode.value("runtime", json())},
                {"extra",
                 {{"title", name.empty() ? "Episodio " + std::to_string(number) : name},
                  {"original_title", name},
                  {"still_path", text_of(episode, "still_path")}}}};
}

} // namespace

CompletionCounts sync_series_episode_metadata(const CompletionServices& services,
                                              const std::vector<CompletionTarget>& targets)
{
    CompletionCounts counts;
    if (targets.empty())
        return counts;
    const int n = static_cast<int>(targets.size());
    int i = 0;
    for (const auto& target : targets) {
        ++i;
        // Returns the counts reached so far, which look like those of a finished run; the caller
        // has to ask for the stop itself.
        if (services.cancelled && services.cancelled())
            return counts;
        const auto& meta = target.tmdb_meta;
        const auto& extra = scrapers::object_at(meta, "extra");
        std::string tmdb_id = text_of(meta, "provider_id");
        if (tmdb_id.empty())
            tmdb_id = text_of(extra, "provider_id");
        std::string series_title = target.series_title;
        if (series_title.empty())
            series_title = text_of(extra, "title");
        // Without a TMDB id there is nothing to request, and without a key no local episodes to
        // look up. Such a target still advances i, so the progress of the others does not shift.
        if (tmdb_id.empty() || target.series_key.empty())
            continue;
        // Progress starts at 92 and stays below 98: three targets report 92, 94 and 96.
        services.report(92 + (i - 1) * 6 / n,
                        fmt::format("Completo episodi serie: {} ({}/{})",
                                    series_title.empty() ? target.series_key : series_title,
                                    i,
                                    n));
        // The episodes are listed through the MediaDb and not the writer's connection, so pending
        // rows are committed first to be part of the list.
        services.writer.flush();
        const auto episodes = sm::list_episodes_for_series_key(services.media, target.library_id, target.series_key);
        if (!episodes.ok())
            throw std::runtime_error(episodes.error().message);
        // One number can hold several items, for instance two files of the same episode; each of
        // them gets the metadata.
        std::map<std::pair<int, int>, std::vector<std::int64_t>> by_number;
        std::set<int> seasons_held;
        for (const auto& episode : episodes.value()) {
            const int season = int_of(episode, "season_number");
            by_number[{season, int_of(episode, "episode_number")}].push_back(episode.value("id", std::int64_t{0}));
            seasons_held.insert(season);
        }
        // The series folder a season folder hangs on, as the main pass found it.
        const auto anchors = idx::series_hierarchy_folders(services.index, target.parent_id);
        // When the index shows no series folder above the episode, its own folder stands in, so
        // the season look-up below has a starting point.
        const std::string series_folder =
            anchors.series_folder_id.empty() ? target.parent_id : anchors.series_folder_id;
        const json seasons = extra.contains("seasons") && extra["seasons"].is_array() ? extra["seasons"] : json::array();
        for (const auto& season : seasons) {
            const int number = int_of(season, "season_number");
            // Season 0 and entries without a usable number get no season item here.
            if (number <= 0)
                continue;
            if (!seasons_held.contains(number)) {
                logger()->info("TMDb stagione ignorata perche' non presente nell'alberatura locale: serie={} "
                               "stagione={}",
                               target.series_key,
                               number);
                continue;
            }
            // Commits the batch before the season request, so that no write transaction stays open
            // while TMDB answers.
            services.writer.flush();
            const auto details = services.tmdb.season_details(tmdb_id, number).record;
            const auto& details_extra = scrapers::object_at(details, "extra");
            std::string title = text_of(details_extra, "title");
            if (title.empty())
                title = text_of(season, "name");
            if (title.empty())
                title = "Stagione " + std::to_string(number);
            // Looks for the folder of this season, which need not be the one the target's episode
            // lies in. Id and path fall back separately to the target's folder below.
            const auto folder =
                idx::series_season_folder(services.index, series_folder, number, target.parent_id, target.logical_path);
            auto item = sm::virtual_season_item(
                target.series_key,
                series_title,
                number,
                std::nullopt,
                target.series_item_id,
                sm::FolderAnchor{folder.season_folder_id.empty() ? target.parent_id : folder.season_folder_id,
                                 folder.season_path.empty() ? target.logical_path : folder.season_path});
            // Replaces the names virtual_season_item gave with the TMDB title, or with "Stagione
            // 2" for an unnamed season 2.
            item["title"] = title;
            item["original_title"] = title;
            item["file_name"] = title;
            item["original_filename"] = title;
            item["year"] = year_json(text_of(season, "air_date"), text_of(details, "release_date"));
            // The item is written first because metadata, poster and count all need its id.
            const auto season_id = services.write_item(item);
            ++counts.seasons;
            auto& conn = services.writer.conn();
            // With empty details the season item stays with its title and the poster from the
            // series record, but no metadata is stored and the episode loop has nothing to walk.
            if (!details.empty()) {
                sm::upsert_metadata(conn, season_id, "tmdb", details);
                sm::update_item_from_metadata(conn, season_id, details);
            }
            std::string poster = text_of(details_extra, "poster_path");
            if (poster.empty())
                poster = text_of(season, "poster_path");
            if (services.artwork.season_poster(season_id,
                                               sm::media_season_key(target.series_key, number),
                                               series_title,
                                               number,
                                               poster,
                                               true))
                ++counts.downloaded_images;
            const json listed =
                details_extra.contains("episodes") && details_extra["episodes"].is_array() ? details_extra["episodes"]
                                                                                           : json::array();
            for (const auto& episode : listed) {
                const int e = int_of(episode, "episode_number");
                if (e <= 0)
                    continue;
                // Episodes TMDB lists but the library lacks are passed over; no item is created
                // for them.
                const auto local = by_number.find({number, e});
                if (local == by_number.end())
                    continue;
                // Built once per TMDB episode and shared by all its local files, with the series
                // record supplying genres and studios.
                const json record = episode_record(episode, tmdb_id, number, e, meta);
                for (const auto item_id : local->second) {
                    auto& c = services.writer.conn();
                    sm::upsert_metadata(c, item_id, "tmdb-episode", record);
                    sm::update_item_from_metadata(c, item_id, record);
                    if (services.artwork.episode_still(item_id, series_title, number, e, text_of(episode, "still_path")))
                        ++counts.downloaded_images;
                    // Counts items and not episode numbers: two files of one episode add 2.
                    ++counts.episodes;
                }
            }
        }
    }
    return counts;
}

} // namespace qv::media::catalog
