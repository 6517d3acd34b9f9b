// The missing-episode finder: which libraries it reads, how a season's expected episodes are found, the
// future test, the collapse of series items, the merge suggestion and the summary's balance.

#include <fstream>

#include "health_fixture.h"
#include "media/catalog/alignment.h"
#include "media/health/missing_episodes.h"

namespace qv::media::health::test {
namespace {

// Runs the finder against a media database that the fixture's helpers fill with libraries, series,
// episodes and season details. Tests mostly go through find(), which passes this fixed date, so
// that missing or future does not depend on the clock, and has each report checked for balance.
// Others call the helpers for expected episodes, air dates and summary lines directly with tables
// of cases. A last group runs the whole scan, where alignment with the file index comes before the
// search and can stop it.
constexpr const char* kToday = "2026-06-15";

// Each pair is a season number and its episode count: {{1, 2}, {2, 1}} means two episodes in
// season 1 and one in season 2. This is the short season list of a series, without titles or air
// dates.
Record seasons_of(std::initializer_list<std::pair<int, int>> list)
{
    Record out = Record::array();
    for (const auto& [n, count] : list)
        out.push_back({{"season_number", n}, {"episode_count", count}});
    return out;
}

class MissingEpisodeFinder : public HealthFixture
{
protected:
    // A failed search is recorded as a test failure and answered with an empty object, so the
    // error is not dereferenced. A successful report passes through expect_balanced first, so a
    // test that calls find() checks the totals without asking.
    Record find(const std::vector<std::int64_t>& ids, const Record& alignment = Record::object())
    {
        auto report = find_missing_episodes(m_media, ids, alignment, kToday);
        EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.error().message);
        if (!report.ok())
            return Record::object();
        expect_balanced(*report);
        return *report;
    }
};

TEST_F(MissingEpisodeFinder, EmptyIdsAnalyseEveryEnabledSeriesLibraryWhileTheAlignmentStaysZeroed)
{
    // The names are created in the order B, a. A comparison by byte would also put "B" before "a",
    // so the expected order [a, b] shows that case is ignored.
    const auto b = library("B series");
    const auto a = library("a series");
    library("Films", "movie");
    library("Hidden", "series", 0);
    series(b, "Lost", "lost|2004", "1", seasons_of({{1, 2}}));

    // The alignment treats an empty list as no libraries and touches nothing. The finder, given
    // the same empty list below, analyses both enabled series libraries.
    auto aligned = align_libraries_for_missing_episodes(m_media, m_index, {}, "t");
    ASSERT_TRUE(aligned.ok());
    EXPECT_EQ((*aligned)["libraries"], 0);
    EXPECT_TRUE((*aligned)["results"].empty());
    // The untouched result has a shape of its own: the plain counters are there with zeros, while
    // these two keys are absent rather than zero.
    EXPECT_FALSE(aligned->contains("removed_total"));
    EXPECT_FALSE(aligned->contains("summary"));
    EXPECT_EQ((*aligned)["removed_items"], 0);

    const auto report = find({}, *aligned);
    EXPECT_EQ(report["library_ids"], Record::array({a, b})); // by name, case-insensitive
    EXPECT_EQ(report["summary"]["libraries"], 2);
    // Season 1 expects two episodes and none is in the catalogue, so both are missing.
    EXPECT_EQ(report["summary"]["missing_episodes"], 2);
    EXPECT_EQ(report["alignment"]["operation"], "missing_episodes_align");
}

TEST_F(MissingEpisodeFinder, IdsOfNoEnabledSeriesLibraryGiveTheEmptyReportAndBothFiles)
{
    const auto films = library("Films", "movie");
    const auto hidden = library("Hidden", "series", 0);
    // The disabled library holds a series with three expected episodes. The zeros below therefore
    // prove that it was not read, and not merely that there was nothing to find.
    series(hidden, "Lost", "lost|2004", "1", seasons_of({{1, 3}}));
    const auto report = find({films, hidden}, Record{{"operation", "missing_episodes_align"}});
    // The requested ids are echoed even though none was analysed, while the alignment passed in is
    // replaced by an empty object.
    EXPECT_EQ(report["library_ids"], Record::array({films, hidden}));
    EXPECT_EQ(report["alignment"], Record::object());
    EXPECT_TRUE(report["rows"].empty());
    for (const char* key : {"libraries", "catalog_series", "series", "expected_episodes", "missing_episodes"})
        EXPECT_EQ(report["summary"][key], 0) << key;
    EXPECT_TRUE(report["summary"]["library_summaries"].empty());
    // Each report is written twice in the same folder: once under the path it names and once as
    // the latest. The empty report is no exception.
    const std::filesystem::path stamped = report["report_path"].get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(stamped));
    EXPECT_TRUE(std::filesystem::exists(stamped.parent_path() / "latest_missing_episodes.json"));
}

