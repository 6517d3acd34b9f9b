/*
 * Runs the download and stream statistics functions against a real bot database and checks the
 * rows they leave. The fixture creates the tables, adds user 5 and keeps a connection of its own;
 * tests write through the storage functions and read back over that connection, so they see just
 * what has been committed. Titles are derived from folder paths or file names, then grouped in the
 * top lists. Later tests cover the daily counter, moving the old log into the statistics, and the
 * action logs, which reuse the same fixture.
 */
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "storage/bot/action_logs.h"
#include "storage/bot/download_stats.h"
#include "support/fake_clock.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::storage::bot {
namespace {

class DownloadStats : public test_support::BotIndexTest
{
protected:
    // The order matters: the INSERT needs the users table, so create_tables comes before the
    // connection is used. EXPECT is used because gtest's ASSERT macros cannot be used in a
    // constructor.
    DownloadStats()
    {
        testing::reset_statistics_flags();
        EXPECT_TRUE(create_tables().ok());
        m_db = open_db(get_db_path());
        // The last name is stored with a space on each side on purpose, so a test can tell whether
        // a name was trimmed before or after joining: statistics give "Ada Lovelace", the action
        // log "Ada  Lovelace" with two spaces.
        m_db->exec(
            "INSERT INTO users (telegram_id, first_name, last_name, username, request_date, status) VALUES "
            "(5, 'Ada', ' Lovelace ', 'ada', 'x', 1)");
    }

    ~DownloadStats() override { testing::reset_statistics_flags(); }

    long long scalar(const std::string& sql) { return count(*m_db, sql); }

    std::string text(const std::string& sql) { return m_db->execAndGet(sql).getString(); }

    // Records one event with the fixed folder id "fid". The ASSERT inside ends just this helper,
    // so a failed write is reported but the calling test goes on.
    static void download(const std::string& key,
                         const std::string& name,
                         const std::string& folder_path,
                         std::int64_t n = 1,
                         std::int64_t user = 5)
    {
        DownloadEvent e;
        e.file_key = key;
        e.file_name = name;
        e.folder_id = "fid";
        e.folder_path = folder_path;
        e.count = n;
        ASSERT_TRUE(record_download_event(user, "caller", e).ok());
    }

    // Opened once the tables exist and held for the whole test. Being apart from the connection
    // that the storage functions write on, it cannot see their uncommitted rows.
    std::unique_ptr<sqlite::Database> m_db;
};

// Several operations in one commit: none is seen by another connection before the end; one that fails
// inside loses only its own writes; a run that throws keeps nothing.
TEST_F(DownloadStats, OneCommitKeepsWhatSucceededAndOnlyAtTheEnd)
{
    // The trigger refuses file rows alone, so the event fails at its second insert, after its user
    // row has gone in. That is what shows whether the earlier write is undone too.
    m_db->exec("CREATE TRIGGER refuse_file BEFORE INSERT ON bot_download_file_stats BEGIN SELECT "
               "RAISE(ABORT, 'refused'); END");
    // Starts at -1, so a lambda that never reached the query would not pass for the expected 0.
    long long seen_before_end = -1;
    Result<void> inside = ok_result();
    const auto run = in_one_commit([&] {
        ASSERT_TRUE(increment_download_count(5, "ada", "2026-12-30", 2).ok());
        // The increment has already returned ok, yet the other connection must still count 0 rows
        // here.
        seen_before_end = scalar("SELECT COUNT(*) FROM download_stat");
        DownloadEvent e;
        e.file_key = "1:2";
        e.file_name = "a.mkv";
        inside = record_download_event(5, "caller", e); // its user row first, then the refused file row
    });
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(seen_before_end, 0);
    EXPECT_FALSE(inside.ok());
    EXPECT_EQ(scalar("SELECT tot FROM download_stat WHERE user_id = 5"), 2);
    // The failed event takes its user row back with it, while the counter of 2 written before it
    // in the same commit stays.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_download_user_stats"), 0);

    // The increment succeeds and is then undone by the exception, so the total stays at 2 and not
    // 3. The exception does not leave in_one_commit: its text becomes the error message.
    const auto thrown = in_one_commit([&] {
        ASSERT_TRUE(increment_download_count(5, "ada", "2026-12-30", 1).ok());
        throw std::runtime_error("stopped");
    });
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().message, "stopped");
    EXPECT_EQ(scalar("SELECT tot FROM download_stat WHERE user_id = 5"), 2);
    // The thread's connection is sound afterwards.
    ASSERT_TRUE(increment_download_count(5, "ada", "2026-12-30", 1).ok());
    // 2 + 1 = 3: the rolled back run left no open transaction that would swallow this write.
    EXPECT_EQ(scalar("SELECT tot FROM download_stat WHERE user_id = 5"), 3);
}

