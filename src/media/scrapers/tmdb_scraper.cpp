/*
 * Looks up films and series at TMDB and turns the answers into records of one common shape.
 * Requests go through fetch(), which adds the key and sorts a failure into an outcome; search()
 * and the detail look-ups pass that on with an empty record. identify() is the whole path: it
 * searches, takes the best hit and asks details() for it, and details() may send further requests
 * for videos. Without a key these look-ups return early and send nothing. Language and country are
 * read from the scraper context on each call, so texts, images and age rating follow it.
 */
#include "media/scrapers/tmdb_scraper.h"

#include <algorithm>
#include <charconv>

#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "media/scrapers/json_fields.h"
#include "media/scrapers/title_match.h"

namespace qv::media::scrapers {

namespace {

using nlohmann::json;

auto logger()
{
    return log::get("tmdb_scraper");
}

// Cast is cut after the first 40 entries as TMDB lists them; crew has no such limit but is
// filtered by the exact job names below.
constexpr std::size_t kCastEntries = 40;
constexpr const char* kCrewJobs[] = {"Director", "Writer", "Screenplay", "Story", "Creator", "Producer",
                                     "Executive Producer", "Original Music Composer"};

std::string endpoint(const char* variable, const char* fallback, const char* base_path)
{
    return service_endpoint(variable, fallback) + base_path;
}

/// The field as it came, or null.
json value_or_null(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

/// A TMDB id as text: numbers without a fraction, texts as they are, anything else "".
std::string id_text(const json& object, const char* key = "id")
{
    const auto value = value_or_null(object, key);
    if (value.is_number_integer())
        return std::to_string(value.get<long long>());
    if (value.is_number_float())
        return std::to_string(static_cast<long long>(value.get<double>()));
    if (value.is_string())
        return value.get<std::string>();
    return {};
}

// Returns a reference, so the fallback has to outlive the call: one static empty object stands for
// a field that is absent or not an object. Callers can therefore chain look-ups into nested maps
// without a check at each level.
const json& map_at(const json& object, const char* key)
{
    static const json kEmpty = json::object();
    if (!object.is_object())
        return kEmpty;
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : kEmpty;
}

// The whole trimmed text has to be one number: " 603 " gives 603, while "603x", an empty text and
// a number too large for long long give none. Request paths are built from this number, not from
// the caller's text.
std::optional<long long> integer_id(std::string_view text)
{
    const auto trimmed = text::trim_ascii(text);
    long long value = 0;
    const char* end = trimmed.data() + trimmed.size();
    const auto [ptr, ec] = std::from_chars(trimmed.data(), end, value);
    if (trimmed.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// Decides whether more languages have to be asked for videos. Only a YouTube video with a key
// counts, and either its type equals a listed type or its name contains a listed word, so a
// "Featurette" called "Main Title Sequence" is enough.
bool useful_videos(const json& videos)
{
    static const char* const kTypes[] = {"opening credits", "teaser", "trailer"};
    static const char* const kNames[] = {"theme", "opening", "intro", "main title", "title sequence", "sigla"};
    for (const auto& video : videos) {
        if (!video.is_object() || text::to_lower_ascii(text_of(video, "site")) != "youtube" ||
            text_of(video, "key").empty())
            continue;
        const auto type = text::to_lower_ascii(text_of(video, "type"));
        if (std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; }))
            return true;
        const auto name = text::to_lower_ascii(text_of(video, "name"));
        if (std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) {
                return name.find(n) != std::string::npos;
            }))
            return true;
    }
    return false;
}

// Keeps the order and drops entries without a name, so the list can be shorter than `items`.
json names_of(const json& items)
{
    auto out = json::array();
    for (const auto& item : items)
        if (auto name = text_of(item, "name"); !name.empty())
            out.push_back(std::move(name));
    return out;
}

/// A video fallback step's language as logged.
std::string shown_language(const std::optional<std::string>& language)
{
    return language.value_or("default");
}

/// TMDB's own answer for an id it does not know: a 404 whose body carries its status code 34. A 404 with any
/// other body comes from something else at that address (a wrong service URL, a proxy) and stays a failure.
bool tmdb_resource_not_found(const http::HttpError& error)
{
    if (error.kind != http::ErrorKind::status || error.status != 404)
        return false;
    // Parsed without exceptions: an HTML error page gives a discarded value, which is no object,
    // and the 404 stays a failure.
    const auto body = json::parse(error.body, nullptr, false);
    if (!body.is_object())
        return false;
    const auto code = body.find("status_code");
    return code != body.end() && code->is_number_integer() && code->get<long long>() == 34;
}

// Keeps why a search failed but swaps its empty array for the object that identify() returns.
ScrapeResult empty_with(const ScrapeResult& failure, json empty)
{
    return ScrapeResult{std::move(empty), failure.outcome, failure.reason, failure.status};
}

} // namespace

