// The series-folder duplicate finder and merger: grouping reasons and limits, the series folder above
// season folders, the folders never listed, the status kept across runs, the merge and its refusals, the
// locked retry's waits and the worker's empty run.

#include "health_fixture.h"
#include "media/health/effective_series_folder.h"
#include "media/health/series_folder_duplicates.h"
#include "storage/media/series_folder_duplicates_store.h"

namespace qv::media::health::test {
namespace {

// Each test starts with one library and two parent folders, Serie and Archivio, so that two
// folders of the same name can exist in different places. The tests add series rows and index
// folders, run the finder or the merger on m_ctx, and read the outcome back from the returned
// report, the stored groups or the folder rows of the index.
class SeriesFolderDuplicates : public HealthFixture
{
protected:
    void SetUp() override
    {
        // The base goes first, because the next lines already add a library and folders.
        HealthFixture::SetUp();
        m_lib = library("TV");
        m_serie = folder("Serie");
        m_archive = folder("Archivio");
    }

    // Runs the finder on the one library. A failure is recorded with EXPECT_ and answered with an
    // empty object, since the ASSERT_ macros return without a value and compile only in void
    // functions.
    Record find()
    {
        auto report = find_series_folder_duplicate_candidates(m_ctx, {m_lib});
        EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.error().message);
        return report.ok() ? *report : Record::object();
    }

    /// id, name, parent and status of every folder, for "nothing changed".
    std::string folders_state()
    {
        SQLite::Database db(m_index.string(), SQLite::OPEN_READONLY);
        // COALESCE matters here: joining a NULL with || gives NULL, and group_concat leaves NULLs
        // out, so a folder without a name or parent would vanish from the snapshot and a change to
        // it would go unnoticed. The inner ORDER BY gives the rows a steady order, which lets two
        // snapshots be compared as plain strings.
        SQLite::Statement st(db,
                             "SELECT group_concat(id || ':' || COALESCE(name, '') || ':' || "
                             "COALESCE(parent_folders, '') || ':' || COALESCE(status, ''), '|') FROM "
                             "(SELECT * FROM folders ORDER BY id)");
        st.executeStep();
        return st.getColumn(0).getString();
    }

    // Reads the index, not the media database: folder rows live there, and scalar() needs m_index
    // to look in it.
    std::string status_of(const std::string& folder_id)
    {
        return scalar("SELECT status FROM folders WHERE id = " + q(folder_id), m_index);
    }

    std::int64_t m_lib = 0;
    // Folder ids are text, unlike the numeric library id, and go into SQL through q().
    std::string m_serie;
    std::string m_archive;
};

// The two series share both the TMDB id 9 and the name, so each reason alone would pair the
// folders. The test wants one group with both reasons, not one group per reason.
TEST_F(SeriesFolderDuplicates, BothReasonsInOrderMakeOneGroup)
{
    const auto a = folder("Show X", m_serie);
    const auto b = folder("Show X", m_archive);
    series(m_lib, "Show X", "show x|", "9", nullptr, a);
    series(m_lib, "Show X", "show x|b", "9", nullptr, b);
    episode(m_lib, "show x|b", 1, 1, true, b);
    const auto report = find();
    // Stops the test here if there is no group, as the next line indexes the first one.
    ASSERT_EQ(report["group_count"], 1);
    const auto& g = report["groups"][0];
    EXPECT_EQ(g["reasons"], Record::array({"nome normalizzato simile", "stesso ID TMDB"}));
    // The list holds both reasons, while the single reason field shows the TMDB match, the second
    // of the two.
    EXPECT_EQ(g["reason"], "stesso ID TMDB");
    // The key is the folder ids joined by a comma, the lower one first. It does not follow the
    // order of the items, which depends on episode counts, so the same pair keeps its key from run
    // to run.
    EXPECT_EQ(g["key"], std::min(a, b) + "," + std::max(a, b));
    EXPECT_EQ(g["items"][0]["folder_id"], b); // more episodes first
    EXPECT_EQ(report["folder_count"], 2);
    EXPECT_EQ(report["series_checked"], 2);
    EXPECT_FALSE(report["db_run_id"].get<std::string>().empty());
    const std::filesystem::path path = report["report_path"].get<std::string>();
    // Besides the report of this run, a copy under a fixed name is kept in the same directory.
    EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "latest_series_folder_duplicates.json"));
}

