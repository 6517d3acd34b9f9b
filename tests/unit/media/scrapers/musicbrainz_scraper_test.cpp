#include "media/scrapers/musicbrainz_scraper.h"

#include <gtest/gtest.h>

#include "support/fixture_http_server.h"
#include "unit/media/scrapers/fake_pace_clock.h"

namespace qv::media::scrapers {
namespace {

using nlohmann::json;
using qv::test::FixtureHttpServer;
using qv::test::FixtureRoute;
using fakes::FakePaceClock;
using fakes::MemoryMusicCache;

using Strings = std::vector<std::string>;

FixtureRoute route(std::string path, qv::test::FixturePairs query, const std::string& service, const std::string& file,
                   int status = 200, int times = 0)
{
    FixtureRoute r;
    r.path = std::move(path);
    r.query = std::move(query);
    r.answer = qv::test::json_answer(service, file, status);
    r.times = times;
    return r;
}

FixtureRoute itunes(qv::test::FixturePairs query, const std::string& file, int status = 200, int times = 0)
{
    return route("/search", std::move(query), "itunes", file, status, times);
}

FixtureRoute release_groups(const std::string& file, int status = 200, int times = 0)
{
    return route("/ws/2/release-group/", {}, "musicbrainz", file, status, times);
}

FixtureRoute artists(const std::string& file)
{
    return route("/ws/2/artist/", {}, "musicbrainz", file);
}

struct World
{
    FakePaceClock clock;
    MemoryMusicCache cache;
    FixtureHttpServer server;

    MusicBrainzScraper scraper(std::string itunes_base = {}, std::string musicbrainz_base = {})
    {
        ScraperContext context;
        context.country = "it";
        return MusicBrainzScraper(context, cache.cache(), 0.9,
                                  GenreRuntime{GenreEndpoints{itunes_base.empty() ? server.base_url() : itunes_base,
                                                              musicbrainz_base.empty() ? server.base_url() : musicbrainz_base},
                                               &clock});
    }
    [[nodiscard]] std::vector<std::string> paths() const
    {
        std::vector<std::string> out;
        for (const auto& request : server.requests())
            out.push_back(request.path);
        return out;
    }
};

TEST(MusicGenres, NamesAreNormalisedAndGenresCleaned)
{
    struct Name
    {
        const char* raw;
        const char* normal;
    };
    for (const auto& c : {Name{"A Night at the Opera (Deluxe Edition)", "a night at the opera"},
                          Name{"A Night at the Opera [Remastered]", "a night at the opera"},
                          Name{"Help! (Live)", "help live"}, Name{"  Città  Aperta—Ünd ", "città aperta ünd"},
                          Name{"STRAßE", "strasse"}, Name{"AC/DC", "ac dc"}}) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(normalize_music_name(c.raw), c.normal);
    }
    EXPECT_EQ(music_cache_key({"album-genre", "Queen", "A Night at the Opera", "1975"}),
              "album genre|queen|a night at the opera|1975");
    EXPECT_EQ(music_cache_key({"album-genre", "", "Jazz", ""}), "album genre|jazz");