// What fetch() hands back: `body` is a JSON object when ok() and null otherwise. failure() lets
// each caller choose its own empty value, an array for a search and an object for details.
struct TmdbScraper::Fetched
{
    json body;
    ScrapeOutcome outcome = ScrapeOutcome::found;
    std::string reason;
    long status = 0;

    [[nodiscard]] bool ok() const { return outcome == ScrapeOutcome::found; }
    [[nodiscard]] ScrapeResult failure(json empty) const { return {std::move(empty), outcome, reason, status}; }
};

// The base paths "/3" and "/t/p" are appended to whatever address service_endpoint() returns, so
// an address set in the environment must not contain them already.
TmdbEndpoints tmdb_endpoints_from_env()
{
    return {endpoint("QUIVERLY_TMDB_API_URL", "https://api.themoviedb.org", "/3"),
            endpoint("QUIVERLY_TMDB_IMAGE_URL", "https://image.tmdb.org", "/t/p")};
}

// Whatever is not listed counts as a film, an empty type included. Seasons and episodes map to
// "tv" because TMDB keeps them under their series.
std::string tmdb_type(std::string_view media_type)
{
    const auto kind = text::to_lower_ascii(text::trim_ascii(media_type));
    return kind == "tv" || kind == "series" || kind == "season" || kind == "episode" ? "tv" : "movie";
}

// The client takes its timeout from m_endpoints, so the endpoints have to be initialised before
// it.
TmdbScraper::TmdbScraper(ScraperContext context, std::optional<TmdbEndpoints> endpoints)
    : BaseScraper(std::move(context))
    , m_endpoints(endpoints ? std::move(*endpoints) : tmdb_endpoints_from_env())
    , m_http(std::make_unique<http::HttpClient>(http::ClientOptions{.total_timeout = m_endpoints.timeout}))
{}

// Defined here because destroying m_http needs the complete HttpClient type.
TmdbScraper::~TmdbScraper() = default;

std::string_view TmdbScraper::provider_name() const
{
    return "tmdb";
}

// A key made of blanks counts as none, since the callers test the trimmed text for emptiness.
std::string TmdbScraper::api_key() const
{
    return std::string(text::trim_ascii(context().tmdb_api_key));
}

// Builds a tag such as "it-IT". A language that already has a region wins ("pt_BR" gives "pt-BR");
// otherwise the context's country is added ("de" with "at" gives "de-AT"). Only without a country
// do "en" and "it" get a fixed region, and another bare language is sent as it is.
std::string TmdbScraper::request_language() const
{
    std::string language(text::trim_ascii(context().language.empty() ? "it" : context().language));
    std::replace(language.begin(), language.end(), '_', '-');
    if (language.empty())
        return "it-IT";
    if (language.find('-') != std::string::npos)
        return language;
    const auto country = text::to_upper_ascii(text::trim_ascii(context().country));
    if (!country.empty())
        return language + "-" + country;
    const auto lower = text::to_lower_ascii(language);
    if (lower == "en")
        return "en-US";
    if (lower == "it")
        return "it-IT";
    return language;
}

namespace {

// Without a "-", find() gives npos and substr() keeps the whole text, so "de" stays "de".
std::string primary_language(const std::string& language)
{
    return text::to_lower_ascii(language.substr(0, language.find('-')));
}

} // namespace

