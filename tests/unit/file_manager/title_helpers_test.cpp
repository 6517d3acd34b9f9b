// Titles, years, show information and episode prefixes read out of names.

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "file_manager/organiser/title_helpers.h"
#include "storage/media/media_name_parser.h"

namespace qv::file_manager::organiser {
namespace {

TEST(TitleHelpers, StrictTitleAndYearTable)
{
    const struct
    {
        const char* in;
        const char* title;
        std::optional<std::string> year;
    } cases[] = {
        {"Mr. Robot (2015)", "Mr Robot", "2015"}, // a dot before other text is no extension
        {"The.Matrix.(1999).mkv", "The Matrix", "1999"},
        {"Show (2010) - Extra", "Show", "2010"},
        {"Show (2010) Extra", "Show (2010) Extra", std::nullopt},
        {"Old (1899)", "Old (1899)", std::nullopt},
        {"  __Dune_(2021)__ ", "Dune", "2021"},
        {"notes.txt", "notes txt", std::nullopt},
    };

    for (const auto& c : cases) {
        const auto [title, year] = split_title_year_strict(c.in);
        EXPECT_EQ(title, c.title) << c.in;
        EXPECT_EQ(year, c.year) << c.in;
    }
    EXPECT_EQ(format_title_year("Show", " 2010 "), "Show (2010)");
    EXPECT_EQ(format_title_year("Show.Name", ""), "Show Name");
}

TEST(TitleHelpers, KeysAndFolderNames)
{
    EXPECT_EQ(series_merge_name_key("Café Ünïcode ß (2001)"), "cafe unicode ss");
    EXPECT_EQ(series_merge_name_key("Café Ünïcode ß (2001)", false), "cafe unicode ss 2001");
    EXPECT_EQ(series_merge_name_key("L\u2019Été"), "lete");
    for (const char* title : {"Dune (1984)", "Mr. Robot", "Don't Look Up"})
        EXPECT_EQ(catalog_normalize_key(title), storage::media::normalize_catalog_key(title)) << title;
    EXPECT_EQ(series_merge_clean_folder_name(" /Show \t  Name-_/ "), "Show Name");
}

TEST(TitleHelpers, ShowInfoAndEpisodePrefixTable)
{
    const struct
    {
        const char* in;
        std::optional<std::pair<std::string, std::string>> info;
    } shows[] = {
        {"Dr. Who 10x01.mkv", std::pair<std::string, std::string>{"Dr  Who", "10"}},
        {"Show - S1E02.mkv", std::pair<std::string, std::string>{"Show", "01"}},
        {"Show.S01.E02E03.mkv", std::pair<std::string, std::string>{"Show", "01"}},
        {"Show 2010 - 101.mkv", std::nullopt},
        {"S01E01.mkv", std::nullopt},
    };

    for (const auto& c : shows)
        EXPECT_EQ(extract_show_info(c.in), c.info) << c.in;

    const struct
    {
        const char* in;
        const char* prefix; // nullptr: none
        const char* suffix;
        const char* extension;
    } prefixes[] = {
        {"Show (2010) - S01E02 - Pilot.mkv", "Show (2010)", "S01E02 - Pilot", ".mkv"},
        {"show.1 x 02 x 03.avi", "show", "1 x 02 x 03", ".avi"},
        {"S01E02.mkv", nullptr, nullptr, nullptr},
        {"Show - Pilot.mkv", nullptr, nullptr, nullptr},
        {"   ", nullptr, nullptr, nullptr},
    };

    for (const auto& c : prefixes) {
        const auto split = split_episode_file_prefix(c.in);
        ASSERT_EQ(split.has_value(), c.prefix != nullptr) << c.in;
        if (split) {
            EXPECT_EQ(split->prefix, c.prefix);
            EXPECT_EQ(split->suffix, c.suffix);
            EXPECT_EQ(split->extension, c.extension);
        }
    }
}

TEST(TitleHelpers, SeriesRenamePlanTable)
{
    const struct
    {
        const char* file;
        const char* source;
        const char* target;
        const char* logical; // nullptr: no plan
        const char* physical;
    } cases[] = {
        {"Show - S01E02.mkv", "Show", "Show (2010)", "Show (2010) - S01E02.mkv", "Show (2010) - S01E02.mkv"},
        {"show.S01E03.Pilot.mkv",
         "Show",
         "Show (2010)",
         "Show (2010) - S01E03.Pilot.mkv",
         "Show (2010) - S01E03.Pilot.mkv"},
        {"Show - S01E02.mkv.001",
         "Show",
         "Show (2010)",
         "Show (2010) - S01E02.mkv",
         "Show (2010) - S01E02.mkv.001"},
        {"Show (2010) - S01E02.mkv", "Show", "Show (2010)", nullptr, nullptr},
        {"Other - S01E02.mkv", "Show", "Show (2010)", nullptr, nullptr},
        {"Show - Pilot.mkv", "Show", "Show (2010)", nullptr, nullptr},
        {"Show - S01E02.mkv", " / ", "Show (2010)", nullptr, nullptr},
    };

    for (const auto& c : cases) {
        const auto plan = series_merge_file_rename_plan(c.file, "", "", c.source, c.target);
        ASSERT_EQ(plan.has_value(), c.logical != nullptr) << c.file;
        if (plan) {
            EXPECT_EQ(plan->new_logical_name, c.logical);
            EXPECT_EQ(plan->new_physical_name, c.physical);
        }
    }
    EXPECT_EQ(logical_name_from_physical_part("Show (2) - S01E02.mkv.002", "Show - S01E02.mkv"),
              "Show (2) - S01E02.mkv");
    EXPECT_EQ(logical_name_from_physical_part("a.mkv", ""), "a.mkv");
    EXPECT_EQ(logical_name_from_physical_part("a.mkv", "a.mkv"), "a.mkv");
}

} // namespace
} // namespace qv::file_manager::organiser