    EXPECT_EQ(clean_genres(json("Rock/Pop; rock | Misc")), (Strings{"Rock", "Pop"}));
    EXPECT_EQ(clean_genres(json({"a", "b,c", "d;e", "f"})), (Strings{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(clean_genres(json({"Senza genere", "  Hard   Rock ", "unknown", "OTHER"})), Strings{"Hard Rock"});
    EXPECT_TRUE(clean_genres(nullptr).empty());
}

TEST(MusicGenres, AlbumScoresFollowTheTables)
{
    struct Case
    {
        const char *found_artist, *found_album, *found_year, *artist, *album;
        std::optional<int> year;
        int score;
    };
    for (const auto& c : {Case{"Queen", "A Night at the Opera", "1975", "Queen", "A Night At The Opera", 1975, 100},
                          Case{"Queen", "A Night at the Opera (Deluxe Edition)", "1976", "Queen", "A Night at the Opera", 1975, 95},
                          Case{"Queen + Paul Rodgers", "Opera", "1975", "Queen", "A Night at the Opera", 1975, 67},
                          Case{"Queen Latifah", "Other", "197x", "The Queen Band", "Nothing", 1975, 12},
                          Case{"", "A Night at the Opera", "", "", "A Night at the Opera", std::nullopt, 60},
                          Case{"Queen", "A Night at the Opera", "1973", "Queen", "A Night at the Opera", 1975, 90}}) {
        SCOPED_TRACE(c.found_album);
        EXPECT_EQ(album_match_score(c.found_artist, c.found_album, c.found_year, c.artist, c.album, c.year), c.score);
    }
    EXPECT_EQ(lucene_phrase(R"(Say "Hi" \o/)"), R"("Say \"Hi\" \\o/")");
}

TEST(MusicGenres, ITunesAnswersFirstAndTheAnswerIsCached)
{
    World world;
    world.server.add(itunes({{"term", "Queen A Night at the Opera"}, {"entity", "album"}}, "album_queen_night_opera.json"));
    auto scraper = world.scraper();
    const auto answer = scraper.genres_for_album(" Queen ", "A Night at the Opera", 1975);
    EXPECT_EQ(answer.genres, Strings{"Rock"});
    EXPECT_EQ(answer.source, "itunes");
    EXPECT_EQ(answer.outcome, ScrapeOutcome::found);
    const auto request = world.server.requests().at(0);
    EXPECT_EQ(request.query_value("media"), "music");
    EXPECT_EQ(request.query_value("country"), "IT");
    EXPECT_EQ(request.query_value("limit"), "12");
    EXPECT_EQ(request.header("user-agent"), "Quiverly/1.0 (music metadata; contact: local)");
    EXPECT_EQ(request.header("accept"), "application/json");

    const auto* stored = world.cache.find("musicbrainz", "album genre|queen|a night at the opera|1975");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->value, json::parse(R"({"source": "itunes", "genres": ["Rock"]})"));
    EXPECT_EQ(stored->ttl, 3888000);
    EXPECT_EQ(scraper.genres_for_album("Queen", "A Night at the Opera", 1975).genres, Strings{"Rock"});
    EXPECT_EQ(world.server.requests().size(), 1u);
}

TEST(MusicGenres, MusicBrainzAndThenTheArtistFillIn)
{
    World world;
    world.server.add(itunes({{"entity", "album"}}, "empty.json"));
    world.server.add(release_groups("release_groups_night_opera.json"));
    auto scraper = world.scraper();
    // Without artist and year the title alone scores 55 + 5, two tags 4 and MusicBrainz's 85 another 8: 72.
    const auto by_title = scraper.genres_for_album("", "A Night at the Opera", std::nullopt);
    EXPECT_EQ(by_title.genres, (Strings{"hard rock", "progressive rock"}));
    EXPECT_EQ(by_title.source, "musicbrainz");
    EXPECT_EQ(world.server.requests().back().query_value("query"), R"(release:"A Night at the Opera")");
    EXPECT_EQ(world.server.requests().back().query_value("fmt"), "json");
    EXPECT_EQ(world.server.requests().back().query_value("limit"), "8");
    // The interval of the instance passed between its two requests.
    EXPECT_EQ(world.clock.sleeps(), std::vector<double>{0.9});

    World other;
    other.server.add(itunes({{"entity", "album"}}, "empty.json"));
    other.server.add(release_groups("release_groups_empty.json"));
    other.server.add(itunes({{"entity", "musicArtist"}}, "artist_one_word.json"));
    other.server.add(artists("artists_queen.json"));
    auto second = other.scraper();
    // iTunes' only artist shares one word (52); MusicBrainz's contains the name (62) and has tags.
    const auto by_artist = second.genres_for_album("The Queen Band", "Innuendo", 1991);
    EXPECT_EQ(by_artist.genres, (Strings{"rock", "glam rock", "arena rock"}));
    EXPECT_EQ(by_artist.source, "artist");
    EXPECT_EQ(other.paths(), (Strings{"/search", "/ws/2/release-group/", "/search", "/ws/2/artist/"}));
    EXPECT_EQ(other.server.requests()[2].query_value("limit"), "10");
    const auto* artist = other.cache.find("musicbrainz", "artist genre|the queen band");
    ASSERT_NE(artist, nullptr);
    EXPECT_EQ(artist->value["source"], "musicbrainz-artist");
}

TEST(MusicGenres, AnArtistSharingOneWordIsNoMatchAndTheNoneIsRememberedForTwoWeeks)
{
    World world;
    world.server.add(itunes({{"entity", "musicArtist"}}, "artist_one_word.json"));
    world.server.add(artists("artists_empty.json"));
    auto scraper = world.scraper();
    const auto answer = scraper.genres_for_artist("The Queen Band");
    EXPECT_TRUE(answer.genres.empty());
    EXPECT_EQ(answer.outcome, ScrapeOutcome::none);
    const auto* stored = world.cache.find("musicbrainz", "artist genre|the queen band");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->value, json::parse(R"({"source": "none", "genres": []})"));
    EXPECT_EQ(stored->ttl, 1209600);
    EXPECT_EQ(scraper.genres_for_artist("The Queen Band").outcome, ScrapeOutcome::none);
    EXPECT_EQ(world.server.requests().size(), 2u);
}

TEST(MusicGenres, AQuotedTitleIsSentEscaped)
{
    World world;
    world.server.add(itunes({}, "empty.json"));
    world.server.add(release_groups("release_groups_empty.json"));
    world.server.add(artists("artists_empty.json"));
    auto scraper = world.scraper();
    (void)scraper.genres_for_album(R"(Back\Slash "Band")", R"(The "Best" Of)", std::nullopt);
    const auto requests = world.server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].query_value("query"), R"(release:"The \"Best\" Of" AND artist:"Back\\Slash \"Band\"")");
    EXPECT_EQ(requests.back().query_value("query"), R"(artist:"Back\\Slash \"Band\"")");
}