TEST_F(DownloadStats, TotalsAddUpWithFirstAndLastTimes)
{
    download("1:2", "a.mkv", "", 1);
    // Kept before the second event, to prove that a later download moves last_at and leaves
    // first_at alone.
    const auto first = text("SELECT first_at FROM bot_download_file_stats");
    download("1:2", "a.mkv", "", 3);
    EXPECT_EQ(scalar("SELECT downloads FROM bot_download_file_stats"), 4);
    EXPECT_EQ(scalar("SELECT downloads FROM bot_download_user_stats"), 4);
    EXPECT_EQ(text("SELECT first_at FROM bot_download_file_stats"), first);
    // Compared as text, which works because the date runs from year to fraction. Equality is
    // allowed since both events may fall on the same instant.
    EXPECT_GE(text("SELECT last_at FROM bot_download_file_stats"), first);
    EXPECT_EQ(text("SELECT user_name FROM bot_download_user_stats"), "Ada Lovelace");
    // The fraction is left out only when it is zero: no trailing zeros, no "." alone.
    const auto at = text("SELECT last_at FROM bot_download_file_stats");
    // "2026-03-09T23:59:59" has 19 characters; a point and six digits make 26.
    EXPECT_TRUE(at.size() == 19 || at.size() == 26) << at;
}

TEST_F(DownloadStats, LogicalTitles)
{
    struct Case
    {
        std::string file, folder_id, path, key, name;
    };

    // A folder with a year gives a "title:" key in lower case, so seasons s1 and s2 of Breaking
    // Bad share one. Without a year the key is the folder id, so two seasons of Lost stay apart
    // though both are named "Lost". The file name counts only when there is no folder: it is cut
    // at S01E02, or kept whole with its year. Otherwise a "file:" key is made with the extension
    // dropped and spaces collapsed, and an empty name becomes "Sconosciuto".
    const std::vector<Case> cases = {
        {"e1.mkv",
         "s1",
         "Serie TV/Breaking Bad (2008)/Season 1",
         "title:breaking bad (2008)",
         "Breaking Bad (2008)"},
        {"e2.mkv",
         "s2",
         "Serie TV\\Breaking Bad (2008)\\Season 2",
         "title:breaking bad (2008)",
         "Breaking Bad (2008)"},
        {"e.mkv", "S1ID", "Shows/Lost/Stagione 01", "folder:s1id", "Lost"},
        {"e.mkv", "S2ID", "Shows/Lost/Season 2", "folder:s2id", "Lost"},
        {"Show.S01E02.mkv", "", "", "title:show.", "Show."},
        {"Breaking Bad - S01E02 - Pilot.mkv", "", "", "title:breaking bad", "Breaking Bad"},
        {"Matrix (1999).mkv", "f9", "Film", "folder:f9", "Film"},
        {"Matrix (1999).mkv", "", "", "title:matrix (1999)", "Matrix (1999)"},
        {"  plain   name .mkv ", "", "", "file:plain name", "plain name"},
        {"", "", "", "file:sconosciuto", "Sconosciuto"},
    };
    for (const auto& c : cases) {
        const auto got = media_identity_from_download(c.file, c.folder_id, c.path);
        EXPECT_EQ(got.key, c.key) << c.file << " | " << c.path;
        EXPECT_EQ(got.name, c.name) << c.file << " | " << c.path;
    }
}

