/*
 * Checks how a media file name becomes a parsed record and how that record drives the manual
 * review of renames. The parsers turn a name into type, title, year, season and episode; the
 * series record then feeds a group hint, and the hint feeds the review key under which files are
 * collected. Stored overrides are looked up by the same style of key and laid over a parsed record
 * or a set of template values. The functions under test are free functions; the review items live
 * in a vector that the caller passes to every add call.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_manager/organiser/media_rename_parse.h"

namespace qv::file_manager::organiser::test {
namespace {

using nlohmann::json;

TEST(MediaReview, SeriesAndMovieParsing)
{
    struct Case
    {
        const char* name;
        const char* type;
        const char* series;
        std::int64_t season;
        std::int64_t episode;
        const char* title;
        const char* year;
    };

    // A year is split off when an episode marker is present, as in the second row. Without a
    // marker the name stays a "video" with season and episode 0, and "2010" remains part of the
    // title.
    const Case cases[] = {
        {"Show - S01E02 - Pilot.mkv", "episode", "Show", 1, 2, "Pilot", ""},
        {"Show.2010.S01E02.720p.mkv", "episode", "Show", 1, 2, "", "2010"},
        {"Anime - Ep. 12 - Title.mkv", "episode", "Anime", 0, 12, "Title", ""},
        {"Show 2x05 The Heist.mp4", "episode", "Show", 2, 5, "The Heist", ""},
        {"S01E05 - Title.mkv", "episode", "", 1, 5, "Title", ""},
        {"Some Film 2010.mkv", "video", "", 0, 0, "Some Film 2010", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = media_rename_parse_series(c.name);
        EXPECT_EQ(parsed.type, c.type) << c.name;
        EXPECT_EQ(parsed.series_title, c.series) << c.name;
        EXPECT_EQ(parsed.season_number, c.season) << c.name;
        EXPECT_EQ(parsed.episode_number, c.episode) << c.name;
        // An empty title in the table means "not checked". The other columns are compared even
        // when empty, so an empty year asserts that none was found.
        if (*c.title) {
            EXPECT_EQ(parsed.title, c.title) << c.name;
        }
        EXPECT_EQ(parsed.year, c.year) << c.name;
    }
    // The episode is padded to three digits and the season to two, so plain text order matches
    // number order: E002 sorts before E010 and E100.
    EXPECT_EQ(media_rename_parse_series("Show - S01E02 - Pilot.mkv").sort_title, "Show S01E002");

    // With no title after the number, one is made from it. A name without an episode marker gives
    // an empty optional, hence the assertion before the dereference.
    const auto episode = media_rename_parse_episode_from_filename("Anime - Ep. 12.mkv");
    ASSERT_TRUE(episode);
    EXPECT_EQ(episode->title, "Episodio 12");
    EXPECT_FALSE(media_rename_parse_episode_from_filename("Just a film.mkv"));

    // A trailing number in the year range is taken as the year even when it belongs to the title,
    // with or without parentheses.
    const auto movie = media_rename_parse_movie("Blade Runner 2049.mkv");
    EXPECT_EQ(movie.type, "movie");
    EXPECT_EQ(movie.title, "Blade Runner");
    EXPECT_EQ(movie.year, "2049");
    EXPECT_EQ(media_rename_parse_movie("Film (2010).mkv").year, "2010");
}

TEST(MediaReview, SmallReaders)
{
    using Split = std::pair<std::string, std::string>;
    EXPECT_EQ(media_rename_split_title_year_loose("Show 2010"), (Split{"Show", "2010"}));
    EXPECT_EQ(media_rename_split_title_year_loose("Blade Runner 2049"), (Split{"Blade Runner", "2049"}));
    // A name that is nothing but a year fills both halves, so the title does not end up empty.
    EXPECT_EQ(media_rename_split_title_year_loose("1917"), (Split{"1917", "1917"}));
    EXPECT_EQ(media_rename_split_title_year_loose("Show (2010)"), (Split{"Show", "2010"}));
    // Five digits in a row are not searched for a year inside them, so "2019" is not cut out of
    // "12019". Letters around four digits do not get in the way, as "x2010y" shows below.
    EXPECT_EQ(media_rename_split_title_year_loose("Room 12019"), (Split{"Room 12019", ""}));
    EXPECT_EQ(media_rename_year(" x2010y "), "2010");
    EXPECT_EQ(media_rename_year("1850"), "");
    EXPECT_EQ(media_rename_int_value(" 12 "), 12);
    // Text must be a number as a whole: "1x" gives the default 7, not 1.
    EXPECT_EQ(media_rename_int_value("1x", 7), 7);
    EXPECT_EQ(media_rename_int_value(nullptr, 7), 7);
}

TEST(MediaReview, KeysGroupEpisodesAndFallBackToShapesAndHashes)
{
    const auto show = media_rename_parse_series("Show - S01E02 - Pilot.mkv");
    const auto hint = media_rename_series_group_hint("Show - S01E02 - Pilot.mkv", show);
    EXPECT_EQ(hint, "title|show");
    // With a non-zero episode number the hint takes the place of the file name, so episodes with
    // the same hint share one key.
    EXPECT_EQ(media_rename_review_key("series", "Show - S01E02 - Pilot.mkv", "Show", 2, hint),
              "series_group|title|show");

    const auto nameless = media_rename_parse_series("S01E05 - Title.mkv");
    const auto shape = media_rename_series_group_hint("S01E05 - Title.mkv", nameless);
    // Without a series title the hint describes the layout of the name: digits become "x", so
    // "S02E07 - Title.mkv" would have the same shape. When the marker is all there is, as in the
    // next check, the hint is empty.
    EXPECT_EQ(shape, "shape|sxxexx title");
    EXPECT_EQ(media_rename_series_group_hint("S01E05.mkv", media_rename_parse_series("S01E05.mkv")), "");
    const auto key = media_rename_review_key("series", "S01E05.mkv", "", 5, "");
    EXPECT_TRUE(key.starts_with("series|") || key.starts_with("series_file|")) << key;

    // Without an episode number every file is its own item, keyed by a hash of its name.
    const auto a = media_rename_review_key("series", "Anime 01.mkv", "Anime", 0, "title|anime");
    const auto b = media_rename_review_key("series", "Anime 02.mkv", "Anime", 0, "title|anime");
    EXPECT_TRUE(a.starts_with("series_file|anime|")) << a;
    // The hash part is 12 characters long, and it alone tells the two files apart, since both have
    // the same title and hint.
    EXPECT_EQ(a.size(), std::string("series_file|anime|").size() + 12);
    EXPECT_NE(a, b);
    EXPECT_EQ(media_rename_review_key("movie", "Film.mkv", "Film", 0, ""), "movie|film");
    EXPECT_TRUE(media_rename_review_key("movie", "!!!", "", 0, "").starts_with("movie_file|"));
}

TEST(MediaReview, OverridesChangeOnlyAllowedFields)
{
    const json settings{
        {"metadata_overrides",
         {{"movie|film", {{"title", "Other"}, {"year", "in 2011"}, {"override_fields", {"year"}}}},
          {"series|show", {{"series_title", "Show"}, {"season", 3}, {"episode", "4"}, {"source", "manual"}}},
          {"bad", 5}}}};
    // The stored title "Other" is ignored because override_fields lists just the year, and "in
    // 2011" is reduced to its four digits.
    const auto only_year = media_rename_override_for_key(settings, "movie|film");
    auto movie = media_rename_parse_movie("Film.mkv");
    movie = media_rename_apply_override_to_parsed(movie, only_year, "movie");
    EXPECT_EQ(movie.title, "Film");
    EXPECT_EQ(movie.year, "2011");
    // An entry that is no object and an absent key both give an empty object, which can be applied
    // without a check and changes nothing.
    EXPECT_EQ(media_rename_override_for_key(settings, "bad"), json::object());
    EXPECT_EQ(media_rename_override_for_key(settings, "absent"), json::object());

    const auto full = media_rename_override_for_key(settings, "series|show");
    auto video = media_rename_parse_series("Show special.mkv");
    // With no override_fields the stored fields all apply. The number in text form, "4", is
    // converted, and the "video" becomes an "episode".
    video = media_rename_apply_override_to_parsed(video, full, "series");
    EXPECT_EQ(video.type, "episode");
    EXPECT_EQ(video.series_title, "Show");
    EXPECT_EQ(video.season_number, 3);
    EXPECT_EQ(video.episode_number, 4);

    const json values{{"media_type", "movie"}, {"movie_title", "Film"}, {"title", "Film"}, {"year", ""}};
    // The TMDB id is applied although override_fields names just the year, while the title
    // "Matrix" is held back. The id is written under several spellings so that templates can use
    // either.
    const auto tmdb = media_rename_apply_override_to_values(
        values, json{{"tmdb_id", "603"}, {"title", "Matrix"}, {"override_fields", {"year"}}});
    EXPECT_EQ(tmdb["tmdb"], "603");
    EXPECT_EQ(tmdb["tmdb_id"], "603");
    EXPECT_EQ(tmdb["tmdb_tag"], "{tmdb-603}");
    EXPECT_EQ(tmdb["tmdbTag"], "{tmdb-603}");
    EXPECT_EQ(tmdb["movie_title"], "Film");
    // The suffix is derived from the new year and brings its own leading blank and parentheses.
    const auto year = media_rename_apply_override_to_values(values, only_year);
    EXPECT_EQ(year["year_suffix"], " (2011)");
    EXPECT_EQ(media_rename_apply_override_to_values(values, json::object()), values);
}

TEST(MediaReview, MissingFieldsAndMergedItems)
{
    // A blank title and season 0 count as missing, while the text "2" is a valid episode. The
    // labels come in a fixed order: title, season, year.
    EXPECT_EQ(
        media_rename_missing_fields(json{{"series_title", " "}, {"season", 0}, {"episode", "2"}}, "series"),
        (std::vector<std::string>{"titolo serie", "stagione", "anno"}));
    EXPECT_EQ(media_rename_missing_fields(json{{"title", "F"}}, "movie", false), std::vector<std::string>{});
    EXPECT_EQ(media_rename_missing_fields(nullptr, "movie"),
              (std::vector<std::string>{"titolo film", "anno"}));

    // Entries with the same key are merged into one item. The movie has no missing fields, so it
    // adds nothing and the size stays 1.
    std::vector<MediaReviewItem> items;
    media_rename_add_review(
        items, "k", "series", "Show.S01E02.mkv", "A / Show.S01E02.mkv", "Show", "", 1, 2, {"anno"});
    media_rename_add_review(
        items, "k", "series", "Show.S02E01.mkv", "A / Show.S02E01.mkv", "Show", "", 2, 1, {"anno", ""});
    media_rename_add_review(items, "k", "series", "Show.S01E03.mkv", "x", "Show", "", 1, 3, {"stagione"});
    media_rename_add_review(items, "other", "movie", "Film.mkv", "x", "", "", 0, 0, {});
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items.front();
    EXPECT_EQ(item.count, 3);
    // Missing fields are joined without blanks or repeats, and episodes 2, 1, 3 come out sorted.
    EXPECT_EQ(item.missing_fields, (std::vector<std::string>{"anno", "stagione"}));
    EXPECT_EQ(item.season_values, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(item.episode_values, (std::vector<std::int64_t>{1, 2, 3}));
    // The files span seasons 1 and 2, so the single season ends at 0, while the name stays that of
    // the first file added.
    EXPECT_EQ(item.season, 0);
    EXPECT_EQ(item.original_name, "Show.S01E02.mkv");
    EXPECT_EQ(item.title, "Show");
    EXPECT_EQ(to_json(item)["missing_fields"], json({"anno", "stagione"}));
}

} // namespace
} // namespace qv::file_manager::organiser::test
