// The media task queue: idempotent enqueue, claims inside one write transaction, finishing, resetting,
// the counts and the manual-identification reads.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/media/items.h"
#include "storage/media/libraries.h"
#include "storage/media/tasks.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

using nlohmann::json;

// Gives each test an initialised database with two libraries, so that every filter by library has
// rows it must leave alone. The helpers write through the storage functions under test, while
// sql() and one() go straight to the database file to force states or read columns the interface
// does not return.
class MediaTasks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The schema has to exist before the libraries are added. A fatal failure here also keeps
        // the test body from running.
        ASSERT_TRUE(m_media.init_media_db().ok());
        m_library = library("Serie");
        m_other = library("Altra");
    }

    std::int64_t library(const std::string& name)
    {
        LibraryFields fields;
        fields.name = name;
        fields.type = "series";
        fields.root_folder_id = "r";
        return *add_library(m_media, fields);
    }

    // The message text becomes both the title suffix and the message id, so a different message
    // gives a different item. A library of 0 stands for m_library, which is not yet known when
    // default arguments are written.
    std::int64_t item(const std::string& message,
                      const std::string& type = "movie",
                      const std::string& series_key = "",
                      std::int64_t library = 0,
                      json extra = json::object())
    {
        json row = {{"type", type},
                    {"title", "T" + message},
                    {"file_channel_id", "-100"},
                    {"file_message_id", message},
                    {"series_key", series_key}};
        // Merged last, so a test can add fields such as season_number or override one of the
        // defaults above.
        row.update(extra);
        auto id = upsert_media_item(m_media, library ? library : m_library, row);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }

    // Enqueuing the same item, type and payload again returns the existing task's id, so tests
    // that need separate tasks on one item must vary the payload.
    std::int64_t enqueue(std::int64_t item_id, const json& payload, std::int64_t priority = 100,
                         const std::string& type = "scrape_metadata", std::int64_t library = 0)
    {
        auto id = enqueue_media_task(m_media, type, library ? library : m_library, item_id, payload, priority);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }

    // Values come back as text, so numbers are compared as strings, and an SQL NULL reads as
    // "<null>".
    std::string one(const std::string& sql) { return test::scalar(m_media.file(), sql); }
    void sql(const std::string& statements) { test::exec(m_media.file(), statements); }
    // The column is pasted into the query as it stands, which lets tests pass an expression such
    // as status || ':' || attempts and check two values at once.
    std::string of(std::int64_t task, const std::string& column)
    {
        return one("SELECT " + column + " FROM media_pending_tasks WHERE id = " + std::to_string(task));
    }

    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
    std::int64_t m_library = 0;
    std::int64_t m_other = 0;
};

TEST_F(MediaTasks, PayloadTextIsCanonicalAndKeysOneTask)
{
    const auto film = item("1");
    // The two payloads hold the same fields in a different order. Their text must come out equal,
    // since the stored text decides whether a second enqueue finds the first task.
    const json a = json::parse(R"({"query": "Città", "year": 2010, "file_name": "x.mkv"})");
    const json b = json::parse(R"({"year": 2010, "file_name": "x.mkv", "query": "Città"})");
    EXPECT_EQ(task_payload_text(a), R"({"file_name": "x.mkv", "query": "Città", "year": 2010})");
    // A null payload is written as an empty object, not as the text "null".
    EXPECT_EQ(task_payload_text(nullptr), "{}");
    const auto first = enqueue(film, a, 50);
    EXPECT_GT(first, 0);
    EXPECT_EQ(enqueue(film, b, 30), first); // lower priority wins
    EXPECT_EQ(of(first, "priority"), "30");
    EXPECT_EQ(enqueue(film, a, 90), first); // a higher one keeps the lower
    EXPECT_EQ(of(first, "priority"), "30");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks"), "1");
    // Without an item the database never sees a conflict: every call adds a task.
    EXPECT_NE(enqueue_media_task(m_media, "sync_image", m_library, std::nullopt, a).value(),
              enqueue_media_task(m_media, "sync_image", m_library, std::nullopt, a).value());
}