TEST_F(DownloadStats, SeasonsOfOneTitleAddUpInTheTopList)
{
    // Three file keys make two titles: the seasons add up to 2 + 1 = 3 downloads in 2 variants,
    // and the film has 1.
    download("1:1", "e1.mkv", "Serie TV/Breaking Bad (2008)/Season 1", 2);
    download("1:2", "e2.mkv", "Serie TV/Breaking Bad (2008)/Season 2", 1);
    download("1:3", "x.mkv", "Film/Other (2001)", 1);
    const auto top = list_top_downloaded_titles().value();
    ASSERT_EQ(top.size(), 2U);
    EXPECT_EQ(top[0]["media_name"], "Breaking Bad (2008)");
    EXPECT_EQ(top[0]["downloads"], 3);
    EXPECT_EQ(top[0]["variants"], 2);
    // Neither title contains a percent sign, yet both are returned, so it is not matched as a
    // literal character. The next search shows that case is ignored.
    EXPECT_EQ(list_top_downloaded_titles(10, "%").value().size(), 2U);
    EXPECT_EQ(list_top_downloaded_titles(10, "OTHER").value().size(), 1U);
    const auto summary = download_stats_summary().value();
    // "files" is 2 although three file keys were recorded: here it goes by title, not by file row.
    // The downloads are 2 + 1 + 1 = 4.
    EXPECT_EQ(summary["files"], 2);
    EXPECT_EQ(summary["downloads"], 4);
    EXPECT_EQ(summary["users"], 1);
}

TEST_F(DownloadStats, ListLimitsAreClamped)
{
    // 520 distinct keys and names exceed the upper limit of 500, so the sizes below come from the
    // limits and not from running out of rows. A limit of 0 gives 50 and 1000 is cut to 500.
    for (int i = 0; i < 520; ++i)
        download("k" + std::to_string(i), "f" + std::to_string(i) + ".pdf", "");
    EXPECT_EQ(list_top_downloaded_titles(0).value().size(), 50U);
    EXPECT_EQ(list_top_downloaded_titles(1000).value().size(), 500U);
    EXPECT_EQ(list_top_downloaded_files(1000).value().size(), 500U);
}

TEST_F(DownloadStats, StoredFilesAreLookedUpAndUnknownOnesNamed)
{
    // Three nested folders, since the stored folder name must be the whole path from the top. The
    // title then comes from the middle folder, because the last one is a season.
    folder("top", "", "Serie TV");
    folder("bb", "top", "Breaking Bad (2008)");
    folder("s1", "bb", "Season 1");
    // The file is marked trashed and must still be found. It is stored with "-1009" while the call
    // passes "9", and the statistics key uses the short form, "9:77".
    file("77", "s1", "bb.s01e01.mkv", 10, "trashed", "-1009");
    ASSERT_TRUE(record_file_download(5, "", "77", "9").ok());
    EXPECT_EQ(text("SELECT folder_name FROM bot_download_file_stats WHERE file_key = '9:77'"),
              "Serie TV/Breaking Bad (2008)/Season 1");
    EXPECT_EQ(text("SELECT media_key FROM bot_download_file_stats WHERE file_key = '9:77'"),
              "title:breaking bad (2008)");
    // A file missing from the index is still counted, under a placeholder name that carries its
    // id.
    ASSERT_TRUE(record_file_download(5, "", "404", "9").ok());
    EXPECT_EQ(text("SELECT file_name FROM bot_download_file_stats WHERE file_key = '9:404'"),
              "ID non risolto: 404");
    const auto info = get_file_info("77").value();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first, "bb.s01e01.mkv");
    // An unknown id is a successful result holding nothing, not an error, so callers must test
    // both levels.
    EXPECT_FALSE(get_file_info("404").value());
}

TEST_F(DownloadStats, MediaItemsCountUnderTheirLibrary)
{
    ASSERT_TRUE(record_media_item_download(5, "", "12", "Matrix", "3", "Film").ok());
    // The title is the library, not the item: items of library 3 are grouped under "folder:3" and
    // named "Film", while the file row keeps its own key "media:12".
    EXPECT_EQ(text("SELECT media_key FROM bot_download_file_stats WHERE file_key = 'media:12'"), "folder:3");
    EXPECT_EQ(text("SELECT media_name FROM bot_download_file_stats WHERE file_key = 'media:12'"), "Film");
}

