// File manager on a large index: 1 000 000 files in 52 000 folders, one folder holding 100 000 of them and
// a 2 000-folder subtree another 100 000 (the folder delete).
// Each operation is measured beside the same query run directly on SQLite in the same run (ratio at the
// end); the per-call p50/p99 are counters. The index is built once per run in the temp folder (a few
// minutes); with QV_FM_BENCH_DIR set it is built there once and kept for later runs.
//   qv_file_manager_bench                           full run
//   qv_file_manager_bench --benchmark_filter=Page   one family
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/bench_dir.h"
#include "bench/ratio_reporter.h"
#include "file_manager/deletes.h"
#include "file_manager/keyset_cursor.h"
#include "file_manager/listings.h"
#include "file_manager/search.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "storage/index/performance_migration.h"

namespace {

namespace fs = std::filesystem;
namespace fm = qv::file_manager;
namespace idx = qv::storage::index;

constexpr int kFolders = 50000;
constexpr int kBlocks = 10; // top-level folders, each the head of a 5000-folder subtree
constexpr int kBlockSize = kFolders / kBlocks;
constexpr int kFiles = 1000000;
constexpr int kBigFolderFiles = 100000;
constexpr int kSearchHits = 20;
constexpr int kTrashFolders = 2000; // a top-level head and 1999 folders below it, fan-out 8
constexpr int kTrashFiles = 100000;

std::string trash_folder_id(int n)
{
    char id[16];
    std::snprintf(id, sizeof id, "d%09d", n);
    return id;
}

std::string folder_id(int n)
{
    char id[16];
    std::snprintf(id, sizeof id, "f%09d", n % 1000000000);
    return id;
}

// Block b's folders are 1 + b * 5000 ... (b + 1) * 5000; the first is the block's head below the root,
// the others hang below it with fan-out 8.
std::string parent_of(int n)
{
    const int local = (n - 1) % kBlockSize;
    const int base = n - local;
    return local == 0 ? std::string("0000000000") : folder_id(base + (local - 1) / 8);
}

fs::path bench_folder()
{
    if (const char* kept = std::getenv("QV_FM_BENCH_DIR"))
        return kept;
    return qv::bench::bench_dir("qv_fm_bench");
}

struct BenchIndex
{
    bool keep = std::getenv("QV_FM_BENCH_DIR") != nullptr;
    fs::path dir = bench_folder();
    fs::path path = dir / "database.db";
    std::string big = folder_id(2); // a child of the first block's head
    std::string subtree_head = folder_id(1 + 3 * kBlockSize);
    std::string trash_head = trash_folder_id(0);
    std::string mid_cursor;

    BenchIndex()
    {
        fs::create_directories(dir);
        const bool built = keep && fs::exists(dir / "complete-v2");
        if (!built)
            build();
        SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement middle(
            db,
            "SELECT file_name, message_id, channel_id FROM files WHERE parent_id = ? AND"
            " status = 'active' ORDER BY file_name, message_id, channel_id LIMIT 1 OFFSET ?");
        middle.bind(1, big);
        middle.bind(2, kBigFolderFiles / 2);
        middle.executeStep();
        mid_cursor = fm::encode_cursor(fm::FileCursor{middle.getColumn(0).getString(),
                                                      middle.getColumn(1).getString(),
                                                      middle.getColumn(2).getString()});
    }

    void build()
    {
        for (const auto* suffix : {"", "-wal", "-shm"})
            fs::remove(path.string() + suffix);
        if (!idx::create_tables(path).ok())
            std::abort();
        SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA synchronous = OFF; PRAGMA cache_size = -524288; PRAGMA recursive_triggers = ON");
        SQLite::Transaction tx(db);
        SQLite::Statement folder(db,
                                 "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, '', ?, 'folder', 'active')");
        for (int n = 1; n <= kFolders; ++n) {
            folder.reset();
            folder.bind(1, folder_id(n));
            folder.bind(2, "Season " + std::to_string(n % 97) + " folder " + std::to_string(n));
            folder.bind(3, parent_of(n));
            folder.exec();
        }
        for (int n = 0; n < kTrashFolders; ++n) {
            folder.reset();
            folder.bind(1, trash_folder_id(n));
            folder.bind(2, "Archive " + std::to_string(n));
            folder.bind(3, n == 0 ? std::string("0000000000") : trash_folder_id((n - 1) / 8));
            folder.exec();
        }
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<int> any_folder(1, kFolders);
        std::uniform_int_distribution<int> day(1, 28);
        std::uniform_int_distribution<long long> size(1000, 4000000000LL);
        SQLite::Statement file(
            db,
            "INSERT INTO files (message_id, channel_id, peso, file_id, file_name, original_filename,"
            " date, caption, parent_id, type, ext, status)"
            " VALUES (?, '-1001234567890', ?, 'AgAD', ?, ?, ?, '', ?, 'file', '.mkv', 'active')");
        std::vector<int> order(kFiles);
        for (int i = 0; i < kFiles; ++i)
            order[static_cast<std::size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), rng); // names and rowids in unrelated orders
        for (int i = 0; i < kFiles; ++i) {
            const int n = order[static_cast<std::size_t>(i)];
            char name[96];
            if (n % (kFiles / kSearchHits) == 17)
                std::snprintf(name, sizeof name, "Zebrafish Documentary %07d.mkv", n);
            else
                std::snprintf(
                    name, sizeof name, "Show %05d S%02dE%02d 1080p WEB-DL.mkv", n % 40000, n % 12, n % 24);
            char date[32];
            std::snprintf(date, sizeof date, "2024-%02d-%02d 10:00:00", 1 + n % 12, day(rng));
            file.reset();
            file.bind(1, std::to_string(n + 1));
            file.bind(2, static_cast<double>(size(rng)));
            file.bind(3, name);
            file.bind(4, name);
            file.bind(5, date);
            file.bind(6,
                      n < kBigFolderFiles                 ? big
                      : n < kBigFolderFiles + kTrashFiles ? trash_folder_id(n % kTrashFolders)
                                                          : folder_id(any_folder(rng)));
            file.exec();
        }
        tx.commit();
        if (!idx::rebuild_all_counters(db).ok())
            std::abort();
        fm::ensure_search_indexes(path);
        db.exec("ANALYZE");
        std::FILE* done = std::fopen((dir / "complete-v2").c_str(), "w");
        if (done != nullptr)
            std::fclose(done);
    }
};

