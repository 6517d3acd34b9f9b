/*
 * Checks how folder names become TMDB cards: the lookup, its caching and the caption text. An
 * Enricher searches a loopback server that replays recorded answers, fetches the details, builds a
 * JSON card and stores it under a data root made for the test. Caching is judged by counting the
 * server's requests, by creating further Enrichers on the same root to stand for new processes,
 * and by moving a shared fake clock. Other tests call the caption helpers and MetadataCache
 * directly, with hand-made JSON and explicit times.
 */
#include <atomic>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/text/regex.h"
#include "bot/delivery/tmdb/card_captions.h"
#include "bot/delivery/tmdb/enrichment.h"
#include "support/fixture_http_server.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::bot::tmdb {
namespace {

using nlohmann::json;
using test::FixtureAnswer;
using test::FixtureHttpServer;
using test::FixtureRoute;
using test::json_answer;

constexpr const char* kKey = "secret-tmdb-key";

FixtureRoute route(std::string path, FixtureAnswer answer, test::FixturePairs query = {}, int times = 0)
{
    FixtureRoute r;
    r.path = std::move(path);
    r.query = std::move(query);
    r.answer = std::move(answer);
    r.times = times;
    return r;
}

FixtureAnswer body_answer(std::string body, int status = 200)
{
    FixtureAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = std::move(body);
    return a;
}

/// TMDB on loopback with the recorded Matrix and Dark answers.
std::vector<FixtureRoute> tmdb_routes()
{
    return {
        route("/3/search/movie", json_answer("tmdb", "search_movie_matrix.json"), {{"query", "The Matrix"}}),
        route("/3/search/movie", json_answer("tmdb", "search_empty.json"), {{"query", "Nessuno"}}),
        route("/3/movie/603", json_answer("tmdb", "movie_603.json")),
        route("/3/search/tv", json_answer("tmdb", "search_tv_dark.json"), {{"query", "Dark"}}),
        route("/3/tv/70523", json_answer("tmdb", "tv_70523.json")),
        route("/3/tv/70523/season/1", json_answer("tmdb", "tv_70523_season_1.json")),
        route("/3/tv/70523/season/3", body_answer(R"({"id": 1, "episodes": []})"))};
}

// Server, data root and clock are members, so several Enrichers in one test share them: what one
// stores the next can read, and requests from both add up in one count.
class TmdbEnrichment : public ::testing::Test
{
protected:
    // A test passes its own base to reach a dead port or a failing server while keeping the same
    // data root. The clock lambda reads `now` through `this`, so changing `now` also moves time
    // for Enrichers already built, and none of them may outlive the fixture.
    Enricher::Config config(std::optional<std::string> base = std::nullopt)
    {
        const auto url = base.value_or(server.base_url());
        return {root.path(), media::scrapers::TmdbEndpoints{url + "/3", url + "/t/p"}, [this] {
                    return now;
                }};
    }

    LookupOptions options() const { return LookupOptions{kKey, 75, "it", "IT"}; }

    // The count covers the whole test and is not reset, so most checks compare it with a value
    // saved just before.
    std::size_t requests() const { return server.requests().size(); }

    /// Rows of the cache file (0 while there is none).
    std::int64_t rows(const char* where = "1")
    {
        const auto file = root / "plugin/bot/tmdb_metadata_cache.db";
        // SQLiteCpp opens read-only by default and throws on a missing file, so the absent cache
        // must be answered before opening.
        if (!std::filesystem::exists(file))
            return 0;
        SQLite::Database db(file.string());
        // The condition is pasted into the SQL text, so pass fixed literals such as "is_miss = 0".
        SQLite::Statement count(db, std::string("SELECT COUNT(*) FROM tmdb_metadata_cache WHERE ") + where);
        count.executeStep();
        return count.getColumn(0).getInt64();
    }

