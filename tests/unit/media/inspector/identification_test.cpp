/*
 * Checks how media items are matched to TMDB records, from cleaning a title into search queries to
 * writing the chosen record into the database. Title and image mode checks are plain function
 * calls. Search checks build their own client on a private server, while association checks share
 * the fixture's scraper and its loopback server. An association reads the item's row back from the
 * database file, hands it over with the settings, and is judged by table contents, task states and
 * the requests the server counted. Items and their tasks must be inserted before the association
 * that is expected to change them.
 */
#include "base/http/http_client.h"
#include "media/inspector/identification.h"
#include "media/inspector/series_apply.h"
#include "media/scrapers/tmdb_scraper.h"
#include "support/fixture_http_server.h"
#include "unit/media/catalog/tmdb_fixture.h"
#include "unit/media/inspector/inspector_fixture.h"

namespace qv::media::inspector::test {
namespace {

namespace fs = std::filesystem;
using media::catalog::test::dark_routes;
using media::catalog::test::fixture_route;
using media::catalog::test::requests_for;
using media::catalog::test::tmdb_file;
using nlohmann::json;

/// The media database of the inspector tests with the recorded Dark and Matrix answers on a loopback TMDB.
class TmdbIdentifyLogic : public InspectorFixture
{
protected:
    // Built on first use and then kept, so several associations in one test go through the same
    // scraper. The two path prefixes match those the recorded routes are served under, for example
    // /3/tv/70523 for details and /t/p/original/... for pictures.
    scrapers::TmdbScraper& tmdb()
    {
        if (!m_tmdb) {
            scrapers::ScraperContext context;
            context.tmdb_api_key = "test-key";
            m_tmdb = std::make_unique<scrapers::TmdbScraper>(
                context,
                scrapers::TmdbEndpoints{
                    server.base_url() + "/3", server.base_url() + "/t/p", std::chrono::seconds(10)});
        }
        return *m_tmdb;
    }

    // The switch travels as the text "1" or "0", not as a boolean. The cache directory lies under
    // the test's own root, which is where the download checks look for files.
    Settings settings(bool live)
    {
        return {{"tmdb_api_key", "test-key"},
                {"tmdb_live_scraper_images", live ? "1" : "0"},
                {"image_cache_dir", (m_root / "cache").string()}};
    }

    // Opens a second, read-only connection to the database file, so it sees what has been
    // committed there. Selecting every column keeps the JSON keys equal to the table's column
    // names without a list to maintain here.
    json row(std::int64_t id)
    {
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READONLY);
        SQLite::Statement st(db, "SELECT * FROM media_items WHERE id = ?");
        st.bind(1, id);
        // A fatal ASSERT cannot be used here, because it needs a function that returns void.
        EXPECT_TRUE(st.executeStep());
        json out = json::object();
        for (int i = 0; i < st.getColumnCount(); ++i) {
            const auto column = st.getColumn(i);
            // Null has to be tested first: SQLite would convert it to 0 or to an empty string, and
            // the row would lose the difference between a missing and an empty value. Whatever is
            // neither null nor integer is taken as text.
            if (column.isNull())
                out[st.getColumnName(i)] = nullptr;
            else if (column.isInteger())
                out[st.getColumnName(i)] = column.getInt64();
            else
                out[st.getColumnName(i)] = column.getString();
        }
        return out;
    }

    // Inserts the open task that an association is expected to close. The payload and both
    // timestamps are fillers; the checks here read back just the status.
    void manual_task(std::int64_t library_id, std::int64_t item_id, const std::string& status = "queued")
    {
        sql("INSERT INTO media_pending_tasks (library_id, item_id, task_type, status, payload_json, "
            "created_at, "
            "updated_at) VALUES (" +
            std::to_string(library_id) + ", " + std::to_string(item_id) + ", 'manual_identify', " +
            q(status) + ", '{}', 't', 't')");
    }

    // Joins the statuses of all matching tasks with commas. Two tasks would read like
    // "queued,completed", so comparing with a single word also proves that the item has exactly
    // one.
    std::string task_status(std::int64_t item_id)
    {
        return scalar(
            "SELECT group_concat(status) FROM media_pending_tasks WHERE task_type = 'manual_identify' AND "
            "item_id = " +
            std::to_string(item_id));
    }