TEST_F(MissingEpisodeFinder, ASeasonKnownOnlyFromItsDetailIsAnalysed)
{
    const auto lib = library("TV");
    series(lib, "Lost", "lost|2004", "42", seasons_of({{1, 1}}));
    episode(lib, "lost|2004", 1, 1);
    // Season 2 is not in the series' season list, so its detail is the sole source. The number
    // "2,0" is text with a decimal comma and is read as 2, and an empty name becomes "Episodio 2".
    season_detail(lib,
                  "lost|2004",
                  2,
                  Record::array({{{"episode_number", 1}, {"name", "Pilot 2"}, {"air_date", "2005-09-21"}},
                                 {{"episode_number", "2,0"}, {"name", ""}}}));
    const auto report = find({lib});
    // S01E01 is in the catalogue, which leaves the two episodes of season 2 as rows. All three
    // still count as expected.
    ASSERT_EQ(report["rows"].size(), 2u);
    EXPECT_EQ(report["rows"][0]["season_number"], 2);
    EXPECT_EQ(report["rows"][0]["episode_title"], "Pilot 2");
    EXPECT_EQ(report["rows"][0]["source"], "tmdb-season-detail");
    EXPECT_EQ(report["rows"][1]["episode_number"], 2);
    EXPECT_EQ(report["rows"][1]["episode_title"], "Episodio 2");
    EXPECT_EQ(report["summary"]["expected_episodes"], 3);
}

