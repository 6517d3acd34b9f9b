/*
 * Runs preview_media_renames and apply_media_renames on an index seeded by each test. A test
 * inserts folder and file rows, passes its settings as JSON, then checks the returned plan or
 * result and reads the tables back with SQL. A preview yields actions identified by keys, and an
 * apply takes the same settings plus an optional list of those keys. The context, stop source and
 * progress sink belong to the fixture and serve both calls, so a stop requested or a report
 * recorded during one call is still there for the next one in that test.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_manager/organiser/media_rename.h"
#include "fm_fixture.h"
#include "media_rename_links.h"

namespace qv::file_manager::organiser::test {
namespace {

namespace fs = std::filesystem;
using file_manager::test::FileSpec;
using file_manager::test::FmDb;
using nlohmann::json;
using qv::test::ScopedEnv;

// One call of the progress callback. The text is owned here because the callback receives a
// string_view, which need not outlive the call.
struct Report
{
    int percent;
    std::string text;
};

/// An index with the folder "Inbox" the renames run on, and a recording progress sink.
class MediaRename : public FmDb
{
protected:
    void SetUp() override
    {
        FmDb::SetUp();
        folder(kInbox, "0000000000", "Inbox");
    }

    Result<MediaRenamePreview> preview(const json& settings, const std::string& folder_id = kInbox)
    {
        return preview_media_renames(
            index(), FolderId{folder_id}, settings, m_context, m_stop.token(), m_progress);
    }

    // An empty key list means no filter, so the whole plan runs; a non-empty one limits the run to
    // the actions whose keys it holds.
    Result<MediaRenameApplyResult> apply(const json& settings, const std::vector<std::string>& keys = {})
    {
        return apply_media_renames(
            index(), FolderId{kInbox}, settings, keys, m_context, m_stop.token(), m_progress);
    }

    // The pointer refers into plan.actions, so the plan must stay alive and must not be reassigned
    // while it is in use. A name without an action gives nullptr, which callers have to check.
    const MediaRenameAction* action_for(const MediaRenamePreview& plan, const std::string& original)
    {
        for (const auto& action : plan.actions)
            if (action.original_name == original)
                return &action;
        return nullptr;
    }

    /// "<folder name> / <file name>" of every active file, sorted.
    std::vector<std::string> placed()
    {
        // Only the direct parent's name is shown, so an episode appears as "Season 01 / ..."
        // without its series folder. The inner join leaves out files whose parent has no row, and
        // sorting on the joined text makes the result independent of insertion order.
        SQLite::Statement q(db(),
                            "SELECT d.name || ' / ' || f.file_name FROM files f JOIN folders d"
                            " ON d.id = f.parent_id WHERE f.status = 'active' ORDER BY 1");
        std::vector<std::string> out;
        while (q.executeStep())
            out.push_back(q.getColumn(0).getString());
        return out;
    }

    static constexpr const char* kInbox = "f000000001";
    FixedLinks m_links;
    // Built from m_links, so it has to be declared after it: members are initialised in
    // declaration order.
    MediaRenameContext m_context{m_links};
    StopSource m_stop;
    std::vector<Report> m_reports;
    // Captures this and appends to m_reports. Tests may clear that vector or replace the whole
    // callback between calls, because preview() and apply() pass the member afresh each time.
    ProgressCallback m_progress{[this](int percent, std::string_view text) {
        m_reports.push_back({percent, std::string(text)});
    }};
};

TEST_F(MediaRename, AnEpisodeGetsSeriesAndSeasonFoldersOrGoesToReview)
{
    file("1", kInbox, "Show - S01E02 - Pilot.mkv", 100);
    file("2", kInbox, "notes.txt", 5);
    // The name carries no year. With require_year off that is accepted, and the series folder is
    // plain "Show" without a year suffix.
    auto plan = preview(json{{"require_year", false}});
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    ASSERT_EQ(plan->actions.size(), 1u);
    const auto& action = plan->actions[0];
    EXPECT_EQ(action.media_type, "series");
    EXPECT_EQ(action.target_folder_parts, (std::vector<std::string>{"Show", "Season 01"}));
    EXPECT_EQ(action.final_name, "Show - S01E02 - Pilot.mkv");
    EXPECT_EQ(action.target_path, "Show / Season 01 / Show - S01E02 - Pilot.mkv");
    EXPECT_EQ(action.status, "Crea: Show / Season 01");
    EXPECT_EQ(action.source_path, "Inbox / Show - S01E02 - Pilot.mkv");
    EXPECT_TRUE(action.key.starts_with("rename|"));
    // The prefix "rename|" is 7 characters long, and exactly 16 more follow it.
    EXPECT_EQ(action.key.size(), 7u + 16u);
    // Both files count as scanned, then each falls into one group: the .mkv is media, the .txt is
    // skipped as non-media.
    EXPECT_EQ(plan->stats["scanned"], 2);
    EXPECT_EQ(plan->stats["media_files"], 1);
    EXPECT_EQ(plan->stats["skipped_non_media"], 1);
    EXPECT_EQ(plan->stats["source_rules"], 1);

    // Under the default settings a missing year stops the action. The file moves to needs_review,
    // which names the missing field "anno", and it is counted as skipped_unmatched.
    plan = preview(json::object());
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(plan->actions.empty());
    ASSERT_EQ(plan->needs_review.size(), 1u);
    EXPECT_EQ(plan->needs_review[0].missing_fields, std::vector<std::string>{"anno"});
    EXPECT_EQ(plan->stats["skipped_unmatched"], 1);

    // The user's answer comes back as an override under the item's key.
    const json answered{
        {"metadata_overrides", {{plan->needs_review[0].key, {{"year", "2010"}, {"source", "manual"}}}}}};
    // The override only takes effect if the file gets the same key in this run as in the one
    // before. The JSON already holds its own copy of the key, so overwriting the plan it came from
    // does no harm.
    plan = preview(answered);
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan->actions.size(), 1u);
    // The year reaches the series folder only; the default episode template leaves it out of the
    // file name.
    EXPECT_EQ(plan->actions[0].target_path, "Show (2010) / Season 01 / Show - S01E02 - Pilot.mkv");
    EXPECT_EQ(plan->actions[0].source, "manual");
    EXPECT_EQ(plan->stats["source_manual"], 1);
}

TEST_F(MediaRename, AFileAlreadyInPlaceIsUnchanged)
{
    folder("f000000002", kInbox, "Show (2010)");
    folder("f000000003", "f000000002", "Season 01");
    file("1", "f000000003", "Show (2010) - S01E02 - Pilot.mkv", 100);
    // The stored name includes "(2010)", which the default episode template would not produce.
    // This template does, and {season:02d} pads 1 to "01", so the generated name equals the stored
    // one and nothing is left to change.
    json settings{{"episode_file_template",
                   "{series_title}{year_suffix} - S{season:02d}E{episode:02d} - {episode_title}{ext}"}};
    auto plan = preview(settings);
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(plan->actions.empty());
    EXPECT_EQ(plan->stats["unchanged"], 1);
    // Files already in place are normally just counted. With this switch they are listed too, but
    // unselected.
    settings["include_unchanged"] = true;
    plan = preview(settings);
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan->actions.size(), 1u);
    EXPECT_EQ(plan->actions[0].status, "Gia' corretto");
    EXPECT_FALSE(plan->actions[0].selected);
}

TEST_F(MediaRename, StoredAndPlannedNamesConflictByStrategy)
{
    // Message 9 already sits at its target and yields no action. Message 1 wants that same folder
    // and name, so the clash is with a stored row and not with another planned one.
    folder("f000000002", kInbox, "Film (2010)");
    file("9", "f000000002", "Film (2010).mkv", 10);
    file("1", kInbox, "Film.2010.mkv", 100);

    struct Case
    {
        const char* strategy;
        std::size_t actions;
        const char* status;
        const char* final_name;
    };

    // "rename" takes the next free number, "skip" drops the file from the plan, and "error" keeps
    // the wanted name and only marks the action, leaving the failure to the apply.
    const Case cases[] = {{"rename", 1, "Conflitto: rinomina automatica", "Film (2010) (2).mkv"},
                          {"skip", 0, "", ""},
                          {"error", 1, "Conflitto", "Film (2010).mkv"}};
    for (const auto& c : cases) {
        const auto plan = preview(json{{"conflict_strategy", c.strategy}});
        ASSERT_TRUE(plan.ok());
        ASSERT_EQ(plan->actions.size(), c.actions) << c.strategy;
        if (c.actions) {
            EXPECT_EQ(plan->actions[0].status, c.status);
            EXPECT_EQ(plan->actions[0].final_name, c.final_name);
        } else {
            EXPECT_EQ(plan->stats["skipped_unmatched"], 1);
        }
    }
    // The conflict that the preview merely marked is now an error result, and message 1 keeps its
    // old parent and name.
    const auto failed = apply(json{{"conflict_strategy", "error"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "Conflitto nome per Film (2010).mkv");
    EXPECT_EQ(text("SELECT parent_id || '/' || file_name FROM files WHERE message_id = '1'"),
              kInbox + std::string("/Film.2010.mkv"));
}

TEST_F(MediaRename, TwoFilesWantingOneNameAreNumberedBeforeTheApply)
{
    // Dots and underscores are both read as separators, so the two names lead to "Film
    // (2010).mkv". Nothing is stored under that name yet; the clash exists only between the two
    // planned actions.
    file("1", kInbox, "Film.2010.mkv", 100);
    file("2", kInbox, "Film_2010.mkv", 200);
    auto plan = preview(json::object());
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan->actions.size(), 2u);
    // Sorted because the test does not fix which of the two files keeps the plain name, only that
    // exactly one is numbered.
    std::vector<std::string> statuses{plan->actions[0].status, plan->actions[1].status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Conflitto: rinomina automatica", "Crea: Film (2010)"}));

    // The file that claims the name first stays in the plan; the second is dropped.
    const auto skip = preview(json{{"conflict_strategy", "skip"}});
    ASSERT_TRUE(skip.ok());
    EXPECT_EQ(skip->actions.size(), 1u);

    // Under "error" the apply fails before it writes anything.
    const auto folders = text("SELECT COUNT(*) FROM folders");
    ASSERT_FALSE(apply(json{{"conflict_strategy", "error"}}).ok());
    EXPECT_EQ(text("SELECT COUNT(*) FROM folders"), folders);
    EXPECT_EQ(placed(), (std::vector<std::string>{"Inbox / Film.2010.mkv", "Inbox / Film_2010.mkv"}));

    const auto done = apply(json::object());
    ASSERT_TRUE(done.ok()) << done.error().message;
    // Two files are renamed and moved, but the folder "Film (2010)" they share is created once.
    EXPECT_EQ(done->planned, 2);
    EXPECT_EQ(done->processed, 2);
    EXPECT_EQ(done->renamed, 2);
    EXPECT_EQ(done->moved, 2);
    EXPECT_EQ(done->created_folders, 1);
    EXPECT_EQ(
        placed(),
        (std::vector<std::string>{"Film (2010) / Film (2010) (2).mkv", "Film (2010) / Film (2010).mkv"}));
    expect_counters_exact();
}

TEST_F(MediaRename, ApplyRenamesFoldersOnThePathAndReportsItsPhases)
{
    folder("f000000002", kInbox, "Show.2010");
    folder("f000000003", "f000000002", "S1");
    // These names hold no episode title, so the expected results use "Episodio" and the two-digit
    // episode number instead.
    for (int e = 1; e <= 3; ++e)
        file(std::to_string(e), "f000000003", "Show.2010.S01E0" + std::to_string(e) + ".mkv", 10.0 * e);
    file("9", kInbox, "Film (1999).mkv", 7);
    settle();
    const auto done = apply(json::object());
    ASSERT_TRUE(done.ok()) << done.error().message;
    // "Show.2010" becomes "Show (2010)" and "S1" becomes "Season 01", which makes two renames. The
    // one created folder is "Film (1999)".
    EXPECT_EQ(done->renamed_folders, 2);
    EXPECT_EQ(done->created_folders, 1);
    EXPECT_EQ(placed(),
              (std::vector<std::string>{"Film (1999) / Film (1999).mkv",
                                        "Season 01 / Show - S01E01 - Episodio 01.mkv",
                                        "Season 01 / Show - S01E02 - Episodio 02.mkv",
                                        "Season 01 / Show - S01E03 - Episodio 03.mkv"}));
    // The folder row keeps its id. Its stored path has to follow both its own new name and that of
    // its parent.
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = 'f000000003'"), "Inbox/Show (2010)/Season 01");
    expect_counters_exact();

    ASSERT_FALSE(m_reports.empty());
    EXPECT_EQ(m_reports.front().percent, 0);
    EXPECT_EQ(m_reports.front().text, "Analisi: preparo il piano...");
    // Set by the first "Rinomina" report. From then on an "Analisi" report is a failure, so the
    // loop checks the order of the phases as well as their ranges: up to 30 for planning, 35 to 95
    // for writing.
    bool writing = false;
    for (const auto& r : m_reports) {
        if (r.text.starts_with("Rinomina ")) {
            writing = true;
            EXPECT_GE(r.percent, 35) << r.text;
            EXPECT_LE(r.percent, 95) << r.text;
        } else {
            EXPECT_FALSE(writing) << "planning comes first: " << r.text;
            EXPECT_LE(r.percent, 30) << r.text;
            EXPECT_TRUE(r.text.starts_with("Analisi")) << r.text;
        }
    }
    // The apply stops at 95 and does not report 100 itself.
    EXPECT_EQ(m_reports.back().percent, 95);
}

TEST_F(MediaRename, SwitchesLimitWhatChanges)
{
    file("1", kInbox, "Film.2010.mkv", 100);
    file("2", kInbox, "Film: Two (2011).mkv", 100);
    // Without folder creation the target is the folder the file is already in, so the status is
    // "Pronto" and not "Crea: ...".
    auto plan = preview(json{{"create_folders", false}});
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan->actions.size(), 2u);
    for (const auto& action : plan->actions) {
        EXPECT_TRUE(action.target_folder_parts.empty());
        EXPECT_EQ(action.target_parent_id, kInbox);
        EXPECT_EQ(action.status, "Pronto");
    }
    // With both switches off "Film.2010.mkv" has nothing to change. The other file still gets an
    // action, because the colon is removed from its name whatever rename_files says.
    plan = preview(json{{"create_folders", false}, {"rename_files", false}});
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan->actions.size(), 1u);
    EXPECT_EQ(plan->actions[0].final_name, "Film Two (2011).mkv");
    const auto folders = text("SELECT COUNT(*) FROM folders");
    ASSERT_TRUE(apply(json{{"create_folders", false}}).ok());
    EXPECT_EQ(text("SELECT COUNT(*) FROM folders"), folders);
    EXPECT_EQ(placed(), (std::vector<std::string>{"Inbox / Film (2010).mkv", "Inbox / Film Two (2011).mkv"}));
}

TEST_F(MediaRename, ProbesRunOnlyForProbeTags)
{
    const auto log = m_root / "ffprobe.args";
    const auto script = m_root / "ffprobe";
    // The script logs its arguments and exits with 1, so the log file shows that it ran while the
    // caller sees a failed probe. The temporary stream is destroyed at the end of this statement,
    // which flushes and closes the script before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> \"" << log.string() << "\"\nexit 1\n";
    ::chmod(script.c_str(), 0700);
    ScopedEnv bin("QUIVERLY_FFPROBE_BIN", script.c_str());
    file("1", kInbox, "Film.2010.1080p.mkv", 100);
    auto plan = preview(json::object());
    ASSERT_TRUE(plan.ok());
    // The default movie template uses no tag that needs a probe, so the script must not have been
    // started.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(plan->stats["probe_requested"], 0);
    // Cleared so that the search for the probe report below sees the second preview only.
    m_reports.clear();
    plan =
        preview(json{{"movie_file_template", "{movie_title}{year_suffix} {videoFormat} {videoCodec}{ext}"}});
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(fs::exists(log)) << "the stream link of the file was probed";
    EXPECT_EQ(plan->stats["probe_requested"], 1);
    EXPECT_EQ(plan->stats["probe_estimated"], 1);
    ASSERT_EQ(plan->actions.size(), 1u);
    // The probe failed, so "1080p" is taken from the file name. The codec stays unknown, and its
    // empty tag leaves no space before the extension.
    EXPECT_EQ(plan->actions[0].final_name, "Film (2010) 1080p.mkv");
    EXPECT_EQ(plan->actions[0].status, "Crea: Film (2010) · tag stimati (ffprobe stream non riuscito)");
    EXPECT_TRUE(std::any_of(m_reports.begin(), m_reports.end(), [](const Report& r) {
        return r.text == "Probe tag tecnici 1/1";
    }));
}

TEST_F(MediaRename, CancellingKeepsWhatWasDone)
{
    // Gives "Film1.2001.mkv" to "Film3.2003.mkv", three films that each need a folder of their
    // own.
    for (int i = 1; i <= 3; ++i)
        file(std::to_string(i), kInbox, "Film" + std::to_string(i) + ".200" + std::to_string(i) + ".mkv", 10);
    // The stop is requested from inside the report for the first write. That action is still
    // completed, and the loop ends before the second, hence processed is 1.
    m_progress = ProgressCallback([this](int, std::string_view text) {
        if (text.starts_with("Rinomina 1/"))
            m_stop.request_stop();
    });
    const auto done = apply(json::object());
    // Cancelling is not an error: the Result holds a value, and inside it canceled is set while
    // the ok field is false.
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done->canceled);
    EXPECT_FALSE(done->ok);
    EXPECT_EQ(done->processed, 1);
    EXPECT_EQ(text("SELECT COUNT(*) FROM files WHERE parent_id <> '" + std::string(kInbox) + "'"), "1");
    expect_counters_exact();

    // The stop source is still in the stopped state, so this preview is cancelled too and says so
    // in both the flag and the stats.
    const auto stopped = preview(json::object());
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped->canceled);
    EXPECT_EQ(stopped->stats["canceled"], 1);
}

TEST_F(MediaRename, SelectedKeysChooseTheActions)
{
    file("1", kInbox, "Film.2010.mkv", 100);
    file("2", kInbox, "Other.2011.mkv", 100);
    const auto plan = preview(json::object());
    ASSERT_TRUE(plan.ok());
    const auto* other = action_for(*plan, "Other.2011.mkv");
    ASSERT_NE(other, nullptr);
    // The empty key matches no action and is no error, so one action is planned.
    const auto done = apply(json::object(), {other->key, ""});
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->planned, 1);
    EXPECT_EQ(placed(),
              (std::vector<std::string>{"Inbox / Film.2010.mkv", "Other (2011) / Other (2011).mkv"}));
}

} // namespace
} // namespace qv::file_manager::organiser::test