TEST_F(DownloadStats, UsernamesStreamsKeepDownloadsClear)
{
    ASSERT_TRUE(record_stream_event(7, "x", "known").ok());
    // The second call gives no username, and that must not wipe the "known" stored by the first.
    ASSERT_TRUE(record_stream_event(7, "x").ok());
    EXPECT_EQ(text("SELECT username FROM bot_stream_user_stats WHERE user_id = 7"), "known");
    EXPECT_EQ(scalar("SELECT streams FROM bot_stream_user_stats WHERE user_id = 7"), 2);
    // With the username in users emptied, the statistics row gets an empty one as well; the
    // "caller" text passed by the helper does not replace it.
    m_db->exec("UPDATE users SET username = '' WHERE telegram_id = 5");
    download("1:1", "a", "");
    EXPECT_EQ(text("SELECT username FROM bot_download_user_stats WHERE user_id = 5"), "");
    // An id that is not a number is accepted but not counted: the table holds just users 7 and
    // -42, and the streams are 2 + 1 = 3. The same kind of id makes record_download_event fail
    // below.
    ASSERT_TRUE(record_stream_event("not a number", "x").ok());
    ASSERT_TRUE(record_stream_event(-42, "Stream anonimo 10.0.0.1").ok());
    EXPECT_EQ(text("SELECT user_name FROM bot_stream_user_stats WHERE user_id = -42"),
              "Stream anonimo 10.0.0.1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_stream_user_stats"), 2);
    DownloadEvent named;
    named.file_key = "k";
    EXPECT_FALSE(record_download_event("x", "", named).ok());
    const auto summary = stream_stats_summary().value();
    EXPECT_EQ(summary["streams"], 3);
    EXPECT_EQ(list_top_stream_users(10, "anonimo").value().size(), 1U);
}

TEST_F(DownloadStats, FourThreadsOfAHundredStreamsGiveFourHundred)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            // Each call has to add in one step. If two threads read the same total and each wrote
            // back its own sum, the result would fall short of 4 x 100 = 400.
            for (int i = 0; i < 100; ++i)
                EXPECT_TRUE(record_stream_event(4242, "4242").ok());
        });
    // The joins come before the query, so the total is read after the last write.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(scalar("SELECT streams FROM bot_stream_user_stats WHERE user_id = 4242"), 400);
}

TEST_F(DownloadStats, TheDailyCounterIsOneInsertOrAddOnTheUtcDay)
{
    // A day without a row counts as 0 and is not an error.
    EXPECT_EQ(get_download_count(5, "2026-01-01").value(), 0);
    // One second before midnight UTC: two seconds later it is 00:00:01 on the 10th, so the day
    // must change.
    FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} + std::chrono::hours(23) +
                    std::chrono::minutes(59) + std::chrono::seconds(59));
    const std::string before = download_day(clock);
    clock.advance(std::chrono::seconds(2));
    const std::string after = download_day(clock);
    EXPECT_EQ(before, "2026-03-09");
    EXPECT_EQ(after, "2026-03-10");
    ASSERT_TRUE(increment_download_count(5, "Ada", before, 2).ok());
    // Adds to the same user and day, 2 + 1 = 3. The name from the first call stays, so "Other" is
    // not stored.
    ASSERT_TRUE(increment_download_count(5, "Other", before, 1).ok());
    ASSERT_TRUE(increment_download_count(5, "Ada", after, 1).ok());
    EXPECT_EQ(get_download_count(5, before).value(), 3);
    EXPECT_EQ(get_download_count(5, after).value(), 1);
    EXPECT_EQ(text("SELECT user_name FROM download_stat WHERE date = '2026-03-09'"), "Ada");
}

