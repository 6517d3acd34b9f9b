/*
 * Catalogues one library from the file index into the media database and reports its progress on a
 * scan job. run_library_scan checks the library, creates the job and hands music to its own scan;
 * for the rest a Scan object walks the media rows first, then the images, and finally completes
 * matched series. Each media row is parsed, written as an item, hung below series and season items
 * where it is an episode, and then enriched from NFO, TMDB and local images. Writes share one
 * connection and are batched by the ScanWriter, so they have to be flushed before a network
 * request or a read through another connection. The helpers at the end read settings, build
 * comparison keys and split genres.
 */
#include "media/catalog/library_scan.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "media/catalog/alignment.h"
#include "media/catalog/artwork.h"
#include "media/catalog/detail/scan_failure.h"
#include "media/catalog/episode_completion.h"
#include "media/catalog/logical_rows.h"
#include "media/catalog/music_scan.h"
#include "media/catalog/scan_writer.h"
#include "media/scrapers/json_fields.h"
#include "media/scrapers/nfo_scraper.h"
#include "media/scrapers/title_match.h"
#include "media/scrapers/tmdb_scraper.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/library_tree.h"
#include "storage/media/images.h"
#include "storage/media/items.h"
#include "storage/media/media_settings.h"
#include "storage/media/tasks.h"

namespace qv::media::catalog {

namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
namespace idx = storage::index;
using nlohmann::json;

auto logger()
{
    return log::get("media_scanner");
}

// Compared with lower-cased text, so entries must be lower case themselves or they would never
// match.
constexpr std::array<std::string_view, 5> kUnknownGenres = {"senza genere", "misc", "other", "unknown", "sconosciuto"};
constexpr int kUnreachableLimit = 3;
// Priority given to each manual_identify task this scan queues.
constexpr std::int64_t kManualPriority = 20;

using detail::must;

std::string collapse_blanks(std::string_view value)
{
    return scrapers::collapse_blanks(text::trim_unicode(value));
}

json optional_int(const std::optional<int>& value)
{
    return value ? json(*value) : json(nullptr);
}

// The unit separator between the two ids keeps pairs apart that would otherwise join to the same
// text, such as "a" + "bc" and "ab" + "c".
std::string ref_key(std::string_view channel, std::string_view message)
{
    return std::string(channel) + '\x1f' + std::string(message);
}

// Whole percent, rounded down: 7 of 40 gives 17. A total of 0 is treated as 1, which avoids a
// division by zero.
int percent_of(std::size_t done, std::size_t total)
{
    return static_cast<int>(done * 100 / std::max<std::size_t>(total, 1));
}

/// "1999" from "1999-03-31"; none otherwise.
std::optional<int> year_of(std::string_view date)
{
    if (date.size() < 4 || !std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(std::string(date.substr(0, 4)));
}

} // namespace

// Removes years 1900 to 2099 from a title for a second search attempt: "Dune (2021)" becomes
// "Dune". A year that belongs to the title goes too, so "Blade Runner 2049" becomes "Blade Runner"
// and "2012" becomes empty; callers therefore try the full title first and have to expect an empty
// result.
std::string cleaned_query(const std::string& title)
{
    // ASCII blanks, digits and word characters only: an accented letter or another script's digit next to
    // the year neither hides nor makes one.
    const auto& bracketed = text::cached_regex(R"([ \t\n\v\f\r]*[\[(][ \t\n\v\f\r]*(?:19|20)[0-9]{2}[ \t\n\v\f\r]*[\])][ \t\n\v\f\r]*)");
    const auto& bare = text::cached_regex(R"((?<![A-Za-z0-9_])(?:19|20)[0-9]{2}(?![A-Za-z0-9_]))");
    // Brackets go first. If the bare year went first, "Dune (2021)" would be left with an empty
    // pair of brackets that the other pattern no longer matches.
    std::string out = text::replace_all_literal(bracketed, title, " ");
    out = text::replace_all_literal(bare, out, " ");
    return collapse_blanks(out);
}

namespace {

// The title fields as stored in the database, kept to be put back when the scan writes the same
// item again. A null year is a stored value too and replaces a parsed one.
struct StoredTitles
{
    std::string title;
    std::string original_title;
    std::string sort_title;
    json year;
};

// One run over one library. The object keeps references to the media database, options and
// control, so those must outlive it. The connections and services stay null until run() creates
// them, and the memo tables and counters hold for this run only, which is why an object serves a
// single run.
class Scan final
{
public:
    Scan(const sm::MediaDb& media,
         const fs::path& index,
         const ScanOptions& options,
         const ScanControl& control,
         sm::MediaLibrary library,
         std::int64_t job)
        : m_media(media)
        , m_index_path(index)
        , m_options(options)
        , m_control(control)
        , m_library(std::move(library))
        , m_job(job)
        , m_mode(normalised_scan_mode(options.scan_mode))
    {}

    ScanResult run();
    /// After a failure: what was written before it is committed, so every counted row stays.
    void commit_written()
    {
        // A failure in the settings, the index or the connection comes before the writer exists;
        // then there is nothing to commit.
        if (!m_writer)
            return;
        try {
            m_writer->flush();
        } catch (const std::exception& e) {
            // The error is logged and not passed on, because the caller is already handling a
            // failure and still has to record it on the job.
            logger()->warn("Scansione media library {}: ultime righe non salvate: {}", m_library.id, e.what());
        }
    }

private:
    // ---- control
    bool stopped() const { return m_control.stop.stop_requested(); }
    // The callback is optional; without one the scan never pauses.
    bool paused() const { return m_control.paused && m_control.paused(); }

    // Reaches only the progress listener. The job's row is changed by job_update, so a message
    // that must be stored needs both, as in report_running.
    void report(int percent, const std::string& message)
    {
        if (m_control.progress)
            m_control.progress->report(percent, message);
    }

    /// On the scan's own connection, committed at once: a job update opens nothing.
    void job_update(std::string_view status, int percent, const std::string& message, const json& extra)
    {
        sm::update_scan_job(m_writer->conn(), m_job, status, percent, message, extra);
        m_writer->flush();
    }

    void report_running(int percent, const std::string& message, const json& extra)
    {
        // Commits first, so the counts announced next describe rows that are already stored.
        m_writer->flush();
        report(percent, message);
        job_update("running", percent, message, extra);
    }

    /// True when the wait ended by a stop.
    bool wait_if_paused(int percent)
    {
        if (!paused())
            return false;
        // The paused state is written once, before the loop, and job_update commits it; no
        // transaction of the scan stays open during the wait.
        job_update("paused", percent, "Scansione in pausa", json::object());
        report(percent, "Scansione in pausa");
        Clock& clock = m_control.clock ? *m_control.clock : system_clock();
        // Polls both flags, so a stop also ends a pause. In that case the job is not set back to
        // "running" and the caller goes straight to cancelled().
        while (paused() && !stopped())
            wait_on_clock(clock, kPausePoll);
        if (stopped())
            return true;
        job_update("running", percent, "Scansione ripresa", json::object());
        report(percent, "Scansione ripresa");
        return false;
    }

    // Ends the run without undoing anything: job_update commits what is pending together with the
    // job's new state, and rows catalogued before the stop stay.
    ScanResult cancelled(int percent)
    {
        const json counts{{"inserted", m_inserted}, {"skipped", m_skipped}};
        job_update("canceled", percent, "Scansione annullata", counts);
        return {false, "Scansione annullata.", counts};
    }

