// The skip-intro queue: one job per logical episode whatever files the catalogue holds, claims that two
// threads and another process never share, and a crashed claimer's job back in the queue.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "storage/media/library_bots.h"
#include "storage/media/skip_intro_store.h"
#include "unit/storage/media/skip_intro_fixture.h"

namespace qv::storage::media::test {
namespace {

using SkipIntroStore = SkipIntroFixture;

constexpr const char* kChildDb = "QV_SKIP_INTRO_CHILD_DB";
constexpr const char* kChildOut = "QV_SKIP_INTRO_CHILD_OUT";
constexpr const char* kChildLibrary = "QV_SKIP_INTRO_CHILD_LIBRARY";

/// This test program again, running one of the DISABLED_ child tests below on the same file.
pid_t spawn_child(const std::string& test,
                  const std::filesystem::path& db,
                  const std::filesystem::path& out,
                  std::int64_t library)
{
    const std::string filter = "--gtest_filter=SkipIntroStore." + test;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string env_db = std::string(kChildDb) + "=" + db.string();
    const std::string env_out = std::string(kChildOut) + "=" + out.string();
    const std::string env_lib = std::string(kChildLibrary) + "=" + std::to_string(library);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e)
        env_store.emplace_back(*e);
    env_store.push_back(env_db);
    env_store.push_back(env_out);
    env_store.push_back(env_lib);
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string also = "--gtest_also_run_disabled_tests";
    std::string f = filter;
    std::string e = exe;
    char* argv[] = {e.data(), f.data(), also.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(exe.c_str(), argv, envp.data());
        _exit(127);
    }
    return pid;
}

std::vector<std::int64_t> ids_in(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::vector<std::int64_t> out;
    for (std::int64_t id = 0; in >> id;)
        out.push_back(id);
    return out;
}

void seed_jobs(SkipIntroFixture& f, int count)
{
    std::string values;
    for (int i = 1; i <= count; ++i)
        values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(f.library()) +
                  ", 'show', 1, " + "'k" + std::to_string(i) + "', 'pending', " + std::to_string(100 + i) +
                  ", 'x', 'x')";
    f.run_sql(
        "INSERT INTO skip_intro_jobs (library_id, series_key, season_number, logical_episode_key, status, "
        "priority, created_at, updated_at) VALUES " +
        values);
}

TEST_F(SkipIntroStore, TwoFilesOfOneEpisodeGiveOneJobWonInOrder)
{
    // Both files are S01E01; the first one wins each case by the named property alone.
    struct Case
    {
        const char* property;
        std::function<void(EpisodeFile& winner, EpisodeFile& loser)> shape;
        std::function<void(SkipIntroFixture&)> extra;
    };

    const std::vector<Case> cases = {
        {"metadata",
         [](EpisodeFile&, EpisodeFile& l) { l.size = 9999; },
         [](SkipIntroFixture& f) {
             f.run_sql(
                 "INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES (20, 'tmdb', "
                 "'x', 'x')");
         }},
        {"readable reference",
         [](EpisodeFile&, EpisodeFile& l) {
             l.channel.clear();
             l.size = 9999;
         },
         {}},
        {"backdrop",
         [](EpisodeFile&, EpisodeFile& l) { l.size = 9999; },
         [](SkipIntroFixture& f) {
             f.run_sql("INSERT INTO media_images (item_id, type, local_path, selected, created_at) VALUES "
                       "(20, 'still', '/s.jpg', 1, 'x'), (10, 'still', '/s.jpg', 0, 'x')");
         }},
        {"size", [](EpisodeFile& w, EpisodeFile&) { w.size = 5000; }, {}},
        {"lower id", [](EpisodeFile& w, EpisodeFile&) { w.id = 10; }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        sql("DELETE FROM media_items; DELETE FROM skip_intro_jobs");
        EpisodeFile winner{.id = 20};
        EpisodeFile loser{.id = 10};
        c.shape(winner, loser);
        if (winner.id == loser.id)
            loser.id = 20;
        episode(loser);
        episode(winner);
        if (c.extra)
            c.extra(*this);
        const auto episodes = list_skip_intro_logical_episodes(m_media, m_library);
        ASSERT_TRUE(episodes.ok()) << episodes.error().message;
        ASSERT_EQ(episodes->size(), 1u);
        EXPECT_EQ(episodes->front().fields.id, winner.id);
        const auto counts = enqueue_skip_intro_jobs(m_media, m_library);
        ASSERT_TRUE(counts.ok());
        EXPECT_EQ(counts->created, 1);
        EXPECT_EQ(one("SELECT COUNT(*) || ':' || MIN(episode_id) FROM skip_intro_jobs"),
                  "1:" + std::to_string(winner.id));
    }
}

TEST_F(SkipIntroStore, KeysForUnnumberedAndAnonymousEpisodesAndTheFirstPartOfAMultipartFile)
{
    EXPECT_EQ(skip_intro_logical_key(SkipRecord{
                  {"library_id", 3}, {"series_key", " show "}, {"season_number", 2}, {"episode_number", 7}}),
              "num:3:show:s2:e7");
    EXPECT_EQ(skip_intro_logical_key(SkipRecord{{"library_id", 3},
                                                {"series_key", "show"},
                                                {"season_number", 1},
                                                {"title", "L'Épisode Pilota!"},
                                                {"year", 2020}}),
              "fallback:3:show:s1:tlepisode pilota:y2020");
    EXPECT_EQ(skip_intro_logical_key(SkipRecord{
                  {"library_id", 3}, {"series_title", "Show A (2020)"}, {"file_name", "x.mkv"}, {"year", 0}}),
              "fallback:3:show a:s0:tx mkv:y");
    EXPECT_EQ(skip_intro_logical_key(SkipRecord{{"library_id", 3}, {"id", 44}, {"title", " ... "}}),
              "item:3:44");

    episode({.id = 1, .channel = "qvmulti", .message = "qvmulti:abc"});
    sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at) "
        "VALUES "
        "(1, 2, '-1002', '22', 'x', 'x'), (1, 1, '-1002', '21', 'x', 'x'), (1, 0, '', '20', 'x', 'x')");
    const auto episodes = list_skip_intro_logical_episodes(m_media, m_library);
    ASSERT_TRUE(episodes.ok());
    ASSERT_EQ(episodes->size(), 1u);
    EXPECT_EQ(episodes->front().channel_id, "-1002");
    EXPECT_EQ(episodes->front().message_id, "21");
    EXPECT_EQ(episodes->front().part_count, 2);
    // A main file of its own wins over its parts.
    EXPECT_EQ(skip_intro_channel_for_row(SkipRecord{{"file_channel_id", "-5"},
                                                    {"file_message_id", "9"},
                                                    {"part_channel_id", "-6"},
                                                    {"part_message_id", "1"}}),
              (std::pair<std::string, std::string>{"-5", "9"}));
}