    test::TempDataRoot root;
    FixtureHttpServer server{tmdb_routes()};
    double now = 1'800'000'000;
};

TEST_F(TmdbEnrichment, FolderCardFromSearchAndDetails)
{
    Enricher enricher(config());
    const auto card = enricher.enrich_folder("The Matrix (1999) {tmdb-603}", "movie", options());
    ASSERT_TRUE(card);
    EXPECT_EQ((*card)["title"], "The Matrix");
    EXPECT_EQ((*card)["year"], "1999");
    EXPECT_EQ((*card)["media_type"], "movie");
    EXPECT_EQ((*card)["provider_id"], "603");
    EXPECT_EQ((*card)["poster_path"], "/aOIuZAjPaRIE6CMzbazvcHuHXDc.jpg");
    // The picture address is the image base, the size w342 and the poster path, so it follows the
    // endpoint given in config().
    EXPECT_EQ((*card)["poster_url"], server.base_url() + "/t/p/w342/aOIuZAjPaRIE6CMzbazvcHuHXDc.jpg");
    const auto caption = (*card)["caption"].get<std::string>();
    EXPECT_TRUE(caption.starts_with("<b>🎬 The Matrix (1999)</b>\n━━━━━━━━━━━━━━━━━━━━\n"
                                    "<b>⭐ VALUTAZIONE</b>  8.2/10 · 25000 voti\n"
                                    "<b>📌 INFO</b>  136 min · Released\n"
                                    "<b>🏷️ GENERI</b>  Azione, Fantascienza\n\n<b>📝 TRAMA</b>\n"))
        << caption;
    EXPECT_NE(caption.find("\n\n<b>🔎 MATCH TMDB</b>  "), std::string::npos);
    EXPECT_EQ(caption.find("CAST"), std::string::npos); // the recorded answer has no cast
    // One search and one details request: the {tmdb-603} tag in the folder name does not save the
    // search.
    EXPECT_EQ(requests(), 2u);
    for (const auto& request : server.requests())
        EXPECT_EQ(request.query_value("api_key"), kKey);
}

TEST_F(TmdbEnrichment, SecondLookupAsksNothingInThisOrAnotherProcess)
{
    Enricher first(config());
    const auto card = first.enrich_folder("The Matrix (1999)", "movie", options());
    const auto miss = first.enrich_folder("Nessuno (2001)", "movie", options());
    ASSERT_TRUE(card);
    EXPECT_FALSE(miss);
    const auto asked = requests();
    EXPECT_EQ(asked, 3u); // two searches, one details
    EXPECT_EQ(first.enrich_folder("The Matrix (1999)", "movie", options()), card); // the cached object itself

    Enricher second(config()); // a new process on the same data root
    // The lower-case name must reach the same row, because the title is lower-cased in the key.
    const auto again = second.enrich_folder("the matrix (1999)", "movie", options());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["caption"], (*card)["caption"]);
    EXPECT_FALSE(second.enrich_folder("Nessuno (2001)", "movie", options()));
    EXPECT_EQ(requests(), asked);
    // One row for the film and one for the name without a match; a miss is stored too, with an
    // empty payload, so that it is not searched again.
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(rows("is_miss = 1 AND payload_json = ''"), 1);

    now += kCacheTtlSeconds; // 12 h later the file's rows are stale: asked again, and the row replaced
    // A new Enricher starts with nothing in memory, so the stale file row is what decides here.
    // The film costs a search and a details request again, hence two more.
    Enricher third(config());
    EXPECT_TRUE(third.enrich_folder("The Matrix (1999)", "movie", options()));
    EXPECT_EQ(requests(), asked + 2);
}