    // Reads the row anew on each call, so a second association of the same item starts from what
    // the first one wrote. Leaving the type empty lets the row's own type decide between film and
    // series.
    AssociationResult
    associate(std::int64_t item_id, const std::string& tmdb_id, bool live, std::string type = {})
    {
        http::HttpClient http;
        AssociationRequest request;
        request.row = row(item_id);
        request.tmdb_id = tmdb_id;
        request.media_type = std::move(type);
        request.settings = settings(live);
        return associate_item(m_media, tmdb(), http, request);
    }

    // Declared before the scraper that uses its address, so it is destroyed after it.
    qv::test::FixtureHttpServer server{dark_routes()};
    std::unique_ptr<scrapers::TmdbScraper> m_tmdb;
};

TEST_F(TmdbIdentifyLogic, QueryAndYearComeOutOfTheTitle)
{
    struct Case
    {
        const char* title;
        const char* year;
        const char* query;
        const char* found;
    };

    // In order: a bracketed year is cut out of the title; a year passed in wins, and the title
    // then keeps its brackets while its spaces are collapsed; mismatched brackets count too; with
    // two bracketed years the first is returned and both are removed; a bare number is part of the
    // title; a bracketed 1850 is not accepted as a year and stays in the query.
    const Case cases[] = {
        {"Nome film (1995)", "", "Nome film", "1995"},
        {"  Nome   film (1995)  ", "1996", "Nome film (1995)", "1996"},
        {"Nome (1995]", "", "Nome", "1995"},
        {"Nome [1995) extra (2001)", "", "Nome extra", "1995"},
        {"Nome 2049", "", "Nome 2049", ""},
        {"Nome (1850)", "", "Nome (1850)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto got = normalized_query_and_year(c.title, c.year);
        EXPECT_EQ(got.query, c.query);
        EXPECT_EQ(got.year, c.found);
    }
}

TEST_F(TmdbIdentifyLogic, CandidatesFallBackToLooserQueries)
{
    using C = std::vector<SearchCandidate>;
    // The order goes from strict to loose: the full title comes before the one without brackets,
    // and each is tried with the given year before it is tried without. The 1995 in the title
    // never becomes a search year, because 1996 was passed in.
    EXPECT_EQ(search_candidates("Nome film (1995)", "1996"),
              (C{{"Nome film (1995)", 1996},
                 {"Nome film (1995)", std::nullopt},
                 {"Nome film", 1996},
                 {"Nome film", std::nullopt}}));
    // A bare trailing number may belong to the name, so the full title is tried first and the
    // shortened one second. No year is known, which leaves one candidate per query.
    EXPECT_EQ(search_candidates("Nome 2049", ""), (C{{"Nome 2049", std::nullopt}, {"Nome", std::nullopt}}));
    // A year that is not all digits does not count, so each query is tried once.
    EXPECT_EQ(search_candidates("Matrix", "19x9"), (C{{"Matrix", std::nullopt}}));
}

TEST_F(TmdbIdentifyLogic, AHitWithoutTheYearReturnsTheWinningQueryWithoutAYear)
{
    // Answers the search for 1998 with an empty list and stands ahead of the general route, which
    // has no query condition and returns the Matrix results for the other searches.
    qv::test::FixtureRoute empty_with_year = fixture_route("/3/search/movie", tmdb_file("search_empty.json"));
    empty_with_year.query = {{"year", "1998"}};
    qv::test::FixtureHttpServer fixture{
        {empty_with_year, fixture_route("/3/search/movie", tmdb_file("search_movie_matrix.json"))}};
    scrapers::ScraperContext context;
    context.tmdb_api_key = "k";
    scrapers::TmdbScraper client(
        context, scrapers::TmdbEndpoints{fixture.base_url() + "/3", fixture.base_url() + "/t/p"});

    // The first candidate, "Matrix (1999)" with 1998, finds nothing. The second, the same text
    // without a year, gets the hit, so the search ends before the shorter "Matrix" is reached. The
    // returned query and year are those of the winning candidate, not the arguments.
    const auto got = search_tmdb_with_fallbacks(client, "Matrix (1999)", "1998", "movie");
    EXPECT_EQ(got.query, "Matrix (1999)");
    EXPECT_EQ(got.year, std::nullopt);
    ASSERT_FALSE(got.results.empty());
    EXPECT_EQ(got.results.front()["provider_id"], "603");
    EXPECT_TRUE(got.failure.empty());
}

TEST_F(TmdbIdentifyLogic, AnUnreachableServiceIsNotNoResult)
{
    scrapers::ScraperContext context;
    context.tmdb_api_key = "k";
    // A port nobody listens on: the address of a server that has just ended.
    std::string gone;
    {
        // The inner scope ends the server before the client is made, leaving an address that
        // refuses connections.
        qv::test::FixtureHttpServer ended;
        gone = ended.base_url();
    }
    scrapers::TmdbScraper client(
        context, scrapers::TmdbEndpoints{gone + "/3", gone + "/t/p", std::chrono::seconds(5)});
    const auto got = search_tmdb_with_fallbacks(client, "Matrix", "", "movie");
    // Both checks are needed: an empty result list alone looks the same as a search without hits,
    // and the failure text is what tells them apart.
    EXPECT_TRUE(got.results.empty());
    EXPECT_FALSE(got.failure.empty());
}

TEST_F(TmdbIdentifyLogic, EpisodesOfOneSeriesAndAFilmMakeTwoEntries)
{
    const auto lib = library("Serie", "series");
    const auto series = item(lib, "series", "Dark", ", series_key", ", 'dark|2017'");
    const auto e1 = item(
        lib, "episode", "Dark S01E01", ", series_key, season_number, episode_number", ", 'dark|2017', 1, 1");
    const auto e2 = item(
        lib, "episode", "Dark S01E02", ", series_key, season_number, episode_number", ", 'dark|2017', 1, 2");
    const auto e3 = item(
        lib, "episode", "Dark S02E01", ", series_key, season_number, episode_number", ", 'dark|2017', 2, 1");
    const auto film = item(lib, "movie", "Matrix");

    // The three episodes share one series key, so they collapse into the series' own row, although
    // that row was not handed in. It takes the place of the first episode, ahead of the film.
    const auto queue = series_level_queue(m_media, {row(e1), row(e2), row(e3), row(film)});
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0]["id"], series);
    EXPECT_EQ(queue[1]["id"], film);