const BenchIndex& bench_index()
{
    static const BenchIndex index;
    return index;
}

fm::IndexRef index_ref()
{
    return fm::IndexRef{bench_index().path, idx::IdentifierKeys::off()};
}

/// Times every iteration of `body` and reports p50 and p99 in milliseconds.
template <class Body> void timed(benchmark::State& state, Body&& body)
{
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) {
            state.SkipWithError("the operation failed");
            return;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

std::size_t drain(SQLite::Statement& query)
{
    std::size_t rows = 0;
    while (query.executeStep()) {
        for (int c = 0; c < query.getColumnCount(); ++c)
            benchmark::DoNotOptimize(query.getColumn(c).getText());
        ++rows;
    }
    return rows;
}

std::unique_ptr<SQLite::Database> direct_connection()
{
    return std::make_unique<SQLite::Database>(bench_index().path.string(), SQLite::OPEN_READONLY);
}

void BM_FilesPageByName(benchmark::State& state)
{
    const auto index = index_ref();
    const fm::KeysetRequest request{500, "name", true, bench_index().mid_cursor};
    timed(state, [&] {
        const auto page = fm::list_files_page(index, qv::FolderId{bench_index().big}, request);
        return page.ok() && page->rows.size() == 500;
    });
}

void BM_FilesPageByName_Sqlite(benchmark::State& state)
{
    auto db = direct_connection();
    const auto cursor = fm::decode_file_cursor(bench_index().mid_cursor).value();
    timed(state, [&] {
        SQLite::Statement query(
            *db,
            "SELECT file_name, rowid, message_id, file_name, CAST(COALESCE(peso, 0) AS INTEGER),"
            " date, channel_id, ext, parent_id, caption FROM files"
            " WHERE parent_id = ? AND status = 'active'"
            " AND (file_name, message_id, channel_id) > (?, ?, ?)"
            " ORDER BY file_name, message_id, channel_id LIMIT 501");
        query.bind(1, bench_index().big);
        query.bind(2, std::get<std::string>(cursor.v));
        query.bind(3, cursor.mid);
        query.bind(4, cursor.ch);
        return drain(query) == 501;
    });
}

void BM_FilesOffsetByDate(benchmark::State& state)
{
    const auto index = index_ref();
    timed(state, [&] {
        const auto page =
            fm::list_files(index, qv::FolderId{bench_index().big}, fm::OffsetRequest{"date", "DESC"});
        return page.ok() && page->size() == 400;
    });
}

void BM_FilesOffsetByDate_Sqlite(benchmark::State& state)
{
    auto db = direct_connection();
    timed(state, [&] {
        SQLite::Statement query(
            *db,
            "SELECT message_id, file_name, CAST(COALESCE(peso, 0) AS INTEGER), date, channel_id,"
            " ext, parent_id, caption FROM files INDEXED BY idx_files_parent_status_date_mid_chid"
            " WHERE parent_id = ? AND status = 'active'"
            " ORDER BY date DESC, message_id DESC, channel_id DESC LIMIT 400 OFFSET 0");
        query.bind(1, bench_index().big);
        return drain(query) == 400;
    });
}

void BM_SearchName(benchmark::State& state)
{
    const auto index = index_ref();
    timed(state, [&] {
        const auto found =
            fm::run_search(index, fm::SearchRequest{"zebrafish"}, qv::StopToken{}, fm::SearchSink{});
        return !found.meta.error && found.entries.size() == kSearchHits;
    });
}

// The folder half of the search, the same in both baselines.
SQLite::Statement folder_search(SQLite::Database& db)
{
    return SQLite::Statement(db,
                             "SELECT id, name, parent_folders FROM folders WHERE status = 'active'"
                             " AND name LIKE '%zebrafish%' ORDER BY name LIMIT 800");
}

// The search's two statements written as plain LIKE scans.
void BM_SearchName_SqliteLike(benchmark::State& state)
{
    auto db = direct_connection();
    timed(state, [&] {
        auto folders = folder_search(*db);
        SQLite::Statement files(
            *db,
            "SELECT message_id, file_name, peso, date, channel_id, ext, parent_id, caption"
            " FROM files WHERE status = 'active' AND file_name LIKE '%zebrafish%'"
            " ORDER BY file_name LIMIT 800");
        return drain(folders) == 0 && drain(files) == kSearchHits;
    });
}

// The same with the trigram index, as the search runs it.
void BM_SearchName_SqliteTrigram(benchmark::State& state)
{
    auto db = direct_connection();
    timed(state, [&] {
        auto folders = folder_search(*db);
        SQLite::Statement files(
            *db,
            "SELECT message_id, file_name, peso, date, channel_id, ext, parent_id, caption"
            " FROM files WHERE status = 'active' AND file_name LIKE '%zebrafish%' AND rowid IN"
            " (SELECT rowid FROM files_name_trigram WHERE file_name LIKE '%zebrafish%')"
            " ORDER BY file_name LIMIT 800");
        return drain(folders) == 0 && drain(files) == kSearchHits;
    });
}

// The local repair of one block (a 5000-folder subtree and its ancestors) against the whole recount.
void BM_RepairCountersAround5000(benchmark::State& state)
{
    const qv::FolderId head{bench_index().subtree_head};
    timed(state, [&] { return idx::repair_counters_around(bench_index().path, {head}); });
}

void BM_RebuildAllCounters(benchmark::State& state)
{
    auto db = std::move(idx::open_index_connection(bench_index().path)).value();
    timed(state, [&] { return idx::rebuild_all_counters(*db).ok(); });
}

// Trashing the 2 000-folder subtree with its 100 000 files, counter reconciliation included, against the two
// bare set updates of the same rows (no counters). Each iteration puts the rows back (not timed).
void restore_trash_subtree(bool recount)
{
    SQLite::Database db(bench_index().path.string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE folders SET status = 'active' WHERE id >= 'd' AND id < 'e'");
    db.exec("UPDATE files SET status = 'active' WHERE parent_id IN (SELECT id FROM folders WHERE id >= 'd' "
            "AND id < 'e')");
    if (recount && !idx::repair_counters_around(bench_index().path, {qv::FolderId{bench_index().trash_head}}))
        std::abort();
}

void BM_TrashFolder100k(benchmark::State& state)
{
    const qv::FolderId head{bench_index().trash_head};
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto done = fm::delete_folder_recursive(index_ref(), head);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        if (!done.ok() || !*done) {
            state.SkipWithError("the delete failed");
            break;
        }
        restore_trash_subtree(true);
        state.ResumeTiming();
    }
    if (!ms.empty())
        state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}

void BM_TrashFolder100k_SqliteUpdates(benchmark::State& state)
{
    for (auto _ : state) {
        SQLite::Database db(bench_index().path.string(), SQLite::OPEN_READWRITE);
        db.exec("BEGIN IMMEDIATE");
        db.exec("UPDATE folders SET status = 'deleted' WHERE id >= 'd' AND id < 'e'");
        db.exec("UPDATE files SET status = 'deleted' WHERE parent_id IN (SELECT id FROM folders WHERE id >= "
                "'d' AND id < 'e') AND status = 'active'");
        db.exec("COMMIT");
        state.PauseTiming();
        restore_trash_subtree(false);
        state.ResumeTiming();
    }
    restore_trash_subtree(true);
}

BENCHMARK(BM_TrashFolder100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TrashFolder100k_SqliteUpdates)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RepairCountersAround5000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RebuildAllCounters)->Unit(benchmark::kMillisecond)->Iterations(5);