    json row_extra() const
    {
        return json{{"inserted", m_inserted},
                    {"skipped", m_skipped},
                    {"matched", m_matched},
                    {"unmatched", m_unmatched},
                    {"downloaded_images", downloaded()},
                    {"already_complete", m_already_complete}};
    }

    // The registrar does not exist before run() makes it, hence 0 until then.
    int downloaded() const { return m_artwork ? m_artwork->downloaded() : 0; }

    // ---- items
    std::int64_t write_item(json item);
    void protect(std::int64_t item_id, const std::string& channel, const std::string& message);
    void load_protected_titles();

    // ---- steps
    void read_settings();
    std::optional<ScanResult> media_row(std::size_t index, const LogicalRow& row);
    std::int64_t series_hierarchy(std::int64_t item_id,
                                  const std::string& folder,
                                  const std::string& path,
                                  const sm::ParsedMediaName& parsed,
                                  const std::string& series_key,
                                  const std::string& series_title);
    // Separates "TMDB answered without a match" from "nothing is known". looked_up is set once a
    // candidate got an answer; only then may an empty meta lead to a manual task.
    struct Identified
    {
        json meta = json::object();
        bool looked_up = false;
    };
    Identified identify_with_fallbacks(const std::string& title, const json& year, const std::string& media_type);
    void identify_row(const LogicalRow& row,
                      std::int64_t item_id,
                      const sm::ParsedMediaName& parsed,
                      const std::string& folder,
                      const std::string& path,
                      const std::string& theme);
    void register_seasons(std::int64_t series_item_id,
                          const std::string& series_key,
                          const std::string& series_title,
                          const json& meta,
                          const std::string& folder,
                          const std::string& path,
                          int current_season);
    void link_image(const LogicalRow& row);

    const sm::MediaDb& m_media;
    fs::path m_index_path;
    const ScanOptions& m_options;
    const ScanControl& m_control;
    sm::MediaLibrary m_library;
    std::int64_t m_job;
    std::string m_mode;

    SettingsMap m_settings;
    std::string m_language;
    std::string m_country;
    std::string m_key;
    int m_threshold = 72;
    bool m_auto_manual = true;
    bool m_tmdb_enabled = false;
    ArtworkSwitches m_switches;
    fs::path m_cache_root;

    // The order of these members matters for destruction, which runs in reverse: the artwork
    // registrar goes before the HTTP client and writer it was given, and the upserter before the
    // writer whose connection it uses.
    std::unique_ptr<storage::sqlite::Database> m_index;
    std::unique_ptr<ScanWriter> m_writer;
    std::unique_ptr<sm::MediaItemUpserter> m_upsert; // on the writer's connection
    std::unique_ptr<FolderInfo> m_folders;
    std::unique_ptr<http::HttpClient> m_http;
    std::unique_ptr<scrapers::TmdbScraper> m_tmdb;
    std::unique_ptr<ArtworkRegistrar> m_artwork;
    scrapers::NfoScraper m_nfo;

    // Filled from the database before the first row and extended by protect() as this run finds
    // titles; write_item reads it for each item.
    std::unordered_map<std::string, StoredTitles> m_protected; // by file reference
    // Item by folder and normalised file name, through which link_image finds the item an image is
    // named after. Complete only once the media rows are done.
    std::map<std::pair<std::string, std::string>, std::int64_t> m_folder_base;
    // Media items of each folder, for images whose name points at no particular file.
    std::unordered_map<std::string, std::vector<std::int64_t>> m_folder_items;
    // TMDB record by series key. An empty record is kept as well and means that TMDB was asked and
    // had no match.
    std::unordered_map<std::string, json> m_series_memo;
    std::unordered_set<std::string> m_series_seasons_done;
    // Series that already have their manual task from this run, so that a season of twenty
    // unmatched episodes queues one task and not twenty.
    std::unordered_set<std::string> m_series_queued;
    std::vector<CompletionTarget> m_targets;
    // Position in m_targets by series key. It stays valid because targets are appended or replaced
    // in place, never removed.
    std::unordered_map<std::string, std::size_t> m_target_index;

    // TMDB outage: reported once; after kUnreachableLimit in a row, or a refused key, no more requests.
    bool m_tmdb_off = false;
    // Set by any outage, even a single one, and only shown in the result; m_tmdb_off is the flag
    // that ends the requests.
    bool m_tmdb_unavailable = false;
    bool m_outage_reported = false;
    int m_unreachable_streak = 0;