// A delivery's counter and statistics share one commit: a refused statistics row keeps the counter, a
// refused counter writes nothing.
TEST_F(DownloadStats, ACountedDownloadWritesTheCounterWhateverTheStatisticsDo)
{
    folder("top", "", "Film");
    file("77", "top", "Matrix (1999).mkv", 10, "active", "-1009");

    struct Case
    {
        const char* refuse; // the table whose insert a trigger aborts, or none
        bool ok;
        long long counter;
        long long stats;
    };

    // Nothing refused gives 2 and 2; a refused statistics row still succeeds with counter 2 and
    // statistics 0; a refused counter fails the call and leaves both at 0.
    for (const Case c : {Case{nullptr, true, 2, 2},
                         Case{"bot_download_file_stats", true, 2, 0},
                         Case{"download_stat", false, 0, 0}}) {
        SCOPED_TRACE(c.refuse ? c.refuse : "none");
        // Each round starts with empty tables and no trigger, otherwise the counter would carry
        // over from the round before. IF EXISTS is needed because the first rounds have none to
        // drop.
        m_db->exec("DELETE FROM download_stat; DELETE FROM bot_download_file_stats; "
                   "DROP TRIGGER IF EXISTS refuse");
        if (c.refuse)
            m_db->exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.refuse +
                       " BEGIN SELECT RAISE(ABORT, 'refused here'); END");
        const auto counted = record_counted_file_download(5, "Ada", "2026-03-09", "77", "9", 2);
        ASSERT_EQ(counted.ok(), c.ok);
        if (c.ok) {
            // A refused statistics row shows only as text in stats_error of a successful result.
            // Comparing two booleans also checks that the text is absent when nothing was refused.
            EXPECT_EQ(counted.value().stats_error.find("refused here") != std::string::npos,
                      c.refuse != nullptr);
        }
        EXPECT_EQ(get_download_count(5, "2026-03-09").value(), c.counter);
        // SUM over no rows is NULL, so COALESCE turns it into 0. The name and folder in the
        // condition make a row with wrongly looked up details count as 0 too.
        EXPECT_EQ(scalar("SELECT COALESCE(SUM(downloads), 0) FROM bot_download_file_stats WHERE file_key = "
                         "'9:77' AND file_name = 'Matrix (1999).mkv' AND folder_name = 'Film'"),
                  c.stats);
    }
    m_db->exec("DROP TRIGGER refuse");
}

TEST_F(DownloadStats, ResetLeavesQuotasAndStreams)
{
    // One row in each kind of table, so the checks show what the reset clears, file and user
    // downloads, and what it must leave, the daily counter and the streams.
    download("1:1", "a", "");
    ASSERT_TRUE(increment_download_count(5, "Ada", "2026-01-01").ok());
    ASSERT_TRUE(record_stream_event(5).ok());
    ASSERT_TRUE(reset_download_aggregates().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_download_file_stats") +
                  scalar("SELECT COUNT(*) FROM bot_download_user_stats"),
              0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM download_stat"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_stream_user_stats"), 1);
}

TEST_F(DownloadStats, CompactionMovesTheDownloadsAndEmptiesTheLog)
{
    // The first four count as downloads, whatever their case; the other six do not.
    const char* actions[] = {"download",
                             "Send_file",
                             "inoltro",
                             "scaricato",
                             "view",
                             "help_open",
                             "search",
                             "open",
                             "click",
                             "menu"};
    for (int i = 0; i < 10; ++i) {
        // A new statement for each row, because a SQLiteCpp statement that has run must be reset
        // before it can be bound again.
        SQLite::Statement insert(
            *m_db,
            "INSERT INTO log_interactive (user_id, user_nick, user_name, action, target, "
            "folder_path, timestamp) VALUES (9, 'nick', NULL, ?, ?, '', 'x')");
        insert.bind(1, actions[i]);
        // Rows 0 and 1 share a target, so four downloads give three keys: "same" with 2, "t2" and
        // "t3" with 1 each.
        insert.bind(2, i < 2 ? "same" : "t" + std::to_string(i));
        insert.exec();
    }
    // The result counts the rows taken out of the log, all 10, not just the 4 downloads moved. A
    // second run finds nothing and returns 0.
    EXPECT_EQ(compact_legacy_interaction_logs().value(), 10);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_interactive"), 0);
    EXPECT_EQ(scalar("SELECT SUM(downloads) FROM bot_download_file_stats"), 4);
    EXPECT_EQ(scalar("SELECT downloads FROM bot_download_file_stats WHERE file_key = 'same'"), 2);
    // The log row has a NULL user_name and user 9 is not in users, so the nick is used.
    EXPECT_EQ(text("SELECT user_name FROM bot_download_user_stats WHERE user_id = 9"), "nick");
    EXPECT_EQ(compact_legacy_interaction_logs().value(), 0);
}

