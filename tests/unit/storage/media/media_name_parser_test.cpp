// Titles, catalogue keys and the reading of episode, movie, season, album and track names.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/media/media_name_parser.h"

namespace qv::storage::media {
namespace {

using Folders = std::vector<std::string>;

TEST(MediaNameParser, CleanTitleTable)
{
    // Dots, underscores and spaced hyphens turn into single spaces, while a hyphen inside a word
    // stays, as in "x264-GRP". Quality words such as 1080p go even outside brackets. A filled
    // square group goes whatever it says, but a round one only when it holds release information,
    // so "(1999)" stays. A year without brackets is ordinary title text.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"Night.Train.2010.1080p.BluRay.x264-GRP.mkv", "Night Train 2010 x264-GRP"},
        {"Blue.Harbor.(1999).[Remux].mkv", "Blue Harbor (1999)"},
        {"Movie (BDRip 1080p) ITA ENG.avi", "Movie"},
        {"Mr. Fox", "Mr Fox"},
        {"Show - Pilot", "Show Pilot"},
        {"Show_Name [GROUP] (WEBRip) - S01E01.mp4", "Show Name S01E01"},
        {"Notes.txt", "Notes txt"},             // not a media extension: the suffix stays
        {"Web Developer.mkv", "Web Developer"}, // "web" is release information only inside brackets
        {"Film [] (Director's Cut)", "Film [] (Director's Cut)"}, // empty brackets and plain groups stay
        {"  -_Title_-  ", "Title"},
        {"", ""},
    };

    for (const auto& c : cases)
        EXPECT_EQ(clean_title(c.in), c.out) << c.in;
}

TEST(MediaNameParser, CatalogKeyTable)
{
    // Keys are for comparing: accents and case are folded, and a year in round brackets is
    // dropped, so "Show (2019)" and "Show" meet in one key. An apostrophe vanishes without leaving
    // a gap ("L'Été" gives "lete"), while a hyphen becomes a space. A year in square brackets
    // stays as a word. The Cyrillic title leaves an empty key, so an empty key doesn't identify a
    // title.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"L'Été (2019) – Part II", "lete part ii"},
        {"Café", "cafe"},
        {"cafe", "cafe"},
        {"Show (2019)", "show"},
        {"Show", "show"},
        {"Show [2019]", "show 2019"},
        {"Don\u2019t  Look-Up (2021) Extended", "dont look up extended"},
        {"Year (1899)", "year 1899"}, // outside 1900-2099 the year stays
        {"Война и мир", ""},
    };

    for (const auto& c : cases)
        EXPECT_EQ(normalize_catalog_key(c.in), c.out) << c.in;
}

TEST(MediaNameParser, StrictTitleYearAndSeasonFolderTables)
{
    // Only a year in round brackets at the very end counts as the year. In "Lake [2017]" the group
    // is cleaned away and no year is reported; in "Lake (2017) - Extra" the year is not last, so
    // it stays in the title.
    const struct
    {
        const char* in;
        const char* title;
        std::optional<int> year;
    } splits[] = {
        {"Lake.(2017)", "Lake", 2017},
        {"Lake [2017]", "Lake", std::nullopt},
        {"Lake (2017) - Extra", "Lake (2017) Extra", std::nullopt},
        {"Night Train (2010)", "Night Train", 2010},
        {"", "", std::nullopt},
    };

    for (const auto& c : splits) {
        const auto [title, year] = split_strict_title_year(c.in);
        EXPECT_EQ(title, c.title) << c.in;
        EXPECT_EQ(year, c.year) << c.in;
    }

    // The folder name has to fit as a whole. Quality tags may follow the number, but "Season 1.5"
    // and "Season 1 (2019)" have a rest that doesn't fit and give no season. After the long words
    // a separator is optional ("season10"), while the short "S" needs its digits directly behind
    // it.
    const struct
    {
        const char* in;
        std::optional<int> season;
    } seasons[] = {
        {"Season.01", 1},
        {"Stagione 1 - 720p", 1},
        {"Season 01 [1080p]", 1},
        {"S02", 2},
        {"season10", 10},
        {"Specials", std::nullopt},
        {"S 1", std::nullopt},
        {"Season 1.5", std::nullopt},
        {"Season 1 (2019)", std::nullopt},
        {"", std::nullopt},
    };

    for (const auto& c : seasons)
        EXPECT_EQ(season_number_from_folder(c.in), c.season) << c.in;
}