// For "it-IT" this gives "it-IT,it,en,null". The text "null" is how TMDB is asked for images that
// have no language; without it they would be missing from the answer.
std::string TmdbScraper::image_languages() const
{
    const auto language = request_language();
    std::vector<std::string> parts;
    for (const auto& item : {language, primary_language(language), std::string("en"), std::string("null")})
        if (!item.empty() && std::find(parts.begin(), parts.end(), item) == parts.end())
            parts.push_back(item);
    return text::join(parts, ",");
}

// The order in which video_fallback() tries languages: for "it-IT" they are it-IT, it, en-US and
// then none. The empty optional is a real entry and means a request without a language parameter.
// Duplicates are dropped, so a context in "en-US" does not ask for it twice.
std::vector<std::optional<std::string>> TmdbScraper::video_languages() const
{
    const auto language = request_language();
    std::vector<std::optional<std::string>> out;
    for (const auto& item : {std::optional<std::string>(language), std::optional<std::string>(primary_language(language)),
                             std::optional<std::string>("en-US"), std::optional<std::string>()})
        if ((!item || !item->empty()) && std::find(out.begin(), out.end(), item) == out.end())
            out.push_back(item);
    return out;
}

// Only a path with a leading "/" is joined to the image base: size "w500" and "/a.jpg" add
// "/w500/a.jpg" to it. Full addresses and other texts come back unchanged, and an empty path stays
// empty, so callers can still tell that there is no image.
std::string TmdbScraper::image_url(const std::string& path, const std::string& size) const
{
    if (path.empty())
        return {};
    if (path.starts_with("http://") || path.starts_with("https://"))
        return path;
    if (path.starts_with('/'))
        return m_endpoints.image + "/" + size + path;
    return path;
}

// The key travels in the query. The message built below for a bad body names only the path
// address, passed through redact_url(), because reasons are logged and handed to callers.
TmdbScraper::Fetched TmdbScraper::fetch(const std::string& path, std::vector<std::pair<std::string, std::string>> params)
{
    params.insert(params.begin(), {"api_key", api_key()});
    const auto answer = m_http->get(m_endpoints.api + path, std::move(params));
    if (!answer.ok()) {
        const auto& error = answer.error();
        // Starts as a plain failure and is then narrowed: no connection is unreachable, 401 and
        // 403 are refused, and an id TMDB does not know is none. Others, such as 429 or 500, stay
        // failed. Message and status are kept in each case.
        Fetched failed{nullptr, ScrapeOutcome::failed, error.message, error.status};
        if (error.kind == http::ErrorKind::unreachable)
            failed.outcome = ScrapeOutcome::unreachable;
        else if (error.kind == http::ErrorKind::status && (error.status == 401 || error.status == 403))
            failed.outcome = ScrapeOutcome::refused;
        else if (tmdb_resource_not_found(error))
            failed.outcome = ScrapeOutcome::none;
        return failed;
    }
    auto body = json::parse(answer.value().body, nullptr, false);
    // A successful answer can still hold something else than a JSON object. It becomes a failure
    // with status 0, so callers may read `body` as an object once ok() holds.
    if (body.is_discarded() || !body.is_object())
        return {nullptr, ScrapeOutcome::failed, "GET " + http::redact_url(m_endpoints.api + path) + ": the answer is not a JSON object", 0};
    return {std::move(body), ScrapeOutcome::found, {}, 0};
}