// Enqueuing an existing task again puts it back in the queue unless it is completed or running:
// finished work is not repeated and work in progress is not handed out twice.
TEST_F(MediaTasks, EnqueueKeepsCompletedAndRunningAndRevivesTheRest)
{
    const auto film = item("1");
    struct Case
    {
        const char* stored;
        const char* after;
    };
    for (const auto& c : {Case{"completed", "completed"},
                          Case{"running", "running"},
                          Case{"failed", "queued"},
                          Case{"canceled", "queued"},
                          Case{"paused", "queued"}}) {
        // The status is part of the payload, so each case gets its own task although all five
        // share one film.
        const json payload = {{"case", c.stored}};
        const auto id = enqueue(film, payload);
        // Attempts is set to 3 to show that reviving a task keeps its count instead of starting
        // again from 0.
        sql(std::string("UPDATE media_pending_tasks SET status = '") + c.stored + "', attempts = 3 WHERE id = " +
            std::to_string(id));
        EXPECT_EQ(enqueue(film, payload), id) << c.stored;
        EXPECT_EQ(of(id, "status"), c.after) << c.stored;
        EXPECT_EQ(of(id, "attempts"), "3") << c.stored;
    }
}

TEST_F(MediaTasks, AnItemThatNamesNoRowIsRefused)
{
    // The refusal comes from the database constraint itself. SQLite enforces foreign keys only on
    // connections that switch them on, so this also checks that the enqueue connection does so.
    const auto refused = enqueue_media_task(m_media, "scrape_metadata", m_library, 9999, json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("FOREIGN KEY"), std::string::npos) << refused.error().message;
}

TEST_F(MediaTasks, ClaimReturnsRowsAsReadAndMarksThemRunning)
{
    // Priorities 50, 10 and 50 make b come first although it was added second, and leave a and c
    // tied so that the lower id decides.
    const auto a = enqueue(item("1"), {{"n", 1}}, 50);
    const auto b = enqueue(item("2"), {{"n", 2}}, 10);
    const auto c = enqueue(item("3"), {{"n", 3}}, 50);
    sql("UPDATE media_pending_tasks SET status = 'failed', attempts = 2 WHERE id = " + std::to_string(c));

    // No statuses are given, and the failed task is still claimed, so a plain claim also retries
    // failures.
    auto claimed = claim_media_tasks(m_media, "scrape_metadata", 0);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message;
    ASSERT_EQ(claimed->size(), 3u);
    EXPECT_EQ((*claimed)[0].id, b); // priority, then id
    EXPECT_EQ((*claimed)[1].id, a);
    EXPECT_EQ((*claimed)[2].id, c);
    EXPECT_EQ((*claimed)[0].status, "queued");
    EXPECT_EQ((*claimed)[2].status, "failed");
    // The caller sees the row as it was before the claim, failed with 2 attempts, while the
    // database already holds running with 3. Code that needs the current attempt number must add
    // one.
    EXPECT_EQ((*claimed)[2].attempts, 2);
    EXPECT_EQ(of(c, "status || ':' || attempts"), "running:3");
    EXPECT_NE(of(a, "locked_at"), "<null>");
    // Everything is running now, so a second claim finds nothing; an empty queue is an empty list,
    // not an error.
    EXPECT_TRUE(claim_media_tasks(m_media, "scrape_metadata")->empty());
    EXPECT_TRUE(claim_media_tasks(m_media, "caption_tmdb")->empty());
}

TEST_F(MediaTasks, ClaimLimitsAndStatuses)
{
    for (int i = 0; i < 30; ++i)
        enqueue(item(std::to_string(i)), {{"n", i}});
    // Thirty consecutive ids hold fifteen even ones, so half the tasks are failed and half stay
    // queued.
    sql("UPDATE media_pending_tasks SET status = 'failed' WHERE id % 2 = 0");
    // An empty list of statuses means queued only.
    const auto queued = claim_media_tasks(m_media, "scrape_metadata", 100, std::nullopt, {});
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ(queued->size(), 15u);
    EXPECT_TRUE(std::all_of(queued->begin(), queued->end(), [](const auto& t) { return t.status == "queued"; }));
    // Returns the fifteen running tasks to the queue. With the failed ones, which a default claim
    // also takes, thirty are claimable again, enough to show the limit of 25 and leave some for
    // the last claim.
    ASSERT_TRUE(reset_media_tasks(m_media, "scrape_metadata").ok());
    EXPECT_EQ(claim_media_tasks(m_media, "scrape_metadata", 0)->size(), 25u); // 0 means 25
    EXPECT_EQ(claim_media_tasks(m_media, "scrape_metadata", -3)->size(), 1u);  // at least one
}