TEST_F(SkipIntroStore, EnqueueTwiceKeepsOneJobPerEpisodeAndFinishedStatuses)
{
    for (std::int64_t e = 1; e <= 4; ++e)
        episode({.id = e, .episode = e});
    auto first = enqueue_skip_intro_jobs(m_media, m_library);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->created, 4);
    EXPECT_EQ(first->updated, 0);
    sql("UPDATE skip_intro_jobs SET status = 'failed', last_error = 'boom' WHERE episode_number = 1;"
        "UPDATE skip_intro_jobs SET status = 'detected' WHERE episode_number = 2;"
        "UPDATE skip_intro_jobs SET status = 'approved' WHERE episode_number = 3;"
        "UPDATE skip_intro_jobs SET status = 'running' WHERE episode_number = 4;");
    // A new first episode moves every other one down a place.
    episode({.id = 9, .season = 0, .episode = 5});
    const auto second = enqueue_skip_intro_jobs(m_media, m_library);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->created, 1);
    EXPECT_EQ(second->updated, 4);
    EXPECT_EQ(second->total, 5);
    EXPECT_EQ(
        strings(m_media.file(),
                "SELECT episode_number || ':' || status || ':' || priority || ':' || "
                "COALESCE(last_error, '') FROM skip_intro_jobs ORDER BY priority"),
        (std::vector<std::string>{
            "5:pending:100:", "1:pending:101:boom", "2:detected:102:", "3:approved:103:", "4:pending:104:"}));
}