// The record is an array, best hit first. The year is used twice: as a filter in the request and
// again in the score of each hit.
ScrapeResult TmdbScraper::search(const std::string& title,
                                 std::optional<int> year,
                                 const std::string& media_type,
                                 std::optional<int> limit)
{
    if (api_key().empty() || title.empty())
        return {json::array(), ScrapeOutcome::none, {}, 0};
    const auto type = tmdb_type(media_type);
    std::vector<std::pair<std::string, std::string>> params{
        {"query", title}, {"language", request_language()}, {"include_adult", "false"}};
    if (year)
        params.emplace_back(type == "movie" ? "year" : "first_air_date_year", std::to_string(*year));
    const auto fetched = fetch("/search/" + type, std::move(params));
    if (!fetched.ok()) {
        logger()->warn("TMDb search fallita per {}: {}", title, fetched.reason);
        return fetched.failure(json::array());
    }
    // No limit or 0 means 10, and a negative one means 1. The loop counts positions in the answer,
    // so an entry that is no object uses up one of them. Further result pages are not requested,
    // so a large limit gives no more than one answer holds.
    const int wanted = !limit || *limit == 0 ? 10 : (*limit < 0 ? 1 : *limit);
    const auto& hits = list_at(fetched.body, "results");
    std::vector<json> results;
    for (std::size_t i = 0; i < hits.size() && i < static_cast<std::size_t>(wanted); ++i) {
        const auto& hit = hits[i];
        if (!hit.is_object())
            continue;
        const auto date = text_or(hit, "release_date", "first_air_date");
        results.push_back({{"provider", "tmdb"},
                           {"provider_id", id_text(hit)},
                           {"title", text_or(hit, "title", "name")},
                           {"original_title", text_or(hit, "original_title", "original_name")},
                           {"year", date.substr(0, 4)},
                           {"overview", text_of(hit, "overview")},
                           {"poster_path", text_of(hit, "poster_path")},
                           {"backdrop_path", text_of(hit, "backdrop_path")},
                           {"rating", value_or_null(hit, "vote_average")},
                           {"score", match_score(hit, title, year, type)},
                           {"raw", hit},
                           {"media_type", type}});
    }
    const auto rating = [](const json& result) {
        const auto& value = result["rating"];
        return value.is_number() ? value.get<double>() : 0.0;
    };
    // Higher score first, then higher rating, with a missing rating taken as 0. The sort is stable
    // and leaves full ties in TMDB's order. identify() relies on this when it reads the first
    // entry as the best.
    std::stable_sort(results.begin(), results.end(), [&](const json& a, const json& b) {
        const int sa = a["score"].get<int>(), sb = b["score"].get<int>();
        if (sa != sb)
            return sa > sb;
        return rating(a) > rating(b);
    });
    return found_or_none(json(std::move(results)));
}

// Actors come first, then the crew with a wanted job. Somebody TMDB lists once as Director and
// once as Writer gives two entries, and crew has a null order. Profile paths are made into full
// addresses here, while poster paths in the records stay as TMDB gives them.
nlohmann::json TmdbScraper::people(const json& credits) const
{
    auto out = json::array();
    const auto& cast = list_at(credits, "cast");
    for (std::size_t i = 0; i < cast.size() && i < kCastEntries; ++i) {
        const auto& person = cast[i];
        out.push_back({{"type", "Actor"},
                       {"name", text_of(person, "name")},
                       {"role", text_of(person, "character")},
                       {"order", value_or_null(person, "order")},
                       {"provider", "tmdb"},
                       {"provider_id", id_text(person)},
                       {"profile_path", image_url(text_of(person, "profile_path"))}});
    }
    for (const auto& person : list_at(credits, "crew")) {
        const auto job = text_of(person, "job");
        if (std::none_of(std::begin(kCrewJobs), std::end(kCrewJobs), [&](const char* j) { return job == j; }))
            continue;
        out.push_back({{"type", job},
                       {"name", text_of(person, "name")},
                       {"role", job},
                       {"order", nullptr},
                       {"provider", "tmdb"},
                       {"provider_id", id_text(person)},
                       {"profile_path", image_url(text_of(person, "profile_path"))}});
    }
    return out;
}

