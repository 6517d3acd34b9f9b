// The incremental scraping of what an alignment queued: matches and misses, one look-up per query, a TMDB
// that is down or refuses the key, a cancel and a run after a killed one.

#include <set>

#include <fmt/format.h>

#include "media/catalog/alignment.h"
#include "media/catalog/pending_scrape.h"
#include "storage/media/tasks.h"
#include "support/fixture_http_server.h"
#include "unit/media/catalog/scan_fixture.h"
#include "unit/media/catalog/tmdb_fixture.h"

namespace qv::media::catalog {
namespace {

using nlohmann::json;
using test::fixture_route;
using test::requests_for;
using test::ScanFixture;
using test::tmdb_file;
namespace sm = storage::media;

// The silent case of the outage test waits this out for each of its three searches, so about 3 x
// 300 ms, which is why it is kept small.
constexpr std::chrono::milliseconds kShortTimeout{300};

// Ties the answer to one `query` value, so the same path can answer differently for each title.
// film_routes() adds a route for the path without a query to serve the other searches.
qv::test::FixtureRoute search_route(const std::string& query, const std::string& file)
{
    auto route = fixture_route("/3/search/movie", tmdb_file(file));
    route.query = {{"query", query}};
    return route;
}

/// Matrix and Dune as TMDB knows them; any other search finds nothing.
std::vector<qv::test::FixtureRoute> film_routes()
{
    return {search_route("Matrix", "search_movie_matrix.json"),
            fixture_route("/3/movie/603", tmdb_file("movie_603.json")),
            search_route("Dune", "search_movie_dune.json"),
            fixture_route("/3/movie/438631", tmdb_file("movie_438631.json")),
            fixture_route("/3/movie/438631/videos", tmdb_file("movie_438631_videos_default.json")),
            fixture_route("/3/search/movie", tmdb_file("search_empty.json"))};
}

// Starts each test with a usable key and one empty folder. The test makes its own server, queues
// work with films(), and passes the server's address to scrape().
class PendingScrape : public ScanFixture
{
protected:
    void SetUp() override
    {
        // The base creates the tables that the next two lines write to, so it has to run first.
        ScanFixture::SetUp();
        setting("tmdb_api_key", "0123456789abcdef");
        folder("film", "Film");
    }

    /// The films as files, aligned into a movie library: one queued look-up each.
    std::int64_t films(const std::vector<std::string>& names)
    {
        // The first file gets message id 101, the next 102: file() puts them all in one channel,
        // so the message id is what tells them apart.
        int message = 100;
        for (const auto& name : names)
            file(std::to_string(++message), "film", name, 100);
        const auto lib = library("Film", "movie", "film");
        const auto aligned = align_library_with_filesystem(m_media, m_index, lib);
        // EXPECT and not ASSERT, because ASSERT_* needs a function that returns void. The error
        // text is evaluated only when the check fails.
        EXPECT_TRUE(aligned.ok()) << aligned.error().message;
        // This counts the queue of every library, so it holds for one call per test, made while
        // nothing else is queued.
        EXPECT_EQ(count("queued"), static_cast<std::int64_t>(names.size()));
        return lib;
    }

    PendingScrapeResult
    scrape(std::int64_t lib, const std::string& base, std::int64_t batch = 50, StopToken stop = {})
    {
        PendingScrapeOptions options;
        options.library_id = lib;
        options.batch_size = batch;
        options.tmdb_endpoints = {{base + "/3", base + "/t/p"}};
        options.tmdb_timeout = kShortTimeout;
        // m_progress is not emptied between runs, so in a test that scrapes twice the reports of
        // both runs follow each other.
        return run_pending_scrape(m_media, options, stop, m_progress);
    }