TEST_F(MediaTasks, TwoClaimersTakeEveryTaskExactlyOnce)
{
    std::vector<std::int64_t> items;
    for (int i = 0; i < 500; ++i)
        items.push_back(item(std::to_string(i)));
    {
        // The tasks are inserted in one transaction on a separate connection, and the block closes
        // it before the threads start. All payloads are '{}', which does not clash because each
        // task has its own item.
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction tx(db);
        for (std::size_t i = 0; i < items.size(); ++i)
            db.exec("INSERT INTO media_pending_tasks (library_id, item_id, task_type, payload_json, created_at, "
                    "updated_at) VALUES (" +
                    std::to_string(m_library) + ", " + std::to_string(items[i]) + ", 'scrape_metadata', '{}', 'x', 'x')");
        tx.commit();
    }
    // Guards only the two result vectors. The claim runs before the lock is taken, so both threads
    // really compete in the database; locking earlier would make them take turns and prove
    // nothing.
    std::mutex guard;
    std::vector<std::int64_t> taken;
    std::vector<std::string> errors;
    const auto claimer = [&] {
        while (true) {
            auto batch = claim_media_tasks(m_media, "scrape_metadata", 7);
            std::lock_guard lock(guard);
            if (!batch.ok()) {
                errors.push_back(batch.error().message);
                return;
            }
            // An empty batch can end the loop because nothing puts tasks back while the threads
            // run. 500 tasks in batches of at most 7 need at least 72 claims.
            if (batch->empty())
                return;
            EXPECT_LE(batch->size(), 7u);
            for (const auto& t : *batch)
                taken.push_back(t.id);
        }
    };
    std::thread first(claimer);
    std::thread second(claimer);
    first.join();
    second.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(taken.size(), 500u);
    // A total of 500 could hide one task taken twice and another missed; 500 distinct ids rule
    // that out.
    EXPECT_EQ(std::set<std::int64_t>(taken.begin(), taken.end()).size(), 500u);
    // One attempt per row confirms in the database that no task was marked by both claimers.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE status = 'running' AND attempts = 1"), "500");
}

TEST_F(MediaTasks, FinishCutsTheErrorAndASuccessClearsIt)
{
    const auto id = enqueue(item("1"), {{"n", 1}});
    ASSERT_TRUE(claim_media_tasks(m_media, "scrape_metadata").ok());
    std::string error;
    for (int i = 0; i < 5000; ++i)
        error += "è"; // the cut counts characters, never splits one
    ASSERT_TRUE(finish_media_task(m_media, id, false, nullptr, error).ok());
    EXPECT_EQ(of(id, "status"), "failed");
    // SQLite's length() counts characters of text. Each è takes two bytes in UTF-8, so a cut at
    // 1000 bytes would leave only 500 here.
    EXPECT_EQ(of(id, "length(error)"), "1000");
    EXPECT_EQ(of(id, "result_json"), "<null>");
    EXPECT_EQ(of(id, "completed_at"), "<null>");
    // The task is already failed at this point: finishing does not require it to be running, and a
    // success replaces the earlier outcome and its error.
    ASSERT_TRUE(finish_media_task(m_media, id, true, {{"matched", true}, {"query", "Città"}}).ok());
    EXPECT_EQ(of(id, "status"), "completed");
    EXPECT_EQ(of(id, "error"), "");
    EXPECT_EQ(of(id, "result_json"), R"({"matched": true, "query": "Città"})");
    EXPECT_NE(of(id, "completed_at"), "<null>");
    // A success without a result stores "{}", which overwrites the result saved by the previous
    // call.
    ASSERT_TRUE(finish_media_task(m_media, id, true).ok());
    EXPECT_EQ(of(id, "result_json"), "{}");
}

