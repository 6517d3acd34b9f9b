#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/download_queue/download_queue_store.h"
#include "support/must.h"
#include "support/temp_data_root.h"

namespace qv::storage::download_queue {
namespace {

namespace fs = std::filesystem;
using test::must;

void write_bytes(const fs::path& path, std::size_t size)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

class DownloadQueue : public ::testing::Test
{
protected:
    std::int64_t add(const std::string& name, std::int64_t priority = 0)
    {
        NewJob job;
        job.channel_id = "-1001";
        job.message_id = "7";
        job.dest_path = (root / "out" / name).string();
        job.priority = priority;
        return must(store.create_job(job));
    }

    DownloadJob job(std::int64_t id) { return must(store.get_job(id)).value(); }

    void set_total(std::int64_t id, std::int64_t total)
    {
        JobFields fields;
        fields.total_bytes = total;
        ASSERT_TRUE(store.update_job(id, fields).ok());
    }

    test::TempDataRoot root;
    DownloadQueueStore store{root / "download_queue.db"};
};

TEST_F(DownloadQueue, SchemaHasEveryColumnAndIndexAndMigratesAnOlderTable)
{
    {
        SQLite::Database old((root / "download_queue.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec("CREATE TABLE download_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, channel_id TEXT NOT NULL,"
                 " message_id TEXT NOT NULL, dest_path TEXT NOT NULL, file_name TEXT NOT NULL,"
                 " status TEXT NOT NULL DEFAULT 'queued', source TEXT NOT NULL DEFAULT 'manual',"
                 " priority INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0,"
                 " downloaded_bytes INTEGER NOT NULL DEFAULT 0, speed_bps REAL NOT NULL DEFAULT 0,"
                 " worker_label TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0,"
                 " error TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
                 " started_at INTEGER NOT NULL DEFAULT 0, finished_at INTEGER NOT NULL DEFAULT 0)");
        old.exec("INSERT INTO download_jobs (channel_id, message_id, dest_path, file_name, created_at, updated_at)"
                 " VALUES ('-1001', '5', '/tmp/a', 'a', 1, 1)");
    }
    const auto jobs = must(store.list_jobs());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].requested_bot_limit, -1);
    EXPECT_EQ(jobs[0].batch_id, "");
    SQLite::Database db((root / "download_queue.db").string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('download_jobs')").getInt(), 23);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN"
                            " ('idx_download_jobs_status_priority', 'idx_download_jobs_dest_path',"
                            " 'idx_download_jobs_channel_message', 'idx_download_jobs_batch')")
                  .getInt(),
              4);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(DownloadQueue, CreateRefusesAnEmptyDestinationAndFillsDefaults)
{
    NewJob empty;
    empty.dest_path = "  ";
    const auto refused = store.create_job(empty);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kMissingDestination);
    EXPECT_TRUE(must(store.list_jobs()).empty());

    NewJob named;
    named.dest_path = "~/film.mkv";
    const auto made = job(must(store.create_job(named)));
    EXPECT_TRUE(fs::path(made.dest_path).is_absolute());
    EXPECT_EQ(made.file_name, "film.mkv");
    EXPECT_EQ(made.status, "queued");
    EXPECT_EQ(made.source, "manual");
    EXPECT_GT(made.created_at, 0);
    EXPECT_EQ(made.created_at, made.updated_at);
}

TEST_F(DownloadQueue, OrderOfListsAndOfTheNextJobs)
{
    const auto first = add("a");
    const auto second = add("b");
    const auto urgent = add("c", 1);
    const auto running = add("d");
    ASSERT_TRUE(store.mark_running(running).ok());

    const auto next = must(store.next_queued_jobs(5));
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0].id, urgent);
    EXPECT_EQ(next[1].id, first);
    EXPECT_EQ(next[2].id, second);
    EXPECT_EQ(must(store.next_queued_jobs(0)).size(), 1u);

    ASSERT_TRUE(store.set_status(second, "done").ok());
    const auto top = must(store.list_jobs(false, 1));
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].id, running);
    EXPECT_EQ(must(store.list_jobs(false, 0)).size(), 3u) << "done is left out";
    EXPECT_EQ(must(store.list_jobs(true, 0)).size(), 4u);
}