// Both series match on name and on id, yet neither reason may count: "Abc" has three characters
// and "tv:9" has a colon. The check on series_checked shows that the two were looked at and then
// not grouped, rather than skipped beforehand.
TEST_F(SeriesFolderDuplicates, ATmdbIdWithAColonOrANameUnderFourCharactersGroupsNothing)
{
    series(m_lib, "Abc", "abc|", "tv:9", nullptr, folder("Abc", m_serie));
    series(m_lib, "Abc", "abc|b", "tv:9", nullptr, folder("Abc", m_archive));
    const auto report = find();
    EXPECT_EQ(report["series_checked"], 2);
    EXPECT_EQ(report["group_count"], 0);
}

// The episodes sit in the season folders and the series row in their parent. All of it has to lead
// back to the folder Lost, which gives one candidate instead of three.
TEST_F(SeriesFolderDuplicates, SeasonSubFoldersGiveOneCandidateWithTheirEpilogue)
{
    const auto lost = folder("Lost", m_serie);
    const auto s1 = folder("Season 1", lost);
    const auto s2 = folder("Season 2", lost);
    folder("Extras", lost);
    series(m_lib, "Lost", "lost|", "4", nullptr, lost);
    for (int e = 1; e <= 5; ++e)
        episode(m_lib, "lost|", 1, e, true, s1);
    episode(m_lib, "lost|", 2, 1, true, s2);
    const auto report = find();
    EXPECT_EQ(report["series_checked"], 1);
    // The item is built by hand with just the library, series key and folder; the epilogue is
    // written into it in place.
    Records items{Record{{"library_id", m_lib}, {"series_key", "lost|"}, {"folder_id", lost}}};
    attach_series_folder_epilogues(m_ctx, items, false);
    const auto& epilogue = items[0]["season_epilogue"];
    ASSERT_EQ(epilogue.size(), 2u);
    EXPECT_EQ(epilogue[0]["label"], "Season 1");
    EXPECT_EQ(epilogue[0]["episode_count"], 5);
    // Five entries here are four titles and one closing line: with five episodes, indexes 0 to 3
    // hold titles and index 4 says "+1 altri". The full number is in episode_count, so the list's
    // size must not be read as a count of episodes.
    EXPECT_EQ(epilogue[0]["episodes"].size(), 5u);
    EXPECT_EQ(epilogue[0]["episodes"][0], "E01 - Ep 1");
    EXPECT_EQ(epilogue[0]["episodes"][4], "+1 altri");
    EXPECT_EQ(epilogue[1]["episode_numbers"], Record::array({1}));
    // Extras is no season, so it is named apart and adds no entry to the epilogue.
    EXPECT_EQ(items[0]["other_subfolders"], Record::array({"Extras"}));
}

// A season-named folder normally hands over to its parent, as "Stagione 2" does to Lost. Directly
// under the root there is no series folder above it, so "Stagione 1" stands for itself.
TEST_F(SeriesFolderDuplicates, ATopLevelSeasonNamedFolderIsItsOwnSeriesFolder)
{
    const auto top = folder("Stagione 1");
    const auto lost = folder("Lost", m_serie);
    const auto inner = folder("Stagione 2", lost);
    const auto map = series_hierarchy_folders_bulk(m_index, {top, inner, "0000000000", " "});
    // Four ids go in and two come out: the root and the blank id get no entry.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(top).series_folder_id, top);
    EXPECT_EQ(map.at(top).series_path, "Cartella Radice / Stagione 1");
    EXPECT_EQ(map.at(inner).series_folder_id, lost);
    EXPECT_EQ(map.at(inner).series_path, "Cartella Radice / Serie / Lost");
    EXPECT_EQ(map.at(inner).season_folder_id, inner);
}