TEST_F(MediaTasks, ResetCountAndStatusCountsFollowTheLibrary)
{
    const auto mine = enqueue(item("1"), {{"n", 1}});
    const auto theirs = enqueue(item("2", "movie", "", m_other), {{"n", 2}}, 100, "scrape_metadata", m_other);
    const auto paused = enqueue(item("3"), {{"n", 3}});
    // The lock time gets a visible value so that the check after the reset can tell a cleared lock
    // from one that was never set.
    sql("UPDATE media_pending_tasks SET status = 'running', locked_at = 'x'");
    sql("UPDATE media_pending_tasks SET status = 'paused' WHERE id = " + std::to_string(paused));
    // Two tasks of this library are reset, the running one and the paused one. The other library's
    // running task must stay as it is.
    EXPECT_EQ(*reset_media_tasks(m_media, "scrape_metadata", m_library), 2);
    EXPECT_EQ(of(mine, "status || ':' || COALESCE(locked_at, 'none')"), "queued:none");
    EXPECT_EQ(of(theirs, "status"), "running");
    // An empty status list matches nothing here and in count_tasks, whereas for a claim it means
    // queued only.
    EXPECT_EQ(*reset_media_tasks(m_media, "scrape_metadata", std::nullopt, {}), 0);

    EXPECT_EQ(*count_tasks(m_media, "scrape_metadata"), 2);
    // The default count leaves running tasks out, so the other library gives 0 until "running" is
    // asked for by name.
    EXPECT_EQ(*count_tasks(m_media, "scrape_metadata", m_other), 0);
    EXPECT_EQ(*count_tasks(m_media, "scrape_metadata", m_other, {"running"}), 1);
    EXPECT_EQ(*count_tasks(m_media, "scrape_metadata", std::nullopt, {}), 0);
    // Only statuses that have rows appear in the map; there are no zero entries, and a type
    // without tasks gives an empty map.
    const std::map<std::string, std::int64_t> all{{"queued", 2}, {"running", 1}};
    EXPECT_EQ(*media_task_status_counts(m_media, "scrape_metadata"), all);
    const std::map<std::string, std::int64_t> other{{"running", 1}};
    EXPECT_EQ(*media_task_status_counts(m_media, "scrape_metadata", m_other), other);
    EXPECT_TRUE(media_task_status_counts(m_media, "caption_skip")->empty());
}

TEST_F(MediaTasks, CancelAndCompleteForAnItemTouchOnlyOpenTasks)
{
    const auto film = item("1");
    // Two tasks share item and type but not payload, and a third has another type, so one cancel
    // call must pick out the single open task of the right type.
    const auto open = enqueue(film, {{"n", 1}});
    const auto done = enqueue(film, {{"n", 2}});
    const auto other_type = enqueue(film, {{"n", 3}}, 100, "manual_identify");
    sql("UPDATE media_pending_tasks SET status = 'completed', error = 'old' WHERE id = " + std::to_string(done));
    ASSERT_TRUE(cancel_task_type_for_item(m_media, "scrape_metadata", film).ok());
    EXPECT_EQ(of(open, "status"), "canceled");
    EXPECT_EQ(of(done, "status"), "completed");
    EXPECT_EQ(of(other_type, "status"), "queued");
    sql("UPDATE media_pending_tasks SET error = 'boom' WHERE id = " + std::to_string(other_type));
    // The result is the number of tasks changed. Completing also clears the stored error, and the
    // repeated call below gives 0 because nothing is open any more.
    EXPECT_EQ(*complete_task_type_for_item(m_media, "manual_identify", film), 1);
    EXPECT_EQ(of(other_type, "status || ':' || error"), "completed:");
    EXPECT_NE(of(other_type, "completed_at"), "<null>");
    EXPECT_EQ(*complete_task_type_for_item(m_media, "manual_identify", film), 0);
}

TEST_F(MediaTasks, ManualIdentifyItemsListsOnlyWaitingTasksWithAnItem)
{
    const auto first = item("1");
    const auto second = item("2");
    const auto third = item("3");
    // The second item is enqueued before the first, so ordering by task and ordering by item would
    // give different results.
    const auto waiting = enqueue(second, {{"q", "b"}}, 20, "manual_identify");
    const auto failed = enqueue(first, {{"q", "a"}}, 20, "manual_identify");
    // The status goes into the payload to get three separate tasks on the third item, which must
    // not be listed for any of them.
    for (const char* status : {"running", "completed", "canceled"}) {
        const auto id = enqueue(third, {{"q", status}}, 20, "manual_identify");
        sql(std::string("UPDATE media_pending_tasks SET status = '") + status + "' WHERE id = " + std::to_string(id));
    }
    (void)enqueue_media_task(m_media, "manual_identify", m_library, std::nullopt, {{"q", "no item"}}, 20);
    (void)enqueue(item("4", "movie", "", m_other), {{"q", "other"}}, 20, "manual_identify", m_other);
    // A failed identification still waits for the user, so it stays in the list and brings its
    // error along as task_error.
    sql("UPDATE media_pending_tasks SET status = 'failed', error = 'nessun match' WHERE id = " +
        std::to_string(failed));

    const auto listed = list_manual_identify_items(m_media, m_library);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["task_id"], waiting); // oldest task first
    // Each entry is the item's row with task fields added: "id" is the item and "task_id" the
    // task, and mixing them up would act on the wrong row.
    EXPECT_EQ((*listed)[0]["id"], second);
    EXPECT_EQ((*listed)[0]["payload_json"], R"({"q": "b"})");
    EXPECT_EQ((*listed)[1]["task_error"], "nessun match");
    EXPECT_EQ((*listed)[1]["title"], "T1");
    // Without a library filter the other library's task joins the two above. The task without an
    // item stays out in both cases.
    EXPECT_EQ(list_manual_identify_items(m_media)->size(), 3u);
    EXPECT_EQ(list_manual_identify_items(m_media, std::nullopt, 1)->size(), 1u);
}

