// Emptying the trash of a large index: 1 000 trashed items (100 folders holding 800 files, 100 more files)
// in an index of 1 000 000 files in 50 000 folders, with an active file left in every trashed folder so the
// job lifts rows out of the trash and must bring the counters back. Measured twice in the same run: the
// recount of the touched folders and their ancestors, and the whole-database recount it replaced.
// And trashing a folder of 100 000 files (what `fm rm --folder` runs) in an index of 200 000, on an index
// made by version 202 (its files indexes keyed on status, name index rows mirroring status, the per-row
// counter trigger) and on the same index after the upgrade, as ratios to the bare UPDATE of the same rows'
// status on a copy of `files` with only its primary key; the number of indexes of `files` is printed
// before and after.
// And emptying a trash of 100 000 files over 300 folders (beside 100 000 active files), as a ratio to a
// bare DELETE of the same rows, in one statement per table on the same index: what the job adds to the
// deletion itself (batches, the lift out of trashed folders, the recount, the repeat check). The index's
// own indexes and name index cost the same in both; against copies of the tables with only their primary
// keys the job measured 34 times slower, nearly all of it in those indexes.
//   qv_trash_bench                      (build with the bench preset for figures)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/ratio_reporter.h"
#include "file_manager/deletes.h"
#include "file_manager/index_access.h"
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

// ---- trashing one large folder ----

constexpr std::int64_t kBigFolderFiles = 100000;
constexpr std::int64_t kOtherFiles = 100000;
constexpr int kOtherFolders = 100;
const std::string kBigFolder = "bigfolder1";

std::int64_t files_index_count(SQLite::Database& db)
{
    return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files'")
        .getInt64();
}

void fill_folders(SQLite::Database& db);

/// An index as version 202 made it (its schema and search index), the big folder and the others filled;
/// `upgraded`: then brought to the current version as start-up does.
fs::path folder_index(const std::string& name, bool upgraded)
{
    static const BenchDir dir;
    const fs::path db_file = dir.path / (name + ".db");
    std::ifstream in(QV_INDEX_V202_SQL);
    std::stringstream v202;
    v202 << in.rdbuf();
    if (!in)
        return fs::path();
    auto db = std::move(idx::open_index_connection(db_file)).value();
    db->exec(v202.str());
    db->exec("PRAGMA synchronous = NORMAL");
    fill_folders(*db);
    if (!idx::rebuild_all_counters(*db).ok())
        return fs::path();
    db.reset(); // closed before the upgrade opens its own
    if (upgraded) {
        if (!idx::create_tables(db_file).ok())
            return fs::path();
        qv::file_manager::ensure_search_indexes(db_file);
    }
    return db_file;
}