TEST(MediaNameParser, FileNameTable)
{
    const struct
    {
        const char* name;
        // An input together with the name; the fields from type on are what the parser must
        // return. The library alone doesn't settle the type: a .flac is a track even in a movie
        // library, yet a video in a series library, where its leading "03" also stays in the
        // title.
        const char* library;
        const char* type;
        const char* title;
        // The season is padded to two digits and the episode to three, so that plain text order is
        // also episode order: "S01E002" comes before "S01E101", which "S01E2" would not.
        const char* sort_title;
        // An empty value is an expectation too: the parser must report nothing. "S01E02.mkv" has
        // no series name before the pattern, so it is a plain video without season or episode.
        // With "S01E02E03" only the first episode number is kept.
        std::optional<int> season;
        std::optional<int> episode;
        std::optional<std::string> series;
        std::optional<int> year;
    } cases[] = {
        {"Show.Name.S01E02.Title.mkv",
         "series",
         "episode",
         "Title",
         "Show Name S01E002",
         1,
         2,
         "Show Name",
         {}},
        {"Show Name - S01 E02.mkv",
         "series",
         "episode",
         "Episodio 02",
         "Show Name S01E002",
         1,
         2,
         "Show Name",
         {}},
        {"Show Name 1x02 Title.mkv",
         "series",
         "episode",
         "Title",
         "Show Name S01E002",
         1,
         2,
         "Show Name",
         {}},
        {"Show S01E02E03.mkv", "series", "episode", "Episodio 02", "Show S01E002", 1, 2, "Show", {}},
        {"Show (2010) - S01E02 - Pilot.mkv",
         "series",
         "episode",
         "Pilot",
         "Show S01E002",
         1,
         2,
         "Show",
         2010},
        {"Dr_Who 10x101 The End.mp4",
         "series",
         "episode",
         "The End",
         "Dr Who S10E101",
         10,
         101,
         "Dr Who",
         {}},
        {"S01E02.mkv", "series", "video", "S01E02", "S01E02", {}, {}, {}, {}},
        {"03 - Blue Moon.flac", "series", "video", "03 Blue Moon", "03 Blue Moon", {}, {}, {}, {}},
        {"03 - Blue Moon.flac", "music", "track", "Blue Moon", "Blue Moon", {}, {}, {}, {}},
        {"03 - Blue Moon.flac", "movie", "track", "Blue Moon", "Blue Moon", {}, {}, {}, {}},
        {"1234 Song.mp3", "music", "track", "1234 Song", "1234 Song", {}, {}, {}, {}},
        {"IMG_0001.JPG", "photos", "photo", "IMG 0001", "IMG 0001", {}, {}, {}, {}},
        {"Clip.mp4", "photos", "video", "Clip", "Clip", {}, {}, {}, {}},
        {"Night Train (2010) - Extended.mkv",
         "movie",
         "movie",
         "Night Train",
         "Night Train",
         {},
         {},
         {},
         2010},
        {"Night.Train.2010.mkv", "movie", "movie", "Night Train 2010", "Night Train 2010", {}, {}, {}, {}},
        {"Night.Train.(2010).mkv", "other", "movie", "Night Train", "Night Train", {}, {}, {}, 2010},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.library) + " " + c.name);
        const auto parsed = parse_media_name(c.name, c.library);
        EXPECT_EQ(parsed.type, c.type);
        EXPECT_EQ(parsed.title, c.title);
        EXPECT_EQ(parsed.sort_title, c.sort_title);
        EXPECT_EQ(parsed.season_number, c.season);
        EXPECT_EQ(parsed.episode_number, c.episode);
        EXPECT_EQ(parsed.series_title, c.series);
        EXPECT_EQ(parsed.year, c.year);
        // original_title is checked both ways: movies and episodes must have one, and the other
        // types must not.
        const bool titled = parsed.type == "movie" || parsed.type == "episode";
        EXPECT_EQ(parsed.original_title.has_value(), titled);
        // The guard keeps an empty optional from being dereferenced after the check above has
        // failed, since EXPECT_EQ doesn't stop the test.
        if (titled) {
            EXPECT_EQ(*parsed.original_title, c.title);
        }
    }

    // A name without a pattern falls back to its folder's name.
    EXPECT_EQ(parse_media_name("[x].mkv", "movie", "Alien (1979)").title, "Alien (1979)");
    // The file name has no episode pattern, so in a series library the folder alone supplies the
    // sort title.
    EXPECT_EQ(parse_media_name("Holiday.mkv", "series", "Trips").sort_title, "Trips");
    // An episode always carries its year key; a movie without a year has none.
    EXPECT_TRUE(parse_media_name("Show S01E02.mkv", "series").year_set);
    // Here 2010 has no brackets, so it belongs to the title and isn't a year.
    EXPECT_FALSE(parse_media_name("Night.Train.2010.mkv", "movie").year_set);
}

