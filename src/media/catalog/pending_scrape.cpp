/*
 * Drains one library's queue of scraping tasks against TMDB. run_pending_scrape builds a Run and
 * turns an exception that escapes it into a failed result. Run::run settles the language, key and
 * threshold first, then claims tasks in batches and passes them one by one to handle, which works
 * out the search, asks the run's cache or TMDB, and stores the match or queues a manual
 * identification. Claimed tasks that got no lookup are requeued at the end of their batch.
 * Counters, cache and outage flags live in Run and are never reset, so one object serves one run.
 */
#include "media/catalog/pending_scrape.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "media/catalog/artwork.h"
#include "media/catalog/detail/scan_failure.h"
#include "media/scrapers/json_fields.h"
#include "media/scrapers/tmdb_scraper.h"
#include "storage/media/images.h"
#include "storage/media/items.h"
#include "storage/media/libraries.h"
#include "storage/media/media_call.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/media_settings.h"
#include "storage/media/tasks.h"
#include "storage/sqlite/row_json.h"

namespace qv::media::catalog {

namespace {

namespace sm = storage::media;
using detail::must;
using detail::ScanFailure;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kTaskType[] = "scrape_metadata";

auto logger()
{
    return log::get("pending_scrape");
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

// A missing or null field gives an empty text and a string comes back without quotes. Other values
// are dumped as JSON, so the number 1999 gives "1999".
std::string text_at(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// Accepts an integer or a text of one to four digits after trimming: " 1999 " gives 1999,
// "1999-05-01" gives none. The length limit also keeps std::stoi from overflowing.
std::optional<int> year_of(const json& value)
{
    if (value.is_number_integer())
        return value.get<int>();
    if (value.is_string()) {
        const std::string text = trimmed(value.get<std::string>());
        if (!text.empty() && text.size() <= 4 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::stoi(text);
    }
    return std::nullopt;
}

// A title made only of blanks counts as missing, so the original title and then the fallback get
// their turn.
std::string first_title(const json& row, const std::string& fallback)
{
    for (const char* key : {"title", "original_title"})
        if (auto value = trimmed(text_at(row, key)); !value.empty())
            return value;
    return fallback;
}

std::optional<json> load_item(const sm::MediaDb& media, std::int64_t item_id)
{
    return must(sm::on_media_db(media, [&](storage::sqlite::Database& db) -> std::optional<json> {
        SQLite::Statement q(db, "SELECT * FROM media_items WHERE id = ?");
        q.bind(1, item_id);
        if (!q.executeStep())
            return std::nullopt;
        return storage::sqlite::row_json(q);
    }));
}

// What to search for and which item receives the answer. For an episode that belongs to a series,
// id, query, title and year are those of the series, while file_name stays the episode's own.
struct Target
{
    std::int64_t id = 0;
    std::string query;
    std::optional<int> year;
    std::string media_type;
    std::string title;
    std::string file_name;
};

// Builds the search from the stored row, with the file name standing in for a missing title. None
// means there is no such item, which handle closes as a failed task.
std::optional<Target> target_of(const sm::MediaDb& media, std::int64_t item_id)
{
    if (item_id <= 0)
        return std::nullopt;
    const auto item = load_item(media, item_id);
    if (!item)
        return std::nullopt;
    Target t;
    t.id = item_id;
    t.file_name = text_at(*item, "file_name");
    t.query = first_title(*item, trimmed(t.file_name));
    t.year = year_of(item->value("year", json()));
    const std::string type = text_at(*item, "type");
    // TMDB is searched either for films or for series here, so the item types are folded into
    // these two; a type not listed counts as a film.
    t.media_type = (type == "season" || type == "series" || type == "episode") ? "series" : "movie";
    // No file name fallback here: an empty title lets the caller tell that the catalogue has none
    // and use the query instead.
    t.title = first_title(*item, {});
    // Episodes are identified through their series, so the metadata and images land on the series
    // item. The episodes of one series then normally build the same search, and the cache in Run
    // answers after the first. An episode without a series keeps its own title and id.
    if (type == "episode")
        if (const auto series = must(sm::series_for_episode_item(media, item_id))) {
            t.id = series->value("id", std::int64_t{0});
            t.query = first_title(*series, t.query);
            t.title = first_title(*series, {});
            t.year = year_of(series->value("year", json()));
        }
    return t;
}

// A missing or blank setting means 72. Otherwise the whole text must be a number: "80" gives 80,
// while "80%" stops after two of three characters and is refused.
int threshold_of(const std::map<std::string, std::string>& settings)
{
    const auto it = settings.find("tmdb_match_threshold");
    const std::string text = it == settings.end() ? std::string() : trimmed(it->second);
    if (text.empty())
        return 72;
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        // Nothing was read. As text is not empty here, zero differs from its size and the check
        // below throws, so unreadable and out-of-range numbers end with the same message.
        used = 0;
    }
    if (used != text.size())
        throw ScanFailure("Soglia match TMDb non valida: " + text);
    return value;
}

// Records the poster, backdrop and logo as remote images of the item, without downloading them
// here. It writes on the caller's connection, so the rows belong to the caller's transaction and
// vanish with it if a later step fails.
void register_tmdb_images(storage::sqlite::Database& conn,
                          std::int64_t item_id,
                          const std::string& title,
                          const json& metadata,
                          const std::string& language,
                          const std::string& image_base)
{
    const auto& extra = scrapers::object_at(metadata, "extra");
    const std::string name = title.empty() ? std::to_string(item_id) : title;
    const auto register_one = [&](const char* type, const std::string& path, const char* fallback) {
        if (path.empty())
            return;
        const bool absolute = path.starts_with("http://") || path.starts_with("https://");
        sm::ImageRegistration image;
        image.image_type = type;
        image.provider = "tmdb";
        // A relative path must bring its own leading slash, as none is added: "/a.jpg" becomes the
        // image base followed by "/original/a.jpg". A full http or https address is kept
        // unchanged.
        image.url_original = absolute ? path : image_base + "/original" + path;
        image.desired_file_name = sm::media_sidecar_file_name(name, type, image_suffix(path, fallback));
        image.source_type = "remote_url";
        sm::upsert_image(conn, item_id, image);
    };
    register_one("poster", scrapers::text_of(extra, "poster_path"), ".jpg");
    register_one("backdrop", scrapers::text_of(extra, "backdrop_path"), ".jpg");
    // The subscript on a constant JSON object needs an existing key, hence the test first. Without
    // logos the empty array goes to the chooser, and an empty path registers nothing.
    const json logos = extra.contains("logo_images") ? extra["logo_images"] : json::array();
    register_one("clearlogo", best_tmdb_logo_path(logos, language), ".png");
}

// One pass over the queue of one library. It keeps references to the caller's objects, which must
// outlive it. Since run takes back the tasks of this type marked running in the library, no other
// run may be working on that library at the same time.
class Run
{
public:
    Run(const sm::MediaDb& media,
        const PendingScrapeOptions& options,
        const StopToken& stop,
        Progress& progress)
        : m_media(media)
        , m_options(options)
        , m_stop(stop)
        , m_progress(progress)
    {}

    PendingScrapeResult run();

private:
    enum class Step
    {
        // Closed or at least attempted: a match, a miss and an error all end here, and the task is
        // not given back.
        handled,
        deferred, // TMDB down: given back untouched
    };

    Step handle(const sm::MediaTask& task);

    [[nodiscard]] ordered_json counters() const
    {
        return ordered_json{{"processed", m_processed},
                            {"matched", m_matched},
                            {"unmatched", m_unmatched},
                            {"failed", m_failed}};
    }

    // A failure here is logged and not thrown, so the run can still report its result. Tasks left
    // running this way are taken back by the next run's reset. An empty list is normal: it is what
    // a batch with nothing left over passes.
    void give_back(const std::vector<std::int64_t>& ids)
    {
        if (auto back = sm::requeue_media_tasks(m_media, ids); !back.ok())
            logger()->warn("Scraping incrementale: task non rimessi in coda: {}", back.error().message);
    }

    const sm::MediaDb& m_media;
    const PendingScrapeOptions& m_options;
    const StopToken& m_stop;
    Progress& m_progress;

    sm::MediaLibrary m_library;
    std::string m_language;
    int m_threshold = 72;
    // Created by run once a key is known, before the first claim; handle relies on it being there.
    std::unique_ptr<scrapers::TmdbScraper> m_tmdb;
    // (media type, folded query, year, threshold) -> the identification, found or empty.
    std::map<std::tuple<std::string, std::string, std::string, int>, json> m_cache;
    // Tasks already tried in this run, including deferred ones. Claims exclude them; without this
    // a failed or requeued task would be claimed again and the loop might never end.
    std::set<std::int64_t> m_handled;

    // Ends the claiming for good in this run, whereas m_outage_reported only records that an
    // outage was met and may be set while lookups still go on.
    bool m_tmdb_off = false;
    bool m_outage_reported = false;
    int m_unreachable_streak = 0;

    // Counted once at the start and used as the total for progress, so tasks queued later do not
    // change it.
    std::int64_t m_pending = 0;
    std::int64_t m_processed = 0;
    std::int64_t m_matched = 0;
    std::int64_t m_unmatched = 0;
    std::int64_t m_failed = 0;
};

PendingScrapeResult Run::run()
{
    const auto library = must(sm::get_library(m_media, m_options.library_id));
    if (!library)
        return {false, "Libreria non trovata.", ordered_json::object()};
    m_library = *library;

    // A run killed mid-batch leaves its claims running, and a claim takes only queued and failed tasks.
    if (const auto back = must(sm::reset_media_tasks(m_media, kTaskType, m_library.id, {"running"}));
        back > 0)
        logger()->info(
            "Scraping incrementale libreria {}: {} task interrotti rimessi in coda", m_library.id, back);

    // Counted after the reset above, so that the tasks of an interrupted run can be part of the
    // total.
    m_pending = must(sm::count_tasks(m_media, kTaskType, m_library.id));
    if (m_pending <= 0) {
        m_progress.report(100, "Nessun nuovo metadata da scrappare.");
        return {true, "Nessun nuovo metadata da scrappare.", ordered_json{{"processed", 0}}};
    }

    const auto settings = must(sm::get_settings(m_media));
    const auto setting = [&](const char* key) {
        const auto it = settings.find(key);
        return it == settings.end() ? std::string() : trimmed(it->second);
    };
    m_language = setting("metadata_language");
    std::string country = setting("metadata_country");
    // The library's scraper profile overrides the general settings field by field: a profile with
    // a language and a blank country changes the language alone. The built-in defaults come last.
    if (m_library.scraper_profile_id)
        if (const auto profile = must(sm::get_scraper_profile(m_media, *m_library.scraper_profile_id))) {
            if (!trimmed(profile->language).empty())
                m_language = trimmed(profile->language);
            if (!trimmed(profile->country).empty())
                country = trimmed(profile->country);
        }
    if (m_language.empty())
        m_language = "it";
    if (country.empty())
        country = "IT";

    // Checked before anything is claimed, so the tasks keep their state and a later run with a key
    // finds them. The result is still a success, with the pending count as skipped.
    const std::string key = setting("tmdb_api_key");
    if (key.empty())
        return {true,
                "Scraping saltato: TMDb API key mancante. I nuovi file sono comunque nel DB.",
                ordered_json{{"processed", 0}, {"skipped", m_pending}, {"missing_tmdb_key", 1}}};

    scrapers::ScraperContext context;
    context.language = m_language;
    context.country = country;
    context.tmdb_api_key = key;
    context.image_cache_dir = setting("image_cache_dir");
    auto endpoints = m_options.tmdb_endpoints ? scrapers::TmdbEndpoints{m_options.tmdb_endpoints->first,
                                                                        m_options.tmdb_endpoints->second}
                                              : scrapers::tmdb_endpoints_from_env();
    endpoints.timeout = m_options.tmdb_timeout;
    m_tmdb = std::make_unique<scrapers::TmdbScraper>(context, std::move(endpoints));
    // An invalid threshold throws here, still before the first claim, so no task is left running
    // because of a bad setting.
    m_threshold = threshold_of(settings);

    const std::int64_t batch = std::max<std::int64_t>(1, m_options.batch_size);
    bool cancelled = false;
    while (!cancelled && !m_tmdb_off) {
        if (m_stop.stop_requested()) {
            cancelled = true;
            break;
        }
        // The claim takes its tasks at once, so from here on each one must be either closed by
        // handle or put in unhandled.
        const auto claimed =
            must(sm::claim_media_tasks_excluding(m_media, kTaskType, m_handled, batch, m_library.id));
        if (claimed.empty())
            break;
        std::vector<std::int64_t> unhandled;
        for (const auto& task : claimed) {
            // Once a stop or an outage is seen, the rest of the batch is only collected. With 50
            // claimed and a stop noticed at the eleventh, ten were handled and forty go back.
            if (m_stop.stop_requested())
                cancelled = true;
            if (cancelled || m_tmdb_off) {
                unhandled.push_back(task.id);
                continue;
            }
            // Entered before the work, so that a deferred task is excluded from the next claim
            // too.
            m_handled.insert(task.id);
            if (handle(task) == Step::deferred)
                unhandled.push_back(task.id);
        }
        give_back(unhandled);
    }

    auto details = counters();
    // A stop takes precedence over an outage: a run that met both reports the cancellation.
    if (cancelled)
        return {false, "Scraping incrementale annullato.", details};
    // Holds even if TMDB answered again after one unreachable lookup, because that task is still
    // waiting. The counters keep the matches made meanwhile, and deferred is read from the queue
    // after the give-back.
    if (m_outage_reported) {
        details["tmdb_unavailable"] = 1;
        details["deferred"] = must(sm::count_tasks(m_media, kTaskType, m_library.id, {"queued"}));
        m_progress.report(100, "Scraping rimandato: TMDb non raggiungibile.");
        return {true, "Scraping rimandato: TMDb non raggiungibile.", details};
    }
    m_progress.report(
        100,
        fmt::format("Scraping completato: {}/{} match, {} manuali.", m_matched, m_processed, m_unmatched));
    return {true, "Scraping incrementale completato.", details};
}

// Takes one claimed task from payload to closing. Errors are caught inside, so one bad item does
// not end the batch. Only an unreachable or refusing TMDB returns deferred, and then the task is
// left for run to requeue.
Run::Step Run::handle(const sm::MediaTask& task)
{
    const std::int64_t item_id = task.item_id.value_or(0);
    // The payload is optional. Parsing without exceptions turns broken text into a discarded
    // value, which is not an object and so becomes an empty payload; the item's own data then
    // decides the search.
    json payload = json::object();
    if (!task.payload_json.empty()) {
        payload = json::parse(task.payload_json, nullptr, false);
        if (!payload.is_object())
            payload = json::object();
    }
    // Stops at 99 because 100 belongs to the final messages. With 5 of 8 processed the integer
    // division gives 62.
    const auto report = [&] {
        const auto percent =
            std::min<std::int64_t>(99, m_processed * 100 / std::max<std::int64_t>(1, m_pending));
        m_progress.report(static_cast<int>(percent),
                          fmt::format("Scraping incrementale: {}/{}, match {}, manuali {}, errori {}.",
                                      m_processed,
                                      m_pending,
                                      m_matched,
                                      m_unmatched,
                                      m_failed));
    };
    ++m_processed;
    try {
        auto target = target_of(m_media, item_id);
        if (!target) {
            ++m_failed;
            must(sm::finish_media_task(m_media, task.id, false, nullptr, "Item non trovato"));
            return Step::handled;
        }
        // A query in the payload wins over the stored title; a blank one is ignored.
        if (auto query = trimmed(text_at(payload, "query")); !query.empty())
            target->query = query;
        // A missing or null year keeps the item's own. Another value replaces it, and one that
        // year_of cannot read leaves the search without a year.
        if (payload.contains("year") && !payload["year"].is_null())
            target->year = year_of(payload["year"]);

        // The query is folded for the key only, so "Alien" and "ALIEN" with the same type and year
        // share one lookup, while TMDB receives the text as written.
        const auto cache_key = std::make_tuple(target->media_type,
                                               text::casefold(target->query),
                                               target->year ? std::to_string(*target->year) : std::string(),
                                               m_threshold);
        auto cached = m_cache.find(cache_key);
        if (cached == m_cache.end()) {
            const auto found = m_tmdb->identify(target->query, target->year, target->media_type, m_threshold);
            if (found.outcome == scrapers::ScrapeOutcome::unreachable ||
                found.outcome == scrapers::ScrapeOutcome::refused) {
                const bool refused = found.outcome == scrapers::ScrapeOutcome::refused;
                // The first outage alone is logged and shown; later ones in the run would repeat
                // the same news.
                if (!m_outage_reported) {
                    m_outage_reported = true;
                    const std::string message =
                        refused ? fmt::format("TMDb: chiave API rifiutata ({}). Metadata online saltati.",
                                              found.status)
                                : fmt::format("TMDb non raggiungibile: {}. Metadata online saltati.",
                                              found.reason);
                    logger()->warn("{}", message);
                    // This task was already counted but not looked up, so the percentage leaves it
                    // out.
                    m_progress.report(
                        static_cast<int>(std::min<std::int64_t>(
                            99, (m_processed - 1) * 100 / std::max<std::int64_t>(1, m_pending))),
                        message);
                }
                // A refused key will not improve within the run, so it stops the lookups at once.
                // Unreachable answers must reach the limit: with a limit of 3, the third in a row
                // switches TMDB off.
                if (refused || ++m_unreachable_streak >= kScrapeUnreachableLimit)
                    m_tmdb_off = true;
                --m_processed; // not looked up: it waits for a TMDB that answers
                return Step::deferred;
            }
            // An answer that failed is an error of this task, not an outage: it goes to the
            // handler below and is not cached, so the same search may be asked again.
            if (found.outcome == scrapers::ScrapeOutcome::failed)
                throw ScanFailure(found.reason.empty() ? std::string("Risposta TMDb non valida")
                                                       : found.reason);
            // A conclusive answer breaks the series of unreachable ones. Found or empty, it is
            // cached, so repeated misses cost no further request.
            m_unreachable_streak = 0;
            cached = m_cache.emplace(cache_key, found.record).first;
        }
        const json& meta = cached->second;
        // An empty record is the sign of no match, whether it was just received or came from the
        // cache.
        if (meta.empty() || !meta.is_object()) {
            json manual{
                {"query", target->query},
                {"year", target->year ? json(*target->year) : json()},
                {"file_name",
                 text_at(payload, "file_name").empty() ? target->file_name : text_at(payload, "file_name")},
                {"reason", fmt::format("nessun match >= {}", m_threshold)}};
            // Queued before the task is closed: if queueing throws, the task ends as failed and
            // not as done with nobody to look at it.
            must(sm::enqueue_media_task(
                m_media, "manual_identify", m_library.id, target->id, manual, kManualIdentifyPriority));
            // A miss closes as a success with matched set to false, since the lookup itself worked
            // and the manual task now carries the item.
            must(sm::finish_media_task(
                m_media, task.id, true, json{{"matched", false}, {"query", target->query}}));
            ++m_unmatched;
        } else {
            // One transaction, so the item never has the new metadata with the old manual request
            // still open, or without its images. An exception before the commit rolls the whole
            // group back.
            must(sm::on_media_db(m_media, [&](storage::sqlite::Database& db) {
                SQLite::Transaction tx(db);
                sm::cancel_task_type_for_item(db, "manual_identify", target->id);
                sm::upsert_metadata(db, target->id, "tmdb", meta);
                sm::update_item_from_metadata(db, target->id, meta);
                register_tmdb_images(db,
                                     target->id,
                                     target->title.empty() ? target->query : target->title,
                                     meta,
                                     m_language,
                                     m_tmdb->image_base());
                tx.commit();
            }));
            // Closed after the commit, so a crash in between leaves the task running, and the next
            // run takes it back and repeats the work.
            must(sm::finish_media_task(m_media,
                                       task.id,
                                       true,
                                       json{{"matched", true},
                                            {"query", target->query},
                                            {"provider_id", text_at(meta, "provider_id")}}));
            ++m_matched;
        }
    } catch (const std::exception& error) {
        ++m_failed;
        logger()->warn("Scraping incrementale fallito item={} task={}: {}", item_id, task.id, error.what());
        // The result is checked by hand because an exception thrown inside this handler would
        // leave handle and end the whole run.
        if (auto finished = sm::finish_media_task(m_media, task.id, false, nullptr, error.what());
            !finished.ok())
            logger()->warn(
                "Scraping incrementale: task {} non chiuso: {}", task.id, finished.error().message);
    }
    report();
    return Step::handled;
}

} // namespace

// The outer boundary: problems that concern no single task, such as an invalid threshold or a
// failing settings read, become a result with ok false and the error's text, so they do not reach
// the caller as exceptions.
PendingScrapeResult run_pending_scrape(const sm::MediaDb& media,
                                       const PendingScrapeOptions& options,
                                       const StopToken& stop,
                                       Progress& progress)
{
    try {
        return Run(media, options, stop, progress).run();
    } catch (const std::exception& error) {
        logger()->error("Scraping incrementale libreria {} fallito: {}", options.library_id, error.what());
        return {false, error.what(), ordered_json::object()};
    }
}

} // namespace qv::media::catalog