TEST_F(TmdbEnrichment, KeyHoldsThresholdLanguageCountryButNotTheApiKey)
{
    const auto base = Enricher::folder_key("movie", "The Matrix", 1999, options());
    // The key parts are kind, media type, lower-cased title, year, effective options. Leaving one
    // of the options out would hand a card made for one language or threshold to a lookup with
    // another.
    EXPECT_EQ(base, (std::vector<std::string>{"folder", "movie", "the matrix", "1999", "75", "it", "IT"}));
    auto other = options();
    other.api_key = "another-key";
    EXPECT_EQ(Enricher::folder_key("movie", "The Matrix", 1999, other), base);

    Enricher enricher(config());
    ASSERT_TRUE(enricher.enrich_folder("The Matrix (1999)", "movie", options()));
    const auto asked = requests();
    // The card found with the first key serves the second one without a request, as the API key
    // does not change the answer.
    EXPECT_TRUE(enricher.enrich_folder("The Matrix (1999)", "movie", other));
    EXPECT_EQ(requests(), asked);

    LookupOptions changed[] = {options(), options(), options()};
    changed[0].threshold = 80;
    changed[1].language = "en";
    changed[2].country = "US";
    for (const auto& lookup : changed) {
        // Each changed option makes a new key, so the film is searched and fetched anew: two
        // requests above the count taken here.
        const auto before = requests();
        (void)enricher.enrich_folder("The Matrix (1999)", "movie", lookup);
        EXPECT_EQ(requests(), before + 2) << lookup.threshold << lookup.language << lookup.country;
    }
    // Zero stands for "not set" and becomes 75, not the lower bound; 10 is raised to 50 and 300 is
    // lowered to 100.
    EXPECT_EQ(effective_threshold(0), 75);
    EXPECT_EQ(effective_threshold(10), 50);
    EXPECT_EQ(effective_threshold(300), 100);
}

TEST_F(TmdbEnrichment, NoLookupWithoutKeyOrYear)
{
    Enricher enricher(config());
    auto keyless = options();
    // A key of blanks counts as no key, so the lookup ends before a request is made.
    keyless.api_key = "  ";
    EXPECT_FALSE(enricher.enrich_folder("The Matrix (1999)", "movie", keyless));
    EXPECT_FALSE(enricher.enrich_folder("The Matrix", "movie", options()));
    EXPECT_EQ(requests(), 0u);
}

TEST_F(TmdbEnrichment, FailureIsKeptFiveMinutesInMemoryAndNeverInTheFile)
{
    // Nothing listens on this port, so the connection itself fails. The base address is not part
    // of the cache key, which lets this Enricher later read the row written by `next`.
    Enricher offline(config("http://127.0.0.1:" + std::to_string(test::closed_loopback_port())));
    EXPECT_FALSE(offline.enrich_folder("The Matrix (1999)", "movie", options()));
    EXPECT_EQ(rows(), 0);

    Enricher next(config()); // another process, within 5 minutes: TMDB is asked
    EXPECT_TRUE(next.enrich_folder("The Matrix (1999)", "movie", options()));
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(rows("is_miss = 0"), 1);

    // In the process that saw the failure, the failure holds for 5 minutes, then the file answers.
    EXPECT_FALSE(offline.enrich_folder("The Matrix (1999)", "movie", options()));
    // Once the remembered failure runs out, the row stored by `next` is read. The request count
    // stays at 2, and this Enricher could not have reached its own server anyway.
    now += kFailureTtlSeconds;
    EXPECT_TRUE(offline.enrich_folder("The Matrix (1999)", "movie", options()));
    EXPECT_EQ(requests(), 2u);
}

TEST_F(TmdbEnrichment, HttpErrorIsAFailureNotAMiss)
{
    // The search gets an answer here, but with status 500. Storing that as a miss would hide the
    // film until the row expired, so no row may appear.
    FixtureHttpServer broken{{route("/3/search/movie", body_answer(R"({"status_code": 11})", 500))}};
    Enricher enricher(config(broken.base_url()));
    EXPECT_FALSE(enricher.enrich_folder("The Matrix (1999)", "movie", options()));
    EXPECT_EQ(rows(), 0);
}