/// The big folder and the others with their files, in one transaction.
void fill_folders(SQLite::Database& db)
{
    SQLite::Transaction tx(db);
    SQLite::Statement folder(db,
                             "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                             " VALUES (?, ?, '', '0000000000', 'folder', 'active')");
    folder.bind(1, kBigFolder);
    folder.bind(2, "Big");
    folder.exec();
    for (int i = 0; i < kOtherFolders; ++i) {
        folder.reset();
        folder.bind(1, "other" + std::to_string(i));
        folder.bind(2, "Other " + std::to_string(i));
        folder.exec();
    }
    SQLite::Statement file(
        db,
        "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type,"
        " ext, status) VALUES (?, '-1001234567890', ?, ?, '2024-05-01', ?, 'file', '.mkv',"
        " 'active')");
    for (std::int64_t i = 0; i < kBigFolderFiles + kOtherFiles; ++i) {
        file.reset();
        file.bind(1, std::to_string(100 + i));
        file.bind(2, static_cast<double>(1000 + i));
        file.bind(3, "Episode " + std::to_string(i) + ".mkv");
        file.bind(4, i < kBigFolderFiles ? kBigFolder : "other" + std::to_string(i % kOtherFolders));
        file.exec();
    }
    tx.commit();
}

/// The big folder back from the trash between runs, its counters recounted (not measured).
bool restore_big_folder(SQLite::Database& db)
{
    SQLite::Transaction tx(db);
    db.exec("UPDATE folders SET status = 'active' WHERE id = '" + kBigFolder + "'");
    db.exec("UPDATE files SET status = 'active' WHERE parent_id = '" + kBigFolder + "'");
    if (!idx::recount_touched_folders(db, {kBigFolder}, idx::RecountScope::touched, qv::StopToken()).ok())
        return false;
    tx.commit();
    return true;
}

void run_trash_folder(benchmark::State& state, const fs::path& path)
{
    if (path.empty()) {
        state.SkipWithError("index not built");
        return;
    }
    auto db = std::move(idx::open_index_connection(path)).value();
    const qv::file_manager::IndexRef index{path, idx::IdentifierKeys::off()};
    for (auto _ : state) {
        const auto trashed = qv::file_manager::delete_folder_recursive(index, qv::FolderId{kBigFolder});
        if (!trashed.ok() || !*trashed) {
            state.SkipWithError("the folder was not trashed");
            return;
        }
        state.PauseTiming();
        if (!restore_big_folder(*db)) {
            state.SkipWithError("not restored");
            return;
        }
        state.ResumeTiming();
    }
}

const fs::path& index_before_upgrade()
{
    static const fs::path path = folder_index("before", false);
    return path;
}

const fs::path& index_after_upgrade()
{
    static const fs::path path = folder_index("after", true);
    return path;
}

void BM_TrashFolderBeforeUpgrade(benchmark::State& state)
{
    run_trash_folder(state, index_before_upgrade());
}

void BM_TrashFolderAfterUpgrade(benchmark::State& state)
{
    run_trash_folder(state, index_after_upgrade());
}

/// The same rows' status on a copy of `files` that has only its primary key: no index, no trigger.
void BM_BareStatusUpdate(benchmark::State& state)
{
    const auto& source = index_after_upgrade();
    if (source.empty()) {
        state.SkipWithError("index not built");
        return;
    }
    auto db = std::move(idx::open_index_connection(source)).value();
    db->exec("DROP TABLE IF EXISTS bare_files");
    db->exec(
        "CREATE TABLE bare_files (message_id TEXT, channel_id TEXT, peso REAL, file_name TEXT, date TEXT,"
        " parent_id TEXT, type TEXT, ext TEXT, status TEXT, PRIMARY KEY (channel_id, message_id))");
    db->exec(
        "INSERT INTO bare_files SELECT message_id, channel_id, peso, file_name, date, parent_id, type, ext,"
        " status FROM files");
    for (auto _ : state) {
        db->exec("UPDATE bare_files SET status = 'deleted' WHERE parent_id = '" + kBigFolder +
                 "' AND status = 'active'");
        state.PauseTiming();
        db->exec("UPDATE bare_files SET status = 'active' WHERE parent_id = '" + kBigFolder + "'");
        state.ResumeTiming();
    }
}

BENCHMARK(BM_BareStatusUpdate)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrashFolderBeforeUpgrade)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrashFolderAfterUpgrade)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- emptying a large trash ----

constexpr int kLargeTrashFolders = 300;
constexpr std::int64_t kLargeTrashFiles = 100000;
constexpr int kLargeActiveFolders = 100;
constexpr std::int64_t kLargeActiveFiles = 100000;

