// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>
#include <mutex>
#include <vector>

#include "media/writeback/caption_backfill.h"
#include "mtproto/sim/faults.h"
#include "storage/media/caption_tasks.h"
#include "storage/media/tasks.h"
#include "unit/media/writeback/writeback_fixture.h"

namespace qv::media::writeback::test {
namespace {

using nlohmann::json;

/// The job over the fixture's account; its waits move the simulator's virtual time instead of sleeping.
class CaptionBackfill : public WritebackFixture
{
protected:
    // Clock and sleep both point at the simulator, so a rate or flood wait takes no real time yet
    // is added up exactly. The type is passed on unchecked, which lets a test hand in one the job
    // refuses. The job's callbacks hold this fixture, so it must not outlive the test.
    std::unique_ptr<writeback::CaptionBackfill> job(std::optional<std::int64_t> rate = std::nullopt,
                                         const std::string& type = "caption_tmdb")
    {
        CaptionBackfillSetup setup(media, index(), client, loop);
        setup.clock = &sim->clock;
        setup.sleep = [this](std::chrono::milliseconds step) {
            const std::lock_guard lock(m_mutex);
            slept += step;
            sim->clock.advance(step);
        };
        auto made = std::make_unique<writeback::CaptionBackfill>(type, library, std::move(setup), rate);
        // on_line runs while m_mutex is held. A handler that called logged() would lock the same
        // non-recursive mutex again, so it may only look at the line it is given or act on the
        // job.
        made->on_log = [this](const std::string& line) {
            const std::lock_guard lock(m_mutex);
            lines.push_back(line);
            if (on_line)
                on_line(line);
        };
        return made;
    }

    // A failed enqueue is recorded as a test failure and gives back an empty json, so the test
    // goes on to its next check.
    json enqueue_tmdb()
    {
        auto summary = sm::enqueue_caption_tmdb_tasks(media, library);
        EXPECT_TRUE(summary.ok());
        return summary.ok() ? summary.value() : json();
    }

    /// Two films queued for their tmdb lines; the first edit meets a flood wait of `seconds`.
    std::pair<std::int64_t, std::int64_t> two_films_with_a_flood(int seconds)
    {
        const auto first = post("");
        const auto second = post("");
        tmdb(item("movie", channel, std::to_string(first), "Uno"), "603");
        tmdb(item("movie", channel, std::to_string(second), "Due"), "604");
        (void)enqueue_tmdb();
        // The match names account and method but no message, so the flood hits whichever edit the
        // run sends first. The tests rely on that being the film posted first.
        mtproto::sim::Match match;
        match.account = kOwner;
        match.method = "messages.editMessage";
        (void)sim->faults().add(match, mtproto::sim::Action::flood(seconds));
        return {first, second};
    }