// The folders called Show are active themselves; what hides them is a folder above. Five lie under
// trash-like names and the sixth under a folder marked deleted.
TEST_F(SeriesFolderDuplicates, TheRootAndAnythingInATrashOrADeletedFolderIsNeverListedNorATarget)
{
    std::vector<std::string> hidden;
    for (const auto* name : {"Cestino", ".trash", "trash", "eliminazione_massiva_tv", ".trashed-123"})
        hidden.push_back(folder("Show", folder(name)));
    const auto gone = folder("Gone");
    hidden.push_back(folder("Show", gone));
    // Only the parent's status changes, so the child can be ruled out only by looking at its
    // ancestors.
    index_sql("UPDATE folders SET status = 'deleted' WHERE id = " + q(gone));
    const auto good = folder("Show", m_serie);
    std::vector<std::string> all = hidden;
    all.push_back(good);
    all.push_back("0000000000");
    const auto active = active_filemanager_folder_records(m_ctx, all);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active.begin()->first, good);
    // With the root's row below, seven series share one name and one TMDB id and would form a
    // group if their folders were listed. The folder id in the series key keeps the rows apart.
    for (const auto& folder_id : hidden)
        series(m_lib, "Show Me", "show me|" + folder_id, "5", nullptr, folder_id);
    series(m_lib, "Show Me", "show me|root", "5", nullptr, "0000000000");
    EXPECT_EQ(find()["series_checked"], 0);
    const auto before = folders_state();
    // The target is among the selected folders and exists, so the refusal comes from its place
    // under Cestino.
    auto refused = apply_series_folder_merge(m_ctx, {good, hidden[0]}, hidden[0], "Show");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "La cartella destinazione non e' piu' disponibile o si trova nel cestino: " + hidden[0]);
    EXPECT_EQ(folders_state(), before);
}

// Nothing is merged in this test; statuses are only written, so both folders are still there at
// each new run and the finder meets the same group again.
TEST_F(SeriesFolderDuplicates, StatusesCarryOverAcrossRuns)
{
    const auto a = folder("Show X", m_serie);
    const auto b = folder("Show X", m_archive);
    series(m_lib, "Show X", "show x|", "9", nullptr, a);
    series(m_lib, "Show X", "show x|b", "9", nullptr, b);
    const auto key = find()["groups"][0]["key"].get<std::string>();
    // A group marked resolved or failed opens again when its folders are still found as
    // duplicates, but the chosen target, the name and the last result stay with it.
    for (const auto* status : {"resolved", "error"}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(
            update_series_folder_duplicate_group_status(m_ctx, key, status, a, "Show X", Record{{"n", 1}})
                .ok());
        find();
        auto g = get_series_folder_duplicate_group(m_ctx, key);
        ASSERT_TRUE(g.ok());
        EXPECT_EQ((*g)["status"], "open");
        EXPECT_EQ((*g)["target_folder_id"], a);
        EXPECT_EQ((*g)["target_name"], "Show X");
        EXPECT_EQ((*g)["result"], (Record{{"n", 1}}));
    }
    // Stored as a copy, so it outlives the temporary group it is read from and can be compared
    // after the next run.
    const auto first_seen = (*get_series_folder_duplicate_group(m_ctx, key))["first_seen_at"];
    ASSERT_TRUE(update_series_folder_duplicate_group_status(m_ctx, key, "ignored").ok());
    find();
    auto g = get_series_folder_duplicate_group(m_ctx, key);
    EXPECT_EQ((*g)["status"], "ignored");
    EXPECT_EQ((*g)["first_seen_at"], first_seen);
    // An ignored group is left out of the plain listing and appears only when the third argument
    // is true; the library filter still applies then, as the last of these three calls shows.
    EXPECT_TRUE(load_series_folder_duplicate_groups(m_ctx)->empty());
    EXPECT_EQ(load_series_folder_duplicate_groups(m_ctx, {}, true)->size(), 1u);
    EXPECT_TRUE(load_series_folder_duplicate_groups(m_ctx, {m_lib + 1}, true)->empty());
    // An unknown key is no error: the update succeeds without creating a group, and the lookup
    // returns an empty object. Callers have to test for empty, not just for ok().
    EXPECT_TRUE(update_series_folder_duplicate_group_status(m_ctx, "no-such-key", "resolved").ok());
    EXPECT_TRUE(get_series_folder_duplicate_group(m_ctx, "no-such-key")->empty());
}