TEST_F(TmdbEnrichment, SeasonCardAndEmptySeasonStandsInTheSeries)
{
    Enricher enricher(config());
    const auto season = enricher.enrich_season("Dark (2017)", "Stagione 01", options());
    ASSERT_TRUE(season);
    EXPECT_EQ((*season)["media_type"], "season");
    EXPECT_EQ((*season)["provider_id"], "70523:season:1");
    EXPECT_EQ((*season)["title"], "Dark · Stagione 1");
    EXPECT_EQ((*season)["poster_path"], "/5LoHuHWA4H8jElFlZDvsmU2n63b.jpg");
    EXPECT_EQ((*season)["series"]["provider_id"], "70523");
    const auto caption = (*season)["caption"].get<std::string>();
    EXPECT_TRUE(caption.starts_with("<b>📺 Dark · Stagione 1 (2017)</b>\n━━━━━━━━━━━━━━━━━━━━\n"
                                    "<b>📌 STAGIONE</b>  2 episodi · Dal 2017-12-01 · Ended\n"
                                    "<b>⭐ SERIE</b>  8.4/10\n"))
        << caption;

    const auto asked = requests();
    // Season 3 answers with an empty episode list, so the series card takes its place. The series
    // itself comes from the cache, which leaves one request, the season's own.
    const auto empty = enricher.enrich_season("Dark (2017)", "Season 3", options());
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["media_type"], "series");
    EXPECT_EQ((*empty)["provider_id"], "70523");
    EXPECT_EQ(requests(), asked + 1);
    // Season 0 is a valid number, so a card comes back, but it is the series card and costs no
    // request.
    const auto specials = enricher.enrich_season("Dark (2017)", "S00", options()); // never asked for
    ASSERT_TRUE(specials);
    EXPECT_EQ((*specials)["media_type"], "series");
    EXPECT_EQ(requests(), asked + 1);

    Enricher later(config()); // the stand-in is stored under the season's key
    ASSERT_TRUE(later.enrich_season("Dark (2017)", "Season 3", options()));
    EXPECT_EQ(requests(), asked + 1);
    // A name without a season number gives no card at all, unlike S00 or an empty season, which
    // fall back to the series.
    EXPECT_FALSE(later.enrich_season("Dark (2017)", "Extra", options()));
    EXPECT_FALSE(later.enrich_season("Nessuno (2001)", "Season 1", options()));
}