    // Keys associated in the dialog leave the queue; an item outside a handed-in queue goes first.
    const auto without = series_level_queue(m_media, {row(e1), row(film)}, {queue_key(row(series))});
    // Excluding the series' key removes the episode as well, since the episode is queued under its
    // series.
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0]["id"], film);
    const auto other = item(lib, "movie", "Dune");
    // The requested film is not among the rows passed in, so it is put in front and the index
    // points to it. The count of three is that film, the series standing for the episode, and the
    // other film.
    const auto loaded = load_identify_queue(m_media, lib, other, std::vector<json>{row(e1), row(film)});
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->rows.size(), 3u);
    EXPECT_EQ(loaded->rows[0]["id"], other);
    EXPECT_EQ(loaded->index, 0u);
    // A row without any fields gives a key of zero and empty strings instead of an error.
    EXPECT_EQ(queue_key(json::object()), (QueueKey{0, "", "", ""}));
}

TEST_F(TmdbIdentifyLogic, AssociatingAFilmWritesItsMetadataImagesAndClosesItsTasks)
{
    const auto lib = library("Film");
    const auto film = item(lib, "movie", "Matrix (1999)", ", file_name", ", 'Matrix (1999).mkv'");
    manual_task(lib, film);

    const auto live = associate(film, "603", true);
    ASSERT_TRUE(live.ok()) << live.message;
    EXPECT_EQ(scalar("SELECT title FROM media_items WHERE id = " + std::to_string(film)), "The Matrix");
    EXPECT_EQ(scalar("SELECT provider_id FROM media_metadata WHERE provider = 'tmdb' AND item_id = " +
                     std::to_string(film)),
              "603");
    EXPECT_EQ(task_status(film), "completed");
    // Live mode: addresses only, nothing fetched, nothing to upload.
    EXPECT_EQ(scalar("SELECT count(*) FROM media_images WHERE local_path <> '' AND item_id = " +
                     std::to_string(film)),
              "0");
    // The inner select sorts the types, so the joined text does not depend on the order in which
    // the images were stored.
    EXPECT_EQ(scalar("SELECT group_concat(type) FROM (SELECT type FROM media_images WHERE item_id = " +
                     std::to_string(film) + " ORDER BY type)"),
              "backdrop,clearlogo,poster");
    EXPECT_EQ(requests_for(server, "/t/p/original/aOIuZAjPaRIE6CMzbazvcHuHXDc.jpg"), 0);

    // Download mode: the same entries get their local files, each with an upload task.
    const auto downloaded = associate(film, "603", false);
    ASSERT_TRUE(downloaded.ok()) << downloaded.message;
    const auto poster = scalar("SELECT local_path FROM media_images WHERE type = 'poster' AND item_id = " +
                               std::to_string(film));
    // An empty path would fail this check too, so it also proves that a poster was stored locally.
    EXPECT_TRUE(fs::exists(poster)) << poster;
    EXPECT_EQ(fs::path(poster).parent_path(), m_root / "cache" / "tmdb" / std::to_string(film));
    // Compares two counts rather than a fixed number, so it holds however many of the pictures are
    // downloaded. The poster check above rules out that both are zero.
    EXPECT_EQ(
        scalar("SELECT count(*) FROM media_pending_tasks WHERE task_type = 'sync_image' AND item_id = " +
               std::to_string(film)),
        scalar("SELECT count(*) FROM media_images WHERE local_path <> '' AND item_id = " +
               std::to_string(film)));
}