    // Counts processed media rows, whether their item was new, rewritten or already complete.
    // Linked images have a counter of their own.
    std::int64_t m_inserted = 0;
    std::int64_t m_skipped = 0;
    std::int64_t m_linked = 0;
    std::int64_t m_matched = 0;
    std::int64_t m_unmatched = 0;
    std::int64_t m_already_complete = 0;
    std::size_t m_total = 1;
};

// Gathers the effective settings in layers: built-in defaults, then stored settings, then the
// library's scraper profile where it has a value. It runs before anything else in the run, since
// the services are built from these members.
void Scan::read_settings()
{
    m_settings = must(sm::get_settings(m_media));
    const auto text_or = [&](const std::string& key, const std::string& fallback) {
        const auto it = m_settings.find(key);
        return it == m_settings.end() ? fallback : it->second;
    };
    m_language = text_or("metadata_language", "it");
    m_country = text_or("metadata_country", "IT");
    std::map<std::string, std::string> providers{{"movie", text_or("movie_scraper", "nfo+tmdb")},
                                                 {"series", text_or("series_scraper", "nfo+tmdb")},
                                                 {"music", text_or("music_scraper", "tidal+tags")}};
    if (m_library.scraper_profile_id)
        if (const auto profile = must(sm::get_scraper_profile(m_media, *m_library.scraper_profile_id))) {
            // An empty profile field means "not set" and leaves the general setting in force.
            const auto take = [](std::string& into, const std::string& value) {
                if (!value.empty())
                    into = value;
            };
            take(m_language, profile->language);
            take(m_country, profile->country);
            take(providers["movie"], profile->movie_provider);
            take(providers["series"], profile->series_provider);
            take(providers["music"], profile->music_provider);
        }
    // Trimmed so that a key made of blanks counts as missing in the checks below.
    m_key = std::string(text::trim_unicode(text_or("tmdb_api_key", "")));
    m_threshold = static_cast<int>(int_setting(m_settings, "tmdb_match_threshold", 72));
    // Global setting and library switch must both allow a kind of image; either one can turn it
    // off.
    m_switches.posters = bool_setting(m_settings, "tmdb_download_posters", true) && m_library.download_posters;
    m_switches.backdrops = bool_setting(m_settings, "tmdb_download_backdrops", true) && m_library.download_backdrops;
    m_switches.season_images =
        bool_setting(m_settings, "tmdb_download_season_images", true) && m_library.download_season_images;
    m_switches.episode_images =
        bool_setting(m_settings, "tmdb_download_episode_images", true) && m_library.download_episode_images;
    m_switches.live = bool_setting(m_settings, "tmdb_live_scraper_images", true) && m_library.live_scraper_images;
    m_auto_manual = bool_setting(m_settings, "tmdb_auto_manual_queue", true);
    m_cache_root = sm::safe_image_cache_dir(m_media, text_or("image_cache_dir", ""));

    const auto found = providers.find(m_library.type);
    // The provider setting is a list in one string, such as "nfo+tmdb", so the name is searched
    // inside it. Library types without an entry in the map request nothing.
    const bool requested = found != providers.end() && found->second.find("tmdb") != std::string::npos;
    const bool key_present = !m_key.empty();
    // A key together with a wanted image kind turns TMDB on even if the provider list leaves it
    // out, because the images are reached through a TMDB match.
    const bool images = key_present && (m_switches.posters || m_switches.backdrops || m_switches.season_images ||
                                        m_switches.episode_images);
    // Can be true without a key, when TMDB is requested by the provider list; media_row therefore
    // checks the key again.
    m_tmdb_enabled = requested || images;
    if (m_library.type == "movie" || m_library.type == "series") {
        if (images && !requested)
            report(0, "TMDb usato per metadata/copertine: API key presente e download poster/backdrop abilitato.");
        else if (requested && !key_present)
            report(0, "TMDb abilitato ma API key mancante: salvo catalogo locale, metadata/copertine online saltati.");
    }
}

// Has to run before the first write_item, otherwise names parsed from files would overwrite the
// stored titles. An item is covered when it has metadata from one of the three providers in the
// query; an NFO record alone does not protect its titles.
void Scan::load_protected_titles()
{
    // Titles a person or TMDB gave stay when the file's item is written again.
    SQLite::Statement q(m_writer->reader(),
                        "SELECT m.file_channel_id, m.file_message_id, COALESCE(m.title, ''), "
                        "COALESCE(m.original_title, ''), COALESCE(m.sort_title, ''), m.year FROM media_items m "
                        "WHERE m.library_id = ? AND EXISTS (SELECT 1 FROM media_metadata d WHERE d.item_id = m.id "
                        "AND d.provider IN ('tmdb', 'tmdb-episode', 'manual'))");
    q.bind(1, m_library.id);
    while (q.executeStep()) {
        StoredTitles t{q.getColumn(2).getString(), q.getColumn(3).getString(), q.getColumn(4).getString(), nullptr};
        if (!q.getColumn(5).isNull())
            t.year = q.getColumn(5).getInt64();
        m_protected[ref_key(q.getColumn(0).getString(), q.getColumn(1).getString())] = std::move(t);
    }
}

// Takes a fresh copy of an item's titles after metadata has changed them. Without it the next
// write in this run would bring the parsed title back, which matters above all for series and
// season items, as they are written again for each further episode.
void Scan::protect(std::int64_t item_id, const std::string& channel, const std::string& message)
{
    // Read on the writer's connection, where the change just made is visible although it may not
    // be committed yet.
    SQLite::Statement q(m_writer->conn(),
                        "SELECT COALESCE(title, ''), COALESCE(original_title, ''), COALESCE(sort_title, ''), year "
                        "FROM media_items WHERE id = ?");
    q.bind(1, item_id);
    if (!q.executeStep())
        return;
    StoredTitles t{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(), nullptr};
    if (!q.getColumn(3).isNull())
        t.year = q.getColumn(3).getInt64();
    m_protected[ref_key(channel, message)] = std::move(t);
}

// The single way items enter the database in this scan, including the season items of the
// completion step. Stored titles and year replace those in the item when its file reference is
// protected; the remaining fields are written as given. Returns the item's id.
std::int64_t Scan::write_item(json item)
{
    const std::string channel = item.value("file_channel_id", "");
    const std::string message = item.value("file_message_id", "");
    if (const auto kept = m_protected.find(ref_key(channel, message)); kept != m_protected.end()) {
        item["title"] = kept->second.title;
        item["original_title"] = kept->second.original_title;
        item["sort_title"] = kept->second.sort_title;
        item["year"] = kept->second.year;
    }
    auto& conn = m_writer->conn();
    // Made on first use and kept for the run, bound to the connection that was current then.
    if (!m_upsert)
        m_upsert = std::make_unique<sm::MediaItemUpserter>(conn);
    return (*m_upsert)(m_library.id, item);
}

// Writes the series item, then the season item, then links the episode to the season; each step
// needs the id from the one before. It runs for every episode, so the same virtual items are
// written repeatedly and rely on m_protected to keep their TMDB titles. Returns the id of the
// series item.
std::int64_t Scan::series_hierarchy(std::int64_t item_id,
                                    const std::string& folder,
                                    const std::string& path,
                                    const sm::ParsedMediaName& parsed,
                                    const std::string& series_key,
                                    const std::string& series_title)
{
    const auto& anchors = m_folders->anchors(folder);
    // Where the folder tree offers no series or season folder, the episode's own folder is used.
    // Id and path are tested separately, so one of them can fall back alone.
    const auto or_row = [&](const std::string& id, const std::string& p) {
        return sm::FolderAnchor{id.empty() ? folder : id, p.empty() ? path : p};
    };
    const auto series_id = write_item(sm::virtual_series_item(
        series_key, series_title, parsed.year, or_row(anchors.series_folder_id, anchors.series_path)));
    const int season = parsed.season_number.value_or(0);
    // An episode with season 0 or without a season gets no season item and no parent from this
    // method.
    if (season > 0) {
        const auto season_id = write_item(sm::virtual_season_item(series_key,
                                                                  series_title,
                                                                  season,
                                                                  parsed.year,
                                                                  series_id,
                                                                  or_row(anchors.season_folder_id, anchors.season_path)));
        sm::set_media_item_parent(m_writer->conn(), item_id, season_id);
    }
    return series_id;
}

// Asks TMDB with ever looser queries and stops at the first record. For "Dune 2021" with year 2021
// the order is: full title with year, full title alone, "Dune" with year, "Dune" alone. The
// stricter forms come first so that a loose one cannot win over a better match.
Scan::Identified Scan::identify_with_fallbacks(const std::string& title, const json& year, const std::string& media_type)
{
    Identified out;
    const std::string query = collapse_blanks(title);
    std::optional<int> year_value;
    if (year.is_number_integer())
        year_value = year.get<int>();
    else if (year.is_string() && !year.get<std::string>().empty() &&
             std::all_of(year.get<std::string>().begin(), year.get<std::string>().end(), [](char c) {
                 return c >= '0' && c <= '9';
             }))
        year_value = std::stoi(year.get<std::string>());
    std::vector<std::pair<std::string, std::optional<int>>> candidates{{query, year_value}, {query, std::nullopt}};
    const std::string cleaned = cleaned_query(query);
    if (!cleaned.empty() && cleaned != query) {
        candidates.emplace_back(cleaned, year_value);
        candidates.emplace_back(cleaned, std::nullopt);
    }
    std::set<std::pair<std::string, std::optional<int>>> tried;
    for (const auto& [q, y] : candidates) {
        if (m_tmdb_off)
            return out;
        // Without a year the first two candidates are the same; the set spares the repeated
        // request. Titles differing only in case count as equal.
        if (!tried.insert({text::to_lower(q), y}).second)
            continue;
        // Ends the open batch before the request, so the database is not kept locked while the
        // network is slow.
        m_writer->flush();
        const auto found = m_tmdb->identify(q, y, media_type, m_threshold);
        if (found.outcome == scrapers::ScrapeOutcome::unreachable ||
            found.outcome == scrapers::ScrapeOutcome::refused) {
            m_tmdb_unavailable = true;
            const bool refused = found.outcome == scrapers::ScrapeOutcome::refused;
            // The first outage is logged and reported, later ones only counted; otherwise each
            // remaining file could repeat the message.
            if (!m_outage_reported) {
                m_outage_reported = true;
                const std::string message =
                    refused ? fmt::format("TMDb: chiave API rifiutata ({}). Metadata online saltati.", found.status)
                            : fmt::format("TMDb non raggiungibile: {}. Metadata online saltati.", found.reason);
                logger()->debug("{}", message);
                report(percent_of(0, 1), message);
            }
            // A refused key will not work for the next file either, so it ends the requests at
            // once. Unreachable answers do so on the third in a row; the first two only give up
            // the current title.
            if (refused || ++m_unreachable_streak >= kUnreachableLimit)
                m_tmdb_off = true;
            return out;
        }
        if (found.outcome == scrapers::ScrapeOutcome::failed)
            return out; // an answer TMDB could not give this time: nothing is concluded from it
        // Any proper answer breaks the run of outages, also one without a match. A "failed"
        // outcome returned above and leaves the count as it was.
        m_unreachable_streak = 0;
        out.looked_up = true;
        if (!found.record.empty()) {
            out.meta = found.record;
            return out;
        }
    }
    return out;
}

// Creates an item for each season numbered above 0 in the series record, whether or not the
// library holds files for it. It uses only the data already in that record and asks TMDB for no
// season details; sync_series_episode_metadata later refines the seasons held locally.
void Scan::register_seasons(std::int64_t series_item_id,
                            const std::string& series_key,
                            const std::string& series_title,
                            const json& meta,
                            const std::string& folder,
                            const std::string& path,
                            int current_season)
{
    // The conditional yields a temporary object, a copy of "extra" or an empty one, and binding it
    // to a const reference keeps it alive until the method returns.
    const auto& extra = meta.contains("extra") && meta["extra"].is_object() ? meta["extra"] : json::object();
    if (!extra.contains("seasons") || !extra["seasons"].is_array())
        return;
    const auto& anchors = m_folders->anchors(folder);
    const std::string series_folder = anchors.series_folder_id.empty() ? folder : anchors.series_folder_id;
    const std::string series_path = anchors.series_path.empty() ? path : anchors.series_path;
    const std::string season_folder = anchors.season_folder_id.empty() ? folder : anchors.season_folder_id;
    const std::string season_path = anchors.season_path.empty() ? path : anchors.season_path;
    for (const auto& season : extra["seasons"]) {
        const int n = scrapers::int_of(season, "season_number");
        if (n <= 0)
            continue;
        const std::string season_key = sm::media_season_key(series_key, n);
        std::string title = season.value("name", "");
        if (title.empty())
            title = "Stagione " + std::to_string(n);
        // Only the season of the current episode may fall back to that episode's season folder.
        // The others fall back to the series folder, as they would otherwise be placed in a folder
        // of the wrong season.
        const bool current = n == current_season;
        const auto resolved = idx::series_season_folder(
            *m_index, series_folder, n, current ? season_folder : series_folder, current ? season_path : series_path);
        auto item = sm::virtual_season_item(
            series_key,
            series_title,
            n,
            year_of(season.value("air_date", "")),
            series_item_id,
            sm::FolderAnchor{resolved.season_folder_id.empty() ? series_folder : resolved.season_folder_id,
                             resolved.season_path.empty() ? series_path : resolved.season_path});
        // The TMDB name, or "Stagione 3" for an unnamed season 3, takes the place of the names set
        // by virtual_season_item.
        item["title"] = title;
        item["original_title"] = title;
        item["file_name"] = title;
        item["original_filename"] = title;
        const auto season_id = write_item(item);
        // The season stores the whole series record with only the overview exchanged; a season
        // without a text of its own keeps the series overview.
        json copy = meta;
        std::string overview = season.value("overview", "");
        if (overview.empty())
            overview = meta.value("overview", "");
        copy["overview"] = overview;
        sm::upsert_metadata(m_writer->conn(), season_id, "tmdb", copy);
        // Later episodes of this season write the same item again through series_hierarchy;
        // protecting it now keeps the title given here.
        protect(season_id, item["file_channel_id"].get<std::string>(), item["file_message_id"].get<std::string>());
        (void)m_artwork->season_poster(season_id, season_key, series_title, n, season.value("poster_path", ""), false);
    }
}

// Finds the TMDB record for one row and stores it. For an episode the search is for its series,
// and the result belongs to the series item; other rows keep the result on their own item. A match
// updates metadata, titles and artwork, and for a series also queues the completion target; an
// answered search without a match may queue a manual task.
void Scan::identify_row(const LogicalRow& row,
                        std::int64_t item_id,
                        const sm::ParsedMediaName& parsed,
                        const std::string& folder,
                        const std::string& path,
                        const std::string& theme)
{
    const bool episode = m_library.type == "series" && parsed.type == "episode";
    std::string series_key;
    std::string series_title;
    std::string query;
    Identified found;
    std::int64_t series_item_id = 0;
    if (episode) {
        std::tie(series_key, series_title) = series_image_key(parsed, row.file_name);
        query = series_title;
        // The first answered search decides for all further episodes of the series, including the
        // answer that there is no match.
        if (const auto memo = m_series_memo.find(series_key); memo != m_series_memo.end()) {
            found.meta = memo->second;
            found.looked_up = true;
        } else {
            found = identify_with_fallbacks(series_title, optional_int(parsed.year), "series");
            // A search that got no answer is not remembered, so the next episode of the series
            // tries again.
            if (found.looked_up)
                m_series_memo[series_key] = found.meta;
        }
        const auto series = sm::virtual_series_message_id(series_key);
        // The series item was written by series_hierarchy shortly before and may still be
        // uncommitted, so it is looked up on the writer's connection.
        SQLite::Statement q(m_writer->conn(),
                            "SELECT id FROM media_items WHERE library_id = ? AND file_channel_id = ? AND "
                            "file_message_id = ?");
        q.bind(1, m_library.id);
        q.bind(2, std::string(storage::VIRTUAL_CHANNEL_ID));
        q.bind(3, series);
        if (q.executeStep())
            series_item_id = q.getColumn(0).getInt64();
    } else {
        query = parsed.series_title && !parsed.series_title->empty() ? *parsed.series_title : parsed.title;
        found = identify_with_fallbacks(query, optional_int(parsed.year), parsed.type.empty() ? "movie" : parsed.type);
    }
    // A look-up that did not happen concludes nothing: no manual queue, stored metadata stays.
    if (!found.looked_up)
        return;
    const bool on_series = episode && series_item_id > 0;
    // Falls back to the episode's own item when no series item is found.
    const std::int64_t target = on_series ? series_item_id : item_id;
    if (!found.meta.empty()) {
        const json meta = attach_theme_audio_url(found.meta, theme);
        auto& conn = m_writer->conn();
        // An open request for manual identification is settled by this match and would otherwise
        // stay in the queue.
        sm::cancel_task_type_for_item(conn, "manual_identify", target);
        sm::upsert_metadata(conn, target, "tmdb", meta);
        sm::update_item_from_metadata(conn, target, meta);
        // Must follow update_item_from_metadata, since protect() reads the titles back from the
        // row. The key is the virtual reference for a series and the file's reference otherwise,
        // the same pairs write_item looks up.
        if (on_series)
            protect(target, std::string(storage::VIRTUAL_CHANNEL_ID), sm::virtual_series_message_id(series_key));
        else
            protect(target, row.file.channel_id, row.file.message_id);
        if (on_series) {
            CompletionTarget t{m_library.id, series_item_id, series_key, series_title, meta, folder, path};
            // A later episode replaces the target but keeps its place, so the order remains that
            // of the first match while folder and path are those of the latest episode.
            if (const auto at = m_target_index.find(series_key); at != m_target_index.end())
                m_targets[at->second] = std::move(t);
            else {
                m_target_index[series_key] = m_targets.size();
                m_targets.push_back(std::move(t));
            }
        }
        ++m_matched;
        if (episode)
            m_artwork->series_artwork(m_library.id, target, series_key, series_title, meta);
        else
            m_artwork->title_artwork(item_id, row.file_name, meta);
        // The insert succeeds only for the first matched episode of a series, so the seasons are
        // registered once per run.
        if (on_series && m_series_seasons_done.insert(series_key).second)
            register_seasons(
                series_item_id, series_key, series_title, meta, folder, path, parsed.season_number.value_or(0));
        const auto& extra = meta.contains("extra") ? meta["extra"] : json::object();
        logger()->info("TMDb match {} -> {} score={}",
                       row.file_name,
                       extra.is_object() ? extra.value("title", "") : std::string(),
                       extra.is_object() && extra.contains("match_score") ? extra["match_score"].dump() : "null");
        return;
    }
    if (!m_auto_manual)
        return;
    // One task stands for the whole series; further episodes are neither queued nor counted as
    // unmatched.
    if (episode && !m_series_queued.insert(series_key).second)
        return;
    ++m_unmatched;
    // The payload carries the search that failed. For an episode the file name is replaced by the
    // series title, because the task concerns the series and not that file.
    const json payload{{"query", query},
                       {"year", optional_int(parsed.year)},
                       {"file_name", episode ? series_title : row.file_name},
                       {"series_key", episode ? series_key : std::string()},
                       {"reason", fmt::format("nessun match >= {}", m_threshold)}};
    (void)sm::enqueue_media_task(m_writer->conn(), "manual_identify", m_library.id, target, payload, kManualPriority);
}

// Processes one media row, with index counted from 1. The item is written before any enrichment,
// so the file is catalogued even when TMDB is off or finds nothing. A row that already has all it
// needs is counted and left early, without NFO, TMDB or local images.
std::optional<ScanResult> Scan::media_row(std::size_t index, const LogicalRow& row)
{
    if (!MediaExtensions::current().media.contains(row.ext)) {
        ++m_skipped;
        return std::nullopt;
    }
    // A row without a parent folder is treated as lying in the library's root.
    const std::string folder = !row.file.parent_id.empty() ? row.file.parent_id : m_library.root_folder_id;
    const std::string& path = m_folders->path(folder);
    // Only "classic" parses the file name alone; every other mode, including an unknown one, also
    // uses the names of the folders between root and file.
    const auto parsed = m_mode == "classic"
                            ? sm::parse_media_name(row.file_name, m_library.type)
                            : sm::parse_media_from_folder_tree(
                                  row.file_name, m_library.type, m_folders->name_parts(folder, m_library.type, m_library.root_folder_id));
    // Empty unless additional_info is a path that exists on this machine; the NFO step below
    // depends on that.
    const std::string real_path = folder_real_path(row.file.additional_info);
    const bool episode = m_library.type == "series" && parsed.type == "episode";
    std::string series_key;
    std::string series_title;
    if (episode) {
        std::tie(series_key, series_title) = series_image_key(parsed, row.file_name);
        logger()->info("Catalogazione serie: originale={} normalizzato={} path={} stagione={} episodio={} key={}",
                       row.file_name,
                       norm_key(parsed.series_title && !parsed.series_title->empty() ? *parsed.series_title
                                                                                      : parsed.title),
                       path,
                       parsed.season_number ? std::to_string(*parsed.season_number) : "None",
                       parsed.episode_number ? std::to_string(*parsed.episode_number) : "None",
                       series_key);
    }
    const std::int64_t size = row.file.peso ? static_cast<std::int64_t>(*row.file.peso) : 0;
    const std::string title = !parsed.title.empty() ? parsed.title : file_stem(row.file_name);
    std::string mime = storage::mime_type_for_name(row.file_name);
    if (mime.empty())
        mime = "application/octet-stream";
    // Missing parser values fall back to the title, and that to the file's stem. The "hash" is no
    // digest of the content: channel "c", message 57 and size 1000 give "c:57:1000", so it changes
    // when the size does.
    json item{{"type", !parsed.type.empty() ? parsed.type : (m_library.type == "movie" ? "movie" : "video")},
              {"title", title},
              {"original_title", parsed.original_title && !parsed.original_title->empty() ? *parsed.original_title : title},
              {"sort_title", !parsed.sort_title.empty() ? parsed.sort_title : title},
              {"year", optional_int(parsed.year)},
              {"parent_id", nullptr},
              {"folder_id", folder},
              {"file_channel_id", row.file.channel_id},
              {"file_message_id", row.file.message_id},
              {"file_id", row.file.file_id},
              {"file_name", row.file_name},
              {"original_filename", !row.file.original_filename.empty() ? row.file.original_filename : row.file_name},
              {"path", path},
              {"source_path", ""},
              {"ext", row.ext},
              {"mime_type", mime},
              {"size", size},
              {"hash", fmt::format("{}:{}:{}", row.file.channel_id, row.file.message_id, size)},
              {"season_number", optional_int(parsed.season_number)},
              {"episode_number", optional_int(parsed.episode_number)},
              {"series_key", episode ? series_key : std::string()}};
    // The parent is written as null here; for an episode with a season, series_hierarchy links it
    // again right after.
    const auto item_id = write_item(std::move(item));
    if (row.is_group())
        sm::upsert_media_item_parts(m_writer->conn(), item_id, part_records(row));
    if (episode && !series_key.empty())
        (void)series_hierarchy(item_id, folder, path, parsed, series_key, series_title);
    const std::string stem = file_stem(row.file_name);
    // Registered under the plain and the cleaned file name, because an image may be named after
    // either. When two files of a folder share a key, the later one holds it.
    m_folder_base[{folder, norm_key(stem)}] = item_id;
    m_folder_base[{folder, norm_key(sm::clean_title(stem))}] = item_id;
    m_folder_items[folder].push_back(item_id);

    const bool catalogued = m_library.type == "movie" || m_library.type == "series";
    const bool tmdb_ready = catalogued && m_tmdb_enabled && !m_key.empty();
    const std::string theme = theme_audio_url_for_local_path(real_path, row.file_name, m_library.type == "series");
    if (tmdb_ready) {
        const auto status = sm::media_item_status(m_writer->conn(), item_id);
        // A refresh, missing TMDB data or a wanted image that is absent calls for the full pass. A
        // theme address does so every time, since it is attached to the metadata on that path.
        const bool needs = m_options.refresh_metadata || !status.has_tmdb ||
                           (m_switches.posters && !status.has_poster) ||
                           (m_switches.backdrops && !status.has_backdrop) ||
                           (m_switches.episode_images && episode && !status.has_backdrop) || !theme.empty();
        if (!needs) {
            ++m_already_complete;
            ++m_inserted;
            m_writer->row_done();
            // Reports each 25th row and the last of the total: 60 media rows without images report
            // at 25, 50 and 60. Each report commits, so this also bounds how much pending work a
            // break can lose.
            if (index % 25 == 0 || index == m_total)
                report_running(percent_of(index, m_total),
                               fmt::format("{}: {}/{} file analizzati ({} già associati saltati)",
                                           m_library.name,
                                           index,
                                           m_total,
                                           m_already_complete),
                               row_extra());
            return std::nullopt;
        }
    }
    if (!real_path.empty()) {
        // The NFO named after the file lies in the file's real folder, never in the working directory.
        std::error_code ec;
        const fs::path real(real_path);
        // The stored path may name the folder or the file itself; for a file its parent is the
        // place to look.
        const fs::path real_folder = fs::is_directory(real, ec) ? real : real.parent_path();
        const auto nfo = m_nfo.identify_from_paths((real_folder / row.file_name).string(), real_folder.string());
        if (!nfo.record.empty())
            sm::upsert_metadata(m_writer->conn(), item_id, "nfo", attach_theme_audio_url(nfo.record, theme));
    }
    // Checked per row, as an outage met by an earlier row can have ended the requests since.
    if (tmdb_ready && !m_tmdb_off)
        identify_row(row, item_id, parsed, folder, path, theme);
    m_artwork->local_folder_images(item_id, row.file_name, real_path);
    ++m_inserted;
    m_writer->row_done();
    if (index % 25 == 0 || index == m_total)
        report_running(percent_of(index, m_total),
                       fmt::format("{}: {}/{} file analizzati", m_library.name, index, m_total),
                       row_extra());
    return std::nullopt;
}

// Attaches an image file to the item it belongs to, found by name or, failing a name, by being
// alone in the folder. It relies on the tables media_row filled, so the media rows must all be
// done. An image without a clear owner is counted as skipped.
void Scan::link_image(const LogicalRow& row)
{
    const std::string folder = !row.file.parent_id.empty() ? row.file.parent_id : m_library.root_folder_id;
    // A cover the upload sent is already its image row's file: linking it again as a sidecar would make
    // that row a local image of ours and upload it once more.
    const auto info = row.file.additional_info.starts_with("media_cover=1")
                          ? std::nullopt
                          : sidecar_image_info(row.file_name);
    if (!info) {
        ++m_skipped;
        return;
    }
    std::int64_t item = 0;
    if (!info->base.empty()) {
        auto found = m_folder_base.find({folder, norm_key(info->base)});
        // Second attempt with the cleaned name, matching the second key media_row stores. If this
        // fails too the image is skipped, even if its folder holds a single item.
        if (found == m_folder_base.end())
            found = m_folder_base.find({folder, norm_key(sm::clean_title(info->base))});
        if (found != m_folder_base.end())
            item = found->second;
    } else if (const auto items = m_folder_items.find(folder);
               items != m_folder_items.end() && items->second.size() == 1) {
        // An image named after no file is given away only when its folder has exactly one item;
        // with two, its owner would be a guess.
        item = items->second.front();
    }
    // 0 stands for "no item found".
    if (item == 0) {
        ++m_skipped;
        return;
    }
    // Records a reference to the file already in the index; nothing is copied or uploaded at this
    // point.
    sm::register_existing_image_file(
        m_writer->conn(), item, info->type, row.file.channel_id, row.file.message_id, row.file_name);
    ++m_linked;
    m_writer->row_done();
}

// Runs the phases in a fixed order: settings, connections and services, stored titles, multipart
// clean-up, media rows, images, series completion, final counts. Images need the finished name
// tables and the completion needs the collected targets. Errors leave as exceptions, which
// run_library_scan turns into a failed job; a stop returns through cancelled().
ScanResult Scan::run()
{
    read_settings();
    // The rows first: a missing index is an error here, where opening a connection would create the file.
    const auto rows = must(read_index_rows(m_index_path, m_library.root_folder_id));
    m_index = must(sm::connect_main_db(m_index_path));
    m_writer = std::make_unique<ScanWriter>(must(m_media.connect_media_db()));
    m_folders = std::make_unique<FolderInfo>(*m_index);
    m_http = std::make_unique<http::HttpClient>();
    scrapers::ScraperContext context;
    context.language = m_language;
    context.country = m_country;
    context.tmdb_api_key = m_key;
    context.image_cache_dir = m_cache_root.string();
    m_tmdb = m_options.tmdb_endpoints
                 ? std::make_unique<scrapers::TmdbScraper>(
                       context, scrapers::TmdbEndpoints{m_options.tmdb_endpoints->first, m_options.tmdb_endpoints->second})
                 : std::make_unique<scrapers::TmdbScraper>(context);
    // Built last because it takes the writer, the HTTP client and the TMDB image base. The
    // callback lets it see a stop; it captures this object, which owns the registrar.
    m_artwork = std::make_unique<ArtworkRegistrar>(
        *m_writer, *m_http, m_tmdb->image_base(), m_cache_root, m_switches, m_language, [this] { return stopped(); });
    load_protected_titles();

    auto scan_rows = build_scan_rows(rows, m_library.root_folder_id, MediaExtensions::current());
    // Parts of a multipart file are now represented by one grouped row, so items that earlier
    // scans made for single parts are deleted before the rows are walked.
    if (scan_rows.grouped) {
        std::vector<sm::FileRef> refs(scan_rows.hidden_parts.begin(), scan_rows.hidden_parts.end());
        const auto removed = sm::delete_media_items_by_file_refs(m_writer->conn(), m_library.id, refs);
        m_writer->flush();
        if (removed > 0) {
            logger()->info("Rimosse {} vecchie righe media per parti multipart nella libreria {}", removed, m_library.id);
            report(0, fmt::format("Multipart: rimosse {} vecchie parti duplicate dal catalogo media.", removed));
        }
    }
    const std::size_t media_rows = scan_rows.media.size();
    // At least 1, so that a library without files still gives valid percentages.
    m_total = std::max<std::size_t>(1, media_rows + scan_rows.images.size());
    report(0, fmt::format("Scansione {}: {} file", m_library.name, rows.size()));

    // Counted from 1, so that i is the number of rows reached in percentages and reports; the
    // vector is read at i - 1.
    for (std::size_t i = 1; i <= media_rows; ++i) {
        // The stop is looked at between rows, so a row is never left half processed by it. The
        // optional hook can stop the scan ahead of a chosen row.
        if (stopped() || (m_control.stop_before_row && m_control.stop_before_row(i)))
            return cancelled(percent_of(i, m_total));
        if (paused()) {
            m_writer->flush();
            // Row i has not been processed yet, so the pause shows the percentage of row i - 1.
            if (wait_if_paused(percent_of(i - 1, m_total)))
                return cancelled(percent_of(i, m_total));
        }
        (void)media_row(i, scan_rows.media[i - 1]);
    }
    const bool catalogued = m_library.type == "movie" || m_library.type == "series";
    if (catalogued) {
        for (std::size_t i = 1; i <= scan_rows.images.size(); ++i) {
            if (stopped())
                return cancelled(percent_of(media_rows + i, m_total));
            if (paused()) {
                m_writer->flush();
                if (wait_if_paused(percent_of(media_rows + i - 1, m_total)))
                    return cancelled(percent_of(media_rows + i, m_total));
            }
            link_image(scan_rows.images[i - 1]);
            // Here the end is measured against the images alone, so the last image always brings a
            // report.
            if (i % 25 == 0 || i == scan_rows.images.size())
                report_running(percent_of(media_rows + i, m_total),
                               fmt::format("{}: {} immagini media agganciate", m_library.name, m_linked),
                               json{{"inserted", m_inserted}, {"skipped", m_skipped}, {"linked_images", m_linked}});
        }
    }
    // Commits the remaining rows before the completion step and the task count, which read through
    // m_media.
    m_writer->flush();
    std::int64_t pruned = 0;
    if (m_library.type == "series") {
        if (!m_targets.empty()) {
            // The callbacks capture this scan, so the completion shares its stop flag, its job
            // reports and the title rules of write_item. The fields are given by position and must
            // follow the order of the struct.
            CompletionServices services{
                m_media,
                *m_index,
                *m_writer,
                *m_tmdb,
                *m_artwork,
                [this] { return stopped(); },
                [this](int percent, const std::string& message) { report_running(percent, message, json::object()); },
                [this](const json& item) { return write_item(item); }};
            // Its downloads are counted by the scan's artwork registrar with the others.
            (void)sync_series_episode_metadata(services, m_targets);
            m_writer->flush();
            // The completion returns normally when it is stopped, so only this check keeps a
            // stopped run from being recorded as completed.
            if (stopped())
                return cancelled(percent_of(m_total, m_total));
        }
        pruned = sm::prune_duplicate_series_images(m_writer->conn(), m_library.id);
        m_writer->flush();
        if (pruned > 0)
            report(99, fmt::format("Serie TV: rimosse {} immagini TMDb duplicate.", pruned));
    }
    // Counted in the database for the whole library, so it can differ from m_unmatched, which
    // covers only tasks raised by this run.
    const auto unmatched = must(sm::count_tasks(m_media, "manual_identify", m_library.id));
    json result{{"inserted", m_inserted},
                {"skipped", m_skipped},
                {"linked_images", m_linked},
                {"matched", m_matched},
                {"unmatched", unmatched},
                {"downloaded_images", downloaded()},
                {"pruned_series_images", pruned},
                {"already_complete", m_already_complete},
                {"music", json::object()}};
    // The key is present only after an outage; readers have to treat its absence as "no outage".
    if (m_tmdb_unavailable)
        result["tmdb_unavailable"] = 1;
    job_update("completed", 100, "Scansione completata", result);
    report(100, "Scansione completata");
    return {true, "Scansione completata.", result};
}

/// The scan refused when the index gives no active file for a library whose catalogue holds file-backed
/// items: an index replaced by an empty one or a root folder gone must not empty the catalogue. Decided
/// before the scan job is made, so nothing is written. An index that cannot be read is left to the scan,
/// which fails on it with its job recorded as failed.
std::optional<ScanResult>
refused_for_empty_index(const sm::MediaDb& media, const fs::path& index, const sm::MediaLibrary& library)
{
    // Counts files below the library's root; one is enough to let the scan go on.
    const auto files = idx::count_files_for_library(index, library.root_folder_id);
    if (!files.ok() || files.value() > 0)
        return std::nullopt;
    const auto db = media.connect_media_db();
    if (!db.ok())
        return ScanResult{false, db.error().message, json::object()};
    try {
        const auto refs = read_catalog_refs(*db.value(), library.id);
        // A catalogue that is empty or holds only items without files has nothing to lose, so a
        // new library with an empty folder can still be scanned.
        if (std::none_of(refs.items.begin(), refs.items.end(), [](const CatalogItem& item) {
                return item.file_backed();
            }))
            return std::nullopt;
    } catch (const std::exception& e) {
        return ScanResult{false, e.what(), json::object()};
    }
    ScanResult out{false, index_empty_message(library.name), json{{"index_empty", 1}}};
    logger()->warn("{}", out.message);
    return out;
}

} // namespace

// Cuts at the last dot only: "Film.2021.mkv" gives "Film.2021". A name without a dot, or with its
// only dot in front such as ".hidden", is returned whole.
std::string file_stem(std::string_view name)
{
    const auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// Blocks the calling thread for the duration. run() returns once the coroutine has finished, so
// the local io_context outlives the work it carries.
void wait_on_clock(Clock& clock, std::chrono::milliseconds duration)
{
    // Its timers need an executor of their own here.
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, clock.sleep_for(duration), boost::asio::detached);
    ioc.run();
}

// " Classic " gives "classic" and a blank value gives "deep". Other names pass through unchecked,
// and Scan treats them like "deep".
std::string normalised_scan_mode(std::string_view mode)
{
    auto out = text::to_lower(text::trim_unicode(mode));
    return out.empty() ? std::string("deep") : out;
}

// Everything up to the job's creation returns its error directly and leaves no job behind. From
// then on the outcome is recorded on the job: completed or canceled by the scan itself, failed by
// the handler below. Exceptions derived from std::exception become a result and do not reach the
// caller.
ScanResult run_library_scan(const sm::MediaDb& media,
                            const fs::path& index,
                            const ScanOptions& options,
                            const ScanControl& control)
{
    if (auto ready = media.init_media_db(); !ready.ok())
        return {false, ready.error().message, json::object()};
    const auto library = sm::get_library(media, options.library_id);
    if (!library.ok())
        return {false, library.error().message, json::object()};
    if (!library.value())
        return {false, "Libreria non trovata.", json::object()};
    if (auto refused = refused_for_empty_index(media, index, *library.value()))
        return std::move(*refused);
    const auto job = sm::create_scan_job(media, options.library_id);
    if (!job.ok())
        return {false, job.error().message, json::object()};
    // Music files never take the per-file steps: the music scan catalogues them album by album.
    if (library.value()->type == "music")
        return run_music_scan(media, index, *library.value(), job.value(), options, control);
    // Declared outside the try block so that the handler can still reach its writer.
    Scan scan(media, index, options, control, *library.value(), job.value());
    try {
        return scan.run();
    } catch (const std::exception& e) {
        logger()->error("Errore scansione media library {}: {}", options.library_id, e.what());
        // Closes the scan's batch before the job is updated through the MediaDb. SQLite allows one
        // writer at a time, so an open write transaction could block an update made on another
        // connection.
        scan.commit_written();
        (void)sm::update_scan_job(media, job.value(), "failed", 0, e.what(), json::object());
        return {false, e.what(), json::object()};
    }
}

// ---- helpers

std::int64_t int_setting(const SettingsMap& settings, const std::string& key, std::int64_t fallback)
{
    const auto it = settings.find(key);
    if (it == settings.end())
        return fallback;
    const std::string value(text::trim_unicode(it->second));
    try {
        std::size_t used = 0;
        const auto parsed = std::stoll(value, &used);
        return used == value.size() ? parsed : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

// Accepts a decimal comma: "0,85" is read as 0.85. A value with both marks, such as "1,234.5",
// becomes "1.234.5", is not consumed completely and gives the fallback.
double float_setting(const SettingsMap& settings, const std::string& key, double fallback)
{
    const auto it = settings.find(key);
    if (it == settings.end())
        return fallback;
    std::string value(text::trim_unicode(it->second));
    std::replace(value.begin(), value.end(), ',', '.');
    try {
        std::size_t used = 0;
        const auto parsed = std::stod(value, &used);
        return used == value.size() ? parsed : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

// The fallback applies to a missing key only. A stored value that parse_bool cannot read counts as
// false, even where the fallback is true.
bool bool_setting(const SettingsMap& settings, const std::string& key, bool fallback)
{
    const auto it = settings.find(key);
    const std::string value = it == settings.end() ? (fallback ? "1" : "0") : it->second;
    return text::parse_bool(value).value_or(false);
}

// Turns a JSON field into text: 7 gives "7", true gives "1". A missing or null field, an array, an
// object or a row that is no object gives the fallback, while a stored empty string is returned as
// it is.
std::string row_get(const json& row, std::string_view key, std::string_view fallback)
{
    if (!row.is_object())
        return std::string(fallback);
    const auto it = row.find(std::string(key));
    if (it == row.end() || it->is_null())
        return std::string(fallback);
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    if (it->is_number())
        return it->dump();
    if (it->is_boolean())
        return it->get<bool>() ? "1" : "0";
    return std::string(fallback);
}

// Some titles normalise to nothing; the lower-cased text with single blanks then serves, so that
// different titles of that kind do not all share an empty key.
std::string norm_key(std::string_view value)
{
    auto key = sm::normalize_catalog_key(value);
    if (!key.empty())
        return key;
    return collapse_blanks(text::to_lower(value));
}

// Accepts a string or an array nested to any depth: "Azione/Avventura; Crime" gives three names,
// in their order. Empty pieces are dropped, other JSON types give none, and duplicates stay for
// merge_genres to remove.
std::vector<std::string> split_genres(const json& value)
{
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const auto& item : value)
            for (auto& piece : split_genres(item))
                out.push_back(std::move(piece));
        return out;
    }
    if (!value.is_string())
        return out;
    const std::string text = value.get<std::string>();
    std::string piece;
    const auto flush = [&] {
        auto trimmed = std::string(text::trim_unicode(piece));
        if (!trimmed.empty())
            out.push_back(std::move(trimmed));
        piece.clear();
    };
    // Going byte by byte is enough for UTF-8, since none of the ASCII separators can occur inside
    // a multi-byte character.
    for (const char c : text) {
        if (c == ',' || c == ';' || c == '/' || c == '|')
            flush();
        else
            piece += c;
    }
    // The last name has no separator after it and would be lost without this call.
    flush();
    return out;
}

namespace {

// Only the whole name counts, so "Other" is unknown but "Other Worlds" is not. Callers pass
// trimmed names, as blanks are not removed here.
bool unknown_genre(std::string_view genre)
{
    const auto lowered = text::to_lower(genre);
    return std::find(kUnknownGenres.begin(), kUnknownGenres.end(), lowered) != kUnknownGenres.end();
}

} // namespace

// Joins genre lists without regard to case, keeping the first spelling and order: "Drama, Misc"
// and "drama; Crime" give "Drama" and "Crime".
std::vector<std::string> merge_genres(const std::vector<json>& values)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& value : values)
        for (const auto& genre : split_genres(value)) {
            auto clean = collapse_blanks(genre);
            if (clean.empty() || unknown_genre(clean))
                continue;
            if (seen.insert(text::to_lower(clean)).second)
                out.push_back(std::move(clean));
        }
    // The result is never empty. The placeholder is itself among the unknown genres, so it
    // disappears when the list is merged again with a real one.
    if (out.empty())
        out.push_back("Senza genere");
    return out;
}

// False for an empty value and for one that holds only placeholders such as "Misc".
bool has_real_genres(const json& value)
{
    const auto genres = split_genres(value);
    return std::any_of(genres.begin(), genres.end(), [](const std::string& g) { return !unknown_genre(g); });
}

// Returns the key first, then the display title. The year is part of the key, so "Dark" with 2017
// ends in "|2017" and without a year in a bare "|": the same title with and without a year counts
// as two series. The key ties memo, targets and virtual items together and has to be built here
// for all of them.
std::pair<std::string, std::string> series_image_key(const sm::ParsedMediaName& parsed, std::string_view file_name)
{
    std::string title = parsed.series_title && !parsed.series_title->empty() ? *parsed.series_title : parsed.title;
    if (title.empty())
        title = sm::clean_title(file_stem(file_name));
    title = std::string(text::trim_unicode(title));
    std::string key = norm_key(title) + "|" + (parsed.year ? std::to_string(*parsed.year) : std::string());
    return {std::move(key), std::move(title)};
}

// Folder names below the library's root: root "Media/Serie" and folder "Media/Serie/Dark/S1" give
// "Dark" and "S1", and the root itself gives none. A folder outside the root returns its full path
// parts.
std::vector<std::string> relative_folder_parts(storage::sqlite::Database& index,
                                               const sm::MediaLibrary& library,
                                               const std::string& folder_id,
                                               FolderMemo& memo)
{
    // Returns a reference into the memo, and two of them are held at once below, so the memo's
    // container must keep its elements in place when another is added, as std::map and
    // std::unordered_map do.
    const auto parts_of = [&](const std::string& id) -> const std::vector<std::string>& {
        auto found = memo.parts.find(id);
        if (found == memo.parts.end())
            found = memo.parts.emplace(id, idx::folder_parts(index, id)).first;
        return found->second;
    };
    const auto& root = parts_of(library.root_folder_id);
    const auto& own = parts_of(folder_id);
    // The length check must come first, since std::equal reads as many elements from the second
    // range as the first one has.
    if (own.size() >= root.size() && std::equal(root.begin(), root.end(), own.begin()))
        return {own.begin() + static_cast<std::ptrdiff_t>(root.size()), own.end()};
    return own;
}

// Empty when the id is empty, the folder is unknown, it has no parent or the query fails. Each
// outcome except the empty id is remembered, a failure included, so a folder is queried once per
// memo.
std::string folder_parent_id(storage::sqlite::Database& index, const std::string& folder_id, FolderMemo& memo)
{
    if (folder_id.empty())
        return {};
    const std::string key = "parent:" + folder_id;
    if (const auto found = memo.parents.find(key); found != memo.parents.end())
        return found->second;
    std::string parent;
    try {
        SQLite::Statement q(index, "SELECT parent_folders FROM folders WHERE id = ?");
        q.bind(1, folder_id);
        if (q.executeStep() && !q.getColumn(0).isNull())
            parent = q.getColumn(0).getString();
    } catch (const std::exception&) {
        parent.clear();
    }
    memo.parents[key] = parent;
    return parent;
}

// Returns the path unchanged if it exists on this machine and an empty string otherwise, so
// callers need to test only for empty.
std::string folder_real_path(std::string_view path)
{
    if (path.empty())
        return {};
    try {
        std::error_code ec;
        // The error_code form reports file system errors without throwing; the handler around it
        // covers what building the path may throw.
        return fs::exists(fs::path(std::string(path)), ec) && !ec ? std::string(path) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace qv::media::catalog