    // Counts across all libraries. The default type covers the look-ups themselves; the tasks left
    // for a person have the type "manual_identify" and must be asked for by name.
    std::int64_t count(const std::string& status, const std::string& type = "scrape_metadata")
    {
        return std::stoll(one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = '" + type +
                              "' AND status = '" + status + "'"));
    }
};

TEST_F(PendingScrape, KnownTitlesMatchAndTheUnknownWaitsForAPerson)
{
    qv::test::FixtureHttpServer server(film_routes());
    const auto lib = films({"Matrix (1999).mkv", "Dune (2021).mkv", "Zzyzx Qwerty (2003).mkv"});
    const auto out = scrape(lib, server.base_url());
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.message, "Scraping incrementale completato.");
    // ordered_json keeps its keys in insertion order and compares them that way, so this pins the
    // order of the keys as well as the numbers.
    EXPECT_EQ(out.details,
              (nlohmann::ordered_json{{"processed", 3}, {"matched", 2}, {"unmatched", 1}, {"failed", 0}}));
    // The unknown title counts as completed too: its look-up is done, and what remains is a new
    // task of another type, checked below.
    EXPECT_EQ(count("completed"), 3);
    // The title "The Matrix" comes from TMDB, since the file says only "Matrix". The ids sort as
    // text, which puts 438631 before 603.
    EXPECT_EQ(all("SELECT i.title || '|' || m.provider_id FROM media_metadata m JOIN media_items i ON i.id = "
                  "m.item_id "
                  "WHERE m.provider = 'tmdb' ORDER BY m.provider_id"),
              (std::vector<std::string>{"Dune|438631", "The Matrix|603"}));
    // The payload is compared as stored text, so the expected value goes through the same
    // task_payload_text(). The year is split off the file name and does not appear in the query.
    EXPECT_EQ(
        all("SELECT priority || '|' || payload_json FROM media_pending_tasks WHERE task_type = "
            "'manual_identify'"),
        (std::vector<std::string>{"20|" + sm::task_payload_text(json{{"file_name", "Zzyzx Qwerty (2003).mkv"},
                                                                     {"query", "Zzyzx Qwerty"},
                                                                     {"reason", "nessun match >= 72"},
                                                                     {"year", 2003}})}));
    // Posters and backdrops point at the image service's original size, named after the title.
    const auto posters =
        all("SELECT provider || '|' || source_type || '|' || url_original FROM media_images WHERE "
            "type = 'poster' ORDER BY url_original");
    // Stops here on a wrong count, since the loop below would pass without checking anything if
    // there were no rows.
    ASSERT_EQ(posters.size(), 2u);
    for (const auto& row : posters)
        EXPECT_TRUE(row.starts_with("tmdb|remote_url|" + server.base_url() + "/t/p/original/")) << row;
    EXPECT_EQ(m_progress.reports().back(),
              (std::pair<int, std::string>{100, "Scraping completato: 2/3 match, 1 manuali."}));
    // 100 belongs to the closing report checked above, so the reports made while working must stay
    // at 99 or less, even after the last task.
    for (const auto& [percent, text] : m_progress.reports())
        if (text.starts_with("Scraping incrementale:")) {
            EXPECT_LE(percent, 99) << text;
        }

    // Nothing left: the next run says so.
    const auto again = scrape(lib, server.base_url());
    // An empty queue is a success, not an error.
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, "Nessun nuovo metadata da scrappare.");
}

TEST_F(PendingScrape, TwoTasksWithOneQueryAskTmdbOnce)
{
    qv::test::FixtureHttpServer server(film_routes());
    // The extension is the sole difference, so there are two items and two tasks but one title and
    // year to search for.
    const auto lib = films({"Zzyzx Qwerty (2003).mkv", "Zzyzx Qwerty (2003).avi"});
    const auto out = scrape(lib, server.base_url(), 1); // one task a batch: the cache spans the batches
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.details["unmatched"], 2);
    // Each search the identification makes was sent once, not once per task.
    std::set<std::string> targets;
    // insert() returns false in `second` for a target already in the set, so a repeated search
    // fails here and is named.
    for (const auto& request : server.requests())
        EXPECT_TRUE(targets.insert(request.target).second) << request.target;
    // Without this the loop above would also pass if no request had been made at all.
    EXPECT_FALSE(targets.empty());
    // Both items wait for a person.
    EXPECT_EQ(count("queued", "manual_identify"), 2);
    EXPECT_EQ(count("completed"), 2);
}

