/*
 * Turns folder names into cached TMDB records with a ready caption. A folder goes through name
 * parsing, then the memory cache, then the file cache, and then a search and a details request; a
 * season first resolves its series that way and then does the same under a key of its own. Each
 * outcome of a request passes through `keep`, which decides how long it lasts and whether it
 * reaches the file. Records are immutable once shared, so a changed variant is made as a copy.
 */
#include "bot/delivery/tmdb/enrichment.h"

#include <algorithm>
#include <chrono>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "bot/delivery/tmdb/card_captions.h"
#include "bot/delivery/tmdb/folder_names.h"

namespace qv::bot::tmdb {

namespace {

using media::scrapers::ScraperContext;
using media::scrapers::ScrapeResult;
using media::scrapers::TmdbScraper;
using nlohmann::json;

constexpr std::size_t kMemoryEntries = 4096; // a bound on the process's memory; far above a day's folders

auto logger()
{
    return log::get("bot.tmdb");
}

// Returns a reference into `object`, or to a static null when the key is missing or `object` is no
// object. Lookups can therefore be chained without checks, but the result must not outlive the
// object.
const json& field(const json& object, const char* key)
{
    static const json kNull;
    if (!object.is_object())
        return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// Integers become text, so an id sent as 603 or as "603" reads the same. Other types give an empty
// string, which callers treat as missing.
std::string text_field(const json& object, const char* key)
{
    const auto& value = field(object, key);
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return std::to_string(value.get<long long>());
    return {};
}

// Fractions are cut toward zero: a score of 74.9 reads as 74 and fails a threshold of 75. Anything
// that is not a number reads as 0.
long long int_field(const json& object, const char* key)
{
    const auto& value = field(object, key);
    return value.is_number() && !value.is_boolean() ? static_cast<long long>(value.get<double>()) : 0;
}

// Used for the cache keys and for the scraper alike, so " IT " and "it" share an entry and ask
// TMDB the same thing. A blank setting becomes "it".
std::string language_of(const LookupOptions& options)
{
    auto language = text::to_lower_ascii(text::trim_unicode(options.language));
    return language.empty() ? "it" : language;
}

std::string country_of(const LookupOptions& options)
{
    auto country = text::to_upper_ascii(text::trim_unicode(options.country));
    return country.empty() ? "IT" : country;
}

std::unique_ptr<TmdbScraper> scraper_for(const LookupOptions& options,
                                         const media::scrapers::TmdbEndpoints& endpoints)
{
    ScraperContext context;
    context.language = language_of(options);
    context.country = country_of(options);
    context.tmdb_api_key = text::trimmed_unicode(options.api_key);
    return std::make_unique<TmdbScraper>(std::move(context), endpoints);
}

Enrichment shared(json value)
{
    return std::make_shared<const json>(std::move(value));
}

// One of overview, release date, poster or episodes is enough. A record with nothing but a title
// counts as no data, and the caller then shows the series instead.
bool season_has_data(const json& record)
{
    if (!record.is_object() || record.empty())
        return false;
    const json& extra = field(record, "extra");
    const auto non_empty = [](const json& value) {
        return !value.is_null() && !(value.is_string() && value.get<std::string>().empty()) &&
               !(value.is_array() && value.empty()) && !(value.is_object() && value.empty());
    };
    return non_empty(field(record, "overview")) || non_empty(field(record, "release_date")) ||
           non_empty(field(extra, "poster_path")) || non_empty(field(extra, "episodes"));
}

} // namespace

// The size matters only for a relative path, whose own leading slash joins it to the size:
// "/a.jpg" with "w342" gives the base followed by "/w342/a.jpg".
std::string poster_url(std::string_view path, std::string_view image_base, std::string_view size)
{
    const auto value = text::trim_unicode(path);
    if (value.empty())
        return {};
    if (value.starts_with("http://") || value.starts_with("https://"))
        return std::string(value);
    if (!value.starts_with('/'))
        return {};
    return std::string(image_base) + "/" + std::string(size) + std::string(value);
}

// Zero stands for "not set" and is replaced before clamping: 0 gives 75, 30 gives 50, 120 gives
// 100.
std::int64_t effective_threshold(std::int64_t threshold)
{
    return std::clamp<std::int64_t>(threshold == 0 ? kDefaultMatchThreshold : threshold, 50, 100);
}

Enricher::Enricher(Config config)
    : m_now(std::move(config.now))
    , m_endpoints(config.endpoints ? std::move(*config.endpoints)
                                   : media::scrapers::tmdb_endpoints_from_env())
    , m_file(std::move(config.data_root))
{}

double Enricher::now() const
{
    if (m_now)
        return m_now();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Enricher::poster_url(std::string_view path, std::string_view size) const
{
    return tmdb::poster_url(path, m_endpoints.image, size);
}

// Holds the settings that can change the answer, in the normalised form the lookup uses. Threshold
// 0 and 75 give the same key, as do titles that differ only in case. A setting that starts to
// influence the result must be added here, or old answers would be served for it.
std::vector<std::string>
Enricher::folder_key(std::string_view kind, std::string_view title, int year, const LookupOptions& options)
{
    return {"folder",
            std::string(kind),
            text::casefold(title),
            std::to_string(year),
            std::to_string(effective_threshold(options.threshold)),
            language_of(options),
            country_of(options)};
}

// Built on the TMDB series id and not on the folder name, so differently named folders of one
// series share their season entries.
std::vector<std::string>
Enricher::season_key(std::string_view series_id, std::int64_t season, const LookupOptions& options)
{
    return {"season",
            std::string(series_id),
            std::to_string(season),
            std::to_string(effective_threshold(options.threshold)),
            language_of(options),
            country_of(options)};
}

// The result has two levels: nullopt means nothing is known and TMDB must be asked, while a null
// Enrichment inside means a remembered "no match". Callers must test the optional, not the
// pointer.
std::optional<Enrichment> Enricher::cached(const std::string& key, double at)
{
    {
        // The inner block releases the mutex before the file is read, so slow disk work does not
        // hold up other threads.
        std::lock_guard lock(m_mutex);
        if (const auto it = m_memory.find(key);
            it != m_memory.end() && at - it->second.stored < it->second.ttl)
            return it->second.value;
    }
    auto hit = m_file.read(key, at);
    if (!hit)
        return std::nullopt;
    Enrichment value = hit->miss ? nullptr : shared(std::move(hit->value));
    std::lock_guard lock(m_mutex);
    // A file hit is copied into memory, a miss included, so the next lookup of this key needs no
    // disk.
    m_memory[key] = Entry{at, kCacheTtlSeconds, value};
    return value;
}

// `started` is the time taken before the request, so an entry's life counts from the moment of
// asking. A null `value` is stored too, as a miss.
void Enricher::keep(const std::string& key, double started, Enrichment value, Kept kept)
{
    if (kept == Kept::answer)
        m_file.write(key, started, value.get());
    std::lock_guard lock(m_mutex);
    // Makes room only for a new key; replacing an existing one does not grow the map. Expired
    // entries go first, then the oldest until one place is free.
    if (m_memory.size() >= kMemoryEntries && !m_memory.contains(key)) {
        const double at = now();
        std::erase_if(m_memory, [&](const auto& item) { return at - item.second.stored >= item.second.ttl; });
        while (m_memory.size() >= kMemoryEntries)
            m_memory.erase(
                std::min_element(m_memory.begin(), m_memory.end(), [](const auto& a, const auto& b) {
                    return a.second.stored < b.second.stored;
                }));
    }
    m_memory[key] =
        Entry{started, kept == Kept::answer ? kCacheTtlSeconds : kFailureTtlSeconds, std::move(value)};
}

Enrichment Enricher::enrich_folder(std::string_view folder_name,
                                   std::string_view media_type,
                                   const LookupOptions& options)
{
    // Any media type other than "series", after trimming and lowercasing, is looked up as a movie.
    const std::string kind =
        text::to_lower_ascii(text::trim_unicode(media_type)) == "series" ? "series" : "movie";
    const auto parsed = parse_folder_title_year(folder_name);
    // Checked before the cache, so without an API key the result is null even for a folder already
    // stored. Past this line `parsed.year` can be dereferenced.
    if (text::trim_unicode(options.api_key).empty() || parsed.title.empty() || !parsed.year)
        return nullptr;
    const auto threshold = effective_threshold(options.threshold);
    const auto key = cache_key_hash(folder_key(kind, parsed.title, *parsed.year, options));
    const double started = now();
    if (auto hit = cached(key, started))
        return *hit;

    auto scraper = scraper_for(options, m_endpoints);
    const auto found = scraper->search(parsed.title, *parsed.year, kind, kSearchLimit);
    // No answer is not the same as no result: this null is kept briefly, so the folder is tried
    // again soon.
    if (!found.answered()) {
        logger()->debug("TMDB: ricerca non riuscita per {}: {}", parsed.title, found.reason);
        keep(key, started, nullptr, Kept::failure);
        return nullptr;
    }
    // The order of the tests matters, as element 0 may be read only from a non-empty array. Only
    // the first result is weighed: with a threshold of 75, a first score of 74 is remembered as no
    // match.
    if (!found.record.is_array() || found.record.empty() || int_field(found.record[0], "score") < threshold) {
        keep(key, started, nullptr, Kept::answer);
        return nullptr;
    }
    // A reference into `found`, which must stay alive and unchanged until the record below is
    // built.
    const json& best = found.record[0];
    const auto details = scraper->details(text_field(best, "provider_id"), kind, parsed.title, *parsed.year);
    if (!details.answered()) {
        logger()->debug("TMDB: dettagli non disponibili per {}: {}", parsed.title, details.reason);
        keep(key, started, nullptr, Kept::failure);
        return nullptr;
    }
    if (!details.record.is_object() || details.record.empty()) {
        keep(key, started, nullptr, Kept::answer);
        return nullptr;
    }
    const json& detail = details.record;
    const json& extra = field(detail, "extra");

    // Each field takes the details first, then the search result; title and year end at what the
    // folder name gave, so neither stays empty.
    auto title = text_field(extra, "title");
    if (title.empty())
        title = text_field(best, "title");
    if (title.empty())
        title = parsed.title;
    auto year = year_of_date(text_field(detail, "release_date"));
    if (year.empty())
        year = text_field(best, "year");
    if (year.empty())
        year = std::to_string(*parsed.year);
    auto provider_id = text_field(detail, "provider_id");
    if (provider_id.empty())
        provider_id = text_field(best, "provider_id");
    // A score of 0 counts as missing here and gives way to the one from the search.
    auto score = int_field(extra, "match_score");
    if (score == 0)
        score = int_field(best, "score");
    auto poster_path = text_field(extra, "poster_path");
    if (poster_path.empty())
        poster_path = text_field(best, "poster_path");

    json enrichment{{"title", title},
                    {"year", year},
                    {"media_type", kind},
                    {"provider_id", provider_id},
                    {"score", score},
                    {"detail", detail},
                    {"poster_path", poster_path},
                    {"poster_url", poster_url(poster_path)}};
    // The caption is made last because `folder_caption` reads the fields set above.
    enrichment["caption"] = folder_caption(enrichment);
    auto value = shared(std::move(enrichment));
    keep(key, started, value, Kept::answer);
    return value;
}

Enrichment Enricher::enrich_season(std::string_view series_folder,
                                   std::string_view season_folder,
                                   const LookupOptions& options)
{
    // Parsed first, so a folder that names no season costs no request.
    const auto season = parse_season_number(season_folder);
    if (!season)
        return nullptr;
    // Goes through the folder cache, so the seasons of one series folder share a single series
    // lookup while it lasts.
    auto series = enrich_folder(series_folder, "series", options);
    if (!series)
        return nullptr;
    const auto series_id = text_field(*series, "provider_id");
    if (series_id.empty())
        return series;
    const auto key = cache_key_hash(season_key(series_id, *season, options));
    const double started = now();
    if (auto hit = cached(key, started))
        return *hit;

    // Copies the series record instead of changing it, since the original is shared with the cache
    // and other callers.
    const auto stand_in = [&] {
        json copy = *series;
        copy["media_type"] = "series";
        return shared(std::move(copy));
    };
    auto scraper = scraper_for(options, m_endpoints);
    // The cap keeps the 64-bit number within int before the cast.
    const auto details =
        scraper->season_details(series_id, static_cast<int>(std::min<std::int64_t>(*season, 100000)));
    if (!details.answered()) {
        logger()->debug("TMDB: stagione {} non disponibile per {}: {}", *season, series_id, details.reason);
        auto value = stand_in();
        // Kept as a failure although it has a value: the series card shows for now, and the season
        // is asked for again once the short life ends.
        keep(key, started, value, Kept::failure);
        return value;
    }
    // TMDB did answer, so the series card stands in for the full life of an answer and also goes
    // to the file.
    if (!season_has_data(details.record)) {
        auto value = stand_in();
        keep(key, started, value, Kept::answer);
        return value;
    }
    const json& detail = details.record;
    const json& extra = field(detail, "extra");
    auto series_title = text_field(*series, "title");
    if (series_title.empty())
        series_title = text::trimmed_unicode(series_folder);
    auto season_title = text_field(extra, "title");
    if (season_title.empty())
        season_title = text::trimmed_unicode(season_folder);
    auto poster_path = text_field(extra, "poster_path");
    if (poster_path.empty())
        poster_path = text_field(*series, "poster_path");
    // A path that gives no address leaves an empty string, and the series poster address is used
    // instead.
    auto url = poster_url(poster_path);
    if (url.empty())
        url = text_field(*series, "poster_url");

    // The id joins series and season: series "1399" with season 2 gives "1399:season:2". The whole
    // series record is embedded, so the card can be used without a second lookup.
    json enrichment{{"title", series_title + " · " + season_title},
                    {"year", text_field(*series, "year")},
                    {"media_type", "season"},
                    {"provider_id", series_id + ":season:" + std::to_string(*season)},
                    {"score", int_field(*series, "score")},
                    {"detail", detail},
                    {"series", *series},
                    {"poster_path", poster_path},
                    {"poster_url", url}};
    enrichment["caption"] = season_caption(*series, detail, *season);
    auto value = shared(std::move(enrichment));
    keep(key, started, value, Kept::answer);
    return value;
}

} // namespace qv::bot::tmdb
