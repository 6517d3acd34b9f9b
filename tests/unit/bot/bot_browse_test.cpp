/*
 * Checks how the bot lists and searches an indexed folder tree. Each database test builds a small
 * tree with the inherited folder() and file() helpers, then calls the browse functions and
 * compares ids, names and counts. The index rows and the presets stored with add_folder are the
 * shared state, so both must be in place before the call they should affect. Listings also hand
 * out tokens for multi-part files, which the tests pass back to get the real parts. The last test
 * needs no rows and only checks how season numbers are read from names.
 */
#include <gtest/gtest.h>

#include "bot/library/browse.h"
#include "bot/ports/null_bot_services.h"
#include "storage/bot/bot_tree.h"
#include "support/must.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot::library {
namespace {

using qv::test::must;
namespace bot_store = storage::bot;

constexpr const char* kRoot = "0000000000";

class BotBrowse : public storage::bot::test_support::BotIndexTest
{
protected:
    // The presets live in the bot's own tables, which must exist before add_folder is called.
    // EXPECT is used because gtest's ASSERT macros do not work in a constructor.
    BotBrowse() { EXPECT_TRUE(bot_store::create_tables().ok()); }

    // Keeps the order of the rows, so comparing the result also checks the sorting.
    static std::vector<std::string> names(const std::vector<FileRow>& rows)
    {
        std::vector<std::string> out;
        for (const auto& row : rows)
            out.push_back(row.file_name);
        return out;
    }

    // Keeps the order of the results too; a test that does not care about ranking sorts the ids
    // first.
    static std::vector<std::string> folder_ids(const std::vector<SearchResult>& results)
    {
        std::vector<std::string> out;
        for (const auto& result : results)
            out.push_back(result.folder_id);
        return out;
    }

    /// A folder of `folders` subfolders and `files` files named f01.mkv ...
    void folder_with(const std::string& id, int folders, int files)
    {
        folder(id, kRoot, "Box " + id);
        // Ids are built from the parent's: folder_with("P", 3, 20) makes P-d1 to P-d3 and P-m1 to
        // P-m20.
        for (int i = 1; i <= folders; ++i)
            folder(id + "-d" + std::to_string(i), id, "dir" + std::to_string(i));
        for (int i = 1; i <= files; ++i) {
            char name[16];
            // The zero padding makes name order equal number order up to 99, so f02 comes before
            // f10. Paging tests rely on it to know which file opens a page.
            std::snprintf(name, sizeof name, "f%02d.mkv", i);
            file(id + "-m" + std::to_string(i), id, name);
        }
    }