TEST_F(DownloadStats, TheBackfillGivesOldRowsTheirTitle)
{
    // The row has no media_key, as one written before titles existed. Asking for the list is
    // enough to fill it in, and "S1" is passed over as a season folder.
    m_db->exec(
        "INSERT INTO bot_download_file_stats (file_key, file_name, folder_id, folder_name, downloads) VALUES "
        "('old', 'x.mkv', 'f', 'Serie/Lost (2004)/S1', 2)");
    const auto top = list_top_downloaded_titles().value();
    ASSERT_EQ(top.size(), 1U);
    EXPECT_EQ(top[0]["media_key"], "title:lost (2004)");
}

TEST_F(DownloadStats, MonitoredFolderCounters)
{
    // Folder m1 is in both databases: the index holds the counters, the bot's own table the names.
    // The result joins them and takes real_name from the bot's table, "Film" and not "Index name".
    folder("m1", "", "Index name");
    index_sql("UPDATE folders SET subtree_files_active_count = 3, subtree_folders_active_count = 1, "
              "subtree_files_active_bytes = 99 WHERE id = 'm1'");
    m_db->exec("INSERT INTO folders (id, name, alias, media_type, bot_parent_id, bot_node_type) VALUES "
               "('m1', 'Film', 'Cinema', 'movie', '', 'monitored')");
    const auto rows = list_monitored_folder_stats().value();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["file_count"], 3);
    EXPECT_EQ(rows[0]["total_bytes"], 99);
    EXPECT_EQ(rows[0]["real_name"], "Film");
    EXPECT_TRUE(list_monitored_folder_stats("nothing").value().empty());
}

// Adds nothing to the fixture; it gives the action log tests a suite name of their own.
class ActionLogs : public DownloadStats
{
};

TEST_F(ActionLogs, NamesAreReadAtTheTimeAndNullWithoutARow)
{
    // The first row has no admin, the second an admin with a row and a user, 1234, without one, so
    // each name column is seen both filled and NULL.
    ASSERT_TRUE(log_user_action(std::nullopt, 5, "ban").ok());
    ASSERT_TRUE(log_user_action(5, 1234, "help_open").ok());
    SQLite::Statement query(*m_db,
                            "SELECT admin_id, admin_name, user_name, timestamp FROM log_user ORDER BY id");
    ASSERT_TRUE(query.executeStep());
    EXPECT_TRUE(query.getColumn(0).isNull());
    EXPECT_TRUE(query.getColumn(1).isNull());
    // The names are joined as they are stored, then trimmed.
    EXPECT_EQ(query.getColumn(2).getString(), "Ada  Lovelace");
    EXPECT_EQ(query.getColumn(3).getString().size(), 26U);
    ASSERT_TRUE(query.executeStep());
    EXPECT_EQ(query.getColumn(1).getString(), "Ada  Lovelace");
    EXPECT_TRUE(query.getColumn(2).isNull());
}

TEST_F(ActionLogs, OnlyDownloadLikeActionsWithATargetCount)
{
    folder("f1", "", "Film");
    // Counts although the action is partly in upper case, and the folder id f1 is stored as the
    // name "Film". The next two calls fail one condition each: the action, then a blank target.
    log_interaction(5, "DOWNLOAD_file", "target.mkv", "f1");
    log_interaction(5, "help_open", "target.mkv");
    log_interaction(5, "download", "  ");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_download_file_stats"), 1);
    EXPECT_EQ(text("SELECT folder_name FROM bot_download_file_stats"), "Film");
    // These calls go straight into the statistics and leave the old log table empty.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_interactive"), 0);
}

} // namespace
} // namespace qv::storage::bot
