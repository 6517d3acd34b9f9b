/*
 * Completes a matched series from TMDB. It walks the season list in the details record, fetches
 * the numbered seasons, writes a virtual season item with metadata and poster for each, then gives
 * metadata and stills to the local episodes whose season and episode numbers match. The small
 * readers at the top turn loosely typed JSON into text, numbers or shared empty containers, so
 * look-ups can be chained without checks. Storage results pass through must, which throws on
 * failure, and one catch at the end turns the exception into a JobResult. No transaction spans the
 * run, so rows written before a failure stay.
 */
#include "media/inspector/series_apply.h"

#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "media/scrapers/tmdb_scraper.h"
#include "storage/media/items.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/tasks.h"

namespace qv::media::inspector {

namespace {

namespace sm = storage::media;
using nlohmann::json;

auto logger()
{
    return log::get("media_inspector_tab");
}

/// A failed write stops the job with its text.
struct JobFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Unwraps a Result or throws its error text, so that a storage call can stand inside an expression
// or a range-for. It returns by value, which keeps the list alive for a whole loop. Call it under
// the try block of apply_series_metadata, whose catch is what turns the exception into a failed
// job.
template <class T> T must(Result<T> value)
{
    if (!value.ok())
        throw JobFailure(value.error().message);
    return std::move(value).value();
}

void must(const Result<void>& value)
{
    if (!value.ok())
        throw JobFailure(value.error().message);
}

// A missing key, a null and a row that is no object all read as empty text, which is what the
// fallback chains below test for. Integers become decimal text, so an id stored as 100 and one
// stored as "100" compare equal. Other types, such as a float or an array, come back as their JSON
// text and so count as present.
std::string text_at(const json& row, std::string_view key)
{
    if (!row.is_object())
        return {};
    const auto found = row.find(key);
    if (found == row.end() || found->is_null())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_number_integer())
        return std::to_string(found->get<std::int64_t>());
    return found->dump();
}

// The reference points into the given row, or at one shared empty object when the key is absent or
// of another type. The row must therefore outlive the result; do not pass a temporary whose member
// is used later.
const json& object_at(const json& row, std::string_view key)
{
    static const json kEmpty = json::object();
    if (!row.is_object())
        return kEmpty;
    const auto found = row.find(key);
    return found == row.end() || !found->is_object() ? kEmpty : *found;
}

// Same lifetime rule as object_at: the list belongs to the row passed in. The shared empty array
// makes a range-for over a missing list run zero times.
const json& list_at(const json& row, std::string_view key)
{
    static const json kEmpty = json::array();
    if (!row.is_object())
        return kEmpty;
    const auto found = row.find(key);
    return found == row.end() || !found->is_array() ? kEmpty : *found;
}

/// A number of a record, 0 when unreadable.
int number_at(const json& row, std::string_view key)
{
    if (!row.is_object())
        return 0;
    const auto found = row.find(key);
    if (found == row.end())
        return 0;
    // The detour through double lets 3 and 3.0 both give 3; a fraction is cut off, so 2.9 gives 2.
    if (found->is_number())
        return static_cast<int>(found->get<double>());
    // std::stoi reads a leading number, so "07" gives 7. Text that starts with no number throws,
    // and the empty handler lets it fall through to 0.
    if (found->is_string()) {
        try {
            return std::stoi(found->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return 0;
}

// "2019-04-14" gives 2019. Text shorter than four characters or without a leading number gives
// none, so the caller can try its next date.
std::optional<int> year_of(std::string_view date)
{
    if (date.size() < 4)
        return std::nullopt;
    try {
        return std::stoi(std::string(date.substr(0, 4)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

JobResult apply_series_metadata(const sm::MediaDb& media,
                                scrapers::TmdbScraper& tmdb,
                                http::HttpClient& http,
                                const json& series_row,
                                const json& details,
                                const Settings& settings)
{
    static const std::string kDone = "Metadata stagioni/episodi completati in background.";
    const json& extra = object_at(details, "extra");
    auto tmdb_id = text_at(details, "provider_id");
    // The id may sit at the top of the details or inside their extra block; the top one wins.
    if (tmdb_id.empty())
        tmdb_id = text_at(extra, "provider_id");
    const auto series_key = text_at(series_row, "series_key");
    // Without an id there is nothing to ask TMDB for, and without a series key the seasons have
    // nothing to hang on. Both count as a finished job, not as a failure.
    if (tmdb_id.empty() || series_key.empty())
        return {true, kDone};
    try {
        const std::int64_t library_id = series_row.value("library_id", json(0)).is_number_integer()
                                            ? series_row["library_id"].get<std::int64_t>()
                                            : 0;
        // A missing id reads as 0; an id stored as text throws, and the catch below reports it as
        // a failed job.
        const std::int64_t series_id = series_row.value("id", json(0)).get<std::int64_t>();
        const auto library = must(sm::get_library(media, library_id));
        const auto mode = image_mode(settings, library);
        const auto cache_root = image_cache_root(media, settings);
        auto series_title = text_at(extra, "title");
        if (series_title.empty())
            series_title = text_at(series_row, "title");
        if (series_title.empty())
            series_title = text_at(series_row, "file_name");

        // One season and episode pair can name several local items, for example two files of the
        // same episode, so the value is a list and all of them get the record. Unreadable numbers
        // land under 0, which the loops below skip.
        std::map<std::pair<int, int>, std::vector<std::int64_t>> local;
        for (const auto& episode : must(sm::list_episodes_for_series_key(media, library_id, series_key)))
            local[{number_at(episode, "season_number"), number_at(episode, "episode_number")}].push_back(
                episode["id"].get<std::int64_t>());

        const sm::FolderAnchor anchor{text_at(series_row, "folder_id"), text_at(series_row, "path")};
        for (const auto& season : list_at(extra, "seasons")) {
            const int n = number_at(season, "season_number");
            // Zero is TMDB's season of specials and also what number_at gives for an unreadable
            // number; neither gets a season item.
            if (n <= 0)
                continue;
            const auto fetched = tmdb.season_details(tmdb_id, n);
            // The conditional yields a temporary object, whose life the reference extends to the
            // end of this loop pass. season_extra and the episode loop point into it.
            const json& season_details = fetched.record.is_object() ? fetched.record : json::object();
            const json& season_extra = object_at(season_details, "extra");
            auto season_title = text_at(season_extra, "title");
            if (season_title.empty())
                season_title = text_at(season, "name");
            if (season_title.empty())
                season_title = "Stagione " + std::to_string(n);
            auto year = year_of(text_at(season, "air_date"));
            if (!year)
                year = year_of(text_at(season_details, "release_date"));
            auto item = sm::virtual_season_item(series_key, series_title, n, year, series_id, anchor);
            // The four naming fields all get the season's title, so the season goes by the same
            // name whichever of them is read.
            for (const char* key : {"title", "original_title", "file_name", "original_filename"})
                item[key] = season_title;
            // The item is stored first because the metadata, the status check and the poster below
            // are filed under its id.
            const auto season_id = must(sm::upsert_media_item(media, library_id, item));
            // A fetch that brought no object leaves this record empty. The season item then stands
            // with its title from the list, and no blank metadata is stored for it.
            if (!season_details.empty()) {
                must(sm::upsert_metadata(media, season_id, "tmdb", season_details));
                must(sm::update_item_from_metadata(media, season_id, season_details));
            }
            const auto season_key = sm::media_season_key(series_key, n);
            // Numbers are padded to two digits: season 2 of "Title" gives "Title S02", and its
            // episode 5 below gives "Title S02E05".
            const auto season_label = fmt::format("{} S{:02d}", series_title, n);
            auto poster = text_at(season_extra, "poster_path");
            if (poster.empty())
                poster = text_at(season, "poster_path");
            // The status query comes last, so the database is asked only when a poster is wanted
            // and known. A poster already there is kept.
            if (mode.season_images && !poster.empty() &&
                !must(sm::media_item_status(media, season_id)).has_poster) {
                // The digest text is cut to 16 hex digits. It depends on the season key alone, so
                // a second run computes the same one.
                ImageSpec image{
                    season_id,
                    "poster",
                    "tmdb-season",
                    tmdb_image_url(tmdb.image_base(), poster, "original"),
                    sm::media_sidecar_file_name(season_label, "poster", tmdb_path_suffix(poster, ".jpg")),
                    "season-" + crypto::to_hex(crypto::sha256(season_key)).substr(0, 16),
                    "Download poster stagione manuale background fallito: "};
                must(register_tmdb_image(media, http, image, mode.live, cache_root));
            }

            for (const auto& episode : list_at(season_extra, "episodes")) {
                const int m = number_at(episode, "episode_number");
                if (m <= 0)
                    continue;
                auto name = text_at(episode, "name");
                auto provider_id = text_at(episode, "provider_id");
                // An episode without an id of its own gets one built from its place: series 100,
                // season 1, episode 2 give "100:s1:e2".
                if (provider_id.empty())
                    provider_id = fmt::format("{}:s{}:e{}", tmdb_id, n, m);
                // Genres and studios come from the series record. A nameless episode 2 is titled
                // "Episodio 2" while its original title stays empty.
                const json record{{"provider_id", provider_id},
                                  {"overview", text_at(episode, "overview")},
                                  {"tagline", ""},
                                  {"genres", details.value("genres", json::array())},
                                  {"studios", details.value("studios", json::array())},
                                  {"people", json::array()},
                                  {"rating", episode.value("rating", json())},
                                  {"runtime", episode.value("runtime", json())},
                                  {"release_date", text_at(episode, "air_date")},
                                  {"extra",
                                   {{"title", name.empty() ? "Episodio " + std::to_string(m) : name},
                                    {"original_title", name},
                                    {"still_path", text_at(episode, "still_path")}}}};
                // TMDB episodes without a local item are passed over; no virtual episode is made
                // for them.
                const auto found = local.find({n, m});
                if (found == local.end())
                    continue;
                const auto still = text_at(episode, "still_path");
                for (const auto episode_id : found->second) {
                    must(sm::upsert_metadata(media, episode_id, "tmdb-episode", record));
                    must(sm::update_item_from_metadata(media, episode_id, record));
                    if (!mode.episode_images || still.empty() ||
                        must(sm::media_item_status(media, episode_id)).has_backdrop)
                        continue;
                    ImageSpec image{episode_id,
                                    "backdrop",
                                    "tmdb-episode",
                                    tmdb_image_url(tmdb.image_base(), still, "original"),
                                    sm::media_sidecar_file_name(fmt::format("{}E{:02d}", season_label, m),
                                                                "backdrop",
                                                                tmdb_path_suffix(still, ".jpg")),
                                    std::to_string(episode_id),
                                    "Download still episodio manuale background fallito: "};
                    must(register_tmdb_image(media, http, image, mode.live, cache_root));
                }
            }
        }
        return {true, kDone};
    } catch (const std::exception& e) {
        // Exceptions from must and from JSON access both end here, and their text becomes the
        // job's message.
        logger()->error("Applicazione metadata serie in background fallita: {}", e.what());
        return {false, e.what()};
    }
}

} // namespace qv::media::inspector