TEST_F(MissingEpisodeFinder, AnEmptyDetailFallsBackOnTheCountAndACountOfZeroExpectsNothing)
{
    struct Case
    {
        Record season;
        Records detail;
        std::vector<std::int64_t> numbers;
        std::string source;
    };

    // Usable detail rows win over the count: episodes 4 and 2 give {2, 4}, sorted, despite a count
    // of 9. Rows numbered 0 or without a number are unusable, so the count takes over, and "2.9"
    // is cut to 2. A count of zero or a null season expects nothing, so the empty source in those
    // two cases is not compared with a row.
    const std::vector<Case> cases = {
        {{{"episode_count", 3}}, {}, {1, 2, 3}, "tmdb-season-count"},
        {{{"episode_count", "2.9"}},
         {Record{{"episode_number", 0}}, Record{{"name", "x"}}},
         {1, 2},
         "tmdb-season-count"},
        {{{"episode_count", 0}}, {}, {}, ""},
        {Record(), {}, {}, ""},
        {{{"episode_count", 9}},
         {Record{{"episode_number", 4}}, Record{{"episode_number", 2}}},
         {2, 4},
         "tmdb-season-detail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.season.dump());
        const auto rows = expected_episode_rows_for_season(c.season, c.detail);
        std::vector<std::int64_t> numbers;
        for (const auto& r : rows) {
            numbers.push_back(r["episode_number"].get<std::int64_t>());
            EXPECT_EQ(r["source"], c.source);
        }
        EXPECT_EQ(numbers, c.numbers);
    }
    const auto lib = library("TV");
    series(lib, "Zero", "zero|", "7", seasons_of({{1, 0}}));
    const auto report = find({lib});
    EXPECT_EQ(report["summary"]["expected_episodes"], 0);
    EXPECT_EQ(report["summary"]["unknown_series"], 0); // a season is known, it just expects nothing
}

TEST_F(MissingEpisodeFinder, NoUnreadableOrTodaysAirDateIsMissingTomorrowIsFuture)
{
    // Future means strictly after today, so 2026-06-15 itself is not future. The text is trimmed
    // and a time part is ignored, as in " 2026-06-16T10:00". An empty, unreadable or impossible
    // date such as February 30 counts as already aired.
    const std::vector<std::pair<std::string, bool>> cases = {{"", false},
                                                             {"  ", false},
                                                             {"soon", false},
                                                             {"2026-02-30", false},
                                                             {"2026-06-15", false},
                                                             {" 2026-06-16T10:00", true},
                                                             {"2026-06-16", true},
                                                             {"2025-12-31", false}};
    for (const auto& [date, future] : cases)
        EXPECT_EQ(episode_air_date_is_future(date, kToday), future) << date;

    const auto lib = library("TV");
    series(lib, "Show", "show|", "5", seasons_of({{1, 4}}));
    // The same rule seen through a report: no date, an unreadable one, today and tomorrow.
    // Episodes 1 to 3 become missing and episode 4 future.
    season_detail(lib,
                  "show|",
                  1,
                  Record::array({{{"episode_number", 1}},
                                 {{"episode_number", 2}, {"air_date", "xx"}},
                                 {{"episode_number", 3}, {"air_date", kToday}},
                                 {{"episode_number", 4}, {"air_date", "2026-06-16"}}}));
    const auto report = find({lib});
    ASSERT_EQ(report["rows"].size(), 4u);
    EXPECT_EQ(report["rows"][3]["status"], "future");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(report["rows"][i]["status"], "missing");
    EXPECT_EQ(report["summary"]["future_episodes"], 1);
}

TEST_F(MissingEpisodeFinder, ATmdbIdWithoutSeasonDataCountsWithTmdbAndUnknown)
{
    const auto lib = library("TV");
    // "Bare" has a TMDB id but no season data, so it counts twice, as a series with TMDB and as an
    // unknown one. "Nothing" is just unknown, which gives 1 and 2.
    series(lib, "Bare", "bare|", "77");
    series(lib, "Nothing", "nothing|");
    const auto report = find({lib});
    EXPECT_EQ(report["summary"]["series_with_tmdb"], 1);
    EXPECT_EQ(report["summary"]["unknown_series"], 2);
    EXPECT_TRUE(report["rows"].empty());
}

TEST_F(MissingEpisodeFinder, UnreadableOrDeeplyNestedMetadataCountsAsNoData)
{
    const auto lib = library("TV");
    const auto deep = series(lib, "Deep", "deep|", "3");
    const auto broken = series(lib, "Broken", "broken|", "4");
    // The brackets are balanced, so the text is well-formed JSON, but 200000 levels can exhaust
    // the stack of a reader that recurses into each one.
    const std::string nested = std::string(200000, '[') + std::string(200000, ']');
    sql("INSERT INTO media_metadata (item_id, provider, extra_json, created_at, updated_at) VALUES (" +
        std::to_string(deep) + ", 'tmdb', " + q("{\"seasons\": " + nested + "}") + ", 't', 't')");
    // This text breaks off inside the array. Both series must end as unknown, without the error of
    // one stopping the report for the library.
    sql("INSERT INTO media_metadata (item_id, provider, extra_json, created_at, updated_at) VALUES (" +
        std::to_string(broken) + ", 'tmdb', '{\"seasons\": [', 't', 't')");
    const auto report = find({lib});
    EXPECT_EQ(report["summary"]["unknown_series"], 2);
    EXPECT_TRUE(report["rows"].empty());
}

TEST_F(MissingEpisodeFinder, TwoItemsOfOneKeyAreOneSeries)
{
    const auto lib = library("TV");
    // Both items carry the same series key, but the first has no TMDB id. Being created first does
    // not make it the one that represents the series.
    series(lib, "Lost", "lost|2004", "", seasons_of({{1, 2}}));
    series(lib, "Lost", "lost|2004", "42", seasons_of({{1, 2}}));
    const auto report = find({lib});
    // catalog_series counts items and series counts identities, hence 2 and 1. The rows show the
    // collapse as well: two missing episodes, not four.
    EXPECT_EQ(report["summary"]["catalog_series"], 2);
    EXPECT_EQ(report["summary"]["series"], 1);
    ASSERT_EQ(report["rows"].size(), 2u);
    EXPECT_EQ(report["rows"][0]["tmdb_id"], "42"); // the item with a TMDB id ranks first
}

TEST_F(MissingEpisodeFinder, AnEpisodeWithoutAFileIsPresentOneWithoutASeasonNeverMatches)
{
    const auto lib = library("TV");
    series(lib, "Lost", "lost|2004", "42", seasons_of({{1, 2}}));
    // The last argument leaves the episode without a file. It still counts as present, because
    // presence is judged by the catalogue entry.
    episode(lib, "lost|2004", 1, 1, false);
    // Season -1 stands for an episode with no known season. Its number 2 must not fill S01E02,
    // which therefore stays the one missing row.
    episode(lib, "lost|2004", -1, 2);
    const auto report = find({lib});
    EXPECT_EQ(report["summary"]["present_episodes"], 1);
    ASSERT_EQ(report["rows"].size(), 1u);
    EXPECT_EQ(report["rows"][0]["episode_number"], 2);
}

TEST_F(MissingEpisodeFinder, ASplitSeriesSharesOneSuggestionNamedAfterTheFolderWithMoreEpisodes)
{
    const auto lib = library("TV");
    const auto other = library("Other TV");
    // Two folders of one library share TMDB id 9 under different series keys, which is what makes
    // a split. The third series has the same id in another library, where it stands alone.
    series(lib, "Show X", "show x|", "9", seasons_of({{1, 3}}), "f1");
    series(lib, "Show X", "show x|2019", "9", seasons_of({{1, 3}}), "f2", "2019");
    series(other, "Show X", "show x|", "9", seasons_of({{1, 3}}));
    // Folder f2 holds S01E01 and S02E01, while f1 holds nothing, so f2 has more episodes and its
    // year goes into the proposed name.
    episode(lib, "show x|2019", 1, 1);
    episode(lib, "show x|2019", 2, 1);
    const auto report = find({lib, other});
    Record suggestion;
    std::size_t with = 0;
    for (const auto& row : report["rows"]) {
        // A split is looked for within one library, so the lone series elsewhere gets an empty
        // suggestion in spite of its equal TMDB id.
        if (row["library_id"] != lib) {
            EXPECT_TRUE(row["merge_suggestion"].empty());
            continue;
        }
        ++with;
        // The first suggestion met is kept as the reference, and every later row of the library
        // must carry an equal one, whichever folder it belongs to.
        if (suggestion.is_null())
            suggestion = row["merge_suggestion"];
        EXPECT_EQ(row["merge_suggestion"], suggestion);
    }
    // The empty folder misses all three episodes of season 1 and f2 misses two, which makes 5.
    // S02E01 is not among the expected episodes and so fills no gap.
    EXPECT_EQ(with, 5u);
    EXPECT_EQ(suggestion["kind"], "same_tmdb_split");
    EXPECT_EQ(suggestion["default_folder_name"], "Show X (2019)");
    ASSERT_EQ(suggestion["folders"].size(), 2u);
    EXPECT_EQ(suggestion["folders"][0]["folder_id"], "f2");
    // The folder's counts come from what it holds, not from what is expected: two episodes over
    // two seasons, although season 2 is in no season list.
    EXPECT_EQ(suggestion["folders"][0]["episodes"], 2);
    EXPECT_EQ(suggestion["folders"][0]["seasons"], 2);
    EXPECT_EQ(suggestion["message"],
              "TMDB indica che queste cartelle potrebbero appartenere alla stessa serie.");
}

TEST_F(MissingEpisodeFinder, ALibraryWithoutSeriesSumsToZeros)
{
    const auto empty = library("Empty");
    const auto full = library("Full");
    // The seasons expect 2 + 1 = 3 episodes and S02E01 is present, so this library reports 3
    // expected and 1 present. The empty library beside it must still get a summary of its own,
    // with zeros.
    series(full, "Lost", "lost|2004", "42", seasons_of({{1, 2}, {2, 1}}));
    episode(full, "lost|2004", 2, 1);
    const auto report = find({empty, full});
    const auto& libs = report["summary"]["library_summaries"];
    ASSERT_EQ(libs.size(), 2u);
    EXPECT_EQ(libs[0]["library_name"], "Empty");
    for (const char* key : {"series",
                            "series_with_tmdb",
                            "expected_episodes",
                            "present_episodes",
                            "missing_episodes",
                            "future_episodes",
                            "unknown_series"})
        EXPECT_EQ(libs[0][key], 0) << key;
    EXPECT_EQ(libs[1]["expected_episodes"], 3);
    EXPECT_EQ(libs[1]["present_episodes"], 1);
    const auto& row = report["rows"][0];
    // The list is compared in order, not as a set. Record therefore has to keep the order of
    // insertion, and a key that is added, dropped or moved in a row breaks this test.
    const std::vector<std::string> keys = {"library_id",
                                           "library_name",
                                           "series_item_id",
                                           "series_key",
                                           "series_title",
                                           "series_year",
                                           "tmdb_id",
                                           "poster_source",
                                           "season_number",
                                           "episode_number",
                                           "episode_title",
                                           "air_date",
                                           "status",
                                           "source",
                                           "merge_suggestion"};
    std::vector<std::string> got;
    for (const auto& [k, v] : row.items())
        got.push_back(k);
    EXPECT_EQ(got, keys);
}

TEST_F(MissingEpisodeFinder, AnIndexWithoutFilesStopsTheScanStoresNoSnapshotAndRemovesNothing)
{
    const auto lib = library("TV");
    // The catalogue knows the series and one episode, but the file index is empty. Taken at its
    // word, the index would make every item look deleted.
    series(lib, "Lost", "lost|2004", "42", seasons_of({{1, 3}}));
    episode(lib, "lost|2004", 1, 1);
    const auto items = scalar("SELECT COUNT(*) FROM media_items");
    std::vector<int> steps;
    // Progress is reported at 5 and 12 and then the scan fails, so the search for missing episodes
    // does not start.
    auto scan = run_missing_episode_scan(
        m_media, m_index, {lib}, [&](int p, const std::string&) { steps.push_back(p); }, "t");
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error().message, catalog::index_empty_message("TV"));
    EXPECT_EQ(steps, (std::vector<int>{5, 12}));
    // The failure must leave no trace: the catalogue keeps its items and no run is stored, so the
    // last good snapshot stays the newest one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_items"), items);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_missing_episode_runs"), "0");
}

TEST_F(MissingEpisodeFinder, ASummaryLineNamesBothSnapshotsAndTheCounters)
{
    const Record before{{"name", "TV"}, {"items", 10}};
    const Record after{{"name", "TV"}, {"items", 12}};
    // Removed items and removed orphan series are added for the line, 1 + 1 = 2. The queue counter
    // is text here and still prints as 2.
    const Record counters{{"filesystem_files", 20},
                          {"added_items", 3},
                          {"updated_items", 1},
                          {"removed_items", 1},
                          {"removed_orphan_series", 1},
                          {"queued_scrape", "2"}};
    EXPECT_EQ(alignment_summary_line(before, after, counters),
              "TV - prima 10 elementi, filesystem logico 20, dopo 12. Aggiunti 3, aggiornati 1, rimossi 2, "
              "metadata in coda 2.");
}

} // namespace
} // namespace qv::media::health::test
