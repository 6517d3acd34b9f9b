// File manager on the large index of bench/fm_bench_index.h.
// Each operation is measured beside the same query run directly on SQLite in the same run (ratio at the
// end); the per-call p50/p99 are counters.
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

#include "bench/fm_bench_index.h"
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
using qv::bench::fm_index::bench_index;
using qv::bench::fm_index::drain;
using qv::bench::fm_index::index_ref;
using qv::bench::fm_index::kSearchHits;

/// Times every iteration of `body` and reports p50 and p99 in milliseconds.
template <class Body> void timed(benchmark::State& state, Body&& body)
{
    // Samples are kept here because the library's own figure is an average over the iterations,
    // which gives no percentiles.
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // `body` checks its own result, so a fast but wrong answer ends the benchmark with an
        // error and without percentiles.
        if (!body()) {
            state.SkipWithError("the operation failed");
            return;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        // The index is q times the count, held to the last element: with 200 samples p50 is
        // ms[100] and p99 is ms[198].
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

// A read-only connection for the baselines, opened before their timed loops so that opening it is
// not measured.
std::unique_ptr<SQLite::Database> direct_connection()
{
    return std::make_unique<SQLite::Database>(bench_index().path.string(), SQLite::OPEN_READONLY);
}

void BM_FilesPageByName(benchmark::State& state)
{
    const auto index = index_ref();
    // Starts from a cursor inside the folder instead of at its first row, so the cost of resuming
    // is measured. The baseline decodes the same cursor.
    const fm::KeysetRequest request{500, "name", true, bench_index().mid_cursor};
    timed(state, [&] {
        const auto page = fm::list_files_page(index, qv::FolderId{bench_index().big}, request);
        // Requires a full page: a short one would mean less work than the baseline does.
        return page.ok() && page->rows.size() == 500;
    });
}

void BM_FilesPageByName_Sqlite(benchmark::State& state)
{
    auto db = direct_connection();
    // Decoded once outside the timing, so the baseline pays for SQLite alone.
    const auto cursor = fm::decode_file_cursor(bench_index().mid_cursor).value();
    timed(state, [&] {
        // Prepared inside the timed body, so each call includes compiling the SQL. The row
        // comparison uses the same three columns in the same order as ORDER BY, so files sharing a
        // name are neither skipped nor repeated after the cursor. LIMIT 501 reads one row beyond
        // the page of 500.
        SQLite::Statement query(
            *db,
            "SELECT file_name, rowid, message_id, file_name, CAST(COALESCE(peso, 0) AS INTEGER),"
            " date, channel_id, ext, parent_id, caption FROM files"
            " WHERE parent_id = ? AND status = 'active'"
            " AND (file_name, message_id, channel_id) > (?, ?, ?)"
            " ORDER BY file_name, message_id, channel_id LIMIT 501");
        query.bind(1, bench_index().big);
        // The cursor's value is a variant; it holds a string here because the page is sorted by
        // name, and std::get would throw for another type.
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
        // The request names no page size; the 400 rows expected here match the LIMIT of the
        // baseline.
        return page.ok() && page->size() == 400;
    });
}

void BM_FilesOffsetByDate_Sqlite(benchmark::State& state)
{
    auto db = direct_connection();
    timed(state, [&] {
        // INDEXED BY makes SQLite fail the statement if it cannot use this index, so the baseline
        // cannot quietly fall back to another plan.
        SQLite::Statement query(
            *db,
            "SELECT message_id, file_name, CAST(COALESCE(peso, 0) AS INTEGER), date, channel_id,"
            " ext, parent_id, caption FROM files INDEXED BY idx_files_parent_date_mid_chid"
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
        // Exactly the known number of hits. The baselines also require that no folder matches, so
        // all of these are files.
        return !found.meta.error && found.entries.size() == kSearchHits;
    });
}

// The folder half of the search, the same in both baselines.
SQLite::Statement folder_search(SQLite::Database& db)
{
    // The pattern starts with a wildcard, so an index on the name cannot narrow it to a range. It
    // is expected to find nothing, but its cost belongs to the search.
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
        // The MATCH picks candidate rows by the trigrams of the word (zeb, ebr, bra and so on),
        // and LIKE then confirms that the hit is in file_name. The order and limit equal those of
        // the plain scan, so both return the same rows.
        SQLite::Statement files(
            *db,
            "SELECT message_id, file_name, peso, date, channel_id, ext, parent_id, caption"
            " FROM files WHERE status = 'active' AND file_name LIKE '%zebrafish%' AND rowid IN"
            " (SELECT file_rowid FROM qv_files_search_fts WHERE qv_files_search_fts MATCH '\"zebrafish\"')"
            " ORDER BY file_name LIMIT 800");
        return drain(folders) == 0 && drain(files) == kSearchHits;
    });
}

// The local repair of one block (a 5000-folder subtree and its ancestors) against the whole recount.
void BM_RepairCountersAround5000(benchmark::State& state)
{
    const qv::FolderId head{bench_index().subtree_head};
    // Takes the path instead of an open connection, so any opening it does is timed, while
    // BM_RebuildAllCounters opens its connection before the loop.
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
    // The range from 'd' up to but not including 'e' selects the ids that start with d, and the
    // trashed subtree must be the only one using that letter. Files are found through their
    // folder's id and not its status, so the order of the two updates does not matter.
    SQLite::Database db(bench_index().path.string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE folders SET status = 'active' WHERE id >= 'd' AND id < 'e'");
    db.exec("UPDATE files SET status = 'active' WHERE parent_id IN (SELECT id FROM folders WHERE id >= 'd' "
            "AND id < 'e')");
    // Aborts on failure because wrong counters would carry over into the benchmarks that run later
    // on the same index.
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
        // The check and the restore stay outside the library's timing; the sample in `ms` was
        // already taken.
        state.PauseTiming();
        if (!done.ok() || !*done) {
            state.SkipWithError("the delete failed");
            break;
        }
        // The delete also changed the counters, so they are repaired with the rows; otherwise the
        // next iteration would start from a different state.
        restore_trash_subtree(true);
        state.ResumeTiming();
    }
    // Five iterations are too few for a p99, so the slowest one is reported. The list is empty if
    // no iteration ran, and then there is no maximum to read.
    if (!ms.empty())
        state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}

void BM_TrashFolder100k_SqliteUpdates(benchmark::State& state)
{
    for (auto _ : state) {
        SQLite::Database db(bench_index().path.string(), SQLite::OPEN_READWRITE);
        // Takes the write lock at the start and joins both updates into one commit.
        db.exec("BEGIN IMMEDIATE");
        db.exec("UPDATE folders SET status = 'deleted' WHERE id >= 'd' AND id < 'e'");
        db.exec("UPDATE files SET status = 'deleted' WHERE parent_id IN (SELECT id FROM folders WHERE id >= "
                "'d' AND id < 'e') AND status = 'active'");
        // Must come before the restore, which writes through a second connection while this one is
        // still open.
        db.exec("COMMIT");
        state.PauseTiming();
        // These updates do not reconcile counters, so the recount is left out here and done once
        // after the loop.
        restore_trash_subtree(false);
        state.ResumeTiming();
    }
    // Leaves rows and counters consistent for the benchmarks registered after this one.
    restore_trash_subtree(true);
}

// Benchmarks run in the order of registration. The fixed count becomes part of the name, as in
// BM_TrashFolder100k/iterations:5, which main refers to.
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
    // The suffix the library adds to the name for MinTime(2.0). It must change together with
    // QV_FM_BENCH, or the names below would match no result.
    const std::string timed = "/min_time:2.000";
    // Each pair names the measured operation first and its baseline second. The name search
    // appears twice, once against the plain scan and once against the trigram query.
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