// Adds videos in other languages when those of the details answer are not useful. It sends at most
// four requests, one for each entry of video_languages(), and stops as soon as the merged list is
// useful. If it never is, the caller still gets whatever was gathered.
nlohmann::json TmdbScraper::video_fallback(const std::string& type, long long id, const json& videos)
{
    auto merged = json::array();
    std::vector<std::pair<std::string, std::string>> seen;
    // Tells whether a video is new, judged by its site in lower case and its key, and notes it if
    // so. One without a key is not new, so a later answer cannot add it.
    const auto remember = [&](const json& video) {
        const auto key = text_of(video, "key");
        if (key.empty())
            return false;
        std::pair<std::string, std::string> pair{text::to_lower_ascii(text_of(video, "site")), key};
        if (std::find(seen.begin(), seen.end(), pair) != seen.end())
            return false;
        seen.push_back(std::move(pair));
        return true;
    };
    // The videos already at hand are all kept, even one without a key or a repeated one. They are
    // noted only so that later answers do not add them again.
    for (const auto& video : videos) {
        (void)remember(video);
        merged.push_back(video);
    }
    if (useful_videos(merged))
        return merged;
    const auto path = "/" + type + "/" + std::to_string(id) + "/videos";
    for (const auto& language : video_languages()) {
        std::vector<std::pair<std::string, std::string>> params;
        if (language)
            params.emplace_back("language", *language);
        const auto fetched = fetch(path, std::move(params));
        // A failed language is logged and skipped, so details that were already found are still
        // returned.
        if (!fetched.ok()) {
            logger()->debug("TMDb video fallback fallito per {}/{} language={}: {}", type, id,
                            shown_language(language), fetched.reason);
            continue;
        }
        for (const auto& video : list_at(fetched.body, "results"))
            if (video.is_object() && remember(video))
                merged.push_back(video);
        if (useful_videos(merged))
            break;
    }
    return merged;
}

