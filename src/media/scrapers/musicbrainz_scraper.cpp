/*
 * Finds genres for an album or artist by asking iTunes and then MusicBrainz, and picking the
 * best-scoring candidate of each answer. A look-up first tries its finished answer in the cache,
 * then runs its steps one after the other until one gives genres. Each step goes through fetch,
 * which keeps raw answers in the same cache and spaces requests by the shared m_last_request.
 * LookUp gathers genres and failures, and remember_answer decides from it what may be stored. An
 * album look-up with a known artist ends in an artist look-up when both services give nothing.
 */
#include "media/scrapers/musicbrainz_scraper.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "media/scrapers/json_fields.h"
#include "media/scrapers/title_match.h"

namespace qv::media::scrapers {

namespace {

using nlohmann::json;
using Params = std::vector<std::pair<std::string, std::string>>;

constexpr auto kTimeout = std::chrono::milliseconds(12000);
constexpr const char* kSpace = "musicbrainz";
constexpr const char* kUserAgent = "Quiverly/1.0 (music metadata; contact: local)";
// Genres that were found are kept longest, raw answers less long, and an empty result for the
// shortest time, so that genres added later at a service can come through.
constexpr std::int64_t kRawTtl = 2592000;
constexpr std::int64_t kFoundTtl = 3888000;
constexpr std::int64_t kAlbumNoneTtl = 604800;
constexpr std::int64_t kArtistNoneTtl = 1209600;
constexpr std::size_t kMaxGenres = 5;

// The finite test must come first: std::max would hand a NaN through as the interval. NaN,
// infinity, zero and negative values give 1.0, while a small value such as 0.1 is raised to 0.25.
double interval_seconds(double wanted)
{
    if (!std::isfinite(wanted) || wanted <= 0)
        return 1.0;
    return std::max(wanted, 0.25);
}

// Blanks in a row yield no empty words, so share_a_word cannot match two names on an empty word.
std::vector<std::string> words_of(const std::string& name)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < name.size()) {
        const auto end = name.find(' ', start);
        if (end != start)
            out.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

bool share_a_word(const std::string& a, const std::string& b)
{
    const auto left = words_of(a);
    const auto right = words_of(b);
    return std::any_of(left.begin(), left.end(),
                       [&](const std::string& w) { return std::find(right.begin(), right.end(), w) != right.end(); });
}

// An empty string is contained in every string, so callers must rule out empty names before
// asking.
bool contains_either(const std::string& a, const std::string& b)
{
    return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

/// The three-step name score of artist look-ups (same, containment, a shared word).
int name_score(const std::string& found, const std::string& sought, int same, int contained, int word)
{
    if (found.empty() || sought.empty())
        return 0;
    if (found == sought)
        return same;
    if (contains_either(found, sought))
        return contained;
    return share_a_word(found, sought) ? word : 0;
}

/// Names of the entries that have one ("name"), optionally only those whose count passes `keep`.
std::vector<std::string> named(const json& entries, bool (*keep)(const json&) = nullptr)
{
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        const auto name = text_of(entry, "name");
        if (name.empty() || (keep != nullptr && !keep(entry)))
            continue;
        out.push_back(name);
    }
    return out;
}

bool count_at_least_zero(const json& tag)
{
    return number_of(tag, "count") >= 0;
}

// Stricter than the filter used for albums: a tag with a count of 0 is kept for an album but
// dropped for an artist.
bool count_above_zero(const json& tag)
{
    return number_of(tag, "count") > 0;
}

// A tenth of the service's own score, rounded down and capped at 10: 87 gives 8 points and 100
// gives 10.
int own_score_points(const json& candidate)
{
    return std::min(10, static_cast<int>(std::floor(number_of(candidate, "score") / 10)));
}

/// The candidate that scores at least `minimum`: the first with the highest score above 0, in answer order.
template <class Score> const json* best_candidate(const json& candidates, int minimum, Score score_of)
{
    // The result points into `candidates`, so that array must stay alive and unchanged while the
    // pointer is in use. It is null when no candidate reaches the minimum.
    int best = 0;
    const json* chosen = nullptr;
    for (const auto& candidate : candidates) {
        const int score = score_of(candidate);
        if (score > best) {
            best = score;
            chosen = &candidate;
        }
    }
    return best >= minimum ? chosen : nullptr;
}

/// The parameters as text: each name and value, in order, separated by blanks.
std::string params_text(const Params& params)
{
    std::string out;
    for (const auto& [name, value] : params)
        out += (out.empty() ? "" : " ") + name + " " + value;
    return out;
}

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Removes every "[...]" part and every "(...)" part that names an edition.
std::string without_remarks(std::string text)
{
    // Matched as lower-case substrings, so the text must be case-folded beforehand. "remaster"
    // also covers "(remastered 2011)", while "(live)" stays.
    static constexpr std::string_view kRemarks[] = {"deluxe", "remaster", "expanded", "explicit",
                                                    "clean",  "single",   "edition"};
    // After an erase the search resumes at the same position, where the following text has moved
    // up. An opening bracket without a closing one ends the loop and leaves the rest as it is.
    for (auto open = text.find('['); open != std::string::npos; open = text.find('[', open)) {
        const auto close = text.find(']', open);
        if (close == std::string::npos)
            break;
        text.erase(open, close - open + 1);
    }
    std::size_t from = 0;
    // `from` moves past a parenthesis that is kept; without that step the loop would find the same
    // one forever.
    for (auto open = text.find('(', from); open != std::string::npos; open = text.find('(', from)) {
        const auto close = text.find(')', open);
        if (close == std::string::npos)
            break;
        const auto inside = std::string_view(text).substr(open, close - open + 1);
        if (std::any_of(std::begin(kRemarks), std::end(kRemarks),
                        [&](std::string_view word) { return inside.find(word) != std::string_view::npos; }))
            text.erase(open, close - open + 1);
        else
            from = open + 1;
    }
    return text;
}

} // namespace

// ---- names, genres, scores ----------------------------------------------------------------------------

std::string normalize_music_name(std::string_view name)
{
    // Folding comes before the remarks are removed and before the character test, since both know
    // only lower-case letters.
    const auto folded = without_remarks(text::casefold(name));
    std::string out;
    // A run of dropped characters is only noted here and written as one blank before the next kept
    // character. Leading and trailing runs therefore leave nothing: "AC/DC (Live)!" becomes "ac dc
    // live".
    bool blank = false;
    std::size_t at = 0;
    while (at < folded.size()) {
        const char32_t cp = text::decode_utf8(folded, at);
        const bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || (cp >= 0xE0 && cp <= 0xFF);
        if (!keep) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        text::append_utf8(out, cp);
    }
    return out;
}

// Normalising turns "|" into a blank, so the separator cannot occur inside a part. {"album-genre",
// "Pink Floyd", "Animals (Remaster)", "1977"} gives "album genre|pink floyd|animals|1977". A part
// that normalises to nothing leaves no empty slot behind.
std::string music_cache_key(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts) {
        const auto clean = normalize_music_name(part);
        if (clean.empty())
            continue;
        out += (out.empty() ? "" : "|") + clean;
    }
    return out;
}