TEST_F(TmdbIdentifyLogic, TheTmdbIdFieldUsesTheRowsTypeAndASeriesClosesItsEpisodesTasks)
{
    const auto lib = library("Serie", "series");
    const auto series = item(lib, "series", "Dark", ", series_key", ", 'dark|2017'");
    const auto episode = item(
        lib, "episode", "Dark S01E01", ", series_key, season_number, episode_number", ", 'dark|2017', 1, 1");
    manual_task(lib, series);
    // A failed task is used on purpose beside the queued one: associating the series has to
    // complete both.
    manual_task(lib, episode, "failed");

    // No type is passed, so the row's "series" has to lead to the tv address. The request counts
    // below prove that the film address was not tried with the same number.
    const auto done = associate(series, "70523", true);
    ASSERT_TRUE(done.ok()) << done.message;
    EXPECT_EQ(requests_for(server, "/3/tv/70523"), 1);
    EXPECT_EQ(requests_for(server, "/3/movie/70523"), 0);
    EXPECT_EQ(task_status(series), "completed");
    EXPECT_EQ(task_status(episode), "completed");
}

TEST_F(TmdbIdentifyLogic, AFailedWriteKeepsTheItemsTasksOpen)
{
    const auto lib = library("Film");
    const auto film = item(lib, "movie", "Matrix");
    manual_task(lib, film);
    // Makes SQLite refuse the metadata insert with a known text, which the message must carry
    // behind its own prefix.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON media_metadata BEGIN SELECT RAISE(ABORT, 'disco pieno'); "
        "END");

    const auto got = associate(film, "603", true);
    EXPECT_EQ(got.failure, AssociationFailure::write);
    EXPECT_NE(got.message.find("Associazione non salvata: "), std::string::npos) << got.message;
    EXPECT_NE(got.message.find("disco pieno"), std::string::npos) << got.message;
    // Neither the task nor the title may change when the metadata cannot be written, so the item
    // remains open for another attempt with its old name.
    EXPECT_EQ(task_status(film), "queued");
    EXPECT_EQ(scalar("SELECT title FROM media_items WHERE id = " + std::to_string(film)), "Matrix");
}

TEST_F(TmdbIdentifyLogic, DetailsTmdbDoesNotKnowAreNoDetails)
{
    const auto lib = library("Film");
    const auto film = item(lib, "movie", "Matrix");
    manual_task(lib, film);
    const auto got = associate(film, "999999", true);
    EXPECT_FALSE(got.ok());
    // The task is still open after the failed association, as it is after a failed write.
    EXPECT_EQ(task_status(film), "queued");
}

TEST_F(TmdbIdentifyLogic, ImageModeFollowsTheSettingAndTheLibrary)
{
    storage::media::MediaLibrary lib;
    lib.live_scraper_images = false;
    lib.download_season_images = false;
    lib.download_episode_images = true;
    // Without a setting and without a library the defaults apply: live addresses, season images
    // on, episode images off.
    const auto none = image_mode({}, std::nullopt);
    EXPECT_TRUE(none.live);
    EXPECT_TRUE(none.season_images);
    EXPECT_FALSE(none.episode_images);
    // The library's flags win over the global setting: the setting asks for live mode, the library
    // refuses it, and the result is not live. The last check turns both values round, so neither
    // side can pass by always giving the same answer.
    const auto own = image_mode({{"tmdb_live_scraper_images", "1"}}, lib);
    EXPECT_FALSE(own.live);
    EXPECT_FALSE(own.season_images);
    EXPECT_TRUE(own.episode_images);
    lib.live_scraper_images = true;
    EXPECT_FALSE(image_mode({{"tmdb_live_scraper_images", "0"}}, lib).live);
}

} // namespace
} // namespace qv::media::inspector::test