TEST_F(TmdbEnrichment, TwoThreadsAskingOneFolder)
{
    Enricher enricher(config());
    Enrichment found[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            // Spinning until both threads have arrived makes their lookups overlap as closely as
            // possible; without it the first could finish before the second starts and find its
            // card cached.
            while (ready < 2) {
            }
            // Each thread writes its own array element, and both are joined before the results are
            // read, so no lock is needed.
            found[i] = enricher.enrich_folder("The Matrix (1999)", "movie", options());
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(found[0] && found[1]);
    EXPECT_EQ(*found[0], *found[1]);
    EXPECT_EQ(rows(), 1);
    // Both threads may miss the cache and each send a search and a details request, so up to 4 are
    // allowed. Both store under one key, which leaves one row.
    EXPECT_LE(requests(), 4u);
    EXPECT_TRUE(enricher.enrich_folder("The Matrix (1999)", "movie", options()));
    EXPECT_LE(requests(), 4u);
}

/// Every tag opened is closed in order, and every "&" starts a reference.
void expect_valid_html(const std::string& html)
{
    std::vector<std::string> open;
    // Open tags go on a stack, and a closing tag must match the top one. For "<b><i></b>" the top
    // is "i" when "b" closes, which fails.
    for (const auto& tag : text::cached_regex(R"(<(/?)([a-z]+)[^>]*>)").find_all(html)) {
        if (tag.group(1).empty())
            open.emplace_back(tag.group(2));
        else {
            ASSERT_FALSE(open.empty()) << html;
            EXPECT_EQ(open.back(), tag.group(2)) << html;
            open.pop_back();
        }
    }
    EXPECT_TRUE(open.empty()) << html;
    // The first pattern finds an "&" that does not begin one of the five listed references, the
    // second a tag cut off before its ">".
    EXPECT_EQ(text::cached_regex(R"(&(?!amp;|lt;|gt;|quot;|#39;))").search(html), std::nullopt) << html;
    EXPECT_EQ(text::cached_regex(R"(<[^>]*$)").search(html), std::nullopt) << html;
}

TEST_F(TmdbEnrichment, CaptionEscapesAndStaysValidWithinTheLimit)
{
    // A plot of 3000 characters with "&" everywhere, and lines long enough that the shortened plot is
    // still too long: the last-resort cut must land between lines or after a tag.
    std::string plot;
    // The piece has 24 characters, so 125 rounds give 3000, and a cut nearly anywhere lands close
    // to a reference or an escaped bracket.
    while (plot.size() < 3000)
        plot += "Neo & Trinity <fuggono> ";
    json detail{{"overview", plot},
                {"rating", nullptr},
                {"runtime", 0},
                {"genres", {std::string(200, 'g') + "&", std::string(200, 'h'), std::string(200, 'i')}},
                {"people", json::array()},
                {"extra", {{"title", "Tom & Jerry <3>"}, {"status", ""}}}};
    for (int i = 0; i < 5; ++i)
        detail["people"].push_back(
            {{"type", "Actor"}, {"name", std::string(90, static_cast<char>('a' + i)) + " & co"}});
    const json enrichment{
        {"title", "x"}, {"year", "1999"}, {"media_type", "movie"}, {"score", 91}, {"detail", detail}};
    // The heading takes its title from detail.extra ("Tom & Jerry <3>") ahead of the card's own
    // "x". The null rating shows as "-", and runtime 0 with an empty status drops the INFO line.
    const auto caption = folder_caption(enrichment);
    EXPECT_LE(visible_length(caption), kCaptionLimit);
    EXPECT_TRUE(caption.starts_with("<b>🎬 Tom &amp; Jerry &lt;3&gt; (1999)</b>")) << caption;
    EXPECT_NE(caption.find("<b>⭐ VALUTAZIONE</b>  -"), std::string::npos);
    EXPECT_EQ(caption.find("INFO"), std::string::npos);
    EXPECT_NE(caption.find("…"), std::string::npos);
    expect_valid_html(caption);

    // Without the long lines the plot alone is shortened, before it is escaped.
    json shortened = enrichment;
    shortened["detail"]["genres"] = json::array();
    shortened["detail"]["people"] = json::array();
    const auto short_caption = folder_caption(shortened);
    EXPECT_LE(visible_length(short_caption), kCaptionLimit);
    // The match line comes after the plot, so finding it complete shows that the plot was
    // shortened and the end of the caption was not cut off.
    EXPECT_NE(short_caption.find("\n\n<b>🔎 MATCH TMDB</b>  91%"), std::string::npos);
    expect_valid_html(short_caption);
}

TEST_F(TmdbEnrichment, CutNeverSplitsAReferenceOrATag)
{
    // Running through the limits from 2 to 39 puts the cut inside tags, references and plain words
    // in turn, so each kind of bad split would show.
    for (std::size_t limit = 2; limit < 40; ++limit) {
        SCOPED_TRACE(limit);
        const auto cut = cut_html("<b>AB &amp; CD</b> <i>&lt;EF&gt;</i> GH &amp; IJ &amp; KL", limit);
        EXPECT_LE(visible_length(cut), limit);
        expect_valid_html(cut);
    }
    // Visible text up to "due" is 3 + 1 + 3 = 7 units. Part of the third line would still fit in
    // 12, but the cut goes back to the line end, and the ellipsis makes 8.
    EXPECT_EQ(cut_html("<b>uno</b>\n<b>due</b>\ntre quattro", 12), "<b>uno</b>\n<b>due</b>…");
    EXPECT_EQ(visible_length("<b>🎬 a&amp;b</b>"), 6u); // the emoji counts two UTF-16 units
    EXPECT_EQ(shorten("  a   b\n c  ", 10), "a b c");
    // The ellipsis counts towards the limit: three letters and the mark make 4.
    EXPECT_EQ(shorten("abcdef", 4), "abc…");
    // 8.25 is exact in binary, so it is a true tie and goes to the even digit, 8.2; rounding half
    // up would give 8.3. Numeric strings are accepted, while null and other text give "-".
    EXPECT_EQ(rating_text(json(8.25)), "8.2/10");
    EXPECT_EQ(rating_text(json("7")), "7.0/10");
    EXPECT_EQ(rating_text(json(nullptr)), "-");
    EXPECT_EQ(rating_text(json("n/a")), "-");
}

// A path with a leading slash is joined to base and size, a complete address is trimmed and kept,
// and a bare file name or empty text gives an empty result.
TEST(TmdbPosterUrl, Forms)
{
    EXPECT_EQ(poster_url("/abc.jpg", "https://img.example/t/p"), "https://img.example/t/p/w342/abc.jpg");
    EXPECT_EQ(poster_url(" https://x.example/a.jpg ", "https://img.example/t/p"), "https://x.example/a.jpg");
    EXPECT_EQ(poster_url("abc.jpg", "https://img.example/t/p"), "");
    EXPECT_EQ(poster_url("", "https://img.example/t/p"), "");
    EXPECT_EQ(poster_url("/abc.jpg", "https://img.example/t/p", "original"),
              "https://img.example/t/p/original/abc.jpg");
}

} // namespace
} // namespace qv::bot::tmdb

