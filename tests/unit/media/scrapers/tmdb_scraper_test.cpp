/*
 * Checks the TMDB scraper end to end by pointing it at a local fixture HTTP server, then asserting
 * on both the JSON records it returns and the requests the server received. The helpers build
 * contexts, routes and scrapers, and each test starts its own servers where it needs them, so
 * request logs are not shared between tests. Several tests read requests by index, so the order of
 * scraper calls is part of what they check, and the log is cleared before a second scenario is
 * counted. Scoring and title parsing are tested directly as free functions, because the search and
 * identify tests rely on their numbers.
 */
#include "media/scrapers/tmdb_scraper.h"

#include <gtest/gtest.h>

#include "base/python_forms.h"
#include "media/scrapers/title_match.h"
#include "support/fixture_http_server.h"
#include "support/log_capture.h"

namespace qv::media::scrapers {
namespace {

using nlohmann::json;
using test::FixtureHttpServer;
using test::FixtureRoute;
using test::json_answer;

// The failure test searches log lines and result reasons for exactly this value, so every request
// whose log is checked there must be sent with it.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// All three parameters are strings, so swapping language and country at a call site still
// compiles.
ScraperContext context_of(std::string language, std::string country, std::string key)
{
    ScraperContext context;
    context.language = std::move(language);
    context.country = std::move(country);
    context.tmdb_api_key = std::move(key);
    return context;
}

// The query pairs are only those a request has to carry; further parameters such as the API key or
// the language do not prevent a match.
FixtureRoute route(std::string path, test::FixturePairs query, const std::string& file, int status = 200)
{
    FixtureRoute r;
    r.path = std::move(path);
    r.query = std::move(query);
    r.answer = json_answer("tmdb", file, status);
    return r;
}

// An empty key is replaced by kKey, so a test about a missing key has to construct TmdbScraper
// itself. The base paths are added here because the constructor takes complete endpoints; only
// tmdb_endpoints_from_env appends them on its own.
TmdbScraper scraper_for(const FixtureHttpServer& server, ScraperContext context = {})
{
    if (context.tmdb_api_key.empty())
        context.tmdb_api_key = kKey;
    return TmdbScraper(std::move(context), TmdbEndpoints{server.base_url() + "/3", server.base_url() + "/t/p"});
}

// Query strings are dropped and arrival order is kept, so comparing the whole vector proves both
// the sequence and that no further request was made.
std::vector<std::string> paths_of(const FixtureHttpServer& server)
{
    std::vector<std::string> out;
    for (const auto& request : server.requests())
        out.push_back(request.path);
    return out;
}

TEST(TmdbScraper, WithoutAKeyNothingLeavesTheProcess)
{
    FixtureHttpServer server;
    // A key made only of spaces has to count as missing too.
    for (const std::string key : {"", "   "}) {
        TmdbScraper scraper(context_of("it", "IT", key),
                            TmdbEndpoints{server.base_url() + "/3", server.base_url() + "/t/p"});
        EXPECT_EQ(scraper.search("Dune").record, json::array());
        EXPECT_EQ(scraper.details("438631").record, json::object());
        EXPECT_EQ(scraper.season_details("70523", 1).record, json::object());
        // With a minimum score of 0 the threshold cannot be what rejects the match, so the outcome
        // none comes from the missing key.
        const auto identified = scraper.identify("Dune (2021)", std::nullopt, "movie", 0);
        EXPECT_EQ(identified.record, json::object());
        EXPECT_EQ(identified.outcome, ScrapeOutcome::none);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(TmdbScraper, RequestAndImageLanguagesFollowTheContext)
{
    struct Case
    {
        const char* language;
        const char* country;
        const char* request;
        const char* images;
        // The nullopt entry stands for a video request sent without any language parameter; the
        // fallback test below shows it on the wire as the last step.
        std::vector<std::optional<std::string>> videos;
    };
    // A region inside the language wins over the context country, as pt_BR with IT gives pt-BR.
    // The country is trimmed and upper-cased, English without a country becomes en-US, and two
    // empty values fall back to it-IT. Entries are not repeated: English lists en once for images
    // and en-US once for videos.
    for (const auto& c : {Case{"it", "IT", "it-IT", "it-IT,it,en,null", {"it-IT", "it", "en-US", std::nullopt}},
                          Case{"en", "", "en-US", "en-US,en,null", {"en-US", "en", std::nullopt}},
                          Case{"pt_BR", "IT", "pt-BR", "pt-BR,pt,en,null", {"pt-BR", "pt", "en-US", std::nullopt}},
                          Case{"de", " at ", "de-AT", "de-AT,de,en,null", {"de-AT", "de", "en-US", std::nullopt}},
                          Case{"", "", "it-IT", "it-IT,it,en,null", {"it-IT", "it", "en-US", std::nullopt}}}) {
        SCOPED_TRACE(std::string(c.language) + "/" + c.country);
        // No fixture server is started here, since only the three language getters are called on
        // this scraper.
        const TmdbScraper scraper(context_of(c.language, c.country, ""),
                                  TmdbEndpoints{"http://127.0.0.1:9/3", "http://127.0.0.1:9/t/p"});
        EXPECT_EQ(scraper.request_language(), c.request);
        EXPECT_EQ(scraper.image_languages(), c.images);
        EXPECT_EQ(scraper.video_languages(), c.videos);
    }
}

TEST(TmdbScraper, MatchScoresFollowTitleYearPosterAndVotes)
{
    // The ratio is twice the matched characters over the combined length: "matrix" matches 6
    // characters, so 2 * 6 / (6 + 10) = 0.75.
    EXPECT_DOUBLE_EQ(pyforms::similarity_ratio("matrix", "the matrix"), 0.75);
    // The accented letter turns into a space instead of a plain e, so a title with accents does
    // not normalize to its unaccented spelling.
    EXPECT_EQ(normalize_title("  Amélie!! "), "am lie");
    const json matrix{{"title", "The Matrix"}, {"release_date", "1999-03-31"}};
    // With no year asked for, no poster and no votes, the score is just the title ratio times 100.
    EXPECT_EQ(match_score(matrix, "Matrix", std::nullopt, "movie"), 75);
    json popular = matrix;
    popular["poster_path"] = "/p.jpg";
    popular["vote_count"] = 3000;
    // The exact year, the poster and the 3000 votes together add 21 points to the 75 of the title.
    EXPECT_EQ(match_score(popular, "Matrix", 1999, "movie"), 96);

    struct Case
    {
        int year;
        int score;
    };
    // The film is from 1999 and its title alone gives 75. One year off still earns 5 points;
    // beyond that the results fit 4 points lost per year, capped at 25: 3 years give 75 - 12 = 63,
    // 6 years give 75 - 24 = 51, and 7 years would lose 28 but stop at 50, the same as 31 years.
    for (const auto& c : {Case{2000, 80}, Case{2002, 63}, Case{2005, 51}, Case{2006, 50}, Case{2030, 50}}) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(match_score(matrix, "Matrix", c.year, "movie"), c.score);
    }
    // A series is dated by its first air date, and an original title can score better than the local one.
    const json series{{"name", "La casa di carta"}, {"original_name", "Money Heist"}, {"first_air_date", "2017-05-02"},
                      {"release_date", "1990-01-01"}};
    // Using release_date here would put the series 27 years off and cost it 25 points, so a full
    // 100 proves that the air date was read.
    EXPECT_EQ(match_score(series, "Money Heist", 2017, "tv"), 100);
    // A record with neither title nor date scores 0 instead of failing.
    EXPECT_EQ(match_score(json::object(), "Anything", 2017, "movie"), 0);
}

TEST(TmdbScraper, BracketedYearsComeOutOfTheTitle)
{
    struct Case
    {
        const char* title;
        std::optional<int> year;
        const char* clean;
        std::optional<int> found;
    };
    // A year passed by the caller switches the parsing off: the title is only trimmed and keeps
    // its brackets. Otherwise mismatched brackets are accepted, the gap left behind closes to one
    // space, and 1820 is not taken as a year, so that title stays whole. With two bracketed years
    // both are removed and the first is returned.
    for (const auto& c : {Case{"Dune (2021)", std::nullopt, "Dune", 2021}, Case{" Dune (2021) ", 2020, "Dune (2021)", 2020},
                          Case{"Blade Runner [1982) Final Cut", std::nullopt, "Blade Runner Final Cut", 1982},
                          Case{"Apollo 13 (1820)", std::nullopt, "Apollo 13 (1820)", std::nullopt},
                          Case{"Twice (1999) (2000)", std::nullopt, "Twice", 1999}}) {
        SCOPED_TRACE(c.title);
        const auto out = extract_bracketed_year(c.title, c.year);
        EXPECT_EQ(out.title, c.clean);
        EXPECT_EQ(out.year, c.found);
    }
}

TEST(TmdbScraper, SearchSendsTheDocumentedQueryAndSortsByScoreThenRating)
{
    FixtureHttpServer server({route("/3/search/movie", {{"query", "Dune"}}, "search_movie_dune.json"),
                              route("/3/search/tv", {{"query", "Dark"}}, "search_tv_dark.json")});
    auto scraper = scraper_for(server);
    const auto found = scraper.search("Dune", 2021, "movie", 2);
    ASSERT_EQ(found.outcome, ScrapeOutcome::found);
    // The same fixture yields three records in the unlimited search below, so two here shows the
    // limit at work.
    ASSERT_EQ(found.record.size(), 2u);
    // The id is returned as a string and so is the year below, while the score is a number.
    EXPECT_EQ(found.record[0]["provider_id"], "438631");
    EXPECT_EQ(found.record[0]["score"], 100);
    EXPECT_EQ(found.record[0]["year"], "2021");
    EXPECT_EQ(found.record[0]["media_type"], "movie");
    EXPECT_EQ(found.record[0]["provider"], "tmdb");
    EXPECT_EQ(found.record[0]["raw"]["popularity"], 133.6);
    EXPECT_EQ(found.record[1]["provider_id"], "841");
    EXPECT_EQ(found.record[1]["score"], 83); // 100 - 25 + 3 + 5

    // A limit of 0 does not mean an empty answer: it yields all three records, and a negative
    // limit still yields one.
    const auto all = scraper.search("Dune", std::nullopt, "movie", 0);
    ASSERT_EQ(all.record.size(), 3u);
    EXPECT_EQ(all.record[0]["provider_id"], "438631"); // equal scores: the better rating first
    EXPECT_EQ(scraper.search("Dune", std::nullopt, "movie", -4).record.size(), 1u);
    // The caller's "series" is mapped to tv, which selects the path, the name of the year
    // parameter and the media_type in the records.
    const auto series = scraper.search("Dark", 2017, "series");
    ASSERT_EQ(series.record.size(), 2u);
    EXPECT_EQ(series.record[0]["title"], "Dark");
    EXPECT_EQ(series.record[0]["year"], "2017");
    EXPECT_EQ(series.record[0]["media_type"], "tv");
    EXPECT_EQ(series.record[0]["score"], 100);

    const auto requests = server.requests();
    // There is one request per search call above, so index 1 is the search without a year and
    // index 3 is the series search.
    ASSERT_EQ(requests.size(), 4u);
    const auto& first = requests[0];
    EXPECT_EQ(first.query_value("api_key"), kKey);
    EXPECT_EQ(first.query_value("query"), "Dune");
    EXPECT_EQ(first.query_value("year"), "2021");
    EXPECT_EQ(first.query_value("language"), "it-IT");
    EXPECT_EQ(first.query_value("include_adult"), "false");
    // Without a year the parameter is left out entirely, not sent empty.
    EXPECT_FALSE(requests[1].has_query("year"));
    EXPECT_EQ(requests[3].path, "/3/search/tv");
    EXPECT_EQ(requests[3].query_value("first_air_date_year"), "2017");
    EXPECT_FALSE(requests[3].has_query("year"));
}

TEST(TmdbScraper, IdentifyDuneSearchesTheCleanTitleWithItsYear)
{
    // The first route demands the year as well, so a search for "Dune" without 2021 would not be
    // served by it. The second route answers the uncleaned title with no results, which makes the
    // second scenario move on to its next attempt.
    FixtureHttpServer server({route("/3/search/movie", {{"query", "Dune"}, {"year", "2021"}}, "search_movie_dune.json"),
                              route("/3/search/movie", {{"query", "Dune (2021)"}}, "search_empty.json"),
                              route("/3/movie/438631", {}, "movie_438631.json")});
    auto scraper = scraper_for(server);

    const auto identified = scraper.identify("Dune (2021)", std::nullopt, "movie", 72);
    ASSERT_EQ(identified.outcome, ScrapeOutcome::found) << identified.reason;
    EXPECT_EQ(identified.record["provider_id"], "438631");
    EXPECT_EQ(identified.record["extra"]["title"], "Dune");
    EXPECT_EQ(identified.record["extra"]["match_score"], 100);
    auto searches = server.requests();
    // Only a lower bound is checked, because this film's details also set off the video fallback.
    // Those paths have no route here and answer 404, which does not spoil the match.
    ASSERT_GE(searches.size(), 2u);
    EXPECT_EQ(searches[0].path, "/3/search/movie");
    EXPECT_EQ(searches[0].query_value("query"), "Dune");
    EXPECT_EQ(searches[0].query_value("year"), "2021");
    EXPECT_EQ(searches[1].path, "/3/movie/438631");

    // With the year given, the title is searched as it is first, then without its bracketed year.
    server.clear_requests();
    ASSERT_EQ(scraper.identify("Dune (2021)", 2021, "movie", 72).outcome, ScrapeOutcome::found);
    searches = server.requests();
    ASSERT_GE(searches.size(), 3u);
    EXPECT_EQ(searches[0].query_value("query"), "Dune (2021)");
    EXPECT_EQ(searches[0].query_value("year"), "2021");
    EXPECT_EQ(searches[1].query_value("query"), "Dune");
    EXPECT_EQ(searches[1].query_value("year"), "2021");
    EXPECT_EQ(searches[2].path, "/3/movie/438631");
}

TEST(TmdbScraper, IdentifyTakesASingleResultButTheBestOfManyOnlyAboveTheMinimum)
{
    FixtureRoute single;
    single.path = "/3/search/movie";
    single.query = {{"query", "Dune"}};
    single.answer.body = R"({"page":1,"results":[{"id":841,"title":"Dune","release_date":"1984-12-14"}],"total_pages":1,"total_results":1})";
    FixtureRoute details;
    details.path = "/3/movie/841";
    // The trailer counts as a useful video, so the details need no fallback requests.
    details.answer.body = R"({"id":841,"title":"Dune","release_date":"1984-12-14","videos":{"results":[{"site":"YouTube","key":"KwPTIEWTYEI","type":"Trailer"}]}})";
    // The details route for 603 deliberately serves another film's body; see the id check at the
    // end of the test.
    FixtureHttpServer server({single, details, route("/3/search/movie", {{"query", "Matrix"}}, "search_movie_matrix.json"),
                              route("/3/movie/603", {}, "movie_438631.json")});
    auto scraper = scraper_for(server);

    const auto lone = scraper.identify("Dune", 2030, "movie", 100); // scores 75, taken all the same
    // An exact title gives 100, and 1984 against 2030 loses the full 25. The minimum of 100 is not
    // applied, because the search returned one result only.
    ASSERT_EQ(lone.outcome, ScrapeOutcome::found);
    EXPECT_EQ(lone.record["provider_id"], "841");
    EXPECT_EQ(lone.record["extra"]["match_score"], 75);

    const auto below = scraper.identify("Matrix", std::nullopt, "movie", 76); // best of two scores 75
    EXPECT_EQ(below.outcome, ScrapeOutcome::none);
    EXPECT_EQ(below.record, json::object());
    // The minimum is inclusive: a best score of 75 fails against 76 and passes against 75.
    const auto reached = scraper.identify("Matrix", std::nullopt, "movie", 75);
    ASSERT_EQ(reached.outcome, ScrapeOutcome::found);
    // The body served for this path describes film 438631, so the expected 603 shows that the id
    // comes from the one requested, not from the response.
    EXPECT_EQ(reached.record["provider_id"], "603");
}

TEST(TmdbScraper, FilmDetailsCarryPeopleStudiosRatingKeywordsAndImages)
{
    // The videos route names no language, so it answers whichever language step the fallback asks
    // for.
    FixtureHttpServer server({route("/3/movie/438631", {}, "movie_438631.json"),
                              route("/3/movie/438631/videos", {}, "movie_438631_videos_default.json")});
    auto scraper = scraper_for(server);
    const auto details = scraper.details("438631", "movie", "Dune", 2021);
    ASSERT_EQ(details.outcome, ScrapeOutcome::found) << details.reason;
    const auto& record = details.record;
    EXPECT_EQ(record["provider_id"], "438631");
    EXPECT_EQ(record["genres"], json({"Fantascienza", "Avventura"}));
    EXPECT_EQ(record["runtime"], 155);
    EXPECT_EQ(record["rating"], 7.8);
    EXPECT_EQ(record["release_date"], "2021-09-15");
    EXPECT_EQ(record["tagline"], "Oltre la paura, il destino attende.");
    EXPECT_EQ(record["studios"], json::parse(R"([{"name":"Legendary Pictures","provider_id":"923","country":"US",
                                                  "logo_path":"/8M99Dkt23MjQMTTWukq4m5XsEuo.png"}])"));
    const auto& people = record["people"];
    ASSERT_EQ(people.size(), 5u); // two actors, then director, screenplay and composer; the editor is left out
    EXPECT_EQ(people[0]["type"], "Actor");
    EXPECT_EQ(people[0]["role"], "Paul Atreides");
    EXPECT_EQ(people[0]["order"], 0);
    EXPECT_EQ(people[0]["provider_id"], "1190668");
    // Profile pictures are expanded to full URLs at size w185, while the poster and logo paths
    // under extra stay relative as TMDB sends them.
    EXPECT_EQ(people[0]["profile_path"], server.base_url() + "/t/p/w185/BE2sdjpgsa2rNTFa66f7upkaOP.jpg");
    // A person without a picture gets an empty string, not an image URL with no file at its end.
    EXPECT_EQ(people[1]["profile_path"], "");
    EXPECT_EQ(people[2]["type"], "Director");
    EXPECT_EQ(people[3]["name"], "Denis Villeneuve");
    EXPECT_EQ(people[3]["role"], "Screenplay");
    // Crew have no billing position; null keeps them apart from the first actor, whose order is 0.
    EXPECT_TRUE(people[3]["order"].is_null());
    EXPECT_EQ(people[4]["type"], "Original Music Composer");

    const auto& extra = record["extra"];
    EXPECT_EQ(extra["title"], "Dune");
    EXPECT_EQ(extra["original_title"], "Dune");
    EXPECT_EQ(extra["poster_path"], "/8u0QBGUbZcBW59VEAdmeFl9g98N.jpg");
    EXPECT_EQ(extra["media_type"], "movie");
    // The score exists because a title and year were passed to details; the last check of this
    // test calls it without them and gets null.
    EXPECT_EQ(extra["match_score"], 100);
    EXPECT_EQ(extra["imdb_id"], "tt1160419"); // null at the top, taken from external_ids
    EXPECT_EQ(extra["content_rating"], "T"); // the first non-empty certification of Italy
    EXPECT_EQ(extra["keywords"], json({"based on novel or book", "future"}));
    EXPECT_EQ(extra["logo_images"][0]["file_path"], "/5kBTiOmBU9RdrJdBrpbrLCzQqCs.png");
    EXPECT_EQ(extra["status"], "Released");
    EXPECT_EQ(extra["tmdb_popularity"], 133.6);
    EXPECT_EQ(extra["vote_count"], 11807);
    // Films carry the key too, as an empty array, so a reader can loop over it without testing the
    // media type.
    EXPECT_EQ(extra["seasons"], json::array());

    // The details request comes first; anything after it belongs to the video fallback.
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.query_value("append_to_response"), "credits,images,keywords,external_ids,videos,release_dates");
    EXPECT_EQ(sent.query_value("include_image_language"), "it-IT,it,en,null");
    EXPECT_EQ(sent.query_value("language"), "it-IT");
    EXPECT_TRUE(scraper.details("438631").record["extra"]["match_score"].is_null());
}

TEST(TmdbScraper, TheVideoFallbackWalksTheLanguagesUntilAUsefulList)
{
    auto with_language = [](const std::string& language, const std::string& file) {
        return route("/3/movie/438631/videos", {{"language", language}}, file);
    };
    FixtureRoute bare = route("/3/movie/438631/videos", {}, "movie_438631_videos_default.json");
    // Limits this route to requests without a language, so it cannot answer in place of one of the
    // language steps.
    bare.absent = {"language"};
    // The 500 sits in the middle of the walk to show that a failed step is logged and skipped,
    // with neither the walk nor the result lost.
    FixtureRoute broken;
    broken.path = "/3/movie/438631/videos";
    broken.query = {{"language", "en-US"}};
    broken.answer.status = 500;
    FixtureHttpServer server({route("/3/movie/438631", {}, "movie_438631.json"),
                              with_language("it-IT", "search_empty.json"),
                              with_language("it", "movie_438631_videos_it.json"), broken, bare});
    auto scraper = scraper_for(server);
    // The capture has to exist before the details call, since the warning is logged during it.
    const test::LogCapture log("tmdb_scraper");
    const auto details = scraper.details("438631");
    ASSERT_EQ(details.outcome, ScrapeOutcome::found);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    std::vector<std::string> steps;
    // Index 0 is the details request, so the walk starts at 1.
    for (std::size_t i = 1; i < requests.size(); ++i)
        steps.push_back(requests[i].has_query("language") ? requests[i].query_value("language") : "(none)");
    EXPECT_EQ(steps, (std::vector<std::string>{"it-IT", "it", "en-US", "(none)"}));
    // Merged in order, each (site, key) once: the featurette, the new clip, then the trailer.
    std::vector<std::string> keys;
    for (const auto& video : details.record["extra"]["videos"])
        keys.push_back(video["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"aSHs224Dge0", "pB5vRp7hV0Q", "8g18jFHCLXk"}));
    EXPECT_TRUE(log.contains("TMDb video fallback fallito per movie/438631 language=en-US"));

    // A useful step stops the walk.
    FixtureHttpServer early({route("/3/movie/438631", {}, "movie_438631.json"),
                             with_language("it-IT", "movie_438631_videos_default.json")});
    auto early_scraper = scraper_for(early);
    ASSERT_EQ(early_scraper.details("438631").outcome, ScrapeOutcome::found);
    // Exact equality proves that the walk ended after the first language: a further step would
    // have added a path.
    EXPECT_EQ(paths_of(early), (std::vector<std::string>{"/3/movie/438631", "/3/movie/438631/videos"}));

    // Series walk their own path; opening credits count as useful.
    FixtureRoute bare_series;
    bare_series.path = "/3/tv/70523";
    // The empty video list is what forces the fallback; with a useful video in it no second
    // request would be made.
    bare_series.answer.body = R"({"id":70523,"name":"Dark","videos":{"results":[]}})";
    FixtureHttpServer series({bare_series, route("/3/tv/70523/videos", {{"language", "it-IT"}}, "tv_70523_videos.json")});
    auto series_scraper = scraper_for(series);
    const auto dark = series_scraper.details("70523", "tv");
    ASSERT_EQ(dark.outcome, ScrapeOutcome::found);
    EXPECT_EQ(dark.record["extra"]["videos"][0]["key"], "Qm3Pn0yXbK4");
    EXPECT_EQ(paths_of(series), (std::vector<std::string>{"/3/tv/70523", "/3/tv/70523/videos"}));
}

TEST(TmdbScraper, SeriesDetailsAndSeasonsKeepOnlyNumberedSeasonsAndEpisodes)
{
    FixtureHttpServer server({route("/3/tv/70523", {}, "tv_70523.json"),
                              route("/3/tv/70523/season/1", {}, "tv_70523_season_1.json")});
    auto scraper = scraper_for(server);
    const auto series = scraper.details("70523", "series");
    ASSERT_EQ(series.outcome, ScrapeOutcome::found) << series.reason;
    EXPECT_EQ(series.record["runtime"], 45);
    EXPECT_EQ(series.record["release_date"], "2017-12-01");
    const auto& extra = series.record["extra"];
    EXPECT_EQ(extra["media_type"], "tv");
    EXPECT_EQ(extra["title"], "Dark");
    EXPECT_EQ(extra["content_rating"], "VM14");
    EXPECT_EQ(extra["keywords"], json({"time travel", "small town"}));
    EXPECT_EQ(extra["imdb_id"], "tt5753856");
    ASSERT_EQ(extra["seasons"].size(), 2u);
    // The whole object is compared, so adding or renaming a season field breaks this check.
    EXPECT_EQ(extra["seasons"][0],
              json::parse(R"({"season_number":1,"name":"Stagione 1","overview":"Un bambino scompare.",
                              "poster_path":"/5LoHuHWA4H8jElFlZDvsmU2n63b.jpg","episode_count":10,"air_date":"2017-12-01"})"));
    EXPECT_EQ(series.record["people"][1]["type"], "Creator");
    EXPECT_EQ(server.requests().size(), 1u); // the appended trailer is useful: no fallback
    // Series ask for content_ratings where films ask for release_dates; the rest of the list is
    // the same.
    EXPECT_EQ(server.requests()[0].query_value("append_to_response"),
              "credits,images,keywords,external_ids,videos,content_ratings");

    const auto season = scraper.season_details("70523", 1);
    ASSERT_EQ(season.outcome, ScrapeOutcome::found);
    // A season is identified by the series id and its number joined together, not by an id of its
    // own.
    EXPECT_EQ(season.record["provider_id"], "70523:season:1");
    EXPECT_EQ(season.record["release_date"], "2017-12-01");
    EXPECT_TRUE(season.record["rating"].is_null());
    EXPECT_EQ(season.record["extra"]["title"], "Stagione 1");
    const auto& episodes = season.record["extra"]["episodes"];
    ASSERT_EQ(episodes.size(), 2u);
    EXPECT_EQ(episodes[0]["provider_id"], "1384063");
    EXPECT_EQ(episodes[0]["rating"], 7.9);
    EXPECT_EQ(episodes[1]["season_number"], 1); // absent on the episode: the requested one
    EXPECT_EQ(episodes[1]["still_path"], "");
    EXPECT_EQ(server.requests().back().query_value("append_to_response"), "credits,images");

    // Clearing first makes the empty check below speak for season 0 alone, which is turned away
    // before any request is sent.
    server.clear_requests();
    EXPECT_EQ(scraper.season_details("70523", 0).record, json::object());
    EXPECT_TRUE(server.requests().empty());
}

TEST(TmdbScraper, EpisodeRunTimesGiveTheRuntimeOnlyWhenNonZero)
{
    struct Case
    {
        const char* body;
        json runtime;
    };
    // The first entry of the list is used, so [45,50] gives 45, while an empty list, a leading 0
    // or a non-number gives null. The list is consulted only when runtime is absent or null: an
    // explicit runtime of 0 stays 0 even with 45 in the list.
    for (const auto& c : {Case{R"({"name":"A","episode_run_time":[45,50]})", 45},
                          Case{R"({"name":"A","episode_run_time":[]})", nullptr},
                          Case{R"({"name":"A","episode_run_time":[0]})", nullptr},
                          Case{R"({"name":"A","runtime":0,"episode_run_time":[45]})", 0},
                          Case{R"({"name":"A","runtime":null,"episode_run_time":["x"]})", nullptr}}) {
        SCOPED_TRACE(c.body);
        FixtureRoute r;
        r.path = "/3/tv/1";
        r.answer.body = c.body;
        // Every case answers the same path with a different body, so each one gets its own server.
        FixtureHttpServer server({r});
        auto scraper = scraper_for(server);
        EXPECT_EQ(scraper.details("1", "tv").record["runtime"], c.runtime);
    }
}

TEST(TmdbScraper, FailuresAnswerEmptyWithAnOutcomeAndKeepTheKeyOutOfTheLog)
{
    FixtureRoute not_json;
    not_json.path = "/3/search/movie";
    not_json.query = {{"query", "Broken"}};
    not_json.answer.body = "<html>Bad gateway</html>";
    // Copied from the route above, so this one answers 503 with the same non-JSON body.
    FixtureRoute server_error = not_json;
    server_error.query = {{"query", "Down"}};
    server_error.answer.status = 503;
    // The two key errors use different statuses, 401 and 403, and both have to end as refused.
    FixtureHttpServer server({route("/3/search/movie", {{"query", "Dune"}}, "error_401.json", 401),
                              route("/3/movie/1", {}, "error_401.json", 403), not_json, server_error});
    auto scraper = scraper_for(server);
    const test::LogCapture log("tmdb_scraper");
    // The HTTP layer logs under its own name, so it is captured separately and checked for the key
    // as well.
    const test::LogCapture http_log("http");

    struct Case
    {
        ScrapeResult result;
        ScrapeOutcome outcome;
    };
    // Nothing listens on this port, so requests fail at the connection and no HTTP status comes
    // back.
    auto closed = TmdbScraper(context_of("it", "IT", kKey),
                              TmdbEndpoints{"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/3",
                                            "http://127.0.0.1:9/t/p"});
    // The calls run while this list is built, left to right, so both captures must already exist.
    // A non-numeric id gives failed, unlike the none that an unrouted numeric id gets in the next
    // test. Identify passes on unreachable instead of reporting that nothing matched.
    const std::vector<Case> cases{
        {scraper.search("Dune"), ScrapeOutcome::refused},
        {scraper.details("1"), ScrapeOutcome::refused},
        {scraper.search("Broken"), ScrapeOutcome::failed},
        {scraper.search("Down"), ScrapeOutcome::failed},
        {scraper.details("not-a-number"), ScrapeOutcome::failed},
        {closed.search("Dune"), ScrapeOutcome::unreachable},
        {closed.identify("Dune (2021)", std::nullopt, "movie", 0), ScrapeOutcome::unreachable},
        {closed.season_details("70523", 2), ScrapeOutcome::unreachable},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].result.outcome, cases[i].outcome);
        EXPECT_TRUE(cases[i].result.record.empty());
        EXPECT_EQ(cases[i].result.reason.find(kKey), std::string::npos) << cases[i].result.reason;
    }
    EXPECT_EQ(cases[0].result.status, 401);
    EXPECT_TRUE(log.contains("TMDb search fallita per Dune: GET "));
    EXPECT_TRUE(log.contains("TMDb detail fallito per 1: "));
    EXPECT_TRUE(log.contains("TMDb season detail fallito per 70523 S2: "));
    // The masked parameter proves that request URLs do reach the log, which gives the searches for
    // the bare key below something to catch.
    EXPECT_TRUE(log.contains("api_key=***"));
    for (const auto& line : log.messages())
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    for (const auto& line : http_log.messages())
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST(TmdbScraper, AnIdTmdbDoesNotKnowIsNoMatchWhileAnotherNotFoundIsAFailure)
{
    // The fixture answers an unrouted path as TMDB does: 404 with its "resource not found" body (status code 34).
    FixtureRoute html;
    html.path = "/3/movie/7";
    html.answer.status = 404;
    html.answer.body = "<html><body>404 Not Found</body></html>";
    FixtureRoute other_json = html;
    // The 404 status is inherited from the copy. The body is valid JSON with a status_code, but
    // its value is 404 and not TMDB's 34, so parsing as JSON is not enough to count as an unknown
    // id.
    other_json.path = "/3/tv/7";
    other_json.answer.body = R"({"detail":"Not Found","status_code":404})";
    FixtureHttpServer server({html, other_json});
    auto scraper = scraper_for(server);

    struct Case
    {
        const char* name;
        ScrapeResult result;
        ScrapeOutcome outcome;
    };
    // The first three ids have no route and get the fixture's TMDB-style body; the last two reach
    // the routes above.
    const std::vector<Case> cases{
        {"unknown film", scraper.details("999999999"), ScrapeOutcome::none},
        {"unknown series", scraper.details("999999999", "tv"), ScrapeOutcome::none},
        {"unknown season", scraper.season_details("999999999", 3), ScrapeOutcome::none},
        {"html 404", scraper.details("7"), ScrapeOutcome::failed},
        {"other json 404", scraper.details("7", "tv"), ScrapeOutcome::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.outcome, c.outcome);
        EXPECT_EQ(c.result.record, json::object());
        // All five share the same HTTP status, so the response body alone decides between none and
        // failed.
        EXPECT_EQ(c.result.status, 404);
    }
}

TEST(TmdbScraper, EndpointsComeFromTheEnvironmentWithTheirBasePaths)
{
    ::unsetenv("QUIVERLY_TMDB_API_URL");
    ::unsetenv("QUIVERLY_TMDB_IMAGE_URL");
    // Both variables are unset beforehand, so values from the shell running the tests cannot hide
    // the defaults.
    auto defaults = tmdb_endpoints_from_env();
    EXPECT_EQ(defaults.api, "https://api.themoviedb.org/3");
    EXPECT_EQ(defaults.image, "https://image.tmdb.org/t/p");
    ::setenv("QUIVERLY_TMDB_API_URL", "http://127.0.0.1:8123/", 1);
    ::setenv("QUIVERLY_TMDB_IMAGE_URL", "http://127.0.0.1:8124", 1);
    // The endpoints are read into a value at this call, so the variables can be unset again before
    // the checks and do not reach later tests.
    const auto local = tmdb_endpoints_from_env();
    ::unsetenv("QUIVERLY_TMDB_API_URL");
    ::unsetenv("QUIVERLY_TMDB_IMAGE_URL");
    // The configured address ends in a slash and the next one does not; neither may produce a
    // double slash before the base path.
    EXPECT_EQ(local.api, "http://127.0.0.1:8123/3");
    EXPECT_EQ(local.image, "http://127.0.0.1:8124/t/p");

    // The context has no API key, which building image URLs does not need.
    const TmdbScraper scraper(ScraperContext{}, local);
    // Without an explicit size, w185 is used.
    EXPECT_EQ(scraper.image_url("/a.jpg"), "http://127.0.0.1:8124/t/p/w185/a.jpg");
    EXPECT_EQ(scraper.image_url("/a.jpg", "original"), "http://127.0.0.1:8124/t/p/original/a.jpg");
    // Only a path with a leading slash is expanded. A full URL, a bare file name and an empty
    // string come back unchanged, so expanding an already complete URL does no harm.
    EXPECT_EQ(scraper.image_url("https://x/a.jpg"), "https://x/a.jpg");
    EXPECT_EQ(scraper.image_url("a.jpg"), "a.jpg");
    EXPECT_EQ(scraper.image_url(""), "");
    // The comparison ignores case, an episode is looked up as a series, and an empty type falls
    // back to movie.
    EXPECT_EQ(tmdb_type("Series"), "tv");
    EXPECT_EQ(tmdb_type("episode"), "tv");
    EXPECT_EQ(tmdb_type(""), "movie");
}

} // namespace
} // namespace qv::media::scrapers