TEST_F(SkipIntroStore, ClaimsHonourChannelsAndHandOnTheDeepReviewMarker)
{
    episode({.id = 1, .episode = 1, .channel = "-1009"});
    episode({.id = 2, .episode = 2, .channel = ""});
    episode({.id = 3, .episode = 3, .channel = "-1001"});
    ASSERT_TRUE(enqueue_skip_intro_jobs(m_media, m_library).ok());
    sql("UPDATE skip_intro_jobs SET last_error = 'force_deep_review' WHERE episode_number = 2");

    auto claimed = claim_skip_intro_job(m_media, m_library, {" -1001 ", ""});
    ASSERT_TRUE(claimed.ok() && *claimed);
    EXPECT_EQ((**claimed).at("episode_number"), 2); // no channel qualifies too
    EXPECT_EQ((**claimed).at("status"), "running");
    EXPECT_EQ((**claimed).at("last_error"), "force_deep_review");
    EXPECT_EQ(
        one("SELECT COALESCE(last_error, '<null>') || status FROM skip_intro_jobs WHERE episode_number = 2"),
        "<null>running");
    claimed = claim_skip_intro_job(m_media, m_library, {"-1001"});
    ASSERT_TRUE(claimed.ok() && *claimed);
    EXPECT_EQ((**claimed).at("episode_number"), 3);
    claimed = claim_skip_intro_job(m_media, m_library, {"-1001"});
    ASSERT_TRUE(claimed.ok());
    EXPECT_FALSE(*claimed); // the job on -1009 is not for these accounts
    const auto by_id =
        claim_skip_intro_job_by_id(m_media, (**claim_skip_intro_job(m_media, m_library)).at("id"));
    ASSERT_TRUE(by_id.ok());
    EXPECT_FALSE(*by_id); // already running
}

TEST_F(SkipIntroStore, AnEventOfAJobWithAnEmptyContextStoresTheJobsPlace)
{
    sql("INSERT INTO skip_intro_jobs (library_id, series_id, series_key, season_number, episode_id, "
        "logical_episode_key, created_at, updated_at) VALUES (" +
        std::to_string(m_library) + ", 7, 'show', 2, 41, 'k', 'x', 'x')");
    const auto id = append_skip_intro_event(m_media, 1, "", "Avvio", SkipRecord::object());
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_EQ(
        one("SELECT library_id || ':' || series_id || ':' || season_number || ':' || episode_id || ':' || "
            "level || ':' || context_json FROM skip_intro_events"),
        std::to_string(m_library) + ":7:2:41:info:{}");
    const auto raw = append_skip_intro_event(
        m_media, std::nullopt, "warning", "Città", SkipRecord{{"z", "è"}, {"library_id", 5}, {"a", 1}});
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(one("SELECT COALESCE(job_id, 'none') || ':' || library_id || ':' || context_json FROM "
                  "skip_intro_events WHERE id = " +
                  std::to_string(*raw)),
              "none:5:{\"a\": 1, \"library_id\": 5, \"z\": \"è\"}");
}