std::vector<std::string> clean_genres(const json& value)
{
    static constexpr std::string_view kPlaceholders[] = {"senza genere", "misc", "other", "unknown"};
    // A single value is wrapped in an array, so that a plain string and a list of strings take the
    // same path.
    const json items = value.is_array() ? value : json::array({value});
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& item : items) {
        const std::string raw = item.is_string() ? item.get<std::string>() : item.is_null() ? "" : item.dump();
        std::size_t start = 0;
        // `start` may equal the size after a trailing separator; the piece is then empty and is
        // dropped below. The limit counts accepted names across all items.
        while (start <= raw.size() && out.size() < kMaxGenres) {
            const auto end = raw.find_first_of(",;/|", start);
            const auto piece = std::string_view(raw).substr(start, end == std::string::npos ? std::string::npos : end - start);
            auto part = collapse_blanks(text::trim_unicode(piece));
            // The folded form serves only for comparison, and the first spelling is the one
            // returned: "Rock; ROCK / Misc" gives just "Rock".
            const auto key = text::casefold(part);
            if (!part.empty() &&
                std::none_of(std::begin(kPlaceholders), std::end(kPlaceholders), [&](std::string_view p) { return key == p; }) &&
                seen.insert(key).second)
                out.push_back(std::move(part));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return out;
}

// The sum reaches at most 100: 55 for the album, 35 for the artist and 10 for the year. The same
// album title, an artist name that contains the sought one and a year off by one give 55 + 22 + 5
// = 82. An empty name on either side earns nothing for that part.
int album_match_score(std::string_view found_artist,
                      std::string_view found_album,
                      std::string_view found_year,
                      std::string_view artist,
                      std::string_view album,
                      std::optional<int> year)
{
    int score = 0;
    const auto fa = normalize_music_name(found_album), sa = normalize_music_name(album);
    if (!fa.empty() && !sa.empty()) {
        if (fa == sa)
            score += 55;
        else if (contains_either(fa, sa))
            score += 35;
    }
    const auto fr = normalize_music_name(found_artist), sr = normalize_music_name(artist);
    if (!fr.empty() && !sr.empty()) {
        if (fr == sr)
            score += 35;
        else if (contains_either(fr, sr))
            score += 22;
        else if (share_a_word(fr, sr))
            score += 12;
    }
    // Without a sought year each candidate gets the same 5 points, so the order among them does
    // not change. With one, a found year that is missing or not numeric earns 0.
    if (!year) {
        score += 5;
    } else if (is_digits(found_year)) {
        // The digit test above is needed because std::stoi throws on text without a number. The
        // callers here pass at most four characters, so the value fits an int.
        const int found = std::stoi(std::string(found_year));
        if (found == *year)
            score += 10;
        else if (std::abs(found - *year) == 1)
            score += 5;
    }
    return score;
}

std::string lucene_phrase(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Inside a quoted phrase these two characters would end it or start an escape; the rest is
        // passed on unchanged.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

GenreEndpoints genre_endpoints_from_env()
{
    return {service_endpoint("QUIVERLY_ITUNES_URL", "https://itunes.apple.com"),
            service_endpoint("QUIVERLY_MUSICBRAINZ_URL", "https://musicbrainz.org")};
}

// ---- the scraper --------------------------------------------------------------------------------------

/// A raw answer (an object, empty after a failure) or the genres a step found, with how its request went.
struct MusicBrainzScraper::Raw
{
    json body = json::object();
    std::vector<std::string> genres;
    ScrapeOutcome outcome = ScrapeOutcome::found; // found or none: the service answered
    std::string reason;

    [[nodiscard]] bool answered() const { return outcome == ScrapeOutcome::found || outcome == ScrapeOutcome::none; }
};

// Endpoints given in `runtime` take the place of those from the environment. m_clock is a
// reference, so a clock passed in must outlive the scraper.
MusicBrainzScraper::MusicBrainzScraper(ScraperContext context, MusicCache cache, double min_request_interval, GenreRuntime runtime)
    : BaseScraper(std::move(context))
    , m_cache(std::move(cache))
    , m_interval(pace_seconds(interval_seconds(min_request_interval)))
    , m_endpoints(runtime.endpoints ? std::move(*runtime.endpoints) : genre_endpoints_from_env())
    , m_clock(runtime.clock != nullptr ? *runtime.clock : system_pace_clock())
    , m_http(std::make_unique<http::HttpClient>(http::ClientOptions{.total_timeout = kTimeout, .user_agent = kUserAgent}))
{}

// Defined here because the header only forward-declares HttpClient, and destroying the unique_ptr
// needs the complete type.
MusicBrainzScraper::~MusicBrainzScraper() = default;

std::string_view MusicBrainzScraper::provider_name() const
{
    return "musicbrainz";
}

std::string MusicBrainzScraper::country() const
{
    const auto value = text::to_upper_ascii(text::trim_ascii(context().country));
    return value.empty() ? "IT" : value;
}

// The steps run in a fixed order: cache, stop check, pacing, request, store. A cached answer thus
// costs no waiting, leaves m_last_request alone and is returned even after a stop was requested.
MusicBrainzScraper::Raw MusicBrainzScraper::fetch(const std::string& provider,
                                                  const std::string& url,
                                                  const Params& params,
                                                  const StopToken& stop)
{
    // The parameters belong to the key, so an iTunes answer for one country is not reused for
    // another.
    const auto key = music_cache_key({provider, url, params_text(params)});
    if (auto cached = recall(key); !cached.empty())
        return {std::move(cached), {}, ScrapeOutcome::found, {}};
    // Once a stop is requested, each later step of the look-up also ends here unless its raw
    // answer is cached.
    if (stop.stop_requested())
        return {json::object(), {}, ScrapeOutcome::failed, "interrotto"};
    if (m_last_request) {
        const auto since = m_clock.steady_now() - *m_last_request;
        // Only the remainder is waited for: with an interval of 1 s and a last request 0.4 s ago,
        // that is 0.6 s. A false return means the wait was cut short, and nothing is sent.
        if (since < m_interval && !m_clock.sleep_for(m_interval - since, stop))
            return {json::object(), {}, ScrapeOutcome::failed, "interrotto"};
    }
    // Taken before sending, so the interval runs from start to start and a request that fails
    // counts as well.
    m_last_request = m_clock.steady_now();
    http::Request request;
    request.url = url;
    request.query = params;
    request.headers = {{"Accept", "application/json"}};
    const auto answer = m_http->send(request);
    Raw raw;
    if (!answer.ok()) {
        const auto& error = answer.error();
        // An unreachable service is kept apart from other failures because LookUp gives it
        // precedence when it reports a reason.
        raw.outcome = error.kind == http::ErrorKind::unreachable ? ScrapeOutcome::unreachable : ScrapeOutcome::failed;
        raw.reason = error.message;
        return raw;
    }
    // With exceptions turned off, malformed text yields a discarded value, which is tested next
    // together with the type.
    auto body = json::parse(answer.value().body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return {json::object(), {}, ScrapeOutcome::failed, "GET " + url + ": the answer is not a JSON object"};
    raw.body = std::move(body);
    // recall reads an empty object as a miss, so storing one would have no use.
    if (!raw.body.empty())
        store(key, raw.body, kRawTtl);
    return raw;
}

MusicBrainzScraper::Raw MusicBrainzScraper::itunes_album(const std::string& artist,
                                                         const std::string& album,
                                                         std::optional<int> year,
                                                         const StopToken& stop)
{
    std::vector<std::string> terms;
    // A blank artist is left out, so the search term has no stray blank in front.
    for (const auto* part : {&artist, &album})
        if (!part->empty())
            terms.push_back(*part);
    if (terms.empty())
        return {json::object(), {}, ScrapeOutcome::none, {}};
    auto raw = fetch("itunes", m_endpoints.itunes + "/search",
                     {{"term", text::join(terms, " ")}, {"media", "music"}, {"entity", "album"}, {"country", country()},
                      {"limit", "12"}},
                     stop);
    // At 70 an equal title needs support: with an artist that only shares a word it has 55 + 12 =
    // 67, and passes only if the year adds points. When nothing passes, the outcome stays that of
    // the request and the genres stay empty.
    const auto* chosen = best_candidate(list_at(raw.body, "results"), 70, [&](const json& result) {
        return album_match_score(text_of(result, "artistName"), text_of(result, "collectionName"),
                                 text_of(result, "releaseDate").substr(0, 4), artist, album, year);
    });
    if (chosen != nullptr)
        raw.genres = clean_genres(json::array({text_of(*chosen, "primaryGenreName"), text_of(*chosen, "secondaryGenreName")}));
    return raw;
}

MusicBrainzScraper::Raw MusicBrainzScraper::musicbrainz_album(const std::string& artist,
                                                              const std::string& album,
                                                              std::optional<int> year,
                                                              const StopToken& stop)
{
    std::string query = "release:" + lucene_phrase(album);
    if (!artist.empty())
        query += " AND artist:" + lucene_phrase(artist);
    auto raw = fetch("musicbrainz", m_endpoints.musicbrainz + "/ws/2/release-group/",
                     {{"query", query}, {"fmt", "json"}, {"limit", "8"}}, stop);
    // The minimum is 68 here because extra points come on top of the match score: up to 10 from
    // the service's own score and up to 12 for genres and tags. An equal title without a sought
    // artist or year has 55 + 5 = 60, and a service score of 80 lifts it to 68.
    const auto* chosen = best_candidate(list_at(raw.body, "release-groups"), 68, [&](const json& group) {
        std::vector<std::string> names;
        for (const auto& credit : list_at(group, "artist-credit")) {
            // The artist's own name is preferred to the name printed in the credit. Joint artists
            // are joined into one string, so a sought single artist can still match by
            // containment.
            auto name = text_of(object_at(credit, "artist"), "name");
            if (name.empty())
                name = text_of(credit, "name");
            if (!name.empty())
                names.push_back(std::move(name));
        }
        // Each named genre or tag counts 2 points whatever its count, so six of them reach the cap
        // of 12. Entries with more data win over otherwise equal ones.
        const auto tag_count = named(list_at(group, "genres")).size() + named(list_at(group, "tags")).size();
        return album_match_score(text::join(names, " "), text_of(group, "title"),
                                 text_of(group, "first-release-date").substr(0, 4), artist, album, year) +
               own_score_points(group) + static_cast<int>(std::min<std::size_t>(12, 2 * tag_count));
    });
    if (chosen != nullptr) {
        // Genres go before tags so that the cut to five drops tags first. The cut comes before
        // clean_genres, so a name present in both lists uses two of the five places.
        auto names = named(list_at(*chosen, "genres"));
        for (auto& name : named(list_at(*chosen, "tags"), &count_at_least_zero))
            names.push_back(std::move(name));
        if (names.size() > kMaxGenres)
            names.resize(kMaxGenres);
        raw.genres = clean_genres(json(names));
    }
    return raw;
}

MusicBrainzScraper::Raw MusicBrainzScraper::itunes_artist(const std::string& artist, const StopToken& stop)
{
    auto raw = fetch("itunes", m_endpoints.itunes + "/search",
                     {{"term", artist}, {"media", "music"}, {"entity", "musicArtist"}, {"country", country()}, {"limit", "10"}},
                     stop);
    const auto sought = normalize_music_name(artist);
    const auto* chosen = best_candidate(list_at(raw.body, "results"), 70, [&](const json& result) {
        // An equal name (100) or a contained one (76) passes the minimum of 70, while a shared
        // word (52) does not.
        return name_score(normalize_music_name(text_of(result, "artistName")), sought, 100, 76, 52);
    });
    if (chosen != nullptr)
        raw.genres = clean_genres(json(text_of(*chosen, "primaryGenreName")));
    return raw;
}

MusicBrainzScraper::Raw MusicBrainzScraper::musicbrainz_artist(const std::string& artist, const StopToken& stop)
{
    auto raw = fetch("musicbrainz", m_endpoints.musicbrainz + "/ws/2/artist/",
                     {{"query", "artist:" + lucene_phrase(artist)}, {"fmt", "json"}, {"limit", "8"}}, stop);
    const auto sought = normalize_music_name(artist);
    const auto* chosen = best_candidate(list_at(raw.body, "artists"), 70, [&](const json& found) {
        auto name = normalize_music_name(text_of(found, "name"));
        // The sort name stands in only when the main name normalises to nothing.
        if (name.empty())
            name = normalize_music_name(text_of(found, "sort-name"));
        const auto tag_count = named(list_at(found, "genres")).size() + named(list_at(found, "tags")).size();
        // A contained name has 62 and needs 8 more, for example from four tags or a service score
        // of 80. A shared word cannot pass: 38 + 15 + 10 = 63.
        return name_score(name, sought, 85, 62, 38) + static_cast<int>(std::min<std::size_t>(15, 2 * tag_count)) +
               own_score_points(found);
    });
    if (chosen != nullptr) {
        auto names = named(list_at(*chosen, "genres"));
        for (auto& name : named(list_at(*chosen, "tags"), &count_above_zero))
            names.push_back(std::move(name));
        if (names.size() > kMaxGenres)
            names.resize(kMaxGenres);
        raw.genres = clean_genres(json(names));
    }
    return raw;
}

/// What the steps of one look-up came to: the first genres found, or why none could be had.
class MusicBrainzScraper::LookUp
{
public:
    /// True when this step found genres.
    bool take(std::vector<std::string> genres, ScrapeOutcome outcome, const std::string& reason, const char* source)
    {
        // Both found and none mean that the service answered; anything else bars a "none" from
        // being stored. The first failure's reason is kept unless a later step was unreachable,
        // which replaces it.
        if (outcome != ScrapeOutcome::found && outcome != ScrapeOutcome::none) {
            m_all_answered = false;
            if (m_reason.empty() || outcome == ScrapeOutcome::unreachable) {
                m_failure = outcome;
                m_reason = reason;
            }
        }
        if (genres.empty())
            return false;
        m_answer.genres = std::move(genres);
        m_answer.source = source;
        return true;
    }

    [[nodiscard]] bool all_answered() const { return m_all_answered; }

    // Genres outweigh earlier failures: if iTunes is unreachable and MusicBrainz delivers, the
    // outcome is found and the reason stays empty. With no genres and no failure, the defaults of
    // GenreAnswer stand, which is a plain "none".
    GenreAnswer finish()
    {
        if (!m_answer.genres.empty()) {
            m_answer.outcome = ScrapeOutcome::found;
        } else if (!m_all_answered) {
            m_answer.outcome = m_failure;
            m_answer.reason = m_reason;
        }
        return m_answer;
    }

private:
    GenreAnswer m_answer;
    bool m_all_answered = true;
    ScrapeOutcome m_failure = ScrapeOutcome::failed;
    std::string m_reason;
};

namespace {

// `cached` must be an object, since json::value throws on other types; recall ensures that. The
// outcome is not stored but derived from whether genres are left after cleaning.
GenreAnswer cached_answer(const json& cached)
{
    GenreAnswer out;
    out.genres = clean_genres(cached.value("genres", json::array()));
    out.source = text_of(cached, "source");
    if (out.source.empty())
        out.source = "none";
    out.outcome = out.genres.empty() ? ScrapeOutcome::none : ScrapeOutcome::found;
    return out;
}

} // namespace

json MusicBrainzScraper::recall(const std::string& key) const
{
    // No cache, a miss, an exception and a value of the wrong type all give the same empty object,
    // so callers test only for emptiness.
    if (!m_cache.get)
        return json::object();
    try {
        auto value = m_cache.get(kSpace, key);
        return value.is_object() ? value : json::object();
    } catch (const std::exception&) {
        return json::object(); // a failing cache is a miss
    }
}

void MusicBrainzScraper::store(const std::string& key, const json& value, std::int64_t ttl) const
{
    if (!m_cache.set)
        return;
    // A failed write is ignored: the answer is already in hand, and the cost is asking again next
    // time.
    try {
        m_cache.set(kSpace, key, value, ttl);
    } catch (const std::exception&) {
    }
}

// If iTunes was unreachable and MusicBrainz knew no genres, the answer reports unreachable and is
// not stored, so the next call asks again. Genres are stored even when another step failed.
GenreAnswer MusicBrainzScraper::remember_answer(const std::string& key, LookUp& look, std::int64_t none_ttl) const
{
    auto answer = look.finish();
    // A "none" stands only when every service was asked and answered: an offline run must not hide genres.
    if (answer.outcome == ScrapeOutcome::found || look.all_answered())
        store(key, {{"source", answer.source}, {"genres", answer.genres}}, answer.genres.empty() ? none_ttl : kFoundTtl);
    return answer;
}

GenreAnswer MusicBrainzScraper::genres_for_artist(const std::string& raw_artist, const StopToken& stop)
{
    const std::string artist(text::trim_unicode(raw_artist));
    if (artist.empty())
        return {};
    const auto key = music_cache_key({"artist-genre", artist});
    // A stored "none" is honoured here, so an artist without genres triggers no requests until the
    // entry expires.
    if (const auto cached = recall(key); !cached.empty())
        return cached_answer(cached);
    LookUp look;
    auto step = itunes_artist(artist, stop);
    // MusicBrainz is asked only when iTunes gave no genres, whether it failed or had no good
    // match.
    if (!look.take(std::move(step.genres), step.outcome, step.reason, "itunes-artist")) {
        step = musicbrainz_artist(artist, stop);
        (void)look.take(std::move(step.genres), step.outcome, step.reason, "musicbrainz-artist");
    }
    return remember_answer(key, look, kArtistNoneTtl);
}

GenreAnswer MusicBrainzScraper::genres_for_album(const std::string& raw_artist,
                                                 const std::string& raw_album,
                                                 std::optional<int> year,
                                                 const StopToken& stop)
{
    const std::string artist(text::trim_unicode(raw_artist));
    const std::string album(text::trim_unicode(raw_album));
    if (album.empty())
        return {};
    const auto key = music_cache_key({"album-genre", artist, album, year ? std::to_string(*year) : std::string()});
    // Unlike the artist look-up, this accepts only an entry with genres. After a stored "none" the
    // steps run again, though fetch may still serve their raw answers from the cache.
    if (const auto cached = recall(key); !clean_genres(cached.value("genres", json::array())).empty())
        return cached_answer(cached);
    LookUp look;
    auto step = itunes_album(artist, album, year, stop);
    if (!look.take(std::move(step.genres), step.outcome, step.reason, "itunes")) {
        step = musicbrainz_album(artist, album, year, stop);
        if (!look.take(std::move(step.genres), step.outcome, step.reason, "musicbrainz") && !artist.empty()) {
            // This call has its own cache entry, so albums by the same artist can share it, and
            // genres found this way are also stored under the album's key. Its failures pass into
            // `look`, which keeps an interrupted artist look-up from becoming a stored "none" for
            // the album.
            auto by_artist = genres_for_artist(artist, stop);
            (void)look.take(std::move(by_artist.genres), by_artist.outcome, by_artist.reason, "artist");
        }
    }
    return remember_answer(key, look, kAlbumNoneTtl);
}

// The title is taken as the album name. Without an artist an iTunes result scores at most 55 + 10
// = 65, below the 70 needed, so genres come from MusicBrainz with its extra points, or from the
// cache. No stop token is passed, so the call runs to its end.
ScrapeResult MusicBrainzScraper::identify(const std::string& title, std::optional<int> year, const std::string&)
{
    auto answer = genres_for_album({}, title, year);
    if (answer.genres.empty())
        return {json::object(), answer.outcome, answer.reason, 0};
    return {{{"genres", answer.genres}}, ScrapeOutcome::found, {}, 0};
}

} // namespace qv::media::scrapers