namespace qv::bot::tmdb {
namespace {

TEST(TmdbMetadataCache, StaleRowsGoAndTheFileStaysBounded)
{
    test::TempDataRoot root;
    MetadataCache cache(root.path());
    const nlohmann::json card{{"title", "x"}};
    cache.write("fresh", 1000, &card);
    // A null card records a miss, which read() must report as a row with `miss` set, not as an
    // absent row.
    cache.write("miss", 1000, nullptr);
    // Read at 1001, this row is one second older than the time to live, so it counts as expired.
    cache.write("old", 1000 - kCacheTtlSeconds, &card);
    const auto file = root / "plugin/bot/tmdb_metadata_cache.db";
    {
        // The rows are added behind the cache's back because write() offers no way to make them.
        // Write access must be asked for, as the default is read-only.
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO tmdb_metadata_cache VALUES ('v2', 1000, '{}', 0, 2)");
        db.exec("INSERT INTO tmdb_metadata_cache VALUES ('list', 1000, '[1]', 0, 1)");
    }
    ASSERT_TRUE(cache.read("fresh", 1001));
    EXPECT_EQ(cache.read("fresh", 1001)->value, card);
    ASSERT_TRUE(cache.read("miss", 1001));
    EXPECT_TRUE(cache.read("miss", 1001)->miss);
    EXPECT_FALSE(cache.read("old", 1001));  // expired: deleted
    EXPECT_FALSE(cache.read("v2", 1001));   // another schema: deleted
    EXPECT_FALSE(cache.read("list", 1001)); // not an object: not cached, kept
    // Five rows went in and reading deleted "old" and "v2", which leaves "fresh", "miss" and
    // "list".
    EXPECT_EQ(cache.row_count(), 3);

    struct stat st
    {
    };

    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so the mode must match exactly: file and
    // folder are open to their owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        // One transaction covers the 50010 inserts; otherwise SQLite would commit each by itself,
        // which is far slower.
        SQLite::Transaction tx(db);
        SQLite::Statement put(db, "INSERT INTO tmdb_metadata_cache VALUES (?, ?, '{}', 0, 1)");
        for (int i = 0; i < 50010; ++i) {
            put.bind(1, "k" + std::to_string(i));
            put.bind(2, 50000.0 + i * 0.1);
            put.exec();
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            put.reset();
        }
        tx.commit();
    }
    MetadataCache next_process(root.path()); // its first write trims: expired rows, then the oldest
    next_process.write("newest", 56000, &card);
    // The three rows from time 1000 expire, leaving 50010 plus "newest", 50011 in all. The cap of
    // 50000 then removes the 11 oldest, k0 to k10, so k11 is the first survivor.
    EXPECT_EQ(next_process.row_count(), kPersistentCacheMaxEntries);
    EXPECT_TRUE(next_process.read("newest", 56001));
    EXPECT_FALSE(next_process.read("k10", 56001));
    EXPECT_TRUE(next_process.read("k11", 56001));
    EXPECT_TRUE(next_process.read("k50009", 56001));
}

TEST(TmdbMetadataCache, NoDataRootNoFile)
{
    MetadataCache cache(std::nullopt);
    const nlohmann::json card{{"title", "x"}};
    cache.write("k", 1, &card);
    EXPECT_FALSE(cache.read("k", 2));
    // An unset count tells "no cache file in use" apart from a cache with 0 rows.
    EXPECT_EQ(cache.row_count(), std::nullopt);
    // Pins the exact digest, with a non-ASCII part among the inputs, so a change in how the parts
    // are joined or encoded fails here.
    EXPECT_EQ(cache_key_hash({"folder", "movie", "è"}),
              "7cb3ba6e31585fd4f89a87dc1842545cc483f9ed332d5daa2c15b6065d54a3e3");
}

} // namespace
} // namespace qv::bot::tmdb