// One way for TMDB to be out of reach, with what the run should report and how many searches it
// may send before giving up.
struct OutageCase
{
    const char* name;

    // closed points the run at a port with no listener, refused answers with a 401, and silent
    // leaves the search to run into the timeout.
    enum
    {
        closed,
        refused,
        silent
    } kind;

    // Looked up as a part of a progress text, so a prefix is enough and the reason after the colon
    // stays open.
    const char* report;
    int searches; // what the service saw (-1: nothing listens)
};

class PendingScrapeOutage : public PendingScrape, public ::testing::WithParamInterface<OutageCase>
{
};

TEST_P(PendingScrapeOutage, LeavesEveryTaskQueuedAndAsksNoMore)
{
    const auto& c = GetParam();
    auto answer = fixture_route("/3/search/movie", tmdb_file("error_401.json"), 401);
    // Refused and silent share the route; this flag is what separates them.
    answer.answer.silent = c.kind == OutageCase::silent;
    // The server exists in the closed case too, without routes, but `base` then points elsewhere
    // and it is not the one asked.
    qv::test::FixtureHttpServer server(c.kind == OutageCase::closed ? std::vector<qv::test::FixtureRoute>{}
                                                                    : std::vector{answer});
    const std::string base = c.kind == OutageCase::closed
                                 ? fmt::format("http://127.0.0.1:{}", qv::test::closed_loopback_port())
                                 : server.base_url();
    // Five titles are more than the batch of 2 and more than the three timeouts allowed, so a run
    // that kept asking would exceed the expected number of searches.
    const auto lib = films(
        {"Matrix (1999).mkv", "Dune (2021).mkv", "Heat (1995).mkv", "Alien (1979).mkv", "Brazil (1985).mkv"});
    const auto out = scrape(lib, base, 2);
    // An outage puts the work off and does not fail the run, so `ok` stays true and the message
    // and the tmdb_unavailable detail carry the news.
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.message, "Scraping rimandato: TMDb non raggiungibile.");
    EXPECT_EQ(out.details["tmdb_unavailable"], 1);
    EXPECT_EQ(out.details["processed"], 0);
    EXPECT_EQ(m_progress.count(c.report), 1);
    EXPECT_EQ(count("queued"), 5);
    // The tasks of the batch in hand must be given back: none may stay claimed, and none may be
    // marked as failed for an outage that is not its fault.
    EXPECT_EQ(count("running") + count("failed") + count("completed"), 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'manual_identify'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata"), "0");
    // The maximum over all tasks, so an outage uses up no attempt of any of them. A task that
    // really fails ends at 1, as the test of the gone item shows.
    EXPECT_EQ(one("SELECT MAX(attempts) FROM media_pending_tasks"), "0");
    if (c.searches >= 0) {
        EXPECT_EQ(requests_for(server, "/3/search/movie"), c.searches);
    }
}