TEST(MusicGenres, AFailedRequestIsAskedAgainAndNoNetworkStoresNothing)
{
    World world;
    world.server.add(itunes({}, "empty.json", 503, 1));
    world.server.add(itunes({}, "album_queen_night_opera.json"));
    world.server.add(release_groups("release_groups_empty.json"));
    world.server.add(artists("artists_empty.json"));
    auto scraper = world.scraper();
    const auto failed = scraper.genres_for_artist("Nessuno");
    EXPECT_EQ(failed.outcome, ScrapeOutcome::failed);
    EXPECT_EQ(world.cache.find("musicbrainz", "artist genre|nessuno"), nullptr);
    // The failed search goes out again; MusicBrainz's answer comes from the cache this time.
    const auto again = scraper.genres_for_artist("Nessuno");
    EXPECT_EQ(again.outcome, ScrapeOutcome::none);
    EXPECT_EQ(world.paths(), (Strings{"/search", "/ws/2/artist/", "/search"}));
    ASSERT_NE(world.cache.find("musicbrainz", "artist genre|nessuno"), nullptr);

    World offline;
    const auto closed = "http://127.0.0.1:" + std::to_string(qv::test::closed_loopback_port());
    auto down = offline.scraper(closed, closed);
    const auto album = down.genres_for_album("Queen", "Jazz", 1978);
    EXPECT_EQ(album.outcome, ScrapeOutcome::unreachable);
    EXPECT_FALSE(album.reason.empty());
    EXPECT_TRUE(album.genres.empty());
    EXPECT_EQ(offline.cache.size(), 0u);
    EXPECT_EQ(down.genres_for_artist("Queen").outcome, ScrapeOutcome::unreachable);
    EXPECT_EQ(offline.cache.size(), 0u);
}

TEST(MusicGenres, IdentifyAnswersTheGenresOfATitle)
{
    World world;
    world.server.add(itunes({{"term", "A Night at the Opera"}}, "album_queen_night_opera.json"));
    world.server.add(release_groups("release_groups_night_opera.json"));
    auto scraper = world.scraper();
    EXPECT_EQ(scraper.provider_name(), "musicbrainz");
    const auto result = scraper.identify("A Night at the Opera", std::nullopt);
    // iTunes scores 55 + 5 without the artist, short of 70; MusicBrainz's group passes.
    EXPECT_EQ(result.record, json::parse(R"({"genres": ["hard rock", "progressive rock"]})"));
    EXPECT_EQ(scraper.identify("", std::nullopt).record, json::object());
}

} // namespace
} // namespace qv::media::scrapers