namespace qv::bot::tmdb {
namespace {

TEST(TmdbCardCaptions, LinesFollowWhatTmdbGives)
{
    const auto movie = [](nlohmann::json detail) {
        return nlohmann::json{
            {"title", "Film"}, {"year", "2001"}, {"media_type", "movie"}, {"score", 80}, {"detail", detail}};
    };
    const auto series = [](nlohmann::json detail) {
        return nlohmann::json{{"title", "Serie"},
                              {"year", "2010"},
                              {"media_type", "series"},
                              {"score", 77},
                              {"detail", detail}};
    };

    struct Case
    {
        const char* name;
        nlohmann::json enrichment;
        std::vector<std::string> present, absent;
    };

    // Each case lists text that must appear and text that must not. In the last one repeats go
    // before the limit of four: A, B, A, C, D, E gives A, B, C, D, whereas limiting first would
    // give A, B, C. Names are trimmed before they are compared, and the director stays out of
    // CAST.
    const Case cases[] = {
        {"a film without runtime or status has no INFO line",
         movie({{"rating", 6.0}, {"extra", {{"status", ""}}}}),
         {"<b>🎬 Film (2001)</b>", "<b>⭐ VALUTAZIONE</b>  6.0/10\n", "<b>🔎 MATCH TMDB</b>  80%"},
         {"INFO", "voti", "TRAMA"}},
        {"a series without seasons has no INFO line",
         series({{"extra", {{"seasons", nlohmann::json::array()}}}}),
         {"<b>📺 Serie (2010)</b>", "<b>⭐ VALUTAZIONE</b>  -\n"},
         {"INFO"}},
        {"a series without seasons but with a status has one",
         series({{"extra", {{"seasons", nlohmann::json::array()}, {"status", "Ended"}}}}),
         {"<b>📌 INFO</b>  Ended\n"},
         {"stagioni"}},
        {"seasons and episodes are counted",
         series({{"extra", {{"seasons", {{{"episode_count", 10}}, {{"episode_count", 8}}}}}}}),
         {"<b>📌 INFO</b>  2 stagioni · 18 episodi"},
         {}},
        {"genres and actors are limited, repeats dropped",
         movie({{"genres", {"A", "B", "A", "C", "D", "E"}},
                {"people",
                 {{{"type", "Actor"}, {"name", "Uno"}},
                  {{"type", "Director"}, {"name", "Regista"}},
                  {{"type", "Actor"}, {"name", " Due "}},
                  {{"type", "Actor"}, {"name", "Uno"}}}}}),
         {"<b>🏷️ GENERI</b>  A, B, C, D\n", "<b>🎭 CAST</b>  Uno, Due\n"},
         {"Regista", ", E"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto caption = folder_caption(c.enrichment);
        for (const auto& text : c.present)
            EXPECT_NE(caption.find(text), std::string::npos) << caption;
        for (const auto& text : c.absent)
            EXPECT_EQ(caption.find(text), std::string::npos) << caption;
    }

    // A season card leaves out the SERIE line without a series rating, and names a season by its number.
    const auto season = season_caption(series({{"rating", nullptr}, {"overview", "Trama & serie"}}),
                                       nlohmann::json{{"extra", nlohmann::json::object()}},
                                       3);
    // The number is padded to two digits, and the heading ends right after it: the series' year
    // 2010 is not borrowed for the season.
    EXPECT_TRUE(season.starts_with("<b>📺 Serie · Season 03</b>")) << season;
    EXPECT_EQ(season.find("SERIE"), std::string::npos);
    // The season has no overview of its own, so the series' text is used, escaped like the rest.
    EXPECT_NE(season.find("<b>📝 DESCRIZIONE</b>\nTrama &amp; serie"), std::string::npos) << season;
}

} // namespace
} // namespace qv::bot::tmdb