// A refused key ends the run at the first search, since another title would meet the same answer,
// while timeouts are borne until the third. The names become part of the test names, where gtest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outages,
    PendingScrapeOutage,
    ::testing::Values(OutageCase{"unreachable", OutageCase::closed, "TMDb non raggiungibile: ", -1},
                      OutageCase{"refused",
                                 OutageCase::refused,
                                 "TMDb: chiave API rifiutata (401). Metadata online saltati.",
                                 1},
                      OutageCase{"three_timeouts", OutageCase::silent, "TMDb non raggiungibile: ", 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PendingScrape, ACancelGivesBackWhatItClaimedAndARunAfterAKilledOneTakesItUp)
{
    qv::test::FixtureHttpServer server(film_routes());
    const auto lib = films({"Matrix (1999).mkv", "Dune (2021).mkv", "Zzyzx Qwerty (2003).mkv"});

    // A stop while the first task is looked up: the rest of the batch goes back to the queue.
    StopSource source;
    // The first request already asks for the stop, so the run is caught in the middle of its first
    // task with the other two claimed in the same batch.
    server.set_on_request([&](const qv::test::RecordedRequest&) { source.request_stop(); });
    const auto cancelled = scrape(lib, server.base_url(), 50, source.token());
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.message, "Scraping incrementale annullato.");
    // The task being looked up is still finished: 1 processed and 2 given back make up the 3 that
    // were queued.
    EXPECT_EQ(cancelled.details["processed"], 1);
    EXPECT_EQ(count("completed"), 1);
    EXPECT_EQ(count("queued"), 2);
    EXPECT_EQ(count("running"), 0);

    // A killed run leaves its claim running; the next run takes it back first.
    server.set_on_request({});
    // Claiming without running leaves the two remaining tasks as a process that died would. No
    // task is queued now, so the next run finds work only if it takes these back.
    ASSERT_TRUE(sm::claim_media_tasks(m_media, "scrape_metadata", 50, lib).ok());
    ASSERT_EQ(count("running"), 2);
    const auto resumed = scrape(lib, server.base_url());
    ASSERT_TRUE(resumed.ok) << resumed.message;
    EXPECT_EQ(resumed.details["processed"], 2);
    EXPECT_EQ(count("running"), 0);
    EXPECT_EQ(count("completed"), 3);
    // One row for each item that has TMDB metadata: two matched films with a count of 1 each, so
    // taking up the work again wrote nothing twice. The unknown title has no such row.
    EXPECT_EQ(all("SELECT COUNT(*) FROM media_metadata WHERE provider = 'tmdb' GROUP BY item_id"),
              (std::vector<std::string>{"1", "1"}));
}

TEST_F(PendingScrape, AGoneItemFailsOnceAndEarlyEndsTouchNothing)
{
    qv::test::FixtureHttpServer server(film_routes());
    const auto lib = films({"Matrix (1999).mkv", "Dune (2021).mkv"});
    // A task whose item is gone fails with its reason, once in the run.
    m_media.connect_media_db().value()->exec(
        "UPDATE media_pending_tasks SET item_id = NULL WHERE id = (SELECT MIN(id) FROM media_pending_tasks)");
    // With one task a batch, a failed task put back in the queue would be claimed again by a later
    // batch. The processed count of 2 and the single attempt below show that it is not.
    const auto out = scrape(lib, server.base_url(), 1);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.details,
              (nlohmann::ordered_json{{"processed", 2}, {"matched", 1}, {"unmatched", 0}, {"failed", 1}}));
    EXPECT_EQ(all("SELECT error || '|' || attempts FROM media_pending_tasks WHERE status = 'failed'"),
              (std::vector<std::string>{"Item non trovato|1"}));

    // Without a key nothing is asked and nothing is touched; an unknown library is refused.
    setting("tmdb_api_key", "  ");
    // Forgets the requests of the run above, which would otherwise make the check for an empty
    // list fail.
    server.clear_requests();
    const auto skipped = scrape(lib, server.base_url());
    // A key made only of blanks counts as missing, and the run is skipped as a success.
    EXPECT_TRUE(skipped.ok);
    EXPECT_EQ(skipped.message, "Scraping saltato: TMDb API key mancante. I nuovi file sono comunque nel DB.");
    EXPECT_EQ(skipped.details,
              (nlohmann::ordered_json{{"processed", 0}, {"skipped", 1}, {"missing_tmdb_key", 1}}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(count("failed"), 1);
    // The key is still blank here, so this also shows that the library is checked before the key:
    // the run is refused, not skipped.
    const auto unknown = scrape(lib + 100, server.base_url());
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message, "Libreria non trovata.");

    // A threshold that is not a whole number is an error of the run, before any task is claimed.
    setting("tmdb_api_key", "0123456789abcdef");
    // The key is valid again, so the missing key cannot end the run first. Nothing is queued by
    // now, so the threshold is checked even when there is no work.
    setting("tmdb_match_threshold", "alto");
    const auto bad = scrape(lib, server.base_url());
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "Soglia match TMDb non valida: alto");
    EXPECT_EQ(count("failed"), 1);
}

} // namespace
} // namespace qv::media::catalog