// One request brings the main data and its side lists through append_to_response; only videos may
// need more. The query title and year do not influence what is fetched: they feed the match score,
// and the title stands in when TMDB gives none.
ScrapeResult TmdbScraper::details(const std::string& provider_id,
                                  const std::string& media_type,
                                  const std::string& query_title,
                                  std::optional<int> query_year)
{
    if (api_key().empty() || provider_id.empty())
        return {};
    const auto id = integer_id(provider_id);
    if (!id) {
        const std::string reason = "invalid TMDB id: " + provider_id;
        logger()->warn("TMDb detail fallito per {}: {}", provider_id, reason);
        return {json::object(), ScrapeOutcome::failed, reason, 0};
    }
    const auto type = tmdb_type(media_type);
    const auto fetched =
        fetch("/" + type + "/" + std::to_string(*id),
              {{"language", request_language()},
               {"append_to_response",
                std::string("credits,images,keywords,external_ids,videos,") +
                    (type == "movie" ? "release_dates" : "content_ratings")},
               {"include_image_language", image_languages()}});
    if (!fetched.ok()) {
        logger()->warn("TMDb detail fallito per {}: {}", provider_id, fetched.reason);
        return fetched.failure(json::object());
    }
    // `body` and the maps taken from it below are references into `fetched`, which has to live
    // until the record is built.
    const json& body = fetched.body;
    const auto videos = video_fallback(type, *id, list_at(map_at(body, "videos"), "results"));

    json runtime = value_or_null(body, "runtime");
    // Without a runtime the first episode length is used, cut to a whole number: 42.5 gives 42. A
    // length of 0 counts as unknown and leaves the runtime null.
    if (runtime.is_null()) {
        const auto& runs = list_at(body, "episode_run_time");
        if (!runs.empty() && runs[0].is_number() && runs[0].get<double>() != 0)
            runtime = static_cast<long long>(runs[0].get<double>());
    }
    auto studios = json::array();
    for (const auto& company : list_at(body, "production_companies"))
        if (auto name = text_of(company, "name"); !name.empty())
            studios.push_back({{"name", std::move(name)},
                               {"provider_id", id_text(company)},
                               {"country", text_of(company, "origin_country")},
                               {"logo_path", text_of(company, "logo_path")}});
    auto seasons = json::array();
    for (const auto& season : list_at(body, "seasons")) {
        // Season 0, where TMDB keeps specials, is left out, and so is an entry whose number is
        // missing.
        const auto number = value_or_null(season, "season_number");
        if (!number.is_number() || number.get<double>() < 1)
            continue;
        seasons.push_back({{"season_number", number},
                           {"name", text_of(season, "name")},
                           {"overview", text_of(season, "overview")},
                           {"poster_path", text_of(season, "poster_path")},
                           {"episode_count", value_or_null(season, "episode_count")},
                           {"air_date", text_of(season, "air_date")}});
    }
    // Age rating in the context's country: a film's release certification, else a rating of the series.
    const auto country = [&] {
        auto c = text::to_upper_ascii(text::trim_ascii(context().country));
        return c.empty() ? std::string("IT") : c;
    }();
    std::string content_rating;
    if (type == "movie")
        for (const auto& entry : list_at(map_at(body, "release_dates"), "results")) {
            if (text_of(entry, "iso_3166_1") != country)
                continue;
            // A country can have several releases, some with an empty certification, so the first
            // one that is filled in counts. If none is, the rating stays empty and no other
            // country's is taken.
            for (const auto& release : list_at(entry, "release_dates"))
                if (content_rating = text_of(release, "certification"); !content_rating.empty())
                    break;
            break;
        }
    if (content_rating.empty())
        for (const auto& entry : list_at(map_at(body, "content_ratings"), "results"))
            if (text_of(entry, "iso_3166_1") == country) {
                content_rating = text_of(entry, "rating");
                break;
            }
    // TMDB lists keywords under "keywords" for a film and under "results" for a series, so the
    // record below picks the list by type.
    const auto& keywords = map_at(body, "keywords");
    const auto& images = map_at(body, "images");
    auto imdb = text_of(body, "imdb_id");
    if (imdb.empty())
        imdb = text_of(map_at(body, "external_ids"), "imdb_id");
    const auto original = text_or(body, "original_title", "original_name");
    // Null means that no query title was given, which differs from a score of 0. The hit is put
    // together from the fields match_score() reads, so the details are scored by the same rules as
    // a search hit.
    json match = nullptr;
    if (!query_title.empty()) {
        json hit = json::object();
        for (const char* key : {"title", "name", "original_title", "original_name", "release_date", "first_air_date",
                                "poster_path", "vote_count"})
            if (body.contains(key))
                hit[key] = body[key];
        match = match_score(hit, query_title, query_year, type);
    }
    const auto title = [&] {
        auto t = text_or(body, "title", "name");
        return t.empty() ? query_title : t;
    }();
    // A path that is missing or no text becomes null, not an empty text, and is not made into an
    // address.
    const auto raw_path = [&](const char* key) {
        auto value = value_or_null(body, key);
        return value.is_string() ? value : json(nullptr);
    };
    json extra{{"title", title},
               {"original_title", original.empty() ? json(nullptr) : json(original)},
               {"poster_path", raw_path("poster_path")},
               {"backdrop_path", raw_path("backdrop_path")},
               {"seasons", std::move(seasons)},
               {"media_type", type},
               {"match_score", match},
               {"original_language", text_of(body, "original_language")},
               {"status", text_of(body, "status")},
               {"homepage", text_of(body, "homepage")},
               {"imdb_id", imdb},
               {"tmdb_popularity", value_or_null(body, "popularity")},
               {"vote_count", value_or_null(body, "vote_count")},
               {"content_rating", content_rating},
               {"keywords", names_of(list_at(keywords, type == "movie" ? "keywords" : "results"))},
               {"poster_images", list_at(images, "posters")},
               {"backdrop_images", list_at(images, "backdrops")},
               {"logo_images", list_at(images, "logos")},
               {"videos", videos}};
    // The id here is the caller's text as it came, blanks included, and not the parsed number.
    json record{{"provider_id", provider_id},
                {"overview", text_of(body, "overview")},
                {"tagline", text_of(body, "tagline")},
                {"genres", names_of(list_at(body, "genres"))},
                {"people", people(map_at(body, "credits"))},
                {"studios", std::move(studios)},
                {"rating", value_or_null(body, "vote_average")},
                {"release_date", text_or(body, "release_date", "first_air_date")},
                {"runtime", runtime},
                {"extra", std::move(extra)}};
    return {std::move(record), ScrapeOutcome::found, {}, 0};
}