// The folder a already has the wanted name, so the merge moves the content of b and skips the
// rename. Season 1 ends up under a, b is marked deleted and the group is resolved.
TEST_F(SeriesFolderDuplicates, AGroupMergesIntoTheChosenFolderWithoutARenameWhenTheNameIsRight)
{
    const auto a = folder("Show X (2019)", m_serie);
    const auto b = folder("Show X", m_archive);
    folder("Season 1", b);
    series(m_lib, "Show X", "show x|2019", "9", nullptr, a, "2019");
    series(m_lib, "Show X", "show x|", "9", nullptr, b);
    const auto key = find()["groups"][0]["key"].get<std::string>();
    auto result = apply_series_folder_duplicate_group(m_ctx, key, a, "Show X (2019)");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_FALSE((*result)["renamed"].get<bool>());
    EXPECT_EQ((*result)["merged_count"], 1);
    EXPECT_EQ((*result)["merged_folder_ids"], Record::array({b}));
    EXPECT_TRUE((*result)["errors"].empty());
    EXPECT_EQ(status_of(b), "deleted");
    // The one active child is Season 1, which had b as its parent before the merge.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE parent_folders = " + q(a) + " AND status = 'active'",
                     m_index),
              "1");
    EXPECT_EQ((*get_series_folder_duplicate_group(m_ctx, key))["status"], "resolved");
    EXPECT_TRUE(load_series_folder_duplicate_groups(m_ctx)->empty());
    const auto closed = load_series_folder_duplicate_groups(m_ctx, {}, true);
    ASSERT_EQ(closed->size(), 1u); // a resolved group is listed whatever its size
    EXPECT_EQ((*closed)[0]["count"], 1);
    // Merged again: nothing to merge, resolved before.
    auto again = apply_series_folder_merge(m_ctx, {a, b}, a, "Show X (2019)");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE((*again)["already_resolved"].get<bool>());
    // A source folder that is already gone is skipped and reported, whereas a missing target is
    // refused.
    EXPECT_EQ((*again)["skipped_folder_ids"], Record::array({b}));
}

// Both folders are in Serie, and a is to take the name that b still has. That is allowed because b
// is part of the selection and goes away in the merge; the case "Taken" in the next test is the
// same clash with a folder outside it.
TEST_F(SeriesFolderDuplicates, ASameNamedFolderInsideTheSelectionIsNoConflict)
{
    const auto a = folder("Show", m_serie);
    const auto b = folder("Show Z", m_serie);
    auto result = apply_series_folder_merge(m_ctx, {a, b}, a, "Show Z");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE((*result)["renamed"].get<bool>());
    EXPECT_TRUE((*result)["errors"].empty());
    EXPECT_EQ(status_of(b), "deleted");
    EXPECT_EQ(scalar("SELECT name FROM folders WHERE id = " + q(a), m_index), "Show Z");
}

TEST_F(SeriesFolderDuplicates, EveryRefusalHasItsTextAndLeavesTheIndexUnchanged)
{
    const auto a = folder("Show", m_serie);
    const auto b = folder("Show", m_archive);
    folder("Taken", m_serie);
    // Taken after the last folder is added, so that any later difference comes from a merge
    // attempt.
    const auto before = folders_state();

    // One refused call: the selection, the target, the final name and the exact text expected.
    struct Case
    {
        std::vector<std::string> folders;
        std::string target;
        std::string name;
        std::string message;
    };

    // The first selection shrinks to one folder once the repeated and the blank id are dropped. In
    // the second, m_serie exists but was not selected. The fourth target is selected, so it passes
    // that check and fails only because no such folder is available. In the last, Taken lies in
    // Serie, next to the target a.
    const std::vector<Case> cases = {
        {{a, a, " "}, a, "Show", "Seleziona almeno due cartelle da unificare."},
        {{a, b}, m_serie, "Show", "La cartella destinazione deve essere tra quelle selezionate."},
        {{a, b}, a, "  ", "Indica il nome finale della cartella."},
        {{a, b, "ffffffffff"},
         "ffffffffff",
         "Show",
         "La cartella destinazione non e' piu' disponibile o si trova nel cestino: ffffffffff"},
        {{a, b},
         a,
         "Taken",
         "Nella stessa posizione esiste gia' una cartella attiva chiamata 'Taken' fuori dalla selezione."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto refused = apply_series_folder_merge(m_ctx, c.folders, c.target, c.name);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, ErrorCode::invalid_argument);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_EQ(folders_state(), before);
    }
    // The lookup by group key comes before the merge, so an unknown key has a text of its own.
    auto missing = apply_series_folder_duplicate_group(m_ctx, "nope", a, "Show");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Gruppo cartelle non trovato nel database.");
}