namespace qv::file_manager::organiser {
namespace {

TEST(TitleHelpers, LayoutTargetTable)
{
    const struct
    {
        const char* name;
        const char* caption;
        const char* type;
        const char* path; // " / "-joined, "" for none
        const char* merge_key;
        const char* source;
    } cases[] = {
        {"Show - S01E02.mkv", "", "show", "Show / Season 01", "show|show|", "filename"},
        {"Show (2010) - S01E02 - Pilot.mkv", "", "", "Show (2010) / Season 01", "show|show|2010", "filename"},
        {"Dr. Who 10x01.mkv", "", "SHOW ", "Dr Who / Season 10", "show|dr who|", "filename"},
        {"Show 2010 - 101.mkv", "", "show", "Show 2010 - 101", "show|show 2010 101|", "filename"},
        {"x.mkv",
         "Title: Show\nSeason: 2\nYear: 2011",
         "show",
         "Show (2011) / Season 02",
         "show|show|2011",
         "caption"},
        {"x.mkv", "title : Show\nseason: 123", "show", "Show / Season 123", "show|show|", "caption"},
        {"x.mkv", "Title: Show\nSeason: 2\nYear: 11", "show", "Show / Season 02", "show|show|", "caption"},
        {"x.mkv",
         "Title: Show (2009)\nSeason: 1\nYear: 1899",
         "show",
         "Show (2009) / Season 01",
         "show|show|2009",
         "caption"},
        {"x.mkv",
         "Note\nTitle: Other Show Season: 3",
         "show",
         "Other Show / Season 03",
         "show|other show|",
         "caption"},
        {"x.mkv", "Title: Mr. Robot (2015)", "movie", "Mr Robot (2015)", "movie|mr robot|2015", "caption"},
        {"x.mkv", "Title: Dune\nYear: 2021", "movie", "Dune (2021)", "movie|dune|2021", "caption"},
        {"x.mkv",
         "Original Title: Alien (1979) extended",
         "movie",
         "Alien (1979)",
         "movie|alien|1979",
         "caption"},
        {"The.Matrix.(1999).mkv", "", "movie", "The Matrix (1999)", "movie|the matrix|1999", "filename"},
        {"Show - S01E02.mkv", "", "movie", "Show - S01E02", "movie|show s01e02|", "filename"},
        {"Film.mkv.002", "FileName: Film.mkv", "movie", "Film", "movie|film|", "filename"},
        {"___.mkv", "", "movie", "", "", ""},
        {"Привет.mkv", "", "show", "", "", ""}, // the catalogue key of a Cyrillic title is empty
    };

    for (const auto& c : cases) {
        const auto target = parse_emby_unit_target(c.name, c.caption, "", c.type);
        if (std::string(c.path).empty()) {
            EXPECT_FALSE(target) << c.name;
            continue;
        }
        ASSERT_TRUE(target) << c.name << " / " << c.caption;
        std::string path;
        for (const auto& part : target->path)
            path += (path.empty() ? "" : " / ") + part;
        EXPECT_EQ(path, c.path) << c.name << " / " << c.caption;
        EXPECT_EQ(target->merge_key, c.merge_key) << c.name << " / " << c.caption;
        EXPECT_EQ(target->source, c.source) << c.name << " / " << c.caption;
        EXPECT_EQ(target->season_folder, target->path.size() == 2 ? target->path[1] : "") << c.name;
    }
    EXPECT_EQ(parse_emby_unit_target("Film.mkv.002", "FileName: Film.mkv", "", "movie")->original_name,
              "Film.mkv");
}

TEST(TitleHelpers, AllowedMediaExtensions)
{
    const std::set<std::string> none;
    for (const char* ext : {".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mpg", ".wmv", ".mpeg", ".webm"})
        EXPECT_TRUE(allowed_media_ext(ext, none)) << ext;
    for (const char* ext : {".ts", ".mp3", ".srt", "", "mkv"})
        EXPECT_FALSE(allowed_media_ext(ext, none)) << ext;

    const auto configured = normalize_media_exts({" MP4 ", "avi", "", "  "});
    EXPECT_EQ(configured, (std::set<std::string>{".avi", ".mp4"}));
    EXPECT_TRUE(allowed_media_ext(".mp4", configured));
    EXPECT_FALSE(allowed_media_ext(".mkv", configured)); // a list without .mkv rejects Matroska
}

} // namespace
} // namespace qv::file_manager::organiser