TEST_F(MediaTasks, SeriesAndEpisodesOfAKey)
{
    const auto series = item("s", "series", "lost|2004");
    (void)item("s2", "series", "lost|2004"); // a later duplicate: the lowest id wins
    // Episode 2 is added before episode 1, and the special titled "b" before the one titled "A",
    // so insertion order cannot pass for the expected order.
    const auto e2 = item("e2", "episode", "lost|2004", 0, {{"season_number", 1}, {"episode_number", 2}});
    const auto e1 = item("e1", "episode", "lost|2004", 0, {{"season_number", 1}, {"episode_number", 1}});
    const auto special = item("e0", "episode", "lost|2004", 0, {{"sort_title", "b"}});
    const auto special_a = item("e00", "episode", "lost|2004", 0, {{"sort_title", "A"}});
    const auto blank = item("e9", "episode", "  ");
    const auto film = item("m", "movie", "lost|2004");
    (void)item("x", "episode", "lost|2004", m_other);

    EXPECT_EQ((*series_for_episode_item(m_media, e1))->at("id"), series);
    // A blank key, an item that is not an episode and an unknown id each give a successful result
    // holding no series, so callers must check both levels.
    EXPECT_FALSE(*series_for_episode_item(m_media, blank));
    EXPECT_FALSE(*series_for_episode_item(m_media, film));
    EXPECT_FALSE(*series_for_episode_item(m_media, 9999));

    const auto episodes = list_episodes_for_series_key(m_media, m_library, "lost|2004");
    ASSERT_TRUE(episodes.ok());
    std::vector<std::int64_t> order;
    for (const auto& e : *episodes)
        order.push_back(e["id"].get<std::int64_t>());
    // Episodes without a season and episode number come first, ordered by sort title, then the
    // numbered ones. The film with the same key and the other library's episode are left out.
    EXPECT_EQ(order, (std::vector<std::int64_t>{special_a, special, e1, e2}));
    EXPECT_TRUE(list_episodes_for_series_key(m_media, m_library, "")->empty());
}

TEST_F(MediaTasks, SeriesWideCompleteAndCancel)
{
    std::vector<std::int64_t> tasks;
    for (int i = 0; i < 260; ++i) // more than one batch of ids
        tasks.push_back(enqueue(item("e" + std::to_string(i), "episode", "lost|"), {{"n", i}}, 20, "manual_identify"));
    const auto elsewhere = enqueue(item("o", "episode", "other|"), {{"n", 0}}, 20, "manual_identify");
    sql("UPDATE media_pending_tasks SET status = 'completed' WHERE id = " + std::to_string(tasks[0]));

    // An empty key must change nothing; otherwise one call could close the tasks of every item
    // that has no series.
    EXPECT_EQ(*complete_manual_identify_for_series(m_media, m_library, ""), 0);
    EXPECT_EQ(*cancel_manual_identify_for_series(m_media, m_library, ""), 0);
    // 259 tasks of the series are still queued after one was completed, plus the one of the other
    // series.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE status = 'queued'"), "260");

    // The count covers all batches together and leaves out the task already completed: 260 - 1 =
    // 259.
    EXPECT_EQ(*cancel_manual_identify_for_series(m_media, m_library, "lost|"), 259);
    EXPECT_EQ(of(tasks[0], "status"), "completed");
    EXPECT_EQ(of(elsewhere, "status"), "queued");
    EXPECT_EQ(*cancel_manual_identify_for_series(m_media, m_library, "lost|"), 0);
    // The other series' task was untouched by the cancel above, so it can still be completed.
    EXPECT_EQ(*complete_manual_identify_for_series(m_media, m_library, "other|"), 1);
    EXPECT_EQ(of(elsewhere, "status"), "completed");
}

} // namespace
} // namespace qv::storage::media
