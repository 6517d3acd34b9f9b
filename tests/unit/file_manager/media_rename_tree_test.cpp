/*
 * Checks how a wanted folder path is matched against the folders that exist, and how a free file
 * name is found for single files and multi-part sets. The resolver takes the folder the rename
 * runs on, the folder holding the file, the metadata and the wanted path parts. It answers with a
 * base folder, one entry per part, the folder renames needed and, when the whole path exists, the
 * id of its last folder. The smaller readers and matchers it can be judged by are tested directly,
 * followed by the name search with and without reservations.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_manager/organiser/media_rename_tree.h"
#include "file_manager/sort_units.h"
#include "fm_fixture.h"

namespace qv::file_manager::organiser::test {
namespace {

using file_manager::test::FileSpec;
using file_manager::test::FmDb;
using nlohmann::json;

// Has to agree with kShowParts: the metadata is what existing folders are recognised by, while the
// parts are the names they should end up with.
const json kShow{
    {"media_type", "series"}, {"series_title", "Show"}, {"title", "Show"}, {"year", "2010"}, {"season", 1}};
const std::vector<std::string> kShowParts{"Show (2010)", "Season 01"};

class TreeTargets : public FmDb
{
protected:
    std::vector<std::string> names(const TreeTarget& target)
    {
        // Writes each entry as one string: "name=id" for a folder that exists, "name?" for one
        // that is missing, and "<old name" appended when it is to be renamed, as in "Season
        // 01=f000000002<S1".
        std::vector<std::string> out;
        for (const auto& entry : target.existing_path)
            out.push_back(entry.name + (entry.exists ? "=" + entry.id : "?") +
                          (entry.renamed_from.empty() ? "" : "<" + entry.renamed_from));
        return out;
    }
};

TEST_F(TreeTargets, FolderRolesOnThePathAreReusedAndRenamed)
{
    // Neither folder has the wanted name, but "Show.2010" matches the title and year, and "S1" the
    // season number. Both are reused under new names instead of creating a second tree next to
    // them.
    folder("f000000001", "0000000000", "Show.2010");
    folder("f000000002", "f000000001", "S1");
    const auto target =
        media_rename_resolve_tree_target_in_conn(db(), "f000000001", "f000000002", kShow, kShowParts);
    EXPECT_EQ(names(target),
              (std::vector<std::string>{"Show (2010)=f000000001<Show.2010", "Season 01=f000000002<S1"}));
    EXPECT_EQ(target.base_folder_id, "0000000000") << "the series folder's parent is the base";
    // The whole path exists, so the target is its last folder; a missing part would leave this id
    // empty.
    EXPECT_EQ(target.target_parent_id, "f000000002");
    ASSERT_EQ(target.folder_renames.size(), 2u);
    EXPECT_EQ(target.folder_renames[0].old_name, "Show.2010");
    EXPECT_EQ(target.folder_renames[1].new_name, "Season 01");
}

TEST_F(TreeTargets, ASeasonFolderOutsideTheSeriesFolderIsNotTaken)
{
    // "Extras" stands between the series and the season, so "Season 01" is not a direct child of
    // the series folder. It is reported as missing although the file lies in it.
    folder("f000000001", "0000000000", "Show (2010)");
    folder("f000000002", "f000000001", "Extras");
    folder("f000000003", "f000000002", "Season 01");
    auto target =
        media_rename_resolve_tree_target_in_conn(db(), "f000000001", "f000000003", kShow, kShowParts);
    EXPECT_EQ(names(target), (std::vector<std::string>{"Show (2010)=f000000001", "Season 01?"}));
    EXPECT_EQ(target.target_parent_id, "");
    EXPECT_TRUE(target.folder_renames.empty());

    // With the series folder missing, a namesake of the season folder elsewhere is never used.
    folder("f000000010", "0000000000", "Season 01");
    folder("f000000011", "0000000000", "Inbox");
    // The root also holds "Show (2010)" from above, and it is not taken either: the search starts
    // at "Inbox", the base for this call.
    target = media_rename_resolve_tree_target_in_conn(db(), "f000000011", "f000000011", kShow, kShowParts);
    EXPECT_EQ(names(target), (std::vector<std::string>{"Show (2010)?", "Season 01?"}));
    EXPECT_EQ(target.base_folder_id, "f000000011");
}

TEST_F(TreeTargets, ASeriesFolderAboveTheRenamedFolderMovesTheBaseUp)
{
    // The tree is Library > Show > Disc 1 > Rips, and the rename runs on "Rips". The series folder
    // is found two levels further up, so the base becomes its parent, "Library".
    folder("f000000001", "0000000000", "Library");
    folder("f000000002", "f000000001", "Show");
    folder("f000000003", "f000000002", "Disc 1");
    folder("f000000004", "f000000003", "Rips");
    // Without a year in the metadata the title alone identifies "Show". The folder is still
    // renamed, because the wanted part has the year in it.
    const json no_year{{"media_type", "series"}, {"series_title", "Show"}, {"season", 1}};
    const auto target =
        media_rename_resolve_tree_target_in_conn(db(), "f000000004", "f000000004", no_year, kShowParts);
    EXPECT_EQ(target.base_folder_id, "f000000001");
    EXPECT_EQ(names(target), (std::vector<std::string>{"Show (2010)=f000000002<Show", "Season 01?"}));
    // Here the folder the rename runs on is itself the movie's folder by title, so the base is its
    // direct parent, "Disc 1".
    const json movie{{"media_type", "movie"}, {"movie_title", "Rips"}, {"year", "1999"}};
    EXPECT_EQ(
        media_rename_resolve_tree_target_in_conn(db(), "f000000004", "f000000004", movie, {"Rips (1999)"})
            .base_folder_id,
        "f000000003");
}

TEST_F(TreeTargets, FolderReadersAndMatchers)
{
    folder("f000000001", "f000000002", "A");
    folder("f000000002", "f000000001", ""); // a parent cycle, and a folder without a name
    // Each folder of the cycle appears once and then the walk ends. The chain runs from the top
    // down with the starting folder last, and a folder without a name is shown by its id.
    const auto chain = media_rename_folder_chain_in_conn(db(), "f000000001");
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].name, "f000000002");
    EXPECT_TRUE(media_rename_folder_parts_in_conn(db(), "0000000000").empty());
    EXPECT_TRUE(media_rename_folder_parts_in_conn(db(), "").empty());
    // The first link counts as a child of the root whatever parent its row names; a later link
    // gets the id of the one before it.
    EXPECT_EQ(media_rename_chain_parent_id(chain, 0), "0000000000");
    EXPECT_EQ(media_rename_chain_parent_id(chain, 1), "f000000002");
    folder("f000000005", "0000000000", "Top");
    folder("f000000006", "0000000000", "Top", "deleted");
    // An empty parent id stands for the root. The deleted namesake must not be the answer, and the
    // match is case-sensitive.
    EXPECT_EQ(media_rename_folder_child_id(db(), "", "Top"), "f000000005");
    EXPECT_EQ(media_rename_folder_child_id(db(), "0000000000", "top"), "");

    // Zero means that the name is no season folder. Padding is accepted up to three digits ("Stag
    // 004" gives 4), but neither a dot after the word nor a four-digit number is.
    const std::pair<const char*, std::int64_t> seasons[] = {{"Season 01", 1},
                                                            {"Stagione 2", 2},
                                                            {"S03", 3},
                                                            {"05", 5},
                                                            {"Stag 004", 4},
                                                            {"stag.4", 0},
                                                            {"Specials", 0},
                                                            {"Season 1234", 0}};
    for (const auto& [name, number] : seasons)
        EXPECT_EQ(media_rename_season_number(name), number) << name;

    // Case is ignored and a year missing on either side is no obstacle. Two different years rule a
    // match out, and an empty title matches nothing.
    EXPECT_TRUE(media_rename_component_matches_title_year("Show (2010)", "show", "2010"));
    EXPECT_TRUE(media_rename_component_matches_title_year("Show", "Show", "2010"));
    EXPECT_TRUE(media_rename_component_matches_title_year("Show (2010)", "Show", ""));
    EXPECT_FALSE(media_rename_component_matches_title_year("Show (2011)", "Show", "2010"));
    EXPECT_FALSE(media_rename_component_matches_title_year("Other", "Show", ""));
    EXPECT_FALSE(media_rename_component_matches_title_year("", "", ""));
}

TEST_F(TreeTargets, FreeNamesCountEveryPartAndStopAt9999)
{
    folder("f000000001", "0000000000", "Src");
    folder("f000000002", "0000000000", "Dst");
    // The two parts load as one unit with the logical name "Film.mkv". The single part in "Dst" is
    // a different file, yet it is enough to block that name there.
    file(FileSpec{"1", "f000000001", "Film.mkv.001", 5, "2024", ".001", "active", "FileName: Film.mkv.001"});
    file(FileSpec{"2", "f000000001", "Film.mkv.002", 5, "2024", ".002", "active", "FileName: Film.mkv.002"});
    file("9", "f000000002", "Film.mkv.001");
    const auto units = load_sort_units(db(), index().keys, FolderId{"f000000001"});
    ASSERT_EQ(units.size(), 1u);
    ASSERT_TRUE(units[0].multipart);
    const auto& unit = units[0];

    EXPECT_FALSE(media_rename_logical_name_conflicts(db(), index().keys, unit, "f000000001", "Film.mkv"))
        << "the unit's own rows do not count";
    EXPECT_TRUE(media_rename_logical_name_conflicts(db(), index().keys, unit, "f000000002", "Film.mkv"));
    // The second value tells whether the result differs from the name asked for.
    const auto [name, changed] =
        media_rename_next_logical_name(db(), index().keys, unit, "f000000002", "Film.mkv");
    EXPECT_EQ(name, "Film (2).mkv");
    EXPECT_TRUE(changed);

    // Returns the number of rows written, one per part. Each part keeps its own ending (.001,
    // .002) behind the new logical name, while the caption gets the logical name alone.
    const auto written = media_rename_update_unit_name_in_conn(
        db(), table_columns(db(), "files"), index().keys, unit, "Film (2).mkv", system_clock());
    EXPECT_EQ(written, 2);
    EXPECT_EQ(
        text("SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM files WHERE message_id IN "
             "('1','2') ORDER BY 1)"),
        "Film (2).mkv.001,Film (2).mkv.002");
    EXPECT_EQ(text("SELECT caption FROM files WHERE message_id = '1'"), "FileName: Film (2).mkv");

    // Exists only in memory, with no row in files, so the reservations are all that can block its
    // names below.
    SortUnit single;
    single.message_id = "50";
    single.channel_id = "-1001";
    single.file_name = "x.mkv";
    NameReservations reserved;
    media_rename_reserve_name(reserved, "k", single, "Film.mkv");
    // Together with the plain name this takes every candidate up to "Film (9999).mkv" under the
    // key "k".
    for (int n = 2; n <= 9999; ++n)
        media_rename_reserve_name(reserved, "k", single, "Film (" + std::to_string(n) + ").mkv");
    // With no number left the search gives back the trimmed original and still reports a change,
    // so a true flag does not prove that the name is free.
    EXPECT_EQ(media_rename_next_logical_name(
                  db(), index().keys, single, "f000000002", " Film.mkv ", &reserved, "k"),
              (std::pair<std::string, bool>{"Film.mkv", true}));
    // Reservations count only under their own key. The lone "Film.mkv.001" stored in this folder
    // does not block a single file called "Film.mkv" either.
    EXPECT_EQ(media_rename_next_logical_name(
                  db(), index().keys, single, "f000000002", "Film.mkv", &reserved, "other"),
              (std::pair<std::string, bool>{"Film.mkv", false}));
    // A blank request falls back to the unit's own file name.
    EXPECT_EQ(media_rename_next_logical_name(db(), index().keys, single, "f000000002", "  ").first, "x.mkv");
}

} // namespace
} // namespace qv::file_manager::organiser::test