/// The trashed folders (below the root) and their files.
void fill_large_trash(SQLite::Database& db)
{
    SQLite::Statement folder(db,
                             "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                             " VALUES (?, 'Trashed', '', '0000000000', 'folder', 'deleted')");
    for (int i = 0; i < kLargeTrashFolders; ++i) {
        folder.reset();
        folder.bind(1, "trash" + std::to_string(i));
        folder.exec();
    }
    SQLite::Statement file(
        db,
        "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, status)"
        " VALUES (?, '-1009', 5, ?, ?, 'file', 'deleted')");
    for (std::int64_t i = 0; i < kLargeTrashFiles; ++i) {
        file.reset();
        file.bind(1, "t" + std::to_string(i));
        file.bind(2, "Trashed " + std::to_string(i) + ".mkv");
        file.bind(3, "trash" + std::to_string(i % kLargeTrashFolders));
        file.exec();
    }
}

const fs::path& large_trash_index()
{
    static const BenchDir dir;
    static const fs::path path = [] {
        const fs::path db_file = dir.path / "large_trash.db";
        if (!idx::create_tables(db_file).ok())
            return fs::path();
        qv::file_manager::ensure_search_indexes(db_file);
        auto db = std::move(idx::open_index_connection(db_file)).value();
        db->exec("PRAGMA synchronous = NORMAL");
        SQLite::Transaction tx(*db);
        SQLite::Statement folder(*db,
                                 "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, '', '0000000000', 'folder', 'active')");
        for (int i = 0; i < kLargeActiveFolders; ++i) {
            folder.reset();
            folder.bind(1, "keep" + std::to_string(i));
            folder.bind(2, "Keep " + std::to_string(i));
            folder.exec();
        }
        SQLite::Statement file(
            *db,
            "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, status)"
            " VALUES (?, '-1001234567890', ?, ?, ?, 'file', 'active')");
        for (std::int64_t i = 0; i < kLargeActiveFiles; ++i) {
            file.reset();
            file.bind(1, std::to_string(i + 1));
            file.bind(2, static_cast<double>(1000 + i));
            file.bind(3, "Episode " + std::to_string(i) + ".mkv");
            file.bind(4, "keep" + std::to_string(i % kLargeActiveFolders));
            file.exec();
        }
        tx.commit();
        if (!idx::rebuild_all_counters(*db).ok())
            return fs::path();
        return db_file;
    }();
    return path;
}

void BM_EmptyLargeTrash(benchmark::State& state)
{
    const auto& path = large_trash_index();
    if (path.empty()) {
        state.SkipWithError("index not built");
        return;
    }
    auto db = std::move(idx::open_index_connection(path)).value();
    for (auto _ : state) {
        state.PauseTiming();
        {
            SQLite::Transaction tx(*db);
            fill_large_trash(*db);
            tx.commit();
        }
        idx::TrashStore trash(path, idx::IdentifierKeys::off());
        state.ResumeTiming();
        const auto emptied = trash.empty_trash();
        if (!emptied.ok() || emptied->files != kLargeTrashFiles || emptied->folders != kLargeTrashFolders) {
            state.SkipWithError("empty_trash failed");
            return;
        }
    }
}

/// The same rows deleted by one plain statement per table, on the same index.
void BM_BareTrashDelete(benchmark::State& state)
{
    const auto& path = large_trash_index();
    if (path.empty()) {
        state.SkipWithError("index not built");
        return;
    }
    auto db = std::move(idx::open_index_connection(path)).value();
    for (auto _ : state) {
        state.PauseTiming();
        {
            SQLite::Transaction tx(*db);
            fill_large_trash(*db);
            tx.commit();
        }
        state.ResumeTiming();
        SQLite::Transaction tx(*db);
        const auto files = db->exec("DELETE FROM files WHERE status = 'deleted'");
        const auto folders = db->exec("DELETE FROM folders WHERE status = 'deleted' AND id <> '0000000000'");
        tx.commit();
        if (files != kLargeTrashFiles || folders != kLargeTrashFolders) {
            state.SkipWithError("not every trashed row went");
            return;
        }
    }
}

BENCHMARK(BM_BareTrashDelete)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyLargeTrash)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_EmptyTrashTouchedRecount/iterations:3",
                         "BM_EmptyTrashWholeRecount/iterations:3");
    reporter.print_ratio("BM_TrashFolderBeforeUpgrade/iterations:3", "BM_BareStatusUpdate/iterations:3");
    reporter.print_ratio("BM_TrashFolderAfterUpgrade/iterations:3", "BM_BareStatusUpdate/iterations:3");
    reporter.print_ratio("BM_EmptyLargeTrash/iterations:3", "BM_BareTrashDelete/iterations:3");
    for (const auto* which : {"before", "after"}) {
        const auto& path = std::string(which) == "before" ? index_before_upgrade() : index_after_upgrade();
        if (path.empty())
            continue;
        auto db = std::move(idx::open_index_connection(path)).value();
        std::printf(
            "indexes of files %s the upgrade: %lld\n", which, static_cast<long long>(files_index_count(*db)));
    }
    benchmark::Shutdown();
    return 0;
}
