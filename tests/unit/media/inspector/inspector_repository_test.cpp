/*
 * Runs the repository against SQLite files filled by the fixture's helpers and checks catalog
 * pages, statistics, series views, episode saving, track lists and caching. Catalog tests mostly
 * go through page(), which drops the cache after its query so that later writes are seen; the
 * cache tests call the repository directly, because a kept answer is what they look for. A hook
 * that runs on a cache miss serves two ends: it counts misses, or it holds a thread between its
 * miss and its query. A test that holds a thread must release it before waiting for its result.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "media/inspector/inspector_repository.h"
#include "unit/media/inspector/inspector_fixture.h"

namespace qv::media::inspector::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The title order is fixed here because the tests compare ids in exact sequence; the other fields
// keep their defaults until a test changes them.
CatalogQuery all_of(std::int64_t library_id)
{
    CatalogQuery query;
    query.library_id = library_id;
    query.order = "title";
    return query;
}

class InspectorRepo : public InspectorFixture
{
protected:
    // A failed query is reported as a test failure and then read as an empty list, so the caller's
    // own checks still run.
    Records page(CatalogQuery query)
    {
        auto rows = m_repo.catalog_items(query);
        EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
        // Without this, a test that changes rows and repeats the same query would get the earlier
        // page back.
        m_repo.clear_cache();
        return rows.ok() ? std::move(rows).value() : Records{};
    }
};

TEST_F(InspectorRepo, CatalogListsTopLevelItemsOnly)
{
    const auto lib = library("Serie", "series");
    const auto series = item(lib, "series", "Show", ", series_key", ", 'show|'");
    item(lib, "season", "Season 1", ", series_key", ", 'show|'");
    item(lib, "episode", "Pilot", ", series_key", ", 'show|'");
    item(lib, "track", "Song");
    const auto group = item(lib, "movie", "Heat");
    const auto part_item = item(lib, "movie", "Heat part");
    // The counter still holds the message id that item() just gave to "Heat part": it is the sixth
    // item, so the part points at message '6'. Creating another item in between would make the
    // part point at that one instead, and "Heat part" would appear in the list.
    part(group, 1, "-1001", std::to_string(m_counter)); // the part item's own reference
    const auto orphan = item(lib, "movie", "Orphan");
    // An item without a message id has no file to point at, which moves it from the "ok" filter to
    // the "missing" one.
    sql("UPDATE media_items SET file_message_id = '' WHERE id = " + std::to_string(orphan));

    EXPECT_THAT(ids_of(page(all_of(lib))), ElementsAre(group, orphan, series));
    (void)part_item;

    auto ok = all_of(lib);
    ok.file_filter = "ok";
    EXPECT_THAT(ids_of(page(ok)), ElementsAre(group, series));
    auto missing = all_of(lib);
    missing.file_filter = "missing";
    EXPECT_THAT(ids_of(page(missing)), ElementsAre(orphan));
    auto only_series = all_of(lib);
    only_series.type_filter = "series";
    EXPECT_THAT(ids_of(page(only_series)), ElementsAre(series));
}

// A numeric bound drops items without a year, so "9998" loses item C although no year comes near
// it. The value 9999 acts as no upper bound and keeps C. Text that is no number, such as "19x9",
// and blank text are ignored instead of failing the query.
TEST_F(InspectorRepo, YearBoundsDropItemsWithoutAYearUnlessTheBoundIsNoNumber)
{
    const auto lib = library("Film");
    const auto old = item(lib, "movie", "A", ", year", ", 1990");
    const auto recent = item(lib, "movie", "B", ", year", ", 2010");
    const auto none = item(lib, "movie", "C");

    const struct
    {
        const char* from;
        const char* to;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"2000", "", {recent}},
        {"", "9999", {old, recent, none}},
        {"", "9998", {old, recent}},
        {"19x9", " ", {old, recent, none}},
        {"1980", "2000", {old}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + ".." + c.to);
        auto query = all_of(lib);
        query.year_from = c.from;
        query.year_to = c.to;
        EXPECT_EQ(ids_of(page(query)), c.ids);
    }
}

// An id may come from the external ids table or from metadata, the provider's case does not
// matter, and "tmdb-series" counts too. The blank id of C and the foreign provider of D both leave
// the item listed as missing.
TEST_F(InspectorRepo, MissingTmdbKeepsItemsWithoutANonEmptyTmdbId)
{
    const auto lib = library("Film");
    const auto by_external = item(lib, "movie", "A");
    const auto by_metadata = item(lib, "movie", "B");
    const auto empty_id = item(lib, "movie", "C");
    const auto other = item(lib, "movie", "D");
    sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
        std::to_string(by_external) + ", 'TMDB', '603', 't')");
    metadata(by_metadata, "tmdb-series", "42");
    metadata(empty_id, "tmdb", " ");
    metadata(other, "nfo", "tt1");
    auto query = all_of(lib);
    query.missing_tmdb = true;
    EXPECT_THAT(ids_of(page(query)), ElementsAre(empty_id, other));
}

// Percent and underscore are wildcards in SQL LIKE. Unescaped, "50%" would also find "500 Days"
// and "a_b" would also find "axb"; those two items are there to catch it. The last cases show that
// case is ignored and that the overview text is searched as well as the title.
TEST_F(InspectorRepo, SearchTakesPercentAndUnderscoreLiterally)
{
    const auto lib = library("Film");
    const auto off = item(lib, "movie", "50% Off", ", year", ", 2010");
    item(lib, "movie", "500 Days", ", year", ", 2009");
    const auto snake = item(lib, "movie", "a_b");
    item(lib, "movie", "axb");
    const auto heat = item(lib, "movie", "Heat");
    const auto overview = item(lib, "movie", "Plain");
    sql("INSERT INTO media_metadata (item_id, provider, overview, created_at, updated_at) VALUES (" +
        std::to_string(overview) + ", 'tmdb', 'a HEIST story', 't', 't')");

    const struct
    {
        const char* text;
        std::vector<std::int64_t> ids;
    } cases[] = {{"50%", {off}}, {"a_b", {snake}}, {"HEAT", {heat}}, {"heist", {overview}}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto query = all_of(lib);
        query.query = c.text;
        EXPECT_EQ(ids_of(page(query)), c.ids);
    }
}

// The items are created as b, a, c, so their update times rise in that order and "recent" gives c,
// a, b. By year the newest comes first and the item without one last. "missing" puts items without
// metadata ahead, which leaves a at the end.
TEST_F(InspectorRepo, OrdersAndPaging)
{
    const auto lib = library("Film");
    const auto b = item(lib, "movie", "b", ", year", ", 2001");
    const auto a = item(lib, "movie", "A", ", year", ", 1999");
    const auto c = item(lib, "movie", "c");
    metadata(a, "tmdb");
    auto query = all_of(lib);
    query.order = "recent";
    EXPECT_THAT(ids_of(page(query)), ElementsAre(c, a, b));
    query.order = "year";
    EXPECT_THAT(ids_of(page(query)), ElementsAre(b, a, c));
    query.order = "missing";
    EXPECT_THAT(ids_of(page(query)), ElementsAre(b, c, a));
    // An unknown order falls back to the title order: a comes first there, but in none of the
    // three orders tested above. The limit 0 is raised to 1 and the negative offset to 0.
    query.order = "whatever";
    query.limit = 0; // at least one row
    query.offset = -3;
    EXPECT_THAT(ids_of(page(query)), ElementsAre(a));
}

// The total counts item rows, so both files of episode 1 are in the 4, while "episodes" counts
// logical episodes and gives 1. The movie still counts as missing images, because here a poster
// known by its remote URL alone is not enough. Failed tasks count as file errors; the queued one
// does not.
TEST_F(InspectorRepo, StatisticsOfEveryLibraryAreOneCachedRecord)
{
    const auto film = library("Film");
    const auto shows = library("Serie", "series");
    const auto movie = item(film, "movie", "A");
    image(movie, "poster", "", "", "https://image.example/p.jpg"); // a remote URL alone
    image(movie, "backdrop", "/b.jpg");
    item(shows, "series", "Show", ", series_key", ", 'show|'");
    item(shows, "episode", "E1", ", series_key, season_number, episode_number", ", 'show|', 1, 1");
    item(shows, "episode", "E1 again", ", series_key, season_number, episode_number", ", 'show|', 1, 1");
    task(film, movie, "failed");
    task(shows, movie, "failed");
    task(film, movie, "queued");

    const auto all = m_repo.catalog_stats(std::nullopt);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ((*all)["total"], 4);
    EXPECT_EQ((*all)["series"], 1);
    EXPECT_EQ((*all)["episodes"], 1);
    EXPECT_EQ((*all)["missing_metadata"], 4);
    EXPECT_EQ((*all)["missing_images"], 4);
    EXPECT_EQ((*all)["file_errors"], 2);

    int misses = 0;
    // The hook is set after the first query, so it counts later misses only. It holds a reference
    // to the local counter, which must therefore outlive the last query that can miss.
    m_repo.set_miss_hook([&](std::string_view) { ++misses; });
    // Library id 0 means all libraries, like nullopt, and must share its cache entry: the result
    // is equal and no miss is counted.
    const auto zero = m_repo.catalog_stats(0);
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(*zero, *all);
    EXPECT_EQ(misses, 0);
    const auto film_stats = m_repo.catalog_stats(film);
    ASSERT_TRUE(film_stats.ok());
    // Statistics assign a task to the library stored in the task row, so the film library has one
    // failure. The item row further down counts by item id instead and reports 2, because both
    // failed tasks name this movie.
    EXPECT_EQ((*film_stats)["file_errors"], 1);
    EXPECT_EQ(misses, 1);

    // The item row counts the remote poster as a poster.
    const auto rows = page(all_of(film));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["has_poster"], 1);
    EXPECT_EQ(rows[0]["poster_source"], "https://image.example/p.jpg");
    EXPECT_EQ(rows[0]["failed_tasks"], 2);
}

// The two fields are decided separately: one poster row with a path is enough for has_poster,
// while the other row, which has neither path nor URL, leaves poster_source empty.
TEST_F(InspectorRepo, APosterWithoutSourceEmptiesThePosterSource)
{
    const auto lib = library("Film");
    const auto movie = item(lib, "movie", "A");
    image(movie, "poster", "/local.jpg");
    image(movie, "poster", "");
    const auto rows = page(all_of(lib));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["poster_source"], "");
    EXPECT_EQ(rows[0]["has_poster"], 1);
}

// The TMDB-movie row must win over the manual one, although the manual row was written first. Gaps
// in the item are filled from elsewhere: the stored year 0 gives way to the release date, and
// quality and codec come from the file name. The duration of 6000 is seconds, so it shows as
// 01:40:00. Blank and null genres are dropped.
TEST_F(InspectorRepo, DecoratedRowsCarryThePreferredMetadataAndDerivedKeys)
{
    const auto lib = library("Film");
    const auto movie =
        item(lib, "movie", "Heat", ", year, file_name, duration", ", 0, 'Heat.1080p.x265.mkv', 6000");
    metadata(movie, "manual", "m1");
    sql("INSERT INTO media_metadata (item_id, provider, provider_id, release_date, genres_json, extra_json, "
        "created_at, updated_at) VALUES (" +
        std::to_string(movie) +
        ", 'TMDB-movie', '949', '1995-12-15', '[\"Crime\", \" \", null]', '{\"original_title\": \"Heat\"}', "
        "'t', "
        "'t')");
    const auto rows = page(all_of(lib));
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row["metadata_provider"], "TMDB-movie");
    EXPECT_EQ(row["tmdb_id"], nullptr); // neither tmdb nor tmdb-series
    EXPECT_EQ(row["display_year"], "1995");
    EXPECT_EQ(row["display_quality"], "1080p");
    EXPECT_EQ(row["display_codec"], "H.265");
    EXPECT_EQ(row["display_runtime"], "01:40:00");
    EXPECT_EQ(row["display_original_title"], "Heat");
    EXPECT_EQ(row["genres"], Record::array({"Crime"}));
    EXPECT_EQ(row["metadata_ok"], true);
    EXPECT_EQ(row["file_ok"], true);
    EXPECT_EQ(row["library_name"], "Film");
}

// Adds one series library with one series item, which the episodes join through the shared key
// 'show|'.
class InspectorSeries : public InspectorRepo
{
protected:
    void SetUp() override
    {
        // The base set-up creates the tables, so it has to run before the first insert.
        InspectorRepo::SetUp();
        m_lib = library("Serie", "series");
        m_series = item(m_lib, "series", "Show", ", series_key", ", 'show|'");
    }

    // Season and number go into the statement as raw SQL, so a test can pass "NULL" as well as "0"
    // and check that both are treated alike. The name serves as both title and file name.
    std::int64_t
    episode(const std::string& name, const std::string& season, const std::string& number, int size = 100)
    {
        return item(m_lib,
                    "episode",
                    name,
                    ", series_key, season_number, episode_number, file_name, size",
                    ", 'show|', " + season + ", " + number + ", " + q(name) + ", " + std::to_string(size));
    }

    std::int64_t m_lib = 0;
    std::int64_t m_series = 0;
};

// Files of one episode compete for its row. Metadata beats size, so the 1000-byte file is listed
// before the 5000-byte one is considered. The two unnumbered files differ in NULL against 0 and in
// letter case, yet count as one episode, where the larger file wins.
TEST_F(InspectorSeries, OneRowPerLogicalEpisode)
{
    const auto with_meta = episode("Show.S01E01.Pilot.mkv", "1", "1", 1000);
    const auto larger = episode("Show.S01E01.mkv", "1", "1", 5000);
    metadata(with_meta, "tmdb");
    const auto unnumbered_a = episode("Extra.MKV", "1", "NULL", 10);
    const auto unnumbered_b = episode("extra.mkv", "1", "0", 20);
    const auto second = episode("Show.S01E02.mkv", "1", "2");
    const auto rows = m_repo.episodes_for_series(m_lib, "show|", 1);
    ASSERT_TRUE(rows.ok());
    EXPECT_THAT(ids_of(*rows), ElementsAre(unnumbered_b, with_meta, second));
    (void)larger;
    (void)unnumbered_a;

    // The cache is not cleared before the second call, so the episode list has to show this change
    // at once. With no metadata left, size decides and the 5000-byte file takes the row.
    sql("DELETE FROM media_metadata");
    const auto by_size = m_repo.episodes_for_series(m_lib, "show|", 1);
    ASSERT_TRUE(by_size.ok());
    EXPECT_THAT(ids_of(*by_size), ElementsAre(unnumbered_b, larger, second));
}

// Season NULL and season 0 fall together, so the two specials, both number 1, make one logical
// episode. Only season 1 has an item of its own; the other two seasons are derived from their
// episodes, with a null id and a made-up title.
TEST_F(InspectorSeries, SeasonNoneAndZeroAreOneSeasonAndSyntheticSeasonsAreListed)
{
    const auto special = episode("Special A", "NULL", "1");
    episode("Special B", "0", "1");
    const auto season_item =
        item(m_lib, "season", "Stagione 1", ", series_key, season_number", ", 'show|', 1");
    metadata(season_item, "tmdb");
    for (int i = 1; i <= 8; ++i) {
        const auto id = episode("S01E0" + std::to_string(i), "1", std::to_string(i));
        // Three of eight episodes get metadata and one gets a still: 37.5 percent rounds to 38 and
        // 12.5 to 12, because halves go to the even number.
        if (i <= 3)
            metadata(id, "tmdb");
        if (i == 1)
            image(id, "still", "/still.jpg");
    }
    episode("S02E01", "2", "1");

    const auto seasons = m_repo.seasons_for_series(m_lib, "show|");
    ASSERT_TRUE(seasons.ok());
    ASSERT_EQ(seasons->size(), 3u);
    const auto& specials = (*seasons)[0];
    EXPECT_EQ(specials["title"], "Specials");
    EXPECT_EQ(specials["id"], nullptr);
    EXPECT_EQ(specials["episode_count"], 1);
    EXPECT_EQ(specials["has_backdrop"], 1);
    const auto& first = (*seasons)[1];
    EXPECT_EQ(first["id"], season_item);
    EXPECT_EQ(first["episode_count"], 8);
    EXPECT_EQ(first["metadata_percent"], 38);
    EXPECT_EQ(first["artwork_percent"], 12);
    EXPECT_EQ(first["first_air_date"], "");
    EXPECT_EQ((*seasons)[2]["title"], "Season 02");

    const auto specials_list = m_repo.episodes_for_series(m_lib, "show|", 0);
    ASSERT_TRUE(specials_list.ok());
    // Both specials have the default size and no metadata, so the first one created is kept.
    EXPECT_THAT(ids_of(*specials_list), ElementsAre(special));

    const auto overview = m_repo.series_overview(m_lib, "show|");
    ASSERT_TRUE(overview.ok());
    EXPECT_EQ((*overview)["series"]["id"], m_series);
    // One special, eight episodes of season 1 and one of season 2 make 10. Metadata counts
    // episodes alone: the row written for the season item is not among the 3, which leaves 7
    // missing.
    EXPECT_EQ((*overview)["summary"]["episode_total"], 10);
    EXPECT_EQ((*overview)["summary"]["season_total"], 3);
    EXPECT_EQ((*overview)["summary"]["metadata_count"], 3);
    EXPECT_EQ((*overview)["summary"]["missing_metadata"], 7);

    const auto season = m_repo.season_overview(m_lib, "show|", 1);
    ASSERT_TRUE(season.ok());
    EXPECT_EQ((*season)["season"]["id"], season_item);
    EXPECT_EQ((*season)["episodes"].size(), 8u);
    EXPECT_EQ((*season)["summary"]["metadata_percent"], 38);
    EXPECT_EQ((*season)["summary"]["episode_present"], 8);
}

// An unknown series key is no error. The key itself becomes the title, the id is null, and the
// library name is still filled in.
TEST_F(InspectorSeries, AMissingSeriesItemGivesASyntheticRecord)
{
    const auto overview = m_repo.series_overview(m_lib, "other|");
    ASSERT_TRUE(overview.ok());
    EXPECT_EQ((*overview)["series"]["id"], nullptr);
    EXPECT_EQ((*overview)["series"]["title"], "other|");
    EXPECT_EQ((*overview)["series"]["library_name"], "Serie");
    EXPECT_TRUE((*overview)["seasons"].empty());
}

// Neighbours are looked up in the list of logical episodes. The 100-byte file loses to the
// 500-byte one and is not in that list, so it has no previous or next episode, although its record
// is still returned.
TEST_F(InspectorSeries, EpisodeContextGivesNeighboursOnlyToTheListedFile)
{
    const auto first = episode("S01E01", "1", "1", 500);
    const auto duplicate = episode("S01E01.small", "1", "1", 100);
    const auto second = episode("S01E02", "1", "2");
    const auto third = episode("S01E03", "1", "3");
    const auto context = m_repo.episode_context(second);
    ASSERT_TRUE(context.ok());
    EXPECT_EQ((*context)["previous_id"], first);
    EXPECT_EQ((*context)["next_id"], third);
    // The test writes no track information, so this is the one default track.
    EXPECT_EQ((*context)["audio_tracks"].size(), 1u);
    EXPECT_EQ((*context)["matches"][0]["subtitle"], "Nessun match suggerito");

    const auto lost = m_repo.episode_context(duplicate);
    ASSERT_TRUE(lost.ok());
    EXPECT_EQ((*lost)["previous_id"], nullptr);
    EXPECT_EQ((*lost)["next_id"], nullptr);
    // An unknown id gives a successful result with an empty record, not an error, so the value can
    // be read directly.
    EXPECT_TRUE(m_repo.episode_context(99999)->empty());
}

// The form sends text, and the save converts it. Season "2" is stored as 2, while the empty
// episode number leaves the stored 5 alone. An empty release date, by contrast, is stored as NULL.
TEST_F(InspectorSeries, EpisodeSaveWritesNumbersDurationAndManualRuntime)
{
    const auto id = episode("S01E05", "1", "5");
    Record values = {{"title", "Nuovo titolo"},
                     {"year", "2011"},
                     {"overview", "Trama"},
                     {"genres", Record::array({"Drama"})},
                     {"rating", nullptr},
                     {"provider_id", "77"},
                     {"extra", Record::object()},
                     {"season_number", "2"},
                     {"episode_number", ""},
                     {"duration", "45"},
                     {"runtime", "45"},
                     {"release_date", ""}};
    ASSERT_TRUE(m_repo.save_episode_metadata(id, values).ok());
    const auto where = " WHERE id = " + std::to_string(id);
    EXPECT_EQ(scalar("SELECT season_number FROM media_items" + where), "2");
    EXPECT_EQ(scalar("SELECT episode_number FROM media_items" + where), "5");
    // The form gives minutes and the item holds seconds, so 45 becomes 2700. The cast makes the
    // text come out the same if the column stores a real number. The manual metadata row below
    // keeps the runtime in minutes.
    EXPECT_EQ(scalar("SELECT CAST(duration AS INTEGER) FROM media_items" + where), "2700");
    EXPECT_EQ(scalar("SELECT title FROM media_items" + where), "Nuovo titolo");
    const auto meta = " FROM media_metadata WHERE provider = 'manual' AND item_id = " + std::to_string(id);
    EXPECT_EQ(scalar("SELECT runtime" + meta), "45");
    EXPECT_EQ(scalar("SELECT release_date" + meta), "<null>");
}

// The track functions are static and work on a record alone, so this test needs no database.
// Without stream data an audio track is still made up, with the codec label read from the file
// name, but no subtitle track is.
TEST(InspectorTracks, RowsWithoutTrackInformationGetOneDefaultTrack)
{
    const Record video = {{"file_name", "Film.x265.mkv"}};
    const auto tracks = InspectorRepository::audio_tracks_for_item(video);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]["codec"], "H.265");
    EXPECT_EQ(tracks[0]["default"], true);
    EXPECT_TRUE(InspectorRepository::subtitle_tracks_for_item(video).empty());

    // The streams mix upper and lower case in type and tag names, which must not matter. Neither
    // audio stream is marked as default, so the first one becomes it. The subtitle stream names no
    // codec and falls back to SRT.
    const Record described = {
        {"metadata_extra",
         {{"streams",
           Record::array({{{"codec_type", "AUDIO"}, {"codec_name", "aac"}, {"tags", {{"LANGUAGE", "ita"}}}},
                          {{"codec_type", "subtitle"}, {"forced", 1}, {"disposition", {{"default", 1}}}},
                          {{"codec_type", "audio"}, {"channels", 6}}})},
          {"bitrate", "4000k"}}}};
    const auto audio = InspectorRepository::audio_tracks_for_item(described);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0]["language"], "ita");
    EXPECT_EQ(audio[0]["codec"], "aac");
    EXPECT_EQ(audio[0]["default"], true);
    EXPECT_EQ(audio[1]["channels"], "6");
    EXPECT_EQ(audio[1]["default"], false);
    const auto subtitles = InspectorRepository::subtitle_tracks_for_item(described);
    ASSERT_EQ(subtitles.size(), 1u);
    EXPECT_EQ(subtitles[0]["kind"], "Forced");
    EXPECT_EQ(subtitles[0]["format"], "SRT");
    const auto technical = InspectorRepository::technical_for_item(described);
    EXPECT_EQ(technical["Bitrate"], "4000k");
    EXPECT_EQ(technical["Scan type"], "Progressive");
    // The record supplies the bitrate alone, yet all eight fields are present, because the others
    // are filled with defaults.
    EXPECT_EQ(technical.size(), 8u);
}

// ---- the caches

TEST_F(InspectorRepo, AHeldUpQueryDoesNotDelayAnotherThreadsCacheHit)
{
    const auto lib = library("Film");
    item(lib, "movie", "A");
    auto cached = all_of(lib);
    // This fills the cache for the title order. It must not go through page(), which would clear
    // the entry again.
    ASSERT_TRUE(m_repo.catalog_items(cached).ok());

    std::promise<void> entered, release;
    auto released = release.get_future().share();
    m_repo.set_miss_hook([&, released](std::string_view) {
        // A promise can be set once, so a second miss would throw here. That also guards the test:
        // if the page that should be cached missed after all, the exception would come out of its
        // future.
        entered.set_value();
        released.wait();
    });
    auto other = all_of(lib);
    // Another order makes another cache key, so this query is sure to miss and run into the hook.
    other.order = "recent";
    auto held = std::async(std::launch::async, [&] { return m_repo.catalog_items(other); });
    entered.get_future().wait();
    // The held thread is inside its miss; a hit on another page answers meanwhile.
    const auto hit = std::async(std::launch::async, [&] { return m_repo.catalog_items(cached); }).get();
    EXPECT_TRUE(hit.ok());
    // The first query is still held at this point, which proves that the hit was answered during
    // the miss and not after it. If the cache lock were held across a query, the hit above would
    // hang.
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The held thread waits for this, so asking for its result first would block forever.
    release.set_value();
    EXPECT_TRUE(held.get().ok());
}

TEST_F(InspectorRepo, TwoThreadsMissingOneKeyBothQueryAndTheLaterStoreWins)
{
    const auto lib = library("Film");
    const auto first = item(lib, "movie", "A");
    std::mutex mutex;
    std::condition_variable cv;
    int waiting = 0, allowed = 0;
    // The hook runs after a miss is found and before the database is read. Each thread takes a
    // numbered ticket and sleeps until that number is allowed, which lets the test choose when
    // each query runs.
    m_repo.set_miss_hook([&](std::string_view) {
        std::unique_lock lock(mutex);
        const int ticket = ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return allowed >= ticket; });
    });
    const auto query = all_of(lib);
    auto one = std::async(std::launch::async, [&] { return m_repo.catalog_items(query); });
    auto two = std::async(std::launch::async, [&] { return m_repo.catalog_items(query); });
    {
        std::unique_lock lock(mutex);
        // Two tickets taken means that both threads have already missed. Releasing one any earlier
        // could let the second thread find the first one's result in the cache.
        cv.wait(lock, [&] { return waiting == 2; });
        allowed = 1;
    }
    cv.notify_all();
    // Whichever thread took ticket 1 queries and stores first.
    std::future<Result<Records>>* early = nullptr;
    // It is not known which future belongs to ticket 1, so both are polled in turn until one is
    // ready; the other stays blocked in the hook.
    for (int spin = 0; !early; ++spin) {
        for (auto* f : {&one, &two})
            if (f->wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)
                early = f;
    }
    EXPECT_THAT(ids_of(early->get().value()), ElementsAre(first));
    // Written between the two queries, so the results differ: the early thread saw A, the late one
    // reads A and B and stores that over the earlier entry.
    const auto second = item(lib, "movie", "B");
    {
        std::lock_guard lock(mutex);
        allowed = 2;
    }
    cv.notify_all();
    auto* late = early == &one ? &two : &one;
    EXPECT_THAT(ids_of(late->get().value()), ElementsAre(first, second));
    item(lib, "movie", "C");
    // With the hook gone, an unexpected miss would read A, B and C and fail the check below. With
    // it still set, a third ticket would wait forever.
    m_repo.set_miss_hook({});
    // The cache holds the later store, not the database now.
    EXPECT_THAT(ids_of(m_repo.catalog_items(query).value()), ElementsAre(first, second));
}

// The library has one item, so offsets from 1 on give empty pages. These are cached like the
// others, which makes it cheap to fill all the slots with distinct keys.
TEST_F(InspectorRepo, The257thPageEvictsTheOldest)
{
    const auto lib = library("Film");
    item(lib, "movie", "A");
    int misses = 0;
    m_repo.set_miss_hook([&](std::string_view) { ++misses; });
    auto query = all_of(lib);
    for (int offset = 0; offset < static_cast<int>(kCatalogCachePages); ++offset) {
        query.offset = offset;
        ASSERT_TRUE(m_repo.catalog_items(query).ok());
    }
    // The limit is written out as a number here and in the offsets below, so changing the constant
    // means adapting this test.
    EXPECT_EQ(misses, 256);
    query.offset = 1;
    ASSERT_TRUE(m_repo.catalog_items(query).ok()); // a hit; offset 0 is now the oldest
    EXPECT_EQ(misses, 256);
    // A 257th key pushes out one page. Offset 1 must still be a hit afterwards, while offset 0 has
    // to be read again and brings the count to 258.
    query.offset = 256;
    ASSERT_TRUE(m_repo.catalog_items(query).ok());
    EXPECT_EQ(misses, 257);
    query.offset = 1;
    ASSERT_TRUE(m_repo.catalog_items(query).ok());
    EXPECT_EQ(misses, 257);
    query.offset = 0;
    ASSERT_TRUE(m_repo.catalog_items(query).ok());
    EXPECT_EQ(misses, 258);
}

// Changing a returned row must not reach the cached page, or the next caller would see the edit.
// The key is built from the query's values: each call makes a new query object and still finds the
// same entry.
TEST_F(InspectorRepo, HitsReturnCopiesAndClearCacheForgetsThem)
{
    const auto lib = library("Film");
    item(lib, "movie", "A");
    auto rows = m_repo.catalog_items(all_of(lib)).value();
    rows[0]["title"] = "changed";
    EXPECT_EQ(m_repo.catalog_items(all_of(lib)).value()[0]["title"], "A");
    // A write made outside the repository does not drop the cached page, so the size stays 1 until
    // clear_cache() is called.
    item(lib, "movie", "B");
    EXPECT_EQ(m_repo.catalog_items(all_of(lib)).value().size(), 1u);
    m_repo.clear_cache();
    EXPECT_EQ(m_repo.catalog_items(all_of(lib)).value().size(), 2u);
}

} // namespace
} // namespace qv::media::inspector::test
