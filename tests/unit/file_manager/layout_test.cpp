// The media-server layout: previews of flat and arranged folders, the deep preset's folder merges and
// title unification, selections, batch commits and counters.

#include <set>
#include <string>
#include <vector>

#include "file_manager/organiser/layout_sort.h"
#include "file_manager/organiser/title_helpers.h"
#include "fm_fixture.h"

namespace qv::file_manager::organiser {
namespace {

using test::FileSpec;

// Fixture for tests that build a folder tree, run a preview or a sort and then read the database
// back through SQL. The job's progress lines are collected in reports.
class Layout : public test::FmDb
{
protected:
    // std::stoll throws on text that does not begin with a number, so the query has to yield one,
    // as COUNT(*) does even with no matching row.
    std::int64_t count(const std::string& sql) { return std::stoll(text(sql)); }

    /// The folder name chain of the active file whose `column` is `value`, e.g. "P/Show/Season 01".
    std::string folder_of(const std::string& value, const std::string& column = "file_name")
    {
        // Starts at the file's own folder and climbs, putting each parent's name in front: Season
        // 01, then Show/Season 01, then P/Show/Season 01. The row with the greatest depth holds
        // the full chain, and the root is left out by its id. The value is pasted into the SQL, so
        // it must not contain a single quote, and it should match one active file only.
        return text(
            "WITH RECURSIVE up(id, parent, path, depth) AS ("
            " SELECT f.id, f.parent_folders, f.name, 0 FROM folders f JOIN files x ON x.parent_id = f.id"
            "  WHERE x." +
            column + " = '" + value +
            "' AND x.status = 'active'"
            " UNION ALL SELECT p.id, p.parent_folders, p.name || '/' || up.path, up.depth + 1"
            "  FROM folders p JOIN up ON p.id = up.parent"
            "  WHERE p.id <> '0000000000')"
            " SELECT path FROM up ORDER BY depth DESC LIMIT 1");
    }

    // Keeps the order of the preview, so comparing the result also checks the order in which
    // merges are planned.
    static std::vector<std::string> merges(const LayoutPreview& preview)
    {
        std::vector<std::string> out;
        for (const auto& a : preview.actions)
            if (a.kind == "folder_merge")
                out.push_back(a.original_name + " -> " + a.target_path);
        return out;
    }

