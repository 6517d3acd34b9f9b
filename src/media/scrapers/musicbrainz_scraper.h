#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop_token.h"
#include "media/scrapers/base_scraper.h"
#include "media/scrapers/music_cache.h"
#include "media/scrapers/pace_clock.h"

namespace qv::http {
class HttpClient;
}

namespace qv::media::scrapers {

/// The iTunes search endpoint (path /search) and the MusicBrainz web service (/ws/2/...).
struct GenreEndpoints
{
    std::string itunes;
    std::string musicbrainz;
};

/// QUIVERLY_ITUNES_URL (default https://itunes.apple.com) and QUIVERLY_MUSICBRAINZ_URL (default
/// https://musicbrainz.org); a trailing "/" is dropped.
[[nodiscard]] GenreEndpoints genre_endpoints_from_env();

struct GenreRuntime
{
    std::optional<GenreEndpoints> endpoints;
    PaceClock* clock = nullptr; // unset: the real clock
};

/// At most five genre names and where they came from ("itunes", "musicbrainz", "artist", "itunes-artist",
/// "musicbrainz-artist", "none"), with the outcome: found, none, or why nothing could be asked.
struct GenreAnswer
{
    std::vector<std::string> genres;
    std::string source = "none";
    ScrapeOutcome outcome = ScrapeOutcome::none;
    std::string reason;
};

/// Genres of a music album or artist: iTunes first, MusicBrainz second, each candidate scored against what
/// is sought. Raw answers and genre lists are cached in the namespace "musicbrainz"; a look-up whose
/// requests did not all get an answer stores no "none". Blocking; paced per instance (one thread each).
class MusicBrainzScraper final : public BaseScraper
{
public:
    explicit MusicBrainzScraper(ScraperContext context = {},
                                MusicCache cache = {},
                                double min_request_interval = 1.0,
                                GenreRuntime runtime = {});
    ~MusicBrainzScraper() override;

    [[nodiscard]] std::string_view provider_name() const override;
    [[nodiscard]] std::chrono::steady_clock::duration min_request_interval() const { return m_interval; }

    [[nodiscard]] GenreAnswer genres_for_album(const std::string& artist,
                                               const std::string& album,
                                               std::optional<int> year,
                                               const StopToken& stop = {});
    [[nodiscard]] GenreAnswer genres_for_artist(const std::string& artist, const StopToken& stop = {});
    /// {"genres": [...]} of the album `title` without an artist, or an empty record.
    [[nodiscard]] ScrapeResult
    identify(const std::string& title, std::optional<int> year, const std::string& media_type = "track") override;

private:
    struct Raw;
    class LookUp;
    [[nodiscard]] Raw fetch(const std::string& provider, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& params, const StopToken& stop);
    [[nodiscard]] Raw itunes_album(const std::string& artist, const std::string& album, std::optional<int> year,
                                   const StopToken& stop);
    [[nodiscard]] Raw musicbrainz_album(const std::string& artist, const std::string& album,
                                        std::optional<int> year, const StopToken& stop);
    [[nodiscard]] Raw itunes_artist(const std::string& artist, const StopToken& stop);
    [[nodiscard]] Raw musicbrainz_artist(const std::string& artist, const StopToken& stop);
    [[nodiscard]] std::string country() const;
    [[nodiscard]] nlohmann::json recall(const std::string& key) const;
    void store(const std::string& key, const nlohmann::json& value, std::int64_t ttl) const;
    [[nodiscard]] GenreAnswer remember_answer(const std::string& key, LookUp& look, std::int64_t none_ttl) const;

    MusicCache m_cache;
    std::chrono::steady_clock::duration m_interval;
    GenreEndpoints m_endpoints;
    PaceClock& m_clock;
    std::unique_ptr<http::HttpClient> m_http;
    std::optional<std::chrono::steady_clock::time_point> m_last_request;
};

/// Case-folded, bracketed parts and edition remarks in parentheses dropped, other than a-z, 0-9 and
/// à..ÿ as one blank, trimmed.
[[nodiscard]] std::string normalize_music_name(std::string_view name);

/// The non-blank parts, each normalised, joined by "|".
[[nodiscard]] std::string music_cache_key(const std::vector<std::string>& parts);

/// At most five genre names: split at , ; / |, blanks collapsed, placeholders and repeats dropped.
[[nodiscard]] std::vector<std::string> clean_genres(const nlohmann::json& value);

/// The score of a found album against the sought one (names normalised first).
[[nodiscard]] int album_match_score(std::string_view found_artist,
                                    std::string_view found_album,
                                    std::string_view found_year,
                                    std::string_view artist,
                                    std::string_view album,
                                    std::optional<int> year);

/// A Lucene phrase: the text between double quotes, with `\` and `"` escaped.
[[nodiscard]] std::string lucene_phrase(std::string_view text);

} // namespace qv::media::scrapers
