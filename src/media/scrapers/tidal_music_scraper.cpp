/*
 * Fetches one album from TIDAL and flattens the JSON:API answer into a record. album looks in the
 * cache, gets a token, lets fetch_album make up to three paced attempts, then has
 * normalize_tidal_album build the record and stores it. Final HTTP error statuses are cached too,
 * as "_negative" markers that album answers without a request. access_token must run before
 * fetch_album, which sends the stored m_token. The token belongs to one scraper, while
 * TidalPacer::shared spaces the requests of all scrapers given no pacer. Token failures leave as
 * TidalTokenError, album request failures as a ScrapeResult outcome.
 */
#include "media/scrapers/tidal_music_scraper.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "media/scrapers/json_fields.h"
#include "media/scrapers/title_match.h"

namespace qv::media::scrapers {

namespace {

using nlohmann::json;
using Duration = std::chrono::steady_clock::duration;

auto logger()
{
    return log::get("tidal_music_scraper");
}

constexpr auto kTimeout = std::chrono::milliseconds(18000);
// The longest wait for the pacer's lock before the stop token is looked at again.
constexpr auto kLockCheck = std::chrono::milliseconds(50);
// Used for full records and for the markers of albums that answered 404, so both are kept equally
// long.
constexpr std::int64_t kAlbumTtl = 2592000;
constexpr std::int64_t kRateLimitedTtl = 1800;
constexpr std::int64_t kErrorTtl = 86400;
// A token with this many seconds or fewer left counts as expired, so no album fetch starts on one
// about to run out.
constexpr std::int64_t kTokenMargin = 60;
constexpr int kAttempts = 3;
constexpr const char* kSpace = "tidal";
// The relationships whose full resources the answer should carry under "included". Normalisation
// looks up titles, names, genres and artwork there; without "items" a track would keep little more
// than its id.
constexpr const char* kInclude = "artists,items,items.genres,items.artists,coverArt,genres";

std::int64_t epoch_seconds(std::chrono::system_clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::string format_seconds(double seconds)
{
    return fmt::format("{:.1f}", seconds);
}

// ---- reading JSON:API answers -------------------------------------------------------------------------

/// The first of the fields that is present and not null, else null.
json first_present(const json& object, std::initializer_list<const char*> keys)
{
    if (!object.is_object())
        return nullptr;
    for (const char* key : keys) {
        const auto it = object.find(key);
        // An explicit null counts as missing, so a later spelling still gets its turn:
        // volumeNumber null with discNumber 2 gives 2.
        if (it != object.end() && !it->is_null())
            return *it;
    }
    return nullptr;
}

/// A value as text: texts as they are, numbers as written, a map by its "text"; else "".
std::string as_text(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    // An id sent as the number 12 and one sent as "12" become the same text, which Included relies
    // on to match entries with resources.
    if (value.is_number_integer())
        return std::to_string(value.get<long long>());
    if (value.is_number())
        return value.dump();
    if (value.is_object())
        return text_of(value, "text");
    return {};
}

// Unlike first_present, this also passes over values that give no text: an empty "title" beside a
// "name" of "X" answers "X".
std::string first_text(const json& object, std::initializer_list<const char*> keys)
{
    if (!object.is_object())
        return {};
    for (const char* key : keys) {
        const auto it = object.find(key);
        if (it == object.end())
            continue;
        auto value = as_text(*it);
        if (!value.empty())
            return value;
    }
    return {};
}

/// A relationship's data as a list (a single entry becomes one).
json entries_of(const json& relationships, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const auto& data = object_at(relationships, name);
        const auto it = data.find("data");
        if (it == data.end())
            continue;
        // An empty list is an answer too and ends the search, so a later name is tried only when
        // this one has no list or object as its data.
        if (it->is_array())
            return *it;
        if (it->is_object())
            return json::array({*it});
    }
    return json::array();
}

/// Adds names not met yet (compared case-folded), keeping the first form.
class GenreList
{
public:
    void add(std::string_view name)
    {
        // Cleaned before it is compared, so names that differ only in case or surrounding blanks
        // count as one. m_seen only detects repeats; m_names keeps the order in which names
        // arrived.
        auto clean = collapse_blanks(text::trim_unicode(name));
        if (clean.empty() || !m_seen.insert(text::casefold(clean)).second)
            return;
        m_names.push_back(std::move(clean));
    }
    void add_all(const std::vector<std::string>& names)
    {
        for (const auto& name : names)
            add(name);
    }
    [[nodiscard]] json to_json() const { return json(m_names); }
    [[nodiscard]] const std::vector<std::string>& names() const { return m_names; }

private:
    std::vector<std::string> m_names;
    std::set<std::string> m_seen;
};

// Splits at commas, semicolons and slashes: "Rock, Pop/Jazz;" offers "Rock", " Pop", "Jazz" and
// "". GenreList::add trims the pieces and drops the empty one.
void split_into(GenreList& out, std::string_view text)
{
    std::size_t start = 0;
    // Start may equal the size after a trailing separator; the last piece is then empty and the
    // loop ends at the break.
    while (start <= text.size()) {
        const auto end = text.find_first_of(",;/", start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out.add(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
}

// Gathers from all four fields instead of stopping at the first. Only a plain string is split:
// "Pop/Rock" as a string gives two genres, but as an element of a list it stays one.
std::vector<std::string> attribute_genres(const json& attributes)
{
    GenreList out;
    if (!attributes.is_object())
        return {};
    for (const char* key : {"genres", "genre", "tags", "moods"}) {
        const auto it = attributes.find(key);
        if (it == attributes.end())
            continue;
        if (it->is_string()) {
            split_into(out, it->get<std::string>());
        } else if (it->is_object()) {
            for (const auto& value : *it)
                out.add(as_text(value));
        } else if (it->is_array()) {
            for (const auto& element : *it)
                out.add(element.is_object() ? first_text(element, {"name", "title", "id"}) : as_text(element));
        }
    }
    return out.names();
}

/// The included resources by (type, id).
class Included
{
public:
    // Stores pointers into `answer`, not copies, so the answer must outlive this object and stay
    // unchanged while it is in use.
    explicit Included(const json& answer)
    {
        const auto it = answer.is_object() ? answer.find("included") : answer.end();
        if (!answer.is_object() || it == answer.end() || !it->is_array())
            return;
        // emplace keeps the first resource when two share a type and id.
        for (const auto& resource : *it)
            if (resource.is_object())
                m_resources.emplace(std::pair{text_of(resource, "type"), as_text(first_present(resource, {"id"}))},
                                    &resource);
    }

    /// The resource an entry points at (its type, else `fallback_type`), or an empty object.
    [[nodiscard]] const json& resource(const json& entry, const char* fallback_type) const
    {
        // Static, so the returned reference stays valid and callers can read attributes from a
        // missing resource as from an empty one.
        static const json kEmpty = json::object();
        auto type = text_of(entry, "type");
        if (type.empty())
            type = fallback_type;
        const auto it = m_resources.find({type, as_text(first_present(entry, {"id"}))});
        return it == m_resources.end() ? kEmpty : *it->second;
    }

private:
    std::map<std::pair<std::string, std::string>, const json*> m_resources;
};

// Collects each linked genre's own genre fields and then its name. When the genre was not included
// in the answer, the entry's name or, failing that, its id is listed instead.
std::vector<std::string> relationship_genres(const json& relationships, const Included& included)
{
    GenreList out;
    for (const auto& entry : entries_of(relationships, {"genres"})) {
        const auto& resource = included.resource(entry, "genres");
        const auto& attributes = object_at(resource, "attributes");
        out.add_all(attribute_genres(attributes));
        auto name = first_text(attributes, {"name", "title"});
        if (name.empty())
            name = first_text(entry, {"name", "id"});
        out.add(name);
    }
    return out.names();
}

// The first list leads: its order is kept, and its spelling wins when both hold the same genre.
json merged_genres(const std::vector<std::string>& first, const std::vector<std::string>& second)
{
    GenreList out;
    out.add_all(first);
    out.add_all(second);
    return out.to_json();
}

bool is_hex(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

/// "xxxxxxxx/xxxx/xxxx/xxxx/xxxxxxxxxxxx" of hex digits.
bool is_image_id(std::string_view id)
{
    // The groups add up to 32 hex digits and 4 slashes, so only a text of exactly 36 characters
    // passes. The length is tested before each read, so a shorter text is refused without reading
    // past its end.
    static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(kGroups); ++i) {
        if (i > 0) {
            if (at >= id.size() || id[at] != '/')
                return false;
            ++at;
        }
        if (at + kGroups[i] > id.size() || !is_hex(id.substr(at, kGroups[i])))
            return false;
        at += kGroups[i];
    }
    return at == id.size();
}

// Full web URLs pass unchanged. Otherwise the text must be an image id, with dashes or slashes:
// 01234567-89ab-cdef-0123-456789abcdef becomes the path
// /images/01234567/89ab/cdef/0123/456789abcdef/1280x1280.jpg under image_base. Anything else gives
// "", which lets callers offer any string found near a picture.
std::string text_image_url(std::string_view raw, const std::string& image_base)
{
    const auto text = text::trim_unicode(raw);
    if (text.starts_with("http://") || text.starts_with("https://"))
        return std::string(text);
    auto id = std::string(text::strip_chars(text, "{}"));
    std::replace(id.begin(), id.end(), '-', '/');
    if (!is_image_id(id))
        return {};
    return image_base + "/images/" + id + "/1280x1280.jpg";
}

double width_of(const json& element)
{
    const auto width = first_present(element, {"width", "w"});
    if (width.is_number())
        return width.get<double>();
    return number_of(object_at(element, "meta"), "width");
}

// The keys are in order of preference, and a key counts only if its value yields a URL. One that
// is present but unusable does not hide the next.
std::string best_picture(const json& attributes, const std::string& image_base)
{
    for (const char* key : {"files", "imageLinks", "image_links", "coverArt", "cover_art", "mediaMetadata", "cover",
                            "imageCover", "imageUrl", "image_url", "picture", "pictureUrl", "picture_url"}) {
        if (!attributes.is_object() || !attributes.contains(key))
            continue;
        auto url = tidal_image_url(attributes[key], image_base);
        if (!url.empty())
            return url;
    }
    return {};
}

// Works like best_picture, then falls back to plain text fields that are returned as they stand,
// without the URL or image id check.
std::string best_background(const json& attributes, const std::string& image_base)
{
    for (const char* key : {"backgroundImageLinks", "background_image_links", "backgroundImage", "background",
                            "bannerImageLinks", "banner"}) {
        if (!attributes.is_object() || !attributes.contains(key))
            continue;
        auto url = tidal_image_url(attributes[key], image_base);
        if (!url.empty())
            return url;
    }
    return first_text(attributes, {"backgroundUrl", "background_url", "fanart"});
}

json duration_json(const json& value)
{
    const auto seconds = tidal_duration_seconds(value);
    return seconds ? json(*seconds) : json(nullptr);
}

json artist_entry(const std::string& id, const std::string& name, const json& attributes, const std::string& image_base)
{
    return {{"id", id},
            {"name", name},
            {"picture_url", best_picture(attributes, image_base)},
            {"background_url", best_background(attributes, image_base)},
            {"genres", json(attribute_genres(attributes))},
            {"biography", first_text(attributes, {"biography", "bio", "description", "profile"})}};
}

// Combines two sources: the relationship entry gives the id and position, the included resource
// the title, artists and other attributes. If the resource is missing, the entry alone still
// yields a track with its id.
json track_entry(const json& entry, const Included& included)
{
    const auto& resource = included.resource(entry, "tracks");
    const auto& attributes = object_at(resource, "attributes");
    const auto& meta = object_at(entry, "meta");
    auto id = as_text(first_present(entry, {"id"}));
    if (id.empty())
        id = as_text(first_present(attributes, {"id"}));
    auto title = first_text(attributes, {"title", "name"});
    if (title.empty())
        title = first_text(entry, {"name"});
    json artists = json::array();
    // Contributors are used only when there is no artist list. An artist list that is empty still
    // counts as one.
    auto listed = first_present(attributes, {"artists"});
    if (!listed.is_array())
        listed = first_present(attributes, {"contributors"});
    if (listed.is_array())
        for (const auto& artist : listed)
            if (auto name = first_text(artist, {"name"}); artist.is_object() && !name.empty())
                artists.push_back({{"id", as_text(first_present(artist, {"id"}))}, {"name", name}});
    // The single "artist" is the first listed one; artistName is read only when no listed artist
    // has a name.
    const std::string artist = !artists.empty() ? artists[0]["name"].get<std::string>() : text_of(attributes, "artistName");
    json disc = first_present(attributes, {"volumeNumber", "discNumber", "disc_number"});
    // The position of a track on an album can sit in the link between them, so the entry's meta is
    // asked when the attributes have no number.
    if (disc.is_null())
        disc = first_present(meta, {"volumeNumber"});
    json number = first_present(attributes, {"trackNumber", "track_number", "number"});
    if (number.is_null())
        number = first_present(meta, {"trackNumber"});
    return {{"tidal_track_id", id},
            {"title", title},
            {"artists", artists},
            {"artist", artist},
            {"disc_number", disc},
            {"track_number", number},
            {"duration", duration_json(first_present(attributes, {"duration"}))},
            {"isrc", first_text(attributes, {"isrc"})},
            {"explicit", first_present(attributes, {"explicit"})},
            {"genres", merged_genres(attribute_genres(attributes),
                                     relationship_genres(object_at(resource, "relationships"), included))},
            {"raw", attributes}};
}

/// Retry-After as seconds within 2..90; without a number, 4 s per attempt up to 30.
double retry_delay(const http::HttpError& error, int attempt)
{
    std::string header;
    for (const auto& [name, value] : error.headers)
        if (name == "retry-after")
            header = value;
    const auto trimmed = std::string(text::trim_ascii(header));
    if (!trimmed.empty()) {
        try {
            std::size_t used = 0;
            const double seconds = std::stod(trimmed, &used);
            // The whole header must be a number: "120" gives 90, "1" gives 2 and "7.5" stays. A
            // date, a text such as "7s" or a value out of range falls through to the attempt rule,
            // which gives 4, 8 and 12 seconds for attempts 1 to 3.
            if (used == trimmed.size() && std::isfinite(seconds))
                return std::clamp(seconds, 2.0, 90.0);
        } catch (const std::exception&) {
        }
    }
    return std::min(4.0 * attempt, 30.0);
}

// Stored under the album's key in place of a record. album knows it by "_negative" and reports the
// reason.
json negative_marker(const std::string& reason, std::chrono::system_clock::time_point now)
{
    return {{"_negative", true}, {"reason", reason}, {"cached_at", epoch_seconds(now)}};
}

// Separates a service that could not be reached and rejected credentials (401, 403) from all other
// failures.
ScrapeOutcome outcome_of(const http::HttpError& error)
{
    if (error.kind == http::ErrorKind::unreachable)
        return ScrapeOutcome::unreachable;
    if (error.kind == http::ErrorKind::status && (error.status == 401 || error.status == 403))
        return ScrapeOutcome::refused;
    return ScrapeOutcome::failed;
}

// A wanted interval that is zero, negative or not finite gives the default 0.85 s; a positive one
// is raised to at least 0.15 s, so 0.05 becomes 0.15.
double interval_seconds(double wanted)
{
    if (!std::isfinite(wanted) || wanted <= 0)
        return 0.85;
    return std::max(wanted, 0.15);
}

} // namespace

// ---- the pacer ----------------------------------------------------------------------------------------

TidalPacer::TidalPacer(PaceClock& clock)
    : m_clock(clock)
{}

// One pacer for the whole process, so scrapers that use it share the same spacing and cool-down.
// It is created on first use, which C++ makes thread-safe.
TidalPacer& TidalPacer::shared()
{
    static TidalPacer pacer(system_pace_clock());
    return pacer;
}

// Waits for the mutex in short slices so that a stop is noticed while another thread holds it.
// False can come back with the mutex already taken; the caller's unique_lock then releases it.
bool TidalPacer::lock(std::unique_lock<std::timed_mutex>& held, const StopToken& stop)
{
    while (!held.try_lock_for(kLockCheck))
        if (stop.stop_requested())
            return false;
    return !stop.stop_requested();
}

// Blocks until a request may go out and answers its start time, or nothing when stopped. The mutex
// stays held during the sleep, so waiting threads pass one by one and each measures its interval
// from the request before it.
std::optional<std::chrono::steady_clock::time_point> TidalPacer::take_slot(Duration interval, const StopToken& stop)
{
    std::unique_lock held(m_mutex, std::defer_lock);
    if (!lock(held, stop))
        return std::nullopt;
    const auto now = m_clock.steady_now();
    Duration wait{0};
    if (m_cooldown_end && *m_cooldown_end > now)
        wait = *m_cooldown_end - now;
    // The longer of the two waits applies, not their sum. With an interval of 0.85 s and the last
    // request 0.3 s ago, 0.55 s remain; a cool-down with 4 s left makes it 4 s.
    if (m_last_request && now - *m_last_request < interval)
        wait = std::max(wait, interval - (now - *m_last_request));
    if (wait > Duration::zero() && !m_clock.sleep_for(wait, stop))
        return std::nullopt;
    if (stop.stop_requested())
        return std::nullopt;
    // The clock is read again after the sleep. The earlier `now` would place this request too
    // early and let the next one follow too soon.
    m_last_request = m_clock.steady_now();
    return m_last_request;
}

void TidalPacer::cool_down(Duration delay, const StopToken& stop)
{
    std::unique_lock held(m_mutex, std::defer_lock);
    if (!lock(held, stop))
        return;
    const auto until = m_clock.steady_now() + delay;
    // A cool-down is only ever extended. A shorter delay reported later must not cut a longer one
    // that is still running.
    if (!m_cooldown_end || *m_cooldown_end < until)
        m_cooldown_end = until;
}

// ---- the scraper --------------------------------------------------------------------------------------

TidalTokenError::TidalTokenError(ScrapeOutcome outcome, std::string message, long status)
    : std::runtime_error(std::move(message))
    , m_outcome(outcome)
    , m_status(status)
{}

TidalEndpoints tidal_endpoints_from_env()
{
    return {service_endpoint("QUIVERLY_TIDAL_AUTH_URL", "https://auth.tidal.com"),
            service_endpoint("QUIVERLY_TIDAL_API_URL", "https://openapi.tidal.com"),
            service_endpoint("QUIVERLY_TIDAL_IMAGE_URL", "https://resources.tidal.com"),
            service_endpoint("QUIVERLY_TIDAL_WEB_URL", "https://tidal.com")};
}

std::string tidal_album_cache_key(const std::string& album_id, const std::string& country)
{
    // Country is part of the key because availability is recorded for each country. album returns
    // cached records as they are, so a change in the record's shape needs a new version here, or
    // old shapes would still be served.
    return "album:v5:" + album_id + ":" + country;
}

struct TidalMusicScraper::Fetched
{
    json body; // null: nothing to normalise
    ScrapeOutcome outcome = ScrapeOutcome::found;
    std::string reason;
    long status = 0;
};

// The clock and pacer passed in `runtime` are kept by reference, so they must outlive the scraper.
// Null pointers select the process-wide ones. Trimming and upper-casing the country makes " it "
// and "IT" share cache entries.
TidalMusicScraper::TidalMusicScraper(ScraperContext context, TidalSettings settings, MusicCache cache, TidalRuntime runtime)
    : BaseScraper(std::move(context))
    , m_client_id(text::trim_unicode(settings.client_id))
    , m_client_secret(text::trim_unicode(settings.client_secret))
    , m_country(text::to_upper_ascii(text::trim_unicode(settings.country_code)))
    , m_interval(pace_seconds(interval_seconds(settings.min_request_interval)))
    , m_cache(std::move(cache))
    , m_endpoints(runtime.endpoints ? std::move(*runtime.endpoints) : tidal_endpoints_from_env())
    , m_clock(runtime.clock != nullptr ? *runtime.clock : system_pace_clock())
    , m_pacer(runtime.pacer != nullptr ? *runtime.pacer : TidalPacer::shared())
    , m_http(std::make_unique<http::HttpClient>(http::ClientOptions{.total_timeout = kTimeout}))
{
    if (m_country.empty())
        m_country = "IT";
}

// Defined here, where http::HttpClient is a complete type, as the unique_ptr needs to delete it.
TidalMusicScraper::~TidalMusicScraper() = default;

std::string_view TidalMusicScraper::provider_name() const
{
    return "tidal";
}

bool TidalMusicScraper::enabled() const
{
    return !m_client_id.empty() && !m_client_secret.empty();
}

// Masks the client credentials in error texts before they reach logs, results or exceptions.
std::string TidalMusicScraper::scrub(std::string text) const
{
    for (const auto* secret : {&m_client_secret, &m_client_id}) {
        // An empty text is found at every position, so searching for it would not end properly.
        if (secret->empty())
            continue;
        // The search goes on behind the three asterisks just written, so the replacement itself is
        // never searched again.
        for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3))
            text.replace(at, secret->size(), "***");
    }
    return text;
}

// Returns the stored token while it has more than kTokenMargin seconds left, else requests a new
// one. `force` skips the stored token. The answer is "" only without credentials; a failed request
// throws TidalTokenError and leaves the stored token as it was.
std::string TidalMusicScraper::access_token(bool force)
{
    // Taken before the request, so the time the request needs counts against the token's life and
    // not in its favour.
    const auto now = m_clock.system_now();
    if (!force && !m_token.empty() && m_token_expires_at - epoch_seconds(now) > kTokenMargin)
        return m_token;
    if (!enabled())
        return {};
    http::Request basic;
    basic.method = "POST";
    basic.url = m_endpoints.auth + "/v1/oauth2/token";
    basic.form = {{"grant_type", "client_credentials"}};
    basic.headers = {{"Accept", "application/json"}};
    basic.basic_auth = http::BasicAuth{m_client_id, m_client_secret};
    auto answer = m_http->send(basic);
    // The credentials go out as Basic authentication first. If the server answers with an error
    // status, they are sent once more as form fields; a connection failure is not retried this
    // way.
    if (!answer.ok() && answer.error().kind == http::ErrorKind::status) {
        http::Request form = basic;
        form.basic_auth.reset();
        form.form = {{"grant_type", "client_credentials"}, {"client_id", m_client_id}, {"client_secret", m_client_secret}};
        answer = m_http->send(form);
    }
    if (!answer.ok()) {
        const auto& error = answer.error();
        const auto outcome = outcome_of(error);
        throw TidalTokenError(outcome, scrub(error.message), error.status);
    }
    // With exceptions switched off, a body that isn't JSON gives a discarded value instead of
    // throwing.
    const auto body = json::parse(answer.value().body, nullptr, false);
    const auto token = text_of(body, "access_token");
    if (token.empty())
        throw TidalTokenError(ScrapeOutcome::failed, "TIDAL non ha restituito access_token");
    auto expires_in = static_cast<std::int64_t>(number_of(body, "expires_in"));
    // A lifetime that is missing or not positive is taken as one hour.
    if (expires_in <= 0)
        expires_in = 3600;
    m_token = token;
    // At least 60 seconds are assumed. As that equals kTokenMargin, a token with so short a life
    // is not reused by the next call.
    m_token_expires_at = epoch_seconds(now) + std::max<std::int64_t>(expires_in, 60);
    return m_token;
}

TidalConnection TidalMusicScraper::test_connection()
{
    if (!enabled())
        return {false, m_country, 0};
    // Forces a new token, so the current credentials are really tried even when a valid token is
    // stored. Errors pass to the caller as TidalTokenError.
    const auto token = access_token(true);
    return {!token.empty(), m_country, token.empty() ? 0 : m_token_expires_at};
}

// Always answers an object, empty for a miss. album depends on this, since json::value throws on
// anything but an object. An exception from the cache counts as a miss.
json TidalMusicScraper::recall(const std::string& key) const
{
    if (!m_cache.get)
        return json::object();
    try {
        auto value = m_cache.get(kSpace, key);
        return value.is_object() ? value : json::object();
    } catch (const std::exception& e) {
        logger()->debug("Cache TIDAL non leggibile per {}: {}", key, e.what());
        return json::object();
    }
}

// A failed write is only logged: the album was fetched and is still returned, it will just be
// requested again.
void TidalMusicScraper::remember(const std::string& key, const json& value, std::int64_t ttl) const
{
    if (!m_cache.set)
        return;
    try {
        m_cache.set(kSpace, key, value, ttl);
    } catch (const std::exception& e) {
        logger()->debug("Cache TIDAL non scrivibile per {}: {}", key, e.what());
    }
}

// Returns as soon as an attempt settles the matter; only connection failures, 429 and 5xx lead to
// another attempt. Interruptions, connection failures and bad JSON are not cached, so the next
// call tries again.
TidalMusicScraper::Fetched TidalMusicScraper::fetch_album(const std::string& album_id, const StopToken& stop)
{
    const auto key = tidal_album_cache_key(album_id, m_country);
    http::Request request;
    request.url = m_endpoints.api + "/v2/albums/" + http::percent_encode(album_id);
    request.query = {{"countryCode", m_country}, {"include", kInclude}};
    request.headers = {{"Authorization", "Bearer " + m_token}, {"Accept", "application/vnd.api+json, application/json"}};
    const Fetched stopped{nullptr, ScrapeOutcome::failed, "interrotto", 0};
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Each attempt takes its own slot, so retries keep the interval and any cool-down as well.
        if (!m_pacer.take_slot(m_interval, stop))
            return stopped;
        const auto answer = m_http->send(request);
        if (answer.ok()) {
            auto body = json::parse(answer.value().body, nullptr, false);
            if (body.is_discarded()) {
                logger()->warn("TIDAL album {}: risposta JSON non valida: {}", album_id, "corpo non JSON");
                return {nullptr, ScrapeOutcome::failed, "risposta JSON non valida", answer.value().status};
            }
            return {std::move(body), ScrapeOutcome::found, {}, answer.value().status};
        }
        const auto& error = answer.error();
        const auto reason = scrub(error.message);
        if (error.kind != http::ErrorKind::status) {
            // Pauses 1.5 s after the first attempt and 3 s after the second; the third reports the
            // failure.
            if (attempt < kAttempts) {
                if (!m_clock.sleep_for(pace_seconds(attempt == 1 ? 1.5 : 3.0), stop))
                    return stopped;
                continue;
            }
            logger()->warn("TIDAL album {} non raggiungibile: {}", album_id, reason);
            return {nullptr, outcome_of(error), reason, 0};
        }
        if (error.status == 404) {
            logger()->info("TIDAL album {} non disponibile nel paese {} (404).", album_id, m_country);
            // A 404 is settled at once, without a retry, and remembered for this country only.
            remember(key, negative_marker("not_found", m_clock.system_now()), kAlbumTtl);
            return {nullptr, ScrapeOutcome::none, "non disponibile nel paese " + m_country, 404};
        }
        if (error.status == 429) {
            const double delay = retry_delay(error, attempt);
            // There is no sleep here: the next take_slot waits the delay out, and so does everyone
            // else on the same pacer. It is set on the last attempt too, for the sake of those
            // others.
            m_pacer.cool_down(pace_seconds(delay), stop);
            logger()->warn("TIDAL rate limit su album {}, pausa {}s (tentativo {}/3).", album_id,
                           format_seconds(delay), attempt);
            if (attempt < kAttempts)
                continue;
            remember(key, negative_marker("rate_limited", m_clock.system_now()), kRateLimitedTtl);
            return {nullptr, ScrapeOutcome::failed, "rate limit (429)", 429};
        }
        // Pauses 2 s and then 4 s. On the third attempt the condition fails, so a lasting server
        // error falls through to the code below and is cached, for example as "http_503".
        if (error.status >= 500 && error.status <= 599 && attempt < kAttempts) {
            const double pause = attempt == 1 ? 2.0 : 4.0;
            logger()->warn("TIDAL errore server {} su album {}, retry in {}s.", error.status, album_id,
                           format_seconds(pause));
            if (!m_clock.sleep_for(pace_seconds(pause), stop))
                return stopped;
            continue;
        }
        logger()->warn("TIDAL album {} non disponibile: {}", album_id, reason);
        remember(key, negative_marker("http_" + std::to_string(error.status), m_clock.system_now()), kErrorTtl);
        return {nullptr, outcome_of(error), reason, error.status};
    }
    return stopped; // not reached: every attempt answers or goes on
}

// Answers from the cache where it can; a cached record or marker needs neither a token nor a
// request. A blank id or missing credentials give the default result.
ScrapeResult TidalMusicScraper::album(const std::string& album_id, const StopToken& stop)
{
    const std::string id(text::trim_unicode(album_id));
    if (id.empty() || !enabled())
        return {};
    const auto key = tidal_album_cache_key(id, m_country);
    const auto cached = recall(key);
    // Tested before the general cache hit, because a marker is a non-empty object as well and
    // would otherwise be returned as an album.
    if (cached.value("_negative", false))
        return {json::object(), ScrapeOutcome::none, "in cache: " + text_of(cached, "reason"), 0};
    if (!cached.empty())
        return {cached, ScrapeOutcome::found, {}, 0};
    if (stop.stop_requested())
        return {json::object(), ScrapeOutcome::failed, "interrotto", 0};
    // Called for its effect: it refreshes m_token, which fetch_album puts in its header. It may
    // throw TidalTokenError.
    if (access_token(false).empty())
        return {};
    auto fetched = fetch_album(id, stop);
    if (fetched.body.is_null())
        return {json::object(), fetched.outcome, fetched.reason, fetched.status};
    auto record = normalize_tidal_album(fetched.body, id, m_endpoints);
    remember(key, record, kAlbumTtl);
    return {std::move(record), ScrapeOutcome::found, {}, 0};
}

// ---- normalisation ------------------------------------------------------------------------------------

std::optional<double> tidal_duration_seconds(const json& value)
{
    // Takes numbers, numeric texts and ISO 8601 durations. Nothing is returned for other values,
    // which keeps an unknown duration apart from one of 0 seconds.
    if (value.is_number())
        return value.get<double>();
    if (!value.is_string())
        return std::nullopt;
    const std::string text(text::trim_unicode(value.get<std::string>()));
    if (text.empty())
        return std::nullopt;
    try {
        std::size_t used = 0;
        const double seconds = std::stod(text, &used);
        // The whole text must be a finite number. "200" ends here, while "PT3M20S" makes stod
        // throw and goes on to the duration reader.
        if (used == text.size() && std::isfinite(seconds))
            return seconds;
    } catch (const std::exception&) {
    }
    // ISO 8601: P[nD][T[nH][nM][nS]]
    if (text.size() < 2 || (text[0] != 'P' && text[0] != 'p'))
        return std::nullopt;
    double total = 0;
    bool in_time = false, any = false;
    // Holds the units still allowed: days before the T, then hours, minutes and seconds. "PT3M20S"
    // takes M, which leaves "S", then takes S: 3 * 60 + 20 = 200. "PT5M3H" is refused because H is
    // gone once M was read, and "P1M" because a month has no place before the T.
    std::string order = "D";
    std::size_t at = 1;
    while (at < text.size()) {
        if (text[at] == 'T' || text[at] == 't') {
            if (in_time)
                return std::nullopt;
            in_time = true;
            order = "HMS";
            ++at;
            continue;
        }
        const auto start = at;
        while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.'))
            ++at;
        // A unit without digits before it and digits without a unit after them are both malformed.
        if (start == at || at >= text.size())
            return std::nullopt;
        const auto number_text = text.substr(start, at - start);
        if (std::count(number_text.begin(), number_text.end(), '.') > 1 || number_text.front() == '.' ||
            number_text.back() == '.')
            return std::nullopt;
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
        const auto place = order.find(unit);
        if (place == std::string::npos)
            return std::nullopt;
        order.erase(0, place + 1); // each unit once, in order
        const double number = std::stod(number_text);
        total += number * (unit == 'D' ? 86400 : unit == 'H' ? 3600 : unit == 'M' ? 60 : 1);
        any = true;
        ++at;
    }
    // Refuses "P" followed by "T" alone, which names no amount.
    if (!any)
        return std::nullopt;
    return total;
}

// Searches a value of any shape for a picture and calls itself for nested ones. "" means that no
// usable link was found.
std::string tidal_image_url(const json& value, const std::string& image_base)
{
    if (value.is_string())
        return text_image_url(value.get<std::string>(), image_base);
    if (value.is_object()) {
        // Named links are preferred, larger sizes before smaller, and their text is returned as it
        // stands.
        for (const char* key : {"url", "href", "large", "medium", "small"}) {
            const auto it = value.find(key);
            if (it != value.end() && !it->is_null())
                if (auto text = as_text(*it); !text.empty())
                    return text;
        }
        // Otherwise the values are searched in turn. Unrelated texts do no harm, as text_image_url
        // answers "" for whatever is neither a web URL nor an image id.
        for (const auto& item : value)
            if (auto url = tidal_image_url(item, image_base); !url.empty())
                return url;
        return {};
    }
    if (value.is_array()) {
        std::string chosen;
        double widest = -1;
        for (const auto& element : value) {
            if (element.is_object()) {
                auto link = first_text(element, {"href"});
                if (link.empty())
                    link = first_text(element, {"url"});
                if (link.empty())
                    continue;
                const double width = width_of(element);
                // The widest link wins, and of equal widths the later one: 320, 1280 and 640 give
                // the 1280 picture. Starting at -1 lets an element of width 0 be chosen when
                // nothing better comes.
                if (width >= widest) {
                    widest = width;
                    chosen = std::move(link);
                }
            } else if (auto url = tidal_image_url(element, image_base); !url.empty()) {
                // A plain text carries no width, so it replaces the choice but leaves `widest`
                // alone.
                chosen = std::move(url);
            }
        }
        return chosen;
    }
    return {};
}

// Builds the record from the answer alone, with no request or cache access. Fields that are absent
// come out as empty texts, empty lists or null, so the record has the same keys for every album.
json normalize_tidal_album(const json& answer, const std::string& album_id, const TidalEndpoints& endpoints)
{
    json primary = answer.is_object() ? answer.value("data", json::object()) : json::object();
    // JSON:API allows a list as the primary data; its first entry is then the album.
    if (primary.is_array())
        primary = primary.empty() ? json::object() : primary[0];
    const auto& attributes = object_at(primary, "attributes");
    const auto& relationships = object_at(primary, "relationships");
    const Included included(answer);
    const auto& image_base = endpoints.image;

    json artists = json::array();
    for (const auto& entry : entries_of(relationships, {"artists"})) {
        const auto& resource = included.resource(entry, "artists");
        const auto& artist_attributes = object_at(resource, "attributes");
        const auto id = as_text(first_present(entry, {"id"}));
        auto name = first_text(artist_attributes, {"name"});
        if (name.empty())
            name = first_text(entry, {"name"});
        // An artist without a name is listed under its id, and left out only when that is missing
        // too.
        if (name.empty())
            name = id;
        if (!name.empty())
            artists.push_back(artist_entry(id, name, artist_attributes, image_base));
    }
    // Two calls rather than one with both names: entries_of would stop at an empty "tracks" list,
    // which here has to give way to "items".
    auto track_entries = entries_of(relationships, {"tracks"});
    if (track_entries.empty())
        track_entries = entries_of(relationships, {"items"});
    json tracks = json::array();
    for (const auto& entry : track_entries) {
        auto track = track_entry(entry, included);
        // A track is kept if it has at least a title or an id, since with neither it could not be
        // recognised.
        if (!track["title"].get<std::string>().empty() || !track["tidal_track_id"].get<std::string>().empty())
            tracks.push_back(std::move(track));
    }
    json cover_attributes = json::object();
    for (const auto& entry : entries_of(relationships, {"coverArt", "cover_art"})) {
        const auto& resource = included.resource(entry, "artworks");
        const auto it = resource.find("attributes");
        if (it != resource.end() && it->is_object()) {
            // The first artwork with attributes is enough; later ones are not looked at.
            cover_attributes = *it;
            break;
        }
    }

    const json none = json::object();
    const json& first_artist = artists.empty() ? none : artists[0];
    const auto release_date = first_text(attributes, {"releaseDate", "release_date", "date"});
    json year = nullptr;
    // Only four leading digits count as a year, so "2021-03-05" gives 2021, while "03/2021" leaves
    // null. The test also ensures that stoi can neither throw nor overflow.
    if (release_date.size() >= 4 && std::all_of(release_date.begin(), release_date.begin() + 4, [](char c) {
            return c >= '0' && c <= '9';
        }))
        year = std::stoi(release_date.substr(0, 4));
    // The album's own picture fields come first and the linked artwork fills in when they give
    // nothing. The background follows the same order.
    auto cover = best_picture(attributes, image_base);
    if (cover.empty())
        cover = best_picture(cover_attributes, image_base);
    auto background = best_background(attributes, image_base);
    if (background.empty())
        background = best_background(cover_attributes, image_base);
    auto url = first_text(attributes, {"url", "shareUrl", "share_url"});
    // Without a link in the answer, one is built from the web address and the album id.
    if (url.empty())
        url = endpoints.web + "/browse/album/" + album_id;
    // The first listed artist stands for the album; the plain artistName attribute serves when no
    // artist entry was usable.
    auto artist = text_of(first_artist, "name");
    if (artist.empty())
        artist = text_of(attributes, "artistName");

    return {{"provider_id", album_id},
            {"title", first_text(attributes, {"title", "name"})},
            {"artist", artist},
            {"artists", artists},
            {"artist_details", artists},
            {"artist_picture_url", text_of(first_artist, "picture_url")},
            {"artist_background_url", text_of(first_artist, "background_url")},
            {"artist_biography", text_of(first_artist, "biography")},
            {"release_date", release_date},
            {"year", year},
            {"track_count", first_present(attributes, {"numberOfTracks", "number_of_tracks", "trackCount"})},
            {"duration", duration_json(first_present(attributes, {"duration"}))},
            {"label", first_text(attributes, {"label", "copyright"})},
            {"copyright", first_text(attributes, {"copyright"})},
            {"explicit", first_present(attributes, {"explicit"})},
            {"genres", merged_genres(attribute_genres(attributes), relationship_genres(relationships, included))},
            {"cover_url", cover},
            {"background_url", background},
            {"tidal_url", url},
            {"tracks", tracks},
            {"raw", answer}};
}

std::string safe_json(const json& value)
{
    // A discarded value, the result of a failed parse, is not valid JSON when dumped, so it
    // becomes an empty object just like null.
    if (value.is_null() || value.is_discarded())
        return "{}";
    try {
        // The strict handler throws on text that isn't valid UTF-8, and the catch turns that into
        // "{}". The caller therefore gets valid JSON in either case.
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        return "{}";
    }
}

} // namespace qv::media::scrapers