// Enough calls for a p99: at least 200 (or 2 s) each.
#define QV_FM_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->MinTime(2.0)
QV_FM_BENCH(BM_FilesPageByName);
QV_FM_BENCH(BM_FilesPageByName_Sqlite);
QV_FM_BENCH(BM_FilesOffsetByDate);
QV_FM_BENCH(BM_FilesOffsetByDate_Sqlite);
QV_FM_BENCH(BM_SearchName);
QV_FM_BENCH(BM_SearchName_SqliteLike);
QV_FM_BENCH(BM_SearchName_SqliteTrigram);

} // namespace

int main(int argc, char** argv)
{
    const std::string timed = "/min_time:2.000";
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_FilesPageByName" + timed, "BM_FilesPageByName_Sqlite" + timed},
         {"BM_FilesOffsetByDate" + timed, "BM_FilesOffsetByDate_Sqlite" + timed},
         {"BM_SearchName" + timed, "BM_SearchName_SqliteLike" + timed},
         {"BM_SearchName" + timed, "BM_SearchName_SqliteTrigram" + timed},
         {"BM_RepairCountersAround5000/iterations:20", "BM_RebuildAllCounters/iterations:5"},
         {"BM_TrashFolder100k/iterations:5", "BM_TrashFolder100k_SqliteUpdates/iterations:5"}});
}
