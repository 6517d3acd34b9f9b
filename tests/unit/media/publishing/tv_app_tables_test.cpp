/*
 * Checks the ready-made tables the TV app reads and the choices behind them: image addresses,
 * trailers, logos and merged metadata. The table tests fill the live file, call build() to copy it
 * and build the tables on the copy, then compare plain query results; the helper functions are
 * called directly with strings or JSON. Rows have to be in the live file before build(), because a
 * copy doesn't follow later changes. The address of the image service is an environment variable
 * shared by the whole process, so set-up clears it and the test that sets it clears it again.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "media/publishing/tv_app_tables.h"
#include "media/publishing/tv_snapshot.h"
#include "publish_fixture.h"

namespace qv::media::publishing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TvAppTables : public test::PublishFixture
{
protected:
    // Clears the image service setting too, since a value inherited from the shell would change
    // the expected addresses.
    void SetUp() override
    {
        PublishFixture::SetUp();
        ::unsetenv("QUIVERLY_TMDB_IMAGE_URL");
        m_films = library("Film", "movie");
    }

    // The values are pasted into the SQL, so they must hold no apostrophe. With selected at 0 the
    // image is one the cards have to pass over.
    void image(std::int64_t item_id, const std::string& type, const std::string& url, int selected = 1) const
    {
        exec("INSERT INTO media_images (item_id, type, url_original, selected, created_at) VALUES (" +
             std::to_string(item_id) + ", '" + type + "', '" + url + "', " + std::to_string(selected) +
             ", 'x')");
    }

    void metadata(std::int64_t item_id, const std::string& provider, const json& extra) const
    {
        // Bound and not pasted, because the JSON text may hold apostrophes.
        SQLite::Database db(media().file().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(
            db,
            "INSERT INTO media_metadata (item_id, provider, extra_json, created_at, updated_at)"
            " VALUES (?, ?, ?, 'x', 'x')");
        insert.bind(1, static_cast<std::int64_t>(item_id));
        insert.bind(2, provider);
        insert.bind(3, extra.dump());
        insert.exec();
    }

    /// The tables built on a copy; the copy's path.
    fs::path build(SnapshotStats* stats = nullptr)
    {
        const auto file = copy();
        // This connection closes on return, before the caller opens the file by its path.
        auto db = storage::sqlite::open(file).value();
        const auto built = build_android_optimized_tables(*db);
        if (stats)
            *stats = built;
        return file;
    }

    std::int64_t m_films = 0;
};

TEST_F(TvAppTables, CardsTakeTheirImagesAndNames)
{
    const auto alien = item(m_films, "movie", "Alien");
    image(alien, "poster", "https://img/p2.jpg");
    image(alien, "poster", "https://img/p3.jpg");
    image(alien, "logo", "https://img/logo.png");
    image(alien, "clearlogo", "https://img/clear.png");
    image(alien, "backdrop", "https://img/b.jpg", 0);
    const auto zorro = item(m_films, "movie", "x");
    exec("UPDATE media_items SET title = NULL, file_name = NULL, sort_title = 'Zorro' WHERE id = " +
         std::to_string(zorro));
    const auto nameless = item(m_films, "movie", "x");
    exec("UPDATE media_items SET title = NULL, file_name = NULL WHERE id = " + std::to_string(nameless));
    const auto accented = item(m_films, "movie", "Été Rouge");
    SnapshotStats stats;
    const auto file = build(&stats);
    // Of two selected posters the one inserted first wins. A clearlogo is preferred to a plain
    // logo although it was added later, and the unselected backdrop leaves its column NULL, which
    // needs COALESCE because one NULL would make the whole joined text NULL.
    EXPECT_EQ(scalar(file,
                     "SELECT main_poster || '|' || main_logo || '|' || COALESCE(main_backdrop, '<null>')"
                     " FROM qv_app_media_cards WHERE item_id = " +
                         std::to_string(alien)),
              "https://img/p2.jpg|https://img/clear.png|<null>");
    // With neither title nor file name the card's title is empty, but the sort title still
    // supplies the letter and the normalized text.
    EXPECT_EQ(scalar(file,
                     "SELECT title || '|' || sort_title || '|' || first_letter || '|' || title_normalized"
                     " FROM qv_app_media_cards WHERE item_id = " +
                         std::to_string(zorro)),
              "|Zorro|Z|zorro");
    // With no name of any kind the card is filed under '#', so it still has a letter to be listed
    // by.
    EXPECT_EQ(
        scalar(file,
               "SELECT first_letter FROM qv_app_media_cards WHERE item_id = " + std::to_string(nameless)),
        "#");
    // Lowering touches plain ASCII letters: the R of Rouge becomes r while É stays as it is. The
    // two spaces between title and file name are part of the expected text.
    EXPECT_EQ(
        scalar(file,
               "SELECT search_text FROM qv_app_media_cards WHERE item_id = " + std::to_string(accented)),
        "Été rouge  Été rouge.mkv");
    // Four films give four cards and four search rows. Five images were added, but the unselected
    // backdrop gets no variants, which leaves four.
    EXPECT_EQ(stats.at("optimized_tables"), 13);
    EXPECT_EQ(stats.at("media_card_rows"), 4);
    EXPECT_EQ(stats.at("search_rows"), 4);
    EXPECT_EQ(stats.at("image_variant_rows"), 4);
    EXPECT_EQ(stats.at("no_music_optimized"), 0);
    // The twelve indexes.
    EXPECT_EQ(scalar(file,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_qv_app_%'"
                     " AND name NOT LIKE 'idx_qv_app_music_%'"),
              "12");
}

TEST_F(TvAppTables, HomeLatestHoldsFiveHundredNewestRows)
{
    const auto series_lib = library("Serie", "series");
    const auto music = library("Musica", "music");
    SQLite::Database db(media().file().string(), SQLite::OPEN_READWRITE);
    // One transaction spares a commit for each of the 600 rows. It has to be committed before
    // build(), which copies through another connection and would not see the rows otherwise.
    db.exec("BEGIN");
    // Library 1 is the film library from set-up. Minutes run from 10 to 19 and seconds from 10 to
    // 59, two digits each, so the order of the text is the order of time: i = 599 gives 00:19:59.
    for (int i = 0; i < 600; ++i)
        db.exec(
            "INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, created_at,"
            " updated_at) VALUES (1, 'movie', 'm" +
            std::to_string(i) + "', '-1', '" + std::to_string(i) + "', 'x', '2026-01-01 00:" +
            std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) + "')");
    // The series, the episode and the track share a date newer than the 600 films, so an episode
    // absent from the list is left out by its type and not by its age. The two films of 2028 are
    // newer still and equal in date.
    db.exec("INSERT INTO media_items (library_id, type, title, series_key, created_at, updated_at) VALUES"
            " (" +
            std::to_string(series_lib) +
            ", 'series', 'Show', 'show', 'x', '2027-01-01 00:00:00'),"
            " (" +
            std::to_string(series_lib) +
            ", 'episode', 'Ep', 'show', 'x', '2027-01-01 00:00:00'),"
            " (" +
            std::to_string(music) +
            ", 'track', 'Song', '', 'x', '2027-01-01 00:00:00'),"
            " (1, 'movie', 'tie-low', '', 'x', '2028-01-01 00:00:00'),"
            " (1, 'movie', 'tie-high', '', 'x', '2028-01-01 00:00:00')");
    db.exec("COMMIT");
    const auto file = build();
    // 604 rows could enter the list: 602 films, the series and the track. It stops at 500, with
    // ranks from 1.
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) || '|' || MIN(rank) || '|' || MAX(rank) FROM qv_app_home_latest"),
              "500|1|500");
    // Equal dates are settled by the id, higher first, so the film inserted last gets rank 1.
    EXPECT_EQ(strings(file, "SELECT title FROM qv_app_home_latest WHERE rank <= 2 ORDER BY rank"),
              (std::vector<std::string>{"tie-high", "tie-low"}));
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM qv_app_home_latest WHERE type = 'episode'"), "0");
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM qv_app_home_latest WHERE type IN ('series', 'track')"), "2");
}

TEST_F(TvAppTables, SeriesAndSeasonSummaries)
{
    const auto lib = library("Serie", "series");
    // Fixed ids keep the expected rows readable. Episodes belong to their series through the
    // series key, not through an id.
    exec("INSERT INTO media_items (id, library_id, type, title, series_key, season_number, episode_number, "
         "duration,"
         " created_at, updated_at) VALUES"
         " (50, " +
         std::to_string(lib) +
         ", 'series', 'Show', 'show', NULL, NULL, NULL, 'x', 'x'),"
         " (51, " +
         std::to_string(lib) +
         ", 'episode', 'e1', 'show', 1, 1, 10, 'x', '2026-01-01'),"
         " (52, " +
         std::to_string(lib) +
         ", 'episode', 'e2', 'show', 1, 2, 20, 'x', '2026-02-01'),"
         " (53, " +
         std::to_string(lib) +
         ", 'episode', 'e3', 'show', 2, 1, 30, 'x', '2026-01-15'),"
         " (60, " +
         std::to_string(lib) + ", 'series', 'Empty', 'empty', NULL, NULL, NULL, 'x', 'x')");
    // Gives the episodes a file reference, with the id as message number; the two series rows stay
    // without one.
    exec("UPDATE media_items SET file_channel_id = '-1', file_message_id = id WHERE type = 'episode'");
    const auto file = build();
    // The latest episode is 53, the last by season and number, while the date is that of 52, the
    // most recent change. The two columns need not describe the same episode. A series without
    // episodes keeps its row, with zero counts, NULL ids and an empty date.
    EXPECT_EQ(
        strings(file,
                "SELECT series_item_id, season_count, episode_count, COALESCE(first_episode_id, '<null>'),"
                " COALESCE(latest_episode_id, '<null>'), latest_episode_updated_at"
                " FROM qv_app_series_summary ORDER BY series_item_id"),
        (std::vector<std::string>{"50|2|3|51|53|2026-02-01", "60|0|0|<null>|<null>|"}));
    // Season 1 adds durations 10 and 20 to 30.0, a real number in the table, hence the decimal.
    // Its date is the newer of its two episodes.
    EXPECT_EQ(
        strings(file,
                "SELECT season_number, episode_count, first_episode_id, latest_episode_id, total_duration,"
                " latest_updated_at FROM qv_app_season_summary ORDER BY season_number"),
        (std::vector<std::string>{"1|2|51|52|30.0|2026-02-01", "2|1|53|53|30.0|2026-01-15"}));
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM qv_app_episode_cards"), "3");
}

TEST_F(TvAppTables, ImageAddressesAndSizes)
{
    const std::string base = "https://image.tmdb.org";
    // The size is the path part after /t/p/; that part alone is replaced, and the file name stays.
    EXPECT_EQ(tmdb_image_url("https://image.tmdb.org/t/p/original/a.png", "w500", base),
              "https://image.tmdb.org/t/p/w500/a.png");
    // A path with a leading slash is taken as one of the service's own and gets base, /t/p/ and
    // the size in front.
    EXPECT_EQ(tmdb_image_url("/a.png", "w500", base), "https://image.tmdb.org/t/p/w500/a.png");
    // An address without a scheme gets https before its size is changed.
    EXPECT_EQ(tmdb_image_url("//image.tmdb.org/t/p/w92/a.png", "original", base),
              "https://image.tmdb.org/t/p/original/a.png");
    // The same path on another host is left alone, since nothing says that host offers other
    // sizes.
    EXPECT_EQ(tmdb_image_url("https://other.example/t/p/original/a.png", "w500", base),
              "https://other.example/t/p/original/a.png");
    EXPECT_EQ(tmdb_image_url("  ", "w500", base), "");
    // Without a leading slash the text isn't taken for a path of the service, so relative and
    // Windows paths come back unchanged.
    EXPECT_EQ(tmdb_image_url("covers/a.jpg", "w500", base), "covers/a.jpg");
    EXPECT_EQ(tmdb_image_url("C:\\img\\a.jpg", "w500", base), "C:\\img\\a.jpg");
    // The scrapers' setting moves the image service, its host test with it.
    ::setenv("QUIVERLY_TMDB_IMAGE_URL", "http://127.0.0.1:8080/", 1);
    // Without a third argument the base comes from the setting, whose closing slash must not
    // double the one before t/p.
    EXPECT_EQ(tmdb_image_url("/a.png", "w342"), "http://127.0.0.1:8080/t/p/w342/a.png");
    EXPECT_EQ(tmdb_image_url("http://127.0.0.1:8080/t/p/original/a.png", "w342"),
              "http://127.0.0.1:8080/t/p/w342/a.png");
    // Now that the service has moved, the public host counts as foreign and its address keeps its
    // size.
    EXPECT_EQ(tmdb_image_url("https://image.tmdb.org/t/p/original/a.png", "w342"),
              "https://image.tmdb.org/t/p/original/a.png");
    ::unsetenv("QUIVERLY_TMDB_IMAGE_URL");

    using Sizes = std::pair<std::string, std::string>;
    // The pair is the low and the high size. An episode's backdrop gets smaller ones than a
    // film's, the image type is matched whatever its case, and a type without a rule, such as
    // banner, still gets a pair.
    EXPECT_EQ(image_variant_sizes("episode", "backdrop"), (Sizes{"w300", "w500"}));
    EXPECT_EQ(image_variant_sizes("movie", "Backdrop"), (Sizes{"w780", "w1280"}));
    EXPECT_EQ(image_variant_sizes("movie", "profile"), (Sizes{"w185", "h632"}));
    EXPECT_EQ(image_variant_sizes("episode", "clearlogo"), (Sizes{"w500", "w780"}));
    EXPECT_EQ(image_variant_sizes("episode", "poster"), (Sizes{"w342", "w500"}));
    EXPECT_EQ(image_variant_sizes("movie", "banner"), (Sizes{"w342", "w780"}));

    const auto alien = item(m_films, "movie", "Alien");
    image(alien, "backdrop", "https://image.tmdb.org/t/p/original/b.jpg");
    image(alien, "poster", "https://elsewhere.example/p.jpg");
    const auto file = build();
    // The backdrop is on the image service and gets two sizes. The poster is elsewhere, so its low
    // and high address both repeat the original and neither is left empty.
    EXPECT_EQ(
        strings(file,
                "SELECT image_type, original_url, low_url, high_url FROM qv_app_image_variants ORDER BY id"),
        (std::vector<std::string>{
            "backdrop|https://image.tmdb.org/t/p/original/b.jpg|https://image.tmdb.org/t/p/w780/b.jpg|"
            "https://image.tmdb.org/t/p/w1280/b.jpg",
            "poster|https://elsewhere.example/p.jpg|https://elsewhere.example/p.jpg|"
            "https://elsewhere.example/p.jpg"}));
}

TEST_F(TvAppTables, AnImageKnownOnlyByItsLocalFileHasNoAddress)
{
    const auto alien = item(m_films, "movie", "Alien");
    // Sets the local path and no address. That path means nothing on another device, so it must
    // not end up in the card or in the variants.
    exec("INSERT INTO media_images (item_id, type, local_path, created_at) VALUES (" + std::to_string(alien) +
         ", 'poster', '" + (root() / "media_cache" / "images" / "a.jpg").string() + "', 'x')");
    const auto file = copy();
    ASSERT_TRUE(prepare_tv_snapshot(file, "full").ok());
    EXPECT_EQ(scalar(file, "SELECT COALESCE(main_poster, '<null>') FROM qv_app_media_cards"), "<null>");
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM qv_app_image_variants"), "0");
}

TEST_F(TvAppTables, TrailerAndThemeChoice)
{
    // The key spells out type, language, size and site, so an expected key tells which entry was
    // chosen.
    const auto video = [](std::string site,
                          std::string type,
                          bool official,
                          std::string lang,
                          int size,
                          std::string name = "v") {
        return json{{"site", site},
                    {"type", type},
                    {"official", official},
                    {"iso_639_1", lang},
                    {"size", size},
                    {"key", type + lang + std::to_string(size) + site},
                    {"name", name}};
    };
    json extra{{"videos",
                json::array({video("YouTube", "Teaser", true, "it", 1080),
                             video("YouTube", "Trailer", false, "en", 720)})}};
    // The type weighs most: an unofficial English trailer of 720 beats an official Italian teaser
    // of 1080.
    EXPECT_EQ(choose_tmdb_video(extra)["key"], "Traileren720YouTube");
    extra["videos"] = json::array(
        {video("YouTube", "Trailer", true, "it", 720), video("YouTube", "Trailer", true, "it", 1080)});
    // With everything else equal the larger size wins, although it comes second in the list.
    EXPECT_EQ(choose_tmdb_video(extra)["key"], "Trailerit1080YouTube");
    extra["videos"] = json::array({video("Vimeo", "Trailer", true, "it", 2160)});
    // An entry on another site doesn't count, however good its type, language and size, and the
    // result is empty.
    EXPECT_TRUE(choose_tmdb_video(extra).empty());
    extra["videos"] = json::array(
        {video("YouTube", "Trailer", true, "it", 1080), video("YouTube", "Teaser", true, "it", 1080)});
    // With the flag set a theme is wanted, and an ordinary trailer or teaser is no substitute for
    // one.
    EXPECT_TRUE(choose_tmdb_video(extra, true).empty());
    extra["videos"].push_back(video("YouTube", "Clip", false, "", 1, "Sigla iniziale"));
    // Chosen although it is unofficial, has no language and is of size 1, because the better
    // entries aren't themes.
    EXPECT_EQ(choose_tmdb_video(extra, true)["name"], "Sigla iniziale");
    // A videos value that isn't a list, or none at all, gives an empty result and no exception.
    EXPECT_TRUE(choose_tmdb_video(json{{"videos", "none"}}).empty());
    EXPECT_TRUE(choose_tmdb_video(json::object()).empty());
}

TEST_F(TvAppTables, ClearLogoBackfill)
{
    // Italian with an average of 1.0 stands against English with 9.0 from 100 votes, so language
    // has to outweigh votes. The Italian entry also lacks a vote count, which must be tolerated.
    const json italian_vs_english{
        {"logo_images",
         json::array(
             {json{{"file_path", "/en.png"}, {"iso_639_1", "en"}, {"vote_average", 9.0}, {"vote_count", 100}},
              json{{"file_path", "/it.svg?x=1"}, {"iso_639_1", "it"}, {"vote_average", 1.0}}})}};
    // The list may also be called logos. The entry without a language has to beat the French one,
    // and its path has no extension.
    const json none_vs_french{{"logos",
                               json::array({json{{"file_path", "/fr.png"}, {"iso_639_1", "fr"}},
                                            json{{"file_path", "/none"}, {"iso_639_1", ""}}})}};
    const auto a = item(m_films, "movie", "L'Avventura: Uno!");
    metadata(a, "tmdb", italian_vs_english);
    // The same candidates from a second provider must not lead to a second logo for this film.
    metadata(a, "nfo", italian_vs_english);
    const auto b = item(m_films, "movie", "B");
    metadata(b, "tmdb", none_vs_french);
    const auto c = item(m_films, "movie", "C");
    metadata(c, "tmdb", italian_vs_english);
    // A plain logo of its own is enough to keep the backfill away from this film.
    image(c, "logo", "https://img/own.png");
    SnapshotStats stats;
    const auto file = build(&stats);
    EXPECT_EQ(stats.at("clearlogos_backfilled"), 2);
    // The file name is made from the title: a run of other characters becomes one underscore and
    // none is left at the end, so L'Avventura: Uno! gives L_Avventura_Uno. The extension is read
    // from the path before the query, svg here, and is png where the path has none. The address
    // itself keeps its query.
    EXPECT_EQ(strings(file,
                      "SELECT item_id, url_original, desired_file_name, source_type, upload_status, provider"
                      " FROM media_images WHERE type = 'clearlogo' ORDER BY item_id"),
              (std::vector<std::string>{
                  std::to_string(a) +
                      "|https://image.tmdb.org/t/p/original/it.svg?x=1|L_Avventura_Uno.clearlogo.svg|"
                      "remote_url|uploaded|tmdb",
                  std::to_string(b) +
                      "|https://image.tmdb.org/t/p/original/none|B.clearlogo.png|remote_url|uploaded|tmdb"}));
    // The card already shows the new logo, so the backfill has to run before the cards are built.
    EXPECT_EQ(scalar(file, "SELECT main_logo FROM qv_app_media_cards WHERE item_id = " + std::to_string(a)),
              "https://image.tmdb.org/t/p/original/it.svg?x=1");
}

TEST_F(TvAppTables, DetailPayloadPrefersLaterProviders)
{
    const auto a = item(m_films, "movie", "A");
    metadata(a,
             "tmdb",
             json{{"content_rating", "T"},
                  {"status", "Released"},
                  {"vote_count", 0},
                  {"videos",
                   json::array({json{
                       {"site", "YouTube"}, {"key", "k1"}, {"type", "Trailer"}, {"name", "Trailer 1"}}})}});
    metadata(a, "nfo", json{{"content_rating", "VM14"}, {"theme_url", "https://t/theme.mp3"}});
    // This film gets nfo before tmdb, the other one tmdb before nfo; the provider must come out as
    // tmdb both times, whatever the order of insertion.
    const auto b = item(m_films, "movie", "B");
    metadata(b, "nfo", json{{"content_rating", "VM18"}});
    metadata(b, "tmdb", json{{"imdb_id", "tt1"}});
    exec("UPDATE media_metadata SET overview = provider || '-overview', rating = 7.5");
    const auto file = build();
    // Provider and overview are those of tmdb, but in the merged extras VM14 from nfo replaces T,
    // while values nfo lacks, such as the status, remain. A vote count of 0 is kept as a value,
    // and a video named Trailer 1 doesn't serve as a theme. An unexpected NULL in any joined
    // column would turn the whole text into <null>.
    EXPECT_EQ(
        scalar(file,
               "SELECT provider || '|' || overview || '|' || content_rating || '|' || status || '|' ||"
               " vote_count || '|' || trailer_youtube_key || '|' || trailer_name || '|' || theme_audio_url"
               " || '|' || COALESCE(theme_youtube_key, '<null>') || '|' || rating"
               " FROM qv_app_detail_payload WHERE item_id = " +
                   std::to_string(a)),
        "tmdb|tmdb-overview|VM14|Released|0|k1|Trailer 1|https://t/theme.mp3|<null>|7.5");
    // The rating exists in the nfo row alone and the IMDb id in the tmdb row alone, so the payload
    // has to draw on both; a value neither has stays NULL.
    EXPECT_EQ(scalar(file,
                     "SELECT provider || '|' || content_rating || '|' || imdb_id || '|' ||"
                     " COALESCE(homepage, '<null>') FROM qv_app_detail_payload WHERE item_id = " +
                         std::to_string(b)),
              "tmdb|VM18|tt1|<null>");
}

TEST_F(TvAppTables, JsonDict)
{
    // An object passes through, and a string is parsed as JSON text, the form in which extra_json
    // is stored. Whatever doesn't end in an object, be it null, empty or malformed text, an array
    // or a number, becomes an empty object, so a caller can look up keys without checking the type
    // or catching a parse error.
    EXPECT_EQ(json_dict(json{{"a", 1}}), (json{{"a", 1}}));
    EXPECT_EQ(json_dict(json()), json::object());
    EXPECT_EQ(json_dict(json("")), json::object());
    EXPECT_EQ(json_dict(json("{\"a\":1}")), (json{{"a", 1}}));
    EXPECT_EQ(json_dict(json("[1]")), json::object());
    EXPECT_EQ(json_dict(json("{not json")), json::object());
    EXPECT_EQ(json_dict(json(5)), json::object());
}

} // namespace
} // namespace qv::media::publishing