TEST_F(DownloadQueue, ProgressIsStoredOnlyWhileRunning)
{
    const auto id = add("a");
    ASSERT_TRUE(store.mark_running(id, "main").ok());
    EXPECT_TRUE(must(store.update_running_progress({id, 100, 1000, 5.0})));
    EXPECT_TRUE(must(store.update_running_progress({id, 200, 0, -1.0})));
    auto row = job(id);
    EXPECT_EQ(row.total_bytes, 1000) << "a total of 0 keeps the stored total";
    EXPECT_EQ(row.downloaded_bytes, 200);
    EXPECT_EQ(row.speed_bps, 0.0);
    EXPECT_EQ(row.attempts, 1);

    // A pause lands between two reports: the late one changes nothing.
    ASSERT_TRUE(store.set_status(id, "Paused ").ok());
    const auto changed = must(store.update_running_progress_many({{id, 900, 1000, 9.0}}));
    EXPECT_TRUE(changed.empty());
    row = job(id);
    EXPECT_EQ(row.status, "paused");
    EXPECT_EQ(row.downloaded_bytes, 200);
    EXPECT_EQ(row.worker_label, "");
    EXPECT_TRUE(must(store.update_running_progress_many({})).empty());
}

TEST_F(DownloadQueue, CompletionChecksTheFinalFile)
{
    struct Case
    {
        std::int64_t total;
        std::size_t file_size; // 0: no file
        bool done;
        const char* error;
    };
    const Case cases[] = {
        {100, 0, false, kFinalMissing},
        {100, 99, false, kFinalIncomplete},
        {100, 100, true, ""},
        {0, 7, true, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto name = "f" + std::to_string(n++);
        const auto id = add(name);
        set_total(id, c.total);
        ASSERT_TRUE(store.mark_running(id, "bot1").ok());
        if (c.file_size > 0)
            write_bytes(root / "out" / name, c.file_size);
        EXPECT_EQ(must(store.complete_job(id, root / "out" / name, "bot1")), c.done) << name;
        const auto row = job(id);
        EXPECT_EQ(row.status, c.done ? "done" : "error") << name;
        EXPECT_EQ(row.error, c.error) << name;
        EXPECT_EQ(row.worker_label, c.done ? "bot1" : "") << name;
        if (c.file_size > 0) {
            EXPECT_EQ(row.downloaded_bytes, static_cast<std::int64_t>(c.file_size)) << name;
        }
        EXPECT_EQ(row.finished_at > 0, c.done) << name;
    }
}

TEST_F(DownloadQueue, RetryKeepsOrCleansTheResumeState)
{
    const auto done = add("done.bin");
    write_bytes(root / "out" / "done.bin", 10);
    ASSERT_TRUE(store.complete_job(done, root / "out" / "done.bin").value());
    EXPECT_FALSE(must(store.prepare_retry(done)));
    EXPECT_TRUE(fs::exists(root / "out" / "done.bin")) << "a done job is never requeued or cleaned";

    const auto id = add("big.bin");
    write_bytes(root / "out" / ".big.bin.qvparts" / "part_000000", 600);
    write_bytes(root / "out" / ".big.bin.qvmulti" / "part_001" / "part_000000", 500);
    write_bytes(root / "out" / ".big.bin.qvparts" / "manifest.json", 50);
    ASSERT_TRUE(store.set_status(id, "error", "boom").ok());
    EXPECT_TRUE(must(store.prepare_retry(id, false)));
    EXPECT_EQ(job(id).downloaded_bytes, 1100) << "an unknown total takes the whole sum";
    set_total(id, 1000);
    EXPECT_TRUE(must(store.prepare_retry(id, false)));
    auto row = job(id);
    EXPECT_EQ(row.downloaded_bytes, 1000) << "capped at the total";
    EXPECT_EQ(row.status, "queued");
    EXPECT_EQ(row.error, "");

    write_bytes(root / "out" / "big.bin", 300);
    EXPECT_EQ(must(store.prepare_many_retry({id, done, 999})), 1);
    EXPECT_EQ(job(id).downloaded_bytes, 0);
    EXPECT_FALSE(fs::exists(root / "out" / ".big.bin.qvparts"));
    EXPECT_FALSE(fs::exists(root / "out" / ".big.bin.qvmulti"));
    EXPECT_FALSE(fs::exists(root / "out" / "big.bin")) << "shorter than the total";
    EXPECT_FALSE(must(store.prepare_retry(999)));
}

TEST_F(DownloadQueue, RecoveryKeepsAnExistingError)
{
    const auto quiet = add("a");
    const auto failed = add("b");
    ASSERT_TRUE(store.mark_running(quiet, "main").ok());
    ASSERT_TRUE(store.mark_running(failed, "main").ok());
    JobFields fields;
    fields.error = "flood";
    ASSERT_TRUE(store.update_job(failed, fields).ok());
    EXPECT_EQ(must(store.recover_interrupted_jobs()), 2);
    EXPECT_EQ(job(quiet).status, "queued");
    EXPECT_EQ(job(quiet).error, kInterrupted);
    EXPECT_EQ(job(quiet).worker_label, "");
    EXPECT_EQ(job(failed).error, "flood");
    EXPECT_EQ(must(store.recover_interrupted_jobs()), 0);
}

TEST_F(DownloadQueue, ReconciliationRepairsOnlyAFileOfTheKnownSize)
{
    const auto unknown = add("mine.txt");   // total 0: the file may be the user's own
    const auto exact = add("exact.bin");    // total known, file complete
    const auto short_file = add("short.bin");
    const auto legacy = add("gone.bin");
    const auto missing = add("missing.bin");
    write_bytes(root / "out" / "mine.txt", 5);
    write_bytes(root / "out" / "exact.bin", 8);
    write_bytes(root / "out" / "short.bin", 3);
    set_total(exact, 8);
    set_total(short_file, 8);
    ASSERT_TRUE(store.set_status(unknown, "error", "x").ok());
    ASSERT_TRUE(store.set_status(exact, "error", "x").ok());
    ASSERT_TRUE(store.set_status(short_file, "error", "x").ok());
    ASSERT_TRUE(store.set_status(legacy, "error", kLegacyFinalMissing).ok());
    ASSERT_TRUE(store.set_status(missing, "error", kFinalMissing).ok());

    EXPECT_EQ(must(store.reconcile_completed_jobs()), 2);
    EXPECT_EQ(job(unknown).status, "error");
    EXPECT_EQ(job(exact).status, "done");
    EXPECT_EQ(job(exact).downloaded_bytes, 8);
    EXPECT_EQ(job(short_file).status, "error");
    EXPECT_FALSE(must(store.get_job(legacy)).has_value());
    EXPECT_EQ(job(missing).status, "error");
}

TEST_F(DownloadQueue, ManyStatusAndClearing)
{
    const auto a = add("a");
    const auto b = add("b");
    const auto c = add("c");
    ASSERT_TRUE(store.mark_running(a, "bot").ok());
    ASSERT_TRUE(store.set_status(a, "running", "kept").ok());
    EXPECT_EQ(job(a).worker_label, "bot") << "set_status keeps the label of a running job";
    EXPECT_EQ(must(store.set_many_status({a, b}, "running")), 2);
    EXPECT_EQ(job(a).worker_label, "");
    EXPECT_EQ(job(a).error, "");
    EXPECT_EQ(must(store.set_many_status({}, "done")), 0);

    ASSERT_TRUE(store.set_status(a, "canceled").ok());
    ASSERT_TRUE(store.set_status(b, "error", std::string(3000, 'e')).ok());
    EXPECT_EQ(job(b).error.size(), 2000u);
    EXPECT_GT(job(a).finished_at, 0);
    EXPECT_EQ(must(store.clear_terminal_jobs()), 2);
    const auto left = must(store.list_jobs());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, c);
}

} // namespace
} // namespace qv::storage::download_queue
