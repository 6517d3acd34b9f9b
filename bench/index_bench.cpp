// Index database: cost of the direct counter triggers on inserts, and the whole counter rebuild.
// Argument: number of files; folders are files / 20 (1 000 000 files in 50 000 folders at full size).
//   qv_index_bench --benchmark_filter='/100000$'   quick run
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_dir.h"
#include "storage/index/counter_repair.h"
#include "storage/index/index_db.h"
#include "storage/index/performance_migration.h"

namespace {

namespace fs = std::filesystem;
namespace idx = qv::storage::index;

// Measures an index database filled with generated folders and files: bulk inserts with and
// without the counter triggers, then two ways to recompute the counters. Both insert runs go
// through run_inserts, which makes a new database with the clock paused and then times
// insert_files. The two recount runs share one file per size, which rebuild_index has a child
// process make on first use, and they report peak memory besides time.
constexpr int kFilesPerFolder = 20;

const fs::path& bench_dir()
{
    return qv::bench::bench_dir("qv_index_bench");
}

double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, so 204800 becomes 200.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A fresh index with `folders` folders in a tree of fan-out 8 below the root.
std::unique_ptr<SQLite::Database> fresh_index(const fs::path& path, std::int64_t folders, bool triggers)
{
    // The -wal and -shm companions must go too, or SQLite could meet a leftover log beside the new
    // database. Removing a file that doesn't exist is no error.
    for (const auto* suffix : {"", "-wal", "-shm"}) {
        fs::remove(path.string() + suffix);
    }
    if (!idx::create_tables(path).ok()) {
        return nullptr;
    }
    auto db = std::move(idx::open_index_connection(path)).value();
    db->exec("PRAGMA synchronous = NORMAL");
    db->exec("PRAGMA cache_size = -1048576"); // up to 1 GiB: both runs measure CPU, not cache spills
    db->exec("PRAGMA temp_store = MEMORY");
    if (!triggers) {
        // The tables are created in full and the triggers dropped afterwards, so the two variants
        // differ in nothing else. Without IF EXISTS, a name that the schema no longer has throws
        // instead of passing unnoticed.
        for (const auto* name : {"trg_files_ai_counts",
                                 "trg_files_ad_counts",
                                 "trg_files_au_counts",
                                 "trg_folders_ai_counts",
                                 "trg_folders_ad_counts",
                                 "trg_folders_au_counts"}) {
            db->exec(std::string("DROP TRIGGER ") + name);
        }
    }
    SQLite::Transaction tx(*db);
    SQLite::Statement insert(*db,
                             "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                             " VALUES (?, ?, '', ?, 'folder', 'active')");
    for (std::int64_t i = 1; i <= folders; ++i) {
        insert.reset();
        insert.bind(1, "f" + std::to_string(i));
        insert.bind(2, "Folder " + std::to_string(i));
        // Folders 1 to 8 hang below the root. After that (i - 1) / 8 gives each parent eight
        // children: 9 to 16 go under f1, 17 to 24 under f2. A parent's number is always lower, so
        // its row already exists.
        insert.bind(3, i <= 8 ? std::string("0000000000") : "f" + std::to_string((i - 1) / 8));
        insert.exec();
    }
    tx.commit();
    return db;
}

void insert_files(SQLite::Database& db, std::int64_t files, std::int64_t folders)
{
    // The fixed seed gives the runs with and without triggers the same sizes and folders, which
    // makes their times comparable.
    std::mt19937_64 rng(42);
    // Both bounds are inclusive and match the ids f1 to f<folders>. At least one folder is
    // required, so the file count must be 20 or more.
    std::uniform_int_distribution<std::int64_t> folder(1, folders);
    std::uniform_int_distribution<std::int64_t> size(1000, 4000000000);
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db,
                             "INSERT INTO files (message_id, channel_id, peso, file_id, file_name,"
                             " original_filename, date, caption, parent_id, type, ext, status)"
                             " VALUES (?, '-1001234567890', ?, 'AgADBAAD', ?, ?, '2024-05-01 10:00:00',"
                             " 'FileName: x', ?, 'file', '.mkv', ?)");
    for (std::int64_t i = 0; i < files; ++i) {
        const auto name = "Episode " + std::to_string(i) + ".mkv";
        insert.reset();
        insert.bind(1, std::to_string(i + 1));
        insert.bind(2, static_cast<double>(size(rng)));
        insert.bind(3, name);
        insert.bind(4, name);
        insert.bind(5, "f" + std::to_string(folder(rng)));
        // Every tenth file is deleted: of 100 000 files, 10 000 are deleted and 90 000 active, so
        // the counters have both states to tell apart.
        insert.bind(6, i % 10 == 0 ? "deleted" : "active");
        insert.exec();
    }
    tx.commit();
}

void run_inserts(benchmark::State& state, bool triggers)
{
    const auto files = state.range(0);
    const auto folders = files / kFilesPerFolder;
    const auto path = bench_dir() / (triggers ? "insert_triggers.db" : "insert_plain.db");
    for (auto _ : state) {
        // Creating the schema and the folders is not timed. The connection closes at the end of
        // the loop body, with the clock running, so closing it is.
        state.PauseTiming();
        auto db = fresh_index(path, folders, triggers);
        if (!db) {
            state.SkipWithError("create_tables failed");
            return;
        }
        state.ResumeTiming();
        insert_files(*db, files, folders);
    }
    // kIsRate divides by the measured time. The value counts the files of one iteration, which
    // fits the Iterations(1) in the registrations.
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

void BM_InsertWithCounterTriggers(benchmark::State& state)
{
    run_inserts(state, true);
}

void BM_InsertWithoutTriggers(benchmark::State& state)
{
    run_inserts(state, false);
}

// The index for the rebuilds, built once per size.
const fs::path& rebuild_index(std::int64_t files)
{
    static std::map<std::int64_t, fs::path> built;
    // An empty path marks a size not built yet. References into a std::map survive later
    // insertions, so the returned one stays valid when another size is added.
    auto& path = built[files];
    if (path.empty()) {
        path = bench_dir() / ("rebuild_" + std::to_string(files) + ".db");
        // Built in a child process, so the peak memory reported below is the recount's alone.
        const pid_t child = ::fork();
        if (child == 0) {
            auto db = fresh_index(path, files / kFilesPerFolder, true);
            insert_files(*db, files, files / kFilesPerFolder);
            // _exit runs no destructors, so the database has to be closed by hand first. It also
            // keeps the child from running the exit handlers and flushing the output buffers it
            // inherited from the parent.
            db.reset();
            ::_exit(0);
        }
        // The parent waits here, so it does not open the file while the child is still writing.
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return path;
}

void BM_RebuildAllCounters(benchmark::State& state)
{
    const auto& path = rebuild_index(state.range(0));
    auto db = std::move(idx::open_index_connection(path)).value();
    for (auto _ : state) {
        state.PauseTiming();
        // Clears the subtree counts off the clock, so each iteration has them to write again
        // instead of finding the previous result in place.
        db->exec("UPDATE folders SET subtree_files_active_count = 0");
        state.ResumeTiming();
        if (!idx::rebuild_all_counters(*db).ok()) {
            state.SkipWithError("rebuild failed");
            return;
        }
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_RepairWholeDbForced(benchmark::State& state)
{
    const auto& path = rebuild_index(state.range(0));
    for (auto _ : state) {
        // The repair is given a path rather than an open connection, so any opening it does counts
        // towards the time.
        if (!idx::repair_whole_db_if_needed(path, true)) {
            state.SkipWithError("repair failed");
            return;
        }
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

// Each insert run makes its database anew, while the two recounts reuse the file of their size, so
// its building is paid for once.
BENCHMARK(BM_InsertWithCounterTriggers)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertWithoutTriggers)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildAllCounters)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairWholeDbForced)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