// m_ctx.sleep notes each wait in m_waits instead of sleeping, so the test can check the schedule
// without spending the nearly 19 seconds it adds up to.
TEST_F(SeriesFolderDuplicates, TheLockedRetryWaitsItsScheduleOnAFakeClock)
{
    int calls = 0;
    // The comma expression counts the call first and then returns the error.
    auto locked = run_sqlite_locked_retry(
        "salvataggio report cartelle doppie",
        [&]() -> Result<void> { return ++calls, Error(ErrorCode::busy, "database is locked"); },
        m_ctx.sleep);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().message, "salvataggio report cartelle doppie: database is locked");
    EXPECT_EQ(calls, 6);
    using ms = std::chrono::milliseconds;
    // The wait doubles from 350 ms up to 5600; the sixth is 8000, not 11200. Six calls give six
    // waits, so one follows each busy answer, the last included.
    EXPECT_EQ(m_waits, (std::vector<ms>{ms(350), ms(700), ms(1400), ms(2800), ms(5600), ms(8000)}));

    // Waits pile up in m_waits across calls, so both counters start afresh for the next case.
    m_waits.clear();
    calls = 0;
    // Any code other than busy is returned at once, and its message is passed on without the "x: "
    // label that a used-up retry puts in front.
    auto other = run_sqlite_locked_retry(
        "x",
        [&]() -> Result<void> { return ++calls, Error(ErrorCode::database, "locked table text"); },
        m_ctx.sleep);
    EXPECT_EQ(other.error().message, "locked table text"); // read from the code, never the text
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(m_waits.empty());

    calls = 0;
    auto later = run_sqlite_locked_retry(
        "x",
        [&]() -> Result<void> {
            // Calls 1 and 2 are busy and call 3 succeeds, which leaves two waits, 350 and 700. The
            // explicit Result<void> gives both branches of the conditional one type.
            return ++calls < 3 ? Result<void>(Error(ErrorCode::busy, "b")) : ok_result();
        },
        m_ctx.sleep);
    EXPECT_TRUE(later.ok());
    EXPECT_EQ(m_waits, (std::vector<ms>{ms(350), ms(700)}));
}

// An empty task list must not report any progress, and a task that fails must not end the run with
// an error: its text goes into that task's result.
TEST_F(SeriesFolderDuplicates, AWorkerWithoutTasksReportsNoneAndAFailedTaskIsRecorded)
{
    std::vector<int> steps;
    const auto none =
        run_series_folder_duplicate_apply(m_ctx, {}, [&](int p, const std::string&) { steps.push_back(p); });
    EXPECT_EQ(none["requested"], 0);
    EXPECT_TRUE(none["results"].empty());
    EXPECT_TRUE(steps.empty());

    std::vector<std::string> texts;
    const auto one =
        run_series_folder_duplicate_apply(m_ctx, {{"nope", "a", "Show"}}, [&](int p, const std::string& t) {
            steps.push_back(p), texts.push_back(t);
        });
    EXPECT_EQ(one["requested"], 1);
    EXPECT_EQ(one["results"][0]["key"], "nope");
    EXPECT_EQ(one["results"][0]["result"]["errors"],
              Record::array({"Gruppo cartelle non trovato nel database."}));
    // steps was checked to be empty above, so these two values come from the single task.
    EXPECT_EQ(steps, (std::vector<int>{0, 100}));
    // The closing text is the same for a failed task; whether it worked can be read only from the
    // errors in its result.
    EXPECT_EQ(
        texts,
        (std::vector<std::string>{"Unifico gruppo 1/1: destinazione 'Show'.", "Gruppo 1/1 completato."}));
}

} // namespace
} // namespace qv::media::health::test