TEST_F(SkipIntroStore, SnapshotAndLiveCountersShareTheQualityRule)
{
    episode({.id = 1, .episode = 1, .channel = "-1002"});
    episode({.id = 2, .episode = 2, .channel = "qvmulti"});
    episode({.id = 3, .episode = 2, .channel = "-1001"}); // a second file of episode 2
    sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at) "
        "VALUES (2, 0, '-1003', '5', 'x', 'x')");
    ASSERT_TRUE(enqueue_skip_intro_jobs(m_media, m_library).ok());
    result({.key = "a", .confidence = 0.65, .status = "approved"});
    result({.key = "b", .confidence = 0.75, .status = "approved"});
    result({.key = "c", .confidence = 0.75, .status = "detected"});
    result({.key = "d", .confidence = 0.85, .status = "detected"});
    result({.key = "e", .confidence = 0.95, .status = "rejected"});
    result({.key = "f", .confidence = 0.95, .status = "detected", .is_primary = 0});
    const auto snapshot = skip_intro_library_snapshot(m_media, m_library);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
    const SkipRecord quality{{"certain", 2}, {"near", 1}, {"doubtful", 1}, {"not_found", 1}, {"total", 5}};
    EXPECT_EQ(snapshot->at("result_quality"), quality);
    EXPECT_EQ(snapshot->at("episode_count"), 2);
    EXPECT_EQ(snapshot->at("channels"), SkipRecord({"-1001", "-1002", "-1003"}));
    EXPECT_EQ(snapshot->at("jobs"), SkipRecord({{"pending", 2}}));
    EXPECT_EQ(snapshot->at("library").at("name"), "Serie");
    const auto live = skip_intro_live_stats(m_media, m_library);
    ASSERT_TRUE(live.ok());
    EXPECT_EQ(live->at("result_quality"), quality);
    EXPECT_EQ(live->at("completed_season_count"), 0);
    EXPECT_EQ(skip_intro_library_snapshot(m_media, 999).value(), SkipRecord::object());
}

TEST_F(SkipIntroStore, WorkerAccountsAreTheUsableBotsOfTheLibrary)
{
    episode({.id = 1, .channel = "-1002"});
    sql("INSERT INTO media_library_bots (bot_key, label, username, token_hint, configured, enabled, "
        "last_status, "
        "created_at, updated_at) VALUES ('aaaaaaaaaaaa', 'A', '@a_bot', 'h1', 1, 1, '', 'x', 'x'), "
        "('bbbbbbbbbbbb', '', '', 'h2', 1, 1, 'configured', 'x', 'x'), "
        "('cccccccccccc', 'C', '', '', 0, 1, 'missing', 'x', 'x'), "
        "('dddddddddddd', 'D', '', '', 1, 1, 'configured', 'x', 'x');"
        "INSERT INTO media_library_bot_links (library_id, bot_key, priority, is_primary, enabled, "
        "channel_status, "
        "created_at, updated_at) VALUES (1, 'aaaaaaaaaaaa', 5, 0, 1, '', 'x', 'x'), "
        "(1, 'bbbbbbbbbbbb', 0, 1, 1, 'valid', 'x', 'x'), (1, 'cccccccccccc', 1, 0, 1, 'valid', 'x', 'x'), "
        "(1, 'dddddddddddd', 1, 0, 1, 'invalid', 'x', 'x')");
    int synced = 0;
    const auto accounts = list_skip_intro_worker_accounts(m_media, m_library, [&]() -> Result<void> {
        ++synced;
        return Error(ErrorCode::busy, "occupato");
    });
    ASSERT_TRUE(accounts.ok()) << accounts.error().message;
    EXPECT_EQ(synced, 1); // a failed sync is only logged
    ASSERT_EQ(accounts->size(), 2u);
    EXPECT_EQ(accounts->at(0).at("label"), "h2");
    EXPECT_EQ(accounts->at(0).at("priority"), 100);
    EXPECT_EQ(accounts->at(0).at("is_primary"), true);
    EXPECT_EQ(accounts->at(1).at("label"), "@a_bot");
    EXPECT_EQ(accounts->at(1).at("last_status"), "unknown");
    EXPECT_EQ(accounts->at(1).at("channels"), SkipRecord({"-1002"}));
}