// Gives the same record shape as details(), with empty or null values for what is not filled for a
// season. A season number below 1 returns the default result without a request.
ScrapeResult TmdbScraper::season_details(const std::string& provider_id, int season_number)
{
    if (api_key().empty() || provider_id.empty() || season_number < 1)
        return {};
    const auto id = integer_id(provider_id);
    if (!id) {
        const std::string reason = "invalid TMDB id: " + provider_id;
        logger()->warn("TMDb season detail fallito per {} S{}: {}", provider_id, season_number, reason);
        return {json::object(), ScrapeOutcome::failed, reason, 0};
    }
    const auto fetched = fetch("/tv/" + std::to_string(*id) + "/season/" + std::to_string(season_number),
                               {{"language", request_language()},
                                {"append_to_response", "credits,images"},
                                {"include_image_language", image_languages()}});
    if (!fetched.ok()) {
        logger()->warn("TMDb season detail fallito per {} S{}: {}", provider_id, season_number, fetched.reason);
        return fetched.failure(json::object());
    }
    const json& body = fetched.body;
    auto episodes = json::array();
    for (const auto& episode : list_at(body, "episodes")) {
        // An episode without a number is dropped; one without a season number takes the season
        // that was asked for.
        const auto number = value_or_null(episode, "episode_number");
        if (number.is_null())
            continue;
        auto season = value_or_null(episode, "season_number");
        episodes.push_back({{"episode_number", number},
                            {"season_number", season.is_null() ? json(season_number) : season},
                            {"name", text_of(episode, "name")},
                            {"overview", text_of(episode, "overview")},
                            {"air_date", text_of(episode, "air_date")},
                            {"runtime", value_or_null(episode, "runtime")},
                            {"rating", value_or_null(episode, "vote_average")},
                            {"still_path", text_of(episode, "still_path")},
                            {"provider_id", id_text(episode)}});
    }
    auto name = text_of(body, "name");
    if (name.empty())
        name = "Stagione " + std::to_string(season_number);
    const auto number = value_or_null(body, "season_number");
    // The id joins series and season, as in "1399:season:2". integer_id() refuses such a text, so
    // it cannot be passed back as a series id.
    json record{{"provider_id", provider_id + ":season:" + std::to_string(season_number)},
                {"overview", text_of(body, "overview")},
                {"tagline", ""},
                {"genres", json::array()},
                {"people", people(map_at(body, "credits"))},
                {"studios", json::array()},
                {"rating", nullptr},
                {"release_date", text_of(body, "air_date")},
                {"runtime", nullptr},
                {"extra",
                 {{"title", name},
                  {"poster_path", text_of(body, "poster_path")},
                  {"season_number", number.is_null() ? json(season_number) : number},
                  {"episodes", std::move(episodes)}}}};
    return {std::move(record), ScrapeOutcome::found, {}, 0};
}

// Scores are never below 0, so a minimum of 0 accepts the best hit whatever it scored.
ScrapeResult TmdbScraper::identify(const std::string& title, std::optional<int> year, const std::string& media_type)
{
    return identify(title, year, media_type, 0);
}

ScrapeResult
TmdbScraper::identify(const std::string& title, std::optional<int> year, const std::string& media_type, int min_score)
{
    if (api_key().empty())
        return {};
    // Without a year, "Dune (2021)" is searched as "Dune" with 2021. With one, the title keeps its
    // brackets for this first search.
    TitleYear used = extract_bracketed_year(title, year);
    auto searched = search(used.title, used.year, media_type, 10);
    // A search without an answer ends here with its reason; going on would make an outage look
    // like a title that has no match.
    if (!searched.answered())
        return empty_with(searched, json::object());
    if (searched.record.empty()) {
        // Second try for a title that kept its brackets: "Dune (2021)" with the year 2020 is now
        // searched as "Dune", still with 2020, because a given year goes before the bracketed one.
        // If nothing could be taken out, the same search would only be repeated, so it is left
        // out.
        TitleYear again = extract_bracketed_year(used.title, std::nullopt);
        if (again.title != used.title || again.year) {
            used = TitleYear{again.title, year ? year : again.year};
            searched = search(used.title, used.year, media_type, 10);
            if (!searched.answered())
                return empty_with(searched, json::object());
        }
    }
    const auto& results = searched.record;
    if (results.empty())
        return {};
    // The minimum applies only from two hits on; a single hit goes on to details() with any score.
    if (results.size() >= 2 && results[0]["score"].get<int>() < min_score)
        return {};
    const auto& best = results[0];
    auto kind = text_of(best, "media_type");
    if (kind.empty())
        kind = media_type;
    // The title and year of the last search go along, so the match score in the record is measured
    // against what was really searched.
    return details(text_of(best, "provider_id"), kind, used.title, used.year);
}

} // namespace qv::media::scrapers