    /// A series root: Serie > Show A (Stagione 1, Stagione 2), Show B (Stagione 2), Other (no season).
    void series_fixture()
    {
        // Season folders have three-character ids (SA1, SA2, SB2) and the others one or two. A
        // later test tells seasons apart by that length alone, so keep it when adding folders.
        folder("S", kRoot, "Serie");
        folder("SA", "S", "Show A");
        folder("SA1", "SA", "Stagione 1");
        folder("SA2", "SA", "Stagione 2");
        folder("SB", "S", "Show B");
        folder("SB2", "SB", "Stagione 2");
        folder("SO", "S", "Other");
        file("e1", "SA1", "Show A - The Pilot.mkv");
        file("e2", "SA2", "Show A - The Pilot Returns.mkv");
        file("e3", "SB2", "Élite 01.mkv");
    }
};

TEST_F(BotBrowse, PagesCountFoldersThenFiles)
{
    folder_with("P", 3, 20);
    // Folders and files share one sequence, folders first: a page of 15 takes the 3 folders and
    // then f01 to f12.
    const auto first = must(get_folder_browse_page("P", 0, 15));
    EXPECT_EQ(first.subfolders.size(), 3U);
    EXPECT_EQ(first.files.size(), 12U);
    EXPECT_EQ(first.total, 23);
    EXPECT_EQ(first.folder_count, 3);
    EXPECT_EQ(first.file_count, 20);
    EXPECT_EQ(first.files.front().file_name, "f01.mkv");
    // Offset 15 skips the 3 folders and 12 files, so the page opens at f13 and holds the 8 rows
    // that remain of 23.
    const auto second = must(get_folder_browse_page("P", 15, 15));
    EXPECT_TRUE(second.subfolders.empty());
    ASSERT_EQ(second.files.size(), 8U);
    EXPECT_EQ(second.files.front().file_name, "f13.mkv");
    EXPECT_EQ(second.files.back().file_name, "f20.mkv");
}

TEST_F(BotBrowse, PageLimitsAndOffsetsAreClamped)
{
    folder_with("P", 0, 120);

    struct Case
    {
        // The first two fields are what the caller asks for, the next two what the page reports
        // back, and rows is the number of files returned.
        std::int64_t offset;
        std::int64_t limit;
        std::int64_t used_offset;
        std::int64_t used_limit;
        std::size_t rows;
    };

    // A limit of 0 becomes 15 and 500 is cut to 100; offset -5 becomes 0. Offset 115 is kept, and
    // only 5 of the 120 files are left from there.
    for (const auto& c : std::vector<Case>{
             {0, 0, 0, 15, 15}, {0, 500, 0, 100, 100}, {-5, 10, 0, 10, 10}, {115, 15, 115, 15, 5}}) {
        const auto page = must(get_folder_browse_page("P", c.offset, c.limit));
        EXPECT_EQ(page.offset, c.used_offset);
        EXPECT_EQ(page.limit, c.used_limit);
        EXPECT_EQ(page.files.size(), c.rows) << c.offset << "/" << c.limit;
    }
    // A blank folder id gives an empty page rather than an error, and its limit is still
    // corrected.
    const auto empty = must(get_folder_browse_page("  ", -1, 0));
    EXPECT_EQ(empty.total, 0);
    EXPECT_EQ(empty.limit, 15);
}

TEST_F(BotBrowse, AMultiPartFileOnThePageBoundaryIsOneFileOnOnePage)
{
    folder("M", kRoot, "Mixed");
    for (int i = 1; i <= 10; ++i)
        file("m" + std::to_string(i), "M", (i <= 5 ? "a" : "z") + std::to_string(i) + ".mkv");
    for (int part = 1; part <= 4; ++part)
        file("p" + std::to_string(part), "M", "movie.mkv.00" + std::to_string(part), 100);
    // Logical order: a1..a5, movie.mkv, z10, z6..z9: the group is the sixth file, first of page two.
    std::vector<std::string> seen;
    std::int64_t total = 0;
    // Fourteen stored files count as eleven, because the four parts are one row. The three pages
    // therefore hold 5, 5 and 1 rows; paging over stored files would split the group or shift the
    // later pages.
    for (std::int64_t offset = 0; offset < 11; offset += 5) {
        const auto page = must(get_folder_browse_page("M", offset, 5));
        total = page.total;
        for (const auto& row : page.files) {
            EXPECT_EQ(row.file_name.find(".00"), std::string::npos) << "a part shown: " << row.file_name;
            seen.push_back(row.file_name);
        }
    }
    EXPECT_EQ(total, 11);
    ASSERT_EQ(seen.size(), 11U);
    EXPECT_EQ(seen[5], "movie.mkv");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "movie.mkv"), 1);
    const auto contents = must(get_folder_contents("M"));
    ASSERT_EQ(contents.files.size(), 11U);
    const auto& logical = contents.files[5];
    // The logical row has no message of its own, so its message_id is a token with a prefix that
    // get_multipart_file_parts can turn back into the parts.
    EXPECT_TRUE(logical.message_id.starts_with("qvmulti:"));
    EXPECT_EQ(logical.channel_id, "qvmulti");
    const auto parts = must(get_multipart_file_parts(logical.message_id));
    EXPECT_EQ(names(parts),
              (std::vector<std::string>{"movie.mkv.001", "movie.mkv.002", "movie.mkv.003", "movie.mkv.004"}));
    // The prefix is 8 characters long; the token is accepted without it as well.
    EXPECT_EQ(must(get_multipart_file_parts(logical.message_id.substr(8))).size(), 4U);
}

TEST_F(BotBrowse, AnIncompleteGroupIsListedAsItsFilesAndHasNoParts)
{
    folder("I", kRoot, "Incomplete");
    // Part 002 is missing, so the two files are not joined and keep their own names.
    file("p1", "I", "movie.mkv.001");
    file("p3", "I", "movie.mkv.003");
    const auto contents = must(get_folder_contents("I"));
    EXPECT_EQ(names(contents.files), (std::vector<std::string>{"movie.mkv.001", "movie.mkv.003"}));
    // A complete group's token, then a part deleted: its parts are not found.
    folder("J", kRoot, "Was complete");
    file("q1", "J", "film.mkv.001");
    file("q2", "J", "film.mkv.002");
    // The token is taken while both parts are there. It can outlive the group, so asking for the
    // parts has to check again that they are complete.
    const auto token = must(get_folder_contents("J")).files.at(0).message_id;
    index_sql("UPDATE files SET status = 'deleted' WHERE message_id = 'q2'");
    const auto parts = get_multipart_file_parts(token);
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error().code, ErrorCode::not_found);
    EXPECT_EQ(parts.error().message, "Gruppo multipart non trovato o incompleto: film.mkv");
}