TEST_F(SkipIntroStore, TwoThreadsAndAnotherProcessNeverShareAClaim)
{
    constexpr int kJobs = 200;
    seed_jobs(*this, kJobs);
    const auto child_out = m_root / "child-claims.txt";
    const pid_t child = spawn_child("DISABLED_ClaimUntilEmpty", m_media.file(), child_out, m_library);
    ASSERT_GT(child, 0);
    // The threads start once the other process claims, so that all three take jobs at the same time.
    for (int i = 0; i < 6000 && ids_in(child_out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ids_in(child_out).empty());
    std::vector<std::int64_t> a, b;
    std::atomic<int> failures{0};
    const auto claimer = [&](std::vector<std::int64_t>& out) {
        for (;;) {
            const auto claimed = claim_skip_intro_job(m_media, m_library);
            if (!claimed.ok()) {
                ++failures;
                return;
            }
            if (!*claimed)
                return;
            out.push_back((**claimed).at("id").get<std::int64_t>());
        }
    };
    std::thread t1(claimer, std::ref(a));
    std::thread t2(claimer, std::ref(b));
    t1.join();
    t2.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::int64_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    const auto c = ids_in(child_out);
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(all.size(), std::size_t(kJobs));
    EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), std::size_t(kJobs));
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'running'"), std::to_string(kJobs));
}

TEST_F(SkipIntroStore, AClaimerKilledAfterItsClaimLeavesAJobTheResetReturns)
{
    seed_jobs(*this, 3);
    const auto child_out = m_root / "child-claim.txt";
    const pid_t child = spawn_child("DISABLED_ClaimOneAndHang", m_media.file(), child_out, m_library);
    ASSERT_GT(child, 0);
    std::vector<std::int64_t> claimed;
    for (int i = 0; i < 6000 && claimed.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        claimed = ids_in(child_out);
    }
    ASSERT_EQ(claimed.size(), 1u);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(one("SELECT status FROM skip_intro_jobs WHERE id = " + std::to_string(claimed[0])), "running");

    const auto reset = reset_stale_skip_intro_jobs(m_media, m_library + 1);
    ASSERT_TRUE(reset.ok());
    EXPECT_EQ(*reset, 0); // another library's reset leaves it
    EXPECT_EQ(reset_stale_skip_intro_jobs(m_media).value(), 1);
    EXPECT_EQ(one("SELECT status || ':' || last_error FROM skip_intro_jobs WHERE id = " +
                  std::to_string(claimed[0])),
              "pending:Ripreso dopo interruzione o crash");
}

TEST_F(SkipIntroStore, StatusRunsAndCountersAddUp)
{
    const auto job = this->job(1, 1, "running");
    const auto id = job.at("id").get<std::int64_t>();
    SkipIntroJobUpdate update;
    update.error = std::string(999, 'x') + "èè";
    update.request_count = 2;
    update.bytes_downloaded = 100;
    ASSERT_TRUE(set_skip_intro_job_status(m_media, id, "", update).ok());
    update.error.clear();
    update.resume_offset = 12.5;
    ASSERT_TRUE(set_skip_intro_job_status(m_media, id, "failed", update).ok());
    EXPECT_EQ(
        one("SELECT status || ':' || request_count || ':' || bytes_downloaded || ':' || resume_offset || ':' "
            "|| last_error FROM skip_intro_jobs"),
        "failed:4:200:12.5:");
    update.resume_offset.reset();
    update.error = std::string(999, 'x') + "èè";
    ASSERT_TRUE(set_skip_intro_job_status(m_media, id, "failed", update).ok());
    EXPECT_EQ(one("SELECT length(last_error) || ':' || substr(last_error, 1000) FROM skip_intro_jobs"),
              "1000:è");

    const auto run = start_skip_intro_run(m_media, id, "bot", "audio", "v1");
    ASSERT_TRUE(run.ok());
    SkipIntroRunEnd end;
    end.outcome = "detected";
    end.request_count = 3;
    end.analyzed_seconds = 40.5;
    end.detector_version = "v2";
    ASSERT_TRUE(finish_skip_intro_run(m_media, *run, end).ok());
    EXPECT_EQ(
        one("SELECT outcome || ':' || request_count || ':' || analyzed_seconds || ':' || method || ':' || "
            "detector_version || ':' || (finished_at IS NOT NULL) FROM skip_intro_runs"),
        "detected:3:40.5:audio:v2:1");
}

