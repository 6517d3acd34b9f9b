// Titles, catalogue keys and the reading of episode, movie and track names.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "storage/media/media_name_parser.h"

namespace qv::storage::media {
namespace {

TEST(MediaNameParser, CleanTitleTable)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"The.Matrix.1999.1080p.BluRay.x264.mkv", "The Matrix 1999"},
        {"Mr. Robot (2015)", "Mr Robot (2015)"}, // no media extension: nothing after the dot is dropped
        {"Show_Name [GROUP] (WEBRip) - S01E01.mp4", "Show Name - S01E01"},
        {"Film (2010) HEVC ITA ENG.avi", "Film (2010)"},
        {"Notes.txt", "Notes txt"},
        {"  -_Title_-  ", "Title"},
        {"Web Developer.mkv", "Web Developer"}, // "web" is a tag only inside brackets
        {"", ""},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(clean_title(c.in), c.out) << c.in;
    }
}

TEST(MediaNameParser, CatalogKeyTable)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"Café Ünïcode ß (2001)", "cafe unicode ss"},
        {"L\u2019Été", "lete"},
        {"Don't  Look-Up (2021) Extended", "dont look up extended"},
        {"Year 1899 (1899)", "year 1899 1899"}, // outside 1900-2099 the year stays
        {"Война и мир", ""},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(normalize_catalog_key(c.in), c.out) << c.in;
    }
}

TEST(MediaNameParser, EpisodeForms)
{
    const struct
    {
        const char* name;
        int season;
        int episode;
        const char* title;
        const char* series;
        std::optional<int> year;
    } cases[] = {
        {"Show (2010) - S01E02 - Pilot.mkv", 1, 2, "Pilot", "Show", 2010},
        {"Show.Name.s2.e13.mkv", 2, 13, "Episodio 13", "Show Name", std::nullopt},
        {"Dr_Who 10x101 The End.mp4", 10, 101, "The End", "Dr Who", std::nullopt},
    };

    for (const auto& c : cases) {
        const auto parsed = parse_media_name(c.name, "series");
        EXPECT_EQ(parsed.type, "episode") << c.name;
        EXPECT_EQ(parsed.season_number, c.season) << c.name;
        EXPECT_EQ(parsed.episode_number, c.episode) << c.name;
        EXPECT_EQ(parsed.title, c.title) << c.name;
        EXPECT_EQ(parsed.original_title, c.title) << c.name;
        EXPECT_EQ(parsed.series_title, c.series) << c.name;
        EXPECT_EQ(parsed.year, c.year) << c.name;
    }
    const auto plain = parse_media_name("Holiday.Video.mkv", "series");
    EXPECT_EQ(plain.type, "video");
    EXPECT_EQ(plain.title, "Holiday Video");
    EXPECT_FALSE(plain.season_number);
}

TEST(MediaNameParser, MovieAndTrackForms)
{
    const auto movie = parse_media_name("Dune (2021) - Director's Cut.mkv", "movie");
    EXPECT_EQ(movie.type, "movie");
    EXPECT_EQ(movie.title, "Dune");
    EXPECT_EQ(movie.year, 2021);

    const auto no_year = parse_media_name("Dune.Part.Two.1080p.mkv", "movie");
    EXPECT_EQ(no_year.type, "movie");
    EXPECT_EQ(no_year.title, "Dune Part Two");
    EXPECT_FALSE(no_year.year);

    const auto from_folder = parse_media_name("[x].mkv", "movie", std::string_view("Alien (1979)"));
    EXPECT_EQ(from_folder.title, "Alien (1979)");

    for (const char* library : {"movie", "music", ""}) {
        const auto track = parse_media_name("03 - Blue Moon.flac", library);
        EXPECT_EQ(track.type, "track") << library;
        EXPECT_EQ(track.title, "Blue Moon") << library;
        EXPECT_EQ(track.sort_title, "Blue Moon") << library;
    }
    // A series library reads audio as any other file.
    EXPECT_EQ(parse_media_name("03 - Blue Moon.flac", "series").type, "video");
}

} // namespace
} // namespace qv::storage::media