TEST_F(BotBrowse, FoldersSortByBytesAndFilesWithoutCase)
{
    folder("O", kRoot, "Order");
    folder("O1", "O", "alpha");
    folder("O2", "O", "Beta");
    folder("O3", "O", "Trashed", "deleted");
    file("1", "O", "Beta.mkv");
    file("2", "O", "alpha.mkv");
    file("3", "O", "gone.mkv", 1, "deleted");
    const auto contents = must(get_folder_contents("O"));
    ASSERT_EQ(contents.folders.size(), 2U);
    // By bytes "B" (0x42) comes before "a" (0x61), so Beta leads among the folders. The files
    // ignore case, and there alpha leads. Deleted rows appear in neither list.
    EXPECT_EQ(contents.folders[0].second, "Beta");
    EXPECT_EQ(names(contents.files), (std::vector<std::string>{"alpha.mkv", "Beta.mkv"}));
}

TEST_F(BotBrowse, ASeriesSearchAnswersTheSeriesFolderNeverASeason)
{
    series_fixture();
    must(bot_store::add_folder("S", "Serie", "", "series"));
    // The name matches SA2 and SB2, but the answer is their parents SA and SB; matched_name still
    // carries the season that was found.
    const auto seasons = must(search_content_folders("S", "Stagione 2", 30));
    std::vector<std::string> ids = folder_ids(seasons);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"SA", "SB"}));
    for (const auto& result : seasons) {
        EXPECT_EQ(result.media_type, "series");
        EXPECT_EQ(result.source, "folder");
        EXPECT_EQ(result.matched_name, "Stagione 2");
    }
    // Two episodes match, in two seasons of Show A, and both lead to the same series folder.
    const auto episodes = must(search_content_folders("S", "pilot"));
    ASSERT_EQ(episodes.size(), 1U) << "one series, however many episodes match";
    EXPECT_EQ(episodes[0].folder_id, "SA");
    EXPECT_EQ(episodes[0].source, "file");
    EXPECT_EQ(episodes[0].score, 12 + 1);
    // A blank query or a blank root gives no results, not an error.
    EXPECT_TRUE(must(search_content_folders("S", "  ")).empty());
    EXPECT_TRUE(must(search_content_folders("", "x")).empty());
}

TEST_F(BotBrowse, WithoutAPresetASeriesIsInferredFromItsSeasons)
{
    series_fixture();
    // With no preset stored and the root's name changed, the season folders are what is left to
    // show that this is a series.
    index_sql("UPDATE folders SET name = 'Collection' WHERE id = 'S'");
    const auto results = must(search_content_folders("S", "Stagione 2", 30));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0].media_type, "series");
    for (const auto& result : results)
        EXPECT_NE(result.folder_id.size(), 3U) << "a season folder answered: " << result.folder_id;
}

TEST_F(BotBrowse, AFilmRootGivesOneResultPerFilm)
{
    folder("F", kRoot, "Films");
    folder("F1", "F", "The Matrix (1999)");
    folder("FX", "F", "Extra");
    // Same film as F1 once the tag is taken off, and one level deeper. The two become one result,
    // which answers with F1.
    folder("F2", "FX", "The Matrix (1999) {tmdb-603}");
    folder("F3", "F", "Heat (1995)");
    file("m1", "F1", "The.Matrix.1999.mkv");
    file("m2", "F3", "Heat.1995.mkv");
    must(bot_store::add_folder("F", "Films", "", "movie"));
    const auto results = must(search_content_folders("F", "matrix"));
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].folder_id, "F1");
    EXPECT_EQ(results[0].media_type, "movie");
    EXPECT_EQ(results[0].score, 5 + 1);
    // The dot is in the file name only, not in "Heat (1995)", so the match must come from the
    // file.
    const auto by_file = must(search_content_folders("F", "heat.1995"));
    ASSERT_EQ(by_file.size(), 1U);
    EXPECT_EQ(by_file[0].folder_id, "F3");
    EXPECT_EQ(by_file[0].source, "file");
    // The tag in braces is dropped whatever its case, and punctuation is reduced to single spaces.
    EXPECT_EQ(search_result_key("The Matrix (1999) {TMDB-603}", "x", "movie"), "the matrix 1999");
    // Non-ASCII letters act as separators: the first one vanishes at the edge and the second
    // leaves a space, giving "n code". A name without any ASCII letter or digit gives an empty
    // key.
    EXPECT_EQ(search_result_key("Ünïcode", "id7", "movie"), "n code");
    EXPECT_EQ(search_result_key("Ωμέγα", "id7", "series"), "");
    // Without a media type the key is the folder's id, so equal names are not joined.
    EXPECT_EQ(search_result_key("Name", "id7", ""), "id7");
}