TEST_F(SkipIntroStore, TheRegistryMirrorsTheConfiguredTokensAndListsTheLibrarysChannels)
{
    sql("INSERT INTO media_library_bots (bot_key, token_hint, label, configured, enabled, last_status, "
        "created_at, "
        "updated_at) VALUES ('gone', 'g', 'Gone', 1, 1, 'running', 'x', 'x'), "
        "('back', 'b', '', 0, 1, 'missing', 'x', 'x'), ('off', 'o', 'Off', 1, 0, 'unknown', 'x', 'x')");
    ASSERT_TRUE(sync_library_bot_tokens(m_media, {{"back", "1", "b2"}, {"new", "2", "n1"}}).ok());
    EXPECT_EQ(
        strings(m_media.file(),
                "SELECT bot_key || ':' || COALESCE(token_hint, '') || ':' || COALESCE(label, '') || ':' || "
                "configured || enabled || ':' || last_status FROM media_library_bots ORDER BY bot_key"),
        (std::vector<std::string>{"back:b2:b2:11:configured",
                                  "gone:g:Gone:01:missing",
                                  "new:n1:n1:11:configured",
                                  "off:o:Off:00:unknown"}));

    episode({.id = 1, .channel = " -1002 "});
    episode({.id = 2, .episode = 2, .channel = "qvmulti", .message = "qvmulti:x"});
    episode({.id = 3, .episode = 3, .channel = "-1001"});
    episode({.id = 4, .episode = 4, .channel = "-1002"});
    sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at) "
        "VALUES (2, 0, '-1003', '5', 'x', 'x'), (2, 1, '-1001', '6', 'x', 'x')");
    const auto channels = library_channel_ids(m_media, m_library);
    ASSERT_TRUE(channels.ok());
    EXPECT_EQ(*channels, (std::vector<std::string>{"-1002", "-1001", "-1003"}));
}

// The other process of the claim tests: runs only when a parent test starts it with the file to use.
TEST_F(SkipIntroStore, DISABLED_ClaimUntilEmpty)
{
    const char* db = std::getenv(kChildDb);
    ASSERT_NE(db, nullptr);
    const MediaDb media{std::filesystem::path(db)};
    std::ofstream out(std::getenv(kChildOut));
    const auto library = std::stoll(std::getenv(kChildLibrary));
    for (;;) {
        const auto claimed = claim_skip_intro_job(media, library);
        ASSERT_TRUE(claimed.ok()) << claimed.error().message;
        if (!*claimed)
            break;
        out << (**claimed).at("id").get<std::int64_t>() << std::endl;
    }
}

TEST_F(SkipIntroStore, DISABLED_ClaimOneAndHang)
{
    const char* db = std::getenv(kChildDb);
    ASSERT_NE(db, nullptr);
    const MediaDb media{std::filesystem::path(db)};
    const auto claimed = claim_skip_intro_job(media, std::stoll(std::getenv(kChildLibrary)));
    ASSERT_TRUE(claimed.ok() && *claimed);
    {
        std::ofstream out(std::getenv(kChildOut));
        out << (**claimed).at("id").get<std::int64_t>() << '\n';
    }
    for (;;)
        pause(); // ended by the parent's SIGKILL
}

} // namespace
} // namespace qv::storage::media::test