    // Looks for a part of a line, so a test can leave out the changing rest of a message.
    bool logged(const std::string& text)
    {
        const std::lock_guard lock(m_mutex);
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Gives "status error" as one text. COALESCE is needed because joining with NULL in SQL yields
    // NULL; a task without an error therefore reads "queued " with a trailing blank. The id is
    // compared as text, since the payload stores it as a string.
    std::string task_error(std::int64_t message_id)
    {
        return media_one("SELECT status || ' ' || COALESCE(error, '') FROM media_pending_tasks WHERE "
                         "json_extract(payload_json, '$.message_id') = '" + std::to_string(message_id) + "'");
    }

    // Held while lines and slept are written. Tests read slept without it, but only once run() has
    // returned.
    std::mutex m_mutex;
    std::vector<std::string> lines;
    std::chrono::milliseconds slept{0};
    // Empty unless a test sets it. It is looked up at each log line, so it can be set after the
    // job was made.
    std::function<void(const std::string&)> on_line;
};

TEST_F(CaptionBackfill, AnItemOfThreePartsGetsOneTaskPerPartMessageAndTheRunWritesEach)
{
    const auto a = post("FileName: a.mkv");
    const auto b = post("");
    const auto c = post("TMDB:12\nPath: Film");
    // This item has no message of its own: its channel is the multipart marker and its message id
    // is not a number. Its tasks can only come from the three parts added below.
    const auto split = item("movie", std::string(sm::kMultipartChannel), "qvmulti:abc", "Alien");
    tmdb(split, "tmdb-603");
    part(split, 1, channel, a);
    part(split, 2, channel, b);
    part(split, 3, channel, c);
    // An item whose own message is also its first part: one task for that message.
    const auto d = post("tmdb: 604");
    const auto e = post("");
    const auto own = item("movie", channel, std::to_string(d), "Brazil");
    tmdb(own, "604");
    part(own, 1, channel, d);
    part(own, 2, channel, e);

    // Three parts of the first item plus d and e of the second make five. Message d is reached
    // twice, as the item's own message and as part 1, but counts once.
    const auto summary = enqueue_tmdb();
    EXPECT_EQ(summary["candidates"], 5);
    EXPECT_EQ(summary["queued"], 5);
    EXPECT_EQ(summary["status_queued"], 5);
    // Compared as stored text, so the form of each field is pinned as well: the message id is a
    // string, and the value has lost the "tmdb-" it carried in the catalogue.
    EXPECT_EQ(media_one("SELECT payload_json FROM media_pending_tasks WHERE json_extract(payload_json, '$.message_id') = '" +
                        std::to_string(b) + "'"),
              sm::task_payload_text(json{{"channel_id", channel},
                                         {"message_id", std::to_string(b)},
                                         {"line_label", "tmdb"},
                                         {"line_value", "603"},
                                         {"line", "tmdb: 603"},
                                         {"item_id", split},
                                         {"title", "Alien"},
                                         {"source", "catalog"}}));

    auto run = job();
    const auto result = run->run();
    EXPECT_TRUE(result.ok);
    // a, b, c and e are edited, which makes four; d already holds the right line and counts as
    // correct without an edit.
    EXPECT_EQ(result.message, "Caption completate: modificate 4, gia' corrette 1, errori 0.");
    // The three captions show the three ways a line gets in: appended after other text, alone in
    // an empty caption, and in place of an old line with the same key, here "TMDB:12".
    EXPECT_EQ(caption_of(a), "FileName: a.mkv\ntmdb: 603");
    EXPECT_EQ(caption_of(b), "tmdb: 603");
    EXPECT_EQ(caption_of(c), "tmdb: 603\nPath: Film");
    EXPECT_EQ(caption_of(d), "tmdb: 604");
    EXPECT_EQ(caption_of(e), "tmdb: 604");
    EXPECT_TRUE(logged("Coda pronta: 5 messaggi da controllare."));
    EXPECT_TRUE(logged("Caption aggiornata: Alien -> tmdb: 603"));
    // One rate wait of a second per message at the default 60 a minute.
    EXPECT_EQ(slept, 5s);

    // The completed tasks stay done: a second enqueue and run change nothing.
    EXPECT_EQ(enqueue_tmdb()["status_completed"], 5);
    // Both counts are 0, not "1 already correct": completed tasks are not picked up again, so
    // their captions are not even looked at.
    EXPECT_EQ(job()->run().message, "Caption completate: modificate 0, gia' corrette 0, errori 0.");
}

TEST_F(CaptionBackfill, AFloodWaitSetsTheRateBackAndFailsItsTaskThenTheRunGoesOn)
{
    const auto [first, second] = two_films_with_a_flood(5);

    // Starts at 300 so that the fall to 60 can be seen; at the default rate the value would be the
    // same before and after the flood.
    auto run = job(300);
    EXPECT_EQ(run->msg_per_minute(), 300);
    const auto result = run->run();
    EXPECT_EQ(result.message, "Caption completate: modificate 1, gia' corrette 0, errori 1.");
    EXPECT_EQ(run->msg_per_minute(), 60);
    // The flooded task is failed rather than tried again in this run, so its caption stays empty
    // while the second film still gets its line.
    EXPECT_EQ(task_error(first), "failed FloodWait 5s");
    EXPECT_EQ(caption_of(first), "");
    EXPECT_EQ(caption_of(second), "tmdb: 604");
    EXPECT_TRUE(logged("FloodWait rilevato: limite caption riportato automaticamente a 60 msg/min."));
    EXPECT_TRUE(logged("FloodWait Telegram: attendo 5s prima di continuare."));
    // 5 s + 2 s after the flood, no rate wait after it, and one second after the second message.
    EXPECT_EQ(slept, 8s);
}

TEST_F(CaptionBackfill, AStopDuringAFloodWaitEndsTheRunAtOnceAndLeavesTheRestQueued)
{
    const auto [first, second] = two_films_with_a_flood(600);

    auto run = job();
    // The job logs this line before it starts to wait, so a stop asked for here must be noticed
    // before the first step of sleep. That is why slept has to stay at 0 and not reach one step of
    // the 600 seconds.
    on_line = [&](const std::string& line) {
        if (line.rfind("FloodWait Telegram", 0) == 0)
            run->request_stop();
    };
    const auto result = run->run();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Stop richiesto: la coda resta pronta e riparte dai task non completati.");
    EXPECT_EQ(slept, 0s);
    EXPECT_EQ(task_error(first), "failed FloodWait 600s");
    // The second film was not begun, so it is still queued with no error and a later run can take
    // it.
    EXPECT_EQ(task_error(second), "queued ");
}

TEST_F(CaptionBackfill, ACaptionThatWouldPassTheLimitFailsItsTaskAndStaysAsItWas)
{
    // 1015 characters, a line break and the 9 of "tmdb: 603" make 1025, one more than the 1024
    // allowed.
    const std::string long_caption(1015, 'x');
    const auto id = post(long_caption);
    tmdb(item("movie", channel, std::to_string(id), "Lungo"), "603");
    (void)enqueue_tmdb();

    const auto result = job()->run();
    EXPECT_EQ(result.message, "Caption completate: modificate 0, gia' corrette 0, errori 1.");
    EXPECT_EQ(task_error(id), "failed caption troppo lunga dopo aggiunta 'tmdb: 603': 1025/1024");
    EXPECT_EQ(caption_of(id), long_caption);
    EXPECT_TRUE(logged("Errore caption msg " + std::to_string(id) + ": caption troppo lunga"));
}

TEST_F(CaptionBackfill, WithIdentifierEncryptionTheIndexCaptionFollowsTelegram)
{
    encrypt_identifiers();
    const auto id = post("FileName: film.mkv");
    index_file(id, "FileName: film.mkv");
    // The scans copy the index's stored tokens into the items.
    const auto [stored_channel, stored_message] = stored_ids(id);
    // Makes sure the stored channel really is a token. With a plain id the rest would pass without
    // showing that the job can read encrypted ids.
    ASSERT_EQ(stored_channel.rfind("gAAAA", 0), 0U);
    tmdb(item("movie", stored_channel, stored_message, "Cifrato"), "603");
    (void)enqueue_tmdb();

    const auto result = job()->run();
    EXPECT_EQ(result.message, "Caption completate: modificate 1, gia' corrette 0, errori 0.");
    EXPECT_EQ(caption_of(id), "FileName: film.mkv\ntmdb: 603");
    // The edit must reach the index row as well as the message, or the two captions would drift
    // apart.
    EXPECT_EQ(index_caption(id), caption_of(id));
}

TEST_F(CaptionBackfill, SkipLinesComeFromPrimaryResultsWithAnEnd)
{
    const auto with_start = post("");
    const auto from_zero = post("skip: 1.00");
    const auto without_end = post("");
    const auto a = item("episode", channel, std::to_string(with_start), "E1");
    const auto b = item("episode", channel, std::to_string(from_zero), "E2");
    const auto c = item("episode", channel, std::to_string(without_end), "E3");
    // All three rows are primary and approved, so only the times decide. 5.0 to 84.2 gives a
    // range, a start of 0.03 counts as zero and leaves just the end, and an end of 0.0 gives no
    // task, hence two candidates.
    for (const auto& [episode, start, end] : {std::tuple{a, 5.0, 84.2}, std::tuple{b, 0.03, 84.2}, std::tuple{c, 3.0, 0.0}})
        media_sql("INSERT INTO skip_intro_results (library_id, episode_id, skip_start_s, skip_end_s, status, is_primary, "
                  "created_at, updated_at) VALUES (" + std::to_string(library) + ", " + std::to_string(episode) + ", " +
                  std::to_string(start) + ", " + std::to_string(end) + ", 'approved', 1, 'now', 'now')");
    const auto summary = sm::enqueue_caption_skip_tasks(media, library);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary.value()["candidates"], 2);

