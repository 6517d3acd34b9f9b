// Emptying the trash of a large index: 1 000 trashed items (100 folders holding 800 files, 100 more files)
// in an index of 1 000 000 files in 50 000 folders, with an active file left in every trashed folder so the
// job lifts rows out of the trash and must bring the counters back. Measured twice in the same run: the
// recount of the touched folders and their ancestors, and the whole-database recount it replaced.
//   qv_trash_bench                      (build with the bench preset for figures)
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/ratio_reporter.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/index_db.h"
#include "storage/index/performance_migration.h"
#include "storage/index/touched_recount.h"
#include "storage/index/trash.h"

namespace {

namespace fs = std::filesystem;
namespace idx = qv::storage::index;

constexpr std::int64_t kFiles = 1000000;
constexpr std::int64_t kFolders = 50000;
constexpr int kTrashedFolders = 100;
constexpr int kFilesPerTrashedFolder = 8;
constexpr int kLooseTrashedFiles = 100;

struct BenchDir
{
    fs::path path = fs::temp_directory_path() / ("qv_trash_bench_" + std::to_string(::getpid()));

    BenchDir() { fs::create_directories(path); }

    ~BenchDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& index_path()
{
    static const BenchDir dir;
    static const fs::path path = [] {
        const fs::path db_file = dir.path / "database.db";
        if (!idx::create_tables(db_file).ok())
            return fs::path();
        auto db = std::move(idx::open_index_connection(db_file)).value();
        db->exec("PRAGMA synchronous = NORMAL");
        SQLite::Transaction tx(*db);
        SQLite::Statement folder(*db,
                                 "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, '', ?, 'folder', 'active')");
        for (std::int64_t i = 1; i <= kFolders; ++i) {
            folder.reset();
            folder.bind(1, "f" + std::to_string(i));
            folder.bind(2, "Folder " + std::to_string(i));
            folder.bind(3, i <= 8 ? std::string("0000000000") : "f" + std::to_string((i - 1) / 8));
            folder.exec();
        }
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<std::int64_t> pick(1, kFolders);
        SQLite::Statement file(
            *db,
            "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, status)"
            " VALUES (?, '-1001234567890', ?, 'Episode.mkv', ?, 'file', 'active')");
        for (std::int64_t i = 0; i < kFiles; ++i) {
            file.reset();
            file.bind(1, std::to_string(i + 1));
            file.bind(2, static_cast<double>(1000 + i));
            file.bind(3, "f" + std::to_string(pick(rng)));
            file.exec();
        }
        tx.commit();
        if (!idx::rebuild_all_counters(*db).ok())
            return fs::path();
        return db_file;
    }();
    return path;
}

/// Puts 1 000 trashed items into the index, each trashed folder with one active file in it; the counters
/// are made exact again (only the new folders and their ancestors change, so the touched recount does it).
bool fill_trash(SQLite::Database& db, int round)
{
    std::mt19937_64 rng(1000 + round);
    std::uniform_int_distribution<std::int64_t> pick(1, kFolders);
    const std::string tag = "r" + std::to_string(round) + "_";
    std::vector<std::string> touched;
    SQLite::Transaction tx(db);
    SQLite::Statement folder(db,
                             "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                             " VALUES (?, 'Trashed', '', ?, 'folder', 'deleted')");
    SQLite::Statement file(
        db,
        "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, status)"
        " VALUES (?, '-1009', 5, 'Trashed.mkv', ?, 'file', ?)");
    int n = 0;
    const auto add_file = [&](const std::string& parent, const char* status) {
        file.reset();
        file.bind(1, tag + std::to_string(n++));
        file.bind(2, parent);
        file.bind(3, status);
        file.exec();
    };
    for (int i = 0; i < kTrashedFolders; ++i) {
        const std::string id = tag + "t" + std::to_string(i);
        folder.reset();
        folder.bind(1, id);
        folder.bind(2, "f" + std::to_string(pick(rng)));
        folder.exec();
        for (int k = 0; k < kFilesPerTrashedFolder; ++k)
            add_file(id, "deleted");
        add_file(id, "active"); // restored on its own into the trashed folder: lifted by the job
        touched.push_back(id);
    }
    for (int i = 0; i < kLooseTrashedFiles; ++i)
        add_file("f" + std::to_string(pick(rng)), "deleted");
    if (!idx::recount_touched_folders(db, touched, idx::RecountScope::touched, qv::StopToken()).ok())
        return false;
    tx.commit();
    return true;
}

void run_empty_trash(benchmark::State& state, idx::RecountScope scope)
{
    const auto& path = index_path();
    if (path.empty()) {
        state.SkipWithError("index not built");
        return;
    }
    auto db = std::move(idx::open_index_connection(path)).value();
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!fill_trash(*db, ++round)) {
            state.SkipWithError("trash not filled");
            return;
        }
        idx::TrashStore trash(path, idx::IdentifierKeys::off());
        trash.set_recount_scope(scope);
        state.ResumeTiming();
        const auto emptied = trash.empty_trash();
        if (!emptied.ok() || emptied->files + emptied->folders != 1000) {
            state.SkipWithError("empty_trash failed");
            return;
        }
    }
}

void BM_EmptyTrashTouchedRecount(benchmark::State& state)
{
    run_empty_trash(state, idx::RecountScope::touched);
}

void BM_EmptyTrashWholeRecount(benchmark::State& state)
{
    run_empty_trash(state, idx::RecountScope::whole);
}

BENCHMARK(BM_EmptyTrashWholeRecount)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyTrashTouchedRecount)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_EmptyTrashTouchedRecount/iterations:3",
                         "BM_EmptyTrashWholeRecount/iterations:3");
    benchmark::Shutdown();
    return 0;
}