    // Grows over all runs of a test; a test that compares the whole list after a second run has to
    // clear it first.
    std::vector<std::string> reports;
    ProgressCallback progress{[this](int percent, std::string_view line) {
        // The view is copied into a string of its own, because its text need not outlive the
        // callback.
        reports.push_back(std::to_string(percent) + " " + std::string(line));
    }};
};

TEST_F(Layout, FlatShowFolderPreviewThenApply)
{
    folder("p000000001", "0000000000", "P");
    folder("s000000001", "p000000001", "Show");
    file("1", "p000000001", "Show - S01E01.mkv", 10);
    file("2", "p000000001", "Show - S01E02.mkv", 20);
    file("3", "p000000001", "Show - S02E01.mkv", 30);
    file("4", "p000000001", "notes.txt", 1); // no media file
    file("5", "p000000001", "___.mkv", 1);   // no usable title
    settle();

    // The type is given with spaces and a capital and comes back as show, so it is trimmed and
    // lower-cased before use.
    const auto preview = preview_sort_for_emby_jellyfin(index(), FolderId{"p000000001"}, " Show ", "");
    ASSERT_TRUE(preview.ok()) << preview.error().message;
    EXPECT_EQ(preview->media_type, "show");
    EXPECT_EQ(preview->preset, "classic");
    // Asserted and not merely expected, because the code further down indexes into the actions.
    ASSERT_EQ(preview->file_actions_count, 3);
    EXPECT_EQ(preview->folder_merge_actions_count, 0);
    EXPECT_EQ(preview->child_folders_count, 1);
    EXPECT_EQ(preview->child_folder_examples, std::vector<std::string>{"Show"});
    std::vector<std::string> targets;
    for (const auto& a : preview->actions)
        targets.push_back(a.target_path);
    EXPECT_EQ(targets,
              (std::vector<std::string>{"Show / Season 01", "Show / Season 01", "Show / Season 02"}));
    // The key joins media type, title key, year and file reference with bars. The year is empty
    // here, which leaves two bars side by side.
    EXPECT_EQ(preview->actions[0].key, "show|show||file:-1001:1");
    // One element for each step of the target: Show is already there, Season 01 would have to be
    // created.
    ASSERT_EQ(preview->actions[0].existing_path.size(), 2u);
    EXPECT_TRUE(preview->actions[0].existing_path[0].exists);
    EXPECT_FALSE(preview->actions[0].existing_path[1].exists);
    ASSERT_EQ(preview->groups.size(), 1u);
    EXPECT_TRUE(preview->groups[0].would_merge);
    EXPECT_EQ(preview->groups[0].seasons, (std::vector<std::string>{"01", "02"}));
    EXPECT_EQ(preview->groups[0].target_root, "Show");
    EXPECT_EQ(preview->merge_groups_count, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE parent_id = 'p000000001'"),
              5); // a preview moves nothing

    const auto applied = sort_for_emby_jellyfin(index(), FolderId{"p000000001"});
    ASSERT_TRUE(applied.ok()) << applied.error().message;
    EXPECT_EQ(applied->applied, 3);
    EXPECT_TRUE(applied->changed_keys.empty());
    EXPECT_EQ(folder_of("Show - S01E01.mkv"), "P/Show/Season 01");
    EXPECT_EQ(folder_of("Show - S02E01.mkv"), "P/Show/Season 02");
    EXPECT_EQ(folder_of("notes.txt"), "P");
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Show'"), 1); // the existing one is reused
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Season 01'"), 1);
    // Run after the moves, since files that change folders must also change the totals of the
    // folders they leave and enter.
    expect_counters_exact();
    // Arranged now: nothing left to sort.
    EXPECT_EQ(sort_for_emby_jellyfin(index(), FolderId{"p000000001"})->applied, 0);
}

TEST_F(Layout, DeepPresetMergesOnlySiblingsOfOneTitleAndYear)
{
    // A folder without a year joins a sibling of the same title only when the siblings offer a
    // single year. In the first case Show joins Show (2010), the two Mr. titles stay apart and the
    // two Dunes differ in year. Alien shows that an addition after the year does not prevent a
    // merge, and lost that letter case does not either.
    const struct
    {
        std::vector<const char*> siblings;
        std::vector<std::string> merges;
    } cases[] = {
        {{"Mr. Robot (2015)", "Mr. Bean (1997)", "Dune (1984)", "Dune (2021)", "Show", "Show (2010)"},
         {"Show -> Show (2010)"}},
        {{"Dune (1984)", "Dune (2021)", "Dune"}, {}}, // no year to join among two
        {{"Alien", "Alien (1979) - Extended", "Alien (1979)"},
         {"Alien (1979) - Extended -> Alien (1979)", "Alien -> Alien (1979)"}},
        {{"lost", "Lost"}, {"lost -> Lost"}},
        {{"Heat (1995)"}, {}},
    };

    int parent = 0;
    for (const auto& c : cases) {
        const std::string top = test::make_id('p', ++parent);
        folder(top, "0000000000", top);
        int child = 0;
        // All cases share one database, so the ids are built from the case number: the second
        // child of case 3 gets 302, and no two cases collide.
        for (const char* name : c.siblings)
            folder(test::make_id('c', parent * 100 + ++child), top, std::string(name));
        // The preset is accepted in capitals. The classic preset, run on the same folders below,
        // must plan no merge at all.
        const auto preview = preview_sort_for_emby_jellyfin(index(), FolderId{top}, "show", "DEEP");
        ASSERT_TRUE(preview.ok()) << preview.error().message;
        EXPECT_EQ(merges(*preview), c.merges) << c.siblings.front();
        const auto classic = preview_sort_for_emby_jellyfin(index(), FolderId{top}, "show", "classic");
        EXPECT_TRUE(merges(*classic).empty());
    }
}

TEST_F(Layout, DeepUnificationGivesYearlessFilesTheOneYearOfTheirTitle)
{
    folder("p000000001", "0000000000", "P");
    file("1", "p000000001", "Show (2010) - S01E01.mkv");
    file("2", "p000000001", "Show - S02E01.mkv");
    file("3", "p000000001", "Dune (1984).mkv");
    file("4", "p000000001", "Dune (2021).mkv");
    file("5", "p000000001", "Dune.mkv");
    settle();

    const auto show = preview_sort_for_emby_jellyfin(index(), FolderId{"p000000001"}, "show", "deep");
    ASSERT_TRUE(show.ok());
    // Actions 3 and 4 are the two Show files, behind the three Dune files, although Show has the
    // lower message ids. The positions therefore depend on the preview's sorting by title.
    EXPECT_EQ(show->actions[3].target_path, "Show (2010) / Season 01");
    EXPECT_EQ(show->actions[4].target_path, "Show (2010) / Season 02");
    EXPECT_EQ(show->actions[4].merge_key, "show|show|2010");
    const auto movie = preview_sort_for_emby_jellyfin(index(), FolderId{"p000000001"}, "movie", "deep");
    ASSERT_TRUE(movie.ok());
    // Two years compete for Dune, so the file without a year keeps a target of its own and is not
    // assigned to either.
    std::vector<std::string> dunes;
    for (const auto& a : movie->actions)
        if (a.title_key == "dune")
            dunes.push_back(a.target_path);
    EXPECT_EQ(dunes, (std::vector<std::string>{"Dune (1984)", "Dune (2021)", "Dune"}));
}

TEST_F(Layout, FolderMergeRenamesEpisodesInTheJobOnly)
{
    // The same tree is built twice under different ids, once for the job and once for the direct
    // call. The two runs must move the same things and differ only in the file names.
    for (const bool job : {true, false}) {
        const std::string p = job ? "p000000001" : "p000000002";
        const std::string show = job ? "a000000001" : "a000000002";
        const std::string year = job ? "b000000001" : "b000000002";
        const std::string extras = job ? "e000000001" : "e000000002";
        const std::string m = job ? "1" : "2";
        folder(p, "0000000000", "P" + m);
        folder(show, p, "Show");
        folder(year, p, "Show (2010)");
        folder(extras, show, "Extras");
        file(FileSpec{
            m + "01", show, "Show - S01E01.mkv", 1, "2024", "", "active", "FileName: Show - S01E01.mkv"});
        file(m + "02", show, "Show - S01E02.mkv");
        file(m + "03", year, "Show (2010) - S01E02.mkv");
        file(m + "04", extras, "Show - S01E03.mkv");
        file(m + "05", p, "Show - S02E01.mkv");
        settle();

        std::int64_t applied = 0;
        if (job) {
            const auto done =
                SortFilesEmbyThread(index(), FolderId{p}, "show", "deep").run(StopToken{}, progress);
            ASSERT_TRUE(done.ok()) << done.error().message;
            applied = done->applied;
            EXPECT_EQ(reports.back(), "100 Completato. Spostati: 2");
        } else {
            applied = sort_for_emby_jellyfin(index(), FolderId{p}, "show", "deep")->applied;
        }
        // One action is the merge of Show into Show (2010), the other the move of the loose S02E01
        // file. The files and the subfolder carried along by the merge are not counted.
        EXPECT_EQ(applied, 2);
        // The emptied folder keeps its row and is only marked as deleted.
        EXPECT_EQ(text("SELECT status FROM folders WHERE id = '" + show + "'"), "deleted");
        // The subquery sorts the names before they are joined, so the expected strings follow
        // character order: a space before a dot puts the (2) copy ahead of the plain name.
        const auto names_in = [&](const std::string& folder_id) {
            return text(
                "SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM files WHERE parent_id = '" +
                folder_id + "' AND status = 'active' ORDER BY file_name)");
        };
        if (job) {
            // Renaming turns the moved S01E02 into a name the target already holds, so it gets the
            // suffix (2). The rename also reaches the files in Extras and the file name kept in
            // the caption.
            EXPECT_EQ(names_in(year),
                      "Show (2010) - S01E01.mkv,Show (2010) - S01E02 (2).mkv,Show (2010) - S01E02.mkv");
            EXPECT_EQ(names_in(extras), "Show (2010) - S01E03.mkv");
            EXPECT_EQ(text("SELECT caption FROM files WHERE message_id = '101'"),
                      "FileName: Show (2010) - S01E01.mkv");
        } else {
            // Without renaming the moved names still differ from the one already there, so no
            // suffix is needed.
            EXPECT_EQ(names_in(year), "Show (2010) - S01E02.mkv,Show - S01E01.mkv,Show - S01E02.mkv");
            EXPECT_EQ(names_in(extras), "Show - S01E03.mkv");
        }
        // Extras was only carried along with its parent, yet its stored path has to name the new
        // parent.
        EXPECT_EQ(text("SELECT path FROM folders WHERE id = '" + extras + "'"),
                  "P" + m + "/Show (2010)/Extras");
        EXPECT_EQ(folder_of(m + "05", "message_id"), "P" + m + "/Show (2010)/Season 02");
        expect_counters_exact();
    }
}

TEST_F(Layout, SelectionsApplyOnlyTheirKeys)
{
    folder("p000000001", "0000000000", "P");
    file("1", "p000000001", "Alpha (2001).mkv");
    file("2", "p000000001", "Beta (2002).mkv");
    file("3", "p000000001", "Gamma (2003).mkv");
    settle();
    const auto preview = preview_sort_for_emby_jellyfin(index(), FolderId{"p000000001"}, "movie");
    ASSERT_TRUE(preview.ok());
    ASSERT_EQ(preview->actions.size(), 3u);
    EXPECT_EQ(preview->actions[1].key, "movie|beta|2002|file:-1001:2");

    // A key that matches no action selects nothing; the run still succeeds and sends its closing
    // line as the only report.
    auto none = SortFilesEmbyThread(index(), FolderId{"p000000001"}, "movie", "classic", {"movie|nothing"})
                    .run(StopToken{}, progress);
    EXPECT_EQ(none->applied, 0);
    EXPECT_EQ(reports, std::vector<std::string>{"100 Nessun file da ordinare."});

    reports.clear();
    // The key comes from the preview and is matched against the actions the job works out itself,
    // so both have to build keys in the same way.
    const auto one =
        SortFilesEmbyThread(index(), FolderId{"p000000001"}, "movie", "classic", {preview->actions[1].key})
            .run(StopToken{}, progress);
    EXPECT_EQ(one->applied, 1);
    // The single file is reported at 99 percent, because 100 is kept for the closing line.
    EXPECT_EQ(
        reports,
        (std::vector<std::string>{"99 Elaborazione file 1/1: Beta (2002)", "100 Completato. Spostati: 1"}));
    EXPECT_EQ(folder_of("Beta (2002).mkv"), "P/Beta (2002)");
    EXPECT_EQ(folder_of("Alpha (2001).mkv"), "P");

    // Without a selection everything still unsorted is moved. Beta already lies in its folder,
    // which leaves two.
    EXPECT_EQ(
        SortFilesEmbyThread(index(), FolderId{"p000000001"}, "movie").run(StopToken{}, progress)->applied, 2);
    EXPECT_EQ(folder_of("Gamma (2003).mkv"), "P/Gamma (2003)");
    expect_counters_exact();
}

TEST_F(Layout, AnErrorAtTheThreeHundredthMoveKeepsTheFirstTwoHundredFifty)
{
    folder("p000000001", "0000000000", "P");
    db().exec("BEGIN");
    for (int i = 1; i <= 320; ++i) {
        // Pads the number to three digits, 1007 becoming 007, so that sorting by name equals
        // sorting by number and Movie 300 really is the three-hundredth move.
        const std::string n = std::to_string(1000 + i).substr(1);
        file(std::to_string(i), "p000000001", "Movie " + n + ".mkv", i);
    }
    db().exec("COMMIT");
    settle();
    // Fires only on an update of parent_id for this one name, so the moves before it go through
    // and the error arises inside an open batch.
    db().exec(
        "CREATE TRIGGER fail_300 BEFORE UPDATE OF parent_id ON files WHEN NEW.file_name = 'Movie 300.mkv'"
        " BEGIN SELECT RAISE(ABORT, 'disk gone'); END");

    const auto done =
        SortFilesEmbyThread(index(), FolderId{"p000000001"}, "movie").run(StopToken{}, progress);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(reports.back().rfind("100 Errore: ", 0), 0u) << reports.back();
    EXPECT_NE(reports.back().find("disk gone"), std::string::npos);
    // Moves are committed in batches of 250. The error at 300 rolls back 251 to 299, so 320 - 250
    // = 70 files are still in P.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE parent_id = 'p000000001'"), 70);
    EXPECT_EQ(folder_of("Movie 250.mkv"), "P/Movie 250");
    EXPECT_EQ(folder_of("Movie 251.mkv"), "P");
    // The folders created for the failed batch are gone as well, so no empty ones stay behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE parent_folders = 'p000000001'"), 250);
    expect_counters_exact();

    // Without the fault the rest follows; a stop ends the run after the current action.
    db().exec("DROP TRIGGER fail_300");
    StopSource stop;
    reports.clear();
    // Records the text without the percentage, unlike the fixture's callback, so the closing line
    // below has no leading 100.
    ProgressCallback stopping([&](int, std::string_view line) {
        // The slash ends the counter, so the stop is requested while file 26 is being reported.
        // That file is still moved.
        if (line.starts_with("Elaborazione file 26/"))
            stop.request_stop();
        reports.emplace_back(line);
    });
    const auto stopped =
        SortFilesEmbyThread(index(), FolderId{"p000000001"}, "movie").run(stop.token(), stopping);
    ASSERT_TRUE(stopped.ok());
    // A stop is no error: the 26 moves are kept although the batch is far from full, and 70 - 26 =
    // 44 files remain.
    EXPECT_EQ(stopped->applied, 26);
    EXPECT_EQ(reports.back(), "Completato. Spostati: 26");
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE parent_id = 'p000000001'"), 44);
    expect_counters_exact();
}

TEST_F(Layout, MultiPartUnitMovesWholeAsOneAction)
{
    folder("p000000001", "0000000000", "P");
    folder("s000000001", "p000000001", "Season 01");
    file("1", "p000000001", "Film (2001).mkv.001", 5);
    file("2", "p000000001", "Film (2001).mkv.002", 5);
    settle();
    const auto preview = preview_sort_for_emby_jellyfin(index(), FolderId{"p000000001"}, "movie");
    ASSERT_TRUE(preview.ok());
    ASSERT_EQ(preview->actions.size(), 1u);
    // Both parts are named in one key, so a selection takes the set as a whole. Moving its two
    // rows counts as one applied action.
    EXPECT_EQ(preview->actions[0].key, "movie|film|2001|multi:-1001:1,-1001:2");
    EXPECT_EQ(preview->actions[0].original_name, "Film (2001).mkv");
    EXPECT_EQ(sort_for_emby_jellyfin(index(), FolderId{"p000000001"}, "movie")->applied, 1);
    EXPECT_EQ(folder_of("Film (2001).mkv.001"), "P/Film (2001)");
    EXPECT_EQ(folder_of("Film (2001).mkv.002"), "P/Film (2001)");
    expect_counters_exact();

    // The folder lookup is exact: "season 01" is not "Season 01".
    db().exec("BEGIN");
    // The calls share one transaction on the same connection, so the last one finds the folder
    // made by the first before anything is committed, and does not create another.
    const std::string made = get_or_create_subfolder(db(), "p000000001", "season 01", system_clock());
    EXPECT_NE(made, "s000000001");
    EXPECT_EQ(get_or_create_subfolder(db(), "p000000001", "Season 01", system_clock()), "s000000001");
    EXPECT_EQ(get_or_create_subfolder(db(), "p000000001", "season 01", system_clock()), made);
    db().exec("COMMIT");
}

} // namespace
} // namespace qv::file_manager::organiser