    EXPECT_EQ(job(std::nullopt, "caption_skip")->run().message,
              "Caption completate: modificate 2, gia' corrette 0, errori 0.");
    EXPECT_EQ(caption_of(with_start), "skip: 5.00-84.20");
    // The old "skip: 1.00" line is replaced, not kept beside the new one.
    EXPECT_EQ(caption_of(from_zero), "skip: 84.20");
}

// Each job here has one thing wrong and the rest in order, so each message can be tied to its own
// check: type, then library, then client.
TEST_F(CaptionBackfill, ARunRefusesWhatItCannotWorkOn)
{
    EXPECT_EQ(job(std::nullopt, "caption_other")->run().message, "Tipo task caption non valido: caption_other");
    writeback::CaptionBackfill no_library("caption_tmdb", 0, CaptionBackfillSetup(media, index(), client, loop));
    EXPECT_EQ(no_library.run().message, "Libreria non valida.");
    writeback::CaptionBackfill no_client("caption_tmdb", library, CaptionBackfillSetup(media, index(), nullptr, loop));
    EXPECT_EQ(no_client.run().message,
              "Client Telegram non disponibile: effettua il login prima di modificare le caption.");
}

TEST_F(CaptionBackfill, TasksLeftRunningByACrashAreTakenAgain)
{
    const auto id = post("");
    tmdb(item("movie", channel, std::to_string(id), "Uno"), "603");
    (void)enqueue_tmdb();
    // Puts the task in the state a process leaves when it dies in the middle of an edit. Without
    // the recovery step the run would find nothing queued and the caption would stay empty.
    media_sql("UPDATE media_pending_tasks SET status = 'running'");

    const auto result = job()->run();
    EXPECT_EQ(result.message, "Caption completate: modificate 1, gia' corrette 0, errori 0.");
    EXPECT_TRUE(logged("Ripresi 1 task caption rimasti sospesi."));
}

} // namespace
} // namespace qv::media::writeback::test