TEST_F(BotBrowse, CinetecaWithoutAPresetSearchesAsFilmsInTheGeneralSearch)
{
    folder("C", kRoot, "Cineteca");
    folder("C1", "C", "Alien (1979)");
    folder("C2", "C", "Stagione 1");
    folder("C3", "C", "Alien (1979) {tmdb-348}");
    file("a1", "C2", "alien.director.cut.mkv");
    // C1 and C3 share the key "alien 1979" and become one result. C2 is named like a season, yet
    // under a film root it answers for the file it contains.
    const auto results = must(search_content_folders("C", "alien", 30));
    ASSERT_EQ(results.size(), 2U)
        << "film keys join the two Alien folders; the file counts for its own folder";
    for (const auto& result : results)
        EXPECT_EQ(result.media_type, "movie");
    std::vector<std::string> ids = folder_ids(results);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"C1", "C2"}));
}

TEST_F(BotBrowse, SearchesFoldUnicodeCaseAndKeepWildcards)
{
    series_fixture();
    must(bot_store::add_folder("S", "Serie", "", "series"));
    // The index's LIKE folds ASCII only: "élite" must still find "Élite".
    const auto series = must(search_content_folders("S", "élite"));
    ASSERT_EQ(series.size(), 1U);
    EXPECT_EQ(series[0].folder_id, "SB");
    EXPECT_EQ(names(must(search_files("S", "ÉLITE"))), std::vector<std::string>{"Élite 01.mkv"});
    // The % keeps its LIKE meaning and spans the words in between; in the next check _ stands for
    // the "o" of Pilot.
    EXPECT_EQ(names(must(search_files("S", "show a%returns"))),
              std::vector<std::string>{"Show A - The Pilot Returns.mkv"});
    EXPECT_EQ(must(search_files("S", "Pil_t")).size(), 2U);
    // The text is searched for as it stands; the search after it still finds its two files, so the
    // table is there.
    EXPECT_TRUE(must(search_files("S", "'; DROP TABLE files; --")).empty());
    EXPECT_EQ(must(search_files("S", "pilot")).size(), 2U);
}

TEST_F(BotBrowse, FileSearchCollapsesGroupsPerFolder)
{
    folder("G", kRoot, "Groups");
    folder("G1", "G", "Inner");
    file("p1", "G1", "big.mkv.001");
    file("p2", "G1", "big.mkv.002");
    file("x", "G", "Big note.txt");
    // The search starts at G and reaches into G1, where the two parts come back as one row.
    const auto rows = must(search_files("G", "big"));
    EXPECT_EQ(names(rows), (std::vector<std::string>{"Big note.txt", "big.mkv"}));
}

TEST_F(BotBrowse, SeasonNumbersFallBackToTheirOwnPatterns)
{
    NullTmdbCardServices unavailable;
    // Zero means that no season was found, so "Season 0" cannot be told from "Show". A dot does
    // not separate word and number, a bare number counts with three digits but not with four, and
    // an episode code such as S04E02 is not a season.
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"Season 1", 1},
        {"Stagione 02", 2},
        {"S3", 3},
        {"stag.4", 0},
        {"Stag 4", 4},
        {"012", 12},
        {"Season 0", 0},
        {"Show", 0},
        {"Seasons", 0},
        {"1234", 0},
        {"S04E02", 0},
    };
    for (const auto& [name, number] : cases) {
        // A service that cannot parse must give the same answer as having no service at all.
        EXPECT_EQ(bot_season_number(name, &unavailable), number) << name;
        EXPECT_EQ(bot_season_number(name), number) << name;
    }
}

} // namespace
} // namespace qv::bot::library