TEST(MediaNameParser, EpisodeTitleFallback)
{
    // A title part that cleans to nothing (quality tags, separators) is no title: "Episodio NN" stands in.
    const struct
    {
        const char* name;
        const char* title;
    } cases[] = {
        {"Show.Name.S01E02.1080p.mkv", "Episodio 02"},
        {"Show Name - S01E07 - .mkv", "Episodio 07"},
        {"Show.Name.S01E02.Title.1080p.mkv", "Title"},
        {"Show.Name.S02E10.mkv", "Episodio 10"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_media_name(c.name, "series");
        EXPECT_EQ(parsed.type, "episode");
        EXPECT_EQ(parsed.title, c.title);
        EXPECT_EQ(parsed.original_title, std::optional<std::string>(c.title));
    }
}

TEST(MediaNameParser, FolderTreeTable)
{
    const struct
    {
        const char* name;
        const char* library;
        // Outermost folder first. With a season folder in the list, the nearest named folder
        // before it is the series, even if more folders follow: {" ", "Lost (2004)", "Stagione 1",
        // "Extra"} gives "Lost". Without one, the innermost folder counts, so {"Lost (2004)",
        // "Extra"} gives "Extra" and loses the year. A season folder with nothing before it serves
        // as the series name too.
        Folders folders;
        const char* type;
        const char* title;
        // Built from the folder's series name and the final season. An episode without a known
        // number gets 000, as in "Show S01E000".
        const char* sort_title;
        // The season folder outranks the file name: "Show.S02E05.mkv" in "Stagione 3" is season 3,
        // while the episode number still comes from the file.
        std::optional<int> season;
        std::optional<int> episode;
        std::optional<std::string> series;
        // For a movie the folder gives the title, and the file name can still supply the year:
        // "Night Train (2010).mkv" in "Film" becomes "Film" with 2010. For a series the year comes
        // from the series folder.
        std::optional<int> year;
    } cases[] = {
        {"Show.S02E05.mkv",
         "series",
         {"Other Name", "Stagione 3"},
         "episode",
         "Episodio 05",
         "Other Name S03E005",
         3,
         5,
         "Other Name",
         {}},
        {"S01E02.mkv",
         "series",
         {"Show", "Season 1"},
         "episode",
         "S01E02",
         "Show S01E000",
         1,
         {},
         "Show",
         {}},
        {"S01E02.mkv", "series", {}, "video", "S01E02", "S01E02", {}, {}, {}, {}},
        {"Show S01E02.mkv",
         "series",
         {"Season 2"},
         "episode",
         "Episodio 02",
         "Season 2 S02E002",
         2,
         2,
         "Season 2",
         {}},
        {"Show S01E02.mkv",
         "series",
         {"Lost (2004)"},
         "episode",
         "Episodio 02",
         "Lost S01E002",
         1,
         2,
         "Lost",
         2004},
        {"Show S01E02.mkv",
         "series",
         {"Lost (2004)", "Extra"},
         "episode",
         "Episodio 02",
         "Extra S01E002",
         1,
         2,
         "Extra",
         {}},
        {"Show S01E02.mkv",
         "series",
         {" ", "Lost (2004)", "Stagione 1", "Extra"},
         "episode",
         "Episodio 02",
         "Lost S01E002",
         1,
         2,
         "Lost",
         2004},
        {"Night Train (2010) - Extended.mkv",
         "movie",
         {},
         "movie",
         "Night Train",
         "Night Train",
         {},
         {},
         {},
         2010},
        {"Night.Train.2010.mkv",
         "movie",
         {"Night Train (2010)"},
         "movie",
         "Night Train",
         "Night Train",
         {},
         {},
         {},
         2010},
        {"Night Train (2010).mkv", "movie", {"Film"}, "movie", "Film", "Film", {}, {}, {}, 2010},
        {"Song.flac", "music", {"Album"}, "track", "Song", "Song", {}, {}, {}, {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.library) + " " + c.name);
        const auto parsed = parse_media_from_folder_tree(c.name, c.library, c.folders);
        EXPECT_EQ(parsed.type, c.type);
        EXPECT_EQ(parsed.title, c.title);
        EXPECT_EQ(parsed.sort_title, c.sort_title);
        EXPECT_EQ(parsed.season_number, c.season);
        EXPECT_EQ(parsed.episode_number, c.episode);
        EXPECT_EQ(parsed.series_title, c.series);
        EXPECT_EQ(parsed.year, c.year);
    }

    const auto in_season =
        parse_media_from_folder_tree("Show.S02E05.mkv", "series", {"Other Name", "Stagione 3"});
    // The folder_ fields say which folders were used, so the season keeps its folder's wording,
    // "Stagione 3", and not just the number.
    EXPECT_EQ(in_season.folder_series_title, "Other Name");
    EXPECT_EQ(in_season.folder_season_title, "Stagione 3");
    // A series entry leaves the movie folder empty; the next check shows the field filled for a
    // movie.
    EXPECT_FALSE(in_season.folder_movie_title);
    EXPECT_EQ(parse_media_from_folder_tree("x.mkv", "movie", {"Film"}).folder_movie_title, "Film");
}

TEST(MediaNameParser, AlbumFolderTable)
{
    const struct
    {
        const char* in;
        const char* title;
        // A group of digits in square brackets is the album id unless it reads as a year: of
        // [111776063] and [2019], the first is the id and the second the year.
        std::optional<std::string> id;
        // Unlike split_strict_title_year, the album parser takes a year from square brackets as
        // well as round ones, and it need not stand last.
        std::optional<int> year;
        std::vector<std::string> flags;
    } cases[] = {
        {"Album [111776063] [2019]", "Album", "111776063", 2019, {}},
        {"[E][M] Album Name [111776063] [2019] [AE]", "Album Name", "111776063", 2019, {"E", "M", "A"}},
        {"[AE] Album", "Album", {}, {}, {"AE"}},
        {"Album (2019) FLAC 320kbps", "Album", {}, 2019, {}},
        {"Album 24bit-96kHz", "Album", {}, {}, {}},
        {"Album [1999] [2001] [12345] [67890]", "Album", "67890", 2001, {}}, // later groups win
        {"[2019]", "", {}, 2019, {}}, // nothing left, and the cleaned name is empty too
        {"", "", {}, {}, {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto album = parse_music_album_folder(c.in);
        EXPECT_EQ(album.title, c.title);
        EXPECT_EQ(album.tidal_album_id, c.id);
        EXPECT_EQ(album.year, c.year);
        EXPECT_EQ(album.quality_flags, c.flags);
    }
    // raw loses only the blanks around it; the groups stay, so the folder's own wording remains
    // available beside the cleaned title.
    EXPECT_EQ(parse_music_album_folder("  Album [2019] ").raw, "Album [2019]");
}

TEST(MediaNameParser, TrackFileTable)
{
    const struct
    {
        const char* in;
        const char* title;
        // A missing artist is an empty string, whereas a missing track number is an empty
        // optional.
        const char* artist;
        // "2.05." is disc 2, track 5. A three-digit "101" stays track 101 and is not split into
        // disc 1 and track 01.
        std::optional<int> track;
        // Falls back to 1 when the name gives no disc, even for an empty name.
        int disc;
    } cases[] = {
        {"01 - Artist - Title.flac", "Title", "Artist", 1, 1},
        {"2.05. Artist - Song.flac", "Song", "Artist", 5, 2},
        {"07 Song-Name.mp3", "Name", "Song", 7, 1},
        {"101 - Title.flac", "Title", "", 101, 1},
        {"Just A Song.mp3", "Just A Song", "", {}, 1},
        {"05 - 1080p.flac", "1080p", "", 5, 1}, // cleaning leaves nothing: the raw title stays
        {"", "", "", {}, 1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Between artist and title a hyphen without spaces is enough, so "07 Song-Name.mp3" gives
        // the artist "Song" and the title "Name".
        const auto track = parse_music_track_file(c.in);
        EXPECT_EQ(track.title, c.title);
        EXPECT_EQ(track.artist, c.artist);
        EXPECT_EQ(track.track_number, c.track);
        EXPECT_EQ(track.disc_number, c.disc);
    }
}

TEST(MediaNameParser, SidecarFileNameTable)
{
    // The part before the extension is copied as it stands, so "(2010)" is not cleaned away and
    // the picture's name still matches its media file. Type and suffix are lower-cased,
    // "clearlogo" is written as "image", and the unsupported ".gif" turns into ".jpg" while ".png"
    // and ".webp" stay.
    const struct
    {
        const char* name;
        const char* type;
        const char* suffix;
        const char* out;
    } cases[] = {
        {"Movie (2010).mkv", "poster", ".JPG", "Movie (2010)-poster.jpg"},
        {"Title.mkv", "clearlogo", ".png", "Title-image.png"},
        {"Title.mkv", "Backdrop", ".gif", "Title-backdrop.jpg"},
        {"Title.mkv", "cover", ".webp", "Title-cover.webp"},
    };

    for (const auto& c : cases)
        EXPECT_EQ(media_sidecar_file_name(c.name, c.type, c.suffix), c.out) << c.name;
    // Without a suffix argument the name ends in ".jpg".
    EXPECT_EQ(media_sidecar_file_name("Title.mkv", "thumb"), "Title-thumb.jpg");
}

TEST(MediaNameParser, OddInputsNeverFail)
{
    // A very long run of separators shows that the patterns cope with the length as well as with
    // the empty result.
    const std::string dots(10000, '.');
    // The bytes are not valid UTF-8. A hex escape takes in every hex digit that follows it, so the
    // space after \xfe and the dot after \xc3 also mark where each escape ends.
    const std::string invalid = "Show\xff\xfe S01E02 \xc3.mkv";
    const std::vector<std::string> inputs = {"", "   \t ", invalid, dots, dots + " S01E02", "\xe0\x80\x80"};

    for (const auto& in : inputs) {
        // The trace shows the length and not the text, which may be 10000 dots or unprintable
        // bytes.
        SCOPED_TRACE(in.size());
        (void)clean_title(in);
        (void)normalize_catalog_key(in);
        (void)split_strict_title_year(in);
        // Even the inputs that contain "S01E02" give no season, because a season folder must match
        // as a whole. The calls with a discarded result only have to return: GoogleTest reports an
        // exception that escapes as a failure.
        EXPECT_FALSE(season_number_from_folder(in));
        for (const char* library : {"series", "movie", "music", "photos"}) {
            (void)parse_media_name(in, library, in);
            (void)parse_media_from_folder_tree(in, library, {in, in});
        }
        (void)parse_music_album_folder(in);
        (void)parse_music_track_file(in);
        (void)media_sidecar_file_name(in, in, in);
    }
    EXPECT_EQ(clean_title(dots), "");
    // Nothing in the name fits a pattern, and a series library then falls back to "video".
    EXPECT_EQ(parse_media_name(dots, "series").type, "video");
    // Broken bytes before the pattern must not hide the episode number behind them.
    EXPECT_EQ(parse_media_name(invalid, "series").episode_number, 2);
    const auto blank = parse_media_name("", "movie");
    // With no name or extension to go by, the movie library still decides the type, and the title
    // stays empty instead of being made up.
    EXPECT_EQ(blank.type, "movie");
    EXPECT_EQ(blank.title, "");
    EXPECT_FALSE(blank.year);
    EXPECT_FALSE(blank.season_number);
}

} // namespace
} // namespace qv::storage::media
